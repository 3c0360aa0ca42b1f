// One request carrying every value kind, 100,000 and 100,001-byte blocks among them, and its
// answer: the client side writes the request and reads the answer, the server side reads and
// checks the request and answers. Each side returns the first thing that went wrong, or an
// empty text, so that the sides can run in threads or in a child process alike.
#ifndef TEST_LOCAL_EXCHANGE_H
#define TEST_LOCAL_EXCHANGE_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "system/anno.h"
#include "system/cfeature.h"
#include "system/chanlsys.h"
#include "gm/gm81.h"

namespace local_exchange {

// Each side builds its own Values from the same fixed formulas, so the server can check what
// arrives without sharing memory with the client. The member initialisers size the vectors before
// the constructor body fills them.
struct Values {
  std::vector<unsigned char> block_100000 = pattern(100000, 3);
  std::vector<unsigned char> block_100001 = pattern(100001, 11);
  std::vector<double> doubles = std::vector<double>(20000);
  std::vector<int32_t> fids = std::vector<int32_t>(30000);
  std::string long_text = std::string(5000, 'q');
  std::string longer_text = std::string(200000, 'r');  // past a reader's first step of growth
  // The nine fields all differ, so two swapped on the way would show.
  GV_DATE date{1, 2, 3, 4, 5, 106, 6, 7, -1};
  Values() {
    // The doubles run -3.25, -2.25 and so on, all exact in binary, so the server may compare them
    // with ==. The fids start at -100 and so include negative numbers.
    std::iota(doubles.begin(), doubles.end(), -3.25);
    std::iota(fids.begin(), fids.end(), -100);
  }
  // With seed 3 the bytes begin 0, 16, 33 (3 >> 3, 134 >> 3, 265 >> 3). Seed 11 adds 8 before the
  // shift, so each byte is one higher, modulo 256, than with seed 3, and the two blocks differ
  // from their first byte on.
  static std::vector<unsigned char> pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
    return v;
  }
};

// A compressed line of 100 points with z values, measures and a text.
inline GmShape* make_shape(bool with_anno_record) {
  GmShape* s = nullptr;
  // Null is the one sign of failure, and both callers test for it before they touch the shape.
  if (GmShapeCreate(nullptr, &s) != 0) return nullptr;
  if (with_anno_record && GVS_anno_create(&s->anno) != 0) return nullptr;
  return s;
}

inline GmShape* compressed_line() {
  GmShape* s = make_shape(true);
  // The arrays for points, z values and measures must be there before the loop fills them.
  if (!s || GmsShapeAllocate(s, 100, 1, 1) != 0) return nullptr;
  for (int i = 0; i < 100; ++i) {
    // The server checks single values of these formulas: x of point 99 is 9900, z[42] is 1042 and
    // m[5] is -5.
    s->pts[i] = GmPoint{i * 100, 5000 - i};
    s->z[i] = 1000 + i;
    s->m[i] = -i;
  }
  s->numofpts = 100;
  s->entity = GM_LINE;
  s->fid = 77;
  // The text goes into the annotation record that make_shape(true) attached; without that record
  // there would be no place for it.
  std::strcpy(s->anno->text, "label");
  const int32_t flags = GVS_CF_Z_VALUES | GVS_CF_MEASURES | GVS_CF_ANNOTATION;
  // The room for the compressed form comes first, and || keeps the compression from running when
  // that allocation fails. Both calls get the same flags.
  if (GVS_comp_feature_alloc(s, 100, flags, 0) != 0 || GVS_feature_compress(s, flags) != 0) return nullptr;
  return s;
}

// The compressed part is reached through the shape, so it is freed before the shape itself. Null
// is accepted and ignored.
inline void free_shape(GmShape* s) {
  if (!s) return;
  GVS_comp_feature_free(s);
  GmShapeFree(s);
}

// On failure this returns from the enclosing function, which therefore has to return a
// std::string, and the text of the condition becomes the message. The do-while makes it a single
// statement.
#define LX_CHECK(cond)                                  \
  do {                                                  \
    if (!(cond)) return std::string("failed: ") + #cond; \
  } while (0)

inline std::string client_side(chanlsys* c) {
  const Values v;
  GmShape* shape = compressed_line();
  LX_CHECK(shape != nullptr);
  const int16_t shorts[] = {-1, 0, 32767, -32768};
  const GV_INPUT_DESC desc[] = {{1, 2}, {5, 255}, {7, 36}};
  std::string failure;
  // The write is an argument, so it runs before this lambda is entered: every write is tried even
  // after a failure, and only the first failure is kept. Unlike LX_CHECK it does not return, so
  // the shape is still freed below.
  auto step = [&](int rc, const char* what) {
    if (rc != 0 && failure.empty()) failure = std::string("client step: ") + what;
  };
  // server_side reads in exactly this order. A value added or moved here needs its read at the
  // same place there.
  step(CH_write_command(c, CH_CMD_TableCreateLongIndex), "command");
  step(CH_write_long(c, INT32_MIN), "long");
  step(CH_write_ulong(c, UINT32_MAX), "ulong");
  step(CH_write_short(c, INT16_MIN), "short");
  step(CH_write_float(c, -0.125f), "float");
  step(CH_write_lfloat(c, 1e300), "lfloat");
  step(CH_write_string(c, "layer_1"), "string");
  step(CH_write_string(c, ""), "empty string");
  step(CH_write_dynamic_string(c, v.long_text.c_str()), "dynamic string");
  // Null is a value of its own on the channel: the server expects a null pointer back, not an
  // empty text.
  step(CH_write_dynamic_string(c, nullptr), "null dynamic string");
  step(CH_write_dynamic_string(c, v.longer_text.c_str()), "longer dynamic string");
  step(CH_write_date(c, &v.date), "date");
  step(CH_write_block(c, v.block_100000.data(), 100000), "block of 100000");
  step(CH_write_block(c, v.block_100001.data(), 100001), "block of 100001");
  // The segments carry 60000 and 3 bytes, the second marked as the last, and the closing call
  // names their sum, 60003.
  step(CH_write_blob_seg(c, v.block_100001.data(), 60000, 0), "blob segment");
  step(CH_write_blob_seg(c, "end", 3, 1), "last blob segment");
  step(CH_write_blob_end(c, 60003, 1), "blob end");
  step(CH_write_fid_array(c, v.fids.data(), static_cast<int32_t>(v.fids.size())), "fids");
  step(CH_write_lfloat_array(c, v.doubles.data(), static_cast<int32_t>(v.doubles.size())), "doubles");
  step(CH_write_short_array(c, 4, shorts), "shorts");
  step(CH_write_input_desc(c, 3, desc), "input description");
  step(CH_write_compressed_feature(c, shape), "shape");
  // Whatever the channel still holds has to go out before the client turns to waiting for the
  // answer.
  step(CH_flush(c), "flush");
  free_shape(shape);
  if (!failure.empty()) return failure;
  // The -1 makes a status that was never stored differ from the expected 0.
  int32_t status = -1;
  std::vector<unsigned char> answer(100001);
  LX_CHECK(CH_read_long(c, &status) == 0 && status == 0);
  LX_CHECK(CH_read_block(c, answer.data(), 100001) == 0);
  LX_CHECK(answer == v.block_100001);
  return "";
}

inline std::string server_side(chanlsys* c) {
  const Values v;
  int32_t code = -1, l = 0;
  uint32_t ul = 0;
  int16_t sh = 0;
  float f = 0;
  double d = 0;
  // The "zzz" lets the check tell an empty string that was stored from one that left the buffer
  // alone.
  char name[33], empty[4] = "zzz";
  char* dynamic = nullptr;
  GV_DATE date{};
  std::vector<unsigned char> block(100000), block1(100001), seg(60000);
  int32_t seg_len = 0, last = -1;
  std::vector<int32_t> fids(v.fids.size());
  std::vector<double> doubles(v.doubles.size());
  int16_t n_shorts = 0, shorts[8];
  int16_t n_desc = 0;
  GV_INPUT_DESC* desc = nullptr;

  // The client writes the named constant and the server expects the plain number, which pins the
  // command's value on the channel to 217.
  LX_CHECK(CH_read_command(c, &code) == 0 && code == 217);
  LX_CHECK(CH_read_long(c, &l) == 0 && l == INT32_MIN);
  LX_CHECK(CH_read_ulong(c, &ul) == 0 && ul == UINT32_MAX);
  LX_CHECK(CH_read_short(c, &sh) == 0 && sh == INT16_MIN);
  LX_CHECK(CH_read_float(c, &f) == 0 && f == -0.125f);
  LX_CHECK(CH_read_lfloat(c, &d) == 0 && d == 1e300);
  LX_CHECK(CH_read_string(c, name, sizeof name) == 0 && std::string(name) == "layer_1");
  LX_CHECK(CH_read_string(c, empty, sizeof empty) == 0 && empty[0] == '\0');
  LX_CHECK(CH_read_dynamic_string(c, &dynamic) == 0 && dynamic && v.long_text == dynamic);
  // The text was allocated by the read and belongs to the caller, who frees it.
  std::free(dynamic);
  // This address is only a marker and is never followed; the read has to replace it with null.
  dynamic = reinterpret_cast<char*>(1);
  LX_CHECK(CH_read_dynamic_string(c, &dynamic) == 0 && dynamic == nullptr);
  LX_CHECK(CH_read_dynamic_string(c, &dynamic) == 0 && dynamic && v.longer_text == dynamic);
  std::free(dynamic);
  LX_CHECK(CH_read_date(c, &date) == 0 && std::memcmp(&date, &v.date, sizeof date) == 0);
  LX_CHECK(CH_read_block(c, block.data(), 100000) == 0 && block == v.block_100000);
  LX_CHECK(CH_read_block(c, block1.data(), 100001) == 0 && block1 == v.block_100001);
  LX_CHECK(CH_read_blob_seg(c, seg.data(), 60000, &seg_len, &last) == 0 && seg_len == 60000 && last == 0);
  LX_CHECK(std::memcmp(seg.data(), v.block_100001.data(), 60000) == 0);
  // The buffer offers 60000 bytes again, but the length reported must be the 3 that were sent.
  LX_CHECK(CH_read_blob_seg(c, seg.data(), 60000, &seg_len, &last) == 0 && seg_len == 3 && last == 1);
  LX_CHECK(CH_read_blob_end(c, 60003, 1) == 0);
  LX_CHECK(CH_read_fid_array(c, fids.data(), static_cast<int32_t>(fids.size())) == 0 && fids == v.fids);
  LX_CHECK(CH_read_lfloat_array(c, doubles.data(), static_cast<int32_t>(doubles.size())) == 0 &&
           doubles == v.doubles);
  // There is room for 8, and the count 4 comes from the channel.
  LX_CHECK(CH_read_short_array(c, &n_shorts, shorts, 8) == 0 && n_shorts == 4 && shorts[3] == -32768);
  LX_CHECK(CH_read_input_desc(c, &n_desc, &desc) == 0 && n_desc == 3 && desc[1].width == 255);
  std::free(desc);
  GmShape* shape = make_shape(true);
  LX_CHECK(shape != nullptr);
  // The result is kept in a variable so that the shape is freed before a failed check returns. The
  // order of the conditions matters: points, z values and measures are looked at only after the
  // uncompress has succeeded.
  const bool shape_ok = CH_read_compressed_feature(c, shape) == 0 && shape->fid == 77 &&
                        std::string(shape->anno->text) == "label" && GVS_feature_uncompress(0, shape) == 0 &&
                        shape->numofpts == 100 && shape->pts[99].x == 9900 && shape->z[42] == 1042 &&
                        shape->m[5] == -5;
  free_shape(shape);
  LX_CHECK(shape_ok);
  LX_CHECK(CH_data_waiting(c) == 0);  // the request was read exactly
  // The answer is written only when every check above has passed; after a failure the client gets
  // no status from here.
  LX_CHECK(CH_write_long(c, 0) == 0);
  LX_CHECK(CH_write_block(c, v.block_100001.data(), 100001) == 0);
  LX_CHECK(CH_flush(c) == 0);
  return "";
}

#undef LX_CHECK

}  // namespace local_exchange

#endif
