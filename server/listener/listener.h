// The listener hubctl: one process owns an instance, lets clients in after the connect
// handshake, starts one per-connection server process for each, keeps the table of its servers,
// handles their ends and answers the administrative commands.
#ifndef GVB_LISTENER_H
#define GVB_LISTENER_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "svrsys/db_records.h"
#include "svrsys/db_stamps.h"
#include "svrsys/shm/sm_segment.h"
#include "system/gvb_records.h"
#include "system/gvs_instance_params.h"

#define LISTENER_PROGRAM "hubctl"
#define LISTENER_RELEASE_TEXT "8.1.1"
#define LISTENER_DEFAULT_SERVICE "tuvo_gvb"
#define LISTENER_SERVER_PROGRAM "tendr"
/* The administrator's database password: a file of the service user, mode 0600, under etc. */
#define LISTENER_PASSWORD_FILE "gvb_dba.password"
#define LISTENER_ACCEPTING 1
#define LISTENER_PAUSED 2

/* Event-log ids. */
#define LISTENER_EVENT_RUNNING 105
#define LISTENER_EVENT_STOPPED 108
#define LISTENER_EVENT_NO_PASSWORD 109
#define LISTENER_EVENT_START_FAILED 110

/* Statuses of the handshake and the commands. */
#define LISTENER_RELEASE_REFUSED (-88)
#define LISTENER_TABLE_FULL (-7)
#define LISTENER_PAUSED_STATUS (-8)
#define LISTENER_LOGIN_REFUSED (-9)
#define LISTENER_ACCESS_REFUSED (-93)
#define LISTENER_NO_SUCH_SERVER (-97)
#define LISTENER_CLOCK_DIFFERS (-99)
#define LISTENER_NO_HOME (-106)
#define LISTENER_SHARED_MUTEX_FAILED (-109)
#define LISTENER_INSTANCE_RUNNING (-209)

/* Seconds a peer may take for one read or write of the handshake or a command. */
#define LISTENER_RECEIVE_SECONDS 5
/* Seconds a peer may take for its whole handshake up to the server's start, or for a whole
   command: a slow peer holds only its own thread, and not for long. */
#define LISTENER_PEER_SECONDS 10
/* Seconds a login may wait for one of its identity's starts in progress to end. */
#define LISTENER_START_QUEUE_SECONDS 60
/* Peers in their handshake or command at once: in all, and of one identity (peer_identity).
   When all are there, a newcomer of an identity below its share takes the place of a peer not
   yet authenticated of the identity that holds most. */
#define LISTENER_PEERS_MAX 1024
#define LISTENER_PEERS_PER_IDENTITY 256
/* Failed logins or administrator passwords of one identity that pass unhindered; each further
   one waits twice as long as the one before (from 1 s, at most LISTENER_FAILURE_DELAY_MAX s),
   until a success or LISTENER_FAILURE_MEMORY_SECONDS without a failure. The failures of a user
   name hold back the failing answers for that name in the same steps; a correct login is never
   held. */
#define LISTENER_FREE_FAILURES 3
#define LISTENER_FAILURE_DELAY_MAX 16
#define LISTENER_FAILURE_MEMORY_SECONDS 600
/* Status of a login or command whose identity's turn comes after its time limit: the listener
   does not take it now (the password was not checked). */
#define LISTENER_NOT_NOW LISTENER_PAUSED_STATUS
#define LISTENER_ADMIN_NOT_NOW (-1)
/* Clock window of the control commands when MAXTIMEDIFF does not set one. */
#define LISTENER_ADMIN_CLOCK_WINDOW 300

/* One server the listener started. */
struct server_entry {
  int32_t pid = 0;  // 0: a free entry
  int32_t start_time = 0;
  int32_t request_type = 0;
  int32_t socket_layout = 0;
  char platform[256] = {};
  char client_host[256] = {};
  char user_name[256] = {};
  bool starting = false;  // reserved for a start in progress: not registered yet
  bool adopted = false;   // a server of a listener that died: watched by its process id
};

/* The listener's one process-wide record. */
struct listener_state {
  instance_parameters params{};
  DB_INSTANCE* db = nullptr;
  std::atomic<bool> connected{false};
  SM_HANDLE* shm = nullptr;
  DB_STAMP_WATCHER* stamps = nullptr;  // the watcher of the instance's change stamps (db_stamps.h)
  std::vector<server_entry> servers;  // CONNECTIONS entries
  std::recursive_mutex table_mutex;    // the server table, between peers' threads and exit handling
  std::mutex db_mutex;                 // the administrator's database connection
  std::atomic<int> accept_state{LISTENER_ACCEPTING};
  int listen_socket = -1;

  std::string service_name;
  std::string admin_password;  // plain, for the control commands
  FILE* log = nullptr;
  int wake[2] = {-1, -1};  // the accept loop's wake-up pipe
  std::atomic<bool> stopping{false};
  std::atomic<bool> stop_by_command{false};
  bool child_handling = false;
  std::atomic<bool> running{false};
  // What the start-failed event names should the start-up step under way fail: each step sets it
  // as it begins, and the service's worker writes the one event for whichever step failed.
  std::string start_failure;
};

listener_state& listener();

/* The administrator's password from <home>/etc/gvb_dba.password: a regular file of this user,
   not a link, that neither group nor others may read. Empty when there is none. */
std::string read_admin_password_file(const char* home);

/* The listener log: "<ctime without its line end> - <message>\n", unbuffered. */
void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Start-up up to the listening socket (returns 0 when it listens), the accept loop (returns
   when a stop was asked for), and the shutdown. */
int listener_main(int argc, char** argv);
void accept_loop();
/* Shutdown: resets every peer still in its handshake or command and waits, at most the given
   seconds, for their threads to end: true when none is left. */
bool end_peers(int seconds);
void shutdown_listener();
void stop_listener();
int set_accept_state(int state);

/* The handshake's records. */
int read_client_request(int socket, req4io* request, char (*fields)[257]);
int send_open_result(int socket, open_res* reply);
int check_client_release(const req4io* request);

/* Who a peer is: a process of this host by the operating-system account that owns its socket,
   any other peer (or a local one whose owner cannot be told) by its IPv4 address. */
struct peer_identity {
  bool local = false;
  uint32_t value = 0;  // the account's uid, or the address in network order
  bool operator<(const peer_identity& other) const {
    return local != other.local ? local < other.local : value < other.value;
  }
  bool operator==(const peer_identity& other) const { return local == other.local && value == other.value; }
};
peer_identity identify_peer(int socket);
/* "account 1000" or "address 192.0.2.7", for the log. */
std::string describe_identity(const peer_identity& who);

/* Whether the socket's peer is a process of this host running as this process's user. */
bool peer_is_local_same_user(int socket);

/* The peer's IPv4 address (network order), or 0. */
uint32_t peer_address(int socket);

/* Slows repeated failures of one identity down without delaying any other: waits for the
   identity's turn; false (at once) when that turn comes after the deadline or the listener
   stops. After true the attempt counts as under way until end_turn. */
bool failure_turn(const peer_identity& who, std::chrono::steady_clock::time_point deadline);
void end_turn(const peer_identity& who);
/* A failure of the identity (and of the user name, when one is given); a success clears both. */
void note_failure(const peer_identity& who, const char* user_name);
void note_success(const peer_identity& who, const char* user_name);
/* How long the failing answer of a login for this name is held back, by the name's failures. */
std::chrono::milliseconds failure_hold(const char* user_name);
/* Waits the time, or less when the listener stops. */
void throttle_wait(std::chrono::milliseconds time);

/* Receive and send time-outs on a socket; seconds 0 removes them. */
void set_socket_timeouts(int socket, int seconds);

/* Server start, table and exits. A start runs in a table entry reserved for it (slot); with
   channel kind 1 *handover is the start-up pipe that the caller closes once the client has its
   reply: the server waits for that before it talks on the socket. */
int start_server_task(int* socket, int request_type, const char* service, const char* client_host,
                      const char* database, char* user_name, const char* password, char* channel_name,
                      int client_release, bool local_peer, open_res* reply, int slot, int* handover);
int server_table_init();
/* Whether the table has a free entry. */
bool server_table_has_room();
/* Reserves an entry for a start: its index, or -7 when the table is full or the named user
   already has every server one user may have (only servers whose login succeeded count). */
int server_table_reserve(const server_entry& entry);
void server_table_started(int slot, int pid);
/* Registers the started server in its entry: 0, -1 when it has ended meanwhile, or -7 when its
   user has meanwhile got every server one user may have (the entry stays for the caller to
   release). */
int server_table_complete(int slot, const server_entry& entry);
void server_table_release(int slot, int pid);
int server_table_add(const server_entry& entry);
int server_table_remove(int pid);
/* MAXUSERSERVERS, or 0: no limit for one user besides CONNECTIONS. */
int user_server_limit();
/* Starts not yet logged in that one identity may have at once: a quarter of CONNECTIONS. */
int starts_per_identity();
void server_exit_handler(int pid, int exit_code);
/* The exit callback of the child-program watcher: the exit handling under the table's lock. */
void server_exit_locked(int pid, int exit_code);
/* Servers of a listener that died, found in the segment taken over: registered and watched;
   reap_adopted_servers frees what each left once its process has gone. */
void adopt_servers();
void reap_adopted_servers();
void delete_server_locks(int pid, int server_id);
void stop_all_servers();

/* Administrative commands on an accepted socket. */
void dispatch_admin_command(int socket);
/* 0, -93 (wrong password), -1 (not connected as administrator) or -99 (clocks differ). */
int check_admin_access(const char* password, int32_t client_clock);

#endif
