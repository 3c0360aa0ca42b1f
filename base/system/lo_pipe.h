// The pipe channel on which a parent hands a new server its start-up values and reads its answer:
// fixed-size little-endian integers and length-prefixed strings on a pair of pipes, one per
// direction. The pipes are unnamed and held only by the parent and the child; the child finds
// its ends as decimal descriptor numbers on its command line.
#ifndef LO_PIPE_H
#define LO_PIPE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Child side: takes over the pipe ends named by their decimal numbers. 0, or -1 after printing
   "error waiting for read pipe (%d)\n" or "error waiting for write pipe (%d)\n". */
int LO_open_client(const char* write_name, const char* read_name, int* write_handle, int* read_handle);

/* Parent side: both ends are ready as soon as they exist. 0, or -1 for a handle that is not open. */
int LO_open_server(int write_handle, int read_handle);

/* The child always counts as ready: 1 at once. */
int LO_wait_for_client(int read_handle, int child_pid, int timeout_seconds);

/* Items move whole or not at all: 0, or -1. */
int LO_read_long(int handle, int32_t* value);
int LO_write_long(int handle, int32_t value);
int LO_read_short(int handle, int16_t* value);
int LO_write_short(int handle, int16_t value);

/* Reads a string of n >= 1 bytes into buffer and ends it with a NUL; a length of 0, or one that
   would not fit in capacity bytes with its NUL, gives -1. */
int LO_read_string(int handle, char* buffer, int capacity);
/* An empty string is refused with -1 before anything is written. */
int LO_write_string(int handle, const char* text);

/* Close one end: non-zero on success, 0 on failure. */
int LO_close(int handle);
int LO_disconnect(int handle);

#ifdef __cplusplus
}
#endif

#endif
