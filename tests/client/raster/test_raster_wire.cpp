// The raster catalogue calls against a scripted server on both channel encodings: what each
// call sends, what it refuses before sending, list blocks and their layout, a list the client
// cannot hold, lengths and counts a server must not give, and the lazy fetches of a band's
// statistics and colour map over the connection it remembers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/raster/raster_client_fixture.h"

namespace {

using raster_test::ScriptedServer;
using raster_test::server_band;

// Runs the tests once per channel encoding, with a ScriptedServer playing the other end of the
// client's connection. A test queues the answer first, then makes the client call, which reads
// that answer before it returns, and afterwards takes the request code and arguments off the peer
// side in the order they were sent. Whatever a test leaves unread there would be met by its next
// request or nothing_sent check, so requests are drained even when their values do not matter.
// Bands come from received_band, a real exchange, so they carry the connection that later fetches
// of statistics and colour maps use.
class RasterWire : public ::testing::TestWithParam<int32_t> {
 protected:
  // The allocation countdown belongs to no object of the test, so one left armed by a test that
  // stops early would make allocations fail in the tests after it. -1 switches it off.
  void TearDown() override { GVS_raster_fail_allocations_after(-1); }
};

// The lambda turns the encoding into the suffix of the test name, so a failure shows whether the
// native or the XDR run broke.
INSTANTIATE_TEST_SUITE_P(Encodings, RasterWire, ::testing::Values(CH_SOCKET, CH_XDR),
                         [](const auto& info) { return info.param == CH_SOCKET ? "native" : "xdr"; });

// The caller owns the record and releases it with GV_rasterinfo_free. The raster id stays 0 unless
// the test writes it. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
GV_RASTERINFO* new_raster(int32_t rascol_id) {
  GV_RASTERINFO* r = nullptr;
  EXPECT_EQ(GV_rasterinfo_create(&r), 0);
  EXPECT_EQ(GV_rasterinfo_set_rascol_id(r, rascol_id), 0);
  return r;
}

// A band as the server's band requests give it, received into a record of the client.
GV_RASBANDINFO* received_band(ScriptedServer& s, const RASTERBAND& sent) {
  GV_RASBANDINFO* band = nullptr;
  EXPECT_EQ(GV_rasbandinfo_create(&band), 0);
  // The answer must be queued before the call, which blocks on it: a status of 0, then the band
  // record.
  s.answer([&](chanlsys* p) {
    CH_write_long(p, 0);
    CH_write_rasterband(p, &sent);
  });
  // No connection is passed to the statistics and colour map getters later on, so this call is
  // also what ties the band to s.connection.
  EXPECT_EQ(GV_rasterband_get_info_by_id(s.connection, sent.rastercolumn_id, sent.rasterband_id, band), 0);
  // Reading the code and both ids here leaves the peer side empty, so a caller can test
  // nothing_sent or the next request straight away.
  EXPECT_EQ(s.request(), CH_CMD_RasterBandGetById);
  EXPECT_EQ(s.read_long(), sent.rastercolumn_id);
  EXPECT_EQ(s.read_long(), sent.rasterband_id);
  return band;
}

// Builds the bytes of a statistics record with minimum 1, maximum 9, mean 5, no explicit
// boundaries and a count of 3.0 in each bin. The tests compare against these values, so a change
// here has to be followed there.
std::vector<unsigned char> serialized_stats(int32_t bins) {
  std::vector<double> counts(bins, 3.0);
  rasterband_stats stats{1.0, 9.0, 5.0, 2.0, 3, bins, nullptr, counts.data()};
  unsigned char* block = nullptr;
  int32_t length = 0;
  EXPECT_EQ(GVS_rasterband_stats_serialize(&stats, &block, &length), 0);
  // The serializer hands over a heap block that the caller must free, so the bytes are copied into
  // the vector first.
  std::vector<unsigned char> bytes(block, block + length);
  std::free(block);
  return bytes;
}

// Queues a block answer as status, length, then the bytes. The client has to accept the length
// before it reads any bytes, which is why other tests can send a bad length with nothing behind
// it.
void answer_block(ScriptedServer& s, const std::vector<unsigned char>& bytes) {
  s.answer([&](chanlsys* p) {
    CH_write_long(p, 0);
    CH_write_long(p, static_cast<int32_t>(bytes.size()));
    CH_write_block(p, bytes.data(), static_cast<int32_t>(bytes.size()));
  });
}

TEST_P(RasterWire, NamesBeyondTheirLimitsAreRefusedBeforeAnythingIsSent) {
  ScriptedServer s(GetParam());
  // The lengths sit on both sides of the limits: a table name of 225 characters passes and one of
  // 226 does not, while 32 is already too long for a user or a column. user32 serves as both.
  const std::string table226(226, 't'), table225(225, 't'), user32(32, 'u');
  struct Case {
    const char* what;
    int expected;
    std::function<int()> call;
  };
  // Null and unusable names are told apart: a null table gives -65, an empty or overlong name -66.
  // A column id of 0 has its own code, -227.
  const std::vector<Case> cases = {
      {"delete, table of 226", -66, [&] { return GV_rastercolumn_delete(s.connection, table226.c_str(), "c"); }},
      {"truncate, empty column", -66, [&] { return GV_rastercolumn_truncate(s.connection, "t", ""); }},
      {"by name, null table", -65, [&] {
         GV_RASCOLINFO* r = nullptr;
         GV_rascolinfo_create(&r);
         const int rc = GV_rastercolumn_get_info_by_name(s.connection, nullptr, "c", r);
         GV_rascolinfo_free(r);
         return rc;
       }},
      {"grant, user of 32", -66, [&] { return GV_rastercolumn_grant_access(s.connection, "t", "c", 2, 0, user32.c_str()); }},
      {"revoke, column of 32", -66, [&] { return GV_rastercolumn_revoke_access(s.connection, "t", user32.c_str(), 2, "u"); }},
      {"by id, id 0", -227, [&] {
         GV_RASCOLINFO* r = nullptr;
         GV_rascolinfo_create(&r);
         const int rc = GV_rastercolumn_get_info_by_id(s.connection, 0, r);
         GV_rascolinfo_free(r);
         return rc;
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.what;
    // Checked after each case, so a request that slipped out is reported against the call that
    // sent it.
    EXPECT_TRUE(s.nothing_sent()) << c.what;
  }
  // An answer is queued just for the accepted call. A refused call reads none, and a leftover
  // answer would be taken by the next call.
  s.answer_status(0);
  EXPECT_EQ(GV_rastercolumn_delete(s.connection, table225.c_str(), "c"), 0);
  EXPECT_EQ(s.request(), CH_CMD_RasterColumnDelete);
}

TEST_P(RasterWire, ANewRasterIsSentWithIdZeroAndItsIdComesBackInTheOutputOnly) {
  ScriptedServer s(GetParam());
  GV_RASTERINFO* raster = new_raster(7);
  ASSERT_EQ(GV_rasterinfo_set_description(raster, "first"), 0);
  s.answer([](chanlsys* p) {
    CH_write_long(p, 0);
    CH_write_long(p, 42);
  });
  int32_t id = 0;
  EXPECT_EQ(GV_raster_create(s.connection, raster, &id), 0);
  EXPECT_EQ(id, 42);
  int32_t kept = -1;
  // The caller's record must still hold id 0 after the call. The new id 42 is delivered through
  // the output argument alone, so the same record can be used to create another raster.
  EXPECT_EQ(GV_rasterinfo_get_raster_id(raster, &kept), 0);
  EXPECT_EQ(kept, 0);
  EXPECT_EQ(s.request(), CH_CMD_RasterCreate);
  RASTER sent{};
  // The record follows the request code directly, so it is read from the peer with the channel's
  // own reader, which also checks the encoding under test.
  ASSERT_EQ(CH_read_raster(s.peer, &sent), 0);
  EXPECT_EQ(sent.raster_id, 0);
  EXPECT_EQ(sent.rastercolumn_id, 7);
  EXPECT_STREQ(sent.description, "first");
  EXPECT_EQ(GV_raster_create(s.connection, raster, nullptr), GVB_INVALID_POINTER);
  GV_rasterinfo_free(raster);
}

TEST_P(RasterWire, DroppingABandOfAnotherRasterIsRefusedHere) {
  ScriptedServer s(GetParam());
  GV_RASTERINFO* raster = new_raster(7);
  raster->raster_id = 4;
  // Band 11 belongs to raster 5 while the raster is 4, so the client can refuse from the two
  // records without asking the server.
  GV_RASBANDINFO* band = received_band(s, server_band(11, 5, 64));
  EXPECT_EQ(GV_raster_drop_band(s.connection, raster, band), GVS_INVALID_RASTER_ID);
  EXPECT_TRUE(s.nothing_sent());
  band->band.raster_id = 0;  // a band of no raster is sent
  s.answer_status(0);
  EXPECT_EQ(GV_raster_drop_band(s.connection, raster, band), 0);
  EXPECT_EQ(s.request(), CH_CMD_RasterDropBand);
  // The arguments travel as column, band, raster: 7, 11, 4. All three differ, so a swapped pair
  // would show.
  EXPECT_EQ(s.read_long(), 7);
  EXPECT_EQ(s.read_long(), 11);
  EXPECT_EQ(s.read_long(), 4);
  // The band now names column 8 and the raster column 7, which add_band must refuse before
  // sending.
  band->band.rastercolumn_id = 8;
  EXPECT_EQ(GV_raster_add_band(s.connection, raster, band), GVS_INVALID_RASTERCOLUMN_ID);
  EXPECT_TRUE(s.nothing_sent());
  GV_rasbandinfo_free(band);
  GV_rasterinfo_free(raster);
}

TEST_P(RasterWire, ListsAreOneBlockOfEvenReferencesThenAlignedRecords) {
  ScriptedServer s(GetParam());
  std::vector<RASTERBAND> bands = {server_band(1, 3, 64), server_band(2, 3, 64), server_band(3, 4, 128)};
  s.answer([&](chanlsys* p) {
    CH_write_long(p, 0);
    CH_write_long(p, 3);
    CH_write_rasterband_list(p, bands.data(), 3);
  });
  GV_RASBANDINFO** list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(GV_rasterband_get_info_list(s.connection, 7, &list, &count), 0);
  EXPECT_EQ(s.request(), CH_CMD_RasterBandGetList);
  EXPECT_EQ(s.read_long(), 7);
  EXPECT_EQ(s.read_long(), -1);  // every band of the column
  ASSERT_EQ(count, 3);
  // The references end with a null after the last record, so a list can also be walked without its
  // count.
  EXPECT_EQ(list[3], nullptr);
  // Three references and the closing null make four, so the first record starts at list + 4 in the
  // same block. An even number of references keeps the records on 8-byte boundaries even where a
  // pointer takes 4 bytes: 4 * 4 = 16.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list[0]), reinterpret_cast<uintptr_t>(list + 4));
  for (int32_t i = 0; i < count; ++i) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(list[i]) % 8, 0u);
    int32_t id = 0;
    EXPECT_EQ(GV_rasbandinfo_get_id(list[i], &id), 0);
    EXPECT_EQ(id, i + 1);
    // Each record of a list remembers the connection too, as a band fetched singly does, so its
    // statistics can be fetched later.
    EXPECT_EQ(list[i]->connection, s.connection);
  }
  // The records lie inside the block of the list, so the list is released as a whole and the
  // records must not be freed one by one.
  GV_rasterband_free_info_list(count, list);

  std::vector<RASTERCOLUMN> columns(3);
  for (int i = 0; i < 3; ++i) {
    columns[i].rastercolumn_id = i + 1;
    std::snprintf(columns[i].table_name, sizeof columns[i].table_name, "t%d", i);
    std::strcpy(columns[i].raster_column, "img");
  }
  s.answer([&](chanlsys* p) {
    CH_write_long(p, 0);
    CH_write_long(p, 3);
    CH_write_rastercolumn_list(p, columns.data(), 3);
  });
  GV_RASCOLINFO** column_list = nullptr;
  ASSERT_EQ(GV_rastercolumn_get_info_list(s.connection, &column_list, &count), 0);
  EXPECT_EQ(s.request(), CH_CMD_RasterColumnGetList);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(column_list[3], nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(column_list[0]), reinterpret_cast<uintptr_t>(column_list + 4));
  // The getter is told no buffer sizes, so both buffers must hold the longest name and its
  // terminator: 225 characters for a table and 31 for a column.
  char table[300], column[32];
  EXPECT_EQ(GV_rascolinfo_get_raster_column(column_list[2], table, column), 0);
  EXPECT_STREQ(table, "t2");
  GV_rastercolumn_free_info_list(count, column_list);
}

// The block of a list cannot be had: the records are read and dropped, -13, and the channel
// is in step for the next call.
TEST_P(RasterWire, AListTheClientCannotHoldIsReadAndDropped) {
  ScriptedServer s(GetParam());
  std::vector<RASTERBAND> bands = {server_band(1, 3, 64), server_band(2, 3, 64), server_band(3, 3, 64)};
  std::vector<RASTERCOLUMN> columns(3);
  // Its id 9 occurs in none of the lists, so reading it back proves that the client took the new
  // answer and not a leftover record.
  const RASTERBAND next = server_band(9, 3, 64);
  auto band_list = [&](chanlsys* p) {
    CH_write_long(p, 0);
    CH_write_long(p, 3);
    CH_write_rasterband_list(p, bands.data(), 3);
  };
  struct Case {
    const char* what;
    std::function<void(chanlsys*)> answer;
    std::function<int(GV_CONNECTION*)> call;
    // arguments is the number of longs the call sends after its request code; the loop reads that
    // many to empty the peer side.
    int32_t code, arguments;
  };
  const std::vector<Case> cases = {
      {"bands of a column", band_list,
       [](GV_CONNECTION* c) {
         GV_RASBANDINFO** list = nullptr;
         // Starts at -1 so that the 0 expected below shows the call wrote the count even though it
         // failed.
         int32_t n = -1;
         const int rc = GV_rasterband_get_info_list(c, 7, &list, &n);
         EXPECT_EQ(list, nullptr);
         EXPECT_EQ(n, 0);
         return rc;
       },
       CH_CMD_RasterBandGetList, 2},
      {"bands of a raster", band_list,
       [](GV_CONNECTION* c) {
         // This record is created while the allocation countdown is armed and must still succeed:
         // the countdown is aimed at the block of the list.
         GV_RASTERINFO* raster = new_raster(7);
         raster->raster_id = 3;
         GV_RASBANDINFO** list = nullptr;
         int32_t n = -1;
         const int rc = GV_raster_get_bands(c, raster, &list, &n);
         GV_rasterinfo_free(raster);
         return rc;
       },
       CH_CMD_RasterBandGetList, 2},
      {"raster columns",
       [&](chanlsys* p) {
         CH_write_long(p, 0);
         CH_write_long(p, 3);
         CH_write_rastercolumn_list(p, columns.data(), 3);
       },
       [](GV_CONNECTION* c) {
         GV_RASCOLINFO** list = nullptr;
         int32_t n = -1;
         return GV_rastercolumn_get_info_list(c, &list, &n);
       },
       CH_CMD_RasterColumnGetList, 0},
  };
  for (const Case& c : cases) {
    s.answer(c.answer);
    // With 0 the very next counted allocation fails. It is armed after the answer is queued and
    // switched off right after the call, so that the band received below can be built.
    GVS_raster_fail_allocations_after(0);
    EXPECT_EQ(c.call(s.connection), GVB_CLIENT_NO_MEMORY) << c.what;
    GVS_raster_fail_allocations_after(-1);
    EXPECT_EQ(s.request(), c.code);
    for (int32_t i = 0; i < c.arguments; ++i) s.read_long();
    // The next call reads its own answer.
    GV_RASBANDINFO* band = received_band(s, next);
    EXPECT_EQ(band->band.rasterband_id, 9) << c.what;
    GV_rasbandinfo_free(band);
  }
}

// Counts and lengths a server must not give are a failed transfer, nothing allocated for them.
TEST_P(RasterWire, NegativeCountsAndOversizedLengthsAreTransferFailures) {
  ScriptedServer s(GetParam());
  s.answer([](chanlsys* p) {
    CH_write_long(p, 0);
    // The status is 0 and the count alone is wrong, so the failure must come from checking the
    // count, before it is used as a size.
    CH_write_long(p, -1);
  });
  GV_RASBANDINFO** list = nullptr;
  int32_t n = 0;
  EXPECT_EQ(GV_rasterband_get_info_list(s.connection, 7, &list, &n), GVB_NET_FAILURE);
  EXPECT_EQ(list, nullptr);
  s.request();
  s.read_long();
  s.read_long();

  // Both flags are set because a band without them is answered locally, and the bad lengths below
  // would never be asked for.
  GV_RASBANDINFO* band = received_band(s, server_band(5, 3, 64, GVS_BAND_HAS_STATS | GVS_BAND_HAS_COLORMAP));
  double value = 0;
  // One value below the range, the first one above it, and the largest int32_t, which would
  // overflow if anything were added to it before the check.
  for (int32_t length : {-1, GVB_RASTER_AUX_MAX + 1, INT32_MAX}) {
    s.answer([&](chanlsys* p) {
      CH_write_long(p, 0);
      CH_write_long(p, length);
    });
    EXPECT_EQ(GV_rasbandinfo_get_stats_mean(band, &value), GVB_NET_FAILURE) << length;
    // Nothing is kept from a failed fetch, so each pass of the loop sends a new request, which the
    // next check reads.
    EXPECT_EQ(band->band.stats, nullptr);
    EXPECT_EQ(s.request(), CH_CMD_RasterBandGetStats);
    s.read_long();
    s.read_long();
  }
  s.answer([&](chanlsys* p) {
    CH_write_long(p, 0);
    CH_write_long(p, -5);
  });
  int32_t a, b, c;
  void* entries = nullptr;
  EXPECT_EQ(GV_rasbandinfo_get_colormap(band, &a, &b, &c, &entries), GVB_NET_FAILURE);
  EXPECT_EQ(s.request(), CH_CMD_RasterBandGetColorMap);
  GV_rasbandinfo_free(band);
}

TEST_P(RasterWire, StatisticsAreFetchedOnceOnFirstUse) {
  ScriptedServer s(GetParam());
  GV_RASBANDINFO* band = received_band(s, server_band(5, 3, 64, GVS_BAND_HAS_STATS));
  answer_block(s, serialized_stats(4));
  double value = 0;
  // The first getter fetches the whole record, and the ones below are served from it. One answer
  // is queued for all of them, so a second fetch would find none.
  EXPECT_EQ(GV_rasbandinfo_get_stats_max(band, &value), 0);
  EXPECT_EQ(value, 9.0);
  EXPECT_EQ(s.request(), CH_CMD_RasterBandGetStats);
  EXPECT_EQ(s.read_long(), 7);
  EXPECT_EQ(s.read_long(), 5);
  EXPECT_EQ(GV_rasbandinfo_get_stats_mean(band, &value), 0);
  EXPECT_EQ(value, 5.0);
  int32_t function = 0, bins = 0;
  double *bounds = nullptr, *histogram = nullptr;
  EXPECT_EQ(GV_rasbandinfo_get_stats_histogram(band, &function, &bins, &bounds, &histogram), 0);
  EXPECT_EQ(bins, 4);
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram[3], 3.0);
  // The serialized record had no explicit boundaries, so this output is null while the histogram
  // is not.
  EXPECT_EQ(bounds, nullptr);
  // Both arrays are released through one call, which must accept a null in place of the
  // boundaries.
  GV_rasbandinfo_free_stats_histogram(bounds, histogram);
  EXPECT_TRUE(s.nothing_sent());

  // A histogram of one bin: status 0 and no arrays.
  GV_RASBANDINFO* one = received_band(s, server_band(6, 3, 64, GVS_BAND_HAS_STATS));
  answer_block(s, serialized_stats(1));
  // Both pointers start as a non-null address that is never read through, so the nulls expected
  // below can only have been written by the call.
  bounds = histogram = reinterpret_cast<double*>(&function);
  EXPECT_EQ(GV_rasbandinfo_get_stats_histogram(one, &function, &bins, &bounds, &histogram), 0);
  EXPECT_EQ(bins, 1);
  EXPECT_EQ(bounds, nullptr);
  EXPECT_EQ(histogram, nullptr);
  EXPECT_EQ(s.request(), CH_CMD_RasterBandGetStats);
  s.read_long();
  s.read_long();
  // A band without the statistics flag asks nothing.
  GV_RASBANDINFO* none = received_band(s, server_band(8, 3, 64));
  // server_band was given no flags here, so the getter must answer from the record itself. No
  // answer is queued for it.
  EXPECT_EQ(GV_rasbandinfo_get_stats_min(none, &value), GVB_NO_RASTER_STATS);
  EXPECT_TRUE(s.nothing_sent());
  GV_rasbandinfo_free(band);
  GV_rasbandinfo_free(one);
  GV_rasbandinfo_free(none);
}

TEST_P(RasterWire, AStatisticsBlockThatDoesNotDecodeIsRefusedAndTheConnectionGoesOn) {
  ScriptedServer s(GetParam());
  GV_RASBANDINFO* band = received_band(s, server_band(5, 3, 64, GVS_BAND_HAS_STATS));
  // The length of 12 is acceptable, so the block is read in full and fails only when decoded. The
  // channel is therefore in step for the next call, unlike a case where bytes were left behind.
  answer_block(s, std::vector<unsigned char>(12, 0xEE));
  double value = 0;
  EXPECT_EQ(GV_rasbandinfo_get_stats_min(band, &value), GVB_INVALID_RASTER_STATS);
  EXPECT_EQ(band->band.stats, nullptr);
  EXPECT_EQ(s.request(), CH_CMD_RasterBandGetStats);
  s.read_long();
  s.read_long();
  answer_block(s, serialized_stats(2));
  // The refused block was not stored, so the same getter asks again and gets the minimum of 1 from
  // the good block.
  EXPECT_EQ(GV_rasbandinfo_get_stats_min(band, &value), 0);
  EXPECT_EQ(value, 1.0);
  GV_rasbandinfo_free(band);
}

TEST_P(RasterWire, BinFunctionsThePixelTypeCannotCountAreRefusedBeforeSending) {
  ScriptedServer s(GetParam());
  struct Case {
    int32_t pixel_type, function, count;
    int expected;
  };
  // The same function can pass or fail by pixel type: function 2 is refused for 128 and taken for
  // 64, function 3 with 4 bins is refused for 64 and taken for 128.
  for (const Case& c : {Case{128, 2, 0, -310}, Case{64, 3, 4, -310}, Case{8, 4, 4, -310}, Case{64, 2, 0, 0},
                        Case{128, 3, 4, 0}, Case{258, 1, 0, 0}}) {
    GV_RASBANDINFO* band = nullptr;
    ASSERT_EQ(GV_rasbandinfo_create(&band), 0);
    ASSERT_EQ(GV_rasbandinfo_set_rascol_id(band, 7), 0);
    ASSERT_EQ(GV_rasbandinfo_set_pixel_type(band, c.pixel_type), 0);
    // The setter takes all six combinations, including those refused later. The pixel type and the
    // function are weighed against each other in GV_rasterband_alter.
    ASSERT_EQ(GV_rasbandinfo_set_bin_function(band, c.function, c.count, nullptr), 0);
    if (c.expected == 0) s.answer_status(0);
    EXPECT_EQ(GV_rasterband_alter(s.connection, band), c.expected) << c.pixel_type << "/" << c.function;
    if (c.expected != 0) {
      EXPECT_TRUE(s.nothing_sent());
    } else {
      EXPECT_EQ(s.request(), CH_CMD_RasterBandAlter);
      RASTERBAND sent{};
      ASSERT_EQ(CH_read_rasterband(s.peer, &sent), 0);
      // After the band record come the mask of what changed, then the function and the bin count.
      // No colour map was set, so none stands between the mask and the function.
      EXPECT_EQ(s.read_long(), GVS_BAND_STATS_CHANGED);
      EXPECT_EQ(s.read_long(), c.function);
      EXPECT_EQ(s.read_long(), c.count);
    }
    GV_rasbandinfo_free(band);
  }
}

TEST_P(RasterWire, AlterSendsTheColourMapAndExplicitBoundariesItMarked) {
  ScriptedServer s(GetParam());
  GV_RASBANDINFO* band = nullptr;
  ASSERT_EQ(GV_rasbandinfo_create(&band), 0);
  ASSERT_EQ(GV_rasbandinfo_set_rascol_id(band, 7), 0);
  ASSERT_EQ(GV_rasbandinfo_set_pixel_type(band, 129), 0);
  // Two colours of three bytes each, which matches the count of 2 passed to the setter.
  const unsigned char entries[] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(GV_rasbandinfo_set_colormap(band, 1, 0, 2, entries), 0);
  // Three boundaries separate the four bins asked for below, so the boundary array is one shorter
  // than the bin count.
  const double breaks[] = {-5.0, 0.0, 7.5};
  ASSERT_EQ(GV_rasbandinfo_set_bin_function(band, 5, 4, breaks), 0);
  s.answer_status(0);
  ASSERT_EQ(GV_rasterband_alter(s.connection, band), 0);
  EXPECT_EQ(s.request(), CH_CMD_RasterBandAlter);
  RASTERBAND sent{};
  ASSERT_EQ(CH_read_rasterband(s.peer, &sent), 0);
  EXPECT_EQ(sent.band_flags & (GVS_BAND_HAS_STATS | GVS_BAND_HAS_COLORMAP), GVS_BAND_HAS_STATS | GVS_BAND_HAS_COLORMAP);
  EXPECT_EQ(s.read_long(), GVS_BAND_STATS_CHANGED | GVS_BAND_COLORMAP_CHANGED);
  // The mask decides what follows: the colour map comes first as length and block, then the
  // function, the bin count and the boundaries. Reading them in another order would misread the
  // rest of the request.
  const int32_t length = s.read_long();
  std::vector<unsigned char> block(length);
  ASSERT_EQ(CH_read_block(s.peer, block.data(), length), 0);
  // Decoding gives a separate map that the test must free. The entries are compared as raw bytes,
  // so their order must survive the trip.
  rasterband_colormap* map = GVS_rasterband_colormap_deserialize(block.data(), length);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->num_colors, 2);
  EXPECT_EQ(std::memcmp(map->entries, entries, sizeof entries), 0);
  GVS_rasterband_colormap_free(map);
  EXPECT_EQ(s.read_long(), 5);
  EXPECT_EQ(s.read_long(), 4);
  double got[3] = {};
  ASSERT_EQ(CH_read_lfloat_array(s.peer, got, 3), 0);
  EXPECT_EQ(got[0], -5.0);
  EXPECT_EQ(got[2], 7.5);
  // Statistics marked changed while the flag is off and a record is held: the band is refused.
  ASSERT_EQ(GV_rasbandinfo_set_bin_function(band, 0, 0, nullptr), 0);
  EXPECT_EQ(GV_rasterband_alter(s.connection, band), GVS_INVALID_RASTERBAND);
  EXPECT_TRUE(s.nothing_sent());
  GV_rasbandinfo_free(band);
}

TEST_P(RasterWire, ABandKeptAfterItsConnectionWasFreedAnswersBadConnection) {
  ScriptedServer s(GetParam());
  // Both flags are set so that each getter needs the connection and cannot answer from the record
  // alone.
  GV_RASBANDINFO* band = received_band(s, server_band(5, 3, 64, GVS_BAND_HAS_STATS | GVS_BAND_HAS_COLORMAP));
  // The band outlives its connection and still remembers it. The getters must find that it is gone
  // before using it.
  s.free_connection();
  GV_CONNECTION* other = raster_test::make_connection();  // the process still has a connection
  double value = 0;
  int32_t a, b, c;
  void* entries = nullptr;
  EXPECT_EQ(GV_rasbandinfo_get_stats_min(band, &value), GVB_BAD_CONNECTION);
  EXPECT_EQ(GV_rasbandinfo_get_colormap(band, &a, &b, &c, &entries), GVB_BAD_CONNECTION);
  GV_rasbandinfo_free(band);
  GV_connection_free(other);
}

// ---- raster attributes in read mode, over the bands the server gives ----

struct ReadAttr {
  GV_RASTERATTR* attr = nullptr;
  // Ties a read-mode attribute to raster 3 of column 7 by writing its fields directly. Nothing is
  // sent here: the bands are asked for by the first getter, so a test may queue them after
  // building this. The connection is borrowed, and the tests declare this after the server so that
  // it is destroyed first.
  explicit ReadAttr(GV_CONNECTION* c) {
    EXPECT_EQ(GV_rasterattr_create(&attr, 0), 0);
    attr->connection = c;
    attr->raster_id = 3;
    attr->rascol_id = 7;
  }
  ~ReadAttr() { GV_rasterattr_free(attr); }
};

void answer_bands(ScriptedServer& s, std::vector<RASTERBAND> bands) {
  s.answer([&](chanlsys* p) {
    CH_write_long(p, 0);
    CH_write_long(p, static_cast<int32_t>(bands.size()));
    CH_write_rasterband_list(p, bands.data(), static_cast<int32_t>(bands.size()));
  });
}

TEST_P(RasterWire, ReadModeAttributesDeriveFromBandsThatAgree) {
  ScriptedServer s(GetParam());
  // The 2 placed from bit 16 upwards is the pyramid level that get_pyramid_info reports below.
  RASTERBAND first = server_band(1, 3, 64, (2 << 16) | 0x4000 | 1);
  first.band_width = 10;
  first.band_height = 6;
  // The extent runs between pixel centres: 10 columns from 100 to 109 span 9 steps, so a cell is 9
  // / 9 = 1 wide, and 6 rows from 200 to 205 give 5 / 5 = 1.
  first.extent = GV_ENVELOPE{100, 200, 109, 205};
  first.block_origin_x = 100;
  first.block_origin_y = 205;
  // The second band differs in its id alone, so the properties the attribute derives from all
  // bands agree.
  RASTERBAND second = first;
  second.rasterband_id = 2;
  ReadAttr r(s.connection);
  answer_bands(s, {first, second});
  int32_t w = 0, h = 0, n = 0, dx = -1, dy = -1;
  // This first getter fetches the band list. The others work from it, which the nothing_sent check
  // at the end confirms.
  ASSERT_EQ(GV_rasterattr_get_image_size(r.attr, &w, &h, &n), 0);
  EXPECT_EQ(s.request(), CH_CMD_RasterBandGetList);
  EXPECT_EQ(s.read_long(), 7);
  EXPECT_EQ(s.read_long(), 3);
  EXPECT_EQ(w, 10);
  EXPECT_EQ(n, 2);
  int32_t level = 0, option = 0, interpolation = 0;
  EXPECT_EQ(GV_rasterattr_get_pyramid_info(r.attr, &level, &option, &interpolation), 0);
  EXPECT_EQ(level, 2);
  EXPECT_EQ(option, 1);
  EXPECT_EQ(interpolation, 1);
  struct Level {
    int32_t level, width, height;
  };
  // Each level halves the size and rounds up: 10, 5, 3, 2 for the width and 6, 3, 2, 1 for the
  // height. Level 3 lies above the stored level 2 and is still calculated.
  for (const Level& l : {Level{0, 10, 6}, Level{1, 5, 3}, Level{2, 3, 2}, Level{3, 2, 1}}) {
    EXPECT_EQ(GV_rasterattr_get_image_size_by_level(r.attr, &w, &h, &dx, &dy, &n, l.level), 0);
    EXPECT_EQ(w, l.width) << l.level;
    EXPECT_EQ(h, l.height) << l.level;
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(dy, 0);
  }
  GV_ENVELOPE e{};
  double ox = 0, oy = 0;
  EXPECT_EQ(GV_rasterattr_get_extent_by_level(r.attr, &e, &ox, &oy, 0), 0);
  EXPECT_EQ(e.maxx, 109);
  EXPECT_EQ(e.miny, 200);
  EXPECT_EQ(GV_rasterattr_get_extent_by_level(r.attr, &e, &ox, &oy, 1), 0);
  // At level 1 a cell is 2 wide and its centre lies midway between the first two pixels, (100 +
  // 101) / 2 = 100.5. Five columns then end at 100.5 + 4 * 2 = 108.5.
  EXPECT_EQ(e.minx, 100.5);
  EXPECT_EQ(e.maxx, 100.5 + 4 * 2);
  GV_RASBANDINFO* band = nullptr;
  // Bands are numbered from 1, so with two bands 3 is out of range and 2 is the last.
  EXPECT_EQ(GV_rasterattr_get_rasterband_info(r.attr, &band, 3), -66);
  EXPECT_EQ(GV_rasterattr_get_rasterband_info(r.attr, &band, 2), 0);
  EXPECT_EQ(band->band.rasterband_id, 2);
  EXPECT_EQ(GV_rasterattr_get_image_size_by_level(r.attr, &w, &h, &dx, &dy, &n, -1), -66);
  EXPECT_TRUE(s.nothing_sent());
}

TEST_P(RasterWire, ReadModeAttributesRefuseMixedBandsAndEmptyExtents) {
  ScriptedServer s(GetParam());
  RASTERBAND first = server_band(1, 3, 64);
  RASTERBAND second = server_band(2, 3, 128);
  // The minimum lies above the maximum, which marks an extent that holds nothing, and the extent
  // getters answer GVB_NO_COORDREF for it.
  first.extent = second.extent = GV_ENVELOPE{2147483647.0, 2147483647.0, 0, 0};
  first.band_width = 1;  // one pixel wide: no cell size, offsets 0
  second.band_width = 1;
  ReadAttr r(s.connection);
  answer_bands(s, {first, second});
  int32_t type = 0;
  EXPECT_EQ(GV_rasterattr_get_pixel_type(r.attr, &type), GVB_OPERATION_NOT_ALLOWED);
  // One band list is queued, so this second refusal has to come from the bands already received.
  EXPECT_EQ(GV_rasterattr_get_pixel_type(r.attr, &type), GVB_OPERATION_NOT_ALLOWED);  // not stored
  s.request();
  GV_ENVELOPE e{};
  EXPECT_EQ(GV_rasterattr_get_extent(r.attr, &e), GVB_NO_COORDREF);
  // The output is filled in although the status is an error, so a caller must go by the status and
  // not by the envelope.
  EXPECT_EQ(e.minx, 2147483647.0);
  int32_t w, h, dx = -1, dy = -1, n;
  EXPECT_EQ(GV_rasterattr_get_image_size_by_level(r.attr, &w, &h, &dx, &dy, &n, 1), 0);
  // Halving rounds up, so a width of 1 stays 1 at level 1 and never reaches 0.
  EXPECT_EQ(w, 1);
  EXPECT_EQ(h, 5);
  EXPECT_EQ(dx, 0);
  EXPECT_EQ(dy, 0);
  double ox, oy;
  EXPECT_EQ(GV_rasterattr_get_extent_by_level(r.attr, &e, &ox, &oy, 0), GVB_NO_COORDREF);
}

}  // namespace
