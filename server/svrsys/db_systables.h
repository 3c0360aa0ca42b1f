// The instance's system tables under the administrative schema: their creation with first
// rows and storage clauses, the probes that tell whether each exists, their removal, and the
// DBTUNE table's import and export. With the small table services of the data access that
// the creation relies on.
#ifndef GVB_DB_SYSTABLES_H
#define GVB_DB_SYSTABLES_H

#include "svrsys/db_core.h"
#include "svrsys/db_dbtune.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_LAYERS_TABLE_MISSING (-78)
/* The instance's trigger functions were made by an older release: gvbsetup create upgrades them. */
#define DB_TRIGGERS_OUTDATED (-1)
#define DB_GSE_CATALOGUE_MISSING (-163)
#define DB_NOTHING_TOUCHED (-22)

struct DB_INSTANCE;

/* Creation (each commits its statements; the first failure is returned). */
int DB_instance_release_table_create(struct DB_INSTANCE* instance, const RELEASE* release,
                                     const DBTUNE_SYSTEM_STORAGE* storage);
int DB_instance_layers_table_create(struct DB_INSTANCE* instance, const DBTUNE_SYSTEM_STORAGE* storage);
int DB_instance_metadata_table_create(struct DB_INSTANCE* instance, const DBTUNE_SYSTEM_STORAGE* storage);
int DB_instance_rascol_table_create(struct DB_INSTANCE* instance, const DBTUNE_SYSTEM_STORAGE* storage);
int DB_instance_registry_table_create(struct DB_INSTANCE* instance, const DBTUNE_SYSTEM_STORAGE* storage);
int DB_instance_versions_table_create(struct DB_INSTANCE* instance, const DBTUNE_SYSTEM_STORAGE* storage);
int DB_instance_states_table_create(struct DB_INSTANCE* instance, const DBTUNE_SYSTEM_STORAGE* storage);
int DB_instance_lineages_table_create(struct DB_INSTANCE* instance, const DBTUNE_SYSTEM_STORAGE* storage);
int DB_instance_modified_table_create(struct DB_INSTANCE* instance, const DBTUNE_SYSTEM_STORAGE* storage);
int DB_instance_gvblocators_table_create(struct DB_INSTANCE* instance, const DBTUNE_SYSTEM_STORAGE* storage);
int DB_instance_dbtune_table_create(struct DB_INSTANCE* instance, const char* file_name,
                                    const DBTUNE_SYSTEM_STORAGE* storage);
int DB_instance_spatial_ref_table_create(struct DB_INSTANCE* instance, const DBTUNE_SYSTEM_STORAGE* storage);
int DB_instance_geocol_table_create(struct DB_INSTANCE* instance, const DBTUNE_SYSTEM_STORAGE* storage);

/* Probes: 0 when the table exists. */
int DB_instance_layers_table_exists(struct DB_INSTANCE* instance);
int DB_instance_spatial_ref_table_exists(struct DB_INSTANCE* instance);
int DB_instance_geocol_table_exists(struct DB_INSTANCE* instance);
int DB_instance_metadata_table_exists(struct DB_INSTANCE* instance);
int DB_instance_rascol_table_exists(struct DB_INSTANCE* instance);
int DB_instance_modified_table_exists(struct DB_INSTANCE* instance);
int DB_instance_registry_table_exists(struct DB_INSTANCE* instance);
int DB_instance_versions_table_exists(struct DB_INSTANCE* instance);
int DB_instance_states_table_exists(struct DB_INSTANCE* instance);
int DB_instance_gvblocators_table_exists(struct DB_INSTANCE* instance);
int DB_instance_dbtune_table_exists(struct DB_INSTANCE* instance);
/* Writes the lineage row (0, 0) when it is missing. */
int DB_instance_lineages_table_exists(struct DB_INSTANCE* instance);

/* Upgrades and removal. */
int DB_instance_layers_table_upgrade(struct DB_INSTANCE* instance);
int DB_instance_modified_table_upgrade(struct DB_INSTANCE* instance);
/* 0 when the system tables' trigger functions are as this release makes them (running with the
   rights of the role that fires them, with their own search path, closed to PUBLIC);
   DB_TRIGGERS_OUTDATED when an older release made one of them, or -51. */
int DB_instance_triggers_current(struct DB_INSTANCE* instance);
/* Makes outdated trigger functions again, in one unit of work; 0 when nothing was outdated. */
int DB_instance_triggers_upgrade(struct DB_INSTANCE* instance);
int DB_instance_release_table_drop(struct DB_INSTANCE* instance);

/* The DBTUNE table's contents. */
int DB_instance_import_dbtune(struct DB_INSTANCE* instance, const char* file_name, DBTUNE_FAILED_ROW* failed);
int DB_instance_export_dbtune(struct DB_INSTANCE* instance, const char* file_name);
int DB_instance_load_dbtune_table(struct DB_INSTANCE* instance, const char* file_name, DBTUNE_FAILED_ROW* failed,
                                  int must_exist);

/* The storage clauses of the system tables under a DBTUNE keyword: from the file while the
   DBTUNE table is missing, else from the table. */
int DB_read_system_tab_storage_config(struct DB_INSTANCE* instance, const char* keyword, const char* file_name,
                                      DBTUNE_SYSTEM_STORAGE* out);

/* The session's current state and the lineage test of multiversion views, in the
   administrative schema: GVB.version_util.in_current_lineage(state) (module routines are the
   functions version_util_<routine>) answers 1 when the state is the current state or one of
   its ancestors, else 0; GVB.version_util.current_state() answers the session's current state,
   which GVB.version_util.set_current_state(state) sets (0, the base state, until set). Created with the lineages table; 0 or the DDL's code. */
int DB_instance_version_util_create(struct DB_INSTANCE* instance);

/* Table services of the data access. */
int DB_table_drop(struct DB_INSTANCE* instance, const char* table_name);
int DB_table_drop_index(struct DB_INSTANCE* instance, int ignored, const char* index_name);
/* Drops and re-creates the layer's spatial index with its three grid sizes. */
int DB_sqltype_create_index(struct DB_INSTANCE* instance, const LAYER* layer);
/* First rows of the versions and states tables. */
int DB_versions_def_insert(struct DB_INSTANCE* instance, const VERSION* version, int retry, char* name_used);
int DB_states_def_insert(struct DB_INSTANCE* instance, const STATE* state);

#ifdef __cplusplus
}

#include "svrsys/db_dbms.h"

/* The table dropped (the front DB_table_drop parses its text into the name first); then the
   default transaction's commit. The statement's status. */
int db_table_drop_named(struct DB_INSTANCE* instance, const DbTableName& table);
/* The administrator's drop of another user's registered table, who is no member of its owner's
   role: the table and the functions the system made for its triggers and its layers' triggers
   that a drop leaves in the owner's schema, dropped as their owner by the CLI's server side
   (gvbcli.drop_table_as_owner: found from the registration in the catalogue, nothing named by
   the caller); a table already gone leaves only those functions to drop. Commits. 0, -25 with
   the database's text (a superuser's table, a table not its registration owner's, another
   user's object that depends on it), or the statement's status. */
int db_table_drop_as_owner(struct DB_INSTANCE* instance, int32_t registration_id);
#endif

#endif
