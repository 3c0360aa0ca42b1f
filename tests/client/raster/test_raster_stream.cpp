// The raster calls of streams: raster constraints and their refusals; the entry points published
// by the raster client alone; and, through real servers on the private cluster, rasters written
// by a caller's scanlines (every pixel type, deflated or not, with and without a mask) and read
// back tile by tile bit for bit, their edge masks, tile orders, missing tiles, tile ranges, the
// refusals of reads and writes, and the raster attribute a fetched row fills.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "client/core/direct_fixture.h"
#include "client/raster/raster_client_fixture.h"

namespace {

// Stream statuses the raster calls share with the other stream calls.
constexpr int kFinished = -4, kTileRangeOutside = -58, kOutOfSequence = -113, kWrongColumnType = -114,
              kNullValue = -1004, kIncompleteRaster = -41;

// ---- raster constraints ----

struct ConstraintCase {
  const char* what;
  std::function<int(GV_RASCONSTRAINT*)> call;
  // The expected return. Any value but 0 also asks that the call leave the record byte for byte as
  // it was.
  int status;
};

// The four accepted calls run first and fill the record, so the refusals after them have real
// settings to damage. The values read back after the loop are therefore those of the accepted
// cases, which makes the order of the table matter.
TEST(RasterConstraint, EachCallChecksItsRecordAndValuesAndARefusalChangesNothing) {
  GV_RASCONSTRAINT* k = nullptr;
  EXPECT_EQ(GV_rasconstraint_create(&k), GVB_NOT_STARTED);  // no connection in the process
  GV_CONNECTION* keeper = raster_test::make_connection();
  EXPECT_EQ(GV_rasconstraint_create(nullptr), GVB_INVALID_POINTER);
  ASSERT_EQ(GV_rasconstraint_create(&k), 0);
  EXPECT_EQ(std::string(k->tag, 3), "FtR");
  EXPECT_EQ(k->num_bands, -1);
  EXPECT_EQ(k->interleave, 2);
  EXPECT_EQ(k->level, 0);
  EXPECT_EQ(k->envelope_flag, 0);

  // The lambdas capture these arrays by reference and run only in the loop below, so the arrays
  // must keep these values until it ends.
  int32_t good[] = {3, 1}, repeated[] = {1, 2, 1}, zero[] = {1, 0};
  const ConstraintCase cases[] = {
      {"bands", [&](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_bands(r, 2, good); }, 0},
      {"level 2", [](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_level(r, 2); }, 0},
      {"interleave 0", [](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_interleave(r, 0); }, 0},
      {"envelope", [](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_envelope(r, 1, 2, 3, 4); }, 0},
      {"bands without a list", [](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_bands(r, 2, nullptr); }, -65},
      {"no bands", [&](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_bands(r, 0, good); }, -66},
      {"band count -1", [&](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_bands(r, -1, good); }, -66},
      {"band number 0", [&](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_bands(r, 2, zero); }, -66},
      {"band given twice", [&](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_bands(r, 3, repeated); }, -258},
      {"level -1", [](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_level(r, -1); }, -66},
      {"interleave 1", [](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_interleave(r, 1); }, -66},
      {"interleave 3", [](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_interleave(r, 3); }, -66},
      {"interleave -1", [](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_interleave(r, -1); }, -66},
      {"negative column", [](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_envelope(r, -1, 0, 1, 1); }, -66},
      {"negative row", [](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_envelope(r, 0, -1, 1, 1); }, -66},
      {"last column first", [](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_envelope(r, 2, 0, 1, 1); }, -66},
      {"last row first", [](GV_RASCONSTRAINT* r) { return GV_rasconstraint_set_envelope(r, 0, 2, 1, 1); }, -66},
  };
  // Zero-filled, so it has no tag. Each case expects -262 for it, even a case whose own values are
  // bad, which means the record has to be checked before the arguments.
  GV_RASCONSTRAINT untagged{};
  for (const auto& c : cases) {
    // A copy of the struct alone: the band list is compared by its pointer, not by the numbers
    // behind it. A refusal that replaced the list would show here; one that wrote into it in place
    // would show only in the band checks after the loop.
    const GV_RASCONSTRAINT before = *k;
    EXPECT_EQ(c.call(k), c.status) << c.what;
    if (c.status != 0) {
      EXPECT_EQ(std::memcmp(&before, k, sizeof before), 0) << c.what;
    }
    EXPECT_EQ(c.call(&untagged), -262) << c.what;
    EXPECT_EQ(c.call(nullptr), -262) << c.what;
  }
  good[0] = 7;  // the record keeps a copy
  // Asserted rather than expected, because the two reads of the list below need at least two
  // entries.
  ASSERT_EQ(k->num_bands, 2);
  EXPECT_EQ(k->bands[0], 3);
  EXPECT_EQ(k->bands[1], 1);
  EXPECT_EQ(k->level, 2);
  EXPECT_EQ(k->interleave, 0);
  EXPECT_EQ(k->envelope_flag, 1);
  // Fixes the argument order of the envelope call: first column, first row, last column, last row.
  EXPECT_EQ(std::make_tuple(k->min_column, k->min_row, k->max_column, k->max_row), std::make_tuple(1, 2, 3, 4));

  // Reset tells a null pointer (-65) from a record without its tag (-262), while the setters above
  // answer -262 for both.
  EXPECT_EQ(GV_rasconstraint_reset(nullptr), -65);
  EXPECT_EQ(GV_rasconstraint_reset(&untagged), -262);
  ASSERT_EQ(GV_rasconstraint_reset(k), 0);
  EXPECT_EQ(std::make_tuple(k->level, k->num_bands, k->envelope_flag, k->interleave), std::make_tuple(0, -1, 0, 2));
  // Reset must drop the band list along with the count of -1, or a later use could find a list
  // that no count describes.
  EXPECT_EQ(k->bands, nullptr);
  GV_rasconstraint_free(k);
  GV_rasconstraint_free(nullptr);
  GV_connection_free(keeper);
}

// ---- who publishes the entry points ----

TEST(RasterStreamEntryPoints, OnlyTheRasterClientPublishesThem) {
  // With RTLD_NOLOAD dlopen gives a handle only if the library is already in the process, so the
  // test looks at the copies it was linked with and loads nothing new. Each handle still counts as
  // a reference, hence the dlclose calls at the end.
  void* core = dlopen(GVB_CLIENT_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  void* tile = dlopen(GVB_TILE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(core, nullptr) << dlerror();
  ASSERT_NE(tile, nullptr) << dlerror();
  for (const char* name :
       {"GV_stream_set_raster_constraint", "GV_stream_query_raster_tile", "GV_stream_get_raster",
        "GV_stream_get_raster_tile", "GV_stream_last_inserted_raster_id", "GV_rasconstraint_create",
        "GV_rasconstraint_reset", "GV_rasconstraint_free", "GV_rasconstraint_set_bands", "GV_rasconstraint_set_level",
        "GV_rasconstraint_set_interleave", "GV_rasconstraint_set_envelope"}) {
    // A lookup through a handle also searches the libraries that one depends on. A null here thus
    // clears the core client and its dependencies, and the next line may find the name in the
    // raster client or below it.
    EXPECT_EQ(dlsym(core, name), nullptr) << name;
    EXPECT_NE(dlsym(tile, name), nullptr) << name;
  }
  // The record's initializer stays reachable through the core handle, which also proves that the
  // nulls above don't come from a handle that finds nothing.
  EXPECT_NE(dlsym(core, "GVS_initialize_rasconstraint"), nullptr);
  dlclose(core);
  dlclose(tile);
}

// ---- rasters through real servers ----

// An image the test writes: per band and row its scanline bytes and the validity of its pixels.
struct Image {
  // The depth is in bits per pixel, not bytes, and may be less than 8.
  int32_t width, height, bands, depth;
  bool masked;
  std::vector<std::vector<unsigned char>> lines;  // band * height + row
  // Decides validity by a formula, so the source that writes the mask and the comparison that
  // reads it back need no shared table. Besides the blank corner of band 0, about one pixel in
  // eleven is invalid: for band 1, x 3, y 0 the sum is 21 + 0 + 1 = 22, a multiple of 11.
  bool valid(int32_t band, int32_t x, int32_t y) const {
    if (!masked) return true;
    if (band == 0 && x < 16 && y < 8) return false;  // one whole tile without a valid pixel
    return (x * 7 + y * 3 + band) % 11 != 0;
  }
  // The pixel type holds the depth above its three lowest bits: 8 gives 1 bit, 32 gives 4, and 64
  // and 65 both give 8. Types that differ only in the low bits share a depth but get different
  // pixels, since the seed uses the whole type.
  Image(int32_t w, int32_t h, int32_t n, int32_t pixel_type, bool mask)
      : width(w), height(h), bands(n), depth(pixel_type >> 3), masked(mask) {
    // A fixed seed makes the same image on each run, so a failure can be repeated. The arithmetic
    // is unsigned, so its overflow wraps by definition.
    uint32_t seed = 12345u + static_cast<uint32_t>(pixel_type);
    // Rounded up to whole bytes: 37 pixels of 1 bit take (37 + 7) / 8 = 5 bytes. The unused bits
    // at the end of such a line get random values too, and the comparison must not look at them.
    const size_t bytes = (size_t(w) * depth + 7) / 8;
    for (int32_t i = 0; i < n * h; ++i) {
      std::vector<unsigned char> line(bytes);
      for (auto& byte : line) byte = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 16);
      lines.push_back(line);
    }
  }
};

// Reads up to 64 bits, highest bit of each byte first: from the byte 0xA0, three bits at 0 give
// binary 101, or 5. Pixels of several bytes are joined in stored order, not as machine numbers,
// which serves for equality as long as both sides go through this function.
uint64_t bits_at(const unsigned char* data, int64_t first, int32_t count) {
  uint64_t v = 0;
  for (int32_t k = 0; k < count; ++k) v = (v << 1) | ((data[(first + k) >> 3] >> (7 - ((first + k) & 7))) & 1u);
  return v;
}
// Only turns bits on, so the caller has to start from zeros. Bit 9 is 0x40 in byte 1, the same
// order that bits_at reads.
void set_bit(std::vector<unsigned char>& bits, int64_t at) { bits[at >> 3] |= static_cast<unsigned char>(0x80 >> (at & 7)); }

// The caller's pixel source: `per_call` scanlines a call, masks of the delivered pixels.
struct Source {
  // A reference: the image must outlive the source.
  const Image& image;
  int32_t per_call;
  // Counts lines over the whole image, not per band; a negative value means no early end.
  int32_t stop_after_lines = -1;  // the image ends early
  // The position carries over from call to call, so a source serves one write; a second write
  // needs a new one.
  int32_t band = 0, row = 0, given = 0;
  // These own the bytes whose addresses the callback hands out. The next call overwrites them, so
  // the pointers hold only until then.
  std::vector<unsigned char> chunk, mask;
  Source(const Image& i, int32_t n) : image(i), per_call(n) {}
  // Static so that it fits a plain function pointer; the source comes back through the first
  // argument. Each call delivers lines of a single band, bands in order and rows from the top.
  static int next(void* self, unsigned char** pixels, int32_t* length, unsigned char** mask, int32_t* mask_length) {
    auto* s = static_cast<Source*>(self);
    const Image& img = s->image;
    *length = 0;
    // The end is told by a length of 0 together with status 0. An image cut short ends the same
    // way, so it's left to the client to notice that lines are lacking.
    if (s->band >= img.bands || (s->stop_after_lines >= 0 && s->given >= s->stop_after_lines)) return 0;
    // A chunk stops at the end of its band: with 23 rows and 3 lines a call, the eighth call gives
    // 23 - 21 = 2 lines.
    const int32_t n = std::min(s->per_call, img.height - s->row);
    s->chunk.clear();
    // Mask bits run on from line to line without padding, while each pixel line starts on a byte.
    // Three lines of 37 pixels need 111 bits, so 14 bytes. Assigning zeros also wipes the mask of
    // the previous chunk.
    s->mask.assign((size_t(n) * img.width + 7) / 8, 0);
    for (int32_t k = 0; k < n; ++k) {
      const auto& line = img.lines[size_t(s->band) * img.height + s->row + k];
      s->chunk.insert(s->chunk.end(), line.begin(), line.end());
      for (int32_t x = 0; x < img.width; ++x)
        if (img.valid(s->band, x, s->row + k)) set_bit(s->mask, int64_t{k} * img.width + x);
    }
    s->given += n;
    // Moves on only after the chunk is filled, because the loop above still needs the old band and
    // row.
    if ((s->row += n) == img.height) s->row = 0, ++s->band;
    *pixels = s->chunk.data();
    *length = static_cast<int32_t>(s->chunk.size());
    *mask = img.masked ? s->mask.data() : nullptr;
    *mask_length = img.masked ? static_cast<int32_t>(s->mask.size()) : 0;
    return 0;
  }
};

// A tile copied out of the client's record, which is reused for the next one. The data holds the
// pixels, followed by the mask when the tile has one, and is empty for a tile that isn't stored.
struct Tile {
  int32_t band_id, row, column, level;
  std::vector<unsigned char> data;
};

// The raster id stays 0 when the write fails or the row has no raster.
struct Written {
  int32_t status = 1, raster_id = 0;
};

// Gives each test a connection and a table IMAGES whose column RAS is a raster column. The helpers
// insert one row, read its tiles back and look up its band ids. They use EXPECT because ASSERT
// can't be used in a function that returns a value.
class RasterStreams : public client_test::DirectInstance {
 protected:
  GV_CONNECTION* c = nullptr;
  // The id of the raster column, which also ends the names of its tables, such as gvb_blk_ and
  // gvb_ras_.
  int32_t column = 0;
  // The ID for the next row. A failed insert uses one up as well once its statement was accepted,
  // so tests that follow failures find their row at next_id - 1.
  int32_t next_id = 1;

  void SetUp() override {
    DirectInstance::SetUp();
    // A fatal failure in the base only leaves the base's own function; without this return the
    // setup would go on with no server.
    if (HasFatalFailure()) return;
    sql("INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'RAS_STORAGE', ''); CREATE TABLE gvb.images (id INTEGER)");
    GV_ERROR error{};
    ASSERT_EQ(GV_connection_create(nullptr, direct().c_str(), nullptr, admin_user().c_str(), password().c_str(),
                                   &error, &c),
              0)
        << error.error_text << " " << error.dbms_text;
    ASSERT_EQ(GV_connection_set_transaction_autocommit(c, 1), 0);  // each row committed as it goes
    GV_RASCOLINFO* r = nullptr;
    ASSERT_EQ(GV_rascolinfo_create(&r), 0);
    ASSERT_EQ(GV_rascolinfo_set_raster_column(r, "IMAGES", "RAS"), 0);
    ASSERT_EQ(GV_rastercolumn_create(c, r), 0);
    // The record is read back because the id is assigned at creation by the server; the same
    // record serves for both steps.
    ASSERT_EQ(GV_rastercolumn_get_info_by_name(c, "IMAGES", "RAS", r), 0);
    ASSERT_EQ(GV_rascolinfo_get_id(r, &column), 0);
    GV_rascolinfo_free(r);
  }
  void TearDown() override {
    // Null when the setup stopped early. The connection is closed before the base tears its
    // instance down.
    if (c) GV_connection_free(c);
    DirectInstance::TearDown();
  }

  // Builds an attribute for writing, which the caller frees. Pyramids are off and the compression
  // and mask modes are set even when they're 0.
  static GV_RASTERATTR* attribute(int32_t pixel_type, int32_t width, int32_t height, int32_t bands, int32_t tile_w,
                                  int32_t tile_h, int32_t compression = 0, bool masked = false) {
    GV_RASTERATTR* a = nullptr;
    EXPECT_EQ(GV_rasterattr_create(&a, 1), 0);
    EXPECT_EQ(GV_rasterattr_set_image_size(a, width, height, bands), 0);
    EXPECT_EQ(GV_rasterattr_set_tile_size(a, tile_w, tile_h), 0);
    EXPECT_EQ(GV_rasterattr_set_pixel_type(a, pixel_type), 0);
    EXPECT_EQ(GV_rasterattr_set_compression_type(a, compression), 0);
    EXPECT_EQ(GV_rasterattr_set_mask_mode(a, masked ? 1 : 0), 0);
    EXPECT_EQ(GV_rasterattr_set_pyramid_info(a, 0, 0, 0), 0);
    // The extent runs from the centre of the first cell to that of the last, hence the - 1: 300
    // columns give 1000 to 1299, a cell of one unit.
    GV_ENVELOPE extent{1000, 2000, 1000.0 + width - 1, 2000.0 + height - 1};
    EXPECT_EQ(GV_rasterattr_set_extent(a, &extent), 0);
    return a;
  }

  // One row (ID, RAS) inserted with the attribute's raster (null: RAS NULL) on a stream.
  Written insert(GV_STREAM* s, GV_RASTERATTR* a, Source* source) {
    Written w;
    const char* columns[] = {"ID", "RAS"};
    // Leaves before an ID is taken, so a refused statement doesn't move next_id.
    if ((w.status = GV_stream_insert_table(s, "IMAGES", 2, columns)) != 0) return w;
    int32_t id = next_id++;
    // Indicator 2 marks a value that is present and 1 a NULL. These locals are bound by address
    // and stay in scope through the execute below.
    int16_t id_indicator = 2, raster_indicator = a ? 2 : 1;
    GV_stream_bind_input_column(s, 1, &id, &id_indicator);
    GV_stream_bind_input_column(s, 2, a, &raster_indicator);
    if (a && source) GV_rasterattr_set_callback(a, &Source::next, source);
    int32_t before = 0;
    if (a) {
      // Before the execute the stream has no raster to name, so an id left from elsewhere would
      // show here.
      EXPECT_EQ(GV_stream_last_inserted_raster_id(s, &before), GVS_RASTER_NOT_PRESENT);
    }
    // On failure the status is returned as it is and the id is not asked for.
    if ((w.status = GV_stream_execute(s)) != 0) return w;
    if (a) {
      EXPECT_EQ(GV_stream_last_inserted_raster_id(s, &w.raster_id), 0);
    }
    // The null pointer is refused even when there is nothing else to object to, with or without a
    // raster in the row.
    EXPECT_EQ(GV_stream_last_inserted_raster_id(s, nullptr), GVB_INVALID_POINTER);
    return w;
  }
  Written insert(GV_RASTERATTR* a, Source* source) {
    GV_STREAM* s = nullptr;
    EXPECT_EQ(GV_stream_create(c, &s), 0);
    const Written w = insert(s, a, source);
    // Freed after a failed write too, so each insert of this form starts from a new stream.
    GV_stream_free(s);
    return w;
  }

  // A query of row id's ID and RAS on a new stream, its row fetched.
  GV_STREAM* fetched_row(int32_t id, int16_t count = 2) {
    GV_STREAM* s = nullptr;
    EXPECT_EQ(GV_stream_create(c, &s), 0);
    // Both names are listed, but the query takes only the first `count` of them: 1 selects ID
    // alone and leaves the row without a raster column.
    const char* columns[] = {"ID", "RAS"};
    // The construct takes pointers to writable text, so the name is an array here and not a
    // literal. The table, the list and the condition must all live until the query call returns.
    char table[] = "IMAGES";
    char* tables[] = {table};
    std::string where = "ID = " + std::to_string(id);
    GV_SQL_CONSTRUCT construct{1, tables, where.data()};
    EXPECT_EQ(GV_stream_query(s, count, columns, &construct), 0);
    EXPECT_EQ(GV_stream_execute(s), 0);
    EXPECT_EQ(GV_stream_query_raster_tile(s, nullptr), kOutOfSequence);  // no row yet
    EXPECT_EQ(GV_stream_fetch(s), 0);
    return s;
  }

  // Every tile of row id's raster in the constraint's order, and the attribute the row fills.
  std::vector<Tile> tiles(int32_t id, const GV_RASCONSTRAINT* k, GV_RASTERATTR* read = nullptr, int* status = nullptr) {
    GV_STREAM* s = fetched_row(id);
    std::vector<Tile> out;
    // The attribute is read before the tile query starts, while the fetched row is current.
    if (read) {
      EXPECT_EQ(GV_stream_get_raster(s, 2, read), 0);
    }
    const int rc = GV_stream_query_raster_tile(s, k);
    // A caller that passes a status expects a refusal and checks it itself; otherwise a refusal is
    // a failure here. Either way a refused query returns no tiles.
    if (status) {
      *status = rc;
    } else {
      EXPECT_EQ(rc, 0);
    }
    GV_RASTILEINFO* t = nullptr;
    EXPECT_EQ(GV_rastileinfo_create(&t), 0);
    // The bound keeps a server that never reports the end from hanging the test.
    for (int n = 0; rc == 0 && n < 10000; ++n) {
      const int got = GV_stream_get_raster_tile(s, t);
      if (got == kFinished) break;
      EXPECT_EQ(got, 0);
      if (got != 0) break;
      out.push_back({t->band_id, t->row, t->column, t->level, std::vector<unsigned char>(t->data, t->data + t->data_length)});
    }
    if (rc == 0) {
      // The end is reported once; a further call finds no tile query open.
      EXPECT_EQ(GV_stream_get_raster_tile(s, t), kOutOfSequence);  // the query ended
    }
    GV_rastileinfo_free(t);
    GV_stream_free(s);
    return out;
  }

  // Band ids of the raster by band number.
  std::vector<int32_t> band_ids(int32_t raster_id) {
    GV_RASTERINFO* r = nullptr;
    EXPECT_EQ(GV_rasterinfo_create(&r), 0);
    // The two ids are put straight into the record, which is enough to ask for the bands without
    // reading the raster first.
    r->raster_id = raster_id;
    r->rastercolumn_id = column;
    GV_RASBANDINFO** list = nullptr;
    int32_t count = 0;
    EXPECT_EQ(GV_raster_get_bands(c, r, &list, &count), 0);
    std::vector<std::pair<int32_t, int32_t>> numbered;
    // The number comes first in the pair so that the sort goes by it: the id at index 0 then
    // belongs to band 1, whatever order the server lists them in.
    for (int32_t i = 0; i < count; ++i) numbered.emplace_back(list[i]->band.band_number, list[i]->band.rasterband_id);
    std::sort(numbered.begin(), numbered.end());
    GV_rasterband_free_info_list(count, list);
    GV_rasterinfo_free(r);
    std::vector<int32_t> ids;
    for (auto [number, band] : numbered) ids.push_back(band);
    return ids;
  }
};

// Compares the tiles read back with the image, pixel by pixel and mask bit by mask bit.
void expect_image(const Image& img, const std::vector<int32_t>& ids, const std::vector<Tile>& got, int32_t tw,
                  int32_t th, const std::string& what) {
  // Keyed by place, so the order of the tiles doesn't matter here. The pointers lead into `got`,
  // which must not change meanwhile.
  std::map<std::tuple<int32_t, int32_t, int32_t>, const Tile*> at;
  for (const Tile& t : got) at[{t.band_id, t.row, t.column}] = &t;
  // Rounded up so that a partial tile counts: 37 x 23 pixels in 16 x 8 tiles make 3 across and 3
  // down.
  const int32_t across = (img.width + tw - 1) / tw, down = (img.height + th - 1) / th;
  ASSERT_EQ(got.size(), size_t(across) * down * img.bands) << what;
  // Rows inside a tile are not padded. A 16 x 8 tile of 1-bit pixels has 128 bits, so 16 bytes of
  // pixels, and its mask takes another 16.
  const int64_t data_bytes = (int64_t{tw} * th * img.depth + 7) / 8, mask_bytes = (int64_t{tw} * th + 7) / 8;
  int mismatches = 0;
  for (int32_t b = 0; b < img.bands; ++b)
    for (int32_t r = 0; r < down; ++r)
      for (int32_t col = 0; col < across; ++col) {
        // A place without a tile gets a null entry from the map, which the next line catches. With
        // the count checked above, this also finds a tile sent twice in place of another.
        const Tile* t = at[{ids[b], r, col}];
        ASSERT_NE(t, nullptr) << what;
        const int64_t n = static_cast<int64_t>(t->data.size());
        // The length alone tells the three forms apart: no data, pixels only, or pixels and mask.
        ASSERT_TRUE(n == 0 || n == data_bytes || n == data_bytes + mask_bytes) << what << " length " << n;
        for (int32_t y = 0; y < th; ++y)
          for (int32_t x = 0; x < tw; ++x) {
            const int32_t gx = col * tw + x, gy = r * th + y;
            // Edge tiles reach past the image; their cells out there must be marked invalid, even
            // when the image itself has no mask.
            const bool inside = gx < img.width && gy < img.height;
            const bool valid = inside && img.valid(b, gx, gy);
            const int64_t place = int64_t{y} * tw + x;
            // Without a mask the length decides for the whole tile: pixels alone mean that each
            // cell is valid, no data that none is. An empty tile thus passes only where the image
            // has no valid pixel.
            const bool marked = n == data_bytes + mask_bytes ? bits_at(t->data.data() + data_bytes, place, 1) == 1
                                                             : n == data_bytes;
            if (marked != valid) ++mismatches;
            // The value of an invalid pixel is not compared. The two offsets differ because a tile
            // is packed without gaps, while a scanline starts at a byte of its own.
            if (valid && n > 0 &&
                bits_at(t->data.data(), place * img.depth, img.depth) !=
                    bits_at(img.lines[size_t(b) * img.height + gy].data(), int64_t{gx} * img.depth, img.depth))
              ++mismatches;
          }
      }
  // Counted and reported once per image, since a single misplaced tile would otherwise print a
  // failure for each of its pixels.
  EXPECT_EQ(mismatches, 0) << what;
}

TEST_F(RasterStreams, EveryPixelTypeIsWrittenByScanlinesAndReadBackBitForBit) {
  // Forty rasters in one table, two bands each. At 37 x 23 in 16 x 8 tiles the last column of
  // tiles is 5 pixels wide and the last row 7 high, so both edges are narrowed.
  for (int32_t type : {8, 32, 64, 65, 128, 129, 256, 257, 258, 512})
    for (int32_t compression : {0, 1})
      for (bool masked : {false, true}) {
        const std::string what = "type " + std::to_string(type) + " compression " + std::to_string(compression) +
                                 (masked ? " masked" : "");
        Image img(37, 23, 2, type, masked);
        // Pixels narrower than a byte go one line a call, since two at once are refused. Three
        // lines a call don't divide the tile height of 8, so chunks cross tile rows.
        Source source(img, img.depth < 8 ? 1 : 3);
        GV_RASTERATTR* a = attribute(type, 37, 23, 2, 16, 8, compression, masked);
        const Written w = insert(a, &source);
        ASSERT_EQ(w.status, 0) << what;
        ASSERT_GT(w.raster_id, 0) << what;
        GV_rasterattr_free(a);
        const std::vector<Tile> got = tiles(next_id - 1, nullptr);
        expect_image(img, band_ids(w.raster_id), got, 16, 8, what);
      }
}

TEST_F(RasterStreams, AnImageCutIntoTilesCarriesMasksOnItsNarrowedEdgeTiles) {
  Image img(300, 200, 1, 64, false);
  Source source(img, 5);
  GV_RASTERATTR* a = attribute(64, 300, 200, 1, 128, 128);
  const Written w = insert(a, &source);
  ASSERT_EQ(w.status, 0);
  GV_rasterattr_free(a);
  const std::vector<Tile> got = tiles(1, nullptr);
  ASSERT_EQ(got.size(), 6u);  // 3 x 2 tiles a band
  // One byte a pixel and one mask bit a pixel: 16384 and 2048 bytes.
  const int64_t data = 128 * 128, mask = 128 * 128 / 8;
  for (const Tile& t : got) {
    // Only the last column and the last row of tiles reach past the image, so (0, 0) and (0, 1)
    // must come without a mask.
    const bool narrowed = t.column == 2 || t.row == 1;
    ASSERT_EQ(int64_t(t.data.size()), narrowed ? data + mask : data) << t.row << "," << t.column;
    if (!narrowed) continue;
    int32_t columns = 0, rows = 0;
    // The first mask row gives the width and the first bit of each mask row the height. That is
    // enough because the valid cells start in the tile's upper-left corner.
    for (int32_t x = 0; x < 128; ++x) columns += static_cast<int32_t>(bits_at(t.data.data() + data, x, 1));
    for (int32_t y = 0; y < 128; ++y) rows += static_cast<int32_t>(bits_at(t.data.data() + data, int64_t{y} * 128, 1));
    // The remainders of the image: 300 - 2 * 128 = 44 columns and 200 - 128 = 72 rows.
    EXPECT_EQ(columns, t.column == 2 ? 44 : 128) << t.row << "," << t.column;
    EXPECT_EQ(rows, t.row == 1 ? 72 : 128) << t.row << "," << t.column;
  }
  expect_image(img, band_ids(w.raster_id), got, 128, 128, "300 x 200");
}

TEST_F(RasterStreams, TilesComeInTheConstraintsOrderWithMissingTilesEmpty) {
  Image img(40, 20, 2, 64, false);
  Source source(img, 4);
  GV_RASTERATTR* a = attribute(64, 40, 20, 2, 16, 8, 1);
  const Written w = insert(a, &source);
  ASSERT_EQ(w.status, 0);
  GV_rasterattr_free(a);
  const std::vector<int32_t> ids = band_ids(w.raster_id);
  ASSERT_EQ(ids.size(), 2u);
  // The server lacks band 1's tile (1, 1) and band 2's tile (0, 0).
  sql("DELETE FROM gvb.gvb_blk_" + std::to_string(column) + " WHERE (rasterband_id = " + std::to_string(ids[0]) +
      " AND row_nbr = 1 AND col_nbr = 1) OR (rasterband_id = " + std::to_string(ids[1]) +
      " AND row_nbr = 0 AND col_nbr = 0)");
  // The same two places as in the DELETE; the two must be changed together.
  auto missing = [&](const Tile& t) {
    return (t.band_id == ids[0] && t.row == 1 && t.column == 1) || (t.band_id == ids[1] && t.row == 0 && t.column == 0);
  };
  GV_RASCONSTRAINT* k = nullptr;
  ASSERT_EQ(GV_rasconstraint_create(&k), 0);
  // With 0 the bands take turns at each position, with 2 one band follows the other whole. Tile 13
  // is band 2 either way, but at position 6 (row 2, column 0) with 0 and at position 4 (row 1,
  // column 1) with 2.
  for (int32_t interleave : {0, 2}) {
    ASSERT_EQ(GV_rasconstraint_set_interleave(k, interleave), 0);
    const std::vector<Tile> got = tiles(1, k);
    ASSERT_EQ(got.size(), 18u) << interleave;  // 3 x 3 positions, two bands
    for (size_t n = 0; n < got.size(); ++n) {
      const int32_t band = interleave == 0 ? int32_t(n % 2) : int32_t(n / 9);
      const int32_t position = interleave == 0 ? int32_t(n / 2) : int32_t(n % 9);
      EXPECT_EQ(got[n].band_id, ids[band]) << interleave << " " << n;
      EXPECT_EQ(got[n].row, position / 3) << interleave << " " << n;
      EXPECT_EQ(got[n].column, position % 3) << interleave << " " << n;
      EXPECT_EQ(got[n].level, 0);
      // A missing tile keeps its turn and comes with its place but no data, so the count stays 18
      // and the later tiles don't shift.
      EXPECT_EQ(got[n].data.empty(), missing(got[n])) << interleave << " " << n;
    }
  }
  // A range of the tiles of band 2 alone; a range past the last tile column.
  const int32_t second[] = {2};
  ASSERT_EQ(GV_rasconstraint_set_bands(k, 1, second), 0);
  // Tile coordinates, not pixels, with both ends included: columns 1 to 2 and rows 0 to 1 are four
  // tiles, from (0, 1) to (1, 2).
  ASSERT_EQ(GV_rasconstraint_set_envelope(k, 1, 0, 2, 1), 0);
  const std::vector<Tile> ranged = tiles(1, k);
  ASSERT_EQ(ranged.size(), 4u);
  EXPECT_EQ(std::make_tuple(ranged[0].band_id, ranged[0].row, ranged[0].column), std::make_tuple(ids[1], 0, 1));
  EXPECT_EQ(std::make_tuple(ranged[3].band_id, ranged[3].row, ranged[3].column), std::make_tuple(ids[1], 1, 2));
  // The raster has tile columns 0 to 2. A range that only partly lies outside is refused, not cut
  // to fit.
  ASSERT_EQ(GV_rasconstraint_set_envelope(k, 0, 0, 3, 0), 0);
  int status = 0;
  EXPECT_TRUE(tiles(1, k, nullptr, &status).empty());
  EXPECT_EQ(status, kTileRangeOutside);
  GV_rasconstraint_free(k);
}

TEST_F(RasterStreams, ReadsWithoutARasterOrOutOfTurnAreRefused) {
  Image img(20, 10, 1, 64, false);
  Source source(img, 2);
  GV_RASTERATTR* a = attribute(64, 20, 10, 1, 16, 8);
  ASSERT_EQ(insert(a, &source).status, 0);
  ASSERT_EQ(insert(nullptr, nullptr).status, 0);  // row 2: RAS NULL
  GV_rasterattr_free(a);

  GV_RASTILEINFO* t = nullptr;
  ASSERT_EQ(GV_rastileinfo_create(&t), 0);
  GV_STREAM* s = fetched_row(2);
  EXPECT_EQ(GV_stream_query_raster_tile(s, nullptr), kNullValue);
  // The refused query opened nothing, so there is no tile to get.
  EXPECT_EQ(GV_stream_get_raster_tile(s, t), kOutOfSequence);
  GV_RASTERATTR* read = nullptr;
  ASSERT_EQ(GV_rasterattr_create(&read, 0), 0);
  EXPECT_EQ(GV_stream_get_raster(s, 2, read), kNullValue);
  // Column 1 is ID; the type is refused although the row has a value there.
  EXPECT_EQ(GV_stream_get_raster(s, 1, read), kWrongColumnType);
  EXPECT_EQ(GV_stream_set_raster_constraint(s, nullptr), -1);
  GV_stream_free(s);
  s = fetched_row(1, 1);  // no raster column selected
  EXPECT_EQ(GV_stream_query_raster_tile(s, nullptr), GVS_NO_RASTER_SELECTED);
  GV_stream_free(s);
  s = fetched_row(1);
  // No tile query is open yet, and still the answer is the one for the pointer: it's checked
  // before the sequence.
  EXPECT_EQ(GV_stream_get_raster_tile(s, nullptr), GVB_INVALID_POINTER);
  GV_RASCONSTRAINT untagged{};
  // A bad constraint leaves the row usable, as the query right after it succeeds.
  EXPECT_EQ(GV_stream_query_raster_tile(s, &untagged), -262);
  ASSERT_EQ(GV_stream_query_raster_tile(s, nullptr), 0);
  EXPECT_EQ(GV_stream_get_raster_tile(s, t), 0);
  EXPECT_GT(t->data_length, 0);
  EXPECT_EQ(GV_stream_fetch(s), kFinished);  // a fetch ends the tile query
  EXPECT_EQ(GV_stream_get_raster_tile(s, t), kOutOfSequence);
  GV_stream_free(s);
  GV_rasterattr_free(read);
  GV_rastileinfo_free(t);
}

TEST_F(RasterStreams, WritesThatCannotBeTiledFailAndTheConnectionGoesOn) {
  // A 1-bit source that hands out two scanlines at once.
  Image bits(16, 4, 1, 8, false);
  // At 16 pixels a line fills two whole bytes, so padding bits play no part in this refusal.
  Source two(bits, 2);
  GV_RASTERATTR* a = attribute(8, 16, 4, 1, 8, 2);
  EXPECT_EQ(insert(a, &two).status, -1);
  // An image that ends before its last tile row.
  Image short_image(20, 20, 1, 64, false);
  Source ending(short_image, 4);
  // Eight of 20 lines complete the first of three tile rows, so the write fails for missing tiles
  // and not for a tile cut in half.
  ending.stop_after_lines = 8;
  GV_rasterattr_free(a);
  a = attribute(64, 20, 20, 1, 8, 8);
  EXPECT_EQ(insert(a, &ending).status, GVS_RASTER_TILE_COUNT);
  // An attribute without its image size, and one made for reading.
  GV_rasterattr_free(a);
  ASSERT_EQ(GV_rasterattr_create(&a, 1), 0);
  Source unused(short_image, 1);
  EXPECT_EQ(insert(a, &unused).status, kIncompleteRaster);
  GV_rasterattr_free(a);
  ASSERT_EQ(GV_rasterattr_create(&a, 0), 0);
  EXPECT_EQ(insert(a, nullptr).status, kIncompleteRaster);
  GV_rasterattr_free(a);

  // A raster buffer smaller than one tile.
  GV_STREAM_SPEC sizes{};
  // The old sizes are kept so that the connection can be put back before the write that has to
  // succeed.
  ASSERT_EQ(GV_connection_get_stream_spec(c, &sizes), 0);
  GV_STREAM_SPEC small = sizes;
  // An 8-bit tile of 128 x 128 takes 16384 bytes. The size is set on the connection before the
  // helper creates its stream.
  small.raster_buffer_size = 4096;
  ASSERT_EQ(GV_connection_set_stream_spec(c, &small), 0);
  Image big(128, 128, 1, 64, false);
  Source whole(big, 16);
  a = attribute(64, 128, 128, 1, 128, 128);
  EXPECT_EQ(insert(a, &whole).status, GVS_RASTER_BUFFER_TOO_SMALL);
  // The attribute is not freed here: the same one is used again below, which shows that a failed
  // write doesn't spoil it.
  ASSERT_EQ(GV_connection_set_stream_spec(c, &sizes), 0);

  // Nothing of the failed writes stayed; the next raster goes through.
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.gvb_ras_" + std::to_string(column)), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.images"), "0");
  // A new source, because the one of the failed write may have moved on in its image.
  Source again(big, 16);
  const Written w = insert(a, &again);
  EXPECT_EQ(w.status, 0);
  GV_rasterattr_free(a);
  expect_image(big, band_ids(w.raster_id), tiles(next_id - 1, nullptr), 128, 128, "after the failures");
}

// A row buffer carries rows only: a row with a raster written in buffered mode is refused
// (-1008) and nothing of it is stored; the same row written directly goes through.
TEST_F(RasterStreams, ARasterInABufferedWriteIsRefusedAndWrittenDirectlyGoesThrough) {
  Image image(16, 16, 1, 64, false);
  GV_RASTERATTR* a = attribute(64, 16, 16, 1, 8, 8);
  // The steps of the insert helper are written out because the write mode has to be set between
  // the statement and the execute.
  GV_STREAM* s = nullptr;
  ASSERT_EQ(GV_stream_create(c, &s), 0);
  const char* columns[] = {"ID", "RAS"};
  ASSERT_EQ(GV_stream_insert_table(s, "IMAGES", 2, columns), 0);
  ASSERT_EQ(GV_stream_set_write_mode(s, GV_WRITE_BUFFERED), 0);
  int32_t id = next_id++;
  int16_t present = 2;
  Source buffered(image, 4);
  GV_rasterattr_set_callback(a, &Source::next, &buffered);
  ASSERT_EQ(GV_stream_bind_input_column(s, 1, &id, &present), 0);
  ASSERT_EQ(GV_stream_bind_input_column(s, 2, a, &present), 0);
  int status = GV_stream_execute(s);
  // The refusal may come at the execute or only when the buffer is sent; the test accepts either
  // moment but not another status.
  if (status == 0) status = GV_stream_flush_buffered_writes(s);
  EXPECT_EQ(status, -1008);
  // The stream is freed before the tables are counted, so rows that its end might still send would
  // be seen.
  GV_stream_free(s);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.images"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.gvb_ras_" + std::to_string(column)), "0");
  GV_rasterattr_free(a);
  a = attribute(64, 16, 16, 1, 8, 8);
  Source direct(image, 4);
  EXPECT_EQ(insert(a, &direct).status, 0);
  GV_rasterattr_free(a);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.images"), "1");
}

TEST_F(RasterStreams, AFetchedRowFillsAReadModeAttributeThatDescribesItsRaster) {
  Image img(300, 200, 2, 64, false);
  Source source(img, 8);
  GV_RASTERATTR* a = attribute(64, 300, 200, 2, 128, 128, 1);
  // Two levels above the base, which the checks below read back as 2, 0 and 1.
  ASSERT_EQ(GV_rasterattr_set_pyramid_info(a, 2, 0, 1), 0);
  const Written w = insert(a, &source);
  ASSERT_EQ(w.status, 0);
  GV_rasterattr_free(a);

  GV_RASTERATTR* read = nullptr;
  ASSERT_EQ(GV_rasterattr_create(&read, 0), 0);
  int32_t width = 0, height = 0, bands = 0, dx = -1, dy = -1;
  // An attribute for reading has nothing to tell until a row fills it.
  EXPECT_EQ(GV_rasterattr_get_image_size(read, &width, &height, &bands), GVB_OPERATION_NOT_ALLOWED);
  GV_RASCONSTRAINT* k = nullptr;
  ASSERT_EQ(GV_rasconstraint_create(&k), 0);
  ASSERT_EQ(GV_rasconstraint_set_level(k, 1), 0);
  // Fills the attribute from the row as well. Asking for tiles of level 1 must not change what it
  // says of the whole raster, so the checks below still expect 300 x 200.
  const std::vector<Tile> level_one = tiles(1, k, read);
  EXPECT_EQ(level_one.size(), 4u);  // 150 x 100 in 128 x 128 tiles, two bands
  for (const Tile& t : level_one) EXPECT_EQ(t.level, 1);
  GV_rasconstraint_free(k);

  int32_t id = 0;
  EXPECT_EQ(GV_rasterattr_get_raster_id(read, &id), 0);
  EXPECT_EQ(id, w.raster_id);
  EXPECT_EQ(GV_rasterattr_get_rascol_id(read, &id), 0);
  EXPECT_EQ(id, column);
  ASSERT_EQ(GV_rasterattr_get_image_size(read, &width, &height, &bands), 0);
  EXPECT_EQ(std::make_tuple(width, height, bands), std::make_tuple(300, 200, 2));
  ASSERT_EQ(GV_rasterattr_get_tile_size(read, &width, &height), 0);
  EXPECT_EQ(std::make_tuple(width, height), std::make_tuple(128, 128));
  double ox = 0, oy = 0;
  ASSERT_EQ(GV_rasterattr_get_tile_origin(read, &ox, &oy), 0);
  // The origin is the upper-left cell: the smallest x, and the largest y, 2000 + 200 - 1 = 2199.
  EXPECT_EQ(std::make_tuple(ox, oy), std::make_tuple(1000.0, 2199.0));
  int32_t level = 0, option = -1, interpolation = 0;
  ASSERT_EQ(GV_rasterattr_get_pyramid_info(read, &level, &option, &interpolation), 0);
  EXPECT_EQ(std::make_tuple(level, option, interpolation), std::make_tuple(2, 0, 1));
  // Each level halves the one below it: 300 x 200, 150 x 100, 75 x 50. The offsets of the image in
  // its first tile stay 0.
  for (auto [lvl, w_expected, h_expected] : {std::tuple{0, 300, 200}, {1, 150, 100}, {2, 75, 50}}) {
    ASSERT_EQ(GV_rasterattr_get_image_size_by_level(read, &width, &height, &dx, &dy, &bands, lvl), 0);
    EXPECT_EQ(std::make_tuple(width, height, dx, dy), std::make_tuple(w_expected, h_expected, 0, 0)) << lvl;
  }
  GV_ENVELOPE e{};
  double x_offset = -1, y_offset = -1;
  ASSERT_EQ(GV_rasterattr_get_extent_by_level(read, &e, &x_offset, &y_offset, 0), 0);
  EXPECT_EQ(std::make_tuple(e.minx, e.miny, e.maxx, e.maxy), std::make_tuple(1000.0, 2000.0, 1299.0, 2199.0));
  EXPECT_EQ(std::make_tuple(x_offset, y_offset), std::make_tuple(0.0, 0.0));

  // A band of another pixel type joins the raster: the next fetch's attribute finds them mixed.
  GV_RASTERINFO* raster = nullptr;
  ASSERT_EQ(GV_rasterinfo_create(&raster), 0);
  raster->raster_id = w.raster_id;
  raster->rastercolumn_id = column;
  GV_RASBANDINFO* b = nullptr;
  ASSERT_EQ(GV_rasbandinfo_create(&b), 0);
  ASSERT_EQ(GV_rasbandinfo_set_rascol_id(b, column), 0);
  ASSERT_EQ(GV_rasbandinfo_set_band_number(b, 3), 0);
  // The raster's two bands have type 64, so this third one makes the types differ.
  ASSERT_EQ(GV_rasbandinfo_set_pixel_type(b, 128), 0);
  ASSERT_EQ(GV_rasbandinfo_set_band_size(b, 300, 200), 0);
  ASSERT_EQ(GV_rasbandinfo_set_tile_size(b, 128, 128), 0);
  int32_t band_id = 0;
  ASSERT_EQ(GV_rasterband_create(c, b, &band_id), 0);
  // The create call gives the new id only in its output, so it's copied into the record before the
  // band is added to the raster.
  b->band.rasterband_id = band_id;
  ASSERT_EQ(GV_raster_add_band(c, raster, b), 0);
  GV_rasbandinfo_free(b);
  GV_rasterinfo_free(raster);
  GV_STREAM* s = fetched_row(1);
  ASSERT_EQ(GV_stream_get_raster(s, 2, read), 0);  // the same record again: its bands released
  int32_t type = 0;
  EXPECT_EQ(GV_rasterattr_get_pixel_type(read, &type), GVB_OPERATION_NOT_ALLOWED);
  // Asked twice, as the refusal has to last and not give way to some value at the second call.
  EXPECT_EQ(GV_rasterattr_get_pixel_type(read, &type), GVB_OPERATION_NOT_ALLOWED);
  // The count is still answered, so mixed types close only what depends on one common type.
  ASSERT_EQ(GV_rasterattr_get_num_bands(read, &bands), 0);
  EXPECT_EQ(bands, 3);
  GV_stream_free(s);
  GV_rasterattr_free(read);
}

// A mosaic update through a real server: the table's registration names its row id, so that
// SetRow finds the row.
class RasterMosaicServed : public RasterStreams {
 protected:
  // Runs after the base has made the table and its raster column, since the registration that is
  // altered here must exist first.
  void SetUp() override {
    RasterStreams::SetUp();
    if (HasFatalFailure()) return;
    GV_REGINFO* info = nullptr;
    ASSERT_EQ(GV_reginfo_create(&info), 0);
    ASSERT_EQ(GV_registration_get_info(c, "IMAGES", info), 0);
    ASSERT_EQ(GV_reginfo_set_rowid_column(info, "ID", 2), 0);  // maintained by the user
    ASSERT_EQ(GV_registration_alter(c, info), 0);
    GV_reginfo_free(info);
  }
};

TEST_F(RasterMosaicServed, AnUpdateInMosaicModeLaysTheImageOverTheStoredPixels) {
  // 32 x 16 pixels in 8 x 8 tiles, its upper-left cell at (0, 15).
  Image old(32, 16, 1, 64, false);
  Source source(old, 4);
  GV_RASTERATTR* a = attribute(64, 32, 16, 1, 8, 8);
  // Replaces the extent set by the helper, so that pixel x lies at x and pixel row y at 15 - y.
  GV_ENVELOPE extent{0, 0, 31, 15};
  ASSERT_EQ(GV_rasterattr_set_extent(a, &extent), 0);
  const Written w = insert(a, &source);
  ASSERT_EQ(w.status, 0);
  GV_rasterattr_free(a);
  // 5 x 3 pixels at (10, 3), inside tile column 1; then at (6, 9), across tile columns 0 and 1,
  // described without a tile size (the raster's own tiles).
  Image expected = old;
  // Two updates of the same raster, each compared with the sum of those so far, so the second also
  // shows that the first was kept. They don't overlap: rows 3 to 5, then 9 to 11.
  for (auto [x0, y0, tile] : {std::tuple{10, 3, 8}, {6, 9, 0}}) {
    Image fresh(5, 3, 1, 64, false);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 5; ++x) {
        // At most 200 + 20 + 4 + 10 = 234, so the value fits a byte; adding x0 gives the two
        // images different pixels.
        fresh.lines[y][x] = static_cast<unsigned char>(200 + 10 * y + x + x0);
        expected.lines[y0 + y][x0 + x] = fresh.lines[y][x];
      }
    Source lines(fresh, 1);
    GV_RASTERATTR* m = nullptr;
    ASSERT_EQ(GV_rasterattr_create(&m, 1), 0);
    ASSERT_EQ(GV_rasterattr_set_image_size(m, 5, 3, 1), 0);
    ASSERT_EQ(GV_rasterattr_set_pixel_type(m, 64), 0);
    ASSERT_EQ(GV_rasterattr_set_mosaic_mode(m, 1), 0);
    if (tile > 0) { ASSERT_EQ(GV_rasterattr_set_tile_size(m, tile, tile), 0); }
    ASSERT_EQ(GV_rasterattr_set_pyramid_info(m, 0, 0, 0), 0);
    // The rows are turned over: y0 3 gives y from 10 to 12, y0 9 from 4 to 6. Width 4 and height 2
    // between the outer cells keep a cell of one unit, like the stored raster.
    GV_ENVELOPE place{double(x0), 15.0 - y0 - 2, x0 + 4.0, 15.0 - y0};
    ASSERT_EQ(GV_rasterattr_set_extent(m, &place), 0);
    ASSERT_EQ(GV_rasterattr_set_callback(m, &Source::next, &lines), 0);
    GV_STREAM* s = nullptr;
    ASSERT_EQ(GV_stream_create(c, &s), 0);
    const char* columns[] = {"RAS"};
    // The row is found by its id, 1, which the first insert of a test gets.
    ASSERT_EQ(GV_stream_set_row(s, "IMAGES", 1, 1, columns), 0);
    int16_t indicator = 2;
    ASSERT_EQ(GV_stream_bind_input_column(s, 1, m, &indicator), 0);
    EXPECT_EQ(GV_stream_execute(s), 0) << x0;
    GV_stream_free(s);
    GV_rasterattr_free(m);
    // The band ids are looked up by the first raster id: the update changes the stored raster and
    // doesn't make a new one.
    expect_image(expected, band_ids(w.raster_id), tiles(1, nullptr), 8, 8, "mosaic at " + std::to_string(x0));
  }
}

// ---- a mosaic update against a scripted server ----

// Everything the scripted server's peer has been sent so far, read past.
void drain(int fd) {
  // Doesn't wait: it takes what has arrived and stops. Calling it after each step leaves the
  // execute's request as the first thing to read later.
  char bytes[4096];
  while (recv(fd, bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
  }
}

struct MosaicTile {
  int32_t row, column, length;
  std::vector<unsigned char> data;
};

// A 5 x 3 image of 8-bit pixels (value 10 * row + column + 1) written by an update in mosaic
// mode into a raster whose band is 32 x 16 pixels of one unit in 8 x 8 tiles, its tile origin
// at (0, 15). The server's side is scripted; the tiles the client sends are returned, or the
// status of the write and the error its buffer carried.
struct MosaicRun {
  // The error is the one sent inside the raster buffer, which reaches the server apart from the
  // status returned to the caller.
  int status = 1, buffer_error = 0;
  RASTERATTR sent{};
  std::vector<MosaicTile> tiles;
};

// Client and server share one thread here, so each answer is written before the client call that
// reads it, and the client's request is read only after that call returns. A change in the order
// of either would leave a read waiting.
MosaicRun mosaic_update(const GV_ENVELOPE& extent) {
  MosaicRun run;
  raster_test::ScriptedServer server;
  server.answer([](chanlsys* p) {
    for (int32_t word : {5, 1000, 100000, 100, 100000}) CH_write_long(p, word);  // id, buffers, raster buffer
  });
  GV_STREAM* s = nullptr;
  EXPECT_EQ(GV_stream_create(server.connection, &s), 0);
  drain(server.fd[1]);
  // The raster comes first and the row id after it, although the caller names only RAS. The same
  // definitions are used later to read the row the client sends.
  column_def defs[2]{};
  std::strcpy(defs[0].name, "RAS");
  defs[0].column_type = SB_COLUMN_RASTER;
  defs[0].size = 4;
  std::strcpy(defs[1].name, "ID");
  defs[1].column_type = SB_COLUMN_INTEGER;
  defs[1].size = 4;
  defs[1].rowid_type = 2;
  server.answer([&](chanlsys* p) {
    CH_write_long(p, 0);
    CH_write_column_def(p, 2, defs);
    CH_write_long(p, 7);  // the raster column
  });
  int32_t row_id = 1;
  const char* columns[] = {"RAS"};
  EXPECT_EQ(GV_stream_update_row(s, "IMAGES", &row_id, 1, columns), 0);
  drain(server.fd[1]);

  Image img(5, 3, 1, 64, false);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 5; ++x) img.lines[y][x] = static_cast<unsigned char>(10 * y + x + 1);
  Source source(img, 1);
  GV_RASTERATTR* a = nullptr;
  EXPECT_EQ(GV_rasterattr_create(&a, 1), 0);
  // No tile size is given, so the client has to take the tiles from the band the server describes.
  EXPECT_EQ(GV_rasterattr_set_image_size(a, 5, 3, 1), 0);
  EXPECT_EQ(GV_rasterattr_set_pixel_type(a, 64), 0);
  EXPECT_EQ(GV_rasterattr_set_mosaic_mode(a, 1), 0);
  EXPECT_EQ(GV_rasterattr_set_extent(a, &extent), 0);
  EXPECT_EQ(GV_rasterattr_set_callback(a, &Source::next, &source), 0);
  int16_t indicator = 2;
  EXPECT_EQ(GV_stream_bind_input_column(s, 1, a, &indicator), 0);

  RASTERBAND band{};
  band.rasterband_id = 41;
  band.band_number = 1;
  // The pixel type sits in the upper 16 bits; the lower ones stay 0.
  band.band_types = 64 << 16;
  band.band_width = 32;
  band.band_height = 16;
  band.block_width = band.block_height = 8;
  band.block_origin_x = 0;
  band.block_origin_y = 15;
  band.raster_id = 9;
  band.rastercolumn_id = 7;
  band.extent = GV_ENVELOPE{0, 0, 31, 15};
  // All that the execute will read, written ahead in the order in which it is read.
  server.answer([&](chanlsys* p) {
    CH_write_long(p, 0);  // the description taken
    CH_write_long(p, 1);
    CH_write_rasterband_list(p, &band, 1);
    CH_write_long(p, 0);  // the row's status
  });
  run.status = GV_stream_execute(s);

  int32_t code = 0, id = 0, column = 0;
  // From here the client's bytes are read in the order of the protocol: command, stream id, row,
  // raster column, attribute, buffer. A field left unread would shift those after it.
  EXPECT_EQ(CH_read_command(server.peer, &code), 0);
  EXPECT_EQ(code, CH_CMD_ExecuteUpdateRow);
  EXPECT_EQ(CH_read_long(server.peer, &id), 0);
  stream_row row{};
  row.column_count = 2;
  row.columns = defs;
  // The row needs its value pointers before it can be read, and they're released once it's past.
  EXPECT_EQ(GVS_allocate_row_pointers(&row, 0), 0);
  EXPECT_EQ(GVS_read_out_of_band_row(server.peer, &row, 1), 0);
  GVS_free_row_pointers(&row);
  EXPECT_EQ(CH_read_long(server.peer, &column), 0);
  EXPECT_EQ(column, 7);
  EXPECT_EQ(CH_read_rasterattr(server.peer, &run.sent), 0);
  raster_buf* buffer = nullptr;
  EXPECT_EQ(RB_init(&buffer, 100000), 0);
  EXPECT_EQ(RB_receive_buffer(buffer, server.peer), 0);
  run.buffer_error = RB_get_error(buffer);
  EXPECT_TRUE(RB_is_last(buffer));
  std::vector<unsigned char> data(256);
  GV_RASTILEINFO t{};
  // The record borrows the vector's 256 bytes, more than the 72 of a masked 8 x 8 tile, so nothing
  // is freed through it.
  t.data = data.data();
  t.data_capacity = static_cast<int32_t>(data.size());
  // Ends at the first status other than 0, so a buffer that carries only an error gives no tiles.
  while (RB_get_tile(buffer, &t, 1) == 0) {
    EXPECT_EQ(t.band_id, 41);
    run.tiles.push_back({t.row, t.column, t.data_length, std::vector<unsigned char>(t.data, t.data + t.data_length)});
  }
  RB_free(&buffer);
  // The answer must be waiting before the free call, which asks the server to delete the stream.
  server.answer_status(0);  // the stream deleted
  EXPECT_EQ(GV_stream_free(s), 0);
  GV_rasterattr_free(a);
  return run;
}

TEST(RasterMosaic, AnUpdatePlacesTheImageByItsOffsetsInTheExistingTiles) {
  struct Case {
    double minx, maxy;
    // A tile column may be negative: the new image may begin left of the existing tiles.
    std::vector<std::pair<int32_t, int32_t>> tiles;  // row, column
    int32_t first_x, first_y;                        // the image's first pixel in the first tile
  };
  // Starts at pixel (10, 3): tile column 1, inside it at x 2 to 6, one tile column starting and
  // ending inside its tile; starts at (-3, 11): tile column -1 at x 5, across two tile columns,
  // and tile row 1 at y 3.
  const Case cases[] = {{10, 12, {{0, 1}}, 2, 3}, {-3, 4, {{1, -1}, {1, 0}}, 5, 3}};
  for (const Case& c : cases) {
    // The outer cells lie 4 and 2 units apart for 5 x 3 pixels, so a cell is one unit. From the
    // origin (0, 15), the extent at x 10, y 12 begins at pixel 10, row 3; the one at x -3, y 4
    // begins at pixel -3, row 11.
    const MosaicRun run = mosaic_update(GV_ENVELOPE{c.minx, c.maxy - 2, c.minx + 4, c.maxy});
    EXPECT_EQ(run.status, 0) << c.minx;
    EXPECT_EQ(run.sent.mosaic_mode, 1);
    EXPECT_EQ(run.buffer_error, 0);
    ASSERT_EQ(run.tiles.size(), c.tiles.size()) << c.minx;
    for (size_t n = 0; n < c.tiles.size(); ++n) {
      const MosaicTile& t = run.tiles[n];
      EXPECT_EQ(std::make_pair(t.row, t.column), c.tiles[n]) << c.minx;
      // 64 pixel bytes and 8 mask bytes; the image fills no tile, so each must bring its mask.
      ASSERT_EQ(t.length, 64 + 8) << c.minx;  // narrowed: pixels and mask
      for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x) {
          // The tile's cell in image pixels.
          const int32_t ix = x + 8 * static_cast<int32_t>(n) - c.first_x, iy = y - c.first_y;
          // The second tile goes on where the first ended. For the start at -3, tile -1 has image
          // columns 0 to 2 at x 5 to 7, and tile 0 has columns 3 and 4 at x 0 and 1, since 0 + 8 -
          // 5 = 3.
          const bool inside = ix >= 0 && ix < 5 && iy >= 0 && iy < 3;
          EXPECT_EQ(bits_at(t.data.data() + 64, y * 8 + x, 1), inside ? 1u : 0u) << c.minx << " " << x << "," << y;
          // Cells outside the image must be 0 as well as unmarked. The image's own values start at
          // 1, so none of them can pass for an empty cell.
          EXPECT_EQ(t.data[y * 8 + x], inside ? 10 * iy + ix + 1 : 0) << c.minx << " " << x << "," << y;
        }
    }
  }
  // A new image whose cells are twice as wide cannot join the tiles.
  const MosaicRun wide = mosaic_update(GV_ENVELOPE{10, 10, 18, 12});
  EXPECT_EQ(wide.status, GVS_MOSAIC_NOT_POSSIBLE);
  // The server is told as well: the buffer that ends the raster carries the error in place of
  // tiles.
  EXPECT_EQ(wide.buffer_error, GVS_MOSAIC_NOT_POSSIBLE);
  EXPECT_TRUE(wide.tiles.empty());
}

}  // namespace
