// Raster loading: the raster of a row written through a stream is received (its description,
// colour map and tiles), its raster and bands are made or changed, its base tiles stored and its
// pyramid built.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "svrsys/catalog/catalog_bands.h"
#include "svrsys/db_stream.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_raster_tile_batch.h"
#include "svrsys/layer/layer_raster_tiles.h"
#include "system/ch_records.h"
#include "system/gvs_debug.h"
#include "tendr/obj_raster_common.h"
#include "tendr/raster_tiles.h"
#include "tendr/tendr_requests.h"

using namespace raster_worker;

namespace {

constexpr int kUpdateStream = 2;

// A description that no raster can be made of: -316 for an unknown compression, -66 else. A
// mosaic's tiles are the stored raster's, so it may leave its tile size 0.
int check_attribute(const RASTERATTR& a, bool pyramid_only) {
  if (pyramid_only) return 0;
  if (a.compression_type != RB_COMPRESSION_NONE && a.compression_type != RB_COMPRESSION_ZLIB)
    return RASTER_BAD_COMPRESSION;
  const int32_t least_tile = a.mosaic_mode ? 0 : 1;
  if (!known_pixel_type(a.pixel_type) || a.band_count <= 0 || a.tile_width < least_tile || a.tile_height < least_tile ||
      a.image_width <= 0 || a.image_height <= 0 ||
      static_cast<int64_t>(a.tile_width) * a.tile_height > kLargestTileCells || a.pyramid_level < -1 ||
      a.pyramid_interpolation < 0 || a.pyramid_interpolation > 3)
    return GVB_INVALID_PARAM_VALUE;
  return 0;
}

// A colour map announced with a length it cannot have is read past in pieces, never allocated.
int read_colormap(chanlsys* ch, int32_t length, std::vector<unsigned char>* colormap) {
  if (length <= 0) return 0;
  if (length > RASTER_MAX_OBJECT_BYTES) {
    unsigned char piece[8192];
    for (int32_t left = length; left > 0;) {
      const int32_t n = std::min<int32_t>(left, sizeof piece);
      if (CH_read_block(ch, piece, n) != 0) return GVB_NET_FAILURE;
      left -= n;
    }
    return GVB_INVALID_PARAM_VALUE;
  }
  colormap->resize(static_cast<size_t>(length));
  return CH_read_block(ch, colormap->data(), length) == 0 ? 0 : GVB_NET_FAILURE;
}

// The bands of a new image as the description gives them.
RASTERBAND band_of(const RASTERATTR& a, int32_t column_id, int32_t number, bool has_colormap) {
  RASTERBAND b{};
  b.band_number = number;
  b.rastercolumn_id = column_id;
  b.band_types = RB_PIXEL_WORD(a.pixel_type, a.compression_type);
  b.band_flags = (a.pyramid_level << 16) | (a.pyramid_second ? RASTER_FLAG_PYRAMID_OPTION : 0) |
                 (has_colormap ? RASTER_BAND_HAS_COLORMAP : 0) | (a.pyramid_interpolation & RASTER_FLAG_METHOD_MASK);
  b.band_width = a.image_width;
  b.band_height = a.image_height;
  b.block_width = a.tile_width;
  b.block_height = a.tile_height;
  b.block_origin_x = a.extent.minx;
  b.block_origin_y = a.extent.maxy;
  b.extent = a.extent;
  return b;
}

struct Loader {
  chanlsys* ch;
  server_stream* st;
  server_handle* s;
  raster_load_result* out;
  RASTERATTR attr{};
  std::vector<unsigned char> colormap;
  RASTERBAND* bands = nullptr;
  int32_t band_count = 0;

  Loader(chanlsys* channel, server_stream* stream, raster_load_result* result)
      : ch(channel), st(stream), s(stream->owner), out(result) {}
  Loader(const Loader&) = delete;
  ~Loader() { std::free(bands); }

  int list_bands() {
    std::free(bands);
    bands = nullptr;
    band_count = 0;
    return rasterband_get_list(s, out->rastercolumn_id, out->raster_id, &bands, &band_count);
  }

  // Road 3: a new raster (or the row's raster emptied of its bands) and one band per band of the
  // description.
  int new_raster_data() {
    int rc = 0;
    if (out->raster_id > 0) {
      out->old_bands_dropped = 1;
      for (int32_t i = 0; rc == 0 && i < out->old_band_count; ++i)
        rc = raster_drop_band(s, out->rastercolumn_id, out->old_bands[i].rasterband_id, out->raster_id);
      if (rc != 0) return rc;
    } else {
      RASTER raster{};
      raster.rastercolumn_id = out->rastercolumn_id;
      if ((rc = raster_create(s, &raster)) != 0) return rc;
      out->raster_id = raster.raster_id;
      out->raster_created = 1;
    }
    for (int32_t n = 1; n <= attr.band_count; ++n) {
      RASTERBAND b = band_of(attr, out->rastercolumn_id, n, !colormap.empty());
      rc = rasterband_create(s, &b, colormap.empty() ? nullptr : colormap.data(),
                             static_cast<int32_t>(colormap.size()));
      if (rc == 0) rc = raster_add_band(s, out->rastercolumn_id, b.rasterband_id, out->raster_id);
      if (rc != 0) return rc;
    }
    return 0;
  }

  // The raster id in the row, the raster's bands listed.
  int take_raster(int raster_column) {
    if (raster_column >= 0) std::memcpy(st->row.values[raster_column], &out->raster_id, sizeof(int32_t));
    return list_bands();
  }

  // The raster id in the row, the band list answered to the client.
  int reply_bands(int raster_column) {
    int rc = take_raster(raster_column);
    if (rc != 0) return rc;
    if (CH_write_long(ch, 0) != 0 || CH_write_long(ch, band_count) != 0 ||
        (band_count > 0 && CH_write_rasterband_list(ch, bands, band_count) != 0) || CH_flush(ch) != 0)
      return GVB_NET_FAILURE;
    return 0;
  }

  const RASTERBAND* band_by_id(int32_t id) const {
    for (int32_t i = 0; i < band_count; ++i)
      if (bands[i].rasterband_id == id) return &bands[i];
    return nullptr;
  }

  // A mosaic's tile lies in the image's tiles: the superseded tiles are found there.
  bool inside_image(const GV_RASTILEINFO& tile) const {
    const int32_t* e = out->tile_envelope;
    return tile.column >= e[0] && tile.row >= e[1] && tile.column <= e[2] && tile.row <= e[3];
  }

  // Tile buffers until the client's last one, the tiles of each buffer stored together (a
  // mosaic's one by one, each merged with the stored tile first). A tile of a band that is not
  // the row's, or of a level other than 0, is refused (-246), and a mosaic's tile outside the
  // image (-295), after the tiles before it are stored: its data never reaches the tables. A failure is answered in place of the next
  // buffer's acknowledgement, so that the client sends no more; a buffer that carries the
  // client's own error ends the transfer with it.
  int receive_tiles() {
    int64_t largest = 0;
    for (int32_t i = 0; i < band_count; ++i)
      largest = std::max(largest, tile_pixel_bytes(bands[i]) + tile_mask_bytes(bands[i]));
    const int64_t room = static_cast<int64_t>(largest * 1.01 + 12.5) + 20;
    std::vector<unsigned char> work;
    DB_RASTER_TILE_BATCH* batch = nullptr;
    if (out->mosaic) work.resize(static_cast<size_t>(room));
    else if (const int rc = DB_raster_tile_batch_open(st->db, static_cast<int32_t>(room - 4), &batch); rc != 0)
      return rc;
    const std::unique_ptr<DB_RASTER_TILE_BATCH, void (*)(DB_RASTER_TILE_BATCH*)> batch_owner(batch,
                                                                                              DB_raster_tile_batch_close);
    raster_buf* buffer = st->raster;
    for (bool first = true;; first = false) {
      RB_reset(buffer);
      if (RB_receive_buffer(buffer, ch) != 0) return GVB_NET_FAILURE;
      if (const int sent = RB_get_error(buffer); sent != 0) return sent;
      const bool last = RB_is_last(buffer);
      int rc = first && RB_get_num_tiles(buffer) == 0 ? RB_BUFFER_EMPTY : 0;
      while (rc == 0) {  // each tile taken counts down the buffer's tiles
        GV_RASTILEINFO tile{};
        unsigned char* at = batch ? DB_raster_tile_batch_room(batch) : work.data();
        tile.data = at + 4;
        tile.data_capacity = static_cast<int32_t>(room - 4);
        if ((rc = RB_get_tile(buffer, &tile, 0)) != 0) {
          if (rc == RB_BUFFER_EMPTY) rc = 0;
          break;
        }
        const RASTERBAND* band = band_by_id(tile.band_id);
        if (!band || tile.level != 0) rc = RB_INVALID_BAND_ID;
        else if (out->mosaic && !inside_image(tile)) rc = RASTER_TILE_OUTSIDE_IMAGE;
        else if (tile.data_length > 0 && out->mosaic)
          rc = mosaic_merge_received(st, out, band, &tile, tile.data_capacity);
        if (rc != 0 || tile.data_length <= 0) continue;
        rc = batch ? DB_raster_tile_batch_add(batch, tile.band_id, tile.row, tile.column, 0, tile.data_length)
                   : DB_execute_insert_tile(st->db, tile.band_id, tile.row, tile.column, 0, at, tile.data_length);
        if (rc == GVB_DBMS_ERROR) stream_error_capture(st);
      }
      // The buffer's tiles go to the database while the client sends the next buffer; a
      // failure among them is answered in place of that buffer's acknowledgement. The last
      // buffer, or one with a refused tile, is stored before the answer.
      if (batch) {
        const int stored = last || rc != 0 ? DB_raster_tile_batch_store(batch) : DB_raster_tile_batch_send(batch);
        if (stored != 0) {
          if (stored == GVB_DBMS_ERROR) stream_error_capture(st);
          rc = stored;
        }
      }
      if (last) return rc;
      if (CH_write_long(ch, rc) != 0 || CH_flush(ch) != 0) return GVB_NET_FAILURE;
      if (rc != 0) return rc;
    }
  }

  // The description and its colour map: 0, -10, or the refusal of a length it cannot have.
  int read_description(int32_t* column_id) {
    if (CH_read_long(ch, column_id) != 0 || CH_read_rasterattr(ch, &attr) != 0) return GVB_NET_FAILURE;
    if (attr.colormap_length < 0) return GVB_INVALID_PARAM_VALUE;
    return read_colormap(ch, attr.colormap_length, &colormap);
  }

  // A road that ends before the tiles: the client waits for one long before it sends them.
  int end_early(int rc) {
    if (rc != GVB_NET_FAILURE && (CH_write_long(ch, rc) != 0 || CH_flush(ch) != 0)) return GVB_NET_FAILURE;
    return rc;
  }

  int run(int raster_column, const char* row_query_column, int32_t rowid_flag) {
    int32_t column_id = 0;
    int rc = read_description(&column_id);
    if (rc == GVB_NET_FAILURE) return rc;
    const bool update = st->operation == kUpdateStream;
    out->pyramid_only = update && attr.image_width == 0 && attr.image_height == 0 && attr.pyramid_set;
    if (rc == 0) rc = check_attribute(attr, out->pyramid_only);
    if (rc == 0 && !out->pyramid_only && attr.pyramid_level == -1)
      pyramid_max_level(attr.image_width, attr.image_height, &attr.pyramid_level);
    OwnedColumn column;
    if (rc == 0 && !column.with_reference()) rc = GVB_SERVER_NO_MEMORY;
    if (rc == 0) rc = rastercolumn_get_by_id(s, column_id, &column.record);
    int32_t stream_column = 0;
    DB_stream_get_rastercolumn_id(st->db, &stream_column);
    if (rc == 0 && column_id != stream_column) rc = GVB_INVALID_PARAM_VALUE;
    out->rastercolumn_id = column_id;
    if (rc == 0 && update && row_query_column)
      rc = DB_stream_query_raster_id(st->db, row_query_column, st->row.values, rowid_flag, &out->raster_id);
    if (rc == 0 && update && out->raster_id > 0)
      rc = rasterband_get_list(s, column_id, out->raster_id, &out->old_bands, &out->old_band_count);
    if (rc == 0 && out->pyramid_only) return end_early(rebuild_pyramid(raster_column));
    if (rc == 0 && attr.mosaic_mode) rc = update ? mosaic_prepare(st, &attr, out) : RASTER_MOSAIC_REFUSED;
    if (rc == 0 && !colormap.empty() && attr.pyramid_level > 0 && attr.pyramid_interpolation != 1) {
      GVS_print_debug(stderr, "S_read_and_insert_raster: invalid interpolation method for indexed-color images.\n");
      rc = GVB_INVALID_PARAM_VALUE;
    }
    if (rc == 0 && !out->mosaic) rc = new_raster_data();
    if (rc == 0) rc = reply_bands(raster_column);
    if (rc != 0) return end_early(rc);
    if ((rc = receive_tiles()) != 0) return rc;
    if (out->mosaic && (rc = mosaic_finish(st, bands, band_count, out)) != 0) return rc;
    return pyramid_build(st, bands, band_count, &attr);
  }

  // Road of a pyramid rebuilt alone: no tiles come; the status ends the exchange.
  int rebuild_pyramid(int raster_column) {
    int rc = pyramid_rebuild_prepare(st, &attr, out);
    if (rc == 0) rc = take_raster(raster_column);
    if (rc == 0) rc = pyramid_build(st, bands, band_count, &attr);
    return rc;
  }
};

}  // namespace

void raster_load_result_free(raster_load_result* result) {
  std::free(result->old_bands);
  if (result->old_mask) GVS_raster_bitmap_destroy(result->old_mask, result->old_mask->bits_owned);
  *result = raster_load_result{};
}

int S_read_and_insert_raster(chanlsys* channel, server_stream* st, int raster_column, const char* row_query_column,
                             int32_t rowid_flag, raster_load_result* result) {
  *result = raster_load_result{};
  result->tile_envelope[0] = result->tile_envelope[1] = INT_MAX;
  result->overlap = 1;
  Loader loader(channel, st, result);
  return loader.run(raster_column, row_query_column, rowid_flag);
}

int raster_load_refuse(chanlsys* channel, server_stream* st, int status) {
  raster_load_result unused{};
  Loader loader(channel, st, &unused);
  int32_t column_id = 0;
  if (loader.read_description(&column_id) == GVB_NET_FAILURE) return GVB_NET_FAILURE;
  return loader.end_early(status);
}

int raster_load_undo(server_stream* st, const raster_load_result* loaded) {
  if (!loaded->raster_created || loaded->rastercolumn_id <= 0 || loaded->raster_id <= 0) return 0;
  DB_INSTANCE* instance = st->owner->instance;
  int rc = DB_raster_def_delete(instance, loaded->rastercolumn_id, loaded->raster_id);
  if (rc == 0) rc = DB_trans_updt_commit(instance);
  if (rc != 0) GVS_print_debug(stderr, "S_execute_insert_row transaction rollback (%d)\n", rc);
  return rc;
}
