// Child processes: started with posix_spawn, watched through process descriptors and reaped
// with waitpid; liveness of any process by its id.
#ifndef OS_PROCESS_H
#define OS_PROCESS_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts path with argv (null-terminated, argv[0] included) in the caller's environment (less
   the password variables, OS_env_is_secret) and directory. The child receives, besides its standard streams, the descriptors of
   inherit[i] at the numbers child_fd[i] (count pairs; every other descriptor of the caller that
   is close-on-exec stays closed). 0 with the child's id, or -1 with errno set. */
int OS_process_spawn(const char* path, char* const argv[], const int* inherit,
                     const int* child_fd, int count, pid_t* pid);

/* The environment variables that carry a password (GVB_ADMIN_PASSWORD, PGPASSWORD): no child
   started here inherits them. 1 when entry ("NAME=value") is one of them, else 0. */
int OS_env_is_secret(const char* entry);

/* Reads a password from the environment and removes it there, then marks the process as not
   dumpable (OS_process_hide_memory). A copy to release with free(), or null when unset. */
char* OS_env_take_secret(const char* name);

/* Marks the process as not dumpable while it holds a password: no core file, and no other
   process of the same user may trace it or read its memory. 0, or -1 with errno set. */
int OS_process_hide_memory(void);

/* A descriptor that becomes readable when the child ends (close it with close(2)), or -1 when
   the system offers none; the caller then polls OS_process_reap. */
int OS_process_watch(pid_t pid);

/* Reaps an ended child without waiting: 1 with its exit code (a child ended by signal s gives
   128 + s), 0 while it runs, -1 when pid is not a child of the caller. */
int OS_process_reap(pid_t pid, int* exit_code);

/* 1 when a process of that id exists (also one of another user), else 0. */
int OS_process_alive(pid_t pid);

/* The start time of a process of that id in clock ticks after the machine's boot (field 22 of
   /proc/<pid>/stat), which tells a process from a later one of the same id; -1 when no such
   process is seen. */
long long OS_process_start_ticks(pid_t pid);

/* The id of the machine's current boot (/proc/sys/kernel/random/boot_id, 36 characters), read
   once per process, into out (at least 37 bytes): 0, or -1 with out empty when the system does
   not tell it. */
int OS_boot_id(char* out, size_t size);

/* Ends the process at once (SIGKILL): 0 or -1. */
int OS_process_kill(pid_t pid);

#ifdef __cplusplus
}
#endif

#endif
