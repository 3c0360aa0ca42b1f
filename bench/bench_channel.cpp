// Streams of typed values through a native socket channel over loopback TCP, each beside the
// same number of bytes sent raw (64 KiB sends, the fastest way) over the same connection in the
// same run. Each stream prints its records per second, both throughputs and its ratio (raw time
// against channel time); the last line is the lowest ratio of all streams, so no stream hides
// behind another.
//
// Streams: typed integers, compressed shapes of 100 points, LAYER records with their coordinate
// references, and features of 100 points written field by field (CH_writef).
//
// An argument names the one stream to run (for a profile of it alone).
//
// A new stream is one entry of the table in main: its name, record count, wire bytes, a sender
// and a receiver over the two channels, and the records' answer. After the timed rounds each
// stream runs once more with every record received put into an answer (bench_compare.h), which
// must equal the records sent.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_compare.h"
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
constexpr int rounds = 5;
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

// One stream: the client channel sends records, the server channel receives them (into the
// answer, when one is given).
struct Stream {
  const char* name;
  int64_t records;
  int64_t bytes;  // what the records put on the wire
  std::function<bool()> send;
  std::function<bool(benchcmp::Answer*)> receive;
  benchcmp::Answer sent;  // the records sent
};

uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// A shape as an answer's row: entity, feature id, point count and its compressed bytes.
benchcmp::Answer::Row compressed_row(const GmShape* s) {
  benchcmp::Answer::Row row;
  row << static_cast<uint16_t>(s->entity) << static_cast<uint32_t>(s->fid) << static_cast<uint32_t>(s->numofpts)
      << text_hash({reinterpret_cast<const char*>(s->comp_buffer), static_cast<size_t>(GVS_get_compressed_buffer_size(s))});
  return row;
}

// A shape as an answer's row: entity, feature id and every point.
benchcmp::Answer::Row points_row(const GmShape* s) {
  benchcmp::Answer::Row row;
  row << static_cast<uint16_t>(s->entity) << static_cast<uint32_t>(s->fid) << static_cast<uint32_t>(s->numofpts);
  for (int32_t i = 0; i < s->numofpts; ++i)
    row << (static_cast<uint64_t>(static_cast<uint32_t>(s->pts[i].x)) << 32 | static_cast<uint32_t>(s->pts[i].y));
  return row;
}

// A layer record as an answer's row: its number, names, grid and coordinate reference.
benchcmp::Answer::Row layer_row(const LAYER& l) {
  benchcmp::Answer::Row row;
  row << static_cast<uint32_t>(l.layer_id) << text_hash(l.description) << text_hash(l.owner) << text_hash(l.table_name)
      << text_hash(l.spatial_column) << benchcmp::Answer::bits(l.grid_size1);
  if (l.coordref) row << benchcmp::Answer::bits(l.coordref->xyunits) << text_hash(l.coordref->srtext ? l.coordref->srtext : "");
  return row;
}

// The same row `records` times.
benchcmp::Answer repeated(const benchcmp::Answer::Row& row, int64_t records) {
  benchcmp::Answer answer;
  for (int64_t i = 0; i < records; ++i) answer.add(row);
  return answer;
}

// Seconds from the sender's start until the receiver has everything.
double once(const std::function<bool()>& send, const std::function<bool()>& receive, bool* ok) {
  bool sent = false;
  const auto start = Clock::now();
  std::thread sender([&] { sent = send(); });
  const bool received = receive();
  const auto end = Clock::now();
  sender.join();
  *ok = *ok && sent && received;
  return std::chrono::duration<double>(end - start).count();
}

// The same bytes sent raw in chunks of 64 KiB.
struct Raw {
  Connection& c;
  std::vector<unsigned char> chunk = std::vector<unsigned char>(65536, 0x5A);
  std::vector<unsigned char> sink = std::vector<unsigned char>(65536);
  bool in_chunks(int64_t bytes, const std::function<int32_t(int32_t)>& move) {
    for (int64_t left = bytes; left > 0;) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(left, 65536));
      if (move(n) != n) return false;
      left -= n;
    }
    return true;
  }
  double seconds(int64_t bytes, bool* ok) {
    return once([&] { return in_chunks(bytes, [&](int32_t n) { return CH_writen(c.client, chunk.data(), n); }); },
                [&] { return in_chunks(bytes, [&](int32_t n) { return CH_readn(c.server, sink.data(), n); }); }, ok);
  }
};

// Channel and raw rounds alternate, so both see the same machine; the best of each counts. Then
// the checked run: every record received against the records sent.
double measure(const Stream& s, Raw& raw, bool* ok, benchcmp::Verdict& verdict) {
  double channel = 1e30, reference = 1e30;
  const auto receive = [&] { return s.receive(nullptr); };
  for (int round = 0; round < rounds; ++round) {
    channel = std::min(channel, once(s.send, receive, ok));
    reference = std::min(reference, raw.seconds(s.bytes, ok));
  }
  benchcmp::Answer received;
  once(s.send, [&] { return s.receive(&received); }, ok);
  verdict.compare(std::string(s.name) + " received", received, benchcmp::reference(s.sent));
  std::printf("%s_records: %lld\n", s.name, static_cast<long long>(s.records));
  std::printf("%s_bytes: %lld\n", s.name, static_cast<long long>(s.bytes));
  std::printf("%s_channel_records_per_second: %.0f\n", s.name, s.records / channel);
  std::printf("%s_channel_mb_per_second: %.1f\n", s.name, s.bytes / channel / 1e6);
  std::printf("%s_raw_mb_per_second: %.1f\n", s.name, s.bytes / reference / 1e6);
  std::printf("%s_ratio: %.3f\n", s.name, reference / channel);
  return reference / channel;
}

// A line of shape_points points (field by field on the wire, as CH_writef sends it).
GmShape* make_feature() {
  GmShape* s = nullptr;
  if (GmShapeCreate(nullptr, &s) != 0 || GmsShapeAllocate(s, shape_points, 0, 0) != 0) return nullptr;
  for (int32_t i = 0; i < shape_points; ++i) s->pts[i] = GmPoint{1000000 + i * 731, 2000000 - i * 419};
  s->numofpts = shape_points;
  s->entity = GM_LINE;
  s->fid = 1;
  return s;
}

// The same line with its compressed feature.
GmShape* make_shape() {
  GmShape* s = make_feature();
  if (!s || GVS_comp_feature_alloc(s, shape_points, 0, 0) != 0 || GVS_feature_compress(s, 0) != 0) return nullptr;
  return s;
}

void free_shape(GmShape* s) {
  if (!s) return;
  GVS_comp_feature_free(s);
  GmShapeFree(s);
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

}  // namespace

int main(int argc, char** argv) {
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
  GmCoordRef* ref = nullptr;
  GmCoordRef* read_ref = nullptr;
  GmShape* feature = make_feature();
  GmShape* read_feature = make_feature();
  if (GmCoordRefCreate(&ref) != 0 || GmCoordRefCreate(&read_ref) != 0 || !feature || !read_feature) {
    std::fprintf(stderr, "cannot set up the records\n");
    return 1;
  }
  ref->xyunits = 1000;
  ref->srtext = strdup(coordsys);
  ref->srtext_size = static_cast<int32_t>(std::strlen(coordsys) + 1);
  const LAYER layer = make_layer(ref);
  LAYER read_layer{};
  read_layer.coordref = read_ref;

  const Stream streams[] = {
      {"longs", long_count, int64_t{long_count} * 4,
       [&] {
         chanlsys* const ch = client;  // held in a register, as a caller holds its channel
         for (int32_t i = 0; i < long_count; ++i)
           if (CH_write_long(ch, i) != 0) return false;
         return CH_flush(ch) == 0;
       },
       [&](benchcmp::Answer* answer) {
         chanlsys* const ch = server;
         int32_t v = 0;
         for (int32_t i = 0; i < long_count; ++i) {
           if (CH_read_long(ch, &v) != 0 || v != i) return false;
           if (answer) answer->add(static_cast<uint32_t>(v));
         }
         return true;
       },
       [] {
         benchcmp::Answer answer;
         for (int32_t i = 0; i < long_count; ++i) answer.add(static_cast<uint32_t>(i));
         return answer;
       }()},
      {"shapes", shape_count, int64_t{shape_count} * (16 + GVS_get_compressed_buffer_size(shape)),
       [&] {
         for (int32_t i = 0; i < shape_count; ++i)
           if (CH_write_compressed_feature(client, shape) != 0) return false;
         return CH_flush(client) == 0;
       },
       [&](benchcmp::Answer* answer) {
         for (int32_t i = 0; i < shape_count; ++i) {
           if (CH_read_compressed_feature(server, received) != 0 || received->numofpts != shape_points) return false;
           if (answer) answer->add(compressed_row(received));
         }
         return true;
       },
       repeated(compressed_row(shape), shape_count)},
      {"layers", layer_count, int64_t{layer_count} * static_cast<int64_t>(456 + 128 + 4 + std::strlen(coordsys) + 1),
       [&] {
         for (int32_t i = 0; i < layer_count; ++i)
           if (CH_write_layer(client, &layer) != 0) return false;
         return CH_flush(client) == 0;
       },
       [&](benchcmp::Answer* answer) {
         for (int32_t i = 0; i < layer_count; ++i) {
           if (CH_read_layer(server, &read_layer) != 0 || read_layer.layer_id != 7) return false;
           if (answer) answer->add(layer_row(read_layer));
         }
         return true;
       },
       repeated(layer_row(layer), layer_count)},
      {"features", feature_count, int64_t{feature_count} * (96 + shape_points * 8),
       [&] {
         for (int32_t i = 0; i < feature_count; ++i)
           if (CH_writef(client, feature) != 0) return false;
         return CH_flush(client) == 0;
       },
       [&](benchcmp::Answer* answer) {
         for (int32_t i = 0; i < feature_count; ++i) {
           if (CH_readf(server, read_feature, 0) != 0 || read_feature->numofpts != shape_points) return false;
           if (answer) answer->add(points_row(read_feature));
         }
         return true;
       },
       repeated(points_row(feature), feature_count)},
  };

  Raw raw{c};
  bool ok = true;
  double lowest = 1e30;
  benchcmp::Verdict verdict("bench_channel");
  for (const Stream& s : streams)
    if (argc < 2 || std::strcmp(argv[1], s.name) == 0) lowest = std::min(lowest, measure(s, raw, &ok, verdict));
  if (!ok) {
    std::fprintf(stderr, "a transfer failed\n");
    return 1;
  }
  if (lowest > 1e29) {
    std::fprintf(stderr, "no stream named %s\n", argv[1]);
    return 1;
  }
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", lowest);

  CH_destroy(client);
  CH_destroy(server);
  free_shape(shape);
  free_shape(received);
  GmShapeFree(feature);
  GmShapeFree(read_feature);
  GmCoordRefFree(ref);
  GmCoordRefFree(read_ref);
  return 0;
}
