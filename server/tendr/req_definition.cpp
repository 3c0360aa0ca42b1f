// Spatial reference, metadata, locator and DBTUNE requests.
#include <cstdlib>
#include <new>
#include <vector>

#include "gm/gm81.h"
#include "svrsys/catalog/catalog_spatialrefs.h"
#include "tendr/obj_locators.h"
#include "tendr/obj_spatialrefs.h"
#include "tendr/req_answers.h"
#include "tendr/req_arrays.h"
#include "tendr/tendr_requests.h"

namespace {

// A spatial reference with its coordinate reference, freed with it.
struct SpatialRef {
  // Declared before created on purpose: members are initialised in declaration order, and the
  // initialiser of created stores the new handle in record.coordref. With the two swapped, zeroing
  // record would wipe that handle.
  GV_SPATIALREF record{};
  // The creation's code is kept instead of thrown, so a user of this type tests created for 0
  // before passing record on.
  int created = GmCoordRefCreate(&record.coordref);
  // Runs on every return path of the handlers, early answers included. A copy would free the same
  // handle a second time, so objects of this type stay plain locals.
  ~SpatialRef() { GmCoordRefFree(record.coordref); }
};

// SpatialRefAlter and SpatialRefCreate: the record is read whole before any answer; without a
// coordinate reference it is read and dropped, and the creation's failure answers.
int spatial_ref_change(server_handle* s) {
  SpatialRef ref;
  if (ref.created != 0) {
    // The pattern "p" is the one kRequests gives for both requests, so the drain takes the same
    // record off the channel that CH_read_spatialref would have taken. A failed drain outranks the
    // creation's own code in the answer.
    const int drained = read_arguments(s, "p", nullptr);
    return answer_status(s, drained != 0 ? GVB_NET_FAILURE : ref.created);
  }
  if (CH_read_spatialref(s->channel, &ref.record) != 0) return answer_status(s, GVB_NET_FAILURE);
  // An alteration is answered by its status alone. Creation goes on below, because its record
  // travels back to the client.
  if (s->request_code == CH_CMD_SpatialRefAlter) return answer_status(s, spatial_ref_alter(s, &ref.record));
  const int status = spatial_ref_create(s, &ref.record);
  send_status(s->channel, status);
  // An existing reference counts as an answer with content: the client gets DB_SPATIALREF_EXISTS
  // followed by the record, just as after 0. Any other status is sent alone. The function still
  // returns DB_SPATIALREF_EXISTS after the record is written.
  if ((status == 0 || status == DB_SPATIALREF_EXISTS) && CH_write_spatialref(s->channel, &ref.record) != 0)
    return GVB_NET_FAILURE;
  return status;
}

int spatial_ref_delete_request(server_handle* s) {
  int32_t srid = 0;
  // The reader's own code is answered here, where the other id requests of this group answer
  // GVB_NET_FAILURE.
  if (const int rc = CH_read_long(s->channel, &srid); rc != 0) return answer_status(s, rc);
  return answer_status(s, spatial_ref_delete(s, srid));
}

int spatial_ref_get_info_request(server_handle* s) {
  int32_t srid = 0;
  // The id is read before the coordinate reference is created, so the request's argument is off
  // the channel even when the creation fails.
  if (CH_read_long(s->channel, &srid) != 0) return answer_status(s, GVB_NET_FAILURE);
  SpatialRef ref;
  // A failed creation skips the lookup and its code becomes the answer, so spatial_ref_get_info is
  // handed a record only when its coordinate reference was created.
  const int status = ref.created != 0 ? ref.created : spatial_ref_get_info(s, srid, &ref.record);
  send_status(s->channel, status);
  if (status == 0 && CH_write_spatialref(s->channel, &ref.record) != 0) return GVB_NET_FAILURE;
  return status;
}

int spatial_ref_get_info_list_request(server_handle* s) {
  int32_t count = 0;
  // Null and a count of 0 give the release below defined values even if the worker returns without
  // setting them.
  GV_SPATIALREF* list = nullptr;
  const int status = spatial_ref_get_info_list(s, &count, &list);
  const int result = answer_list(s, status, count, list, CH_write_spatialref_list);
  // The list is released only after the answer has been written from it, and whatever the status
  // was, which is why the result is held in a variable.
  spatial_ref_list_free(count, list);
  return result;
}

// A locator record with its property arrays, freed with it.
struct Locator {
  // Zeroed so that the destructor has defined values to work with when a read fails before the
  // record is filled.
  locator record{};
  ~Locator() { locator_properties_free(&record); }
};

// Translates the channel's out-of-memory code into the server's and passes every other code, 0
// included, through unchanged. Callers answer the result directly.
int read_locator(server_handle* s, locator* record) {
  const int rc = CH_read_locator(s->channel, record);
  return rc == GVB_READ_NO_MEMORY ? GVB_SERVER_NO_MEMORY : rc;
}

// Sends the status, then the record only after 0. If writing the record fails, the status has
// already gone out, so the failure is only returned and no second status is sent.
int answer_locator(server_handle* s, int status, const locator& record) {
  send_status(s->channel, status);
  if (status == 0 && CH_write_locator(s->channel, &record) != 0) return GVB_NET_FAILURE;
  return status;
}

int table_add_locator_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  Locator l;
  if (!read_names(s, table)) return answer_status(s, GVB_NET_FAILURE);
  // Follows the wire order "S k": the table name comes first, then the locator record. The local l
  // is released on each return, so a failed read needs no cleanup here.
  if (const int rc = read_locator(s, &l.record); rc != 0) return answer_status(s, rc);
  return answer_status(s, table_add_locator(s, table, &l.record));
}

int table_delete_locator_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  int32_t id = 0;
  if (!read_names(s, table) || CH_read_long(s->channel, &id) != 0) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, table_delete_locator(s, table, id));
}

int table_get_locator_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  if (!read_names(s, table)) return answer_status(s, GVB_NET_FAILURE);
  int32_t* ids = nullptr;
  int32_t count = 0;
  const int status = table_get_locator(s, table, &ids, &count);
  send_status(s->channel, status);
  int result = status;
  // After status 0 the count goes out even when it is 0, and the array follows only when there are
  // ids. Three ids give status 0, the long 3 and the array; none give status 0 and the long 0.
  if (status == 0 && (CH_write_long(s->channel, count) != 0 || (count > 0 && CH_write_fid_array(s->channel, ids, count) != 0)))
    result = GVB_NET_FAILURE;
  // The array from table_get_locator belongs to this handler. A failed write sets result instead
  // of returning at once, so that this line is reached.
  std::free(ids);
  return result;
}

// LocatorAlter and LocatorCreate.
int locator_change_request(server_handle* s) {
  Locator l;
  if (const int rc = read_locator(s, &l.record); rc != 0) return answer_status(s, rc);
  // Both requests carry the same record, so the request code alone decides which worker gets it.
  const bool create = s->request_code == CH_CMD_LocatorCreate;
  return answer_status(s, create ? locator_create(s, &l.record) : locator_alter(s, &l.record));
}

int locator_delete_request(server_handle* s) {
  int32_t id = 0;
  if (CH_read_long(s->channel, &id) != 0) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, locator_delete(s, id));
}

int locator_get_info_request(server_handle* s) {
  char name[REQ_NAME_SIZE];
  if (!read_names(s, name)) return answer_status(s, GVB_NET_FAILURE);
  Locator l;
  // The record is passed by reference, so answer_locator sees what locator_get_info stored
  // whichever argument is evaluated first. Passing it by value would make the result depend on
  // that order.
  return answer_locator(s, locator_get_info(s, name, &l.record), l.record);
}

int locator_get_info_by_id_request(server_handle* s) {
  int32_t id = 0;
  if (CH_read_long(s->channel, &id) != 0) return answer_status(s, GVB_NET_FAILURE);
  Locator l;
  return answer_locator(s, locator_get_info_by_id(s, id, &l.record), l.record);
}

// A where clause as a dynamic string; an empty one arrives as none.
struct WhereClause {
  char* text = nullptr;
  ~WhereClause() { std::free(text); }
  // Reduces the reader's code to three outcomes: 0, GVB_SERVER_NO_MEMORY, or GVB_NET_FAILURE for
  // everything else. read_locator differs in letting other codes through.
  int read(server_handle* s) {
    const int rc = CH_read_dynamic_string(s->channel, &text);
    return rc == GVB_READ_NO_MEMORY ? GVB_SERVER_NO_MEMORY : rc == 0 ? 0 : GVB_NET_FAILURE;
  }
};

int locator_get_info_list_request(server_handle* s) {
  WhereClause where;
  if (const int rc = where.read(s); rc != 0) return answer_status(s, rc);
  locator* list = nullptr;
  int32_t count = 0;
  // A missing clause is null in text, and the worker is given a string literal in its place, so it
  // gets a non-null pointer from here.
  const int status = locator_get_info_list(s, where.text ? where.text : "", &count, &list);
  const int result = answer_list(s, status, count, list, CH_write_locator_list);
  // Released through the locator list's own function rather than std::free, since locator records
  // carry property arrays. This has to come after answer_list, which writes from the list.
  locator_list_free(count, list);
  return result;
}

// TableMetadataAlter and TableMetadataAdd: every record is read before the answer, also when
// they cannot be kept.
int table_metadata_change(server_handle* s) {
  char table[REQ_NAME_SIZE];
  int32_t count = 0;
  // A negative count is answered like a failed read, before the loop. A count of 0 is accepted and
  // goes on to the worker.
  if (!read_names(s, table) || CH_read_long(s->channel, &count) != 0 || count < 0)
    return answer_status(s, GVB_NET_FAILURE);
  std::vector<METADATA> records;  // kept as they arrive: the count reserves nothing
  int status = 0;
  for (int32_t i = 0; i < count; ++i) {
    METADATA record{};
    // A failed read ends the request at once, and the records already kept are dropped without
    // reaching a worker, so a partly received list changes nothing.
    if (CH_read_metadata(s->channel, &record) != 0) return answer_status(s, GVB_NET_FAILURE);
    // Once memory has run out the loop goes on only to empty the channel. With a count of 5 and a
    // failure on the third record, records four and five are still read and dropped, then
    // GVB_SERVER_NO_MEMORY is answered.
    if (status != 0) continue;
    try {
      records.push_back(record);
    } catch (const std::bad_alloc&) {
      status = GVB_SERVER_NO_MEMORY;
      // Gives up the records kept so far, as the worker will not be called any more.
      records = {};
    }
  }
  // Status 0 means that each record read was also kept, so count equals records.size() and can be
  // passed with records.data(). For a count of 0 that pointer may be null.
  if (status == 0)
    status = s->request_code == CH_CMD_TableMetadataAdd ? table_metadata_add(s, table, count, records.data())
                                                         : table_metadata_alter(s, table, count, records.data());
  return answer_status(s, status);
}

int table_metadata_delete_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  int32_t count = 0;
  if (!read_names(s, table) || CH_read_long(s->channel, &count) != 0 || count < 0)
    return answer_status(s, GVB_NET_FAILURE);
  std::vector<int32_t> ids;
  int status = read_arriving_ids(s->channel, count, &ids);
  // The worker runs only when all ids arrived; otherwise the reader's code is the answer. With a
  // count of 0, ids.data() may be null.
  if (status == 0) status = table_metadata_delete(s, table, count, ids.data());
  return answer_status(s, status);
}

int table_metadata_delete_where_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  WhereClause where;
  if (!read_names(s, table)) return answer_status(s, GVB_NET_FAILURE);
  if (const int rc = where.read(s); rc != 0) return answer_status(s, rc);
  return answer_status(s, table_metadata_delete_where(s, table, where.text ? where.text : ""));
}

int table_metadata_get_list_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  if (!read_names(s, table)) return answer_status(s, GVB_NET_FAILURE);
  METADATA* list = nullptr;
  int32_t count = 0;
  const int status = table_metadata_get_list(s, table, &list, &count);
  // answer_list_and_free also takes over releasing the list, so it must not be used or freed after
  // this call.
  return answer_list_and_free(s, status, count, list, CH_write_metadata_list);
}

int metadata_get_list_request(server_handle* s) {
  WhereClause where;
  if (const int rc = where.read(s); rc != 0) return answer_status(s, rc);
  METADATA* list = nullptr;
  int32_t count = 0;
  // The clause is passed as it arrived, null when there is none, unlike in the two handlers that
  // put a literal in its place.
  const int status = metadata_get_list(s, where.text, &list, &count);
  return answer_list_and_free(s, status, count, list, CH_write_metadata_list);
}

int metadata_get_by_id_request(server_handle* s) {
  int32_t id = 0;
  if (CH_read_long(s->channel, &id) != 0) return answer_status(s, GVB_NET_FAILURE);
  METADATA record{};
  const int status = metadata_get_by_id(s, id, &record);
  send_status(s->channel, status);
  if (status == 0 && CH_write_metadata(s->channel, &record) != 0) return GVB_NET_FAILURE;
  return status;
}

// DBTuneImport: after a status that is not 0, the import's error context as three strings.
int dbtune_import_request(server_handle* s) {
  char file[REQ_NAME_SIZE];
  if (!read_names(s, file)) return answer_status(s, GVB_NET_FAILURE);
  // Zeroed so that the three strings are empty if the import fails without naming a row.
  DBTUNE_FAILED_ROW context{};
  const int status = dbtune_import(s, file, &context);
  send_status(s->channel, status);
  if (status == 0) return 0;
  // Ends the string at index 31 at the latest, so at most 31 characters are sent even when the
  // import filled the field without a terminator.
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

// Each row gives the request number, its handler and the pattern of its arguments in wire order: S
// for a name, l for a long, D for a dynamic string, k, p and m for locator, spatial reference and
// metadata records. In "S l*m" the long is the count of the records after it. A handler that reads
// something else needs its pattern changed too. Handlers listed twice look at s->request_code.
constexpr request_entry kRequests[] = {
    {96, table_add_locator_request, "S k"},       // TableAddLocator
    {97, table_delete_locator_request, "S l"},       // TableDeleteLocator
    {98, table_get_locator_request, "S"},         // TableGetLocator
    {168, spatial_ref_change, "p"},        // SpatialRefAlter
    {169, spatial_ref_change, "p"},        // SpatialRefCreate
    {170, spatial_ref_delete_request, "l"},        // SpatialRefDelete
    {171, spatial_ref_get_info_request, "l"},        // SpatialRefGetInfo
    {172, spatial_ref_get_info_list_request, ""},         // SpatialRefGetInfoList
    {173, table_metadata_change, "S l*m"},    // TableMetadataAlter
    {174, table_metadata_change, "S l*m"},    // TableMetadataAdd
    {175, table_metadata_delete_request, "S l*I"},    // TableMetadataDelete
    {176, table_metadata_delete_where_request, "S D"},      // TableMetadataDeleteWhere
    {177, table_metadata_get_list_request, "S"},        // TableMetadataGetList
    {178, metadata_get_by_id_request, "l"},        // MetadataGetById
    {179, metadata_get_list_request, "D"},        // MetadataGetList
    {183, locator_change_request, "k"},        // LocatorAlter
    {184, locator_change_request, "k"},        // LocatorCreate
    {185, locator_delete_request, "l"},        // LocatorDelete
    {186, locator_get_info_request, "S"},        // LocatorGetInfo
    {187, locator_get_info_by_id_request, "l"},        // LocatorGetInfoById
    {188, locator_get_info_list_request, "D"},        // LocatorGetInfoList
    {215, dbtune_import_request, "S"},        // DBTuneImport
    {216, dbtune_export_request, "S"},        // DBTuneExport
};

}  // namespace

// The span views a table with static storage, so callers may keep it for the life of the program.
std::span<const request_entry> definition_requests() { return kRequests; }
