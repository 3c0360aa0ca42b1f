// Named shared memory of an instance: a block that every process of the instance maps by name.
// Names are given without the leading '/'; objects are created with mode 0600 so that only the
// instance's own user can open them.
#ifndef OS_SEGMENT_H
#define OS_SEGMENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OS_SEGMENT_EXISTS (-2) /* a segment of that name exists already */

/* Creates a new zero-filled segment of size bytes and maps it read-write: 0, OS_SEGMENT_EXISTS,
   or -1 with errno set (EINVAL for a name holding '/', ENAMETOOLONG for a long one). */
int OS_segment_create(const char* name, size_t size, void** address);

/* Maps an existing segment whole: 0 with its address and size, or -1 with errno set. */
int OS_segment_open(const char* name, void** address, size_t* size);

/* Unmaps a segment mapped by this process; a null address is ignored. */
void OS_segment_unmap(void* address, size_t size);

/* Removes the name; processes that have the segment mapped keep it. 0 or -1. */
int OS_segment_remove(const char* name);

#ifdef __cplusplus
}
#endif

#endif
