// How the frame reaches the data access that is linked above it (server/svrsys/layer and
// server/svrsys/catalog) without including it, as shared memory reaches the frame: a data-access
// library hands the frame its entry points once (its install function, called by the program
// that links it), and the frame calls them through here. While none is installed, the frame
// answers what the entry point answers before its library is set up.
#ifndef GVB_DB_HOOKS_H
#define GVB_DB_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

struct DB_INSTANCE;

#define DB_LOGFILES_NOT_SET_UP (-44)

/* Entry points of the catalogue data access that the frame calls. */
typedef struct DB_CATALOG_HOOKS {
  /* Deletes a log file's row (DB_log_delete): 0, -44 when log files are not set up, or a
     failure status. */
  int (*log_delete)(struct DB_INSTANCE* instance, const char* logfile_name);
} DB_CATALOG_HOOKS;

/* Copies the entry points (null: none); a null member keeps the frame's own answer. */
void db_set_catalog_hooks(const DB_CATALOG_HOOKS* hooks);

/* The frame's side of each entry point. */
int db_hook_log_delete(struct DB_INSTANCE* instance, const char* logfile_name);

#ifdef __cplusplus
}
#endif

#endif
