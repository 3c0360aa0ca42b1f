// Stream queries: a layer query or a log-file query set up in the stream's database stream, free
// SQL, the spatial filters of a query, and the execution that starts the transfer of rows.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gm/gm81.h"
#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_stream.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_query_build.h"
#include "svrsys/layer/layer_query_exec.h"
#include "svrsys/layer/layer_result_types.h"
#include "svrsys/layer/layer_spatial_filter.h"
#include "system/cfeature.h"
#include "system/gvs_shape_errors.h"
#include "tendr/ssa_host.h"
#include "tendr/tendr_stream.h"

namespace {

constexpr int32_t kShapeNotVerified = 0x800;
constexpr int32_t kLayerNoSpatialIndex = 0x40000000;
constexpr int32_t kLayerSpatialType = 0x8000000;
constexpr int kSearchOrderNoAnalysis = 1;
constexpr int kSearchOrderEmptyAllowed = 3;
constexpr int kEmptySearch = -127;
constexpr int kNotRegistered = -220;
constexpr int kNotSelect = -112;
constexpr int kLogOpenRead = 0;
constexpr int32_t kSelectPermission = 2;

int failed_db(server_stream* st, int status) {
  stream_error_capture(st);
  return status;
}

// The column set of a described statement: the row's value holders and the fetch's.
int columns_take(server_stream* st, int16_t count, column_def* definitions, LAYER** layers) {
  stream_columns_free(st);  // the holders of the last query go with the definitions they were made for
  st->columns = definitions;
  st->column_layers = layers;
  st->row.columns = definitions;
  st->row.column_count = count;
  SB_reset(st->buffer);
  SB_set_type(st->buffer, SB_WRITING);
  if (count == 0) return 0;
  int rc = GVS_allocate_row_pointers(&st->row, STREAM_BLOB_PIECE);
  if (rc == GVB_READ_NO_MEMORY) return GVB_SERVER_NO_MEMORY;
  if (rc != 0) return rc;
  st->fetch_values = static_cast<void**>(std::calloc(count, sizeof(void*)));
  st->fetch_dates = static_cast<struct tm*>(std::calloc(count, sizeof(struct tm)));
  if (!st->fetch_values || !st->fetch_dates) return GVB_SERVER_NO_MEMORY;
  for (int i = 0; i < count; ++i)
    st->fetch_values[i] = definitions[i].column_type == SB_COLUMN_DATE ? &st->fetch_dates[i] : st->row.values[i];
  return 0;
}

}  // namespace

void stream_filters_free(int16_t count, GVS_SEARCH_FILTER* filters) {
  for (int i = 0; filters && i < count; ++i)
    if (filters[i].filter_type == GV_SHAPE_FILTER) GmShapeFree(filters[i].shape);
  std::free(filters);
}

int stream_query_init(server_stream* st, const GV_QUERYINFO* query, const LOGFILE* logfile, LAYER* layer) {
  server_handle* s = st->owner;
  st->empty_search = 0;
  if (DB_trans_defwr_start(s->instance) != 0) {
    st->xerr = DB_instance_get_xerr(s->instance);
    return st->xerr.error_code ? st->xerr.error_code : GVB_DBMS_ERROR;
  }
  const GV_SQL_CONSTRUCT* construct = query->construct;
  st->registration = REGISTRATION{};
  if (const int rc = stream_version_query_init(st, query); rc != 0) {
    DB_stream_close(st->db, 0, 0);  // its last query read the versioned part just freed
    return rc;
  }
  if (!st->states[0].set && construct && construct->num_tables == 1) {
    const int rc = stream_registration_get(s, construct->tables[0], &st->registration);
    if (rc == kNotRegistered) st->registration = REGISTRATION{};
    else if (rc != 0) return rc;
  }
  if (logfile) {
    st->logfile = *logfile;
    st->has_logfile = 1;
  }
  if (const int rc = DB_stream_init_query_layer(st->db, query, st->version_query, logfile, layer); rc != 0) {
    failed_db(st, rc);
    DB_stream_close(st->db, 0, 0);
    stream_version_query_free(st);
    return rc;
  }
  int16_t count = 0;
  column_def* definitions = nullptr;
  LAYER** layers = nullptr;
  const REGISTRATION* registered = st->registration.registration_id != 0 ? &st->registration : nullptr;
  if (const int rc = DB_stream_describe_sql(st->db, registered, &count, &definitions, &layers); rc != 0) {
    stream_version_query_free(st);
    return failed_db(st, rc);
  }
  if (const int rc = columns_take(st, count, definitions, layers); rc != 0) {
    stream_version_query_free(st);
    return rc;
  }
  st->operation = STREAM_OP_QUERY;
  return DB_stream_set_operation_mode(st->db, DB_STREAM_QUERY);
}

int query_layer(server_stream* st, const GV_QUERYINFO* query) {
  const int rc = stream_query_init(st, query, nullptr, nullptr);
  st->server_prepared = 1;
  return rc;
}

int query_logfile(server_stream* st, const GV_QUERYINFO* query, const char* name) {
  server_handle* s = st->owner;
  LOGFILE log{};
  auto log_failure = [&](int rc) {
    st->xerr = DB_XERR{};
    st->xerr.error_code = rc;
    st->xerr.dbms_code = errno;  // the run-time error number beside the status
    return rc;
  };
  if (const int rc = DB_log_get_by_name(s->instance, name, &log); rc != 0) return log_failure(rc);
  // The layer of the log file's table: the one it names, else the user's layer on the table.
  LAYER* layer = nullptr;
  const char* column = (log.flags & DB_LOG_TARGET_LAYER) && log.target_column[0] ? log.target_column : nullptr;
  const int found = DB_layer_get_info_by_table_name(s->instance, st->db, log.target_table, column, st->user, &layer);
  if (found != 0 && (log.flags & DB_LOG_TARGET_LAYER)) return failed_db(st, found);
  if (found != 0) layer = nullptr;
  if (const int rc = DB_log_open(s->instance, &log, kLogOpenRead, &st->log_descriptor); rc != 0) {
    st->log_descriptor = -1;
    return log_failure(rc);
  }
  const int rc = stream_query_init(st, query, &log, layer);
  if (rc != 0) {
    DB_log_close(s->instance, st->log_descriptor);
    st->log_descriptor = -1;
  }
  return rc;
}

int prepare_sql(server_stream* st, const char* text) {
  server_handle* s = st->owner;
  if (DB_trans_defwr_start(s->instance) != 0) {
    st->xerr = DB_instance_get_xerr(s->instance);
    return GVB_DBMS_ERROR;
  }
  if (const int rc = DB_stream_prepare_sql(st->db, text, 0); rc != 0) return failed_db(st, rc);
  int16_t count = 0;
  column_def* definitions = nullptr;
  int rc = DB_stream_describe_sql(st->db, nullptr, &count, &definitions, nullptr);
  if (s->readonly && (rc == kNotSelect || (rc == 0 && count == 0))) {
    std::free(definitions);
    DB_stream_close(st->db, 0, 0);  // a statement that returns no rows is there to change something
    return s->readonly_code;
  }
  if (rc == kNotSelect) {
    rc = 0;
    count = 0;
  }
  if (rc != 0) return failed_db(st, rc);
  for (int i = 0; i < count; ++i)
    if (definitions[i].column_type == SB_COLUMN_SHAPE || DB_stream_result_is_spatial(st->db, i)) {
      std::free(definitions);
      return TENDR_SHAPE_COLUMN_IN_SQL;
    }
  rc = columns_take(st, count, definitions, nullptr);
  st->server_prepared = 1;
  if (rc == 0 && !(st->sql_text = strdup(text))) rc = GVB_SERVER_NO_MEMORY;
  return rc;
}

namespace {

// A feature-id filter becomes a shape filter with a copy of the feature's shape, read through
// a look-up stream of its own.
int filter_resolve_by_id(server_stream* st, GVS_SEARCH_FILTER* filter) {
  server_handle* s = st->owner;
  LAYER* layer = nullptr;
  const char* table = filter->id_table[0] ? filter->id_table : filter->table;
  if (const int rc = DB_layer_get_info_by_table_name(s->instance, st->db, table, nullptr, st->user, &layer);
      rc != 0)
    return failed_db(st, rc);
  REGISTRATION registration{};
  if (const int rc = stream_registration_get(s, table, &registration); rc != 0) return rc;
  if (registration.privileges != 0 && !(registration.privileges & kSelectPermission)) return TENDR_NO_PERMISSION;
  char rowid[32] = {0};
  if (const int rc = stream_row_query_column(s, &registration, rowid); rc != 0) return rc;

  DB_STREAM* lookup = nullptr;
  if (const int rc = stream_db_open(s, st->user, &lookup); rc != 0) return rc;
  char qualified[256], where[512];
  std::snprintf(qualified, sizeof qualified, "%s.%s", layer->owner, layer->table_name);
  std::snprintf(where, sizeof where, "%s.%s.%s = %d\n", layer->owner, layer->table_name, rowid, filter->fid);
  char* tables[] = {qualified};
  char* columns[] = {layer->spatial_column};
  GV_SQL_CONSTRUCT construct{1, tables, where};
  GV_QUERYINFO query{};
  query.num_columns = 1;
  query.columns = columns;
  query.construct = &construct;
  query.query_type = GV_QUERYINFO_TYPE_DEFAULT;
  GmShape* shape = nullptr;
  int rc = GmShapeCreate(nullptr, &shape) == 0 ? 0 : GVB_SERVER_NO_MEMORY;
  int16_t count = 0;
  column_def* definitions = nullptr;
  // In a multiversioned table the feature is read as the stream's state shows it.
  DB_STATE_QUERY* in_state = nullptr;
  REGISTRATION looked_up{};
  if (rc == 0) rc = stream_state_query_build(st, &query, &looked_up, &in_state);
  if (rc == 0) rc = DB_stream_init_query_layer(lookup, &query, in_state, nullptr, nullptr);
  if (rc == 0) rc = DB_stream_describe_sql(lookup, nullptr, &count, &definitions, nullptr);
  std::free(definitions);
  void* values[1] = {shape};
  int16_t indicator = 0;
  int32_t row_id = 0;
  if (rc == 0) rc = DB_stream_execute_query(lookup, -1, 0, values);
  if (rc == 0) rc = DB_stream_fetch_row(lookup, 0, values, &indicator, nullptr, &row_id);
  if (rc == SB_NO_MORE_ROWS || (rc == 0 && indicator != SB_VALUE_PRESENT)) rc = TENDR_NO_SUCH_ROW;
  if (rc != 0 && rc != TENDR_NO_SUCH_ROW) st->xerr = lookup->xerr;
  if (rc == 0) {
    stream_count_read(st);
    rc = GVS_feature_uncompress(0, shape);
  }
  DB_stream_free(lookup);
  std::free(lookup);
  stream_state_query_free(in_state);
  if (rc == 0 && layer->coordref) {
    if (!shape->coordref && GmCoordRefCreate(&shape->coordref) != 0) rc = GVB_SERVER_NO_MEMORY;
    if (rc == 0 && GmCoordRefDuplicate(layer->coordref, shape->coordref) != 0) rc = GVB_SERVER_NO_MEMORY;
  }
  if (rc != 0) {
    GVS_comp_feature_free(shape);
    GmShapeFree(shape);
    return rc;
  }
  // The feature id's slot takes the feature's shape.
  filter->shape = shape;
  filter->filter_type = GV_SHAPE_FILTER;
  return 0;
}

// The filter's layer: its spatial index, its grid value and its coordinate reference.
int filter_check_layer(server_stream* st, GVS_SEARCH_FILTER* filter, int32_t* grid_value) {
  server_handle* s = st->owner;
  LAYER* layer = nullptr;
  if (const int rc = DB_layer_get_info_by_table_name(s->instance, st->db, filter->table, filter->column,
                                                     st->user, &layer);
      rc != 0)
    return failed_db(st, rc);
  int32_t index_kind = SPIDX_NONE;
  GVS_spatial_index_array_get_type(&index_kind, layer->grid_size1, layer->grid_size2, layer->grid_size3);
  if ((layer->layer_config & kLayerNoSpatialIndex) || index_kind == SPIDX_NONE) return TENDR_NO_SPATIAL_INDEX;
  if (!(layer->layer_config & kLayerSpatialType)) {
    *grid_value = 0;
    if (index_kind == SPIDX_GRID && layer->coordref) {
      const int rc = GmsValueToSystem(layer->coordref->falsex, layer->coordref->xyunits, layer->grid_size1, grid_value);
      if (rc != 0) return GVS_map_shape_error_to_gvb(rc);
    }
  }
  if (filter->shape && filter->shape->coordref && layer->coordref &&
      !GmCoordRefIsEqual(filter->shape->coordref, layer->coordref))
    return TENDR_COORDREFS_DIFFER;
  return 0;
}

}  // namespace

int set_spatial_constraints(server_stream* st, int16_t order, int16_t count, GVS_SEARCH_FILTER* filters) {
  // The kind says which member of the shape-or-id slot holds a value: an unknown kind has none.
  for (int i = 0; i < count; ++i)
    if (filters[i].filter_type != GV_SHAPE_FILTER && filters[i].filter_type != GV_ID_FILTER)
      return GVB_INVALID_PARAM_VALUE;
  for (int i = 0; i < count; ++i)
    if (filters[i].filter_type == GV_ID_FILTER)
      if (const int rc = filter_resolve_by_id(st, &filters[i]); rc != 0) return rc;
  int32_t grid_value = 0;
  for (int i = 0; i < count; ++i) {
    GmShape* shape = filters[i].shape;
    if (!shape) return GVB_INVALID_PARAM_VALUE;
    if (shape->flags & kShapeNotVerified) {
      if (const int rc = GmsShapeVerify(shape); rc != 0) return GVS_map_shape_error_to_gvb(rc);
      shape->flags &= ~kShapeNotVerified;
    }
    if (const int rc = GmsNvelop(shape); rc != 0) return rc;
    if (filters[i].table[0])
      if (const int rc = filter_check_layer(st, &filters[i], &grid_value); rc != 0) return rc;
  }
  int32_t envelope[4] = {INT32_MAX, INT32_MAX, 0, 0};
  int32_t empty = 0;
  if (order != kSearchOrderNoAnalysis && st->log_descriptor < 0) {
    GmEnvelope found{};
    int rc = GVS_analyze_filters(count, filters, grid_value, &empty, &found);
    if (rc == kEmptySearch && order == kSearchOrderEmptyAllowed) rc = 0;
    if (rc != 0) return rc;
    envelope[0] = found.minx;
    envelope[1] = found.miny;
    envelope[2] = found.maxx;
    envelope[3] = found.maxy;
  }
  // A refused call leaves the database stream on the old filters, so the stream keeps them too.
  const int rc = DB_stream_set_spatial_constraints(st->db, count, filters, envelope, st->filter_results_wanted);
  if (rc != 0) return failed_db(st, rc);
  stream_filters_free(st->filter_count, st->filters);
  st->filters = filters;
  st->filter_count = count;
  std::memcpy(st->search_envelope, envelope, sizeof envelope);
  st->empty_search = empty;
  return 0;
}

int stream_filter_hits_alloc(server_stream* st) {
  std::free(st->filter_hits);
  st->filter_hits = nullptr;
  st->row.extra_values = nullptr;
  st->row.extra_count = 0;
  if (st->filter_count == 0 || !st->filter_results_wanted) return 0;
  st->filter_hits = static_cast<int32_t*>(std::calloc(st->filter_count, sizeof(int32_t)));
  if (!st->filter_hits) return GVB_SERVER_NO_MEMORY;
  // Each row carries its filters' masks ahead of its columns, as the client reads them.
  st->row.extra_values = st->filter_hits;
  st->row.extra_count = static_cast<int16_t>(st->filter_count);
  return 0;
}

namespace {

// An execution's status written ahead and sent to the client by the database connection's
// call once the window's statement is on its way to the database (or here, when it was not).
struct StatusAhead {
  chanlsys* ch;
  bool sent = false;
  int error = 0;  // the error number of a failed send
  static void send(void* context) {
    auto* ahead = static_cast<StatusAhead*>(context);
    ahead->sent = true;
    if (CH_flush(ahead->ch) != 0) ahead->error = errno ? errno : EIO;
  }
};

}  // namespace

int execute_query(chanlsys* ch, server_stream* st) {
  if (const int rc = stream_filter_hits_alloc(st); rc != 0) {
    send_status(ch, rc);
    return rc;
  }
  st->row_pending = 0;
  int rc = 0;
  if (st->sql_text && !st->db->statements[0]) rc = DB_stream_prepare_sql(st->db, st->sql_text, 0);
  if (rc != 0) {
    failed_db(st, rc);
    send_status(ch, rc);
    return rc;
  }
  if (st->empty_search) {
    SB_reset(st->buffer);
    SB_set_last_buffer(st->buffer);
    DB_reset_search_query(st->db);
  } else if (const int rc = DB_stream_execute_query(st->db, st->auto_log_id, st->log_only, st->fetch_values);
             rc != 0) {
    failed_db(st, rc);
    send_status(ch, rc);
    return rc;
  }
  if (!st->empty_search && st->row.column_count > 0 && !ssa_active(st)) {
    // A window's statement (which would run at the first fetch) goes to the database first,
    // and the status to the client while the database works: the client's next request for
    // rows then finds them on their way. A failure there is answered in the first buffer, as
    // at the first fetch.
    if (CH_write_long(ch, 0) != 0) status_write_failed(errno ? errno : EIO);
    StatusAhead ahead{ch};
    DB_stream_execute_ahead(st->db, StatusAhead::send, &ahead);
    if (!ahead.sent) StatusAhead::send(&ahead);
    if (ahead.error != 0) status_write_failed(ahead.error);
    return load_buffer(ch, st, 1);
  }
  send_status(ch, 0);
  if (st->empty_search) return 0;
  if (st->row.column_count > 0) return load_buffer(ch, st, 1);
  if (DB_trans_def_commit(st->owner->instance) != 0) {
    st->xerr = DB_instance_get_xerr(st->owner->instance);
    return GVB_DBMS_ERROR;
  }
  return 0;
}
