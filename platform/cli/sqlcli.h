/* The SQL Call Level Interface of this system, over a PostgreSQL server (libpq).
 *
 * Types, return codes, attribute numbers and type codes carry the standard CLI/ODBC values
 * (and the DB2 CLI values where the two differ, e.g. SQL_BLOB), so that code written for the
 * CLI compiles and behaves unchanged.
 *
 * Connecting: SQLConnect(dbc, database, ..., user, ..., password, ...) opens a connection to the
 * PostgreSQL database of that name, folded to lower case (DB2 database names ignore case; name
 * PostgreSQL databases in lower case). The server is found as libpq finds it: PGHOST, PGPORT
 * (and the other PG* variables) of the environment. The password is checked by the server.
 *
 * What the layer keeps of the CLI's behaviour:
 *  - autocommit is on after the connect (the CLI default); with it off, the first statement
 *    opens a transaction that SQLEndTran/SQLTransact (or COMMIT/ROLLBACK text) ends;
 *  - a failing statement fails alone: the work of the transaction before it stays;
 *  - SQLPrepare is checked by the server: a missing table or column fails there;
 *  - result sets survive COMMIT (cursors are held), and many may be open on one connection;
 *    SELECT ... FOR UPDATE runs on a cursor whose name SQLGetCursorName gives, for
 *    UPDATE/DELETE ... WHERE CURRENT OF; such a cursor closes at the end of the transaction;
 *  - a searched UPDATE, DELETE or INSERT from a query that touches no row answers SQL_NO_DATA;
 *  - diagnostics carry the CLI SQLSTATEs and DB2's native SQLCODEs; SQLGetSQLCA gives the
 *    SQLCA of the last statement (DBMS SQLSTATE, SQLCODE, rows affected);
 *  - a parameter array runs as one statement: a failing row undoes the whole array;
 *  - calls on one connection from several threads are serialized.
 * SQL text is DB2 SQL; it is translated once per prepare (see rewrite/db2_rewrite.h).
 */
#ifndef GVB_SQLCLI_H
#define GVB_SQLCLI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char SQLCHAR;
typedef signed char SQLSCHAR;
typedef int16_t SQLSMALLINT;
typedef uint16_t SQLUSMALLINT;
typedef int32_t SQLINTEGER;
typedef uint32_t SQLUINTEGER;
typedef long SQLLEN;
typedef unsigned long SQLULEN;
typedef double SQLDOUBLE;
typedef double SQLFLOAT;
typedef float SQLREAL;
typedef void* SQLPOINTER;
typedef SQLSMALLINT SQLRETURN;
typedef void* SQLHANDLE;
typedef SQLHANDLE SQLHENV;
typedef SQLHANDLE SQLHDBC;
typedef SQLHANDLE SQLHSTMT;
typedef SQLHANDLE SQLHWND;

#define SQL_NULL_HANDLE 0
#define SQL_NULL_HENV 0
#define SQL_NULL_HDBC 0
#define SQL_NULL_HSTMT 0

/* Return codes */
#define SQL_SUCCESS 0
#define SQL_SUCCESS_WITH_INFO 1
#define SQL_STILL_EXECUTING 2
#define SQL_NEED_DATA 99
#define SQL_NO_DATA 100
#define SQL_NO_DATA_FOUND 100
#define SQL_ERROR (-1)
#define SQL_INVALID_HANDLE (-2)
#define SQL_SUCCEEDED(rc) (((rc) & (~1)) == 0)

/* Handle types */
#define SQL_HANDLE_ENV 1
#define SQL_HANDLE_DBC 2
#define SQL_HANDLE_STMT 3
#define SQL_HANDLE_DESC 4

/* Lengths and indicators */
#define SQL_NTS (-3)
#define SQL_NULL_DATA (-1)
#define SQL_DATA_AT_EXEC (-2)
#define SQL_NO_TOTAL (-4)
#define SQL_MAX_MESSAGE_LENGTH 1024
#define SQL_SQLSTATE_SIZE 5

/* SQL data types (DB2 numbering) */
#define SQL_UNKNOWN_TYPE 0
#define SQL_ALL_TYPES 0
#define SQL_CHAR 1
#define SQL_NUMERIC 2
#define SQL_DECIMAL 3
#define SQL_INTEGER 4
#define SQL_SMALLINT 5
#define SQL_FLOAT 6
#define SQL_REAL 7
#define SQL_DOUBLE 8
#define SQL_DATETIME 9
#define SQL_DATE 9
#define SQL_TIME 10
#define SQL_TIMESTAMP 11
#define SQL_VARCHAR 12
#define SQL_TYPE_DATE 91
#define SQL_TYPE_TIME 92
#define SQL_TYPE_TIMESTAMP 93
#define SQL_LONGVARCHAR (-1)
#define SQL_BINARY (-2)
#define SQL_VARBINARY (-3)
#define SQL_LONGVARBINARY (-4)
#define SQL_BIGINT (-5)
#define SQL_TINYINT (-6)
#define SQL_BIT (-7)
#define SQL_GRAPHIC (-95)
#define SQL_VARGRAPHIC (-96)
#define SQL_LONGVARGRAPHIC (-97)
#define SQL_BLOB (-98)
#define SQL_CLOB (-99)
#define SQL_DBCLOB (-350)

/* C data types */
#define SQL_C_CHAR SQL_CHAR
#define SQL_C_LONG SQL_INTEGER
#define SQL_C_SHORT SQL_SMALLINT
#define SQL_C_FLOAT SQL_REAL
#define SQL_C_DOUBLE SQL_DOUBLE
#define SQL_C_DEFAULT 99
#define SQL_C_DATE SQL_DATE
#define SQL_C_TIME SQL_TIME
#define SQL_C_TIMESTAMP SQL_TIMESTAMP
#define SQL_C_TYPE_DATE SQL_TYPE_DATE
#define SQL_C_TYPE_TIME SQL_TYPE_TIME
#define SQL_C_TYPE_TIMESTAMP SQL_TYPE_TIMESTAMP
#define SQL_C_BINARY SQL_BINARY
#define SQL_C_BIT SQL_BIT
#define SQL_C_TINYINT SQL_TINYINT
#define SQL_SIGNED_OFFSET (-20)
#define SQL_UNSIGNED_OFFSET (-22)
#define SQL_C_SLONG (SQL_C_LONG + SQL_SIGNED_OFFSET)
#define SQL_C_SSHORT (SQL_C_SHORT + SQL_SIGNED_OFFSET)
#define SQL_C_ULONG (SQL_C_LONG + SQL_UNSIGNED_OFFSET)
#define SQL_C_USHORT (SQL_C_SHORT + SQL_UNSIGNED_OFFSET)
#define SQL_C_SBIGINT (SQL_BIGINT + SQL_SIGNED_OFFSET)
#define SQL_C_UBIGINT (SQL_BIGINT + SQL_UNSIGNED_OFFSET)

typedef struct {
  SQLSMALLINT year;
  SQLUSMALLINT month;
  SQLUSMALLINT day;
} DATE_STRUCT, SQL_DATE_STRUCT;

typedef struct {
  SQLUSMALLINT hour;
  SQLUSMALLINT minute;
  SQLUSMALLINT second;
} TIME_STRUCT, SQL_TIME_STRUCT;

typedef struct {
  SQLSMALLINT year;
  SQLUSMALLINT month;
  SQLUSMALLINT day;
  SQLUSMALLINT hour;
  SQLUSMALLINT minute;
  SQLUSMALLINT second;
  SQLUINTEGER fraction; /* nanoseconds */
} TIMESTAMP_STRUCT, SQL_TIMESTAMP_STRUCT;

/* Parameter directions */
#define SQL_PARAM_TYPE_UNKNOWN 0
#define SQL_PARAM_INPUT 1
#define SQL_PARAM_INPUT_OUTPUT 2
#define SQL_PARAM_OUTPUT 4

/* Nullability */
#define SQL_NO_NULLS 0
#define SQL_NULLABLE 1
#define SQL_NULLABLE_UNKNOWN 2

/* Environment attributes */
#define SQL_ATTR_ODBC_VERSION 200
#define SQL_OV_ODBC2 2UL
#define SQL_OV_ODBC3 3UL
#define SQL_ATTR_OUTPUT_NTS 10001

/* Connection attributes */
#define SQL_ATTR_AUTOCOMMIT 102
#define SQL_AUTOCOMMIT 102
#define SQL_AUTOCOMMIT_OFF 0UL
#define SQL_AUTOCOMMIT_ON 1UL
#define SQL_ATTR_LOGIN_TIMEOUT 103
#define SQL_ATTR_TXN_ISOLATION 108
#define SQL_ATTR_CONNECTION_TIMEOUT 113
#define SQL_ATTR_ACCESS_MODE 101 /* read-only: every transaction of the connection is read-only */
#define SQL_MODE_READ_WRITE 0UL
#define SQL_MODE_READ_ONLY 1UL

/* Statement attributes */
#define SQL_ATTR_QUERY_TIMEOUT 0
#define SQL_ATTR_MAX_ROWS 1
#define SQL_ATTR_MAX_LENGTH 3
#define SQL_ATTR_ROW_BIND_TYPE 5
#define SQL_BIND_BY_COLUMN 0UL
#define SQL_ATTR_CURSOR_TYPE 6
#define SQL_CURSOR_FORWARD_ONLY 0UL
#define SQL_ATTR_CONCURRENCY 7
#define SQL_CONCUR_READ_ONLY 1UL
#define SQL_ROWSET_SIZE 9
#define SQL_ATTR_ROWSET_SIZE 9 /* rows per SQLExtendedFetch */
#define SQL_ATTR_PARAM_BIND_TYPE 18
#define SQL_PARAM_BIND_BY_COLUMN 0UL
#define SQL_ATTR_PARAM_STATUS_PTR 20
#define SQL_ATTR_PARAMS_PROCESSED_PTR 21
#define SQL_ATTR_PARAMSET_SIZE 22
#define SQL_ATTR_ROW_STATUS_PTR 25
#define SQL_ATTR_ROWS_FETCHED_PTR 26
#define SQL_ATTR_ROW_ARRAY_SIZE 27 /* rows per SQLFetch / SQLFetchScroll */
#define SQL_ATTR_DEFERRED_PREPARE 1277 /* accepted; prepares always reach the server */
/* An INSERT whose value list is its parameter markers in order runs a parameter array of more
   than one set as one COPY of the rows: all written or none, as an array is (SQL_TRUE / SQL_FALSE). */
#define SQL_ATTR_INSERT_BY_COPY 10100
/* With SQL_ATTR_INSERT_BY_COPY: the COPY's rows go to the server on a thread of the CLI while the
   caller goes on. SQLExecute answers SQL_STILL_EXECUTING once the COPY has begun; the statement's
   next SQLExecute waits for the COPY and answers its outcome instead of executing again. Any
   other use of the connection waits for the COPY first (SQL_TRUE / SQL_FALSE). The bound arrays
   are free again when SQLExecute returns; with SQL_COPY_ASYNC_ARRAYS_HELD the caller keeps them
   bound and unchanged until the outcome, and the rows are made on that thread while it sends. */
#define SQL_ATTR_COPY_ASYNC 10101
#define SQL_COPY_ASYNC_ARRAYS_HELD 2UL
/* A call that the statement's next SQLExecute makes once, as soon as the execution's commands are
   on their way to the server and before their results are awaited, so that what the caller sends
   elsewhere goes while the server works (the call must not use the connection). It is not made
   when nothing could be sent; either way that execution clears it. The value points at an
   SQL_AFTER_SEND (copied), or is null. */
#define SQL_ATTR_AFTER_SEND 10102
typedef struct SQL_AFTER_SEND {
  void (*call)(void* context);
  void* context;
} SQL_AFTER_SEND;
/* A connection attribute: a statement that runs last in every transaction the connection ends,
   sent in the same exchange as its COMMIT or ROLLBACK, and what it answered. Before a COMMIT
   its failure refuses the commit: the transaction is rolled back and the commit answers the
   statement's failure. Before a ROLLBACK its failure changes nothing; none runs in a
   transaction that an error has spoiled. `ended` is told of every end of a transaction, however
   it came (a commit, a rollback, a deadlock's, a lost connection), before the next transaction
   begins: whether it committed, and the first column of the statement's first row (null when
   none ran), or, when the statement refused the commit or another statement's failure undid
   the transaction (a deadlock, a lock time-out, a serialization failure), the hint of that
   failure (null when it had none). `text` is given the value the database last reported of the setting named by
   `reported` (null when none was named or reported). Neither call may use the connection. The
   value points at an SQL_END_CHECK (copied), or is null for none. */
#define SQL_ATTR_END_CHECK 10103
typedef struct SQL_END_CHECK {
  const char* (*text)(void* context, int commit, const char* reported);  // null: nothing to run
  void (*ended)(void* context, int committed, const char* answer);
  void* context;
  const char* reported;  // a setting the database reports to the client, or null (not copied)
} SQL_END_CHECK;
/* A connection attribute: while 1, every end of the open transaction that the caller or a
   procedure asks for (SQLEndTran, a COMMIT or ROLLBACK statement, a procedure's wanted commit or
   rollback) is held: it answers success and the transaction goes on, so that what runs
   meanwhile joins it. A procedure's commit asked while held is not done later either; a unit of
   work undone meanwhile (a deadlock, a lock time-out, a procedure's rollback, which is done at
   once) makes the next end that is not held fail (40506). 0 (the default) ends transactions as
   asked. */
#define SQL_ATTR_HOLD_ENDS 10104
/* A connection attribute, set before SQLConnect: the most seconds a statement of the connection
   waits for a lock that another session holds (the session's lock_timeout, which the CLI's
   server side takes for its own waits too; above 2147483 the database's longest); 0 (the default)
   sets no bound. A wait that runs out
   undoes that statement alone, as DB2 does under a statement-level lock time-out: the
   transaction stays open, and the diagnostics are 57033 with -913, not the 40001 and -911 of a
   time-out that rolls the unit of work back. */
#define SQL_ATTR_LOCK_WAIT 10105
/* A connection attribute (set and read; SQLUINTEGER milliseconds) of a connection with
   SQL_ATTR_LOCK_WAIT: from its setting on, the connection's statements share one bound on their
   waits for other sessions' locks, this many milliseconds in all, until it is set again (a
   server sets it as each request begins). Each statement waits at most what is left, and every
   round trip of 50 ms or more spends its whole time from it (a wait cannot be told from work;
   a quicker one cannot have waited enough to count), so that once it is spent a lock another
   session holds refuses a statement at once (57033). Reading it answers what is left (0 once
   spent); a caller that waits in steps of its own spends what they took by setting it anew. The
   session's lock_timeout is set for it in the round trip of the statement that needs it, only
   where what is left lies more than 100 ms from the setting in force, so that a request that
   met no wait sends nothing for it. */
#define SQL_ATTR_LOCK_WAIT_LEFT 10106
/* A connection attribute: a mark in the open transaction (opened for it when none is), so that
   the steps of one change after it can be taken back without the work before it.
   SQL_UNIT_MARK_SET sets it (anew), SQL_UNIT_MARK_UNDO takes back what was done since and lets
   it go, SQL_UNIT_MARK_KEEP lets it go and keeps the work. A unit of work undone whole meanwhile
   (a deadlock, a lock time-out) takes the mark with it: the undo then answers SQL_ERROR, 40506. */
#define SQL_ATTR_UNIT_MARK 10110
#define SQL_UNIT_MARK_KEEP 0UL
#define SQL_UNIT_MARK_SET 1UL
#define SQL_UNIT_MARK_UNDO 2UL
#define SQL_DEFERRED_PREPARE_OFF 0UL
#define SQL_DEFERRED_PREPARE_ON 1UL

/* Row and parameter status values */
#define SQL_ROW_SUCCESS 0
#define SQL_ROW_NOROW 3
#define SQL_ROW_ERROR 5
#define SQL_ROW_SUCCESS_WITH_INFO 6
#define SQL_PARAM_SUCCESS 0
#define SQL_PARAM_ERROR 5
#define SQL_PARAM_UNUSED 7

/* Fetch orientations */
#define SQL_FETCH_NEXT 1
#define SQL_FETCH_FIRST 2
#define SQL_FETCH_LAST 3
#define SQL_FETCH_PRIOR 4
#define SQL_FETCH_ABSOLUTE 5
#define SQL_FETCH_RELATIVE 6

/* SQLFreeStmt options */
#define SQL_CLOSE 0
#define SQL_DROP 1
#define SQL_UNBIND 2
#define SQL_RESET_PARAMS 3

/* SQLEndTran / SQLTransact */
#define SQL_COMMIT 0
#define SQL_ROLLBACK 1

/* SQLColAttribute fields (ODBC 2 numbers and their descriptor equivalents) */
#define SQL_COLUMN_COUNT 0
#define SQL_COLUMN_NAME 1
#define SQL_COLUMN_TYPE 2
#define SQL_COLUMN_LENGTH 3
#define SQL_COLUMN_PRECISION 4
#define SQL_COLUMN_SCALE 5
#define SQL_COLUMN_DISPLAY_SIZE 6
#define SQL_COLUMN_NULLABLE 7
#define SQL_COLUMN_UNSIGNED 8
#define SQL_COLUMN_TYPE_NAME 14
#define SQL_COLUMN_TABLE_NAME 15
#define SQL_COLUMN_OWNER_NAME 16
#define SQL_COLUMN_LABEL 18
#define SQL_DESC_CONCISE_TYPE 2
#define SQL_DESC_DISPLAY_SIZE 6
#define SQL_DESC_UNSIGNED 8
#define SQL_DESC_TYPE_NAME 14
#define SQL_DESC_TABLE_NAME 15
#define SQL_DESC_SCHEMA_NAME 16
#define SQL_DESC_LABEL 18
#define SQL_DESC_COUNT 1001
#define SQL_DESC_TYPE 1002
#define SQL_DESC_LENGTH 1003
#define SQL_DESC_PRECISION 1005
#define SQL_DESC_SCALE 1006
#define SQL_DESC_NULLABLE 1008
#define SQL_DESC_NAME 1011
#define SQL_DESC_OCTET_LENGTH 1013
#define SQL_DESC_STRUCTURED_TYPE 1252 /* schema-qualified name of a user-defined type */

/* SQLGetInfo types */
#define SQL_DATA_SOURCE_NAME 2
#define SQL_DRIVER_NAME 6
#define SQL_DRIVER_VER 7
#define SQL_ODBC_API_CONFORMANCE 9
#define SQL_ODBC_VER 10
#define SQL_ODBC_SQL_CONFORMANCE 15
#define SQL_DATABASE_NAME 16
#define SQL_DBMS_NAME 17
#define SQL_DBMS_VER 18
#define SQL_IDENTIFIER_QUOTE_CHAR 29
#define SQL_MAX_COLUMN_NAME_LEN 30
#define SQL_MAX_CURSOR_NAME_LEN 31
#define SQL_MAX_TABLE_NAME_LEN 35
#define SQL_TXN_CAPABLE 46
#define SQL_USER_NAME 47
#define SQL_POSITIONED_STATEMENTS 80
#define SQL_OAC_NONE 0
#define SQL_OAC_LEVEL1 1
#define SQL_OAC_LEVEL2 2
#define SQL_OSC_MINIMUM 0
#define SQL_OSC_CORE 1
#define SQL_OSC_EXTENDED 2
#define SQL_TC_NONE 0
#define SQL_TC_DML 1
#define SQL_TC_ALL 2
#define SQL_PS_POSITIONED_DELETE 0x00000001L
#define SQL_PS_POSITIONED_UPDATE 0x00000002L
#define SQL_PS_SELECT_FOR_UPDATE 0x00000004L

/* SQLGetFunctions */
#define SQL_API_ALL_FUNCTIONS 0
#define SQL_API_ODBC3_ALL_FUNCTIONS 999
#define SQL_API_ODBC3_ALL_FUNCTIONS_SIZE 250
#define SQL_FUNC_EXISTS(bitmap, id) \
  ((*(((SQLUSMALLINT*)(bitmap)) + ((id) >> 4)) & (1 << ((id) & 0x000F))) ? 1 : 0)
#define SQL_API_SQLALLOCCONNECT 1
#define SQL_API_SQLALLOCENV 2
#define SQL_API_SQLALLOCSTMT 3
#define SQL_API_SQLBINDCOL 4
#define SQL_API_SQLCOLATTRIBUTE 6
#define SQL_API_SQLCONNECT 7
#define SQL_API_SQLDESCRIBECOL 8
#define SQL_API_SQLDISCONNECT 9
#define SQL_API_SQLEXECDIRECT 11
#define SQL_API_SQLEXECUTE 12
#define SQL_API_SQLFETCH 13
#define SQL_API_SQLFREECONNECT 14
#define SQL_API_SQLFREEENV 15
#define SQL_API_SQLFREESTMT 16
#define SQL_API_SQLGETCURSORNAME 17
#define SQL_API_SQLNUMRESULTCOLS 18
#define SQL_API_SQLPREPARE 19
#define SQL_API_SQLROWCOUNT 20
#define SQL_API_SQLTRANSACT 23
#define SQL_API_SQLCOLUMNS 40
#define SQL_API_SQLGETDATA 43
#define SQL_API_SQLGETFUNCTIONS 44
#define SQL_API_SQLGETINFO 45
#define SQL_API_SQLGETTYPEINFO 47
#define SQL_API_SQLDATASOURCES 57
#define SQL_API_SQLEXTENDEDFETCH 59
#define SQL_API_SQLNUMPARAMS 63
#define SQL_API_SQLBINDPARAMETER 72
#define SQL_API_SQLALLOCHANDLE 1001
#define SQL_API_SQLCLOSECURSOR 1003
#define SQL_API_SQLENDTRAN 1005
#define SQL_API_SQLFREEHANDLE 1006
#define SQL_API_SQLGETCONNECTATTR 1007
#define SQL_API_SQLGETDIAGREC 1011
#define SQL_API_SQLGETENVATTR 1012
#define SQL_API_SQLGETSTMTATTR 1014
#define SQL_API_SQLSETCONNECTATTR 1016
#define SQL_API_SQLSETENVATTR 1019
#define SQL_API_SQLSETSTMTATTR 1020
#define SQL_API_SQLFETCHSCROLL 1021

/* The SQL communication area: the outcome of the last statement, 136 bytes. */
struct sqlca {
  char sqlcaid[8];     /* "SQLCA   " */
  SQLINTEGER sqlcabc;  /* 136 */
  SQLINTEGER sqlcode;  /* 0, 100 (no data), or the negative SQLCODE of the failure */
  SQLSMALLINT sqlerrml;
  char sqlerrmc[70];   /* the start of the message text */
  char sqlerrp[8];
  SQLINTEGER sqlerrd[6]; /* sqlerrd[2]: rows affected */
  char sqlwarn[11];
  char sqlstate[5];    /* the DBMS SQLSTATE, not terminated */
};

/* Handles */
SQLRETURN SQLAllocHandle(SQLSMALLINT handle_type, SQLHANDLE input, SQLHANDLE* output);
SQLRETURN SQLAllocEnv(SQLHENV* env);
SQLRETURN SQLAllocConnect(SQLHENV env, SQLHDBC* dbc);
SQLRETURN SQLAllocStmt(SQLHDBC dbc, SQLHSTMT* stmt);
SQLRETURN SQLFreeHandle(SQLSMALLINT handle_type, SQLHANDLE handle);
SQLRETURN SQLFreeEnv(SQLHENV env);
SQLRETURN SQLFreeConnect(SQLHDBC dbc);
SQLRETURN SQLFreeStmt(SQLHSTMT stmt, SQLUSMALLINT option);
SQLRETURN SQLSetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length);
SQLRETURN SQLGetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER buffer_length,
                        SQLINTEGER* length);

/* Connections and transactions */
SQLRETURN SQLConnect(SQLHDBC dbc, SQLCHAR* database, SQLSMALLINT database_length, SQLCHAR* user,
                     SQLSMALLINT user_length, SQLCHAR* password, SQLSMALLINT password_length);
SQLRETURN SQLDisconnect(SQLHDBC dbc);
SQLRETURN SQLSetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length);
SQLRETURN SQLGetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value,
                            SQLINTEGER buffer_length, SQLINTEGER* length);
SQLRETURN SQLSetConnectOption(SQLHDBC dbc, SQLUSMALLINT option, SQLULEN value);
SQLRETURN SQLEndTran(SQLSMALLINT handle_type, SQLHANDLE handle, SQLSMALLINT completion);
SQLRETURN SQLTransact(SQLHENV env, SQLHDBC dbc, SQLUSMALLINT completion);
SQLRETURN SQLGetInfo(SQLHDBC dbc, SQLUSMALLINT info_type, SQLPOINTER value, SQLSMALLINT buffer_length,
                     SQLSMALLINT* length);
SQLRETURN SQLGetFunctions(SQLHDBC dbc, SQLUSMALLINT function, SQLUSMALLINT* supported);
SQLRETURN SQLDataSources(SQLHENV env, SQLUSMALLINT direction, SQLCHAR* name, SQLSMALLINT name_max,
                         SQLSMALLINT* name_length, SQLCHAR* description, SQLSMALLINT description_max,
                         SQLSMALLINT* description_length);

/* Statements */
SQLRETURN SQLSetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length);
SQLRETURN SQLGetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER buffer_length,
                         SQLINTEGER* length);
SQLRETURN SQLSetStmtOption(SQLHSTMT stmt, SQLUSMALLINT option, SQLULEN value);
SQLRETURN SQLPrepare(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER text_length);
SQLRETURN SQLExecute(SQLHSTMT stmt);
SQLRETURN SQLExecDirect(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER text_length);
SQLRETURN SQLNumParams(SQLHSTMT stmt, SQLSMALLINT* count);
SQLRETURN SQLBindParameter(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT io_type, SQLSMALLINT c_type,
                           SQLSMALLINT sql_type, SQLULEN column_size, SQLSMALLINT decimal_digits,
                           SQLPOINTER value, SQLLEN buffer_length, SQLLEN* length_or_indicator);
SQLRETURN SQLRowCount(SQLHSTMT stmt, SQLLEN* count);
SQLRETURN SQLGetCursorName(SQLHSTMT stmt, SQLCHAR* name, SQLSMALLINT buffer_length, SQLSMALLINT* length);
SQLRETURN SQLCloseCursor(SQLHSTMT stmt);

/* Results */
SQLRETURN SQLNumResultCols(SQLHSTMT stmt, SQLSMALLINT* count);
SQLRETURN SQLDescribeCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLCHAR* name, SQLSMALLINT buffer_length,
                         SQLSMALLINT* name_length, SQLSMALLINT* sql_type, SQLULEN* column_size,
                         SQLSMALLINT* decimal_digits, SQLSMALLINT* nullable);
SQLRETURN SQLColAttribute(SQLHSTMT stmt, SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER text,
                          SQLSMALLINT buffer_length, SQLSMALLINT* text_length, SQLLEN* number);
SQLRETURN SQLBindCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER value,
                     SQLLEN buffer_length, SQLLEN* length_or_indicator);
SQLRETURN SQLFetch(SQLHSTMT stmt);
SQLRETURN SQLFetchScroll(SQLHSTMT stmt, SQLSMALLINT orientation, SQLLEN offset);
SQLRETURN SQLExtendedFetch(SQLHSTMT stmt, SQLUSMALLINT orientation, SQLLEN offset, SQLULEN* row_count,
                           SQLUSMALLINT* row_status);
SQLRETURN SQLGetData(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER value,
                     SQLLEN buffer_length, SQLLEN* length_or_indicator);
SQLRETURN SQLGetTypeInfo(SQLHSTMT stmt, SQLSMALLINT sql_type);
/* The columns of tables: schema, table and column are patterns (% and _), matched ignoring case. */
SQLRETURN SQLColumns(SQLHSTMT stmt, SQLCHAR* catalog, SQLSMALLINT catalog_length, SQLCHAR* schema,
                     SQLSMALLINT schema_length, SQLCHAR* table, SQLSMALLINT table_length, SQLCHAR* column,
                     SQLSMALLINT column_length);

/* Diagnostics */
SQLRETURN SQLGetDiagRec(SQLSMALLINT handle_type, SQLHANDLE handle, SQLSMALLINT record, SQLCHAR* sqlstate,
                        SQLINTEGER* native_error, SQLCHAR* message, SQLSMALLINT buffer_length,
                        SQLSMALLINT* message_length);
SQLRETURN SQLGetSQLCA(SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt, struct sqlca* ca);

/* The number of times this process's CLI has sent commands to a server and waited for their
   answer (one Sync or one simple query each), over every connection: what a benchmark counts as
   database round trips. */
long gvbcli_round_trips(void);

#ifdef __cplusplus
}
#endif

#endif
