// The accept loop and the connect handshake: each accepted socket is served on a thread of its
// own, from accept to close, within a time limit, so that no peer delays another; an
// administrative request goes to the command dispatcher, a connect request ends with one server
// process started for the client. Repeated failures of one address are slowed down here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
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

// The peers in their handshake or command: each socket's deadline (until its server starts),
// and how many come from each address.
struct peer_table {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, clock_type::time_point> deadlines;
  std::map<uint32_t, int> per_address;
  int active = 0;
};
peer_table g_peers;

// A peer whose time is up: its socket is reset, which ends any read or write of its thread.
void expire_peers() {
  std::lock_guard<std::mutex> lock(g_peers.mutex);
  const auto now = clock_type::now();
  for (auto& [fd, deadline] : g_peers.deadlines)
    if (deadline <= now) shutdown(fd, SHUT_RDWR);
}

// The socket leaves the watch: its server takes it over, or it is closed.
void unwatch(int fd) {
  std::lock_guard<std::mutex> lock(g_peers.mutex);
  g_peers.deadlines.erase(fd);
}

void close_socket(int fd, bool shut) {
  unwatch(fd);
  if (shut) shutdown(fd, SHUT_RDWR);
  close(fd);
}

bool admit_peer(int fd, uint32_t address) {
  std::lock_guard<std::mutex> lock(g_peers.mutex);
  int& from_address = g_peers.per_address[address];
  if (g_peers.active >= LISTENER_PEERS_MAX || from_address >= LISTENER_PEERS_PER_ADDRESS) {
    if (from_address == 0) g_peers.per_address.erase(address);
    return false;
  }
  ++from_address;
  ++g_peers.active;
  g_peers.deadlines[fd] = clock_type::now() + std::chrono::seconds(LISTENER_PEER_SECONDS);
  return true;
}

void peer_done(uint32_t address) {
  std::lock_guard<std::mutex> lock(g_peers.mutex);
  if (--g_peers.per_address[address] <= 0) g_peers.per_address.erase(address);
  --g_peers.active;
  g_peers.changed.notify_all();
}

clock_type::time_point peer_deadline(int fd) {
  std::lock_guard<std::mutex> lock(g_peers.mutex);
  const auto found = g_peers.deadlines.find(fd);
  return found != g_peers.deadlines.end() ? found->second : clock_type::now();
}

// Failures of each address: how many in a row, the last one, and when the next attempt may run.
struct failure_record {
  int count = 0;
  clock_type::time_point last{}, next_turn{};
};
std::mutex g_failures_mutex;
std::map<uint32_t, failure_record> g_failures;

// Steps 9 to 13 of the handshake for the second request; the reply's status is the outcome.
void admit_client(int* fd, req4io* second, open_res* reply, bool local_peer, char* channel_name, int* handover) {
  listener_state& l = listener();
  char plain[300] = {};
  int32_t client_clock = 0;
  const char* key = second->user.second_value;
  const int unscrambled = key[0] == '\0' ? 0 : GVS_string_net2mem(key, plain, &client_clock);
  if (unscrambled < 0 || std::strlen(key) >= sizeof plain + 9) {
    reply->status = unscrambled < 0 ? unscrambled : LISTENER_LOGIN_REFUSED;
    return;
  }
  const int32_t window = l.params.MAXTIMEDIFF;
  if (window >= 0 && plain[0] != '\0' && std::labs(static_cast<long>(std::time(nullptr)) - client_clock) > window) {
    reply->status = LISTENER_CLOCK_DIFFERS;
    log_message("The time difference between server and client(%s) > MAXTIMEDIFF.\n", second->user.user_name);
    return;
  }
  if (l.accept_state != LISTENER_ACCEPTING || l.stopping) {
    reply->status = LISTENER_PAUSED_STATUS;
    return;
  }
  // A login names its user and gives its password: never an implicit login of the server.
  const char* user = second->user.user_name;
  if (DB_instance_check_password(plain) != 0 || std::strchr(user, ' ') != nullptr || user[0] == '\0' ||
      plain[0] == '\0') {
    reply->status = LISTENER_LOGIN_REFUSED;
    std::memset(plain, 0, sizeof plain);
    return;
  }
  const uint32_t address = peer_address(*fd);
  if (!failure_turn(address, peer_deadline(*fd))) {
    reply->status = LISTENER_LOGIN_REFUSED;  // its address failed too often: no server for it now
    std::memset(plain, 0, sizeof plain);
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
    std::memset(plain, 0, sizeof plain);
    return;
  }
  unwatch(*fd);  // from here on the start's own bounds hold
  char user_name[257];
  std::snprintf(user_name, sizeof user_name, "%s", user);
  const int rc = start_server_task(fd, second->request_type, l.service_name.c_str(), second->host_name,
                                   second->database, user_name, plain, channel_name, second->protocol_release,
                                   local_peer, reply, slot, handover);
  std::memset(plain, 0, sizeof plain);
  if (rc == LISTENER_LOGIN_REFUSED) note_failure(address);
  if (rc == 0) note_success(address);
  if (rc != 0) {
    server_table_release(slot, reply->server_pid);
    reply->server_pid = 0;
    log_message("Error (%d):Couldn't Start Server Task.\n", rc);
    std::fprintf(stderr, "Error (%d):Couldn't Start Server Task.\n", rc);
    return;
  }
  entry.pid = reply->server_pid;
  entry.socket_layout = reply->channel_layout;
  std::snprintf(entry.user_name, sizeof entry.user_name, "%.255s", user_name);
  if (server_table_complete(slot, entry) != 0) {
    log_message("Number of servers has reached max. servers %d\n", l.params.server_count);
    reply->status = -1;
  }
}

void serve_connection(int fd) {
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
  admit_client(&fd, &second, &reply, peer_is_local_same_user(fd), channel_name, &handover);
  if (const int sent = send_open_result(fd, &reply)) log_message("ERROR (%d): Could Not Send XDR Result.\n", sent);
  // A server that took over the socket waits for the end of its start-up pipe: the client has
  // its reply first.
  if (handover >= 0) close(handover);
  close_socket(fd, reply.status != 0);
}

void serve_peer(int fd, uint32_t address) {
  serve_connection(fd);
  peer_done(address);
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

bool failure_turn(uint32_t address, clock_type::time_point deadline) {
  clock_type::time_point turn;
  {
    std::lock_guard<std::mutex> lock(g_failures_mutex);
    const auto found = g_failures.find(address);
    if (found == g_failures.end() || found->second.count < LISTENER_FREE_FAILURES) return true;
    failure_record& r = found->second;
    const int doublings = std::min(r.count - LISTENER_FREE_FAILURES, 30);
    const auto delay = std::chrono::seconds(std::min(1LL << doublings, static_cast<long long>(LISTENER_FAILURE_DELAY_MAX)));
    turn = std::max(r.next_turn, r.last + delay);
    if (turn > deadline) return false;
    // Attempts at once from the address take their turns one after the other.
    r.next_turn = std::max(turn, clock_type::now()) + delay;
  }
  std::this_thread::sleep_until(turn);
  return true;
}

void note_failure(uint32_t address) {
  std::lock_guard<std::mutex> lock(g_failures_mutex);
  const auto now = clock_type::now();
  // Addresses quiet for long are forgotten, so the table stays small.
  for (auto i = g_failures.begin(); i != g_failures.end();)
    i = now - i->second.last > std::chrono::seconds(LISTENER_FAILURE_MEMORY_SECONDS) ? g_failures.erase(i) : std::next(i);
  failure_record& r = g_failures[address];
  ++r.count;
  r.last = now;
}

void note_success(uint32_t address) {
  std::lock_guard<std::mutex> lock(g_failures_mutex);
  g_failures.erase(address);
}

bool end_peers(int seconds) {
  std::unique_lock<std::mutex> lock(g_peers.mutex);
  const linger reset{1, 0};
  for (auto& [fd, deadline] : g_peers.deadlines) {
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    shutdown(fd, SHUT_RDWR);
  }
  return g_peers.changed.wait_for(lock, std::chrono::seconds(seconds), [] { return g_peers.active == 0; });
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

void accept_loop() {
  listener_state& l = listener();
  SubPrograms_DeathHandling(1);  // server ends are handled as they come, beside everything else
  while (!l.stopping) {
    pollfd watch[2] = {{l.listen_socket, POLLIN, 0}, {l.wake[0], POLLIN, 0}};
    const int ready = poll(watch, 2, 250);
    expire_peers();
    reap_adopted_servers();
    if (l.stopping) break;
    if (ready < 1 || !(watch[0].revents & POLLIN)) continue;
    const int fd = accept4(l.listen_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::fflush(stderr);
    std::fflush(stdout);
    const uint32_t address = peer_address(fd);
    if (!admit_peer(fd, address)) {
      close(fd);  // too many peers at once: this one is turned away, the others go on
      continue;
    }
    try {
      std::thread(serve_peer, fd, address).detach();
    } catch (const std::system_error&) {
      close_socket(fd, true);
      peer_done(address);
    }
  }
}
