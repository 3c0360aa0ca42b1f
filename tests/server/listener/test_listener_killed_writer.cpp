// A server of the listener killed while its client's transaction holds written rows and a table
// lock: what the client committed before stays, the open transaction's rows go, and its process
// entry and locks are freed at once, so the next client takes the lock. And the listener itself
// killed while five clients work: a new listener serves at once, the five finish their work over
// their servers, and their lock goes when they end; a new listener frees only the locks of the
// servers it knows to have ended, so an old server's layer lock holds until its client ends.
#include <signal.h>

#include <chrono>

#include "gm/gm81.h"
#include "server/listener/listener_fixture.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_catalog_rows.h"
#include "system/strm_buf.h"
#include "server/svrsys/parcels_layer_row.h"

namespace {

using namespace listener_test;

constexpr int32_t kDirectWrites = 0;
constexpr int32_t kExclusiveTableLock = 2;

class ListenerKilledWriter : public ListenerTest {
 protected:
  // A client over the native layout, past the first exchange.
  void open(Client* c) {
    Client::Options o = login();
    o.type = 2;
    ASSERT_EQ(c->connect(port, o), 0) << c->reply.text1;
    ASSERT_TRUE(c->attach());
  }
  static int32_t status(Client& c) {
    int32_t value = -1000;
    CH_flush(c.channel);
    return CH_read_long(c.channel, &value) == 0 ? value : -1000;
  }
  static int32_t request(Client& c, int32_t code) {
    CH_write_command(c.channel, code);
    return status(c);
  }
  static int32_t lock_table(Client& c, const char* table) {
    CH_write_command(c.channel, CH_CMD_TableLock);
    CH_write_string(c.channel, table);
    CH_write_long(c.channel, kExclusiveTableLock);
    return status(c);
  }
  // NOTES (NUM INTEGER), made and registered by the server.
  static int32_t create_table(Client& c) {
    column_def column{};
    std::snprintf(column.name, sizeof column.name, "NUM");
    column.column_type = SB_COLUMN_INTEGER;
    column.nullable = 1;
    column.rowid_type = 3;
    CH_write_command(c.channel, CH_CMD_TableCreate);
    CH_write_string(c.channel, "NOTES");
    CH_write_short(c.channel, 1);
    CH_write_column_def(c.channel, 1, &column);
    CH_write_string(c.channel, "");
    return status(c);
  }
  // A stream that writes NOTES row by row: its id, or 0.
  static int32_t insert_stream(Client& c, column_def* column) {
    int32_t stream = 0, word = 0;
    CH_write_command(c.channel, CH_CMD_CreateStream);
    CH_flush(c.channel);
    if (CH_read_long(c.channel, &stream) != 0 || stream <= 0) return 0;
    for (int i = 0; i < 4; ++i) CH_read_long(c.channel, &word);
    CH_write_command(c.channel, CH_CMD_SetWriteMode);
    CH_write_long(c.channel, stream);
    CH_write_long(c.channel, kDirectWrites);
    if (status(c) != 0) return 0;
    CH_write_command(c.channel, CH_CMD_InsertTable);
    CH_write_long(c.channel, stream);
    CH_write_dynamic_string(c.channel, "NOTES");
    CH_write_short(c.channel, 1);
    CH_write_dynamic_string(c.channel, "NUM");
    if (status(c) != 0 || CH_read_long(c.channel, &word) != 0) return 0;
    int16_t count = 0;
    column_def* columns = nullptr;
    if (CH_read_column_def(c.channel, &count, &columns) != 0 || count != 1) return 0;
    *column = columns[0];
    std::free(columns);
    return stream;
  }
  static int32_t write_row(Client& c, int32_t stream, column_def* column, int32_t value) {
    int16_t indicator = SB_VALUE_PRESENT;
    void* values[1] = {&value};
    stream_row row{};
    row.column_count = 1;
    row.columns = column;
    row.indicators = &indicator;
    row.values = values;
    CH_write_command(c.channel, CH_CMD_ExecuteInsertTable);
    CH_write_long(c.channel, stream);
    if (GVS_write_out_of_band_row(c.channel, &row) != 0) return -1000;
    return status(c);
  }
  int32_t table_locks() {
    int32_t count = -1;
    admin(507, [&](XDR* x) { XDR_read_long(x, &count); });
    return count;
  }
  int32_t layer_locks() {
    int32_t count = -1;
    admin(504, [&](XDR* x) { XDR_read_long(x, &count); });
    return count;
  }
  // GVB.PARCELS with its layer (number 1) in the catalogue, before the listener seeds its numbers.
  void make_layer() {
    sql("CREATE TABLE gvb.parcels (name VARCHAR(10), shape db2gse.st_polygon)");
    ASSERT_EQ(insert_parcels_layer_row(instance, 1), 0);
  }
  static int32_t register_layer_table(Client& c) {
    REGISTRATION r{};
    std::snprintf(r.table_name, sizeof r.table_name, "PARCELS");
    r.object_flags = 4;
    r.minimum_id = 1;
    CH_write_command(c.channel, CH_CMD_RegistrationCreate);
    CH_write_registration(c.channel, &r);
    return status(c);
  }
  static int32_t lock_layer(Client& c, int32_t mode) {
    CH_write_command(c.channel, CH_CMD_LockFeatureType);
    CH_write_string(c.channel, "GVB.PARCELS");
    CH_write_string(c.channel, "SHAPE");
    CH_write_long(c.channel, mode);
    return status(c);
  }
};

TEST_F(ListenerKilledWriter, CommittedRowsStayUncommittedOnesGoAndTheLocksAreFreedAtOnce) {
  start();
  Client c;
  ASSERT_NO_FATAL_FAILURE(open(&c));
  ASSERT_EQ(create_table(c), 0);
  column_def column{};
  const int32_t stream = insert_stream(c, &column);
  ASSERT_GT(stream, 0);
  ASSERT_EQ(request(c, CH_CMD_BeginTransaction), 0);
  for (int32_t n = 1; n <= 5; ++n) ASSERT_EQ(write_row(c, stream, &column, n), 0) << n;
  ASSERT_EQ(request(c, CH_CMD_CommitTransaction), 0);
  ASSERT_EQ(request(c, CH_CMD_BeginTransaction), 0);
  for (int32_t n = 6; n <= 8; ++n) ASSERT_EQ(write_row(c, stream, &column, n), 0) << n;
  ASSERT_EQ(lock_table(c, "NOTES"), 0);
  ASSERT_EQ(table_locks(), 1);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.notes"), "5") << "the open transaction's rows are not seen yet";

  const int server = c.reply.server_pid;
  ASSERT_EQ(kill(server, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_entries() == 0 && table_locks() == 0; }, 10)) << "its entry and locks go";
  EXPECT_TRUE(eventually([&] { return log_has("GVB Server " + std::to_string(server) + " exit'd with status 137"); }));

  EXPECT_TRUE(eventually([&] { return sql("SELECT string_agg(num::text, ',' ORDER BY num) FROM gvb.notes") == "1,2,3,4,5"; }))
      << "the committed rows alone: " << sql("SELECT string_agg(num::text, ',' ORDER BY num) FROM gvb.notes");
  Client next;
  ASSERT_NO_FATAL_FAILURE(open(&next));
  EXPECT_EQ(lock_table(next, "NOTES"), 0) << "the killed server's lock is gone";
}

TEST_F(ListenerKilledWriter, AKilledListenersServersServeOnBesideANewListenerAndTheirLocksGoWithThem) {
  start();
  Client first;
  ASSERT_NO_FATAL_FAILURE(open(&first));
  ASSERT_EQ(create_table(first), 0);
  std::vector<std::unique_ptr<Client>> old;
  for (int i = 0; i < 5; ++i) {
    old.push_back(std::make_unique<Client>());
    ASSERT_NO_FATAL_FAILURE(open(old.back().get()));
  }
  first.close();
  // Its server ends under this listener, not as one of those the next listener takes over.
  ASSERT_TRUE(eventually([&] { return process_entries() == 5; }, 10));
  ASSERT_EQ(lock_table(*old[0], "NOTES"), 0);
  ASSERT_EQ(table_locks(), 1);

  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
  pid = -1;
  // The new listener serves while the old servers still run (they are checked below).
  start();
  Client fresh;
  ASSERT_NO_FATAL_FAILURE(open(&fresh));
  EXPECT_TRUE(log_has("GVB Server Pid " + std::to_string(old[0]->reply.server_pid) +
                      " of an earlier listener taken over, User: "))
      << log();
  EXPECT_EQ(instance_status().connected_servers, 6) << "five servers taken over and the new one";
  EXPECT_EQ(process_entries(), 6);

  // The old clients work on; one instance-wide lock table: the new server meets the old lock.
  for (auto& c : old) {
    int32_t now = 0;
    EXPECT_TRUE(c->request(CH_CMD_GetServerTime, &now));
    EXPECT_GT(now, 0);
  }
  EXPECT_NE(lock_table(fresh, "NOTES"), 0) << "the old server's lock still holds";
  EXPECT_EQ(control(603, password(), old[1]->reply.server_pid), -1) << "its stop object was the dead listener's";

  for (auto& c : old) c->close();
  ASSERT_TRUE(eventually([&] { return table_locks() == 0 && process_entries() == 1; }, 10)) << "their entries and lock go";
  EXPECT_EQ(count_in_log("of an earlier listener has ended."), 5u);
  EXPECT_TRUE(eventually([&] { return instance_status().connected_servers == 1; }, 5));
  EXPECT_EQ(lock_table(fresh, "NOTES"), 0) << "the lock went with its server";
  EXPECT_EQ(stop(), 0);
}

// The clean-up of a server that ends under the new listener frees that server's entries alone:
// the layer lock of a server of the killed listener stays until its own client ends.
TEST_F(ListenerKilledWriter, AnOldServersLayerLockHoldsWhileANewListenersServersComeAndGo) {
  ASSERT_NO_FATAL_FAILURE(make_layer());
  start();
  Client holder;
  ASSERT_NO_FATAL_FAILURE(open(&holder));
  ASSERT_EQ(register_layer_table(holder), 0);
  constexpr int32_t kExclusive = 1;
  ASSERT_EQ(lock_layer(holder, kExclusive), 0);
  ASSERT_EQ(layer_locks(), 1);

  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
  pid = -1;
  start();
  for (int round = 1; round <= 2; ++round) {  // clients that lock nothing come and go
    SCOPED_TRACE(round);
    Client passer;
    ASSERT_NO_FATAL_FAILURE(open(&passer));
    const int server = passer.reply.server_pid;
    passer.close();
    ASSERT_TRUE(eventually([&] { return log_has("GVB Server Pid " + std::to_string(server) + " Stopped"); })) << log();
  }
  EXPECT_EQ(layer_locks(), 1) << "the old server's lock is still listed";
  Client other;
  ASSERT_NO_FATAL_FAILURE(open(&other));
  EXPECT_EQ(lock_layer(other, kExclusive), -49) << "the old server still holds the layer";
  int32_t now = 0;
  EXPECT_TRUE(holder.request(CH_CMD_GetServerTime, &now)) << "its client works on";

  const int old_server = holder.reply.server_pid;
  holder.close();
  ASSERT_TRUE(eventually([&] { return log_has("GVB Server " + std::to_string(old_server) + " of an earlier listener has ended."); }))
      << log();
  EXPECT_EQ(layer_locks(), 0);
  EXPECT_EQ(lock_layer(other, kExclusive), 0) << "the lock went with its server";
  EXPECT_EQ(stop(), 0);
}

}  // namespace
