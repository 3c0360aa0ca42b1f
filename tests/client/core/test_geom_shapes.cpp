// Client shapes: the annotated polygon's way through measuring, union, overlay, projection (text
// size and offset projected too) and a compressed round trip through a coordinated-memory
// channel; the annotation and CAD rules of the shape calls; calls without a connection.
#include <gtest/gtest.h>
#include <proj.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/core/geom_test_support.h"
#include "client/core/utm_reference.h"
#include "system/cfeature.h"
#include "system/chanlsys.h"
#include "system/ch_records.h"
#include "core/shp_common.h"
#include "include/gvb_shape.h"

namespace {

using geomtest::Ref;

struct Shape {
  GV_SHAPE* s = nullptr;
  explicit Shape(const GV_COORDREF* ref = nullptr) { EXPECT_EQ(GV_shape_create(ref, &s), 0); }
  ~Shape() { GV_shape_free(s); }
  GV_SHAPE* operator->() const { return s; }
  operator GV_SHAPE*() const { return s; }
};

struct Anno {
  GV_ANNO* a = nullptr;
  Anno() { EXPECT_EQ(GV_anno_create(&a), 0); }
  ~Anno() { GV_anno_free(a); }
  operator GV_ANNO*() const { return a; }
};

void square(GV_SHAPE* s, double x, double y, double side) {
  const GV_POINT ring[5] = {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}, {x, y}};
  ASSERT_EQ(GV_shape_generate_polygon(5, 1, nullptr, ring, nullptr, nullptr, s), 0);
}

using geomtest::utm;

TEST(ClientShapes, AnnotatedPolygonIsMeasuredCombinedProjectedAndSent) {
  Ref geo(-180, -90, 1e6, 4326), metres(0, 0, 100, 32633);
  Shape parcel(geo), neighbour(geo), placement(geo), leader(geo);
  square(parcel, 15.0, 52.0, 0.1);
  square(neighbour, 15.05, 52.0, 0.1);
  const GV_POINT at{15.05, 52.05};
  ASSERT_EQ(GV_shape_generate_point(1, &at, nullptr, nullptr, placement), 0);
  const GV_POINT line[2] = {{15.05, 52.05}, {15.02, 52.02}};
  ASSERT_EQ(GV_shape_generate_simple_line(2, 1, nullptr, line, nullptr, nullptr, leader), 0);
  Anno label;
  ASSERT_EQ(GV_anno_set_text(label, "Parcel 7"), 0);
  ASSERT_EQ(GV_anno_set_text_size(label, 0.01, 0.5), 0);
  ASSERT_EQ(GV_anno_set_offset(label, 0.001, 0.002), 0);
  ASSERT_EQ(GV_anno_set_placement(label, placement), 0);
  ASSERT_EQ(GV_anno_set_leader(label, leader), 0);
  ASSERT_EQ(GV_shape_set_anno(parcel, label), 0);
  ASSERT_EQ(GV_shape_set_anno(neighbour, label), 0);

  double area = 0;
  ASSERT_EQ(GV_shape_get_area(parcel, 0, &area), 0);
  EXPECT_NEAR(area, 0.01, 1e-9);
  Shape both(geo), only_parcel(geo), only_neighbour(geo);
  ASSERT_EQ(GV_shape_union(parcel, neighbour, both), 0);
  ASSERT_EQ(GV_shape_get_area(both, 0, &area), 0);
  EXPECT_NEAR(area, 0.015, 1e-9);
  EXPECT_EQ(GV_shape_has_anno(both), 0);  // a union carries no annotation
  int32_t count = 0;
  GV_SHAPE** shared = nullptr;
  ASSERT_EQ(GV_shape_overlay(parcel, neighbour, &count, only_parcel, &shared, only_neighbour), 0);
  ASSERT_EQ(count, 1);
  ASSERT_EQ(GV_shape_get_area(shared[0], 0, &area), 0);
  EXPECT_NEAR(area, 0.005, 1e-9);
  ASSERT_EQ(GV_shape_get_area(only_parcel, 0, &area), 0);
  EXPECT_NEAR(area, 0.005, 1e-9);
  EXPECT_EQ(GV_shape_has_anno(only_parcel), 0);
  GV_shape_free_array(count, shared);

  // Projected with its annotation: text size and offset as PROJ measures them.
  Shape projected;
  ASSERT_EQ(GV_shape_change_coordref(parcel, metres, nullptr, projected), 0);
  ASSERT_EQ(GV_shape_has_anno(projected), 1);
  Anno got;
  ASSERT_EQ(GV_shape_get_anno(projected, got), 0);
  const GV_POINT base = utm(15.05, 52.05), up = utm(15.05, 52.06), moved = utm(15.051, 52.052);
  double size = 0, second = 0, dx = 0, dy = 0;
  ASSERT_EQ(GV_anno_get_text_size(got, &size, &second), 0);
  EXPECT_NEAR(size, std::hypot(up.x - base.x, up.y - base.y), 0.05);
  EXPECT_EQ(second, 0.5);  // the second size is not projected
  ASSERT_EQ(GV_anno_get_offset(got, &dx, &dy), 0);
  EXPECT_NEAR(dx, moved.x - base.x, 0.05);
  EXPECT_NEAR(dy, moved.y - base.y, 0.05);
  Shape projected_placement(metres);
  ASSERT_EQ(GV_anno_get_placement(got, projected_placement), 0);
  GV_POINT p{};
  ASSERT_EQ(GV_shape_get_all_points(projected_placement, 0, nullptr, nullptr, &p, nullptr, nullptr), 0);
  EXPECT_NEAR(p.x, base.x, 0.01);
  EXPECT_NEAR(p.y, base.y, 0.01);
  int32_t corners = 0;
  ASSERT_EQ(GV_shape_get_num_points(projected, 0, 0, &corners), 0);
  std::vector<GV_POINT> all(static_cast<size_t>(corners > 0 ? corners : 1));
  ASSERT_EQ(GV_shape_get_all_points(projected, 0, nullptr, nullptr, all.data(), nullptr, nullptr), 0);
  const GV_POINT corner = all.front();
  const GV_POINT want = utm(15.0, 52.0);
  EXPECT_NEAR(corner.x, want.x, 0.01);
  EXPECT_NEAR(corner.y, want.y, 0.01);

  // Through a coordinated-memory channel: the reference, then the compressed shape.
  Shape sent(metres);
  ASSERT_EQ(GV_shape_duplicate(projected, sent), 0);
  ASSERT_EQ(GVS_comp_feature_alloc(sent, sent->numofpts, GVS_CF_ANNOTATION, 0), 0);
  ASSERT_EQ(GVS_feature_compress(sent, GVS_CF_ANNOTATION), 0);
  chanlsys* client = CH_create(CH_COORDINATED_MEMORY, 0, nullptr);
  chanlsys* server = CH_create(CH_COORDINATED_MEMORY, 0, nullptr);
  ASSERT_TRUE(client && server);
  CH_CMEM_readjust_chanlsys(server, client);
  GV_COORDREF* outgoing = nullptr;
  ASSERT_EQ(GV_coordref_create(&outgoing), 0);
  ASSERT_EQ(GV_coordref_duplicate(metres, outgoing), 0);
  ASSERT_EQ(GVS_prepare_coordsys_for_transmission(outgoing), 0);
  EXPECT_EQ(outgoing->srtext_size, 1024);
  int written = -1;
  std::thread writer([&] {
    written = CH_write_coordref(client, outgoing);
    if (written == 0) written = CH_write_compressed_feature(client, sent);
    if (written == 0) written = CH_flush(client);
  });
  GV_COORDREF* incoming = nullptr;
  ASSERT_EQ(GV_coordref_create(&incoming), 0);
  Shape received;
  Anno slot;
  ASSERT_EQ(GV_shape_set_anno(received, slot), 0);  // a record to receive into
  const int read_ref = CH_read_coordref(server, incoming);
  const int read_shape = CH_read_compressed_feature(server, received);
  writer.join();
  ASSERT_EQ(written, 0);
  ASSERT_EQ(read_ref, 0);
  ASSERT_EQ(read_shape, 0);
  ASSERT_EQ(GVS_rebuild_transmitted_coordsys(incoming), 0);
  char original[1024], rebuilt[1024];
  ASSERT_EQ(GV_coordref_get_description(metres, original), 0);
  ASSERT_EQ(GV_coordref_get_description(incoming, rebuilt), 0);
  EXPECT_STREQ(rebuilt, original);
  EXPECT_EQ(incoming->srtext_size, static_cast<int32_t>(std::strlen(original) + 1));  // no buffer left over
  ASSERT_EQ(GV_shape_set_coordref(received, incoming), 0);
  ASSERT_EQ(GVS_feature_uncompress(0, received), 0);
  EXPECT_EQ(GV_shape_is_equal(received, projected), 1);
  ASSERT_EQ(std::memcmp(received->pts, projected->pts, sizeof(GmPoint) * projected->numofpts), 0);
  Anno arrived;
  ASSERT_EQ(GV_shape_get_anno(received, arrived), 0);
  char text[256];
  ASSERT_EQ(GV_anno_get_text(arrived, text), 0);
  EXPECT_STREQ(text, "Parcel 7");
  ASSERT_EQ(GV_anno_get_text_size(arrived, &second, &dx), 0);
  EXPECT_EQ(second, size);
  GV_coordref_free(outgoing);
  GV_coordref_free(incoming);
  CH_destroy(client);
  CH_destroy(server);
}

TEST(ClientShapes, AnnotationFollowsDerivedShapesAndCadBlocksEdits) {
  Ref plain(0, 0, 10);
  Shape area(plain), other(plain);
  square(area, 0, 0, 10);
  square(other, 20, 0, 10);
  Anno label;
  ASSERT_EQ(GV_anno_set_text(label, "A"), 0);
  ASSERT_EQ(GV_shape_set_anno(area, label), 0);
  GV_CAD* cad = nullptr;
  ASSERT_EQ(GV_cad_create(&cad), 0);
  ASSERT_EQ(GVS_cad_allocate_buffer(cad, 3), 0);
  std::memcpy(cad->data, "xyz", 3);
  cad->length = 3;
  ASSERT_EQ(GV_shape_set_cad(area, cad), 0);
  EXPECT_EQ(GV_shape_has_cad(area), 1);

  // Derived: a copy of the annotation, no CAD data.
  Shape derived(plain);
  ASSERT_EQ(GV_shape_as_polygon(area, derived), 0);
  EXPECT_EQ(GV_shape_has_anno(derived), 1);
  EXPECT_EQ(GV_shape_has_cad(derived), 0);
  EXPECT_EQ(derived->cad, nullptr);
  EXPECT_NE(derived->anno, area->anno);

  // Edits of a shape with a CAD record are refused and change nothing, even at length 0.
  const int32_t points = area->numofpts;
  const GV_POINT from{0, 0}, to{1, 1};
  EXPECT_EQ(GV_shape_add_part(other, area), -84);
  EXPECT_EQ(GV_shape_move_point(area, &from, &to), -84);
  EXPECT_EQ(GV_shape_make_nil(area), -84);
  EXPECT_EQ(GV_shape_set_coordref(area, plain), -84);
  EXPECT_EQ(area->numofpts, points);
  ASSERT_EQ(GV_shape_set_cad(area, nullptr), 0);
  EXPECT_EQ(GV_shape_has_cad(area), 0);
  EXPECT_EQ(GV_shape_move_point(area, &from, &to), -84);
  GV_CAD* back = nullptr;
  ASSERT_EQ(GV_cad_create(&back), 0);
  EXPECT_EQ(GV_shape_get_cad(area, back), -120);
  // A caller's CAD record that claims more bytes than its buffer holds is refused.
  cad->length = 1000;
  EXPECT_EQ(GV_shape_set_cad(other, cad), -66);
  EXPECT_EQ(GV_shape_has_cad(other), 0);
  cad->length = 3;
  GV_cad_free(cad);
  GV_cad_free(back);

  EXPECT_EQ(GV_shape_get_anno(other, label), -3);
  Shape none(plain);
  EXPECT_EQ(GV_shape_union(derived, other, none), 0);
  EXPECT_EQ(GV_shape_has_anno(none), 0);
  ASSERT_EQ(GV_shape_set_anno(derived, nullptr), 0);
  EXPECT_EQ(GV_shape_has_anno(derived), 0);

  // An annotation whose shapes lie in another reference does not fit the shape.
  Ref other_ref(5, 5, 10);
  Shape elsewhere(other_ref);
  const GV_POINT p{6, 6};
  ASSERT_EQ(GV_shape_generate_point(1, &p, nullptr, nullptr, elsewhere), 0);
  Anno foreign;
  ASSERT_EQ(GV_anno_set_placement(foreign, elsewhere), 0);
  EXPECT_EQ(GV_shape_set_anno(other, foreign), -138);

  // Read-only shapes (held by shape tables) keep their annotation and are not freed.
  GmShapeSetReadOnly(other, 1);
  EXPECT_EQ(GV_shape_set_anno(other, label), -157);
  GV_shape_free(other);
  EXPECT_EQ(GmsShapeIsActive(other), 1);
  GmShapeSetReadOnly(other, 0);
}

TEST(ClientShapes, CallsWithoutConnectionAndTheStatusMap) {
  Ref plain(0, 0, 10);
  Shape area(plain), result(plain);
  square(area, 0, 0, 10);
  {
    geomtest::NoConnection off;
    GV_SHAPE* fresh = nullptr;
    EXPECT_EQ(GV_shape_create(plain, &fresh), -5);
    EXPECT_EQ(fresh, nullptr);
    double area_value = 0;
    EXPECT_EQ(GV_shape_get_area(area, 0, &area_value), -5);
    EXPECT_EQ(GV_shape_union(area, area, result), -5);
    EXPECT_EQ(GV_shape_is_nil(result), 0);
    EXPECT_EQ(GV_shape_is_equal(nullptr, nullptr), 0);
    GV_shape_free(area);  // does nothing without a connection
    GV_COORDREF* ref = nullptr;
    EXPECT_EQ(GV_coordref_create(&ref), -5);
    EXPECT_EQ(ref, nullptr);
  }
  EXPECT_EQ(GmsShapeIsActive(area), 1);
  EXPECT_EQ(GV_shape_is_equal(nullptr, nullptr), 1);
  EXPECT_EQ(GV_shape_is_equal(area, nullptr), 0);
  EXPECT_EQ(GV_shape_is_equal(area, area), 1);
  EXPECT_EQ(GV_coordref_create(nullptr), -65);  // the library's null-pointer code, mapped
  EXPECT_EQ(GVS_map_shape_error_to_client(-2018), -13);
  EXPECT_EQ(GVS_map_shape_error_to_client(-2500), -1);
  EXPECT_EQ(GVS_map_shape_error_to_client(-2001), -134);
  EXPECT_EQ(GVS_map_shape_error_to_client(-2999), -83);
  // A rotation the library does not know is read as stored.
  GV_POINT stored[5], seven[5];
  ASSERT_EQ(GV_shape_get_all_points(area, 0, nullptr, nullptr, stored, nullptr, nullptr), 0);
  ASSERT_EQ(GV_shape_get_all_points(area, 7, nullptr, nullptr, seven, nullptr, nullptr), 0);
  EXPECT_EQ(std::memcmp(stored, seven, sizeof stored), 0);
  // Bad input gets the status and changes nothing.
  const GV_POINT bad[2] = {{NAN, 0}, {1, 1}};
  EXPECT_EQ(GV_shape_generate_line(2, 1, nullptr, bad, nullptr, nullptr, result), -139);
  EXPECT_EQ(GV_shape_generate_from_text("POLYGON((0 0,10 10,10 0,0 10,0 0))", area), -155);
  EXPECT_EQ(area->numofpts, 5);
  EXPECT_EQ(GV_shape_union(nullptr, area, result), -134);
  int32_t count = 0;
  EXPECT_EQ(GV_shape_intersect(area, area, &count, nullptr), -65);
  GV_RELATION relation{};
  EXPECT_EQ(GV_shape_find_CBM_relation(area, area, nullptr), -65);
  ASSERT_EQ(GV_shape_find_CBM_relation(area, area, &relation), 0);
  EXPECT_EQ(relation.first_type, GV_SHAPE_AREA);
  EXPECT_STREQ(relation.matrix, "2FFF1FFF2");
  int32_t truth = -1;
  ASSERT_EQ(GV_shape_evaluate_CBM(&relation, "EQUALS", &truth), 0);
  EXPECT_EQ(truth, 1);
  EXPECT_EQ(GV_shape_evaluate_CBM(&relation, "EQUALS AND (", &truth), -217);
}

}  // namespace

namespace {

// A shape made without a coordinate reference has the plain grid of whole units from 0: every
// coordinate it is given is held, or the shape is refused (-139) when it is made or edited, and
// relations, distances, edits and buffers answer as for a reference of that grid.
TEST(ClientShapes, ShapesWithoutAReferenceHoldTheirCoordinatesOrAreRefused) {
  Shape square_shape;
  square(square_shape, 0, 0, 10);
  struct Line {
    const char* what;
    GV_POINT from, to;
    int made;  // the generation's status
    int disjoint, crossing, within;
    double distance;
  } lines[] = {
      {"inside", {1, 5}, {9, 5}, 0, 0, 0, 1, 0},
      {"outside", {20, 5}, {30, 5}, 0, 1, 0, 0, 10},
      {"across the square's side", {5, 5}, {15, 5}, 0, 0, 1, 0, 0},
      {"across the grid's lower bound", {-5, 5}, {15, 5}, -139, 0, 0, 0, 0},
      {"below the grid", {-5, -5}, {-1, -1}, -139, 0, 0, 0, 0},
  };
  for (const Line& k : lines) {
    SCOPED_TRACE(k.what);
    Shape line;
    const GV_POINT points[2] = {k.from, k.to};
    ASSERT_EQ(GV_shape_generate_line(2, 1, nullptr, points, nullptr, nullptr, line), k.made);
    if (k.made != 0) {
      int32_t count = -1;
      EXPECT_EQ(GV_shape_get_num_points(line, 0, 0, &count), 0);
      EXPECT_EQ(count, 0) << "a refused shape holds nothing";
      continue;
    }
    EXPECT_EQ(GV_shape_is_disjoint(line, square_shape), k.disjoint);
    EXPECT_EQ(GV_shape_is_crossing(line, square_shape), k.crossing);
    EXPECT_EQ(GV_shape_is_within(line, square_shape), k.within);
    double distance = -1;
    ASSERT_EQ(GV_shape_calculate_distance(line, square_shape, &distance), 0);
    EXPECT_DOUBLE_EQ(distance, k.distance);
  }

  // A path changed with new points, inside and beyond the grid.
  Shape path;
  const GV_POINT points[3] = {{1, 5}, {5, 5}, {15, 5}};
  ASSERT_EQ(GV_shape_generate_line(3, 1, nullptr, points, nullptr, nullptr, path), 0);
  const GV_POINT from{1, 5}, to{15, 5}, below[1] = {{-3, 8}}, above[1] = {{8, 8}};
  EXPECT_EQ(GV_shape_change_path(path, &from, &to, 1, below), -139);
  ASSERT_EQ(GV_shape_change_path(path, &from, &to, 1, above), 0);
  GV_POINT now[4] = {};
  int32_t count = 0;
  ASSERT_EQ(GV_shape_get_num_points(path, 0, 0, &count), 0);
  ASSERT_EQ(count, 3);
  ASSERT_EQ(GV_shape_get_all_points(path, 0, nullptr, nullptr, now, nullptr, nullptr), 0);
  EXPECT_EQ(now[1].x, 8);
  EXPECT_EQ(now[1].y, 8);

  // Buffers: shrinking the square, growing it past the grid's bound, growing it inside.
  Shape shrunk, grown, inner;
  double area = 0;
  ASSERT_EQ(GV_shape_generate_buffer(square_shape, -1, 8, shrunk), 0);
  ASSERT_EQ(GV_shape_get_area(shrunk, 0, &area), 0);
  EXPECT_DOUBLE_EQ(area, 64);
  EXPECT_EQ(GV_shape_generate_buffer(square_shape, 1, 8, grown), -139);
  Shape away;
  square(away, 5, 5, 10);
  ASSERT_EQ(GV_shape_generate_buffer(away, 1, 8, inner), 0);
  ASSERT_EQ(GV_shape_get_area(inner, 0, &area), 0);
  // The rounded corners lie on the grid of whole units: between the sides alone and full corners.
  EXPECT_GE(area, 140);
  EXPECT_LE(area, 144);
}

}  // namespace
