// Change stamps: the truth of a change to a layer's definition or a registration, read from the
// catalogue. The system writes a new stamp in the change's own transaction (triggers on the
// layers and registry tables, and the system's routines for a grant, a revoke or a truncation);
// a server compares the stamp of what it cached with the current one before it uses it.
//
// One session per instance publishes the stamps: the listener's watcher keeps them in a stamp
// page, a shared-memory segment named by a small file of the instance home's etc folder, that
// every server of both roads attaches read-only and believes while its writer is the running
// watcher of this boot, refreshed at least four times a second and when a server that made a
// change wakes it through the page. No notification is sent or listened to: any login could send
// one, and a session that listens holds the database's queue while it is behind. A server
// without a live page reads the stamps from the catalogue, once per request.
#ifndef GVB_DB_STAMPS_H
#define GVB_DB_STAMPS_H

#include <stdint.h>

#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of stamped objects. */
#define DB_STAMP_LAYER 1
#define DB_STAMP_REGISTRATION 2

/* The stamps table, its sequence (drawn only by the administrator's routines), the triggers of
   the layers and registry tables and the routine that stamps a grant, revoke or truncation;
   every layer and registration there gets a stamp. Only what is missing is made (the
   catalogue's creation, the administrator's start for an instance of an older build). 0, -51. */
int db_stamps_create(struct DB_INSTANCE* instance);
/* 0 when the stamps are kept, -1 when something is missing or the bump's body is an older
   build's, -51. */
int db_stamps_exist(struct DB_INSTANCE* instance);

/* The current stamp of an object: from the stamp page when it lives, else from the catalogue
   (every stamp read at the first call of a request and kept for the rest of it). 0 for an
   object without a stamp; -1 when the catalogue could not be read (its detail in the instance's
   error record). */
int64_t db_stamp_current(int kind, int32_t id);
/* A stamp folded into a positive 31-bit value, for records whose stamp slot has 32 bits. */
int32_t db_stamp_fold(int64_t stamp);
/* A new request: the catalogue's stamps are read again when one is needed. */
void db_stamps_request_begin(void);
/* The instance home whose stamp page the connection reads (a server's start). */
void db_stamps_use_home(const char* home);

/* A new stamp for the object in the current transaction, for a change that no trigger sees (a
   grant or revoke, a truncation): the caller must own the object's table or be allowed to
   truncate or grant on it. 0, -25, -51. */
int db_stamp_bump(int kind, int32_t id);
/* The current transaction changed stamps (a catalogue change through the procedures): once it
   has committed, the connection wakes the watcher and waits a bounded time until the page shows
   a refresh that started after the commit. */
void db_stamps_changed(void);

/* The watcher (the listener's): its own session as the administrator, a thread that keeps the
   stamp page of the instance home's etc folder. Null when it cannot start (no home, a page it
   cannot make); the listener serves on, its servers reading the catalogue. */
typedef struct DB_STAMP_WATCHER DB_STAMP_WATCHER;
DB_STAMP_WATCHER* db_stamp_watcher_start(const char* home, const char* password, const DB_INSTANCE_CONFIG* config,
                                         int layers, int registrations);
void db_stamp_watcher_stop(DB_STAMP_WATCHER* watcher);

#ifdef __cplusplus
}
#endif

#endif
