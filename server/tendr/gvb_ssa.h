/* The stream plug-in interface: what a plug-in library in the instance's ssa folder exports
   and what the per-connection server hands it. A plug-in is a shared object named
   "<name>.so"; the server loads it, finds the seven entry points below by name and calls them
   on behalf of one stream. Every entry returns 0 on success; SSA_exec and SSA_fetch return
   SSA_NO_ROW (-4) when no row is available now or no row is left. Any other value is a failure:
   the server then asks SSA_get_last_error for the plug-in's own text.

   Values cross as the stream's column set: one value pointer and one indicator per column
   (1 NULL, 2 a value). Shapes are the client library's GV_SHAPE (uncompressed), strings are
   terminated, blobs are the client's GV_BLOB (length, data, capacity), dates nine
   int32 fields. The connection is an internal client connection of the server process: the
   plug-in may call the client library on it (its requests run on a thread of the server while
   the entry waits for their answers). A plug-in runs inside the server process: a crash ends
   that server, or, on a direct connection, the client's process. */
#ifndef GVB_SSA_H
#define GVB_SSA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct GmShape;
struct GmCoordRef;
struct column_def;
struct GV_CONNECTION;

#define SSA_NO_ROW (-4)
#define SSA_ERROR_TEXT_SIZE 512

/* Input types (the stream column types). */
#define SSA_SMALLINT 1
#define SSA_INTEGER 2
#define SSA_FLOAT 3
#define SSA_DOUBLE 4
#define SSA_STRING 5
#define SSA_BLOB 6
#define SSA_DATE 7
#define SSA_SHAPE 8

typedef struct SSA_INPUT_DESC {
  int32_t type;
  int32_t length;
} SSA_INPUT_DESC;

/* The stream's settings when the plug-in is invoked. */
typedef struct SSA_SETTINGS {
  int32_t stream_spec[10];
  int32_t auto_log_id;
  int32_t log_only;
  int32_t rowlocking;
  void* filters;
  int16_t filter_count;
  int32_t write_mode;
  int32_t first_state;
  int32_t second_state;
  int32_t difference_kind;
} SSA_SETTINGS;

/* Once per invocation: the plug-in's query handle out; the inputs; the stream's columns when it
   has some (a filtered query), else none; the coordinate reference of the rows the plug-in
   yields (null for a filter), which it may set. */
typedef int (*SSA_init_fn)(int32_t* query, struct GV_CONNECTION* connection, int16_t input_count,
                           const SSA_INPUT_DESC* inputs, void* const* values, int16_t column_count,
                           const struct column_def* columns, const SSA_SETTINGS* settings,
                           struct GmCoordRef* coordref);
/* The plug-in's columns when the stream has none: their count and definitions (its own memory,
   handed back to SSA_free_description). */
typedef int (*SSA_describe_fn)(int32_t query, struct GV_CONNECTION* connection, int16_t* column_count,
                               struct column_def** columns);
/* A row in (a filtered query's rows, a writing plug-in's rows); final 1: no more rows. */
typedef int (*SSA_exec_fn)(int32_t query, struct GV_CONNECTION* connection, void** values, int16_t* indicators,
                           int32_t final);
/* A row out into the values and indicators; SSA_NO_ROW when none is available. */
typedef int (*SSA_fetch_fn)(int32_t query, struct GV_CONNECTION* connection, void** values, int16_t* indicators);
/* final 1: the stream is freed, 0: it is reset. */
typedef int (*SSA_close_fn)(int32_t query, struct GV_CONNECTION* connection, int32_t final);
typedef int (*SSA_free_description_fn)(struct column_def* columns);
/* The plug-in's text of its last failure, at most SSA_ERROR_TEXT_SIZE bytes with the terminator. */
typedef int (*SSA_get_last_error_fn)(char* text);

int SSA_init(int32_t* query, struct GV_CONNECTION* connection, int16_t input_count, const SSA_INPUT_DESC* inputs,
             void* const* values, int16_t column_count, const struct column_def* columns,
             const SSA_SETTINGS* settings, struct GmCoordRef* coordref);
int SSA_describe(int32_t query, struct GV_CONNECTION* connection, int16_t* column_count, struct column_def** columns);
int SSA_exec(int32_t query, struct GV_CONNECTION* connection, void** values, int16_t* indicators, int32_t final);
int SSA_fetch(int32_t query, struct GV_CONNECTION* connection, void** values, int16_t* indicators);
int SSA_close(int32_t query, struct GV_CONNECTION* connection, int32_t final);
int SSA_free_description(struct column_def* columns);
int SSA_get_last_error(char* text);

#ifdef __cplusplus
}
#endif

#endif
