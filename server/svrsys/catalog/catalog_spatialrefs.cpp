/*
 * Reads, creates, deletes and alters the Spatial Extender's references for one database instance.
 * Reading joins the reference and coordinate tables, fetches in blocks, and turns each row into a
 * record that owns a newly created coordinate reference; the single and list readers then hand
 * that ownership to the caller. Delete and alter first pass the same gate: the reference must
 * exist and no layer may use it. The public calls clear the instance's error detail before
 * anything else, so detail found afterwards stems from the latest call.
 */
#include "svrsys/catalog/catalog_spatialrefs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gm/gm81.h"
#include "svrsys/catalog/catalog_call.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "svrsys/layer/layer_sref.h"
#include "system/gvs_shape_errors.h"

namespace {

// Both the length of the bound arrays and the row count asked of each fetch; were the fetch count
// larger, rows would land past the arrays.
constexpr int kBlockRows = 100;
constexpr int kNullArgument = -65;

std::string table_of(void (*maker)(DB_INSTANCE*, char*), DB_INSTANCE* instance) {
  char name[256];
  maker(instance, name);
  return name;
}

// One block of fetched references, bound column-wise.
struct ReferenceBlock {
  // ind[c][i] is the length or null marker of column c, counted from 0, in row i: ind[1] goes with
  // desc, ind[11] with srtext.
  SQLINTEGER srid[kBlockRows], auth_srid[kBlockRows];
  char desc[kBlockRows][65], auth_name[kBlockRows][257], srtext[kBlockRows][2049];
  // values[0] to values[6] hold falsex, falsey, xyunits, falsez, zunits, falsem and munits.
  double values[7][kBlockRows];
  SQLLEN ind[12][kBlockRows];

  // The entries follow the SELECT list of read_references one for one, so a column moved there
  // must move here and in the ind numbers copy_to uses. The driver keeps these addresses and fills
  // them at fetch time, so the block must stay in place until the last fetch.
  SQLRETURN bind(SQLHSTMT s) {
    struct Column {
      SQLSMALLINT type;
      void* buffer;
      SQLLEN size;
    } columns[12] = {{SQL_C_LONG, srid, sizeof(SQLINTEGER)},    {SQL_C_CHAR, desc, 65},
                     {SQL_C_CHAR, auth_name, 257},              {SQL_C_LONG, auth_srid, sizeof(SQLINTEGER)},
                     {SQL_C_DOUBLE, values[0], sizeof(double)}, {SQL_C_DOUBLE, values[1], sizeof(double)},
                     {SQL_C_DOUBLE, values[2], sizeof(double)}, {SQL_C_DOUBLE, values[3], sizeof(double)},
                     {SQL_C_DOUBLE, values[4], sizeof(double)}, {SQL_C_DOUBLE, values[5], sizeof(double)},
                     {SQL_C_DOUBLE, values[6], sizeof(double)}, {SQL_C_CHAR, srtext, 2049}};
    SQLRETURN rc = SQL_SUCCESS;
    // CLI numbers columns from 1, hence i + 1 beside ind[i]. Any result but SQL_SUCCESS, a warning
    // included, stops the binding.
    for (SQLUSMALLINT i = 0; i < 12 && rc == SQL_SUCCESS; ++i)
      rc = SQLBindCol(s, i + 1, columns[i].type, columns[i].buffer, columns[i].size, ind[i]);
    return rc;
  }

  // Row i into the record, with a new coordinate reference: 0 or the mapped geometry status.
  int copy_to(int i, GV_SPATIALREF* record) const {
    // A null column becomes an empty string; snprintf cuts text longer than the field but still
    // terminates it.
    auto text = [&](char* out, size_t size, const char* in, int column) {
      std::snprintf(out, size, "%s", ind[column][i] == SQL_NULL_DATA ? "" : in);
    };
    *record = GV_SPATIALREF{};
    record->srid = srid[i];
    text(record->description, sizeof record->description, desc[i], 1);
    text(record->auth_name, sizeof record->auth_name, auth_name[i], 2);
    record->auth_srid = ind[3][i] == SQL_NULL_DATA ? 0 : auth_srid[i];
    // The reference stays in this local until it is complete, and record->coordref is null until
    // then. After a failure the caller can drop the record without freeing anything.
    GmCoordRef* ref = nullptr;
    if (int rc = GmCoordRefCreate(&ref); rc != 0) return GVS_map_shape_error_to_gvb(rc);
    GmCoordRefSetXY(ref, values[0][i], values[1][i], values[2][i]);
    GmCoordRefSetZ(ref, values[3][i], values[4][i]);
    GmCoordRefSetM(ref, values[5][i], values[6][i]);
    ref->srid = srid[i];
    const char* description = ind[11][i] == SQL_NULL_DATA ? "" : srtext[i];
    // A null or empty srtext, or the text UNKNOWN, is not parsed; such a reference gets 0 for all
    // six rounding values.
    if (description[0] && std::strcmp(description, "UNKNOWN") != 0) {
      if (int rc = GmCoordRefSetByDescription(ref, description); rc != 0) {
        GmCoordRefFree(ref);
        return GVS_map_shape_error_to_gvb(rc);
      }
      // Each half value is derived from the rounding value computed just before it, so the calls
      // of a pair cannot change places.
      GmsCalcCRound(ref->xyunits, &ref->xyround);
      GmsCalcHalfSU(ref->xyround, &ref->xyhalfsu);
      GmsCalcCRound(ref->zunits, &ref->zround);
      GmsCalcHalfSU(ref->zround, &ref->zhalfsu);
      GmsCalcCRound(ref->munits, &ref->mround);
      GmsCalcHalfSU(ref->mround, &ref->mhalfsu);
    } else {
      ref->xyround = ref->xyhalfsu = ref->zround = ref->zhalfsu = ref->mround = ref->mhalfsu = 0;
    }
    record->coordref = ref;
    return 0;
  }
};

// Frees what the vector still owns. A pointer passed on to a caller must be set to null before
// this runs.
void free_records(std::vector<GV_SPATIALREF>& records) {
  for (GV_SPATIALREF& r : records)
    if (r.coordref) GmCoordRefFree(r.coordref);
  records.clear();
}

// Reads the references (one srid, or all when srid < 0) in blocks of 100.
int read_references(DB_INSTANCE* instance, int32_t srid, std::vector<GV_SPATIALREF>& records) {
  // The join is an inner one: a reference whose scid has no row in the coordinate table is not
  // returned.
  std::string text = "SELECT  sr.srid, cr.desc, cr.auth_name, cr.auth_srid, sr.falsex, sr.falsey, sr.xyunits, "
                     "sr.falsez, sr.zunits, sr.falsem, sr.munits, cr.srtext FROM " +
                     table_of(db_make_gse_spatial_ref_name, instance) + " sr, " +
                     table_of(db_make_gse_coord_ref_name, instance) + " cr WHERE sr.scid = cr.scid";
  if (srid >= 0) text += " AND srid = " + std::to_string(srid);
  DbStatement statement;
  if (int status = catalog_prepare(&statement.handle, text.c_str()); status != 0) return status;
  // The text arrays alone take 100 * (65 + 257 + 2049) = 237,100 bytes, too much to put on the
  // stack lightly.
  auto block = std::make_unique<ReferenceBlock>();
  if (block->bind(statement.handle) != SQL_SUCCESS) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  int fetched = 0;
  int status = db_execute_fetch(&statement.handle, 1, kBlockRows, &fetched);
  while (status == 0) {
    for (int i = 0; i < fetched; ++i) {
      records.emplace_back();
      // A failed record holds no coordinate reference, so it is just removed; the finished ones
      // before it are freed, and the vector goes back empty.
      if (int rc = block->copy_to(i, &records.back()); rc != 0) {
        records.pop_back();
        free_records(records);
        return rc;
      }
    }
    // A short block is the last one: 250 rows arrive as 100, 100 and 50. With exactly 200 rows a
    // third fetch follows, and DB_END_OF_DATA from it ends the loop without counting as an error.
    if (fetched < kBlockRows) break;
    status = db_array_fetch(&statement.handle, kBlockRows, &fetched);
  }
  if (status != 0 && status != DB_END_OF_DATA) {
    free_records(records);
    return status;
  }
  return 0;
}

// "SELECT COUNT(*) FROM table WHERE SRID = n": a statement that cannot be prepared counts 0.
int count_of(const std::string& table, int32_t srid, int32_t* count) {
  *count = 0;
  std::string text = "SELECT COUNT(*) FROM " + table + " WHERE SRID = " + std::to_string(srid);
  DbStatement statement;
  if (catalog_prepare(&statement.handle, text.c_str()) != 0) {
    // The failed prepare is an accepted outcome here, so its detail is cleared and does not reach
    // the caller beside the 0.
    db_clear_instance_xerr();
    return 0;
  }
  SQLINTEGER value = 0;
  if (SQLBindCol(statement.handle, 1, SQL_C_LONG, &value, 0, nullptr) != SQL_SUCCESS) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  int fetched = 0;
  int status = db_execute_fetch(&statement.handle, 1, 1, &fetched);
  if (status == DB_END_OF_DATA) return 0;
  if (status != 0) return GVB_DBMS_ERROR;
  *count = value;
  return 0;
}

// Existence (-255) and no layer using it (-256).
int check_unused(DB_INSTANCE* instance, int32_t srid) {
  // The order decides the answer: an unknown srid gives -255 before the layers are looked at. One
  // reference row and three layer rows give -256.
  int32_t count = 0;
  if (int status = count_of(table_of(db_make_gse_spatial_ref_name, instance), srid, &count); status != 0)
    return status;
  if (count <= 0) return DB_SPATIALREF_NOEXIST;
  if (int status = count_of(table_of(db_make_layers_table_name, instance), srid, &count); status != 0) return status;
  return count == 0 ? 0 : DB_SPATIALREF_IN_USE;
}

// Stores the statement's diagnostic as the instance's error and turns its SQLSTATE into a status.
// Only the length of the table entry is compared, so five-character entries must match in full
// while 23 covers its whole class: 23505 gives -254. A state without an entry gives
// GVB_DBMS_ERROR.
int alter_failure(SQLHSTMT* statement, SQLRETURN rc) {
  DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
  db_set_instance_xerr(record);
  static const struct {
    const char* state;
    int status;
  } kStates[] = {{"42S22", -38}, {"37000", -42}, {"42502", -25}, {"42S02", -37}, {"01S03", -62}, {"23", -254}};
  for (const auto& s : kStates)
    if (std::strncmp(record.sqlstate, s.state, std::strlen(s.state)) == 0) return s.status;
  return GVB_DBMS_ERROR;
}

}  // namespace

extern "C" {

int DB_spatial_ref_get_info(DB_INSTANCE* instance, int32_t srid, GV_SPATIALREF* record) {
  db_clear_instance_xerr();
  if (!record) return kNullArgument;
  std::vector<GV_SPATIALREF> records;
  // read_references takes a negative srid as a request for every reference, so a negative argument
  // is looked up as the single id 2147483647 instead.
  if (int status = read_references(instance, srid < 0 ? 0x7fffffff : srid, records); status != 0) return status;
  if (records.empty()) return DB_SPATIALREF_NOEXIST;
  // Freed only once the new reference has been read, so a failed call leaves the record as it was.
  // On entry the pointer must be null or owned by the record.
  if (record->coordref) GmCoordRefFree(record->coordref);
  int32_t tag = record->tag;
  *record = records.front();
  record->tag = tag;
  // The caller's record owns this reference now; without the null, free_records would free it as
  // well.
  records.front().coordref = nullptr;
  free_records(records);
  return 0;
}

int DB_spatial_ref_get_info_list(DB_INSTANCE* instance, GV_SPATIALREF** list, int32_t* count) {
  db_clear_instance_xerr();
  if (!list || !count) return kNullArgument;
  *list = nullptr;
  *count = 0;
  std::vector<GV_SPATIALREF> records;
  if (int status = read_references(instance, -1, records); status != 0) return status;
  // An empty catalogue still allocates one record, so success always gives a non-null list, with
  // count 0 in that case.
  auto* array = static_cast<GV_SPATIALREF*>(std::calloc(records.empty() ? 1 : records.size(), sizeof(GV_SPATIALREF)));
  if (!array) {
    free_records(records);
    return DB_CATALOG_NO_MEMORY;
  }
  // Copying the bytes moves the coordref pointers to the array. The vector is then dropped without
  // free_records, which would free what the caller receives.
  if (!records.empty()) std::memcpy(array, records.data(), records.size() * sizeof(GV_SPATIALREF));
  *list = array;
  *count = static_cast<int32_t>(records.size());
  return 0;
}

int DB_spatial_ref_create(DB_INSTANCE* instance, GV_SPATIALREF* record) {
  db_clear_instance_xerr();
  if (!record || !record->coordref) return kNullArgument;
  int32_t srid = 0;
  int status = db_get_srid(instance, nullptr, record->coordref, &srid);
  // Only DB_NO_DATA leads on to the creation; other failures of the lookup return with the
  // record's srid unchanged.
  if (status == 0) {
    record->srid = srid;
    return DB_SPATIALREF_EXISTS;
  }
  if (status != DB_NO_DATA) return status;
  status = db_create_srid(0, record->coordref, &srid);
  record->srid = status == 0 ? srid : 0;
  return status;
}

int DB_spatial_ref_delete(DB_INSTANCE* instance, int32_t srid) {
  db_clear_instance_xerr();
  if (int status = check_unused(instance, srid); status != 0) return status;
  char procedure[128];
  std::snprintf(procedure, sizeof procedure, "call %s!gse_disable_sref(?,?,?)", "DB2GSE");
  DbStatement statement;
  if (int status = catalog_prepare(&statement.handle, procedure); status != 0) return status;
  SQLINTEGER id = srid, code = 0;
  // The 1024 characters declared for the third parameter, plus the terminator.
  char message[1025] = {0};
  SQLLEN code_ind = 0, message_ind = 0;
  SQLRETURN rc = SQLBindParameter(statement.handle, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement.handle, 2, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &code, 0, &code_ind);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement.handle, 3, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 1024, 0, message,
                          sizeof message, &message_ind);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  if (!SQL_SUCCEEDED(rc)) {
    // The diagnostic is read through the statement, so it is stored before the handle is freed.
    catalog_store_error(&statement.handle, rc);
    db_free_stmt(&statement.handle);
    db_commit();
    return GVB_DBMS_ERROR;
  }
  // The extender answers a refusal in its output code, not as a failed call.
  if (code_ind != SQL_NULL_DATA && code != 0) {
    // A null code counts as success, like 0. For a refusal, dbms_code carries the extender's own
    // code, and a fixed text stands in for a null message.
    DB_XERR* xerr = db_instance_xerr();
    xerr->error_code = GVB_DBMS_ERROR;
    xerr->dbms_code = code;
    std::snprintf(xerr->message, sizeof xerr->message, "%s",
                  message_ind == SQL_NULL_DATA ? "db2gse!gse_disable_sref refused the call" : message);
    db_free_stmt(&statement.handle);
    db_rollback();
    return GVB_DBMS_ERROR;
  }
  return 0;
}

int DB_spatial_ref_alter(DB_INSTANCE* instance, const GV_SPATIALREF* record) {
  db_clear_instance_xerr();
  if (!record || !record->coordref) return kNullArgument;
  if (int status = check_unused(instance, record->srid); status != 0) return status;
  // The lock and the write share one transaction, so the lock guards the write.
  if (int status = db_execute_ddlsql(" LOCK table db2gse.gse_spatial_ref IN EXCLUSIVE MODE", 1, 2); status != 0) {
    db_rollback();
    return status;
  }
  const GmCoordRef* ref = record->coordref;
  char name[32];
  std::snprintf(name, sizeof name, "SREF_%d", record->srid);
  // Same order as the SET list from falsex to munits. The loop below binds values[i] as parameter
  // i + 2, so values[0] is parameter 2 and values[6] parameter 8, between the name (1) and the
  // srid (9).
  double values[7] = {ref->falsex, ref->falsey, ref->xyunits, ref->zoffset, ref->zunits, ref->moffset, ref->munits};
  SQLINTEGER srid = record->srid;
  DbStatement statement;
  // A failed prepare skips the write but still reaches the rollback at the end, which also
  // releases the table lock.
  int status = catalog_prepare(&statement.handle,
                                 "UPDATE db2gse.gse_spatial_ref SET sr_name=?, falsex=?, falsey=?, xyunits=?, falsez=?, "
                                 "zunits=?, falsem=?, munits=? WHERE srid=?");
  if (status == 0) {
    SQLRETURN rc = SQLBindParameter(statement.handle, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 32, 0, name, 0,
                                    nullptr);
    for (SQLUSMALLINT i = 0; i < 7 && rc == SQL_SUCCESS; ++i)
      rc = SQLBindParameter(statement.handle, i + 2, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &values[i], 0,
                            nullptr);
    if (rc == SQL_SUCCESS)
      rc = SQLBindParameter(statement.handle, 9, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &srid, 0, nullptr);
    if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
    SQLLEN changed = 0;
    if (SQL_SUCCEEDED(rc)) rc = SQLRowCount(statement.handle, &changed);
    if (!SQL_SUCCEEDED(rc)) {
      status = alter_failure(&statement.handle, rc);
    } else if (changed != 1) {
      DB_XERR* xerr = db_instance_xerr();
      xerr->error_code = GVB_DBMS_ERROR;
      std::snprintf(xerr->message, sizeof xerr->message, "The alteration of spatial reference %d changed %ld rows.",
                    record->srid, static_cast<long>(changed));
      status = GVB_DBMS_ERROR;
    }
  }
  // Only a write of exactly the one row stands.
  if (status == 0) db_commit();
  else db_rollback();
  return status;
}

}  // extern "C"
