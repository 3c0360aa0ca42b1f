// Shape natives: shapes derived from a shape, and editing of parts, islands, points and paths.
// Full points arrive as four doubles (x, y, z, measure); the client edits by x-y position.
#include <cmath>

#include "java/jni_shape_work.h"

using namespace jgvb;

namespace {

// The plane resolution of a shape's coordinate reference: positions closer than this are one.
double resolution(const GV_SHAPE* shape) {
  double falsex = 0, falsey = 0, units = 0;
  GV_COORDREF* reference = nullptr;
  if (GV_coordref_create(&reference) == 0) {
    if (GV_shape_get_coordref(shape, reference) == 0) GV_coordref_get_xy(reference, &falsex, &falsey, &units);
    GV_coordref_free(reference);
  }
  return units > 0 ? 1 / units : 0;
}

bool same_position(const GV_POINT& a, const GV_POINT& b, double tolerance) {
  return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance;
}

// The part of an area whose extent holds the island's (1 when none does: the client decides).
int32_t part_holding(GV_SHAPE* shape, GV_SHAPE* island) {
  int32_t parts = 0, subparts = 0;
  GV_ENVELOPE inner{}, outer{};
  if (GV_shape_get_num_parts(shape, &parts, &subparts) != 0 || GV_shape_get_extent(island, 0, &inner) != 0) return 1;
  for (int32_t part = 1; part <= parts; ++part)
    if (GV_shape_get_extent(shape, part, &outer) == 0 && outer.minx <= inner.minx && outer.miny <= inner.miny &&
        outer.maxx >= inner.maxx && outer.maxy >= inner.maxy)
      return part;
  return 1;
}

// A one-ring polygon of the given positions in a scratch shape like `like`.
int ring_shape(const std::vector<GV_POINT>& ring, const double* z, const double* m, ScratchShape& out) {
  if (out.status() != 0) return out.status();
  const int32_t start = 0;
  return GV_shape_generate_polygon(static_cast<int32_t>(ring.size()), 1, &start, ring.data(), z, m, out.get());
}

}  // namespace

JGVB_NATIVE(jint, shapeGenBuffer)(JNIEnv*, jclass, jlong src, jdouble distance, jint value, jlong dst) {
  return GV_shape_generate_buffer(shape_of(src), distance, value, shape_of(dst));
}

JGVB_NATIVE(jint, shapeGenHull)(JNIEnv*, jclass, jlong src, jlong dst) {
  return GV_shape_generate_convex_hull(shape_of(src), shape_of(dst));
}

JGVB_NATIVE(jint, shapeGenFromPart)(JNIEnv*, jclass, jlong src, jint part, jlong dst) {
  return GV_shape_generate_from_part(shape_of(src), part, shape_of(dst));
}

JGVB_NATIVE(jint, shapeAsPoint)(JNIEnv*, jclass, jlong src, jlong dst) {
  return GV_shape_as_point(shape_of(src), shape_of(dst));
}

JGVB_NATIVE(jint, shapeAsLine)(JNIEnv*, jclass, jlong src, jlong dst) {
  return GV_shape_as_line(shape_of(src), shape_of(dst));
}

JGVB_NATIVE(jint, shapeAsSimpleLine)(JNIEnv*, jclass, jlong src, jlong dst) {
  return GV_shape_as_simple_line(shape_of(src), shape_of(dst));
}

JGVB_NATIVE(jint, shapeAsPolygon)(JNIEnv*, jclass, jlong src, jlong dst) {
  return GV_shape_as_polygon(shape_of(src), shape_of(dst));
}

JGVB_NATIVE(jint, shapeClip)(JNIEnv* env, jclass, jlong src, jdoubleArray envelope, jlong dst) {
  GV_ENVELOPE window{};
  if (!envelope_in(env, envelope, &window, "pnts")) return kShortArray;
  return GV_shape_clip(shape_of(src), &window, shape_of(dst));
}

JGVB_NATIVE(jint, shapeAddPart)(JNIEnv*, jclass, jlong part, jlong shape) {
  return GV_shape_add_part(shape_of(part), shape_of(shape));
}

JGVB_NATIVE(jint, shapeInsPart)(JNIEnv*, jclass, jlong part, jint position, jlong shape) {
  return GV_shape_insert_part(shape_of(part), position, shape_of(shape));
}

JGVB_NATIVE(jint, shapeRepPart)(JNIEnv*, jclass, jlong part, jint position, jlong shape) {
  return GV_shape_replace_part(shape_of(part), position, shape_of(shape));
}

// The island is the ring of the full points (z and measures kept where the shape has them),
// added to the part whose extent holds it.
JGVB_NATIVE(jint, shapeAddIsland)(JNIEnv* env, jclass, jdoubleArray points, jlong h) {
  GV_SHAPE* shape = shape_of(h);
  const FullPoints in(env, points);
  std::vector<GV_POINT> ring;
  std::vector<double> z, m;
  for (jsize i = 0; i < in.count(); ++i) {
    ring.push_back(in.xy(i));
    z.push_back(in.z(i));
    m.push_back(in.m(i));
  }
  ScratchShape island(shape);
  const int rc = ring_shape(ring, GV_shape_is_3D(shape) ? z.data() : nullptr,
                            GV_shape_is_measured(shape) ? m.data() : nullptr, island);
  if (rc != 0) return rc;
  return GV_shape_add_island(shape, part_holding(shape, island.get()), island.get());
}

// The line grows from the full point at points[0..3], which must be its first or last point,
// through the further full points in order; on any failure the shape stays as it was.
JGVB_NATIVE(jint, shapeExtLine)(JNIEnv* env, jclass, jdoubleArray points, jlong h) {
  GV_SHAPE* shape = shape_of(h);
  const FullPoints in(env, points);
  if (in.count() < 1) return kShortArray;
  std::vector<GV_POINT> line;
  if (int rc = shape_points(shape, 0, 0, line); rc != 0) return rc;
  const double tolerance = resolution(shape);
  const GV_POINT from = in.xy(0);
  int32_t at_start = 0;
  if (!line.empty() && same_position(from, line.back(), tolerance)) at_start = 0;
  else if (!line.empty() && same_position(from, line.front(), tolerance)) at_start = 1;
  else return kPointNotFound;
  ScratchShape work(shape);
  int rc = work.status();
  if (rc == 0) rc = GV_shape_duplicate(shape, work.get());
  for (jsize i = 1; i < in.count() && rc == 0; ++i) {
    const GV_POINT next = in.xy(i);
    rc = GV_shape_extend_line(work.get(), &next, at_start);
  }
  return rc == 0 ? GV_shape_duplicate(work.get(), shape) : rc;
}

JGVB_NATIVE(jint, shapeDelPart)(JNIEnv*, jclass, jint part, jlong shape) {
  return GV_shape_delete_part(shape_of(shape), part);
}

JGVB_NATIVE(jint, shapeDelPoint)(JNIEnv* env, jclass, jdoubleArray point, jlong shape) {
  const FullPoints in(env, point);
  if (in.count() < 1) return kShortArray;
  const GV_POINT p = in.xy(0);
  return GV_shape_delete_point(shape_of(shape), &p);
}

// Three full points name a path: the first is where it starts, the second where it ends, the
// third a point it passes (the arc's, for shapeRepPathArc).
JGVB_NATIVE(jint, shapeDelPath)(JNIEnv* env, jclass, jdoubleArray points, jlong shape) {
  const FullPoints in(env, points);
  if (in.count() < 3) return kShortArray;
  const GV_POINT from = in.xy(0), to = in.xy(1);
  return GV_shape_delete_path(shape_of(shape), &from, &to);
}

JGVB_NATIVE(jint, shapeRepPathArc)(JNIEnv* env, jclass, jdoubleArray points, jint, jint, jint, jlong shape) {
  const FullPoints in(env, points);
  if (in.count() < 3) return kShortArray;
  const GV_POINT from = in.xy(0), to = in.xy(1), through = in.xy(2);
  return GV_shape_replace_path_with_arc(shape_of(shape), &from, &to, &through);
}

JGVB_NATIVE(jint, shapeChangePath)(JNIEnv* env, jclass, jdoubleArray points, jlong shape) {
  const FullPoints in(env, points);
  if (in.count() < 3) return kShortArray;
  const GV_POINT from = in.xy(0), to = in.xy(1);
  std::vector<GV_POINT> path;
  for (jsize i = 3; i < in.count(); ++i) path.push_back(in.xy(i));
  return GV_shape_change_path(shape_of(shape), &from, &to, static_cast<int32_t>(path.size()),
                              path.empty() ? nullptr : path.data());
}

// The island whose ring holds the x-y point goes.
JGVB_NATIVE(jint, shapeDelIsland)(JNIEnv* env, jclass, jdoubleArray point, jlong h) {
  GV_SHAPE* shape = shape_of(h);
  double xy[2];
  if (!read_doubles(env, point, xy)) return kShortArray;
  int32_t parts = 0, subparts = 0;
  if (int rc = GV_shape_get_num_parts(shape, &parts, &subparts); rc != 0) return rc;
  ScratchShape probe(shape);
  const GV_POINT position{xy[0], xy[1]};
  if (int rc = probe.status() != 0 ? probe.status() : GV_shape_generate_point(1, &position, nullptr, nullptr, probe.get());
      rc != 0)
    return rc;
  for (int32_t part = 1; part <= parts; ++part) {
    int32_t rings = 0;
    if (int rc = GV_shape_get_num_subparts(shape, part, &rings); rc != 0) return rc;
    for (int32_t subpart = 2; subpart <= rings; ++subpart) {
      std::vector<GV_POINT> ring;
      if (int rc = shape_points(shape, part, subpart, ring); rc != 0) return rc;
      ScratchShape island(shape);
      if (int rc = ring_shape(ring, nullptr, nullptr, island); rc != 0) return rc;
      if (GV_shape_is_containing(island.get(), probe.get())) return GV_shape_delete_island(shape, part, subpart);
    }
  }
  return kPointNotFound;
}

JGVB_NATIVE(jint, shapeMovePoint)(JNIEnv* env, jclass, jdoubleArray points, jlong shape) {
  const FullPoints in(env, points);
  if (in.count() < 2) return kShortArray;
  const GV_POINT from = in.xy(0), to = in.xy(1);
  return GV_shape_move_point(shape_of(shape), &from, &to);
}

JGVB_NATIVE(jint, shapeFilterCoords)(JNIEnv*, jclass, jlong src, jdouble tolerance, jlong dst) {
  return GV_shape_filter_coordinates(shape_of(src), tolerance, shape_of(dst));
}

// The client fills measures in by length between measured vertices: it takes no value.
JGVB_NATIVE(jint, shapeInterpolate)(JNIEnv*, jclass, jlong src, jdouble, jlong dst) {
  return GV_shape_interpolate_by_measures(shape_of(src), shape_of(dst));
}

JGVB_NATIVE(jint, shapeBuild)(JNIEnv*, jclass, jlong src, jint type, jboolean a, jboolean b, jboolean c, jlong dst) {
  const int32_t flag = a != 0 ? 1 : 0;
  const int32_t mask = (b == 1 ? 1 : 0) + (c == 1 ? 2 : 0);
  return GV_shape_build(shape_of(src), type, flag, mask, shape_of(dst));
}

JGVB_NATIVE(jint, shapeLabel)(JNIEnv* env, jclass, jdoubleArray out, jlong shape) {
  return get_doubles<2>(env, out, [&](double* v) {
    GV_POINT p{};
    const int rc = GV_shape_generate_label_point(shape_of(shape), &p);
    v[0] = p.x, v[1] = p.y;
    return rc;
  });
}
