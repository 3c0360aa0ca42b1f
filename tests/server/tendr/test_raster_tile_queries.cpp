// Raster tile queries through server processes over a real channel: the band order of the
// query's answer, the constraint refused against the raster's bands, the image placed on the
// tile grid, and the tiles carried in buffers (a tile that does not fit opens the next buffer,
// a tile larger than any buffer ends the query, no tiles give an empty last buffer), and the
// buffers filled ahead of the client's requests answering as buffers filled one at a time would
// (a new query, a refused one or a close midway, also sent while a buffer is on its way, a
// damaged tile among them); the tiles are read straight into their buffer's place, which must
// give the bytes the tiles put one by one give.
#include <functional>
#include <string>
#include <vector>

#include "server/tendr/raster_served.h"

namespace {

using namespace tendr_test;

class RasterTileQueries : public RasterServed {
 protected:
  // A served session whose streams take raster buffers of `buffer_size` bytes.
  void serve_with_raster_buffers(Session* s, int32_t buffer_size) {
    ASSERT_NO_FATAL_FAILURE(serve_admin(s));
    s->start(CH_CMD_SetStreamSpec);
    for (int32_t word : {0, 0, 0, 0, 0, 0, 0, 0, 7, buffer_size}) s->put(word);
    ASSERT_EQ(s->done(), 0);
  }
  // Tiles of 18 bytes (seed, seed + 1, ...) along row 0 of the band; the one at `damaged` is
  // stored with a length word beyond its value and left out of the tiles returned.
  std::vector<Tile> add_tile_row(int32_t band_id, int count, char seed, int damaged = -1);
  // The reader's stream queries raster 7 through buffers of 100 bytes (two such tiles each).
  void query_in_small_buffers(Session* s, RasterReader* r, int32_t raster_id) {
    ASSERT_NO_FATAL_FAILURE(serve_with_raster_buffers(s, 100));
    ASSERT_EQ(r->create(), 0);
    ASSERT_EQ(r->query(), 0);
    ASSERT_EQ(r->query_tiles(raster_id, 0).status, 0);
  }
};

std::string pixels(int n, char seed) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(seed + i));
  return s;
}

std::vector<Tile> RasterTileQueries::add_tile_row(int32_t band_id, int count, char seed, int damaged) {
  std::vector<Tile> stored;
  for (int column = 0; column < count; ++column) {
    if (column == damaged) {
      sql("INSERT INTO gvb.gvb_blk_" + std::to_string(kRasterColumn) +
          " (rasterband_id, rrd_factor, row_nbr, col_nbr, block_data) VALUES (" + std::to_string(band_id) +
          ", 0, 0, " + std::to_string(column) + ", decode('64000000' || repeat('41', 18), 'hex'))");
      continue;
    }
    std::string data = pixels(18, static_cast<char>(seed + column));
    add_tile(band_id, 0, 0, column, data);
    stored.push_back({band_id, 0, column, 0, data});
  }
  return stored;
}

TEST_F(RasterTileQueries, BandsComeByBandNumberWhateverOrderTheRasterOrTheConstraintGives) {
  add_raster(7);
  // Band ids 11, 12, 13 carry the numbers 2, 1, 3.
  for (auto [id, number] : {std::pair{11, 2}, {12, 1}, {13, 3}}) ASSERT_NO_FATAL_FAILURE(add_band(band(id, 7, number)));
  Session s;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&s));
  RasterReader r(s);
  ASSERT_EQ(r.create(), 0);
  ASSERT_EQ(r.query(), 0);

  struct Case {
    std::vector<int32_t> listed;
    std::vector<std::pair<int32_t, int32_t>> expected;
  };
  const Case cases[] = {
      {{}, {{12, 1}, {11, 2}, {13, 3}}},
      {{3, 1}, {{12, 1}, {13, 3}}},
      {{2}, {{11, 2}}},
  };
  for (const Case& c : cases) {
    TileAnswer a = r.query_tiles(7, 0, c.listed);
    ASSERT_EQ(a.status, 0) << c.listed.size();
    EXPECT_EQ(a.count, static_cast<int32_t>(c.expected.size()));
    EXPECT_EQ(a.bands, c.expected) << c.listed.size();
    EXPECT_EQ(a.across, 2);
    EXPECT_EQ(a.down, 2);
  }
}

TEST_F(RasterTileQueries, ConstraintsThatDoNotFitTheRasterAreRefused) {
  for (int raster : {7, 8, 9}) ASSERT_NO_FATAL_FAILURE(add_raster(raster));
  ASSERT_NO_FATAL_FAILURE(add_band(band(1, 7, 1)));
  ASSERT_NO_FATAL_FAILURE(add_band(band(2, 7, 2, 8, 8, 2)));  // other tile size
  ASSERT_NO_FATAL_FAILURE(add_band(band(3, 8, 1)));
  Session s;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&s));
  RasterReader r(s);
  ASSERT_EQ(r.create(), 0);
  ASSERT_EQ(r.query(), 0);
  struct Case {
    int32_t raster;
    std::vector<int32_t> listed;
    int32_t status;
  };
  const Case cases[] = {
      {8, {4}, -305},     // a band number the raster lacks
      {7, {}, -296},      // two bands of different tile sizes
      {7, {1, 2}, -296},
      {7, {2}, 0},        // one band alone needs no match
      {9, {}, -233},      // no bands
      {8, {1, 1}, -1},    // more bands listed than the raster has
  };
  for (const Case& c : cases) EXPECT_EQ(r.query_tiles(c.raster, 0, c.listed).status, c.status) << c.raster;
  // A stream the connection does not hold.
  RasterReader other(s);
  other.id = 99;
  EXPECT_EQ(other.query_tiles(7, 0).status, -107);
  EXPECT_EQ(other.set_constraint(0), -107);
}

TEST_F(RasterTileQueries, TheImageIsPlacedOnTheTileGridOfItsBand) {
  struct Case {
    const char* what;
    int32_t width, height, tile;
    double minx, maxy;  // the extent's corner; a cell is one unit
    int32_t level;
    int32_t across, down;
  };
  // The grid origin is (0, 7) for every band.
  const Case cases[] = {
      {"at the origin", 8, 8, 4, 0, 7, 0, 2, 2},
      {"one and a half tiles right", 8, 8, 4, 6, 7, 0, 3, 2},
      {"left of and above the origin", 8, 8, 4, -1, 8, 0, 3, 3},
      {"level 2 of 1000 x 600", 1000, 600, 100, 0, 7, 2, 3, 2},
      {"one cell wide", 1, 8, 4, 5, 7, 0, 1, 2},
  };
  int32_t raster = 1, band_id = 1;
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(add_raster(raster));
    RASTERBAND b = band(band_id, raster, 1, c.width, c.height, c.tile);
    b.extent = {c.minx, c.maxy - (c.height - 1), c.minx + (c.width - 1), c.maxy};
    if (c.width == 1) b.extent.maxx = b.extent.minx;
    b.block_origin_x = 0;
    b.block_origin_y = 7;
    ASSERT_NO_FATAL_FAILURE(add_band(b));
    ++raster, ++band_id;
  }
  // Tiles of the band placed 1.5 tiles right (band 2): stored in grid column 1 and 2, they are
  // the image's columns 0 and 1.
  add_tile(2, 0, 0, 1, pixels(16, 'a'));
  add_tile(2, 0, 0, 2, pixels(16, 'b'));
  // The one-cell-wide band (5) has no cell width: its tiles keep their numbers.
  add_tile(5, 0, 1, 0, pixels(4, 'c'));
  Session s;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&s));
  RasterReader r(s);
  ASSERT_EQ(r.create(), 0);
  ASSERT_EQ(r.query(), 0);
  raster = 1;
  for (const Case& c : cases) {
    TileAnswer a = r.query_tiles(raster++, c.level);
    ASSERT_EQ(a.status, 0) << c.what;
    EXPECT_EQ(a.across, c.across) << c.what;
    EXPECT_EQ(a.down, c.down) << c.what;
  }
  ASSERT_EQ(r.query_tiles(2, 0).status, 0);
  std::vector<TileBuffer> buffers = r.all();
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(buffers[0].tiles, (std::vector<Tile>{{2, 0, 0, 0, pixels(16, 'a')}, {2, 0, 1, 0, pixels(16, 'b')}}));
  ASSERT_EQ(r.query_tiles(5, 0).status, 0);
  buffers = r.all();
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(buffers[0].tiles, (std::vector<Tile>{{5, 1, 0, 0, pixels(4, 'c')}}));
}

TEST_F(RasterTileQueries, TilesTravelInBuffersAndOneThatDoesNotFitOpensTheNext) {
  add_raster(7);
  add_raster(8);
  ASSERT_NO_FATAL_FAILURE(add_band(band(1, 7, 1)));
  ASSERT_NO_FATAL_FAILURE(add_band(band(2, 8, 1)));
  // 4 x 4 tiles of 16 pixel bytes and their mask: 18 data bytes, 46 bytes in a buffer.
  std::vector<Tile> stored;
  for (int row = 0; row < 2; ++row)
    for (int column = 0; column < 2; ++column) {
      std::string data = pixels(18, static_cast<char>('A' + 4 * row + column));
      add_tile(1, 0, row, column, data);
      stored.push_back({1, row, column, 0, data});
    }
  Session s;
  // Buffers of 100 bytes hold two tiles of 46 bytes, not three.
  ASSERT_NO_FATAL_FAILURE(serve_with_raster_buffers(&s, 100));
  RasterReader r(s);
  ASSERT_EQ(r.create(), 0);
  ASSERT_EQ(r.query(), 0);
  ASSERT_EQ(r.query_tiles(7, 0).status, 0);
  std::vector<TileBuffer> buffers = r.all();
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[0].last, 0);
  EXPECT_EQ(buffers[1].last, 1);
  std::vector<Tile> received = buffers[0].tiles;
  EXPECT_EQ(buffers[0].tiles.size(), 2u);
  received.insert(received.end(), buffers[1].tiles.begin(), buffers[1].tiles.end());
  EXPECT_EQ(received, stored);
  // A raster without tiles: the first buffer is empty and the last.
  ASSERT_EQ(r.query_tiles(8, 0).status, 0);
  buffers = r.all();
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(buffers[0].status, 0);
  EXPECT_EQ(buffers[0].last, 1);
  EXPECT_TRUE(buffers[0].tiles.empty());
}

TEST_F(RasterTileQueries, ATileLargerThanAnyBufferEndsTheQueryWithItsStatus) {
  add_raster(7);
  ASSERT_NO_FATAL_FAILURE(add_band(band(1, 7, 1)));
  // A stored tile may be larger than its pixels and mask (deflate's growth): 30 bytes here,
  // where the smallest buffer the query takes holds 22.
  add_tile(1, 0, 0, 0, pixels(18, 'a'));
  add_tile(1, 0, 0, 1, pixels(30, 'b'));
  add_tile(1, 0, 1, 0, pixels(18, 'c'));
  Session s;
  ASSERT_NO_FATAL_FAILURE(serve_with_raster_buffers(&s, 50));
  RasterReader r(s);
  ASSERT_EQ(r.create(), 0);
  ASSERT_EQ(r.query(), 0);
  ASSERT_EQ(r.query_tiles(7, 0).status, 0);
  std::vector<TileBuffer> buffers = r.all(10);
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[0].tiles, (std::vector<Tile>{{1, 0, 0, 0, pixels(18, 'a')}}));
  EXPECT_EQ(buffers[1].status, -3003);
  EXPECT_EQ(buffers[1].last, 1);
  EXPECT_TRUE(buffers[1].tiles.empty());
  // The query has ended: nothing more comes.
  TileBuffer after = r.next();
  EXPECT_EQ(after.last, 1);
  EXPECT_TRUE(after.tiles.empty());
}

// The server reads each tile's stored value straight into its place in the buffer where it fits
// whatever the value holds, else through the stream's own buffer: every buffer must carry the
// bytes that putting the stored tiles one by one into buffers of the same size gives (headers,
// data, packing, the buffer a tile opens). Tiles of every length a 4 x 4 tile may have, empty
// ones, values with bytes after their data and one longer than any tile's room among them.
TEST_F(RasterTileQueries, BuffersCarryTheBytesOfTheTilesPutOneByOne) {
  add_raster(7);
  ASSERT_NO_FATAL_FAILURE(add_band(band(1, 7, 1, 32, 16)));
  std::vector<Tile> stored;
  // The largest stored 4 x 4 tile holds 31 data bytes (deflate's growth over 18); the smallest
  // buffer below holds it. Some values carry bytes after their data; one (row 2, column 4) is
  // longer than any tile's room, and only its first bytes count.
  for (int k = 0; k < 32; ++k) {
    const int row = k / 8, column = k % 8;
    std::string data = pixels((k * 7) % 32, static_cast<char>('A' + k));
    std::string after = k % 5 == 0 ? pixels(k % 9, 'z') : "";
    if (row == 2 && column == 4) data = after = std::string(18, 'Z');
    add_tile(1, 0, row, column, data, after);
    stored.push_back({1, row, column, 0, data});
  }
  for (int32_t size : {60, 77, 100, 131, 1 << 20}) {
    SCOPED_TRACE(size);
    // The buffers the tiles give when put one by one, in the order the query reads them.
    std::vector<std::string> expected;
    raster_buf* put = nullptr;
    ASSERT_EQ(RB_init(&put, size), 0);
    for (size_t i = 0; i <= stored.size(); ++i) {
      if (i == stored.size()) {
        expected.emplace_back(reinterpret_cast<const char*>(put->block), put->block ? put->bytes_used : 0);
        break;
      }
      const Tile& t = stored[i];
      GV_RASTILEINFO info{0, t.band_id, 64 << 16, t.row, t.column, 0,
                          reinterpret_cast<unsigned char*>(const_cast<char*>(t.data.data())),
                          static_cast<int32_t>(t.data.size()), 16, static_cast<int32_t>(t.data.size())};
      int rc = RB_put_tile(put, &info, 0);
      if (rc == RB_BUFFER_FULL) {
        expected.emplace_back(reinterpret_cast<const char*>(put->block), put->bytes_used);
        RB_reset(put);
        rc = RB_put_tile(put, &info, 0);
      }
      ASSERT_EQ(rc, 0);
    }
    RB_free(&put);
    Session s;
    ASSERT_NO_FATAL_FAILURE(serve_with_raster_buffers(&s, size));
    RasterReader r(s);
    ASSERT_EQ(r.create(), 0);
    ASSERT_EQ(r.query(), 0);
    ASSERT_EQ(r.query_tiles(7, 0).status, 0);
    const std::vector<TileBuffer> buffers = r.all();
    ASSERT_EQ(buffers.size(), expected.size());
    for (size_t b = 0; b < buffers.size(); ++b) {
      SCOPED_TRACE(b);
      EXPECT_EQ(buffers[b].status, 0);
      EXPECT_EQ(buffers[b].last, b + 1 == buffers.size() ? 1 : 0);
      EXPECT_EQ(buffers[b].bytes, expected[b]);
    }
  }
}

// The server fills buffers ahead of the client's requests: whatever comes between two requests
// must answer as if it had filled none.
TEST_F(RasterTileQueries, BuffersFilledAheadAnswerAsBuffersFilledOneAtATime) {
  add_raster(7);
  add_raster(8);
  ASSERT_NO_FATAL_FAILURE(add_band(band(1, 7, 1, 16, 4)));
  ASSERT_NO_FATAL_FAILURE(add_band(band(2, 8, 1, 16, 4)));
  const std::vector<Tile> of7 = add_tile_row(1, 4, 'A'), of8 = add_tile_row(2, 4, 'a');
  const std::vector<Tile> rest7(of7.begin() + 2, of7.end());
  auto tiles_of = [](const std::vector<TileBuffer>& buffers) {
    std::vector<Tile> tiles;
    for (const TileBuffer& b : buffers) {
      EXPECT_EQ(b.status, 0);
      tiles.insert(tiles.end(), b.tiles.begin(), b.tiles.end());
    }
    return tiles;
  };
  struct Case {
    const char* what;
    // What the client does after raster 7's first buffer; the tiles it then reads.
    std::function<std::vector<Tile>(RasterReader&)> between;
    std::vector<Tile> expected;
  };
  const std::vector<Case> cases = {
      {"a new query of another raster",
       [](RasterReader& r) {
         EXPECT_EQ(r.query_tiles(8, 0).status, 0);
         return std::vector<Tile>{};
       },
       of8},
      {"a new query of the same raster", [](RasterReader& r) {
         EXPECT_EQ(r.query_tiles(7, 0).status, 0);
         return std::vector<Tile>{};
       },
       of7},
      {"a refused query (a band the raster lacks)",
       [](RasterReader& r) {
         EXPECT_EQ(r.query_tiles(7, 0, {2}).status, -305);
         return std::vector<Tile>{};
       },
       rest7},
      {"a close and a query of the column again",
       [](RasterReader& r) {
         r.c.start(CH_CMD_CloseStream).put(r.id).put(1);
         EXPECT_EQ(r.c.done(), 0);
         EXPECT_EQ(r.query(), 0);
         EXPECT_EQ(r.query_tiles(8, 0).status, 0);
         return std::vector<Tile>{};
       },
       of8},
  };
  Session s;
  RasterReader r(s);
  ASSERT_NO_FATAL_FAILURE(query_in_small_buffers(&s, &r, 7));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(r.query_tiles(7, 0).status, 0);
    TileBuffer first = r.next();
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(first.last, 0);
    EXPECT_EQ(first.tiles, std::vector<Tile>(of7.begin(), of7.begin() + 2));
    c.between(r);
    EXPECT_EQ(tiles_of(r.all()), c.expected);
  }
}

// A damaged tile (its length word beyond its value) fails the buffer it falls into, which comes
// as the last with the tiles before it; the next request goes on after it, as it did when
// buffers were filled one at a time.
TEST_F(RasterTileQueries, AFailureInABufferFilledAheadComesWithThatBuffer) {
  add_raster(7);
  ASSERT_NO_FATAL_FAILURE(add_band(band(1, 7, 1, 24, 4)));
  const std::vector<Tile> stored = add_tile_row(1, 6, 'A', 4);
  Session s;
  RasterReader r(s);
  ASSERT_NO_FATAL_FAILURE(query_in_small_buffers(&s, &r, 7));
  const std::vector<TileBuffer> buffers = r.all();
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[0].status, 0);
  EXPECT_EQ(buffers[0].tiles, std::vector<Tile>(stored.begin(), stored.begin() + 2));
  EXPECT_EQ(buffers[1].status, -66);
  EXPECT_EQ(buffers[1].last, 1);
  EXPECT_EQ(buffers[1].tiles, std::vector<Tile>(stored.begin() + 2, stored.begin() + 4));
  TileBuffer after = r.next();
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.last, 1);
  EXPECT_EQ(after.tiles, std::vector<Tile>(stored.begin() + 4, stored.end()));
}

// A new query that fails once the last query's cursor is gone (a band with blocks too large for
// the stream's buffers came): the buffer the next request would have answered still comes, then
// the failure; nothing else that was filled ahead.
TEST_F(RasterTileQueries, AQueryFailedAfterItsSetUpLeavesOnlyTheNextBuffer) {
  add_raster(7);
  ASSERT_NO_FATAL_FAILURE(add_band(band(1, 7, 1, 32, 4)));
  const std::vector<Tile> stored = add_tile_row(1, 8, 'A');
  Session s;
  RasterReader r(s);
  ASSERT_NO_FATAL_FAILURE(query_in_small_buffers(&s, &r, 7));
  EXPECT_EQ(r.next().tiles, std::vector<Tile>(stored.begin(), stored.begin() + 2));
  add_raster(9);
  ASSERT_NO_FATAL_FAILURE(add_band(band(2, 9, 1, 64, 64, 64)));
  EXPECT_EQ(r.query_tiles(7, 0).status, -294);
  TileBuffer next = r.next();
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.last, 0);
  EXPECT_EQ(next.tiles, std::vector<Tile>(stored.begin() + 2, stored.begin() + 4));
  TileBuffer failed = r.next();
  EXPECT_NE(failed.status, 0);
  EXPECT_EQ(failed.last, 1);
  EXPECT_TRUE(failed.tiles.empty());
}

// The client sends a close, or a new query, right behind its request for a buffer of large tiles,
// before reading that buffer: the buffer comes whole, the second request answers, and what was
// filled ahead is dropped; the stream then reads the raster again whole.
TEST_F(RasterTileQueries, ACloseOrANewQuerySentWhileABufferIsOnItsWayDropsWhatWasFilledAhead) {
  constexpr int kTile = 256, kTiles = 12;
  add_raster(7);
  ASSERT_NO_FATAL_FAILURE(add_band(band(1, 7, 1, kTile * kTiles, kTile, kTile)));
  std::vector<Tile> stored;
  for (int column = 0; column < kTiles; ++column) {
    std::string data = pixels(kTile * kTile + kTile * kTile / 8, static_cast<char>('a' + column));
    add_tile(1, 0, 0, column, data);
    stored.push_back({1, 0, column, 0, data});
  }
  struct Case {
    const char* what;
    std::function<void(RasterReader&)> send;     // sent behind the buffer's request
    std::function<void(RasterReader&)> answers;  // its answer read after the buffer
  };
  const Case cases[] = {
      {"a close",
       [](RasterReader& r) {
         r.c.start(CH_CMD_CloseStream).put(r.id).put(1);
         CH_flush(r.ch());
       },
       [](RasterReader& r) {
         EXPECT_EQ(r.c.status(), 0);
         ASSERT_EQ(r.query(), 0);
         ASSERT_EQ(r.query_tiles(7, 0).status, 0);
       }},
      {"a new query",
       [](RasterReader& r) {
         std::vector<int32_t> none;
         GV_RASCONSTRAINT k = RasterReader::constraint(0, none);
         r.c.start(CH_CMD_StreamQueryRasterTile).put(r.id).put(7);
         CH_write_rasconstraint(r.ch(), &k);
         CH_flush(r.ch());
       },
       [](RasterReader& r) {
         EXPECT_EQ(r.c.status(), 0);
         for (int i = 0; i < 3 + 2; ++i) r.c.next();  // count, across, down, the band pair
       }},
  };
  Session s;
  // Buffers of two tiles: six of them, most filled ahead of the first request's answer.
  ASSERT_NO_FATAL_FAILURE(serve_with_raster_buffers(&s, 2 * (kTile * kTile * 9 / 8 + 28) + 100));
  RasterReader r(s);
  ASSERT_EQ(r.create(), 0);
  ASSERT_EQ(r.query(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(r.query_tiles(7, 0).status, 0);
    EXPECT_EQ(r.next().tiles, std::vector<Tile>(stored.begin(), stored.begin() + 2));
    r.c.start(CH_CMD_StreamNextRasterBuffer).put(r.id);
    CH_flush(r.ch());
    c.send(r);
    ASSERT_EQ(RB_receive_buffer(r.buffer, r.ch()), 0);
    EXPECT_EQ(RB_get_num_tiles(r.buffer), 2);
    c.answers(r);
    std::vector<Tile> read;
    for (const TileBuffer& b : r.all()) {
      EXPECT_EQ(b.status, 0);
      read.insert(read.end(), b.tiles.begin(), b.tiles.end());
    }
    EXPECT_EQ(read, stored);
  }
}

}  // namespace
