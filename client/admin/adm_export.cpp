// File-info handles (GV_FILEINFO): a file's name, type, layer description and columns; the
// files made and opened through them; streams bound to them, which insert rows into the file or
// query rows from it instead of the server.
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "admin/adm_export.h"
#include "core/clnt_file_hooks.h"
#include "core/clnt_locks.h"
#include "core/clnt_stream.h"
#include "system/ch_dump.h"
#include "system/gvs_filter.h"

namespace {

namespace xf = gvb_admin::exportfile;
using namespace gvb_client;

constexpr char kTag[4] = {'E', 'x', 'F', '\0'};
constexpr char kFreedTag[4] = {'f', 'E', 'r', '\0'};
constexpr int32_t kExportType = 1;
constexpr int32_t kFormatVersion = 3;
constexpr int32_t kShapeKindBits = 0x4001f;
constexpr int32_t kOptionBits = GVB_LAYER_HAS_Z | GVB_LAYER_HAS_MEASURES | GVB_LAYER_HAS_ANNO | GVB_LAYER_HAS_CAD;

bool live(const GV_FILEINFO* info) { return info && std::memcmp(info->tag, kTag, sizeof info->tag) == 0; }

// The prologue of the record calls: a connection in the process (-5), the tag (-282).
int record_ok(const GV_FILEINFO* info) {
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  return live(info) ? 0 : GVS_EXPORT_BAD_HANDLE;
}

// The file calls' prologue: the tag and a name (-282), then the type (2 and 3 -83, others -283).
int file_ok(const GV_FILEINFO* info) {
  if (!live(info) || info->name[0] == '\0') return GVS_EXPORT_BAD_HANDLE;
  if (info->type == kExportType) return 0;
  return info->type == 2 || info->type == 3 ? GVB_NOT_IMPLEMENTED : GVS_EXPORT_UNSUPPORTED;
}

bool exists(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0;
}

// The layer's shape kinds and options from entity flags.
int apply_eflags(LAYER* layer, int32_t flags) {
  if (flags & kShapeKindBits)
    if (const int rc = GV_layerinfo_set_shape_types(layer, flags & kShapeKindBits); rc != 0) return rc;
  layer->layer_config = (layer->layer_config & ~kOptionBits) | (flags & kOptionBits);
  return 0;
}

void drop_columns(GV_FILEINFO* info) {
  std::free(info->columns);
  info->columns = nullptr;
  info->column_count = 0;
}

// The handle's definitions named by a stream, in the stream's order: -38 for a name without one.
int columns_named(const GV_FILEINFO* info, int16_t count, const char** names, bool exact_case, column_def** out) {
  auto* list = static_cast<column_def*>(std::calloc(static_cast<size_t>(count), sizeof(column_def)));
  if (!list) return GVB_CLIENT_NO_MEMORY;
  for (int i = 0; i < count; ++i) {
    const column_def* found = nullptr;
    for (int j = 0; !found && j < info->column_count; ++j) {
      const ColumnName column_name(info->columns[j]);
      const char* name = column_name.c_str();
      if (exact_case ? std::strcmp(name, names[i]) == 0 : strcasecmp(name, names[i]) == 0) found = &info->columns[j];
    }
    if (!found) {
      std::free(list);
      return GVS_EXPORT_NO_COLUMNS;
    }
    list[i] = *found;
  }
  *out = list;
  return 0;
}

// The stream column of a file column (by name, in any case): its index, -1 none, -206 another type.
int stream_column_of(const GV_STREAM* s, const column_def& file_column) {
  for (int k = 0; k < s->row.column_count; ++k) {
    if (strcasecmp(ColumnName(s->row.columns[k]).c_str(), ColumnName(file_column).c_str()) != 0) continue;
    return s->row.columns[k].column_type == file_column.column_type ? k : GVS_EXPORT_TYPE_MISMATCH;
  }
  return -1;
}

// A stream's columns for a file: the definitions, and per shape column the layer's flags and a
// copy of its coordinate reference; the row's storage for inserts.
int bind_columns(GV_STREAM* s, GV_FILEINFO* info, int16_t count, column_def* list) {
  free_statement_columns(s);
  s->row.column_count = count;
  s->row.columns = list;
  s->shape_flags = static_cast<int32_t*>(std::calloc(static_cast<size_t>(count), sizeof(int32_t)));
  s->coordrefs = static_cast<GV_COORDREF**>(std::calloc(static_cast<size_t>(count), sizeof(GV_COORDREF*)));
  s->bindings = static_cast<column_binding*>(std::calloc(static_cast<size_t>(count), sizeof(column_binding)));
  if (!s->shape_flags || !s->coordrefs || !s->bindings) return GVB_CLIENT_NO_MEMORY;
  s->row.compress_flags = s->shape_flags;
  GVS_init_column_bind_info(count, s->bindings);
  for (int i = 0; i < count; ++i) {
    if (list[i].column_type != SB_COLUMN_SHAPE) continue;
    s->shape_flags[i] = info->layer.layer_config;
    int rc = GmCoordRefCreate(&s->coordrefs[i]);
    if (rc == 0) rc = GmCoordRefDuplicate(info->layer.coordref, s->coordrefs[i]);
    if (rc != 0) return GVS_map_shape_error_to_client(rc);
  }
  return 0;
}

// The checks both bindings make before they change the stream.
int binding_checks(const GV_STREAM* s, const GV_FILEINFO* info, int16_t count, const char** names) {
  if (!live(info) || info->name[0] == '\0') return GVS_EXPORT_BAD_HANDLE;
  if (std::strlen(info->name) > GVS_EXPORT_NAME_SIZE || count < 1) return GVB_INVALID_PARAM_VALUE;
  if (const int rc = check_column_names(count, names, 0); rc != 0) return rc;
  if (s->state != kStateIdle && s->state != kStateReady) return GVS_STREAM_IN_PROGRESS;
  return 0;
}

// Undoes a binding that failed part way: the stream is as a closed one.
int unbind(GV_STREAM* s, int32_t state, int rc) {
  free_statement_columns(s);
  s->file_binding = nullptr;
  s->kind = kKindIdle;
  s->state = state;
  return rc;
}

// Links an insert stream's columns to the open file: every file column takes its stream
// column's value, and one the stream lacks is written null in every row.
int link_for_insert(GV_STREAM* s, GV_FILEINFO* info) {
  if (std::strcmp(info->name, "-") != 0 && !exists(info->name)) return GVS_EXPORT_NOT_FOUND;
  GV_FILE* f = info->file;
  if (!f) return GVB_INVALID_POINTER;
  if (const int rc = xf::prepare_write_map(f); rc != 0) return rc;
  for (int j = 0; j < f->column_count; ++j) {
    const int k = stream_column_of(s, f->columns[j]);
    if (k == GVS_EXPORT_TYPE_MISMATCH) return k;
    f->write_map[j] = static_cast<int16_t>(k);
    f->values[j] = k >= 0 ? s->row.values[k] : nullptr;
    f->indicators[j] = k >= 0 ? s->row.indicators[k] : SB_VALUE_NULL;
  }
  return 0;
}

GV_FILEINFO* binding_of(GV_STREAM* s) { return GVS_stream_is_external_file(s) == 1 ? s->file_binding : nullptr; }

// The open file of a stream's binding: -128 not bound, the handle's fault, -65 no open file.
int bound_file(GV_STREAM* s, GV_FILE** out) {
  GV_FILEINFO* info = binding_of(s);
  if (!info) return GVS_WRONG_STREAM_KIND;
  if (const int rc = file_ok(info); rc != 0) return rc;
  *out = info->file;
  return *out ? 0 : GVB_INVALID_POINTER;
}

// A row shape read from a file handed to the stream's holder, where the fetch decodes it from:
// the two exchange their compressed buffers, the holder's made as large as the row shape's
// first, so that the file reads its next rows into a buffer of the same size. The reader has
// checked the bytes' header already.
int hand_shape(GmShape* from, GmShape* holder) {
  if (!holder->comp_buffer || holder->comp_size < from->comp_size) {
    void* grown = std::realloc(holder->comp_buffer, static_cast<size_t>(from->comp_size));
    if (!grown) return GVB_CLIENT_NO_MEMORY;
    holder->comp_buffer = static_cast<unsigned char*>(grown);
    holder->comp_size = from->comp_size;
  }
  std::swap(holder->comp_buffer, from->comp_buffer);
  std::swap(holder->comp_size, from->comp_size);
  holder->header = from->header;
  holder->fid = from->fid;
  holder->numofpts = from->numofpts;
  holder->entity = from->entity;
  if (holder->anno) std::strcpy(holder->anno->text, from->anno ? from->anno->text : "");
  return 0;
}

}  // namespace

extern "C" {

int GV_fileinfo_create(GV_FILEINFO** info) {
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  if (!info) return GVB_INVALID_POINTER;
  auto* made = static_cast<GV_FILEINFO*>(std::calloc(1, sizeof(GV_FILEINFO)));
  if (!made) return GVB_CLIENT_NO_MEMORY;
  if (const int rc = GVS_initialize_layerinfo(&made->layer); rc != 0) {
    std::free(made);
    return rc;
  }
  std::memcpy(made->tag, kTag, sizeof made->tag);
  *info = made;
  return 0;
}

// The handle owns its columns, its description's reference and an open file: they go with it
// (a file being written is closed, so its rows are kept).
void GV_fileinfo_free(GV_FILEINFO* info) {
  if (!info) return;
  if (info->file) xf::close(info->file);
  if (info->layer.coordref) GmCoordRefFree(info->layer.coordref);
  drop_columns(info);
  std::memcpy(info->tag, kFreedTag, sizeof info->tag);
  std::free(info);
}

int GV_fileinfo_duplicate(const GV_FILEINFO* source, GV_FILEINFO* target) {
  int rc = record_ok(source);
  if (rc == 0) rc = record_ok(target);
  if (rc != 0) return rc;
  if (source == target) return 0;
  int16_t count = 0;
  column_def* columns = nullptr;
  if ((rc = GVS_column_def_duplicate(source->column_count, source->columns, &count, &columns)) != 0) return rc;
  LAYER layer = target->layer;
  if ((rc = GV_layerinfo_duplicate(&source->layer, &layer)) != 0) {
    std::free(columns);
    return rc;
  }
  if (target->file) xf::close(target->file);
  std::free(target->columns);
  *target = *source;
  target->layer = layer;
  target->column_count = count;
  target->columns = columns;
  target->file = nullptr;
  return 0;
}

int GV_fileinfo_set_name(GV_FILEINFO* info, const char* name) {
  if (const int rc = record_ok(info); rc != 0) return rc;
  if (!name) return GVB_INVALID_POINTER;
  if (std::strlen(name) >= GVS_EXPORT_NAME_SIZE) return GVB_INVALID_PARAM_VALUE;
  std::strcpy(info->name, name);
  return 0;
}

int GV_fileinfo_get_name(const GV_FILEINFO* info, char* name) {
  if (const int rc = record_ok(info); rc != 0) return rc;
  if (!name) return GVB_INVALID_POINTER;
  std::strcpy(name, info->name);
  return 0;
}

int GV_fileinfo_set_type(GV_FILEINFO* info, int32_t type, const char* eflags) {
  if (const int rc = record_ok(info); rc != 0) return rc;
  if (eflags && std::strlen(eflags) >= sizeof info->eflags_text) return GVB_INVALID_PARAM_VALUE;
  if (info->type != 0 && info->type != type) return GVS_EXPORT_TYPE_ALREADY_SET;
  if (type == 2 || type == 3) return GVB_NOT_IMPLEMENTED;
  if (type != kExportType) return GVS_EXPORT_UNSUPPORTED;
  const bool text = eflags && eflags[0] != '\0';
  int32_t flags = 0;
  if (text) {
    if (const int rc = GVS_encode_eflags(eflags, &flags); rc != 0) return rc;
    if (const int rc = apply_eflags(&info->layer, flags); rc != 0) return rc;
    std::strcpy(info->eflags_text, eflags);
    info->eflags = flags;
  }
  info->format_version = kFormatVersion;
  info->type = kExportType;
  return 0;
}

int GV_fileinfo_get_type(const GV_FILEINFO* info, int32_t* type, char* eflags) {
  if (const int rc = record_ok(info); rc != 0) return rc;
  if (!type || !eflags) return GVB_INVALID_POINTER;
  *type = 0;
  eflags[0] = '\0';
  if (info->type == 2 || info->type == 3) return GVB_NOT_IMPLEMENTED;
  if (info->type != kExportType) return GVS_EXPORT_UNSUPPORTED;
  *type = kExportType;
  std::strcpy(eflags, info->eflags_text);
  return 0;
}

int GV_fileinfo_set_layerinfo(GV_FILEINFO* info, const GV_LAYERINFO* layer) {
  if (const int rc = record_ok(info); rc != 0) return rc;
  if (const int rc = GV_layerinfo_duplicate(layer, &info->layer); rc != 0) return rc;
  return info->type == kExportType && info->eflags ? apply_eflags(&info->layer, info->eflags) : 0;
}

int GV_fileinfo_get_layerinfo(const GV_FILEINFO* info, GV_LAYERINFO* layer) {
  if (const int rc = record_ok(info); rc != 0) return rc;
  if (!layer) return GVB_INVALID_POINTER;
  return GV_layerinfo_duplicate(&info->layer, layer);
}

int GV_file_create(GV_FILEINFO* info, int16_t count, const GV_COLUMN_DEF* columns) {
  if (!live(info) || info->name[0] == '\0') return GVS_EXPORT_BAD_HANDLE;
  if (count > 0) {
    if (const int rc = GVS_any_connections(); rc != 0) return rc;
    if (!columns) return GVB_INVALID_POINTER;
    if (count > GVS_EXPORT_MAX_COLUMNS) return GVB_INVALID_PARAM_VALUE;  // a row's indicators hold no more
    if (const int rc = GVS_verify_column_def(count, columns); rc != 0) return rc;
    column_def* copy = nullptr;
    int16_t copied = 0;
    if (const int rc = GVS_column_def_duplicate(count, columns, &copied, &copy); rc != 0) return rc;
    for (int i = 0; i < copied; ++i) copy[i].rowid_type = 3;
    drop_columns(info);
    info->columns = copy;
    info->column_count = copied;
  }
  if (const int rc = file_ok(info); rc != 0) return rc;
  // A name the file cannot be created under is refused before anything is made.
  if (std::strcmp(info->name, "-") != 0 && std::strlen(info->name) > GVS_EXPORT_PATH_LIMIT)
    return GVB_INVALID_PARAM_VALUE;
  if (exists(info->name)) return GVS_EXPORT_EXISTS;
  if (info->format_version != kFormatVersion) return GVB_NOT_IMPLEMENTED;
  GV_FILE* f = nullptr;
  if (const int rc = xf::create(info->name, info->layer, info->column_count, info->columns, &f); rc != 0) return rc;
  if (const int rc = xf::write_head(f); rc != 0) {
    xf::close(f);
    if (std::strcmp(info->name, "-") != 0) std::remove(info->name);
    return rc;
  }
  if (info->file) xf::close(info->file);  // the handle holds one file at a time
  info->file = f;
  return 0;
}

int GV_file_open(GV_FILEINFO* info) {
  if (const int rc = file_ok(info); rc != 0) return rc;
  char resolved[GVS_EXPORT_NAME_SIZE];
  if (const int rc = xf::resolve_name(info->name, resolved, sizeof resolved); rc != 0) return rc;
  GV_FILE* f = nullptr;
  if (const int rc = xf::open(resolved, &f); rc != 0) return rc;
  info->format_version = xf::major_version(f);
  int rc = 0;
  if (info->format_version == 2) {
    std::fputs("GVBX 2.x exportfile is not supported. \n", stderr);
    rc = GVS_EXPORT_UNSUPPORTED;
  } else if (info->format_version != kFormatVersion) {
    rc = GVS_EXPORT_BAD_HANDLE;
  }
  if (rc == 0) rc = xf::read_head(f);
  LAYER layer = info->layer;
  if (rc == 0) rc = GV_layerinfo_duplicate(&f->layer, &layer);
  if (rc == 0) {
    info->layer = layer;
    info->eflags = layer.layer_config;
    GVS_decode_eflags(info->eflags, info->eflags_text);
    drop_columns(info);
    rc = f->column_count > 0 ? GVS_column_def_duplicate(f->column_count, f->columns, &info->column_count, &info->columns)
                             : GVS_EXPORT_NO_COLUMNS;
  }
  if (rc == 0) rc = xf::prepare_read_buffers(f);
  if (rc != 0) {
    xf::close(f);
    return rc;
  }
  if (info->file) xf::close(info->file);
  info->file = f;
  return 0;
}

int GV_file_close(GV_FILEINFO* info) {
  if (const int rc = file_ok(info); rc != 0) return rc;
  if (!info->file) return GVB_INVALID_POINTER;
  const int rc = xf::close(info->file);
  info->file = nullptr;
  return rc;
}

int GV_file_exist(const GV_FILEINFO* info, int32_t* status) {
  int32_t ignored = 0;
  int32_t& out = status ? *status : ignored;
  if ((out = file_ok(info)) != 0) return 0;
  out = exists(info->name) ? 0 : GVS_EXPORT_NOT_FOUND;
  return out == 0 ? 1 : 0;
}

int GV_file_describe(const GV_FILEINFO* info, int16_t* count, GV_COLUMN_DEF** columns) {
  if (const int rc = record_ok(info); rc != 0) return rc;
  if (info->name[0] == '\0') return GVS_EXPORT_BAD_HANDLE;
  if (!count || !columns) return GVB_INVALID_POINTER;
  if (info->column_count <= 0 || !info->columns) return GVS_EXPORT_NO_COLUMNS;
  return GVS_column_def_duplicate(info->column_count, info->columns, count, columns);
}

void GV_file_free_descriptions(GV_COLUMN_DEF* columns) { std::free(columns); }

}  // extern "C"

namespace {

// Binds a stream to a file-info handle for a query (names in any case) or for inserts (names in
// their exact case, and the open file linked to the stream's columns).
int bind_stream(GV_STREAM* s, GV_FILEINFO* info, int16_t count, const char** columns, bool for_insert) {
  if (const int rc = binding_checks(s, info, count, columns); rc != 0) return rc;
  column_def* list = nullptr;
  if (const int rc = columns_named(info, count, columns, for_insert, &list); rc != 0) return rc;
  const int32_t state = s->state;
  s->file_binding = info;
  if (s->buffer) {
    SB_reset(s->buffer);
    SB_set_type(s->buffer, for_insert ? SB_WRITING : SB_READING);
  }
  int rc = bind_columns(s, info, count, list);
  if (for_insert) {
    if (rc == 0) rc = allocate_row_storage(s);
    if (rc == 0) rc = file_ok(info);
    if (rc == 0) rc = link_for_insert(s, info);
    s->registration_id = 0;
    s->ids_left = 0;
    s->next_id = 0;
  }
  if (rc != 0) return unbind(s, state, rc);
  s->kind = for_insert ? kKindInsert : kKindFileQuery;
  s->state = kStateDefined;
  return 0;
}

}  // namespace

extern "C" {

int GV_stream_query_from_file(GV_STREAM* stream, GV_FILEINFO* info, int16_t count, const char** columns) {
  return stream_call(stream, [&] { return bind_stream(stream, info, count, columns, false); });
}

int GV_stream_insert_into_file(GV_STREAM* stream, GV_FILEINFO* info, int16_t count, const char** columns) {
  return stream_call(stream, [&] { return bind_stream(stream, info, count, columns, true); });
}

int GVS_stream_is_external_file(GV_STREAM* stream) {
  return stream && stream->file_binding && live(stream->file_binding) ? 1 : 0;
}

int GVS_stream_execute_init_file_query(GV_STREAM* stream) {
  GV_FILE* f = nullptr;
  if (const int rc = bound_file(stream, &f); rc != 0) return rc;
  if (!f->buffers) return GVB_INVALID_POINTER;
  std::free(f->read_map);
  f->read_map = static_cast<int16_t*>(std::calloc(f->column_count > 0 ? f->column_count : 1, sizeof(int16_t)));
  if (!f->read_map) return GVB_CLIENT_NO_MEMORY;
  for (int j = 0; j < f->column_count; ++j) {
    const int k = stream_column_of(stream, f->columns[j]);
    if (k == GVS_EXPORT_TYPE_MISMATCH) return k;
    f->read_map[j] = static_cast<int16_t>(k);
  }
  return 0;
}

int GVS_stream_read_row_from_file(GV_STREAM* stream) {
  GV_FILE* f = nullptr;
  if (const int rc = bound_file(stream, &f); rc != 0) return rc;
  if (!f->read_map) return GVB_INVALID_POINTER;
  if (const int rc = xf::read_row(f); rc != 0) return rc;
  stream_row& row = stream->row;
  for (int j = 0; j < f->column_count; ++j) {
    const int k = f->read_map[j];
    if (k < 0) continue;
    // Any indicator byte but 1 means a value; the stream's own indicators say so with 2.
    row.indicators[k] = f->indicators[j] == SB_VALUE_NULL ? SB_VALUE_NULL : SB_VALUE_PRESENT;
    if (row.indicators[k] == SB_VALUE_NULL) continue;
    const int32_t type = f->columns[j].column_type;
    if (type < SB_COLUMN_SMALLINT || type > SB_COLUMN_RASTER) {
      std::fprintf(stderr, "GVS_gvbxfile_read_stream_row():: Invalid data column type %d\n", type);
      return GVS_EXPORT_READ_FAILED;
    }
    if (type == SB_COLUMN_SHAPE) {
      auto* holder = static_cast<GmShape*>(row.slots[k]);
      if (const int rc = hand_shape(static_cast<GmShape*>(f->values[j]), holder); rc != 0) return rc;
      row.values[k] = holder;
    } else {
      row.values[k] = f->values[j];
    }
  }
  return 0;
}

int GVS_stream_write_row_to_file(GV_STREAM* stream) {
  GV_FILE* f = nullptr;
  if (const int rc = bound_file(stream, &f); rc != 0) return rc;
  if (!f->write_map) return GVB_INVALID_POINTER;
  for (int j = 0; j < f->column_count; ++j) {
    const int k = f->write_map[j];
    f->values[j] = k >= 0 ? stream->row.values[k] : nullptr;
    f->indicators[j] = k >= 0 ? stream->row.indicators[k] : SB_VALUE_NULL;
  }
  return xf::write_row(f);
}

}  // extern "C"
