// Shared helpers of the transfer-buffer tests: rows built from column types, a hand-over of a
// written buffer to a reading one as a receiver would do it, and a pair of native channels.
#ifndef TEST_STRMBUF_FIXTURE_H
#define TEST_STRMBUF_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "system/chanlsys.h"
#include "system/gvs_buffer.h"
#include "system/raster_buf.h"
#include "system/strm_buf.h"
#include "system/xdr_transport.h"

namespace strmbuf_test {

struct BufferDeleter {
  void operator()(strm_buf* b) const { SB_free(b); }
};
using BufferPtr = std::unique_ptr<strm_buf, BufferDeleter>;

inline BufferPtr make_buffer(int side, int threshold, int size, int limit, int encoding) {
  strm_buf* b = nullptr;
  EXPECT_EQ(SB_init(side, threshold, size, limit, encoding, &b), 0);
  return BufferPtr(b);
}

struct RasterDeleter {
  void operator()(raster_buf* b) const { RB_free(&b); }
};
using RasterPtr = std::unique_ptr<raster_buf, RasterDeleter>;

inline RasterPtr make_raster_buffer(int size) {
  raster_buf* b = nullptr;
  EXPECT_EQ(RB_init(&b, size), 0);
  return RasterPtr(b);
}

// A row record over column definitions, with value slots of its own.
class Row {
 public:
  explicit Row(const std::vector<column_def>& defs, int extra = 0) : defs_(defs) {
    row_.column_count = static_cast<int16_t>(defs_.size());
    row_.columns = defs_.data();
    extras_.assign(extra, 0);
    row_.extra_count = static_cast<int16_t>(extra);
    row_.extra_values = extras_.data();
    flags_.assign(defs_.size(), 0);
    row_.compress_flags = flags_.data();
    EXPECT_EQ(GVS_allocate_row_pointers(&row_, 0), 0);
  }
  ~Row() { GVS_free_row_pointers(&row_); }
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;

  stream_row* get() { return &row_; }
  stream_row* operator->() { return &row_; }
  void set(int column, const void* value) {
    row_.indicators[column] = SB_VALUE_PRESENT;
    row_.values[column] = const_cast<void*>(value);
  }
  void set_null(int column) {
    row_.indicators[column] = SB_VALUE_NULL;
    row_.values[column] = nullptr;
  }
  int32_t* extras() { return extras_.data(); }
  int32_t* compress_flags() { return flags_.data(); }

 private:
  std::vector<column_def> defs_;
  std::vector<int32_t> extras_;
  std::vector<int32_t> flags_;
  stream_row row_{};
};

inline column_def column(int type, int size = 0) {
  column_def def{};
  def.column_type = type;
  def.size = size;
  def.rowid_type = 3;
  return def;
}

// What a receiver does with a sent buffer, without a channel in between.
inline void hand_over(const strm_buf* writer, strm_buf* reader) {
  SB_reset(reader);
  reader->status = writer->status;
  reader->bytes_used = writer->bytes_used;
  reader->row_count = writer->row_count;
  reader->partial_blob_column = writer->partial_blob_column;
  reader->last = writer->last;
  reader->out_of_band = writer->out_of_band;
  if (reader->block == nullptr)
    reader->block = static_cast<unsigned char*>(GVS_buffer_alloc(reader->block_size));
  if (!writer->out_of_band && writer->bytes_used > 0)
    std::memcpy(reader->block, writer->block, writer->bytes_used);
  reader->end_of_data = writer->out_of_band ? 0 : writer->bytes_used;
}

inline std::vector<unsigned char> block_bytes(const strm_buf* b) {
  return std::vector<unsigned char>(b->block, b->block + b->bytes_used);
}

// Two channels of one kind (native or XDR) over a socket pair; the writer side runs on a
// thread of its own.
class ChannelPair {
 public:
  explicit ChannelPair(int kind = CH_SOCKET) {
    // The XDR transport plugs itself into the channel when its object is linked; a program
    // that makes XDR channels only through CH_create names one of its functions to link it.
    static void* volatile xdr_transport = reinterpret_cast<void*>(&XDR_create);
    (void)xdr_transport;
    int s[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    writer_socket_ = s[0];
    reader_socket_ = s[1];
    writer = CH_create(kind, 0, &writer_socket_);
    reader = CH_create(kind, 0, &reader_socket_);
    EXPECT_NE(writer, nullptr);
    EXPECT_NE(reader, nullptr);
  }
  ~ChannelPair() {
    if (thread_.joinable()) thread_.join();
    CH_destroy(writer);
    CH_destroy(reader);
    close(writer_socket_);
    close(reader_socket_);
  }
  void write_async(std::function<void()> body) { thread_ = std::thread(std::move(body)); }
  void join() { thread_.join(); }

  chanlsys* writer = nullptr;
  chanlsys* reader = nullptr;

 private:
  int writer_socket_ = -1;
  int reader_socket_ = -1;
  std::thread thread_;
};

}  // namespace strmbuf_test

#endif
