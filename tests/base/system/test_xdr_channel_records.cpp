// Records and lists on the XDR channel: what one record holds, list maxima, lineages,
// features, column definitions, and the stream staying in step after a refusal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "system/cfeature.h"
#include "system/gvs_filter.h"
#include "base/system/test_xdr_wire.h"
#include "system/xdr_channel_records.h"
#include "system/xdr_geometry.h"
#include "system/xdr_records.h"
#include "system/xdr_transport.h"

namespace {

// Runs the channel's record readers and writers over a local socket pair, with one stream at
// either end. A test writes through the writer and either reads back with the reader or takes the
// raw bytes with next_record, which bypasses the reader and compares them with hand-built ones.
// send_record goes the other way and puts raw bytes in front of the reader, so a test can replay a
// captured record or forge a bad one. Records buffered in the writer have to be flushed before the
// other end looks for them. After a refusal a test usually reads one further record, to show that
// the stream still stands at a record boundary.
struct Link {
  int fd[2] = {-1, -1};
  XDR* writer = nullptr;
  XDR* reader = nullptr;
  Link() {
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a constructor or
    // a function with a result does not allow.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    writer = XDR_create(&fd[0], 4096, 8192);
    reader = XDR_create(&fd[1], 4096, 8192);
  }
  ~Link() {
    // The streams go first, while the sockets they were created on are still open.
    XDR_destroy(writer, 0);
    XDR_destroy(reader, 0);
    close(fd[0]);
    close(fd[1]);
  }
  // The items of the next record the peer receives (one fragment), taken off the socket.
  Bytes next_record() {
    // recv blocks until all four bytes are there, so a test that forgets to flush hangs here
    // instead of failing.
    uint8_t head[4];
    EXPECT_EQ(recv(fd[1], head, 4, MSG_WAITALL), 4);
    // The record mark is big-endian: the top bit flags the last fragment, the low 31 bits give its
    // length. 80 00 00 08 is a final fragment of 8 bytes.
    uint32_t word = (uint32_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    // Only one fragment is read, so a record that outgrew the writer's send buffer and was split
    // would fail here.
    EXPECT_TRUE(word & 0x80000000u);
    Bytes items(word & 0x7FFFFFFFu);
    if (!items.empty()) {
      EXPECT_EQ(recv(fd[1], items.data(), items.size(), MSG_WAITALL), ssize_t(items.size()));
    }
    return items;
  }
  void send_record(const Bytes& items) {
    // A complete record is a single fragment with the last-fragment bit set; 8 bytes of items get
    // the mark 0x80000008.
    Bytes framed = Wire().i32(0x80000000u | items.size()).append(items);
    // ASSERT leaves only this helper; the calling test runs on after a failed send.
    ASSERT_EQ(send(fd[0], framed.data(), framed.size(), 0), ssize_t(framed.size()));
  }
};

// The record is taken by value, so the routine gets a modifiable copy and the test's own record
// stays as it was. The copy is shallow: pointer members still refer to the test's data.
template <typename Rec>
Bytes xdr_bytes(bool_t (*routine)(XDR*, Rec*), Rec rec) {
  return encode(routine, rec);
}

// Adapts the three-argument header routine to the two-argument shape that encode expects.
bool_t xdr_FEATURE_HEADER_routine(XDR* x, GmShape* shape) { return xdr_FEATURE_HEADER(x, shape, nullptr); }

// Everything not set here is zero, so the layer starts without a coordinate reference.
LAYER small_layer(int32_t id) {
  LAYER l{};
  l.layer_id = id;
  set(l.table_name, "T");
  l.layer_mask = 1;
  return l;
}

TEST(XdrChannelRecords, LayerAndItsCoordRefShareOneRecord) {
  Link link;
  GmCoordRef* ref = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&ref), 0);
  ref->xyunits = 1000;
  ref->srid = 7;
  LAYER layer = small_layer(3);
  layer.coordref = ref;
  // Both forms put the reference straight after the layer in the same record; the old form uses
  // the _30 routine for both halves.
  for (int old_form : {0, 1}) {
    ASSERT_EQ(XDR_write_layer(link.writer, &layer, old_form), 0);
    // next_record waits on the socket, so the buffered record has to be pushed out first.
    ASSERT_EQ(XDR_flush(link.writer), 0);
    Bytes expected = old_form ? Wire().append(xdr_bytes(xdr_LAYER_30, layer)).append(xdr_bytes(xdr_COORDREF_30, *ref))
                              : Wire().append(xdr_bytes(xdr_LAYER, layer)).append(xdr_bytes(xdr_COORDREF, *ref));
    EXPECT_EQ(link.next_record(), expected) << old_form;
  }

  // The reader creates the layer's reference when it has none.
  ASSERT_EQ(XDR_write_layer(link.writer, &layer, 0), 0);
  ASSERT_EQ(XDR_flush(link.writer), 0);
  // Zeroed, so coordref is null and the reader has to make one.
  LAYER back{};
  ASSERT_EQ(XDR_read_layer(link.reader, &back, 0), 0);
  ASSERT_NE(back.coordref, nullptr);
  EXPECT_EQ(back.coordref->xyunits, 1000);
  EXPECT_EQ(back.coordref->srid, 7);
  // The reader's reference is a separate object owned by the caller, so both are freed.
  GmCoordRefFree(back.coordref);
  GmCoordRefFree(ref);
}

TEST(XdrChannelRecords, LayerListsKeepToTheirMaximum) {
  Link link;
  std::vector<LAYER> layers(5001, small_layer(1));
  // The refused write must leave nothing in the stream: the first list the reader meets below is
  // the one with two layers.
  EXPECT_EQ(XDR_write_layer_list(link.writer, layers.data(), 5001, 0), -1);
  layers[1].layer_id = 2;
  ASSERT_EQ(XDR_write_layer_list(link.writer, layers.data(), 2, 0), 0);
  ASSERT_EQ(XDR_flush(link.writer), 0);
  LAYER* read = nullptr;
  int32_t count = 0;
  ASSERT_EQ(XDR_read_layer_list(link.reader, &read, &count, 0), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(read[1].layer_id, 2);
  for (int i = 0; i < count; ++i) {
    EXPECT_NE(read[i].coordref, nullptr);  // an empty reference for a layer without one
    // Each layer has its own reference, and freeing the array alone would leak them.
    GmCoordRefFree(read[i].coordref);
  }
  free(read);

  // A peer's count above the maximum is refused; the next record still reads.
  link.send_record(Wire().i32(5001).bytes());
  // This second record is the probe: it can be read as 12 only if the refused one has been left
  // behind completely.
  link.send_record(Wire().i32(12).bytes());
  EXPECT_EQ(XDR_read_layer_list(link.reader, &read, &count, 0), -1);
  // read still held the address freed above, so the refusing call itself must have set it to null.
  EXPECT_EQ(read, nullptr);
  int32_t next = 0;
  ASSERT_EQ(XDR_read_long(link.reader, &next), 0);
  EXPECT_EQ(next, 12);
}

TEST(XdrChannelRecords, StatesCarryTheirLineagesAfterTheList) {
  // Lineage 5, 6, 7: the count of the bytes that follow, then one varLONG per state id.
  std::vector<unsigned char> lineage(16);
  // Byte 0 is kept for the count, which is known only once the ids are encoded.
  unsigned char* end = lineage.data() + 1;
  for (int32_t id : {5, 6, 7}) end = GVS_encode_varLONG(id, end);
  // Ids 5, 6 and 7 take one byte each, so end is at offset 4 and the count is 4 - 0 - 1 = 3.
  // Writing it into byte 0 works only while the count itself fits in one byte.
  GVS_encode_varLONG(int32_t(end - lineage.data() - 1), lineage.data());
  const int32_t lineage_length = int32_t(end - lineage.data());
  ASSERT_EQ(lineage_length, 4);

  STATE states[2] = {};
  states[0].state_id = 1;
  set(states[0].owner, "GVB");
  // The field is 3 although 4 bytes travel below: the count byte is sent with the lineage but not
  // included here.
  states[0].lineage_length = 3;
  states[0].lineage = lineage.data();
  // No lineage is set for the second state, which still gets a length of 0 in the record.
  states[1].state_id = 2;
  Link link;
  ASSERT_EQ(XDR_write_state_list(link.writer, states, 2), 0);
  ASSERT_EQ(XDR_flush(link.writer), 0);
  // The lineages follow the whole list in state order, each behind its length. The 4 opaque bytes
  // need no padding, and a length of 0 has no bytes after it.
  Bytes expected = Wire()
                       .i32(2)
                       .append(xdr_bytes(xdr_STATE, states[0]))
                       .append(xdr_bytes(xdr_STATE, states[1]))
                       .i32(4)
                       .opaque(lineage.data(), 4)
                       .i32(0);
  Bytes got = link.next_record();
  EXPECT_EQ(got, expected);

  // next_record took the bytes off the socket, so they are sent again for the reader.
  link.send_record(got);
  STATE* read = nullptr;
  int32_t count = 0;
  ASSERT_EQ(XDR_read_state_list(link.reader, &read, &count), 0);
  ASSERT_EQ(count, 2);
  ASSERT_NE(read[0].lineage, nullptr);
  EXPECT_EQ(memcmp(read[0].lineage, lineage.data(), 4), 0);
  EXPECT_EQ(read[1].lineage, nullptr);
  // A lineage is a block of its own and is reached through the array, so it goes first.
  free(read[0].lineage);
  free(read);

  // A single state travels as a list of one.
  ASSERT_EQ(XDR_write_state(link.writer, &states[0]), 0);
  ASSERT_EQ(XDR_flush(link.writer), 0);
  STATE one{};
  ASSERT_EQ(XDR_read_state(link.reader, &one), 0);
  EXPECT_EQ(one.state_id, 1);
  free(one.lineage);
  // The state itself is valid; only the length after it is bad, so the refusal comes after the
  // state has been decoded.
  link.send_record(Wire().i32(1).append(xdr_bytes(xdr_STATE, states[1])).i32(-4).bytes());
  EXPECT_EQ(XDR_read_state(link.reader, &one), -1);  // a negative lineage length
  // one.lineage still held the address freed above, so null shows that a failed read clears it and
  // the caller cannot free it twice.
  EXPECT_EQ(one.lineage, nullptr);
}

TEST(XdrChannelRecords, SingleVersionIsAListOfOne) {
  Link link;
  VERSION v{};
  set(v.version_name, "DEFAULT");
  v.version_id = 1;
  ASSERT_EQ(XDR_write_version(link.writer, &v), 0);
  ASSERT_EQ(XDR_flush(link.writer), 0);
  Bytes got = link.next_record();
  // The count of 1 in front is the only difference between the list and the bare version record.
  EXPECT_EQ(got, Wire().i32(1).append(xdr_bytes(xdr_VERSION, v)).bytes());
  link.send_record(got);
  VERSION back{};
  ASSERT_EQ(XDR_read_version(link.reader, &back), 0);
  EXPECT_STREQ(back.version_name, "DEFAULT");
  link.send_record(Wire().i32(2).append(xdr_bytes(xdr_VERSION, v)).append(xdr_bytes(xdr_VERSION, v)).bytes());
  EXPECT_EQ(XDR_read_version(link.reader, &back), -1);  // two do not fit one record
}

TEST(XdrChannelRecords, FeaturesWithAndWithoutAllocation) {
  GmShape* sent = nullptr;
  ASSERT_EQ(GmShapeCreate(nullptr, &sent), 0);
  // Room for three points with z values and without measures.
  ASSERT_EQ(GmsShapeAllocate(sent, 3, 1, 0), 0);
  sent->numofpts = 3;
  sent->entity = GM_LINE;
  sent->fid = 9;
  for (int i = 0; i < 3; ++i) {
    sent->pts[i] = {i, 10 * i};
    sent->z[i] = 100 + i;
  }
  Link link;
  // Three records are queued: one feature for each of the two ways of reading, then a long that
  // shows where the stream stands.
  ASSERT_EQ(XDR_writef(link.writer, sent), 0);
  ASSERT_EQ(XDR_writef(link.writer, sent), 0);
  ASSERT_EQ(XDR_write_long(link.writer, 5), 0);
  ASSERT_EQ(XDR_flush(link.writer), 0);

  // Created without room for points; the last argument 1 of the read lets the reader allocate the
  // arrays.
  GmShape* grown = nullptr;
  ASSERT_EQ(GmShapeCreate(nullptr, &grown), 0);
  ASSERT_EQ(XDR_readf(link.reader, grown, 1), 0);
  EXPECT_EQ(grown->tag, GM_SHAPE_TAG);
  // At least 3, since the reader may allocate more room than the feature needs. It is fatal
  // because pts[2] is used below.
  ASSERT_GE(grown->capacity, 3);
  ASSERT_NE(grown->z, nullptr);
  EXPECT_EQ(grown->pts[2].y, 20);
  EXPECT_EQ(grown->z[2], 102);

  // Without allocation the shape's arrays must hold the points.
  GmShape* small = nullptr;
  ASSERT_EQ(GmShapeCreate(nullptr, &small), 0);
  ASSERT_EQ(GmsShapeAllocate(small, 2, 0, 0), 0);
  // Three points arrive for a shape with room for two, and the argument 0 forbids growing it.
  EXPECT_EQ(XDR_readf(link.reader, small, 0), -1);
  int32_t next = 0;
  // The points that were not taken must have been skipped, or this would read a part of the
  // feature instead of 5.
  ASSERT_EQ(XDR_read_long(link.reader, &next), 0);
  EXPECT_EQ(next, 5);
  for (GmShape* s : {sent, grown, small}) GmShapeFree(s);
}

// A record cut short after its items (a fragment without the last-fragment bit, then the peer
// gone): every reader that makes a block for its caller fails and hands none out, so a caller
// that frees only what a successful read gave leaks nothing.
TEST(XdrChannelRecords, AReaderOfARecordCutShortHandsNothingOut) {
  column_def column{};
  set(column.name, "NAME");
  LOGFILE log{};
  set(log.logfile_name, "L");
  LAYER layer = small_layer(3);
  STATE state{};
  state.state_id = 4;
  const GV_INPUT_DESC input{2, 4};
  using Read = std::function<int(XDR*, void**)>;
  // Each case pairs a writer of a one-item list with the reader of that list. The readers differ
  // in their types, so each lambda casts the common void** to its own pointer type and drops the
  // count.
  const struct {
    const char* name;
    std::function<int(XDR*)> write;
    Read read;
  } cases[] = {
      {"input descriptions", [&](XDR* x) { return XDR_write_input_desc(x, 1, &input); },
       [](XDR* x, void** out) {
         int16_t n = 0;
         return XDR_read_input_desc(x, &n, reinterpret_cast<GV_INPUT_DESC**>(out));
       }},
      {"column definitions", [&](XDR* x) { return XDR_write_column_def(x, 1, &column, 0); },
       [](XDR* x, void** out) {
         int16_t n = 0;
         return XDR_read_column_def(x, &n, reinterpret_cast<column_def**>(out), 0);
       }},
      {"log-file list", [&](XDR* x) { return XDR_write_logfile_list(x, &log, 1); },
       [](XDR* x, void** out) {
         int32_t n = 0;
         return XDR_read_logfile_list(x, reinterpret_cast<LOGFILE**>(out), &n);
       }},
      {"layer list", [&](XDR* x) { return XDR_write_layer_list(x, &layer, 1, 0); },
       [](XDR* x, void** out) {
         int32_t n = 0;
         return XDR_read_layer_list(x, reinterpret_cast<LAYER**>(out), &n, 0);
       }},
      {"state list", [&](XDR* x) { return XDR_write_state_list(x, &state, 1); },
       [](XDR* x, void** out) {
         int32_t n = 0;
         return XDR_read_state_list(x, reinterpret_cast<STATE**>(out), &n);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a new pair, because the writing side is shut down below.
    Link link;
    ASSERT_EQ(c.write(link.writer), 0);
    ASSERT_EQ(XDR_flush(link.writer), 0);
    // The writer's own output is taken off the wire and framed again, so the items are genuine and
    // only the framing is wrong.
    const Bytes items = link.next_record();
    const Bytes fragment = Wire().i32(int64_t(items.size())).append(items);  // no last-fragment bit
    ASSERT_EQ(send(link.fd[0], fragment.data(), fragment.size(), 0), ssize_t(fragment.size()));
    // The reader looking for the next fragment now meets the end of the stream instead of waiting
    // for more bytes.
    shutdown(link.fd[0], SHUT_WR);
    void* out = nullptr;
    // All the items arrive and only the end of the record is missing, so a reader may already have
    // filled its block when the failure shows.
    EXPECT_NE(c.read(link.reader, &out), 0);
    EXPECT_EQ(out, nullptr);
    // Frees nothing when the check above holds, and releases the block when it does not.
    free(out);
  }
}

TEST(XdrChannelRecords, ColumnDefinitionsCurrentAndOld) {
  column_def columns[2] = {};
  set(columns[0].name, "ID");
  columns[0].column_type = 2;
  columns[0].size = 4;
  // A value other than 3, so the 3 read back from the old form at the end cannot have come from
  // here.
  columns[0].rowid_type = 1;
  set(columns[1].name, "NAME");
  columns[1].column_type = 5;
  columns[1].size = 32;
  columns[1].decimal_digits = -1;
  columns[1].nullable = 1;
  columns[1].rowid_type = 3;
  Link link;
  // Two records, the current form with both columns and then the old form with the first one only.
  ASSERT_EQ(XDR_write_column_def(link.writer, 2, columns, 0), 0);
  ASSERT_EQ(XDR_write_column_def(link.writer, 1, columns, 1), 0);
  ASSERT_EQ(XDR_flush(link.writer), 0);
  // For each column: name, type, size, decimal digits, nullable, row-id type. The -1 of the second
  // column checks that the sign survives.
  EXPECT_EQ(link.next_record(), Wire()
                                    .i32(2)
                                    .str("ID")
                                    .i32(2)
                                    .i32(4)
                                    .i32(0)
                                    .i32(0)
                                    .i32(1)
                                    .str("NAME")
                                    .i32(5)
                                    .i32(32)
                                    .i32(-1)
                                    .i32(1)
                                    .i32(3)
                                    .bytes());
  Wire old;
  old.i32(1);
  // Every character takes a full four-byte item, so the name fills 128 bytes whatever its length;
  // "ID" is 73, 68 and thirty zeros.
  for (int i = 0; i < 32; ++i) old.i32(columns[0].name[i]);  // the name as 32 characters
  // Type, size, decimal digits and nullable; the record ends without a row-id type.
  old.i32(2).i32(4).i32(0).i32(0);
  Bytes old_bytes = link.next_record();
  EXPECT_EQ(old_bytes, old.bytes());

  link.send_record(old_bytes);
  int16_t count = 0;
  column_def* read = nullptr;
  ASSERT_EQ(XDR_read_column_def(link.reader, &count, &read, 1), 0);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(read[0].name, "ID");
  EXPECT_EQ(read[0].rowid_type, 3);  // the old form has none: not a row-id column
  free(read);
}

TEST(XdrChannelRecords, ListenerConfigurationFallsBackToOlderForms) {
  GV_INSTANCE_CONFIG config{};
  config.connections = 48;
  config.statelocks = 9;
  config.maxtimediff = 300;
  set(config.home_dir, "/opt/gvb");
  config.readonly = 1;
  Link link;
  // Nothing here detects the form: each record is read by the reader for its own form, in the
  // order sent.
  link.send_record(xdr_bytes(xdr_GV_INSTANCE_CONFIG_OLD, config));
  link.send_record(xdr_bytes(xdr_GV_INSTANCE_CONFIG, config));
  GV_INSTANCE_CONFIG back{};
  // Set to a value the old record does not carry, so the 0 below shows that the reader cleared it.
  back.statelocks = 5;
  ASSERT_EQ(XDR_read_gv_instance_config_old(link.reader, &back), 0);
  EXPECT_EQ(back.connections, 48);
  EXPECT_EQ(back.statelocks, 0);
  EXPECT_EQ(back.maxtimediff, 300);
  ASSERT_EQ(XDR_read_gv_instance_config(link.reader, &back), 0);
  EXPECT_EQ(back.statelocks, 9);
  EXPECT_EQ(back.readonly, 1);
}

TEST(XdrChannelRecords, CatalogueListsRoundTrip) {
  Link link;
  REGISTRATION regs[3] = {};
  for (int i = 0; i < 3; ++i) {
    regs[i].registration_id = i + 1;
    set(regs[i].table_name, ("T" + std::to_string(i)).c_str());
  }
  // The last value of the second lock is its mode; -1 checks that a negative one survives.
  GV_OBJECT_LOCK locks[2] = {{0, 1, "a", 2, 3, 4, 5}, {0, 6, "b", 7, 8, 9, -1}};
  ASSERT_EQ(XDR_write_registration_list(link.writer, regs, 3), 0);
  ASSERT_EQ(XDR_write_object_lock_list(link.writer, locks, 2), 0);
  // A count of 0 is a valid list and makes a record too, which the last read below picks up.
  ASSERT_EQ(XDR_write_registration_list(link.writer, regs, 0), 0);
  ASSERT_EQ(XDR_flush(link.writer), 0);

  REGISTRATION* read = nullptr;
  int32_t count = 0;
  ASSERT_EQ(XDR_read_registration_list(link.reader, &read, &count), 0);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(read[2].table_name, "T2");
  free(read);
  GV_OBJECT_LOCK* read_locks = nullptr;
  ASSERT_EQ(XDR_read_object_lock_list(link.reader, &read_locks, &count), 0);
  ASSERT_EQ(count, 2);
  // The last member of the last lock, so any item read out of step before it would show here.
  EXPECT_EQ(read_locks[1].lock_mode, -1);
  free(read_locks);
  ASSERT_EQ(XDR_read_registration_list(link.reader, &read, &count), 0);
  EXPECT_EQ(count, 0);
  // read held an address already freed, so the reader of an empty list must have stored a new
  // value, or this would free the same block twice.
  free(read);
}

TEST(XdrChannelRecords, FilterArraySplitsAtEachShapeFiltersReference) {
  GmShape* shape = nullptr;
  ASSERT_EQ(GmShapeCreate(nullptr, &shape), 0);
  ASSERT_EQ(GmsShapeAllocate(shape, 1, 0, 0), 0);
  shape->numofpts = 1;
  shape->entity = GM_POINT;
  shape->pts[0] = {5, 6};
  // The shape's own reference is what makes the writer split the array into several records.
  ASSERT_EQ(GmCoordRefCreate(&shape->coordref), 0);
  shape->coordref->xyunits = 100;
  GVS_SEARCH_FILTER filters[2] = {};
  set(filters[0].table, "GVB.ROADS");
  set(filters[0].column, "SHAPE");
  filters[0].filter_type = GV_SHAPE_FILTER;
  filters[0].shape = shape;
  filters[0].method = SM_CBM;
  filters[0].truth = 1;
  char relation[] = "T********";
  // Differs from the compiled text only in the case of its first letter, enough to tell which of
  // the two was sent.
  char callers[] = "t********";
  filters[0].relation_text = callers;  // the caller's text stays home; the compiled one travels
  filters[0].compiled_relation = relation;
  set(filters[1].table, "GVB.PARCELS");
  set(filters[1].column, "SHAPE");
  filters[1].filter_type = GV_ID_FILTER;
  filters[1].fid = 77;
  set(filters[1].id_table, "GVB.ROADS");
  filters[1].method = SM_ENVP;

  Link link;
  ASSERT_EQ(XDR_write_filter_array(link.writer, 2, filters, 0), 0);
  ASSERT_EQ(XDR_flush(link.writer), 0);
  Bytes first = link.next_record();
  Bytes second = link.next_record();
  Bytes third = link.next_record();
  Bytes feature = encode(xdr_FEATURE_HEADER_routine, *shape);
  // The first record stops after the shape's single point, in the middle of the first filter.
  EXPECT_EQ(first, Wire().i32(2).str("GVB.ROADS").str("SHAPE").i32(1).append(feature).i32(5).i32(6).bytes());
  EXPECT_EQ(second, xdr_bytes(xdr_COORDREF, *shape->coordref));
  // The rest of the first filter (method, truth, relation) comes here, followed by the whole
  // second filter. That one has no relation text and ends after its method and truth, both 0.
  EXPECT_EQ(third, Wire()
                       .i32(16)
                       .i32(1)
                       .str("T********")
                       .str("GVB.PARCELS")
                       .str("SHAPE")
                       .i32(2)
                       .i32(77)
                       .str("GVB.ROADS")
                       .i32(0)
                       .i32(0)
                       .bytes());

  // One read of the array consumes all three records, so they are sent back in the same order.
  for (const Bytes& r : {first, second, third}) link.send_record(r);
  int16_t count = 0;
  GVS_SEARCH_FILTER* read = nullptr;
  ASSERT_EQ(XDR_read_filter_array(link.reader, &count, &read, 0), 0);
  ASSERT_EQ(count, 2);
  ASSERT_NE(read[0].shape, nullptr);
  EXPECT_EQ(read[0].shape->pts[0].y, 6);
  EXPECT_EQ(read[0].shape->coordref->xyunits, 100);
  // The reader stores in relation_text what the writer took from compiled_relation.
  EXPECT_STREQ(read[0].relation_text, "T********");
  EXPECT_EQ(read[1].fid, 77);
  EXPECT_STREQ(read[1].id_table, "GVB.ROADS");
  // The shape was made for this filter and is not part of the array's block.
  GmShapeFree(read[0].shape);
  free(read);

  // A filter kind other than 1 or 2 is refused; the next record still reads.
  link.send_record(Wire().i32(1).str("T").str("S").i32(3).bytes());
  link.send_record(Wire().i32(4).bytes());
  EXPECT_EQ(XDR_read_filter_array(link.reader, &count, &read, 0), -1);
  // Null again written by the refusing call, since read held the array freed above.
  EXPECT_EQ(read, nullptr);
  int32_t next = 0;
  ASSERT_EQ(XDR_read_long(link.reader, &next), 0);
  EXPECT_EQ(next, 4);
  GmShapeFree(shape);
}

}  // namespace
