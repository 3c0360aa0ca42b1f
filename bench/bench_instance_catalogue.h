// An instance's catalogue in a benchmark's database (system tables, stored procedures, DBTUNE)
// and its point or polygon layers, GVB's tables in a 10^6 square of system units.
#ifndef GVB_BENCH_INSTANCE_CATALOGUE_H
#define GVB_BENCH_INSTANCE_CATALOGUE_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench_cli_common.h"
#include "gm/gm81.h"
#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/db_checks.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_procs.h"
#include "svrsys/db_systables.h"
#include "svrsys/layer/layer_catalog_rows.h"

namespace benchinstance {

inline void fail(const char* what, int status) {
  std::fprintf(stderr, "%s: %d\n", what, status);
  std::exit(1);
}

// The catalogue, then one layer per (table, entity flags), ids from 1; the tables must exist.
inline void make_catalogue(DB_INSTANCE* instance, const std::string& database_upper,
                           const std::vector<std::pair<const char*, int>>& layers) {
  DBTUNE_SYSTEM_STORAGE storage{};
  if (int rc = DB_instance_system_tables_create(instance, &storage)) fail("system tables", rc);
  if (int rc = DB_instance_stored_procedures_create(instance)) fail("stored procedures", rc);
  if (int rc = DB_instance_dbtune_table_create(instance, "dbtune.gvb", &storage)) fail("dbtune", rc);
  int id = 0;
  for (auto [table, eflags] : layers) {
    LAYER layer{};
    layer.layer_id = ++id;
    std::snprintf(layer.database_name, sizeof layer.database_name, "%s", database_upper.c_str());
    std::snprintf(layer.owner, sizeof layer.owner, "GVB");
    std::snprintf(layer.table_name, sizeof layer.table_name, "%s", table);
    std::snprintf(layer.spatial_column, sizeof layer.spatial_column, "SHAPE");
    layer.layer_config = eflags;
    layer.layer_mask = 3;
    layer.extent = {0, 0, 1000000, 1000000};
    layer.grid_size1 = 1000;
    layer.minimum_id = 1;
    GmCoordRefCreate(&layer.coordref);
    GmCoordRefSetXY(layer.coordref, 0, 0, 1);
    GmCoordRefSetByDescription(layer.coordref, "LOCAL_CS[\"plane\"]");
    if (int rc = DB_sp_layers_def_insert(instance, &layer)) fail("layer", rc);
    GmCoordRefFree(layer.coordref);
  }
}

// The benchmark's database opened as the administrator with the catalogue's hooks.
inline DB_INSTANCE* open_catalogue_instance(const std::string& database) {
  db_catalog_install_hooks();
  DB_INSTANCE_CONFIG config{};
  config.layer_cache_size = 4;
  DB_INSTANCE* instance = nullptr;
  if (int rc = DB_instance_open(database.c_str(), benchcli::env("GVB_ADMIN_USER").c_str(),
                                benchcli::env("GVB_ADMIN_PASSWORD").c_str(), &config, &instance))
    fail("instance open", rc);
  return instance;
}

}  // namespace benchinstance

#endif
