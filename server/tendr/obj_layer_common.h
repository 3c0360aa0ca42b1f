// What the layer workers share inside the server: a layer description that owns its coordinate
// reference, the user's reads of a layer, the update-layer lock, and the error record kept
// across undo steps.
#ifndef GVB_TENDR_OBJ_LAYER_COMMON_H
#define GVB_TENDR_OBJ_LAYER_COMMON_H

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "gm/gm81.h"
#include "svrsys/db_core.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_names.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/shm/sm_locks.h"
#include "tendr/obj_layers.h"
#include "tendr/obj_worker.h"

namespace layer_worker {

// A LAYER whose coordinate reference is its own (a cached description's may be refreshed).
struct OwnedLayer {
  LAYER record{};
  OwnedLayer() = default;
  OwnedLayer(const OwnedLayer&) = delete;
  OwnedLayer& operator=(const OwnedLayer&) = delete;
  ~OwnedLayer() {
    if (record.coordref) GmCoordRefFree(record.coordref);
  }
  // A copy of the layer, its reference duplicated; false when memory runs out.
  bool assign(const LAYER& layer) {
    GmCoordRef* own = record.coordref;
    if (!own && GmCoordRefCreate(&own) != 0) return false;
    record = layer;
    record.coordref = own;
    if (layer.coordref && GmCoordRefDuplicate(layer.coordref, own) != 0) return false;
    return true;
  }
};

inline std::string current_user(server_handle* s) {
  char user[64] = "";
  DB_instance_get_current_user(s->instance, user);
  return user;
}

inline bool is_administrator(server_handle* s) {
  return DB_instance_user_is_gvb_admin(s->instance, current_user(s).c_str()) == 1;
}

// The layer by table and spatial column for the connection's user, copied; a failure's detail
// goes to the connection.
inline int read_layer(server_handle* s, const char* table, const char* column, OwnedLayer* out) {
  LAYER* cached = nullptr;
  const int status =
      DB_layer_get_info_by_table_name(s->instance, nullptr, table, column, current_user(s).c_str(), &cached);
  if (status != 0) return captured(s, status);
  return out->assign(*cached) ? 0 : static_cast<int>(GVB_SERVER_NO_MEMORY);
}

// A layer in a refusal's text: "the layer SHAPE of table DB.OWNER.TABLE".
inline std::string layer_named(const LAYER& layer) {
  char table[256];
  DB_table_make_name(layer.database_name, layer.owner, layer.table_name, table);
  return std::string("the layer ") + layer.spatial_column + " of table " + table;
}

// Refusals that the connection's error record explains: another owner's layer, which only its
// owner or the administrator changes (the action "alter", its verb "alters"), and a layer that
// another connection holds locked.
inline int not_the_owners(server_handle* s, const LAYER& layer, const char* action, const char* verb) {
  return refused(s, DB_NO_PERMISSIONS,
                 user_may_not(std::string(action) + " " + layer_named(layer)) + ": it is " + layer.owner +
                     "'s, and only its owner or the administrator " + verb + " it");
}
inline int layer_locked(server_handle* s, const LAYER& layer, const char* action, int status) {
  return locked_by_another(s, status, std::string(action) + " " + layer_named(layer));
}

// A lock of the instance's lock table that another connection holds (a layer or an area it
// locked, the area an insert of its holds for the moment of its write) is waited for as a lock of
// the database is: within what is left of the request's bound, the wait spent from it. `take`
// answers SM_LOCK_CONFLICT while the lock is held; `waitable` tells whether the last refusal was
// another connection's (the connection's own lock, which nobody else frees, is not waited for).
template <class Take, class Waitable>
int take_instance_lock(Take take, Waitable waitable) {
  int rc = take();
  if (rc != SM_LOCK_CONFLICT || !waitable() || db_lock_wait() <= 0) return rc;
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + std::chrono::milliseconds(db_lock_wait_left());
  while (rc == SM_LOCK_CONFLICT && waitable() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rc = take();
  }
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  db_lock_wait_left_set(std::max(db_lock_wait_left() - static_cast<long>(spent.count()), 0L));
  return rc;
}
template <class Take>
int take_instance_lock(Take take) {
  return take_instance_lock(take, [] { return true; });
}

// The whole-layer update lock of the shared lock table.
inline int lock_layer(server_handle* s, int32_t layer_id) {
  const SM_ENVELOPE whole{};
  return take_instance_lock([&] { return SM_lock_add(s->shm, layer_id, SM_UPDATE_LAYER, &whole); });
}
inline void unlock_layer(server_handle* s, int32_t layer_id) { SM_lock_delete(s->shm, layer_id); }

// Writers of the layer's table wait until the truncation that takes this lock has committed, so
// that every write after it carries ids drawn after it, or is refused at its commit (db_ids_commit.h).
// Taken before the truncation's first change of the table, in the strongest mode it will need (a
// layer outside the spatial type has its trigger dropped and made again), so that no lock is
// raised later beside a writer that already reads the table; a lock that another connection's
// open window or insert holds answers `busy` within a bounded wait (db_lock_table_bounded).
inline int lock_out_writers(server_handle* s, const LAYER& layer, int busy = SM_LOCK_CONFLICT) {
  const char* mode = (layer.layer_config & LAYER_SPATIAL_TYPE) ? "SHARE ROW EXCLUSIVE" : "ACCESS EXCLUSIVE";
  const int rc = db_lock_table_bounded(layer.owner, layer.table_name, mode, busy);
  return rc == 0 ? 0 : captured(s, rc);
}

// A change of the layer's table (its index, its columns, its removal; in SHARE ROW EXCLUSIVE mode
// its ids set anew, against its writers alone) behind another connection's open window or
// insert: the table's lock taken first, within a bounded wait.
inline int lock_layer_table(server_handle* s, const LAYER& layer, const char* mode = "ACCESS EXCLUSIVE",
                            int busy = SM_LOCK_CONFLICT) {
  const int rc = db_lock_table_bounded(layer.owner, layer.table_name, mode, busy);
  return rc == 0 ? 0 : captured(s, rc);
}

// While it lives (and `on`), the ends of the transaction that the steps ask for are held
// (db_hold_transaction_ends): their work joins the open transaction.
class EndsHeld {
 public:
  explicit EndsHeld(bool on = true) : on_(on) {
    if (on_) db_hold_transaction_ends(1);
  }
  ~EndsHeld() {
    if (on_) db_hold_transaction_ends(0);
  }
  EndsHeld(const EndsHeld&) = delete;
  EndsHeld& operator=(const EndsHeld&) = delete;

 private:
  bool on_;
};

// Runs undo steps with the first failure's record kept as the connection's.
template <class Undo>
void undo_keeping_error(server_handle* s, Undo undo) {
  const DB_XERR kept = s->xerr;
  undo();
  s->xerr = kept;
}

// The status with only the code of the connection's error record set.
inline int recorded(server_handle* s, int status) {
  s->xerr.error_code = status;
  return status;
}

}  // namespace layer_worker

#endif
