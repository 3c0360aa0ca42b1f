// The one rule that puts a plane coordinate on the grid of system units: (value - origin) *
// units rounded half up, a point of the grid when it lies within GM_MIN_SYSTEM_VALUE ..
// GM_MAX_SYSTEM_VALUE (a NaN or an infinity never does). Header only, so that code that does not
// link the library (the catalogue's procedures in the database) holds coordinates to it too.
#ifndef GM_GRID_H
#define GM_GRID_H

#include <math.h>

#include "gm/gm81.h"

static inline double GmsGridValue(double origin, double units, double value) {
  return floor((value - origin) * units + 0.5);
}

static inline int GmsGridHolds(double grid_value) {
  return grid_value >= GM_MIN_SYSTEM_VALUE && grid_value <= GM_MAX_SYSTEM_VALUE;
}

#endif
