/* The client library's C API: connections to an instance (through its listener or direct),
   the error record and texts, connection information, transactions and the client's locks.
   Build against it with  cc app.c $(pkg-config --cflags --libs gvb81). */
#ifndef GVB81_H
#define GVB81_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GV_ERROR_TEXT_SIZE 512
#define GV_DBMS_TEXT_SIZE 4096
#define GV_NAME_SIZE 32
#define GV_RELEASE_DESC_SIZE 96
#define GV_INFO_STRING_SIZE 32
#define GV_FILE_NAME_LIMIT 512

/* The extended error record of a failed call. */
typedef struct GV_ERROR {
  int32_t error_code;
  int32_t dbms_error;
  char error_text[GV_ERROR_TEXT_SIZE];
  char dbms_text[GV_DBMS_TEXT_SIZE];
} GV_ERROR;

/* The server's release; the release number (last field) gates features. The library's own
   code takes the wire record of the same name and layout (its header comes first there). */
#ifndef GVB_RECORDS_H
typedef struct RELEASE {
  int32_t major;
  int32_t minor;
  int32_t bug;
  char desc[GV_RELEASE_DESC_SIZE];
  int32_t protocol_release;
} RELEASE;
#endif

/* The entry that failed a DBTUNE import. */
typedef struct GV_DBTUNE_LINE {
  char keyword[GV_INFO_STRING_SIZE];
  char parameter[GV_INFO_STRING_SIZE];
  char value[GV_INFO_STRING_SIZE];
} GV_DBTUNE_LINE;

typedef struct GV_CONNECTION GV_CONNECTION;

/* Concurrency policies of a connection. */
#define GV_CONCURRENCY_NONE 0
#define GV_CONCURRENCY_THREAD_BOUND 1
#define GV_CONCURRENCY_ONE_AT_A_TIME_FAIL 2
#define GV_CONCURRENCY_ONE_AT_A_TIME_WAIT 3

/* ---- connections ---- */
int GV_connection_create(const char* server, const char* instance, const char* database, const char* user,
                         const char* password, GV_ERROR* error, GV_CONNECTION** connection);
void GV_connection_free(GV_CONNECTION* connection);

/* ---- errors and locks ---- */
int GV_error_get_string(int code, char* text);
int GV_connection_get_ext_error(GV_CONNECTION* connection, GV_ERROR* error);
int GV_connection_get_error_string(GV_CONNECTION* connection, int code, char* text);
int GV_connection_set_concurrency(GV_CONNECTION* connection, int policy);

/* ---- connection information and transactions ---- */
int GV_connection_get_release(GV_CONNECTION* connection, RELEASE* release);
int GV_connection_get_server_name(GV_CONNECTION* connection, char* text);
int GV_connection_get_instance_name(GV_CONNECTION* connection, char* text);
int GV_connection_get_server_time(GV_CONNECTION* connection);
int GV_connection_get_dbms_info(GV_CONNECTION* connection, int32_t* dbms_id, int32_t* dbms_properties);
int GV_connection_get_sql_info(GV_CONNECTION* connection, int function_id, char* text);
int GV_connection_get_keyword_info(GV_CONNECTION* connection, int32_t* count, char*** list);
void GV_connection_free_keyword_info(int32_t count, char** list);
int GV_connection_get_user_name(GV_CONNECTION* connection, char* text);
int GV_connection_get_gvbdba_name(GV_CONNECTION* connection, char* text);
int GV_connection_get_database(GV_CONNECTION* connection, char* text);
int GV_connection_get_admin_database(GV_CONNECTION* connection, char* text);
int GV_database_list(GV_CONNECTION* connection, int32_t* count, char*** list);
void GV_database_free_list(int32_t count, char** list);
int GV_database_use(GV_CONNECTION* connection, const char* database);
int GV_connection_set_application_ids(GV_CONNECTION* connection, const int32_t* ids, int32_t count);
int GV_connection_import_dbtune(GV_CONNECTION* connection, const char* file_name, GV_DBTUNE_LINE* failing_line);
int GV_connection_export_dbtune(GV_CONNECTION* connection, const char* file_name);
int GV_connection_start_transaction(GV_CONNECTION* connection);
int GV_connection_commit_transaction(GV_CONNECTION* connection);
int GV_connection_rollback_transaction(GV_CONNECTION* connection);
int GV_connection_set_transaction_autocommit(GV_CONNECTION* connection, int32_t interval);
int GV_trace_on(void);
int GV_trace_off(void);

#ifdef __cplusplus
}
#endif

/* A broken-down calendar time as a row carries it (the fields of struct tm as 32-bit values); the
   library's own code takes the channel record of the same name and layout. */
#if !defined(CHANLSYS_H) && !defined(GV_DATE_DEFINED)
#define GV_DATE_DEFINED
typedef struct GV_DATE {
  int32_t tm_sec;
  int32_t tm_min;
  int32_t tm_hour;
  int32_t tm_mday;
  int32_t tm_mon;
  int32_t tm_year;
  int32_t tm_wday;
  int32_t tm_yday;
  int32_t tm_isdst;
} GV_DATE;
#endif

/* Inside the tree the common library's records come first; they are the ones the families take
   then. */
#ifdef GVB_RECORDS_H
#include "system/gvb_query_records.h"
#include "system/strm_buf.h"
#endif

/* The column definition (52 bytes). Row-id type: 1 system, 2 user, 3 not a row-id column. */
#if !defined(STRM_BUF_H) && !defined(GV_COLUMN_DEF_DEFINED)
#define GV_COLUMN_DEF_DEFINED
typedef struct column_def {
  char name[32];
  int32_t column_type;
  int32_t size;
  int16_t decimal_digits;
  int32_t nullable;
  int16_t rowid_type;
} column_def;
#endif

/* Tables and the condition of a query. */
#if !defined(GVB_QUERY_RECORDS_H) && !defined(GV_SQL_CONSTRUCT_DEFINED)
#define GV_SQL_CONSTRUCT_DEFINED
typedef struct GV_SQL_CONSTRUCT {
  int32_t num_tables;
  char** tables;      /* "table" or "table alias" */
  char* where_clause; /* the caller's, or null */
} GV_SQL_CONSTRUCT;
#endif

/* The API's other families, each in a header of its own. */
#if defined(__has_include)
#if __has_include(<gvb_shape.h>)
#include <gvb_shape.h>
#endif
#if __has_include(<gvb_stream.h>)
#include <gvb_stream.h>
#endif
#if __has_include(<gvb_tables.h>)
#include <gvb_tables.h>
#endif
#if __has_include(<gvb_states.h>)
#include <gvb_states.h>
#endif
#if __has_include(<gvb_defs.h>)
#include <gvb_defs.h>
#endif
#if __has_include(<gvb_listings.h>)
#include <gvb_listings.h>
#endif
#if __has_include(<gvb_export.h>)
#include <gvb_export.h>
#endif
#endif

#endif
