#include "svrsys/catalog/catalog_hooks.h"

#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/db_hooks.h"

extern "C" void db_catalog_install_hooks(void) {
  DB_CATALOG_HOOKS hooks{};
  hooks.log_delete = DB_log_delete;
  db_set_catalog_hooks(&hooks);
}
