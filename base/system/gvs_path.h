// Paths of the system: a directory joined with a name, and the directory part of a path.
// The separator is '/' on this platform.
#ifndef GVS_PATH_H
#define GVS_PATH_H

#ifdef __cplusplus
#include <string>
#include <string_view>
extern "C" {
#endif

#define GVS_PATH_SEPARATOR '/'

/* Appends the separator to the directory unless it already ends with one, then the name; an
   empty directory gives the name alone. The directory buffer must hold the result. Returns the
   directory buffer. */
char* GVS_pathcat(char* directory, const char* name);

/* The directory part of a path into output: the path cut at (and without) its last separator;
   a path without one is copied whole; a null or empty path gives "". output must hold the path.
   Returns output. */
char* GVS_pathdir(const char* path, char* output);

#ifdef __cplusplus
}

/* The same join as GVS_pathcat, into a string of its own. */
std::string GVS_path_join(std::string_view directory, std::string_view name);
#endif

#endif
