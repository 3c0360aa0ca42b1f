// The two roads from a client to a new server: through the instance's listener, and direct (the
// server library loaded into this process, its server on a thread of its own).
#ifndef GVB_CLNT_ROADS_H
#define GVB_CLNT_ROADS_H

#include "core/clnt_connection.h"
#include "core/clnt_env.h"

namespace gvb_client {

// What the listener road reports besides its status.
struct RoadResult {
  int socket = 0;
  bool shared_memory = false;
  bool old_protocol = false;
};

// Character-set variables whose values a client sends when the listener names them; for any
// other name it sends an empty value.
bool charset_variable_allowed(const char* name);

int connect_to_server(GV_CONNECTION* c, const char* server, const char* instance, const char* database,
                      const char* host, const char* channel_name, GV_ERROR* error, RoadResult* out);

int direct_connect(GV_CONNECTION* c, const InstanceString& parsed, const char* database, const char* host,
                   const char* channel_name, GV_ERROR* error);

// Ends a direct connection's server thread (after the shutdown request, or once the channel is
// gone) and frees what it was started with. wait: join the thread within a bounded time.
void direct_server_end(GV_CONNECTION* c, bool wait);

}  // namespace gvb_client

#endif
