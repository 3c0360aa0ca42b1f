// Layer requests.
#include "tendr/tendr_requests.h"

namespace {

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
    {74, nullptr, ""},            // LayerShapeAttributeName
    {75, nullptr, ""},            // LayersTableLastModified
    {165, nullptr, "S S l"},      // LayerShapeAttrNameResolve
    {207, nullptr, "S S l"},      // ConvertBinaryLayer
};

}  // namespace

std::span<const request_entry> layer_requests() { return kRequests; }
