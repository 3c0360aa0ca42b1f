// The database context of the current connection as the frame's units see it: the open instance and its
// caller's context, the database and user it connected as, its code page, its feature-id
// callback, the administrative database, and whether a client's user transaction is open.
// The instance's open and close and the user transactions set it; the core, the names and the
// data access read it, so that none of them includes the instance or the transactions.
#ifndef GVB_DB_CONTEXT_H
#define GVB_DB_CONTEXT_H

#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The connection a thread works on. A server makes one per client connection and makes it
   current on the thread that serves the client; a thread that made none current works on the
   process's default connection. Its state is private: two connections of one process never
   share a database session, a transaction or an error record. */
typedef struct DB_CONNECTION DB_CONNECTION;
DB_CONNECTION* db_connection_create(void);
/* Frees the per-connection data; the caller has closed the instance opened on it. */
void db_connection_free(DB_CONNECTION* connection);
/* Makes connection current on the calling thread (null: the default); returns the previous. */
DB_CONNECTION* db_connection_use(DB_CONNECTION* connection);
DB_CONNECTION* db_connection_current(void);

/* Per-connection data of the units above the frame: made by make on first use, released with
   the connection. */
enum {
  DB_SLOT_LAYER_CACHE,
  DB_SLOT_LAYER_PRIVILEGES,
  DB_SLOT_LAYER_ITERATION,
  DB_SLOT_LAYER_STATS,
  DB_SLOT_STAMPS,
  DB_SLOT_IDS_COMMIT,
  DB_SLOT_IDS,
  DB_CONNECTION_SLOT_COUNT
};
void* db_connection_slot(int slot, void* (*make)(void), void (*release)(void*));

/* The open instance (null when none) and its caller's context for the callbacks. */
DB_INSTANCE* db_current_instance(void);
void* db_current_user_context(void);
void db_set_current_instance(DB_INSTANCE* instance, void* user_context);

/* The code page of the open (null before the first open); copied, an empty record for null. */
const CODEPAGE_RECORD* db_process_codepage(void);
void db_set_process_codepage(const CODEPAGE_RECORD* page);

/* The database named at open. */
const char* db_instance_database(void);
void db_set_instance_database(const char* name);

/* The user of the open, upper-cased (at most 31 characters). */
const char* db_current_user_name(void);
void db_set_current_user_name(const char* name);

DB_FID_RANGE_FN db_fid_range_callback(void);
void db_set_fid_range_callback(DB_FID_RANGE_FN fn);

/* The database of the system tables: GVB_DATABASE, else "gvb", read once. */
const char* db_admin_database_name(void);

/* 1 while a client's user transaction is open: statements then skip their own commits. */
int db_trans_user_active(void);
void db_set_user_transaction_active(int active);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* While it lives, the statements' own commits are held as inside a user transaction: work the
   library makes on a caller's behalf (a temporary log file) joins the caller's unit of work. */
class DbCommitsHeld {
 public:
  DbCommitsHeld() : before_(db_trans_user_active()) { db_set_user_transaction_active(1); }
  ~DbCommitsHeld() { db_set_user_transaction_active(before_); }
  DbCommitsHeld(const DbCommitsHeld&) = delete;
  DbCommitsHeld& operator=(const DbCommitsHeld&) = delete;

 private:
  int before_;
};
#endif

#endif
