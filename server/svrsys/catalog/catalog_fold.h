// Folding versioned edits between states: for one multiversioned table, the set-oriented
// statements that merge a branch's edits into a state, fold a lineage into the base table
// (compress) or into one state (trim), and copy, restore or relate the versions of chosen rows
// between two states. The caller chooses the states, builds the lineage texts, holds the
// state locks, marks the tables modified and commits or rolls back.
#ifndef GVB_CATALOG_FOLD_H
#define GVB_CATALOG_FOLD_H

#include <stdint.h>

#include "svrsys/db_records.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Merge: every version added in the source states (a state list text) and not deleted there
   is added again in the target, and every version the target's lineage sees of a row the
   sources deleted or replaced is deleted in the target. Nothing is committed: after a
   failure the caller rolls back. */
int DB_registered_table_copy_changes(DB_INSTANCE* instance, const REGISTRATION* registration, int target_state,
                                     const char* source_states, const char* target_lineage);
/* Compress: the edits of the lineage go into the business table; the versions of the removed
   states and of the target leave the versioning tables. No commit; rolled back on failure. */
int DB_registered_table_make_state_base(DB_INSTANCE* instance, const REGISTRATION* registration, int target_state,
                                        int start_state, const char* lineage, const char* removed_states);
/* Trim: the edits of the stretch of lineage become edits of the target; the last statement
   commits. Rolled back on failure. */
int DB_registered_table_trim_states(DB_INSTANCE* instance, const REGISTRATION* registration, int target_state,
                                    int start_state, const char* lineage, const char* removed_states);
/* The listed rows take in the target the versions they have in the source. */
int DB_registered_table_copy_state_rows(DB_INSTANCE* instance, const REGISTRATION* registration, int source_state,
                                        const char* source_lineage, int target_state, const char* target_lineage,
                                        const int32_t* row_ids, int count);
/* The listed rows' edits made in the state are removed. */
int DB_registered_table_restore_rows(DB_INSTANCE* instance, const REGISTRATION* registration, int state_id,
                                     const int32_t* row_ids, int count);
/* Equivalence entries between two states for the listed rows (GVBEQUIVS only; 0 at once
   without it). both: also the inverse entries. */
int DB_registered_table_equivalence_rows(DB_INSTANCE* instance, const REGISTRATION* registration, int state1,
                                         const char* lineage1, int state2, const char* lineage2,
                                         const int32_t* row_ids, int count, int both);
int DB_registered_table_unequivalence_rows(DB_INSTANCE* instance, const REGISTRATION* registration, int state1,
                                           const char* lineage1, int state2, const char* lineage2,
                                           const int32_t* row_ids, int count, int both);

/* Writes the ids into a new temporary log file of the table (closed; deleted again when
   writing fails). */
int S_create_row_id_logfile(DB_INSTANCE* instance, const REGISTRATION* registration, const int32_t* row_ids,
                            int count, LOGFILE* logfile);

#ifdef __cplusplus
}
#endif

#endif
