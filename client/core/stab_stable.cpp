// Shape tables: read-only copies of shapes under caller ids over an envelope, searched with the
// spatial filters of stream queries; slots pre-selected by one-byte boxes across the envelope.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/shp_common.h"
#include "core/stab_stable.h"
#include "system/gvs_filter.h"

using namespace stab;

namespace {

// Checks the handle itself: null or a tag other than "StA" with its terminator gives kNullPointer.
// It runs before the lock is touched, because the lock lives inside the table.
int validate(const GV_STABLE* t) {
  return t && std::memcmp(t->tag, "StA", 4) == 0 ? 0 : shp::kNullPointer;
}

// Runs one call's work under the table's policy. The lock is given up when the work returns, so
// the early returns in the lambdas below need no cleanup of their own.
template <class Work>
int locked(GV_STABLE* t, Work&& work) {
  if (int rc = validate(t); rc != 0) return rc;
  return tlock::within(t->lock, work);
}

// Maps a coordinate to 0..255 across the envelope, clamping what lies outside. The difference is
// taken in 64 bits since two int32 values can be further apart than an int32 holds. With a width
// of 1000 the scale is 0.255, so an offset of 500 gives 127.5 and is cut to 127.
uint8_t quantised(int32_t value, int32_t origin, float scale) {
  const float v = static_cast<float>(static_cast<int64_t>(value) - origin) * scale;
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v);
}

// Both corners are measured from the envelope's minimum and cut the same way, so order is kept:
// envelopes that overlap get boxes that meet. Boxes may also meet when the envelopes do not, so a
// meeting only selects a slot for the exact tests.
Box box_of(const GV_STABLE* t, const GmEnvelope& e) {
  return Box{quantised(e.minx, t->envelope.minx, t->xscale), quantised(e.miny, t->envelope.miny, t->yscale),
             quantised(e.maxx, t->envelope.minx, t->xscale), quantised(e.maxy, t->envelope.miny, t->yscale)};
}

// Computes a missing envelope and stores it in the caller's shape despite the const, setting the
// flag so that later calls skip the work.
int with_extent(const GmShape* s) {
  if (GmsShapeIsExtentFlagSet(s)) return 0;
  auto* writable = const_cast<GmShape*>(s);
  if (int rc = GmsNvelop(writable); rc != 0) return shp::map(rc);
  GmsShapeSetExtentFlag(writable, 1);
  return 0;
}

// Envelopes that merely share an edge or a corner count as overlapping.
bool overlaps(const GmEnvelope& a, const GmEnvelope& b) {
  return a.minx <= b.maxx && b.minx <= a.maxx && a.miny <= b.maxy && b.miny <= a.maxy;
}

// The size charged for a copy. Five points with z but no measures count 112 + 40 + 20 = 172,
// before annotation and CAD. Add and delete both apply it to the copy, so a deletion takes off
// what the addition put on.
int32_t accounted(const GmShape* s) {
  const int32_t n = s->numofpts;
  return kRecordSize + 8 * n + (s->z ? 4 * n : 0) + (s->m ? 4 * n : 0) + GVS_anno_size(s->anno) +
         (s->cad ? s->cad->length + 16 : 0);
}

// Points, z and measures lie in the record's own block and go with it; annotation and CAD data are
// separate allocations. The coordinate reference belongs to the table and is left alone.
void free_copy(GmShape* copy) {
  if (!copy) return;
  GV_anno_free(copy->anno);
  GV_cad_free(copy->cad);
  std::free(copy);
}

// The table's copy: one allocation (record, points, z, measures) sharing the table's reference.
int copy_of(const GV_STABLE* t, const GmShape* s, GmShape** out) {
  const size_t n = static_cast<size_t>(s->numofpts);
  const size_t bytes = sizeof(GmShape) + n * sizeof(GmPoint) + (s->z ? n * 4 : 0) + (s->m ? n * 4 : 0);
  auto* copy = static_cast<GmShape*>(std::calloc(1, bytes));
  if (!copy) return shp::kNoMemory;
  // The arrays follow the record: points first, then z, then measures, which move up into z's
  // place when there is no z.
  unsigned char* arrays = reinterpret_cast<unsigned char*>(copy + 1);
  std::memcpy(copy, s, offsetof(GmShape, pts));
  copy->pts = n ? reinterpret_cast<GmPoint*>(arrays) : nullptr;
  copy->z = s->z && n ? reinterpret_cast<int32_t*>(arrays + n * sizeof(GmPoint)) : nullptr;
  copy->m = s->m && n ? reinterpret_cast<int32_t*>(arrays + n * sizeof(GmPoint) + (s->z ? n * 4 : 0)) : nullptr;
  if (n) std::memcpy(copy->pts, s->pts, n * sizeof(GmPoint));
  if (copy->z) std::memcpy(copy->z, s->z, n * 4);
  if (copy->m) std::memcpy(copy->m, s->m, n * 4);
  copy->capacity = static_cast<int32_t>(n);
  copy->coordref = t->reference;
  copy->tag = s->tag;
  GmShapeSetReadOnly(copy, 1);
  int rc = 0;
  if (s->anno) {
    rc = GV_anno_create(&copy->anno);
    if (rc == 0 && GVS_anno_copy(s->anno, copy->anno) != 0) rc = shp::kNoMemory;
  }
  if (rc == 0 && s->cad) {
    rc = GV_cad_create(&copy->cad);
    // A length that is negative or beyond the buffer's size becomes -1 and is refused before it
    // can drive the allocation or the memcpy.
    const int32_t length = s->cad->length >= 0 && s->cad->length <= s->cad->size ? s->cad->length : -1;
    if (rc == 0 && length < 0) rc = shp::kOutOfRange;
    if (rc == 0) rc = GVS_cad_allocate_buffer(copy->cad, length);
    if (rc == 0 && length > 0) std::memcpy(copy->cad->data, s->cad->data, static_cast<size_t>(length));
    if (rc == 0) copy->cad->length = length;
  }
  // A failure in either part releases the whole copy and leaves the caller's pointer unset.
  if (rc != 0) {
    free_copy(copy);
    return rc;
  }
  *out = copy;
  return 0;
}

int32_t slot_count(const GV_STABLE* t) { return static_cast<int32_t>(t->slots.size()); }

// One slot for a new shape, growing the array when every slot is in use.
int choose_slot(GV_STABLE* t, int32_t& slot) {
  const int32_t n = slot_count(t);
  // The hint names a slot known to be free; -1 means none is known, not that the table is full,
  // hence the scan below. It moves on before the slot is filled, so a caller that then fails must
  // put it back.
  if (t->hint >= 0) {
    slot = t->hint;
    t->hint = slot + 1 < n && t->slots[slot + 1].id == 0 ? slot + 1 : -1;
    return 0;
  }
  int32_t free_slot = -1;
  for (int32_t i = 0; i < n && free_slot < 0; ++i)
    if (t->slots[i].id == 0) free_slot = i;
  // With 256 slots in use the array grows to 512, slot 256 is handed out and the hint becomes 257.
  // The resize comes first, so running out of memory changes nothing.
  if (free_slot < 0) {
    try {
      t->slots.resize(static_cast<size_t>(n + kSlotsPerGrowth));
    } catch (const std::bad_alloc&) {
      return shp::kNoMemory;
    }
    t->size += kGrowthSize;
    slot = n;
    t->hint = n + 1;
    return 0;
  }
  slot = free_slot;
  t->hint = slot + 1 < n && t->slots[slot + 1].id == 0 ? slot + 1 : -1;
  return 0;
}

// One filter's state during a search. The vector of these is sized once, before any spec is
// filled, because a later reallocation would copy specs and free the originals.
struct Work {
  GmSearchSpec spec{};
  int32_t method = 0;
  int32_t truth = 0;
  Box box;
  char compiled[GM_COMPILED_RELATION_SIZE] = "";
  ~Work() { GmsSearchSpecFree(&spec); }
};

}  // namespace

extern "C" {

int GV_stable_create(const GV_ENVELOPE* envelope, const GV_COORDREF* reference, GV_STABLE** out) {
  if (!envelope || !out) return shp::kNullPointer;
  if (!(envelope->minx < envelope->maxx) || !(envelope->miny < envelope->maxy)) return -58;
  if (!GmsCoordRefIsActive(reference)) return -141;
  if (int rc = shp::connected(); rc != 0) return rc;
  GmEnvelope e{};
  if (int rc = GmsEnvelopeToSystem(reference, reinterpret_cast<const GmPlaneEnvelope*>(envelope), &e); rc != 0)
    return shp::map(rc);
  // Checked again after conversion: two distinct plane coordinates can land on the same system
  // unit, and the scales below would then divide by zero.
  if (e.maxx <= e.minx || e.maxy <= e.miny) return -58;
  auto* t = new (std::nothrow) GV_STABLE;
  if (!t) return shp::kNoMemory;
  try {
    t->slots.resize(kSlotsPerGrowth);
  } catch (const std::bad_alloc&) {
    delete t;
    return shp::kNoMemory;
  }
  if (int rc = shp::copy_reference(reference, t->reference); rc != 0) {
    delete t;
    return rc;
  }
  t->envelope = e;
  t->xscale = 255.0f / static_cast<float>(int64_t{e.maxx} - e.minx);
  t->yscale = 255.0f / static_cast<float>(int64_t{e.maxy} - e.miny);
  *out = t;
  return 0;
}

void GV_stable_free(GV_STABLE* t) {
  if (validate(t) != 0) return;
  {
    // The call must end in this inner scope, since its destructor uses the lock that the delete
    // below destroys. A refusal leaves the table as it was.
    tlock::Call call(t->lock);
    if (call.status() != 0) return;
  }
  for (int32_t i = 0; i <= t->highest; ++i)
    if (t->slots[i].id != 0) free_copy(t->slots[i].copy);
  std::memcpy(t->tag, "aTs", 4);
  // Released after the copies, which all point to this one reference.
  GmCoordRefFree(t->reference);
  delete t;
}

int GV_stable_set_concurrency(GV_STABLE* t, int32_t policy) {
  // The change runs inside a call under the old policy, so the lock expects exactly one caller,
  // this one, and refuses when it counts more.
  return locked(t, [&] { return t->lock.change(policy); });
}

int GV_stable_size(GV_STABLE* t) { return locked(t, [&] { return t->size; }); }
int GV_stable_get_num_shapes(GV_STABLE* t) { return locked(t, [&] { return t->count; }); }

int GV_stable_get_extent(GV_STABLE* t, GV_ENVELOPE* envelope) {
  return locked(t, [&] {
    if (!envelope) return shp::kNullPointer;
    return shp::map(GmsEnvelopeToPlane(t->reference, &t->envelope, reinterpret_cast<GmPlaneEnvelope*>(envelope)));
  });
}

// Everything that can be refused about the shape is checked before a slot is taken. Ids are not
// compared with those present: a repeated id gets a second slot, and lookups by id find the lowest
// one.
int GV_stable_add_shape(GV_STABLE* t, const GV_SHAPE* shape, int32_t id, int32_t value) {
  return locked(t, [&] {
    if (!shp::active(shape)) return shp::kBadShape;
    // Zero marks a free slot, and for deletion it means the current shape, so ids start at 1.
    if (id <= 0) return shp::kOutOfRange;
    if (shape->anno && GVS_anno_info_ok(shape->anno) != 0) return shp::kBadAnno;
    if (shape->cad && !shp::cad_ok(shape->cad)) return shp::kBadCad;
    if (!GmCoordRefIsEqual(shape->coordref, t->reference)) return shp::kCoordRefMismatch;
    if (int rc = with_extent(shape); rc != 0) return rc;
    const GmEnvelope& e = shape->envelope;
    // The whole envelope must lie within the table's, borders included. It is read only after
    // with_extent has made sure it exists.
    if (e.minx < t->envelope.minx || e.maxx > t->envelope.maxx || e.miny < t->envelope.miny || e.maxy > t->envelope.maxy)
      return -58;
    int32_t slot = 0;
    if (int rc = choose_slot(t, slot); rc != 0) return rc;
    GmShape* copy = nullptr;
    if (int rc = copy_of(t, shape, &copy); rc != 0) {
      // The slot stays free: the hint points at it again.
      if (t->hint < 0 || slot < t->hint) t->hint = slot;
      return rc;
    }
    // The reference is taken after choose_slot, whose growth may move the array.
    Slot& s = t->slots[slot];
    s = Slot{box_of(t, e), id, copy, value};
    ++t->count;
    if (slot > t->highest) t->highest = slot;
    t->size += accounted(copy);
    return 0;
  });
}

int GV_stable_delete_shape(GV_STABLE* t, int32_t id) {
  return locked(t, [&] {
    if (id < 0) return kNoSuchShape;
    int32_t slot = -1;
    // Id 0 means the shape a search is just handing to its callback; outside a callback there is
    // none.
    if (id == 0) {
      if (t->current < 0) return kNoCurrentShape;
      slot = t->current;
    } else {
      for (int32_t i = 0; i <= t->highest && slot < 0; ++i)
        if (t->slots[i].id == id) slot = i;
      if (slot < 0) return kNoSuchShape;
    }
    Slot& s = t->slots[slot];
    // The callback may already have deleted the current shape, which leaves its slot free.
    if (s.id == 0) return kNoSuchShape;
    t->size -= accounted(s.copy);
    free_copy(s.copy);
    s = Slot{};
    --t->count;
    // The highest slot then drops past free ones at the end: with slots 0, 1 and 5 in use,
    // deleting 5 brings it to 1, and an empty table has -1.
    if (t->hint < 0 || slot < t->hint) t->hint = slot;
    while (t->highest >= 0 && t->slots[t->highest].id == 0) --t->highest;
    return 0;
  });
}

// Hands out the table's own copy, not a new one, so the pointer lasts only until that shape is
// deleted or the table freed. The value pointer may be null.
int GV_stable_get_shape(GV_STABLE* t, int32_t id, GV_SHAPE** shape, int32_t* value) {
  return locked(t, [&] {
    if (id <= 0) return kNoSuchShape;
    if (!shape) return shp::kNullPointer;
    for (int32_t i = 0; i <= t->highest; ++i)
      if (t->slots[i].id == id) {
        *shape = t->slots[i].copy;
        if (value) *value = t->slots[i].value;
        return 0;
      }
    return kNoSuchShape;
  });
}

// Calls back for each shape that passes all filters, in slot order; with no filters every shape
// passes. Filters are checked and prepared before the scan, so an error status means no callback
// has run.
int GV_stable_search(GV_STABLE* t, int16_t count, const struct GVS_SEARCH_FILTER* filters,
                     GV_STABLE_CALLBACK callback, void* value) {
  return locked(t, [&]() -> int {
    if (count < 0) return shp::kOutOfRange;
    if (!callback || (count > 0 && !filters)) return shp::kNullPointer;
    for (int16_t i = 0; i < count; ++i) {
      const GVS_SEARCH_FILTER& f = filters[i];
      if (f.filter_type != GV_SHAPE_FILTER) return -119;
      if (!f.shape) return -27;
      if (!GmCoordRefIsEqual(f.shape->coordref, t->reference)) return shp::kCoordRefMismatch;
      if (f.method == SM_CBM) {
        if (!f.relation_text) return -119;
      } else if (f.method < 0 || f.method > SM_IDENTICAL || f.method == 14) {
        return -30;
      }
    }
    std::vector<Work> work;
    std::vector<int32_t> results;
    try {
      work.resize(static_cast<size_t>(count));
      results.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      return shp::kNoMemory;
    }
    // A default box spans 0..255 both ways, so intersecting with it changes nothing.
    Box inside, candidate;
    bool have_inside = false, have_candidate = false;
    for (int16_t i = 0; i < count; ++i) {
      const GVS_SEARCH_FILTER& f = filters[i];
      Work& w = work[i];
      if (int rc = with_extent(f.shape); rc != 0) return rc;
      if (f.truth && !overlaps(f.shape->envelope, t->envelope)) return 0;
      w.spec.shape = f.shape;
      w.method = f.method;
      w.truth = f.truth;
      w.box = box_of(t, f.shape->envelope);
      // Boxes of these methods are intersected: x ranges 40..120 and 100..200 leave 100..120.
      if (f.truth && (f.method == SM_SC || f.method == SM_SC_NO_ET || f.method == SM_IDENTICAL)) {
        inside = Box{std::max(inside.minx, w.box.minx), std::max(inside.miny, w.box.miny),
                     std::min(inside.maxx, w.box.maxx), std::min(inside.maxy, w.box.maxy)};
        have_inside = true;
      } else if (f.truth && (!have_candidate || w.box.area() < candidate.area())) {
        // Of the other required filters only the smallest box is kept, since a shape can meet two
        // boxes without touching their intersection.
        candidate = w.box;
        have_candidate = true;
      }
      if (f.method == SM_CBM && GmCompareCompile(f.relation_text, w.compiled) != 0) return -217;
    }
    Box pre;
    // Filters with truth 0 add no box, because shapes far away can satisfy them. With only such
    // filters, no slot is skipped by its box.
    bool preselect = have_inside || have_candidate;
    if (have_inside) {
      pre = inside;
      if (have_candidate)
        pre = Box{std::max(pre.minx, candidate.minx), std::max(pre.miny, candidate.miny),
                  std::min(pre.maxx, candidate.maxx), std::min(pre.maxy, candidate.maxy)};
      if (pre.minx > pre.maxx || pre.miny > pre.maxy) return 0;
    } else if (have_candidate) {
      pre = candidate;
    }
    char scratch[GM_RELATION_SIZE];
    for (int32_t slot = 0; slot <= t->highest; ++slot) {
      // Copied by value, as a callback that adds a shape may move the array.
      const Slot s = t->slots[slot];
      if (s.id == 0 || (preselect && !s.box.meets(pre))) continue;
      bool pass = true;
      for (int16_t i = 0; i < count && pass; ++i) {
        Work& w = work[i];
        results[i] = 0;
        // These methods are decided on the exact envelopes alone and leave their result at 0.
        if (w.method <= SM_ENVP_BY_GRID) {
          const bool meet = overlaps(w.spec.shape->envelope, s.copy->envelope);
          pass = w.truth ? meet : !meet;
          continue;
        }
        // Status 0 is a match and -1 a mismatch. For SM_CBM the relation left in scratch is then
        // tested against the compiled text and turned into the same two values.
        int status = GVS_map_shape_error_to_gvb(GmsSrchComp(&w.spec, s.copy, w.method, &results[i], scratch, 0));
        if (w.method == SM_CBM && status == 0)
          status = GmEvaluateRelation(w.spec.shape->entity, s.copy->entity, results[i], scratch, w.compiled) == 1 ? 0 : -1;
        pass = (status == 0 && w.truth) || (status == -1 && !w.truth);
      }
      if (!pass) continue;
      // Set only while the callback runs, so that it can delete this shape by id 0. A callback
      // result of 0 ends the search.
      t->current = slot;
      const int go_on = callback(value, s.copy, s.id, s.value, count, results.data());
      t->current = -1;
      if (go_on == 0) break;
    }
    t->current = -1;
    return 0;
  });
}

}  // extern "C"
