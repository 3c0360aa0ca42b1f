// Tables, registrations and layers through the client API against a real server thread (direct
// connection) on the private cluster: made, described, listed, altered, read back and dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "client/core/direct_fixture.h"
#include "server/listener/listener_fixture.h"
#include <gvb81.h>

namespace {

using client_test::DirectInstance;

// Builds a definition from a zeroed struct, so the fields not set here stay 0. Columns come out
// nullable with rowid_type 3, the value that ANewTablesRowIdColumnIsRegistered expects to give no
// row-id column; a test that wants row ids overrides both fields afterwards.
GV_COLUMN_DEF column(const char* name, int32_t type, int32_t size = 0) {
  GV_COLUMN_DEF d{};
  // No terminator is copied: a shorter name ends at the zeros from the initialiser. A name of 33
  // characters would be cut to 32 without a word, so the tests of over-long names pass plain
  // strings to the API instead of using this helper.
  std::memcpy(d.name, name, strnlen(name, sizeof d.name));  // a name of 32 characters fills it
  d.column_type = type;
  d.size = size;
  d.nullable = 1;
  d.rowid_type = 3;
  return d;
}

// A definition's name: 32 characters fill the field with no terminator.
std::string name_of(const GV_COLUMN_DEF& d) { return std::string(d.name, strnlen(d.name, sizeof d.name)); }

// Copies the names out before the descriptions are released, so the result owns its strings. The
// checks are EXPECT because ASSERT can't be used in a function that returns a value; after a
// failed describe that leaves count at 0 the result is empty.
std::vector<std::string> column_names(GV_CONNECTION* c, const char* table) {
  int16_t count = 0;
  GV_COLUMN_DEF* definitions = nullptr;
  EXPECT_EQ(GV_table_describe(c, table, &count, &definitions), 0);
  std::vector<std::string> names;
  for (int16_t i = 0; i < count; ++i) names.emplace_back(name_of(definitions[i]));
  GV_table_free_descriptions(definitions);
  return names;
}
// The tables the user may select: each name comes qualified, in a list of its own.
int32_t selectable_tables(GV_CONNECTION* c) {
  int32_t count = 0;
  char** names = nullptr;
  // 2 is the select privilege, the same bit that table_round_trip tests in the table's
  // permissions.
  EXPECT_EQ(GV_table_list(c, 2, &count, &names), 0);
  for (int32_t i = 0; i < count; ++i) EXPECT_NE(std::strchr(names[i], '.'), nullptr) << names[i];
  GV_table_free_list(count, names);
  return count;
}

// A layer description of table.SHAPE on a reference in metres.
GV_LAYERINFO* layer_of(const char* table, const char* description) {
  // The caller owns the returned description and frees it with GV_layerinfo_free. The table name
  // is given unqualified, and the reference's scale of 1000 is what the layer test later reads
  // back as xyunits.
  GV_COORDREF* reference = nullptr;
  EXPECT_EQ(GV_coordref_create(&reference), 0);
  EXPECT_EQ(GV_coordref_set_xy(reference, -1000, -1000, 1000), 0);
  GV_LAYERINFO* info = nullptr;
  EXPECT_EQ(GV_layerinfo_create(reference, &info), 0);
  // The reference is released while the description goes on being filled and used, so the code
  // relies on the description not borrowing it.
  GV_coordref_free(reference);
  EXPECT_EQ(GV_layerinfo_set_spatial_column(info, table, "SHAPE"), 0);
  EXPECT_EQ(GV_layerinfo_set_shape_types(info, 0x10 | 0x1), 0);
  EXPECT_EQ(GV_layerinfo_set_grid_sizes(info, 100, 0, 0), 0);
  EXPECT_EQ(GV_layerinfo_set_description(info, description), 0);
  return info;
}

// The qualified tables of the layers the connection lists, in order.
std::vector<std::string> layer_tables(GV_CONNECTION* c) {
  GV_LAYERINFO** list = nullptr;
  int32_t count = 0;
  EXPECT_EQ(GV_layer_get_info_list(c, &list, &count), 0);
  std::vector<std::string> tables;
  for (int32_t i = 0; i < count; ++i) {
    // The call fills both buffers, so the column needs room too, although only the table name is
    // kept.
    char table[300], column[40];
    EXPECT_EQ(GV_layerinfo_get_spatial_column(list[i], table, column), 0);
    tables.emplace_back(table);
  }
  GV_layer_free_info_list(count, list);
  // Sorting makes the result independent of the order in which the list arrives, so two results
  // can be compared directly.
  std::sort(tables.begin(), tables.end());
  return tables;
}

// A table made, described, listed, altered, emptied and dropped through the connection.
void table_round_trip(GV_CONNECTION* c) {
  // ASSERT works here because the function returns void, but it leaves only this function: the
  // calling test carries on and still frees the connection. Both fixtures run these same steps, so
  // nothing here may depend on the kind of connection.
  const GV_COLUMN_DEF columns[] = {column("OBJECTID", 2), column("NAME", 5, 40), column("AREA", 4)};
  ASSERT_EQ(GV_table_create(c, "PARCELS", 3, columns, nullptr), 0);
  EXPECT_EQ(column_names(c, "PARCELS"), (std::vector<std::string>{"OBJECTID", "NAME", "AREA"}));
  int16_t count = 0;
  GV_COLUMN_DEF* definitions = nullptr;
  // Described a second time because column_names keeps only the names, while the types and the
  // size of 40 need checking too.
  ASSERT_EQ(GV_table_describe(c, "PARCELS", &count, &definitions), 0);
  // Fatal, because the lines below index definitions up to 2.
  ASSERT_EQ(count, 3);
  EXPECT_EQ(definitions[1].column_type, 5);
  EXPECT_EQ(definitions[1].size, 40);
  EXPECT_EQ(definitions[2].column_type, 4);
  GV_table_free_descriptions(definitions);
  EXPECT_GT(selectable_tables(c), 0);
  const GV_COLUMN_DEF zone = column("ZONE", 1);
  ASSERT_EQ(GV_table_add_column(c, "PARCELS", &zone), 0);
  // An added column goes to the end, after AREA, so it is the last name.
  EXPECT_EQ(column_names(c, "PARCELS").back(), "ZONE");
  int32_t privileges = 0;
  ASSERT_EQ(GV_table_get_permissions(c, "PARCELS", &privileges), 0);
  // The mask may hold other privileges as well, so only the select bit is compared: a mask of 30,
  // for example, gives 30 & 2 = 2.
  EXPECT_EQ(privileges & 2, 2) << "the owner may select";
  ASSERT_EQ(GV_table_create_index(c, "PARCELS", "NAME", 0, 1, "PARCELS_NAME_IX", nullptr), 0);
  GV_INDEX_DEF* indexes = nullptr;
  int16_t index_count = 0;
  ASSERT_EQ(GV_table_describe_indexes(c, "PARCELS", &index_count, &indexes), 0);
  bool found = false;
  // Searches by name instead of expecting a single index, so other indexes on the table would not
  // disturb the check.
  for (int16_t i = 0; i < index_count; ++i) found = found || std::string(indexes[i].name) == "PARCELS_NAME_IX";
  EXPECT_TRUE(found);
  GV_table_free_index_descriptions(index_count, indexes);
  ASSERT_EQ(GV_table_delete_index(c, "PARCELS", "PARCELS_NAME_IX"), 0);
  ASSERT_EQ(GV_table_truncate(c, "PARCELS"), 0);
  // Four columns are the three created plus ZONE.
  EXPECT_EQ(column_names(c, "PARCELS").size(), 4u) << "an emptied table stays";
  ASSERT_EQ(GV_table_delete(c, "PARCELS"), 0);
  // The variables from the earlier describe are reused only to receive the failure; the
  // descriptions they held were freed above, and nothing is freed after this call.
  EXPECT_EQ(GV_table_describe(c, "PARCELS", &count, &definitions), -37);
}

// Columns whose names fill the definition's 32 characters: made with the table, added, described
// back whole, written and read through a stream by those names, indexed and constrained by them;
// a drop by such a name reaches the server (which drops no column); 33 characters are refused.
void thirty_two_character_columns(GV_CONNECTION* c) {
  // The two names share their first 22 characters and the ending _LINE, and differ only in FIRST
  // against OTHER. Cut to 22 characters or fewer they would be the same name, and the loss of even
  // the last character breaks the exact comparisons below.
  const std::string first = "OWNER_MAILING_ADDRESS_FIRST_LINE", second = "OWNER_MAILING_ADDRESS_OTHER_LINE";
  ASSERT_EQ(first.size(), 32u);
  ASSERT_EQ(second.size(), 32u);
  const GV_COLUMN_DEF columns[] = {column("OBJECTID", 2), column(first.c_str(), 5, 40)};
  ASSERT_EQ(GV_table_create(c, "MAILING", 2, columns, nullptr), 0);
  const GV_COLUMN_DEF added = column(second.c_str(), 5, 40);
  ASSERT_EQ(GV_table_add_column(c, "MAILING", &added), 0);
  EXPECT_EQ(column_names(c, "MAILING"), (std::vector<std::string>{"OBJECTID", first, second}));

  GV_STREAM* s = nullptr;
  ASSERT_EQ(GV_stream_create(c, &s), 0);
  // Stream columns are numbered from 1 in the order of this list, not by the table: 1 is OBJECTID,
  // 2 the first long name, 3 the second.
  const char* written[] = {"OBJECTID", first.c_str(), second.c_str()};
  ASSERT_EQ(GV_stream_insert_table(s, "MAILING", 3, written), 0);
  const int32_t id = 7;
  ASSERT_EQ(GV_stream_set_integer(s, 1, &id), 0);
  ASSERT_EQ(GV_stream_set_string(s, 2, "12 Harbour Road"), 0);
  ASSERT_EQ(GV_stream_set_string(s, 3, "Flat 3"), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  ASSERT_EQ(GV_stream_free(s), 0);

  ASSERT_EQ(GV_stream_create(c, &s), 0);
  // Asked for in the reverse of the table's order, so column 1 must give "Flat 3" and column 2 the
  // road. A stream that fell back on the table's order would be caught.
  const char* read[] = {second.c_str(), first.c_str()};
  char* tables[] = {const_cast<char*>("MAILING")};
  const std::string where = first + " = '12 Harbour Road'";
  // The construct holds bare pointers into tables and where, so both must outlive the query that
  // uses them. The casts are there because its fields are not const.
  const GV_SQL_CONSTRUCT construct{1, tables, const_cast<char*>(where.c_str())};
  ASSERT_EQ(GV_stream_query(s, 2, read, &construct), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  GV_COLUMN_DEF described{};
  ASSERT_EQ(GV_stream_describe_column(s, 2, &described), 0);
  EXPECT_EQ(name_of(described), first);
  ASSERT_EQ(GV_stream_fetch(s), 0);
  char text[64] = {};
  ASSERT_EQ(GV_stream_get_string(s, 1, text), 0);
  EXPECT_STREQ(text, "Flat 3");
  ASSERT_EQ(GV_stream_get_string(s, 2, text), 0);
  EXPECT_STREQ(text, "12 Harbour Road");
  // The single inserted row has been fetched, so the next fetch reports the end of the rows with
  // -4.
  EXPECT_EQ(GV_stream_fetch(s), -4) << "one row";
  ASSERT_EQ(GV_stream_free(s), 0);

  // Indexes and constraints name such columns whole; 33 characters are refused before a request.
  const std::string too_long = second + "X";
  // Makes an index on the given column, ascending, followed by OBJECTID with its ascending flag at
  // 0. The name is an array inside the definition, so it is left empty in the initialiser and
  // written afterwards. The arrays are local, which is enough because the definition is used only
  // during the call.
  auto index = [&](const char* name, const std::string& column) {
    char* columns[] = {const_cast<char*>(column.c_str()), const_cast<char*>("OBJECTID")};
    int32_t ascending[] = {1, 0};
    GV_INDEX_DEF d{2, columns, {}, 0, ascending};
    std::snprintf(d.name, sizeof d.name, "%s", name);
    return GV_table_create_indexes(c, "MAILING", 1, &d, nullptr);
  };
  // The same index name is used again on the next line, and that success shows the refused attempt
  // left nothing behind under it.
  EXPECT_EQ(index("MAILING_FIRST", too_long), -66);
  ASSERT_EQ(index("MAILING_FIRST", first), 0);
  // The constraint's name comes back below as the name of a unique index, which is how its
  // creation is verified.
  auto unique = [&](const std::string& column) {
    char* columns[] = {const_cast<char*>(column.c_str())};
    return GV_table_create_unique_constraint(c, "MAILING", 1, columns, "MAILING_SECOND", "");
  };
  EXPECT_EQ(unique(too_long), -66);
  ASSERT_EQ(unique(second), 0);
  int16_t count = 0;
  GV_INDEX_DEF* indexes = nullptr;
  ASSERT_EQ(GV_table_describe_indexes(c, "MAILING", &count, &indexes), 0);
  // Each index becomes one string of name, uniqueness and first column, such as "MAILING_SECOND
  // unique " and the column. The comparison is with the whole list, so an unexpected extra index
  // on the table fails it as well. OBJECTID, second in MAILING_FIRST, does not appear.
  std::vector<std::string> described_indexes;
  for (int16_t i = 0; i < count; ++i)
    described_indexes.push_back(std::string(indexes[i].name) + (indexes[i].unique ? " unique " : " ") +
                                (indexes[i].num_columns > 0 ? indexes[i].columns[0] : ""));
  GV_table_free_index_descriptions(count, indexes);
  std::sort(described_indexes.begin(), described_indexes.end());
  EXPECT_EQ(described_indexes, (std::vector<std::string>{"MAILING_FIRST " + first, "MAILING_SECOND unique " + second}));

  // A drop answers an over-long name with -56, where the index and constraint calls answer -66.
  EXPECT_EQ(GV_table_drop_column(c, "MAILING", (second + "X").c_str()), -56);
  EXPECT_EQ(GV_table_drop_column(c, "MAILING", second.c_str()), -1008) << "the name is taken; the database drops no column";
  // Neither failed drop may have changed the table.
  EXPECT_EQ(column_names(c, "MAILING"), (std::vector<std::string>{"OBJECTID", first, second}));
  ASSERT_EQ(GV_table_delete(c, "MAILING"), 0);
}

// Storage for the objects a test makes.
constexpr const char* kDefaultStorage = "INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_STORAGE', '')";

// Tables and registrations on a direct connection.
class ClientTables : public DirectInstance {
 protected:
  // A fatal failure in the base SetUp returns only from that function, so it has to be looked for
  // here; otherwise the insert would run on a half-made instance.
  void SetUp() override {
    DirectInstance::SetUp();
    if (HasFatalFailure()) return;
    sql(kDefaultStorage);
  }
  // Returns whatever the call left in c, possibly null, since EXPECT does not stop the test.
  // Callers therefore assert on the pointer before using it, and free the connection themselves.
  GV_CONNECTION* connect() {
    GV_ERROR error;
    GV_CONNECTION* c = nullptr;
    EXPECT_EQ(GV_connection_create(nullptr, direct().c_str(), nullptr, admin_user().c_str(), password().c_str(),
                                   &error, &c),
              0)
        << error.error_text << " " << error.dbms_text;
    return c;
  }
};

// Tables and layers through a running listener, whose instance hands out the layer numbers; the client
// is on the listener's host, so its server talks to it over shared memory.
class ListenerInstance : public listener_test::ListenerTest {
 protected:
  // The storage row goes in before the listener starts, so it is already there when the server
  // comes up.
  void SetUp() override {
    ListenerTest::SetUp();
    if (HasFatalFailure()) return;
    sql(kDefaultStorage);
    start();
  }
  GV_CONNECTION* connect() {
    GV_ERROR error;
    GV_CONNECTION* c = nullptr;
    // The instance is named by the listener's port: port 6000 would give "port:6000". Unlike the
    // direct connection, this one also names the database.
    const std::string instance = "port:" + std::to_string(port);
    EXPECT_EQ(GV_connection_create(nullptr, instance.c_str(), database.c_str(),
                                   svrsys_test::env("GVB_ADMIN_USER").c_str(), password().c_str(), &error, &c),
              0)
        << error.error_text << " " << error.dbms_text << "\n" << log();
    return c;
  }
};

TEST_F(ClientTables, ATableIsMadeDescribedListedAlteredEmptiedAndDropped) {
  GV_CONNECTION* c = connect();
  ASSERT_NE(c, nullptr);
  // The connection is freed on the next line even if a step inside fails, because a fatal failure
  // returns only from the helper.
  table_round_trip(c);
  GV_connection_free(c);
}

TEST_F(ClientTables, ColumnsOfThirtyTwoCharactersWorkThroughout) {
  GV_CONNECTION* c = connect();
  ASSERT_NE(c, nullptr);
  thirty_two_character_columns(c);
  GV_connection_free(c);
}

// Works first on the registration that comes with a new table, then removes it and registers the
// same table by hand. The table itself stays throughout, which is why the second registration can
// be made.
TEST_F(ClientTables, ARegistrationIsMadeReadAlteredListedAndRemoved) {
  GV_CONNECTION* c = connect();
  ASSERT_NE(c, nullptr);
  const GV_COLUMN_DEF columns[] = {column("OBJECTID", 2), column("NAME", 5, 40)};
  ASSERT_EQ(GV_table_create(c, "OWNERS", 2, columns, nullptr), 0);
  GV_REGINFO* read = nullptr;
  ASSERT_EQ(GV_reginfo_create(&read), 0);
  ASSERT_EQ(GV_registration_get_info(c, "OWNERS", read), 0) << "a new table is registered";
  int32_t id = 0, type = 0;
  char text[300];
  ASSERT_EQ(GV_reginfo_get_id(read, &id), 0);
  EXPECT_GT(id, 0);
  ASSERT_EQ(GV_reginfo_get_table_name(read, text), 0);
  EXPECT_TRUE(std::string(text).ends_with(".GVB.OWNERS")) << text << ": database, owner and table";
  // The record was filled by the read above, so the alteration sends back what was read with only
  // the description changed.
  ASSERT_EQ(GV_reginfo_set_description(read, "owners of parcels"), 0);
  ASSERT_EQ(GV_registration_alter(c, read), 0);
  // A separate record receives the altered registration, so the text compared below comes from the
  // server and not from the value just set in read.
  GV_REGINFO* info = nullptr;
  ASSERT_EQ(GV_reginfo_create(&info), 0);
  ASSERT_EQ(GV_registration_get_info_by_id(c, id, info), 0);
  ASSERT_EQ(GV_reginfo_get_description(info, text), 0);
  EXPECT_STREQ(text, "owners of parcels");
  GV_REGINFO** list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(GV_registration_get_info_list(c, &list, &count), 0);
  bool found = false;
  for (int32_t i = 0; i < count; ++i) {
    int32_t listed_id = 0;
    ASSERT_EQ(GV_reginfo_get_id(list[i], &listed_id), 0) << "every listed record is a live description";
    found = found || listed_id == id;
  }
  EXPECT_TRUE(found);
  GV_registration_free_info_list(count, list);
  ASSERT_EQ(GV_registration_delete(c, "OWNERS"), 0);
  // Without its registration the table is answered with -220, although the table still exists.
  EXPECT_EQ(GV_registration_get_info(c, "OWNERS", read), -220);
  GV_REGINFO* fresh = nullptr;
  ASSERT_EQ(GV_reginfo_create(&fresh), 0);
  // The table's name is given unqualified here, and the row-id column must be one the table has.
  // Type 2 is read back below.
  ASSERT_EQ(GV_reginfo_set_table_name(fresh, "OWNERS"), 0);
  ASSERT_EQ(GV_reginfo_set_rowid_column(fresh, "OBJECTID", 2), 0);
  ASSERT_EQ(GV_registration_create(c, fresh), 0);
  ASSERT_EQ(GV_registration_get_info(c, "OWNERS", read), 0);
  ASSERT_EQ(GV_reginfo_get_rowid_column(read, text, &type), 0);
  EXPECT_STREQ(text, "OBJECTID");
  EXPECT_EQ(type, 2) << "row ids the user keeps";
  GV_reginfo_free(fresh);
  GV_reginfo_free(info);
  GV_reginfo_free(read);
  GV_connection_free(c);
}

// A column marked as the row ids of a new table is registered as its row-id column: kept by the
// system (rows written without it get ids of their own) or by the user; a table without one has
// none.
TEST_F(ClientTables, ANewTablesRowIdColumnIsRegistered) {
  GV_CONNECTION* c = connect();
  ASSERT_NE(c, nullptr);
  for (const int16_t marked : {1, 2, 3}) {
    SCOPED_TRACE("row-id type " + std::to_string(marked));
    const std::string table = "MARKED" + std::to_string(marked);
    // The marked column stands second, so a registration that simply took the first column would
    // give NAME and fail. The helper's defaults for the mark and for nulls are replaced on the
    // next lines.
    GV_COLUMN_DEF columns[] = {column("NAME", 5, 40), column("OBJECTID", 2)};
    columns[1].rowid_type = marked;
    columns[1].nullable = 0;
    ASSERT_EQ(GV_table_create(c, table.c_str(), 2, columns, nullptr), 0);
    GV_REGINFO* read = nullptr;
    ASSERT_EQ(GV_reginfo_create(&read), 0);
    ASSERT_EQ(GV_registration_get_info(c, table.c_str(), read), 0);
    char name[64] = {};
    int32_t type = 0;
    ASSERT_EQ(GV_reginfo_get_rowid_column(read, name, &type), 0);
    EXPECT_EQ(type, marked);
    // With type 3 no column is recorded, even though one is called OBJECTID: the mark decides, not
    // the name.
    EXPECT_STREQ(name, marked == 3 ? "" : "OBJECTID");
    GV_reginfo_free(read);
    // Only type 1 has ids filled in by the system, so only that table goes on to have rows written
    // without them.
    if (marked != 1) continue;
    GV_STREAM* s = nullptr;
    ASSERT_EQ(GV_stream_create(c, &s), 0);
    const char* written[] = {"NAME"};
    ASSERT_EQ(GV_stream_insert_table(s, table.c_str(), 1, written), 0);
    // One prepared insert is executed three times with a new value each time, and the rows never
    // mention OBJECTID.
    for (const char* value : {"first", "second", "third"}) {
      ASSERT_EQ(GV_stream_set_string(s, 1, value), 0);
      ASSERT_EQ(GV_stream_execute(s), 0) << value;
    }
    ASSERT_EQ(GV_stream_free(s), 0);
    // Counts different ids, not rows: ids 1, 2, 3 give "3", while a repeat such as 1, 1, 2 would
    // give "2". A missing id would lower the count too. The result is compared as text.
    EXPECT_EQ(sql("SELECT count(DISTINCT objectid) FROM gvb." + table + " WHERE objectid IS NOT NULL"), "3");
  }
  GV_connection_free(c);
}

// The same steps as on the direct connection, so a failure in only one of the two tests points to
// the way of connecting.
TEST_F(ListenerInstance, ATableIsMadeDescribedListedAlteredEmptiedAndDropped) {
  GV_CONNECTION* c = connect();
  ASSERT_NE(c, nullptr);
  table_round_trip(c);
  GV_connection_free(c);
}

TEST_F(ListenerInstance, ColumnsOfThirtyTwoCharactersWorkThroughout) {
  GV_CONNECTION* c = connect();
  ASSERT_NE(c, nullptr);
  thirty_two_character_columns(c);
  GV_connection_free(c);
}

TEST_F(ListenerInstance, ALayerIsMadeReadAlteredListedAndAnotherConnectionsLayerAppears) {
  // The tables are made with plain SQL, so the layers are put on tables that the client API did
  // not create.
  for (const char* table : {"parcels", "roads"})
    sql(std::string("CREATE TABLE gvb.") + table + " (objectid INTEGER, shape db2gse.st_geometry, gv_row_id INTEGER)");
  GV_CONNECTION* c = connect();
  GV_CONNECTION* other = connect();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(other, nullptr);
  GV_LAYERINFO* wanted = layer_of("PARCELS", "parcel areas");
  // Taken before the first layer is made, as the base for the wait further down. If it reads 100,
  // the loop there waits for the clock to reach 102, past a stamp of 100 or 101, and gives up
  // after 40 steps of 100 ms, about four seconds.
  const time_t before = std::time(nullptr);
  ASSERT_EQ(GV_layer_create(c, wanted, 0, 0), 0);
  GV_LAYERINFO* made = nullptr;
  // Made without a reference of its own; the one read from it further down arrives with the
  // layer's description.
  ASSERT_EQ(GV_layerinfo_create(nullptr, &made), 0);
  ASSERT_EQ(GV_layer_get_info(c, "PARCELS", "SHAPE", made), 0);
  int32_t id = 0;
  ASSERT_EQ(GV_layerinfo_get_id(made, &id), 0);
  EXPECT_GT(id, 0);
  char text[300];
  ASSERT_EQ(GV_layerinfo_get_description(made, text), 0);
  EXPECT_STREQ(text, "parcel areas");
  GV_COORDREF* reference = nullptr;
  ASSERT_EQ(GV_coordref_create(&reference), 0);
  ASSERT_EQ(GV_layerinfo_get_coordref(made, reference), 0);
  EXPECT_EQ(reference->xyunits, 1000) << "the reference came back with the description";
  GV_coordref_free(reference);
  // Besides checking the single layer, this first listing fills the list that the next call
  // repeats and that the other connection's layer must later make out of date.
  const std::vector<std::string> parcels = layer_tables(c);
  ASSERT_EQ(parcels.size(), 1u);
  EXPECT_TRUE(parcels[0].ends_with("GVB.PARCELS")) << parcels[0];
  EXPECT_EQ(layer_tables(c), parcels) << "the cached list, copied";
  ASSERT_EQ(GV_layerinfo_set_description(made, "parcels, altered"), 0);
  ASSERT_EQ(GV_layer_alter(c, made), 0);
  ASSERT_EQ(GV_layer_get_info_by_id(c, id, made), 0);
  ASSERT_EQ(GV_layerinfo_get_description(made, text), 0);
  EXPECT_STREQ(text, "parcels, altered");
  // Layer stamps count in seconds: the other layer is made once the first one's has passed.
  for (int i = 0; i < 40 && std::time(nullptr) < before + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  GV_LAYERINFO* roads = layer_of("ROADS", "roads");
  ASSERT_EQ(GV_layer_create(other, roads, 0, 0), 0);
  // This connection has already listed one layer. Seeing two shows that it noticed the newer stamp
  // and fetched the list again instead of repeating the old one.
  EXPECT_EQ(layer_tables(c).size(), 2u) << "the other connection's layer";
  ASSERT_EQ(GV_layer_truncate(c, "PARCELS", "SHAPE"), 0);
  ASSERT_EQ(GV_layer_delete(c, "PARCELS", "SHAPE"), 0);
  // After the delete a lookup by table and column answers -20; made is still a valid description
  // and is freed below.
  EXPECT_EQ(GV_layer_get_info(c, "PARCELS", "SHAPE", made), -20);
  ASSERT_EQ(GV_layer_delete(other, "ROADS", "SHAPE"), 0);
  GV_layerinfo_free(roads);
  GV_layerinfo_free(made);
  GV_layerinfo_free(wanted);
  GV_connection_free(other);
  GV_connection_free(c);
}

// A table that carries a layer, dropped through the system or first outside it: the table, its
// registration and its layer all go, and the same table and layer can be made again.
TEST_F(ListenerInstance, DroppingALayersTableTakesTheLayerAlong) {
  GV_CONNECTION* c = connect();
  ASSERT_NE(c, nullptr);
  // One description serves both passes of the loop, so the second pass asks for exactly the layer
  // that went with the first table.
  GV_LAYERINFO* wanted = layer_of("PARCELS", "parcel areas");
  GV_LAYERINFO* read = nullptr;
  ASSERT_EQ(GV_layerinfo_create(nullptr, &read), 0);
  GV_REGINFO* registration = nullptr;
  ASSERT_EQ(GV_reginfo_create(&registration), 0);
  for (const bool dropped_outside : {false, true}) {
    SCOPED_TRACE(dropped_outside ? "dropped outside the system first" : "dropped through the system");
    sql("CREATE TABLE gvb.parcels (objectid INTEGER, shape db2gse.st_geometry, gv_row_id INTEGER)");
    ASSERT_EQ(GV_layer_create(c, wanted, 0, 0), 0);
    ASSERT_EQ(GV_layer_get_info(c, "PARCELS", "SHAPE", read), 0);
    // In this pass the database table is already gone when the delete is called. The delete must
    // still succeed and clear the registration and the layer.
    if (dropped_outside) sql("DROP TABLE gvb.parcels");
    EXPECT_EQ(GV_table_delete(c, "PARCELS"), 0);
    EXPECT_EQ(GV_layer_get_info(c, "PARCELS", "SHAPE", read), -20) << "the layer went with its table";
    EXPECT_EQ(GV_registration_get_info(c, "PARCELS", registration), -220);
    EXPECT_TRUE(layer_tables(c).empty());
    // Asks the database itself, so the result does not rest on a list held by the connection.
    EXPECT_EQ(sql("SELECT count(*) FROM gvb.layers"), "0");
    // PostgreSQL folds unquoted names to lower case, hence 'parcels' here beside PARCELS in the
    // API calls.
    EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'gvb' AND tablename = 'parcels'"), "0");
  }
  GV_reginfo_free(registration);
  GV_layerinfo_free(read);
  GV_layerinfo_free(wanted);
  GV_connection_free(c);
}

// The tables each user may reach with each privilege mask: his own (the administrator's too, in
// the administrative schema), those granted to him with every privilege asked; never the system's
// tables nor the catalogue views.
TEST_F(ListenerInstance, TheTableListShowsEachUsersTablesAndNoSystemTables) {
  // The user's role and schema must exist before he can connect, and they are dropped only after
  // both connections are closed.
  make_user_schema();
  GV_CONNECTION* admin = connect();
  ASSERT_NE(admin, nullptr);
  GV_ERROR error;
  GV_CONNECTION* user = nullptr;
  ASSERT_EQ(GV_connection_create(nullptr, ("port:" + std::to_string(port)).c_str(), database.c_str(),
                                 user_role().c_str(), ("pw-" + user_role()).c_str(), &error, &user),
            0)
      << error.error_text << " " << error.dbms_text;
  const GV_COLUMN_DEF columns[] = {column("OBJECTID", 2), column("NAME", 5, 40)};
  ASSERT_EQ(GV_table_create(admin, "OWNERS", 2, columns, nullptr), 0);
  ASSERT_EQ(GV_table_create(user, "MINE", 2, columns, nullptr), 0);
  // Grants select alone, and on OWNERS alone. The cases below depend on this: the user gets no
  // update on OWNERS, and the administrator gets nothing on MINE.
  ASSERT_EQ(GV_table_grant_access(admin, "OWNERS", 2, 0, user_role().c_str()), 0);
  // Listed names have the form database, owner, table, with the database in upper case: a database
  // called test would give TEST.GVB.OWNERS.
  const std::string db = svrsys_test::upper(database) + ".";
  const std::string owners = db + "GVB.OWNERS", mine = db + user_id() + ".MINE";
  // A table is listed only if every bit of the mask is held. For the user, 2 | 4 is 6, and his
  // privilege 2 on OWNERS covers only part of it, so just MINE remains. The administrator's mask
  // of 30 is 2 + 4 + 8 + 16, all of which he holds on his own OWNERS.
  const struct {
    const char* who;
    GV_CONNECTION* c;
    int32_t mask;
    std::vector<std::string> listed, absent;
  } cases[] = {
      {"administrator, select", admin, 2, {owners}, {mine}},
      {"administrator, all", admin, 30, {owners}, {mine}},
      {"user, select", user, 2, {mine, owners}, {}},
      {"user, select and update", user, 2 | 4, {mine}, {owners}},
  };
  for (const auto& k : cases) {
    int32_t count = 0;
    char** names = nullptr;
    ASSERT_EQ(GV_table_list(k.c, k.mask, &count, &names), 0) << k.who;
    // The names are copied so that the list can be released before the checks; a count of 0 gives
    // an empty vector.
    const std::vector<std::string> got(names, names + count);
    GV_table_free_list(count, names);
    for (const std::string& name : k.listed)
      EXPECT_NE(std::find(got.begin(), got.end(), name), got.end()) << k.who << ": " << name;
    for (const std::string& name : k.absent)
      EXPECT_EQ(std::find(got.begin(), got.end(), name), got.end()) << k.who << ": " << name;
    for (const std::string& name : got) {
      EXPECT_EQ(name.find(".SYSCAT."), std::string::npos) << k.who << ": " << name;
      // In the administrative schema only OWNERS may appear, so a system table listed under GVB
      // fails here without having to be named.
      EXPECT_TRUE(name == owners || name.find(".GVB.") == std::string::npos) << k.who << ": " << name;
    }
  }
  GV_connection_free(user);
  GV_connection_free(admin);
  drop_user_schema();
}

}  // namespace
