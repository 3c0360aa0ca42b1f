// The layer-info cache of the process and the small layer services the frame relies on.
#include "svrsys/db_layer.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <deque>

#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "system/gvb_status.h"

namespace {

// Entries keep their addresses while the cache grows (callers hold pointers into it), so the
// cache only grows; the room asked for at creation is where it starts.
std::deque<LAYER> g_layers;
size_t g_room = 0;

// Scans linearly by number and returns the address of the entry itself, or null on a miss. A
// caller that changes the entry changes what later lookups see.
LAYER* cached(int layer_id) {
  for (LAYER& layer : g_layers)
    if (layer.layer_id == layer_id) return &layer;
  return nullptr;
}

// The diagnostic is read from the statement, so this has to run while the statement handle is
// still alive. Without a stream the error goes to the instance.
void store_failure(DB_STREAM* stream, SQLHSTMT* statement, int rc) {
  DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
  if (stream) db_set_stream_xerr(stream, record);
  else db_set_instance_xerr(record);
}

// Declared ahead because the name makers below call it, while its body needs DB_layer_get_info.
void make_layer_object(DB_STREAM* stream, const char* prefix, int layer_id, char* out);

}  // namespace

extern "C" {

int DB_dbms_get_id(void) { return DB_DBMS_DB2; }

const char* db_sql_skip_where(const char* where_clause) {
  if (!where_clause) return nullptr;
  const char* p = where_clause;
  while (*p == ' ' || *p == '\t') ++p;
  // "where " is six characters, so a bare "where" is no keyword here and comes back unchanged. "
  // WHERE a = 1" gives "a = 1", and "where " gives null.
  if (std::strlen(p) > 5 && strncasecmp(p, "where ", 6) == 0) {
    p += 6;
    while (*p == ' ' || *p == '\t') ++p;
  }
  return *p ? p : nullptr;
}

// Clearing destroys the entries, so a LAYER pointer handed out before this call must not be used
// after it.
int db_layer_cache_init(DB_INSTANCE*, int entries) {
  g_layers.clear();
  g_room = static_cast<size_t>(entries < 5 ? 5 : entries);
  return 0;
}

void db_layer_cache_free(DB_INSTANCE*) {
  g_layers.clear();
  g_room = 0;
}

// Only a layer that was found enters the cache. An unknown number or a failed read is asked of the
// database again on the next call.
int DB_layer_get_info(DB_INSTANCE* instance, DB_STREAM* stream, int layer_id, LAYER** layer) {
  if (LAYER* hit = cached(layer_id)) {
    *layer = hit;
    return 0;
  }
  char table[256], text[512];
  db_make_layers_table_name(instance, table);
  std::snprintf(text, sizeof text,
                "SELECT owner, table_name, spatial_column, database_name FROM %s WHERE layer_id = ?", table);
  DbStatement statement;
  int status = db_prepare_cursor(stream, &statement.handle, text, 0);
  if (status != 0) {
    if (status != GVB_DBMS_ERROR) store_failure(stream, &statement.handle, status);
    return GVB_DBMS_ERROR;
  }
  LAYER found{};
  found.layer_id = layer_id;
  // The id, the text buffers of found and the indicators are handed over by address, so they must
  // stay in scope until the fetch is done.
  SQLINTEGER id = layer_id;
  SQLLEN indicators[4] = {0};
  SQLRETURN rc = db_bind_id_and_texts(statement.handle, &id,
                                      {{found.owner, sizeof found.owner},
                                       {found.table_name, sizeof found.table_name},
                                       {found.spatial_column, sizeof found.spatial_column},
                                       {found.database_name, sizeof found.database_name}},
                                      indicators);
  if (rc != SQL_SUCCESS) {
    store_failure(stream, &statement.handle, rc);
    return GVB_DBMS_ERROR;
  }
  int rows = 0;
  status = db_execute_fetch(&statement.handle, 1, 1, &rows);
  if (status == DB_END_OF_DATA) return DB_LAYER_NOEXIST;
  if (status != 0) {
    // db_execute_fetch is given no stream, so its error is copied over from the instance for the
    // caller to find on the stream.
    if (stream) db_stream_copy_instance_xerr(stream);
    return status;
  }
  // Adding at the end of a deque leaves references to the older entries valid; a vector could move
  // them.
  g_layers.push_back(found);
  *layer = &g_layers.back();
  return 0;
}

void db_make_feature_table_name(DB_STREAM* s, int id, char* out) { make_layer_object(s, "F", id, out); }
void db_make_spatial_index_table_name(DB_STREAM* s, int id, char* out) { make_layer_object(s, "S", id, out); }

}  // extern "C"

namespace {

void make_layer_object(DB_STREAM* stream, const char* prefix, int layer_id, char* out) {
  // Any failure of the lookup falls back to the bare name. Layer 12 of owner BOB gives "BOB.F12",
  // or "F12" when the owner can't be had. The longest result needs 45 bytes in out.
  LAYER* layer = nullptr;
  if (DB_layer_get_info(nullptr, stream, layer_id, &layer) == 0 && layer && layer->owner[0])
    std::sprintf(out, "%.31s.%s%d", layer->owner, prefix, layer_id);
  else
    std::sprintf(out, "%s%d", prefix, layer_id);
}

}  // namespace
