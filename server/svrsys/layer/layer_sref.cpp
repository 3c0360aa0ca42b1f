// Spatial references and the Spatial Extender registration of layers.
//
// The coordinate-system text and the names of the registration reach the SQL only as bound
// parameters; table names come from the frame and numbers are written into the text. A
// reference without a coordinate-system text is looked up and stored as "UNKNOWN", so that an
// equal reference is found again instead of being created once more.
#include "svrsys/layer/layer_sref.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dbadmin/dbadmin.h"
#include "gm/gm81.h"
#include "svrsys/db_core.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_table.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"
#include "system/gvs_shape_errors.h"

namespace {

constexpr const char* kGseSchema = "db2gse";
constexpr const char* kGseTableSchema = "DB2GSE";
constexpr int kMessageSize = 1024;
constexpr SQLLEN kMessageBuffer = kMessageSize + 1;
// Spatial Extender message codes this code acts on.
constexpr int32_t kSeWarning = 1;
constexpr int32_t kSeAlreadyRegistered = -6;
constexpr int32_t kSeColumnHoldsData = -8;
constexpr int32_t kSeNotRegistered = -10;
constexpr int32_t kSeSridExists = -11;
constexpr int32_t kDuplicateKey = -803;  // DB2's native code of a duplicate key

const char* srtext_of(const GmCoordRef* reference) {
  return reference->srtext && reference->srtext[0] ? reference->srtext : "UNKNOWN";
}

DB_CLI_ERROR diagnostic(SQLHSTMT* statement, SQLRETURN rc) { return db_get_diag_rec(statement, rc); }


const char* geometry_type_name(int32_t code) {
  static const char* const kNames[] = {"ST_GEOMETRY",     "ST_POINT",         "ST_CURVE",
                                       "ST_LINESTRING",   "ST_SURFACE",       "ST_POLYGON",
                                       "ST_GEOMCOLLECTION", "ST_MULTIPOINT",  "ST_MULTICURVE",
                                       "ST_MULTILINESTRING", "ST_MULTISURFACE", "ST_MULTIPOLYGON"};
  return code >= 1 && code <= 11 ? kNames[code] : kNames[0];
}

SQLRETURN bind_text(SQLHSTMT statement, SQLUSMALLINT number, const char* text) {
  return SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, std::strlen(text) + 1, 0,
                          const_cast<char*>(text), 0, nullptr);
}

SQLRETURN bind_null_text(SQLHSTMT statement, SQLUSMALLINT number, SQLLEN* null_indicator) {
  static char empty[1] = "";
  *null_indicator = SQL_NULL_DATA;
  return SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, empty, 0,
                          null_indicator);
}

SQLRETURN bind_double(SQLHSTMT statement, SQLUSMALLINT number, const double* value) {
  return SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0,
                          const_cast<double*>(value), 0, nullptr);
}

SQLRETURN bind_int(SQLHSTMT statement, SQLUSMALLINT number, const int32_t* value) {
  return SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0,
                          const_cast<int32_t*>(value), 0, nullptr);
}

// The message code and text every Spatial Extender procedure answers through.
struct ProcedureAnswer {
  SQLINTEGER code = 0;
  SQLLEN code_indicator = SQL_NULL_DATA;
  char text[kMessageBuffer]{};
  SQLLEN text_indicator = SQL_NULL_DATA;

  SQLRETURN bind(SQLHSTMT statement, SQLUSMALLINT first) {
    SQLRETURN rc = SQLBindParameter(statement, first, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &code, 0,
                                    &code_indicator);
    if (rc != SQL_SUCCESS) return rc;
    return SQLBindParameter(statement, static_cast<SQLUSMALLINT>(first + 1), SQL_PARAM_OUTPUT, SQL_C_CHAR,
                            SQL_VARCHAR, kMessageSize, 0, text, kMessageBuffer, &text_indicator);
  }
  bool has_code() const { return code_indicator != SQL_NULL_DATA && code != 0; }
};

// A statement of the instance connection, allocated without the frame's error handling so
// that a failure keeps its CLI return code.
SQLRETURN allocate(DbStatement& statement) {
  return SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement.handle);
}

// Runs one statement text.
SQLRETURN execute_direct(SQLHSTMT statement, const std::string& text) {
  SQLRETURN rc = SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  return rc == SQL_SUCCESS_WITH_INFO ? SQL_SUCCESS : rc;
}

// The next free id of a table: max + 1, 1 when the table is empty.
SQLRETURN next_id(SQLHSTMT statement, const char* column, const char* table, int32_t* id) {
  SQLINTEGER maximum = 0;
  SQLLEN indicator = SQL_NULL_DATA;
  SQLRETURN rc = execute_direct(statement, std::string("select max(") + column + ") from " + table);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement, 1, SQL_C_LONG, &maximum, 0, &indicator);
  if (rc == SQL_SUCCESS) rc = SQLFetch(statement);
  if (rc != SQL_SUCCESS) return rc;
  *id = indicator == SQL_NULL_DATA ? 1 : maximum + 1;
  SQLCloseCursor(statement);
  SQLFreeStmt(statement, SQL_UNBIND);
  return SQL_SUCCESS;
}

// Reads the one integer of a look-up by the reference's text: 0, 100 no row, or a CLI code.
int lookup_integer(DB_STREAM* stream, const std::string& text, const GmCoordRef* reference, bool with_units,
                   int32_t* out, SQLRETURN* failed_rc, DB_CLI_ERROR* record) {
  DbStatement statement;
  int status = db_prepare_cursor(stream, &statement.handle, text.c_str(), 0);
  SQLRETURN rc = status == 0 ? SQL_SUCCESS : static_cast<SQLRETURN>(status);
  SQLINTEGER value = 0;
  SQLLEN indicator = 0;
  const double units[7] = {reference->falsex,  reference->falsey, reference->xyunits, reference->zoffset,
                           reference->zunits,  reference->moffset, reference->munits};
  const char* srtext = srtext_of(reference);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &value, 0, &indicator);
  SQLUSMALLINT number = 1;
  if (with_units)
    for (int i = 0; i < 7 && rc == SQL_SUCCESS; ++i) rc = bind_double(statement.handle, number++, &units[i]);
  if (rc == SQL_SUCCESS) rc = bind_text(statement.handle, number, srtext);
  if (rc == SQL_SUCCESS) {
    rc = SQLExecute(statement.handle);
    if (rc == SQL_SUCCESS_WITH_INFO) rc = SQL_SUCCESS;
  }
  if (rc == SQL_SUCCESS) {
    rc = SQLFetch(statement.handle);
    if (rc == SQL_NO_DATA) return DB_SREF_NOT_FOUND;
  }
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    *failed_rc = rc;
    *record = diagnostic(&statement.handle, rc);
    return GVB_DBMS_ERROR;
  }
  *out = value;
  return 0;
}

// Remembers the reference and its srid in the stream (a new reference replaces the old).
int remember(DB_STREAM* stream, const GmCoordRef* reference, int32_t srid) {
  if (stream->coordref) {
    GmCoordRefFree(stream->coordref);
    stream->coordref = nullptr;
  }
  GmCoordRef* kept = nullptr;
  int rc = GmCoordRefCreate(&kept);
  if (rc == 0) rc = GmCoordRefDuplicate(reference, kept);
  if (rc != 0) {
    if (kept) GmCoordRefFree(kept);
    return GVS_map_shape_error_to_gvb(rc);
  }
  kept->srid = srid;
  stream->coordref = kept;
  return 0;
}

// Prepares a procedure call on a new statement, binds it, runs it and commits: 0 or the CLI
// code of the first step that failed.
template <typename Bind>
SQLRETURN call_and_commit(DbStatement& statement, const std::string& text, Bind&& bind) {
  SQLRETURN rc = allocate(statement);
  if (rc == SQL_SUCCESS)
    rc = SQLPrepare(statement.handle, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  if (rc == SQL_SUCCESS) rc = bind(statement.handle);
  if (rc == SQL_SUCCESS) {
    rc = SQLExecute(statement.handle);
    if (rc == SQL_SUCCESS_WITH_INFO) rc = SQL_SUCCESS;
  }
  if (rc == SQL_SUCCESS) rc = db_commit();
  return rc;
}

// The failure of a creation step: the diagnostic becomes the instance's extended error and a
// held table lock ends with a commit.
int creation_failure(SQLHSTMT* statement, SQLRETURN rc, bool locked) {
  db_set_instance_xerr(diagnostic(statement, rc));
  db_free_stmt(statement);
  if (locked) db_commit();
  return GVB_DBMS_ERROR;
}

}  // namespace

extern "C" {

int db_get_srid(DB_INSTANCE* instance, DB_STREAM* stream, const GmCoordRef* reference, int32_t* srid) {
  if (!reference || !srid) return GVB_INVALID_POINTER;
  if (stream && stream->coordref && GmCoordRefIsEqual(stream->coordref, reference)) {
    *srid = stream->coordref->srid;
    return 0;
  }
  char spatial_refs[256], coord_refs[256];
  db_make_gse_spatial_ref_name(instance, spatial_refs);
  db_make_gse_coord_ref_name(instance, coord_refs);
  std::string text = std::string("select srid from ") + spatial_refs + " sr, " + coord_refs +
                     " cr where falsex = ? and falsey = ? and xyunits = ?    and falsez = ? and zunits = ? and "
                     "falsem = ? and munits = ? and    srtext = ? and sr.scid = cr.scid";
  SQLRETURN failed = 0;
  DB_CLI_ERROR record{};
  int32_t found = 0;
  int status = lookup_integer(stream, text, reference, true, &found, &failed, &record);
  if (status == GVB_DBMS_ERROR) {
    std::fprintf(stderr, "db_get_srid() Execute error (%d).\n", failed);
    db_set_instance_xerr(record);
    return status;
  }
  if (status != 0) return status;
  *srid = found;
  return stream ? remember(stream, reference, found) : 0;
}

int db_get_or_create_srid(const GmCoordRef* reference, int32_t* srid) {
  if (!reference || !srid) return GVB_INVALID_POINTER;
  if (db_get_srid(nullptr, nullptr, reference, srid) == 0) return 0;
  // The creation stores its own diagnostic as the instance's extended error.
  return db_create_srid(0, reference, srid) == 0 ? 0 : GVB_DBMS_ERROR;
}

int S_db_odbc_get_scid(DB_INSTANCE* instance, DB_STREAM* stream, const GmCoordRef* reference, int32_t* scid) {
  if (!reference || !scid) return GVB_INVALID_POINTER;
  char coord_refs[256];
  db_make_gse_coord_ref_name(instance, coord_refs);
  std::string text = std::string("select scid from ") + coord_refs + " where srtext = ?";
  SQLRETURN failed = 0;
  DB_CLI_ERROR record{};
  int status = lookup_integer(stream, text, reference, false, scid, &failed, &record);
  if (status == GVB_DBMS_ERROR) {
    std::fprintf(stderr, "S_db_odbc_get_scid() Execute error (%d).\n", failed);
    db_set_instance_xerr(record);
  }
  return status;
}

// Coordinate systems and spatial references are added through the Spatial Extender's
// procedures, which take the catalogue's locks and ids themselves: its tables are written
// only by their owner, and any user of the database may add a reference for a new layer.
int db_create_scid(int, const GmCoordRef* reference, int32_t* scid) {
  if (!reference || !scid) return GVB_INVALID_POINTER;
  const std::string text = std::string("call ") + kGseSchema + "!gse_enable_cref(?,?,?,?)";
  const char* srtext = srtext_of(reference);
  SQLINTEGER found = 0;
  SQLLEN found_indicator = SQL_NULL_DATA;
  ProcedureAnswer answer;
  DbStatement statement;
  SQLRETURN rc = call_and_commit(statement, text, [&](SQLHSTMT handle) {
    SQLRETURN bound = bind_text(handle, 1, srtext);
    if (bound == SQL_SUCCESS)
      bound = SQLBindParameter(handle, 2, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &found, 0,
                               &found_indicator);
    return bound == SQL_SUCCESS ? answer.bind(handle, 3) : bound;
  });
  if (rc != SQL_SUCCESS) return creation_failure(&statement.handle, rc, true);
  if (answer.has_code() || found_indicator == SQL_NULL_DATA) {
    db_gse_report_procedure_error(statement.handle, answer.code, "db2gse!gse_enable_cref");
    db_rollback();
    return GVB_DBMS_ERROR;
  }
  *scid = found;
  return 0;
}

int db_create_srid(int, const GmCoordRef* reference, int32_t* srid) {
  if (!reference || !srid) return GVB_INVALID_POINTER;
  int32_t scid = 0;
  if (S_db_odbc_get_scid(nullptr, nullptr, reference, &scid) != 0 && db_create_scid(0, reference, &scid) != 0)
    return GVB_DBMS_ERROR;

  char table[256];
  db_make_gse_spatial_ref_name(nullptr, table);
  const double values[7] = {reference->falsex,  reference->falsey, reference->xyunits, reference->zoffset,
                            reference->zunits,  reference->moffset, reference->munits};
  const std::string text = std::string("call ") + kGseSchema + "!gse_enable_sref(?,?,?,?,?,?,?,?,?,?,?,?)";
  // The procedure takes the next free srid under its lock; another session that took it
  // first makes it answer "exists", and the next id is tried.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    DbStatement statement;
    SQLRETURN rc = allocate(statement);
    if (rc != SQL_SUCCESS) return creation_failure(&statement.handle, rc, false);
    int32_t new_srid = 0;
    rc = next_id(statement.handle, "srid", table, &new_srid);
    if (rc != SQL_SUCCESS) return creation_failure(&statement.handle, rc, false);
    db_free_stmt(&statement.handle);

    const std::string name = "SREF_" + std::to_string(new_srid);
    ProcedureAnswer answer;
    rc = call_and_commit(statement, text, [&](SQLHSTMT handle) {
      SQLRETURN bound = bind_int(handle, 1, &new_srid);
      if (bound == SQL_SUCCESS) bound = bind_text(handle, 2, name.c_str());
      for (int i = 0; i < 7 && bound == SQL_SUCCESS; ++i)
        bound = bind_double(handle, static_cast<SQLUSMALLINT>(3 + i), &values[i]);
      if (bound == SQL_SUCCESS) bound = bind_int(handle, 10, &scid);
      return bound == SQL_SUCCESS ? answer.bind(handle, 11) : bound;
    });
    if (rc != SQL_SUCCESS) {
      // The administrator's call takes no lock: a session that stored the same id at the same
      // moment makes its insert fail as a duplicate, and the next id is tried.
      const DB_CLI_ERROR failure = diagnostic(&statement.handle, rc);
      if (failure.native_error == kDuplicateKey && attempt < kAttempts) continue;
      return creation_failure(&statement.handle, rc, true);
    }

    if (answer.has_code() && answer.code == kSeSridExists && attempt < kAttempts) continue;
    if (answer.has_code()) {
      db_gse_report_procedure_error(statement.handle, answer.code, "db2gse!gse_enable_sref");
      if (answer.code != kSeWarning) {
        db_rollback();
        return GVB_DBMS_ERROR;
      }
    }
    *srid = new_srid;
    return 0;
  }
}

int db_gse_register_layer(DB_INSTANCE* instance, const LAYER* layer, int32_t srid) {
  if (!layer) return GVB_INVALID_POINTER;
  DbStatement statement;
  SQLRETURN rc = allocate(statement);
  const std::string text = std::string("call ") + kGseSchema +
                           "!gse_register_layer (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  if (rc == SQL_SUCCESS)
    rc = SQLPrepare(statement.handle, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  if (rc != SQL_SUCCESS) return rc;

  // The base names: the base layer's for a layer on a view, else the layer's own. The cache
  // entry may change with the next read, so the names are copied.
  std::string base_owner = layer->owner, base_table = layer->table_name, base_column = layer->spatial_column;
  int status = 0;
  if (layer->base_layer_id != 0) {
    LAYER* base = nullptr;
    status = DB_layer_get_info(instance, nullptr, layer->base_layer_id, &base);
    if (status == 0) {
      base_owner = base->owner;
      base_table = base->table_name;
      base_column = base->spatial_column;
    }
  }
  int32_t type_code = 0;
  if (status == 0) status = db_layer_geometry_type(layer->layer_config, &type_code);
  if (status != 0) {
    // No statement diagnostic explains these: the status stands in the extended error.
    DB_CLI_ERROR record{};
    record.return_code = status;
    record.native_error = status;
    std::snprintf(record.message, sizeof record.message, "db_gse_register_layer: %s (%d)",
                  layer->base_layer_id != 0 ? "base layer or geometry type not available"
                                            : "geometry type not available",
                  status);
    db_set_instance_xerr(record);
    return GVB_DBMS_ERROR;
  }

  const char* type_name = geometry_type_name(type_code);
  SQLSMALLINT flag = 0;
  SQLLEN nulls[10];
  ProcedureAnswer answer;
  const char* texts[] = {layer->owner,       layer->table_name, layer->spatial_column, type_name};
  SQLUSMALLINT number = 1;
  for (const char* t : texts)
    if (rc == SQL_SUCCESS) rc = bind_text(statement.handle, number++, t);
  if (rc == SQL_SUCCESS) rc = bind_int(statement.handle, 5, &srid);
  if (rc == SQL_SUCCESS) rc = bind_text(statement.handle, 6, base_owner.c_str());
  if (rc == SQL_SUCCESS) rc = bind_text(statement.handle, 7, base_table.c_str());
  if (rc == SQL_SUCCESS) rc = bind_text(statement.handle, 8, base_column.c_str());
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement.handle, 9, SQL_PARAM_INPUT, SQL_C_SHORT, SQL_SMALLINT, 0, 0, &flag, 0, nullptr);
  for (int i = 0; i < 10 && rc == SQL_SUCCESS; ++i)
    rc = bind_null_text(statement.handle, static_cast<SQLUSMALLINT>(10 + i), &nulls[i]);
  if (rc == SQL_SUCCESS) rc = answer.bind(statement.handle, 20);
  if (rc != SQL_SUCCESS) {
    DB_CLI_ERROR record = diagnostic(&statement.handle, rc);
    db_set_instance_xerr(record);
    return strcasecmp(record.sqlstate, "23512") == 0 ? DB_LAYER_COLUMN_HOLDS_DATA : GVB_DBMS_ERROR;
  }

  rc = SQLExecute(statement.handle);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return rc;
  if (answer.has_code()) {
    db_gse_report_procedure_error(statement.handle, answer.code, "db2gse!gse_register_layer");
    if (answer.code != kSeWarning && answer.code != kSeAlreadyRegistered) {
      db_rollback();
      return answer.code == kSeColumnHoldsData ? DB_LAYER_COLUMN_HOLDS_DATA : GVB_DBMS_ERROR;
    }
  }
  return 0;
}

int db_gse_unregister_layer(DB_INSTANCE*, const char* owner, const char* table, const char* column) {
  if (!owner || !table || !column) return GVB_INVALID_POINTER;
  DbStatement statement;
  SQLRETURN rc = allocate(statement);
  const std::string text = std::string("call ") + kGseSchema + "!gse_unregist_layer (?,?,?,?,?)";
  if (rc == SQL_SUCCESS)
    rc = SQLPrepare(statement.handle, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  if (rc != SQL_SUCCESS) {
    if (statement.handle) db_set_instance_xerr(diagnostic(&statement.handle, rc));
    return rc;
  }
  ProcedureAnswer answer;
  rc = bind_text(statement.handle, 1, owner);
  if (rc == SQL_SUCCESS) rc = bind_text(statement.handle, 2, table);
  if (rc == SQL_SUCCESS) rc = bind_text(statement.handle, 3, column);
  if (rc == SQL_SUCCESS) rc = answer.bind(statement.handle, 4);
  if (rc != SQL_SUCCESS) {
    db_set_instance_xerr(diagnostic(&statement.handle, rc));
    return GVB_DBMS_ERROR;
  }

  SQLRETURN call_rc = SQLExecute(statement.handle);
  if (call_rc == SQL_SUCCESS_WITH_INFO) call_rc = SQL_SUCCESS;
  if (call_rc != SQL_SUCCESS) {
    db_set_instance_xerr(diagnostic(&statement.handle, call_rc));
    return call_rc;
  }
  // The procedure removes the catalogue rows, the leftovers of a column it does not know too,
  // where the caller may; its refusal is the caller's failure.
  if (answer.has_code()) {
    if (answer.text_indicator != SQL_NULL_DATA) GVS_print_debug(stderr, "%s\n ", answer.text);
    if (answer.code != kSeNotRegistered) {
      db_gse_report_procedure_error(statement.handle, answer.code, "db2gse!gse_unregist_layer");
      db_rollback();
      return GVB_DBMS_ERROR;
    }
  }
  rc = db_commit();
  if (rc != SQL_SUCCESS) {
    db_set_instance_xerr(diagnostic(nullptr, rc));
    return GVB_DBMS_ERROR;
  }
  return 0;
}

void db_gse_report_procedure_error(SQLHSTMT statement, int32_t message_code, const char* procedure) {
  DB_CLI_ERROR record{};
  struct sqlca ca{};
  SQLGetSQLCA(SQL_NULL_HENV, db_connection_handle(), statement, &ca);
  ca.sqlcode = message_code;
  // The communication area of the call itself carries no text of the procedure's code: the
  // message file gives it.
  ca.sqlerrml = 0;
  record.native_error = message_code;
  record.return_code = GVB_DBMS_ERROR;
  dba_message_text_from(record.message, kMessageSize, 75, &ca, "db2gse.mo");
  std::memcpy(record.sqlstate, ca.sqlstate, 5);
  record.sqlstate[5] = '\0';
  std::fprintf(stderr, "\nError executing stored procedure: %s", procedure ? procedure : "");
  db_set_instance_xerr(record);
}

}  // extern "C"
