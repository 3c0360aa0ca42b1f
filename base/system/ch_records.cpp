// The channel's record operations: each picks the native encoding (kinds 0, 2, 3) or the XDR
// record (kind 1) and the release 3.0 layout where the channel asks for it, and writes the
// intercept log's record entry (before a write, after a successful read).
#include "system/ch_records.h"

#include <rpc/xdr.h>

#include <utility>

#include "system/ch_dispatch.h"
#include "system/ch_intercept.h"
#include "system/so_records.h"
#include "system/xdr_channel_records.h"
#include "system/xdr_query.h"
#include "system/xdr_transport.h"

namespace native = gvb::native;
using namespace gvb::channel;

namespace {

// Any value below zero would do: CH_record_kind starts at 0 with CH_RECORD_POINT3D, so -1 can't
// match a real kind. write_rec and read_rec test for it before they call log_record.
constexpr int32_t kNoEntry = -1;  // raster attributes write no intercept entry

// Any nonzero gvb30_protocol selects the release 3.0 layouts. It dereferences ch, so the
// operations call it only inside their lambdas, which run after valid(ch) has accepted the
// channel.
bool old(const chanlsys* ch) { return ch->gvb30_protocol != 0; }

// Runs at most one of the two callables, chosen by the channel's kind, and hands its status back
// unchanged. When the transport for that kind is not in place, neither runs and the result is
// GVB_CHANNEL_FAILURE, with nothing moved.
template <class Native, class Xdr>
int run_record(chanlsys* ch, Native&& on_native, Xdr&& on_xdr) {
  // The XDR record functions are called directly on the stream, not through ch_xdr_ops. The table
  // is tested only to see that an XDR transport is plugged in, and xdr_io to see that this channel
  // has a stream.
  if (ch->kind == CH_XDR)
    return ch_xdr_ops && ch->xdr_io ? on_xdr(static_cast<XDR*>(ch->xdr_io)) : GVB_CHANNEL_FAILURE;
  // The mover lives on this stack frame and is passed by reference, so a native record function
  // may use it only until it returns.
  Mover m;
  return native_mover(ch, &m) ? on_native(m) : GVB_CHANNEL_FAILURE;
}

// Common path of the write operations. The entry is logged before the transfer, so a write that
// then fails still leaves its entry in the log; an entry marked W does not prove that the record
// arrived.
template <class Native, class Xdr>
int write_rec(chanlsys* ch, int32_t kind, const void* records, int32_t count, Native&& on_native, Xdr&& on_xdr) {
  if (!valid(ch)) return GVB_CHANNEL_FAILURE;
  if (kind != kNoEntry) log_record(ch, CH_INTERCEPT_WRITES, "W", kind, records, count);
  return run_record(ch, on_native, on_xdr);
}

// shown() gives the records read and their count.
template <class Native, class Xdr, class Shown>
int read_rec(chanlsys* ch, int32_t kind, Native&& on_native, Xdr&& on_xdr, Shown&& shown) {
  // Checked before the transfer and the log, so a refused channel costs no bytes and no entry, and
  // the caller's output arguments stay untouched.
  if (!valid(ch)) return GVB_CHANNEL_FAILURE;
  const int status = run_record(ch, on_native, on_xdr);
  // After a failed read the output pointer and count may not have been set, so shown(), which
  // dereferences them, must not run. A failed read therefore leaves no record entry.
  if (status == 0 && kind != kNoEntry) {
    // shown is a callable rather than a pair of arguments because the array and count exist only
    // once the read is done. Evaluated at the call, SHOWN(*c, *n) would pick up whatever the
    // caller's variables held before.
    const auto [records, count] = shown();
    log_record(ch, CH_INTERCEPT_READS, "R", kind, records, count);
  }
  // The reader's own status goes back as it came, so callers can still tell an allocation failure
  // (-999 or -12) from a refused record (-1).
  return status;
}

}  // namespace

// The call is written with the name m for the mover and without a namespace, since the macro
// supplies both the parameter and the native:: prefix. Capturing by reference is enough because
// the lambda runs before the operation returns.
#define NATIVE(call) [&](const Mover& m) { return native::call; }
// Takes a whole expression that names the stream x, not just one call, which lets the coordinate
// reference and construct operations put a choice between two functions here.
#define OVER_XDR(call) [&](XDR* x) { return call; }
// The pair's type is spelled out so that every record pointer becomes const void* and the int16_t
// counts of columns, filters and index definitions widen to int32_t, whatever the reader's own
// types are.
#define SHOWN(records, count) [&] { return std::pair<const void*, int32_t>(records, count); }

extern "C" {

int CH_writef(chanlsys* ch, const GmShape* s) {
  return write_rec(ch, CH_RECORD_FEATURE, s, 1, NATIVE(writef(m, s)), OVER_XDR(XDR_writef(x, s)));
}
// allocate goes unchanged to either encoding. When it is 0, the caller must have sized the shape's
// arrays beforehand.
int CH_readf(chanlsys* ch, GmShape* s, int allocate) {
  return read_rec(ch, CH_RECORD_FEATURE, NATIVE(readf(m, s, allocate)), OVER_XDR(XDR_readf(x, s, allocate)),
                  SHOWN(s, 1));
}

// Records whose native and XDR operations take the record alone.
#define CH_RECORD_PAIR(Rec, name, native_name, kind)                                                 \
  int CH_write_##name(chanlsys* ch, const Rec* r) {                                                  \
    return write_rec(ch, kind, r, 1, NATIVE(write_##native_name(m, r)), OVER_XDR(XDR_write_##name(x, r))); \
  }                                                                                                  \
  int CH_read_##name(chanlsys* ch, Rec* r) {                                                         \
    return read_rec(ch, kind, NATIVE(read_##native_name(m, r)), OVER_XDR(XDR_read_##name(x, r)), SHOWN(r, 1)); \
  }
// name forms the public and XDR function names, native_name the native ones, because some differ:
// gv_si_stats gives CH_write_gv_si_stats and XDR_write_gv_si_stats, but native::write_si_stats. A
// single object lock is logged under the list kind with count 1.
CH_RECORD_PAIR(POINT3D, pt3d, pt3d, CH_RECORD_POINT3D)
CH_RECORD_PAIR(GmEnvelope, envp, envp, CH_RECORD_ENVELOPE)
CH_RECORD_PAIR(S_INDEX_STATS, gv_si_stats, si_stats, CH_RECORD_SI_STATS)
CH_RECORD_PAIR(LAYER_STATS, gv_layer_stats, layer_stats, CH_RECORD_LAYER_STATS)
CH_RECORD_PAIR(METADATA, metadata, metadata, CH_RECORD_METADATA)
CH_RECORD_PAIR(REGISTRATION, registration, registration, CH_RECORD_REGISTRATION)
CH_RECORD_PAIR(RASTERCOLUMN, rastercolumn, rastercolumn, CH_RECORD_RASTERCOLUMN)
CH_RECORD_PAIR(RASTERBAND, rasterband, rasterband, CH_RECORD_RASTERBAND)
CH_RECORD_PAIR(RASTER, raster, raster, CH_RECORD_RASTER)
CH_RECORD_PAIR(RASTERATTR, rasterattr, rasterattr, kNoEntry)
CH_RECORD_PAIR(STATE, state, state, CH_RECORD_STATE)
CH_RECORD_PAIR(VERSION, version, version, CH_RECORD_VERSION)
CH_RECORD_PAIR(LOGFILE, logfile, logfile, CH_RECORD_LOGFILE)
CH_RECORD_PAIR(GV_SPATIALREF, spatialref, spatialref, CH_RECORD_SPATIALREF)
CH_RECORD_PAIR(GV_LOCATORINFO, locator, locator, CH_RECORD_LOCATOR)
CH_RECORD_PAIR(GV_OBJECT_LOCK, object_lock, object_lock, CH_RECORD_OBJECT_LOCKS)
CH_RECORD_PAIR(GV_QUERYINFO, query_info, query_info, CH_RECORD_QUERY_INFO)
#undef CH_RECORD_PAIR

// Lists: a count, then the records; the reader fills the caller's array.
#define CH_LIST_PAIR(Rec, name, native_name, xdr_reader, kind)                                            \
  int CH_write_##name##_list(chanlsys* ch, const Rec* r, int32_t n) {                                     \
    return write_rec(ch, kind, r, n, NATIVE(write_##native_name##_list(m, r, n)),                        \
                     OVER_XDR(XDR_write_##name##_list(x, r, n)));                                         \
  }                                                                                                       \
  int CH_read_##name##_list(chanlsys* ch, Rec* r, int32_t capacity, int32_t* n) {                         \
    return read_rec(ch, kind, NATIVE(read_##native_name##_list(m, r, capacity, n)),                       \
                    OVER_XDR(xdr_reader(x, r, capacity, n)), SHOWN(r, *n));                                \
  }
CH_LIST_PAIR(GV_LAYER_LOCKS, gv_layer_locks, layer_locks, XDR_read_gv_layer_locks_list_into, CH_RECORD_LAYER_LOCKS)
CH_LIST_PAIR(METADATA, metadata, metadata, XDR_read_metadata_list_into, CH_RECORD_METADATA_LIST)
CH_LIST_PAIR(REGISTRATION, registration, registration, XDR_read_registration_list_into, CH_RECORD_REGISTRATION_LIST)
CH_LIST_PAIR(RASTERCOLUMN, rastercolumn, rastercolumn, XDR_read_rastercolumn_list_into, CH_RECORD_RASTERCOLUMN_LIST)
CH_LIST_PAIR(RASTERBAND, rasterband, rasterband, XDR_read_rasterband_list_into, CH_RECORD_RASTERBAND_LIST)
CH_LIST_PAIR(STATE, state, state, XDR_read_state_list_into, CH_RECORD_STATE_LIST)
CH_LIST_PAIR(VERSION, version, version, XDR_read_version_list_into, CH_RECORD_VERSION_LIST)
CH_LIST_PAIR(LOGFILE, logfile, logfile, XDR_read_logfile_list_into, CH_RECORD_LOGFILE_LIST)
CH_LIST_PAIR(GV_TABLE_LOCK, gv_table_lock, table_lock, XDR_read_gv_table_lock_list_into, CH_RECORD_TABLE_LOCKS)
CH_LIST_PAIR(GV_SPATIALREF, spatialref, spatialref, XDR_read_spatialref_list_into, CH_RECORD_SPATIALREF_LIST)
CH_LIST_PAIR(GV_LOCATORINFO, locator, locator, XDR_read_locator_list, CH_RECORD_LOCATOR_LIST)
CH_LIST_PAIR(GV_OBJECT_LOCK, object_lock, object_lock, XDR_read_object_lock_list_into, CH_RECORD_OBJECT_LOCKS)
CH_LIST_PAIR(GV_VERSION_LOCK, gv_version_lock, version_lock, XDR_read_gv_version_lock_list_into,
             CH_RECORD_VERSION_LOCKS)
#undef CH_LIST_PAIR

int CH_write_release(chanlsys* ch, const RELEASE* r) {
  // Neither writer is given the channel's old-protocol flag. On native kinds only CH_read_release
  // passes it.
  return write_rec(ch, CH_RECORD_RELEASE, r, 1, NATIVE(write_release(m, r)), OVER_XDR(XDR_write_release(x, r)));
}
// The XDR form chooses its description layout by the release it carries.
int CH_read_release(chanlsys* ch, RELEASE* r) {
  return read_rec(ch, CH_RECORD_RELEASE, NATIVE(read_release(m, r, old(ch))), OVER_XDR(XDR_read_release(x, r)),
                  SHOWN(r, 1));
}

// One flag settles the layout in both encodings. The reader below takes it from its own channel,
// so the peer has to write with the same setting or the fields will not line up.
int CH_write_layer(chanlsys* ch, const LAYER* l) {
  return write_rec(ch, CH_RECORD_LAYER, l, 1, NATIVE(write_layer(m, l, old(ch))),
                   OVER_XDR(XDR_write_layer(x, l, old(ch))));
}
int CH_read_layer(chanlsys* ch, LAYER* l) {
  return read_rec(ch, CH_RECORD_LAYER, NATIVE(read_layer(m, l, old(ch))), OVER_XDR(XDR_read_layer(x, l, old(ch))),
                  SHOWN(l, 1));
}
int CH_write_layer_list(chanlsys* ch, const LAYER* l, int32_t n) {
  return write_rec(ch, CH_RECORD_LAYER_LIST, l, n, NATIVE(write_layer_list(m, l, n, old(ch))),
                   OVER_XDR(XDR_write_layer_list(x, l, n, old(ch))));
}
// capacity bounds what may be stored in l, while the log shows *n, the count that arrived. With
// room for 100 layers and 3 sent, the entry covers 3 and leaves the unused slots alone.
int CH_read_layer_list(chanlsys* ch, LAYER* l, int32_t capacity, int32_t* n) {
  return read_rec(ch, CH_RECORD_LAYER_LIST, NATIVE(read_layer_list(m, l, capacity, n, old(ch))),
                  OVER_XDR(XDR_read_layer_list_into(x, l, capacity, n, old(ch))), SHOWN(l, *n));
}

// The native function takes the old-layout flag as an argument, whereas XDR has a separate
// function for the 3.0 layout, so the choice is made here. CH_read_coordref must mirror it.
int CH_write_coordref(chanlsys* ch, const GmCoordRef* c) {
  return write_rec(ch, CH_RECORD_COORDREF, c, 1, NATIVE(write_coordref(m, c, old(ch))),
                   OVER_XDR(old(ch) ? XDR_write_coordref_30(x, c) : XDR_write_coordref(x, c)));
}
int CH_read_coordref(chanlsys* ch, GmCoordRef* c) {
  return read_rec(ch, CH_RECORD_COORDREF, NATIVE(read_coordref(m, c, old(ch))),
                  OVER_XDR(old(ch) ? XDR_read_coordref_30(x, c) : XDR_read_coordref(x, c)), SHOWN(c, 1));
}

// The native form of a construct has no older layout.
int CH_write_construct(chanlsys* ch, const GV_SQL_CONSTRUCT* c) {
  // The old-protocol flag therefore matters only on kind 1; a native channel sends the same form
  // whatever the flag says.
  return write_rec(ch, CH_RECORD_CONSTRUCT, c, 1, NATIVE(write_construct(m, c)),
                   OVER_XDR(old(ch) ? XDR_write_construct_30(x, c) : XDR_write_construct(x, c)));
}
int CH_read_construct(chanlsys* ch, GV_SQL_CONSTRUCT* c) {
  return read_rec(ch, CH_RECORD_CONSTRUCT, NATIVE(read_construct(m, c)),
                  OVER_XDR(old(ch) ? XDR_read_construct_30(x, c) : XDR_read_construct(x, c)), SHOWN(c, 1));
}

int CH_write_column_def(chanlsys* ch, int16_t n, const column_def* c) {
  return write_rec(ch, CH_RECORD_COLUMN_DEFS, c, n, NATIVE(write_column_def(m, n, c, old(ch))),
                   OVER_XDR(XDR_write_column_def(x, n, c, old(ch))));
}
// c receives an array the reader allocates, which then belongs to the caller. With no columns, *c
// is null and *n is 0, and the log operation is still called with that pair.
int CH_read_column_def(chanlsys* ch, int16_t* n, column_def** c) {
  return read_rec(ch, CH_RECORD_COLUMN_DEFS, NATIVE(read_column_def(m, n, c, old(ch))),
                  OVER_XDR(XDR_read_column_def(x, n, c, old(ch))), SHOWN(*c, *n));
}

int CH_write_filter_array(chanlsys* ch, int16_t n, const GVS_SEARCH_FILTER* f) {
  return write_rec(ch, CH_RECORD_FILTERS, f, n, NATIVE(write_filter_array(m, n, f, old(ch))),
                   OVER_XDR(XDR_write_filter_array(x, n, f, old(ch))));
}
// The log looks at the new block through *f before the caller gets it, and does not take it over;
// releasing the shapes and the block remains the caller's job.
int CH_read_filter_array(chanlsys* ch, int16_t* n, GVS_SEARCH_FILTER** f) {
  return read_rec(ch, CH_RECORD_FILTERS, NATIVE(read_filter_array(m, n, f, old(ch))),
                  OVER_XDR(XDR_read_filter_array(x, n, f, old(ch))), SHOWN(*f, *n));
}

int CH_write_rasconstraint(chanlsys* ch, const GV_RASCONSTRAINT* c) {
  return write_rec(ch, CH_RECORD_RASCONSTRAINT, c, 1, NATIVE(write_rasconstraint(m, c)),
                   OVER_XDR(XDR_write_rasconstraint(x, c)));
}
// *c is the newly made constraint, dereferenced for the log only after status 0. The caller should
// rely on it only then as well.
int CH_read_rasconstraint(chanlsys* ch, GV_RASCONSTRAINT** c) {
  return read_rec(ch, CH_RECORD_RASCONSTRAINT, NATIVE(read_rasconstraint(m, c)),
                  OVER_XDR(XDR_read_rasconstraint(x, c)), SHOWN(*c, 1));
}

int CH_write_index_def(chanlsys* ch, int16_t n, const GV_INDEX_DEF* d) {
  return write_rec(ch, CH_RECORD_INDEX_DEFS, d, n, NATIVE(write_index_def(m, n, d)),
                   OVER_XDR(XDR_write_index_def(x, n, d)));
}
// Index definitions have a single layout, so no old-protocol flag is passed. If two definitions
// arrive, *n is 2 and the entry shows both from the new array *d.
int CH_read_index_def(chanlsys* ch, int16_t* n, GV_INDEX_DEF** d) {
  return read_rec(ch, CH_RECORD_INDEX_DEFS, NATIVE(read_index_def(m, n, d)), OVER_XDR(XDR_read_index_def(x, n, d)),
                  SHOWN(*d, *n));
}

}  // extern "C"
