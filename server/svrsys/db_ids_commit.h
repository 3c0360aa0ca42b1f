// The ids of users' objects that a connection's transactions carry, checked inside their commit.
// A connection draws an object's ids (db_ids.h) in batches and hands them out over many
// transactions; a truncation or a raised minimum id sets the object's source anew (its sequence
// restarts), the object's deletion drops it, and every id drawn before is then void. The source a
// batch came from is read at the end of the transaction that drew it, while the draw still holds
// the source against a restart; a later transaction whose rows carry the batch's ids sends, in the
// same exchange as its COMMIT, a statement that reads the source again and refuses the commit when
// it is no longer the one the batch came from: the whole unit of work is rolled back and the
// commit answers -51 with a text that says so; a user other than the table's owner is refused so
// at the write itself (the guard of the ids finds them void), and the objects the refusal names
// lose their batches just the same, so that the next try takes fresh ids. The transaction's rows
// hold their source (its
// guard takes it) until the commit, so what sets it anew waits for them. A definition change
// that leaves the source alone (grid sizes, coordinate system, entity types, a description) voids
// nothing.
#ifndef GVB_DB_IDS_COMMIT_H
#define GVB_DB_IDS_COMMIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct DB_INSTANCE;

/* The end check is the module's compiled gvbcli.ids_unchanged; an older build's routine
   (gvb.gvb_ids_unchanged) is dropped: the catalogue's creation and the administrator's start.
   0, -51. */
int db_ids_commit_create(struct DB_INSTANCE* instance);

/* A batch of the object's ids (a kind of db_ids.h: DB_OWNED_ROWS, DB_OWNED_FEATURES) was drawn in
   the current transaction: the batch's generation, which the caller keeps with it. */
uint64_t db_ids_drawn(int kind, int32_t object);
/* 1 when the batch of that generation is void: its source was set anew or dropped since, or the
   transaction that drew it ended before its source could be read. The caller forgets it (and
   what it read with it, the floor). */
int db_ids_batch_void(int kind, int32_t object, uint64_t generation);
/* Ids of the object's batch of that generation were handed out: into rows of the current
   transaction, or with client_holds to the client, who writes them into rows of later
   transactions (row-id ranges; a transaction that writes the table is then checked,
   db_ids_written). */
void db_ids_handed_out(int kind, int32_t object, int client_holds, uint64_t generation);
/* Whether the connection handed row ids to its client. */
int db_ids_client_holds(void);
/* Rows of the registration's table were written in the current transaction: the row ids the
   connection handed its client are checked when it commits. */
void db_ids_written(int32_t registration_id);

#ifdef __cplusplus
}
#endif

#endif
