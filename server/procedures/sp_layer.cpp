// The layer, registration and spatial-reference procedures: rows of LAYERS, TABLE_REGISTRY
// and MVTABLES_MODIFIED, and the coordinate-system text and locks of the spatial-reference
// catalogue (schema db2gse). Their callers are the server library's layer and registration
// functions. A row is changed by its owner or the administrator, a view layer also by the
// owner of the layer it stands on, a layer's extent also by a writer of its table.
#include "procedures/sp_common.h"

#include "gm/gm_grid.h"
#include "system/gvb_status.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr int32_t kMsgOwnerBlank = -9;
constexpr int32_t kMsgTableBlank = -86;
constexpr int32_t kMsgColumnBlank = -129;
constexpr int32_t kMsgSrtextBlank = -143;

uint32_t bits(std::initializer_list<int> positions) {
  uint32_t mask = 0;
  for (int p : positions) mask |= 1u << p;
  return mask;
}

// The layer ($1) when it belongs to another user than $2 and does not stand on a layer of
// that user (the rewrite and drop of view layers that follows their base layer).
#define FOREIGN_LAYER_SQL                                                                                      \
  "SELECT min(l.layer_id) FROM gvb.layers l WHERE l.layer_id = $1 AND l.owner IS DISTINCT FROM $2 AND NOT EXISTS " \
  "(SELECT 1 FROM gvb.layers b WHERE l.base_layer_id <> 0 AND b.layer_id = l.base_layer_id AND b.layer_id <> "    \
  "l.layer_id AND b.owner = $2)"
constexpr const char* kForeignLayerSql = FOREIGN_LAYER_SQL;
// The same, but a user ($3 the caller's role) who may insert or update rows of the layer's
// table grows its extent: the stream that wrote them stores it.
constexpr const char* kForeignLayerExtentSql =
    FOREIGN_LAYER_SQL
    " AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = lower(l.owner COLLATE ucs_basic) AND c.relname = lower(l.table_name COLLATE ucs_basic) AND "
    "pg_catalog.has_table_privilege(CAST($3 AS pg_catalog.name), c.oid, 'INSERT, UPDATE'))";
#undef FOREIGN_LAYER_SQL

constexpr const char* kForeignRegistrationSql =
    "SELECT min(registration_id) FROM gvb.table_registry WHERE registration_id = $1 AND owner IS DISTINCT FROM $2";

// ---- gvb_insert_layer: one LAYERS row from the 22 values.

constexpr dari_param kInsertLayerParams[] = {
    {"layer_id", DARI_IN, DARI_INTEGER, 4},     {"description", DARI_IN, DARI_VARCHAR, 65},
    {"database_name", DARI_IN, DARI_VARCHAR, 32}, {"owner", DARI_IN, DARI_VARCHAR, 32},
    {"table_name", DARI_IN, DARI_VARCHAR, 128}, {"spatial_column", DARI_IN, DARI_VARCHAR, 128},
    {"eflags", DARI_IN, DARI_INTEGER, 4},       {"layer_mask", DARI_IN, DARI_INTEGER, 4},
    {"minx", DARI_IN, DARI_FLOAT, 8},           {"miny", DARI_IN, DARI_FLOAT, 8},
    {"maxx", DARI_IN, DARI_FLOAT, 8},           {"maxy", DARI_IN, DARI_FLOAT, 8},
    {"cdate", DARI_IN, DARI_INTEGER, 4},        {"layer_config", DARI_IN, DARI_VARCHAR, 32},
    {"optimal_array_size", DARI_IN, DARI_INTEGER, 4}, {"stats_date", DARI_IN, DARI_INTEGER, 4},
    {"minimum_id", DARI_IN, DARI_INTEGER, 4},   {"srid", DARI_IN, DARI_INTEGER, 4},
    {"base_layer_id", DARI_IN, DARI_INTEGER, 4}, {"grid_size1", DARI_IN, DARI_FLOAT, 8},
    {"grid_size2", DARI_IN, DARI_FLOAT, 8},     {"grid_size3", DARI_IN, DARI_FLOAT, 8},
    MSG_CODE_AND_MESSAGE,
};
constexpr dari_signature kInsertLayerSignature = procedure_signature("gvb_insert_layer", kInsertLayerParams);
const SingleStatementProcedure kInsertLayer = {
    &kInsertLayerSignature,
    "INSERT INTO gvb.layers (layer_id, description, database_name, owner, table_name, spatial_column, eflags, "
    "layer_mask, minx, miny, maxx, maxy, cdate, layer_config, optimal_array_size, stats_date, minimum_id, srid, "
    "base_layer_id, gsize1, gsize2, gsize3) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, "
    "$15, $16, $17, $18, $19, $20, $21, $22)",
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, -1},
    bits({1, 13, 14, 15, 16}),
    {{3, kMsgOwnerBlank}, {4, kMsgTableBlank}, {5, kMsgColumnBlank}},
    3,
    MissingRow::kReported,
    {nullptr, {-1}, nullptr},
    3,
    {2, 3, 4, 5, -1},
};

// ---- gvb_delete_layer (IN layer_id)

constexpr dari_param kLayerIdParams[] = {{"layer_id", DARI_IN, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kDeleteLayerSignature = procedure_signature("gvb_delete_layer", kLayerIdParams);
const SingleStatementProcedure kDeleteLayer = {
    &kDeleteLayerSignature, "DELETE FROM gvb.layers WHERE layer_id = $1", {0, -1}, 0, {}, 0, MissingRow::kFails,
    {kForeignLayerSql, {0, -1}, "layer"},
};

// ---- gvb_update_layer

constexpr dari_param kUpdateLayerParams[] = {
    {"layer_id", DARI_IN, DARI_INTEGER, 4},    {"description", DARI_IN, DARI_VARCHAR, 65},
    {"eflags", DARI_IN, DARI_INTEGER, 4},      {"layer_mask", DARI_IN, DARI_INTEGER, 4},
    {"minx", DARI_IN, DARI_FLOAT, 8},          {"miny", DARI_IN, DARI_FLOAT, 8},
    {"maxx", DARI_IN, DARI_FLOAT, 8},          {"maxy", DARI_IN, DARI_FLOAT, 8},
    {"layer_config", DARI_IN, DARI_VARCHAR, 32}, {"optimal_array_size", DARI_IN, DARI_INTEGER, 4},
    {"stats_date", DARI_IN, DARI_INTEGER, 4},  {"minimum_id", DARI_IN, DARI_INTEGER, 4},
    {"grid_size1", DARI_IN, DARI_FLOAT, 8},    {"grid_size2", DARI_IN, DARI_FLOAT, 8},
    {"grid_size3", DARI_IN, DARI_FLOAT, 8},    MSG_CODE_AND_MESSAGE,
};
constexpr dari_signature kUpdateLayerSignature = procedure_signature("gvb_update_layer", kUpdateLayerParams);
const SingleStatementProcedure kUpdateLayer = {
    &kUpdateLayerSignature,
    "UPDATE gvb.layers SET description = $1, eflags = $2, layer_mask = $3, minx = $4, miny = $5, maxx = $6, "
    "maxy = $7, layer_config = $8, optimal_array_size = $9, stats_date = $10, minimum_id = $11, gsize1 = $12, "
    "gsize2 = $13, gsize3 = $14 WHERE layer_id = $15",
    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0, -1},
    bits({1, 8, 9, 10, 11}),
    {},
    0,
    MissingRow::kFails,
    {kForeignLayerSql, {0, -1}, "layer"},
};

// ---- gvb_update_ly_ext (IN layer_id, IN new_minx .. new_maxy): the extent only grows, at the
// caller's commit: the layer's row is locked by the commit alone, so an open unit of work of a
// writer holds nothing another writer or reader of the layer needs, and the extent grows
// together with the rows that grew it (a rolled back unit grows nothing). Writers committing
// together each grow the row as the other left it.

constexpr dari_param kUpdateExtentParams[] = {
    {"layer_id", DARI_IN, DARI_INTEGER, 4}, {"new_minx", DARI_IN, DARI_FLOAT, 8}, {"new_miny", DARI_IN, DARI_FLOAT, 8},
    {"new_maxx", DARI_IN, DARI_FLOAT, 8},   {"new_maxy", DARI_IN, DARI_FLOAT, 8}, MSG_CODE_AND_MESSAGE,
};
constexpr dari_signature kUpdateExtent = procedure_signature("gvb_update_ly_ext", kUpdateExtentParams);
// A stored extent that is no box of finite numbers (the empty layer's inside-out one, or what an
// older build let in) is replaced by the grown bounds, never united with them: least and greatest
// would keep a NaN or an infinity for good.
#define STORED_BOX                                                                                           \
  "(minx > '-Infinity'::float8 AND miny > '-Infinity'::float8 AND maxx < 'Infinity'::float8 AND maxy < "      \
  "'Infinity'::float8 AND minx <= maxx AND miny <= maxy)"
constexpr const char* kGrowExtentSql =
    "UPDATE gvb.layers SET minx = CASE WHEN " STORED_BOX " THEN least(minx, $2) ELSE $2 END, miny = CASE WHEN "
    STORED_BOX " THEN least(miny, $3) ELSE $3 END, maxx = CASE WHEN " STORED_BOX " THEN greatest(maxx, $4) ELSE $4 "
    "END, maxy = CASE WHEN " STORED_BOX " THEN greatest(maxy, $5) ELSE $5 END WHERE layer_id = $1";
#undef STORED_BOX

// An extent's bounds from the parameter area at `first` (minx, miny, maxx, maxy), a NULL one as
// the 0 the statements store for it: the CALL is refused with 22003 when one is no finite number,
// and with 22023 when `box` and a minimum exceeds its maximum (an extent that grows is a box; a
// layer's stored one may be the empty layer's inside-out one); the text names the layer.
struct Extent {
  double bounds[4];
  // Inside out on both axes: the empty layer's extent, which holds no coordinate.
  bool empty() const { return bounds[0] > bounds[2] && bounds[1] > bounds[3]; }
};

Extent take_extent(const dari_sqlda* sqlda, int32_t layer_id, int first, bool box) {
  Extent e{};
  for (int i = 0; i < 4; ++i) {
    int16_t indicator = 0;
    e.bounds[i] = read_float(sqlda, first + i, &indicator);
    if (indicator < 0) e.bounds[i] = 0;
  }
  const double* b = e.bounds;
  for (const double value : e.bounds)
    if (!std::isfinite(value))
      ereport(ERROR, (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                      errmsg("The extent of layer %d was refused: its bounds (%g %g %g %g) must be finite numbers",
                             layer_id, b[0], b[1], b[2], b[3])));
  if (box && (b[0] > b[2] || b[1] > b[3]))
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("The extent of layer %d was refused: its minimum (%g %g) lies beyond its maximum (%g %g)",
                           layer_id, b[0], b[1], b[2], b[3])));
  return e;
}

// The false origin and units of a layer's coordinate reference ($1 the layer), or of the
// reference a new layer names ($1 its srid).
constexpr const char* kLayerReferenceSql =
    "SELECT s.falsex, s.falsey, s.xyunits FROM gvb.layers l JOIN db2gse.gse_spatial_ref s ON s.srid = l.srid WHERE "
    "l.layer_id = $1";
constexpr const char* kNamedReferenceSql = "SELECT falsex, falsey, xyunits FROM db2gse.gse_spatial_ref WHERE srid = $1";

// The CALL is refused with 22003, the text naming the layer, when a bound of the extent lies off
// the grid of system units that the layer's coordinate reference (`reference_sql` of
// `key`) lays out, by the rule every shape's coordinates are held to: a box beyond any coordinate
// the layer's shapes can have. The empty layer's extent holds no coordinate and passes; so does
// an extent without a reference to read, which its statement then refuses.
void hold_extent_to_grid(ProcedureCall& call, const Extent& e, int32_t layer_id, const char* reference_sql,
                         int32_t key) {
  if (e.empty()) return;
  double falsex = 0, falsey = 0, units = 0;
  const bool read = call.run(reference_sql, {dari_int(&key)},
                             {dari_double(&falsex), dari_double(&falsey), dari_double(&units)});
  dari_sqlca_clear(&call.frame.sqlca);
  if (!read) return;
  bool held = true;
  for (int i = 0; i < 4; ++i) held = held && GmsGridHolds(GmsGridValue(i % 2 == 0 ? falsex : falsey, units, e.bounds[i]));
  if (held) return;
  const double* b = e.bounds;
  ereport(ERROR,
          (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
           errmsg("The extent of layer %d was refused: its bounds (%.15g %.15g %.15g %.15g) lie beyond what its "
                  "coordinate reference holds, %.15g %.15g .. %.15g %.15g",
                  layer_id, b[0], b[1], b[2], b[3], falsex + GM_MIN_SYSTEM_VALUE / units,
                  falsey + GM_MIN_SYSTEM_VALUE / units, falsex + GM_MAX_SYSTEM_VALUE / units,
                  falsey + GM_MAX_SYSTEM_VALUE / units)));
}

int32_t update_extent(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  int32_t layer_id = read_integer(sqlda, 0);
  const Extent extent = take_extent(sqlda, layer_id, 1, true);
  ProcedureCall call(session, sqlda);
  double grown[4] = {read_float(sqlda, 1), read_float(sqlda, 2), read_float(sqlda, 3), read_float(sqlda, 4)};
  Caller caller;
  if (!identify_caller(call, caller) ||
      !check_rows_owned(call, caller, kForeignLayerExtentSql, {dari_int(&layer_id)}, "layer"))
    return call.end(5, 5, caller_sqlca);
  hold_extent_to_grid(call, extent, layer_id, kLayerReferenceSql, layer_id);
  int32_t present = 0;
  char failure[128];
  std::snprintf(failure, sizeof failure, "The extent of layer %d could not be stored at the commit", layer_id);
  if (!call.run("SELECT layer_id FROM gvb.layers WHERE layer_id = $1", {dari_int(&layer_id)}, {dari_int(&present)}) ||
      !call.at_commit(commit_order_of_layer(layer_id), kGrowExtentSql,
                      {dari_int(&layer_id), dari_double(&grown[0]), dari_double(&grown[1]), dari_double(&grown[2]),
                       dari_double(&grown[3])},
                      4, failure))
    call.fail(MissingRow::kFails);
  else
    call.commit();
  return call.end(5, 5, caller_sqlca);
}

// ---- gvb_rename_layer (IN new_table_name, IN layer_id)

constexpr dari_param kRenameLayerParams[] = {
    {"new_table_name", DARI_IN, DARI_VARCHAR, 128}, {"layer_id", DARI_IN, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kRenameLayerSignature = procedure_signature("gvb_rename_layer", kRenameLayerParams);
const SingleStatementProcedure kRenameLayer = {
    &kRenameLayerSignature, "UPDATE gvb.layers SET table_name = $1 WHERE layer_id = $2", {0, 1, -1}, 0,
    {{0, kMsgTableBlank}},  1,
    MissingRow::kFails,
    {kForeignLayerSql, {1, -1}, "layer"},
    -1,
    {0, -1},
};

// ---- gvb_update_srtext (IN layer_id, IN new_srtext): the coordinate-system text of the
// layer's spatial reference.

constexpr dari_param kUpdateSrtextParams[] = {
    {"layer_id", DARI_IN, DARI_INTEGER, 4}, {"new_srtext", DARI_IN, DARI_VARCHAR, 2048}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kUpdateSrtext = procedure_signature("gvb_update_srtext", kUpdateSrtextParams);

constexpr const char* kSrtextPresentSql =
    "SELECT count(*) FROM gvb.layers l JOIN db2gse.gse_spatial_ref s ON s.srid = l.srid JOIN db2gse.gse_coord_ref c "
    "ON c.scid = s.scid WHERE l.layer_id = $2 AND c.srtext = $1";
// What else uses the coordinate system: other layers or raster columns on the same spatial
// reference, other spatial references on the same coordinate system.
constexpr const char* kSrtextSharedSql =
    "SELECT (SELECT count(*) FROM gvb.layers o WHERE o.srid = l.srid AND o.layer_id <> l.layer_id) + (SELECT "
    "count(*) FROM gvb.raster_columns r WHERE r.srid = l.srid) + (SELECT count(*) FROM db2gse.gse_spatial_ref o "
    "WHERE o.scid = s.scid AND o.srid <> s.srid) FROM gvb.layers l JOIN db2gse.gse_spatial_ref s ON s.srid = l.srid "
    "WHERE l.layer_id = $1";
constexpr const char* kWriteSrtextSql =
    "UPDATE db2gse.gse_coord_ref SET srtext = $1 WHERE scid = (SELECT s.scid FROM gvb.layers l JOIN "
    "db2gse.gse_spatial_ref s ON s.srid = l.srid WHERE l.layer_id = $2)";

int32_t update_srtext(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  int32_t layer_id = read_integer(sqlda, 0);
  static char srtext[2049];
  read_string(sqlda, 1, srtext, sizeof srtext);
  if (fails_blank_check(srtext)) {
    call.frame.msg_code = kMsgSrtextBlank;
    return call.end(2, 2, caller_sqlca);
  }
  Caller caller;
  if (!identify_caller(call, caller) || !check_rows_owned(call, caller, kForeignLayerSql, {dari_int(&layer_id)}, "layer"))
    return call.end(2, 2, caller_sqlca);
  int32_t present = 0;
  int16_t present_ind = 0;
  call.run(kSrtextPresentSql, {dari_string(srtext), dari_int(&layer_id)}, {dari_int(&present, &present_ind)});
  if (present_ind >= 0 && present >= 1) {
    dari_sqlca_clear(&call.frame.sqlca);  // the text is there already: nothing written, nothing committed
    return call.end(2, 2, caller_sqlca);
  }
  // A coordinate system that anything else uses is never rewritten: the layer then needs a
  // spatial reference of its own (gvb_update_ly_srid).
  int32_t sharing = 0;
  if (!call.run(kSrtextSharedSql, {dari_int(&layer_id)}, {dari_int(&sharing)})) {
    call.fail(MissingRow::kFails);
  } else if (sharing > 0) {
    call.refuse(kMsgNoPermission,
                "The coordinate system of layer %d is shared; the layer needs a spatial reference of its own",
                layer_id);
  } else if (call.run(kWriteSrtextSql, {dari_string(srtext), dari_int(&layer_id)})) {
    call.commit();
  } else {
    call.fail(MissingRow::kFails);
  }
  return call.end(2, 2, caller_sqlca);
}

// ---- gvb_update_ly_srid (IN layer_id, IN new_srid)

constexpr dari_param kUpdateSridParams[] = {
    {"layer_id", DARI_IN, DARI_INTEGER, 4}, {"new_srid", DARI_IN, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kUpdateSridSignature = procedure_signature("gvb_update_ly_srid", kUpdateSridParams);
const SingleStatementProcedure kUpdateSrid = {
    &kUpdateSridSignature, "UPDATE gvb.layers SET srid = $1 WHERE layer_id = $2", {1, 0, -1}, 0, {}, 0,
    MissingRow::kFails,
    {kForeignLayerSql, {0, -1}, "layer"},
};

// ---- registrations

constexpr dari_param kInsertRegistrationParams[] = {
    {"registration_id", DARI_IN, DARI_INTEGER, 4}, {"database_name", DARI_IN, DARI_VARCHAR, 32},
    {"table_name", DARI_IN, DARI_VARCHAR, 128},    {"owner", DARI_IN, DARI_VARCHAR, 32},
    {"rowid_column", DARI_IN, DARI_VARCHAR, 32},   {"description", DARI_IN, DARI_VARCHAR, 65},
    {"object_flags", DARI_IN, DARI_INTEGER, 4},    {"registration_date", DARI_IN, DARI_INTEGER, 4},
    {"config_keyword", DARI_IN, DARI_VARCHAR, 32}, {"minimum_id", DARI_IN, DARI_INTEGER, 4},
    {"imv_view_name", DARI_IN, DARI_VARCHAR, 32},  MSG_CODE_AND_MESSAGE,
};
constexpr dari_signature kInsertRegistrationSignature =
    procedure_signature("gvb_insert_registr", kInsertRegistrationParams);
const SingleStatementProcedure kInsertRegistration = {
    &kInsertRegistrationSignature,
    "INSERT INTO gvb.table_registry (registration_id, database_name, table_name, owner, rowid_column, description, "
    "object_flags, registration_date, config_keyword, minimum_id, imv_view_name) VALUES ($1, $2, $3, $4, $5, $6, $7, "
    "$8, $9, $10, $11)",
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1},
    bits({4, 5, 8, 9, 10}),
    {},
    0,
    MissingRow::kReported,
    {nullptr, {-1}, nullptr},
    3,
    {1, 2, 3, 4, 10, -1},
};

constexpr dari_param kRegistrationIdParams[] = {{"registration_id", DARI_IN, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kDeleteRegistrationSignature = procedure_signature("gvb_delete_registr", kRegistrationIdParams);
const SingleStatementProcedure kDeleteRegistration = {
    &kDeleteRegistrationSignature, "DELETE FROM gvb.table_registry WHERE registration_id = $1", {0, -1}, 0, {}, 0,
    MissingRow::kFails,
    {kForeignRegistrationSql, {0, -1}, "registration"},
};

constexpr dari_param kUpdateRegistrationParams[] = {
    {"registration_id", DARI_IN, DARI_INTEGER, 4}, {"rowid_column", DARI_IN, DARI_VARCHAR, 32},
    {"description", DARI_IN, DARI_VARCHAR, 65},    {"object_flags", DARI_IN, DARI_INTEGER, 4},
    {"config_keyword", DARI_IN, DARI_VARCHAR, 32}, {"minimum_id", DARI_IN, DARI_INTEGER, 4},
    {"imv_view_name", DARI_IN, DARI_VARCHAR, 32},  MSG_CODE_AND_MESSAGE,
};
constexpr dari_signature kUpdateRegistrationSignature =
    procedure_signature("gvb_update_registr", kUpdateRegistrationParams);
const SingleStatementProcedure kUpdateRegistration = {
    &kUpdateRegistrationSignature,
    "UPDATE gvb.table_registry SET rowid_column = $1, description = $2, object_flags = $3, config_keyword = $4, "
    "minimum_id = $5, imv_view_name = $6 WHERE registration_id = $7",
    {1, 2, 3, 4, 5, 6, 0, -1},
    bits({1, 2, 4, 5, 6}),
    {},
    0,
    MissingRow::kReported,
    {kForeignRegistrationSql, {0, -1}, "registration"},
    -1,
    {1, 6, -1},
};

constexpr dari_param kRenameRegistrationParams[] = {
    {"table_name", DARI_IN, DARI_VARCHAR, 128}, {"registration_id", DARI_IN, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kRenameRegistrationSignature =
    procedure_signature("gvb_rename_registr", kRenameRegistrationParams);
const SingleStatementProcedure kRenameRegistration = {
    &kRenameRegistrationSignature, "UPDATE gvb.table_registry SET table_name = $1 WHERE registration_id = $2",
    {0, 1, -1},  0, {{0, kMsgTableBlank}}, 1, MissingRow::kReported,
    {kForeignRegistrationSql, {1, -1}, "registration"}, -1, {0, -1},
};

constexpr dari_signature kClearModifiedSignature = procedure_signature("gvb_clear_modified", kRegistrationIdParams);
const SingleStatementProcedure kClearModified = {
    &kClearModifiedSignature, "DELETE FROM gvb.mvtables_modified WHERE registration_id = $1", {0, -1}, 0, {}, 0,
    MissingRow::kReported,
    {kForeignRegistrationSql, {0, -1}, "registration"},
};

// ---- gvb_lock_sref: locks the spatial-reference catalogue until the caller's unit of work
// ends (readers wait too, as with DB2's exclusive lock).

constexpr dari_param kLockSrefParams[] = {MSG_CODE_AND_MESSAGE};
constexpr dari_signature kLockSref = procedure_signature("gvb_lock_sref", kLockSrefParams);

int32_t lock_sref(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  if (!call.run("LOCK TABLE db2gse.gse_spatial_ref IN ACCESS EXCLUSIVE MODE") ||
      !call.run("LOCK TABLE db2gse.gse_coord_ref IN ACCESS EXCLUSIVE MODE"))
    call.fail(MissingRow::kReported);
  return call.end(0, 0, caller_sqlca);
}

// ---- gvb_check_spid (IN srid): +20020 when the spatial reference does not exist.

constexpr dari_param kCheckSpidParams[] = {{"srid", DARI_IN, DARI_INTEGER, 4}, MSG_CODE_AND_MESSAGE};
constexpr dari_signature kCheckSpid = procedure_signature("gvb_check_spid", kCheckSpidParams);

int32_t check_spid(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  ProcedureCall call(session, sqlda);
  int32_t srid = read_integer(sqlda, 0);
  int32_t found = 0;
  int16_t found_ind = 0;
  if (call.run("SELECT srid FROM db2gse.gse_spatial_ref WHERE srid = $1", {dari_int(&srid)},
               {dari_int(&found, &found_ind)})) {
    if (found_ind < 0) call.frame.msg_code = kMsgSpatialReferenceMissing;
  } else if (call.no_row()) {
    call.frame.msg_code = kMsgSpatialReferenceMissing;
  } else {
    call.fail(MissingRow::kReported);
  }
  return call.end(1, 1, caller_sqlca);
}

template <const SingleStatementProcedure& P>
int32_t single(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  return run_single_statement(P, session, sqlda, caller_sqlca);
}

// A layer's row made or changed: its extent (IN positions first .. first + 3) finite and on the
// grid of its coordinate reference first: a new layer's named by its srid (IN position `srid`),
// a changed layer's by its row (`srid` < 0).
template <const SingleStatementProcedure& P, int first, int srid>
int32_t with_held_extent(void* session, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  const int32_t layer_id = read_integer(sqlda, 0);
  const Extent extent = take_extent(sqlda, layer_id, first, false);
  {
    ProcedureCall reference(session, sqlda);
    hold_extent_to_grid(reference, extent, layer_id, srid >= 0 ? kNamedReferenceSql : kLayerReferenceSql,
                        srid >= 0 ? read_integer(sqlda, srid) : layer_id);
  }
  return run_single_statement(P, session, sqlda, caller_sqlca);
}

}  // namespace

GVB_PROCEDURE_ENTRY(gvb_insert_layer, kInsertLayerSignature, (with_held_extent<kInsertLayer, 8, 17>))
GVB_PROCEDURE_ENTRY(gvb_delete_layer, kDeleteLayerSignature, single<kDeleteLayer>)
GVB_PROCEDURE_ENTRY(gvb_update_layer, kUpdateLayerSignature, (with_held_extent<kUpdateLayer, 4, -1>))
GVB_PROCEDURE_ENTRY(gvb_update_ly_ext, kUpdateExtent, update_extent)
GVB_PROCEDURE_ENTRY(gvb_rename_layer, kRenameLayerSignature, single<kRenameLayer>)
GVB_PROCEDURE_ENTRY(gvb_update_srtext, kUpdateSrtext, update_srtext)
GVB_PROCEDURE_ENTRY(gvb_update_ly_srid, kUpdateSridSignature, single<kUpdateSrid>)
GVB_PROCEDURE_ENTRY(gvb_insert_registr, kInsertRegistrationSignature, single<kInsertRegistration>)
GVB_PROCEDURE_ENTRY(gvb_delete_registr, kDeleteRegistrationSignature, single<kDeleteRegistration>)
GVB_PROCEDURE_ENTRY(gvb_update_registr, kUpdateRegistrationSignature, single<kUpdateRegistration>)
GVB_PROCEDURE_ENTRY(gvb_rename_registr, kRenameRegistrationSignature, single<kRenameRegistration>)
GVB_PROCEDURE_ENTRY(gvb_clear_modified, kClearModifiedSignature, single<kClearModified>)
GVB_PROCEDURE_ENTRY(gvb_lock_sref, kLockSref, lock_sref)
GVB_PROCEDURE_ENTRY(gvb_check_spid, kCheckSpid, check_spid)
