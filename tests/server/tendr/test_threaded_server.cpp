// Servers on threads of this process over coordinated-memory channels, as a direct connection
// runs them: each with its own private table, database connection, user and transactions.
#include <ctime>

#include "server/tendr/tendr_fixture.h"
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
    sql("CREATE SCHEMA IF NOT EXISTS " + user_role() + " AUTHORIZATION " + user_role());
  }
  void TearDown() override {
    sql("DROP SCHEMA IF EXISTS " + user_role() + " CASCADE");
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

}  // namespace
