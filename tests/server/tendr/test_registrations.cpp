// Registrations, row-id ranges and row locks through the channels of running server processes
// that share one instance segment, as clients of one instance see them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "server/tendr/tendr_fixture.h"
#include "server/tendr/instance_servers.h"
#include "system/shm_transport.h"
#include "gm/gm81.h"
#include "svrsys/catalog/catalog_multiversion.h"
#include "svrsys/catalog/catalog_states.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_catalog_rows.h"
#include "svrsys/shm/sm_ids.h"
#include "svrsys/shm/sm_locks.h"
#include "tendr/obj_registry.h"
#include "server/svrsys/parcels_layer_row.h"

namespace {

using namespace tendr_test;

// The answer to a request for row ids: the ids handed out are first to first + count - 1. After a
// status other than 0 no numbers follow on the channel, and both stay 0.
struct Range {
  int32_t status, first, count;
};

// Requests about registrations and row ids, sent through a session given by the caller so that one
// test can act as several clients of the instance. A helper writes its arguments in the order the
// command takes them and reads its answer to the end. A value left unread would be taken for the
// status of the next request on that channel.
class InstanceServers : public ServedInstance {
 protected:
  // The flags used in these tests: 1 | 2 for system row ids, 4 for a layer, 8 for multiversion,
  // 0x20 for row locking, 0x80 for a view. The row-id column is filled in whatever the flags say,
  // so a caller that needs none must empty it.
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
    if (status == 0) {
      // The record follows on the channel after status 0 alone; reading it after a refusal would
      // wait for bytes that do not come. A refusal leaves *out as it was.
      EXPECT_EQ(CH_read_registration(c.channel, out), 0);
    }
    return status;
  }
  static int32_t get_by_id(Session& c, int32_t id, REGISTRATION* out) {
    const int32_t status = c.start(CH_CMD_RegistrationGetById).put(id).done();
    if (status == 0) {
      EXPECT_EQ(CH_read_registration(c.channel, out), 0);
    }
    return status;
  }
  static std::vector<std::string> list(Session& c) {
    std::vector<std::string> names;
    const int32_t status = c.start(CH_CMD_RegistrationGetList).done();
    EXPECT_EQ(status, 0);
    // Without status 0 no count is read, and with a count of 0 no list is read, so an empty result
    // stands for both; the failed expectation above tells them apart.
    if (status != 0) return names;
    const int32_t count = c.next();
    if (count <= 0) return names;
    std::vector<REGISTRATION> records(static_cast<size_t>(count));
    int32_t n = 0;
    // The count sizes the array and bounds the read; n is how many records the read really gave,
    // and the names are taken from those.
    EXPECT_EQ(CH_read_registration_list(c.channel, records.data(), count, &n), 0);
    for (int32_t i = 0; i < n; ++i) names.emplace_back(records[i].table_name);
    return names;
  }
  static int32_t c_delete(Session& c, const std::string& table) {
    return c.start(CH_CMD_RegistrationDelete).put(table).done();
  }
  // The status is read while the braces are filled, before the two numbers, which come in the
  // order first, count. With PARCELS holding ids up to 41, a request for 10 answers 0, 42, 10.
  static Range take(Session& c, const std::string& table, int32_t wanted) {
    Range r{c.start(CH_CMD_RowIdsGetRangeByName).put(table).put(wanted).done(), 0, 0};
    if (r.status == 0) {
      r.first = c.next();
      r.count = c.next();
    }
    return r;
  }
  // Status 0 does not mean that the range was taken back: a range that is not the connection's
  // latest is ignored with 0 too. The tests therefore look at where the next take() starts.
  static int32_t give_back(Session& c, const std::string& table, int32_t first, int32_t count) {
    return c.start(CH_CMD_RowIdsReturnRangeByName).put(table).put(first).put(count).done();
  }

  // A table of n rows with ids 1..n in OBJECTID.
  void table_with_rows(const std::string& name, int n) {
    // The largest id equals n, so the first range of a registration with minimum id 1 starts at n
    // + 1.
    sql("CREATE TABLE gvb." + name + " (objectid INTEGER, name VARCHAR(10)); INSERT INTO gvb." + name +
        " SELECT i, 'r' || i FROM generate_series(1, " + std::to_string(n) + ") i");
  }
  // The names are compared in lower case because PostgreSQL folds unquoted names, while the tests
  // also pass them in upper case. The schema is not part of the condition.
  bool table_exists(const std::string& name) {
    return sql("SELECT count(*) FROM pg_tables WHERE lower(tablename) = lower('" + name + "')") != "0";
  }
};

// Registers through one server and reads through the other, then swaps the roles, so that each
// change has to travel through what the servers share and not through the memory of the server
// that made it.
TEST_F(InstanceServers, RegistrationsWithSystemRowIdsAndMultiversionSeenByEveryServer) {
  table_with_rows("parcels", 3);
  sql("CREATE TABLE gvb.plain (name VARCHAR(10))");
  Session a, b;
  serve_admin(&a);
  serve_admin(&b);
  const std::string registry = "SELECT count(*) FROM gvb.table_registry";
  // The count taken before the first request is the measure twice: after the refused creations and
  // after the final delete, when the registry must be back where it was.
  const std::string before = sql(registry);

  EXPECT_EQ(create(a, record("PLAIN", 8)), -169) << "multiversion without system row ids";
  EXPECT_EQ(create(a, record("PLAIN", 0x20)), -169) << "row locking without system row ids";
  EXPECT_EQ(sql(registry), before) << "nothing was made";
  // The adds table is named "a" followed by the registration id, so this looks for one left behind
  // under id 1.
  EXPECT_FALSE(table_exists("a1"));

  ASSERT_EQ(create(a, record("parcels", 1 | 2)), 0);
  // The name was registered in lower case and is refused here in upper case: registrations are
  // matched without regard to case, and the record read below carries the upper-case name.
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
  // The change starts as a copy of the stored record and differs from it in the flags alone: 3
  // becomes 11 with multiversion, and 3 again further down. The adds table must appear with the
  // first change and be gone after the second.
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
  // Reads the catalogue row itself, since the records above may be answered from shared memory:
  // both must have gone back to 3.
  EXPECT_EQ(sql("SELECT object_flags FROM gvb.table_registry WHERE registration_id = " + std::to_string(id)), "3");

  EXPECT_EQ(c_delete(b, "PARCELS"), 0);
  EXPECT_EQ(get(a, "PARCELS", &r), -220);
  EXPECT_EQ(sql(registry), before);
}

// The adds table of a multiversioned table takes each column as a type that keeps its values: a
// NUMERIC without precision keeps its fractions there.
TEST_F(InstanceServers, AMultiversionedTablesAddsTableKeepsTheFractionsOfEveryNumber) {
  sql("CREATE TABLE gvb.amounts (objectid INTEGER, amount NUMERIC, price NUMERIC(10,2), count NUMERIC(4,0))");
  Session a;
  serve_admin(&a);
  ASSERT_EQ(create(a, record("AMOUNTS", 1 | 2 | 8)), 0);
  REGISTRATION r{};
  ASSERT_EQ(get(a, "AMOUNTS", &r), 0);
  // The table's name follows from the id the server gave, so the registration has to be read
  // before the adds table can be addressed.
  const std::string adds = "gvb.a" + std::to_string(r.registration_id);
  const struct {
    const char* column;
    const char* value;
  } cases[] = {{"amount", "1234.5678"}, {"price", "12345678.25"}, {"count", "1234"}};
  // The values fill their types: 12345678.25 uses the 10 digits of NUMERIC(10,2), 1234 the 4 of
  // NUMERIC(4,0). The comparison is made on text, where a rounded or cut value shows, and the
  // delete first leaves one row for the select to return.
  for (const auto& c : cases) {
    sql("DELETE FROM " + adds + "; INSERT INTO " + adds + " (objectid, gvb_state_id, " + c.column + ") VALUES (1, 0, " +
        c.value + ")");
    EXPECT_EQ(sql(std::string("SELECT ") + c.column + "::text FROM " + adds), c.value) << c.column;
  }
}

// The registry is moved out of the way so that storing the registration fails, then put back so
// that the same creation can succeed. What the failed attempt made, its two tables and its claimed
// number, must be undone in between.
TEST_F(InstanceServers, AFailedStoreLeavesNoVersioningTablesAndGivesTheIdBack) {
  sql("CREATE TABLE gvb.parcels (name VARCHAR(10))");
  Session a;
  serve_admin(&a);
  // Asking for the number claims it from the pool, which is why it is returned right below:
  // otherwise the creation would get another one, and the table names checked later would belong
  // to no attempt.
  const int32_t next_id = SM_shared_info(segment, 23);  // the number the registration will get
  ASSERT_GT(next_id, 0);
  SM_return_registration_id(segment, next_id);
  sql("ALTER TABLE gvb.table_registry RENAME TO table_registry_away");
  EXPECT_NE(create(a, record("PARCELS", 1 | 2 | 8)), 0);
  // The registry must be back before the next requests, since both the lookup expecting -220 and
  // the second creation need it.
  sql("ALTER TABLE gvb.table_registry_away RENAME TO table_registry");
  EXPECT_FALSE(table_exists("a" + std::to_string(next_id))) << "no adds table";
  EXPECT_FALSE(table_exists("d" + std::to_string(next_id))) << "no deletes table";
  REGISTRATION r{};
  EXPECT_EQ(get(a, "PARCELS", &r), -220);
  ASSERT_EQ(create(a, record("PARCELS", 1 | 2 | 8)), 0);
  ASSERT_EQ(get(a, "PARCELS", &r), 0);
  EXPECT_EQ(r.registration_id, next_id) << "the number went back to the pool";
}

// Follows the privilege bits that a connection keeps for a registration. A grant made by plain SQL
// leaves the registration's stamp alone, so it shows how long the kept bits hold; the stamp is
// then raised by hand, which makes the connection read them again.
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
  // A new stamp in the catalogue, as a change or a grant through the system gives it.
  const std::string restamp = "SELECT gvb.gvb_stamp_bump(2, " + std::to_string(id) + ")";
  sql(restamp);
  // This refusal is also what loads the bits under the new stamp; the same request after the grant
  // then meets the cached "none" and not the database's present answer.
  EXPECT_EQ(get(plain, "GVB.PARCELS", &r), -25) << "no privilege yet";
  sql("GRANT SELECT ON gvb.parcels TO " + user_role());
  EXPECT_EQ(get(plain, "GVB.PARCELS", &r), -25) << "the cached bits hold while the registration is unchanged";
  // Another connection's grant stamps the registration anew: every connection reads the bits
  // again, whatever its instance table holds.
  sql(restamp);
  ASSERT_EQ(get(plain, "GVB.PARCELS", &r), 0);
  // Select alone gives 2, where the owner's bits in the first test are 30.
  EXPECT_EQ(r.privileges, 2);
  EXPECT_EQ(list(plain), std::vector<std::string>{"PARCELS"}) << "only the readable registration is listed";
  EXPECT_EQ(list(admin), (std::vector<std::string>{"PARCELS", "ROADS"})) << "the administrator sees every one";

  // The record is one the user may read, and the change asks for multiversion. Reading is not
  // enough: the change is refused for the missing right, the delete with a status of its own
  // because the table belongs to another user.
  r.object_flags = 1 | 2 | 8;
  EXPECT_EQ(alter(plain, r), -25) << "neither owner nor administrator";
  EXPECT_EQ(c_delete(plain, "GVB.PARCELS"), -96) << "another user's table";
}

// Traces the next id of PARCELS, which has rows 1 to 41: the ranges start at 42, then 52, then 52
// again after that range came back, then 62. ROADS has as many rows but a minimum id of 100, which
// lies above 42 and so decides.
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
  // Giving back 42 to 51 did not rewind anything, because 52 to 61 had been handed out since. Had
  // it been accepted, ids in use could have been handed out a second time.
  EXPECT_EQ(take(a, "PARCELS", 10).first, 62);

  // Another connection cannot give back a range it was not handed: its own ranges lie apart.
  Range mine = take(a, "PARCELS", 10);
  EXPECT_EQ(give_back(b, "PARCELS", mine.first, mine.count), 0);
  Range theirs = take(b, "PARCELS", 10);
  EXPECT_TRUE(theirs.first >= mine.first + 10 || theirs.first + 10 <= mine.first) << theirs.first;
  // The first connection goes on right behind its own range although the other one took 10 ids in
  // between: if mine starts at 72, this range starts at 82, and the last one of the test at 92.
  EXPECT_EQ(take(a, "PARCELS", 10).first, mine.first + 10);

  // Zero, a negative count and one above the limit are refused for taking and for giving back
  // alike. The take after the loop proves that none of them moved the next id.
  for (int32_t bad : {0, -5, REG_MAX_ROWID_RANGE + 1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(take(a, "PARCELS", bad).status, -66);
    EXPECT_EQ(give_back(a, "PARCELS", 100, bad), -66);
  }
  EXPECT_EQ(take(a, "PARCELS", 1).first, mine.first + 20) << "refused requests moved nothing";
}

// A peer's minimum id is the first row id the system may hand out: 0, or a value that the
// catalogue's integer column holds below 1, is refused by a creation and by a change, and
// nothing is stored or changed.
TEST_F(InstanceServers, AMinimumIdBelowOneIsRefusedAndChangesNothing) {
  table_with_rows("parcels", 3);
  sql("CREATE TABLE gvb.roads (objectid INTEGER, name VARCHAR(10))");
  Session a;
  serve_admin(&a);
  ASSERT_EQ(create(a, record("PARCELS", 1 | 2, 5)), 0);
  REGISTRATION stored{};
  ASSERT_EQ(get(a, "PARCELS", &stored), 0);
  const std::string registry = "SELECT count(*) FROM gvb.table_registry";
  const std::string before = sql(registry);
  // As signed integers the last two are -1 and the smallest 32-bit value. Compared as unsigned
  // numbers they would pass for large minimum ids, so they test that the sign is looked at.
  for (const uint32_t minimum : {0u, 0xFFFFFFFFu, 0x80000000u}) {
    SCOPED_TRACE(minimum);
    EXPECT_EQ(create(a, record("ROADS", 1 | 2, minimum)), -66) << "a new registration";
    // A copy of the stored record, so that the minimum id is the one thing the change could be
    // refused for.
    REGISTRATION change = stored;
    change.minimum_id = minimum;
    EXPECT_EQ(alter(a, change), -66) << "a change";
  }
  EXPECT_EQ(sql(registry), before) << "nothing registered";
  EXPECT_EQ(sql("SELECT minimum_id FROM gvb.table_registry WHERE table_name = 'PARCELS'"), "5") << "nothing changed";
  // The table's largest id is 3, so without the minimum the range would start at 4; 5 shows that
  // the value stored first is still in force.
  EXPECT_EQ(take(a, "PARCELS", 2).first, 5) << "the stored minimum id still rules";
}

// Each thread has a session and a result vector of its own, so the servers' shared state is the
// one place where the two meet. The checks wait until both threads are joined.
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
      // insert() reports false for an id that is there already, which names the id handed out
      // twice. With 200 rounds of 7 ids from two clients the set must end with 2800.
      for (int32_t i = 0; i < r.count; ++i) EXPECT_TRUE(ids.insert(r.first + i).second) << r.first + i;
    }
  EXPECT_EQ(ids.size(), 2u * kRounds * 7);
  // The table is empty and the minimum id is 1, so one of the clients must have got id 1. Gaps
  // between the ranges are allowed; the test asks for no largest id.
  EXPECT_EQ(*ids.begin(), 1);
}

TEST_F(InstanceServers, TheDifferenceListHoldsTheTablesChangedOnTheWayBetweenTwoStates) {
  table_with_rows("parcels", 2);
  table_with_rows("roads", 2);
  Session a;
  serve_admin(&a);
  ASSERT_EQ(create(a, record("PARCELS", 1 | 2 | 8)), 0);
  ASSERT_EQ(create(a, record("ROADS", 1 | 2 | 8)), 0);
  REGISTRATION parcels{}, roads{};
  ASSERT_EQ(get(a, "PARCELS", &parcels), 0);
  ASSERT_EQ(get(a, "ROADS", &roads), 0);
  // A child of the base state; parcels changed in the base, roads in the child.
  unsigned char lineage[2] = {1, 0};  // one byte of ids: the base state 0
  // The lineage names the base state as the child's ancestor; with one byte in use its length is
  // 1, although the array has two.
  STATE child{};
  child.lineage = lineage;
  child.lineage_length = 1;
  int child_id = -1;
  // The state and both marks are written through the test's own connection. They must be committed
  // before the requests below, as the server reads them through another connection and would not
  // see them earlier.
  DB_trans_updt_start(instance);
  ASSERT_EQ(DB_sp_states_def_insert(instance, &child, &child_id), 0);
  // The zeroed state stands for the base state 0, and the other one carries the id that the insert
  // returned. PARCELS is marked in the base and ROADS in the child, so a list that took in the
  // starting state would wrongly name both.
  STATE base{}, made{};
  made.state_id = child_id;
  ASSERT_EQ(DB_registered_table_mark_modified(instance, &parcels, &base), 0);
  ASSERT_EQ(DB_registered_table_mark_modified(instance, &roads, &made), 0);
  ASSERT_EQ(DB_trans_updt_commit(instance), 0);

  auto diff = [&](int32_t x, int32_t y) {
    std::vector<std::string> names;
    EXPECT_EQ(a.start(CH_CMD_RegistrationGetDiffList).put(x).put(y).done(), 0);
    const int32_t count = a.next();
    std::vector<REGISTRATION> records(static_cast<size_t>(std::max(count, 0)));
    int32_t n = 0;
    if (count > 0) {
      EXPECT_EQ(CH_read_registration_list(a.channel, records.data(), count, &n), 0);
    }
    for (int32_t i = 0; i < n; ++i) names.emplace_back(records[i].table_name);
    return names;
  };
  EXPECT_EQ(diff(0, child_id), std::vector<std::string>{"ROADS"}) << "the child's changes only";
  // The direction does not matter: from the child back to the base, the same table lies on the
  // way.
  EXPECT_EQ(diff(child_id, 0), std::vector<std::string>{"ROADS"});
  EXPECT_EQ(a.start(CH_CMD_RegistrationGetDiffList).put(0).put(999).done(), -172) << "no such state";
}

// No row lock is ever granted here: -1008 is the answer once the checks have passed, so it marks
// requests that were otherwise in order. The other statuses show which check stops a request, and
// the closing time request shows that the refused ones were read to their end.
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
    // The request carries the table, the number of ids, the ids and one more long. The server has
    // to take in all of it even when the table's name alone is reason to refuse, or the rest would
    // be read as the next command.
    c.start(code).put(table).put(static_cast<int32_t>(ids.size()));
    CH_write_fid_array(c.channel, ids.data(), static_cast<int32_t>(ids.size()));
    const int32_t status = c.put(-1).done();
    // After a refusal one more long comes, which must be 0 here; it is read so that the channel
    // stays in step. The -1 stands for an answer without that long.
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
  // PLAIN has no row-id column, for which the add above was refused with -186; the removal gets as
  // far as -1008. The user holds update on this table, so the privilege check passes as well.
  EXPECT_EQ(change(plain, CH_CMD_RowLockRemove, "GVB.PLAIN", ids), -1008);
  EXPECT_EQ(change(admin, CH_CMD_RowLockAdd, "NOT_THERE", ids), -220);
  EXPECT_EQ(plain.start(CH_CMD_RowLockGet).put("GVB.PARCELS").done(), -1008) << "select is enough";
  EXPECT_EQ(plain.start(CH_CMD_RowLockGetByUser).put("GVB.PARCELS").put("someone").done(), -1008);
  // This command answers with the time where others give a status. A long left over from the
  // refused requests would be read here in its place.
  EXPECT_EQ(admin.start(CH_CMD_GetServerTime).done() > 0, true) << "the channel stayed in step";
}

// The locks of a layer, a table and an object as GetLayerLocks, TableGetLocks and
// ObjectLockGetList report them.
struct LayerLocks {
  // Starts as something other than 0, so that an answer that was not filled in does not pass for a
  // success.
  int32_t status = 1;
  std::vector<GV_LAYER_LOCKS> locks;
};

// Adds one table with a layer, GVB.PARCELS and its column SHAPE, on which the user has select
// alone, and the lock requests on it. Mind the modes: for layer locks 1 is exclusive and 2 shared,
// for table locks 1 is shared and 2 exclusive.
class LockServers : public InstanceServers {
 protected:
  int32_t layer_id = 0;

  void SetUp() override {
    InstanceServers::SetUp();
    // A fatal failure in the base set-up returns to this function without ending it, so it has to
    // be asked for; the steps below need the connection and the segment made there.
    if (HasFatalFailure()) return;
    // Other layers' rows are removed first, so that the layer inserted below is the one layer of
    // the instance.
    sql("DELETE FROM db2gse.gse_layer_geom; DELETE FROM db2gse.gse_layer; "
        "CREATE TABLE gvb.parcels (name VARCHAR(10), shape db2gse.st_polygon); GRANT SELECT ON gvb.parcels TO " +
        user_role());
    // The layer's row, its number claimed from the instance's pool.
    layer_id = SM_shared_info(segment, 22);
    ASSERT_GT(layer_id, 0);
    ASSERT_EQ(insert_parcels_layer_row(instance, layer_id), 0);
  }

  // The layer's table as its registration: a layer, no row-id column.
  static REGISTRATION layer_table() {
    REGISTRATION r = record("PARCELS", 4);
    // record() has put OBJECTID there; an empty name is what makes this a table without a row-id
    // column. The row-locking test has to set the name again.
    r.rowid_column[0] = '\0';
    return r;
  }
  static int32_t lock(Session& c, int32_t code, int32_t mode, GV_ENVELOPE area = {}) {
    c.start(code).put("GVB.PARCELS").put("SHAPE").put(mode);
    // The whole-layer command takes no area. Four doubles sent with it would stay on the channel
    // and be read as the next request; the area commands must get them, in the order minx, miny,
    // maxx, maxy.
    if (code != CH_CMD_LockFeatureType) c.put(area.minx).put(area.miny).put(area.maxx).put(area.maxy);
    return c.done();
  }
  static LayerLocks layer_locks(Session& c) {
    LayerLocks out;
    out.status = c.start(CH_CMD_GetLayerLocks).put("GVB.PARCELS").put("SHAPE").done();
    // A refused request sends no count, so nothing more may be read. The status is handed to the
    // caller with an empty list.
    if (out.status != 0) return out;
    const int32_t count = c.next();
    out.locks.resize(static_cast<size_t>(std::max(count, 0)));
    int32_t n = 0;
    if (count > 0) {
      EXPECT_EQ(CH_read_gv_layer_locks_list(c.channel, out.locks.data(), count, &n), 0);
    }
    return out;
  }
  static std::vector<GV_TABLE_LOCK> table_locks(Session& c) {
    EXPECT_EQ(c.start(CH_CMD_TableGetLocks).put("GVB.PARCELS").done(), 0);
    const int32_t count = c.next();
    std::vector<GV_TABLE_LOCK> locks(static_cast<size_t>(std::max(count, 0)));
    int32_t n = 0;
    if (count > 0) {
      EXPECT_EQ(CH_read_gv_table_lock_list(c.channel, locks.data(), count, &n), 0);
    }
    return locks;
  }
  // Serves both as the lock to take and as the example for a list. In an example a field of 0
  // matches anything: (8, 0, 0) finds the locks on object 8, (0, 0, 2) those of application 2, and
  // all zeros every lock.
  static GV_OBJECT_LOCK object(int32_t id, int32_t type, int32_t application) {
    GV_OBJECT_LOCK lock{};
    lock.object_id = id;
    lock.object_type = type;
    lock.application_id = application;
    return lock;
  }
  static int32_t object_lock(Session& c, const GV_OBJECT_LOCK& lock, int16_t kind) {
    c.start(CH_CMD_ObjectLockLock).put(lock);
    // The kind travels as a short, so it is written to the channel directly. A held lock of kind 1
    // refuses another session's request of kind 0 for the same object.
    CH_write_short(c.channel, kind);
    return c.done();
  }
  static std::vector<GV_OBJECT_LOCK> object_locks(Session& c, const GV_OBJECT_LOCK& example) {
    EXPECT_EQ(c.start(CH_CMD_ObjectLockGetList).put(example).done(), 0);
    const int32_t count = c.next();
    std::vector<GV_OBJECT_LOCK> locks(static_cast<size_t>(std::max(count, 0)));
    int32_t n = 0;
    if (count > 0) {
      EXPECT_EQ(CH_read_object_lock_list(c.channel, locks.data(), count, &n), 0);
    }
    return locks;
  }
};

// Plays one layer through whole-layer and area locks of three sessions. Each stage frees what the
// next would collide with, so a lock left over from an earlier stage shows as a refusal or as a
// wrong number of listed locks.
TEST_F(LockServers, LayerLocksConflictAcrossServersAndAreListed) {
  Session a, b, plain;
  serve_admin(&a);
  serve_admin(&b);
  serve_user(&plain);
  ASSERT_EQ(create(a, layer_table()), 0);

  ASSERT_EQ(lock(a, CH_CMD_LockFeatureType, 1), 0);
  EXPECT_EQ(lock(b, CH_CMD_LockFeatureType, 2), -49) << "another server's exclusive lock";
  EXPECT_EQ(lock(b, CH_CMD_LockFeatureTypeArea, 1, {1, 2, 10, 20}), -49);
  // The server of the first session holds the layer, yet the answer is -25 and not -49: the
  // missing privilege is found before the conflict. A shared lock needs select alone, as the area
  // locks further down show.
  EXPECT_EQ(lock(plain, CH_CMD_LockFeatureType, 1), -25) << "select only";
  for (int32_t mode : {0, 3, 4, -1}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(lock(b, CH_CMD_LockFeatureType, mode), -34) << "only exclusive (1) and shared (2)";
  }
  LayerLocks listed = layer_locks(b);
  ASSERT_EQ(listed.status, 0);
  ASSERT_EQ(listed.locks.size(), 1u) << "the lock survived the other server's requests";
  EXPECT_STREQ(listed.locks[0].user_name, "gvb");
  EXPECT_EQ(listed.locks[0].lock_type, 1);
  // A whole-layer lock is listed with a minimum above its maximum, an envelope that no real area
  // can have.
  EXPECT_EQ(listed.locks[0].area.minx, 9.9e99) << "a whole-layer lock";
  EXPECT_EQ(listed.locks[0].area.maxx, -9.9e99);

  ASSERT_EQ(a.start(CH_CMD_FreeLock).put("GVB.PARCELS").put("SHAPE").done(), 0);
  ASSERT_EQ(lock(b, CH_CMD_LockFeatureTypeArea, 1, {1, 2, 10, 20}), 0);
  // The area 5 to 6 lies within 1 to 10 by 2 to 20 and is refused even for a shared lock; 50 to 60
  // touches it nowhere, so both locks stand side by side.
  EXPECT_EQ(lock(plain, CH_CMD_LockFeatureTypeArea, 2, {5, 5, 6, 6}), -49) << "inside the exclusive area";
  EXPECT_EQ(lock(plain, CH_CMD_LockFeatureTypeArea, 2, {50, 50, 60, 60}), 0) << "outside it";
  listed = layer_locks(a);
  ASSERT_EQ(listed.locks.size(), 2u);
  // The order in which locks are listed is not relied on, so they are sorted by their left edge: 1
  // comes before 50.
  std::sort(listed.locks.begin(), listed.locks.end(),
            [](const GV_LAYER_LOCKS& x, const GV_LAYER_LOCKS& y) { return x.area.minx < y.area.minx; });
  EXPECT_EQ(listed.locks[0].lock_type, 1);
  // The coordinates are compared with a tolerance, as the listed area need not carry exactly the
  // doubles that were sent.
  EXPECT_NEAR(listed.locks[0].area.minx, 1, 1e-3);
  EXPECT_NEAR(listed.locks[0].area.maxy, 20, 1e-3);
  EXPECT_EQ(listed.locks[1].lock_type, 2);
  EXPECT_STREQ(listed.locks[1].user_name, user_role().c_str());

  // "No area" turns the area lock into a whole-layer lock of the same mode.
  ASSERT_EQ(b.start(CH_CMD_FreeLock).put("GVB.PARCELS").put("SHAPE").done(), 0);
  ASSERT_EQ(lock(plain, CH_CMD_ModifyAreaLock, 2, {9.9e10, 9.9e10, -9.9e10, -9.9e10}), 0);
  listed = layer_locks(a);
  ASSERT_EQ(listed.locks.size(), 1u);
  EXPECT_EQ(listed.locks[0].lock_type, 2);
  EXPECT_EQ(listed.locks[0].area.minx, 9.9e99);
  // The same area was free to lock beside the user's lock on 50 to 60. That it is refused now
  // shows that the lock really covers the layer and is not just listed so.
  EXPECT_EQ(lock(a, CH_CMD_LockFeatureTypeArea, 1, {1, 2, 10, 20}), -49);
  EXPECT_EQ(plain.start(CH_CMD_FreeAllLocks).done(), 0);
  EXPECT_EQ(plain.start(CH_CMD_FreeAllLocks).done(), 0) << "also with nothing held";
  EXPECT_EQ(layer_locks(a).locks.size(), 0u);
}

TEST_F(LockServers, TableAndObjectLocksConflictAndGoWithAKilledServer) {
  Session a, b, plain;
  serve_admin(&a);
  serve_admin(&b);
  serve_user(&plain);
  ASSERT_EQ(create(a, layer_table()), 0);

  // Mode 2 is the exclusive one for a table, so the other server's shared request is refused.
  // Select is enough for mode 1, which the user gets at the end of the test, but not for mode 2.
  ASSERT_EQ(a.start(CH_CMD_TableLock).put("PARCELS").put(2).done(), 0);
  EXPECT_EQ(b.start(CH_CMD_TableLock).put("PARCELS").put(1).done(), -49);
  EXPECT_EQ(plain.start(CH_CMD_TableLock).put("GVB.PARCELS").put(2).done(), -25) << "select only";
  std::vector<GV_TABLE_LOCK> tables = table_locks(b);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_STREQ(tables[0].user_name, "gvb");
  EXPECT_EQ(tables[0].lock_type, 2);

  ASSERT_EQ(object_lock(a, object(7, 3, 1), 1), 0);
  ASSERT_EQ(object_lock(plain, object(8, 3, 1), 0), 0);
  EXPECT_EQ(object_lock(b, object(7, 3, 1), 0), -49);
  std::vector<GV_OBJECT_LOCK> objects = object_locks(b, object(0, 0, 0));
  ASSERT_EQ(objects.size(), 2u) << "an all-zero example lists every object lock";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&objects[0].tag)), "ObL");
  EXPECT_EQ(object_locks(b, object(8, 0, 0)).size(), 1u);
  EXPECT_EQ(object_locks(b, object(8, 0, 0))[0].owner, user_role());
  EXPECT_EQ(object_locks(b, object(0, 0, 2)).size(), 0u);
  EXPECT_EQ(plain.start(CH_CMD_ObjectLockUnlock).put(object(8, 3, 1)).done(), 0);

  // With this the first server holds a table lock, an object lock and a layer lock, one of each
  // kind that its death must release. The user's object lock was given back before, so none is
  // left over from a living holder.
  ASSERT_EQ(lock(a, CH_CMD_LockFeatureType, 1), 0);
  // The holder is killed: its locks go with it (the listener's clean-up of an ended server).
  ASSERT_EQ(kill(a.pid, SIGKILL), 0);
  // The process must have ended and been cleaned up before the other server asks for the same
  // three locks in exclusive mode; earlier requests would still meet the dead holder's entries.
  EXPECT_NE(Children::get().wait(a.pid), -999);
  EXPECT_EQ(b.start(CH_CMD_TableLock).put("PARCELS").put(2).done(), 0);
  EXPECT_EQ(object_lock(b, object(7, 3, 1), 1), 0);
  EXPECT_EQ(lock(b, CH_CMD_LockFeatureType, 1), 0);
  // A server that ends normally leaves nothing behind either.
  b.close();
  EXPECT_EQ(Children::get().wait(b.pid), 0);
  EXPECT_EQ(plain.start(CH_CMD_TableLock).put("GVB.PARCELS").put(1).done(), 0);
  EXPECT_EQ(lock(plain, CH_CMD_LockFeatureType, 2), 0);
  EXPECT_EQ(object_locks(plain, object(0, 0, 0)).size(), 0u);
}

// An object lock's record holds its holder's name in 31 characters, where the process entry holds
// 35: a longer name refuses the list with -41 rather than name a user by the first 31 characters.
TEST_F(LockServers, AHolderNameTheObjectLockRecordCannotCarryRefusesTheList) {
  Session holder, asker;
  serve_admin(&holder);
  serve_admin(&asker);
  ASSERT_EQ(object_lock(holder, object(7, 3, 1), 0), 0);
  // The name is written into the holder's entry in the shared segment, where the list request
  // looks it up, so no database role with such a long name is needed.
  SM_PINFO* entry = SM_pinfo_find(segment, holder.pid);
  ASSERT_NE(entry, nullptr);
  // The two lengths lie on either side of the limit: 31 characters fill the record's field and
  // must come back unchanged, 32 fit the process entry but not the record.
  for (const size_t length : {31u, 32u}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'U');  // as a login of that length leaves it
    std::snprintf(entry->user_name, sizeof entry->user_name, "%s", name.c_str());
    const int32_t status = asker.start(CH_CMD_ObjectLockGetList).put(object(0, 0, 0)).done();
    // The branches read different amounts: count and record after status 0, nothing after the
    // refusal. The time request behind the loop would fail if the refusal had sent more.
    if (length == 31) {
      ASSERT_EQ(status, 0);
      ASSERT_EQ(asker.next(), 1);
      GV_OBJECT_LOCK lock{};
      int32_t n = 0;
      ASSERT_EQ(CH_read_object_lock_list(asker.channel, &lock, 1, &n), 0);
      EXPECT_EQ(lock.owner, name);
    } else {
      EXPECT_EQ(status, GVB_INVALID_COLUMN_VALUE);
    }
  }
  EXPECT_EQ(asker.start(CH_CMD_GetServerTime).done() > 0, true) << "the channel stayed in step";
}

// One user holds at most half of the object-lock table, however many logins it has: its second
// login is refused where its first stopped, and another user still locks.
TEST_F(LockServers, TwoLoginsOfOneUserLeaveHalfTheObjectLockTableToOthers) {
  Session first, second, admin;
  serve_user(&first);
  serve_user(&second);
  serve_admin(&admin);
  // The two logins take turns on objects 1000, 1001 and so on, so no request collides with a held
  // lock and the share alone can stop them. With 50 held, each login has 25. The bound of 200 ends
  // the loop if no refusal comes.
  int32_t held = 0, status = 0;
  while (held < 200 && (status = object_lock(held % 2 ? second : first, object(1000 + held, 3, 1), 0)) == 0) ++held;
  EXPECT_EQ(status, -50) << "the table's share of the user is used";
  EXPECT_EQ(held, 50) << "half of a table of 100, for both logins together";
  EXPECT_EQ(object_lock(first, object(5000, 3, 1), 0), -50);
  EXPECT_EQ(object_lock(second, object(5001, 3, 1), 0), -50);
  // Half of the table is still free, so this request succeeds; the refusals above were about the
  // user and not about a full table.
  EXPECT_EQ(object_lock(admin, object(5002, 3, 1), 0), 0) << "another user locks";
}

// Turns row locking on and off for a table with a layer. The change needs the layer to itself for
// a moment, and while row locking is on, layer locks are refused with a status of their own, apart
// from the conflict status -49.
TEST_F(LockServers, RowLockingOnALayerTableNeedsTheLayerAloneAndEndsItsLayerLocks) {
  Session a, b;
  serve_admin(&a);
  serve_admin(&b);
  ASSERT_EQ(create(a, layer_table()), 0);
  sql("CREATE VIEW gvb.parcel_names AS SELECT name FROM gvb.parcels");
  REGISTRATION view = record("PARCEL_NAMES", 0x80);
  view.rowid_column[0] = '\0';
  ASSERT_EQ(create(a, view), 0);
  // Spelled out because lock() names the table GVB.PARCELS, while this request is for the view.
  a.start(CH_CMD_LockFeatureType).put("GVB.PARCEL_NAMES").put("SHAPE").put(2);
  EXPECT_EQ(a.done(), -251) << "a view";

  REGISTRATION r{};
  ASSERT_EQ(get(a, "PARCELS", &r), 0);
  // The sum is 39: system row ids, which row locking requires, the layer flag the table had
  // already, and row locking. The row-id column has to be named too, as the stored record has
  // none.
  r.object_flags = 1 | 2 | 4 | 0x20;
  std::strcpy(r.rowid_column, "OBJECTID");
  ASSERT_EQ(lock(b, CH_CMD_LockFeatureType, 2), 0);
  // Even a shared lock of another server stops the change. Once it is freed, the same record is
  // accepted.
  EXPECT_EQ(alter(a, r), -21) << "another server holds the layer";
  ASSERT_EQ(b.start(CH_CMD_FreeLock).put("GVB.PARCELS").put("SHAPE").done(), 0);
  ASSERT_EQ(alter(a, r), 0);
  // The change takes the layer exclusively while it runs; a lock left behind would shut the other
  // servers out until this one ended.
  EXPECT_EQ(layer_locks(b).locks.size(), 0u) << "the exclusive lock of the change is released";
  EXPECT_EQ(lock(b, CH_CMD_LockFeatureType, 2), -223) << "row locking instead of layer locks";
  r.object_flags = 1 | 2 | 4;
  // Taking out 0x20 alone brings layer locks back; the row ids and their column stay.
  ASSERT_EQ(alter(a, r), 0);
  EXPECT_EQ(lock(b, CH_CMD_LockFeatureType, 2), 0);
}

// The reader logs in as the owner, so privileges cannot be what refuses it; -302 comes from the
// connection's read-only mode, set by the last argument of serve().
TEST_F(LockServers, AReadOnlyConnectionTakesNoLockAndChangesNoRegistration) {
  Session a, reader;
  serve_admin(&a);
  serve(&reader, "gvb", password(), 1);
  ASSERT_EQ(create(a, layer_table()), 0);
  EXPECT_EQ(lock(reader, CH_CMD_LockFeatureType, 2), 0) << "shared: nothing to do";
  EXPECT_EQ(layer_locks(a).locks.size(), 0u) << "and nothing taken";
  EXPECT_EQ(lock(reader, CH_CMD_LockFeatureType, 1), -302);
  EXPECT_EQ(lock(reader, CH_CMD_LockFeatureTypeArea, 1, {1, 2, 3, 4}), -302);
  // A shared table lock is mode 1 here, against mode 2 for the layer above: both are answered with
  // 0 and leave no entry, as the list below shows, while the exclusive modes are refused.
  EXPECT_EQ(reader.start(CH_CMD_TableLock).put("PARCELS").put(1).done(), 0);
  EXPECT_EQ(reader.start(CH_CMD_TableLock).put("PARCELS").put(2).done(), -302);
  EXPECT_EQ(table_locks(a).size(), 0u);
  // Refused although nothing is held, where an ordinary connection gets 0 in the same position.
  EXPECT_EQ(reader.start(CH_CMD_FreeAllLocks).done(), -302);
  EXPECT_EQ(create(reader, record("OTHER", 0)), -302);
  EXPECT_EQ(alter(reader, layer_table()), -302);
  EXPECT_EQ(c_delete(reader, "PARCELS"), -302);
  REGISTRATION seen{};
  EXPECT_EQ(get(reader, "PARCELS", &seen), 0) << "reading stays allowed";
}

}  // namespace
