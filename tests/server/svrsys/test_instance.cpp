// The instance context: open and close with the configuration's callbacks, identities and the
// administrator's password, counts, id bitmaps, highest ids and the release row on seeded
// system tables.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "svrsys/db_core.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_trans.h"
#include "system/gvb_status.h"
#include "server/svrsys/svrsys_fixture.h"

using namespace svrsys_test;

namespace {

// Checks the instance context against a live database, from opening and login checks to counts, id
// bitmaps, highest ids and the release row. The Instance fixture fills the configuration and then
// lets InstanceTest::SetUp do the opening, so the callback and its context are in place from the
// start. SeededInstance adds empty system tables on top, which the tests fill through sql() before
// they call the readers. Calls is the user context handed to the feature-id callback, which logs
// its arguments there so that a test can see what the library passed on.
struct Calls {
  std::vector<std::string> seen;
};

// Gets the configuration's user_context back as an untyped pointer, so that must point to a Calls
// object. The result is built from the layer, 7 giving 1007, which lets a test recognise the
// callback's own answer.
int32_t fid_range(void* context, int32_t layer, int32_t count) {
  static_cast<Calls*>(context)->seen.push_back("fid " + std::to_string(layer) + " " + std::to_string(count));
  return 1000 + layer;
}

class Instance : public InstanceTest {
 protected:
  // Google Test builds a new fixture object for each test, so the log starts empty; the check for
  // exactly one entry depends on that.
  Calls calls;
  void SetUp() override {
    // The configuration has to be complete before InstanceTest::SetUp runs, since the instance is
    // opened with it there.
    config.user_context = &calls;
    config.fid_range_fn = fid_range;
    config.layer_cache_size = 3;
    config.commit_interval = 4;
    InstanceTest::SetUp();
  }
};

TEST_F(Instance, OpenKeepsTheConfigurationAndItsCallbacks) {
  EXPECT_EQ(db_current_instance(), instance);
  EXPECT_EQ(instance->config.user_context, &calls);
  EXPECT_EQ(db_get_new_feature_id(7, 1), 1007);
  ASSERT_EQ(calls.seen.size(), 1u);
  EXPECT_EQ(calls.seen[0], "fid 7 1");

  char name[64];
  EXPECT_EQ(DB_instance_get_current_user(instance, name), 0);
  std::string user = upper(env("GVB_ADMIN_USER"));
  EXPECT_EQ(std::string(name), user) << "upper-cased at open";
  EXPECT_EQ(db_get_current_user(name), 0);
  EXPECT_EQ(std::string(name), user);
  EXPECT_EQ(DB_instance_get_admin_database(instance, name), 0);
  EXPECT_EQ(std::string(name), database);
  EXPECT_EQ(DB_instance_get_admin_database(instance, nullptr), GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(DB_instance_get_admin_user(instance, name), 0);
  EXPECT_STREQ(name, "GVB");
  // A marker text shows that the call succeeds without writing a name; an untouched buffer could
  // otherwise not be told from a written one.
  std::strcpy(name, "as it was");
  EXPECT_EQ(DB_instance_get_real_user(instance, name), 0);
  EXPECT_STREQ(name, "as it was");

  // Closing also clears the process's current instance and connection handle. The local pointer is
  // dropped because it no longer names an open instance.
  DB_instance_close(instance);
  instance = nullptr;
  EXPECT_EQ(db_current_instance(), nullptr);
  EXPECT_EQ(db_connection_handle(), nullptr);

  // Value initialisation leaves the callbacks null. The instance still opens, and a request for a
  // feature id then answers -1.
  DB_INSTANCE_CONFIG bare{};
  ASSERT_EQ(DB_instance_open("", env("GVB_ADMIN_USER").c_str(), password().c_str(), &bare, &instance), 0);
  EXPECT_EQ(db_get_new_feature_id(7, 1), -1) << "no feature-id callback";
}

// Walks through the administrator's name, the password check and the administrator's password; the
// last needs a second open, because its answer depends on how the instance was opened.
TEST_F(Instance, UserNamesAndPasswords) {
  struct {
    // The whole name is compared ignoring case, so "GVBX" fails in spite of its prefix; null and
    // empty names are accepted as input and are not the administrator.
    const char* user;
    int admin;
  } users[] = {{"GVB", 1}, {"gvb", 1}, {"Gvb", 1}, {"", 0}, {nullptr, 0}, {"GVBX", 0}};
  for (const auto& u : users) EXPECT_EQ(DB_instance_user_is_gvb_admin(instance, u.user), u.admin) << (u.user ? u.user : "null");

  struct {
    // An @ is refused wherever it stands, even alone, while an empty password passes this check.
    const char* password;
    int status;
  } passwords[] = {{"secret", 0}, {"sec@ret", DB_BAD_LOGIN}, {"@", DB_BAD_LOGIN}, {"", 0}};
  for (const auto& p : passwords) EXPECT_EQ(DB_instance_check_password(p.password), p.status) << p.password;

  // Even the right password gives -1 here, a result distinct from DB_LOGIN_REFUSED_DBA, which
  // reports a wrong password.
  EXPECT_EQ(DB_instance_check_dba_password(instance, password().c_str()), -1) << "not opened as administrator";
  DB_instance_close(instance);
  instance = nullptr;

  ASSERT_EQ(DB_instance_open_as_dba(password().c_str(), &config, &instance), 0);
  std::string other_case = password();
  // Swaps the case of each letter, so "aB1" would become "Ab1". The swapped text must be accepted
  // too, which shows that the comparison ignores case.
  for (char& c : other_case) c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
  EXPECT_EQ(DB_instance_check_dba_password(instance, other_case.c_str()), 0);
  EXPECT_EQ(DB_instance_check_dba_password(instance, password().c_str()), 0);
  EXPECT_EQ(DB_instance_check_dba_password(instance, "wrong"), DB_LOGIN_REFUSED_DBA);
  EXPECT_EQ(DB_instance_check_dba_password(instance, ""), DB_LOGIN_REFUSED_DBA);
}

// Creates the tables once the base class has opened the instance. CREATE TABLE fails on a table
// that exists, so a test has to start without them. The locators table is left out, and HighestIds
// uses it as its missing table.
class SeededInstance : public Instance {
 protected:
  void SetUp() override {
    Instance::SetUp();
    sql("CREATE TABLE gvb.layers (layer_id INTEGER, owner VARCHAR(32), table_name VARCHAR(128), "
        "  spatial_column VARCHAR(32), database_name VARCHAR(32));"
        "CREATE TABLE gvb.raster_columns (rastercolumn_id INTEGER, owner VARCHAR(32), table_name VARCHAR(128), "
        "  raster_column VARCHAR(128), database_name VARCHAR(32));"
        "CREATE TABLE gvb.states (state_id INTEGER);"
        "CREATE TABLE gvb.versions (version_id INTEGER);"
        "CREATE TABLE gvb.metadata (record_id INTEGER, object_name VARCHAR(32));"
        "CREATE TABLE gvb.version (major INTEGER, minor INTEGER, bugfix INTEGER, description VARCHAR(96), "
        "  release INTEGER);");
  }
};

TEST_F(SeededInstance, Counts) {
  // The doubled quotes in the fourth metadata row store the name X' OR '1'='1, which the look-up
  // by table name searches for further down.
  sql("INSERT INTO gvb.layers (layer_id) VALUES (1), (3), (5);"
      "INSERT INTO gvb.raster_columns (rastercolumn_id) VALUES (2);"
      "INSERT INTO gvb.metadata VALUES (1, 'ROADS'), (2, 'ROADS'), (3, 'RIVERS'), (4, 'X'' OR ''1''=''1');");
  // Starts at -1, a value no count can have, so the first check proves that the call wrote its
  // result.
  int count = -1;
  EXPECT_EQ(DB_instance_get_layer_count(instance, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(DB_instance_get_state_count(instance, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(DB_instance_get_rascol_count(instance, &count), 0);
  EXPECT_EQ(count, 1);

  // A null, empty or blank clause counts the whole table. Otherwise leading blanks are skipped and
  // the word WHERE may be present, in any case, or missing.
  struct {
    const char* clause;
    int count;
  } clauses[] = {
      {nullptr, 4},
      {"", 4},
      {" \t  ", 4},
      {"  WHERE  object_name = 'ROADS'", 2},
      {"object_name <> 'ROADS'", 2},
      {"\tWhere record_id > 1", 3},
  };
  for (const auto& c : clauses) {
    EXPECT_EQ(DB_instance_get_metadata_count(instance, c.clause, &count), 0) << (c.clause ? c.clause : "null");
    EXPECT_EQ(count, c.count) << (c.clause ? c.clause : "null");
  }

  // Only "where " with a blank is the keyword form; the rest goes to SQL as it is.
  EXPECT_EQ(DB_instance_get_metadata_count(instance, "where\tobject_name = 'ROADS'", &count), GVB_DBMS_ERROR);
  // The look-ups by name below still find their rows, so the second statement did not run.
  EXPECT_EQ(DB_instance_get_metadata_count(instance, "1=1; DROP TABLE gvb.metadata", &count), GVB_DBMS_ERROR)
      << "one statement only";

  struct {
    // Names are folded to upper case before the search, so "roads" finds the two ROADS rows. If
    // the third name became part of the statement, its condition would hold for each row and give
    // 4 instead of 1.
    const char* name;
    int count;
  } names[] = {{"roads", 2}, {"RIVERS", 1}, {"x' OR '1'='1", 1}, {"nothing", 0}};
  for (const auto& n : names) {
    EXPECT_EQ(DB_instance_get_metadata_count_by_table(instance, n.name, &count), 0) << n.name;
    EXPECT_EQ(count, n.count) << n.name << ": the name is a value, never SQL";
  }

  DB_trans_def_commit(instance);  // a reader ends its transaction, as the server's workers do
  sql("DROP TABLE gvb.states");
  EXPECT_EQ(DB_instance_get_state_count(instance, &count), GVB_DBMS_ERROR);
  EXPECT_EQ(count, 0);
  // 42S02 is the ODBC state for a table that was not found; it stays readable in the instance's
  // error record after the call has returned.
  EXPECT_STREQ(DB_instance_get_xerr(instance).second_text, "42S02");
}

// An id is kept at bit id - 1, and n is both the highest id allowed and the number of bits asked
// for. On success the caller owns the bitmap and destroys it, even when the table was empty.
TEST_F(SeededInstance, NumberBitmaps) {
  // A non-null dummy address, never to be followed: it shows that the call itself writes the
  // pointer.
  Bitmap* bitmap = reinterpret_cast<Bitmap*>(1);
  EXPECT_EQ(DB_instance_get_layer_number_bitmap(instance, 8, &bitmap), 0);
  ASSERT_NE(bitmap, nullptr);
  for (int bit = 0; bit < 8; ++bit) EXPECT_EQ(GVS_Bitmap_Test(bitmap, bit), 0u) << "an empty table";
  GVS_Bitmap_Destroy(bitmap);

  std::string values;
  // Builds the odd ids 1, 3, up to 249 as one VALUES list, 125 rows in all.
  for (int i = 1; i <= 250; i += 2) values += (values.empty() ? "(" : ",(") + std::to_string(i) + ")";
  sql("INSERT INTO gvb.layers (layer_id) VALUES " + values);  // more rows than one rowset
  ASSERT_EQ(DB_instance_get_layer_number_bitmap(instance, 300, &bitmap), 0);
  // Bits 0, 2 and 248 stand for the ids 1, 3 and 249.
  for (int bit : {0, 2, 248}) EXPECT_NE(GVS_Bitmap_Test(bitmap, bit), 0u) << bit;
  // These bits stand for the ids 2, 250 and 251, which the table does not hold.
  for (int bit : {1, 249, 250}) EXPECT_EQ(GVS_Bitmap_Test(bitmap, bit), 0u) << bit;
  GVS_Bitmap_Destroy(bitmap);

  // Ids must lie between 1 and n; an id of 0 would need bit -1. One id outside the range refuses
  // the whole bitmap.
  struct {
    const char* seed;
    int n;
    int status;
  } refused[] = {
      {"INSERT INTO gvb.layers (layer_id) VALUES (0)", 300, DB_INVALID_LAYER_NUMBER},
      {"", 200, DB_INVALID_LAYER_NUMBER},  // 201 and above lie beyond n
  };
  for (const auto& r : refused) {
    if (*r.seed) sql(r.seed);
    // Set to the dummy again in each pass, so that the null found afterwards comes from this call
    // and there is nothing to destroy.
    bitmap = reinterpret_cast<Bitmap*>(1);
    EXPECT_EQ(DB_instance_get_layer_number_bitmap(instance, r.n, &bitmap), r.status);
    EXPECT_EQ(bitmap, nullptr);
  }

  sql("INSERT INTO gvb.raster_columns (rastercolumn_id) VALUES (2), (9)");
  // Id 9 lies just beyond n = 8 and is refused; with n = 9 it is accepted and takes the last bit,
  // 8.
  EXPECT_EQ(DB_instance_get_rascol_number_bitmap(instance, 8, &bitmap), DB_INVALID_RASCOL_NUMBER);
  EXPECT_EQ(DB_instance_get_rascol_number_bitmap(instance, 9, &bitmap), 0);
  EXPECT_NE(GVS_Bitmap_Test(bitmap, 8), 0u);
  GVS_Bitmap_Destroy(bitmap);
}

TEST_F(SeededInstance, HighestIds) {
  // The highest version id stands in the middle, so neither the first nor the last row would give
  // the right answer.
  sql("INSERT INTO gvb.versions VALUES (1), (12), (5);"
      "INSERT INTO gvb.metadata (record_id) VALUES (40);");
  struct {
    const char* name;
    // The getters share one signature, which lets one loop run them.
    int (*get)(DB_INSTANCE*, int*);
    int status;
    int id;
  } cases[] = {
      {"versions", DB_instance_get_max_version_id, 0, 12},
      {"metadata", DB_instance_get_max_metadata_id, 0, 40},
      {"states", DB_instance_get_max_state_id, 0, 0},  // an empty table
      {"locators", DB_instance_get_max_locator_id, DB_TABLE_NOEXIST, 0},
  };
  for (const auto& c : cases) {
    int id = -1;
    // Clears errors left by an earlier call, so the zero checked below shows that a missing table
    // is reported by status without filling the error record.
    DB_instance_clear_xerr(instance);
    EXPECT_EQ(c.get(instance, &id), c.status) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
    if (c.status == DB_TABLE_NOEXIST) {
      EXPECT_EQ(DB_instance_get_xerr(instance).error_code, 0);
    }
  }
}

TEST_F(SeededInstance, ReleaseRow) {
  RELEASE release{};
  // A table without a row gives DB_END_OF_DATA, whereas a missing table gives
  // GVB_PROTOCOL_UNSUPPORTED at the end of this test.
  EXPECT_EQ(DB_instance_get_release(instance, &release), DB_END_OF_DATA) << "no row yet";
  sql("INSERT INTO gvb.version VALUES (8, 1, 0, 'first', 81000)");
  ASSERT_EQ(DB_instance_get_release(instance, &release), 0);
  EXPECT_EQ(release.major, 8);
  EXPECT_EQ(release.bug, 0);
  EXPECT_STREQ(release.desc, "first");
  EXPECT_EQ(release.protocol_release, 81000);

  RELEASE next{8, 1, 1, "second", 81100};
  // The second argument, 81000, is the release number the row holds before the call; the new
  // values come from the structure.
  EXPECT_EQ(DB_instance_update_release(instance, 81000, &next), 0);
  EXPECT_EQ(sql("SELECT description || ' ' || release || ' ' || bugfix FROM gvb.version"), "second 81100 1")
      << "updated and committed";
  ASSERT_EQ(DB_instance_get_release(instance, &release), 0);
  EXPECT_EQ(release.protocol_release, 81100);

  sql("DROP TABLE gvb.version");
  EXPECT_EQ(DB_instance_get_release(instance, &release), GVB_PROTOCOL_UNSUPPORTED);
  EXPECT_EQ(DB_instance_update_release(instance, 81100, &next), GVB_PROTOCOL_UNSUPPORTED);
}

// Runs on the plain fixture, without the seeded tables, since these calls have to give their fixed
// answers without them.
TEST_F(Instance, EntryPointsWithNothingToDo) {
  EXPECT_EQ(DB_instance_lock(instance), 0);
  EXPECT_EQ(DB_instance_compress_log_start(instance), 0);
  EXPECT_EQ(DB_instance_compress_log_finish(instance), 0);
  EXPECT_EQ(DB_instance_update_system_table_stats(instance), 0);
  EXPECT_EQ(DB_instance_has_dbs_tables(instance), DB_TABLE_NOEXIST);
  EXPECT_EQ(DB_initialize_new_thread(instance), 0);
}

}  // namespace
