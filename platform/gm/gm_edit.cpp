// Editing shapes in place (parts, holes, points and paths), parts as shapes of their own, and
// measures along lines. Every edit goes through a draft, so a refused edit changes nothing.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gm/gm81.h"
#include "gm/gm_draft.h"
#include "gm/gm_parts.h"

namespace {

using gm::Draft;
using gm::Part;
using gm::Path;
using gm::Vertex;

bool is_line(int kind) { return kind == GM_LINE || kind == GM_SIMPLE_LINE; }

// A nil shape gives -1, so tests such as `dimension_of(kind) < 1` refuse it together with points.
int dimension_of(int kind) { return kind == GM_POINT ? 0 : is_line(kind) ? 1 : kind == GM_AREA ? 2 : -1; }

// The draft of the edited shape and, when given, of the shape that brings a part.
int edit_pair(const GmShape* part, GmShape* shape, Draft& target, Draft& given) {
  if (!part) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (int rc = gm::writable(shape); rc != 0) return rc;
  if (int rc = gm::draft_of(shape, target); rc != 0) return rc;
  if (int rc = gm::draft_of(part, given); rc != 0) return rc;
  // Vertices are copied between the drafts as raw system units, which mean the same place only
  // when both shapes use the same reference.
  if (!GmCoordRefIsEqual(part->coordref, shape->coordref)) return GM_ERR_COORDREF_MISMATCH;
  if (given.parts.empty()) return GM_ERR_INVALID_SHAPE;
  // An empty target takes on the kind and the z and measure arrays of what it receives. Otherwise
  // the target's own settings stand: z values brought to a shape without z are dropped by commit,
  // and a part without z brings zeros.
  if (target.parts.empty()) {
    target.kind = given.kind;
    target.has_z = given.has_z;
    target.has_m = given.has_m;
  } else if (dimension_of(target.kind) != dimension_of(given.kind)) {
    return GM_ERR_INCOMPATIBLE_SHAPES;
  }
  return 0;
}

int edit(GmShape* shape, Draft& d) {
  if (int rc = gm::writable(shape); rc != 0) return rc;
  return gm::draft_of(shape, d);
}

// Turns a part number counted from 1 into a vector index: part 1 becomes 0. An empty draft has no
// valid number at all.
int part_index(const Draft& d, int32_t part, size_t& index) {
  if (part < 1 || part > static_cast<int32_t>(d.parts.size())) return GM_ERR_INVALID_PART_NUMBER;
  index = static_cast<size_t>(part - 1);
  return 0;
}

// Rounds a plane point onto the shape's own grid, so that it can be matched with stored vertices
// by exact comparison.
int to_system(const GmShape* s, const GmPlanePoint* p, GmPoint& out) {
  if (!p) return GM_ERR_INVALID_POINTER;
  return gm::Axes(s->coordref).to_system(*p, out);
}

// A ring whose first point went away is closed again on its new first point.
void reclose(Path& ring) {
  // With the ring A B C D A, deleting A leaves B C D, and appending B closes it. Deleting B leaves
  // A C D A, which is still closed and stays as it is.
  if (ring.size() >= 2 && !gm::same_point(ring.front().p, ring.back().p)) ring.push_back(ring.front());
}

// Finds, in one path, the vertices at `from` and `to`; the path and the two indexes, from first.
int find_path(Draft& d, const GmPoint& from, const GmPoint& to, Path*& path, size_t& i, size_t& j) {
  for (Part& part : d.parts)
    for (Path& p : part) {
      // The path size serves as "not found yet" for both indexes.
      size_t a = p.size(), b = p.size();
      for (size_t k = 0; k < p.size(); ++k) {
        if (a == p.size() && gm::same_point(p[k].p, from)) a = k;
        else if (a != p.size() && b == p.size() && gm::same_point(p[k].p, to)) b = k;
      }
      if (a < p.size() && b < p.size()) {
        path = &p;
        i = a;
        j = b;
        return 0;
      }
    }
  return GM_ERR_PATH_NOT_FOUND;
}

// Replaces the vertices strictly between the two ends of a path by `middle`.
int change_path(GmShape* shape, const GmPlanePoint* from, const GmPlanePoint* to, const std::vector<GmPoint>& middle) {
  Draft d;
  if (int rc = edit(shape, d); rc != 0) return rc;
  // Points have no path between them, and a nil shape has dimension -1, so both stop here.
  if (dimension_of(d.kind) < 1) return GM_ERR_INVALID_ENTITY_TYPE;
  GmPoint a{}, b{};
  if (int rc = to_system(shape, from, a); rc != 0) return rc;
  if (int rc = to_system(shape, to, b); rc != 0) return rc;
  Path* path = nullptr;
  size_t i = 0, j = 0;
  if (int rc = find_path(d, a, b, path, i, j); rc != 0) return rc;
  // Keeps the vertices up to and including i, then `middle`, then those from j on. With 6
  // vertices, i = 1, j = 4 and two new points, the result is 0, 1, the two new ones, 4, 5. An
  // empty `middle` joins the two ends directly.
  Path replaced(path->begin(), path->begin() + static_cast<long>(i) + 1);
  // Inserted vertices have a z of 0 and no measure; GmShapeInterpolateByMeasures can fill in the
  // measures later.
  for (const GmPoint& p : middle) replaced.push_back(Vertex{p, 0, GM_NO_MEASURE});
  replaced.insert(replaced.end(), path->begin() + static_cast<long>(j), path->end());
  *path = std::move(replaced);
  return gm::commit(d, shape);
}

// One result shape in a new array of one, or none when the draft is empty.
int one_shape_array(const Draft& d, const GmShape* like, int32_t* count, GmShape*** shapes) {
  *count = 0;
  *shapes = nullptr;
  // Finding nothing is a success with a count of 0 and a null array, not an error.
  if (d.parts.empty()) return 0;
  GmShape* s = nullptr;
  // The new shape gets the source's reference because the draft holds the source's system units.
  // On success both the shape and the malloc'ed array pass to the caller.
  int rc = GmShapeCreate(like->coordref, &s);
  if (rc == 0) rc = gm::commit(d, s);
  GmShape** array = rc == 0 ? static_cast<GmShape**>(std::malloc(sizeof(GmShape*))) : nullptr;
  if (rc == 0 && !array) rc = GM_ERR_NO_MEMORY;
  if (rc != 0) {
    GmShapeFree(s);
    return rc;
  }
  array[0] = s;
  *count = 1;
  *shapes = array;
  return 0;
}

// Shared entry checks for the two measure searches. The output pointers are tested here, since
// one_shape_array writes to them without a test. Areas are accepted as well as lines, and their
// rings are then searched as paths.
int measured_lines(const GmShape* shape, Draft& d, int32_t* count, GmShape*** shapes) {
  if (!count || !shapes) return GM_ERR_INVALID_POINTER;
  if (int rc = gm::draft_of(shape, d); rc != 0) return rc;
  if (!is_line(d.kind) && d.kind != GM_AREA) return GM_ERR_INVALID_ENTITY_TYPE;
  if (!d.has_m) return GM_ERR_MEASURE_COUNT;
  return 0;
}

// f runs from 0 at `a` to 1 at `b`: measures 100 and 200 with f = 0.25 give 125. Both measures
// must be real ones, or the GM_NO_MEASURE marker would be blended in.
Vertex between(const Vertex& a, const Vertex& b, double f) {
  Vertex v;
  // The casts to double come before the subtraction, because the difference of two 32-bit
  // coordinates may not fit in 32 bits.
  v.p = GmPoint{static_cast<int32_t>(std::lround(a.p.x + (static_cast<double>(b.p.x) - a.p.x) * f)),
                static_cast<int32_t>(std::lround(a.p.y + (static_cast<double>(b.p.y) - a.p.y) * f))};
  v.z = static_cast<int32_t>(std::lround(a.z + (static_cast<double>(b.z) - a.z) * f));
  v.m = static_cast<int32_t>(std::lround(a.m + (static_cast<double>(b.m) - a.m) * f));
  return v;
}

int measure_to_system(const GmShape* shape, double measure, double& out) {
  if (!std::isfinite(measure)) return GM_ERR_INVALID_PARAM_VALUE;
  const gm::Axes axes(shape->coordref);
  // Left unrounded so that positions along a segment are computed exactly as asked: 12.345 with
  // offset 0 and 100 units is 1234.5.
  out = (measure - axes.mo) * axes.mu;
  return 0;
}

}  // namespace

extern "C" {

int GmShapeAddPart(const GmShape* part, GmShape* shape, int at_end) {
  Draft d, given;
  if (int rc = edit_pair(part, shape, d, given); rc != 0) return rc;
  // Inserts the whole of the given shape, however many parts it has. The two drafts are separate
  // copies, so `part` and `shape` may be the same object.
  d.parts.insert(at_end ? d.parts.end() : d.parts.begin(), given.parts.begin(), given.parts.end());
  return gm::commit(d, shape);
}

int GmShapeInsertPart(const GmShape* part, int32_t position, GmShape* shape) {
  Draft d, given;
  if (int rc = edit_pair(part, shape, d, given); rc != 0) return rc;
  // A position one past the last part is allowed and appends; in a shape of 3 parts, 4 is the
  // highest.
  if (position < 1 || position > static_cast<int32_t>(d.parts.size()) + 1) return GM_ERR_INVALID_PART_NUMBER;
  d.parts.insert(d.parts.begin() + (position - 1), given.parts.begin(), given.parts.end());
  return gm::commit(d, shape);
}

int GmShapeReplacePart(const GmShape* source, int32_t part, GmShape* shape) {
  Draft d, given;
  if (int rc = edit_pair(source, shape, d, given); rc != 0) return rc;
  size_t index = 0;
  if (int rc = part_index(d, part, index); rc != 0) return rc;
  // After the erase, the same index points at the gap, also when the last part was removed. If
  // `source` has several parts they all go in there, and the parts behind move to higher numbers.
  d.parts.erase(d.parts.begin() + static_cast<long>(index));
  d.parts.insert(d.parts.begin() + static_cast<long>(index), given.parts.begin(), given.parts.end());
  return gm::commit(d, shape);
}

int GmShapeDeletePart(GmShape* shape, int32_t part) {
  Draft d;
  if (int rc = edit(shape, d); rc != 0) return rc;
  size_t index = 0;
  if (int rc = part_index(d, part, index); rc != 0) return rc;
  // The parts behind move down by one number. Deleting the last remaining part leaves an empty
  // draft, which commit turns into a nil shape.
  d.parts.erase(d.parts.begin() + static_cast<long>(index));
  return gm::commit(d, shape);
}

int GmShapeAddIsland(GmShape* shape, int32_t part, const GmShape* island) {
  Draft d, hole;
  if (int rc = edit_pair(island, shape, d, hole); rc != 0) return rc;
  if (d.kind != GM_AREA || hole.kind != GM_AREA) return GM_ERR_INVALID_ENTITY_TYPE;
  // The island has to be a plain area: one part with one ring, without holes of its own.
  if (hole.parts.size() != 1 || hole.parts[0].size() != 1) return GM_ERR_PART_COUNT;
  size_t index = 0;
  if (int rc = part_index(d, part, index); rc != 0) return rc;
  // The ring is appended behind the existing ones and so gets the highest subpart number. How it
  // lies in the part is not tested here; the draft goes through GmsShapeVerify in commit.
  d.parts[index].push_back(hole.parts[0][0]);
  return gm::commit(d, shape);
}

int GmShapeDeleteIsland(GmShape* shape, int32_t part, int32_t subpart) {
  Draft d;
  if (int rc = edit(shape, d); rc != 0) return rc;
  if (d.kind != GM_AREA) return GM_ERR_INVALID_ENTITY_TYPE;
  size_t index = 0;
  if (int rc = part_index(d, part, index); rc != 0) return rc;
  // Subpart 1 cannot be removed this way, and holes count from 2. The same number minus 1 is the
  // index.
  if (subpart < 2 || subpart > static_cast<int32_t>(d.parts[index].size())) return GM_ERR_INVALID_PART_NUMBER;
  d.parts[index].erase(d.parts[index].begin() + (subpart - 1));
  return gm::commit(d, shape);
}

int GmShapeMovePoint(GmShape* shape, const GmPlanePoint* from, const GmPlanePoint* to) {
  Draft d;
  if (int rc = edit(shape, d); rc != 0) return rc;
  GmPoint a{}, b{};
  if (int rc = to_system(shape, from, a); rc != 0) return rc;
  if (int rc = to_system(shape, to, b); rc != 0) return rc;
  bool found = false;
  for (Part& part : d.parts)
    for (Path& path : part)
      for (Vertex& v : path)
        if (gm::same_point(v.p, a)) {
          v.p = b;
          found = true;
        }
  if (!found) return GM_ERR_POINT_NOT_FOUND;
  return gm::commit(d, shape);
}

int GmShapeDeletePoint(GmShape* shape, const GmPlanePoint* point) {
  Draft d;
  if (int rc = edit(shape, d); rc != 0) return rc;
  GmPoint a{};
  if (int rc = to_system(shape, point, a); rc != 0) return rc;
  bool found = false;
  for (Part& part : d.parts) {
    for (Path& path : part) {
      const size_t before = path.size();
      // Each occurrence goes, so a ring that starts at the point loses both its first and last
      // vertex. That is the case reclose repairs just below.
      std::erase_if(path, [&](const Vertex& v) { return gm::same_point(v.p, a); });
      found = found || path.size() != before;
      if (d.kind == GM_AREA) reclose(path);
    }
    // Paths left without vertices are removed before the parts, so that a part holding nothing but
    // empty paths counts as empty itself.
    std::erase_if(part, [](const Path& p) { return p.empty(); });
  }
  std::erase_if(d.parts, [](const Part& p) { return p.empty(); });
  if (!found) return GM_ERR_POINT_NOT_FOUND;
  return gm::commit(d, shape);
}

int GmShapeExtendLine(GmShape* shape, const GmPlanePoint* point, int at_start) {
  Draft d;
  if (int rc = edit(shape, d); rc != 0) return rc;
  if (!is_line(d.kind)) return GM_ERR_INVALID_ENTITY_TYPE;
  // With several parts it would be unclear which line to extend.
  if (d.parts.size() != 1) return GM_ERR_PART_COUNT;
  Vertex v;
  if (int rc = to_system(shape, point, v.p); rc != 0) return rc;
  Path& path = d.parts[0][0];
  const Vertex& end = at_start ? path.front() : path.back();
  // The new end takes the z of the old one and has no measure. `end` refers into the path, so it
  // must be read before the insert, which may move the vertices in memory.
  v.z = end.z;
  path.insert(at_start ? path.begin() : path.end(), v);
  return gm::commit(d, shape);
}

int GmShapeChangePath(GmShape* shape, const GmPlanePoint* from, const GmPlanePoint* to, int32_t count,
                      const GmPlanePoint* path) {
  if (count < 0 || (count > 0 && !path)) return GM_ERR_INVALID_PARAM_VALUE;
  // Must come before the reference is read below, since it is also the test for a null shape.
  if (int rc = gm::writable(shape); rc != 0) return rc;
  std::vector<GmPoint> middle(static_cast<size_t>(count));
  // The new points go onto the shape's grid as its own points went: a shape made without a
  // reference has the plain grid, as when it was generated.
  const gm::Axes axes(shape->coordref);
  for (int32_t i = 0; i < count; ++i)
    if (int rc = axes.to_system(path[i], middle[static_cast<size_t>(i)]); rc != 0) return rc;
  return change_path(shape, from, to, middle);
}

int GmShapeDeletePath(GmShape* shape, const GmPlanePoint* from, const GmPlanePoint* to) {
  // An empty middle leaves `from` and `to` as neighbours; both points themselves stay.
  return change_path(shape, from, to, {});
}

int GmShapeReplacePathWithArc(GmShape* shape, const GmPlanePoint* from, const GmPlanePoint* to,
                              const GmPlanePoint* through) {
  // The coordinates are read before GmShapeChangePath could test the pointers, so they are tested
  // here.
  if (!from || !to || !through) return GM_ERR_INVALID_POINTER;
  // The circle through the three points; the arc runs from `from` through `through` to `to`.
  const double ax = from->x, ay = from->y, bx = through->x, by = through->y, cx = to->x, cy = to->y;
  // The determinant is zero when the three points lie on one line or two of them coincide, and
  // then no circle exists. For (1,0), (0,1) and (-1,0) it is 2 * (1 + 0 + 1) = 4, which leads to
  // centre (0,0) and radius 1.
  const double det = 2 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
  if (!std::isfinite(det) || std::fabs(det) < 1e-12) return GM_ERR_INVALID_END_POINT;
  const double ux = ((ax * ax + ay * ay) * (by - cy) + (bx * bx + by * by) * (cy - ay) + (cx * cx + cy * cy) * (ay - by)) / det;
  const double uy = ((ax * ax + ay * ay) * (cx - bx) + (bx * bx + by * by) * (ax - cx) + (cx * cx + cy * cy) * (bx - ax)) / det;
  const double r = std::hypot(ax - ux, ay - uy);
  const double t0 = std::atan2(ay - uy, ax - ux), t1 = std::atan2(by - uy, bx - ux), t2 = std::atan2(cy - uy, cx - ux);
  // Counter-clockwise sweep from t0 to t2; when it misses t1 the arc runs clockwise instead.
  auto ccw = [](double from_angle, double to_angle) {
    double d = std::fmod(to_angle - from_angle, 2 * M_PI);
    // fmod keeps the sign of its first argument, so a negative result is shifted into the range
    // from 0 to 2 pi.
    return d < 0 ? d + 2 * M_PI : d;
  };
  double sweep = ccw(t0, t2);
  // From (1,0) to (-1,0) the counter-clockwise sweep is pi. Through (0,1), at pi/2, it is kept;
  // through (0,-1), at 3 pi/2, the point is missed and the sweep becomes -pi.
  if (ccw(t0, t1) > sweep) sweep -= 2 * M_PI;
  constexpr int kSteps = 32;
  std::vector<GmPlanePoint> arc;
  // Starts at 1 and stops before 32, giving 31 inner points, because the path keeps its own
  // vertices at both ends. GmShapeChangePath then rounds the points to the grid.
  for (int i = 1; i < kSteps; ++i) {
    const double t = t0 + sweep * i / kSteps;
    arc.push_back(GmPlanePoint{ux + r * std::cos(t), uy + r * std::sin(t)});
  }
  return GmShapeChangePath(shape, from, to, static_cast<int32_t>(arc.size()), arc.data());
}

int GmShapeBuild(const GmShape* shape, int32_t kind, int32_t flag, int32_t options, GmShape* result) {
  return GM_ERR_NOT_IMPLEMENTED;
}

int GmShapeGenerateFromPart(const GmShape* shape, int32_t part, GmShape* result) {
  Draft d;
  if (int rc = gm::draft_of(shape, d); rc != 0) return rc;
  size_t index = 0;
  if (int rc = part_index(d, part, index); rc != 0) return rc;
  // Moved out before the clear, which would otherwise destroy it. Kind, z and measure settings of
  // the draft stay as they were.
  Part chosen = std::move(d.parts[index]);
  d.parts.clear();
  d.parts.push_back(std::move(chosen));
  return gm::commit_with_reference(d, shape->coordref, result);
}

// Checks each segment for the wanted measure and gathers the hits as parts of one point shape.
// Both ends of a segment count as inside, so a measure found exactly at a vertex is not lost.
int GmShapeFindAlong(const GmShape* shape, double measure, int32_t* count, GmShape*** shapes) {
  Draft d;
  if (int rc = measured_lines(shape, d, count, shapes); rc != 0) return rc;
  double m = 0;
  if (int rc = measure_to_system(shape, measure, m); rc != 0) return rc;
  Draft found;
  found.kind = GM_POINT;
  found.has_z = d.has_z;
  found.has_m = true;
  for (const Part& part : d.parts)
    for (const Path& path : part)
      for (size_t i = 0; i + 1 < path.size(); ++i) {
        const Vertex &a = path[i], &b = path[i + 1];
        if (a.m == GM_NO_MEASURE || b.m == GM_NO_MEASURE) continue;
        const double lo = std::fmin(a.m, b.m), hi = std::fmax(a.m, b.m);
        if (m < lo || m > hi) continue;
        // Between measures 100 and 200, a wanted 150 gives 0.5. A segment whose two measures are
        // equal would divide by zero; it answers with its start point.
        const double f = a.m == b.m ? 0 : (m - a.m) / (static_cast<double>(b.m) - a.m);
        Vertex v = between(a, b, f);
        v.m = static_cast<int32_t>(std::lround(m));
        bool seen = false;
        // A hit at a vertex is found by both segments that meet there, so a point already at the
        // same grid position is not added again.
        for (const Part& p : found.parts) seen = seen || gm::same_point(p[0][0].p, v.p);
        if (!seen) found.parts.push_back(Part{Path{v}});
      }
  return one_shape_array(found, shape, count, shapes);
}

int GmShapeFindBetween(const GmShape* shape, double from, double to, int32_t* count, GmShape*** shapes) {
  Draft d;
  if (int rc = measured_lines(shape, d, count, shapes); rc != 0) return rc;
  double lo = 0, hi = 0;
  if (int rc = measure_to_system(shape, from, lo); rc != 0) return rc;
  if (int rc = measure_to_system(shape, to, hi); rc != 0) return rc;
  // The measures may be given in either order; the clipping below relies on lo <= hi.
  if (lo > hi) std::swap(lo, hi);
  Draft found;
  found.kind = GM_LINE;
  found.has_z = d.has_z;
  found.has_m = true;
  for (const Part& part : d.parts)
    for (const Path& path : part) {
      // Neighbouring stretches are gathered into one run, which becomes a single part, so a line
      // inside the range is not cut at its vertices. A run shorter than two vertices is discarded,
      // and equal limits therefore yield no line.
      Path run;
      auto flush = [&] {
        if (run.size() >= 2) found.parts.push_back(Part{run});
        run.clear();
      };
      for (size_t i = 0; i + 1 < path.size(); ++i) {
        const Vertex &a = path[i], &b = path[i + 1];
        // Without two different measures there is no position to compute, and equal ones would
        // divide by zero. Such a segment also ends the current run.
        if (a.m == GM_NO_MEASURE || b.m == GM_NO_MEASURE || a.m == b.m) {
          flush();
          continue;
        }
        // The stretch of the segment whose measures lie within [lo, hi].
        const double fa = (lo - a.m) / (static_cast<double>(b.m) - a.m), fb = (hi - a.m) / (static_cast<double>(b.m) - a.m);
        // Measures 0 to 100 with limits 25 and 150 give 0.25 and 1.5, clipped to 0.25 and 1. With
        // measures falling from 100 to 0 the two fractions are 0.75 and -0.5, clipped to 0 and
        // 0.75, hence the ordering by fmin and fmax.
        const double f0 = std::fmax(0.0, std::fmin(fa, fb)), f1 = std::fmin(1.0, std::fmax(fa, fb));
        // The last two tests drop a segment that touches the range at one end vertex only, as it
        // adds no length.
        if (f0 > f1 || f0 >= 1 || f1 <= 0) {
          flush();
          continue;
        }
        // An end that is not clipped is taken over as the original vertex, so the next segment's
        // start matches it and the run goes on.
        const Vertex s = f0 == 0 ? a : between(a, b, f0), e = f1 == 1 ? b : between(a, b, f1);
        if (run.empty() || !gm::same_point(run.back().p, s.p)) {
          flush();
          run.push_back(s);
        }
        if (!gm::same_point(run.back().p, e.p)) run.push_back(e);
        // The range ends inside this segment, so whatever follows belongs to a new part.
        if (f1 < 1) flush();
      }
      flush();
    }
  if (found.parts.empty()) found.kind = GM_NIL;
  return one_shape_array(found, shape, count, shapes);
}

int GmShapeInterpolateByMeasures(const GmShape* shape, GmShape* result) {
  Draft d;
  if (int rc = gm::draft_of(shape, d); rc != 0) return rc;
  if (!is_line(d.kind) && d.kind != GM_AREA) return GM_ERR_INVALID_ENTITY_TYPE;
  if (!d.has_m) return GM_ERR_MEASURE_COUNT;
  // Only gaps enclosed by two measured vertices are filled. Unmeasured vertices before the first
  // measured one or after the last keep GM_NO_MEASURE, and existing measures are not changed.
  for (Part& part : d.parts)
    for (Path& path : part) {
      // Between two measured vertices, the unmeasured ones get measures by distance along.
      size_t last = path.size();
      for (size_t i = 0; i < path.size(); ++i) {
        if (path[i].m == GM_NO_MEASURE) continue;
        // `last` equal to the path size means that no measured vertex has been met yet. With i
        // just one past it there is nothing in between to fill.
        if (last < path.size() && i > last + 1) {
          // Holds the running distance from `last`, starting with 0. For vertices at distances 0,
          // 30 and 100 with measures 10, none and 20, the middle one has f = 0.3 and gets 13.
          std::vector<double> along(i - last + 1, 0);
          for (size_t k = last + 1; k <= i; ++k)
            along[k - last] = along[k - last - 1] + std::hypot(static_cast<double>(path[k].p.x) - path[k - 1].p.x,
                                                               static_cast<double>(path[k].p.y) - path[k - 1].p.y);
          const double total = along.back();
          for (size_t k = last + 1; k < i; ++k) {
            // When the vertices of the gap all share one place the total is 0, and they take the
            // measure of the vertex before them.
            const double f = total > 0 ? along[k - last] / total : 0;
            path[k].m = static_cast<int32_t>(std::lround(path[last].m + (static_cast<double>(path[i].m) - path[last].m) * f));
          }
        }
        last = i;
      }
    }
  return gm::commit_with_reference(d, shape->coordref, result);
}

}  // extern "C"
