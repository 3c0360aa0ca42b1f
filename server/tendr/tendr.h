// The entry of the per-connection server library: a server runs as a process of its own (the
// start program hands it its command line) or on a thread of a client process (a direct
// connection hands it the client's coordinated-memory channel).
#ifndef GVB_TENDR_H
#define GVB_TENDR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct chanlsys;

#define TENDR_ARGUMENT_COUNT 9
#define TENDR_THREADED_MARKER "This_is_a_threaded_tendr"

/* The one argument of S_tendr_main: the argument count (9), the nine argument words, and the
   client's coordinated-memory channel for a server thread (null for a server process). */
typedef struct TENDR_START_RECORD {
  int32_t argc;
  char** argv;
  struct chanlsys* channel;
} TENDR_START_RECORD;

/* Serves one client; never returns: the server ends its process, or its thread in threaded
   mode, with the server's exit code. */
void S_tendr_main(TENDR_START_RECORD* start);

#ifdef __cplusplus
}
#endif

#endif
