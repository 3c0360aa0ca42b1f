// Server start (the start-up block over the first-contact pipes, the server's answer into the
// client's reply), the server table, and the handling of a server's end: its statistics and
// exit logged, its locks and process entry freed. Starts run on the peers' threads, several at
// once; the table is shared with the exit handling under its lock.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "listener/listener.h"
#include "svrsys/db_instance.h"
#include "svrsys/shm/sm_locks.h"
#include "svrsys/shm/subprograms.h"
#include "system/gvb_status.h"
#include "system/gvs_path.h"
#include "system/listener_conn.h"
#include "system/lo_pipe.h"
#include "tendr/tendr_server.h"

namespace {

constexpr int kAnswerWaitSeconds = 180;
constexpr int kAnswerWaitDebugSeconds = 1800;
constexpr int kStopPolls = 5;
constexpr int kStopPollSeconds = 3;

// How long a started server may take to answer: 180 s (1800 s with GVBDEBUG); tests shorten it
// with GVB_SERVER_WAIT.
int answer_wait_seconds() {
  if (const char* text = std::getenv("GVB_SERVER_WAIT"); text != nullptr && std::atoi(text) > 0)
    return std::atoi(text);
  return std::getenv("GVBDEBUG") != nullptr ? kAnswerWaitDebugSeconds : kAnswerWaitSeconds;
}

// Whether the server's answer (or the end of its pipe) is there, waiting up to the seconds.
bool answer_ready(int pipe, int seconds) {
  pollfd watch{pipe, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::max<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count(), 0);
    const int rc = poll(&watch, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc == 0 || left == 0) return false;
  }
}

// A server that does not answer: asked to stop, then ended when it is still there.
void give_up_on_server(int pid, int seconds) {
  std::fprintf(stderr, "Unable to communicate with tendr, giving up after %d seconds.\n", seconds);
  SubPrograms_StopProgram(pid);
  for (int i = 0; i < kStopPolls && SubPrograms_ProgramAlive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::seconds(kStopPollSeconds));
  if (SubPrograms_ProgramAlive(pid)) SubPrograms_TerminateProgram(pid);
}

struct start_pipes {
  int answer = -1, block = -1;
  ~start_pipes() { disconnect(); }
  void disconnect() {
    if (answer >= 0) close(answer);
    if (block >= 0) close(block);
    answer = block = -1;
  }
  // The start-up pipe goes to the caller, who closes it once the client has its reply.
  int hand_over() {
    const int pipe = block;
    block = -1;
    return pipe;
  }
};

// A process that has gone: none of that id, or one that has ended and waits to be reaped.
bool process_gone(int pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && (text[paren + 2] == 'Z' || text[paren + 2] == 'X');
}

void write_block(int pipe, int kind, int layout, const char* password, int socket, const char* admin_database,
                 int read_only_code) {
  const instance_parameters& p = listener().params;
  auto check = [](int rc) {
    if (rc != 0) std::fputs("RIZEZ ERROR, Can't write to Child\n", stderr);
  };
  check(LO_write_string(pipe, password[0] != '\0' ? password : TENDR_NO_PASSWORD));
  for (int32_t value : {kind, layout, p.MINBUFSIZE, p.MAXBUFSIZE, p.MINBUFOBJECTS, p.TIMEOUT})
    check(LO_write_long(pipe, value));
  check(LO_write_string(pipe, p.home));
  check(LO_write_string(pipe, p.LOGS));
  check(LO_write_string(pipe, p.TEMP));
  for (int32_t value : {p.MAXBLOBSIZE, p.BLOBMEM, p.RASTERBUFSIZE, p.AUTOCOMMIT, p.MAXDISTINCT, p.LAYERS,
                        p.MAXSTREAMS, p.STREAMPOOLSIZE, p.SHAPEPTSBUFSIZE, p.ATTRBUFSIZE, p.BLOBBUFSIZE,
                        p.MAXARRAYSIZE, p.MAXARRAYBYTES, static_cast<int32_t>(getpid()), socket})
    check(LO_write_long(pipe, value));
  check(LO_write_string(pipe, admin_database));
  check(LO_write_short(pipe, static_cast<int16_t>(p.STATECACHING)));
  check(LO_write_short(pipe, static_cast<int16_t>(p.READONLY)));
  check(LO_write_long(pipe, read_only_code));
}

// The server's answer after its status: 0, or -1 when a value does not come.
int read_answer(int pipe, int32_t status, open_res* reply, char* user_name) {
  if (status == 0) {
    int32_t pid = 0;
    char user[257] = {};
    if (LO_read_long(pipe, &reply->port1) != 0 || LO_read_long(pipe, &reply->port2) != 0 ||
        LO_read_long(pipe, &pid) != 0 || LO_read_string(pipe, user, sizeof user) != 0)
      return -1;
    reply->server_pid = pid;
    std::snprintf(user_name, 257, "%s", std::strcmp(user, TENDR_NULL_USER) == 0 ? "" : user);
  } else if (status == GVB_DBMS_ERROR) {
    if (LO_read_long(pipe, &reply->dbms_error) != 0 ||
        LO_read_string(pipe, reply->text1, sizeof reply->text1) != 0 ||
        LO_read_string(pipe, reply->text2, sizeof reply->text2) != 0)
      return -1;
  }
  return 0;
}

int finish(open_res* reply, int status) {
  reply->status = status;
  return status;
}

}  // namespace

int start_server_task(int* socket, int request_type, const char* service, const char* client_host,
                      const char* database, char* user_name, const char* password, char* channel_name,
                      int client_release, bool local_peer, open_res* reply, int slot, int* handover) {
  listener_state& l = listener();
  const std::string program = GVS_path_join(GVS_path_join(l.params.home, "bin"), LISTENER_SERVER_PROGRAM);
  const int read_only_code = client_release >= 80200 ? -302 : -25;
  char host[256] = {};
  if (gethostname(host, sizeof host) != 0) {
    std::fputs("Error getting Hostname ...", stderr);
    return finish(reply, -1);
  }
  const char* database_text = database[0] != '\0' ? database : "null=database";
  char admin_database[256] = {};
  std::unique_lock<std::mutex> one_user(l.db_mutex);
  const int database_rc = DB_instance_get_admin_database(l.db, admin_database);
  one_user.unlock();
  if (database_rc != 0) {
    std::fputs("Error getting the admin database name\n", stderr);
    return finish(reply, -1);
  }
  // Shared memory only for a peer that is a process of this host and of this user, judged from
  // the socket, never from the host name the client sends.
  int kind = 1;
  if (local_peer && channel_name[0] != '-' && std::strcmp(channel_name, SUBPROGRAMS_NO_CHANNEL) != 0) {
    kind = 4;
  } else if (std::getenv("GVBDEBUG") != nullptr) {
    kind = 3;
  } else {
    // The start hands the socket to this server alone (it stays closed on exec for the others
    // that start at the same time).
    set_socket_timeouts(*socket, 0);  // the server reads its client without a limit
  }
  if (kind != 4) std::snprintf(channel_name, 257, "%s", SUBPROGRAMS_NO_CHANNEL);
  reply->channel_kind = kind;
  reply->channel_layout = request_type != GVB_REQUEST_CONNECT ? 1 : 0;
  const char* user_word = user_name[0] != '\0' ? user_name : TENDR_NULL_USER;
  start_pipes pipes;
  // A server with a socket of its own (kind 3) also holds the client's connection to us while it
  // starts: it takes the client's address and owner from it and lets in no one else.
  const bool with_socket = kind == 1 || kind == 3;
  const int pid = with_socket ? SubPrograms_StartProgramWithSocket(0, 0, program.c_str(), &pipes.answer, &pipes.block,
                                                                   *socket, 0, service, client_host, database_text,
                                                                   user_word, channel_name,
                                                                   static_cast<const char*>(nullptr))
                              : SubPrograms_StartProgram(0, 0, program.c_str(), &pipes.answer, &pipes.block, 0, service,
                                                         client_host, database_text, user_word, channel_name,
                                                         static_cast<const char*>(nullptr));
  if (pid < 0) return finish(reply, pid);
  server_table_started(slot, pid);
  reply->server_pid = pid;
  if (LO_open_server(pipes.block, pipes.answer) != 0) {
    SubPrograms_StopProgram(pid);
    return finish(reply, GVB_NET_FAILURE);
  }
  write_block(pipes.block, kind, reply->channel_layout, password, *socket, admin_database, read_only_code);
  sched_yield();
  const int wait = answer_wait_seconds();
  // A server writes its answer before it ends: one that has ended already (a refused login
  // answers and ends at once) has its answer read all the same; only none there gives -1.
  const bool ready = answer_ready(pipes.answer, SubPrograms_ProgramAlive(pid) ? wait : 0);
  int32_t status = 0;
  if (!ready && SubPrograms_ProgramAlive(pid)) {
    give_up_on_server(pid, wait);
    return finish(reply, -1);
  }
  if (!ready || LO_read_long(pipes.answer, &status) != 0) {
    SubPrograms_StopProgram(pid);
    return finish(reply, -1);
  }
  reply->server_status = status;
  if (read_answer(pipes.answer, status, reply, user_name) != 0) status = -1;
  if (status == 0 && kind == 1) *handover = pipes.hand_over();
  pipes.disconnect();
  if (status == 0) reply->max_buffer_size = l.params.MAXBUFSIZE;
  return finish(reply, status);
}

int server_table_init() {
  listener_state& l = listener();
  if (l.params.CONNECTIONS < 1) return -1;
  l.servers.assign(static_cast<size_t>(l.params.CONNECTIONS), server_entry{});
  l.params.server_count = 0;
  return 0;
}

int user_server_limit() { return std::max(listener().params.MAXUSERSERVERS, 0); }

int starts_per_identity() { return std::max(listener().params.CONNECTIONS / 4, 1); }

namespace {

// Servers of the user whose login succeeded: the entries still starting hold only a name the
// client claimed.
int servers_of_user(const char* user_name) {
  int count = 0;
  for (const server_entry& slot : listener().servers)
    if (slot.pid != 0 && !slot.starting && strcasecmp(slot.user_name, user_name) == 0) ++count;
  return count;
}

bool user_has_all(const char* user_name) {
  const int limit = user_server_limit();
  return limit > 0 && servers_of_user(user_name) >= limit;
}

}  // namespace

bool server_table_has_room() {
  listener_state& l = listener();
  std::lock_guard<std::recursive_mutex> table(l.table_mutex);
  for (const server_entry& slot : l.servers)
    if (slot.pid == 0 && !slot.starting) return true;
  return false;
}

int server_table_reserve(const server_entry& entry) {
  listener_state& l = listener();
  std::lock_guard<std::recursive_mutex> table(l.table_mutex);
  int free_slot = -1;
  for (size_t i = 0; i < l.servers.size() && free_slot < 0; ++i)
    if (l.servers[i].pid == 0 && !l.servers[i].starting) free_slot = static_cast<int>(i);
  if (free_slot < 0 || user_has_all(entry.user_name)) return LISTENER_TABLE_FULL;
  server_entry& slot = l.servers[static_cast<size_t>(free_slot)];
  slot = entry;
  slot.pid = 0;
  slot.starting = true;
  return free_slot;
}

void server_table_started(int slot, int pid) {
  listener_state& l = listener();
  std::lock_guard<std::recursive_mutex> table(l.table_mutex);
  server_entry& entry = l.servers[static_cast<size_t>(slot)];
  if (entry.starting) entry.pid = pid;
}

int server_table_complete(int slot, const server_entry& entry) {
  listener_state& l = listener();
  std::lock_guard<std::recursive_mutex> table(l.table_mutex);
  server_entry& in_table = l.servers[static_cast<size_t>(slot)];
  if (!in_table.starting || in_table.pid != entry.pid) return -1;  // it ended meanwhile
  if (user_has_all(entry.user_name)) return LISTENER_TABLE_FULL;
  in_table = entry;
  in_table.starting = false;
  ++l.params.server_count;
  log_message("GVB Server Pid %u Registered, User: %s.", static_cast<unsigned>(entry.pid), entry.user_name);
  return 0;
}

void server_table_release(int slot, int pid) {
  listener_state& l = listener();
  std::lock_guard<std::recursive_mutex> table(l.table_mutex);
  server_entry& entry = l.servers[static_cast<size_t>(slot)];
  if (entry.starting && (entry.pid == pid || entry.pid == 0)) entry = server_entry{};
}

int server_table_add(const server_entry& entry) {
  listener_state& l = listener();
  std::lock_guard<std::recursive_mutex> table(l.table_mutex);
  for (server_entry& slot : l.servers) {
    if (slot.pid != 0 || slot.starting) continue;
    slot = entry;
    ++l.params.server_count;
    log_message("GVB Server Pid %u Registered, User: %s.", static_cast<unsigned>(entry.pid), entry.user_name);
    return 0;
  }
  return -1;
}

int server_table_remove(int pid) {
  listener_state& l = listener();
  std::lock_guard<std::recursive_mutex> table(l.table_mutex);
  for (server_entry& slot : l.servers) {
    if (slot.pid != pid) continue;
    if (slot.starting) {  // ended before its start was done: the start finds its entry gone
      slot = server_entry{};
      break;
    }
    log_message("GVB Server Pid %u Stopped, User: %s.", static_cast<unsigned>(pid), slot.user_name);
    slot = server_entry{};
    --l.params.server_count;
    break;
  }
  return 0;
}

void server_exit_handler(int pid, int exit_code) {
  listener_state& l = listener();
  if (pid == static_cast<int>(getpid())) return;
  SM_PINFO entry{};
  bool found = false;
  if (l.shm != nullptr) {
    if (const SM_PINFO* info = SM_pinfo_find_by_server(l.shm, pid)) {
      entry = *info;
      found = true;
      log_message("GVB Id %u, Process %u, R/T Calls %u, Features read %u, wrote %u, Locks %u, Buffers %u, Partial %u "
                  ", Buffered Features %u, Buffered Data %uK\n",
                  static_cast<unsigned>(entry.server_id), static_cast<unsigned>(pid),
                  static_cast<unsigned>(entry.requests), static_cast<unsigned>(entry.features_read),
                  static_cast<unsigned>(entry.features_written), static_cast<unsigned>(entry.area_locks),
                  static_cast<unsigned>(entry.buffers_sent), static_cast<unsigned>(entry.partial_buffers_sent),
                  static_cast<unsigned>(entry.buffered_features_sent), static_cast<unsigned>(entry.buffered_kbytes_sent));
    } else {
      log_message("Process %u, no shared information block established\n", static_cast<unsigned>(pid));
    }
  }
  const unsigned code = static_cast<unsigned>(exit_code);
  if ((code >> 28) == 0xC)
    log_message("GVB Server %u went down on system exception 0x%8X", static_cast<unsigned>(pid), code);
  else if ((code >> 28) == 0xE)
    log_message("GVB Server %u went down on user exception 0x%8X", static_cast<unsigned>(pid), code);
  else
    log_message("GVB Server %u exit'd with status %d", static_cast<unsigned>(pid), exit_code);
  if (found) {
    delete_server_locks(pid, entry.server_id);
    SM_pinfo_delete(l.shm, entry.server_id);
  }
  server_table_remove(pid);
}

void delete_server_locks(int pid, int server_id) {
  listener_state& l = listener();
  for (const server_entry& slot : l.servers) {
    if (slot.pid != pid) continue;
    SM_locks_delete_user(l.shm, server_id);
    SM_state_locks_delete_user(l.shm, server_id);
    SM_table_locks_delete_user(l.shm, server_id);
    SM_object_locks_delete_user(l.shm, server_id);
    return;
  }
}

void stop_all_servers() {
  std::vector<int> pids;
  {
    std::lock_guard<std::recursive_mutex> table(listener().table_mutex);
    for (const server_entry& slot : listener().servers)
      if (slot.pid > 0) pids.push_back(slot.pid);
  }
  for (int pid : pids) SubPrograms_StopProgram(pid);
  log_message("ALL GVB Servers Stopped.");
}

void server_exit_locked(int pid, int exit_code) {
  std::lock_guard<std::recursive_mutex> table(listener().table_mutex);
  server_exit_handler(pid, exit_code);
}

void adopt_servers() {
  listener_state& l = listener();
  std::vector<SM_PINFO> entries;
  SM_PINFO e{};
  for (int rc = SM_pinfo_scan(l.shm, 1, &e); rc == 0; rc = SM_pinfo_scan(l.shm, 2, &e)) entries.push_back(e);
  SM_pinfo_scan(l.shm, 3, nullptr);
  for (const SM_PINFO& found : entries) {
    server_entry entry;
    entry.pid = found.pid;
    entry.start_time = found.start_time;
    entry.socket_layout = 1;
    entry.adopted = true;
    std::snprintf(entry.user_name, sizeof entry.user_name, "%.35s", found.user_name);
    if (server_table_add(entry) != 0) continue;
    log_message("GVB Server Pid %u of an earlier listener taken over, User: %s.", static_cast<unsigned>(found.pid),
                entry.user_name);
  }
  reap_adopted_servers();
}

void reap_adopted_servers() {
  listener_state& l = listener();
  std::lock_guard<std::recursive_mutex> table(l.table_mutex);
  for (server_entry& slot : l.servers) {
    if (!slot.adopted || slot.pid <= 0 || !process_gone(slot.pid)) continue;
    const int pid = slot.pid;
    log_message("GVB Server %u of an earlier listener has ended.", static_cast<unsigned>(pid));
    // Not a child of this listener: its exit code is unknown (-1). Its locks go even when it
    // freed its own process entry (a server's id is its process id).
    delete_server_locks(pid, pid);
    server_exit_handler(pid, -1);
  }
}
