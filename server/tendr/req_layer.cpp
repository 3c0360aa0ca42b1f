// Layer requests.
#include "svrsys/db_dbms.h"
#include "svrsys/shm/sm_ids.h"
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

constexpr request_entry kRequests[] = {
    {3, nullptr, "y l l"},        // LayerCreate
    {4, nullptr, "S S l"},        // LayerDelete
    {5, nullptr, "y"},            // LayerAlter
    {6, nullptr, "l"},            // GetFeatureType
    {7, nullptr, "S S"},          // GetFeatureTypeByName
    {8, nullptr, ""},             // GetAllFeatureTypes
    {9, nullptr, "S S l"},        // LockFeatureType
    {10, nullptr, "S S l dddd"},  // LockFeatureTypeArea
    {11, nullptr, "S S l dddd"},  // ModifyAreaLock
    {12, nullptr, "S S"},         // FreeLock
    {13, nullptr, ""},            // FreeAllLocks
    {35, nullptr, "S S l C"},     // LayerGetEnvelope
    {69, nullptr, "S S l l S"},   // LayerGrantAccess
    {70, nullptr, "S S l S"},     // LayerRevokeAccess
    {71, nullptr, "S S"},         // LayerStatistics
    {72, nullptr, "S S"},         // LayerSiStatistics
    {73, nullptr, "S S"},         // GetLayerLocks
    {74, shape_attribute_names, ""},  // LayerShapeAttributeName
    {75, layers_last_modified, ""},   // LayersTableLastModified
    {165, nullptr, "S S l"},      // LayerShapeAttrNameResolve
    {207, nullptr, "S S l"},      // ConvertBinaryLayer
};

}  // namespace

std::span<const request_entry> layer_requests() { return kRequests; }
