// Spatial references: the requests that create, alter, delete and read the server's entries,
// and the GV_SPATIALREFINFO records around a coordinate reference. The record calls work
// without a connection, so they use the geometry library's reference calls directly.
#include "admin/adm_defs.h"
#include "gm/gm81.h"
#include "include/gvb_shape.h"

namespace {

using namespace gvb_client;
using namespace gvb_admin;

// Sends the spatial reference requests and manages the GV_SPATIALREFINFO records they fill. A
// record owns its coordinate reference, and its tag tells a live record from a freed one. Create
// and alter share change(); the other requests give spine_call a check, a writer and a reader.
// Entries handed to the caller get their tag back and have their coordinate system rebuilt from
// text, so a record must have passed through initialize before anything is read into it.
constexpr const char* kLive = "SrF";
// release() writes this over the live tag, after which live() turns the record down.
constexpr const char* kFreed = "fRs";

// A null record counts as not live, so callers need no null test of their own.
bool live(const GV_SPATIALREFINFO* r) { return r && has_tag(&r->tag, kLive); }

// The record is tested first: a dead record together with a null argument gives
// GVB_SPATIALREF_NOT_INITIALIZED, not GVB_INVALID_POINTER.
int record_check(const GV_SPATIALREFINFO* record, const void* argument) {
  if (!live(record)) return GVB_SPATIALREF_NOT_INITIALIZED;
  return argument ? 0 : GVB_INVALID_POINTER;
}

// The entry the server sent after the status, into the record: its coordinate system rebuilt
// from the transmitted text and the tag restored. The read's failure or the rebuild's status.
int read_entry(GV_CONNECTION* c, GV_SPATIALREFINFO* record) {
  // The record's own reference pointer is kept aside and put back whatever the read leaves in the
  // field; otherwise the record could lose the object it has to free.
  GV_COORDREF* reference = record->coordref;
  const int rc = CH_read_spatialref(c->channel, record);
  record->coordref = reference;
  // Set before the read's status is looked at, so a record whose read failed is still live and can
  // be freed or used again.
  set_tag(&record->tag, kLive);
  if (rc != 0) return GVB_NET_FAILURE;
  return GVS_rebuild_transmitted_coordsys(record->coordref);
}

// A record for the list or for draining: zeroed, with a coordinate reference, tagged.
int initialize(GV_SPATIALREFINFO* record) {
  *record = GV_SPATIALREFINFO{};
  // A failure leaves the tag zeroed, so live() rejects the half-made record.
  if (const int rc = GmCoordRefCreate(&record->coordref); rc != 0) return GVS_map_shape_error_to_client(rc);
  set_tag(&record->tag, kLive);
  return 0;
}

// Frees what the record owns but not the record itself, since it may be one element of a list's
// block; the caller frees the storage.
void release(GV_SPATIALREFINFO* record) {
  set_tag(&record->tag, kFreed);
  GmCoordRefFree(record->coordref);
  record->coordref = nullptr;
}

// Given to drain_list when the list has no memory. It skips the coordinate system rebuild that
// read_entry does, because the record is dropped straight afterwards.
int read_scratch(chanlsys* channel, GV_SPATIALREFINFO* record) {
  return initialize(record) == 0 ? CH_read_spatialref(channel, record) : GVB_CHANNEL_FAILURE;
}

// Here count is the number of records to release, which may be less than the block holds when
// initialisation stopped early.
void free_list(int32_t count, GV_SPATIALREFINFO* records, GV_SPATIALREFINFO** pointers) {
  for (int32_t i = 0; records && i < count; ++i) release(&records[i]);
  std::free(records);
  std::free(pointers);
}

int read_list(GV_CONNECTION* c, GV_SPATIALREFINFO*** list, int32_t* count) {
  int32_t n = 0;
  if (const int rc = read_list_count(c, &n); rc != 0 || n <= 0) return rc;
  // All records lie in one block and the pointers in a second one, which is why the whole list can
  // later be freed from list[0] and the array.
  auto* records = static_cast<GV_SPATIALREFINFO*>(std::calloc(static_cast<size_t>(n), sizeof(GV_SPATIALREFINFO)));
  auto** pointers = static_cast<GV_SPATIALREFINFO**>(std::calloc(static_cast<size_t>(n), sizeof(GV_SPATIALREFINFO*)));
  if (!records || !pointers) {
    std::free(records);
    std::free(pointers);
    // The announced entries are still waiting on the channel, so they are read and dropped.
    return drain_list<GV_SPATIALREFINFO>(c, n, read_scratch, release);
  }
  int rc = 0;
  int32_t made = 0;
  // made also counts the record that failed: with n = 3 and a failure at index 1 the loop ends
  // with made = 2, and free_list gets records 0 and 1.
  for (; made < n && rc == 0; ++made) rc = initialize(&records[made]);
  if (rc != 0) {
    free_list(made, records, pointers);
    return rc;
  }
  int32_t read = 0;
  if (CH_read_spatialref_list(c->channel, records, n, &read) != 0 || read != n) rc = GVB_NET_FAILURE;
  for (int32_t i = 0; i < n; ++i) {
    // Every record is tagged, even after a failure; GV_spatialref_free_info_list depends on the
    // first one's tag.
    set_tag(&records[i].tag, kLive);
    pointers[i] = &records[i];
    // The first failure is kept and stops further rebuilding, while the loop goes on setting tags
    // and pointers.
    if (rc == 0) rc = GVS_rebuild_transmitted_coordsys(records[i].coordref);
  }
  if (rc != 0) {
    free_list(n, records, pointers);
    return rc;
  }
  *list = pointers;
  *count = n;
  return 0;
}

// Create and alter: the record with its coordinate system as a transmission text.
int change(GV_CONNECTION* c, int32_t code, GV_SPATIALREFINFO* record) {
  // The live test has to come first, because preparing the text reads record->coordref.
  auto check = [&] {
    if (!live(record)) return GVB_SPATIALREF_NOT_INITIALIZED;
    return GVS_prepare_coordsys_for_transmission(record->coordref);
  };
  // A connection that fails here is returned at once, before its stored error is cleared.
  int rc = GVS_connection_ok(c);
  if (rc != 0) return rc;
  GVS_clear_connection_error(c);
  rc = check();
  if (rc == 0) rc = send_request(c, code, [&] { return CH_write_spatialref(c->channel, record) == 0; });
  if (rc == 0) rc = read_status(c);
  // A created entry, or the one that already existed, comes back into the record.
  if (code == CH_CMD_SpatialRefCreate && (rc == 0 || rc == GVB_SPATIALREF_EXISTS)) rc = read_entry(c, record);
  // For create, read_entry's result has replaced the status, so an entry that already existed ends
  // as 0 when it was read well.
  return GVS_connection_return(c, rc);
}

}  // namespace

extern "C" {

int GV_spatialref_create(GV_CONNECTION* connection, GV_SPATIALREFINFO* record) {
  return change(connection, CH_CMD_SpatialRefCreate, record);
}

// Unlike create, the record is only sent; the server's entry is not read back into it.
int GV_spatialref_alter(GV_CONNECTION* connection, GV_SPATIALREFINFO* record) {
  return change(connection, CH_CMD_SpatialRefAlter, record);
}

int GV_spatialref_delete(GV_CONNECTION* connection, int32_t srid) {
  return spine_call(
      connection, no_check, CH_CMD_SpatialRefDelete, [&] { return CH_write_long(connection->channel, srid) == 0; },
      no_results);
}

// The record must come from GV_spatialrefinfo_create; it keeps its own coordinate reference object
// and gets new contents.
int GV_spatialref_get_info(GV_CONNECTION* connection, int32_t srid, GV_SPATIALREFINFO* record) {
  return spine_call(
      connection, [&] { return live(record) ? 0 : GVB_SPATIALREF_NOT_INITIALIZED; }, CH_CMD_SpatialRefGetInfo,
      [&] { return CH_write_long(connection->channel, srid) == 0; }, [&] { return read_entry(connection, record); });
}

int GV_spatialref_get_info_list(GV_CONNECTION* connection, GV_SPATIALREFINFO*** list, int32_t* count) {
  // Clearing both outputs here means that an empty list or a failed read leaves the caller with
  // null and 0.
  auto check = [&] {
    if (!list || !count) return GVB_INVALID_POINTER;
    *list = nullptr;
    *count = 0;
    return 0;
  };
  return spine_call(connection, check, CH_CMD_SpatialRefGetInfoList, no_arguments,
                    [&] { return read_list(connection, list, count); });
}

void GV_spatialref_free_info_list(int32_t count, GV_SPATIALREFINFO** list) {
  // Only the first record's tag is tested, and list[0] is taken as the start of the record block,
  // so the caller must not reorder the pointers.
  if (!list || count <= 0 || !live(list[0])) return;
  free_list(count, list[0], list);
}

int GV_spatialrefinfo_create(GV_SPATIALREFINFO** record) {
  if (!record) return GVB_INVALID_POINTER;
  auto* made = static_cast<GV_SPATIALREFINFO*>(std::calloc(1, sizeof(GV_SPATIALREFINFO)));
  if (!made) return GVB_CLIENT_NO_MEMORY;
  // The caller's pointer is written only after this succeeds, so a failure leaves it untouched.
  if (const int rc = initialize(made); rc != 0) {
    std::free(made);
    return rc;
  }
  *record = made;
  return 0;
}

void GV_spatialrefinfo_free(GV_SPATIALREFINFO* record) {
  if (!live(record)) return;
  release(record);
  std::free(record);
}

int GV_spatialrefinfo_duplicate(const GV_SPATIALREFINFO* source, GV_SPATIALREFINFO* target) {
  if (!live(source) || !live(target)) return GVB_SPATIALREF_NOT_INITIALIZED;
  // Copied before any plain field, so a failure here returns with the target's other fields
  // unchanged.
  if (const int rc = GmCoordRefDuplicate(source->coordref, target->coordref); rc != 0)
    return GVS_map_shape_error_to_client(rc);
  // The structure assignment also copies the source's pointer. Putting the target's own back keeps
  // the two records from sharing, and later both freeing, one reference.
  GV_COORDREF* reference = target->coordref;
  *target = *source;
  target->coordref = reference;
  return 0;
}

int GV_spatialrefinfo_get_srid(const GV_SPATIALREFINFO* record, int32_t* srid) {
  return get_number(record, &GV_SPATIALREF::srid, srid, record_check);
}

int GV_spatialrefinfo_get_auth_srid(const GV_SPATIALREFINFO* record, int32_t* auth_srid) {
  return get_number(record, &GV_SPATIALREF::auth_srid, auth_srid, record_check);
}

int GV_spatialrefinfo_get_description(const GV_SPATIALREFINFO* record, char* description) {
  return get_text(record, &GV_SPATIALREF::description, description, record_check);
}

int GV_spatialrefinfo_get_auth_name(const GV_SPATIALREFINFO* record, char* auth_name) {
  return get_text(record, &GV_SPATIALREF::auth_name, auth_name, record_check);
}

// The caller supplies an existing reference, which receives a copy; the record keeps its own.
int GV_spatialrefinfo_get_coordref(const GV_SPATIALREFINFO* record, GV_COORDREF* coordref) {
  if (const int rc = record_check(record, coordref); rc != 0) return rc;
  return GVS_map_shape_error_to_client(GmCoordRefDuplicate(record->coordref, coordref));
}

int GV_spatialrefinfo_set_description(GV_SPATIALREFINFO* record, const char* description) {
  return set_text(record, &GV_SPATIALREF::description, description, record_check);
}

int GV_spatialrefinfo_set_auth_name(GV_SPATIALREFINFO* record, const char* auth_name) {
  return set_text(record, &GV_SPATIALREF::auth_name, auth_name, record_check);
}

int GV_spatialrefinfo_set_auth_srid(GV_SPATIALREFINFO* record, int32_t auth_srid) {
  // There is no pointer argument to test here, so the record stands in for it and only the live
  // test matters.
  if (const int rc = record_check(record, record); rc != 0) return rc;
  record->auth_srid = auth_srid;
  return 0;
}

int GV_spatialrefinfo_set_coordref(GV_SPATIALREFINFO* record, const GV_COORDREF* coordref) {
  if (const int rc = record_check(record, coordref); rc != 0) return rc;
  // The contents are copied into the record's reference, so the caller still owns coordref.
  return GVS_map_shape_error_to_client(GmCoordRefDuplicate(coordref, record->coordref));
}

}  // extern "C"
