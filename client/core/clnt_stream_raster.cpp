// The raster side of streams: raster constraints; a fetched row's raster value into a raster
// attribute; a stream's tile query and its tiles in the constraint's order (missing tiles as
// empty ones, tiles that come early held back); the last inserted raster id; and the raster a
// write sends after its row, its pixels taken scanline by scanline from the caller's source and
// cut into tiles here.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clnt_stream.h"
#include "core/clnt_stream_raster.h"
#include "system/gvs_bitmap.h"
#include "system/gvs_buffer.h"
#include "system/gvs_debug.h"

// Moves raster data between a stream and its server, in both directions. For reading, query_tiles
// opens a tile query on the current row and next_tile hands out one tile per grid position, with
// advance stepping through the order; this record keeps that position between calls. For writing,
// raster_value_in puts the id into the row, and send_row_raster later runs a RasterSender, which
// cuts the caller's scanlines into tiles. Both directions share the stream's raster buffer and its
// channel, so messages must be read and written in strict order.
struct raster_stream_state {
  int32_t query_open;  // a tile query runs on the current row
  // Copied from the constraint when the query opens, so the caller may change or free the
  // constraint while tiles are still being fetched.
  int32_t level, interleave;
  // The bands of the current query, and the room in both band arrays, which can be larger.
  int32_t band_count, capacity;
  int32_t* band_ids;
  int32_t* band_numbers;
  // The tile range of the query, with both ends included.
  int32_t first_column, first_row, last_column, last_row;
  int32_t row, column, band;  // the position expected next; band -1 once every position was given
  unsigned char* holder;      // the block lent to tile records that bring none
  int32_t holder_size;
  int32_t held;               // a tile that came before its turn
  // Its data pointer is not used while the tile is held: the bytes are in held_data.
  GV_RASTILEINFO held_tile;
  unsigned char* held_data;
  int32_t held_capacity;
  int32_t last_raster_id;     // of the last raster a write sent
};

namespace {

using namespace gvb_client;

// Three characters and the terminator, so tags are compared and copied as 4 bytes.
constexpr char kConstraintTag[] = "FtR";
constexpr char kConstraintFreed[] = "rTf";
constexpr char kAttrTag[] = "AtR";
constexpr int32_t kLargestBandList = GV_RASCONSTRAINT_MAX_BANDS;

// Null until GVS_set_rasterattr_release sets it; clear_attr calls it for an attribute that still
// has bands.
void (*g_release_bands)(GV_RASTERATTR*) = nullptr;

bool has_tag(const void* record, const char* tag) { return record && std::memcmp(record, tag, 4) == 0; }

// The family rule of the constraint calls: a connection in the process, then the tag.
int constraint_rule(const GV_RASCONSTRAINT* k) {
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  return has_tag(k, kConstraintTag) ? 0 : GVS_RASCONSTRAINT_NOT_INITIALIZED;
}

raster_stream_state* state_of(GV_STREAM* s) {
  // Made zeroed on first use, which means no open query, nothing held and no band capacity. The
  // result is null when memory is short.
  if (!s->rasters) s->rasters = static_cast<raster_stream_state*>(std::calloc(1, sizeof(raster_stream_state)));
  return s->rasters;
}

int first_raster_column(const GV_STREAM* s) {
  for (int i = 0; i < s->row.column_count; ++i)
    if (s->row.columns[i].column_type == SB_COLUMN_RASTER) return i;
  return -1;
}

// ---- tile queries ----

int read_tile_query_answer(GV_STREAM* s, raster_stream_state* q, int32_t* across, int32_t* down) {
  chanlsys* ch = s->connection->channel;
  int32_t count = 0;
  if (CH_read_long(ch, &count) != 0 || CH_read_long(ch, across) != 0 || CH_read_long(ch, down) != 0)
    return GVB_NET_FAILURE;
  // The count sizes the arrays and the reads below, so a value outside the range is treated as a
  // channel out of step.
  if (count < 0 || count > kLargestBandList) return GVB_NET_FAILURE;
  if (count > q->capacity) {
    // Five spare places spare later queries a new allocation: 3 bands on a fresh stream make room
    // for 8.
    const int32_t capacity = count + 5;
    auto* ids = static_cast<int32_t*>(std::realloc(q->band_ids, sizeof(int32_t) * capacity));
    // A successful realloc has already released the old block, so its result is stored at once.
    // The capacity changes only when both arrays grew, and so never exceeds the smaller one.
    if (ids) q->band_ids = ids;
    auto* numbers = ids ? static_cast<int32_t*>(std::realloc(q->band_numbers, sizeof(int32_t) * capacity)) : nullptr;
    if (numbers) q->band_numbers = numbers;
    if (!ids || !numbers) {
      int32_t ignored = 0;  // the pairs are read past, so that the channel stays in step
      for (int32_t i = 0; i < 2 * count; ++i)
        if (CH_read_long(ch, &ignored) != 0) return GVB_NET_FAILURE;
      return GVB_CLIENT_NO_MEMORY;
    }
    q->capacity = capacity;
  }
  for (int32_t i = 0; i < count; ++i)
    if (CH_read_long(ch, &q->band_ids[i]) != 0 || CH_read_long(ch, &q->band_numbers[i]) != 0) return GVB_NET_FAILURE;
  // Set once the pairs are in, so that it counts only bands whose id and number were read.
  q->band_count = count;
  return 0;
}

int query_tiles(GV_STREAM* s, const GV_RASCONSTRAINT* given) {
  GV_RASCONSTRAINT defaults;
  GVS_initialize_rasconstraint(&defaults);
  const GV_RASCONSTRAINT* k = given ? given : &defaults;
  if (!has_tag(k, kConstraintTag)) return GVS_RASCONSTRAINT_NOT_INITIALIZED;
  if (s->state != kStateRow) return GVS_INVALID_STREAM_STATE;
  const int i = first_raster_column(s);
  if (i >= 0 && s->row.indicators[i] == SB_VALUE_NULL) return GVS_VALUE_IS_NULL;
  int32_t raster_id = 0;
  // The row's raster value is the raster's id. Without a raster column the id stays 0 and is
  // refused below.
  if (i >= 0) std::memcpy(&raster_id, s->row.values[i], sizeof raster_id);
  if (raster_id <= 0) return GVS_NO_RASTER_SELECTED;
  if (!s->raster) return GVS_RASTER_BUFFER_TOO_SMALL;
  raster_stream_state* q = state_of(s);
  if (!q) return GVB_CLIENT_NO_MEMORY;
  // Closed before the request goes out: if a later step fails, next_tile refuses instead of
  // walking the former query's range.
  q->query_open = 0;
  q->held = 0;
  chanlsys* ch = s->connection->channel;
  int rc = send_request(s->connection, CH_CMD_StreamQueryRasterTile, [&] {
    return CH_write_long(ch, s->id) == 0 && CH_write_long(ch, raster_id) == 0 && CH_write_rasconstraint(ch, k) == 0;
  });
  if (rc == 0) rc = read_status(s->connection);
  int32_t across = 0, down = 0;
  if (rc == 0) rc = read_tile_query_answer(s, q, &across, &down);
  if (rc != 0) return rc;
  if (k->envelope_flag) {
    // The grid size is known only from the answer, so the envelope's upper bounds are checked here
    // and not when the constraint is set. In a grid 4 tiles across, a last column of 4 is refused.
    if (k->min_column < 0 || k->min_row < 0 || k->max_column >= across || k->max_row >= down)
      return GVS_INVALID_ENVELOPE;
    q->first_column = k->min_column;
    q->first_row = k->min_row;
    q->last_column = k->max_column;
    q->last_row = k->max_row;
  } else {
    q->first_column = q->first_row = 0;
    q->last_column = across - 1;
    q->last_row = down - 1;
  }
  q->level = k->level;
  q->interleave = k->interleave;
  q->row = q->first_row;
  q->column = q->first_column;
  // An empty raster has 0 tiles across, which gives a last column of -1; the query then opens with
  // band -1 and the first fetch reports the end.
  const bool nothing = q->band_count == 0 || q->last_column < q->first_column || q->last_row < q->first_row;
  q->band = nothing ? -1 : 0;
  RB_reset(s->raster);
  q->query_open = 1;
  return 0;
}

// The next position in the constraint's order: interleave 0 walks the bands of a position
// first, interleave 2 the whole range of a band first.
void advance(raster_stream_state* q) {
  if (q->band < 0) return;
  // The last position is the same in both orders, so one test ends either walk.
  if (q->row == q->last_row && q->column == q->last_column && q->band == q->band_count - 1) {
    q->band = -1;
    return;
  }
  // Steps through columns, then rows, and returns true when the range starts over. With 2 columns,
  // 1 row and 2 bands, interleave 0 gives column 0 in both bands and then column 1; interleave 2
  // gives both columns of the first band and then of the second.
  auto next_position = [q] {
    if (++q->column <= q->last_column) return false;
    q->column = q->first_column;
    if (++q->row <= q->last_row) return false;
    q->row = q->first_row;
    return true;
  };
  if (q->interleave == 0) {
    if (++q->band < q->band_count) return;
    q->band = 0;
    // The result can be ignored: starting over would need the last position, and that returned
    // above.
    next_position();
  } else if (next_position()) {
    ++q->band;
  }
}

void empty_tile(const raster_stream_state* q, GV_RASTILEINFO* tile) {
  // The caller gets the position with zero lengths as the sign of a missing tile. Its data pointer
  // and capacity stay as they were. The band must not be -1 here, since it indexes the id list.
  tile->band_id = q->band_ids[q->band];
  tile->pixel_word = 0;
  tile->row = q->row;
  tile->column = q->column;
  tile->level = q->level;
  tile->data_length = 0;
  tile->pixel_count = 0;
}

bool expected(const raster_stream_state* q, const GV_RASTILEINFO& t) {
  return t.band_id == q->band_ids[q->band] && t.row == q->row && t.column == q->column;
}

// A tile that came before its turn is kept in a block of the stream's own until it is due.
int hold(raster_stream_state* q, const GV_RASTILEINFO& tile) {
  // The block grows and is kept for later tiles. If that fails, nothing has been changed and no
  // tile is marked as held.
  if (tile.data_length > q->held_capacity) {
    auto* block = static_cast<unsigned char*>(std::realloc(q->held_data, tile.data_length));
    if (!block) return GVB_CLIENT_NO_MEMORY;
    q->held_data = block;
    q->held_capacity = tile.data_length;
  }
  q->held_tile = tile;
  if (tile.data_length > 0) std::memcpy(q->held_data, tile.data, tile.data_length);
  q->held = 1;
  return 0;
}

int give_held(raster_stream_state* q, GV_RASTILEINFO* tile) {
  // Checked before anything is changed. The tile stays held and next_tile does not advance, so the
  // caller can ask again with a larger buffer.
  if (q->held_tile.data_length > tile->data_capacity) return GVB_INVALID_PARAM_VALUE;
  unsigned char* data = tile->data;
  const int32_t capacity = tile->data_capacity;
  *tile = q->held_tile;
  // The assignment above brought the pointer of the record that first received the tile; the
  // caller's own buffer and capacity are put back.
  tile->data = data;
  tile->data_capacity = capacity;
  if (tile->data_length > 0) std::memcpy(data, q->held_data, tile->data_length);
  q->held = 0;
  return 0;
}

// The next raster buffer of the query (request 147): 0, its error status, or -10.
int next_buffer(GV_STREAM* s) {
  chanlsys* ch = s->connection->channel;
  int rc = send_request(s->connection, CH_CMD_StreamNextRasterBuffer, [&] { return CH_write_long(ch, s->id) == 0; });
  if (rc != 0) return rc;
  // The former buffer is cleared before the next arrives. The server can report a failure inside
  // the buffer, which is why its error is the result.
  RB_reset(s->raster);
  if (RB_receive_buffer(s->raster, ch) != 0) return GVB_NET_FAILURE;
  return RB_get_error(s->raster);
}

int next_tile(GV_STREAM* s, GV_RASTILEINFO* tile) {
  if (!tile) return GVB_INVALID_POINTER;
  raster_stream_state* q = state_of(s);
  if (!q) return GVB_CLIENT_NO_MEMORY;
  // A record without a data pointer borrows the stream's block, allocated once with the size of
  // the raster buffer. The stream keeps ownership, and the next tile fetched into that block
  // overwrites its contents.
  if (!tile->data && s->raster) {
    if (!q->holder) {
      q->holder_size = RB_get_buffer_size(s->raster);
      q->holder = static_cast<unsigned char*>(GVS_buffer_alloc(q->holder_size));
      if (!q->holder) return GVB_CLIENT_NO_MEMORY;
    }
    tile->data = q->holder;
    tile->data_capacity = q->holder_size;
  }
  if (s->state != kStateRow || !q->query_open) return GVS_INVALID_STREAM_STATE;
  if (s->kind != kKindLayerQuery) return GVS_INVALID_STREAM;
  // The fetch after the last tile reports the end and closes the query; one more fetch then gets
  // the state error.
  if (q->band < 0) {
    q->query_open = 0;
    return GVS_STREAM_FINISHED;
  }
  int rc = 0;
  if (q->held) {
    // While a tile is held the buffer is not touched, since what it holds comes later still. If
    // columns 0 and 2 arrive, the second fetch holds 2 and gives an empty 1, and the third gives 2
    // from the held block.
    if (expected(q, q->held_tile)) rc = give_held(q, tile);
    else empty_tile(q, tile);
  } else {
    for (;;) {
      rc = RB_get_tile(s->raster, tile, 1);
      if (rc != RB_BUFFER_EMPTY) break;
      // The server has no more tiles, so this position and those after it are reported as empty.
      if (RB_is_last(s->raster)) {
        empty_tile(q, tile);
        rc = 0;
        break;
      }
      if ((rc = next_buffer(s)) != 0) return rc;
    }
    if (rc != 0) return rc;
    // A tile for another position means the expected one is missing: what arrived is kept, and the
    // caller gets an empty tile for this position.
    if (!expected(q, *tile)) {
      if ((rc = hold(q, *tile)) != 0) return rc;
      empty_tile(q, tile);
    }
  }
  // The position moves only on success, so a failed fetch can be repeated for the same tile.
  if (rc == 0) advance(q);
  return rc;
}

// ---- raster values of rows ----

void clear_attr(GV_RASTERATTR* a) {
  // Bands are released while the count and pointer still describe them, and then the fields are
  // reset. The tag is left in place, so the attribute stays usable.
  if (a->band_count > 0 && a->bands && g_release_bands) g_release_bands(a);
  a->bands = nullptr;
  a->raster_id = a->rascol_id = 0;
  a->tile_width = a->tile_height = a->image_width = a->image_height = 0;
  a->band_count = a->pixel_type = 0;
  a->compression_type = a->max_level = -1;
  a->pyramid_option = a->interpolation = a->delete_area = a->pyramid_set = 0;
  a->connection = nullptr;
  a->raster_info_fetched = 0;
  // The minimum lies above the maximum, so the extent covers nothing until one is set.
  a->extent = GV_ENVELOPE{2147483647.0, 2147483647.0, 0.0, 0.0};
  a->origin_x = a->origin_y = 0.0;
}

// A raster value a write may send: -41 when the attribute lacks what the write needs.
int check_write_attr(const GV_RASTERATTR* a, bool update) {
  if (!a->write_mode) return GVS_INVALID_COLUMN_VALUE;
  if (a->colormap_length > 0) {
    if (!a->colormap || a->band_count != 1) return GVS_INVALID_COLUMN_VALUE;
    if (a->pyramid_set && (a->image_width == 0 && a->image_height == 0)) return GVS_INVALID_COLUMN_VALUE;
    if (a->pyramid_set && a->max_level > 0 && a->interpolation != 1) return GVS_INVALID_COLUMN_VALUE;
  }
  // In mosaic mode the tile size may be 0, because the band's own block size is used for cutting.
  const int32_t least_tile = a->mosaic_mode ? 0 : 1;
  const bool image_complete = a->callback && a->tile_width >= least_tile && a->tile_height >= least_tile &&
                              a->image_width > 0 && a->image_height > 0 && a->pixel_type != 0 && a->band_count >= 1;
  if (!a->pyramid_set || !update) return image_complete ? 0 : GVS_INVALID_COLUMN_VALUE;
  if (a->callback) return image_complete ? 0 : GVS_INVALID_COLUMN_VALUE;
  // An update without a pixel source may only rebuild pyramids, so fields that describe an image
  // must be 0. run recognises the same case and sends no tiles.
  const bool pyramids_only = a->tile_width == 0 && a->tile_height == 0 && a->image_width == 0 &&
                             a->image_height == 0 && a->pixel_type == 0 && a->band_count == 0 && a->mosaic_mode == 0;
  return pyramids_only ? 0 : GVS_INVALID_COLUMN_VALUE;
}

bool updates(const GV_STREAM* s) { return s->kind == kKindSetRow || s->kind == kKindUpdateRow; }

RASTERATTR wire_attr(const GV_RASTERATTR& a) {
  // Fields not assigned below are 0. The colormap's bytes are not part of this record: only their
  // length is, and run sends them behind it.
  RASTERATTR w{};
  w.access_mode = a.write_mode;
  w.mosaic_mode = a.mosaic_mode;
  w.raster_id = a.raster_id;
  w.tile_width = a.tile_width;
  w.tile_height = a.tile_height;
  w.image_width = a.image_width;
  w.image_height = a.image_height;
  w.band_count = a.band_count;
  w.pixel_type = a.pixel_type;
  w.compression_type = a.compression_type;
  w.pyramid_level = a.max_level;
  w.colormap_length = a.colormap_length;
  w.extent = a.extent;
  w.pyramid_second = a.pyramid_option;
  w.pyramid_set = a.pyramid_set;
  w.delete_area = a.delete_area;
  w.pyramid_interpolation = a.interpolation;
  return w;
}

// ---- raster writes ----

// Copies n bits from src (from bit s) to dst (from bit d), most significant bit first; whole
// bytes where both sides are byte-aligned.
void copy_bits(unsigned char* dst, int64_t d, const unsigned char* src, int64_t s, int64_t n) {
  if ((d & 7) == 0 && (s & 7) == 0) {
    // Whole bytes go at once and the rest bit by bit: 13 aligned bits are one byte by memcpy and 5
    // by the loop.
    std::memcpy(dst + (d >> 3), src + (s >> 3), static_cast<size_t>(n >> 3));
    const int64_t whole = n & ~int64_t{7};
    d += whole;
    s += whole;
    n -= whole;
  }
  for (int64_t k = 0; k < n; ++k, ++d, ++s) {
    const unsigned bit = (src[s >> 3] >> (7 - (s & 7))) & 1u;
    const auto mask = static_cast<unsigned char>(0x80u >> (d & 7));
    // Neighbouring bits of the target byte are kept, which matters when an image starts or ends
    // inside a byte of the tile.
    dst[d >> 3] = static_cast<unsigned char>(bit ? dst[d >> 3] | mask : dst[d >> 3] & ~mask);
  }
}

// Rounds half away from zero; divides rounding towards minus infinity.
int32_t round_away(double v) { return static_cast<int32_t>(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }
// The divisor must be positive. With 128, -1 and -128 give -1 and -129 gives -2, where plain
// division would give 0 for -1.
int32_t floor_div(int32_t a, int32_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The raster a write sends after its row: the description, the server's band list, then the
// tiles cut from the caller's scanlines in buffers of the stream's raster buffer.
struct RasterSender {
  GV_STREAM* s;
  chanlsys* ch;
  const GV_RASTERATTR* a;
  raster_buf* buffer;
  // Owned by the sender and freed by the destructor, as is the tile block.
  RASTERBAND* bands = nullptr;
  int32_t band_count = 0;
  // The image's place in the tile grid.
  int32_t tw = 0, th = 0, x_offset = 0, y_offset = 0, column_offset = 0, row_offset = 0;
  // Width and height are in pixels, across and down in tiles, and depth in bits per pixel.
  int32_t width = 0, height = 0, across = 0, down = 0, depth = 0;
  // Bytes of one tile's pixels, of one tile's mask, of one source scanline, and of the block that
  // holds a whole row of tiles.
  int64_t data_bytes = 0, mask_bytes = 0, line_bytes = 0, block_size = 0;
  unsigned char* block = nullptr;
  int64_t tiles_made = 0;
  // The caller's data at hand.
  const unsigned char* pixels = nullptr;
  const unsigned char* mask = nullptr;
  int32_t lines = 0, line = 0;
  bool image_ended = false;
  // The server's acknowledgement of the previous buffer is still to be read; the server stopped.
  bool ack_due = false, server_stopped = false;

  RasterSender(GV_STREAM* stream, const GV_RASTERATTR* attr)
      : s(stream), ch(stream->connection->channel), a(attr), buffer(stream->raster) {}
  RasterSender(const RasterSender&) = delete;
  ~RasterSender() {
    std::free(bands);
    if (block) GVS_buffer_free(block, static_cast<int>(block_size));
  }

  int read_bands() {
    int32_t count = 0;
    if (CH_read_long(ch, &count) != 0) return GVB_NET_FAILURE;
    if (count < 1) return GVS_NO_RASTER_BANDS;
    if (count > kLargestBandList) return GVB_NET_FAILURE;
    bands = static_cast<RASTERBAND*>(std::calloc(count, sizeof(RASTERBAND)));
    if (!bands) return GVB_CLIENT_NO_MEMORY;
    if (CH_read_rasterband_list(ch, bands, count, &band_count) != 0 || band_count != count) return GVB_NET_FAILURE;
    // The caller delivers the image band after band, so the server's list is put in the order of
    // band numbers before tiles are cut.
    std::stable_sort(bands, bands + band_count,
                     [](const RASTERBAND& x, const RASTERBAND& y) { return x.band_number < y.band_number; });
    return 0;
  }

  int check_bands(bool update) const {
    for (int32_t i = 0; i < band_count; ++i) {
      const RASTERBAND& b = bands[i];
      // The pixel type is in the upper 16 bits of the band's type word: 0x00400000 gives 64, which
      // prepare turns into a depth of 8.
      if (static_cast<int32_t>(static_cast<uint32_t>(b.band_types) >> 16) != a->pixel_type ||
          band_count != a->band_count)
        return GVB_INVALID_PARAM_VALUE;
      if (!a->mosaic_mode && (b.block_width != a->tile_width || b.block_height != a->tile_height))
        return GVB_INVALID_PARAM_VALUE;
      // A new raster must have exactly the announced size; an update may differ, since its band
      // already exists with a size of its own.
      if (!update && (b.band_width != a->image_width || b.band_height != a->image_height))
        return GVB_INVALID_PARAM_VALUE;
    }
    return 0;
  }

  // Where the image lies in the tiles of the band: offsets in pixels and in tiles.
  int place(bool mosaic_update) {
    const RASTERBAND& b = bands[0];
    tw = b.block_width;
    th = b.block_height;
    if (tw < 1 || th < 1) return GVB_INVALID_PARAM_VALUE;
    // Without a mosaic the image fills the band from its first tile, so the offsets stay 0 and the
    // band's size is used.
    if (!mosaic_update) {
      width = b.band_width;
      height = b.band_height;
      return width >= 1 && height >= 1 ? 0 : GVB_INVALID_PARAM_VALUE;
    }
    if (b.extent.minx > b.extent.maxx || b.extent.miny > b.extent.maxy) return GVS_MOSAIC_NOT_POSSIBLE;
    const double dx = a->extent.minx - b.block_origin_x;
    // Tile rows count downwards while y grows upwards, hence the sign: an image whose top lies 10
    // units above the origin gets -10.
    const double dy = -(a->extent.maxy - b.block_origin_y);
    // The extent spans the distance between the first and last pixel, one step fewer than there
    // are pixels: 0 to 99 over 100 pixels is a cell of 1.
    const double old_cx = (b.extent.maxx - b.extent.minx) / (b.band_width - 1);
    const double old_cy = (b.extent.maxy - b.extent.miny) / (b.band_height - 1);
    const double new_cx = (a->extent.maxx - a->extent.minx) / (a->image_width - 1);
    const double new_cy = (a->extent.maxy - a->extent.miny) / (a->image_height - 1);
    if (!GVS_cell_size_equal(old_cx, new_cx, b.extent.maxx) || !GVS_cell_size_equal(old_cy, new_cy, b.extent.maxy))
      return GVS_MOSAIC_NOT_POSSIBLE;
    const double px = dx / old_cx, py = dy / old_cy;
    // Written as a negated comparison so that NaN fails too. The bound keeps the conversion to
    // int32_t within range.
    if (!(std::fabs(px) < INT_MAX / 2) || !(std::fabs(py) < INT_MAX / 2)) return GVS_MOSAIC_NOT_POSSIBLE;
    x_offset = round_away(px);
    y_offset = round_away(py);
    // Splits the offset into whole tiles and a remainder from 0 to the tile width. An offset of
    // -10 with tiles of 128 becomes column -1 and pixel 118, so an image left of the origin begins
    // in a tile with a negative column.
    column_offset = floor_div(x_offset, tw);
    row_offset = floor_div(y_offset, th);
    x_offset -= column_offset * tw;
    y_offset -= row_offset * th;
    width = a->image_width;
    height = a->image_height;
    return 0;
  }

  int prepare() {
    depth = a->pixel_type >> 3;
    if (depth < 1) return GVB_INVALID_PARAM_VALUE;
    // Rounds up to whole tiles, with the lead-in counted: width 300 at offset 118 in tiles of 128
    // is 545 / 128, so 4 columns.
    across = static_cast<int32_t>((int64_t{width} + x_offset + tw - 1) / tw);
    down = static_cast<int32_t>((int64_t{height} + y_offset + th - 1) / th);
    const int64_t cells = int64_t{tw} * th;
    data_bytes = (cells * depth + 7) / 8;
    mask_bytes = (cells + 7) / 8;
    line_bytes = (int64_t{width} * depth + 7) / 8;
    // One row of tiles, each tile's pixels followed directly by its mask; copy_scanline and
    // tile_row find a tile by that stride.
    block_size = across * (data_bytes + mask_bytes);
    // The buffer calls and the tile lengths take 32-bit sizes, so a larger block is refused before
    // it is narrowed.
    if (block_size > INT_MAX || data_bytes + mask_bytes > INT_MAX) return GVB_CLIENT_NO_MEMORY;
    block = static_cast<unsigned char*>(GVS_buffer_alloc(static_cast<int>(block_size)));
    return block ? 0 : GVB_CLIENT_NO_MEMORY;
  }

  // The next scanline of the caller's image: 0 with it at pixels + line, 1 when the image
  // ended, -1 when the caller failed or sent malformed data.
  int next_scanline() {
    // One callback may deliver several scanlines; they are used up before the next call. The
    // caller's memory has to stay valid until then, since it is read in place.
    if (line + 1 < lines) {
      ++line;
      return 0;
    }
    // Once the source has reported its end, it is not called again.
    if (image_ended) return 1;
    unsigned char* data = nullptr;
    unsigned char* bits = nullptr;
    int32_t length = 0, mask_length = 0;
    const int rc = a->callback(a->callback_data, &data, &length, &bits, &mask_length);
    if (rc != 0) {
      GVS_print_debug(stderr, "Error in user callback function: %d.\n", rc);
      return GVS_RASTER_CALLBACK_FAILED;
    }
    if (length <= 0) {
      image_ended = true;
      return 1;
    }
    // Data comes in whole scanlines, each rounded up to full bytes, so a remainder means a wrong
    // width or depth.
    if (!data || length % line_bytes != 0) {
      GVS_print_debug(stderr, "Expecting pixel data by scanlines.\n");
      return GVS_RASTER_CALLBACK_FAILED;
    }
    const auto delivered = static_cast<int32_t>(length / line_bytes);
    if (depth < 8 && delivered != 1) {
      GVS_print_debug(stderr, "Expecting pixel data by scanline.\n");
      return GVS_RASTER_CALLBACK_FAILED;
    }
    if (a->mask_mode) {
      if (!bits || mask_length <= 0) {
        GVS_print_debug(stderr, "Expecting image mask.\n");
        return GVS_RASTER_CALLBACK_FAILED;
      }
      // Unlike the pixels, mask bits run on from one scanline to the next without padding: 2 lines
      // of 10 pixels need 20 bits, so 3 bytes.
      if (mask_length != (int64_t{delivered} * width + 7) / 8) {
        GVS_print_debug(stderr, "Invalid mask length.\n");
        return GVS_RASTER_CALLBACK_FAILED;
      }
    }
    pixels = data;
    mask = bits;
    lines = delivered;
    line = 0;
    return 0;
  }

  // One scanline into row y of the tile row: the image's pixels land at grid columns
  // [x offset, x offset + width), each tile column taking its share.
  void copy_scanline(int32_t y) {
    const unsigned char* source = pixels + line * line_bytes;
    const int64_t mask_start = int64_t{line} * width;
    for (int32_t c = 0; c < across; ++c) {
      // The share of this tile column, as source pixels. With offset 118, width 300 and tiles of
      // 128, column 0 takes pixels 0 to 9 and column 1 takes 10 to 137.
      const int32_t from = std::max(c * tw, x_offset) - x_offset;
      const int32_t to = std::min((c + 1) * tw, x_offset + width) - x_offset;
      if (to <= from) continue;
      unsigned char* tile = block + c * (data_bytes + mask_bytes);
      // The pixel's index within the tile, which serves both the pixel data and the mask. In that
      // example column 0 starts at 118 in its row and column 1 at 0.
      const int64_t place = int64_t{y} * tw + (from + x_offset - c * tw);
      const int32_t n = to - from;
      if (depth == 1 || depth == 4) copy_bits(tile, place * depth, source, int64_t{from} * depth, int64_t{n} * depth);
      else if (depth % 8 == 0) std::memcpy(tile + place * (depth / 8), source + int64_t{from} * (depth / 8), size_t(n) * (depth / 8));
      else std::fprintf(stderr, "Unsupported pixel depth: %d.\n", depth);
      if (a->mask_mode) copy_bits(tile + data_bytes, place, mask, mask_start + from, n);
    }
  }

  int put(const GV_RASTILEINFO& tile) {
    int rc = RB_put_tile(buffer, &tile, 1);
    if (rc != RB_BUFFER_FULL) return rc;
    // A tile that does not fit an empty buffer will not fit after sending either, so no exchange
    // is wasted on it.
    if (RB_is_empty(buffer)) return GVS_RASTER_BUFFER_TOO_SMALL;
    if ((rc = send_buffer()) != 0) return rc;
    rc = RB_put_tile(buffer, &tile, 1);
    return rc == RB_BUFFER_FULL ? GVS_RASTER_BUFFER_TOO_SMALL : rc;
  }

  // The previous buffer's acknowledgement, then this buffer.
  int send_buffer() {
    if (ack_due) {
      // Cleared before the read, so that fail does not wait a second time for the same status.
      ack_due = false;
      const int ack = read_status(s->connection);
      if (ack != 0) {
        server_stopped = true;
        return ack;
      }
    }
    if (RB_send_buffer(buffer, ch) != 0 || CH_flush(ch) != 0) return GVB_NET_FAILURE;
    RB_reset(buffer);
    ack_due = true;
    return 0;
  }

  // The tiles of tile row r of band b.
  int tile_row(const RASTERBAND& band, int32_t r, bool* ended) {
    // Pixels and mask bits that the image does not reach must be 0, and the block still holds the
    // previous tile row.
    std::memset(block, 0, static_cast<size_t>(block_size));
    // The grid lines of this tile row that the image covers; with a vertical offset the first and
    // last rows can be partial.
    const int32_t top = std::max(r * th, y_offset), bottom = std::min((r + 1) * th, y_offset + height);
    for (int32_t y = top; y < bottom && !*ended; ++y) {
      const int rc = next_scanline();
      if (rc < 0) return rc;
      if (rc == 1) *ended = true;
      else copy_scanline(y - r * th);
    }
    for (int32_t c = 0; c < across; ++c) {
      const int32_t left = std::max(c * tw, x_offset) - c * tw;
      const int32_t right = std::min((c + 1) * tw, x_offset + width) - c * tw;
      // True when the image leaves part of this tile uncovered on one of its four sides.
      const bool narrowed = left > 0 || right < tw || top > r * th || bottom < (r + 1) * th;
      unsigned char* data = block + c * (data_bytes + mask_bytes);
      // The bitmap works on the mask bytes inside the block, so setting bits here changes what is
      // sent.
      raster_bitmap bits{tw * th, static_cast<int32_t>(mask_bytes), tw, th, data + data_bytes, 0};
      int64_t length = data_bytes;
      // With a caller's mask, a tile without valid pixels goes out with length 0, a full one
      // without its mask, and a mixed one with the mask behind the pixels.
      if (a->mask_mode) {
        if (GVS_raster_bitmap_is_empty(&bits)) length = 0;
        else if (!GVS_raster_bitmap_is_full(&bits)) length += mask_bytes;
      } else if (narrowed) {
        // Without a caller's mask, a partly covered tile gets one made here that marks the image's
        // rectangle. The range includes its last column and row, hence the -1.
        GVS_raster_bitmap_set_range(&bits, left, top - r * th, right - 1, bottom - r * th - 1, 1);
        length += mask_bytes;
      }
      GV_RASTILEINFO tile{};
      tile.band_id = band.rasterband_id;
      tile.pixel_word = band.band_types;
      // Grid positions of the image become positions in the band's grid, which differ for a
      // mosaic.
      tile.row = r + row_offset;
      tile.column = c + column_offset;
      tile.data = data;
      tile.data_length = static_cast<int32_t>(length);
      tile.pixel_count = tw * th;
      tile.data_capacity = static_cast<int32_t>(data_bytes + mask_bytes);
      if (const int rc = put(tile); rc != 0) return rc;
      ++tiles_made;
    }
    return 0;
  }

  int tiles() {
    bool ended = false;
    for (int32_t b = 0; b < band_count && !ended; ++b)
      for (int32_t r = 0; r < down && !ended; ++r)
        if (const int rc = tile_row(bands[b], r, &ended); rc != 0) return rc;
    // The server needs the full grid in each band: 4 by 3 tiles in 3 bands must make 36. An image
    // that ends before the last tile row of the last band fails here, before the last buffer is
    // marked.
    if (tiles_made != int64_t{across} * down * band_count) return GVS_RASTER_TILE_COUNT;
    RB_set_last(buffer);
    // After a success this buffer's acknowledgement is still due on the channel when run returns.
    return send_buffer();
  }

  // A failure after the band list reaches the server as the buffer's error, unless the server
  // stopped reading already.
  int fail(int rc) {
    if (rc == GVB_NET_FAILURE || server_stopped) return rc;
    // An outstanding acknowledgement is read first. If it is itself a failure, the server has
    // stopped and no error buffer is sent, but the first cause is still what the caller gets.
    if (ack_due) {
      ack_due = false;
      const int ack = read_status(s->connection);
      if (ack != 0) return ack == GVB_NET_FAILURE ? ack : rc;
    }
    RB_reset(buffer);
    RB_set_error(buffer, rc);
    RB_set_last(buffer);
    if (RB_send_buffer(buffer, ch) != 0 || CH_flush(ch) != 0) return GVB_NET_FAILURE;
    return rc;
  }

  int run(raster_stream_state* state) {
    const bool update = updates(s);
    const bool pyramids_only = update && !a->callback && a->pyramid_set;
    const RASTERATTR w = wire_attr(*a);
    // Description and colormap go out in one flush, and the server's verdict on them is read
    // before it sends the band list.
    if (CH_write_long(ch, s->raster_column_id) != 0 || CH_write_rasterattr(ch, &w) != 0 ||
        (a->colormap_length > 0 && CH_write_block(ch, a->colormap, a->colormap_length) != 0) || CH_flush(ch) != 0)
      return GVB_NET_FAILURE;
    if (const int status = read_status(s->connection); status != 0) return status;
    if (pyramids_only) return 0;
    RB_reset(buffer);
    int rc = read_bands();
    // After a channel failure nothing more can be sent, so fail is not involved.
    if (rc == GVB_NET_FAILURE) return rc;
    // Recorded as soon as the server has named the raster, before its tiles are sent.
    if (rc == 0) state->last_raster_id = bands[0].raster_id;
    if (rc == 0) rc = check_bands(update);
    if (rc == 0) rc = place(update && a->mosaic_mode);
    if (rc == 0) rc = prepare();
    if (rc == 0) rc = tiles();
    return rc == 0 ? 0 : fail(rc);
  }
};

}  // namespace

namespace gvb_client {

int raster_value_out(GV_STREAM* s, int column, GV_RASTERATTR* attr) {
  if (!has_tag(attr, kAttrTag)) return GVS_RASTERATTR_NOT_INITIALIZED;
  // Clearing releases the bands of an earlier raster, so an attribute can be reused from row to
  // row.
  clear_attr(attr);
  std::memcpy(&attr->raster_id, s->row.values[column], sizeof attr->raster_id);
  attr->rascol_id = s->raster_column_id;
  attr->connection = s->connection;
  return 0;
}

int raster_value_in(GV_STREAM* s, int column, const GV_RASTERATTR* attr) {
  if (!has_tag(attr, kAttrTag)) return GVS_RASTERATTR_NOT_INITIALIZED;
  if (const int rc = check_write_attr(attr, updates(s)); rc != 0) return rc;
  // Only the id enters the row. The attribute itself stays with the caller and is read again
  // through the binding when the raster is sent.
  std::memcpy(s->row.slots[column], &attr->raster_id, sizeof attr->raster_id);
  s->row.values[column] = s->row.slots[column];
  return 0;
}

int send_row_raster(GV_STREAM* s) {
  int column = -1;
  for (int i = 0; i < s->row.column_count && column < 0; ++i)
    if (s->row.columns[i].column_type == SB_COLUMN_RASTER && s->row.indicators[i] != SB_VALUE_NULL) column = i;
  // The attribute is reached through the column's binding, so without a bound variable there is
  // nothing to send. That variable must still be valid when the row is written.
  if (column < 0 || s->bindings[column].state != kBound) return 0;
  const auto* attr = static_cast<const GV_RASTERATTR*>(s->bindings[column].variable);
  raster_stream_state* state = state_of(s);
  if (!state) return GVB_CLIENT_NO_MEMORY;
  if (!s->raster) return GVS_RASTER_BUFFER_TOO_SMALL;
  RasterSender sender(s, attr);
  return sender.run(state);
}

void end_raster_query(GV_STREAM* s) {
  if (s->raster) RB_reset(s->raster);
  // Closes the query but keeps the band arrays and blocks for the next one.
  if (s->rasters) s->rasters->query_open = s->rasters->held = 0;
}

void free_raster_state(GV_STREAM* s) {
  raster_stream_state* q = s->rasters;
  if (!q) return;
  std::free(q->band_ids);
  std::free(q->band_numbers);
  std::free(q->held_data);
  if (q->holder) GVS_buffer_free(q->holder, q->holder_size);
  std::free(q);
  // A second call finds null and returns, and state_of can make a new record later.
  s->rasters = nullptr;
}

}  // namespace gvb_client

extern "C" {

void GVS_initialize_rasconstraint(GV_RASCONSTRAINT* constraint) {
  if (!constraint) return;
  // This overwrites the band list pointer without freeing it, so a constraint already in use has
  // to give up its list first, as the reset call does.
  std::memset(constraint, 0, sizeof *constraint);
  std::memcpy(constraint->tag, kConstraintTag, 4);
  constraint->num_bands = GV_RASCONSTRAINT_ALL_BANDS;
  constraint->interleave = 2;
}

void GVS_set_rasterattr_release(void (*release)(GV_RASTERATTR* attr)) { g_release_bands = release; }

int GVS_client_rasconstraint_create(GV_RASCONSTRAINT** constraint) {
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  if (!constraint) return GVB_INVALID_POINTER;
  auto* made = static_cast<GV_RASCONSTRAINT*>(std::malloc(sizeof(GV_RASCONSTRAINT)));
  if (!made) return GVB_CLIENT_NO_MEMORY;
  GVS_initialize_rasconstraint(made);
  *constraint = made;
  return 0;
}

int GVS_client_rasconstraint_reset(GV_RASCONSTRAINT* constraint) {
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  // Tested apart from the tag so that null gives the pointer error and not the one for an
  // uninitialized record.
  if (!constraint) return GVB_INVALID_POINTER;
  if (const int rc = constraint_rule(constraint); rc != 0) return rc;
  std::free(constraint->bands);
  GVS_initialize_rasconstraint(constraint);
  return 0;
}

void GVS_client_rasconstraint_free(GV_RASCONSTRAINT* constraint) {
  if (!constraint) return;
  // The tag changes before the memory is released, so the record no longer passes constraint_rule.
  std::memcpy(constraint->tag, kConstraintFreed, 4);
  GVS_rasconstraint_free(constraint);
}

int GVS_client_rasconstraint_set_bands(GV_RASCONSTRAINT* constraint, int32_t count, const int32_t* numbers) {
  if (const int rc = constraint_rule(constraint); rc != 0) return rc;
  if (!numbers && count > 0) return GVB_INVALID_POINTER;
  if (count <= 0 || count > kLargestBandList) return GVB_INVALID_PARAM_VALUE;
  for (int32_t i = 0; i < count; ++i) {
    if (numbers[i] < 1) return GVB_INVALID_PARAM_VALUE;
    // Each number is compared with those before it: 1, 3, 1 is refused at the third.
    for (int32_t j = 0; j < i; ++j)
      if (numbers[j] == numbers[i]) return GVS_DUPLICATE_BAND_NUMBER;
  }
  auto* copy = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * count));
  if (!copy) return GVB_CLIENT_NO_MEMORY;
  // The new list is complete before the old one is freed, so a refusal or a lack of memory leaves
  // the constraint as it was.
  std::memcpy(copy, numbers, sizeof(int32_t) * count);
  std::free(constraint->bands);
  constraint->bands = copy;
  constraint->num_bands = count;
  return 0;
}

int GVS_client_rasconstraint_set_level(GV_RASCONSTRAINT* constraint, int32_t level) {
  if (const int rc = constraint_rule(constraint); rc != 0) return rc;
  if (level < 0) return GVB_INVALID_PARAM_VALUE;
  constraint->level = level;
  return 0;
}

// Only the two orders a tile query walks are taken: any other would never advance.
int GVS_client_rasconstraint_set_interleave(GV_RASCONSTRAINT* constraint, int32_t interleave) {
  if (const int rc = constraint_rule(constraint); rc != 0) return rc;
  if (interleave != 0 && interleave != 2) return GVB_INVALID_PARAM_VALUE;
  constraint->interleave = interleave;
  return 0;
}

int GVS_client_rasconstraint_set_envelope(GV_RASCONSTRAINT* constraint, int32_t first_column, int32_t first_row,
                                          int32_t last_column, int32_t last_row) {
  if (const int rc = constraint_rule(constraint); rc != 0) return rc;
  // Both ends are included, so equal first and last values select a single column or row. Whether
  // the range lies within the raster is left to query_tiles.
  if (first_column < 0 || first_row < 0 || last_column < first_column || last_row < first_row)
    return GVB_INVALID_PARAM_VALUE;
  constraint->envelope_flag = 1;
  constraint->min_column = first_column;
  constraint->min_row = first_row;
  constraint->max_column = last_column;
  constraint->max_row = last_row;
  return 0;
}

int GVS_client_stream_set_raster_constraint(GV_STREAM* stream, GV_RASCONSTRAINT*) {
  return stream_call(stream, [] { return -1; });
}

int GVS_client_stream_query_raster_tile(GV_STREAM* stream, const GV_RASCONSTRAINT* constraint) {
  return stream_call(stream, [&] { return query_tiles(stream, constraint); });
}

int GVS_client_stream_get_raster(GV_STREAM* stream, int16_t column, GV_RASTERATTR* attr) {
  return stream_call(stream, [&] {
    const int i = getter_column(stream, column, attr, SB_COLUMN_RASTER);
    if (i < 0) return i;
    if (stream->row.indicators[i] == SB_VALUE_NULL) return GVS_VALUE_IS_NULL;
    return raster_value_out(stream, i, attr);
  });
}

int GVS_client_stream_get_raster_tile(GV_STREAM* stream, GV_RASTILEINFO* tile) {
  return stream_call(stream, [&] { return next_tile(stream, tile); });
}

int GVS_client_stream_last_inserted_raster_id(GV_STREAM* stream, int32_t* raster_id) {
  // Tested before the stream is looked at, so this failure does not enter the stream's error
  // record.
  if (!raster_id) return GVB_INVALID_POINTER;
  return stream_call(stream, [&] {
    if (stream->state != kStateDefined && stream->state != kStateExecuted) return GVS_INVALID_STREAM_STATE;
    if (stream->kind != kKindInsert) return GVS_WRONG_STREAM_KIND;
    if (!GVS_raster_present(&stream->row)) return GVS_RASTER_NOT_PRESENT;
    // Set by RasterSender when the band list arrives, so it is 0 until a raster has been sent on
    // this stream.
    if (!stream->rasters || stream->rasters->last_raster_id <= 0) return GVS_INVALID_STREAM_STATE;
    *raster_id = stream->rasters->last_raster_id;
    return 0;
  });
}

}  // extern "C"
