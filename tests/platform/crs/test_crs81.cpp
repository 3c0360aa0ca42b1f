// crs81 against PROJ called directly: coordinate systems by code and by text, descriptions
// that read back into the same text, and points and envelopes projected as PROJ projects them.
#include <gtest/gtest.h>
#include <proj.h>

#include <cmath>
#include <string>

#include "crs/crs81.h"

namespace {

struct Cs {
  crs_object* o;
  explicit Cs(crs_object* object) : o(object) {}
  ~Cs() { crs_coordsys_del(o); }
};

std::string text_of(const crs_object* o) {
  char text[CRS_DESCRIPTION_MAX];
  EXPECT_EQ(crs_coordsys_to_string(o, text, sizeof text), 0);
  return text;
}

// PROJ's own answer for EPSG:4326 -> EPSG:<to>, x east.
void proj_direct(int to, double& x, double& y) {
  PJ_CONTEXT* ctx = proj_context_create();
  PJ* raw = proj_create_crs_to_crs(ctx, "EPSG:4326", ("EPSG:" + std::to_string(to)).c_str(), nullptr);
  PJ* op = proj_normalize_for_visualization(ctx, raw);
  const PJ_COORD c = proj_trans(op, PJ_FWD, proj_coord(x, y, 0, 0));
  x = c.xy.x;
  y = c.xy.y;
  proj_destroy(op);
  proj_destroy(raw);
  proj_context_destroy(ctx);
}

TEST(Crs81, SystemsByCodeAndTextReadBackToTheSameDescription) {
  for (int code : {4326, 32633, 3857, 2056}) {
    SCOPED_TRACE(code);
    Cs cs(crs_factory(code));
    ASSERT_NE(cs.o, nullptr);
    EXPECT_EQ(crs_coordsys_p(cs.o), 1);
    EXPECT_EQ(crs_geogtran_p(cs.o), 0);
    EXPECT_EQ(crs_coordsys_code(cs.o), code);
    const std::string text = text_of(cs.o);
    EXPECT_LT(text.size(), size_t{CRS_DESCRIPTION_MAX});
    EXPECT_EQ(text.find('\n'), std::string::npos);
    Cs again(crs_coordsys_from_string(text.c_str()));
    ASSERT_NE(again.o, nullptr);
    EXPECT_EQ(text_of(again.o), text);
  }
}

TEST(Crs81, RefusesWhatIsNoCoordinateSystem) {
  EXPECT_EQ(crs_factory(0), nullptr);
  EXPECT_EQ(crs_factory(999999), nullptr);
  EXPECT_EQ(crs_coordsys_from_string(nullptr), nullptr);
  EXPECT_EQ(crs_coordsys_from_string(""), nullptr);
  EXPECT_EQ(crs_coordsys_from_string("PROJCS[\"one\"]"), nullptr);
  EXPECT_EQ(crs_coordsys_from_string("EPSG:4326\nEPSG:3857"), nullptr);  // one line only
  EXPECT_EQ(crs_coordsys_from_string(std::string(1200, 'x').c_str()), nullptr);
  // An operation is no coordinate system, and a system is no transformation.
  EXPECT_EQ(crs_coordsys_from_string("+proj=pipeline +step +proj=unitconvert +xy_in=deg +xy_out=rad"), nullptr);
  EXPECT_EQ(crs_coordsys_p(nullptr), 0);
  crs_coordsys_del(nullptr);
  char text[8];
  Cs cs(crs_factory(4326));
  EXPECT_EQ(crs_coordsys_to_string(cs.o, text, sizeof text), CRS_ERR_TEXT_TOO_LONG);
}

TEST(Crs81, PointsAndEnvelopesAgreeWithProj) {
  Cs wgs(crs_factory(4326)), utm(crs_factory(32633));
  double x[3] = {15.0, 14.5, 16.25}, y[3] = {52.0, 48.1, 60.0};
  ASSERT_EQ(crs_transform_points(wgs.o, utm.o, nullptr, 3, x, y), 0);
  for (int i = 0; i < 3; ++i) {
    double px = i == 0 ? 15.0 : i == 1 ? 14.5 : 16.25, py = i == 0 ? 52.0 : i == 1 ? 48.1 : 60.0;
    proj_direct(32633, px, py);
    EXPECT_NEAR(x[i], px, 1e-6);
    EXPECT_NEAR(y[i], py, 1e-6);
  }
  double e[4] = {14.0, 50.0, 16.0, 52.0};
  ASSERT_EQ(crs_transform_envelope(wgs.o, utm.o, nullptr, e), 0);
  // The bounds lie where PROJ puts the south-west and south-east corners (x), the middle of
  // the south edge on the central meridian (lowest y) and the north-west corner (highest y).
  struct Bound {
    double lon, lat, got;
    bool x;
  };
  for (const Bound& b : {Bound{14, 50, e[0], true}, Bound{15, 50, e[1], false}, Bound{16, 50, e[2], true},
                         Bound{14, 52, e[3], false}}) {
    double px = b.lon, py = b.lat;
    proj_direct(32633, px, py);
    EXPECT_NEAR(b.got, b.x ? px : py, 1e-6);
  }
  // Bad input changes nothing.
  double bx[2] = {15.0, NAN}, by[2] = {52.0, 50.0};
  EXPECT_EQ(crs_transform_points(wgs.o, utm.o, nullptr, 2, bx, by), CRS_ERR_COORDINATE);
  EXPECT_EQ(bx[0], 15.0);
  double inverted[4] = {16.0, 50.0, 14.0, 52.0};
  EXPECT_EQ(crs_transform_envelope(wgs.o, utm.o, nullptr, inverted), CRS_ERR_COORDINATE);
  EXPECT_EQ(crs_transform_points(wgs.o, nullptr, nullptr, 2, bx, by), CRS_ERR_INVALID_OBJECT);
}

TEST(Crs81, GeographicTransformationsAreObjectsOfTheirOwn) {
  crs_object* shift = crs_geogtran_from_string(
      "+proj=pipeline +step +proj=unitconvert +xy_in=deg +xy_out=deg +step +proj=affine +xoff=0.001");
  ASSERT_NE(shift, nullptr);
  EXPECT_EQ(crs_geogtran_p(shift), 1);
  EXPECT_EQ(crs_coordsys_p(shift), 0);
  crs_object* copy = crs_geogtran_clone(shift);
  ASSERT_NE(copy, nullptr);
  crs_geogtran_del(shift);
  Cs wgs(crs_factory(4326));
  double x = 10, y = 20;
  ASSERT_EQ(crs_transform_points(wgs.o, wgs.o, copy, 1, &x, &y), 0);
  EXPECT_NEAR(x, 10.001, 1e-9);
  EXPECT_NEAR(y, 20, 1e-9);
  EXPECT_EQ(crs_geogtran_clone(wgs.o), nullptr);
  EXPECT_EQ(crs_geogtran_from_string("EPSG:4326"), nullptr);
  EXPECT_EQ(crs_geogtran_from_string("no operation"), nullptr);
  crs_geogtran_del(copy);
}

}  // namespace
