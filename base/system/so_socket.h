// The native socket transport: one buffer block per socket (a read buffer that reads ahead and
// a write buffer sent when full or flushed; larger transfers bypass them) and the native
// encoding of every value.
#ifndef SO_SOCKET_H
#define SO_SOCKET_H

#include <stdint.h>

#include "system/chanlsys.h"
#include "system/so_transport.h"

#ifdef __cplusplus
extern "C" {
#endif


/* Sizes are rounded up to a multiple of 8; when either is 0 there is no block and every
   transfer goes straight to the socket. Null when memory runs out or a size is negative. */
so_transport* SO_create(const int* socket, int32_t write_size, int32_t read_size);
/* The same buffers over a memory transport: its write hands bytes over and returns once the
   peer took them all, its read_some takes what was handed over. */
so_transport* SO_create_memory(void* memory, int32_t (*write)(void*, const void*, int32_t),
                               int32_t (*read_some)(void*, void*, int32_t), int (*waiting)(void*),
                               int32_t write_size, int32_t read_size);
/* Writes out pending output (a failure is ignored) and frees the transport. */
void SO_destroy(so_transport* transport);
/* Sends the pending output: 0, or -1 when it did not all go. The buffer is empty afterwards. */
int SO_flush(so_transport* transport);
/* 1 when input waits (already buffered or on the socket), 0 when none, -1 on a socket error. */
int SO_data_waiting(so_transport* transport);
/* Buffered transfers: count, or -1. */
int32_t SO_write_bytes(so_transport* transport, const void* bytes, int32_t count);
int32_t SO_read_bytes(so_transport* transport, void* buffer, int32_t count);
/* Receives at least wanted and at most limit bytes (at most 65535 per call): the bytes
   received, fewer than wanted when the peer closed, or -1 on a socket error. */
int32_t SO_recv_bytes(int socket, void* buffer, int32_t wanted, int32_t limit);

/* Typed values, as the channel operations of the same name. */
int SO_write_long(so_transport* t, int32_t value);
int SO_read_long(so_transport* t, int32_t* value);
int SO_write_ulong(so_transport* t, uint32_t value);
int SO_read_ulong(so_transport* t, uint32_t* value);
int SO_write_short(so_transport* t, int16_t value);
int SO_read_short(so_transport* t, int16_t* value);
int SO_write_float(so_transport* t, float value);
int SO_read_float(so_transport* t, float* value);
int SO_write_lfloat(so_transport* t, double value);
int SO_read_lfloat(so_transport* t, double* value);
int SO_write_string(so_transport* t, const char* text);
int SO_read_string(so_transport* t, char* buffer, int32_t capacity);
int SO_write_dynamic_string(so_transport* t, const char* text);
int SO_read_dynamic_string(so_transport* t, char** text);
int SO_write_date(so_transport* t, const GV_DATE* date);
int SO_read_date(so_transport* t, GV_DATE* date);
int SO_write_block(so_transport* t, const void* bytes, int32_t length);
int SO_read_block(so_transport* t, void* buffer, int32_t length);
int SO_write_blob_seg(so_transport* t, const void* bytes, int32_t length, int32_t last);
int SO_read_blob_seg(so_transport* t, void* buffer, int32_t capacity, int32_t* length, int32_t* last);
int SO_write_blob_end(so_transport* t, int32_t total_length, int32_t end_of_message);
int SO_read_blob_end(so_transport* t, int32_t total_length, int32_t end_of_message);
int SO_write_fid_array(so_transport* t, const int32_t* fids, int32_t count);
int SO_read_fid_array(so_transport* t, int32_t* fids, int32_t count);
int SO_write_lfloat_array(so_transport* t, const double* values, int32_t count);
int SO_read_lfloat_array(so_transport* t, double* values, int32_t count);
int SO_write_short_array(so_transport* t, int16_t count, const int16_t* values);
int SO_read_short_array(so_transport* t, int16_t* count, int16_t* values, int32_t capacity);
int SO_write_input_desc(so_transport* t, int16_t count, const GV_INPUT_DESC* entries);
int SO_read_input_desc(so_transport* t, int16_t* count, GV_INPUT_DESC** entries);
int SO_write_compressed_feature(so_transport* t, const struct GmShape* shape);
int SO_read_compressed_feature(so_transport* t, struct GmShape* shape);

#ifdef __cplusplus
}

#include <cstring>

#include "system/so_native.h"

/* The mover's calls into SO_write_bytes and SO_read_bytes. */
int32_t SO_mover_write(void* transport, const void* bytes, int32_t count);
int32_t SO_mover_read(void* transport, void* buffer, int32_t count);
int SO_mover_socket_error();
int32_t SO_mover_discard(void* transport, int32_t count);

/* The byte mover of a socket transport, for the native encoders. */
inline gvb::native::Mover SO_mover(so_transport* transport) {
  gvb::native::Mover m{transport, SO_mover_write, SO_mover_read, SO_mover_socket_error, SO_mover_discard};
  m.buffered = transport;
  return m;
}

#endif

#endif
