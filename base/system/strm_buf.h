// Stream-row transfer buffer: rows of a query (or of a buffered insert) packed into one block
// that travels whole over a channel, in the native little-endian layout or in XDR.
//
// Row layout in the block: the indicators (native 2 bytes, XDR 4 bytes each), the extra
// values (4 bytes each), then each present non-blob column's value by type; then, added by
// separate calls, the row's blob pieces (length slot, bytes, and in XDR zero bytes up to a
// multiple of 4). A coordinate-reference block (flags word, optionally a coordinate reference
// and its description) may precede a row.
#ifndef STRM_BUF_H
#define STRM_BUF_H

#include <stdint.h>

#include "gm/gm81.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Buffer sides and encodings. */
#define SB_READING 1
#define SB_WRITING 2
#define SB_NATIVE 0
#define SB_XDR 1

/* Column types. */
#define SB_COLUMN_SMALLINT 1
#define SB_COLUMN_INTEGER 2
#define SB_COLUMN_FLOAT 3
#define SB_COLUMN_DOUBLE 4
#define SB_COLUMN_STRING 5
#define SB_COLUMN_BLOB 6
#define SB_COLUMN_DATE 7
#define SB_COLUMN_SHAPE 8
#define SB_COLUMN_RASTER 9

/* Indicators. */
#define SB_VALUE_NULL 1
#define SB_VALUE_PRESENT 2
#define SB_SHAPE_NOT_SENT 3

/* Blob piece kinds: the last piece closes the blob. */
#define SB_BLOB_PIECE 1
#define SB_BLOB_LAST_PIECE 3

/* Flags word of a coordinate-reference block. */
#define SB_CR_SHAPES_HAVE_ANNO 0x200000
#define SB_CR_SHAPES_HAVE_CAD 0x400000
#define SB_CR_FOLLOWS 0x10000000

/* Results. */
#define SB_BUFFER_FULL (-3001)
#define SB_BUFFER_EMPTY (-3002)
#define SB_OUT_OF_BAND (-3003)
#define SB_ROW_HAS_BLOBS (-3004)
#define SB_BLOB_NOT_IN_BUFFER (-3005)
#define SB_WRONG_SIDE (-3006)
#define SB_NO_MORE_ROWS (-4)
#define SB_INVALID_OOB_COLUMN_TYPE (-107)
#define SB_NOT_A_BLOB_COLUMN (-114)
#define SB_NULL_BLOB (-1004)
#define SB_SHORT_FILE_WRITE (-79)

/* Direct blobs travel in segments of at most this many bytes. */
#define SB_BLOB_SEGMENT_SIZE 60000
#define SB_STRING_BOUND 4096 /* longest string an XDR row may carry, terminator excluded */
#define SB_STRING_COLUMN_MAX 32700 /* longest string a column holds (LONG VARCHAR), terminator excluded */
#define SB_DATE_SIZE 36
#define SB_COORDREF_IMAGE_SIZE 128
#define SB_COORDREF_DESCRIPTION_SIZE 1024
#define SB_MAX_COLUMNS 256

/* A column definition as a described table or query gives it. */
typedef struct column_def {
  char name[32];
  int32_t column_type; /* SB_COLUMN_ */
  int32_t size;        /* strings: the longest value, terminator excluded */
  int16_t decimal_digits;
  int32_t nullable;
  int16_t rowid_type; /* 1 system row id, 2 user row id, 3 not a row-id column */
} column_def;

/* A blob value: its length and bytes. Readers never write past capacity bytes of a data
   block the record already has; a block they allocate (data null) is malloc'd, its size
   recorded in capacity, and belongs to the record's owner. */
typedef struct sb_blob {
  int32_t length;
  unsigned char* data;
  int32_t capacity;
} sb_blob;

/* Value slot sizes of the row's columns. */
#define SB_RASTER_SLOT_SIZE 160

typedef struct stream_row {
  int16_t column_count;
  column_def* columns;     /* the caller's */
  int16_t* indicators;     /* one per column: SB_VALUE_NULL, SB_VALUE_PRESENT, SB_SHAPE_NOT_SENT */
  void** values;           /* one per column: the value, or null. A received native row's
                              fixed-size values point into the block at any alignment: copy
                              them out (memcpy, gvb::load_unaligned), never read them through
                              a typed pointer. */
  void** slots;            /* one per column: the value holder (GmShape for shapes, sb_blob) */
  int16_t extra_count;     /* row-level int32 values sent ahead of the columns */
  int32_t* extra_values;   /* the caller's */
  int32_t* compress_flags; /* the caller's: entity flags per column, size received shapes */
} stream_row;

typedef struct strm_buf {
  int32_t status;
  int32_t bytes_used;
  int32_t row_count;
  int16_t partial_blob_column; /* -1 when none */
  int32_t last;
  int32_t out_of_band;
  int32_t block_size;
  int32_t fill_threshold;
  int32_t second_size;
  int32_t row_limit;
  int16_t side; /* SB_READING or SB_WRITING */
  unsigned char* block;
  int32_t cursor;    /* offset of the next byte to read or write */
  int32_t row_start; /* writing: start of the row being written */
  int32_t end_of_data; /* reading: bytes received */
  int32_t open_blob_slot; /* offset of the open blob's length slot, -1 when none */
  int32_t encoding;       /* SB_XDR or SB_NATIVE */
  int32_t* blob_positions; /* reading: per column the offset of its blob, -1 when absent */
} strm_buf;

int SB_init(int side, int fill_threshold, int size, int row_limit, int encoding, strm_buf** out);
void SB_free(strm_buf* buffer);
void SB_reset(strm_buf* buffer);
int SB_set_type(strm_buf* buffer, int side);
int SB_set_last_buffer(strm_buf* buffer);
int SB_set_error(strm_buf* buffer, int code);

int SB_is_out_of_band(const strm_buf* buffer);
int SB_is_empty(const strm_buf* buffer);
int SB_is_last(const strm_buf* buffer);
int SB_get_partial_blob_column_id(const strm_buf* buffer);
int SB_get_object_count(const strm_buf* buffer);
int SB_get_bytes_used(const strm_buf* buffer);

int SB_put_row(const stream_row* row, int check_limits, strm_buf* buffer);
int SB_put_blob(int length, const void* bytes, int column, int piece_kind, strm_buf* buffer);
int SB_put_coordref(const stream_row* row, int flags, const GmCoordRef* coordref, int check_limits,
                    strm_buf* buffer);
int SB_get_row(strm_buf* buffer, stream_row* row);
int SB_get_coordref(int* flags, GmCoordRef* coordref, strm_buf* buffer);
int SB_get_blob(strm_buf* buffer, const stream_row* row, int column, sb_blob* blob);

/* Transfer over a channel: long status; when it is 0, long bytes used, long row count, short
   partial-blob column, long last flag, long out-of-band flag; then, unless out of band or
   empty, the block. The receiver refuses a block larger than its own. */
struct chanlsys;
int SB_send_buffer(struct chanlsys* channel, strm_buf* buffer);
int SB_receive_buffer(struct chanlsys* channel, strm_buf* buffer);

/* A row that does not fit an empty buffer, as separate channel values. */
int GVS_write_out_of_band_row(struct chanlsys* channel, const stream_row* row);
int GVS_read_out_of_band_row(struct chanlsys* channel, stream_row* row, int use_slots);

/* A blob in segments of at most SB_BLOB_SEGMENT_SIZE bytes outside the buffer. Reading into
   memory (file -1, no discard) appends at the record's length; into a file descriptor, or
   dropped with discard set, the record's length ends as the bytes read. */
int GVS_write_direct_blob(struct chanlsys* channel, const sb_blob* blob);
int GVS_read_direct_blob(struct chanlsys* channel, int caller_block, int discard, int file,
                         sb_blob* blob);

/* Refuses a string column larger than SB_STRING_COLUMN_MAX (-66) before it allocates. */
int GVS_allocate_row_pointers(stream_row* row, int blob_size);
void GVS_free_row_pointers(stream_row* row);

/* 0 when every present string of the row fits XDR's bound, else -41: XDR carries no longer
   string (its readers take no more), so such a value is the row's fault, not the channel's. */
int SB_xdr_strings_fit(const stream_row* row);

/* Bytes a string column's value slot holds, terminator included: its size + 1, with the size
   taken within 0 .. SB_STRING_COLUMN_MAX (a size from a peer is never trusted for arithmetic). */
int32_t SB_string_capacity(const column_def* column);

/* Stops the process after printing the failed assertion. */
void _GV_Assert(const char* expression, unsigned line);

#ifdef __cplusplus
}

#include <string.h>

/* Puts a name of up to 32 characters into a column definition; the rest of the field is zeroed. */
inline void put_column_name(column_def& column, const char* name) {
  const size_t length = name ? strnlen(name, sizeof column.name) : 0;
  memcpy(column.name, name ? name : "", length);
  memset(column.name + length, 0, sizeof column.name - length);
}

/* A column definition's name as a terminated text: the field fills up without a terminator. */
class ColumnName {
 public:
  explicit ColumnName(const column_def& column) {
    const size_t length = strnlen(column.name, sizeof column.name);
    memcpy(text_, column.name, length);
    text_[length] = '\0';
  }
  const char* c_str() const { return text_; }

 private:
  char text_[sizeof(column_def::name) + 1];
};
#endif

#endif
