// Compressed features: a shape's points, z values, measures, annotation and CAD data as one
// byte string of delta-coded variable-length integers (varLONG) behind an 8-byte header.
//
// Header: the body length as a varLONG at byte 0 (bytes up to 4 not significant), the content
// flags at byte 5, the annotation flags at byte 6, byte 7 not significant; the body from byte 8.
// The point count is not stored: the decoder takes it from the shape record.
#ifndef GVS_CFEATURE_H
#define GVS_CFEATURE_H

#include <stddef.h>
#include <stdint.h>

#include "gm/gm81.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Compress flags (layer entity-type flags that matter to the encoder and the sizing). */
#define GVS_CF_Z_VALUES 0x10000
#define GVS_CF_MEASURES 0x80000
#define GVS_CF_ANNOTATION 0x200000
#define GVS_CF_CAD 0x400000

/* Content flags (byte 5). */
#define GVS_CONTENT_Z 1
#define GVS_CONTENT_MEASURES 2
#define GVS_CONTENT_ANNO 4
#define GVS_CONTENT_CAD 8

/* Annotation part flags (byte 6). */
#define GVS_ANNO_LEADER 1
#define GVS_ANNO_LEADER_Z 2
#define GVS_ANNO_LEADER_M 4
#define GVS_ANNO_PLACEMENT 8
#define GVS_ANNO_PLACEMENT_Z 16
#define GVS_ANNO_PLACEMENT_M 32

#define GVS_COMP_HEADER_SIZE 8
#define GVS_VARLONG_MAX_SIZE 5
/* The largest magnitude a varLONG carries: 31 bits. */
#define GVS_VARLONG_MAX 2147483647

/* Status of malformed or unencodable shape data. */
#define GVS_INVALID_SHAPE (-27)
#define GVS_COMP_NO_MEMORY (-999)

/* The CAD record: opaque bytes a shape carries. */
#define GVS_CAD_TAG "CaD"
typedef struct cad {
  char tag[4];           /* "CaD" */
  int32_t length;        /* data length in bytes */
  int32_t size;          /* allocated size of data */
  unsigned char* data;   /* malloc'd, owned */
} cad;

/* varLONG. The encoder writes 1 to 5 bytes; the decoder reads at most 5 bytes. */
unsigned char* GVS_encode_varLONG(int32_t value, unsigned char* dst);
const unsigned char* GVS_decode_varLONG(const unsigned char* src, int32_t* out);
/* Reads one varLONG from bytes that end before end; null when it runs past end, is longer
   than 5 bytes or lies outside the 31-bit range. For bytes from outside. */
const unsigned char* GVS_decode_varLONG_checked(const unsigned char* src, const unsigned char* end,
                                                int32_t* out);
/* Bytes one value or count values take as varLONGs. */
int GVS_size_varLONG(int32_t value);
int32_t GVS_size_varLONG_array(const int32_t* values, int32_t count);

/* Sizing and freeing of a shape's buffers. */
int GVS_comp_feature_alloc(GmShape* shape, int32_t point_count, int32_t flags, int allocate_points);
int GVS_comp_feature_alloc_by_size(GmShape* shape, int32_t flags, int32_t size);
int GVS_comp_feature_free(GmShape* shape);
/* The shape's annotation record when flags has GVS_CF_ANNOTATION, else none; its CAD record
   (empty when new) when flags has GVS_CF_CAD, else none. A reader gives a shape the records
   the bytes it reads carry: the decoder fills only records that exist. 0 or -999. */
int GVS_feature_fit_records(GmShape* shape, int32_t flags);
/* GVS_CF_ANNOTATION and GVS_CF_CAD as the compressed buffer's header announces them (0 for a
   buffer without a readable header). */
int32_t GVS_comp_feature_records(const GmShape* shape);

/* Encoding and decoding. The encoder leaves differences in the shape's arrays (and in its
   leader's and placement's); decoding restores the coordinates. A value the format cannot
   carry (a first value or a difference of -2147483648, an annotation level, symbol or
   justification of -2147483648) gives GVS_INVALID_SHAPE (-27) with the arrays as they were;
   when it lies in the shape's own arrays it is found while they are written, and the
   compressed buffer then holds an empty feature. Malformed bytes give GVS_INVALID_SHAPE;
   nothing is read or written past the buffers. */
int GVS_feature_compress(GmShape* shape, int32_t flags);
/* The bytes GVS_feature_compress writes for source without its annotation and CAD parts,
   written into target's compressed buffer (grown as needed) from source's arrays, which stay
   as they are; nothing else of target changes. GVS_INVALID_SHAPE when the arrays do not hold
   the point count or a value cannot be carried (target's buffer then holds an empty feature). */
int GVS_feature_compress_geometry(const GmShape* source, int32_t flags, GmShape* target);
int GVS_feature_uncompress(int geometry_only, GmShape* shape);
int GVS_calc_notransmit_fields(GmShape* shape);
/* For bytes from outside: 0 when GVS_feature_uncompress would decode the `size` bytes of a
   feature of `count` points in full (annotation and CAD parts included), else -27. Walks the
   bytes without building the shape: nothing is allocated. */
int GVS_feature_check(const unsigned char* feature, int32_t size, int32_t count);

/* Body length + 8, or -27 when that does not lie within comp_size bytes. */
int32_t GVS_get_compressed_buffer_size(const GmShape* shape);
/* For bytes from outside, once they arrived in the compressed buffer: 0 when `length` bytes
   (at most comp_size) hold the whole feature its header announces, else -27. The decoder
   trusts the header within comp_size, which a buffer kept from an earlier, larger feature
   exceeds; every reader checks what arrived before the shape is decoded. */
int GVS_comp_feature_check_received(const GmShape* shape, int32_t length);
int GVS_get_compressed_anno_cad(const GmShape* shape, const unsigned char** out_data,
                                int32_t* out_length);
int GVS_comp_feature_has_anno(const GmShape* shape);
int GVS_comp_feature_has_cad(const GmShape* shape);
int GVS_comp_feature_has_3D(const GmShape* shape);
int GVS_comp_feature_has_measure(const GmShape* shape);

#ifdef __cplusplus
}
#endif

#endif
