// Shared by the benchmarks that run the server library on the private cluster: the instance of
// the benchmark's database, opened with the layer data access's hooks, and the callbacks that a
// benchmark without a catalogue needs (layer descriptions never stale, every table a layer).
#ifndef GVB_BENCH_LAYER_COMMON_H
#define GVB_BENCH_LAYER_COMMON_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_cli_common.h"
#include "svrsys/db_instance.h"
#include "svrsys/layer/layer_hooks.h"

namespace benchlayer {

inline int32_t fresh_stamp(void*, int32_t) { return 1; }
inline int32_t layer_registration(void*, const char*, REGISTRATION* out) {
  *out = REGISTRATION{};
  out->object_flags = 4;
  return 0;
}

// The configuration of a benchmark reading layers: a small layer cache and the callbacks above.
inline DB_INSTANCE_CONFIG layer_config() {
  DB_INSTANCE_CONFIG config{};
  config.layer_cache_size = 4;
  config.layer_time_fn = fresh_stamp;
  config.registration_by_name_fn = layer_registration;
  return config;
}

// The layers table the layer data access reads, and spatial reference 1 on a plane with the
// given false origins and units (x, y, xy units, z, z units, m, m units), for a benchmark
// without a catalogue.
inline std::string layer_catalogue_sql(const std::string& reference) {
  return "CREATE SCHEMA IF NOT EXISTS gvb; CREATE TABLE gvb.layers (layer_id INTEGER NOT NULL UNIQUE, description "
         "VARCHAR(65), database_name VARCHAR(32), owner VARCHAR(32) NOT NULL, table_name VARCHAR(128) NOT NULL, "
         "spatial_column VARCHAR(128) NOT NULL, eflags INTEGER NOT NULL, layer_mask INTEGER NOT NULL, minx DOUBLE "
         "PRECISION NOT NULL, miny DOUBLE PRECISION NOT NULL, maxx DOUBLE PRECISION NOT NULL, maxy DOUBLE "
         "PRECISION NOT NULL, cdate INTEGER NOT NULL, layer_config VARCHAR(32), optimal_array_size INTEGER, "
         "stats_date INTEGER, minimum_id INTEGER, srid INTEGER NOT NULL, base_layer_id INTEGER NOT NULL, gsize1 "
         "DOUBLE PRECISION NOT NULL, gsize2 DOUBLE PRECISION NOT NULL, gsize3 DOUBLE PRECISION NOT NULL);"
         "DELETE FROM db2gse.gse_spatial_ref; DELETE FROM db2gse.gse_coord_ref;"
         "INSERT INTO db2gse.gse_coord_ref VALUES (1, 'plane', NULL, NULL, NULL, 'UNKNOWN');"
         "INSERT INTO db2gse.gse_spatial_ref VALUES (1, 'plane', " +
         reference + ", 1);";
}

// Opens the database as the administrator; a failure ends the run.
inline DB_INSTANCE* open_instance(const std::string& database, DB_INSTANCE_CONFIG config) {
  setenv("GVB_DATABASE", database.c_str(), 1);
  db_layer_install_hooks();
  DB_INSTANCE* instance = nullptr;
  if (int status = DB_instance_open(database.c_str(), benchcli::env("GVB_ADMIN_USER").c_str(),
                                    benchcli::env("GVB_ADMIN_PASSWORD").c_str(), &config, &instance);
      status != 0) {
    std::fprintf(stderr, "instance open: %d\n", status);
    std::exit(1);
  }
  return instance;
}

}  // namespace benchlayer

#endif
