// An instance's catalogue in a benchmark's database (system tables, stored procedures, DBTUNE)
// and its point or polygon layers, GVB's tables in a 10^6 square of system units.
#ifndef GVB_BENCH_INSTANCE_CATALOGUE_H
#define GVB_BENCH_INSTANCE_CATALOGUE_H

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// An instance home in a fresh folder under /tmp named with the prefix, for direct connections of
// the run to the database (etc with CONNECTIONS 8 and the database, bin with the server library,
// lib with the bind file), GVBHOME and GVB_DATABASE set: its folder.
inline std::string make_direct_home(const std::string& database, const std::string& prefix,
                                    const char* server_library) {
  std::string pattern = "/tmp/" + prefix + "_XXXXXX";
  const std::string home = mkdtemp(pattern.data());
  for (const char* folder : {"/etc", "/bin", "/lib"}) std::filesystem::create_directories(home + folder);
  std::ofstream(home + "/lib/gvbsrvsp.bnd") << "GVB BIND FILE 1\npackage gvbsrvsp\n";
  std::ofstream(home + "/etc/hubctl.defs") << "CONNECTIONS 8\n";
  std::ofstream(home + "/etc/dbinit.gvb") << "set GVB_DATABASE=" << database << "\n";
  std::filesystem::copy_file(server_library, home + "/bin/libtendrdb281.so");
  setenv("GVBHOME", home.c_str(), 1);
  setenv("GVB_DATABASE", database.c_str(), 1);
  return home;
}

// A database of the run (named with the prefix and the process) with an instance's catalogue and
// a home for direct connections to it; `admin` the administrator's session on postgres, `pg` on
// the database. drop_direct_instance takes it all away.
struct DirectInstance {
  std::string database, home;
  PGconn* admin = nullptr;
  PGconn* pg = nullptr;
};

inline DirectInstance make_direct_instance(const std::string& prefix, const char* server_library) {
  DirectInstance made;
  made.database = prefix + "_" + std::to_string(getpid());
  std::string database_upper = made.database;
  for (char& ch : database_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  made.home = make_direct_home(made.database, prefix + "_home", server_library);
  made.admin = benchcli::pg_connect_to("postgres");
  benchcli::pg_ok(made.admin, "CREATE DATABASE " + made.database);
  made.pg = benchcli::pg_connect_to(made.database);
  benchcli::pg_ok(made.pg, "CREATE SCHEMA IF NOT EXISTS gvb");
  DB_INSTANCE* instance = open_catalogue_instance(made.database);
  make_catalogue(instance, database_upper, {});
  DB_instance_close(instance);
  return made;
}

inline void drop_direct_instance(DirectInstance& instance) {
  PQfinish(instance.pg);
  benchcli::pg_ok(instance.admin, "DROP DATABASE " + instance.database + " WITH (FORCE)");
  PQfinish(instance.admin);
  std::filesystem::remove_all(instance.home);
}

}  // namespace benchinstance

#endif
