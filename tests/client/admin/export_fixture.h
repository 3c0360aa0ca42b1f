// Export files in the tests: an encoder of the test's own that writes the file format from its
// tables (raw header, then XDR: big-endian, items padded to 4 bytes) and the compressed form of a
// point, and a direct connection with a folder for the files.
#ifndef GVB_TEST_EXPORT_FIXTURE_H
#define GVB_TEST_EXPORT_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "system/anno.h"
#include "system/cfeature.h"
#include "client/core/direct_fixture.h"
#include <gvb81.h>

namespace export_test {

using Bytes = std::vector<unsigned char>;

struct Encoder {
  Bytes out;
  Encoder& raw(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    out.insert(out.end(), b, b + n);
    return *this;
  }
  Encoder& u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
    return *this;
  }
  Encoder& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Encoder& i16(int16_t v) { return i32(v); }  // an XDR short takes 4 bytes
  Encoder& f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return u32(bits);
  }
  Encoder& f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return u32(static_cast<uint32_t>(bits >> 32)).u32(static_cast<uint32_t>(bits));
  }
  Encoder& opaque(const void* p, size_t n) {
    raw(p, n);
    while (out.size() % 4) out.push_back(0);
    return *this;
  }
  Encoder& str(const std::string& s) { return u32(static_cast<uint32_t>(s.size())).opaque(s.data(), s.size()); }
};

// One varLONG of the compressed form: sign 0x40 and six bits, then seven bits a byte, 0x80 for more.
inline void var_long(Bytes& b, int32_t value) {
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  const unsigned char sign = value < 0 ? 0x40 : 0;
  if (magnitude < 64) {
    b.push_back(static_cast<unsigned char>(sign | magnitude));
    return;
  }
  b.push_back(static_cast<unsigned char>(sign | 0x80 | (magnitude & 0x3f)));
  magnitude >>= 6;
  for (; magnitude >= 128; magnitude >>= 7) b.push_back(static_cast<unsigned char>((magnitude & 0x7f) | 0x80));
  b.push_back(static_cast<unsigned char>(magnitude));
}

// The compressed form of one point; with annotation its level, symbol, justification, no
// alignment and text sizes and offset (little-endian doubles), without leader or placement.
struct AnnoPart {
  int32_t level, symbol, justification;
  double sizes[2], offset[2];
};
inline Bytes point_feature(int32_t x, int32_t y, const AnnoPart* anno = nullptr) {
  Bytes body;
  var_long(body, x);
  var_long(body, y);
  if (anno) {
    var_long(body, anno->level);
    var_long(body, anno->symbol);
    var_long(body, anno->justification);
    var_long(body, 0);
    for (double d : {anno->sizes[0], anno->sizes[1], anno->offset[0], anno->offset[1]}) {
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      for (int i = 0; i < 8; ++i) body.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    }
  }
  Bytes head;
  var_long(head, static_cast<int32_t>(body.size()));
  head.resize(8, 0);
  head[5] = anno ? 4 : 0;
  head.insert(head.end(), body.begin(), body.end());
  return head;
}

inline Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void write_bytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class ExportFiles : public client_test::DirectInstance {
 protected:
  GV_CONNECTION* c = nullptr;
  std::string dir;

  void SetUp() override {
    DirectInstance::SetUp();
    if (HasFatalFailure()) return;
    before_connect();
    if (HasFatalFailure()) return;
    GV_ERROR error;
    ASSERT_EQ(GV_connection_create(nullptr, direct().c_str(), nullptr, admin_user().c_str(), password().c_str(), &error,
                                   &c),
              0)
        << error.error_text << " " << error.dbms_text;
    char pattern[] = "/tmp/gvb-export-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    if (c) GV_connection_free(c);
    if (!dir.empty()) std::filesystem::remove_all(dir);
    DirectInstance::TearDown();
  }
  // What a test puts into the catalogue before its server starts.
  virtual void before_connect() {}
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

}  // namespace export_test

#endif
