/*
 * Reads version records from the catalogue and changes them through stored procedures. Reading has
 * two paths: a scan that keeps one block of rows per instance between calls, and a single-row
 * look-up with its own statement. Both select the same ten columns in the same order, bind them
 * with bind_columns and turn a row into a record with fill, so a change to one select list must be
 * made in both. Each change builds one ProcedureCall, whose parameters take their places from the
 * order of the calls, the message outputs last. A scan must be opened before a next is asked for.
 */
#include "svrsys/catalog/catalog_versions.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "svrsys/catalog/catalog_call.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/db_core.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "system/gvs_buffer.h"

namespace {

// Rows held by one block. It sizes each array of VersionBlock and is also the stride between two
// columns' indicators.
constexpr int kBlockRows = 100;
// Three letters and the terminator make the four bytes that fill copies into the record's tag.
constexpr const char* kVersionTag = "VeR";

// One block of rows laid out by column: row i is element i of each array. The text arrays include
// the terminator, so a name takes 64 characters and an owner 32. The indicators are column first,
// so those of column c start at c * 100 in the flat view that bind_columns gets.
struct VersionBlock {
  char name[kBlockRows][65];
  char owner[kBlockRows][33];
  SQLINTEGER version_id[kBlockRows];
  SQLINTEGER status[kBlockRows];
  SQLINTEGER state_id[kBlockRows];
  char description[kBlockRows][66];
  char parent_name[kBlockRows][65];
  char parent_owner[kBlockRows][33];
  SQLINTEGER parent_version_id[kBlockRows];
  TIMESTAMP_STRUCT creation_time[kBlockRows];
  SQLLEN indicators[10][kBlockRows];
};

// The ten result columns, in select order, of one row or a block: buffer, element size, type.
struct Column {
  SQLSMALLINT type;
  void* buffer;
  // The size of one element, not of the whole array: for text columns the driver steps by it from
  // row to row.
  SQLLEN size;
};

// Stops at the first call that does not answer a plain SQL_SUCCESS and returns its code. The
// stride is the distance between two columns' indicators: 1 for a single row, where column 8 uses
// indicators[8], and kBlockRows for a block, where it starts at indicators[800]. ODBC keeps only
// the addresses, so the buffers must outlive the fetches.
SQLRETURN bind_columns(SQLHSTMT statement, const Column (&columns)[10], SQLLEN* indicators, size_t stride) {
  SQLRETURN rc = SQL_SUCCESS;
  for (SQLUSMALLINT i = 0; i < 10 && rc == SQL_SUCCESS; ++i)
    rc = SQLBindCol(statement, i + 1, columns[i].type, columns[i].buffer, columns[i].size, indicators + i * stride);
  return rc;
}

// Fills the record from one row's cells (NULL optional columns stay empty or 0).
void fill(VERSION* v, const char* name, const char* owner, SQLINTEGER id, SQLINTEGER status, SQLINTEGER state,
          const char* description, const char* parent_name, const char* parent_owner, SQLINTEGER parent_id,
          const TIMESTAMP_STRUCT& created, const SQLLEN* null_of /* 10 indicators, or stride-picked */) {
  *v = VERSION{};
  std::memcpy(&v->tag, kVersionTag, 4);
  std::snprintf(v->version_name, sizeof v->version_name, "%s", name);
  std::snprintf(v->version_owner, sizeof v->version_owner, "%s", owner);
  v->version_id = id;
  v->access = static_cast<uint32_t>(status);
  v->state_id = state;
  // The indicator numbers follow the select list from 0: 5 is the description, 6 the parent's
  // name, 7 its owner, 8 its id. A NULL cell's buffer may still hold text of an earlier block, and
  // these tests keep that out of the record.
  if (null_of[5] != SQL_NULL_DATA) std::snprintf(v->description, sizeof v->description, "%s", description);
  if (null_of[6] != SQL_NULL_DATA) std::snprintf(v->parent_name, sizeof v->parent_name, "%s", parent_name);
  if (null_of[7] != SQL_NULL_DATA) std::snprintf(v->parent_owner, sizeof v->parent_owner, "%s", parent_owner);
  if (null_of[8] != SQL_NULL_DATA) v->parent_version_id = parent_id;
  v->creation_time = catalog_seconds_of(created);
}

}  // namespace

// The instance's version scan.
struct CatalogVersionScan : CatalogBlockScan<VersionBlock, kBlockRows> {};

namespace {

// The first version matching the condition, whose markers take the texts in order.
int version_get_where(const char* condition, const std::vector<std::string>& texts, VERSION* version) {
  // The condition goes into the statement as SQL, so callers put values into it as ? markers or as
  // a formatted number.
  char table[160];
  db_make_versions_table_name(nullptr, table);
  std::string text = std::string("SELECT name,owner,version_id,status,state_id,description,       "
                                 "parent_name,parent_owner,parent_version_id,creation_time FROM ") +
                     table + " WHERE " + condition;
  DbStatement statement;
  int status = db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0);
  if (status != 0) return catalog_prepare_failure(&statement.handle, status);
  char name[65] = {0}, owner[33] = {0}, description[66] = {0}, parent_name[65] = {0}, parent_owner[33] = {0};
  SQLINTEGER id = 0, state_bits = 0, state = 0, parent_id = 0;
  TIMESTAMP_STRUCT created{};
  SQLLEN indicators[10] = {0};
  const Column columns[10] = {{SQL_C_CHAR, name, sizeof name},
                              {SQL_C_CHAR, owner, sizeof owner},
                              {SQL_C_LONG, &id, sizeof id},
                              {SQL_C_LONG, &state_bits, sizeof state_bits},
                              {SQL_C_LONG, &state, sizeof state},
                              {SQL_C_CHAR, description, sizeof description},
                              {SQL_C_CHAR, parent_name, sizeof parent_name},
                              {SQL_C_CHAR, parent_owner, sizeof parent_owner},
                              {SQL_C_LONG, &parent_id, sizeof parent_id},
                              {SQL_C_TIMESTAMP, &created, sizeof created}};
  SQLRETURN rc = bind_columns(statement.handle, columns, indicators, 1);
  // A private copy, because the binding needs writable buffers that stay in place until the
  // statement runs. Neither vector is resized after this, so the bound addresses hold through
  // db_execute_fetch.
  std::vector<std::string> values = texts;
  std::vector<SQLLEN> text_indicators(values.size(), SQL_NTS);
  for (size_t i = 0; i < values.size() && rc == SQL_SUCCESS; ++i)
    rc = SQLBindParameter(statement.handle, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                          SQL_VARCHAR, 64, 0, values[i].data(), 0, &text_indicators[i]);
  if (rc != SQL_SUCCESS) {
    catalog_store_error(&statement.handle, rc);
    return GVB_DBMS_ERROR;
  }
  int fetched = 0;
  status = db_execute_fetch(&statement.handle, 1, 1, &fetched);
  // The outcomes are kept apart for the caller: a missing table keeps its own code, no row becomes
  // DB_VERSION_NOEXIST, and other failures are stored and answered as GVB_DBMS_ERROR.
  if (status == DB_TABLE_NOEXIST) return DB_TABLE_NOEXIST;
  if (status == DB_END_OF_DATA) return DB_VERSION_NOEXIST;
  if (status != 0) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  fill(version, name, owner, id, state_bits, state, description, parent_name, parent_owner, parent_id, created,
       indicators);
  return 0;
}

}  // namespace

extern "C" {

// Type 1 opens and then runs on into the delivery code, so an open and a next hand out their row
// in the same way. A type other than 1 and 3 acts as a next. The record is written only when a row
// is delivered.
int DB_version_scan(DB_INSTANCE* instance, int type, const char* condition, VERSION* version) {
  auto* scan = catalog_scan<CatalogVersionScan>(instance, kCatalogVersionScan);
  if (!scan) return DB_CATALOG_NO_MEMORY;
  if (type == 3) {
    scan->close();
    return 0;
  }
  if (type == 1) {
    // An open on an open scan restarts it: the statement is freed, while the block is kept and
    // zeroed so that no cell or indicator of the former query survives.
    if (scan->open) {
      db_free_stmt(&scan->statement);
      scan->open = false;
      std::memset(scan->block, 0, sizeof(VersionBlock));
    } else {
      scan->block = static_cast<VersionBlock*>(GVS_buffer_alloc(sizeof(VersionBlock)));
      if (!scan->block) return DB_CATALOG_NO_MEMORY;
    }
    // A condition such as state_id = 5 follows WHERE as it stands. With null the text ends in
    // blanks and selects every row.
    std::string text = std::string("SELECT name,owner,version_id,status,state_id,description,       "
                                   "parent_name,parent_owner,parent_version_id,       creation_time FROM   GVB.versions ") +
                       (condition ? "WHERE" : " ") + " " + (condition ? condition : " ");
    int status = db_prepare_cursor(nullptr, &scan->statement, text.c_str(), 0);
    if (status != 0) {
      scan->close();
      return status;
    }
    VersionBlock* b = scan->block;
    const Column columns[10] = {{SQL_C_CHAR, b->name, sizeof b->name[0]},
                                {SQL_C_CHAR, b->owner, sizeof b->owner[0]},
                                {SQL_C_LONG, b->version_id, sizeof(SQLINTEGER)},
                                {SQL_C_LONG, b->status, sizeof(SQLINTEGER)},
                                {SQL_C_LONG, b->state_id, sizeof(SQLINTEGER)},
                                {SQL_C_CHAR, b->description, sizeof b->description[0]},
                                {SQL_C_CHAR, b->parent_name, sizeof b->parent_name[0]},
                                {SQL_C_CHAR, b->parent_owner, sizeof b->parent_owner[0]},
                                {SQL_C_LONG, b->parent_version_id, sizeof(SQLINTEGER)},
                                {SQL_C_TIMESTAMP, b->creation_time, sizeof(TIMESTAMP_STRUCT)}};
    if (bind_columns(scan->statement, columns, &b->indicators[0][0], kBlockRows) != SQL_SUCCESS) return scan->failure();
    scan->end = false;
    scan->total = 0;
    if (scan->fetch(true) != 0) return scan->failure();
    // Set only after the first block has arrived, so an open that failed earlier does not pass the
    // test below.
    scan->open = true;
  }
  if (!scan->open) return DB_CATALOG_NO_SCAN;
  // left counts the block's undelivered rows and index points at the next one. A new block is
  // fetched only when this one is used up and the end has not been seen; otherwise the row comes
  // from memory.
  if (scan->left == 0 && !scan->end && scan->fetch(false) != 0) return scan->failure();
  // An open whose condition matches nothing ends here too: the same call answers DB_CATALOG_END
  // and closes the scan.
  if (scan->left == 0) {
    scan->close();
    return DB_CATALOG_END;
  }
  VersionBlock* b = scan->block;
  int i = scan->index;
  SQLLEN nulls[10];
  // Gathers row i's indicators from their columns into the flat order that fill expects: for row
  // 3, indicators[5][3] becomes nulls[5].
  for (int c = 0; c < 10; ++c) nulls[c] = b->indicators[c][i];
  fill(version, b->name[i], b->owner[i], b->version_id[i], b->status[i], b->state_id[i], b->description[i],
       b->parent_name[i], b->parent_owner[i], b->parent_version_id[i], b->creation_time[i], nulls);
  ++scan->index;
  --scan->left;
  return 0;
}

int DB_version_get_by_name(DB_INSTANCE* instance, const char* owner, const char* name, VERSION* version) {
  // Both texts are parameters: neither can change the statement.
  char upper_owner[33];
  // A null owner is taken as empty, and one longer than 32 characters is cut.
  std::snprintf(upper_owner, sizeof upper_owner, "%s", owner ? owner : "");
  db_to_upper(instance, upper_owner, 32);
  // The texts must keep the order of the markers: the owner binds to the first, the name to the
  // second.
  return version_get_where("owner = ? AND name = ?", {upper_owner, name ? name : ""}, version);
}

int DB_version_get_by_id(DB_INSTANCE*, int version_id, VERSION* version) {
  char condition[40];
  // A %d number has at most 11 characters, so the longest condition is 24 and fits. It holds no
  // marker, hence the empty list of texts.
  std::snprintf(condition, sizeof condition, "version_id = %d", version_id);
  return version_get_where(condition, {}, version);
}

// Of the twelve markers nine are inputs, one brings back the name and two carry the messages. The
// record's owner and creation time are not sent. name_used must have room for 64 bytes and is
// written only on success.
int DB_sp_versions_def_insert(DB_INSTANCE*, const VERSION* version, int make_unique, char* name_used) {
  ProcedureCall call("gvb_insert_version", "call %s(?,?,?,?,?,?,?,?,?,?,?,?) ");
  if (call.prepare() != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  char new_name[65] = {0};
  SQLLEN new_name_length = 0;
  call.in_text(version->version_name, 64, false);
  call.in_int(static_cast<int32_t>(version->access));
  call.in_int(version->version_id);
  call.in_int(version->state_id);
  call.in_text(version->description, 64, false);
  call.in_text(version->parent_name, 64, false);
  call.in_text(version->parent_owner, 32, false);
  // The second argument is true for a parent id of 0, the value that fill leaves when the column
  // is NULL.
  call.in_int(version->parent_version_id, version->parent_version_id == 0);
  // Any non-zero make_unique is sent as 1, and zero as 2.
  call.in_int(make_unique ? 1 : 2);
  call.out_text(new_name, sizeof new_name, &new_name_length);
  call.message_outputs(true);
  int status = call.execute("Error executing stored procedure gvb.insert_version");
  if (status != 0) return status;
  // A NULL name comes back with a negative length and gives an empty text. The upper bound leaves
  // room for the terminator in the caller's 64 bytes.
  size_t length = new_name_length > 0 ? std::min<size_t>(static_cast<size_t>(new_name_length), 63) : 0;
  std::snprintf(name_used, 64, "%.*s", static_cast<int>(length), new_name);
  return 0;
}

// Sends ten inputs and the two message outputs. The binding calls carry no positions, so their
// order must match the procedure's parameters; here the ids of the version and its parent come
// last, unlike in the insert.
int DB_sp_versions_def_update(DB_INSTANCE*, const VERSION* version) {
  ProcedureCall call("gvb_update_version", "call %s(?,?,?,?,?,?,?,?,?,?,?,?) ");
  int status = call.prepare();
  if (status != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return status;
  }
  call.in_text(version->version_name, 64, false);
  call.in_text(version->version_owner, 32, false);
  call.in_int(static_cast<int32_t>(version->access));
  call.in_int(version->state_id);
  call.in_text(version->description, 64, true);
  call.in_text(version->parent_name, 64, false);
  call.in_text(version->parent_owner, 32, false);
  // The record holds the time in seconds, as fill stored it, so it is turned into a timestamp
  // again before it is sent.
  call.in_timestamp(catalog_timestamp_of(static_cast<std::time_t>(version->creation_time)));
  call.in_int(version->version_id);
  call.in_int(version->parent_version_id);
  call.message_outputs(false);
  return call.execute("Error executing stored procedure gvb.update_version");
}

// Unlike DB_version_get_by_name, this does not upper-case the owner.
int DB_sp_versions_def_rename(DB_INSTANCE*, const char* owner, const char* name, const char* new_name) {
  ProcedureCall call("gvb_rename_version", "call %s(?,?,?,?,?) ");
  int status = call.prepare();
  if (status != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return status;
  }
  call.in_text(owner, 32, true);
  call.in_text(name, 64, true);
  call.in_text(new_name, 64, true);
  call.message_outputs(false);
  return call.execute("Error executing stored procedure gvb.version_util.rename_version");
}

int DB_sp_versions_def_delete(DB_INSTANCE*, const char* owner, const char* name) {
  ProcedureCall call("gvb_delete_version", "call %s(?,?,?) ");
  int status = call.prepare();
  if (status != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return status;
  }
  // The procedure takes a single text, OWNER.NAME. A null part becomes empty, but the dot stays.
  std::string qualified = std::string(owner ? owner : "") + "." + (name ? name : "");
  call.in_text(qualified.c_str(), qualified.size(), false);
  call.message_outputs(true);
  return call.execute("Error executing stored procedure gvb.delete_version");
}

// Sends the state that the record holds together with the new one. The record is const and keeps
// the old state afterwards, so a caller that goes on using it must set state_id itself.
int DB_sp_versions_def_change_state(DB_INSTANCE*, const VERSION* version, int new_state_id) {
  ProcedureCall call("gvb_change_v_state", "call %s(?,?,?,?,?)");
  int status = call.prepare();
  if (status != 0) return status;
  std::string qualified = std::string(version->version_owner) + "." + version->version_name;
  call.in_text(qualified.c_str(), 128, false);
  call.in_int(version->state_id);
  call.in_int(new_state_id);
  call.message_outputs(false);
  return call.execute("Error executing stored procedure gvb.change_version_state");
}

// This and the three functions below touch no catalogue data; the DB_sp_versions_def_ functions
// with the same endings do the work.
int DB_versions_def_change_state(void) {
  std::fputs("Obsolete function DB_versions_def_change_state() called!", stderr);
  return -1;
}
int DB_versions_def_delete(void) {
  std::fputs("Obsolete function DB_versions_def_delete() called!", stderr);
  return -1;
}
int DB_versions_def_rename(void) {
  std::fputs("Obsolete function DB_versions_def_rename() called!", stderr);
  return -1;
}
int DB_versions_def_update(void) {
  std::fputs("Obsolete function DB_versions_def_update() called!", stderr);
  return -1;
}

}  // extern "C"
