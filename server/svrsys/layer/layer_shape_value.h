// The value side of the stream writes that inserts and updates share: the stream's write part
// (value slots in one block, their indicators, the shape slot and the points buffer), the binding
// of one parameter by column type, the copy of a caller's row into the slots, the SQL value
// expression that turns a shape's fifteen parameters into a spatial value, and the derived-field
// trailer that follows a shape's compressed feature in its points buffer.
#ifndef GVB_LAYER_SHAPE_VALUE_H
#define GVB_LAYER_SHAPE_VALUE_H

#include <stdint.h>

#include "cli/sqlcli.h"
#include "gm/gm81.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_records.h"
#include "svrsys/layer/layer_stream_write.h"

#ifdef __cplusplus
extern "C" {
#endif

struct anno;

#define DB_INVALID_COLUMN_TYPE (-114)
#define DB_ROW_ID_LISTED (-168)
#define DB_NO_LOG_KEY_COLUMN (-186)

#define DB_SHAPE_ANNO_TEXT_SIZE 255      /* the annotation parameter: VARCHAR(255) */
#define DB_SHAPE_VALUE_SQL_SIZE 1100     /* room a caller reserves for one shape expression */
#define DB_SHAPE_VALUE_PARAMETERS 15     /* markers of one shape expression */
#define DB_POINTS_BUFFER_SLACK 95        /* head and trailer room beyond the compressed feature */
#define DB_LAYER_HAS_Z 0x10000
#define DB_LAYER_HAS_MEASURES 0x80000
#define DB_LAYER_HAS_ANNOTATION 0x200000

/* A shape column's slot: a copy of the caller's shape whose point arrays are the slot's own
   (the compressed feature stays the caller's), the slot's annotation record on a layer with
   annotation (none otherwise), and the scalar parameters decoded from the points buffer with
   their indicators as decoded and as bound. */
typedef struct DB_SHAPE_SLOT {
  struct GmShape shape;
  struct anno* annotation;
  DB_SHAPE_PARAMETERS parameters;
  int32_t decoded[DB_SHAPE_PARAMETER_COUNT];
  SQLLEN indicators[DB_SHAPE_PARAMETER_COUNT];
  SQLLEN anno_indicator;
  SQLLEN points_indicator;
} DB_SHAPE_SLOT;

/* The write part of a stream (inserts and updates), hung on DB_STREAM.write and freed with the
   stream's close. Slots, indicators and the block are allocated once; the points buffer keeps
   its largest size. Indicators are the CLI's length type, since they are bound. */
typedef struct DB_STREAM_WRITE {
  int16_t column_count;
  const DB_COLUMN_DEF* definitions; /* a copy of the caller's, owned by the write part */
  int16_t shape_index;              /* position of the layer's spatial column, -1: none */
  int32_t value_count;              /* entries of slots and indicators */
  void** slots;                     /* per column; with a shape column one more: the row id */
  SQLLEN* indicators;
  unsigned char* block;             /* every slot */
  int32_t buffers_ready;
  int32_t large_objects;            /* a blob or shape column is present */
  DB_POINTS_BUFFER points;
  int32_t row_id_index;             /* the log key column of automatic logging, -1 until found */
  int32_t state_id;                 /* the state of a versioned insert, 0 otherwise */
  struct DB_INSERT_QUEUE* queue;    /* the bound parameters and rows queued for one round trip */
} DB_STREAM_WRITE;

/* The stream's write part, made (zeroed, shape index -1) when it has none; null when memory fails. */
DB_STREAM_WRITE* db_stream_write(DB_STREAM* stream);
/* Frees the write part, its slots, the shape slot's arrays and the points buffer. */
void db_stream_write_free(DB_STREAM* stream);

/* The slot size of a column by its type, rounded up to 8 (a shape slot with room for an
   annotation record when `annotation`); -1 for an unknown type. */
int32_t db_write_slot_size(const DB_COLUMN_DEF* column, int annotation);
/* Replaces the write part's copy of the column definitions (none for count 0): 0 or -12. */
int db_stream_write_set_definitions(DB_STREAM_WRITE* w, int16_t count, const DB_COLUMN_DEF* definitions);
/* Frees the slot block and the point arrays of its shape slots; the slot pointers stay. */
void db_stream_write_release_block(DB_STREAM_WRITE* w);
/* Replaces the slot pointers and indicators with `entries` zeroed ones of each: 0, or -12 with
   both left null. */
int db_stream_write_alloc_slots(DB_STREAM_WRITE* w, size_t entries);

/* Lays out the value slots of the column definitions in one zeroed block: sizes by column type
   rounded up to 8, a shape slot with an annotation record of its own on a layer with annotation,
   and with a shape column an 8-byte row-id slot after the last. Makes the write part, its slot
   pointers and indicators (count, one more with a shape column) when the stream has none; with
   slots already made (a prepared insert), the shape column must be the one they were made for.
   Keeps a copy of the definitions. 0 (also when the block exists), -12, -66, or -114 with
   "<caller>::Invalid column data type (%d)" on the standard error stream. */
int db_stream_write_layout(DB_STREAM* stream, int16_t count, const DB_COLUMN_DEF* definitions, const char* caller);

/* How a value of the definition's column type is bound: C and SQL type, column size, the
   buffer and its length (a blob's or points buffer's own), the indicator value a present value
   gets (0: the buffer length) and whether binding writes it. 0, or -114 for another code. */
typedef struct DB_PARAM_FORM {
  SQLSMALLINT value_type, sql_type;
  SQLULEN column_size;
  SQLPOINTER buffer;
  SQLLEN buffer_length;
  SQLLEN written;
  int write_indicator;
} DB_PARAM_FORM;
int db_param_form(const DB_STREAM* stream, const DB_COLUMN_DEF* definition, void* value, DB_PARAM_FORM* form);

/* Binds input parameter `number` of the stream's main statement by the definition's column type:
   1 SMALLINT, 2 and 9 INTEGER, 3 FLOAT, 4 DOUBLE, 5 CHAR of the definition's size (indicator
   SQL_NTS, or NULL for size 0), 6 BLOB of the blob record (sb_blob) the value points to, 7 DATE,
   TIME or TIMESTAMP by the described value type, 8 BLOB of the points buffer (DB_POINTS_BUFFER)
   the value points to. An indicator holding -1 (NULL) stays -1; the binding is noted in the write
   part (layer_insert_queue.h). 0, -114 for another code, -12, or -51 (the statement dropped, the
   diagnostic in the stream's error record). */
int S_bind_column(DB_STREAM* stream, uint16_t number, const DB_COLUMN_DEF* definition, void* value,
                  SQLLEN* indicator);
/* Copies a row (null flags 1 = NULL) into the slots of the stream's write part; a shape becomes
   the points buffer: head, compressed feature, derived-field trailer. 0, -12, -114, or the
   status of the shape's decoding or trailer. */
int S_copy_row_data(DB_STREAM* stream, const int16_t* null_flags, void** values);
/* The SQL value expression of the stream's layer's shape column (fifteen markers: points, annotation
   text, srid, point count, geometry type, extent, z range, m range, area, length) into out
   (DB_SHAPE_VALUE_SQL_SIZE bytes). 0, or -1 when the layer's reference has no srid. */
int S_make_shape_value_sql(DB_STREAM* stream, char* out);
/* Appends the derived-field trailer of the shape at *cursor and advances it: z flag, m flag,
   encoding flag "1", srid, and, for a shape with points, extent, z range, m range (NaN as -1.0),
   area (areas), length (lines and areas). The shape is made active and takes the layer's
   coordinate reference. 0, or the shape library's failure mapped to a status. */
int S_put_shape_derived_fields(DB_STREAM* stream, struct GmShape* shape, char** cursor);

/* The length the derived-field trailer of a shape with this entity type and point count takes
   on the stream's layer. */
int32_t db_shape_trailer_size(const DB_STREAM* stream, int entity, int32_t points);

#ifdef __cplusplus
}
#endif

#endif
