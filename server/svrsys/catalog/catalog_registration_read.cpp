/*
 * Looks up one registration row, by owner and table name or by id, in whatever unit of work the
 * caller has open. Both entry points pass a WHERE condition and a lambda that binds its parameters
 * to one shared template, which prepares the select, binds the columns, executes, fetches and
 * copies the result out. The caller's record is assigned after a successful fetch, so on a failure
 * status it still holds what it held before.
 */
#include "svrsys/catalog/catalog_registration_read.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "svrsys/catalog/catalog_call.h"
#include "svrsys/db_context.h"
#include "svrsys/db_core.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"

namespace {

// Reads the one row the condition selects; the parameters are bound by the caller's binder.
template <class Bind>
int read_one(const char* condition, REGISTRATION* out, Bind bind) {
  char registry[160];
  db_make_registry_table_name(db_current_instance(), registry);
  const std::string text = std::string("SELECT registration_id,database_name,table_name,owner,rowid_column,"
                                       "description,object_flags,registration_date,config_keyword,minimum_id,"
                                       "imv_view_name FROM ") +
                           registry + " WHERE " + condition;
  DbStatement statement;
  if (db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0) != 0) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  REGISTRATION r{};
  SQLINTEGER id = 0, flags = 0, date = 0, minimum = 0;
  SQLLEN indicators[11] = {0};
  struct {
    SQLSMALLINT type;
    void* buffer;
    SQLLEN size;
  } columns[11] = {{SQL_C_LONG, &id, 0},
                   {SQL_C_CHAR, r.database_name, sizeof r.database_name},
                   {SQL_C_CHAR, r.table_name, sizeof r.table_name},
                   {SQL_C_CHAR, r.owner, sizeof r.owner},
                   {SQL_C_CHAR, r.rowid_column, sizeof r.rowid_column},
                   {SQL_C_CHAR, r.description, sizeof r.description},
                   {SQL_C_LONG, &flags, 0},
                   {SQL_C_LONG, &date, 0},
                   {SQL_C_CHAR, r.config_keyword, sizeof r.config_keyword},
                   {SQL_C_LONG, &minimum, 0},
                   {SQL_C_CHAR, r.imv_view_name, sizeof r.imv_view_name}};
  // The binder hands ODBC the addresses of variables in the calling function, and ODBC reads them
  // at SQLExecute. They are still alive then, because this function executes before it returns.
  SQLRETURN rc = bind(statement.handle);
  for (SQLUSMALLINT i = 0; i < 11 && rc == SQL_SUCCESS; ++i)
    rc = SQLBindCol(statement.handle, i + 1, columns[i].type, columns[i].buffer, columns[i].size, &indicators[i]);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  if (SQL_SUCCEEDED(rc)) rc = SQLFetch(statement.handle);
  // A missing row is an ordinary answer, so no error record is stored for it.
  if (rc == SQL_NO_DATA) return DB_REGISTRATION_NOT_FOUND;
  if (!SQL_SUCCEEDED(rc)) {
    catalog_store_error(&statement.handle, rc);
    return GVB_DBMS_ERROR;
  }
  // ODBC reports NULL through the indicator alone, so NULL text becomes an empty string here.
  // Indicators 6 and 9 do the same below for object_flags and minimum_id; these indexes follow the
  // select list.
  for (int i = 0; i < 11; ++i)
    if (indicators[i] == SQL_NULL_DATA && columns[i].type == SQL_C_CHAR) static_cast<char*>(columns[i].buffer)[0] = '\0';
  std::memcpy(&r.tag, "ReG", 4);
  r.registration_id = id;
  r.object_flags = indicators[6] == SQL_NULL_DATA ? 0 : flags;
  r.registration_date = static_cast<uint32_t>(date);
  // A NULL minimum id reads as 0 here, whereas record_of in catalog_registrations.cpp turns it
  // into 1.
  r.minimum_id = indicators[9] == SQL_NULL_DATA ? 0 : static_cast<uint32_t>(minimum);
  *out = r;
  return 0;
}

}  // namespace

extern "C" int DB_registration_read_by_name(DB_INSTANCE*, const char* owner, const char* table, REGISTRATION* out) {
  // One byte more than the 32 and 160 characters bound below, for the terminator; a longer name is
  // cut.
  char o[33] = {0}, t[161] = {0};
  std::snprintf(o, sizeof o, "%s", owner);
  std::snprintf(t, sizeof t, "%s", table);
  SQLLEN lengths[2] = {SQL_NTS, SQL_NTS};
  return read_one("upper(owner) = upper(?) AND upper(table_name) = upper(?)", out, [&](SQLHSTMT statement) {
    SQLRETURN rc = SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 32, 0, o, 0, &lengths[0]);
    if (rc == SQL_SUCCESS)
      rc = SQLBindParameter(statement, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 160, 0, t, 0, &lengths[1]);
    return rc;
  });
}

extern "C" int DB_registration_read_by_id(DB_INSTANCE*, int32_t id, REGISTRATION* out) {
  SQLINTEGER key = id;
  SQLLEN length = 0;
  return read_one("registration_id = ?", out, [&](SQLHSTMT statement) {
    return SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &key, 0, &length);
  });
}
