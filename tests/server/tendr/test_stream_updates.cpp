// Updates, deletes and row operations through the streams of server processes over their
// channels: rows deleted one by one, by a where clause and by ids, the rights and kinds of
// table each needs, the automatic area lock that a delete of a layer's rows takes, and a
// read-only connection refused every write request with the channel kept in step.
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/gse/gse_shapes.h"
#include "server/svrsys/layer/client_shape.h"
#include "server/svrsys/layer/query_fixture.h"
#include "server/tendr/instance_servers.h"
#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/catalog/catalog_multiversion.h"
#include "svrsys/layer/layer_catalog_rows.h"
#include "svrsys/shm/sm_locks.h"
#include "tendr/obj_registry.h"
#include "tendr/stream_update.h"
#include "tendr/tendr_requests.h"

namespace {

using namespace tendr_test;
using query_test::hex;

// Row id r is built from i = r - 1, so it has name 't' + r, pop r - 1 and x = 100 r - 50. Row 6,
// for example, is t6 with pop 5 at x 550. The id lists and lock areas in the tests below count on
// this offset.
constexpr int kTowns = 20;  // points (100 i + 50, 50), row ids 1 ..

// A client's stream on a session.
struct Writer {
  // Held by reference, so the session must outlive the stream. Several streams may share one
  // session, as the update tests do, each with its own id.
  Session& c;
  // Sent by start() as the first argument of each stream request. A test may overwrite it to name
  // a stream that the connection does not hold.
  int32_t id = 0;

  explicit Writer(Session& session) : c(session) {
    c.send(CH_CMD_CreateStream);
    id = c.next();
    // The answer is five numbers, the id first. The other four are not needed, but they must be
    // taken off the channel, or the next status read would get one of them.
    for (int i = 0; i < 4; ++i) c.next();
  }
  // Opens a request and returns the session, so callers can chain further arguments. The request
  // still has to be ended with done(), which gives the status.
  Session& start(int32_t code) { return c.start(code).put(id); }
  int32_t delete_row(const std::string& table, int32_t row) {
    return start(CH_CMD_DeleteRow).put(table).put(row).done();
  }
  // The where clause goes as a dynamic string while the table name goes through put(). An empty
  // clause is allowed and names no condition.
  int32_t delete_where(const std::string& table, const std::string& where) {
    start(CH_CMD_StreamDeleteWhere).put(table);
    CH_write_dynamic_string(c.channel, where.c_str());
    return c.done();
  }
  // A row operation on listed ids (an option follows for the equivalence requests).
  int32_t rows(int32_t code, const std::string& table, const std::vector<int32_t>& ids) {
    // The count goes ahead of the ids, since the list has no end mark of its own.
    start(code).put(table).put(static_cast<int32_t>(ids.size()));
    for (int32_t row : ids) c.put(row);
    // The two equivalence requests end with one more short. It must not be sent for the restore,
    // copy or delete requests, where it would be left over on the channel.
    if (code == CH_CMD_StreamEquivalenceRows || code == CH_CMD_StreamUnequivalenceRows) CH_write_short(c.channel, 1);
    return c.done();
  }
};

class StreamUpdates : public ServedInstance {
 protected:
  std::string dbname;

  void SetUp() override {
    ServedInstance::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so the failure has to be
    // asked for here before the tables are made on an instance that is not up.
    if (HasFatalFailure()) return;
    dbname = svrsys_test::upper(database);
    towns_layer();
  }

  // A registration of GVB's table, stored and returned.
  REGISTRATION register_table(int32_t id, const std::string& table, const std::string& rowid, int32_t flags) {
    // Database, owner and table are stored in upper case, matching the struct built below. The two
    // copies of the registration must agree, because VersionedRows hands the struct straight to a
    // catalog call while the servers work from the stored row.
    sql("INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
        "object_flags, registration_date, minimum_id) VALUES (" + std::to_string(id) + ", '" + dbname + "', 'GVB', '" +
        table + "', '" + rowid + "', " + std::to_string(flags) + ", 0, 1)");
    REGISTRATION r{};
    r.registration_id = id;
    std::snprintf(r.database_name, sizeof r.database_name, "%s", dbname.c_str());
    std::snprintf(r.owner, sizeof r.owner, "GVB");
    std::snprintf(r.table_name, sizeof r.table_name, "%s", table.c_str());
    std::snprintf(r.rowid_column, sizeof r.rowid_column, "%s", rowid.c_str());
    r.object_flags = flags;
    r.minimum_id = 1;
    // Sets all the bits. The insert above has no such column, so this holds only in the returned
    // struct.
    r.privileges = -1;
    return r;
  }

  // GVB.TOWNS: a point layer (number 1, plane units) registered with system row ids; GVB.NOTES,
  // a table of no registration; GVB.TOWN_VIEW, a registered view.
  void towns_layer() {
    // The layer row is removed first so that point_layer() below starts with none for this table.
    // TOWNS must exist before the view on it, and the three names before the grant. The grant
    // gives SELECT only, which is what the permission checks with the plain user rest on.
    sql("DELETE FROM db2gse.gse_layer WHERE layer_schema = 'GVB' AND layer_table = 'TOWNS';"
        "CREATE TABLE gvb.towns (name VARCHAR(20), pop INTEGER, shape db2gse.st_point, gv_row_id INTEGER);"
        "CREATE TABLE gvb.notes (id INTEGER, txt VARCHAR(20));"
        "INSERT INTO gvb.notes SELECT g, 'n' || g FROM generate_series(1, 5) g;"
        "CREATE VIEW gvb.town_view AS SELECT * FROM gvb.towns;"
        "GRANT SELECT ON gvb.towns, gvb.notes, gvb.town_view TO " + user_role());
    point_layer(1, "TOWNS", {0, 0, 3000, 2000}, 100, 1);
    if (HasFatalFailure()) return;
    register_table(1, "TOWNS", "GV_ROW_ID", 7);
    register_table(2, "TOWN_VIEW", "GV_ROW_ID", 0x80 | 1);
    // The registrations were written by plain SQL, so the registry is initialised after them.
    // VersionedRows calls this again once it has added its own.
    ASSERT_EQ(registry_init(segment, instance), 0);
    std::string values;
    // Builds one INSERT for all the rows. The first tuple has no comma before it: i = 0 gives name
    // t1, pop 0, a point at (50, 50) and row id 1, and i = 19 gives t20, pop 19, (1950, 50) and
    // 20.
    for (int i = 0; i < kTowns; ++i) {
      const std::string shape = hex(gsetest::build({"p", GM_POINT, {{100 * i + 50, 50}}, false, false, ""}, 1).with_trailer());
      values += std::string(i ? "," : "") + "('t" + std::to_string(i + 1) + "', " + std::to_string(i) +
                ", db2gse.pointfromgvb(" + shape + ", NULL), " + std::to_string(i + 1) + ")";
    }
    sql("INSERT INTO gvb.towns VALUES " + values);
  }
  void TearDown() override {
    // The view goes before the table it selects from, as a plain DROP TABLE is refused while the
    // view depends on it. The function goes last, because its trigger hangs on TOWNS and
    // disappears with the table. IF EXISTS covers tests that made no function and a SetUp that
    // stopped early.
    sql("DROP VIEW IF EXISTS gvb.town_view; DROP TABLE IF EXISTS gvb.towns, gvb.notes; DROP FUNCTION IF EXISTS gvb.refuse_row_2()");
    ServedInstance::TearDown();
  }

  // The ids still in the table, in order, as one string; coalesce turns the NULL of an empty
  // selection into ''. It reads through the fixture's own connection, so it sees what a server's
  // connection has committed and nothing before that.
  std::string towns(const std::string& where = "true") {
    return sql("SELECT coalesce(string_agg(gv_row_id::text, ',' ORDER BY gv_row_id), '') FROM gvb.towns WHERE " + where);
  }
  // An exclusive area lock of another connection on the towns between x0 and x1.
  int32_t lock_area(Session& other, double x0, double x1, double y0 = 0, double y1 = 100) {
    // The parameters come as x0, x1, y0, y1, but the request wants the corners x0, y0, x1, y1. The
    // default y range of 0 to 100 takes in the towns, which all start at y 50.
    return other.start(CH_CMD_LockFeatureTypeArea).put(std::string("TOWNS")).put(std::string("SHAPE")).put(2)
        .put(x0).put(y0).put(x1).put(y1).done();
  }
};

TEST_F(StreamUpdates, DeletesTakeTheirRowsInTheTransactionOfTheirConnection) {
  Session c;
  serve_admin(&c);
  Writer w(c);
  // The deletes up to the commit share this transaction, which lets the test look at the table
  // from outside while they are pending.
  ASSERT_EQ(c.start(CH_CMD_BeginTransaction).done(), 0);
  EXPECT_EQ(w.delete_row("TOWNS", 3), 0);
  EXPECT_EQ(w.delete_row("TOWNS", 3), TENDR_NO_SUCH_ROW) << "the row is gone";
  // pop is one less than the row id, so this selects rows 16 to 20.
  EXPECT_EQ(w.delete_where("TOWNS", "pop >= 15"), 0);
  // Row 99 does not exist. Unlike DeleteRow, the delete by ids passes over a missing id and still
  // answers 0.
  EXPECT_EQ(w.rows(CH_CMD_StreamDeleteByIds, "TOWNS", {1, 2, 99}), 0);
  EXPECT_EQ(w.delete_where("NOTES", "id > 3"), 0) << "a table of no registration is deleted from without checks";
  EXPECT_EQ(towns(), "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20") << "nothing is seen before the commit";
  ASSERT_EQ(c.start(CH_CMD_CommitTransaction).done(), 0);
  // Of 20 rows, row 3 went by DeleteRow, 16 to 20 by the where clause, and 1 and 2 by ids, which
  // leaves 4 to 15.
  EXPECT_EQ(towns(), "4,5,6,7,8,9,10,11,12,13,14,15");
  EXPECT_EQ(sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM gvb.notes"), "1,2,3");

  // What each delete refuses, the table untouched.
  struct Case {
    const char* name;
    int32_t code;
    std::string table;
    int32_t expected;
  } cases[] = {
      {"DeleteRow of a view", CH_CMD_DeleteRow, "TOWN_VIEW", TENDR_TABLE_IS_VIEW},
      {"DeleteRow of no registration", CH_CMD_DeleteRow, "NOTES", REG_NOT_REGISTERED},
      {"delete by ids of a view", CH_CMD_StreamDeleteByIds, "TOWN_VIEW", TENDR_TABLE_IS_VIEW},
      {"delete by ids of no registration", CH_CMD_StreamDeleteByIds, "NOTES", REG_NOT_REGISTERED},
      {"delete where of a view", CH_CMD_StreamDeleteWhere, "TOWN_VIEW", TENDR_TABLE_IS_VIEW},
      {"restore of a table not versioned", CH_CMD_StreamRestoreRows, "TOWNS", STREAM_NOT_MULTIVERSION},
      {"copy of a table not versioned", CH_CMD_StreamCopyStateRows, "TOWNS", STREAM_NOT_MULTIVERSION},
      {"equivalence of a table not versioned", CH_CMD_StreamEquivalenceRows, "TOWNS", STREAM_NOT_MULTIVERSION},
      {"unequivalence of a table not versioned", CH_CMD_StreamUnequivalenceRows, "TOWNS", STREAM_NOT_MULTIVERSION},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The requests have three argument layouts, so the code picks the helper: one row id, a where
    // clause, or a counted id list. Rows 4 and 5 are still in TOWNS, so a delete that slipped
    // through would show in the list compared after the loop.
    const int32_t status = k.code == CH_CMD_DeleteRow            ? w.delete_row(k.table, 4)
                           : k.code == CH_CMD_StreamDeleteWhere ? w.delete_where(k.table, "")
                                                                 : w.rows(k.code, k.table, {4, 5});
    EXPECT_EQ(status, k.expected);
  }
  EXPECT_EQ(towns(), "4,5,6,7,8,9,10,11,12,13,14,15");

  // A user who may read the towns but not delete them.
  Session u;
  serve_user(&u);
  Writer uw(u);
  // The table is named with its owner here, because it belongs to GVB and not to this login.
  EXPECT_EQ(uw.delete_row("GVB.TOWNS", 4), REG_NO_PERMISSION);
  EXPECT_EQ(uw.delete_where("GVB.TOWNS", "gv_row_id = 4"), REG_NO_PERMISSION);
  EXPECT_EQ(uw.rows(CH_CMD_StreamDeleteByIds, "GVB.TOWNS", {4}), REG_NO_PERMISSION);
  EXPECT_EQ(towns(), "4,5,6,7,8,9,10,11,12,13,14,15");
}

TEST_F(StreamUpdates, ADeleteOfALayersRowsLocksTheirArea) {
  Session c, other;
  serve_admin(&c);
  serve_admin(&other);
  Writer w(c);
  ASSERT_EQ(lock_area(other, 400, 700), 0);  // rows 5 to 7
  EXPECT_EQ(w.delete_row("TOWNS", 6), SM_LOCK_CONFLICT) << "the row lies in another's locked area";
  // Row 2 lies at x 150, outside the locked area, and row 6 at 550, inside it. One conflicting row
  // refuses the whole delete, so row 2 has to stay as well.
  EXPECT_EQ(w.delete_where("TOWNS", "gv_row_id IN (2, 6)"), SM_LOCK_CONFLICT);
  EXPECT_EQ(w.rows(CH_CMD_StreamDeleteByIds, "TOWNS", {6}), SM_LOCK_CONFLICT);
  EXPECT_EQ(towns("gv_row_id IN (2, 6)"), "2,6") << "nothing of a refused delete stays";

  // Rows 2, 8, 9 and 10 lie at x 150, 750, 850 and 950, all clear of the area from 400 to 700 that
  // the other session still holds.
  ASSERT_EQ(c.start(CH_CMD_BeginTransaction).done(), 0);
  EXPECT_EQ(w.delete_row("TOWNS", 2), 0) << "outside the locked area";
  EXPECT_EQ(w.delete_where("TOWNS", "gv_row_id IN (8, 9)"), 0);
  EXPECT_EQ(w.rows(CH_CMD_StreamDeleteByIds, "TOWNS", {10}), 0);
  EXPECT_EQ(w.delete_where("TOWNS", "gv_row_id > 1000"), 0) << "no row selected: no area to lock";
  ASSERT_EQ(c.start(CH_CMD_CommitTransaction).done(), 0);
  EXPECT_EQ(towns("gv_row_id <= 10"), "1,3,4,5,6,7");

  // The automatic locks went with each delete: the whole layer can be locked by the other.
  ASSERT_EQ(other.start(CH_CMD_FreeLock).put(std::string("TOWNS")).put(std::string("SHAPE")).done(), 0);
  // The deleting session is still connected, so this success shows that its locks were released
  // and did not merely end with its connection.
  EXPECT_EQ(lock_area(other, 0, 3000), 0);
}

// A point at (x, 50) as a client sends it.
struct Point {
  // Owned here and freed by the destructor. The object must not be copied, and it must outlive the
  // requests whose values carry this bare pointer.
  GmShape* shape;
  explicit Point(int32_t x) : shape(layer_test::client_shape({"p", GM_POINT, {{x, 50}}, false, false, ""})) {}
  ~Point() { layer_test::free_client_shape(shape); }
};

// An update stream: its set-up, its column answer, and rows of new values sent directly or in
// row buffers. Values: a string, a 32-bit number or a shape per column, in column order.
struct Updater : Writer {
  using Writer::Writer;
  // Filled by answered() from the server's reply to a set-up request. fill() takes its column
  // count from here, so a set-up must succeed before rows are sent.
  std::vector<column_def> columns;
  // Made by the first exchange() and used again by later ones.
  strm_buf* buffer = nullptr;
  ~Updater() { SB_free(buffer); }

  // The status; after 0 the column answer (the write form has no raster column here).
  int32_t answered() {
    // A refused set-up sends nothing after its status, so reading on would wait for data that does
    // not come. A reply that cannot be read gives 1, which the tests see as a failure.
    const int32_t status = c.done();
    if (status != 0) return status;
    int16_t count = 0;
    column_def* defs = nullptr;
    if (CH_read_column_def(c.channel, &count, &defs) != 0) return 1;
    // The definitions are copied before the array that the reader allocated is freed.
    columns.assign(defs, defs + count);
    std::free(defs);
    for (const column_def& d : columns) {
      // Each shape column adds a number and a coordinate reference to the answer, after all the
      // definitions. Neither is used, but both have to be read to reach the start of the next
      // answer. For NAME and SHAPE that is one pair, for NAME and POP none.
      if (d.column_type != SB_COLUMN_SHAPE) continue;
      GmCoordRef* ref = nullptr;
      GmCoordRefCreate(&ref);
      c.next();
      const int read = CH_read_coordref(c.channel, ref);
      // Freed before the result is looked at, so a failed read does not leak it.
      GmCoordRefFree(ref);
      if (read != 0) return 1;
    }
    return 0;
  }
  void names(const std::vector<std::string>& list) {
    CH_write_short(c.channel, static_cast<int16_t>(list.size()));
    for (const std::string& n : list) CH_write_dynamic_string(c.channel, n.c_str());
  }
  // Here the table name goes as a dynamic string, while the other update set-ups send it through
  // put(). The argument order differs from request to request too, so each helper spells out its
  // own.
  int32_t update_table(const std::string& table, const std::vector<std::string>& list, const std::string& where) {
    start(CH_CMD_UpdateTable);
    CH_write_dynamic_string(c.channel, table.c_str());
    names(list);
    CH_write_dynamic_string(c.channel, where.c_str());
    return answered();
  }
  int32_t set_row(const std::string& table, int32_t row, const std::vector<std::string>& list) {
    start(CH_CMD_SetRow).put(table).put(row);
    names(list);
    return answered();
  }
  // Names no row and no condition. The server adds the row id as a last column, and each row sent
  // afterwards carries its id there.
  int32_t update_row(const std::string& table, const std::vector<std::string>& list) {
    start(CH_CMD_UpdateRow).put(table);
    names(list);
    return answered();
  }
  // The ids come before the column names, and as in update_row() the row id is the last value of
  // each row sent.
  int32_t update_ordered(const std::string& table, const std::vector<int32_t>& ids, const std::vector<std::string>& list) {
    start(CH_CMD_UpdateOrdered).put(table).put(static_cast<int32_t>(ids.size()));
    for (int32_t row : ids) c.put(row);
    names(list);
    return answered();
  }
  int32_t write_mode(int32_t mode) { return start(CH_CMD_SetWriteMode).put(mode).done(); }

  // Holds the storage that the stream_row points into: copies of texts and numbers, the indicators
  // and the value pointers. It must stay alive and unchanged until the row has been written, and a
  // copy of it would still point into the first one.
  struct Row {
    std::vector<std::string> texts;
    std::vector<int32_t> numbers;
    std::vector<int16_t> indicators;
    std::vector<void*> values;
    stream_row row{};
  };
  // Values: std::string, int32_t or GmShape* (null: NULL) per column.
  using Value = std::variant<std::string, int32_t, GmShape*>;
  void fill(Row& r, const std::vector<Value>& values) {
    // The count comes from the server's columns, not from the caller's list, so values needs at
    // least that many entries, including the row id where the stream adds one.
    const size_t n = columns.size();
    // All the vectors get their full size before an address is taken from them, since a later
    // resize could move the elements.
    r.texts.resize(n);
    r.numbers.resize(n);
    r.indicators.assign(n, SB_VALUE_PRESENT);
    r.values.assign(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
      // Text and numbers are first stored in the Row and then pointed to there, so the pointers do
      // not depend on the caller's list. A shape is passed on as the caller's own pointer.
      if (auto* t = std::get_if<std::string>(&values[i])) r.values[i] = (r.texts[i] = *t).data();
      else if (auto* v = std::get_if<int32_t>(&values[i])) r.values[i] = &(r.numbers[i] = *v);
      else r.values[i] = std::get<GmShape*>(values[i]);
      // Only a null shape pointer can get here as null. An empty string or the number 0 still has
      // an address, and so counts as a present value.
      if (!r.values[i]) r.indicators[i] = SB_VALUE_NULL;
    }
    r.row.column_count = static_cast<int16_t>(n);
    r.row.columns = columns.data();
    r.row.indicators = r.indicators.data();
    r.row.values = r.values.data();
  }
  // A row sent directly with ExecuteUpdateTable or ExecuteUpdateRow: the status.
  int32_t execute(int32_t code, const std::vector<Value>& values) {
    Row r;
    fill(r, values);
    start(code);
    GVS_write_out_of_band_row(c.channel, &r.row);
    return c.done();
  }
  // Rows in one buffer with ExecuteUpdateRow (or FlushBufferedWrites): the pending error that
  // opens the exchange (no buffer follows one that is not 0).
  int32_t exchange(int32_t code, const std::vector<std::vector<Value>>& rows) {
    if (!buffer) SB_init(SB_WRITING, 0, 60000, 0, SB_NATIVE, &buffer);
    // The buffer is kept between calls, so the rows of the last exchange are cleared and it is set
    // to writing again before new ones go in.
    SB_reset(buffer);
    SB_set_type(buffer, SB_WRITING);
    for (const auto& values : rows) {
      Row r;
      fill(r, values);
      EXPECT_EQ(SB_put_row(&r.row, 0, buffer), 0);
    }
    start(code);
    // The request must reach the server before the wait below, because the server answers with the
    // pending error before it takes any rows.
    CH_flush(c.channel);
    const int32_t pending = c.next();
    if (pending != 0) return pending;
    if (code == CH_CMD_FlushBufferedWrites) SB_set_last_buffer(buffer);
    SB_send_buffer(c.channel, buffer);
    CH_flush(c.channel);
    // No status is read after the rows are sent. A 0 here says only that the earlier exchanges
    // left no error; a failure in these rows comes out at the next one.
    return 0;
  }
};

TEST_F(StreamUpdates, UpdatesByWhereClauseByRowAndRowByRow) {
  Session c;
  serve_admin(&c);
  Updater u(c);
  // Selects pop 17, 18 and 19, which are rows 18 to 20. The new pop of 1000 still meets the
  // condition, so the query below finds the same rows again.
  ASSERT_EQ(u.update_table("TOWNS", {"NAME", "POP"}, "pop >= 17"), 0);
  EXPECT_EQ(u.execute(CH_CMD_ExecuteUpdateTable, {std::string("big"), int32_t{1000}}), 0);
  EXPECT_EQ(sql("SELECT string_agg(gv_row_id || ':' || name || ':' || pop, ',' ORDER BY gv_row_id) FROM gvb.towns "
                "WHERE pop >= 17"),
            "18:big:1000,19:big:1000,20:big:1000") << "committed at once outside a user transaction";
  Updater notes(c);
  ASSERT_EQ(notes.update_table("NOTES", {"TXT"}, "id = 2"), 0) << "no registration: no checks";
  EXPECT_EQ(notes.execute(CH_CMD_ExecuteUpdateTable, {std::string("second")}), 0);
  EXPECT_EQ(sql("SELECT txt FROM gvb.notes WHERE id = 2"), "second");

  // One row by its id, a new place for its shape.
  Point moved(1250);
  Updater one(c);
  ASSERT_EQ(one.set_row("TOWNS", 4, {"NAME", "SHAPE"}), 0);
  EXPECT_EQ(one.execute(CH_CMD_ExecuteUpdateTable, {std::string("moved"), moved.shape}), 0);
  EXPECT_EQ(sql("SELECT name || ':' || db2gse.xmin(shape)::int FROM gvb.towns WHERE gv_row_id = 4"), "moved:1250");
  // Naming a row by its id needs a registration, whereas the update by where clause on the same
  // table went through without one.
  EXPECT_EQ(one.set_row("NOTES", 1, {"TXT"}), REG_NOT_REGISTERED);

  // An ordered update of a table that is not versioned takes its rows as they come.
  Updater ordered(c);
  // The set-up lists 7 before 6, yet row 6 is sent first and is accepted.
  ASSERT_EQ(ordered.update_ordered("TOWNS", {7, 6}, {"NAME"}), 0);
  EXPECT_EQ(ordered.execute(CH_CMD_ExecuteUpdateRow, {std::string("o6"), int32_t{6}}), 0);
  EXPECT_EQ(sql("SELECT name FROM gvb.towns WHERE gv_row_id = 6"), "o6");

  // Rows one by one in buffers: a failing row drops the rest of its buffer and is reported at
  // the next exchange.
  sql("CREATE FUNCTION gvb.refuse_row_2() RETURNS trigger AS $$ BEGIN IF new.gv_row_id = 2 THEN RAISE EXCEPTION "
      "'refused'; END IF; RETURN new; END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE UPDATE ON gvb.towns "
      "FOR EACH ROW EXECUTE FUNCTION gvb.refuse_row_2()");
  Updater rows(c);
  ASSERT_EQ(rows.update_row("TOWNS", {"NAME"}), 0);
  ASSERT_EQ(rows.columns.size(), 2u) << "the row id comes last";
  ASSERT_EQ(rows.write_mode(1), 0);
  // Answers 0 although row 2 will be refused by the trigger, because the pending error is read
  // before this buffer is sent. The server stores u1, fails at u2 and drops u3.
  EXPECT_EQ(rows.exchange(CH_CMD_ExecuteUpdateRow, {{std::string("u1"), int32_t{1}},
                                                   {std::string("u2"), int32_t{2}},
                                                   {std::string("u3"), int32_t{3}}}),
            0);
  // Now the failure shows, and exchange() returns before sending its buffer, so u5 never reaches
  // the server.
  EXPECT_EQ(rows.exchange(CH_CMD_ExecuteUpdateRow, {{std::string("u5"), int32_t{5}}}), GVB_DBMS_ERROR);
  // Written out by hand rather than through exchange(), because the flush gives two numbers here:
  // the pending error and then its final status. Both have to be read.
  rows.start(CH_CMD_FlushBufferedWrites);
  CH_flush(c.channel);
  EXPECT_EQ(c.next(), GVB_DBMS_ERROR) << "the flush opens with the pending error";
  EXPECT_EQ(c.status(), GVB_DBMS_ERROR);
  // u1 stays although it shared a buffer with the refused row. Row 4 still has the name given to
  // it earlier in this test.
  EXPECT_EQ(sql("SELECT string_agg(name, ',' ORDER BY gv_row_id) FROM gvb.towns WHERE gv_row_id <= 5"),
            "u1,t2,t3,moved,t5");
}

TEST_F(StreamUpdates, AMovedFeatureLocksItsOldAndItsNewPlace) {
  Session c, other;
  serve_admin(&c);
  serve_admin(&other);
  Updater u(c);
  ASSERT_EQ(u.update_row("TOWNS", {"SHAPE"}), 0);
  Point far(2550);  // row 1 lies at 50
  // The new place, the old one, and what lies between them.
  for (const auto& [x0, x1] : {std::pair{2500.0, 2600.0}, std::pair{0.0, 100.0}, std::pair{1000.0, 1100.0}}) {
    // The move goes from x 50 to 2550. The first area holds the new point, the second the old one
    // and the third neither, yet all three conflict: the lock taken spans the whole stretch
    // between the two places.
    SCOPED_TRACE(x0);
    ASSERT_EQ(lock_area(other, x0, x1), 0);
    EXPECT_EQ(u.execute(CH_CMD_ExecuteUpdateRow, {far.shape, int32_t{1}}), SM_LOCK_CONFLICT);
    // Freed in each round, so that the next conflict can come only from its own area.
    ASSERT_EQ(other.start(CH_CMD_FreeLock).put(std::string("TOWNS")).put(std::string("SHAPE")).done(), 0);
  }
  EXPECT_EQ(sql("SELECT db2gse.xmin(shape)::int FROM gvb.towns WHERE gv_row_id = 1"), "50");
  // Covers the full width, but at y 500 to 600, while the move stays at y 50. Overlap along x
  // alone is no conflict.
  ASSERT_EQ(lock_area(other, 0, 3000, 500, 600), 0);
  EXPECT_EQ(u.execute(CH_CMD_ExecuteUpdateRow, {far.shape, int32_t{1}}), 0) << "a lock elsewhere";
  EXPECT_EQ(sql("SELECT db2gse.xmin(shape)::int FROM gvb.towns WHERE gv_row_id = 1"), "2550");
  ASSERT_EQ(other.start(CH_CMD_FreeLock).put(std::string("TOWNS")).put(std::string("SHAPE")).done(), 0);
  EXPECT_EQ(lock_area(other, 0, 3000), 0) << "the update's lock went with its commit";
}

TEST_F(StreamUpdates, AReadOnlyConnectionIsRefusedEveryWriteRequest) {
  Session c;
  // TOWNS is GVB's own table, so the refusals below come from the kind of connection and not from
  // missing rights.
  serve(&c, "gvb", password(), 1);
  Updater w(c);
  const int32_t ro = TENDR_READ_ONLY_CODE;
  // The set-ups of inserts and updates, the write mode and the flush.
  w.start(CH_CMD_InsertTable);
  CH_write_dynamic_string(c.channel, "TOWNS");
  w.names({"NAME"});
  EXPECT_EQ(c.done(), ro);
  EXPECT_EQ(w.update_table("TOWNS", {"NAME"}, "gv_row_id = 4"), ro);
  EXPECT_EQ(w.set_row("TOWNS", 4, {"NAME"}), ro);
  EXPECT_EQ(w.update_row("TOWNS", {"NAME"}), ro);
  w.start(CH_CMD_UpdateOrdered).put(std::string("TOWNS")).put(2).put(4).put(5);
  w.names({"NAME"});
  EXPECT_EQ(c.done(), ro);
  EXPECT_EQ(w.write_mode(1), ro);
  EXPECT_EQ(w.start(CH_CMD_FlushBufferedWrites).done(), ro);
  // Deletes and row operations.
  EXPECT_EQ(w.delete_row("TOWNS", 4), ro);
  EXPECT_EQ(w.delete_where("TOWNS", "gv_row_id = 4"), ro);
  for (int32_t code : {CH_CMD_StreamDeleteByIds, CH_CMD_StreamRestoreRows, CH_CMD_StreamCopyStateRows,
                       CH_CMD_StreamEquivalenceRows, CH_CMD_StreamUnequivalenceRows}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(w.rows(code, "TOWNS", {4, 5, 6}), ro);
  }
  w.start(CH_CMD_UpdateSdoDimTable);
  CH_write_dynamic_string(c.channel, "dimensions");
  EXPECT_EQ(c.done(), ro);
  EXPECT_EQ(towns("gv_row_id IN (4, 5, 6)"), "4,5,6");

  // The channel stayed in step: a stream the connection does not hold is named after all the
  // arguments were read.
  Session a;
  serve_admin(&a);
  Writer aw(a);
  // Replaces the id of the stream just created, so that the requests below name one this
  // connection does not hold.
  aw.id = 77;
  // The longest of the row requests: table, count, two ids and the option. The right answer to the
  // delete after it shows that all of these were taken off the channel.
  EXPECT_EQ(aw.rows(CH_CMD_StreamEquivalenceRows, "TOWNS", {4, 5}), TENDR_NO_SUCH_STREAM);
  EXPECT_EQ(aw.delete_row("TOWNS", 4), TENDR_NO_SUCH_STREAM);
  Writer held(a);
  held.start(CH_CMD_UpdateSdoDimTable);
  CH_write_dynamic_string(a.channel, "dimensions");
  EXPECT_EQ(a.done(), 0) << "no dimension table to keep in this database";
}

// GVB.LOTS (registration 3): a multiversioned table with system row ids and equivalences,
// base rows 1 to 4; states made by the administrator's server.
class VersionedRows : public StreamUpdates {
 protected:
  // A connection apart from the writer's, used to create, close and lock states. Its lock requests
  // can therefore show whether a writer has left a state lock behind. It is made late in SetUp,
  // hence the pointer.
  std::unique_ptr<Session> admin_session;

  void SetUp() override {
    db_catalog_install_hooks();
    // Set before the base SetUp and before a server is started, so that the servers get it with
    // their environment.
    setenv("GVBEQUIVS", "1", 1);  // the servers keep equivalences too
    StreamUpdates::SetUp();
    if (HasFatalFailure()) return;
    sql("CREATE TABLE gvb.lots (objectid INTEGER NOT NULL, name VARCHAR(20)); INSERT INTO gvb.lots "
        "SELECT g, 'base' || g FROM generate_series(1, 4) g");
    const REGISTRATION r = register_table(3, "LOTS", "OBJECTID", 11);
    // Uses the struct returned by register_table(), so the stored row and the call agree. The
    // tables a3, d3 and e3 used below carry the registration id 3 in their names.
    ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 1), 0) << db_instance_xerr()->message;
    ASSERT_EQ(registry_init(segment, instance), 0);
    admin_session = std::make_unique<Session>();
    serve_admin(admin_session.get());
  }
  void TearDown() override {
    // The administrator's session ends before the tables it worked on are dropped and before the
    // base fixture goes down.
    admin_session.reset();
    sql("DROP TABLE IF EXISTS gvb.lots, gvb.a3, gvb.d3, gvb.e3 CASCADE");
    unsetenv("GVBEQUIVS");
    StreamUpdates::TearDown();
  }

  // A new open state under the parent.
  int32_t state(int32_t parent) {
    // The request is the parent id followed by a state record, left zeroed here; the answer is a
    // status and the created state. Only its id is kept, so the lineage that came with it is
    // freed. Parent 0 is the base state.
    STATE record{};
    Session& a = *admin_session;
    a.start(CH_CMD_StateCreate).put(parent);
    CH_write_state(a.channel, &record);
    EXPECT_EQ(a.done(), 0);
    STATE created{};
    EXPECT_EQ(CH_read_state(a.channel, &created), 0);
    std::free(created.lineage);
    return created.state_id;
  }
  // The defaults set a single state. The copy and equivalence tests pass a second state with kind
  // 1, and without one the copy is refused.
  int32_t set_state(Writer& w, int32_t first, int32_t second = 0, int32_t kind = 0) {
    return w.start(CH_CMD_StreamSetState).put(first).put(second).put(kind).done();
  }
  // The rows of the lineage "0,...,state" as "id=name;...", read from the versioning tables.
  std::string visible(const std::string& lineage) {
    // Joins two halves. Base rows show unless a d3 entry for state 0 was made by a state of the
    // lineage; a3 rows show if their state is in the lineage and no such entry hides them. For row
    // 2 in state b, the entry (0, 2, b) hides base2 and the a3 row gives 2=b2. Lineage "0" gives
    // the base rows alone.
    return sql(
        "SELECT coalesce(string_agg(objectid || '=' || name, ';' ORDER BY objectid), '') FROM (SELECT objectid, name "
        "FROM gvb.lots b WHERE NOT EXISTS (SELECT 1 FROM gvb.d3 d WHERE d.gvb_deletes_row_id = b.objectid AND "
        "d.gvb_state_id = 0 AND d.deleted_at IN (" + lineage + ")) UNION ALL SELECT objectid, name FROM gvb.a3 a "
        "WHERE a.gvb_state_id IN (" + lineage + ") AND NOT EXISTS (SELECT 1 FROM gvb.d3 d WHERE "
        "d.gvb_deletes_row_id = a.objectid AND d.gvb_state_id = a.gvb_state_id AND d.deleted_at IN (" + lineage + "))) v");
  }
  // A version of the row added in the state, as a versioned insert writes it.
  void add(int32_t state, int32_t row, const std::string& name) {
    // Writes only the added version. If the row already exists in an ancestor, a d3 entry is
    // needed as well, or visible() lists both versions.
    sql("INSERT INTO gvb.a3 (objectid, name, gvb_state_id) VALUES (" + std::to_string(row) + ", '" + name + "', " +
        std::to_string(state) + ")");
  }
  // The count comes back as text, so two results joined with + are concatenated and not summed.
  std::string modified_in(int32_t state) {
    return sql("SELECT count(*) FROM gvb.mvtables_modified WHERE registration_id = 3 AND state_id = " +
               std::to_string(state));
  }
  int32_t state_lock(int32_t id, int32_t type) {
    return admin_session->start(CH_CMD_StateLock).put(id).put(type).done();
  }
};

TEST_F(VersionedRows, DeletesInAStateLeaveItsParentAsItWas) {
  const int32_t a = state(0);
  const std::string in_a = "0," + std::to_string(a);
  add(a, 10, "a10");
  Session c;
  serve_admin(&c);
  Writer w(c);
  EXPECT_EQ(w.delete_row("LOTS", 1), TENDR_NO_STATE_SET) << "a versioned write needs a state";
  ASSERT_EQ(set_state(w, a), 0);
  ASSERT_EQ(c.start(CH_CMD_BeginTransaction).done(), 0);
  EXPECT_EQ(w.delete_row("LOTS", 1), 0);
  EXPECT_EQ(w.delete_row("LOTS", 10), 0) << "a row added in the state";
  EXPECT_EQ(w.delete_where("LOTS", "name = 'base3'"), 0);
  EXPECT_EQ(w.rows(CH_CMD_StreamDeleteByIds, "LOTS", {4}), 0);
  ASSERT_EQ(c.start(CH_CMD_CommitTransaction).done(), 0);
  // Rows 1, 3 and 4 of the base are hidden and the added row 10 is gone, which leaves row 2.
  EXPECT_EQ(visible(in_a), "2=base2");
  EXPECT_EQ(visible("0"), "1=base1;2=base2;3=base3;4=base4") << "the parent sees the base rows";
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.a3"), "0") << "the row added in the state left the adds table";
  // Row 10 has no entry here: a row added in the same state is removed from a3 outright, while
  // base rows are kept and only marked as deleted.
  EXPECT_EQ(sql("SELECT string_agg(gvb_deletes_row_id::text, ',' ORDER BY 1) FROM gvb.d3"), "1,3,4");
  // Four deletes in the state leave a single mark for the table.
  EXPECT_EQ(modified_in(a), "1");

  // The restore takes the state's edits of the rows back.
  EXPECT_EQ(w.rows(CH_CMD_StreamRestoreRows, "LOTS", {1, 3}), 0);
  EXPECT_EQ(c.start(CH_CMD_BeginTransaction).done(), 0);
  EXPECT_EQ(c.start(CH_CMD_CommitTransaction).done(), 0);
  EXPECT_EQ(visible(in_a), "1=base1;2=base2;3=base3");
  // The exclusive lock is asked for from the administrator's connection, so it would be refused if
  // the writer still held the state. It is given back at once, to leave the state free for the
  // next steps.
  EXPECT_EQ(state_lock(a, SM_EXCLUSIVE_STATE), 0) << "no state lock is left behind";
  EXPECT_EQ(admin_session->start(CH_CMD_StateUnlock).put(a).done(), 0);

  // A closed state takes no more writes, from its owner neither.
  ASSERT_EQ(admin_session->start(CH_CMD_StateClose).put(a).done(), 0);
  // Setting a closed state on the stream still succeeds; the refusal comes with the write itself.
  ASSERT_EQ(set_state(w, a), 0);
  EXPECT_EQ(w.delete_row("LOTS", 2), REG_NO_PERMISSION);
  EXPECT_EQ(w.delete_where("LOTS", "objectid = 2"), REG_NO_PERMISSION);
  EXPECT_EQ(w.rows(CH_CMD_StreamRestoreRows, "LOTS", {1}), REG_NO_PERMISSION);
  EXPECT_EQ(visible(in_a), "1=base1;2=base2;3=base3");
  EXPECT_EQ(state_lock(a, SM_EXCLUSIVE_STATE), 0) << "a refused write leaves no state lock";
}

TEST_F(VersionedRows, RowsCopiedAndMadeEquivalentBetweenTwoStates) {
  const int32_t a = state(0), b = state(0);
  add(b, 2, "b2");
  // Says that state b hides row 2 of state 0. Without it, b would show both base2 and b2.
  sql("INSERT INTO gvb.d3 VALUES (0, 2, " + std::to_string(b) + ")");
  add(b, 20, "b20");
  Session c;
  serve_admin(&c);
  Writer w(c);
  ASSERT_EQ(set_state(w, a), 0);
  EXPECT_EQ(w.rows(CH_CMD_StreamCopyStateRows, "LOTS", {2}), TENDR_NO_STATE_SET) << "no second state";
  EXPECT_EQ(state_lock(a, SM_EXCLUSIVE_STATE), 0) << "and no state lock left behind";
  EXPECT_EQ(admin_session->start(CH_CMD_StateUnlock).put(a).done(), 0);

  ASSERT_EQ(set_state(w, a, b, 1), 0);  // the stream's state a, its second state b
  ASSERT_EQ(c.start(CH_CMD_BeginTransaction).done(), 0);
  // Copies b's versions into a. Row 2 replaces base2 in a's view and row 20 is new there, so the
  // two states then show the same rows.
  EXPECT_EQ(w.rows(CH_CMD_StreamCopyStateRows, "LOTS", {2, 20}), 0);
  EXPECT_EQ(w.rows(CH_CMD_StreamEquivalenceRows, "LOTS", {1}), 0);
  ASSERT_EQ(c.start(CH_CMD_CommitTransaction).done(), 0);
  EXPECT_EQ(visible("0," + std::to_string(a)), "1=base1;2=b2;3=base3;4=base4;20=b20");
  EXPECT_EQ(visible("0," + std::to_string(b)), "1=base1;2=b2;3=base3;4=base4;20=b20");
  EXPECT_EQ(visible("0"), "1=base1;2=base2;3=base3;4=base4");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.e3 WHERE gvb_row_id = 1"), "2") << "entries both ways";
  EXPECT_EQ(modified_in(a), "1");
  EXPECT_EQ(modified_in(b), "1") << "the equivalence marks the second state too";

  // Clears the marks set above, so that the count after the unequivalence starts from none and the
  // later equivalence has to insert its mark again and so meets the trigger.
  sql("DELETE FROM gvb.mvtables_modified WHERE registration_id = 3");
  Writer fresh(c);
  ASSERT_EQ(set_state(fresh, a, b, 1), 0);
  EXPECT_EQ(fresh.rows(CH_CMD_StreamUnequivalenceRows, "LOTS", {1}), 0);
  EXPECT_EQ(c.start(CH_CMD_BeginTransaction).done(), 0);
  EXPECT_EQ(c.start(CH_CMD_CommitTransaction).done(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.e3 WHERE gvb_row_id = 1"), "0") << "the entries both ways are gone";
  EXPECT_EQ(modified_in(a) + modified_in(b), "00") << "an unequivalence marks neither state";

  // An equivalence whose marking fails is taken back whole.
  sql("CREATE FUNCTION gvb.refuse_mark() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ "
      "LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE INSERT ON gvb.mvtables_modified FOR EACH ROW EXECUTE "
      "FUNCTION gvb.refuse_mark()");
  Writer third(c);
  ASSERT_EQ(set_state(third, a, b, 1), 0);
  // Row 3 has had no equivalence so far, so a count of 0 afterwards shows that entries written
  // before the failed mark were undone.
  EXPECT_EQ(third.rows(CH_CMD_StreamEquivalenceRows, "LOTS", {3}), GVB_DBMS_ERROR);
  EXPECT_EQ(c.start(CH_CMD_BeginTransaction).done(), 0);
  EXPECT_EQ(c.start(CH_CMD_CommitTransaction).done(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.e3 WHERE gvb_row_id = 3"), "0");
  // TearDown does not drop this table, so the trigger has to be removed here, or it would go on
  // refusing marks. It goes before the function it depends on.
  sql("DROP TRIGGER refuse ON gvb.mvtables_modified; DROP FUNCTION gvb.refuse_mark()");
}

TEST_F(VersionedRows, UpdatesInAStateWriteNewVersionsThere) {
  const int32_t a = state(0);
  const std::string in_a = "0," + std::to_string(a);
  add(a, 10, "a10");
  Session c;
  serve_admin(&c);
  Updater where(c);
  // The state must be set before the update set-up, which checks it. Each stream has its own
  // state, so the second one below sets it again.
  ASSERT_EQ(set_state(where, a), 0);
  ASSERT_EQ(where.update_table("LOTS", {"NAME"}, "objectid <= 2"), 0);
  EXPECT_EQ(where.execute(CH_CMD_ExecuteUpdateTable, {std::string("x")}), 0);
  Updater rows(c);
  ASSERT_EQ(set_state(rows, a), 0);
  ASSERT_EQ(rows.update_row("LOTS", {"NAME"}), 0);
  EXPECT_EQ(rows.execute(CH_CMD_ExecuteUpdateRow, {std::string("y10"), int32_t{10}}), 0) << "added in the state";
  EXPECT_EQ(rows.execute(CH_CMD_ExecuteUpdateRow, {std::string("y3"), int32_t{3}}), 0);
  // Rows 1 and 2 came from the where update, 3 and 10 from the row updates, and row 4 was not
  // touched.
  EXPECT_EQ(visible(in_a), "1=x;2=x;3=y3;4=base4;10=y10") << "each row committed as it went";
  EXPECT_EQ(visible("0"), "1=base1;2=base2;3=base3;4=base4") << "the parent keeps its rows";
  // A second version of row 10 would make this 2. Rows 1 to 3, which belong to the base, get new
  // a3 versions instead.
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.a3 WHERE objectid = 10"), "1") << "updated where it lies";
  EXPECT_EQ(modified_in(a), "1");

  // A closed state takes no updates. The update streams hold the state until they go.
  EXPECT_EQ(admin_session->start(CH_CMD_StateClose).put(a).done(), TENDR_STATE_BEING_CHANGED);
  // An Updater's destructor frees only its buffer, so the server's streams have to be deleted by
  // request before the state can be closed. The deletes in the first test of this fixture held
  // nothing after their answer, and there the close went through with the stream still in being.
  for (int32_t stream : {where.id, rows.id}) ASSERT_EQ(c.start(CH_CMD_DeleteStream).put(stream).done(), 0);
  ASSERT_EQ(admin_session->start(CH_CMD_StateClose).put(a).done(), 0);
  Updater late(c);
  ASSERT_EQ(set_state(late, a), 0);
  // For updates the closed state is refused at the set-up, before a row is sent.
  EXPECT_EQ(late.update_table("LOTS", {"NAME"}, "objectid = 4"), REG_NO_PERMISSION);
  EXPECT_EQ(late.update_row("LOTS", {"NAME"}), REG_NO_PERMISSION);
  EXPECT_EQ(late.set_row("LOTS", 4, {"NAME"}), REG_NO_PERMISSION);
  EXPECT_EQ(state_lock(a, SM_EXCLUSIVE_STATE), 0) << "no state lock is left behind";
}

}  // namespace
