#include "svrsys/catalog/catalog_metadata.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "svrsys/catalog/catalog_call.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/db_core.h"
#include "svrsys/db_ids.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "system/gvs_debug.h"

namespace {

constexpr const char* kSelect =
    "SELECT record_id, object_name, object_owner, object_type, class_name, property, prop_value, description, "
    "creation_date";
constexpr int kIdsPerCall = 10;

// One row's result cells.
struct MetadataRow {
  SQLINTEGER record_id = 0, object_type = 0;
  char object_name[161] = {0}, object_owner[33] = {0}, class_name[33] = {0}, property[33] = {0},
       prop_value[256] = {0}, description[66] = {0};
  TIMESTAMP_STRUCT creation_date{};
  SQLLEN indicators[9] = {0};

  SQLRETURN bind(SQLHSTMT s) {
    struct {
      SQLSMALLINT type;
      void* buffer;
      SQLLEN size;
    } columns[9] = {{SQL_C_LONG, &record_id, 0},          {SQL_C_CHAR, object_name, sizeof object_name},
                    {SQL_C_CHAR, object_owner, sizeof object_owner}, {SQL_C_LONG, &object_type, 0},
                    {SQL_C_CHAR, class_name, sizeof class_name},   {SQL_C_CHAR, property, sizeof property},
                    {SQL_C_CHAR, prop_value, sizeof prop_value},   {SQL_C_CHAR, description, sizeof description},
                    {SQL_C_TIMESTAMP, &creation_date, sizeof creation_date}};
    SQLRETURN rc = SQL_SUCCESS;
    for (SQLUSMALLINT i = 0; i < 9 && rc == SQL_SUCCESS; ++i)
      rc = SQLBindCol(s, i + 1, columns[i].type, columns[i].buffer, columns[i].size, &indicators[i]);
    return rc;
  }
  // A NULL text reads as empty; 0, or DB_CATALOG_TEXT_TOO_LONG when a text does not fit the record.
  int copy_to(METADATA* m) const {
    auto text = [&](char* out, size_t size, const char* in, int column) {
      return catalog_copy_text(out, size, in, indicators[column]);
    };
    int32_t tag = m->tag;
    *m = METADATA{};
    m->tag = tag;
    m->record_id = record_id;
    m->object_type = object_type;
    m->creation_date = catalog_seconds_of(creation_date);
    const bool fits = text(m->object_name, sizeof m->object_name, object_name, 1) &&
                      text(m->object_owner, sizeof m->object_owner, object_owner, 2) &&
                      text(m->class_name, sizeof m->class_name, class_name, 4) &&
                      text(m->property, sizeof m->property, property, 5) &&
                      text(m->prop_value, sizeof m->prop_value, prop_value, 6) &&
                      text(m->description, sizeof m->description, description, 7);
    return fits ? 0 : DB_CATALOG_TEXT_TOO_LONG;
  }
};

std::string metadata_table() {
  char name[160];
  db_make_metadata_table_name(name);
  return name;
}

// Binds the texts, in order, to the statement's parameter markers.
SQLRETURN bind_texts(SQLHSTMT s, std::vector<std::string>& texts, std::vector<SQLLEN>& indicators) {
  indicators.assign(texts.size(), SQL_NTS);
  SQLRETURN rc = SQL_SUCCESS;
  for (size_t i = 0; i < texts.size() && rc == SQL_SUCCESS; ++i)
    rc = SQLBindParameter(s, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                          std::max<SQLULEN>(texts[i].size(), 1), 0, texts[i].data(), 0, &indicators[i]);
  return rc;
}

}  // namespace

// The instance's metadata list.
struct CatalogMetadataList {
  SQLHSTMT statement = nullptr;
  MetadataRow row;
  std::vector<std::string> texts;
  std::vector<SQLLEN> indicators;
  ~CatalogMetadataList() { db_free_stmt(&statement); }
};

extern "C" {

int DB_metadata_get_info_by_id(DB_INSTANCE*, int record_id, METADATA* record) {
  std::string text = std::string(kSelect) + " FROM " + metadata_table() + " WHERE record_id = " + std::to_string(record_id);
  DbStatement statement;
  if (int status = db_prepare_cursor(nullptr, &statement.handle, text.c_str(), 0); status != 0) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  MetadataRow row;
  if (row.bind(statement.handle) != SQL_SUCCESS) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  int fetched = 0;
  int status = db_execute_fetch(&statement.handle, 1, 1, &fetched);
  if (status != 0) {
    GVS_print_debug(stderr, "S_metadata_get_info Execute/Fetch error (%d).\n", status);
    if (status == DB_END_OF_DATA) {
      DB_CLI_ERROR none{};
      none.return_code = SQL_NO_DATA;
      std::snprintf(none.message, sizeof none.message, "S_metadata_get_info Execute/Fetch error (%d).", status);
      db_set_instance_xerr(none);
    } else {
      catalog_store_error(&statement.handle, SQL_ERROR);
    }
    return GVB_DBMS_ERROR;
  }
  return row.copy_to(record);
}

int DB_metadata_first(DB_INSTANCE* instance, METADATA* record, const char* where, const char* object_name) {
  auto* list = catalog_scan<CatalogMetadataList>(instance, kCatalogMetadataList);
  if (!list) return DB_CATALOG_NO_MEMORY;
  db_free_stmt(&list->statement);
  list->texts.clear();
  std::string text = std::string(kSelect) + " FROM " + metadata_table();
  if (where && *where) {
    text += std::string(" WHERE ") + where + " ORDER BY record_id";
  } else if (object_name && *object_name) {
    text += " WHERE object_name = ? ORDER BY record_id";
    list->texts.emplace_back(object_name);
  } else {
    text += " ORDER BY record_id";
  }
  int status = db_prepare_cursor(nullptr, &list->statement, text.c_str(), 0);
  if (status != 0) {
    catalog_store_error(&list->statement, SQL_ERROR);
    db_free_stmt(&list->statement);
    return GVB_DBMS_ERROR;
  }
  if (list->row.bind(list->statement) != SQL_SUCCESS ||
      bind_texts(list->statement, list->texts, list->indicators) != SQL_SUCCESS) {
    catalog_store_error(&list->statement, SQL_ERROR);
    db_free_stmt(&list->statement);
    return GVB_DBMS_ERROR;
  }
  int fetched = 0;
  status = db_execute_fetch(&list->statement, 1, 1, &fetched);
  if (status != 0) {
    if (status != DB_END_OF_DATA) catalog_store_error(&list->statement, SQL_ERROR);
    db_free_stmt(&list->statement);
    return status == DB_END_OF_DATA ? DB_CATALOG_END : GVB_DBMS_ERROR;
  }
  const int row_status = list->row.copy_to(record);
  if (row_status != 0) db_free_stmt(&list->statement);
  return row_status;
}

int DB_metadata_next(DB_INSTANCE* instance, METADATA* record, const char*, const char*) {
  auto* list = catalog_scan<CatalogMetadataList>(instance, kCatalogMetadataList);
  if (!list) return DB_CATALOG_NO_MEMORY;
  if (!list->statement) return DB_CATALOG_END;
  int fetched = 0;
  int status = db_array_fetch(&list->statement, 1, &fetched);
  if (status != 0) {
    if (status != DB_END_OF_DATA) catalog_store_error(&list->statement, SQL_ERROR);
    db_free_stmt(&list->statement);
    return status == DB_END_OF_DATA ? DB_CATALOG_END : GVB_DBMS_ERROR;
  }
  const int row_status = list->row.copy_to(record);
  if (row_status != 0) db_free_stmt(&list->statement);
  return row_status;
}

int DB_sp_metadata_def_insert(DB_INSTANCE*, METADATA** records, int count) {
  ProcedureCall call("gvb_insert_metadata", "call %s (?,?,?,?,?,?,?,?,?,?)");
  if (call.prepare() != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  for (int i = 0; i < count; ++i) {
    METADATA& m = (*records)[i];
    call.rebind();
    call.in_int(m.record_id);
    call.in_text(m.object_name, 160, true);
    call.in_text(m.object_owner, 32, true);
    call.in_int(m.object_type);
    call.in_text(m.class_name, 32, true);
    call.in_text(m.property, 32, true);
    call.in_text(m.prop_value, 255, true);
    call.in_text(m.description, 65, true);
    call.message_outputs(false);
    int status = call.execute("Error executing stored procedure gvb.metadata_util.insert_metadata");
    if (status != 0) return status;
    SQLFreeStmt(*call.statement(), SQL_CLOSE);
    // A record id of 0 was drawn by the procedure that made the row.
    if (m.record_id == 0 && (status = db_ids_last(DB_IDS_METADATA, &m.record_id)) != 0) return status;
  }
  return 0;
}

int DB_sp_metadata_def_update(DB_INSTANCE*, const METADATA* record) {
  ProcedureCall call("gvb_update_metadata", "call %s (?,?,?,?,?,?,?,?)");
  if (call.prepare() != 0) {
    catalog_store_error(call.statement(), SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  call.in_int(record->record_id);
  call.in_text(record->class_name, 32, true);
  call.in_text(record->property, 32, true);
  call.in_text(record->prop_value, 255, true);
  call.in_text(record->description, 65, true);
  call.in_timestamp(catalog_timestamp_now());
  call.message_outputs(false);
  return call.execute("Error executing stored procedure gvb.metadata_util.update_metadata");
}

int DB_sp_metadata_def_delete(DB_INSTANCE*, int count, const int* record_ids) {
  int done = 0;
  do {
    ProcedureCall call("gvb_delete_metadata", "call %s (?,?,?,?,?,?,?,?,?,?,?,?)");
    if (call.prepare() != 0) {
      catalog_store_error(call.statement(), SQL_ERROR);
      return GVB_DBMS_ERROR;
    }
    for (int place = 0; place < kIdsPerCall; ++place, ++done) call.in_int(done < count ? record_ids[done] : -1);
    call.message_outputs(false);
    int status = call.execute("Error executing stored procedure %s");
    if (status != 0) return status;
  } while (done < count);
  if (db_commit() != 0) {
    catalog_store_error(nullptr, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  return 0;
}

int metadata_delete_by_query(DB_INSTANCE* instance, const char* query) {
  return metadata_delete_by_query_bound(instance, query, {});
}

int DB_sp_metadata_def_delete_by_where(DB_INSTANCE* instance, const REGISTRATION* registration, const char* where) {
  std::string text = "SELECT m.record_id FROM " + metadata_table() +
                     " m WHERE m.object_type = 1 AND    m.object_owner = ? AND m.object_name = ?";
  const char* clause = db_sql_skip_where(where);
  if (clause && *clause) text += std::string(" AND (") + clause + ")";
  return metadata_delete_by_query_bound(instance, text, {registration->owner, registration->table_name});
}

}  // extern "C"

int metadata_delete_by_query_bound(DB_INSTANCE* instance, const std::string& query,
                                   const std::vector<std::string>& texts) {
  std::vector<int> ids;
  {
    DbStatement statement;
    int status = db_prepare_cursor(nullptr, &statement.handle, query.c_str(), 0);
    if (status != 0) return status;
    std::vector<std::string> values = texts;
    std::vector<SQLLEN> indicators;
    SQLINTEGER block[kIdsPerCall];
    SQLLEN block_indicators[kIdsPerCall];
    SQLRETURN rc = bind_texts(statement.handle, values, indicators);
    if (rc == SQL_SUCCESS)
      rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, block, sizeof(SQLINTEGER), block_indicators);
    if (rc != SQL_SUCCESS) return rc;
    int fetched = 0;
    status = db_odbc_execute_stmt(&statement.handle, 1, kIdsPerCall, &fetched, DB_MODE_FETCH);
    while (status == 0) {
      ids.insert(ids.end(), block, block + fetched);
      if (fetched < kIdsPerCall) break;
      status = db_array_fetch(&statement.handle, kIdsPerCall, &fetched);
    }
    if (status != 0 && status != DB_END_OF_DATA) return SQL_ERROR;
  }
  int status = DB_sp_metadata_def_delete(instance, static_cast<int>(ids.size()), ids.data());
  if (status != 0) return status;
  return db_commit();
}
