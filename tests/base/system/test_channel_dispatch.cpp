/*
 * Checks that a channel behaves alike over its different transports and that the intercept log
 * sees the right traffic. The library reaches memory transports and the log through global
 * operation tables; Plugged swaps in the fakes defined here and restores the old tables when it
 * goes out of scope. A table has to be in place before the channel calls that use it, and the
 * channel should be destroyed while it still is. The fake log appends its entries to whatever
 * record active_log points at, so that pointer must be set before CH_create.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/ch_transport.h"
#include "system/chanlsys.h"
#include "system/gvb_status.h"
#include "base/system/test_channel_support.h"

namespace {

using channel_test::Bytes;
using channel_test::drain;
using channel_test::SocketPair;

// A memory transport for the tests: what one end writes, its peer reads.
struct FakeMemory {
  // Bytes sent to this end and not yet read, oldest first.
  Bytes inbox;
  FakeMemory* peer = nullptr;
  bool peer_watched = false;
};

// Delivers straight into the receiver's inbox and reports all n bytes as written, so there is no
// buffering stage and no failure path.
int32_t fake_write(void* t, const void* bytes, int32_t n) {
  auto* end = static_cast<FakeMemory*>(t);
  FakeMemory* to = end->peer ? end->peer : end;  // unpaired: loops back
  const auto* b = static_cast<const uint8_t*>(bytes);
  to->inbox.insert(to->inbox.end(), b, b + n);
  return n;
}
int32_t fake_read(void* t, void* buffer, int32_t n) {
  auto* end = static_cast<FakeMemory*>(t);
  // All or nothing: with 3 bytes queued and 4 wanted, it returns 0 and leaves the 3 in place
  // rather than blocking or handing over a part.
  if (end->inbox.size() < static_cast<size_t>(n)) return 0;
  std::copy_n(end->inbox.begin(), n, static_cast<uint8_t*>(buffer));
  end->inbox.erase(end->inbox.begin(), end->inbox.begin() + n);
  return n;
}
// The library sees only opaque transport pointers; the casts turn them back into the FakeMemory
// made by the first function. Pairing sets both peer pointers, so either end can write to the
// other.
const ch_memory_transport_ops fake_cmem = {
    [] { return reinterpret_cast<cmem_transport*>(new FakeMemory); },
    [](cmem_transport* a, cmem_transport* b) {
      reinterpret_cast<FakeMemory*>(a)->peer = reinterpret_cast<FakeMemory*>(b);
      reinterpret_cast<FakeMemory*>(b)->peer = reinterpret_cast<FakeMemory*>(a);
    },
    nullptr,
    fake_write,
    fake_read,
    [](void* t) { return static_cast<FakeMemory*>(t)->inbox.empty() ? 0 : 1; },
    [](void* t) { delete static_cast<FakeMemory*>(t); },
    nullptr,
    nullptr,  // no read_some: every value is handed over on its own
};
// There is no create or pair function here: a test makes the FakeMemory itself and attaches it
// with CH_reset_shared_chanl_io.
const ch_memory_transport_ops fake_shm = {
    nullptr,
    nullptr,
    [](shm_transport* t, int32_t pid) {
      reinterpret_cast<FakeMemory*>(t)->peer_watched = true;
      // Any positive process id is accepted; zero or a negative one makes the watch fail.
      return pid > 0 ? 0 : -1;
    },
    fake_write,
    fake_read,
    [](void* t) { return static_cast<FakeMemory*>(t)->inbox.empty() ? 0 : 1; },
    [](void* t) { delete static_cast<FakeMemory*>(t); },
    nullptr,
    nullptr,  // no read_some: every value is handed over on its own
};

// Installs operation tables for one test and puts the library's own back afterwards.
struct Plugged {
  // These initializers run before the constructor body, so they hold the tables as they were
  // before the replacement.
  const ch_memory_transport_ops* saved_cmem = ch_cmem_ops;
  const ch_memory_transport_ops* saved_shm = ch_shm_ops;
  const ch_intercept_ops* saved_log = ch_intercept;
  // Saved although the constructor leaves it alone, so a test may change ch_xdr_ops after creating
  // a Plugged and still have it restored.
  const ch_xdr_transport_ops* saved_xdr = ch_xdr_ops;
  Plugged(const ch_memory_transport_ops* cmem, const ch_memory_transport_ops* shm, const ch_intercept_ops* log) {
    ch_cmem_ops = cmem;
    ch_shm_ops = shm;
    ch_intercept = log;
  }
  ~Plugged() {
    ch_cmem_ops = saved_cmem;
    ch_shm_ops = saved_shm;
    ch_intercept = saved_log;
    ch_xdr_ops = saved_xdr;
  }
};

// The same values through any native kind.
void write_sample(chanlsys* ch) {
  // A positive and a negative value, so the sign bits of the array elements are part of the byte
  // comparison.
  const int16_t shorts[] = {3, -3};
  ASSERT_EQ(CH_write_command(ch, CH_CMD_LayerCreate), 0);
  ASSERT_EQ(CH_write_long(ch, 12345), 0);
  ASSERT_EQ(CH_write_string(ch, "owner.table"), 0);
  ASSERT_EQ(CH_write_lfloat(ch, 0.1), 0);
  ASSERT_EQ(CH_write_short_array(ch, 2, shorts), 0);
  ASSERT_EQ(CH_write_blob_end(ch, 0, 1), 0);
}

TEST(ChannelKinds, MemoryKindsCarryTheSameBytesAsTheSocket) {
  Plugged plug(&fake_cmem, &fake_shm, nullptr);
  SocketPair p;
  chanlsys* socket_ch = CH_create(CH_SOCKET, 0, &p.near);
  write_sample(socket_ch);
  ASSERT_EQ(CH_flush(socket_ch), 0);
  // The socket's output serves as the reference; it is drained after the flush, and the two memory
  // kinds below must match it byte for byte.
  const Bytes socket_bytes = drain(p.far);
  CH_destroy(socket_ch);

  chanlsys* client = CH_create(CH_COORDINATED_MEMORY, 0, nullptr);
  chanlsys* server = CH_create(CH_COORDINATED_MEMORY, 0, nullptr);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(server, nullptr);
  // Links the two ends. An unpaired FakeMemory loops back to itself, so without this call the
  // client's bytes would land in its own inbox and the server would have nothing to read.
  CH_CMEM_readjust_chanlsys(server, client);
  write_sample(client);
  // Compared before any read, because fake_read removes what it returns.
  EXPECT_EQ(reinterpret_cast<FakeMemory*>(server->cmem_io)->inbox, socket_bytes);
  EXPECT_EQ(CH_data_waiting(server), 1);
  int32_t code = 0, value = 0;
  ASSERT_EQ(CH_read_command(server, &code), 0);
  ASSERT_EQ(CH_read_long(server, &value), 0);
  EXPECT_EQ(code, CH_CMD_LayerCreate);
  EXPECT_EQ(value, 12345);

  chanlsys* shm = CH_create(CH_SHARED_MEMORY, 0, nullptr);
  ASSERT_NE(shm, nullptr);
  EXPECT_EQ(CH_write_long(shm, 1), -1);  // nothing attached yet
  // Not deleted in this test: fake_shm supplies the function that frees it, and the inbox is still
  // inspected until the channel is destroyed.
  auto* attached = new FakeMemory;
  ASSERT_EQ(CH_reset_shared_chanl_io(reinterpret_cast<shm_transport*>(attached), shm, 4242), 0);
  EXPECT_TRUE(attached->peer_watched);
  write_sample(shm);
  EXPECT_EQ(attached->inbox, socket_bytes);

  // Memory kinds hand each value over as it is written: a flush has nothing to do.
  const size_t before = attached->inbox.size();
  EXPECT_EQ(CH_flush(client), 0);
  EXPECT_EQ(CH_flush(shm), 0);
  EXPECT_EQ(attached->inbox.size(), before);
  CH_destroy(client);
  CH_destroy(server);
  CH_destroy(shm);
}

TEST(ChannelKinds, KindsWithoutTheirTransportAreRefused) {
  Plugged unplugged(nullptr, nullptr, nullptr);
  // Must follow the construction of unplugged, which has by then saved the real table for its
  // destructor to put back.
  ch_xdr_ops = nullptr;
  // A valid pointer to a dummy descriptor, so the refusals that receive it are not caused by a
  // null argument.
  int s = -1;
  EXPECT_EQ(CH_create(CH_XDR, 0, &s), nullptr);  // no XDR transport plugged in
  EXPECT_EQ(CH_create(CH_COORDINATED_MEMORY, 0, nullptr), nullptr);
  EXPECT_EQ(CH_create(4, 0, &s), nullptr);
  EXPECT_EQ(CH_create(-1, 0, &s), nullptr);
  EXPECT_EQ(CH_create(CH_SOCKET, 0, nullptr), nullptr);

  // Unlike coordinated memory, a shared memory channel can be created without its operation table,
  // since its transport is attached later. Until then its reads, writes and polls answer -1.
  chanlsys* shm = CH_create(CH_SHARED_MEMORY, 1, nullptr);
  ASSERT_NE(shm, nullptr);
  EXPECT_EQ(CH_check_gvb30_protocol(shm), 1);
  EXPECT_EQ(CH_is_xdr_type(shm), 0);
  EXPECT_EQ(CH_reset_shared_chanl_io(nullptr, shm, 1), -1);
  int32_t v;
  EXPECT_EQ(CH_write_command(shm, 0), -1);
  EXPECT_EQ(CH_read_long(shm, &v), -1);
  EXPECT_EQ(CH_data_waiting(shm), -1);
  CH_destroy(shm);

  SocketPair p;
  chanlsys* sock = CH_create(CH_SOCKET, 0, &p.near);
  FakeMemory stray;
  EXPECT_EQ(CH_reset_shared_chanl_io(reinterpret_cast<shm_transport*>(&stray), sock, 1), -1);  // not kind 3
  EXPECT_EQ(sock->shm_io, nullptr);
  CH_destroy(sock);
}

TEST(ChannelKinds, NullChannelAnswersZeroOrFails) {
  int32_t v;
  EXPECT_EQ(CH_is_xdr_type(nullptr), 0);
  EXPECT_EQ(CH_check_gvb30_protocol(nullptr), 0);
  EXPECT_EQ(CH_flush(nullptr), -1);
  EXPECT_EQ(CH_data_waiting(nullptr), -1);
  EXPECT_EQ(CH_write_command(nullptr, 0), -1);
  EXPECT_EQ(CH_read_command(nullptr, &v), -1);
  EXPECT_EQ(CH_write_long(nullptr, 0), -1);
  EXPECT_EQ(CH_read_long(nullptr, &v), -1);
  // These two calls return nothing to check; the test passes if they come back without crashing.
  CH_destroy(nullptr);
  CH_CMEM_readjust_chanlsys(nullptr, nullptr);

  // Zero-initialized on the stack, so it must not go to CH_destroy; the unknown kind alone has to
  // make the calls fail.
  chanlsys odd{};
  odd.kind = 7;  // a record that never came from CH_create
  EXPECT_EQ(CH_write_long(&odd, 0), -1);
  EXPECT_EQ(CH_flush(&odd), -1);
}

// ---- intercept log ------------------------------------------------------------------------

struct LogRecord {
  // What the fake open function returns. It is separate from open_file, so a status and a missing
  // file can be set independently.
  int open_status = 0;
  bool open_file = true;
  uint16_t flags = 0;
  std::vector<std::string> entries;
  FILE* file = nullptr;
};
// The log functions are captureless lambdas used as plain function pointers, so they can reach the
// current record only through a global. The record must outlive the channel, because closing adds
// an entry as well.
LogRecord* active_log = nullptr;

const ch_intercept_ops fake_log = {
    [](FILE** file, uint16_t* flags, char* path, int32_t capacity) {
      std::snprintf(path, static_cast<size_t>(capacity), "/logs/trace.007");
      *file = active_log->open_file ? (active_log->file = std::tmpfile()) : nullptr;
      *flags = active_log->flags;
      return active_log->open_status;
    },
    [](FILE*, const char* text, const char* direction) {
      active_log->entries.push_back(std::string("line[") + direction + "] " + text);
    },
    [](FILE*, int32_t code, const char* direction) {
      active_log->entries.push_back(std::string(direction) + " command " + std::to_string(code));
    },
    [](FILE*, const char* direction, const ch_value* v) {
      std::string shown = std::string(direction) + " value " + std::to_string(v->kind);
      // The data pointer is read only for CH_VALUE_LONG, where it points to an int32_t; for other
      // kinds the entry shows just the kind number.
      if (v->kind == CH_VALUE_LONG) shown += " " + std::to_string(*static_cast<const int32_t*>(v->data));
      active_log->entries.push_back(shown);
    },
    [](FILE** file) {
      if (*file) std::fclose(*file);
      *file = nullptr;
      active_log->entries.push_back("closed");
    },
};

// Order matters here. The socket pair, the record and the plugged table exist before the
// constructor body creates the channel, and the destructor body destroys the channel before any of
// them goes away.
struct LoggedChannel : SocketPair {
  LogRecord log;
  Plugged plug{nullptr, nullptr, &fake_log};
  chanlsys* ch = nullptr;
  explicit LoggedChannel(uint16_t flags, int32_t gvb30 = 0) {
    active_log = &log;
    // Set before CH_create, because the fake open function hands the flags over during that call.
    log.flags = flags;
    ch = CH_create(CH_SOCKET, gvb30, &near);
    log.entries.clear();  // the opening lines have a test of their own
  }
  ~LoggedChannel() { CH_destroy(ch); }
};

TEST(InterceptLog, OpenedLogGetsTheChannelsOpeningLines) {
  LogRecord log;
  active_log = &log;
  log.flags = 7;
  Plugged plug(nullptr, nullptr, &fake_log);
  SocketPair p;
  chanlsys* ch = CH_create(CH_SOCKET, 0, &p.near);
  ASSERT_NE(ch, nullptr);
  EXPECT_NE(ch->intercept, nullptr);
  EXPECT_EQ(ch->intercept_flags, 7);
  const std::vector<std::string> expected = {"line[] Additional Information:", "line[] \tCommunication type SOCKET",
                                             "line[] " + std::string(74, '-'), "line[]  "};
  EXPECT_EQ(log.entries, expected);
  CH_destroy(ch);
  // The vector comparison comes before CH_destroy, since closing appends one more entry.
  EXPECT_EQ(log.entries.back(), "closed");
}

TEST(InterceptLog, LogThatCannotOpenLeavesAWorkingChannelWithoutLog) {
  LogRecord log;
  active_log = &log;
  log.open_status = -1;
  log.open_file = false;
  log.flags = 7;
  Plugged plug(nullptr, nullptr, &fake_log);
  SocketPair p;
  testing::internal::CaptureStdout();
  chanlsys* ch = CH_create(CH_SOCKET, 0, &p.near);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR OPENING INTERCEPT FILE /logs/trace.007. ABORT INTERCEPTION !\n");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->intercept, nullptr);
  // The open function did report flags 7, but they must be dropped along with the file, or later
  // calls would try to log to nothing.
  EXPECT_EQ(ch->intercept_flags, 0);
  EXPECT_EQ(CH_write_long(ch, 5), 0);
  EXPECT_EQ(CH_flush(ch), 0);
  EXPECT_EQ(drain(p.far), (Bytes{5, 0, 0, 0}));
  EXPECT_TRUE(log.entries.empty());
  CH_destroy(ch);
}

TEST(InterceptLog, WritesAreLoggedBeforeSendingAndReadsOnlyWhenTheySucceed) {
  LoggedChannel c(CH_INTERCEPT_READS | CH_INTERCEPT_WRITES);
  EXPECT_EQ(CH_write_long(c.ch, 9), 0);
  // Five bytes: the first four make the value 8, and the fifth leaves the next read short.
  channel_test::send_all(c.far, {8, 0, 0, 0, 1});
  int32_t v;
  EXPECT_EQ(CH_read_long(c.ch, &v), 0);
  c.close_far();
  EXPECT_EQ(CH_read_long(c.ch, &v), -1);  // one byte, then the close: no entry
  // Succeeds although the far end is closed, because a socket channel holds the value until the
  // flush, which is where the failure shows.
  EXPECT_EQ(CH_write_long(c.ch, 10), 0);
  EXPECT_EQ(CH_flush(c.ch), -1);  // the peer is gone; the entry was already written
  const std::vector<std::string> expected = {"W value 0 9", "R value 0 8", "W value 0 10"};
  EXPECT_EQ(c.log.entries, expected);
}

// With the commands flag alone, codes are logged but values are not. The reads or writes flag logs
// both, for its own direction only.
TEST(InterceptLog, RequestCodesFollowTheirOwnRule) {
  const struct {
    uint16_t flags;
    int32_t gvb30;
    std::vector<std::string> expected;
  } cases[] = {
      {CH_INTERCEPT_COMMANDS, 0, {"W command 33", "R command 7"}},
      {CH_INTERCEPT_WRITES, 0, {"W command 33", "W value 0 1"}},
      {CH_INTERCEPT_READS, 0, {"R command 7", "R value 0 2"}},
      {CH_INTERCEPT_COMMANDS, 1, {"W command 33", "R command 7"}},  // the log shows the current code
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << k.flags << " gvb30 " << k.gvb30);
    LoggedChannel c(k.flags, k.gvb30);
    EXPECT_EQ(CH_write_command(c.ch, CH_CMD_SortLog), 0);
    EXPECT_EQ(CH_write_long(c.ch, 1), 0);
    EXPECT_EQ(CH_flush(c.ch), 0);
    // On the old channel the wire carries 34 while the log entry says 33: the log takes the code
    // before it is mapped.
    EXPECT_EQ(drain(c.far)[0], k.gvb30 ? 34 : 33);
    channel_test::send_all(c.far, {7, 0, 0, 0, 2, 0, 0, 0});
    int32_t code, v;
    EXPECT_EQ(CH_read_command(c.ch, &code), 0);
    EXPECT_EQ(CH_read_long(c.ch, &v), 0);
    EXPECT_EQ(c.log.entries, k.expected);
  }
}

TEST(InterceptLog, RefusedOldProtocolCodeIsStillLogged) {
  LoggedChannel c(CH_INTERCEPT_COMMANDS, 1);
  EXPECT_EQ(CH_write_command(c.ch, CH_CMD_GetStreamSpec), GVB_PROTOCOL_UNSUPPORTED);
  // The entry is made before the mapping refuses the code, so a logged request is no proof that it
  // was sent.
  EXPECT_EQ(c.log.entries, (std::vector<std::string>{"W command 48"}));
}

}  // namespace
