// Child programs of the listener and their ends; the stop object of a started server; temporary
// files.
//
// The parent starts each server with a fresh pair of unnamed pipes that only it and the child
// hold, and a stop object that only the instance's user can open. A watcher thread learns of
// every child's end and reports it once to the death callback with the child's exit code.
#ifndef SUBPROGRAMS_H
#define SUBPROGRAMS_H

#ifdef __cplusplus
extern "C" {
#endif

struct SM_HANDLE;

#define SUBPROGRAMS_NO_CHILD (-3)
#define SUBPROGRAMS_WATCHER_ENDED (-4)
#define SUBPROGRAMS_LOGON_REFUSED (-9)
#define SUBPROGRAMS_SECURITY_FAILURE (-15)
#define SUBPROGRAMS_TEMPFILE_FAILURE (-59)
#define SUBPROGRAMS_TERMINATED_EXIT_CODE 99
#define SUBPROGRAMS_NO_CHANNEL "NO_shared_memory_chanl_io"

typedef void (*SUBPROGRAMS_DEATH_FN)(int pid, int exit_code);
typedef void (*SUBPROGRAMS_STOP_FN)(void);

int SubPrograms_Initialize(int ignored, const char* pipe_suffix, SUBPROGRAMS_DEATH_FN death_callback);

/* The stop objects of the programs started from now on are objects of this instance: named as
   its other objects, with its key, and with a random part of their own, since the key shows in
   every name while the instance runs. Until SubPrograms_End; null: no instance. */
void SubPrograms_SetInstance(const struct SM_HANDLE* instance);

/* Starts program with the arguments that follow argc, up to the first null; the child's command
   line ends with its stop-object name and the numbers of its two pipe ends (client-to-server, then
   server-to-client). Mode 1 pauses the watcher; the caller resumes it with
   SubPrograms_DeathHandling(1). The child's id, or -4, -15, -2 (also when no stop object can be
   made: a server that nothing can stop is not started). */
int SubPrograms_StartProgram(int mode, int pipe_index, const char* program, int* parent_read,
                             int* parent_write, int argc, ...);

/* As SubPrograms_StartProgram; the child also holds client_socket, under the same number (a
   client's connection that the server takes over). -2 for a negative socket. */
int SubPrograms_StartProgramWithSocket(int mode, int pipe_index, const char* program, int* parent_read,
                                       int* parent_write, int client_socket, int argc, ...);

/* As SubPrograms_StartProgram for "<home>/bin/tendr", as the named user ("domain\user" or
   "user"). This process can only start programs as its own user: another user is refused with
   -9. */
int SubPrograms_StartProgramAsUser(int mode, int pipe_index, const char* home, int* parent_read,
                                   int* parent_write, const char* user, const char* password,
                                   int argc, ...);

int SubPrograms_StopProgram(int pid);
int SubPrograms_TerminateProgram(int pid);
int SubPrograms_ProgramAlive(int pid);
void SubPrograms_DeathHandling(int on);
void SubPrograms_SaveDeathHandling(void);
void SubPrograms_End(void);

/* Server side: watches the stop object; when the parent releases it, waits for the stop-handling
   section, runs the callback and ends the process with exit code 0. */
void SubPrograms_OnStop(SUBPROGRAMS_STOP_FN stop_callback, const char* stop_name);
/* 0 enters the stop-handling section (holds off a stop), non-zero leaves it. */
int SubPrograms_StopHandling(int allow);
void SubPrograms_ThreadExit(int exit_code);

/* Temporary files: created exclusively with mode 0600 in the remembered directory. */
const char* initialize_temporary_files(const char* directory, int* error_slot);
int open_temporary_file(char** name, int* fd);
void cleanup_temporary_file(char* name, int fd);

#ifdef __cplusplus
}
#endif

#endif
