#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "system/chanlsys.h"
#include "system/so_records.h"
#include "system/so_socket.h"
#include "base/system/test_channel_support.h"

namespace {

using channel_test::Bytes;
using channel_test::drain;
using channel_test::send_all;
using channel_test::SocketPair;

Bytes pattern(size_t n, uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

int32_t pending(const so_transport* t) { return static_cast<int32_t>(t->write_position - t->write_buffer); }

struct Transport : SocketPair {
  so_transport* t = nullptr;
  explicit Transport(int32_t write_size = CH_WRITE_BUFFER_SIZE, int32_t read_size = CH_READ_BUFFER_SIZE) {
    t = SO_create(&near, write_size, read_size);
  }
  ~Transport() { SO_destroy(t); }
};

TEST(SocketTransportCreate, RoundsSizesUpToEightAndZeroMeansUnbuffered) {
  SocketPair p;
  so_transport* t = SO_create(&p.near, 100, 10);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->write_size, 104);
  EXPECT_EQ(t->read_size, 16);
  EXPECT_EQ(t->write_buffer, t->read_buffer + 16);
  SO_destroy(t);

  for (auto sizes : {std::pair{0, 8192}, std::pair{4096, 0}}) {
    t = SO_create(&p.near, sizes.first, sizes.second);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->read_buffer, nullptr);
    EXPECT_EQ(t->read_size, 0);
    EXPECT_EQ(t->write_size, 0);
    SO_destroy(t);
  }
  EXPECT_EQ(SO_create(&p.near, -1, 8), nullptr);
  EXPECT_EQ(SO_create(nullptr, 8, 8), nullptr);
}

// What reaches the peer after each write, with no flush in between.
TEST(SocketTransportWrite, BufferGoesOutExactlyWhenFullAndLargeWritesBypassIt) {
  const struct {
    const char* name;
    std::vector<int32_t> writes;
    size_t on_wire;   // bytes the peer can read before any flush
    int32_t pending;  // bytes still buffered
  } cases[] = {
      {"one byte short of full stays", {4095}, 0, 4095},
      {"exactly full goes at once", {4096}, 4096, 0},
      {"one byte more goes straight out", {4097}, 4097, 0},
      {"short then one more fills it", {4095, 1}, 4096, 0},
      {"topped up, sent, rest kept", {100, 5000}, 4096, 1004},
      {"topped up, sent, rest larger than a buffer goes direct", {100, 9000}, 9100, 0},
      {"many small values gather", {4, 4, 4, 2, 8}, 0, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport x;
    Bytes sent;
    uint8_t next = 0;
    for (int32_t n : c.writes) {
      const Bytes chunk = pattern(static_cast<size_t>(n), next);
      next = static_cast<uint8_t>(next + n);
      ASSERT_EQ(SO_write_bytes(x.t, chunk.data(), n), n);
      sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    const Bytes seen = drain(x.far);
    EXPECT_EQ(seen.size(), c.on_wire);
    EXPECT_EQ(pending(x.t), c.pending);
    ASSERT_EQ(SO_flush(x.t), 0);
    Bytes all = seen;
    const Bytes rest = drain(x.far);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, sent);  // order and content survive every path
    EXPECT_EQ(pending(x.t), 0);
  }
}

TEST(SocketTransportWrite, UnbufferedTransportSendsEveryWriteAtOnce) {
  Transport x(0, 0);
  const Bytes b = pattern(3);
  ASSERT_EQ(SO_write_bytes(x.t, b.data(), 3), 3);
  EXPECT_EQ(drain(x.far), b);
}

TEST(SocketTransportWrite, FailsOnceThePeerHasGone) {
  Transport x;
  x.close_far();
  const Bytes b = pattern(5000);
  EXPECT_EQ(SO_write_bytes(x.t, b.data(), 5000), -1);
  EXPECT_EQ(SO_write_bytes(x.t, b.data(), 10), 10);  // buffered only
  EXPECT_EQ(SO_flush(x.t), -1);
  EXPECT_EQ(pending(x.t), 0);  // the buffer is empty after a flush, even a failed one
}

TEST(SocketTransportRead, PendingOutputGoesOutBeforeTheReadWaits) {
  Transport x;
  int32_t request = 7;
  ASSERT_EQ(SO_write_long(x.t, request), 0);
  EXPECT_TRUE(drain(x.far).empty());  // still buffered
  send_all(x.far, {1, 0, 0, 0});       // the answer is already there
  int32_t answer = 0;
  ASSERT_EQ(SO_read_long(x.t, &answer), 0);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(drain(x.far), (Bytes{7, 0, 0, 0}));
}

TEST(SocketTransportRead, ReadsAheadAndCountsBufferedInputAsWaiting) {
  Transport x;
  EXPECT_EQ(SO_data_waiting(x.t), 0);
  send_all(x.far, pattern(12));
  EXPECT_EQ(SO_data_waiting(x.t), 1);
  uint8_t b[8];
  ASSERT_EQ(SO_read_bytes(x.t, b, 4), 4);
  EXPECT_EQ(x.t->read_end - x.t->read_position, 8);  // the rest came in with the same receive
  EXPECT_EQ(OS_socket_wait_readable(x.near, 0), 0);   // nothing left on the socket ...
  EXPECT_EQ(SO_data_waiting(x.t), 1);                 // ... but input waits in the buffer
  ASSERT_EQ(SO_read_bytes(x.t, b, 8), 8);
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(b[7], 11);
  EXPECT_EQ(x.t->read_position, x.t->read_buffer);  // used up: back to the start
  EXPECT_EQ(SO_data_waiting(x.t), 0);
}

TEST(SocketTransportRead, ReadsAcrossBufferedAndDirectInput) {
  const struct {
    const char* name;
    int32_t first;   // read before the big one, so part of the input sits in the buffer
    int32_t second;
  } cases[] = {
      {"larger than the whole buffer, nothing buffered", 0, 20000},
      {"larger than the whole buffer after buffered input", 4, 20006},
      {"almost the whole buffer after buffered input", 4, 8190},
      {"exactly the buffer", 0, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport x;
    const Bytes input = pattern(static_cast<size_t>(c.first + c.second), 3);
    std::thread peer([&] { send_all(x.far, input); });
    Bytes got(input.size());
    if (c.first) {
      ASSERT_EQ(SO_read_bytes(x.t, got.data(), c.first), c.first);
    }
    ASSERT_EQ(SO_read_bytes(x.t, got.data() + c.first, c.second), c.second);
    peer.join();
    EXPECT_EQ(got, input);
    EXPECT_EQ(SO_data_waiting(x.t), 0);
  }
}

TEST(SocketTransportRead, ShortInputFailsAndRawLoopReportsWhatCame) {
  {
    Transport x;
    send_all(x.far, pattern(10));
    x.close_far();
    uint8_t b[20];
    EXPECT_EQ(SO_read_bytes(x.t, b, 20), -1);
  }
  {
    SocketPair p;
    send_all(p.far, pattern(10));
    p.close_far();
    uint8_t b[20];
    EXPECT_EQ(CH_readn(p.near, b, 20), 10);  // closed after 10 of 20: what arrived, not -1
    EXPECT_EQ(CH_readn(p.near, b, 20), 0);
    EXPECT_EQ(CH_readn(-1, b, 20), -1);
    EXPECT_EQ(CH_writen(-1, b, 20), -1);
  }
}

TEST(SocketTransportRead, ReceiveLoopStopsAtWantedButTakesUpToTheLimit) {
  SocketPair p;
  send_all(p.far, pattern(30));
  uint8_t b[64];
  EXPECT_EQ(SO_recv_bytes(p.near, b, 4, 64), 30);  // one receive brought everything
  send_all(p.far, pattern(30));
  EXPECT_EQ(SO_recv_bytes(p.near, b, 4, 16), 16);  // never beyond the limit
  EXPECT_EQ(SO_recv_bytes(p.near, b, 14, 14), 14);
}

TEST(SocketTransportDestroy, WritesOutPendingOutput) {
  SocketPair p;
  so_transport* t = SO_create(&p.near, CH_WRITE_BUFFER_SIZE, CH_READ_BUFFER_SIZE);
  ASSERT_EQ(SO_write_short(t, 0x0102), 0);
  SO_destroy(t);
  EXPECT_EQ(drain(p.far), (Bytes{2, 1}));
  SO_destroy(nullptr);
}

}  // namespace

// Numbers through a socket channel copy into and out of the buffers in place; the rules stay:
// the buffer goes out when a value fills it exactly, a read sends pending output first, and a
// value that straddles the end of the received bytes is completed from the socket.
TEST(SocketChannelNumbers, KeepTheBufferRulesOnTheirShortPath) {
  SocketPair p;
  chanlsys* ch = CH_create(CH_SOCKET, 0, &p.near);
  ASSERT_NE(ch, nullptr);
  for (int32_t i = 0; i < 1023; ++i) ASSERT_EQ(CH_write_long(ch, i), 0);
  EXPECT_TRUE(drain(p.far).empty());
  ASSERT_EQ(CH_write_long(ch, 1023), 0);  // 4096 bytes: full, so sent
  EXPECT_EQ(drain(p.far).size(), 4096u);
  ASSERT_EQ(CH_write_short(ch, 0x0102), 0);
  ASSERT_EQ(CH_write_lfloat(ch, 2.5), 0);
  EXPECT_TRUE(drain(p.far).empty());

  Bytes answer = {0x34, 0x12};  // a short, then 2048 longs: the last one straddles 8192 bytes
  for (uint32_t i = 0; i < 2048; ++i)
    for (int k = 0; k < 4; ++k) answer.push_back(static_cast<uint8_t>((i * 3) >> (8 * k)));
  send_all(p.far, answer);
  int16_t s = 0;
  ASSERT_EQ(CH_read_short(ch, &s), 0);
  EXPECT_EQ(s, 0x1234);
  Bytes pending_output = drain(p.far);  // went out before the read waited
  ASSERT_EQ(pending_output.size(), 10u);
  EXPECT_EQ(pending_output[0], 0x02);
  for (int32_t i = 0; i < 2048; ++i) {
    int32_t v = -1;
    ASSERT_EQ(CH_read_long(ch, &v), 0) << i;
    ASSERT_EQ(v, i * 3) << i;
  }
  EXPECT_EQ(CH_data_waiting(ch), 0);
  p.close_far();
  int32_t v = 0;
  EXPECT_EQ(CH_read_long(ch, &v), -1);
  EXPECT_EQ(CH_read_long(ch, nullptr), -1);
  CH_destroy(ch);
}

// Record images are built in the write buffer and read from the read buffer where they fit,
// and go through the byte mover where they do not: a stream of records that crosses the
// buffers' ends puts the same bytes on the wire as an unbuffered transport, and reads back
// field by field with the value after it intact.
TEST(SocketRecords, ImagesInPlaceKeepTheWireBytesAcrossBufferEnds) {
  const std::string texts[] = {"", "G", std::string(70, 'p'), std::string(GM_DESCRIPTION_MAX - 1, 'q')};
  std::vector<GmCoordRef*> refs;
  std::vector<LAYER> layers;
  for (int i = 0; i < 23; ++i) {
    GmCoordRef* ref = nullptr;
    ASSERT_EQ(GmCoordRefCreate(&ref), 0);
    ref->xyunits = 1000 + i;
    const std::string& text = texts[i % 4];
    ref->srtext = text.empty() && i % 8 == 0 ? nullptr : strdup(text.c_str());
    ref->srtext_size = ref->srtext ? static_cast<int32_t>(text.size() + 1) : 0;
    refs.push_back(ref);
    LAYER l{};
    l.layer_id = 100 + i;
    std::snprintf(l.description, sizeof l.description, "layer %d", i);
    std::snprintf(l.table_name, sizeof l.table_name, "T%d", i);
    l.grid_size1 = 0.5 * i;
    l.coordref = i % 5 == 4 ? nullptr : ref;
    layers.push_back(l);
  }
  for (int old_form = 0; old_form <= 1; ++old_form) {
    Bytes wanted;
    {
      Transport unbuffered(0, 0);
      for (const LAYER& l : layers) ASSERT_EQ(SO_write_layer(unbuffered.t, &l, old_form), 0);
      wanted = drain(unbuffered.far);
    }
    Transport buffered;
    for (const LAYER& l : layers) ASSERT_EQ(SO_write_layer(buffered.t, &l, old_form), 0);
    ASSERT_EQ(SO_write_long(buffered.t, 4242), 0);
    ASSERT_EQ(SO_flush(buffered.t), 0);
    Bytes sent = drain(buffered.far);
    ASSERT_EQ(sent.size(), wanted.size() + 4) << old_form;
    EXPECT_TRUE(std::equal(wanted.begin(), wanted.end(), sent.begin())) << old_form;

    so_transport* reader = SO_create(&buffered.far, CH_WRITE_BUFFER_SIZE, CH_READ_BUFFER_SIZE);
    ASSERT_NE(reader, nullptr);
    send_all(buffered.near, sent);
    LAYER got{};
    for (size_t i = 0; i < layers.size(); ++i) {
      ASSERT_EQ(SO_read_layer(reader, &got, old_form), 0) << i;
      EXPECT_EQ(got.layer_id, layers[i].layer_id);
      EXPECT_STREQ(got.description, layers[i].description);
      EXPECT_STREQ(got.table_name, layers[i].table_name);
      EXPECT_EQ(got.grid_size1, layers[i].grid_size1);
      ASSERT_NE(got.coordref, nullptr);
      const GmCoordRef* ref = layers[i].coordref;
      EXPECT_EQ(got.coordref->xyunits, ref ? ref->xyunits : 0) << i;
      const char* text = ref && ref->srtext ? ref->srtext : "";
      EXPECT_STREQ(got.coordref->srtext ? got.coordref->srtext : "", text) << i;
    }
    int32_t after = 0;
    ASSERT_EQ(SO_read_long(reader, &after), 0);
    EXPECT_EQ(after, 4242);
    GmCoordRefFree(got.coordref);
    SO_destroy(reader);
  }
  for (GmCoordRef* ref : refs) GmCoordRefFree(ref);
}

// The inline numbers of a socket channel, one width at a time: each case writes and reads one
// number of its kind through CH_ calls and knows its bytes.
struct NumberKind {
  const char* name;
  int32_t width;
  int (*write)(chanlsys*);                // writes the number
  int (*read)(chanlsys*, bool* right);    // reads it back and checks it
  Bytes bytes;                            // its wire form
  int (*read_nowhere)(chanlsys*);         // reads one into no destination
};

const NumberKind number_kinds[] = {
    {"short", 2, [](chanlsys* c) { return CH_write_short(c, -2); },
     [](chanlsys* c, bool* right) {
       int16_t v = 0;
       const int status = CH_read_short(c, &v);
       *right = v == -2;
       return status;
     },
     {0xFE, 0xFF},
     [](chanlsys* c) { return CH_read_short(c, nullptr); }},
    {"long", 4, [](chanlsys* c) { return CH_write_long(c, 0x01020304); },
     [](chanlsys* c, bool* right) {
       int32_t v = 0;
       const int status = CH_read_long(c, &v);
       *right = v == 0x01020304;
       return status;
     },
     {4, 3, 2, 1},
     [](chanlsys* c) { return CH_read_long(c, nullptr); }},
    {"ulong", 4, [](chanlsys* c) { return CH_write_ulong(c, 0xF1F2F3F4u); },
     [](chanlsys* c, bool* right) {
       uint32_t v = 0;
       const int status = CH_read_ulong(c, &v);
       *right = v == 0xF1F2F3F4u;
       return status;
     },
     {0xF4, 0xF3, 0xF2, 0xF1},
     [](chanlsys* c) { return CH_read_ulong(c, nullptr); }},
    {"float", 4, [](chanlsys* c) { return CH_write_float(c, 1.0f); },
     [](chanlsys* c, bool* right) {
       float v = 0;
       const int status = CH_read_float(c, &v);
       *right = v == 1.0f;
       return status;
     },
     {0x00, 0x00, 0x80, 0x3F},
     [](chanlsys* c) { return CH_read_float(c, nullptr); }},
    {"lfloat", 8, [](chanlsys* c) { return CH_write_lfloat(c, -2.0); },
     [](chanlsys* c, bool* right) {
       double v = 0;
       const int status = CH_read_lfloat(c, &v);
       *right = v == -2.0;
       return status;
     },
     {0, 0, 0, 0, 0, 0, 0, 0xC0},
     [](chanlsys* c) { return CH_read_lfloat(c, nullptr); }},
};

// A number that does not fit the room left in the write buffer is split at the buffer's end:
// the full buffer goes out with its first bytes, the rest waits for the next flush. A number
// that straddles the end of the received bytes is completed from the socket, also when its
// last bytes arrive later.
TEST(SocketChannelNumbers, EachWidthSplitsAcrossTheBufferEnds) {
  for (const NumberKind& kind : number_kinds) {
    SCOPED_TRACE(kind.name);
    SocketPair p;
    chanlsys* ch = CH_create(CH_SOCKET, 0, &p.near);
    ASSERT_NE(ch, nullptr);
    const int32_t head = kind.width / 2;
    const Bytes filler = pattern(CH_WRITE_BUFFER_SIZE - head);
    ASSERT_EQ(CH_write_block(ch, filler.data(), static_cast<int32_t>(filler.size())), 0);
    ASSERT_EQ(kind.write(ch), 0);
    Bytes sent = drain(p.far);
    ASSERT_EQ(sent.size(), static_cast<size_t>(CH_WRITE_BUFFER_SIZE));
    EXPECT_EQ(Bytes(sent.end() - head, sent.end()), Bytes(kind.bytes.begin(), kind.bytes.begin() + head));
    ASSERT_EQ(CH_flush(ch), 0);
    EXPECT_EQ(drain(p.far), Bytes(kind.bytes.begin() + head, kind.bytes.end()));

    // Received: filler up to the read buffer's end, then the number across it, its last byte late.
    Bytes answer = pattern(CH_READ_BUFFER_SIZE - head, 7);
    answer.insert(answer.end(), kind.bytes.begin(), kind.bytes.end() - 1);
    send_all(p.far, answer);
    Bytes read_filler(CH_READ_BUFFER_SIZE - head);
    ASSERT_EQ(CH_read_block(ch, read_filler.data(), static_cast<int32_t>(read_filler.size())), 0);
    EXPECT_EQ(read_filler, pattern(read_filler.size(), 7));
    send_all(p.far, Bytes{kind.bytes.back()});
    bool right = false;
    ASSERT_EQ(kind.read(ch, &right), 0);
    EXPECT_TRUE(right);
    EXPECT_EQ(CH_data_waiting(ch), 0);
    CH_destroy(ch);
  }
}

// A peer that closes inside a number: the read fails with -1 whether the first bytes were
// already buffered behind other input or are all that came.
TEST(SocketChannelNumbers, PeerClosingMidValueFails) {
  for (const NumberKind& kind : number_kinds) {
    for (const bool behind_other_input : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (behind_other_input ? " behind a long" : " alone"));
      SocketPair p;
      chanlsys* ch = CH_create(CH_SOCKET, 0, &p.near);
      ASSERT_NE(ch, nullptr);
      Bytes input = behind_other_input ? Bytes{9, 0, 0, 0} : Bytes{};
      input.insert(input.end(), kind.bytes.begin(), kind.bytes.end() - 1);
      send_all(p.far, input);
      p.close_far();
      if (behind_other_input) {
        int32_t v = 0;
        ASSERT_EQ(CH_read_long(ch, &v), 0);
        EXPECT_EQ(v, 9);
      }
      bool right = false;
      EXPECT_EQ(kind.read(ch, &right), -1);
      CH_destroy(ch);
    }
  }
}

// A read into no destination is refused before it takes a byte, whether the number already
// sits in the read buffer or is still on the socket, so the next read finds it whole.
TEST(SocketChannelNumbers, ReadIntoNoDestinationTakesNothing) {
  for (const NumberKind& kind : number_kinds) {
    for (const bool buffered : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (buffered ? " buffered" : " on the socket"));
      SocketPair p;
      chanlsys* ch = CH_create(CH_SOCKET, 0, &p.near);
      ASSERT_NE(ch, nullptr);
      Bytes input = buffered ? Bytes{9, 0, 0, 0} : Bytes{};
      input.insert(input.end(), kind.bytes.begin(), kind.bytes.end());
      send_all(p.far, input);
      p.close_far();  // a read that lost the number then fails instead of waiting
      if (buffered) {
        int32_t v = 0;
        ASSERT_EQ(CH_read_long(ch, &v), 0);  // the same receive brought the number in
        ASSERT_EQ(CH_data_waiting(ch), 1);
      }
      EXPECT_EQ(kind.read_nowhere(ch), -1);
      bool right = false;
      ASSERT_EQ(kind.read(ch, &right), 0);
      EXPECT_TRUE(right);
      CH_destroy(ch);
    }
  }
}

// Writes to a peer that has gone: numbers that fit the buffer are taken, the one that fills it
// fails with -1 when the buffer cannot go out, and so does a later flush.
TEST(SocketChannelNumbers, WritesFailWhenTheFullBufferCannotGo) {
  SocketPair p;
  chanlsys* ch = CH_create(CH_SOCKET, 0, &p.near);
  ASSERT_NE(ch, nullptr);
  p.close_far();
  for (int32_t i = 0; i < 1023; ++i) ASSERT_EQ(CH_write_long(ch, i), 0) << i;
  EXPECT_EQ(CH_write_long(ch, 1023), -1);
  ASSERT_EQ(CH_write_lfloat(ch, 1.5), 0);
  EXPECT_EQ(CH_flush(ch), -1);
  CH_destroy(ch);
}

// A read whose number is already buffered still sends the pending output first, so a peer that
// waits for it is never left waiting.
TEST(SocketChannelNumbers, PendingOutputGoesOutBeforeABufferedRead) {
  SocketPair p;
  chanlsys* ch = CH_create(CH_SOCKET, 0, &p.near);
  ASSERT_NE(ch, nullptr);
  send_all(p.far, Bytes{1, 0, 0, 0, 2, 0, 0, 0});
  int32_t v = 0;
  ASSERT_EQ(CH_read_long(ch, &v), 0);  // both longs now in the read buffer
  ASSERT_EQ(CH_write_short(ch, 0x0304), 0);
  EXPECT_TRUE(drain(p.far).empty());
  ASSERT_EQ(CH_read_long(ch, &v), 0);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(drain(p.far), (Bytes{4, 3}));
  CH_destroy(ch);
}

// The inline numbers decide by the channel's cached transport: a record that never came from
// CH_create, or a socket channel whose cached transport is absent, takes the dispatching path
// with the same statuses and the same bytes; the exported names work through their addresses.
TEST(SocketChannelNumbers, RecordsOffTheInlinePathDispatchAlike) {
  SocketPair p;
  chanlsys* made = CH_create(CH_SOCKET, 0, &p.near);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(made->plain_socket_io, made->socket_io);
  chanlsys by_hand = *made;
  by_hand.plain_socket_io = nullptr;
  ASSERT_EQ(CH_write_long(&by_hand, 0x0A0B0C0D), 0);
  int (*const write_short)(chanlsys*, int16_t) = &CH_write_short;
  int (*const read_lfloat)(chanlsys*, double*) = &CH_read_lfloat;
  ASSERT_EQ(write_short(made, 0x0E0F), 0);
  ASSERT_EQ(CH_flush(&by_hand), 0);
  EXPECT_EQ(drain(p.far), (Bytes{0x0D, 0x0C, 0x0B, 0x0A, 0x0F, 0x0E}));

  send_all(p.far, Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 5, 0});
  double d = 0;
  ASSERT_EQ(read_lfloat(&by_hand, &d), 0);
  EXPECT_EQ(d, 1.0);
  int16_t s = 0;
  ASSERT_EQ(CH_read_short(&by_hand, &s), 0);
  EXPECT_EQ(s, 5);
  EXPECT_EQ(CH_read_short(&by_hand, nullptr), -1);
  EXPECT_EQ(CH_read_short(made, nullptr), -1);

  chanlsys unmade{};  // kind 0 with no transport
  EXPECT_EQ(CH_write_float(&unmade, 1.0f), -1);
  float f = 0;
  EXPECT_EQ(CH_read_float(&unmade, &f), -1);
  EXPECT_EQ(CH_write_ulong(nullptr, 1), -1);
  EXPECT_EQ(read_lfloat(nullptr, &d), -1);
  CH_destroy(made);
}
