// The stored form of a spatial value (types ST_Geometry to ST_MultiPolygon) and the parsing of
// what the constructors receive. Plain C++, no server headers: the module wraps it.
//
// Stored form, little-endian, read with memcpy (values are not aligned on disk):
//   0  u8  format version (1)
//   1  u8  declared type (TypeId: the constructor's type, or the entity's for the generic one)
//   2  u16 flags (kHasPoints, kHasSrid, kHasNumPoints, kHasGeometryType, kHasAnno)
//   4  u16 the doubles present, bit i for Field i
//   6  i16 entity type of the points
//   8  i16 geometry type code (4 to 27)
//  10  i32 srid
//  14  i32 point count
//  18  the doubles present, in Field order (the envelope, when all four are present, is at 18;
//      an envelope that is one point keeps only xmin and ymin, flag kPointEnvelope)
//      then, with kHasAnno, u16 length and the annotation text
//      then, with kHasPoints, the points value to the end: the 8-byte head (point count and
//      entity type as varLONGs) and the compressed feature.
#ifndef GSE_VALUE_H
#define GSE_VALUE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gse {

enum TypeId : uint8_t {
  kGeometry = 0, kPoint, kCurve, kLineString, kSurface, kPolygon, kGeomCollection,
  kMultiPoint, kMultiCurve, kMultiLineString, kMultiSurface, kMultiPolygon, kTypeCount
};

// Type names as the catalogue keeps them (lower case), by TypeId; kGeomCollection has a
// second spelling, st_geometrycollection.
extern const char* const kTypeNames[kTypeCount];
// The TypeId of a type name (either spelling), or -1.
int type_id_of(std::string_view name);
// True when values declared as `declared` may stand where `target` is expected.
bool is_subtype(int declared, int target);
// True when points of this entity type may be held by a value of this declared type.
bool entity_fits(int type, int entity);
// The declared type the generic constructor gives points of this entity type.
int type_for_entity(int entity);
// The geometry type code (4 to 27) of z and measure flags and an entity type.
int geometry_type_code(bool z, bool m, int entity);

enum Field { kXmin, kYmin, kXmax, kYmax, kZmin, kZmax, kMmin, kMmax, kArea, kLength, kFieldCount };
// kPointEnvelope: the envelope is one point; only xmin and ymin are stored (at 18 and 26).
enum Flag : uint16_t {
  kHasPoints = 1, kHasSrid = 2, kHasNumPoints = 4, kHasGeometryType = 8, kHasAnno = 16, kPointEnvelope = 32
};
constexpr uint16_t kEnvelopeFields = 0xF;
constexpr size_t kHeaderSize = 18;
constexpr size_t kPointsHeadSize = 8;
constexpr size_t kMaxAnnoText = 255;

struct Value {
  uint8_t type = kGeometry;
  uint16_t flags = 0;
  uint16_t present = 0;  // doubles present
  int16_t entity = 0;
  int16_t geometry_type = 0;
  int32_t srid = 0;
  int32_t numpoints = 0;
  double d[kFieldCount] = {};
  std::string anno;
  std::string points;  // head + compressed feature

  void set(Field f, double v) { d[f] = v; present |= static_cast<uint16_t>(1u << f); }
  void clear(Field f) { present &= static_cast<uint16_t>(~(1u << f)); }
  bool has(Field f) const { return present & (1u << f); }
};

// What a points value says, with the derived-field trailer that may follow it.
struct PointsInfo {
  int32_t count = 0;
  int16_t entity = 0;
  size_t length = 0;       // head + compressed feature
  bool has_trailer = false;
  bool z = false, m = false;
  int32_t srid = 0;
  uint16_t present = 0;    // doubles given by the trailer
  double d[kFieldCount] = {};
};

// Checks a points value (head, compressed feature decoded in full, optional trailer) and
// describes it. Returns null, or the reason it is malformed. Without decode_feature the
// feature's bytes are only measured: for a caller whose value meets the full check later, when
// the database's input of the stored value decodes it.
const char* parse_points(const unsigned char* bytes, size_t size, PointsInfo& info, bool decode_feature = true);

// Sets the points of a value from what parse_points read: the points (trailer dropped), the
// entity, count and geometry type, and the trailer's srid and doubles.
void take_points(Value& v, const unsigned char* bytes, const PointsInfo& info);

std::string serialize(const Value& v);
// Appends the stored form to `out` (a load of many values reuses one buffer).
void serialize_into(const Value& v, std::string& out);
// Reads a stored value. With check_points the points are validated as parse_points does
// (values from outside); values passed between our own functions are trusted.
const char* deserialize(const unsigned char* bytes, size_t size, Value& v, bool check_points);
// Checks a stored value from outside as deserialize with check_points does (same verdict, same
// reason) and reads its fixed fields and doubles into v, its annotation and points left where
// they lie: nothing is allocated.
const char* check_stored(const unsigned char* bytes, size_t size, Value& v);

// Where a double field lies in a stored value with these flags and doubles present.
inline size_t field_offset(uint16_t flags, uint16_t present, int field) {
  if (flags & kPointEnvelope) {
    if (field == kXmax) field = kXmin;
    else if (field == kYmax) field = kYmin;
    else if (field > kYmax) return kHeaderSize + 8 * __builtin_popcount(present & ((1u << field) - 1)) - 16;
  }
  return kHeaderSize + 8 * __builtin_popcount(present & ((1u << field) - 1));
}
// Where the doubles end.
inline size_t doubles_end(uint16_t flags, uint16_t present) {
  return kHeaderSize + 8 * __builtin_popcount(present) - ((flags & kPointEnvelope) ? 16 : 0);
}

// Reads the envelope of a stored value: false when it has none.
inline bool stored_envelope(const unsigned char* bytes, size_t size, double env[4]) {
  if (size < kHeaderSize + 16) return false;
  uint16_t flags, present;
  __builtin_memcpy(&flags, bytes + 2, 2);
  __builtin_memcpy(&present, bytes + 4, 2);
  if ((present & kEnvelopeFields) != kEnvelopeFields) return false;
  if (flags & kPointEnvelope) {
    __builtin_memcpy(env, bytes + kHeaderSize, 16);
    env[2] = env[0];
    env[3] = env[1];
    return true;
  }
  if (size < kHeaderSize + 32) return false;
  __builtin_memcpy(env, bytes + kHeaderSize, 32);
  return true;
}

}  // namespace gse

#endif
