// The raster catalogue requests: raster columns, rasters and bands created, altered, read,
// listed and removed on the server, and the fetches of a band's statistics and colour map.
// Every call follows the connection's request spine; lists come as one block of references
// and records that the caller frees with one call.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "admin/adm_tables_shared.h"
#include "gm/gm81.h"
#include "raster/rast_records.h"
#include "system/ch_records.h"

namespace {

using namespace gvb_client;
using namespace gvb_raster;

// Longest names accepted, in bytes without the terminator: text_ok passes a 225-byte table name
// and refuses one of 226.
constexpr size_t kTableMax = 225;
constexpr size_t kNameMax = 31;

// Shared by the whole process and changed only through atomic operations, since list blocks may be
// allocated by several threads at once.
std::atomic<int> g_allocations_left{-1};  // negative: no failures

// A table name and a column or user name as the requests take them: -65 null, -66 empty or long.
int text_ok(const char* text, size_t longest) {
  if (text == nullptr) return GVB_INVALID_POINTER;
  const size_t length = std::strlen(text);
  return length == 0 || length > longest ? GVB_INVALID_PARAM_VALUE : 0;
}
// The table is judged first, so when both names are bad the caller gets the table's status.
int names_ok(const char* table, const char* column) {
  int rc = text_ok(table, kTableMax);
  if (rc == 0) rc = text_ok(column, kNameMax);
  return rc;
}

bool column_live(const GV_RASCOLINFO* r) { return has_tag(r, kColumnTag); }
bool raster_live(const GV_RASTERINFO* r) { return has_tag(r, kRasterTag); }
// The null test must come before has_tag here: has_tag would be given the address of a member
// inside the record, not the record pointer itself.
bool band_live(const GV_RASBANDINFO* r) { return r != nullptr && has_tag(&r->band.tag, kBandTag); }

// The tag is tested before the verifier looks at the fields, so a null or untagged record gets the
// "not initialized" status and never reaches GVS_verify_rastercolumn. raster_check and band_check
// follow the same order.
int column_check(const GV_RASCOLINFO* r) {
  return column_live(r) ? GVS_verify_rastercolumn(r) : GVB_RASCOLINFO_NOT_INITIALIZED;
}
int raster_check(const GV_RASTERINFO* r) {
  return raster_live(r) ? GVS_verify_raster(r) : GVB_RASTERINFO_NOT_INITIALIZED;
}
int band_check(const GV_RASBANDINFO* r) {
  return band_live(r) ? GVS_verify_rasterband(&r->band) : GVS_INVALID_RASTERBAND;
}

// The writers answer true on success so that callers can chain them with &&; the first write that
// fails stops the ones after it.
bool put_long(GV_CONNECTION* c, int32_t value) { return CH_write_long(c->channel, value) == 0; }
bool put_text(GV_CONNECTION* c, const char* text) { return CH_write_string(c->channel, text) == 0; }
int read_long(GV_CONNECTION* c, int32_t* value) {
  return CH_read_long(c->channel, value) == 0 ? 0 : GVB_NET_FAILURE;
}

// The band record as it travels: its connection slot says whether it has one.
bool put_band(GV_CONNECTION* c, const GV_RASBANDINFO* record) {
  // Works on a copy because the slot is rewritten for the wire and the caller's record is const.
  // Only a 1 or 0 goes out, never the connection pointer.
  RASTERBAND wire = record->band;
  wire.image_word = record->connection ? 1 : 0;
  return CH_write_rasterband(c->channel, &wire) == 0;
}

// A band read into a record: what the record owned goes, the tag stays, the connection is set.
int read_band(GV_CONNECTION* c, GV_RASBANDINFO* record) {
  // Must come before the read: the incoming record overwrites the statistics and colour map
  // pointers, and what they pointed to could no longer be released.
  release_band_parts(&record->band);
  const int rc = CH_read_rasterband(c->channel, &record->band) == 0 ? 0 : GVB_NET_FAILURE;
  // Done even when the read failed, so the record still passes band_live and can be used for
  // another call. Clearing loaded_mask means a band just received carries no change marks, so a
  // later alter sends only what was changed since.
  put_tag(&record->band.tag, kBandTag);
  record->band.loaded_mask = 0;
  remember_connection(record, c);
  return rc;
}

// A raster column read into a record: its coordinate system rebuilt from the text sent.
int read_column(GV_CONNECTION* c, GV_RASCOLINFO* record) {
  const int rc = CH_read_rastercolumn(c->channel, record) == 0 ? 0 : GVB_NET_FAILURE;
  put_tag(&record->tag, kColumnTag);
  // A failed read or a column without a coordinate system ends here; only a coordinate system that
  // really arrived is rebuilt.
  if (rc != 0 || record->coordref == nullptr) return rc;
  return GVS_rebuild_transmitted_coordsys(record->coordref);
}

// The count of a list answer: -10 for a failed read or a count below zero.
int read_list_count(GV_CONNECTION* c, int32_t* count) {
  const int rc = read_long(c, count);
  return rc == 0 && *count < 0 ? GVB_NET_FAILURE : rc;
}

// Allocates one block holding the references followed by the records, and points each reference at
// its record. The records start as zero bytes, which the free functions rely on when a list is
// abandoned half-built. Returns null when the allocation fails.
template <typename Record>
Record** new_list(int32_t count) {
  auto** block = static_cast<Record**>(list_block_alloc(list_block_size(count, sizeof(Record))));
  if (block == nullptr) return nullptr;
  Record* records = list_records(block, count);
  for (int32_t i = 0; i < count; ++i) block[i] = &records[i];
  return block;
}

// Reads the count, then the records straight into the new block, then rebuilds each coordinate
// system. For a count of 0 it returns without touching the outputs, which list_outputs has already
// set to null and 0.
int read_column_list(GV_CONNECTION* c, GV_RASCOLINFO*** list, int32_t* count) {
  int32_t n = 0;
  if (const int rc = read_list_count(c, &n); rc != 0 || n == 0) return rc;
  GV_RASCOLINFO** block = new_list<GV_RASCOLINFO>(n);
  // The server sends its records whether or not there is room for them, so they are handed to
  // drain_list to come off the channel, and its status becomes the result.
  if (block == nullptr) return gvb_admin::drain_list<RASTERCOLUMN>(c, CH_read_rastercolumn_list);
  GV_RASCOLINFO* records = list_records(block, n);
  for (int32_t i = 0; i < n; ++i) init_column(&records[i]);
  int32_t read = 0;
  // Fewer records than the announced count is as much a failure as a read error. The block is
  // still private at this point, so it is freed here and the caller's list stays null.
  if (CH_read_rastercolumn_list(c->channel, records, n, &read) != 0 || read != n) {
    GV_rastercolumn_free_info_list(n, block);
    return GVB_NET_FAILURE;
  }
  int rc = 0;
  for (int32_t i = 0; i < n; ++i) {
    // The loop runs to the end even after a rebuild has failed, so every record gets its tag; rc
    // keeps the first failure and later coordinate systems are left as received.
    put_tag(&records[i].tag, kColumnTag);
    if (rc == 0 && records[i].coordref) rc = GVS_rebuild_transmitted_coordsys(records[i].coordref);
  }
  *list = block;
  *count = n;
  // A rebuild failure is returned with the list and count already filled in, so the block is the
  // caller's to free in that case too.
  return rc;
}

// Unlike columns, bands cannot be read in place: a GV_RASBANDINFO is larger than the wire record
// because it also holds its connection. They are read into a temporary RASTERBAND array and copied
// across one by one.
int read_band_list(GV_CONNECTION* c, GV_RASBANDINFO*** list, int32_t* count) {
  int32_t n = 0;
  if (const int rc = read_list_count(c, &n); rc != 0 || n == 0) return rc;
  GV_RASBANDINFO** block = new_list<GV_RASBANDINFO>(n);
  // The array is attempted only when the block exists, so a null array stands for either
  // allocation failing and one branch handles both.
  std::unique_ptr<RASTERBAND[]> wire(block ? new (std::nothrow) RASTERBAND[n]() : nullptr);
  if (wire == nullptr) {
    // The free function ignores a null block; when only the array failed, the records are still
    // zero bytes and own nothing.
    GV_rasterband_free_info_list(n, block);
    return gvb_admin::drain_list<RASTERBAND>(c, CH_read_rasterband_list);
  }
  GV_RASBANDINFO* records = list_records(block, n);
  int32_t read = 0;
  if (CH_read_rasterband_list(c->channel, wire.get(), n, &read) != 0 || read != n) {
    GV_rasterband_free_info_list(n, block);
    return GVB_NET_FAILURE;
  }
  for (int32_t i = 0; i < n; ++i) {
    init_band(&records[i]);
    // A plain member-wise copy: whatever the received band points to now belongs to the record in
    // the list, to be released by GV_rasterband_free_info_list. The tag, marks and connection are
    // set afterwards because this assignment overwrites the band.
    records[i].band = wire[i];
    put_tag(&records[i].band.tag, kBandTag);
    records[i].band.loaded_mask = 0;
    remember_connection(&records[i], c);
  }
  *list = block;
  *count = n;
  return 0;
}

// The outputs of a list call: -65 when either is null, else set to none and 0.
template <typename Record>
int list_outputs(Record*** list, int32_t* count) {
  // Run as part of a call's check, so the outputs are cleared before any answer is read and a
  // later failure leaves no stale pointer to free.
  if (list == nullptr || count == nullptr) return GVB_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  return 0;
}

// Delete and truncate share this request and differ only in the flag sent last: 1 for delete, 0
// for truncate.
int delete_column(GV_CONNECTION* c, const char* table, const char* column, int32_t delete_flag) {
  return spine_call(
      c, [&] { return names_ok(table, column); }, CH_CMD_RasterColumnDelete,
      [&] { return put_text(c, table) && put_text(c, column) && put_long(c, delete_flag); }, no_results);
}

// Add and drop: the raster and band checks, the band's column and raster against the raster's.
int band_of_raster(GV_CONNECTION* c, int32_t code, const GV_RASTERINFO* raster, const GV_RASBANDINFO* band) {
  auto check = [&] {
    int rc = raster_check(raster);
    if (rc == 0) rc = band_check(band);
    // A band can join or leave only a raster of its own raster column.
    if (rc == 0 && band->band.rastercolumn_id != raster->rastercolumn_id) rc = GVS_INVALID_RASTERCOLUMN_ID;
    // Applies to dropping only. A band marked with raster 7 cannot be dropped from raster 9, while
    // a band whose raster id is 0 passes and the request goes out with the given raster's id.
    if (rc == 0 && code == CH_CMD_RasterDropBand && band->band.raster_id != raster->raster_id &&
        band->band.raster_id != 0)
      rc = GVS_INVALID_RASTER_ID;
    return rc;
  };
  return spine_call(c, check, code, [&] {
    return put_long(c, band->band.rastercolumn_id) && put_long(c, band->band.rasterband_id) &&
           put_long(c, raster->raster_id);
  }, no_results);
}

// The serialized colour map a band sends: 0, -65 without one, -13 out of memory.
struct Serialized {
  // Owned by this object and released with free, so the callers need no cleanup on any exit. It
  // stays null when no colour map was serialized, which free accepts.
  unsigned char* bytes = nullptr;
  int32_t length = 0;
  ~Serialized() { std::free(bytes); }
};
int serialize_colormap(const GV_RASBANDINFO* record, Serialized* out) {
  if (record->band.colormap == nullptr) return GVB_INVALID_POINTER;
  const int rc = GVS_rasterband_colormap_serialize(record->band.colormap, &out->bytes, &out->length);
  return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : rc;
}
// Length first, then the bytes: the same layout fetch_object reads back.
bool put_block(GV_CONNECTION* c, const Serialized& block) {
  return put_long(c, block.length) && CH_write_block(c->channel, block.bytes, block.length) == 0;
}

// Bin functions the pixel type takes: 2 (one bin a value) only for the types of 8 bits or less.
int bin_function_ok(const RASTERBAND& b) {
  if (!(b.loaded_mask & GVS_BAND_STATS_CHANGED) || !(b.band_flags & GVS_BAND_HAS_STATS) || b.stats == nullptr)
    return 0;
  const int32_t function = b.stats->histogram_kind;
  // Automatic binning suits every pixel type, so the type is not looked at.
  if (function == GV_BIN_FUNCTION_AUTO) return 0;
  // The pixel type sits in the upper 16 bits: 0x00080000 gives 8. The cast to unsigned keeps a set
  // top bit from being spread through the shifted value.
  const int32_t type = static_cast<int32_t>(static_cast<uint32_t>(b.band_types) >> 16);
  const bool small = type == 8 || type == 32 || type == 64 || type == 65;
  // Both sides must agree: the four listed types take only the direct function, and other types
  // take anything but direct. Type 8 with direct gives 0; type 8 with explicit breaks gives -310.
  return small == (function == GV_BIN_FUNCTION_DIRECT) ? 0 : GVB_INVALID_BIN_FUNCTION;
}

// The fetch of a band's auxiliary object (statistics 209, colour map 210) into the record, over
// the connection it remembers, found live in the process's registry.
template <typename Object, typename Decode>
int fetch_object(GV_RASBANDINFO* record, int32_t code, Object** slot, Decode decode, int bad) {
  // An object already loaded is kept and no request is made, so the band needs no live connection
  // for it and the content is not refreshed.
  if (*slot != nullptr) return 0;
  GV_CONNECTION* c = record->connection;
  uint64_t id = 0;
  // The address alone is not enough: a new connection may be allocated where a freed one stood.
  // The live id must also match the one stored when the band was received, otherwise the request
  // would go to a different connection.
  if (GVS_connection_live_id(c, &id) != 0 || id != record->connection_id) return GVB_BAD_CONNECTION;
  return spine_call(
      c, no_check, code,
      [&] { return put_long(c, record->band.rastercolumn_id) && put_long(c, record->band.rasterband_id); },
      [&] {
        int32_t length = 0;
        // The length comes from the peer and is bounded before it is used as an allocation size.
        if (read_long(c, &length) != 0 || length < 0 || length > GVB_RASTER_AUX_MAX) return GVB_NET_FAILURE;
        // Asks for at least one byte because malloc(0) may return null, which would look like
        // running out of memory.
        std::unique_ptr<unsigned char, decltype(&std::free)> bytes(
            static_cast<unsigned char*>(std::malloc(length > 0 ? length : 1)), &std::free);
        if (!bytes) return GVB_CLIENT_NO_MEMORY;
        if (length > 0 && CH_read_block(c->channel, bytes.get(), length) != 0) return GVB_NET_FAILURE;
        Object* object = decode(bytes.get(), length);
        // The slot is set only once decoding has succeeded, so after any failure it is still null
        // and the next call fetches again.
        if (object == nullptr) return bad;
        *slot = object;
        return 0;
      });
}

}  // namespace

namespace gvb_raster {

// Must round the same way as list_records. For 3 records there are 4 slots, giving 4 references
// and room for 4 records; with 8-byte pointers the even count puts the records at a multiple of 16
// bytes from the start.
size_t list_block_size(int32_t count, size_t record_size) {
  const size_t slots = (static_cast<size_t>(count) + 1) & ~static_cast<size_t>(1);
  return slots * (sizeof(void*) + record_size);
}

// Each allocation uses up one permitted success. Set to 1, the first call lowers the counter to 0
// and allocates; the next finds 0 and returns null, and so does every later one until the counter
// is set again. A negative counter skips the loop.
void* list_block_alloc(size_t size) {
  int left = g_allocations_left.load();
  while (left >= 0) {
    if (left == 0) return nullptr;
    // When another thread changed the counter first, or the weak exchange fails spuriously, left
    // is reloaded and the limit is tested again.
    if (g_allocations_left.compare_exchange_weak(left, left - 1)) break;
  }
  return std::calloc(1, size);
}

void remember_connection(GV_RASBANDINFO* band, GV_CONNECTION* connection) {
  band->connection = connection;
  // Cleared first so that a failed lookup does not leave the id of an earlier connection beside
  // the new pointer.
  band->connection_id = 0;
  GVS_connection_live_id(connection, &band->connection_id);
}

int fetch_band_stats(GV_RASBANDINFO* band) {
  return fetch_object(band, CH_CMD_RasterBandGetStats, &band->band.stats, GVS_rasterband_stats_deserialize,
                      GVB_INVALID_RASTER_STATS);
}

int fetch_band_colormap(GV_RASBANDINFO* band) {
  return fetch_object(band, CH_CMD_RasterBandGetColorMap, &band->band.colormap,
                      GVS_rasterband_colormap_deserialize, GVB_INVALID_RASTER_COLORMAP);
}

}  // namespace gvb_raster

extern "C" {

void GVS_raster_fail_allocations_after(int successes) { g_allocations_left.store(successes); }

// ---- raster columns ----

int GV_rastercolumn_create(GV_CONNECTION* connection, const GV_RASCOLINFO* record) {
  // Declared outside the check because the check fills it, the send step reads it, and the cleanup
  // at the end must see it whichever step failed.
  GV_RASCOLINFO copy{};
  auto check = [&] {
    if (!column_live(record)) return GVB_RASCOLINFO_NOT_INITIALIZED;
    copy = *record;
    // The struct copy shares the caller's coordinate system. The pointer is dropped at once so
    // that the free at the end can only reach a duplicate made here.
    copy.coordref = nullptr;
    if (record->coordref) {
      if (const int rc = GmCoordRefCreate(&copy.coordref)) return GVS_map_shape_error_to_client(rc);
      if (const int rc = GmCoordRefDuplicate(record->coordref, copy.coordref))
        return GVS_map_shape_error_to_client(rc);
    }
    int rc = GVS_verify_rastercolumn(&copy);
    // Preparation works on the duplicate, so the caller's const record keeps its coordinate system
    // as it was.
    if (rc == 0 && copy.coordref) rc = GVS_prepare_coordsys_for_transmission(copy.coordref);
    return rc;
  };
  const int rc = spine_call(connection, check, CH_CMD_RasterColumnCreate,
                            [&] { return CH_write_rastercolumn(connection->channel, &copy) == 0; }, no_results);
  // Also covers a check that failed after the duplicate was created.
  if (copy.coordref) GmCoordRefFree(copy.coordref);
  return rc;
}

int GV_rastercolumn_alter(GV_CONNECTION* connection, const GV_RASCOLINFO* record) {
  return spine_call(connection, [&] { return column_check(record); }, CH_CMD_RasterColumnAlter,
                    [&] { return CH_write_rastercolumn(connection->channel, record) == 0; }, no_results);
}

int GV_rastercolumn_delete(GV_CONNECTION* connection, const char* table, const char* column) {
  return delete_column(connection, table, column, 1);
}

int GV_rastercolumn_truncate(GV_CONNECTION* connection, const char* table, const char* column) {
  return delete_column(connection, table, column, 0);
}

int GV_rastercolumn_get_info_by_id(GV_CONNECTION* connection, int32_t id, GV_RASCOLINFO* record) {
  auto check = [&] {
    if (!column_live(record)) return GVB_RASCOLINFO_NOT_INITIALIZED;
    return id <= 0 ? GVS_INVALID_RASTERCOLUMN_ID : 0;
  };
  return spine_call(connection, check, CH_CMD_RasterColumnGetById, [&] { return put_long(connection, id); },
                    [&] { return read_column(connection, record); });
}

int GV_rastercolumn_get_info_by_name(GV_CONNECTION* connection, const char* table, const char* column,
                                     GV_RASCOLINFO* record) {
  auto check = [&] { return column_live(record) ? names_ok(table, column) : GVB_RASCOLINFO_NOT_INITIALIZED; };
  return spine_call(connection, check, CH_CMD_RasterColumnGetByName,
                    [&] { return put_text(connection, table) && put_text(connection, column); },
                    [&] { return read_column(connection, record); });
}

int GV_rastercolumn_get_info_list(GV_CONNECTION* connection, GV_RASCOLINFO*** list, int32_t* count) {
  return spine_call(connection, [&] { return list_outputs(list, count); }, CH_CMD_RasterColumnGetList,
                    no_arguments, [&] { return read_column_list(connection, list, count); });
}

void GV_rastercolumn_free_info_list(int32_t count, GV_RASCOLINFO** list) {
  // An empty list has no block: the readers allocate nothing for a count of 0.
  if (count <= 0 || list == nullptr) return;
  // The count must be the one returned with the list, since it locates the records. For a list of
  // 4, passing 2 would take the third reference for the first record.
  GV_RASCOLINFO* records = list_records(list, count);
  for (int32_t i = 0; i < count; ++i) {
    // The freed tag replaces the live one before the memory is released, so the record no longer
    // passes column_live.
    put_tag(&records[i].tag, kColumnFreed);
    if (records[i].coordref) GmCoordRefFree(records[i].coordref);
  }
  std::free(list);
}

int GV_rastercolumn_grant_access(GV_CONNECTION* connection, const char* table, const char* column,
                                 int32_t privileges, int32_t grant_option, const char* user) {
  // The user name has the same 31-byte limit as a column name and is checked after the table and
  // column. Privileges and grant option are sent as given.
  auto check = [&] {
    int rc = names_ok(table, column);
    return rc == 0 ? text_ok(user, kNameMax) : rc;
  };
  return spine_call(connection, check, CH_CMD_RasterColumnGrantAccess, [&] {
    return put_text(connection, table) && put_text(connection, column) && put_long(connection, privileges) &&
           put_long(connection, grant_option) && put_text(connection, user);
  }, no_results);
}

int GV_rastercolumn_revoke_access(GV_CONNECTION* connection, const char* table, const char* column,
                                  int32_t privileges, const char* user) {
  auto check = [&] {
    int rc = names_ok(table, column);
    return rc == 0 ? text_ok(user, kNameMax) : rc;
  };
  return spine_call(connection, check, CH_CMD_RasterColumnRevokeAccess, [&] {
    return put_text(connection, table) && put_text(connection, column) && put_long(connection, privileges) &&
           put_text(connection, user);
  }, no_results);
}

// ---- rasters ----

// A record with raster id 0 is what a new raster is: the server gives the id.
int GV_raster_create(GV_CONNECTION* connection, const GV_RASTERINFO* record, int32_t* raster_id) {
  auto check = [&] {
    if (raster_id == nullptr) return GVB_INVALID_POINTER;
    const int rc = raster_check(record);
    // Only the raster id status is forgiven; a missing tag or any other status from the verifier
    // still refuses the call.
    return rc == GVS_INVALID_RASTER_ID ? 0 : rc;
  };
  return spine_call(connection, check, CH_CMD_RasterCreate,
                    [&] { return CH_write_raster(connection->channel, record) == 0; },
                    [&] { return read_long(connection, raster_id); });
}

int GV_raster_delete(GV_CONNECTION* connection, const GV_RASTERINFO* record) {
  return spine_call(connection, [&] { return raster_check(record); }, CH_CMD_RasterDelete,
                    [&] { return put_long(connection, record->rastercolumn_id) && put_long(connection, record->raster_id); },
                    no_results);
}

int GV_raster_get_info_by_id(GV_CONNECTION* connection, int32_t rascol_id, int32_t raster_id, GV_RASTERINFO* record) {
  auto check = [&] {
    if (!raster_live(record)) return GVB_RASTERINFO_NOT_INITIALIZED;
    if (rascol_id <= 0) return GVS_INVALID_RASTERCOLUMN_ID;
    return raster_id <= 0 ? GVS_INVALID_RASTER_ID : 0;
  };
  return spine_call(connection, check, CH_CMD_RasterGetById,
                    [&] { return put_long(connection, rascol_id) && put_long(connection, raster_id); }, [&] {
                      const int rc = CH_read_raster(connection->channel, record) == 0 ? 0 : GVB_NET_FAILURE;
                      // Put back even after a failed read, since the read may have overwritten it;
                      // the caller's record stays usable for another call.
                      put_tag(&record->tag, kRasterTag);
                      return rc;
                    });
}

int GV_raster_get_bands(GV_CONNECTION* connection, const GV_RASTERINFO* record, GV_RASBANDINFO*** list,
                        int32_t* count) {
  auto check = [&] {
    // The raster is checked before the outputs, so a bad raster record leaves list and count
    // untouched.
    const int rc = raster_check(record);
    return rc == 0 ? list_outputs(list, count) : rc;
  };
  return spine_call(connection, check, CH_CMD_RasterBandGetList,
                    [&] { return put_long(connection, record->rastercolumn_id) && put_long(connection, record->raster_id); },
                    [&] { return read_band_list(connection, list, count); });
}

int GV_raster_add_band(GV_CONNECTION* connection, const GV_RASTERINFO* raster, const GV_RASBANDINFO* band) {
  return band_of_raster(connection, CH_CMD_RasterAddBand, raster, band);
}

int GV_raster_drop_band(GV_CONNECTION* connection, const GV_RASTERINFO* raster, const GV_RASBANDINFO* band) {
  return band_of_raster(connection, CH_CMD_RasterDropBand, raster, band);
}

// ---- bands ----

int GV_rasterband_create(GV_CONNECTION* connection, const GV_RASBANDINFO* record, int32_t* band_id) {
  // Filled during the check and sent afterwards. Serializing this early means a missing colour map
  // or lack of memory is reported before any argument has been written.
  Serialized colormap;
  auto check = [&] {
    if (band_id == nullptr) return GVB_INVALID_POINTER;
    int rc = band_check(record);
    if (rc == 0 && (record->band.band_flags & GVS_BAND_HAS_COLORMAP)) rc = serialize_colormap(record, &colormap);
    return rc;
  };
  return spine_call(connection, check, CH_CMD_RasterBandCreate, [&] {
    if (!put_band(connection, record)) return false;
    // The block follows the band record only when its flags announce a colour map, so the two
    // always agree.
    return !(record->band.band_flags & GVS_BAND_HAS_COLORMAP) || put_block(connection, colormap);
  }, [&] { return read_long(connection, band_id); });
}

int GV_rasterband_alter(GV_CONNECTION* connection, const GV_RASBANDINFO* record) {
  Serialized colormap;
  int32_t marks = 0, flags = 0;
  auto check = [&] {
    int rc = band_check(record);
    if (rc == 0) rc = bin_function_ok(record->band);
    if (rc != 0) return rc;
    marks = record->band.loaded_mask;
    flags = record->band.band_flags;
    // A colour map is serialized only when it is both changed and present. If it was changed by
    // removal, the marks and flags alone travel. The send step repeats this same condition and the
    // two must stay alike.
    if ((marks & GVS_BAND_COLORMAP_CHANGED) && (flags & GVS_BAND_HAS_COLORMAP))
      rc = serialize_colormap(record, &colormap);
    return rc;
  };
  return spine_call(connection, check, CH_CMD_RasterBandAlter, [&] {
    if (!put_band(connection, record) || !put_long(connection, marks)) return false;
    if ((marks & GVS_BAND_COLORMAP_CHANGED) && (flags & GVS_BAND_HAS_COLORMAP) && !put_block(connection, colormap))
      return false;
    if ((marks & GVS_BAND_STATS_CHANGED) && (flags & GVS_BAND_HAS_STATS)) {
      const rasterband_stats& s = *record->band.stats;
      if (!put_long(connection, s.histogram_kind) || !put_long(connection, s.num_bins)) return false;
      // Explicit bins are described by the breaks between them, one fewer than the bins: 5 bins
      // send 4 breaks, and a single bin sends none.
      if (s.histogram_kind == GV_BIN_FUNCTION_EXPLICIT && s.num_bins > 1 &&
          CH_write_lfloat_array(connection->channel, s.bin_breaks, s.num_bins - 1) != 0)
        return false;
    }
    return true;
  }, no_results);
}

int GV_rasterband_delete(GV_CONNECTION* connection, const GV_RASBANDINFO* record) {
  return spine_call(connection, [&] { return band_check(record); }, CH_CMD_RasterBandDelete, [&] {
    return put_long(connection, record->band.rastercolumn_id) && put_long(connection, record->band.rasterband_id);
  }, no_results);
}

int GV_rasterband_get_info_by_id(GV_CONNECTION* connection, int32_t rascol_id, int32_t band_id,
                                 GV_RASBANDINFO* record) {
  // Unlike band_check, this asks only for the tag: the record is about to be filled, so its
  // present contents need not be valid.
  auto check = [&] {
    if (!band_live(record)) return GVS_INVALID_RASTERBAND;
    if (rascol_id <= 0) return GVS_INVALID_RASTERCOLUMN_ID;
    return band_id <= 0 ? GVB_INVALID_RASTERBAND_ID : 0;
  };
  return spine_call(connection, check, CH_CMD_RasterBandGetById,
                    [&] { return put_long(connection, rascol_id) && put_long(connection, band_id); },
                    [&] { return read_band(connection, record); });
}

int GV_rasterband_get_info_list(GV_CONNECTION* connection, int32_t rascol_id, GV_RASBANDINFO*** list,
                                int32_t* count) {
  auto check = [&] {
    // The outputs are cleared before the id is judged, so a refused id still leaves the list null
    // and the count 0.
    const int rc = list_outputs(list, count);
    return rc == 0 && rascol_id <= 0 ? GVS_INVALID_RASTERCOLUMN_ID : rc;
  };
  // The same request as GV_raster_get_bands, with -1 in place of a raster id so that the list is
  // not tied to one raster.
  return spine_call(connection, check, CH_CMD_RasterBandGetList,
                    [&] { return put_long(connection, rascol_id) && put_long(connection, -1); },
                    [&] { return read_band_list(connection, list, count); });
}

void GV_rasterband_free_info_list(int32_t count, GV_RASBANDINFO** list) {
  if (count <= 0 || list == nullptr) return;
  GV_RASBANDINFO* records = list_records(list, count);
  for (int32_t i = 0; i < count; ++i) {
    put_tag(&records[i].band.tag, kBandFreed);
    // Each record owns its statistics and colour map separately from the block, so they must go
    // before the block is freed.
    release_band_parts(&records[i].band);
  }
  std::free(list);
}

}  // extern "C"
