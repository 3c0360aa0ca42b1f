// Pixel access of the ten pixel types, and the big-endian serialised forms of a raster
// band's colour map and statistics.
#ifndef GVS_PIXEL_H
#define GVS_PIXEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel-type codes of a raster band. */
#define GVS_PIXEL_1BIT 8
#define GVS_PIXEL_4BIT 32
#define GVS_PIXEL_UCHAR 64
#define GVS_PIXEL_CHAR 65
#define GVS_PIXEL_USHORT 128
#define GVS_PIXEL_SHORT 129
#define GVS_PIXEL_ULONG 256
#define GVS_PIXEL_LONG 257
#define GVS_PIXEL_FLOAT 258
#define GVS_PIXEL_DOUBLE 512

/* Readers store pixel k of the block as a double and answer 0 (the 4-bit reader answers the
   pixel value); writers store the value, rounded and clamped to the type, into pixel k and
   change nothing else of the block. The caller passes a pixel index inside the block;
   values of 8 bits and more are in host order and need no alignment. A NaN is stored as 0
   by the integer writers. */
int GVS_pixel_read_1bit(const void* block, int32_t k, double* value);
int GVS_pixel_write_1bit(void* block, int32_t k, double value);
int GVS_pixel_read_4bit(const void* block, int32_t k, double* value);
int GVS_pixel_write_4bit(void* block, int32_t k, double value);
int GVS_pixel_read_char(const void* block, int32_t k, double* value);
int GVS_pixel_write_char(void* block, int32_t k, double value);
int GVS_pixel_read_uchar(const void* block, int32_t k, double* value);
int GVS_pixel_write_uchar(void* block, int32_t k, double value);
int GVS_pixel_read_short(const void* block, int32_t k, double* value);
int GVS_pixel_write_short(void* block, int32_t k, double value);
int GVS_pixel_read_ushort(const void* block, int32_t k, double* value);
int GVS_pixel_write_ushort(void* block, int32_t k, double value);
int GVS_pixel_read_long(const void* block, int32_t k, double* value);
int GVS_pixel_write_long(void* block, int32_t k, double value);
int GVS_pixel_read_ulong(const void* block, int32_t k, double* value);
int GVS_pixel_write_ulong(void* block, int32_t k, double value);
int GVS_pixel_read_float(const void* block, int32_t k, double* value);
int GVS_pixel_write_float(void* block, int32_t k, double value);
int GVS_pixel_read_double(const void* block, int32_t k, double* value);
int GVS_pixel_write_double(void* block, int32_t k, double value);

/* Colour-map types and entry widths. */
#define GVS_COLORMAP_RGBA 2 /* four entries per colour; any other type has three */
#define GVS_COLORMAP_DATA_8BIT 0
#define GVS_COLORMAP_DATA_16BIT 1

typedef struct rasterband_colormap {
  int32_t colormap_type;
  int32_t data_type;  /* GVS_COLORMAP_DATA_8BIT or GVS_COLORMAP_DATA_16BIT */
  int32_t num_colors;
  void* entries;      /* num_colors x entries per colour values of 8 or 16 bits, owned */
} rasterband_colormap;

#define GVS_HISTOGRAM_EXPLICIT_BREAKS 5

typedef struct rasterband_stats {
  double min;
  double max;
  double mean;
  double stddev;
  int32_t histogram_kind; /* GVS_HISTOGRAM_EXPLICIT_BREAKS: bin breaks are stored */
  int32_t num_bins;
  double* bin_breaks;     /* num_bins - 1 values, explicit breaks only; owned */
  double* bin_counts;     /* num_bins values; owned */
} rasterband_stats;

/* A new block (free it with free()) and its length: 0, -65 for a null argument or array,
   -66 for counts or a data type the block cannot hold, -999 when memory runs out. */
int GVS_rasterband_colormap_serialize(const rasterband_colormap* colormap, unsigned char** block,
                                      int32_t* length);
/* A new colour map owning its entries, or null for a malformed block. */
rasterband_colormap* GVS_rasterband_colormap_deserialize(const unsigned char* block,
                                                         int32_t length);
void GVS_rasterband_colormap_free(rasterband_colormap* colormap);

int GVS_rasterband_stats_serialize(const rasterband_stats* stats, unsigned char** block,
                                   int32_t* length);
rasterband_stats* GVS_rasterband_stats_deserialize(const unsigned char* block, int32_t length);
void GVS_rasterband_stats_free(rasterband_stats* stats);

/* The total length held in the first four bytes of a serialised block; 0 for null. */
int32_t GVS_rasterband_get_serialized_length(const unsigned char* block);

#ifdef __cplusplus
}
#endif

#endif
