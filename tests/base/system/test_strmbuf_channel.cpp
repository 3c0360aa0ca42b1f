/*
 * Sends rows, blobs, statuses and hand-made headers through a channel and checks what the other
 * end makes of them. Where write_async is used, the sender runs on its own thread while the test
 * body reads, so a transfer larger than the socket can hold does not stall. The writer packs rows
 * with SB_put_row and SB_put_blob and sends the buffer; the reader unpacks it until it reports
 * empty or no more rows. Data that does not fit a buffer follows it on the same channel, so both
 * ends must take buffer, out-of-band row and blob segments in the same order.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "system/anno.h"
#include "system/cfeature.h"
#include "system/chanlsys.h"
#include "system/gvb_status.h"
#include "system/unaligned_value.h"
#include "base/system/test_strmbuf_fixture.h"

namespace {

using namespace strmbuf_test;
using Bytes = std::vector<unsigned char>;

// Every test runs over a native channel with native buffers and over an XDR channel with XDR
// buffers, as a server pairs them.
class EachKind : public testing::TestWithParam<int> {
 protected:
  // Both ends of a test build their buffers with this one value, so the block is read in the
  // encoding it was written in.
  int encoding() const { return GetParam() == CH_XDR ? SB_XDR : SB_NATIVE; }
};

INSTANTIATE_TEST_SUITE_P(Channels, EachKind, testing::Values(CH_SOCKET, CH_XDR),
                         [](const auto& info) { return info.param == CH_XDR ? "Xdr" : "Native"; });

// The order is shared knowledge: fill sets its pointers by it, expect_row picks the type to
// compare by column number, and the blob must stay at index 7.
std::vector<column_def> columns() {
  return {column(SB_COLUMN_SMALLINT), column(SB_COLUMN_INTEGER), column(SB_COLUMN_FLOAT),
          column(SB_COLUMN_DOUBLE),   column(SB_COLUMN_STRING, 40), column(SB_COLUMN_DATE),
          column(SB_COLUMN_RASTER),   column(SB_COLUMN_BLOB)};
}

struct RowValues {
  int16_t small;
  int32_t integer;
  float real;
  double dbl;
  std::string text;
  int32_t date[9];
  int32_t raster[40];
};

// For k = 5 this gives small -495, integer 5000, real 1.25, dbl -7.5, text "row 5" and a first
// raster word of 15. Quarters and halves of this size are exact in binary, so the tests can
// compare floating values with plain equality. Raster words after the first are zero.
RowValues values_of(int k) {
  RowValues v{static_cast<int16_t>(k - 500), k * 1000, k / 4.0f, k * -1.5, "row " + std::to_string(k),
              {k % 60, 1, 2, 3, 4, 100 + k % 50, 5, 6, 0}, {k * 3}};
  return v;
}

// Row k: column k mod 9 is NULL (none when 8), the blob holds k mod 7 bytes of value k.
void fill(Row& row, const RowValues& v, int k) {
  // The row keeps these addresses, not copies, so v must stay alive until SB_put_row has packed
  // the row.
  const void* ptrs[7] = {&v.small, &v.integer, &v.real, &v.dbl, v.text.c_str(), v.date, v.raster};
  for (int i = 0; i < 7; ++i) row.set(i, ptrs[i]);
  // A blob column is marked present without a value here; its bytes follow through SB_put_blob.
  // When k % 9 is 7 the next line turns it into a NULL.
  row.set(7, nullptr);
  if (k % 9 < 8) row.set_null(k % 9);
}

// The blob column gets only its indicator checked here, because its bytes have to be fetched from
// the buffer by the caller with SB_get_blob.
void expect_row(stream_row* row, int k) {
  const RowValues v = values_of(k);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("row " + std::to_string(k) + " column " + std::to_string(i));
    if (k % 9 == i) {
      EXPECT_EQ(row->indicators[i], SB_VALUE_NULL);
      continue;
    }
    ASSERT_EQ(row->indicators[i], SB_VALUE_PRESENT);
    const void* p = row->values[i];
    switch (i) {
      // native values stand in the packed block, at any address: copy them out
      case 0: EXPECT_EQ(gvb::load_unaligned<int16_t>(p), v.small); break;
      case 1: EXPECT_EQ(gvb::load_unaligned<int32_t>(p), v.integer); break;
      case 2: EXPECT_EQ(gvb::load_unaligned<float>(p), v.real); break;
      case 3: EXPECT_EQ(gvb::load_unaligned<double>(p), v.dbl); break;
      case 4: EXPECT_STREQ(static_cast<const char*>(p), v.text.c_str()); break;
      // 36 bytes are the nine 4-byte words of the date.
      case 5: EXPECT_EQ(std::memcmp(p, v.date, 36), 0); break;
      case 6: EXPECT_EQ(gvb::load_unaligned<int32_t>(p), v.raster[0]); break;
    }
  }
}

TEST_P(EachKind, RowsOfEveryTypeTravelInManyBuffers) {
  constexpr int kRows = 500;
  ChannelPair pair(GetParam());
  int buffers_sent = 0;
  pair.write_async([&] {
    auto w = make_buffer(SB_WRITING, 900, 1024, 50, encoding());
    Row row(columns());
    for (int k = 0; k < kRows; ++k) {
      const RowValues v = values_of(k);
      fill(row, v, k);
      // The value wraps at 256: row 300 carries 300 % 7 = 6 bytes of value 44. The reader builds
      // its expectation with the same cast.
      const Bytes blob(k % 7, static_cast<unsigned char>(k));
      // A row refused with SB_BUFFER_FULL is not lost: the buffer is sent and reset, and the same
      // row is offered again, so the loop ends only once the row is in.
      for (;;) {
        const int rc = SB_put_row(row.get(), 1, w.get());
        // SB_put_row gives this result for a NULL blob too, so the writer itself must know that
        // rows such as k = 7 have no piece to add.
        if (rc == SB_ROW_HAS_BLOBS) {
          // Rows start below the threshold, so a row's small blob always fits after it.
          if (k % 9 != 7) {
            ASSERT_EQ(SB_put_blob(static_cast<int>(blob.size()), blob.data(), 7,
                                  SB_BLOB_LAST_PIECE, w.get()),
                      0);
          }
          break;
        }
        ASSERT_EQ(rc, SB_BUFFER_FULL);
        ASSERT_EQ(SB_send_buffer(pair.writer, w.get()), 0);
        ++buffers_sent;
        SB_reset(w.get());
      }
    }
    // The mark has to be set before the final send; it lets the reader end with SB_NO_MORE_ROWS
    // instead of waiting for another buffer.
    ASSERT_EQ(SB_set_last_buffer(w.get()), 0);
    ASSERT_EQ(SB_send_buffer(pair.writer, w.get()), 0);
    ++buffers_sent;
  });

  auto r = make_buffer(SB_READING, 900, 1024, 50, encoding());
  Row row(columns());
  int k = 0, buffers = 0;
  for (;;) {
    ASSERT_EQ(SB_receive_buffer(pair.reader, r.get()), 0);
    ++buffers;
    int rc;
    // The inner loop drains one buffer. SB_BUFFER_EMPTY sends the outer loop back for the next
    // one, while k runs on across buffers, which also proves that no row is lost, repeated or
    // reordered.
    while ((rc = SB_get_row(r.get(), row.get())) == 0) {
      expect_row(row.get(), k);
      sb_blob blob{};
      if (k % 9 == 7) {
        EXPECT_EQ(SB_get_blob(r.get(), row.get(), 7, &blob), SB_NULL_BLOB);
      } else {
        ASSERT_EQ(SB_get_blob(r.get(), row.get(), 7, &blob), 0);
        EXPECT_EQ(Bytes(blob.data, blob.data + blob.length), Bytes(k % 7, static_cast<unsigned char>(k)));
        // The bytes handed out by SB_get_blob belong to the caller here, so each row releases its
        // own.
        std::free(blob.data);
      }
      ++k;
    }
    if (rc == SB_NO_MORE_ROWS) break;
    ASSERT_EQ(rc, SB_BUFFER_EMPTY);
    EXPECT_EQ(SB_is_last(r.get()), 0);
  }
  // The writer thread counts in buffers_sent without a lock; only after the join may the test read
  // it.
  pair.join();
  EXPECT_EQ(k, kRows);
  EXPECT_EQ(buffers, buffers_sent);
  // More than 10 buffers for 500 rows means an average below 50 rows each, so the rows really did
  // cross many buffer boundaries.
  EXPECT_GT(buffers, 10);
}

// The 150,000-byte blob: 60,000 bytes in the buffer, the other 90,000 as blob segments.
TEST_P(EachKind, BlobLargerThanABufferIsCompletedBySegments) {
  Bytes blob(150000);
  // Mixing in the higher byte keeps neighbouring 256-byte stretches different: byte 0 is 0 but
  // byte 256 is 1. A piece stored at a wrong offset therefore shows up in the comparison.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<unsigned char>(i ^ (i >> 8));
  std::vector<column_def> defs = {column(SB_COLUMN_INTEGER), column(SB_COLUMN_BLOB)};
  const int size = (encoding() == SB_XDR ? 12 : 8) + 100000;  // the row, then 100,000 bytes
  ChannelPair pair(GetParam());
  pair.write_async([&] {
    auto w = make_buffer(SB_WRITING, size, size, 10, encoding());
    Row row(defs);
    const int32_t id = 42;
    row.set(0, &id);
    row.set(1, nullptr);
    ASSERT_EQ(SB_put_row(row.get(), 1, w.get()), SB_ROW_HAS_BLOBS);
    int32_t sent = 0;
    int rc = 0;
    // The first 60,000-byte piece fits the 100,000 bytes left after the row; a second would reach
    // 120,000 and is refused whole. So sent stays at 60,000, and the piece flagged as last is not
    // reached.
    while (sent < 150000) {
      const int piece = std::min(60000, 150000 - sent);
      rc = SB_put_blob(piece, blob.data() + sent, 1,
                       sent + piece == 150000 ? SB_BLOB_LAST_PIECE : SB_BLOB_PIECE, w.get());
      if (rc != 0) break;
      sent += piece;
    }
    ASSERT_EQ(rc, SB_BUFFER_FULL);
    ASSERT_EQ(sent, 60000);
    ASSERT_EQ(SB_set_last_buffer(w.get()), 0);
    ASSERT_EQ(SB_send_buffer(pair.writer, w.get()), 0);
    // The rest starts exactly at the first byte the buffer did not take, so the two parts join
    // without gap or overlap.
    const sb_blob rest{150000 - sent, blob.data() + sent, 0};
    ASSERT_EQ(GVS_write_direct_blob(pair.writer, &rest), 0);
    ASSERT_EQ(CH_flush(pair.writer), 0);
  });

  auto r = make_buffer(SB_READING, size, size, 10, encoding());
  ASSERT_EQ(SB_receive_buffer(pair.reader, r.get()), 0);
  EXPECT_EQ(SB_get_partial_blob_column_id(r.get()), 1);
  Row row(defs);
  ASSERT_EQ(SB_get_row(r.get(), row.get()), 0);
  sb_blob got{};
  // The result says that the blob is incomplete, yet got already holds the first 60,000 bytes. The
  // same got goes into GVS_read_direct_blob, which continues after them and brings the length to
  // 150,000.
  ASSERT_EQ(SB_get_blob(r.get(), row.get(), 1, &got), SB_BLOB_NOT_IN_BUFFER);
  ASSERT_EQ(got.length, 60000);
  ASSERT_EQ(GVS_read_direct_blob(pair.reader, 0, 0, -1, &got), 0);
  ASSERT_EQ(got.length, 150000);
  EXPECT_EQ(Bytes(got.data, got.data + got.length), blob);
  std::free(got.data);
  EXPECT_EQ(SB_get_row(r.get(), row.get()), SB_NO_MORE_ROWS);
}

TEST_P(EachKind, RowTooLargeForABufferTravelsOutOfBand) {
  std::vector<column_def> defs = {column(SB_COLUMN_SMALLINT), column(SB_COLUMN_INTEGER),
                                  column(SB_COLUMN_FLOAT),    column(SB_COLUMN_DOUBLE),
                                  column(SB_COLUMN_STRING, 300), column(SB_COLUMN_DATE),
                                  column(SB_COLUMN_RASTER),   column(SB_COLUMN_BLOB),
                                  column(SB_COLUMN_STRING, 10), column(SB_COLUMN_SHAPE)};
  const std::string text(250, 'q');
  GmShape* shape = nullptr;
  ASSERT_EQ(GmShapeCreate(nullptr, &shape), 0);
  ASSERT_EQ(GVS_comp_feature_alloc(shape, 3, GVS_CF_ANNOTATION, 1), 0);
  shape->fid = 31;
  shape->entity = GM_POINT + GM_MULTIPART;
  shape->numofpts = 3;
  for (int i = 0; i < 3; ++i) shape->pts[i] = GmPoint{10 * i, 20 * i};
  ASSERT_EQ(GVS_anno_create(&shape->anno), 0);
  std::strcpy(shape->anno->text, "three points");
  // The points and annotation are packed before the row is sent, and the reader has to unpack them
  // with GVS_feature_uncompress before it looks at pts.
  ASSERT_EQ(GVS_feature_compress(shape, GVS_CF_ANNOTATION), 0);
  const RowValues v = values_of(3);
  const Bytes blob = {1, 2, 3};
  ChannelPair pair(GetParam());
  pair.write_async([&] {
    auto w = make_buffer(SB_WRITING, 0, 128, 10, encoding());
    Row row(defs, 1);
    const void* ptrs[7] = {&v.small, &v.integer, &v.real, &v.dbl, text.c_str(), v.date, v.raster};
    for (int i = 0; i < 7; ++i) row.set(i, ptrs[i]);
    row.set(7, nullptr);
    row.set_null(8);
    row.set(9, shape);
    row.extras()[0] = -77;
    // The 250-character text alone exceeds the 128-byte block, so even an empty buffer cannot take
    // the row. The buffer is still sent, as the notice that the row follows outside it.
    ASSERT_EQ(SB_put_row(row.get(), 1, w.get()), SB_OUT_OF_BAND);
    ASSERT_EQ(SB_send_buffer(pair.writer, w.get()), 0);
    // Column 7 is present, hence SB_ROW_HAS_BLOBS: the blob must come next on the channel, after
    // the whole row.
    ASSERT_EQ(GVS_write_out_of_band_row(pair.writer, row.get()), SB_ROW_HAS_BLOBS);
    const sb_blob out{3, const_cast<unsigned char*>(blob.data()), 0};
    ASSERT_EQ(GVS_write_direct_blob(pair.writer, &out), 0);
    ASSERT_EQ(CH_flush(pair.writer), 0);
  });

  auto r = make_buffer(SB_READING, 0, 128, 10, encoding());
  ASSERT_EQ(SB_receive_buffer(pair.reader, r.get()), 0);
  EXPECT_EQ(SB_is_out_of_band(r.get()), 1);
  Row row(defs, 1);
  // The shape in the receiving slot gets an annotation record before the row is read; the text is
  // looked up in it at the end.
  ASSERT_EQ(GVS_anno_create(&static_cast<GmShape*>(row->slots[9])->anno), 0);
  ASSERT_EQ(SB_get_row(r.get(), row.get()), SB_OUT_OF_BAND);
  sb_blob none{};
  EXPECT_EQ(SB_get_blob(r.get(), row.get(), 7, &none), SB_BLOB_NOT_IN_BUFFER);
  ASSERT_EQ(GVS_read_out_of_band_row(pair.reader, row.get(), 1), 0);
  EXPECT_EQ(row.extras()[0], -77);
  // Values read out of band land in the row's own slots, so a direct cast works here, unlike in
  // expect_row.
  EXPECT_EQ(*static_cast<int16_t*>(row->values[0]), v.small);
  EXPECT_EQ(*static_cast<int32_t*>(row->values[1]), v.integer);
  EXPECT_EQ(*static_cast<float*>(row->values[2]), v.real);
  EXPECT_EQ(*static_cast<double*>(row->values[3]), v.dbl);
  EXPECT_EQ(static_cast<char*>(row->values[4]), text);
  EXPECT_EQ(std::memcmp(row->values[5], v.date, 36), 0);
  EXPECT_EQ(row->values[8], nullptr);
  auto* got_shape = static_cast<GmShape*>(row->values[9]);
  ASSERT_EQ(got_shape->numofpts, 3);
  ASSERT_EQ(GVS_feature_uncompress(0, got_shape), 0);
  EXPECT_EQ(got_shape->fid, 31);
  EXPECT_EQ(got_shape->pts[2].x, 20);
  EXPECT_EQ(got_shape->pts[2].y, 40);
  EXPECT_STREQ(got_shape->anno->text, "three points");
  sb_blob got{};
  ASSERT_EQ(GVS_read_direct_blob(pair.reader, 0, 0, -1, &got), 0);
  EXPECT_EQ(Bytes(got.data, got.data + got.length), blob);
  std::free(got.data);
  // The writer's row points at shape, so the thread must have ended before the shape is freed.
  pair.join();
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);
}

// A received row passed on as it stands (a relay): its native values sit unaligned in the
// received block, and both the buffer and the out-of-band path copy them out.
TEST_P(EachKind, ReceivedRowsArePassedOnUnchanged) {
  const std::vector<column_def> defs = {column(SB_COLUMN_SMALLINT), column(SB_COLUMN_INTEGER),
                                        column(SB_COLUMN_FLOAT),    column(SB_COLUMN_DOUBLE),
                                        column(SB_COLUMN_STRING, 40), column(SB_COLUMN_DATE),
                                        column(SB_COLUMN_RASTER)};
  const RowValues v = values_of(5);
  auto w = make_buffer(SB_WRITING, 0, 1024, 10, encoding());
  Row sent(defs);
  const void* ptrs[7] = {&v.small, &v.integer, &v.real, &v.dbl, v.text.c_str(), v.date, v.raster};
  for (int i = 0; i < 7; ++i) sent.set(i, ptrs[i]);
  // With no blob column a stored row returns 0 rather than SB_ROW_HAS_BLOBS.
  ASSERT_EQ(SB_put_row(sent.get(), 1, w.get()), 0);
  auto r = make_buffer(SB_READING, 0, 1024, 10, encoding());
  hand_over(w.get(), r.get());
  Row received(defs);
  ASSERT_EQ(SB_get_row(r.get(), received.get()), 0);

  // into another buffer
  auto w2 = make_buffer(SB_WRITING, 0, 1024, 10, encoding());
  ASSERT_EQ(SB_put_row(received.get(), 1, w2.get()), 0);
  EXPECT_EQ(block_bytes(w2.get()), block_bytes(w.get()));

  // out of band over a channel
  ChannelPair pair(GetParam());
  // No CH_flush follows, so the test relies on this call to send out a row without blobs
  // completely. The buffer r must stay untouched meanwhile, as the row's native values point into
  // its block.
  pair.write_async([&] { EXPECT_EQ(GVS_write_out_of_band_row(pair.writer, received.get()), 0); });
  Row relayed(defs);
  ASSERT_EQ(GVS_read_out_of_band_row(pair.reader, relayed.get(), 1), 0);
  pair.join();
  EXPECT_EQ(*static_cast<int16_t*>(relayed->values[0]), v.small);  // slots are aligned
  EXPECT_EQ(*static_cast<int32_t*>(relayed->values[1]), v.integer);
  EXPECT_EQ(*static_cast<float*>(relayed->values[2]), v.real);
  EXPECT_EQ(*static_cast<double*>(relayed->values[3]), v.dbl);
  EXPECT_STREQ(static_cast<char*>(relayed->values[4]), v.text.c_str());
  EXPECT_EQ(std::memcmp(relayed->values[5], v.date, 36), 0);
}

TEST_P(EachKind, ErrorStatusTravelsInPlaceOfRows) {
  ChannelPair pair(GetParam());
  pair.write_async([&] {
    auto w = make_buffer(SB_WRITING, 0, 128, 10, encoding());
    ASSERT_EQ(SB_set_error(w.get(), -51), 0);
    ASSERT_EQ(SB_send_buffer(pair.writer, w.get()), 0);
  });
  auto r = make_buffer(SB_READING, 0, 128, 10, encoding());
  EXPECT_EQ(SB_receive_buffer(pair.reader, r.get()), -51);
  // Joining first makes sure that everything the writer sends is already in the socket when the
  // next line looks for leftovers.
  pair.join();
  EXPECT_EQ(CH_data_waiting(pair.reader), 0);  // nothing but the status was sent
}

TEST_P(EachKind, ReceiverRefusesHeadersThatDoNotFitItsBuffer) {
  struct Case { const char* what; int32_t bytes; int32_t rows; int16_t partial; int expected; };
  // The first and last cases sit on either side of the limit: 129 bytes are refused by a 128-byte
  // buffer, 128 are accepted.
  for (const Case c : {Case{"block larger than ours", 129, 1, -1, GVB_NET_FAILURE},
                       Case{"negative bytes", -4, 1, -1, GVB_NET_FAILURE},
                       Case{"negative rows", 4, -1, -1, GVB_NET_FAILURE},
                       Case{"partial column out of range", 4, 1, 300, GVB_NET_FAILURE},
                       Case{"block of exactly our size", 128, 1, -1, 0}}) {
    // A refused header may leave its block unread, so each case gets a fresh pair. Header and
    // block are small enough for the socket to hold, which is why they can be written without a
    // second thread.
    ChannelPair pair(GetParam());
    // The header as a peer may send it, value by value.
    const Bytes block(c.bytes > 0 ? c.bytes : 0, 0);
    ASSERT_EQ(CH_write_long(pair.writer, 0), 0);
    ASSERT_EQ(CH_write_long(pair.writer, c.bytes), 0);
    ASSERT_EQ(CH_write_long(pair.writer, c.rows), 0);
    ASSERT_EQ(CH_write_short(pair.writer, c.partial), 0);
    ASSERT_EQ(CH_write_long(pair.writer, 0), 0);
    ASSERT_EQ(CH_write_long(pair.writer, 0), 0);
    if (c.bytes > 0) {
      ASSERT_EQ(CH_write_block(pair.writer, block.data(), c.bytes), 0);
    }
    ASSERT_EQ(CH_flush(pair.writer), 0);
    auto r = make_buffer(SB_READING, 0, 128, 10, encoding());
    EXPECT_EQ(SB_receive_buffer(pair.reader, r.get()), c.expected) << c.what;
  }
}

TEST_P(EachKind, SegmentsOfAtMostSixtyThousandBytes) {
  struct Case { int32_t length; int segments; };
  // An empty blob still needs one segment, to carry the last mark. At exactly 60,000 bytes no
  // empty segment is added, while one byte more starts a second.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{60000, 1}, Case{60001, 2}, Case{180000, 3}}) {
    ChannelPair pair(GetParam());
    Bytes blob(c.length, 0x5C);
    const sb_blob out{c.length, blob.data(), 0};
    pair.write_async([&] {
      ASSERT_EQ(GVS_write_direct_blob(pair.writer, &out), 0);
      ASSERT_EQ(CH_flush(pair.writer), 0);
    });
    // Read the segments one by one to see the framing.
    Bytes segment(60000);
    int segments = 0;
    int32_t total = 0, length = 0, last = 0;
    while (!last) {
      ASSERT_EQ(CH_read_blob_seg(pair.reader, segment.data(), 60000, &length, &last), 0);
      total += length;
      ++segments;
    }
    pair.join();  // the writer may still be inside its send: the blob outlives it
    EXPECT_EQ(segments, c.segments) << c.length;
    EXPECT_EQ(total, c.length);
  }
}

TEST_P(EachKind, ReadIntoAFileADiscardOrACallersBlock) {
  Bytes blob(130000);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<unsigned char>(i * 13);
  const sb_blob out{static_cast<int32_t>(blob.size()), blob.data(), 0};
  // The thread uses out and blob by reference. Both belong to the test body, and the pair of each
  // scope joins its thread on destruction, so they outlive every send.
  auto send_blob = [&](ChannelPair& pair) {
    pair.write_async([&] {
      ASSERT_EQ(GVS_write_direct_blob(pair.writer, &out), 0);
      ASSERT_EQ(CH_flush(pair.writer), 0);
    });
  };
  {  // into a file
    ChannelPair pair(GetParam());
    send_blob(pair);
    FILE* file = std::tmpfile();
    sb_blob got{};
    ASSERT_EQ(GVS_read_direct_blob(pair.reader, 0, 0, fileno(file), &got), 0);
    EXPECT_EQ(got.length, 130000);
    EXPECT_EQ(got.data, nullptr);
    std::rewind(file);
    // Asking for 140,000 bytes and getting 130,000 shows that nothing was written beyond the blob.
    Bytes stored(140000);
    EXPECT_EQ(std::fread(stored.data(), 1, stored.size(), file), 130000u);
    stored.resize(130000);
    EXPECT_EQ(stored, blob);
    std::fclose(file);
  }
  {  // dropped
    ChannelPair pair(GetParam());
    send_blob(pair);
    sb_blob got{};
    // The third argument drops the bytes, but they are still counted and taken off the channel.
    ASSERT_EQ(GVS_read_direct_blob(pair.reader, 0, 1, -1, &got), 0);
    EXPECT_EQ(got.length, 130000);
    EXPECT_EQ(CH_data_waiting(pair.reader), 0);
  }
  {  // a file that takes nothing: the blob is still read to its end
    ChannelPair pair(GetParam());
    send_blob(pair);
    // Writing to a descriptor opened for reading fails, which makes the file error happen on
    // purpose.
    const int read_only = open("/dev/null", O_RDONLY);
    sb_blob got{};
    EXPECT_EQ(GVS_read_direct_blob(pair.reader, 0, 0, read_only, &got), SB_SHORT_FILE_WRITE);
    EXPECT_EQ(got.length, 130000);
    close(read_only);
  }
  {  // a caller's block that holds the whole blob, and one that does not
    ChannelPair pair(GetParam());
    send_blob(pair);
    Bytes block(130000);
    // The third field states the room in the caller's block, which the second argument of the read
    // tells it to use.
    sb_blob got{0, block.data(), 130000};
    ASSERT_EQ(GVS_read_direct_blob(pair.reader, 1, 0, -1, &got), 0);
    EXPECT_EQ(block, blob);
  }
  {
    ChannelPair pair(GetParam());
    send_blob(pair);
    Bytes block(100000, 0);
    sb_blob got{0, block.data(), 100000};
    EXPECT_EQ(GVS_read_direct_blob(pair.reader, 1, 0, -1, &got), GVB_NET_FAILURE);
    // On failure the block is neither replaced nor overrun: got still points at it and counts no
    // more than its 100,000 bytes.
    EXPECT_EQ(got.data, block.data());
    EXPECT_LE(got.length, 100000);
  }
}

// A sender whose blob read failed closes the transfer with an empty piece whose last word is its
// failure: the reader ends with that status, the channel in step for the next value.
TEST_P(EachKind, AClosingPieceThatCarriesAFailureEndsTheBlobReadWithIt) {
  ChannelPair pair(GetParam());
  const Bytes piece(60000, 'p');
  pair.write_async([&] {
    ASSERT_EQ(CH_write_blob_seg(pair.writer, piece.data(), 60000, 0), 0);
    // The zero final word of the piece before means that more follows; this nonzero one ends the
    // blob.
    ASSERT_EQ(CH_write_blob_seg(pair.writer, nullptr, 0, -51), 0);
    ASSERT_EQ(CH_write_blob_end(pair.writer, 60000, 1), 0);
    ASSERT_EQ(CH_write_long(pair.writer, 77), 0);
    ASSERT_EQ(CH_flush(pair.writer), 0);
  });
  sb_blob got{};
  EXPECT_EQ(GVS_read_direct_blob(pair.reader, 0, 0, -1, &got), GVB_DBMS_ERROR);
  EXPECT_EQ(got.length, 60000);
  int32_t next = 0;
  // Reading 77 proves that the failed read consumed exactly the blob's bytes; stopping short or
  // running over would yield something else here.
  EXPECT_EQ(CH_read_long(pair.reader, &next), 0);
  EXPECT_EQ(next, 77);
  std::free(got.data);
  pair.join();
}

}  // namespace
