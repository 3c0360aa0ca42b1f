// The database context of the current connection: plain state, set by the instance and the
// transactions; the connection records themselves.
#include "svrsys/db_context.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "svrsys/db_connection.h"

namespace {

// Keeps one state record per connection and lets the rest of the frame reach it through plain
// functions. Apart from the administrative database name, the accessors go through db_conn(),
// which picks the record the calling thread chose or else this default one. Records are read and
// written without locking, so each belongs to one thread at a time.
DB_CONNECTION g_default_connection;
thread_local DB_CONNECTION* t_connection = nullptr;

template <size_t N>
void copy_text(char (&out)[N], const char* text) {
  // Cuts to N - 1 characters and always terminates: a 40-character name keeps 31 in a 32-byte
  // field.
  std::snprintf(out, N, "%s", text ? text : "");
}

}  // namespace

DB_CONNECTION& db_conn() { return t_connection ? *t_connection : g_default_connection; }

void db_connection_release_slots() {
  for (DB_CONNECTION::Slot& slot : db_conn().slots) {
    if (slot.data && slot.release) slot.release(slot.data);
    // Clearing the entry lets db_disconnect and db_connection_free both release without freeing
    // twice.
    slot = DB_CONNECTION::Slot{};
  }
}

extern "C" {

DB_CONNECTION* db_connection_create(void) { return new (std::nothrow) DB_CONNECTION(); }

void db_connection_free(DB_CONNECTION* connection) {
  // The default record has static storage and must not reach delete.
  if (!connection || connection == &g_default_connection) return;
  DB_CONNECTION* previous = db_connection_use(connection);  // slot data may free its handles
  db_connection_release_slots();
  // If the thread was working on the freed record, it falls back to the default instead of keeping
  // a dangling pointer.
  db_connection_use(previous == connection ? nullptr : previous);
  delete connection;
}

DB_CONNECTION* db_connection_use(DB_CONNECTION* connection) {
  DB_CONNECTION* previous = t_connection;
  // The default is stored as null, so the previous value returned can be null and still restores
  // correctly when passed back.
  t_connection = connection == &g_default_connection ? nullptr : connection;
  return previous;
}

DB_CONNECTION* db_connection_current(void) { return &db_conn(); }

void* db_connection_slot(int slot, void* (*make)(void), void (*release)(void*)) {
  if (slot < 0 || slot >= DB_CONNECTION_SLOT_COUNT) return nullptr;
  DB_CONNECTION::Slot& entry = db_conn().slots[slot];
  // A make that returned null is tried again on the next call.
  if (!entry.data && make) {
    entry.data = make();
    entry.release = release;
  }
  return entry.data;
}

DB_INSTANCE* db_current_instance(void) { return db_conn().instance; }
void* db_current_user_context(void) { return db_conn().instance ? db_conn().user_context : nullptr; }
void db_set_current_instance(DB_INSTANCE* instance, void* user_context) {
  db_conn().instance = instance;
  db_conn().user_context = instance ? user_context : nullptr;
}

const CODEPAGE_RECORD* db_process_codepage(void) { return db_conn().has_codepage ? &db_conn().codepage : nullptr; }
void db_set_process_codepage(const CODEPAGE_RECORD* page) {
  db_conn().codepage = page ? *page : CODEPAGE_RECORD{};
  db_conn().has_codepage = true;
}

const char* db_instance_database(void) { return db_conn().database; }
void db_set_instance_database(const char* name) { copy_text(db_conn().database, name); }

const char* db_current_user_name(void) { return db_conn().user; }
void db_set_current_user_name(const char* name) { copy_text(db_conn().user, name); }

DB_FID_RANGE_FN db_fid_range_callback(void) { return db_conn().fid_range; }
void db_set_fid_range_callback(DB_FID_RANGE_FN fn) { db_conn().fid_range = fn; }

const char* db_admin_database_name(void) {
  // An empty variable counts as unset; the static string keeps the returned pointer valid.
  static const std::string name = [] {
    const char* value = std::getenv("GVB_DATABASE");
    return std::string(value && *value ? value : "gvb");
  }();
  return name.c_str();
}

int db_trans_user_active(void) { return db_conn().user_transaction; }
// A plain value, not a count: nested holders must restore what they found, as DbCommitsHeld does.
void db_set_user_transaction_active(int active) { db_conn().user_transaction = active; }

}  // extern "C"
