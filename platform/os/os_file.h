// Files of the system's own: temporary files created exclusively with mode 0600.
#ifndef OS_FILE_H
#define OS_FILE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a new file "<directory>/<prefix>XXXXXX" exclusively (mode 0600, read and write) and
   returns its descriptor, its path in path (capacity bytes) when path is not null. A null or empty
   directory means /tmp. -1 with errno set on failure (ENAMETOOLONG when the path does not fit). */
int OS_file_create_temp(const char* directory, const char* prefix, char* path, size_t capacity);

/* Creates such a file and removes its name at once: the file lives as long as its descriptor,
   and nothing is left behind whatever way the process ends. -1 with errno set on failure. */
int OS_file_create_anonymous_temp(const char* directory, const char* prefix);

#ifdef __cplusplus
}
#endif

#endif
