// The instance's id sequences and the row-id sequences of registered tables.
#include "svrsys/db_ids.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "system/gvb_status.h"

namespace {

constexpr int kUsedUp = -1;
// The largest number of values one draw takes to get past a floor: the ids a catalogue's own
// rows can stand ahead of its sequence, or a table's rows ahead of its row-id sequence, in blocks.
constexpr int64_t kMostDrawsPastFloor = 1000000;

struct Counter {
  const char* sequence;
  const char* table;   // where the catalogue stores the kind's ids (counters only)
  const char* column;
};
const Counter kCounters[DB_IDS_KINDS] = {
    {"gvb.gvb_state_ids", "gvb.states", "state_id"},
    {"gvb.gvb_version_ids", "gvb.versions", "version_id"},
    {"gvb.gvb_locator_ids", "gvb.locators", "locator_id"},
    {"gvb.gvb_metadata_ids", "gvb.metadata", "record_id"},
    {"gvb.gvb_layer_ids", nullptr, nullptr},
    {"gvb.gvb_rastercolumn_ids", nullptr, nullptr},
    {"gvb.gvb_registration_ids", nullptr, nullptr},
};

// A failed statement: its record in the instance's error record; a missing relation -37.
int failed(SQLHSTMT* statement, SQLRETURN rc) {
  DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
  db_set_instance_xerr(record);
  return db_status_of_diag(&record, DB_DIAG_TABLE_MISSING, GVB_DBMS_ERROR);
}

// Allocates a statement and executes the text with 64-bit parameters: the CLI's return (success
// with information as success); *statement stays null when none could be allocated.
SQLRETURN execute(const std::string& text, std::vector<int64_t>& params, SQLHSTMT* statement) {
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), statement);
  if (rc != SQL_SUCCESS) {
    *statement = nullptr;
    return rc;
  }
  for (size_t i = 0; i < params.size() && rc == SQL_SUCCESS; ++i)
    rc = SQLBindParameter(*statement, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0,
                          0, &params[i], 0, nullptr);
  if (rc == SQL_SUCCESS)
    rc = SQLExecDirect(*statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  return rc == SQL_SUCCESS_WITH_INFO ? SQL_SUCCESS : rc;
}

// Runs the statement with 64-bit parameters; with `out`, reads its one row of 64-bit values
// (a NULL reads 0). 0, -37 (a relation is missing) or -51, the detail in the instance's record.
int run(const std::string& text, std::vector<int64_t> params = {}, std::vector<int64_t>* out = nullptr) {
  SQLHSTMT statement = nullptr;
  SQLRETURN rc = execute(text, params, &statement);
  if (!statement) return failed(nullptr, rc);
  std::vector<SQLLEN> indicators(out ? out->size() : 0);
  for (size_t i = 0; out && i < out->size() && rc == SQL_SUCCESS; ++i)
    rc = SQLBindCol(statement, static_cast<SQLUSMALLINT>(i + 1), SQL_C_SBIGINT, &(*out)[i], 0, &indicators[i]);
  if (out && rc == SQL_SUCCESS) rc = SQLFetch(statement);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    const int status = failed(&statement, rc);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return status;
  }
  for (size_t i = 0; out && i < out->size(); ++i)
    if (indicators[i] == SQL_NULL_DATA) (*out)[i] = 0;
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  return 0;
}

// Draws `count` more values of the sequence: the last one, which is at least count steps above
// every value drawn before this statement began.
int draw_more(const std::string& sequence, int64_t count, int64_t* last) {
  std::vector<int64_t> row(1);
  const int status = run("SELECT max(nextval('" + sequence + "')) FROM generate_series(CAST(1 AS BIGINT), ?)",
                         {count}, &row);
  if (status == 0) *last = row[0];
  return status;
}

// Takes the sequence past floor when value (its last draw) is not above it.
int past_floor(const std::string& sequence, int64_t floor, int64_t step, int64_t* value) {
  if (*value > floor) return 0;
  const int64_t draws = (floor - *value) / step + 1;
  if (draws > kMostDrawsPastFloor) return kUsedUp;
  return draw_more(sequence, draws, value);
}

std::string rowid_sequence(const REGISTRATION* r) {
  return std::string(r->owner) + ".gvb_rowids_" + std::to_string(r->registration_id);
}

std::string owner_table(const REGISTRATION* r) { return std::string(r->owner) + "." + r->table_name; }

// The owned sequence's qualified name, or "" for an owner or kind that cannot name one.
std::string owned_sequence(int kind, const char* owner, int32_t object) {
  static const char* const kPrefixes[DB_OWNED_KINDS] = {"gvb_fids_", "gvb_rasterids_", "gvb_bandids_"};
  if (kind < 0 || kind >= DB_OWNED_KINDS || !owner || !*owner || object < 1 || db_check_sql_names({owner}) != 0)
    return "";
  return std::string(owner) + "." + kPrefixes[kind] + std::to_string(object);
}

// The ids one value of a kind's sequence stands for.
int64_t owned_block(int kind) { return kind == DB_OWNED_FEATURES ? DB_FEATURE_ID_BLOCK : 1; }

// Runs the query with 64-bit parameters and appends its one column of 64-bit values, every row.
int run_rows(const std::string& text, std::vector<int64_t> params, std::vector<int64_t>* values) {
  SQLHSTMT statement = nullptr;
  SQLRETURN rc = execute(text, params, &statement);
  if (!statement) return failed(nullptr, rc);
  int64_t value = 0;
  SQLLEN indicator = 0;
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement, 1, SQL_C_SBIGINT, &value, 0, &indicator);
  while (rc == SQL_SUCCESS && (rc = SQLFetch(statement)) == SQL_SUCCESS)
    if (indicator != SQL_NULL_DATA) values->push_back(value);
  if (rc != SQL_NO_DATA) {
    const int status = failed(&statement, rc);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return status;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  return 0;
}

// Lets the roles other than the owner that may insert into the table (PUBLIC included) draw
// from the sequence, as its ACL stands now. 0, -51.
int grant_to_inserters(const std::string& sequence, const std::string& table) {
  const std::string grantees =
      "SELECT DISTINCT CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(g.rolname) END FROM pg_catalog.pg_class c "
      "CROSS JOIN LATERAL aclexplode(c.relacl) a LEFT JOIN pg_catalog.pg_roles g ON g.oid = a.grantee WHERE c.oid = "
      "to_regclass('" + table + "') AND a.privilege_type = 'INSERT' AND a.grantee <> c.relowner";
  SQLHSTMT statement = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement);
  if (rc == SQL_SUCCESS)
    rc = SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(grantees.c_str())), SQL_NTS);
  char grantee[130] = {0};
  SQLLEN indicator = 0;
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement, 1, SQL_C_CHAR, grantee, sizeof grantee, &indicator);
  std::vector<std::string> names;
  while (rc == SQL_SUCCESS && (rc = SQLFetch(statement)) == SQL_SUCCESS)
    if (indicator != SQL_NULL_DATA) names.emplace_back(grantee);
  if (rc != SQL_NO_DATA) {
    failed(&statement, rc);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return GVB_DBMS_ERROR;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  for (const std::string& name : names)
    if (run("GRANT USAGE ON SEQUENCE " + sequence + " TO " + name) != 0) return GVB_DBMS_ERROR;
  return 0;
}

// Lets the user (a role name, or PUBLIC) draw from the sequence (grant 1) or no longer (0);
// nothing when the sequence is missing. 0, -322, -51.
int grant_usage(const std::string& sequence, const char* user, int grant) {
  const bool everybody = user && strcasecmp(user, "PUBLIC") == 0;
  if (!everybody && (!user || db_check_sql_names({user}) != 0)) return DB_NOT_AN_IDENTIFIER;
  std::vector<int64_t> row(1);
  if (run("SELECT CASE WHEN to_regclass('" + sequence + "') IS NULL THEN 0 ELSE 1 END", {}, &row) != 0)
    return GVB_DBMS_ERROR;
  if (row[0] == 0) return 0;
  const std::string grantee = everybody ? "PUBLIC" : user;
  const std::string text = grant ? "GRANT USAGE ON SEQUENCE " + sequence + " TO " + grantee
                                 : "REVOKE USAGE ON SEQUENCE " + sequence + " FROM " + grantee;
  return run(text) == 0 ? 0 : GVB_DBMS_ERROR;
}

}  // namespace

extern "C" {

int db_ids_create(DB_INSTANCE* instance) {
  // Only what is missing is made: a user who may not create in gvb finds them there.
  const int present = db_ids_exist(instance);
  if (present != -1) return present;
  for (const Counter& c : kCounters) {
    const std::string name = c.sequence;
    // Values in the order drawn (no cache per session), from 1 on.
    int status = run("CREATE SEQUENCE IF NOT EXISTS " + name + " AS BIGINT MINVALUE 0 START WITH 1 CACHE 1");
    if (status == 0) status = run("GRANT USAGE ON SEQUENCE " + name + " TO PUBLIC");
    if (status != 0) {
      db_rollback();
      return GVB_DBMS_ERROR;
    }
  }
  return db_commit() == SQL_SUCCESS ? 0 : GVB_DBMS_ERROR;
}

int db_ids_exist(DB_INSTANCE*) {
  std::string text = "SELECT count(*) FROM pg_catalog.pg_class WHERE relkind = 'S' AND oid IN (";
  for (int kind = 0; kind < DB_IDS_KINDS; ++kind)
    text += std::string(kind ? ", " : "") + "to_regclass('" + kCounters[kind].sequence + "')";
  std::vector<int64_t> row(1);
  const int status = run(text + ")", {}, &row);
  if (status != 0) return GVB_DBMS_ERROR;
  return row[0] == DB_IDS_KINDS ? 0 : -1;
}

int db_ids_draw(int kind, int64_t floor, int64_t* value) {
  *value = 0;
  if (kind < 0 || kind >= DB_IDS_KINDS) return GVB_INVALID_PARAM_VALUE;
  const std::string sequence = kCounters[kind].sequence;
  std::vector<int64_t> row(1);
  int status = run("SELECT nextval('" + sequence + "')", {}, &row);
  if (status != 0) return status == DB_TABLE_NOEXIST ? GVB_DBMS_ERROR : status;
  int64_t drawn = row[0];
  if ((status = past_floor(sequence, floor < 0 ? 0 : floor, 1, &drawn)) != 0) return status;
  *value = drawn;
  return 0;
}

int db_ids_next(int kind, int32_t* id) {
  *id = 0;
  if (kind < 0 || kind >= DB_IDS_KINDS || !kCounters[kind].table) return GVB_INVALID_PARAM_VALUE;
  const Counter& c = kCounters[kind];
  // The draw and the catalogue's largest id in one round trip.
  std::vector<int64_t> row(2);
  int status = run(std::string("SELECT nextval('") + c.sequence + "'), (SELECT max(" + c.column + ") FROM " + c.table +
                       ")",
                   {}, &row);
  if (status != 0) return status == DB_TABLE_NOEXIST ? GVB_DBMS_ERROR : status;
  int64_t drawn = row[0];
  if ((status = past_floor(c.sequence, row[1], 1, &drawn)) != 0) return status;
  if (drawn > INT32_MAX) return kUsedUp;
  *id = static_cast<int32_t>(drawn);
  return 0;
}

int db_rowids_reset(const REGISTRATION* r, int64_t first) {
  if (int status = db_check_registration_names(r, false)) return status;
  const std::string sequence = rowid_sequence(r);
  const int64_t before = (first < 1 ? 1 : first) - 1;
  // Values are the last ids of blocks; the next block begins after the value set.
  int status = run("CREATE SEQUENCE IF NOT EXISTS " + sequence + " AS BIGINT INCREMENT BY " +
                   std::to_string(DB_ROWID_BLOCK) + " MINVALUE 0 CACHE 1");
  if (status == 0) status = run("SELECT setval('" + sequence + "', ?)", {before});
  if (status != 0) return GVB_DBMS_ERROR;
  // Whoever may insert into the table draws its row ids.
  return grant_to_inserters(sequence, owner_table(r));
}

int db_rowids_draw(const REGISTRATION* r, int64_t floor, int64_t blocks, int64_t* first, int64_t* last) {
  *first = *last = 0;
  if (int status = db_check_registration_names(r, false)) return status;
  const std::string sequence = rowid_sequence(r);
  std::vector<int64_t> row(1);
  int status = run("SELECT nextval('" + sequence + "')", {}, &row);
  if (status != 0) return status;
  int64_t drawn = row[0];
  // The block's first id (DB_ROWID_BLOCK - 1 below its last) must reach the floor.
  const int64_t first_wanted = floor < 1 ? 1 : floor;
  if ((status = past_floor(sequence, first_wanted + DB_ROWID_BLOCK - 2, DB_ROWID_BLOCK, &drawn)) != 0) return status;
  *first = drawn - DB_ROWID_BLOCK + 1;
  *last = drawn;
  if (blocks > 1) {
    // The blocks after it, kept when nobody drew between them (else the first block alone).
    std::vector<int64_t> run_ends(2);
    status = run("SELECT min(v), max(v) FROM (SELECT nextval('" + sequence +
                     "') AS v FROM generate_series(CAST(1 AS BIGINT), ?)) AS more",
                 {blocks - 1}, &run_ends);
    if (status != 0) return status;
    if (run_ends[0] == drawn + DB_ROWID_BLOCK && run_ends[1] - run_ends[0] == (blocks - 2) * DB_ROWID_BLOCK)
      *last = run_ends[1];
  }
  if (*last > INT32_MAX) return kUsedUp;
  return 0;
}

int db_rowids_drop(const REGISTRATION* r) {
  if (int status = db_check_registration_names(r, false)) return status;
  return run("DROP SEQUENCE IF EXISTS " + rowid_sequence(r)) == 0 ? 0 : GVB_DBMS_ERROR;
}

int db_rowids_grant(const REGISTRATION* r, const char* user, int grant) {
  if (int status = db_check_registration_names(r, false)) return status;
  return grant_usage(rowid_sequence(r), user, grant);
}

int db_owned_ids_reset(int kind, const char* owner, const char* table, int32_t object, int64_t next) {
  const std::string sequence = owned_sequence(kind, owner, object);
  if (sequence.empty() || !table || db_check_sql_names({table}) != 0) return DB_NOT_AN_IDENTIFIER;
  // Values are the last ids of blocks; the next block begins after the value set.
  int status = run("CREATE SEQUENCE IF NOT EXISTS " + sequence + " AS BIGINT INCREMENT BY " +
                   std::to_string(owned_block(kind)) + " MINVALUE 0 CACHE 1");
  if (status == 0) status = run("SELECT setval('" + sequence + "', ?)", {(next < 1 ? 1 : next) - 1});
  // Whoever may insert into the table draws its ids.
  if (status == 0) status = grant_to_inserters(sequence, std::string(owner) + "." + table);
  return status == 0 ? 0 : GVB_DBMS_ERROR;
}

int db_owned_ids_draw(int kind, const char* owner, int32_t object, int64_t floor, int32_t count, int64_t* ids) {
  const std::string sequence = owned_sequence(kind, owner, object);
  if (sequence.empty()) return DB_NOT_AN_IDENTIFIER;
  const int64_t block = owned_block(kind);
  if (count < 1 || count % block != 0) return GVB_INVALID_PARAM_VALUE;
  const int64_t blocks = count / block;
  const std::string draw = "SELECT nextval('" + sequence + "') FROM generate_series(CAST(1 AS BIGINT), ?)";
  std::vector<int64_t> ends;
  int status = run_rows(draw, {blocks}, &ends);
  if (status != 0) return status;
  if (ends.size() != static_cast<size_t>(blocks)) return GVB_DBMS_ERROR;
  std::sort(ends.begin(), ends.end());
  if (ends.front() - block + 1 <= floor) {
    // Rows stored with ids of their own lie ahead: the sequence is taken past them (its value
    // then ends the first block above floor), and the other blocks come after.
    int64_t last = ends.back();
    if ((status = past_floor(sequence, floor + block - 1, block, &last)) != 0) return status;
    ends.assign(1, last);
    if (blocks > 1 && (status = run_rows(draw, {blocks - 1}, &ends)) != 0) return status;
    if (ends.size() != static_cast<size_t>(blocks)) return GVB_DBMS_ERROR;
    std::sort(ends.begin(), ends.end());
  }
  if (ends.back() > INT32_MAX) return kUsedUp;
  for (const int64_t end : ends)
    for (int64_t id = end - block + 1; id <= end; ++id) *ids++ = id;
  return 0;
}

int db_owned_ids_grant(int kind, const char* owner, int32_t object, const char* user, int grant) {
  const std::string sequence = owned_sequence(kind, owner, object);
  if (sequence.empty()) return DB_NOT_AN_IDENTIFIER;
  return grant_usage(sequence, user, grant);
}

int db_owned_ids_drop(int kind, const char* owner, int32_t object) {
  const std::string sequence = owned_sequence(kind, owner, object);
  if (sequence.empty()) return DB_NOT_AN_IDENTIFIER;
  return run("DROP SEQUENCE IF EXISTS " + sequence) == 0 ? 0 : GVB_DBMS_ERROR;
}

}  // extern "C"
