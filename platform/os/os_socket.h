// Stream sockets over BSD sockets. Failures keep their cause per thread in the system's own
// socket error numbering (the numbers the channel and listener code test and print).
#ifndef OS_SOCKET_H
#define OS_SOCKET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OS_INVALID_SOCKET (-1)

/* Socket error numbers, each standing for its POSIX cause. */
#define OS_SOCKERR_INTERRUPTED 4                 /* EINTR */
#define OS_SOCKERR_ADDRESS_NOT_AVAILABLE 10049   /* EADDRNOTAVAIL */
#define OS_SOCKERR_NETWORK_UNREACHABLE 10051     /* ENETUNREACH */
#define OS_SOCKERR_CONNECTION_RESET 10054        /* ECONNRESET, EPIPE */
#define OS_SOCKERR_TIMED_OUT 10060               /* ETIMEDOUT */
#define OS_SOCKERR_CONNECTION_REFUSED 10061      /* ECONNREFUSED */
#define OS_SOCKERR_HOST_UNREACHABLE 10065        /* EHOSTUNREACH */

/* The socket error number of a POSIX error number; causes without a number of their own keep
   their POSIX value. */
int OS_socket_error_from_errno(int posix_error);

/* The error number of the calling thread's last failed socket operation (0 when none failed). */
int OS_socket_last_error(void);

/* Sends up to count bytes with one system call (interrupted calls are repeated, a closed peer
   raises no signal): the bytes sent, or -1. */
int32_t OS_socket_send(int socket, const void* bytes, int32_t count);

/* Receives up to count bytes with one system call (interrupted calls are repeated): the bytes
   received, 0 when the peer has closed the connection, or -1. */
int32_t OS_socket_recv(int socket, void* buffer, int32_t count);

/* Waits up to timeout_ms (0: just looks) for the socket to become readable: 1 readable
   (data or end of stream), 0 not, -1 error. */
int OS_socket_wait_readable(int socket, int32_t timeout_ms);

/* Closes a socket: 0 or -1. */
int OS_socket_close(int socket);

/* A connected pair of local stream sockets: 0, or -1. */
int OS_socket_pair(int sockets[2]);

/* A listening TCP socket on the given IPv4 address ("127.0.0.1"; null: every address) and port
   (0: any free port, reported through bound_port when it is not null): the socket, or -1. */
int OS_tcp_listen(const char* address, uint16_t port, uint16_t* bound_port);

/* Accepts one connection (interrupted waits are repeated): the connected socket, or -1. */
int OS_tcp_accept(int listener);

/* Connects to host (a name or an IPv4 address) and port: the connected socket, or -1. */
int OS_tcp_connect(const char* host, uint16_t port);

#ifdef __cplusplus
}
#endif

#endif
