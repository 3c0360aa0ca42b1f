// The administrative commands: reports of the instance, its servers and its lock tables, and
// the control commands that need the administrator's password. Each command exchanges XDR
// records over an XDR record stream on the accepted socket.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

#include "listener/listener.h"
#include "os/os_service.h"
#include "svrsys/codepage.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_dbtune.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_message.h"
#include "svrsys/db_systables.h"
#include "svrsys/shm/sm_locks.h"
#include "svrsys/shm/subprograms.h"
#include "system/gvb_status.h"
#include "system/gvs_scramble.h"
#include "system/listener_conn.h"
#include "system/xdr_channel_records.h"
#include "system/xdr_transport.h"

// Answers one administrative command on an accepted socket. dispatch_admin_command reads the
// command code, wraps the socket in an XDR stream and hands both to run_command, which picks the
// handler by code. Reports on processes, paths and locks first require a peer of this host and
// user; control commands first read a scrambled password, which goes through the peer's failure
// turn to check_admin_access. The handlers draw on the state behind listener(). Those that list
// servers, locks or environment entries gather the records before they write, because the count
// goes out ahead of them.
extern char** environ;

namespace {

constexpr int kSendBuffer = 1024;
constexpr int kReceiveBuffer = 2048;
// Shares its integer type with the access statuses, so callers test for it before they send a
// status to the client.
constexpr int kNoAnswer = 1;           // a prelude that ends the command without an answer
constexpr int kRefusalDelayMs = 1000;  // after a refused password: guessing stays slow

// Conversion of the texts a command sends into the client's code page.
struct client_codepage {
  CODEPAGE_RECORD record{};
  bool convert = false;
  // Measures the text up to its first zero byte or size, whichever comes first, so a buffer
  // without a terminator is not read beyond its end.
  void to_client(char* text, int size) const {
    if (convert) CODEPAGE_tocpg(text, static_cast<int>(strnlen(text, static_cast<size_t>(size))), &record);
  }
};

// Writes the language variable's name, reads the client's code page or "none".
bool codepage_handshake(XDR* x, client_codepage* page) {
  char nls[64] = {};
  DB_dbms_get_nlsenv(nls);
  char client[64] = {};
  // The server speaks first here: a client that sent its code page without taking the variable's
  // name would be out of step. If either transfer fails, the caller sends no report.
  if (XDR_write_string(x, nls) != 0 || XDR_read_string(x, client, sizeof client) != 0) return false;
  if (std::strcmp(client, "none") != 0) {
    CODEPAGE_get(&page->record, 1);
    // Conversion needs both a successful initialisation and a record that asks for it. Otherwise
    // the handshake still succeeds and the texts go out unconverted.
    page->convert = CODEPAGE_iomgrcpginit(client, DB_dbms_get_id(), &page->record) == 0 && page->record.convert;
  }
  return true;
}

// Reads the scrambled password with the client's clock: 0 with the plain text, or kNoAnswer.
int read_password(XDR* x, char* plain, size_t size, int32_t* clock) {
  char scrambled[300] = {};
  // A failed read is carried on as an empty text, which leaves the decision to the unscrambling
  // below.
  if (XDR_read_string(x, scrambled, sizeof scrambled) != 0) scrambled[0] = '\0';
  if (std::strlen(scrambled) >= size + 9) return kNoAnswer;
  // Yields the plain text and the client's clock together. Every negative result becomes
  // kNoAnswer, so the client is not told why its text could not be read.
  return GVS_string_net2mem(scrambled, plain, clock) < 0 ? kNoAnswer : 0;
}

// The access check for a peer: an identity that failed too often waits for its turn (only its
// own thread waits) or is not taken now (-1, the password unchecked); its failures and
// successes are noted.
int peer_admin_access(int socket, const char* plain, int32_t clock) {
  const peer_identity who = identify_peer(socket);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(LISTENER_RECEIVE_SECONDS);
  // Once failure_turn has succeeded, the identity's turn is held until end_turn. A new return
  // between the two would have to end the turn as well.
  if (!failure_turn(who, deadline)) return LISTENER_ADMIN_NOT_NOW;
  const int status = check_admin_access(plain, clock);
  // Only a wrong password counts as a failure. A clock outside the window or a missing database
  // connection changes neither the failures nor the successes noted for this identity.
  if (status == LISTENER_ACCESS_REFUSED) note_failure(who, nullptr);
  if (status == 0) note_success(who, nullptr);
  end_turn(who);
  return status;
}

// The password prelude of the control commands: the access check's status, or kNoAnswer.
int password_prelude(XDR* x, int socket) {
  char plain[300] = {};
  int32_t clock = 0;
  if (read_password(x, plain, sizeof plain, &clock) != 0) return kNoAnswer;
  const int status = peer_admin_access(socket, plain, clock);
  std::memset(plain, 0, sizeof plain);
  return status;
}

// Reports that show paths, users and the environment go only to a peer of this host and user.
bool local_report_allowed(int socket) { return peer_is_local_same_user(socket); }

// Environment entries that may carry secrets are never sent.
bool secret_entry(const char* entry) {
  // Looks only at the name before the first '=', so a value that happens to contain one of the
  // words does not hide its entry.
  std::string name(entry, std::strcspn(entry, "="));
  // Upper case lets db_password match PASSWORD. The cast to unsigned char is needed because
  // toupper is undefined for negative char values.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The words match anywhere in the name, so the filter leaves out too much rather than too
  // little: PGPASSWORD is held back for PASSWORD, and KEYBOARD for KEY.
  for (const char* word : {"PASSWORD", "PASSWD", "SECRET", "TOKEN", "KEY", "PGPASS"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

void instance_status(XDR* x, const client_codepage& page) {
  listener_state& l = listener();
  GV_INSTANCE_STATUS status{};
  status.release.major = 8;
  status.release.minor = 1;
  status.release.bug = 1;
  status.release.protocol_release = 81100;
  char edition[256] = {}, build_date[256] = {}, build[256] = {};
  DB_dbms_get_rev(edition, build_date, build);
  // The three texts can together be longer than the field; snprintf cuts the joined text and
  // terminates it, which the conversion on the next line relies on.
  std::snprintf(status.release.desc, sizeof status.release.desc, "%s %s %s", edition, build, build_date);
  page.to_client(status.release.desc, sizeof status.release.desc);
  status.connected_servers = l.params.server_count;
  status.listener_state = l.accept_state;
  XDR_write_gv_instance_status(x, &status);
}

void instance_config(XDR* x, const client_codepage& page) {
  const instance_parameters& p = listener().params;
  GV_INSTANCE_CONFIG c{};
  c.connections = p.CONNECTIONS;
  c.locks = p.LOCKS;
  c.statelocks = p.STATELOCKS;
  c.maxtablelocks = p.MAXTABLELOCKS;
  c.objectlocks = p.OBJECTLOCKS;
  c.timeout = p.TIMEOUT;
  c.minbufsize = p.MINBUFSIZE;
  c.maxbufsize = p.MAXBUFSIZE;
  c.minbufobjects = p.MINBUFOBJECTS;
  c.maxblobsize = p.MAXBLOBSIZE;
  c.blobmem = p.BLOBMEM;
  c.autocommit = p.AUTOCOMMIT;
  c.maxinitialfeats = p.MAXINITIALFEATS;
  c.maxdistinct = p.MAXDISTINCT;
  c.maxstreams = p.MAXSTREAMS;
  c.streampoolsize = p.STREAMPOOLSIZE;
  c.layers = p.LAYERS;
  c.registrations = p.REGISTRATIONS;
  c.rastercolumns = p.RASTERCOLUMNS;
  c.shapeptsbufsize = p.SHAPEPTSBUFSIZE;
  c.attrbufsize = p.ATTRBUFSIZE;
  c.blobbufsize = p.BLOBBUFSIZE;
  c.rasterbufsize = p.RASTERBUFSIZE;
  c.maxarraysize = p.MAXARRAYSIZE;
  c.maxarraybytes = p.MAXARRAYBYTES;
  c.maxtimediff = p.MAXTIMEDIFF;
  std::snprintf(c.home_dir, sizeof c.home_dir, "%s", p.home);
  // The client gets this fixed word in place of a log directory.
  std::snprintf(c.log_dir, sizeof c.log_dir, "%s", "UNUSED");
  std::snprintf(c.tmp_dir, sizeof c.tmp_dir, "%s", p.TEMP);
  // One bound serves all three buffers, so none of them may be smaller than
  // GVB_INSTANCE_STRING_BOUND.
  for (char* text : {c.home_dir, c.log_dir, c.tmp_dir}) page.to_client(text, GVB_INSTANCE_STRING_BOUND);
  c.dbms_id = p.dbms_id;
  c.dbms_properties = p.dbms_properties;
  c.connected_servers = p.server_count;
  c.statecaching = p.STATECACHING;
  c.tcpkeepalive = p.TCPKEEPALIVE;
  c.readonly = p.READONLY;
  XDR_write_gv_instance_config(x, &c);
}

void instance_users(XDR* x, const client_codepage& page) {
  listener_state& l = listener();
  std::vector<GV_INSTANCE_USER> users;
  // Held only while the server table is copied. The writes to the socket come after the unlock, so
  // a slow client does not keep other threads from the table.
  std::unique_lock<std::recursive_mutex> table(l.table_mutex);
  for (const server_entry& s : l.servers) {
    // Leaves out free slots, servers whose start is still in progress and servers without a
    // process entry in shared memory. The count sent later is taken from what remains.
    if (s.pid <= 0 || s.starting || SM_pinfo_find(l.shm, s.pid) == nullptr) continue;
    GV_INSTANCE_USER u{};
    u.pid = s.pid;
    u.connect_time = s.start_time;
    u.xdr_client = s.socket_layout;
    std::snprintf(u.platform, sizeof u.platform, "%.32s", s.platform);
    std::snprintf(u.host_name, sizeof u.host_name, "%.32s", s.client_host);
    std::snprintf(u.user_name, sizeof u.user_name, "%.32s", s.user_name);
    for (char* text : {u.platform, u.host_name, u.user_name}) page.to_client(text, GVB_INSTANCE_NAME_SIZE);
    users.push_back(u);
  }
  table.unlock();
  if (XDR_write_long(x, static_cast<int32_t>(users.size())) != 0) return;
  for (const GV_INSTANCE_USER& u : users)
    if (XDR_write_gv_instance_user(x, &u) != 0) return;
}

void instance_statistics(XDR* x) {
  SM_HANDLE* shm = listener().shm;
  std::vector<GV_INSTANCE_STATS> stats;
  SM_PINFO e{};
  // The scan starts with 1, goes on with 2 until a result other than 0, and is followed by the
  // call with 3 before anything is written to the socket. The values in braces must keep the field
  // order of GV_INSTANCE_STATS.
  for (int rc = SM_pinfo_scan(shm, 1, &e); rc == 0; rc = SM_pinfo_scan(shm, 2, &e))
    stats.push_back({e.server_id, e.features_read, e.features_written, e.requests, e.area_locks,
                     e.partial_buffers_sent, e.buffers_sent, e.buffered_features_sent, e.buffered_kbytes_sent});
  SM_pinfo_scan(shm, 3, nullptr);
  if (XDR_write_long(x, static_cast<int32_t>(stats.size())) != 0) return;
  for (const GV_INSTANCE_STATS& s : stats)
    if (XDR_write_gv_instance_stats(x, &s) != 0) return;
}

// The lock collectors: the display functions call them once per lock in use.
struct lock_report {
  std::vector<GV_INSTANCE_LOCK> layer;
  std::vector<GV_INSTANCE_STATE_LOCK> state;
  std::vector<GV_INSTANCE_TABLE_LOCK> table;
  std::vector<GV_OBJECT_LOCK> object;
  std::vector<GV_INSTANCE_VERSION_LOCK> version;
  // Once this is not 0, collect adds no more records and hands the value back to the function that
  // called the collector.
  int error = 0;
};
// The collectors find their report here and ignore their void* argument. lock_command sets the
// pointer for the length of one command, so a collector may run only on a thread that is inside
// lock_command.
thread_local lock_report* g_report = nullptr;  // commands run on several threads at once

template <typename List, typename Record>
int collect(List& list, const Record& record) {
  if (g_report->error != 0) return g_report->error;
  // Running out of memory is turned into an error code here, so that no exception passes through
  // the lock functions that call the collectors.
  try {
    list.push_back(record);
  } catch (const std::bad_alloc&) {
    g_report->error = GVB_SERVER_NO_MEMORY;
  }
  return g_report->error;
}

int collect_layer_lock(void*, SM_AREA_LOCK* e) {
  return collect(g_report->layer, GV_INSTANCE_LOCK{e->pid, static_cast<int16_t>(e->layer), e->lock_type});
}
int collect_state_lock(void*, SM_STATE_LOCK* e) {
  return collect(g_report->state, GV_INSTANCE_STATE_LOCK{e->pid, e->state_id, e->lock_type});
}
int collect_table_lock(void*, SM_TABLE_LOCK* e) {
  return collect(g_report->table, GV_INSTANCE_TABLE_LOCK{e->pid, e->table_id, e->lock_type});
}
int collect_object_lock(void*, SM_OBJECT_LOCK* e) {
  GV_OBJECT_LOCK lock{};
  lock.pid = e->pid;
  // The lock entry holds only a pid; the user's name comes from the process entry. When there is
  // none, -1 is noted unless an earlier error stands, and lock_command treats that value apart
  // from the others.
  if (const SM_PINFO* owner = SM_pinfo_find(listener().shm, e->pid))
    std::snprintf(lock.owner, sizeof lock.owner, "%.31s", owner->user_name);
  else if (g_report->error == 0)
    g_report->error = -1;
  lock.object_id = e->object_id;
  lock.object_type = e->object_type;
  lock.application_id = e->application;
  lock.lock_mode = e->lock_type;
  return collect(g_report->object, lock);
}
int collect_version_lock(void*, SM_OBJECT_LOCK* e) {
  // Reads the same SM_OBJECT_LOCK entries as collect_object_lock but looks up no owner, so running
  // out of memory is the only error it can cause.
  return collect(g_report->version, GV_INSTANCE_VERSION_LOCK{e->pid, e->object_id, e->lock_type});
}

// Count (or the collectors' error, then nothing) and the records.
template <typename Record, typename Write>
void write_locks(XDR* x, int count, int error, const std::vector<Record>& records, Write write) {
  if (error != 0) {
    XDR_write_long(x, error);
    return;
  }
  if (XDR_write_long(x, count) != 0) return;
  // Bounded by the vector as well as by the count, so the index cannot pass the end of the
  // records.
  for (int i = 0; i < count && i < static_cast<int>(records.size()); ++i)
    if (write(x, &records[static_cast<size_t>(i)]) != 0) return;
}

void lock_command(XDR* x, int code) {
  SM_HANDLE* shm = listener().shm;
  lock_report report;
  // The report lives in this stack frame. Every case therefore leaves by break, not by return, so
  // that the pointer is cleared at the end and does not outlive what it points to.
  g_report = &report;
  switch (code) {
    case 504: {
      const int n = SM_locks_display_used(shm, collect_layer_lock);
      write_locks(x, n, report.error, report.layer, XDR_write_gv_instance_lock);
      break;
    }
    case 505: {
      const int n = SM_state_locks_display_used(shm, collect_state_lock);
      write_locks(x, n, report.error, report.state, XDR_write_gv_instance_state_lock);
      break;
    }
    case 507: {
      const int n = SM_table_locks_display_used(shm, collect_table_lock);
      write_locks(x, n, report.error, report.table, XDR_write_gv_instance_table_lock);
      break;
    }
    case 508: {
      const int n = SM_object_locks_display_used(shm, collect_object_lock);
      // A missing owner (-1) does not replace the answer here, while any other error is sent in
      // place of the count. With n at 0 the count is the whole reply and no list follows.
      if (report.error != 0 && report.error != -1) {
        XDR_write_long(x, report.error);
      } else if (XDR_write_long(x, n) == 0 && n > 0) {
        XDR_write_object_lock_list(x, report.object.data(), static_cast<int32_t>(report.object.size()));
      }
      break;
    }
    case 509: {
      const SM_LOCK_REQUEST example{0, 0, 1, 999};
      SM_object_locks_find_by_example(shm, &example, 1, collect_version_lock, nullptr);
      // The count comes from the records collected, not from the result of the search.
      write_locks(x, static_cast<int>(report.version.size()), 0, report.version,
                  XDR_write_gv_instance_version_lock);
      break;
    }
  }
  g_report = nullptr;
}

void environment_report(XDR* x, const client_codepage& page) {
  std::vector<std::string> entries;
  // Filtered entries are gathered first, because the count sent ahead must leave out the ones held
  // back.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strcmp(*e, "GVB*NULL=") != 0 && !secret_entry(*e)) entries.emplace_back(*e);
  if (XDR_write_long(x, static_cast<int32_t>(entries.size())) != 0) return;
  for (std::string& entry : entries) {
    char text[1024];
    // Works on a copy of at most 1023 characters; a longer entry is cut.
    std::snprintf(text, sizeof text, "%s", entry.c_str());
    page.to_client(text, sizeof text);
    if (XDR_write_string(x, text) != 0) return;
  }
}

void dbtune_command(XDR* x, int socket, int code) {
  const int access = password_prelude(x, socket);
  if (access == kNoAnswer) return;
  // The status goes out whether access was given or not. The client continues with the code page
  // and the file name only after a 0.
  if (XDR_write_long(x, access) != 0 || access != 0) return;
  client_codepage page;
  if (!codepage_handshake(x, &page)) return;
  char name[161] = {};
  if (XDR_read_string(x, name, sizeof name) != 0 || std::strcmp(name, "none") == 0) return;
  page.to_client(name, sizeof name);
  DB_INSTANCE* db = listener().db;
  // Held until the function returns, so the import or export and its reply run for one command at
  // a time on the shared database handle.
  std::lock_guard<std::mutex> one_user(listener().db_mutex);
  // Only files of the instance's etc folder: a name with a separator would reach any path.
  const bool bare = DB_dbtune_file_name_ok(name) != 0;
  if (code == 1050) {
    DBTUNE_FAILED_ROW failed{};
    // A refused name never reaches the database functions; the client gets GVB_INVALID_PARAM_VALUE
    // as the result.
    const int rc = bare ? DB_instance_import_dbtune(db, name, &failed) : GVB_INVALID_PARAM_VALUE;
    if (rc != 0) {
      std::fprintf(stderr, "Error: Importing data from \"%s\" file to DBTUNE Table\n", name);
      std::fprintf(stderr, "Error: %d\n", rc);
    }
    // A 0 ends the reply. After an error three texts follow that describe the failed row; they are
    // empty when the name itself was refused, because failed starts zeroed.
    if (XDR_write_long(x, rc) != 0 || rc == 0) return;
    char texts[3][32];
    std::snprintf(texts[0], 32, "%.31s", failed.keyword);
    std::snprintf(texts[1], 32, "%.31s", failed.parameter);
    std::snprintf(texts[2], 32, "%.31s", failed.config_string);
    for (char* text : texts)
      if (XDR_write_string(x, text) != 0) return;
  } else {
    const int rc = bare ? DB_instance_export_dbtune(db, name) : GVB_INVALID_PARAM_VALUE;
    if (rc != 0) {
      std::fprintf(stderr, "Error: Exporting data from DBTUNE Table to \"%s\" file\n", name);
      std::fprintf(stderr, "Error: %d\n", rc);
    }
    XDR_write_long(x, rc);
  }
}

void kill_server(XDR* x, int socket) {
  char plain[300] = {};
  int32_t clock = 0;
  if (read_password(x, plain, sizeof plain, &clock) != 0) return;
  // The pid comes after the password in the request, and both are read before the check. That is
  // why password_prelude, which checks at once, does not serve here.
  int32_t pid = 0;
  if (XDR_read_long(x, &pid) != 0) return;
  int status = LISTENER_NO_SUCH_SERVER;
  // A pid below 1 is answered as LISTENER_NO_SUCH_SERVER without a password check, so no failure
  // is noted. Otherwise status takes the access result, which is also the reply when it is not 0.
  if (pid >= 1 && (status = peer_admin_access(socket, plain, clock)) == 0) {
    // Only a pid with a process entry in shared memory is passed on to be stopped.
    if (SM_pinfo_find(listener().shm, pid) == nullptr)
      status = LISTENER_NO_SUCH_SERVER;
    else if (SubPrograms_StopProgram(pid) != 0)
      status = -1;
  }
  std::memset(plain, 0, sizeof plain);
  XDR_write_long(x, status);
}

void run_command(XDR* x, int socket, int code) {
  client_codepage page;
  switch (code) {
    case 500:
      if (codepage_handshake(x, &page)) instance_status(x, page);
      return;
    case 501:
    case 502:
    case 506:
      // Paths, users and the environment: another peer gets the refusal in place of the
      // code-page handshake, and nothing else.
      if (!local_report_allowed(socket)) {
        XDR_write_long(x, LISTENER_ACCESS_REFUSED);
        return;
      }
      if (!codepage_handshake(x, &page)) return;
      if (code == 501) instance_config(x, page);
      if (code == 502) instance_users(x, page);
      if (code == 506) environment_report(x, page);
      return;
    case 503:
    case 504:
    case 505:
    case 507:
    case 508:
    case 509:
      // They name server processes, users, layers, tables, states and versions: the instance's
      // own processes and its administrator (its user, on this host) alone see them.
      if (!local_report_allowed(socket)) {
        XDR_write_long(x, LISTENER_ACCESS_REFUSED);
        return;
      }
      if (code == 503) instance_statistics(x);
      else lock_command(x, code);
      return;
    case 600:
    case 601:
    case 602:
    case 604: {
      const int status = password_prelude(x, socket);
      if (status == kNoAnswer) return;
      // The state changes before the status is written, so a client that reads 0 knows the pause,
      // and likewise the resumption or the stop of the servers, has already been carried out or
      // requested.
      if (status == 0 && code == 600) set_accept_state(LISTENER_PAUSED);
      if (status == 0 && code == 601) set_accept_state(LISTENER_ACCEPTING);
      if (status == 0 && code == 604) stop_all_servers();
      XDR_write_long(x, status);
      if (code == 602) {
        // The reply is pushed out before the stop is requested, and the second's wait lets it
        // reach the client before the shutdown begins.
        XDR_flush(x);
        if (status == 0) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          // Set before the request, so that the mark is in place when the stop takes effect.
          listener().stop_by_command = true;
          OS_service_request_stop();
        }
      }
      return;
    }
    case 603:
      kill_server(x, socket);
      return;
    case 606: {
      char ignored[XDR_CHANNEL_STRING_BOUND + 1];
      // The text is read and dropped, and the answer goes out even when the read fails. The reply
      // needs no password and no local peer.
      XDR_read_string(x, ignored, sizeof ignored);
      XDR_write_long(x, LISTENER_INSTANCE_RUNNING);
      return;
    }
    case 1050:
    case 1051:
      dbtune_command(x, socket, code);
      return;
    default:
      return;  // any other code: no answer
  }
}

}  // namespace

// Tests in a fixed order: the database connection (-1), the password, then the clock. A caller
// therefore learns that its clock differs only when its password was right.
int check_admin_access(const char* password, int32_t client_clock) {
  listener_state& l = listener();
  if (!l.connected) return -1;
  // Exact comparison, in a time that does not tell how much of the password matched.
  const std::string& expected = l.admin_password;
  const size_t given_length = std::strlen(password);
  // Starts at 1 when the lengths differ, and the loop only ever adds bits. With "abc" expected and
  // "ab" given, the first two bytes add nothing, the third is compared with 0 and adds 0x63, and
  // the result is 0x63.
  unsigned char difference = given_length == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i)
    difference |= static_cast<unsigned char>(expected[i] ^ (i < given_length ? password[i] : 0));
  // The test for an empty expected password is needed because an empty given text would match it
  // with a difference of 0.
  if (difference != 0 || expected.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kRefusalDelayMs));
    return LISTENER_ACCESS_REFUSED;
  }
  // A negative MAXTIMEDIFF selects the default window. The limit itself is still accepted: with
  // 60, a difference of 60 seconds passes and 61 is refused; with 0, both clocks must show the
  // same second.
  const int32_t window = l.params.MAXTIMEDIFF >= 0 ? l.params.MAXTIMEDIFF : LISTENER_ADMIN_CLOCK_WINDOW;
  if (std::labs(static_cast<long>(std::time(nullptr)) - client_clock) > window) return LISTENER_CLOCK_DIFFERS;
  return 0;
}

void dispatch_admin_command(int socket) {
  int32_t code = 0;
  // The code is read from the socket itself, before the XDR stream exists. A failure here or in
  // creating the stream ends the command without an answer.
  if (GVS_get_admin_command(socket, &code) != 0) return;
  int fd = socket;
  XDR* x = XDR_create(&fd, kSendBuffer, kReceiveBuffer);
  if (x == nullptr) return;
  run_command(x, socket, code);
  XDR_destroy(x, 1);
}
