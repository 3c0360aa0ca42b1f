// The table, layer, registration and name calls refuse bad arguments with their codes before
// anything is sent; registration and layer descriptions keep their flag rules.
#include <cstring>
#include <string>

#include "client/admin/tables_fixture.h"

namespace {

using tables_test::ScriptedTables;

// One refused call with its label and code. The call is a std::function because the lambdas
// capture the test's local variables, which a plain function pointer cannot hold.
struct Case {
  const char* what;
  std::function<int(GV_CONNECTION*)> call;
  int expected;
};

// Builds a column that is fit for use but for what the caller sets: the size defaults to 10, so
// only a case that passes its own size can fail on it.
GV_COLUMN_DEF column(const char* name, int32_t type, int32_t size = 10) {
  GV_COLUMN_DEF d{};
  std::strncpy(d.name, name, sizeof d.name);
  d.column_type = type;
  d.size = size;
  d.rowid_type = 3;
  return d;
}

// The number in each name is its length. A case that needs one more character appends it, so k193
// + "x" has 194 and k32 + "c" has 33.
const std::string k32(32, 'c'), k160(160, 't'), k226(226, 't'), k193(193, 'i');

// Each case runs on the same connection against a scripted server. The code must come back from
// the call and also be stored as the connection's error, and at the end the list of requests that
// the server received must be empty.
TEST_F(ScriptedTables, RefusedArgumentsGetTheirCodesAndSendNothing) {
  start();
  // A failed ASSERT inside start() leaves only start(), so the test has to ask for it and stop
  // here itself.
  if (HasFatalFailure()) return;
  // Both types, 20 and 24, are spatial, and a table may have only one such column.
  const GV_COLUMN_DEF two_shapes[] = {column("a", 20), column("b", 24)};
  const GV_COLUMN_DEF shape_type[] = {column("a", 8)};
  // Also passed with the keyword of 32 characters. That case expects -66 and not the -56 of the
  // size, so the keyword is checked before the columns.
  const GV_COLUMN_DEF negative_size[] = {column("a", 5, -1)};
  const GV_COLUMN_DEF no_name[] = {column("", 2)};
  GV_REGINFO* reg = nullptr;
  ASSERT_EQ(GV_reginfo_create(&reg), 0);
  // Has a table name but still no id, so altering it gets past the name check and fails on the id
  // with -219.
  GV_REGINFO* named = nullptr;
  ASSERT_EQ(GV_reginfo_create(&named), 0);
  ASSERT_EQ(GV_reginfo_set_table_name(named, "t"), 0);
  // A copy whose tag is overwritten stands in for a freed record, so the tag check can be tested
  // without reading freed memory. The copy shares its contents with the original, so only the
  // original is freed.
  GV_REGINFO dead_registration = *reg;
  std::memcpy(&dead_registration.tag, "gEr", 4);
  GV_COORDREF* reference = nullptr;
  ASSERT_EQ(GV_coordref_create(&reference), 0);
  ASSERT_EQ(GV_coordref_set_xy(reference, 0, 0, 1000), 0);
  GV_LAYERINFO* layer = nullptr;
  ASSERT_EQ(GV_layerinfo_create(reference, &layer), 0);
  // The layer is used further down, so it must not depend on the caller's reference after its
  // creation.
  GV_coordref_free(reference);
  // Copied before the column and the shape types are set, since only its tag matters.
  GV_LAYERINFO dead_layer = *layer;
  std::memcpy(&dead_layer.tag, "yAl", 4);
  // With a column and shape types in place, the create case gets as far as the grid sizes and
  // fails there with -318.
  ASSERT_EQ(GV_layerinfo_set_spatial_column(layer, "parcels", "shape"), 0);
  ASSERT_EQ(GV_layerinfo_set_shape_types(layer, 0x10), 0);
  GV_ENVELOPE inside_out = {10, 0, 5, 5};
  GV_SQL_CONSTRUCT where_clause{0, nullptr, const_cast<char*>("x > 1")};
  // The count of 1 is valid, but the only name is empty, so the constraint still has no column.
  char* no_columns[] = {const_cast<char*>("")};
  // Needs a variable of its own because long_column keeps a pointer into its characters until the
  // loop below has run.
  const std::string k33 = k32 + "c";
  char* long_column[] = {const_cast<char*>(k33.c_str())};
  char* one_column[] = {const_cast<char*>("id")};
  char name[300];
  int32_t count = 0, value = 0;
  int16_t value_short = 0;
  GV_COLUMN_DEF* definitions = nullptr;
  GV_INDEX_DEF index{};
  char** names = nullptr;
  GV_REGINFO** regs = nullptr;

  // The code depends on the call as well as on the fault: a user name that is too long or blank
  // gives -9 for a table, while an empty one gives -20 for a layer, and a bad name gives -37 in a
  // rename but -66 in a create. Faults can overlap, and then the earlier check wins: 257 columns
  // are refused on the count although the array holds one, and the table of 160 characters gets
  // -66 although its column type would give -53.
  const Case cases[] = {
      {"create: 160-character table", [&](GV_CONNECTION* c) { return GV_table_create(c, k160.c_str(), 1, shape_type, nullptr); }, -66},
      {"create: no table", [&](GV_CONNECTION* c) { return GV_table_create(c, nullptr, 1, shape_type, nullptr); }, -65},
      {"create: no columns", [&](GV_CONNECTION* c) { return GV_table_create(c, "t", 0, shape_type, nullptr); }, -66},
      {"create: 257 columns", [&](GV_CONNECTION* c) { return GV_table_create(c, "t", 257, shape_type, nullptr); }, -66},
      {"create: keyword of 32", [&](GV_CONNECTION* c) { return GV_table_create(c, "t", 1, negative_size, k32.c_str()); }, -66},
      {"create: two spatial columns", [&](GV_CONNECTION* c) { return GV_table_create(c, "t", 2, two_shapes, nullptr); }, -133},
      {"create: shape type", [&](GV_CONNECTION* c) { return GV_table_create(c, "t", 1, shape_type, nullptr); }, -53},
      {"create: size -1", [&](GV_CONNECTION* c) { return GV_table_create(c, "t", 1, negative_size, nullptr); }, -56},
      {"create: empty column name", [&](GV_CONNECTION* c) { return GV_table_create(c, "t", 1, no_name, nullptr); }, -56},
      {"delete: empty", [&](GV_CONNECTION* c) { return GV_table_delete(c, ""); }, -66},
      {"truncate: 160", [&](GV_CONNECTION* c) { return GV_table_truncate(c, k160.c_str()); }, -66},
      {"describe: empty", [&](GV_CONNECTION* c) { return GV_table_describe(c, "", &value_short, &definitions); }, -66},
      {"list: mask 1", [&](GV_CONNECTION* c) { return GV_table_list(c, 1, &count, &names); }, -66},
      {"list: mask 0", [&](GV_CONNECTION* c) { return GV_table_list(c, 0, &count, &names); }, -66},
      {"permissions: 194", [&](GV_CONNECTION* c) { return GV_table_get_permissions(c, (k193 + "x").c_str(), &value); }, -66},
      {"rename: 226", [&](GV_CONNECTION* c) { return GV_table_rename(c, "a", k226.c_str()); }, -37},
      {"rename: blanks", [&](GV_CONNECTION* c) { return GV_table_rename(c, "   ", "b"); }, -37},
      {"grant: user of 32", [&](GV_CONNECTION* c) { return GV_table_grant_access(c, "t", 2, 0, k32.c_str()); }, -9},
      {"revoke: blank user", [&](GV_CONNECTION* c) { return GV_table_revoke_access(c, "t", 2, "  "); }, -9},
      {"add column: shape", [&](GV_CONNECTION* c) { return GV_table_add_column(c, "t", shape_type); }, -53},
      {"drop column: blanks", [&](GV_CONNECTION* c) { return GV_table_drop_column(c, "t", "  "); }, -56},
      {"drop column: name of 33", [&](GV_CONNECTION* c) { return GV_table_drop_column(c, "t", (k32 + "c").c_str()); }, -56},
      {"index: no columns", [&](GV_CONNECTION* c) { return GV_table_create_index(c, "t", "", 0, 1, "i", nullptr); }, -66},
      {"delete index: 193", [&](GV_CONNECTION* c) { return GV_table_delete_index(c, "t", k193.c_str()); }, -66},
      {"indexes: none", [&](GV_CONNECTION* c) { return GV_table_create_indexes(c, "t", 0, &index, nullptr); }, -66},
      {"view: no table columns", [&](GV_CONNECTION* c) { return GV_table_create_view(c, "v", 0, 0, nullptr, one_column, &where_clause); }, -66},
      {"lock: mode 3", [&](GV_CONNECTION* c) { return GV_table_lock(c, "t", 3); }, -34},
      {"stats: nothing asked", [&](GV_CONNECTION* c) { return GV_table_update_dbms_stats(c, "t", "", "", 0x1); }, -66},
      {"ids: none wanted", [&](GV_CONNECTION* c) { return GV_table_get_ids(c, "t", 0, &value, &count); }, -66},
      {"return ids: first -1", [&](GV_CONNECTION* c) { return GV_table_return_ids(c, "t", -1, 5); }, -66},
      {"mv view: blanks", [&](GV_CONNECTION* c) { return GV_table_create_mv_view(c, "  ", "v"); }, -220},
      {"register: no table", [&](GV_CONNECTION* c) { return GV_registration_create(c, reg); }, -37},
      {"alter: id 0", [&](GV_CONNECTION* c) { return GV_registration_alter(c, named); }, -219},
      {"register: freed record", [&](GV_CONNECTION* c) { return GV_registration_create(c, &dead_registration); }, -189},
      {"unregister: blanks", [&](GV_CONNECTION* c) { return GV_registration_delete(c, "   "); }, -37},
      {"registration by id 0", [&](GV_CONNECTION* c) { return GV_registration_get_info_by_id(c, 0, reg); }, -219},
      {"difference: state -1", [&](GV_CONNECTION* c) { return GV_registration_get_difference_list(c, 5, -1, &regs, &count); }, -181},
      {"layer: area inside out", [&](GV_CONNECTION* c) { return GV_layer_lock_area(c, "t", "s", 1, &inside_out); }, -58},
      {"layer: lock mode 0", [&](GV_CONNECTION* c) { return GV_layer_lock(c, "t", "s", 0); }, -34},
      {"layer: id 0", [&](GV_CONNECTION* c) { return GV_layer_get_info_by_id(c, 0, layer); }, -20},
      {"layer: empty column", [&](GV_CONNECTION* c) { return GV_layer_delete(c, "t", ""); }, -66},
      {"layer: empty user", [&](GV_CONNECTION* c) { return GV_layer_grant_access(c, "t", "s", 2, 0, ""); }, -20},
      {"layer: store with where", [&](GV_CONNECTION* c) { GV_ENVELOPE e; return GV_layer_calculate_extent(c, "t", "s", 1, &e, nullptr, nullptr, &where_clause); }, -66},
      {"layer: attribute 14", [&](GV_CONNECTION* c) { return GV_layer_shape_attribute_name(c, "t", "s", 14, name); }, -66},
      {"layer: grid sizes 0 on DB2", [&](GV_CONNECTION* c) { return GV_layer_create(c, layer, 0, 0); }, -318},
      {"layer: freed description", [&](GV_CONNECTION* c) { return GV_layer_alter(c, &dead_layer); }, -2},
      {"constraint: no columns", [&](GV_CONNECTION* c) { return GV_table_create_unique_constraint(c, "t", 0, one_column, "k", ""); }, -66},
      {"constraint: only empty columns", [&](GV_CONNECTION* c) { return GV_table_create_unique_constraint(c, "t", 1, no_columns, "k", ""); }, -66},
      {"constraint: column of 33", [&](GV_CONNECTION* c) { return GV_table_create_primarykey_constraint(c, "t", 1, long_column, "k", ""); }, -66},
      {"constraint: blank table", [&](GV_CONNECTION* c) { return GV_table_create_primarykey_constraint(c, "  ", 1, one_column, "k", ""); }, -37},
      {"drop constraint: 193", [&](GV_CONNECTION* c) { return GV_table_delete_constraint(c, "t", k193.c_str()); }, -66},
      {"name: database part of 32", [&](GV_CONNECTION* c) { return GV_table_make_qualified_name(c, k32.c_str(), "o", "t", nullptr, name); }, -66},
      {"name: column part of 44", [&](GV_CONNECTION* c) { return GV_table_make_qualified_name(c, nullptr, "o", "t", (k32 + k32).c_str(), name); }, -66},
  };
  for (const Case& k : cases) {
    // Names the case in the output of a failure, as the loop's line number alone would not tell
    // which one it was.
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.call(c), k.expected);
    GV_ERROR error;
    // Reads the stored error after each call, before the next case replaces it.
    ASSERT_EQ(GV_connection_get_ext_error(c, &error), 0);
    EXPECT_EQ(error.error_code, k.expected) << "the refusal is the connection's error";
  }
  GV_reginfo_free(reg);
  GV_reginfo_free(named);
  GV_layerinfo_free(layer);
  // finish() ends the script and gives the requests it saw, so it comes after the last call.
  EXPECT_TRUE(finish().empty()) << "no refused call sends a request";
}

// Follows one record through its settings in order. Several getters depend on the kind of row id
// set last, so moving a line changes what the following ones expect.
TEST_F(ScriptedTables, RegistrationDescriptionsKeepTheirFlagRules) {
  GV_REGINFO* info = nullptr;
  // Has to run before start(), since a connection in the process would let the create succeed.
  EXPECT_EQ(GV_reginfo_create(&info), -5) << "no connection in the process";
  start();
  if (HasFatalFailure()) return;
  ASSERT_EQ(GV_reginfo_create(&info), 0);
  int32_t value = -1, type = 0, flag1 = -1, flag2 = -1;
  char name[200];
  ASSERT_EQ(GV_reginfo_set_rowid_column(info, "objectid", 2), 0);
  EXPECT_EQ(GV_reginfo_set_rowid_allocation(info, 1), -169) << "row ids the user keeps";
  EXPECT_EQ(GV_reginfo_get_rowid_allocation(info, &value), -169);
  // The setter accepts the value with user-kept row ids, but the getter reports 0 until the kind
  // changes to 1. The 500 then appears without being set again, so it was stored all along.
  ASSERT_EQ(GV_reginfo_set_minimum_id(info, 500), 0);
  ASSERT_EQ(GV_reginfo_get_minimum_id(info, &value), 0);
  EXPECT_EQ(value, 0) << "no minimum id without system row ids";
  ASSERT_EQ(GV_reginfo_set_rowid_column(info, "objectid", 1), 0);
  ASSERT_EQ(GV_reginfo_get_minimum_id(info, &value), 0);
  EXPECT_EQ(value, 500);
  // The same call was refused with -169 above. Only the kind of row id has changed since then.
  ASSERT_EQ(GV_reginfo_set_rowid_allocation(info, 1), 0);
  ASSERT_EQ(GV_reginfo_get_rowid_allocation(info, &value), 0);
  EXPECT_EQ(value, 1);
  // Kind 3 has no row id column, so the name passed is dropped and reads back empty.
  ASSERT_EQ(GV_reginfo_set_rowid_column(info, "ignored", 3), 0);
  ASSERT_EQ(GV_reginfo_get_rowid_column(info, name, &type), 0);
  EXPECT_EQ(type, 3);
  EXPECT_STREQ(name, "");
  // Blanks are refused for kind 2, which needs a column name. The next line tries 4, the first
  // kind past the accepted 1 to 3.
  EXPECT_EQ(GV_reginfo_set_rowid_column(info, "   ", 2), -66);
  EXPECT_EQ(GV_reginfo_set_rowid_column(info, "x", 4), -66);
  ASSERT_EQ(GV_reginfo_set_application_id(info, 1001, 0, 1), 0);
  ASSERT_EQ(GV_reginfo_get_application_id(info, &value, &flag1, &flag2), 0);
  EXPECT_EQ(value, 1001);
  EXPECT_EQ(flag1, 0);
  EXPECT_EQ(flag2, 1);
  EXPECT_EQ(GV_reginfo_set_application_id(info, 7, 1, 1), -501);
  EXPECT_EQ(GV_reginfo_set_table_name(info, std::string(160, 't').c_str()), -66);
  EXPECT_EQ(GV_reginfo_set_description(info, std::string(64, 'd').c_str()), -66);
  EXPECT_EQ(GV_reginfo_set_creation_keyword(info, k32.c_str()), -66);
  ASSERT_EQ(GV_reginfo_set_creation_keyword(info, "    "), 0);
  ASSERT_EQ(GV_reginfo_get_creation_keyword(info, name), 0);
  EXPECT_STREQ(name, "") << "a keyword of blanks is stored empty";
  // A number other than 0 or 1 counts as set, and the check asks only for a result other than 0.
  ASSERT_EQ(GV_reginfo_set_multiversion(info, 5), 0);
  EXPECT_NE(GV_reginfo_is_multiversion(info), 0);
  EXPECT_EQ(GV_reginfo_is_view(info), 0);
  ASSERT_EQ(GV_reginfo_set_table_name(info, "parcels"), 0);
  // The parts are joined with stops, and an empty database is left out. An owner that begins with
  // a blank drops the qualifiers, so " x" gives just "parcels". A database that begins with a
  // blank is followed by a colon instead of a stop and keeps its blank, giving " db:joe.parcels".
  const struct {
    const char* database;
    const char* owner;
    const char* expected;
  } names[] = {{"", "joe", "joe.parcels"}, {"", " x", "parcels"}, {"db", "joe", "db.joe.parcels"},
               {" db", "joe", " db:joe.parcels"}};
  for (const auto& k : names) {
    // Written straight into the record, since these fields are normally filled from the server's
    // answer.
    std::strcpy(info->database_name, k.database);
    std::strcpy(info->owner, k.owner);
    ASSERT_EQ(GV_reginfo_get_table_name(info, name), 0);
    EXPECT_STREQ(name, k.expected);
  }
  char** tables = nullptr;
  int32_t count = 0;
  // A null list with a count of 0 must be accepted and the count left at 0.
  GV_registration_free_dependent_tables(tables, &count);
  EXPECT_EQ(count, 0);
  GV_REGINFO dead = *info;
  std::memcpy(&dead.tag, "gEr", 4);
  EXPECT_EQ(GV_reginfo_get_id(&dead, &value), -189);
  // The live record is multiversion, so the 0 comes from the dead tag. A predicate cannot return
  // -189 as the getter does.
  EXPECT_EQ(GV_reginfo_is_multiversion(&dead), 0);
  GV_reginfo_free(info);
}

TEST_F(ScriptedTables, LayerDescriptionsKeepTheirFlagAndGridRules) {
  start();
  if (HasFatalFailure()) return;
  GV_LAYERINFO* info = nullptr;
  // A null reference is accepted, and the layer still gets a coordinate reference, as the
  // duplicate check at the end shows.
  ASSERT_EQ(GV_layerinfo_create(nullptr, &info), 0);
  GV_ENVELOPE e{};
  ASSERT_EQ(GV_layerinfo_get_envelope(info, &e), 0);
  // The minimum lies above the maximum, so a new layer's extent is empty and not a point at the
  // origin.
  EXPECT_EQ(e.minx, 9.999e+35);
  EXPECT_EQ(e.maxy, -9.999e+35);
  int32_t value = 0;
  ASSERT_EQ(GV_layerinfo_get_minimum_id(info, &value), 0);
  EXPECT_EQ(value, 1);
  double g[3];
  ASSERT_EQ(GV_layerinfo_set_grid_sizes(info, -2, 7, 8), 0) << "an index kind, not verified";
  EXPECT_EQ(GV_layerinfo_set_grid_sizes(info, -5, 0, 0), -318);
  // The refused -5 leaves the earlier sizes in place, so -2 and 8 are read back.
  ASSERT_EQ(GV_layerinfo_get_grid_sizes(info, &g[0], &g[1], &g[2]), 0);
  EXPECT_EQ(g[0], -2);
  EXPECT_EQ(g[2], 8);
  // The description accepts a first size of 0. It is GV_layer_create that refuses such a layer
  // with -318.
  ASSERT_EQ(GV_layerinfo_set_grid_sizes(info, 0, 3, 4), 0);
  ASSERT_EQ(GV_layerinfo_get_grid_sizes(info, &g[0], &g[1], &g[2]), 0);
  EXPECT_EQ(g[1], 3);
  // Two storage bits at once are refused, while setting them one after the other replaces the
  // first with the second.
  EXPECT_EQ(GV_layerinfo_set_storage_type(info, 0x800000 | 0x1000000), -196);
  ASSERT_EQ(GV_layerinfo_set_storage_type(info, 0x800000), 0);
  ASSERT_EQ(GV_layerinfo_set_storage_type(info, 0x1000000), 0);
  ASSERT_EQ(GV_layerinfo_get_storage_type(info, &value), 0);
  EXPECT_EQ(value, 0x1000000);
  EXPECT_EQ(GV_layerinfo_is_storage_normalized(info), 0) << "the earlier storage bit was replaced";
  // This bit only modifies a shape kind, as the flag table in the last test shows, so it is
  // refused when it stands alone.
  EXPECT_EQ(GV_layerinfo_set_shape_types(info, 0x40000), -31);
  EXPECT_EQ(GV_layerinfo_set_3D(info, 2), -66);
  ASSERT_EQ(GV_layerinfo_set_3D(info, 1), 0);
  EXPECT_EQ(GV_layerinfo_is_3D(info), 1);
  EXPECT_EQ(GV_layerinfo_set_mvktype(info, 2), -66);
  // Table and column may not have the same name, and the comparison ignores case.
  EXPECT_EQ(GV_layerinfo_set_spatial_column(info, "Shape", "shape"), -161);
  EXPECT_EQ(GV_layerinfo_set_spatial_column(info, "t", k32.c_str()), -66);
  // The same length gives -87 here but -66 for a registration's keyword.
  EXPECT_EQ(GV_layerinfo_set_creation_keyword(info, k32.c_str()), -87);
  ASSERT_EQ(GV_layerinfo_set_spatial_column(info, "parcels", "shape"), 0);
  std::strcpy(info->database_name, " db");
  std::strcpy(info->owner, "joe");
  char table[200], column[40];
  ASSERT_EQ(GV_layerinfo_get_spatial_column(info, table, column), 0);
  // The leading blank again selects the colon, but here it is removed, whereas the registration's
  // getter keeps it.
  EXPECT_STREQ(table, "db:joe.parcels");
  EXPECT_STREQ(column, "shape");
  GV_LAYERINFO* copy = nullptr;
  ASSERT_EQ(GV_layerinfo_create(nullptr, &copy), 0);
  ASSERT_EQ(GV_layerinfo_duplicate(info, copy), 0);
  // Both records are freed below, so a shared reference would be released twice.
  EXPECT_NE(copy->coordref, info->coordref) << "a duplicate has a reference of its own";
  EXPECT_EQ(GV_layerinfo_is_3D(copy), 1);
  GV_layerinfo_free(copy);
  GV_layerinfo_free(info);
}

// Works on pure conversions and needs no connection. The codes fall into two groups, 1 to 8 and 20
// to 31, and the gaps between them must give the unknown name.
TEST(ColumnAndTypeNames, EveryCodeAndTextHasItsName) {
  int status = 1;
  const char* expected[32] = {nullptr};
  const char* named[] = {"GV_SMALLINT", "GV_INTEGER", "GV_FLOAT", "GV_DOUBLE", "GV_STRING", "GV_BLOB", "GV_DATE",
                         "GV_SHAPE"};
  const char* spatial[] = {"GV_POINT", "GV_CURVE", "GV_LINESTRING", "GV_SURFACE", "GV_POLYGON",
                           "GV_GEOMETRYCOLLECTION", "GV_MULTISURFACE", "GV_MULTICURVE", "GV_MULTIPOINT",
                           "GV_MULTILINESTRING", "GV_MULTIPOLYGON", "GV_GEOMETRY"};
  // Index 0 of each list lands on the first code of its group: named[0] on 1 and spatial[0] on 20,
  // so spatial[11] ends on 31. The other entries stay null and mark unknown codes.
  for (int i = 0; i < 8; ++i) expected[i + 1] = named[i];
  for (int i = 0; i < 12; ++i) expected[i + 20] = spatial[i];
  // Runs one past the table on both sides. The range test in want comes before the indexing, so -1
  // and 32 do not read outside the array.
  for (int code = -1; code <= 32; ++code) {
    SCOPED_TRACE(code);
    const char* want = code >= 0 && code < 32 && expected[code] ? expected[code] : "GV_ColType_Unknown";
    EXPECT_STREQ(GVS_ColType_Int2Chr(code, &status), want);
    // Comparing with a std::string compares the characters. Two plain pointers would compare
    // addresses.
    EXPECT_EQ(status, want == std::string("GV_ColType_Unknown") ? -53 : 0);
  }
  // Case does not matter and the prefix is optional. Short forms are accepted too: "d" is a double
  // but "date" is a date, and "s" is a small integer but "STR" a string. Texts that match nothing,
  // such as "DATETIME", give 0, and so do the empty text and null.
  const struct {
    const char* text;
    int code;
  } texts[] = {{"gv_double", 4}, {"DBL", 4}, {"d", 4}, {"s", 1}, {"STR", 5}, {"DATETIME", 0}, {"GV_", 2},
               {"long", 2}, {"flt", 3}, {"blob", 6}, {"date", 7}, {"", 0}, {nullptr, 0}};
  for (const auto& k : texts) EXPECT_EQ(GVS_ColType_Chr2Int(k.text), k.code) << (k.text ? k.text : "null");
  // One kind of shape gives its own type, and 0x40000 turns it into the multipart one: 0x2 is 20
  // and becomes 28. 0x4 with 0x8 still counts as lines and gives 29. Mixed kinds, such as 0x2 with
  // 0x10, and 0x1 alone fall back to the general type 31.
  const struct {
    int32_t flags;
    int32_t type;
  } flags[] = {{0x2, 20}, {0x2 | 0x40000, 28}, {0x8, 22}, {0x4 | 0x8 | 0x40000, 29}, {0x10, 24},
               {0x10 | 0x40000, 30}, {0x2 | 0x10, 31}, {0x1, 31}};
  for (const auto& k : flags) {
    int32_t type = 0;
    GVS_eflags_to_geo_type(k.flags, &type);
    EXPECT_EQ(type, k.type) << std::hex << k.flags;
  }
  char out[64];
  // Characters that a column name cannot hold become underscores, here both the hyphen and the
  // number sign.
  EXPECT_EQ(GVS_ColName_Generate(out, "my-col#1", nullptr), 0);
  EXPECT_STREQ(out, "my_col_1");
  // The prefix turns a reserved word into a usable name. Without one, "select" is refused with
  // -292, yet the text is still written to out.
  EXPECT_EQ(GVS_ColName_Generate(out, "order", "X_"), 0);
  EXPECT_STREQ(out, "X_order");
  EXPECT_EQ(GVS_ColName_Generate(out, "select", nullptr), -292);
  EXPECT_STREQ(out, "select");
  EXPECT_EQ(GVS_ColName_Generate(out, std::string(64, 'n').c_str(), nullptr), -66) << "longer than a column name";
  // The lookup ignores case.
  EXPECT_EQ(GVS_is_sql_keyword("Whenever"), 1);
  EXPECT_EQ(GVS_is_sql_keyword("parcel"), 0);
}

}  // namespace
