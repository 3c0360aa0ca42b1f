// Point tables: distinct points with owner masks in a uniform grid of at most 20 by 20 cells
// over an envelope, in system units, for snapping and rectangle queries.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/ptab_ptable.h"
#include "core/shp_common.h"

using namespace ptab;

namespace {

// GV_ptable_get hands rows to the callback in groups of this size, and the last group may be
// shorter: 2500 matches arrive as 1000, 1000 and 500.
constexpr int32_t kBatch = 1000;
constexpr int kBadTable = -1;


// A null pointer and a record without the kValid mark get different statuses. GV_ptable_free
// zeroes the mark before it deletes the table.
int validate(const GV_PTABLE* t) {
  if (!t) return shp::kNullPointer;
  return t->validity == kValid ? 0 : kBadTable;
}

// A plane point into system units; beyond the grid it saturates (and so lies outside every
// table), NaN is refused.
int to_system(const GmCoordRef* r, double x, double y, GmPoint& out) {
  // The point is converted as a box of zero size, so it goes through the same conversion as the
  // table's envelope, and the box's low corner is the answer.
  const GmPlaneEnvelope e{x, y, x, y};
  GmEnvelope s{};
  if (int rc = GmsEnvelopeToSystem(r, &e, &s); rc != 0) return shp::map(rc);
  out = GmPoint{s.minx, s.miny};
  return 0;
}

// A reference without positive z units has no z scale: every finite z then becomes 0, so points
// differ by x and y alone. The negated test also sends NaN units down this branch.
int z_to_system(const GmCoordRef* r, double z, int32_t& out) {
  if (!(r->zunits > 0)) {
    out = 0;
    return std::isfinite(z) ? 0 : shp::map(GM_ERR_COORD_OUT_OF_RANGE);
  }
  return shp::map(GmsValueToSystem(r->zoffset, r->zunits, z, &out));
}

// Both edges belong to the box, so a point exactly on maxx or maxy is stored; the cell sizes
// chosen in GV_ptable_create leave room for it.
bool inside(const GmEnvelope& e, int32_t x, int32_t y) { return x >= e.minx && x <= e.maxx && y >= e.miny && y <= e.maxy; }

// The point must already have passed inside(), or the index leaves the grid. Cells lie in columns,
// i * order + j, and snap and get repeat this formula, so the three must change together. A
// reference is returned so that add and remove can rewrite the head of the chain.
Node*& cell_of(GV_PTABLE* t, int32_t x, int32_t y) {
  const int32_t i = (x - t->envelope.minx) / t->cell_width, j = (y - t->envelope.miny) / t->cell_height;
  return t->cells[static_cast<size_t>(i * t->order + j)];
}

// Takes a node from the released list first, then from the current block, then from a newly
// allocated block. Null means the block limit is reached or memory ran out; the limit is 1000
// built-in nodes plus 1000 blocks of 1000, or 1,001,000. The node holds stale or unset fields, so
// the caller must fill it whole.
Node* new_node(GV_PTABLE* t) {
  if (t->released) {
    Node* n = t->released;
    t->released = n->next;
    return n;
  }
  if (t->fresh == t->block_end) {
    if (t->extra_blocks >= kMaxExtraBlocks) return nullptr;
    auto* block = static_cast<Node*>(std::malloc(sizeof(Node) * kNodesPerBlock));
    if (!block) return nullptr;
    // The block is noted here so that GV_ptable_free can release it. The first block is part of
    // the table record and is not in this list.
    t->blocks[t->extra_blocks++] = block;
    t->fresh = block;
    t->block_end = block + kNodesPerBlock;
  }
  return t->fresh++;
}

struct SystemPoint {
  int32_t x, y, z;
};

// Mask 0 stands for bit 1 here, but for all bits in remove. Points outside the envelope are passed
// over without an error. A point already stored with the same x, y and z just gains the bits,
// which keeps one node per distinct point.
int add(GV_PTABLE* t, const std::vector<SystemPoint>& points, int32_t mask) {
  const int32_t bits = mask == 0 ? 1 : mask;
  for (const SystemPoint& p : points) {
    if (!inside(t->envelope, p.x, p.y)) continue;
    Node*& head = cell_of(t, p.x, p.y);
    Node** link = &head;
    Node* found = nullptr;
    for (Node* n = head; n; n = n->next) {
      if (n->x == p.x && n->y == p.y && n->z == p.z) found = n;
      // After the walk, link is the last next field, or the head of an empty cell, so a new node
      // goes to the end of the chain.
      link = &n->next;
    }
    if (!found) {
      found = new_node(t);
      // Points handled before the failure stay in the table.
      if (!found) return shp::kNoMemory;
      *found = Node{p.x, p.y, p.z, 0, nullptr};
      *link = found;
    }
    found->mask |= bits;
  }
  return 0;
}

// Clears owner bits, and a node goes once no owner is left: mask 3 less 1 leaves 2 and the node
// stays, then less 2 leaves 0 and it is unlinked. Points that are not found are no error.
int remove(GV_PTABLE* t, const std::vector<SystemPoint>& points, int32_t mask) {
  const int32_t bits = mask == 0 ? -1 : mask;
  for (const SystemPoint& p : points) {
    if (!inside(t->envelope, p.x, p.y)) continue;
    for (Node** link = &cell_of(t, p.x, p.y); *link; link = &(*link)->next) {
      Node* n = *link;
      if (n->x != p.x || n->y != p.y || n->z != p.z) continue;
      n->mask &= ~bits;
      if (n->mask == 0) {
        *link = n->next;
        // The node's next field can join the released list only now that the chain has been closed
        // around it.
        n->next = t->released;
        t->released = n;
      }
      // At most one node has these coordinates, so the search is done. Going on would also step
      // through *link, which may be null after the unlinking.
      break;
    }
  }
  return 0;
}

// Converts the whole list before the caller touches the grid, so one bad coordinate refuses the
// call with nothing changed. The count is tested before the pointer, so a count of 0 with null
// points gives kOutOfRange.
int plane_points(GV_PTABLE* t, const GV_POINT* points, const double* z, int32_t count, std::vector<SystemPoint>& out) {
  if (count <= 0) return shp::kOutOfRange;
  if (!points) return shp::kNullPointer;
  try {
    out.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return shp::kNoMemory;
  }
  for (int32_t i = 0; i < count; ++i) {
    GmPoint p{};
    int rc = to_system(t->reference, points[i].x, points[i].y, p);
    // The slot is filled before z is converted, because z_to_system writes straight into it;
    // without a z array the 0 stays.
    out[i] = SystemPoint{p.x, p.y, 0};
    if (rc == 0 && z) rc = z_to_system(t->reference, z[i], out[i].z);
    if (rc != 0) return rc;
  }
  return 0;
}

// Takes the vertices as they stand, already in system units. That is sound only when the shape and
// the table have equal references, hence the mismatch status.
int shape_points(GV_PTABLE* t, const GmShape* s, std::vector<SystemPoint>& out) {
  if (!shp::active(s)) return shp::kBadShape;
  if (!GmCoordRefIsEqual(s->coordref, t->reference)) return shp::kCoordRefMismatch;
  // The envelope read below must be current, so it is worked out here if the flag is not set, and
  // the flag is then set on the shape itself.
  if (!GmsShapeIsExtentFlagSet(s)) {
    auto* writable = const_cast<GmShape*>(s);
    if (int rc = GmsNvelop(writable); rc != 0) return shp::map(rc);
    GmsShapeSetExtentFlag(writable, 1);
  }
  const GmEnvelope& e = s->envelope;
  // A nil shape, or one wholly beside the table, leaves the list empty and succeeds. A shape that
  // overlaps in part gives all its vertices, and add or remove skips those outside.
  if (GmShapeIsNil(s) || e.maxx < t->envelope.minx || e.minx > t->envelope.maxx || e.maxy < t->envelope.miny ||
      e.miny > t->envelope.maxy)
    return 0;
  for (int32_t i = 0; i < s->numofpts; ++i) {
    // A separator marks a break between parts and is not a vertex; both ordinates must hold the
    // value.
    if (s->pts[i].x == GM_PART_SEPARATOR && s->pts[i].y == GM_PART_SEPARATOR) continue;
    out.push_back(SystemPoint{s->pts[i].x, s->pts[i].y, s->z ? s->z[i] : 0});
  }
  return 0;
}

// The result comes from the stored grid values, so it can differ from the added coordinates by the
// rounding to the grid. Without z units, z is 0.
GV_PTABLE_POINT plane_of(const GmCoordRef* r, const Node& n) {
  GV_PTABLE_POINT out{0, 0, 0, n.mask};
  GmsValueToPlane(r->falsex, r->xyunits, r->xyround, r->xyhalfsu, n.x, &out.x);
  GmsValueToPlane(r->falsey, r->xyunits, r->xyround, r->xyhalfsu, n.y, &out.y);
  if (r->zunits > 0) GmsValueToPlane(r->zoffset, r->zunits, r->zround, r->zhalfsu, n.z, &out.z);
  return out;
}

// The cells a box (clipped to the table) covers, as index ranges along x and y.
struct CellRange {
  // Both ends of each range are included, so loops run with <=.
  int32_t i0, i1, j0, j1;
};

// Takes 64-bit limits because a snap box can reach past the 32-bit range. With a table from 0 to
// 100 and cells 6 wide, a box from -10 to 20 is clipped to 0 to 20 and covers cells 0 to 3. A box
// wholly outside would be clipped onto border cells, so callers rule that out first.
CellRange cells_of(const GV_PTABLE* t, int64_t minx, int64_t miny, int64_t maxx, int64_t maxy) {
  const GmEnvelope& e = t->envelope;
  auto clip = [](int64_t v, int32_t lo, int32_t hi) { return static_cast<int32_t>(v < lo ? lo : v > hi ? hi : v); };
  return {(clip(minx, e.minx, e.maxx) - e.minx) / t->cell_width, (clip(maxx, e.minx, e.maxx) - e.minx) / t->cell_width,
          (clip(miny, e.miny, e.maxy) - e.miny) / t->cell_height, (clip(maxy, e.miny, e.maxy) - e.miny) / t->cell_height};
}

template <class Work>
int locked(GV_PTABLE* t, Work&& work) {
  // The mark is tested before the lock is used, because the lock is a member of the record.
  if (int rc = validate(t); rc != 0) return rc;
  return tlock::within(t->lock, work);
}

}  // namespace

extern "C" {

int GV_ptable_create(const GV_ENVELOPE* envelope, const GV_COORDREF* reference, GV_PTABLE** out) {
  if (int rc = shp::connected(); rc != 0) return rc;
  if (!envelope || !out) return shp::kNullPointer;
  if (!GmsCoordRefIsActive(reference)) return -141;
  GmEnvelope e{};
  if (int rc = GmsEnvelopeToSystem(reference, reinterpret_cast<const GmPlaneEnvelope*>(envelope), &e); rc != 0)
    return shp::map(rc);
  // The difference of two 32-bit values may not fit in 32 bits, so it is taken in 64.
  const int64_t width = int64_t{e.maxx} - e.minx, height = int64_t{e.maxy} - e.miny;
  if (width < 1 || height < 1) return -58;
  auto* t = new (std::nothrow) GV_PTABLE;
  if (!t) return shp::kNoMemory;
  // The shorter side limits the cells along both axes: 7 by 5000 units gives order 7, with cells 2
  // wide and 715 high.
  t->order = static_cast<int32_t>(std::min<int64_t>({width, height, kMaxOrder}));
  try {
    t->cells.assign(static_cast<size_t>(t->order * t->order), nullptr);
  } catch (const std::bad_alloc&) {
    delete t;
    return shp::kNoMemory;
  }
  // The table keeps a reference of its own, which GV_ptable_free releases.
  if (int rc = shp::copy_reference(reference, t->reference); rc != 0) {
    delete t;
    return rc;
  }
  t->envelope = e;
  // The added 1 keeps the far edge in the grid: a width of 100 at order 20 gives cells of 6, and
  // offset 100 falls in cell 16. Cells of 5 would put it in cell 20, one past the end.
  t->cell_width = static_cast<int32_t>(width / t->order + 1);
  t->cell_height = static_cast<int32_t>(height / t->order + 1);
  t->fresh = t->first_block;
  t->block_end = t->first_block + kNodesPerBlock;
  *out = t;
  return 0;
}

void GV_ptable_free(GV_PTABLE* t) {
  if (validate(t) != 0) return;
  {
    // The inner block ends the Call object before the record holding the lock is deleted. If the
    // lock gives a status, the table is left as it was.
    tlock::Call call(t->lock);
    if (call.status() != 0) return;
  }
  t->validity = 0;
  for (int32_t i = 0; i < t->extra_blocks; ++i) std::free(t->blocks[i]);
  GmCoordRefFree(t->reference);
  delete t;
}

int GV_ptable_set_concurrency(GV_PTABLE* t, int32_t policy) {
  return locked(t, [&] { return t->lock.change(policy); });
}

// Every point is converted before the first is added, so a conversion error leaves the grid as it
// was.
int GV_ptable_add_point(GV_PTABLE* t, const GV_POINT* points, const double* z, int32_t count, int32_t mask) {
  return locked(t, [&] {
    std::vector<SystemPoint> p;
    if (int rc = plane_points(t, points, z, count, p); rc != 0) return rc;
    return add(t, p, mask);
  });
}

// The z must match too: a null z array finds just the points stored with z 0.
int GV_ptable_delete_point(GV_PTABLE* t, const GV_POINT* points, const double* z, int32_t count, int32_t mask) {
  return locked(t, [&] {
    std::vector<SystemPoint> p;
    if (int rc = plane_points(t, points, z, count, p); rc != 0) return rc;
    return remove(t, p, mask);
  });
}

int GV_ptable_add_shape(GV_PTABLE* t, const GV_SHAPE* shape, int32_t mask) {
  return locked(t, [&] {
    std::vector<SystemPoint> p;
    if (int rc = shape_points(t, shape, p); rc != 0) return rc;
    return add(t, p, mask);
  });
}

// A vertex shared with another owner keeps its node while that owner's bits remain.
int GV_ptable_delete_shape(GV_PTABLE* t, const GV_SHAPE* shape, int32_t mask) {
  return locked(t, [&] {
    std::vector<SystemPoint> p;
    if (int rc = shape_points(t, shape, p); rc != 0) return rc;
    return remove(t, p, mask);
  });
}

// Returns 1 when a point was found, 0 when none was, else a status. Once the arguments pass, the
// result starts as the query point with mask 0, which is what the caller sees if nothing is found.
int GV_ptable_snap(GV_PTABLE* t, const GV_POINT* point, double z, double tolerance, int32_t mask,
                   GV_PTABLE_POINT* result, int32_t method) {
  return locked(t, [&]() -> int {
    if (!point || !result) return shp::kNullPointer;
    if (!std::isfinite(tolerance) || tolerance < 0) return shp::kOutOfRange;
    const int32_t bits = mask == 0 ? -1 : mask;
    *result = GV_PTABLE_POINT{point->x, point->y, z, 0};
    GmPoint p{};
    int32_t pz = 0;
    if (int rc = to_system(t->reference, point->x, point->y, p); rc != 0) return rc;
    if (int rc = z_to_system(t->reference, z, pz); rc != 0) return rc;
    // A query point outside the envelope finds nothing, even where its tolerance would reach into
    // the table.
    if (!inside(t->envelope, p.x, p.y)) return 0;
    const double d = tolerance * t->reference->xyunits;
    // The limit is 2 to the power 32, the span of all 32-bit values; it keeps the casts below in
    // range, and the negated form also refuses NaN.
    if (!(d < 4294967296.0)) return shp::kOutOfRange;
    const int64_t minx = static_cast<int64_t>(std::trunc(p.x - d)), maxx = static_cast<int64_t>(std::trunc(p.x + d));
    const int64_t miny = static_cast<int64_t>(std::trunc(p.y - d)), maxy = static_cast<int64_t>(std::trunc(p.y + d));
    const CellRange cells = cells_of(t, minx, miny, maxx, maxy);
    // Starting at the squared tolerance makes it the limit for methods 0 and 1. best_z starts
    // above any possible squared z difference, so a first node exactly at the tolerance still
    // passes the tie test.
    double best = d * d, best_z = 1e45;
    bool taken = false;
    for (int32_t i = cells.i0; i <= cells.i1; ++i)
      for (int32_t j = cells.j0; j <= cells.j1; ++j)
        for (const Node* n = t->cells[static_cast<size_t>(i * t->order + j)]; n; n = n->next) {
          if (!(n->mask & bits) || n->x < minx || n->x > maxx || n->y < miny || n->y > maxy) continue;
          const double dx = static_cast<double>(n->x) - p.x, dy = static_cast<double>(n->y) - p.y;
          const double dz = static_cast<double>(n->z) - pz;
          const double h = dx * dx + dy * dy, v = dz * dz;
          bool take = false;
          if (method == 0) {
            // Method 0 ranks by distance in the plane and uses z to break ties; on a full tie the
            // node visited later wins.
            take = h < best || (h == best && v <= best_z);
            if (take) best_z = v, best = h;
          } else if (method == 1) {
            // Method 1 ranks by distance in space, in system units. With a limit of 5 units, best
            // is 25, and a node 3 away in x and 4 in z scores 9 + 16 and is still taken.
            take = h + v <= best;
            if (take) best = h + v;
          } else {
            // Any other method accepts whatever lies in the box, so the last node visited stands.
            take = true;
            best = h;
          }
          if (take) {
            *result = plane_of(t->reference, *n);
            taken = true;
          }
        }
    return taken ? 1 : 0;
  });
}

// A null envelope means the whole table. Returns the number of rows passed on, or a status. The
// callback runs inside the locked work, and its rows must be copied if they are to outlive the
// call, since the batch is reused.
int GV_ptable_get(GV_PTABLE* t, const GV_ENVELOPE* envelope, int32_t mask, GV_PTABLE_CALLBACK callback,
                  void* value) {
  return locked(t, [&]() -> int {
    if (!callback) return shp::kNullPointer;
    const int32_t bits = mask == 0 ? -1 : mask;
    GmEnvelope window = t->envelope;
    if (envelope) {
      if (int rc = GmsEnvelopeToSystem(t->reference, reinterpret_cast<const GmPlaneEnvelope*>(envelope), &window);
          rc != 0)
        return shp::map(rc);
      // A reversed window, or one beside the table, matches nothing; it must stop here because
      // cells_of would clip it onto border cells.
      if (window.maxx < window.minx || window.maxy < window.miny || window.maxx < t->envelope.minx ||
          window.minx > t->envelope.maxx || window.maxy < t->envelope.miny || window.miny > t->envelope.maxy)
        return 0;
    }
    std::vector<GV_PTABLE_POINT> batch;
    try {
      // The full size is reserved once, and since the batch is emptied when it reaches kBatch,
      // push_back does not need to allocate.
      batch.reserve(kBatch);
    } catch (const std::bad_alloc&) {
      return kBadTable;
    }
    const CellRange cells = cells_of(t, window.minx, window.miny, window.maxx, window.maxy);
    int32_t total = 0;
    for (int32_t i = cells.i0; i <= cells.i1; ++i)
      for (int32_t j = cells.j0; j <= cells.j1; ++j)
        for (const Node* n = t->cells[static_cast<size_t>(i * t->order + j)]; n; n = n->next) {
          // The cells at the rim cover more than the window, so each node is tested again.
          if (!(n->mask & bits) || !inside(window, n->x, n->y)) continue;
          batch.push_back(plane_of(t->reference, *n));
          ++total;
          if (batch.size() == kBatch) {
            callback(value, batch.data(), kBatch);
            batch.clear();
          }
        }
    if (!batch.empty()) callback(value, batch.data(), static_cast<int32_t>(batch.size()));
    return total;
  });
}

}  // extern "C"
