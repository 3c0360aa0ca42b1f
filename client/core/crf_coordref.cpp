// Coordinate references of the client: one pass-through per library operation, the status
// map of every client geometry call, and the description text around a transmission.
#include <cstdlib>
#include <cstring>

#include "core/shp_common.h"
#include "system/gvs_shape_errors.h"

namespace {

// Runs one library call behind the connection check. The callable is invoked before this returns
// and is not stored, so the wrappers below can capture their arguments by reference.
template <class Op>
int pass(Op&& op) {
  // A failed check is returned as it stands, without going through shp::map, and the library call
  // is never made.
  if (int rc = shp::connected(); rc != 0) return rc;
  return shp::map(op());
}

}  // namespace

extern "C" {

// Translates in two steps: the shared shape mapping runs first, then its -999 result is replaced
// by shp::kNoMemory. Every other status passes through unchanged.
int GVS_map_shape_error_to_client(int code) {
  const int status = GVS_map_shape_error_to_gvb(code);
  return status == -999 ? shp::kNoMemory : status;
}

// Writes the description into the reference's own srtext buffer. It is first fetched into a local
// array, so when the library reports an error the existing srtext stays as it was. There is no
// connection check here, unlike in the GV_ wrappers.
int GVS_prepare_coordsys_for_transmission(GV_COORDREF* reference) {
  if (!reference) return shp::map(GM_ERR_INVALID_COORDREF);
  char text[GM_DESCRIPTION_MAX];
  if (int rc = GmCoordRefGetDescription(reference, text); rc != 0) return shp::map(rc);
  // srtext_size holds the buffer's capacity, not the text length. A buffer of at least
  // GM_DESCRIPTION_MAX bytes is reused; a missing or smaller one is replaced.
  if (!reference->srtext || reference->srtext_size < GM_DESCRIPTION_MAX) {
    char* buffer = static_cast<char*>(std::calloc(1, GM_DESCRIPTION_MAX));
    if (!buffer) return shp::kNoMemory;
    // The old buffer is released only once the new one exists, so a failed allocation leaves
    // srtext and srtext_size valid. Because std::free is used, srtext must come from the malloc
    // family.
    std::free(reference->srtext);
    reference->srtext = buffer;
    reference->srtext_size = GM_DESCRIPTION_MAX;
  }
  // The extra byte copies the terminator. Bytes of a longer earlier text may remain after it in a
  // reused buffer.
  std::memcpy(reference->srtext, text, std::strlen(text) + 1);
  return 0;
}

// Counterpart of the preparation step: consumes srtext and sets the system from it. Since srtext
// is null afterwards, a second call returns 0 and changes nothing.
int GVS_rebuild_transmitted_coordsys(GV_COORDREF* reference) {
  if (!reference) return shp::map(GM_ERR_INVALID_COORDREF);
  if (!reference->srtext) return 0;
  // The received text is set as the system, then goes: nothing of it is left over.
  char text[GM_DESCRIPTION_MAX];
  // The scan is bounded by srtext_size, so a text without a terminator is not read past its
  // buffer. A size of zero or less gives an empty text.
  const size_t n = strnlen(reference->srtext, reference->srtext_size > 0 ? reference->srtext_size : 0);
  // Leaves room for the terminator: a text of GM_DESCRIPTION_MAX characters or more is cut to
  // GM_DESCRIPTION_MAX - 1.
  const size_t kept = n < sizeof text ? n : sizeof text - 1;
  std::memcpy(text, reference->srtext, kept);
  text[kept] = '\0';
  // The buffer goes before the library call, so the text is gone even if setting the system fails;
  // the local copy is what gets passed on.
  std::free(reference->srtext);
  reference->srtext = nullptr;
  reference->srtext_size = 0;
  return shp::map(GmCoordRefSetByDescription(reference, text));
}

int GV_coordref_create(GV_COORDREF** reference) { return pass([&] { return GmCoordRefCreate(reference); }); }

// With no status to return, a failed connection check just ends the call before the library sees
// the reference.
void GV_coordref_free(GV_COORDREF* reference) {
  if (shp::connected() != 0) return;
  GmCoordRefFree(reference);
}

int GV_coordref_duplicate(const GV_COORDREF* source, GV_COORDREF* destination) {
  return pass([&] { return GmCoordRefDuplicate(source, destination); });
}
int GV_coordref_get_coordsys(const GV_COORDREF* reference, struct crs_object** coordsys) {
  return pass([&] { return GmCoordRefGetCoordSys(reference, coordsys); });
}
int GV_coordref_set_coordsys(GV_COORDREF* reference, const struct crs_object* coordsys) {
  return pass([&] { return GmCoordRefSetCoordSys(reference, coordsys); });
}
// No buffer size is passed along, so the caller must supply enough room; the preparation step
// above uses GM_DESCRIPTION_MAX bytes.
int GV_coordref_get_description(const GV_COORDREF* reference, char* description) {
  return pass([&] { return GmCoordRefGetDescription(reference, description); });
}
int GV_coordref_set_by_description(GV_COORDREF* reference, const char* description) {
  return pass([&] { return GmCoordRefSetByDescription(reference, description); });
}
int GV_coordref_get_id(const GV_COORDREF* reference, int32_t* id) {
  return pass([&] { return GmCoordRefGetId(reference, id); });
}
int GV_coordref_set_by_id(GV_COORDREF* reference, int32_t id) {
  return pass([&] { return GmCoordRefSetById(reference, id); });
}
int GV_coordref_get_srid(const GV_COORDREF* reference, int32_t* srid) {
  return pass([&] { return GmCoordRefGetSrId(reference, srid); });
}
int GV_coordref_get_xy(const GV_COORDREF* reference, double* falsex, double* falsey, double* xyunits) {
  return pass([&] { return GmCoordRefGetXY(reference, falsex, falsey, xyunits); });
}
int GV_coordref_set_xy(GV_COORDREF* reference, double falsex, double falsey, double xyunits) {
  return pass([&] { return GmCoordRefSetXY(reference, falsex, falsey, xyunits); });
}
int GV_coordref_get_xy_envelope(const GV_COORDREF* reference, GV_ENVELOPE* envelope) {
  // The library fills the caller's envelope in place through the cast, so both envelope types must
  // agree in field order and types as well as in size.
  return pass([&] { return GmCoordRefGetXYEnvelope(reference, reinterpret_cast<GmPlaneEnvelope*>(envelope)); });
}
int GV_coordref_set_xy_by_envelope(GV_COORDREF* reference, const GV_ENVELOPE* envelope) {
  return pass([&] {
    return GmCoordRefSetXYByEnvelope(reference, reinterpret_cast<const GmPlaneEnvelope*>(envelope));
  });
}
int GV_coordref_get_z(const GV_COORDREF* reference, double* offset, double* units) {
  return pass([&] { return GmCoordRefGetZ(reference, offset, units); });
}
int GV_coordref_set_z(GV_COORDREF* reference, double offset, double units) {
  return pass([&] { return GmCoordRefSetZ(reference, offset, units); });
}
int GV_coordref_get_z_range(const GV_COORDREF* reference, double* min, double* max) {
  return pass([&] { return GmCoordRefGetZRange(reference, min, max); });
}
// The bounds are forwarded unchecked, so a min above max reaches the library as given and its
// answer comes back through shp::map.
int GV_coordref_set_z_by_range(GV_COORDREF* reference, double min, double max) {
  return pass([&] { return GmCoordRefSetZByRange(reference, min, max); });
}
int GV_coordref_get_m(const GV_COORDREF* reference, double* offset, double* units) {
  return pass([&] { return GmCoordRefGetM(reference, offset, units); });
}
int GV_coordref_set_m(GV_COORDREF* reference, double offset, double units) {
  return pass([&] { return GmCoordRefSetM(reference, offset, units); });
}
int GV_coordref_get_m_range(const GV_COORDREF* reference, double* min, double* max) {
  return pass([&] { return GmCoordRefGetMRange(reference, min, max); });
}
int GV_coordref_set_m_by_range(GV_COORDREF* reference, double min, double max) {
  return pass([&] { return GmCoordRefSetMByRange(reference, min, max); });
}

}  // extern "C"

// Stops the build if the envelope types used in the casts above differ in size. Equal size does
// not prove equal field order, so change both types together.
static_assert(sizeof(GV_ENVELOPE) == sizeof(GmPlaneEnvelope));
static_assert(sizeof(GV_POINT) == sizeof(GmPlanePoint));
