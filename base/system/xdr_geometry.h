// XDR routines of the geometry records: points, integer envelopes, feature headers with
// their point, z and measure vectors, coordinate references and spatial references.
#ifndef GVB_XDR_GEOMETRY_H
#define GVB_XDR_GEOMETRY_H

#include <rpc/xdr.h>

#include "gm/gm81.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

bool_t xdr_POINT(XDR* xdrs, GmPoint* point);
bool_t xdr_POINT3D(XDR* xdrs, POINT3D* point);
bool_t xdr_ENVELOPE(XDR* xdrs, GmEnvelope* envelope);

/* What a feature header says beyond the shape record's own fields. */
typedef struct GVB_FEATURE_FLAGS {
  uint32_t point_word; /* means nothing to a receiver; senders put 0 */
  uint32_t has_z;
  uint32_t has_m;
  uint32_t has_coordref;
} GVB_FEATURE_FLAGS;

/* The feature header, its four trailing flags into or out of flags; the shape's arrays and
   reference are never touched. */
bool_t xdr_FEATURE_HEADER(XDR* xdrs, GmShape* shape, GVB_FEATURE_FLAGS* flags);
/* The feature header as older callers use it: decoding leaves the four flags in the point,
   z, measure and reference slots (a non-null token for a set flag), so callers keep the real
   pointers aside beforehand and put them back. Prefer xdr_FEATURE_HEADER. */
bool_t xdr_FEATURE_STRUCT(XDR* xdrs, GmShape* shape);

/* Point-count vectors of points, z values and measures. Decoding refuses a point count
   outside 0 .. the shape's capacity; z or measures sent to a shape without such an array
   are read and dropped. */
bool_t xdr_FEATURE_XYPTS(XDR* xdrs, GmShape* shape);
bool_t xdr_FEATURE_ZPTS(XDR* xdrs, GmShape* shape);
bool_t xdr_FEATURE_MVALS(XDR* xdrs, GmShape* shape);

/* A coordinate reference; the older form has no spatial reference id. Decoding a
   description gives the reference its own block for it; a length of 0 leaves the
   reference's description as it was. Descriptions of GM_DESCRIPTION_MAX characters or more
   are refused both ways. */
bool_t xdr_COORDREF(XDR* xdrs, GmCoordRef* reference);
bool_t xdr_COORDREF_30(XDR* xdrs, GmCoordRef* reference);

/* A spatial reference with its coordinate reference (created when decoding into a record
   that has none). */
bool_t xdr_GV_SPATIALREF(XDR* xdrs, GV_SPATIALREF* spatialref);

/* The feature header, then the points, z values and measures, in the stream's direction.
   The shape's arrays are used as they stand (decoding needs their capacity); on failure
   the stream goes back to where it was. 0, or -1. */
int XDRMEM_feature(GmShape* shape, XDR* xdrs);

#ifdef __cplusplus
}
#endif

#endif
