/*
 * Keeps the registry of user tables: reads its rows by scan or by key, writes them through stored
 * procedures, and works on the registered tables themselves. Block readers share
 * RegistrationBlock, which bind_block binds and record_of turns into a REGISTRATION. Adding a
 * row-id column either creates and numbers it or adopts one that exists. Transaction handling
 * differs between functions: the scan, the update and the delete call db_commit, while the insert
 * and the rename do not, so the order in which a caller combines them decides what a rollback can
 * still undo.
 */
#include "svrsys/catalog/catalog_registrations.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "svrsys/catalog/catalog_call.h"
#include "svrsys/catalog/catalog_locators.h"
#include "svrsys/catalog/catalog_metadata.h"
#include "svrsys/catalog/catalog_rasters.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/db_context.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_dbtune.h"
#include "svrsys/db_hooks.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "svrsys/db_systables.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_mv_view.h"
#include "svrsys/layer/layer_tables.h"
#include "system/gvb_query_records.h"
#include "system/gvs_buffer.h"
#include "system/gvs_debug.h"

namespace {

// Sizes the arrays of RegistrationBlock as well as the scan, so the two stay in step.
constexpr int kBlockRows = 100;
// The answer of the layer lookup that lets a column be adopted as row id; other failures end the
// request.
constexpr int kLayerNotFound = -20;
// Row ids from this value upwards in an adds table are left out when the highest row id is sought.
constexpr uint32_t kAddsRowIdBound = 2136997887;

// Laid out for ODBC column-wise binding: one array per column, one element per row. Each text
// width must equal the buffer length given in bind_block. The first index of indicators is the
// column in select-list order, the second the row.
struct RegistrationBlock {
  SQLINTEGER id[kBlockRows];
  char database[kBlockRows][32];
  char table[kBlockRows][160];
  char owner[kBlockRows][32];
  char rowid[kBlockRows][32];
  char description[kBlockRows][64];
  SQLINTEGER flags[kBlockRows];
  SQLINTEGER date[kBlockRows];
  char keyword[kBlockRows][32];
  SQLINTEGER minimum[kBlockRows];
  char view[kBlockRows][160];
  SQLLEN indicators[11][kBlockRows];
};

std::string registry_table() {
  char name[160];
  db_make_registry_table_name(db_current_instance(), name);
  return name;
}

std::string qualified(const REGISTRATION* r) {
  char name[256];
  DB_table_make_name(r->database_name, r->owner, r->table_name, name);
  return name;
}

// The column order is a contract: bind_block binds by position, and record_of tests the indicators
// by number, for example 4 for rowid_column and 9 for minimum_id. A new column has to be added in
// all three places.
constexpr const char* kRegistrationColumns =
    "SELECT registration_id,database_name,table_name,owner,rowid_column,description,object_flags,"
    "registration_date,config_keyword,minimum_id,imv_view_name FROM ";

// For text columns ODBC steps from row to row by the buffer length given here. The owner of row 3
// is therefore written 3 * 32 = 96 bytes into the array, which is where b->owner[3] lies.
SQLRETURN bind_block(SQLHSTMT statement, RegistrationBlock* b) {
  struct {
    SQLSMALLINT type;
    void* buffer;
    SQLLEN size;
  } columns[11] = {{SQL_C_LONG, b->id, sizeof(SQLINTEGER)},       {SQL_C_CHAR, b->database, 32},
                   {SQL_C_CHAR, b->table, 160},                    {SQL_C_CHAR, b->owner, 32},
                   {SQL_C_CHAR, b->rowid, 32},                     {SQL_C_CHAR, b->description, 64},
                   {SQL_C_LONG, b->flags, sizeof(SQLINTEGER)},     {SQL_C_LONG, b->date, sizeof(SQLINTEGER)},
                   {SQL_C_CHAR, b->keyword, 32},                   {SQL_C_LONG, b->minimum, sizeof(SQLINTEGER)},
                   {SQL_C_CHAR, b->view, 160}};
  SQLRETURN rc = SQL_SUCCESS;
  for (SQLUSMALLINT i = 0; i < 11 && rc == SQL_SUCCESS; ++i)
    rc = SQLBindCol(statement, i + 1, columns[i].type, columns[i].buffer, columns[i].size, b->indicators[i]);
  return rc;
}

// Row i of the block as a record. A row without a minimum id (a table registered without row
// ids) numbers from 1, as every new registration does.
void record_of(const RegistrationBlock& b, int i, REGISTRATION* registration) {
  *registration = REGISTRATION{};
  // Four bytes: the three letters and their terminator.
  std::memcpy(&registration->tag, "ReG", 4);
  registration->registration_id = b.id[i];
  std::snprintf(registration->database_name, 32, "%s", b.database[i]);
  std::snprintf(registration->table_name, 160, "%s", b.table[i]);
  std::snprintf(registration->owner, 32, "%s", b.owner[i]);
  std::snprintf(registration->rowid_column, 32, "%s", b.indicators[4][i] == SQL_NULL_DATA ? "" : b.rowid[i]);
  std::snprintf(registration->description, 64, "%s", b.indicators[5][i] == SQL_NULL_DATA ? "" : b.description[i]);
  registration->object_flags = b.flags[i];
  registration->registration_date = static_cast<uint32_t>(b.date[i]);
  std::snprintf(registration->config_keyword, 32, "%s", b.indicators[8][i] == SQL_NULL_DATA ? "" : b.keyword[i]);
  const bool no_minimum = b.indicators[9][i] == SQL_NULL_DATA || b.minimum[i] < 1;
  registration->minimum_id = no_minimum ? 1u : static_cast<uint32_t>(b.minimum[i]);
  std::snprintf(registration->imv_view_name, 160, "%s", b.indicators[10][i] == SQL_NULL_DATA ? "" : b.view[i]);
}

}  // namespace

// The instance's registration scan.
struct CatalogRegistrationScan : CatalogBlockScan<RegistrationBlock, kBlockRows> {};

extern "C" {

// Sets kind to 0 when no index stands on this column alone, 1 for a unique one and 2 for one that
// allows duplicates. The search stops at the first match, so a later unique index is not seen
// behind an earlier plain one. The name is written only on a match, and its buffer needs 33 bytes.
int catalog_row_id_index_kind(DB_INSTANCE* instance, const char* table, const char* column, int* kind,
                              char* index_name) {
  *kind = 0;
  int16_t count = 0;
  GV_INDEX_DEF* definitions = nullptr;
  int status = DB_table_describe_indexes(instance, table, &count, &definitions);
  for (int16_t i = 0; status == 0 && i < count && *kind == 0; ++i) {
    const GV_INDEX_DEF& d = definitions[i];
    // An index over several columns does not count, even when this column leads it: its uniqueness
    // says nothing about the column by itself.
    if (d.num_columns != 1 || strcasecmp(d.columns[0], column) != 0) continue;
    *kind = d.unique ? 1 : 2;
    std::snprintf(index_name, 33, "%s", d.name);
  }
  GVS_index_defs_free(count, definitions);
  return status;
}

// The renumbering hands back an allocated name that is of no use here, so it is freed whatever the
// status.
int catalog_renumber_row_ids(DB_INSTANCE*, const REGISTRATION* registration) {
  char* name = nullptr;
  const int status = db_table_renumber_row_ids(registration, nullptr, nullptr, 1, &name);
  std::free(name);
  return status;
}

int catalog_truncate_table(DB_INSTANCE* instance, const char* table) { return DB_table_truncate(instance, table); }

// One step of a scan whose state lives in the instance between calls. A non-zero first opens the
// scan or starts it again, and the same call goes on to return the first record; zero returns the
// next one and needs a scan already open. Rows come from a block in memory, which is refilled when
// it runs out.
int DB_registration_scan(DB_INSTANCE* instance, int first, REGISTRATION* registration) {
  auto* scan = catalog_scan<CatalogRegistrationScan>(instance, kCatalogRegistrationScan);
  if (!scan) return DB_CATALOG_NO_MEMORY;
  if (first) {
    // A restart keeps the block and replaces just the statement. The flag stays false until the
    // first fetch has succeeded, so a restart that fails cannot be continued as if it were open.
    if (scan->open) {
      db_free_stmt(&scan->statement);
      scan->open = false;
    } else {
      scan->block = static_cast<RegistrationBlock*>(GVS_buffer_alloc(sizeof(RegistrationBlock)));
      if (!scan->block) return DB_CATALOG_NO_MEMORY;
    }
    std::string text = kRegistrationColumns + registry_table() + " ORDER BY registration_id";
    int status = db_prepare_cursor(nullptr, &scan->statement, text.c_str(), 0);
    if (status != 0) {
      scan->close();
      return status;
    }
    SQLRETURN rc = bind_block(scan->statement, scan->block);
    if (rc != SQL_SUCCESS) return scan->failure();
    scan->end = false;
    if (scan->fetch(true) != 0) return scan->failure();
    scan->open = true;
  }
  if (!scan->open) return DB_CATALOG_NO_SCAN;
  // A new block is fetched when the old one is used up and the end has not been met. With full
  // blocks of 100 rows, the calls for records 1 to 100 are served from memory and the call for
  // record 101 fetches.
  if (scan->left == 0 && !scan->end && scan->fetch(false) != 0) return scan->failure();
  // Still nothing left after the refill means the rows are exhausted, and the scan gives up its
  // resources.
  if (scan->left == 0) {
    scan->close();
    return DB_CATALOG_END;
  }
  record_of(*scan->block, scan->index, registration);
  // Every record handed out ends the current unit of work, including pending changes of the caller
  // on the same connection.
  db_commit();
  ++scan->index;
  --scan->left;
  return 0;
}

// A positive id decides alone and the names are ignored. Otherwise database and table must match,
// and the owner too if one is given. Names are compared as stored, without the upper() that
// DB_registration_read_by_name applies. If several owners have a table of that name, the ordering
// makes the lowest registration id win, since just row 0 is used.
int catalog_registration_read(DB_INSTANCE*, int32_t registration_id, const char* database, const char* owner,
                              const char* table, REGISTRATION* registration) {
  // Names travel as bound values; an empty owner matches any.
  std::string text = kRegistrationColumns + registry_table();
  std::vector<std::string> values;
  if (registration_id > 0) {
    text += " WHERE registration_id = " + std::to_string(registration_id);
  } else {
    text += " WHERE database_name = ? AND table_name = ?";
    values = {database ? database : "", table ? table : ""};
    if (owner && *owner) {
      text += " AND owner = ?";
      values.emplace_back(owner);
    }
    text += " ORDER BY registration_id";
  }
  // A block takes about 60 KB (100 rows of 528 data bytes and 11 indicators), so it goes on the
  // heap rather than the stack.
  auto block = std::make_unique<RegistrationBlock>();
  DbStatement statement;
  int status = db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0);
  if (status != 0) return catalog_prepare_failure(&statement.handle, status);
  SQLRETURN rc = bind_block(statement.handle, block.get());
  // ODBC keeps pointers into values and lengths until the statement runs, so neither vector may
  // grow or be reassigned after the loop below.
  std::vector<SQLLEN> lengths(values.size(), SQL_NTS);
  for (size_t i = 0; i < values.size() && rc == SQL_SUCCESS; ++i)
    rc = SQLBindParameter(statement.handle, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                          SQL_VARCHAR, 160, 0, values[i].data(), 0, &lengths[i]);
  if (rc != SQL_SUCCESS) {
    catalog_store_error(&statement.handle, rc);
    return GVB_DBMS_ERROR;
  }
  int fetched = 0;
  status = db_execute_fetch(&statement.handle, 1, 1, &fetched);
  // No matching row is told apart from a database failure and leaves no error record.
  if (status == DB_END_OF_DATA) return DB_CATALOG_NOT_REGISTERED;
  if (status != 0) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  record_of(*block, 0, registration);
  return 0;
}

// Parameters are bound by position, so the calls below must follow the order of the markers:
// eleven values, then the two message outputs, make up the thirteen. No db_commit is issued here,
// unlike in the update and the delete; the caller has to end the unit of work.
int DB_sp_registry_def_insert(DB_INSTANCE*, const REGISTRATION* r) {
  // Every later reader writes these names into SQL text: none goes into the row unchecked.
  if (int status = db_check_registration_names(r, r->object_flags & DB_REG_HAS_ROWID)) return status;
  ProcedureCall call("gvb_insert_registr", "call %s (?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (call.prepare() != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  // Without DB_REG_HAS_ROWID the row-id column goes in as empty text and the minimum id is marked
  // as absent, whatever the record holds in those fields.
  bool rowid = r->object_flags & DB_REG_HAS_ROWID;
  call.in_int(r->registration_id);
  call.in_text(r->database_name, 32, false);
  call.in_text(r->table_name, 160, false);
  call.in_text(r->owner, 32, false);
  call.in_text(rowid ? r->rowid_column : "", 32, true);
  call.in_text(r->description, 64, true);
  call.in_int(r->object_flags);
  // The date stored is the moment of this call in seconds since 1970; the record's own
  // registration_date is not used.
  call.in_int(static_cast<int32_t>(std::time(nullptr)));
  call.in_text(r->config_keyword, 32, true);
  call.in_int(static_cast<int32_t>(r->minimum_id), !rowid);
  call.in_text(r->imv_view_name, 160, true);
  call.message_outputs(false);
  return call.execute("Error executing stored procedure insert_registration");
}

// Changes a row found by its id. Database, owner and table name are not among the parameters: a
// new table name goes through DB_sp_registry_def_change_table_name.
int DB_sp_registry_def_update(DB_INSTANCE*, const REGISTRATION* r) {
  if ((r->object_flags & DB_REG_HAS_ROWID) && db_check_sql_names({r->rowid_column})) return DB_NOT_AN_IDENTIFIER;
  ProcedureCall call("gvb_update_registr", "call %s (?,?,?,?,?,?,?,?,?)");
  if (call.prepare() != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  call.in_int(r->registration_id);
  call.in_text((r->object_flags & DB_REG_HAS_ROWID) ? r->rowid_column : "", 32, true);
  call.in_text(r->description, 64, true);
  call.in_int(r->object_flags);
  call.in_text(r->config_keyword, 32, true);
  // The test differs from the insert's: here the minimum id counts only with
  // DB_REG_ROWID_BY_SYSTEM, while the insert asks just for DB_REG_HAS_ROWID.
  call.in_int(static_cast<int32_t>(r->minimum_id), !(r->object_flags & DB_REG_ROWID_BY_SYSTEM));
  call.in_text(r->imv_view_name, 160, true);
  call.message_outputs(false);
  int status = call.execute("Error executing stored procedure update_registration");
  // A failed procedure returns before the commit, so the caller can still roll back.
  if (status != 0) return status;
  if (db_commit() != 0) {
    catalog_store_error(nullptr, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  return 0;
}

// Commits on success as the update does, so earlier uncommitted work on the connection becomes
// permanent along with the deletion.
int DB_sp_registry_def_delete(DB_INSTANCE*, int registration_id) {
  ProcedureCall call("gvb_delete_registr", "call %s (?,?,?) ");
  if (call.prepare() != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  call.in_int(registration_id);
  call.message_outputs(false);
  int status = call.execute("Error executing stored procedure delete_registration");
  if (status != 0) return status;
  if (db_commit() != 0) {
    catalog_store_error(nullptr, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  return 0;
}

int DB_sp_registry_def_change_table_name(DB_INSTANCE*, int registration_id, const char* new_table_name) {
  if (new_table_name && *new_table_name && db_check_sql_names({new_table_name})) return DB_NOT_AN_IDENTIFIER;
  ProcedureCall call("gvb_rename_registr", "call %s (?,?,?,?)");
  if (call.prepare() != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  // The new name comes before the id, the reverse of the other procedures that take an id. This
  // function does not commit.
  call.in_text(new_table_name, 160, false);
  call.in_int(registration_id);
  call.message_outputs(false);
  return call.execute("Error executing stored procedure change_registration_table_name");
}

// Tests the table by preparing a select without running it, so the cost does not depend on the
// number of rows. A failed prepare is reported as GVB_DBMS_ERROR, with the database's own message
// stored.
int DB_registration_verify_table(DB_INSTANCE* instance, const REGISTRATION* r) {
  // A row-id column is selected by name when the user maintains it. With DB_REG_ROWID_BY_SYSTEM
  // the select uses * instead, because that column may not exist until
  // DB_registered_table_add_rowid_column adds it.
  bool user_rowid = (r->object_flags & DB_REG_HAS_ROWID) && !(r->object_flags & DB_REG_ROWID_BY_SYSTEM);
  if (int status = db_check_registration_names(r, user_rowid)) return status;
  char current[64] = {0};
  DB_database_get_current(instance, current);
  if (strcasecmp(current, r->database_name) != 0) return DB_REGISTRATION_OTHER_DATABASE;
  std::string text = std::string("SELECT ") + (user_rowid ? r->rowid_column : "*") + " FROM " + r->database_name + "." +
                     r->owner + "." + r->table_name;
  DbStatement statement;
  if (db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0) != 0) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  return db_check_table_stands_alone(r->owner, r->table_name);
}

// Fills in privileges for records that still carry -1, the mark for not yet looked up; others are
// passed over. The access information is kept across the loop and released once at each way out,
// so a new early return must release it too.
int DB_registration_list_get_permissions(DB_INSTANCE* instance, REGISTRATION* registrations, int count) {
  for (int i = 0; i < count; ++i) {
    REGISTRATION& r = registrations[i];
    if (r.privileges != -1) continue;
    uint32_t bits = 0;
    int status = db_get_access_info_table(instance, nullptr, qualified(&r).c_str(), &bits);
    // Only a database error stops the list. After another status the record takes the bits as they
    // stand, 0 unless the lookup set them, and no longer counts as unknown.
    if (status == GVB_DBMS_ERROR) {
      db_free_access_info_table(instance);
      return status;
    }
    r.privileges = static_cast<int32_t>(bits);
  }
  db_free_access_info_table(instance);
  return 0;
}

// Fills the registry with one row per row of the layers table. The ids are not in the insert list,
// so the registry table has to supply them. Without replace, the rows are added to those already
// present. The count returned is the instance's number of layers, not a tally of the rows
// inserted.
int DB_registry_load_from_layers(DB_INSTANCE* instance, int replace, int* count) {
  std::string registry = registry_table();
  if (replace) {
    int status = catalog_truncate_table(instance, registry.c_str());
    if (status != 0) return status;
  }
  char layers[160];
  char admin[64] = {0};
  DB_instance_get_admin_database(instance, admin);
  std::snprintf(layers, sizeof layers, "%s.GVB.Layers", admin);
  std::string text = "INSERT INTO " + registry +
                     " (database_name,owner,table_name,                 registration_date,object_flags,                 "
                     "  description,config_keyword)   SELECT database_name,owner,table_name,cdate,4,description,      "
                     "    layer_config   FROM " +
                     layers + " ";
  // Failures are negative; a positive status passes.
  if (db_execute_ddlsql(text.c_str(), 0, DB_DDL_COMMIT) < 0) return GVB_DBMS_ERROR;
  return DB_instance_get_layer_count(instance, count);
}

}  // extern "C"

namespace {

// Whether the table holds one row-id value twice: 1 yes, 0 no, or a failure status.
int column_has_duplicates(const std::string& table, const char* column) {
  // The inner select gives one row per repeated value: 1, 2, 2, 3, 3, 3 gives two rows, for 2 and
  // 3, and so the answer 1. GROUP BY puts NULLs in one group, so two NULLs also count as a
  // duplicate.
  std::string text = std::string("SELECT COUNT(*) FROM (SELECT ") + column + " FROM " + table + " GROUP BY " + column +
                     " HAVING COUNT(*) > 1) dup";
  DbStatement statement;
  if (db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0) != 0) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  SQLINTEGER duplicates = 0;
  SQLLEN indicator = 0;
  SQLBindCol(statement.handle, 1, SQL_C_LONG, &duplicates, 0, &indicator);
  int fetched = 0;
  if (db_execute_fetch(&statement.handle, 1, 1, &fetched) != 0) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  return duplicates > 0 ? 1 : 0;
}

// add_numbered_column calls this between its uncommitted ALTER TABLE and the index. A commit here
// would make a half-made column permanent and leave its undo nothing to roll back.
int table_row_count(const std::string& table, long* rows) {
  std::string text = "SELECT COUNT(*) FROM " + table;
  DbStatement statement;
  if (db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0) != 0) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  SQLINTEGER count = 0;
  SQLLEN indicator = 0;
  // Within the caller's unit of work: executed and fetched without a commit.
  SQLRETURN rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &count, 0, &indicator);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  if (SQL_SUCCEEDED(rc)) rc = SQLFetch(statement.handle);
  if (!SQL_SUCCEEDED(rc)) {
    catalog_store_error(&statement.handle, rc);
    return GVB_DBMS_ERROR;
  }
  *rows = count;
  return 0;
}

// A new row-id column: added, numbered and indexed in one unit of work, so that a failure
// before the index leaves the table as it was.
int add_numbered_column(DB_INSTANCE* instance, const REGISTRATION* r, const std::string& table, const char* index,
                        const std::string& create) {
  // An index left under this name would stand in the way of the new one; that there is none is the
  // normal case.
  int status = DB_table_drop_index(instance, 0, index);
  if (status != 0 && status != DB_INDEX_NOEXIST) return status;
  auto undo = [](int failure) {
    // The rollback is a database call of its own and could overwrite the instance's error record,
    // so the original error is saved and put back.
    DB_XERR saved = *db_instance_xerr();
    db_rollback();
    *db_instance_xerr() = saved;
    return failure;
  };
  // The default gives every existing row the value 0. Two rows are then enough to break the unique
  // index, which is why the numbering has to come before it. The ALTER is left uncommitted so that
  // undo can take it back.
  std::string alter = "ALTER TABLE " + table + " ADD " + r->rowid_column + " INTEGER NOT NULL DEFAULT 0";
  if (db_execute_ddlsql(alter.c_str(), 0, DB_DDL_LEAVE_OPEN) < 0) return undo(GVB_DBMS_ERROR);
  long rows = 0;
  if ((status = table_row_count(table, &rows)) != 0) return undo(status);
  // An empty table has nothing to number and goes straight to the index.
  if (rows > 0 && (status = catalog_renumber_row_ids(instance, r)) != 0) return undo(status);
  db_execute_ddlsql(create.c_str(), 1, DB_DDL_COMMIT);
  db_commit();
  return 0;
}

}  // namespace

extern "C" {

// Gives the table a uniquely indexed row-id column. A select on the column decides the path: if
// the column is missing, add_numbered_column creates it; if it exists, it must be an integer, must
// not be the table's layer or raster column, and must hold no duplicates before it is adopted and
// indexed. The checks on names and keyword come first, before the table is touched.
int DB_registered_table_add_rowid_column(DB_INSTANCE* instance, const REGISTRATION* r) {
  if (int status = db_check_registration_names(r, true)) return status;
  auto params = std::make_unique<DBTUNE_LAYER_PARAMS>();
  bool keyword = r->config_keyword[0] != 0;
  if (keyword) {
    int status = db_dbtune_get_layer_params(params.get(), r->config_keyword);
    if (status != 0) return status;
    // Finding parameters is not enough: a score below DBTUNE_SCORE_OWN refuses the keyword.
    if (params->score < DBTUNE_SCORE_OWN) return DB_CATALOG_BAD_KEYWORD;
  }
  char index[32];
  // The name follows from the registration id, R42_rk1 for id 42, so a repeated call finds and
  // drops its own earlier index.
  std::snprintf(index, sizeof index, "R%d_rk1", r->registration_id);
  std::string table = qualified(r);
  // The index is made on owner.table: the table need not be in the connection's schema.
  std::string create = std::string("CREATE UNIQUE INDEX ") + index + " on " + r->owner + "." + r->table_name + " (" +
                       r->rowid_column +
                       " ASC) ";
  // The configured text is appended as it stands after the column list, so it has to be valid as
  // the closing clauses of CREATE INDEX.
  if (keyword && params->B_INDEX_ROWID[0]) create += params->B_INDEX_ROWID;
  // Numbers the (new) column from the minimum id and makes the index.
  auto rebuild = [&]() -> int {
    int status = DB_table_drop_index(instance, 0, index);
    if (status != 0 && status != DB_INDEX_NOEXIST) return status;
    long rows = 0;
    if ((status = table_row_count(table, &rows)) != 0) return status;
    if (rows > 0 && (status = catalog_renumber_row_ids(instance, r)) != 0) return status;
    db_execute_ddlsql(create.c_str(), 1, DB_DDL_COMMIT);
    return 0;
  };
  // Prepared but never executed; only its success, its diagnostics and the described column type
  // matter.
  std::string probe = std::string("SELECT ") + r->rowid_column + " FROM " + table;
  {
    DbStatement statement;
    int status = db_prepare_cursor(nullptr, &statement.handle, probe.c_str(), 0);
    if (status != 0) {
      DB_CLI_ERROR record = db_get_diag_rec(&statement.handle, status);
      // The missing column is the one failure that leads on. The probe's statement is released
      // first, so that it does not stay open on the table while ALTER TABLE runs.
      if (db_status_of_diag(&record, DB_DIAG_COLUMN_MISSING, 0) == DB_COLUMN_NOEXIST) {
        db_free_stmt(&statement.handle);
        return add_numbered_column(instance, r, table, index, create);
      }
      db_set_instance_xerr(record);
      return db_status_of_diag(&record, DB_DIAG_TABLE_MISSING, GVB_DBMS_ERROR);
    }
    int count = 0;
    DB_COLUMN_DEF* definitions = nullptr;
    int32_t* sizes = nullptr;
    int16_t* types = nullptr;
    status = db_describe_select(nullptr, &statement.handle, &count, &definitions, &sizes, &types);
    // Read before the definitions are freed. With no description the type stays 0, but a failed
    // status is returned ahead of the type test.
    int type = (status == 0 && count > 0) ? definitions[0].column_type : 0;
    std::free(definitions);
    std::free(sizes);
    std::free(types);
    if (status != 0) return status;
    if (type != SB_COLUMN_INTEGER) return DB_CATALOG_INVALID_COLUMN;
  }
  // Here success is the bad outcome: a layer found on this very column means the column is already
  // taken. The search has to end in kLayerNotFound to go on.
  if (r->object_flags & DB_REG_HAS_LAYER) {
    LAYER* layer = nullptr;
    int status = DB_layer_get_info_by_table_name(instance, nullptr, r->table_name, r->rowid_column, r->owner, &layer);
    if (status == 0) return DB_CATALOG_INVALID_COLUMN;
    if (status != kLayerNotFound) return status;
  }
  // The same reversed test for raster columns, with DB_NO_RASTER_COLUMN as the answer that allows
  // the adoption.
  if (r->object_flags & DB_REG_HAS_RASTER) {
    rastercolumn raster{};
    int status = DB_rastercolumn_get_info_by_name(instance, nullptr, r->table_name, r->rowid_column, r->owner, &raster);
    if (status == 0) return DB_CATALOG_INVALID_COLUMN;
    if (status != DB_NO_RASTER_COLUMN) return status;
  }
  // An adopted column keeps its values: duplicates are refused, never renumbered.
  int duplicates = column_has_duplicates(table, r->rowid_column);
  // The result carries both a status and an answer: negative is a failure, 1 means duplicates.
  if (duplicates < 0) return duplicates;
  if (duplicates) {
    // The database has reported no error in this case, so the record is written by hand to tell
    // the caller which column and table were refused.
    DB_XERR* xerr = db_instance_xerr();
    *xerr = DB_XERR{};
    xerr->error_code = DB_CATALOG_INVALID_COLUMN;
    std::snprintf(xerr->message, sizeof xerr->message, "Column %s of %s holds duplicate values", r->rowid_column,
                  table.c_str());
    return DB_CATALOG_INVALID_COLUMN;
  }
  // A result other than 0 is not yet a failure: the column may already carry an index, and the
  // lookup below finds out of what kind.
  if (db_execute_ddlsql(create.c_str(), 1, DB_DDL_COMMIT) == 0) return 0;
  int kind = 0;
  char existing[33] = {0};
  int status = catalog_row_id_index_kind(instance, table.c_str(), r->rowid_column, &kind, existing);
  if (status != 0) return status;
  // An existing unique index already guarantees what is needed, so it is kept under its own name.
  if (kind == 1) return 0;
  // A plain index does not enforce uniqueness, so it is dropped and the unique one is tried again
  // in its place.
  if (kind == 2) {
    if ((status = DB_table_drop_index(instance, 0, existing)) != 0) return status;
    if (db_execute_ddlsql(create.c_str(), 1, DB_DDL_COMMIT) == 0) return 0;
  }
  return rebuild();
}

// Takes the larger of two maxima, from the table itself and, with flag 0x8, from its adds table.
// Adds rows at or above kAddsRowIdBound are filtered out: with 500 in the table and 512 and
// 2136997900 in the adds table, the answer is 512. Empty tables give 0.
int DB_registered_table_get_max_rowid(DB_INSTANCE*, const REGISTRATION* r, uint32_t* maximum) {
  *maximum = 0;
  if (int status = db_check_registration_names(r, true)) return status;
  std::vector<std::string> queries = {std::string("SELECT MAX(") + r->rowid_column + ") FROM   " + qualified(r)};
  if (r->object_flags & 0x8) {
    char adds[200];
    db_make_adds_table_name(db_current_instance(), r->registration_id, r->database_name, r->owner, adds);
    queries.push_back(std::string("SELECT MAX(") + r->rowid_column + ") FROM   " + adds + " WHERE  " + r->rowid_column +
                      " < " + std::to_string(kAddsRowIdBound));
  }
  SQLHSTMT statement = nullptr;
  if (db_open_cursor(nullptr, &statement) != 0) return GVB_DBMS_ERROR;
  for (const std::string& text : queries) {
    SQLINTEGER value = 0;
    SQLLEN indicator = 0;
    int status = db_prepare_stmt(nullptr, &statement, text.c_str(), 0);
    if (status == 0 && SQLBindCol(statement, 1, SQL_C_LONG, &value, 0, &indicator) != SQL_SUCCESS) status = -1;
    if (status == 0) status = db_execute_stmt(&statement, 1, DB_MODE_FETCH);
    // A missing column or an empty result counts as no value: the indicator is set to NULL and
    // this query adds nothing to the maximum.
    if (status == DB_COLUMN_NOEXIST || status == DB_END_OF_DATA) status = 0, indicator = SQL_NULL_DATA;
    if (status != 0) {
      DB_CLI_ERROR record = db_get_diag_rec(&statement, SQL_ERROR);
      // The missing column may also show up just in the diagnostics, and is tolerated there in the
      // same way; other errors are stored and end the call.
      if (db_status_of_diag(&record, DB_DIAG_COLUMN_MISSING, 0) == DB_COLUMN_NOEXIST) {
        SQLFreeStmt(statement, SQL_CLOSE);
        continue;
      }
      GVS_print_debug(stderr, "DB_registered_table_get_max_rowid(%s,%s) ODBC Exec/Fet Error(%d)\n", r->table_name,
                      r->rowid_column, status);
      db_set_instance_xerr(record);
      db_free_stmt(&statement);
      return GVB_DBMS_ERROR;
    }
    // MAX over no rows still returns one row, holding NULL, so the indicator must be tested before
    // the value.
    if (indicator != SQL_NULL_DATA && static_cast<uint32_t>(value) > *maximum) *maximum = static_cast<uint32_t>(value);
    // One statement serves both queries. The cursor is closed so the next text can be prepared,
    // and the column is unbound because value and indicator end with this pass of the loop.
    SQLFreeStmt(statement, SQL_CLOSE);
    SQLFreeStmt(statement, SQL_UNBIND);
  }
  db_free_stmt(&statement);
  return 0;
}

// Picks the column by which a single row can be queried, in order of preference: the system's row
// id, a user's row id of a fitting type, the layer's, the raster column. A user's column of
// another type is not an error but falls through to the later choices. The buffer needs 32 bytes.
int DB_registered_table_get_row_query_column(DB_INSTANCE* instance, const REGISTRATION* r, char* column) {
  if (r->object_flags & DB_REG_ROWID_BY_SYSTEM) {
    std::snprintf(column, 32, "%s", r->rowid_column);
    return 0;
  }
  if (r->object_flags & DB_REG_HAS_ROWID) {
    if (int status = db_check_registration_names(r, true)) return status;
    const char* names[] = {r->rowid_column};
    DB_COLUMN_DEF* defs = nullptr;
    int status = DB_table_get_column_defs(instance, nullptr, qualified(r).c_str(), r, 1, names, &defs, nullptr);
    if (status != 0) return status;
    int type = defs ? defs[0].column_type : 0, size = defs ? defs[0].size : 0;
    std::free(defs);
    // Integers qualify at once, a DOUBLE only with a size of 32; a DOUBLE of size 8 is passed
    // over.
    if (type == SB_COLUMN_SMALLINT || type == SB_COLUMN_INTEGER || (type == SB_COLUMN_DOUBLE && size == 32)) {
      std::snprintf(column, 32, "%s", r->rowid_column);
      return 0;
    }
  }
  // The lookup serves to confirm that the layer can be read; the name returned is fixed and does
  // not come from the layer.
  if (r->object_flags & DB_REG_HAS_LAYER) {
    LAYER* layer = nullptr;
    int status =
        DB_layer_get_info_by_table_name(instance, nullptr, qualified(r).c_str(), nullptr, db_current_user_name(), &layer);
    if (status != 0) return status;
    std::snprintf(column, 32, "%s", "GV_ROW_ID");
    return 0;
  }
  if (r->object_flags & DB_REG_HAS_RASTER) {
    rastercolumn raster{};
    int status = DB_rastercolumn_get_info_by_name(instance, nullptr, qualified(r).c_str(), nullptr,
                                                  db_current_user_name(), &raster);
    if (status != 0) return status;
    std::snprintf(column, 32, "%s", raster.column.raster_column);
    return 0;
  }
  return DB_NO_ROW_QUERY_COLUMN;
}

// Collects the names the registration's flags suggest, then returns those that prove to exist. The
// array and each name in it are allocated separately and belong to the caller. With none found the
// result is 0, a null array and a count of 0. If memory runs out midway, count still covers the
// names already made, so the caller can free them.
int DB_registration_get_dependent_tables(DB_INSTANCE* instance, const REGISTRATION* r, const char* table_name,
                                         char*** names, int* count) {
  *names = nullptr;
  *count = 0;
  if (int status = db_check_registration_names(r, false)) return status;
  std::vector<std::string> candidates;
  if (r->object_flags & DB_REG_HAS_LAYER) {
    LAYER* layer = nullptr;
    // A failed layer lookup just leaves out the feature table, while a failed raster lookup
    // further down ends the call.
    if (DB_layer_get_info_by_table_name(instance, nullptr, table_name, nullptr, r->owner, &layer) == 0 && layer) {
      char feature[64];
      db_make_feature_table_name(nullptr, layer->layer_id, feature);
      candidates.emplace_back(feature);
    }
  }
  if (r->object_flags & 0x8) {
    char name[256];
    db_make_adds_table_name(nullptr, r->registration_id, r->database_name, r->owner, name);
    candidates.emplace_back(name);
    db_make_deletes_table_name(nullptr, r->registration_id, r->database_name, r->owner, name);
    candidates.emplace_back(name);
    db_make_e_table_name(nullptr, r->registration_id, r->database_name, r->owner, name);
    candidates.emplace_back(name);
  }
  if (r->object_flags & DB_REG_HAS_RASTER) {
    rastercolumn raster{};
    int status = DB_rastercolumn_get_info_by_name(instance, nullptr, qualified(r).c_str(), nullptr, r->owner, &raster);
    if (status != 0) return status;
    // The owner comes from the raster record, not from the registration checked above, so it needs
    // its own check before it goes into SQL text.
    if ((status = db_check_sql_names({raster.column.owner}))) return status;
    for (const char* kind : {"RAS", "BND", "BLK", "AUX"})
      candidates.push_back(std::string(raster.column.owner) + ".GVB_" + kind + "_" +
                           std::to_string(raster.column.rastercolumn_id));
  }
  std::vector<std::string> found;
  for (const std::string& candidate : candidates) {
    std::string text = "SELECT count(*) FROM " + candidate + " ";
    DbStatement statement;
    // Preparing the count is the existence test; it is never run. A candidate that fails, for
    // whatever reason, is dropped without an error.
    if (db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0) != 0) continue;
    char database[32], owner[32], table[160];
    // Only the table part is returned; the owner is dropped.
    DB_table_parse_name(instance, candidate.c_str(), database, owner, table);
    found.emplace_back(table);
  }
  if (found.empty()) return 0;
  *names = static_cast<char**>(std::calloc(found.size(), sizeof(char*)));
  if (!*names) return DB_CATALOG_NO_MEMORY;
  for (const std::string& name : found) {
    (*names)[*count] = strdup(name.c_str());
    if (!(*names)[*count]) return DB_CATALOG_NO_MEMORY;
    ++*count;
  }
  return 0;
}

// Returns every locator id recorded for the table in the metadata. The array is allocated for the
// caller to free; a table without locators gives 0 with a null array.
int DB_registered_table_get_locator(DB_INSTANCE*, const REGISTRATION* r, int32_t** ids, int* count) {
  *ids = nullptr;
  *count = 0;
  char metadata[160];
  db_make_metadata_table_name(metadata);
  std::string text = std::string("SELECT INTEGER(prop_value) from ") + metadata +
                     " WHERE object_name = ? AND object_owner = ? AND object_type = 1 AND class_name = '" +
                     DB_LOCATOR_CLASS + "' AND property = '" + DB_LOCATOR_ID_PROPERTY + "'";
  DbStatement statement;
  if (db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0) != 0) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  // Copies, because ODBC takes parameter buffers as writable pointers and the registration is
  // const.
  std::string table = r->table_name, owner = r->owner;
  SQLLEN text_indicators[2] = {SQL_NTS, SQL_NTS};
  SQLINTEGER id = 0;
  SQLLEN indicator = 0;
  SQLRETURN rc = SQLBindParameter(statement.handle, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 160, 0, table.data(), 0,
                                  &text_indicators[0]);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement.handle, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 32, 0, owner.data(), 0,
                          &text_indicators[1]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &id, 0, &indicator);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  std::vector<int32_t> found;
  while (SQL_SUCCEEDED(rc)) {
    rc = SQLFetch(statement.handle);
    if (rc == SQL_NO_DATA) break;
    if (SQL_SUCCEEDED(rc)) found.push_back(id);
    else GVS_print_debug(stderr, "DB_registered_table_get_locator() Fetch Error(%d)\n", rc);
  }
  // The loop can also end on a fetch error. The ids read so far are then discarded rather than
  // returned as an incomplete list.
  if (rc != SQL_NO_DATA) {
    catalog_store_error(&statement.handle, rc);
    return GVB_DBMS_ERROR;
  }
  if (found.empty()) return 0;
  *ids = static_cast<int32_t*>(std::malloc(found.size() * sizeof(int32_t)));
  if (!*ids) return DB_CATALOG_NO_MEMORY;
  std::copy(found.begin(), found.end(), *ids);
  *count = static_cast<int>(found.size());
  return 0;
}

// Removes the metadata row of one locator, then asks whether the table has another. The deletion
// comes first, and last becomes 1 when none remains; on a failure return it stays 0.
int DB_registered_table_delete_locator(DB_INSTANCE* instance, const REGISTRATION* r, int locator_id, int* last) {
  *last = 0;
  char condition[256];
  // The property is stored as text, so the id is compared as a quoted string: locator 12 is
  // matched by prop_value = '12'.
  std::snprintf(condition, sizeof condition, "class_name = '%s' AND  property = '%s' AND prop_value = '%d'",
                DB_LOCATOR_CLASS, DB_LOCATOR_ID_PROPERTY, locator_id);
  int status = DB_sp_metadata_def_delete_by_where(instance, r, condition);
  if (status != 0) return status;
  int alone = 0;
  status = db_table_has_no_other_locator(r->table_name, r->owner, locator_id, &alone);
  if (status == GVB_DBMS_ERROR) return status;
  *last = alone ? 1 : 0;
  return 0;
}

}  // extern "C"
