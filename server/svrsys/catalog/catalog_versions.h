// Versions in the catalogue: the version scan (one open per instance), look-ups by owner and
// name (both bound as parameters) or by id, and the changes through the version procedures.
// The direct insert of the system tables' creation, DB_versions_def_insert, is the frame's.
#ifndef GVB_CATALOG_VERSIONS_H
#define GVB_CATALOG_VERSIONS_H

#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Types 1 open, 2 next, 3 close, as the state scan: 0, -4, -14, -12, -51 or a refused
   prepare's code. */
int DB_version_scan(DB_INSTANCE* instance, int type, const char* condition, VERSION* version);
/* The owner is upper-cased, the name kept as given. 0; -126; -37; -12; -51. */
int DB_version_get_by_name(DB_INSTANCE* instance, const char* owner, const char* name, VERSION* version);
int DB_version_get_by_id(DB_INSTANCE* instance, int version_id, VERSION* version);

int DB_sp_versions_def_insert(DB_INSTANCE* instance, const VERSION* version, int make_unique, char* name_used);
int DB_sp_versions_def_update(DB_INSTANCE* instance, const VERSION* version);
int DB_sp_versions_def_rename(DB_INSTANCE* instance, const char* owner, const char* name, const char* new_name);
int DB_sp_versions_def_delete(DB_INSTANCE* instance, const char* owner, const char* name);
int DB_sp_versions_def_change_state(DB_INSTANCE* instance, const VERSION* version, int new_state_id);

/* Obsolete: print their line and answer -1. */
int DB_versions_def_change_state(void);
int DB_versions_def_delete(void);
int DB_versions_def_rename(void);
int DB_versions_def_update(void);

#ifdef __cplusplus
}
#endif

#endif
