// A hostile client against server processes: counts that announce more than comes (also a
// feature's point count), column names that are none, a filter of no known kind, a record that
// does not end, and a connection that read a raster column by id. Each is answered with a clear
// status or ends the connection, the server's memory stays small, and the server ends cleanly
// (in sanitizer mode a finding ends it otherwise, and fails here).
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/tendr/instance_servers.h"
#include "system/gvb_query_records.h"
#include "tendr/ssa_host.h"
#include "system/gvb_records_image.h"
#include "system/xdr_fields.h"
#include "system/xdr_geometry.h"

namespace {

using namespace tendr_test;

constexpr long kMemoryBoundKb = 64 * 1024;
// Far more items than come: a server that reserved room for them would take 400 MB at once.
constexpr int32_t kHostileCount = 100000000;

// A figure of /proc/<pid>/status in kB ("VmHWM", "VmPeak"), or -1.
long status_kb(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// How a server ended: its exit code, which a signal or a sanitizer's finding would change.
bool ended_cleanly(int pid) {
  const int code = Children::get().wait(pid);
  return code == TENDR_EXIT_NORMAL || code == TENDR_EXIT_PARENT;
}

class HostileRequests : public ServedInstance {
 protected:
  // A request whose count announces far more items than come, then nothing: while the server
  // waits for them its resident memory stays below the bound, and so does the address space it
  // took since the request (memory reserved but not yet touched).
  void expect_no_reservation(const std::function<void(Session&)>& send, int32_t channel_kind = CH_SOCKET) {
    Session c;
    ASSERT_NO_FATAL_FAILURE(serve(&c, user_role(), "pw-" + user_role(), 0, "/tmp", channel_kind));
    const long space_before = status_kb(c.pid, "VmPeak");
#if defined(__SANITIZE_ADDRESS__)
    // An instrumented server starts with its shadow memory resident: the bound is on what it adds.
    const long bound = kMemoryBoundKb + status_kb(c.pid, "VmRSS");
#else
    const long bound = kMemoryBoundKb;
#endif
    send(c);
    CH_flush(c.channel);
    ASSERT_TRUE(server_waits_for_more(c.pid, c.socket)) << "the server read the count and waits for the items";
    const long peak = status_kb(c.pid, "VmHWM");
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, bound) << "resident memory (kB) after the count";
    EXPECT_LT(status_kb(c.pid, "VmPeak") - space_before, kMemoryBoundKb) << "address space (kB) taken for the count";
    c.close();
    EXPECT_TRUE(ended_cleanly(c.pid));
  }
  // A SetSpatialConstraints request up to its filters: stream id, search order, masks wanted.
  static void constraints(Session& c) {
    c.start(CH_CMD_SetSpatialConstraints).put(1);
    CH_write_short(c.channel, 0);
    c.put(0);
  }
  // Bytes straight onto the client's socket, past the channel's encoding.
  static void raw(Session& c, const void* bytes, size_t size) {
    CH_flush(c.channel);
    ASSERT_EQ(write(c.socket, bytes, size), static_cast<ssize_t>(size));
  }
  // A shape filter in the native layout whose feature announces the most points a shape may have,
  // with z values and measures, and then sends none.
  static void native_filter_of_many_points(Session& c) {
    constraints(c);
    CH_write_short(c.channel, 1);
    GmShape shape{};
    GVS_SEARCH_FILTER filter{};
    filter.filter_type = GV_SHAPE_FILTER;
    filter.shape = &shape;
    unsigned char image[GVB_IMAGE_FILTER_SIZE + GVB_IMAGE_FEATURE_SIZE] = {};
    ASSERT_EQ(GVB_image_write_filter(&filter, image, 0), 0);
    int32_t values = 0;
    shape.numofpts = GM_MAX_POINTS;
    shape.entity = GM_LINE;
    shape.z = shape.m = &values;  // announced only
    ASSERT_EQ(GVB_image_write_feature(&shape, image + GVB_IMAGE_FILTER_SIZE), 0);
    raw(c, image, sizeof image);
  }
  // The same in an XDR record that the sender leaves unfinished.
  static void xdr_filter_of_many_points(Session& c) {
    constraints(c);
    char body[256];
    XDR x;
    xdrmem_create(&x, body, sizeof body, XDR_ENCODE);
    int16_t count = 1;
    u_int empty = 0;
    int32_t kind = GV_SHAPE_FILTER;
    GmShape shape{};
    shape.numofpts = GM_MAX_POINTS;
    shape.entity = GM_LINE;
    int32_t values = 0;
    shape.z = shape.m = &values;
    ASSERT_TRUE(gvb::xdr::i16(&x, count) && xdr_u_int(&x, &empty) && xdr_u_int(&x, &empty) &&
                gvb::xdr::i32(&x, kind) && xdr_FEATURE_HEADER(&x, &shape, nullptr));
    const uint32_t length = xdr_getpos(&x);
    const uint32_t fragment = htonl(length);  // not the last fragment: more is to come
    std::vector<char> bytes(reinterpret_cast<const char*>(&fragment), reinterpret_cast<const char*>(&fragment) + 4);
    bytes.insert(bytes.end(), body, body + length);
    raw(c, bytes.data(), bytes.size());
  }
  // An empty name sent as column names arrive (a count, then the names).
  static void names(Session& c, std::initializer_list<const char*> list) {
    CH_write_short(c.channel, static_cast<int16_t>(list.size()));
    for (const char* name : list) CH_write_dynamic_string(c.channel, name);
  }
};

TEST_F(HostileRequests, AnnouncedCountsReserveNoMemoryBeforeTheirItemsCome) {
  const struct {
    const char* name;
    std::function<void(Session&)> send;
  } cases[] = {
      {"RowLockAdd", [](Session& c) { c.start(CH_CMD_RowLockAdd).put(std::string("T")).put(kHostileCount); }},
      {"RowLockRemove", [](Session& c) { c.start(CH_CMD_RowLockRemove).put(std::string("T")).put(kHostileCount); }},
      {"TableMetadataAdd", [](Session& c) { c.start(CH_CMD_TableMetadataAdd).put(std::string("T")).put(1000000); }},
      {"TableMetadataAlter", [](Session& c) { c.start(CH_CMD_TableMetadataAlter).put(std::string("T")).put(1000000); }},
      {"TableMetadataDelete", [](Session& c) { c.start(CH_CMD_TableMetadataDelete).put(std::string("T")).put(kHostileCount); }},
      {"LogIdList", [](Session& c) { c.start(CH_CMD_LogIdList).put(1).put(kHostileCount); }},
      {"LogDeleteIdList", [](Session& c) { c.start(CH_CMD_LogDeleteIdList).put(1).put(kHostileCount); }},
      {"ApplicationIdsSet", [](Session& c) { c.start(CH_CMD_ApplicationIdsSet).put(kHostileCount); }},
      {"StreamDeleteByIds", [](Session& c) { c.start(CH_CMD_StreamDeleteByIds).put(1).put(std::string("T")).put(kHostileCount); }},
      {"UpdateOrdered", [](Session& c) { c.start(CH_CMD_UpdateOrdered).put(1).put(std::string("T")).put(kHostileCount); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    expect_no_reservation(k.send);
  }
}

// A feature's point count announces the most points a shape may have (a gigabyte with its z
// values and measures), and no point comes: the arrays grow only with the points that arrive.
TEST_F(HostileRequests, AFeaturesPointCountReservesNothingBeforeItsPointsCome) {
  {
    SCOPED_TRACE("native");
    expect_no_reservation(native_filter_of_many_points);
  }
  {
    SCOPED_TRACE("XDR");
    expect_no_reservation(xdr_filter_of_many_points, CH_XDR);
  }
}

// A filter whose kind is neither a shape's nor an id's is refused before anything reads its
// shape-or-id slot as a shape (the slot holds what the peer put there), and the server serves on.
TEST_F(HostileRequests, AFilterOfAnUnknownKindIsRefused) {
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve_user(&c));
  int32_t id = 0;
  ASSERT_EQ(c.create_stream(&id), 0);
  for (const int32_t kind : {0, 3, -1}) {
    SCOPED_TRACE(kind);
    c.start(CH_CMD_SetSpatialConstraints).put(id);
    CH_write_short(c.channel, 0);
    c.put(0);
    CH_write_short(c.channel, 1);
    GVS_SEARCH_FILTER filter{};
    filter.filter_type = GV_ID_FILTER;
    filter.fid = 0x41414141;  // where a shape would be, were the slot read as one
    unsigned char image[GVB_IMAGE_FILTER_SIZE] = {};
    ASSERT_EQ(GVB_image_write_filter(&filter, image, 0), 0);
    const int32_t wire_kind = kind;
    std::memcpy(image + 260, &wire_kind, 4);  // the kind's word, little-endian as the layout is
    raw(c, image, sizeof image);
    EXPECT_EQ(c.status(), GVB_INVALID_PARAM_VALUE);
  }
  c.start(CH_CMD_GetDbUserName);
  CH_flush(c.channel);
  char user[64] = {};
  EXPECT_EQ(CH_read_string(c.channel, user, sizeof user), 0) << "the server serves on";
  c.close();
  EXPECT_TRUE(ended_cleanly(c.pid));
}

// A plug-in's blob input announces its length; the server keeps the segments as they come.
TEST_F(HostileRequests, APlugInBlobsAnnouncedLengthReservesNothing) {
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve_user(&c));
  const long before = status_kb(c.pid, "VmPeak");
  c.start(CH_CMD_StreamInvokeSsa).put(1);
  CH_write_short(c.channel, 1);
  CH_write_short(c.channel, 1);
  const GV_INPUT_DESC blob{SB_COLUMN_BLOB, 0};
  CH_write_input_desc(c.channel, 1, &blob);
  c.put(INT32_MAX);
  CH_flush(c.channel);
  ASSERT_TRUE(server_waits_for_more(c.pid, c.socket)) << "the server read the length and waits for the segments";
  EXPECT_LT(status_kb(c.pid, "VmPeak") - before, kMemoryBoundKb) << "address space (kB) taken for the length";
  c.close();
  EXPECT_TRUE(ended_cleanly(c.pid));
}

// An empty column name arrives as none: it is no column's, and the request says so.
TEST_F(HostileRequests, AnEmptyColumnNameIsRefusedByEveryStreamRequest) {
  ASSERT_NO_FATAL_FAILURE(make_parcels_layer());
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
  char parcels[] = "PARCELS";
  char* tables[] = {parcels};
  const GV_SQL_CONSTRUCT construct{1, tables, nullptr};
  const struct {
    const char* name;
    std::function<void(Session&, int32_t)> send;
  } cases[] = {
      {"FetchRow", [](Session& c, int32_t id) {
         c.start(CH_CMD_FetchRow).put(id).put(std::string("PARCELS")).put(1);
         names(c, {"OBJECTID", ""});
       }},
      {"InsertTable", [](Session& c, int32_t id) {
         c.start(CH_CMD_InsertTable).put(id);
         CH_write_dynamic_string(c.channel, "PARCELS");
         names(c, {"", "OBJECTID"});
       }},
      {"QueryLayer", [&](Session& c, int32_t id) {
         c.start(CH_CMD_QueryLayer).put(id);
         names(c, {"OBJECTID", ""});
         CH_write_construct(c.channel, &construct);
       }},
      {"UpdateTable", [](Session& c, int32_t id) {
         c.start(CH_CMD_UpdateTable).put(id);
         CH_write_dynamic_string(c.channel, "PARCELS");
         names(c, {""});
         CH_write_dynamic_string(c.channel, "OBJECTID = 1");
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int32_t id = 0;
    ASSERT_EQ(c.create_stream(&id), 0);
    k.send(c, id);
    EXPECT_EQ(c.done(), GVB_INVALID_PARAM_VALUE);
    c.start(CH_CMD_GetDbUserName);
    CH_flush(c.channel);
    char user[64] = {};
    ASSERT_EQ(CH_read_string(c.channel, user, sizeof user), 0) << "the server serves on";
    EXPECT_STREQ(user, "GVB");
    EXPECT_EQ(c.start(CH_CMD_DeleteStream).put(id).done(), 0);
  }
  c.close();
  EXPECT_TRUE(ended_cleanly(c.pid));
}

// A column name in an XDR record that does not end: the read fails and the connection ends
// cleanly. (A server process ends without the leak check, so the text such a read must not keep
// is shown by the XDR transport's own test.)
TEST_F(HostileRequests, AnXdrColumnNameWhoseRecordDoesNotEndEndsTheConnectionCleanly) {
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve(&c, "gvb", password(), 0, "/tmp", CH_XDR));
  int32_t id = 0;
  ASSERT_EQ(c.create_stream(&id), 0);
  c.start(CH_CMD_InsertTable).put(id);
  CH_write_dynamic_string(c.channel, "PARCELS");
  CH_write_short(c.channel, 1);
  CH_flush(c.channel);
  // A fragment without the last-fragment bit: a string of four characters, and no more.
  const uint32_t fragment[] = {htonl(12), htonl(5), htonl(4)};
  ASSERT_EQ(write(c.socket, fragment, sizeof fragment), static_cast<ssize_t>(sizeof fragment));
  ASSERT_EQ(write(c.socket, "abcd", 4), 4);
  shutdown(c.socket, SHUT_WR);
  c.close();
  EXPECT_TRUE(ended_cleanly(c.pid));
}

// A plug-in request whose input-description record is cut short (a fragment without the
// last-fragment bit, then the peer gone), served on a thread of this process where the leak
// check sees the server's memory: answered -10, and what the read made is freed.
TEST(PlugInRequest, AnXdrInputDescriptionRecordCutShortLeavesNothingBehind) {
  int sockets[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  server_handle server{};
  server.channel = CH_create(CH_XDR, 0, &sockets[0]);
  chanlsys* peer = CH_create(CH_XDR, 0, &sockets[1]);
  ASSERT_NE(server.channel, nullptr);
  ASSERT_NE(peer, nullptr);
  // The stream id, the mode and the count, then two whole descriptions in an unfinished record.
  ASSERT_EQ(CH_write_long(peer, 1), 0);
  ASSERT_EQ(CH_write_short(peer, 1), 0);
  ASSERT_EQ(CH_write_short(peer, 2), 0);
  ASSERT_EQ(CH_flush(peer), 0);
  const uint32_t fragment[] = {htonl(20), htonl(2), htonl(SB_COLUMN_INTEGER), htonl(4), htonl(SB_COLUMN_DOUBLE),
                               htonl(8)};
  ASSERT_EQ(write(sockets[1], fragment, sizeof fragment), static_cast<ssize_t>(sizeof fragment));
  shutdown(sockets[1], SHUT_WR);
  EXPECT_EQ(invoke_ssa_request(&server), GVB_NET_FAILURE);
  int32_t answer = 0;
  EXPECT_EQ(CH_read_long(peer, &answer), 0);
  EXPECT_EQ(answer, GVB_NET_FAILURE);
  CH_destroy(peer);
  CH_destroy(server.channel);
  close(sockets[0]);
  close(sockets[1]);
}

// The catalogue's kept scans of a connection that read a raster column by id go with the
// connection, once: the server ends cleanly.
TEST_F(HostileRequests, AConnectionThatReadARasterColumnByIdEndsCleanly) {
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
  for (int32_t column : {1, 2}) {
    c.start(CH_CMD_RasterBandGetList).put(column).put(0);
    EXPECT_NE(c.done(), 0) << "no such raster column";
  }
  c.close();
  EXPECT_TRUE(ended_cleanly(c.pid));
}

// An instance without spatial references lists none.
TEST_F(HostileRequests, TheSpatialReferenceListOfAnInstanceWithoutReferencesIsEmpty) {
  sql("DELETE FROM db2gse.gse_spatial_ref");
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve_admin(&c));
  EXPECT_EQ(c.start(CH_CMD_SpatialRefGetInfoList).done(), 0);
  EXPECT_EQ(c.next(), 0) << "the count";
  c.close();
  EXPECT_TRUE(ended_cleanly(c.pid));
}

}  // namespace
