// The XDR transport: typed values and records over a connected TCP socket as an XDR record
// stream (record marking: 4-byte fragment headers, top bit for the last fragment).
//
// Framing, the same for every operation:
// - a write on a decoding channel turns it to encoding; on an encoding channel it first ends
//   the current record without sending it. So every value written is one record, and records
//   stay in the send buffer until it fills, a read comes or the channel is flushed;
// - a read on an encoding channel first ends the record, sends everything and turns the
//   channel to decoding; after its value it skips the rest of the record. So every read
//   takes exactly one record, and a reader that reads less than was written loses the rest.
// Blob segments are the exception: the segments of one blob and its end form one record.
//
// Every operation returns 0, or -1 on failure (-999 when an allocation fails while reading).
// Readers never store more than their destination holds.
#ifndef GVB_XDR_TRANSPORT_H
#define GVB_XDR_TRANSPORT_H

#include <rpc/xdr.h>
#include <stdint.h>

#include "system/chanlsys.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct GmShape;

/* Wire bounds of the channel's values and lists. */
#define XDR_CHANNEL_STRING_BOUND 4096
#define XDR_FID_ARRAY_MAX 32000
#define XDR_ANNO_TEXT_BOUND 255

/* A new channel over *socket (which stays the caller's), decoding and ready for the first
   record; null when memory runs out. Client and server use 4096 and 8192 bytes. */
XDR* XDR_create(int* socket, int32_t send_size, int32_t receive_size);
/* Sends the current record first when flush is set; frees the stream, not the socket. */
void XDR_destroy(XDR* channel, int flush);
/* Encoding: ends the record, sends everything and turns to decoding. Decoding: nothing. */
int XDR_flush(XDR* channel);
/* 1 when the socket has data, 0 when not, -1 on error; buffered input does not count. */
int XDR_data_waiting(XDR* channel);

/* Building blocks of blobs on any XDR stream, in its current direction: long length, long
   last flag and the raw bytes (no padding; a null length moves nothing); and the zero bytes
   that bring a blob's total length to a multiple of 4. TRUE or FALSE. */
bool_t XDR_blob_seg(XDR* xdrs, char* bytes, int32_t* length, int32_t* last);
bool_t XDR_blob_end(XDR* xdrs, int32_t total_length);

int XDR_write_long(XDR* channel, int32_t value);
int XDR_read_long(XDR* channel, int32_t* value);
int XDR_write_ulong(XDR* channel, uint32_t value);
int XDR_read_ulong(XDR* channel, uint32_t* value);
int XDR_write_short(XDR* channel, int16_t value);
int XDR_read_short(XDR* channel, int16_t* value);
int XDR_write_float(XDR* channel, float value);
int XDR_read_float(XDR* channel, float* value);
int XDR_write_lfloat(XDR* channel, double value);
int XDR_read_lfloat(XDR* channel, double* value);
/* A string of at most XDR_CHANNEL_STRING_BOUND characters; null travels as empty. The
   reader's capacity counts the terminator. */
int XDR_write_string(XDR* channel, const char* text);
int XDR_read_string(XDR* channel, char* buffer, int32_t capacity);
/* long L (strlen + 1, 0 for none), then the string with bound L. The reader gives a new
   string (free it), or null for none or an empty one. */
int XDR_write_dynamic_string(XDR* channel, const char* text);
int XDR_read_dynamic_string(XDR* channel, char** text);
int XDR_write_date(XDR* channel, const GV_DATE* date);
int XDR_read_date(XDR* channel, GV_DATE* date); /* cleared first */
/* The bytes and zero bytes up to a multiple of 4; no length travels. */
int XDR_write_block(XDR* channel, const void* bytes, int32_t length);
int XDR_read_block(XDR* channel, void* buffer, int32_t length);
/* Segments of one blob continue one record; its end pads the total length and, with flush
   set, sends the record. The reader stays in the record until the end, which skips to the
   next record when skip is set. */
int XDR_write_blob_seg(XDR* channel, const void* bytes, int32_t length, int32_t last);
int XDR_read_blob_seg(XDR* channel, void* buffer, int32_t capacity, int32_t* length, int32_t* last);
int XDR_write_blob_end(XDR* channel, int32_t total_length, int32_t flush);
int XDR_read_blob_end(XDR* channel, int32_t total_length, int32_t skip);
/* XDR arrays: a count, then the values; the reader refuses more than count values (and
   more than XDR_FID_ARRAY_MAX feature ids). */
int XDR_write_fid_array(XDR* channel, const int32_t* fids, int32_t count);
int XDR_read_fid_array(XDR* channel, int32_t* fids, int32_t count);
int XDR_write_lfloat_array(XDR* channel, const double* values, int32_t count);
int XDR_read_lfloat_array(XDR* channel, double* values, int32_t count);
/* short count, then the shorts; the reader refuses a count below zero or above capacity. */
int XDR_write_short_array(XDR* channel, int16_t count, const int16_t* values);
int XDR_read_short_array(XDR* channel, int16_t* count, int16_t* values, int32_t capacity);
/* short count, then the pairs; the reader gives a new array (free it), null for none. */
int XDR_write_input_desc(XDR* channel, int16_t count, const GV_INPUT_DESC* entries);
int XDR_read_input_desc(XDR* channel, int16_t* count, GV_INPUT_DESC** entries);
/* Feature id, point count, entity type, size N and the N compressed bytes, then the
   annotation text when the bytes announce one (read into the shape's annotation record
   when it has one). */
int XDR_write_compressed_feature(XDR* channel, const struct GmShape* shape);
int XDR_read_compressed_feature(XDR* channel, struct GmShape* shape);

#ifdef __cplusplus
}
#endif

#endif
