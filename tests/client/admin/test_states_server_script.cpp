// Row locks, object-lock lists and the log-file id loop against a scripted server (the real one
// has no row locks and never sends more ids than asked): the one-long detail after a refusal,
// the lists of locked rows with their users, the record a list without filter sends, and
// answers that break the protocol (-10).
#include <string>
#include <vector>

#include "client/core/scripted_listener.h"
#include <gvb81.h>

namespace {

using client_test::Request;
using client_test::ScriptedListener;

// The handshake up to a server on the accepted socket, then the first exchange.
bool serve_on_socket(ScriptedListener& l) {
  const int s = l.accept_client();
  Request r;
  open_res reply = ScriptedListener::status_reply(0);
  reply.server_pid = 4242;
  reply.channel_kind = 1;
  // The raw exchange alternates strictly: read, first reply, read, status reply. The chain stops
  // at the first step that fails, a negative socket included, and the test's ASSERT then ends the
  // script.
  if (s < 0 || !l.read_request(s, &r) || !l.send_first_reply(s) || !l.read_request(s, &r) || !l.send_reply(s, reply))
    return false;
  int socket = s;
  // The script's later reads and writes go through l.channel, so the channel is made once the raw
  // handshake on the socket is over.
  l.channel = CH_create(CH_SOCKET, 0, &socket);
  return l.channel && l.first_exchange();
}

// Reads a request's table name and long arguments.
std::string read_name(ScriptedListener& l) {
  // The read's result is not checked. The buffer starts zeroed, so a read that stores nothing
  // gives an empty name and the caller's comparison fails.
  char text[256] = {};
  CH_read_string(l.channel, text, sizeof text);
  return text;
}
int32_t read_long(ScriptedListener& l) {
  int32_t value = 0;
  CH_read_long(l.channel, &value);
  return value;
}

class ServerScript : public ::testing::Test {
 protected:
  // Uses EXPECT because a gtest ASSERT cannot leave a function that returns a value. The pointer
  // can therefore be null after a failure, and each test checks it before use.
  GV_CONNECTION* connect(ScriptedListener& listener) {
    GV_ERROR error{};
    GV_CONNECTION* c = nullptr;
    EXPECT_EQ(GV_connection_create("127.0.0.1", listener.instance().c_str(), "db", "joe", "pw", &error, &c), 0)
        << error.error_text;
    return c;
  }
};

// The script expects its commands in a fixed order, and the client calls further down must follow
// it. The refused calls come before the accepted add, so a request sent by one of them would meet
// the script's checks for that add.
TEST_F(ServerScript, RowLocksCarryTheirDetailAndUsersInTheirSlots) {
  std::vector<int32_t> ids_seen(3);
  int32_t option_seen = 0;
  ScriptedListener listener([&](ScriptedListener& l) {
    ASSERT_TRUE(serve_on_socket(l));
    ASSERT_EQ(l.next_command(), CH_CMD_RowLockAdd);
    EXPECT_EQ(read_name(l), "PARCELS");
    ASSERT_EQ(read_long(l), 3);
    CH_read_fid_array(l.channel, ids_seen.data(), 3);
    option_seen = read_long(l);
    // A refused add is answered with the code first and the detail after it: the client returns
    // -240 and stores 2 in detail.
    CH_write_long(l.channel, -240);
    l.answer(2);  // the detail: the second id is held elsewhere

    ASSERT_EQ(l.next_command(), CH_CMD_RowLockGet);
    read_name(l);
    CH_write_long(l.channel, 0);
    // A lock list goes out as status, count, the row ids as one array, then one user name for each
    // row in the same order, so 5 belongs to JOE and 9 to ANN.
    CH_write_long(l.channel, 2);
    const int32_t rows[] = {5, 9};
    CH_write_fid_array(l.channel, rows, 2);
    CH_write_dynamic_string(l.channel, "JOE");
    CH_write_dynamic_string(l.channel, "ANN");
    CH_flush(l.channel);

    // A user name longer than its slot breaks the protocol; the names are still read.
    ASSERT_EQ(l.next_command(), CH_CMD_RowLockGet);
    read_name(l);
    CH_write_long(l.channel, 0);
    CH_write_long(l.channel, 2);
    CH_write_fid_array(l.channel, rows, 2);
    CH_write_dynamic_string(l.channel, std::string(40, 'u').c_str());
    CH_write_dynamic_string(l.channel, "ANN");
    CH_flush(l.channel);

    ASSERT_EQ(l.next_command(), CH_CMD_RowLockGetByUser);
    // Two names arrive here, the table first and the user second.
    read_name(l);
    EXPECT_EQ(read_name(l), "ANN");
    l.answer(0);
    CH_write_long(l.channel, 1);
    // Only the first element of rows is sent, so the client must see the single id 5.
    CH_write_fid_array(l.channel, rows, 1);
    CH_flush(l.channel);
    // The last command comes from GV_connection_free at the end of the test.
    EXPECT_EQ(l.next_command(), CH_CMD_Shutdown);
  });
  GV_CONNECTION* c = connect(listener);
  ASSERT_NE(c, nullptr);
  const int32_t ids[] = {1, 2, 3};
  // Starts at -1 so that the 0 after the refused call shows that the call itself clears the
  // detail.
  int32_t detail = -1;
  EXPECT_EQ(GV_table_add_rowlocks(c, "PARCELS", 0, ids, 0, &detail), -66);
  EXPECT_EQ(detail, 0);
  EXPECT_EQ(GV_table_add_rowlocks(c, "", 3, ids, 0, &detail), -66);
  EXPECT_EQ(GV_table_add_rowlocks(c, "PARCELS", 3, nullptr, 0, &detail), -65);
  EXPECT_EQ(GV_table_add_rowlocks(c, "PARCELS", 3, ids, 7, &detail), -240);
  EXPECT_EQ(detail, 2);

  int32_t count = -1;
  int32_t* rows = nullptr;
  char** users = nullptr;
  ASSERT_EQ(GV_table_get_rowlocks(c, "PARCELS", &count, &rows, &users), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(rows[1], 9);
  EXPECT_STREQ(users[0], "JOE");
  EXPECT_STREQ(users[1], "ANN");
  GV_table_free_rowlocks_list(count, rows, users);
  // rows and users still hold the addresses freed just above, so the null users afterwards proves
  // that a failing call resets its outputs.
  EXPECT_EQ(GV_table_get_rowlocks(c, "PARCELS", &count, &rows, &users), -10);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(users, nullptr);
  ASSERT_EQ(GV_table_get_rowlocks_by_user(c, "PARCELS", "ANN", &count, &rows), 0) << "the channel stayed in step";
  ASSERT_EQ(count, 1);
  EXPECT_EQ(rows[0], 5);
  // The list by user has no names, so null stands in for the users.
  GV_table_free_rowlocks_list(count, rows, nullptr);
  GV_connection_free(c);
  EXPECT_EQ(ids_seen, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(option_seen, 7);
}

TEST_F(ServerScript, AnObjectLockListWithoutAFilterSendsAFreshRecord) {
  GV_OBJECT_LOCK sent{};
  ScriptedListener listener([&](ScriptedListener& l) {
    ASSERT_TRUE(serve_on_socket(l));
    ASSERT_EQ(l.next_command(), CH_CMD_ObjectLockGetList);
    CH_read_object_lock(l.channel, &sent);
    l.answer(0);
    GV_OBJECT_LOCK lock{};
    lock.object_id = 12;
    CH_write_long(l.channel, 1);
    CH_write_object_lock_list(l.channel, &lock, 1);
    CH_flush(l.channel);
  });
  GV_CONNECTION* c = connect(listener);
  ASSERT_NE(c, nullptr);
  GV_OBJECTLOCKINFO** list = nullptr;
  int32_t count = 0;
  // The null filter makes the client send a record of its own, whose application id 1 and lock
  // mode 99 are checked at the end.
  ASSERT_EQ(GV_objectlock_get_list(c, nullptr, &list, &count), 0);
  ASSERT_EQ(count, 1);
  int32_t id = 0;
  ASSERT_EQ(GV_objectlockinfo_get_object_id(list[0], &id), 0) << "the listed record carries its tag";
  EXPECT_EQ(id, 12);
  GV_objectlock_free_list(count, list);
  GV_connection_free(c);
  EXPECT_EQ(sent.application_id, 1);
  EXPECT_EQ(sent.lock_mode, 99);
}

TEST_F(ServerScript, MoreLogIdsThanWereAskedForAreRefused) {
  ScriptedListener listener([&](ScriptedListener& l) {
    ASSERT_TRUE(serve_on_socket(l));
    ASSERT_EQ(l.next_command(), CH_CMD_LogGetIdList);
    // Read only to reach the second long, which is the one under test.
    read_long(l);
    EXPECT_EQ(read_long(l), 10) << "the ids still missing";
    CH_write_long(l.channel, 0);
    CH_write_long(l.channel, 11);  // one more than asked for
    std::vector<int32_t> ids(11, 1);
    CH_write_fid_array(l.channel, ids.data(), 11);
    CH_flush(l.channel);
  });
  GV_CONNECTION* c = connect(listener);
  ASSERT_NE(c, nullptr);
  std::vector<int32_t> ids(10, 0);
  int32_t count = -1;
  // The array has exactly 10 places. The server announces 11, so the client must refuse on the
  // count, before it stores the ids.
  EXPECT_EQ(GV_log_get_id_list(c, 3, 10, &count, ids.data()), -10);
  EXPECT_EQ(count, 0) << "nothing was written past the caller's array";
  GV_connection_free(c);
}

}  // namespace
