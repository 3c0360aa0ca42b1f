// The geometry type code of a layer's entity flags. It comes with the table description and
// the layer statistics; the spatial-reference registration only declares it here.
#ifndef GVB_LAYER_GEOMETRY_TYPE_H
#define GVB_LAYER_GEOMETRY_TYPE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1, 3 or 5 for points, lines or areas, 7, 9 or 11 for their multipart forms, 0 when the
   flags allow no single kind; returns 0. */
int db_layer_geometry_type(int32_t eflags, int32_t* geometry_type);

#ifdef __cplusplus
}
#endif

#endif
