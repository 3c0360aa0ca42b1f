// What the raster client's tests share: a connection made inside the process (so the records'
// "any connection" rule holds) whose channel can be swapped for one end of a socket pair, the
// other end played by the test as a scripted server.
#ifndef GVB_TEST_RASTER_CLIENT_FIXTURE_H
#define GVB_TEST_RASTER_CLIENT_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/clnt_connection.h"
#include "system/ch_records.h"
#include "raster/rast_records.h"

namespace raster_test {

// A connection of the process with no server behind it.
inline GV_CONNECTION* make_connection() {
  GV_CONNECTION* c = nullptr;
  GV_ERROR error{};
  RELEASE release{};
  release.major = 8;
  release.minor = 1;
  release.bug = 1;
  release.protocol_release = 80101;
  EXPECT_EQ(GVS_ssa_connection_create(&c, &error, release, 60000), 0);
  return c;
}

// The connection's channel replaced by one end of a socket pair of the kind; peer is the
// scripted server's end.
struct ScriptedServer {
  GV_CONNECTION* connection = nullptr;
  chanlsys* peer = nullptr;
  int fd[2] = {-1, -1};

  explicit ScriptedServer(int32_t kind = CH_SOCKET) {
    connection = make_connection();
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    CH_destroy(connection->channel);
    connection->channel = CH_create(kind, 0, &fd[0]);
    connection->socket = fd[0];
    peer = CH_create(kind, 0, &fd[1]);
  }
  ~ScriptedServer() {
    if (connection) GV_connection_free(connection);
    CH_destroy(peer);
    close(fd[1]);
  }
  // The answers the client reads next, sent before the call.
  template <typename Write>
  void answer(Write write) {
    write(peer);
    ASSERT_EQ(CH_flush(peer), 0);
  }
  void answer_status(int32_t status) {
    answer([&](chanlsys* p) { CH_write_long(p, status); });
  }
  // The next request code the client sent.
  int32_t request() {
    int32_t code = -1;
    EXPECT_EQ(CH_read_command(peer, &code), 0);
    return code;
  }
  int32_t read_long() {
    int32_t value = -1;
    EXPECT_EQ(CH_read_long(peer, &value), 0);
    return value;
  }
  bool nothing_sent() { return CH_data_waiting(peer) == 0; }
  // Ends the connection now (a band that remembers it then sees it gone).
  void free_connection() {
    GV_connection_free(connection);
    connection = nullptr;
  }
};

// A band as a server sends it.
inline RASTERBAND server_band(int32_t id, int32_t raster_id, int32_t pixel_type, int32_t flags = 0) {
  RASTERBAND b{};
  b.rasterband_id = id;
  b.band_number = id;
  b.band_flags = flags;
  b.band_types = pixel_type << 16;
  b.band_width = b.band_height = 10;
  b.block_width = b.block_height = 4;
  b.raster_id = raster_id;
  b.rastercolumn_id = 7;
  b.extent = GV_ENVELOPE{0, 0, 9, 9};
  return b;
}

}  // namespace raster_test

#endif
