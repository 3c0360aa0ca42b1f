// Multiversion tables: the adds, deletes and (while GVBEQUIVS is set) equivalence tables of a
// registered table whose edits are kept per state, their grants, indexes and columns kept in
// step with the business table, the multiversion view, the removal of states' rows, the row
// primitives of versioned edits, and the marks of tables modified in a state.
#ifndef GVB_CATALOG_MULTIVERSION_H
#define GVB_CATALOG_MULTIVERSION_H

#include <stdint.h>

#include "svrsys/db_dbms.h"
#include "svrsys/db_records.h"
#include "system/gvb_query_records.h"
#include "system/gvb_records.h"
#include "system/strm_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_MV_LOAD_ONLY_LAYER (-299)   /* a layer in load-only mode cannot be multiversioned */
#define DB_MV_UNIQUE_INDEX (-195)      /* a unique index cannot go onto an adds table */
#define DB_MV_NOT_MULTIVERSIONED (-178)
#define DB_MV_NO_ROW (-22)             /* the lineage sees no version of the row */
#define DB_MV_NOT_SUPPORTED (-1008)

/* Commit kinds of S_execute_and_commit_dml: 1 and 3 commit, 2 leaves the transaction open. */
#define DB_MV_COMMIT 1
#define DB_MV_NO_COMMIT 2
#define DB_MV_COMMIT_QUIET 3

/* Non-zero enable creates the versioning tables (-299 for a load-only layer); 0 drops them,
   clears the modified marks, re-creates a layer's update-cascade trigger and drops the view.
   The registration row itself is the caller's to write. */
int DB_registered_table_multiversion(DB_INSTANCE* instance, const REGISTRATION* registration, int enable);
/* Grants and revokes on the table (its layer's or raster column's tables) and, when
   multiversioned, on the versioning tables. */
int DB_registered_table_grant_access(DB_INSTANCE* instance, const REGISTRATION* registration, int privileges,
                                     int grant_option, const char* grantee);
int DB_registered_table_revoke_access(DB_INSTANCE* instance, const REGISTRATION* registration, int privileges,
                                      const char* grantee);
/* Indexes on the business table and their copies ("<name cut to 28>_a", never unique) on the
   adds table: -25 when the caller is not the owner, -195 for a unique index on a
   multiversioned table; a failed copy drops the business index again. */
int DB_registered_table_create_index(DB_INSTANCE* instance, const REGISTRATION* registration, const char* columns,
                                     int unique, int ascending, const char* index_name, const char* keyword);
int DB_registered_table_create_indexes(DB_INSTANCE* instance, const REGISTRATION* registration, int count,
                                       const GV_INDEX_DEF* definitions, const char* keyword);
int DB_registered_table_drop_index(DB_INSTANCE* instance, const REGISTRATION* registration, const char* index_name);
/* The column goes onto the business and adds tables; the view is rebuilt. */
int DB_registered_table_add_column(DB_INSTANCE* instance, const REGISTRATION* registration,
                                   const DB_COLUMN_DEF* column);
/* -1008: no column is dropped. */
int DB_registered_table_drop_column(DB_INSTANCE* instance, const REGISTRATION* registration, const char* column);
/* The multiversion view and its triggers; -178 when not multiversioned. */
int DB_registered_table_create_imv_view(DB_INSTANCE* instance, const REGISTRATION* registration);
int DB_registered_table_delete_imv_view(DB_INSTANCE* instance, const REGISTRATION* registration);
/* Empties the versioning tables (no commit); the business table keeps its rows. */
int DB_registered_table_truncate(DB_INSTANCE* instance, const REGISTRATION* registration);
/* Deletes the states' rows from the versioning tables (no commit). */
int DB_registered_table_remove_state(DB_INSTANCE* instance, const REGISTRATION* registration, int state_id);
int DB_registered_table_remove_state_list(DB_INSTANCE* instance, const REGISTRATION* registration,
                                          const char* state_list);
/* Row primitives of versioned edits (no commit). */
int DB_registered_table_insert_delete_row(DB_INSTANCE* instance, const REGISTRATION* registration, int row_id,
                                          int adding_state, int deleting_state);
int DB_registered_table_delete_adds_row(DB_INSTANCE* instance, const REGISTRATION* registration, int ignored,
                                        int row_id, int state_id);
/* The state whose version of the row the lineage sees (0: the base row) and, for a layer, its
   feature id (-1 when NULL); -22 when it sees none. */
int DB_registered_table_get_row_state(DB_INSTANCE* instance, const REGISTRATION* registration, int ignored,
                                      const char* lineage, int row_id, int* state_id, int* feature_id);
/* Records that the table was modified in the state (nothing without a state). */
int DB_registered_table_mark_modified(DB_INSTANCE* instance, const REGISTRATION* registration, const STATE* state);

/* Deletes the registration's modified marks. */
int S_clear_registration_modified(DB_INSTANCE* instance, int registration_id);
/* Runs one statement of the view, trigger and folding steps (kinds above): 0 (also when it
   touched no row), -37, -25 or -51, the failure printed with the message on the debug
   output. */
int S_execute_and_commit_dml(const char* statement, int kind, const char* message);

#ifdef __cplusplus
}
#endif

#endif
