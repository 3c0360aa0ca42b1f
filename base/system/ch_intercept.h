// The wire intercept log: when GVBINTERCEPTLOC names a place, every channel writes a numbered
// text file of its own there, with a header and one entry per request code and per value or
// record that crosses it (GVBINTERCEPT chooses which: R reads, W writes, C request codes, T or
// t time stamps, F a flush after every entry).
#ifndef CH_INTERCEPT_H
#define CH_INTERCEPT_H

#include <stdint.h>
#include <stdio.h>

#include "system/ch_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Intercept flags beyond the channel's three (CH_INTERCEPT_READS, _WRITES, _COMMANDS). */
#define CH_INTERCEPT_TIME 8
#define CH_INTERCEPT_FLUSH 16

#define CH_INTERCEPT_TAG_SIZE 48
#define CH_INTERCEPT_TIME_SIZE 33

/* Opens the log the environment asks for (every call resets the process-wide time and flush
   switches from it): 0 with *file null when no log is wanted, 0 with the file open and its
   flags, or -1 after a failure (messages on standard error) with the path tried in path
   (empty when the failure came before it was made). */
int CH_open_intercept_file(FILE** file, uint16_t* flags, char* path, int32_t path_capacity);
/* Opens the log file at path for appending, for its owner alone: made new with mode 0600,
   never through a symbolic link; an existing file must be a regular file of this user (its
   mode becomes 0600). 0 with the file, or -1 with *file null. */
int CH_open_intercept_path(const char* path, FILE** file);
/* With on != 0, the values this thread logs from now on are credentials (a password, scrambled
   or not): their entries show a mask in place of their text or bytes, until a call with 0. */
void CH_intercept_credentials(int on);
/* One more than the highest number after "<base>." among the names of the directory, or 1;
   -1 when the directory cannot be read. */
int CH_next_intercept_number(const char* directory, const char* base);
void CH_write_intercept_header(FILE* file, const char* path, uint16_t flags);
/* The tag and a blank when a direction ("R" or "W") is given, then the text and a newline;
   nothing when both are empty. */
void CH_intercept_line(FILE* file, const char* text, const char* direction);
/* "[R]", or "[R 12:34:56]" while time stamps are on (tag: CH_INTERCEPT_TAG_SIZE). */
void CH_intercept_tag(const char* direction, char* tag);
/* The local time in the format, at most 32 characters (text: CH_INTERCEPT_TIME_SIZE). */
void CH_intercept_time(const char* format, char* text);
void CH_intercept_command(FILE* file, int32_t code, const char* direction);
/* The entry of a typed value. */
void CH_intercept_value(FILE* file, const char* direction, const ch_value* value);
/* Switches time stamps and flushing off for the process, closes the file and clears it. */
void CH_close_intercept_file(FILE** file);

/* Records whose entries the record operations of the channel write. */
typedef enum CH_record_kind {
  CH_RECORD_POINT3D,           /* POINT3D */
  CH_RECORD_ENVELOPE,          /* GmEnvelope, in system units as it travels */
  CH_RECORD_FEATURE,           /* GmShape, uncompressed */
  CH_RECORD_LAYER,             /* LAYER */
  CH_RECORD_LAYER_LIST,        /* count LAYER */
  CH_RECORD_COORDREF,          /* GmCoordRef */
  CH_RECORD_RELEASE,           /* RELEASE */
  CH_RECORD_COLUMN_DEFS,       /* count column_def */
  CH_RECORD_FILTERS,           /* count GVS_SEARCH_FILTER */
  CH_RECORD_SI_STATS,          /* S_INDEX_STATS */
  CH_RECORD_LAYER_STATS,       /* LAYER_STATS */
  CH_RECORD_LAYER_LOCKS,       /* count GV_LAYER_LOCKS */
  CH_RECORD_TABLE_LOCKS,       /* count GV_TABLE_LOCK */
  CH_RECORD_OBJECT_LOCKS,      /* count GV_OBJECT_LOCK (a single lock: count 1) */
  CH_RECORD_VERSION_LOCKS,     /* count GV_VERSION_LOCK */
  CH_RECORD_METADATA,          /* METADATA */
  CH_RECORD_METADATA_LIST,     /* count METADATA */
  CH_RECORD_REGISTRATION,      /* REGISTRATION */
  CH_RECORD_REGISTRATION_LIST, /* count REGISTRATION */
  CH_RECORD_RASTERCOLUMN,      /* RASTERCOLUMN */
  CH_RECORD_RASTERCOLUMN_LIST, /* count RASTERCOLUMN */
  CH_RECORD_RASTERBAND,        /* RASTERBAND */
  CH_RECORD_RASTERBAND_LIST,   /* count RASTERBAND */
  CH_RECORD_RASTER,            /* RASTER */
  CH_RECORD_STATE,             /* STATE */
  CH_RECORD_STATE_LIST,        /* count STATE */
  CH_RECORD_VERSION,           /* VERSION */
  CH_RECORD_VERSION_LIST,      /* count VERSION */
  CH_RECORD_LOGFILE,           /* LOGFILE */
  CH_RECORD_LOGFILE_LIST,      /* count LOGFILE */
  CH_RECORD_SPATIALREF,        /* GV_SPATIALREF */
  CH_RECORD_SPATIALREF_LIST,   /* count GV_SPATIALREF */
  CH_RECORD_CONSTRUCT,         /* GV_SQL_CONSTRUCT */
  CH_RECORD_QUERY_INFO,        /* GV_QUERYINFO */
  CH_RECORD_INDEX_DEFS,        /* count GV_INDEX_DEF */
  CH_RECORD_RASCONSTRAINT,     /* GV_RASCONSTRAINT */
  CH_RECORD_LOCATOR,           /* GV_LOCATORINFO */
  CH_RECORD_LOCATOR_LIST       /* count GV_LOCATORINFO */
} CH_record_kind;

/* The entry of a record or list: its heading and its dump, each dump line opened by a tab. */
void CH_intercept_record(FILE* file, const char* direction, CH_record_kind kind, const void* records, int32_t count);

#ifdef __cplusplus
}
#endif

#endif
