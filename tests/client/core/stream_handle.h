// A client stream of a connection, freed with the test; included after the client's own header.
#ifndef GVB_TEST_STREAM_HANDLE_H
#define GVB_TEST_STREAM_HANDLE_H

#include <gtest/gtest.h>

namespace stream_test {

struct Stream {
  GV_STREAM* s = nullptr;
  explicit Stream(GV_CONNECTION* c) { EXPECT_EQ(GV_stream_create(c, &s), 0); }
  ~Stream() {
    if (s) GV_stream_free(s);
  }
  operator GV_STREAM*() const { return s; }
};

}  // namespace stream_test

#endif
