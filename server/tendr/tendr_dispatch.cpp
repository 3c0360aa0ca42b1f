// The request loop, the dispatch table and the generic handler of requests whose workers are
// not built yet.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "svrsys/db_core.h"
#include "svrsys/db_stamps.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/shm/sm_locks.h"
#include "svrsys/shm/subprograms.h"
#include "system/ch_records.h"
#include "system/gvb_query_records.h"
#include "system/strm_buf.h"
#include "tendr/obj_id_batches.h"
#include "tendr/obj_rasters.h"
#include "tendr/obj_states.h"
#include "tendr/obj_tables.h"
#include "tendr/raster_tiles.h"
#include "tendr/req_arrays.h"
#include "tendr/tendr_requests.h"
#include "gm/gm81.h"

namespace {

struct Table {
  const request_entry* entries[TENDR_REQUEST_COUNT] = {};
  Table() {
    for (auto family : {connection_requests, stream_requests, stream_write_requests, layer_requests,
                        logfile_requests, registration_requests, version_requests, raster_requests,
                        definition_requests, table_requests})
      for (const request_entry& entry : family())
        if (entry.code >= 0 && entry.code < TENDR_REQUEST_COUNT) entries[entry.code] = &entry;
  }
};

const Table& request_table() {
  static const Table table;
  return table;
}

// Reads one record of plain data and drops it.
template <class Record>
int drop(chanlsys* ch, int (*read)(chanlsys*, Record*)) {
  Record record{};
  return read(ch, &record);
}

// Reads one argument of a letter and drops it; long-like values go to *number.
int read_one(chanlsys* ch, char letter, int32_t* number) {
  union {
    int16_t h;
    float f;
    double d;
    uint32_t u;
  } value{};
  switch (letter) {
    case 'l': return CH_read_long(ch, number);
    case 'u': {
      const int rc = CH_read_ulong(ch, &value.u);
      *number = static_cast<int32_t>(value.u);
      return rc;
    }
    case 'h': {
      const int rc = CH_read_short(ch, &value.h);
      *number = value.h;
      return rc;
    }
    case 'f': return CH_read_float(ch, &value.f);
    case 'd': return CH_read_lfloat(ch, &value.d);
    case 'S': {
      char text[1024];
      return CH_read_string(ch, text, sizeof text);
    }
    case 'D': {
      char* text = nullptr;
      const int rc = CH_read_dynamic_string(ch, &text);
      std::free(text);
      return rc;
    }
    case 'T': {
      GV_DATE date{};
      return CH_read_date(ch, &date);
    }
    case 'C': {
      GV_SQL_CONSTRUCT construct{};
      const int rc = CH_read_construct(ch, &construct);
      GVS_construct_release(&construct);
      return rc;
    }
    case 'Q': {
      GV_QUERYINFO info{};
      const int rc = CH_read_query_info(ch, &info);
      GVS_queryinfo_release(&info);
      return rc;
    }
    case 'F': {
      int16_t count = 0;
      GVS_SEARCH_FILTER* filters = nullptr;
      const int rc = CH_read_filter_array(ch, &count, &filters);
      for (int i = 0; filters && i < count; ++i)
        if (filters[i].filter_type == GV_SHAPE_FILTER) GmShapeFree(filters[i].shape);
      std::free(filters);
      return rc;
    }
    case 'K': {
      int16_t count = 0;
      column_def* columns = nullptr;
      const int rc = CH_read_column_def(ch, &count, &columns);
      std::free(columns);
      return rc;
    }
    case 'X': {
      int16_t count = 0;
      GV_INDEX_DEF* definitions = nullptr;
      const int rc = CH_read_index_def(ch, &count, &definitions);
      std::free(definitions);
      return rc;
    }
    case 'R': {
      GV_RASCONSTRAINT* constraint = nullptr;
      const int rc = CH_read_rasconstraint(ch, &constraint);
      GVS_rasconstraint_free(constraint);
      return rc;
    }
    case 'y': {
      LAYER layer{};
      if (GmCoordRefCreate(&layer.coordref) != 0) return GVB_READ_NO_MEMORY;
      const int rc = CH_read_layer(ch, &layer);
      GmCoordRefFree(layer.coordref);
      return rc;
    }
    case 'g': return drop<LOGFILE>(ch, CH_read_logfile);
    case 'r': return drop<REGISTRATION>(ch, CH_read_registration);
    case 'o': return drop<GV_OBJECT_LOCK>(ch, CH_read_object_lock);
    case 'v': return drop<VERSION>(ch, CH_read_version);
    case 't': {
      STATE record{};
      const int rc = CH_read_state(ch, &record);
      std::free(record.lineage);
      return rc;
    }
    case 'c': {
      RASTERCOLUMN record{};
      if (GmCoordRefCreate(&record.coordref) != 0) return GVB_READ_NO_MEMORY;
      const int rc = CH_read_rastercolumn(ch, &record);
      GmCoordRefFree(record.coordref);
      return rc;
    }
    case 'b': {
      RASTERBAND record{};
      int rc = CH_read_rasterband(ch, &record);
      *number = record.band_flags;
      return rc;
    }
    case 'a': return drop<RASTER>(ch, CH_read_raster);
    case 'k': return drop<GV_LOCATORINFO>(ch, CH_read_locator);
    case 'p': return drop<GV_SPATIALREF>(ch, CH_read_spatialref);
    case 'm': return drop<METADATA>(ch, CH_read_metadata);
    default: return GVB_CHANNEL_FAILURE;
  }
}

// A block of a length read just before: its bytes are dropped.
int read_block(chanlsys* ch, int32_t length) {
  const int rc = drop_arriving_block(ch, length, RASTER_MAX_OBJECT_BYTES);
  return rc == GVB_NET_FAILURE ? GVB_CHANNEL_FAILURE : rc;
}

// An id array of count ids, dropped.
int read_ids(chanlsys* ch, int32_t count) {
  std::vector<int32_t> ids;
  const int rc = read_arriving_ids(ch, count, &ids);
  return rc == GVB_NET_FAILURE ? GVB_CHANNEL_FAILURE : rc;
}

constexpr int32_t kColourMapFlag = 0x2000;
constexpr int32_t kStatisticsFlag = 0x8000;
constexpr int32_t kBinBoundaries = 5;

// The optional parts of a band alteration after the band's flags: the mask, a colour map and a
// statistics part.
int read_band_alter(chanlsys* ch, int32_t band_flags) {
  int32_t mask = 0, length = 0, function = 0, bins = 0;
  if (CH_read_long(ch, &mask) != 0) return GVB_CHANNEL_FAILURE;
  if ((mask & 0x2) && (band_flags & kColourMapFlag)) {
    if (CH_read_long(ch, &length) != 0) return GVB_CHANNEL_FAILURE;
    if (const int rc = read_block(ch, length); rc != 0) return rc;
  }
  if ((mask & 0x1) && (band_flags & kStatisticsFlag)) {
    if (CH_read_long(ch, &function) != 0 || CH_read_long(ch, &bins) != 0) return GVB_CHANNEL_FAILURE;
    if (function == kBinBoundaries && bins > 1) {
      const int rc = drop_arriving_doubles(ch, bins - 1, RASTER_MAX_BINS);
      if (rc != 0) return rc == GVB_NET_FAILURE ? GVB_CHANNEL_FAILURE : rc;
    }
  }
  return 0;
}

// A plug-in's inputs: their descriptions, then one value of each description's type. A blob
// comes as a size and segments; a shape after a handshake (the client's preparation result,
// then ours), so the request may be answered before its end: kAnsweredEarly.
constexpr int kAnsweredEarly = 1;
constexpr int32_t kBlobInput = 6;
constexpr int32_t kShapeInput = 8;

int read_blob_input(chanlsys* ch) {
  sb_blob blob{};
  if (CH_read_long(ch, &blob.length) != 0) return GVB_CHANNEL_FAILURE;
  if (const int rc = GVS_read_direct_blob(ch, 0, 1, -1, &blob); rc != 0) {
    CH_write_long(ch, rc);  // the receiver's failure ends the request
    CH_flush(ch);
    return kAnsweredEarly;
  }
  return 0;
}

int read_shape_input(chanlsys* ch) {
  int32_t prepared = 0;
  if (CH_read_long(ch, &prepared) != 0) return GVB_CHANNEL_FAILURE;
  GmShape* shape = nullptr;
  const int32_t ours = prepared != 0 ? prepared : GmShapeCreate(nullptr, &shape);
  if (CH_write_long(ch, ours) != 0 || CH_flush(ch) != 0) return GVB_CHANNEL_FAILURE;
  if (ours != 0) return kAnsweredEarly;  // the client sends no shape after a failure
  const int rc = CH_read_compressed_feature(ch, shape);
  GmShapeFree(shape);
  return rc == 0 ? 0 : GVB_CHANNEL_FAILURE;
}

int read_plugin_inputs(chanlsys* ch) {
  int16_t count = 0;
  GV_INPUT_DESC* inputs = nullptr;
  const int read = CH_read_input_desc(ch, &count, &inputs);
  std::unique_ptr<GV_INPUT_DESC, decltype(&std::free)> owned(inputs, &std::free);  // whatever a failed read handed out
  if (read != 0) return GVB_CHANNEL_FAILURE;
  static constexpr char kLetters[] = {0, 'h', 'l', 'f', 'd', 'D', 0, 'T'};
  int rc = 0;
  for (int i = 0; rc == 0 && i < count; ++i) {
    const int32_t type = inputs[i].type;
    int32_t ignored = 0;
    if (type == kBlobInput) rc = read_blob_input(ch);
    else if (type == kShapeInput) rc = read_shape_input(ch);
    else rc = type > 0 && type < 8 && kLetters[type] ? read_one(ch, kLetters[type], &ignored) : GVB_CHANNEL_FAILURE;
  }
  return rc;
}

int read_view_definition(chanlsys* ch) {
  int16_t columns = 0, tables = 0;
  if (CH_read_short(ch, &columns) != 0 || CH_read_short(ch, &tables) != 0) return GVB_CHANNEL_FAILURE;
  int32_t ignored = 0;
  for (int i = 0; i < columns + tables; ++i)
    if (read_one(ch, 'D', &ignored) != 0) return GVB_CHANNEL_FAILURE;
  return 0;
}

}  // namespace

const request_entry* request_table_entry(int code) {
  if (code < 0 || code >= TENDR_REQUEST_COUNT) return nullptr;
  return request_table().entries[code];
}

int read_arguments(server_handle* s, const char* arguments, int32_t* stream_id) {
  chanlsys* ch = s->channel;
  int32_t previous = 0;
  bool first_long = arguments[0] == '#';
  int status = 0;
  auto failed = [&status](int rc) {
    if (rc == GVB_READ_NO_MEMORY) {
      if (status == 0) status = GVB_SERVER_NO_MEMORY;
      return false;  // the value was dropped; the reading goes on
    }
    return rc != 0;
  };
  for (const char* p = arguments + (first_long ? 1 : 0); *p; ++p) {
    if (std::isspace(static_cast<unsigned char>(*p))) continue;
    int32_t number = 0;
    int rc = 0;
    if (p[1] == '*') {
      // A count of the letter before the star, then that many items of the letter after it.
      if (read_one(ch, *p, &number) != 0) return GVB_NET_FAILURE;
      const char item = p[2];
      p += 2;
      if (number < 0) return GVB_NET_FAILURE;
      if (item == 'I') {
        if (failed(read_ids(ch, number))) return GVB_NET_FAILURE;
        previous = number;
        continue;
      }
      for (int32_t i = 0; i < number; ++i) {
        int32_t ignored = 0;
        if (failed(read_one(ch, item, &ignored))) return GVB_NET_FAILURE;
      }
      previous = number;
      continue;
    }
    switch (*p) {
      case 'O':
        if (previous == 1 || previous == 3) rc = read_one(ch, 'S', &number);
        break;
      case 'V': rc = read_view_definition(ch); break;
      case 'P':
        rc = read_plugin_inputs(ch);
        if (rc == kAnsweredEarly) return kAnsweredEarly;
        break;
      case 'A': rc = read_band_alter(ch, previous); break;
      case 'B': rc = (previous & kColourMapFlag) ? read_one(ch, 'l', &number) : 0;
        if (rc == 0 && (previous & kColourMapFlag)) rc = read_block(ch, number);
        break;
      default: rc = read_one(ch, *p, &number);
    }
    if (failed(rc)) return GVB_NET_FAILURE;
    if (first_long && stream_id) *stream_id = number;
    first_long = false;
    previous = number;
  }
  return status;
}

int read_command(server_handle* s) {
  int32_t code = 0;
  if (CH_read_command(s->channel, &code) != 0) return -1;
  s->request_code = code;
  return 0;
}

namespace {

// A request whose worker is not built: every argument is read, then one answer. A request that
// names a stream gets -107, since the connection holds no stream yet.
void answer_not_built(server_handle* s, const request_entry& entry) {
  int32_t stream_id = 0;
  int status = read_arguments(s, entry.arguments, &stream_id);
  if (status == kAnsweredEarly) return;
  if (status == 0) status = entry.arguments[0] == '#' ? TENDR_NO_SUCH_STREAM : TENDR_NOT_SUPPORTED;
  send_status(s->channel, status);
}

// The status a request answers when another connection held a lock it needed past the
// instance's bound: a table request the table's lock status, a state request the state's,
// every other the lock conflict of the shared lock tables; 0 keeps the request's own answer.
int lock_refusal_status(int32_t code) {
  switch (code) {
    case CH_CMD_AttributeStats:
    case CH_CMD_TableCreate:
    case CH_CMD_TableDelete:
    case CH_CMD_TableDescribe:
    case CH_CMD_TableList:
    case CH_CMD_TableGetPermissions:
    case CH_CMD_TableCreateIndex:
    case CH_CMD_TableDeleteIndex:
    case CH_CMD_TableGrantAccess:
    case CH_CMD_TableRevokeAccess:
    case CH_CMD_TableRename:
    case CH_CMD_TableAddColumn:
    case CH_CMD_TableDropColumn:
    case CH_CMD_TableCreateIndexes:
    case CH_CMD_TableDescribeIndexes:
    case CH_CMD_TableCreateView:
    case CH_CMD_TableUpdateDbmsStats:
    case CH_CMD_TableCreateLongIndex:
    case CH_CMD_RegistrationCreate:  // a registration's change of its table (its row-id column, guards)
    case CH_CMD_RegistrationAlter:
      return TABLE_ALREADY_LOCKED;
    case CH_CMD_StateCompressTree:
      return 0;  // the administrator's compression keeps a held table back and goes on: its own answer
    case CH_CMD_StateClose:
    case CH_CMD_StateCreate:
    case CH_CMD_StateDelete:
    case CH_CMD_StateDeleteLayer:
    case CH_CMD_StateMerge:
    case CH_CMD_StateOpen:
    case CH_CMD_StateTrimTree:
      return GVB_STATE_BEING_CHANGED;
  }
  return SM_LOCK_CONFLICT;
}

// Whether the request changes a table's definition, its grants or its whole contents: any lock
// another connection holds on the table stops it, a reader's too. Any other request is stopped
// by a lock that keeps writers out, or by a row another connection's open transaction holds.
bool takes_whole_table(int32_t code) {
  switch (code) {
    case CH_CMD_AttributeStats:
    case CH_CMD_TableDescribe:
    case CH_CMD_TableList:
    case CH_CMD_TableGetPermissions:
    case CH_CMD_TableDescribeIndexes:
    case CH_CMD_TableUpdateDbmsStats:
      return false;  // table requests that read
    case CH_CMD_LayerCreate:
    case CH_CMD_LayerDelete:
    case CH_CMD_LayerAlter:
    case CH_CMD_LayerGrantAccess:
    case CH_CMD_LayerRevokeAccess:
    case CH_CMD_RegistrationAlter:
    case CH_CMD_RegistrationCreate:
    case CH_CMD_RegistrationDelete:
    case CH_CMD_RasterColumnAlter:
    case CH_CMD_RasterColumnCreate:
    case CH_CMD_RasterColumnDelete:
    case CH_CMD_TableCreateIMVView:
    case CH_CMD_TableDeleteIMVView:
      return true;
  }
  return lock_refusal_status(code) == TABLE_ALREADY_LOCKED;
}

// The end of a connection whose client is gone or out of step: the open work is rolled back.
[[noreturn]] void end_connection(server_handle* s) {
  // A stop from the parent frees the same connection: it waits, and the process ends first.
  if (s->process_mode) SubPrograms_StopHandling(0);
  if (s->user_transaction) DB_trans_user_rollback(s->instance);
  else DB_trans_updt_rollback(s->instance);
  connection_cleanup(s);
  server_exit(TENDR_EXIT_NORMAL);
}

}  // namespace

void request_handle(server_handle* s, const request_entry& entry) {
  auto handle = [&] {
    if (entry.handler) entry.handler(s);
    else answer_not_built(s, entry);
  };
  // The connection's error record tells of one request's outcome: each request starts without
  // an earlier one's. The error fetches read it; the give-back of a stream's unused row ids,
  // which a client sends as the last step of the stream's end, after the end's answer and with
  // its own answer unread, leaves it as the end left it (so that a refused end keeps its text).
  switch (s->request_code) {
    case CH_CMD_GetConnectionError:
    case CH_CMD_GetConnectionErrorString:
    case CH_CMD_GetstreamError:
      handle();
      return;
    case CH_CMD_RowIdsReturnRange: {
      const DB_XERR kept = s->xerr;
      handle();
      s->xerr = kept;
      return;
    }
  }
  xerr_clear(s);
  handle();
}

void request_loop(server_handle* s) {
  for (;;) {
    if (read_command(s) != 0) end_connection(s);
    const request_entry* entry = request_table_entry(s->request_code);
    if (!entry) {
      std::fprintf(stderr, "Unrecognized command code %d!  Probable client-server mismatch.\n", s->request_code);
      end_connection(s);
    }
    // A stop from the parent waits until the request is answered: it frees the handle that the
    // request is using.
    if (s->process_mode) SubPrograms_StopHandling(0);
    if (s->pinfo) {
      s->pinfo->requests++;
      SM_pinfo_update(s->shm, s->pinfo);
    }
    db_stamps_request_begin();  // what other connections changed is read as it is now
    id_batches_request_begin(s);
    db_layer_cache_release_retired();  // descriptions no stream holds any more
    db_lock_wait_request_begin(lock_refusal_status(s->request_code), takes_whole_table(s->request_code) ? 1 : 0);
    request_handle(s, *entry);
    CH_flush(s->channel);
    raster_fill_ahead(s);  // while the client reads the answer
    if (s->process_mode) SubPrograms_StopHandling(1);
    std::fflush(stderr);
    std::fflush(stdout);
  }
}
