// Stream write support: the feature id of a row, the automatic log-file upkeep of inserts and
// updates (with the row-lock upkeep that goes with it), the raster column of a stream and its
// block insert statement, the conversion of a stored integer envelope value to plane units, and
// the decoding of a shape's points buffer into the scalar parameters of the spatial constructor.
#ifndef GVB_LAYER_STREAM_WRITE_H
#define GVB_LAYER_STREAM_WRITE_H

#include <stdint.h>

#include "svrsys/db_catalog.h"
#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_SECOND_RASTER_COLUMN (-247)
#define DB_RASTER_COMMIT_BYTES 0x100000
#define DB_STREAM_TILE_STATEMENT 0 /* the raster wrapper that tile and block inserts use */
#define DB_SHAPE_PARAMETER_COUNT 13

/* A shape's points buffer: point count and entity type as varLONGs padded to 8 bytes, the
   compressed feature, then the trailer (z flag, m flag, encoding flag, srid, extent, z and m
   ranges, area, length). */
typedef struct DB_POINTS_BUFFER {
  int32_t capacity;
  int32_t used;
  unsigned char* bytes;
} DB_POINTS_BUFFER;

/* The scalar parameters after a shape's points buffer; indicators 0 to 12 in this order. */
typedef struct DB_SHAPE_PARAMETERS {
  int32_t srid;
  int32_t numpoints;
  int16_t geometry_type;
  double xmin, ymin, xmax, ymax;
  double zmin, zmax;
  double mmin, mmax;
  double area;
  double length;
} DB_SHAPE_PARAMETERS;

/* The feature id (GV_ROW_ID) of the row with that row id: 0 with the id (0 when NULL or when
   no row has the row id); -51 with the diagnostic for any other failure; -322 for a row-id
   column or table name that is not an identifier. */
int S_get_fid_gy_rowid(DB_STREAM* stream, const char* rowid_column, const int32_t* row_id, int32_t* feature_id);
/* Adds the written row's ids to the stream's automatic log file. */
int S_log_add_ids(DB_STREAM* stream, const int32_t* feature_ids, int32_t feature_id_count, const int32_t* row_ids,
                  int32_t row_id_count);
/* A temporary log file of the registered table holding the ids (made, filled and closed; the
   record describes it): 0, or the log-file module's status with nothing left behind. The caller
   deletes it by name when done. */
int S_temporary_id_logfile(DB_INSTANCE* instance, const REGISTRATION* registration, const int32_t* ids,
                           int32_t count, LOGFILE* log);
/* Log and row-lock upkeep of a plain update by where clause. */
int S_log_update_table(DB_STREAM* stream);
int S_log_existing_features(DB_STREAM* stream);
int S_log_non_existent_features(DB_STREAM* stream);
/* The raster column among the stream's columns and tables: 0, -25 without a privilege of the
   mask, -247 for a second raster column, a look-up failure. */
int S_stream_find_raster_column(DB_STREAM* stream, int16_t column_count, char** columns, int32_t table_count,
                                char** tables, int32_t privilege_mask);
/* 1 and the position when a column names the raster column (case-sensitive), else 0. */
int S_raster_column_in_list(DB_STREAM* stream, const rastercolumn* record, int16_t column_count, char** columns,
                            const char* table_name, int32_t* position);
int S_prepare_raster_block_insert(DB_STREAM* stream);
int db_bind_insert_raster(DB_STREAM* stream);
/* Axis 1 (x) or 2 (y): the plane coordinate of a system value. */
void S_envelope_value_to_plane(int32_t value, double* plane, const struct GmCoordRef* reference, int axis);
/* 0, or -1 for a damaged points buffer (the indicators not yet set stay -1). */
int S_decode_shape_parameters(const DB_POINTS_BUFFER* shape, int32_t shape_indicator, DB_SHAPE_PARAMETERS* parameters,
                              int32_t indicators[DB_SHAPE_PARAMETER_COUNT]);
/* The geometry type code 4 to 27 of the z and m flags and the entity type. */
int S_geometry_type_code(int z, int m, int entity_type);

#ifdef __cplusplus
}
#endif

#endif
