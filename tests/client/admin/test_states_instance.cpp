// Through the real listener: two clients' conflicting object and version locks, and the
// instance administration calls (status, configuration, users, statistics, locks, variables,
// pause and resume, stopping a server, stopping all, shutdown, a wrong password).
#include <signal.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "server/listener/listener_fixture.h"
#include <gvb81.h>

// Runs the client's administration calls and its object and version locks against a live listener.
// Each test gets two database roles and their empty schemas, then connects as one or both; the
// connections are the fixture's to free. Instance calls go to the listener by host and instance
// name and need no connection, so a test can change something through a connection and read it
// back through the listener. GVS_admin_fail_allocations_after is process-wide: 0 makes the next
// counted allocation fail, -1 lifts that, and the two calls must stay paired around the call under
// test.
extern "C" void GVS_admin_fail_allocations_after(int successes);

namespace {

constexpr const char* kHost = "127.0.0.1";

// Adds a second login role to the base fixture, so that two different users can compete for one
// lock. The login lasts for the whole suite, while schemas and connections last for one test.
class InstanceAdministration : public listener_test::ListenerTest {
 protected:
  // The process id keeps test processes that run at once apart: process 4321 uses procs_o_4321.
  // The name is the same for every test of one run, which lets the login be reused.
  static std::string other_role() { return "procs_o_" + std::to_string(getpid()); }
  static std::string user_password() { return "pw-" + user_role(); }
  std::string instance_name() const { return "port:" + std::to_string(port); }

  // The order matters: the base goes first because sql and the port come from it, and start()
  // comes last, when both roles and their schemas exist.
  void SetUp() override {
    ListenerTest::SetUp();
    // A fatal assertion in the base's SetUp returns only from that function, so the failure has to
    // be looked for here before going on.
    if (HasFatalFailure()) return;
    // The login outlives a single test and is dropped only with the suite, so from the second test
    // on it is found and not created again.
    if (sql("SELECT count(*) FROM pg_roles WHERE rolname = '" + other_role() + "'") == "0")
      sql("CALL gvbcli.create_login_role('" + other_role() + "', 'pw-" + other_role() + "', false)");
    for (const std::string& role : {user_role(), other_role()}) user_schema_anew(role);
    start();
  }
  void TearDown() override {
    // Connections are freed before the base's teardown, including those whose server a test has
    // already stopped.
    for (GV_CONNECTION* c : connections) GV_connection_free(c);
    connections.clear();
    ListenerTest::TearDown();
    // IF EXISTS lets this pass when SetUp returned early and made no schema.
    for (const std::string& role : {user_role(), other_role()}) super_sql("DROP SCHEMA IF EXISTS " + role + " CASCADE");
  }
  static void TearDownTestSuite() {
    // The second login is dropped before the base clears up its own part of the suite.
    svrsys_test::drop_login(svrsys_test::TestDatabase::name(), other_role());
    ListenerTest::TearDownTestSuite();
  }

  // Returns the status instead of asserting it, so that a test can also expect a refusal. Inside
  // the body user_password is the argument, which hides the member function of the same name.
  int connect(const std::string& user, const std::string& user_password, GV_CONNECTION** out) {
    GV_ERROR error{};
    *out = nullptr;
    // No server name: this host, whose clients take a shared-memory channel.
    const int rc = GV_connection_create(nullptr, instance_name().c_str(), database.c_str(), user.c_str(),
                                        user_password.c_str(), &error, out);
    // From here the fixture owns the connection, and a test must not free it as well. A failed
    // connect leaves null and adds nothing.
    if (*out != nullptr) connections.push_back(*out);
    return rc;
  }
  // EXPECT does not stop the test, so on failure null may come back; callers assert on the pointer
  // before using it.
  GV_CONNECTION* connect_user() {
    GV_CONNECTION* c = nullptr;
    EXPECT_EQ(connect(user_role(), user_password(), &c), 0);
    return c;
  }
  GV_CONNECTION* connect_other() {
    GV_CONNECTION* c = nullptr;
    EXPECT_EQ(connect(other_role(), "pw-" + other_role(), &c), 0);
    return c;
  }
  // The pid matters for GV_INSTANCE_STOP_SERVER; the other commands leave it at 0.
  int control(int32_t command, const std::string& admin_password, int32_t pid = 0) {
    return GV_instance_control(kHost, instance_name().c_str(), admin_password.c_str(), command, pid);
  }

  // Owned here and freed in TearDown. It has no lock, so only the test's main thread may add to
  // it.
  std::vector<GV_CONNECTION*> connections;
};

// The caller frees the record. The checks are EXPECT because a gtest ASSERT cannot be used in a
// function that returns a value. The lock mode is left as the create call set it.
GV_OBJECTLOCKINFO* object_lock(int32_t id, int32_t type, int32_t application) {
  GV_OBJECTLOCKINFO* lock = nullptr;
  EXPECT_EQ(GV_objectlockinfo_create(&lock), 0);
  EXPECT_EQ(GV_objectlockinfo_set_object_id(lock, id), 0);
  EXPECT_EQ(GV_objectlockinfo_set_object_type(lock, type), 0);
  EXPECT_EQ(GV_objectlockinfo_set_application_id(lock, application), 0);
  return lock;
}

// A shared-memory channel is named after the client's process and the thread that makes it:
// the server serves the process, whichever of its threads connects.
TEST_F(InstanceAdministration, ClientsOnOtherThreadsAreServedOverSharedMemory) {
  // Both vectors have their full size before a thread starts, so each thread writes its own
  // element and needs no lock. The value -1000 shows a thread that never stored a status.
  std::vector<int> statuses(3, -1000);
  std::vector<int32_t> releases(3, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i)
    threads.emplace_back([&, i] {
      GV_ERROR error{};
      GV_CONNECTION* c = nullptr;
      // Called directly and not through connect(), which would push to the shared connections
      // vector from several threads.
      statuses[i] = GV_connection_create(nullptr, instance_name().c_str(), database.c_str(), user_role().c_str(),
                                         user_password().c_str(), &error, &c);
      RELEASE release{};
      if (c != nullptr && GV_connection_get_release(c, &release) == 0) releases[i] = release.protocol_release;
      int32_t dbms = 0, properties = 0;
      // A second request on the same connection: if it fails, -1 replaces the release just stored,
      // so 81100 survives only when both requests were answered.
      if (c != nullptr && GV_connection_get_dbms_info(c, &dbms, &properties) != 0) releases[i] = -1;
      // This connection is not in the fixture's list, so the thread frees it itself.
      if (c != nullptr) GV_connection_free(c);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(statuses, std::vector<int>(3, 0));
  EXPECT_EQ(releases, std::vector<int32_t>(3, 81100)) << "each served to the end of a request";
  EXPECT_FALSE(log_has("exit'd with status 139"));
}

TEST_F(InstanceAdministration, StatusConfigurationUsersStatisticsAndVariables) {
  const std::string instance = instance_name();
  GV_INSTANCE_USER* users = nullptr;
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int32_t count = -1;
  ASSERT_EQ(GV_instance_get_users(kHost, instance.c_str(), &users, &count), 0);
  EXPECT_EQ(users, nullptr) << "no server is connected";
  EXPECT_EQ(count, 0);

  GV_CONNECTION* a = connect_user();
  GV_CONNECTION* b = connect_other();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  GV_INSTANCE_STATUS status{};
  ASSERT_EQ(GV_instance_status(kHost, instance.c_str(), &status), 0);
  EXPECT_EQ(status.release.protocol_release, 81100);
  // One server for each of the two connections held open above.
  EXPECT_EQ(status.connected_servers, 2);
  EXPECT_EQ(status.listener_state, 1);

  GV_INSTANCE_CONFIG config{};
  ASSERT_EQ(GV_instance_configuration(kHost, instance.c_str(), &config), 0);
  EXPECT_EQ(config.connections, 8);
  EXPECT_EQ(config.layers, 50);
  EXPECT_EQ(config.objectlocks, 100);
  EXPECT_EQ(std::string(config.home_dir), home.root());

  ASSERT_EQ(GV_instance_get_users(kHost, instance.c_str(), &users, &count), 0);
  ASSERT_EQ(count, 2);
  std::set<std::string> names;
  // Collected in a set because no order of the records is assumed, and in upper case because the
  // server may spell a role differently. Two records of one user would leave a single name and
  // fail the comparison.
  for (int32_t i = 0; i < count; ++i) names.insert(svrsys_test::upper(users[i].user_name));
  EXPECT_EQ(names, (std::set<std::string>{svrsys_test::upper(user_role()), svrsys_test::upper(other_role())}));
  GV_instance_free_users(users, count);

  GV_INSTANCE_STATS* stats = nullptr;
  ASSERT_EQ(GV_instance_get_statistics(kHost, instance.c_str(), &stats, &count), 0);
  EXPECT_EQ(count, 2);
  for (int32_t i = 0; i < count; ++i) EXPECT_GT(stats[i].pid, 0);
  GV_instance_free_statistics(stats, count);

  // An allocation failure still reads every record and frees what was read.
  {
    GVS_admin_fail_allocations_after(0);
    // users still holds the address freed above and count is still 2, so the null and 0 expected
    // next show that a failing call resets both.
    EXPECT_EQ(GV_instance_get_users(kHost, instance.c_str(), &users, &count), -13);
    GVS_admin_fail_allocations_after(-1);
    EXPECT_EQ(users, nullptr);
    EXPECT_EQ(count, 0);
  }

  char** variables = nullptr;
  ASSERT_EQ(GV_instance_get_variables(kHost, instance.c_str(), &variables, &count), 0);
  ASSERT_GT(count, 0);
  EXPECT_EQ(variables[count], nullptr) << "one spare slot";
  // The whole entry is searched, so PASSWORD may appear neither in a variable's name nor in its
  // value.
  for (int32_t i = 0; i < count; ++i) EXPECT_EQ(std::string(variables[i]).find("PASSWORD"), std::string::npos);
  GV_instance_free_variables(variables, count);

  EXPECT_EQ(GV_instance_get_users(nullptr, instance.c_str(), &users, &count), -65);
  EXPECT_EQ(GV_instance_status(kHost, instance.c_str(), nullptr), -65);
}

// The reports of paths (501), users (502) and the environment (506): another account of this
// host gets the listener's refusal -93 from each call, with nothing returned; the instance's
// account gets them.
TEST_F(InstanceAdministration, ReportsOfPathsUsersAndEnvironmentAnswerAnotherAccountMinus93) {
  REQUIRE_SECOND_ACCOUNT();
  const std::string instance = instance_name();
  GV_CONNECTION* a = connect_user();
  ASSERT_NE(a, nullptr);  // one user for 502 to name
  // Each call: its status, and whether it returned nothing.
  const struct {
    const char* name;
    // Returns the call's status and sets the flag when nothing came back. One table of these
    // serves both accounts, so they are held to the same calls.
    std::function<int(bool*)> call;
  } reports[] = {
      {"configuration (501)",
       [&](bool* empty) {
         // Zeroed first, so a field that is not zero afterwards was filled by the call.
         GV_INSTANCE_CONFIG config{};
         const int rc = GV_instance_configuration(kHost, instance.c_str(), &config);
         *empty = config.connections == 0 && config.home_dir[0] == '\0';
         return rc;
       }},
      {"users (502)",
       [&](bool* empty) {
         GV_INSTANCE_USER* users = nullptr;
         int32_t count = -1;
         const int rc = GV_instance_get_users(kHost, instance.c_str(), &users, &count);
         *empty = users == nullptr && count == 0;
         // Reached after a refusal too, with null and 0.
         GV_instance_free_users(users, count);
         return rc;
       }},
      {"environment (506)",
       [&](bool* empty) {
         char** variables = nullptr;
         int32_t count = -1;
         const int rc = GV_instance_get_variables(kHost, instance.c_str(), &variables, &count);
         *empty = variables == nullptr && count == 0;
         GV_instance_free_variables(variables, count);
         return rc;
       }},
  };
  // Each report has one bit, 1, 2 and 4, so three reports make every equal to 7.
  int bit = 1, every = 0;
  for (const auto& report : reports) {
    SCOPED_TRACE(report.name);
    bool empty = false;
    EXPECT_EQ(report.call(&empty), 0) << "the instance's account";
    EXPECT_FALSE(empty);
    every |= bit;
    bit <<= 1;
  }
  // The body reports through its return value, not through EXPECT. The bits tell which report went
  // wrong: 5 would mean that only the users report was not refused as expected.
  const int refused = as_second_account([&] {
    int seen = 0, flag = 1;
    for (const auto& report : reports) {
      bool empty = false;
      // Both conditions count: a -93 that still handed something back leaves the bit unset.
      if (report.call(&empty) == -93 && empty) seen |= flag;
      flag <<= 1;
    }
    return seen;
  });
  EXPECT_EQ(refused, every) << "each report refused to the other account with -93, nothing returned";
}

TEST_F(InstanceAdministration, TwoClientsConflictingObjectAndVersionLocks) {
  GV_CONNECTION* a = connect_user();
  GV_CONNECTION* b = connect_other();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::string instance = instance_name();
  // Object 7 of type 5 for application 1001. The same record later serves as the lock of both
  // clients and as a list filter.
  GV_OBJECTLOCKINFO* lock = object_lock(7, 5, 1001);
  int32_t value = 0;
  ASSERT_EQ(GV_objectlockinfo_get_lock_mode(lock, &value), 0);
  // No mode has been set on the record, so this is the value it is created with.
  EXPECT_EQ(value, 99);

  // A bad mode is refused, recorded, and leaves the connection to other threads.
  ASSERT_EQ(GV_connection_set_concurrency(a, GV_CONCURRENCY_ONE_AT_A_TIME_FAIL), 0);
  EXPECT_EQ(GV_objectlock_lock(a, lock, 2), -66);
  GV_ERROR error{};
  ASSERT_EQ(GV_connection_get_ext_error(a, &error), 0);
  EXPECT_EQ(error.error_code, -66);
  int from_thread = 1;
  // In this concurrency mode a call fails while another thread has the connection. Had the refused
  // call above kept hold of it, this lock from a second thread would fail. The initial 1 cannot
  // pass for success.
  std::thread([&] { from_thread = GV_objectlock_lock(a, lock, 1); }).join();
  ASSERT_EQ(from_thread, 0);
  EXPECT_LT(GV_objectlock_lock(b, lock, 1), 0) << "the other client's lock holds";

  GV_OBJECTLOCKINFO** list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(GV_objectlock_get_list(b, lock, &list, &count), 0) << "the lock record is the filter";
  ASSERT_EQ(count, 1);
  char owner[32] = {};
  ASSERT_EQ(GV_objectlockinfo_get_owner(list[0], owner), 0);
  // Compared without case, since the role name is built in lower case and the server may return it
  // in upper case.
  EXPECT_STRCASEEQ(owner, user_role().c_str());
  ASSERT_EQ(GV_objectlockinfo_get_object_id(list[0], &value), 0);
  EXPECT_EQ(value, 7);
  ASSERT_EQ(GV_objectlockinfo_get_application_id(list[0], &value), 0);
  EXPECT_EQ(value, 1001);
  GV_objectlock_free_list(count, list);
  // Asks the listener, not a connection, and passes no filter: the refused attempt of the second
  // client must have left no record, so the count is still 1.
  ASSERT_EQ(GV_instance_get_objectlocks(kHost, instance.c_str(), &list, &count), 0);
  ASSERT_EQ(count, 1);
  ASSERT_EQ(GV_objectlockinfo_get_object_type(list[0], &value), 0);
  EXPECT_EQ(value, 5);
  GV_objectlock_free_list(count, list);

  // A version of the first user locked by it is listed to the second.
  GV_VERSIONINFO* v = nullptr;
  // Receives the version as created, including the id that the instance's lock list is compared
  // with below.
  GV_VERSIONINFO* made = nullptr;
  ASSERT_EQ(GV_versioninfo_create(&v), 0);
  ASSERT_EQ(GV_versioninfo_create(&made), 0);
  ASSERT_EQ(GV_versioninfo_set_name(v, "shared"), 0);
  ASSERT_EQ(GV_versioninfo_set_state_id(v, 0), 0);
  ASSERT_EQ(GV_version_create(a, v, 0, made), 0);
  // The second client has to name the owner, because the version belongs to another user.
  const std::string qualified = svrsys_test::upper(user_role()) + ".shared";
  ASSERT_EQ(GV_version_lock(a, qualified.c_str(), 1), 0);
  GV_VERSION_LOCK* locks = nullptr;
  ASSERT_EQ(GV_version_get_locks(b, qualified.c_str(), &count, &locks), 0);
  ASSERT_EQ(count, 1);
  EXPECT_STRCASEEQ(locks[0].user_name, user_role().c_str());
  EXPECT_EQ(locks[0].lock_type, 1);
  GV_version_free_locks(locks, count);
  // A lock list the client cannot hold is read and dropped: the next answer is the next one's.
  GVS_admin_fail_allocations_after(0);
  // The pointer was freed just above and count is 1, so the null and 0 below are the call's doing.
  // The next request on this connection is the object lock further down, which would misread any
  // record left over from this answer.
  EXPECT_EQ(GV_version_get_locks(b, qualified.c_str(), &count, &locks), -13);
  GVS_admin_fail_allocations_after(-1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(locks, nullptr);
  GV_INSTANCE_VERSION_LOCK* version_locks = nullptr;
  ASSERT_EQ(GV_instance_get_version_locks(kHost, instance.c_str(), &version_locks, &count), 0);
  ASSERT_EQ(count, 1);
  int32_t version_id = 0;
  ASSERT_EQ(GV_versioninfo_get_id(made, &version_id), 0);
  // The instance's record identifies the version by id, not by name, hence the comparison with the
  // id of the created version.
  EXPECT_EQ(version_locks[0].version_id, version_id);
  GV_instance_free_version_locks(version_locks, count);

  // Released: the second client takes the object lock; the first client's list is empty of its own.
  ASSERT_EQ(GV_objectlock_free_lock(a, lock), 0);
  // The same record now locks for the other client: the owner comes from the connection, not from
  // the record.
  ASSERT_EQ(GV_objectlock_lock(b, lock, 1), 0);
  ASSERT_EQ(GV_version_free_lock(a, qualified.c_str()), 0);
  GV_INSTANCE_STATE_LOCK* state_locks = nullptr;
  ASSERT_EQ(GV_instance_get_state_locks(kHost, instance.c_str(), &state_locks, &count), 0);
  // Only the call's status is checked for state locks; the count serves just to free the list.
  GV_instance_free_state_locks(state_locks, count);
  GV_INSTANCE_TABLE_LOCK* table_locks = nullptr;
  ASSERT_EQ(GV_instance_get_table_locks(kHost, instance.c_str(), &table_locks, &count), 0);
  EXPECT_EQ(count, 0);
  GV_instance_free_table_locks(table_locks, count);
  GV_INSTANCE_LOCK* layer_locks = nullptr;
  ASSERT_EQ(GV_instance_get_locks(kHost, instance.c_str(), &layer_locks, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(layer_locks, nullptr);
  GV_versioninfo_free(made);
  GV_versioninfo_free(v);
  GV_objectlockinfo_free(lock);
}

// The steps run from harmless to final: refused commands, pause and resume, one server, all
// servers, then the shutdown, after which nothing can answer.
TEST_F(InstanceAdministration, PauseResumeStopAServerStopAllAndShutDown) {
  const std::string instance = instance_name();
  EXPECT_EQ(control(GV_INSTANCE_PAUSE, "wrong"), -93);
  EXPECT_EQ(control(GV_INSTANCE_STOP_SERVER, password(), -1), -66) << "no listener is asked";
  EXPECT_EQ(control(99, password()), -66);
  EXPECT_EQ(GV_instance_control(kHost, instance.c_str(), nullptr, GV_INSTANCE_PAUSE, 0), -65);

  ASSERT_EQ(control(GV_INSTANCE_PAUSE, password()), 0);
  GV_INSTANCE_STATUS status{};
  // A paused listener still answers administration calls; only its state moves from 1 to 2.
  ASSERT_EQ(GV_instance_status(kHost, instance.c_str(), &status), 0);
  EXPECT_EQ(status.listener_state, 2);
  GV_CONNECTION* refused = nullptr;
  EXPECT_EQ(connect(user_role(), user_password(), &refused), -8) << "a paused listener takes no client";
  ASSERT_EQ(control(GV_INSTANCE_RESUME, password()), 0);
  // Connecting again shows that the resume took effect.
  GV_CONNECTION* a = connect_user();
  GV_CONNECTION* b = connect_other();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  // One server stopped by its process id: its client's next request fails, the other works.
  GV_INSTANCE_USER* users = nullptr;
  int32_t count = 0;
  ASSERT_EQ(GV_instance_get_users(kHost, instance.c_str(), &users, &count), 0);
  ASSERT_EQ(count, 2);
  // Stays 0 if no record carries the first user's name, and the assertion below then ends the test
  // before a stop is sent. The pid is copied out because the list is freed first.
  int32_t pid_of_a = 0;
  for (int32_t i = 0; i < count; ++i)
    if (svrsys_test::upper(users[i].user_name) == svrsys_test::upper(user_role())) pid_of_a = users[i].pid;
  GV_instance_free_users(users, count);
  ASSERT_GT(pid_of_a, 0);
  EXPECT_EQ(control(GV_INSTANCE_STOP_SERVER, "wrong", pid_of_a), -93);
  ASSERT_EQ(control(GV_INSTANCE_STOP_SERVER, password(), pid_of_a), 0);
  // Polled, since the server may still be counted for a moment after the command has been
  // answered.
  EXPECT_TRUE(listener_test::eventually([&] {
    GV_INSTANCE_STATUS s{};
    return GV_instance_status(kHost, instance.c_str(), &s) == 0 && s.connected_servers == 1;
  }));
  GV_OBJECTLOCKINFO* lock = object_lock(1, 1, 1);
  // Any negative status will do here; what matters is that the second client's identical request
  // succeeds.
  EXPECT_LT(GV_objectlock_lock(a, lock, 1), 0);
  EXPECT_EQ(GV_objectlock_lock(b, lock, 1), 0);
  GV_objectlockinfo_free(lock);

  ASSERT_EQ(control(GV_INSTANCE_STOP_ALL_SERVERS, password()), 0);
  EXPECT_TRUE(listener_test::eventually([&] {
    GV_INSTANCE_STATUS s{};
    return GV_instance_status(kHost, instance.c_str(), &s) == 0 && s.connected_servers == 0;
  }));

  ASSERT_EQ(control(GV_INSTANCE_SHUTDOWN, password()), 0);
  EXPECT_EQ(wait_exit(pid), 0) << "the listener ends";
  // Once the process has been waited for, the system may give its number to another one, so the
  // fixture must not keep it.
  pid = -1;
  EXPECT_LT(GV_instance_status(kHost, instance.c_str(), &status), 0) << "nobody answers";
}

}  // namespace
