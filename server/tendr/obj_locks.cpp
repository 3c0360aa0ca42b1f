// Layer, table and object locks in the instance's shared lock tables. Every lock carries this
// server's process id, so the shared layer drops the locks of a server that has ended.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gm/gm81.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_tables.h"
#include "svrsys/shm/sm_locks.h"
#include "system/gvs_shape_errors.h"
#include "tendr/obj_locks.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_states.h"
#include "tendr/tendr_server.h"

namespace {

// Takes, releases and lists locks on layers, tables and objects in shared memory. Layer and table
// locks need the matching right on the data, a version's object lock the version's rights, before
// an SM_ function records them. A list call gives an SM_ find function an append callback and a
// list on its own stack; the callback turns entries into client records with the holder's user
// name, and hand_over copies them into memory for the caller. Layer envelopes are converted to
// system units on the way in and back to plane coordinates on the way out.
constexpr int kOwnProcess = 28;  // SM_shared_info: the handle's process id
constexpr int32_t kSelect = 2;
// The three bits are tested together for a nonzero result, so any one of them is enough for an
// exclusive lock: a user who can only insert passes.
constexpr int32_t kChange = 4 | 8 | 0x10;  // update, insert or delete
// With its minimum at 9.9e99 and its maximum at -9.9e99 an envelope is inverted, which marks a
// lock without an area in the layer lock list.
constexpr double kNoArea = 9.9e99;
constexpr int kUserSize = 64;

// whole takes no envelope, area locks the given one, and modify goes to SM_lock_modify instead of
// SM_lock_add and treats an inverted envelope as the whole layer.
enum class AreaKind { whole, area, modify };

int own_pid(server_handle* s) { return SM_shared_info(s->shm, kOwnProcess); }

// Reads the layer for the connection's user inside a default transaction.
int read_layer(server_handle* s, const char* table, const char* column, LAYER** layer) {
  char user[kUserSize] = {0};
  DB_instance_get_current_user(s->instance, user);
  const int rc = DB_layer_get_info_by_table_name(s->instance, nullptr, table, column, user, layer);
  if (rc != 0) connection_error_capture(s);
  return rc;
}

int start_default(server_handle* s) {
  const int rc = DB_trans_def_start(s->instance);
  if (rc != 0) connection_error_capture(s);
  return rc;
}

int to_system(const LAYER* layer, const GV_ENVELOPE* in, SM_ENVELOPE* out) {
  const GmPlaneEnvelope plane{in->minx, in->miny, in->maxx, in->maxy};
  GmEnvelope system{};
  if (const int rc = GmsEnvelopeToSystem(layer->coordref, &plane, &system)) return GVS_map_shape_error_to_gvb(rc);
  *out = SM_ENVELOPE{system.minx, system.miny, system.maxx, system.maxy};
  return 0;
}

// The shared table's mutex is held while the builders run: they read the process table only.
// The holder's user name into a lock record's field: 0, -1 when the holder is gone, -41 when the
// field cannot carry the name (cut, it would name another user).
int holder_name(server_handle* s, int32_t pid, char* name, size_t size) {
  const SM_PINFO* holder = lock_holder(s, pid);
  if (!holder) return -1;
  // strnlen stops at the end of the field, so a name without a terminator is not read past it. The
  // copy needs one byte more than the name: 32 characters do not fit a field of 32.
  const size_t length = strnlen(holder->user_name, sizeof holder->user_name);
  if (length >= size) return GVB_INVALID_COLUMN_VALUE;
  std::memcpy(name, holder->user_name, length);
  name[length] = '\0';
  return 0;
}

// What the append callback needs, behind the one untyped pointer that SM_locks_find_on_layer
// passes through. The layer is carried for its coordinate reference, which turns system units back
// into plane coordinates.
struct LayerLockList {
  server_handle* server;
  const LAYER* layer;
  std::vector<GV_LAYER_LOCKS> locks;
};

int layer_lock_list_append(void* word, SM_AREA_LOCK* entry) {
  auto* list = static_cast<LayerLockList*>(word);
  if (entry->lock_type == SM_AUTO_AREA) return 0;
  GV_LAYER_LOCKS out{};
  if (const int rc = holder_name(list->server, entry->pid, out.user_name, sizeof out.user_name)) return rc;
  const bool exclusive = entry->lock_type == SM_UPDATE_LAYER || entry->lock_type == SM_UPDATE_AREA;
  out.lock_type = exclusive ? LOCK_MODE_EXCLUSIVE : LOCK_MODE_SHARED;
  out.area = GV_ENVELOPE{kNoArea, kNoArea, -kNoArea, -kNoArea};
  const GmEnvelope system{entry->minx, entry->miny, entry->maxx, entry->maxy};
  // Only an ordered envelope whose four values are all nonzero is converted. lock_read_layer
  // records a whole-layer lock with a zeroed envelope, so such a lock keeps the inverted area set
  // above.
  if (system.maxx >= system.minx && system.maxy >= system.miny && system.minx && system.miny && system.maxx &&
      system.maxy) {
    GmPlaneEnvelope plane{};
    if (const int rc = GmsEnvelopeToPlane(list->layer->coordref, &system, &plane)) return GVS_map_shape_error_to_gvb(rc);
    out.area = GV_ENVELOPE{plane.minx, plane.miny, plane.maxx, plane.maxy};
  }
  list->locks.push_back(out);
  return 0;
}

struct TableLockList {
  server_handle* server;
  std::vector<GV_TABLE_LOCK> locks;
};

int table_lock_list_append(void* word, SM_TABLE_LOCK* entry) {
  auto* list = static_cast<TableLockList*>(word);
  GV_TABLE_LOCK out{};
  if (const int rc = holder_name(list->server, entry->pid, out.user_name, sizeof out.user_name)) return rc;
  out.lock_type = entry->lock_type;
  list->locks.push_back(out);
  return 0;
}

struct ObjectLockList {
  server_handle* server;
  std::vector<GV_OBJECT_LOCK> locks;
};

int object_lock_list_append(void* word, SM_OBJECT_LOCK* entry) {
  auto* list = static_cast<ObjectLockList*>(word);
  GV_OBJECT_LOCK out{};
  std::memcpy(&out.tag, "ObL", 4);
  if (const int rc = holder_name(list->server, entry->pid, out.owner, sizeof out.owner)) return rc;
  out.pid = entry->pid;
  out.object_id = entry->object_id;
  out.object_type = entry->object_type;
  out.application_id = entry->application;
  out.lock_mode = entry->lock_type;
  list->locks.push_back(out);
  return 0;
}

// A malloc'd copy of the list for the handler (null when empty).
template <typename T>
int hand_over(const std::vector<T>& items, int32_t* count, T** out) {
  *count = 0;
  *out = nullptr;
  if (items.empty()) return 0;
  *out = static_cast<T*>(std::malloc(sizeof(T) * items.size()));
  if (!*out) return GVB_SERVER_NO_MEMORY;
  // A byte copy, which holds only as long as the record types are plain data that own no memory.
  std::memcpy(*out, items.data(), sizeof(T) * items.size());
  *count = static_cast<int32_t>(items.size());
  return 0;
}

// The lock itself, inside the default transaction that reads the layer.
int lock_read_layer(server_handle* s, const char* table, const char* column, int32_t mode,
                    const GV_ENVELOPE* envelope, AreaKind kind) {
  LAYER* layer = nullptr;
  int rc = read_layer(s, table, column, &layer);
  if (rc != 0) return rc;
  const int32_t needed = mode == LOCK_MODE_SHARED ? kSelect : kChange;
  if ((layer->privileges & needed) == 0) return REG_NO_PERMISSION;
  const bool exclusive = mode == LOCK_MODE_EXCLUSIVE;
  SM_ENVELOPE area{};
  int type = exclusive ? SM_UPDATE_LAYER : SM_SHARED_LAYER;
  if (kind != AreaKind::whole) {
    if ((rc = to_system(layer, envelope, &area)) != 0) return rc;
    const bool inverted = area.maxx < area.minx || area.maxy < area.miny;
    // A modify with an inverted envelope keeps the whole-layer type: an exclusive one from x 10 to
    // x 5 goes on as SM_UPDATE_LAYER. A plain area lock gets an area type whatever the order of
    // its corners. The test looks at the converted envelope, in system units.
    if (kind == AreaKind::area || !inverted) type = exclusive ? SM_UPDATE_AREA : SM_SHARED_AREA;
  }
  return kind == AreaKind::modify ? SM_lock_modify(s->shm, layer->layer_id, type, &area)
                                  : SM_lock_add(s->shm, layer->layer_id, type, &area);
}

int take_layer_lock(server_handle* s, const char* table, const char* column, int32_t mode,
                    const GV_ENVELOPE* envelope, AreaKind kind) {
  if (mode != LOCK_MODE_EXCLUSIVE && mode != LOCK_MODE_SHARED) return LOCK_BAD_MODE;
  // A read-only connection is refused an exclusive lock, while a shared one is answered with
  // success and nothing is recorded, before the table is even looked up.
  if (s->readonly) return mode == LOCK_MODE_EXCLUSIVE ? s->readonly_code : 0;
  REGISTRATION r{};
  int rc = registration_get_by_name(s->registry, table, &r);
  if (rc != 0) return rc;
  if (r.object_flags & REG_VIEW) return LOCK_ON_VIEW;
  if (r.object_flags & REG_ROW_LOCKING) return LOCK_ON_ROW_LOCKED;
  if ((rc = start_default(s)) != 0) return rc;
  rc = lock_read_layer(s, table, column, mode, envelope, kind);
  // Commits after a failure as well, because the default transaction was started here and must not
  // stay open; the status returned is that of the lock.
  DB_trans_def_commit(s->instance);
  return rc;
}

void count_lock_freed(server_handle* s) {
  // The counter stops at 0, and a connection without a pinfo has none to lower.
  if (s->pinfo && s->pinfo->area_locks > 0) {
    --s->pinfo->area_locks;
    SM_pinfo_update(s->shm, s->pinfo);
  }
}

}  // namespace

extern "C" {

int layer_lock(server_handle* s, const char* table, const char* column, int32_t mode) {
  return take_layer_lock(s, table, column, mode, nullptr, AreaKind::whole);
}

int layer_lock_area(server_handle* s, const char* table, const char* column, int32_t mode,
                    const GV_ENVELOPE* envelope) {
  return take_layer_lock(s, table, column, mode, envelope, AreaKind::area);
}

int layer_modify_area_lock(server_handle* s, const char* table, const char* column, int32_t mode,
                           const GV_ENVELOPE* envelope) {
  return take_layer_lock(s, table, column, mode, envelope, AreaKind::modify);
}

int layer_free_lock(server_handle* s, const char* table, const char* column) {
  if (s->readonly) return s->readonly_code;
  int rc = start_default(s);
  if (rc != 0) return rc;
  LAYER* layer = nullptr;
  rc = read_layer(s, table, column, &layer);
  if (rc == 0) rc = SM_lock_delete(s->shm, layer->layer_id);
  DB_trans_def_commit(s->instance);
  if (rc == 0) count_lock_freed(s);
  return rc;
}

int locks_free_all(server_handle* s) {
  if (s->readonly) return s->readonly_code;
  // Everything goes by this server's process id, so no layer or table has to be read. State locks
  // go too, and the count is set to 0 outright instead of being lowered lock by lock.
  const int pid = own_pid(s);
  SM_locks_delete_user(s->shm, pid);
  SM_table_locks_delete_user(s->shm, pid);
  SM_state_locks_delete_user(s->shm, pid);
  SM_object_locks_delete_user(s->shm, pid);
  if (s->pinfo) {
    s->pinfo->area_locks = 0;
    SM_pinfo_update(s->shm, s->pinfo);
  }
  return 0;
}

int layer_get_locks(server_handle* s, const char* table, const char* column, int32_t* count, GV_LAYER_LOCKS** list) {
  *count = 0;
  *list = nullptr;
  LAYER* layer = nullptr;
  if (const int rc = read_layer(s, table, column, &layer)) return rc;
  // The callback fills this list while the find runs. The caller's copy is made only after the
  // find has returned, so a failed find leaves no result memory behind.
  LayerLockList found{s, layer, {}};
  if (const int rc = SM_locks_find_on_layer(s->shm, layer->layer_id, 1, layer_lock_list_append, &found)) return rc;
  return hand_over(found.locks, count, list);
}

int table_lock(server_handle* s, const char* table, int32_t mode) {
  if (s->readonly) return mode == TABLE_LOCK_EXCLUSIVE ? s->readonly_code : 0;
  REGISTRATION r{};
  int rc = registration_get_by_name(s->registry, table, &r);
  if (rc != 0) return rc;
  if ((rc = start_default(s)) != 0) return rc;
  char user[kUserSize] = {0}, name[256] = {0};
  DB_instance_get_current_user(s->instance, user);
  DB_table_make_name(r.database_name, r.owner, r.table_name, name);
  int32_t bits = 0;
  rc = DB_table_get_permissions(s->instance, user, name, &bits);
  DB_trans_def_commit(s->instance);
  if (rc != 0) {
    connection_error_capture(s);
    return rc;
  }
  // A mode that is neither shared nor exclusive needs 0, and any bits masked with 0 give 0, so it
  // ends in REG_NO_PERMISSION and not in a lock.
  const int32_t needed = mode == TABLE_LOCK_SHARED ? kSelect : mode == TABLE_LOCK_EXCLUSIVE ? kChange : 0;
  if ((bits & needed) == 0) return REG_NO_PERMISSION;
  return SM_table_lock_add(s->shm, r.registration_id, mode);
}

int table_free_lock(server_handle* s, const char* table) {
  // On a read-only connection table_lock records no lock, so there is nothing to free and the
  // answer is 0.
  if (s->readonly) return 0;
  REGISTRATION r{};
  const int rc = registration_get_by_name(s->registry, table, &r);
  if (rc != 0) return rc;
  const int freed = SM_table_lock_delete(s->shm, r.registration_id);
  if (freed == 0) count_lock_freed(s);
  return freed;
}

int table_get_locks(server_handle* s, const char* table, int32_t* count, GV_TABLE_LOCK** list) {
  *count = 0;
  *list = nullptr;
  REGISTRATION r{};
  if (const int rc = registration_get_by_name(s->registry, table, &r)) return rc;
  TableLockList found{s, {}};
  if (const int rc = SM_locks_find_on_table(s->shm, r.registration_id, 1, table_lock_list_append, &found)) return rc;
  return hand_over(found.locks, count, list);
}

int object_lock_add(server_handle* s, const GV_OBJECT_LOCK* lock, int32_t kind) {
  // A version's lock taken as an object lock obeys the version's rights.
  if (lock->object_type == VERSION_LOCK_OBJECT_TYPE && lock->application_id == VERSION_LOCK_APPLICATION) {
    if (const int rc = version_lock_allowed_by_id(s, lock->object_id, kind)) return rc;
  }
  const SM_LOCK_REQUEST request{own_pid(s), lock->object_id, lock->object_type, lock->application_id};
  return SM_object_lock_add(s->shm, &request, kind);
}

int object_lock_delete(server_handle* s, const GV_OBJECT_LOCK* lock, int32_t kind) {
  const SM_LOCK_REQUEST request{own_pid(s), lock->object_id, lock->object_type, lock->application_id};
  return SM_object_lock_delete(s->shm, &request, kind);
}

int object_lock_get_list(server_handle* s, const GV_OBJECT_LOCK* example, GV_OBJECT_LOCK** list, int32_t* count) {
  *count = 0;
  *list = nullptr;
  // Object, type and application come from the example; its owner and lock mode are not used, and
  // the process id is 0 instead of this server's.
  const SM_LOCK_REQUEST match{0, example->object_id, example->object_type, example->application_id};
  ObjectLockList found{s, {}};
  if (const int rc = SM_object_locks_find_by_example(s->shm, &match, 1, object_lock_list_append, &found)) return rc;
  return hand_over(found.locks, count, list);
}

const SM_PINFO* lock_holder(server_handle* s, int32_t pid) {
  // The connection's own record answers for its own process without a search; any other id is
  // looked up in shared memory. The result is no copy for the caller to free, and it can be null,
  // which holder_name reports as -1.
  if (pid == own_pid(s) && s->pinfo) return s->pinfo;
  return SM_pinfo_find(s->shm, pid);
}

void object_lock_list_free(int32_t count, GV_OBJECT_LOCK* list) {
  // hand_over leaves a null list with a count of 0, so an empty result passes through here without
  // a free.
  if (count > 0 && list) std::free(list);
}

}  // extern "C"
