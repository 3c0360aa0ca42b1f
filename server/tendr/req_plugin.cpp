// The plug-in requests: StreamInvokeSsa (a plug-in as a stream's statement, with typed inputs),
// StreamSetSsaFilter (a plug-in as the filter of a query) and SsaExecute.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gm/gm81.h"
#include "system/cfeature.h"
#include "system/ch_records.h"
#include "tendr/req_answers.h"
#include "tendr/ssa_host.h"
#include "tendr/stream_write.h"
#include "tendr/tendr_requests.h"

namespace {

constexpr int kStreamInProgress = -52;
constexpr int kNameSize = 256;

// The inputs of an invocation, freed with the request.
struct Inputs {
  std::vector<void*> values;
  std::vector<int32_t> types;
  ~Inputs() {
    for (size_t i = 0; i < values.size(); ++i) {
      if (!values[i]) continue;
      if (types[i] == SB_COLUMN_SHAPE) {
        auto* shape = static_cast<GmShape*>(values[i]);
        GVS_comp_feature_free(shape);
        GmShapeFree(shape);
      } else {
        if (types[i] == SB_COLUMN_BLOB) std::free(static_cast<sb_blob*>(values[i])->data);
        std::free(values[i]);
      }
    }
  }
};

// Reads one input of its type into a place of its own. kAnswered: the request was answered
// while the input was read (a blob that could not be received, a shape the client or we could
// not prepare).
constexpr int kAnswered = 1;

int read_input(chanlsys* ch, int32_t type, void** value) {
  switch (type) {
    case SB_COLUMN_SMALLINT: case SB_COLUMN_INTEGER: case SB_COLUMN_FLOAT: case SB_COLUMN_DOUBLE: {
      *value = std::calloc(1, 8);
      if (!*value) return GVB_SERVER_NO_MEMORY;
      if (type == SB_COLUMN_SMALLINT) return CH_read_short(ch, static_cast<int16_t*>(*value));
      if (type == SB_COLUMN_INTEGER) return CH_read_long(ch, static_cast<int32_t*>(*value));
      if (type == SB_COLUMN_FLOAT) return CH_read_float(ch, static_cast<float*>(*value));
      return CH_read_lfloat(ch, static_cast<double*>(*value));
    }
    case SB_COLUMN_STRING: {
      char* text = nullptr;
      const int rc = CH_read_dynamic_string(ch, &text);
      *value = text ? text : static_cast<char*>(std::calloc(1, 1));  // an empty string arrives as none
      return rc;
    }
    case SB_COLUMN_DATE:
      *value = std::calloc(1, sizeof(GV_DATE));
      if (!*value) return GVB_SERVER_NO_MEMORY;
      return CH_read_date(ch, static_cast<GV_DATE*>(*value));
    case SB_COLUMN_BLOB: {
      auto* blob = static_cast<sb_blob*>(std::calloc(1, sizeof(sb_blob)));
      *value = blob;
      int32_t length = 0;
      if (!blob || CH_read_long(ch, &length) != 0 || length < 0) return GVB_NET_FAILURE;
      // The segments are kept as they arrive: the announced length reserves nothing, and bytes
      // beyond it are refused.
      const int rc = GVS_read_direct_blob(ch, 0, 0, -1, blob);
      const int status = rc != 0 ? rc : (blob->length > length ? GVB_INVALID_PARAM_VALUE : 0);
      if (status == 0) return 0;
      send_status(ch, status);  // the receiver's failure ends the request
      return kAnswered;
    }
    case SB_COLUMN_SHAPE: {
      int32_t prepared = 0;
      if (CH_read_long(ch, &prepared) != 0) return GVB_NET_FAILURE;
      GmShape* shape = nullptr;
      int32_t ours = prepared != 0 ? prepared : GmShapeCreate(nullptr, &shape);
      *value = shape;
      // An annotation record takes the text that comes beside the bytes; then the shape keeps
      // the records its bytes carry, so that its decoding keeps their annotation and CAD data.
      if (ours == 0 && GVS_feature_fit_records(shape, GVS_CF_ANNOTATION) != 0) ours = GVB_SERVER_NO_MEMORY;
      send_status(ch, ours);
      if (ours != 0) return kAnswered;  // the client sends no shape after a failure
      if (CH_read_compressed_feature(ch, shape) != 0) return GVB_NET_FAILURE;
      return GVS_feature_fit_records(shape, GVS_comp_feature_records(shape)) == 0 ? 0 : GVB_SERVER_NO_MEMORY;
    }
    default: return GVB_NET_FAILURE;
  }
}

// Each shape input's coordinate reference, answered by the status of taking it and decoding the
// shape on it; the first failure.
int read_shape_references(chanlsys* ch, Inputs& inputs, bool* broken) {
  int first = 0;
  for (size_t i = 0; i < inputs.values.size(); ++i) {
    if (inputs.types[i] != SB_COLUMN_SHAPE) continue;
    GmCoordRef* reference = nullptr;
    if (GmCoordRefCreate(&reference) != 0) return GVB_SERVER_NO_MEMORY;
    if (CH_read_coordref(ch, reference) != 0) {
      GmCoordRefFree(reference);
      *broken = true;
      return GVB_NET_FAILURE;
    }
    auto* shape = static_cast<GmShape*>(inputs.values[i]);
    int rc = GVS_map_shape_error_to_gvb(GmShapeSetCoordRef(shape, reference));
    GmCoordRefFree(reference);
    if (rc == 0) rc = GVS_feature_uncompress(0, shape);
    if (rc == GVB_READ_NO_MEMORY) rc = GVB_SERVER_NO_MEMORY;
    if (rc == 0) GmsShapeSetActive(shape);
    send_status(ch, rc);
    if (first == 0) first = rc;
  }
  return first;
}

// The stream's row space for the plug-in's rows, in the buffer direction of its mode; every
// shape column gets a shape on the plug-in's coordinate reference.
void plugin_rows_ready(server_stream* st, int16_t mode, const GmCoordRef* reference) {
  SB_reset(st->buffer);
  SB_set_type(st->buffer, mode == SSA_MODE_READ ? SB_WRITING : SB_READING);
  GVS_free_row_pointers(&st->row);
  st->row.columns = st->columns;
  if (GVS_allocate_row_pointers(&st->row, STREAM_BLOB_PIECE) == 0)
    for (int i = 0; i < st->row.column_count; ++i)
      if (st->columns[i].column_type == SB_COLUMN_SHAPE) GmsShapeInit(reference, static_cast<GmShape*>(st->row.slots[i]));
  st->plugin_mode = mode;
  st->server_prepared = 0;
  st->operation = STREAM_OP_NONE;
}

}  // namespace

int invoke_ssa_request(server_handle* s) {
  chanlsys* ch = s->channel;
  int32_t id = 0;
  int16_t mode = 0, count = 0, described = 0;
  GV_INPUT_DESC* descriptions = nullptr;
  const bool read = CH_read_long(ch, &id) == 0 && CH_read_short(ch, &mode) == 0 && CH_read_short(ch, &count) == 0 &&
                    CH_read_input_desc(ch, &described, &descriptions) == 0;
  // Owned at once: whatever a failed read handed out goes too.
  std::unique_ptr<GV_INPUT_DESC, decltype(&std::free)> owned(descriptions, &std::free);
  if (!read) return answer_status(s, GVB_NET_FAILURE);
  server_stream* st = nullptr;
  int status = stream_find(id, s, &st);
  if (status == 0) stream_error_clear(st);
  Inputs inputs;
  inputs.values.assign(static_cast<size_t>(described), nullptr);
  for (int i = 0; i < described; ++i) inputs.types.push_back(descriptions[i].type);
  for (int i = 0; i < described; ++i) {
    const int rc = read_input(ch, descriptions[i].type, &inputs.values[i]);
    if (rc == kAnswered) return 0;
    if (rc == GVB_SERVER_NO_MEMORY || rc == GVB_READ_NO_MEMORY) {
      if (status == 0) status = GVB_SERVER_NO_MEMORY;
      continue;
    }
    if (rc != 0) return GVB_NET_FAILURE;  // out of step: the next request code ends the connection
  }
  char name[kNameSize] = {};
  if (CH_read_string(ch, name, sizeof name) != 0) return answer_status(s, GVB_NET_FAILURE);
  bool broken = false;
  const int taken = read_shape_references(ch, inputs, &broken);
  if (broken) return GVB_NET_FAILURE;
  if (status == 0) status = taken;
  if (status == 0 && ((mode != SSA_MODE_READ && mode != SSA_MODE_WRITE) || count != described))
    status = GVB_INVALID_PARAM_VALUE;
  char path[TENDR_PATH_SIZE] = {};
  if (status == 0) status = ssa_library_file_name(st, s->home, name, path, sizeof path);
  GmCoordRef* reference = nullptr;
  if (status == 0 && GmCoordRefCreate(&reference) != 0) status = GVB_SERVER_NO_MEMORY;
  if (status == 0) status = ssa_invoke(s, st, descriptions, inputs.values.data(), path, described, reference);
  send_status(ch, status);
  if (status == 0) {
    if (CH_write_column_def(ch, st->row.column_count, st->columns) != 0 || CH_write_coordref(ch, reference) != 0)
      status = GVB_NET_FAILURE;
    plugin_rows_ready(st, mode, reference);
  }
  if (reference) GmCoordRefFree(reference);
  return status;
}

int set_ssa_filter_request(server_handle* s) {
  chanlsys* ch = s->channel;
  int32_t id = 0;
  char name[kNameSize] = {};
  char* filter = nullptr;
  if (CH_read_long(ch, &id) != 0 || CH_read_string(ch, name, sizeof name) != 0 ||
      CH_read_dynamic_string(ch, &filter) != 0) {
    std::free(filter);
    return answer_status(s, GVB_NET_FAILURE);
  }
  std::unique_ptr<char, decltype(&std::free)> owned(filter, &std::free);
  server_stream* st = nullptr;
  if (const int rc = stream_find(id, s, &st); rc != 0) return answer_status(s, rc);
  stream_error_clear(st);
  // A filter passes the rows of a query set up against the database, not a plug-in's own rows.
  if (st->plugin_mode != SSA_MODE_NONE || !st->server_prepared || st->row.column_count == 0)
    return answer_status(s, kStreamInProgress);
  char path[TENDR_PATH_SIZE] = {};
  if (const int rc = ssa_library_file_name(st, s->home, name, path, sizeof path); rc != 0) return answer_status(s, rc);
  // An empty filter arrives as no string: the plug-in gets an input of length 0.
  char empty[1] = {};
  void* values[1] = {filter ? filter : empty};
  const GV_INPUT_DESC input{SB_COLUMN_STRING, filter ? static_cast<int32_t>(std::strlen(filter)) : 0};
  return answer_status(s, ssa_invoke(s, st, &input, values, path, 1, nullptr));
}

// SsaExecute: a reading plug-in's rows, or a row (or a buffer of rows) written to a writing one.
// A stream that no invocation prepared answers -52.
int ssa_execute_request(server_handle* s) {
  chanlsys* ch = s->channel;
  int32_t id = 0;
  if (CH_read_long(ch, &id) != 0) return answer_status(s, GVB_NET_FAILURE);
  server_stream* st = nullptr;
  if (const int rc = stream_find(id, s, &st); rc != 0) return answer_status(s, rc);
  stream_error_clear(st);
  if (!ssa_active(st) || st->plugin_mode == SSA_MODE_NONE) return answer_status(s, kStreamInProgress);
  if (st->plugin_mode == SSA_MODE_READ) return ssa_execute_query(ch, st);
  if (st->write_mode == STREAM_WRITE_BUFFERED) {
    const int rc = plugin_execute_buffered(ch, st, 0);
    if (rc == GVB_NET_FAILURE) stream_client_lost(s);
    return rc;
  }
  const int rc = plugin_execute_row(ch, st);
  if (rc == GVB_NET_FAILURE) stream_client_lost(s);
  return answer_status(s, rc);
}

