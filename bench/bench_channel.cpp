// Typed integers, compressed shapes of 100 points, LAYER records with their coordinate
// references and features of 100 points (CH_writef) through a native socket channel over
// loopback TCP, beside the same number of bytes sent raw over the same connection in the same
// run. Prints records per second and throughputs; the last line is raw time against channel time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "system/anno.h"
#include "system/cfeature.h"
#include "system/ch_records.h"
#include "system/chanlsys.h"
#include "gm/gm81.h"
#include "os/os_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t long_count = 1000000;
constexpr int32_t shape_count = 100000;
constexpr int32_t shape_points = 100;
constexpr int32_t layer_count = 100000;
constexpr int32_t feature_count = 100000;

struct Connection {
  int client = -1;
  int server = -1;
  bool open() {
    uint16_t port = 0;
    const int listener = OS_tcp_listen("127.0.0.1", 0, &port);
    if (listener < 0) return false;
    std::thread accept([&] { server = OS_tcp_accept(listener); });
    client = OS_tcp_connect("127.0.0.1", port);
    accept.join();
    OS_socket_close(listener);
    return client >= 0 && server >= 0;
  }
  ~Connection() {
    if (client >= 0) OS_socket_close(client);
    if (server >= 0) OS_socket_close(server);
  }
};

constexpr int rounds = 5;

// Seconds from the sender's start until the receiver has everything: the best of a few rounds,
// so that other work on the machine disturbs the figures less.
double timed(const std::function<bool()>& send, const std::function<bool()>& receive, bool* ok) {
  double best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    bool sent = false;
    const auto start = Clock::now();
    std::thread sender([&] { sent = send(); });
    const bool received = receive();
    const auto end = Clock::now();
    sender.join();
    *ok = *ok && sent && received;
    best = std::min(best, std::chrono::duration<double>(end - start).count());
  }
  return best;
}

double raw_seconds(Connection& c, int64_t bytes, bool* ok) {
  std::vector<unsigned char> chunk(65536, 0x5A), sink(65536);
  // Moves all the bytes in chunks of 64 KiB with one raw loop.
  auto in_chunks = [bytes](const std::function<int32_t(int32_t)>& move) {
    for (int64_t left = bytes; left > 0;) {
      const auto n = static_cast<int32_t>(left < 65536 ? left : 65536);
      if (move(n) != n) return false;
      left -= n;
    }
    return true;
  };
  return timed([&] { return in_chunks([&](int32_t n) { return CH_writen(c.client, chunk.data(), n); }); },
               [&] { return in_chunks([&](int32_t n) { return CH_readn(c.server, sink.data(), n); }); }, ok);
}

GmShape* make_shape() {
  GmShape* s = nullptr;
  if (GmShapeCreate(nullptr, &s) != 0 || GmsShapeAllocate(s, shape_points, 0, 0) != 0) return nullptr;
  for (int32_t i = 0; i < shape_points; ++i) s->pts[i] = GmPoint{1000000 + i * 731, 2000000 - i * 419};
  s->numofpts = shape_points;
  s->entity = GM_LINE;
  s->fid = 1;
  if (GVS_comp_feature_alloc(s, shape_points, 0, 0) != 0 || GVS_feature_compress(s, 0) != 0) return nullptr;
  return s;
}

GmShape* make_feature() {
  GmShape* s = nullptr;
  if (GmShapeCreate(nullptr, &s) != 0 || GmsShapeAllocate(s, shape_points, 0, 0) != 0) return nullptr;
  for (int32_t i = 0; i < shape_points; ++i) s->pts[i] = GmPoint{1000000 + i * 731, 2000000 - i * 419};
  s->numofpts = shape_points;
  s->entity = GM_LINE;
  s->fid = 1;
  return s;
}

const char* const coordsys = "PROJCS[\"NAD_1983_UTM_Zone_17N\",GEOGCS[\"GCS_North_American_1983\"]]";

LAYER make_layer(GmCoordRef* ref) {
  LAYER l{};
  l.layer_id = 7;
  std::strcpy(l.description, "roads of the county");
  std::strcpy(l.owner, "GVB");
  std::strcpy(l.table_name, "ROADS");
  std::strcpy(l.spatial_column, "SHAPE");
  l.grid_size1 = 1000;
  l.coordref = ref;
  return l;
}

void print_pair(const char* what, int64_t records, int64_t bytes, double channel, double raw) {
  std::printf("%s_records: %lld\n", what, static_cast<long long>(records));
  std::printf("%s_bytes: %lld\n", what, static_cast<long long>(bytes));
  std::printf("%s_channel_records_per_second: %.0f\n", what, records / channel);
  std::printf("%s_channel_mb_per_second: %.1f\n", what, bytes / channel / 1e6);
  std::printf("%s_raw_mb_per_second: %.1f\n", what, bytes / raw / 1e6);
  std::printf("%s_ratio: %.3f\n", what, raw / channel);
}

}  // namespace

int main() {
  Connection c;
  if (!c.open()) {
    std::fprintf(stderr, "cannot open a loopback connection\n");
    return 1;
  }
  chanlsys* client = CH_create(CH_SOCKET, 0, &c.client);
  chanlsys* server = CH_create(CH_SOCKET, 0, &c.server);
  GmShape* shape = make_shape();
  GmShape* received = nullptr;
  if (!client || !server || !shape || GmShapeCreate(nullptr, &received) != 0) {
    std::fprintf(stderr, "cannot set up the channels\n");
    return 1;
  }
  bool ok = true;

  const double longs = timed(
      [&] {
        for (int32_t i = 0; i < long_count; ++i)
          if (CH_write_long(client, i) != 0) return false;
        return CH_flush(client) == 0;
      },
      [&] {
        int32_t v = 0;
        for (int32_t i = 0; i < long_count; ++i)
          if (CH_read_long(server, &v) != 0 || v != i) return false;
        return true;
      },
      &ok);
  const int64_t long_bytes = int64_t{long_count} * 4;
  const double longs_raw = raw_seconds(c, long_bytes, &ok);

  const int64_t shape_bytes = int64_t{shape_count} * (16 + GVS_get_compressed_buffer_size(shape));
  const double shapes = timed(
      [&] {
        for (int32_t i = 0; i < shape_count; ++i)
          if (CH_write_compressed_feature(client, shape) != 0) return false;
        return CH_flush(client) == 0;
      },
      [&] {
        for (int32_t i = 0; i < shape_count; ++i)
          if (CH_read_compressed_feature(server, received) != 0 || received->numofpts != shape_points) return false;
        return true;
      },
      &ok);
  const double shapes_raw = raw_seconds(c, shape_bytes, &ok);

  GmCoordRef* ref = nullptr;
  GmCoordRef* read_ref = nullptr;
  if (GmCoordRefCreate(&ref) != 0 || GmCoordRefCreate(&read_ref) != 0) return 1;
  ref->xyunits = 1000;
  ref->srtext = strdup(coordsys);
  ref->srtext_size = static_cast<int32_t>(std::strlen(coordsys) + 1);
  const LAYER layer = make_layer(ref);
  LAYER read_layer{};
  read_layer.coordref = read_ref;
  const int64_t layer_bytes = int64_t{layer_count} * (456 + 128 + 4 + std::strlen(coordsys) + 1);
  const double layers = timed(
      [&] {
        for (int32_t i = 0; i < layer_count; ++i)
          if (CH_write_layer(client, &layer) != 0) return false;
        return CH_flush(client) == 0;
      },
      [&] {
        for (int32_t i = 0; i < layer_count; ++i)
          if (CH_read_layer(server, &read_layer) != 0 || read_layer.layer_id != 7) return false;
        return true;
      },
      &ok);
  const double layers_raw = raw_seconds(c, layer_bytes, &ok);

  GmShape* feature = make_feature();
  GmShape* read_feature = make_feature();
  if (!feature || !read_feature) return 1;
  const int64_t feature_bytes = int64_t{feature_count} * (96 + shape_points * 8);
  const double features = timed(
      [&] {
        for (int32_t i = 0; i < feature_count; ++i)
          if (CH_writef(client, feature) != 0) return false;
        return CH_flush(client) == 0;
      },
      [&] {
        for (int32_t i = 0; i < feature_count; ++i)
          if (CH_readf(server, read_feature, 0) != 0 || read_feature->numofpts != shape_points) return false;
        return true;
      },
      &ok);
  const double features_raw = raw_seconds(c, feature_bytes, &ok);

  if (!ok) {
    std::fprintf(stderr, "a transfer failed\n");
    return 1;
  }
  print_pair("longs", long_count, long_bytes, longs, longs_raw);
  print_pair("shapes", shape_count, shape_bytes, shapes, shapes_raw);
  print_pair("layers", layer_count, layer_bytes, layers, layers_raw);
  print_pair("features", feature_count, feature_bytes, features, features_raw);
  std::printf("ratio: %.3f\n",
              (longs_raw + shapes_raw + layers_raw + features_raw) / (longs + shapes + layers + features));
  GmShapeFree(feature);
  GmShapeFree(read_feature);
  GmCoordRefFree(ref);
  GmCoordRefFree(read_ref);

  CH_destroy(client);
  CH_destroy(server);
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);
  GVS_comp_feature_free(received);
  GmShapeFree(received);
  return 0;
}
