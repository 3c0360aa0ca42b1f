// The small layer services the frame keeps itself.
#include "svrsys/db_layer.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "svrsys/db_hooks.h"

namespace {

void make_layer_object(DB_STREAM* stream, const char* prefix, int layer_id, char* out) {
  LAYER* layer = nullptr;
  DB_INSTANCE* instance = stream ? stream->instance : nullptr;
  if (db_hook_layer_get_info(instance, stream, layer_id, &layer) == 0 && layer && layer->owner[0])
    std::sprintf(out, "%.31s.%s%d", layer->owner, prefix, layer_id);
  else
    std::sprintf(out, "%s%d", prefix, layer_id);
}

}  // namespace

extern "C" {

int DB_dbms_get_id(void) { return DB_DBMS_DB2; }

const char* db_sql_skip_where(const char* where_clause) {
  if (!where_clause) return nullptr;
  const char* p = where_clause;
  while (*p == ' ' || *p == '\t') ++p;
  if (std::strlen(p) > 5 && strncasecmp(p, "where ", 6) == 0) {
    p += 6;
    while (*p == ' ' || *p == '\t') ++p;
  }
  return *p ? p : nullptr;
}

void db_make_feature_table_name(DB_STREAM* s, int id, char* out) { make_layer_object(s, "F", id, out); }
void db_make_spatial_index_table_name(DB_STREAM* s, int id, char* out) { make_layer_object(s, "S", id, out); }

}  // extern "C"
