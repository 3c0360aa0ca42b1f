/*
 * Turns a geometry-library error code into a status by table look-up, with codes outside the
 * table's range handled apart.
 */
#include "system/gvs_shape_errors.h"

#include "gm/gm81.h"

namespace {

// Status of each geometry-library code from -2001 to -2049.
constexpr int kShapeErrorMap[] = {
    -134, -65,  -66,  -27,  -135, -29,  -136, -82,  -30,  -75,  -76,  -36,  -67,  -72,  -81,  -123, -94,
    -999, -137, -138, -139, -58,  -141, -142, -143, -145, -147, -148, -149, -150, -151, -152, -153, -154,
    -155, -157, -200, -201, -202, -198, -199, -203, -197, -206, -207, -204, -205, -208, -217};
static_assert(sizeof kShapeErrorMap / sizeof kShapeErrorMap[0] == 49);

}  // namespace

extern "C" int GVS_map_shape_error_to_gvb(int shape_error) {
  if (shape_error == 0) return 0;
  if (shape_error == GM_ERR_NOT_IMPLEMENTED) return -83;
  // The index counts down from -2001: -2001 takes entry 0 (-134), -2018 entry 17 (-999) and -2049
  // the last, entry 48 (-217).
  if (shape_error <= -2001 && shape_error >= -2049) return kShapeErrorMap[-2001 - shape_error];
  return -1;
}
