// Well-known binary and text (through GEOS) and the library's own binary form, both ways, in
// plane coordinates of the shape's reference. Readers take bytes from outside: every length
// and count is checked against what may be read before it is used.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gm/gm81.h"
#include "gm/gm_draft.h"
#include "gm/gm_geos.h"
#include "gm/gm_parts.h"

namespace {

using gm::Geom;
using gm::geos;

// Converts shapes to and from well-known binary, well-known text and a little-endian form of the
// library's own. The outward functions build the complete output in memory and then report its
// size or copy it through hand_out. The inward ones check the framing first, by walking the
// binary, counting parentheses or testing the header, and only then convert to the grid of the
// result's reference, so the result must carry its reference before the call. On input *size is
// the limit or room, and on success it holds the bytes used or needed.
struct Scaling {
  gm::Axes axes;
  bool to_plane;
};

int scale_xy(double* x, double* y, void* data) {
  // GEOS calls this for each coordinate pair, with data pointing to the Scaling. With fx -10 and
  // xy 100, plane 2.5 becomes (2.5 + 10) * 100 = 1250 on the grid, and 1250 / 100 - 10 gives 2.5
  // back. Grid values are not rounded here.
  const Scaling& s = *static_cast<const Scaling*>(data);
  if (s.to_plane) {
    *x = *x / s.axes.xy + s.axes.fx;
    *y = *y / s.axes.xy + s.axes.fy;
  } else {
    *x = (*x - s.axes.fx) * s.axes.xy;
    *y = (*y - s.axes.fy) * s.axes.xy;
  }
  // A return of 0 would tell GEOS that the callback failed.
  return 1;
}

// The shape as a GEOS geometry in plane coordinates; nil has no well-known form.
int plane_geometry(const GmShape* s, Geom& out) {
  // The order matters: the shape must be readable before its entity, points and reference are
  // used.
  if (int rc = gm::readable(s); rc != 0) return rc;
  if (GmShapeIsNil(s)) return GM_ERR_NIL_NOT_WKB;
  Geom g;
  if (int rc = gm::shape_to_geos(s, g); rc != 0) return rc;
  Scaling scaling{gm::Axes(s->coordref), true};
  out.reset(GEOSGeom_transformXY_r(geos(), g.get(), scale_xy, &scaling));
  return out ? 0 : GM_ERR_SHAPE_INTEGRITY;
}

// A plane geometry into the result, on the result's grid; sql_type 0 takes any kind.
int from_plane_geometry(Geom plane, int sql_type, GmShape* result) {
  // A null geometry is what the text reader leaves for text it can't parse, hence this code.
  // GmShapeFromWkb tests for null itself to give a different one.
  if (!plane) return GM_ERR_TEXT_SYNTAX;
  Scaling scaling{gm::Axes(result->coordref), false};
  Geom g(GEOSGeom_transformXY_r(geos(), plane.get(), scale_xy, &scaling));
  if (!g) return GM_ERR_SHAPE_INTEGRITY;
  gm::Draft d;
  if (int rc = gm::draft_of_geos(g.get(), d); rc != 0) return rc;
  // The kind is compared by its low byte and before commit, so a mismatch doesn't reach the
  // result.
  if (sql_type != 0 && !d.parts.empty() && (sql_type & 0xff) != d.kind) return GM_ERR_SQL_TYPE_MISMATCH;
  // A draft without parts has no kind to compare. It is accepted for a requested type only if the
  // input was itself empty, and not if its contents were lost on the way to the draft.
  if (sql_type != 0 && d.parts.empty() && GEOSisEmpty_r(geos(), plane.get()) != 1) return GM_ERR_SQL_TYPE_MISMATCH;
  return gm::commit(d, result);
}

// Bytes from outside, read within a limit.
struct Reader {
  // Invariant: at never exceeds size. Only take moves it, and only after its check has passed.
  const unsigned char* p;
  size_t size;
  size_t at = 0;
  bool take(size_t n) {
    // Comparing with the remainder can't wrap, whereas at + n could for a large n.
    if (n > size - at) return false;
    at += n;
    return true;
  }
  bool u32(bool little, uint32_t& v) {
    if (!take(4)) return false;
    // take has already moved past the four bytes, so they are read from behind at. The top byte is
    // cast before its shift because shifting it as an int could reach the sign bit.
    const unsigned char* b = p + at - 4;
    v = little ? (b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24)
               : (b[3] | b[2] << 8 | b[1] << 16 | static_cast<uint32_t>(b[0]) << 24);
    return true;
  }
};

// Walks one WKB geometry (ISO or extended dimension flags) to learn its length.
int wkb_walk(Reader& r, int depth) {
  // Collections may nest, so the limit keeps crafted nesting from exhausting the stack.
  if (depth > 32) return GM_ERR_INVALID_GEOMETRY_TYPE;
  if (!r.take(1)) return GM_ERR_BINARY_TOO_SMALL;
  // Each nested geometry carries its own byte order and type, so order is local to this call.
  const unsigned char order = r.p[r.at - 1];
  if (order > 1) return GM_ERR_WKB_BYTE_ORDER;
  uint32_t type = 0;
  if (!r.u32(order == 1, type)) return GM_ERR_BINARY_TOO_SMALL;
  int dims = 2;
  if (type & 0x80000000u) ++dims;  // extended z
  if (type & 0x40000000u) ++dims;  // extended m
  if (type & 0x20000000u && !r.take(4)) return GM_ERR_BINARY_TOO_SMALL;  // srid
  // Clears the flag bits so that the plain or ISO type number is left for the tests below.
  type &= 0x0fffffffu;
  // ISO adds 1000 for z, 2000 for m and 3000 for both: 3003 is a polygon with four values per
  // point, so a point takes 32 bytes.
  if (type >= 3000) dims += 2, type -= 3000;
  else if (type >= 2000) dims += 1, type -= 2000;
  else if (type >= 1000) dims += 1, type -= 1000;
  const size_t point = 8u * static_cast<size_t>(dims);
  uint32_t n = 0;
  switch (type) {
    case 1:
      // A point has no count. In two dimensions the whole geometry takes 1 + 4 + 16 = 21 bytes.
      return r.take(point) ? 0 : GM_ERR_BINARY_TOO_SMALL;
    case 2:
      if (!r.u32(order == 1, n)) return GM_ERR_BINARY_TOO_SMALL;
      // The count is limited before it is multiplied, which keeps point * n from overflowing.
      if (n > GM_MAX_POINTS) return GM_ERR_TOO_MANY_POINTS;
      return r.take(point * n) ? 0 : GM_ERR_BINARY_TOO_SMALL;
    case 3:
      if (!r.u32(order == 1, n)) return GM_ERR_BINARY_TOO_SMALL;
      // The number of rings needs no limit of its own: every ring takes at least its four count
      // bytes, so the loop ends once the reader's limit is reached.
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t k = 0;
        if (!r.u32(order == 1, k)) return GM_ERR_BINARY_TOO_SMALL;
        if (k > GM_MAX_POINTS) return GM_ERR_TOO_MANY_POINTS;
        if (!r.take(point * k)) return GM_ERR_BINARY_TOO_SMALL;
      }
      return 0;
    case 4:
    case 5:
    case 6:
    case 7:
      if (!r.u32(order == 1, n)) return GM_ERR_BINARY_TOO_SMALL;
      // The members are complete geometries, read by recursion. Whether their kinds suit the
      // collection is left to the GEOS reader.
      for (uint32_t i = 0; i < n; ++i)
        if (int rc = wkb_walk(r, depth + 1); rc != 0) return rc;
      return 0;
    default:
      return GM_ERR_INVALID_GEOMETRY_TYPE;
  }
}

// The bytes a reader may take: the caller's limit, else what the form announces.
size_t limit_of(const int32_t* size) { return *size > 0 ? static_cast<size_t>(*size) : SIZE_MAX / 2; }

// Owns bytes allocated by GEOS, which must go back through GEOSFree_r. It is passed by reference,
// as a copy would free the same bytes twice.
struct Buffer {
  unsigned char* bytes = nullptr;
  size_t size = 0;
  ~Buffer() {
    if (bytes) GEOSFree_r(geos(), bytes);
  }
};

int wkb_of(const GmShape* shape, Buffer& out) {
  Geom g;
  if (int rc = plane_geometry(shape, g); rc != 0) return rc;
  GEOSWKBWriter* writer = GEOSWKBWriter_create_r(geos());
  if (!writer) return GM_ERR_NO_MEMORY;
  // NDR is little-endian, so the output doesn't depend on the host's byte order.
  GEOSWKBWriter_setByteOrder_r(geos(), writer, GEOS_WKB_NDR);
  out.bytes = GEOSWKBWriter_write_r(geos(), writer, g.get(), &out.size);
  // The writer is destroyed before the outcome is looked at, so it is released on failure too.
  GEOSWKBWriter_destroy_r(geos(), writer);
  return out.bytes ? 0 : GM_ERR_SHAPE_INTEGRITY;
}

int text_of(const GmShape* shape, std::string& out) {
  Geom g;
  if (int rc = plane_geometry(shape, g); rc != 0) return rc;
  GEOSWKTWriter* writer = GEOSWKTWriter_create_r(geos());
  if (!writer) return GM_ERR_NO_MEMORY;
  // Trimming drops the trailing zeros that a precision of 17 would otherwise leave behind.
  GEOSWKTWriter_setTrim_r(geos(), writer, 1);
  GEOSWKTWriter_setRoundingPrecision_r(geos(), writer, 17);
  char* text = GEOSWKTWriter_write_r(geos(), writer, g.get());
  GEOSWKTWriter_destroy_r(geos(), writer);
  if (!text) return GM_ERR_SHAPE_INTEGRITY;
  out = text;
  GEOSFree_r(geos(), text);
  return 0;
}

// Writes `n` bytes into a caller's buffer of *size bytes; *size gets the bytes needed.
int hand_out(const void* bytes, size_t n, unsigned char* buffer, int32_t* size, int too_small) {
  if (!size) return GM_ERR_INVALID_POINTER;
  if (n > INT32_MAX) return GM_ERR_TOO_MANY_POINTS;
  // The room must be saved before *size is overwritten. The size needed is stored even when the
  // buffer is null or too small, so with room 10 and 21 bytes to write the caller gets too_small
  // and 21, and can try again.
  const int32_t room = *size;
  *size = static_cast<int32_t>(n);
  if (!buffer) return GM_ERR_INVALID_POINTER;
  if (room < static_cast<int32_t>(n)) return too_small;
  std::memcpy(buffer, bytes, n);
  return 0;
}

// Four 32-bit words: entity, number of points, z flag and m flag.
constexpr size_t kBinaryHeader = 16;

void put32(std::vector<unsigned char>& out, uint32_t v) {
  // Shifting writes the low byte first on any host; get32 and get64 reverse this.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put64(std::vector<unsigned char>& out, double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
uint32_t get32(const unsigned char* b) { return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24; }
double get64(const unsigned char* b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

int binary_of(const GmShape* s, std::vector<unsigned char>& out) {
  if (int rc = gm::readable(s); rc != 0) return rc;
  const int32_t n = s->numofpts;
  const gm::Axes a(s->coordref);
  // Going through uint16_t keeps a negative entity from being sign-extended; GmShapeFromBinary
  // refuses values above 0xffff.
  put32(out, static_cast<uint16_t>(s->entity));
  put32(out, static_cast<uint32_t>(n));
  put32(out, s->z ? 1 : 0);
  put32(out, s->m ? 1 : 0);
  for (int32_t i = 0; i < n; ++i) {
    // A separator becomes a pair of NaN and keeps its slot, so the z and m values that follow
    // still match by index.
    if (gm::is_separator(s->pts[i])) {
      put64(out, std::nan(""));
      put64(out, std::nan(""));
      continue;
    }
    const GmPlanePoint p = a.to_plane(s->pts[i]);
    put64(out, p.x);
    put64(out, p.y);
  }
  // All z values follow all the points, then all m values. Three points with z only take 16 + 3 *
  // 24 = 88 bytes. An absent measure is written as NaN.
  if (s->z)
    for (int32_t i = 0; i < n; ++i) put64(out, s->z[i] / a.zu + a.zo);
  if (s->m)
    for (int32_t i = 0; i < n; ++i) put64(out, s->m[i] == GM_NO_MEASURE ? std::nan("") : s->m[i] / a.mu + a.mo);
  return 0;
}

}  // namespace

extern "C" {

int GmShapeGetWkbSize(const GmShape* shape, int32_t* size) {
  if (!size) return GM_ERR_INVALID_POINTER;
  Buffer wkb;
  if (int rc = wkb_of(shape, wkb); rc != 0) return rc;
  *size = static_cast<int32_t>(wkb.size);
  return 0;
}

int GmShapeToWkb(const GmShape* shape, unsigned char* buffer, int32_t* size) {
  if (!size) return GM_ERR_INVALID_POINTER;
  Buffer wkb;
  if (int rc = wkb_of(shape, wkb); rc != 0) return rc;
  return hand_out(wkb.bytes, wkb.size, buffer, size, GM_ERR_BINARY_TOO_SMALL);
}

int GmShapeFromWkb(const unsigned char* bytes, int32_t* size, GmShape* result) {
  if (!bytes || !size) return GM_ERR_INVALID_POINTER;
  if (int rc = gm::writable(result); rc != 0) return rc;
  if (*size < 0) return GM_ERR_INVALID_PARAM_VALUE;
  Reader r{bytes, limit_of(size)};
  if (int rc = wkb_walk(r, 0); rc != 0) return rc;
  GEOSWKBReader* reader = GEOSWKBReader_create_r(geos());
  if (!reader) return GM_ERR_NO_MEMORY;
  // GEOS gets exactly the length that the walk measured, so bytes after the geometry are ignored,
  // and the same length is reported in *size.
  Geom plane(GEOSWKBReader_read_r(geos(), reader, bytes, r.at));
  GEOSWKBReader_destroy_r(geos(), reader);
  if (!plane) return GM_ERR_INVALID_GEOMETRY_TYPE;
  if (int rc = from_plane_geometry(std::move(plane), 0, result); rc != 0) return rc;
  *size = static_cast<int32_t>(r.at);
  return 0;
}

int GmShapeGetTextSize(const GmShape* shape, int32_t* size) {
  if (!size) return GM_ERR_INVALID_POINTER;
  std::string text;
  if (int rc = text_of(shape, text); rc != 0) return rc;
  *size = static_cast<int32_t>(text.size() + 1);
  return 0;
}

int GmShapeToText(const GmShape* shape, int sql_type, int32_t* size, char* text) {
  if (!size) return GM_ERR_INVALID_POINTER;
  std::string out;
  if (int rc = text_of(shape, out); rc != 0) return rc;
  // The entity is read only after text_of has accepted the shape.
  if (sql_type != 0 && (sql_type & 0xff) != (shape->entity & 0xff)) return GM_ERR_SQL_TYPE_MISMATCH;
  // The extra byte is the terminator, which GmShapeGetTextSize counts as well.
  return hand_out(out.c_str(), out.size() + 1, reinterpret_cast<unsigned char*>(text), size, GM_ERR_TEXT_TOO_LONG);
}

int GmShapeFromText(int sql_type, const char* text, int32_t* size, GmShape* result) {
  if (!text || !size) return GM_ERR_INVALID_POINTER;
  if (int rc = gm::writable(result); rc != 0) return rc;
  if (*size < 0) return GM_ERR_INVALID_PARAM_VALUE;
  // The copy ends at the limit or the first terminator, and gives GEOS terminated text even if the
  // caller's stretch has no terminator.
  const std::string copy(text, strnlen(text, *size > 0 ? static_cast<size_t>(*size) : SIZE_MAX / 2));
  int depth = 0;
  for (char c : copy) {
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    // A closing parenthesis without an opening one is caught at once, so ")(" fails although its
    // counts balance.
    if (depth < 0) return GM_ERR_TEXT_PARENTHESES;
  }
  if (depth != 0) return GM_ERR_TEXT_PARENTHESES;
  GEOSWKTReader* reader = GEOSWKTReader_create_r(geos());
  if (!reader) return GM_ERR_NO_MEMORY;
  Geom plane(GEOSWKTReader_read_r(geos(), reader, copy.c_str()));
  GEOSWKTReader_destroy_r(geos(), reader);
  if (int rc = from_plane_geometry(std::move(plane), sql_type, result); rc != 0) return rc;
  *size = static_cast<int32_t>(copy.size());
  return 0;
}

int GmShapeGetBinarySize(const GmShape* shape, int32_t* size) {
  if (!size) return GM_ERR_INVALID_POINTER;
  std::vector<unsigned char> out;
  if (int rc = binary_of(shape, out); rc != 0) return rc;
  *size = static_cast<int32_t>(out.size());
  return 0;
}

int GmShapeToBinary(const GmShape* shape, unsigned char* buffer, int32_t* size) {
  if (!size) return GM_ERR_INVALID_POINTER;
  std::vector<unsigned char> out;
  if (int rc = binary_of(shape, out); rc != 0) return rc;
  return hand_out(out.data(), out.size(), buffer, size, GM_ERR_BINARY_TOO_SMALL);
}

int GmShapeFromBinary(const unsigned char* bytes, int32_t* size, GmShape* result) {
  if (!bytes || !size) return GM_ERR_INVALID_POINTER;
  if (int rc = gm::writable(result); rc != 0) return rc;
  if (*size < 0) return GM_ERR_INVALID_PARAM_VALUE;
  const size_t limit = limit_of(size);
  if (limit < kBinaryHeader) return GM_ERR_BINARY_TOO_SMALL;
  const uint32_t entity = get32(bytes), n = get32(bytes + 4), has_z = get32(bytes + 8), has_m = get32(bytes + 12);
  if (entity > 0xffff || has_z > 1 || has_m > 1) return GM_ERR_INVALID_ENTITY_TYPE;
  if (n > GM_MAX_POINTS) return GM_ERR_TOO_MANY_POINTS;
  // n is already limited, so the product can't overflow. A slot takes 16 bytes for x and y, plus 8
  // each for z and m when flagged.
  const size_t need = kBinaryHeader + static_cast<size_t>(n) * (16 + 8 * has_z + 8 * has_m);
  if (limit < need) return GM_ERR_BINARY_TOO_SMALL;
  // Built in a record of its own on the result's grid, verified, then copied over.
  GmShape built{};
  built.tag = GM_SHAPE_TAG;
  // The reference is borrowed from the result for the conversion and is not freed with the record.
  built.coordref = result->coordref;
  int rc = GmsShapeAllocate(&built, static_cast<int32_t>(n), static_cast<int>(has_z), static_cast<int>(has_m));
  const gm::Axes a(result->coordref);
  const unsigned char* p = bytes + kBinaryHeader;
  // p moves on through the three loops, so their order must match what binary_of writes. Once rc
  // is set the remaining loops do nothing and control falls through to the release below.
  for (uint32_t i = 0; i < n && rc == 0; ++i, p += 16) {
    const double x = get64(p), y = get64(p + 8);
    // Only a pair of NaN is a separator. Whether it stands in a permitted place is for
    // GmsShapeVerify to decide.
    if (std::isnan(x) && std::isnan(y)) built.pts[i] = GmPoint{GM_PART_SEPARATOR, GM_PART_SEPARATOR};
    else rc = a.to_system(GmPlanePoint{x, y}, built.pts[i]);
  }
  for (uint32_t i = 0; i < n && rc == 0 && has_z; ++i, p += 8) rc = GmsValueToSystem(a.zo, a.zu, get64(p), &built.z[i]);
  for (uint32_t i = 0; i < n && rc == 0 && has_m; ++i, p += 8) {
    const double m = get64(p);
    if (std::isnan(m)) built.m[i] = GM_NO_MEASURE;
    else rc = GmsValueToSystem(a.mo, a.mu, m, &built.m[i]);
  }
  built.numofpts = static_cast<int32_t>(n);
  built.entity = static_cast<int16_t>(entity);
  if (rc == 0) rc = GmsShapeVerify(&built);
  if (rc == 0) rc = GmsNvelop(&built);
  // This is the first step that writes to the result; *size changes only after it has succeeded.
  if (rc == 0) rc = GmsShapeMemcpy(&built, result);
  if (rc == 0) *size = static_cast<int32_t>(need);
  built.coordref = nullptr;
  // Runs on success and failure alike; arrays never allocated are null from the initialiser, which
  // free accepts.
  std::free(built.pts);
  std::free(built.z);
  std::free(built.m);
  return rc;
}

}  // extern "C"
