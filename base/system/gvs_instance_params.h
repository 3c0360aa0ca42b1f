// The instance parameter file <home>/etc/hubctl.defs and the record it fills.
#ifndef GVS_INSTANCE_PARAMS_H
#define GVS_INSTANCE_PARAMS_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INSTANCE_PATH_SIZE 512
#define INSTANCE_DEFAULT_TEMP "/tmp"

/* The code-page description the listener keeps for itself. */
typedef struct instance_codepage {
  int32_t number;
  int32_t kind;
  char name[12];
} instance_codepage;

/* The instance parameter record. The keys of the file keep their names; the listener's own
   fields (log_file, dbms_id, dbms_properties, code_page and everything after it but READONLY)
   are never touched by read_configuration. */
typedef struct instance_parameters {
  int32_t CONNECTIONS;
  int32_t LOCKS;
  int32_t STATELOCKS;
  int32_t MAXTABLELOCKS;
  int32_t OBJECTLOCKS;
  int32_t LAYERS;
  int32_t REGISTRATIONS;
  int32_t RASTERCOLUMNS;
  int32_t TIMEOUT;
  int32_t MINBUFSIZE;
  int32_t MAXBUFSIZE;
  int32_t MINBUFOBJECTS;
  int32_t MAXBLOBSIZE;
  int32_t BLOBMEM;
  int32_t AUTOCOMMIT;
  int32_t MAXINITIALFEATS;
  int32_t MAXDISTINCT;
  int32_t MAXSTREAMS;
  int32_t STREAMPOOLSIZE;
  int32_t SHAPEPTSBUFSIZE;
  int32_t ATTRBUFSIZE;
  int32_t BLOBBUFSIZE;
  int32_t RASTERBUFSIZE;
  int32_t MAXARRAYSIZE;
  int32_t MAXARRAYBYTES;
  int32_t MAXTIMEDIFF;
  FILE* log_file;
  char home[INSTANCE_PATH_SIZE];
  char LOGS[INSTANCE_PATH_SIZE];
  char TEMP[INSTANCE_PATH_SIZE];
  int32_t dbms_id;
  int32_t dbms_properties;
  int32_t STATECACHING;
  int32_t TCPKEEPALIVE;
  instance_codepage code_page;
  void* server_table_start;
  void* server_table_end;
  int32_t server_count;
  void* shared_segment;
  void* instance_context; /* the listener's database context, opaque here */
  int32_t READONLY;
  int32_t MAXUSERSERVERS; /* most servers of one user at once; 0: no limit besides CONNECTIONS */
  int32_t OWNERCODESECONDS; /* how long an owner's code may run in the administrator's maintenance */
  int32_t LOCKWAIT;         /* seconds a request waits at most for a lock another connection holds */
} instance_parameters;

/* Fills the record from the defaults and the file: 0, also when the file cannot be opened; -1
   when no home directory is known, unless quiet when the array buffers exceed MAXARRAYBYTES, and
   quiet or not when a bound's line is refused: a line that names OWNERCODESECONDS or LOCKWAIT is
   read one way, the key, blanks or tabs, the number in digits alone (1 .. 86400 and 1 .. 2147483
   seconds), then nothing but blanks, tabs or a comment; any other such line, or a number outside
   the range, keeps the key's default and gets an error line naming the key and the file, printed
   unless quiet and kept for read_configuration_refusal. A line is read whole or refused whole:
   one longer than 511 characters (its end left out), or holding a NUL byte, is refused quiet or
   not, whatever it holds, its error line naming its number and the file. A carriage return that
   ends a line is part of its end. Quiet: no warnings, LOGS not defaulted, no array-size failure. */
int read_configuration(instance_parameters* params, int quiet);
/* The first refusal of this thread's last read_configuration, without "ERROR: " ("LOCKWAIT 0 is
   outside the range its users accept, 1 .. 2147483 (<home>/etc/hubctl.defs)"), "" when none was. */
const char* read_configuration_refusal(void);
/* The default of an integer key, or 0 for a name that is none. */
int32_t instance_parameter_default(const char* key);
/* GVBHOME into the home field: 0, or -1 (home emptied) without it. */
int get_home_path(instance_parameters* params);
/* LOGS = "UNUSED"; 0. */
int get_log_path(instance_parameters* params);
/* GVBTMP into TEMP, else a warning and the default temporary directory; 0. */
int get_tmp_path(instance_parameters* params);
/* 0 when the path is an existing directory the process may read and write. A trailing '/' is
   removed in place. Otherwise errno when the path cannot be examined, -2 when it is not a
   directory or access is refused; messages unless quiet. */
int validate_path(char* path, int quiet);
/* The same tests as validate_path, read and write access included. */
int validate_read_only_path(char* path, int quiet);

#ifdef __cplusplus
}
#endif

#endif
