// Relations by search method: a search specification keeps the filter shape's prepared GEOS
// geometry for the whole query; each feature is settled by envelopes when they suffice and
// made into a GEOS geometry only when they do not. README.md has the table of methods.
#include <cstring>
#include <new>
#include <vector>

#include "gm/gm81.h"
#include "gm/gm_geos.h"
#include "gm/gm_parts.h"

namespace {

using gm::Geom;
using gm::geos;

struct PreparedDeleter {
  void operator()(const GEOSPreparedGeometry* p) const {
    if (p) GEOSPreparedGeom_destroy_r(geos(), p);
  }
};
using Prepared = std::unique_ptr<const GEOSPreparedGeometry, PreparedDeleter>;

struct Box {
  GmEnvelope e{0, 0, -1, -1};
  bool empty() const { return e.maxx < e.minx || e.maxy < e.miny; }
};

Box box_of(const GmShape* s) {
  Box b;
  bool any = false;
  for (const GmPoint& p : gm::points_of(s)) {
    if (gm::is_separator(p)) continue;
    if (!any) b.e = GmEnvelope{p.x, p.y, p.x, p.y};
    any = true;
    b.e.minx = p.x < b.e.minx ? p.x : b.e.minx;
    b.e.miny = p.y < b.e.miny ? p.y : b.e.miny;
    b.e.maxx = p.x > b.e.maxx ? p.x : b.e.maxx;
    b.e.maxy = p.y > b.e.maxy ? p.y : b.e.maxy;
  }
  return b;
}

bool overlap(const GmEnvelope& a, const GmEnvelope& b) {
  return !(a.maxx < b.minx || a.maxy < b.miny || b.maxx < a.minx || b.maxy < a.miny);
}
bool inside(const GmEnvelope& inner, const GmEnvelope& outer) {  // closed boxes
  return inner.minx >= outer.minx && inner.maxx <= outer.maxx && inner.miny >= outer.miny && inner.maxy <= outer.maxy;
}
bool strictly_inside(const GmEnvelope& inner, const GmEnvelope& outer) {
  return inner.minx > outer.minx && inner.maxx < outer.maxx && inner.miny > outer.miny && inner.maxy < outer.maxy;
}

// An area of one ring whose five points are the corners of its envelope.
bool is_rectangle(const GmShape* s, const GmEnvelope& e) {
  if ((s->entity & 0xff) != GM_AREA || s->numofpts != 5 || e.minx == e.maxx || e.miny == e.maxy) return false;
  const GmPoint* p = s->pts;
  if (p[0].x != p[4].x || p[0].y != p[4].y) return false;
  for (int i = 0; i < 5; ++i) {
    if ((p[i].x != e.minx && p[i].x != e.maxx) || (p[i].y != e.miny && p[i].y != e.maxy)) return false;
    if (i > 0 && (p[i].x != p[i - 1].x) == (p[i].y != p[i - 1].y)) return false;  // one axis per edge
  }
  return true;
}

bool method_ok(int32_t m) { return (m >= 0 && m <= 13) || m == 15 || m == 16; }

// Where a box lies against an area filter, as far as its cells tell.
enum class Place { Unknown, Inside, Outside };

// A coarse grid over an area filter's envelope whose cells are classified once: inside its
// interior, apart from it, or neither. A feature whose envelope lies in inside cells, or only
// in cells apart, is settled without a GEOS geometry. Made after kGridAfter exact tests, so a
// query of a few rows does not pay for it.
constexpr int kGridAfter = 256;
constexpr int kGridCells = 32;     // per axis
constexpr int kGridMaxVisit = 16;  // cells looked at per feature

struct Grid {
  enum Cell : uint8_t { Boundary, Inside, Apart };
  GmEnvelope area{};
  int64_t cell_w = 1, cell_h = 1;
  int nx = 0, ny = 0;
  std::vector<uint8_t> cells;

  bool ready() const { return !cells.empty(); }

  int column(int32_t x) const { return static_cast<int>((int64_t{x} - area.minx) / cell_w); }
  int row(int32_t y) const { return static_cast<int>((int64_t{y} - area.miny) / cell_h); }

  Place place(const GmEnvelope& b) const {
    if (!ready()) return Place::Unknown;
    const bool within = b.minx >= area.minx && b.miny >= area.miny && b.maxx <= area.maxx && b.maxy <= area.maxy;
    // Parts of the box beyond the grid are beyond the filter's envelope: apart from it.
    const int i0 = b.minx < area.minx ? 0 : column(b.minx), i1 = b.maxx > area.maxx ? nx - 1 : column(b.maxx);
    const int j0 = b.miny < area.miny ? 0 : row(b.miny), j1 = b.maxy > area.maxy ? ny - 1 : row(b.maxy);
    if ((i1 - i0 + 1) * (j1 - j0 + 1) > kGridMaxVisit) return Place::Unknown;
    bool all_inside = within, all_apart = true;
    for (int j = j0; j <= j1; ++j)
      for (int i = i0; i <= i1; ++i) {
        const uint8_t c = cells[static_cast<size_t>(j) * nx + i];
        all_inside = all_inside && c == Inside;
        all_apart = all_apart && c == Apart;
      }
    return all_inside ? Place::Inside : all_apart ? Place::Outside : Place::Unknown;
  }
};

// The library's work area of a specification: what it knows of the filter shape, and the
// GEOS geometries made of it on first need. Keyed by the shape it was made for.
struct Work {
  const GmShape* shape = nullptr;
  const GmPoint* pts = nullptr;
  int32_t numofpts = 0;
  int16_t entity = 0;

  int dim = -1;
  Box box;
  bool rectangle = false;

  Geom geom, linework, vertices, first_point;
  Prepared prepared, prepared_linework;
  int exact_tests = 0;
  Grid grid;

  bool made_for(const GmShape* s) const {
    return s == shape && s->pts == pts && s->numofpts == numofpts && s->entity == entity;
  }

  int need_geom() {
    if (prepared) return 0;
    int rc = gm::shape_to_geos(shape, geom);
    if (rc != 0) return rc;
    prepared.reset(GEOSPrepare_r(geos(), geom.get()));
    return prepared ? 0 : GM_ERR_SHAPE_INTEGRITY;
  }
  int need_linework() {
    if (prepared_linework) return 0;
    int rc = gm::shape_linework(shape, linework);
    if (rc != 0) return rc;
    prepared_linework.reset(GEOSPrepare_r(geos(), linework.get()));
    return prepared_linework ? 0 : GM_ERR_SHAPE_INTEGRITY;
  }
  int need_vertices() { return vertices ? 0 : gm::shape_vertices(shape, vertices); }

  // Counts an exact test; enough of them make the grid (areas only; a failure leaves none).
  void count_exact_test() {
    if (++exact_tests != kGridAfter || dim != 2 || need_geom() != 0) return;
    Grid g;
    g.area = box.e;
    g.cell_w = (int64_t{box.e.maxx} - box.e.minx) / kGridCells + 1;
    g.cell_h = (int64_t{box.e.maxy} - box.e.miny) / kGridCells + 1;
    g.nx = g.column(box.e.maxx) + 1;
    g.ny = g.row(box.e.maxy) + 1;
    g.cells.resize(static_cast<size_t>(g.nx) * g.ny);
    for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) {
        const double x0 = static_cast<double>(g.area.minx + i * g.cell_w), x1 = x0 + static_cast<double>(g.cell_w);
        const double y0 = static_cast<double>(g.area.miny + j * g.cell_h), y1 = y0 + static_cast<double>(g.cell_h);
        Geom cell(GEOSGeom_createRectangle_r(geos(), x0, y0, x1, y1));
        if (!cell) return;
        const char inside = GEOSPreparedContainsProperly_r(geos(), prepared.get(), cell.get());
        const char meets = inside == 1 ? 1 : GEOSPreparedIntersects_r(geos(), prepared.get(), cell.get());
        if (inside > 1 || meets > 1) return;
        g.cells[static_cast<size_t>(j) * g.nx + i] = inside ? Grid::Inside : meets ? Grid::Boundary : Grid::Apart;
      }
    grid = std::move(g);
  }
  int need_first_point() {
    if (first_point) return 0;
    first_point.reset(GEOSGeom_createPointFromXY_r(geos(), shape->pts[0].x, shape->pts[0].y));
    return first_point ? 0 : GM_ERR_SHAPE_INTEGRITY;
  }
};

int work_of(GmSearchSpec* spec, Work*& out) {
  if (!spec) return GM_ERR_INVALID_POINTER;
  const GmShape* s = spec->shape;
  if (!s) return GM_ERR_INVALID_SHAPE_OBJECT;
  auto* w = static_cast<Work*>(spec->work);
  if (w && w->made_for(s)) {
    out = w;
    return 0;
  }
  if (!gm::points_ok(s)) return GM_ERR_INVALID_SHAPE;
  const int dim = gm::shape_dimension(s->entity);
  if (dim == -2) return GM_ERR_INVALID_ENTITY_TYPE;
  delete w;
  spec->work = nullptr;
  w = new (std::nothrow) Work;
  if (!w) return GM_ERR_NO_MEMORY;
  w->shape = s;
  w->pts = s->pts;
  w->numofpts = s->numofpts;
  w->entity = s->entity;
  w->box = box_of(s);
  w->dim = w->box.empty() ? -1 : dim;  // a shape without points relates to nothing
  w->rectangle = !w->box.empty() && is_rectangle(s, w->box.e);
  spec->work = w;
  out = w;
  return 0;
}

// What the envelopes alone say of a method (GM_ENV_ answers).
int envelope_answer(const Work& w, const Box& feature, int32_t method) {
  if (method == GM_SM_CBM) return GM_ENV_MAY_HOLD;
  if (w.dim < 0 || feature.empty() || !overlap(w.box.e, feature.e)) return GM_ENV_CANNOT_HOLD;
  const GmEnvelope& a = w.box.e;
  const GmEnvelope& b = feature.e;
  if (method > GM_SM_ENVP_BY_GRID && w.grid.place(b) == Place::Outside) return GM_ENV_CANNOT_HOLD;
  switch (method) {
    case GM_SM_ENVP:
    case GM_SM_ENVP_BY_GRID:
      // Overlap is the whole relation, but a settled pass promises a feature in the interior.
      return GM_ENV_MAY_HOLD;
    case GM_SM_LCROSS:
    case GM_SM_COMMON:
      // A point has no linework, and a feature inside a rectangle never meets its outline.
      if (w.dim == 0 || (w.rectangle && strictly_inside(b, a)) || w.grid.place(b) == Place::Inside)
        return GM_ENV_CANNOT_HOLD;
      return GM_ENV_MAY_HOLD;
    case GM_SM_PC:
    case GM_SM_PC_NO_ET:
      return inside(a, b) ? GM_ENV_MAY_HOLD : GM_ENV_CANNOT_HOLD;
    case GM_SM_SC:
    case GM_SM_SC_NO_ET:
      if (!inside(b, a)) return GM_ENV_CANNOT_HOLD;
      break;
    case GM_SM_IDENTICAL:
      return std::memcmp(&a, &b, sizeof a) == 0 ? GM_ENV_MAY_HOLD : GM_ENV_CANNOT_HOLD;
    case GM_SM_PIP: {
      // The first point is on the filter's outline, which a feature in its interior misses.
      if (w.grid.place(b) == Place::Inside) return GM_ENV_CANNOT_HOLD;
      const GmPoint p = w.shape->pts[0];
      return p.x >= b.minx && p.x <= b.maxx && p.y >= b.miny && p.y <= b.maxy ? GM_ENV_MAY_HOLD
                                                                              : GM_ENV_CANNOT_HOLD;
    }
    default:
      break;
  }
  // Methods 2, 5, 6, 7, 8, 10 and 12 hold for every feature in the open inside of a rectangle,
  // or in cells of the grid that lie in the filter's interior.
  if (w.rectangle && strictly_inside(b, a)) return GM_ENV_HOLDS;
  switch (w.grid.place(b)) {
    case Place::Outside: return GM_ENV_CANNOT_HOLD;
    case Place::Inside: return GM_ENV_HOLDS;
    default: return GM_ENV_MAY_HOLD;
  }
}

// A GEOS predicate's answer: 1, 0, or 2 for a failure.
int truth(char answer, bool& out) {
  if (answer != 0 && answer != 1) return GM_ERR_SHAPE_INTEGRITY;
  out = answer == 1;
  return 0;
}

bool cell(const char* m, int i) { return m[i] != 'F'; }
enum { II, IB, IE, BI, BB, BE, EI, EB, EE };

bool matches(const char* pattern, const char* m) {
  for (int i = 0; i < 9; ++i) {
    const char p = pattern[i];
    if (p == '*') continue;
    if (p == 'T' ? m[i] == 'F' : m[i] != p) return false;
  }
  return true;
}

// Does the linework of the two shapes meet (area outlines; lines and points themselves)?
bool edge_touch(const char* m, int da, int db) {
  if (da < 2 && db < 2) return cell(m, II) || cell(m, IB) || cell(m, BI) || cell(m, BB);
  if (da == 2 && db < 2) return cell(m, BI) || cell(m, BB);
  if (da < 2 && db == 2) return cell(m, IB) || cell(m, BB);
  return cell(m, BB);
}

// One test of a filter against a feature.
struct Test {
  Work& w;
  const GmShape* feature;
  int db;
  Geom geom, linework, vertices;

  int need_geom() { return geom ? 0 : gm::shape_to_geos(feature, geom); }
  int need_linework() { return linework ? 0 : gm::shape_linework(feature, linework); }
  int need_vertices() { return vertices ? 0 : gm::shape_vertices(feature, vertices); }

  // A vertex of either shape lies on the other.
  int common_vertex(bool& out) {
    int rc;
    if ((rc = w.need_geom()) != 0 || (rc = need_vertices()) != 0) return rc;
    if ((rc = truth(GEOSPreparedIntersects_r(geos(), w.prepared.get(), vertices.get()), out)) != 0 || out)
      return rc;
    if ((rc = w.need_vertices()) != 0 || (rc = need_geom()) != 0) return rc;
    return truth(GEOSIntersects_r(geos(), w.vertices.get(), geom.get()), out);
  }

  // The linework crosses (interiors meet in points only).
  int line_cross(bool& out) {
    out = false;
    if (w.dim < 1 || db < 1) return 0;
    int rc;
    if ((rc = w.need_linework()) != 0 || (rc = need_linework()) != 0) return rc;
    return truth(GEOSPreparedCrosses_r(geos(), w.prepared_linework.get(), linework.get()), out);
  }

  // The linework shares a segment.
  int common_edge(bool& out) {
    out = false;
    if (w.dim < 1 || db < 1) return 0;
    int rc;
    if ((rc = w.need_linework()) != 0 || (rc = need_linework()) != 0) return rc;
    return truth(GEOSRelatePattern_r(geos(), w.linework.get(), linework.get(), "1********"), out);
  }

  int point_in(bool& out) {
    int rc;
    if ((rc = w.need_first_point()) != 0 || (rc = need_geom()) != 0) return rc;
    return truth(GEOSIntersects_r(geos(), w.first_point.get(), geom.get()), out);
  }

  int matrix(char* m) {
    int rc;
    if ((rc = w.need_geom()) != 0 || (rc = need_geom()) != 0) return rc;
    char* text = GEOSRelate_r(geos(), w.geom.get(), geom.get());
    if (!text) return GM_ERR_SHAPE_INTEGRITY;
    const bool ok = std::strlen(text) == 9;
    if (ok) std::memcpy(m, text, 10);
    GEOSFree_r(geos(), text);
    return ok ? 0 : GM_ERR_SHAPE_INTEGRITY;
  }

  // Every fact bit, and the matrix.
  int facts(char* m, int32_t& mask) {
    int rc = matrix(m);
    if (rc != 0) return rc;
    const int da = w.dim;
    const bool meet = da >= 0 && db >= 0 && !matches("FF*FF****", m);
    mask = 0;
    if (!meet) return 0;
    const bool et = edge_touch(m, da, db);
    mask |= GM_REL_INTERSECT;
    if (et) mask |= GM_REL_EDGE_TOUCH;
    if (cell(m, II)) mask |= GM_REL_INTERIOR;
    if (matches("T*F**F***", m)) mask |= et ? GM_REL_FILTER_WITHIN : GM_REL_FILTER_WITHIN | GM_REL_FILTER_INSIDE;
    if (matches("T*****FF*", m))
      mask |= et ? GM_REL_FEATURE_WITHIN : GM_REL_FEATURE_WITHIN | GM_REL_FEATURE_INSIDE;
    if (matches("T*F**FFF*", m)) mask |= GM_REL_IDENTICAL;
    bool yes = false;
    if ((rc = common_vertex(yes)) != 0) return rc;
    if (yes) mask |= GM_REL_COMMON_VERTEX;
    if ((rc = point_in(yes)) != 0) return rc;
    if (yes) mask |= GM_REL_POINT_IN;
    if (et && da >= 1 && db >= 1) {
      int rc2;
      if ((rc2 = w.need_linework()) != 0 || (rc2 = need_linework()) != 0) return rc2;
      char* lm = GEOSRelate_r(geos(), w.linework.get(), linework.get());
      if (!lm) return GM_ERR_SHAPE_INTEGRITY;
      if (lm[0] == '0') mask |= GM_REL_LINE_CROSS;
      if (lm[0] == '1') mask |= GM_REL_COMMON_EDGE;
      GEOSFree_r(geos(), lm);
    }
    return 0;
  }

  // The method's relation alone, by the cheapest GEOS call that decides it.
  int holds(int32_t method, bool& out) {
    out = false;
    if (w.dim < 0 || db < 0) return 0;
    int rc;
    char m[GM_RELATION_SIZE];
    switch (method) {
      case GM_SM_CP: return common_vertex(out);
      case GM_SM_LCROSS: return line_cross(out);
      case GM_SM_COMMON: return common_edge(out);
      case GM_SM_CP_OR_LCROSS:
        if ((rc = common_vertex(out)) != 0 || out) return rc;
        return line_cross(out);
      case GM_SM_ET_OR_II:
        if ((rc = w.need_geom()) != 0 || (rc = need_geom()) != 0) return rc;
        return truth(GEOSPreparedIntersects_r(geos(), w.prepared.get(), geom.get()), out);
      case GM_SM_II:
        if ((rc = w.need_geom()) != 0 || (rc = need_geom()) != 0) return rc;
        return truth(GEOSRelatePattern_r(geos(), w.geom.get(), geom.get(), "T********"), out);
      case GM_SM_II_NO_ET:
        if ((rc = matrix(m)) != 0) return rc;
        out = cell(m, II) && !edge_touch(m, w.dim, db);
        return 0;
      case GM_SM_PC:
        if ((rc = w.need_geom()) != 0 || (rc = need_geom()) != 0) return rc;
        return truth(GEOSPreparedWithin_r(geos(), w.prepared.get(), geom.get()), out);
      case GM_SM_SC:
        if ((rc = w.need_geom()) != 0 || (rc = need_geom()) != 0) return rc;
        return truth(GEOSPreparedContains_r(geos(), w.prepared.get(), geom.get()), out);
      case GM_SM_PC_NO_ET:
        if ((rc = matrix(m)) != 0) return rc;
        out = matches("T*F**F***", m) && !edge_touch(m, w.dim, db);
        return 0;
      case GM_SM_SC_NO_ET:
        // Inside an area's interior is exactly "contained without touching its outline";
        // a line or point never contains a feature without touching it.
        if (w.dim != 2) return 0;
        if ((rc = w.need_geom()) != 0 || (rc = need_geom()) != 0) return rc;
        return truth(GEOSPreparedContainsProperly_r(geos(), w.prepared.get(), geom.get()), out);
      case GM_SM_PIP: return point_in(out);
      case GM_SM_IDENTICAL:
        if (w.dim != db) return 0;
        if ((rc = w.need_geom()) != 0 || (rc = need_geom()) != 0) return rc;
        return truth(GEOSEquals_r(geos(), w.geom.get(), geom.get()), out);
      default: return GM_ERR_INVALID_SEARCH_METHOD;
    }
  }
};

bool fact_holds(int32_t method, int32_t mask, bool envelopes_overlap) {
  switch (method) {
    case GM_SM_ENVP:
    case GM_SM_ENVP_BY_GRID: return envelopes_overlap;
    case GM_SM_CP: return mask & GM_REL_COMMON_VERTEX;
    case GM_SM_LCROSS: return mask & GM_REL_LINE_CROSS;
    case GM_SM_COMMON: return mask & GM_REL_COMMON_EDGE;
    case GM_SM_CP_OR_LCROSS: return mask & (GM_REL_COMMON_VERTEX | GM_REL_LINE_CROSS);
    case GM_SM_ET_OR_II: return mask & GM_REL_INTERSECT;
    case GM_SM_II: return mask & GM_REL_INTERIOR;
    case GM_SM_II_NO_ET: return (mask & GM_REL_INTERIOR) && !(mask & GM_REL_EDGE_TOUCH);
    case GM_SM_PC: return mask & GM_REL_FILTER_WITHIN;
    case GM_SM_SC: return mask & GM_REL_FEATURE_WITHIN;
    case GM_SM_PC_NO_ET: return mask & GM_REL_FILTER_INSIDE;
    case GM_SM_SC_NO_ET: return mask & GM_REL_FEATURE_INSIDE;
    case GM_SM_PIP: return mask & GM_REL_POINT_IN;
    case GM_SM_IDENTICAL: return mask & GM_REL_IDENTICAL;
    default: return false;
  }
}

}  // namespace

extern "C" {

int GmsSearchSpecFree(GmSearchSpec* spec) {
  if (!spec) return GM_ERR_INVALID_POINTER;
  delete static_cast<Work*>(spec->work);
  spec->work = nullptr;
  return 0;
}

int GmsEnvSect(GmSearchSpec* spec, const GmEnvelope* feature_envelope, int32_t method) {
  if (!feature_envelope) return GM_ERR_INVALID_POINTER;
  if (!method_ok(method)) return GM_ERR_INVALID_SEARCH_METHOD;
  Work* w = nullptr;
  const int rc = work_of(spec, w);
  if (rc != 0) return rc;
  return envelope_answer(*w, Box{*feature_envelope}, method);
}

int GmsSrchComp(GmSearchSpec* spec, const GmShape* feature, int32_t method, int32_t* mask, char* relation,
                int want_mask) {
  if (mask) *mask = 0;
  if (relation) relation[0] = '\0';
  if (!method_ok(method)) return GM_ERR_INVALID_SEARCH_METHOD;
  if (!feature) return GM_ERR_INVALID_SHAPE_OBJECT;
  if (!gm::points_ok(feature)) return GM_ERR_INVALID_SHAPE;
  const int shape_dim = gm::shape_dimension(feature->entity);
  if (shape_dim == -2) return GM_ERR_INVALID_ENTITY_TYPE;
  Work* w = nullptr;
  int rc = work_of(spec, w);
  if (rc != 0) return rc;
  // A kept extent (the extent flag set, as decoded features have it) spares a pass over the points.
  const Box box = (feature->calc_flags & GM_CALC_EXTENT) && shape_dim >= 0 && feature->numofpts > 0
                      ? Box{feature->envelope}
                      : box_of(feature);
  Test test{*w, feature, box.empty() ? -1 : shape_dim, {}, {}, {}};

  try {
    if (want_mask || method == GM_SM_CBM) {
      char m[GM_RELATION_SIZE] = {};
      int32_t facts = 0;
      if ((rc = test.facts(m, facts)) != 0) return rc;
      if (relation) std::memcpy(relation, m, 10);
      if (method == GM_SM_CBM) {
        if (mask) *mask = facts;
        return 0;
      }
      const bool holds = fact_holds(method, facts, w->dim >= 0 && !box.empty() && overlap(w->box.e, box.e));
      if (mask) *mask = facts | (holds ? GM_REL_HOLDS : 0);
      return holds ? 0 : -1;
    }
    const int answer = envelope_answer(*w, box, method);
    bool holds = answer == GM_ENV_HOLDS || (method <= GM_SM_ENVP_BY_GRID && answer == GM_ENV_MAY_HOLD);
    if (answer == GM_ENV_MAY_HOLD && !holds) {
      if ((rc = test.holds(method, holds)) != 0) return rc;
      w->count_exact_test();
    }
    if (mask && holds) *mask = GM_REL_HOLDS;
    return holds ? 0 : -1;
  } catch (const std::bad_alloc&) {
    return GM_ERR_NO_MEMORY;
  }
}

}  // extern "C"
