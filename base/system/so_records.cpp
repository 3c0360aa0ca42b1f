// Native encoding of records over a byte mover (see so_records.h), and the socket transport's
// structure operations over it.
//
// Every record is its image plus parts that follow it: a tail right after the image (the
// coordinate reference of layers, raster columns and spatial references) and, for states and
// locators, parts that a list sends after all its images. A reader that refuses a part reads
// the rest of the record into scratch space, so the stream stays in step, and answers -1.
#include "system/so_records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "system/cfeature.h"
#include "system/gvb_records_image.h"
#include "system/gvb_status.h"
#include "system/so_socket.h"

namespace gvb::native {

namespace {

constexpr int kFail = GVB_CHANNEL_FAILURE;
constexpr int32_t kMaxNames = 32767;  // table names, column names, hints of one query
constexpr size_t kInPlaceText = CH_WRITE_BUFFER_SIZE;  // longer texts go through the mover

// How a part of a record ended: read, refused (its bytes taken and dropped, the stream in step;
// no_memory when an allocation failed) or broken (the connection cannot go on).
enum class Part { ok, refused, no_memory, broken };

bool dropped(Part p) { return p == Part::refused || p == Part::no_memory; }

// Numbers that fit the socket transport's buffers are copied in place.
int put_i32(const Mover& m, int32_t v) {
  return m.buffered && SO_put_number(m.buffered, v) ? 0 : write_long(m, v);
}
int get_i32(const Mover& m, int32_t* v) {
  return m.buffered && SO_get_number(m.buffered, v) ? 0 : read_long(m, v);
}

// Drops one write of count bytes (memory transports) or count bytes (sockets).
void drop(const Mover& m, int32_t count) {
  if (count > 0 && m.discard) m.discard(m.transport, count);
}

// A string into a slot of capacity bytes (terminator included); a longer one is dropped.
Part get_text(const Mover& m, char* slot, int32_t capacity) {
  int32_t length;
  slot[0] = '\0';
  if (get_i32(m, &length) != 0 || length < 0) return Part::broken;
  if (length == 0) return Part::ok;
  if (length > capacity) {
    drop(m, length);
    return Part::refused;
  }
  if (get(m, slot, length) != 0) return Part::broken;
  if (slot[length - 1] != '\0') {
    slot[0] = '\0';
    return Part::refused;
  }
  return Part::ok;
}

int status_of(Part p) {
  return p == Part::ok ? 0 : p == Part::no_memory ? GVB_READ_NO_MEMORY : kFail;
}

// The worse of two endings.
Part worse(Part a, Part b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

// ---- images ----

template <class Rec>
struct Image;

#define IMAGE_OF(Rec, SIZE, name)                                                                    \
  template <>                                                                                       \
  struct Image<Rec> {                                                                               \
    static constexpr int32_t size = SIZE;                                                           \
    static int write(const Rec* r, unsigned char* i, bool) { return GVB_image_write_##name(r, i); } \
    static int read(const unsigned char* i, Rec* r, bool) { return GVB_image_read_##name(i, r); }  \
  };
IMAGE_OF(POINT3D, GVB_IMAGE_POINT3D_SIZE, point3d)
IMAGE_OF(GmEnvelope, GVB_IMAGE_ENVELOPE_SIZE, envelope)
IMAGE_OF(RELEASE, GVB_IMAGE_RELEASE_SIZE, release)
IMAGE_OF(S_INDEX_STATS, GVB_IMAGE_S_INDEX_STATS_SIZE, s_index_stats)
IMAGE_OF(LAYER_STATS, GVB_IMAGE_LAYER_STATS_SIZE, layer_stats)
IMAGE_OF(GV_LAYER_LOCKS, GVB_IMAGE_LAYER_LOCKS_SIZE, layer_locks)
IMAGE_OF(REGISTRATION, GVB_IMAGE_REGISTRATION_SIZE, registration)
IMAGE_OF(METADATA, GVB_IMAGE_METADATA_SIZE, metadata)
IMAGE_OF(RASTERCOLUMN, GVB_IMAGE_RASTERCOLUMN_SIZE, rastercolumn)
IMAGE_OF(RASTERBAND, GVB_IMAGE_RASTERBAND_SIZE, rasterband)
IMAGE_OF(RASTER, GVB_IMAGE_RASTER_SIZE, raster)
IMAGE_OF(RASTERATTR, GVB_IMAGE_RASTERATTR_SIZE, rasterattr)
IMAGE_OF(STATE, GVB_IMAGE_STATE_SIZE, state)
IMAGE_OF(VERSION, GVB_IMAGE_VERSION_SIZE, version)
IMAGE_OF(LOGFILE, GVB_IMAGE_LOGFILE_SIZE, logfile)
IMAGE_OF(GV_TABLE_LOCK, GVB_IMAGE_TABLE_LOCK_SIZE, table_lock)
IMAGE_OF(GV_VERSION_LOCK, GVB_IMAGE_VERSION_LOCK_SIZE, version_lock)
IMAGE_OF(GV_OBJECT_LOCK, GVB_IMAGE_OBJECT_LOCK_SIZE, object_lock)
IMAGE_OF(GV_SPATIALREF, GVB_IMAGE_SPATIALREF_SIZE, spatialref)
IMAGE_OF(GV_LOCATORINFO, GVB_IMAGE_LOCATOR_SIZE, locator)
IMAGE_OF(GV_RASCONSTRAINT, GVB_IMAGE_RASCONSTRAINT_SIZE, rasconstraint)
IMAGE_OF(GmShape, GVB_IMAGE_FEATURE_SIZE, feature)
#undef IMAGE_OF

template <>
struct Image<LAYER> {
  static constexpr int32_t size = GVB_IMAGE_LAYER_SIZE;
  static int32_t size_of(bool old) { return old ? GVB_IMAGE_LAYER_OLD_SIZE : size; }
  static int write(const LAYER* r, unsigned char* i, bool old) { return GVB_image_write_layer(r, i, old); }
  static int read(const unsigned char* i, LAYER* r, bool old) { return GVB_image_read_layer(i, r, old); }
};
template <>
struct Image<GmCoordRef> {
  static constexpr int32_t size = GVB_IMAGE_COORDREF_SIZE;
  static int32_t size_of(bool old) { return old ? GVB_IMAGE_COORDREF_OLD_SIZE : size; }
  static int write(const GmCoordRef* r, unsigned char* i, bool old) { return GVB_image_write_coordref(r, i, old); }
  static int read(const unsigned char* i, GmCoordRef* r, bool old) { return GVB_image_read_coordref(i, r, old); }
};
template <>
struct Image<column_def> {
  static constexpr int32_t size = GVB_IMAGE_COLUMN_DEF_SIZE;
  static int32_t size_of(bool old) { return old ? GVB_IMAGE_COLUMN_DEF_OLD_SIZE : size; }
  static int write(const column_def* r, unsigned char* i, bool old) { return GVB_image_write_column_def(r, i, old); }
  static int read(const unsigned char* i, column_def* r, bool old) { return GVB_image_read_column_def(i, r, old); }
};
template <>
struct Image<GVS_SEARCH_FILTER> {
  static constexpr int32_t size = GVB_IMAGE_FILTER_SIZE;
  static int32_t size_of(bool old) { return old ? GVB_IMAGE_FILTER_OLD_SIZE : size; }
  static int write(const GVS_SEARCH_FILTER* r, unsigned char* i, bool old) { return GVB_image_write_filter(r, i, old); }
  static int read(const unsigned char* i, GVS_SEARCH_FILTER* r, bool old) { return GVB_image_read_filter(i, r, old); }
};

template <class Rec>
int32_t image_size(bool old) {
  if constexpr (requires { Image<Rec>::size_of(old); }) return Image<Rec>::size_of(old);
  return Image<Rec>::size;
}

// A socket transport's image is built in its write buffer and read from its read buffer where
// they hold it, so that a record costs one pass over its fields and no copy.
template <class Rec>
int put_image(const Mover& m, const Rec* r, bool old = false) {
  if (!r) return kFail;
  const int32_t size = image_size<Rec>(old);
  if (unsigned char* room = m.buffered ? SO_write_room(m.buffered, size) : nullptr) {
    if (Image<Rec>::write(r, room, old) != 0) return kFail;
    SO_wrote(m.buffered, size);
    return 0;
  }
  unsigned char image[Image<Rec>::size];
  if (Image<Rec>::write(r, image, old) != 0) return kFail;
  return put(m, image, size);
}

// The bits of what follows, or -1.
template <class Rec>
int get_image(const Mover& m, Rec* r, bool old = false) {
  if (!r) return kFail;
  const int32_t size = image_size<Rec>(old);
  if (const unsigned char* bytes = m.buffered ? SO_read_room(m.buffered, size) : nullptr) {
    const int follows = Image<Rec>::read(bytes, r, old);
    SO_took(m.buffered, size);
    return follows;
  }
  unsigned char image[Image<Rec>::size];
  if (get(m, image, size) != 0) return kFail;
  return Image<Rec>::read(image, r, old);
}

// ---- coordinate references ----

int put_coordref(const Mover& m, const GmCoordRef* ref, bool old) {
  GmCoordRef empty{};
  if (!ref) ref = &empty;  // a record without a reference sends an empty one
  if (put_image(m, ref, old) != 0) return kFail;
  // The text as write_string sends it: its length with the NUL (0 when empty), its bytes.
  const size_t text = ref->srtext ? std::strlen(ref->srtext) : 0;
  if (text == 0 || text > kInPlaceText) return write_string(m, ref->srtext);
  const auto length = static_cast<int32_t>(text + 1);
  unsigned char* room = m.buffered ? SO_write_room(m.buffered, 4 + length) : nullptr;
  if (!room) return write_string(m, ref->srtext);
  store_u32(room, static_cast<uint32_t>(length));
  std::memcpy(room + 4, ref->srtext, static_cast<size_t>(length));
  SO_wrote(m.buffered, 4 + length);
  return 0;
}

// The text replaces the reader's own, in its own block when that holds it (a stream of
// records then allocates nothing); the reader keeps its tag.
Part get_coordref(const Mover& m, GmCoordRef* ref, bool old) {
  if (get_image(m, ref, old) < 0) return Part::broken;
  int32_t length;
  if (get_i32(m, &length) != 0 || length < 0) return Part::broken;
  if (length == 0) {
    if (ref->srtext) ref->srtext[0] = '\0';
    return Part::ok;
  }
  if (length >= GM_DESCRIPTION_MAX + 1) {  // the geometry library keeps no longer description
    drop(m, length);
    return Part::refused;
  }
  if (!ref->srtext || ref->srtext_size < length + 1) {
    auto* grown = static_cast<char*>(std::realloc(ref->srtext, static_cast<size_t>(length) + 1));
    if (!grown) {
      drop(m, length);
      return Part::no_memory;
    }
    ref->srtext = grown;
    ref->srtext_size = length + 1;
  }
  if (get(m, ref->srtext, length) != 0) {
    ref->srtext[0] = '\0';
    return Part::broken;
  }
  ref->srtext[length] = '\0';
  return Part::ok;
}

// Into the record's own reference, made when it has none (freed again by release when asked).
Part get_owned_coordref(const Mover& m, GmCoordRef** slot, bool old) {
  GmCoordRef scratch{};
  GmCoordRef* target = *slot;
  bool made = false;
  if (!target) {
    made = GmCoordRefCreate(&target) == 0;
    if (!made) target = &scratch;
  }
  const Part p = get_coordref(m, target, old);
  if (target == &scratch) {
    std::free(scratch.srtext);
    return p == Part::ok ? Part::no_memory : p;
  }
  if (made) *slot = target;
  return p;
}

// ---- the parts that follow each record ----

// Right after the image.
template <class Rec>
int put_tail(const Mover&, const Rec&, bool) {
  return 0;
}
template <class Rec>
Part get_tail(const Mover&, Rec&, int, bool) {
  return Part::ok;
}
int put_tail(const Mover& m, const LAYER& l, bool old) { return put_coordref(m, l.coordref, old); }
Part get_tail(const Mover& m, LAYER& l, int, bool old) { return get_owned_coordref(m, &l.coordref, old); }
int put_tail(const Mover& m, const GV_SPATIALREF& s, bool) { return put_coordref(m, s.coordref, false); }
Part get_tail(const Mover& m, GV_SPATIALREF& s, int, bool) { return get_owned_coordref(m, &s.coordref, false); }
int put_tail(const Mover& m, const RASTERCOLUMN& r, bool) { return r.coordref ? put_coordref(m, r.coordref, false) : 0; }
// A column without a reference frees the reader's own.
Part get_tail(const Mover& m, RASTERCOLUMN& r, int follows, bool) {
  if (follows & GVB_IMAGE_FOLLOWS_COORDREF) return get_owned_coordref(m, &r.coordref, false);
  if (r.coordref) GmCoordRefFree(r.coordref);
  r.coordref = nullptr;
  return Part::ok;
}

// After all images of a list (after the one image of a single record).
template <class Rec>
int put_after(const Mover&, const Rec&) {
  return 0;
}
template <class Rec>
Part get_after(const Mover&, Rec&, int) {
  return Part::ok;
}
template <class Rec>
void release_after(Rec&) {}

// The lineage block: its length (its first varLONG's value plus that varLONG's size), the bytes.
int put_after(const Mover& m, const STATE& s) {
  int32_t length = 0;
  if (s.lineage) {
    int32_t rest = 0;
    const unsigned char* after = GVS_decode_varLONG(s.lineage, &rest);
    if (rest < 0) return kFail;
    length = static_cast<int32_t>(after - s.lineage) + rest;
  }
  if (put_i32(m, length) != 0) return kFail;
  return put(m, s.lineage, length);
}
// The block is bounded by the lineage it can describe: a varLONG per state of the lineage.
Part get_after(const Mover& m, STATE& s, int) {
  constexpr int32_t most = 5 * (1 << 20);
  int32_t length;
  s.lineage = nullptr;
  if (get_i32(m, &length) != 0 || length < 0) return Part::broken;
  if (length == 0) return Part::ok;
  if (length > most) {
    drop(m, length);
    return Part::refused;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length)));
  if (!block) {
    drop(m, length);
    return Part::no_memory;
  }
  if (get(m, block, length) != 0) {
    std::free(block);
    return Part::broken;
  }
  if (!GVS_lineage_block_ok(block, length)) {
    std::free(block);
    return Part::refused;
  }
  s.lineage = block;
  return Part::ok;
}
void release_after(STATE& s) {
  std::free(s.lineage);
  s.lineage = nullptr;
}

int put_after(const Mover& m, const GV_LOCATORINFO& l) {
  if (l.num_properties > 0 && (!l.property_names || !l.property_values)) return kFail;
  for (int32_t i = 0; i < l.num_properties; ++i) {
    if (write_string(m, l.property_names[i]) != 0 || write_string(m, l.property_values[i]) != 0) return kFail;
  }
  return 0;
}
// Names in 33-byte slots, values in 256-byte slots.
Part get_after(const Mover& m, GV_LOCATORINFO& l, int) {
  l.property_names = l.property_values = nullptr;
  const int32_t n = l.num_properties;
  if (n < 0) {  // no writer sends a negative count: nothing follows it
    l.num_properties = 0;
    return Part::refused;
  }
  if (n == 0) return Part::ok;
  char scratch_name[GV_LOCATOR_PROPERTY_NAME_SIZE];
  char scratch_value[GV_LOCATOR_PROPERTY_VALUE_SIZE];
  bool refused = n > GV_LOCATOR_MAX_PROPERTIES;
  bool no_memory = false;
  if (!refused && (GVS_allocate_string_array(&l.property_names, n, GV_LOCATOR_PROPERTY_NAME_SIZE) != 0 ||
                   GVS_allocate_string_array(&l.property_values, n, GV_LOCATOR_PROPERTY_VALUE_SIZE) != 0)) {
    release_after(l);
    refused = no_memory = true;
  }
  // A refused list is read to its end into scratch slots.
  bool broken = false;
  for (int32_t i = 0; i < n && !broken; ++i) {
    char* name = refused ? scratch_name : l.property_names[i];
    char* value = refused ? scratch_value : l.property_values[i];
    for (auto [slot, size] : {std::pair{name, GV_LOCATOR_PROPERTY_NAME_SIZE}, std::pair{value, GV_LOCATOR_PROPERTY_VALUE_SIZE}}) {
      const Part p = get_text(m, slot, size);
      broken = broken || p == Part::broken;
      refused = refused || dropped(p);
    }
  }
  if (broken || refused) {
    release_after(l);
    l.num_properties = 0;
    return broken ? Part::broken : no_memory ? Part::no_memory : Part::refused;
  }
  return Part::ok;
}
void release_after(GV_LOCATORINFO& l) {
  std::free(l.property_names);
  std::free(l.property_values);
  l.property_names = l.property_values = nullptr;
}

// Whether a record can go whole: checked for every record of a list before its first byte.
template <class Rec>
bool sendable(const Rec&) {
  return true;
}
bool sendable(const GV_LOCATORINFO& l) {
  return l.num_properties >= 0 && (l.num_properties == 0 || (l.property_names && l.property_values));
}
bool sendable(const STATE& s) {
  int32_t rest = 0;
  return !s.lineage || (GVS_decode_varLONG(s.lineage, &rest), rest >= 0);
}

// What a scratch record made for itself.
template <class Rec>
void release_scratch(Rec& r) {
  release_after(r);
  if constexpr (requires { r.coordref; }) {
    if (r.coordref) GmCoordRefFree(r.coordref);
    r.coordref = nullptr;
  }
}

// ---- single records and lists ----

template <class Rec>
int write_one(const Mover& m, const Rec* r, bool old = false) {
  if (!r || !sendable(*r) || put_image(m, r, old) != 0 || put_tail(m, *r, old) != 0) return kFail;
  return put_after(m, *r);
}

template <class Rec>
int read_one(const Mover& m, Rec* r, bool old = false) {
  if (!r) return kFail;
  const int follows = get_image(m, r, old);
  if (follows < 0) return kFail;
  const Part p = get_tail(m, *r, follows, old);
  if (p == Part::broken) return kFail;
  return status_of(worse(p, get_after(m, *r, follows)));
}

// Per record its image and tail; then the parts after the images.
template <class Rec>
int write_many(const Mover& m, const Rec* items, int32_t count, bool old = false) {
  if (count < 0 || (count > 0 && !items)) return kFail;
  for (int32_t i = 0; i < count; ++i)
    if (!sendable(items[i])) return kFail;
  if (put_i32(m, count) != 0) return kFail;
  for (int32_t i = 0; i < count; ++i)
    if (put_image(m, &items[i], old) != 0 || put_tail(m, items[i], old) != 0) return kFail;
  for (int32_t i = 0; i < count; ++i)
    if (put_after(m, items[i]) != 0) return kFail;
  return 0;
}

// Records beyond the capacity are read into scratch records and dropped, and the list answers
// -1 with the count it held. On a failure the parts this call allocated are freed.
template <class Rec>
int read_many(const Mover& m, Rec* items, int32_t capacity, int32_t* count, bool old = false) {
  int32_t n;
  if (!count || capacity < 0 || (capacity > 0 && !items)) return kFail;
  if (get_i32(m, &n) != 0 || n < 0) return kFail;
  std::vector<Rec> overflow;
  std::vector<int> follows;
  auto at = [&](int32_t i) -> Rec& { return i < capacity ? items[i] : overflow[static_cast<size_t>(i - capacity)]; };
  Part worst = n > capacity ? Part::refused : Part::ok;
  int32_t read = 0;
  for (; read < n; ++read) {
    if (read >= capacity) overflow.emplace_back();
    Rec& r = at(read);
    const int f = get_image(m, &r, old);
    if (f < 0) break;
    follows.push_back(f);
    const Part p = get_tail(m, r, f, old);
    if (p == Part::broken) break;
    worst = worse(worst, p);
  }
  if (read < n) worst = Part::broken;
  int32_t after = 0;
  for (; worst != Part::broken && after < n; ++after)
    worst = worse(worst, get_after(m, at(after), follows[static_cast<size_t>(after)]));
  for (Rec& r : overflow) release_scratch(r);
  if (worst != Part::ok) {
    for (int32_t i = 0; i < after && i < capacity; ++i) release_after(items[i]);
    return status_of(worst);
  }
  *count = n;
  return 0;
}

// ---- features ----

int report(const Mover& m, const char* step) {
  if (m.socket_error) std::fprintf(stderr, "%s: errno = %d\n", step, m.socket_error());
  return kFail;
}

// The points of a refused feature: each array is one write.
void drop_points(const Mover& m, int32_t n, int follows) {
  if (n <= 0 || n > GM_MAX_POINTS) return;
  drop(m, n * 8);
  if (follows & GVB_IMAGE_FOLLOWS_Z) drop(m, n * 4);
  if (follows & GVB_IMAGE_FOLLOWS_MEASURES) drop(m, n * 4);
}

// The z values or measures the sender has: into the shape's array, or read and dropped when the
// shape has none; a shape array the sender lacks is cleared.
int get_values(const Mover& m, int32_t* array, int32_t n, bool sent) {
  if (!sent) {
    if (array) std::memset(array, 0, sizeof(int32_t) * static_cast<size_t>(n));
    return 0;
  }
  if (array) return get(m, array, n * 4);
  drop(m, n * 4);
  return 0;
}

// ---- constructs ----

int put_construct(const Mover& m, const GV_SQL_CONSTRUCT* c) {
  const int32_t n = c ? c->num_tables : 0;
  if (n < 0 || (n > 0 && !c->tables)) return kFail;
  if (put_i32(m, n) != 0) return kFail;
  for (int32_t i = 0; i < n; ++i)
    if (write_string(m, c->tables[i]) != 0) return kFail;
  return write_string(m, c ? c->where_clause : nullptr);
}

// n names of the peer, each into a slot of the given size, room made as they arrive; a
// refused name (or a count beyond kMaxNames) is read and dropped, and so are the rest. Whole:
// 0 and *block (one block of GVS_allocate_string_array, null for none). Else the first refusal
// (GVB_SERVER_NO_MEMORY when memory ran out), *block null; *broken when the stream is out of step.
int get_name_slots(const Mover& m, int32_t n, int32_t slot, char*** block, bool* broken) {
  *block = nullptr;
  *broken = true;
  int status = n > kMaxNames ? kFail : 0;
  gvb::NameSlots arrived(slot);
  std::vector<char> scratch(static_cast<size_t>(slot));
  for (int32_t i = 0; i < n; ++i) {
    char* into = status == 0 ? arrived.next() : nullptr;
    if (status == 0 && !into) status = GVB_SERVER_NO_MEMORY;
    const Part p = get_text(m, into ? into : scratch.data(), slot);
    if (p == Part::broken) return kFail;
    if (status == 0 && dropped(p)) status = kFail;
  }
  *broken = false;
  return status == 0 ? arrived.finish(block) : status;
}

// Names in 194-byte slots, the clause allocated (-12 when memory runs out). *broken tells a
// failure that left the stream out of step from a refusal.
int get_construct(const Mover& m, GV_SQL_CONSTRUCT* c, bool* broken) {
  int32_t n;
  c->num_tables = 0;
  c->tables = nullptr;
  c->where_clause = nullptr;
  *broken = true;
  if (get_i32(m, &n) != 0 || n < 0) return kFail;
  const int status = get_name_slots(m, n, GV_SQL_TABLE_NAME_SIZE, &c->tables, broken);
  if (*broken) return kFail;
  const int rc = read_dynamic_string(m, &c->where_clause);
  *broken = rc == kFail;
  if (rc != 0 || status != 0) {
    GVS_construct_release(c);
    if (rc == GVB_READ_NO_MEMORY) return GVB_SERVER_NO_MEMORY;
    return rc != 0 ? kFail : status;
  }
  c->num_tables = n;
  return 0;
}

int get_construct(const Mover& m, GV_SQL_CONSTRUCT* c) {
  bool broken;
  return get_construct(m, c, &broken);
}

// A counted list of names into slots of one GVS_allocate_string_array block.
int put_names(const Mover& m, int32_t n, char* const* names) {
  if (n < 0 || (n > 0 && !names)) return kFail;
  if (put_i32(m, n) != 0) return kFail;
  for (int32_t i = 0; i < n; ++i)
    if (write_string(m, names[i]) != 0) return kFail;
  return 0;
}

int get_names(const Mover& m, int32_t* n_out, char*** names, int32_t slot, bool* broken) {
  int32_t n;
  *names = nullptr;
  *n_out = 0;
  *broken = true;
  if (get_i32(m, &n) != 0 || n < 0) return kFail;
  const int rc = get_name_slots(m, n, slot, names, broken);
  if (rc == 0) *n_out = n;
  return rc;
}

}  // namespace

// ---- features ----

int writef(const Mover& m, const GmShape* s) {
  if (!s || s->numofpts < 0 || (s->numofpts > 0 && !s->pts)) return kFail;
  if ((s->entity & 0xff) == GM_NIL && s->numofpts > 0) return GVS_INVALID_SHAPE;  // readers refuse it
  if (put_image(m, s) != 0) return report(m, "WRITE FEAT");
  const int32_t n = s->numofpts;
  if (n == 0) return 0;
  if (n > GM_MAX_POINTS) return kFail;
  if (put(m, s->pts, n * 8) != 0) return report(m, "WRITE XY PTS");
  if (s->z && put(m, s->z, n * 4) != 0) return report(m, "WRITE Z PTS");
  if (s->m && put(m, s->m, n * 4) != 0) return report(m, "WRITE M VALS");
  return 0;
}

namespace {

// The shape keeps its own arrays and reference. With allocate its arrays grow to the points;
// without, a feature with more points than the arrays hold is dropped. Either way the count is
// bounded by the geometry library's limit.
int read_feature(const Mover& m, GmShape* s, int allocate) {
  const int follows = get_image(m, s);
  if (follows < 0) return kFail;
  const int32_t n = s->numofpts;
  if (n == 0) return 0;
  const bool has_z = follows & GVB_IMAGE_FOLLOWS_Z;
  const bool has_m = follows & GVB_IMAGE_FOLLOWS_MEASURES;
  int refused = 0;
  if (n < 0 || n > GM_MAX_POINTS) return kFail;  // no writer sends such a count: nothing to take
  if ((s->entity & 0xff) == GM_NIL) {
    refused = GVS_INVALID_SHAPE;  // a nil shape has no points
  } else if (!allocate && (!s->pts || s->capacity < n)) {
    refused = kFail;
  }
  if (refused != 0) {
    drop_points(m, n, follows);
    return refused;
  }
  // With allocate the arrays grow as the points arrive, doubling from a first step, so a count
  // that announces more points than come takes no more room than what came; the z values and
  // measures follow all the points, which took twice their room.
  constexpr int32_t kFirstPoints = 1024;
  const auto refuse = [&](int rc, int32_t have) {  // the rest is taken, so the next value arrives intact
    drop(m, (n - have) * 8);
    if (has_z) drop(m, n * 4);
    if (has_m) drop(m, n * 4);
    return rc == GM_ERR_NO_MEMORY ? GVB_READ_NO_MEMORY : kFail;
  };
  for (int32_t have = 0; have < n;) {
    const int32_t next =
        !allocate ? n : have < kFirstPoints ? (n < kFirstPoints ? n : kFirstPoints) : (have > n - have ? n : 2 * have);
    const int rc = allocate ? GmsShapeAllocate(s, next, 0, 0) : 0;
    if (rc != 0) return refuse(rc, have);
    if (get(m, s->pts + have, (next - have) * 8) != 0) return kFail;
    have = next;
  }
  if (allocate && (has_z || has_m)) {
    if (const int rc = GmsShapeAllocate(s, n, has_z, has_m); rc != 0) return refuse(rc, n);
  }
  if (get_values(m, s->z, n, has_z) != 0 || get_values(m, s->m, n, has_m) != 0) return kFail;
  return 0;
}

}  // namespace

int readf(const Mover& m, GmShape* s, int allocate) {
  if (!s) return kFail;
  const int rc = read_feature(m, s, allocate);
  if (rc != 0) s->numofpts = 0;  // a feature that failed partway holds no points: never more than its arrays
  return rc;
}

int write_pt3d(const Mover& m, const POINT3D* p) { return put_image(m, p); }
int read_pt3d(const Mover& m, POINT3D* p) { return get_image(m, p) < 0 ? kFail : 0; }
int write_envp(const Mover& m, const GmEnvelope* e) { return put_image(m, e); }
int read_envp(const Mover& m, GmEnvelope* e) { return get_image(m, e) < 0 ? kFail : 0; }
int write_release(const Mover& m, const RELEASE* r) { return put_image(m, r); }

int read_release(const Mover& m, RELEASE* r, bool old) {
  if (!r) return kFail;
  if (!old) return get_image(m, r) < 0 ? kFail : 0;
  unsigned char image[GVB_IMAGE_RELEASE_OLD_SIZE];
  if (get(m, image, sizeof image) != 0) return kFail;
  return GVB_image_read_release_old(image, r) < 0 ? kFail : 0;
}

int write_layer(const Mover& m, const LAYER* l, bool old) { return write_one(m, l, old); }
int read_layer(const Mover& m, LAYER* l, bool old) { return read_one(m, l, old); }
int write_layer_list(const Mover& m, const LAYER* l, int32_t count, bool old) { return write_many(m, l, count, old); }
int read_layer_list(const Mover& m, LAYER* l, int32_t capacity, int32_t* count, bool old) {
  return read_many(m, l, capacity, count, old);
}

int write_coordref(const Mover& m, const GmCoordRef* c, bool old) { return c ? put_coordref(m, c, old) : kFail; }
int read_coordref(const Mover& m, GmCoordRef* c, bool old) { return c ? status_of(get_coordref(m, c, old)) : kFail; }

int write_construct(const Mover& m, const GV_SQL_CONSTRUCT* c) { return put_construct(m, c); }
int read_construct(const Mover& m, GV_SQL_CONSTRUCT* c) { return c ? get_construct(m, c) : kFail; }

int write_column_def(const Mover& m, int16_t count, const column_def* columns, bool old) {
  if (count < 0 || (count > 0 && !columns)) return kFail;
  if (write_short(m, count) != 0) return kFail;
  for (int16_t i = 0; i < count; ++i)
    if (put_image(m, &columns[i], old) != 0) return kFail;
  return 0;
}

int read_column_def(const Mover& m, int16_t* count, column_def** columns, bool old) {
  int16_t n;
  if (!count || !columns) return kFail;
  *columns = nullptr;
  *count = 0;
  if (read_short(m, &n) != 0 || n < 0) return kFail;
  if (n == 0) return 0;
  auto* read = static_cast<column_def*>(std::calloc(static_cast<size_t>(n), sizeof(column_def)));
  column_def scratch{};
  for (int16_t i = 0; i < n; ++i) {
    if (get_image(m, read ? &read[i] : &scratch, old) < 0) {
      std::free(read);
      return kFail;
    }
  }
  if (!read) return GVB_READ_NO_MEMORY;
  *columns = read;
  *count = n;
  return 0;
}

// Images with the compiled relation texts of method-16 filters, then each shape filter's shape and
// reference.
int write_filter_array(const Mover& m, int16_t count, const GVS_SEARCH_FILTER* filters, bool old) {
  if (count < 0 || (count > 0 && !filters)) return kFail;
  for (int16_t i = 0; i < count; ++i) {
    if (filters[i].filter_type != GV_SHAPE_FILTER) continue;
    const GmShape* s = filters[i].shape;
    if (!s || s->numofpts < 0 || (s->numofpts > 0 && !s->pts)) return kFail;
  }
  if (write_short(m, count) != 0) return kFail;
  for (int16_t i = 0; i < count; ++i) {
    const GVS_SEARCH_FILTER& f = filters[i];
    if (put_image(m, &f, old) != 0) return kFail;
    if (!old && f.method == SM_CBM && f.compiled_relation && f.compiled_relation[0] &&
        write_string(m, f.compiled_relation) != 0)
      return kFail;
  }
  for (int16_t i = 0; i < count; ++i) {
    const GVS_SEARCH_FILTER& f = filters[i];
    if (f.filter_type != GV_SHAPE_FILTER) continue;
    if (writef(m, f.shape) != 0 || put_coordref(m, f.shape->coordref, old) != 0) return kFail;
  }
  return 0;
}

// One block: the filters, then a 256-byte text slot per filter. Each shape filter's shape is
// made with its own reference (freed with GmShapeFree). A filter refused in step answers its own
// status: a relation text longer than its slot -217 (no compiled text is), a refused shape the
// shape's; anything else refused -1.
int read_filter_array(const Mover& m, int16_t* count, GVS_SEARCH_FILTER** filters, bool old) {
  constexpr size_t text_size = 256;
  int16_t n;
  if (!count || !filters) return kFail;
  *filters = nullptr;
  *count = 0;
  if (read_short(m, &n) != 0 || n < 0) return kFail;
  const size_t records = sizeof(GVS_SEARCH_FILTER) * static_cast<size_t>(n);
  auto* block = static_cast<unsigned char*>(std::calloc(records + text_size * static_cast<size_t>(n) + 1, 1));
  if (!block) return GVB_READ_NO_MEMORY;
  auto* read = reinterpret_cast<GVS_SEARCH_FILTER*>(block);
  auto release = [&] {
    for (int16_t i = 0; i < n; ++i)
      if (read[i].filter_type == GV_SHAPE_FILTER) GmShapeFree(read[i].shape);
    std::free(block);
  };
  int refused = 0;  // the first refusal's status
  const auto note = [&](int status) {
    if (refused == 0) refused = status;
  };
  for (int16_t i = 0; i < n; ++i) {
    GVS_SEARCH_FILTER& f = read[i];
    const int follows = get_image(m, &f, old);
    // A shape filter's slot holds the sender's pointer until its shape is read here.
    if (f.filter_type == GV_SHAPE_FILTER) f.shape = nullptr;
    if (follows < 0) {
      release();
      return kFail;
    }
    f.relation_text = reinterpret_cast<char*>(block + records + text_size * static_cast<size_t>(i));
    f.compiled_relation = nullptr;
    if (follows & GVB_IMAGE_FOLLOWS_TEXT) {
      const Part p = get_text(m, f.relation_text, static_cast<int32_t>(text_size));
      if (p == Part::broken) {
        release();
        return kFail;
      }
      if (dropped(p)) note(GVS_RELATION_NOT_COMPILED);
    }
  }
  for (int16_t i = 0; i < n; ++i) {
    GVS_SEARCH_FILTER& f = read[i];
    if (f.filter_type != GV_SHAPE_FILTER) continue;
    GmShape* shape = nullptr;
    if (GmShapeCreate(nullptr, &shape) != 0) {
      release();
      return GVB_READ_NO_MEMORY;  // the rest cannot be read without a shape
    }
    f.shape = shape;
    const int rc = readf(m, shape, 1);
    if (rc == kFail) {
      release();
      return kFail;
    }
    if (rc != 0) note(rc);
    const Part p = get_owned_coordref(m, &shape->coordref, old);
    if (p == Part::broken) {
      release();
      return kFail;
    }
    if (dropped(p)) note(status_of(p));
  }
  if (refused != 0) {
    release();
    return refused;
  }
  *filters = read;
  *count = n;
  return 0;
}

int write_query_info(const Mover& m, const GV_QUERYINFO* q) {
  if (!q) return GVS_INVALID_QUERYINFO;
  if (put_names(m, q->num_columns, q->columns) != 0 || put_construct(m, q->construct) != 0 ||
      put_i32(m, q->query_type) != 0 || write_string(m, q->by_clause) != 0 ||
      put_names(m, q->num_hints, q->hints) != 0 || write_string(m, q->logfile) != 0)
    return kFail;
  return put_i32(m, q->entity_type);
}

// Every part is read even after one was refused, so the stream stays in step; then what this
// call allocated is freed again and the first refusal answers.
int read_query_info(const Mover& m, GV_QUERYINFO* q) {
  if (!q) return GVS_INVALID_QUERYINFO;
  q->num_columns = q->num_hints = 0;
  q->columns = q->hints = nullptr;
  q->construct = nullptr;
  q->by_clause = q->logfile = nullptr;
  bool broken = false;
  int first = 0;
  auto note = [&](int rc) {
    if (rc != 0 && first == 0) first = rc == GVB_READ_NO_MEMORY ? GVB_SERVER_NO_MEMORY : rc;
  };
  auto clause = [&](char** text) {
    const int rc = read_dynamic_string(m, text);
    broken = rc == kFail;
    note(rc);
  };
  note(get_names(m, &q->num_columns, &q->columns, GV_QUERYINFO_COLUMN_SIZE, &broken));
  if (!broken) {
    auto* c = static_cast<GV_SQL_CONSTRUCT*>(std::calloc(1, sizeof(GV_SQL_CONSTRUCT)));
    GV_SQL_CONSTRUCT scratch{};
    const int rc = get_construct(m, c ? c : &scratch, &broken);
    if (!c) {
      GVS_construct_release(&scratch);
      note(kFail);
    } else if (rc != 0) {
      std::free(c);
      note(rc);
    } else {
      q->construct = c;
    }
  }
  if (!broken) broken = get_i32(m, &q->query_type) != 0;
  if (!broken) clause(&q->by_clause);
  if (!broken) note(get_names(m, &q->num_hints, &q->hints, GV_QUERYINFO_HINT_SIZE, &broken));
  if (!broken) clause(&q->logfile);
  if (!broken) broken = get_i32(m, &q->entity_type) != 0;
  if (broken || first != 0) {
    GVS_queryinfo_release(q);
    return broken ? kFail : first;
  }
  return 0;
}

int write_si_stats(const Mover& m, const S_INDEX_STATS* s) { return put_image(m, s); }
int read_si_stats(const Mover& m, S_INDEX_STATS* s) { return get_image(m, s) < 0 ? kFail : 0; }
int write_layer_stats(const Mover& m, const LAYER_STATS* s) { return put_image(m, s); }
int read_layer_stats(const Mover& m, LAYER_STATS* s) { return get_image(m, s) < 0 ? kFail : 0; }

// The image and, with a positive count, the band numbers in one write.
int write_rasconstraint(const Mover& m, const GV_RASCONSTRAINT* c) {
  if (!GVS_rasconstraint_sendable(c)) return kFail;
  if (put_image(m, c) != 0) return kFail;
  return c->num_bands > 0 ? put(m, c->bands, c->num_bands * 4) : 0;
}

int read_rasconstraint(const Mover& m, GV_RASCONSTRAINT** out) {
  if (!out) return kFail;
  *out = nullptr;
  auto* c = static_cast<GV_RASCONSTRAINT*>(std::calloc(1, sizeof(GV_RASCONSTRAINT)));
  GV_RASCONSTRAINT scratch{};
  const int follows = get_image(m, c ? c : &scratch);
  if (follows < 0) {
    std::free(c);
    return kFail;
  }
  const int32_t n = c ? c->num_bands : scratch.num_bands;
  const bool bands = follows & GVB_IMAGE_FOLLOWS_BANDS;
  // As the writer sends it: all bands (-1), none, or a list of the count that follows.
  if (n < GV_RASCONSTRAINT_ALL_BANDS || (n > 0 && !bands)) {
    std::free(c);
    return kFail;
  }
  if (!c || (bands && n > GV_RASCONSTRAINT_MAX_BANDS)) {
    if (bands && n <= GV_RASCONSTRAINT_MAX_BANDS) drop(m, n * 4);
    std::free(c);
    return c ? kFail : GVB_READ_NO_MEMORY;
  }
  if (bands) {
    c->bands = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(n)));
    if (!c->bands) {
      drop(m, n * 4);
      std::free(c);
      return GVB_READ_NO_MEMORY;
    }
    if (get(m, c->bands, n * 4) != 0) {
      GVS_rasconstraint_free(c);
      return kFail;
    }
  }
  *out = c;
  return 0;
}

int write_index_def(const Mover& m, int16_t count, const GV_INDEX_DEF* defs) {
  if (count < 0 || (count > 0 && !defs)) return kFail;
  for (int16_t i = 0; i < count; ++i) {
    const GV_INDEX_DEF& d = defs[i];
    if (d.num_columns < 0 || (d.num_columns > 0 && (!d.columns || !d.ascending))) return kFail;
  }
  if (write_short(m, count) != 0) return kFail;
  for (int16_t i = 0; i < count; ++i) {
    const GV_INDEX_DEF& d = defs[i];
    if (write_short(m, d.num_columns) != 0) return kFail;
    for (int16_t k = 0; k < d.num_columns; ++k)
      if (write_string(m, d.columns[k]) != 0 || put_i32(m, d.ascending[k]) != 0) return kFail;
    char name[GV_INDEX_NAME_SIZE + 1] = {};
    std::memcpy(name, d.name, strnlen(d.name, GV_INDEX_NAME_SIZE - 1));
    if (write_string(m, name) != 0 || put_i32(m, d.unique) != 0) return kFail;
  }
  return 0;
}

// Column names in 33-byte slots; a refused definition is read to its end and the whole list
// answers -1.
int read_index_def(const Mover& m, int16_t* count, GV_INDEX_DEF** out) {
  int16_t n;
  if (!count || !out) return kFail;
  *out = nullptr;
  *count = 0;
  if (read_short(m, &n) != 0 || n < 0) return kFail;
  auto* defs = static_cast<GV_INDEX_DEF*>(std::calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(GV_INDEX_DEF)));
  bool refused = !defs;
  int status = defs ? kFail : GVB_READ_NO_MEMORY;
  char scratch_name[GV_INDEX_COLUMN_SIZE];
  for (int16_t i = 0; i < n; ++i) {
    GV_INDEX_DEF scratch{};
    GV_INDEX_DEF& d = defs ? defs[i] : scratch;
    int16_t k;
    if (read_short(m, &k) != 0 || k < 0) {
      GVS_index_defs_free(n, defs);
      return kFail;
    }
    bool own = !refused;
    if (own && k > 0) {
      d.ascending = static_cast<int32_t*>(std::calloc(static_cast<size_t>(k), sizeof(int32_t)));
      if (!d.ascending || GVS_allocate_string_array(&d.columns, k, GV_INDEX_COLUMN_SIZE) != 0) {
        own = false;
        refused = true;
        status = GVB_READ_NO_MEMORY;
      }
    }
    for (int16_t c = 0; c < k; ++c) {
      int32_t flag = 0;
      const Part p = get_text(m, own ? d.columns[c] : scratch_name, GV_INDEX_COLUMN_SIZE);
      if (p == Part::broken || get_i32(m, &flag) != 0) {
        GVS_index_defs_free(n, defs);
        return kFail;
      }
      if (dropped(p)) refused = true;
      if (own) d.ascending[c] = flag;
    }
    d.num_columns = k;
    int32_t unique = 0;
    const Part p = get_text(m, d.name, GV_INDEX_NAME_SIZE);
    if (p == Part::broken || get_i32(m, &unique) != 0) {
      GVS_index_defs_free(n, defs);
      return kFail;
    }
    if (dropped(p)) refused = true;
    d.unique = unique;
    if (&d == &scratch) {
      std::free(scratch.columns);
      std::free(scratch.ascending);
    }
  }
  if (refused) {
    GVS_index_defs_free(n, defs);
    return status;
  }
  *out = defs;
  *count = n;
  return 0;
}

#define NATIVE_RECORD(Rec, name)                                                        \
  int write_##name(const Mover& m, const Rec* r) { return write_one(m, r); }            \
  int read_##name(const Mover& m, Rec* r) { return read_one(m, r); }
#define NATIVE_LIST(Rec, name)                                                                          \
  int write_##name##_list(const Mover& m, const Rec* r, int32_t count) { return write_many(m, r, count); } \
  int read_##name##_list(const Mover& m, Rec* r, int32_t capacity, int32_t* count) {                    \
    return read_many(m, r, capacity, count);                                                            \
  }
NATIVE_RECORD(METADATA, metadata)
NATIVE_LIST(METADATA, metadata)
NATIVE_RECORD(REGISTRATION, registration)
NATIVE_LIST(REGISTRATION, registration)
NATIVE_RECORD(RASTERCOLUMN, rastercolumn)
NATIVE_LIST(RASTERCOLUMN, rastercolumn)
NATIVE_RECORD(RASTERBAND, rasterband)
NATIVE_LIST(RASTERBAND, rasterband)
NATIVE_RECORD(RASTER, raster)
NATIVE_RECORD(RASTERATTR, rasterattr)
NATIVE_RECORD(STATE, state)
NATIVE_LIST(STATE, state)
NATIVE_RECORD(VERSION, version)
NATIVE_LIST(VERSION, version)
NATIVE_RECORD(LOGFILE, logfile)
NATIVE_LIST(LOGFILE, logfile)
NATIVE_RECORD(GV_SPATIALREF, spatialref)
NATIVE_LIST(GV_SPATIALREF, spatialref)
NATIVE_RECORD(GV_LOCATORINFO, locator)
NATIVE_LIST(GV_LOCATORINFO, locator)
NATIVE_RECORD(GV_OBJECT_LOCK, object_lock)
NATIVE_LIST(GV_OBJECT_LOCK, object_lock)
NATIVE_LIST(GV_LAYER_LOCKS, layer_locks)
NATIVE_LIST(GV_TABLE_LOCK, table_lock)
NATIVE_LIST(GV_VERSION_LOCK, version_lock)
#undef NATIVE_RECORD
#undef NATIVE_LIST

}  // namespace gvb::native

// ---- the socket transport's structure operations ----

namespace native = gvb::native;

#define SO_OP(unused, call) \
  { return t ? native::call : GVB_CHANNEL_FAILURE; }

extern "C" {

int SO_writef(so_transport* t, const GmShape* s) SO_OP(writef, writef(SO_mover(t), s))
int SO_readf(so_transport* t, GmShape* s, int allocate) SO_OP(readf, readf(SO_mover(t), s, allocate))
int SO_write_pt3d(so_transport* t, const POINT3D* p) SO_OP(, write_pt3d(SO_mover(t), p))
int SO_read_pt3d(so_transport* t, POINT3D* p) SO_OP(, read_pt3d(SO_mover(t), p))
int SO_write_envp(so_transport* t, const GmEnvelope* e) SO_OP(, write_envp(SO_mover(t), e))
int SO_read_envp(so_transport* t, GmEnvelope* e) SO_OP(, read_envp(SO_mover(t), e))
int SO_write_release(so_transport* t, const RELEASE* r) SO_OP(, write_release(SO_mover(t), r))
int SO_read_release(so_transport* t, RELEASE* r) SO_OP(, read_release(SO_mover(t), r, false))
int SO_read_release_old(so_transport* t, RELEASE* r) SO_OP(, read_release(SO_mover(t), r, true))
int SO_write_layer(so_transport* t, const LAYER* l, int old) SO_OP(, write_layer(SO_mover(t), l, old != 0))
int SO_read_layer(so_transport* t, LAYER* l, int old) SO_OP(, read_layer(SO_mover(t), l, old != 0))
int SO_write_layer_list(so_transport* t, const LAYER* l, int32_t n, int old)
    SO_OP(, write_layer_list(SO_mover(t), l, n, old != 0))
int SO_read_layer_list(so_transport* t, LAYER* l, int32_t cap, int32_t* n, int old)
    SO_OP(, read_layer_list(SO_mover(t), l, cap, n, old != 0))
int SO_write_coordref(so_transport* t, const GmCoordRef* c, int old) SO_OP(, write_coordref(SO_mover(t), c, old != 0))
int SO_read_coordref(so_transport* t, GmCoordRef* c, int old) SO_OP(, read_coordref(SO_mover(t), c, old != 0))
int SO_write_construct(so_transport* t, const GV_SQL_CONSTRUCT* c) SO_OP(, write_construct(SO_mover(t), c))
int SO_read_construct(so_transport* t, GV_SQL_CONSTRUCT* c) SO_OP(, read_construct(SO_mover(t), c))
int SO_write_column_def(so_transport* t, int16_t n, const column_def* c, int old)
    SO_OP(, write_column_def(SO_mover(t), n, c, old != 0))
int SO_read_column_def(so_transport* t, int16_t* n, column_def** c, int old)
    SO_OP(, read_column_def(SO_mover(t), n, c, old != 0))
int SO_write_filter_array(so_transport* t, int16_t n, const GVS_SEARCH_FILTER* f, int old)
    SO_OP(, write_filter_array(SO_mover(t), n, f, old != 0))
int SO_read_filter_array(so_transport* t, int16_t* n, GVS_SEARCH_FILTER** f, int old)
    SO_OP(, read_filter_array(SO_mover(t), n, f, old != 0))
int SO_write_query_info(so_transport* t, const GV_QUERYINFO* q) SO_OP(, write_query_info(SO_mover(t), q))
int SO_read_query_info(so_transport* t, GV_QUERYINFO* q) SO_OP(, read_query_info(SO_mover(t), q))
int SO_write_gv_si_stats(so_transport* t, const S_INDEX_STATS* s) SO_OP(, write_si_stats(SO_mover(t), s))
int SO_read_gv_si_stats(so_transport* t, S_INDEX_STATS* s) SO_OP(, read_si_stats(SO_mover(t), s))
int SO_write_gv_layer_stats(so_transport* t, const LAYER_STATS* s) SO_OP(, write_layer_stats(SO_mover(t), s))
int SO_read_gv_layer_stats(so_transport* t, LAYER_STATS* s) SO_OP(, read_layer_stats(SO_mover(t), s))
int SO_write_rasconstraint(so_transport* t, const GV_RASCONSTRAINT* c) SO_OP(, write_rasconstraint(SO_mover(t), c))
int SO_read_rasconstraint(so_transport* t, GV_RASCONSTRAINT** c) SO_OP(, read_rasconstraint(SO_mover(t), c))
int SO_write_index_def(so_transport* t, int16_t n, const GV_INDEX_DEF* d) SO_OP(, write_index_def(SO_mover(t), n, d))
int SO_read_index_def(so_transport* t, int16_t* n, GV_INDEX_DEF** d) SO_OP(, read_index_def(SO_mover(t), n, d))

#define SO_RECORD(Rec, so_name, name)                                                                  \
  int SO_write_##so_name(so_transport* t, const Rec* r) SO_OP(, write_##name(SO_mover(t), r))          \
  int SO_read_##so_name(so_transport* t, Rec* r) SO_OP(, read_##name(SO_mover(t), r))
#define SO_LIST(Rec, so_name, name)                                                                    \
  int SO_write_##so_name##_list(so_transport* t, const Rec* r, int32_t n)                              \
      SO_OP(, write_##name##_list(SO_mover(t), r, n))                                                  \
  int SO_read_##so_name##_list(so_transport* t, Rec* r, int32_t cap, int32_t* n)                       \
      SO_OP(, read_##name##_list(SO_mover(t), r, cap, n))
SO_LIST(GV_LAYER_LOCKS, gv_layer_locks, layer_locks)
SO_RECORD(METADATA, metadata, metadata)
SO_LIST(METADATA, metadata, metadata)
SO_RECORD(REGISTRATION, registration, registration)
SO_LIST(REGISTRATION, registration, registration)
SO_RECORD(RASTERCOLUMN, rastercolumn, rastercolumn)
SO_LIST(RASTERCOLUMN, rastercolumn, rastercolumn)
SO_RECORD(RASTERBAND, rasterband, rasterband)
SO_LIST(RASTERBAND, rasterband, rasterband)
SO_RECORD(RASTER, raster, raster)
SO_RECORD(RASTERATTR, rasterattr, rasterattr)
SO_RECORD(STATE, state, state)
SO_LIST(STATE, state, state)
SO_RECORD(VERSION, version, version)
SO_LIST(VERSION, version, version)
SO_RECORD(LOGFILE, logfile, logfile)
SO_LIST(LOGFILE, logfile, logfile)
SO_LIST(GV_TABLE_LOCK, gv_table_lock, table_lock)
SO_RECORD(GV_SPATIALREF, spatialref, spatialref)
SO_LIST(GV_SPATIALREF, spatialref, spatialref)
SO_RECORD(GV_LOCATORINFO, locator, locator)
SO_LIST(GV_LOCATORINFO, locator, locator)
SO_RECORD(GV_OBJECT_LOCK, object_lock, object_lock)
SO_LIST(GV_OBJECT_LOCK, object_lock, object_lock)
SO_LIST(GV_VERSION_LOCK, gv_version_lock, version_lock)

}  // extern "C"
