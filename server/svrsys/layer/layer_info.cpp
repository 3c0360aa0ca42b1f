// Layer descriptions and the process's layer-info cache.
//
// Names that come from callers (tables, owners, columns) reach the SQL only as bound
// parameters; the numbers (layer ids) are written into the text.
#include "svrsys/layer/layer_info.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "gm/gm81.h"
#include "svrsys/db_connection.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"
#include "system/gvs_filter.h"

namespace {

// The order is a contract: bind_columns lists its targets in this order and apply_null_rules
// addresses columns by zero-based position. Two names cross over: column eflags fills
// LAYER.layer_config, while column layer_config fills LAYER.config_keyword. A column added in the
// middle shifts the numbers used in both functions.
constexpr const char* kSelectList =
    "SELECT layer_id, ly.description, minx, miny, maxx, maxy, eflags, layer_mask, database_name, table_name, "
    "owner, spatial_column, cdate, layer_config, optimal_array_size, stats_date, minimum_id, base_layer_id, "
    "gsize1, gsize2, gsize3, falsex, falsey, xyunits, falsez,zunits, falsem, munits, cr.srtext, ly.srid";
// The four result columns come in the order SELECT, DELETE, INSERT, UPDATE, which the bits table
// in db_get_access_info_table repeats.
constexpr const char* kPrivilegesText =
    "SELECT SELECTAUTH, DELETEAUTH, INSERTAUTH, UPDATEAUTH FROM SYSCAT.TABAUTH WHERE TABSCHEMA = ? AND TABNAME = ? "
    "AND GRANTEE = ?";
// Must equal the number of columns in kSelectList; it sizes the target table and the indicator
// arrays.
constexpr int kColumns = 30;
// Smallest capacity the cache reports, and the unit in which db_layer_cache_get_sizes counts
// blocks.
constexpr int kBlock = 5;
// A row read by names: its stamp is taken after, and the row read again by its id.
constexpr int32_t kStampUnknown = INT32_MIN;
constexpr int kSearchRowset = 8;
constexpr int kSearchSrtext = 2048;

DB_INSTANCE* instance_or_current(DB_INSTANCE* instance) { return instance ? instance : db_current_instance(); }

// A null text becomes "", and a text longer than size - 1 characters is cut; the result is
// terminated in both cases.
void copy_text(char* out, size_t size, const char* text) { std::snprintf(out, size, "%s", text ? text : ""); }

// The cast to unsigned char matters: toupper is undefined for negative values, which a plain char
// above 127 can have.
void upper_copy(char* out, size_t size, const char* text) {
  copy_text(out, size, text);
  for (char* p = out; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

// With a stream the error belongs to that stream; without one it goes to the instance.
void store_diagnostic(DB_STREAM* stream, const DB_CLI_ERROR& record) {
  if (stream) db_set_stream_xerr(stream, record);
  else db_set_instance_xerr(record);
}

// The "FROM" part of every read: the layers table and the spatial catalogue's tables.
std::string catalog_from(DB_INSTANCE* instance, const char* format) {
  // The format takes four strings in a fixed order: select list, layers table, spatial references,
  // coordinate references. The filled text has to fit in 1023 characters; longer conditions are
  // appended by the callers to the returned string.
  char layers[256], spatial_refs[256], coord_refs[256], text[1024];
  db_make_layers_table_name(instance, layers);
  db_make_gse_spatial_ref_name(instance, spatial_refs);
  db_make_gse_coord_ref_name(instance, coord_refs);
  std::snprintf(text, sizeof text, format, kSelectList, layers, spatial_refs, coord_refs);
  return text;
}

// One row of the select list with a coordinate reference and a text buffer of its own.
struct Row {
  // Its coordref stays null, as the reference is held beside it. With no pointer to memory of its
  // own, a Row can be copied by plain assignment.
  LAYER layer{};
  GmCoordRef reference{};
  char srtext[kSearchSrtext]{};
  SQLLEN indicators[kColumns]{};
};

// Binds the thirty columns to a description, its coordinate reference and a text buffer.
SQLRETURN bind_columns(SQLHSTMT statement, LAYER& l, GmCoordRef& r, char* srtext, SQLLEN srtext_size,
                       SQLLEN* indicators) {
  struct Column {
    SQLSMALLINT type;
    void* target;
    SQLLEN size;
  } columns[kColumns] = {
      {SQL_C_LONG, &l.layer_id, 0},           {SQL_C_CHAR, l.description, sizeof l.description},
      {SQL_C_DOUBLE, &l.extent.minx, 0},      {SQL_C_DOUBLE, &l.extent.miny, 0},
      {SQL_C_DOUBLE, &l.extent.maxx, 0},      {SQL_C_DOUBLE, &l.extent.maxy, 0},
      {SQL_C_LONG, &l.layer_config, 0},       {SQL_C_LONG, &l.layer_mask, 0},
      {SQL_C_CHAR, l.database_name, sizeof l.database_name},
      {SQL_C_CHAR, l.table_name, sizeof l.table_name},
      {SQL_C_CHAR, l.owner, sizeof l.owner},  {SQL_C_CHAR, l.spatial_column, sizeof l.spatial_column},
      {SQL_C_LONG, &l.creation_date, 0},      {SQL_C_CHAR, l.config_keyword, sizeof l.config_keyword},
      {SQL_C_LONG, &l.optimal_array_size, 0}, {SQL_C_LONG, &l.stats_date, 0},
      {SQL_C_LONG, &l.minimum_id, 0},         {SQL_C_LONG, &l.base_layer_id, 0},
      {SQL_C_DOUBLE, &l.grid_size1, 0},       {SQL_C_DOUBLE, &l.grid_size2, 0},
      {SQL_C_DOUBLE, &l.grid_size3, 0},       {SQL_C_DOUBLE, &r.falsex, 0},
      {SQL_C_DOUBLE, &r.falsey, 0},           {SQL_C_DOUBLE, &r.xyunits, 0},
      {SQL_C_DOUBLE, &r.zoffset, 0},          {SQL_C_DOUBLE, &r.zunits, 0},
      {SQL_C_DOUBLE, &r.moffset, 0},          {SQL_C_DOUBLE, &r.munits, 0},
      {SQL_C_CHAR, srtext, srtext_size},      {SQL_C_LONG, &r.srid, 0},
  };
  // ODBC numbers columns from 1, the arrays from 0. The driver keeps these addresses and writes to
  // them at fetch time, so the targets and the indicators must outlive the last fetch on the
  // statement.
  for (int i = 0; i < kColumns; ++i) {
    SQLRETURN rc = SQLBindCol(statement, static_cast<SQLUSMALLINT>(i + 1), columns[i].type, columns[i].target,
                              columns[i].size, &indicators[i]);
    if (rc != SQL_SUCCESS) return rc;
  }
  return SQL_SUCCESS;
}

SQLRETURN bind_row(SQLHSTMT statement, Row& row) {
  return bind_columns(statement, row.layer, row.reference, row.srtext, sizeof row.srtext, row.indicators);
}

// NULL (or empty) description, database, configuration keyword give "", NULL array size and
// statistics date 0, NULL or 0 minimum id 1; a NULL text gives "".
void apply_null_rules(LAYER& l, char* srtext, const SQLLEN* indicators) {
  // An indicator holds the length of the value in bytes, or the negative SQL_NULL_DATA, so "<= 0"
  // covers NULL and the empty string at once. The index is the zero-based column position: 13 is
  // the fourteenth column, layer_config.
  if (indicators[1] <= 0) l.description[0] = '\0';
  if (indicators[8] <= 0) l.database_name[0] = '\0';
  if (indicators[13] <= 0) l.config_keyword[0] = '\0';
  if (indicators[14] <= 0) l.optimal_array_size = 0;
  if (indicators[15] <= 0) l.stats_date = 0;
  if (indicators[16] <= 0 || l.minimum_id == 0) l.minimum_id = 1;
  // On NULL the driver leaves the buffer as it was. DB_layer_next fetches into the same buffer row
  // after row, so without this line a row could show the text of the one before it.
  if (indicators[28] == SQL_NULL_DATA) srtext[0] = '\0';
}

// The rounding constant and half system unit of each axis, from its units.
void compute_rounding(GmCoordRef* r) {
  // The order counts: the half unit is worked out from the rounding constant just stored, not from
  // the units.
  GmsCalcCRound(r->xyunits, &r->xyround);
  GmsCalcHalfSU(r->xyround, &r->xyhalfsu);
  GmsCalcCRound(r->zunits, &r->zround);
  GmsCalcHalfSU(r->zround, &r->zhalfsu);
  GmsCalcCRound(r->munits, &r->mround);
  GmsCalcHalfSU(r->mround, &r->mhalfsu);
}

// Copies a description into a record that keeps its own coordinate reference and text buffer.
void copy_description(LAYER* target, const LAYER& source, const GmCoordRef& reference, const char* srtext) {
  // The structure assignment below overwrites the coordref pointer too. Saving it first keeps the
  // target on its own reference; losing it would leave two records pointing at one allocation.
  GmCoordRef* own = target->coordref;
  *target = source;
  target->coordref = own;
  // A target without a reference gets the plain fields alone; the coordinate system and the text
  // are dropped.
  if (!own) return;
  // Same care one level down: the text buffer and its size survive the assignment of the
  // reference, then the text is copied in, cut to the buffer when it is longer.
  char* buffer = own->srtext;
  int32_t size = own->srtext_size;
  *own = reference;
  own->tag = GM_COORDREF_TAG;
  own->srtext = buffer;
  own->srtext_size = size;
  if (buffer && size > 0) std::snprintf(buffer, static_cast<size_t>(size), "%s", srtext);
}

// Gives a record without a text buffer one of the description's size.
int ensure_text_buffer(GmCoordRef* reference) {
  // An existing buffer is kept whatever its size. A new one is zeroed, so it reads as "", and it
  // belongs to the reference from here on.
  if (reference->srtext && reference->srtext_size > 0) return 0;
  reference->srtext = static_cast<char*>(std::calloc(1, DB_LAYER_SRTEXT_SIZE));
  if (!reference->srtext) return GVB_SERVER_NO_MEMORY;
  reference->srtext_size = DB_LAYER_SRTEXT_SIZE;
  return 0;
}

// Binds the texts as the statement's parameters, in order.
SQLRETURN bind_texts(SQLHSTMT statement, const std::vector<const char*>& texts) {
  // The driver reads the texts when the statement is executed, not here, so the strings must live
  // until then; the vector that lists them may go earlier. The null length pointer means
  // "terminated string". For "ROADS" the declared size is 6, the terminator included.
  SQLUSMALLINT number = 1;
  for (const char* text : texts) {
    SQLULEN length = std::strlen(text) + 1;
    SQLRETURN rc = SQLBindParameter(statement, number++, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, length, 0,
                                    const_cast<char*>(text), 0, nullptr);
    if (rc != SQL_SUCCESS) return rc;
  }
  return SQL_SUCCESS;
}

// A failed prepare or bind: the diagnostic becomes the extended error; a missing table and a
// missing permission keep their statuses.
int statement_failure(DB_STREAM* stream, SQLHSTMT* statement, int rc) {
  if (rc == GVB_DBMS_ERROR) return rc;  // the core stored it already
  // The diagnostic hangs on the statement handle and has to be fetched while that handle is still
  // allocated.
  DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
  store_diagnostic(stream, record);
  return db_status_of_diag(&record, DB_DIAG_TABLE_MISSING | DB_DIAG_NO_PERMISSION, GVB_DBMS_ERROR);
}

// Reads the first row of a text with the given parameters.
int read_row(DB_STREAM* stream, const std::string& text, const std::vector<const char*>& parameters, Row& row,
             const char* failure_format) {
  // Steps are prepare, bind parameters, bind columns, execute with the first fetch. Later rows are
  // ignored, so a text that can match several rows yields whichever comes first.
  DbStatement statement;
  int status = db_prepare_cursor(stream, &statement.handle, text.c_str(), 0);
  if (status != 0) return statement_failure(stream, &statement.handle, status);
  SQLRETURN rc = bind_texts(statement.handle, parameters);
  if (rc == SQL_SUCCESS) rc = bind_row(statement.handle, row);
  if (rc != SQL_SUCCESS) return statement_failure(stream, &statement.handle, rc);
  int rows = 0;
  status = db_execute_fetch(&statement.handle, 1, 1, &rows);
  if (status == DB_END_OF_DATA) {
    // "No data" has two meanings here. If the diagnostic carries SQLSTATE 42S02, the state for a
    // table that was not found, the caller gets DB_NO_PERMISSIONS; otherwise the row does not
    // exist and the answer is DB_LAYER_MISSING. refresh_entry drops its cache entry on either one.
    DB_CLI_ERROR record = db_get_diag_rec(&statement.handle, SQL_NO_DATA);
    if (std::strcmp(record.sqlstate, "42S02") == 0) {
      GVS_print_debug(stderr, "db_layer_get_info() Execute/Fetch error (%s).\n", record.sqlstate);
      return DB_NO_PERMISSIONS;
    }
    return DB_LAYER_MISSING;
  }
  if (status != 0) {
    // The execute step leaves its error with the instance; it is logged from there and copied to
    // the stream, where the stream's caller looks.
    DB_XERR* xerr = db_instance_xerr();
    GVS_print_debug(stderr, failure_format, xerr ? xerr->second_text : "");
    if (stream) db_stream_copy_instance_xerr(stream);
    return status;
  }
  // The null rules come before anything reads the row, since a NULL column leaves its target at
  // the value it had.
  apply_null_rules(row.layer, row.srtext, row.indicators);
  compute_rounding(&row.reference);
  // The row's names stand in the statements of every layer operation.
  return db_check_layer_names(&row.layer);
}

std::string text_by_id(DB_INSTANCE* instance, int layer_id) {
  // Built in two steps: the id goes in as digits first, and the four %s are left for catalog_from.
  // Id 12 gives "... WHERE ly.layer_id = 12 AND ...". Both joins are inner, so a layer whose
  // spatial reference row is absent is reported as missing.
  std::string format = "%s FROM %s ly, %s sr, %s cr WHERE ly.layer_id = " + std::to_string(layer_id) +
                       " AND ly.srid = sr.srid AND sr.scid = cr.scid";
  return catalog_from(instance, format.c_str());
}

int read_by_id(DB_INSTANCE* instance, DB_STREAM* stream, int layer_id, Row& row) {
  return read_row(stream, text_by_id(instance, layer_id), {}, row, "db_layer_get_info ODBCExecute/Fetch error (%s).\n");
}

// By names: the column condition only for a given, non-empty column; the owner condition only
// for a non-empty owner.
int read_by_names(DB_INSTANCE* instance, DB_STREAM* stream, const char* owner, const char* table, const char* column,
                  Row& row) {
  std::string text = catalog_from(instance, "%s FROM %s ly, %s sr, %s cr WHERE ly.srid = sr.srid AND sr.scid = cr.scid");
  // The parameters must be pushed in the order in which their question marks appear: table, then
  // column if given, then owner if given. Without an owner or column several layers may fit, and
  // read_row takes the first.
  std::vector<const char*> parameters{table};
  if (column && column[0]) {
    text += " AND ly.table_name = ? AND spatial_column = ?";
    parameters.push_back(column);
  } else {
    text += " AND ly.table_name = ?";
  }
  if (owner && owner[0]) {
    text += " AND ly.owner = ?";
    parameters.push_back(owner);
  }
  return read_row(stream, text, parameters, row, "db_layer_get_info ODBCExecute/Fetch error (%s).\n");
}

// ---- the cache ----

// A description the cache handed out is never rewritten, cleared or reused: a refresh makes a
// new entry and retires the old one, which is freed once no stream of the connection can hold
// it (db_layer_cache_release_retired, between requests).
struct Cache {
  bool exists = false;
  // A reported figure, not a limit: insert_row raises it when the cache outgrows it.
  int32_t capacity = 0;
  // slots, stamps and stale run in parallel: index i describes the same entry in all three, so
  // they grow, shrink and change together.
  std::vector<LAYER*> slots;     // the entries in use, each its own allocation
  std::vector<int32_t> stamps;   // the layer's stamp, taken before its row was read
  std::vector<char> stale;       // forgotten: read again at the next look-up
  struct Retired {
    LAYER* entry;
    // Compared with the epochs of the open streams to decide when the entry may be freed.
    uint64_t epoch;  // the connection's layer epoch at its retirement
  };
  std::vector<Retired> retired;

  Cache() = default;
  // The vectors hold owning raw pointers; a copied cache would free the same entries twice.
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  // A connection that ends without closing its instance (a server thread whose client went)
  // still gives its entries back.
  ~Cache() { release(); }
  static void free_entry(LAYER* entry) {
    GmCoordRefFree(entry->coordref);  // frees its text buffer too
    std::free(entry);
  }
  // Frees the retired entries as well, without looking at the streams' epochs, so no description
  // from this cache may still be in use when it is called.
  void release() {
    for (LAYER* entry : slots) free_entry(entry);
    for (const Retired& r : retired) free_entry(r.entry);
    slots.clear();
    stamps.clear();
    stale.clear();
    retired.clear();
    exists = false;
    capacity = 0;
  }
  int32_t used() const { return static_cast<int32_t>(slots.size()); }
  // The entry leaves the cache; whoever holds it keeps it as it is.
  void retire(size_t index) {
    // The epoch is raised before it is recorded: at epoch 7 the entry retires with 8. A stream
    // that began at 7 may hold it, one that begins at 8 cannot. The pointer is saved before the
    // erase, which moves later entries down by one and so invalidates indexes taken earlier.
    retired.push_back({slots[index], ++db_conn().layer_epoch});
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(index));
    stamps.erase(stamps.begin() + static_cast<std::ptrdiff_t>(index));
    stale.erase(stale.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // A new entry in place of the one at index, which is retired.
  void replace(size_t index, LAYER* entry, int32_t stamp) {
    // Unlike retire, this keeps the position, so a caller's index stays valid, though the pointer
    // behind it changes.
    retired.push_back({slots[index], ++db_conn().layer_epoch});
    slots[index] = entry;
    stamps[index] = stamp;
    stale[index] = 0;
  }
};
// Each connection caches the layers its user may see.
Cache& connection_cache() { return db_connection_local<Cache>(DB_SLOT_LAYER_CACHE); }

// The three allocations succeed together or not at all: a failure frees what was already made and
// leaves *out untouched.
int new_entry(LAYER** out) {
  auto* entry = static_cast<LAYER*>(std::calloc(1, sizeof(LAYER)));
  if (!entry) return GVB_SERVER_NO_MEMORY;
  int rc = GmCoordRefCreate(&entry->coordref);
  if (rc != 0) {
    std::free(entry);
    return GVS_map_shape_error_to_gvb(rc);
  }
  if (ensure_text_buffer(entry->coordref) != 0) {
    GmCoordRefFree(entry->coordref);
    std::free(entry);
    return GVB_SERVER_NO_MEMORY;
  }
  *out = entry;
  return 0;
}

// The layer's stamp from the caller's callback, else the current second.
int32_t layer_stamp(DB_INSTANCE* instance, int32_t layer_id) {
  // Without a callback the stamp is the clock, so an entry counts as fresh just within the second
  // it was stamped: read at second 1000, it is reused at 1000 and read again at 1001. A callback
  // lets an entry live until the layer's own stamp changes.
  DB_INSTANCE* current = instance_or_current(instance);
  if (current && current->config.layer_time_fn)
    return current->config.layer_time_fn(current->config.user_context, layer_id);
  return static_cast<int32_t>(std::time(nullptr));
}

// The index holds until an entry is retired; callers that refresh in between search again.
int find_entry_by_id(int32_t layer_id) {
  for (int32_t i = 0; i < connection_cache().used(); ++i)
    if (connection_cache().slots[static_cast<size_t>(i)]->layer_id == layer_id) return i;
  return -1;
}

// Privileges of a description; the privileges statement is released in every case.
int description_privileges(DB_INSTANCE* instance, DB_STREAM* stream, LAYER* layer) {
  // Room for owner and table with the dot between them.
  char name[226];
  db_make_owner_table_name(layer, name);
  uint32_t privileges = 0;
  // The status is kept while the statement is released, and examined after that, so that error
  // paths release it too.
  int status = db_get_access_info_table(instance, stream, name, &privileges);
  db_free_access_info_table(instance);
  if (status != 0) return status;
  // SELECT is the least a user needs: a table on which he may insert but not read is refused.
  if (!(privileges & DB_PRIV_SELECT)) return DB_NO_PERMISSIONS;
  // A layer on a view is read-only here, whatever the table rights say: SELECT plus UPDATE is
  // reduced to SELECT.
  layer->privileges = static_cast<int32_t>((layer->layer_config & DB_LAYER_ON_VIEW) ? DB_PRIV_SELECT : privileges);
  return 0;
}

// A new entry made of the row, with the user's privileges on its table.
int entry_of_row(DB_INSTANCE* instance, DB_STREAM* stream, const Row& row, LAYER** out) {
  // The check works on a copy because the row is const, and it runs before new_entry so that a
  // refused layer allocates nothing.
  LAYER probe = row.layer;
  probe.coordref = nullptr;
  if (int status = description_privileges(instance, stream, &probe)) return status;
  LAYER* entry = nullptr;
  if (int status = new_entry(&entry)) return status;
  copy_description(entry, row.layer, row.reference, row.srtext);
  entry->privileges = probe.privileges;
  compute_rounding(entry->coordref);
  *out = entry;
  return 0;
}

// A stale entry read again (by id, or by its names): a new entry takes its place. A layer that
// is gone leaves the cache.
int refresh_entry(DB_INSTANCE* instance, DB_STREAM* stream, int index, bool by_names) {
  Cache& cache = connection_cache();
  const LAYER* entry = cache.slots[static_cast<size_t>(index)];
  // Taken before the read on purpose. If the layer changes in between, the entry has new content
  // with an old stamp and is merely read once more. The other order would pair old content with
  // the new stamp and hide the change.
  const int32_t stamp = layer_stamp(instance, entry->layer_id);
  Row row;
  int status = by_names ? read_by_names(instance, stream, entry->owner, entry->table_name, entry->spatial_column, row)
                        : read_by_id(instance, stream, entry->layer_id, row);
  LAYER* fresh = nullptr;
  // The new entry is complete before the old one is touched, so a failure on the way leaves the
  // cache consistent.
  if (status == 0) status = entry_of_row(instance, stream, row, &fresh);
  if (status != 0) {
    // Only these two answers mean that the layer is gone for this user. After another error, such
    // as a failed statement, the old entry stays in its slot, still out of date, and the next
    // look-up tries again.
    if (status == DB_LAYER_MISSING || status == DB_NO_PERMISSIONS) cache.retire(static_cast<size_t>(index));
    return status;
  }
  // Read by its names, the row may be another layer's now (the layer made again).
  cache.replace(static_cast<size_t>(index), fresh, fresh->layer_id == entry->layer_id ? stamp : layer_stamp(instance, fresh->layer_id));
  return 0;
}

// Returns 0 when the entry at index is usable, reading it again first if it was marked stale or
// its stamp has moved. After success, take the pointer from the slot anew, as a refresh puts
// another entry there; after a failure the index itself may be invalid.
int ensure_fresh(DB_INSTANCE* instance, DB_STREAM* stream, int index, bool by_names) {
  Cache& cache = connection_cache();
  const LAYER* entry = cache.slots[static_cast<size_t>(index)];
  if (!cache.stale[static_cast<size_t>(index)] &&
      layer_stamp(instance, entry->layer_id) == cache.stamps[static_cast<size_t>(index)])
    return 0;
  return refresh_entry(instance, stream, index, by_names);
}

// Insert: an entry already holding the id is the result (refreshed when stale); otherwise a new
// entry is appended. stamp: the layer's, taken before the row was read; a row read without its
// stamp (found by names) is read again by its id after the stamp is taken, so that no entry
// carries a stamp newer than its content.
int insert_row(DB_INSTANCE* instance, DB_STREAM* stream, Row& row, int32_t stamp, LAYER** out, bool* counted) {
  Cache& cache = connection_cache();
  // Nothing is stored before db_layer_cache_init has run or after db_layer_cache_free.
  if (!cache.exists) return DB_LAYER_NO_CACHE;
  const int32_t layer_id = row.layer.layer_id;
  int existing = find_entry_by_id(layer_id);
  // The second search is needed because the refresh may have changed the slots. If the refresh
  // fails, the code goes on to build an entry from the row.
  if (existing >= 0 && ensure_fresh(instance, stream, existing, false) == 0 &&
      (existing = find_entry_by_id(layer_id)) >= 0) {
    *out = cache.slots[static_cast<size_t>(existing)];
    return 0;
  }
  Row again;
  const bool reread = stamp == kStampUnknown;
  if (reread) {
    // Stamp first, then read, as in refresh_entry. The caller's row was read before a stamp was
    // known, so its content is discarded in favour of this second read.
    stamp = layer_stamp(instance, layer_id);
    if (int status = read_by_id(instance, stream, layer_id, again)) return status;
  }
  LAYER* entry = nullptr;
  if (int status = entry_of_row(instance, stream, reread ? again : row, &entry)) return status;
  // All three vectors are extended together to keep their indexes in step.
  cache.slots.push_back(entry);
  cache.stamps.push_back(stamp);
  cache.stale.push_back(0);
  if (cache.used() > cache.capacity) cache.capacity = cache.used();
  // Set only when an entry was appended; a layer that was already cached leaves the caller's flag
  // as it is.
  if (counted) *counted = true;
  *out = entry;
  return 0;
}

// ---- the connection's statements ----

struct Privileges {
  // Prepared once and run again for further tables until db_free_access_info_table releases it.
  // Its parameters and columns are bound to the arrays below, so this object must not move while
  // the statement exists.
  SQLHSTMT statement = nullptr;
  bool prepared = false;
  char owner[32]{};
  char table[160]{};
  char user[32]{};
  char auth[4][32]{};
  SQLLEN indicators[4]{};
  ~Privileges() { db_free_stmt(&statement); }
};
Privileges& connection_privileges() { return db_connection_local<Privileges>(DB_SLOT_LAYER_PRIVILEGES); }

// The cursor stays open between DB_layer_first and DB_layer_next. A null handle means that no
// iteration is running.
struct Iteration {
  SQLHSTMT statement = nullptr;
  ~Iteration() { db_free_stmt(&statement); }
};
SQLHSTMT& connection_iteration() { return db_connection_local<Iteration>(DB_SLOT_LAYER_ITERATION).statement; }

// Splits a column text into its dot-separated parts, upper-cased (at most four).
std::vector<std::string> name_parts(const char* text) {
  // "gis.roads.shape" gives GIS, ROADS, SHAPE. An empty text gives one empty part, so back() is
  // valid on the result. The number of parts is not limited here; db_stream_find_layer looks at
  // the last four.
  std::vector<std::string> parts;
  std::string current;
  for (const char* p = text; *p; ++p) {
    if (*p == '.') {
      parts.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
  }
  parts.push_back(current);
  return parts;
}

// "  ab " gives start 2 and length 4, so two characters move to the front and the terminator lands
// at index 2. A blank text becomes "". memmove is required because source and target overlap.
void trim_in_place(char* text) {
  size_t start = 0, length = std::strlen(text);
  while (start < length && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (length > start && std::isspace(static_cast<unsigned char>(text[length - 1]))) --length;
  std::memmove(text, text + start, length - start);
  text[length - start] = '\0';
}

bool present(const char* text) { return text && text[0]; }

}  // namespace

extern "C" {

// ---- privileges ----

int db_get_access_info_table(DB_INSTANCE* instance, DB_STREAM* stream, const char* table_name,
                             uint32_t* privileges) {
  char user[64] = {0}, database[32], owner[32], table[160];
  // The current user also serves as the default owner when the table name comes without one.
  db_get_current_user(user);
  db_parse_table_name(instance, table_name, user, database, owner, table);
  // An owner has all rights on his own table, so the catalogue is not asked.
  if (std::strcmp(owner, user) == 0) {
    *privileges = DB_PRIV_ALL;
    return 0;
  }
  Privileges& p = connection_privileges();
  auto fail = [&](int rc) {
    // The diagnostic is read before the handle is freed. Clearing prepared makes the next call
    // start with a new statement instead of running a dead one.
    DB_CLI_ERROR record = db_get_diag_rec(&p.statement, rc);
    db_free_stmt(&p.statement);
    std::fprintf(stderr, "Error in db_get_access_info_table (%s)\n", table_name);
    store_diagnostic(stream, record);
    p.prepared = false;
    return GVB_DBMS_ERROR;
  };
  if (!p.prepared) {
    db_free_stmt(&p.statement);
    int rc = db_prepare_cursor(stream, &p.statement, kPrivilegesText, 0);
    // This status means that the error is stored already; fail would replace it with a second,
    // less useful diagnostic.
    if (rc == GVB_DBMS_ERROR) {
      p.prepared = false;
      return rc;
    }
    if (rc != 0) return fail(rc);
    // Bound by address before they are filled: the driver reads the arrays at each execution, so a
    // later call just copies new names into them.
    char* params[3] = {p.owner, p.table, p.user};
    SQLULEN sizes[3] = {sizeof p.owner, sizeof p.table, sizeof p.user};
    for (SQLUSMALLINT i = 0; i < 3 && rc == 0; ++i)
      rc = SQLBindParameter(p.statement, i + 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, sizes[i] - 1, 0, params[i],
                            0, nullptr);
    for (SQLUSMALLINT i = 0; i < 4 && rc == 0; ++i)
      rc = SQLBindCol(p.statement, i + 1, SQL_C_CHAR, p.auth[i], sizeof p.auth[i], &p.indicators[i]);
    if (rc != 0) return fail(rc);
    p.prepared = true;
  }
  copy_text(p.owner, sizeof p.owner, owner);
  copy_text(p.table, sizeof p.table, table);
  copy_text(p.user, sizeof p.user, user);
  // Reset before each run. A NULL column leaves its buffer untouched, and without the reset it
  // would show the answer for the table asked before.
  for (auto& a : p.auth) std::strcpy(a, "N");
  // Closes the cursor of the previous run, without which the statement could not be executed
  // again; the preparation and the bindings survive.
  SQLFreeStmt(p.statement, SQL_CLOSE);
  int rows = 0;
  int status = db_execute_fetch(&p.statement, 1, 1, &rows);
  // No row for this grantee means no rights. The query matches the user's own name only, so rights
  // held through a group do not show.
  if (status == DB_END_OF_DATA) return DB_NO_PERMISSIONS;
  if (status != 0) return fail(SQL_ERROR);
  static const uint32_t bits[4] = {DB_PRIV_SELECT, DB_PRIV_DELETE, DB_PRIV_INSERT, DB_PRIV_UPDATE};
  uint32_t found = 0;
  // In this catalogue Y means the right is held and G that it can also be granted on; both count.
  // The answers Y, N, G, N give SELECT and INSERT.
  for (int i = 0; i < 4; ++i)
    if (p.auth[i][0] == 'Y' || p.auth[i][0] == 'G') found |= bits[i];
  if (!found) return DB_NO_PERMISSIONS;
  *privileges = found;
  return 0;
}

// Frees the statement but not the buffers; the next privilege check prepares again. Calling it
// with nothing prepared changes nothing but the flag.
void db_free_access_info_table(DB_INSTANCE*) {
  db_free_stmt(&connection_privileges().statement);
  connection_privileges().prepared = false;
}

// ---- the cache ----

int db_layer_cache_init(DB_INSTANCE*, int size) {
  // Descriptions this connection read of its own changes are stale once those are rolled back.
  db_set_rollback_follower([] {
    // Entries are marked, not removed, since streams may still hold them; each is read again when
    // it is next looked up.
    Cache& cache = connection_cache();
    for (int32_t i = 0; i < cache.used(); ++i) cache.stale[static_cast<size_t>(i)] = 1;
  });
  // Must precede the two lines below, because release resets capacity and exists. A second init
  // therefore starts with an empty cache.
  db_layer_cache_free(nullptr);
  // A size of 3 becomes 5, a size of 20 stays 20.
  connection_cache().capacity = size > kBlock ? size : kBlock;
  connection_cache().exists = true;
  return 0;
}

void db_layer_cache_free(DB_INSTANCE*) { connection_cache().release(); }

void db_layer_cache_get_sizes(int32_t* used, int32_t* capacity, int32_t* blocks) {
  const Cache& cache = connection_cache();
  if (used) *used = cache.used();
  if (capacity) *capacity = cache.capacity;
  // Rounded up to whole blocks, with at least one for an existing cache: 0 to 5 entries give 1, 6
  // entries give (6 + 4) / 5 = 2. Without a cache the count is 0.
  if (blocks) *blocks = cache.exists ? (std::max(cache.used(), 1) + kBlock - 1) / kBlock : 0;
}

int32_t db_layer_cache_retired_count(void) { return static_cast<int32_t>(connection_cache().retired.size()); }

// The entry keeps its slot and its content, so pointers handed out stay good; the next look-up
// reads the row again. An id that is not cached is no error.
int db_layer_cache_forget(DB_INSTANCE*, int layer_id) {
  Cache& cache = connection_cache();
  for (int32_t i = 0; i < cache.used(); ++i)
    if (cache.slots[static_cast<size_t>(i)]->layer_id == layer_id) cache.stale[static_cast<size_t>(i)] = 1;
  return 0;
}

void db_layer_cache_release_retired(void) {
  Cache& cache = connection_cache();
  if (cache.retired.empty()) return;
  // A stream holds at most the entries retired after it began to hold descriptions.
  uint64_t oldest = UINT64_MAX;
  // With no stream holding descriptions, oldest stays at the maximum and all the retired entries
  // are freed.
  for (const auto& held : db_conn().stream_epochs) oldest = std::min(oldest, held.second);
  std::erase_if(cache.retired, [&](const Cache::Retired& r) {
    // With oldest at 5, an entry retired at 6 stays, because that stream may have taken it before.
    // One retired at 5 goes: it had left the cache by the time the stream began.
    if (r.epoch > oldest) return false;
    Cache::free_entry(r.entry);
    return true;
  });
}

// Answers from the cache alone. 0 means that no fresh entry has the column, not that the database
// lacks it. The column is upper-cased for the comparison, while owner and table must come in the
// stored spelling.
int db_layer_cache_has_column(DB_INSTANCE*, const char* database, const char* owner, const char* table,
                              const char* column) {
  char upper[32];
  upper_copy(upper, sizeof upper, column);
  const Cache& cache = connection_cache();
  for (int32_t i = 0; i < cache.used(); ++i) {
    const LAYER* e = cache.slots[static_cast<size_t>(i)];
    // A stale entry may describe a column that has since changed, so it proves nothing.
    if (cache.stale[static_cast<size_t>(i)]) continue;
    if (present(database) && std::strcmp(e->database_name, database) != 0) continue;
    if (std::strcmp(e->owner, owner ? owner : "") == 0 && std::strcmp(e->table_name, table ? table : "") == 0 &&
        std::strcmp(e->spatial_column, upper) == 0)
      return 1;
  }
  return 0;
}

// ---- look-ups ----

int DB_layer_get_info(DB_INSTANCE* instance, DB_STREAM* stream, int layer_id, LAYER** layer) {
  db_clear_instance_xerr();
  if (!layer) return GVB_INVALID_POINTER;
  *layer = nullptr;
  if (!connection_cache().exists) return DB_LAYER_NO_CACHE;
  // A cached entry is brought up to date and then searched for again, as a refresh by id can drop
  // it. If it cannot be refreshed, the layer is read afresh below and that read decides the
  // status.
  int index = find_entry_by_id(layer_id);
  if (index >= 0 && ensure_fresh(instance, stream, index, false) == 0 && (index = find_entry_by_id(layer_id)) >= 0) {
    *layer = connection_cache().slots[static_cast<size_t>(index)];
    return 0;
  }
  // Taken before the row is read, as insert_row requires of a stamp passed to it. The entry
  // returned at the end belongs to the cache; the caller must not free it.
  const int32_t stamp = layer_stamp(instance, layer_id);
  Row row;
  int status = read_by_id(instance, stream, layer_id, row);
  if (status != 0) return status;
  return insert_row(instance, stream, row, stamp, layer, nullptr);
}

// Fills the caller's own record instead of handing out a cache entry, so the result stays valid
// whatever the cache does later. It works without a cache and adds nothing to it.
int DB_layer_view_get_info(DB_INSTANCE* instance, DB_STREAM* stream, int layer_id, LAYER* layer) {
  db_clear_instance_xerr();
  if (!layer) return GVB_INVALID_POINTER;
  // A reference or text buffer made here stays with the caller's record, also when the look-up
  // fails afterwards.
  if (!layer->coordref) {
    int rc = GmCoordRefCreate(&layer->coordref);
    if (rc != 0) return GVS_map_shape_error_to_gvb(rc);
  }
  if (ensure_text_buffer(layer->coordref) != 0) return GVB_SERVER_NO_MEMORY;
  int index = connection_cache().exists ? find_entry_by_id(layer_id) : -1;
  if (index >= 0 && ensure_fresh(instance, stream, index, false) == 0 && (index = find_entry_by_id(layer_id)) >= 0) {
    const LAYER* entry = connection_cache().slots[static_cast<size_t>(index)];
    copy_description(layer, *entry, *entry->coordref, entry->coordref->srtext);
    return 0;
  }
  Row row;
  int status = read_by_id(instance, stream, layer_id, row);
  if (status != 0) return status;
  // No privilege check is made on this path, so the field says 0; a description copied from the
  // cache carries the rights found for its entry.
  row.layer.privileges = 0;
  copy_description(layer, row.layer, row.reference, row.srtext);
  return 0;
}

int DB_layer_get_info_by_table_name(DB_INSTANCE* instance, DB_STREAM* stream, const char* table_name,
                                    const char* spatial_column, const char* default_owner, LAYER** layer) {
  db_clear_instance_xerr();
  if (!layer || !table_name) return GVB_INVALID_POINTER;
  *layer = nullptr;
  char database[32], owner[32], table[160], column[32] = {0};
  // A bare name is the connecting user's table, whatever other user has a table of that name.
  db_parse_table_name(instance, table_name, present(default_owner) ? default_owner : nullptr, database, owner, table);
  // The cache compares names exactly, so the column is brought to upper case first.
  if (spatial_column) upper_copy(column, sizeof column, spatial_column);
  for (int32_t i = 0; i < connection_cache().used(); ++i) {
    const LAYER* e = connection_cache().slots[static_cast<size_t>(i)];
    // An empty owner matches whoever owns the table.
    if (owner[0] && std::strcmp(e->owner, owner) != 0) continue;
    if (std::strcmp(e->table_name, table) != 0) continue;
    if (spatial_column && std::strcmp(e->spatial_column, column) != 0) continue;
    // Read again by name, not by id: a table dropped and made again has a new layer id, and the
    // old id would find nothing.
    int status = ensure_fresh(instance, stream, i, true);
    // Leaving at once is necessary, since the failed refresh may have removed entry i and shifted
    // the rest under the loop.
    if (status != 0) return status;
    *layer = connection_cache().slots[static_cast<size_t>(i)];
    return 0;
  }
  if (!connection_cache().exists) return DB_LAYER_NO_CACHE;
  Row row;
  int status = read_by_names(instance, stream, owner, table, spatial_column ? column : nullptr, row);
  if (status != 0) return status;
  // The id was unknown until the row arrived, so no stamp could be taken before it; insert_row
  // takes one and reads the row again.
  return insert_row(instance, stream, row, kStampUnknown, layer, nullptr);
}

// ---- iteration ----

namespace {

// Shared by DB_layer_first and DB_layer_next. The caller's record must come with a coordinate
// reference, which is filled in place and kept.
int deliver_iteration_row(DB_INSTANCE* instance, LAYER* layer, bool first) {
  SQLLEN indicators[kColumns] = {0};
  GmCoordRef* reference = layer->coordref;
  if (!reference || ensure_text_buffer(reference) != 0) return GVB_INVALID_POINTER;
  // Starts from the caller's reference so that the fields the query does not select keep their
  // values.
  GmCoordRef values = *reference;
  LAYER row{};
  row.coordref = reference;
  // Bound anew for each row, because row, values and indicators are locals and their addresses
  // from the last call are dead. The text goes straight into the caller's buffer.
  SQLRETURN rc = bind_columns(connection_iteration(), row, values, reference->srtext, reference->srtext_size, indicators);
  auto fail = [&](SQLRETURN code) {
    if (code != GVB_DBMS_ERROR) db_set_instance_xerr(db_get_diag_rec(&connection_iteration(), code));
    db_free_stmt(&connection_iteration());
    return GVB_DBMS_ERROR;
  };
  if (rc != SQL_SUCCESS) return fail(rc);
  int rows = 0;
  // Only the first call executes the statement; later ones fetch the next row from the open
  // cursor.
  int status = first ? db_execute_fetch(&connection_iteration(), 1, 1, &rows) : db_array_fetch(&connection_iteration(), 1, &rows);
  if (status == DB_END_OF_DATA) {
    // Freeing the handle makes it null, by which DB_layer_next recognises a finished iteration and
    // keeps answering DB_LAYER_END.
    db_free_stmt(&connection_iteration());
    db_free_access_info_table(instance);
    return DB_LAYER_END;
  }
  // A failed first execution has already left its error with the instance, so fail is told not to
  // store another; a failed later fetch is read from the handle.
  if (status != 0) return fail(first ? GVB_DBMS_ERROR : SQL_ERROR);
  apply_null_rules(row, reference->srtext, indicators);
  compute_rounding(&values);
  char* buffer = reference->srtext;
  int32_t size = reference->srtext_size;
  *reference = values;
  reference->srtext = buffer;
  reference->srtext_size = size;
  *layer = row;
  layer->coordref = reference;
  // The record is complete by now and the cursor still open. A caller that gets DB_NO_PERMISSIONS
  // for one layer can therefore go on with DB_layer_next.
  return description_privileges(instance, nullptr, layer);
}

}  // namespace

int DB_layer_first(DB_INSTANCE* instance, LAYER* layer) {
  if (!layer) return GVB_INVALID_POINTER;
  // There is one iteration per connection, so starting again abandons the one in progress.
  db_free_stmt(&connection_iteration());
  std::string text =
      catalog_from(instance, "%s FROM %s ly, %s sr, %s cr WHERE ly.srid = sr.srid AND sr.scid = cr.scid ORDER BY layer_id");
  int status = db_prepare_cursor(nullptr, &connection_iteration(), text.c_str(), 0);
  if (status != 0) {
    if (status != GVB_DBMS_ERROR) db_set_instance_xerr(db_get_diag_rec(&connection_iteration(), status));
    db_free_stmt(&connection_iteration());
    return GVB_DBMS_ERROR;
  }
  return deliver_iteration_row(instance, layer, true);
}

int DB_layer_next(DB_INSTANCE* instance, LAYER* layer) {
  if (!layer) return GVB_INVALID_POINTER;
  if (!connection_iteration()) return DB_LAYER_END;
  return deliver_iteration_row(instance, layer, false);
}

// Appends to the caller's array: *count entries are taken as present in *ids, and with a count of
// 0 the old pointer is ignored. The array comes from realloc and is the caller's to free, also
// after an error, when it holds the ids read so far.
int DB_view_layer_get_ids(DB_INSTANCE* instance, int layer_id, int32_t* count, int32_t** ids) {
  if (!count || !ids) return GVB_INVALID_POINTER;
  char layers[256], text[512];
  db_make_layers_table_name(instance, layers);
  std::snprintf(text, sizeof text, "SELECT layer_id from %s WHERE base_layer_id = %d", layers, layer_id);
  DbStatement statement;
  SQLINTEGER id = 0;
  SQLLEN indicator = 0;
  auto fail = [&](int rc) {
    DB_CLI_ERROR record = db_get_diag_rec(&statement.handle, rc);
    GVS_print_debug(stderr, "DB_get_view_layer_ids ODBCExecute/Fetch error (%s).\n", record.sqlstate);
    if (rc != GVB_DBMS_ERROR) db_set_instance_xerr(record);
    return GVB_DBMS_ERROR;
  };
  int status = db_prepare_cursor(nullptr, &statement.handle, text, 0);
  if (status != 0) return fail(status);
  if (SQLBindCol(statement.handle, 1, SQL_C_LONG, &id, 0, &indicator) != SQL_SUCCESS) return fail(SQL_ERROR);
  int rows = 0;
  status = db_execute_fetch(&statement.handle, 1, 1, &rows);
  int32_t room = *count;
  while (status == 0) {
    // Room starts equal to the count, so the first id allocates: from 0 the array grows to 10
    // places, then to 20; from 3 it grows to 13.
    if (*count == room) {
      room = *count + 10;
      auto* grown = static_cast<int32_t*>(std::realloc(*count ? *ids : nullptr, sizeof(int32_t) * room));
      // A failed realloc leaves the old block in place, and *ids still points to it.
      if (!grown) return GVB_SERVER_NO_MEMORY;
      *ids = grown;
    }
    (*ids)[(*count)++] = id;
    status = db_array_fetch(&statement.handle, 1, &rows);
  }
  if (status == DB_END_OF_DATA) return 0;
  return fail(status == GVB_DBMS_ERROR ? GVB_DBMS_ERROR : SQL_ERROR);
}

// Does nothing and reports success.
int DB_layers_table_migrate(void) { return 0; }

// Reads the extent straight from the layers table, past the cache, so the result is what the table
// holds now. *extent is written only on success.
int DB_layer_get_stored_extent(DB_INSTANCE* instance, int layer_id, GV_ENVELOPE* extent) {
  if (!extent) return GVB_INVALID_POINTER;
  char layers[256];
  db_make_layers_table_name(instance_or_current(instance), layers);
  const std::string text =
      std::string("SELECT minx, miny, maxx, maxy FROM ") + layers + " WHERE layer_id = " + std::to_string(layer_id);
  DbStatement statement;
  // Zeroed because a NULL bound leaves its target untouched and so comes out as 0.
  double values[4] = {};
  SQLLEN indicators[4] = {};
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement.handle);
  if (rc == SQL_SUCCESS)
    rc = SQLExecDirect(statement.handle, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  // Binding after execution is allowed as long as it precedes the fetch. The rc test in the loop
  // stops at the first failure, and the fetch is then skipped.
  for (SQLUSMALLINT i = 0; i < 4 && rc == SQL_SUCCESS; ++i)
    rc = SQLBindCol(statement.handle, static_cast<SQLUSMALLINT>(i + 1), SQL_C_DOUBLE, &values[i], 0, &indicators[i]);
  if (rc == SQL_SUCCESS) rc = SQLFetch(statement.handle);
  if (rc == SQL_NO_DATA) return DB_LAYER_MISSING;
  if (!SQL_SUCCEEDED(rc)) {
    db_set_instance_xerr(db_get_diag_rec(&statement.handle, rc));
    return GVB_DBMS_ERROR;
  }
  *extent = GV_ENVELOPE{values[0], values[1], values[2], values[3]};
  return 0;
}

// ---- reads without the cache ----

int db_get_base_table_name(const LAYER* layer, char* schema, char* table, char* column) {
  // Emptied first, so a caller sees "" if no row is found. The buffers must have room for 32, 160
  // and 32 bytes, the sizes bound below.
  schema[0] = table[0] = column[0] = '\0';
  char geometry_columns[256], text[512];
  char layer_table[sizeof layer->table_name], layer_column[sizeof layer->spatial_column];  // whole names
  db_make_gse_layer_geom_name(geometry_columns);
  std::snprintf(text, sizeof text,
                "select b_table_schema, b_table_name, b_geometry_column from %s where    f_table_schema = ? and "
                "f_table_name = ? and f_geometry_column = ?",
                geometry_columns);
  upper_copy(layer_table, sizeof layer_table, layer->table_name);
  upper_copy(layer_column, sizeof layer_column, layer->spatial_column);
  DbStatement statement;
  SQLLEN indicators[3] = {0};
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement.handle);
  // The vector is a temporary, but the texts it points to are the layer's owner and two locals,
  // which last through the execution.
  if (rc == SQL_SUCCESS) rc = bind_texts(statement.handle, {layer->owner, layer_table, layer_column});
  if (rc == SQL_SUCCESS) rc = SQLExecDirect(statement.handle, reinterpret_cast<SQLCHAR*>(text), SQL_NTS);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 1, SQL_C_CHAR, schema, 32, &indicators[0]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 2, SQL_C_CHAR, table, 160, &indicators[1]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 3, SQL_C_CHAR, column, 32, &indicators[2]);
  if (rc == SQL_SUCCESS) rc = SQLFetch(statement.handle);
  if (rc == SQL_NO_DATA) return DB_LAYER_MISSING;
  if (rc != SQL_SUCCESS) {
    db_set_instance_xerr(db_get_diag_rec(&statement.handle, rc));
    std::fprintf(stderr, "db_get_base_table_name() error (%d).\n", rc);
    return GVB_DBMS_ERROR;
  }
  return 0;
}

int S_get_layer_info_by_name_no_cache(const char* table_name, const char* spatial_column, const char* default_owner,
                                      LAYER* layer) {
  DB_XERR* xerr = db_instance_xerr();
  if (xerr) xerr->error_code = 0;
  // Here the record must bring its own coordinate reference; none is made for it, unlike in
  // DB_layer_view_get_info.
  if (!layer || !table_name || !layer->coordref) return GVB_INVALID_POINTER;
  if (ensure_text_buffer(layer->coordref) != 0) return GVB_SERVER_NO_MEMORY;
  char database[32], owner[32], table[160], column[32] = {0};
  db_parse_table_name(nullptr, table_name, present(default_owner) ? default_owner : nullptr, database, owner, table);
  upper_copy(column, sizeof column, spatial_column);
  std::string text;
  // Owner and table are required by both texts, and the column follows as the third parameter when
  // it is given, matching the order of the question marks.
  std::vector<const char*> parameters{owner, table};
  if (spatial_column) {
    text = catalog_from(nullptr,
                        "%s FROM %s ly,%s sr, %s cr WHERE ly.owner = ? and              ly.table_name = ? and "
                        "ly.spatial_column = ? and              ly.srid = sr.srid and sr.scid = cr.scid");
    parameters.push_back(column);
  } else {
    text = catalog_from(nullptr,
                        "%s FROM %s ly,%s sr, %s cr WHERE ly.owner = ? and              ly.table_name = ? and "
                        "ly.srid = sr.srid and sr.scid = cr.scid");
  }
  Row row;
  int status = read_row(nullptr, text, parameters, row, "S_get_layer_info_by_name_no_cache Execute/Fetch error (%s).\n");
  if (status == DB_NO_PERMISSIONS)
    std::fprintf(stderr, "S_get_layer_info_no_cache() Execute/Fetch error (%d).\n", status);
  if (status != 0) return status;
  row.layer.privileges = 0;
  copy_description(layer, row.layer, row.reference, row.srtext);
  return 0;
}

// Passes the question to the callback in the instance's configuration, together with its user
// context. Without an instance or a callback the result is -220, and the record is left untouched.
int db_instance_get_registration(DB_INSTANCE* instance, const char* table_name, REGISTRATION* registration) {
  DB_INSTANCE* current = instance_or_current(instance);
  if (!current || !current->config.registration_by_name_fn) return -220;
  return current->config.registration_by_name_fn(current->config.user_context, table_name, registration);
}

int db_table_names_equal(const char* owner1, const char* table1, const char* database1, const char* owner2,
                         const char* table2, const char* database2) {
  if (std::strcmp(owner1 ? owner1 : "", owner2 ? owner2 : "") != 0) return 0;
  if (std::strcmp(table1 ? table1 : "", table2 ? table2 : "") != 0) return 0;
  // A database named on one side only is a mismatch: GIS.ROADS in DB1 does not equal GIS.ROADS
  // with no database. If neither side names one, owner and table decide.
  if (present(database1) != present(database2)) return 0;
  return !present(database1) || std::strcmp(database1, database2) == 0;
}

// ---- the stream-layer search ----

int db_stream_find_layer(DB_INSTANCE* instance, DB_STREAM* stream, int column_count, char** columns,
                         int table_count, char** tables) {
  if (!stream) return GVB_INVALID_POINTER;
  instance = instance_or_current(instance);
  const char* user = stream->user ? stream->user : "";
  struct Table {
    char database[32], owner[32], table[160];
    bool found = false;
  };
  // A negative count is treated as no tables.
  std::vector<Table> names(static_cast<size_t>(table_count > 0 ? table_count : 0));
  for (int j = 0; j < table_count; ++j)
    db_parse_table_name(instance, tables[j], user, names[j].database, names[j].owner, names[j].table);

  // Cache pass.
  stream->layer = nullptr;
  // Runs on through both passes; more than one match makes the column list ambiguous and ends in
  // DB_LAYER_TOO_MANY.
  int counted = 0;
  for (int32_t i = 0; i < connection_cache().used(); ++i) {
    LAYER* e = connection_cache().slots[static_cast<size_t>(i)];
    for (Table& t : names) {
      if (!db_table_names_equal(t.owner, t.table, t.database, e->owner, e->table_name, e->database_name)) continue;
      int status = ensure_fresh(instance, stream, i, true);
      if (status != 0) return status;
      e = connection_cache().slots[static_cast<size_t>(i)];  // a refresh makes a new entry
      for (int c = 0; c < column_count; ++c) {
        char upper[256];
        upper_copy(upper, sizeof upper, columns[c]);
        size_t n = std::strlen(e->spatial_column);
        bool matches = false, selects = false;
        // For a spatial column SHAPE, "shape" is a match and "SHAPE.AREA" merely selects the
        // layer, without counting. "SHAPE2" shares the prefix but is neither, and the name tests
        // below are not tried for it.
        if (n && std::strncmp(upper, e->spatial_column, n) == 0) {
          matches = upper[n] == '\0';
          selects = upper[n] == '.';
        } else if (db_column_name_matches(instance, columns[c], user, t.database, t.owner, t.table, e->spatial_column) ||
                   db_column_name_matches(instance, columns[c], user, t.database, t.owner, t.table, "*")) {
          matches = true;
        } else if (db_column_name_matches(instance, columns[c], user, t.database, t.owner, t.table, "GV_ROW_ID")) {
          selects = true;
        }
        // Counts columns, not layers: the spatial column listed twice is already too many.
        if (matches && ++counted > 1) return DB_LAYER_TOO_MANY;
        if (matches || selects) {
          // Selecting does not count, so this test catches columns that point to two different
          // layers.
          if (stream->layer && stream->layer != e) {
            stream->layer = nullptr;
            return DB_LAYER_TOO_MANY;
          }
          stream->layer = e;
        }
      }
      // Set even if no column matched: the table's layer is known, which is all the database pass
      // could add.
      t.found = true;
    }
  }
  // An empty table list is not "all found"; it goes on and leaves where nothing was added.
  bool all_found = !names.empty();
  for (const Table& t : names) all_found = all_found && t.found;
  if (all_found) return 0;

  // Database pass: the registered tables that carry layers.
  std::string text = catalog_from(instance, "%s FROM %s ly, %s sr, %s cr WHERE ly.srid = sr.srid AND sr.scid = cr.scid AND (");
  std::vector<const char*> parameters;
  bool added = false;
  for (const Table& t : names) {
    char qualified[200];
    std::snprintf(qualified, sizeof qualified, "%s.%s", t.owner, t.table);
    REGISTRATION registration{};
    if (db_instance_get_registration(instance, qualified, &registration) != 0) continue;
    if (!(registration.object_flags & 4)) continue;
    // Two tables give "table_name = ? AND owner = ? OR table_name = ? AND owner = ?". AND binds
    // tighter than OR, so each owner stays with its table without inner brackets.
    text += "  table_name = ?";
    parameters.push_back(t.table);
    if (t.owner[0]) {
      text += " AND owner = ?";
      parameters.push_back(t.owner);
    }
    text += " OR ";
    added = true;
  }
  // Leaves the stream with whatever layer the cache pass selected, possibly none.
  if (!added) return 0;
  // Cuts the last " OR ", four characters, before the bracket is closed.
  text.resize(text.size() - 4);
  text += ")";
  // The choice of the cache pass is dropped, since the query covers the tables found there as
  // well.
  stream->layer = nullptr;

  DbStatement statement;
  int status = db_prepare_cursor(stream, &statement.handle, text.c_str(), 0);
  if (status != 0) return statement_failure(stream, &statement.handle, status);
  SQLRETURN rc = bind_texts(statement.handle, parameters);
  if (rc != SQL_SUCCESS) return statement_failure(stream, &statement.handle, rc);
  // The rows are gathered before any is judged, because insert_row runs statements of its own
  // while it stores an entry.
  std::vector<Row> rows;
  Row current;
  rc = bind_row(statement.handle, current);
  if (rc != SQL_SUCCESS) return statement_failure(stream, &statement.handle, rc);
  int fetched = 0;
  status = db_execute_fetch(&statement.handle, 1, 1, &fetched);
  if (status == DB_END_OF_DATA) return DB_TABLE_NOEXIST;
  while (status == 0) {
    apply_null_rules(current.layer, current.srtext, current.indicators);
    if (int refused = db_check_layer_names(&current.layer)) return refused;
    compute_rounding(&current.reference);
    rows.push_back(current);
    // The columns are bound to this object's address, which assignment does not change, so no new
    // binding is needed. Clearing it keeps values of one row from showing through NULLs in the
    // next.
    current = Row{};
    status = db_array_fetch(&statement.handle, 1, &fetched);
  }
  if (status != DB_END_OF_DATA) {
    db_set_instance_xerr(db_get_diag_rec(&statement.handle, SQL_ERROR));
    return GVB_DBMS_ERROR;
  }

  auto take = [&](Row& row) -> int {
    LAYER* entry = nullptr;
    bool newly = false;
    // The rows were read without stamps, hence kStampUnknown. newly stays false for a layer that
    // is cached already, so a row taken for two columns is counted once.
    int result = insert_row(instance, stream, row, kStampUnknown, &entry, &newly);
    if (result != 0) return result;
    if (newly) ++counted;
    stream->layer = entry;
    return 0;
  };
  // Rows are judged in groups of eight: 20 rows make 0-7, 8-15 and 16-19. The grouping matters for
  // the fallback below, which runs after each group as long as nothing has been counted.
  for (size_t start = 0; start < rows.size(); start += kSearchRowset) {
    size_t end = std::min(rows.size(), start + kSearchRowset);
    for (size_t r = start; r < end; ++r) {
      const LAYER& l = rows[r].layer;
      for (int c = 0; c < column_count; ++c) {
        // Changes the caller's column text itself; the blanks are gone after the call.
        trim_in_place(columns[c]);
        std::vector<std::string> parts = name_parts(columns[c]);
        const std::string& column = parts.back();
        bool column_ok = column == l.spatial_column || column == "*";
        bool matches = false;
        // Parts are taken from the end: in "DB1.GIS.ROADS.SHAPE" the last is the column, before it
        // table, owner and database. With three parts the current database stands in, and a layer
        // that records no database accepts any.
        if (parts.size() >= 3) {
          char database[32];
          if (parts.size() >= 4) copy_text(database, sizeof database, parts[parts.size() - 4].c_str());
          else DB_database_get_current(instance, database), db_to_upper(instance, database, sizeof database);
          matches = column_ok && parts[parts.size() - 3] == l.owner && parts[parts.size() - 2] == l.table_name &&
                    (!l.database_name[0] || std::strcmp(database, l.database_name) == 0);
        } else if (parts.size() == 2) {
          // "ROADS.SHAPE" names table and column, so the owner is not compared.
          matches = column_ok && parts[0] == l.table_name;
        } else {
          // GV_ROW_ID selects a layer only when written without a qualifier; "ROADS.GV_ROW_ID"
          // does not match.
          matches = column_ok || column == "GV_ROW_ID";
        }
        if (!matches) continue;
        int result = take(rows[r]);
        if (result != 0) return counted > 1 ? DB_LAYER_TOO_MANY : result;
      }
    }
    // Fallback for a search that has counted nothing so far: the table texts, upper-cased, are
    // compared with the rows' spatial column names, and a row that fits is taken.
    if (counted == 0) {
      for (size_t r = start; r < end; ++r) {
        for (int j = 0; j < table_count; ++j) {
          char upper[226];
          upper_copy(upper, sizeof upper, tables[j]);
          if (std::strcmp(rows[r].layer.spatial_column, upper) != 0) continue;
          int result = take(rows[r]);
          if (result != 0) return counted > 1 ? DB_LAYER_TOO_MANY : result;
        }
      }
    }
  }
  return counted > 1 ? DB_LAYER_TOO_MANY : 0;
}

}  // extern "C"
