// Spatial reference, metadata, locator and DBTUNE requests.
#include "gm/gm81.h"
#include "svrsys/catalog/catalog_spatialrefs.h"
#include "tendr/obj_spatialrefs.h"
#include "tendr/req_answers.h"
#include "tendr/tendr_requests.h"

namespace {

// A spatial reference with its coordinate reference, freed with it.
struct SpatialRef {
  GV_SPATIALREF record{};
  int created = GmCoordRefCreate(&record.coordref);
  ~SpatialRef() { GmCoordRefFree(record.coordref); }
};

// SpatialRefAlter and SpatialRefCreate: the record is read whole before any answer; without a
// coordinate reference it is read and dropped, and the creation's failure answers.
int spatial_ref_change(server_handle* s) {
  SpatialRef ref;
  if (ref.created != 0) {
    const int drained = read_arguments(s, "p", nullptr);
    return answer_status(s, drained != 0 ? GVB_NET_FAILURE : ref.created);
  }
  if (CH_read_spatialref(s->channel, &ref.record) != 0) return answer_status(s, GVB_NET_FAILURE);
  if (s->request_code == CH_CMD_SpatialRefAlter) return answer_status(s, spatial_ref_alter(s, &ref.record));
  const int status = spatial_ref_create(s, &ref.record);
  send_status(s->channel, status);
  if ((status == 0 || status == DB_SPATIALREF_EXISTS) && CH_write_spatialref(s->channel, &ref.record) != 0)
    return GVB_NET_FAILURE;
  return status;
}

int spatial_ref_delete_request(server_handle* s) {
  int32_t srid = 0;
  if (const int rc = CH_read_long(s->channel, &srid); rc != 0) return answer_status(s, rc);
  return answer_status(s, spatial_ref_delete(s, srid));
}

int spatial_ref_get_info_request(server_handle* s) {
  int32_t srid = 0;
  if (CH_read_long(s->channel, &srid) != 0) return answer_status(s, GVB_NET_FAILURE);
  SpatialRef ref;
  const int status = ref.created != 0 ? ref.created : spatial_ref_get_info(s, srid, &ref.record);
  send_status(s->channel, status);
  if (status == 0 && CH_write_spatialref(s->channel, &ref.record) != 0) return GVB_NET_FAILURE;
  return status;
}

int spatial_ref_get_info_list_request(server_handle* s) {
  int32_t count = 0;
  GV_SPATIALREF* list = nullptr;
  const int status = spatial_ref_get_info_list(s, &count, &list);
  const int result = answer_list(s, status, count, list, CH_write_spatialref_list);
  spatial_ref_list_free(count, list);
  return result;
}

// DBTuneImport: after a status that is not 0, the import's error context as three strings.
int dbtune_import_request(server_handle* s) {
  char file[REQ_NAME_SIZE];
  if (!read_names(s, file)) return answer_status(s, GVB_NET_FAILURE);
  DBTUNE_FAILED_ROW context{};
  const int status = dbtune_import(s, file, &context);
  send_status(s->channel, status);
  if (status == 0) return 0;
  context.config_string[31] = '\0';
  if (CH_write_string(s->channel, context.keyword) != 0 || CH_write_string(s->channel, context.parameter) != 0 ||
      CH_write_string(s->channel, context.config_string) != 0)
    return GVB_NET_FAILURE;
  return status;
}

int dbtune_export_request(server_handle* s) {
  char file[REQ_NAME_SIZE];
  if (!read_names(s, file)) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, dbtune_export(s, file));
}

constexpr request_entry kRequests[] = {
    {96, nullptr, "S k"},       // TableAddLocator
    {97, nullptr, "S l"},       // TableDeleteLocator
    {98, nullptr, "S"},         // TableGetLocator
    {168, spatial_ref_change, "p"},        // SpatialRefAlter
    {169, spatial_ref_change, "p"},        // SpatialRefCreate
    {170, spatial_ref_delete_request, "l"},        // SpatialRefDelete
    {171, spatial_ref_get_info_request, "l"},        // SpatialRefGetInfo
    {172, spatial_ref_get_info_list_request, ""},         // SpatialRefGetInfoList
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
    {215, dbtune_import_request, "S"},        // DBTuneImport
    {216, dbtune_export_request, "S"},        // DBTuneExport
};

}  // namespace

std::span<const request_entry> definition_requests() { return kRequests; }
