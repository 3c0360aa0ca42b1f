// Versioned updates. The context and the child streams hang on the stream's versioned part; the
// frame's close runs release() and then frees the child streams, the multiply-used statement and
// the temporary log file named there.
#include "svrsys/layer/layer_versioned_update.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gm/gm81.h"
#include "svrsys/db_core.h"
#include "svrsys/db_hooks.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_query_build.h"
#include "svrsys/layer/layer_query_exec.h"
#include "svrsys/layer/layer_shape_value.h"
#include "svrsys/layer/layer_stream_insert.h"
#include "svrsys/layer/layer_stream_write.h"
#include "svrsys/layer/layer_table.h"
#include "svrsys/layer/layer_update.h"
#include "system/gvb_status.h"
#include "system/gvs_shape_errors.h"

namespace {

// Bit of object_flags that says the registered table carries a layer. build_query looks for a
// layer only when it is set, and it is cleared on registration copies that must be handled as a
// plain table.
constexpr int32_t kRegistrationLayer = 4;
constexpr int32_t kLogFeatureIds = 4;
// Longest id list written into the SQL text: 150 ids become an IN list, 151 go to a temporary log
// file.
constexpr int32_t kIdListMaximum = 150;
// Status of DB_stream_fetch_row that means no more rows. The execute loop treats it as the normal
// end, not as a failure.
constexpr int kEndOfRows = -4;
// Indicator values of the caller's rows and of fetched rows. The stream writers take other flags,
// 0 for a value and 1 for NULL, so rows are translated before they are handed on.
constexpr int16_t kPresent = 2;
constexpr int16_t kNull = 1;
// Second form of "has a value" that a fetched shape can report; update_in_place folds it into
// kPresent before comparing.
constexpr int16_t kShapeHeld = 3;
// Diagnostics that a failed trial of the caller's where text may report as a status of their own;
// others come back as GVB_DBMS_ERROR.
constexpr unsigned kWhereFamilies = DB_DIAG_TABLE_MISSING | DB_DIAG_COLUMN_MISSING | DB_DIAG_NO_PERMISSION |
                                    DB_DIAG_ODBC_SYNTAX | DB_DIAG_SYNTAX;

DB_INSTANCE* instance_of(DB_STREAM* stream) { return stream->instance ? stream->instance : db_current_instance(); }

// Null both before an init call and after release_context has run, which is how the execute call
// recognises a stream that was not prepared.
DB_MV_UPDATE* context_of(DB_STREAM* stream) {
  return stream->versioned ? static_cast<DB_MV_UPDATE*>(stream->versioned->context) : nullptr;
}

// Returns the slot itself, so a caller can test it for null or store a new child in it. The stream
// must already have its versioned part.
DB_STREAM*& child(DB_STREAM* stream, int which) { return stream->versioned->nested[which]; }

// Column names may arrive qualified; the comparisons here look only at the part after the
// qualifiers.
const char* last_part(const char* name) { return db_name_last_part(name); }

// Frees what the context owns, in whatever state the update stopped: members not reached yet are
// still null from calloc, and freeing null does nothing. The context pointer is cleared at the
// end, so a second run returns at once.
void release_context(DB_STREAM* stream) {
  DB_MV_UPDATE* c = context_of(stream);
  if (!c) return;
  // The child streams keep pointers to the column lists below: they go first.
  for (DB_STREAM*& nested : stream->versioned->nested) {
    if (!nested) continue;
    // DB_stream_free releases what the stream holds, and the stream structure itself is a separate
    // heap block that has to be freed after it.
    DB_stream_free(nested);
    std::free(nested);
    nested = nullptr;
  }
  GVS_free_row_pointers(&c->query_row);
  std::free(c->query_row.columns);
  std::free(c->deletes_defs);
  std::free(c->update_defs);
  std::free(c->caller_defs);
  std::free(c->business_defs);
  std::free(c->new_indicators);
  std::free(c->new_values);
  std::free(c->update_indicators);
  std::free(c->update_values);
  // The where clause of a plain update belongs to the caller and is only borrowed; the texts built
  // by the other init calls are owned here.
  if (c->where_owned) std::free(c->where);
  std::free(c->query_text);
  std::free(c);
  stream->versioned->context = nullptr;
}

// A new context on the stream (a context left by an earlier update goes first).
int attach(DB_STREAM* stream, const REGISTRATION* registration, int16_t count, const DB_COLUMN_DEF* definitions,
           DB_MV_UPDATE** out) {
  *out = nullptr;
  if (!stream || !registration || count < 1 || !definitions) return GVB_INVALID_POINTER;
  // One versioned update per stream: the stream is closed before the next one.
  if (stream->versioned) return DB_STREAM_OPERATION_INVALID;
  // Zeroed blocks matter: the ready flags start at 0 and the pointers at null, so later code can
  // test them and release_context can run at any point.
  auto* part = static_cast<DB_STREAM_VERSIONED*>(std::calloc(1, sizeof(DB_STREAM_VERSIONED)));
  auto* c = static_cast<DB_MV_UPDATE*>(std::calloc(1, sizeof(DB_MV_UPDATE)));
  auto* defs = static_cast<DB_COLUMN_DEF*>(std::malloc(sizeof(DB_COLUMN_DEF) * static_cast<size_t>(count)));
  if (!part || !c || !defs) {
    std::free(part);
    std::free(c);
    std::free(defs);
    return GVB_SERVER_NO_MEMORY;
  }
  // A private copy of the definitions, since they are read again at every execute, long after the
  // init call has returned.
  std::memcpy(defs, definitions, sizeof(DB_COLUMN_DEF) * static_cast<size_t>(count));
  c->caller_defs = defs;
  c->caller_count = count;
  c->caller_shape_position = -1;
  // Places in the select list of the row id [0], the state id [1] and the shape [2]; -1 until
  // build_query finds them.
  c->select_positions[0] = c->select_positions[1] = c->select_positions[2] = -1;
  part->context = c;
  part->release = release_context;
  // From here on the stream owns the context, so later failures simply return and leave the
  // cleanup to the stream's close.
  stream->versioned = part;
  // build_query makes the business table's full name from these three fields, and the query child
  // gets its owner and table from them.
  std::snprintf(stream->database_name, sizeof stream->database_name, "%s", registration->database_name);
  std::snprintf(stream->owner, sizeof stream->owner, "%s", registration->owner);
  std::snprintf(stream->table_name, sizeof stream->table_name, "%s", registration->table_name);
  *out = c;
  return 0;
}

// Preliminary position for the two key modes, found by column type. build_query sets it again by
// name once the layer's spatial column is known.
void first_shape_position(DB_MV_UPDATE* c) {
  for (int16_t i = 0; i < c->caller_count; ++i)
    if (c->caller_defs[i].column_type == SB_COLUMN_SHAPE) {
      c->caller_shape_position = i;
      return;
    }
}

// A child stream of the caller's kind, given the layer.
int new_child(DB_STREAM* stream, int which, LAYER* layer) {
  DB_STREAM* made = nullptr;
  DB_STREAM_SPEC spec{};
  // The child takes over the caller's settings and user tag, so it works under the same user and
  // with the same buffer sizes as the stream it serves.
  std::memcpy(spec.values, stream->spec, sizeof spec.values);
  DB_STREAM_USER_TAG tag{stream->user, {}};
  std::memcpy(tag.tag, stream->tag, sizeof tag.tag);
  int status = DB_stream_init(&made, stream->instance, tag, spec);
  if (status != 0) return status;
  // The layer pointer is shared with the caller's stream, not copied.
  made->layer = layer;
  if (layer) std::snprintf(made->spatial_column, sizeof made->spatial_column, "%s", layer->spatial_column);
  // Stored as soon as it exists, so that release_context frees the child even if the steps that
  // follow fail.
  child(stream, which) = made;
  return 0;
}

// A child's failure in the caller's stream: its extended error, -999 as -12.
int child_failure(DB_STREAM* stream, DB_STREAM* failed, int status) {
  // Copied only when the child really has an error, so that an empty record does not wipe out one
  // already on the caller's stream.
  if (failed && failed->xerr.error_code != 0) stream->xerr = failed->xerr;
  return status == GVB_READ_NO_MEMORY ? GVB_SERVER_NO_MEMORY : status;
}

// Reads an id whatever numeric type its column has. memcpy avoids any demand on the buffer's
// alignment. Floating values lose their fraction (17.9 gives 17), and a type not listed gives 0.
int32_t integer_of(const void* value, int type) {
  switch (type) {
    case SB_COLUMN_SMALLINT: {
      int16_t v;
      std::memcpy(&v, value, 2);
      return v;
    }
    case SB_COLUMN_INTEGER: {
      int32_t v;
      std::memcpy(&v, value, 4);
      return v;
    }
    case SB_COLUMN_FLOAT: {
      float v;
      std::memcpy(&v, value, 4);
      return static_cast<int32_t>(v);
    }
    case SB_COLUMN_DOUBLE: {
      double v;
      std::memcpy(&v, value, 8);
      return static_cast<int32_t>(v);
    }
    default: return 0;
  }
}

// Looks only at the first `supplied` columns, so a trailing key does not count as a value to be
// written. Names are compared without regard to case.
bool caller_supplies(const DB_MV_UPDATE* c, int16_t supplied, const char* name) {
  for (int16_t i = 0; i < supplied; ++i)
    if (strcasecmp(last_part(ColumnName(c->caller_defs[i]).c_str()), name) == 0) return true;
  return false;
}

bool has_annotation(const DB_MV_UPDATE* c) {
  return c->layer && (c->layer->layer_config & DB_LAYER_HAS_ANNOTATION);
}

// In the key modes the last caller column names the row and is no new value: with NAME, SHAPE and
// the key, caller_count is 3 and this gives 2.
int16_t supplied_count(const DB_MV_UPDATE* c) {
  return static_cast<int16_t>(c->key_in_last ? c->caller_count - 1 : c->caller_count);
}

// Prepares the query on the query stream, describes it, binds the key of single-row mode.
int prepare_query(DB_STREAM* stream, DB_MV_UPDATE* c) {
  // Runs at the first execute and again whenever a fetch to the end has dropped the statement. A
  // new statement has no bindings, which is why the description and the key binding are repeated
  // here.
  DB_STREAM* q = child(stream, DB_MV_QUERY_STREAM);
  int status = DB_stream_prepare_sql(q, c->query_text, 0);
  if (status != 0) return child_failure(stream, q, status);
  status = S_describe_update_select(stream, c);
  if (status != 0) return status;
  // Only the single-row key mode has a "?" in its where clause. The ordered mode names its ids in
  // the text or in a log file.
  if (c->key_in_last && !c->ordered) {
    // The driver keeps the addresses of the key and its length and reads them at execution. Both
    // therefore live in the context, and a later call only has to store a new key_row_id.
    c->key_length = 4;
    SQLRETURN rc = SQLBindParameter(q->statements[0], 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0,
                                    &c->key_row_id, 0, &c->key_length);
    if (rc != SQL_SUCCESS) {
      db_set_stream_xerr(stream, db_get_diag_rec(&q->statements[0], rc));
      return GVB_DBMS_ERROR;
    }
  }
  return 0;
}

// The first call: names, business columns, the select list and the query on its child stream.
int build_query(DB_STREAM* stream, DB_MV_UPDATE* c, const REGISTRATION* registration,
                const DB_STATE_QUERY* state_query) {
  DB_INSTANCE* instance = instance_of(stream);
  const DB_STATE_QUERY_TABLE& entry = state_query->tables[0];
  DB_table_make_name(stream->database_name, stream->owner, stream->table_name, c->business_table);
  db_make_adds_table_name(instance, entry.registration_id, registration->database_name, registration->owner,
                          c->adds_table);
  db_make_deletes_table_name(instance, entry.registration_id, registration->database_name, registration->owner,
                             c->deletes_table);
  int status = DB_table_describe(instance, c->business_table, registration, &c->business_count, &c->business_defs);
  if (status != 0) {
    db_stream_copy_instance_xerr(stream);
    return status;
  }
  // A layer already on the stream is used as it is; otherwise it is searched by table name. A
  // table without the layer flag leaves c->layer null, and the shape steps below are skipped.
  if (registration->object_flags & kRegistrationLayer) {
    c->layer = stream->layer;
    if (!c->layer) {
      status = DB_layer_get_info_by_table_name(instance, stream, c->business_table, nullptr, stream->user, &c->layer);
      if (status != 0) return status;
    }
  }
  const char* spatial = c->layer ? c->layer->spatial_column : "";
  const char* rowid = entry.rowid_column;
  // These names become part of the SQL text and cannot be passed as parameters, so they are
  // checked before any text is built.
  for (const char* name : {rowid, static_cast<const char*>(c->adds_table), static_cast<const char*>(c->deletes_table)})
    if ((status = DB_check_identifier(instance, name)) != 0) return status;
  const int16_t supplied = supplied_count(c);
  if (c->layer)
    for (int16_t i = 0; i < supplied; ++i)
      if (strcasecmp(last_part(ColumnName(c->caller_defs[i]).c_str()), spatial) == 0) {
        // The spatial column is recognised by name here, whatever type the caller declared for it.
        // The key column is left out of the search.
        c->shape_supplied = 1;
        c->caller_shape_position = i;
      }

  // The select list: what the caller does not supply, the spatial column, the state, the id.
  std::vector<std::string> select;
  // Columns the caller does not supply are read so that new_version can copy them. With business
  // columns ID, NAME, SHAPE and only NAME supplied, the list becomes ID, SHAPE, GVB_STATE_ID,
  // GV_ROW_ID, and select_positions ends as 0, 2, 1.
  for (int16_t i = 0; i < c->business_count; ++i) {
    const ColumnName business_name(c->business_defs[i]);
    const char* name = business_name.c_str();
    // The spatial column is appended after the loop even when the caller supplies a shape, because
    // update_in_place must know whether the old row had one.
    if (c->layer && strcasecmp(name, spatial) == 0) continue;
    // The row id is read even when it is among the supplied columns: it identifies the fetched row
    // for both write paths.
    if (!caller_supplies(c, supplied, name) || strcasecmp(name, rowid) == 0) select.emplace_back(name);
  }
  if (c->layer) select.emplace_back(spatial);
  select.emplace_back("GVB_STATE_ID");
  if (c->layer) select.emplace_back("GV_ROW_ID");
  std::string text = "SELECT ";
  for (size_t i = 0; i < select.size(); ++i) {
    if (strcasecmp(select[i].c_str(), rowid) == 0) c->select_positions[0] = static_cast<int16_t>(i);
    if (select[i] == "GVB_STATE_ID") c->select_positions[1] = static_cast<int16_t>(i);
    if (i) text += ",";
    if (c->layer && strcasecmp(select[i].c_str(), spatial) == 0) {
      c->select_positions[2] = static_cast<int16_t>(i);
      // The alias gives the expression the plain column name again, and new_version finds the
      // fetched shape by that name.
      text += select[i] + "..Points " + select[i];
    } else {
      text += select[i];
    }
  }
  // The points read the shape without its annotation: the text comes last, so a copied version
  // keeps it (the query stream puts it into the fetched shape).
  if (has_annotation(c)) text += std::string(",") + spatial + "..Anno_Text";

  // The sub-select: the table as of the state, with every business column (blobs too: the
  // select list reads the unsupplied ones) and the state.
  std::vector<std::string> view;
  for (int16_t i = 0; i < c->business_count; ++i) view.emplace_back(ColumnName(c->business_defs[i]).c_str());
  view.emplace_back("GVB_STATE_ID");
  // Holds pointers into the strings of `view`, so it is filled only after `view` is complete; both
  // must live until the sub-select has been generated.
  std::vector<char*> view_names;
  for (auto& v : view) view_names.push_back(v.data());
  // Shallow copies of the entry and the query take the changed column list, so the caller's state
  // query is left as it was.
  DB_STATE_QUERY_TABLE table = entry;
  table.column_names = view_names.data();
  table.column_count = static_cast<int16_t>(view_names.size());
  DB_STATE_QUERY query = *state_query;
  query.tables = &table;
  query.table_count = 1;
  // In ordered mode with a long id list this restriction replaces the where clause; only the
  // logged rows are read.
  if (c->temporary_log) query.logfile = &c->logfile;
  char* sub_select = nullptr;
  status = db_sql_generate_state_query(instance, &query, c->business_table, stream->user, 0, 0, &sub_select, nullptr,
                                       nullptr);
  if (status != 0 || !sub_select) {
    std::free(sub_select);
    return GVB_SERVER_NO_MEMORY;
  }
  text += std::string(" FROM ") + sub_select;
  std::free(sub_select);
  const char* where = db_sql_skip_where(c->where);
  // Without a where text no clause is added, and the query covers the whole table as of the state,
  // or just the logged rows.
  if (where && !db_sql_is_blank(where)) text += std::string(" WHERE ") + where;
  // The ordered mode takes one row per execute from a single open query, so the rows must arrive
  // in the order in which the caller passes its keys: ascending by row id.
  if (c->ordered) text += std::string(" ORDER BY ") + rowid;
  c->query_text = strdup(text.c_str());
  if (!c->query_text) return GVB_SERVER_NO_MEMORY;

  status = new_child(stream, DB_MV_QUERY_STREAM, c->layer);
  if (status != 0) return status;
  DB_STREAM* q = child(stream, DB_MV_QUERY_STREAM);
  std::snprintf(q->owner, sizeof q->owner, "%s", stream->owner);
  std::snprintf(q->table_name, sizeof q->table_name, "%s", stream->table_name);
  status = prepare_query(stream, c);
  if (status != 0) return status;
  // Set only after the query is prepared and described. Later executes reuse the names, the text
  // and the row buffers.
  c->initialised = 1;
  return 0;
}

// The in-place update stream: the caller's columns (and, without a key among them, the fetched
// row id last) keyed by the row-id column on the adds table.
int prepare_update_stream(DB_STREAM* stream, DB_MV_UPDATE* c, const REGISTRATION* registration,
                          const char* rowid) {
  DB_INSTANCE* instance = instance_of(stream);
  int status = new_child(stream, DB_MV_UPDATE_STREAM, c->layer);
  if (status != 0) return status;
  DB_STREAM* u = child(stream, DB_MV_UPDATE_STREAM);
  // The update needs the row key as its last value. Three caller columns without a key make four
  // here; in a key mode the caller's own last column already is the key.
  const int16_t n = static_cast<int16_t>(c->key_in_last ? c->caller_count : c->caller_count + 1);
  std::vector<std::string> names;
  for (int16_t i = 0; i < c->caller_count; ++i) names.emplace_back(last_part(ColumnName(c->caller_defs[i]).c_str()));
  if (!c->key_in_last) names.emplace_back(rowid);
  std::vector<char*> pointers;
  for (auto& name : names) {
    // Padding comes before data() is taken, because resizing could move the buffer. The added
    // characters are zero, so the name still ends where it did.
    name.resize(name.size() < 32 ? 32 : name.size());  // room for the key column's name
    pointers.push_back(name.data());
  }
  // A copy of the registration turned to the adds table. The layer flag is taken off, and the
  // business table's layer is put on the stream by hand further down.
  REGISTRATION adds = *registration;
  db_parse_table_name(instance, c->adds_table, stream->user, adds.database_name, adds.owner, adds.table_name);
  adds.object_flags &= ~kRegistrationLayer;
  // Row id -1 selects the form in which the key travels as the last value of each row, so one
  // prepared statement serves many rows.
  status = DB_stream_init_set_row(u, &adds, -1, n, pointers.data(), nullptr);
  if (status != 0) return child_failure(stream, u, status);
  const char* const* constant = pointers.data();
  status = DB_table_get_column_defs(instance, u, c->adds_table, &adds, n, constant, &c->update_defs, nullptr);
  if (status != 0) {
    if (status == GVB_DBMS_ERROR) db_stream_copy_instance_xerr(stream);
    return child_failure(stream, u, status);
  }
  // The caller's spatial column is always the shape column: a NULL shape binds NULL.
  if (c->shape_supplied) {
    DB_COLUMN_DEF& d = c->update_defs[c->caller_shape_position];
    d.column_type = SB_COLUMN_SHAPE;
    d.size = 0;
    d.decimal_digits = 0;
  }
  u->layer = c->layer;
  if (c->layer) std::snprintf(u->spatial_column, sizeof u->spatial_column, "%s", c->layer->spatial_column);
  status = DB_stream_init_update_buffer(u, n, c->update_defs);
  if (status != 0) return child_failure(stream, u, status);
  // Without a key from the caller, the row needs one slot more than the caller's arrays have;
  // these arrays hold the widened copy.
  if (!c->key_in_last) {
    c->update_indicators = static_cast<int16_t*>(std::calloc(static_cast<size_t>(n), sizeof(int16_t)));
    c->update_values = static_cast<void**>(std::calloc(static_cast<size_t>(n), sizeof(void*)));
    if (!c->update_indicators || !c->update_values) return GVB_SERVER_NO_MEMORY;
  }
  return 0;
}


// Handles a fetched row that already belongs to the edited state: its row in the adds table is
// overwritten, and no new version or deletes entry is made. A shape written here gets a freshly
// drawn feature id; a NULL shape gets a NULL one.
int update_in_place(DB_STREAM* stream, DB_MV_UPDATE* c, const REGISTRATION* registration, const char* rowid,
                    const int16_t* indicators, void** values) {
  // The child and its buffers are made for the first such row only; an update that meets just rows
  // of other states never needs them.
  if (!c->update_ready && !child(stream, DB_MV_UPDATE_STREAM)) {
    int status = prepare_update_stream(stream, c, registration, rowid);
    if (status != 0) return status;
  }
  DB_STREAM* u = child(stream, DB_MV_UPDATE_STREAM);
  const int16_t* row_indicators = indicators;
  void** row_values = values;
  if (!c->key_in_last) {
    // Only the pointers are copied. The values stay in the caller's memory and are read later in
    // this call.
    for (int16_t i = 0; i < c->caller_count; ++i) {
      c->update_indicators[i] = indicators[i];
      c->update_values[i] = values[i];
    }
    c->update_indicators[c->caller_count] = kPresent;
    // Points at the context field that the execute loop refills for each fetched row, so the key
    // follows the current row.
    c->update_values[c->caller_count] = &c->current_row_id;
    row_indicators = c->update_indicators;
    row_values = c->update_values;
  }
  int32_t feature_id = 0, feature_null = 1;
  if (c->shape_supplied) {
    // The old and the new shape together decide the case. When the row had a shape, it also
    // matters whether other rows use the same feature.
    const int16_t caller = indicators[c->caller_shape_position];
    const int16_t origin =
        c->query_row.indicators[c->select_positions[2]] == kShapeHeld ? kPresent : c->query_row.indicators[c->select_positions[2]];
    int action = 0;
    if (origin == kNull) {
      action = caller == kPresent ? 1 : 0;
    } else if (origin == kPresent && (caller == kNull || caller == kPresent)) {
      int32_t shared = 0;
      // Asked before anything is written, so a failure here leaves the row unchanged.
      int status = S_is_shape_multiply_used(stream, c, rowid, &shared);
      if (status != 0) return status;
      action = shared ? (caller == kPresent ? 1 : 0) : (caller == kPresent ? 2 : 3);
    }
    if (action == 1) {
      feature_id = c->last_feature_id;
    } else if (action == 2) {
      c->last_feature_id = c->current_feature_id;
      feature_id = c->current_feature_id;
    } else if (action == 3) {
      // Reached when NULL replaces a shape that only this row uses. A feature shared with another
      // row is not released, since that row still refers to it.
      S_delete_feature(c->layer ? c->layer->layer_id : 0, c->current_feature_id, !c->release_hook_primed,
                       c->release_handles);
      c->release_hook_primed = 1;
    }
    if (caller == kPresent) c->caller_shape = values[c->caller_shape_position];
    // The update stream's shape column is the caller's spatial column (always typed a shape).
    if (caller == kPresent && c->layer) {
      // A negative result is a status, not an id, and is returned before the row is touched.
      feature_id = db_get_new_feature_id(c->layer->layer_id, 1);
      if (feature_id < 0) {
        db_stream_copy_instance_xerr(stream);  // the draw's refusal and its text are the write's
        return feature_id;
      }
      c->last_feature_id = feature_id;
      feature_null = 0;
    }
  }
  int status = S_update_adds_row(u, c, row_indicators, row_values, rowid, feature_id, feature_null);
  if (status != 0) return child_failure(stream, u, status);
  // The extent grows only after the row was written, and only for a real shape. The caller's
  // position is valid on the update stream too, because its columns start with the caller's in the
  // same order.
  if (c->shape_supplied && indicators[c->caller_shape_position] == kPresent) {
    status = db_merge_written_shape_extent(stream, u, static_cast<const GmShape*>(values[c->caller_shape_position]),
                                 c->caller_shape_position);
    if (status != 0) return status;
  }
  // The UPDATE runs on a child stream, so the change is logged on the caller's stream explicitly;
  // new_version passes the log id to the insert instead.
  if (!stream->auto_log) return 0;
  int32_t row_id = c->current_row_id;
  return S_log_add_ids(stream, &feature_id, 1, &row_id, 1);
}

// The adds-table insert on the caller's stream and the deletes-table insert on its child.
int prepare_writers(DB_STREAM* stream, DB_MV_UPDATE* c, const REGISTRATION* registration) {
  DB_INSTANCE* instance = instance_of(stream);
  REGISTRATION copy = *registration;
  // With no layer found, the insert must treat the table as a plain one.
  if (!c->layer) copy.object_flags &= ~kRegistrationLayer;
  std::vector<std::string> texts;
  std::vector<char*> names;
  // `names` keeps pointers to the characters of these strings. Without the reservation, a growing
  // vector would move the strings and leave pointers to short ones dangling.
  texts.reserve(static_cast<size_t>(c->business_count > 0 ? c->business_count : 0));
  for (int16_t i = 0; i < c->business_count; ++i) {
    if (c->layer && strcasecmp(ColumnName(c->business_defs[i]).c_str(), c->layer->spatial_column) == 0) {
      // The spatial column is written from a shape structure, so its described type, size and
      // scale are replaced.
      c->business_defs[i].column_type = SB_COLUMN_SHAPE;
      c->business_defs[i].size = 0;
      c->business_defs[i].decimal_digits = 0;
    }
    names.push_back(texts.emplace_back(ColumnName(c->business_defs[i]).c_str()).data());
  }
  // The caller's stream itself becomes the insert stream: it gets the business table's name
  // together with the edited state, and one value per business column.
  int status = DB_stream_init_insert_table(stream, c->business_table, &copy, c->edited_state, c->business_count,
                                           names.data());
  if (status == 0) status = DB_stream_init_array_insert(stream, c->business_count, c->business_defs, 0);
  if (status != 0) return status == GVB_READ_NO_MEMORY ? GVB_SERVER_NO_MEMORY : status;

  // No layer for this child: a deletes row consists of three plain columns and no shape.
  status = new_child(stream, DB_MV_DELETES_STREAM, nullptr);
  if (status != 0) return status;
  DB_STREAM* d = child(stream, DB_MV_DELETES_STREAM);
  char row[] = "GVB_DELETES_ROW_ID", state[] = "GVB_STATE_ID", at[] = "DELETED_AT";
  char* columns[] = {row, state, at};
  // An empty registration and state 0 make this an ordinary insert into the deletes table, without
  // versioning of its own.
  REGISTRATION none{};
  status = DB_stream_init_insert_table(d, c->deletes_table, &none, 0, 3, columns);
  if (status == 0) {
    const char* const names3[] = {row, state, at};
    status = DB_table_get_column_defs(instance, d, c->deletes_table, nullptr, 3, names3, &c->deletes_defs, nullptr);
    if (status == GVB_DBMS_ERROR) db_stream_copy_instance_xerr(d);
  }
  if (status == 0) status = DB_stream_init_array_insert(d, 3, c->deletes_defs, 0);
  if (status != 0) return child_failure(stream, d, status);
  c->new_indicators = static_cast<int16_t*>(std::calloc(static_cast<size_t>(c->business_count), sizeof(int16_t)));
  c->new_values = static_cast<void**>(std::calloc(static_cast<size_t>(c->business_count), sizeof(void*)));
  if (!c->new_indicators || !c->new_values) return GVB_SERVER_NO_MEMORY;
  c->deletes_indicators[0] = c->deletes_indicators[1] = c->deletes_indicators[2] = kPresent;
  // Addresses of context fields, not values: the loop refreshes them for each row. Row 17 read
  // from state 3 and edited in state 8 gives the deletes row (17, 3, 8).
  c->deletes_values[0] = &c->current_row_id;
  c->deletes_values[1] = &c->current_state_id;
  c->deletes_values[2] = &c->edited_state;
  c->writers_ready = 1;
  return 0;
}

// Handles a row that comes from another state. The old row is not changed: a full copy with the
// new values is inserted for the edited state, and a deletes row marks the old version as replaced
// there. Each column takes the caller's value first, then the fetched one, then NULL.
int new_version(DB_STREAM* stream, DB_MV_UPDATE* c, const REGISTRATION* registration, const int16_t* indicators,
                void** values, int32_t log_id) {
  if (!c->writers_ready) {
    int status = prepare_writers(stream, c, registration);
    if (status != 0) return status;
  }
  const stream_row& row = c->query_row;
  for (int16_t i = 0; i < c->business_count; ++i) {
    const ColumnName business_name(c->business_defs[i]);
    const char* name = business_name.c_str();
    int16_t found = -1;
    // Searches the key as well as the supplied values, so in the key modes a last column named
    // like the row-id column gives the new version its row id and the row keeps its identity.
    for (int16_t k = 0; k < c->caller_count && found < 0; ++k)
      if (strcasecmp(last_part(ColumnName(c->caller_defs[k]).c_str()), name) == 0) found = k;
    if (found >= 0) {
      c->new_indicators[i] = indicators[found] == kNull ? 1 : 0;
      // The pointer is passed on without a copy, so the caller's values must stay valid until the
      // insert below is done.
      c->new_values[i] = values[found];
      continue;
    }
    for (int16_t k = 0; k < row.column_count && found < 0; ++k)
      if (strcasecmp(last_part(ColumnName(row.columns[k]).c_str()), name) == 0) found = k;
    // A column that was neither supplied nor fetched is written as NULL.
    if (found < 0) {
      c->new_indicators[i] = 1;
      c->new_values[i] = nullptr;
      continue;
    }
    c->new_indicators[i] = row.indicators[found] == kNull ? 1 : 0;
    // Points into the query's row buffer, which the next fetch overwrites; the insert therefore
    // has to run before the loop goes on.
    c->new_values[i] = row.slots[found];
  }
  // The insert goes first: if it fails, the function returns before the old version is marked as
  // replaced.
  int status = DB_stream_execute_insert_table(stream, c->new_indicators, c->new_values, 0, log_id);
  if (status != 0) return status == GVB_READ_NO_MEMORY ? GVB_SERVER_NO_MEMORY : status;
  DB_STREAM* d = child(stream, DB_MV_DELETES_STREAM);
  // Here 0 means "has a value", as in new_indicators above. The three values come from the context
  // and are never NULL.
  const int16_t present[] = {0, 0, 0};
  status = DB_stream_execute_insert_table(d, present, c->deletes_values, 0, 0);
  return status == 0 ? 0 : child_failure(stream, d, status);
}

}  // namespace

extern "C" {

int S_delete_feature(int32_t, int32_t, int32_t, void**) { return 0; }

int S_describe_update_select(DB_STREAM* stream, DB_MV_UPDATE* c) {
  DB_STREAM* q = child(stream, DB_MV_QUERY_STREAM);
  if (has_annotation(c)) {
    DB_LAYER_QUERY* query = db_stream_query(q);
    if (!query) return GVB_SERVER_NO_MEMORY;
    // Set before the description is made and again after each new preparation. It tells the query
    // stream that the last selected column is the annotation text and not a column of the row.
    query->annotation_appended = 1;
  }
  int16_t count = 0;
  DB_COLUMN_DEF* defs = nullptr;
  int status = DB_stream_describe_sql(q, nullptr, &count, &defs, nullptr);
  if (status != 0) {
    std::free(defs);
    if (status == GVB_DBMS_ERROR) db_stream_copy_instance_xerr(stream);
    return child_failure(stream, q, status);
  }
  if (c->layer && c->select_positions[2] >= 0 && c->select_positions[2] < count) {
    DB_COLUMN_DEF& shape = defs[c->select_positions[2]];
    // The points come back described as a blob. Retyping the column makes the row buffer hold a
    // shape there, which the writers can take as it is.
    if (shape.column_type == SB_COLUMN_BLOB || shape.column_type == SB_COLUMN_SHAPE) {
      shape.column_type = SB_COLUMN_SHAPE;
      shape.size = 0;
      shape.decimal_digits = 0;
    }
  }
  if (q->query) {
    // The fetch has to know which column is the shape; -1 means that there is none.
    q->query->shape_selected = c->layer ? 1 : 0;
    q->query->shape_column_index = c->layer ? c->select_positions[2] : -1;
  }
  // The row buffers of the first description serve every later one (the columns do not change).
  if (c->query_row.slots) {
    std::free(defs);
    return 0;
  }
  c->query_row.column_count = count;
  // The context takes over the definitions; release_context frees them with the row.
  c->query_row.columns = defs;
  status = GVS_allocate_row_pointers(&c->query_row, DB_MV_QUERY_BLOB_SIZE);
  if (status != 0) return status;
  if (c->layer && c->select_positions[2] >= 0) {
    // The slot starts as an empty shape, so the first fetch does not meet undefined contents.
    auto* shape = static_cast<GmShape*>(c->query_row.slots[c->select_positions[2]]);
    *shape = GmShape{};
  }
  return 0;
}

// Counts the rows of the business and adds tables that carry the current feature id. One row gives
// *shared 0; one business row and one adds row give 2 and *shared 1. A count of 0 is
// DB_ROW_NOT_FOUND, because at least the fetched row should hold the id. The statement is prepared
// once per update and reused.
int S_is_shape_multiply_used(DB_STREAM* stream, DB_MV_UPDATE* c, const char* rowid, int32_t* shared) {
  *shared = 0;
  // A reference into the versioned part, so the prepared statement outlives this call and is
  // released when the stream closes.
  SQLHSTMT& statement = stream->versioned->statement;
  bool prepared_now = false;
  if (!c->multiply_used_ready) {
    char text[1024];
    // UNION ALL keeps equal rows, which the count depends on. The constant 0 fills the state
    // column for the business table, which the first select does not read from there.
    std::snprintf(text, sizeof text,
                  "SELECT COUNT(*) FROM (SELECT %s,0 FROM %s WHERE %s = ? UNION ALL SELECT %s,%s FROM %s WHERE %s = ?) A",
                  rowid, c->business_table, "GV_ROW_ID", rowid, "GVB_STATE_ID", c->adds_table, "GV_ROW_ID");
    int status = db_prepare_cursor(stream, &statement, text, 0);
    if (status != 0) {
      std::fprintf(stderr, "S_is_shape_multiply_used() ODBC parse error (%d).\n", status);
      if (statement) db_set_stream_xerr(stream, db_get_diag_rec(&statement, status));
      db_free_stmt(&statement);
      return status == GVB_DBMS_ERROR ? status : GVB_DBMS_ERROR;
    }
    c->feature_lengths[0] = c->feature_lengths[1] = 4;
    // Both markers are bound to the same field, so storing one feature id sets the two searches.
    SQLRETURN rc = SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0,
                                    &c->multiply_used_feature, 0, &c->feature_lengths[0]);
    if (rc == SQL_SUCCESS)
      rc = SQLBindParameter(statement, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &c->multiply_used_feature, 0,
                            &c->feature_lengths[1]);
    if (rc != SQL_SUCCESS) {
      db_set_stream_xerr(stream, db_get_diag_rec(&statement, rc));
      db_free_stmt(&statement);
      return GVB_DBMS_ERROR;
    }
    c->multiply_used_ready = 1;
    prepared_now = true;
  }
  // Enough to aim the prepared statement at the current row: the bound address is read at
  // execution.
  c->multiply_used_feature = c->current_feature_id;
  SQLINTEGER count = 0;
  SQLLEN indicator = 0;
  // Bound anew at each call because `count` is a local variable.
  SQLRETURN rc = SQLBindCol(statement, 1, SQL_C_LONG, &count, 0, &indicator);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) rc = SQLFetch(statement);
  // Closing the cursor makes the statement ready for the next call, and unbinding removes the
  // address of `count` before it goes out of scope. Both happen whatever the fetch returned.
  SQLFreeStmt(statement, SQL_CLOSE);
  SQLFreeStmt(statement, SQL_UNBIND);
  if (rc == SQL_NO_DATA) return DB_ROW_NOT_FOUND;
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    db_set_stream_xerr(stream, db_get_diag_rec(&statement, rc));
    // A statement that fails in the call that prepared it is dropped and prepared again next time;
    // one that worked before is kept.
    if (prepared_now) {
      db_free_stmt(&statement);
      c->multiply_used_ready = 0;
    }
    return GVB_DBMS_ERROR;
  }
  if (count < 1) return DB_ROW_NOT_FOUND;
  *shared = count > 1 ? 1 : 0;
  return 0;
}

// Writes one row into the adds table through the update stream: the values are copied into the
// stream's bound slots, the feature id goes into the slot after the last column, and the UPDATE is
// executed. The first call also makes, prepares and binds the statement. The key must be the last
// value of the row.
int S_update_adds_row(DB_STREAM* u, DB_MV_UPDATE* c, const int16_t* indicators, void** values,
                      const char* rowid_column, int32_t feature_id, int32_t feature_id_null) {
  DB_stream_clear_xerr(u);
  DB_STREAM_WRITE* w = u->write;
  if (!w || !w->definitions) return GVB_INVALID_POINTER;
  // A negative index means not looked up yet, or no shape; the first column typed as a shape is
  // taken.
  if (w->shape_index < 0)
    for (int16_t i = 0; i < w->column_count && w->shape_index < 0; ++i)
      if (w->definitions[i].column_type == SB_COLUMN_SHAPE) w->shape_index = i;
  // Translates the row's indicators, where 1 means NULL and other values mean present, into the 0
  // and 1 flags of S_copy_row_data.
  std::vector<int16_t> flags(static_cast<size_t>(w->column_count));
  for (int16_t i = 0; i < w->column_count; ++i) flags[static_cast<size_t>(i)] = indicators[i] == kNull ? 1 : 0;
  int status = S_copy_row_data(u, flags.data(), values);
  if (status != 0) return status;
  const bool shape = w->shape_index >= 0;
  if (shape) {
    *static_cast<int32_t*>(w->slots[w->column_count]) = feature_id;
    // The feature id has its own NULL indicator, so a row whose shape is set to NULL loses its
    // feature id as well.
    w->indicators[w->column_count] = feature_id_null ? SQL_NULL_DATA : 0;
  }
  if (!c->update_ready) {
    char* text = nullptr;
    // The three switches ask for the shape expression, for the state in the WHERE and for
    // GV_ROW_ID. The state condition keeps the UPDATE to the edited state's version of the row.
    status = S_make_update_row_sql(u, 1, 1, 1, &text, rowid_column);
    if (status != 0) return status;
    db_free_stmt(&u->statements[0]);
    status = db_prepare_cursor(u, &u->statements[0], text, 0);
    std::free(text);
    if (status != 0) {
      // Without a statement handle there is no diagnostic to read, so the plain status is
      // returned.
      if (!u->statements[0]) return status;
      DB_CLI_ERROR record = db_get_diag_rec(&u->statements[0], status);
      db_set_stream_xerr(u, record);
      db_free_stmt(&u->statements[0]);
      // A missing table gets its own status; for other diagnostics `mapped` is 0 and the status of
      // the preparation is kept.
      int mapped = db_status_of_diag(&record, DB_DIAG_TABLE_MISSING, 0);
      return mapped ? mapped : status;
    }
    status = S_bind_update_columns(u, 1, 1);
    if (status != 0) return status;
    c->state_length = 4;
    // The state is the last marker. With 4 columns and no shape it is number 5; with a shape among
    // them, the extra markers push it to 20.
    const auto number = static_cast<SQLUSMALLINT>(w->column_count + (shape ? 16 : 1));
    SQLRETURN rc = SQLBindParameter(u->statements[0], number, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0,
                                    &c->edited_state, 4, &c->state_length);
    if (rc != SQL_SUCCESS) {
      db_set_stream_xerr(u, db_get_diag_rec(&u->statements[0], rc));
      return GVB_DBMS_ERROR;
    }
    // Set after the last binding succeeded; a failure before this point makes the next row build
    // the statement again.
    c->update_ready = 1;
  }
  return S_execute_update_table(u);
}

// Prepares an update of the rows that match a where clause, with one row of new values. The query
// itself is built at the first execute, when the state is known; here only the where text is tried
// and kept.
int DB_stream_update_state_init(DB_STREAM* stream, const REGISTRATION* registration, int16_t count,
                                const DB_COLUMN_DEF* definitions, char* where) {
  if (!stream || !registration || count < 1 || !definitions) return GVB_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  DB_INSTANCE* instance = instance_of(stream);
  // The caller may or may not write the word WHERE; an empty text means no condition and needs no
  // trial.
  const char* rest = db_sql_skip_where(where);
  if (rest && !db_sql_is_blank(rest)) {
    // The where text is tried on the adds table, so a bad one fails before any row is read.
    char adds[226];
    db_make_adds_table_name(instance, registration->registration_id, registration->database_name,
                            registration->owner, adds);
    // Only prepared, never executed. The first caller column serves as the select list, so a wrong
    // name there is reported early too.
    std::string text = std::string("SELECT ") + last_part(ColumnName(definitions[0]).c_str()) + " FROM " + adds + " WHERE " + rest;
    SQLHSTMT scratch = nullptr;
    int status = db_prepare_cursor(stream, &scratch, text.c_str(), 0);
    if (status != 0) {
      if (!scratch) return status;
      DB_CLI_ERROR record = db_get_diag_rec(&scratch, status);
      db_set_stream_xerr(stream, record);
      db_free_stmt(&scratch);
      return db_status_of_diag(&record, kWhereFamilies, GVB_DBMS_ERROR);
    }
    db_free_stmt(&scratch);
  }
  DB_MV_UPDATE* c = nullptr;
  int status = attach(stream, registration, count, definitions, &c);
  if (status != 0) return status;
  // Borrowed, with where_owned left at 0: the text must stay valid until the first execute has
  // built the query from it.
  c->where = where;
  return 0;
}

// Prepares the update of one fixed row. The id becomes part of the where text, for example "ID =
// 17" for a row-id column ID, so execution is the same as for a where clause and needs no key
// value.
int DB_stream_set_row_state_init(DB_STREAM* stream, const REGISTRATION* registration, int16_t count,
                                 const DB_COLUMN_DEF* definitions, int32_t row_id) {
  if (!registration) return GVB_INVALID_POINTER;
  // The column name goes into the SQL text as it is, so it is checked before anything is
  // allocated.
  if (int status = DB_check_identifier(instance_of(stream), registration->rowid_column); status != 0) return status;
  DB_MV_UPDATE* c = nullptr;
  int status = attach(stream, registration, count, definitions, &c);
  if (status != 0) return status;
  c->where = strdup((std::string(registration->rowid_column) + " = " + std::to_string(row_id)).c_str());
  c->where_owned = 1;
  return c->where ? 0 : GVB_SERVER_NO_MEMORY;
}

// Prepares updates of single rows whose key comes with each execute as the last value. The "?" in
// the where text is bound by prepare_query, so a new key needs no new text.
int DB_stream_update_row_state_init(DB_STREAM* stream, const REGISTRATION* registration, int16_t count,
                                    const DB_COLUMN_DEF* definitions) {
  if (!registration) return GVB_INVALID_POINTER;
  if (int status = DB_check_identifier(instance_of(stream), registration->rowid_column); status != 0) return status;
  DB_MV_UPDATE* c = nullptr;
  int status = attach(stream, registration, count, definitions, &c);
  if (status != 0) return status;
  c->where = strdup((std::string(registration->rowid_column) + " = ? ").c_str());
  c->where_owned = 1;
  c->key_in_last = 1;
  first_shape_position(c);
  return c->where ? 0 : GVB_SERVER_NO_MEMORY;
}

// Prepares a series of updates, one row per execute, over a known set of ids. One query ordered by
// row id stays open between the calls, so the caller must pass its rows in ascending id order with
// the id as the last value.
int DB_stream_update_ordered_state_init(DB_STREAM* stream, const REGISTRATION* registration, const int32_t* ids,
                                        int32_t id_count, int16_t count, const DB_COLUMN_DEF* definitions,
                                        const DB_STATE_QUERY* state_query) {
  if (!stream || !registration || !state_query || id_count < 1 || !ids) return GVB_INVALID_POINTER;
  DB_INSTANCE* instance = instance_of(stream);
  if (int status = DB_check_identifier(instance, registration->rowid_column); status != 0) return status;
  // Starts zeroed; an empty logfile_name later tells that the ids went into the where text.
  LOGFILE log{};
  std::string where;
  if (id_count <= kIdListMaximum) {
    where = std::string(registration->rowid_column) + " IN (";
    // Each id is followed by a comma, and the last comma becomes the closing bracket: ids 4, 9, 12
    // with the column ID give "ID IN (4,9,12)". At least one id is guaranteed by the check above.
    for (int32_t i = 0; i < id_count; ++i) where += std::to_string(ids[i]) + ",";
    where.back() = ')';
  } else {
    // A temporary log file holds the ids; the versioned query reads only those rows.
    int status = S_temporary_id_logfile(instance, registration, ids, id_count, &log);
    if (status != 0) return status;
  }
  DB_MV_UPDATE* c = nullptr;
  int status = attach(stream, registration, count, definitions, &c);
  if (status != 0) {
    // The stream does not know the log file yet, so its close could not remove it.
    if (log.logfile_name[0]) db_hook_log_delete(instance, log.logfile_name);
    return status;
  }
  if (log.logfile_name[0]) {
    c->logfile = log;
    c->temporary_log = 1;
    // Hands the name to the stream, whose close deletes the file.
    stream->versioned->temporary_logfile = strdup(log.logfile_name);
  } else {
    c->where = strdup(where.c_str());
    c->where_owned = 1;
    if (!c->where) return GVB_SERVER_NO_MEMORY;
  }
  // Kept by pointer and used when an execute passes no state query; it must stay valid for as long
  // as such calls are made.
  c->state_query = state_query;
  c->key_in_last = 1;
  c->ordered = 1;
  first_shape_position(c);
  return 0;
}

// Runs the prepared update with one row of values. The rows are read as of the state, and each is
// either overwritten or given a new version, depending on the state it came from. The query has
// its own child stream, so its cursor stays open while the other streams write. An ordered update
// handles one row per call; the other modes run until the rows end.
int DB_stream_execute_update_state(DB_STREAM* stream, const REGISTRATION* registration,
                                   const DB_STATE_QUERY* state_query, const int16_t* indicators, void** values,
                                   int32_t log_id) {
  DB_MV_UPDATE* c = stream ? context_of(stream) : nullptr;
  if (!c || !registration || !indicators || !values) return GVB_INVALID_POINTER;
  if (!state_query) state_query = c->state_query;
  if (!state_query || state_query->table_count < 1 || !state_query->tables) return GVB_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  // Switched on once; later executes find auto_log set and go on with the same log.
  if (log_id > 0 && !stream->auto_log) {
    int status = DB_stream_set_auto_log(stream, log_id);
    if (status != 0) return status;
  }
  // Stored before the query is built and before any row is handled, because both write paths and
  // the comparison in the loop read it.
  c->edited_state = static_cast<int32_t>(state_query->source_state_id);
  if (!c->initialised) {
    int status = build_query(stream, c, registration, state_query);
    if (status != 0) return status;
  }
  const char* rowid = state_query->tables[0].rowid_column;
  if (c->key_in_last) {
    const int16_t last = static_cast<int16_t>(c->caller_count - 1);
    // The single-row query is bound to this field, so it must be set before the execution below;
    // the ordered mode compares it with the fetched id.
    c->key_row_id = integer_of(values[last], c->caller_defs[last].column_type);
  }
  DB_STREAM* q = child(stream, DB_MV_QUERY_STREAM);
  // An ordered update executes its query once and then continues in the same result at each call.
  // The other modes start it anew every time.
  if (!c->ordered || !c->query_executed) {
    // A fetch to the end dropped the statement: it is prepared again for this call.
    if (!q->statements[0]) {
      int status = prepare_query(stream, c);
      if (status != 0) return status;
    }
    int status = DB_stream_execute_query(q, 0, 0, c->query_row.slots);
    if (status != 0) return child_failure(stream, q, status);
    c->query_executed = 1;
  }
  stream_row& row = c->query_row;
  int32_t handled = 0;
  for (;;) {
    int32_t feature_id = -1;
    // feature_id receives the id of the row's current shape, which S_is_shape_multiply_used later
    // searches for.
    int status = DB_stream_fetch_row(q, 0, row.slots, row.indicators, nullptr, &feature_id);
    if (status == kEndOfRows) break;
    if (status != 0) return child_failure(stream, q, status);
    c->current_feature_id = feature_id;
    const int16_t state_at = c->select_positions[1], rowid_at = c->select_positions[0];
    c->current_state_id = integer_of(row.slots[state_at], row.columns[state_at].column_type);
    c->current_row_id = integer_of(row.slots[rowid_at], row.columns[rowid_at].column_type);
    // Checked before anything is written. With ids 4, 9, 12, if row 9 is not visible in the state,
    // the call for key 9 receives row 12 and stops here instead of putting the values into the
    // wrong row.
    if (c->ordered && c->current_row_id != c->key_row_id) {
      std::fprintf(stderr,
                   "In DB_stream_execute_update_state(), performing an ordered update on %s\n"
                   "*** Expected row id %d, received row id %d ***\n",
                   c->business_table, c->key_row_id, c->current_row_id);
      return DB_ORDERED_ROW_MISMATCH;
    }
    // A row of the edited state itself can be overwritten, since it is that state's own version. A
    // row inherited from another state must stay as it is for that state, so it gets a new
    // version.
    status = c->current_state_id == c->edited_state
                 ? update_in_place(stream, c, registration, rowid, indicators, values)
                 : new_version(stream, c, registration, indicators, values, log_id);
    if (status != 0) return status;
    ++handled;
    // The cursor is left open here, placed for the next key.
    if (c->ordered) break;
  }
  // Every mode says when no row was changed.
  return handled == 0 ? DB_NO_ROWS_UPDATED : 0;
}

}  // extern "C"
