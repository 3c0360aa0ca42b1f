// The layer data access's side of the seam to the frame (svrsys/db_hooks.h).
#ifndef GVB_LAYER_HOOKS_H
#define GVB_LAYER_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Hands the frame the layer data access's entry points (the layer-info cache, the statement
   wrappers, row locks); a program calls it once at start, before it opens the instance. The
   catalogue's install function calls it too. */
void db_layer_install_hooks(void);

#ifdef __cplusplus
}
#endif

#endif
