// gvbsetup: the setup utility of an instance.
//   gvbsetup [create]   creates what is missing of the catalogue: the administrative schema,
//                       the system tables and the id sequences (upgrading the layers table
//                       and the trigger functions of an instance made by an older release),
//                       the stored procedures and the DBTUNE table (loaded from
//                       etc/dbtune.gvb under GVBHOME)
//   gvbsetup check      runs the instance checks and prints what they answer (-1 for trigger
//                       functions that an older release made, or id sequences it lacks:
//                       create upgrades them)
// It connects as the administrative user to the database GVB_DATABASE (default gvb) of the
// cluster that PGHOST and PGPORT name; the password comes from GVB_ADMIN_PASSWORD, never from
// the command line. The exit status is 0 when every step answered 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "os/os_process.h"

#include "svrsys/db_checks.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbtune.h"
#include "svrsys/db_ids.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_procs.h"
#include "svrsys/db_systables.h"

namespace {

int report(const char* step, int status) {
  std::printf("%-34s %d\n", step, status);
  std::fflush(stdout);
  return status;
}

// The administrative schema and its use by every user; an existing schema is kept.
int make_admin_schema() {
  // A schema that exists already makes the CREATE fail; the grant tells whether it is there.
  db_execute_ddlsql("CREATE SCHEMA gvb", 0, DB_DDL_COMMIT);
  return db_execute_ddlsql("GRANT USAGE ON SCHEMA gvb TO PUBLIC", 1, DB_DDL_COMMIT);
}

int create(DB_INSTANCE* instance) {
  int failures = 0;
  failures += report("administrative schema", make_admin_schema()) != 0;
  DBTUNE_SYSTEM_STORAGE storage{};
  failures += report("DATA_DICTIONARY storage", DB_read_system_tab_storage_config(instance, "DATA_DICTIONARY",
                                                                                 "dbtune.gvb", &storage)) != 0;
  int tables = report("system tables", DB_instance_system_tables_create(instance, &storage));
  if (tables != 0) return 1;
  failures += report("layers table upgrade", DB_instance_layers_table_upgrade(instance)) != 0;
  failures += report("trigger functions upgrade", DB_instance_triggers_upgrade(instance)) != 0;
  int procedures = report("stored procedures", DB_instance_stored_procedures_create(instance));
  if (procedures != 0) return 1;
  DBTUNE_FAILED_ROW failed{};
  int dbtune = report("DBTUNE table from dbtune.gvb", DB_instance_import_dbtune(instance, "dbtune.gvb", &failed));
  if (dbtune != 0 && failed.keyword[0])
    std::printf("  refused row: %s %s \"%s\"\n", failed.keyword, failed.parameter, failed.config_string);
  return failures + (dbtune != 0);
}

int check(DB_INSTANCE* instance) {
  struct {
    const char* name;
    int (*probe)(DB_INSTANCE*);
  } probes[] = {{"probe SPATIAL_REFERENCES", DB_instance_spatial_ref_table_exists},
                {"probe GEOMETRY_COLUMNS", DB_instance_geocol_table_exists},
                {"probe LAYERS", DB_instance_layers_table_exists},
                {"probe RASTER_COLUMNS", DB_instance_rascol_table_exists},
                {"probe TABLE_REGISTRY", DB_instance_registry_table_exists},
                {"probe STATES", DB_instance_states_table_exists},
                {"probe VERSIONS", DB_instance_versions_table_exists},
                {"probe MVTABLES_MODIFIED", DB_instance_modified_table_exists},
                {"probe METADATA", DB_instance_metadata_table_exists},
                {"probe STATE_LINEAGES", DB_instance_lineages_table_exists},
                {"probe LOCATORS", DB_instance_gvblocators_table_exists},
                {"probe DBTUNE", DB_instance_dbtune_table_exists}};
  int failures = 0;
  for (const auto& p : probes) failures += report(p.name, p.probe(instance)) != 0;
  failures += report("system tables check", DB_instance_system_tables_exists(instance)) != 0;
  failures += report("trigger functions check", DB_instance_triggers_current(instance)) != 0;
  failures += report("id sequences check", db_ids_exist(instance)) != 0;
  int procedures = report("stored procedures check", DB_instance_stored_procedures_exists(instance));
  if (procedures != 0) {
    int count = 0;
    const DB_PROCEDURE* catalogue = db_procedure_catalogue(&count);
    int in_library = 0;
    for (int i = 0; i < count; ++i) in_library += catalogue[i].in_library;
    std::printf("  (the procedure library has %d of the %d procedures so far)\n", in_library, count);
  }
  return failures + (procedures != 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "create";
  if (argc > 2 || (command != "create" && command != "check")) {
    std::fprintf(stderr, "usage: gvbsetup [create|check]\n");
    return 2;
  }
  // The passwords leave the environment (no child inherits them) and the process is not
  // dumpable while it holds one.
  std::free(OS_env_take_secret("PGPASSWORD"));
  std::unique_ptr<char, decltype(&std::free)> password(OS_env_take_secret("GVB_ADMIN_PASSWORD"), &std::free);
  if (!password || !*password) {
    std::fprintf(stderr, "gvbsetup: GVB_ADMIN_PASSWORD is not set\n");
    return 2;
  }
  DB_INSTANCE_CONFIG config{};
  DB_INSTANCE* instance = nullptr;
  int status = DB_instance_open_as_dba(password.get(), &config, &instance);
  std::memset(password.get(), 0, std::strlen(password.get()));
  if (report("open as the administrator", status) != 0) return 1;
  int failures = command == "create" ? create(instance) : check(instance);
  DB_instance_close(instance);
  return failures == 0 ? 0 : 1;
}
