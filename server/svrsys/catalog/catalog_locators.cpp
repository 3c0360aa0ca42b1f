/*
 * Reads and writes locators, each a row of the locators table with its properties as rows of the
 * metadata table. Reads share one outer-join select: run_select binds and fetches, copy_row takes
 * the locator's columns, gather collects the property pairs and attach turns them into the
 * record's two string arrays. The locator row is inserted, updated and deleted by stored
 * procedures, the property rows by the metadata functions. Tables refer to a locator through
 * metadata rows of object type 1 that hold its id as text, and a delete looks these up before it
 * removes them.
 */
#include "svrsys/catalog/catalog_locators.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "svrsys/catalog/catalog_call.h"
#include "svrsys/catalog/catalog_metadata.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/db_context.h"
#include "svrsys/db_core.h"
#include "svrsys/db_ids.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "system/gvs_debug.h"
#include "system/gvs_filter.h"

namespace {

// The object_type of the metadata rows that carry a locator's properties. Some queries below write
// the same 2 as a literal, so the two must change together.
constexpr int kPropertyObject = 2;
constexpr int kTableObject = 1;

// The maker is given no buffer size, so the name it writes must fit 160 bytes with its terminator.
std::string table_of(void (*maker)(char*)) {
  char name[160];
  maker(name);
  return name;
}
// Stands apart from table_of because this maker also takes the instance.
std::string registry_table() {
  char name[160];
  db_make_registry_table_name(db_current_instance(), name);
  return name;
}

// The select of locators with their property rows; the property test sits in the join, so a
// locator without properties is found too.
std::string locator_select(const std::string& condition) {
  // The column order is a contract with run_select, which binds by position, and with the code
  // that reads indicators by index. A locator with three properties comes as three rows that
  // repeat its own columns; one without properties comes as a single row with NULL in the last
  // three columns. The condition is appended as it is, so it must start with a space and its own
  // keyword.
  return "SELECT l.locator_id, l.name, l.owner, l.category, l.type, l.description, m.property, m.prop_value, "
         "m.record_id FROM " +
         table_of(db_make_locators_table_name) + " AS l LEFT OUTER JOIN " + table_of(db_make_metadata_table_name) +
         " AS m ON l.name = m.object_name AND l.owner = m.object_owner AND m.object_type = " +
         std::to_string(kPropertyObject) + condition;
}

// Parallel lists: values[i] belongs to names[i], and gather adds to both at once.
struct Properties {
  std::vector<std::string> names, values;
};

// Moves the gathered properties into the record's two string arrays; -12 without memory.
int attach(locator* record, Properties& gathered) {
  record->num_properties = static_cast<int32_t>(gathered.names.size());
  // Both pointers are null before the first allocation, so release can be called on a record
  // whatever point attach reached.
  record->property_names = record->property_values = nullptr;
  if (record->num_properties == 0) return 0;
  // The values are allocated only once the names have succeeded; the failure branch therefore
  // gives back the names and resets the count, leaving a record without properties.
  if (GVS_allocate_string_array(&record->property_names, record->num_properties, GV_LOCATOR_PROPERTY_NAME_SIZE) != 0 ||
      GVS_allocate_string_array(&record->property_values, record->num_properties, GV_LOCATOR_PROPERTY_VALUE_SIZE) != 0) {
    std::free(record->property_names);
    record->property_names = nullptr;
    record->num_properties = 0;
    return DB_CATALOG_NO_MEMORY;
  }
  for (int i = 0; i < record->num_properties; ++i) {
    // The strings come out of LocatorRow's 33- and 256-byte buffers, the sizes the header gives
    // for these arrays, so the copy shortens nothing.
    std::snprintf(record->property_names[i], GV_LOCATOR_PROPERTY_NAME_SIZE, "%s", gathered.names[i].c_str());
    std::snprintf(record->property_values[i], GV_LOCATOR_PROPERTY_VALUE_SIZE, "%s", gathered.values[i].c_str());
  }
  // Emptied for the next locator: DB_locator_get_info_list gathers into the same object for one
  // locator after another.
  gathered = Properties{};
  return 0;
}

// Frees the arrays and not the record itself. Pointers and count are reset, so a second call does
// nothing.
void release(locator* record) {
  std::free(record->property_names);
  std::free(record->property_values);
  record->property_names = record->property_values = nullptr;
  record->num_properties = 0;
}

// Runs the select with the texts bound and hands every row to `row` (which answers a status
// to stop with, or 0).
struct LocatorRow {
  // Buffers for one fetched row, bound once and overwritten by each fetch. indicators[i] belongs
  // to the select's column i counted from 0: [6] is the property name and [7] its value.
  SQLINTEGER id = 0, type = 0, record_id = 0;
  char name[33] = {0}, owner[33] = {0}, category[33] = {0}, description[65] = {0}, property[33] = {0},
       value[256] = {0};
  SQLLEN indicators[9] = {0};
};

// Gives 0 once the cursor is exhausted, also when there was no row, so a caller must notice an
// empty result itself. The texts are taken by value because the driver keeps their addresses until
// SQLExecute, and this function's own copy lasts that long. The row passed to the callback is
// reused, so the callback must copy what it keeps.
template <typename OnRow>
int run_select(const std::string& text, std::vector<std::string> texts, OnRow on_row) {
  DbStatement statement;
  int status = db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0);
  if (status != 0) {
    if (status == GVB_DBMS_ERROR) return status;
    catalog_store_error(&statement.handle, SQL_ERROR);
    return status;
  }
  LocatorRow row;
  // SQL_NTS lets the driver find each text's length by its terminator. The vector has its final
  // size here, so the addresses bound below stay valid.
  std::vector<SQLLEN> text_indicators(texts.size(), SQL_NTS);
  SQLRETURN rc = SQL_SUCCESS;
  // A marker's number is its position from 1. The column size is at least 1, since an empty text
  // would otherwise ask for a VARCHAR of size 0.
  for (size_t i = 0; i < texts.size() && rc == SQL_SUCCESS; ++i)
    rc = SQLBindParameter(statement.handle, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                          std::max<SQLULEN>(texts[i].size(), 1), 0, texts[i].data(), 0, &text_indicators[i]);
  // In the order of the select list. The integers give size 0 because the driver ignores the
  // buffer length for fixed-length types.
  struct {
    SQLSMALLINT type;
    void* buffer;
    SQLLEN size;
  } columns[9] = {{SQL_C_LONG, &row.id, 0},           {SQL_C_CHAR, row.name, sizeof row.name},
                  {SQL_C_CHAR, row.owner, sizeof row.owner}, {SQL_C_CHAR, row.category, sizeof row.category},
                  {SQL_C_LONG, &row.type, 0},         {SQL_C_CHAR, row.description, sizeof row.description},
                  {SQL_C_CHAR, row.property, sizeof row.property}, {SQL_C_CHAR, row.value, sizeof row.value},
                  {SQL_C_LONG, &row.record_id, 0}};
  for (SQLUSMALLINT i = 0; i < 9 && rc == SQL_SUCCESS; ++i)
    rc = SQLBindCol(statement.handle, i + 1, columns[i].type, columns[i].buffer, columns[i].size, &row.indicators[i]);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  // A failed bind or execute skips the loop and reaches the error handling below with its own
  // return code.
  while (SQL_SUCCEEDED(rc)) {
    // The driver leaves a bound buffer untouched when the column is NULL, so without this a row
    // could still show the property of the row before it.
    std::memset(row.property, 0, sizeof row.property);
    std::memset(row.value, 0, sizeof row.value);
    rc = SQLFetch(statement.handle);
    if (rc == SQL_NO_DATA) return 0;
    if (!SQL_SUCCEEDED(rc)) break;
    // A non-zero answer ends the fetch and becomes the result; no DBMS error is stored, since the
    // statement itself did not fail.
    if (int stop = on_row(row); stop != 0) return stop;
  }
  catalog_store_error(&statement.handle, rc);
  return GVB_DBMS_ERROR;
}

// 0, or DB_CATALOG_TEXT_TOO_LONG when a stored text does not fit the record.
int copy_row(locator* record, const LocatorRow& row) {
  record->id = row.id;
  record->type = row.type;
  // Passes each column's indicator along with its text. The chain stops at the first text that
  // does not fit and leaves the later fields as they were, so after a failure the record must not
  // be used.
  const bool fits = catalog_copy_text(record->name, sizeof record->name, row.name, row.indicators[1]) &&
                    catalog_copy_text(record->owner, sizeof record->owner, row.owner, row.indicators[2]) &&
                    catalog_copy_text(record->category, sizeof record->category, row.category, row.indicators[3]) &&
                    catalog_copy_text(record->description, sizeof record->description, row.description,
                                      row.indicators[5]);
  return fits ? 0 : DB_CATALOG_TEXT_TOO_LONG;
}

void gather(Properties& gathered, const LocatorRow& row) {
  // A NULL property name is the outer join's sign for a locator without property rows. A property
  // whose value is NULL is kept, with an empty value.
  if (row.indicators[6] == SQL_NULL_DATA) return;
  gathered.names.emplace_back(row.property);
  gathered.values.emplace_back(row.indicators[7] == SQL_NULL_DATA ? "" : row.value);
}

// One locator by the condition with its texts.
int get_one(const std::string& condition, std::vector<std::string> texts, locator* record) {
  *record = locator{};
  Properties gathered;
  // The rows found are taken as one locator's: its columns are copied again from each row, while
  // the property pairs add up in record id order.
  int status = run_select(locator_select(condition + " ORDER BY m.record_id"), std::move(texts),
                          [&](const LocatorRow& row) {
                            if (int status = copy_row(record, row); status != 0) return status;
                            gather(gathered, row);
                            return 0;
                          });
  if (status != 0) return status;
  // run_select gives 0 for an empty result too. copy_row fills the owner from the row, so an owner
  // that is still empty means that no locator was found.
  if (!record->owner[0]) return DB_LOCATOR_NOEXIST;
  // Up to here the record's array pointers are null, so the failures above leave the caller
  // nothing to free.
  return attach(record, gathered);
}

// The record ids that an id query selects (no text parameters).
int select_ids(const std::string& text, std::vector<std::string> texts, std::vector<int>& ids) {
  // The texts fill the query's markers in order. Ids are appended to what the list already holds;
  // finding none is still 0, and after a failure the list may hold the ids fetched before it.
  DbStatement statement;
  int status = db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0);
  if (status != 0) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  SQLINTEGER id = 0;
  SQLLEN indicator = 0;
  std::vector<SQLLEN> text_indicators(texts.size(), SQL_NTS);
  SQLRETURN rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &id, 0, &indicator);
  for (size_t i = 0; i < texts.size() && rc == SQL_SUCCESS; ++i)
    rc = SQLBindParameter(statement.handle, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                          std::max<SQLULEN>(texts[i].size(), 1), 0, texts[i].data(), 0, &text_indicators[i]);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  while (SQL_SUCCEEDED(rc)) {
    rc = SQLFetch(statement.handle);
    if (rc == SQL_NO_DATA) return 0;
    if (SQL_SUCCEEDED(rc)) ids.push_back(id);
  }
  catalog_store_error(&statement.handle, rc);
  return GVB_DBMS_ERROR;
}

// The locator procedure's call for an insert or update, then msgCode mapped.
int call_locator_procedure(const locator* record, bool insert) {
  // The insert has eight markers and fills six with id, name, category, type, description and
  // owner; the update has seven and fills five. Each leaves two for message_outputs, so a new
  // argument needs a new marker in both texts.
  ProcedureCall call(insert ? "gvb_insert_locator" : "gvb_update_locator",
                     insert ? "call %s(?,?,?,?,?,?,?,?)" : "call %s(?,?,?,?,?,?,?)");
  if (int status = call.prepare(); status != 0) return status;
  call.in_int(record->id);
  call.in_text(record->name, 32, false);
  call.in_text(record->category, 32, false);
  call.in_int(record->type);
  call.in_text(record->description, 64, true);
  // An update passes no owner, so it cannot move a locator to another one.
  if (insert) call.in_text(record->owner, 32, false);
  call.message_outputs(false);
  return call.execute(insert ? "Error executing stored procedure gvb.insert_locator"
                             : "Error executing stored procedure gvb.update_locator");
}

// Writes the properties as METADATA rows of the locator; record ids of 0 become the ids the
// procedure drew.
int write_properties(DB_INSTANCE* instance, const locator* record, int* record_ids, char** names,
                     char** values) {
  // record_ids, names and values must each hold num_properties entries. The rows are
  // value-initialised, so the fields not set below hold no leftovers.
  std::vector<METADATA> rows(static_cast<size_t>(record->num_properties));
  for (int i = 0; i < record->num_properties; ++i) {
    METADATA& m = rows[static_cast<size_t>(i)];
    m.record_id = record_ids[i];
    std::snprintf(m.object_name, sizeof m.object_name, "%s", record->name);
    std::snprintf(m.object_owner, sizeof m.object_owner, "%s", record->owner);
    m.object_type = kPropertyObject;
    std::snprintf(m.class_name, sizeof m.class_name, "%s", DB_LOCATOR_CLASS);
    std::snprintf(m.property, sizeof m.property, "%s", names[i]);
    std::snprintf(m.prop_value, sizeof m.prop_value, "%s", values[i]);
  }
  METADATA* array = rows.data();
  const int status = DB_sp_metadata_def_insert(instance, &array, record->num_properties);
  // Copied back after a failure as well, because the callers then use these ids to remove the rows
  // that were written.
  for (int i = 0; i < record->num_properties; ++i) record_ids[i] = rows[static_cast<size_t>(i)].record_id;
  return status;
}

// Deletes the rows by id, keeping the first failure's extended error.
void remove_rows_quietly(DB_INSTANCE* instance, std::vector<int> ids) {
  // The delete may store an error of its own; putting the saved one back keeps the failure that
  // led here. The delete's status is dropped for the same reason.
  DB_XERR saved = *db_instance_xerr();
  DB_sp_metadata_def_delete(instance, static_cast<int>(ids.size()), ids.data());
  *db_instance_xerr() = saved;
}

}  // namespace

extern "C" {

// Compares ids as text, because the property value is a text column. For locator 7, a table with
// the single reference '7' gives 1, one with '7' and '9' gives 0, and one without references gives
// 1.
int db_table_has_no_other_locator(const char* table_name, const char* owner, int locator_id, int* result) {
  std::vector<int> ids;
  int status = select_ids("SELECT record_id from " + table_of(db_make_metadata_table_name) +
                              " WHERE object_name = ? AND object_owner = ? AND object_type = 1 AND class_name = '" +
                              DB_LOCATOR_CLASS + "' AND property = '" + DB_LOCATOR_ID_PROPERTY + "' AND prop_value != '" +
                              std::to_string(locator_id) + "'",
                          {table_name, owner}, ids);
  // *result is left untouched on a failure, so a caller must look at the status first.
  if (status != 0) return GVB_DBMS_ERROR;
  *result = ids.empty() ? 1 : 0;
  return 0;
}

// Splits at the last dot: GIS.ROADS asks for ROADS of GIS, and A.B.C takes A.B as the owner. Only
// the owner is upper-cased; the object name must match as stored. A null name is treated as an
// empty one.
int DB_locator_get_info(DB_INSTANCE* instance, const char* name, locator* record) {
  std::string text = name ? name : "";
  std::string owner, object;
  size_t dot = text.rfind('.');
  if (dot == std::string::npos) {
    owner = db_current_user_name();
    object = text;
  } else {
    owner = text.substr(0, dot);
    object = text.substr(dot + 1);
  }
  // Longer parts than the columns hold name no locator; refused before any copy.
  if (owner.size() > 31 || object.size() > 31) return DB_LOCATOR_NOEXIST;
  // Both parts are at most 31 characters here, so the copy and the upper-casing stay within the 33
  // bytes.
  char upper_owner[33];
  std::snprintf(upper_owner, sizeof upper_owner, "%s", owner.c_str());
  db_to_upper(instance, upper_owner, 32);
  return get_one(" WHERE l.name = ? AND l.owner = ?", {object, upper_owner}, record);
}

int DB_locator_get_info_by_id(DB_INSTANCE*, int locator_id, locator* record) {
  // The id is an integer turned into digits, so it can stand in the text without a marker.
  return get_one(" WHERE l.locator_id = " + std::to_string(locator_id), {}, record);
}

int DB_locator_get_info_list(DB_INSTANCE*, const char* where, locator** list, int* count) {
  *list = nullptr;
  *count = 0;
  std::string condition;
  // A null or empty clause selects all locators. The parentheses make the caller's clause one
  // condition, closed before the ORDER BY that is added after it.
  const char* clause = db_sql_skip_where(where);
  if (clause && *clause) condition = std::string(" WHERE (") + clause + ")";
  std::vector<locator> records;
  Properties gathered;
  // Sorting by locator id first keeps the rows of one locator together, which the grouping below
  // depends on.
  int status = run_select(locator_select(condition + " ORDER BY l.locator_id,m.record_id"), {},
                          [&](const LocatorRow& row) {
                            // A new id closes the locator before it. With rows (5, a), (5, b), (7,
                            // NULL), the third row attaches a and b to locator 5 and then starts
                            // locator 7, for which nothing is gathered.
                            if (records.empty() || records.back().id != row.id) {
                              if (!records.empty() && attach(&records.back(), gathered) != 0) return DB_CATALOG_NO_MEMORY;
                              records.push_back(locator{});
                              if (int status = copy_row(&records.back(), row); status != 0) return status;
                            }
                            gather(gathered, row);
                            return 0;
                          });
  // The last locator has no following row to close it, so its properties are attached here.
  if (status == 0 && !records.empty() && attach(&records.back(), gathered) != 0) status = DB_CATALOG_NO_MEMORY;
  if (status == 0 && !records.empty()) {
    *list = static_cast<locator*>(std::calloc(records.size(), sizeof(locator)));
    if (!*list) status = DB_CATALOG_NO_MEMORY;
  }
  if (status != 0) {
    // Until the copy below, this vector's records own their arrays. Those not yet attached hold
    // null pointers, for which release does nothing.
    for (locator& r : records) release(&r);
    std::free(*list);
    *list = nullptr;
    return status;
  }
  // A shallow copy: the string arrays pass to the caller's list, and the vector frees nothing of
  // them when it goes. The caller then owns the list and both arrays of each entry.
  std::copy(records.begin(), records.end(), *list);
  *count = static_cast<int>(records.size());
  return 0;
}

int DB_sp_gvblocators_def_insert(DB_INSTANCE* instance, locator* record, int* record_ids, char** names, char** values) {
  // The locator row has to exist first: its id may come from the procedure, and the property rows
  // carry its name and owner.
  int status = call_locator_procedure(record, true);
  // An id of 0 was drawn by the procedure that made the row.
  if (status == 0 && record->id == 0) status = db_ids_last(DB_IDS_LOCATOR, &record->id);
  if (status != 0) return status;
  // Without properties the three arrays are not read, so they may then be null.
  if (record->num_properties <= 0) {
    db_commit();
    return 0;
  }
  status = write_properties(instance, record, record_ids, names, values);
  if (status != 0) {
    // The removal by id follows the rollback and so acts on property rows that the rollback did
    // not undo.
    db_rollback();
    std::vector<int> written(record_ids, record_ids + record->num_properties);
    remove_rows_quietly(instance, written);
    return status;
  }
  db_commit();
  return 0;
}

int DB_sp_gvblocators_def_update(DB_INSTANCE* instance, locator* record, int* record_ids, char** names,
                                 char** values) {
  // The current property rows, found by the name the locator has before the update.
  std::vector<int> old_ids;
  int status = select_ids("SELECT record_id FROM " + table_of(db_make_metadata_table_name) +
                              " WHERE object_type = 2 AND object_name = (select name from " +
                              table_of(db_make_locators_table_name) + " where locator_id = " +
                              std::to_string(record->id) + ") AND object_owner = ?",
                          {record->owner}, old_ids);
  if (status != 0) {
    GVS_print_debug(stderr, "S_execute_procedure metadata_delete_by_query error.\n");
    return status;
  }
  // From here the locator may carry a new name. The new property rows are written under
  // record->name, while old_ids still lists the rows under the former one.
  status = call_locator_procedure(record, false);
  if (status != 0) return status;  // the old properties stay
  if (record->num_properties > 0) {
    status = write_properties(instance, record, record_ids, names, values);
    if (status != 0) {
      db_rollback();
      remove_rows_quietly(instance, std::vector<int>(record_ids, record_ids + record->num_properties));
      return status;
    }
  }
  // An id that the caller passed in, and that is also an old row, must survive. With old ids 11,
  // 12, 13 and written ids 12 and 20, only 11 and 13 are deleted. The max turns a negative count
  // into an empty range.
  std::vector<int> keep(record_ids, record_ids + std::max(0, record->num_properties));
  std::erase_if(old_ids, [&](int id) { return std::find(keep.begin(), keep.end(), id) != keep.end(); });
  status = DB_sp_metadata_def_delete(instance, static_cast<int>(old_ids.size()), old_ids.data());
  if (status != 0) {
    GVS_print_debug(stderr, "S_execute_procedure metadata_delete_by_query error.\n");
    return status;
  }
  return 0;
}

// The three steps depend on their order. The reference rows lead to the affected tables, so they
// are read before they are deleted, and the property rows are found through the locator's name and
// owner, so the locator row goes last. On entry *registration_ids must be null or a block that
// realloc accepts, with *count entries in use.
int DB_sp_gvblocators_def_delete(DB_INSTANCE* instance, int locator_id, int** registration_ids, int* count) {
  std::string metadata = table_of(db_make_metadata_table_name);
  std::string id = std::to_string(locator_id);
  // Used by step 1 and step 2 alike, so the rows deleted are the same references that led to the
  // tables.
  std::string reference = std::string("class_name = '") + DB_LOCATOR_CLASS + "' AND property = '" +
                          DB_LOCATOR_ID_PROPERTY + "' AND prop_value = '" + id + "'";
  // 1. The tables that this locator leaves without any.
  {
    std::string text = "SELECT registration_id,table_name, owner  FROM " + registry_table() +
                       " r  WHERE EXISTS (SELECT  * from " + metadata + "  WHERE object_type = 1 AND " + reference +
                       " AND object_name=r.table_name AND object_owner=r.owner)";
    DbStatement statement;
    if (db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0) != 0) {
      catalog_store_error(&statement.handle, SQL_ERROR);
      return GVB_DBMS_ERROR;
    }
    SQLINTEGER registration = 0;
    char table[161] = {0}, owner[33] = {0};
    SQLLEN indicators[3] = {0};
    SQLRETURN rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &registration, 0, &indicators[0]);
    if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 2, SQL_C_CHAR, table, sizeof table, &indicators[1]);
    if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 3, SQL_C_CHAR, owner, sizeof owner, &indicators[2]);
    if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
    while (SQL_SUCCEEDED(rc)) {
      rc = SQLFetch(statement.handle);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) break;
      int alone = 0;
      // Runs on a statement of its own while this cursor is still open. It asks whether the table
      // refers to a locator other than the one being deleted.
      if (db_table_has_no_other_locator(table, owner, locator_id, &alone) != 0) return GVB_DBMS_ERROR;
      if (alone) {
        // The result is taken into a separate pointer first: when realloc fails, the old block
        // stays valid and remains the caller's, with the ids added so far.
        int* grown = static_cast<int*>(std::realloc(*registration_ids, sizeof(int) * static_cast<size_t>(*count + 1)));
        if (!grown) return DB_CATALOG_NO_MEMORY;
        *registration_ids = grown;
        grown[(*count)++] = registration;
      }
    }
    // SQL_NO_DATA is the one proof that the whole list was read. Failed binds, a failed execute
    // and a broken fetch arrive here with other codes and stop the delete before a row is removed.
    if (rc != SQL_NO_DATA) {
      catalog_store_error(&statement.handle, rc);
      return GVB_DBMS_ERROR;
    }
  }
  // 2. Its properties and every reference to it.
  int status = metadata_delete_by_query(
      instance, ("SELECT record_id FROM " + metadata + " WHERE (object_type = 2 AND EXISTS    (SELECT * FROM " +
                 table_of(db_make_locators_table_name) + " WHERE locator_id = " + id +
                 " AND object_name = name    AND object_owner = owner)) OR (object_type = 1 AND " + reference + ")")
                    .c_str());
  if (status != 0) {
    GVS_print_debug(stderr, "DB_sp_gvblocators_def_delete Metadata Execute error (%d).\n", status);
    return status;
  }
  // 3. The locator row.
  ProcedureCall call("gvb_delete_locator", "call %s(?,?,?)");
  // One marker for the id and two for the message outputs, as in the insert and update calls.
  if (status = call.prepare(); status != 0) return status;
  call.in_int(locator_id);
  call.message_outputs(false);
  return call.execute("Error executing stored procedure delete_locator");
}

}  // extern "C"
