// PROJ's own answer for a geographic point in UTM zone 33 north: the reference the client's
// projections are checked against.
#ifndef GVB_TEST_UTM_REFERENCE_H
#define GVB_TEST_UTM_REFERENCE_H

#include <proj.h>

#include "include/gvb_shape.h"

namespace geomtest {

// EPSG:4326 to EPSG:32633, x east.
inline GV_POINT utm(double lon, double lat) {
  PJ_CONTEXT* ctx = proj_context_create();
  PJ* raw = proj_create_crs_to_crs(ctx, "EPSG:4326", "EPSG:32633", nullptr);
  PJ* op = proj_normalize_for_visualization(ctx, raw);
  const PJ_COORD c = proj_trans(op, PJ_FWD, proj_coord(lon, lat, 0, 0));
  proj_destroy(op);
  proj_destroy(raw);
  proj_context_destroy(ctx);
  return GV_POINT{c.xy.x, c.xy.y};
}

}  // namespace geomtest

#endif
