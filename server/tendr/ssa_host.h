// The stream plug-in host: a plug-in library of the instance's ssa folder bound to a stream,
// its seven entry points, its internal client connection served by a thread of this server,
// and the calls that hand it rows and take rows from it.
#ifndef GVB_SSA_HOST_H
#define GVB_SSA_HOST_H

#include <stdint.h>

#include "system/chanlsys.h"
#include "tendr/tendr_stream.h"

/* Statuses of the plug-in host. */
#define TENDR_SSA_LOAD_FAILED (-183)
#define TENDR_SSA_FAILED (-188)

/* Plug-in modes of a stream: rows read from the plug-in, rows written through it. */
enum { SSA_MODE_NONE = 0, SSA_MODE_READ = 1, SSA_MODE_WRITE = 2 };

struct GV_INPUT_DESC;

/* The library file of a plug-in name sent by a client: a bare file name of [A-Za-z0-9_.-]
   without "..", under the home's ssa folder, ".so" appended unless it ends so; its real path
   must stay inside that folder. 0, or -183 with the reason in the stream's error record. */
int ssa_library_file_name(server_stream* stream, const char* home, const char* name, char* path, size_t size);

/* Binds the plug-in at path to the stream (the same one again is reused with its connection
   and thread, another one replaces it), then SSA_init and, for a stream without columns,
   SSA_describe. 0, -183, -188 or a status; the detail is in the stream's error record. */
int ssa_invoke(server_handle* owner, server_stream* stream, const GV_INPUT_DESC* descriptions, void* const* values,
               const char* path, int16_t count, GmCoordRef* coordref);

/* Whether a plug-in is active on the stream. */
int ssa_active(const server_stream* stream);
/* One row to the plug-in's SSA_exec (shapes decoded first); 0, -4, -12 or -188. */
int ssa_exec_call(server_stream* stream, int32_t final);
/* One row from the plug-in's SSA_fetch into the column set, shapes compressed; 0, -4, -12 or
   -188. */
int ssa_fetch_call(server_stream* stream);
/* The next row of a fill: from the plug-in of a plug-in stream, or, for a filtered query, the
   database rows through the plug-in (fetch_database gives the next database row). */
int ssa_next_row(server_stream* stream, int (*fetch_database)(server_stream*));
/* Before a row goes into the buffer: each shape column's flags word (and a changed coordinate
   reference). The block taken back (row did not fit): ssa_coordrefs_unsent. */
int ssa_put_coordrefs(server_stream* stream, int hurry);
void ssa_coordrefs_unsent(server_stream* stream);
/* The same block on the channel ahead of a row sent out of band; 0 or -10. */
int ssa_write_coordrefs(chanlsys* channel, server_stream* stream);

/* A stream reset (final 0) or freed (final 1): SSA_close and the description freed; a freed
   stream also unloads the plug-in (its connection, thread and library). The plug-in's own
   status of SSA_close (0 when no query was open), or -1 when the library cannot be unloaded. */
int ssa_stream_close(server_stream* stream, int32_t final);

/* SsaExecute of a reading plug-in stream: SSA_exec with the final flag, the status, the first
   buffer filled. */
int ssa_execute_query(chanlsys* channel, server_stream* stream);
/* SsaExecute of a writing plug-in stream: one row sent directly, or a buffered exchange. */
int plugin_execute_row(chanlsys* channel, server_stream* stream);
int plugin_execute_buffered(chanlsys* channel, server_stream* stream, int final);

/* The handlers of StreamInvokeSsa, StreamSetSsaFilter and SsaExecute (req_plugin.cpp). */
int invoke_ssa_request(server_handle* server);
int set_ssa_filter_request(server_handle* server);
int ssa_execute_request(server_handle* server);

#endif
