// The listener road against a scripted listener: the release check and its fall-back, refusals,
// what travels in the two requests, the socket and shared-memory channels, the error record
// through request 0, and the concurrency policies from a second thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>

#include "client/core/scripted_listener.h"
#include <gvb81.h>
#include "system/gvs_scramble.h"
#include "system/shm_transport.h"

namespace {

using client_test::Request;
using client_test::ScriptedListener;

constexpr int32_t kPid = 4242;

// Handshake up to a server on the accepted socket (kind 1), then the first exchange.
bool handshake_on_socket(ScriptedListener& l, int32_t release = 81100) { return l.serve_on_socket(release, kPid); }

std::string unscramble(const std::string& key) {
  std::vector<char> plain(key.size() + 1, '\0');
  int32_t stamp = 0;
  return GVS_string_net2mem(key.c_str(), plain.data(), &stamp) >= 0 ? plain.data() : "?";
}

// The older protocol's first exchange has no stream pool size: reading one would stall.
TEST(ListenerRoad, ARefusedReleaseIsAskedAgainWithTheOlderOneOnANewSocket) {
  std::vector<Request> seen;
  {
    ScriptedListener listener([&](ScriptedListener& l) {
      const int first = l.accept_client();
      Request r;
      ASSERT_TRUE(l.read_request(first, &r));
      ASSERT_TRUE(l.send_reply(first, ScriptedListener::status_reply(-88)));
      ASSERT_TRUE(handshake_on_socket(l, 3020));
      EXPECT_EQ(l.next_command(), CH_CMD_Shutdown);
      seen = l.requests;
    });
    GV_ERROR error;
    GV_CONNECTION* c = nullptr;
    ASSERT_EQ(GV_connection_create("127.0.0.1", listener.instance().c_str(), "parcels", "joe", "secret", &error, &c),
              0)
        << error.error_text;
    RELEASE release{};
    ASSERT_EQ(GV_connection_get_release(c, &release), 0);
    EXPECT_EQ(release.major, 8) << "read in the older layout, which has no release number";
    EXPECT_EQ(release.protocol_release, 0);
    GV_connection_free(c);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].release, 81100);
  EXPECT_EQ(seen[1].release, 3020);
  EXPECT_EQ(seen[2].release, 3020);
}

TEST(ListenerRoad, TheTwoRequestsCarryTheChannelNameThenTheScrambledPassword) {
  setenv("NLS_LANG", "AMERICAN_AMERICA.UTF8", 1);
  setenv("GVB_LANG", "en_US", 1);
  std::vector<Request> seen;
  {
    ScriptedListener listener([&](ScriptedListener& l) {
      ASSERT_TRUE(handshake_on_socket(l));
      EXPECT_EQ(l.next_command(), CH_CMD_Shutdown);
      seen = l.requests;
    });
    GV_ERROR error;
    GV_CONNECTION* c = nullptr;
    ASSERT_EQ(GV_connection_create("127.0.0.1", listener.instance().c_str(), "parcels", "joe", "secret", &error, &c),
              0)
        << error.error_text;
    GV_connection_free(c);
  }
  unsetenv("GVB_LANG");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, 2);
  EXPECT_EQ(seen[0].release, 81100);
  EXPECT_EQ(seen[0].database, "parcels");
  EXPECT_EQ(seen[0].user, "joe");
  EXPECT_EQ(seen[0].key, "NO_shared_memory_chanl_io")
      << "a server named by its address gets no shared memory, so the request names no channel";
  EXPECT_EQ(seen[1].database, "parcels;AMERICAN_AMERICA.UTF8;en_US");
  EXPECT_NE(seen[1].key, "secret");
  EXPECT_EQ(unscramble(seen[1].key), "secret");
}

// The listener names a variable: only a character-set variable's value goes back; an empty
// password travels as an empty key, never as a stand-in text.
TEST(ListenerRoad, OnlyACharacterSetVariableIsSentBackAndNoPasswordIsAnEmptyKey) {
  setenv("GVBPASSWORD", "", 1);
  setenv("GVB_SECRET_FOR_TEST", "do-not-send", 1);
  unsetenv("GVB_LANG");
  std::vector<Request> seen;
  {
    ScriptedListener listener([&](ScriptedListener& l) {
      const int s = l.accept_client();
      Request r;
      ASSERT_TRUE(l.read_request(s, &r));
      ASSERT_TRUE(l.send_reply(s, ScriptedListener::status_reply(0, "GVB_SECRET_FOR_TEST^8 tuvo_gvb")));
      ASSERT_TRUE(l.read_request(s, &r));
      ASSERT_TRUE(l.send_reply(s, ScriptedListener::status_reply(-9)));
      seen = l.requests;
    });
    GV_ERROR error;
    GV_CONNECTION* c = nullptr;
    EXPECT_EQ(GV_connection_create("127.0.0.1", listener.instance().c_str(), "parcels", "joe", "", &error, &c), -9);
    EXPECT_EQ(c, nullptr);
  }
  unsetenv("GVBPASSWORD");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].database, "parcels");
  EXPECT_EQ(seen[1].key, "");
}

// Refusals of the second request: the code with its text, and the DBMS detail of -51, reach the
// caller.
TEST(ListenerRoad, RefusalsOfAdmissionAndLoginReachTheCallerWithTheirDetail) {
  struct Case {
    int32_t status;
    int32_t dbms;
    const char* text1;
    const char* text2;
    const char* error_text;  // what the caller reads
  } cases[] = {{-7, 0, "", "", "Maximum number of connections to instance exceeded"},
               {-8, 0, "", "", "GVB not accepting connection requests"},
               {-9, 0, "", "", "Bad login user"},
               {-51, -30082, "login refused", "SQL30082N", "login refused"},
               // A status no table holds, at the ends of its range, reaches the caller as it came.
               {INT_MIN, 0, "", "", ""},
               {INT_MIN + 1, 0, "", "", ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    ScriptedListener listener([&](ScriptedListener& l) {
      const int s = l.accept_client();
      Request r;
      ASSERT_TRUE(l.read_request(s, &r) && l.send_first_reply(s) && l.read_request(s, &r));
      open_res reply = ScriptedListener::status_reply(k.status, k.text1, k.text2);
      reply.dbms_error = k.dbms;
      ASSERT_TRUE(l.send_reply(s, reply));
    });
    GV_ERROR error{};
    GV_CONNECTION* c = nullptr;
    EXPECT_EQ(GV_connection_create("127.0.0.1", listener.instance().c_str(), "db", "joe", "pw", &error, &c),
              k.status);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(error.error_code, k.status);
    EXPECT_STREQ(error.error_text, k.error_text) << "a refusal without a text of the listener reads as its status";
    EXPECT_EQ(error.dbms_error, k.dbms);
    EXPECT_STREQ(error.dbms_text, k.text2);
  }
}

TEST(ListenerRoad, ALocalClientTalksToItsServerThroughSharedMemory) {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  ScriptedListener listener([&](ScriptedListener& l) {
    const int s = l.accept_client();
    Request first, second;
    ASSERT_TRUE(l.read_request(s, &first) && l.send_first_reply(s) && l.read_request(s, &second));
    shm_transport* transport = nullptr;
    ASSERT_EQ(SHM_server_init(&transport, first.key.c_str()), 0) << first.key;
    open_res reply = ScriptedListener::status_reply(0);
    reply.server_pid = getpid();
    reply.channel_kind = 4;
    ASSERT_TRUE(l.send_reply(s, reply));
    l.channel = CH_create(CH_SHARED_MEMORY, 0, nullptr);
    ASSERT_EQ(CH_reset_shared_chanl_io(transport, l.channel, getpid()), 0);
    ASSERT_TRUE(l.first_exchange());
    ASSERT_EQ(l.next_command(), CH_CMD_GetServerTime);
    CH_write_long(l.channel, 123456);
    CH_flush(l.channel);
    EXPECT_EQ(l.next_command(), CH_CMD_Shutdown);
  });
  GV_ERROR error;
  GV_CONNECTION* c = nullptr;
  ASSERT_EQ(GV_connection_create(host, listener.instance().c_str(), "db", "joe", "pw", &error, &c), 0)
      << error.error_text;
  EXPECT_EQ(GV_connection_get_server_time(c), 123456);
  GV_connection_free(c);
}

// A reply naming shared memory and a server process the client cannot watch (none, or one that
// has ended) fails the connection with a status; the channel already holding the client's
// shared memory, nothing is destroyed twice.
TEST(ListenerRoad, ASharedMemoryReplyNamingNoLiveServerFailsWithAStatus) {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  for (const int32_t server_pid : {0, -1, static_cast<int32_t>(ended)}) {
    SCOPED_TRACE(server_pid);
    ScriptedListener listener([&](ScriptedListener& l) {
      const int s = l.accept_client();
      Request first, second;
      ASSERT_TRUE(l.read_request(s, &first) && l.send_first_reply(s) && l.read_request(s, &second));
      open_res reply = ScriptedListener::status_reply(0);
      reply.server_pid = server_pid;
      reply.channel_kind = 4;
      ASSERT_TRUE(l.send_reply(s, reply));
    });
    GV_ERROR error{};
    GV_CONNECTION* c = reinterpret_cast<GV_CONNECTION*>(&error);
    EXPECT_LT(GV_connection_create(host, listener.instance().c_str(), "db", "joe", "pw", &error, &c), 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(error.error_code, 0);
  }
}

// The client's end, in this process, of a TCP connection to the loopback port: -1 when none.
int client_end_towards(int port) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      return fd;
  }
  return -1;
}

// A short request after a row buffer goes at once rather than after the server's delayed
// acknowledgement of the buffer's tail: the connection's socket sends without delay, whether it
// is the listener's (kind 1) or a new one to the port the reply names (kind 2).
TEST(ListenerRoad, TheConnectionsSocketSendsEachRequestWithoutWaitingForAnAcknowledgement) {
  for (const int32_t kind : {1, 2}) {
    SCOPED_TRACE("channel kind " + std::to_string(kind));
    std::promise<int> server_port;
    ScriptedListener listener([&](ScriptedListener& l) {
      int s = l.accept_client();
      Request r;
      ASSERT_TRUE(l.read_request(s, &r) && l.send_first_reply(s) && l.read_request(s, &r));
      open_res reply = ScriptedListener::status_reply(0);
      reply.server_pid = kPid;
      reply.channel_kind = kind;
      int port = std::atoi(l.instance().c_str() + 5);
      const int again = kind == 2 ? l.listen_again(&port) : -1;
      reply.port1 = port;
      server_port.set_value(port);
      ASSERT_TRUE(l.send_reply(s, reply));
      if (kind == 2) s = l.accept_on(again);
      l.channel = CH_create(CH_SOCKET, 0, &s);
      ASSERT_TRUE(l.first_exchange());
      EXPECT_EQ(l.next_command(), CH_CMD_Shutdown);
    });
    GV_ERROR error;
    GV_CONNECTION* c = nullptr;
    ASSERT_EQ(GV_connection_create("127.0.0.1", listener.instance().c_str(), "db", "joe", "pw", &error, &c), 0)
        << error.error_text;
    const int fd = client_end_towards(server_port.get_future().get());
    int on = 0;
    socklen_t length = sizeof on;
    ASSERT_GE(fd, 0);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
    EXPECT_NE(on, 0);
    GV_connection_free(c);
  }
}

// A connection on a scripted server that answers requests as a test tells it.
class ScriptedServer : public ::testing::Test {
 protected:
  void start(ScriptedListener::Script serve, int32_t release = 81100) {
    listener = std::make_unique<ScriptedListener>([serve, release](ScriptedListener& l) {
      ASSERT_TRUE(handshake_on_socket(l, release));
      serve(l);
    });
    GV_ERROR error;
    ASSERT_EQ(GV_connection_create("127.0.0.1", listener->instance().c_str(), "db", "joe", "pw", &error, &c), 0)
        << error.error_text;
  }
  void TearDown() override {
    if (c) GV_connection_free(c);
    listener.reset();
  }
  std::unique_ptr<ScriptedListener> listener;
  GV_CONNECTION* c = nullptr;
};

TEST_F(ScriptedServer, TheErrorRecordComesFromTheServerOnlyAfterAFailedCall) {
  start([](ScriptedListener& l) {
    ASSERT_EQ(l.next_command(), CH_CMD_BeginTransaction);
    l.answer(0);
    ASSERT_EQ(l.next_command(), CH_CMD_CommitTransaction);
    l.answer(-51);
    ASSERT_EQ(l.next_command(), CH_CMD_GetConnectionError);
    CH_write_long(l.channel, -51);
    CH_write_long(l.channel, -911);
    CH_write_string(l.channel, "Underlying DBMS error");
    CH_write_string(l.channel, "deadlock or timeout");
    CH_flush(l.channel);
    ASSERT_EQ(l.next_command(), CH_CMD_Shutdown);
  });
  if (HasFatalFailure()) return;
  GV_ERROR error;
  std::memset(&error, 0x5a, sizeof error);
  ASSERT_EQ(GV_connection_start_transaction(c), 0);
  EXPECT_EQ(GV_connection_get_ext_error(c, &error), 0) << "nothing is asked after a successful call";
  EXPECT_EQ(error.error_code, 0);
  EXPECT_EQ(error.error_text[0], '\0');
  EXPECT_EQ(GV_connection_commit_transaction(c), -51);
  ASSERT_EQ(GV_connection_get_ext_error(c, &error), 0);
  EXPECT_EQ(error.error_code, -51);
  EXPECT_EQ(error.dbms_error, -911);
  EXPECT_STREQ(error.error_text, "Underlying DBMS error");
  EXPECT_STREQ(error.dbms_text, "deadlock or timeout");
}

// A server that holds its answer to the first clock request until the test lets it go, so
// that a thread of the test stays inside that call; it answers each clock request with the
// next value.
class HeldServer : public ScriptedServer {
 protected:
  void start_held(std::vector<int32_t> times) {
    start([this, times](ScriptedListener& l) {
      for (size_t i = 0; i < times.size(); ++i) {
        ASSERT_EQ(l.next_command(), CH_CMD_GetServerTime);
        if (i == 0) {
          inside.set_value();
          release.wait_for(std::chrono::seconds(30));
        }
        CH_write_long(l.channel, times[i]);
        CH_flush(l.channel);
      }
      ASSERT_EQ(l.next_command(), CH_CMD_Shutdown);
    });
  }
  // The first clock request, from a thread of its own, once it is inside the call.
  std::future<int> held_call() {
    auto call = std::async(std::launch::async, [this] { return GV_connection_get_server_time(c); });
    EXPECT_EQ(inside.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return call;
  }
  std::promise<void> inside, go_on;
  std::shared_future<void> release = go_on.get_future().share();
};

// Policy 2: while one thread is inside a call, another is refused at once.
TEST_F(HeldServer, PolicyTwoRefusesASecondThreadWhileTheFirstIsInsideACall) {
  start_held({77, 78});
  if (HasFatalFailure()) return;
  ASSERT_EQ(GV_connection_set_concurrency(c, 2), 0);
  EXPECT_EQ(GV_connection_set_concurrency(c, 2), 0) << "the policy in force";
  EXPECT_EQ(GV_connection_set_concurrency(c, 4), -66);
  auto first = held_call();
  EXPECT_EQ(GV_connection_get_server_time(c), -111);
  go_on.set_value();
  EXPECT_EQ(first.get(), 77);
  EXPECT_EQ(GV_connection_get_server_time(c), 78);
}

TEST_F(HeldServer, APolicyChangeWhileAnotherThreadIsInsideACallIsRefusedAndKeepsTheOldPolicy) {
  start_held({5});
  if (HasFatalFailure()) return;
  auto first = held_call();
  EXPECT_EQ(GV_connection_set_concurrency(c, 3), -111);
  go_on.set_value();
  EXPECT_EQ(first.get(), 5);
  GV_ERROR error;
  EXPECT_EQ(GV_connection_set_concurrency(c, 0), 0) << "policy 0 still in force";
  EXPECT_EQ(GV_connection_get_ext_error(c, &error), 0);
}

// Policy 1: the thread that set it owns the connection; once that thread has ended, another
// thread's call goes on.
TEST_F(ScriptedServer, PolicyOneBindsTheConnectionToItsThreadUntilThatThreadEnds) {
  start([](ScriptedListener& l) {
    ASSERT_EQ(l.next_command(), CH_CMD_BeginTransaction);
    l.answer(0);
    ASSERT_EQ(l.next_command(), CH_CMD_RollbackTransaction);
    l.answer(0);
    ASSERT_EQ(l.next_command(), CH_CMD_Shutdown);
  });
  if (HasFatalFailure()) return;
  std::thread owner([&] {
    EXPECT_EQ(GV_connection_set_concurrency(c, 1), 0);
    EXPECT_EQ(GV_connection_start_transaction(c), 0);
  });
  owner.join();
  // The owner ended: this thread's call drops the connection to policy 0 and goes on.
  EXPECT_EQ(GV_connection_rollback_transaction(c), 0);
  EXPECT_EQ(GV_connection_set_concurrency(c, 0), 0) << "policy 0 now";
}

TEST_F(ScriptedServer, PolicyOneRefusesAnotherThreadWhileItsOwnerLives) {
  start([](ScriptedListener& l) { ASSERT_EQ(l.next_command(), CH_CMD_Shutdown); });
  if (HasFatalFailure()) return;
  ASSERT_EQ(GV_connection_set_concurrency(c, 1), 0);
  std::thread other([&] {
    EXPECT_EQ(GV_connection_start_transaction(c), -110);
    RELEASE release{};
    EXPECT_EQ(GV_connection_get_release(c, &release), -110);
  });
  other.join();
}

// Answers the information requests until the shutdown, and records the codes it was sent.
void serve_information(ScriptedListener& l, std::vector<int32_t>* codes) {
  for (int32_t code = l.next_command(); code >= 0 && code != CH_CMD_Shutdown; code = l.next_command()) {
    codes->push_back(code);
    auto names = [&](std::initializer_list<const char*> list) {
      CH_write_long(l.channel, static_cast<int32_t>(list.size()));
      for (const char* name : list) CH_write_dynamic_string(l.channel, name);
    };
    CH_write_long(l.channel, 0);
    if (code == CH_CMD_GetDbmsResKeyword) names({"SELECT", "FROM"});
    if (code == CH_CMD_DatabaseList) names({"parcels", "gvb", "parcels"});
    if (code == CH_CMD_GetDbmsFunction) names({"UPPER", "NONE"});
    CH_flush(l.channel);
  }
}

TEST_F(ScriptedServer, CachedListsAreAskedOnceAndRefusedArgumentsSendNothing) {
  std::vector<int32_t> codes;
  start([&](ScriptedListener& l) { serve_information(l, &codes); });
  if (HasFatalFailure()) return;
  for (int round = 0; round < 2; ++round) {
    int32_t count = 0;
    char** words = nullptr;
    ASSERT_EQ(GV_connection_get_keyword_info(c, &count, &words), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(words[1], "FROM");
    GV_connection_free_keyword_info(count, words);
  }
  char text[GV_ERROR_TEXT_SIZE];
  EXPECT_EQ(GV_connection_get_sql_info(c, 1, text), -1008);
  EXPECT_EQ(GV_connection_get_sql_info(c, 2, text), -1009);
  const int32_t ids[] = {1001, 1002};
  EXPECT_EQ(GV_connection_set_application_ids(c, ids, 2), -501);
  EXPECT_EQ(GV_connection_set_application_ids(c, ids, -1), -66);
  int32_t count = 0;
  char** names = nullptr;
  ASSERT_EQ(GV_database_list(c, &count, &names), 0);
  EXPECT_EQ(count, 2) << "a database named first and last is listed once";
  GV_database_free_list(count, names);
  ASSERT_EQ(GV_connection_get_admin_database(c, text), 0);
  EXPECT_STREQ(text, "gvb");
  GV_connection_free(c);
  c = nullptr;
  listener.reset();
  const std::vector<int32_t> expected = {CH_CMD_GetDbmsResKeyword, CH_CMD_GetDbmsFunction, CH_CMD_DatabaseList,
                                         CH_CMD_DatabaseList};
  EXPECT_EQ(codes, expected);
}

TEST_F(ScriptedServer, AnOlderServerIsRefusedTheNewerRequestsWithoutSendingThem) {
  std::vector<int32_t> codes;
  start([&](ScriptedListener& l) { serve_information(l, &codes); }, 80099);
  if (HasFatalFailure()) return;
  const int32_t ids[] = {1001};
  EXPECT_EQ(GV_connection_set_application_ids(c, ids, 1), -88);
  EXPECT_EQ(GV_connection_export_dbtune(c, "dbtune.out"), -88);
  char name[GV_ERROR_TEXT_SIZE];
  ASSERT_EQ(GV_connection_get_gvbdba_name(c, name), 0);
  EXPECT_STREQ(name, "GVB");
  ASSERT_EQ(GV_connection_get_user_name(c, name), 0);
  EXPECT_STREQ(name, "joe") << "the login user below release 81000";
  GV_connection_free(c);
  c = nullptr;
  listener.reset();
  EXPECT_TRUE(codes.empty());
}

}  // namespace
