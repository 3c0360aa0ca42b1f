// Layer requests.
#include <cstdlib>

#include "gm/gm81.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/shm/sm_ids.h"
#include "system/gvb_query_records.h"
#include "tendr/obj_layers.h"
#include "tendr/obj_locks.h"
#include "tendr/req_answers.h"
#include "tendr/tendr_requests.h"

namespace {

constexpr int kLayerSlots = 6;  // SM_shared_info: size of the layer table
// Sizes the name buffer and also limits the loop that writes the names, so both must use this
// constant.
constexpr int kShapeAttributeNames = 32;

// The access kind and the patterns through which SQL reaches a shape's attributes.
int shape_attribute_names(server_handle* s) {
  int kind = 0, count = 0;
  char names[kShapeAttributeNames][32] = {};
  const int status = DB_dbms_shape_attr_name(&kind, &count, names);
  send_status(s->channel, status);
  if (status != 0) return status;
  CH_write_long(s->channel, kind);
  // Kind 1 ends the answer after the kind itself. For another kind the count and the names follow:
  // kind 2 with 3 names gives status 0, 2, 3 and three strings.
  if (kind == 1) return 0;
  CH_write_long(s->channel, count);
  for (int i = 0; i < count && i < kShapeAttributeNames; ++i) CH_write_dynamic_string(s->channel, names[i]);
  return 0;
}

// The latest change time of any layer, compared unsigned; the answer has no status.
int layers_last_modified(server_handle* s) {
  // Stays 0 when there are no layers, and 0 is then what the client receives.
  uint32_t latest = 0;
  const int layers = SM_shared_info(s->shm, kLayerSlots);
  // Layers are numbered from 1, so the loop includes the value of layers itself.
  for (int layer = 1; layer <= layers; ++layer) {
    // The cast matters for stamps with the top bit set: 2147483648 would be negative as a signed
    // value and lose against 2147483647, but compared unsigned it is the later one. The cast back
    // when writing keeps the same 32 bits.
    const auto stamp = static_cast<uint32_t>(SM_layer_get_time_last_modified(s->shm, layer));
    if (stamp > latest) latest = stamp;
  }
  return CH_write_long(s->channel, static_cast<int32_t>(latest)) == 0 ? 0 : GVB_NET_FAILURE;
}

// ---- layer locks ----

int lock_feature_type(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE];
  int32_t mode = 0;
  // The chain stops at the first failed read, so the lock is tried only with all three arguments
  // present. The other handlers here read in the same way.
  if (!read_names(s, table, column) || CH_read_long(s->channel, &mode) != 0) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, layer_lock(s, table, column, mode));
}

// LockFeatureTypeArea and ModifyAreaLock.
int lock_area(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE];
  int32_t mode = 0;
  GV_ENVELOPE area{};
  // The four corners are read in wire order, minimum x and y before maximum x and y, matching
  // "dddd" in the table. Reordering them would swap coordinates without any read failing.
  if (!read_names(s, table, column) || CH_read_long(s->channel, &mode) != 0 ||
      CH_read_lfloat(s->channel, &area.minx) != 0 || CH_read_lfloat(s->channel, &area.miny) != 0 ||
      CH_read_lfloat(s->channel, &area.maxx) != 0 || CH_read_lfloat(s->channel, &area.maxy) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  // Both requests have the same arguments, so only the request code separates changing an area
  // lock from taking one.
  const bool modify = s->request_code == CH_CMD_ModifyAreaLock;
  return answer_status(s, modify ? layer_modify_area_lock(s, table, column, mode, &area)
                                 : layer_lock_area(s, table, column, mode, &area));
}

int free_lock(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE];
  if (!read_names(s, table, column)) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, layer_free_lock(s, table, column));
}

int free_all_locks(server_handle* s) { return answer_status(s, locks_free_all(s)); }

int get_layer_locks(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE];
  if (!read_names(s, table, column)) return answer_status(s, GVB_NET_FAILURE);
  GV_LAYER_LOCKS* list = nullptr;
  int32_t count = 0;
  const int status = layer_get_locks(s, table, column, &count, &list);
  const int result = answer_list(s, status, count, list, CH_write_gv_layer_locks_list);
  // The locks are written out by answer_list first and released here for any status. The pointer
  // starts as null, which std::free accepts.
  std::free(list);
  return result;
}

// ---- layer definitions ----

// A LAYER record read with the coordinate reference it carries, which the record owns.
struct WireLayer {
  // Zeroed first, so coordref is null unless the constructor's call sets it. Both read and the
  // destructor rely on that null.
  LAYER record{};
  // The returned code is not kept; a failed creation is recognised in read by the missing handle.
  WireLayer() { GmCoordRefCreate(&record.coordref); }
  ~WireLayer() {
    if (record.coordref) GmCoordRefFree(record.coordref);
  }
  // Gives false both for a missing coordinate reference and for a failed channel read, and callers
  // answer GVB_NET_FAILURE for either. The handle is tested first, so CH_read_layer is not called
  // without one.
  bool read(server_handle* s) { return record.coordref && CH_read_layer(s->channel, &record) == 0; }
};

int layer_create_request(server_handle* s) {
  WireLayer layer;
  int32_t size1 = 0, size2 = 0;
  if (!layer.read(s) || CH_read_long(s->channel, &size1) != 0 || CH_read_long(s->channel, &size2) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  // The spatial column is checked before the table name, and the first code that is not 0 is the
  // answer. layer_create runs only when both identifiers pass.
  int status = DB_check_identifier(s->instance, layer.record.spatial_column);
  if (status == 0) status = DB_check_identifier(s->instance, layer.record.table_name);
  if (status == 0) status = layer_create(s, &layer.record, size1, size2);
  return answer_status(s, status);
}

int layer_delete_request(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE];
  int32_t flag = 0;
  if (!read_names(s, table, column) || CH_read_long(s->channel, &flag) != 0) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, layer_delete(s, table, column, flag));
}

int layer_alter_request(server_handle* s) {
  WireLayer layer;
  if (!layer.read(s)) return answer_status(s, GVB_NET_FAILURE);
  // The keyword is converted in place from the client's code page, and before layer_alter, which
  // takes it from the record. Clients without conversion skip this.
  if (s->client_codepage.convert)
    CODEPAGE_tonative(layer.record.config_keyword, sizeof layer.record.config_keyword, &s->client_codepage);
  return answer_status(s, layer_alter(s, &layer.record, 1));
}

// GetFeatureType (a layer id) and GetFeatureTypeByName (table and spatial column).
int get_feature_type(server_handle* s) {
  LAYER layer{};
  int status = 0;
  // The two requests differ in their arguments: one long for the id, or two names. The branch must
  // therefore be chosen before anything is read.
  if (s->request_code == CH_CMD_GetFeatureType) {
    int32_t id = 0;
    if (CH_read_long(s->channel, &id) != 0) return answer_status(s, GVB_NET_FAILURE);
    status = layer_get_info(s, id, &layer);
  } else {
    char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE];
    if (!read_names(s, table, column)) return answer_status(s, GVB_NET_FAILURE);
    status = layer_get_info_by_name(s, table, column, &layer);
  }
  // The status goes out first and the layer follows only after 0. The return value is not needed
  // here, because status itself is returned below.
  answer_status(s, status);
  if (status == 0 && CH_write_layer(s->channel, &layer) != 0) return GVB_NET_FAILURE;
  return status;
}

int get_all_feature_types(server_handle* s) {
  LAYER* list = nullptr;
  int32_t count = 0;
  const int status = layer_get_list(s, &list, &count);
  // A list left behind by a failed call is released before the answer. Setting the pointer to null
  // keeps the layer_list_free further down from releasing the same list again.
  if (status != 0) layer_list_free(list, count), list = nullptr;
  const int result = answer_list(s, status, count, list, CH_write_layer_list);
  layer_list_free(list, count);
  return result;
}

int layer_get_envelope_request(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE];
  int32_t flag = 0;
  // Zeroed because the release below runs even when a name could not be read and the construct was
  // never touched.
  GV_SQL_CONSTRUCT construct{};
  const bool read = read_names(s, table, column) && CH_read_long(s->channel, &flag) == 0 &&
                    CH_read_construct(s->channel, &construct) == 0;
  GV_ENVELOPE envelope{};
  double zmin = 0, zmax = 0;
  const int status = read ? layer_get_envelope(s, table, column, flag, &construct, &envelope, &zmin, &zmax)
                          : static_cast<int>(GVB_NET_FAILURE);
  // Released for success and failure alike, once the worker no longer needs it and before any
  // return. This is why the failed read is carried in status and not answered at once.
  GVS_construct_release(&construct);
  answer_status(s, status);
  if (status != 0) return status;
  // The six doubles go out as minimum x and y, maximum x and y, then the z range, and only after
  // status 0. The first failed write ends the answer.
  for (double v : {envelope.minx, envelope.miny, envelope.maxx, envelope.maxy, zmin, zmax})
    if (CH_write_lfloat(s->channel, v) != 0) return GVB_NET_FAILURE;
  return 0;
}

int layer_grant_request(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE], user[REQ_NAME_SIZE];
  int32_t privileges = 0, with_grant = 0;
  // The user name comes after the two longs on the wire, so it needs a read_names call of its own
  // and cannot join the first one.
  if (!read_names(s, table, column) || CH_read_long(s->channel, &privileges) != 0 ||
      CH_read_long(s->channel, &with_grant) != 0 || !read_names(s, user))
    return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, layer_grant_access(s, table, column, privileges, with_grant, user));
}

int layer_revoke_request(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE], user[REQ_NAME_SIZE];
  int32_t privileges = 0;
  // Same order as for granting, but with a single long before the user name, since a revocation
  // has no grant option.
  if (!read_names(s, table, column) || CH_read_long(s->channel, &privileges) != 0 || !read_names(s, user))
    return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, layer_revoke_access(s, table, column, privileges, user));
}

int layer_statistics_request(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE];
  if (!read_names(s, table, column)) return answer_status(s, GVB_NET_FAILURE);
  LAYER_STATS stats{};
  const int status = layer_statistics(s, table, column, &stats);
  // Status first, then the statistics only if it is 0. A failed write after that is returned and
  // not answered, as a status has already been sent.
  answer_status(s, status);
  if (status == 0 && CH_write_gv_layer_stats(s->channel, &stats) != 0) return GVB_NET_FAILURE;
  return status;
}

int layer_si_statistics_request(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE];
  if (!read_names(s, table, column)) return answer_status(s, GVB_NET_FAILURE);
  S_INDEX_STATS stats{};
  const int status = layer_si_statistics(s, table, column, &stats);
  answer_status(s, status);
  if (status == 0 && CH_write_gv_si_stats(s->channel, &stats) != 0) return GVB_NET_FAILURE;
  return status;
}

// The database layer's resolver of shape-attribute names; no transaction, no lock.
int shape_attribute_resolve(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE];
  int32_t kind = 0;
  // The resolver takes no arguments, yet the names and the long are still read, because the client
  // sends them and they would otherwise be taken for the next request.
  if (!read_names(s, table, column) || CH_read_long(s->channel, &kind) != 0) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, DB_dbms_shape_attr_name_resolve());
}

int convert_binary_layer(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE];
  int32_t option = 0;
  if (!read_names(s, table, column) || CH_read_long(s->channel, &option) != 0) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, layer_convert_binary(s, table, column, option));
}

// The patterns use S for a name, l for a long, d for a double, y for a layer record and C for a
// construct. Numbers 6 and 7 share a handler but not a pattern, so get_feature_type must read what
// the pattern of the current number says; 10 and 11 share both.
constexpr request_entry kRequests[] = {
    {3, layer_create_request, "y l l"},        // LayerCreate
    {4, layer_delete_request, "S S l"},        // LayerDelete
    {5, layer_alter_request, "y"},            // LayerAlter
    {6, get_feature_type, "l"},            // GetFeatureType
    {7, get_feature_type, "S S"},          // GetFeatureTypeByName
    {8, get_all_feature_types, ""},             // GetAllFeatureTypes
    {9, lock_feature_type, "S S l"},        // LockFeatureType
    {10, lock_area, "S S l dddd"},  // LockFeatureTypeArea
    {11, lock_area, "S S l dddd"},  // ModifyAreaLock
    {12, free_lock, "S S"},         // FreeLock
    {13, free_all_locks, ""},            // FreeAllLocks
    {35, layer_get_envelope_request, "S S l C"},     // LayerGetEnvelope
    {69, layer_grant_request, "S S l l S"},   // LayerGrantAccess
    {70, layer_revoke_request, "S S l S"},     // LayerRevokeAccess
    {71, layer_statistics_request, "S S"},         // LayerStatistics
    {72, layer_si_statistics_request, "S S"},         // LayerSiStatistics
    {73, get_layer_locks, "S S"},         // GetLayerLocks
    {74, shape_attribute_names, ""},  // LayerShapeAttributeName
    {75, layers_last_modified, ""},   // LayersTableLastModified
    {165, shape_attribute_resolve, "S S l"},      // LayerShapeAttrNameResolve
    {207, convert_binary_layer, "S S l"},      // ConvertBinaryLayer
};

}  // namespace

// The table has static storage, so the span stays valid after the call.
std::span<const request_entry> layer_requests() { return kRequests; }
