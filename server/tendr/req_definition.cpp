// Spatial reference, metadata, locator and DBTUNE requests.
#include "tendr/tendr_requests.h"

namespace {

constexpr request_entry kRequests[] = {
    {96, nullptr, "S k"},       // TableAddLocator
    {97, nullptr, "S l"},       // TableDeleteLocator
    {98, nullptr, "S"},         // TableGetLocator
    {168, nullptr, "p"},        // SpatialRefAlter
    {169, nullptr, "p"},        // SpatialRefCreate
    {170, nullptr, "l"},        // SpatialRefDelete
    {171, nullptr, "l"},        // SpatialRefGetInfo
    {172, nullptr, ""},         // SpatialRefGetInfoList
    {173, nullptr, "S l*m"},    // TableMetadataAlter
    {174, nullptr, "S l*m"},    // TableMetadataAdd
    {175, nullptr, "S l*I"},    // TableMetadataDelete
    {176, nullptr, "S D"},      // TableMetadataDeleteWhere
    {177, nullptr, "S"},        // TableMetadataGetList
    {178, nullptr, "l"},        // MetadataGetById
    {179, nullptr, "D"},        // MetadataGetList
    {183, nullptr, "k"},        // LocatorAlter
    {184, nullptr, "k"},        // LocatorCreate
    {185, nullptr, "l"},        // LocatorDelete
    {186, nullptr, "S"},        // LocatorGetInfo
    {187, nullptr, "l"},        // LocatorGetInfoById
    {188, nullptr, "D"},        // LocatorGetInfoList
    {215, nullptr, "S"},        // DBTuneImport
    {216, nullptr, "S"},        // DBTuneExport
};

}  // namespace

std::span<const request_entry> definition_requests() { return kRequests; }
