// Servers on threads of this process over coordinated-memory channels, as a direct connection
// runs them: each with its own private table, database connection, user and transactions.
#include <dlfcn.h>
#include <pthread.h>

#include <ctime>
#include <thread>

#include "server/tendr/tendr_fixture.h"
#include "svrsys/db_instance.h"
#include "tendr/tendr.h"

namespace {

using namespace tendr_test;

class ServerThread : public catalogue_test::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    if (HasFatalFailure()) return;
    DBTUNE_SYSTEM_STORAGE storage{};
    ASSERT_EQ(DB_instance_dbtune_table_create(instance, "dbtune.gvb", &storage), 0);
    super_sql("CREATE SCHEMA IF NOT EXISTS " + user_role() + " AUTHORIZATION " + user_role());
  }
  void TearDown() override {
    super_sql("DROP SCHEMA IF EXISTS " + user_role() + " CASCADE");
    CatalogueTest::TearDown();
  }

  // Starts a server thread as the user and takes it through the first exchange.
  void start(ThreadedServer* server, const std::string& user_password) {
    StartupBlock b;
    b.password = user_password;
    b.home = home.root();
    b.kind = TENDR_THREADED;
    ASSERT_EQ(b.write(server->block_pipe()), 37);
    ParentAnswer a = read_answer(server->answer_pipe());
    ASSERT_EQ(a.status, 0) << a.message << " " << a.text;
    EXPECT_EQ(a.pid, getpid()) << "a server thread reports its client's process";
    RELEASE release{};
    int32_t blob = 0, pool = 0;
    ASSERT_TRUE(server->client.first_exchange(&release, &blob, &pool));
    EXPECT_EQ(release.protocol_release, 81100);
    EXPECT_EQ(blob, b.maxblobsize);
  }

  // Runs steps on a thread of its own with a database connection of its own, as a server
  // thread runs its start-up.
  template <class Steps>
  static void on_own_connection(Steps steps) {
    std::thread([&] {
      DB_CONNECTION* connection = db_connection_create();
      db_connection_use(connection);
      steps();
      db_connection_use(nullptr);
      db_connection_free(connection);
    }).join();
  }

  static std::string user_name(Client& c) {
    c.send(CH_CMD_GetDbUserName);
    char name[64] = {0};
    return CH_read_string(c.channel, name, sizeof name) == 0 ? name : "?";
  }
};

TEST_F(ServerThread, StartsAndEndsTwiceInOneProcess) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ThreadedServer server(database, "gvb");
    start(&server, password());
    if (HasFatalFailure()) return;
    server.client.send(CH_CMD_GetServerTime);
    int32_t seconds = 0;
    ASSERT_EQ(CH_read_long(server.client.channel, &seconds), 0);
    EXPECT_LE(std::abs(seconds - static_cast<int32_t>(std::time(nullptr))), 60);
    server.client.send(CH_CMD_Shutdown);
    EXPECT_EQ(server.join(), 0);
  }
}

TEST_F(ServerThread, TwoUsersInOneProcessKeepTheirOwnSessionsAndTransactions) {
  ThreadedServer administrator(database, "gvb");
  start(&administrator, password());
  if (HasFatalFailure()) return;
  ThreadedServer plain(database, user_role());
  start(&plain, "pw-" + user_role());
  if (HasFatalFailure()) return;

  EXPECT_EQ(user_name(administrator.client), "GVB");
  EXPECT_EQ(user_name(plain.client), user_id());

  administrator.client.send(CH_CMD_BeginTransaction);
  EXPECT_EQ(administrator.client.status(), 0);
  plain.client.send(CH_CMD_BeginTransaction);
  EXPECT_EQ(plain.client.status(), 0) << "the other connection's transaction is not this one's";
  administrator.client.send(CH_CMD_BeginTransaction);
  EXPECT_EQ(administrator.client.status(), -68);
  plain.client.send(CH_CMD_RollbackTransaction);
  EXPECT_EQ(plain.client.status(), 0);
  administrator.client.send(CH_CMD_BeginTransaction);
  EXPECT_EQ(administrator.client.status(), -68) << "the other's rollback left this transaction open";

  for (ThreadedServer* server : {&administrator, &plain}) {
    server->client.send(CH_CMD_Shutdown);
    EXPECT_EQ(server->join(), 0);
  }
}

// A direct connection's start-up as a plain user: the instance it opens carries its parent's
// items, and the private table's default state is the one of the administrator's DEFAULT
// version, not of the connecting user's.
TEST_F(ServerThread, ADirectConnectionSeedsTheDefaultStateFromTheAdministratorsDefaultVersion) {
  sql("UPDATE gvb.versions SET state_id = 7 WHERE name = 'DEFAULT' AND owner = 'GVB'");
  on_own_connection([&] {
    server_handle s{};
    s.statecaching = 1;
    const std::string role = user_role(), role_password = "pw-" + role;
    ASSERT_EQ(instance_connect(&s, role.c_str(), role_password.c_str(), database.c_str(), "gvb"), 0);
    const DB_INSTANCE_CONFIG& config = s.instance->config;
    EXPECT_STREQ(config.admin_database, "gvb");
    EXPECT_EQ(config.statecaching, 1);
    ASSERT_NE(config.destroy_fn, nullptr);
    EXPECT_EQ(config.destroy_fn(config.user_context), &s);

    const StartupBlock block;
    const int32_t* n = block.limits;
    ASSERT_EQ(SM_local_server_open(0, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], &s.client_codepage, &s.shm), 0);
    EXPECT_EQ(id_handlers_init(&s), 0);
    EXPECT_EQ(SM_shared_info(s.shm, 21), 7) << "the default state of GVB's DEFAULT version";
    SM_server_close(s.shm);
    DB_instance_close(s.instance);
  });
}

// The server library as a direct connection loads it: a client that unloads it while a server
// runs on one of its threads does not take the code from under the server; once the server has
// ended, the library goes.
TEST_F(ServerThread, UnloadingTheLibraryWaitsForItsRunningServer) {
  void* library = dlopen(GVB_TENDR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto entry = reinterpret_cast<ThreadedServer::Entry>(dlsym(library, "S_tendr_main"));
  ASSERT_NE(entry, nullptr);
  {
    ThreadedServer server(database, "gvb", entry);
    start(&server, password());
    if (HasFatalFailure()) return;
    ASSERT_EQ(dlclose(library), 0);
    server.client.send(CH_CMD_GetServerTime);
    int32_t seconds = 0;
    EXPECT_EQ(CH_read_long(server.client.channel, &seconds), 0) << "the server still answers";
    server.client.send(CH_CMD_Shutdown);
    EXPECT_EQ(server.join(), 0);
  }
  if (void* again = dlopen(GVB_TENDR_LIBRARY, RTLD_NOW | RTLD_NOLOAD)) dlclose(again);
  EXPECT_EQ(dlopen(GVB_TENDR_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "unloaded once its server ended";
}

}  // namespace
