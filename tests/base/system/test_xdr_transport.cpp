// The XDR channel over a socket pair: one record per value, the record boundaries, blob
// segments, every value kind through the channel, and refusals that keep the stream in step.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "system/gvb_status.h"
#include "system/anno.h"
#include "system/cfeature.h"
#include "gm/gm81.h"
#include "base/system/test_xdr_wire.h"
#include "system/xdr_transport.h"

namespace {

// Runs the XDR channel over a connected socket pair, with a channel at one or both ends and raw
// socket calls standing in for the peer where exact bytes matter. A written value becomes one
// record, a header word followed by its items, and waits in the send buffer until a flush or a
// turn to reading sends it. Reads take values in the order they were written, one record each.
// After a refusal, several tests read a known value next to show that the stream is still at a
// record boundary. Pair owns the descriptors and has to be declared before the channels that use
// them.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

// The channel is given the address of the descriptor inside a Pair. Locals are destroyed in
// reverse order, so with the Pair declared first, XDR_destroy runs while the socket is still open.
struct Channel {
  XDR* x;
  explicit Channel(int* socket, int32_t send = 4096, int32_t receive = 8192)
      : x(XDR_create(socket, send, receive)) {}
  ~Channel() { XDR_destroy(x, 0); }
};

// Everything the peer has received so far, without waiting.
Bytes pending(int fd) {
  Bytes out;
  uint8_t buffer[65536];
  for (;;) {
    // With MSG_DONTWAIT an empty socket gives -1 and a closed peer gives 0; either one ends the
    // loop.
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

// These bytes bypass any channel, so a test can send headers and lengths that the writer would not
// produce. A failed ASSERT leaves only this helper, and the calling test carries on.
void send_raw(int fd, const Bytes& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
}

// One record in one fragment: the header with the last-fragment bit, then the items.
Bytes record(const Bytes& items) { return Wire().i32(0x80000000u | items.size()).append(items); }

TEST(XdrTransport, EachValueIsOneRecordAndWritesWaitForAFlush) {
  Pair p;
  Channel c(&p.fd[0]);
  ASSERT_EQ(XDR_write_long(c.x, 5), 0);
  ASSERT_EQ(XDR_write_long(c.x, 6), 0);
  EXPECT_TRUE(pending(p.fd[1]).empty());  // both records still in the send buffer
  ASSERT_EQ(XDR_flush(c.x), 0);
  EXPECT_EQ(pending(p.fd[1]), Wire()
                                   .append(record(Wire().i32(5)))
                                   .append(record(Wire().i32(6)))
                                   .bytes());
  EXPECT_EQ(XDR_flush(c.x), 0);  // decoding: nothing to do
  EXPECT_TRUE(pending(p.fd[1]).empty());
}

TEST(XdrTransport, ReadTakesOneRecordAndDropsTheRestOfIt) {
  Pair p;
  Channel c(&p.fd[0]);
  // The first record carries 12 bytes and the first read uses 4 of them. The next read has to skip
  // the other 8 to arrive at the 9.
  send_raw(p.fd[1], Wire()
                        .append(record(Wire().i32(1).i32(2).i32(3)))  // a whole structure
                        .append(record(Wire().i32(9)))
                        .bytes());
  int32_t v = 0;
  ASSERT_EQ(XDR_read_long(c.x, &v), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(XDR_read_long(c.x, &v), 0);
  EXPECT_EQ(v, 9);

  // A record split over several fragments reads as one.
  send_raw(p.fd[1], Wire().i32(4).i32(7).i32(0x80000004u).i32(8).bytes());
  // The first fragment supplies the high four bytes of the double and the second the low four, so
  // its bit pattern shows whether they were joined in the right order.
  double d = 0;
  ASSERT_EQ(XDR_read_lfloat(c.x, &d), 0);
  EXPECT_EQ(std::bit_cast<uint64_t>(d), 0x0000000700000008ull);
}

TEST(XdrTransport, TurningFromWritingToReadingSends) {
  Pair p;
  Channel client(&p.fd[0]);
  Channel server(&p.fd[1]);
  // The answering side needs its own thread because the client's read blocks until the reply
  // arrives.
  std::thread answer([&] {
    int32_t request = 0;
    ASSERT_EQ(XDR_read_long(server.x, &request), 0);
    ASSERT_EQ(XDR_write_long(server.x, request + 1), 0);
    // The server does not read again after its answer, so no turn would send it and it has to
    // flush.
    ASSERT_EQ(XDR_flush(server.x), 0);
  });
  ASSERT_EQ(XDR_write_long(client.x, 41), 0);
  int32_t reply = 0;
  ASSERT_EQ(XDR_read_long(client.x, &reply), 0);  // no flush needed before it
  EXPECT_EQ(reply, 42);
  // The thread uses the channels by reference, so it has to end before they are destroyed.
  answer.join();
}

TEST(XdrTransport, BlobSegmentsAndTheirEndFormOneRecord) {
  Pair p;
  Channel writer(&p.fd[0]);
  const int32_t sizes[] = {60000, 60000, 30001};
  // 150001 is the sum of the three segments. It is one above a multiple of four, so the blob needs
  // three bytes of padding.
  std::vector<char> data(150001);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  // Writing happens in a second thread while this one drains the socket. In a single thread the
  // writer could block on a full socket with nobody left to read.
  std::thread send_blob([&] {
    size_t offset = 0;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(XDR_write_blob_seg(writer.x, data.data() + offset, sizes[i], i == 2), 0);
      offset += sizes[i];
    }
    // The end call pads the total to a multiple of four and closes the record. The segments
    // themselves are not padded, even the one of 30001 bytes.
    ASSERT_EQ(XDR_write_blob_end(writer.x, 150001, 1), 0);
    ASSERT_EQ(XDR_write_long(writer.x, 77), 0);  // a new record after the blob
    ASSERT_EQ(XDR_flush(writer.x), 0);
  });
  // Walk the fragments of the first record: 3 x 8 header bytes, the data, 3 zero bytes.
  Bytes items;
  bool last = false;
  while (!last) {
    uint8_t head[4];
    ASSERT_EQ(recv(p.fd[1], head, 4, MSG_WAITALL), 4);
    // The header word is big-endian. Its top bit marks the last fragment of the record and the
    // other 31 bits give the length of the fragment.
    uint32_t word = (uint32_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    last = word & 0x80000000u;
    Bytes fragment(word & 0x7FFFFFFFu);
    // A fragment may be empty, for example one that only carries the last-fragment bit, and then
    // there is nothing to receive.
    if (!fragment.empty()) {
      ASSERT_EQ(recv(p.fd[1], fragment.data(), fragment.size(), MSG_WAITALL), ssize_t(fragment.size()));
    }
    items.insert(items.end(), fragment.begin(), fragment.end());
  }
  send_blob.join();
  ASSERT_EQ(items.size(), 24u + 150001u + 3u);
  // A segment starts with its length and its last flag, which is 0 for the first of the three.
  EXPECT_EQ(Bytes(items.begin(), items.begin() + 8), Wire().i32(60000).i32(0).bytes());
  EXPECT_EQ(Bytes(items.end() - 3, items.end()), Bytes(3, 0));
  // The writer has been joined, so everything it flushed is already in the socket and can be taken
  // without waiting.
  EXPECT_EQ(pending(p.fd[1]), record(Wire().i32(77)));
}

TEST(XdrTransport, BlobReadBackInSegments) {
  Pair p;
  Channel writer(&p.fd[0]);
  Channel reader(&p.fd[1]);
  const std::string blob = "0123456789abcdefghijk";  // 21 bytes: 3 of padding
  ASSERT_EQ(XDR_write_blob_seg(writer.x, blob.data(), 10, 0), 0);
  ASSERT_EQ(XDR_write_blob_seg(writer.x, blob.data() + 10, 11, 1), 0);
  ASSERT_EQ(XDR_write_blob_end(writer.x, 21, 0), 0);
  ASSERT_EQ(XDR_write_long(writer.x, 5), 0);
  ASSERT_EQ(XDR_flush(writer.x), 0);

  char buffer[16];
  int32_t length = 0, last = 0;
  std::string got;
  // The buffer holds 16 bytes, enough for either segment but not for the whole blob. The call
  // reports how many bytes it stored, 10 here and then 11.
  ASSERT_EQ(XDR_read_blob_seg(reader.x, buffer, sizeof buffer, &length, &last), 0);
  got.append(buffer, length);
  EXPECT_EQ(last, 0);
  ASSERT_EQ(XDR_read_blob_seg(reader.x, buffer, sizeof buffer, &length, &last), 0);
  got.append(buffer, length);
  EXPECT_EQ(last, 1);
  // Takes the padding that rounds 21 up to 24 and finishes the record, so that the next read
  // starts at the 5.
  ASSERT_EQ(XDR_read_blob_end(reader.x, 21, 1), 0);
  EXPECT_EQ(got, blob);
  int32_t next = 0;
  ASSERT_EQ(XDR_read_long(reader.x, &next), 0);
  EXPECT_EQ(next, 5);

  // A segment larger than the reader's buffer is refused before a byte is stored.
  ASSERT_EQ(XDR_write_blob_seg(writer.x, blob.data(), 21, 1), 0);
  ASSERT_EQ(XDR_flush(writer.x), 0);
  memset(buffer, '#', sizeof buffer);
  // The 21 bytes announced exceed the 16 available. The untouched '#' shows that the length is
  // checked before the data is copied.
  EXPECT_EQ(XDR_read_blob_seg(reader.x, buffer, sizeof buffer, &length, &last), -1);
  EXPECT_EQ(buffer[0], '#');
}

TEST(XdrTransport, EveryValueKindThroughTheChannel) {
  Pair p;
  ASSERT_NE(Channel(&p.fd[0]).x, nullptr);  // links the transport into the channel
  chanlsys* a = CH_create(CH_XDR, 0, &p.fd[0]);
  chanlsys* b = CH_create(CH_XDR, 0, &p.fd[1]);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(CH_is_xdr_type(a));

  GV_DATE date{1, 2, 3, 4, 5, 106, 6, 150, 0};
  const int32_t fids[3] = {7, -8, 9};
  const double values[2] = {0.5, -2.25};
  const int16_t shorts[3] = {-1, 0, 32767};
  const GV_INPUT_DESC desc[2] = {{1, 4}, {5, 32}};
  ASSERT_EQ(CH_write_command(a, CH_CMD_LayerCreate), 0);
  ASSERT_EQ(CH_write_long(a, -123456), 0);
  ASSERT_EQ(CH_write_ulong(a, 4000000000u), 0);
  ASSERT_EQ(CH_write_short(a, -12), 0);
  ASSERT_EQ(CH_write_float(a, 1.25f), 0);
  ASSERT_EQ(CH_write_lfloat(a, 1e300), 0);
  ASSERT_EQ(CH_write_string(a, "text"), 0);
  ASSERT_EQ(CH_write_string(a, nullptr), 0);
  ASSERT_EQ(CH_write_dynamic_string(a, "dynamic"), 0);
  ASSERT_EQ(CH_write_dynamic_string(a, nullptr), 0);
  ASSERT_EQ(CH_write_date(a, &date), 0);
  ASSERT_EQ(CH_write_block(a, "12345", 5), 0);
  ASSERT_EQ(CH_write_fid_array(a, fids, 3), 0);
  ASSERT_EQ(CH_write_lfloat_array(a, values, 2), 0);
  ASSERT_EQ(CH_write_short_array(a, 3, shorts), 0);
  ASSERT_EQ(CH_write_input_desc(a, 2, desc), 0);
  // Both ends live in one thread, so everything has to be sent before the first read; otherwise
  // that read would wait for ever.
  ASSERT_EQ(CH_flush(a), 0);

  int32_t code = 0, l = 0;
  uint32_t u = 0;
  int16_t h = 0, count = 0;
  float f = 0;
  double d = 0;
  char text[32], block[5];
  char* dynamic = nullptr;
  // Starting from a non-null value proves that reading a null dynamic string sets the pointer to
  // null.
  char* none = reinterpret_cast<char*>(1);
  GV_DATE date_back{};
  int32_t fids_back[3];
  double values_back[2];
  // There is room for four but only three arrive, so the count has to come from the wire and not
  // from the capacity.
  int16_t shorts_back[4];
  GV_INPUT_DESC* desc_back = nullptr;
  ASSERT_EQ(CH_read_command(b, &code), 0);
  EXPECT_EQ(code, CH_CMD_LayerCreate);
  ASSERT_EQ(CH_read_long(b, &l), 0);
  EXPECT_EQ(l, -123456);
  ASSERT_EQ(CH_read_ulong(b, &u), 0);
  EXPECT_EQ(u, 4000000000u);
  ASSERT_EQ(CH_read_short(b, &h), 0);
  EXPECT_EQ(h, -12);
  ASSERT_EQ(CH_read_float(b, &f), 0);
  EXPECT_EQ(f, 1.25f);
  ASSERT_EQ(CH_read_lfloat(b, &d), 0);
  EXPECT_EQ(d, 1e300);
  ASSERT_EQ(CH_read_string(b, text, sizeof text), 0);
  EXPECT_STREQ(text, "text");
  ASSERT_EQ(CH_read_string(b, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  ASSERT_EQ(CH_read_dynamic_string(b, &dynamic), 0);
  EXPECT_STREQ(dynamic, "dynamic");
  // The reader allocated this text, and the caller has to free it, as with the input descriptions
  // further down.
  free(dynamic);
  ASSERT_EQ(CH_read_dynamic_string(b, &none), 0);
  EXPECT_EQ(none, nullptr);
  ASSERT_EQ(CH_read_date(b, &date_back), 0);
  EXPECT_EQ(memcmp(&date_back, &date, sizeof date), 0);
  ASSERT_EQ(CH_read_block(b, block, 5), 0);
  EXPECT_EQ(std::string(block, 5), "12345");
  ASSERT_EQ(CH_read_fid_array(b, fids_back, 3), 0);
  EXPECT_EQ(fids_back[1], -8);
  ASSERT_EQ(CH_read_lfloat_array(b, values_back, 2), 0);
  EXPECT_EQ(values_back[1], -2.25);
  ASSERT_EQ(CH_read_short_array(b, &count, shorts_back, 4), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(shorts_back[2], 32767);
  ASSERT_EQ(CH_read_input_desc(b, &count, &desc_back), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(desc_back[1].width, 32);
  free(desc_back);
  CH_destroy(a);
  CH_destroy(b);
}

TEST(XdrTransport, OversizedValuesAreRefusedAndTheNextRecordStillReads) {
  Pair p;
  Channel writer(&p.fd[0]);
  Channel reader(&p.fd[1]);
  const int32_t fids[4] = {1, 2, 3, 4};
  const int16_t shorts[4] = {1, 2, 3, 4};
  ASSERT_EQ(XDR_write_string(writer.x, "twelve chars"), 0);
  ASSERT_EQ(XDR_write_fid_array(writer.x, fids, 4), 0);
  ASSERT_EQ(XDR_write_short_array(writer.x, 4, shorts), 0);
  // An array of no elements may come with a null pointer. It still forms a record, which the
  // reader has to take in its turn.
  ASSERT_EQ(XDR_write_lfloat_array(writer.x, nullptr, 0), 0);
  ASSERT_EQ(XDR_write_long(writer.x, 99), 0);
  ASSERT_EQ(XDR_flush(writer.x), 0);

  char small[12];
  memset(small, '#', sizeof small);
  EXPECT_EQ(XDR_read_string(reader.x, small, sizeof small), -1);  // needs 13 bytes
  // A refused string leaves the buffer as an empty string, with the bytes after the terminator
  // untouched.
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(small[1], '#');
  int32_t three[3];
  EXPECT_EQ(XDR_read_fid_array(reader.x, three, 3), -1);
  int16_t count = 0, two[2];
  EXPECT_EQ(XDR_read_short_array(reader.x, &count, two, 2), -1);
  double none[1];
  EXPECT_EQ(XDR_read_lfloat_array(reader.x, none, 1), 0);
  int32_t next = 0;
  // Getting 99 here means that each refused value above used up its whole record.
  ASSERT_EQ(XDR_read_long(reader.x, &next), 0);
  EXPECT_EQ(next, 99);

  // Counts and lengths below zero from a peer.
  send_raw(p.fd[0], Wire()
                        .append(record(Wire().i32(-1)))        // dynamic string length
                        .append(record(Wire().i32(0xFFFF)))    // input description count -1
                        .append(record(Wire().i32(-5).i32(0)))  // blob segment length
                        .append(record(Wire().i32(-2)))        // short array count
                        .append(record(Wire().i32(0x7FFFFFFF).i32(0x7FFFFFF0).str("abc")))  // lengths without bytes
                        .bytes());
  // The reads below follow the order of the raw records, and each has to fail on its own record
  // without eating into the next.
  char* text = nullptr;
  EXPECT_EQ(XDR_read_dynamic_string(reader.x, &text), -1);
  EXPECT_EQ(text, nullptr);
  GV_INPUT_DESC* entries = nullptr;
  EXPECT_EQ(XDR_read_input_desc(reader.x, &count, &entries), -1);
  char buffer[8];
  int32_t length = 0, last = 0;
  EXPECT_EQ(XDR_read_blob_seg(reader.x, buffer, sizeof buffer, &length, &last), -1);
  EXPECT_EQ(XDR_read_short_array(reader.x, &count, two, 2), -1);
  // This record claims a text of 2147483647 bytes but carries three characters, so the length
  // cannot be taken as proof that the data is there.
  EXPECT_EQ(XDR_read_dynamic_string(reader.x, &text), -1);
  EXPECT_EQ(text, nullptr);
  // The array has four elements, so a count above the maximum has to be refused before any element
  // is read.
  EXPECT_EQ(XDR_write_fid_array(writer.x, fids, XDR_FID_ARRAY_MAX + 1), -1);

  // A refused write leaves nothing behind: the next value is the next record.
  std::string too_long(XDR_CHANNEL_STRING_BOUND + 1, 's');
  EXPECT_EQ(XDR_write_string(writer.x, too_long.c_str()), -1);
  ASSERT_EQ(XDR_write_long(writer.x, 100), 0);
  ASSERT_EQ(XDR_flush(writer.x), 0);
  ASSERT_EQ(XDR_read_long(reader.x, &next), 0);
  EXPECT_EQ(next, 100);
}

TEST(XdrTransport, DynamicStringLengthCountsItsTerminator) {
  Pair p;
  Channel c(&p.fd[0]);
  ASSERT_EQ(XDR_write_dynamic_string(c.x, "abc"), 0);
  ASSERT_EQ(XDR_write_dynamic_string(c.x, nullptr), 0);
  ASSERT_EQ(XDR_flush(c.x), 0);
  // \"abc\" is announced as 4, three characters and the terminator, and then sent as a string with
  // its own length of 3. A null pointer is a bare 0 with no string after it.
  EXPECT_EQ(pending(p.fd[1]), Wire().append(record(Wire().i32(4).str("abc"))).append(record(Wire().i32(0))).bytes());
}

TEST(XdrTransport, PeerClosingMidRecordFails) {
  Pair p;
  Channel c(&p.fd[0]);
  send_raw(p.fd[1], Wire().i32(0x80000008u).i32(1).bytes());  // announces 8 bytes, sends 4
  // Closing makes the waiting read see the end of the stream instead of blocking for the missing
  // four bytes.
  close(p.fd[1]);
  // Marks the descriptor as closed, so that the destructor of Pair does not close the same number
  // twice.
  p.fd[1] = -1;
  double d = 0;
  EXPECT_EQ(XDR_read_lfloat(c.x, &d), -1);
}

// A dynamic string whose record does not end (a fragment without the last-fragment bit, then
// the peer gone): the read fails and hands back no text, so none is left to leak.
TEST(XdrTransport, ADynamicStringWhoseRecordDoesNotEndFailsWithoutAText) {
  Pair p;
  Channel c(&p.fd[0]);
  // The 12 bytes are the announced size 5, the string length 4 and the four letters. The text
  // itself is complete; only the end of the record is missing.
  send_raw(p.fd[1], Wire().i32(12).i32(5).str("abcd").bytes());  // the fragment's length, no last bit
  close(p.fd[1]);
  p.fd[1] = -1;
  char* text = nullptr;
  EXPECT_NE(XDR_read_dynamic_string(c.x, &text), 0);
  EXPECT_EQ(text, nullptr);
  std::free(text);
}

// Builds a one-point shape with annotation text and its compressed form. The order matters: the
// annotation record has to exist before its text is copied, and compression comes last because it
// works from the filled shape. The checks are EXPECT because ASSERT cannot be used in a function
// that returns a value. The caller releases the result with free_shape.
GmShape* annotated_point() {
  GmShape* shape = nullptr;
  EXPECT_EQ(GmShapeCreate(nullptr, &shape), 0);
  EXPECT_EQ(GmsShapeAllocate(shape, 1, 0, 0), 0);
  shape->numofpts = 1;
  shape->entity = GM_POINT;
  shape->fid = 31;
  shape->pts[0] = {100, 200};
  EXPECT_EQ(GVS_anno_create(&shape->anno), 0);
  strcpy(shape->anno->text, "Main Street");
  EXPECT_EQ(GVS_comp_feature_alloc(shape, 1, GVS_CF_ANNOTATION, 0), 0);
  EXPECT_EQ(GVS_feature_compress(shape, GVS_CF_ANNOTATION), 0);
  return shape;
}

void free_shape(GmShape* shape) {
  // The compressed buffer is released through the shape, so this has to come before the shape
  // itself is freed.
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);
}

TEST(XdrTransport, CompressedFeatureWithItsAnnotationText) {
  Pair p;
  Channel writer(&p.fd[0]);
  Channel reader(&p.fd[1]);
  GmShape* shape = annotated_point();
  int32_t size = GVS_get_compressed_buffer_size(shape);
  // The feature is sent twice: one copy is read into a shape with an annotation record, the other
  // into one without.
  ASSERT_EQ(XDR_write_compressed_feature(writer.x, shape), 0);
  ASSERT_EQ(XDR_write_compressed_feature(writer.x, shape), 0);
  ASSERT_EQ(XDR_write_long(writer.x, 8), 0);
  ASSERT_EQ(XDR_flush(writer.x), 0);

  GmShape* back = nullptr;
  ASSERT_EQ(GmShapeCreate(nullptr, &back), 0);
  ASSERT_EQ(GVS_anno_create(&back->anno), 0);
  ASSERT_EQ(XDR_read_compressed_feature(reader.x, back), 0);
  EXPECT_EQ(back->fid, 31);
  EXPECT_EQ(back->numofpts, 1);
  EXPECT_EQ(back->entity, GM_POINT);
  // The buffer may be larger than the data, so only the first size bytes are compared below.
  ASSERT_GE(back->comp_size, size);
  EXPECT_EQ(memcmp(back->comp_buffer, shape->comp_buffer, size), 0);
  EXPECT_STREQ(back->anno->text, "Main Street");

  // A shape without an annotation record drops the text; the stream stays in step.
  GmShape* plain = nullptr;
  ASSERT_EQ(GmShapeCreate(nullptr, &plain), 0);
  ASSERT_EQ(XDR_read_compressed_feature(reader.x, plain), 0);
  int32_t next = 0;
  ASSERT_EQ(XDR_read_long(reader.x, &next), 0);
  EXPECT_EQ(next, 8);
  for (GmShape* s : {shape, back, plain}) free_shape(s);
}

TEST(XdrTransport, FeatureAnnouncingMoreThanArrivedIsRefusedOverAnEarlierLargerBuffer) {
  Pair p;
  Channel reader(&p.fd[1]);
  GmShape* earlier = annotated_point();  // its buffer is larger than the bytes below
  GVS_anno_free(earlier->anno);
  earlier->anno = nullptr;
  // The 11 bytes are a header of 8 and a body of 3, while the header announces a body of 9.
  // Checked against the capacity of the old buffer the feature would seem to fit, so the check has
  // to use the number of bytes that arrived.
  const unsigned char lying[11] = {9, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x01};  // body of 9, 3 sent
  send_raw(p.fd[0], record(Wire().i32(7).i32(1).i32(GM_POINT).i32(11).opaque(lying, 11)));
  send_raw(p.fd[0], record(Wire().i32(5)));
  EXPECT_EQ(XDR_read_compressed_feature(reader.x, earlier), GVB_CHANNEL_FAILURE);  // as on the native channel
  int32_t next = 0;
  // The refused feature has to be consumed as a whole record, or this read would return one of its
  // leftover words instead of 5.
  ASSERT_EQ(XDR_read_long(reader.x, &next), 0);
  EXPECT_EQ(next, 5);
  free_shape(earlier);
}

TEST(XdrTransport, DataWaitingSeesTheSocketOnly) {
  Pair p;
  Channel c(&p.fd[0]);
  EXPECT_EQ(XDR_data_waiting(c.x), 0);
  send_raw(p.fd[1], record(Wire().i32(1)));
  EXPECT_EQ(XDR_data_waiting(c.x), 1);
}

}  // namespace
