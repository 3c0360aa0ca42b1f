// The direct road: the per-connection server library of the instance home is loaded into this
// process and its server runs on a thread of its own, paired with the connection's
// coordinated-memory channel; the start-up block and the server's answer travel over two pipes
// that only this process holds.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/clnt_roads.h"
#include "system/envfile.h"
#include "system/gvs_instance_params.h"
#include "system/lo_pipe.h"

// The server library's entry takes this record: argument count, nine words, the client's
// channel (the library's own header describes the same three words).
struct DirectStartRecord {
  int32_t argc;
  char** argv;
  chanlsys* channel;
};

struct DirectServer {
  std::vector<std::string> words;
  std::vector<char*> argv;
  DirectStartRecord start{};
  void (*entry)(DirectStartRecord*) = nullptr;
  pthread_t thread{};
  bool running = false;
};

namespace gvb_client {

namespace {

constexpr const char* kThreadedMarker = "This_is_a_threaded_tendr";
constexpr int kArgumentCount = 9;
constexpr int kAnswerSeconds = 180;
constexpr int kDebugAnswerSeconds = 1800;
constexpr int kEndSeconds = 30;
constexpr int32_t kThreadedConnection = 5;
constexpr int32_t kReadOnlyCode = -302;
constexpr int kDataSourceNotFound = -158;  // the server found no database
constexpr const char* kAdminDatabase = "gvb";

// The server library for a DBMS keyword: only db2 is built.
const char* server_library(const std::string& keyword) {
  return strcasecmp(keyword.c_str(), "db2") == 0 ? "libtendrdb281.so" : nullptr;
}

bool directory_with(const char* path, int mode) {
  struct stat info {};
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode) && access(path, mode) == 0;
}

void* run_server(void* record) {
  auto* server = static_cast<DirectServer*>(record);
  server->entry(&server->start);
  return nullptr;
}

// The 37 items of the start-up block: 0, or -10 when a write fails.
int write_startup_block(int pipe, const char* password, const instance_parameters& p) {
  bool ok = LO_write_string(pipe, password) == 0;
  auto put = [&](int32_t value) { ok = ok && LO_write_long(pipe, value) == 0; };
  auto put_short = [&](int32_t value) { ok = ok && LO_write_short(pipe, static_cast<int16_t>(value)) == 0; };
  auto put_text = [&](const char* text) { ok = ok && LO_write_string(pipe, text) == 0; };
  put(kThreadedConnection);
  put(0);
  for (int32_t value : {p.MINBUFSIZE, p.MAXBUFSIZE, p.MINBUFOBJECTS, p.TIMEOUT}) put(value);
  put_text(p.home);
  put_text(p.LOGS);
  put_text(p.TEMP);
  for (int32_t value : {p.MAXBLOBSIZE, p.BLOBMEM, p.RASTERBUFSIZE, p.AUTOCOMMIT, p.MAXDISTINCT, p.LAYERS,
                        p.MAXSTREAMS, p.STREAMPOOLSIZE, p.SHAPEPTSBUFSIZE, p.ATTRBUFSIZE, p.BLOBBUFSIZE,
                        p.MAXARRAYSIZE, p.MAXARRAYBYTES, static_cast<int32_t>(getpid()), 0})
    put(value);
  put_text(kAdminDatabase);
  put_short(p.STATECACHING);
  put_short(p.READONLY);
  put(kReadOnlyCode);
  for (int32_t value : {p.CONNECTIONS, p.LOCKS, p.STATELOCKS, p.MAXTABLELOCKS, p.LAYERS, p.REGISTRATIONS,
                        p.RASTERCOLUMNS, p.OBJECTLOCKS})
    put(value);
  return ok ? 0 : GVB_NET_FAILURE;
}

bool read_answer_string(int pipe, char* buffer, int capacity) { return LO_read_string(pipe, buffer, capacity) == 0; }

// The server's answer: its status; the user it connected as, or the DBMS detail of -51.
int read_server_answer(GV_CONNECTION* c, int pipe, GV_ERROR* error) {
  int32_t status = 0;
  if (LO_read_long(pipe, &status) != 0) return -1;
  if (status == 0) {
    int32_t port = 0, second = 0, pid = 0;
    char user[GV_NAME_SIZE * 4] = {0};
    if (LO_read_long(pipe, &port) != 0 || LO_read_long(pipe, &second) != 0 || LO_read_long(pipe, &pid) != 0 ||
        !read_answer_string(pipe, user, sizeof user))
      return GVB_NET_FAILURE;
    c->server_pid = pid;
    if (std::strcmp(user, "null=user") != 0 && !copy_field(c->user_name, user)) return GVB_BAD_LOGIN_USER;
    return 0;
  }
  if (status == GVB_DBMS_ERROR) {
    error->error_code = status;
    if (LO_read_long(pipe, &error->dbms_error) != 0 ||
        !read_answer_string(pipe, error->error_text, GV_ERROR_TEXT_SIZE) ||
        !read_answer_string(pipe, error->dbms_text, GV_DBMS_TEXT_SIZE))
      return GVB_NET_FAILURE;
  }
  return status;
}

int start_threaded_server(GV_CONNECTION* c, const InstanceString& parsed, const instance_parameters& p,
                          const char* database, const char* host, const char* channel_name, GV_ERROR* error) {
  const char* library = server_library(parsed.keyword);
  if (!library) return GVB_NOT_IMPLEMENTED;
  const std::string path = std::string(p.home) + "/bin/" + library;
  if (access(path.c_str(), R_OK) != 0) return GVB_BAD_HOME_PATH;

  int answer[2] = {-1, -1}, block[2] = {-1, -1};
  if (pipe2(answer, O_CLOEXEC) != 0 || pipe2(block, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "error creating pipe(%d)\n", errno);
    for (int fd : {answer[0], answer[1], block[0], block[1]})
      if (fd >= 0) close(fd);
    return -1;
  }
  auto* server = new (std::nothrow) DirectServer;
  if (!server) {
    for (int fd : {answer[0], answer[1], block[0], block[1]}) close(fd);
    return GVB_CLIENT_NO_MEMORY;
  }
  server->words = {path, c->instance_name, host, database, c->user_name, channel_name, kThreadedMarker,
                   std::to_string(answer[1]), std::to_string(block[0])};
  for (std::string& word : server->words) server->argv.push_back(word.data());
  server->start = {kArgumentCount, server->argv.data(), c->channel};
  auto close_client_ends = [&] {
    close(answer[0]);
    close(block[1]);
  };

  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // stays loaded for later connections
  server->entry = handle ? reinterpret_cast<void (*)(DirectStartRecord*)>(dlsym(handle, "S_tendr_main")) : nullptr;
  if (!server->entry || pthread_create(&server->thread, nullptr, run_server, server) != 0) {
    close_client_ends();
    close(answer[1]);
    close(block[0]);
    const int rc = server->entry ? -1 : GVB_SERVER_LIBRARY_NOT_LOADED;
    delete server;
    return rc;
  }
  server->running = true;
  c->direct_server = server;

  int rc = write_startup_block(block[1], c->password, p);
  if (rc == 0) {
    std::this_thread::yield();
    const int seconds = std::getenv("GVBDEBUG") ? kDebugAnswerSeconds : kAnswerSeconds;
    pollfd ready{answer[0], POLLIN, 0};
    if (poll(&ready, 1, seconds * 1000) <= 0) {
      std::fprintf(stderr, "Unable to communicate with tendr, giving up after %d seconds.\n", seconds);
      rc = -1;
    } else {
      rc = read_server_answer(c, answer[0], error);
    }
  }
  close_client_ends();
  return rc;
}

// No database to be found: the cluster settings of the environment that are missing, named in
// the error record (its text and its DBMS text).
void name_missing_cluster_settings(GV_ERROR* error) {
  std::string missing;
  for (const char* name : {"PGHOST", "PGPORT"}) {
    const char* value = std::getenv(name);
    if (value && *value) continue;
    missing += missing.empty() ? name : std::string(" and ") + name;
  }
  if (missing.empty()) return;
  const std::string detail = missing + (missing.find(" and ") != std::string::npos ? " are" : " is") +
                             " not set: the database cluster's host (or socket folder) and port";
  std::snprintf(error->dbms_text, sizeof error->dbms_text, "%s", detail.c_str());
  const size_t used = std::strlen(error->error_text);
  std::snprintf(error->error_text + used, sizeof error->error_text - used, " (%s)", detail.c_str());
}

}  // namespace

int direct_connect(GV_CONNECTION* c, const InstanceString& parsed, const char* database, const char* host,
                   const char* channel_name, GV_ERROR* error) {
  instance_parameters p{};
  const char* home = std::getenv("GVBHOME");
  char default_home[GV_FILE_NAME_LIMIT] = {0};
  if (!home || !*home) home = get_default_home(default_home) == 0 && default_home[0] ? default_home : nullptr;
  if (!home || !copy_field(p.home, INSTANCE_PATH_SIZE, home)) return GVB_NO_HOME;
  setenv("GVBHOME", p.home, 1);
  if (read_configuration(&p, 1) != 0) {
    // A value the file holds and the instance refuses: the refusal names the key and the file.
    if (const char* refused = read_configuration_refusal(); refused[0] != '\0') {
      set_error(error, -1);
      std::snprintf(error->dbms_text, sizeof error->dbms_text, "%s", refused);
      const size_t used = std::strlen(error->error_text);
      std::snprintf(error->error_text + used, sizeof error->error_text - used, " (%s)", refused);
    }
    return -1;
  }
  if (!p.LOGS[0]) std::strcpy(p.LOGS, "UNUSED");
  if (!p.TEMP[0]) get_tmp_path(&p);
  // Paths stay absolute: the process's current directory belongs to every thread of the client.
  if (!directory_with(p.home, R_OK | X_OK)) return GVB_BAD_PATH;
  if (!directory_with(p.TEMP, W_OK | X_OK)) {
    if (!directory_with(INSTANCE_DEFAULT_TEMP, W_OK | X_OK)) return GVB_BAD_PATH;
    std::strcpy(p.TEMP, INSTANCE_DEFAULT_TEMP);
  }
  Etc_dbinit_set(p.home, 0);
  // Without PGHOST the database library would try a socket the user never named, and the
  // server's failure would fill the process's standard error: the status's text says it alone.
  if (const char* cluster_host = std::getenv("PGHOST"); !cluster_host || !*cluster_host) {
    set_error(error, kDataSourceNotFound);
    name_missing_cluster_settings(error);
    return kDataSourceNotFound;
  }
  const int rc = start_threaded_server(c, parsed, p, database, host, channel_name, error);
  if (rc != 0) {
    if (error->error_code == 0) set_error(error, rc);
    if (rc == kDataSourceNotFound) name_missing_cluster_settings(error);
    direct_server_end(c, true);
  }
  return rc;
}

void direct_server_end(GV_CONNECTION* c, bool wait) {
  DirectServer* server = c->direct_server;
  if (!server) return;
  c->direct_server = nullptr;
  if (server->running) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kEndSeconds;
    if (!wait || pthread_timedjoin_np(server->thread, nullptr, &until) != 0) {
      pthread_detach(server->thread);
      return;  // a server still running keeps its start record
    }
  }
  delete server;
}

}  // namespace gvb_client
