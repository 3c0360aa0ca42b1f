// Table requests through the channels of running server processes: create, describe, list,
// index, grant, delete (also of a table dropped outside the system), multiversion views and
// column statistics.
#include <cstring>
#include <set>
#include <vector>

#include "server/tendr/instance_servers.h"

namespace {

using namespace tendr_test;

// Drives the table requests over one administrator session, opened once the base fixture has its
// servers running. The static helpers each send one request and read its whole answer, and they
// take the session as an argument, so a plain user's session goes through the same steps. What
// follows a status on the channel has to be read to its end before the next request starts, or the
// next status would be taken from leftover values. Tests then compare the answers with what SQL
// shows in the database itself.
class TableRequests : public ServedInstance {
 protected:
  Session admin;

  void SetUp() override {
    ServedInstance::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure is
    // checked here before a session is opened on servers that may not be there.
    if (HasFatalFailure()) return;
    serve_admin(&admin);
  }
  // Value initialisation leaves every field not set here at zero, and snprintf cuts a name that is
  // too long while still terminating it.
  static column_def column(const char* name, int32_t type, int32_t size = 0, int32_t nullable = 1) {
    column_def c{};
    std::snprintf(c.name, sizeof c.name, "%s", name);
    c.column_type = type;
    c.size = size;
    c.nullable = nullable;
    c.rowid_type = 3;
    return c;
  }
  // The arguments go out in a fixed order: table, column count as a short, the definitions, then
  // the keyword. The result is the request's status, and an empty keyword is still sent.
  static int32_t create(Session& c, const std::string& table, const std::vector<column_def>& columns,
                        const std::string& keyword = "") {
    const auto n = static_cast<int16_t>(columns.size());
    c.start(CH_CMD_TableCreate).put(table);
    CH_write_short(c.channel, n);
    CH_write_column_def(c.channel, n, columns.data());
    return c.put(keyword).done();
  }
  // On a non-zero status the result is empty and nothing more is read, because a failure sends the
  // status alone. On success the definitions are copied out of the malloc'ed array, which is then
  // released with free.
  static std::vector<column_def> describe(Session& c, const std::string& table, int32_t* status) {
    std::vector<column_def> out;
    *status = c.start(CH_CMD_TableDescribe).put(table).done();
    if (*status != 0) return out;
    int16_t count = 0;
    column_def* read = nullptr;
    EXPECT_EQ(CH_read_column_def(c.channel, &count, &read), 0);
    out.assign(read, read + count);
    std::free(read);
    return out;
  }
  // The answer is a count followed by that many names. Every name is read, even when an earlier
  // one failed its check, so that the channel stays in step.
  static std::set<std::string> list(Session& c, int32_t privileges) {
    std::set<std::string> names;
    EXPECT_EQ(c.start(CH_CMD_TableList).put(privileges).done(), 0);
    const int32_t n = c.next();
    for (int32_t i = 0; i < n; ++i) {
      char* name = nullptr;
      EXPECT_EQ(CH_read_dynamic_string(c.channel, &name), 0);
      // A std::string must not be built from a null pointer, hence the test; free accepts null, so
      // it needs none.
      if (name) names.insert(name);
      std::free(name);
    }
    return names;
  }
  // A registration record follows only status 0. It is read even when the caller wants just the
  // status, into a throwaway record, since leaving it on the channel would spoil the next request.
  static int32_t registration(Session& c, const std::string& table, REGISTRATION* r = nullptr) {
    const int32_t status = c.start(CH_CMD_RegistrationGetByName).put(table).done();
    REGISTRATION ignored{};
    if (status == 0) {
      EXPECT_EQ(CH_read_registration(c.channel, r ? r : &ignored), 0);
    }
    return status;
  }
  // One integer carries both outcomes: the privilege mask on success, otherwise the failing
  // status. Thus 0 means the request succeeded and no privilege is held.
  static int32_t permissions(Session& c, const std::string& table) {
    const int32_t status = c.start(CH_CMD_TableGetPermissions).put(table).done();
    return status == 0 ? c.next() : status;
  }
  // Matches the end of a listed name, so a prefix before the owner does not matter. The size test
  // comes first because the unsigned subtraction would wrap for a shorter name. A bare "PARCELS"
  // would also match "OLD_PARCELS", which is why callers pass an owner or at least the dot.
  bool contains(const std::set<std::string>& names, const std::string& table) {
    for (const std::string& n : names)
      if (n.size() >= table.size() && n.compare(n.size() - table.size(), table.size(), table) == 0) return true;
    return false;
  }
};

TEST_F(TableRequests, CreateDescribeListIndexGrantAndDelete) {
  const std::vector<column_def> columns{column("OBJECTID", SB_COLUMN_INTEGER, 0, 0), column("NAME", SB_COLUMN_STRING, 20)};
  EXPECT_EQ(create(admin, "BAD NAME", columns), -322) << "the table name is checked first";
  EXPECT_EQ(create(admin, "PARCELS", {column("OBJECTID", SB_COLUMN_INTEGER), column("BAD NAME", SB_COLUMN_STRING, 5)}),
            -322);
  // PostgreSQL folds unquoted names to lower case, so its own catalogue is asked for 'parcels'
  // while the requests say PARCELS.
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE tablename = 'parcels'"), "0") << "nothing was made";

  ASSERT_EQ(create(admin, "PARCELS", columns), 0);
  EXPECT_EQ(registration(admin, "PARCELS"), 0) << "a created table is registered";
  int32_t status = 1;
  const std::vector<column_def> described = describe(admin, "PARCELS", &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(described.size(), 2u);
  EXPECT_STREQ(described[0].name, "OBJECTID");
  EXPECT_EQ(described[1].column_type, SB_COLUMN_STRING);
  // Besides the status, this shows that a failed describe leaves nothing behind: the list request
  // below uses the same channel.
  describe(admin, "NOT_THERE", &status);
  EXPECT_NE(status, 0) << "the status alone";
  EXPECT_TRUE(contains(list(admin, 2), "GVB.PARCELS")) << "the administrator's own table";
  EXPECT_FALSE(contains(list(admin, 2), "GVB.LAYERS")) << "a table of the system";

  // An index on an unregistered table without a keyword takes the DEFAULTS storage.
  sql("CREATE TABLE gvb.loose (name VARCHAR(10)); DELETE FROM gvb.dbtune WHERE keyword = 'DEFAULTS';"
      "INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_INDEX_USER', 'WITH (fillfactor = 70)')");
  EXPECT_EQ(admin.start(CH_CMD_TableCreateIndex).put("LOOSE").put("NAME").put(0).put(1).put("LOOSE_NAMES").put("").done(),
            0);
  // PostgreSQL prints the option value in quotes, as in fillfactor='70'; the % between name and
  // number lets the pattern match either way.
  EXPECT_EQ(sql("SELECT indexdef LIKE '%fillfactor%70%' FROM pg_indexes WHERE indexname = 'loose_names'"), "t");
  EXPECT_EQ(admin.start(CH_CMD_TableDescribeIndexes).put("LOOSE").done(), 0) << "the leading 0";
  int16_t indexes = 0;
  GV_INDEX_DEF* definitions = nullptr;
  EXPECT_EQ(CH_read_index_def(admin.channel, &indexes, &definitions), 0);
  EXPECT_EQ(indexes, 1);
  // The index definitions have their own release function, which takes the count as well, unlike
  // the column array that is given to free.
  GVS_index_defs_free(indexes, definitions);

  // A grant reaches the other user's permissions at once.
  Session plain;
  serve_user(&plain);
  // Asking before the grant makes the later answer meaningful: the same open session goes from 0
  // to 6 (2 | 4) without reconnecting.
  EXPECT_EQ(permissions(plain, "GVB.PARCELS"), 0) << "nothing granted yet";
  admin.start(CH_CMD_TableGrantAccess).put("PARCELS").put(2 | 4);
  CH_write_short(admin.channel, 0);
  EXPECT_EQ(admin.put(user_role()).done(), 0);
  EXPECT_EQ(permissions(plain, "GVB.PARCELS"), 2 | 4);
  ASSERT_EQ(create(plain, "OWN", columns), 0);
  EXPECT_TRUE(contains(list(plain, 2), ".OWN")) << "a user's own table is listed";
  EXPECT_EQ(plain.start(CH_CMD_TableDelete).put("GVB.PARCELS").put(1).done(), -25) << "not the owner";

  // Empty keeps the table, drop removes it with its registration.
  sql("INSERT INTO gvb.parcels VALUES (1, 'a'), (2, 'b')");
  // The last argument selects the action: 0 empties the table, 1 drops it. Two rows were inserted
  // first so that a count of 0 proves the emptying.
  EXPECT_EQ(admin.start(CH_CMD_TableDelete).put("PARCELS").put(0).done(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.parcels"), "0");
  EXPECT_EQ(admin.start(CH_CMD_TableDelete).put("PARCELS").put(1).done(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE tablename = 'parcels'"), "0");
  EXPECT_EQ(registration(admin, "PARCELS"), -220);
}

TEST_F(TableRequests, ATableDroppedOutsideTheSystemStillLeavesTheCatalogue) {
  ASSERT_EQ(create(admin, "ROADS", {column("OBJECTID", SB_COLUMN_INTEGER, 0, 0)}), 0);
  ASSERT_EQ(registration(admin, "ROADS"), 0);
  // This goes straight to the database, so the table disappears while its registration stays
  // behind.
  sql("DROP TABLE gvb.roads");
  const int32_t status = admin.start(CH_CMD_TableDelete).put("ROADS").put(1).done();
  // Either status is accepted; what the test insists on is the state of the catalogue afterwards.
  EXPECT_TRUE(status == 0 || status == -37) << status;
  EXPECT_EQ(registration(admin, "ROADS"), -220) << "the registration went";
  // The lookup above asks the server process, this query reads the stored row, so both views of
  // the registry are covered.
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.table_registry WHERE table_name = 'ROADS'"), "0");
}

TEST_F(TableRequests, MultiversionViewsNeedAMultiversionTableOneViewAndTheOwner) {
  const std::vector<column_def> columns{column("OBJECTID", SB_COLUMN_INTEGER, 0, 0), column("NAME", SB_COLUMN_STRING, 20)};
  ASSERT_EQ(create(admin, "PLAIN", columns), 0);
  ASSERT_EQ(create(admin, "VERSIONED", columns), 0);
  REGISTRATION r{};
  ASSERT_EQ(registration(admin, "VERSIONED", &r), 0);
  // Altering sends a whole record, so the current one is fetched first and the flags are ORed in,
  // keeping those already set. PLAIN is left unaltered as the counterexample.
  r.object_flags |= 1 | 2 | 8;
  std::snprintf(r.rowid_column, sizeof r.rowid_column, "OBJECTID");
  admin.start(CH_CMD_RegistrationAlter);
  CH_write_registration(admin.channel, &r);
  ASSERT_EQ(admin.done(), 0);

  EXPECT_EQ(admin.start(CH_CMD_TableCreateIMVView).put("PLAIN").put("PLAIN_MV").done(), -178);
  EXPECT_EQ(admin.start(CH_CMD_TableDeleteIMVView).put("VERSIONED").done(), -239) << "no view yet";
  EXPECT_EQ(admin.start(CH_CMD_TableCreateIMVView).put("VERSIONED").put("VERSIONED_MV").done(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_views WHERE viewname = 'versioned_mv'"), "1");
  // The name OTHER_MV is free, yet the request is refused: the limit is one view for each table.
  EXPECT_EQ(admin.start(CH_CMD_TableCreateIMVView).put("VERSIONED").put("OTHER_MV").done(), -238);

  sql("GRANT SELECT ON gvb.versioned TO " + user_role());
  Session plain;
  serve_user(&plain);
  EXPECT_EQ(plain.start(CH_CMD_TableDeleteIMVView).put("GVB.VERSIONED").done(), -96) << "not the owner";
  // The owner's delete succeeding also shows that the refused one left the view in place.
  EXPECT_EQ(admin.start(CH_CMD_TableDeleteIMVView).put("VERSIONED").done(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_views WHERE viewname = 'versioned_mv'"), "0");
}

TEST_F(TableRequests, AttributeStatisticsAnswerInTheMaskOrderWithTheCutDistinctList) {
  // For i from 1 to 12, h takes the values 0 to 3 three times each, and tag takes v0, v1 and v2
  // four times each. The expected numbers below come from this.
  sql("CREATE TABLE gvb.heights (h INTEGER, tag VARCHAR(10)); INSERT INTO gvb.heights "
      "SELECT i % 4, 'v' || (i % 3) FROM generate_series(1, 12) i");
  // Returns only the status and leaves the statistics on the channel for the caller to read in
  // order. The construct borrows the local array, which is enough because it is written before the
  // lambda returns.
  auto ask = [&](const char* column, int32_t mask, int32_t maximum) {
    admin.start(CH_CMD_AttributeStats);
    CH_write_dynamic_string(admin.channel, column);
    admin.put(mask);
    const char* tables[] = {"GVB.HEIGHTS"};
    GV_SQL_CONSTRUCT construct{1, const_cast<char**>(tables), nullptr};
    CH_write_construct(admin.channel, &construct);
    return admin.put(maximum).done();
  };
  // Starting from -1 makes a failed read visible, as neither expected value is negative.
  auto lfloat = [&] {
    double v = -1;
    CH_read_lfloat(admin.channel, &v);
    return v;
  };
  EXPECT_EQ(ask("H", 0, 0), 0);
  EXPECT_EQ(admin.start(CH_CMD_GetServerTime).done() > 0, true) << "mask 0: the status alone";

  // Two floats come first, the lowest and highest value, then the row count and the distinct list.
  // A maximum of 0 does not cut that list: all four values arrive.
  ASSERT_EQ(ask("H", 0x1 | 0x4 | 0x10 | 0x20, 0), 0);
  EXPECT_EQ(lfloat(), 0.0);
  EXPECT_EQ(lfloat(), 3.0);
  EXPECT_EQ(admin.next(), 12);
  EXPECT_EQ(admin.next(), 4) << "distinct values";
  EXPECT_EQ(admin.next(), SB_COLUMN_INTEGER) << "no longest length for integers";
  // Each distinct value is preceded by its number of rows, and the values come in ascending order:
  // (3, 0), (3, 1), (3, 2), (3, 3).
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(admin.next(), 3) << "rows";
    EXPECT_EQ(admin.next(), i);
  }

  // Too many distinct values: -1003, then everything asked for with the cut list.
  ASSERT_EQ(ask("TAG", 0x10 | 0x20, 2), -1003);
  EXPECT_EQ(admin.next(), 12);
  EXPECT_EQ(admin.next(), 2);
  EXPECT_EQ(admin.next(), SB_COLUMN_STRING);
  EXPECT_EQ(admin.next(), 2) << "the longest value's length";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(admin.next(), 4);
    char text[64] = "";
    EXPECT_EQ(CH_read_string(admin.channel, text, sizeof text), 0);
    EXPECT_EQ(std::string(text), "v" + std::to_string(i));
  }
  EXPECT_EQ(admin.start(CH_CMD_GetServerTime).done() > 0, true) << "in step";
}

}  // namespace

namespace {

using namespace tendr_test;

// Adds a view request to the table fixture. The views select from PARCELS, so a test calls
// make_parcels_layer before create_view.
class ViewRequests : public TableRequests {
 protected:
  // Both counts precede both name lists, and the construct naming the table comes last. Callers
  // pair the lists by position: {"ID", "SHAPE"} with {"OBJECTID", "SHAPE"} shows OBJECTID as ID.
  static int32_t create_view(Session& c, const std::string& view, const std::vector<const char*>& columns,
                             const std::vector<const char*>& selected = {"OBJECTID"}) {
    c.start(CH_CMD_TableCreateView).put(view);
    CH_write_short(c.channel, static_cast<int16_t>(columns.size()));
    CH_write_short(c.channel, static_cast<int16_t>(selected.size()));
    for (const char* column : columns) CH_write_dynamic_string(c.channel, column);
    for (const char* column : selected) CH_write_dynamic_string(c.channel, column);
    const char* tables[] = {"PARCELS"};
    GV_SQL_CONSTRUCT construct{1, const_cast<char**>(tables), nullptr};
    CH_write_construct(c.channel, &construct);
    return c.done();
  }
};

TEST_F(ViewRequests, AViewIsRegisteredAndAnEmptyColumnNameIsRefusedAfterEveryArgument) {
  make_parcels_layer();
  EXPECT_NE(create_view(admin, "NAMELESS", {""}), 0) << "an empty column name";
  // The empty name is followed by the selected column and the construct. A refusal sent before
  // reading them would leave them to be taken for the next request.
  EXPECT_EQ(admin.start(CH_CMD_GetServerTime).done() > 0, true) << "every argument was read";
  EXPECT_EQ(sql("SELECT count(*) FROM pg_views WHERE viewname = 'nameless'"), "0");

  ASSERT_EQ(create_view(admin, "PARCEL_IDS", {"ID"}), 0);
  REGISTRATION r{};
  ASSERT_EQ(registration(admin, "PARCEL_IDS", &r), 0);
  // The mask looks at two bits only: 0x80 must be set and 0x4 clear, whatever the other flags are.
  EXPECT_EQ(r.object_flags & (0x80 | 0x4), 0x80) << "a view without a layer";
  EXPECT_EQ(sql("SELECT count(*) FROM pg_views WHERE viewname = 'parcel_ids'"), "1");
}

}  // namespace

namespace {

using namespace tendr_test;

TEST_F(ViewRequests, AViewOverALayerTableBecomesAViewLayer) {
  make_parcels_layer();
  ASSERT_EQ(create_view(admin, "PARCEL_SHAPES", {"ID", "SHAPE"}, {"OBJECTID", "SHAPE"}), 0);
  REGISTRATION r{};
  ASSERT_EQ(registration(admin, "PARCEL_SHAPES", &r), 0);
  EXPECT_EQ(r.object_flags & (0x80 | 0x4), 0x80 | 0x4) << "a view that carries a layer";
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.layers WHERE table_name = 'PARCEL_SHAPES' AND base_layer_id = 1"), "1");
}

// The view layers standing on a layer go with its table, also when the table (and with it the
// view) went outside the system first.
TEST_F(ViewRequests, AViewLayerGoesWithTheTableOfItsLayer) {
  make_parcels_layer();
  ASSERT_EQ(create_view(admin, "PARCEL_SHAPES", {"ID", "SHAPE"}, {"OBJECTID", "SHAPE"}), 0);
  ASSERT_EQ(sql("SELECT string_agg(table_name, ',' ORDER BY layer_id) FROM gvb.layers"), "PARCELS,PARCEL_SHAPES");
  // CASCADE makes PostgreSQL drop the dependent view too, but the two rows in gvb.layers remain
  // for the delete request to clear.
  sql("DROP TABLE gvb.parcels CASCADE");
  EXPECT_EQ(admin.start(CH_CMD_TableDelete).put("PARCELS").put(1).done(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.layers"), "0") << "neither the layer nor its view layer stays";
}

}  // namespace

namespace {

using namespace tendr_test;

// A table whose layer a stream of the connection queries stays, with its layer and
// registration.
TEST_F(TableRequests, ATableWhoseLayerAStreamUsesIsNotDropped) {
  make_parcels_layer();
  REGISTRATION r{};
  std::snprintf(r.table_name, sizeof r.table_name, "PARCELS");
  std::snprintf(r.rowid_column, sizeof r.rowid_column, "OBJECTID");
  r.object_flags = 1 | 2 | 4;  // a row-id column the system keeps, a layer
  r.minimum_id = 1;
  admin.start(CH_CMD_RegistrationCreate);
  CH_write_registration(admin.channel, &r);
  ASSERT_EQ(admin.done(), 0);
  admin.send(CH_CMD_CreateStream);
  const int32_t stream = admin.next();
  ASSERT_GT(stream, 0);
  // Four more integers follow the stream's number and are read off so that the query's status
  // comes next.
  for (int i = 0; i < 4; ++i) admin.next();
  // The query is executed but no row is fetched and the stream is not closed, so it still holds
  // the layer when the delete arrives.
  admin.start(CH_CMD_QueryLayer).put(stream);
  CH_write_short(admin.channel, 2);
  CH_write_dynamic_string(admin.channel, "OBJECTID");
  CH_write_dynamic_string(admin.channel, "SHAPE");
  const char* tables[] = {"PARCELS"};
  GV_SQL_CONSTRUCT construct{1, const_cast<char**>(tables), nullptr};
  CH_write_construct(admin.channel, &construct);
  ASSERT_EQ(admin.done(), 0);
  int16_t count = 0;
  column_def* columns = nullptr;
  ASSERT_EQ(CH_read_column_def(admin.channel, &count, &columns), 0);
  ASSERT_EQ(count, 2);
  ASSERT_EQ(columns[1].column_type, SB_COLUMN_SHAPE);
  std::free(columns);
  // The reference object must exist before the channel can fill it, and it is released by its own
  // library's function.
  GmCoordRef* reference = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&reference), 0);
  admin.next();  // the shape column's flags, then its coordinate reference
  EXPECT_EQ(CH_read_coordref(admin.channel, reference), 0);
  GmCoordRefFree(reference);

  EXPECT_EQ(admin.start(CH_CMD_TableDelete).put("PARCELS").put(1).done(), -21);
  // The refusal must come before anything is changed, so table, layer and registration are each
  // checked.
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE tablename = 'parcels'"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.layers WHERE layer_id = 1"), "1");
  EXPECT_EQ(registration(admin, "PARCELS"), 0);
}

}  // namespace

#include "svrsys/catalog/catalog_rasters.h"
#include "svrsys/db_core.h"

namespace {

using namespace tendr_test;

// A registered table gvb.pictures (ID, RAS) whose raster column (number 1) was made as the raster
// workers make it: catalogue row, four tables, triggers, registration mark.
class RasterTableRequests : public TableRequests {
 protected:
  // Builds the raster column directly through the database layer instead of by requests, then
  // refreshes the shared segment, and inserts the data last.
  void SetUp() override {
    TableRequests::SetUp();
    if (HasFatalFailure()) return;
    const std::string dbname = svrsys_test::upper(database);
    sql("INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'RAS_STORAGE', ''); CREATE TABLE gvb.pictures (id INTEGER);"
        "INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
        "object_flags, registration_date) VALUES (1, '" + dbname + "', 'GVB', 'PICTURES', '', 64, 0)");
    // Number 1 ties the parts together: it is the definition's id and the suffix of the tables, as
    // in gvb_ras_1.
    rastercolumn r{};
    r.column.rastercolumn_id = 1;
    std::snprintf(r.column.database_name, sizeof r.column.database_name, "%s", dbname.c_str());
    std::snprintf(r.column.owner, sizeof r.column.owner, "GVB");
    std::snprintf(r.column.table_name, sizeof r.column.table_name, "PICTURES");
    std::snprintf(r.column.raster_column, sizeof r.column.raster_column, "RAS");
    r.column.minimum_id = 1;
    ASSERT_EQ(DB_rastercolumn_verify_table(instance, &r), 0);
    ASSERT_EQ(DB_sp_rastercolumn_def_insert(instance, &r), 0);
    // The commit makes the definition row visible to other connections, such as those of the
    // server processes.
    ASSERT_EQ(db_commit(), 0);
    ASSERT_EQ(DB_rastercolumn_create_tables(instance, 1, "GVB.PICTURES"), 0);
    ASSERT_EQ(DB_rastercolumn_alter_user_table(instance, &r, nullptr), 0);
    ASSERT_EQ(db_commit(), 0);
    // The segment was seeded before: the registration and the column's number are taken now.
    ASSERT_EQ(registry_init(segment, instance), 0);
    ASSERT_EQ(rascol_ids_init(segment, instance), 0);
    // The rows have to wait until here: gvb.pictures was created with id alone and gets its second
    // column from the alteration above. Picture 1 refers to raster 5.
    sql("INSERT INTO gvb.gvb_ras_1 (raster_id) VALUES (5); INSERT INTO gvb.pictures VALUES (1, 5)");
  }
  // Counts the column's four tables, as text. The anchored pattern keeps out longer names such as
  // gvb_ras_10.
  std::string raster_tables() {
    return sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'gvb' AND tablename ~ '^gvb_(ras|bnd|aux|blk)_1$'");
  }
};

TEST_F(RasterTableRequests, EmptyingATableEmptiesItsRastersAndDroppingItRemovesTheRasterColumn) {
  // Establishes the starting count, without which the final "0" could also mean that the tables
  // never existed.
  ASSERT_EQ(raster_tables(), "4");
  EXPECT_EQ(admin.start(CH_CMD_TableDelete).put("PICTURES").put(0).done(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.pictures"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.gvb_ras_1"), "0") << "the rasters go with the rows";
  EXPECT_EQ(raster_tables(), "4") << "the column stays";

  EXPECT_EQ(admin.start(CH_CMD_TableDelete).put("PICTURES").put(1).done(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE tablename = 'pictures'"), "0");
  EXPECT_EQ(raster_tables(), "0") << "the raster column's tables went with the table";
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.raster_columns"), "0") << "and its definition";
  EXPECT_EQ(registration(admin, "PICTURES"), -220);
}

}  // namespace
