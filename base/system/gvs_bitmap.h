// Bit sets (numbered flags, least significant bit first in 32-bit words) and raster bitmaps
// (one bit per cell of a width x height grid, most significant bit first in bytes), with the
// raster bitmap's serialised form: five little-endian int32 (bits, byte length, width, height,
// reserved) followed by the bits.
#ifndef GVS_BITMAP_H
#define GVS_BITMAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Bitmap {
  int32_t nbits;    /* at least 1 */
  int32_t nwords;   /* (nbits + 31) / 32 */
  uint32_t* words;  /* owned */
} Bitmap;

typedef struct raster_bitmap {
  int32_t nbits;        /* width x height */
  int32_t length;       /* (nbits + 7) / 8 bytes */
  int32_t width;        /* columns */
  int32_t height;       /* rows */
  unsigned char* bits;  /* owned by the record or lent by the caller */
  int32_t bits_owned;   /* 1 when the record allocated the bits */
} raster_bitmap;

#define GVS_RASTER_BITMAP_HEADER_SIZE 20

/* Bit set. */
Bitmap* GVS_Bitmap_Create(int nbits, int value);
void GVS_Bitmap_Clear(Bitmap* set, int value);
uint32_t GVS_Bitmap_Test(const Bitmap* set, int bit);
int GVS_Bitmap_Set(Bitmap* set, int bit, int value);
int GVS_Bitmap_MaxBits(const Bitmap* set);
int GVS_Bitmap_Scan(const Bitmap* set, int start, int value);
/* A new size of 0 destroys the set (the caller's pointer is no longer valid). */
int GVS_Bitmap_ReSize(Bitmap* set, int nbits, int value);
void GVS_Bitmap_Destroy(Bitmap* set);

/* Raster bitmap. */
raster_bitmap* GVS_raster_bitmap_create(int width, int height, unsigned char* buffer, int initialise,
                                        int value);
void GVS_raster_bitmap_destroy(raster_bitmap* bitmap, int free_bits);
int GVS_raster_bitmap_reset(raster_bitmap* bitmap, int value);
int GVS_raster_bitmap_test(const raster_bitmap* bitmap, int column, int row);
int GVS_raster_bitmap_set(raster_bitmap* bitmap, int column, int row, int value);
int GVS_raster_bitmap_set_range(raster_bitmap* bitmap, int first_column, int first_row,
                                int last_column, int last_row, int value);
int GVS_raster_bitmap_copy(raster_bitmap* destination, const raster_bitmap* source,
                           int column_offset, int row_offset);
/* A bitmap of no cells counts as both full and empty. */
int GVS_raster_bitmap_is_full(const raster_bitmap* bitmap);
int GVS_raster_bitmap_is_empty(const raster_bitmap* bitmap);
int GVS_raster_bitmap_set_buffer(raster_bitmap* bitmap, unsigned char* buffer, int buffer_length);
/* The serialised bytes are allocated with malloc; the caller frees them. */
int GVS_raster_bitmap_serialize(const raster_bitmap* bitmap, unsigned char** data, int* length);
raster_bitmap* GVS_raster_bitmap_deserialize(const unsigned char* data, int length, int width,
                                             int height);
int GVS_raster_bitmap_get_serialized_length(int width, int height);

#ifdef __cplusplus
}
#endif

#endif
