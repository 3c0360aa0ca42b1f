// Stream plug-ins: a plug-in of the server's ssa folder invoked as a stream's statement with
// typed inputs (its rows then fetched, or rows written to it), or attached as the filter of a
// query; the flags word and coordinate reference that each shape of a plug-in's rows carries.
#include <cstdlib>
#include <cstring>

#include "core/clnt_stream.h"

namespace {

using namespace gvb_client;

constexpr int16_t kModeReturnsRows = 1;
constexpr int16_t kModeTakesRows = 2;

// The part of a plug-in name after its last backslash and, within that, after its last slash:
// only a file name crosses the channel.
const char* file_part(const char* name) {
  if (const char* at = std::strrchr(name, '\\')) name = at + 1;
  if (const char* at = std::strrchr(name, '/')) name = at + 1;
  return name;
}

int map_memory(int rc) { return rc == GVB_READ_NO_MEMORY || rc == GVS_COMP_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : rc; }

int check_inputs(int16_t count, const GV_INPUT_DESC* descriptions, void* const* values) {
  if (count < 0) return GVB_INVALID_PARAM_VALUE;
  if (count > 0 && (!descriptions || !values)) return GVB_INVALID_POINTER;
  for (int i = 0; i < count; ++i)
    if (!values[i]) return GVB_INVALID_POINTER;
  for (int i = 0; i < count; ++i)
    if (descriptions[i].type < SB_COLUMN_SMALLINT || descriptions[i].type > SB_COLUMN_SHAPE)
      return GVB_INVALID_PARAM_VALUE;
  return 0;
}

// A shape input: a copy encoded for the wire, the encoding status and the server's answer, then
// the compressed feature. 0 or the first non-zero of them.
int send_shape(chanlsys* ch, const GmShape* shape) {
  GmShape* copy = nullptr;
  int encoded = GV_shape_create(nullptr, &copy);
  if (encoded == 0) encoded = GV_shape_duplicate(shape, copy);
  if (encoded == 0) {
    int32_t flags = 0, points = copy->numofpts;
    if (copy->z) flags |= GVS_CF_Z_VALUES;
    if (copy->m) flags |= GVS_CF_MEASURES;
    if (copy->anno) {
      flags |= GVS_CF_ANNOTATION;
      for (const GmShape* part : {copy->anno->leader, copy->anno->placement})
        if (part) points += part->numofpts;
    }
    if (copy->cad && copy->cad->length != 0) flags |= GVS_CF_CAD;
    encoded = map_memory(GVS_comp_feature_alloc(copy, points, flags, 0));
    if (encoded == 0) encoded = map_memory(GVS_feature_compress(copy, flags));
  }
  int32_t answer = 0;
  int rc = CH_write_long(ch, encoded) == 0 && CH_flush(ch) == 0 && CH_read_long(ch, &answer) == 0 ? 0 : GVB_NET_FAILURE;
  if (rc == 0) rc = encoded != 0 ? encoded : answer;
  if (rc == 0 && CH_write_compressed_feature(ch, copy) != 0) rc = GVB_NET_FAILURE;
  if (copy) GV_shape_free(copy);
  return rc;
}

// One input's value by its type; a blob that cannot be sent reads the server's one word.
int send_input(chanlsys* ch, int32_t type, const void* value) {
  bool ok = true;
  switch (type) {
    case SB_COLUMN_SMALLINT: ok = CH_write_short(ch, *static_cast<const int16_t*>(value)) == 0; break;
    case SB_COLUMN_INTEGER: ok = CH_write_long(ch, *static_cast<const int32_t*>(value)) == 0; break;
    case SB_COLUMN_FLOAT: ok = CH_write_float(ch, *static_cast<const float*>(value)) == 0; break;
    case SB_COLUMN_DOUBLE: ok = CH_write_lfloat(ch, *static_cast<const double*>(value)) == 0; break;
    case SB_COLUMN_STRING: ok = CH_write_dynamic_string(ch, static_cast<const char*>(value)) == 0; break;
    case SB_COLUMN_DATE: ok = CH_write_date(ch, static_cast<const GV_DATE*>(value)) == 0; break;
    case SB_COLUMN_BLOB: {
      const auto* blob = static_cast<const sb_blob*>(value);
      if (CH_write_long(ch, blob->length) != 0 || GVS_write_direct_blob(ch, blob) != 0) {
        int32_t ignored = 0;
        CH_read_long(ch, &ignored);
        return GVB_NET_FAILURE;
      }
      break;
    }
    case SB_COLUMN_SHAPE: return send_shape(ch, static_cast<const GmShape*>(value));
  }
  return ok ? 0 : GVB_NET_FAILURE;
}

// Each shape input's coordinate reference, each answered by one word.
int send_references(chanlsys* ch, int16_t count, const GV_INPUT_DESC* descriptions, void* const* values) {
  int first = 0;
  for (int i = 0; i < count; ++i) {
    if (descriptions[i].type != SB_COLUMN_SHAPE) continue;
    const GmCoordRef* reference = static_cast<const GmShape*>(values[i])->coordref;
    GmCoordRef* none = nullptr;
    if (!reference) {
      if (GmCoordRefCreate(&none) != 0) return GVB_CLIENT_NO_MEMORY;
      reference = none;
    }
    int32_t answer = 0;
    const bool ok = CH_write_coordref(ch, reference) == 0 && CH_flush(ch) == 0 && CH_read_long(ch, &answer) == 0;
    if (none) GmCoordRefFree(none);
    if (!ok) return GVB_NET_FAILURE;
    if (first == 0) first = answer;
  }
  return first;
}

// The answer of a successful invocation: the plug-in's columns and the reference of its rows,
// which every shape column takes.
int read_invocation(GV_STREAM* s, bool returns_rows, GmCoordRef* reference) {
  int rc = read_statement_columns(s, ColumnAnswer::kDefinitions);
  if (rc != 0) return rc;
  SB_reset(s->buffer);
  SB_set_type(s->buffer, returns_rows ? SB_READING : SB_WRITING);
  s->plugin_reads = returns_rows ? 1 : 0;
  rc = CH_read_coordref(s->connection->channel, reference);
  if (rc != 0) return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : GVB_NET_FAILURE;
  for (int i = 0; i < s->row.column_count; ++i) {
    if (s->row.columns[i].column_type != SB_COLUMN_SHAPE) continue;
    if (GmCoordRefCreate(&s->coordrefs[i]) != 0 || GmCoordRefDuplicate(reference, s->coordrefs[i]) != 0)
      return GVB_CLIENT_NO_MEMORY;
  }
  return allocate_row_storage(s);
}

int invoke(GV_STREAM* s, int32_t returns_rows, int16_t count, const GV_INPUT_DESC* descriptions, void* const* values,
           const char* name) {
  if (const int rc = check_inputs(count, descriptions, values); rc != 0) return rc;
  if (!name) return GVB_INVALID_POINTER;
  const char* file = file_part(name);
  GmCoordRef* reference = nullptr;
  if (const int rc = GmCoordRefCreate(&reference); rc != 0) return GVS_map_shape_error_to_client(rc);
  struct Owned {
    GmCoordRef* reference;
    ~Owned() { GmCoordRefFree(reference); }
  } owned{reference};
  if (s->state != kStateIdle && s->state != kStateReady) return GVS_STREAM_IN_PROGRESS;
  chanlsys* ch = s->connection->channel;
  const int16_t mode = returns_rows ? kModeReturnsRows : kModeTakesRows;
  ++s->connection->call_requests;
  int rc = GVS_srvr_command(ch, CH_CMD_StreamInvokeSsa);
  if (rc != 0) return rc;
  if (CH_write_long(ch, s->id) != 0 || CH_write_short(ch, mode) != 0 || CH_write_short(ch, count) != 0 ||
      CH_write_input_desc(ch, count, descriptions) != 0)
    return GVB_NET_FAILURE;
  for (int i = 0; i < count; ++i)
    if ((rc = send_input(ch, descriptions[i].type, values[i])) != 0) return rc;
  if (CH_write_string(ch, file) != 0) return GVB_NET_FAILURE;
  const int references = send_references(ch, count, descriptions, values);
  if (references == GVB_NET_FAILURE || references == GVB_CLIENT_NO_MEMORY) return references;
  if (CH_flush(ch) != 0) return GVB_NET_FAILURE;
  if ((rc = read_status(s->connection)) != 0) return rc;
  if ((rc = read_invocation(s, returns_rows != 0, reference)) != 0) return rc;
  s->kind = kKindPlugIn;
  s->state = kStateDefined;
  return 0;
}

}  // namespace

namespace gvb_client {

bool plugin_rows(const GV_STREAM* s) { return s->kind == kKindPlugIn ? s->plugin_reads != 0 : s->plugin_filter != 0; }

int read_row_references(GV_STREAM* s) {
  chanlsys* ch = s->connection->channel;
  for (int i = 0; i < s->row.column_count; ++i) {
    if (s->row.columns[i].column_type != SB_COLUMN_SHAPE) continue;
    int flags = 0;
    int rc = SB_get_coordref(&flags, s->coordrefs[i], s->buffer);
    const bool out_of_band = rc == SB_OUT_OF_BAND;
    if (out_of_band) {
      int32_t word = 0;
      if (CH_read_long(ch, &word) != 0) return GVB_NET_FAILURE;
      flags = word;
    } else if (rc != 0) {
      return map_memory(rc);
    }
    // The row's annotation text travels beside its shape only when the word says so, in the
    // buffer as out of band: the holder reads it when it has an annotation record.
    static_assert(SB_CR_SHAPES_HAVE_ANNO == GVS_CF_ANNOTATION && SB_CR_SHAPES_HAVE_CAD == GVS_CF_CAD);
    if ((rc = GVS_feature_fit_records(static_cast<GmShape*>(s->row.slots[i]), flags)) != 0) return map_memory(rc);
    if (out_of_band && (flags & SB_CR_FOLLOWS) && (rc = CH_read_coordref(ch, s->coordrefs[i])) != 0)
      return map_memory(rc) == GVB_CLIENT_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : GVB_NET_FAILURE;
    s->shape_flags[i] = flags & ~SB_CR_FOLLOWS;
    if ((flags & SB_CR_FOLLOWS) && (rc = GVS_rebuild_transmitted_coordsys(s->coordrefs[i])) != 0) return rc;
  }
  return 0;
}

}  // namespace gvb_client

extern "C" {

int GV_stream_invoke_ssa(GV_STREAM* stream, int32_t returns_rows, int16_t count, const GV_INPUT_DESC* descriptions,
                         void** values, const char* name) {
  return stream_call(stream, [&] { return invoke(stream, returns_rows, count, descriptions, values, name); });
}

int GV_stream_set_ssa_filter(GV_STREAM* stream, const char* name, const char* filter) {
  return stream_call(stream, [&] {
    GV_STREAM* s = stream;
    if (!name || name[0] == '\0') return GVB_INVALID_PARAM_VALUE;
    const char* file = file_part(name);
    if (s->state != kStateDefined || s->kind == kKindPlugIn) return GVS_STREAM_IN_PROGRESS;
    chanlsys* ch = s->connection->channel;
    int rc = send_request(s->connection, CH_CMD_StreamSetSsaFilter, [&] {
      return CH_write_long(ch, s->id) == 0 && CH_write_string(ch, file) == 0 && CH_write_dynamic_string(ch, filter) == 0;
    });
    if (rc == 0) rc = read_status(s->connection);
    if (rc == 0) s->plugin_filter = 1;
    return rc;
  });
}

}  // extern "C"
