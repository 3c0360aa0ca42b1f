// Layer requests.
#include <cstdlib>

#include "svrsys/db_dbms.h"
#include "svrsys/shm/sm_ids.h"
#include "tendr/obj_locks.h"
#include "tendr/req_answers.h"
#include "tendr/tendr_requests.h"

namespace {

constexpr int kLayerSlots = 6;  // SM_shared_info: size of the layer table
constexpr int kShapeAttributeNames = 32;

// The access kind and the patterns through which SQL reaches a shape's attributes.
int shape_attribute_names(server_handle* s) {
  int kind = 0, count = 0;
  char names[kShapeAttributeNames][32] = {};
  const int status = DB_dbms_shape_attr_name(&kind, &count, names);
  send_status(s->channel, status);
  if (status != 0) return status;
  CH_write_long(s->channel, kind);
  if (kind == 1) return 0;
  CH_write_long(s->channel, count);
  for (int i = 0; i < count && i < kShapeAttributeNames; ++i) CH_write_dynamic_string(s->channel, names[i]);
  return 0;
}

// The latest change time of any layer, compared unsigned; the answer has no status.
int layers_last_modified(server_handle* s) {
  uint32_t latest = 0;
  const int layers = SM_shared_info(s->shm, kLayerSlots);
  for (int layer = 1; layer <= layers; ++layer) {
    const auto stamp = static_cast<uint32_t>(SM_layer_get_time_last_modified(s->shm, layer));
    if (stamp > latest) latest = stamp;
  }
  return CH_write_long(s->channel, static_cast<int32_t>(latest)) == 0 ? 0 : GVB_NET_FAILURE;
}

// ---- layer locks ----

int lock_feature_type(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE];
  int32_t mode = 0;
  if (!read_names(s, table, column) || CH_read_long(s->channel, &mode) != 0) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, layer_lock(s, table, column, mode));
}

// LockFeatureTypeArea and ModifyAreaLock.
int lock_area(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE];
  int32_t mode = 0;
  GV_ENVELOPE area{};
  if (!read_names(s, table, column) || CH_read_long(s->channel, &mode) != 0 ||
      CH_read_lfloat(s->channel, &area.minx) != 0 || CH_read_lfloat(s->channel, &area.miny) != 0 ||
      CH_read_lfloat(s->channel, &area.maxx) != 0 || CH_read_lfloat(s->channel, &area.maxy) != 0)
    return answer_status(s, GVB_NET_FAILURE);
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
  std::free(list);
  return result;
}

constexpr request_entry kRequests[] = {
    {3, nullptr, "y l l"},        // LayerCreate
    {4, nullptr, "S S l"},        // LayerDelete
    {5, nullptr, "y"},            // LayerAlter
    {6, nullptr, "l"},            // GetFeatureType
    {7, nullptr, "S S"},          // GetFeatureTypeByName
    {8, nullptr, ""},             // GetAllFeatureTypes
    {9, lock_feature_type, "S S l"},        // LockFeatureType
    {10, lock_area, "S S l dddd"},  // LockFeatureTypeArea
    {11, lock_area, "S S l dddd"},  // ModifyAreaLock
    {12, free_lock, "S S"},         // FreeLock
    {13, free_all_locks, ""},            // FreeAllLocks
    {35, nullptr, "S S l C"},     // LayerGetEnvelope
    {69, nullptr, "S S l l S"},   // LayerGrantAccess
    {70, nullptr, "S S l S"},     // LayerRevokeAccess
    {71, nullptr, "S S"},         // LayerStatistics
    {72, nullptr, "S S"},         // LayerSiStatistics
    {73, get_layer_locks, "S S"},         // GetLayerLocks
    {74, shape_attribute_names, ""},  // LayerShapeAttributeName
    {75, layers_last_modified, ""},   // LayersTableLastModified
    {165, nullptr, "S S l"},      // LayerShapeAttrNameResolve
    {207, nullptr, "S S l"},      // ConvertBinaryLayer
};

}  // namespace

std::span<const request_entry> layer_requests() { return kRequests; }
