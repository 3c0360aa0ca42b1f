// XDR routines of points, envelopes, feature headers and vectors, coordinate references and
// spatial references.
#include "system/xdr_geometry.h"

#include <stdlib.h>
#include <string.h>

#include "system/xdr_fields.h"

using namespace gvb::xdr;

namespace {

// Gives a pointer that may only be compared with null: a flag of 1 becomes address 1, which must
// never be dereferenced or freed.
template <typename T>
T* token(uint32_t flag) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(flag));
}

// Decoding writes into the shape's arrays only up to their capacity.
bool decodable_count(XDR* x, const GmShape* s) {
  return s->numofpts >= 0 && (x->x_op != XDR_DECODE || s->numofpts <= s->capacity);
}

// A vector of point-count longs: z values or measures. Without an array on the decoding
// side the values are read and dropped.
bool value_vector(XDR* x, GmShape* s, int32_t* values) {
  if (!decodable_count(x, s)) return false;
  // Without an array there is nothing to encode, so this succeeds only for zero points; freeing
  // has nothing to do here and succeeds.
  if (values == nullptr && x->x_op != XDR_DECODE) return s->numofpts == 0 || x->x_op == XDR_FREE;
  for (int32_t i = 0; i < s->numofpts; ++i) {
    // The value must still be taken off the stream, 4 bytes per point, or whatever follows the
    // vector would be read from the wrong place.
    int32_t dropped = 0;
    if (!i32(x, values ? values[i] : dropped)) return false;
  }
  return true;
}

bool coordref(XDR* x, GmCoordRef* c, bool with_srid) {
  if (c == nullptr) return false;
  // Freeing releases nothing: the description block stays with the reference and its owner.
  if (x->x_op == XDR_FREE) return true;
  bool ok = f64(x, c->falsex) && f64(x, c->falsey) && f64(x, c->zoffset) &&
            f64(x, c->moffset) && f64(x, c->xyunits) && f64(x, c->zunits) &&
            f64(x, c->munits) && f64(x, c->xyhalfsu) && f64(x, c->zhalfsu) &&
            f64(x, c->mhalfsu) && f64(x, c->xyround) && f64(x, c->zround) && f64(x, c->mround);
  if (!ok) return false;

  // When decoding this stays 0 and the length read below replaces it; when encoding, a null
  // description counts as length 0.
  size_t text_length = (x->x_op == XDR_ENCODE && c->srtext) ? strlen(c->srtext) : 0;
  if (text_length >= GM_DESCRIPTION_MAX) return false;
  int32_t n = static_cast<int32_t>(text_length);
  // A description longer than the geometry library keeps is refused before anything is
  // allocated for it, so a peer's length cannot ask for gigabytes.
  if (!i32(x, n) || n < 0 || n >= GM_DESCRIPTION_MAX) return false;
  // For length 0 no string follows at all, not even an empty one, so reader and writer must both
  // skip it here.
  if (n > 0) {
    // The string's bound is n + 1; room for that many characters and the terminator.
    int32_t needed = n + 2;
    // For a description of 10 characters the bound is 11 and the block needs 12 bytes; a block
    // already that large is reused. The pointer and size change only after realloc succeeds, so on
    // failure the reference keeps its old block.
    if (x->x_op == XDR_DECODE && (c->srtext == nullptr || c->srtext_size < needed)) {
      auto* text = static_cast<char*>(realloc(c->srtext, needed));
      if (text == nullptr) return false;
      c->srtext = text;
      c->srtext_size = needed;
    }
    char* text = c->srtext;
    if (!xdr_string(x, &text, static_cast<u_int>(n) + 1)) return false;
  }
  if (with_srid) return i32(x, c->srid);
  // The older form carries no id, so a reused reference must not keep the one from its previous
  // contents.
  if (x->x_op == XDR_DECODE) c->srid = 0;
  return true;
}

}  // namespace

extern "C" {

bool_t xdr_POINT(XDR* xdrs, GmPoint* p) { return i32(xdrs, p->x) && i32(xdrs, p->y); }

bool_t xdr_POINT3D(XDR* xdrs, POINT3D* p) {
  return i32(xdrs, p->x) && i32(xdrs, p->y) && i32(xdrs, p->z);
}

bool_t xdr_ENVELOPE(XDR* xdrs, GmEnvelope* e) {
  return i32(xdrs, e->minx) && i32(xdrs, e->miny) && i32(xdrs, e->maxx) && i32(xdrs, e->maxy);
}

// Encoding derives the flags from which pointers of the shape are set; decoding hands them out
// only once the whole header has arrived. The point count is not checked here; the vector routines
// do that before they use it.
bool_t xdr_FEATURE_HEADER(XDR* xdrs, GmShape* s, GVB_FEATURE_FLAGS* flags) {
  GVB_FEATURE_FLAGS sent{};
  if (xdrs->x_op == XDR_ENCODE)
    sent = {0, s->z != nullptr, s->m != nullptr, s->coordref != nullptr};
  // The id travels unsigned through a copy, which goes back into the shape only when decoding.
  auto fid = static_cast<uint32_t>(s->fid);
  bool ok = i32(xdrs, s->header) && u32(xdrs, fid);
  if (xdrs->x_op == XDR_DECODE) s->fid = static_cast<int32_t>(fid);
  ok = ok && i32(xdrs, s->numofpts) && i16(xdrs, s->entity) &&
       xdr_ENVELOPE(xdrs, &s->envelope) && i32(xdrs, s->calc_flags) &&
       i32(xdrs, s->header_spare[0]) && i32(xdrs, s->header_spare[1]) &&
       i32(xdrs, s->header_spare[2]) && f64(xdrs, s->area) && f64(xdrs, s->length) &&
       u32(xdrs, sent.point_word) && u32(xdrs, sent.has_z) && u32(xdrs, sent.has_m) &&
       u32(xdrs, sent.has_coordref);
  if (ok && flags) *flags = sent;
  return ok;
}

// Encoding leaves the shape's pointers alone. Decoding replaces all four, but only after the
// header was read in full, so a failure leaves them as they were.
bool_t xdr_FEATURE_STRUCT(XDR* xdrs, GmShape* s) {
  GVB_FEATURE_FLAGS flags{};
  if (!xdr_FEATURE_HEADER(xdrs, s, &flags)) return FALSE;
  if (xdrs->x_op == XDR_DECODE) {
    s->pts = token<GmPoint>(flags.point_word);
    s->z = token<int32_t>(flags.has_z);
    s->m = token<int32_t>(flags.has_m);
    s->coordref = token<GmCoordRef>(flags.has_coordref);
  }
  return TRUE;
}

bool_t xdr_FEATURE_XYPTS(XDR* xdrs, GmShape* s) {
  if (!decodable_count(xdrs, s)) return FALSE;
  if (s->pts == nullptr) return s->numofpts == 0 || xdrs->x_op == XDR_FREE;
  for (int32_t i = 0; i < s->numofpts; ++i)
    if (!xdr_POINT(xdrs, &s->pts[i])) return FALSE;
  return TRUE;
}

bool_t xdr_FEATURE_ZPTS(XDR* xdrs, GmShape* s) { return value_vector(xdrs, s, s->z); }

bool_t xdr_FEATURE_MVALS(XDR* xdrs, GmShape* s) { return value_vector(xdrs, s, s->m); }

bool_t xdr_COORDREF(XDR* xdrs, GmCoordRef* c) { return coordref(xdrs, c, true); }

bool_t xdr_COORDREF_30(XDR* xdrs, GmCoordRef* c) { return coordref(xdrs, c, false); }

bool_t xdr_GV_SPATIALREF(XDR* xdrs, GV_SPATIALREF* sr) {
  if (!i32(xdrs, sr->srid) || !fixed_string(xdrs, sr->description, 64) ||
      !fixed_string(xdrs, sr->auth_name, 256) || !i32(xdrs, sr->auth_srid))
    return FALSE;
  // Freeing ends here, so the coordinate reference stays attached to the record.
  if (xdrs->x_op == XDR_FREE) return TRUE;
  // A reference created here stays in the record even if reading its contents then fails, so the
  // caller has to free it in that case too.
  if (xdrs->x_op == XDR_DECODE && sr->coordref == nullptr && GmCoordRefCreate(&sr->coordref) != 0)
    return FALSE;
  return xdr_COORDREF(xdrs, sr->coordref);
}

int XDRMEM_feature(GmShape* shape, XDR* xdrs) {
  if (shape == nullptr || xdrs == nullptr) return -1;
  u_int start = xdr_getpos(xdrs);
  GVB_FEATURE_FLAGS flags{};
  bool ok = xdr_FEATURE_HEADER(xdrs, shape, &flags);
  // With no points no vectors are on the stream, whatever the flags say, and the shape's arrays
  // are left as they are.
  if (ok && shape->numofpts != 0) {
    ok = xdr_FEATURE_XYPTS(xdrs, shape);
    bool decoding = xdrs->x_op == XDR_DECODE;
    // A negative count would give a huge size here, but the points routine above has then failed
    // already and the size is not used.
    size_t bytes = sizeof(int32_t) * static_cast<size_t>(shape->numofpts);
    if (ok && flags.has_z) {
      ok = xdr_FEATURE_ZPTS(xdrs, shape);
    } else if (ok && decoding && shape->z) {
      // The sender had no z values but this shape has room for them: for 3 points the first 12
      // bytes are cleared, so values of an earlier feature don't show up in this one.
      memset(shape->z, 0, bytes);
    }
    if (ok && flags.has_m) {
      ok = xdr_FEATURE_MVALS(xdrs, shape);
    } else if (ok && decoding && shape->m) {
      memset(shape->m, 0, bytes);
    }
  }
  if (!ok) {
    // Only the stream position goes back; header fields and points decoded before the failure
    // remain in the shape.
    xdr_setpos(xdrs, start);
    return -1;
  }
  return 0;
}

}  // extern "C"
