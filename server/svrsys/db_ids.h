// The sources of the ids an instance hands out: PostgreSQL sequences in the administrator's
// schema, which every connection of either road shares and no user's statement can hold (a
// value drawn is never drawn again, and nothing waits for the transaction that drew it). No
// login draws from them: the system's routines do (SECURITY DEFINER, the administrator's, a
// pinned search path), for the objects the caller makes or may write.
#ifndef GVB_DB_IDS_H
#define GVB_DB_IDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct DB_INSTANCE;

/* The instance's sequences (gvb.gvb_<kind>_ids): the counters of states, versions, locators and
   metadata, drawn by the catalogue procedures that make the object (gvb.gvb_next_id, theirs and
   the administrator's alone; every user may read a counter, its currval included), and the
   sources of the slot numbers of layers, raster columns and registrations (gvb.gvb_draw_number,
   where the search for a free slot begins). */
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

/* Makes what is missing or of an older build: the sequences (an older build's granted to
   every user are taken back), the routines that draw from them, their rights; then, committed
   at once, the sources of the catalogue's objects that lack one (an older build's, or made
   outside the system), so that no connection's first draw makes one that others wait for. The
   catalogue's creation, and the start of the listener or of any server. Routines whose bodies an
   older build wrote are written anew at the administrator's start alone (another user's server
   goes on with them). In the administrator's session, the guards of the objects' id columns
   that are missing too: at an instance start (instance_start 1: the listener's start, the
   catalogue's creation), then at his next connections while a pass left something over; a pass
   takes no table that another session holds, leaving it to a later pass. 0; -51 when something
   is missing and cannot be made (a user who is not the administrator). */
int db_ids_create(struct DB_INSTANCE* instance, int instance_start);
/* 0 when everything is there as this build makes it, -1 when not, -51. */
int db_ids_exist(struct DB_INSTANCE* instance);
/* A value of a slot kind's sequence (layer, raster column, registration) above the highest
   number the catalogue holds (read by the routine). 0; -66 another kind; -51. */
int db_ids_draw_number(int kind, int64_t* value);
/* The next id of a counter (state, version, locator, metadata), one no stored row holds; the
   administrator's draw (the procedures draw their own). 0 with *id; -25 not the administrator;
   -66 another kind; -51 (with the text of the failure: its ids used up among them). */
int db_ids_next(int kind, int32_t* id);
/* The id this session drew last from a counter (the one the procedure that made the object
   drew). 0 with *id; -51 (none drawn yet). */
int db_ids_last(int kind, int32_t* id);
/* Takes a counter up to the largest id the catalogue holds (the seeding of an instance's
   counters), never further. 0; -66; -51. */
int db_ids_raise(int kind);

/* Ids of a user's objects: the row ids of a registration whose row ids the system keeps, the
   feature ids of a layer, the raster and band ids of a raster column. A sequence of the object
   in the administrator's schema (gvb.gvb_rowids_<registration id>, gvb_fids_<layer id>,
   gvb_rasterids_<raster-column id>, gvb_bandids_<raster-column id>), each value the last id of
   a block of the kind's unit; drawn only through the module's routine gvbcli.draw_ids by whoever
   may insert into the object's table, at most DB_OWNED_IDS_MOST ids a call, above what the
   object's tables hold and its minimum id as the routine reads them itself. The columns that
   store them are guarded (gvbcli.ids_stored_ok): one who is not the table's owner stores only
   the ids his own session drew, or an id a row already holds (a second row with it is refused
   by the column's unique index). */
enum { DB_OWNED_ROWS, DB_OWNED_FEATURES, DB_OWNED_RASTERS, DB_OWNED_BANDS, DB_OWNED_KINDS };
#define DB_OWNED_IDS_MOST 1024
/* The ids one value of the kind's sequence stands for (0 for another kind). */
int db_owned_ids_unit(int kind);
/* Fresh ids for at least `wanted` ids (1 to DB_OWNED_IDS_MOST), in one run: its first into
   *first, its length (wanted rounded up to whole blocks of the kind's unit) into *count. One
   statement, prepared once per connection. A missing sequence (an object made outside the
   system) is made then. -25 without the right to insert into the object's table; -51 with the
   text of the failure (the row or feature ids used up among them: SQLSTATE 23522); -237, -236
   the raster or band ids of a raster column used up; -66. */
int db_owned_ids_draw(int kind, int32_t object, int32_t wanted, int64_t* first, int32_t* count);
/* The object's ids start again at its minimum id, as the catalogue holds it, when the calling
   transaction commits (a concurrent draw waits for it, a bounded time; draws keep above what the
   object's tables hold and its minimum id by themselves), and every id drawn before is void. The
   administrator's, the table owner's, or of a user who may truncate the table. 0; `busy` (the
   caller's status for a lock held elsewhere) with a text that names the table when another
   connection's draw or rows hold the source past the routine's bounded wait; -25; -66; -51. */
int db_owned_ids_restart(int kind, int32_t object, int busy);
/* Adds the guards of the object's id columns where they are missing (and makes an older
   build's plain index of a registration's row ids or a layer's feature ids unique), when the
   caller owns the table or is the administrator (as the owner), in the transaction of the
   request that makes or changes the object, before it ends: the object is stored with its guards
   or not at all. The tables' locks are waited for within what is left of the request's bound. 0;
   `busy` (the caller's status for a lock held elsewhere) with the one text that names the table
   and its holder when another connection holds a table past it; -51 when a guard could not be
   added (its text says so); the caller then takes the whole request back. */
int db_owned_ids_guard(int kind, int32_t object, int busy);
/* Gives back the ids from first on of this session's last draw of the object, when none was
   drawn after them (the sequence then hands them out next); *given 1 when they went back. A
   busy source keeps them (given 0). Only the module's code knows the session's last draw. 0 or
   -51. */
int db_owned_ids_give_back(int kind, int32_t object, int64_t first, int* given);
/* Drops the sequence of an object the catalogue no longer holds (rows: a registration without
   system row ids); nothing for another. 0, -51. */
int db_owned_ids_drop(int kind, int32_t object);

/* Makes the instance segment's id allocators front these sources (shm's SM_set_id_source) for
   the whole process; the instance's opening does it. */
void db_ids_install_source(void);

#ifdef __cplusplus
}
#endif

#endif
