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
   or -1 with errno set (EINVAL for a name holding '/', ENAMETOOLONG for a long one). With holder
   not null the segment's descriptor stays open with a shared lock in *holder, which tells
   OS_segment_in_use that this process keeps the segment; close it with OS_segment_release. */
int OS_segment_create(const char* name, size_t size, void** address, int* holder);

/* Maps an existing segment whole: 0 with its address and size, or -1 with errno set; holder as
   for OS_segment_create. */
int OS_segment_open(const char* name, void** address, size_t* size, int* holder);

/* Unmaps a segment mapped by this process; a null address is ignored. */
void OS_segment_unmap(void* address, size_t size);

/* Gives up a holder's lock and descriptor; -1 is ignored. */
void OS_segment_release(int holder);

/* 1 while some process holds the segment (or when that cannot be told), 0 when none does or the
   name does not exist: a segment left by processes that all ended. */
int OS_segment_in_use(const char* name);

/* Claims the named object for this process alone (created with mode 0600 when missing): 0 with
   its descriptor in *holder, which keeps the claim until OS_segment_release or this process's
   end; OS_SEGMENT_EXISTS while another process holds the claim; -1 with errno set (EPERM when
   the object is another user's or open to others: it is never used). A process that dies loses
   its claim at once. */
int OS_segment_claim(const char* name, int* holder);

/* 1 when the named object exists and is this user's alone, 0 when it exists and is another
   user's or open to others, -1 when it does not exist or cannot be looked at. */
int OS_segment_owned(const char* name);

/* Removes the name; processes that have the segment mapped keep it. 0 or -1. */
int OS_segment_remove(const char* name);

#ifdef __cplusplus
}
#endif

#endif
