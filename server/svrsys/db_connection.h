// One database connection's state, as the frame's units keep it: what a process once held in
// globals (the CLI environment and connection, the extended error record, the instance context,
// the transaction counters, the configuration callbacks, the administrator's check) and the
// per-connection data of the data access above the frame. Every thread works on its current
// connection (db_connection_use in db_context.h); a thread that chose none works on the
// process's default connection, which setup programs and tests use.
#ifndef GVB_DB_CONNECTION_H
#define GVB_DB_CONNECTION_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/sqlcli.h"
#include "svrsys/db_context.h"
#include "svrsys/db_records.h"

struct DB_CONNECTION {
  // Core: the CLI handles and the extended error record.
  SQLHENV env = nullptr;
  SQLHDBC dbc = nullptr;
  int driver_ready = 0;
  DB_XERR xerr{};
  // Context: the open instance and what it was opened with.
  DB_INSTANCE* instance = nullptr;
  void* user_context = nullptr;
  CODEPAGE_RECORD codepage{};
  bool has_codepage = false;
  char database[32] = {0};
  char user[32] = {0};
  DB_FID_RANGE_FN fid_range = nullptr;
  int user_transaction = 0;
  // Transactions.
  int change_count = 0;
  int commit_interval = 0;
  bool read_only = false;  // every transaction read-only but the log files' own (db_writable_*)
  bool commits_held = false;  // inside such a writable window: its work commits once, at the window's end
  int ends_held = 0;          // db_hold_transaction_ends (nested): commits and rollbacks join the open transaction
  bool user_unit = false;     // a client's user transaction is open: no end but his (or his interval's) ends it
  bool stamps_changed = false;  // the transaction changed stamps: published after its commit (db_stamps.h)
  // Lock waits (db_core.h): the bound in seconds, and what a refusal of the current request answers.
  int lock_wait = 0;
  int lock_refusal_status = 0;
  bool lock_refusal_whole = false;  // the request takes its table whole: any holder of a lock on it stops it
  char lock_refusal_table[160] = {0};
  bool lock_wait_ran_out = false;  // the request's last failure record was a bounded wait that ran out
  bool privilege_wanted = false;   // the request's last failure record was a refusal for want of a privilege
  // The layer cache's retirements counted, and per open database stream the count when it
  // began to hold layer descriptions: a description retired later may be held by it.
  uint64_t layer_epoch = 0;
  std::unordered_map<const DB_STREAM*, uint64_t> stream_epochs;
  // Instance: the configuration callbacks and the administrator's check.
  DB_OWN_PROCESS_FN own_process = nullptr;
  DB_PROCESS_BY_ID_FN process_by_id = nullptr;
  DB_REGISTRATION_BY_NAME_FN registration_by_name = nullptr;
  DB_REGISTRATION_BY_ID_FN registration_by_id = nullptr;
  char admin_password[36] = {0};
  int opened_as_dba = 0;
  // Data of the units above the frame, by slot; freed with the connection.
  struct Slot {
    void* data = nullptr;
    void (*release)(void*) = nullptr;
  };
  Slot slots[DB_CONNECTION_SLOT_COUNT];
};

/* The calling thread's current connection (never null). */
DB_CONNECTION& db_conn();

/* Releases the slot data of the current connection (made again on next use): the session that
   their statements belong to is about to end. */
void db_connection_release_slots();

// The object of type T in a slot of the current connection, made on first use.
template <class T>
T& db_connection_local(int slot) {
  void* data = db_connection_slot(
      slot, [] { return static_cast<void*>(new T()); }, [](void* p) { delete static_cast<T*>(p); });
  return *static_cast<T*>(data);
}

#endif
