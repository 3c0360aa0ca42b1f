/*
 * Manages the raster columns of business tables: it checks and adds the column, makes and drops
 * the tables, views and triggers behind it, and reads the catalogue rows, while changes to those
 * rows go through stored procedures. The numbered tables and triggers take their names from the
 * raster column id, so much of the code needs just the id or a record read by it. Catalogue reads
 * share one select list and one row buffer, and the reads by name and by scan end with a
 * permission check for the current user. Failures leave their diagnostic in the instance's
 * extended error, whose SQLSTATE several steps test to tell an expected failure from a real one.
 * Statements sent through run() are committed one by one, so a creation that fails halfway is
 * undone by dropping what was made.
 */
#include "svrsys/catalog/catalog_rasters.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cli/rewrite/db2_tokens.h"
#include "gm/gm81.h"
#include "svrsys/catalog/catalog_call.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/db_connection.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_dbtune.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "svrsys/db_systables.h"
#include "svrsys/layer/layer_cli_stmt.h"
#include "svrsys/layer/layer_sref.h"
#include "svrsys/layer/layer_table.h"
#include "svrsys/layer/layer_tables.h"
#include "system/gvs_debug.h"

namespace {

// Statuses handed to callers, except kVersioned at the end, which is a bit tested in a
// registration's object_flags.
constexpr int kNoPermission = -25;
constexpr int kTableMissing = -37;
constexpr int kNotNullable = -26;
constexpr int kNullArgument = -65;
constexpr int kOtherOwner = -96;
constexpr int kNotInteger = -114;
constexpr int kBadColumn = -193;
constexpr int kColumnExists = -194;
constexpr int kSeveralColumns = -247;
constexpr int kViewMissing = -239;
constexpr int kVersioned = 8;

// ColumnRow::bind and the ind[] positions in copy_to follow the order of these 20 columns, so a
// column added or moved here must be changed there too. The last one is written rc.srid because
// the joined reference query has an srid as well.
constexpr const char* kSelect =
    "SELECT rastercolumn_id, rc.description, database_name, owner, table_name, raster_column, cdate, "
    "config_keyword, minimum_id, base_rastercolumn_id, rastercolumn_mask, falsex, falsey, xyunits, falsez, zunits, "
    "falsem, munits, srtext, rc.srid";
// Used as the right side of a LEFT OUTER JOIN, so a raster column without a spatial reference is
// still returned, with NULL in the reference's columns.
constexpr const char* kReferences =
    "SELECT srid, falsex, falsey, xyunits, falsez, zunits, falsem,        munits, srtext FROM   "
    "db2gse.gse_spatial_ref sr, db2gse.gse_coord_ref cr WHERE  sr.scid = cr.scid";

std::string columns_table() {
  char name[256];
  db_make_raster_columns_table_name(name);
  return name;
}

// The four tables of a column: raster, band, auxiliary, block.
struct RasterTables {
  char raster[256], band[256], aux[256], block[256];
  // Makes names and looks nothing up, so it works before the tables exist and after they are gone.
  // The view functions use the same names for a column whose data lies in another column's tables.
  explicit RasterTables(int id) {
    db_make_raster_table_name(nullptr, id, raster);
    db_make_band_table_name(nullptr, id, band);
    db_make_aux_table_name(nullptr, id, aux);
    db_make_block_table_name(nullptr, id, block);
  }
};

std::string user_table(const RASTERCOLUMN& c) {
  char name[256];
  DB_table_make_name(c.database_name, c.owner, c.table_name, name);
  return name;
}

std::string adds_table(const REGISTRATION* r) {
  char name[256];
  db_make_adds_table_name(nullptr, r->registration_id, r->database_name, r->owner, name);
  return name;
}

// Names that go into SQL text must stand there unquoted: -322 for anything else.
int check_names(const RASTERCOLUMN& c) {
  // The database name may be empty and is then not checked; owner, table and column are checked in
  // every case. Functions that paste these names into SQL text call this first.
  if (c.database_name[0] && db_check_sql_names({c.database_name})) return DB_NOT_AN_IDENTIFIER;
  return db_check_sql_names({c.owner, c.table_name, c.raster_column});
}

// A null registration counts as not versioned, so callers may pass none for a table that is not
// registered.
bool versioned(const REGISTRATION* r) { return r && (r->object_flags & kVersioned); }

// The start of the names of the column's triggers: its owner's schema and RL.
std::string trigger_prefix(const RASTERCOLUMN& c) { return gvbcli::quoted_name(c.owner) + ".RL"; }

// The result holds at most 4095 characters and anything beyond is cut without a sign. Text of open
// length, such as the storage clauses in DB_rastercolumn_create_tables, is therefore appended to
// the result and not passed through here. Strings must be passed as c_str().
std::string format(const char* pattern, auto... values) {
  char text[4096];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

// A committed statement whose failure is kept in the extended error.
int run(const std::string& text) {
  int status = db_execute_ddlsql(text.c_str(), 1, 1);
  return status == DB_NO_DATA ? 0 : status;
}

// Compares just the length of the prefix: "42S22" asks for one state, "23" for the whole class, so
// 23505 matches it. It reads the last stored error and must be asked before db_clear_instance_xerr
// or another failing statement changes that.
bool xerr_state_is(const char* prefix) {
  return std::strncmp(db_instance_xerr()->second_text, prefix, std::strlen(prefix)) == 0;
}

// One catalogue row as fetched.
struct ColumnRow {
  // The text buffers take the longest value the read expects plus the terminator. They can be
  // wider than the record's fields, which is why copy_to checks each text for fit.
  SQLINTEGER id = 0, cdate = 0, minimum_id = 0, base_id = 0, mask = 0, srid = 0;
  char description[66] = {0}, database[33] = {0}, owner[33] = {0}, table[161] = {0}, column[129] = {0},
       keyword[33] = {0}, srtext[1025] = {0};
  double values[7] = {0};
  SQLLEN ind[20] = {0};

  // Binds the members in the order of kSelect and stops binding at the first failure, while n
  // keeps counting. ODBC keeps the addresses of the members and of ind[] and writes to them at
  // each fetch, so the row must stay in place as long as the statement is used. The positions come
  // to 11 columns, 7 doubles, then srtext at ind[18] and srid at ind[19].
  SQLRETURN bind(SQLHSTMT s) {
    SQLRETURN rc = SQL_SUCCESS;
    SQLUSMALLINT n = 0;
    auto integer = [&](SQLINTEGER* v) {
      if (rc == SQL_SUCCESS) rc = SQLBindCol(s, n + 1, SQL_C_LONG, v, 0, &ind[n]);
      ++n;
    };
    auto text = [&](char* v, SQLLEN size) {
      if (rc == SQL_SUCCESS) rc = SQLBindCol(s, n + 1, SQL_C_CHAR, v, size, &ind[n]);
      ++n;
    };
    integer(&id);
    text(description, sizeof description);
    text(database, sizeof database);
    text(owner, sizeof owner);
    text(table, sizeof table);
    text(column, sizeof column);
    integer(&cdate);
    text(keyword, sizeof keyword);
    integer(&minimum_id);
    integer(&base_id);
    integer(&mask);
    for (double& v : values) {
      if (rc == SQL_SUCCESS) rc = SQLBindCol(s, n + 1, SQL_C_DOUBLE, &v, 0, &ind[n]);
      ++n;
    }
    text(srtext, sizeof srtext);
    integer(&srid);
    return rc;
  }

  // Fills the record; `keep_other_values` leaves the reference's other values as they were.
  // False when a stored text does not fit the record (DB_CATALOG_TEXT_TOO_LONG).
  bool copy_to(rastercolumn* record, bool keep_other_values) const {
    RASTERCOLUMN& c = record->column;
    auto text = [&](char* out, size_t size, const char* in, int column) {
      return catalog_copy_text(out, size, in, ind[column]);
    };
    c.rastercolumn_id = id;
    // The chain stops at the first text that does not fit, so the texts after it are not copied.
    // The numbers below are still filled in, and the caller learns of the misfit from the result
    // alone.
    const bool fits = text(c.description, sizeof c.description, description, 1) &&
                      text(c.database_name, sizeof c.database_name, database, 2) &&
                      text(c.owner, sizeof c.owner, owner, 3) && text(c.table_name, sizeof c.table_name, table, 4) &&
                      text(c.raster_column, sizeof c.raster_column, column, 5) &&
                      text(c.config_keyword, sizeof c.config_keyword, keyword, 7);
    c.creation_date = cdate;
    // A NULL minimum id reads as 1.
    c.minimum_id = ind[8] == SQL_NULL_DATA ? 1u : static_cast<uint32_t>(minimum_id);
    c.rastercolumn_mask = mask;
    bool has_srid = ind[19] != SQL_NULL_DATA;
    c.srid = has_srid ? srid : 0;
    if (record->spatial_ref) record->spatial_ref->srid = c.srid;
    // A row without an srid sets the record's coordref pointer to null. A caller that reuses the
    // record for the next row must point it at its reference again, or that row's reference is not
    // filled in either.
    if (!has_srid || !c.coordref) {
      c.coordref = nullptr;
      return fits;
    }
    GmCoordRef* ref = c.coordref;
    // The text buffer, its size and the tag belong to the caller's reference, so they are carried
    // over the reset; clearing them would lose the buffer that srtext points to.
    if (!keep_other_values) {
      char* buffer = ref->srtext;
      int32_t size = ref->srtext_size;
      uint32_t tag = ref->tag;
      *ref = GmCoordRef{};
      ref->tag = tag, ref->srtext = buffer, ref->srtext_size = size;
    }
    // The order is that of the select list: falsez goes to zoffset and falsem to moffset.
    ref->falsex = values[0], ref->falsey = values[1], ref->xyunits = values[2];
    ref->zoffset = values[3], ref->zunits = values[4], ref->moffset = values[5], ref->munits = values[6];
    // Trailing blanks are cut before the description is parsed, and a NULL text is parsed as an
    // empty one.
    std::string trimmed = ind[18] == SQL_NULL_DATA ? "" : srtext;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    GmCoordRefSetByDescription(ref, trimmed.c_str());
    ref->srid = srid;
    return fits;
  }
};

// Binds the texts, in order, as character parameters.
SQLRETURN bind_texts(SQLHSTMT s, const std::string* texts, int count) {
  SQLRETURN rc = SQL_SUCCESS;
  for (int i = 0; i < count && rc == SQL_SUCCESS; ++i)
    rc = SQLBindParameter(s, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                          texts[i].size() + 1, 0, const_cast<char*>(texts[i].c_str()), 0, nullptr);
  return rc;
}

// The connection's user: at most 31 characters, as a raster column's owner holds.
using UserName = char[sizeof RASTERCOLUMN::owner];
static_assert(sizeof(DB_CONNECTION::user) <= sizeof(UserName), "the connection's user fits");
// The buffer is cleared first, so that whatever the call does not write reads as zero.
int current_user(UserName& name) {
  std::memset(name, 0, sizeof name);
  return db_get_current_user(name);
}

// Last step of a catalogue read. The record is already complete when this returns -25, so a caller
// can still see which column it may not read.
int finish_read(rastercolumn* record) {
  UserName user;
  current_user(user);
  return DB_rastercolumn_get_permissions(user, record);
}

// The instance's raster-column list.
struct RasterColumnList {
  SQLHSTMT statement = nullptr;
  ColumnRow row;
  ~RasterColumnList() { db_free_stmt(&statement); }
};

// Drops the tables, keeping the first failure's extended error.
void drop_quietly(DB_INSTANCE* instance, std::initializer_list<const char*> tables) {
  DB_XERR saved = *db_instance_xerr();
  for (const char* t : tables) DB_table_drop(instance, t);
  *db_instance_xerr() = saved;
}

// Makes sure that the extended error carries a code, -51 when none was set, before it is passed
// on. The caller's status itself is returned unchanged.
int creation_failure(int status) {
  DB_XERR* xerr = db_instance_xerr();
  if (xerr->error_code == 0) xerr->error_code = GVB_DBMS_ERROR;
  db_cli_copy_error_to_rastercolumn(xerr);
  return status;
}

// Grant text of privilege bits: "SELECT, UPDATE, ...".
int table_grant(DB_INSTANCE* instance, const char* table, int32_t bits, int32_t option, const char* grantee) {
  return DB_table_grant_access(instance, table, bits, option, grantee);
}

// A procedure call that could not be prepared: its diagnostic kept, -51.
int procedure_prepare_failure(ProcedureCall& call) {
  catalog_store_error(call.statement(), SQL_ERROR);
  return GVB_DBMS_ERROR;
}

}  // namespace

namespace {
int verify_table(DB_INSTANCE* instance, rastercolumn* record);
}  // namespace

extern "C" {

int DB_rastercolumn_verify_table(DB_INSTANCE* instance, rastercolumn* record) {
  // The check only reads: its transaction ends here so that it holds no lock on the table.
  int status = verify_table(instance, record);
  db_commit();
  return status;
}

}  // extern "C"

namespace {

// Decides whether the column can serve as a raster column by selecting it from the table and
// judging the outcome. A missing column gives 0, because the name is free and
// DB_rastercolumn_alter_user_table can add it; a missing table gives -37. A column that exists
// must be an INTEGER and nullable.
int verify_table(DB_INSTANCE*, rastercolumn* record) {
  db_clear_instance_xerr();
  RASTERCOLUMN& c = record->column;
  UserName user;
  current_user(user);
  // An empty owner is filled into the caller's record with the current user. A given owner must be
  // that user, compared in upper case, or the answer is -96.
  if (!c.owner[0]) {
    std::snprintf(c.owner, sizeof c.owner, "%s", user);
  } else {
    char owner[33];
    std::snprintf(owner, sizeof owner, "%s", c.owner);
    db_to_upper(nullptr, owner, 32);
    if (std::strcmp(owner, user) != 0) return kOtherOwner;
  }
  char column[33], table[161];
  std::snprintf(column, sizeof column, "%s", c.raster_column);
  std::snprintf(table, sizeof table, "%s", c.table_name);
  db_to_upper(nullptr, column, 32);
  db_to_upper(nullptr, table, 160);
  // A column with the same name as its table is refused, compared in upper case after both were
  // cut to their catalogue lengths.
  if (std::strcmp(column, table) == 0) return kBadColumn;
  if (int status = check_names(c); status != 0) return status;
  char qualified[256];
  db_make_qualified_name(c.database_name, c.owner, table, qualified);
  std::string text = format("SELECT %s FROM %s", column, qualified);
  DbStatement statement;
  int status = catalog_prepare(&statement.handle, text.c_str());
  if (status == 0) {
    SQLRETURN rc = SQLExecute(statement.handle);
    if (!SQL_SUCCEEDED(rc)) {
      catalog_store_error(&statement.handle, rc);
      status = GVB_DBMS_ERROR;
    }
  }
  if (status != 0) {
    // SQLSTATE 42S22 is an unknown column, which is a good answer here, so its error is cleared
    // before returning 0. 42S02 is an unknown table.
    if (xerr_state_is("42S22")) {
      db_clear_instance_xerr();
      return 0;
    }
    return xerr_state_is("42S02") ? kTableMissing : status;
  }
  SQLSMALLINT type = 0, digits = 0, nullable = 0;
  SQLULEN size = 0;
  SQLCHAR name[130];
  SQLSMALLINT length = 0;
  if (SQLDescribeCol(statement.handle, 1, name, sizeof name, &length, &type, &size, &digits, &nullable) !=
      SQL_SUCCESS) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  if (type != SQL_INTEGER) return kNotInteger;
  int is_nullable = 0;
  status = db_cli_column_is_nullable(c.database_name, c.owner, table, column, &is_nullable);
  if (status != 0) return status;
  return is_nullable ? 0 : kNotNullable;
}

}  // namespace

extern "C" {

// A flag of 1 grants and any other value revokes. Missing permission counts as success, so a
// caller who may not grant on the table is not stopped by this step.
int DB_rastercolumn_grant_gvb_privileges(DB_INSTANCE*, const rastercolumn* record, int flag) {
  db_clear_instance_xerr();
  if (int status = check_names(record->column); status != 0) return status;
  std::string table = user_table(record->column);
  std::string text = flag == 1 ? format("GRANT SELECT ON %s TO USER %s", table.c_str(), "GVB")
                               : format("REVOKE SELECT ON %s FROM USER %s", table.c_str(), "GVB");
  int status = db_odbc_execute_ddlsql(text.c_str(), 0, 1);
  if (status == 0 || status == DB_NO_DATA || status == kNoPermission) return 0;
  GVS_print_debug(stderr, "DB_rastercolumn_grant_gvb_privileges Execute Immediate error (%d).\n", status);
  return status;
}

// Adds the column to the business table and, when that is versioned, to the adds table. It first
// makes sure that no row already holds a value in a column of that name. The triggers are made for
// unversioned tables only; a versioned one returns 0 without them.
int DB_rastercolumn_alter_user_table(DB_INSTANCE* instance, const rastercolumn* record,
                                     const REGISTRATION* registration) {
  db_clear_instance_xerr();
  const RASTERCOLUMN& c = record->column;
  if (int status = check_names(c); status != 0) return status;
  bool mv = versioned(registration);
  std::string table = user_table(c);
  std::string adds = mv ? adds_table(registration) : "";
  std::string text = mv ? format("SELECT COUNT(*) FROM %s WHERE %s IS NOT NULL UNION SELECT COUNT(*) FROM %s WHERE "
                                 "%s IS NOT NULL",
                                 adds.c_str(), c.raster_column, table.c_str(), c.raster_column)
                        : format("SELECT COUNT(*) FROM %s WHERE %s IS NOT NULL", table.c_str(), c.raster_column);
  {
    DbStatement statement;
    int status = catalog_prepare(&statement.handle, text.c_str());
    SQLINTEGER counts[2] = {0, 0};
    if (status == 0) {
      SQLINTEGER count = 0;
      SQLRETURN rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &count, 0, nullptr);
      if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
      // UNION merges equal rows, so a versioned table gives one or two counts: 3 and 3 come back
      // as a single 3, 0 and 5 as two rows. Slots that are not fetched stay 0, and one count above
      // zero is enough to refuse the column.
      for (int i = 0; i < 2 && SQL_SUCCEEDED(rc); ++i) {
        rc = SQLFetch(statement.handle);
        if (SQL_SUCCEEDED(rc)) counts[i] = count;
      }
      if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
        catalog_store_error(&statement.handle, rc);
        status = GVB_DBMS_ERROR;
      }
    }
    // The one failure let through is 42S22: the column does not exist yet, so it can hold no
    // values. The error is then cleared, since later tests of the SQLSTATE must not see it.
    if (status != 0 && !xerr_state_is("42S22")) return GVB_DBMS_ERROR;
    db_clear_instance_xerr();
    if (counts[0] > 0 || counts[1] > 0) {
      GVS_print_debug(stderr,
                      "DB_rastercolumn_alter_user_table() Invalid raster column (%s.%s).\nColumn must be NULL "
                      "before spatially enabling it.\n",
                      table.c_str(), c.raster_column);
      return kBadColumn;
    }
    db_commit();
  }
  int status = run(format("ALTER TABLE %s ADD %s INTEGER DEFAULT NULL", table.c_str(), c.raster_column));
  // 42S21 says that the column is already there. The count above has shown it to hold no values,
  // so it is taken over as it is and the work goes on.
  if (status != 0 && !xerr_state_is("42S21")) {
    GVS_print_debug(stderr, "DB_rastercolumn_alter_user_table() Error executing SQL (%d).\n", status);
    return status == kTableMissing ? kNoPermission : status;
  }
  if (mv) {
    status = run(format("ALTER TABLE %s ADD %s INTEGER DEFAULT NULL", adds.c_str(), c.raster_column));
    if (status != 0 && !xerr_state_is("42S21")) {
      GVS_print_debug(stderr, "DB_rastercolumn_alter_user_table() Error executing SQL (%d).\n", status);
      return status == kTableMissing ? kNoPermission : status;
    }
    db_clear_instance_xerr();
    return 0;
  }
  db_clear_instance_xerr();
  status = DB_rastercolumn_create_user_trigger(instance, record);
  if (status != 0) GVS_print_debug(stderr, "DB_rastercolumn_alter_user_table() Error creating trigger (%d).\n", status);
  return status;
}

// Finds one raster column by table name, with an optional column name. Without a column the table
// must have exactly one: a second row gives -247, and by then the record already holds the first
// row's values. All names are looked up in upper case.
int DB_rastercolumn_get_info_by_name(DB_INSTANCE* instance, void*, const char* table, const char* column,
                                     const char* default_owner, rastercolumn* record) {
  db_clear_instance_xerr();
  if (!table || !*table || !default_owner || !*default_owner || !record) return kNullArgument;
  char database[33] = {0}, owner[33] = {0}, name[161] = {0};
  db_parse_table_name(instance, table, default_owner, database, owner, name);
  // A table name without a database gets the current one. If there is none either, the condition
  // on the database is left out of the query below.
  if (!database[0]) DB_database_get_current(instance, database);
  db_to_upper(nullptr, database, 32);
  db_to_upper(nullptr, owner, 32);
  db_to_upper(nullptr, name, 160);
  std::string column_name = column && *column ? column : "";
  for (char& ch : column_name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string frame = format(database[0] ? "%s FROM %s rc LEFT OUTER JOIN (%s) t ON rc.srid = t.srid WHERE "
                                           "database_name = ? AND"
                                         : "%s FROM %s rc LEFT OUTER JOIN (%s) t ON rc.srid = t.srid WHERE",
                             kSelect, columns_table().c_str(), kReferences);
  frame += column_name.empty() ? " owner = ? AND table_name = ?" : " owner = ? AND table_name = ? AND raster_column = ?";
  // The values must be added in the order of the question marks: database if known, owner, table,
  // then column if given. That makes 2 to 4 parameters.
  std::string values[4];
  int count = 0;
  if (database[0]) values[count++] = database;
  values[count++] = owner;
  values[count++] = name;
  if (!column_name.empty()) values[count++] = column_name;
  DbStatement statement;
  if (catalog_prepare(&statement.handle, frame.c_str()) != 0) return GVB_DBMS_ERROR;
  ColumnRow row;
  SQLRETURN rc = bind_texts(statement.handle, values, count);
  if (rc == SQL_SUCCESS) rc = row.bind(statement.handle);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  if (SQL_SUCCEEDED(rc)) rc = SQLFetch(statement.handle);
  if (rc == SQL_NO_DATA) {
    db_commit();
    return DB_RASTERCOLUMN_NOEXIST;
  }
  if (!SQL_SUCCEEDED(rc)) {
    catalog_store_error(&statement.handle, rc);
    return GVB_DBMS_ERROR;
  }
  if (!row.copy_to(record, false)) {
    db_commit();
    return DB_CATALOG_TEXT_TOO_LONG;
  }
  if (column_name.empty()) {
    rc = SQLFetch(statement.handle);
    if (SQL_SUCCEEDED(rc)) {
      db_commit();
      return kSeveralColumns;
    }
    if (rc != SQL_NO_DATA) {
      catalog_store_error(&statement.handle, rc);
      return GVB_DBMS_ERROR;
    }
  }
  db_commit();
  return finish_read(record);
}

// Starts the scan afresh: a cursor left by an earlier, unfinished scan on this instance is freed
// first. One scan per instance can be open at a time. The first row is fetched by
// DB_rastercolumn_next, so an empty catalogue gives DB_CATALOG_END at once.
int DB_rastercolumn_first(DB_INSTANCE* instance, rastercolumn* record) {
  db_clear_instance_xerr();
  auto* list = catalog_scan<RasterColumnList>(instance, kCatalogRasterColumnList);
  if (!list) return DB_CATALOG_NO_MEMORY;
  db_free_stmt(&list->statement);
  std::string text = format("%s FROM %s rc LEFT OUTER JOIN (%s) t ON rc.srid = t.srid ORDER BY rastercolumn_id",
                            kSelect, columns_table().c_str(), kReferences);
  if (catalog_prepare(&list->statement, text.c_str()) != 0) return GVB_DBMS_ERROR;
  SQLRETURN rc = list->row.bind(list->statement);
  if (rc == SQL_SUCCESS) rc = SQLExecute(list->statement);
  if (!SQL_SUCCEEDED(rc)) {
    catalog_store_error(&list->statement, rc);
    db_free_stmt(&list->statement);
    return GVB_DBMS_ERROR;
  }
  return DB_rastercolumn_next(instance, record);
}

// The end of the list, a failed fetch and a text that does not fit free the cursor, and a further
// call then gives DB_CATALOG_NO_SCAN. Missing permission on a column leaves it open, so the caller
// can skip that column and go on.
int DB_rastercolumn_next(DB_INSTANCE* instance, rastercolumn* record) {
  auto* list = catalog_scan<RasterColumnList>(instance, kCatalogRasterColumnList);
  if (!list || !list->statement) return DB_CATALOG_NO_SCAN;
  SQLRETURN rc = SQLFetch(list->statement);
  if (rc == SQL_NO_DATA) {
    db_free_stmt(&list->statement);
    db_commit();
    return DB_CATALOG_END;
  }
  if (!SQL_SUCCEEDED(rc)) {
    catalog_store_error(&list->statement, rc);
    db_free_stmt(&list->statement);
    return GVB_DBMS_ERROR;
  }
  if (!list->row.copy_to(record, true)) {
    db_free_stmt(&list->statement);
    return DB_CATALOG_TEXT_TOO_LONG;
  }
  return finish_read(record);
}

// Reads one row with a statement that stays prepared on the instance, which saves a prepare per
// call. Without a place to keep it, the read falls back to DB_rastercolumn_get_info_by_id.
int DB_rastercolumn_read_by_id(DB_INSTANCE* instance, int rastercolumn_id, rastercolumn* record) {
  struct KeptRead {
    SQLHSTMT statement = nullptr;
    ~KeptRead() { db_free_stmt(&statement); }
  };
  auto* kept = catalog_scan<KeptRead>(instance, kCatalogColumnRead);
  if (!kept) return DB_rastercolumn_get_info_by_id(instance, nullptr, rastercolumn_id, record);
  int status = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    db_clear_instance_xerr();
    const bool fresh = kept->statement == nullptr;
    int prepared = 0;
    if (fresh) {
      char text[512];
      db_rastercolumn_select_text(text, sizeof text);
      prepared = db_prepare_cursor(nullptr, &kept->statement, text, 0);
    }
    status = db_rastercolumn_read(&kept->statement, prepared, nullptr, rastercolumn_id, record);
    // Closing the cursor keeps the statement prepared for the next call; without it the next
    // execution would meet an open cursor.
    if (prepared == 0 && kept->statement) SQLFreeStmt(kept->statement, SQL_CLOSE);
    const bool failed_to_run = prepared != 0 || status == GVB_DBMS_ERROR;
    if (failed_to_run) db_free_stmt(&kept->statement);
    // A kept statement that no longer runs (its table made again) is prepared anew once, so
    // that a failure reads as a fresh statement's would.
    if (!failed_to_run || fresh) break;
  }
  return status;
}

// The owner gets 30, which is the bits 2, 4, 8 and 16, without a query. For others the bits on the
// business table and on the block table are intersected, so a right counts only when held on both:
// 6 and 30 give 6 and status 0, while 4 on either side leaves bit 2 unset and gives -25. The
// privileges are stored even then.
int DB_rastercolumn_get_permissions(const char* user, rastercolumn* record) {
  RASTERCOLUMN& c = record->column;
  char upper[33];
  std::snprintf(upper, sizeof upper, "%s", user ? user : "");
  db_to_upper(nullptr, upper, 32);
  if (std::strcmp(upper, c.owner) == 0) {
    c.privileges = 30;
    return 0;
  }
  int32_t on_table = 0, on_blocks = 0;
  std::string table = user_table(c);
  if (int status = DB_table_get_permissions(nullptr, upper, table.c_str(), &on_table); status != 0) return status;
  std::string blocks = format("%s.GVB_BLK_%d", c.owner, c.rastercolumn_id);
  if (int status = DB_table_get_permissions(nullptr, upper, blocks.c_str(), &on_blocks); status != 0) return status;
  c.privileges = on_table & on_blocks;
  return (c.privileges & 2) ? 0 : kNoPermission;
}

// Makes four triggers that tie the business column to the raster table; for column 7 their names
// end in RL_upd_7a, RL_upd_7b, RL_ins_7 and RL_del_7. An older set is dropped first, and that
// result is ignored because there may be none. The catalogue row must exist, since the drop reads
// it to find the schema.
int DB_rastercolumn_create_user_trigger(DB_INSTANCE* instance, const rastercolumn* record) {
  const RASTERCOLUMN& c = record->column;
  if (int status = check_names(c); status != 0) return status;
  DB_rastercolumn_drop_user_trigger(instance, c.rastercolumn_id);
  int n = c.rastercolumn_id;
  // The triggers named in the schema of their table (the functions made for them lie there), the
  // table owner-qualified: whatever the session's search path and current schema are.
  DbTableName named;
  if (int status = named.assign(c.owner, c.table_name); status != 0) return status;
  const std::string prefix = trigger_prefix(c), quoted_table = named.sql(), quoted_column = db_sql_column(c.raster_column);
  const char* col = quoted_column.c_str();
  const char* table = quoted_table.c_str();
  RasterTables t(n);
  const char* ras = t.raster;
  // Trigger a refuses an id unknown to the raster table when the column was NULL, and any change
  // from one id to another: NULL to 5 passes if raster 5 exists, 5 to 6 never does. Trigger b and
  // the delete trigger set RASTER_FLAGS to the raster's own id when a row lets go of it. The
  // insert trigger refuses unknown ids.
  const std::string texts[4] = {
      format("CREATE TRIGGER %s_upd_%da AFTER UPDATE OF %s ON %s REFERENCING OLD AS pre NEW AS post FOR EACH ROW "
             "MODE DB2SQL WHEN ( post.%s IS NOT NULL AND pre.%s is NULL AND       (SELECT RASTER_ID FROM %s WHERE "
             "RASTER_ID = post.%s) IS NULL OR       post.%s IS NOT NULL AND pre.%s IS NOT NULL AND       post.%s != "
             "pre.%s )   SIGNAL SQLSTATE 'GV746' ('Invalid raster ID')",
             prefix.c_str(), n, col, table, col, col, ras, col, col, col, col, col),
      format("CREATE TRIGGER %s_upd_%db AFTER UPDATE OF %s ON %s REFERENCING OLD AS pre NEW AS post FOR EACH ROW "
             "MODE DB2SQL WHEN ( post.%s IS NULL AND pre.%s IS NOT NULL )   UPDATE %s SET RASTER_FLAGS = RASTER_ID   "
             "WHERE RASTER_ID = pre.%s",
             prefix.c_str(), n, col, table, col, col, ras, col),
      format("CREATE TRIGGER %s_ins_%d AFTER INSERT ON %s REFERENCING NEW AS post FOR EACH ROW MODE DB2SQL WHEN ( "
             "post.%s IS NOT NULL AND        (SELECT RASTER_ID FROM %s WHERE RASTER_ID = post.%s) IS NULL )   SIGNAL "
             "SQLSTATE 'GV746' ('Invalid raster ID')",
             prefix.c_str(), n, table, col, ras, col),
      format("CREATE TRIGGER %s_del_%d AFTER DELETE ON %s REFERENCING OLD AS pre FOR EACH ROW MODE DB2SQL UPDATE %s "
             "SET RASTER_FLAGS = RASTER_ID WHERE RASTER_ID = pre.%s",
             prefix.c_str(), n, table, ras, col)};
  for (const std::string& text : texts)
    if (int status = run(text); status != 0) return status;
  return 0;
}

// All four drops are tried even when one fails, and the first failure is returned. Names come from
// the stored owner, so this must run while the column's catalogue row still exists.
int DB_rastercolumn_drop_user_trigger(DB_INSTANCE* instance, int id) {
  static const char* const kDrops[] = {"DROP TRIGGER %s_ins_%d", "DROP TRIGGER %s_del_%d", "DROP TRIGGER %s_upd_%da",
                                       "DROP TRIGGER %s_upd_%db"};
  // Named in the schema of the column's table: without the column's record there is none of
  // the system's to name.
  rastercolumn record{};
  if (int status = DB_rastercolumn_get_info_by_id(instance, nullptr, id, &record); status != 0) return status;
  const std::string prefix = trigger_prefix(record.column);
  int first = 0;
  for (const char* pattern : kDrops) {
    int status = db_execute_ddlsql(format(pattern, prefix.c_str(), id).c_str(), 0, 1);
    if (status != 0 && status != DB_NO_DATA && first == 0) first = status;
  }
  if (first != 0) GVS_print_debug(stderr, "DB_rastercolumn_drop_user_trigger Exececute Error (%d).\n", first);
  return first;
}

// Makes the raster, band, auxiliary and block tables, the block index and the copied grants, in
// that order. The catalogue row must be there already, as its keyword selects the storage
// parameters; an empty keyword means "DEFAULTS". Whatever step fails, the tables made by this call
// are dropped again.
int DB_rastercolumn_create_tables(DB_INSTANCE* instance, int id, const char* grant_source) {
  rastercolumn record{};
  if (int status = DB_rastercolumn_get_info_by_id(instance, nullptr, id, &record); status != 0) return status;
  DBTUNE_RASTER_PARAMS params{};
  const char* keyword = record.column.config_keyword[0] ? record.column.config_keyword : "DEFAULTS";
  if (int status = db_dbtune_get_raster_params(&params, keyword); status != 0) return status;
  RasterTables t(id);
  // A constraint name takes no schema, so the part up to the last dot is cut: a table S.T gets the
  // constraint T_uk.
  auto bare = [](const char* name) {
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
  };
  auto with = [](std::string text, const char* clause) { return clause[0] ? text + clause : text; };
  const std::string texts[4] = {
      with(format("CREATE TABLE %s  (raster_id     INTEGER      NOT NULL,   raster_flags  INTEGER              ,   "
                  "description   VARCHAR(65)          ,   CONSTRAINT %s_uk UNIQUE (raster_id)) ",
                  t.raster, bare(t.raster)),
           params.RAS_STORAGE),
      with(format("CREATE TABLE %s  (rasterband_id  INTEGER NOT NULL,   sequence_nbr   INTEGER NOT NULL,   raster_id "
                  "     INTEGER NOT NULL,   name           VARCHAR(65),   band_flags     INTEGER NOT NULL,   band_width "
                  "    INTEGER NOT NULL,   band_height    INTEGER NOT NULL,   band_types     INTEGER NOT NULL,   "
                  "block_width    INTEGER NOT NULL,   block_height   INTEGER NOT NULL,   block_origin_x DOUBLE "
                  "PRECISION NOT NULL,   block_origin_y DOUBLE PRECISION NOT NULL,   eminx          DOUBLE PRECISION "
                  "NOT NULL,   eminy          DOUBLE PRECISION NOT NULL,   emaxx          DOUBLE PRECISION NOT NULL,   "
                  "emaxy          DOUBLE PRECISION NOT NULL,   cdate          INTEGER NOT NULL,   mdate          "
                  "INTEGER NOT NULL,   CONSTRAINT %s_uk1 UNIQUE (rasterband_id),   CONSTRAINT %s_uk2 UNIQUE "
                  "(raster_id, sequence_nbr)) ",
                  t.band, bare(t.band), bare(t.band)),
           params.BND_STORAGE),
      with(format("CREATE TABLE %s  (rasterband_id  INTEGER NOT NULL,   type           INTEGER NOT NULL,   object    "
                  "     BLOB (1M) NOT NULL,   CONSTRAINT %s_uk UNIQUE (rasterband_id, type)) ",
                  t.aux, bare(t.aux)),
           params.AUX_STORAGE),
      with(format("CREATE TABLE %s  (rasterband_id  INTEGER NOT NULL,   rrd_factor     INTEGER NOT NULL,   row_nbr   "
                  "     INTEGER NOT NULL,   col_nbr        INTEGER NOT NULL,   block_data     BLOB (1M) NOT NULL) ",
                  t.block),
           params.BLK_STORAGE)};
  const char* names[4] = {t.raster, t.band, t.aux, t.block};
  for (int i = 0; i < 4; ++i) {
    if (int status = run(texts[i]); status != 0) {
      GVS_print_debug(stderr, "S_create_raster_tables Error(%d).\n", status);
      // Each CREATE was committed, so a rollback would not remove the earlier tables. Only those
      // before the failed one are dropped: when the third fails, the first two go.
      for (int k = 0; k < i; ++k) drop_quietly(instance, {names[k]});
      return creation_failure(status);
    }
  }
  // A column in load mode gets its block table without the unique index, so blocks can be loaded
  // without keeping it up to date.
  if (!(record.column.rastercolumn_mask & DB_RASTERCOLUMN_LOAD_MODE)) {
    char index[64];
    db_make_block_unique_index_name(id, index);
    std::string text = with(format("CREATE UNIQUE INDEX %s ON %s (rasterband_id, rrd_factor, row_nbr, col_nbr) ",
                                   index, t.block),
                            params.BLK_INDEX_COMPOSITE);
    if (int status = run(text); status != 0) {
      GVS_print_debug(stderr, "S_create_block_table_index Error(%d).\n", status);
      GVS_print_debug(stderr, "S_create_raster_tables Error(%d).\n", status);
      drop_quietly(instance, {t.raster, t.band, t.aux, t.block});
      return creation_failure(status);
    }
  }
  if (grant_source && *grant_source) {
    for (const char* target : {t.raster, t.band, t.block, t.aux}) {
      if (int status = db_table_copy_grants(grant_source, target, 0); status != 0) {
        GVS_print_debug(stderr, "S_create_raster_tables Error(%d), unable to duplicate %s's grants.\n", status,
                        grant_source);
        drop_quietly(instance, {t.raster, t.band, t.aux, t.block});
        return creation_failure(status);
      }
    }
  }
  return 0;
}

// Tries all four tables whatever happens to the others. A real failure outranks a missing table:
// -37 comes back only if nothing worse occurred. The catalogue row must still exist, as it is read
// first.
int DB_rastercolumn_drop_tables(DB_INSTANCE* instance, int id) {
  rastercolumn record{};
  if (int status = DB_rastercolumn_get_info_by_id(instance, nullptr, id, &record); status != 0) return status;
  RasterTables t(id);
  int first = 0;
  bool missing = false;
  for (const char* table : {t.raster, t.band, t.aux, t.block}) {
    int status = DB_table_drop(instance, table);
    if (status == kTableMissing) missing = true;
    else if (status != 0 && first == 0) first = status;
  }
  // Tables gone already do not stop the others; the caller warns of them.
  return first != 0 ? first : missing ? kTableMissing : 0;
}

// Clears the column in the business table first and, when versioned, in the adds table. A failure
// on the business table gives -51 with the actual status stored in the extended error; one on the
// adds table is returned as it is.
int DB_rastercolumn_set_null(DB_INSTANCE*, const rastercolumn* record, const REGISTRATION* registration) {
  const RASTERCOLUMN& c = record->column;
  if (int status = check_names(c); status != 0) return status;
  int status = run(format("UPDATE %s SET %s = NULL", user_table(c).c_str(), c.raster_column));
  if (status != 0) {
    GVS_print_debug(stderr, "DB_rastercolumn_set_null() Error executing SQL (%d).\n", status);
    db_instance_xerr()->error_code = status;
    return GVB_DBMS_ERROR;
  }
  if (versioned(registration)) {
    status = run(format("UPDATE %s SET %s = NULL", adds_table(registration).c_str(), c.raster_column));
    if (status != 0) {
      GVS_print_debug(stderr, "DB_rastercolumn_set_null() Error executing SQL (%d).\n", status);
      return status;
    }
  }
  return 0;
}

// Empties the raster tables first and then clears the ids in the business table that pointed into
// them. A table already missing is passed over, but any other failure stops the work before the
// business rows are touched.
int DB_rastercolumn_truncate_tables(DB_INSTANCE* instance, const rastercolumn* record,
                                    const REGISTRATION* registration) {
  db_clear_instance_xerr();
  RasterTables t(record->column.rastercolumn_id);
  int first = 0;
  for (const char* table : {t.raster, t.band, t.aux, t.block}) {
    int status = DB_table_truncate(instance, table);
    if (status != 0 && status != DB_NO_DATA && status != kTableMissing && first == 0) first = status;
  }
  if (first != 0) return first;
  bool mv = versioned(registration);
  // The update triggers fire once for each row, so they are taken away while the whole column is
  // set to NULL and made again afterwards, unless the column is in load mode. A versioned table
  // has none, as DB_rastercolumn_alter_user_table makes none for it.
  if (!mv) {
    if (int status = DB_rastercolumn_drop_user_trigger(instance, record->column.rastercolumn_id); status != 0)
      return status;
  }
  if (int status = DB_rastercolumn_set_null(instance, record, registration); status != 0) return status;
  if (!mv && !(record->column.rastercolumn_mask & DB_RASTERCOLUMN_LOAD_MODE)) {
    if (int status = DB_rastercolumn_create_user_trigger(instance, record); status != 0) return status;
  }
  return db_commit();
}

// Bits 4 and 8 bring bit 2 with them. On the column's own tables bit 4 also brings 8 and 16: a
// request for 4 grants 6 on the business table and 30 on the raster tables, while 8 grants 10 on
// both. The business table comes first, and the first failure ends the call with the earlier
// grants left in place.
int DB_rastercolumn_grant_access(DB_INSTANCE* instance, const rastercolumn* record, int32_t bits, int32_t option,
                                 const char* grantee) {
  if (bits & (4 | 8)) bits |= 2;
  if (int status = table_grant(instance, user_table(record->column).c_str(), bits, option, grantee); status != 0)
    return status;
  if (bits & 4) bits |= 8 | 16;
  RasterTables t(record->column.rastercolumn_id);
  for (const char* table : {t.raster, t.aux, t.band, t.block})
    if (int status = table_grant(instance, table, bits, option, grantee); status != 0) return status;
  return 0;
}

// Unlike the grant, this does not add bit 2, so revoking 4 leaves the right to read: it takes 4
// from the business table and 4, 8 and 16, that is 28, from the raster tables.
int DB_rastercolumn_revoke_access(DB_INSTANCE* instance, const rastercolumn* record, int32_t bits,
                                  const char* grantee) {
  std::string table = user_table(record->column);
  if (bits & 4) {
    int32_t held = 0;
    if (int status = DB_table_get_grantee_permissions(instance, grantee, table.c_str(), &held); status != 0)
      return status;
  }
  if (int status = DB_table_revoke_access(instance, table.c_str(), bits, grantee); status != 0) return status;
  if (bits & 4) bits |= 8 | 16;
  RasterTables t(record->column.rastercolumn_id);
  for (const char* name : {t.raster, t.aux, t.band, t.block})
    if (int status = DB_table_revoke_access(instance, name, bits, grantee); status != 0) return status;
  return 0;
}

// Gives the column views on another column's raster, band and block tables under the names its own
// tables would have. There is no view for the auxiliary table. If a view or a copied grant fails,
// the views made so far are dropped.
int DB_rastercolumn_create_views(DB_INSTANCE* instance, int id, const char* grant_source, int base_id) {
  RasterTables views(id), base(base_id);
  const char* names[3] = {views.raster, views.band, views.block};
  const char* bases[3] = {base.raster, base.band, base.block};
  // Drops the first `made` views and restores the extended error, so that the caller sees the
  // failure that mattered and not that of a drop.
  auto undo = [&](int made) {
    DB_XERR saved = *db_instance_xerr();
    for (int k = 0; k < made; ++k) DB_view_drop(instance, names[k]);
    *db_instance_xerr() = saved;
  };
  for (int i = 0; i < 3; ++i) {
    if (int status = run(format("CREATE VIEW %s as select * from %s", names[i], bases[i])); status != 0) {
      GVS_print_debug(stderr, "DB_rastercolumn_create_views Error(%d).\n", status);
      undo(i);
      return status;
    }
  }
  if (grant_source && *grant_source) {
    for (const char* view : names) {
      if (int status = db_table_copy_grants(grant_source, view, 0); status != 0) {
        GVS_print_debug(stderr, "DB_rastercolumn_create_views Error(%d), unable to duplicate %s's grants.\n", status,
                        grant_source);
        undo(3);
        return status;
      }
    }
  }
  return 0;
}

// All three drops are tried; when several fail, the last failure is the one returned.
int DB_rastercolumn_drop_views(DB_INSTANCE* instance, int id) {
  RasterTables views(id);
  int result = 0;
  for (const char* view : {views.raster, views.band, views.block}) {
    int status = DB_view_drop(instance, view);
    // A view already gone (reported as missing view or missing table) is no failure.
    if (status != kViewMissing && status != kTableMissing) result = status;
  }
  return result;
}

int DB_rastercolumn_set_load_mode(DB_INSTANCE*, const rastercolumn*, const REGISTRATION*, int) { return 0; }

int DB_view_rastercolumn_get_ids(DB_INSTANCE*, int, int32_t*, int32_t**) { return 0; }

// Writes the catalogue row. A column on its own tables passes its own id as base_id, as
// DB_sp_rastercolumn_def_insert does, while one that shares tables passes the id of the column
// they belong to. The stored creation date is the present time, not the record's.
int DB_sp_rastercolumn_def_insert_base(DB_INSTANCE* instance, const rastercolumn* record, int base_id) {
  const RASTERCOLUMN& c = record->column;
  int32_t srid = 0;
  bool has_srid = c.coordref != nullptr;
  // The srid is found or created before the insert, because the row refers to it by number. A
  // record without a coordinate reference skips this and has the srid parameter flagged below.
  if (has_srid) {
    if (int status = db_get_or_create_srid(c.coordref, &srid); status != 0) return status;
  }
  db_clear_instance_xerr();
  (void)instance;
  ProcedureCall call("gvb_insert_raster", "call %s (?,?,?,?,?,?,?,?,?,?,?,?)");
  if (call.prepare() != 0) return procedure_prepare_failure(call);
  call.in_int(c.rastercolumn_id);
  call.in_text(c.description, 64, true);
  call.in_text(c.database_name, 32, false);
  call.in_text(c.owner, 32, false);
  call.in_text(c.table_name, 160, false);
  call.in_text(c.raster_column, 32, false);
  call.in_int(static_cast<int32_t>(std::time(nullptr)));
  call.in_text(c.config_keyword, 32, true);
  call.in_int(static_cast<int32_t>(c.minimum_id));
  call.in_int(base_id);
  call.in_int(c.rastercolumn_mask);
  call.in_int(srid, !has_srid);
  int status = call.execute("Raster column insert through %s failed.");
  // SQLSTATE class 23 is a violated constraint, taken here to mean that the column is already
  // registered: -194. Other failures keep their status.
  if (status != 0 && call.cli_failed() && xerr_state_is("23")) return kColumnExists;
  return status;
}

int DB_sp_rastercolumn_def_insert(DB_INSTANCE* instance, const rastercolumn* record) {
  return DB_sp_rastercolumn_def_insert_base(instance, record, record->column.rastercolumn_id);
}

// Ends its transaction itself on success, which the insert, update and rename functions here do
// not do. Work that still needs the row, such as dropping triggers or tables, must come before it.
int DB_sp_rastercolumn_def_delete(DB_INSTANCE*, int id) {
  db_clear_instance_xerr();
  ProcedureCall call("gvb_delete_raster", "call %s (?)");
  if (call.prepare() != 0) return procedure_prepare_failure(call);
  call.in_int(id);
  if (call.execute("Raster column delete through %s failed.") != 0) return GVB_DBMS_ERROR;
  return db_commit();
}

// Sends the description, keyword, minimum id and mask only. Changes to the record's owner, table,
// column or spatial reference are not passed on.
int DB_sp_rastercolumn_def_update(DB_INSTANCE*, const rastercolumn* record) {
  db_clear_instance_xerr();
  const RASTERCOLUMN& c = record->column;
  ProcedureCall call("gvb_update_raster", "call %s (?,?,?,?,?)");
  if (call.prepare() != 0) return procedure_prepare_failure(call);
  call.in_int(c.rastercolumn_id);
  call.in_text(c.description, 64, true);
  call.in_text(c.config_keyword, 32, true);
  call.in_int(static_cast<int32_t>(c.minimum_id));
  call.in_int(c.rastercolumn_mask);
  return call.execute("Raster column update through %s failed.");
}

// Tells the catalogue about a business table's new name. The raster tables and triggers are named
// by id, so their names do not depend on it.
int DB_sp_rastercolumn_def_rename(DB_INSTANCE*, int id, const char* table_name) {
  db_clear_instance_xerr();
  ProcedureCall call("gvb_rename_raster", "call %s (?,?)");
  if (call.prepare() != 0) return procedure_prepare_failure(call);
  call.in_int(id);
  call.in_text(table_name, 160, false);
  return call.execute("Raster column rename through %s failed.");
}

}  // extern "C"
