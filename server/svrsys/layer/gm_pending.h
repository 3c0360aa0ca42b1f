// TEMPORARY: operations of the shape-geometry library (gm81) that the stream writers call and
// that gm81 does not have yet. They are declared weak here and not defined: until gm81 defines
// them, their address is null and layer_stream_write.cpp answers its failure status instead of
// calling them. This header goes (and its includes with it) once gm/gm81.h declares them.
#ifndef GVB_LAYER_GM_PENDING_H
#define GVB_LAYER_GM_PENDING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The plane coordinate of an integer system value (false origin, xy units, rounding constant,
   half system unit). */
int GmsValueToPlane(double false_origin, double units, double rounding, double half_unit, int32_t value,
                    double* plane) __attribute__((weak));
/* Read count values written by GmPutInteger / GmPutDouble at the cursor (encoding flag as
   written) and advance it. */
int GmGetInteger(unsigned char** cursor, int encoding, int count, int32_t* values) __attribute__((weak));
int GmGetDouble(unsigned char** cursor, int encoding, int count, double* values) __attribute__((weak));

#ifdef __cplusplus
}
#endif

#endif
