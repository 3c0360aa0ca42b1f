// The ids a connection's transactions carry: the source each batch came from, read and checked in
// the same exchange as the transaction's end (the CLI's end check).
#include "svrsys/db_ids_commit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "svrsys/db_connection.h"
#include "svrsys/db_core.h"
#include "svrsys/db_ids.h"
#include "system/gvb_status.h"

namespace {

// The end check, the module's compiled gvbcli.ids_unchanged: each object's source read from the
// catalogue as it stands now (its sequence's oid and file), an expected one that is not the one
// read refusing the commit (40001, the objects whose ids are void named in the hint). Its text
// repeats from commit to commit, so that the CLI keeps it prepared. An older build's routine of
// plpgsql (gvb.gvb_ids_unchanged) goes at the administrator's start.
constexpr const char* kOldRoutine = "gvb.gvb_ids_unchanged(INTEGER[], INTEGER[], BIGINT[])";
// The session's ids epoch, which the module reports at each statement's end and the check answers
// with the sources it read: while it stands where it stood at a source's read, nothing this
// session learnt of changed the source, and a commit needs no check of it.
constexpr const char* kIdsEpoch = "gvbcli.ids_epoch";

using Key = std::pair<int, int32_t>;

struct ObjectIds {
  int64_t source = 0;         // the source its live batches came from, 0 unknown
  uint64_t valid_from = 1;    // batches of a lower generation are void
  uint64_t drawn_from = 0;    // the first generation drawn in the current transaction, 0 none
  uint64_t handed_low = 0;    // the oldest generation whose ids rows of the current transaction carry, 0 none
  bool client_holds = false;  // row ids went to the client
  uint64_t client_from = 0;   // ... the latest range from a batch of that generation
  bool client_written = false;  // ... and the current transaction wrote their table
  bool client_void = false;   // ... some of them void, until a fresh range goes out
  std::string read_under;     // the ids epoch under which its source was read last, "" unknown
};

struct IdsCommit {
  std::map<Key, ObjectIds> objects;
  uint64_t generation = 0;  // the last generation given out
  bool client_holds = false;
  // The check sent at the transaction's end: the objects in order, and whether each one's
  // source was expected.
  std::vector<std::pair<Key, bool>> sent;
  bool for_commit = false;
  std::string text;
  SQLHDBC installed_on = nullptr;
  ~IdsCommit();
};

// Every batch of the object given out so far is void; its source is unknown.
void void_all(IdsCommit& c, ObjectIds& o) {
  o.valid_from = c.generation + 1;
  o.source = 0;
  o.read_under.clear();
}

const char* end_text(void* context, int commit, const char* epoch) {
  auto& c = *static_cast<IdsCommit*>(context);
  c.sent.clear();
  c.for_commit = commit != 0;
  std::string kinds, objects, expected;
  for (auto& [key, o] : c.objects) {
    // Ids of batches drawn in an earlier transaction are checked, the rows' and the client's; a
    // batch drawn in this one has its source read (nothing restarts it meanwhile: the draw holds
    // it), so that ids drawn after a truncation or a raised minimum id are good.
    auto before_this = [&](uint64_t generation) { return o.drawn_from == 0 || generation < o.drawn_from; };
    const bool earlier = o.handed_low != 0 && before_this(o.handed_low) && o.source != 0;
    const bool client_earlier = o.client_written && (o.client_void || (before_this(o.client_from) && o.source != 0));
    // Not while the session's epoch stands where it stood at the source's read.
    const bool moved = o.client_void || o.read_under.empty() || !epoch || o.read_under != epoch;
    const bool check = commit && moved && (earlier || client_earlier);
    if (!check && o.drawn_from == 0) continue;
    const char* comma = c.sent.empty() ? "" : ",";
    kinds += comma + std::to_string(key.first);
    objects += comma + std::to_string(key.second);
    // Ids the client holds that are void refuse whatever source is read.
    expected += comma + (!check                             ? std::string("NULL")
                         : o.client_void && o.client_written ? std::string("-1")
                                                             : std::to_string(o.source));
    c.sent.emplace_back(key, check);
  }
  if (c.sent.empty()) return nullptr;
  c.text = "SELECT gvbcli.ids_unchanged(CAST(ARRAY[" + kinds + "] AS INTEGER[]), CAST(ARRAY[" + objects +
           "] AS INTEGER[]), CAST(ARRAY[" + expected + "] AS BIGINT[]))";
  return c.text.c_str();
}

// A list of the check's: "a,b,..." of numbers ("" for none, read as 0), or of "kind:object".
std::vector<std::string> items(const char* text) {
  std::vector<std::string> out;
  for (const char* p = text; p;) {
    const char* comma = std::strchr(p, ',');
    out.emplace_back(p, comma ? static_cast<size_t>(comma - p) : std::strlen(p));
    p = comma ? comma + 1 : nullptr;
  }
  return out;
}

void ended(void* context, int committed, const char* answer) {
  auto& c = *static_cast<IdsCommit*>(context);
  const bool refused = c.for_commit && !committed;  // the commit did not take place
  // The check's answer: its sources, then ";" and the epoch they were read under.
  std::string sources = answer ? answer : "", epoch;
  if (const size_t semicolon = sources.find(';'); !refused && semicolon != std::string::npos) {
    epoch = sources.substr(semicolon + 1);
    sources.resize(semicolon);
  }
  std::vector<std::string> answered = items(answer ? sources.c_str() : nullptr);
  for (size_t i = 0; i < c.sent.size(); ++i) {
    const Key& key = c.sent[i].first;
    ObjectIds& o = c.objects[key];
    if (refused) {
      // The answer names the objects whose ids were void. What this transaction drew has no
      // source read; a writer's batches go whatever refused the commit (new ones cost a draw),
      // ids in the client's hands only when they were void.
      const std::string name = std::to_string(key.first) + ":" + std::to_string(key.second);
      const bool named = std::find(answered.begin(), answered.end(), name) != answered.end();
      if (o.drawn_from != 0 || named || !o.client_holds) void_all(c, o);
      if (named && o.client_holds) o.client_void = true;
    } else if (o.drawn_from != 0 || c.sent[i].second) {
      const int64_t source = i < answered.size() ? std::strtoll(answered[i].c_str(), nullptr, 10) : 0;
      if (source == 0) {
        void_all(c, o);
      } else if (o.drawn_from == 0) {
        // Checked and found set anew, the commit taken all the same: no row of the transaction
        // carried its ids (a refused statement's rows went with it). Its batches are void, and
        // so are the ids the client holds.
        if (source != o.source) {
          void_all(c, o);
          if (o.client_holds) o.client_void = true;
        }
      } else {
        // Set anew between an earlier draw and this one: the earlier batches are void.
        if (o.source != 0 && o.source != source) o.valid_from = o.drawn_from;
        o.source = source;
      }
    }
    // Read (and found unchanged where it was checked) under the answered epoch.
    if (!refused && o.source != 0) o.read_under = epoch;
    o.drawn_from = 0;
  }
  if (!committed && c.sent.empty()) {
    // A statement refused the transaction's rows for void ids and undid it: the refusal's hint
    // names the objects ("kind:object,..."), whose batches and client's ranges go, so that the
    // next try takes fresh ids.
    for (const std::string& item : items(answer)) {
      char* end = nullptr;
      const long kind = std::strtol(item.c_str(), &end, 10);
      if (end == item.c_str() || *end != ':') continue;
      const char* number = end + 1;
      const long object = std::strtol(number, &end, 10);
      if (end == number || *end != '\0') continue;
      const auto found = c.objects.find({static_cast<int>(kind), static_cast<int32_t>(object)});
      if (found == c.objects.end()) continue;
      void_all(c, found->second);
      if (found->second.client_holds) found->second.client_void = true;
    }
  }
  c.sent.clear();
  c.for_commit = false;
  for (auto& [key, o] : c.objects) {
    // Drawn in a transaction whose end read no source (a rollback of its own, a lost session).
    if (o.drawn_from != 0) void_all(c, o);
    o.drawn_from = 0;
    o.handed_low = 0;
    o.client_written = false;
  }
}

IdsCommit& ids_commit() { return db_connection_local<IdsCommit>(DB_SLOT_IDS_COMMIT); }

IdsCommit::~IdsCommit() {
  if (installed_on && installed_on == db_connection_handle()) SQLSetConnectAttr(installed_on, SQL_ATTR_END_CHECK, nullptr, 0);
}

// The connection's state, its end check installed on the current database connection.
IdsCommit& installed() {
  IdsCommit& c = ids_commit();
  if (SQLHDBC dbc = db_connection_handle(); dbc && c.installed_on != dbc) {
    SQL_END_CHECK check{end_text, ended, &c, kIdsEpoch};
    if (SQLSetConnectAttr(dbc, SQL_ATTR_END_CHECK, &check, 0) == SQL_SUCCESS) c.installed_on = dbc;
  }
  return c;
}

}  // namespace

extern "C" {

int db_ids_commit_create(DB_INSTANCE*) {
  SQLHSTMT statement = nullptr;
  const std::string probe =
      std::string("SELECT count(*) FROM pg_catalog.pg_proc WHERE oid = to_regprocedure('") + kOldRoutine + "')";
  SQLINTEGER present = 0;
  SQLLEN indicator = 0;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement);
  if (rc == SQL_SUCCESS) rc = SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(probe.c_str())), SQL_NTS);
  if (SQL_SUCCEEDED(rc)) rc = SQLBindCol(statement, 1, SQL_C_SLONG, &present, 0, &indicator);
  if (SQL_SUCCEEDED(rc)) rc = SQLFetch(statement);
  if (statement) SQLFreeHandle(SQL_HANDLE_STMT, statement);
  if (!SQL_SUCCEEDED(rc)) {
    db_set_instance_xerr(db_get_diag_rec(nullptr, rc));
    db_rollback();
    return GVB_DBMS_ERROR;
  }
  db_commit();
  if (present == 0) return 0;
  const std::string drop = std::string("DROP FUNCTION IF EXISTS ") + kOldRoutine;
  if (db_execute_ddlsql(drop.c_str(), 1, DB_DDL_LEAVE_OPEN) != 0) {
    db_rollback();
    return GVB_DBMS_ERROR;
  }
  return db_commit() == SQL_SUCCESS ? 0 : GVB_DBMS_ERROR;
}

uint64_t db_ids_drawn(int kind, int32_t object) {
  IdsCommit& c = installed();
  ObjectIds& o = c.objects[{kind, object}];
  if (o.drawn_from == 0) o.drawn_from = c.generation + 1;
  return ++c.generation;
}

int db_ids_batch_void(int kind, int32_t object, uint64_t generation) {
  IdsCommit& c = ids_commit();
  const auto found = c.objects.find({kind, object});
  // A batch this connection knows nothing of came from a state that is gone.
  if (found == c.objects.end()) return generation != 0 ? 1 : 0;
  return generation < found->second.valid_from ? 1 : 0;
}

void db_ids_handed_out(int kind, int32_t object, int client_holds, uint64_t generation) {
  IdsCommit& c = installed();
  ObjectIds& o = c.objects[{kind, object}];
  if (client_holds) {
    // A range from a batch that is not void: what the client held before is spent or dropped.
    o.client_holds = true;
    o.client_from = generation;
    o.client_void = false;
    c.client_holds = true;
  } else if (o.handed_low == 0 || generation < o.handed_low) {
    o.handed_low = generation;
  }
}

int db_ids_client_holds(void) { return ids_commit().client_holds ? 1 : 0; }

void db_ids_written(int32_t registration_id) {
  IdsCommit& c = installed();
  if (const auto found = c.objects.find({DB_OWNED_ROWS, registration_id});
      found != c.objects.end() && found->second.client_holds)
    found->second.client_written = true;
}

}  // extern "C"
