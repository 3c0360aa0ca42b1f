/*
 * Packs raster tiles one behind another into a single block and takes them out again. A tile is
 * stored as seven 4-byte words followed by its data, which may be byte-reversed and deflated on
 * the way in and restored on the way out. RB_put_tile appends at bytes_used and leaves the cursor
 * behind the new tile, while RB_get_tile reads at the cursor and counts tile_count down, so the
 * cursor must stand at a tile's start before a read. The block, the work buffer and the codec
 * states are created on first need and kept until RB_free.
 */
#include "system/raster_buf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system/gvb_status.h"
#include "system/gvs_buffer.h"
#include "system/rb_codec.h"

using namespace rb_codec;

namespace {

// Tile data can have any length, so a following header may start at an unaligned address; memcpy
// allows that where an int32_t access would not.
void put_word(unsigned char* at, int32_t value) { std::memcpy(at, &value, 4); }
int32_t get_word(const unsigned char* at) {
  int32_t value = 0;
  std::memcpy(&value, at, 4);
  return value;
}

int ensure_block(raster_buf* b) {
  return gvs_ensure_block(&b->block, b->block_size, "buffer_alloc raster buffer block");
}

int32_t work_size_of(const raster_buf* b) { return b->work_size > 0 ? b->work_size : b->block_size; }

int ensure_work(raster_buf* b) {
  if (b->work != nullptr) return 0;
  const int32_t size = work_size_of(b);
  b->work = static_cast<unsigned char*>(GVS_buffer_alloc(size));
  if (b->work == nullptr) return GVB_READ_NO_MEMORY;
  // Keeps the size really allocated, because RB_free and the codec calls depend on it even if
  // work_size changes later.
  b->work_allocated = size;
  return 0;
}

// Pixels whose byte order changes must lie within the data.
bool pixel_count_fits(const GV_RASTILEINFO* tile, int size, int32_t length) {
  // The product is formed in 64 bits: 1073741824 pixels of 4 bytes would wrap to 0 in 32 bits and
  // seem to fit.
  return tile->pixel_count >= 0 && static_cast<int64_t>(tile->pixel_count) * size <= length;
}

}  // namespace

extern "C" {

int RB_init(raster_buf** out, int block_size) {
  if (out == nullptr) return GVB_INVALID_POINTER;
  if (block_size < 0) return GVB_INVALID_PARAM_VALUE;
  auto* b = static_cast<raster_buf*>(std::calloc(1, sizeof(raster_buf)));
  if (b == nullptr) return GVB_READ_NO_MEMORY;
  b->block_size = block_size;
  // Marks that no tile has been put yet, since 0 is the start of the first one.
  b->tile_start = -1;
  *out = b;
  return 0;
}

void RB_free(raster_buf** buffer) {
  if (buffer == nullptr || *buffer == nullptr) return;
  raster_buf* b = *buffer;
  // The block is released with its size, so block_size must not change while a block is held.
  if (b->block != nullptr && b->block_size > 0) GVS_buffer_free(b->block, b->block_size);
  if (b->work != nullptr && b->work_allocated > 0) GVS_buffer_free(b->work, b->work_allocated);
  if (b->deflater != nullptr) GVS_deflate_end(b->deflater);
  if (b->inflater != nullptr) GVS_inflate_end(b->inflater);
  std::free(b);
  *buffer = nullptr;
}

// Forgets the tiles but keeps the allocated memory and codec states, so that the buffer can be
// filled again without new allocations.
void RB_reset(raster_buf* buffer) {
  if (buffer == nullptr) return;
  buffer->status = 0;
  buffer->last = 0;
  buffer->tile_count = 0;
  buffer->cursor = 0;
  buffer->tile_start = -1;
  buffer->bytes_used = 0;
}

// A null buffer gives 0, so it does not count as empty.
int RB_is_empty(const raster_buf* buffer) { return buffer && buffer->tile_count == 0 ? 1 : 0; }
int RB_is_last(const raster_buf* buffer) { return buffer && buffer->last ? 1 : 0; }
int RB_get_buffer_size(const raster_buf* buffer) { return buffer ? buffer->block_size : 0; }
int RB_get_num_tiles(const raster_buf* buffer) { return buffer ? buffer->tile_count : 0; }
int RB_get_error(const raster_buf* buffer) { return buffer ? buffer->status : 0; }

int RB_set_last(raster_buf* buffer) {
  if (buffer == nullptr) return GVB_INVALID_POINTER;
  buffer->last = 1;
  return 0;
}

int RB_set_error(raster_buf* buffer, int code) {
  if (buffer == nullptr) return GVB_INVALID_POINTER;
  buffer->status = code;
  return 0;
}

// Works in the order check, convert, compress, record: the header and the counters are written
// last, so a failure on the way leaves the tiles already stored and the fill level as they were.
int RB_put_tile(raster_buf* buffer, const GV_RASTILEINFO* tile, int encode) {
  if (buffer == nullptr || tile == nullptr || (tile->data_length > 0 && tile->data == nullptr))
    return GVB_INVALID_POINTER;
  if (tile->band_id <= 0) return RB_INVALID_BAND_ID;
  if (tile->data_length < 0) return GVB_INVALID_PARAM_VALUE;
  // A tile without data succeeds but is not stored, so tile_count does not grow.
  if (tile->data_length == 0) return 0;
  if (const int rc = ensure_block(buffer); rc != 0) return rc;
  const int compression = compression_of(tile->pixel_word);
  if (compression != RB_COMPRESSION_NONE && compression != RB_COMPRESSION_ZLIB) {
    std::fprintf(stderr, "RB_put_tile: invalid compression type.\n");
    return RB_INVALID_COMPRESSION;
  }
  const int32_t length = tile->data_length;
  const int size = multibyte_size(tile->pixel_word);
  if (encode && size > 0 && !pixel_count_fits(tile, size, length)) return GVB_INVALID_PARAM_VALUE;
  const bool compress = encode && compression == RB_COMPRESSION_ZLIB;
  if (compress) {
    if (buffer->deflater == nullptr) {
      const int rc = GVS_deflate_init(&buffer->deflater);
      if (rc != 0) return rc;
    }
    if (const int rc = ensure_work(buffer); rc != 0) return rc;
  }
  // Deflate can make data longer, so space for the worst case is demanded beforehand: 1000 bytes
  // need 1010 + 12.5, cut to 1022, plus the header. A tile can thus be refused as full although
  // its compressed form would have fitted.
  const int64_t room = compress ? static_cast<int64_t>(length * 1.01 + 12.5) : length;
  if (static_cast<int64_t>(buffer->block_size) - buffer->bytes_used < room + RB_TILE_HEADER_SIZE)
    return RB_BUFFER_FULL;

  const int32_t start = buffer->bytes_used;
  unsigned char* header = buffer->block + start;
  unsigned char* data = header + RB_TILE_HEADER_SIZE;
  const int32_t words[7] = {length,      tile->band_id, tile->pixel_word, tile->pixel_count,
                            tile->row,   tile->column,  tile->level};
  // Pixels are reversed before compression, so RB_get_tile must inflate first and reverse
  // afterwards.
  if (encode && size > 0) reverse_pixels(tile->data, data, tile->pixel_count, size, length);
  else if (tile->data != data) std::memcpy(data, tile->data, length);  // else written in place
  int32_t stored = length;
  if (compress) {
    // The converted data already lies in the block, so it is deflated into the work buffer and
    // then copied back over itself.
    int32_t packed = 0;
    const int rc = deflate_block(buffer->deflater, data, length, buffer->work,
                                 buffer->work_allocated, &packed);
    // The compressed tile must fit where its data lies; a tile that failed to compress never
    // goes out as if it held its data: the call fails and the buffer stays as it was.
    if (rc != 0) {
      std::fprintf(stderr, "GVS_deflate: %d\n", rc);
      return -1;
    }
    if (packed > buffer->block_size - start - RB_TILE_HEADER_SIZE) return RB_BUFFER_FULL;
    std::memcpy(data, buffer->work, packed);
    stored = packed;
  }
  for (int i = 0; i < 7; ++i) put_word(header + 4 * i, words[i]);
  // Replaces the original length in the first word by the stored one. If 1000 bytes shrink to 400,
  // the word says 400, and that is the distance by which RB_get_tile steps to the next header.
  put_word(header, stored);
  buffer->tile_start = start;
  buffer->bytes_used = start + RB_TILE_HEADER_SIZE + stored;
  buffer->cursor = buffer->bytes_used;
  buffer->tile_count += 1;
  return 0;
}

// Gives the place where the next RB_put_tile will store its data; a caller that fills it and
// passes the same pointer saves the copy. The room leaves out the allowance for deflate, so a tile
// that fills it completely is refused when it is to be compressed. The pointer holds until the
// next put or reset.
unsigned char* RB_next_tile_data(raster_buf* buffer, int32_t* room) {
  if (room) *room = 0;
  if (buffer == nullptr || room == nullptr || ensure_block(buffer) != 0) return nullptr;
  const int32_t left = buffer->block_size - buffer->bytes_used - RB_TILE_HEADER_SIZE;
  if (left < 0) return nullptr;
  *room = left;
  return buffer->block + buffer->bytes_used + RB_TILE_HEADER_SIZE;
}

// The cursor and tile_count move only after full success, so a tile refused for lack of capacity
// can be read again into a larger block. The descriptive fields of the caller's tile may already
// be overwritten by then.
int RB_get_tile(raster_buf* buffer, GV_RASTILEINFO* tile, int decode) {
  if (buffer == nullptr || tile == nullptr || tile->data == nullptr) return GVB_INVALID_POINTER;
  tile->data_length = 0;
  if (buffer->tile_count <= 0 || buffer->block == nullptr) return RB_BUFFER_EMPTY;
  const int32_t start = buffer->cursor;
  if (static_cast<int64_t>(start) + RB_TILE_HEADER_SIZE > buffer->bytes_used) return GVB_NET_FAILURE;
  const unsigned char* header = buffer->block + start;
  const int32_t length = get_word(header);
  // The length comes from the block itself, so it is held against the bytes in use before any data
  // is touched.
  if (length < 0 || length > buffer->bytes_used - start - RB_TILE_HEADER_SIZE)
    return GVB_NET_FAILURE;
  tile->band_id = get_word(header + 4);
  tile->pixel_word = get_word(header + 8);
  tile->pixel_count = get_word(header + 12);
  tile->row = get_word(header + 16);
  tile->column = get_word(header + 20);
  tile->level = get_word(header + 24);
  const unsigned char* data = header + RB_TILE_HEADER_SIZE;

  int32_t produced = length;
  // The bytes are handed over as stored, possibly still compressed; pixel_word tells which form
  // they have.
  if (!decode) {
    if (length > tile->data_capacity) return GVB_INVALID_PARAM_VALUE;
    std::memcpy(tile->data, data, length);
  } else {
    const int compression = compression_of(tile->pixel_word);
    if (compression != RB_COMPRESSION_NONE && compression != RB_COMPRESSION_ZLIB) {
      std::fprintf(stderr, "RB_get_tile: invalid compression type.\n");
      return RB_INVALID_COMPRESSION;
    }
    if (compression == RB_COMPRESSION_ZLIB) {
      if (buffer->inflater == nullptr) {
        const int rc = GVS_inflate_init(&buffer->inflater);
        if (rc != 0) return rc;
      }
      // The work buffer is needed for single-byte pixels too, as its size limits the output below.
      if (const int rc = ensure_work(buffer); rc != 0) return rc;
    }
    const int size = multibyte_size(tile->pixel_word);
    const unsigned char* source = data;
    if (compression == RB_COMPRESSION_ZLIB) {
      // Multi-byte pixels are inflated into the work buffer first, others straight into the
      // tile; the output never exceeds the work buffer nor the tile's block.
      unsigned char* target = size > 0 ? buffer->work : tile->data;
      const int32_t capacity = size > 0 ? buffer->work_allocated
                                        : std::min(buffer->work_allocated, tile->data_capacity);
      if (inflate_block(buffer->inflater, data, length, target, capacity, &produced) != 0) {
        std::fprintf(stderr, "GVS_inflate: %d\n", -1);
        return -1;
      }
      source = target;
    }
    // Catches uncompressed data and multi-byte pixels inflated into the work buffer; output
    // inflated straight into the tile was already limited to its capacity.
    if (produced > tile->data_capacity) return GVB_INVALID_PARAM_VALUE;
    if (size > 0) {
      if (!pixel_count_fits(tile, size, produced)) return GVB_INVALID_PARAM_VALUE;
      reverse_pixels(source, tile->data, tile->pixel_count, size, produced);
    } else if (compression == RB_COMPRESSION_NONE) {
      std::memcpy(tile->data, source, produced);
    }
  }
  tile->data_length = produced;
  // Steps over the stored length, not the produced one, which is larger for a tile that was
  // compressed well.
  buffer->cursor = start + RB_TILE_HEADER_SIZE + length;
  buffer->tile_count -= 1;
  return 0;
}

}  // extern "C"
