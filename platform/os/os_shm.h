// Named shared memory: an object a process creates under a name, that another process opens by
// the same name and maps, read and write. Names carry no leading '/'; the layer adds it.
#ifndef OS_SHM_H
#define OS_SHM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OS_SHM_EXISTS (-2) /* an object of that name exists already */
#define OS_SHM_FAILED (-1)

/* Access to a new object: only the creating user, or the user and one group. */
#define OS_SHM_OWNER_ONLY 0600
#define OS_SHM_OWNER_AND_GROUP 0660

typedef struct OS_shm {
  void* view;  /* the mapped object, or null */
  size_t size;
} OS_shm;

/* Creates the object exclusively with the given size (zero-filled) and mode, hands it to the
   group when group is not (gid_t)-1, and maps it: 0, OS_SHM_EXISTS or OS_SHM_FAILED (nothing
   is left behind on a failure). */
int OS_shm_create(const char* name, size_t size, mode_t mode, gid_t group, OS_shm* shm);
/* Opens an existing object and maps all of it: 0 or OS_SHM_FAILED. */
int OS_shm_open(const char* name, OS_shm* shm);
/* Unmaps; the object lives on while it has a name or another mapping. */
void OS_shm_close(OS_shm* shm);
/* Removes the name; mappings stay valid: 0, or -1 (also when the name is gone). */
int OS_shm_unlink(const char* name);
/* Whether an object of that name exists: 1 or 0. */
int OS_shm_exists(const char* name);

#ifdef __cplusplus
}
#endif

#endif
