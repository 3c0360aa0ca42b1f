// A program that takes ids through the instance services the server library exports, as a
// program written to them would, linked with that library alone: it opens the instance as the
// given user, makes a table of its own (SM_local_server_open) holding the catalogue's
// registrations, seeds the counters, and takes ids of every kind. It prints "<kind> <id>" for
// each id it was handed and "status <call> <status>" for each call that answered otherwise, so
// a test can compare them with the ids the servers hand out.
//   library_ids_program <database> <user> <password> <layer id> <registration id> <raster column id> <rounds>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "svrsys/catalog/catalog_bands.h"
#include "svrsys/catalog/catalog_registrations.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_trans.h"
#include "svrsys/shm/sm_ids.h"
#include "svrsys/shm/sm_segment.h"

namespace {

DB_INSTANCE* g_instance = nullptr;

void report(const char* call, int status) {
  if (status != 0) std::printf("status %s %d\n", call, status);
}

int largest_feature_id(void*, int) { return 0; }  // a fresh layer: the counter starts at 1

int largest_raster_id(void*, const RASTERCOLUMN* column) {
  uint32_t id = 0;
  const int status = DB_raster_get_max_id(g_instance, column->rastercolumn_id, &id);
  return status != 0 ? status : static_cast<int>(id);
}

int largest_band_id(void*, const RASTERCOLUMN* column) {
  uint32_t id = 0;
  const int status = DB_rasterband_get_max_id(g_instance, column->rastercolumn_id, &id);
  return status != 0 ? status : static_cast<int>(id);
}

int first_row_id(void*, const REGISTRATION* registration) { return static_cast<int>(registration->minimum_id); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s database user password layer registration rastercolumn rounds\n", argv[0]);
    return 2;
  }
  const int layer = std::atoi(argv[4]), registration = std::atoi(argv[5]), column_id = std::atoi(argv[6]);
  const int rounds = std::atoi(argv[7]);
  setenv("GVB_DATABASE", argv[1], 1);
  DB_INSTANCE_CONFIG config{};
  if (const int status = DB_instance_open(argv[1], argv[2], argv[3], &config, &g_instance)) {
    std::printf("status DB_instance_open %d\n", status);
    return 1;
  }
  SM_HANDLE* h = nullptr;
  if (const int status = SM_local_server_open(0, 8, 100, 100, 100, 50, 200, 10, 100, nullptr, &h)) {
    std::printf("status SM_local_server_open %d\n", status);
    return 1;
  }
  REGISTRATION r{};
  for (int first = 1; DB_registration_scan(g_instance, first, &r) == 0; first = 0)
    SM_shared_registration_set(h, r.registration_id, &r);
  RASTERCOLUMN column{};
  column.rastercolumn_id = column_id;
  column.minimum_id = 1;

  report("SM_layer_set_fid_start", SM_layer_set_fid_start(h, layer, largest_feature_id, nullptr));
  for (int round = 0; round < rounds; ++round) {
    const struct {
      const char* kind;
      int selector;
    } counters[] = {{"state", 15}, {"metadata", 16}, {"locator", 17}, {"version", 18}};
    for (const auto& c : counters) {
      const int id = SM_shared_info(h, c.selector);
      if (id > 0) std::printf("%s %d\n", c.kind, id);
      else std::printf("status SM_shared_info_%d %d\n", c.selector, id);
    }
    const int first_feature = SM_layer_get_fid_range(h, layer, 8);
    if (first_feature > 0)
      for (int i = 0; i < 8; ++i) std::printf("feature %d\n", first_feature + i);
    else
      report("SM_layer_get_fid_range", first_feature < 0 ? first_feature : -1);
    int32_t first_row = 0, rows = 0;
    const int got = SM_registration_get_rowid_range(h, registration, 8, first_row_id, nullptr, &first_row, &rows);
    report("SM_registration_get_rowid_range", got);
    for (int i = 0; got == 0 && i < rows; ++i) std::printf("row %d\n", first_row + i);
    // A range handed out and given back at once is handed out again.
    int32_t again = 0, again_rows = 0;
    report("SM_registration_get_rowid_range", SM_registration_get_rowid_range(h, registration, 4, first_row_id,
                                                                             nullptr, &again, &again_rows));
    report("SM_registration_return_rowid_range", SM_registration_return_rowid_range(h, registration, again, again_rows));
    int32_t raster = 0, band = 0;
    report("SM_raster_get_id", SM_raster_get_id(h, &column, largest_raster_id, nullptr, &raster));
    if (raster > 0) std::printf("raster %d\n", raster);
    report("SM_rasterband_get_id", SM_rasterband_get_id(h, &column, largest_band_id, nullptr, &band));
    if (band > 0) std::printf("band %d\n", band);
    // An id handed out and given back at once.
    int32_t spare = 0;
    report("SM_raster_get_id", SM_raster_get_id(h, &column, largest_raster_id, nullptr, &spare));
    report("SM_raster_return_id", SM_raster_return_id(h, &column, spare));
    report("SM_rasterband_get_id", SM_rasterband_get_id(h, &column, largest_band_id, nullptr, &spare));
    report("SM_rasterband_return_id", SM_rasterband_return_id(h, &column, spare));
    DB_trans_def_commit(g_instance);
  }
  // Clearing a counter whose object still stands leaves its source alone.
  report("SM_layer_clear_fids", SM_layer_clear_fids(h, layer));
  report("SM_raster_clear_ids", SM_raster_clear_ids(h, &column));
  report("SM_rasterband_clear_ids", SM_rasterband_clear_ids(h, &column));
  SM_server_close(h);
  DB_instance_close(g_instance);
  std::printf("done\n");
  return 0;
}
