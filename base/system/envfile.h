// The client environment files of an instance home: etc/dbinit.gvb (settings applied to the
// process environment) and etc/services.gvb (the instance's network service name).
#ifndef ENVFILE_H
#define ENVFILE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Room a caller gives Etc_service_get for the service name, terminator included. */
#define ETC_SERVICE_NAME_SIZE 256

/* Applies the set and unset lines of <home>/etc/dbinit.gvb to the environment: the number of
   set lines applied, or -1 when the file cannot be opened or memory runs out. Echoes to
   standard error when echo is non-zero or GVBDBECHO is set. */
int Etc_dbinit_set(const char* home, int echo);

/* The first word of the first entry of <home>/etc/services.gvb into service (at least
   ETC_SERVICE_NAME_SIZE bytes): 0, or -1 when the file cannot be opened, holds no entry or its
   name does not fit. */
int Etc_service_get(const char* home, char* service);

/* The TCP port (1 to 65535) of the entry named service in <home>/etc/services.gvb ("name
   port/tcp", or a bare port): 0 with the port, or -1 when there is no such entry. */
int Etc_service_port(const char* home, const char* service, int* port);

#ifdef __cplusplus
}
#endif

#endif
