// The catalogue row of the polygon layer on GVB.PARCELS (a table the test made), written in a
// transaction of its own: the layer that servers of the tests then meet as already there.
#pragma once

#include <cstdint>
#include <cstring>

#include "gm/gm81.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_catalog_rows.h"

// 0, or the insert's status (-1 when no coordinate reference could be made).
inline int insert_parcels_layer_row(DB_INSTANCE* instance, int32_t layer_id) {
  LAYER layer{};
  layer.layer_id = layer_id;
  std::strcpy(layer.owner, "GVB");
  std::strcpy(layer.table_name, "PARCELS");
  std::strcpy(layer.spatial_column, "SHAPE");
  layer.layer_config = 16;
  layer.layer_mask = 3;
  layer.extent = {0, 0, 100, 100};
  layer.grid_size1 = 100;
  layer.minimum_id = 1;
  if (GmCoordRefCreate(&layer.coordref) != 0) return -1;
  GmCoordRefSetXY(layer.coordref, -100, -200, 1000);
  GmCoordRefSetZ(layer.coordref, 0, 1);
  GmCoordRefSetM(layer.coordref, 0, 1);
  GmCoordRefSetByDescription(layer.coordref, "PROJCS[\"one\"]");
  DB_trans_updt_start(instance);
  const int inserted = DB_sp_layers_def_insert(instance, &layer);
  DB_trans_updt_commit(instance);
  GmCoordRefFree(layer.coordref);
  return inserted;
}
