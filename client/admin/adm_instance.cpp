// Instance administration: each call opens a socket of its own to the instance's listener,
// sends one administrative command, reads the reply over an XDR record stream and closes the
// socket. The status and configuration of a local instance string come from this host.
#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/adm_states_common.h"
#include "core/clnt_env.h"
#include "core/clnt_roads.h"
#include "system/gvs_instance_params.h"
#include "system/gvs_scramble.h"
#include "system/listener_conn.h"
#include "system/xdr_channel_records.h"
#include "system/xdr_framing.h"
#include "system/xdr_transport.h"

namespace {

using namespace gvb_admin;

// The listener may send this text in the place of a variable name; prologue() compares the name
// with it and turns a match into GVB_NO_LISTENER.
constexpr const char* kNotRunning = "!Rizez not running!";
constexpr int kSendSize = 1024;
constexpr int kReceiveSize = 2048;
// Returned by prologue() when the listener's question was read but the answer could not be
// written, so callers can tell this from GVB_NET_FAILURE, which stands for a question that could
// not be read.
constexpr int kPrologueNotSent = -1006;
// GV_instance_control() rejects this value, like 0, as the process to stop.
constexpr int kNoServerPid = -1;

// One command's socket and record stream; both go when it ends.
struct AdminCommand {
  // -1 marks a socket not yet opened. The destructor tests for >= 0 because descriptor 0 is a
  // valid one.
  int socket = -1;
  XDR* xdr = nullptr;
  AdminCommand() = default;
  // A copy would hold the same descriptor and stream, and the second destructor would close and
  // destroy them again.
  AdminCommand(const AdminCommand&) = delete;
  ~AdminCommand() {
    // The stream is destroyed before the socket it was created on is closed. Both tests are needed
    // because open() can fail after the connect but before the stream exists.
    if (xdr != nullptr) XDR_destroy(xdr, 0);
    if (socket >= 0) close(socket);
  }
  // Returns 0 once the command code is sent. Nothing is undone here on failure: whatever was
  // opened stays in the members and the destructor releases it, so a caller can simply return the
  // code.
  int open(const char* server, const char* instance, int32_t code) {
    if (const int rc = GVS_connect_to_rizez(server, instance, &socket)) return rc;
    xdr = XDR_create(&socket, kSendSize, kReceiveSize);
    if (xdr == nullptr) return GVB_CLIENT_NO_MEMORY;
    // The command code goes out on the bare socket, not through the XDR stream; the record
    // exchange starts only after it.
    const int rc = GVS_rizez_command(socket, code);
    // The listener's lack of memory is reported under the client's code; any other nonzero result
    // becomes GVB_NET_FAILURE.
    if (rc == GVB_SERVER_NO_MEMORY) return GVB_CLIENT_NO_MEMORY;
    return rc == 0 ? 0 : GVB_NET_FAILURE;
  }
  // The listener names a variable and the client sends its value back: only the value of a
  // character-set variable, an empty one for any other name. A negative word where the name's
  // length would stand is the listener's refusal (-93 for a peer the report is not shown to).
  int prologue() {
    // One byte longer than the longest accepted name and zeroed, so the name is terminated
    // although the opaque bytes carry no terminator of their own.
    char name[XDR_CHANNEL_STRING_BOUND + 1] = {};
    int32_t refusal = 0;
    // The length and the bytes are decoded by hand instead of with a string reader, because the
    // length word has a second meaning when negative. For example, 4 is followed by four name
    // bytes, while -93 has nothing read after it and becomes the refusal.
    const int read = gvb::xdr::read_record(xdr, [&](XDR* s) {
      int32_t length = 0;
      if (!xdr_int32_t(s, &length)) return GVB_NET_FAILURE;
      // The refusal is kept aside and the lambda still returns 0, so the record counts as read
      // properly; otherwise the code would be lost under GVB_NET_FAILURE.
      if (length < 0) refusal = length;
      else if (length > XDR_CHANNEL_STRING_BOUND || !xdr_opaque(s, name, static_cast<u_int>(length)))
        return GVB_NET_FAILURE;
      return 0;
    });
    if (read != 0) return GVB_NET_FAILURE;
    if (refusal != 0) return refusal;
    if (std::strcmp(name, kNotRunning) == 0) return GVB_NO_LISTENER;
    // The allow test comes before getenv, so a listener cannot obtain an arbitrary variable of
    // this process by naming it. An empty name, a name not allowed and an unset variable all give
    // the same empty answer, which is still sent because the exchange expects one.
    const char* value = name[0] != '\0' && gvb_client::charset_variable_allowed(name) ? std::getenv(name) : nullptr;
    return XDR_write_string(xdr, value ? value : "") == 0 ? 0 : kPrologueNotSent;
  }
};

// The common road up to the reply: connect, command, and for the reports that ask, the prologue.
int start_command(AdminCommand* command, const char* server, const char* instance, int32_t code, bool prologue) {
  // The object belongs to the caller, who goes on reading from command->xdr after this returns 0
  // and must keep it alive until the reply is complete.
  if (const int rc = command->open(server, instance, code)) return rc;
  return prologue ? command->prologue() : 0;
}

// A list reply: the count (a negative one is the listener's code where no prologue came), then
// the records. Records the client cannot hold are still read; nothing partial is returned.
template <typename Record>
int read_records(XDR* x, bool after_prologue, int (*reader)(XDR*, Record*), Record** list, int32_t* count) {
  // Leaves *list and *count untouched unless every record was read, so the caller has to set them
  // to null and 0 first, as list_command() does.
  int32_t announced = 0;
  if (XDR_read_long(x, &announced) != 0) return GVB_PROTOCOL_UNSUPPORTED;
  // After a prologue a refusal has already been reported by prologue(), so a negative count here
  // ends as success with an empty list. Without one, the count is the only place for the
  // listener's code, and -93, say, is returned as it is.
  if (announced < 0) return after_prologue ? 0 : announced;
  if (announced == 0) return 0;
  auto* records = static_cast<Record*>(list_calloc(static_cast<size_t>(announced), sizeof(Record)));
  // A failed allocation does not end the function: the loop below still reads each record into
  // scratch, and the memory error is returned after it.
  int rc = records == nullptr ? GVB_CLIENT_NO_MEMORY : 0;
  for (int32_t i = 0; i < announced; ++i) {
    Record scratch{};
    if (reader(x, records != nullptr ? &records[i] : &scratch) != 0) {
      // A failed read replaces an earlier GVB_CLIENT_NO_MEMORY, and the loop stops because the
      // position in the stream is no longer known.
      rc = GVB_NET_FAILURE;
      break;
    }
  }
  if (rc != 0) {
    // records may be null here after a failed allocation, which free accepts.
    std::free(records);
    return rc;
  }
  *list = records;
  *count = announced;
  return 0;
}

// The shared body of the fixed-size record reports. The code selects the report and the reader
// must decode that same report's record. The outputs are cleared before connecting, so a failure
// after the pointer check leaves null and 0.
template <typename Record>
int list_command(const char* server, const char* instance, int32_t code, int (*reader)(XDR*, Record*), Record** list,
                 int32_t* count) {
  if (server == nullptr || list == nullptr || count == nullptr) return GVB_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  // Of the codes passed to this function only 502, the user list, has the prologue. The flag must
  // match what the listener does, since it also decides how a negative count is understood.
  const bool prologue = code == 502;
  AdminCommand command;
  if (const int rc = start_command(&command, server, instance, code, prologue)) return rc;
  return read_records(command.xdr, prologue, reader, list, count);
}

// The instance named by the argument, GVBINSTANCE or the default, taken apart.
struct ResolvedInstance {
  char keyword[GV_NAME_SIZE] = "", server[GV_NAME_SIZE] = "", instance[GV_NAME_SIZE] = "";
  char database[GV_URL_DATABASE_SIZE] = "";
  int local = 0;
};
// An argument wins over GVBINSTANCE, which wins over the built-in default. Only a null falls
// through to the next: an empty string counts as given and goes to the parser.
int resolve_instance(const char* instance, ResolvedInstance* out) {
  const char* text = instance;
  if (text == nullptr) text = std::getenv("GVBINSTANCE");
  if (text == nullptr) text = GVB_DEFAULT_INSTANCE;
  int setting_count = 0;
  char** settings = nullptr;
  const int rc = GVS_parse_url_string(text, out->keyword, out->server, out->instance, out->database, &setting_count,
                                      &settings, &out->local, 0);
  // The settings are not used here, but the array and its strings belong to this function. They
  // are freed before rc is looked at, so a parse that fails halfway leaks nothing; the initial 0
  // and null make this harmless if the parser set neither.
  for (int i = 0; i < setting_count; ++i) std::free(settings[i]);
  std::free(settings);
  return rc;
}

// Returns a std::string by value because the default is built in a local buffer. GVBHOME is taken
// even when it is set but empty.
std::string local_home() {
  if (const char* home = std::getenv("GVBHOME")) return home;
  char buffer[GV_FILE_NAME_LIMIT] = "";
  get_default_home(buffer);
  return buffer;
}

// The server-side library of a DBMS keyword, from the home's bin directory.
std::string server_library(const std::string& home, const std::string& keyword) {
  // The name for any keyword not listed below, such as "sybase". With the home "/opt/gvb", that
  // gives "/opt/gvb/bin/libgvbsrvr81.so", and "db2" gives "/opt/gvb/bin/libgvbdb2srvr81.so".
  const char* name = "gvbsrvr81";
  if (keyword == "oracle") name = "gvbora8isrvr81";
  else if (keyword == "oracle80") name = "gvborasrvr81";
  else if (keyword == "informix") name = "gvbinfsrvr81";
  else if (keyword == "db2") name = "gvbdb2srvr81";
  else if (keyword == "sqlserver") name = "gvbsqlsrvr81";
  return home + "/bin/lib" + name + ".so";
}

// Answers without a listener: the release comes from the DBMS library itself and the remaining
// values are fixed. If the library lacks the entry point, the result is -1 and status is left
// unchanged.
int local_status(const ResolvedInstance& resolved, GV_INSTANCE_STATUS* status) {
  // RTLD_NOW resolves the library's undefined symbols at once, so an incomplete installation fails
  // here instead of at the call. Any load failure, not just a missing directory, is reported as
  // GVB_NO_HOME_DIRECTORY.
  void* library = dlopen(server_library(local_home(), resolved.keyword).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return GVB_NO_HOME_DIRECTORY;
  using get_release = int (*)(RELEASE*);
  auto* entry = reinterpret_cast<get_release>(dlsym(library, "GVS_get_release"));
  int rc = -1;
  if (entry != nullptr) {
    entry(&status->release);
    status->connected_servers = 1;
    status->listener_state = 1;
    rc = 0;
  }
  // The entry pointer is invalid once the library is closed, so the call has to come first.
  dlclose(library);
  return rc;
}

// An unlisted keyword gives -1, which local_configuration() stores as the id without treating it
// as an error.
int dbms_id_of_keyword(const std::string& keyword) {
  if (keyword == "oracle") return 1;
  if (keyword == "sybase") return 3;
  if (keyword == "db2") return 8;
  if (keyword == "sqlserver") return 5;
  if (keyword == "orbdesk") return 6;
  if (keyword == "informix") return 2;
  return -1;
}

int local_configuration(const ResolvedInstance& resolved, GV_INSTANCE_CONFIG* c) {
  // Zeroed, then given the home directory, which has to be in place before read_configuration()
  // runs.
  instance_parameters p{};
  std::snprintf(p.home, sizeof p.home, "%s", local_home().c_str());
  if (read_configuration(&p, 1) != 0) return -1;
  // The order must be that of the leading int32_t fields of GV_INSTANCE_CONFIG, because the array
  // is copied over them as one block. The two literal zeros hold the places of fields that get no
  // value from p; removing one would shift all that follow.
  const int32_t numbers[] = {p.CONNECTIONS, p.LOCKS, p.STATELOCKS, p.MAXTABLELOCKS, 0, p.TIMEOUT, p.MINBUFSIZE,
                             p.MAXBUFSIZE, p.MINBUFOBJECTS, 0, p.MAXBLOBSIZE, p.BLOBMEM, p.AUTOCOMMIT,
                             p.MAXINITIALFEATS, p.MAXDISTINCT, p.MAXSTREAMS, p.STREAMPOOLSIZE, p.LAYERS,
                             p.REGISTRATIONS, p.RASTERCOLUMNS, p.SHAPEPTSBUFSIZE, p.ATTRBUFSIZE, p.BLOBBUFSIZE,
                             p.RASTERBUFSIZE, p.MAXARRAYSIZE, p.MAXARRAYBYTES, p.MAXTIMEDIFF};
  // Stops the build if the numeric fields ahead of home_dir change in number: 27 values of 4 bytes
  // must end at offset 108. It cannot notice two fields trading places, so a reordering needs
  // checking by hand.
  static_assert(sizeof numbers == offsetof(GV_INSTANCE_CONFIG, home_dir));
  std::memcpy(c, numbers, sizeof numbers);
  std::snprintf(c->home_dir, sizeof c->home_dir, "%s", p.home);
  std::snprintf(c->log_dir, sizeof c->log_dir, "%s", p.LOGS);
  std::snprintf(c->tmp_dir, sizeof c->tmp_dir, "%s", p.TEMP);
  c->dbms_id = dbms_id_of_keyword(resolved.keyword);
  c->dbms_properties = p.dbms_id;
  c->connected_servers = 1;
  c->statecaching = p.STATECACHING;
  c->tcpkeepalive = 0;
  c->readonly = p.READONLY;
  return 0;
}

// One attempt at the configuration in one record layout.
int configuration_attempt(const char* server, const char* instance, int (*reader)(XDR*, GV_INSTANCE_CONFIG*),
                          GV_INSTANCE_CONFIG* configuration) {
  ResolvedInstance resolved;
  if (const int rc = resolve_instance(instance, &resolved)) return rc;
  // Cleared on each attempt, so fields decoded by a failed attempt in another layout do not remain
  // in the result.
  std::memset(configuration, 0, sizeof *configuration);
  if (resolved.local) return local_configuration(resolved, configuration);
  AdminCommand command;
  if (const int rc = start_command(&command, server, resolved.instance, 501, true)) return rc;
  // A reply that does not decode counts as an unsupported layout, the one result that makes
  // GV_instance_configuration() try the next reader.
  return reader(command.xdr, configuration) == 0 ? 0 : GVB_PROTOCOL_UNSUPPORTED;
}

// A control command: the scrambled password, for 603 the process id, then the status.
int control_command(const char* server, const char* instance, int32_t code, const char* password, int32_t pid) {
  AdminCommand command;
  // Control commands have no prologue; the password is the first thing sent after the command
  // code.
  if (const int rc = start_command(&command, server, instance, code, false)) return rc;
  std::string scrambled(std::strlen(password) + 16, '\0');
  if (GVS_string_mem2net(password, scrambled.data()) < 0) return GVB_CLIENT_NO_MEMORY;
  if (XDR_write_string(command.xdr, scrambled.c_str()) != 0) return GVB_PROTOCOL_UNSUPPORTED;
  // Only 603 carries a process id, after the password; for the other codes pid is ignored and
  // sending it would put an unexpected record in the stream.
  if (code == 603 && XDR_write_long(command.xdr, pid) != 0) return GVB_NET_FAILURE;
  int32_t status = 0;
  // The listener's own status is the result, so a nonzero value may come from the far side as well
  // as from the steps above.
  return XDR_read_long(command.xdr, &status) == 0 ? status : GVB_NET_FAILURE;
}

// The count is not needed to free the block and is only checked for its sign; a negative one
// leaves the list alone.
template <typename Record>
void free_array(Record* list, int32_t count) {
  if (list != nullptr && count >= 0) std::free(list);
}

}  // namespace

extern "C" {

// The instance is resolved before server is checked, because a local instance needs no server name
// and a null one is accepted for it.
int GV_instance_status(const char* server, const char* instance, GV_INSTANCE_STATUS* status) {
  if (status == nullptr) return GVB_INVALID_POINTER;
  ResolvedInstance resolved;
  if (const int rc = resolve_instance(instance, &resolved)) return rc;
  if (resolved.local) return local_status(resolved, status);
  if (server == nullptr) return GVB_INVALID_POINTER;
  AdminCommand command;
  // Sends the instance part taken from the parsed string, not the caller's text.
  if (const int rc = start_command(&command, server, resolved.instance, 500, true)) return rc;
  return XDR_read_gv_instance_status(command.xdr, status) == 0 ? 0 : GVB_PROTOCOL_UNSUPPORTED;
}

// Asks in the current layout and, while the listener does not speak it, in the older ones.
int GV_instance_configuration(const char* server, const char* instance, GV_INSTANCE_CONFIG* configuration) {
  if (server == nullptr || configuration == nullptr) return GVB_INVALID_POINTER;
  // Each attempt opens a new connection and sends 501 again, since the reply to the previous one
  // has been partly consumed. Any result other than GVB_PROTOCOL_UNSUPPORTED, success or a plain
  // network failure, ends the sequence.
  int rc = configuration_attempt(server, instance, XDR_read_gv_instance_config, configuration);
  if (rc == GVB_PROTOCOL_UNSUPPORTED)
    rc = configuration_attempt(server, instance, XDR_read_gv_instance_config_base, configuration);
  if (rc == GVB_PROTOCOL_UNSUPPORTED)
    rc = configuration_attempt(server, instance, XDR_read_gv_instance_config_old, configuration);
  return rc;
}

// Being the one list with a prologue, it can return the codes of prologue(), such as
// GVB_NO_LISTENER or a refusal.
int GV_instance_get_users(const char* server, const char* instance, GV_INSTANCE_USER** list, int32_t* count) {
  return list_command(server, instance, 502, XDR_read_gv_instance_user, list, count);
}
int GV_instance_get_statistics(const char* server, const char* instance, GV_INSTANCE_STATS** list, int32_t* count) {
  return list_command(server, instance, 503, XDR_read_gv_instance_stats, list, count);
}
int GV_instance_get_locks(const char* server, const char* instance, GV_INSTANCE_LOCK** list, int32_t* count) {
  return list_command(server, instance, 504, XDR_read_gv_instance_lock, list, count);
}
int GV_instance_get_state_locks(const char* server, const char* instance, GV_INSTANCE_STATE_LOCK** list,
                                int32_t* count) {
  return list_command(server, instance, 505, XDR_read_gv_instance_state_lock, list, count);
}
int GV_instance_get_table_locks(const char* server, const char* instance, GV_INSTANCE_TABLE_LOCK** list,
                                int32_t* count) {
  return list_command(server, instance, 507, XDR_read_gv_instance_table_lock, list, count);
}
int GV_instance_get_version_locks(const char* server, const char* instance, GV_INSTANCE_VERSION_LOCK** list,
                                  int32_t* count) {
  return list_command(server, instance, 509, XDR_read_gv_instance_version_lock, list, count);
}

// The listener's environment: count, then each entry as a string.
int GV_instance_get_variables(const char* server, const char* instance, char*** list, int32_t* count) {
  if (server == nullptr || list == nullptr || count == nullptr) return GVB_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  AdminCommand command;
  if (const int rc = start_command(&command, server, instance, 506, true)) return rc;
  int32_t announced = 0;
  if (XDR_read_long(command.xdr, &announced) != 0) return GVB_PROTOCOL_UNSUPPORTED;
  // As in read_records() after a prologue, a negative count is success with an empty list.
  if (announced <= 0) return 0;
  auto** strings = static_cast<char**>(list_calloc(static_cast<size_t>(announced) + 1, sizeof(char*)));
  int rc = strings == nullptr ? GVB_CLIENT_NO_MEMORY : 0;
  for (int32_t i = 0; i < announced; ++i) {
    // Each string is read into a buffer of fixed size and then duplicated, so the caller's copies
    // are separate allocations that GV_instance_free_variables() releases.
    char text[XDR_CHANNEL_STRING_BOUND + 1];
    if (XDR_read_string(command.xdr, text, sizeof text) != 0) {
      rc = GVB_NET_FAILURE;
      break;
    }
    if (strings != nullptr && (strings[i] = strdup(text)) == nullptr) rc = GVB_CLIENT_NO_MEMORY;
  }
  if (rc != 0) {
    GV_instance_free_variables(strings, announced);
    return rc;
  }
  *list = strings;
  *count = announced;
  return 0;
}

// The object locks: count, then the list, into one block as GV_objectlock_get_list gives it.
int GV_instance_get_objectlocks(const char* server, const char* instance, GV_OBJECTLOCKINFO*** list,
                                int32_t* count) {
  if (server == nullptr || list == nullptr || count == nullptr) return GVB_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  AdminCommand command;
  if (const int rc = start_command(&command, server, instance, 508, false)) return rc;
  int32_t announced = 0;
  if (XDR_read_long(command.xdr, &announced) != 0) return GVB_PROTOCOL_UNSUPPORTED;
  // No prologue was run, so a negative count is the listener's code and is passed on.
  if (announced <= 0) return announced < 0 ? announced : 0;
  GV_OBJECT_LOCK** block = list_block_alloc<GV_OBJECT_LOCK>(announced, init_object_lock);
  if (block == nullptr) return GVB_CLIENT_NO_MEMORY;
  GV_OBJECT_LOCK* read = nullptr;
  int32_t read_count = 0;
  // The list reader reads a count of its own and allocates a temporary array, which is why the
  // outcome lands in read and read_count and not directly in the block.
  int rc = list_read_status(XDR_read_object_lock_list(command.xdr, &read, &read_count));
  // The block was sized from the first count, so the two must agree before anything is copied:
  // with 3 announced and 2 read, the loop would run past the end of read.
  if (rc == 0 && read_count != announced) rc = GVB_NET_FAILURE;
  for (int32_t i = 0; rc == 0 && i < announced; ++i) {
    *block[i] = read[i];
    // Done after the copy, since assigning the whole record would overwrite a tag put into it
    // earlier.
    put_tag(block[i], "ObL");
  }
  // Freed on success and failure alike; the records have been copied by now, and free accepts the
  // null left when nothing was read.
  std::free(read);
  if (rc != 0) {
    list_block_free(block, announced);
    return rc;
  }
  *list = block;
  *count = announced;
  return 0;
}

// These release the arrays of the matching list calls, each a single allocation, so one free is
// enough.
void GV_instance_free_users(GV_INSTANCE_USER* list, int32_t count) { free_array(list, count); }
void GV_instance_free_statistics(GV_INSTANCE_STATS* list, int32_t count) { free_array(list, count); }
void GV_instance_free_locks(GV_INSTANCE_LOCK* list, int32_t count) { free_array(list, count); }
void GV_instance_free_state_locks(GV_INSTANCE_STATE_LOCK* list, int32_t count) { free_array(list, count); }
void GV_instance_free_table_locks(GV_INSTANCE_TABLE_LOCK* list, int32_t count) { free_array(list, count); }
void GV_instance_free_version_locks(GV_INSTANCE_VERSION_LOCK* list, int32_t count) { free_array(list, count); }

// Unlike the record lists, the strings are allocations of their own and go before the array that
// points to them. A null list is accepted, which the failure path of GV_instance_get_variables()
// relies on when its array could not be allocated.
void GV_instance_free_variables(char** list, int32_t count) {
  if (list == nullptr) return;
  for (int32_t i = 0; i < count && list[i] != nullptr; ++i) std::free(list[i]);
  std::free(list);
}

// Translates the public command to the listener's code, which does not follow the same order
// everywhere. server_pid matters only for GV_INSTANCE_STOP_SERVER, and an unknown command is
// turned away before any connection is made.
int GV_instance_control(const char* server, const char* instance, const char* password, int32_t command,
                        int32_t server_pid) {
  if (server == nullptr || password == nullptr) return GVB_INVALID_POINTER;
  switch (command) {
    case GV_INSTANCE_SHUTDOWN: return control_command(server, instance, 602, password, 0);
    case GV_INSTANCE_PAUSE: return control_command(server, instance, 600, password, 0);
    case GV_INSTANCE_RESUME: return control_command(server, instance, 601, password, 0);
    case GV_INSTANCE_STOP_SERVER:
      // Checked here so that an unset process id fails without the password being sent.
      if (server_pid == 0 || server_pid == kNoServerPid) return GVB_INVALID_PARAM_VALUE;
      return control_command(server, instance, 603, password, server_pid);
    case GV_INSTANCE_STOP_ALL_SERVERS: return control_command(server, instance, 604, password, 0);
    // Starting does not go through control_command(), which needs a listener that already answers.
    case GV_INSTANCE_START: return GVS_start_remote_rizez(server, instance, password);
    default: return GVB_INVALID_PARAM_VALUE;
  }
}

// Only instance is checked; home is handed on as given, null included.
int GV_instance_start(const char* home, const char* instance) {
  if (instance == nullptr) return GVB_INVALID_POINTER;
  return GVS_start_rizez(home, instance, nullptr);
}

}  // extern "C"
