// The spatial index: a GiST operator class over the values' envelopes. Keys are boxes of four
// floats, rounded outward from the stored double envelope, so a key never misses what the
// envelope overlaps; a leaf match that rounding could have made is rechecked against the
// stored envelope (the overlap operator's own function). A sorted build orders the values
// along a Hilbert curve of their centres.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dari/dari_pg.h"
#include "gse/gse_module.h"
#include "gse/gse_value.h"

extern "C" {
#include "access/gist.h"
#include "access/stratnum.h"
#include "utils/sortsupport.h"
}

namespace {

// Provides the support functions that PostgreSQL's GiST calls to build and search an index of
// boxes. Compress turns a stored value into a Key, union and picksplit combine keys into the boxes
// of upper pages, penalty guides insertion, and consistent tests a query against a key. They share
// one convention: a value without an envelope becomes kEmpty, which adds nothing to a union and
// sorts last. Upper keys must cover everything below them, or a search would miss rows.
struct Key {
  float xmin, ymin, xmax, ymax;
};

// The inverted infinities make this the neutral start for grow: the minimum of INFINITY and any x
// is x.
constexpr Key kEmpty = {INFINITY, INFINITY, -INFINITY, -INFINITY};

float down(double v) {
  float f = static_cast<float>(v);
  // The cast rounds to the nearest float, which may lie above v. For 0.1 it gives about
  // 0.1000000015, so the result steps down to about 0.0999999940. up mirrors this for the maxima.
  if (static_cast<double>(f) > v) f = std::nextafter(f, -INFINITY);
  return f;
}
float up(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) f = std::nextafter(f, INFINITY);
  return f;
}

bool envelope_of(Datum value, double env[4]) {
  // The packed form may keep a short header, so data and length must be read with the ANY macros,
  // which handle both header sizes.
  struct varlena* v = PG_DETOAST_DATUM_PACKED(value);
  return gse::stored_envelope(reinterpret_cast<const unsigned char*>(VARDATA_ANY(v)), VARSIZE_ANY_EXHDR(v), env);
}

Key key_of(Datum value) {
  double env[4];
  if (!envelope_of(value, env)) return kEmpty;
  // Minima go down and maxima go up; rounding either inward could hide a match.
  return {down(env[0]), down(env[1]), up(env[2]), up(env[3])};
}

void grow(Key& a, const Key& b) {
  a.xmin = std::min(a.xmin, b.xmin);
  a.ymin = std::min(a.ymin, b.ymin);
  a.xmax = std::max(a.xmax, b.xmax);
  a.ymax = std::max(a.ymax, b.ymax);
}

// The negated test also counts a key with a NaN side as empty. area and margin rely on it to avoid
// computing with the infinities of kEmpty.
bool is_empty(const Key& k) { return !(k.xmin <= k.xmax && k.ymin <= k.ymax); }
double area(const Key& k) { return is_empty(k) ? 0 : double(k.xmax - k.xmin) * double(k.ymax - k.ymin); }
double margin(const Key& k) { return is_empty(k) ? 0 : double(k.xmax - k.xmin) + double(k.ymax - k.ymin); }

Key* new_key(const Key& k) {
  Key* out = static_cast<Key*>(palloc(sizeof(Key)));
  *out = k;
  return out;
}

// Hilbert index of a key's centre over the float bit patterns (ordered as unsigned integers).
uint32_t ordered_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  // Negative floats grow in bit pattern as they fall in value, so they are inverted; the others
  // get the top bit set to sort above them. -2 gives 0x3fffffff, -1 gives 0x407fffff, 0 gives
  // 0x80000000 and 1 gives 0xbf800000.
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}
uint64_t hilbert(const Key& k) {
  // Empty keys take the highest index and so gather at the end of a sorted build.
  if (is_empty(k)) return ~uint64_t{0};
  // Halving before adding keeps the centre of very large coordinates from overflowing a float.
  uint32_t x = ordered_bits(k.xmin / 2 + k.xmax / 2), y = ordered_bits(k.ymin / 2 + k.ymax / 2);
  uint64_t d = 0;
  for (uint32_t s = 1u << 31; s > 0; s >>= 1) {
    const uint32_t rx = (x & s) ? 1 : 0, ry = (y & s) ? 1 : 0;
    // Each pass picks a quadrant from one bit of x and y and adds its rank times the cells in a
    // quadrant. The pairs (rx, ry) 0 0, 0 1, 1 1 and 1 0 rank 0, 1, 2 and 3.
    d += uint64_t{s} * s * ((3 * rx) ^ ry);
    // The lower quadrants hold the curve turned, so x and y are swapped, and inverted first when
    // rx is 1. Without this, neighbours along the index would not be neighbours in the plane.
    if (ry == 0) {
      if (rx == 1) {
        x = ~x;
        y = ~y;
      }
      std::swap(x, y);
    }
  }
  return d;
}

int compare_keys(Datum a, Datum b, SortSupport) {
  const uint64_t ha = hilbert(*reinterpret_cast<Key*>(DatumGetPointer(a)));
  const uint64_t hb = hilbert(*reinterpret_cast<Key*>(DatumGetPointer(b)));
  return ha < hb ? -1 : ha > hb ? 1 : 0;
}
Datum abbreviate(Datum original, SortSupport) {
  return static_cast<Datum>(hilbert(*reinterpret_cast<Key*>(DatumGetPointer(original))));
}
bool never_abort(int, SortSupport) { return false; }

}  // namespace

extern "C" {

GSE_FUNCTION(gse_key_in) {
  ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("index keys of spatial values have no input form")));
  PG_RETURN_NULL();
}

GSE_FUNCTION(gse_key_out) {
  const Key* k = reinterpret_cast<const Key*>(PG_GETARG_POINTER(0));
  // Nine significant digits are enough to tell any two floats apart.
  PG_RETURN_CSTRING(psprintf("BOX(%.9g %.9g,%.9g %.9g)", k->xmin, k->ymin, k->xmax, k->ymax));
}

GSE_FUNCTION(gse_gist_compress) {
  GISTENTRY* entry = reinterpret_cast<GISTENTRY*>(PG_GETARG_POINTER(0));
  // Only leaf entries hold a stored value; entries of upper pages are keys already and pass
  // through unchanged.
  if (!entry->leafkey) PG_RETURN_POINTER(entry);
  GISTENTRY* out = static_cast<GISTENTRY*>(palloc(sizeof(GISTENTRY)));
  gistentryinit(*out, PointerGetDatum(new_key(key_of(entry->key))), entry->rel, entry->page, entry->offset, false);
  PG_RETURN_POINTER(out);
}

GSE_FUNCTION(gse_gist_consistent) {
  GISTENTRY* entry = reinterpret_cast<GISTENTRY*>(PG_GETARG_POINTER(0));
  const StrategyNumber strategy = static_cast<StrategyNumber>(PG_GETARG_UINT16(2));
  bool* recheck = reinterpret_cast<bool*>(PG_GETARG_POINTER(4));
  *recheck = false;
  // Overlap is the one strategy supported; any other, or a null query, matches nothing.
  if (strategy != RTOverlapStrategyNumber || PG_ARGISNULL(1)) PG_RETURN_BOOL(false);
  double q[4];
  if (!envelope_of(PG_GETARG_DATUM(1), q)) PG_RETURN_BOOL(false);
  const Key* k = reinterpret_cast<const Key*>(DatumGetPointer(entry->key));
  // Touching edges count as overlap. On upper pages this test alone decides whether the search
  // descends.
  if (!(k->xmin <= q[2] && q[0] <= k->xmax && k->ymin <= q[3] && q[1] <= k->ymax)) PG_RETURN_BOOL(false);
  if (GIST_LEAF(entry)) {
    // The stored envelope lies between the key and the key one float step smaller on each
    // side: when that inner box overlaps too the answer is certain, else the value decides.
    const Key inner = {std::nextafter(k->xmin, INFINITY), std::nextafter(k->ymin, INFINITY),
                       std::nextafter(k->xmax, -INFINITY), std::nextafter(k->ymax, -INFINITY)};
    *recheck = !(inner.xmin <= q[2] && q[0] <= inner.xmax && inner.ymin <= q[3] && q[1] <= inner.ymax);
  }
  PG_RETURN_BOOL(true);
}

GSE_FUNCTION(gse_gist_union) {
  GistEntryVector* entries = reinterpret_cast<GistEntryVector*>(PG_GETARG_POINTER(0));
  int* size = reinterpret_cast<int*>(PG_GETARG_POINTER(1));
  Key u = kEmpty;
  for (int i = 0; i < entries->n; ++i) grow(u, *reinterpret_cast<Key*>(DatumGetPointer(entries->vector[i].key)));
  *size = sizeof(Key);
  PG_RETURN_POINTER(new_key(u));
}

GSE_FUNCTION(gse_gist_penalty) {
  const GISTENTRY* original = reinterpret_cast<GISTENTRY*>(PG_GETARG_POINTER(0));
  const GISTENTRY* added = reinterpret_cast<GISTENTRY*>(PG_GETARG_POINTER(1));
  float* penalty = reinterpret_cast<float*>(PG_GETARG_POINTER(2));
  const Key& a = *reinterpret_cast<Key*>(DatumGetPointer(original->key));
  Key u = a;
  grow(u, *reinterpret_cast<Key*>(DatumGetPointer(added->key)));
  // Area growth first; boxes without area (points) are told apart by their margin's growth.
  *penalty = static_cast<float>((area(u) - area(a)) + (margin(u) - margin(a)));
  PG_RETURN_POINTER(penalty);
}

// Splits along the axis where the centres spread most, half to each side.
GSE_FUNCTION(gse_gist_picksplit) {
  GistEntryVector* entries = reinterpret_cast<GistEntryVector*>(PG_GETARG_POINTER(0));
  GIST_SPLITVEC* v = reinterpret_cast<GIST_SPLITVEC*>(PG_GETARG_POINTER(1));
  // Entries of this vector start at FirstOffsetNumber, which is 1, so slot 0 is not used and n is
  // one less than entries->n. The vector in gse_gist_union starts at 0.
  const OffsetNumber last = static_cast<OffsetNumber>(entries->n - 1);
  const int n = last - FirstOffsetNumber + 1;
  auto key = [&](OffsetNumber i) -> const Key& { return *reinterpret_cast<Key*>(DatumGetPointer(entries->vector[i].key)); };
  Key all = kEmpty;
  for (OffsetNumber i = FirstOffsetNumber; i <= last; ++i) grow(all, key(i));
  // The axis is the longer side of the box around all keys; a tie or an all-empty page goes by x.
  const bool by_x = is_empty(all) || (double(all.xmax) - all.xmin) >= (double(all.ymax) - all.ymin);
  struct Item {
    double centre;
    OffsetNumber at;
  };
  Item* items = static_cast<Item*>(palloc(sizeof(Item) * n));
  for (OffsetNumber i = FirstOffsetNumber; i <= last; ++i) {
    const Key& k = key(i);
    // Empty keys get an infinite centre and so end up together on the right.
    const double c = is_empty(k) ? INFINITY : by_x ? (double(k.xmin) + k.xmax) / 2 : (double(k.ymin) + k.ymax) / 2;
    items[i - FirstOffsetNumber] = {c, i};
  }
  std::sort(items, items + n, [](const Item& a, const Item& b) { return a.centre < b.centre; });
  // Five entries split into two on the left and three on the right. Splitting by count keeps both
  // pages filled even when all centres are equal.
  const int half = n / 2;
  v->spl_left = static_cast<OffsetNumber*>(palloc(sizeof(OffsetNumber) * n));
  v->spl_right = static_cast<OffsetNumber*>(palloc(sizeof(OffsetNumber) * n));
  v->spl_nleft = v->spl_nright = 0;
  Key left = kEmpty, right = kEmpty;
  for (int i = 0; i < n; ++i) {
    if (i < half) {
      // The vectors must hold the original offsets, not positions in the sorted items.
      v->spl_left[v->spl_nleft++] = items[i].at;
      grow(left, key(items[i].at));
    } else {
      v->spl_right[v->spl_nright++] = items[i].at;
      grow(right, key(items[i].at));
    }
  }
  v->spl_ldatum = PointerGetDatum(new_key(left));
  v->spl_rdatum = PointerGetDatum(new_key(right));
  PG_RETURN_POINTER(v);
}

GSE_FUNCTION(gse_gist_same) {
  const Key* a = reinterpret_cast<const Key*>(PG_GETARG_POINTER(0));
  const Key* b = reinterpret_cast<const Key*>(PG_GETARG_POINTER(1));
  bool* result = reinterpret_cast<bool*>(PG_GETARG_POINTER(2));
  *result = std::memcmp(a, b, sizeof(Key)) == 0;
  PG_RETURN_POINTER(result);
}

GSE_FUNCTION(gse_gist_sortsupport) {
  SortSupport ssup = reinterpret_cast<SortSupport>(PG_GETARG_POINTER(0));
  // When abbreviation is offered, the sort compares precomputed Hilbert indexes as unsigned
  // numbers instead of deriving them again for each comparison. compare_keys then serves only for
  // ties and follows the same order.
  if (ssup->abbreviate) {
    ssup->comparator = ssup_datum_unsigned_cmp;
    ssup->abbrev_converter = abbreviate;
    ssup->abbrev_abort = never_abort;
    ssup->abbrev_full_comparator = compare_keys;
  } else {
    ssup->comparator = compare_keys;
  }
  PG_RETURN_VOID();
}

}  // extern "C"
