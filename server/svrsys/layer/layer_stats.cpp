// Layer statistics, the largest feature id, and the verification of a table that becomes a
// layer.
//
// Names from the catalogue and the caller stand in the statements as checked identifiers; the
// caller's where clause is SQL by purpose. "where" is written only before a condition, and the
// log-file join names the layer's table when the query does not (the statement stays valid).
// Verification never drops a table that holds rows.
#include "svrsys/layer/layer_stats.h"

#include <strings.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "svrsys/db_connection.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "svrsys/layer/layer_business.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_table.h"
#include "system/gvb_status.h"
#include "system/gvs_filter.h"

namespace {

// Computes a layer's statistics, finds its largest row id, and checks a table and its spatial
// column before they serve as a layer. The statistics path first builds one SELECT from the layer,
// the caller's tables, the state query and the log file, then fetches its rows and sums them up in
// memory. Table verification probes columns by preparing small statements and may alter the table;
// layer verification reads extent and coordinate reference from shapes already stored. The
// statistics and largest-id statements live in connection slots, other statements are local to
// their call.
constexpr int32_t kLogfileOfLayer = 4;
// Room for a type name and its terminator: "DB2GSE.ST_MULTILINESTRING" takes 25 characters. A
// longer name is cut, which the CLI reports as success with information, and ok() accepts that.
constexpr int kCodeTextSize = 30;

// The connection's statement slots of the statistics and the largest feature id: a call drops
// the slot's previous statement first.
struct StatsStatements {
  SQLHSTMT stats = nullptr;
  SQLHSTMT max_fid = nullptr;
  ~StatsStatements() {
    db_free_stmt(&stats);
    db_free_stmt(&max_fid);
  }
};
// Each connection has its own pair of handles, so one connection's call does not drop a statement
// of another.
StatsStatements& connection_statements() { return db_connection_local<StatsStatements>(DB_SLOT_LAYER_STATS); }

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The diagnostics belong to the handle and must be read before it is freed. A null handle, as
// after a failed allocation, is passed on as null so that the record is still made from the return
// code.
int fail(SQLHSTMT* statement, SQLRETURN rc) {
  db_set_instance_xerr(db_get_diag_rec(statement && *statement ? statement : nullptr, rc));
  db_free_stmt(statement);
  return GVB_DBMS_ERROR;
}

// A null text gives an empty string.
std::string upper(const char* text) {
  std::string s = text ? text : "";
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

int check_names(DB_INSTANCE*, std::initializer_list<const char*> names) { return db_check_sql_names(names); }


// Callers may pass null or an all-zero record to mean no versioning, as DB_layer_get_stats() does;
// both give false.
bool in_force(const DB_STATE_QUERY* q) { return q && q->kind != 0 && q->tables && q->table_count > 0; }

// The derived table of a query table, named as the where clause names the table.
int derived_table(DB_INSTANCE* instance, const DB_STATE_QUERY* state_query, int32_t entry, const std::string& name,
                  const std::string& as, const char* default_owner, std::string* out) {
  DB_STATE_QUERY query = *state_query;
  std::vector<DB_STATE_QUERY_TABLE> tables(query.tables, query.tables + query.table_count);
  tables[entry].flag = 0;
  // The alias field holds 31 characters and the terminator; a longer name is cut.
  std::snprintf(tables[entry].alias, sizeof tables[entry].alias, "%s", as.c_str());
  query.tables = tables.data();
  char* text = nullptr;
  int status = db_sql_generate_state_query(instance, &query, name.c_str(), default_owner, entry, 0, &text, nullptr,
                                           nullptr);
  if (status == 0) *out = text;
  // The growable text belongs to this function even when generation failed, so it is freed on both
  // paths.
  std::free(text);
  return status;
}

// ---- column classification ----

enum class ColumnKind { Spatial, Integer, Other };

const char* const kSpatialTypes[] = {"ST_GEOMETRY",    "ST_POLYGON",      "ST_POINT",          "ST_LINESTRING",
                                     "ST_CURVE",       "ST_SURFACE",      "ST_MULTICURVE",     "ST_MULTISURFACE",
                                     "ST_GEOMCOLLECTION", "ST_MULTIPOINT", "ST_MULTILINESTRING", "ST_MULTIPOLYGON"};

// Looks at column 1 of a prepared statement, which needs no execution. *nullable is set only for a
// spatial column, so the caller must initialise it.
SQLRETURN classify(SQLHSTMT statement, ColumnKind* kind, bool* nullable) {
  char text[kCodeTextSize] = "";
  SQLSMALLINT length = 0;
  SQLLEN number = 0;
  SQLRETURN rc = SQLColAttribute(statement, 1, SQL_DESC_STRUCTURED_TYPE, text, sizeof text, &length, nullptr);
  if (!ok(rc)) return rc;
  std::string structured = upper(text);
  *kind = ColumnKind::Other;
  // A substring search is used since the type name may carry a schema, as in "DB2GSE.ST_POINT".
  for (const char* type : kSpatialTypes)
    if (structured.find(type) != std::string::npos) *kind = ColumnKind::Spatial;
  if (*kind != ColumnKind::Spatial) {
    text[0] = '\0';
    rc = SQLColAttribute(statement, 1, SQL_DESC_TYPE_NAME, text, sizeof text, &length, nullptr);
    if (!ok(rc)) return rc;
    // Also matches SMALLINT and BIGINT.
    if (upper(text).find("INT") != std::string::npos) *kind = ColumnKind::Integer;
    return rc;
  }
  rc = SQLColAttribute(statement, 1, SQL_DESC_NULLABLE, nullptr, 0, nullptr, &number);
  *nullable = number != 0;
  return rc;
}

// Prepares "SELECT column FROM table": the SQLSTATE of a failure is in *state.
SQLRETURN probe(SQLHSTMT* statement, const std::string& column, const std::string& table, DB_CLI_ERROR* record) {
  std::string text = "SELECT " + column + " FROM " + table;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), statement);
  if (ok(rc)) rc = SQLPrepare(*statement, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  if (!ok(rc)) *record = db_get_diag_rec(*statement ? statement : nullptr, rc);
  return rc;
}

// Gives -1 on failure. The caller goes on only when the count is exactly 0, so a failed count
// protects the table just as existing rows do.
long long row_count(const std::string& table) {
  DbStatement statement;
  std::string text = "SELECT COUNT(*) FROM " + table;
  SQLINTEGER count = -1;
  SQLLEN indicator = 0;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement.handle);
  if (ok(rc)) rc = SQLExecDirect(statement.handle, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  if (ok(rc)) rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &count, 0, &indicator);
  if (ok(rc)) rc = SQLFetch(statement.handle);
  return ok(rc) ? count : -1;
}

}  // namespace

extern "C" {

// Checks ownership, names and columns, and adds the spatial column when it is missing. The layer's
// database, table and owner fields are overwritten with the parsed parts, so they are changed even
// if a later check fails.
int DB_layer_verify_table(DB_INSTANCE* instance, LAYER* layer) {
  char user[130] = "", database[32] = "", owner[32] = "", table[160] = "";
  db_get_current_user(user);
  db_parse_table_name(instance, layer->table_name, user, database, owner, table);
  std::snprintf(layer->database_name, sizeof layer->database_name, "%s", database);
  // The user was the default owner in the parse above, so an unqualified table name passes this
  // test.
  if (strcasecmp(owner, user) != 0) return DB_LAYER_NOT_TABLE_OWNER;
  // The column name is folded to upper case and cut to 31 characters before it is compared or
  // written into a statement.
  std::string column = upper(layer->spatial_column).substr(0, 31);
  if (column == upper(table)) return DB_LAYER_INVALID_SPATIAL_COLUMN;
  std::snprintf(layer->table_name, sizeof layer->table_name, "%s", table);
  std::snprintf(layer->owner, sizeof layer->owner, "%s", owner);
  if (int status = check_names(instance, {owner, table, column.c_str()})) return status;
  const std::string qualified = std::string(owner) + "." + table;

  int16_t count = 0;
  DB_COLUMN_DEF* columns = nullptr;
  if (int status = DB_table_describe(instance, qualified.c_str(), nullptr, &count, &columns)) return status;
  // The described columns are owned here, so this early return has to free them.
  if (int status = db_check_table_stands_alone(owner, table)) {
    std::free(columns);
    return status;
  }
  std::string others;
  bool found = false;
  for (int16_t i = 0; i < count; ++i) {
    // Only blob and shape columns can be mistaken for a spatial column; other types do not enter
    // the warning.
    if (columns[i].column_type != SB_COLUMN_BLOB && columns[i].column_type != SB_COLUMN_SHAPE) continue;
    if (strcasecmp(ColumnName(columns[i]).c_str(), column.c_str()) == 0) found = true;
    else others += std::string(others.empty() ? "" : " ") + ColumnName(columns[i]).c_str() + ",";
  }
  std::free(columns);
  if (!found && !others.empty()) {
    // Names were added as "A," and " B,", so dropping the last comma leaves "A, B".
    others.pop_back();
    std::fprintf(stderr, "DB_layer_verify_table:: warning message \n");
    std::fprintf(stderr, "  Adding spatial column \"%s\", but a spatial column may have already existed.\n",
                 column.c_str());
    std::fprintf(stderr, "  Possible spatial column:  %s. \n", others.c_str());
  }

  {
    // The block ends the probe's statement before the GV_ROW_ID column is probed with a new one.
    DbStatement statement;
    DB_CLI_ERROR record{};
    SQLRETURN rc = probe(&statement.handle, column, qualified, &record);
    if (!ok(rc)) {
      // 42S22 means the column does not exist, the normal case for a new layer, so it is added.
      // 42S02 means the table itself is missing. The probe's statement is freed before the table
      // is altered.
      if (strcasecmp(record.sqlstate, "42S22") == 0) {
        db_free_stmt(&statement.handle);
        if (int status = DB_alter_spatial_table(instance, layer, nullptr, 0)) return status;
      } else if (strcasecmp(record.sqlstate, "42S02") == 0) {
        return DB_TABLE_NOEXIST;
      } else {
        std::fprintf(stderr, "DB_layer_verify_table() Execute Error (%d)\n", rc);
        db_set_instance_xerr(record);
        return GVB_DBMS_ERROR;
      }
    } else {
      ColumnKind kind = ColumnKind::Other;
      // Starts as true because classify() leaves it untouched for an integer column.
      bool nullable = true;
      rc = classify(statement.handle, &kind, &nullable);
      if (!ok(rc)) return rc;
      if (kind == ColumnKind::Other) return DB_TABLE_WRONG_COLUMN_TYPE;
      if (kind == ColumnKind::Spatial && !nullable) return DB_TABLE_COLUMN_NOT_NULL;
      // An integer column that is the table's only column leads to re-creation of the table,
      // chosen by the last argument 1 in place of the 0 used to add a column. An integer column
      // beside others is accepted as it is.
      if (kind == ColumnKind::Integer && count == 1) {
        db_free_stmt(&statement.handle);
        // Re-creating drops the table: only an empty one.
        if (row_count(qualified) != 0) return DB_TABLE_WRONG_COLUMN_TYPE;
        if (int status = DB_alter_spatial_table(instance, layer, nullptr, 1)) return status;
      }
    }
  }

  DbStatement statement;
  DB_CLI_ERROR record{};
  // GV_ROW_ID may be absent, which is success. If present, it must be a nullable SQL_INTEGER.
  SQLRETURN rc = probe(&statement.handle, "GV_ROW_ID", qualified, &record);
  if (!ok(rc)) {
    db_free_stmt(&statement.handle);
    // Ends the transaction before the outcome is sorted out, so whatever the connection had
    // pending is committed even when an error is returned. The later exit for an examined column
    // commits as well.
    db_commit();
    if (strcasecmp(record.sqlstate, "42S22") == 0) return 0;
    if (strcasecmp(record.sqlstate, "42S02") == 0) return DB_TABLE_NOEXIST;
    std::fprintf(stderr, "DB_layer_verify_table() Execute Error (%d)\n", rc);
    db_set_instance_xerr(record);
    return GVB_DBMS_ERROR;
  }
  SQLCHAR name[130];
  SQLSMALLINT name_length = 0, sql_type = 0, digits = 0, nullable = 0;
  SQLULEN size = 0;
  rc = SQLDescribeCol(statement.handle, 1, name, sizeof name, &name_length, &sql_type, &size, &digits, &nullable);
  if (!ok(rc)) return fail(&statement.handle, rc);
  int status = 0;
  if (sql_type != SQL_INTEGER) status = DB_TABLE_WRONG_COLUMN_TYPE;
  else if (nullable == SQL_NO_NULLS) status = DB_TABLE_COLUMN_NOT_NULL;
  db_free_stmt(&statement.handle);
  db_commit();
  return status;
}

// Requires a valid grid index, then fills the layer's extent and coordinate reference from stored
// shapes. Where there are none to read, it returns 0 and leaves both as the caller gave them.
int DB_layer_verify(DB_INSTANCE* instance, LAYER* layer) {
  layer->layer_config |= DB_LAYER_SPATIAL_STORAGE;
  int32_t kind = 0;
  // The three values only satisfy the call; the grid check below takes the sizes from the layer
  // itself.
  double p1 = 0, p2 = 0, p3 = 0;
  if (int status = GVS_layerinfo_get_spatial_index(layer, &kind, &p1, &p2, &p3, 0)) return status;
  if (kind != 1) return DB_LAYER_NOT_GRID_INDEX;
  if (GVS_verify_grid_sizes(layer->coordref, layer->grid_size1, layer->grid_size2, layer->grid_size3) != 0)
    return DB_LAYER_INVALID_GRID;
  // A layer without all three names has no table to query yet, so the grid checks alone decide.
  if (!layer->spatial_column[0] || !layer->owner[0] || !layer->table_name[0]) return 0;
  if (int status = check_names(instance, {layer->spatial_column, layer->owner, layer->table_name})) return status;

  const std::string c = layer->spatial_column;
  // The lowest minimums and highest maximums give the box around all shapes: x ranges 2 to 4 and 5
  // to 9 give 2 to 9. The largest srid is taken to stand for the column.
  std::string text = "select max(" + c + "..Srid), min(" + c + "..Xmin), min(" + c + "..Ymin), max(" + c +
                     "..Xmax), max(" + c + "..Ymax) from " + layer->owner + "." + layer->table_name + " where " + c +
                     " is not null";
  DbStatement statement;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement.handle);
  if (ok(rc)) rc = SQLPrepare(statement.handle, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  if (!ok(rc)) {
    DB_CLI_ERROR record = db_get_diag_rec(statement.handle ? &statement.handle : nullptr, rc);
    // A missing column means there are no shapes yet, which is not an error here.
    if (strcasecmp(record.sqlstate, "42S22") == 0) return 0;
    db_set_instance_xerr(record);
    return GVB_DBMS_ERROR;
  }
  SQLINTEGER srid = 0;
  double extent[4] = {};
  SQLLEN indicators[5] = {};
  rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &srid, 0, &indicators[0]);
  for (SQLUSMALLINT i = 0; i < 4 && ok(rc); ++i)
    rc = SQLBindCol(statement.handle, i + 2, SQL_C_DOUBLE, &extent[i], 0, &indicators[i + 1]);
  if (ok(rc)) rc = SQLExecute(statement.handle);
  if (ok(rc)) rc = SQLFetch(statement.handle);
  if (!ok(rc) && rc != SQL_NO_DATA) return fail(&statement.handle, rc);
  db_free_stmt(&statement.handle);
  // An aggregate without GROUP BY returns a row even when nothing matches, with nulls in it. The
  // null indicator is therefore what reveals a table without shapes.
  if (rc == SQL_NO_DATA || indicators[0] == SQL_NULL_DATA || srid <= 0) return 0;

  char spatial_refs[160] = "", coord_refs[160] = "";
  db_make_gse_spatial_ref_name(instance, spatial_refs);
  db_make_gse_coord_ref_name(instance, coord_refs);
  // The seven numbers are bound by position, so their order here must match the assignments from
  // values[0] to values[6] below.
  text = std::string("select falsex, falsey, xyunits,falsez,zunits,falsem,munits,cr.srtext from ") + spatial_refs +
         " sr, " + coord_refs + " cr where sr.srid = " + std::to_string(srid) + " AND sr.scid = cr.scid";
  double values[7] = {};
  char srtext[1025] = "";
  SQLLEN value_indicators[8] = {};
  rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement.handle);
  if (ok(rc)) rc = SQLPrepare(statement.handle, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  if (!ok(rc)) return fail(&statement.handle, rc);
  for (SQLUSMALLINT i = 0; i < 7 && ok(rc); ++i)
    rc = SQLBindCol(statement.handle, i + 1, SQL_C_DOUBLE, &values[i], 0, &value_indicators[i]);
  // One byte less than the zeroed array is offered, so the text stays terminated.
  if (ok(rc)) rc = SQLBindCol(statement.handle, 8, SQL_C_CHAR, srtext, 1024, &value_indicators[7]);
  if (ok(rc)) rc = SQLExecute(statement.handle);
  if (ok(rc)) rc = SQLFetch(statement.handle);
  // Having no row is a failure here, unlike in the first query, because the srid came from stored
  // shapes and must have a reference.
  if (!ok(rc)) return fail(&statement.handle, rc);
  db_free_stmt(&statement.handle);
  if (value_indicators[7] == SQL_NULL_DATA) srtext[0] = '\0';

  // Set before the reference is looked at, so a layer without one still gets its extent.
  layer->extent = GV_ENVELOPE{extent[0], extent[1], extent[2], extent[3]};
  GmCoordRef* reference = layer->coordref;
  if (!reference) return 0;
  reference->falsex = values[0];
  reference->falsey = values[1];
  reference->xyunits = values[2];
  reference->zoffset = values[3];
  reference->zunits = values[4];
  reference->moffset = values[5];
  reference->munits = values[6];
  if (srtext[0]) {
    // The new buffer is obtained before the old text is freed, so running out of memory leaves the
    // old text in place, though the numbers above are already replaced. The zeroed buffer supplies
    // the terminator.
    char* buffer = static_cast<char*>(std::calloc(1, 1025));
    if (!buffer) return GVB_SERVER_NO_MEMORY;
    std::memcpy(buffer, srtext, std::strlen(srtext));
    std::free(reference->srtext);
    reference->srtext = buffer;
    reference->srtext_size = 1025;
  } else if (reference->srtext) {
    // Without a text in the catalogue the old buffer is kept and only emptied.
    reference->srtext[0] = '\0';
  }
  return 0;
}

// On success *text_out is a malloc'ed statement that the caller frees; on failure it is null.
// Tables are collected first, because the name the layer's table ends up with decides how the
// log-file join must refer to it.
int db_layer_stats_text(DB_INSTANCE* instance, const LAYER* layer, const GV_SQL_CONSTRUCT* query,
                        const DB_STATE_QUERY* state_query, const LOGFILE* logfile, char** text_out) {
  *text_out = nullptr;
  char user[130] = "";
  db_get_current_user(user);
  if (int status = check_names(instance, {layer->owner, layer->table_name, layer->spatial_column})) return status;
  const std::string layer_table = std::string(layer->owner) + "." + layer->table_name;
  std::string from;
  if (logfile) {
    char database[32] = "", owner[32] = "", table[160] = "", data_table[260] = "";
    db_parse_table_name(instance, logfile->logfile_name, user, database, owner, table);
    if (int status = check_names(instance, {owner})) return status;
    db_make_logfile_data_table_name(database, owner, data_table);
    // DISTINCT makes a feature logged twice count once in the statistics.
    from += std::string("(SELECT DISTINCT gvb_row_id FROM ") + data_table + " WHERE " + data_table +
            ".logfile_data_id = " + std::to_string(logfile->logfile_data_id) + ") LF_, ";
  }
  const bool versioned = in_force(state_query);
  std::string layer_written, layer_name_in_where;
  int32_t layer_entry = -1;
  for (int32_t i = 0; query && i < query->num_tables; ++i) {
    std::string name, alias;
    if (int status = db_split_table_alias(instance, query->tables[i], &name, &alias)) return status;
    // State query entries match the query's tables by position, not by name, so both lists must be
    // in the same order. Registration id 0 marks a table that is read directly.
    const bool has_entry = versioned && i < state_query->table_count && state_query->tables[i].registration_id != 0;
    const std::string as = alias.empty() ? std::string(db_name_last_part(name.c_str())) : alias;
    // The layer's table is held back here and added after the loop, so that it appears in FROM
    // exactly once, even when the query does not name it.
    if (db_table_name_matches(instance, name.c_str(), layer->database_name, layer->owner, layer->table_name)) {
      layer_written = query->tables[i];
      layer_name_in_where = alias.empty() ? name : alias;
      if (has_entry) layer_entry = i;
      continue;
    }
    if (has_entry) {
      std::string derived;
      if (int status = derived_table(instance, state_query, i, name, as, user, &derived)) return status;
      from += derived + ", ";
    } else {
      from += std::string(query->tables[i]) + ", ";
    }
  }
  // A registered layer table read as of a state is its derived table, whatever else the query
  // names: the state decides which rows count.
  if (layer_entry >= 0) {
    std::string name, alias, derived;
    db_split_table_alias(instance, layer_written.c_str(), &name, &alias);
    // Without an alias the derived table takes the bare table name, so a where clause that
    // qualifies columns with it keeps working.
    std::string as = alias.empty() ? std::string(layer->table_name) : alias;
    if (int status = derived_table(instance, state_query, layer_entry, name, as, layer->owner, &derived))
      return status;
    from += derived + ", ";
    // The join must use the derived table's alias, since owner.table is not in scope once the
    // sub-select replaces it.
    layer_name_in_where = as;
  } else {
    // As the query wrote it (its alias kept for the where clause), else owner.table.
    from += (layer_written.empty() ? layer_table : layer_written) + ", ";
    // The join names the layer's table as the query spells it, else as its owner.table.
    if (layer_written.empty()) layer_name_in_where = layer_table;
  }
  // Drops the last ", ". The layer's table has been added by now, so there is something to cut.
  from.resize(from.size() - 2);

  const std::string c = layer->spatial_column;
  // DB_get_layer_stats() binds these nine columns by position: row id, entity, point count, the
  // four extent values, area and length. A change of order here needs the same change there.
  std::string text = "SELECT gv_row_id, DB2GSE.GvbEntity(" + c + ")," + c + "..NumPoints,         " + c + "..Xmin," +
                     c + "..Ymin," + c + "..Xmax," + c + "..Ymax,         " + c + "..Area," + c + "..Length FROM " +
                     from;
  const char* rest = query && query->where_clause ? db_sql_skip_where(query->where_clause) : nullptr;
  std::string where = rest ? rest : "";
  // A clause of blanks only counts as none; otherwise the statement would contain empty
  // parentheses.
  if (where.find_first_not_of(" \t\r\n") == std::string::npos) where.clear();
  if (!where.empty() || logfile) text += " where ";
  // The parentheses keep an OR inside the clause from escaping the join: "A = 1 or B = 2" becomes
  // "(A = 1 or B = 2) and LF_...".
  if (!where.empty()) text += " (" + where + ")";
  if (logfile) {
    if (!where.empty()) text += " and ";
    // A log file of a layer lists feature ids, matched with GV_ROW_ID. Otherwise it lists ids of a
    // registered table and the join names that table's own row id column.
    if (logfile->flags & kLogfileOfLayer) {
      text += " LF_.gvb_row_id = " + layer_name_in_where + ".GV_ROW_ID ";
    } else {
      const REGISTRATION& r = logfile->registration;
      if (int status = check_names(instance, {r.owner, r.table_name, r.rowid_column})) return status;
      text += std::string(" ( LF_.gvb_row_id = ") + r.owner + "." + r.table_name + "." + r.rowid_column + ")";
    }
  }
  *text_out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!*text_out) return GVB_SERVER_NO_MEMORY;
  std::memcpy(*text_out, text.c_str(), text.size() + 1);
  return 0;
}

// Runs the statement of db_layer_stats_text() and reduces its rows to one record. *stats is
// written only at the end, so a failure leaves the caller's record unchanged.
int DB_get_layer_stats(DB_INSTANCE* instance, int32_t layer_id, const GV_SQL_CONSTRUCT* query,
                       const DB_STATE_QUERY* state_query, const LOGFILE* logfile, LAYER_STATS* stats) {
  db_clear_instance_xerr();
  LAYER* layer = nullptr;
  if (int status = DB_layer_get_info(instance, nullptr, layer_id, &layer)) return status;
  char* text = nullptr;
  if (int status = db_layer_stats_text(instance, layer, query, state_query, logfile, &text)) return status;

  db_free_stmt(&connection_statements().stats);
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &connection_statements().stats);
  if (ok(rc)) rc = SQLPrepare(connection_statements().stats, reinterpret_cast<SQLCHAR*>(text), SQL_NTS);
  // The text is freed here on success and failure alike, ahead of the error exit below.
  std::free(text);
  SQLINTEGER row_id = 0, entity = 0, points = 0;
  double values[6] = {};
  // Only the row id is tested for null. The other columns still need an indicator, because the CLI
  // treats a fetched null without one as an error.
  SQLLEN row_id_indicator = 0, shared_indicator = 0;
  if (ok(rc)) rc = SQLBindCol(connection_statements().stats, 1, SQL_C_LONG, &row_id, 0, &row_id_indicator);
  if (ok(rc)) rc = SQLBindCol(connection_statements().stats, 2, SQL_C_LONG, &entity, 0, &shared_indicator);
  if (ok(rc)) rc = SQLBindCol(connection_statements().stats, 3, SQL_C_LONG, &points, 0, &shared_indicator);
  for (SQLUSMALLINT i = 0; i < 6 && ok(rc); ++i)
    rc = SQLBindCol(connection_statements().stats, i + 4, SQL_C_DOUBLE, &values[i], 0, &shared_indicator);
  if (!ok(rc)) return fail(&connection_statements().stats, rc);

  LAYER_STATS s{};
  s.layer_id = layer_id;
  // Minimums start at the largest value and maximums at the smallest, so the first feature
  // replaces them; the fields not named here start at 0.
  s.min_feature_id = s.min_points = INT32_MAX;
  s.extent.minx = s.extent.miny = s.min_area = s.min_length = DBL_MAX;
  s.extent.maxx = s.extent.maxy = -DBL_MAX;
  double points_sum = 0, area_sum = 0, length_sum = 0;

  rc = SQLExecute(connection_statements().stats);
  if (!ok(rc)) return fail(&connection_statements().stats, rc);
  while (true) {
    rc = SQLFetch(connection_statements().stats);
    if (rc == SQL_NO_DATA) break;
    if (!ok(rc)) {
      std::fprintf(stderr, "DB_get_layer_stats() Fetch Error(%d)\n", rc);
      return fail(&connection_statements().stats, rc);
    }
    // A row without an id is left out of the total as well as of the other figures.
    if (row_id_indicator == SQL_NULL_DATA) continue;
    s.min_feature_id = std::min<int32_t>(s.min_feature_id, row_id);
    s.max_feature_id = std::max<int32_t>(s.max_feature_id, row_id);
    ++s.total_features;
    int32_t* counter = nullptr;
    // A multi-part kind has the code of its single kind plus 256: 2 and 258 are lines, 8 and 264
    // areas.
    switch (entity) {
      case 0: counter = &s.nil_shapes; break;
      case 1: counter = &s.points; break;
      case 257: counter = &s.multipoints; break;
      case 2: counter = &s.lines; break;
      case 258: counter = &s.multilines; break;
      case 4: counter = &s.simple_lines; break;
      case 260: counter = &s.multi_simple_lines; break;
      case 8: counter = &s.areas; break;
      case 264: counter = &s.multiareas; break;
    }
    // A feature with an unlisted entity code counts in the total and the id range but not in the
    // extent, points, area or length.
    if (!counter) continue;
    ++*counter;
    s.extent.minx = std::min(s.extent.minx, values[0]);
    s.extent.miny = std::min(s.extent.miny, values[1]);
    s.extent.maxx = std::max(s.extent.maxx, values[2]);
    s.extent.maxy = std::max(s.extent.maxy, values[3]);
    s.min_points = std::min<int32_t>(s.min_points, points);
    s.max_points = std::max<int32_t>(s.max_points, points);
    points_sum += points;
    const bool area = entity == 8 || entity == 264;
    const bool line = entity == 2 || entity == 4 || entity == 258 || entity == 260;
    if (area) {
      s.min_area = std::min(s.min_area, values[4]);
      s.max_area = std::max(s.max_area, values[4]);
      area_sum += values[4];
    }
    // Areas contribute to the length figures too, while point kinds contribute to neither area nor
    // length.
    if (area || line) {
      s.min_length = std::min(s.min_length, values[5]);
      s.max_length = std::max(s.max_length, values[5]);
      length_sum += values[5];
    }
  }
  db_free_stmt(&connection_statements().stats);
  // With no features the starting values would leak out as results, so they are replaced by 0.
  if (s.total_features == 0) {
    s.min_feature_id = s.max_feature_id = s.min_points = s.max_points = 0;
    s.extent = GV_ENVELOPE{};
    s.min_area = s.max_area = s.min_length = s.max_length = 0;
  } else {
    // Kinds that no feature had keep no sentinel.
    if (s.min_area == DBL_MAX) s.min_area = 0;
    // Still at its start when the layer holds neither lines nor areas, for example points only.
    if (s.min_length == DBL_MAX) s.min_length = 0;
    if (s.min_points == INT32_MAX) s.min_points = 0;
    // The four extent values are updated together, so testing one of them is enough to know that
    // no feature of a listed kind was seen.
    if (s.extent.minx == DBL_MAX) s.extent = GV_ENVELOPE{};
    s.avg_points = points_sum / s.total_features;
    s.avg_area = area_sum / s.total_features;
    s.avg_length = length_sum / s.total_features;
  }
  *stats = s;
  return 0;
}

int DB_layer_get_stats(DB_INSTANCE* instance, int32_t layer_id, LAYER_STATS* stats) {
  // The zeroed record has kind 0, so in_force() is false and the table is read as stored.
  DB_STATE_QUERY none{};
  return DB_get_layer_stats(instance, layer_id, nullptr, &none, nullptr, stats);
}

int DB_layer_get_stats_by_logfile(DB_INSTANCE* instance, int32_t layer_id, const GV_SQL_CONSTRUCT* query,
                                  const DB_STATE_QUERY* state_query, const LOGFILE* logfile, LAYER_STATS* stats) {
  return DB_get_layer_stats(instance, layer_id, query, state_query, logfile, stats);
}

// Reads the layer's own table only; ids held in adds tables are not considered. The result is 0 on
// failure and for an empty table.
int DB_layer_get_max_fid(DB_INSTANCE* instance, int32_t layer_id, int32_t* max_fid) {
  // Clears just the code of an existing extended error record; there may be no record at all.
  if (DB_XERR* xerr = db_instance_xerr()) xerr->error_code = 0;
  *max_fid = 0;
  LAYER* layer = nullptr;
  if (int status = DB_layer_get_info(instance, nullptr, layer_id, &layer)) return status;
  if (int status = check_names(instance, {layer->owner, layer->table_name})) return status;
  std::string text = std::string("SELECT MAX(GV_ROW_ID) FROM ") + layer->owner + "." + layer->table_name;
  db_free_stmt(&connection_statements().max_fid);
  SQLINTEGER value = 0;
  SQLLEN indicator = 0;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &connection_statements().max_fid);
  if (ok(rc)) rc = SQLExecDirect(connection_statements().max_fid, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  if (ok(rc)) rc = SQLBindCol(connection_statements().max_fid, 1, SQL_C_LONG, &value, 0, &indicator);
  if (ok(rc)) rc = SQLFetch(connection_statements().max_fid);
  if (!ok(rc) && rc != SQL_NO_DATA) {
    std::fprintf(stderr, "DB_get_layer_max_fid(%d) Exec/Fet Error(%d)\n", layer_id, rc);
    return fail(&connection_statements().max_fid, rc);
  }
  // MAX over an empty table gives one row holding null, so the indicator has to be tested besides
  // the fetch result.
  if (rc != SQL_NO_DATA && indicator != SQL_NULL_DATA) *max_fid = value;
  db_free_stmt(&connection_statements().max_fid);
  return 0;
}

}  // extern "C"

// Splits at the first blank or tab: "OWN.ROADS  R " gives the name "OWN.ROADS" and the alias "R".
// Both outputs are set even when a check fails, so callers must test the status before using them.
int db_split_table_alias(DB_INSTANCE* instance, const char* written, std::string* name, std::string* alias) {
  std::string text = written ? written : "";
  size_t blank = text.find_first_of(" \t");
  *name = text.substr(0, blank);
  alias->clear();
  if (blank != std::string::npos) {
    size_t start = text.find_first_not_of(" \t", blank);
    if (start != std::string::npos) *alias = text.substr(start);
    while (!alias->empty() && (alias->back() == ' ' || alias->back() == '\t')) alias->pop_back();
    // The alias must be a single word: "OWN.ROADS AS R" leaves "AS R" and is refused, as is an
    // alias with a dot.
    if (alias->find_first_of(" \t.") != std::string::npos) return DB_NOT_AN_IDENTIFIER;
  }
  // Catches a null or empty text and also one that begins with a blank, since the name is cut at
  // position 0.
  if (name->empty()) return DB_NOT_AN_IDENTIFIER;
  if (int status = DB_check_identifier(instance, name->c_str())) return status;
  return DB_check_identifier(instance, alias->c_str());
}
