// The client side of the first contact with an instance's listener: the framing of its request
// and reply records (a 4-byte XDR length, then the XDR body), finding and connecting to the
// listener, administrative commands, the ping, starting the listener, and the host, service
// and local-time look-ups around them.
#ifndef LISTENER_CONN_H
#define LISTENER_CONN_H

#include <stdint.h>
#include <time.h>

#include "system/chanlsys.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sockaddr_in;
struct hostent;
struct servent;

#define GVB_DEFAULT_INSTANCE "tuvo_gvb"
#define GVB_DEFAULT_PORT 5151
#define GVB_DEFAULT_CONNECT_ATTEMPTS 4
#define GVB_LISTENER_PROGRAM "hubctl"
#define GVB_XDR_REQUEST_BUFFER_SIZE 1024
#define GVB_XDR_REPLY_BUFFER_SIZE 1068
#define GVB_ASV_COMMAND_BOUND 1024

/* Administrative command codes. */
#define GVB_ADMIN_PING 0
#define GVB_ADMIN_REMOTE_START 606

/* Results of this module. */
#define GVB_HOST_NOT_FOUND (-100)
#define GVB_NO_LISTENER (-101)      /* the host refuses or resets the connection */
#define GVB_NO_SERVICE_ENTRY (-102) /* an instance name without a service entry */
#define GVB_NO_HOME_DIRECTORY (-106)
#define GVB_NO_LISTENER_PROGRAM (-131)

/* Framing. Each returns 0, or -10 when the record does not fit its buffer or the bytes did not
   all go. */
int GVS_send_xdr_request(int socket, req4io* request);
int GVS_send_asvxdr_request(int socket, asvreq4io* request);
int GVS_send_asv_command(int socket, char** text);
/* Reads a reply: 0; -10 for a short read, a length beyond the reply buffer or a body that
   reads as neither reply form; -88 for the length 1 (the listener refuses the release). An
   older listener's reply fills the first nine items and the server status with its status. */
int GVS_retrieve_xdr_result(int socket, open_res* reply);

/* Fills family, port (network order) and the host's address; a dotted IPv4 address is taken as
   it is, any other host is resolved by name. 0, or -100. */
int GVS_make_inet_socket_addr(uint16_t port, const char* host, struct sockaddr_in* address, int* length);
/* Replaces the socket by a duplicate that child processes inherit: 0, or -10 (the socket stays). */
int GVS_make_socket_inheritable(int* socket);
/* The uid owning the other end of a connected TCP socket when that end is a socket of this host
   (reached through a loopback address or this end's own address); -1 when it cannot be told,
   GVB_PEER_ON_OTHER_HOST (-2) for an end on another host. */
#define GVB_PEER_ON_OTHER_HOST (-2)
long GVS_local_peer_owner(int socket);
/* Connects to the instance's listener on host: 0 with the socket, or -102, -100, -101, -10, -1. */
int GVS_connect_to_rizez(const char* host, const char* instance, int* socket);
/* Connects and sends the administrative command 0: the connect failure or the command's result. */
int GVS_ping_rizez(const char* host, const char* instance);
/* Sends the administrative request and the command code: 0, or -10. */
int GVS_rizez_command(int socket, int32_t code);
/* The listener's side: reads a command code: 0, or -10. */
int GVS_get_admin_command(int socket, int32_t* code);
/* Starts the listener's service on this host: 0, -106, -131, a scrambling failure, or -1. */
int GVS_start_rizez(const char* home, const char* text, const char* service);
/* Starts the listener on another host: 0, -209, -1, -101, -102, -100, -10, -13, -88, or the
   listener's answer. */
int GVS_start_remote_rizez(const char* host, const char* service, const char* text);

struct hostent* GVS_GetHostByName(const char* name, void* buffer, int size);
struct hostent* GVS_GetHostByAddr(const void* address);
/* "port:N" (any case, N > 0) gives port N without the services database; other names are
   looked up there, and a bare number N > 0 that is not found gives port N. The caller's record
   is filled in those two cases and returned; else the database's record, or null. */
struct servent* GVS_GetServByName(const char* name, const char* protocol, struct servent* record, char* buffer);
/* The local broken-down time of *time_value copied into out: out, or null. */
GV_DATE* GVS_localtime(const time_t* time_value, GV_DATE* out);

#ifdef __cplusplus
}

#include <sys/socket.h>
namespace gvb {
// Replaces the connect call of the listener connection (null: the system's connect), so that
// tests can give results a loopback connect cannot produce (time-outs, interruptions). The
// replacement returns 0 or -1 with errno set.
using connect_function = int (*)(int socket, const struct sockaddr* address, socklen_t length);
void set_listener_connect_for_tests(connect_function function);
}  // namespace gvb
#endif

#endif
