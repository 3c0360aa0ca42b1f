// The catalogue data access's side of the seam to the frame (svrsys/db_hooks.h).
#ifndef GVB_CATALOG_HOOKS_H
#define GVB_CATALOG_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Hands the frame the catalogue's entry points; a program that links the catalogue data access
   calls it once at start, before it opens streams. */
void db_catalog_install_hooks(void);

#ifdef __cplusplus
}
#endif

#endif
