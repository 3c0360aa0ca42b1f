// Raster loading through server processes over a real channel: a row's raster sent with its
// tiles through a direct stream insert, read back through a tile query; pyramid levels of the
// three resampling methods against the test's own resampling; refused descriptions and tiles
// that leave nothing stored; a client that vanishes in the middle of its tiles; the commits of a
// large raster's tiles by volume and a tile that fails in the middle of a buffer.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "server/tendr/raster_served.h"
#include "svrsys/catalog/catalog_multiversion.h"
#include "system/gvs_pixel.h"
#include "tendr/raster_tiles.h"

namespace {

using namespace tendr_test;

// A band's cells as the test builds them: values and validity, row by row.
struct Image {
  int32_t width = 0, height = 0;
  std::vector<int> value;
  std::vector<bool> valid;
  Image(int32_t w, int32_t h) : width(w), height(h), value(size_t(w) * h, 0), valid(size_t(w) * h, false) {}
  bool ok(int32_t x, int32_t y) const { return x >= 0 && y >= 0 && x < width && y < height && valid[y * width + x]; }
  int at(int32_t x, int32_t y) const { return value[y * width + x]; }
};

// A tile as the client sends or the server stores it: pixels, then the mask unless full.
std::string tile_bytes(const Image& image, int32_t column, int32_t row, int32_t tile, bool* any) {
  std::string pixels(size_t(tile) * tile, '\0'), mask((size_t(tile) * tile + 7) / 8, '\0');
  bool full = true;
  *any = false;
  for (int32_t y = 0; y < tile; ++y)
    for (int32_t x = 0; x < tile; ++x) {
      const int32_t gx = column * tile + x, gy = row * tile + y, k = y * tile + x;
      if (image.ok(gx, gy)) {
        pixels[k] = static_cast<char>(image.at(gx, gy));
        mask[k >> 3] = static_cast<char>(mask[k >> 3] | (0x80 >> (k & 7)));
        *any = true;
      } else {
        full = false;
      }
    }
  return full ? pixels : pixels + mask;
}

// The test's own resampling of one level from the level below, by the rules of each method.
int stored_uchar(double v) {
  unsigned char b = 0;
  GVS_pixel_write_uchar(&b, 0, v);
  return b;
}
Image resampled(const Image& src, int method) {
  Image out((src.width + 1) / 2, (src.height + 1) / 2);
  for (int32_t y = 0; y < out.height; ++y)
    for (int32_t x = 0; x < out.width; ++x) {
      double v = 0;
      bool have = false;
      if (method == 1) {
        for (auto [i, j] : {std::pair{1, 1}, {0, 1}, {1, 0}, {0, 0}})
          if (!have && src.ok(2 * x + i, 2 * y + j)) v = src.at(2 * x + i, 2 * y + j), have = true;
      } else if (method == 2) {
        double rows = 0;
        int n_rows = 0;
        for (int j = 0; j < 2; ++j) {
          double sum = 0;
          int n = 0;
          for (int i = 0; i < 2; ++i)
            if (src.ok(2 * x + i, 2 * y + j)) sum += src.at(2 * x + i, 2 * y + j), ++n;
          if (n) rows += sum / n, ++n_rows;
        }
        if (n_rows) v = rows / n_rows, have = true;
      } else {
        const double t = 0.5, u = 1.5;
        const double w0 = ((-0.16666666667 * u + 1) * u - 2) * u + 1.3333333333;
        const double w1 = ((0.5 * t - 1) * t) * t + 0.6666666667;
        const double w[4] = {w0, w1, w1, 1 - w0 - 2 * w1};
        const int X = 2 * x - 1, Y = 2 * y - 1;
        if (src.ok(X + 1, Y + 1) || src.ok(X + 2, Y + 1) || src.ok(X + 1, Y + 2) || src.ok(X + 2, Y + 2)) {
          double row_value[4];
          int first_row = -1;
          std::vector<bool> row_ok(4, false);
          for (int j = 0; j < 4; ++j) {
            int first = -1;
            for (int i = 3; i >= 0; --i)
              if (src.ok(X + i, Y + j)) first = i;
            if (first < 0) continue;
            row_ok[j] = true;
            double s = 0;
            for (int i = 0; i < 4; ++i)
              s += w[i] * (src.ok(X + i, Y + j) ? src.at(X + i, Y + j) : src.at(X + first, Y + j));
            row_value[j] = s;
            if (first_row < 0) first_row = j;
          }
          for (int j = 0; j < 4; ++j) v += w[j] * (row_ok[j] ? row_value[j] : row_value[first_row]);
          have = true;
        }
      }
      if (have) {
        out.value[y * out.width + x] = stored_uchar(v);
        out.valid[y * out.width + x] = true;
      }
    }
  return out;
}

constexpr int32_t kTile = 8;

// The client's side of a stream that inserts rows with a raster: IMAGES (ID, RAS).
struct RasterWriter {
  Session& c;
  int32_t id = 0;
  std::vector<column_def> columns;
  std::vector<RASTERBAND> bands;  // the band list the server answered
  explicit RasterWriter(Session& session) : c(session) {}
  chanlsys* ch() const { return c.channel; }
  int32_t open() {
    if (c.create_stream(&id) != 0) return 1;
    c.start(CH_CMD_InsertTable).put(id);
    CH_write_dynamic_string(ch(), "IMAGES");
    CH_write_short(ch(), 2);
    CH_write_dynamic_string(ch(), "ID");
    CH_write_dynamic_string(ch(), "RAS");
    const int32_t status = c.done();
    if (status != 0) return status;
    c.next();  // registration id
    int16_t count = 0;
    column_def* defs = nullptr;
    if (CH_read_column_def(ch(), &count, &defs) != 0) return 1;
    columns.assign(defs, defs + count);
    std::free(defs);
    return c.next() == kRasterColumn ? 0 : 2;
  }
  // The update of one row's raster (SetRow with the raster column alone).
  int32_t set_row(int32_t row_id) {
    if (id == 0) {
      c.start(CH_CMD_CreateStream);
      CH_flush(ch());
      if (CH_read_long(ch(), &id) != 0 || id < 0) return 1;
      for (int i = 0; i < 4; ++i) c.next();
    }
    c.start(CH_CMD_SetRow).put(id).put(std::string("IMAGES")).put(row_id);
    CH_write_short(ch(), 1);
    CH_write_dynamic_string(ch(), "RAS");
    const int32_t status = c.done();
    if (status != 0) return status;
    int16_t count = 0;
    column_def* defs = nullptr;
    if (CH_read_column_def(ch(), &count, &defs) != 0) return 1;
    columns.assign(defs, defs + count);
    std::free(defs);
    return c.next() == kRasterColumn ? 0 : 2;
  }
  // The row of SetRow with a NULL raster: the status.
  int32_t update_to_null() {
    int16_t indicator = SB_VALUE_NULL;
    int32_t slot = 0;
    void* value = &slot;
    stream_row row{};
    row.column_count = 1;
    row.columns = columns.data();
    row.indicators = &indicator;
    row.values = &value;
    c.start(CH_CMD_ExecuteUpdateTable).put(id);
    if (GVS_write_out_of_band_row(ch(), &row) != 0) return 1;
    return c.done();
  }
  // Sends the row (the insert's ID and RAS, or the update's RAS) and the raster's description;
  // the server's answer: 0 with the bands, or its refusal.
  int32_t begin(int32_t row_id, const RASTERATTR& attr, const std::string& colormap = "") {
    const int32_t answer = describe(row_id, attr, colormap);
    if (answer != 0) return answer;
    const int32_t n = c.next();
    bands.assign(static_cast<size_t>(std::max(n, 0)), RASTERBAND{});
    int32_t got = 0;
    if (n > 0 && CH_read_rasterband_list(ch(), bands.data(), n, &got) != 0) return 1;
    return 0;
  }
  // The row and the description sent: the server's first answer (a pyramid rebuild's status).
  int32_t describe(int32_t row_id, const RASTERATTR& attr, const std::string& colormap = "") {
    const bool update = columns.size() == 1;
    int16_t indicators[2] = {SB_VALUE_PRESENT, SB_VALUE_PRESENT};
    int32_t slots[2] = {row_id, 0};
    void* values[2] = {&slots[0], &slots[1]};
    stream_row row{};
    row.column_count = static_cast<int16_t>(columns.size());
    row.columns = columns.data();
    row.indicators = indicators;
    row.values = update ? &values[1] : values;
    c.start(update ? CH_CMD_ExecuteUpdateTable : CH_CMD_ExecuteInsertTable).put(id);
    if (GVS_write_out_of_band_row(ch(), &row) != 0) return 1;
    c.put(kRasterColumn);
    CH_write_rasterattr(ch(), &attr);
    if (!colormap.empty()) CH_write_block(ch(), colormap.data(), static_cast<int32_t>(colormap.size()));
    return c.done();
  }
  // Sends tile buffers of at most `per_buffer` tiles; the acknowledgement of each but the last.
  struct SentTile {
    int32_t band_id, row, column, level;
    std::string data;
    int32_t pixel_word;
  };
  int32_t send_tiles(const std::vector<SentTile>& tiles, size_t per_buffer = 4) {
    raster_buf* buffer = nullptr;
    RB_init(&buffer, 1 << 20);
    int32_t ack = 0;
    for (size_t first = 0; ack == 0; first += per_buffer) {
      RB_reset(buffer);
      for (size_t i = first; i < std::min(tiles.size(), first + per_buffer); ++i) {
        const SentTile& t = tiles[i];
        std::string data = t.data;
        GV_RASTILEINFO info{};
        info.band_id = t.band_id;
        info.pixel_word = t.pixel_word;
        info.row = t.row;
        info.column = t.column;
        info.level = t.level;
        info.data = reinterpret_cast<unsigned char*>(data.data());
        info.data_length = static_cast<int32_t>(data.size());
        RB_put_tile(buffer, &info, 1);
      }
      const bool last = first + per_buffer >= tiles.size();
      if (last) RB_set_last(buffer);
      RB_send_buffer(buffer, ch());
      CH_flush(ch());
      if (last) break;
      ack = c.next();
    }
    RB_free(&buffer);
    return ack;
  }
};

RASTERATTR description(int32_t width, int32_t height, int32_t bands, int32_t compression, int32_t level,
                       int32_t method) {
  RASTERATTR a{};
  GVS_rasterattr_clear(&a);
  a.access_mode = 1;
  a.tile_width = a.tile_height = kTile;
  a.image_width = width;
  a.image_height = height;
  a.band_count = bands;
  a.pixel_type = GVS_PIXEL_UCHAR;
  a.compression_type = compression;
  a.pyramid_level = level;
  a.pyramid_interpolation = method;
  a.pyramid_set = 1;
  a.extent = {100, 200, 100.0 + width - 1, 200.0 + height - 1};
  return a;
}

// A change of a raster's description and the status that the server answers to it.
struct DescriptionCase {
  const char* what;
  std::function<void(RASTERATTR&)> change;
  int32_t status;
};

class RasterLoading : public RasterServed {
 protected:
  std::string count(const std::string& what) {
    return sql("SELECT count(*) FROM gvb." + what + std::to_string(kRasterColumn));
  }
  // Every table of the column is empty: no raster, band or tile was kept.
  void expect_nothing_stored() {
    EXPECT_EQ(count("gvb_ras_"), "0");
    EXPECT_EQ(count("gvb_bnd_"), "0");
    EXPECT_EQ(count("gvb_blk_"), "0");
  }
  // The stored tiles of a band at a level, decoded: (row, column) -> pixels and mask.
  std::map<std::pair<int, int>, std::string> read_level(Session& s, int32_t raster_id, int32_t level, int32_t band,
                                                        int32_t pixel_word, int32_t pixel_bytes) {
    RasterReader r(s);
    EXPECT_EQ(r.create(), 0);
    EXPECT_EQ(r.query(), 0);
    EXPECT_EQ(r.query_tiles(raster_id, level, {band}).status, 0);
    std::map<std::pair<int, int>, std::string> tiles;
    for (TileBuffer& b : r.all())
      for (Tile& t : b.tiles) {
        std::vector<unsigned char> out(4096), work(4096);
        int32_t length = static_cast<int32_t>(t.data.size());
        gvs_zstream* inflater = nullptr;
        GVS_inflate_init(&inflater);
        EXPECT_EQ(GVS_pixel_data_decode(reinterpret_cast<const unsigned char*>(t.data.data()), &length, out.data(),
                                        4096, pixel_bytes, pixel_word, work.data(), 4096, inflater),
                  0);
        GVS_inflate_end(inflater);
        tiles[{t.row, t.column}] = std::string(reinterpret_cast<char*>(out.data()), length);
      }
    c_delete(s, r.id);
    return tiles;
  }
  static void c_delete(Session& s, int32_t id) {
    s.start(CH_CMD_DeleteStream).put(id);
    s.done();
  }
  // The tiles of every band of the image, level 0, as the client sends them.
  static std::vector<RasterWriter::SentTile> tiles_of(const std::vector<Image>& images,
                                                      const std::vector<RASTERBAND>& bands, int32_t pixel_word) {
    std::vector<RasterWriter::SentTile> tiles;
    for (size_t b = 0; b < images.size(); ++b) {
      const Image& im = images[b];
      for (int32_t row = 0; row * kTile < im.height; ++row)
        for (int32_t column = 0; column * kTile < im.width; ++column) {
          bool any = false;
          std::string data = tile_bytes(im, column, row, kTile, &any);
          if (any) tiles.push_back({bands[b].rasterband_id, row, column, 0, data, pixel_word});
        }
    }
    return tiles;
  }
};

TEST(RasterPyramidLevels, TheHighestLevelFollowsFromTheImageSize) {
  struct Case {
    int32_t width, height, level;
  };
  const Case cases[] = {{64, 64, 1}, {1, 1, 1}, {2000, 100, 4}, {100000, 64, 5}, {1024, 1024, 4}, {1025, 1025, 3}};
  for (const Case& c : cases) {
    int32_t level = -9;
    EXPECT_EQ(pyramid_max_level(c.width, c.height, &level), 0);
    EXPECT_EQ(level, c.level) << c.width << " x " << c.height;
  }
  EXPECT_EQ(pyramid_max_level(10, 10, nullptr), -65);
}

TEST_F(RasterLoading, ThreeBandsInDeflatedTilesAreReadBackBitForBit) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&s));
  RasterWriter w(s);
  ASSERT_EQ(w.open(), 0);
  const RASTERATTR attr = description(20, 12, 3, RB_COMPRESSION_ZLIB, 0, 0);
  ASSERT_EQ(w.begin(5, attr), 0);
  ASSERT_EQ(w.bands.size(), 3u);
  std::vector<Image> images;
  for (int b = 0; b < 3; ++b) {
    Image im(20, 12);
    for (size_t k = 0; k < im.value.size(); ++k) im.value[k] = static_cast<int>((k * 37 + b * 101) % 256);
    im.valid.assign(im.valid.size(), true);
    images.push_back(im);
  }
  const int32_t word = RB_PIXEL_WORD(GVS_PIXEL_UCHAR, RB_COMPRESSION_ZLIB);
  auto tiles = tiles_of(images, w.bands, word);
  ASSERT_EQ(tiles.size(), 18u);
  ASSERT_EQ(w.send_tiles(tiles), 0);
  ASSERT_EQ(s.status(), 0);
  const std::string raster = sql("SELECT ras FROM gvb.images WHERE id = 5");
  ASSERT_NE(raster, "0");
  for (int b = 0; b < 3; ++b) {
    auto stored = read_level(s, std::stoi(raster), 0, b + 1, word, kTile * kTile);
    ASSERT_EQ(stored.size(), 6u);
    for (const auto& t : tiles) {
      if (t.band_id != w.bands[b].rasterband_id) continue;
      // The 12 rows end inside the second row of tiles: its cells below the image carry a mask.
      EXPECT_EQ(stored[std::make_pair(t.row, t.column)], t.data) << b << " " << t.row << " " << t.column;
    }
  }
}

TEST_F(RasterLoading, PyramidTilesOfEachMethodMatchTheResamplingRules) {
  // 32 x 16 cells, 4 x 2 tiles: the right half has no tiles; one tile has a masked corner and
  // scattered holes.
  Image base(32, 16);
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) {
      base.value[y * 32 + x] = (x * 13 + y * 29 + (x * y) % 7) % 256;
      const bool hole = (x >= 8 && y >= 8 && x < 12 && y < 12) || (x + y) % 11 == 0;
      base.valid[y * 32 + x] = !hole;
    }
  Session s;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&s));
  for (int method = 1; method <= 3; ++method) {
    RasterWriter w(s);
    ASSERT_EQ(w.open(), 0);
    const int32_t compression = method == 2 ? RB_COMPRESSION_ZLIB : RB_COMPRESSION_NONE;
    ASSERT_EQ(w.begin(method, description(32, 16, 1, compression, 2, method)), 0) << method;
    const int32_t word = RB_PIXEL_WORD(GVS_PIXEL_UCHAR, compression);
    ASSERT_EQ(w.send_tiles(tiles_of({base}, w.bands, word)), 0);
    ASSERT_EQ(s.status(), 0) << method;
    c_delete(s, w.id);
    const int raster = std::stoi(sql("SELECT ras FROM gvb.images WHERE id = " + std::to_string(method)));
    Image expected = base;
    for (int level = 1; level <= 2; ++level) {
      expected = resampled(expected, method);
      auto stored = read_level(s, raster, level, 1, word, kTile * kTile);
      int expected_tiles = 0;
      for (int32_t row = 0; row * kTile < expected.height; ++row)
        for (int32_t column = 0; column * kTile < expected.width; ++column) {
          bool any = false;
          const std::string want = tile_bytes(expected, column, row, kTile, &any);
          const auto found = stored.find({row, column});
          if (!any) {
            EXPECT_EQ(found, stored.end()) << "method " << method << " level " << level << " an empty tile is stored";
            continue;
          }
          ++expected_tiles;
          ASSERT_NE(found, stored.end()) << "method " << method << " level " << level;
          EXPECT_EQ(found->second, want) << "method " << method << " level " << level << " tile " << row << ","
                                         << column;
        }
      EXPECT_EQ(static_cast<int>(stored.size()), expected_tiles) << method << " " << level;
    }
  }
}

TEST_F(RasterLoading, BadDescriptionsAndTilesAreRefusedAndLeaveNothingStored) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&s));
  using Case = DescriptionCase;
  const Case descriptions[] = {
      {"unknown pixel type", [](RASTERATTR& a) { a.pixel_type = 72; }, -66},
      {"compression 2", [](RASTERATTR& a) { a.compression_type = 2; }, -316},
      {"no bands", [](RASTERATTR& a) { a.band_count = 0; }, -66},
      {"a tile of a thousand million cells", [](RASTERATTR& a) { a.tile_width = a.tile_height = 40000; }, -66},
      {"tiles without a size", [](RASTERATTR& a) { a.tile_width = a.tile_height = 0; }, -66},
      {"a mosaic into a new row", [](RASTERATTR& a) { a.mosaic_mode = 1; }, -303},
      {"a mosaic's tiles of a negative size", [](RASTERATTR& a) { a.mosaic_mode = 1, a.tile_width = -8; }, -66},
      {"a colour map below 0", [](RASTERATTR& a) { a.colormap_length = -5; }, -66},
  };
  for (const Case& c : descriptions) {
    RasterWriter w(s);
    ASSERT_EQ(w.open(), 0);
    RASTERATTR attr = description(16, 16, 1, 0, 0, 0);
    c.change(attr);
    EXPECT_EQ(w.begin(1, attr), c.status) << c.what;
    EXPECT_EQ(s.status(), c.status) << c.what;
    c_delete(s, w.id);
  }
  expect_nothing_stored();
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.images"), "0");

  // Tiles that do not belong to the row's bands at level 0, and an empty first buffer.
  const Case tiles[] = {
      {"a band of another raster", [](RASTERATTR&) {}, -246},
      {"a pyramid level", [](RASTERATTR&) {}, -246},
      {"no tiles at all", [](RASTERATTR&) {}, -3002},
  };
  for (int i = 0; i < 3; ++i) {
    RasterWriter w(s);
    ASSERT_EQ(w.open(), 0);
    ASSERT_EQ(w.begin(1, description(16, 16, 1, 0, 0, 0)), 0);
    const std::string data(64, 'x');
    const int32_t word = RB_PIXEL_WORD(GVS_PIXEL_UCHAR, 0);
    const int32_t band = w.bands[0].rasterband_id;
    std::vector<RasterWriter::SentTile> sent = {{band, 0, 0, 0, data, word}, {band, 0, 1, 0, data, word}};
    if (i == 0) sent.push_back({band + 1000, 1, 1, 0, data, word});
    if (i == 1) sent.push_back({band, 1, 1, 1, data, word});
    if (i == 2) sent.clear();
    // Two buffers: the refused tile comes in the second one, after tiles were stored.
    EXPECT_EQ(w.send_tiles(sent, 2), 0) << tiles[i].what;
    EXPECT_EQ(s.status(), tiles[i].status) << tiles[i].what;
    c_delete(s, w.id);
  }
  expect_nothing_stored();
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.images"), "0");
}

TEST_F(RasterLoading, AnUpdateReplacesTheRowsRasterDataAndANullRasterDeletesIt) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&s));
  const int32_t word = RB_PIXEL_WORD(GVS_PIXEL_UCHAR, 0);
  auto filled = [](int value) {
    Image im(16, 16);
    im.value.assign(im.value.size(), value);
    im.valid.assign(im.valid.size(), true);
    return im;
  };
  // Row ids apart from raster ids: the update must find the row's raster, not a raster numbered
  // like the row.
  for (int32_t row : {11, 12}) {
    RasterWriter w(s);
    ASSERT_EQ(w.open(), 0);
    ASSERT_EQ(w.begin(row, description(16, 16, 1, 0, 0, 0)), 0);
    ASSERT_EQ(w.send_tiles(tiles_of({filled(row)}, w.bands, word)), 0);
    ASSERT_EQ(s.status(), 0);
    c_delete(s, w.id);
  }
  const int raster = std::stoi(sql("SELECT ras FROM gvb.images WHERE id = 11"));
  const std::string old_band = sql("SELECT rasterband_id FROM gvb.gvb_bnd_3 WHERE raster_id = " + std::to_string(raster));

  // New data for row 11: the same raster with a new band, the old band and its tiles gone.
  RasterWriter u(s);
  ASSERT_EQ(u.set_row(11), 0);
  ASSERT_EQ(u.begin(11, description(16, 16, 1, 0, 0, 0)), 0);
  ASSERT_EQ(u.bands.size(), 1u);
  EXPECT_NE(std::to_string(u.bands[0].rasterband_id), old_band);
  ASSERT_EQ(u.send_tiles(tiles_of({filled(77)}, u.bands, word)), 0);
  ASSERT_EQ(s.status(), 0);
  EXPECT_EQ(sql("SELECT ras FROM gvb.images WHERE id = 11"), std::to_string(raster));
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.gvb_bnd_3 WHERE rasterband_id = " + old_band), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.gvb_blk_3 WHERE rasterband_id = " + old_band), "0");
  auto stored = read_level(s, raster, 0, 1, word, kTile * kTile);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored.begin()->second, std::string(64, static_cast<char>(77)));

  // A refused update leaves the row's raster as it was.
  RASTERATTR bad = description(16, 16, 1, 0, 0, 0);
  const std::vector<RasterWriter::SentTile> foreign = {{9999, 0, 0, 0, std::string(64, 'z'), word}};
  ASSERT_EQ(u.set_row(11), 0);  // SetRow serves one execution
  ASSERT_EQ(u.begin(11, bad), 0);
  ASSERT_EQ(u.send_tiles(foreign), 0);
  EXPECT_EQ(s.status(), -246);
  stored = read_level(s, raster, 0, 1, word, kTile * kTile);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored.begin()->second, std::string(64, static_cast<char>(77)));

  // A NULL raster deletes the raster of the row, and nothing of row 12's.
  ASSERT_EQ(u.set_row(11), 0);
  ASSERT_EQ(u.update_to_null(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.gvb_ras_3 WHERE raster_id = " + std::to_string(raster)), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.gvb_bnd_3"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.gvb_blk_3"), "4");
}

TEST_F(RasterLoading, AClientThatVanishesInTheMiddleOfItsTilesLeavesNoRaster) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&s));
  RasterWriter w(s);
  ASSERT_EQ(w.open(), 0);
  ASSERT_EQ(w.begin(1, description(64, 64, 1, 0, 0, 0)), 0);
  Image im(64, 64);
  im.valid.assign(im.valid.size(), true);
  auto tiles = tiles_of({im}, w.bands, RB_PIXEL_WORD(GVS_PIXEL_UCHAR, 0));
  // The first buffer goes and is stored; the client is gone before the second.
  raster_buf* buffer = nullptr;
  RB_init(&buffer, 1 << 20);
  for (size_t i = 0; i < 8; ++i) {
    GV_RASTILEINFO info{};
    info.band_id = tiles[i].band_id;
    info.pixel_word = tiles[i].pixel_word;
    info.row = tiles[i].row;
    info.column = tiles[i].column;
    info.data = reinterpret_cast<unsigned char*>(tiles[i].data.data());
    info.data_length = static_cast<int32_t>(tiles[i].data.size());
    RB_put_tile(buffer, &info, 1);
  }
  RB_send_buffer(buffer, s.channel);
  CH_flush(s.channel);
  EXPECT_EQ(s.next(), 0);
  RB_free(&buffer);
  s.close();
  EXPECT_NE(Children::get().wait(s.pid), -999);
  expect_nothing_stored();
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.images"), "0");
}

// A raster of 320 tiles of 4 KB: the tiles up to the first 1 MB are committed on the way, and
// a tile refused or failing in the middle of a later buffer ends the load with its status. A
// log filled by a trigger keeps the committed inserts: exactly the first 256 tiles, the commit
// coming right after the tile that reaches 1 MB, however the tiles travel to the database.
TEST_F(RasterLoading, ACommitComesAtTheTileThatReaches1MBAndAFailingTileEndsTheLoadWithItsStatus) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&s));
  const std::string blocks = "gvb.gvb_blk_" + std::to_string(kRasterColumn);
  sql("CREATE TABLE gvb.tile_log (row_nbr INTEGER, col_nbr INTEGER);"
      "CREATE FUNCTION gvb.log_tile() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN INSERT INTO gvb.tile_log VALUES (NEW.row_nbr, NEW.col_nbr); RETURN NEW; END$$;"
      "CREATE TRIGGER tile_log AFTER INSERT ON " + blocks + " FOR EACH ROW EXECUTE FUNCTION gvb.log_tile()");
  constexpr int32_t kSide = 64, kAcross = 20, kDown = 16, kFailing = 270;
  struct Case {
    const char* what;
    bool foreign_band;  // else the key of the first tile once more
    int32_t status;
  };
  const Case cases[] = {{"a band that is not the row's", true, -246}, {"a tile stored twice", false, -51}};
  for (const Case& c : cases) {
    sql("TRUNCATE gvb.tile_log");
    RasterWriter w(s);
    ASSERT_EQ(w.open(), 0);
    RASTERATTR attr = description(kSide * kAcross, kSide * kDown, 1, 0, 0, 0);
    attr.tile_width = attr.tile_height = kSide;
    ASSERT_EQ(w.begin(1, attr), 0) << c.what;
    const int32_t word = RB_PIXEL_WORD(GVS_PIXEL_UCHAR, 0), band = w.bands[0].rasterband_id;
    std::vector<RasterWriter::SentTile> tiles;
    for (int32_t k = 0; k < kAcross * kDown; ++k)
      tiles.push_back({band, k / kAcross, k % kAcross, 0, std::string(kSide * kSide, static_cast<char>(k)), word});
    if (c.foreign_band) tiles[kFailing].band_id = band + 1000;
    else tiles[kFailing].row = tiles[kFailing].column = 0;
    // 20 tiles a buffer: the failing tile is the eleventh of the fourteenth buffer of sixteen.
    EXPECT_EQ(w.send_tiles(tiles, 20), c.status) << c.what;
    EXPECT_EQ(s.status(), c.status) << c.what;
    c_delete(s, w.id);
    EXPECT_EQ(sql("SELECT count(*) FROM gvb.tile_log"), "256") << c.what;
    EXPECT_EQ(sql("SELECT count(*) FROM gvb.tile_log WHERE row_nbr * 20 + col_nbr < 256"), "256") << c.what;
    expect_nothing_stored();
    EXPECT_EQ(sql("SELECT count(*) FROM gvb.images"), "0");
  }
}

// Mosaics and pyramid rebuilds of a stored raster (GVB.IMAGES row 1), sent through SetRow.
class RasterRewrites : public RasterLoading {
 protected:
  static constexpr int32_t kWord = RB_PIXEL_WORD(GVS_PIXEL_UCHAR, 0);

  // The stored raster's tables as text: tiles by key with a digest of their data, the bands'
  // records without their dates, their auxiliary objects.
  std::string snapshot() {
    const std::string n = std::to_string(kRasterColumn);
    return sql("SELECT string_agg(concat_ws(',', rasterband_id, rrd_factor, row_nbr, col_nbr, md5(block_data)), ';' "
               "ORDER BY rasterband_id, rrd_factor, row_nbr, col_nbr) FROM gvb.gvb_blk_" + n) +
           "|" +
           sql("SELECT string_agg(concat_ws(',', rasterband_id, raster_id, band_flags, band_width, band_height, "
               "band_types, block_origin_x, block_origin_y, eminx, eminy, emaxx, emaxy), ';' ORDER BY rasterband_id) "
               "FROM gvb.gvb_bnd_" + n) +
           "|" +
           sql("SELECT string_agg(concat_ws(',', rasterband_id, type, md5(object)), ';' ORDER BY rasterband_id, type) "
               "FROM gvb.gvb_aux_" + n);
  }
  // Row 1 with its raster: the image at (100, 200) upwards, a pyramid of that level and method.
  void insert_image(Session& s, const Image& image, int32_t level, int32_t method, const std::string& colormap = "") {
    RasterWriter w(s);
    ASSERT_EQ(w.open(), 0);
    RASTERATTR attr = description(image.width, image.height, 1, 0, level, method);
    attr.colormap_length = static_cast<int32_t>(colormap.size());
    ASSERT_EQ(w.begin(1, attr, colormap), 0);
    ASSERT_EQ(w.send_tiles(tiles_of({image}, w.bands, kWord)), 0);
    ASSERT_EQ(s.status(), 0);
    c_delete(s, w.id);
  }
  // The description of a pyramid rebuilt alone: no image, the level and the method.
  static RASTERATTR pyramid_rebuild(int32_t level, int32_t method) {
    RASTERATTR a{};
    GVS_rasterattr_clear(&a);
    a.access_mode = 1;
    a.pyramid_set = 1;
    a.pyramid_level = level;
    a.pyramid_interpolation = method;
    return a;
  }
  // A mosaic description: the image's upper-left cell at (x, y).
  static RASTERATTR mosaic(const Image& image, double x, double y, int32_t level, int32_t method) {
    RASTERATTR a = description(image.width, image.height, 1, 0, level, method);
    a.mosaic_mode = 1;
    a.extent = {x, y - image.height + 1, x + image.width - 1, y};
    return a;
  }
  // The image's tiles placed at (column, row) of the raster's grid.
  static std::vector<RasterWriter::SentTile> placed(const Image& image, int32_t band, int32_t column, int32_t row) {
    RASTERBAND b{};
    b.rasterband_id = band;
    auto tiles = tiles_of({image}, {b}, kWord);
    for (auto& t : tiles) t.column += column, t.row += row;
    return tiles;
  }
  int32_t raster() { return std::stoi(sql("SELECT ras FROM gvb.images WHERE id = 1")); }
  // Level 0 and the pyramid levels of the raster equal the test's image and its resampling.
  void expect_levels(Session& s, const Image& image, int32_t levels, int method) {
    Image expected = image;
    for (int32_t level = 0; level <= levels; ++level) {
      if (level > 0) expected = resampled(expected, method);
      auto stored = read_level(s, raster(), level, 1, kWord, kTile * kTile);
      size_t tiles = 0;
      for (int32_t row = 0; row * kTile < expected.height; ++row)
        for (int32_t column = 0; column * kTile < expected.width; ++column) {
          bool any = false;
          const std::string want = tile_bytes(expected, column, row, kTile, &any);
          if (!any) continue;
          ++tiles;
          EXPECT_EQ(stored[std::make_pair(row, column)], want) << "level " << level << " tile " << row << "," << column;
        }
      EXPECT_EQ(stored.size(), tiles) << "level " << level;
    }
  }
  RASTERBAND stored_band() {
    RASTERBAND b{};
    const int32_t id = std::stoi(sql("SELECT min(rasterband_id) FROM gvb.gvb_bnd_" + std::to_string(kRasterColumn)));
    EXPECT_EQ(DB_rasterband_get_info_by_id(instance, nullptr, kRasterColumn, id, &b), 0);
    return b;
  }
};

// A picture of values seeded by `seed`, its cells valid where `valid` says.
Image picture(int32_t width, int32_t height, int seed, const std::function<bool(int32_t, int32_t)>& valid) {
  Image im(width, height);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      im.value[y * width + x] = (seed + x * 7 + y * 13) % 250;
      im.valid[y * width + x] = valid(x, y);
    }
  return im;
}

// The new image laid over the old at cell (dx, dy) of the union, whose corner is the old image's.
Image laid_over(const Image& old, const Image& fresh, int32_t dx, int32_t dy) {
  Image out(std::max(old.width, dx + fresh.width), std::max(old.height, dy + fresh.height));
  for (int32_t y = 0; y < out.height; ++y)
    for (int32_t x = 0; x < out.width; ++x) {
      const size_t k = size_t(y) * out.width + x;
      if (fresh.ok(x - dx, y - dy)) out.value[k] = fresh.at(x - dx, y - dy), out.valid[k] = true;
      else if (old.ok(x, y)) out.value[k] = old.at(x, y), out.valid[k] = true;
    }
  return out;
}

TEST_F(RasterRewrites, MosaicsMergeOverlappingAndDisjointImagesIntoTheStoredRaster) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&s));
  // 24 x 16 cells from (100, 215): tile (1, 1) is a checkerboard, the others full.
  const Image old = picture(24, 16, 10, [](int32_t x, int32_t y) { return x < 8 || y < 8 || x >= 16 || (x + y) % 2 == 0; });
  ASSERT_NO_FATAL_FAILURE(insert_image(s, old, 1, 1));

  // 16 x 16 cells from (108, 207), one tile right and down: its first tile is the other
  // checkerboard (the merged tile is full), its second misses every third column (filled from
  // the full stored tile), its last two lie below the old image.
  const Image fresh = picture(16, 16, 100, [](int32_t x, int32_t y) {
    if (x < 8 && y < 8) return (x + y) % 2 == 1;
    if (y < 8) return x % 3 != 0;
    return x != 12;
  });
  RasterWriter u(s);
  ASSERT_EQ(u.set_row(1), 0);
  ASSERT_EQ(u.begin(1, mosaic(fresh, 108, 207, 1, 2)), 0);
  ASSERT_EQ(u.bands.size(), 1u);
  ASSERT_EQ(u.send_tiles(placed(fresh, u.bands[0].rasterband_id, 1, 1), 2), 0);
  ASSERT_EQ(s.status(), 0);
  Image now = laid_over(old, fresh, 8, 8);
  RASTERBAND band = stored_band();
  EXPECT_EQ(band.band_width, 24);
  EXPECT_EQ(band.band_height, 24);
  EXPECT_EQ(band.extent.miny, 192);
  EXPECT_EQ(band.band_flags, (1 << 16) | 2);
  ASSERT_NO_FATAL_FAILURE(expect_levels(s, now, 1, 2));
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.gvb_blk_3 WHERE rasterband_id < 0"), "0") << "set-aside tiles dropped";
  // The band mask: every tile of the 3 x 3 grid but the lower-left one.
  raster_bitmap* mask = nullptr;
  int32_t across = 0, down = 0;
  ASSERT_EQ(DB_rasterband_get_bitmap_mask(instance, &band, &mask, &across, &down), 0);
  ASSERT_NE(mask, nullptr);
  for (int32_t r = 0; r < 3; ++r)
    for (int32_t c = 0; c < 3; ++c) EXPECT_EQ(GVS_raster_bitmap_test(mask, c, r) != 0, !(c == 0 && r == 2)) << r << c;
  GVS_raster_bitmap_destroy(mask, 1);

  // 8 x 8 cells from (132, 207): tile (4, 1), apart from every stored tile.
  const Image apart = picture(8, 8, 50, [](int32_t, int32_t) { return true; });
  ASSERT_EQ(u.set_row(1), 0);
  ASSERT_EQ(u.begin(1, mosaic(apart, 132, 207, 1, 2)), 0);
  ASSERT_EQ(u.send_tiles(placed(apart, u.bands[0].rasterband_id, 4, 1)), 0);
  ASSERT_EQ(s.status(), 0);
  now = laid_over(now, apart, 32, 8);
  EXPECT_EQ(stored_band().band_width, 40);
  ASSERT_NO_FATAL_FAILURE(expect_levels(s, now, 1, 2));
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.gvb_blk_3 WHERE rasterband_id < 0"), "0");
}

TEST_F(RasterRewrites, RefusedAndFailedMosaicsLeaveTheRasterAsItWas) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&s));
  const Image old = picture(16, 16, 10, [](int32_t x, int32_t y) { return x < 8 || y < 8 || (x + y) % 2 == 0; });
  ASSERT_NO_FATAL_FAILURE(insert_image(s, old, 1, 1));
  const std::string before = snapshot();
  const Image fresh = picture(16, 16, 100, [](int32_t x, int32_t y) { return (x + y) % 2 == 1; });

  const DescriptionCase refusals[] = {
      {"two bands", [](RASTERATTR& a) { a.band_count = 2; }, -303},
      {"another pixel type", [](RASTERATTR& a) { a.pixel_type = GVS_PIXEL_USHORT; }, -303},
      {"another cell width", [](RASTERATTR& a) { a.extent.maxx += 15; }, -303},
      {"another cell height", [](RASTERATTR& a) { a.extent.miny -= 30; }, -303},
      {"an image one cell wide", [](RASTERATTR& a) { a.image_width = 1, a.extent.maxx = a.extent.minx; }, -303},
  };
  RasterWriter u(s);
  for (const DescriptionCase& r : refusals) {
    ASSERT_EQ(u.set_row(1), 0);
    RASTERATTR attr = mosaic(fresh, 108, 207, 1, 1);
    r.change(attr);
    EXPECT_EQ(u.begin(1, attr), r.status) << r.what;
    EXPECT_EQ(s.status(), r.status) << r.what;
    EXPECT_EQ(snapshot(), before) << r.what;
  }
  sql("INSERT INTO gvb.images VALUES (2, NULL)");
  ASSERT_EQ(u.set_row(2), 0);
  EXPECT_EQ(u.begin(2, mosaic(fresh, 108, 207, 1, 1)), -229) << "a row without a raster";
  EXPECT_EQ(s.status(), -229);

  // A mosaic that stored tiles over stored ones (set aside) and grew the band, then ended in its
  // second buffer by the client's error, by a tile of a band that is not the raster's, or by a
  // tile outside the image's tiles (over a stored tile, which stays as it was).
  const struct {
    const char* what;
    int32_t band_id, column, row;  // of the second buffer's first tile; 0 keeps the tile's own
    bool client_error;
    int32_t status;
  } endings[] = {{"the client's error", 0, 0, 0, true, -51},
                 {"a foreign tile", 9999, 0, 0, false, -246},
                 {"a tile outside the image", 0, -1, -1, false, -295}};
  for (const auto& e : endings) {
    ASSERT_EQ(u.set_row(1), 0);
    ASSERT_EQ(u.begin(1, mosaic(fresh, 108, 207, 1, 1)), 0);
    auto tiles = placed(fresh, u.bands[0].rasterband_id, 1, 1);
    ASSERT_EQ(tiles.size(), 4u);
    raster_buf* buffer = nullptr;
    RB_init(&buffer, 1 << 20);
    for (int part = 0; part < 2; ++part) {
      RB_reset(buffer);
      for (int i = 2 * part; i < 2 * part + 2; ++i) {
        const bool changed = i == 2;
        GV_RASTILEINFO info{};
        info.band_id = changed && e.band_id ? e.band_id : tiles[i].band_id;
        info.pixel_word = kWord;
        info.row = changed && e.row ? tiles[i].row + e.row : tiles[i].row;
        info.column = changed && e.column ? tiles[i].column + e.column : tiles[i].column;
        info.data = reinterpret_cast<unsigned char*>(tiles[i].data.data());
        info.data_length = static_cast<int32_t>(tiles[i].data.size());
        RB_put_tile(buffer, &info, 1);
      }
      if (part == 1 && e.client_error) RB_set_error(buffer, -51);
      if (part == 1) RB_set_last(buffer);
      RB_send_buffer(buffer, s.channel);
      CH_flush(s.channel);
      if (part == 0) {
        EXPECT_EQ(s.next(), 0);
      }
    }
    RB_free(&buffer);
    EXPECT_EQ(s.status(), e.status) << e.what;
    EXPECT_EQ(snapshot(), before) << e.what;
  }
  ASSERT_NO_FATAL_FAILURE(expect_levels(s, old, 1, 1));
}

TEST_F(RasterRewrites, APyramidRebuildReplacesTheLevelsAndAColourMapBandRefusesMethod2AndMosaics) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&s));
  const Image base = picture(32, 16, 3, [](int32_t x, int32_t y) { return (x * y) % 5 != 1; });
  ASSERT_NO_FATAL_FAILURE(insert_image(s, base, 1, 1));
  RASTERATTR rebuild = pyramid_rebuild(2, 3);
  RasterWriter u(s);
  ASSERT_EQ(u.set_row(1), 0);
  ASSERT_EQ(u.describe(1, rebuild), 0);  // no band list: the rebuild's status
  ASSERT_EQ(s.status(), 0);
  EXPECT_EQ(stored_band().band_flags, (2 << 16) | 3);
  ASSERT_NO_FATAL_FAILURE(expect_levels(s, base, 2, 3));
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.gvb_blk_3 WHERE rasterband_id < 0"), "0") << "the old pyramid dropped";

  // A raster with a colour map: method 2 is refused and the raster stays as it was.
  sql("DELETE FROM gvb.images");
  const Image indexed = picture(16, 16, 3, [](int32_t, int32_t) { return true; });
  ASSERT_NO_FATAL_FAILURE(insert_image(s, indexed, 1, 1, std::string(768, '\x07')));
  const std::string before = snapshot();
  rebuild.pyramid_interpolation = 2;
  ASSERT_EQ(u.set_row(1), 0);
  EXPECT_EQ(u.describe(1, rebuild), -66);
  EXPECT_EQ(s.status(), -66);
  EXPECT_EQ(snapshot(), before);
  // Nor does such a raster take a mosaic.
  ASSERT_EQ(u.set_row(1), 0);
  EXPECT_EQ(u.begin(1, mosaic(indexed, 108, 207, 0, 0)), -303);
  EXPECT_EQ(s.status(), -303);
  EXPECT_EQ(snapshot(), before);
}

// A stored band whose tile size no tile can have (its table's owner may store any) is refused
// by a pyramid rebuild and by a mosaic with -66 before anything is sized by it or divided by it,
// and the server serves on.
TEST_F(RasterRewrites, AStoredBandOfAnImpossibleTileSizeIsRefusedByRebuildsAndMosaics) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&s));
  const Image base = picture(16, 16, 3, [](int32_t, int32_t) { return true; });
  ASSERT_NO_FATAL_FAILURE(insert_image(s, base, 1, 1));
  const std::string bands = "gvb.gvb_bnd_" + std::to_string(kRasterColumn);
  const RASTERATTR rebuild = pyramid_rebuild(1, 1);
  RasterWriter u(s);
  for (const char* size : {"block_width = 0", "block_width = 100000, block_height = 100000"}) {
    SCOPED_TRACE(size);
    sql("UPDATE " + bands + " SET " + size);
    const std::string before = snapshot();
    ASSERT_EQ(u.set_row(1), 0);
    EXPECT_EQ(u.describe(1, rebuild), GVB_INVALID_PARAM_VALUE);
    EXPECT_EQ(s.status(), GVB_INVALID_PARAM_VALUE);
    ASSERT_EQ(u.set_row(1), 0);
    EXPECT_EQ(u.begin(1, mosaic(base, 108, 207, 1, 1)), GVB_INVALID_PARAM_VALUE);
    EXPECT_EQ(s.status(), GVB_INVALID_PARAM_VALUE);
    EXPECT_EQ(snapshot(), before);
    sql("UPDATE " + bands + " SET block_width = " + std::to_string(kTile) + ", block_height = " + std::to_string(kTile));
  }
  ASSERT_EQ(u.set_row(1), 0);
  ASSERT_EQ(u.describe(1, rebuild), 0) << "the server serves on";
  EXPECT_EQ(s.status(), 0);
}

// GVB.IMAGES multiversioned: an update in a state gives the row's new version a raster of its
// own, and the base row keeps its raster.
TEST_F(RasterRewrites, AnUpdateInAStateGivesTheNewVersionARasterOfItsOwn) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&s));
  const Image old = picture(16, 16, 10, [](int32_t, int32_t) { return true; });
  ASSERT_NO_FATAL_FAILURE(insert_image(s, old, 0, 0));
  const int32_t base_raster = raster();
  // Versioned as a table whose raster column came after: the versions keep its raster ids.
  sql("UPDATE gvb.table_registry SET object_flags = 9 WHERE registration_id = 1");
  REGISTRATION r{};
  r.registration_id = 1;
  std::snprintf(r.database_name, sizeof r.database_name, "%s", svrsys_test::upper(database).c_str());
  std::snprintf(r.owner, sizeof r.owner, "GVB");
  std::snprintf(r.table_name, sizeof r.table_name, "IMAGES");
  std::snprintf(r.rowid_column, sizeof r.rowid_column, "ID");
  r.object_flags = 9;
  r.minimum_id = 1;
  r.privileges = -1;
  ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 1), 0) << db_instance_xerr()->message;
  sql("UPDATE gvb.table_registry SET object_flags = 73 WHERE registration_id = 1");
  ASSERT_EQ(registry_init(segment, instance), 0);

  Session v;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&v));
  STATE record{};
  v.start(CH_CMD_StateCreate).put(0);
  CH_write_state(v.channel, &record);
  ASSERT_EQ(v.done(), 0);
  STATE created{};
  ASSERT_EQ(CH_read_state(v.channel, &created), 0);
  std::free(created.lineage);
  RasterWriter u(v);
  ASSERT_EQ(v.create_stream(&u.id), 0);
  ASSERT_EQ(v.start(CH_CMD_StreamSetState).put(u.id).put(created.state_id).put(0).put(0).done(), 0);
  ASSERT_EQ(u.set_row(1), 0);
  const Image fresh = picture(16, 16, 90, [](int32_t, int32_t) { return true; });
  ASSERT_EQ(u.begin(1, description(16, 16, 1, 0, 0, 0)), 0);
  ASSERT_EQ(u.send_tiles(tiles_of({fresh}, u.bands, kWord)), 0);
  ASSERT_EQ(v.status(), 0);
  EXPECT_EQ(raster(), base_raster) << "the base row is as it was";
  const std::string version = sql("SELECT ras FROM gvb.a1 WHERE id = 1 AND gvb_state_id = " +
                                  std::to_string(created.state_id));
  ASSERT_FALSE(version.empty());
  EXPECT_NE(version, std::to_string(base_raster));
  auto stored = read_level(s, std::stoi(version), 0, 1, kWord, kTile * kTile);
  ASSERT_EQ(stored.size(), 4u);
  bool any = false;
  EXPECT_EQ(stored[std::make_pair(1, 1)], tile_bytes(fresh, 1, 1, kTile, &any));
  stored = read_level(s, base_raster, 0, 1, kWord, kTile * kTile);
  EXPECT_EQ(stored[std::make_pair(1, 1)], tile_bytes(old, 1, 1, kTile, &any));
}

}  // namespace
