#include "svrsys/catalog/catalog_logfiles.h"

#include "svrsys/db_core.h"

extern "C" {

int DB_log_delete(DB_INSTANCE*, const char*) {
  // The log-file tables come with the log-file data access; until then none is set up.
  db_clear_instance_xerr();
  return DB_LOGFILES_NOT_SET_UP;
}

}  // extern "C"
