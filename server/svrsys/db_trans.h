// Transactions of the process connection: update and default transactions around one request,
// the user transaction a client opens and closes, and the commit interval inside it.
#ifndef GVB_DB_TRANS_H
#define GVB_DB_TRANS_H


#ifdef __cplusplus
extern "C" {
#endif

struct DB_INSTANCE;

int DB_trans_updt_start(struct DB_INSTANCE* instance);
int DB_trans_updt_commit(struct DB_INSTANCE* instance);
int DB_trans_updt_rollback(struct DB_INSTANCE* instance);
int DB_trans_def_start(struct DB_INSTANCE* instance);
int DB_trans_defwr_start(struct DB_INSTANCE* instance);
int DB_trans_def_commit(struct DB_INSTANCE* instance);
int DB_trans_auto_commit_control(struct DB_INSTANCE* instance);
int DB_trans_release_requests(struct DB_INSTANCE* instance);
int DB_trans_user_start(struct DB_INSTANCE* instance);
int DB_trans_user_commit(struct DB_INSTANCE* instance);
int DB_trans_user_rollback(struct DB_INSTANCE* instance);
int DB_trans_set_autocommit(struct DB_INSTANCE* instance, int interval);
void DB_trans_set_rollback_notifier(void);
int DB_trans_set_compress_mode(struct DB_INSTANCE* instance, int mode);
/* A read-only connection: every transaction on it from the next one on is read-only, so
   no statement writes (the database refuses it, -817). */
int DB_trans_set_read_only(struct DB_INSTANCE* instance);
/* On a read-only connection: commits what is open and makes the next transaction writable,
   for work that only the system's own statements do (a connection's log files); 1 when it did.
   Until db_writable_end the window's commits are held, so that its work is one transaction that
   the caller can look over before it ends: with a refusal of 0 it is committed, otherwise rolled
   back (the error record kept); the connection is read-only again, and the answer is the refusal
   or a failed commit's status. */
int db_writable_begin(void);
int db_writable_end(int refusal);

/* A lock on a table that another connection's open transaction may hold (a window's cursor, a
   buffered insert), taken in the given mode ("ACCESS EXCLUSIVE", "SHARE ROW EXCLUSIVE") before a
   change of its definition or its rows: tried again and again, each try queued a short moment,
   for the connection's lock wait at most (two seconds without one), so that a reader waits no
   longer than one try behind it. Held until
   the transaction ends. 0; `busy` (the caller's status for a lock held elsewhere) with a text
   that names the table when it was not granted in time; any other failure (no such table, no
   right to lock it) is left to the change itself and answers 0. */
int db_lock_table_bounded(const char* owner, const char* table, const char* mode, int busy);

/* While held (1), the ends of the current transaction that the frame, the data access or a
   procedure ask for are not done: what runs meanwhile joins the open transaction (a worker's
   changes inside a client's user transaction, or a change whose steps commit on their own that
   must be one transaction). Holds nest; 0 releases one. */
void db_hold_transaction_ends(int hold);
/* Whether ends are held (a change kept whole): a commit asked for now stores nothing yet. */
int db_transaction_ends_held(void);

/* One change made of several steps that commit on their own (DDL, procedures): from
   db_change_whole_begin on their ends are held, and inside a client's user transaction a mark is
   set where the change begins. db_change_whole_end with failed 1 takes the steps back (to the mark
   inside a user transaction, otherwise the whole transaction, the error record kept); with 0 they
   stay in the open transaction, whose end is the caller's. 0, or -51 with the error record when
   the mark could not be set or the steps not taken back alone (the unit of work is then gone
   whole, and the user's commit says so). */
int db_change_whole_begin(void);
int db_change_whole_end(int failed);

#ifdef __cplusplus
}
#endif

#endif
