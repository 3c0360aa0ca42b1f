// The reading side of layers: descriptions, the layer list without hidden tables, envelopes,
// statistics, grants through the table's, and the extent update of a writer.
#include <cstdlib>
#include <cstring>
#include <new>

#include "svrsys/db_instance.h"
#include "svrsys/layer/layer_catalog_rows.h"
#include "svrsys/layer/layer_extent.h"
#include "svrsys/layer/layer_spatial_index.h"
#include "svrsys/layer/layer_stats.h"
#include "svrsys/shm/sm_ids.h"
#include "system/gvs_filter.h"
#include "tendr/obj_layer_common.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_tables.h"

using namespace layer_worker;

namespace {

// The status that ends a layer walk normally; layer_get_list takes it as success, and any other
// failure but a missing permission stops the list.
constexpr int kLayerListEnd = -4;
// layer_update_extent hands this status straight back, with no error capture and no rollback on
// the connection.
constexpr int kConnectionLost = -69;
// Bytes of reference text set aside for each record of a layer list.
constexpr int kTextSize = 1024;
// The one index type for which layer_si_statistics reads statistics.
constexpr int32_t kGridIndex = 1;

int start_default(server_handle* s) { return captured(s, DB_trans_def_start(s->instance)); }

// One block: the records, then a coordinate reference per record, then a text buffer per record.
LAYER* allocate_list(int32_t entries) {
  const size_t n = static_cast<size_t>(entries);
  // A single zeroed block lets one free release the records with everything their pointers reach.
  // With 3 entries the references begin after 3 records, and the text of record 2 begins 2048
  // bytes into the text area.
  char* block = static_cast<char*>(std::calloc(1, n * (sizeof(LAYER) + sizeof(GmCoordRef) + kTextSize)));
  if (!block) return nullptr;
  auto* layers = reinterpret_cast<LAYER*>(block);
  auto* references = reinterpret_cast<GmCoordRef*>(block + n * sizeof(LAYER));
  char* texts = block + n * (sizeof(LAYER) + sizeof(GmCoordRef));
  for (size_t i = 0; i < n; ++i) {
    references[i].tag = GM_COORDREF_TAG;
    references[i].srtext = texts + i * kTextSize;
    references[i].srtext_size = kTextSize;
    layers[i].coordref = &references[i];
  }
  return layers;
}

// All three names must match exactly, case included; an empty list hides nothing.
bool hidden(const LAYER& l, const REGISTRATION* list, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    if (std::strcmp(l.table_name, list[i].table_name) == 0 && std::strcmp(l.owner, list[i].owner) == 0 &&
        std::strcmp(l.database_name, list[i].database_name) == 0)
      return true;
  return false;
}

// The layer as the user reads it, inside a default transaction.
int read_for_user(server_handle* s, const char* table, const char* column, OwnedLayer* out) {
  if (const int status = start_default(s)) return status;
  return read_layer(s, table, column, out);
}

// The extent as the catalogue holds it now: writers of every road grow it without a new stamp
// (an extent is no part of the definition), so a cached description's may lag behind.
int current_extent(server_handle* s, LAYER* layer) {
  // Read into a local first, so that a failure leaves the caller's extent as it was.
  GV_ENVELOPE extent{};
  if (const int status = DB_layer_get_stored_extent(s->instance, layer->layer_id, &extent)) return captured(s, status);
  layer->extent = extent;
  return 0;
}

}  // namespace

extern "C" {

// The assignment copies the struct with its coordref pointer, not the reference behind it, so the
// result shares the cached description's reference, unlike a copy made by OwnedLayer::assign. The
// extent alone is then read afresh.
int layer_get_info(server_handle* s, int32_t layer_id, LAYER* layer) {
  if (const int status = start_default(s)) return status;
  LAYER* cached = nullptr;
  if (const int status = DB_layer_get_info(s->instance, nullptr, layer_id, &cached)) return captured(s, status);
  *layer = *cached;
  return current_extent(s, layer);
}

int layer_get_info_by_name(server_handle* s, const char* table, const char* column, LAYER* layer) {
  if (const int status = start_default(s)) return status;
  LAYER* cached = nullptr;
  const int status =
      DB_layer_get_info_by_table_name(s->instance, nullptr, table, column, current_user(s).c_str(), &cached);
  if (status != 0) return captured(s, status);
  *layer = *cached;
  return current_extent(s, layer);
}

// The list is one block from allocate_list, so the count is not needed and no record is freed by
// itself.
void layer_list_free(LAYER* list, int32_t) { std::free(list); }

int layer_get_list(server_handle* s, LAYER** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  int total = 0;
  int status = start_default(s);
  if (status == 0) status = captured(s, DB_instance_get_layer_count(s->instance, &total));
  // With no layers this returns 0 and leaves the list null and the count 0.
  if (status != 0 || total == 0) return status;
  REGISTRATION* hidden_list = nullptr;
  int32_t hidden_count = 0;
  if ((status = registration_get_list(s->registry, REG_HIDDEN, REG_HIDDEN, 0, &hidden_list, &hidden_count)) != 0)
    return captured(s, status);
  // The extra slot takes the fetch that follows the last counted layer. With a total of 2, slots 0
  // and 1 are filled and the next fetch is given slot 2, where the walk normally learns that it
  // has ended.
  LAYER* layers = allocate_list(total + 1);
  if (!layers) {
    registration_list_free(hidden_count, hidden_list);
    return GVB_SERVER_NO_MEMORY;
  }
  int32_t kept = 0;
  status = DB_layer_first(s->instance, &layers[0]);
  // A layer the user may not read does not stop the walk. Like a hidden one it leaves `kept`
  // unchanged, so the next fetch reuses its slot.
  while (status == 0 || status == DB_NO_PERMISSIONS) {
    if (status == 0 && !hidden(layers[kept], hidden_list, hidden_count)) ++kept;
    if (kept > total) break;  // the walk stores at most the counted layers and one more
    status = DB_layer_next(s->instance, &layers[kept]);
  }
  registration_list_free(hidden_count, hidden_list);
  // Leaving the loop by the break is no failure: a layer added since the count makes `kept` exceed
  // the total, and the list is then cut to the counted number.
  if (status != kLayerListEnd && kept <= total) {
    std::free(layers);
    return captured(s, status);
  }
  *list = layers;
  *count = kept > total ? total : kept;
  return 0;
}

int layer_update_extent(server_handle* s, const LAYER* layer) {
  const GV_ENVELOPE& e = layer->extent;
  // An inverted extent is an empty one, as layer_create stores for a new layer, and would add
  // nothing to the union. A single point, with equal minimum and maximum, still goes on.
  if (e.minx > e.maxx || e.miny > e.maxy) return 0;
  int status = DB_trans_updt_start(s->instance);
  if (status != 0) return captured(s, status);
  // The procedure stores the union with the stored extent while it holds the layer's row. An
  // extent is no part of the definition: no cached description, no id batch goes.
  status = DB_sp_layers_def_update_extent(s->instance, layer->layer_id, e.minx, e.miny, e.maxx, e.maxy);
  if (status == kConnectionLost) return status;
  // The failure is captured before the rollback, whose own errors then cannot replace it. The
  // caller sees a missing permission as such and everything else as GVB_DBMS_ERROR.
  if (status != 0) {
    captured(s, status);
    undo_keeping_error(s, [&] { DB_trans_updt_rollback(s->instance); });
    return status == DB_NO_PERMISSIONS ? status : GVB_DBMS_ERROR;
  }
  return captured(s, DB_trans_updt_commit(s->instance));
}

// Works on an owned copy of the layer, so its coordinate reference stays valid throughout the
// calculation. The default transaction that the read started is not ended here.
int layer_get_envelope(server_handle* s, const char* table, const char* column, int32_t flag,
                       const GV_SQL_CONSTRUCT* construct, GV_ENVELOPE* envelope, double* zmin, double* zmax) {
  OwnedLayer layer;
  if (const int status = read_for_user(s, table, column, &layer)) return status;
  const DB_STATE_QUERY no_state{};
  return captured(s, DB_layer_calculate_envelope(s->instance, &layer.record, construct, &no_state, flag, envelope,
                                                 zmin, zmax));
}

// The layer is read only to make sure that it exists for this user; the grant itself covers the
// whole table, not just the spatial column.
int layer_grant_access(server_handle* s, const char* table, const char* column, int32_t privileges,
                       int32_t with_grant, const char* user) {
  if (s->readonly) return s->readonly_code;
  OwnedLayer layer;
  if (const int status = read_layer(s, table, column, &layer)) return status;
  return table_grant_access(s, table, privileges, with_grant, user);
}

// As with a grant, a failed read of the layer stops the call before the table's privileges are
// touched.
int layer_revoke_access(server_handle* s, const char* table, const char* column, int32_t privileges,
                        const char* user) {
  if (s->readonly) return s->readonly_code;
  OwnedLayer layer;
  if (const int status = read_layer(s, table, column, &layer)) return status;
  return table_revoke_access(s, table, privileges, user);
}

int layer_statistics(server_handle* s, const char* table, const char* column, LAYER_STATS* stats) {
  OwnedLayer layer;
  if (const int status = read_for_user(s, table, column, &layer)) return status;
  if (const int status = DB_layer_get_stats(s->instance, layer.record.layer_id, stats)) return captured(s, status);
  // A time of zero means that no change is recorded, so the layer's creation date stands in for
  // it.
  if (stats->last_modified == 0) stats->last_modified = layer.record.creation_date;
  // Ends the default transaction that read_for_user started; the failure returns above leave it
  // open.
  return captured(s, DB_trans_def_commit(s->instance));
}

int layer_si_statistics(server_handle* s, const char* table, const char* column, S_INDEX_STATS* stats) {
  OwnedLayer layer;
  if (const int status = read_for_user(s, table, column, &layer)) return status;
  int32_t type = 0;
  double p1 = 0, p2 = 0, p3 = 0;
  // Only the type decides here; the three index parameters are fetched because the call requires
  // them.
  if (const int status = GVS_layerinfo_get_spatial_index(&layer.record, &type, &p1, &p2, &p3, 0)) return status;
  if (type != kGridIndex) return LAYER_INDEX_MISSING;
  if (const int status = DB_layer_sp_stats(s->instance, layer.record.layer_id, stats)) return status;
  return captured(s, DB_trans_def_commit(s->instance));
}

}  // extern "C"
