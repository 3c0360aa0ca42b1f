// The extent of the features a log file names.
#include <cstdio>

#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/db_instance.h"
#include "svrsys/layer/layer_extent.h"
#include "svrsys/layer/layer_info.h"
#include "tendr/obj_logfiles.h"
#include "tendr/obj_worker.h"

namespace {

// A log file of a layer (flag 0x4) keeps the layer's id; any other names its table.
constexpr int32_t kLayerLogFile = 0x4;

}  // namespace

extern "C" {

int envelope_get_by_log(server_handle* s, const char* name, const GV_SQL_CONSTRUCT* construct, GV_ENVELOPE* envelope,
                        double* zmin, double* zmax) {
  int status = DB_trans_def_start(s->instance);
  if (status != 0) return captured(s, status);
  LOGFILE log{};
  LAYER* layer = nullptr;
  status = DB_log_get_by_name(s->instance, name, &log);
  if (status == 0 && (log.flags & kLayerLogFile)) {
    status = DB_layer_get_info(s->instance, nullptr, log.target_registration_id, &layer);
  } else if (status == 0) {
    char user[64] = "";
    DB_instance_get_current_user(s->instance, user);
    status = DB_layer_get_info_by_table_name(s->instance, nullptr, log.target_table, nullptr, user, &layer);
  }
  if (status == 0)
    status = DB_envelope_get_by_logfile(s->instance, layer, &log, construct, nullptr, envelope, zmin, zmax);
  if (status != 0) return captured(s, status);
  return captured(s, DB_trans_def_commit(s->instance));
}

}  // extern "C"
