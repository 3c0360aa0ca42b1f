// Raster-tile transfer buffer: tiles (seven host-order int32 header words and their pixel
// data) packed into one block that travels whole over a channel; zlib compression of pixel
// data and the byte order of multi-byte pixels (big-endian when encoded, host order decoded).
#ifndef RASTER_BUF_H
#define RASTER_BUF_H

#include <stdint.h>
#include <zlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel word: bits 10-15 the compression type, bits 16-31 the pixel type code, whose eighth
   is the pixel depth in bits. */
#define RB_COMPRESSION_NONE 0
#define RB_COMPRESSION_ZLIB 1
#define RB_PIXEL_WORD(pixel_type, compression) \
  ((int32_t)(((uint32_t)(pixel_type) << 16) | ((uint32_t)(compression) << 10)))
#define RB_TILE_HEADER_SIZE 28

/* Results. */
#define RB_BUFFER_FULL (-3001)
#define RB_BUFFER_EMPTY (-3002)
#define RB_INVALID_BAND_ID (-246)
#define RB_INVALID_COMPRESSION (-316)

/* A zlib stream and its direction. */
#define GVS_ZSTREAM_INFLATE 0
#define GVS_ZSTREAM_DEFLATE 1
typedef struct gvs_zstream {
  int32_t kind;
  z_stream stream;
} gvs_zstream;

/* A tile as the caller fills or receives it. A reader writes at most data_capacity bytes into
   data and refuses a tile that does not fit. */
typedef struct GV_RASTILEINFO {
  int32_t tag;
  int32_t band_id;
  int32_t pixel_word;
  int32_t row;
  int32_t column;
  int32_t level;
  unsigned char* data;
  int32_t data_length;   /* bytes of data, 0 for a tile without data */
  int32_t pixel_count;   /* leading pixels whose byte order changes; bytes after them are kept */
  int32_t data_capacity; /* bytes the data block holds */
} GV_RASTILEINFO;

typedef struct raster_buf {
  int32_t status;
  int32_t last;
  int32_t tile_count;
  int32_t block_size;
  unsigned char* block;
  int32_t cursor;     /* offset where the next tile is written or read */
  int32_t tile_start; /* offset of the length word of the tile being written, -1 when none */
  int32_t bytes_used; /* end of the tiles in the block */
  gvs_zstream* deflater;
  gvs_zstream* inflater;
  int32_t work_size; /* 0 or below: the block size */
  unsigned char* work;
  int32_t work_allocated; /* size the work buffer was allocated with */
} raster_buf;

int RB_init(raster_buf** out, int block_size);
void RB_free(raster_buf** buffer);
void RB_reset(raster_buf* buffer);
int RB_is_empty(const raster_buf* buffer);
int RB_is_last(const raster_buf* buffer);
int RB_set_last(raster_buf* buffer);
int RB_get_buffer_size(const raster_buf* buffer);
int RB_get_num_tiles(const raster_buf* buffer);
int RB_set_error(raster_buf* buffer, int code);
int RB_get_error(const raster_buf* buffer);
int RB_put_tile(raster_buf* buffer, const GV_RASTILEINFO* tile, int encode);
/* Where the next tile's data would lie in the block (after its header; the block made on first
   need) and the bytes from there to the block's end: a caller may write a tile's data there
   and put the tile with that place as its data, which RB_put_tile then does not copy (without
   encoding). Null with room 0 when not even a header fits, or the block cannot be had. */
unsigned char* RB_next_tile_data(raster_buf* buffer, int32_t* room);
int RB_get_tile(raster_buf* buffer, GV_RASTILEINFO* tile, int decode);

/* Transfer over a channel: long status, long last flag, long tile count, then per tile its
   seven header words as longs and its data as a block; the receiver rebuilds the tiles in its
   own block from the start and refuses tiles that do not fit it. */
struct chanlsys;
int RB_send_buffer(raster_buf* buffer, struct chanlsys* channel);
int RB_receive_buffer(raster_buf* buffer, struct chanlsys* channel);

/* Pixel coding for callers that store tiles themselves: 0 or -1. Encoding compresses into out
   and copies the result back over data, which must then hold it (no more than the original
   length). */
int GVS_pixel_data_encode(unsigned char* data, int32_t* length, int32_t pixel_bytes,
                          int32_t pixel_word, unsigned char* out, int32_t out_capacity,
                          gvs_zstream* deflater);
int GVS_pixel_data_decode(const unsigned char* source, int32_t* length, unsigned char* destination,
                          int32_t destination_capacity, int32_t pixel_bytes, int32_t pixel_word,
                          unsigned char* work, int32_t work_capacity, gvs_zstream* inflater);

int GVS_deflate_init(gvs_zstream** out);
int GVS_deflate_end(gvs_zstream* stream);
int GVS_inflate_init(gvs_zstream** out);
int GVS_inflate_end(gvs_zstream* stream);

#ifdef __cplusplus
}
#endif

#endif
