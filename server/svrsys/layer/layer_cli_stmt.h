// The statement wrapper (DB_CLI_STMT, defined in svrsys/db_records.h): one CLI statement on the
// instance connection with its bind positions, default indicator cells, rows-fetched counter and
// last diagnostic; its operations turn CLI results into statuses and hand the diagnostic on to
// the instance's, a stream's or a raster column's error record. Also the one-statement operation
// with optional commit, and commit and rollback of the connection.
#ifndef GVB_LAYER_CLI_STMT_H
#define GVB_LAYER_CLI_STMT_H

#include <stdint.h>

#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_CLI_END (-4)              /* no more rows */
#define DB_CLI_MISSING_ARGUMENT (-65)

DB_CLI_STMT* db_cli_init(DB_CLI_STMT* wrapper);
/* 0, or the CLI return code of a failed allocation. */
int db_cli_allocate(DB_CLI_STMT* wrapper);
/* 0, -37 (table missing), -51, or a failed allocation's CLI return code. */
int db_cli_prepare(DB_CLI_STMT* wrapper, const char* text);
int db_cli_set_param_position(DB_CLI_STMT* wrapper, int position);
int db_cli_bind_by_pos(DB_CLI_STMT* wrapper, int value_type, int sql_type, SQLULEN column_size, void* buffer,
                       SQLLEN buffer_length, SQLLEN* indicator);
int db_cli_set_column_position(DB_CLI_STMT* wrapper, int position);
int db_cli_define_by_pos(DB_CLI_STMT* wrapper, int value_type, void* buffer, SQLLEN buffer_length, SQLLEN* indicator);
/* Executes; with rows_per_fetch above 1 each fetch delivers a block of rows. 0 or -51
   (warnings and "no data" included). */
int db_cli_execute_stmt(DB_CLI_STMT* wrapper, int rows_per_fetch);
/* 0, -4 no more rows, -51. */
int db_cli_fetch(DB_CLI_STMT* wrapper);
SQLULEN db_cli_rows_fetched(const DB_CLI_STMT* wrapper);
int db_cli_sqlstate_is(const DB_CLI_STMT* wrapper, const char* sqlstate);
int db_cli_close(DB_CLI_STMT* wrapper);
void db_cli_reset(DB_CLI_STMT* wrapper);
void db_cli_free(DB_CLI_STMT* wrapper);
uint32_t db_cli_is_prepared(const DB_CLI_STMT* wrapper);
SQLHSTMT db_cli_get_handle(const DB_CLI_STMT* wrapper);
void db_cli_error(DB_CLI_STMT* wrapper);
void db_cli_save_error(const DB_CLI_STMT* wrapper);
void db_cli_copy_error_to_stream(const DB_CLI_STMT* wrapper, DB_STREAM* stream);
/* The raster column's error fields (code, native code, message, second text) have the layout
   of DB_XERR. */
void db_cli_copy_error_to_rastercolumn(DB_XERR* rastercolumn_error);
int db_cli_describe_columns(DB_CLI_STMT* wrapper, const char* catalog, const char* schema, const char* table,
                            const char* column);
/* 0 with 0 or 1 in out; -1 when the CLI does not know; -4 no such column; -65. */
int db_cli_column_is_nullable(const char* catalog, const char* schema, const char* table, const char* column,
                              int32_t* nullable);
/* Kinds 1 and 3 commit after success, 2 leaves the work open. 0 (also when no row was
   touched), -25, -37, -51, or a CLI return code. */
int db_odbc_execute_ddlsql(const char* text, int keep_error, int kind);
int db_odbc_commit(void);
int db_odbc_rollback(void);
/* The frame calls it for each entry of a stream's integer list when the stream closes. */
int db_stream_release_item(int item, int ignored);

#ifdef __cplusplus
}
#endif

#endif
