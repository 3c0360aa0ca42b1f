// Registrations, row-id ranges and row locks through the channels of running server processes
// that share one instance segment, as clients of one instance see them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "server/tendr/instance_servers.h"
#include "system/shm_transport.h"
#include "tendr/obj_registry.h"

namespace {

using namespace tendr_test;

struct Range {
  int32_t status, first, count;
};

class InstanceServers : public ServedInstance {
 protected:
  static REGISTRATION record(const std::string& table, int32_t flags, uint32_t minimum = 1) {
    REGISTRATION r{};
    std::snprintf(r.table_name, sizeof r.table_name, "%s", table.c_str());
    std::snprintf(r.rowid_column, sizeof r.rowid_column, "OBJECTID");
    r.object_flags = flags;
    r.minimum_id = minimum;
    return r;
  }
  static int32_t create(Session& c, const REGISTRATION& r) {
    c.start(CH_CMD_RegistrationCreate);
    CH_write_registration(c.channel, &r);
    return c.done();
  }
  static int32_t alter(Session& c, const REGISTRATION& r) {
    c.start(CH_CMD_RegistrationAlter);
    CH_write_registration(c.channel, &r);
    return c.done();
  }
  // The status, and the record after 0.
  static int32_t get(Session& c, const std::string& table, REGISTRATION* out) {
    const int32_t status = c.start(CH_CMD_RegistrationGetByName).put(table).done();
    if (status == 0) EXPECT_EQ(CH_read_registration(c.channel, out), 0);
    return status;
  }
  static int32_t get_by_id(Session& c, int32_t id, REGISTRATION* out) {
    const int32_t status = c.start(CH_CMD_RegistrationGetById).put(id).done();
    if (status == 0) EXPECT_EQ(CH_read_registration(c.channel, out), 0);
    return status;
  }
  static std::vector<std::string> list(Session& c) {
    std::vector<std::string> names;
    const int32_t status = c.start(CH_CMD_RegistrationGetList).done();
    EXPECT_EQ(status, 0);
    if (status != 0) return names;
    const int32_t count = c.next();
    if (count <= 0) return names;
    std::vector<REGISTRATION> records(static_cast<size_t>(count));
    int32_t n = 0;
    EXPECT_EQ(CH_read_registration_list(c.channel, records.data(), count, &n), 0);
    for (int32_t i = 0; i < n; ++i) names.emplace_back(records[i].table_name);
    return names;
  }
  static int32_t c_delete(Session& c, const std::string& table) {
    return c.start(CH_CMD_RegistrationDelete).put(table).done();
  }
  static Range take(Session& c, const std::string& table, int32_t wanted) {
    Range r{c.start(CH_CMD_RowIdsGetRangeByName).put(table).put(wanted).done(), 0, 0};
    if (r.status == 0) {
      r.first = c.next();
      r.count = c.next();
    }
    return r;
  }
  static int32_t give_back(Session& c, const std::string& table, int32_t first, int32_t count) {
    return c.start(CH_CMD_RowIdsReturnRangeByName).put(table).put(first).put(count).done();
  }

  // A table of n rows with ids 1..n in OBJECTID.
  void table_with_rows(const std::string& name, int n) {
    sql("CREATE TABLE gvb." + name + " (objectid INTEGER, name VARCHAR(10)); INSERT INTO gvb." + name +
        " SELECT i, 'r' || i FROM generate_series(1, " + std::to_string(n) + ") i");
  }
  bool table_exists(const std::string& name) {
    return sql("SELECT count(*) FROM pg_tables WHERE lower(tablename) = lower('" + name + "')") != "0";
  }
};

TEST_F(InstanceServers, RegistrationsWithSystemRowIdsAndMultiversionSeenByEveryServer) {
  table_with_rows("parcels", 3);
  sql("CREATE TABLE gvb.plain (name VARCHAR(10))");
  Session a, b;
  serve_admin(&a);
  serve_admin(&b);
  const std::string registry = "SELECT count(*) FROM gvb.table_registry";
  const std::string before = sql(registry);

  EXPECT_EQ(create(a, record("PLAIN", 8)), -169) << "multiversion without system row ids";
  EXPECT_EQ(create(a, record("PLAIN", 0x20)), -169) << "row locking without system row ids";
  EXPECT_EQ(sql(registry), before) << "nothing was made";
  EXPECT_FALSE(table_exists("a1"));

  ASSERT_EQ(create(a, record("parcels", 1 | 2)), 0);
  EXPECT_EQ(create(b, record("PARCELS", 1 | 2)), -218) << "the other server knows it at once";
  REGISTRATION r{};
  ASSERT_EQ(get(b, "parcels", &r), 0);
  EXPECT_STREQ(r.table_name, "PARCELS");
  EXPECT_STREQ(r.rowid_column, "OBJECTID");
  EXPECT_EQ(r.object_flags, 3);
  EXPECT_STREQ(r.config_keyword, "DEFAULTS");
  EXPECT_EQ(r.privileges, 30) << "the owner's bits";
  const int32_t id = r.registration_id;
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.table_registry WHERE registration_id = " + std::to_string(id)), "1")
      << "committed before the answer";

  // Multiversion on, seen by the other server through shared memory; then off again.
  REGISTRATION change = r;
  change.object_flags = 1 | 2 | 8;
  ASSERT_EQ(alter(a, change), 0);
  ASSERT_EQ(get_by_id(b, id, &r), 0);
  EXPECT_EQ(r.object_flags, 1 | 2 | 8);
  EXPECT_TRUE(table_exists("a" + std::to_string(id))) << "the adds table";
  change.object_flags = 1 | 2;
  ASSERT_EQ(alter(b, change), 0);
  ASSERT_EQ(get_by_id(a, id, &r), 0);
  EXPECT_EQ(r.object_flags, 1 | 2);
  EXPECT_FALSE(table_exists("a" + std::to_string(id)));
  EXPECT_EQ(sql("SELECT object_flags FROM gvb.table_registry WHERE registration_id = " + std::to_string(id)), "3");

  EXPECT_EQ(c_delete(b, "PARCELS"), 0);
  EXPECT_EQ(get(a, "PARCELS", &r), -220);
  EXPECT_EQ(sql(registry), before);
}

TEST_F(InstanceServers, PermissionsAreCachedUntilAnotherConnectionChangesTheRegistration) {
  sql("CREATE TABLE gvb.parcels (objectid INTEGER, name VARCHAR(10)); CREATE TABLE gvb.roads (name VARCHAR(10))");
  Session admin, plain;
  serve_admin(&admin);
  serve_user(&plain);
  ASSERT_EQ(create(admin, record("PARCELS", 1 | 2)), 0);
  ASSERT_EQ(create(admin, record("ROADS", 0)), 0);
  REGISTRATION r{};
  ASSERT_EQ(get(admin, "PARCELS", &r), 0);
  const int32_t id = r.registration_id;

  EXPECT_EQ(list(plain), std::vector<std::string>{}) << "no registration the user may see";
  // All within one second of the clock: a change must be seen even then.
  for (const time_t start = time(nullptr); time(nullptr) == start;) usleep(1000);
  ASSERT_EQ(SM_shared_registration_touch(segment, id), 0);
  EXPECT_EQ(get(plain, "GVB.PARCELS", &r), -25) << "no privilege yet";
  sql("GRANT SELECT ON gvb.parcels TO " + user_role());
  EXPECT_EQ(get(plain, "GVB.PARCELS", &r), -25) << "the cached bits hold while the registration is unchanged";
  // Another connection's grant touches the registration: every connection reads the bits again.
  ASSERT_EQ(SM_shared_registration_touch(segment, id), 0);
  ASSERT_EQ(get(plain, "GVB.PARCELS", &r), 0);
  EXPECT_EQ(r.privileges, 2);
  EXPECT_EQ(list(plain), std::vector<std::string>{"PARCELS"}) << "only the readable registration is listed";
  EXPECT_EQ(list(admin), (std::vector<std::string>{"PARCELS", "ROADS"})) << "the administrator sees every one";

  r.object_flags = 1 | 2 | 8;
  EXPECT_EQ(alter(plain, r), -25) << "neither owner nor administrator";
  EXPECT_EQ(c_delete(plain, "GVB.PARCELS"), -96) << "another user's table";
}

TEST_F(InstanceServers, RowIdRangesStartAfterTheLargestIdOrAtTheMinimum) {
  table_with_rows("parcels", 41);
  table_with_rows("roads", 41);
  sql("CREATE TABLE gvb.plain (name VARCHAR(10))");
  Session a, b;
  serve_admin(&a);
  serve_admin(&b);
  ASSERT_EQ(create(a, record("PARCELS", 1 | 2)), 0);
  ASSERT_EQ(create(a, record("ROADS", 1 | 2, 100)), 0);
  ASSERT_EQ(create(a, record("PLAIN", 0)), 0);

  Range first = take(a, "PARCELS", 10);
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.first, 42);
  EXPECT_EQ(first.count, 10);
  EXPECT_EQ(take(b, "ROADS", 5).first, 100) << "the minimum id";
  EXPECT_EQ(take(a, "PLAIN", 5).status, -114) << "no system row ids";

  // The latest range comes back and is handed out again; an older one changes nothing.
  Range second = take(a, "PARCELS", 10);
  EXPECT_EQ(second.first, 52);
  EXPECT_EQ(give_back(a, "PARCELS", second.first, second.count), 0);
  EXPECT_EQ(take(a, "PARCELS", 10).first, 52);
  EXPECT_EQ(give_back(a, "PARCELS", first.first, first.count), 0);
  EXPECT_EQ(take(a, "PARCELS", 10).first, 62);

  // Another connection cannot give back a range it was not handed.
  Range mine = take(a, "PARCELS", 10);
  EXPECT_EQ(give_back(b, "PARCELS", mine.first, mine.count), 0);
  EXPECT_EQ(take(b, "PARCELS", 10).first, mine.first + 10);

  for (int32_t bad : {0, -5, REG_MAX_ROWID_RANGE + 1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(take(a, "PARCELS", bad).status, -66);
    EXPECT_EQ(give_back(a, "PARCELS", 100, bad), -66);
  }
  EXPECT_EQ(take(a, "PARCELS", 1).first, mine.first + 20) << "refused requests moved nothing";
}

TEST_F(InstanceServers, TwoServersAskingAtOnceNeverShareARowId) {
  sql("CREATE TABLE gvb.parcels (objectid INTEGER, name VARCHAR(10))");
  Session a, b;
  serve_admin(&a);
  serve_admin(&b);
  ASSERT_EQ(create(a, record("PARCELS", 1 | 2)), 0);
  constexpr int kRounds = 200;
  std::vector<Range> got_a, got_b;
  auto run = [](Session* c, std::vector<Range>* got) {
    for (int i = 0; i < kRounds; ++i) got->push_back(take(*c, "PARCELS", 7));
  };
  std::thread ta(run, &a, &got_a), tb(run, &b, &got_b);
  ta.join();
  tb.join();
  std::set<int32_t> ids;
  for (const auto* got : {&got_a, &got_b})
    for (const Range& r : *got) {
      ASSERT_EQ(r.status, 0);
      for (int32_t i = 0; i < r.count; ++i) EXPECT_TRUE(ids.insert(r.first + i).second) << r.first + i;
    }
  EXPECT_EQ(ids.size(), 2u * kRounds * 7);
  EXPECT_EQ(*ids.begin(), 1);
}

TEST_F(InstanceServers, RowLockRequestsCheckThenAnswerNotSupported) {
  sql("CREATE TABLE gvb.parcels (objectid INTEGER, name VARCHAR(10)); CREATE TABLE gvb.plain (name VARCHAR(10));"
      "CREATE VIEW gvb.parcel_names AS SELECT objectid, name FROM gvb.parcels");
  Session admin, plain;
  serve_admin(&admin);
  serve_user(&plain);
  ASSERT_EQ(create(admin, record("PARCELS", 1 | 2)), 0);
  ASSERT_EQ(create(admin, record("PLAIN", 0)), 0);
  REGISTRATION view = record("PARCEL_NAMES", 0);
  view.object_flags = 0x80;
  ASSERT_EQ(create(admin, view), 0);
  sql("GRANT SELECT ON gvb.parcels TO " + user_role());
  sql("GRANT SELECT, UPDATE ON gvb.plain TO " + user_role());

  // Add and remove: status, and one more long when it is not 0; every id is read first.
  auto change = [](Session& c, int32_t code, const std::string& table, std::vector<int32_t> ids) {
    c.start(code).put(table).put(static_cast<int32_t>(ids.size()));
    CH_write_fid_array(c.channel, ids.data(), static_cast<int32_t>(ids.size()));
    const int32_t status = c.put(-1).done();
    const int32_t count = status != 0 ? c.next() : -1;
    EXPECT_EQ(count, status != 0 ? 0 : -1);
    return status;
  };
  const std::vector<int32_t> ids{1, 2, 3};
  EXPECT_EQ(change(admin, CH_CMD_RowLockAdd, "PARCELS", ids), -1008);
  EXPECT_EQ(change(admin, CH_CMD_RowLockAdd, "PLAIN", ids), -186) << "no row-id column";
  EXPECT_EQ(change(admin, CH_CMD_RowLockAdd, "PARCEL_NAMES", ids), -251) << "a view";
  EXPECT_EQ(admin.start(CH_CMD_RowLockGet).put("PARCEL_NAMES").done(), -251);
  EXPECT_EQ(change(plain, CH_CMD_RowLockAdd, "GVB.PARCELS", ids), -25) << "read only";
  EXPECT_EQ(change(plain, CH_CMD_RowLockRemove, "GVB.PARCELS", ids), -25);
  EXPECT_EQ(change(plain, CH_CMD_RowLockRemove, "GVB.PLAIN", ids), -1008);
  EXPECT_EQ(change(admin, CH_CMD_RowLockAdd, "NOT_THERE", ids), -220);
  EXPECT_EQ(plain.start(CH_CMD_RowLockGet).put("GVB.PARCELS").done(), -1008) << "select is enough";
  EXPECT_EQ(plain.start(CH_CMD_RowLockGetByUser).put("GVB.PARCELS").put("someone").done(), -1008);
  EXPECT_EQ(admin.start(CH_CMD_GetServerTime).done() > 0, true) << "the channel stayed in step";
}

}  // namespace
