// The connection, statement and error core of the server side: one CLI environment and one
// connection per process, statements in a few fixed execute modes, and every DBMS failure
// turned into a status plus an extended error record.
#ifndef GVB_DB_CORE_H
#define GVB_DB_CORE_H

#include <stddef.h>
#include <stdint.h>

#include "cli/sqlcli.h"
#include "svrsys/db_context.h"
#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Positive results. */
#define DB_NO_DATA 100      /* db_execute_ddlsql: the statement touched no row */
#define DB_END_OF_DATA 110  /* fetches: no more rows */

/* Statuses of the SQLSTATE mapping. */
#define DB_BAD_LOGIN (-9)
#define DB_ALREADY_EXISTS (-19)
#define DB_NO_PERMISSIONS (-25)
#define DB_TABLE_NOEXIST (-37)
#define DB_COLUMN_NOEXIST (-38)
#define DB_INVALID_SQL (-42)
#define DB_LOCK_CONFLICT (-49)
#define DB_GRID_TOO_SMALL (-60)
#define DB_TABLE_EXISTS (-62)
#define DB_INDEX_EXISTS (-63)
#define DB_INDEX_NOEXIST (-64)
#define DB_WRONG_DATABASE (-162)
#define DB_NO_BAND_ID (-236)    /* a raster column's band ids are used up */
#define DB_NO_RASTER_ID (-237)  /* a raster column's raster ids are used up */

/* Families of DB2 diagnostics that the frame turns into statuses (db_status_of_diag). */
#define DB_DIAG_TABLE_MISSING 0x0001   /* 42S02: DB_TABLE_NOEXIST */
#define DB_DIAG_COLUMN_MISSING 0x0002  /* 42S22: DB_COLUMN_NOEXIST */
#define DB_DIAG_NO_PERMISSION 0x0004   /* 42502: DB_NO_PERMISSIONS */
#define DB_DIAG_ODBC_SYNTAX 0x0008     /* 37000: DB_INVALID_SQL */
#define DB_DIAG_SYNTAX 0x0010          /* 42601, 42707: DB_INVALID_SQL */
#define DB_DIAG_TABLE_EXISTS 0x0020    /* 42S01: DB_TABLE_EXISTS */
#define DB_DIAG_INDEX_EXISTS 0x0040    /* 42S11: DB_INDEX_EXISTS */
#define DB_DIAG_INDEX_MISSING 0x0080   /* 42S12: DB_INDEX_NOEXIST */
#define DB_DIAG_COLUMN_EXISTS 0x0100   /* 42S21: DB_ALREADY_EXISTS */
#define DB_DIAG_BAD_LOGIN 0x0200       /* 08004: DB_BAD_LOGIN */
#define DB_DIAG_NO_DATA_SOURCE 0x0400  /* S1501, 08001: DB_DATA_SOURCE_NOT_FOUND */
#define DB_DIAG_GRID 0x0800            /* 38613: DB_GRID_TOO_SMALL */
#define DB_DIAG_RASTER_IDS 0x1000      /* 23522 (ids used up): DB_NO_RASTER_ID */
#define DB_DIAG_BAND_IDS 0x2000        /* 23522 (ids used up): DB_NO_BAND_ID */

#define DB_DATA_SOURCE_NOT_FOUND (-158)

/* Execute modes of db_odbc_execute_stmt. */
#define DB_MODE_LEAVE_OPEN 2
#define DB_MODE_FETCH 5
#define DB_MODE_ARRAY 7

/* Statement kinds of db_execute_ddlsql: 1 and 3 commit after success, 2 leaves it open. */
#define DB_DDL_COMMIT 1
#define DB_DDL_LEAVE_OPEN 2
#define DB_DDL_COMMIT_QUIET 3


/* Connection. */
DB_CLI_ERROR db_connect(const char* user, const char* password, char* database);
/* The connection's database name (at most 31 characters). A failure stores the DBMS error in
   the instance record and leaves the name as it was. */
void DB_database_get_current(struct DB_INSTANCE* instance, char* name);
int db_check_driver(DB_CLI_ERROR* record);
DB_CLI_ERROR db_disconnect(void);

/* Statements. */
int db_open_cursor(DB_STREAM* stream, SQLHSTMT* statement);
int db_prepare_stmt(void* context, SQLHSTMT* statement, const char* text, int ignored);
int db_prepare_cursor(DB_STREAM* stream, SQLHSTMT* statement, const char* text, int ignored);
/* A query of one table prepared: 0, or the failure recorded in the instance's error record and
   answered as a missing table (-37) or -51. */
int db_prepare_table_query(SQLHSTMT* statement, const char* text);
int db_odbc_execute_stmt(SQLHSTMT* statement, int execute, int count, int* rows_fetched, int mode);
int db_execute_fetch(SQLHSTMT* statement, int execute, int count, int* rows_fetched);
int db_execute_stmt(SQLHSTMT* statement, int count, int mode);
int db_array_fetch(SQLHSTMT* statement, int count, int* rows_fetched);
int db_execute_ddlsql(const char* text, int store_error, int kind);
/* The changes of a registration's versioned tables that the state tree's work and the
   versioned row operations make (gvbcli.change_versioned): one of the database routine's fixed
   statements on the tables the registration names in the catalogue, with the states and row ids
   as parameters; no statement text crosses. A user's own work runs as the user, with the user's
   rights; the administrator's change of another's table runs as the table's owner
   (gvbcli.change_versioned_as_owner). The lists are id list texts ("0,3,12" or a sub-select of
   ids, read first as the caller; null for none). Kinds as for db_execute_ddlsql; a statement
   that touches no row answers 0. */
typedef struct DB_VERSIONED_CHANGE {
  int form;                         /* DB_VC_ */
  const REGISTRATION* registration; /* its id and owner */
  int target;                       /* $1 */
  const char* list1;                /* $2 */
  const char* list2;                /* $3 */
  int other;                        /* $4: another state */
  const int32_t* row_ids;           /* $5, with their count */
  int row_count;
} DB_VERSIONED_CHANGE;
/* The forms (the routine's numbers): a state list's edits removed (list1 the states). */
#define DB_VC_REMOVE_ADDS 1
#define DB_VC_REMOVE_DELETES 2
#define DB_VC_REMOVE_EQUIVALENCES 3
/* A merge: the branch list1's edits copied into the state target, whose lineage is list2. */
#define DB_VC_MERGE_ADDS 4
#define DB_VC_MERGE_DELETES 5
#define DB_VC_MERGE_EQUIVALENCES 6
#define DB_VC_MERGE_INVERSE_EQUIVALENCES 7
/* The lineage list1 of the state target becomes base data; list2 the consumed states. */
#define DB_VC_BASE_RESTATE_EQUIVALENCES 8
#define DB_VC_BASE_REEQUIVALENCE 9
#define DB_VC_BASE_DELETE_REPLACED 10
#define DB_VC_BASE_INSERT_ADDS 11
#define DB_VC_BASE_DELETE_ADDS 12
#define DB_VC_BASE_DELETE_DELETES 13
#define DB_VC_BASE_RESTATE_DELETES 14
/* A trim into the state target: list1 the lineage from the upper state down. */
#define DB_VC_TRIM_RESTATE_EQUIVALENCES 15
#define DB_VC_TRIM_REEQUIVALENCE 16
#define DB_VC_TRIM_KEEP_ADDS 17
#define DB_VC_TRIM_KEEP_DELETED 18
#define DB_VC_TRIM_KEEP_DELETES 19
/* A copy of the listed rows into the state target (lineage list2) from the state other (lineage
   list1); the listed rows the source sees take there the versions they have in the source. */
#define DB_VC_COPY_DROP_TARGET_ADDS 20
#define DB_VC_COPY_DROP_TARGET_EQUIVALENCES 21
#define DB_VC_COPY_DELETE_TARGET_VERSIONS 22
#define DB_VC_COPY_ADD_SOURCE_VERSIONS 23
#define DB_VC_COPY_SOURCE_EQUIVALENCES 24
#define DB_VC_COPY_EQUIVALENCES_OF_OTHERS 25
#define DB_VC_COPY_TARGET_EQUIVALENCES 27
/* The versions of the listed rows that the lineage list1 sees stand for them in the state other;
   and such entries removed. */
#define DB_VC_EQUIVALENCE_ADD 26
#define DB_VC_EQUIVALENCE_REMOVE 32
/* A restore: the edits of the listed rows made in the state target removed. */
#define DB_VC_RESTORE_REVERSE_EQUIVALENCES 28
#define DB_VC_RESTORE_FORWARD_EQUIVALENCES 29
#define DB_VC_RESTORE_ADDS 30
#define DB_VC_RESTORE_DELETES 31
int db_execute_versioned_change(const DB_VERSIONED_CHANGE* change, int store_error, int kind);
int db_free_stmt(SQLHSTMT* statement);
/* A commit of a transaction that changed stamps (db_stamps.h) is followed by their
   publication before anything follows it; a rollback drops them. */
int db_commit(void);
int db_rollback(void);
/* The follower of a commit made elsewhere (the CLI's, after a procedure that asked for one);
   nothing when the transaction changed no stamp. */
void db_commit_followed(void);
/* What follows such a commit (installed once per process by db_stamps). */
void db_set_commit_follower(void (*follower)(void));
/* What follows a rollback of a transaction that changed stamps (installed by the layer cache):
   the connection's descriptions read inside it are read again. */
void db_set_rollback_follower(void (*follower)(void));
int db_commit_work(void);
int db_rollback_work(void);

/* Error records. */
DB_CLI_ERROR db_get_diag_rec(SQLHSTMT* statement, int return_code);
void db_set_instance_xerr(DB_CLI_ERROR record);
void db_set_stream_xerr(DB_STREAM* stream, DB_CLI_ERROR record);
void db_clear_instance_xerr(void);
int db_append_xerr_text(const char* text);
void db_stream_copy_instance_xerr(DB_STREAM* stream);
DB_XERR* DB_stream_get_xerr(DB_XERR* out, const DB_STREAM* stream);
void DB_stream_clear_xerr(DB_STREAM* stream);

/* Identifiers and instance services. */
char* db_to_upper(void* context, char* text, int length);
int db_get_current_user(char* name);
int db_get_new_feature_id(int layer_number, int count);
int DB_initialize_new_thread(void* instance);

/* The status of the record's SQLSTATE when its family is among `families` (DB_DIAG_ flags),
   else `otherwise`: the one table from DB2 states to statuses; each caller names the
   families its operation reports. */
int db_status_of_diag(const DB_CLI_ERROR* record, unsigned families, int otherwise);

/* A lock that another connection held past the connection's bound (its lock wait, the
   instance's LOCKWAIT): a request refused for it answers its lock status with a text that names
   the table, whichever statement of it waited. The server names, as each request begins, the
   status its refusal answers (the layer's conflict -49, a table request's -248, a state's -191)
   and whether it takes its table whole (a change of its definition, its grants or its whole
   contents, which any holder of a lock on the table stops, a reader too), and, as the request
   finds it, the table it works on; the request's statements then share one bound on their
   waits (LOCKWAIT in all). A failure record of a wait that ran out (57033, the session's bound,
   the statement alone undone, or a lock not to be had at once; 55006, a bounded wait of the
   system's routines, whose text names the table) is stored with that status and the one text
   of the event (db_lock_refusal_text; a request without a status of its own, the compression,
   keeps a routine's text); db_lock_wait_answer turns the DBMS failure (-51) of a request whose
   last failure was such a wait into that status, and one whose last failure was a statement
   refused for want of a privilege (42502) into -25, the record's text kept. */
void db_lock_wait_request_begin(int status, int whole_table);
void db_lock_wait_subject(const char* owner, const char* table);
/* The table a refusal names while one catalogue statement runs, when the request has named no
   table of its own yet (a table of the system's, such as the states of a state's deletion): the
   request's subject is given back when the statement has answered (*saved, of 160 characters,
   keeps it meanwhile). */
void db_lock_wait_subject_for_statement(const char* owner, const char* table, char* saved);
void db_lock_wait_subject_given_back(const char* saved);
int db_lock_wait_ran_out(const char* sqlstate);
int db_lock_wait_answer(int status);
/* The status of the current request's refusal: 0 unless its last failure was such a wait. */
int db_lock_wait_refusal(void);
/* The record of a failure that was such a wait (found by its caller, a procedure's -911 say):
   the request's status and, with name_the_table, the text naming its table. */
void db_lock_wait_refused(DB_XERR* xerr, int name_the_table);
/* The connection's bound in seconds (0: none), set before it connects. */
void db_set_lock_wait(int seconds);
int db_lock_wait(void);
/* What is left of the current request's bound in milliseconds (its statements' waits share it:
   the CLI's SQL_ATTR_LOCK_WAIT_LEFT, set as each request begins), and what is left after a wait
   of the caller's own steps. */
long db_lock_wait_left(void);
void db_lock_wait_left_set(long milliseconds);
/* The one text of a request refused for a lock another connection holds: the table (qualified;
   null or empty: none known), who holds it as far as the database shows (a connection of the
   system or a SQL session, its user, a LOCK TABLE or a TRUNCATE), and whether the request waited for it. */
void db_lock_refusal_text(const char* table, int waited, char* text, size_t size);
/* Makes the next look at the database's sessions (pg_stat_activity)
   in this transaction see them as they are now, not as the transaction first saw them. */
void db_activity_seen_anew(void);
/* Whether a session of pg_stat_activity (alias a, joined to pg_locks l by its process) is the
   database's own work on a table, its automatic vacuum: to a user who may not see the session's
   kind, a process of the database that runs as no user. False for a holder that has ended. */
#define DB_HOLDER_IS_DATABASE_WORK \
  "(a.pid IS NOT NULL AND coalesce(a.backend_type = 'autovacuum worker', a.usesysid IS NULL))"

/* The status of a failed DDL statement by its diagnostic record (the mapping that
   db_execute_ddlsql applies): 100, 0 or a negative status. */
int db_ddl_failure_status(const DB_CLI_ERROR* record, const char* text);

/* Process state the other frame modules share. */
SQLHDBC db_connection_handle(void);
int db_driver_ready(void);
DB_XERR* db_instance_xerr(void);

#ifdef __cplusplus
}
#endif

#endif
