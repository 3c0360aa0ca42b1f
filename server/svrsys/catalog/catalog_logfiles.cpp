#include "svrsys/catalog/catalog_logfiles.h"

#include "svrsys/db_core.h"

namespace {

// The log-file tables come with the log-file data access; until then none is set up.
int not_set_up() {
  db_clear_instance_xerr();
  return DB_LOGFILES_NOT_SET_UP;
}

}  // namespace

extern "C" {

int DB_log_delete(DB_INSTANCE*, const char*) { return not_set_up(); }
int DB_log_open(DB_INSTANCE*, LOGFILE*, int, int*) { return not_set_up(); }
int DB_log_close(DB_INSTANCE*, int) { return not_set_up(); }
int DB_log_make_name(DB_INSTANCE*, char*) { return not_set_up(); }
int DB_log_get_by_fdes(DB_INSTANCE*, int, LOGFILE*) { return not_set_up(); }
int DB_log_add_id_list(DB_INSTANCE*, int, const int*, int) { return not_set_up(); }
int DB_log_add_query_ids(DB_INSTANCE*, int, const char*, const char*, const char*) { return not_set_up(); }

}  // extern "C"
