// States and their lineages in the catalogue: the state scan (one open per instance), look-ups,
// the modified multiversion tables of states, and the changes through the state procedures.
// A lineage buffer is one varLONG byte count followed by the ancestor ids as varLONGs, root
// first, the parent last, without the state itself.
#ifndef GVB_CATALOG_STATES_H
#define GVB_CATALOG_STATES_H

#include "svrsys/db_records.h"
#include "system/gvs_bitmap.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_SCAN_OPEN 1
#define DB_SCAN_NEXT 2
#define DB_SCAN_CLOSE 3

/* The state scan: type 1 opens (or restarts) and delivers the first row, 2 the next, 3
   closes. 0 with the record filled (its lineage lent until the next call), -4 at the end (the
   scan closes itself), -14 for a next without an open scan, -12, -51, a refused prepare's
   code. `condition` is SQL after WHERE, or null for every row. */
int DB_state_scan(DB_INSTANCE* instance, int type, const char* condition, STATE* state);
/* 0 with the record (its lineage owned by the caller); -172 no such state; -37; -12; -51. */
int DB_state_get_by_id(DB_INSTANCE* instance, int state_id, STATE* state);
int DB_state_has_children(DB_INSTANCE* instance, int state_id, int* answer);
int DB_state_has_versions(DB_INSTANCE* instance, int state_id, int* answer);
int DB_state_get_modified_mvtables(DB_INSTANCE* instance, const STATE* state, Bitmap* registrations);
int DB_state_list_get_modified_mvtables(DB_INSTANCE* instance, const char* owner, const char* state_list,
                                        Bitmap* registrations);
int DB_state_unflag_modified_mvtables(DB_INSTANCE* instance, const STATE* state);
int DB_state_list_unflag_modified_mvtables(DB_INSTANCE* instance, const char* owner, const char* state_list);

/* Through the procedures. */
int DB_sp_states_def_insert(DB_INSTANCE* instance, const STATE* state, int* new_state_id);
int DB_sp_states_def_update(DB_INSTANCE* instance, const STATE* state);
int DB_sp_states_def_delete(DB_INSTANCE* instance, const int* state_ids, int count);
int DB_sp_states_def_trim_lineage(DB_INSTANCE* instance, int state_id, int low_id, int high_id);
int DB_state_range_delete_ok(DB_INSTANCE* instance, int start_state_id, int end_state_id);
/* A writer's hold of its state for the rest of its transaction (gvb_state_user_rw): while it
   is held, a deletion of the state waits for it, so the state's edits are not left behind in a
   state that is gone. 0; -25 a state of another user; -172 a state that is gone; -191 a state
   whose deletion holds it already. */
int DB_state_hold(DB_INSTANCE* instance, int state_id);
/* The administrator's claim of states it is about to delete or fold, for the rest of its
   transaction: 0, or -191 when a writer's transaction holds one of them (nothing is waited
   for; the transaction is rolled back). Another user's claim is no claim (0): only the
   administrator may lock the states' rows. */
int DB_state_list_claim(DB_INSTANCE* instance, const int* state_ids, int count);

/* Obsolete: print their line and answer -1. */
int DB_states_def_delete(void);
int DB_states_def_trim_lineage(void);
int DB_states_def_update(void);

/* The lineage reader of a scan or look-up. */
typedef struct DB_STATE_LINEAGE DB_STATE_LINEAGE;
int db_state_lineage_open(DB_STATE_LINEAGE** reader);
/* 0 with a malloc'ed buffer and the number of ancestors; -172 without lineage rows; -12; -51. */
int db_state_lineage_read(DB_STATE_LINEAGE* reader, int state_id, unsigned char** buffer, int* length);
void db_state_lineage_close(DB_STATE_LINEAGE* reader);
/* The first state matching the condition; as DB_state_get_by_id. */
int db_state_get_where(DB_INSTANCE* instance, const char* condition, STATE* state);

#ifdef __cplusplus
}
#endif

#endif
