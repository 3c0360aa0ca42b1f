// Pipes that only a parent and its child hold: unnamed socket pairs, one per direction, whose
// child ends are handed on by descriptor number. Transfers move a whole item or fail, and a
// write to a pipe whose reader has gone fails instead of raising SIGPIPE.
#ifndef OS_PIPE_H
#define OS_PIPE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* fds[0] is the read end, fds[1] the write end, both close-on-exec: 0 or -1 with errno set. */
int OS_pipe_create(int fds[2]);

/* Writes all size bytes: 0, or -1 (the reader has gone, or another failure). */
int OS_pipe_write_all(int fd, const void* data, size_t size);

/* Reads exactly size bytes: 0, or -1 (end of data before the item is whole, or a failure). */
int OS_pipe_read_all(int fd, void* data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
