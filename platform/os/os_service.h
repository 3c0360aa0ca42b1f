// The service shell: a service is a program recorded in the key store that runs as a
// foreground daemon. The controlling side creates, deletes, starts, stops (SIGTERM) and queries
// it; the program's side reads its start arguments, reports its state (kept in the key store
// and written to its log) and waits for a stop request (SIGTERM or the stop call).
#ifndef OS_SERVICE_H
#define OS_SERVICE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Service states. */
#define OS_SERVICE_STOPPED 1
#define OS_SERVICE_START_PENDING 2
#define OS_SERVICE_STOP_PENDING 3
#define OS_SERVICE_RUNNING 4
#define OS_SERVICE_CONTINUE_PENDING 5
#define OS_SERVICE_PAUSE_PENDING 6
#define OS_SERVICE_PAUSED 7

/* Results of the controlling side besides 0, numbered as service managers number them. */
#define OS_SVC_ACCESS_DENIED 5
#define OS_SVC_INVALID_ARGUMENT 87
#define OS_SVC_START_FAILED 1053     /* the program could not be started */
#define OS_SVC_ALREADY_RUNNING 1056
#define OS_SVC_NO_SUCH_SERVICE 1060
#define OS_SVC_NOT_ACTIVE 1062
#define OS_SVC_FAILED 1064           /* the key store failed */
#define OS_SVC_EXISTS 1073
#define OS_SVC_MACHINE_UNREACHABLE 1722  /* only this machine's services can be controlled */

/* Key of the store under which each service has its key. */
#define OS_SERVICE_KEY "SYSTEM\\ServiceShell"

/* Environment of a started program: its service name and the descriptor of its arguments. */
#define OS_SERVICE_NAME_ENV "GVB_SERVICE_NAME"
#define OS_SERVICE_ARGS_ENV "GVB_SERVICE_ARGS_FD"

/* Controlling side. machine: null or empty for this machine. */
int OS_service_create(const char* name, const char* display_name, const char* program, const char* dependencies,
                      const char* account);
int OS_service_delete(const char* name);
/* 0 when the service exists on the machine. */
int OS_service_open(const char* machine, const char* name);
int OS_service_query(const char* machine, const char* name, int* state);
/* Starts the program with the arguments; they reach it through a socket that only it holds,
   never through its command line. */
int OS_service_start(const char* machine, const char* name, int argc, const char* const* argv);
/* Asks a running service to stop (SIGTERM): 0, or OS_SVC_NOT_ACTIVE when it is stopped. */
int OS_service_stop(const char* name);

/* Program's side. name: null to take the name given by the controlling side. Reads the start
   arguments when the controlling side started the program (else *argc and *argv stay), installs
   the SIGTERM handler and reports the start-pending state. 0 or -1. */
int OS_service_begin(const char* name, int* argc, char*** argv);
/* Records the state and writes it to the log (standard error unless set). */
void OS_service_report(int state);
void OS_service_set_log(FILE* log);
/* The stop call: the same as SIGTERM. */
void OS_service_request_stop(void);
/* Non-zero once a stop was requested. */
int OS_service_stop_requested(void);
/* Waits up to timeout_ms (negative: without limit) for a stop request: non-zero when one came. */
int OS_service_wait_for_stop(int timeout_ms);
/* Reports the stopped state. */
void OS_service_end(void);

#ifdef __cplusplus
}
#endif

#endif
