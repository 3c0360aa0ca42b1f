// Records and lists of records on the XDR channel, one record each.
#include "system/xdr_channel_records.h"

#include <stdlib.h>
#include <string.h>

#include "system/cfeature.h"
#include "system/gvb_query_records.h"
#include "system/xdr_fields.h"
#include "system/xdr_framing.h"
#include "system/xdr_geometry.h"
#include "system/xdr_records.h"

using namespace gvb::xdr;

namespace {

// The shape of an XDR routine: one function both encodes and decodes, going by the stream's x_op,
// so its record pointer can't be const. The writers below hand it a local copy for that reason.
template <typename Rec>
using Routine = bool_t (*)(XDR*, Rec*);

// A shallow copy: pointers inside the record still lead to the caller's data, so a routine must
// not free or change what they point to while encoding. A null record is refused before a record
// is begun.
template <typename Rec>
int write_one(XDR* ch, Routine<Rec> routine, const Rec* rec) {
  if (rec == nullptr) return GVB_CHANNEL_FAILURE;
  Rec copy = *rec;  // encoding only reads it
  return write_record(ch, [&](XDR* s) { return routine(s, &copy); });
}

// Decodes straight into the caller's record, with no copy between, so a read that fails partway
// can leave some fields already overwritten.
template <typename Rec>
int read_one(XDR* ch, Routine<Rec> routine, Rec* rec) {
  if (rec == nullptr) return GVB_CHANNEL_FAILURE;
  return read_item(ch, [&](XDR* s) { return routine(s, rec); });
}

// Checked before a record is begun, so a refused list leaves nothing on the wire.
template <typename Rec>
bool sendable_list(const Rec* items, int32_t count, int32_t most) {
  // An empty list may come with a null array. A count of -1 is refused here, and the writers of a
  // single state or version pass it to stand for a null record.
  return count >= 0 && count <= most && (count == 0 || items != nullptr);
}

// A count within 0 .. most, then the records.
template <typename Rec>
bool encode_list(XDR* s, const Rec* items, int32_t count, int32_t most, Routine<Rec> routine) {
  // The count goes first because decode_list needs it to size its array. Each item is then copied,
  // since the routine wants a pointer it could write through.
  if (!sendable_list(items, count, most) || !i32(s, count)) return false;
  for (int32_t i = 0; i < count; ++i) {
    Rec copy = items[i];
    if (!routine(s, &copy)) return false;
  }
  return true;
}

// What a list reader made for its records beyond the array, undone when it fails.
template <typename Rec>
void release_nothing(Rec*, int32_t) {}

// Runs over the whole array even when the references were only partly read, so it depends on
// calloc having left null in the layers that were not reached.
void release_layer_refs(LAYER* layers, int32_t count) {
  for (int32_t i = 0; i < count; ++i) GmCoordRefFree(layers[i].coordref);
}

// Here the reference is made while the record itself is read, so this is passed to decode_list as
// well as hand_out. Layers differ: their references are read only after the whole list.
void release_spatialref_refs(GV_SPATIALREF* srs, int32_t count) {
  for (int32_t i = 0; i < count; ++i) GmCoordRefFree(srs[i].coordref);
}

// A state without a lineage holds null, which free accepts. The array itself is freed by the
// caller of this function.
void release_lineages(STATE* states, int32_t count) {
  for (int32_t i = 0; i < count; ++i) free(states[i].lineage);
}

// Hands a list read from one record out only when the record ended whole (rc 0); a record cut
// short after its items frees them, so a failed read leaves the caller nothing to free.
template <typename Rec>
int hand_out(int rc, Rec* read, int32_t n, void (*release)(Rec*, int32_t), Rec** out, int32_t* count) {
  // When decode_list fails it has already freed its items and left read null, so nothing is freed
  // twice. A non-null read with a failure means that something after the items went wrong.
  if (rc != 0) {
    if (read != nullptr) release(read, n);
    free(read);
    return rc;
  }
  *out = read;
  *count = n;
  return 0;
}

// Reads a count within 0 .. most and that many records into a new array.
template <typename Rec>
int decode_list(XDR* s, Rec** out, int32_t* count, int32_t most, Routine<Rec> routine,
                void (*release)(Rec*, int32_t) = release_nothing<Rec>) {
  int32_t n = 0;
  // The range check comes before the allocation, so a count outside 0 .. most never sizes an
  // array.
  if (!i32(s, n) || n < 0 || n > most) return GVB_CHANNEL_FAILURE;
  // Room for at least one item, because calloc of nothing may return null and an empty list would
  // then pass for a lack of memory. An empty list therefore gives a non-null array that the caller
  // still frees. The zero fill lets a release function look at items that were only partly
  // decoded.
  auto* items = static_cast<Rec*>(calloc(n > 0 ? n : 1, sizeof(Rec)));
  if (items == nullptr) return GVB_READ_NO_MEMORY;
  for (int32_t i = 0; i < n; ++i) {
    if (!routine(s, &items[i])) {
      // Counts the failed item too, as its routine may have allocated something before it gave up:
      // a failure at index 2 releases items 0, 1 and 2.
      release(items, i + 1);
      free(items);
      return GVB_CHANNEL_FAILURE;
    }
  }
  *out = items;
  *count = n;
  return 0;
}

template <typename Rec>
int write_list(XDR* ch, const Rec* items, int32_t count, int32_t most, Routine<Rec> routine) {
  // encode_list makes the same check, but by then the record is already open; here a refusal comes
  // before anything is written.
  if (!sendable_list(items, count, most)) return GVB_CHANNEL_FAILURE;
  return write_record(ch, [&](XDR* s) { return encode_list(s, items, count, most, routine); });
}

template <typename Rec>
int read_list(XDR* ch, Rec** out, int32_t* count, int32_t most, Routine<Rec> routine,
              void (*release)(Rec*, int32_t) = release_nothing<Rec>) {
  // The outputs are cleared before the channel is touched, so after any later failure the caller
  // sees null and 0.
  if (out == nullptr || count == nullptr) return GVB_CHANNEL_FAILURE;
  *out = nullptr;
  *count = 0;
  Rec* read = nullptr;
  int32_t n = 0;
  // The release function is needed twice: decode_list uses it when an item fails, hand_out when
  // all the items were read but the record did not end properly.
  const int rc = read_record(ch, [&](XDR* s) { return decode_list(s, &read, &n, most, routine, release); });
  return hand_out(rc, read, n, release, out, count);
}

// A list of exactly one record, read into the caller's record.
template <typename Rec>
int read_single_of_list(XDR* ch, Rec* rec, Routine<Rec> routine) {
  if (rec == nullptr) return GVB_CHANNEL_FAILURE;
  // Counterpart of a writer that sends one record as a list, such as XDR_write_version. A count
  // other than 1 fails before the caller's record is touched.
  return read_item(ch, [&](XDR* s) {
    int32_t n = 0;
    return i32(s, n) && n == 1 && routine(s, rec);
  });
}

// The coordinate reference of a layer: an empty one for a layer without.
bool layer_coordref(XDR* s, LAYER& layer, int old_form) {
  // When encoding, a zeroed reference stands in for a missing one, so the reader finds a reference
  // after every layer. It lives only for this call and is never attached to the layer.
  GmCoordRef empty{};
  GmCoordRef* ref = layer.coordref;
  if (ref == nullptr) {
    // When decoding, a reference made here belongs to the layer from then on. One that is already
    // there is filled in place, so the caller's layer must hold either null or a live reference.
    if (s->x_op == XDR_DECODE && GmCoordRefCreate(&layer.coordref) != 0) return false;
    ref = s->x_op == XDR_DECODE ? layer.coordref : &empty;
  }
  return old_form ? xdr_COORDREF_30(s, ref) : xdr_COORDREF(s, ref);
}

bool layer_item(XDR* s, LAYER& layer, int old_form) {
  return old_form ? xdr_LAYER_30(s, &layer) : xdr_LAYER(s, &layer);
}

// The lineage of a state: its first varLONG gives the byte count of the rest, and the
// length sent counts that varLONG too. A status.
int lineage_block(XDR* s, STATE& state) {
  // Handles both directions. A state without a lineage is sent as length 0 and read back as a null
  // pointer.
  int32_t length = 0;
  if (s->x_op == XDR_ENCODE) {
    if (state.lineage != nullptr) {
      int32_t rest = 0;
      const unsigned char* after = GVS_decode_varLONG(state.lineage, &rest);
      if (rest < 0) return GVB_CHANNEL_FAILURE;
      // The bytes of the varLONG itself plus those it announces: a varLONG that takes 1 byte and
      // gives 5 makes a length of 6.
      length = static_cast<int32_t>(after - state.lineage) + rest;
    }
    return status(i32(s, length) && xdr_opaque(s, reinterpret_cast<char*>(state.lineage), length));
  }
  // Cleared before anything can fail, because the callers free this pointer after a failure and
  // must not meet an old value. The former block is not freed here.
  state.lineage = nullptr;
  if (!i32(s, length) || length < 0) return GVB_CHANNEL_FAILURE;
  if (length == 0) return 0;
  int rc = 0;
  // The block comes from read_grown, which reports through rc, and is released with free
  // everywhere in this code.
  state.lineage = reinterpret_cast<unsigned char*>(read_grown(s, static_cast<u_int>(length), 0, &rc));
  if (rc == 0 && !GVS_lineage_block_ok(state.lineage, length)) {  // a writer would read past it
    free(state.lineage);
    state.lineage = nullptr;
    rc = GVB_CHANNEL_FAILURE;
  }
  return rc;
}

// Serves both directions and both forms, so the order of the fields is the wire layout. The two
// forms differ in how the name travels and in whether the row-id type follows at the end.
bool column_item(XDR* s, column_def& c, int old_form) {
  bool name_ok;
  if (old_form) {
    name_ok = true;
    // The old form passes over all 32 characters of the field, so a name that fills it needs no
    // terminator. After the first failure the && stops further calls.
    for (char& ch : c.name) name_ok = name_ok && xdr_const_char(s, &ch);
  } else {
    name_ok = full_field_string(s, c.name, sizeof c.name);
  }
  if (!name_ok || !i32(s, c.column_type) || !i32(s, c.size) || !i16(s, c.decimal_digits) ||
      !xdr_int(s, &c.nullable))
    return false;
  if (!old_form) return i16(s, c.rowid_type);
  // The old form carries no row-id type: a writer drops it without notice, and the reader puts in
  // the neutral value so that the field is never left undefined.
  if (s->x_op == XDR_DECODE) c.rowid_type = 3;  // not a row-id column
  return true;
}

// A feature: its header, then its points, z values and measures.
bool feature_item(XDR* s, const GmShape& shape) {
  GmShape copy = shape;  // encoding only reads it
  // The header routine also fills the flags when encoding, and they decide which arrays follow.
  // The coordinate reference is not part of a feature; callers that need it send it apart.
  GVB_FEATURE_FLAGS flags{};
  if (!xdr_FEATURE_HEADER(s, &copy, &flags)) return false;
  if (copy.numofpts == 0) return true;
  return xdr_FEATURE_XYPTS(s, &copy) && (!flags.has_z || xdr_FEATURE_ZPTS(s, &copy)) &&
         (!flags.has_m || xdr_FEATURE_MVALS(s, &copy));
}

// Reads n points into a shape whose arrays grow as the points arrive, doubling from a first
// step, so a count that announces more points than come takes no more room than what came.
int read_points_grown(XDR* s, GmShape* shape, int32_t n) {
  constexpr int32_t kFirstPoints = 1024;
  if (n > GM_MAX_POINTS) return GVB_CHANNEL_FAILURE;
  for (int32_t have = 0; have < n;) {
    // Growth for 5000 points: 1024, 2048, 4096, then 5000. Comparing have with n - have picks n
    // for the last step and keeps 2 * have from being computed when it would exceed n, so it can't
    // overflow.
    const int32_t next = have < kFirstPoints ? (n < kFirstPoints ? n : kFirstPoints) : (have > n - have ? n : 2 * have);
    // Relies on the allocation keeping the points already read when it enlarges the array. No z
    // values or measures are asked for yet.
    const int rc = GmsShapeAllocate(shape, next, 0, 0);
    if (rc != 0) return rc == GM_ERR_NO_MEMORY ? GVB_READ_NO_MEMORY : GVB_CHANNEL_FAILURE;
    for (; have < next; ++have)
      if (!xdr_POINT(s, &shape->pts[have])) return GVB_CHANNEL_FAILURE;
  }
  return 0;
}

// Reads a feature into the shape: with allocate its arrays grow to the points as they come,
// otherwise they must hold them. A status.
int read_feature_body(XDR* s, GmShape* shape, int allocate) {
  GVB_FEATURE_FLAGS flags{};
  // A negative count is refused here because the code below uses it as an array size and as a byte
  // count.
  if (!xdr_FEATURE_HEADER(s, shape, &flags) || shape->numofpts < 0) return GVB_CHANNEL_FAILURE;
  const int32_t n = shape->numofpts;
  if (n == 0) return 0;
  // Only the low byte of entity is the type; the higher bits are masked off. The points stay
  // unread in the record, so whoever continues on this channel must first skip to its end.
  if ((shape->entity & 0xff) == GM_NIL) return GVS_INVALID_SHAPE;  // a nil shape has no points; the record is skipped
  if (allocate) {
    if (const int rc = read_points_grown(s, shape, n); rc != 0) return rc;
    // The z values and measures follow all the points, which took twice their room.
    const int grown = GmsShapeAllocate(shape, n, flags.has_z != 0, flags.has_m != 0);
    if (grown != 0) return grown == GM_ERR_NO_MEMORY ? GVB_READ_NO_MEMORY : GVB_CHANNEL_FAILURE;
  } else if (!xdr_FEATURE_XYPTS(s, shape)) {
    return GVB_CHANNEL_FAILURE;
  }
  const size_t bytes = sizeof(int32_t) * static_cast<size_t>(n);
  if (flags.has_z ? !xdr_FEATURE_ZPTS(s, shape) : false) return GVB_CHANNEL_FAILURE;
  // A shape that is reused may still hold the z values of an earlier feature. Zeroing them keeps
  // them from being taken for values of this one; the measures get the same treatment below.
  if (!flags.has_z && shape->z) memset(shape->z, 0, bytes);
  if (flags.has_m ? !xdr_FEATURE_MVALS(s, shape) : false) return GVB_CHANNEL_FAILURE;
  if (!flags.has_m && shape->m) memset(shape->m, 0, bytes);
  return 0;
}

int read_feature_item(XDR* s, GmShape* shape, int allocate) {
  // The header has stored the announced count in the shape by the time the points are read, so a
  // failure leaves a count that the arrays may not cover.
  const int rc = read_feature_body(s, shape, allocate);
  if (rc != 0) shape->numofpts = 0;  // a feature that failed partway holds no points: never more than its arrays
  return rc;
}

// The fields of a filter before its shape or id.
bool filter_head(XDR* s, GVS_SEARCH_FILTER& f) {
  // The type is checked in both directions because it decides what comes next: a shape with its
  // reference, or an id with its table. An unknown type would leave the reader unable to tell
  // where the next filter begins.
  return fixed_string(s, f.table, GVS_FILTER_TABLE_SIZE) && fixed_string(s, f.column, GVS_FILTER_COLUMN_SIZE) &&
         i32(s, f.filter_type) && (f.filter_type == GV_SHAPE_FILTER || f.filter_type == GV_ID_FILTER);
}

bool filter_id(XDR* s, GVS_SEARCH_FILTER& f) {
  return i32(s, f.fid) && fixed_string(s, f.id_table, GVS_FILTER_TABLE_SIZE);
}

// Method, truth and, for method 16, the compiled relation text (the writer sends it whole; the
// compiler makes none longer than the reader's slot holds).
bool write_filter_tail(XDR* s, GVS_SEARCH_FILTER& f) {
  if (!i32(s, f.method) || !xdr_int(s, &f.truth)) return false;
  // Sent as a counted string: a length, then the bytes and their padding. read_filter_tail takes
  // these parts one by one.
  return f.method != SM_CBM || pointer_string(s, f.compiled_relation, ~0u);
}

// The same into the filter's text slot: a status. A text longer than the slot is taken off the
// record and refused with -217, so the filters after it still read.
int read_filter_tail(XDR* s, GVS_SEARCH_FILTER& f) {
  if (!i32(s, f.method) || !xdr_int(s, &f.truth)) return GVB_CHANNEL_FAILURE;
  if (f.method != SM_CBM) return 0;
  u_int length = 0;
  // The length is read by hand instead of through a string routine, so that a text too long for
  // the slot can still be stepped over.
  if (!xdr_u_int(s, &length)) return GVB_CHANNEL_FAILURE;
  // Strictly less, because the terminator needs the last byte of the slot.
  if (length < XDR_FILTER_TEXT_SIZE) {
    f.relation_text[length] = '\0';
    return status(xdr_opaque(s, f.relation_text, length));
  }
  char scratch[1024];
  // The padding up to a multiple of 4 has to be taken off too: 5001 becomes 5004, read as four
  // pieces of 1024 and one of 908. Each piece is itself a multiple of 4, so xdr_opaque adds no
  // padding of its own. The sum is 64-bit because a length near the 32-bit limit would wrap when
  // rounded.
  for (uint64_t left = (uint64_t{length} + 3) / 4 * 4; left > 0;) {
    const u_int piece = static_cast<u_int>(left < sizeof scratch ? left : sizeof scratch);
    if (!xdr_opaque(s, scratch, piece)) return GVB_CHANNEL_FAILURE;
    left -= piece;
  }
  return GVS_RELATION_NOT_COMPILED;
}

// Looks at shape filters only, and frees neither the array nor the texts, which share one block
// with it.
void release_filter_shapes(GVS_SEARCH_FILTER* filters, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    if (filters[i].filter_type == GV_SHAPE_FILTER) GmShapeFree(filters[i].shape);
}

}  // namespace

extern "C" {

// Each reader and writer of a pair here names the same routine, so a change to that routine alters
// both directions together.
int XDR_write_envp(XDR* ch, const GmEnvelope* e) { return write_one(ch, xdr_ENVELOPE, e); }
int XDR_read_envp(XDR* ch, GmEnvelope* e) { return read_one(ch, xdr_ENVELOPE, e); }
int XDR_write_pt3d(XDR* ch, const POINT3D* p) { return write_one(ch, xdr_POINT3D, p); }
int XDR_read_pt3d(XDR* ch, POINT3D* p) { return read_one(ch, xdr_POINT3D, p); }
int XDR_write_release(XDR* ch, const RELEASE* r) { return write_one(ch, xdr_RELEASE, r); }
int XDR_read_release(XDR* ch, RELEASE* r) { return read_one(ch, xdr_RELEASE, r); }
int XDR_write_message(XDR* ch, const MESSAGE* m) { return write_one(ch, xdr_MESSAGE, m); }
int XDR_read_message(XDR* ch, MESSAGE* m) { return read_one(ch, xdr_MESSAGE, m); }
int XDR_write_request(XDR* ch, const REQUEST* r) { return write_one(ch, xdr_REQUEST, r); }
int XDR_read_request(XDR* ch, REQUEST* r) { return read_one(ch, xdr_REQUEST, r); }

// These also serve inside the filter arrays below, where each reference travels as a record of its
// own between two parts of a filter.
int XDR_write_coordref(XDR* ch, const GmCoordRef* c) { return write_one(ch, xdr_COORDREF, c); }
int XDR_read_coordref(XDR* ch, GmCoordRef* c) { return read_one(ch, xdr_COORDREF, c); }
int XDR_write_coordref_30(XDR* ch, const GmCoordRef* c) { return write_one(ch, xdr_COORDREF_30, c); }
int XDR_read_coordref_30(XDR* ch, GmCoordRef* c) { return read_one(ch, xdr_COORDREF_30, c); }

// The layer and its reference share one record. Copying the layer is enough, since layer_coordref
// changes the layer only when decoding.
int XDR_write_layer(XDR* ch, const LAYER* layer, int old_form) {
  if (layer == nullptr) return GVB_CHANNEL_FAILURE;
  LAYER copy = *layer;
  return write_record(ch, [&](XDR* s) { return layer_item(s, copy, old_form) && layer_coordref(s, copy, old_form); });
}

// The layer's coordref must be null or live on entry. A reference created during the read stays
// with the layer even when the read then fails, and is the caller's to free.
int XDR_read_layer(XDR* ch, LAYER* layer, int old_form) {
  if (layer == nullptr) return GVB_CHANNEL_FAILURE;
  return read_item(ch, [&](XDR* s) { return layer_item(s, *layer, old_form) && layer_coordref(s, *layer, old_form); });
}

int XDR_write_layer_list(XDR* ch, const LAYER* layers, int32_t count, int old_form) {
  Routine<LAYER> routine = old_form ? xdr_LAYER_30 : xdr_LAYER;
  if (!sendable_list(layers, count, XDR_LAYER_LIST_MAX)) return GVB_CHANNEL_FAILURE;
  return write_record(ch, [&](XDR* s) {
    if (!encode_list(s, layers, count, XDR_LAYER_LIST_MAX, routine)) return false;
    // The references follow as a second run after all the layers, in the same order. A list of one
    // is therefore laid out with a count in front, unlike the record of XDR_write_layer.
    for (int32_t i = 0; i < count; ++i) {
      LAYER copy = layers[i];
      if (!layer_coordref(s, copy, old_form)) return false;
    }
    return true;
  });
}

int XDR_read_layer_list(XDR* ch, LAYER** layers, int32_t* count, int old_form) {
  if (layers == nullptr || count == nullptr) return GVB_CHANNEL_FAILURE;
  *layers = nullptr;
  *count = 0;
  Routine<LAYER> routine = old_form ? xdr_LAYER_30 : xdr_LAYER;
  LAYER* read = nullptr;
  int32_t n = 0;
  const int rc = read_record(ch, [&](XDR* s) {
    // No release function is passed, as no references have been read at this stage. After a
    // failure read is still null and hand_out has nothing to free.
    if (int decoded = decode_list(s, &read, &n, XDR_LAYER_LIST_MAX, routine); decoded != 0) return decoded;
    // If a reference fails here, read already holds the array, and hand_out frees it together with
    // the references made so far.
    for (int32_t i = 0; i < n; ++i)
      if (!layer_coordref(s, read[i], old_form)) return GVB_CHANNEL_FAILURE;
    return 0;
  });
  return hand_out(rc, read, n, release_layer_refs, layers, count);
}

int XDR_writef(XDR* ch, const GmShape* shape) {
  if (shape == nullptr) return GVB_CHANNEL_FAILURE;
  if ((shape->entity & 0xff) == GM_NIL && shape->numofpts > 0) return GVS_INVALID_SHAPE;  // readers refuse it
  return write_record(ch, [&](XDR* s) { return feature_item(s, *shape); });
}

// The shape is made active before anything is taken from the channel. With allocate zero, its
// arrays must already have room for the points, z values and measures that arrive.
int XDR_readf(XDR* ch, GmShape* shape, int allocate) {
  if (shape == nullptr || GmsShapeSetActive(shape) != 0) return GVB_CHANNEL_FAILURE;
  return read_record(ch, [&](XDR* s) { return read_feature_item(s, shape, allocate); });
}

int XDR_write_gv_si_stats(XDR* ch, const S_INDEX_STATS* s) { return write_one(ch, xdr_S_INDEX_STATS, s); }
int XDR_read_gv_si_stats(XDR* ch, S_INDEX_STATS* s) { return read_one(ch, xdr_S_INDEX_STATS, s); }
int XDR_write_gv_layer_stats(XDR* ch, const LAYER_STATS* s) { return write_one(ch, xdr_LAYER_STATS, s); }
int XDR_read_gv_layer_stats(XDR* ch, LAYER_STATS* s) { return read_one(ch, xdr_LAYER_STATS, s); }

int XDR_write_gv_instance_config(XDR* ch, const GV_INSTANCE_CONFIG* c) {
  return write_one(ch, xdr_GV_INSTANCE_CONFIG, c);
}
int XDR_read_gv_instance_config(XDR* ch, GV_INSTANCE_CONFIG* c) { return read_one(ch, xdr_GV_INSTANCE_CONFIG, c); }
// This reader and the old one below fill the same structure through other routines. The record is
// not cleared first, so a field that the chosen routine does not set keeps the caller's value.
int XDR_read_gv_instance_config_base(XDR* ch, GV_INSTANCE_CONFIG* c) {
  return read_one(ch, xdr_GV_INSTANCE_CONFIG_BASE, c);
}
int XDR_read_gv_instance_config_old(XDR* ch, GV_INSTANCE_CONFIG* c) {
  return read_one(ch, xdr_GV_INSTANCE_CONFIG_OLD, c);
}
int XDR_write_gv_instance_status(XDR* ch, const GV_INSTANCE_STATUS* s) {
  return write_one(ch, xdr_GV_INSTANCE_STATUS, s);
}
int XDR_read_gv_instance_status(XDR* ch, GV_INSTANCE_STATUS* s) { return read_one(ch, xdr_GV_INSTANCE_STATUS, s); }
int XDR_write_gv_instance_stats(XDR* ch, const GV_INSTANCE_STATS* s) { return write_one(ch, xdr_GV_INSTANCE_STATS, s); }
int XDR_read_gv_instance_stats(XDR* ch, GV_INSTANCE_STATS* s) { return read_one(ch, xdr_GV_INSTANCE_STATS, s); }
int XDR_write_gv_instance_user(XDR* ch, const GV_INSTANCE_USER* u) { return write_one(ch, xdr_GV_INSTANCE_USER, u); }
int XDR_read_gv_instance_user(XDR* ch, GV_INSTANCE_USER* u) { return read_one(ch, xdr_GV_INSTANCE_USER, u); }
int XDR_write_gv_instance_lock(XDR* ch, const GV_INSTANCE_LOCK* l) { return write_one(ch, xdr_GV_INSTANCE_LOCK, l); }
int XDR_read_gv_instance_lock(XDR* ch, GV_INSTANCE_LOCK* l) { return read_one(ch, xdr_GV_INSTANCE_LOCK, l); }
int XDR_write_gv_instance_state_lock(XDR* ch, const GV_INSTANCE_STATE_LOCK* l) {
  return write_one(ch, xdr_GV_INSTANCE_STATE_LOCK, l);
}
int XDR_read_gv_instance_state_lock(XDR* ch, GV_INSTANCE_STATE_LOCK* l) {
  return read_one(ch, xdr_GV_INSTANCE_STATE_LOCK, l);
}
int XDR_write_gv_instance_table_lock(XDR* ch, const GV_INSTANCE_TABLE_LOCK* l) {
  return write_one(ch, xdr_GV_INSTANCE_TABLE_LOCK, l);
}
int XDR_read_gv_instance_table_lock(XDR* ch, GV_INSTANCE_TABLE_LOCK* l) {
  return read_one(ch, xdr_GV_INSTANCE_TABLE_LOCK, l);
}
int XDR_write_gv_instance_version_lock(XDR* ch, const GV_INSTANCE_VERSION_LOCK* l) {
  return write_one(ch, xdr_GV_INSTANCE_VERSION_LOCK, l);
}
int XDR_read_gv_instance_version_lock(XDR* ch, GV_INSTANCE_VERSION_LOCK* l) {
  return read_one(ch, xdr_GV_INSTANCE_VERSION_LOCK, l);
}

// The list writers and readers from here on name the same limit in both directions, so a list that
// was accepted for sending is not refused for its length on arrival. The array a reader returns is
// released with free.
int XDR_write_gv_layer_locks_list(XDR* ch, const GV_LAYER_LOCKS* l, int32_t n) {
  return write_list(ch, l, n, XDR_LOCK_LIST_MAX, xdr_GV_LAYER_LOCKS);
}
int XDR_read_gv_layer_locks_list(XDR* ch, GV_LAYER_LOCKS** l, int32_t* n) {
  return read_list(ch, l, n, XDR_LOCK_LIST_MAX, xdr_GV_LAYER_LOCKS);
}
int XDR_write_gv_table_lock_list(XDR* ch, const GV_TABLE_LOCK* l, int32_t n) {
  return write_list(ch, l, n, XDR_LOCK_LIST_MAX, xdr_GV_TABLE_LOCK);
}
int XDR_read_gv_table_lock_list(XDR* ch, GV_TABLE_LOCK** l, int32_t* n) {
  return read_list(ch, l, n, XDR_LOCK_LIST_MAX, xdr_GV_TABLE_LOCK);
}
int XDR_write_gv_version_lock_list(XDR* ch, const GV_VERSION_LOCK* l, int32_t n) {
  return write_list(ch, l, n, XDR_LOCK_LIST_MAX, xdr_GV_VERSION_LOCK);
}
int XDR_read_gv_version_lock_list(XDR* ch, GV_VERSION_LOCK** l, int32_t* n) {
  return read_list(ch, l, n, XDR_LOCK_LIST_MAX, xdr_GV_VERSION_LOCK);
}
int XDR_write_object_lock(XDR* ch, const GV_OBJECT_LOCK* l) { return write_one(ch, xdr_GV_OBJECT_LOCK, l); }
int XDR_read_object_lock(XDR* ch, GV_OBJECT_LOCK* l) { return read_one(ch, xdr_GV_OBJECT_LOCK, l); }
int XDR_write_object_lock_list(XDR* ch, const GV_OBJECT_LOCK* l, int32_t n) {
  return write_list(ch, l, n, XDR_LOCK_LIST_MAX, xdr_GV_OBJECT_LOCK);
}
int XDR_read_object_lock_list(XDR* ch, GV_OBJECT_LOCK** l, int32_t* n) {
  return read_list(ch, l, n, XDR_LOCK_LIST_MAX, xdr_GV_OBJECT_LOCK);
}

int XDR_write_registration(XDR* ch, const REGISTRATION* r) { return write_one(ch, xdr_REGISTRATION, r); }
int XDR_read_registration(XDR* ch, REGISTRATION* r) { return read_one(ch, xdr_REGISTRATION, r); }
int XDR_write_registration_list(XDR* ch, const REGISTRATION* r, int32_t n) {
  return write_list(ch, r, n, XDR_CATALOGUE_LIST_MAX, xdr_REGISTRATION);
}
int XDR_read_registration_list(XDR* ch, REGISTRATION** r, int32_t* n) {
  return read_list(ch, r, n, XDR_CATALOGUE_LIST_MAX, xdr_REGISTRATION);
}
int XDR_write_metadata(XDR* ch, const METADATA* m) { return write_one(ch, xdr_METADATA, m); }
int XDR_read_metadata(XDR* ch, METADATA* m) { return read_one(ch, xdr_METADATA, m); }
int XDR_write_metadata_list(XDR* ch, const METADATA* m, int32_t n) {
  return write_list(ch, m, n, XDR_CATALOGUE_LIST_MAX, xdr_METADATA);
}
int XDR_read_metadata_list(XDR* ch, METADATA** m, int32_t* n) {
  return read_list(ch, m, n, XDR_CATALOGUE_LIST_MAX, xdr_METADATA);
}
int XDR_write_rastercolumn(XDR* ch, const RASTERCOLUMN* r) { return write_one(ch, xdr_RASTERCOLUMN, r); }
int XDR_read_rastercolumn(XDR* ch, RASTERCOLUMN* r) { return read_one(ch, xdr_RASTERCOLUMN, r); }
int XDR_write_rastercolumn_list(XDR* ch, const RASTERCOLUMN* r, int32_t n) {
  return write_list(ch, r, n, XDR_CATALOGUE_LIST_MAX, xdr_RASTERCOLUMN);
}
int XDR_read_rastercolumn_list(XDR* ch, RASTERCOLUMN** r, int32_t* n) {
  return read_list(ch, r, n, XDR_CATALOGUE_LIST_MAX, xdr_RASTERCOLUMN);
}
int XDR_write_rasterband(XDR* ch, const RASTERBAND* b) { return write_one(ch, xdr_RASTERBAND, b); }
int XDR_read_rasterband(XDR* ch, RASTERBAND* b) { return read_one(ch, xdr_RASTERBAND, b); }
// Band lists have a limit of their own instead of the catalogue one. Change it for both directions
// together.
int XDR_write_rasterband_list(XDR* ch, const RASTERBAND* b, int32_t n) {
  return write_list(ch, b, n, XDR_RASTERBAND_LIST_MAX, xdr_RASTERBAND);
}
int XDR_read_rasterband_list(XDR* ch, RASTERBAND** b, int32_t* n) {
  return read_list(ch, b, n, XDR_RASTERBAND_LIST_MAX, xdr_RASTERBAND);
}
int XDR_write_raster(XDR* ch, const RASTER* r) { return write_one(ch, xdr_RASTER, r); }
int XDR_read_raster(XDR* ch, RASTER* r) { return read_one(ch, xdr_RASTER, r); }
int XDR_write_rasterattr(XDR* ch, const RASTERATTR* a) { return write_one(ch, xdr_RASTERATTR, a); }
int XDR_read_rasterattr(XDR* ch, RASTERATTR* a) { return read_one(ch, xdr_RASTERATTR, a); }

int XDR_write_state_list(XDR* ch, const STATE* states, int32_t count) {
  if (!sendable_list(states, count, XDR_CATALOGUE_LIST_MAX)) return GVB_CHANNEL_FAILURE;
  return write_record(ch, [&](XDR* s) {
    if (!encode_list(s, states, count, XDR_CATALOGUE_LIST_MAX, xdr_STATE)) return false;
    // All the states go first, then their lineages in the same order. The copy shares the lineage
    // pointer with the caller's state, and encoding only reads through it.
    for (int32_t i = 0; i < count; ++i) {
      STATE copy = states[i];
      if (lineage_block(s, copy) != 0) return false;
    }
    return true;
  });
}

int XDR_read_state_list(XDR* ch, STATE** states, int32_t* count) {
  if (states == nullptr || count == nullptr) return GVB_CHANNEL_FAILURE;
  *states = nullptr;
  *count = 0;
  STATE* read = nullptr;
  int32_t n = 0;
  const int rc = read_record(ch, [&](XDR* s) {
    if (int decoded = decode_list(s, &read, &n, XDR_CATALOGUE_LIST_MAX, xdr_STATE); decoded != 0) return decoded;
    // The status of the lineage is passed on as it is, so a lack of memory stays distinct from a
    // channel failure. hand_out then frees the lineages read before it.
    for (int32_t i = 0; i < n; ++i)
      if (int lineage_rc = lineage_block(s, read[i]); lineage_rc != 0) return lineage_rc;
    return 0;
  });
  return hand_out(rc, read, n, release_lineages, states, count);
}

// A single state travels as a list of one. A null state becomes the count -1, which the list
// writer refuses before it begins a record.
int XDR_write_state(XDR* ch, const STATE* state) { return XDR_write_state_list(ch, state, state ? 1 : -1); }

// Not done with read_single_of_list, because the lineage follows the state within the same record.
// The state's lineage pointer is overwritten without being freed, so a caller that reuses a state
// releases the old block first.
int XDR_read_state(XDR* ch, STATE* state) {
  if (state == nullptr) return GVB_CHANNEL_FAILURE;
  return read_record(ch, [&](XDR* s) {
    int32_t n = 0;
    if (!i32(s, n) || n != 1 || !xdr_STATE(s, state)) return GVB_CHANNEL_FAILURE;
    int lineage_rc = lineage_block(s, *state);
    if (lineage_rc != 0) {
      // The pointer is cleared after the free, so the caller's state does not keep the address of
      // a released block.
      free(state->lineage);
      state->lineage = nullptr;
    }
    return lineage_rc;
  });
}

// Sent as a list of one, the form that XDR_read_version expects; a null version turns into the
// refused count -1.
int XDR_write_version(XDR* ch, const VERSION* v) {
  return write_list(ch, v, v ? 1 : -1, XDR_CATALOGUE_LIST_MAX, xdr_VERSION);
}
int XDR_read_version(XDR* ch, VERSION* v) { return read_single_of_list(ch, v, xdr_VERSION); }
int XDR_write_version_list(XDR* ch, const VERSION* v, int32_t n) {
  return write_list(ch, v, n, XDR_CATALOGUE_LIST_MAX, xdr_VERSION);
}
int XDR_read_version_list(XDR* ch, VERSION** v, int32_t* n) {
  return read_list(ch, v, n, XDR_CATALOGUE_LIST_MAX, xdr_VERSION);
}
int XDR_write_logfile(XDR* ch, const LOGFILE* l) { return write_one(ch, xdr_LOGFILE, l); }
int XDR_read_logfile(XDR* ch, LOGFILE* l) { return read_one(ch, xdr_LOGFILE, l); }
int XDR_write_logfile_list(XDR* ch, const LOGFILE* l, int32_t n) {
  return write_list(ch, l, n, XDR_CATALOGUE_LIST_MAX, xdr_LOGFILE);
}
int XDR_read_logfile_list(XDR* ch, LOGFILE** l, int32_t* n) {
  return read_list(ch, l, n, XDR_CATALOGUE_LIST_MAX, xdr_LOGFILE);
}
int XDR_write_spatialref(XDR* ch, const GV_SPATIALREF* sr) { return write_one(ch, xdr_GV_SPATIALREF, sr); }
int XDR_read_spatialref(XDR* ch, GV_SPATIALREF* sr) { return read_one(ch, xdr_GV_SPATIALREF, sr); }
int XDR_write_spatialref_list(XDR* ch, const GV_SPATIALREF* sr, int32_t n) {
  return write_list(ch, sr, n, XDR_CATALOGUE_LIST_MAX, xdr_GV_SPATIALREF);
}
int XDR_read_spatialref_list(XDR* ch, GV_SPATIALREF** sr, int32_t* n) {
  return read_list(ch, sr, n, XDR_CATALOGUE_LIST_MAX, xdr_GV_SPATIALREF, release_spatialref_refs);
}

int XDR_write_column_def(XDR* ch, int16_t count, const column_def* columns, int old_form) {
  // The count is 16 bits wide on the wire here, unlike the 32-bit count of the other lists, so the
  // shared list functions don't fit.
  if (count < 0 || (count > 0 && columns == nullptr)) return GVB_CHANNEL_FAILURE;
  return write_record(ch, [&](XDR* s) {
    int16_t n = count;
    if (!i16(s, n)) return false;
    for (int16_t i = 0; i < count; ++i) {
      column_def copy = columns[i];
      if (!column_item(s, copy, old_form)) return false;
    }
    return true;
  });
}

int XDR_read_column_def(XDR* ch, int16_t* count, column_def** columns, int old_form) {
  if (count == nullptr || columns == nullptr) return GVB_CHANNEL_FAILURE;
  *columns = nullptr;
  *count = 0;
  column_def* read = nullptr;
  int16_t n = 0;
  const int rc = read_record(ch, [&](XDR* s) {
    // A 16-bit count is its own upper bound, at most 32767 columns, so only a negative one has to
    // be refused.
    if (!i16(s, n) || n < 0) return GVB_CHANNEL_FAILURE;
    read = static_cast<column_def*>(calloc(n > 0 ? n : 1, sizeof(column_def)));
    if (read == nullptr) return GVB_READ_NO_MEMORY;
    for (int16_t i = 0; i < n; ++i)
      if (!column_item(s, read[i], old_form)) return GVB_CHANNEL_FAILURE;
    return 0;
  });
  // read was set before the columns were decoded, so this frees it whether a column or the end of
  // the record failed. Columns own nothing further, and a plain free is enough.
  if (rc != 0) {
    free(read);
    return rc;
  }
  *columns = read;
  *count = n;
  return 0;
}

// Shape filters split the array over several records. A shape filter followed by an id filter
// makes three: the count with the first head and its feature, then the reference, then the first
// filter's tail with all of the second filter. old_form affects only the reference.
int XDR_write_filter_array(XDR* ch, int16_t count, const GVS_SEARCH_FILTER* filters, int old_form) {
  if (ch == nullptr || count < 0 || (count > 0 && filters == nullptr)) return GVB_CHANNEL_FAILURE;
  if (!begin_record(ch) || !i16(ch, count)) return GVB_CHANNEL_FAILURE;
  for (int16_t i = 0; i < count; ++i) {
    GVS_SEARCH_FILTER f = filters[i];
    if (!filter_head(ch, f)) return GVB_CHANNEL_FAILURE;
    if (f.filter_type == GV_ID_FILTER) {
      if (!filter_id(ch, f)) return GVB_CHANNEL_FAILURE;
    } else {
      // The shape stays in this record; its reference is a record of its own, and what
      // follows it starts another.
      GmCoordRef empty{};
      // A shape without a reference sends a zeroed one, because the reader expects a reference
      // record after every feature.
      const GmCoordRef* ref = f.shape && f.shape->coordref ? f.shape->coordref : &empty;
      if (f.shape == nullptr || !feature_item(ch, *f.shape)) return GVB_CHANNEL_FAILURE;
      int rc = old_form ? XDR_write_coordref_30(ch, ref) : XDR_write_coordref(ch, ref);
      if (rc != 0 || !begin_record(ch)) return GVB_CHANNEL_FAILURE;
    }
    if (!write_filter_tail(ch, f)) return GVB_CHANNEL_FAILURE;
  }
  return 0;
}

int XDR_read_filter_array(XDR* ch, int16_t* count, GVS_SEARCH_FILTER** filters, int old_form) {
  if (ch == nullptr || count == nullptr || filters == nullptr) return GVB_CHANNEL_FAILURE;
  *filters = nullptr;
  *count = 0;
  int16_t n = 0;
  if (!turn_to_reading(ch) || !i16(ch, n) || n < 0) {
    // Dropping the rest of the record leaves the channel at a record boundary for whatever is read
    // next.
    xdrrec_skiprecord(ch);
    return GVB_CHANNEL_FAILURE;
  }
  // One block: the filters, then a text slot for each.
  const size_t records = sizeof(GVS_SEARCH_FILTER) * static_cast<size_t>(n);
  // The extra byte keeps the size above zero for an empty array. Each filter's relation_text
  // points into this same block, so the array can't be moved with realloc, and one free releases
  // filters and texts; the shapes are freed separately.
  auto* block = static_cast<unsigned char*>(calloc(records + XDR_FILTER_TEXT_SIZE * static_cast<size_t>(n) + 1, 1));
  if (block == nullptr) {
    xdrrec_skiprecord(ch);
    return GVB_READ_NO_MEMORY;
  }
  auto* read = reinterpret_cast<GVS_SEARCH_FILTER*>(block);
  // A filter refused in step (a nil shape with points, a text longer than its slot) is noted
  // and the filters after it are read, so the stream stays in step; the first refusal answers.
  int rc = 0, refused = 0;
  // Turns the two refusals into 0 so that the loop goes on, while any other status passes through
  // and stops it.
  const auto note = [&](int status) {
    if (status == GVS_INVALID_SHAPE || status == GVS_RELATION_NOT_COMPILED) {
      if (refused == 0) refused = status;
      return 0;
    }
    return status;
  };
  for (int16_t i = 0; i < n && rc == 0; ++i) {
    GVS_SEARCH_FILTER& f = read[i];
    f.relation_text = reinterpret_cast<char*>(block + records + XDR_FILTER_TEXT_SIZE * static_cast<size_t>(i));
    if (!filter_head(ch, f)) {
      rc = GVB_CHANNEL_FAILURE;
    } else if (f.filter_type == GV_ID_FILTER) {
      rc = status(filter_id(ch, f));
    } else if (GmShapeCreate(nullptr, &f.shape) != 0 || GmCoordRefCreate(&f.shape->coordref) != 0) {
      // The filter's type is already set when creation fails, so a shape that was made without its
      // reference is still found by release_filter_shapes.
      rc = GVB_READ_NO_MEMORY;
    } else {
      rc = note(read_feature_item(ch, f.shape, 1));
      // Steps from the feature's record to the one with the reference. This also discards the
      // points of a refused nil shape, which is what lets the reading go on after such a refusal.
      if (rc == 0 && !xdrrec_skiprecord(ch)) rc = GVB_CHANNEL_FAILURE;
      if (rc == 0) rc = old_form ? XDR_read_coordref_30(ch, f.shape->coordref) : XDR_read_coordref(ch, f.shape->coordref);
    }
    // For an id filter the tail is in the same record as its head; for a shape filter it opens the
    // record after the reference.
    if (rc == 0) rc = note(read_filter_tail(ch, f));
  }
  // Leaves the last record even after a failure. A problem met here counts only when there was no
  // earlier one, so the first cause is reported.
  if (!xdrrec_skiprecord(ch) && rc == 0) rc = GVB_CHANNEL_FAILURE;
  // A refusal is answered only now that the whole array has been taken off the channel, and a
  // channel or memory failure takes precedence over it.
  if (rc == 0) rc = refused;
  if (rc != 0) {
    // Goes over all n filters, also those the loop never reached, which still hold the zeros from
    // calloc. One refused filter thus discards the whole array.
    release_filter_shapes(read, n);
    free(block);
    return rc;
  }
  *filters = read;
  *count = n;
  return 0;
}

}  // extern "C"
