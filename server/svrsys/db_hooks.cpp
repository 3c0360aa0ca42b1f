// The frame's side of the callback seam to the data access above it.
#include "svrsys/db_hooks.h"

#include "svrsys/db_core.h"

namespace {

DB_CATALOG_HOOKS g_catalog{};

}  // namespace

extern "C" {

void db_set_catalog_hooks(const DB_CATALOG_HOOKS* hooks) { g_catalog = hooks ? *hooks : DB_CATALOG_HOOKS{}; }

int db_hook_log_delete(DB_INSTANCE* instance, const char* logfile_name) {
  if (g_catalog.log_delete) return g_catalog.log_delete(instance, logfile_name);
  // Log files are set up by the catalogue data access, which this process has not installed.
  db_clear_instance_xerr();
  return DB_LOGFILES_NOT_SET_UP;
}

}  // extern "C"
