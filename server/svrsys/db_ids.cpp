// The instance's id sequences, the ids of users' objects, and the routines that alone draw them.
#include "svrsys/db_ids.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "svrsys/db_core.h"
#include "svrsys/db_instance.h"
#include "svrsys/shm/sm_ids.h"
#include "system/gvb_status.h"

namespace {

constexpr int kUsedUp = -1;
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
  // The seal of a session's last draw: only the routine that drew can write a record the give
  // back accepts.
  s.push_back("CREATE TABLE IF NOT EXISTS gvb.ids_seal (secret BYTEA NOT NULL)");
  s.push_back("REVOKE ALL ON gvb.ids_seal FROM PUBLIC");
  s.push_back(
      "INSERT INTO gvb.ids_seal SELECT sha256(convert_to(CAST(gen_random_uuid() AS TEXT) || "
      "CAST(clock_timestamp() AS TEXT), 'UTF8')) WHERE NOT EXISTS (SELECT 1 FROM gvb.ids_seal)");
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_ids_seal(s REGCLASS, a BIGINT, b BIGINT) RETURNS TEXT LANGUAGE sql "
                  "STABLE") +
              kPinned + quoted(R"(
  SELECT a || ',' || b || ',' || pg_relation_filenode(s) || ',' ||
         encode(sha256(k.secret || convert_to(CAST(CAST(s AS oid) AS text) || ',' || pg_relation_filenode(s) || ',' ||
                                              a || ',' || b, 'UTF8')), 'hex')
    FROM gvb.ids_seal k LIMIT 1)"));
  // The table that holds an object's ids, as the catalogue names it (plain names, folded).
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_owned_table(kind INTEGER, object INTEGER) RETURNS OID LANGUAGE sql "
                  "STABLE") +
              kPinned + quoted(R"(
  SELECT c.oid FROM (SELECT owner, table_name FROM gvb.table_registry WHERE kind = 0 AND registration_id = object
                     UNION ALL SELECT owner, table_name FROM gvb.layers WHERE kind = 1 AND layer_id = object
                     UNION ALL SELECT owner, table_name FROM gvb.raster_columns
                                WHERE kind IN (2, 3) AND rastercolumn_id = object) o
    JOIN pg_catalog.pg_namespace n ON n.nspname = lower(o.owner)
    JOIN pg_catalog.pg_class c ON c.relnamespace = n.oid AND c.relname = lower(o.table_name)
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
  IF s IS NULL AND first IS NOT NULL AND unit IS NOT NULL THEN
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
  // Fresh ids of an object for whoever may insert into its table: the last ids of the blocks,
  // ascending, above floor; this session's last draw sealed for its give-back.
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_draw_ids(kind INTEGER, object INTEGER, wanted INTEGER, floor BIGINT) "
                  "RETURNS SETOF BIGINT LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET lock_timeout = '2s'") +
              kPinned + quoted(R"(
DECLARE
  unit constant integer := ()" + units + R"()[kind + 1];
  t oid := gvb.gvb_owned_table(kind, object);
  s regclass;
  ends bigint[];
  n integer;
  past bigint;
  top integer;
BEGIN
  IF unit IS NULL OR t IS NULL THEN
    RAISE EXCEPTION 'no table holds ids of kind % of object %', kind, object USING ERRCODE = '42704';
  END IF;
  IF NOT pg_catalog.has_table_privilege(gvbcli.calling_role(), t, 'INSERT') THEN
    RAISE EXCEPTION 'permission denied to draw ids of kind % of object %', kind, object USING ERRCODE = '42501';
  END IF;
  IF wanted IS NULL OR wanted < 1 OR wanted > )" + std::to_string(DB_OWNED_IDS_MOST) + R"( THEN
    RAISE EXCEPTION '% ids wanted: a draw hands out 1 to )" + std::to_string(DB_OWNED_IDS_MOST) + R"(', wanted
      USING ERRCODE = '22023';
  END IF;
  floor := greatest(coalesce(floor, 0), 0);
  n := (wanted + unit - 1) / unit;
  BEGIN
    s := gvb.gvb_owned_sequence(kind, object, floor + 1);
    ends := ARRAY(SELECT nextval(s) FROM generate_series(1, n) ORDER BY 1);
    IF ends[1] - unit < floor THEN
      -- rows stored with ids of their own lie ahead: the sequence goes past them, a bounded step
      past := (floor - ends[n] + unit - 1) / unit;
      IF past > 1000000 THEN
        RAISE EXCEPTION 'stored ids lie too far ahead of the sequence of kind % of object %', kind, object
          USING ERRCODE = '2200H';
      END IF;
      IF past > 0 THEN
        PERFORM max(nextval(s)) FROM generate_series(1, past);
      END IF;
      ends := ARRAY(SELECT nextval(s) FROM generate_series(1, n) ORDER BY 1);
    END IF;
  EXCEPTION WHEN lock_not_available THEN
    RAISE EXCEPTION 'the ids of kind % of object % are being set anew by another session', kind, object
      USING ERRCODE = '55006';
  END;
  IF ends[n] > 2147483647 THEN
    RAISE EXCEPTION 'the ids of kind % of object % are used up', kind, object USING ERRCODE = '2200H';
  END IF;
  top := n;
  WHILE top > 1 AND ends[top - 1] = ends[top] - unit LOOP
    top := top - 1;
  END LOOP;
  PERFORM set_config('gvb.ids_' || kind || '_' || object, gvb.gvb_ids_seal(s, ends[top] - unit + 1, ends[n]), false);
  RETURN QUERY SELECT unnest(ends);
END)"));
  // An object's ids start at next: set anew when the caller's transaction commits, or with
  // raise_only moved forward at once. The administrator's, the table owner's, or of a user who
  // may update or truncate the table; a seed of one who may only insert moves nothing. The
  // caller is gvbcli.calling_role(): inside the administrator's maintenance switched to a
  // table's owner, that owner, never the administrator whose session it is.
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_restart_ids(kind INTEGER, object INTEGER, next BIGINT, raise_only "
                  "BOOLEAN) RETURNS INTEGER LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET lock_timeout = '2s'") +
              kPinned + quoted(R"(
DECLARE
  unit constant integer := ()" + units + R"()[kind + 1];
  t oid := gvb.gvb_owned_table(kind, object);
  caller oid := gvbcli.calling_role();
  s regclass;
  last bigint;
  moved boolean := false;
BEGIN
  IF unit IS NULL OR t IS NULL THEN
    RAISE EXCEPTION 'no table holds ids of kind % of object %', kind, object USING ERRCODE = '42704';
  END IF;
  raise_only := coalesce(raise_only, false);
  IF NOT (caller = (SELECT oid FROM pg_catalog.pg_roles WHERE rolname = current_user)
          OR pg_catalog.pg_has_role(caller, (SELECT relowner FROM pg_catalog.pg_class WHERE oid = t), 'USAGE')
          OR pg_catalog.has_table_privilege(caller, t, 'UPDATE')
          OR pg_catalog.has_table_privilege(caller, t, 'TRUNCATE')) THEN
    -- One who may only insert moves nothing (else he could use the owner's ids up): his draws
    -- keep above the ids the table holds by their floor.
    IF raise_only AND pg_catalog.has_table_privilege(caller, t, 'INSERT') THEN
      RETURN 0;
    END IF;
    RAISE EXCEPTION 'permission denied to set the ids of kind % of object %', kind, object USING ERRCODE = '42501';
  END IF;
  IF next IS NULL OR next < 1 OR next > 2147483647 THEN
    RAISE EXCEPTION 'no first id %', next USING ERRCODE = '22023';
  END IF;
  s := gvb.gvb_owned_sequence(kind, object, NULL);
  IF s IS NULL THEN
    PERFORM gvb.gvb_owned_sequence(kind, object, next);
    RETURN 0;
  END IF;
  BEGIN
    IF NOT raise_only THEN
      EXECUTE 'ALTER SEQUENCE ' || s || ' RESTART WITH ' || (next + unit - 1);
      RETURN 0;
    END IF;
    EXECUTE 'SELECT CASE WHEN is_called THEN last_value ELSE last_value - ' || unit || ' END FROM ' || s INTO last;
    IF last >= next - 1 THEN
      RETURN 0;
    END IF;
    -- Set exactly while no session draws (the lock gone with the block, or held already by
    -- this transaction's restart); while others draw, forward a block at a time.
    BEGIN
      PERFORM set_config('lock_timeout', '10ms', true);
      EXECUTE 'ALTER SEQUENCE ' || s || ' OWNED BY NONE';
      EXECUTE 'SELECT CASE WHEN is_called THEN last_value ELSE last_value - ' || unit || ' END FROM ' || s INTO last;
      IF last < next - 1 THEN
        PERFORM setval(s, next - 1);
      END IF;
      moved := true;
      RAISE EXCEPTION 'set' USING ERRCODE = 'P0001';
    EXCEPTION
      WHEN raise_exception THEN
        IF NOT moved THEN
          RAISE;
        END IF;
      WHEN lock_not_available THEN
        IF (next - 1 - last) / unit >= 1000000 THEN
          RAISE EXCEPTION 'the ids of kind % of object % are in use by another session', kind, object
            USING ERRCODE = '55006';
        END IF;
        PERFORM max(nextval(s)) FROM generate_series(1, (next - 1 - last + unit - 1) / unit);
    END;
  EXCEPTION WHEN lock_not_available THEN
    RAISE EXCEPTION 'the ids of kind % of object % are in use by another session', kind, object
      USING ERRCODE = '55006';
  END;
  RETURN 0;
END)"));
  // The ids from first on of this session's last draw go back when none was drawn after them.
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_return_ids(kind INTEGER, object INTEGER, first BIGINT) RETURNS "
                  "BOOLEAN LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET lock_timeout = '20ms'") +
              kPinned + quoted(R"(
DECLARE
  record text := current_setting('gvb.ids_' || kind || '_' || object, true);
  parts text[] := string_to_array(record, ',');
  s regclass := gvb.gvb_owned_sequence(kind, object, NULL);
  last bigint;
  called boolean;
  given boolean := false;
  done boolean := false;
BEGIN
  IF s IS NULL OR first IS NULL OR coalesce(array_length(parts, 1), 0) <> 4
     OR gvb.gvb_ids_seal(s, CAST(parts[1] AS bigint), CAST(parts[2] AS bigint)) IS DISTINCT FROM record
     OR first < CAST(parts[1] AS bigint) OR first > CAST(parts[2] AS bigint) THEN
    RETURN false;
  END IF;
  BEGIN
    -- no session draws while the sequence is read and set; the lock goes with the block
    EXECUTE 'ALTER SEQUENCE ' || s || ' OWNED BY NONE';
    EXECUTE 'SELECT last_value, is_called FROM ' || s INTO last, called;
    IF called AND last = CAST(parts[2] AS bigint) AND currval(s) = last THEN
      PERFORM setval(s, first - 1);
      given := true;
    END IF;
    done := true;
    RAISE EXCEPTION 'read' USING ERRCODE = 'P0001';
  EXCEPTION
    WHEN raise_exception THEN
      IF NOT done THEN
        RAISE;
      END IF;
    WHEN lock_not_available THEN
      NULL;  -- another session is drawing: the ids stay drawn
  END;
  IF given THEN
    PERFORM set_config('gvb.ids_' || kind || '_' || object, '', false);
  END IF;
  RETURN given;
END)"));
  // The sequence of an object the catalogue no longer holds goes.
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_drop_ids(kind INTEGER, object INTEGER) RETURNS INTEGER LANGUAGE "
                  "plpgsql VOLATILE SECURITY DEFINER SET lock_timeout = '2s'") +
              kPinned + quoted(R"(
DECLARE
  s regclass := gvb.gvb_owned_sequence(kind, object, NULL);
  held boolean := CASE kind
    WHEN 0 THEN EXISTS (SELECT 1 FROM gvb.table_registry WHERE registration_id = object AND object_flags & 2 <> 0)
    WHEN 1 THEN EXISTS (SELECT 1 FROM gvb.layers WHERE layer_id = object)
    ELSE EXISTS (SELECT 1 FROM gvb.raster_columns WHERE rastercolumn_id = object) END;
BEGIN
  IF s IS NULL OR held THEN
    RETURN 0;
  END IF;
  EXECUTE 'DROP SEQUENCE ' || s;
  RETURN 0;
EXCEPTION WHEN lock_not_available THEN
  RAISE EXCEPTION 'the ids of kind % of object % are in use by another session', kind, object USING ERRCODE = '55006';
END)"));
  // Where the search for a free layer, raster-column or registration number begins.
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_draw_number(kind INTEGER, floor BIGINT) RETURNS BIGINT LANGUAGE "
                  "plpgsql VOLATILE SECURITY DEFINER") +
              kPinned + quoted(R"(
DECLARE
  s regclass := to_regclass((ARRAY['gvb.gvb_layer_ids', 'gvb.gvb_rastercolumn_ids', 'gvb.gvb_registration_ids'])[kind - 3]);
  v bigint;
BEGIN
  IF s IS NULL OR floor IS NULL OR floor > 100000 THEN
    RAISE EXCEPTION 'no slot numbers of kind % above %', kind, floor USING ERRCODE = '22023';
  END IF;
  v := nextval(s);
  IF v <= floor THEN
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
  // A counter taken up to past, as far as the catalogue holds ids (so nobody moves it further).
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_raise_ids(kind INTEGER, past BIGINT) RETURNS INTEGER LANGUAGE plpgsql "
                  "VOLATILE SECURITY DEFINER") +
              kPinned + quoted(std::string("\nDECLARE\n") + kCounterOfKind + R"(  stored bigint;
  last bigint;
BEGIN
  IF s IS NULL THEN
    RAISE EXCEPTION 'no id counter of kind %', kind USING ERRCODE = '22023';
  END IF;
  EXECUTE format('SELECT max(%I) FROM %s', c, t) INTO stored;
  EXECUTE 'SELECT CASE WHEN is_called THEN last_value ELSE last_value - 1 END FROM ' || s INTO last;
  past := least(past, coalesce(stored, 0));  -- never past what the catalogue holds, none when empty
  IF past > last AND past - last <= 1000000 THEN
    PERFORM max(nextval(s)) FROM generate_series(1, past - last);
  END IF;
  RETURN 0;
END)"));
  // The sources an object of an older build, or one made outside the system, lacks: made at a
  // server's start and committed at once, so that no connection's first draw makes one that
  // another connection's draw then waits for. Each begins at 1; the draws keep above the ids the
  // object holds.
  s.push_back(std::string(
                  "CREATE OR REPLACE FUNCTION gvb.gvb_make_missing_ids() RETURNS INTEGER LANGUAGE sql VOLATILE SECURITY "
                  "DEFINER SET lock_timeout = '2s'") +
              kPinned + quoted(R"(
  SELECT CAST(count(gvb.gvb_owned_sequence(x.kind, x.object, 1)) AS integer)
    FROM (SELECT 0 AS kind, registration_id AS object FROM gvb.table_registry WHERE object_flags & 2 <> 0
          UNION ALL SELECT 1, layer_id FROM gvb.layers
          UNION ALL SELECT 2, rastercolumn_id FROM gvb.raster_columns
          UNION ALL SELECT 3, rastercolumn_id FROM gvb.raster_columns) x
   WHERE to_regclass('gvb.' || (ARRAY['gvb_rowids_', 'gvb_fids_', 'gvb_rasterids_', 'gvb_bandids_'])[x.kind + 1] ||
                     x.object) IS NULL)"));
  // Rights: the helpers are the routines' own; the counters are drawn by the catalogue
  // procedures (and the administrator) alone.
  for (const char* helper : {"gvb.gvb_ids_seal(REGCLASS, BIGINT, BIGINT)", "gvb.gvb_owned_table(INTEGER, INTEGER)",
                             "gvb.gvb_owned_sequence(INTEGER, INTEGER, BIGINT)", "gvb.gvb_next_id(INTEGER)"})
    s.push_back(std::string("REVOKE EXECUTE ON FUNCTION ") + helper + " FROM PUBLIC");
  s.push_back("GRANT EXECUTE ON FUNCTION gvb.gvb_next_id(INTEGER) TO gvb_catalogue");
  return s;
}

// The newest routine's signature: an instance without it was made by an older build.
constexpr const char* kNewestRoutine = "gvb.gvb_make_missing_ids()";

// Routines whose body an older build wrote otherwise, each with a text only the current body
// holds: an instance of that build gets the current bodies at the administrator's next start.
constexpr struct {
  const char* routine;
  const char* current;
} kCurrentBodies[] = {
    {"gvb.gvb_draw_ids(integer,integer,integer,bigint)", "gvbcli.calling_role()"},
    {"gvb.gvb_restart_ids(integer,integer,bigint,boolean)", "gvbcli.calling_role()"},
};

// An instance whose sources are all there but whose routines an older build wrote.
constexpr int kOlderRoutines = -2;

// A failed statement: its record in the instance's error record, its status.
int failed(SQLHSTMT* statement, SQLRETURN rc) {
  DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
  db_set_instance_xerr(record);
  if (std::strcmp(record.sqlstate, "2200H") == 0) return kUsedUp;
  if (std::strcmp(record.sqlstate, "22023") == 0) return GVB_INVALID_PARAM_VALUE;
  return db_status_of_diag(&record, DB_DIAG_NO_PERMISSION, GVB_DBMS_ERROR);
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
int run(const std::string& text, std::vector<int64_t> params = {}, std::vector<int64_t>* values = nullptr) {
  SQLHSTMT statement = nullptr;
  SQLRETURN rc = execute(text, params, &statement);
  if (!statement) return failed(nullptr, rc);
  int64_t value = 0;
  SQLLEN indicator = 0;
  if (values && rc == SQL_SUCCESS) rc = SQLBindCol(statement, 1, SQL_C_SBIGINT, &value, 0, &indicator);
  while (values && rc == SQL_SUCCESS && (rc = SQLFetch(statement)) == SQL_SUCCESS)
    values->push_back(indicator == SQL_NULL_DATA ? 0 : value);
  if (rc != SQL_SUCCESS && rc != SQL_NO_DATA) {  // a change that touched no row is no failure
    const int status = failed(&statement, rc);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return status;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  return 0;
}

// One value of a one-row query.
int run_one(const std::string& text, std::vector<int64_t> params, int64_t* value) {
  std::vector<int64_t> values;
  const int status = run(text, std::move(params), &values);
  if (status != 0) return status;
  if (values.size() != 1) return GVB_DBMS_ERROR;
  *value = values[0];
  return 0;
}

// The sources the catalogue's objects lack, made and committed at once. 0 or -51.
int make_missing_sources() {
  int64_t made = 0;
  if (run_one("SELECT gvb.gvb_make_missing_ids()", {}, &made) != 0) {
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
      older.substr(4) + " THEN 2 ELSE 1 END ELSE 0 END";
  int64_t whole = 0;
  if (run_one(text, {}, &whole) != 0) return GVB_DBMS_ERROR;
  return whole == 1 ? 0 : whole == 2 ? kOlderRoutines : kMissing;
}

}  // namespace

extern "C" {

int db_ids_create(DB_INSTANCE* instance) {
  // Only what is missing is made: a user who may not create in gvb finds it there. The routines
  // an older build wrote are written anew by the administrator alone; meanwhile they serve.
  const int present = ids_present();
  if (present == 0) return make_missing_sources();
  if (present == kOlderRoutines && DB_instance_user_is_gvb_admin(instance, db_current_user_name()) != 1)
    return make_missing_sources();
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
  return make_missing_sources();
}

int db_ids_exist(DB_INSTANCE*) {
  const int present = ids_present();
  return present == kOlderRoutines ? kMissing : present;
}

int db_ids_draw_number(int kind, int64_t floor, int64_t* value) {
  *value = 0;
  if (kind < kCounters || kind >= DB_IDS_KINDS) return GVB_INVALID_PARAM_VALUE;
  return run_one("SELECT gvb.gvb_draw_number(CAST(? AS INTEGER), ?)", {kind, floor < 0 ? 0 : floor}, value);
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

int db_ids_raise(int kind, int32_t value) {
  if (!counter(kind)) return GVB_INVALID_PARAM_VALUE;
  return run("SELECT gvb.gvb_raise_ids(CAST(? AS INTEGER), ?)", {kind, value});
}

int db_owned_ids_unit(int kind) { return owned(kind) ? kUnits[kind] : 0; }

int db_owned_ids_draw(int kind, int32_t object, int64_t floor, int32_t wanted, int64_t* ends, int32_t* count) {
  *count = 0;
  if (!owned(kind) || wanted < 1 || wanted > DB_OWNED_IDS_MOST) return GVB_INVALID_PARAM_VALUE;
  std::vector<int64_t> values;
  const int status = run("SELECT gvb.gvb_draw_ids(CAST(? AS INTEGER), CAST(? AS INTEGER), CAST(? AS INTEGER), ?)",
                         {kind, object, wanted, floor < 0 ? 0 : floor}, &values);
  if (status != 0) return status;
  const size_t most = static_cast<size_t>((wanted + kUnits[kind] - 1) / kUnits[kind]);
  if (values.empty() || values.size() > most) return GVB_DBMS_ERROR;
  for (const int64_t end : values) *ends++ = end;
  *count = static_cast<int32_t>(values.size());
  return 0;
}

int db_owned_ids_draw_run(int kind, int32_t object, int64_t floor, int32_t count, int64_t* first) {
  *first = 0;
  if (!owned(kind) || count < 1 || count > DB_OWNED_IDS_MOST) return GVB_INVALID_PARAM_VALUE;
  const int unit = kUnits[kind];
  std::vector<int64_t> ends(static_cast<size_t>(count / unit + 1));
  // Another connection's draw at the same instant may split a batch: a few tries, then none.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int32_t n = 0;
    if (const int status = db_owned_ids_draw(kind, object, floor, count, ends.data(), &n)) return status;
    if (ends[static_cast<size_t>(n) - 1] - ends[0] == static_cast<int64_t>(n - 1) * unit) {
      *first = ends[0] - unit + 1;
      return 0;
    }
  }
  return kUsedUp;
}

int db_owned_ids_restart(int kind, int32_t object, int64_t next, int raise_only) {
  if (!owned(kind)) return GVB_INVALID_PARAM_VALUE;
  return run(std::string("SELECT gvb.gvb_restart_ids(CAST(? AS INTEGER), CAST(? AS INTEGER), ?, ") +
                 (raise_only ? "true" : "false") + ")",
             {kind, object, next});
}

int db_owned_ids_give_back(int kind, int32_t object, int64_t first, int* given) {
  *given = 0;
  if (!owned(kind)) return GVB_INVALID_PARAM_VALUE;
  int64_t value = 0;
  const int status = run_one(
      "SELECT CASE WHEN gvb.gvb_return_ids(CAST(? AS INTEGER), CAST(? AS INTEGER), ?) THEN 1 ELSE 0 END",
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
      db_owned_ids_draw_run,
      db_owned_ids_give_back,
      [](int kind, int32_t object, int64_t next) { return db_owned_ids_restart(kind, object, next, 1); },
      db_owned_ids_drop,
  };
  SM_set_id_source(&source);
}

}  // extern "C"
