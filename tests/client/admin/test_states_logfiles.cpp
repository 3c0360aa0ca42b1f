// Log files through the client API on a direct connection: open, add ids, count, sort, the
// id-list loop that ends with -4 when the log file runs out, combine, copy, the log-info calls
// and their lists, and the checks that answer before any request.
#include <algorithm>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "client/admin/states_fixture.h"

namespace {

using states_test::AdminConnections;

// Takes log files through their whole life on one administrator connection, by name, by open
// descriptor and by info record. The fixture registers a table as a layer, because a log file
// names such a target, and takes the registration away again. The tests build id sets whose sizes
// can be worked out beforehand and compare them with the counts that several calls return as their
// status. The second argument of range is a number of ids, not an end: range(10, 20) gives 10 to
// 29.
std::vector<int32_t> range(int32_t first, int32_t n) {
  std::vector<int32_t> ids(static_cast<size_t>(n));
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// Every test starts with the PARCELS layer registered under id 1 and with c connected as
// administrator.
class ClientLogFiles : public AdminConnections {
 protected:
  GV_CONNECTION* c = nullptr;

  void SetUp() override {
    AdminConnections::SetUp();
    // A fatal failure in the base's SetUp does not stop this function by itself, and the SQL below
    // needs what the base prepares.
    if (HasFatalFailure()) return;
    // A registered layer whose table the log files name, and the log files' storage.
    sql("INSERT INTO gvb.dbtune VALUES ('LOGFILE_DEFAULTS', 'LD_STORAGE', '')");
    // The rows go in from the coordinate system to the spatial reference to the layer, each naming
    // the id 1 of the one before. The layer carries the database name in upper case, as the
    // registry row does.
    sql("ALTER TABLE gvb.layers ALTER COLUMN database_name TYPE VARCHAR(32); ALTER TABLE gvb.layers DROP CONSTRAINT "
        "layers_fk; INSERT INTO db2gse.gse_coord_ref VALUES (1, 'plane', NULL, NULL, NULL, 'UNKNOWN');"
        "INSERT INTO db2gse.gse_spatial_ref VALUES (1, 'plane', -100, -200, 1000, 0, 1, -5, 10, 1);"
        "CREATE TABLE gvb.parcels (objectid INTEGER, shape db2gse.st_geometry); GRANT SELECT ON gvb.parcels TO PUBLIC;"
        "INSERT INTO gvb.layers (layer_id, description, database_name, owner, table_name, spatial_column, eflags, "
        "layer_mask, minx, miny, maxx, maxy, cdate, srid, base_layer_id, gsize1, gsize2, gsize3) VALUES (1, 'layer', '" +
        svrsys_test::upper(database) + "', 'GVB', 'PARCELS', 'SHAPE', 2, 3, 1, 2, 3, 4, 1000, 1, 0, 10, 0, 0)");
    // Registers the same table with OBJECTID as its row id column.
    sql("INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
        "object_flags, registration_date, minimum_id) VALUES (1, '" + svrsys_test::upper(database) +
        "', 'GVB', 'PARCELS', 'OBJECTID', 3, 1000, 1)");
    // Connects only after the layer and registry rows exist.
    c = connect_admin();
    ASSERT_NE(c, nullptr);
  }

  void TearDown() override {
    AdminConnections::TearDown();
    // Removes the rows in the reverse order of their making, the layer before its spatial
    // reference and that before its coordinate system. IF EXISTS covers a SetUp that ended early.
    sql("DELETE FROM gvb.table_registry WHERE registration_id = 1; DELETE FROM gvb.layers WHERE layer_id = 1; "
        "DROP TABLE IF EXISTS gvb.parcels; DELETE FROM db2gse.gse_spatial_ref WHERE srid = 1; "
        "DELETE FROM db2gse.gse_coord_ref WHERE scid = 1");
  }

  // A new persistent log file of the ids.
  void make(const char* name, const std::vector<int32_t>& ids) {
    // A writable buffer, not a literal, because opening a log file can write the table's name back
    // into it.
    char table[256] = "PARCELS";
    int32_t fd = 0;
    // A failed ASSERT returns from this helper only; the test itself continues.
    ASSERT_EQ(GV_log_open(c, name, table, GV_LOG_CREATE, 1, &fd), 0);
    ASSERT_EQ(GV_log_add_id_list(c, fd, static_cast<int32_t>(ids.size()), ids.data()), 0);
    ASSERT_EQ(GV_log_close(c, fd), 0);
  }
  // Equal names fall together in the set, so comparing its size with count also shows that no log
  // file is listed twice.
  std::set<std::string> names_of(GV_LOGINFO** list, int32_t count) {
    std::set<std::string> names;
    for (int32_t i = 0; i < count; ++i) {
      char name[256] = {};
      EXPECT_EQ(GV_loginfo_get_name(list[i], name), 0);
      names.insert(name);
    }
    return names;
  }
};

TEST_F(ClientLogFiles, OpenAddCountReadInALoopCombineAndCopy) {
  char table[256] = "PARCELS";
  int32_t fd = 0;
  ASSERT_EQ(GV_log_open(c, "L1", table, GV_LOG_CREATE, 1, &fd), 0);
  ASSERT_GT(fd, 0);
  // Ids 1 to 119 go in as a list and 120 on its own, so both ways of adding contribute to the
  // count of 120.
  const std::vector<int32_t> first = range(1, 119);
  ASSERT_EQ(GV_log_add_id_list(c, fd, 119, first.data()), 0);
  ASSERT_EQ(GV_log_add_id(c, fd, 120), 0);
  // An id of 0 is refused and not stored: the count that follows is still 120.
  EXPECT_EQ(GV_log_add_id(c, fd, 0), -22);
  EXPECT_EQ(GV_log_count(c, fd), 120) << "the count is the result";
  ASSERT_EQ(GV_log_close(c, fd), 0);
  // Works by name on the closed log file and, like the count, returns the number of ids.
  EXPECT_EQ(GV_log_sort(c, "L1"), 120);

  // Mode 2 gives the table back.
  char appended[256] = "";
  ASSERT_EQ(GV_log_open(c, "L1", appended, GV_LOG_APPEND, 1, &fd), 0);
  // Searched for and not compared, since the name may come back with its owner in front.
  EXPECT_NE(std::string(appended).find("PARCELS"), std::string::npos) << appended;
  ASSERT_EQ(GV_log_close(c, fd), 0);

  // 250 asked of 120: the 120 ids, count 120 and -4.
  ASSERT_EQ(GV_log_open(c, "L1", table, GV_LOG_READ, 1, &fd), 0);
  std::vector<int32_t> ids(250, 0);
  int32_t count = -1;
  // Here -4 does not mean that nothing was read: count and the ids are valid, and a loop must use
  // them before it ends.
  EXPECT_EQ(GV_log_get_id_list(c, fd, 250, &count, ids.data()), -4);
  ASSERT_EQ(count, 120);
  // Cuts off the 130 unused zeros, which sorting would otherwise bring to the front.
  ids.resize(120);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, range(1, 120));
  // Asking for no ids is an error, not an empty read.
  EXPECT_EQ(GV_log_get_id_list(c, fd, 0, &count, ids.data()), -66);
  ASSERT_EQ(GV_log_close(c, fd), 0);

  // L2 overlaps L1 in 101..120: each operation's status is the target's count.
  make("L2", range(101, 30));
  // L1 holds 1 to 120 and L2 holds 101 to 130. They share 101 to 120, which is 20; together they
  // cover 1 to 130; only L1 has 1 to 100; and the symmetric difference is those 100 plus 121 to
  // 130, so 110.
  const struct {
    int32_t operation;
    const char* target;
    int expected;
  } combined[] = {{GV_LOG_INTERSECTION, "I", 20}, {GV_LOG_UNION, "U", 130}, {GV_LOG_DIFFERENCE, "D", 100},
                  {GV_LOG_SYMMETRIC_DIFFERENCE, "S", 110}};
  for (const auto& k : combined) EXPECT_EQ(GV_log_combine(c, "L1", "L2", k.target, k.operation), k.expected) << k.target;

  // A copy onto itself sends nothing: a request would find no such log file.
  EXPECT_EQ(GV_log_copy(c, "absent", "absent"), 0);
  ASSERT_EQ(GV_log_copy(c, "L2", "L5"), 0);
  GV_LOGINFO* info = nullptr;
  ASSERT_EQ(GV_loginfo_create(&info), 0);
  ASSERT_EQ(GV_log_get_by_name(c, "L5", info), 0);
  char name[256] = {}, target[256] = {}, column[64] = {};
  int32_t kind = 0;
  ASSERT_EQ(GV_loginfo_get_target_object(info, &kind, target, column), 0);
  // Only the table was named when L2 was made, yet the target of its copy carries the layer's
  // spatial column.
  EXPECT_STREQ(column, "SHAPE");
  EXPECT_EQ(GV_loginfo_is_persistent(info), 1);
  // The copy has the 30 ids of L2.
  EXPECT_EQ(GV_log_count_ids(c, info), 30);
  GV_loginfo_free(info);

  // The lists of the owner (the current user for none) and of the table.
  GV_LOGINFO** list = nullptr;
  ASSERT_EQ(GV_log_get_by_owner(c, nullptr, &list, &count), 0);
  const std::set<std::string> mine = names_of(list, count);
  // A name may be listed bare or with its owner. The sum must be exactly 1, so a log file listed
  // in both forms fails as well.
  for (const char* expected : {"L1", "L2", "L5", "I", "U", "D", "S"})
    EXPECT_EQ(mine.count(expected) + mine.count(std::string("GVB.") + expected), 1u) << expected;
  GV_loginfo_free_list(list, count);
  ASSERT_EQ(GV_log_get_by_table(c, nullptr, "PARCELS", &list, &count), 0);
  EXPECT_EQ(names_of(list, count).size(), static_cast<size_t>(count));
  GV_loginfo_free_list(list, count);

  ASSERT_EQ(GV_log_delete(c, "I"), 0);
  ASSERT_EQ(GV_log_get_by_owner(c, "GVB", &list, &count), 0);
  // Asking for GVB by name gives the same list as asking for no owner, less the one log file just
  // deleted.
  EXPECT_EQ(names_of(list, count).size(), mine.size() - 1);
  GV_loginfo_free_list(list, count);
  ASSERT_EQ(GV_log_make_name(c, name), 0);
  EXPECT_NE(name[0], '\0');
}

TEST_F(ClientLogFiles, TheLogInfoGenerationCreatesOpensAltersAndDeletesIds) {
  GV_LOGINFO* info = nullptr;
  ASSERT_EQ(GV_loginfo_create(&info), 0);
  ASSERT_EQ(GV_loginfo_set_name(info, "BYINFO"), 0);
  // Refused by the setter itself; the next call with a column fills the same record.
  EXPECT_EQ(GV_loginfo_set_target_object(info, GV_LOG_TARGET_LAYER, "PARCELS", ""), -66) << "a layer needs its column";
  ASSERT_EQ(GV_loginfo_set_target_object(info, GV_LOG_TARGET_LAYER, "PARCELS", "SHAPE"), 0);
  ASSERT_EQ(GV_loginfo_set_persistence(info, 0), 0);
  EXPECT_EQ(GV_loginfo_is_persistent(info), 0);
  // The last value set before the create, so the log file is made persistent.
  ASSERT_EQ(GV_loginfo_set_persistence(info, 7), 0);
  EXPECT_EQ(GV_loginfo_is_persistent(info), 1) << "any other value is persistent";
  ASSERT_EQ(GV_log_create(c, info), 0);
  int32_t id = 0;
  // The create call writes the new id back into the caller's record.
  ASSERT_EQ(GV_loginfo_get_id(info, &id), 0);
  EXPECT_GT(id, 0);

  int32_t fd = 0;
  ASSERT_EQ(GV_log_open_log(c, info, GV_LOG_APPEND, &fd), 0);
  const std::vector<int32_t> ids = range(10, 20);
  ASSERT_EQ(GV_log_add_id_list(c, fd, 20, ids.data()), 0);
  // Takes the first five of 10 to 29 away again, 10 to 14, so 15 ids remain for the count below.
  ASSERT_EQ(GV_log_delete_id_list(c, fd, 5, ids.data()), 0);
  GV_LOGINFO* open_info = nullptr;
  ASSERT_EQ(GV_loginfo_create(&open_info), 0);
  // A descriptor of 0 is refused before the record is filled.
  EXPECT_EQ(GV_log_get_open_log_info(c, 0, open_info), -65);
  ASSERT_EQ(GV_log_get_open_log_info(c, fd, open_info), 0);
  char name[256] = {};
  ASSERT_EQ(GV_loginfo_get_name(open_info, name), 0);
  EXPECT_NE(std::string(name).find("BYINFO"), std::string::npos) << name;
  ASSERT_EQ(GV_log_close(c, fd), 0);
  // Counted after the close, through the record that was read from the open log file.
  EXPECT_EQ(GV_log_count_ids(c, open_info), 15);
  ASSERT_EQ(GV_log_alter(c, open_info), 0);
  GV_loginfo_free(open_info);
  GV_loginfo_free(info);
}

TEST_F(ClientLogFiles, ChecksAnswerBeforeAnyRequest) {
  GV_LOGINFO* info = nullptr;
  ASSERT_EQ(GV_loginfo_create(&info), 0);
  GV_STATEINFO* state = nullptr;
  ASSERT_EQ(GV_stateinfo_create(&state), 0);
  // A record of another kind passed off as log info. The calls must notice it by its tag and give
  // -249 without using the other fields.
  auto* wrong = reinterpret_cast<GV_LOGINFO*>(state);
  char buffer[256] = "PARCELS";
  int32_t out = 0;
  // All calls run while this table is being built, in the order of its rows; the loop below only
  // compares. A missing name is -65 for some calls and -43 for others, so each row states its own
  // code.
  const struct {
    const char* what;
    int expected;
    int rc;
  } cases[] = {
      {"open without a name", -65, GV_log_open(c, nullptr, buffer, 1, 1, &out)},
      {"open without an out", -65, GV_log_open(c, "X", buffer, 1, 1, nullptr)},
      {"delete without a name", -43, GV_log_delete(c, nullptr)},
      {"sort without a name", -43, GV_log_sort(c, nullptr)},
      {"set type 3", -66, GV_log_set_type(c, "X", 3)},
      {"combine without a first", -43, GV_log_combine(c, nullptr, "B", "C", 1)},
      {"combine without a target", -65, GV_log_combine(c, "A", "B", nullptr, 1)},
      {"combine operation 5", -66, GV_log_combine(c, "A", "B", "C", 5)},
      {"copy without a source", -43, GV_log_copy(c, nullptr, "B")},
      {"make name without a buffer", -43, GV_log_make_name(c, nullptr)},
      {"add id list without ids", -65, GV_log_add_id_list(c, 1, 3, nullptr)},
      {"open by info without its tag", -249, GV_log_open_log(c, wrong, 0, &out)},
      {"create without its tag", -249, GV_log_create(c, wrong)},
      {"count ids without its tag", -249, GV_log_count_ids(c, wrong)},
      {"get by name without a name", -65, GV_log_get_by_name(c, nullptr, info)},
      {"grant without a user", -65, GV_log_grant_access(c, "X", nullptr)},
      {"list without outs", -65, GV_log_get_by_table(c, nullptr, "PARCELS", nullptr, nullptr)},
  };
  for (const auto& k : cases) EXPECT_EQ(k.rc, k.expected) << k.what;
  // This call answers yes or no, so a wrong record gives 0 and not -249.
  EXPECT_EQ(GV_loginfo_is_persistent(wrong), 0);
  // With a null list the count of 3 must not lead to any element being read.
  GV_loginfo_free_list(nullptr, 3);
  // Freed through its real type, not through the cast pointer.
  GV_stateinfo_free(state);
  GV_loginfo_free(info);
}

}  // namespace
