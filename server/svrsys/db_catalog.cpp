// Raster columns read from the raster_columns system table.
#include "svrsys/db_catalog.h"

#include <cstdio>

#include "svrsys/db_dbms.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "system/gvb_status.h"

namespace {

// Builds "owner.prefix+id", or the bare name without a record or an owner: owner "GVB", prefix
// "GVB_BLK_" and id 7 give "GVB.GVB_BLK_7", otherwise "GVB_BLK_7". The owner is cut at 31 bytes.
// Nothing checks the size of the output: with these 8-character prefixes the longest result is 31
// + 1 + 8 + 11 characters and a NUL, so callers must supply at least 52 bytes.
void name_raster_object(const rastercolumn* record, const char* prefix, int rastercolumn_id, char* out) {
  if (record && record->column.owner[0])
    std::sprintf(out, "%.31s.%s%d", record->column.owner, prefix, rastercolumn_id);
  else
    std::sprintf(out, "%s%d", prefix, rastercolumn_id);
}

// Looks the owner up in the catalogue on each call, which costs a query and clears the extended
// errors. A failed read gives the bare name just as a missing column does, so the caller cannot
// tell the two apart from the name.
void make_raster_object(DB_STREAM* stream, const char* prefix, int rastercolumn_id, char* out) {
  rastercolumn record{};
  const bool read = DB_rastercolumn_get_info_by_id(nullptr, stream, rastercolumn_id, &record) == 0;
  name_raster_object(read ? &record : nullptr, prefix, rastercolumn_id, out);
}

}  // namespace

extern "C" {

// The order of the select list is a contract with db_rastercolumn_read, which binds by position:
// texts in columns 1 to 6, numbers in 7 to 10. A column added or moved here must be moved there
// too.
void db_rastercolumn_select_text(char* out, size_t size) {
  char table[256];
  db_make_raster_columns_table_name(table);
  std::snprintf(out, size,
                "SELECT owner, table_name, raster_column, database_name, description, config_keyword, cdate, "
                "minimum_id, rastercolumn_mask, srid FROM %s WHERE rastercolumn_id = ?", table);
}

int db_rastercolumn_read(SQLHSTMT* statement, int prepared, DB_STREAM* stream, int rastercolumn_id,
                         rastercolumn* record) {
  // The texts are bound straight into the caller's record, so its former contents may be
  // overwritten even when the read ends in an error.
  RASTERCOLUMN& column = record->column;
  SQLINTEGER id = rastercolumn_id;
  SQLLEN indicators[10] = {0};
  SQLINTEGER cdate = 0, minimum_id = 0, mask = 0, srid = 0;
  // The prepare's result seeds the chain of return codes: when it failed, both binding steps are
  // skipped and the error block below deals with it.
  SQLRETURN rc = prepared;
  if (rc == SQL_SUCCESS)
    rc = db_bind_id_and_texts(*statement, &id,
                              {{column.owner, sizeof column.owner},
                               {column.table_name, sizeof column.table_name},
                               {column.raster_column, sizeof column.raster_column},
                               {column.database_name, sizeof column.database_name},
                               {column.description, sizeof column.description},
                               {column.config_keyword, sizeof column.config_keyword}},
                              indicators);
  SQLINTEGER* numbers[4] = {&cdate, &minimum_id, &mask, &srid};
  // Numbers follow the six texts, and indicators count from 0 while columns count from 1: srid, at
  // i = 3, is column 10 with indicator 9.
  for (SQLUSMALLINT i = 0; i < 4 && rc == SQL_SUCCESS; ++i)
    rc = SQLBindCol(*statement, 7 + i, SQL_C_LONG, numbers[i], 0, &indicators[6 + i]);
  if (rc != SQL_SUCCESS) {
    // GVB_DBMS_ERROR is the server's own code and not an ODBC return, so no diagnostics are
    // fetched for it. Other codes are looked up on the handle, and the error goes to the stream if
    // there is one, else to the instance.
    if (rc != GVB_DBMS_ERROR && *statement) {
      DB_CLI_ERROR diag = db_get_diag_rec(statement, rc);
      if (stream) db_set_stream_xerr(stream, diag);
      else db_set_instance_xerr(diag);
    }
    return GVB_DBMS_ERROR;
  }
  int rows = 0;
  int status = db_execute_fetch(statement, 1, 1, &rows);
  // An empty result is not a database error: it becomes the code that tells callers the id is
  // unknown.
  if (status == DB_END_OF_DATA) return DB_RASTERCOLUMN_NOEXIST;
  if (status != 0) return status;
  column.rastercolumn_id = rastercolumn_id;
  // NULL texts read as empty, a NULL minimum id as 1.
  if (indicators[4] == SQL_NULL_DATA) column.description[0] = 0;
  if (indicators[5] == SQL_NULL_DATA) column.config_keyword[0] = 0;
  column.creation_date = cdate;
  // The id is fetched as a signed 32-bit number and reinterpreted as unsigned, so a stored -1
  // reads as 4294967295.
  column.minimum_id = indicators[7] == SQL_NULL_DATA ? 1u : static_cast<uint32_t>(minimum_id);
  column.rastercolumn_mask = mask;
  column.srid = indicators[9] == SQL_NULL_DATA ? 0 : srid;
  // The owner names the column's tables and the names stand in their statements.
  if (db_check_sql_names({column.owner, column.table_name, column.raster_column}) ||
      (column.database_name[0] && db_check_sql_names({column.database_name})))
    return DB_NOT_AN_IDENTIFIER;
  return 0;
}

int DB_rastercolumn_get_info_by_id(DB_INSTANCE*, DB_STREAM* stream, int rastercolumn_id, rastercolumn* record) {
  db_clear_instance_xerr();
  DB_stream_clear_xerr(stream);
  char text[512];
  db_rastercolumn_select_text(text, sizeof text);
  DbStatement statement;
  // The result is not tested here on purpose: db_rastercolumn_read takes it as its starting code,
  // so a failed prepare and a failed binding are reported in one place.
  const int prepared = db_prepare_cursor(stream, &statement.handle, text, 0);
  return db_rastercolumn_read(&statement.handle, prepared, stream, rastercolumn_id, record);
}

void db_make_raster_table_name(DB_STREAM* s, int id, char* out) { make_raster_object(s, "GVB_RAS_", id, out); }
void db_make_band_table_name(DB_STREAM* s, int id, char* out) { make_raster_object(s, "GVB_BND_", id, out); }
void db_make_aux_table_name(DB_STREAM* s, int id, char* out) { make_raster_object(s, "GVB_AUX_", id, out); }
void db_make_block_table_name(DB_STREAM* s, int id, char* out) { make_raster_object(s, "GVB_BLK_", id, out); }

// Needs no catalogue read, since the record already holds owner and id. Prefer it to
// db_make_band_table_name when the column has been read.
void db_make_band_table_name_of(const rastercolumn* record, char* out) {
  name_raster_object(record, "GVB_BND_", record->column.rastercolumn_id, out);
}

// There is no bare-name branch as in name_raster_object, so the record must carry an owner.
void db_make_band_block_table_name(const rastercolumn* record, char* out) {
  std::sprintf(out, "%.31s.GVB_BLK_%d", record->column.owner, record->column.rastercolumn_id);
}

}  // extern "C"
