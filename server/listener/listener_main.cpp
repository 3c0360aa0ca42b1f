// The listener's start-up, in a fixed order (paths, error and log files, instance parameters,
// code page, database environment, administrator connection and catalogue checks, shared
// memory, child programs, server table, server program, id allocators, TCP socket), and its
// shutdown.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "listener/listener.h"
#include "os/os_registry.h"
#include "os/os_service.h"
#include "svrsys/codepage.h"
#include "svrsys/db_checks.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_message.h"
#include "svrsys/db_procs.h"
#include "svrsys/db_systables.h"
#include "svrsys/db_trans.h"
#include "svrsys/shm/subprograms.h"
#include "system/envfile.h"
#include "system/gvs_path.h"
#include "system/gvs_scramble.h"
#include "system/gvs_service.h"
#include "system/listener_conn.h"
#include "tendr/tendr_server.h"

namespace {

// Brings the listener up and takes it down again. listener_main works through its steps in order
// and sets start_failure ahead of them, so that a failed start leaves a text that tells its cause.
// The steps share the state behind listener(): parameters, database handle, shared memory, log and
// sockets. How a failure is undone depends on the progress made: early steps simply return,
// fail_after_segment serves once child-program handling runs, and shutdown_listener serves from
// the listening socket on. shutdown_listener ends the users of each resource before it releases
// the resource.
CODEPAGE_RECORD g_codepage{};
constexpr int kInconsistentType = -53;
// How long a server whose start is in progress may take to follow a stop at shutdown.
constexpr int kStartStopGraceSeconds = 3;

// Cuts the text to size - 1 characters and terminates it. size must be the full size of out, and
// the two texts must not overlap.
void copy_text(char* out, const char* text, size_t size) { std::snprintf(out, size, "%s", text); }

// Depends on params.home, so it may be called only after listener_main has settled the home
// directory.
std::string etc_path(const char* name) { return GVS_path_join(GVS_path_join(listener().params.home, "etc"), name); }

void print_dbms_error() {
  // Prints nothing when the handle's last error carries no DBMS code, so callers print their own
  // message as well.
  const DB_XERR xerr = DB_instance_get_xerr(listener().db);
  if (xerr.dbms_code != 0)
    std::fprintf(stderr, "DBMS error code: %d\n%s\n%s\n", xerr.dbms_code, xerr.message, xerr.second_text);
}

void print_setup_hint(const char* object) {
  std::fprintf(stderr,
               "\nError locating OrbGvb system tables and stored procedures (%s).\nRun OrbGvb setup utility "
               "(gvbsetup*) before starting hubctl.\n\n",
               object);
}

// The log names every user and server process: the service user's alone (mode 0600, also when
// it was there with a wider mode; a link is not followed).
int open_listener_log(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The mode given to open counts only for a file it creates; fchmod narrows one that was already
  // there. If that fails, the file is not used.
  FILE* file = fd >= 0 && fchmod(fd, 0600) == 0 ? fdopen(fd, "a") : nullptr;
  // fdopen takes the descriptor over only when it succeeds, so after a failure it is closed here.
  if (file == nullptr && fd >= 0) close(fd);
  if (file == nullptr) {
    std::fprintf(stderr, "%s: errno = %d\n", "FOPEN LOG", errno);
    std::fprintf(stderr, "LOGFILE: %s\n", path.c_str());
    return -1;
  }
  // Without buffering each message reaches the file at once and is not lost if the process ends
  // abruptly.
  std::setvbuf(file, nullptr, _IONBF, 0);
  // From here on log_message writes to this file instead of stderr.
  listener().log = file;
  return 0;
}

// Reopens a standard stream, emptied, on a file that only the service user may read: the
// diagnostics quote users' data from database errors. A file that is there already keeps no
// wider mode, and a link is not followed.
bool reopen_private(FILE* stream, int number, const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Flushing before dup2 sends text that is still buffered to the old target and not into the new
  // file. When fchmod fails, the stream stays as it was.
  const bool ok = fchmod(fd, 0600) == 0 && (std::fflush(stream), dup2(fd, number) == number);
  // The stream's number now refers to the file by itself, so the first descriptor can go. dup2
  // does not pass on the close-on-exec flag, so programs started later inherit the redirected
  // stream.
  close(fd);
  return ok;
}

int redirect_std_streams() {
  // stderr is moved first, so that a failure can still be reported on stdout, which has not been
  // touched by then.
  const std::string err = etc_path("gvb.errlog"), out = etc_path("gvb.outlog");
  if (!reopen_private(stderr, STDERR_FILENO, err)) {
    std::fprintf(stdout, "%s: errno = %d\n", "FOPEN ERR", errno);
    std::fprintf(stdout, "ERRFILE: %s\n", err.c_str());
    return -1;
  }
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  if (!reopen_private(stdout, STDOUT_FILENO, out)) return -1;
  return 0;
}

// An instance that was never registered as a service has no key, which is no error to log.
void set_nls_lang(const char* service) {
  const std::string key = std::string(GVS_product_key()) + "\\" + service;
  if (OS_reg_open_key(key.c_str()) != 0) return;
  char value[GVS_KEY_VALUE_SIZE] = {};
  // Replaces a value inherited from the environment, but only by one that is not empty.
  // listener_main calls this before init_DB, so the variable is set when the database is opened.
  if (GVS_GetKeyValue(service, "NLS_LANG", value) == 0 && value[0] != '\0') setenv("NLS_LANG", value, 1);
}

// The port of the service: the system's services list ("port:N" and bare numbers too), else the
// entry of that name in the instance's etc/services.gvb ("name port/tcp"). 0 when none.
int service_port(const std::string& service) {
  servent record{};
  char buffer[256];
  // The entry may point into record and buffer, so the port is taken while both exist. It is kept
  // in network byte order: port 8080 (0x1F90) reads as 0x901F on a little-endian machine until
  // ntohs turns it round.
  if (const servent* entry = GVS_GetServByName(service.c_str(), "tcp", &record, buffer))
    return ntohs(static_cast<uint16_t>(entry->s_port));
  int port = 0;
  // The port counts only when the lookup succeeded; otherwise the result is 0, which
  // open_listening_socket reports as an unknown service.
  return Etc_service_port(listener().params.home, service.c_str(), &port) == 0 ? port : 0;
}

struct table_check {
  const char* name;
  int (*exists)(DB_INSTANCE*);
  // The result by which exists tells that the table is absent. It is kept for each row because
  // LAYERS has a code of its own.
  int missing;
};

// Stops at the first table that fails, so a start reports one problem at a time. The result is 0
// when all are there, -1 for a wrong data type or an old LAYERS schema, and otherwise the code of
// the failed check, which init_DB passes on.
int check_system_tables(DB_INSTANCE* db) {
  static const table_check tables[] = {
      {"SPATIAL_REFERENCES", DB_instance_spatial_ref_table_exists, DB_TABLE_NOEXIST},
      {"GEOMETRY_COLUMNS", DB_instance_geocol_table_exists, DB_TABLE_NOEXIST},
      {"LAYERS", DB_instance_layers_table_exists, DB_LAYERS_TABLE_MISSING},
      {"METADATA", DB_instance_metadata_table_exists, DB_TABLE_NOEXIST},
      {"RASTER_COLUMNS", DB_instance_rascol_table_exists, DB_TABLE_NOEXIST},
      {"TABLE_REGISTRY", DB_instance_registry_table_exists, DB_TABLE_NOEXIST},
      {"STATES", DB_instance_states_table_exists, DB_TABLE_NOEXIST},
      {"VERSIONS", DB_instance_versions_table_exists, DB_TABLE_NOEXIST},
      {"MVTABLES_MODIFIED", DB_instance_modified_table_exists, DB_TABLE_NOEXIST},
      {"STATE_LINEAGES", DB_instance_lineages_table_exists, DB_TABLE_NOEXIST},
      {"LOCATORS", DB_instance_gvblocators_table_exists, DB_TABLE_NOEXIST},
      {"DBTUNE", DB_instance_dbtune_table_exists, DB_TABLE_NOEXIST},
  };
  for (const table_check& t : tables) {
    const int rc = t.exists(db);
    if (rc == 0) continue;
    // Absence is tested first and leads to the setup hint. The two cases after it apply only to
    // the tables they name; the same codes from another table end in the general message with the
    // DBMS error.
    if (rc == t.missing) {
      print_setup_hint(t.name);
    } else if (rc == kInconsistentType && (std::strcmp(t.name, "GEOMETRY_COLUMNS") == 0 ||
                                              std::strcmp(t.name, "METADATA") == 0 ||
                                              std::strcmp(t.name, "RASTER_COLUMNS") == 0)) {
      std::fprintf(stderr, "Inconsistent data type in %s table.\n", t.name);
      return -1;
    } else if (rc == DB_COLUMN_NOEXIST && std::strcmp(t.name, "LAYERS") == 0) {
      std::fputs("Need to upgrade GVB table schema.\n", stderr);
      return -1;
    } else {
      std::fprintf(stderr, "Unable to verify the existence of the %s table, error = %d.\n", t.name, rc);
      print_dbms_error();
    }
    return rc;
  }
  return 0;
}

// Opens the database as its administrator, then checks that the catalogue fits this server: first
// the release, then the system tables, then the stored procedures. The release comes first, so
// tables of an unsuitable release are not examined. Every failure prints its reason before it
// returns.
int init_DB(const char* password, DB_INSTANCE_CONFIG* config) {
  listener_state& l = listener();
  int rc = DB_instance_open_as_dba(password, config, &l.db);
  if (rc != 0) {
    std::fprintf(stderr, "init_DB DB_instance_open_as_dba: %d\n", rc);
    print_dbms_error();
    return rc;
  }
  // Set directly after the open and before the checks. While it is false, check_admin_access
  // answers -1 and shutdown_listener does not close the handle.
  l.connected = true;
  RELEASE release{};
  rc = DB_instance_get_release(l.db, &release);
  if (rc == LISTENER_RELEASE_REFUSED) {
    print_setup_hint("Version");
    return rc;
  }
  if (rc != 0) {
    print_dbms_error();
    std::fprintf(stderr, "ERROR getting GVB server Release. (%d).\n", rc);
    return rc;
  }
  // Both ends of the range are accepted.
  if (release.protocol_release < DB_RELEASE_LOWEST || release.protocol_release > DB_RELEASE_HIGHEST) {
    std::fprintf(stderr,
                 "Previous GVB Server Release %d.%d.%d is not compatible with the current Release %d.%d.%d.\n\n",
                 release.major, release.minor, release.bug, 8, 1, 1);
    return LISTENER_RELEASE_REFUSED;
  }
  if ((rc = check_system_tables(l.db)) != 0) return rc;
  if (DB_instance_stored_procedures_exists(l.db) != 0) {
    // Creating the procedures would write to the database, so a read-only instance that lacks them
    // cannot start.
    if (l.params.READONLY) {
      std::fputs("Unable to create system stored procedures. The OrbGvb instance is read-only.\nThe READONLY "
                 "variable in the $GVBHOME/etc/hubctl.defs file is set to TRUE.\n",
                 stderr);
      return -25;
    }
    std::fputs("DBMS stored procedures being created or updated...\n", stderr);
    if ((rc = DB_instance_stored_procedures_create(l.db)) != 0) {
      std::fprintf(stderr, "ERROR in creating system stored procedures.\nError: %d\n", rc);
      print_dbms_error();
      return -1;
    }
    std::fputs("DBMS stored procedures created or updated...\n", stderr);
  }
  // A read-only instance is ready here and does not call DB_instance_lock.
  if (l.params.READONLY) return 0;
  DB_instance_lock(l.db);
  std::fputs("DBMS Connection established...\n", stderr);
  return 0;
}

struct seed_step {
  int (*run)(SM_HANDLE*, DB_INSTANCE*);
  // Serves as the format string for the step's result, so it must contain exactly one %d.
  const char* message;
  int special;
  // Null marks a step without a special result. The 0 in special could not do so by itself, but it
  // never matches either, since a result of 0 has already passed as success.
  const char* special_text;
};

// Runs the steps in the order of the table and stops at the first failure. listener_main calls it
// only for a new shared memory segment; one that was taken over keeps its counters.
int seed_id_allocators() {
  static const seed_step steps[] = {
      {id_sources_start, "Unable to initialize the instance's id sequences (%d)\n", 0, nullptr},
      {layer_ids_init, "Unable to initialize layer number handler (%d)\n", -28,
       "ERROR: A layer id is either 0 or > the value of the LAYERS keyword."},
      {metadata_ids_init, "Unable to initialize metadata record handler (%d)\n", 0, nullptr},
      {rascol_ids_init, "Unable to initialize raster column number handler (%d)\n", -227,
       "ERROR: A raster column id is either 0 or > the value of the RASTERCOLUMS keyword."},
      {registry_init, "Unable to initialize table registry (%d)\n", -219,
       "ERROR: A registration id is either 0 or > the value of the REGISTRATIONS keyword."},
      {version_ids_init, "Unable to initialize version handling (%d)\n", 0, nullptr},
      {locator_ids_init, "Unable to initialize locator record handler (%d)\n", 0, nullptr},
  };
  for (const seed_step& step : steps) {
    const int rc = step.run(listener().shm, listener().db);
    if (rc == 0) continue;
    // The hint is printed in addition to the general message: a -28 from layer_ids_init gives the
    // text about LAYERS on stderr and in the log, then "Unable to initialize layer number handler
    // (-28)" on stderr.
    if (step.special_text != nullptr && rc == step.special) {
      std::fprintf(stderr, "%s\n", step.special_text);
      log_message("%s", step.special_text);
    }
    std::fprintf(stderr, step.message, rc);
    return rc;
  }
  // The seeding's reads and raises of the id sources end their transaction: the listener's
  // session never stays in one, holding others' changes up.
  return DB_trans_updt_commit(listener().db);
}

// The server program must be there and executable by this user.
int check_server_program() {
  const std::string path = GVS_path_join(GVS_path_join(listener().params.home, "bin"), LISTENER_SERVER_PROGRAM);
  int rc;
  // Existence is tested apart from execution, so that the two failures get different messages.
  // Both loops repeat a call that a signal interrupted.
  while ((rc = access(path.c_str(), F_OK)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    std::fprintf(stderr, "\nServer %s not found, rizez not started.\n", path.c_str());
    std::fputs("See installation notes.\n\n", stderr);
    return -1;
  }
  while ((rc = access(path.c_str(), X_OK)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    std::fprintf(stderr, "\nServer %s exists, but is not executable for gvb,\n", path.c_str());
    std::fputs("rizez not started.\n\n", stderr);
    return -1;
  }
  return 0;
}

// Ends what start-up made from the child-program handling on.
int fail_after_segment(int result) {
  listener_state& l = listener();
  // Child-program handling ends before the segment is destroyed, as in shutdown_listener, because
  // the handling of a server's end still works with the segment.
  SubPrograms_End();
  l.child_handling = false;
  SM_master_destroy(l.shm);
  // Cleared so that a later shutdown_listener does not destroy the segment again.
  l.shm = nullptr;
  return result;
}

// Returns 0, or 1 after a message. A socket that could not be bound stays in listen_socket; the
// caller then runs shutdown_listener, which closes it.
int open_listening_socket() {
  listener_state& l = listener();
  const int port = service_port(l.service_name);
  if (port == 0) {
    std::fprintf(stderr, "Cannot locate tcp service: %s, check /etc/services.\n", l.service_name.c_str());
    return 1;
  }
  log_message("Found TCP Service.");
  // SOCK_CLOEXEC keeps the listening socket out of the programs the listener starts; an inherited
  // copy would hold the port after the listener ended.
  l.listen_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.listen_socket < 0) {
    std::fprintf(stderr, "%s: errno = %d\n", "WAIT SOCKET", errno);
    return 1;
  }
  const int on = 1;
  // Lets a restarted listener bind its port while connections of the previous one are still in
  // TIME_WAIT.
  setsockopt(l.listen_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // The queue of waiting connections is one longer than CONNECTIONS: with 48 connections, listen
  // is asked for 49.
  if (bind(l.listen_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(l.listen_socket, l.params.CONNECTIONS + 1) != 0) {
    std::fprintf(stderr, "%s: errno = %d\n", "WAIT BIND", errno);
    return 1;
  }
  // Set once on the listening socket, because on Linux accepted sockets inherit the option.
  if (l.params.TCPKEEPALIVE) setsockopt(l.listen_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return 0;
}

// Every peer's thread ends before the shutdown releases what they use (the database handle,
// the shared memory, the log): a peer in its handshake or command has its socket reset; a start
// in progress ends with its server, which is asked to stop and, when it has not within
// kStartStopGraceSeconds, ended.
void end_peer_threads() {
  listener_state& l = listener();
  const auto asked = std::chrono::steady_clock::now();
  // Goes round until end_peers reports that it is done. Servers are looked up anew each time,
  // since a start may have received its pid only after the previous round.
  while (!end_peers(1)) {
    // asked is taken before the first round, so the grace period covers all starts together. For
    // its first 3 seconds servers are asked to stop; after that they are terminated.
    const bool late = std::chrono::steady_clock::now() - asked >= std::chrono::seconds(kStartStopGraceSeconds);
    std::vector<int> starting;
    {
      // The table is locked only to copy the pids. The stop calls come after this block, so the
      // mutex is free while they run.
      std::lock_guard<std::recursive_mutex> table(l.table_mutex);
      for (const server_entry& slot : l.servers)
        if (slot.starting && slot.pid > 0) starting.push_back(slot.pid);
    }
    for (int pid : starting) late ? SubPrograms_TerminateProgram(pid) : SubPrograms_StopProgram(pid);
  }
}

}  // namespace

listener_state& listener() {
  // Created at the first call, which C++ makes thread-safe, and kept until the program exits.
  // Every caller gets the same object.
  static listener_state state;
  return state;
}

void log_message(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  // Cuts a message at 2047 characters.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const time_t now = std::time(nullptr);
  char stamp[64] = {};
  ctime_r(&now, stamp);
  // ctime_r ends its text with a line break, which would split the log line; the time stamp is
  // ended there instead.
  stamp[std::strcspn(stamp, "\n")] = '\0';
  // There is no log file before open_listener_log succeeds or after the shutdown has closed it;
  // messages then go to stderr.
  FILE* out = listener().log != nullptr ? listener().log : stderr;
  std::fprintf(out, "%s - %s\n", stamp, text);
}

// The administrator's password from a file that only the service user may read: a regular
// file of this user, not a link, with no rights for group or others. Empty when there is none.
std::string read_admin_password_file(const char* home) {
  const std::string path = GVS_path_join(GVS_path_join(home, "etc"), LISTENER_PASSWORD_FILE);
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::string text;
  // Examines the open descriptor and not the path, so the checks describe the very file that is
  // read. The mask keeps the rights of group and others: 0600 & 077 gives 0 and passes, 0640 & 077
  // gives 040 and is refused.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0) {
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    // Takes at most 255 bytes. The loop after it drops line ends, so a file holding "abc" and a
    // line break gives "abc"; spaces are kept and count as part of the password.
    if (n > 0) text.assign(buffer, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::memset(buffer, 0, sizeof buffer);
  } else {
    std::fprintf(stderr, "%s is not a file of mode 0600 of this user: ignored\n", path.c_str());
  }
  close(fd);
  return text;
}

// Swaps the state in one step and returns the previous one, so a caller can see what it replaced.
int set_accept_state(int state) { return listener().accept_state.exchange(state); }

// Takes the home directory, the scrambled password and the service name as optional arguments in
// this order; an empty one counts as not given. Returns 0 once the listener is ready for clients.
// After any other result start_failure holds the reason.
int listener_main(int argc, char** argv) {
  listener_state& l = listener();
  std::signal(SIGINT, SIG_IGN);
  // With SIGPIPE ignored, writing to a client that has gone gives an error to the writer and does
  // not end the whole listener.
  std::signal(SIGPIPE, SIG_IGN);
  instance_parameters& p = l.params;
  l.start_failure = "GVBHOME location doesn't exists\n";
  if (argc > 1 && argv[1] != nullptr && argv[1][0] != '\0') {
    copy_text(p.home, argv[1], sizeof p.home);
    if (validate_path(p.home, 1) != 0) return LISTENER_NO_HOME;
    // Puts the chosen home into the environment as well, so that the programs started later
    // inherit the same one.
    setenv("GVBHOME", p.home, 1);
  }
  l.start_failure = "GVBHOME variable is not set";
  if (p.home[0] == '\0' && get_home_path(&p) != 0) return 1;
  // The password: a start argument (scrambled), else the service user's password file.
  l.start_failure = "The administrator's password is not registered or cannot be read";
  std::string password;
  if (argc > 2 && argv[2] != nullptr && argv[2][0] != '\0') {
    // Sized by the scrambled text plus a terminator, so the buffer grows with the argument.
    std::vector<char> plain(std::strlen(argv[2]) + 1);
    int32_t stamp = 0;
    if (GVS_string_net2mem(argv[2], plain.data(), &stamp) < 0) return 1;
    password = plain.data();
  } else {
    password = read_admin_password_file(p.home);
  }
  if (password.empty()) {
    std::fputs("GVB DBA's password is not registered. Use\nGVB enterprise manager to register it\n", stderr);
    return 1;
  }
  // Kept for as long as the listener runs: check_admin_access compares with it, and the stamp
  // watcher is started with it.
  l.admin_password = password;
  // Not a reason to stop. The message goes to stdout because stderr may be the stream that could
  // not be moved.
  if (redirect_std_streams() != 0) std::fputs("Error directing stderr and stdout to gvb.errlog file\n", stdout);
  char edition[256] = {}, build_date[256] = {}, build[256] = {};
  DB_dbms_get_rev(edition, build_date, build);
  std::fputs("\n\n-------------------------------------------------------\n", stderr);
  std::fprintf(stderr, "OrbGvb %s %s %s %s\n", LISTENER_RELEASE_TEXT, edition, build, build_date);
  std::fputs("-------------------------------------------------------\n", stderr);
  // Start-up goes on without a log file; log_message then keeps writing to stderr.
  if (open_listener_log(etc_path("hubctl.log")) != 0)
    std::fprintf(stderr, "ERROR OPENING LOG FILE %s.log, REDIRECTING TO stderr!\n", LISTENER_PROGRAM);
  log_message("****** Spatial Database I/O Manager ******");
  log_message("GVB System Startup Initiated . . .");
  l.start_failure = "Cannot Read Defaults File- hubctl.defs";
  if (read_configuration(&p, 0) != 0) {
    if (const std::string refusal = read_configuration_refusal(); !refusal.empty()) l.start_failure += ": " + refusal;
    log_message("ERROR: Cannot Read Defaults File- hubctl.defs");
    std::fputs("ERROR: Cannot Read Defaults File- hubctl.defs\n", stderr);
    return 1;
  }
  log_message("System Parameter File Read.");
  // Looked up only when the defaults file left the path empty, so a configured value wins.
  if (p.LOGS[0] == '\0') get_log_path(&p);
  if (p.TEMP[0] == '\0') get_tmp_path(&p);
  l.start_failure = "The home or temporary directory cannot be used";
  // Checked here for both sources of the home directory: the check near the top covers only one
  // given as an argument.
  if (validate_path(p.home, 1) != 0) {
    std::fprintf(stderr, "ERROR: %s: Cannot Access %s\n", "GVBHOME", p.home);
    return 1;
  }
  if (chdir(p.home) != 0) {
    std::fprintf(stderr, "ERROR: %d: Cannot Set Working directory to %s\n", errno, p.home);
    std::fprintf(stderr, "%s: errno = %d\n", "chdir", errno);
    return 1;
  }
  // An unusable temporary directory is replaced by the default with a warning. Only when the
  // default fails too does the start end.
  if (validate_path(p.TEMP, 1) != 0) {
    std::fprintf(stderr, "WARNING: %s: Setting temp path to %s\n", "GVBTMP", INSTANCE_DEFAULT_TEMP);
    copy_text(p.TEMP, INSTANCE_DEFAULT_TEMP, sizeof p.TEMP);
    if (validate_path(p.TEMP, 1) != 0) {
      std::fprintf(stderr, "ERROR: %s: Cannot Access %s\n", "GVBTMP", p.TEMP);
      return 1;
    }
  }
  log_message("Validated System Paths.");
  if (argc > 3 && argv[3] != nullptr && argv[3][0] != '\0') {
    l.service_name = argv[3];
  } else {
    char name[ETC_SERVICE_NAME_SIZE] = {};
    l.service_name = Etc_service_get(p.home, name) == 0 ? name : LISTENER_DEFAULT_SERVICE;
  }
  log_message("GVB RIZEZ going into background . . .");
  // Needs the service name settled just above, and must come before init_DB.
  set_nls_lang(l.service_name.c_str());
  CODEPAGE_get(&g_codepage, 1);
  p.code_page.number = g_codepage.native_id;
  p.code_page.kind = g_codepage.native_class;
  copy_text(p.code_page.name, g_codepage.native_name, sizeof p.code_page.name);
  DB_INSTANCE_CONFIG config{};
  // config holds a pointer to the record and not a copy, which is why g_codepage lives for the
  // whole program.
  config.codepage = &g_codepage;
  log_message("ANSI Codepage set . . .");
  if (Etc_dbinit_set(p.home, 0) == -1)
    std::fprintf(stderr,
                 "\n%s/etc/dbinit.gvb not found or not readable,\n  defaulting to your current DBMS environment.\n\n",
                 p.home);
  l.start_failure = "Connection to RDBMS failed";
  // Comes before the shared memory, because SM_master_create takes the open database handle.
  if (init_DB(password.c_str(), &config) != 0) return 1;
  p.dbms_id = DB_dbms_get_id();
  p.dbms_properties = DB_dbms_get_properties();
  p.instance_context = l.db;
  l.start_failure = "Shared memory initialization failed";
  const int rc = SM_master_create(l.db, l.service_name.c_str(), p.TEMP, p.CONNECTIONS, p.LOCKS, p.STATELOCKS,
                                  p.MAXTABLELOCKS, p.LAYERS, p.REGISTRATIONS, p.RASTERCOLUMNS, p.OBJECTLOCKS,
                                  &g_codepage, &l.shm);
  // Another listener is serving this instance, so this one leaves without touching the segment.
  if (rc == SM_SEGMENT_EXISTS) {
    log_message("********** GVB System Already Running **********\n");
    log_message("********** Second GVB System Shutdown **********\n");
    std::fprintf(stderr, "ERROR: Instance %s still running.\n", l.service_name.c_str());
    l.start_failure = "Instance " + l.service_name + " still running";
    return 1;
  }
  if (rc == 0 && SM_master_adopted(l.shm))
    log_message("The servers of a listener that ended keep serving their clients: their shared memory is taken "
                "over.");
  if (rc != 0) {
    log_message("ERROR: Cannot Initialize Shared Memory\n");
    std::fprintf(stderr, "ERROR: Cannot Initialize Shared Memory (%d)\n", rc);
    if (rc == SM_NO_DBS_TABLES_CHECK)
      std::fputs("Attempting to run a server incompatible with installed tables and procedures.\n", stderr);
    return 1;
  }
  p.shared_segment = l.shm;
  log_message("Initialized Shared Memory Segment.");
  std::fflush(stdout);
  l.start_failure = "Subprogram handling initialization failed";
  if (const int sub = SubPrograms_Initialize(0, l.service_name.c_str(), server_exit_locked)) {
    // Child-program handling did not start, so only the segment is given back here;
    // fail_after_segment would also end the handling.
    std::fprintf(stderr, "Unable to initialize subprogram handling, error = %d\n", sub);
    SM_master_destroy(l.shm);
    l.shm = nullptr;
    return 1;
  }
  SubPrograms_SetInstance(l.shm);  // the servers' stop objects carry the instance's key
  // From here on a failed step goes through fail_after_segment, and shutdown_listener knows that
  // there is child handling to end.
  l.child_handling = true;
  l.start_failure = "The current database name cannot be read";
  char admin_database[256] = {};
  if (DB_instance_get_admin_database(l.db, admin_database) != 0) {
    std::fputs("Error getting the current database name\n", stderr);
    return fail_after_segment(-1);
  }
  char dbms_name[256] = {};
  DB_dbms_get_name(dbms_name);
  std::fprintf(stderr, "RDBMS:\t\t\t\t \"%s\"\n", dbms_name);
  std::fprintf(stderr, "Instance Name:\t\t\t \"%s\"\n", l.service_name.c_str());
  log_message("RIZEZ Process ID (PID):           %d", static_cast<int>(getpid()));
  std::fprintf(stderr, "RIZEZ Process ID (PID):           %d \n\n", static_cast<int>(getpid()));
  l.start_failure = "Client table initialization failed";
  if (server_table_init() != 0) {
    std::fputs("ERROR: Cannot Initialize Client Tables\n", stderr);
    return fail_after_segment(1);
  }
  log_message("Initialized Client Tables.");
  l.start_failure = "The server program bin/" LISTENER_SERVER_PROGRAM " is missing or not executable";
  if (check_server_program() != 0) return fail_after_segment(1);
  log_message("Server Validated.");
  // A segment taken over keeps its counters: they run ahead of the catalogue while its servers
  // work.
  l.start_failure = "The id allocators cannot be seeded";
  // Seeding a segment that was taken over would set its counters back to the catalogue and could
  // give out ids its servers have already used.
  if (SM_master_adopted(l.shm)) {
    adopt_servers();
  } else if (seed_id_allocators() != 0) {
    return fail_after_segment(1);
  }
  // The change stamps every server of both roads compares before it uses what it cached: one
  // session of the listener's own keeps them in the stamp page; without it servers read the
  // catalogue.
  l.stamps = db_stamp_watcher_start(p.home, l.admin_password.c_str(), &config, p.LAYERS, p.REGISTRATIONS);
  if (!l.stamps) log_message("WARNING: No stamp page: servers read the change stamps from the catalogue.");
  l.start_failure = "The listening socket cannot be opened";
  // From this point a failure runs the full shutdown, because the stamp watcher and servers taken
  // over may exist besides the segment.
  if (open_listening_socket() != 0) {
    shutdown_listener();
    return 1;
  }
  // O_CLOEXEC keeps both ends of the pipe out of the server programs.
  if (pipe2(l.wake, O_CLOEXEC) != 0) {
    shutdown_listener();
    return 1;
  }
  l.running = true;
  OS_service_report(OS_SERVICE_RUNNING);
  GVS_LogEvent(GVS_EVENT_INFORMATION, LISTENER_EVENT_RUNNING, l.service_name.c_str(), l.service_name.c_str(),
               nullptr, nullptr);
  log_message("Waiting for Client Requests . . .");
  return 0;
}

void shutdown_listener() {
  listener_state& l = listener();
  // Lingering switched on with a time of 0 makes close end at once and discard what is pending.
  const linger reset{1, 0};
  if (l.listen_socket >= 0) {
    setsockopt(l.listen_socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(l.listen_socket);
  }
  // Marks the socket as closed, so a second shutdown does not close a number that may by then
  // belong to another file.
  l.listen_socket = -1;
  // Comes after the listening socket is closed, so no new connections join the peers being ended,
  // and before the servers are stopped, so that no start is still adding one.
  end_peer_threads();
  stop_all_servers();
  if (l.child_handling) {  // the servers end by themselves; their ends are handled as they come
    SubPrograms_DeathHandling(1);
    // Waits at most 50 times 100 ms, so 5 seconds, and goes on as soon as server_count reaches 0.
    for (int i = 0; i < 50 && l.params.server_count > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SubPrograms_DeathHandling(0);
  }
  // The child-program handling reports every server still known; their exit handling frees
  // their entries while the segment still exists.
  if (l.child_handling) SubPrograms_End();
  l.child_handling = false;
  // The servers have been told to stop and their ends handled by now. The watcher goes before the
  // segment and the listener's database handle are released.
  db_stamp_watcher_stop(l.stamps);
  l.stamps = nullptr;
  if (l.shm != nullptr) SM_master_destroy(l.shm);
  l.shm = nullptr;
  if (l.connected) DB_instance_close(l.db);
  l.db = nullptr;
  log_message("********** GVB System Shutdown **********\n");
  // The log is closed last, so that every step above can still write to it.
  if (l.log != nullptr) std::fclose(l.log);
  l.log = nullptr;
}

void stop_listener() {
  shutdown_listener();
  // shutdown_listener only reads this flag. Once it is cleared, check_admin_access answers -1
  // before it looks at a password.
  listener().connected = false;
}
