/*
 * Runs the catalogue's stored procedures, turns DBMS failures into status codes with an extended
 * error, and keeps open scans attached to their instance. A ProcedureCall expands its CALL text
 * when built; prepare must come next, because binding needs the statement, then the parameters in
 * marker order, then execute. Input values are copied into the object and outputs point at the
 * caller's variables; the CLI reads and writes these addresses at execution. After rebind the
 * parameters can be added again for another run of the same statement.
 */
#include "svrsys/catalog/catalog_call.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "svrsys/db_context.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_dbtune.h"
#include "svrsys/db_names.h"
#include "system/gvb_status.h"

namespace {

void release_scans(void* record) {
  auto* scans = static_cast<CatalogScans*>(record);
  // A kind that was not asked for has neither pointer, and one whose allocation failed has a
  // release function but no scan, so both are tested.
  for (int kind = 0; kind < kCatalogScanKinds; ++kind)
    if (scans->scans[kind] && scans->release[kind]) scans->release[kind](scans->scans[kind]);
  delete scans;
}

}  // namespace

CatalogScans* catalog_scans(DB_INSTANCE* instance) {
  if (!instance) instance = db_current_instance();
  if (!instance) return nullptr;
  // If memory runs out the pointer stays null, and the next call tries again.
  if (!instance->catalog_scans) {
    instance->catalog_scans = new (std::nothrow) CatalogScans{};
    instance->catalog_scans_free = release_scans;
  }
  return static_cast<CatalogScans*>(instance->catalog_scans);
}

uint32_t catalog_seconds_of(const TIMESTAMP_STRUCT& value) {
  std::tm broken{};
  db_cli_date_to_tm(&value, &broken, SQL_C_TIMESTAMP);
  return static_cast<uint32_t>(std::mktime(&broken));
}

TIMESTAMP_STRUCT catalog_timestamp_of(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  TIMESTAMP_STRUCT value{};
  db_tm_to_cli_date(&local, &value, SQL_C_TIMESTAMP);
  return value;
}

TIMESTAMP_STRUCT catalog_timestamp_now() { return catalog_timestamp_of(std::time(nullptr)); }

int catalog_prepare_failure(SQLHSTMT* statement, int status) {
  DB_CLI_ERROR record = db_get_diag_rec(statement, SQL_ERROR);
  return db_status_of_diag(&record, DB_DIAG_TABLE_MISSING, status);
}

std::string catalog_business_table(const REGISTRATION* r) {
  char name[256];
  DB_table_make_name(r->database_name, r->owner, r->table_name, name);
  return name;
}

int catalog_change_failure(int status) {
  if (status == DB_TABLE_NOEXIST || status == DB_NO_PERMISSIONS) return status;
  DB_XERR* xerr = db_instance_xerr();
  xerr->error_code = GVB_DBMS_ERROR;
  xerr->dbms_code = status;
  return GVB_DBMS_ERROR;
}

int catalog_prepare(SQLHSTMT* statement, const char* text) {
  int status = db_prepare_cursor(nullptr, statement, text, 0);
  if (status == 0) return 0;
  DB_CLI_ERROR record = db_get_diag_rec(statement, SQL_ERROR);
  db_set_instance_xerr(record);
  return db_status_of_diag(&record, DB_DIAG_TABLE_MISSING, GVB_DBMS_ERROR);
}

void catalog_store_error(SQLHSTMT* statement, SQLRETURN rc) { db_set_instance_xerr(db_get_diag_rec(statement, rc)); }

ProcedureCall::ProcedureCall(const char* procedure, const char* call_template) {
  char name[160];
  db_make_procedure_name(db_current_instance(), procedure, 0, name);
  designator_ = name;
  char text[512];
  std::snprintf(text, sizeof text, call_template, name);
  text_ = text;
}

ProcedureCall::~ProcedureCall() { db_free_stmt(&statement_); }

int ProcedureCall::prepare() { return db_prepare_cursor(nullptr, &statement_, text_.c_str(), 0); }

// Only the position and the kept bind result are reset. Values of earlier rounds stay in the
// deques until the object is destroyed, so a call that is rebound many times keeps growing.
void ProcedureCall::rebind() {
  position_ = 0;
  failed_ = SQL_SUCCESS;
}

SQLLEN* ProcedureCall::indicator(SQLLEN value) {
  // A deque does not move its elements when one is added at the end, so addresses bound earlier
  // stay valid; a growing vector would break them.
  indicators_.push_back(value);
  return &indicators_.back();
}

SQLRETURN ProcedureCall::bind(SQLSMALLINT direction, SQLSMALLINT c_type, SQLSMALLINT sql_type, SQLULEN size,
                              void* value, SQLLEN buffer_length, SQLLEN* indicator_cell) {
  if (failed_ != SQL_SUCCESS) return failed_;
  ++position_;
  SQLRETURN rc =
      SQLBindParameter(statement_, position_, direction, c_type, sql_type, size, 0, value, buffer_length, indicator_cell);
  if (rc != SQL_SUCCESS) failed_ = rc;
  return rc;
}

void ProcedureCall::in_int(int32_t value, bool null) {
  ints_.push_back(value);
  bind(SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, &ints_.back(), 0, indicator(null ? SQL_NULL_DATA : 0));
}

void ProcedureCall::in_text(const char* text, SQLULEN column_size, bool null_when_empty) {
  // A null pointer is stored as an empty text, so it too goes as NULL when null_when_empty is set,
  // and as a zero-length value otherwise.
  texts_.emplace_back(text ? text : "");
  bool null = null_when_empty && texts_.back().empty();
  bind(SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, column_size, texts_.back().data(), 0,
       indicator(null ? SQL_NULL_DATA : SQL_NTS));
}

void ProcedureCall::in_timestamp(const TIMESTAMP_STRUCT& value) {
  times_.push_back(value);
  bind(SQL_PARAM_INPUT, SQL_C_TIMESTAMP, SQL_TIMESTAMP, 26, &times_.back(), 0, indicator(0));
}

void ProcedureCall::out_int(int32_t* target) {
  bind(SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, target, 0, indicator(0));
}

void ProcedureCall::out_text(char* buffer, SQLLEN size, SQLLEN* returned_length) {
  bind(SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, static_cast<SQLULEN>(size), buffer, size, returned_length);
}

// Takes two markers, the code first and the message second, so it must be called where the CALL
// text has them.
void ProcedureCall::message_outputs(bool in_out) {
  bind(in_out ? SQL_PARAM_INPUT_OUTPUT : SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, &message_code_, 0,
       indicator(0));
  bind(SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 512, message_, 512, &message_length_);
}

int ProcedureCall::execute(const char* fixed_message) {
  // Cleared before each run so that nothing of an earlier execution is taken for this one's
  // answer.
  message_code_ = 0;
  std::memset(message_, 0, sizeof message_);
  message_length_ = 0;
  SQLRETURN rc = failed_;
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement_);
  cli_failed_ = !SQL_SUCCEEDED(rc);
  if (cli_failed_) {
    catalog_store_error(&statement_, rc);
    return GVB_DBMS_ERROR;
  }
  if (message_code_ == 0) return 0;
  int code = db_procedure_failure(message_code_, fixed_message, designator_.c_str());
  // A NULL message has a negative length and is passed over. The CLI may report the full length of
  // a text it had to cut, so a length of 700 is limited to 512 before it becomes the print
  // precision.
  if (message_length_ > 0 && message_[0]) {
    size_t length = std::min<size_t>(static_cast<size_t>(message_length_), sizeof message_ - 1);
    DB_XERR* xerr = db_instance_xerr();
    std::snprintf(xerr->second_text, sizeof xerr->second_text, "%.*s", static_cast<int>(length), message_);
  }
  return code;
}
