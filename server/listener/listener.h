// The listener hubctl: one process owns an instance, lets clients in after the connect
// handshake, starts one per-connection server process for each, keeps the table of its servers,
// handles their ends and answers the administrative commands.
#ifndef GVB_LISTENER_H
#define GVB_LISTENER_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <vector>

#include "svrsys/db_records.h"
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

/* Seconds a peer may keep the worker waiting inside one read or write of the handshake or a
   command: an idle or slow peer never stops admissions for long. */
#define LISTENER_RECEIVE_SECONDS 5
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
};

/* The listener's one process-wide record. */
struct listener_state {
  instance_parameters params{};
  DB_INSTANCE* db = nullptr;
  std::atomic<bool> connected{false};
  SM_HANDLE* shm = nullptr;
  std::vector<server_entry> servers;  // CONNECTIONS entries
  std::atomic<int> accept_state{LISTENER_ACCEPTING};
  int listen_socket = -1;
  std::atomic<int> accepted_socket{-1};
  std::string service_name;
  std::string admin_password;  // plain, for the control commands
  FILE* log = nullptr;
  int wake[2] = {-1, -1};  // the accept loop's wake-up pipe
  std::atomic<bool> stopping{false};
  std::atomic<bool> stop_by_command{false};
  bool child_handling = false;
  bool shared_mutex_held = false;
  std::atomic<bool> running{false};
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
void shutdown_listener();
void stop_listener();
int set_accept_state(int state);

/* The handshake's records. */
int read_client_request(int socket, req4io* request, char (*fields)[257]);
int send_open_result(int socket, open_res* reply);
int check_client_release(const req4io* request);

/* Whether the socket's peer is a process of this host running as this process's user. */
bool peer_is_local_same_user(int socket);

/* Receive and send time-outs on a socket; seconds 0 removes them. */
void set_socket_timeouts(int socket, int seconds);

/* Server start, table and exits. */
int start_server_task(int* socket, int request_type, const char* service, const char* client_host,
                      const char* database, char* user_name, const char* password, char* channel_name,
                      int client_release, bool local_peer, open_res* reply);
int server_table_init();
int server_table_add(const server_entry& entry);
int server_table_remove(int pid);
void server_exit_handler(int pid, int exit_code);
void delete_server_locks(int pid, int server_id);
void stop_all_servers();

/* Administrative commands on an accepted socket. */
void dispatch_admin_command(int socket);
/* 0, -93 (wrong password), -1 (not connected as administrator) or -99 (clocks differ). */
int check_admin_access(const char* password, int32_t client_clock);

#endif
