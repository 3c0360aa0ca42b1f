// How the channel reaches the transports of the kinds other than the native socket, and the
// intercept log. Each module plugs its operation table into the pointer of ch_hooks.cpp; while a
// pointer (or one of its entries) is null the channel answers -1 for that kind, CH_create makes
// no channel of a kind without a transport, and channels open no intercept log.
#ifndef CH_TRANSPORT_H
#define CH_TRANSPORT_H

#include <stdint.h>
#include <stdio.h>

#include "system/chanlsys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The buffers of a memory channel whose transport carries messages: larger than the socket's,
   since each hand-over waits for the peer's take (a wake-up on each side while no processor is
   free to look for it), and a hand-over of 32 KB fits a piece of shared memory. */
#define CH_MEMORY_WRITE_BUFFER_SIZE 32768
#define CH_MEMORY_READ_BUFFER_SIZE 65536

/* Byte mover of a memory transport (kinds 2 and 3): they carry the native encoding. */
typedef struct ch_memory_transport_ops {
  struct cmem_transport* (*create)(void);            /* kind 2 only: made by CH_create */
  void (*pair)(struct cmem_transport* a, struct cmem_transport* b);
  int (*open_peer)(struct shm_transport* t, int32_t peer_pid); /* kind 3 only: 0 or -1 */
  int32_t (*write)(void* transport, const void* bytes, int32_t count); /* count, else failed */
  int32_t (*read)(void* transport, void* buffer, int32_t count);        /* count, else failed */
  int (*data_waiting)(void* transport);
  /* Marks the transport closed, so that the peer's waits end with a failure, and frees it. */
  void (*destroy)(void* transport);
  int32_t (*discard)(void* transport, int32_t count); /* as read, the bytes dropped */
  /* Takes what the peer handed over, up to capacity, and leaves the rest for the next call:
     the count (at least 1), else failed. A transport with it carries whole messages: the
     channel collects a writer's values and hands them over when it flushes, when its buffer
     is full or before it reads (as the socket kind sends them); without it, every value is
     handed over on its own. */
  int32_t (*read_some)(void* transport, void* buffer, int32_t capacity);
} ch_memory_transport_ops;

/* The XDR transport (kind 1): one typed operation per value, 0 or a negative status. */
typedef struct ch_xdr_transport_ops {
  void* (*create)(int* socket, int32_t send_size, int32_t receive_size);
  void (*destroy)(void* xdr, int flush);
  int (*flush)(void* xdr);
  int (*data_waiting)(void* xdr);
  int (*write_long)(void* xdr, int32_t value);
  int (*read_long)(void* xdr, int32_t* value);
  int (*write_ulong)(void* xdr, uint32_t value);
  int (*read_ulong)(void* xdr, uint32_t* value);
  int (*write_short)(void* xdr, int16_t value);
  int (*read_short)(void* xdr, int16_t* value);
  int (*write_float)(void* xdr, float value);
  int (*read_float)(void* xdr, float* value);
  int (*write_lfloat)(void* xdr, double value);
  int (*read_lfloat)(void* xdr, double* value);
  int (*write_string)(void* xdr, const char* text);
  int (*read_string)(void* xdr, char* buffer, int32_t capacity);
  int (*write_dynamic_string)(void* xdr, const char* text);
  int (*read_dynamic_string)(void* xdr, char** text);
  int (*write_date)(void* xdr, const GV_DATE* date);
  int (*read_date)(void* xdr, GV_DATE* date);
  int (*write_block)(void* xdr, const void* bytes, int32_t length);
  int (*read_block)(void* xdr, void* buffer, int32_t length);
  int (*write_blob_seg)(void* xdr, const void* bytes, int32_t length, int32_t last);
  int (*read_blob_seg)(void* xdr, void* buffer, int32_t capacity, int32_t* length, int32_t* last);
  int (*write_blob_end)(void* xdr, int32_t total_length, int32_t end_of_message);
  int (*read_blob_end)(void* xdr, int32_t total_length, int32_t end_of_message);
  int (*write_fid_array)(void* xdr, const int32_t* fids, int32_t count);
  int (*read_fid_array)(void* xdr, int32_t* fids, int32_t count);
  int (*write_lfloat_array)(void* xdr, const double* values, int32_t count);
  int (*read_lfloat_array)(void* xdr, double* values, int32_t count);
  int (*write_short_array)(void* xdr, int16_t count, const int16_t* values);
  int (*read_short_array)(void* xdr, int16_t* count, int16_t* values, int32_t capacity);
  int (*write_input_desc)(void* xdr, int16_t count, const GV_INPUT_DESC* entries);
  int (*read_input_desc)(void* xdr, int16_t* count, GV_INPUT_DESC** entries);
  int (*write_compressed_feature)(void* xdr, const struct GmShape* shape);
  int (*read_compressed_feature)(void* xdr, struct GmShape* shape);
} ch_xdr_transport_ops;

/* What an intercept entry shows: the value's kind and where it stands. */
typedef enum CH_value_kind {
  CH_VALUE_LONG,          /* data: int32_t */
  CH_VALUE_ULONG,         /* data: uint32_t */
  CH_VALUE_SHORT,         /* data: int16_t */
  CH_VALUE_FLOAT,         /* data: float */
  CH_VALUE_LFLOAT,        /* data: double */
  CH_VALUE_STRING,        /* data: char, may be null */
  CH_VALUE_DYNAMIC_STRING,
  CH_VALUE_DATE,          /* data: GV_DATE */
  CH_VALUE_BLOCK,         /* data: count bytes */
  CH_VALUE_BLOB_SEG,      /* data: count bytes; flag: last segment */
  CH_VALUE_BLOB_END,      /* count: total length; flag: end of message */
  CH_VALUE_FID_ARRAY,     /* data: count int32_t */
  CH_VALUE_LFLOAT_ARRAY,  /* data: count double */
  CH_VALUE_SHORT_ARRAY,   /* data: count int16_t */
  CH_VALUE_INPUT_DESC,    /* data: count GV_INPUT_DESC */
  CH_VALUE_COMPRESSED_FEATURE /* data: the shape */
} CH_value_kind;

typedef struct ch_value {
  CH_value_kind kind;
  const void* data;
  int32_t count;
  int32_t flag;
} ch_value;

/* The intercept log's entry points (direction: "R", "W" or "" for a plain line; the line
   writer ends the line itself). */
typedef struct ch_intercept_ops {
  /* Opens the log the environment asks for: 0 with *file null (no log wanted) or open, -1 on
     failure with the path tried (possibly empty) in path. */
  int (*open)(FILE** file, uint16_t* flags, char* path, int32_t path_capacity);
  void (*line)(FILE* file, const char* text, const char* direction);
  void (*command)(FILE* file, int32_t code, const char* direction);
  void (*value)(FILE* file, const char* direction, const ch_value* value);
  void (*close)(FILE** file);
} ch_intercept_ops;

/* The entry of a record or list of records (kind: a CH_record_kind of ch_intercept.h). */
typedef void (*ch_intercept_record_op)(FILE* file, const char* direction, int32_t kind, const void* records,
                                       int32_t count);

extern const ch_xdr_transport_ops* ch_xdr_ops;
extern const ch_memory_transport_ops* ch_cmem_ops;
extern const ch_memory_transport_ops* ch_shm_ops;
extern const ch_intercept_ops* ch_intercept;
extern ch_intercept_record_op ch_intercept_record;

#ifdef __cplusplus
}
#endif

#endif
