// The native encoding of records: the byte sequences that channels of kinds 0, 2 and 3 carry
// for features, catalogue records, lists, queries and locators. Each record goes as its image
// (gvb_records_image.h) followed by its variable parts in a fixed order; lists send a count first.
//
// The memory transports hand over one write per read, so a reader reads in exactly the pieces
// its writer wrote. Readers bound what they store and allocate by the field's own limit; a list
// longer than the caller's capacity, or any record the reader refuses, is read to its end and
// dropped (-1), so the next value starts in step.
#ifndef SO_RECORDS_H
#define SO_RECORDS_H

#include <stdint.h>

#include "gm/gm81.h"
#include "system/chanlsys.h"
#include "system/gvb_query_records.h"
#include "system/gvb_records.h"
#include "system/gvs_filter.h"
#include "system/strm_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares matched writers and readers for structured values at two levels. The SO_ functions have
// C linkage and work on a socket transport; the functions in gvb::native take a Mover, exist for
// C++ callers only, and offer the same operations over other byte movers. Each writer has a reader
// that must consume the same pieces in the same order, so a change to a record's encoding has to
// reach both sides, and a change to an operation's arguments has to reach both levels. The
// so_native.h include comes after the extern "C" block has closed, which gives its declarations
// C++ linkage. An incomplete type is enough here because the transport is passed only by pointer.
struct so_transport;

/* Structure operations of the socket transport, as the channel operations of the same name. */
int SO_writef(struct so_transport* t, const GmShape* shape);
// The allocate flag has no counterpart in SO_writef, so the choice belongs to the receiving side
// alone and the sender is not told of it.
int SO_readf(struct so_transport* t, GmShape* shape, int allocate);
int SO_write_pt3d(struct so_transport* t, const POINT3D* point);
int SO_read_pt3d(struct so_transport* t, POINT3D* point);
int SO_write_envp(struct so_transport* t, const GmEnvelope* envelope);
int SO_read_envp(struct so_transport* t, GmEnvelope* envelope);
int SO_write_release(struct so_transport* t, const RELEASE* release);
int SO_read_release(struct so_transport* t, RELEASE* release);
// Second reader for the same RELEASE structure. SO_write_release takes no form argument, so at
// this level the old form can only be chosen when reading, by calling this function in place of
// SO_read_release.
int SO_read_release_old(struct so_transport* t, RELEASE* release);
// old_form is an argument on both sides, so the caller chooses the encoding. Writer and reader
// must be given the same choice for one value, or the reader takes its pieces by a different
// layout from the one written.
int SO_write_layer(struct so_transport* t, const LAYER* layer, int old_form);
int SO_read_layer(struct so_transport* t, LAYER* layer, int old_form);
int SO_write_layer_list(struct so_transport* t, const LAYER* layers, int32_t count, int old_form);
// capacity is the number of elements the caller's array can hold, and count receives the length.
// With capacity 10 and a list of 12 on the channel, the twelve records are still consumed and the
// result is -1; the caller gets no list, but the next read begins at the next value.
int SO_read_layer_list(struct so_transport* t, LAYER* layers, int32_t capacity, int32_t* count, int old_form);
int SO_write_coordref(struct so_transport* t, const GmCoordRef* reference, int old_form);
int SO_read_coordref(struct so_transport* t, GmCoordRef* reference, int old_form);
int SO_write_construct(struct so_transport* t, const GV_SQL_CONSTRUCT* construct);
int SO_read_construct(struct so_transport* t, GV_SQL_CONSTRUCT* construct);
// The count is 16 bits wide here, unlike the int32_t of the record lists, so 32767 is the largest
// it can carry. A caller holding a wider count must check it first: 40000 narrowed to int16_t
// becomes -25536 on the usual two's complement platforms.
int SO_write_column_def(struct so_transport* t, int16_t count, const column_def* columns, int old_form);
// There is no capacity argument: the reader hands the array back through columns, and its length
// through count, instead of filling storage whose size the caller states.
int SO_read_column_def(struct so_transport* t, int16_t* count, column_def** columns, int old_form);
int SO_write_filter_array(struct so_transport* t, int16_t count, const GVS_SEARCH_FILTER* filters, int old_form);
// Follows the pattern of SO_read_column_def, with the array returned through filters and a 16-bit
// count.
int SO_read_filter_array(struct so_transport* t, int16_t* count, GVS_SEARCH_FILTER** filters, int old_form);
int SO_write_query_info(struct so_transport* t, const GV_QUERYINFO* info);
int SO_read_query_info(struct so_transport* t, GV_QUERYINFO* info);
int SO_write_gv_si_stats(struct so_transport* t, const S_INDEX_STATS* stats);
int SO_read_gv_si_stats(struct so_transport* t, S_INDEX_STATS* stats);
int SO_write_gv_layer_stats(struct so_transport* t, const LAYER_STATS* stats);
int SO_read_gv_layer_stats(struct so_transport* t, LAYER_STATS* stats);
// Layer locks have only a list form, so a single one travels as a list with count 1.
int SO_write_gv_layer_locks_list(struct so_transport* t, const GV_LAYER_LOCKS* locks, int32_t count);
int SO_read_gv_layer_locks_list(struct so_transport* t, GV_LAYER_LOCKS* locks, int32_t capacity, int32_t* count);
int SO_write_metadata(struct so_transport* t, const METADATA* record);
int SO_read_metadata(struct so_transport* t, METADATA* record);
// A list of one is not interchangeable with a single record. The list puts its count ahead of the
// record, so SO_read_metadata on that stream would take the count for the start of the record. The
// same holds for the other types that have both forms.
int SO_write_metadata_list(struct so_transport* t, const METADATA* records, int32_t count);
int SO_read_metadata_list(struct so_transport* t, METADATA* records, int32_t capacity, int32_t* count);
int SO_write_registration(struct so_transport* t, const REGISTRATION* record);
int SO_read_registration(struct so_transport* t, REGISTRATION* record);
int SO_write_registration_list(struct so_transport* t, const REGISTRATION* records, int32_t count);
int SO_read_registration_list(struct so_transport* t, REGISTRATION* records, int32_t capacity, int32_t* count);
int SO_write_rastercolumn(struct so_transport* t, const RASTERCOLUMN* record);
int SO_read_rastercolumn(struct so_transport* t, RASTERCOLUMN* record);
int SO_write_rastercolumn_list(struct so_transport* t, const RASTERCOLUMN* records, int32_t count);
int SO_read_rastercolumn_list(struct so_transport* t, RASTERCOLUMN* records, int32_t capacity, int32_t* count);
int SO_write_rasterband(struct so_transport* t, const RASTERBAND* record);
int SO_read_rasterband(struct so_transport* t, RASTERBAND* record);
int SO_write_rasterband_list(struct so_transport* t, const RASTERBAND* records, int32_t count);
int SO_read_rasterband_list(struct so_transport* t, RASTERBAND* records, int32_t capacity, int32_t* count);
// RASTER and RASTERATTR have no list form at either level; several of them have to be sent as
// separate records.
int SO_write_raster(struct so_transport* t, const RASTER* record);
int SO_read_raster(struct so_transport* t, RASTER* record);
int SO_write_rasterattr(struct so_transport* t, const RASTERATTR* record);
int SO_read_rasterattr(struct so_transport* t, RASTERATTR* record);
int SO_write_rasconstraint(struct so_transport* t, const GV_RASCONSTRAINT* constraint);
// Takes the address of a pointer, while the writer takes the structure itself: the reader sets the
// caller's pointer instead of filling a structure the caller supplies.
int SO_read_rasconstraint(struct so_transport* t, GV_RASCONSTRAINT** constraint);
int SO_write_state(struct so_transport* t, const STATE* record);
int SO_read_state(struct so_transport* t, STATE* record);
int SO_write_state_list(struct so_transport* t, const STATE* records, int32_t count);
int SO_read_state_list(struct so_transport* t, STATE* records, int32_t capacity, int32_t* count);
int SO_write_version(struct so_transport* t, const VERSION* record);
int SO_read_version(struct so_transport* t, VERSION* record);
int SO_write_version_list(struct so_transport* t, const VERSION* records, int32_t count);
int SO_read_version_list(struct so_transport* t, VERSION* records, int32_t capacity, int32_t* count);
int SO_write_logfile(struct so_transport* t, const LOGFILE* record);
int SO_read_logfile(struct so_transport* t, LOGFILE* record);
int SO_write_logfile_list(struct so_transport* t, const LOGFILE* records, int32_t count);
int SO_read_logfile_list(struct so_transport* t, LOGFILE* records, int32_t capacity, int32_t* count);
int SO_write_index_def(struct so_transport* t, int16_t count, const GV_INDEX_DEF* definitions);
// As with column definitions, the array comes back through a pointer, so the caller has no
// capacity to give and must use the returned count as its bound.
int SO_read_index_def(struct so_transport* t, int16_t* count, GV_INDEX_DEF** definitions);
int SO_write_gv_table_lock_list(struct so_transport* t, const GV_TABLE_LOCK* locks, int32_t count);
int SO_read_gv_table_lock_list(struct so_transport* t, GV_TABLE_LOCK* locks, int32_t capacity, int32_t* count);
int SO_write_spatialref(struct so_transport* t, const GV_SPATIALREF* record);
int SO_read_spatialref(struct so_transport* t, GV_SPATIALREF* record);
int SO_write_spatialref_list(struct so_transport* t, const GV_SPATIALREF* records, int32_t count);
int SO_read_spatialref_list(struct so_transport* t, GV_SPATIALREF* records, int32_t capacity, int32_t* count);
int SO_write_locator(struct so_transport* t, const GV_LOCATORINFO* record);
int SO_read_locator(struct so_transport* t, GV_LOCATORINFO* record);
int SO_write_locator_list(struct so_transport* t, const GV_LOCATORINFO* records, int32_t count);
int SO_read_locator_list(struct so_transport* t, GV_LOCATORINFO* records, int32_t capacity, int32_t* count);
// Object locks have both a single and a list form, unlike layer, table and version locks, which
// have lists only. Reader and writer must use the same form.
int SO_write_object_lock(struct so_transport* t, const GV_OBJECT_LOCK* lock);
int SO_read_object_lock(struct so_transport* t, GV_OBJECT_LOCK* lock);
int SO_write_object_lock_list(struct so_transport* t, const GV_OBJECT_LOCK* locks, int32_t count);
int SO_read_object_lock_list(struct so_transport* t, GV_OBJECT_LOCK* locks, int32_t capacity, int32_t* count);
int SO_write_gv_version_lock_list(struct so_transport* t, const GV_VERSION_LOCK* locks, int32_t count);
int SO_read_gv_version_lock_list(struct so_transport* t, GV_VERSION_LOCK* locks, int32_t capacity, int32_t* count);

#ifdef __cplusplus
}

#include "system/so_native.h"

namespace gvb::native {

/* The same operations over any byte mover (socket, coordinated or shared memory). */
int writef(const Mover& m, const GmShape* shape);
// The Mover is taken by const reference throughout this namespace, so it has to outlive the call.
int readf(const Mover& m, GmShape* shape, int allocate);
int write_pt3d(const Mover& m, const POINT3D* point);
int read_pt3d(const Mover& m, POINT3D* point);
int write_envp(const Mover& m, const GmEnvelope* envelope);
int read_envp(const Mover& m, GmEnvelope* envelope);
int write_release(const Mover& m, const RELEASE* release);
// One function with a flag covers what the C level splits into SO_read_release and
// SO_read_release_old. The flag is bool here and int in the SO_ functions that take one; an int
// converts so that any nonzero value selects the old form.
int read_release(const Mover& m, RELEASE* release, bool old_form);
int write_layer(const Mover& m, const LAYER* layer, bool old_form);
int read_layer(const Mover& m, LAYER* layer, bool old_form);
int write_layer_list(const Mover& m, const LAYER* layers, int32_t count, bool old_form);
// Keeps the argument order of SO_read_layer_list, with capacity going in, count coming out and the
// form last.
int read_layer_list(const Mover& m, LAYER* layers, int32_t capacity, int32_t* count, bool old_form);
int write_coordref(const Mover& m, const GmCoordRef* reference, bool old_form);
int read_coordref(const Mover& m, GmCoordRef* reference, bool old_form);
int write_construct(const Mover& m, const GV_SQL_CONSTRUCT* construct);
int read_construct(const Mover& m, GV_SQL_CONSTRUCT* construct);
int write_column_def(const Mover& m, int16_t count, const column_def* columns, bool old_form);
// Layers, coordinate references, column definitions and filter arrays are declared by hand because
// their old_form argument does not fit the macros below.
int read_column_def(const Mover& m, int16_t* count, column_def** columns, bool old_form);
int write_filter_array(const Mover& m, int16_t count, const GVS_SEARCH_FILTER* filters, bool old_form);
int read_filter_array(const Mover& m, int16_t* count, GVS_SEARCH_FILTER** filters, bool old_form);
int write_query_info(const Mover& m, const GV_QUERYINFO* info);
int read_query_info(const Mover& m, GV_QUERYINFO* info);
// This pair and the layer statistics pair drop the gv_ that the corresponding SO_ names carry, so
// a search for one spelling misses the other level.
int write_si_stats(const Mover& m, const S_INDEX_STATS* stats);
int read_si_stats(const Mover& m, S_INDEX_STATS* stats);
int write_layer_stats(const Mover& m, const LAYER_STATS* stats);
int read_layer_stats(const Mover& m, LAYER_STATS* stats);
int write_rasconstraint(const Mover& m, const GV_RASCONSTRAINT* constraint);
int read_rasconstraint(const Mover& m, GV_RASCONSTRAINT** constraint);
int write_index_def(const Mover& m, int16_t count, const GV_INDEX_DEF* definitions);
int read_index_def(const Mover& m, int16_t* count, GV_INDEX_DEF** definitions);

/* Records with one image and lists of them (count, then the records). */
#define GVB_NATIVE_RECORD(Rec, name)                   \
  int write_##name(const Mover& m, const Rec* record); \
  int read_##name(const Mover& m, Rec* record);
// The name argument is pasted into the function names: GVB_NATIVE_LIST(STATE, state) declares
// write_state_list and read_state_list. The macro supplies the closing semicolons, so its uses
// below carry none. It only declares, so a type added here still needs definitions, and a call to
// an undefined one fails at link time, not at compile time.
#define GVB_NATIVE_LIST(Rec, name)                                            \
  int write_##name##_list(const Mover& m, const Rec* records, int32_t count); \
  int read_##name##_list(const Mover& m, Rec* records, int32_t capacity, int32_t* count);
// Types with both forms need two lines, one per macro, since neither macro implies the other. The
// last three entries are lists only, matching the SO_ level. Both macros are undefined after the
// table, which keeps them out of the files that include this header.
GVB_NATIVE_RECORD(METADATA, metadata)
GVB_NATIVE_LIST(METADATA, metadata)
GVB_NATIVE_RECORD(REGISTRATION, registration)
GVB_NATIVE_LIST(REGISTRATION, registration)
GVB_NATIVE_RECORD(RASTERCOLUMN, rastercolumn)
GVB_NATIVE_LIST(RASTERCOLUMN, rastercolumn)
GVB_NATIVE_RECORD(RASTERBAND, rasterband)
GVB_NATIVE_LIST(RASTERBAND, rasterband)
GVB_NATIVE_RECORD(RASTER, raster)
GVB_NATIVE_RECORD(RASTERATTR, rasterattr)
GVB_NATIVE_RECORD(STATE, state)
GVB_NATIVE_LIST(STATE, state)
GVB_NATIVE_RECORD(VERSION, version)
GVB_NATIVE_LIST(VERSION, version)
GVB_NATIVE_RECORD(LOGFILE, logfile)
GVB_NATIVE_LIST(LOGFILE, logfile)
GVB_NATIVE_RECORD(GV_SPATIALREF, spatialref)
GVB_NATIVE_LIST(GV_SPATIALREF, spatialref)
GVB_NATIVE_RECORD(GV_LOCATORINFO, locator)
GVB_NATIVE_LIST(GV_LOCATORINFO, locator)
GVB_NATIVE_RECORD(GV_OBJECT_LOCK, object_lock)
GVB_NATIVE_LIST(GV_OBJECT_LOCK, object_lock)
GVB_NATIVE_LIST(GV_LAYER_LOCKS, layer_locks)
GVB_NATIVE_LIST(GV_TABLE_LOCK, table_lock)
GVB_NATIVE_LIST(GV_VERSION_LOCK, version_lock)
#undef GVB_NATIVE_RECORD
#undef GVB_NATIVE_LIST

}  // namespace gvb::native

#endif

#endif
