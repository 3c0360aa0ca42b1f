// The per-connection server's own record and the services its start-up, request loop and
// handlers share: one server_handle per client connection, kept in a guarded process-wide list.
#ifndef GVB_TENDR_SERVER_H
#define GVB_TENDR_SERVER_H

#include <stdint.h>

#include "svrsys/codepage.h"
#include "svrsys/db_context.h"
#include "svrsys/db_message.h"
#include "svrsys/db_records.h"
#include "svrsys/shm/sm_segment.h"
#include "system/chanlsys.h"
#include "system/gvb_records.h"
#include "system/gvb_status.h"

struct shm_transport;

/* Connection kinds (start-up item 2). */
enum {
  TENDR_INHERITED_SOCKET = 1,
  TENDR_OWN_SOCKET = 2,
  TENDR_OWN_SOCKET_REPORTED = 3,
  TENDR_SHARED_MEMORY = 4,
  TENDR_THREADED = 5
};

/* client_connect: no client came within the accept time-out. */
#define TENDR_CLIENT_TIMEOUT (-11)

/* user_trans_begin: a user transaction is open already. */
#define GVB_TRANSACTION_OPEN (-68)

#define TENDR_STREAM_SIZE_WORDS 10
#define TENDR_NAME_SIZE 64
#define TENDR_PATH_SIZE 1024
#define TENDR_RELEASE_TEXT "8.1.1"
#define TENDR_PROTOCOL_RELEASE 81100
#define TENDR_NULL_USER "null=user"
#define TENDR_NULL_INSTANCE "null=instance"
#define TENDR_NO_PASSWORD "voar=bkyhnckx"
/* The read-only code a direct connection passes: the one of current clients. */
#define TENDR_READ_ONLY_CODE (-302)

typedef struct server_handle {
  int32_t server_id;
  int32_t parent_pid;
  int client_socket;
  char client_host[TENDR_NAME_SIZE];
  char user_name[TENDR_NAME_SIZE];
  char instance_name[TENDR_NAME_SIZE];
  int32_t connection_kind;
  int32_t socket_channel_kind;
  int32_t layers;
  int32_t accept_timeout;
  int32_t maxblobsize;
  int32_t blobmem;
  int32_t autocommit;
  int32_t lock_wait; /* LOCKWAIT: seconds a request waits at most for another connection's lock */
  int32_t maxdistinct;
  char home[TENDR_PATH_SIZE];
  char logs[TENDR_PATH_SIZE];
  char temp[TENDR_PATH_SIZE];
  RELEASE release;
  int32_t stream_sizes[TENDR_STREAM_SIZE_WORDS];
  int32_t stream_limits[TENDR_STREAM_SIZE_WORDS];
  int32_t stream_count;
  int32_t next_stream_id;
  int32_t maxstreams;
  int32_t maxarraybytes;
  CODEPAGE_RECORD client_codepage;
  int32_t client_named_codepage;
  char converted_user[TENDR_NAME_SIZE];
  SM_HANDLE* shm;
  SM_PINFO* pinfo;
  int32_t statecaching;
  int32_t threaded;
  int32_t process_mode;
  MESSAGE_CATALOGUE catalogue;
  int32_t has_catalogue;
  int32_t* application_ids;
  int32_t application_id_count;
  int32_t user_transaction;
  DB_XERR xerr;
  int32_t database_open;
  int32_t request_code;
  chanlsys* channel;
  DB_INSTANCE* instance;
  struct server_handle* next;
  int32_t readonly;
  int32_t readonly_code;
  /* OWNERCODESECONDS of the instance's parameters: how long the administrator's maintenance runs
     a table owner's code in one request. */
  int32_t owner_code_seconds;
  /* This server's database connection: its session, transactions and error records. */
  DB_CONNECTION* connection;
  /* The prepared shared-memory transport of connection kind 4 until the channel takes it. */
  struct shm_transport* shm_transport;
  /* The connection's registration cache (obj_registry.h). */
  struct registry_cache* registry;
  /* The connection's batches of row and feature ids drawn per object (obj_id_batches.h). */
  struct id_batches* id_batches;
  /* The connection's streams, in creation order (tendr_stream.h). */
  struct server_stream* streams;
} server_handle;

/* Exit codes of a server (server_exit_code). */
enum {
  TENDR_EXIT_NORMAL = 0,
  TENDR_EXIT_ARGUMENTS = 1,
  TENDR_EXIT_PARENT = 2,
  TENDR_EXIT_DATABASE = 3,
  TENDR_EXIT_SHARED_MEMORY = 4,
  TENDR_EXIT_NO_MEMORY = 5,
  TENDR_EXIT_CHANNEL = 6,
  TENDR_EXIT_LOG_FILES = 7,
  TENDR_EXIT_FIRST_EXCHANGE = 8,
  TENDR_EXIT_REGISTRY = 10,
  TENDR_EXIT_CATALOGUE = 16
};

/* Ends the calling server: its thread in threaded mode, else its process. */
[[noreturn]] void server_exit(int code);
/* Frees every handle of the process-wide list; 0. */
int server_list_free(void);
/* Ends the database session of every server of the process (a stop from the parent). */
int server_list_end_sessions(void);

/* Marks the calling thread as a server thread of a client process until the thread ends: the
   library stays loaded meanwhile, and its unload waits for such threads (tendr_detach.cpp). */
void server_thread_mark(void);

/* Connection services. */
int instance_connect(server_handle* server, const char* user, const char* password, const char* database,
                     const char* admin_database);
int client_attach(server_handle* server, int answer_pipe, int inherited_socket);
int client_connect(server_handle* server, int port_word, int inherited_socket, int answer_pipe);
void send_status(chanlsys* channel, int32_t status);
// A status whose write to the client failed with the error number: a client that is gone ends
// the server at once.
void status_write_failed(int error);
int connection_cleanup(server_handle* server);
int user_trans_begin(server_handle* server);
int user_trans_commit(server_handle* server);
int user_trans_rollback(server_handle* server);
int set_autocommit(server_handle* server, int32_t rows);
DB_XERR* connection_error_get(server_handle* server, DB_XERR* out);
/* Copies the database instance's error record into the connection's. */
void connection_error_capture(server_handle* server);

/* The parent's answer. */
int parent_write_status(server_handle* server, int answer_pipe, int32_t status, int32_t port, int32_t second);
int parent_write_user(server_handle* server, int answer_pipe);
int parent_write_dbms_error(int answer_pipe, const DB_XERR* xerr);

/* Services of the database layer and the connection (callbacks of DB_INSTANCE_CONFIG). */
void connection_config_fill(server_handle* server, DB_INSTANCE_CONFIG* config);
int dbms_get_info(int32_t* dbms_id, int32_t* properties);
int message_get_text(server_handle* server, int32_t code, char* text, int capacity);
server_handle* xerr_clear(server_handle* server);
int application_ids_set(server_handle* server, int32_t* ids, int32_t count);
int registration_is_app_locked(const server_handle* server, const REGISTRATION* registration, int32_t mask);
int id_handlers_init(server_handle* server);

/* Seeding of the shared id allocators, step by step (run in this order, stop at a failure).
   First the sequences every allocator draws from (db_ids.h): made when an instance of an older
   build lacks them (the administrator's right), else found there; a server's start
   (id_sources_init) runs the administrator's upkeep of the objects' guards only while an earlier
   pass left something over, the instance's start (id_sources_start, the listener's) always. */
int id_sources_init(SM_HANDLE* shm, DB_INSTANCE* instance);
int id_sources_start(SM_HANDLE* shm, DB_INSTANCE* instance);
int layer_ids_init(SM_HANDLE* shm, DB_INSTANCE* instance);
int metadata_ids_init(SM_HANDLE* shm, DB_INSTANCE* instance);
int rascol_ids_init(SM_HANDLE* shm, DB_INSTANCE* instance);
int registry_init(SM_HANDLE* shm, DB_INSTANCE* instance);
int version_ids_init(SM_HANDLE* shm, DB_INSTANCE* instance);
int locator_ids_init(SM_HANDLE* shm, DB_INSTANCE* instance);

/* Slot numbers from the instance's sequences (db_ids.h), which every connection of both roads
   and every process shares and no user's statement can hold: a free layer number,
   raster-column number or registration id (the catalogue's numbers marked taken first, its
   registrations cached on the way). Each returns the number or a negative status. */
/* A layer's definition changed in this connection's transaction (its procedure's row, which
   the catalogue's trigger stamps): published to every server once the transaction commits;
   this connection reads the layer again at its next look-up. */
void layer_changed(server_handle* server, int32_t layer_id);
/* A change of the layer that no trigger sees (a truncation, a grant or revoke): a new stamp in
   the connection's transaction, published once it commits. 0, -25, -51 (captured). */
int layer_restamp(server_handle* server, int32_t layer_id);
/* The registration of the names (as parsed; an empty owner matches any) or id as the catalogue
   holds it now: the instance's entry when it carries the registration's current change stamp
   (db_stamps.h), else the catalogue's row, which then enters the table with that stamp, so that
   a registration made or changed by any road is found at once. 0, -220 (by name), -219 (by id)
   or -51. */
int instance_find_registration(server_handle* server, const char* database, const char* owner, const char* table,
                               REGISTRATION* registration);
/* The registration of the names as the catalogue holds it now (names folded as stored), the
   instance's table left as it is. 0, -220 or -51. */
int instance_read_registration(server_handle* server, const char* database, const char* owner, const char* table,
                               REGISTRATION* registration);
int instance_registration_by_id(server_handle* server, int32_t id, REGISTRATION* registration);
/* Every entry of the instance's table brought to its current stamp (made, read again or
   cleared): before a list of the table's registrations. */
void instance_registrations_current(server_handle* server);
int instance_claim_layer_number(server_handle* server);
int instance_claim_rastercolumn_number(server_handle* server);
int instance_claim_registration_id(server_handle* server);

/* Tables and databases. */
int database_list(server_handle* server, int* count, char (**names)[32]);
int database_use(server_handle* server, const char* name);

/* The request loop. */
int read_command(server_handle* server);
void request_loop(server_handle* server);

#endif
