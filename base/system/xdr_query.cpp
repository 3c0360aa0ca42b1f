// XDR forms of constructs, query descriptions, raster constraints, index definitions and
// locators, and the list readers into the caller's array (see xdr_query.h).
#include "system/xdr_query.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "system/cfeature.h"
#include "system/gvs_filter.h"
#include "system/xdr_channel_records.h"
#include "system/xdr_fields.h"
#include "system/xdr_framing.h"
#include "system/xdr_geometry.h"
#include "system/xdr_records.h"

using namespace gvb::xdr;

namespace {

// Sends constructs, query descriptions, raster constraints, index definitions and locators as
// single records on an XDR channel, and reads them and several other lists back. Writers hand a
// lambda to write_whole, which runs it on a sizing stream and then on the channel, so it must give
// the same bytes twice. Readers run a lambda inside read_record that returns 0 or a status. A
// count or length from the stream is checked before it is used to size or fill memory. A
// construct, query, constraint, index array or locator that fails part way gives back what it had
// allocated.
constexpr int kFail = GVB_CHANNEL_FAILURE;
// Largest name count the readers take: 32767 passes, 32768 is refused.
constexpr int32_t kMaxNames = 32767;

// A text of at most bound characters; a null text goes as the empty one, a longer one fails.
bool put_text(XDR* x, const char* text, u_int bound) {
  // strnlen looks one character past the bound and no further, so an overlong text is noticed
  // without walking to its end. With bound 31, a text of 31 characters gives 31 and passes; one of
  // 40 gives 32 and fails. The cast comes first so that the addition is done in size_t.
  u_int length = text ? static_cast<u_int>(strnlen(text, static_cast<size_t>(bound) + 1)) : 0;
  if (length > bound) return false;
  // A count, then the bytes padded to a multiple of four: the layout fixed_string decodes. The
  // const_cast only satisfies the signature of xdr_opaque, since encoding just reads the buffer.
  return xdr_u_int(x, &length) && xdr_opaque(x, const_cast<char*>(text ? text : ""), length);
}

// long L (strlen + 1, 0 for none) and L bytes; the older form sends each byte as an int.
bool put_clause(XDR* x, const char* text, bool old_form) {
  // An empty text counts as none, so the reader gives null for it. Otherwise the terminator is
  // included: "A=1" gives 4, which takes 4 + 4 = 8 bytes in the newer form and 4 + 4 * 4 = 20 in
  // the older one.
  const size_t n = text && text[0] ? std::strlen(text) + 1 : 0;
  // The length travels as a signed 32-bit number and get_clause refuses negative ones, so a larger
  // size must not reach the cast.
  if (n > static_cast<size_t>(INT32_MAX)) return false;
  int32_t length = static_cast<int32_t>(n);
  if (!i32(x, length)) return false;
  if (!old_form) return xdr_opaque(x, const_cast<char*>(text ? text : ""), static_cast<u_int>(length));
  for (int32_t i = 0; i < length; ++i) {
    // xdr_const_char needs a writable character, hence the copy.
    char c = text[i];
    if (!xdr_const_char(x, &c)) return false;
  }
  return true;
}

// A status: 0, -1, or no_memory when the clause cannot be held. The clause grows with the bytes
// that arrive and always ends with a terminator.
int get_clause(XDR* x, char** text, bool old_form, int no_memory) {
  int32_t length = 0;
  *text = nullptr;
  if (!i32(x, length) || length < 0) return kFail;
  // No clause leaves the pointer null; no empty string is allocated for it.
  if (length == 0) return 0;
  if (!old_form) {
    int rc = 0;
    *text = read_grown(x, static_cast<u_int>(length), 1, &rc);
    // read_grown has its own out-of-memory status. It is translated to the one the caller asked
    // for, and other statuses pass through unchanged.
    return rc == GVB_READ_NO_MEMORY ? no_memory : rc;
  }
  // The length is only a claim until the characters have come, so they gather in a vector and the
  // malloc block handed to the caller is made at the end, when its true size is known.
  std::vector<char> bytes;
  for (int32_t i = 0; i < length; ++i) {
    char c = 0;
    if (!xdr_const_char(x, &c)) return kFail;
    bytes.push_back(c);
  }
  // Added whether or not the sender included its own terminator, so the block may end in two
  // zeros.
  bytes.push_back('\0');
  *text = static_cast<char*>(std::malloc(bytes.size()));
  if (!*text) return no_memory;
  std::memcpy(*text, bytes.data(), bytes.size());
  return 0;
}

// A null construct goes as zero tables and no clause. A name over name_bound stops the encoding in
// the middle, which is why this runs under write_whole, where the sizing pass meets the failure
// first.
bool put_construct(XDR* x, const GV_SQL_CONSTRUCT* c, u_int name_bound, bool old_form) {
  int32_t n = c ? c->num_tables : 0;
  if (n < 0 || (n > 0 && !c->tables) || !i32(x, n)) return false;
  for (int32_t i = 0; i < n; ++i)
    if (!put_text(x, c->tables[i], name_bound)) return false;
  return put_clause(x, c ? c->where_clause : nullptr, old_form);
}

// n names into slots of slot bytes, at most bound characters each, room made as they arrive:
// 0 and one block of GVS_allocate_string_array (null for none), else a status and none.
int get_name_slots(XDR* x, int32_t n, char*** names, int32_t slot, u_int bound) {
  *names = nullptr;
  // Slots are made one by one rather than from the count: 32767 hints of 1024 bytes would claim
  // almost 32 MiB before a single name had been read.
  gvb::NameSlots arrived(slot);
  for (int32_t i = 0; i < n; ++i) {
    char* into = arrived.next();
    if (!into) return GVB_SERVER_NO_MEMORY;
    // The longest name taken is the smaller of bound and slot - 1. A stand-alone construct has
    // 194-byte slots and bound 161, so 161 characters is its limit.
    if (!fixed_string(x, into, static_cast<size_t>(slot), bound)) return kFail;
  }
  return arrived.finish(names);
}

// Names into slots of slot bytes, at most bound characters each.
int get_construct(XDR* x, GV_SQL_CONSTRUCT* c, size_t slot, u_int bound, bool old_form) {
  // The reset below drops whatever the construct held without freeing it, so a reused construct
  // has to be released before it is passed in.
  int32_t n = 0;
  *c = GV_SQL_CONSTRUCT{};
  if (!i32(x, n) || n < 0 || n > kMaxNames) return kFail;
  int rc = get_name_slots(x, n, &c->tables, static_cast<int32_t>(slot), bound);
  if (rc != 0) return rc;
  rc = get_clause(x, &c->where_clause, old_form, GVB_SERVER_NO_MEMORY);
  // The names are already held at this point, so a failed clause has to release them; a failed
  // name read above has left nothing to release.
  if (rc != 0) {
    GVS_construct_release(c);
    return rc;
  }
  // Set last: the count stays 0 until both the names and the clause are in.
  c->num_tables = n;
  return 0;
}

// Writes the layout get_names reads. A count of 0 needs no array, a positive one without an array
// is refused.
bool put_names(XDR* x, int32_t n, char* const* names, u_int bound) {
  if (n < 0 || (n > 0 && !names) || !i32(x, n)) return false;
  for (int32_t i = 0; i < n; ++i)
    if (!put_text(x, names[i], bound)) return false;
  return true;
}

// The count is stored only once the names are held. If the count itself is refused, neither output
// is touched, so callers empty both beforehand as XDR_read_query_info does.
int get_names(XDR* x, int32_t* count, char*** names, int32_t slot, u_int bound) {
  int32_t n = 0;
  if (!i32(x, n) || n < 0 || n > kMaxNames) return kFail;
  const int rc = get_name_slots(x, n, names, slot, bound);
  if (rc == 0) *count = n;
  return rc;
}

// ---- locators ----

bool locator_item(XDR* x, GV_LOCATORINFO& l) {
  if (!i32(x, l.id) || !fixed_string(x, l.name, 32) || !fixed_string(x, l.owner, 32) ||
      !fixed_string(x, l.category, 32) || !i32(x, l.type) || !fixed_string(x, l.description, 64))
    return false;
  // Both directions share the fields above and part here, because encoding sends the caller's
  // arrays while decoding builds its own. On a decode p is overwritten from the stream.
  int32_t p = l.num_properties;
  if (x->x_op == XDR_ENCODE) {
    if (p < 0 || (p > 0 && (!l.property_names || !l.property_values)) || !i32(x, p)) return false;
    // Properties travel as pairs, a name and then its value, not as two separate lists.
    for (int32_t i = 0; i < p; ++i)
      if (!put_text(x, l.property_names[i], GV_LOCATOR_PROPERTY_NAME_SIZE - 1) ||
          !put_text(x, l.property_values[i], GV_LOCATOR_PROPERTY_VALUE_SIZE - 1))
        return false;
    return true;
  }
  // Old pointers are dropped without being freed, so the release calls below act only on blocks
  // made in this call.
  l.num_properties = 0;
  l.property_names = l.property_values = nullptr;
  if (!i32(x, p) || p < 0 || p > GV_LOCATOR_MAX_PROPERTIES) return false;
  if (p == 0) return true;
  if (GVS_allocate_string_array(&l.property_names, p, GV_LOCATOR_PROPERTY_NAME_SIZE) != 0 ||
      GVS_allocate_string_array(&l.property_values, p, GV_LOCATOR_PROPERTY_VALUE_SIZE) != 0) {
    GVS_locator_release(&l);
    return false;
  }
  for (int32_t i = 0; i < p; ++i) {
    // The bound equals the slot size, but fixed_string also refuses a length that leaves no room
    // for the terminator. The real limit is therefore size - 1 characters, the same as the
    // writer's.
    if (!fixed_string(x, l.property_names[i], GV_LOCATOR_PROPERTY_NAME_SIZE, GV_LOCATOR_PROPERTY_NAME_SIZE) ||
        !fixed_string(x, l.property_values[i], GV_LOCATOR_PROPERTY_VALUE_SIZE, GV_LOCATOR_PROPERTY_VALUE_SIZE)) {
      GVS_locator_release(&l);
      return false;
    }
  }
  l.num_properties = p;
  return true;
}

// ---- index definitions ----

bool put_index(XDR* x, const GV_INDEX_DEF& d) {
  // Each column goes as its name and its ascending flag, followed after the last one by the index
  // name and the unique flag. get_index depends on this order.
  int16_t k = d.num_columns;
  if (k < 0 || (k > 0 && (!d.columns || !d.ascending)) || !i16(x, k)) return false;
  for (int16_t c = 0; c < k; ++c) {
    int flag = d.ascending[c];
    if (!put_text(x, d.columns[c], GV_INDEX_COLUMN_SIZE - 1) || !xdr_int(x, &flag)) return false;
  }
  // The definition is const while fixed_string takes a writable field, so the name goes through a
  // local copy.
  char name[GV_INDEX_NAME_SIZE];
  std::memcpy(name, d.name, sizeof name);
  int unique = d.unique;
  return fixed_string(x, name, GV_INDEX_NAME_SIZE) && xdr_int(x, &unique);
}

// Expects a zeroed definition. On failure the arrays made so far stay in it, and
// XDR_read_index_def frees them together with the whole list.
bool get_index(XDR* x, GV_INDEX_DEF& d) {
  int16_t k = 0;
  if (!i16(x, k) || k < 0) return false;
  if (k > 0) {
    d.ascending = static_cast<int32_t*>(std::calloc(static_cast<size_t>(k), sizeof(int32_t)));
    if (!d.ascending || GVS_allocate_string_array(&d.columns, k, GV_INDEX_COLUMN_SIZE) != 0) return false;
  }
  // Set only when both arrays exist, so a definition that failed to allocate does not claim
  // columns it lacks.
  d.num_columns = k;
  for (int16_t c = 0; c < k; ++c) {
    int flag = 0;
    if (!fixed_string(x, d.columns[c], GV_INDEX_COLUMN_SIZE, GV_INDEX_COLUMN_SIZE) || !xdr_int(x, &flag)) return false;
    d.ascending[c] = flag;
  }
  int unique = 0;
  if (!fixed_string(x, d.name, GV_INDEX_NAME_SIZE) || !xdr_int(x, &unique)) return false;
  d.unique = unique;
  return true;
}

// ---- lists into the caller's array ----

template <typename Rec>
using Routine = bool_t (*)(XDR*, Rec*);

// Reads a count and then that many records through each, which returns 0 or a status. The count
// must fit both the list's own limit and the caller's room: with capacity 10, a list of 11 is
// refused before an item is touched. The caller's count is set after the last item, so on a
// failure it is unchanged although earlier items may have been overwritten.
template <typename Rec, typename Each>
int read_into(XDR* ch, Rec* items, int32_t capacity, int32_t* count, int32_t most, Each&& each) {
  if (!count || capacity < 0 || (capacity > 0 && !items)) return kFail;
  return read_record(ch, [&](XDR* s) {
    int32_t n = 0;
    if (!i32(s, n) || n < 0 || n > most || n > capacity) return kFail;
    for (int32_t i = 0; i < n; ++i)
      if (int rc = each(s, items[i]); rc != 0) return rc;
    *count = n;
    return 0;
  });
}

// Adapts a bool_t record routine to the status read_into works with.
template <typename Rec>
int read_plain_into(XDR* ch, Rec* items, int32_t capacity, int32_t* count, int32_t most, Routine<Rec> routine) {
  return read_into(ch, items, capacity, count, most, [&](XDR* s, Rec& r) { return status(routine(s, &r)); });
}

// Reads into the layer's own coordinate reference and makes one only when the pointer is null. The
// caller must therefore set the pointer to null or to a real object before the read; the layer
// routines do not touch it.
bool layer_coordref(XDR* s, LAYER& layer, int old_form) {
  if (!layer.coordref && GmCoordRefCreate(&layer.coordref) != 0) return false;
  return old_form ? xdr_COORDREF_30(s, layer.coordref) : xdr_COORDREF(s, layer.coordref);
}

// The lineage: long L and L bytes (the block of varLONGs), grown as the bytes arrive.
int lineage_block(XDR* s, STATE& state) {
  int32_t length = 0;
  // The previous pointer is overwritten, not freed, so a reused state must have had its lineage
  // released.
  state.lineage = nullptr;
  if (!i32(s, length) || length < 0) return kFail;
  if (length == 0) return 0;
  int rc = 0;
  state.lineage = reinterpret_cast<unsigned char*>(read_grown(s, static_cast<u_int>(length), 0, &rc));
  // The bytes are kept only if they pass as a lineage block of this length; otherwise the block is
  // freed and the pointer cleared, so the state does not refer to freed memory.
  if (rc == 0 && !GVS_lineage_block_ok(state.lineage, length)) {
    std::free(state.lineage);
    state.lineage = nullptr;
    rc = kFail;
  }
  return rc;
}

// A record whose encoding would fail is refused before it begins, so that no part of it is
// left in the stream: the item runs once on a sizing stream first.
template <typename Item>
int write_whole(XDR* ch, Item&& item) {
  using Held = std::remove_reference_t<Item>;
  // xdr_sizeof wants a C function and a void pointer. The + turns the captureless lambda into a
  // function pointer, and the lambda casts the pointer back to the item and calls it.
  xdrproc_t proc = reinterpret_cast<xdrproc_t>(+[](XDR* x, void* held) -> bool_t {
    return (*static_cast<Held*>(held))(x) ? TRUE : FALSE;
  });
  // xdr_sizeof gives 0 when the routine fails. The items in use write at least one number, so 0
  // cannot be the size of a good record.
  if (ch == nullptr || xdr_sizeof(proc, &item) == 0) return kFail;
  return write_record(ch, item);
}

}  // namespace

extern "C" {

int XDR_write_construct(XDR* ch, const GV_SQL_CONSTRUCT* c) {
  return write_whole(ch, [&](XDR* s) { return put_construct(s, c, GV_SQL_TABLE_NAME_SIZE, false); });
}
int XDR_read_construct(XDR* ch, GV_SQL_CONSTRUCT* c) {
  if (!c) return kFail;
  return read_record(ch, [&](XDR* s) { return get_construct(s, c, GV_SQL_TABLE_NAME_SIZE, XDR_CONSTRUCT_NAME_BOUND, false); });
}
int XDR_write_construct_30(XDR* ch, const GV_SQL_CONSTRUCT* c) {
  return write_whole(ch, [&](XDR* s) { return put_construct(s, c, GV_SQL_TABLE_NAME_SIZE, true); });
}
int XDR_read_construct_30(XDR* ch, GV_SQL_CONSTRUCT* c) {
  if (!c) return kFail;
  return read_record(ch, [&](XDR* s) { return get_construct(s, c, GV_SQL_TABLE_NAME_SIZE, XDR_CONSTRUCT_NAME_BOUND, true); });
}

int XDR_write_query_info(XDR* ch, const GV_QUERYINFO* q) {
  if (!q) return GVS_INVALID_QUERYINFO;
  return write_whole(ch, [&](XDR* s) {
    // Copies, because i32 takes a writable reference. The chain below is the wire order and has to
    // match XDR_read_query_info step by step.
    int32_t type = q->query_type, entity = q->entity_type;
    return put_names(s, q->num_columns, q->columns, XDR_QUERY_COLUMN_BOUND) &&
           put_construct(s, q->construct, XDR_QUERY_TABLE_SIZE - 1, false) && i32(s, type) &&
           put_clause(s, q->by_clause, false) && put_names(s, q->num_hints, q->hints, XDR_QUERY_HINT_BOUND) &&
           put_clause(s, q->logfile, false) && i32(s, entity);
  });
}

// Column names in 259-byte slots, table names in 227-byte slots, hints in 1024-byte slots.
int XDR_read_query_info(XDR* ch, GV_QUERYINFO* q) {
  if (!q) return GVS_INVALID_QUERYINFO;
  // Emptied before the first read, because a failure anywhere below ends in GVS_queryinfo_release,
  // which must not meet leftover pointers.
  q->num_columns = q->num_hints = 0;
  q->columns = q->hints = nullptr;
  q->construct = nullptr;
  q->by_clause = q->logfile = nullptr;
  const int rc = read_record(ch, [&](XDR* s) {
    int r = get_names(s, &q->num_columns, &q->columns, GV_QUERYINFO_COLUMN_SIZE, XDR_QUERY_COLUMN_BOUND);
    if (r != 0) return r;
    q->construct = static_cast<GV_SQL_CONSTRUCT*>(std::calloc(1, sizeof(GV_SQL_CONSTRUCT)));
    if (!q->construct) return kFail;
    // Table names may have 226 characters here, against 161 in a stand-alone construct.
    if ((r = get_construct(s, q->construct, XDR_QUERY_TABLE_SIZE, XDR_QUERY_TABLE_SIZE - 1, false)) != 0) return r;
    if (!i32(s, q->query_type)) return kFail;
    if ((r = get_clause(s, &q->by_clause, false, GVB_SERVER_NO_MEMORY)) != 0) return r;
    if ((r = get_names(s, &q->num_hints, &q->hints, GV_QUERYINFO_HINT_SIZE, XDR_QUERY_HINT_BOUND)) != 0) return r;
    if ((r = get_clause(s, &q->logfile, false, GVB_SERVER_NO_MEMORY)) != 0) return r;
    return status(i32(s, q->entity_type));
  });
  if (rc != 0) GVS_queryinfo_release(q);
  return rc;
}

int XDR_write_rasconstraint(XDR* ch, const GV_RASCONSTRAINT* c) {
  if (!GVS_rasconstraint_sendable(c)) return kFail;
  return write_whole(ch, [&](XDR* s) {
    // A shallow copy: bands still points to the caller's list, which encoding only reads. Level 0
    // with bands 1 and 3 and no envelope goes as 0, 2, 1, 3, 0 and the interleave.
    GV_RASCONSTRAINT v = *c;
    if (!i32(s, v.level) || !i32(s, v.num_bands)) return false;
    for (int32_t i = 0; i < v.num_bands; ++i)
      if (!i32(s, v.bands[i])) return false;
    int flag = v.envelope_flag;
    if (!xdr_int(s, &flag)) return false;
    if (flag && !(i32(s, v.min_column) && i32(s, v.min_row) && i32(s, v.max_column) && i32(s, v.max_row))) return false;
    return i32(s, v.interleave);
  });
}

// A band count of -1 (all bands) sends no list; a reader-made constraint carries its tag.
int XDR_read_rasconstraint(XDR* ch, GV_RASCONSTRAINT** out) {
  if (!out) return kFail;
  *out = nullptr;
  // A failed allocation is reported from inside the record lambda rather than here, so that the
  // record is still consumed and the next read starts at the next one.
  auto* c = static_cast<GV_RASCONSTRAINT*>(std::calloc(1, sizeof(GV_RASCONSTRAINT)));
  const int rc = read_record(ch, [&](XDR* s) {
    if (!c) return GVB_READ_NO_MEMORY;
    std::memcpy(c->tag, GV_RASCONSTRAINT_TAG, sizeof c->tag);
    if (!i32(s, c->level) || !i32(s, c->num_bands) || c->num_bands < GV_RASCONSTRAINT_ALL_BANDS ||
        c->num_bands > GV_RASCONSTRAINT_MAX_BANDS)
      return kFail;
    // The count has passed its range check before it sizes the array; for -1 and 0 bands stays
    // null from the calloc.
    if (c->num_bands > 0) {
      c->bands = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(c->num_bands)));
      if (!c->bands) return GVB_READ_NO_MEMORY;
      for (int32_t i = 0; i < c->num_bands; ++i)
        if (!i32(s, c->bands[i])) return kFail;
    }
    int flag = 0;
    if (!xdr_int(s, &flag)) return kFail;
    c->envelope_flag = flag;
    // The four limits are in the stream only when the flag is non-zero; otherwise they keep the
    // zeros of the calloc.
    if (flag && !(i32(s, c->min_column) && i32(s, c->min_row) && i32(s, c->max_column) && i32(s, c->max_row)))
      return kFail;
    return status(i32(s, c->interleave));
  });
  if (rc != 0) {
    GVS_rasconstraint_free(c);
    return rc;
  }
  *out = c;
  return 0;
}

int XDR_write_index_def(XDR* ch, int16_t count, const GV_INDEX_DEF* defs) {
  if (count < 0 || (count > 0 && !defs)) return kFail;
  return write_whole(ch, [&](XDR* s) {
    int16_t n = count;
    if (!i16(s, n)) return false;
    for (int16_t i = 0; i < count; ++i)
      if (!put_index(s, defs[i])) return false;
    return true;
  });
}

int XDR_read_index_def(XDR* ch, int16_t* count, GV_INDEX_DEF** out) {
  if (!count || !out) return kFail;
  *out = nullptr;
  *count = 0;
  // Declared outside the lambda so that the cleanup after read_record has the array and its count.
  GV_INDEX_DEF* defs = nullptr;
  int16_t n = 0;
  const int rc = read_record(ch, [&](XDR* s) {
    if (!i16(s, n) || n < 0) return kFail;
    // Zeroed, so entries a failed read did not reach have null arrays when they are freed. A list
    // of none still gets a block of one entry, so success gives a non-null array.
    defs = static_cast<GV_INDEX_DEF*>(std::calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(GV_INDEX_DEF)));
    if (!defs) return GVB_READ_NO_MEMORY;
    for (int16_t i = 0; i < n; ++i)
      if (!get_index(s, defs[i])) return kFail;
    return 0;
  });
  if (rc != 0) {
    GVS_index_defs_free(n, defs);
    return rc;
  }
  *out = defs;
  *count = n;
  return 0;
}

int XDR_write_locator_list(XDR* ch, const GV_LOCATORINFO* locators, int32_t count) {
  if (count < 0 || count > XDR_LOCATOR_LIST_MAX || (count > 0 && !locators)) return kFail;
  return write_whole(ch, [&](XDR* s) {
    int32_t n = count;
    if (!i32(s, n)) return false;
    for (int32_t i = 0; i < count; ++i) {
      // locator_item needs a writable record. The copy is shallow, and its property pointers still
      // belong to the caller.
      GV_LOCATORINFO copy = locators[i];
      if (!locator_item(s, copy)) return false;
    }
    return true;
  });
}

int XDR_read_locator_list(XDR* ch, GV_LOCATORINFO* locators, int32_t capacity, int32_t* count) {
  // Counts completed locators. One that fails has already released its own blocks in locator_item,
  // so the cleanup covers just those before it.
  int32_t read = 0;
  const int rc = read_into(ch, locators, capacity, count, XDR_LOCATOR_LIST_MAX, [&](XDR* s, GV_LOCATORINFO& l) {
    if (!locator_item(s, l)) return kFail;
    ++read;
    return 0;
  });
  if (rc != 0)
    for (int32_t i = 0; i < read; ++i) GVS_locator_release(&locators[i]);
  return rc;
}

int XDR_write_locator(XDR* ch, const GV_LOCATORINFO* l) { return l ? XDR_write_locator_list(ch, l, 1) : kFail; }

int XDR_read_locator(XDR* ch, GV_LOCATORINFO* l) {
  if (!l) return kFail;
  return read_record(ch, [&](XDR* s) {
    int32_t n = 0;
    // A list of any other length than one is refused, even though its first locator could be read.
    return status(i32(s, n) && n == 1 && locator_item(s, *l));
  });
}

int XDR_read_layer_list_into(XDR* ch, LAYER* layers, int32_t capacity, int32_t* count, int old_form) {
  Routine<LAYER> routine = old_form ? xdr_LAYER_30 : xdr_LAYER;
  if (!count || capacity < 0 || (capacity > 0 && !layers)) return kFail;
  return read_record(ch, [&](XDR* s) {
    int32_t n = 0;
    if (!i32(s, n) || n < 0 || n > XDR_LAYER_LIST_MAX || n > capacity) return kFail;
    for (int32_t i = 0; i < n; ++i)
      if (!routine(s, &layers[i])) return kFail;
    // The stream holds the layer records first and their coordinate references after the last of
    // them, so a second pass is needed and read_into, with its single pass, does not fit.
    for (int32_t i = 0; i < n; ++i)
      if (!layer_coordref(s, layers[i], old_form)) return kFail;
    *count = n;
    return 0;
  });
}

int XDR_read_state_list_into(XDR* ch, STATE* states, int32_t capacity, int32_t* count) {
  if (!count || capacity < 0 || (capacity > 0 && !states)) return kFail;
  return read_record(ch, [&](XDR* s) {
    int32_t n = 0;
    if (!i32(s, n) || n < 0 || n > XDR_CATALOGUE_LIST_MAX || n > capacity) return kFail;
    for (int32_t i = 0; i < n; ++i)
      if (!xdr_STATE(s, &states[i])) return kFail;
    // As with layers, the variable part follows the whole run of fixed records.
    for (int32_t i = 0; i < n; ++i) {
      if (int rc = lineage_block(s, states[i]); rc != 0) {
        // lineage_block leaves the failing state's pointer null, so only the states before it hold
        // blocks from this call.
        for (int32_t k = 0; k < i; ++k) {
          std::free(states[k].lineage);
          states[k].lineage = nullptr;
        }
        return rc;
      }
    }
    *count = n;
    return 0;
  });
}

// Makes one list reader per record kind, its name built from the second argument. They share the
// capacity and count rules of read_into and differ only in limit and routine.
#define XDR_INTO(Rec, name, most, routine)                                              \
  int XDR_read_##name##_list_into(XDR* ch, Rec* items, int32_t capacity, int32_t* count) { \
    return read_plain_into(ch, items, capacity, count, most, routine);                  \
  }
XDR_INTO(GV_LAYER_LOCKS, gv_layer_locks, XDR_LOCK_LIST_MAX, xdr_GV_LAYER_LOCKS)
XDR_INTO(GV_TABLE_LOCK, gv_table_lock, XDR_LOCK_LIST_MAX, xdr_GV_TABLE_LOCK)
XDR_INTO(GV_VERSION_LOCK, gv_version_lock, XDR_LOCK_LIST_MAX, xdr_GV_VERSION_LOCK)
XDR_INTO(GV_OBJECT_LOCK, object_lock, XDR_LOCK_LIST_MAX, xdr_GV_OBJECT_LOCK)
XDR_INTO(REGISTRATION, registration, XDR_CATALOGUE_LIST_MAX, xdr_REGISTRATION)
XDR_INTO(METADATA, metadata, XDR_CATALOGUE_LIST_MAX, xdr_METADATA)
XDR_INTO(RASTERCOLUMN, rastercolumn, XDR_CATALOGUE_LIST_MAX, xdr_RASTERCOLUMN)
XDR_INTO(RASTERBAND, rasterband, XDR_RASTERBAND_LIST_MAX, xdr_RASTERBAND)
XDR_INTO(VERSION, version, XDR_CATALOGUE_LIST_MAX, xdr_VERSION)
XDR_INTO(LOGFILE, logfile, XDR_CATALOGUE_LIST_MAX, xdr_LOGFILE)
XDR_INTO(GV_SPATIALREF, spatialref, XDR_CATALOGUE_LIST_MAX, xdr_GV_SPATIALREF)
#undef XDR_INTO

}  // extern "C"
