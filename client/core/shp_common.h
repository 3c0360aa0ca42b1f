// What the client's geometry calls share: the connection test, the status map, and the rules
// that keep a shape's annotation and CAD record in step with its geometry.
#ifndef SHP_COMMON_H
#define SHP_COMMON_H

#include "gm/gm81.h"
#include "system/anno.h"
#include "system/cfeature.h"
#include "system/gvb_records.h"  // before the public header: both name GV_ENVELOPE
#include "core/clnt_locks.h"
#include "include/gvb_shape.h"

namespace shp {

constexpr int kNoConnection = -5;
constexpr int kNoMemory = -13;
constexpr int kNullPointer = -65;
constexpr int kOutOfRange = -66;
constexpr int kBadAnno = -71;
constexpr int kCadPresent = -84;
constexpr int kBadCad = -125;
constexpr int kBadShape = -134;
constexpr int kCoordRefMismatch = -138;
constexpr int kReadOnly = -157;
constexpr int kNoAnno = -3;
constexpr int kNoCad = -120;

// 0 when the process holds a connection, else the status to return.
inline int connected() { return GVS_any_connections(); }
inline int map(int code) { return GVS_map_shape_error_to_client(code); }
inline bool active(const GmShape* s) { return s && GmsShapeIsActive(s); }
inline bool cad_ok(const cad* c) { return GVS_cad_allocate_buffer(const_cast<cad*>(c), 0) == 0; }

// The annotation-follows rule: the target's annotation becomes a copy of the source's, or
// goes when the source has none.
int anno_follow(const anno* source, GmShape* target);
// A result made anew carries no annotation and no CAD record.
void drop_extras(GmShape* result);
// A new reference of one's own, a copy of `from`; null and the mapped status on failure.
int copy_reference(const GmCoordRef* from, GmCoordRef*& to);
// A result derived from a source: annotation copied, CAD record dropped.
int derive_extras(const GmShape* source, GmShape* result);

}  // namespace shp

#endif
