// A raster's deflated tiles read through the client API: a stream's query of the raster column,
// its row fetched, then per turn GV_stream_get_raster_tile until -4 (each tile inflated into the
// caller's block and its data touched), against the wire reader of the raster benchmarks on the
// same server (StreamQueryRasterTile, StreamNextRasterBuffer until the last buffer) with zlib's
// inflate of each tile and the same touch, in the same run. Three bands of 128 x 128 8-bit tiles
// deflated when stored, tile buffers of 1 MB; three turns each way, medians compared, each turn's
// tiles (place, length and inflated data) compared; the ratio is the reference's time over ours.
//   GVB_BENCH_RASTER_TILES  tiles per band (default 900, a grid of 30 x 30)
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench_raster_common.h"
#include "bench_raster_peer.h"
#include "core/clnt_connection.h"
#include "raster/include/tile81.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace benchraster;
using benchrasterpeer::add;
using benchrasterpeer::Sums;

// The tile of band b at (r, c): 8-bit values in gentle ramps, so that deflate has work to do.
std::vector<unsigned char> tile_pixels(int32_t b, int32_t r, int32_t c) {
  std::vector<unsigned char> pixels(kTile * kTile);
  for (int32_t y = 0; y < kTile; ++y)
    for (int32_t x = 0; x < kTile; ++x)
      pixels[size_t(y) * kTile + x] = static_cast<unsigned char>((x / 3 + y / 5 + b * 31 + r * 7 + c) % 256);
  return pixels;
}

// The stored blocks: the length word (little-endian) and the deflated pixels, each band's type
// word naming zlib.
void store_tiles(Instance& in, int32_t side) {
  benchcli::pg_ok(in.pg, "BEGIN");
  std::vector<unsigned char> block(kTile * kTile * 2 + 64);
  for (int32_t b = 1; b <= kBands; ++b)
    for (int32_t r = 0; r < side; ++r)
      for (int32_t c = 0; c < side; ++c) {
        std::vector<unsigned char> pixels = tile_pixels(b, r, c);
        uLongf packed = block.size() - 4;
        if (compress(block.data() + 4, &packed, pixels.data(), pixels.size()) != Z_OK) fail("deflate", -1);
        for (int i = 0; i < 4; ++i) block[i] = static_cast<unsigned char>(packed >> (8 * i));
        const std::string values[] = {std::to_string(b), std::to_string(r), std::to_string(c)};
        const char* params[] = {values[0].c_str(), values[1].c_str(), values[2].c_str(),
                                reinterpret_cast<const char*>(block.data())};
        const int lengths[] = {0, 0, 0, static_cast<int>(packed + 4)};
        const int formats[] = {0, 0, 0, 1};
        PGresult* res = PQexecParams(in.pg, "INSERT INTO gvb.gvb_blk_1 VALUES ($1, 0, $2, $3, $4)", 4, nullptr,
                                     params, lengths, formats, 0);
        if (PQresultStatus(res) != PGRES_COMMAND_OK) fail(PQerrorMessage(in.pg), -1);
        PQclear(res);
      }
  benchcli::pg_ok(in.pg, "COMMIT");
}

// The reference: the wire reader, then zlib's inflate of each tile into one block.
double reference(Instance& in, int32_t stream, raster_buf* buffer, z_stream* z, Sums* sums) {
  std::vector<unsigned char> out(kTile * kTile);
  auto start = Clock::now();
  read_tiles_on_wire(in, stream, buffer, 0, [&](const GV_RASTILEINFO& tile) {
    inflateReset(z);
    z->next_in = tile.data;
    z->avail_in = static_cast<uInt>(tile.data_length);
    z->next_out = out.data();
    z->avail_out = static_cast<uInt>(out.size());
    if (inflate(z, Z_FINISH) != Z_STREAM_END) fail("inflate", -1);
    add(*sums, tile.row, tile.column, out.data(), static_cast<int32_t>(out.size() - z->avail_out));
  });
  return benchcli::seconds_since(start);
}

// Ours: the tile query of the fetched row and every tile through the client API.
double ours(GV_STREAM* s, GV_RASCONSTRAINT* k, GV_RASTILEINFO* tile, Sums* sums) {
  auto start = Clock::now();
  if (int rc = GV_stream_query_raster_tile(s, k)) fail("GV_stream_query_raster_tile", rc);
  int rc = 0;
  while ((rc = GV_stream_get_raster_tile(s, tile)) == 0) add(*sums, tile->row, tile->column, tile->data, tile->data_length);
  if (rc != -4) fail("GV_stream_get_raster_tile", rc);
  return benchcli::seconds_since(start);
}

}  // namespace

int main() {
  benchcli::require_cluster("bench_raster_stream");
  const int32_t side = grid_side();
  Instance in("bench_rasstream");
  RASTER raster{0, 1, 1, ""};
  if (int rc = DB_raster_def_insert(in.instance, &raster)) fail("raster", rc);
  for (int32_t b = 1; b <= kBands; ++b) {
    RASTERBAND band = grid_band(b, 1, b, side);
    band.band_types = RB_PIXEL_WORD(64, RB_COMPRESSION_ZLIB);
    if (int rc = DB_rasterband_def_insert(in.instance, &band)) fail("band", rc);
  }
  auto t = Clock::now();
  store_tiles(in, side);
  benchcli::pg_ok(in.pg, "INSERT INTO gvb.images VALUES (1, 1)");
  benchcli::pg_ok(in.pg, "VACUUM ANALYZE gvb.gvb_blk_1");
  benchcli::pg_ok(in.pg, "VACUUM ANALYZE gvb.gvb_bnd_1");
  std::printf("load_seconds: %.2f\n", benchcli::seconds_since(t));
  in.serve();
  CH_write_command(in.ch(), CH_CMD_SetStreamSpec);
  for (int32_t word : {0, 0, 0, 0, 0, 0, 0, 0, 7, 1 << 20}) CH_write_long(in.ch(), word);
  CH_flush(in.ch());
  if (int32_t rc = in.status(); rc != 0) fail("stream settings", rc);

  // The client's connection speaks to the same server over its channel.
  GV_CONNECTION* c = nullptr;
  GV_ERROR error{};
  RELEASE release{};
  release.major = 8;
  release.minor = 1;
  release.protocol_release = 80101;
  if (int rc = GVS_ssa_connection_create(&c, &error, release, 1 << 20)) fail("connection", rc);
  chanlsys* own = c->channel;
  c->channel = in.ch();
  GV_STREAM* s = nullptr;
  if (int rc = GV_stream_create(c, &s)) fail("GV_stream_create", rc);
  const char* columns[] = {"RAS"};
  char table[] = "IMAGES";
  char* tables[] = {table};
  GV_SQL_CONSTRUCT construct{1, tables, nullptr};
  if (int rc = GV_stream_query(s, 1, columns, &construct)) fail("GV_stream_query", rc);
  if (int rc = GV_stream_execute(s)) fail("GV_stream_execute", rc);
  if (int rc = GV_stream_fetch(s)) fail("GV_stream_fetch", rc);
  GV_RASCONSTRAINT* k = nullptr;
  GV_rasconstraint_create(&k);
  GV_rasconstraint_set_interleave(k, 0);
  GV_RASTILEINFO* tile = nullptr;
  GV_rastileinfo_create(&tile);
  std::vector<unsigned char> block(kTile * kTile);
  GV_rastileinfo_set_pixel_data(tile, block.data(), static_cast<int32_t>(block.size()));

  const int32_t stream = benchserver::create_stream(*in.server);
  query_raster_column(in, stream);
  raster_buf* buffer = nullptr;
  RB_init(&buffer, 4 << 20);
  z_stream z{};
  inflateInit(&z);
  std::vector<double> our_times, reference_times;
  benchcmp::Verdict verdict("bench_raster_stream");
  for (int turn = 0; turn < 3; ++turn) {
    Sums a, b;
    our_times.push_back(ours(s, k, tile, &a));
    reference_times.push_back(reference(in, stream, buffer, &z, &b));
    verdict.compare("tiles, turn " + std::to_string(turn), a.answer, benchcmp::reference(b.answer));
    if (turn == 0) std::printf("tiles: %lld\nbytes: %lld\n", a.tiles, a.bytes);
  }
  inflateEnd(&z);
  RB_free(&buffer);
  delete_stream(in, stream);
  GV_rastileinfo_free(tile);
  GV_rasconstraint_free(k);
  GV_stream_free(s);
  c->channel = own;
  GV_connection_free(c);
  const double mine = benchcli::median(our_times), theirs = benchcli::median(reference_times);
  std::printf("client_seconds: %.4f\nwire_inflate_seconds: %.4f\n", mine, theirs);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", theirs / mine);
  return 0;
}
