/*
 * Translates spatial values between the Value struct and their packed byte form, and checks bytes
 * that come from outside. A constructor's bytes go through parse_points, which validates them into
 * a PointsInfo, then take_points, which fills a Value, then serialize. In the other direction
 * read_stored undoes serialize_into, so the two must change together. Parsing and reading return
 * null for success or a fixed text naming the fault.
 */
#include "gse/gse_value.h"

#include <cstring>

#include "gm/gm81.h"
#include "system/cfeature.h"

// put and get copy numbers in the machine's own byte order, so a big-endian build would misread
// existing values; it stops here instead.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the stored form is read with memcpy");

namespace gse {

// The position in this list is the type's number, which serialize_into writes as the second byte
// of a value. Reordering the names would change the type of stored values, and kParent must keep
// the same order.
const char* const kTypeNames[kTypeCount] = {
    "st_geometry",     "st_point",        "st_curve",           "st_linestring",  "st_surface",
    "st_polygon",      "st_geomcollection", "st_multipoint",    "st_multicurve",  "st_multilinestring",
    "st_multisurface", "st_multipolygon"};

namespace {

// The direct supertype of each type.
constexpr int kParent[kTypeCount] = {-1,      kGeometry,      kGeometry,      kCurve,
                                     kGeometry, kSurface,     kGeometry,      kGeomCollection,
                                     kGeomCollection, kMultiCurve, kGeomCollection, kMultiSurface};

bool valid_entity(int e) {
  switch (e) {
    case GM_NIL: case GM_POINT: case GM_LINE: case GM_SIMPLE_LINE: case GM_AREA:
    case GM_MULTIPART | GM_POINT: case GM_MULTIPART | GM_LINE: case GM_MULTIPART | GM_SIMPLE_LINE:
    case GM_MULTIPART | GM_AREA:
      return true;
    default:
      return false;
  }
}

template <typename T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
// memcpy is used because the fields are packed without alignment: the srid, for one, lies at
// offset 10.
template <typename T>
T get(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether the compressed feature decodes in full (annotation and CAD parts included): a
// feature whose bytes do not form its points, or do not end where its length says, is refused.
bool feature_decodes(const unsigned char* feature, size_t size, int32_t count) {
  return GVS_feature_check(feature, static_cast<int32_t>(size), count) == 0;
}

}  // namespace

int type_id_of(std::string_view name) {
  if (name == "st_geometrycollection") return kGeomCollection;
  for (int i = 0; i < kTypeCount; ++i)
    if (name == kTypeNames[i]) return i;
  return -1;
}

// Climbs kParent until it meets the target or passes the root, whose parent is -1. A type counts
// as its own subtype; st_multipoint reaches st_geomcollection, then st_geometry. declared must be
// below kTypeCount.
bool is_subtype(int declared, int target) {
  for (int t = declared; t >= 0; t = kParent[t])
    if (t == target) return true;
  return false;
}

// The multipart types take single-part points too: entity 1 suits st_multipoint, while 257 does
// not suit st_point. Points of the nil entity suit every type.
bool entity_fits(int type, int entity) {
  if (entity == GM_NIL) return true;
  const int kind = entity & 0xff;
  const bool multi = entity & GM_MULTIPART;
  switch (type) {
    case kPoint: return kind == GM_POINT && !multi;
    case kCurve: case kLineString: return (kind == GM_LINE || kind == GM_SIMPLE_LINE) && !multi;
    case kSurface: case kPolygon: return kind == GM_AREA && !multi;
    case kMultiPoint: return kind == GM_POINT;
    case kMultiCurve: case kMultiLineString: return kind == GM_LINE || kind == GM_SIMPLE_LINE;
    case kMultiSurface: case kMultiPolygon: return kind == GM_AREA;
    default: return true;  // ST_Geometry and ST_GeomCollection hold any kind
  }
}

int type_for_entity(int entity) {
  switch (entity) {
    case GM_POINT: return kPoint;
    case GM_LINE: case GM_SIMPLE_LINE: return kLineString;
    case GM_AREA: return kPolygon;
    case GM_MULTIPART | GM_POINT: return kMultiPoint;
    case GM_MULTIPART | GM_LINE: case GM_MULTIPART | GM_SIMPLE_LINE: return kMultiLineString;
    case GM_MULTIPART | GM_AREA: return kMultiPolygon;
    default: return kGeometry;
  }
}

// The base gives the shape, z adds 2 and m adds 1: a multipart area (264) with both is 24 + 2 + 1
// = 27, a plain point 4. gse_set_geometry_type accepts the same range.
int geometry_type_code(bool z, bool m, int entity) {
  int base;
  switch (entity) {
    case 0: case 1: base = 4; break;
    case 2: case 4: base = 12; break;
    case 8: base = 16; break;
    case 257: base = 8; break;
    case 258: case 260: base = 20; break;
    default: base = 24; break;
  }
  return base + (z ? 2 : 0) + (m ? 1 : 0);
}

// Each part is checked before the next is read: fixed-size head, feature length, feature content,
// trailer. info.length covers head and feature but not the trailer. On failure info may be partly
// filled and must not be used.
const char* parse_points(const unsigned char* bytes, size_t size, PointsInfo& info, bool decode_feature) {
  info = PointsInfo{};
  if (size < kPointsHeadSize + GVS_COMP_HEADER_SIZE) return "the points value is shorter than its heads";
  if (size > 0x7fffffff) return "the points value is too long";
  const unsigned char* p = GVS_decode_varLONG_checked(bytes, bytes + kPointsHeadSize, &info.count);
  int32_t entity = 0;
  if (p) p = GVS_decode_varLONG_checked(p, bytes + kPointsHeadSize, &entity);
  if (!p || info.count < 0) return "the points value has a damaged head";
  if (!valid_entity(entity)) return "the points value has an unknown entity type";
  info.entity = static_cast<int16_t>(entity);

  const unsigned char* feature = bytes + kPointsHeadSize;
  const size_t room = size - kPointsHeadSize;
  int32_t body = 0;
  // room is at least GVS_COMP_HEADER_SIZE by the first check, so the subtraction cannot wrap.
  if (!GVS_decode_varLONG_checked(feature, feature + GVS_VARLONG_MAX_SIZE, &body) || body < 0 ||
      static_cast<size_t>(body) > room - GVS_COMP_HEADER_SIZE)
    return "the compressed feature's length runs past the value";
  const size_t feature_size = static_cast<size_t>(body) + GVS_COMP_HEADER_SIZE;
  if (decode_feature && !feature_decodes(feature, feature_size, info.count))
    return "the compressed feature does not decode";
  info.length = kPointsHeadSize + feature_size;

  // The derived-field trailer, when bytes follow the feature.
  const unsigned char* t = bytes + info.length;
  const size_t left = size - info.length;
  if (left == 0) return nullptr;
  if (left < 3) return "the derived-field trailer is cut short";
  auto flag = [](unsigned char c) { return c == '0' || c == '1'; };
  if (!flag(t[0]) || !flag(t[1]) || !flag(t[2])) return "the derived-field trailer has bad flags";
  info.has_trailer = true;
  info.z = t[0] != '0';
  info.m = t[1] != '0';
  const int encoding = t[2] != '0' ? GM_ENCODING_PORTABLE : GM_ENCODING_NATIVE;
  // The trailer does not list its fields; they follow from count, flags and entity. An area of
  // five points with z but no m has four envelope values, two for z, area and length: eight
  // doubles. With a count of 0 only the srid follows.
  uint16_t present = 0;
  if (info.count > 0) {
    present |= kEnvelopeFields;
    if (info.z) present |= (1u << kZmin) | (1u << kZmax);
    if (info.m) present |= (1u << kMmin) | (1u << kMmax);
    if (entity & GM_AREA) present |= 1u << kArea;
    if (entity & (GM_AREA | GM_LINE | GM_SIMPLE_LINE)) present |= 1u << kLength;
  }
  const size_t expected = 3 + GM_ENCODED_INTEGER_SIZE + GM_ENCODED_DOUBLE_SIZE * __builtin_popcount(present);
  // The exact match keeps the reads below inside the value, as they are given no end to stop at.
  if (left != expected) return "the derived-field trailer does not have the length its flags give";
  const char* cursor = reinterpret_cast<const char*>(t + 3);
  GmGetInteger(&cursor, encoding, 1, &info.srid);
  for (int f = 0; f < kFieldCount; ++f)
    if (present & (1u << f)) GmGetDouble(&cursor, encoding, 1, &info.d[f]);
  info.present = present;
  return nullptr;
}

// Needs an info that parse_points filled from the same bytes without a fault. Copying only
// info.length bytes drops the trailer, which read_stored refuses in a stored value. Without a
// trailer the srid and derived fields of v stay as they were.
void take_points(Value& v, const unsigned char* bytes, const PointsInfo& info) {
  v.points.assign(reinterpret_cast<const char*>(bytes), info.length);
  v.flags |= kHasPoints | kHasNumPoints | kHasGeometryType;
  v.entity = info.entity;
  v.numpoints = info.count;
  bool z = info.z, m = info.m;
  if (!info.has_trailer) {  // the feature's own content flags
    const unsigned char content = bytes[kPointsHeadSize + 5];
    z = content & GVS_CONTENT_Z;
    m = content & GVS_CONTENT_MEASURES;
  }
  v.geometry_type = static_cast<int16_t>(geometry_type_code(z, m, info.entity));
  if (!info.has_trailer) return;
  v.flags |= kHasSrid;
  v.srid = info.srid;
  v.present = info.present;
  for (int f = 0; f < kFieldCount; ++f) v.d[f] = info.d[f];
}

std::string serialize(const Value& v) {
  std::string out;
  out.reserve(kHeaderSize + 80 + v.anno.size() + v.points.size());
  serialize_into(v, out);
  return out;
}

// Appends to out without clearing it. The fixed part takes 1+1+2+2+2+2+4+4 = 18 bytes, and head_of
// reads the same offsets. The points carry no length of their own here, so they must stay last.
void serialize_into(const Value& v, std::string& out) {
  put<uint8_t>(out, 1);
  put<uint8_t>(out, v.type);
  uint16_t flags = v.flags & static_cast<uint16_t>(~(kHasPoints | kHasAnno | kPointEnvelope));
  if (!v.points.empty()) flags |= kHasPoints;
  if (v.flags & kHasAnno) flags |= kHasAnno;
  // A point at (3, 7) has the envelope 3, 7, 3, 7, so its maxima are left out, saving 16 bytes.
  // Bits are compared, not numbers, so that 0.0 and -0.0 do not merge and the reader restores the
  // exact values.
  const bool point_envelope = (v.present & kEnvelopeFields) == kEnvelopeFields &&
                              std::memcmp(&v.d[kXmin], &v.d[kXmax], 8) == 0 &&
                              std::memcmp(&v.d[kYmin], &v.d[kYmax], 8) == 0;
  if (point_envelope) flags |= kPointEnvelope;
  put<uint16_t>(out, flags);
  put<uint16_t>(out, v.present);
  put<int16_t>(out, v.entity);
  put<int16_t>(out, v.geometry_type);
  put<int32_t>(out, v.srid);
  put<int32_t>(out, v.numpoints);
  for (int f = 0; f < kFieldCount; ++f) {
    if (point_envelope && (f == kXmax || f == kYmax)) continue;
    if (v.has(static_cast<Field>(f))) put<double>(out, v.d[f]);
  }
  if (flags & kHasAnno) {
    put<uint16_t>(out, static_cast<uint16_t>(v.anno.size()));
    out += v.anno;
  }
  out += v.points;
}

namespace {

// Reads a stored value into v; with keep_bytes false its annotation and points are checked
// where they lie and not copied.
const char* read_stored(const unsigned char* bytes, size_t size, Value& v, bool check_points, bool keep_bytes) {
  v = Value{};
  if (size < kHeaderSize || bytes[0] != 1) return "not a spatial value of this format";
  v.type = bytes[1];
  v.flags = get<uint16_t>(bytes + 2);
  v.present = get<uint16_t>(bytes + 4);
  v.entity = get<int16_t>(bytes + 6);
  v.geometry_type = get<int16_t>(bytes + 8);
  v.srid = get<int32_t>(bytes + 10);
  v.numpoints = get<int32_t>(bytes + 14);
  // The type must be in range before is_subtype uses it as an index; the masks admit six flags and
  // ten fields.
  if (v.type >= kTypeCount || (v.flags & ~0x3F) || (v.present & ~0x3FF)) return "a spatial value with bad flags";
  const bool point_envelope = v.flags & kPointEnvelope;
  if (point_envelope && (v.present & kEnvelopeFields) != kEnvelopeFields) return "a spatial value with bad flags";
  v.flags &= static_cast<uint16_t>(~kPointEnvelope);  // serialize decides it again
  size_t at = kHeaderSize;
  for (int f = 0; f < kFieldCount; ++f) {
    if (!v.has(static_cast<Field>(f))) continue;
    if (point_envelope && (f == kXmax || f == kYmax)) {
      v.d[f] = v.d[f - 2];
      continue;
    }
    if (at + 8 > size) return "a spatial value cut short";
    v.d[f] = get<double>(bytes + at);
    at += 8;
  }
  if (v.flags & kHasAnno) {
    if (at + 2 > size) return "a spatial value cut short";
    const uint16_t n = get<uint16_t>(bytes + at);
    at += 2;
    if (n > kMaxAnnoText || at + n > size) return "a spatial value with a bad annotation text";
    if (keep_bytes) v.anno.assign(reinterpret_cast<const char*>(bytes + at), n);
    at += n;
  }
  const bool has_points = v.flags & kHasPoints;
  if (!has_points) return at == size ? nullptr : "a spatial value with bytes after its fields";
  if (check_points) {
    PointsInfo info;
    if (const char* why = parse_points(bytes + at, size - at, info)) return why;
    if (info.has_trailer) return "a stored spatial value carries a trailer";
    // Entity and count also stand in the header, where gse_entity and gse_numpoints read them
    // without parsing the points, so both copies must agree.
    if (info.entity != v.entity || info.count != v.numpoints) return "a spatial value whose fields disagree with its points";
    if (!entity_fits(v.type, v.entity)) return "a spatial value whose points do not suit its type";
  }
  if (keep_bytes) v.points.assign(reinterpret_cast<const char*>(bytes + at), size - at);
  return nullptr;
}

}  // namespace

// With check_points false the points are copied undecoded, as rewrite asks for values these
// functions made; the header and field lengths are checked either way.
const char* deserialize(const unsigned char* bytes, size_t size, Value& v, bool check_points) {
  return read_stored(bytes, size, v, check_points, true);
}

// The flags in v may announce an annotation and points that were not copied, so v must not be
// serialized: it serves for its fixed fields, and checked_input stores the original bytes.
const char* check_stored(const unsigned char* bytes, size_t size, Value& v) {
  return read_stored(bytes, size, v, true, false);
}

}  // namespace gse
