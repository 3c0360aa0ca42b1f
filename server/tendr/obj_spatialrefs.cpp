// Spatial-reference workers and the DBTUNE import and export.
#include "tendr/obj_spatialrefs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gm/gm81.h"
#include "svrsys/catalog/catalog_spatialrefs.h"
#include "svrsys/db_dbtune.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_systables.h"
#include "tendr/obj_worker.h"

namespace {

// The spatial-reference workers each make one catalogue call on the server's instance and pass its
// status through captured; those that change a reference refuse first on a read-only server. The
// two DBTUNE workers share dbtune_checks, which must answer 0 before the file is used, and also
// report a failure on stderr.
constexpr int kNoPermission = -25;

// DBTUNE files are the administrator's: only the administrative user reads or writes them.
int dbtune_checks(server_handle* s, const char* file_name) {
  // This stops the export as well as the import, and it comes first: a read-only server gives its
  // own code whoever the user is and whatever the file name.
  if (s->readonly) return s->readonly_code;
  char user[64] = "";
  DB_instance_get_current_user(s->instance, user);
  // Only an answer of exactly 1 counts as the administrator; 0 and any other value are refused
  // alike.
  if (DB_instance_user_is_gvb_admin(s->instance, user) != 1) return kNoPermission;
  return DB_dbtune_file_name_ok(file_name) ? 0 : GVB_INVALID_PARAM_VALUE;
}

}  // namespace

extern "C" {

int spatial_ref_create(server_handle* s, GV_SPATIALREF* record) {
  if (s->readonly) return s->readonly_code;
  const int status = DB_spatial_ref_create(s->instance, record);
  // An equal reference that exists already is an answer the caller can use, so it skips captured.
  return status == DB_SPATIALREF_EXISTS ? status : captured(s, status);
}

int spatial_ref_alter(server_handle* s, const GV_SPATIALREF* record) {
  if (s->readonly) return s->readonly_code;
  return captured(s, DB_spatial_ref_alter(s->instance, record));
}

int spatial_ref_delete(server_handle* s, int32_t srid) {
  if (s->readonly) return s->readonly_code;
  return captured(s, DB_spatial_ref_delete(s->instance, srid));
}

int spatial_ref_get_info(server_handle* s, int32_t srid, GV_SPATIALREF* record) {
  return captured(s, DB_spatial_ref_get_info(s->instance, srid, record));
}

// Both outputs are cleared before the call, so they hold defined values even if the catalogue
// fails without writing them.
int spatial_ref_get_info_list(server_handle* s, int32_t* count, GV_SPATIALREF** list) {
  *count = 0;
  *list = nullptr;
  return captured(s, DB_spatial_ref_get_info_list(s->instance, list, count));
}

void spatial_ref_list_free(int32_t count, GV_SPATIALREF* list) {
  // Each coordinate reference must be freed while the array still holds its pointer; a null list
  // skips the loop.
  for (int32_t i = 0; list && i < count; ++i) GmCoordRefFree(list[i].coordref);
  std::free(list);
}

int dbtune_import(server_handle* s, const char* file_name, DBTUNE_FAILED_ROW* context) {
  *context = DBTUNE_FAILED_ROW{};
  int status = dbtune_checks(s, file_name);
  if (status != 0) return status;
  // captured runs inside the lambda, so it handles the import's status before in_update gets it
  // back.
  status = in_update(s, [&] { return captured(s, DB_instance_import_dbtune(s->instance, file_name, context)); });
  if (status != 0) {
    std::fprintf(stderr, "Error: Importing data from \"%s\" file to DBTUNE Table\nError: %d\n", file_name, status);
  }
  return status;
}

int dbtune_export(server_handle* s, const char* file_name) {
  int status = dbtune_checks(s, file_name);
  if (status != 0) return status;
  status = DB_instance_export_dbtune(s->instance, file_name);
  if (status != 0) {
    connection_error_capture(s);
    std::fprintf(stderr, "Error: Exporting data from DBTUNE Table to \"%s\" file\nError: %d\n", file_name, status);
  }
  return status;
}

}  // extern "C"
