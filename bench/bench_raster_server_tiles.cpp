// A raster's tiles fetched through a server process over the native socket kind: one stream's
// query of the raster column, then per turn StreamQueryRasterTile and StreamNextRasterBuffer
// until the last buffer, each tile taken out of its buffer and its data touched, against the
// same tile query through libpq alone in binary single-row mode (the length word read and the
// data touched; one connection kept across the turns, as the server process keeps its own), in
// the same run; the server library's own tile fetch (DB_stream_fetch_tile in
// this process, as bench_raster_tiles measures it) beside. Three bands of 128 x 128 8-bit tiles;
// three turns each way (GVB_BENCH_TURNS), medians compared, each turn's tiles (place, length and
// data) compared; the ratio is libpq's time over ours.
//   GVB_BENCH_RASTER_TILES  tiles per band (default 900, a grid of 30 x 30)
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench_raster_common.h"
#include "bench_raster_library.h"
#include "bench_raster_peer.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_raster_tiles.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace benchraster;
using benchrasterpeer::add;
using benchrasterpeer::peer;
using benchrasterpeer::Sums;

double ours(Instance& in, int32_t stream, raster_buf* buffer, Sums* sums) {
  auto start = Clock::now();
  // Band-interleaved, as the reference orders them.
  read_tiles_on_wire(in, stream, buffer, 0, [&](const GV_RASTILEINFO& tile) {
    add(*sums, tile.row, tile.column, tile.data, tile.data_length);
  });
  return benchcli::seconds_since(start);
}

}  // namespace

int main() {
  benchcli::require_cluster("bench_raster_server_tiles");
  const int32_t side = grid_side();
  Instance in("bench_rastile");
  RASTER raster{0, 1, 1, ""};
  if (int rc = DB_raster_def_insert(in.instance, &raster)) fail("raster", rc);
  for (int32_t b = 1; b <= kBands; ++b) {
    RASTERBAND band = grid_band(b, 1, b, side);
    if (int rc = DB_rasterband_def_insert(in.instance, &band)) fail("band", rc);
  }
  auto t = Clock::now();
  benchcli::pg_ok(in.pg, "INSERT INTO gvb.gvb_blk_1 SELECT b, 0, r, c, '\\x00400000'::bytea || "
                         "decode(repeat(lpad(to_hex((b * 31 + r * 7 + c) % 256), 2, '0'), " +
                             std::to_string(kTile * kTile) + "), 'hex') FROM generate_series(1, " +
                             std::to_string(kBands) + ") b, generate_series(0, " + std::to_string(side - 1) +
                             ") r, generate_series(0, " + std::to_string(side - 1) + ") c");
  benchcli::pg_ok(in.pg, "VACUUM ANALYZE gvb.gvb_blk_1");
  benchcli::pg_ok(in.pg, "VACUUM ANALYZE gvb.gvb_bnd_1");
  std::printf("load_seconds: %.2f\n", benchcli::seconds_since(t));
  in.serve();
  // The stream's tile buffers: RASTERBUFSIZE of the client's choice (GVB_BENCH_RASTER_BUFFER,
  // default 1 MB; 0 keeps the instance's 102,400 bytes).
  const std::string given = benchcli::env("GVB_BENCH_RASTER_BUFFER");
  const int32_t buffer_size = given.empty() ? 1 << 20 : std::atoi(given.c_str());
  CH_write_command(in.ch(), CH_CMD_SetStreamSpec);
  for (int32_t word : {0, 0, 0, 0, 0, 0, 0, 0, 7, buffer_size}) CH_write_long(in.ch(), word);
  CH_flush(in.ch());
  if (int32_t rc = in.status(); rc != 0) fail("stream settings", rc);
  std::printf("raster_buffer_bytes: %d\n", buffer_size ? buffer_size : 102400);
  const int32_t stream = benchserver::create_stream(*in.server);
  query_raster_column(in, stream);
  raster_buf* buffer = nullptr;
  RB_init(&buffer, 4 << 20);
  // The reference keeps one connection, warmed as the server's is, across the turns.
  PGconn* peer_pg = benchcli::pg_connect_to(in.database);
  Sums warm;
  peer(peer_pg, &warm);
  std::vector<double> our_times, peer_times, library_times;
  benchcmp::Verdict verdict("bench_raster_server_tiles");
  const std::string turns_given = benchcli::env("GVB_BENCH_TURNS");
  const int turns = turns_given.empty() ? 3 : std::max(1, std::atoi(turns_given.c_str()));
  for (int turn = 0; turn < turns; ++turn) {
    Sums a, b, l;
    our_times.push_back(ours(in, stream, buffer, &a));
    peer_times.push_back(peer(peer_pg, &b));
    // The server library's own fetch of the same tiles, in this process.
    library_times.push_back(benchrasterlibrary::fetch_tiles(in.instance, 102400, &l));
    const benchcmp::Answer expected = benchcmp::reference(b.answer);
    verdict.compare("tiles through the server, turn " + std::to_string(turn), a.answer, expected);
    verdict.compare("tiles through the library, turn " + std::to_string(turn), l.answer, expected);
    if (turn == 0) std::printf("tiles: %lld\nbytes: %lld\n", a.tiles, a.bytes);
  }
  RB_free(&buffer);
  PQfinish(peer_pg);
  delete_stream(in, stream);
  const double mine = benchcli::median(our_times), theirs = benchcli::median(peer_times),
               lib = benchcli::median(library_times);
  std::printf("server_socket_seconds: %.4f\nlibrary_seconds: %.4f\nlibpq_seconds: %.4f\nlibrary_ratio: %.3f\n", mine,
              lib, theirs, theirs / lib);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", theirs / mine);
  return 0;
}
