// Connection create and free: where to connect and as whom, the road taken, the first exchange
// with the server, and the live list.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/clnt_roads.h"
#include "system/ch_records.h"
#include "system/shm_transport.h"

// The public header's release record is the wire record.
static_assert(sizeof(RELEASE) == 112 && GV_RELEASE_DESC_SIZE == GVB_RELEASE_DESC_SIZE);

namespace {

using namespace gvb_client;

constexpr const char* kDefaultInstance = "tuvo_gvb";

// Picks the first non-empty source: the parsed text, the argument, then the environment. The
// result is never null, but it may point into the string passed or the environment, so callers
// copy it into a std::string at once.
const char* first_of(const std::string& a, const char* b, const char* environment) {
  if (!a.empty()) return a.c_str();
  if (b && *b) return b;
  const char* value = std::getenv(environment);
  return value ? value : "";
}

GV_CONNECTION* new_connection() {
  // Value-initialization zeroes pointers and counts, which lets free_connection_record run on a
  // record abandoned at any stage of the create.
  auto* c = new (std::nothrow) GV_CONNECTION{};
  if (c) std::memcpy(c->tag, GV_CONNECTION_TAG, 4);
  return c;
}

// Fails the create: frees the record and stores the code unless the road stored its own.
int fail(GV_CONNECTION* c, GV_ERROR* error, int rc, GV_CONNECTION** out) {
  if (c) free_connection_record(c);
  // A code already in the error record is kept because it is closer to the cause; the caller still
  // gets rc as the return value.
  if (error->error_code == 0) set_error(error, rc);
  *out = nullptr;
  return rc;
}

// The first exchange: the server's release, its largest blob and (current protocol) its stream
// pool size.
int read_first_exchange(GV_CONNECTION* c, bool old_protocol) {
  // The values are read in the order they arrive on the channel, so these steps cannot be swapped.
  // Under the old protocol no pool size is read and the field keeps its zero.
  int rc = CH_read_release(c->channel, &c->server_release);
  if (rc != 0) {
    std::fprintf(stderr, "Error Reading Release Info %d\n", rc);
    return GVB_NET_FAILURE;
  }
  if ((rc = CH_read_long(c->channel, &c->max_blob_size)) != 0) {
    std::fprintf(stderr, "Error Reading max_blob_size %d\n", rc);
    return GVB_NET_FAILURE;
  }
  if (!old_protocol && (rc = CH_read_long(c->channel, &c->stream_pool_size)) != 0) {
    std::fprintf(stderr, "Error Reading pool_size %d\n", rc);
    return GVB_NET_FAILURE;
  }
  return 0;
}

int keep_settings(GV_CONNECTION* c, const InstanceString& parsed) {
  if (parsed.settings.empty()) return 0;
  c->settings = static_cast<char**>(std::calloc(parsed.settings.size(), sizeof(char*)));
  if (!c->settings) return GVB_CLIENT_NO_MEMORY;
  for (const std::string& item : parsed.settings) {
    c->settings[c->setting_count] = strdup(item.c_str());
    if (!c->settings[c->setting_count]) return GVB_CLIENT_NO_MEMORY;
    // The count grows only after a successful copy, so after a failure free_connection_record
    // releases exactly the strings that exist.
    ++c->setting_count;
  }
  return 0;
}

}  // namespace

namespace gvb_client {

void free_connection_record(GV_CONNECTION* c) {
  // The channel, socket, transport and locks are released only while the live tag is present, and
  // the tag is changed first so the record no longer passes as live. The memory below is freed
  // either way.
  if (std::memcmp(c->tag, GV_CONNECTION_TAG, 4) == 0) {
    std::memcpy(c->tag, GV_CONNECTION_FREED_TAG, 4);
    direct_server_end(c, false);
    // Streams go before the channel, while the connection they belong to still has its channel in
    // place.
    if (c->free_streams) c->free_streams(c);
    if (c->channel) CH_destroy(c->channel);
    c->channel = nullptr;
    // Zero is the record's initial value and means that no socket was opened.
    if (c->socket > 0) {
      shutdown(c->socket, SHUT_RDWR);
      close(c->socket);
    }
    if (c->shm_transport) SHM_destroy(c->shm_transport);
    if (c->thread_lock) GVS_ThreadLock_Destroy(c->thread_lock);
    if (c->mutex) GVS_Mutex_Destroy(c->mutex);
  }
  if (c->admin_caches_free) c->admin_caches_free(c->admin_caches);
  std::free(c->sql_info);
  std::free(c->keyword_info);
  for (int i = 0; i < c->setting_count; ++i) std::free(c->settings[i]);
  std::free(c->settings);
  // A plain memset just before the delete could be optimized away, leaving the password in freed
  // memory.
  explicit_bzero(c->password, sizeof c->password);
  delete c;
}

}  // namespace gvb_client

extern "C" {

int GV_connection_create(const char* server, const char* instance, const char* database, const char* user,
                         const char* password, GV_ERROR* error, GV_CONNECTION** connection) {
  if (!error || !connection) {
    if (error) set_error(error, GVB_INVALID_POINTER);
    return GVB_INVALID_POINTER;
  }
  *connection = nullptr;
  if (user && std::strchr(user, ' ')) return GVB_BAD_LOGIN_USER;
  std::memset(error, 0, sizeof *error);
  char host[256] = {0};
  // One byte is held back because gethostname may leave a truncated name unterminated; the zeroed
  // last byte ends it.
  if (gethostname(host, sizeof host - 1) != 0) {
    set_error(error, GVB_NET_FAILURE);
    return GVB_NET_FAILURE;
  }
  GV_CONNECTION* c = new_connection();
  if (!c) {
    set_error(error, GVB_CLIENT_NO_MEMORY);
    return GVB_CLIENT_NO_MEMORY;
  }

  InstanceString parsed;
  // Only an instance beginning with "gvb:", in either case, is parsed; other text is later used as
  // a plain instance name.
  const bool instance_string = instance && strncasecmp(instance, "gvb:", 4) == 0;
  if (instance_string) {
    const int rc = parse_direct_connect_instance(instance, &parsed);
    if (rc != 0) return fail(c, error, rc, connection);
  }
  // A server inside the instance string beats the argument, which beats the environment. With none
  // of them the host's own name is used, which makes the connection local.
  const std::string server_name = first_of(parsed.server, server, "GVBSERVER");
  const std::string chosen_server = server_name.empty() ? host : server_name;
  std::string chosen_database = first_of(parsed.database, database, "GVBDATABASE");
  // Here both database names matter and are joined: "srv" in the instance string and "sales" as
  // the argument give "srv^sales", and a null argument gives "srv^".
  if (strcasecmp(parsed.keyword.c_str(), "sqlserver") == 0 && !parsed.database.empty())
    chosen_database = parsed.database + "^" + (database ? database : "");
  // The instance name falls through in order: parsed instance, plain argument, "gvb:" plus the
  // keyword for a direct connection, environment, built-in default. A direct string with keyword
  // "oracle" and no instance thus yields "gvb:oracle".
  std::string chosen_instance = parsed.instance;
  if (chosen_instance.empty() && instance && *instance && !instance_string) chosen_instance = instance;
  if (chosen_instance.empty() && parsed.direct) chosen_instance = "gvb:" + parsed.keyword;
  if (chosen_instance.empty()) chosen_instance = first_of("", nullptr, "GVBINSTANCE");
  if (chosen_instance.empty()) chosen_instance = kDefaultInstance;
  const std::string chosen_user = first_of("", user, "GVBUSER");
  std::string chosen_password = first_of("", password, "GVBPASSWORD");
  if (parsed.direct && strcasestr(parsed.keyword.c_str(), "oracle")) {
    // The part after the first '@' names the database alias, so "pw@orcl" sets LOCAL to "orcl" and
    // leaves "pw" as the password. The variable changes for the whole process.
    if (const size_t at = chosen_password.find('@'); at != std::string::npos) {
      setenv("LOCAL", chosen_password.substr(at + 1).c_str(), 1);
      chosen_password.resize(at);
    }
  }
  // Names and the password go into 32-character fields: longer ones are refused, never cut.
  if (chosen_user.find(' ') != std::string::npos || !copy_field(c->user_name, chosen_user.c_str()) ||
      !copy_field(c->password, chosen_password.c_str()))
    return fail(c, error, GVB_BAD_LOGIN_USER, connection);
  if (!copy_field(c->server_name, chosen_server.c_str()) || !copy_field(c->instance_name, chosen_instance.c_str()))
    return fail(c, error, GVB_INVALID_PARAM_VALUE, connection);
  // From here on the record owns copies of the settings, and fail() frees them with it.
  if (int rc = keep_settings(c, parsed); rc != 0) return fail(c, error, rc, connection);

  char channel_name[SHM_NAME_SIZE] = {0};
  SHM_make_channel_name(channel_name, sizeof channel_name);
  // The comparison ignores case but is purely textual: another name or an address of this same
  // host counts as remote and gets no shared memory.
  const bool local_server = strcasecmp(chosen_server.c_str(), host) == 0;
  if (parsed.direct) {
    // A direct connection needs its channel before direct_connect runs; the other roads create
    // theirs afterwards, once the socket and the kind of channel are known.
    c->channel = CH_create(CH_COORDINATED_MEMORY, 0, nullptr);
    if (!c->channel) return fail(c, error, GVB_CLIENT_NO_MEMORY, connection);
  } else if (local_server && SHM_client_init(&c->shm_transport, channel_name) != 0) {
    c->shm_transport = nullptr;
    return fail(c, error, -1, connection);
  } else if (!local_server) {
    // No shared memory was prepared: the request names none, so a listener that sees a local
    // peer gives it a socket instead of a channel nobody made.
    copy_field(channel_name, sizeof channel_name, SHM_NO_CHANNEL_NAME);
  }

  RoadResult road;
  int rc = 0;
  if (parsed.direct) {
    // Without a password there is no login: refused here, and no stand-in text is ever sent.
    rc = chosen_password.empty() ? GVB_BAD_LOGIN_USER
                                 : direct_connect(c, parsed, chosen_database.c_str(), host, channel_name, error);
  } else {
    rc = connect_to_server(c, chosen_server.c_str(), chosen_instance.c_str(), chosen_database.c_str(), host,
                           channel_name, error, &road);
  }
  if (rc < 0) return fail(c, error, rc, connection);

  if (!parsed.direct) {
    // The socket is stored in the record before anything else can fail, so that fail() closes it.
    // The channel is also given the address of this field, not of the local copy.
    c->socket = road.socket;
    const int kind = road.shared_memory ? CH_SHARED_MEMORY : c->socket_channel_kind;
    c->channel = CH_create(kind, road.old_protocol, &c->socket);
    if (!c->channel) return fail(c, error, GVB_CLIENT_NO_MEMORY, connection);
    if (road.shared_memory) {
      if (!c->shm_transport) return fail(c, error, -1, connection);
      const int reset = CH_reset_shared_chanl_io(c->shm_transport, c->channel, c->server_pid);
      // Clearing the pointer before testing reset keeps the failure path from destroying the
      // transport a second time, after the channel.
      c->shm_transport = nullptr;  // the channel holds it now, its peer watched or not
      if (reset != 0) return fail(c, error, -1, connection);
    } else if (c->shm_transport) {
      // Shared memory was prepared for a local server but the road ended on a socket, so the
      // unused transport is dropped now.
      SHM_destroy(c->shm_transport);
      c->shm_transport = nullptr;
    }
  }
  if ((rc = read_first_exchange(c, road.old_protocol)) != 0) return fail(c, error, rc, connection);
  // Registration comes last, so the live list never receives a half-built connection, and the
  // earlier failure paths have nothing to unregister.
  if ((rc = register_connection(c)) != 0) return fail(c, error, rc, connection);
  *connection = c;
  return 0;
}

void GV_connection_free(GV_CONNECTION* connection) {
  // A handle that fails this check is left untouched. Success also takes the per-call lock, which
  // is released further down.
  if (GVS_connection_ok(connection) != 0) return;
  const bool ask_server_to_end = connection->channel != nullptr;
  // Rows still in a stream's buffer reach the server before it ends, as a commit would send them.
  if (ask_server_to_end && connection->settle_streams) connection->settle_streams(connection);
  // The flush is tried only when the command was written; a failure of either is ignored, because
  // the local record is freed regardless.
  if (ask_server_to_end && GVS_srvr_command(connection->channel, CH_CMD_Shutdown) == 0)
    CH_flush(connection->channel);
  // The connection leaves the live list before its memory goes, so the list keeps no dangling
  // pointer. The lock is then released before free_connection_record destroys it.
  unregister_connection(connection);
  GVS_concurrency_unlock(connection);
  direct_server_end(connection, true);
  free_connection_record(connection);
}

// Builds a connection without taking a road or exchanging anything with a server: the release and
// the largest blob size, normally read from the channel, come from the caller.
int GVS_ssa_connection_create(GV_CONNECTION** connection, GV_ERROR* error, RELEASE release, int32_t max_blob_size) {
  if (!connection || !error) return GVB_INVALID_POINTER;
  std::memset(error, 0, sizeof *error);
  *connection = nullptr;
  GV_CONNECTION* c = new_connection();
  if (!c) return GVB_CLIENT_NO_MEMORY;
  // The server is this very process, so its own id is recorded.
  c->server_pid = static_cast<int32_t>(getpid());
  c->socket_channel_kind = CH_COORDINATED_MEMORY;
  c->channel = CH_create(CH_COORDINATED_MEMORY, 0, &c->socket);
  if (!c->channel) return fail(c, error, GVB_CLIENT_NO_MEMORY, connection);
  // Only the four release numbers are copied; the rest of the record's release stays zero.
  c->server_release.major = release.major;
  c->server_release.minor = release.minor;
  c->server_release.bug = release.bug;
  c->server_release.protocol_release = release.protocol_release;
  c->max_blob_size = max_blob_size;
  if (int rc = register_connection(c); rc != 0) return fail(c, error, rc, connection);
  *connection = c;
  return 0;
}

}  // extern "C"
