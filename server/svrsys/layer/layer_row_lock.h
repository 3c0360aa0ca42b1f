// The row-lock interface. Row locking is not available in this system: every operation succeeds
// without effect, the availability query answers -1008 (not supported), and a stream's
// row-locking flags stay 0, so the row-lock paths of queries and writes are never taken.
#ifndef GVB_LAYER_ROW_LOCK_H
#define GVB_LAYER_ROW_LOCK_H

#include <stdint.h>

#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_NOT_SUPPORTED (-1008)

/* Writes -1008 to the status; returns 0. */
int DB_row_lock_is_enable(const REGISTRATION* registration, int32_t* status);
int DB_row_lock_set_reginfo(DB_STREAM* stream, const REGISTRATION* registration);
/* Row locking stays off: the flags in force are 0. */
int DB_stream_set_rowlocking(DB_STREAM* stream, int32_t flags, int32_t* flags_in_force);
/* The stream's row-locking flags: always 0. */
int DB_stream_get_rowlocking(DB_STREAM* stream, int32_t* flags);
int DB_row_lock_init(DB_STREAM* stream, void* row_lock_info, int32_t mode);
int DB_row_lock_add(DB_STREAM* stream, int32_t count, const int32_t* ids, int32_t further);
int db_row_lock_add_by_query(DB_STREAM* stream, const char* where_clause);
int DB_row_lock_flush(DB_STREAM* stream);
int DB_row_lock_remove_by_ids(DB_STREAM* stream, int32_t count, const int32_t* ids, int32_t further);
int DB_row_lock_remove_by_query(DB_STREAM* stream, int32_t further, const char* where_clause);
int DB_row_lock_conflict_by_query(DB_STREAM* stream, ...);
int DB_row_lock_conflict_by_ids(DB_STREAM* stream, ...);
int DB_row_lock_get_where(DB_STREAM* stream, ...);
int DB_row_lock_get_by_user(DB_STREAM* stream, ...);
int DB_row_lock_table_create(DB_INSTANCE* instance, ...);
int DB_row_lock_table_drop(DB_INSTANCE* instance, ...);
int DB_row_lock_table_truncate(DB_INSTANCE* instance, ...);

#ifdef __cplusplus
}
#endif

#endif
