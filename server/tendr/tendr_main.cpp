// The server's start-up, its exit and the process-wide list of its connections.
#include "tendr/tendr.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/db_checks.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_trans.h"
#include "svrsys/shm/subprograms.h"
#include "tendr/obj_registry.h"
#include "system/ch_records.h"
#include "system/gvs_instance_params.h"
#include "system/lo_pipe.h"
#include "system/shm_transport.h"
#include "tendr/tendr_server.h"

namespace {

// The process-wide list of connections, newest first: several threaded servers of one client
// process change it, so it is guarded.
std::mutex g_list_mutex;
server_handle* g_list = nullptr;

// The server the calling thread runs, and whether the thread runs a server of a client process.
thread_local server_handle* t_server = nullptr;
thread_local bool t_threaded_start = false;

void free_handle(server_handle* s) {
  if (s->client_socket > 0) close(s->client_socket);
  if (s->channel) CH_destroy(s->channel);
  if (s->shm_transport) SHM_destroy(s->shm_transport);
  if (s->shm) SM_server_close(s->shm);
  std::free(s->catalogue.text);
  std::free(s->catalogue.errors);
  std::free(s->catalogue.warnings);
  std::free(s->application_ids);
  registry_cache_free(s->registry);
  if (s->connection) db_connection_free(s->connection);
  std::memset(s->user_name, 0, sizeof s->user_name);
  delete s;
}

template <size_t N>
void copy_text(char (&out)[N], const char* text) {
  std::snprintf(out, N, "%s", text ? text : "");
}

// ---- the start-up block ----

enum ItemForm { kLong, kShort, kString };

struct Item {
  int label;
  ItemForm form;
  void* target;
  int capacity;  // strings: the field's size
};

// Reads items in order; a failure prints the item's message and ends the server with 2.
void read_items(int pipe, const Item* items, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Item& item = items[i];
    int rc = -1;
    if (item.form == kLong) {
      rc = LO_read_long(pipe, static_cast<int32_t*>(item.target));
    } else if (item.form == kShort) {
      int16_t value = 0;
      rc = LO_read_short(pipe, &value);
      *static_cast<int32_t*>(item.target) = value;
    } else {
      rc = LO_read_string(pipe, static_cast<char*>(item.target), item.capacity);
    }
    if (rc != 0) {
      std::fprintf(stderr, "ERROR READING PARAM %d\n", item.label);
      server_exit(TENDR_EXIT_PARENT);
    }
  }
}

struct StartValues {
  char password[128] = {0};
  int32_t timeout = 0;
  int32_t rasterbufsize = 0;
  int32_t streampoolsize = 0;
  int32_t inherited_socket = 0;
  char admin_database[36] = {0};
  int32_t limits[8] = {0};  // CONNECTIONS, LOCKS, STATELOCKS, MAXTABLELOCKS, LAYERS, REGISTRATIONS,
                            // RASTERCOLUMNS, OBJECTLOCKS
  ~StartValues() { explicit_bzero(password, sizeof password); }
};

void read_startup_block(server_handle* s, int pipe, StartValues* v) {
  int32_t* sizes = s->stream_sizes;
  const Item items[] = {
      {1, kString, v->password, sizeof v->password},
      {2, kLong, &s->connection_kind, 0},
      {3, kLong, &s->socket_channel_kind, 0},
      {4, kLong, &sizes[0], 0},
      {5, kLong, &sizes[1], 0},
      {6, kLong, &sizes[2], 0},
      {8, kLong, &s->accept_timeout, 0},
      {9, kString, s->home, sizeof s->home},
      {10, kString, s->logs, sizeof s->logs},
      {11, kString, s->temp, sizeof s->temp},
      {12, kLong, &s->maxblobsize, 0},
      {13, kLong, &s->blobmem, 0},
      {14, kLong, &sizes[9], 0},
      {15, kLong, &s->autocommit, 0},
      {16, kLong, &s->maxdistinct, 0},
      {17, kLong, &s->layers, 0},
      {18, kLong, &s->maxstreams, 0},
      {19, kLong, &sizes[8], 0},
      {20, kLong, &sizes[5], 0},
      {21, kLong, &sizes[4], 0},
      {22, kLong, &sizes[6], 0},
      {23, kLong, &sizes[3], 0},
      {24, kLong, &s->maxarraybytes, 0},
      {25, kLong, &s->parent_pid, 0},
      {26, kLong, &v->inherited_socket, 0},
      {27, kString, v->admin_database, sizeof v->admin_database},
      {28, kShort, &s->statecaching, 0},
      {29, kShort, &s->readonly, 0},
      {30, kLong, &s->readonly_code, 0},
  };
  read_items(pipe, items, std::size(items));
  if (s->threaded) {
    Item limits[8];
    for (int i = 0; i < 8; ++i) limits[i] = {29 + i, kLong, &v->limits[i], 0};
    read_items(pipe, limits, std::size(limits));
  }
  for (int word = 0; word <= 6; ++word) s->stream_limits[word] = sizes[word];
  if (std::strcmp(v->password, TENDR_NO_PASSWORD) == 0) v->password[0] = '\0';
  v->streampoolsize = sizes[8];
  v->rasterbufsize = sizes[9];
}

// The instance's settings that the start-up block does not carry, read from the home's
// parameter file (quietly: its parent reported what it lacks) as the server starts: the owner's
// code's bound in the administrator's maintenance and the bound of a request's wait for another
// connection's lock; their defaults without the file. A file that holds a value refused since
// the instance started (a bound's line that is not its key and number in digits, or a number
// outside its range) starts no server: false, the refusal, naming the file, on the server's log.
bool read_instance_settings(server_handle* s) {
  instance_parameters p{};
  std::snprintf(p.home, sizeof p.home, "%s", s->home);
  const std::string file = std::string(s->home) + "/etc/hubctl.defs";
  if (access(file.c_str(), R_OK) != 0 || read_configuration(&p, 1) != 0) {
    if (const char* refused = read_configuration_refusal(); refused[0] != '\0') {
      std::fprintf(stderr, "ERROR: %s\n", refused);
      return false;
    }
    p.OWNERCODESECONDS = instance_parameter_default("OWNERCODESECONDS");
    p.LOCKWAIT = instance_parameter_default("LOCKWAIT");
  }
  s->owner_code_seconds = p.OWNERCODESECONDS;
  s->lock_wait = p.LOCKWAIT;
  return true;
}

// Diagnostics go to "gvb.errlog" of the home's etc folder, else of TEMP or the system's
// temporary folder. A server thread keeps its client process's standard error: the stream is
// the whole process's, and reopening it would take the client's own diagnostics into the log.
// A socket taken over from the parent is the client's once the parent has sent the client its
// reply and closed the start-up pipe; a parent that never does is waited for a bounded time.
void wait_for_handover(int block_pipe) {
  constexpr int kHandoverSeconds = 30;
  pollfd watch{block_pipe, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHandoverSeconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    const int rc = poll(&watch, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    char byte;
    const ssize_t n = read(block_pipe, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

// The log quotes users' data: it is made for the service user alone, and a symbolic link put
// in its place (in a shared temporary folder) is not followed.
bool append_standard_error_to(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st{};
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                  ((st.st_mode & 077) == 0 || fchmod(fd, 0600) == 0) &&
                  (std::fflush(stderr), dup2(fd, STDERR_FILENO) == STDERR_FILENO);
  close(fd);
  return ok;
}

void reopen_standard_error(const server_handle* s) {
  if (!s->process_mode) return;
  if (append_standard_error_to(std::string(s->home) + "/etc/gvb.errlog")) return;
  const char* temp = std::getenv("TEMP");
  append_standard_error_to(std::string(temp && *temp ? temp : "/tmp") + "/gvb.errlog");
}

// "db;codepage;language.territory": the database text keeps "db;codepage" (or the name alone
// when the code page is empty); the language text is what follows the second ";".
void split_database_text(const char* word, std::string* database, std::string* language) {
  const std::string text = word ? word : "";
  *database = text;
  language->clear();
  const size_t first = text.find(';');
  if (first == std::string::npos) return;
  const size_t second = text.find(';', first + 1);
  if (second == std::string::npos) return;
  *language = text.substr(second + 1);
  *database = second == first + 1 ? text.substr(0, first) : text.substr(0, second);
}

// Failure answer to the parent at a start-up step, with the DBMS detail for -51.
[[noreturn]] void fail_to_parent(int pipe, int32_t status, const DB_XERR* xerr, int exit_code) {
  if (LO_write_long(pipe, status) != 0) {
    std::fputs("Error Writing Error Code to Parent\n", stderr);
    server_exit(TENDR_EXIT_PARENT);
  }
  if (status == GVB_DBMS_ERROR && parent_write_dbms_error(pipe, xerr) != 0) server_exit(TENDR_EXIT_PARENT);
  server_exit(exit_code);
}

int local_memory_attach(server_handle* s, const StartValues& v) {
  const int32_t* n = v.limits;
  int rc = SM_local_server_open(0, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], &s->client_codepage, &s->shm);
  if (rc != 0) std::fprintf(stderr, "Couldn't initialize local memory, error = %d.\n", rc);
  return rc;
}

int shared_memory_attach(server_handle* s) {
  int rc = SM_server_open(s->instance, s->instance_name, s->temp, s->threaded, &s->client_codepage, &s->shm);
  if (rc != 0) std::fprintf(stderr, "Couldn't initialize shared memory, error = %d.\n", rc);
  return rc;
}

int claim_process_entry(server_handle* s) {
  if (SM_pinfo_add(s->shm, s->server_id) != 0) {
    std::fputs("Cannot Add Proc Info Record\n", stderr);
    return GVB_SERVER_NO_MEMORY;
  }
  s->pinfo = SM_pinfo_find(s->shm, s->server_id);
  if (!s->pinfo) {
    std::fputs("Cannot Find Proc Info Record\n", stderr);
    return SM_PINFO_NOT_FOUND;
  }
  return 0;
}

// The process that made a shared-memory channel: the process id at the head of its name (the
// thread id that follows it names the client's thread, not a process). Only a process of this
// server's own user may be served that way.
int32_t shared_memory_peer(const char* name) {
  const int32_t pid = SHM_client_pid_of_name(name);
  struct stat info;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (pid <= 0 || stat(proc.c_str(), &info) != 0 || info.st_uid != geteuid()) return -1;
  return pid;
}

void load_catalogue(server_handle* s, const std::string& language_text) {
  if (language_text.empty()) return;
  std::string language = language_text, territory;
  if (size_t dot = language_text.find('.'); dot != std::string::npos) {
    language = language_text.substr(0, dot);
    territory = language_text.substr(dot + 1);
  }
  if (territory.empty()) return;  // the code pages know no territory of their own
  const int rc = read_message(language.c_str(), territory.c_str(), &s->catalogue);
  if (rc == 0) {
    s->has_catalogue = 1;
  } else if (rc != GVB_MESSAGE_FILE_ERROR && rc != GVB_MESSAGE_NO_HOME) {
    server_exit(TENDR_EXIT_CATALOGUE);
  }
}

void print_banner() {
  char revision[128] = {0}, date[64] = {0}, build[64] = {0};
  DB_dbms_get_rev(revision, date, build);
  std::fprintf(stderr, "TUVO OrbGvb Server - Release %s %s%s %s%s %s \n", TENDR_RELEASE_TEXT, "(", revision, build,
               ")", date);
}

}  // namespace

[[noreturn]] void server_exit(int code) {
  server_handle* s = t_server;
  if (s ? !s->process_mode : t_threaded_start) {
    // A server thread ends its database session itself (its client process lives on): what
    // its client left open is rolled back, never committed by the close.
    if (s) {
      if (s->database_open) db_rollback();
      connection_cleanup(s);
      db_connection_use(nullptr);
      db_connection_free(s->connection);
      s->connection = nullptr;
    }
    t_server = nullptr;
    SubPrograms_ThreadExit(code);
  }
  server_list_free();
  std::fflush(stderr);
  std::_Exit(code);
}

int server_list_end_sessions(void) {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  for (server_handle* s = g_list; s; s = s->next) {
    if (s->connection) db_connection_free(s->connection);
    s->connection = nullptr;
  }
  return 0;
}

int server_list_free(void) {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  while (g_list) {
    server_handle* next = g_list->next;
    free_handle(g_list);
    g_list = next;
  }
  return 0;
}

extern "C" __attribute__((visibility("default"))) void S_tendr_main(TENDR_START_RECORD* start) {
  t_server = nullptr;
  t_threaded_start = start && start->channel;
  if (t_threaded_start) server_thread_mark();
  // The catalogue's and the layer data access's entry points (layer cache, log files), once per process.
  static std::once_flag hooks_installed;
  std::call_once(hooks_installed, db_catalog_install_hooks);
  if (!start || start->argc != TENDR_ARGUMENT_COUNT || !start->argv) {
    print_banner();
    std::fprintf(stderr, "Invalid Number of Arguments: %d\n", start ? start->argc : 0);
    server_exit(TENDR_EXIT_ARGUMENTS);
  }
  char** argv = start->argv;

  auto* s = new (std::nothrow) server_handle{};
  DB_CONNECTION* connection = s ? db_connection_create() : nullptr;
  if (!connection) {
    delete s;
    std::fprintf(stderr, "Unable to allocate %d bytes for a server handle!\n", static_cast<int>(sizeof(server_handle)));
    server_exit(TENDR_EXIT_NO_MEMORY);
  }
  s->connection = connection;
  s->process_mode = start->channel == nullptr;
  s->threaded = std::strcmp(argv[6] ? argv[6] : "", TENDR_THREADED_MARKER) == 0;
  {
    std::lock_guard<std::mutex> lock(g_list_mutex);
    s->next = g_list;
    g_list = s;
  }
  t_server = s;
  db_connection_use(connection);

  if (s->process_mode) {
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);  // a client that is gone shows as a failed write
    // The request thread may be waiting on its client channel: the stop ends the database
    // sessions and leaves the handles' memory to the process's end.
    SubPrograms_OnStop([] { server_list_end_sessions(); }, argv[6]);
    // The start-up makes and uses the connection the stop frees: a stop waits until the server
    // waits for its first request (the parent kills a server that is slow to start).
    SubPrograms_StopHandling(0);
  }
  std::sscanf(TENDR_RELEASE_TEXT, "%d.%d.%d", &s->release.major, &s->release.minor, &s->release.bug);
  s->release.protocol_release = TENDR_PROTOCOL_RELEASE;
  s->server_id = s->process_mode ? static_cast<int32_t>(getpid()) : 0;
  copy_text(s->instance_name, argv[1]);
  copy_text(s->client_host, argv[2]);
  copy_text(s->user_name, argv[4]);
  if (std::strcmp(s->instance_name, TENDR_NULL_INSTANCE) == 0) s->instance_name[0] = '\0';
  if (std::strcmp(s->user_name, TENDR_NULL_USER) == 0) s->user_name[0] = '\0';

  int answer_pipe = -1, block_pipe = -1;
  if (LO_open_client(argv[7], argv[8], &answer_pipe, &block_pipe) != 0) {
    std::fputs("Unable to open local communication channels!\n", stderr);
    server_exit(TENDR_EXIT_PARENT);
  }
  if (s->process_mode) std::setlocale(LC_CTYPE, "");
  std::this_thread::yield();

  StartValues v;
  read_startup_block(s, block_pipe, &v);
  reopen_standard_error(s);
  if (!read_instance_settings(s)) fail_to_parent(answer_pipe, -1, &s->xerr, TENDR_EXIT_ARGUMENTS);

  std::string database, language;
  split_database_text(argv[3], &database, &language);
  int rc = instance_connect(s, s->user_name, v.password, database.c_str(), v.admin_database);
  explicit_bzero(v.password, sizeof v.password);
  if (rc != 0) {
    std::fprintf(stderr, "Spatial Engine Connection Failed (%d).\n", rc);
    std::fprintf(stderr, "Cannot Get Access to Instance %s\n", s->instance_name);
    fail_to_parent(answer_pipe, rc, &s->xerr, TENDR_EXIT_DATABASE);
  }

  if (s->threaded) {
    rc = DB_instance_system_tables_exists(s->instance);
    const char* what = "system tables";
    if (rc == 0) {
      rc = DB_instance_stored_procedures_exists(s->instance);
      what = "stored procedures";
    }
    if (rc != 0) {
      std::fprintf(stderr, "Error checking the existence of %s (%d). Run\n", what, rc);
      std::fprintf(stderr, "gvbsetup* utility to install/upgrade %s.\n", what);
      DB_XERR xerr = DB_instance_get_xerr(s->instance);
      fail_to_parent(answer_pipe, rc, &xerr, TENDR_EXIT_DATABASE);
    }
  }

  rc = s->threaded ? local_memory_attach(s, v) : shared_memory_attach(s);
  if (rc == 0) rc = claim_process_entry(s);
  if (rc != 0) {
    std::fprintf(stderr, "Cannot Attach to Shared Memory %d\n", rc);
    DB_XERR xerr = DB_instance_get_xerr(s->instance);
    fail_to_parent(answer_pipe, rc, &xerr, TENDR_EXIT_SHARED_MEMORY);
  }

  if (DB_log_system_tables_exist(s->instance) != 0) {
    rc = DB_log_system_tables_create(s->instance);
    if (rc != 0) {
      DB_XERR xerr = DB_instance_get_xerr(s->instance);
      fail_to_parent(answer_pipe, rc, &xerr, TENDR_EXIT_LOG_FILES);
    }
  }

  // From here on a read-only server's connection writes nothing, whatever free SQL asks.
  if (s->readonly && (rc = DB_trans_set_read_only(s->instance)) != 0) {
    DB_XERR xerr = DB_instance_get_xerr(s->instance);
    fail_to_parent(answer_pipe, rc, &xerr, TENDR_EXIT_DATABASE);
  }

  copy_text(s->converted_user, s->user_name);
  if (s->client_named_codepage) CODEPAGE_tonative(s->converted_user, TENDR_NAME_SIZE, &s->client_codepage);
  std::snprintf(s->pinfo->user_name, sizeof s->pinfo->user_name, "%.35s", s->user_name);
  SM_pinfo_update(s->shm, s->pinfo);

  {
    char revision[128] = {0}, date[64] = {0}, build[64] = {0}, product[128] = {0};
    DB_dbms_get_rev(revision, date, build);
    if (DB_dbms_get_name(product) != 0) copy_text(product, "unidentified database");
    std::snprintf(s->release.desc, sizeof s->release.desc, "%s %s(%s) %s", revision, build, product, date);
  }

  if (s->connection_kind == TENDR_SHARED_MEMORY && SHM_server_init(&s->shm_transport, argv[5]) != 0) {
    std::fputs("Cannot create shared channel IO.\n", stderr);
    server_exit(TENDR_EXIT_CHANNEL);
  }
  if (s->connection_kind == TENDR_THREADED) {
    s->channel = start->channel ? CH_create(CH_COORDINATED_MEMORY, 0, nullptr) : nullptr;
    if (!s->channel) {
      std::fputs("Cannot create shared channel IO.\n", stderr);
      server_exit(TENDR_EXIT_CHANNEL);
    }
    CH_CMEM_readjust_chanlsys(s->channel, start->channel);
  }

  rc = client_attach(s, answer_pipe, v.inherited_socket);
  if (rc != 0) {
    if (rc != TENDR_CLIENT_TIMEOUT) std::fprintf(stderr, "GVB SERVER CAN'T CONNECT TO CLIENT (%d).\n", rc);
    server_exit(TENDR_EXIT_CHANNEL);
  }
  if (s->connection_kind == TENDR_INHERITED_SOCKET) wait_for_handover(block_pipe);
  LO_close(answer_pipe);
  LO_close(block_pipe);

  if (s->connection_kind == TENDR_SHARED_MEMORY) {
    const int32_t peer = shared_memory_peer(argv[5]);
    s->channel = peer > 0 ? CH_create(CH_SHARED_MEMORY, 0, nullptr) : nullptr;
    const int reset = s->channel ? CH_reset_shared_chanl_io(s->shm_transport, s->channel, peer) : -1;
    if (s->channel) s->shm_transport = nullptr;  // the channel holds it now, its peer watched or not
    if (reset != 0) {
      std::fputs("Cannot create shared channel IO.\n", stderr);
      server_exit(TENDR_EXIT_CHANNEL);
    }
  } else if (s->connection_kind != TENDR_THREADED) {
    const int kind = s->socket_channel_kind == CH_XDR ? CH_XDR : CH_SOCKET;
    s->channel = CH_create(kind, 0, &s->client_socket);
    if (!s->channel) {
      std::fputs("Cannot create channel IO.\n", stderr);
      server_exit(TENDR_EXIT_CHANNEL);
    }
  }

  s->stream_count = 0;
  s->next_stream_id = 1;

  if (s->threaded) {
    rc = id_handlers_init(s);
    if (rc != 0) server_exit(rc);
  } else {
    // The listener seeded the segment; the id sources of objects made since outside the system
    // are made now, committed at once (else at their first draw).
    id_sources_init(s->shm, s->instance);
  }
  rc = registry_cache_create(s, &s->registry);
  if (rc != 0) {
    std::fprintf(stderr, "Can not init shared table registry (%d)\n", rc);
    server_exit(TENDR_EXIT_REGISTRY);
  }
  if (DB_log_init(s->instance) != 0) {
    std::fputs("Cannot init log file system.\n", stderr);
    server_exit(TENDR_EXIT_LOG_FILES);
  }
  initialize_temporary_files(s->temp, &s->xerr.error_code);

  if (CH_write_release(s->channel, &s->release) != 0) {
    std::fprintf(stderr, "Cannot Write Release Info %d\n", -10);
    server_exit(TENDR_EXIT_FIRST_EXCHANGE);
  }
  if (CH_write_long(s->channel, s->maxblobsize) != 0 || CH_write_long(s->channel, v.streampoolsize) != 0 ||
      CH_flush(s->channel) != 0) {
    std::fprintf(stderr, "Cannot Write Max Blob Size %d\n", -10);
    server_exit(TENDR_EXIT_FIRST_EXCHANGE);
  }

  load_catalogue(s, language);
  std::fflush(stderr);
  if (s->process_mode) SubPrograms_StopHandling(1);
  request_loop(s);
  server_exit(TENDR_EXIT_NORMAL);
}
