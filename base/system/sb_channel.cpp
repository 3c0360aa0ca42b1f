// Stream-row buffers over a channel: the buffer transfer, out-of-band rows and blobs sent in
// segments outside the buffer.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "system/chanlsys.h"
#include "system/gvb_status.h"
#include "system/gvs_buffer.h"
#include "system/strm_buf.h"
#include "system/unaligned_value.h"

namespace {

// Moves stream-row buffers, single out-of-band rows and blobs over a channel, with a writing and a
// reading function for each that must keep the same order and widths of values. A buffer is a
// status, a header and, unless it is empty or out of band, its block. A row is its indicators, its
// extra values and then the present values; column types and the number of extra values are not
// sent, so both ends must already agree on them. A blob is a run of segments closed by a last flag
// and an end record.
bool ok(int status) { return status == 0; }

// Reads a fixed-size value into a local and copies it to the value, whatever its alignment.
template <typename T, typename Read>
int read_unaligned(chanlsys* channel, void* value, Read read) {
  T local{};
  const int rc = read(channel, &local);
  // Stored only after a successful read, so a failure leaves the caller's value as it was.
  if (rc == 0) gvb::store_unaligned(value, local);
  return rc;
}

// The column type alone selects the channel call, so the value must point to storage of that type.
// Strings are limited to the column's capacity. A null value keeps its own error code, which
// GVS_read_out_of_band_row passes on instead of reporting a network failure.
int read_into(chanlsys* channel, stream_row* row, int i) {
  void* value = row->values[i];
  if (value == nullptr) return GVB_INVALID_PARAM_VALUE;
  switch (row->columns[i].column_type) {
    case SB_COLUMN_SMALLINT: return read_unaligned<int16_t>(channel, value, CH_read_short);
    case SB_COLUMN_INTEGER: return read_unaligned<int32_t>(channel, value, CH_read_long);
    case SB_COLUMN_FLOAT: return read_unaligned<float>(channel, value, CH_read_float);
    case SB_COLUMN_DOUBLE: return read_unaligned<double>(channel, value, CH_read_lfloat);
    case SB_COLUMN_STRING:
      return CH_read_string(channel, static_cast<char*>(value), SB_string_capacity(&row->columns[i]));
    case SB_COLUMN_DATE: return read_unaligned<GV_DATE>(channel, value, CH_read_date);
    case SB_COLUMN_SHAPE: return CH_read_compressed_feature(channel, static_cast<GmShape*>(value));
  }
  return SB_INVALID_OOB_COLUMN_TYPE;
}

// A row's values may be a received native row's, unaligned in its block: copy them out.
int write_from(chanlsys* channel, const stream_row* row, int i) {
  const void* value = row->values[i];
  if (value == nullptr) return GVB_INVALID_PARAM_VALUE;
  // Each case must stay the counterpart of the one in read_into; a different width or call would
  // shift everything the receiver reads afterwards.
  switch (row->columns[i].column_type) {
    case SB_COLUMN_SMALLINT: return CH_write_short(channel, gvb::load_unaligned<int16_t>(value));
    case SB_COLUMN_INTEGER: return CH_write_long(channel, gvb::load_unaligned<int32_t>(value));
    case SB_COLUMN_FLOAT: return CH_write_float(channel, gvb::load_unaligned<float>(value));
    case SB_COLUMN_DOUBLE: return CH_write_lfloat(channel, gvb::load_unaligned<double>(value));
    case SB_COLUMN_STRING: return CH_write_string(channel, static_cast<const char*>(value));
    case SB_COLUMN_DATE: {
      const GV_DATE date = gvb::load_unaligned<GV_DATE>(value);
      return CH_write_date(channel, &date);
    }
    case SB_COLUMN_SHAPE:
      return CH_write_compressed_feature(channel, static_cast<const GmShape*>(value));
  }
  return SB_INVALID_OOB_COLUMN_TYPE;
}

// Out-of-band rows carry these types as channel values; blobs and rasters send nothing.
bool travels_out_of_band(int32_t type) {
  // This is a range test: a new type code between the two ends would be accepted here, yet refused
  // by read_into and write_from until they get a case for it.
  return type >= SB_COLUMN_SMALLINT && type <= SB_COLUMN_SHAPE && type != SB_COLUMN_BLOB;
}
bool sends_nothing(int32_t type) { return type == SB_COLUMN_BLOB || type == SB_COLUMN_RASTER; }

}  // namespace

extern "C" {

int SB_send_buffer(chanlsys* channel, strm_buf* buffer) {
  if (channel == nullptr || buffer == nullptr) return GVB_INVALID_PARAM_VALUE;
  if (!ok(CH_write_long(channel, buffer->status))) return GVB_NET_FAILURE;
  // A failed buffer travels as its status word alone; SB_receive_buffer stops reading at the same
  // point.
  if (buffer->status != 0) return ok(CH_flush(channel)) ? 0 : GVB_NET_FAILURE;
  if (!ok(CH_write_long(channel, buffer->bytes_used)) || !ok(CH_write_long(channel, buffer->row_count)) ||
      !ok(CH_write_short(channel, buffer->partial_blob_column)) ||
      !ok(CH_write_long(channel, buffer->last)) || !ok(CH_write_long(channel, buffer->out_of_band)))
    return GVB_NET_FAILURE;
  // An out-of-band or empty buffer is followed by more values: the sender goes on writing.
  if (buffer->out_of_band || buffer->bytes_used < 1) return 0;
  if (!ok(CH_write_block(channel, buffer->block, buffer->bytes_used)) || !ok(CH_flush(channel)))
    return GVB_NET_FAILURE;
  return 0;
}

// A nonzero status from the sender is stored in the buffer and also returned, so a nonzero result
// need not mean that the channel failed.
int SB_receive_buffer(chanlsys* channel, strm_buf* buffer) {
  if (channel == nullptr || buffer == nullptr) return GVB_INVALID_PARAM_VALUE;
  SB_reset(buffer);
  if (const int rc = gvs_ensure_block(&buffer->block, buffer->block_size,
                                      "buffer_alloc stream buffer block");
      rc != 0)
    return rc;
  // The header is held in locals until it has been checked and the block read, so that a failed
  // transfer does not leave counts describing bytes that never arrived.
  int32_t status = 0, bytes = 0, rows = 0, last = 0, out_of_band = 0;
  int16_t partial = 0;
  if (!ok(CH_read_long(channel, &status))) return GVB_NET_FAILURE;
  buffer->status = status;
  if (status != 0) return status;
  if (!ok(CH_read_long(channel, &bytes)) || !ok(CH_read_long(channel, &rows)) ||
      !ok(CH_read_short(channel, &partial)) || !ok(CH_read_long(channel, &last)) ||
      !ok(CH_read_long(channel, &out_of_band)))
    return GVB_NET_FAILURE;
  // Both sides are configured with one buffer size: a block that would not fit ours, or a
  // header that makes no sense, is refused before anything is read into the block.
  if (bytes < 0 || bytes > buffer->block_size || rows < 0 || partial < -1 ||
      partial >= SB_MAX_COLUMNS)
    return GVB_NET_FAILURE;
  // This must mirror the sender's condition for leaving the block out; otherwise the values that
  // follow would be taken for block data.
  if (!out_of_band && bytes >= 1 && !ok(CH_read_block(channel, buffer->block, bytes)))
    return GVB_NET_FAILURE;
  // A header with 400 bytes and the out-of-band flag set leaves bytes_used and end_of_data at 0,
  // since no block came with it, while the row count is kept.
  buffer->bytes_used = out_of_band ? 0 : bytes;
  buffer->row_count = rows;
  buffer->partial_blob_column = partial;
  buffer->last = last ? 1 : 0;
  buffer->out_of_band = out_of_band ? 1 : 0;
  buffer->end_of_data = buffer->bytes_used;
  return 0;
}

// Success has two results: 0, or SB_ROW_HAS_BLOBS when a present blob column was skipped and its
// data has yet to be sent separately.
int GVS_write_out_of_band_row(chanlsys* channel, const stream_row* row) {
  if (channel == nullptr || row == nullptr || row->column_count < 0 ||
      (row->column_count > 0 && (!row->columns || !row->indicators || !row->values)) ||
      (row->extra_count > 0 && !row->extra_values))
    return GVB_INVALID_PARAM_VALUE;
  // The types of the whole row are checked before the first write, so that an unsupported column
  // is refused without leaving the receiver with part of a row.
  for (int i = 0; i < row->column_count; ++i) {
    const int32_t type = row->columns[i].column_type;
    if (row->indicators[i] == SB_VALUE_PRESENT && !travels_out_of_band(type) && !sends_nothing(type))
      return SB_INVALID_OOB_COLUMN_TYPE;
  }
  // The indicators go first because they tell the reader which columns have a value to read.
  if (!ok(CH_write_short_array(channel, row->column_count, row->indicators))) return GVB_NET_FAILURE;
  for (int i = 0; i < row->extra_count; ++i)
    if (!ok(CH_write_long(channel, row->extra_values[i]))) return GVB_NET_FAILURE;
  bool blob_present = false;
  for (int i = 0; i < row->column_count; ++i) {
    if (row->indicators[i] != SB_VALUE_PRESENT) continue;
    const int32_t type = row->columns[i].column_type;
    if (type == SB_COLUMN_BLOB) blob_present = true;
    if (sends_nothing(type)) continue;
    const int rc = write_from(channel, row, i);
    if (rc == GVB_INVALID_PARAM_VALUE) return rc;
    if (rc != 0) return GVB_NET_FAILURE;
  }
  if (!ok(CH_flush(channel))) return GVB_NET_FAILURE;
  return blob_present ? SB_ROW_HAS_BLOBS : 0;
}

// Without use_slots, values must already point to storage for the present columns. With it, values
// are redirected: for a present integer, a null string and a present blob they become slots[0],
// null and slots[2], and only the integer is read from the channel.
int GVS_read_out_of_band_row(chanlsys* channel, stream_row* row, int use_slots) {
  if (channel == nullptr || row == nullptr || row->column_count < 0 ||
      (row->column_count > 0 && (!row->columns || !row->indicators || !row->values)) ||
      (row->extra_count > 0 && !row->extra_values) || (use_slots && !row->slots))
    return GVB_INVALID_PARAM_VALUE;
  int16_t count = 0;
  // The column count is the limit for the indicator array, and the received count must equal it,
  // or the values after it could not be matched to columns.
  if (!ok(CH_read_short_array(channel, &count, row->indicators, row->column_count)) ||
      count != row->column_count)
    return GVB_NET_FAILURE;
  for (int i = 0; i < row->extra_count; ++i)
    if (!ok(CH_read_long(channel, &row->extra_values[i]))) return GVB_NET_FAILURE;
  for (int i = 0; i < row->column_count; ++i) {
    if (row->indicators[i] != SB_VALUE_PRESENT) {
      if (use_slots && row->indicators[i] == SB_VALUE_NULL) row->values[i] = nullptr;
      continue;
    }
    const int32_t type = row->columns[i].column_type;
    // This has to precede read_into, which stores through values[i]. Blob and raster columns also
    // get their slot, though nothing is read for them here.
    if (use_slots) row->values[i] = row->slots[i];
    if (sends_nothing(type)) continue;
    if (!travels_out_of_band(type)) return SB_INVALID_OOB_COLUMN_TYPE;
    const int rc = read_into(channel, row, i);
    if (rc == GVB_INVALID_PARAM_VALUE) return rc;
    if (rc != 0) return GVB_NET_FAILURE;
  }
  return 0;
}

int GVS_write_direct_blob(chanlsys* channel, const sb_blob* blob) {
  if (channel == nullptr || blob == nullptr || blob->length < 0 ||
      (blob->length > 0 && blob->data == nullptr))
    return GVB_INVALID_PARAM_VALUE;
  int32_t sent = 0;
  // The body runs at least once, so an empty blob still sends one piece of length 0 with the last
  // flag set. A blob of exactly two segments sends two pieces, the second flagged last, with no
  // empty piece after it.
  do {
    const int32_t piece = std::min(blob->length - sent, SB_BLOB_SEGMENT_SIZE);
    const int32_t last = sent + piece == blob->length ? 1 : 0;
    if (!ok(CH_write_blob_seg(channel, blob->data + sent, piece, last))) return GVB_NET_FAILURE;
    sent += piece;
  } while (sent < blob->length);
  return ok(CH_write_blob_end(channel, blob->length, 1)) ? 0 : GVB_NET_FAILURE;
}

// Segments are appended to memory when file is -1 and discard is off; otherwise they are dropped
// or written to the file. Without caller_block the memory is grown by realloc, so blob->data must
// be null or a malloc-family block, and the caller frees it, also after a failure.
int GVS_read_direct_blob(chanlsys* channel, int caller_block, int discard, int file, sb_blob* blob) {
  if (channel == nullptr || blob == nullptr || blob->length < 0 ||
      (caller_block && blob->data == nullptr))
    return GVB_INVALID_PARAM_VALUE;
  const bool into_memory = file == -1 && !discard;
  // Segments that go to a file or are dropped pass through one block of a segment's size.
  unsigned char* scratch = nullptr;
  if (!into_memory) {
    // The caller's block is reused only if a full segment fits, and its contents are then
    // overwritten.
    if (caller_block && blob->capacity >= SB_BLOB_SEGMENT_SIZE) {
      scratch = blob->data;
    } else {
      scratch = static_cast<unsigned char*>(std::calloc(1, SB_BLOB_SEGMENT_SIZE));
      if (scratch == nullptr) return GVB_READ_NO_MEMORY;
    }
  }
  int status = 0;
  // A memory read continues after the bytes already held: with 100 bytes on entry and 50 arriving,
  // total ends at 150 but this_transfer at 50, the figure the end record needs.
  int32_t total = into_memory ? blob->length : 0;
  int32_t this_transfer = 0;  // the XDR end pads what this transfer carried
  int32_t last = 0;
  while (!last) {
    unsigned char* target = scratch;
    int32_t room = SB_BLOB_SEGMENT_SIZE;
    if (into_memory) {
      if (!caller_block) {
        // Tested before the addition, which would otherwise overflow for a blob near the 32-bit
        // limit.
        if (total > INT32_MAX - SB_BLOB_SEGMENT_SIZE) {
          status = GVB_NET_FAILURE;
          break;
        }
        auto* grown = static_cast<unsigned char*>(std::realloc(blob->data, total + SB_BLOB_SEGMENT_SIZE));
        // A failed realloc leaves the old block valid and still held by blob->data, so the bytes
        // read so far are kept.
        if (grown == nullptr) {
          status = GVB_READ_NO_MEMORY;
          break;
        }
        blob->data = grown;
        blob->capacity = total + SB_BLOB_SEGMENT_SIZE;
      }
      // A block the caller supplied is never written past its capacity.
      room = std::min<int32_t>(SB_BLOB_SEGMENT_SIZE, blob->capacity - total);
      // A length on entry above the capacity would make the room negative.
      if (room < 0) room = 0;
      target = blob->data + total;
    }
    int32_t length = 0;
    if (!ok(CH_read_blob_seg(channel, target, room, &length, &last)) || length < 0 ||
        length > room) {
      status = GVB_NET_FAILURE;
      break;
    }
    if (!into_memory && !discard && status == 0 && length > 0 &&
        write(file, target, length) != length)
      status = SB_SHORT_FILE_WRITE;  // reading goes on to the end; nothing more is written
    // Dropped pieces and those after a short file write are counted too, so blob->length gives the
    // bytes received, not the bytes stored.
    total += length;
    this_transfer += length;
  }
  // The scratch block may be the caller's own, which must not be freed here.
  if (scratch != nullptr && scratch != blob->data) std::free(scratch);
  blob->length = total;
  // A closing piece whose last word is negative carries the sender's failure: the read ends
  // with it once the end record has kept the channel in step.
  if (status == 0 && last < 0) status = last;
  // These failures leave the loop before the last segment, so no end record can be expected next.
  // After a short file write all segments have been consumed, and the end record is still read.
  if (status == GVB_NET_FAILURE || status == GVB_READ_NO_MEMORY) return status;
  if (!ok(CH_read_blob_end(channel, this_transfer, 1))) return GVB_NET_FAILURE;
  return status;
}

}  // extern "C"
