// The map from geometry-library codes (-2001 to -2049, -2999) to the system's status codes.
// Kept apart so that the compressed-feature and annotation code needs no filter or
// stream-buffer headers.
#ifndef GVS_SHAPE_ERRORS_H
#define GVS_SHAPE_ERRORS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The system's status for a geometry-library code: 0 for 0, -83 for a call the library does
   not implement, -1 for a code outside the table. */
int GVS_map_shape_error_to_gvb(int shape_error);

#ifdef __cplusplus
}
#endif

#endif
