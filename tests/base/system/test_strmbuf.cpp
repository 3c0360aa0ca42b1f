/*
 * Checks a stream buffer that carries rows, blobs, shapes and coordinate-reference blocks from a
 * writing side to a reading side, in a native or an XDR encoding. Layout tests compare the block
 * with bytes written out by hand, while round-trip tests fill a writing buffer, hand its contents
 * to a reading buffer and read the items back in the order they were put. Blob bytes follow the
 * row they belong to, so a row is put before its blobs and fetched before them. Further tests
 * cover full and oversized buffers, damaged bytes, calls on the wrong side, and the allocation of
 * row slots and transfer blocks.
 */
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "system/anno.h"
#include "system/cfeature.h"
#include "system/gvb_status.h"
#include "base/system/test_channel_support.h"
#include "base/system/test_strmbuf_fixture.h"

namespace {

using namespace strmbuf_test;
using Bytes = std::vector<unsigned char>;

using channel_test::ShapePtr;

// A compressed line of n points, with an annotation text when one is given.
ShapePtr make_line(int32_t fid, int n, const char* text = nullptr) {
  // The coordinates follow from the index alone, so expect_line can recompute them without keeping
  // a copy. Point 6, for example, is x = 1000 + 42 = 1042 and y = 2000 + 1 * 300 = 2300. A change
  // to either formula must be made in both functions.
  std::vector<GmPoint> points;
  for (int i = 0; i < n; ++i) points.push_back(GmPoint{1000 + 7 * i, 2000 + (i % 5) * 300});
  return channel_test::compressed_shape(fid, GM_LINE, points, false, text);
}

// Uncompresses the received shape in place and compares it with the points make_line generates.
// The function has to return void because ASSERT macros leave it with a plain return, and such a
// failure ends this helper but not the test that called it. The point count is asserted before the
// loop so that pts is not indexed beyond what arrived.
void expect_line(GmShape* got, int32_t fid, int n) {
  ASSERT_EQ(GVS_feature_uncompress(0, got), 0);
  EXPECT_EQ(got->fid, fid);
  EXPECT_EQ(got->entity, GM_LINE);
  ASSERT_EQ(got->numofpts, n);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(got->pts[i].x, 1000 + 7 * i);
    EXPECT_EQ(got->pts[i].y, 2000 + (i % 5) * 300);
  }
}

// The parameter is the encoding, so each TEST_P body runs once per encoding. Expected sizes and
// byte offsets that differ between the two are chosen through xdr().
class EachEncoding : public testing::TestWithParam<int> {
 protected:
  bool xdr() const { return GetParam() == SB_XDR; }
};

// The lambda supplies the suffix of the test name, so a failing run shows Native or Xdr instead of
// an index.
INSTANTIATE_TEST_SUITE_P(Encodings, EachEncoding, testing::Values(SB_NATIVE, SB_XDR),
                         [](const auto& info) { return info.param == SB_XDR ? "Xdr" : "Native"; });

// ---- row layout ----

TEST(StreamRowLayout, NativeRowIsLittleEndianWithoutGaps) {
  // The second constructor argument asks for one extra integer, which travels between the
  // indicators and the column values.
  Row row({column(SB_COLUMN_SMALLINT), column(SB_COLUMN_INTEGER), column(SB_COLUMN_STRING, 10),
           column(SB_COLUMN_DOUBLE), column(SB_COLUMN_STRING, 10)},
          1);
  const int16_t small = -2;
  const int32_t integer = 0x01020304;
  const double one = 1.0;
  row.set(0, &small);
  row.set(1, &integer);
  row.set(2, "ab");
  row.set(3, &one);
  // The NULL column still has its indicator, 1 instead of 2, but adds no value bytes, so the row
  // ends with the double.
  row.set_null(4);
  row.extras()[0] = 0x11223344;
  auto b = make_buffer(SB_WRITING, 0, 256, 10, SB_NATIVE);
  ASSERT_EQ(SB_put_row(row.get(), 0, b.get()), 0);
  // The 35 bytes are five 2-byte indicators (10), the extra value (4), the short (2), the integer
  // (4), the string (4 + 3) and the double (8). The string's length word is 3 for "ab" because it
  // counts the terminator. Nothing is aligned: the integer starts at offset 16 and the double at
  // 27.
  const Bytes golden = {2,    0,    2,    0,    2, 0, 2, 0, 1, 0,           // indicators
                        0x44, 0x33, 0x22, 0x11,                           // extra value
                        0xFE, 0xFF, 4,    3,    2, 1,                     // -2, 0x01020304
                        3,    0,    0,    0,    'a', 'b', 0,              // string
                        0,    0,    0,    0,    0, 0, 0xF0, 0x3F};        // 1.0
  EXPECT_EQ(block_bytes(b.get()), golden);
  EXPECT_EQ(SB_get_object_count(b.get()), 1);
}

TEST(StreamRowLayout, XdrRowIsBigEndianInFourByteItems) {
  Row row({column(SB_COLUMN_SMALLINT), column(SB_COLUMN_STRING, 10), column(SB_COLUMN_FLOAT),
           column(SB_COLUMN_RASTER)});
  const int16_t small = -2;
  const float half = 0.5f;
  // The first of the 40 words is the part of the raster value that travels, so the remaining zeros
  // do not appear in the expected bytes.
  const int32_t raster[40] = {0x0A0B0C0D};
  row.set(0, &small);
  row.set(1, "abc");
  row.set(2, &half);
  row.set(3, raster);
  auto b = make_buffer(SB_WRITING, 0, 256, 10, SB_XDR);
  ASSERT_EQ(SB_put_row(row.get(), 0, b.get()), 0);
  // These are 40 bytes: four indicators (16), the short widened with its sign (4), the string
  // (12), the float (4) and the raster word (4). The string carries two lengths: 4 counts the
  // terminator, then the XDR string has its own count of 3, followed by three letters and one zero
  // byte of padding.
  const Bytes golden = {0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2,  // indicators
                        0xFF, 0xFF, 0xFF, 0xFE,                         // short as a whole int
                        0, 0, 0, 4, 0, 0, 0, 3, 'a', 'b', 'c', 0,       // L, then the string
                        0x3F, 0, 0, 0,                                  // 0.5f
                        0x0A, 0x0B, 0x0C, 0x0D};                        // raster first word
  EXPECT_EQ(block_bytes(b.get()), golden);
}

// The XDR row reads back with the library's own XDR primitives, item by item.
TEST(StreamRowLayout, XdrRowDecodesWithTheXdrPrimitives) {
  ShapePtr shape = make_line(77, 5, "text");
  Row row({column(SB_COLUMN_SMALLINT), column(SB_COLUMN_DOUBLE), column(SB_COLUMN_STRING, 20),
           column(SB_COLUMN_DATE), column(SB_COLUMN_SHAPE), column(SB_COLUMN_BLOB)},
          1);
  const int16_t small = -300;
  const double dbl = 6.02e23;
  const int32_t date[9] = {1, 2, 3, 4, 5, 6, 7, 8, -1};
  row.set(0, &small);
  row.set(1, &dbl);
  row.set(2, "seventeen letters");
  row.set(3, date);
  row.set(4, shape.get());
  // Setting a blob column to a null pointer is not the same as set_null: the indicator still says
  // that a value is present. The bytes are supplied afterwards by SB_put_blob, which is why
  // SB_put_row answers SB_ROW_HAS_BLOBS.
  row.set(5, nullptr);
  row.extras()[0] = 0x7FFFFFFF;
  auto b = make_buffer(SB_WRITING, 0, 1024, 10, SB_XDR);
  ASSERT_EQ(SB_put_row(row.get(), 0, b.get()), SB_ROW_HAS_BLOBS);
  const Bytes blob = {9, 8, 7, 6, 5};
  ASSERT_EQ(SB_put_blob(5, blob.data(), 5, SB_BLOB_LAST_PIECE, b.get()), 0);

  XDR x;
  // Decoding runs directly over the writer's block and stops at bytes_used, so a primitive that
  // needs more than was written fails instead of reading on.
  xdrmem_create(&x, reinterpret_cast<char*>(b->block), b->bytes_used, XDR_DECODE);
  short indicator = 0;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(xdr_short(&x, &indicator));
    EXPECT_EQ(indicator, SB_VALUE_PRESENT);
  }
  int extra = 0, length = 0, date_field = 0;
  short got_small = 0, entity = 0;
  double got_double = 0;
  ASSERT_TRUE(xdr_int(&x, &extra));
  EXPECT_EQ(extra, 0x7FFFFFFF);
  ASSERT_TRUE(xdr_short(&x, &got_small));
  EXPECT_EQ(got_small, small);
  ASSERT_TRUE(xdr_double(&x, &got_double));
  EXPECT_EQ(got_double, dbl);
  char text[64] = {};
  // xdr_string allocates memory when it is given a null pointer while decoding. Pointing it at the
  // local array makes it decode there, and there is nothing to free.
  char* text_ptr = text;
  ASSERT_TRUE(xdr_int(&x, &length));
  // The separate length word counts the terminator, 17 letters and spaces plus 1, while the XDR
  // string that follows holds its own count without it.
  EXPECT_EQ(length, 18);
  ASSERT_TRUE(xdr_string(&x, &text_ptr, 4096));
  EXPECT_STREQ(text, "seventeen letters");
  for (int32_t field : date) {
    ASSERT_TRUE(xdr_int(&x, &date_field));
    EXPECT_EQ(date_field, field);
  }
  // A shape value is the feature id, point count and entity type, then the annotation text with
  // its length word, then the size and bytes of the compressed points. The text part is there
  // because this shape was made with an annotation.
  u_int fid = 0;
  int points = 0;
  ASSERT_TRUE(xdr_u_int(&x, &fid));
  ASSERT_TRUE(xdr_int(&x, &points));
  ASSERT_TRUE(xdr_short(&x, &entity));
  EXPECT_EQ(fid, 77u);
  EXPECT_EQ(points, 5);
  EXPECT_EQ(entity, GM_LINE);
  ASSERT_TRUE(xdr_int(&x, &length));
  ASSERT_TRUE(xdr_string(&x, &text_ptr, 4096));
  EXPECT_STREQ(text, "text");
  int size = 0;
  ASSERT_TRUE(xdr_int(&x, &size));
  EXPECT_EQ(size, GVS_get_compressed_buffer_size(shape.get()));
  Bytes comp(size);
  ASSERT_TRUE(xdr_opaque(&x, reinterpret_cast<char*>(comp.data()), size));
  EXPECT_EQ(comp, Bytes(shape->comp_buffer, shape->comp_buffer + size));
  ASSERT_TRUE(xdr_int(&x, &length));
  EXPECT_EQ(length, 5);
  Bytes got_blob(5);
  ASSERT_TRUE(xdr_opaque(&x, reinterpret_cast<char*>(got_blob.data()), 5));
  EXPECT_EQ(got_blob, blob);
  // Ending exactly at bytes_used proves that no bytes are left over. The 5 blob bytes occupy 8
  // here, since xdr_opaque also skips the three bytes of padding.
  EXPECT_EQ(xdr_getpos(&x), static_cast<u_int>(b->bytes_used));
  xdr_destroy(&x);
}

// ---- rows of every type ----

struct Values {
  int16_t small = -1234;
  int32_t integer = -7654321;
  float real = 3.25f;
  double dbl = -1e300;
  std::string text = "a string of forty characters, give or t";
  int32_t date[9] = {59, 30, 23, 31, 11, 126, 4, 364, 0};
  int32_t raster[40] = {424242};
  ShapePtr shape = make_line(99, 12);
};

// The order matters to the callers: they address the blob column by its index, 5, and list their
// values in the same sequence.
std::vector<column_def> every_type() {
  return {column(SB_COLUMN_SMALLINT), column(SB_COLUMN_INTEGER), column(SB_COLUMN_FLOAT),
          column(SB_COLUMN_DOUBLE),   column(SB_COLUMN_STRING, 40), column(SB_COLUMN_BLOB),
          column(SB_COLUMN_DATE),     column(SB_COLUMN_RASTER),     column(SB_COLUMN_SHAPE)};
}

// Compares a fetched row with the sent values, column by column. Numbers are compared bit for bit
// with memcmp, so no alignment of the received value is assumed. There is no case for the blob
// column: its indicator is checked here, but its bytes have to be fetched with SB_get_blob after
// the row.
void expect_values(stream_row* row, const Values& v, const std::vector<bool>& nulls) {
  for (int i = 0; i < row->column_count; ++i) {
    SCOPED_TRACE("column " + std::to_string(i));
    if (nulls[i]) {
      EXPECT_EQ(row->indicators[i], SB_VALUE_NULL);
      EXPECT_EQ(row->values[i], nullptr);
      continue;
    }
    ASSERT_EQ(row->indicators[i], SB_VALUE_PRESENT);
    const void* p = row->values[i];
    switch (row->columns[i].column_type) {
      case SB_COLUMN_SMALLINT: EXPECT_EQ(std::memcmp(p, &v.small, 2), 0); break;
      case SB_COLUMN_INTEGER: EXPECT_EQ(std::memcmp(p, &v.integer, 4), 0); break;
      case SB_COLUMN_FLOAT: EXPECT_EQ(std::memcmp(p, &v.real, 4), 0); break;
      case SB_COLUMN_DOUBLE: EXPECT_EQ(std::memcmp(p, &v.dbl, 8), 0); break;
      case SB_COLUMN_STRING: EXPECT_STREQ(static_cast<const char*>(p), v.text.c_str()); break;
      case SB_COLUMN_DATE: EXPECT_EQ(std::memcmp(p, v.date, 36), 0); break;
      // Four bytes are compared because just the first word of a raster value is sent.
      case SB_COLUMN_RASTER: EXPECT_EQ(std::memcmp(p, v.raster, 4), 0); break;
      case SB_COLUMN_SHAPE:
        // A received shape has to be in the slot that the row owns for this column, since
        // expect_line then uncompresses it in place.
        EXPECT_EQ(p, row->slots[i]);
        expect_line(static_cast<GmShape*>(row->values[i]), 99, 12);
        break;
    }
  }
}

TEST_P(EachEncoding, RowsOfEveryTypeWithNullsArriveEqual) {
  const Values v;
  const Bytes blob_bytes = {1, 2, 3, 4, 5};
  Row out(every_type(), 2);
  auto w = make_buffer(SB_WRITING, 8192, 8192, 100, GetParam());
  // Row k has column k NULL; the last row has every column NULL.
  constexpr int kColumns = 9;
  // The mask of each row is kept so that the reading loop can tell which columns to expect as
  // NULL. Nine rows have a single NULL each and row 9 has them all, which makes ten rows.
  std::vector<std::vector<bool>> nulls;
  for (int k = 0; k <= kColumns; ++k) {
    std::vector<bool> n(kColumns, k == kColumns);
    if (k < kColumns) n[k] = true;
    nulls.push_back(n);
    const void* values[kColumns] = {&v.small, &v.integer, &v.real,   &v.dbl,         v.text.c_str(),
                                    nullptr,  v.date,     v.raster, v.shape.get()};
    for (int i = 0; i < kColumns; ++i) {
      if (n[i]) out.set_null(i);
      else out.set(i, values[i]);
    }
    out.extras()[0] = k;
    out.extras()[1] = -k;
    // SB_ROW_HAS_BLOBS is expected even in rows 5 and 9, where the blob is NULL. The result tells
    // that the row has a blob column, not that bytes must follow, so the writer has to look at its
    // own NULL state before it calls SB_put_blob.
    ASSERT_EQ(SB_put_row(out.get(), 1, w.get()), SB_ROW_HAS_BLOBS) << k;
    if (!n[5]) {
      // The blob goes out as 2 bytes and then 3 bytes, with the column index 5 repeated in both
      // calls. The reader must get a single blob of 5 bytes.
      ASSERT_EQ(SB_put_blob(2, blob_bytes.data(), 5, SB_BLOB_PIECE, w.get()), 0);
      ASSERT_EQ(SB_put_blob(3, blob_bytes.data() + 2, 5, SB_BLOB_LAST_PIECE, w.get()), 0);
    }
  }
  // Marking the buffer as the last one is what turns the final SB_get_row result into
  // SB_NO_MORE_ROWS. Without the mark a drained buffer reports SB_BUFFER_EMPTY.
  ASSERT_EQ(SB_set_last_buffer(w.get()), 0);

  auto r = make_buffer(SB_READING, 0, 8192, 100, GetParam());
  hand_over(w.get(), r.get());
  Row in(every_type(), 2);
  for (int k = 0; k <= kColumns; ++k) {
    SCOPED_TRACE("row " + std::to_string(k));
    ASSERT_EQ(SB_get_row(r.get(), in.get()), 0);
    expect_values(in.get(), v, nulls[k]);
    EXPECT_EQ(in.extras()[0], k);
    EXPECT_EQ(in.extras()[1], -k);
    // A zeroed sb_blob has no block of its own, so SB_get_blob allocates one and the caller must
    // release it with std::free.
    sb_blob blob{};
    if (nulls[k][5]) {
      EXPECT_EQ(SB_get_blob(r.get(), in.get(), 5, &blob), SB_NULL_BLOB);
    } else {
      ASSERT_EQ(SB_get_blob(r.get(), in.get(), 5, &blob), 0);
      EXPECT_EQ(Bytes(blob.data, blob.data + blob.length), blob_bytes);
      std::free(blob.data);
    }
  }
  EXPECT_EQ(SB_get_row(r.get(), in.get()), SB_NO_MORE_ROWS);
}

TEST_P(EachEncoding, NullStringTakesNoBytes) {
  Row row({column(SB_COLUMN_STRING, 8)});
  row.set_null(0);
  auto w = make_buffer(SB_WRITING, 0, 64, 10, GetParam());
  ASSERT_EQ(SB_put_row(row.get(), 0, w.get()), 0);
  EXPECT_EQ(SB_get_bytes_used(w.get()), xdr() ? 4 : 2);  // the indicator only
}

// ---- room and limits ----

TEST(StreamRowLimits, ThresholdAndRowLimitApplyOnlyWhenChecked) {
  // With 6-byte rows, 16 rows take 96 of the 100 bytes and a 17th would need 102. When the check
  // argument is 0, the threshold and the row limit are both ignored and the block size alone stops
  // the loop.
  Row row({column(SB_COLUMN_INTEGER)});  // 6 bytes per native row
  const int32_t value = 1;
  row.set(0, &value);
  struct Case { int threshold, limit, check, rows_taken; };
  // 100-byte block: room for 16 rows. Threshold 10: the third row starts at byte 12 > 10.
  for (const Case c : {Case{10, 100, 1, 2}, Case{10, 100, 0, 16}, Case{100, 3, 1, 3},
                       Case{100, 3, 0, 16}, Case{100, 0, 1, 0}, Case{12, 100, 1, 3}}) {
    // The threshold is compared with the offset where the next row would start, and equality still
    // passes. With 12, the third row starts at 12 and is taken, and the fourth would start at 18
    // and is refused, giving 3 rows.
    auto b = make_buffer(SB_WRITING, c.threshold, 100, c.limit, SB_NATIVE);
    int taken = 0;
    while (SB_put_row(row.get(), c.check, b.get()) == 0) ++taken;
    EXPECT_EQ(taken, c.rows_taken) << c.threshold << "/" << c.limit << "/" << c.check;
    // A refused row can be tried again with the same answer. Even with a row limit of 0, where the
    // buffer is still empty, the result is full and not out of band, because the row itself would
    // fit.
    EXPECT_EQ(SB_put_row(row.get(), c.check, b.get()), SB_BUFFER_FULL);
    EXPECT_EQ(SB_is_out_of_band(b.get()), 0);
  }
}

TEST_P(EachEncoding, RowLargerThanAnEmptyBufferGoesOutOfBand) {
  Row row({column(SB_COLUMN_STRING, 200)});
  const std::string text(100, 'x');
  row.set(0, text.c_str());
  auto w = make_buffer(SB_WRITING, 0, 64, 10, GetParam());
  // The text alone exceeds the 64-byte block, so even an empty buffer could never take this row.
  // That case gets its own result, since sending the buffer and trying again would not help, and
  // no partial row is left in the block.
  EXPECT_EQ(SB_put_row(row.get(), 0, w.get()), SB_OUT_OF_BAND);
  EXPECT_EQ(SB_is_out_of_band(w.get()), 1);
  EXPECT_EQ(SB_get_bytes_used(w.get()), 0);

  auto r = make_buffer(SB_READING, 0, 64, 10, GetParam());
  hand_over(w.get(), r.get());
  Row in({column(SB_COLUMN_STRING, 200)});
  // The out-of-band state reaches the reader along with the empty buffer, and SB_get_row reports
  // it in place of SB_BUFFER_EMPTY.
  EXPECT_EQ(SB_get_row(r.get(), in.get()), SB_OUT_OF_BAND);

  // The same row after another one: the buffer is only full.
  Row small({column(SB_COLUMN_STRING, 200)});
  small.set(0, "s");
  auto w2 = make_buffer(SB_WRITING, 0, 64, 10, GetParam());
  ASSERT_EQ(SB_put_row(small.get(), 0, w2.get()), 0);
  EXPECT_EQ(SB_put_row(row.get(), 0, w2.get()), SB_BUFFER_FULL);
  EXPECT_EQ(SB_is_out_of_band(w2.get()), 0);
}

// ---- blobs ----

// The 150,000-byte blob in 60,000-byte pieces with room for 100,000 bytes after its row.
TEST_P(EachEncoding, BlobLargerThanTheBufferIsCutAndFlaggedPartial) {
  Row out({column(SB_COLUMN_INTEGER), column(SB_COLUMN_BLOB)});
  const int32_t id = 7;
  out.set(0, &id);
  out.set(1, nullptr);
  // An XDR row is two 4-byte indicators and a 4-byte integer, 12 bytes. A native row has 2-byte
  // indicators, so it takes 8.
  const int row_bytes = xdr() ? 12 : 8;
  const int size = row_bytes + 100000;
  auto w = make_buffer(SB_WRITING, 0, size, 10, GetParam());
  ASSERT_EQ(SB_put_row(out.get(), 0, w.get()), SB_ROW_HAS_BLOBS);
  Bytes blob(150000);
  // The pattern repeats every 256 bytes, and 60000 is not a multiple of 256, so bytes taken from
  // the wrong piece or offset would not match.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<unsigned char>(i * 31 + 7);
  ASSERT_EQ(SB_put_blob(60000, blob.data(), 1, SB_BLOB_PIECE, w.get()), 0);
  // A blob starts with a 4-byte length, so the first piece takes 60004 bytes. The piece was not
  // marked as the last one, and column 1 therefore counts as partial from here on.
  EXPECT_EQ(SB_get_bytes_used(w.get()), row_bytes + 60004);
  EXPECT_EQ(SB_get_partial_blob_column_id(w.get()), 1);
  // The second piece would bring the blob to 120004 bytes with 100000 available. It is refused as
  // a whole: nothing of it is copied, the first piece stays and the column remains partial. The
  // 10-byte piece below would fit into the 39996 bytes left, yet it is refused too.
  EXPECT_EQ(SB_put_blob(60000, blob.data() + 60000, 1, SB_BLOB_PIECE, w.get()), SB_BUFFER_FULL);
  EXPECT_EQ(SB_get_partial_blob_column_id(w.get()), 1);
  EXPECT_EQ(SB_get_bytes_used(w.get()), row_bytes + 60004);
  // The cut blob takes nothing more until the buffer has gone out.
  EXPECT_EQ(SB_put_blob(10, blob.data(), 1, SB_BLOB_LAST_PIECE, w.get()), SB_BUFFER_FULL);

  auto r = make_buffer(SB_READING, 0, size, 10, GetParam());
  hand_over(w.get(), r.get());
  Row in({column(SB_COLUMN_INTEGER), column(SB_COLUMN_BLOB)});
  ASSERT_EQ(SB_get_row(r.get(), in.get()), 0);
  sb_blob got{};
  // For a cut blob SB_BLOB_NOT_IN_BUFFER still comes with data: the 60000 bytes that did arrive
  // are returned in an allocated block, and the caller has to free it.
  ASSERT_EQ(SB_get_blob(r.get(), in.get(), 1, &got), SB_BLOB_NOT_IN_BUFFER);
  ASSERT_EQ(got.length, 60000);
  EXPECT_EQ(Bytes(got.data, got.data + 60000), Bytes(blob.begin(), blob.begin() + 60000));
  std::free(got.data);
  // The cut blob counts as consumed, and because the buffer was not marked as last the reader is
  // told it is empty, not that the rows have ended.
  EXPECT_EQ(SB_get_row(r.get(), in.get()), SB_BUFFER_EMPTY);
}

TEST_P(EachEncoding, NewBlobThatDoesNotFitLeavesNothingAndReadsAsAbsent) {
  Row out({column(SB_COLUMN_BLOB), column(SB_COLUMN_BLOB)});
  out.set(0, nullptr);
  out.set(1, nullptr);
  auto w = make_buffer(SB_WRITING, 0, 64, 10, GetParam());
  ASSERT_EQ(SB_put_row(out.get(), 0, w.get()), SB_ROW_HAS_BLOBS);
  const Bytes small = {9, 8, 7};
  ASSERT_EQ(SB_put_blob(3, small.data(), 0, SB_BLOB_LAST_PIECE, w.get()), 0);
  const int used = SB_get_bytes_used(w.get());
  const Bytes big(100, 1);
  // This is the first piece of column 1, so there is no part worth sending. Its length word must
  // not stay behind either, and the partial column stays at -1, meaning none.
  EXPECT_EQ(SB_put_blob(100, big.data(), 1, SB_BLOB_PIECE, w.get()), SB_BUFFER_FULL);
  EXPECT_EQ(SB_get_bytes_used(w.get()), used);
  EXPECT_EQ(SB_get_partial_blob_column_id(w.get()), -1);

  auto r = make_buffer(SB_READING, 0, 64, 10, GetParam());
  hand_over(w.get(), r.get());
  Row in({column(SB_COLUMN_BLOB), column(SB_COLUMN_BLOB)});
  ASSERT_EQ(SB_get_row(r.get(), in.get()), 0);
  sb_blob first{}, second{};
  ASSERT_EQ(SB_get_blob(r.get(), in.get(), 0, &first), 0);
  EXPECT_EQ(Bytes(first.data, first.data + first.length), small);
  std::free(first.data);
  // The value 99 is planted to show that SB_get_blob overwrites the length when the blob is
  // absent. A caller can then tell this case from a cut blob by a length of 0 and a null pointer,
  // though the result code is the same.
  second.length = 99;
  EXPECT_EQ(SB_get_blob(r.get(), in.get(), 1, &second), SB_BLOB_NOT_IN_BUFFER);
  EXPECT_EQ(second.length, 0);
  EXPECT_EQ(second.data, nullptr);
}

TEST(StreamRowBlobs, XdrBlobIsPaddedToFourBytes) {
  struct Case { int length, bytes; };
  // The size is 4 for the length word plus the data rounded up to a multiple of 4: for 5 bytes
  // that is 4 + 8 = 12, and for 0 bytes just 4.
  for (const Case c : {Case{5, 12}, Case{4, 8}, Case{0, 4}, Case{1, 8}, Case{7, 12}}) {
    auto w = make_buffer(SB_WRITING, 0, 64, 10, SB_XDR);
    // The source holds more bytes than each case sends, all 0xAB. Padding copied from the source
    // instead of being written as zeros would therefore show up in the comparison.
    const Bytes data(8, 0xAB);
    ASSERT_EQ(SB_put_blob(c.length, data.data(), 0, SB_BLOB_LAST_PIECE, w.get()), 0);
    ASSERT_EQ(SB_get_bytes_used(w.get()), c.bytes) << c.length;
    Bytes expected = {0, 0, 0, static_cast<unsigned char>(c.length)};
    expected.insert(expected.end(), c.length, 0xAB);
    expected.resize(c.bytes, 0);
    EXPECT_EQ(block_bytes(w.get()), expected);
  }
  auto native = make_buffer(SB_WRITING, 0, 64, 10, SB_NATIVE);
  const Bytes five = {1, 2, 3, 4, 5};
  ASSERT_EQ(SB_put_blob(5, five.data(), 0, SB_BLOB_LAST_PIECE, native.get()), 0);
  EXPECT_EQ(block_bytes(native.get()), (Bytes{5, 0, 0, 0, 1, 2, 3, 4, 5}));
}

TEST(StreamRowBlobs, XdrPieceKeepsRoomForItsPadding) {
  // 4 (length) + 5 bytes fit a 9-byte block, but closing needs 3 zero bytes more.
  auto w = make_buffer(SB_WRITING, 0, 9, 10, SB_XDR);
  const Bytes data(5, 1);
  // The refusal comes with this piece, not with a later closing call, because once accepted it
  // could not be completed in the block.
  EXPECT_EQ(SB_put_blob(5, data.data(), 0, SB_BLOB_PIECE, w.get()), SB_BUFFER_FULL);
  EXPECT_EQ(SB_get_bytes_used(w.get()), 0);
}

// ---- coordinate-reference blocks ----

TEST_P(EachEncoding, CoordinateReferenceBlocksArriveEqual) {
  GmCoordRef* sent = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&sent), 0);
  ASSERT_EQ(GmCoordRefSetXY(sent, -180, -90, 1e6), 0);
  ASSERT_EQ(GmCoordRefSetZ(sent, -1000, 100), 0);
  ASSERT_EQ(GmCoordRefSetM(sent, 5, 10), 0);
  sent->id = 4326;
  sent->srid = 17;
  sent->srtext = strdup("GEOGCS[\"a description\"]");
  // The size includes the terminator: 23 characters plus 1 give the 24 that appears in the native
  // byte count below.
  sent->srtext_size = static_cast<int32_t>(std::strlen(sent->srtext) + 1);

  Row row({column(SB_COLUMN_INTEGER)});
  const int32_t value = 5;
  row.set(0, &value);
  auto w = make_buffer(SB_WRITING, 0, 4096, 10, GetParam());
  // SB_CR_FOLLOWS announces that the coordinate reference comes after the flags. The second block
  // omits it and passes a null reference, so that block consists of the flags alone.
  const int flags = SB_CR_SHAPES_HAVE_ANNO | SB_CR_FOLLOWS;
  ASSERT_EQ(SB_put_coordref(row.get(), flags, sent, 0, w.get()), 0);
  ASSERT_EQ(SB_put_row(row.get(), 0, w.get()), 0);
  ASSERT_EQ(SB_put_coordref(row.get(), SB_CR_SHAPES_HAVE_CAD, nullptr, 0, w.get()), 0);
  ASSERT_EQ(SB_put_row(row.get(), 0, w.get()), 0);
  if (!xdr()) {
    // The total is 176: flags (4), the fixed part (128), the text length (4) and the text (24), a
    // row (6), then the second block's flags (4) and another row (6).
    EXPECT_EQ(SB_get_bytes_used(w.get()), 4 + 128 + 4 + 24 + 6 + 4 + 6);
  }

  auto r = make_buffer(SB_READING, 0, 4096, 10, GetParam());
  hand_over(w.get(), r.get());
  GmCoordRef* got = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&got), 0);
  int got_flags = 0;
  // The reader has to ask for items in the order they were put: block, row, block, row.
  ASSERT_EQ(SB_get_coordref(&got_flags, got, r.get()), 0);
  EXPECT_EQ(got_flags, flags);
  EXPECT_TRUE(GmCoordRefIsEqual(sent, got));
  EXPECT_EQ(got->srid, 17);
  EXPECT_EQ(got->tag, GM_COORDREF_TAG);  // the reader keeps its own
  ASSERT_NE(got->srtext, nullptr);
  EXPECT_STREQ(got->srtext, sent->srtext);
  // In the reader's object the size is at least 1024 although the text needs 24 bytes, so it must
  // not be taken for the length of the text.
  EXPECT_GE(got->srtext_size, 1024);
  Row in({column(SB_COLUMN_INTEGER)});
  ASSERT_EQ(SB_get_row(r.get(), in.get()), 0);
  ASSERT_EQ(SB_get_coordref(&got_flags, got, r.get()), 0);
  EXPECT_EQ(got_flags, SB_CR_SHAPES_HAVE_CAD);
  ASSERT_EQ(SB_get_row(r.get(), in.get()), 0);
  EXPECT_EQ(*static_cast<int32_t*>(in->values[0]), 5);
  GmCoordRefFree(sent);
  GmCoordRefFree(got);
}

// ---- shapes ----

TEST(StreamRowShapes, NativeShapeValueLayout) {
  // The feature id has four different bytes, so a wrong byte order would show.
  ShapePtr shape = make_line(0x0A0B0C0D, 2);
  const int32_t n = GVS_get_compressed_buffer_size(shape.get());
  Row row({column(SB_COLUMN_SHAPE)});
  row.set(0, shape.get());
  auto b = make_buffer(SB_WRITING, 0, 256, 10, SB_NATIVE);
  ASSERT_EQ(SB_put_row(row.get(), 0, b.get()), 0);
  // After the 2-byte indicator come the id (4), the point count (4), the entity type (2) and the
  // compressed size (4), 16 bytes before the points. There is no text length, because this shape
  // has no annotation. The size is written as one byte followed by zeros, which holds while two
  // points compress to fewer than 256 bytes.
  Bytes golden = {2, 0, 0x0D, 0x0C, 0x0B, 0x0A, 2, 0, 0, 0, GM_LINE, 0,
                  static_cast<unsigned char>(n), 0, 0, 0};
  golden.insert(golden.end(), shape->comp_buffer, shape->comp_buffer + n);
  EXPECT_EQ(block_bytes(b.get()), golden);
}

TEST_P(EachEncoding, ShapesWithAnnotationNotSentAndNull) {
  ShapePtr labelled = make_line(5, 300, "a label");
  std::vector<column_def> defs = {column(SB_COLUMN_SHAPE), column(SB_COLUMN_SHAPE),
                                  column(SB_COLUMN_SHAPE)};
  Row out(defs);
  out.set(0, labelled.get());
  // Not sent differs from NULL: it has an indicator of its own, which must reach the reader
  // unchanged so that the two can be told apart.
  out->indicators[1] = SB_SHAPE_NOT_SENT;
  out.set_null(2);
  // The annotation text travels in the row because the writer's shape has an annotation record.
  auto w = make_buffer(SB_WRITING, 0, 8192, 10, GetParam());
  ASSERT_EQ(SB_put_row(out.get(), 0, w.get()), 0);

  auto r = make_buffer(SB_READING, 0, 8192, 10, GetParam());
  hand_over(w.get(), r.get());
  Row in(defs);
  // The reading side is prepared before SB_get_row: the slot gets an annotation record to receive
  // the text, and the flag for column 0 tells that the text is part of the value. The area is
  // given a stale value so that its clearing can be seen.
  auto* slot = static_cast<GmShape*>(in->slots[0]);
  ASSERT_EQ(GVS_anno_create(&slot->anno), 0);
  slot->area = 12.5;
  in.compress_flags()[0] = GVS_CF_ANNOTATION;
  ASSERT_EQ(SB_get_row(r.get(), in.get()), 0);
  EXPECT_EQ(in->indicators[1], SB_SHAPE_NOT_SENT);
  EXPECT_EQ(in->values[2], nullptr);
  EXPECT_EQ(slot->area, 0);  // what the wire leaves out is cleared for recomputing
  EXPECT_STREQ(slot->anno->text, "a label");
  // This check comes last because it uncompresses the slot, and the area check above has to see
  // the shape as SB_get_row left it.
  expect_line(slot, 5, 300);
}

TEST_P(EachEncoding, ReaderRefusesACompressedSizePastTheData) {
  ShapePtr shape = make_line(1, 3);
  Row out({column(SB_COLUMN_SHAPE)});
  out.set(0, shape.get());
  auto w = make_buffer(SB_WRITING, 0, 256, 10, GetParam());
  ASSERT_EQ(SB_put_row(out.get(), 0, w.get()), 0);
  auto r = make_buffer(SB_READING, 0, 256, 10, GetParam());
  hand_over(w.get(), r.get());
  // The size word follows indicator, feature id, point count and entity type.
  const int size_at = xdr() ? 4 + 12 : 2 + 10;
  // The byte changed is the one worth 256 in the size word. It is at index 2 in the big-endian XDR
  // word and at index 1 in the little-endian native word, so 0x10 there adds 16 * 256 = 4096, far
  // beyond the 256-byte block.
  r->block[size_at + (xdr() ? 2 : 1)] = 0x10;  // 4096 or more bytes claimed
  Row in({column(SB_COLUMN_SHAPE)});
  EXPECT_EQ(SB_get_row(r.get(), in.get()), GVB_NET_FAILURE);
}

// ---- results and sides ----

TEST(StreamRowResults, WrongSidesEmptyAndLastBuffers) {
  Row row({column(SB_COLUMN_INTEGER)});
  const int32_t value = 1;
  row.set(0, &value);
  auto r = make_buffer(SB_READING, 0, 64, 10, SB_NATIVE);
  auto w = make_buffer(SB_WRITING, 0, 64, 10, SB_NATIVE);
  sb_blob blob{};
  int flags = 0;
  GmCoordRef ref{};
  struct Case { const char* what; int result, expected; };
  // All the calls run while this list is built, in the order written and on the same two buffers,
  // before the first result is compared. A refused call must therefore leave its buffer as it was:
  // SB_get_row on the empty reader comes after several refused puts and still has to find it
  // empty.
  for (const Case c : {
           Case{"put_row on reading", SB_put_row(row.get(), 0, r.get()), SB_WRONG_SIDE},
           Case{"put_blob on reading", SB_put_blob(1, "x", 0, 3, r.get()), SB_WRONG_SIDE},
           Case{"put_coordref on reading", SB_put_coordref(row.get(), 0, nullptr, 0, r.get()),
                SB_WRONG_SIDE},
           Case{"set_last on reading", SB_set_last_buffer(r.get()), SB_WRONG_SIDE},
           Case{"set_error on reading", SB_set_error(r.get(), -51), SB_WRONG_SIDE},
           Case{"get_row on writing", SB_get_row(w.get(), row.get()), SB_WRONG_SIDE},
           Case{"get_blob on writing", SB_get_blob(w.get(), row.get(), 0, &blob), SB_WRONG_SIDE},
           Case{"get_coordref on writing", SB_get_coordref(&flags, &ref, w.get()), SB_WRONG_SIDE},
           Case{"get_row on empty", SB_get_row(r.get(), row.get()), SB_BUFFER_EMPTY},
           Case{"null row", SB_put_row(nullptr, 0, w.get()), GVB_INVALID_PARAM_VALUE},
           Case{"null buffer", SB_get_row(nullptr, row.get()), GVB_INVALID_PARAM_VALUE},
           Case{"negative blob", SB_put_blob(-1, "x", 0, 3, w.get()), GVB_INVALID_PARAM_VALUE},
           Case{"null blob bytes", SB_put_blob(4, nullptr, 0, 1, w.get()),
                GVB_INVALID_PARAM_VALUE},
           Case{"set_last_buffer null", SB_set_last_buffer(nullptr), GVB_INVALID_PARAM_VALUE},
       }) {
    EXPECT_EQ(c.result, c.expected) << c.what;
  }
  // The flag is set directly, since SB_set_last_buffer refuses a reading buffer. It changes the
  // answer for an empty buffer from SB_BUFFER_EMPTY to SB_NO_MORE_ROWS.
  r->last = 1;
  EXPECT_EQ(SB_get_row(r.get(), row.get()), SB_NO_MORE_ROWS);
}

TEST(StreamRowResults, GetBlobChecksTheColumn) {
  Row out({column(SB_COLUMN_INTEGER), column(SB_COLUMN_BLOB)});
  const int32_t value = 1;
  out.set(0, &value);
  out.set_null(1);
  auto w = make_buffer(SB_WRITING, 0, 64, 10, SB_NATIVE);
  ASSERT_EQ(SB_put_row(out.get(), 0, w.get()), SB_ROW_HAS_BLOBS);
  auto r = make_buffer(SB_READING, 0, 64, 10, SB_NATIVE);
  hand_over(w.get(), r.get());
  Row in({column(SB_COLUMN_INTEGER), column(SB_COLUMN_BLOB)});
  ASSERT_EQ(SB_get_row(r.get(), in.get()), 0);
  sb_blob blob{};
  // The three kinds of refusal are kept apart: a column of another type, a blob that is NULL, and
  // an index outside the row. With two columns, both 2 and -1 are outside.
  EXPECT_EQ(SB_get_blob(r.get(), in.get(), 0, &blob), SB_NOT_A_BLOB_COLUMN);
  EXPECT_EQ(SB_get_blob(r.get(), in.get(), 1, &blob), SB_NULL_BLOB);
  EXPECT_EQ(SB_get_blob(r.get(), in.get(), 2, &blob), GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(SB_get_blob(r.get(), in.get(), -1, &blob), GVB_INVALID_PARAM_VALUE);
}

TEST(StreamRowResults, InvalidColumnTypeIsRefusedWithItsMessage) {
  Row good({column(SB_COLUMN_INTEGER)});
  std::vector<column_def> defs = {column(SB_COLUMN_INTEGER)};
  stream_row bad{};
  bad.column_count = 1;
  bad.columns = defs.data();
  // The slots are allocated while the type is still valid, since the allocation itself refuses
  // types it does not know. The type is changed to 12 afterwards so that SB_put_row is the one to
  // meet it.
  ASSERT_EQ(GVS_allocate_row_pointers(&bad, 0), 0);
  defs[0].column_type = 12;
  bad.indicators[0] = SB_VALUE_PRESENT;
  auto w = make_buffer(SB_WRITING, 0, 64, 10, SB_NATIVE);
  testing::internal::CaptureStderr();
  EXPECT_EQ(SB_put_row(&bad, 0, w.get()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "SB_put_row()::Invalid data column type (12)\n");

  const int32_t value = 3;
  good.set(0, &value);
  // A valid row gives the reader something to decode. With an empty buffer SB_get_row would return
  // SB_BUFFER_EMPTY before it looked at the column type.
  ASSERT_EQ(SB_put_row(good.get(), 0, w.get()), 0);
  auto r = make_buffer(SB_READING, 0, 64, 10, SB_NATIVE);
  hand_over(w.get(), r.get());
  testing::internal::CaptureStderr();
  EXPECT_EQ(SB_get_row(r.get(), &bad), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "SB_get_row()::Invalid data column type (12)\n");
  // The original type is put back before freeing, so that the release sees the same column
  // description as the allocation did.
  defs[0].column_type = SB_COLUMN_INTEGER;
  GVS_free_row_pointers(&bad);
}

TEST(StreamRowState, SetTypeAndResetKeepTheBlock) {
  Row row({column(SB_COLUMN_INTEGER)});
  const int32_t value = 1;
  row.set(0, &value);
  auto b = make_buffer(SB_WRITING, 0, 64, 10, SB_XDR);
  ASSERT_EQ(SB_put_row(row.get(), 0, b.get()), 0);
  // A buffer that holds data cannot change sides. The refusal leaves both the side and the stored
  // row in place, and the switch works once SB_reset has emptied the buffer.
  EXPECT_EQ(SB_set_type(b.get(), SB_READING), -1);
  EXPECT_EQ(b->side, SB_WRITING);
  EXPECT_EQ(SB_get_object_count(b.get()), 1);
  EXPECT_EQ(SB_set_type(b.get(), 3), GVB_INVALID_PARAM_VALUE);
  unsigned char* block = b->block;
  SB_reset(b.get());
  // SB_reset empties the buffer but keeps the same block, so a buffer can be filled again without
  // a new allocation.
  EXPECT_EQ(b->block, block);
  EXPECT_EQ(SB_is_empty(b.get()), 1);
  EXPECT_EQ(SB_set_type(b.get(), SB_READING), 0);
  EXPECT_EQ(b->side, SB_READING);
  EXPECT_EQ(SB_set_type(b.get(), SB_READING), 0);
}

TEST(StreamRowState, InitRefusesBadSettings) {
  strm_buf* b = nullptr;
  struct Case { int side, threshold, size, limit; };
  // Refused in turn are the sides 0 and 3, a negative threshold, a negative size, a threshold
  // above the size and a negative row limit.
  for (const Case c : {Case{0, 0, 10, 1}, Case{3, 0, 10, 1}, Case{1, -1, 10, 1}, Case{1, 0, -1, 1},
                       Case{2, 11, 10, 1}, Case{2, 0, 10, -1}}) {
    EXPECT_EQ(SB_init(c.side, c.threshold, c.size, c.limit, SB_NATIVE, &b),
              GVB_INVALID_PARAM_VALUE);
  }
  EXPECT_EQ(SB_init(1, 0, 10, 1, SB_NATIVE, nullptr), GVB_INVALID_PARAM_VALUE);
  // These are the edges that are still accepted: a threshold equal to the size and a row limit of
  // 0. SB_init attaches no block, and the partial column starts at -1 because 0 would name a real
  // column.
  ASSERT_EQ(SB_init(2, 10, 10, 0, SB_XDR, &b), 0);
  EXPECT_EQ(b->partial_blob_column, -1);
  EXPECT_EQ(b->block, nullptr);
  SB_free(b);
  SB_free(nullptr);
}

// ---- received bytes that do not fit ----

TEST_P(EachEncoding, ReaderRefusesValuesLargerThanTheirDestination) {
  Row out({column(SB_COLUMN_STRING, 40)});
  out.set(0, "twelve chars");
  auto w = make_buffer(SB_WRITING, 0, 64, 10, GetParam());
  ASSERT_EQ(SB_put_row(out.get(), 0, w.get()), 0);
  auto r = make_buffer(SB_READING, 0, 64, 10, GetParam());

  if (xdr()) {  // the decoded string goes into the column's slot of size + 1 bytes
    hand_over(w.get(), r.get());
    // The text has 12 characters and needs 13 bytes with its terminator, but a column of size 11
    // has a slot of 12. It is too small by exactly one byte.
    Row narrow({column(SB_COLUMN_STRING, 11)});
    EXPECT_EQ(SB_get_row(r.get(), narrow.get()), GVB_NET_FAILURE);
  }
  // A string length that runs past the received bytes.
  hand_over(w.get(), r.get());
  // This is the low byte of the string's length word: index 7 after a 4-byte XDR indicator, index
  // 2 after a 2-byte native one. The length grows from 13 to 64, while only 24 XDR or 19 native
  // bytes were received.
  r->block[xdr() ? 7 : 2] = 0x40;
  Row in({column(SB_COLUMN_STRING, 40)});
  EXPECT_EQ(SB_get_row(r.get(), in.get()), GVB_NET_FAILURE);
  // Received bytes cut short.
  hand_over(w.get(), r.get());
  // Here the length word is intact and the data ends too early: three bytes less leave the
  // 12-character string incomplete in both encodings.
  r->end_of_data -= 3;
  EXPECT_EQ(SB_get_row(r.get(), in.get()), GVB_NET_FAILURE);
}

TEST(StreamRowOversize, NativeStringMustEndWithItsTerminator) {
  Row out({column(SB_COLUMN_STRING, 40)});
  out.set(0, "abc");
  auto w = make_buffer(SB_WRITING, 0, 64, 10, SB_NATIVE);
  ASSERT_EQ(SB_put_row(out.get(), 0, w.get()), 0);
  auto r = make_buffer(SB_READING, 0, 64, 10, SB_NATIVE);
  hand_over(w.get(), r.get());
  // The offset skips the indicator (2), the length word (4) and the three letters. The length of 4
  // still agrees with the data, so the missing terminator is the one thing wrong.
  r->block[2 + 4 + 3] = 'd';  // the terminator
  Row in({column(SB_COLUMN_STRING, 40)});
  EXPECT_EQ(SB_get_row(r.get(), in.get()), GVB_NET_FAILURE);
}

TEST(StreamRowOversize, BlobIntoASmallerBlockIsRefused) {
  Row out({column(SB_COLUMN_BLOB)});
  out.set(0, nullptr);
  auto w = make_buffer(SB_WRITING, 0, 64, 10, SB_NATIVE);
  ASSERT_EQ(SB_put_row(out.get(), 0, w.get()), SB_ROW_HAS_BLOBS);
  const Bytes data(20, 3);
  ASSERT_EQ(SB_put_blob(20, data.data(), 0, SB_BLOB_LAST_PIECE, w.get()), 0);
  auto r = make_buffer(SB_READING, 0, 64, 10, SB_NATIVE);
  hand_over(w.get(), r.get());
  Row in({column(SB_COLUMN_BLOB)});
  ASSERT_EQ(SB_get_row(r.get(), in.get()), 0);
  unsigned char small[19] = {};
  // The members are length, data and capacity. The caller supplies the block here, so SB_get_blob
  // must not replace it with a larger one and refuses when 20 bytes are to go into 19.
  sb_blob blob{0, small, 19};
  EXPECT_EQ(SB_get_blob(r.get(), in.get(), 0, &blob), GVB_INVALID_PARAM_VALUE);
  unsigned char exact[20] = {};
  blob = sb_blob{0, exact, 20};
  // The refused call did not use up the blob, so it can be fetched again with a block that is
  // large enough, and a capacity equal to the length is accepted.
  EXPECT_EQ(SB_get_blob(r.get(), in.get(), 0, &blob), 0);
  EXPECT_EQ(Bytes(exact, exact + 20), data);
  // A blob length that claims more than was received.
  r->block[2] = 0x7F;
  EXPECT_EQ(SB_get_blob(r.get(), in.get(), 0, &blob), GVB_NET_FAILURE);
}

// ---- row slots and transfer blocks ----

TEST(RowSlots, SlotsFollowTheColumnTypes) {
  std::vector<column_def> defs = every_type();
  stream_row row{};
  row.column_count = static_cast<int16_t>(defs.size());
  row.columns = defs.data();
  // The second argument is the size of the block given to each blob slot. Those blocks start
  // zeroed, and with 0 the slot has no data block at all.
  ASSERT_EQ(GVS_allocate_row_pointers(&row, 16), 0);
  for (int i = 0; i < row.column_count; ++i) EXPECT_EQ(row.values[i], row.slots[i]);
  auto* blob = static_cast<sb_blob*>(row.slots[5]);
  EXPECT_EQ(blob->length, 16);
  EXPECT_EQ(blob->capacity, 16);
  ASSERT_NE(blob->data, nullptr);
  EXPECT_EQ(Bytes(blob->data, blob->data + 16), Bytes(16, 0));
  ASSERT_EQ(GVS_allocate_row_pointers(&row, 0), 0);  // frees what it held first
  EXPECT_EQ(static_cast<sb_blob*>(row.slots[5])->data, nullptr);
  GVS_free_row_pointers(&row);
  EXPECT_EQ(row.slots, nullptr);
  EXPECT_EQ(row.indicators, nullptr);

  // The bad type is in the third column, after two valid ones. The null slots afterwards show that
  // no half-built row is left for the caller to free.
  defs[2].column_type = 10;
  EXPECT_EQ(GVS_allocate_row_pointers(&row, 0), SB_INVALID_OOB_COLUMN_TYPE);
  EXPECT_EQ(row.slots, nullptr);
}

TEST(AssertDeathTest, PrintsTheExpressionAndLineThenAborts) {
  // EXPECT_DEATH runs the call in a child process, so the abort does not end the test program, and
  // matches the pattern against what the child wrote to stderr.
  EXPECT_DEATH(_GV_Assert("rows > 0", 417), "\n\nAssertion failed: rows > 0 line: 417\n\n");
}

TEST(TransferBlocks, SmallBlocksFromTheHeapLargeOnesAsWholePages) {
  struct Case { int size; bool page_aligned; };
  // The boundary is one page: 4095 bytes come without a promise of alignment, 4096 and more start
  // on a page boundary. Both kinds must be zeroed.
  for (const Case c : {Case{1, false}, Case{4095, false}, Case{4096, true}, Case{100000, true}}) {
    auto* block = static_cast<unsigned char*>(GVS_buffer_alloc(c.size));
    ASSERT_NE(block, nullptr);
    if (c.page_aligned) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u) << c.size;
    }
    EXPECT_EQ(Bytes(block, block + c.size), Bytes(c.size, 0));
    // Writing the last byte shows that the block can be used up to its full size. The size has to
    // be passed to GVS_buffer_free again, as the two kinds of block are told apart by it.
    block[c.size - 1] = 1;
    EXPECT_EQ(GVS_buffer_free(block, c.size), 0);
  }
  EXPECT_EQ(GVS_buffer_alloc(0), nullptr);
  EXPECT_EQ(GVS_buffer_alloc(-5), nullptr);
  int local = 0;
  EXPECT_EQ(GVS_buffer_free(nullptr, 10), GVB_INVALID_POINTER);
  // The variable did not come from GVS_buffer_alloc, so the size must be refused before anything
  // is done with the pointer.
  EXPECT_EQ(GVS_buffer_free(&local, 0), GVB_INVALID_PARAM_VALUE);
}

}  // namespace
