// The sources of the ids an instance hands out: PostgreSQL sequences, which every connection of
// either road shares and no user's statement can hold (a value drawn is never drawn again, and
// nothing waits for the transaction that drew it).
#ifndef GVB_DB_IDS_H
#define GVB_DB_IDS_H

#include <stdint.h>

#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DB_INSTANCE;

/* The instance's sequences, in the administrative schema (gvb.gvb_<kind>_ids): the counters of
   states, versions, locators and metadata, and the sources of the slot numbers of layers,
   raster columns and registrations. */
enum {
  DB_IDS_STATE,
  DB_IDS_VERSION,
  DB_IDS_LOCATOR,
  DB_IDS_METADATA,
  DB_IDS_LAYER,
  DB_IDS_RASTERCOLUMN,
  DB_IDS_REGISTRATION,
  DB_IDS_KINDS
};

/* Makes the sequences that are missing, each readable for drawing (USAGE) by every user: the
   catalogue's creation, and the seeding at the listener's start or a direct connection's for
   an instance made by an older build. 0; -51 when one is missing and cannot be made (a user
   without the right to create in gvb). */
int db_ids_create(struct DB_INSTANCE* instance);
/* 0 when every sequence is there, -1 when one is missing, -51. */
int db_ids_exist(struct DB_INSTANCE* instance);
/* A value of the kind's sequence above floor (1 or more). A value at or below floor (rows
   stored with ids of their own) makes the draw go on past floor, a value at a time, so that
   drawers at the same instant still never share one. 0; -1 when floor lies too far ahead;
   -51. */
int db_ids_draw(int kind, int64_t floor, int64_t* value);
/* The next id of a counter (state, version, locator, metadata): above every id the catalogue
   holds, whoever stored it. 0 with *id; -1 used up; -66 another kind; -51. */
int db_ids_next(int kind, int32_t* id);

/* Row ids of a registration whose row ids the system keeps: a sequence in the table owner's
   schema named after the registration ("gvb_rowids_<id>"), each value the last id of a block of
   DB_ROWID_BLOCK ids. Drawing needs USAGE on it, which the owner and those who may insert into
   the table hold. */
#define DB_ROWID_BLOCK 1024
/* Makes the sequence (or sets an existing one back) so that its next block starts at first, and
   lets draw from it every role that may insert into the table. The owner's work. 0, -51. */
int db_rowids_reset(const REGISTRATION* registration, int64_t first);
/* Fresh ids from first to last, every one at or above floor: `blocks` blocks in a row, or one
   block when another connection drew between them. -37 when the sequence is missing; -1 used
   up; -51. */
int db_rowids_draw(const REGISTRATION* registration, int64_t floor, int64_t blocks, int64_t* first, int64_t* last);
/* Drops the sequence (nothing when it is missing). 0, -51. */
int db_rowids_drop(const REGISTRATION* registration);
/* Lets the user (a role name, or PUBLIC) draw from the sequence (grant 1) or no longer (0).
   Nothing when the sequence is missing. 0, -51. */
int db_rowids_grant(const REGISTRATION* registration, const char* user, int grant);

/* Ids of a user's objects: the feature ids of a layer and the raster and band ids of a raster
   column. A sequence in the object owner's schema ("gvb_fids_<layer id>",
   "gvb_rasterids_<raster-column id>", "gvb_bandids_<raster-column id>"); a value of the
   feature-id sequence is the last id of a block of DB_FEATURE_ID_BLOCK ids (rows are written
   in bulk), a value of the others one id (one a creation). Drawing needs USAGE on it, which
   the owner and those who may insert into the object's table hold. */
enum { DB_OWNED_FEATURES, DB_OWNED_RASTERS, DB_OWNED_BANDS, DB_OWNED_KINDS };
#define DB_FEATURE_ID_BLOCK 16
/* Makes the sequence (or sets an existing one back) so that its next id is next (1 or more),
   and lets draw from it every role that may insert into the object's table (owner.table).
   The owner's work. 0; -322 an owner or table that is no identifier; -51. */
int db_owned_ids_reset(int kind, const char* owner, const char* table, int32_t object, int64_t next);
/* count fresh ids above floor, in ascending order, whole blocks (count a multiple of the
   kind's block, else -66): blocks drawn at the same instant by other connections lie between
   them, so they need not follow each other. -37 when the sequence is missing; -1 when floor
   lies too far ahead or the ids pass 32 bits; -322; -51. */
int db_owned_ids_draw(int kind, const char* owner, int32_t object, int64_t floor, int32_t count, int64_t* ids);
/* Lets the user (a role name, or PUBLIC) draw from the sequence (grant 1) or no longer (0).
   Nothing when the sequence is missing. 0, -322, -51. */
int db_owned_ids_grant(int kind, const char* owner, int32_t object, const char* user, int grant);
/* Drops the sequence (nothing when it is missing). 0, -322, -51 (not the owner's work). */
int db_owned_ids_drop(int kind, const char* owner, int32_t object);

#ifdef __cplusplus
}
#endif

#endif
