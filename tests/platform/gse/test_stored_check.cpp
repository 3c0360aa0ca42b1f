// The check of a stored value from outside (the types' input) walks the bytes without copying
// them: it takes and refuses exactly what the full read takes and refuses, with the same reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gse/gse_value.h"
#include "platform/gse/gse_shapes.h"

namespace {

// The readers take unsigned bytes, so the string's buffer is viewed in place. The pointer holds
// only while the string lives unchanged, which is why callers pass named strings.
const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A stored value as the constructors make it from a shape's points (with its srid and derived
// fields when `trailer`), its annotation text kept as the value's own.
std::string stored_value(const gsetest::ShapeSpec& shape, bool trailer) {
  // The damaged-value test builds the same shape with the same second argument and relies on both
  // builds giving equally long points.
  const gsetest::Built b = gsetest::build(shape, 4);
  const std::string points = trailer ? b.with_trailer() : b.points;
  gse::PointsInfo info;
  EXPECT_EQ(gse::parse_points(bytes_of(points), points.size(), info), nullptr) << shape.name;
  gse::Value v;
  v.type = static_cast<uint8_t>(gse::type_for_entity(info.entity));
  gse::take_points(v, bytes_of(points), info);
  if (!shape.anno.empty()) {
    // The text and its flag are set together, so the serialized header announces the annotation
    // that follows.
    v.anno = shape.anno;
    v.flags |= gse::kHasAnno;
  }
  return gse::serialize(v);
}

// The reason of each read (null when taken), the full read's and the check's.
void expect_same_verdict(const std::string& value, const char* expected, const std::string& what) {
  gse::Value full, checked;
  const char* read = gse::deserialize(bytes_of(value), value.size(), full, true);
  const char* check = gse::check_stored(bytes_of(value), value.size(), checked);
  // A null reason becomes "taken", since a std::string must not be built from null and a mismatch
  // then prints readably.
  EXPECT_EQ(std::string(read ? read : "taken"), expected ? expected : "taken") << what;
  EXPECT_EQ(std::string(check ? check : "taken"), expected ? expected : "taken") << what;
  // Past this point both reads took the value. After a refusal only the reasons are compared, not
  // whatever the two values were left holding.
  if (read || check) return;
  EXPECT_EQ(checked.type, full.type) << what;
  EXPECT_EQ(checked.flags, full.flags) << what;
  EXPECT_EQ(checked.srid, full.srid) << what;
  EXPECT_EQ(checked.numpoints, full.numpoints) << what;
  EXPECT_TRUE(checked.points.empty() && checked.anno.empty()) << what << ": the check copies nothing";
}

// Each shape goes through twice, without and with its trailer. The failure message names the shape
// but not which of the two rounds failed.
TEST(StoredValueCheck, EveryKindIsTakenByBoth) {
  for (const gsetest::ShapeSpec& shape : gsetest::every_kind())
    for (bool trailer : {false, true}) expect_same_verdict(stored_value(shape, trailer), nullptr, shape.name);
}

TEST(StoredValueCheck, DamagedValuesAreRefusedByBothForTheSameReason) {
  // Shapes are picked by position, so reordering every_kind() changes what the damaged cases below
  // work on.
  const gsetest::ShapeSpec line = gsetest::every_kind()[3];  // z values
  const gsetest::ShapeSpec area = gsetest::every_kind()[5];  // z, measures, annotation
  const std::string good = stored_value(line, true);
  const std::string annotated = stored_value(area, true);
  // Subtracting the length of the points works because they end the stored value and are kept
  // without their trailer, even though this value was built with one.
  const size_t points = good.size() - gsetest::build(line, 4).points.size();  // where the points begin
  const size_t feature = points + gse::kPointsHeadSize;
  // The string comes in by value, so the good value stays intact for the next case. One byte is
  // overwritten and none inserted, so later offsets still hold and calls can be nested.
  auto changed = [](std::string s, size_t at, unsigned char byte) {
    s[at] = static_cast<char>(byte);
    return s;
  };
  struct Case {
    const char* what;
    std::string value;
    const char* reason;
  };
  // Fixed offsets address the header: byte 1 is the declared type, byte 2 holds the kHasPoints
  // bit, 6 belongs to the entity and 14 to the count. Offsets from points or feature reach into
  // the points. The annotation case cuts after "la" of "lake"; without that word in the shape's
  // text, find would give npos, npos + 2 would wrap to 1, and a one-byte value would be tested
  // instead. The six-byte count overwrites the first six bytes of the points, leaving the total
  // size as it was.
  const Case cases[] = {
      {"cut in the fixed fields", good.substr(0, 10), "not a spatial value of this format"},
      {"another format version", changed(good, 0, 2), "not a spatial value of this format"},
      {"unknown declared type", changed(good, 1, 12), "a spatial value with bad flags"},
      {"unknown flag", changed(good, 3, 0x80), "a spatial value with bad flags"},
      {"cut in the doubles", good.substr(0, gse::kHeaderSize + 12), "a spatial value cut short"},
      {"annotation text past the end", annotated.substr(0, annotated.find("lake") + 2),
       "a spatial value with a bad annotation text"},
      {"no points, bytes after the fields", changed(good, 2, static_cast<unsigned char>(good[2] & ~gse::kHasPoints)),
       "a spatial value with bytes after its fields"},
      {"points head cut", good.substr(0, points + 6), "the points value is shorter than its heads"},
      {"point count of six bytes", good.substr(0, points) + std::string(6, '\xff') + good.substr(points + 6),
       "the points value has a damaged head"},
      {"unknown entity type", changed(good, points + 1, 0x03), "the points value has an unknown entity type"},
      {"feature length past the value", changed(changed(good, feature, 0xbf), feature + 1, 0x7f),
       "the compressed feature's length runs past the value"},
      {"feature cut short", good.substr(0, good.size() - 1), "the compressed feature's length runs past the value"},
      {"a varLONG that runs on", changed(good, feature + 8, 0xff), "the compressed feature does not decode"},
      {"content flags asking for measures", changed(good, feature + 5, 3), "the compressed feature does not decode"},
      {"trailing bytes", good + std::string(1, '\0'), "the derived-field trailer is cut short"},
      {"a trailer after the points", good + gsetest::build(line, 4).trailer, "a stored spatial value carries a trailer"},
      {"count that disagrees with the points", changed(good, 14, 5), "a spatial value whose fields disagree with its points"},
      {"entity that disagrees with the points", changed(good, 6, 1), "a spatial value whose fields disagree with its points"},
  };
  for (const Case& c : cases) expect_same_verdict(c.value, c.reason, c.what);

  // A point's points in a value declared a polygon.
  std::string point = stored_value(gsetest::every_kind()[0], false);
  // Only the declared type changes. Header and points are each well formed, so the refusal can
  // come only from comparing the two.
  point[1] = gse::kPolygon;
  expect_same_verdict(point, "a spatial value whose points do not suit its type", "point declared a polygon");
}

}  // namespace
