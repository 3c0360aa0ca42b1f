/*
 * Transforms points and envelopes between coordinate systems through PROJ, behind a C interface of
 * opaque handles. A handle keeps a checked text and no PROJ object; the PROJ objects are made from
 * the texts on the thread that does the work and cached there. A request goes to transform(),
 * which picks one direct operation or a chain of three, gets them from operation() and applies
 * them with run(). The work is done on copies, and the caller's coordinates are overwritten after
 * the whole job has succeeded.
 */
#include "crs/crs81.h"

#include <proj.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

// Tag and kind are what is_kind() checks before a handle is used. The text doubles as the key of
// the per-thread caches, so two handles with equal text share one PROJ object on a thread.
struct crs_object {
  uint32_t tag;
  int kind;
  std::string text;  // canonical description, or the operation text
  // 0 when no code is known, and for operations.
  int32_t code;
};

namespace {

constexpr uint32_t kLiveTag = 0x31387363u;  // "cs81"
enum Kind { kCoordSys = 1, kGeogTran = 2 };

struct PjDeleter {
  void operator()(PJ* p) const { proj_destroy(p); }
};
using Pj = std::unique_ptr<PJ, PjDeleter>;

// The calling thread's PROJ context with the objects it made, keyed by their texts. PROJ's
// objects belong to one context, so each thread keeps its own.
struct Thread {
  PJ_CONTEXT* ctx = proj_context_create();
  std::map<std::string, Pj> systems;
  std::map<std::tuple<std::string, std::string, std::string>, Pj> operations;
  // With logging off, a PROJ failure shows up in the return values alone.
  Thread() { proj_log_level(ctx, PJ_LOG_NONE); }
  // The maps are emptied by hand because members are destroyed after this body, which would be
  // after the context their objects belong to.
  ~Thread() {
    systems.clear();
    operations.clear();
    proj_context_destroy(ctx);
  }
};

// Made on a thread's first call and destroyed when that thread ends. Pointers from system_of() and
// operation() live in its maps, so they must not be handed to another thread or freed by the
// caller.
Thread& thread() {
  thread_local Thread t;
  return t;
}

bool is_kind(const crs_object* o, int kind) { return o && o->tag == kLiveTag && o->kind == kind; }

bool one_line(const char* text) {
  if (!text) return false;
  // The bounded scan never reads past CRS_DESCRIPTION_MAX bytes. A text with no terminator within
  // them is refused, so the longest one accepted is one character shorter.
  const size_t n = strnlen(text, CRS_DESCRIPTION_MAX);
  if (n == 0 || n >= CRS_DESCRIPTION_MAX) return false;
  return std::strpbrk(text, "\n\r") == nullptr;
}

// A coordinate system (a CRS, not a bound or compound one PROJ cannot project into) of a text.
PJ* system_of(const std::string& text) {
  Thread& t = thread();
  auto found = t.systems.find(text);
  if (found != t.systems.end()) return found->second.get();
  Pj made(proj_create(t.ctx, text.c_str()));
  // proj_create also accepts operations such as pipelines, hence the CRS test. A refused text is
  // not cached and is parsed again next time.
  if (!made || !proj_is_crs(made.get())) return nullptr;
  const PJ_TYPE type = proj_get_type(made.get());
  if (type != PJ_TYPE_PROJECTED_CRS && type != PJ_TYPE_GEOGRAPHIC_2D_CRS && type != PJ_TYPE_GEOGRAPHIC_3D_CRS &&
      type != PJ_TYPE_GEODETIC_CRS && type != PJ_TYPE_GEOCENTRIC_CRS && type != PJ_TYPE_ENGINEERING_CRS &&
      type != PJ_TYPE_BOUND_CRS)
    return nullptr;
  return t.systems.emplace(text, std::move(made)).first->second.get();
}

// The canonical text: single-line ESRI WKT where PROJ writes one that fits, else a PROJ string.
bool canonical(PJ* system, std::string& out) {
  Thread& t = thread();
  const char* options[] = {"MULTILINE=NO", nullptr};
  // The string belongs to PROJ and lives no longer than the system, so it is copied out;
  // geographic_text() passes a system that is destroyed on return.
  const char* wkt = proj_as_wkt(t.ctx, system, PJ_WKT1_ESRI, options);
  if (wkt && std::strlen(wkt) < CRS_DESCRIPTION_MAX) {
    out = wkt;
    return true;
  }
  const char* text = proj_as_proj_string(t.ctx, system, PJ_PROJ_5, nullptr);
  if (text && std::strlen(text) < CRS_DESCRIPTION_MAX) {
    out = text;
    return true;
  }
  return false;
}

crs_object* make(int kind, std::string text, int32_t code) {
  auto* o = new (std::nothrow) crs_object{kLiveTag, kind, std::string(), code};
  if (!o) return nullptr;
  o->text = std::move(text);
  return o;
}

// Accepts a null system, so callers pass the result of system_of() unchecked. That pointer stays
// valid through the second system_of() call below, since inserting into a std::map moves no
// entries.
crs_object* coordsys_of(PJ* system, int32_t code) {
  std::string text;
  if (!system || !canonical(system, text)) return nullptr;
  // The canonical text must read back into a system; else the object could not travel.
  if (!system_of(text)) return nullptr;
  // A system made from a description takes the code of its first identifier, "4326" giving 4326;
  // without one it stays 0.
  if (code == 0) {
    const char* id = proj_get_id_code(system, 0);
    if (id) code = static_cast<int32_t>(std::strtol(id, nullptr, 10));
  }
  return make(kCoordSys, std::move(text), code);
}

void destroy(crs_object* o, int kind) {
  if (!is_kind(o, kind)) return;
  o->tag = 0;
  delete o;
}

// The operation between two texts (systems; the middle one an operation or empty), made
// once per thread. Axis order is normalised to x east, y north.
PJ* operation(const std::string& from, const std::string& to, const std::string& via) {
  Thread& t = thread();
  const auto key = std::make_tuple(from, to, via);
  auto found = t.operations.find(key);
  if (found != t.operations.end()) return found->second.get();
  PJ* op = nullptr;
  if (via.empty()) {
    PJ* a = system_of(from);
    PJ* b = system_of(to);
    if (!a || !b) return nullptr;
    Pj raw(proj_create_crs_to_crs_from_pj(t.ctx, a, b, nullptr, nullptr));
    if (!raw) return nullptr;
    // Normalising returns a new object, so the raw one is freed here and the new one goes to the
    // cache.
    op = proj_normalize_for_visualization(t.ctx, raw.get());
  } else {
    Pj raw(proj_create(t.ctx, via.c_str()));
    if (!raw) return nullptr;
    // A pipeline names no systems; one between two systems gets their axes normalised.
    Pj source(proj_get_source_crs(t.ctx, raw.get()));
    // Without a source system the raw object itself is kept, and release() passes its ownership on
    // to the cache.
    op = source ? proj_normalize_for_visualization(t.ctx, raw.get()) : raw.release();
  }
  if (!op) return nullptr;
  return t.operations.emplace(key, Pj(op)).first->second.get();
}

// The geographic system of a coordinate system, as a text.
bool geographic_text(const std::string& system, std::string& out) {
  PJ* s = system_of(system);
  if (!s) return false;
  Pj geog(proj_crs_get_geodetic_crs(thread().ctx, s));
  return geog && canonical(geog.get(), out);
}

// Runs one operation over the points; degrees in and out where the operation wants radians.
int run(PJ* op, std::vector<double>& x, std::vector<double>& y) {
  const bool angular_in = proj_angular_input(op, PJ_FWD) != 0;
  const bool angular_out = proj_angular_output(op, PJ_FWD) != 0;
  for (size_t i = 0; i < x.size(); ++i) {
    PJ_COORD c = proj_coord(angular_in ? proj_torad(x[i]) : x[i], angular_in ? proj_torad(y[i]) : y[i], 0, 0);
    c = proj_trans(op, PJ_FWD, c);
    if (!std::isfinite(c.xy.x) || !std::isfinite(c.xy.y) || c.xy.x == HUGE_VAL) return CRS_ERR_COORDINATE;
    x[i] = angular_out ? proj_todeg(c.xy.x) : c.xy.x;
    y[i] = angular_out ? proj_todeg(c.xy.y) : c.xy.y;
  }
  return 0;
}

int transform(const crs_object* from, const crs_object* to, const crs_object* geogtran, std::vector<double>& x,
              std::vector<double>& y) {
  if (!is_kind(from, kCoordSys) || !is_kind(to, kCoordSys)) return CRS_ERR_INVALID_OBJECT;
  if (geogtran && !is_kind(geogtran, kGeogTran)) return CRS_ERR_INVALID_OBJECT;
  for (size_t i = 0; i < x.size(); ++i)
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) return CRS_ERR_COORDINATE;
  if (!geogtran) {
    // Equal texts need no operation, and the coordinates stay exactly as given.
    if (from->text == to->text) return 0;
    PJ* op = operation(from->text, to->text, "");
    return op ? run(op, x, y) : CRS_ERR_NO_TRANSFORMATION;
  }
  // A given operation works between geographic systems, so the chain is: source to its geographic
  // system, the operation forwards, then the target's geographic system to the target.
  std::string from_geog, to_geog;
  if (!geographic_text(from->text, from_geog) || !geographic_text(to->text, to_geog))
    return CRS_ERR_NO_TRANSFORMATION;
  PJ* steps[3] = {operation(from->text, from_geog, ""), operation("", "", geogtran->text),
                  operation(to_geog, to->text, "")};
  // All three steps must exist before the first one runs.
  for (PJ* op : steps)
    if (!op) return CRS_ERR_NO_TRANSFORMATION;
  for (PJ* op : steps)
    if (int rc = run(op, x, y); rc != 0) return rc;
  return 0;
}

}  // namespace

extern "C" {

crs_object* crs_factory(int32_t code) {
  if (code <= 0) return nullptr;
  const std::string text = "EPSG:" + std::to_string(code);
  return coordsys_of(system_of(text), code);
}

crs_object* crs_coordsys_from_string(const char* description) {
  if (!one_line(description)) return nullptr;
  return coordsys_of(system_of(description), 0);
}

int crs_coordsys_p(const crs_object* object) { return is_kind(object, kCoordSys) ? 1 : 0; }

void crs_coordsys_del(crs_object* object) { destroy(object, kCoordSys); }

crs_object* crs_coordsys_clone(const crs_object* object) {
  return is_kind(object, kCoordSys) ? make(kCoordSys, object->text, object->code) : nullptr;
}

int crs_coordsys_to_string(const crs_object* object, char* text, size_t size) {
  if (!is_kind(object, kCoordSys)) return CRS_ERR_INVALID_OBJECT;
  if (!text) return CRS_ERR_INVALID_POINTER;
  // The size includes the terminator: a text of 10 characters needs 11 bytes. When refused, the
  // buffer is left untouched.
  if (object->text.size() >= size) return CRS_ERR_TEXT_TOO_LONG;
  std::memcpy(text, object->text.c_str(), object->text.size() + 1);
  return 0;
}

int32_t crs_coordsys_code(const crs_object* object) { return is_kind(object, kCoordSys) ? object->code : 0; }

crs_object* crs_geogtran_from_string(const char* operation_text) {
  if (!one_line(operation_text)) return nullptr;
  // This object just proves that the text is an operation and is then dropped; operation() makes
  // its own on the thread that transforms.
  Pj op(proj_create(thread().ctx, operation_text));
  if (!op || proj_is_crs(op.get())) return nullptr;
  return make(kGeogTran, operation_text, 0);
}

int crs_geogtran_p(const crs_object* object) { return is_kind(object, kGeogTran) ? 1 : 0; }

crs_object* crs_geogtran_clone(const crs_object* object) {
  return is_kind(object, kGeogTran) ? make(kGeogTran, object->text, object->code) : nullptr;
}

void crs_geogtran_del(crs_object* object) { destroy(object, kGeogTran); }

int crs_transform_points(const crs_object* from, const crs_object* to, const crs_object* geogtran,
                         int32_t count, double* x, double* y) {
  // Null arrays are allowed with a count of 0; the handles are still checked by transform().
  if (count < 0 || (count > 0 && (!x || !y))) return CRS_ERR_INVALID_POINTER;
  std::vector<double> xs, ys;
  try {
    xs.assign(x, x + count);
    ys.assign(y, y + count);
  } catch (const std::bad_alloc&) {
    return CRS_ERR_NO_MEMORY;
  }
  if (int rc = transform(from, to, geogtran, xs, ys); rc != 0) return rc;
  std::copy(xs.begin(), xs.end(), x);
  std::copy(ys.begin(), ys.end(), y);
  return 0;
}

int crs_transform_envelope(const crs_object* from, const crs_object* to, const crs_object* geogtran,
                           double envelope[4]) {
  if (!envelope) return CRS_ERR_INVALID_POINTER;
  const double minx = envelope[0], miny = envelope[1], maxx = envelope[2], maxy = envelope[3];
  // Written as negations so that NaN fails too. A box of zero width or height passes.
  if (!(minx <= maxx) || !(miny <= maxy)) return CRS_ERR_COORDINATE;
  // The boundary, 21 points a side, as PROJ's own bounds transformation densifies it.
  constexpr int kSide = 21;
  std::vector<double> xs, ys;
  // The edges are sampled because a straight edge may bulge once projected, beyond its transformed
  // corners. With minx 0 and maxx 10, i = 5 gives f = 0.25 and x = 2.5, placed on the bottom and
  // top edges; the same f places y on the left and right. That makes 84 points, corners twice.
  for (int i = 0; i < kSide; ++i) {
    const double f = static_cast<double>(i) / (kSide - 1);
    const double x = minx + (maxx - minx) * f, y = miny + (maxy - miny) * f;
    xs.insert(xs.end(), {x, x, minx, maxx});
    ys.insert(ys.end(), {miny, maxy, y, y});
  }
  if (int rc = transform(from, to, geogtran, xs, ys); rc != 0) return rc;
  // Starts from the first point, so the loop begins at 1.
  double out[4] = {xs[0], ys[0], xs[0], ys[0]};
  for (size_t i = 1; i < xs.size(); ++i) {
    out[0] = std::fmin(out[0], xs[i]);
    out[1] = std::fmin(out[1], ys[i]);
    out[2] = std::fmax(out[2], xs[i]);
    out[3] = std::fmax(out[3], ys[i]);
  }
  std::memcpy(envelope, out, sizeof out);
  return 0;
}

}  // extern "C"
