// The stream plug-in host: plug-in libraries of the home's ssa folder loaded with dlopen, their
// entry points found with dlsym, their failures kept in the stream's error record, the rows
// they take and yield, and the internal client connection a plug-in calls back through, served
// by a thread of this server that runs the dispatch table on a copy of the owner's handle.
#include "tendr/ssa_host.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "svrsys/db_core.h"
#include "svrsys/shm/subprograms.h"
#include "system/anno.h"
#include "system/cfeature.h"
#include "system/ch_records.h"
#include "tendr/gvb_ssa.h"
#include "tendr/stream_write.h"
#include "tendr/tendr_requests.h"

namespace {

// Bit added to a shape column's flags word when a coordinate reference follows that word.
constexpr int32_t kCoordrefChanged = SB_CR_FOLLOWS;
// The flags of a compressed shape that are remembered for its column; ssa_fetch_call masks off the
// others before the word is stored.
constexpr int32_t kShapeKeptFlags = SB_CR_SHAPES_HAVE_ANNO | SB_CR_SHAPES_HAVE_CAD;
constexpr int kMaxPluginColumns = 255;
constexpr int kShutdown = 23;

// A stream's input descriptions go to a plug-in as its own record: the two agree field by field.
static_assert(sizeof(SSA_INPUT_DESC) == sizeof(GV_INPUT_DESC) &&
                  offsetof(SSA_INPUT_DESC, type) == offsetof(GV_INPUT_DESC, type) &&
                  offsetof(SSA_INPUT_DESC, length) == offsetof(GV_INPUT_DESC, width),
              "the plug-in's input description and the stream's differ");

// The client library's calls that the internal connection needs, reached through dlopen of the
// home's bin/libgvb81.so (the server links no client code).
struct ClientSeam {
  void* library = nullptr;
  int (*connection_create)(void** connection, void* error, RELEASE release, int32_t max_blob_size) = nullptr;
  int (*connection_channel)(void* connection, chanlsys** channel) = nullptr;
  void (*connection_free)(void* connection) = nullptr;
};

// Held only while the client library is opened. The seam is filled once and not rewritten, so
// connect_internal reads it without the lock after open_client_seam has succeeded.
std::mutex seam_mutex;
ClientSeam seam;

struct Entries {
  SSA_init_fn init;
  SSA_describe_fn describe;
  SSA_exec_fn exec;
  SSA_fetch_fn fetch;
  SSA_close_fn close;
  SSA_free_description_fn free_description;
  SSA_get_last_error_fn last_error;
};
// The order is fixed: load_library looks the names up by index and casts found[0] to found[6] to
// the matching members of Entries.
constexpr const char* kEntryNames[] = {"SSA_init",  "SSA_describe",         "SSA_exec",          "SSA_fetch",
                                       "SSA_close", "SSA_free_description", "SSA_get_last_error"};

// Both texts are cut to their fields. The message comes in as a std::string, so a caller may pass
// the record's own message: it is copied before the field is written. The second text is not
// copied first and must not point into the record.
void set_error(server_stream* st, int32_t code, int32_t native, const std::string& message, const char* text = "") {
  st->xerr.error_code = code;
  st->xerr.dbms_code = native;
  std::snprintf(st->xerr.message, sizeof st->xerr.message, "%s", message.c_str());
  std::snprintf(st->xerr.second_text, sizeof st->xerr.second_text, "%s", text);
}

}  // namespace

// A stream's plug-in binding.
struct ssa_binding {
  void* library = nullptr;
  Entries entries{};
  // Real path of the loaded library, compared by ssa_invoke to decide on reuse; emptied on unload.
  char path[TENDR_PATH_SIZE] = {};
  // Whether the stream's rows go through the plug-in. A reset clears it while the library stays
  // loaded.
  int active = 0;
  // Number that SSA_init writes and that each later entry is called with.
  int32_t query = 0;
  // Set only after SSA_init succeeded, so that SSA_close is called just for a query that was
  // opened.
  int query_open = 0;
  // The plug-in's own array, given back through its SSA_free_description and not with free.
  column_def* description = nullptr;
  // Per column: the flags word of the last row and the coordinate reference last sent.
  std::vector<int32_t> flags;
  // Copies owned here, null until the column has had its first coordinate reference.
  std::vector<GmCoordRef*> sent;
  // Nonzero while the copy in sent still has to travel ahead of a row.
  std::vector<int32_t> changed;
  // A filtered query: the database rows are finished, the final SSA_exec made.
  int database_done = 0;
  // Keeps the final SSA_exec to one call for each SSA_init.
  int final_sent = 0;
  void* connection = nullptr;
  chanlsys* server_channel = nullptr;
  server_handle* owner = nullptr;
  // The handle the thread works on. It lies inside the binding, so the binding must outlive the
  // thread.
  server_handle copy{};
  std::thread thread;
};

namespace {

// While the owner waits inside a plug-in entry, the plug-in's thread may need the process's stop
// section (shared-memory guards take it): a server process leaves it for the call.
template <typename Call>
auto outside_stop_section(const server_stream* st, Call call) {
  // The call must return a value, since its result is held across re-entering the section; callers
  // with nothing to report return 0.
  const bool held = st->owner && st->owner->process_mode;
  if (held) SubPrograms_StopHandling(1);
  const auto result = call();
  if (held) SubPrograms_StopHandling(0);
  return result;
}

// The plug-in's own text of its last failure, cut at 512 bytes.
std::string plugin_text(const ssa_binding* b) {
  // Zero-filled, so without the entry, or when it writes nothing, the text is empty. A text that
  // fills the buffer without a terminator is ended at its last byte.
  char text[SSA_ERROR_TEXT_SIZE + 1] = {};
  if (b->entries.last_error) b->entries.last_error(text);
  text[SSA_ERROR_TEXT_SIZE - 1] = '\0';
  return text;
}

// Records the plug-in's own status as the native code and gives back the one status callers
// return. It calls into the library for the text, so it has to run before ssa_unload.
int plugin_failed(server_stream* st, int result, const std::string& message) {
  set_error(st, TENDR_SSA_FAILED, result, message, plugin_text(st->plugin).c_str());
  return TENDR_SSA_FAILED;
}

int open_client_seam(server_stream* st, const char* home) {
  std::lock_guard<std::mutex> hold(seam_mutex);
  if (seam.library) return 0;
  const std::string path = std::string(home) + "/bin/libgvb81.so";
  // RTLD_GLOBAL offers the client library's symbols to plug-ins loaded after it, which are
  // themselves opened RTLD_LOCAL; ssa_invoke therefore calls this ahead of load_library.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!library) {
    const char* why = dlerror();
    set_error(st, TENDR_SSA_LOAD_FAILED, 0, why ? why : path);
    return TENDR_SSA_LOAD_FAILED;
  }
  // Collected in a local first: the shared seam is assigned only when all three functions were
  // found, so a partly filled one is not seen by other streams.
  ClientSeam found;
  found.library = library;
  found.connection_create = reinterpret_cast<decltype(found.connection_create)>(dlsym(library, "GVS_ssa_connection_create"));
  found.connection_channel = reinterpret_cast<decltype(found.connection_channel)>(dlsym(library, "GVS_connection_get_chanlsys"));
  found.connection_free = reinterpret_cast<decltype(found.connection_free)>(dlsym(library, "GV_connection_free"));
  if (!found.connection_create || !found.connection_channel || !found.connection_free) {
    set_error(st, TENDR_SSA_LOAD_FAILED, 0, "Error loading GVS_ssa_connection_create function in " + path);
    dlclose(library);
    return TENDR_SSA_LOAD_FAILED;
  }
  seam = found;
  return 0;
}

// The plug-in connection's server: requests of the internal connection on a copy of the owner's
// handle, until Shutdown or a broken channel.
void thread_main(ssa_binding* b) {
  server_handle* s = &b->copy;
  db_connection_use(s->connection);
  if (const int rc = DB_initialize_new_thread(s->instance); rc != 0) {
    std::fprintf(stderr, "Failed to initialize new SSA thread (%d).\n", rc);
    return;
  }
  for (;;) {
    // A failed read means the channel is broken or closed; the loop ends just as it does on
    // Shutdown.
    if (read_command(s) != 0) break;
    const request_entry* entry = request_table_entry(s->request_code);
    if (!entry) {
      std::fprintf(stderr, "Unrecognized command code %d!  Probable client-server mismatch.\n", s->request_code);
      break;
    }
    // Work done for the plug-in is counted on the owner's process entry, the Shutdown request
    // included.
    if (b->owner->pinfo) {
      b->owner->pinfo->requests++;
      SM_pinfo_update(b->owner->shm, b->owner->pinfo);
    }
    if (s->request_code == kShutdown) break;
    request_handle(s, *entry);
    // The plug-in waits for this answer on the other end of the channel, so it is flushed before
    // the next request is read.
    CH_flush(s->channel);
    std::fflush(stderr);
    std::fflush(stdout);
  }
  // The copy began with an empty stream list, so this frees the streams opened through the
  // internal connection and not the owner's.
  stream_list_free(s);
}

// The internal connection, its channel paired with the server side, and the thread that
// serves it. The copy keeps the owner's read-only flag and code: a read-only connection stays
// read-only through its plug-in.
int connect_internal(server_handle* owner, server_stream* st) {
  ssa_binding* b = st->plugin;
  // Scratch room for the client library's error record; only the returned status is used.
  alignas(16) unsigned char error[16384] = {};
  void* connection = nullptr;
  int rc = seam.connection_create(&connection, error, owner->release, owner->maxblobsize);
  chanlsys* client_channel = nullptr;
  if (rc == 0) rc = seam.connection_channel(connection, &client_channel);
  // Made last, so when any step fails there is no server channel yet and at most the client
  // connection has to be freed.
  chanlsys* server_channel = rc == 0 ? CH_create(CH_COORDINATED_MEMORY, 0, nullptr) : nullptr;
  if (rc == 0 && !server_channel) rc = GVB_SERVER_NO_MEMORY;
  if (rc != 0) {
    if (connection) seam.connection_free(connection);
    return rc;
  }
  CH_CMEM_readjust_chanlsys(server_channel, client_channel);
  b->connection = connection;
  b->server_channel = server_channel;
  b->owner = owner;
  // Copies the whole handle, then replaces what must not be shared with the owner: the stream list
  // and its counters, the error record, the channel and the list link.
  b->copy = *owner;
  b->copy.streams = nullptr;
  b->copy.stream_count = 0;
  b->copy.next_stream_id = 1;
  b->copy.xerr = DB_XERR{};
  b->copy.channel = server_channel;
  b->copy.next = nullptr;
  // With process_mode 0, outside_stop_section does nothing for a stream owned by the copy; the
  // owner has already left the section for the call being served.
  b->copy.process_mode = 0;
  try {
    b->thread = std::thread(thread_main, b);
  } catch (...) {
    // std::thread throws when no thread can be started. Both ends are released and cleared, so
    // that free_internal finds no connection to take down.
    seam.connection_free(connection);
    CH_destroy(server_channel);
    b->connection = nullptr;
    b->server_channel = nullptr;
    return -1;
  }
  return 0;
}

// The order matters: freeing the connection makes the thread leave its loop, the join waits for
// it, and only then may the channel it was reading from be destroyed. Does nothing without a
// connection.
void free_internal(ssa_binding* b) {
  if (!b->connection) return;
  seam.connection_free(b->connection);  // sends Shutdown: the thread ends
  if (b->thread.joinable()) b->thread.join();
  CH_destroy(b->server_channel);
  b->connection = nullptr;
  b->server_channel = nullptr;
}

void free_description(ssa_binding* b) {
  // Needs the library's entry, so it has to run before ssa_unload, which clears both the entries
  // and the pointer.
  if (b->description && b->entries.free_description) b->entries.free_description(b->description);
  b->description = nullptr;
}

void forget_sent(ssa_binding* b) {
  for (GmCoordRef*& ref : b->sent) {
    if (ref) GmCoordRefFree(ref);
    ref = nullptr;
  }
  // Empty vectors make size_tracking start afresh on the next row, so coordinate references are
  // sent again from the beginning.
  b->sent.clear();
  b->flags.clear();
  b->changed.clear();
}

// Takes the plug-in down without calling SSA_close; that is ssa_stream_close's part. Returns 0
// when nothing is loaded. The binding itself stays and can take another library, even after
// dlclose failed and -1 is returned.
int ssa_unload(server_stream* st) {
  ssa_binding* b = st->plugin;
  if (!b || !b->library) return 0;
  b->active = 0;
  forget_sent(b);
  // The join can wait for a thread that needs the stop section, so it is done outside it. It also
  // comes before dlclose, because the connection belongs to the plug-in's use of the library.
  outside_stop_section(st, [b] {
    free_internal(b);
    return 0;
  });
  b->path[0] = '\0';
  int rc = 0;
  if (dlclose(b->library) != 0) {
    const char* why = dlerror();
    // Callers often unload after recording a failure: the earlier code and message are kept, and
    // only the native code and second text tell of the failed dlclose.
    set_error(st, st->xerr.error_code, errno, st->xerr.message, why ? why : "");
    rc = -1;
  }
  b->library = nullptr;
  b->entries = Entries{};
  b->query = 0;
  b->query_open = 0;
  b->description = nullptr;
  return rc;
}

int load_library(server_stream* st, const char* path) {
  ssa_binding* b = st->plugin;
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    set_error(st, TENDR_SSA_LOAD_FAILED, 0, why ? why : path);
    return TENDR_SSA_LOAD_FAILED;
  }
  // Stored before the entries are looked up, so that ssa_unload can close the library when one is
  // missing.
  b->library = library;
  b->active = 1;
  std::snprintf(b->path, sizeof b->path, "%s", path);
  void* found[7] = {};
  for (int i = 0; i < 7; ++i) {
    // Clears an older error, so that the text read after a failed dlsym belongs to this lookup.
    dlerror();
    found[i] = dlsym(library, kEntryNames[i]);
    if (!found[i]) {
      std::fprintf(stderr, "Error loading %s function in %s\n", kEntryNames[i], path);
      char message[TENDR_PATH_SIZE + 64];
      std::snprintf(message, sizeof message, "Error loading %s function in %s", kEntryNames[i], path);
      const char* why = dlerror();
      // Recorded before the unload, which keeps this code and message.
      set_error(st, TENDR_SSA_LOAD_FAILED, 0, message, why ? why : "");
      ssa_unload(st);
      return TENDR_SSA_LOAD_FAILED;
    }
  }
  // Set only once all seven were found; a library with a missing entry leaves the entries empty.
  b->entries.init = reinterpret_cast<SSA_init_fn>(found[0]);
  b->entries.describe = reinterpret_cast<SSA_describe_fn>(found[1]);
  b->entries.exec = reinterpret_cast<SSA_exec_fn>(found[2]);
  b->entries.fetch = reinterpret_cast<SSA_fetch_fn>(found[3]);
  b->entries.close = reinterpret_cast<SSA_close_fn>(found[4]);
  b->entries.free_description = reinterpret_cast<SSA_free_description_fn>(found[5]);
  b->entries.last_error = reinterpret_cast<SSA_get_last_error_fn>(found[6]);
  return 0;
}

// The plug-in's description copied into the stream's column set: -188 when it gave none or a
// column count or type out of range.
int take_description(server_stream* st, int16_t count, const column_def* columns) {
  // All checks come before the stream is touched: on a refusal its old columns stay as they were.
  // The refused count or type goes into the record as the native code.
  if (!columns) return plugin_failed(st, 0, "SSA_describe() gave no column description.");
  if (count < 1 || count > kMaxPluginColumns)
    return plugin_failed(st, count, "SSA_describe() gave a column count out of range.");
  for (int i = 0; i < count; ++i)
    if (columns[i].column_type < SB_COLUMN_SMALLINT || columns[i].column_type > SB_COLUMN_SHAPE)
      return plugin_failed(st, columns[i].column_type, "SSA_describe() gave an unknown column type.");
  // The stream frees its columns with free, while the plug-in's array goes back to the plug-in, so
  // the stream needs its own malloc copy.
  auto* copy = static_cast<column_def*>(std::malloc(sizeof(column_def) * static_cast<size_t>(count)));
  if (!copy) return GVB_SERVER_NO_MEMORY;
  std::memcpy(copy, columns, sizeof(column_def) * static_cast<size_t>(count));
  std::free(st->columns);
  st->columns = copy;
  // The row must follow to the new array, as the old one has just been freed.
  st->row.columns = copy;
  st->row.column_count = count;
  return 0;
}

bool has_value(const server_stream* st, int i) {
  return st->row.indicators && st->row.indicators[i] == SB_VALUE_PRESENT && st->row.values[i];
}

// Flags of a shape the plug-in made, for its compression.
int32_t shape_flags(const GmShape* shape) {
  int32_t flags = 0;
  if (shape->z) flags |= GVS_CF_Z_VALUES;
  if (shape->m) flags |= GVS_CF_MEASURES;
  if (shape->anno) flags |= GVS_CF_ANNOTATION;
  // A CAD block of length 0 counts as none.
  if (shape->cad && shape->cad->length > 0) flags |= GVS_CF_CAD;
  return flags;
}

// Why a present value of the plug-in's row cannot travel (the readers would refuse it or
// overrun it), or none. A query's blob (a filter's row) is read in pieces from the database.
const char* unfit_value(const server_stream* st, int i) {
  const void* value = st->row.values[i];
  switch (st->columns[i].column_type) {
    case SB_COLUMN_STRING: {
      const auto capacity = static_cast<size_t>(SB_string_capacity(&st->columns[i]));
      // The terminator must lie within the capacity: with a capacity of 11, a text of 10 bytes
      // passes and one of 11 is refused.
      const bool ended = strnlen(static_cast<const char*>(value), capacity) < capacity;
      return ended ? nullptr : "SSA_fetch() gave a text longer than its column.";
    }
    case SB_COLUMN_BLOB: {
      const auto* blob = static_cast<const sb_blob*>(value);
      // Null data is accepted only with length 0.
      const bool fits = blob->length >= 0 && blob->length <= STREAM_BLOB_PIECE && (blob->length == 0 || blob->data);
      return fits ? nullptr : "SSA_fetch() gave a blob that does not fit its place.";
    }
    case SB_COLUMN_SHAPE: {
      const auto* shape = static_cast<const GmShape*>(value);
      const bool ended = !shape->anno || strnlen(shape->anno->text, GVS_ANNO_TEXT_SIZE) < GVS_ANNO_TEXT_SIZE;
      return ended ? nullptr : "SSA_fetch() gave an annotation text without its end.";
    }
    default: return nullptr;
  }
}

int size_tracking(server_stream* st) {
  ssa_binding* b = st->plugin;
  const size_t n = static_cast<size_t>(st->row.column_count);
  // While the column count stays the same, the references sent with earlier rows are kept, and
  // only a change has to travel.
  if (b->sent.size() == n) return 0;
  forget_sent(b);
  try {
    b->sent.assign(n, nullptr);
    b->flags.assign(n, 0);
    b->changed.assign(n, 0);
  } catch (...) {
    return GVB_SERVER_NO_MEMORY;
  }
  return 0;
}

}  // namespace

// First checks the name by its characters, then the resolved file by its place. "a/b" fails on the
// slash and "a..b" on the two dots; a plain name that is a symbolic link out of the folder passes
// the first check and fails the second.
int ssa_library_file_name(server_stream* st, const char* home, const char* name, char* path, size_t size) {
  auto refuse = [&](const std::string& why) {
    set_error(st, TENDR_SSA_LOAD_FAILED, 0, why);
    return TENDR_SSA_LOAD_FAILED;
  };
  std::string file = name ? name : "";
  if (file.empty() || file == "." || file.find("..") != std::string::npos)
    return refuse("Plug-in name \"" + file + "\" is not a file name of the ssa folder.");
  // Taken as unsigned char because isalnum is undefined for negative values.
  for (const unsigned char c : file)
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '-')
      return refuse("Plug-in name \"" + file + "\" is not a file name of the ssa folder.");
  // The length test comes first, so that size() - 3 cannot wrap for a short name: "a" becomes
  // "a.so" and "a.so" stays.
  if (file.size() < 3 || file.compare(file.size() - 3, 3, ".so") != 0) file += ".so";
  const std::string folder = std::string(home) + "/ssa";
  char real_folder[PATH_MAX], real_file[PATH_MAX];
  if (!realpath(folder.c_str(), real_folder)) return refuse(folder + ": " + std::strerror(errno));
  const std::string candidate = folder + "/" + file;
  if (!realpath(candidate.c_str(), real_file))
    return refuse(candidate + ": cannot open shared object file: " + std::strerror(errno));
  const size_t length = std::strlen(real_folder);
  // The slash after the prefix is needed: with the folder /h/ssa, the file /h/ssa2/a.so shares the
  // first 6 characters but has '2' where '/' must be.
  if (std::strncmp(real_file, real_folder, length) != 0 || real_file[length] != '/')
    return refuse("Plug-in \"" + file + "\" lies outside the ssa folder.");
  // Equal is too long as well, since the terminator needs a byte.
  if (std::strlen(real_file) >= size) return refuse("Plug-in path too long.");
  std::snprintf(path, size, "%s", real_file);
  return 0;
}

int ssa_invoke(server_handle* owner, server_stream* st, const GV_INPUT_DESC* descriptions, void* const* values,
               const char* path, int16_t count, GmCoordRef* coordref) {
  // Made on first use and kept across resets, until ssa_stream_close with final set deletes it.
  if (!st->plugin) st->plugin = new (std::nothrow) ssa_binding;
  ssa_binding* b = st->plugin;
  if (!b) return GVB_SERVER_NO_MEMORY;
  // The same real path again keeps the library, connection and thread; only the query is started
  // anew.
  if (b->library && std::strcmp(b->path, path) == 0) {
    b->active = 1;
  } else {
    ssa_unload(st);
    if (const int rc = open_client_seam(st, owner->home); rc != 0) return rc;
    if (const int rc = load_library(st, path); rc != 0) return rc;
  }
  if (!b->connection) {
    if (const int rc = connect_internal(owner, st); rc != 0) {
      ssa_unload(st);
      return rc;
    }
  }
  // A reused binding still holds the marks of its last query. Without this, ssa_next_row would
  // report the end at once, and a client might miss a coordinate reference.
  b->database_done = b->final_sent = 0;
  forget_sent(b);
  SSA_SETTINGS settings{};
  std::memcpy(settings.stream_spec, owner->stream_sizes, sizeof settings.stream_spec);
  settings.auto_log_id = st->auto_log_id;
  settings.log_only = st->log_only;
  settings.rowlocking = st->rowlocking;
  settings.filters = st->filters;
  settings.filter_count = st->filter_count;
  settings.write_mode = st->write_mode;
  settings.first_state = st->states[0].state.state_id;
  settings.second_state = st->states[1].state.state_id;
  settings.difference_kind = st->state_kind;
  b->query = 0;
  int rc = outside_stop_section(st, [&] {
    return b->entries.init(&b->query, static_cast<GV_CONNECTION*>(b->connection), count,
                           reinterpret_cast<const SSA_INPUT_DESC*>(descriptions), values, st->row.column_count,
                           st->columns, &settings, coordref);
  });
  if (rc != 0) {
    // The message and the plug-in's text are taken while the library is still loaded; the unload
    // comes after.
    plugin_failed(st, rc, std::string("Error while calling SSA_init() function in ") + path + ".");
    ssa_unload(st);
    return TENDR_SSA_FAILED;
  }
  b->query_open = 1;
  // A stream that already has columns, such as a filtered query, keeps them; only one without asks
  // the plug-in to describe its rows.
  if (st->row.column_count > 0) return 0;
  int16_t columns = 0;
  column_def* definitions = nullptr;
  rc = outside_stop_section(
      st, [&] { return b->entries.describe(b->query, static_cast<GV_CONNECTION*>(b->connection), &columns, &definitions); });
  if (rc != 0) {
    plugin_failed(st, rc, std::string("Error while calling SSA_describe() function in ") + path + ".");
    ssa_unload(st);
    return TENDR_SSA_FAILED;
  }
  b->description = definitions;
  rc = take_description(st, columns, definitions);
  if (rc != 0) {
    // Before the unload, because the plug-in's own function frees the array.
    free_description(b);
    ssa_unload(st);
  }
  return rc;
}

int ssa_active(const server_stream* st) { return st->plugin && st->plugin->library && st->plugin->active; }

int ssa_exec_call(server_stream* st, int32_t final) {
  ssa_binding* b = st->plugin;
  for (int i = 0; i < st->row.column_count; ++i) {
    if (st->columns[i].column_type != SB_COLUMN_SHAPE || !has_value(st, i)) continue;
    // Shapes need decoding when they come from the database or from a writing client. The test
    // does not depend on the column, so the loop is left altogether.
    if (!st->server_prepared && st->plugin_mode != SSA_MODE_WRITE) break;
    auto* shape = static_cast<GmShape*>(st->row.values[i]);
    const int rc = GVS_feature_uncompress(0, shape);
    if (rc == GVB_READ_NO_MEMORY) return GVB_SERVER_NO_MEMORY;
    if (rc != 0) return plugin_failed(st, rc, "A shape handed to SSA_exec() could not be decoded.");
    GmsShapeSetActive(shape);
  }
  const int rc = outside_stop_section(st, [&] {
    return b->entries.exec(b->query, static_cast<GV_CONNECTION*>(b->connection), st->row.values, st->row.indicators,
                           final);
  });
  // SSA_NO_ROW is passed on without an error record; callers treat it like 0.
  if (rc == 0 || rc == SSA_NO_ROW) return rc;
  return plugin_failed(st, rc, std::string("Error while calling SSA_exec() function in ") + b->path + ".");
}

int ssa_fetch_call(server_stream* st) {
  ssa_binding* b = st->plugin;
  int rc = outside_stop_section(st, [&] {
    return b->entries.fetch(b->query, static_cast<GV_CONNECTION*>(b->connection), st->row.values, st->row.indicators);
  });
  // The end of the rows is no failure, and the row's values are not looked at.
  if (rc == SSA_NO_ROW) return rc;
  if (rc != 0) return plugin_failed(st, rc, std::string("Error while calling SSA_fetch() function in ") + b->path + ".");
  if ((rc = size_tracking(st)) != 0) return rc;
  for (int i = 0; i < st->row.column_count; ++i) {
    const int16_t indicator = st->row.indicators[i];
    if (indicator != SB_VALUE_NULL && indicator != SB_VALUE_PRESENT)
      return plugin_failed(st, indicator, "SSA_fetch() gave an unknown indicator.");
    if (indicator == SB_VALUE_PRESENT && !st->row.values[i])
      return plugin_failed(st, 0, "SSA_fetch() gave a value without its place.");
    // Checked for every present value before any compression, which would otherwise read past an
    // annotation text without its end.
    if (indicator == SB_VALUE_PRESENT)
      if (const char* why = unfit_value(st, i)) return plugin_failed(st, 0, why);
    if (st->columns[i].column_type != SB_COLUMN_SHAPE || indicator != SB_VALUE_PRESENT) continue;
    auto* shape = static_cast<GmShape*>(st->row.values[i]);
    const int32_t flags = shape_flags(shape);
    // Room for the annotation's leader and placement too: a shape of 1 point with a leader of 3
    // and a placement of 2 asks for 6.
    int32_t points = shape->numofpts;
    if (shape->anno)
      for (const GmShape* part : {shape->anno->leader, shape->anno->placement})
        if (part) points += part->numofpts;
    rc = GVS_comp_feature_alloc(shape, points, flags, 0);
    if (rc == 0) rc = GVS_feature_compress(shape, flags);
    if (rc == GVB_READ_NO_MEMORY) return GVB_SERVER_NO_MEMORY;
    if (rc != 0) {
      // Built before the unload, which empties the path.
      plugin_failed(st, rc, std::string("A shape of SSA_fetch() in ") + b->path + " could not be compressed.");
      ssa_unload(st);
      return TENDR_SSA_FAILED;
    }
    b->flags[i] = flags & kShapeKeptFlags;
    // Only a first or a different reference is copied and marked; an equal one costs nothing on
    // the wire. Any answer but 1 from the comparison counts as different.
    if (shape->coordref && (!b->sent[i] || GmCoordRefIsEqual(shape->coordref, b->sent[i]) != 1)) {
      if (!b->sent[i] && GmCoordRefCreate(&b->sent[i]) != 0) return GVB_SERVER_NO_MEMORY;
      if (GmCoordRefDuplicate(shape->coordref, b->sent[i]) != 0) return GVB_SERVER_NO_MEMORY;
      b->changed[i] = 1;
    }
  }
  return 0;
}

int ssa_next_row(server_stream* st, int (*fetch_database)(server_stream*)) {
  ssa_binding* b = st->plugin;
  if (!st->server_prepared) {
    // Rows of a plug-in stream are counted here. Those of a filtered query are counted by
    // fetch_database as they leave the database, so the branch below does not count them again.
    const int rc = ssa_fetch_call(st);
    if (rc == 0) stream_count_read(st);
    return rc;
  }
  // Drains the plug-in before feeding it. With two database rows and a plug-in that yields one
  // total at the end: fetch none, row 1 in, fetch none, row 2 in, fetch none, database finished,
  // final exec, fetch gives the total. The next call fetches none and, with final_sent set, ends.
  for (;;) {
    int rc = ssa_fetch_call(st);
    if (rc != SSA_NO_ROW) return rc;
    if (b->final_sent) return SSA_NO_ROW;
    if (!b->database_done) {
      rc = fetch_database(st);
      if (rc == SSA_NO_ROW) {
        // Falls through to the final exec, and the finished database stream is not fetched from
        // again.
        b->database_done = 1;
      } else if (rc != 0) {
        return rc;
      } else {
        rc = ssa_exec_call(st, 0);
        if (rc != 0 && rc != SSA_NO_ROW) return rc;
        continue;
      }
    }
    // Set before the call, so that a failed final exec is not repeated.
    b->final_sent = 1;
    rc = ssa_exec_call(st, 1);
    if (rc != 0 && rc != SSA_NO_ROW) return rc;
  }
}

int ssa_put_coordrefs(server_stream* st, int hurry) {
  ssa_binding* b = st->plugin;
  if (const int rc = size_tracking(st); rc != 0) return rc;
  for (int i = 0; i < st->row.column_count; ++i) {
    if (st->columns[i].column_type != SB_COLUMN_SHAPE) continue;
    const bool follows = b->changed[i] && b->sent[i];
    // Each shape column gets its word, also when its value is null, so the reader can count on one
    // per column. With a null value it is the word of the column's last shape, or 0.
    const int rc = SB_put_coordref(&st->row, b->flags[i] | (follows ? kCoordrefChanged : 0), follows ? b->sent[i] : nullptr,
                                   hurry, st->buffer);
    if (rc != 0) return rc;
  }
  // Cleared only when the whole block went in; a return on a full buffer leaves the marks, and the
  // references go with the next attempt.
  std::fill(b->changed.begin(), b->changed.end(), 0);
  return 0;
}

void ssa_coordrefs_unsent(server_stream* st) {
  ssa_binding* b = st->plugin;
  // Marks each reference held, not just those of the block taken back. One the client already has
  // is sent once more, which is harmless, while a lost one would leave its shapes with the wrong
  // reference.
  for (size_t i = 0; i < b->sent.size(); ++i)
    if (b->sent[i]) b->changed[i] = 1;
}

int ssa_write_coordrefs(chanlsys* ch, server_stream* st) {
  ssa_binding* b = st->plugin;
  if (const int rc = size_tracking(st); rc != 0) return rc;
  for (int i = 0; i < st->row.column_count; ++i) {
    if (st->columns[i].column_type != SB_COLUMN_SHAPE) continue;
    const bool follows = b->changed[i] && b->sent[i];
    if (CH_write_long(ch, b->flags[i] | (follows ? kCoordrefChanged : 0)) != 0) return GVB_NET_FAILURE;
    if (follows && CH_write_coordref(ch, b->sent[i]) != 0) return GVB_NET_FAILURE;
    // Cleared column by column, since what is written to the channel is not taken back.
    b->changed[i] = 0;
  }
  return 0;
}

int ssa_stream_close(server_stream* st, int32_t final) {
  ssa_binding* b = st->plugin;
  if (!b) return 0;
  int status = 0;
  if (b->library && b->query_open)
    status = outside_stop_section(
        st, [&] { return b->entries.close(b->query, static_cast<GV_CONNECTION*>(b->connection), final); });
  b->query_open = 0;
  // Must come before the unload below, while the plug-in's free entry can still be called.
  free_description(b);
  forget_sent(b);
  st->plugin_mode = SSA_MODE_NONE;
  b->active = 0;
  // A reset stops here: library, connection and thread stay for an ssa_invoke of the same path.
  if (!final) return status;
  if (const int unloaded = ssa_unload(st); unloaded != 0) status = unloaded;
  // The unload has joined the thread, which must be done before the binding that holds it is
  // deleted.
  delete b;
  st->plugin = nullptr;
  return status;
}

int ssa_execute_query(chanlsys* ch, server_stream* st) {
  st->row_pending = 0;
  // A reading plug-in gets a single exec, already marked final; its rows are then drawn by the
  // fetches of load_buffer.
  const int rc = ssa_exec_call(st, 1);
  if (rc != 0 && rc != SSA_NO_ROW) {
    send_status(ch, rc);
    return rc;
  }
  // The status goes ahead of the buffer; after a failure only the status is sent and nothing is
  // filled.
  send_status(ch, 0);
  return load_buffer(ch, st, 1);
}

namespace {

// A row the client wrote, handed to the plug-in; counted when it took it.
int plugin_take_row(server_stream* st) {
  const int rc = ssa_exec_call(st, 0);
  // For a written row SSA_NO_ROW is success as well and becomes 0, so it does not stop the
  // exchange.
  if (rc == SSA_NO_ROW || rc == 0) {
    stream_count_written(st);
    return 0;
  }
  return rc;
}

}  // namespace

int plugin_execute_row(chanlsys* ch, server_stream* st) {
  int has_blobs = 0;
  int rc = stream_read_direct_row(ch, st, &has_blobs);
  if (rc == 0) rc = plugin_take_row(st);
  // Run after a failure too, since some blob values may have been read by then.
  blob_values_free(st);
  return rc;
}

int plugin_execute_buffered(chanlsys* ch, server_stream* st, int final) {
  // When no exchange begins, only a broken connection is reported; any other pending error stays
  // with the stream.
  if (!stream_buffered_exchange_begins(ch, st)) return stream_pending_error(st) == GVB_NET_FAILURE ? GVB_NET_FAILURE : 0;
  if (const int rc = stream_receive_write_buffer(ch, st); rc != 0) return rc;
  int rc = 0;
  // A row too large for the buffer follows directly on the channel and is taken as a single one.
  if (SB_is_out_of_band(st->buffer)) {
    int has_blobs = 0;
    rc = stream_read_direct_row(ch, st, &has_blobs);
    if (rc == 0) rc = plugin_take_row(st);
    blob_values_free(st);
  } else {
    int next = 0;
    // next is 0 for a row, 1 at the regular end and otherwise an error, which is picked up after
    // the loop.
    while (rc == 0 && (next = stream_next_buffered_row(st)) == 0) {
      int blobs = 0;
      rc = stream_buffered_row_values(ch, st, &blobs);
      if (rc == 0) rc = plugin_take_row(st);
      if (blobs) blob_values_free(st);
      // The rows behind a failed one are skipped and do not reach the plug-in.
      if (rc != 0) skip_buffered_rows(ch, st);
    }
    if (rc == 0 && next != 1) rc = next;
  }
  (void)final;
  // A failure of a row is kept on the stream as its pending error and not returned; the caller
  // sees 0.
  if (rc != 0) stream_set_pending_error(st, rc);
  return 0;
}
