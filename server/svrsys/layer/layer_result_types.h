// The kinds of a prepared statement's result columns as the database names them: free SQL
// selects shapes without naming a layer, so its shape columns are known by their spatial type.
#ifndef GVB_LAYER_RESULT_TYPES_H
#define GVB_LAYER_RESULT_TYPES_H

#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when result column `column` (from 0) of the stream's prepared statement is of a spatial
   type of the Spatial Extender's schema, else 0. */
int DB_stream_result_is_spatial(DB_STREAM* stream, int column);

#ifdef __cplusplus
}
#endif

#endif
