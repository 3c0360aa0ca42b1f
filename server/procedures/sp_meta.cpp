// The metadata, locator and raster-column procedures: rows of METADATA, LOCATORS and
// RASTER_COLUMNS for the server library's catalogue functions. The raster-column procedures
// have no msgCode: they report through their SQLCA alone, so a failure fails the CALL. A row
// is made for the caller and changed by its owner or the administrator.
#include "procedures/sp_common.h"

#include "system/gvb_status.h"

#include <cstdio>
#include <cstring>

namespace {

// This code goes to msgCode only for a blank owner; other blank fields give
// GVB_INVALID_PARAM_VALUE, so a caller can tell the two apart.
constexpr int32_t kMsgOwnerBlank = -9;

// Sets one bit for each zero-based parameter position: {1, 2, 3} gives 2 + 4 + 8 = 14 and {4, 5,
// 6, 7} gives 240. A position must lie between 0 and 31, the width of the mask; naming one twice
// changes nothing.
uint32_t bits(std::initializer_list<int> positions) {
  uint32_t mask = 0;
  for (int p : positions) mask |= 1u << p;
  return mask;
}

// The aggregate yields exactly one row: the smallest listed id that is not the given owner's, or
// NULL when there is none. If 7 and 9 out of 4, 7 and 9 are foreign, the result is 7. IS DISTINCT
// FROM makes a row without an owner foreign too, which <> would let through. An id with no row, or
// a NULL id, matches nothing and so is not foreign.
constexpr const char* kForeignMetadataSql =
    "SELECT min(record_id) FROM gvb.metadata WHERE record_id IN ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) AND "
    "object_owner IS DISTINCT FROM $11";
// Same shape for a single id. The position lists used with these queries name only the ids; the
// last placeholder, here $2, is the owner to compare with and has no position of its own.
constexpr const char* kForeignLocatorSql =
    "SELECT min(locator_id) FROM gvb.locators WHERE locator_id = $1 AND owner IS DISTINCT FROM $2";
constexpr const char* kForeignRasterSql =
    "SELECT min(rastercolumn_id) FROM gvb.raster_columns WHERE rastercolumn_id = $1 AND owner IS DISTINCT FROM $2";

// The procedure table is a template argument, so each instantiation is a separate plain function
// with the entry signature, and no run-time lookup is needed. The table must therefore be an
// object with static storage, as the constants below are. The unnamed second argument is not used.
template <const SingleStatementProcedure& P>
int32_t single(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  return run_single_statement(P, session, sqlda, caller_sqlca);
}

// ---- metadata

constexpr dari_param kInsertMetadataParams[] = {
    {"record_id", DARI_IN, DARI_INTEGER, 4},   {"object_name", DARI_IN, DARI_VARCHAR, 32},
    {"object_owner", DARI_IN, DARI_VARCHAR, 32}, {"object_type", DARI_IN, DARI_INTEGER, 4},
    {"class_name", DARI_IN, DARI_VARCHAR, 32}, {"property", DARI_IN, DARI_VARCHAR, 32},
    {"prop_value", DARI_IN, DARI_VARCHAR, 255}, {"description", DARI_IN, DARI_VARCHAR, 64},
    MSG_CODE_AND_MESSAGE,
};
constexpr dari_signature kInsertMetadataSignature = procedure_signature("gvb_insert_metadata", kInsertMetadataParams);
// Positions count from zero in the parameter array and bind in order to $1, $2 and so on; -1 ends
// the list. The mask covers class_name to description. The two blank checks, whose number follows
// them, cover object_name and object_owner, each with its own code. There is no foreign-row query,
// as the row does not exist yet; position 2 is the owner parameter and position 0 the record id,
// paired with kMetadataIds.
const SingleStatementProcedure kInsertMetadata = {
    &kInsertMetadataSignature,
    "INSERT INTO gvb.metadata (record_id, object_name, object_owner, object_type, class_name, property, prop_value, "
    "description, creation_date) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, LOCALTIMESTAMP)",
    {0, 1, 2, 3, 4, 5, 6, 7, -1},
    bits({4, 5, 6, 7}),
    {{1, GVB_INVALID_PARAM_VALUE}, {2, kMsgOwnerBlank}},
    2,
    MissingRow::kReported,
    {nullptr, {-1}, nullptr},
    2,
    {-1},
    0,
    kMetadataIds,
    "metadata record",
};

// Ten fixed id slots, matched by the ten placeholders of both the DELETE and its ownership query.
// Changing their number means changing both statements, both position lists and the mask.
constexpr dari_param kDeleteMetadataParams[] = {
    {"id1", DARI_IN, DARI_INTEGER, 4}, {"id2", DARI_IN, DARI_INTEGER, 4}, {"id3", DARI_IN, DARI_INTEGER, 4},
    {"id4", DARI_IN, DARI_INTEGER, 4}, {"id5", DARI_IN, DARI_INTEGER, 4}, {"id6", DARI_IN, DARI_INTEGER, 4},
    {"id7", DARI_IN, DARI_INTEGER, 4}, {"id8", DARI_IN, DARI_INTEGER, 4}, {"id9", DARI_IN, DARI_INTEGER, 4},
    {"id10", DARI_IN, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE,
};
// In the table below the mask covers all ten positions, so a caller with fewer ids fills the rest
// with NULL. The ownership query gets the same ten ids as the DELETE, and a DELETE that matches no
// row is accepted.
constexpr dari_signature kDeleteMetadataSignature = procedure_signature("gvb_delete_metadata", kDeleteMetadataParams);
// An id passed as NULL names no row.
const SingleStatementProcedure kDeleteMetadata = {
    &kDeleteMetadataSignature,
    "DELETE FROM gvb.metadata WHERE record_id IN ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1},
    bits({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
    {},
    0,
    MissingRow::kAccepted,
    {kForeignMetadataSql, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1}, "metadata record"},
};

// creation_date holds position 5 although no statement binds it; without it the message outputs
// would move up from position 6.
constexpr dari_param kUpdateMetadataParams[] = {
    {"record_id", DARI_IN, DARI_INTEGER, 4},     {"class_name", DARI_IN, DARI_VARCHAR, 32},
    {"property", DARI_IN, DARI_VARCHAR, 32},     {"prop_value", DARI_IN, DARI_VARCHAR, 255},
    {"description", DARI_IN, DARI_VARCHAR, 64},  {"creation_date", DARI_IN, DARI_TIMESTAMP, 26},
    MSG_CODE_AND_MESSAGE,
};
// The update below binds the new values first and the key last, so position 0 becomes $5. Its
// ownership query has ten id placeholders, so position 0 is repeated ten times to fill them with
// the one id. Here a missing row fails, unlike in the delete.
constexpr dari_signature kUpdateMetadataSignature = procedure_signature("gvb_update_metadata", kUpdateMetadataParams);
// The stored creation date stays; the IN value is not used.
const SingleStatementProcedure kUpdateMetadata = {
    &kUpdateMetadataSignature,
    "UPDATE gvb.metadata SET class_name = $1, property = $2, prop_value = $3, description = $4 WHERE record_id = $5",
    {1, 2, 3, 4, 0, -1},
    bits({1, 2, 3, 4}),
    {},
    0,
    MissingRow::kFails,
    {kForeignMetadataSql, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1}, "metadata record"},
};

// ---- locators

constexpr dari_param kInsertLocatorParams[] = {
    {"locator_id", DARI_IN, DARI_INTEGER, 4},   {"name", DARI_IN, DARI_VARCHAR, 32},
    {"category", DARI_IN, DARI_VARCHAR, 32},    {"type", DARI_IN, DARI_INTEGER, 4},
    {"description", DARI_IN, DARI_VARCHAR, 64}, {"owner", DARI_IN, DARI_VARCHAR, 32},
    MSG_CODE_AND_MESSAGE,
};
constexpr dari_signature kInsertLocator = procedure_signature("gvb_insert_locator", kInsertLocatorParams);

// 23505 is the SQLSTATE of a unique violation. It describes the latest statement, so it must be
// tested before another one runs.
bool is_duplicate(ProcedureCall& call) { return std::strcmp(call.sqlstate(), "23505") == 0; }

// Written out by hand rather than as a table, because a duplicate gets a message of its own. The
// else-if chain is the order of the checks: those that need no SQL, the caller, the permission,
// the id, then the INSERT. The first arm that applies settles the outcome, and every path leaves
// through the one call.end.
int32_t insert_locator(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  // take_id later gets the address of this variable, and the INSERT binds the same variable, so
  // the row is stored with whatever id it holds after that step.
  int32_t id = read_integer(sqlda, 0);
  // Each buffer is one byte longer than the declared VARCHAR length, for the terminating zero.
  char name[33], category[33], description[65], owner[33];
  read_string(sqlda, 1, name, sizeof name);
  read_string(sqlda, 2, category, sizeof category);
  int32_t type = read_integer(sqlda, 3);
  read_string(sqlda, 4, description, sizeof description);
  read_string(sqlda, 5, owner, sizeof owner);
  Caller caller;
  // A blank category counts here only when the owner is filled in. With name "A" and both category
  // and owner blank, this test is false and the next arm answers -9; with a blank name the answer
  // is GVB_INVALID_PARAM_VALUE whatever the owner.
  if (fails_blank_check(name) || (!fails_blank_check(owner) && fails_blank_check(category))) {
    call.frame.msg_code = GVB_INVALID_PARAM_VALUE;
  } else if (fails_blank_check(owner)) {
    call.frame.msg_code = kMsgOwnerBlank;
  } else if (!identify_caller(call, caller)) {
    // refused or unreadable: msgCode set
  } else if (!caller.may_change(owner)) {
    // Tested before take_id, so a call refused for its owner never gets to the id step.
    call.refuse(kMsgNoPermission, "No permission to make a row of owner %s", owner);
  } else if (!take_id(call, caller, kLocatorIds, &id, "locator")) {
    // refused: msgCode set
  } else if (call.run("INSERT INTO gvb.locators (locator_id, name, owner, category, type, description) VALUES ($1, "
                      "$2, $3, $4, $5, $6)",
                      {dari_int(&id), dari_string(name), dari_string(owner), dari_string(category), dari_int(&type),
                       dari_string(description)})) {
    call.commit();
  } else if (is_duplicate(call)) {
    call.refuse(kMsgLocatorExists, "Insert failed. A locator named '%s.%s' already exists", owner, name);
  } else {
    call.fail(MissingRow::kReported);
  }
  // The first number counts the IN parameters, the second is the zero-based position of msgCode.
  // They are equal here because no other OUT parameter stands between; a new parameter changes
  // them.
  return call.end(6, 6, caller_sqlca);
}

constexpr dari_param kDeleteLocatorParams[] = {{"id1", DARI_IN, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kDeleteLocatorSignature = procedure_signature("gvb_delete_locator", kDeleteLocatorParams);
// The mask is 0, so locator_id is not among the optional parameters as the metadata ids are.
// Deleting a locator that is not there is accepted.
const SingleStatementProcedure kDeleteLocator = {
    &kDeleteLocatorSignature, "DELETE FROM gvb.locators WHERE locator_id = $1", {0, -1}, 0, {}, 0,
    MissingRow::kAccepted,
    {kForeignLocatorSql, {0, -1}, "locator"},
};

// There is no owner parameter: an update leaves the locator with its present owner, and the
// ownership check reads that owner from the stored row.
constexpr dari_param kUpdateLocatorParams[] = {
    {"locator_id", DARI_IN, DARI_INTEGER, 4}, {"name", DARI_IN, DARI_VARCHAR, 32},
    {"category", DARI_IN, DARI_VARCHAR, 32},  {"type", DARI_IN, DARI_INTEGER, 4},
    {"description", DARI_IN, DARI_VARCHAR, 64}, MSG_CODE_AND_MESSAGE,
};
constexpr dari_signature kUpdateLocator = procedure_signature("gvb_update_locator", kUpdateLocatorParams);

// Follows the insert's pattern, but asks about the stored row instead of an owner passed in, and
// takes no id. Type and description are written without a blank check.
int32_t update_locator(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  int32_t id = read_integer(sqlda, 0);
  char name[33], category[33], description[65];
  read_string(sqlda, 1, name, sizeof name);
  read_string(sqlda, 2, category, sizeof category);
  int32_t type = read_integer(sqlda, 3);
  read_string(sqlda, 4, description, sizeof description);
  Caller caller;
  // Without an owner parameter to weigh against it, a blank category is refused in every case,
  // unlike in the insert.
  if (fails_blank_check(name) || fails_blank_check(category)) {
    call.frame.msg_code = GVB_INVALID_PARAM_VALUE;
  } else if (!identify_caller(call, caller) ||
             !check_rows_owned(call, caller, kForeignLocatorSql, {dari_int(&id)}, "locator")) {
    // refused: msgCode set
  } else if (call.run("UPDATE gvb.locators SET name = $1, category = $2, type = $3, description = $4 WHERE "
                      "locator_id = $5",
                      {dari_string(name), dari_string(category), dari_int(&type), dari_string(description),
                       dari_int(&id)})) {
    call.commit();
  } else if (is_duplicate(call)) {
    // Only the name is given, since this procedure never reads the owner into a variable.
    call.refuse(kMsgLocatorExists, "Update failed. A locator named '%s' already exists", name);
  } else {
    // An id that names no row gets this far, because the ownership query finds nothing foreign for
    // it; kFails then makes the missing row a failure.
    call.fail(MissingRow::kFails);
  }
  return call.end(5, 5, caller_sqlca);
}

// ---- raster columns (no OUT parameters)

constexpr dari_param kInsertRasterParams[] = {
    {"rastercolumn_id", DARI_IN, DARI_INTEGER, 4}, {"description", DARI_IN, DARI_VARCHAR, 65},
    {"database_name", DARI_IN, DARI_VARCHAR, 32},  {"owner", DARI_IN, DARI_VARCHAR, 32},
    {"table_name", DARI_IN, DARI_VARCHAR, 128},    {"raster_column", DARI_IN, DARI_VARCHAR, 128},
    {"cdate", DARI_IN, DARI_INTEGER, 4},           {"config_keyword", DARI_IN, DARI_VARCHAR, 32},
    {"minimum_id", DARI_IN, DARI_INTEGER, 4},      {"base_rasterc_id", DARI_IN, DARI_INTEGER, 4},
    {"rastercolumn_mask", DARI_IN, DARI_INTEGER, 4}, {"srid", DARI_IN, DARI_INTEGER, 4},
};
constexpr dari_signature kInsertRasterSignature =
    procedure_signature("gvb_insert_raster", kInsertRasterParams, DARI_REPORT_SQLCA);
// All twelve parameters bind in their declared order; base_rasterc_id fills the column
// base_rastercolumn_id. The mask covers description, config_keyword, minimum_id and srid. Position
// 3 is the owner, and the last list names database_name, owner, table_name and raster_column.
// Unlike the metadata insert, the table gives no id position or id kind.
const SingleStatementProcedure kInsertRaster = {
    &kInsertRasterSignature,
    "INSERT INTO gvb.raster_columns (rastercolumn_id, description, database_name, owner, table_name, raster_column, "
    "cdate, config_keyword, minimum_id, base_rastercolumn_id, rastercolumn_mask, srid) VALUES ($1, $2, $3, $4, $5, "
    "$6, $7, $8, $9, $10, $11, $12)",
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -1},
    bits({1, 7, 8, 11}),
    {},
    0,
    MissingRow::kReported,
    {nullptr, {-1}, nullptr},
    3,
    {2, 3, 4, 5, -1},
};

constexpr dari_param kDeleteRasterParams[] = {{"rastercolumn_id", DARI_IN, DARI_INTEGER, 4}};
constexpr dari_signature kDeleteRasterSignature =
    procedure_signature("gvb_delete_raster", kDeleteRasterParams, DARI_REPORT_SQLCA);
const SingleStatementProcedure kDeleteRaster = {
    &kDeleteRasterSignature, "DELETE FROM gvb.raster_columns WHERE rastercolumn_id = $1", {0, -1}, 0, {}, 0,
    MissingRow::kAccepted,
    {kForeignRasterSql, {0, -1}, "raster column"},
};

// Only these four values can change; owner, table and column names are not parameters here, and
// the table name has its own procedure below.
constexpr dari_param kUpdateRasterParams[] = {
    {"rastercolumn_id", DARI_IN, DARI_INTEGER, 4}, {"description", DARI_IN, DARI_VARCHAR, 65},
    {"config_keyword", DARI_IN, DARI_VARCHAR, 32}, {"minimum_id", DARI_IN, DARI_INTEGER, 4},
    {"rastercolumn_mask", DARI_IN, DARI_INTEGER, 4},
};
constexpr dari_signature kUpdateRasterSignature =
    procedure_signature("gvb_update_raster", kUpdateRasterParams, DARI_REPORT_SQLCA);
// As in the metadata update, the key comes last, as $5. rastercolumn_mask at position 4 is left
// out of the mask, so it is not optional like the other three values.
const SingleStatementProcedure kUpdateRaster = {
    &kUpdateRasterSignature,
    "UPDATE gvb.raster_columns SET description = $1, config_keyword = $2, minimum_id = $3, rastercolumn_mask = $4 "
    "WHERE rastercolumn_id = $5",
    {1, 2, 3, 4, 0, -1},
    bits({1, 2, 3}),
    {},
    0,
    MissingRow::kReported,
    {kForeignRasterSql, {0, -1}, "raster column"},
};

// table_name is declared longer here than in the insert, 160 against 128, so a longer name reaches
// the statement, which cuts it: of 150 characters the first 128 are stored.
constexpr dari_param kRenameRasterParams[] = {
    {"rastercolumn_id", DARI_IN, DARI_INTEGER, 4}, {"table_name", DARI_IN, DARI_VARCHAR, 160}};
// In the table below the positions are swapped, {1, 0}, because the new name is $1 and the key $2.
// The -1 stands where the inserts give their owner position; it has to be written out so that the
// list after it, naming table_name, lands in the right field.
constexpr dari_signature kRenameRasterSignature =
    procedure_signature("gvb_rename_raster", kRenameRasterParams, DARI_REPORT_SQLCA);
// The name keeps at most the column's 128 characters.
const SingleStatementProcedure kRenameRaster = {
    &kRenameRasterSignature,
    "UPDATE gvb.raster_columns SET table_name = substr($1, 1, 128) WHERE rastercolumn_id = $2",
    {1, 0, -1},
    0,
    {},
    0,
    MissingRow::kReported,
    {kForeignRasterSql, {0, -1}, "raster column"},
    -1,
    {1, -1},
};

}  // namespace

// Each entry joins a procedure name to the signature holding the same name and to its handler. A
// table handed to single also points to its signature, so both must be the same one.
GVB_PROCEDURE_ENTRY(gvb_insert_metadata, kInsertMetadataSignature, single<kInsertMetadata>)
GVB_PROCEDURE_ENTRY(gvb_delete_metadata, kDeleteMetadataSignature, single<kDeleteMetadata>)
GVB_PROCEDURE_ENTRY(gvb_update_metadata, kUpdateMetadataSignature, single<kUpdateMetadata>)
GVB_PROCEDURE_ENTRY(gvb_insert_locator, kInsertLocator, insert_locator)
GVB_PROCEDURE_ENTRY(gvb_delete_locator, kDeleteLocatorSignature, single<kDeleteLocator>)
GVB_PROCEDURE_ENTRY(gvb_update_locator, kUpdateLocator, update_locator)
GVB_PROCEDURE_ENTRY(gvb_insert_raster, kInsertRasterSignature, single<kInsertRaster>)
GVB_PROCEDURE_ENTRY(gvb_delete_raster, kDeleteRasterSignature, single<kDeleteRaster>)
GVB_PROCEDURE_ENTRY(gvb_update_raster, kUpdateRasterSignature, single<kUpdateRaster>)
GVB_PROCEDURE_ENTRY(gvb_rename_raster, kRenameRasterSignature, single<kRenameRaster>)
