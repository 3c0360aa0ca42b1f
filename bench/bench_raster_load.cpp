// A raster loaded through a server process over the native socket kind: per turn one row with
// its raster sent by a direct stream insert (the row, the raster's description, the band list
// answered, then tile buffers of RASTERBUFSIZE, each acknowledged, and the row's status),
// without pyramids, against binary COPY of the same tile rows (the block table's layout and
// unique index) through libpq alone, in the same run; the same load with a pyramid of the
// bilinear method printed beside. Three bands of 128 x 128 8-bit tiles, the tiles' pixels made
// before the clock starts; three turns each way, medians compared, and the base tiles both
// ways stored (each band's rank, row, column and bytes) compared; the ratio is COPY's time over
// ours.
//   GVB_BENCH_RASTER_TILES  tiles per band (default 900, a grid of 30 x 30)
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "bench_raster_common.h"
#include "system/strm_buf.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace benchraster;

constexpr int32_t kRasterBufferSize = 102400;  // the servers' RASTERBUFSIZE

std::vector<unsigned char> tile_pixels(int32_t band, int32_t row, int32_t column) {
  std::vector<unsigned char> p(kTile * kTile);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>((band * 31 + row * 7 + column + i) % 251);
  return p;
}

struct Stream {
  int32_t id = 0;
  std::vector<column_def> columns;
};

Stream insert_stream(Instance& in) {
  chanlsys* ch = in.ch();
  Stream s;
  s.id = benchserver::create_stream(*in.server);
  CH_write_command(ch, CH_CMD_InsertTable);
  CH_write_long(ch, s.id);
  CH_write_dynamic_string(ch, "IMAGES");
  CH_write_short(ch, 2);
  CH_write_dynamic_string(ch, "ID");
  CH_write_dynamic_string(ch, "RAS");
  CH_flush(ch);
  if (int32_t rc = in.status(); rc != 0) fail("insert table", rc);
  int32_t word = 0;
  int16_t count = 0;
  column_def* defs = nullptr;
  if (CH_read_long(ch, &word) != 0 || CH_read_column_def(ch, &count, &defs) != 0 || CH_read_long(ch, &word) != 0)
    fail("insert columns", -1);
  s.columns.assign(defs, defs + count);
  std::free(defs);
  return s;
}

// One row with its raster; the seconds it took.
double ours(Instance& in, Stream& s, int32_t row_id, int32_t side, int32_t level,
            const std::vector<std::vector<unsigned char>>& pixels) {
  chanlsys* ch = in.ch();
  raster_buf* buffer = nullptr;
  RB_init(&buffer, kRasterBufferSize);
  auto start = Clock::now();
  int16_t indicators[2] = {SB_VALUE_PRESENT, SB_VALUE_PRESENT};
  int32_t slots[2] = {row_id, 0};
  void* values[2] = {&slots[0], &slots[1]};
  stream_row row{};
  row.column_count = 2;
  row.columns = s.columns.data();
  row.indicators = indicators;
  row.values = values;
  CH_write_command(ch, CH_CMD_ExecuteInsertTable);
  CH_write_long(ch, s.id);
  GVS_write_out_of_band_row(ch, &row);
  RASTERATTR a{};
  GVS_rasterattr_clear(&a);
  a.access_mode = 1;
  a.tile_width = a.tile_height = kTile;
  a.image_width = a.image_height = side * kTile;
  a.band_count = kBands;
  a.pixel_type = 64;
  a.compression_type = 0;
  a.pyramid_level = level;
  a.pyramid_interpolation = level ? 2 : 0;
  a.pyramid_set = 1;
  a.extent = {0, 0, side * kTile - 1.0, side * kTile - 1.0};
  CH_write_long(ch, 1);
  CH_write_rasterattr(ch, &a);
  CH_flush(ch);
  int32_t answer = 1, n = 0;
  if (CH_read_long(ch, &answer) != 0 || answer != 0 || CH_read_long(ch, &n) != 0 || n != kBands) fail("raster", answer);
  RASTERBAND bands[kBands];
  int32_t got = 0;
  if (CH_read_rasterband_list(ch, bands, kBands, &got) != 0) fail("band list", -1);
  size_t k = 0;
  const size_t total = pixels.size();
  while (k < total) {
    RB_reset(buffer);
    for (; k < total; ++k) {
      const int32_t b = static_cast<int32_t>(k / (side * side)), r = static_cast<int32_t>(k % (side * side)) / side,
                    c = static_cast<int32_t>(k % side);
      GV_RASTILEINFO t{};
      t.band_id = bands[b].rasterband_id;
      t.pixel_word = RB_PIXEL_WORD(64, 0);
      t.row = r;
      t.column = c;
      t.data = const_cast<unsigned char*>(pixels[k].data());
      t.data_length = static_cast<int32_t>(pixels[k].size());
      if (RB_put_tile(buffer, &t, 0) != 0) break;
    }
    if (k == total) RB_set_last(buffer);
    if (RB_send_buffer(buffer, ch) != 0 || CH_flush(ch) != 0) fail("send tiles", -10);
    if (k < total && in.status() != 0) fail("tile acknowledgement", -1);
  }
  if (int32_t rc = in.status(); rc != 0) fail("row", rc);
  const double t = benchcli::seconds_since(start);
  RB_free(&buffer);
  return t;
}

// The binary COPY data of the same tile rows (band ids from `first_band`).
std::string copy_data(int32_t first_band, int32_t side, const std::vector<std::vector<unsigned char>>& pixels) {
  std::string out("PGCOPY\n\377\r\n\0", 11);
  auto i32 = [&](int32_t v) {
    const uint32_t n = htonl(static_cast<uint32_t>(v));
    out.append(reinterpret_cast<const char*>(&n), 4);
  };
  auto i16 = [&](int16_t v) {
    const uint16_t n = htons(static_cast<uint16_t>(v));
    out.append(reinterpret_cast<const char*>(&n), 2);
  };
  i32(0);
  i32(0);
  for (size_t k = 0; k < pixels.size(); ++k) {
    const int32_t b = static_cast<int32_t>(k / (side * side)), r = static_cast<int32_t>(k % (side * side)) / side,
                  c = static_cast<int32_t>(k % side);
    i16(5);
    for (int32_t v : {first_band + b, 0, r, c}) i32(4), i32(v);
    const int32_t length = static_cast<int32_t>(pixels[k].size());
    i32(length + 4);
    const unsigned char word[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    out.append(reinterpret_cast<const char*>(word), 4);
    out.append(reinterpret_cast<const char*>(pixels[k].data()), pixels[k].size());
  }
  i16(-1);
  return out;
}

double peer(PGconn* pg, const std::string& data) {
  auto start = Clock::now();
  PGresult* r = PQexec(pg, "COPY gvb.copy_blk FROM STDIN (FORMAT binary)");
  if (PQresultStatus(r) != PGRES_COPY_IN) fail("copy", -1);
  PQclear(r);
  for (size_t at = 0; at < data.size(); at += 1 << 20)
    PQputCopyData(pg, data.data() + at, static_cast<int>(std::min<size_t>(1 << 20, data.size() - at)));
  PQputCopyEnd(pg, nullptr);
  while ((r = PQgetResult(pg))) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "copy: %s", PQresultErrorMessage(r));
      std::exit(1);
    }
    PQclear(r);
  }
  return benchcli::seconds_since(start);
}

// The base tiles a block table holds: each tile's band (its rank among the table's bands), row,
// column and bytes.
benchcmp::Answer stored_tiles(PGconn* pg, const std::string& table) {
  return benchcli::query_answer(pg, "SELECT dense_rank() OVER (ORDER BY rasterband_id), row_nbr, col_nbr, "
                                    "md5(block_data) FROM " + table + " WHERE rrd_factor = 0");
}

}  // namespace

int main() {
  benchcli::require_cluster("bench_raster_load");
  const int32_t side = grid_side();
  Instance in("bench_rasload");
  benchcli::pg_ok(in.pg, "CREATE TABLE gvb.copy_blk (rasterband_id INTEGER NOT NULL, rrd_factor INTEGER NOT NULL, "
                         "row_nbr INTEGER NOT NULL, col_nbr INTEGER NOT NULL, block_data BYTEA NOT NULL);"
                         "CREATE UNIQUE INDEX copy_blk_uk ON gvb.copy_blk (rasterband_id, rrd_factor, row_nbr, col_nbr)");
  std::vector<std::vector<unsigned char>> pixels;
  for (int32_t b = 0; b < kBands; ++b)
    for (int32_t r = 0; r < side; ++r)
      for (int32_t c = 0; c < side; ++c) pixels.push_back(tile_pixels(b, r, c));
  in.serve();
  Stream s = insert_stream(in);
  std::vector<double> our_times, peer_times;
  for (int turn = 0; turn < 3; ++turn) {
    const std::string data = copy_data(1 + kBands * turn, side, pixels);
    our_times.push_back(ours(in, s, turn + 1, side, 0, pixels));
    peer_times.push_back(peer(in.pg, data));
  }
  benchcmp::Verdict verdict("bench_raster_load");
  verdict.compare("base tiles stored", stored_tiles(in.pg, "gvb.gvb_blk_1"),
                  benchcmp::reference(stored_tiles(in.pg, "gvb.copy_blk")));
  int32_t level = 0;
  {
    // The highest level of the image, as the loading computes it for -1.
    const int32_t d = side * kTile;
    level = d <= 64 ? 1 : static_cast<int32_t>(std::log2(static_cast<double>(d)) - (d <= 1024 ? 6 : d <= 10240 ? 7 : 8) + 0.5);
  }
  const double pyramid = ours(in, s, 100, side, level, pixels);
  delete_stream(in, s.id);
  const std::string stored = [&] {
    PGresult* r = PQexec(in.pg, "SELECT count(*) FROM gvb.gvb_blk_1 WHERE rrd_factor = 0");
    std::string v = PQgetvalue(r, 0, 0);
    PQclear(r);
    return v;
  }();
  const double mine = benchcli::median(our_times), theirs = benchcli::median(peer_times);
  std::printf("tiles_per_load: %zu\nbase_tiles_stored: %s\nserver_insert_seconds: %.3f\ncopy_seconds: %.3f\n"
              "pyramid_levels: %d\nserver_insert_with_pyramid_seconds: %.3f\n",
              pixels.size(), stored.c_str(), mine, theirs, level, pyramid);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", theirs / mine);
  return 0;
}
