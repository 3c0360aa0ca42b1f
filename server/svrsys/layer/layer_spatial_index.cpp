// Layer spatial and row-id indexes, I/O modes and grid parameter checks.
//
// CREATE INDEX puts the index beside its table; the drops name it with the table's owner, so
// that they find it whatever the connection's current schema is.
#include "svrsys/layer/layer_spatial_index.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_dbtune.h"
#include "svrsys/db_names.h"
#include "svrsys/db_systables.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_business.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_tables.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"
#include "system/gvs_filter.h"

namespace {

// Builds and drops the indexes that a layer's I/O mode depends on: a grid-based spatial index and
// a unique row-id index on the business table, plus a spatial index on the adds table of a
// multiversioned layer. Creation and removal derive index names from the layer id through the same
// helpers, so a drop finds what an earlier create made without any stored name. Load-only mode
// removes the indexes, while normal mode and index generation drop the business table pair before
// creating it again. Grid sizes come from the layer record, and a separate check validates them
// without touching the database.
std::string index_name(int32_t layer_id, int number) {
  return "A" + std::to_string(static_cast<unsigned>(layer_id)) + "_IX" + std::to_string(number);
}

// The name is derived from the layer's first index name, such as A12_IX1 for layer 12, so creating
// and dropping the adds index must both go through here to agree.
std::string adds_index_name(int32_t layer_id) {
  char name[64];
  db_make_adds_index_prefix(index_name(layer_id, 1).c_str(), name);
  return name;
}

// The layer's business table and spatial column as they stand in SQL text: 0, or -322 for
// names the rules refuse.
int layer_sql(const LAYER& layer, std::string* table, std::string* column) {
  DbTableName name;
  if (int status = name.assign(layer.owner, layer.table_name)) return status;
  if (int status = db_check_column_name(layer.spatial_column)) return status;
  *table = name.sql();
  *column = db_sql_column(layer.spatial_column);
  return 0;
}

// An index of the layer's owner by name: owner-qualified when the layer is known.
std::string owned_index(DB_INSTANCE* instance, int32_t layer_id, const std::string& name) {
  // If the look-up fails or the owner is empty, the bare name is returned and the drop depends on
  // the connection's current schema.
  LAYER* layer = nullptr;
  if (DB_layer_get_info(instance, nullptr, layer_id, &layer) == 0 && layer->owner[0])
    return std::string(layer->owner) + "." + name;
  return name;
}

// An index that is already gone counts as dropped, which lets callers drop before every create and
// repeat a drop without an error.
int drop_index(DB_INSTANCE* instance, const std::string& name) {
  int status = DB_table_drop_index(instance, 0, name.c_str());
  return status == DB_INDEX_NOEXIST || status == DB_NOTHING_TOUCHED ? 0 : status;
}

// A failed index creation: debug prints, the status as the extended error's code and the
// index named in its message.
int index_failure(const char* function, int status, const std::string& name, const std::string& text) {
  GVS_print_debug(stderr, "%s Execute Error (%d) creating index %s\n", function, status, name.c_str());
  GVS_print_debug(stderr, "SQL stmt <%s>\n", text.c_str());
  if (DB_XERR* xerr = db_instance_xerr()) xerr->error_code = status;
  db_append_xerr_text(("(" + name + ")").c_str());
  return status;
}

}  // namespace

extern "C" {

// Creates the spatial index first and the row-id index second. A failure in the second half
// returns with the spatial index already created, so callers that rebuild drop both beforehand.
int DB_layer_enable_attr_indices(DB_INSTANCE* instance, const LAYER* layer) {
  if (!layer) return GVB_INVALID_PARAM_VALUE;
  std::string table, column;
  if (int status = layer_sql(*layer, &table, &column)) return status;
  char text[1024];
  std::string name = index_name(layer->layer_id, 1);
  // The grid sizes are written in exponent form with six decimals, so 1000 becomes 1.000000e+03.
  std::snprintf(text, sizeof text, "CREATE INDEX %s ON %s (%s) EXTEND USING db2gse.spatial_index (%e,%e,%e) ",
                name.c_str(), table.c_str(), column.c_str(), layer->grid_size1, layer->grid_size2, layer->grid_size3);
  int status = db_execute_ddlsql(text, 0, DB_DDL_COMMIT);
  if (status != 0) return index_failure("DB_layer_enable_attr_indices", status, name, text);

  name = index_name(layer->layer_id, 2);
  // One feature an id: a second row with a layer's feature id is refused where the rows live.
  std::string row_id_text = "CREATE UNIQUE INDEX " + name + " on " + table + " (GV_ROW_ID) ";
  // Without a configuration keyword the row-id index gets no storage clause. With one, the
  // keyword's B_INDEX_ROWID text is appended after the column list, whose trailing space keeps the
  // two apart.
  if (layer->config_keyword[0]) {
    DBTUNE_LAYER_PARAMS params{};
    if (int read = db_dbtune_get_layer_params(&params, layer->config_keyword)) return read;
    // A score below DBTUNE_SCORE_OWN is refused as a bad keyword, even though the parameters were
    // read successfully.
    if (params.score < DBTUNE_SCORE_OWN) return DB_LAYER_BAD_KEYWORD;
    row_id_text += params.B_INDEX_ROWID;
  }
  status = db_execute_ddlsql(row_id_text.c_str(), 0, DB_DDL_COMMIT);
  if (status != 0) return index_failure("DB_layer_enable_attr_indices", status, name, row_id_text);
  return 0;
}

int DB_layer_disable_attr_indices(DB_INSTANCE* instance, int32_t layer_id) {
  int first = drop_index(instance, owned_index(instance, layer_id, index_name(layer_id, 1)));
  int second = drop_index(instance, owned_index(instance, layer_id, index_name(layer_id, 2)));
  // Both drops are attempted whatever the first one returns; when both fail, the first status is
  // reported.
  return first != 0 ? first : second;
}

int DB_layer_enable_adds_indices(DB_INSTANCE* instance, const LAYER* layer, int32_t registration_id) {
  if (!layer) return GVB_INVALID_PARAM_VALUE;
  std::string table, column;
  if (int status = layer_sql(*layer, &table, &column)) return status;
  const std::string name = adds_index_name(layer->layer_id);
  DbTableName adds;
  // The adds table is named from the registration id and the index from the layer id: registration
  // 7 gives table A7 under the layer's owner.
  if (int status = adds.assign(layer->owner, ("A" + std::to_string(registration_id)).c_str())) return status;
  char text[1024];
  std::snprintf(text, sizeof text, "CREATE INDEX %s ON %s (%s) EXTEND USING db2gse.spatial_index (%e,%e,%e) ",
                name.c_str(), adds.sql().c_str(), column.c_str(), layer->grid_size1, layer->grid_size2,
                layer->grid_size3);
  int status = db_execute_ddlsql(text, 1, DB_DDL_COMMIT);
  if (status == 0) return 0;
  // Unlike index_failure, this leaves the code already held in the extended error as it is and
  // only appends the index name to the message.
  DB_XERR* xerr = db_instance_xerr();
  GVS_print_debug(stderr, "DB_layer_enable_adds_indices Execute Error (%d) creating index %s\n",
                  xerr ? xerr->error_code : status, name.c_str());
  GVS_print_debug(stderr, "SQL stmt <%s>\n", text);
  db_append_xerr_text(("(" + name + ")").c_str());
  return status;
}

// The last parameter is ignored, because the index name depends on the layer id alone.
int DB_layer_disable_adds_indices(DB_INSTANCE* instance, int32_t layer_id, int32_t) {
  return drop_index(instance, owned_index(instance, layer_id, adds_index_name(layer_id)));
}

// Always returns 0, even for a null layer, and the statuses of the drops are not passed on. The
// user trigger is dropped only for a layer that is not multiversioned; a null registration counts
// as such.
int DB_layer_set_load_only_mode(DB_INSTANCE* instance, const LAYER* layer, const REGISTRATION* registration) {
  if (!layer) return 0;
  const bool mv = registration && (registration->object_flags & DB_REGISTRATION_MULTIVERSIONED);
  if (!mv) DB_layer_drop_user_trigger(instance, layer->layer_id);
  DB_layer_disable_attr_indices(instance, layer->layer_id);
  if (mv) DB_layer_disable_adds_indices(instance, layer->layer_id, registration->registration_id);
  db_commit();
  return 0;
}

int DB_layer_set_normal_io_mode(DB_INSTANCE* instance, const LAYER* layer, const REGISTRATION* registration) {
  if (!layer) return GVB_INVALID_PARAM_VALUE;
  const bool mv = registration && (registration->object_flags & DB_REGISTRATION_MULTIVERSIONED);
  if (!mv) {
    // The trigger comes before any index work, so a failure here leaves the existing indexes
    // untouched.
    if (int status = DB_layer_create_user_trigger(instance, layer)) return status;
  }
  // The old pair must go first because the new indexes reuse the same names. The drop's status is
  // not checked here.
  DB_layer_disable_attr_indices(instance, layer->layer_id);
  if (int status = DB_layer_enable_attr_indices(instance, layer)) return status;
  if (mv) {
    if (int status = DB_layer_enable_adds_indices(instance, layer, registration->registration_id)) return status;
  }
  db_commit();
  return 0;
}

// Rebuilds the row-id index along with the spatial one, and unlike the mode switches it returns
// the status of its final commit. A quiet value of 0 prints the success message; failures to
// commit are printed regardless.
int DB_layer_generate_spix(DB_INSTANCE* instance, const LAYER* layer, int quiet) {
  if (!layer) return GVB_INVALID_PARAM_VALUE;
  DB_layer_disable_attr_indices(instance, layer->layer_id);
  if (int status = DB_layer_enable_attr_indices(instance, layer)) return status;
  if (int status = DB_trans_updt_commit(instance)) {
    std::fprintf(stderr, "Error (%d), Performing commit\n", status);
    return status;
  }
  if (quiet == 0) std::fprintf(stdout, "Generated Spatial Index\n");
  return 0;
}

int DB_layer_verify_spatial_index_parameters(const LAYER* layer) {
  if (!layer) return GVB_INVALID_PARAM_VALUE;
  int32_t kind = 0;
  double p1 = 0, p2 = 0, p3 = 0;
  // The index parameters are read before the storage type is looked at, so a failure here is
  // returned for any layer.
  if (int status = GVS_layerinfo_get_spatial_index(layer, &kind, &p1, &p2, &p3, 0)) return status;
  // Layers without spatial type storage pass at this point; the index kind and grid sizes are
  // checked only for the others.
  if (!(layer->layer_config & DB_LAYER_SPATIAL_TYPE_STORAGE)) return 0;
  if (kind != 1) return DB_LAYER_INVALID_INDEX_TYPE;
  return GVS_verify_grid_sizes(layer->coordref, layer->grid_size1, layer->grid_size2, layer->grid_size3);
}

// These four entry points report success without doing anything.
int DB_layer_disable_feat_indices(void) { return 0; }
int DB_layer_disable_spix_indices(void) { return 0; }
int DB_layer_enable_feat_indices(void) { return 0; }
int DB_layer_enable_spix_indices(DB_INSTANCE*, int32_t) { return 0; }
// Returns the unsupported status and leaves the caller's statistics structure unwritten.
int DB_layer_sp_stats(DB_INSTANCE*, int32_t, S_INDEX_STATS*) { return DB_OPERATION_NOT_SUPPORTED; }

}  // extern "C"
