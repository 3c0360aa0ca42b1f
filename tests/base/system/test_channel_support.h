// Small helpers for the channel and socket tests: a socket pair that closes itself, and raw
// access to what one end has put on the wire.
#ifndef TEST_CHANNEL_SUPPORT_H
#define TEST_CHANNEL_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "system/anno.h"
#include "system/cfeature.h"
#include "gm/gm81.h"
#include "os/os_socket.h"

namespace channel_test {

using Bytes = std::vector<uint8_t>;

struct SocketPair {
  int near = -1;  // the end under test
  int far = -1;   // the raw peer
  SocketPair() {
    int s[2];
    if (OS_socket_pair(s) == 0) {
      near = s[0];
      far = s[1];
    }
  }
  ~SocketPair() {
    close_far();
    if (near >= 0) OS_socket_close(near);
  }
  void close_far() {
    if (far >= 0) OS_socket_close(far);
    far = -1;
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
};

// Everything waiting on the socket now, without blocking.
inline Bytes drain(int socket) {
  Bytes all;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    all.insert(all.end(), chunk, chunk + n);
  }
  return all;
}

inline void send_all(int socket, const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int32_t n = OS_socket_send(socket, bytes.data() + sent, static_cast<int32_t>(bytes.size() - sent));
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

inline std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// ---- shapes ----

struct ShapeDeleter {
  void operator()(GmShape* s) const {
    GVS_comp_feature_free(s);
    GmShapeFree(s);
  }
};
using ShapePtr = std::unique_ptr<GmShape, ShapeDeleter>;

inline ShapePtr empty_shape(bool with_anno = false) {
  GmShape* s = nullptr;
  EXPECT_EQ(GmShapeCreate(nullptr, &s), 0);
  if (with_anno) {
    EXPECT_EQ(GVS_anno_create(&s->anno), 0);
  }
  return ShapePtr(s);
}

// A compressed shape of the given points, with z values, measures and a text when asked.
inline ShapePtr compressed_shape(int32_t fid, int16_t entity, const std::vector<GmPoint>& pts, bool zm = false,
                          const char* text = nullptr) {
  ShapePtr s = empty_shape(text != nullptr);
  const auto n = static_cast<int32_t>(pts.size());
  EXPECT_EQ(GmsShapeAllocate(s.get(), n, zm, zm), 0);
  std::memcpy(s->pts, pts.data(), sizeof(GmPoint) * pts.size());
  for (int32_t i = 0; zm && i < n; ++i) {
    s->z[i] = 1000 + i;
    s->m[i] = -i;
  }
  s->numofpts = n;
  s->entity = entity;
  s->fid = fid;
  int32_t flags = zm ? GVS_CF_Z_VALUES | GVS_CF_MEASURES : 0;
  if (text) {
    std::strcpy(s->anno->text, text);
    flags |= GVS_CF_ANNOTATION;
  }
  EXPECT_EQ(GVS_comp_feature_alloc(s.get(), n, flags, 0), 0);
  EXPECT_EQ(GVS_feature_compress(s.get(), flags), 0);
  return s;
}

}  // namespace channel_test

#endif
