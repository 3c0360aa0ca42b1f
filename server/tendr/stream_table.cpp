// The stream table of a connection: streams created, found, reset and freed; the stream
// specification new streams get; the transfer counters of the process entry.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "svrsys/catalog/catalog_logfiles.h"
#include "tendr/obj_registry.h"
#include "svrsys/catalog/catalog_registrations.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/db_stream.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_extent.h"
#include "svrsys/layer/layer_stream_insert.h"
#include "tendr/obj_layers.h"
#include "tendr/raster_tiles.h"
#include "tendr/ssa_host.h"
#include "tendr/stream_write.h"
#include "tendr/tendr_requests.h"
#include "tendr/tendr_stream.h"

namespace {

constexpr int kSpecMinBufSize = 0, kSpecMaxBufSize = 1, kSpecMinBufObjects = 2, kSpecPoolSize = 8,
              kSpecRasterBufSize = 9;

void envelope_reset(server_stream* st) {
  st->search_envelope[0] = st->search_envelope[1] = INT32_MAX;
  st->search_envelope[2] = st->search_envelope[3] = 0;
  st->empty_search = 0;
}

}  // namespace

void stream_columns_free(server_stream* st) {
  GVS_free_row_pointers(&st->row);
  std::free(st->columns);
  st->columns = nullptr;
  st->row.columns = nullptr;
  st->row.column_count = 0;
  std::free(st->column_layers);
  st->column_layers = nullptr;
  std::free(st->filter_hits);
  st->filter_hits = nullptr;
  st->row.extra_values = nullptr;
  st->row.extra_count = 0;
  std::free(st->fetch_values);
  st->fetch_values = nullptr;
  std::free(st->fetch_dates);
  st->fetch_dates = nullptr;
  std::free(st->sql_text);
  st->sql_text = nullptr;
}

namespace {

void logfile_close(server_stream* st) {
  if (st->log_descriptor >= 0) DB_log_close(st->owner->instance, st->log_descriptor);
  st->log_descriptor = -1;
  st->has_logfile = 0;
}

// Closing or freeing: queued inserts are written first, and a failed flush is the close's
// answer and rolls the work back, so that no row is lost without a word. The close of a stream
// in buffered mode flushes its inserts through the autocommit control, one change of the commit
// interval whether or not rows came with it (a free that pools a stream is such a close); its
// free writes what is queued and counts nothing. A close without reset keeps the write mode, as
// the client does.
int flush_buffered(server_stream* st, bool closing) {
  if (st->write_mode != 1 || !st->db) return 0;
  const int rc = closing ? DB_stream_flush_buffered_inserts(st->db) : DB_stream_end_buffered_inserts(st->db);
  if (rc != 0) {
    stream_error_capture(st);
    DB_trans_updt_rollback(st->owner->instance);
  }
  stream_autolock_release(st);  // committed or rolled back: the area is free
  return rc;
}

// A load stream's layer extent, its rows' running extent united with the stored one, written
// when the stream is reset or freed: -1010 with the warnings of the call that tried (`caller`;
// none at the connection's end) when the write fails; a failed recalculation (no layer, nothing
// new) changes nothing. Rows that were rolled back add nothing.
int store_load_extent(server_stream* st, int flushed, const char* caller) {
  if (!st->db || flushed != 0 || (st->operation != STREAM_OP_INSERT && st->operation != STREAM_OP_UPDATE)) return 0;
  LAYER extent{};
  if (DB_layer_update_extent(st->db, &extent) != 0) return 0;
  const int rc = layer_update_extent(st->owner, &extent);
  if (extent.coordref) GmCoordRefFree(extent.coordref);
  if (rc == 0) return 0;
  if (!caller) return TENDR_EXTENT_NOT_STORED;
  DB_XERR& e = st->owner->xerr;
  std::fprintf(stderr, "WARNING: %s failed to alter layer extent for %d. The layer extent remains unchanged. \n",
               caller, rc);
  if (rc == GVB_DBMS_ERROR)
    std::fprintf(stderr, "DBMS Error in %s(): %d\n%s\n%s\n", caller, e.dbms_code, e.message, e.second_text);
  // The connection's error record, which the caller of the end reads, names the layer and keeps
  // the reason the write was refused.
  char table[256];
  DB_table_make_name(extent.database_name, extent.owner, extent.table_name, table);
  const std::string text = std::string("The extent of the layer ") + extent.spatial_column + " of table " + table +
                           " was not stored: " + e.message;
  e.error_code = TENDR_EXTENT_NOT_STORED;
  std::snprintf(e.message, sizeof e.message, "%s", text.c_str());
  return TENDR_EXTENT_NOT_STORED;
}

}  // namespace

int stream_find(int32_t stream_id, server_handle* s, server_stream** stream) {
  for (server_stream* st = s->streams; st; st = st->next)
    if (st->stream_id == stream_id) {
      *stream = st;
      // What a refusal of the request for a lock names: the stream's table.
      const REGISTRATION& r = st->registration;
      if (r.registration_id != 0) db_lock_wait_subject(r.owner, r.table_name);
      return 0;
    }
  *stream = nullptr;
  return TENDR_NO_SUCH_STREAM;
}

int stream_db_open(server_handle* s, const char* user, DB_STREAM** db) {
  DB_STREAM_USER_TAG tag{};
  tag.user = user;
  std::snprintf(tag.tag, sizeof tag.tag, "%d_%d", s->server_id, s->next_stream_id);
  DB_STREAM_SPEC sizes{};
  std::memcpy(sizes.values, s->stream_sizes, sizeof sizes.values);
  return DB_stream_init(db, s->instance, tag, sizes);
}

int stream_create(server_handle* s, server_stream** out, int encoding) {
  *out = nullptr;
  if (s->maxstreams > 0 && s->stream_count >= s->maxstreams) return TENDR_MAX_STREAMS;
  auto* st = static_cast<server_stream*>(std::calloc(1, sizeof(server_stream)));
  if (!st) return GVB_SERVER_NO_MEMORY;
  st->owner = s;
  DB_instance_get_current_user(s->instance, st->user);
  if (const int rc = stream_db_open(s, st->user, &st->db); rc != 0) {
    std::free(st);
    return rc;
  }
  st->stream_id = s->next_stream_id++;
  s->stream_count++;
  server_stream** tail = &s->streams;
  while (*tail) tail = &(*tail)->next;
  *tail = st;
  envelope_reset(st);
  st->log_descriptor = -1;
  st->auto_log_id = -1;
  int rc = SB_init(SB_WRITING, s->stream_sizes[kSpecMinBufSize], s->stream_sizes[kSpecMaxBufSize],
                   s->stream_sizes[kSpecMinBufObjects], encoding, &st->buffer);
  if (rc == 0) rc = RB_init(&st->raster, s->stream_sizes[kSpecRasterBufSize]);
  stream_states_init(st);
  *out = st;
  return rc;
}

int stream_set_spec(server_handle* s, const int32_t given[TENDR_STREAM_SIZE_WORDS]) {
  int32_t spec[TENDR_STREAM_SIZE_WORDS];
  for (int i = 0; i < TENDR_STREAM_SIZE_WORDS; ++i)
    spec[i] = given[i] == 0 && i != kSpecPoolSize ? s->stream_sizes[i] : given[i];
  for (int32_t word : spec)
    if (word < 0) return GVB_INVALID_PARAM_VALUE;
  if (spec[kSpecMaxBufSize] < spec[kSpecMinBufSize]) return GVB_INVALID_PARAM_VALUE;
  for (int i = 3; i <= 7; ++i)
    if (spec[i] > s->stream_limits[i]) return TENDR_STREAM_SPEC_ABOVE_LIMITS;
  std::memcpy(s->stream_sizes, spec, sizeof spec);
  return 0;
}

int stream_close(server_stream* st, int reset_all) {
  SB_reset(st->buffer);
  RB_reset(st->raster);
  raster_fill_drop(st, 0);
  st->raster_tile_in_hand = 0;  // it lies in the database stream's buffer, which the close frees
  const int flushed = flush_buffered(st, true);
  const int stored = store_load_extent(st, flushed, "stream_close");
  DB_stream_close(st->db, reset_all, 0);
  const int plugin = ssa_stream_close(st, 0);
  stream_columns_free(st);
  std::free(st->update_where);
  st->update_where = nullptr;
  st->registration = REGISTRATION{};
  stream_version_query_free(st);
  if (reset_all) {
    stream_states_reset(st);
    stream_filters_free(st->filter_count, st->filters);
    st->filters = nullptr;
    st->filter_count = 0;
    envelope_reset(st);
    st->write_mode = 0;
    st->auto_log_id = -1;
    st->log_only = 0;
    st->rowlocking = 0;
  }
  st->row_pending = 0;
  logfile_close(st);
  st->server_prepared = 0;
  st->operation = STREAM_OP_NONE;
  st->rowid_block_sizes[0] = st->rowid_block_sizes[1] = 0;
  DB_stream_holds_no_layer(st->db);  // its layer and column layers went above
  return flushed != 0 ? flushed : stored != 0 ? stored : plugin;
}

namespace {

// Everything a stream holds; the caller unlinks it first and names itself for the warnings.
int stream_release(server_stream* st, const char* caller) {
  const int flushed = flush_buffered(st, false);
  const int stored = store_load_extent(st, flushed, caller);
  const int plugin = ssa_stream_close(st, 1);
  SB_free(st->buffer);
  RB_free(&st->raster);
  raster_sender_free(st);
  stream_columns_free(st);
  std::free(st->update_where);
  st->update_where = nullptr;
  if (st->db) {
    DB_stream_free(st->db);
    std::free(st->db);
  }
  stream_filters_free(st->filter_count, st->filters);
  stream_states_free(st);
  logfile_close(st);
  std::free(st);
  return flushed != 0 ? flushed : stored != 0 ? stored : plugin;
}

}  // namespace

int stream_free(server_handle* s, int32_t stream_id) {
  for (server_stream** link = &s->streams; *link; link = &(*link)->next) {
    if ((*link)->stream_id != stream_id) continue;
    server_stream* st = *link;
    *link = st->next;
    s->stream_count--;
    return stream_release(st, "stream_free");
  }
  return TENDR_NO_SUCH_STREAM;
}

void stream_list_free(server_handle* s) {
  while (server_stream* st = s->streams) {
    s->streams = st->next;
    s->stream_count--;
    stream_release(st, nullptr);
  }
}

void stream_update_traffic(server_stream* st) {
  SM_PINFO* entry = st->owner->pinfo;
  if (!entry) return;
  if (SB_is_out_of_band(st->buffer)) {
    entry->partial_buffers_sent++;
  } else if (!SB_is_empty(st->buffer)) {
    entry->buffers_sent++;
    entry->buffered_features_sent += SB_get_object_count(st->buffer);
    entry->buffered_kbytes_sent += (SB_get_bytes_used(st->buffer) + 512) / 1024;
  } else {
    return;
  }
  SM_pinfo_update(st->owner->shm, entry);
}

void stream_count_read(server_stream* st) {
  SM_PINFO* entry = st->owner->pinfo;
  if (!entry) return;
  entry->features_read++;
  SM_pinfo_update(st->owner->shm, entry);
}

int stream_layer_in_use(server_handle* s, int32_t layer_id) {
  for (server_stream* st = s->streams; st; st = st->next)
    for (int i = 0; st->column_layers && i < st->row.column_count; ++i)
      if (st->column_layers[i] && st->column_layers[i]->layer_id == layer_id) return TENDR_LAYER_IN_USE;
  return 0;
}

void stream_error_clear(server_stream* st) {
  if (!st) return;
  xerr_clear(st->owner);
  st->xerr = DB_XERR{};
  st->error_pending = 0;
}

void stream_error_get(const server_stream* st, DB_XERR* out) { *out = st->xerr; }

void stream_error_capture(server_stream* st) {
  if (!st->db) return;
  st->xerr = st->db->xerr;
  // A refusal for another connection's lock whose detail the data access left in the connection's record.
  if (const int refusal = db_lock_wait_refusal(); refusal != 0 && st->xerr.error_code != refusal) {
    const DB_XERR connection = DB_instance_get_xerr(st->owner->instance);
    if (connection.error_code == refusal) st->xerr = connection;
  }
}

int stream_row_query_column(server_handle* s, const REGISTRATION* registration, char column[32]) {
  if (const int rc = DB_registered_table_get_row_query_column(s->instance, registration, column); rc != 0) return rc;
  return db_check_sql_names({column});  // it stands in the text of a where clause
}

int stream_registration_get(server_handle* s, const char* table, REGISTRATION* out) {
  return registration_get_by_name(s->registry, table, out);
}
