// Stream states: the state a stream reads or writes and the state of its difference queries,
// re-read when the instance's states have changed, locked in shared memory while a query or a
// write uses them; and the versioned part of a layer query that reads as of them.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "svrsys/catalog/catalog_states.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/layer/layer_business.h"
#include "svrsys/layer/layer_table.h"
#include "svrsys/shm/sm_ids.h"
#include "svrsys/shm/sm_locks.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_states.h"
#include "tendr/obj_worker.h"
#include "tendr/tendr_stream.h"

namespace {

constexpr int kSelectorDefaultState = 21;
constexpr int kNotRegistered = -220;
constexpr int kColumnNotInTable = -38;
constexpr int kAnyoneMayRead = 1;
constexpr int kOwnerOrAdministrator = 0;
constexpr int32_t kLastDifferenceKind = 6;
constexpr char kDefaultVersion[] = "gvb.DEFAULT";
constexpr char kAnnotationColumn[] = "GV_ANNO_CAD_DATA";

// Zero is taken by the callers to mean that there is no default state: stream_states_init then
// leaves the selections unset, and selection_lock clears the one it is working on.
int32_t default_state_id(server_handle* s) { return SM_shared_info(s->shm, kSelectorDefaultState); }

// Stamps are only compared for equality: a record read under the same stamp counts as current.
uint32_t states_stamp(server_handle* s) {
  uint32_t stamp = 0;
  SM_states_get_last_modified(s->shm, &stamp);
  return stamp;
}

void lock_release(server_handle* s, stream_state_selection& sel) {
  // The id is the one saved when the lock was taken, because sel.state may have been pointed at
  // another state since. Without a lock this does nothing, so it can be called on a selection in
  // whatever condition.
  if (sel.locked) SM_state_lock_delete(s->shm, sel.locked_id, 1);
  sel.locked = 0;
}

// Forgets the selection: its lineage, its modified-tables set and its lock.
void selection_clear(server_handle* s, stream_state_selection& sel) {
  // Has to come before the reset below, which wipes the locked id and would leave the
  // shared-memory lock held.
  lock_release(s, sel);
  std::free(sel.state.lineage);
  GVS_Bitmap_Destroy(sel.modified_tables);
  sel = stream_state_selection{};
}

// A selection that follows the default version until its record is read.
void selection_follow_default(stream_state_selection& sel, int32_t state_id) {
  sel.set = 1;
  sel.state.state_id = state_id;
  // STATE_REFRESH_BY_ID marks a selection of which only the id is known; both selection_refresh
  // and selection_lock read the record before relying on it.
  sel.refresh = STATE_REFRESH_BY_ID;
}

// Reads the selection's record anew (-2 stands for the default version's current state); a
// failed read clears the selection.
int selection_read(server_handle* s, stream_state_selection& sel) {
  const int32_t id = sel.state.state_id == STREAM_DEFAULT_STATE ? default_state_id(s) : sel.state.state_id;
  STATE record{};
  // The stamp is taken before the record. If states change between the two calls, the selection
  // keeps the older stamp and is read once more next time, instead of passing as current with old
  // data.
  const uint32_t stamp = states_stamp(s);
  if (const int rc = state_get(s, id, &record); rc != 0) {
    std::free(record.lineage);
    selection_clear(s, sel);
    return rc;
  }
  // The struct copy hands the new lineage to the selection, so the old one is freed first. The
  // lock and the modified-tables set are left as they were.
  std::free(sel.state.lineage);
  sel.state = record;
  sel.stamp = stamp;
  return 0;
}

// The record is re-read when the instance's states changed since, when state caching is off,
// or when it was never read.
int selection_refresh(server_handle* s, stream_state_selection& sel) {
  if (sel.refresh != STATE_REFRESH_BY_ID && sel.stamp == states_stamp(s) && s->statecaching) return 0;
  const int rc = selection_read(s, sel);
  // Only a selection waiting for its first read becomes a default-following one; one read by
  // stream_set_state keeps STATE_REFRESH_READ_AT_SET and so is never moved to another state by
  // selection_lock.
  if (rc == 0 && sel.refresh == STATE_REFRESH_BY_ID) sel.refresh = STATE_REFRESH_CURRENT;
  return rc;
}

// One selection of stream_state_lock: a default-following selection takes the default
// version's current state, its record is read when due, and the state lock is taken.
int selection_lock(server_handle* s, stream_state_selection& sel) {
  if (sel.refresh == STATE_REFRESH_CURRENT && s->statecaching) {
    const int32_t current = default_state_id(s);
    if (current != sel.state.state_id) {
      // No default state is not a failure here: the selection ends up unset and 0 is returned, so
      // callers have to test sel.set again after locking, as stream_state_query_build does.
      if (current == 0) {
        selection_clear(s, sel);
        return 0;
      }
      sel.state.state_id = current;
    } else {
      // Shared memory shows no move of the default, so the version record itself is asked; if it
      // cannot be read, state 0 is used.
      VERSION version{};
      sel.state.state_id = version_get(s, kDefaultVersion, &version) == 0 ? version.state_id : 0;
    }
    sel.refresh = STATE_REFRESH_BY_ID;
  }
  if (sel.refresh == STATE_REFRESH_BY_ID) {
    if (const int rc = selection_read(s, sel); rc != 0) return rc;
    sel.refresh = STATE_REFRESH_CURRENT;
  }
  // The earlier lock goes first, so that a selection holds at most one. If the new lock is
  // refused, the selection stays set but unlocked.
  lock_release(s, sel);
  const std::string action = "use state " + std::to_string(sel.state.state_id);
  if (const int rc = state_auto_lock(s, sel.state.state_id, SM_AUTO_SHARED_STATE, action.c_str()); rc != 0) return rc;
  sel.locked = 1;
  sel.locked_id = sel.state.state_id;
  return 0;
}

void text_free(char*& text) {
  std::free(text);
  text = nullptr;
}

// An empty sub-lineage is no text.
int sublineage(server_handle* s, const STATE& state, const STATE& other, char** text) {
  const int rc = state_sublineage_string(s, &state, &other, text);
  // Null then stands for an empty sub-lineage, which is what stream_state_query_build tests for
  // when it decides whether a difference query can have rows.
  if (rc == 0 && *text && !**text) text_free(*text);
  return rc;
}

// The columns one multiversioned table gives its sub-select: all but the blob columns the query
// does not select; the annotation and CAD column always.
int versioned_table_columns(server_stream* st, const GV_QUERYINFO* query, const REGISTRATION& registration,
                            DB_STATE_QUERY_TABLE& entry) {
  DB_INSTANCE* instance = st->owner->instance;
  const GV_SQL_CONSTRUCT* construct = query->construct;
  char database[32], owner[32], table[160];
  DB_table_parse_name(instance, entry.table_name, database, owner, table);
  int16_t count = 0;
  DB_COLUMN_DEF* described = nullptr;
  if (const int rc = DB_table_describe(instance, entry.table_name, &registration, &count, &described); rc != 0) {
    std::free(described);
    return rc;
  }
  // At least one element is asked for, since calloc of zero elements may return null and would be
  // mistaken for lack of memory.
  entry.column_names = static_cast<char**>(std::calloc(count > 0 ? count : 1, sizeof(char*)));
  int status = entry.column_names ? 0 : GVB_SERVER_NO_MEMORY;
  for (int16_t i = 0; status == 0 && i < count; ++i) {
    const DB_COLUMN_DEF& column = described[i];
    const ColumnName column_name(column);
    bool keep = column.column_type != SB_COLUMN_BLOB || strcasecmp(column_name.c_str(), kAnnotationColumn) == 0;
    // Runs only for blob columns not yet kept. For a blob PHOTO of table PARCELS, the query
    // columns "PHOTO", "PARCELS.PHOTO" and "*" keep it, while "ROADS.PHOTO" does not.
    for (int16_t q = 0; !keep && status == 0 && q < query->num_columns; ++q) {
      char qd[32] = {0}, qo[32] = {0}, qt[160] = {0}, qc[160] = {0};
      DB_column_parse_name(instance, query->columns[q], qd, qo, qt, qc);
      const bool names_this_table = !qt[0] || strcasecmp(qt, table) == 0;
      if (std::strcmp(query->columns[q], "*") == 0 || std::strcmp(qc, "*") == 0) {
        keep = names_this_table;
      } else if (strcasecmp(qc, column_name.c_str()) == 0) {
        // With a single table, a column qualified by another table's name cannot be satisfied, so
        // the query is refused. With several tables it may belong to one of the others.
        if (construct->num_tables == 1 && !names_this_table) status = kColumnNotInTable;
        keep = names_this_table;
      }
    }
    if (status != 0 || !keep) continue;
    if (column.column_type == SB_COLUMN_BLOB || strcasecmp(column_name.c_str(), kAnnotationColumn) == 0) entry.flag = 1;
    char* name = strdup(column_name.c_str());
    // The count grows only once a name is stored, so stream_state_query_free releases exactly the
    // stored names even when this loop stops halfway.
    if (!name) status = GVB_SERVER_NO_MEMORY;
    else entry.column_names[entry.column_count++] = name;
  }
  std::free(described);
  return status;
}

// Query kinds of the database layer for the difference kinds 1 to 6.
constexpr uint32_t kDifferenceQuery = DB_STATE_QUERY_DIFFERENCES - 1;

}  // namespace

// Overwrites the selections without freeing anything, so it is only for a stream whose selections
// own no lineage, set or lock yet; stream_states_reset is the one for a stream in use.
void stream_states_init(server_stream* st) {
  const int32_t current = default_state_id(st->owner);
  for (stream_state_selection& sel : st->states) {
    sel = stream_state_selection{};
    if (current != 0) selection_follow_default(sel, current);
  }
  st->state_kind = 0;
}

void stream_states_reset(server_stream* st) {
  for (stream_state_selection& sel : st->states) {
    if (!sel.set) continue;
    selection_clear(st->owner, sel);
    // The placeholder id is resolved when the record is read, so the stream gets whatever state is
    // the default's at that time. Selections that were unset stay unset.
    selection_follow_default(sel, STREAM_DEFAULT_STATE);
  }
  st->state_kind = 0;
}

// Releases what the stream owns through its states. The clearing also empties each selection, so a
// second call finds nothing left to free.
void stream_states_free(server_stream* st) {
  stream_version_query_free(st);
  for (stream_state_selection& sel : st->states) selection_clear(st->owner, sel);
}

// Works in two passes: every needed state is read and checked first, and only then are the
// selections replaced. A state that cannot be read or accessed therefore leaves the stream's
// selections and kind as they were.
int stream_set_state(server_stream* st, int32_t first_id, int32_t second_id, int32_t kind) {
  server_handle* s = st->owner;
  const int32_t ids[2] = {first_id, second_id};
  const bool differences = kind >= 1 && kind <= kLastDifferenceKind;
  // Kind 0 reads the first state alone, and id 0 there means no state. Kinds 1 to 6 read both ids,
  // 0 included. With ids 42 and 0 and kind 0, the first selection becomes state 42 and the second
  // is cleared.
  const bool reads[2] = {kind == 0 ? first_id != 0 && first_id != STREAM_DEFAULT_STATE
                                   : differences && first_id != STREAM_DEFAULT_STATE,
                         differences && second_id != STREAM_DEFAULT_STATE};
  const uint32_t stamp = reads[0] || reads[1] ? states_stamp(s) : 0;
  bool unchanged[2] = {false, false};
  STATE read[2] = {};
  for (int i = 0; i < 2; ++i) {
    const stream_state_selection& sel = st->states[i];
    // A record of the same state read under the current stamp is kept together with its lock,
    // which spares a read.
    unchanged[i] = reads[i] && sel.set && sel.refresh != STATE_REFRESH_BY_ID && sel.stamp == stamp &&
                   sel.state.state_id == ids[i];
    if (!reads[i] || unchanged[i]) continue;
    int rc = state_get(s, ids[i], &read[i]);
    if (rc == 0 && !state_check_access(s, &read[i], kAnyoneMayRead)) rc = TENDR_NO_PERMISSION;
    if (rc != 0) {
      // When the second state fails, the first may already have been read, so both lineages are
      // freed; one that was not read is null.
      std::free(read[0].lineage);
      std::free(read[1].lineage);
      return rc;
    }
  }
  for (int i = 0; i < 2; ++i) {
    stream_state_selection& sel = st->states[i];
    if (unchanged[i]) continue;
    selection_clear(s, sel);
    if (ids[i] == STREAM_DEFAULT_STATE) {
      selection_follow_default(sel, STREAM_DEFAULT_STATE);
    } else if (reads[i]) {
      sel.set = 1;
      // The lineage now belongs to the selection, which frees it when it is cleared or read again.
      sel.state = read[i];
      sel.stamp = stamp;
      sel.refresh = STATE_REFRESH_READ_AT_SET;
    }
  }
  st->state_kind = kind;
  return 0;
}

int stream_state_check(server_stream* st) {
  if (!st->states[0].set) return 0;
  for (stream_state_selection& sel : st->states)
    if (sel.set)
      if (const int rc = selection_refresh(st->owner, sel); rc != 0) return rc;
  return 0;  // reading a state is open to every user
}

int stream_state_check_writable(server_stream* st) {
  server_handle* s = st->owner;
  stream_state_selection& sel = st->states[0];
  if (!sel.set || sel.state.state_id == 0) return TENDR_NO_STATE_SET;
  if (const int rc = selection_refresh(s, sel); rc != 0) return rc;
  // Tested again because the refresh may have turned the default placeholder into state 0, which
  // cannot be written in.
  if (sel.state.state_id == 0) return TENDR_NO_STATE_SET;
  // The stream's error record says whose state it is, or that it is closed.
  const std::string action = "write in state " + std::to_string(sel.state.state_id);
  if (!state_check_access(s, &sel.state, kOwnerOrAdministrator))
    refused(s, TENDR_NO_PERMISSION,
            user_may_not(action) + ": it is " + sel.state.owner + "'s, and only its owner or the administrator writes in it");
  else if (sel.state.closing_time != 0)
    refused(s, TENDR_NO_PERMISSION, user_may_not(action) + ": it is closed");
  else
    return 0;
  // The refusal was recorded on the connection's handle, while the client asks about the stream,
  // so the record is copied over.
  st->xerr = s->xerr;
  return TENDR_NO_PERMISSION;
}

int stream_state_hold(server_stream* st) {
  const REGISTRATION& r = st->registration;
  const stream_state_selection& sel = st->states[0];
  // Only a registered multiversioned table with a state other than 0 has something to hold; for
  // the rest this succeeds without doing anything.
  if (r.registration_id <= 0 || !(r.object_flags & REG_MULTIVERSION) || !sel.set || sel.state.state_id == 0) return 0;
  const int rc = DB_state_hold(st->owner->instance, sel.state.state_id);
  if (rc != 0) st->xerr = DB_instance_get_xerr(st->owner->instance);
  return rc;
}

// Takes both locks or reports failure: if the second selection cannot be locked, the first one's
// lock is given back.
int stream_state_lock(server_stream* st) {
  server_handle* s = st->owner;
  stream_state_selection& first = st->states[0];
  stream_state_selection& second = st->states[1];
  if (!first.set) return 0;
  if (const int rc = selection_lock(s, first); rc != 0) return rc;
  if (!second.set) return 0;
  const int rc = selection_lock(s, second);
  if (rc != 0) lock_release(s, first);
  return rc;
}

void stream_state_unlock(server_stream* st) {
  for (stream_state_selection& sel : st->states) lock_release(st->owner, sel);
}

// Accepts a half-built query: the part and its tables come from calloc, so what was not filled in
// is null or has a count of zero.
void stream_state_query_free(DB_STATE_QUERY* part) {
  if (!part) return;
  for (char* text : {part->source_lineage, part->differences_lineage, part->source_sublineage,
                     part->differences_sublineage})
    std::free(text);
  for (int32_t t = 0; part->tables && t < part->table_count; ++t) {
    DB_STATE_QUERY_TABLE& entry = part->tables[t];
    for (int16_t c = 0; c < entry.column_count; ++c) std::free(entry.column_names[c]);
    std::free(entry.column_names);
  }
  std::free(part->tables);
  std::free(part);
}

void stream_version_query_free(server_stream* st) {
  // The state locks last as long as the version query, so dropping the query gives them up; the
  // selections themselves stay.
  stream_state_unlock(st);
  stream_state_query_free(st->version_query);
  st->version_query = nullptr;
}

int stream_state_query_build(server_stream* st, const GV_QUERYINFO* query, REGISTRATION* registration,
                             DB_STATE_QUERY** out) {
  server_handle* s = st->owner;
  *out = nullptr;
  const GV_SQL_CONSTRUCT* construct = query->construct;
  const int32_t table_count = construct ? construct->num_tables : 0;
  auto* part = static_cast<DB_STATE_QUERY*>(std::calloc(1, sizeof(DB_STATE_QUERY)));
  if (!part) return GVB_SERVER_NO_MEMORY;
  // Also the exit for a query without multiversioned tables, as fail(0): the locks and the part
  // are released, and the caller gets 0 with a null result.
  auto fail = [&](int rc) {
    stream_state_unlock(st);
    stream_state_query_free(part);
    return rc;
  };
  const stream_state_selection& first = st->states[0];
  bool versioned = false;
  // Without a state set, the first multiversioned table settles the answer and the search ends.
  // Afterwards *registration describes the last table looked at, or is blank if that one is not
  // registered.
  for (int32_t t = 0; t < table_count && !(versioned && !first.set); ++t) {
    const int found = stream_registration_get(s, construct->tables[t], registration);
    if (found == kNotRegistered) {
      *registration = REGISTRATION{};
      continue;
    }
    if (found != 0) return fail(found);
    if (!(registration->object_flags & DB_REGISTRATION_MULTIVERSIONED)) continue;
    versioned = true;
    if (!first.set) break;
    // Done once, at the first multiversioned table. The lock comes before the check, so that the
    // record is verified while the state is held.
    if (!part->tables) {
      if (const int rc = stream_state_lock(st); rc != 0) return fail(rc);
      if (const int rc = stream_state_check(st); rc != 0) return fail(rc);
      part->tables = static_cast<DB_STATE_QUERY_TABLE*>(std::calloc(table_count, sizeof(DB_STATE_QUERY_TABLE)));
      if (!part->tables) return fail(GVB_SERVER_NO_MEMORY);
      part->table_count = table_count;
    }
    // Entries keep the positions of the query's tables. If only the second of two tables is
    // multiversioned, tables[0] stays zeroed and tables[1] is filled.
    DB_STATE_QUERY_TABLE& entry = part->tables[t];
    std::snprintf(entry.table_name, sizeof entry.table_name, "%s", construct->tables[t]);
    entry.registration_id = registration->registration_id;
    std::snprintf(entry.rowid_column, sizeof entry.rowid_column, "%s", registration->rowid_column);
    // Registration 57 gets the alias V__57.
    std::snprintf(entry.alias, sizeof entry.alias, "V__%d", registration->registration_id);
    if (const int rc = versioned_table_columns(st, query, *registration, entry); rc != 0) return fail(rc);
  }
  if (!versioned) return fail(0);
  *out = part;
  if (!part->tables) {  // a multiversioned table read without a state
    part->kind = 1;
    return 0;
  }
  *out = nullptr;
  if (st->state_kind < 0 || st->state_kind > kLastDifferenceKind) return fail(GVB_INVALID_PARAM_VALUE);
  // The selections may have been cleared on the way (a default that went away).
  if (!first.set) return fail(TENDR_NO_STATE_SET);
  const STATE& source = first.state;
  part->source_state_id = static_cast<uint32_t>(source.state_id);
  if (const int rc = state_lineage_string(s, &source, &part->source_lineage); rc != 0) return fail(rc);
  if (st->state_kind == 0) {
    part->kind = DB_STATE_QUERY_AS_OF;
    *out = part;
    return 0;
  }
  const stream_state_selection& second = st->states[1];
  if (!second.set) return fail(TENDR_NO_STATE_SET);
  // Difference kind 1 maps to DB_STATE_QUERY_DIFFERENCES itself, and each later kind to the next
  // value.
  part->kind = kDifferenceQuery + static_cast<uint32_t>(st->state_kind);
  part->differences_state_id = static_cast<uint32_t>(second.state.state_id);
  int rc = state_lineage_string(s, &second.state, &part->differences_lineage);
  if (rc == 0) rc = sublineage(s, source, second.state, &part->source_sublineage);
  if (rc == 0) rc = sublineage(s, second.state, source, &part->differences_sublineage);
  if (rc != 0) return fail(rc);
  const uint32_t kind = part->kind;
  const bool needs_source = kind >= 6 && kind <= 9;
  const bool needs_differences = kind == 4 || kind == 5 || kind == 7 || kind == 8;
  // A difference kind whose required sub-lineage is empty can match nothing. Kinds 7 and 8 need
  // both, so one missing is enough to turn the query into one without rows, and its lineage texts
  // are dropped.
  if ((needs_source && !part->source_sublineage) || (needs_differences && !part->differences_sublineage)) {
    part->kind = DB_STATE_QUERY_NO_ROWS;
    for (char** text : {&part->source_lineage, &part->differences_lineage, &part->source_sublineage,
                        &part->differences_sublineage})
      text_free(*text);
  }
  *out = part;
  return 0;
}

int stream_version_query_init(server_stream* st, const GV_QUERYINFO* query) {
  // The previous query and its locks go first, as the build overwrites the pointer. The
  // registration is blanked because the build does not touch it when the query names no tables.
  stream_version_query_free(st);
  st->registration = REGISTRATION{};
  return stream_state_query_build(st, query, &st->registration, &st->version_query);
}
