// The instance's id sequences, the ids of users' objects, and the routines that alone draw them.
#include "svrsys/db_ids.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "svrsys/db_connection.h"
#include "svrsys/db_core.h"
#include "svrsys/db_instance.h"
#include "svrsys/shm/sm_ids.h"
#include "system/gvb_status.h"

namespace {

constexpr int kMissing = -1;

const char* const kSequences[DB_IDS_KINDS] = {"gvb.gvb_state_ids",   "gvb.gvb_version_ids",      "gvb.gvb_locator_ids",
                                              "gvb.gvb_metadata_ids", "gvb.gvb_layer_ids",       "gvb.gvb_rastercolumn_ids",
                                              "gvb.gvb_registration_ids"};
constexpr int kCounters = DB_IDS_METADATA + 1;  // the kinds before it are counters, the rest slots

// The ids one value of an owned kind's sequence stands for: rows and features are drawn in
// batches (a connection that inserts one row takes a block or two of them), rasters and bands
// one a creation.
constexpr int kUnits[DB_OWNED_KINDS] = {4, 16, 1, 1};

// The routines' text. Each body is a single-quoted literal (the CLI reads no dollar quotes);
// quoted() doubles its quotes. The routines read only qualified names under a pinned search
// path. Kinds of owned ids: 0 rows, 1 features, 2 rasters, 3 bands; a lock that is not granted
// in time is refused as the object's being in use (55006), never as a lock time-out, which
// would end the caller's whole unit of work.
std::string quoted(const std::string& body) {
  std::string out = "'";
  for (const char c : body) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string unit_array() {
  std::string out = "ARRAY[";
  for (int kind = 0; kind < DB_OWNED_KINDS; ++kind) out += (kind ? ", " : "") + std::to_string(kUnits[kind]);
  return out + "]";
}

constexpr const char* kPinned = " SET search_path = pg_catalog, pg_temp AS ";

// The administrator's mark that his upkeep of the objects' guards left something over.
constexpr const char* kUpkeepWanted = "gvb.gvb_upkeep_wanted";

// The bound of a routine's lock wait in a session that sets none (a server's session sets its
// request's), as the CLI's server side takes it.
constexpr const char* kLockWaitBound = "5s";

// A counter's sequence s, its catalogue table t and id column c, by kind (the declarations of
// the counters' routines).
constexpr const char* kCounterOfKind = R"(  s regclass := to_regclass((ARRAY['gvb.gvb_state_ids', 'gvb.gvb_version_ids', 'gvb.gvb_locator_ids',
                                   'gvb.gvb_metadata_ids'])[kind + 1]);
  t text := (ARRAY['gvb.states', 'gvb.versions', 'gvb.locators', 'gvb.metadata'])[kind + 1];
  c text := (ARRAY['state_id', 'version_id', 'locator_id', 'record_id'])[kind + 1];
)";

// The statements that make the routines and their rights, in order.
std::vector<std::string> routine_statements() {
  const std::string units = unit_array();
  std::vector<std::string> s;
  // Earlier forms: the draw and give-back of plpgsql with a floor its caller chose and a seal of
  // the last draw (the module's compiled gvbcli.draw_ids and gvbcli.return_ids replace them),
  // and routines that took a floor, a first id or a count of their caller's.
  for (const char* gone : {"gvb.gvb_draw_ids(INTEGER, INTEGER, INTEGER, BIGINT)",
                           "gvb.gvb_return_ids(INTEGER, INTEGER, BIGINT)", "gvb.gvb_ids_seal(REGCLASS, BIGINT, BIGINT)",
                           "gvb.gvb_restart_ids(INTEGER, INTEGER, BIGINT, BOOLEAN)",
                           "gvb.gvb_draw_number(INTEGER, BIGINT)", "gvb.gvb_raise_ids(INTEGER, BIGINT)"})
    s.push_back(std::string("DROP FUNCTION IF EXISTS ") + gone);
  s.push_back("DROP TABLE IF EXISTS gvb.ids_seal");
  // The table that holds an object's ids, as the catalogue names it (plain names, folded).
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_owned_table(kind INTEGER, object INTEGER) RETURNS OID LANGUAGE sql "
                  "STABLE") +
              kPinned + quoted(R"(
  SELECT c.oid FROM (SELECT owner, table_name FROM gvb.table_registry WHERE kind = 0 AND registration_id = object
                     UNION ALL SELECT owner, table_name FROM gvb.layers WHERE kind = 1 AND layer_id = object
                     UNION ALL SELECT owner, table_name FROM gvb.raster_columns
                                WHERE kind IN (2, 3) AND rastercolumn_id = object) o
    JOIN pg_catalog.pg_namespace n ON n.nspname = lower(o.owner COLLATE ucs_basic)
    JOIN pg_catalog.pg_class c ON c.relnamespace = n.oid AND c.relname = lower(o.table_name COLLATE ucs_basic)
   LIMIT 1)"));
  // An object's sequence; with first, made when missing so that its first block begins there.
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_owned_sequence(kind INTEGER, object INTEGER, first BIGINT) RETURNS "
                  "REGCLASS LANGUAGE plpgsql VOLATILE") +
              kPinned + quoted(R"(
DECLARE
  name text := (ARRAY['gvb_rowids_', 'gvb_fids_', 'gvb_rasterids_', 'gvb_bandids_'])[kind + 1] || object;
  unit integer := ()" + units + R"()[kind + 1];
  s regclass := to_regclass('gvb.' || name);
BEGIN
  -- the source alone: what users other than the owner hold of it is counted in shared memory
  IF first IS NOT NULL AND unit IS NOT NULL AND s IS NULL THEN
    BEGIN
      EXECUTE format('CREATE SEQUENCE gvb.%I AS bigint INCREMENT BY %s MINVALUE 0 START WITH %s CACHE 1', name, unit,
                     greatest(first, 1) + unit - 1);
    EXCEPTION WHEN duplicate_table OR unique_violation THEN
      NULL;  -- made by another session at the same moment
    END;
    s := to_regclass('gvb.' || name);
  END IF;
  RETURN s;
END)"));
  // An object's ids start again at its minimum id (as the catalogue holds it) when the caller's
  // transaction commits (a creation, a truncation, a raised minimum id, another row-id column):
  // the draws keep above what its tables hold by themselves. A restart is what a truncation does:
  // the administrator's own session, the table owner's, or of a user who may truncate the table
  // (not one who may only update it); inside the administrator's maintenance the caller is the
  // table's owner, never the administrator. It waits for another session's draw or rows of the
  // ids within the session's own bound (a server's: what is left of its request's), else within
  // kLockWaitSeconds, never without one: a setting anew that waits holds up every draw behind it.
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_restart_ids(kind INTEGER, object INTEGER) RETURNS INTEGER "
                  "LANGUAGE plpgsql VOLATILE SECURITY DEFINER") +
              kPinned + quoted(R"(
DECLARE
  unit constant integer := ()" + units + R"()[kind + 1];
  t oid := gvb.gvb_owned_table(kind, object);
  caller oid := gvbcli.calling_role();
  first bigint := greatest(coalesce(CASE kind
    WHEN 0 THEN (SELECT minimum_id FROM gvb.table_registry WHERE registration_id = object)
    WHEN 1 THEN (SELECT minimum_id FROM gvb.layers WHERE layer_id = object)
    WHEN 2 THEN (SELECT minimum_id FROM gvb.raster_columns WHERE rastercolumn_id = object) END, 1), 1);
  s regclass;
  caller_bound constant text := pg_catalog.current_setting('lock_timeout');
  bound constant text := CASE caller_bound WHEN '0' THEN ')" + kLockWaitBound + R"(' ELSE caller_bound END;
BEGIN
  IF unit IS NULL OR t IS NULL THEN
    RAISE EXCEPTION 'no table holds ids of kind % of object %', kind, object USING ERRCODE = '42704';
  END IF;
  IF NOT (caller = (SELECT oid FROM pg_catalog.pg_roles WHERE rolname = current_user)
          OR pg_catalog.pg_has_role(caller, (SELECT relowner FROM pg_catalog.pg_class WHERE oid = t), 'USAGE')
          OR pg_catalog.has_table_privilege(caller, t, 'TRUNCATE')) THEN
    RAISE EXCEPTION 'permission denied to set the ids of table % anew: it takes the right to truncate it',
      t::regclass USING ERRCODE = '42501';
  END IF;
  s := gvb.gvb_owned_sequence(kind, object, NULL);
  IF s IS NULL THEN
    PERFORM gvb.gvb_owned_sequence(kind, object, first);
    RETURN 0;
  END IF;
  IF caller_bound = '0' THEN
    PERFORM pg_catalog.set_config('lock_timeout', bound, true);
  END IF;
  EXECUTE 'ALTER SEQUENCE ' || s || ' RESTART WITH ' || (first + unit - 1);
  IF caller_bound = '0' THEN
    PERFORM pg_catalog.set_config('lock_timeout', caller_bound, true);
  END IF;
  RETURN 0;
EXCEPTION WHEN lock_not_available THEN
  RAISE EXCEPTION 'The table % is in use by another connection: its ids were not set anew within %.',
    t::regclass, bound USING ERRCODE = '55006';
END)"));
  // The sequence of an object the catalogue no longer holds goes, and an older build's count of
  // others' draws beside it, within the same bound.
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_drop_ids(kind INTEGER, object INTEGER) RETURNS INTEGER LANGUAGE "
                  "plpgsql VOLATILE SECURITY DEFINER") +
              kPinned + quoted(R"(
DECLARE
  s regclass := gvb.gvb_owned_sequence(kind, object, NULL);
  others regclass := to_regclass('gvb.gvb_others_' ||
                                 (ARRAY['rowids_', 'fids_', 'rasterids_', 'bandids_'])[kind + 1] || object);
  held boolean := CASE kind
    WHEN 0 THEN EXISTS (SELECT 1 FROM gvb.table_registry WHERE registration_id = object AND object_flags & 2 <> 0)
    WHEN 1 THEN EXISTS (SELECT 1 FROM gvb.layers WHERE layer_id = object)
    ELSE EXISTS (SELECT 1 FROM gvb.raster_columns WHERE rastercolumn_id = object) END;
  caller_bound constant text := pg_catalog.current_setting('lock_timeout');
BEGIN
  IF held THEN
    RETURN 0;
  END IF;
  IF caller_bound = '0' THEN
    PERFORM pg_catalog.set_config('lock_timeout', ')" + std::string(kLockWaitBound) + R"(', true);
  END IF;
  IF s IS NOT NULL THEN
    EXECUTE 'DROP SEQUENCE ' || s;
  END IF;
  IF others IS NOT NULL THEN
    EXECUTE 'DROP SEQUENCE ' || others;
  END IF;
  IF caller_bound = '0' THEN
    PERFORM pg_catalog.set_config('lock_timeout', caller_bound, true);
  END IF;
  RETURN 0;
EXCEPTION WHEN lock_not_available THEN
  RAISE EXCEPTION 'the ids of kind % of object % are in use by another session', kind, object USING ERRCODE = '55006';
END)"));
  // Where the search for a free layer, raster-column or registration number begins: above the
  // highest number the catalogue holds.
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_draw_number(kind INTEGER) RETURNS BIGINT LANGUAGE "
                  "plpgsql VOLATILE SECURITY DEFINER") +
              kPinned + quoted(R"(
DECLARE
  s regclass := to_regclass((ARRAY['gvb.gvb_layer_ids', 'gvb.gvb_rastercolumn_ids', 'gvb.gvb_registration_ids'])[kind - 3]);
  floor bigint;
  v bigint;
BEGIN
  IF s IS NULL THEN
    RAISE EXCEPTION 'no slot numbers of kind %', kind USING ERRCODE = '22023';
  END IF;
  floor := coalesce(CASE kind WHEN 4 THEN (SELECT max(layer_id) FROM gvb.layers)
                              WHEN 5 THEN (SELECT max(rastercolumn_id) FROM gvb.raster_columns)
                              ELSE (SELECT max(registration_id) FROM gvb.table_registry) END, 0);
  v := nextval(s);
  IF v <= floor AND floor - v < 100000 THEN
    SELECT max(nextval(s)) INTO v FROM generate_series(1, floor - v + 1);
  END IF;
  RETURN v;
END)"));
  // The next id of a counter that no stored row holds: ids stored ahead of the sequence (an
  // older build's, the administrator's own) are stepped over, never taken as a floor.
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_next_id(kind INTEGER) RETURNS INTEGER LANGUAGE plpgsql VOLATILE "
                  "SECURITY DEFINER") +
              kPinned + quoted(std::string("\nDECLARE\n") + kCounterOfKind + R"(  v bigint;
  free bigint;
  taken boolean;
BEGIN
  IF s IS NULL THEN
    RAISE EXCEPTION 'no id counter of kind %', kind USING ERRCODE = '22023';
  END IF;
  FOR attempt IN 1..10 LOOP
    v := nextval(s);
    IF v > 2147483647 THEN
      RAISE EXCEPTION 'the ids of % are used up', c USING ERRCODE = '2200H';
    END IF;
    EXECUTE format('SELECT EXISTS (SELECT 1 FROM %s WHERE %I = $1)', t, c) INTO taken USING v;
    IF NOT taken THEN
      RETURN v;
    END IF;
    -- the first free id after the stored run that holds v
    EXECUTE format('SELECT min(a.%1$I) + 1 FROM %2$s a WHERE a.%1$I >= $1 AND NOT EXISTS '
                   '(SELECT 1 FROM %2$s b WHERE b.%1$I = a.%1$I + 1)', c, t) INTO free USING v;
    IF free - v > 1000000 THEN
      RAISE EXCEPTION 'stored % lie too far ahead of their sequence', c USING ERRCODE = '2200H';
    END IF;
    IF free - v > 1 THEN
      PERFORM max(nextval(s)) FROM generate_series(1, free - v - 1);
    END IF;
  END LOOP;
  RAISE EXCEPTION 'no free % found', c USING ERRCODE = '2200H';
END)"));
  // A counter taken up to the largest id the catalogue holds (a seed of an instance's counters),
  // never further.
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_raise_ids(kind INTEGER) RETURNS INTEGER LANGUAGE plpgsql "
                  "VOLATILE SECURITY DEFINER") +
              kPinned + quoted(std::string("\nDECLARE\n") + kCounterOfKind + R"(  stored bigint;
  last bigint;
BEGIN
  IF s IS NULL THEN
    RAISE EXCEPTION 'no id counter of kind %', kind USING ERRCODE = '22023';
  END IF;
  EXECUTE format('SELECT max(%I) FROM %s', c, t) INTO stored;
  EXECUTE 'SELECT CASE WHEN is_called THEN last_value ELSE last_value - 1 END FROM ' || s INTO last;
  IF stored > last AND stored - last <= 1000000 THEN
    PERFORM max(nextval(s)) FROM generate_series(1, stored - last);
  END IF;
  RETURN 0;
END)"));
  // The sources an object of an older build, or one made outside the system, lacks: made at a
  // server's start and committed at once, so that no connection's first draw makes one that
  // another connection's draw then waits for. Each begins at 1; the draws keep above the ids the
  // object holds. An object whose table is gone gets none: nobody draws for it.
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_make_missing_ids() RETURNS INTEGER LANGUAGE sql VOLATILE SECURITY "
                  "DEFINER SET lock_timeout = '2s'") +
              kPinned + quoted(R"(
  SELECT CAST(count(gvb.gvb_owned_sequence(x.kind, x.object, 1)) AS integer)
    FROM (SELECT 0 AS kind, registration_id AS object FROM gvb.table_registry WHERE object_flags & 2 <> 0
          UNION ALL SELECT 1, layer_id FROM gvb.layers
          UNION ALL SELECT 2, rastercolumn_id FROM gvb.raster_columns
          UNION ALL SELECT 3, rastercolumn_id FROM gvb.raster_columns) x
   WHERE to_regclass('gvb.gvb_' || (ARRAY['rowids_', 'fids_', 'rasterids_', 'bandids_'])[x.kind + 1] || x.object)
           IS NULL  -- sources alone
     AND gvb.gvb_owned_table(x.kind, x.object) IS NOT NULL  -- of objects whose table is there
)"));
  // An older build's counts of others' draws beside the sources go (the draws count in shared
  // memory now); every name qualified, as in the routines.
  s.push_back("DO " + quoted(R"(
DECLARE
  c pg_catalog.regclass;
BEGIN
  FOR c IN SELECT oid FROM pg_catalog.pg_class WHERE relnamespace OPERATOR(pg_catalog.=) 'gvb'::pg_catalog.regnamespace
             AND relkind OPERATOR(pg_catalog.=) 'S' AND pg_catalog.starts_with(relname::pg_catalog.text, 'gvb_others_')
  LOOP
    EXECUTE 'DROP SEQUENCE IF EXISTS ' || c;
  END LOOP;
END)"));
  // The guards (gvbcli.ids_stored_ok) of the columns whose ids the system hands out, added where
  // they are missing, by the administrator's own session for every object (as each table's
  // owner; a user's objects get theirs when they are made). A table another session holds is
  // left for another time. An object whose table is gone (its owner dropped or renamed it in
  // SQL) has nothing to guard: its id source goes, unless another session holds it (then it is
  // left for another time), and the object counts no more; its catalogue rows are not the
  // upkeep's and stay. The
  // table is looked up under its owner's schema, and the source by the object's number alone.
  // The number of objects left over (0 in anybody else's session).
  s.push_back(std::string("CREATE OR REPLACE FUNCTION gvb.gvb_guard_missing_ids() RETURNS INTEGER LANGUAGE plpgsql "
                          "VOLATILE") +
              kPinned + quoted(R"(
DECLARE
  x record;
  left_over integer := 0;
  left_source regclass;
  caller_bound constant text := pg_catalog.current_setting('lock_timeout');
BEGIN
  IF gvbcli.calling_role() IS DISTINCT FROM (SELECT oid FROM pg_catalog.pg_roles WHERE rolname = 'gvb') THEN
    RETURN 0;
  END IF;
  FOR x IN SELECT 0 AS kind, registration_id AS object FROM gvb.table_registry WHERE object_flags & 2 <> 0
           UNION ALL SELECT 1, layer_id FROM gvb.layers
           UNION ALL SELECT 2, rastercolumn_id FROM gvb.raster_columns
           UNION ALL SELECT 3, rastercolumn_id FROM gvb.raster_columns LOOP
    IF gvb.gvb_owned_table(x.kind, x.object) IS NULL THEN
      -- its table is gone: what is left of it goes, taking no lock another session holds
      BEGIN
        left_source := gvb.gvb_owned_sequence(x.kind, x.object, NULL);
        IF left_source IS NOT NULL THEN
          PERFORM pg_catalog.set_config('lock_timeout', '1ms', true);
          EXECUTE 'DROP SEQUENCE ' || left_source;
          PERFORM pg_catalog.set_config('lock_timeout', caller_bound, true);
        END IF;
      EXCEPTION WHEN lock_not_available THEN
        left_over := left_over + 1;  -- another session holds it: a later pass
      WHEN OTHERS THEN
        NULL;  -- kept by what depends on it (nothing is dropped with it): tried at the next start
      END;
      CONTINUE;
    END IF;
    BEGIN
      IF NOT gvbcli.guard_ids(x.kind, x.object) THEN
        left_over := left_over + 1;
      END IF;
    EXCEPTION WHEN OTHERS THEN
      left_over := left_over + 1;
    END;
  END LOOP;
  RETURN left_over;
END)"));
  // Whether the administrator's upkeep of the objects' guards is wanted at the next connection
  // of his: 1 until a pass left nothing over (each instance start passes anyway).
  s.push_back(std::string("CREATE SEQUENCE IF NOT EXISTS ") + kUpkeepWanted +
              " AS bigint MINVALUE 0 MAXVALUE 1 START WITH 1 NO CYCLE");
  s.push_back(std::string("REVOKE ALL ON SEQUENCE ") + kUpkeepWanted + " FROM PUBLIC");
  // An earlier form let any connection that could not guard an object it made ask for a pass:
  // an object is now stored with its guards or not at all, and the mark is the pass's own.
  s.push_back("DROP FUNCTION IF EXISTS gvb.gvb_want_upkeep()");
  // Rights: the helpers are the routines' own; the counters are drawn by the catalogue
  // procedures (and the administrator) alone.
  for (const char* helper : {"gvb.gvb_owned_table(INTEGER, INTEGER)",
                             "gvb.gvb_owned_sequence(INTEGER, INTEGER, BIGINT)", "gvb.gvb_next_id(INTEGER)"})
    s.push_back(std::string("REVOKE EXECUTE ON FUNCTION ") + helper + " FROM PUBLIC");
  s.push_back("GRANT EXECUTE ON FUNCTION gvb.gvb_next_id(INTEGER) TO gvb_catalogue");
  return s;
}

// The newest routine's signature: an instance without it was made by an older build.
constexpr const char* kNewestRoutine = "gvb.gvb_guard_missing_ids()";

// Routines whose body an older build wrote otherwise, each with a text only the current body
// holds: an instance of that build gets the current bodies at the administrator's next start.
constexpr struct {
  const char* routine;
  const char* current;
} kCurrentBodies[] = {
    {"gvb.gvb_restart_ids(integer,integer)", "gvbcli.calling_role()"},
    {"gvb.gvb_restart_ids(integer,integer)", "the right to truncate it"},
    {"gvb.gvb_restart_ids(integer,integer)", "caller_bound"},
    {"gvb.gvb_drop_ids(integer,integer)", "caller_bound"},
    {"gvb.gvb_guard_missing_ids()", "gvbcli.calling_role()"},
    {"gvb.gvb_owned_sequence(integer,integer,bigint)", "the source alone"},
    {"gvb.gvb_make_missing_ids()", "sources alone"},
    {"gvb.gvb_drop_ids(integer,integer)", "gvb_others_"},
    {"gvb.gvb_owned_table(integer,integer)", "COLLATE ucs_basic"},
    {"gvb.gvb_guard_missing_ids()", "its table is gone"},
    {"gvb.gvb_make_missing_ids()", "of objects whose table is there"},
};

// An instance whose sources are all there but whose routines an older build wrote.
constexpr int kOlderRoutines = -2;

// A failed statement: its record in the instance's error record, its status (the families a
// caller names mapped through the one table: a refused right, the ids of a kind used up).
int failed(SQLHSTMT* statement, SQLRETURN rc, unsigned families = 0) {
  DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
  db_set_instance_xerr(record);
  if (std::strcmp(record.sqlstate, "22023") == 0) return GVB_INVALID_PARAM_VALUE;
  return db_status_of_diag(&record, DB_DIAG_NO_PERMISSION | families, GVB_DBMS_ERROR);
}

// The families of a draw's failure for an owned kind: a raster column's raster and band ids
// used up have statuses of their own.
unsigned families_of(int kind) {
  return kind == DB_OWNED_RASTERS ? DB_DIAG_RASTER_IDS : kind == DB_OWNED_BANDS ? DB_DIAG_BAND_IDS : 0;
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

// Runs the query with 64-bit parameters and appends its first column's values, every row (a
// NULL reads 0); with a single row expected, `values` has one. 0 or the failure's status, the
// detail in the instance's record.
int run(const std::string& text, std::vector<int64_t> params = {}, std::vector<int64_t>* values = nullptr,
        unsigned families = 0) {
  SQLHSTMT statement = nullptr;
  SQLRETURN rc = execute(text, params, &statement);
  if (!statement) return failed(nullptr, rc, families);
  int64_t value = 0;
  SQLLEN indicator = 0;
  if (values && rc == SQL_SUCCESS) rc = SQLBindCol(statement, 1, SQL_C_SBIGINT, &value, 0, &indicator);
  while (values && rc == SQL_SUCCESS && (rc = SQLFetch(statement)) == SQL_SUCCESS)
    values->push_back(indicator == SQL_NULL_DATA ? 0 : value);
  if (rc != SQL_SUCCESS && rc != SQL_NO_DATA) {  // a change that touched no row is no failure
    const int status = failed(&statement, rc, families);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return status;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  return 0;
}

// One value of a one-row query.
int run_one(const std::string& text, std::vector<int64_t> params, int64_t* value, unsigned families = 0) {
  std::vector<int64_t> values;
  const int status = run(text, std::move(params), &values, families);
  if (status != 0) return status;
  if (values.size() != 1) return GVB_DBMS_ERROR;
  *value = values[0];
  return 0;
}

// The connection's draw of owned ids: one statement prepared once and executed for every draw
// (one round trip each), its parameters and result in place.
struct DrawStatement {
  SQLHSTMT handle = nullptr;
  int64_t kind = 0, object = 0, wanted = 0;
  int64_t first = 0;
  SQLLEN indicator = 0;
  ~DrawStatement() { drop(); }
  void drop() {
    if (handle) SQLFreeHandle(SQL_HANDLE_STMT, handle);
    handle = nullptr;
  }
  // Prepared and bound at the first draw of the connection: false with the failure recorded.
  bool ready() {
    if (handle) return true;
    static const char kText[] =
        "SELECT gvbcli.draw_ids(CAST(? AS INTEGER), CAST(? AS INTEGER), CAST(? AS INTEGER))";
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &handle);
    if (rc != SQL_SUCCESS) {
      handle = nullptr;
      return false;
    }
    rc = SQLPrepare(handle, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kText)), SQL_NTS);
    int64_t* params[] = {&kind, &object, &wanted};
    for (SQLUSMALLINT i = 0; i < 3 && rc == SQL_SUCCESS; ++i)
      rc = SQLBindParameter(handle, i + 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, params[i], 0, nullptr);
    if (rc == SQL_SUCCESS) rc = SQLBindCol(handle, 1, SQL_C_SBIGINT, &first, 0, &indicator);
    if (rc != SQL_SUCCESS) {
      failed(&handle, rc);
      drop();
      return false;
    }
    return true;
  }
};
DrawStatement& draw_statement() { return db_connection_local<DrawStatement>(DB_SLOT_IDS); }

// The sources the catalogue's objects lack, made and committed at once. In the administrator's
// session also the guards its objects' id columns lack (as each table's owner), once an instance
// start (the listener's, the catalogue's creation) and at his next connections while a pass left
// something over: a pass takes no table another session holds (a user's open transaction) and
// leaves it for a later one, so that no connection waits on a user's lock for it. 0 or -51.
int make_missing_sources(DB_INSTANCE* instance, bool instance_start) {
  int64_t made = 0;
  if (run_one("SELECT gvb.gvb_make_missing_ids()", {}, &made) != 0) {
    db_rollback();
    return GVB_DBMS_ERROR;
  }
  if (db_commit() != SQL_SUCCESS) return GVB_DBMS_ERROR;
  if (DB_instance_user_is_gvb_admin(instance, db_current_user_name()) != 1) return 0;
  int64_t wanted = 1;
  if (!instance_start && run_one(std::string("SELECT last_value FROM ") + kUpkeepWanted, {}, &wanted) != 0) {
    db_rollback();
    return GVB_DBMS_ERROR;
  }
  int64_t left_over = 0;
  if (wanted != 0 && run_one("SELECT gvb.gvb_guard_missing_ids()", {}, &left_over) != 0) {
    db_rollback();
    return GVB_DBMS_ERROR;
  }
  if (wanted != 0 && run(std::string("SELECT setval('") + kUpkeepWanted + "', " + (left_over > 0 ? "1" : "0") + ")") != 0) {
    db_rollback();
    return GVB_DBMS_ERROR;
  }
  return db_commit() == SQL_SUCCESS ? 0 : GVB_DBMS_ERROR;
}

bool counter(int kind) { return kind >= 0 && kind < kCounters; }
bool owned(int kind) { return kind >= 0 && kind < DB_OWNED_KINDS; }

// 0 when everything is there as this build makes it, kOlderRoutines when only the bodies of
// some routines are an older build's, kMissing, or the failure's status.
int ids_present() {
  std::string sequences;
  for (int kind = 0; kind < DB_IDS_KINDS; ++kind)
    sequences += std::string(kind ? ", " : "") + "to_regclass('" + kSequences[kind] + "')";
  std::string older;
  for (const auto& body : kCurrentBodies)
    older += std::string(" OR NOT EXISTS (SELECT 1 FROM pg_catalog.pg_proc WHERE oid = to_regprocedure('") +
             body.routine + "') AND strpos(prosrc, '" + body.current + "') > 0)";
  // Every sequence, the newest routine, and no sequence that PUBLIC may draw; then the bodies.
  const std::string text =
      "SELECT CASE WHEN (SELECT count(*) FROM pg_catalog.pg_class WHERE relkind = 'S' AND oid IN (" + sequences +
      ")) = " + std::to_string(DB_IDS_KINDS) + " AND to_regprocedure('" + kNewestRoutine +
      "') IS NOT NULL AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_class c CROSS JOIN LATERAL aclexplode(c.relacl) a "
      "WHERE c.oid IN (" + sequences + ") AND a.grantee = 0 AND a.privilege_type IN ('USAGE', 'UPDATE')) THEN CASE WHEN " +
      older.substr(4) + " OR to_regclass('" + kUpkeepWanted + "') IS NULL OR to_regprocedure('gvb.gvb_want_upkeep()') IS NOT NULL "
      "THEN 2 ELSE 1 END ELSE 0 END";
  int64_t whole = 0;
  if (run_one(text, {}, &whole) != 0) return GVB_DBMS_ERROR;
  return whole == 1 ? 0 : whole == 2 ? kOlderRoutines : kMissing;
}

}  // namespace

extern "C" {

int db_ids_create(DB_INSTANCE* instance, int instance_start) {
  // Only what is missing is made: a user who may not create in gvb finds it there. The routines
  // an older build wrote are written anew by the administrator alone; meanwhile they serve.
  const int present = ids_present();
  if (present == 0) return make_missing_sources(instance, instance_start != 0);
  if (present == kOlderRoutines && DB_instance_user_is_gvb_admin(instance, db_current_user_name()) != 1)
    return make_missing_sources(instance, instance_start != 0);
  if (present != kMissing && present != kOlderRoutines) return present;
  std::vector<std::string> statements;
  for (int kind = 0; kind < DB_IDS_KINDS; ++kind) {
    const std::string name = kSequences[kind];
    // Values in the order drawn (no cache per session), from 1 on; an older build let every
    // user draw them.
    statements.push_back("CREATE SEQUENCE IF NOT EXISTS " + name + " AS BIGINT MINVALUE 0 START WITH 1 CACHE 1");
    statements.push_back("REVOKE ALL ON SEQUENCE " + name + " FROM PUBLIC");
    if (counter(kind)) statements.push_back("GRANT SELECT ON SEQUENCE " + name + " TO PUBLIC");
  }
  for (std::string& text : routine_statements()) statements.push_back(std::move(text));
  for (const std::string& text : statements)
    if (run(text) != 0) {
      db_rollback();
      return GVB_DBMS_ERROR;
    }
  if (db_commit() != SQL_SUCCESS) return GVB_DBMS_ERROR;
  return make_missing_sources(instance, true);
}

int db_ids_exist(DB_INSTANCE*) {
  const int present = ids_present();
  return present == kOlderRoutines ? kMissing : present;
}

int db_ids_draw_number(int kind, int64_t* value) {
  *value = 0;
  if (kind < kCounters || kind >= DB_IDS_KINDS) return GVB_INVALID_PARAM_VALUE;
  return run_one("SELECT gvb.gvb_draw_number(CAST(? AS INTEGER))", {kind}, value);
}

int db_ids_next(int kind, int32_t* id) {
  *id = 0;
  if (!counter(kind)) return GVB_INVALID_PARAM_VALUE;
  int64_t value = 0;
  if (const int status = run_one("SELECT gvb.gvb_next_id(CAST(? AS INTEGER))", {kind}, &value)) return status;
  *id = static_cast<int32_t>(value);
  return 0;
}

int db_ids_last(int kind, int32_t* id) {
  *id = 0;
  if (!counter(kind)) return GVB_INVALID_PARAM_VALUE;
  int64_t value = 0;
  if (const int status = run_one(std::string("SELECT currval('") + kSequences[kind] + "')", {}, &value)) return status;
  *id = static_cast<int32_t>(value);
  return 0;
}

int db_ids_raise(int kind) {
  if (!counter(kind)) return GVB_INVALID_PARAM_VALUE;
  return run("SELECT gvb.gvb_raise_ids(CAST(? AS INTEGER))", {kind});
}

int db_owned_ids_unit(int kind) { return owned(kind) ? kUnits[kind] : 0; }

int db_owned_ids_draw(int kind, int32_t object, int32_t wanted, int64_t* first, int32_t* count) {
  *first = 0;
  *count = 0;
  if (!owned(kind) || wanted < 1 || wanted > DB_OWNED_IDS_MOST) return GVB_INVALID_PARAM_VALUE;
  DrawStatement& d = draw_statement();
  if (!d.ready()) return GVB_DBMS_ERROR;
  d.kind = kind;
  d.object = object;
  d.wanted = wanted;
  SQLRETURN rc = SQLExecute(d.handle);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) rc = SQLFetch(d.handle);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    const int status = failed(&d.handle, rc == SQL_NO_DATA ? SQL_ERROR : rc, families_of(kind));
    SQLFreeStmt(d.handle, SQL_CLOSE);
    return status;
  }
  SQLFreeStmt(d.handle, SQL_CLOSE);
  if (d.indicator == SQL_NULL_DATA || d.first < 1) return GVB_DBMS_ERROR;
  const int unit = kUnits[kind];
  *first = d.first;
  *count = (wanted + unit - 1) / unit * unit;
  return 0;
}

int db_owned_ids_restart(int kind, int32_t object, int busy) {
  if (!owned(kind)) return GVB_INVALID_PARAM_VALUE;
  const int status = run("SELECT gvb.gvb_restart_ids(CAST(? AS INTEGER), CAST(? AS INTEGER))", {kind, object});
  DB_XERR& x = *db_instance_xerr();
  if (status == 0 || std::strcmp(x.second_text, "55006") != 0) return status;
  x.error_code = busy;  // the routine's text names the table
  return busy;
}

int db_owned_ids_guard(int kind, int32_t object, int busy) {
  if (!owned(kind)) return GVB_INVALID_PARAM_VALUE;
  int64_t guarded = 0;
  const int status = run_one(
      "SELECT CASE WHEN gvbcli.guard_ids(CAST(? AS INTEGER), CAST(? AS INTEGER), true) THEN 1 ELSE 0 END",
      {kind, object}, &guarded);
  DB_XERR& x = *db_instance_xerr();
  if (status != 0) {
    if (std::strcmp(x.second_text, "55006") != 0) return status;
    x.error_code = busy;  // the one text of the event, naming the table and its holder
    return busy;
  }
  if (guarded == 1) return 0;
  x = DB_XERR{};
  x.error_code = GVB_DBMS_ERROR;
  std::snprintf(x.message, sizeof x.message,
                "The id column of object %d (kind %d) could not be guarded by this connection's user, so the "
                "request that made or changed it was taken back whole.",
                object, kind);
  return GVB_DBMS_ERROR;
}

int db_owned_ids_give_back(int kind, int32_t object, int64_t first, int* given) {
  *given = 0;
  if (!owned(kind)) return GVB_INVALID_PARAM_VALUE;
  int64_t value = 0;
  const int status = run_one(
      "SELECT CASE WHEN gvbcli.return_ids(CAST(? AS INTEGER), CAST(? AS INTEGER), ?) THEN 1 ELSE 0 END",
      {kind, object, first}, &value);
  if (status == 0) *given = value == 1;
  return status;
}

int db_owned_ids_drop(int kind, int32_t object) {
  if (!owned(kind)) return GVB_INVALID_PARAM_VALUE;
  return run("SELECT gvb.gvb_drop_ids(CAST(? AS INTEGER), CAST(? AS INTEGER))", {kind, object});
}

void db_ids_install_source(void) {
  static_assert(+SM_IDS_ROWS == +DB_OWNED_ROWS && +SM_IDS_FEATURES == +DB_OWNED_FEATURES &&
                +SM_IDS_RASTERS == +DB_OWNED_RASTERS && +SM_IDS_BANDS == +DB_OWNED_BANDS);
  static const SM_ID_SOURCE source = {
      db_ids_next,
      db_ids_raise,
      // count fresh ids in a row: one draw's run (a draw hands out whole blocks, in one run)
      [](int kind, int32_t object, int32_t count, int64_t* first) {
        int32_t drawn = 0;
        return db_owned_ids_draw(kind, object, count, first, &drawn);
      },
      db_owned_ids_give_back,
      db_owned_ids_drop,
  };
  SM_set_id_source(&source);
}

}  // extern "C"
