// Server processes of one instance for tests: a new instance catalogue, its segment created and
// seeded, and clients of server processes started for the administrator or a plain user.
#ifndef GVB_TEST_TENDR_INSTANCE_SERVERS_H
#define GVB_TEST_TENDR_INSTANCE_SERVERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "server/tendr/tendr_fixture.h"
#include "svrsys/layer/layer_catalog_rows.h"
#include "svrsys/shm/sm_ids.h"
#include "svrsys/shm/sm_locks.h"
#include "system/shm_transport.h"

namespace tendr_test {

// The child-program watcher ends with the test program.
struct WatcherEnd : ::testing::Environment {
  void TearDown() override { SubPrograms_End(); }
};
inline const auto* const watcher_end = ::testing::AddGlobalTestEnvironment(new WatcherEnd);

// A client of one server process.
struct Session : Client {
  int pid = -1;
  int answer = -1, block = -1;
  ~Session() {
    if (answer >= 0) ::close(answer);
    if (block >= 0) ::close(block);
  }
  Session& put(int32_t v) {
    CH_write_long(channel, v);
    return *this;
  }
  Session& put(const std::string& text) {
    CH_write_string(channel, text.c_str());
    return *this;
  }
  Session& put(double v) {
    CH_write_lfloat(channel, v);
    return *this;
  }
  Session& put(const GV_OBJECT_LOCK& lock) {
    CH_write_object_lock(channel, &lock);
    return *this;
  }
  Session& start(int32_t code) {
    CH_write_command(channel, code);
    return *this;
  }
  int32_t done() {
    CH_flush(channel);
    return status();
  }
  int32_t next() {
    int32_t v = -999999;
    CH_read_long(channel, &v);
    return v;
  }
  // Opens a stream: 0 with its id (the rest of the answer read), its negative status, or 1 when
  // the answer cannot be read.
  int32_t create_stream(int32_t* id) {
    start(CH_CMD_CreateStream);
    CH_flush(channel);
    if (CH_read_long(channel, id) != 0 || *id < 0) return *id < 0 ? *id : 1;
    for (int i = 0; i < 4; ++i) next();
    return 0;
  }
};

// What the listener does when a server ends: its locks and its process entry go. The segment
// of the running test.
inline std::atomic<SM_HANDLE*> g_segment{nullptr};
inline void on_server_end(int pid, int code) {
  if (SM_HANDLE* segment = g_segment.load()) {
    SM_locks_delete_user(segment, pid);
    SM_table_locks_delete_user(segment, pid);
    SM_state_locks_delete_user(segment, pid);
    SM_object_locks_delete_user(segment, pid);
    SM_pinfo_delete(segment, pid);
  }
  Children::on_death(pid, code);
}

class ServedInstance : public InstanceParent {
 protected:
  ServedInstance() : InstanceParent("srv_", on_server_end) {}

  void SetUp() override {
    InstanceParent::SetUp();
    if (HasFatalFailure()) return;
    g_segment = segment;
    // Storage for the registrations' objects and the plain user's log-file tables in a schema of its own.
    sql("INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_STORAGE', ''), ('LOGFILE_DEFAULTS', 'LD_STORAGE', ''); "
        "GRANT SELECT ON gvb.dbtune TO PUBLIC; GRANT USAGE ON SCHEMA gvb TO " + user_role());
    super_sql("CREATE SCHEMA IF NOT EXISTS " + user_role() + " AUTHORIZATION " + user_role());
  }
  void TearDown() override {
    g_segment = nullptr;
    super_sql("DROP OWNED BY " + user_role());  // the grants, so that the role can go
    InstanceParent::TearDown();
  }

  // A server process for the user, its client past the first exchange (over a socket in the
  // native layout, or in XDR records).
  void serve(Session* c, const std::string& user, const std::string& password, int16_t readonly = 0,
             const std::string& temp = "/tmp", int32_t channel_kind = CH_SOCKET) {
    launch(c, user, password, readonly, temp, channel_kind);
    if (HasFatalFailure()) return;
    attach(c, channel_kind);
  }
  // The first half of serve: the server started and its start-up block written.
  void launch(Session* c, const std::string& user, const std::string& password, int16_t readonly = 0,
              const std::string& temp = "/tmp", int32_t channel_kind = CH_SOCKET) {
    const char* w[6] = {instance_name.c_str(), "localhost", database.c_str(), user.c_str(), SHM_NO_CHANNEL_NAME, nullptr};
    c->pid = SubPrograms_StartProgram(0, 0, GVB_TENDR_PROGRAM, &c->answer, &c->block, 0, w[0], w[1], w[2], w[3], w[4],
                                      w[5]);
    ASSERT_GT(c->pid, 0);
    StartupBlock b;
    b.password = password;
    b.home = home.root();
    b.readonly = readonly;
    b.temp = temp;
    b.channel_kind = channel_kind;
    ASSERT_EQ(b.write(c->block, 29), 29);
  }
  // The second half: the server's answer read, its client connected and past the first exchange.
  void attach(Session* c, int32_t channel_kind = CH_SOCKET) {
    ParentAnswer a = read_answer(c->answer);
    ASSERT_EQ(a.status, 0) << a.message;
    c->socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // later servers must not hold it
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(a.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(c->socket, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    c->channel = CH_create(channel_kind, 0, &c->socket);
    ASSERT_NE(c->channel, nullptr);
    RELEASE release{};
    int32_t blob = 0, pool = 0;
    ASSERT_TRUE(c->first_exchange(&release, &blob, &pool));
  }
  // A layer (number 1, spatial column SHAPE) on a new table gvb.parcels (OBJECTID, SHAPE), its
  // number taken in the segment.
  void make_parcels_layer() {
    sql("ALTER TABLE gvb.layers ALTER COLUMN database_name TYPE VARCHAR(32); ALTER TABLE gvb.layers DROP CONSTRAINT "
        "layers_fk; INSERT INTO db2gse.gse_coord_ref VALUES (1, 'plane', NULL, NULL, NULL, 'UNKNOWN');"
        "INSERT INTO db2gse.gse_spatial_ref VALUES (1, 'plane', -100, -200, 1000, 0, 1, -5, 10, 1);"
        "CREATE TABLE gvb.parcels (objectid INTEGER, shape db2gse.st_geometry); GRANT SELECT ON gvb.parcels TO PUBLIC;"
        "INSERT INTO gvb.layers (layer_id, description, database_name, owner, table_name, spatial_column, eflags, "
        "layer_mask, minx, miny, maxx, maxy, cdate, srid, base_layer_id, gsize1, gsize2, gsize3) VALUES (1, 'layer', '" +
        svrsys_test::upper(database) + "', 'GVB', 'PARCELS', 'SHAPE', 2, 3, 1, 2, 3, 4, 1000, 1, 0, 10, 0, 0)");
    // The segment was seeded before the layer came: its number is taken now, as a start would.
    ASSERT_EQ(layer_ids_init(segment, instance), 0);
  }
  void serve_admin(Session* c) { serve(c, "gvb", password()); }
  void serve_user(Session* c) { serve(c, user_role(), "pw-" + user_role()); }

};

}  // namespace tendr_test

#endif
