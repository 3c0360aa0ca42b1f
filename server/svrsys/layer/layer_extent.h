// Layer extents and envelopes: a layer's extent computed in the database by one aggregate
// query (whole table, or the rows of an SQL construct, a state, a log file, one key or a list
// of keys, with the z range); the merge of a stream's running extent into the stored extent;
// and the envelopes in system units of the rows an insert, update or delete is about to
// touch, which the server locks before it writes.
#ifndef GVB_LAYER_EXTENT_H
#define GVB_LAYER_EXTENT_H

#include <stdint.h>

#include "svrsys/db_records.h"
#include "svrsys/layer/layer_state_query.h"
#include "system/gvb_query_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_EXTENT_TABLE_MISSING (-20)
#define DB_EXTENT_NO_ROW (-22)
#define DB_EXTENT_INVALID_SQL (-42)
#define DB_EXTENT_NOTHING_TO_STORE (-1)
/* Keys per query of an id list. */
#define DB_EXTENT_IDS_PER_QUERY 150
/* The preset of an extent query: an envelope that stays empty over no rows. */
#define DB_EXTENT_EMPTY_MIN 2147483647.0

/* The extent of the layer's shapes in the rows of the construct and state; with whole_layer
   on and no state (or one of kind 0), of the whole table (0, 0, 0, 0 without shapes).
   0, -12, -20, -42 (text printed), -51 (instance's extended error), or the layer look-up's. */
int DB_layer_calculate_envelope(DB_INSTANCE* instance, LAYER* layer, const GV_SQL_CONSTRUCT* construct,
                                const DB_STATE_QUERY* state, int32_t whole_layer, GV_ENVELOPE* envelope,
                                double* zmin, double* zmax);
/* The same for a where clause with one parameter marker bound to the key; no state. */
int DB_layer_calculate_row_envelope(DB_STREAM* stream, LAYER* layer, const GV_SQL_CONSTRUCT* construct,
                                    int32_t whole_layer, GV_ENVELOPE* envelope, double* zmin, double* zmax,
                                    const int32_t* key);
/* The extent of the construct's rows listed in the log file. */
int DB_envelope_get_by_logfile(DB_INSTANCE* instance, LAYER* layer, const LOGFILE* logfile,
                               const GV_SQL_CONSTRUCT* construct, const DB_STATE_QUERY* state,
                               GV_ENVELOPE* envelope, double* zmin, double* zmax);
/* Does nothing: 0, the outputs untouched. */
int DB_envelope_get_by_fids(DB_INSTANCE* instance, LAYER* layer, int32_t count, const int32_t* ids, int32_t more,
                            GV_ENVELOPE* envelope, double* zmin, double* zmax);
/* The stored extent united with the stream's running extent in a copy of the layer's
   description: 0 when the output holds a new extent to store, -1 when there is nothing to
   store. The output keeps its own coordinate reference (a copy of the layer's goes into it),
   never the cache's. */
int DB_layer_update_extent(DB_STREAM* stream, LAYER* output);

/* System-unit envelopes for area locks. The layer id is written only with an envelope. */
int DB_envelope_get_insert(DB_STREAM* stream, const int16_t* null_flags, void** values, int32_t out[4],
                           int32_t* layer_id);
int DB_envelope_get_update(DB_STREAM* stream, const int16_t* null_flags, void** values, int32_t out[4],
                           int32_t* layer_id);
int DB_envelope_get_rows_update(DB_STREAM* stream, void* unused, GV_ENVELOPE* out, void* unused2, void** key_value,
                                const char* key_column, int32_t* layer_id);
int DB_envelope_readjust(DB_STREAM* stream, const int16_t* null_flags, void** values, const GV_ENVELOPE* old,
                         int32_t out[4]);
int DB_envelope_get_delete(DB_STREAM* stream, const REGISTRATION* registration, int32_t row_id, int32_t out[4],
                           int32_t* layer_id);
int DB_envelope_get_id_list(DB_STREAM* stream, const REGISTRATION* registration, LAYER* layer, const int32_t* ids,
                            int32_t count, int32_t out[4]);

/* The pieces: the whole-layer aggregate, the extent query's text, and its run (with or
   without one integer parameter). */
int db_layer_full_envelope(DB_INSTANCE* instance, DB_STREAM* stream, LAYER* layer, GV_ENVELOPE* envelope,
                           double* zmin, double* zmax);
int DB_spix_get_envelope(const char* text, GV_ENVELOPE* envelope);
/* The text (malloc'd; the caller frees it): 0 or -12. */
int db_make_envelope_sql(DB_INSTANCE* instance, const LAYER* layer, const GV_SQL_CONSTRUCT* construct,
                         const DB_STATE_QUERY* state, const LOGFILE* logfile, char** text);
int DB_exec_get_envelope(const char* text, GV_ENVELOPE* envelope, double* zmin, double* zmax);
int DB_exec_get_row_envelope(const char* text, GV_ENVELOPE* envelope, double* zmin, double* zmax,
                             const int32_t* key);

#ifdef __cplusplus
}
#endif

#endif
