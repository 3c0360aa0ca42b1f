// The accept loop and the connect handshake: each accepted socket is served on a thread of its
// own, from accept to close, within a time limit, so that no peer delays another; an
// administrative request goes to the command dispatcher, a connect request ends with one server
// process started for the client. Peers are told apart by their identity (a local process's
// account, a remote peer's address): the bounds on peers and starts and the slowing of
// repeated failures hold per identity, so that no identity delays another.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "listener/listener.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_layer.h"
#include "svrsys/shm/subprograms.h"
#include "system/chanlsys.h"
#include "system/gvs_scramble.h"
#include "system/listener_conn.h"
#include "system/xdr_records.h"

namespace {

constexpr int kRequestBodyMax = 512;
constexpr int kReplyBufferSize = 1068;
constexpr int kLowestRelease = 80101;
constexpr int kReleaseBound = 90000;
constexpr int kReleaseNumber = 81100;

int32_t decode_length(const char (&bytes)[4], bool* ok) {
  XDR xdrs;
  xdrmem_create(&xdrs, const_cast<char*>(bytes), 4, XDR_DECODE);
  int32_t value = 0;
  *ok = xdr_int32_t(&xdrs, &value) != 0;
  xdr_destroy(&xdrs);
  return value;
}

using clock_type = std::chrono::steady_clock;

bool refusal_to_log(const peer_identity& who);
void wake_attempts();

// A peer in its handshake or command, once its identity is known. Until its server starts it
// is not authenticated, and a newcomer may take its place (displace_for).
struct peer_seat {
  explicit peer_seat(const peer_identity& identity) : who(identity) {}
  const peer_identity who;
  std::atomic<bool> displaced{false};  // its place went to a newcomer: it counts no more
};

// Each peer from its accept until its socket closes or its server starts: one deadline for the
// whole handshake or command, and its seat.
struct peer_record {
  clock_type::time_point deadline;
  bool watched = true;  // the deadline runs (not while a login waits for its identity's starts)
  std::shared_ptr<peer_seat> seat;  // null until its identity is known
};

// The peers, and how many each identity has.
struct peer_table {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, peer_record> peers;  // by socket
  std::map<peer_identity, int> per_identity;
  int active = 0;        // identified peers
  int unidentified = 0;  // accepted, identity not yet known
};
peer_table g_peers;

// A peer whose time is up: its socket is reset, which ends any read or write of its thread.
void expire_peers() {
  std::lock_guard<std::mutex> lock(g_peers.mutex);
  const auto now = clock_type::now();
  for (auto& [fd, peer] : g_peers.peers)
    if (peer.watched && peer.deadline <= now) shutdown(fd, SHUT_RDWR);
}

// A login that waits for its identity's starts: that is no slowness of the peer, so its
// deadline stops; it may still be displaced.
void unwatch(int fd) {
  std::lock_guard<std::mutex> lock(g_peers.mutex);
  if (const auto found = g_peers.peers.find(fd); found != g_peers.peers.end()) found->second.watched = false;
}

// The login's server starts: the peer leaves the table, displaced no more. False when its
// place went to a newcomer first.
bool settle(int fd) {
  std::lock_guard<std::mutex> lock(g_peers.mutex);
  const auto found = g_peers.peers.find(fd);
  if (found == g_peers.peers.end()) return true;
  if (found->second.seat != nullptr && found->second.seat->displaced) return false;
  g_peers.peers.erase(found);
  return true;
}

void close_socket(int fd, bool shut) {
  {
    std::lock_guard<std::mutex> lock(g_peers.mutex);
    g_peers.peers.erase(fd);  // before the number can be another socket's
  }
  if (shut) shutdown(fd, SHUT_RDWR);
  close(fd);
}

bool local_peer(const peer_identity& who) { return who.local && who.value == static_cast<uint32_t>(geteuid()); }

// A peer is told who it is on its own thread (the socket table is read there, not in the
// accept loop): until then it counts among the peers not yet identified, then in all and
// against its identity. Each count has its bound.
bool admit_peer(int fd) {
  std::lock_guard<std::mutex> lock(g_peers.mutex);
  if (g_peers.unidentified >= LISTENER_PEERS_MAX) return false;
  ++g_peers.unidentified;
  g_peers.peers[fd] = peer_record{clock_type::now() + std::chrono::seconds(LISTENER_PEER_SECONDS), true, nullptr};
  return true;
}

// The peers are full: a newcomer of an identity below its share (the peers in all, divided
// among the identities that have peers) takes the place of a peer not yet authenticated of the
// identity that holds most, when that one holds at least two more than the newcomer's. The
// displaced peer's socket is shut, which ends its thread. Under the table's lock; the
// identity displaced, or none.
std::optional<peer_identity> displace_for(const peer_identity& who, int of_identity) {
  const int share = LISTENER_PEERS_MAX / static_cast<int>(g_peers.per_identity.size());
  if (of_identity >= share) return std::nullopt;
  int victim_fd = -1, most = of_identity + 1;
  const peer_record* victim = nullptr;
  for (const auto& [fd, peer] : g_peers.peers) {
    if (peer.seat == nullptr || peer.seat->displaced || peer.seat->who == who) continue;
    const int held = g_peers.per_identity[peer.seat->who];
    // The identity that holds most, and of it the peer nearest its deadline.
    if (held > most || (victim != nullptr && held == most && peer.deadline < victim->deadline)) {
      most = held;
      victim = &peer;
      victim_fd = fd;
    }
  }
  if (victim == nullptr) return std::nullopt;
  victim->seat->displaced = true;
  --g_peers.per_identity[victim->seat->who];
  --g_peers.active;
  shutdown(victim_fd, SHUT_RDWR);
  return victim->seat->who;
}

std::shared_ptr<peer_seat> admit_identity(int fd, const peer_identity& who) {
  std::unique_lock<std::mutex> lock(g_peers.mutex);
  --g_peers.unidentified;
  int& of_identity = g_peers.per_identity[who];
  std::optional<peer_identity> displaced;
  if (of_identity >= LISTENER_PEERS_PER_IDENTITY ||
      (g_peers.active >= LISTENER_PEERS_MAX && !(displaced = displace_for(who, of_identity)))) {
    if (of_identity == 0) g_peers.per_identity.erase(who);
    g_peers.changed.notify_all();
    return nullptr;
  }
  ++of_identity;
  ++g_peers.active;
  auto seat = std::make_shared<peer_seat>(who);
  g_peers.peers[fd].seat = seat;
  lock.unlock();
  if (displaced) {
    wake_attempts();  // a displaced login that waits for its identity's starts waits no more
    if (refusal_to_log(who))
      log_message("The listener's peers are full: a peer of %s in its handshake gives its place to one of %s.",
                  describe_identity(*displaced).c_str(), describe_identity(who).c_str());
  }
  return seat;
}

// The end of a peer: of its seat, or (seat null) of one whose identity was never admitted.
void peer_done(const peer_seat* seat) {
  std::lock_guard<std::mutex> lock(g_peers.mutex);
  if (seat == nullptr) {
    --g_peers.unidentified;
  } else if (!seat->displaced) {
    if (--g_peers.per_identity[seat->who] <= 0) g_peers.per_identity.erase(seat->who);
    --g_peers.active;
  }
  g_peers.changed.notify_all();
}

clock_type::time_point peer_deadline(int fd) {
  std::lock_guard<std::mutex> lock(g_peers.mutex);
  const auto found = g_peers.peers.find(fd);
  return found != g_peers.peers.end() ? found->second.deadline : clock_type::now();
}

// Failures of each identity and of each user name: how many in a row, the last one, and when
// the identity's next attempt may run.
struct failure_record {
  int count = 0;
  int pending = 0;  // attempts past their turn whose outcome is not known yet
  clock_type::time_point last{}, next_turn{};
};
std::mutex g_failures_mutex;
std::map<peer_identity, failure_record> g_failures;
std::map<std::string, failure_record> g_name_failures;  // by the name in lower case

// The waits of the throttling end early when the listener stops.
std::mutex g_wait_mutex;
std::condition_variable g_wait_stop;

bool stop_wait_until(clock_type::time_point until) {
  std::unique_lock<std::mutex> lock(g_wait_mutex);
  return g_wait_stop.wait_until(lock, until, [] { return listener().stopping.load(); });
}

// The delay after the free failures: 1 s, doubling, at most LISTENER_FAILURE_DELAY_MAX.
clock_type::duration failure_delay(int count) {
  if (count < LISTENER_FREE_FAILURES) return clock_type::duration::zero();
  const int doublings = std::min(count - LISTENER_FREE_FAILURES, 30);
  return std::chrono::seconds(std::min(1LL << doublings, static_cast<long long>(LISTENER_FAILURE_DELAY_MAX)));
}

std::string name_key(const char* user_name) {
  std::string key(user_name != nullptr ? user_name : "");
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

template <typename Key>
void forget_quiet(std::map<Key, failure_record>& records, clock_type::time_point now) {
  for (auto i = records.begin(); i != records.end();)
    i = i->second.pending == 0 && now - i->second.last > std::chrono::seconds(LISTENER_FAILURE_MEMORY_SECONDS)
            ? records.erase(i)
            : std::next(i);
}

// Refusals are logged once a second per identity at most: refused peers cannot flood the log.
bool refusal_to_log(const peer_identity& who) {
  static std::mutex mutex;
  static std::map<peer_identity, clock_type::time_point> last_logged;
  std::lock_guard<std::mutex> lock(mutex);
  const auto now = clock_type::now();
  for (auto i = last_logged.begin(); i != last_logged.end();)
    i = now - i->second >= std::chrono::seconds(1) ? last_logged.erase(i) : std::next(i);
  return last_logged.emplace(who, now).second;
}

// Attempts of one identity that are not logged in yet: at most starts_per_identity() at once,
// from their turn to their answer; a further one waits for one of them to end.
struct attempt_table {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<peer_identity, int> in_progress;
};
attempt_table g_attempts;

bool begin_attempt(const peer_seat& seat, clock_type::time_point deadline) {
  const peer_identity& who = seat.who;
  std::unique_lock<std::mutex> lock(g_attempts.mutex);
  const int most = starts_per_identity();
  if (!g_attempts.changed.wait_until(lock, deadline, [&] {
        return listener().stopping.load() || seat.displaced || g_attempts.in_progress[who] < most;
      }) ||
      listener().stopping || seat.displaced) {
    if (g_attempts.in_progress[who] == 0) g_attempts.in_progress.erase(who);
    return false;
  }
  ++g_attempts.in_progress[who];
  return true;
}

void wake_attempts() {
  std::lock_guard<std::mutex> lock(g_attempts.mutex);
  g_attempts.changed.notify_all();
}

void end_attempt(const peer_identity& who) {
  std::lock_guard<std::mutex> lock(g_attempts.mutex);
  if (--g_attempts.in_progress[who] <= 0) g_attempts.in_progress.erase(who);
  g_attempts.changed.notify_all();
}

// Steps 9 to 13 of the handshake for the second request; the reply's status is the outcome.
void admit_client(int* fd, req4io* second, open_res* reply, const peer_seat& seat, char* channel_name,
                  int* handover) {
  listener_state& l = listener();
  const peer_identity& who = seat.who;
  char plain[300] = {};
  int32_t client_clock = 0;
  const char* key = second->user.second_value;
  const int unscrambled = key[0] == '\0' ? 0 : GVS_string_net2mem(key, plain, &client_clock);
  if (unscrambled < 0 || std::strlen(key) >= sizeof plain + 9) {
    reply->status = unscrambled < 0 ? unscrambled : LISTENER_LOGIN_REFUSED;
    return;
  }
  struct wipe {
    char* text;
    ~wipe() { std::memset(text, 0, 300); }
  } wipe_plain{plain};
  const int32_t window = l.params.MAXTIMEDIFF;
  if (window >= 0 && plain[0] != '\0' && std::labs(static_cast<long>(std::time(nullptr)) - client_clock) > window) {
    reply->status = LISTENER_CLOCK_DIFFERS;
    log_message("The time difference between server and client(%s) > MAXTIMEDIFF.\n", second->user.user_name);
    return;
  }
  // Admission before the login check: a full table answers -7 whatever the login.
  if (l.accept_state != LISTENER_ACCEPTING || l.stopping) {
    reply->status = LISTENER_PAUSED_STATUS;
    return;
  }
  if (!server_table_has_room()) {
    reply->status = LISTENER_TABLE_FULL;
    return;
  }
  // A login names its user and gives its password: never an implicit login of the server.
  const char* user = second->user.user_name;
  if (DB_instance_check_password(plain) != 0 || std::strchr(user, ' ') != nullptr || user[0] == '\0' ||
      plain[0] == '\0') {
    reply->status = LISTENER_LOGIN_REFUSED;
    return;
  }
  const auto deadline = peer_deadline(*fd);
  if (!failure_turn(who, deadline)) {
    // Its identity failed too often: not taken now, and the password is not checked.
    reply->status = LISTENER_NOT_NOW;
    if (refusal_to_log(who))
      log_message("Login of %s from %s not taken now: its turn after repeated failures comes too late.", user,
                  describe_identity(who).c_str());
    return;
  }
  struct turn_end {
    const peer_identity& who;
    ~turn_end() { end_turn(who); }
  } turn{who};
  // Waiting for one of its own identity's starts is no slowness of the peer: its time limit no
  // longer runs, the queue's own bound does.
  unwatch(*fd);
  if (!begin_attempt(seat, clock_type::now() + std::chrono::seconds(LISTENER_START_QUEUE_SECONDS))) {
    reply->status = LISTENER_NOT_NOW;
    if (refusal_to_log(who))
      log_message("Login of %s from %s not taken now: too many of its logins in progress.", user,
                  describe_identity(who).c_str());
    return;
  }
  struct attempt_end {
    const peer_identity& who;
    ~attempt_end() { end_attempt(who); }
  } attempt{who};
  // From here its server looks at the password: the peer is displaced no more.
  if (!settle(*fd)) {
    reply->status = LISTENER_NOT_NOW;
    return;
  }
  server_entry entry;
  entry.start_time = static_cast<int32_t>(std::time(nullptr));
  entry.request_type = second->request_type;
  std::snprintf(entry.platform, sizeof entry.platform, "%s", second->platform);
  std::snprintf(entry.client_host, sizeof entry.client_host, "%s", second->host_name);
  std::snprintf(entry.user_name, sizeof entry.user_name, "%s", user);
  const int slot = server_table_reserve(entry);
  if (slot < 0) {
    reply->status = slot;
    return;
  }
  char user_name[257];
  std::snprintf(user_name, sizeof user_name, "%s", user);
  const int rc = start_server_task(fd, second->request_type, l.service_name.c_str(), second->host_name,
                                   second->database, user_name, plain, channel_name, second->protocol_release,
                                   local_peer(who), reply, slot, handover);
  if (rc != 0) {
    server_table_release(slot, reply->server_pid);
    reply->server_pid = 0;
    log_message("Error (%d):Couldn't Start Server Task.\n", rc);
    std::fprintf(stderr, "Error (%d):Couldn't Start Server Task.\n", rc);
    if (rc == LISTENER_LOGIN_REFUSED) {
      note_failure(who, user);
      throttle_wait(failure_hold(user));  // a name under attack: its failing answers come late
    }
    return;
  }
  note_success(who, user);
  entry.pid = reply->server_pid;
  entry.socket_layout = reply->channel_layout;
  std::snprintf(entry.user_name, sizeof entry.user_name, "%.255s", user_name);
  // A server that ended after its answer has had its end handled (logged, its entry and locks
  // freed) and is not registered; its client keeps the answer and finds the server gone when it
  // attaches, however soon the end came.
  if (server_table_complete(slot, entry) == LISTENER_TABLE_FULL) {
    // Logins of the user that succeeded at the same time took the user's last server.
    SubPrograms_StopProgram(entry.pid);
    server_table_release(slot, entry.pid);
    reply->status = LISTENER_TABLE_FULL;
    reply->server_pid = 0;
  }
}

void serve_connection(int fd, const peer_seat& seat) {
  set_socket_timeouts(fd, LISTENER_RECEIVE_SECONDS);
  char first_fields[5][257] = {}, second_fields[5][257] = {};
  req4io first{};
  if (read_client_request(fd, &first, first_fields) != 0) {
    close_socket(fd, false);
    std::fputs("Could Not Get XDR Request.\n", stderr);
    return;
  }
  if (first.request_type == GVB_REQUEST_ADMIN) {
    dispatch_admin_command(fd);
    close_socket(fd, true);
    return;
  }
  open_res reply{};
  if (check_client_release(&first) != 0) {
    reply.status = LISTENER_RELEASE_REFUSED;
    if (const int sent = send_open_result(fd, &reply)) log_message("ERROR (%d): Could Not Send XDR Result.\n", sent);
    close_socket(fd, true);
    return;
  }
  // The first request's channel name, kept for the second.
  char channel_name[257];
  std::snprintf(channel_name, sizeof channel_name, "%s",
                first.user.second_value[0] != '\0' ? first.user.second_value : SUBPROGRAMS_NO_CHANNEL);
  char nls[64] = {};
  DB_dbms_get_nlsenv(nls);
  std::snprintf(reply.text1, sizeof reply.text1, "%s^%d %s", nls, DB_dbms_get_id(), listener().service_name.c_str());
  if (send_open_result(fd, &reply) != 0) {
    close_socket(fd, false);
    std::fputs("Could Not Send XDR Result\n", stderr);
    return;
  }
  reply = open_res{};
  req4io second{};
  if (read_client_request(fd, &second, second_fields) != 0) {
    close_socket(fd, false);
    std::fputs("Could Not Get XDR Request.\n", stderr);
    return;
  }
  int handover = -1;
  admit_client(&fd, &second, &reply, seat, channel_name, &handover);
  if (const int sent = send_open_result(fd, &reply)) log_message("ERROR (%d): Could Not Send XDR Result.\n", sent);
  // A server that took over the socket waits for the end of its start-up pipe: the client has
  // its reply first.
  if (handover >= 0) close(handover);
  close_socket(fd, reply.status != 0);
}

void serve_peer(int fd) {
  const std::shared_ptr<peer_seat> seat = admit_identity(fd, identify_peer(fd));
  if (seat == nullptr) {
    close_socket(fd, false);  // too many peers at once, or of this identity: this one is turned away
    return;
  }
  serve_connection(fd, *seat);
  peer_done(seat.get());
}

}  // namespace

void set_socket_timeouts(int socket, int seconds) {
  const timeval limit{seconds, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool peer_is_local_same_user(int socket) { return GVS_local_peer_owner(socket) == static_cast<long>(geteuid()); }

uint32_t peer_address(int socket) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) return 0;
  return peer.sin_addr.s_addr;
}

peer_identity identify_peer(int socket) {
  peer_identity who;
  const long owner = GVS_local_peer_owner(socket);
  if (owner >= 0) {
    who.local = true;
    who.value = static_cast<uint32_t>(owner);
  } else {
    who.value = peer_address(socket);
  }
  return who;
}

std::string describe_identity(const peer_identity& who) {
  char text[64];
  if (who.local) {
    std::snprintf(text, sizeof text, "account %u", static_cast<unsigned>(who.value));
  } else {
    in_addr address{who.value};
    char dotted[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    std::snprintf(text, sizeof text, "address %s", dotted);
  }
  return text;
}

bool failure_turn(const peer_identity& who, clock_type::time_point deadline) {
  clock_type::time_point turn;
  {
    std::lock_guard<std::mutex> lock(g_failures_mutex);
    failure_record& r = g_failures[who];
    // Once the identity has failed, its attempts under way count as failures until they end:
    // attempts at once pass freely only as far as its free failures reach.
    if (r.count == 0 || r.count + r.pending < LISTENER_FREE_FAILURES) {
      ++r.pending;
      return true;
    }
    const auto now = clock_type::now();
    const auto delay = failure_delay(std::max(r.count, LISTENER_FREE_FAILURES));
    turn = std::max(r.next_turn, r.count >= LISTENER_FREE_FAILURES ? r.last + delay : now + delay);
    if (turn > deadline) return false;
    // Attempts at once of the identity take their turns one after the other.
    r.next_turn = std::max(turn, now) + delay;
    ++r.pending;
  }
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(turn - clock_type::now());
  if (wait.count() > 0)
    log_message("An attempt of %s waits %lld ms for its turn after repeated failures.", describe_identity(who).c_str(),
                static_cast<long long>(wait.count()));
  if (!stop_wait_until(turn)) return true;
  end_turn(who);
  return false;
}

void end_turn(const peer_identity& who) {
  std::lock_guard<std::mutex> lock(g_failures_mutex);
  const auto found = g_failures.find(who);
  if (found == g_failures.end()) return;
  if (found->second.pending > 0) --found->second.pending;
  if (found->second.count == 0 && found->second.pending == 0) g_failures.erase(found);
}

void note_failure(const peer_identity& who, const char* user_name) {
  std::lock_guard<std::mutex> lock(g_failures_mutex);
  const auto now = clock_type::now();
  // Identities and names quiet for long are forgotten, so the tables stay small.
  forget_quiet(g_failures, now);
  forget_quiet(g_name_failures, now);
  failure_record& r = g_failures[who];
  ++r.count;
  r.last = now;
  if (user_name != nullptr) {
    failure_record& n = g_name_failures[name_key(user_name)];
    ++n.count;
    n.last = now;
  }
}

void note_success(const peer_identity& who, const char* user_name) {
  std::lock_guard<std::mutex> lock(g_failures_mutex);
  if (const auto found = g_failures.find(who); found != g_failures.end()) {
    const int pending = found->second.pending;
    found->second = failure_record{};
    found->second.pending = pending;
  }
  if (user_name != nullptr) g_name_failures.erase(name_key(user_name));
}

std::chrono::milliseconds failure_hold(const char* user_name) {
  std::lock_guard<std::mutex> lock(g_failures_mutex);
  const auto found = g_name_failures.find(name_key(user_name));
  if (found == g_name_failures.end()) return std::chrono::milliseconds::zero();
  // The failure just noted counts as the attempt after the others: the fourth is held 1 s.
  return std::chrono::duration_cast<std::chrono::milliseconds>(failure_delay(found->second.count - 1));
}

void throttle_wait(std::chrono::milliseconds time) {
  if (time.count() > 0) stop_wait_until(clock_type::now() + time);
}

bool end_peers(int seconds) {
  {
    std::lock_guard<std::mutex> lock(g_wait_mutex);
    g_wait_stop.notify_all();
  }
  wake_attempts();
  std::unique_lock<std::mutex> lock(g_peers.mutex);
  const linger reset{1, 0};
  for (auto& [fd, peer] : g_peers.peers) {
    if (!peer.watched) continue;  // a login that waited for its identity's starts is answered
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    shutdown(fd, SHUT_RDWR);
  }
  return g_peers.changed.wait_for(lock, std::chrono::seconds(seconds),
                                  [] { return g_peers.active == 0 && g_peers.unidentified == 0; });
}

int read_client_request(int socket, req4io* request, char (*fields)[257]) {
  char header[4];
  if (CH_readn(socket, header, 4) != 4) return -1;
  bool ok = false;
  const int32_t length = decode_length(header, &ok);
  if (!ok) {
    std::fputs("XDR ERROR: Cannot Convert Request Length\n", stderr);
    return -1;
  }
  if (length < 0 || length > kRequestBodyMax) return -1;
  char body[kRequestBodyMax];
  if (CH_readn(socket, body, length) != length) return -1;
  *request = req4io{};
  request->platform = fields[0];
  request->host_name = fields[1];
  request->database = fields[2];
  request->user.user_name = fields[3];
  request->user.second_value = fields[4];
  XDR xdrs;
  xdrmem_create(&xdrs, body, static_cast<u_int>(length), XDR_DECODE);
  const bool decoded = xdr_req4io(&xdrs, request) != 0;
  xdr_destroy(&xdrs);
  if (!decoded) {
    std::fputs("XDR ERROR: Cannot Convert Request\n", stderr);
    return -1;
  }
  return 0;
}

int send_open_result(int socket, open_res* reply) {
  char body[kReplyBufferSize];
  XDR xdrs;
  xdrmem_create(&xdrs, body, sizeof body, XDR_ENCODE);
  xdr_open_res(&xdrs, reply);  // what does not fit is left out
  const int32_t length = static_cast<int32_t>(xdr_getpos(&xdrs));
  xdr_destroy(&xdrs);
  char header[4];
  XDR head;
  xdrmem_create(&head, header, sizeof header, XDR_ENCODE);
  int32_t word = length;
  xdr_int32_t(&head, &word);
  xdr_destroy(&head);
  const int32_t sent = CH_writen(socket, header, 4);
  if (sent != 4) return sent;
  return CH_writen(socket, body, length) == length ? 0 : -1;
}

int check_client_release(const req4io* request) {
  const int release = request->protocol_release;
  if (release >= kLowestRelease && release < kReleaseBound) return 0;
  if (release < kLowestRelease && release >= kLowestRelease - 9) {
    std::fprintf(stderr, "Internal interface difference, client is at %d, server requires at least %d.\n", release,
                 kLowestRelease);
  } else {
    char digits[16] = {};
    std::snprintf(digits, sizeof digits, "%d", release);
    std::fprintf(stderr,
                 "Client Application Release %c.%c.%c is not compatible with the current GVB Server Release "
                 "%d.%d.%d.\n\n",
                 digits[0], digits[1] ? digits[1] : ' ', digits[1] && digits[2] ? digits[2] : ' ', 8, 1, 1);
  }
  (void)kReleaseNumber;
  return LISTENER_RELEASE_REFUSED;
}

// An accept that fails for want of descriptors or memory is tried again after a pause that
// doubles up to a second, not at once: the waiting connection would make every poll return.
bool accept_failure_lasts(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void accept_loop() {
  listener_state& l = listener();
  SubPrograms_DeathHandling(1);  // server ends are handled as they come, beside everything else
  constexpr int kFirstPauseMs = 10, kLongestPauseMs = 1000;
  int pause_ms = 0;     // 0: the listening socket is watched
  long failures = 0;    // accepts failed in a row
  while (!l.stopping) {
    pollfd watch[2] = {{l.wake[0], POLLIN, 0}, {l.listen_socket, POLLIN, 0}};
    const int ready = poll(watch, pause_ms > 0 ? 1 : 2, pause_ms > 0 ? pause_ms : 250);
    expire_peers();
    reap_adopted_servers();
    if (l.stopping) break;
    if (pause_ms == 0 && (ready < 1 || !(watch[1].revents & POLLIN))) continue;
    const int fd = accept4(l.listen_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (!accept_failure_lasts(error)) {
        pause_ms = 0;
        continue;
      }
      if (failures++ == 0) log_message("Accepting a connection failed (%s): trying again after a pause.", std::strerror(error));
      pause_ms = pause_ms == 0 ? kFirstPauseMs : std::min(pause_ms * 2, kLongestPauseMs);
      continue;
    }
    if (failures > 0) log_message("Accepting connections again after %ld failed accepts.", failures);
    failures = 0;
    pause_ms = 0;
    std::fflush(stderr);
    std::fflush(stdout);
    if (!admit_peer(fd)) {
      close(fd);  // too many peers at once: this one is turned away
      continue;
    }
    try {
      std::thread(serve_peer, fd).detach();
    } catch (const std::system_error&) {
      close_socket(fd, true);
      peer_done(nullptr);
    }
  }
}
