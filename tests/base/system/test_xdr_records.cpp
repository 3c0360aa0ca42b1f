// Release, layer, catalogue, statistics, lock and instance records on the wire.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/system/test_xdr_wire.h"
#include "system/xdr_records.h"

namespace {

// Encodes filled records with their xdr_ functions and compares the result with wire images built
// item by item, so that a change in field order, width or string form shows up as a byte
// difference. Decoding runs the other way, often into a record filled beforehand with marker
// values, to tell fields that were set, cleared or left alone. The sample_ functions supply
// records, and layer_30_bytes and registration_bytes the matching images; a sample and its image
// have to be changed together. The later tests cover field bounds, missing terminators and
// truncated input.
LAYER sample_layer() {
  LAYER ly{};
  // The tag has no item in the expected image. A decoded layer that started out zeroed therefore
  // keeps 0 here.
  ly.tag = 0x11111111;
  ly.layer_id = 7;
  set(ly.description, "roads");
  ly.grid_size1 = 100;
  ly.grid_size2 = 300;
  ly.grid_size3 = 0;
  ly.extent = {1.5, -2.5, 1000.25, 2000.75};
  ly.layer_config = GVB_LAYER_HAS_Z | 0x4;
  set(ly.database_name, "gisdb");
  set(ly.owner, "GVB");
  set(ly.table_name, "ROADS");
  set(ly.spatial_column, "SHAPE");
  ly.creation_date = 946684800;
  ly.privileges = 15;
  set(ly.config_keyword, "DEFAULTS");
  ly.optimal_array_size = 100;
  ly.stats_date = 946771200;
  // This value lies above the signed 32-bit range, so it also checks that the id comes back
  // unsigned and not as -2.
  ly.minimum_id = 0xFFFFFFFEu;
  ly.layer_mask = 3;
  ly.base_layer_id = 9;
  return ly;
}

// Wire order of a layer: the table name travels before the owner.
Bytes layer_30_bytes() {
  return Wire()
      .i32(7)
      .str("roads")
      .f64(100)
      .f64(300)
      .f64(0)
      .env(1.5, -2.5, 1000.25, 2000.75)
      .i32(0x10004)
      .str("gisdb")
      .str("ROADS")
      .str("GVB")
      .str("SHAPE")
      .i32(946684800)
      .i32(15)
      .str("DEFAULTS")
      .i32(100)
      .i32(946771200)
      .i32(0xFFFFFFFE);
}

REGISTRATION sample_registration() {
  REGISTRATION r{};
  r.registration_id = 12;
  set(r.database_name, "gisdb");
  set(r.owner, "ALICE");
  set(r.table_name, "PARCELS");
  set(r.rowid_column, "OBJECTID");
  set(r.description, "parcel table");
  set(r.config_keyword, "DEFAULTS");
  r.object_flags = 0x21;
  // 3000000000 does not fit a signed 32-bit int, so the date has to travel as an unsigned value.
  r.registration_date = 3000000000u;
  r.privileges = 7;
  r.minimum_id = 1;
  set(r.imv_view_name, "PARCELS_MV");
  return r;
}

// As with a layer, the table name goes out before the owner, although the sample sets them the
// other way round. The log file test appends these same bytes for its nested registration.
Bytes registration_bytes() {
  return Wire()
      .i32(12)
      .str("gisdb")
      .str("PARCELS")
      .str("ALICE")
      .str("OBJECTID")
      .str("parcel table")
      .str("DEFAULTS")
      .i32(0x21)
      .i32(3000000000u)
      .i32(7)
      .i32(1)
      .str("PARCELS_MV");
}

GV_INSTANCE_CONFIG sample_config() {
  GV_INSTANCE_CONFIG c{};
  // Walking from the first field with a pointer relies on the 27 values being int32_t members that
  // lie next to each other. Item n, counted from 1, gets 99 + n, so each value tells which field
  // it came from.
  int32_t* numbers = &c.connections;  // the 27 leading values, in record order
  for (int i = 0; i < 27; ++i) numbers[i] = 100 + i;
  set(c.home_dir, "/opt/gvb");
  set(c.log_dir, "UNUSED");
  set(c.tmp_dir, "/tmp");
  c.dbms_id = GVB_DBMS_ID_DB2;
  c.dbms_properties = 0x55;
  c.connected_servers = 4;
  c.statecaching = 1;
  c.tcpkeepalive = 0;
  c.readonly = 1;
  return c;
}

// Major number 3 sends the description as a fixed run of 64 ints, while major number 8 sends it as
// an ordinary counted string. The decoder has to read the major number first to know which form
// follows.
TEST(XdrRecords, ReleaseDescriptionFormFollowsTheMajorNumber) {
  RELEASE old{};
  old.major = 3;
  old.minor = 0;
  old.bug = 2;
  set(old.desc, "GVB 3.0.2");
  old.protocol_release = 3020;
  Wire expected;
  expected.i32(3).i32(0).i32(2);
  for (int i = 0; i < 64; ++i) expected.i32(old.desc[i]);  // one XDR int per character
  expected.i32(3020);
  Bytes bytes = encode(xdr_RELEASE, old);
  // Three ints make 12 bytes, the 64 characters at four bytes each make 256, and the protocol
  // release adds 4.
  EXPECT_EQ(bytes.size(), 12u + 256u + 4u);
  EXPECT_EQ(bytes, expected.bytes());

  RELEASE back;
  // With no zero byte in the record beforehand, a terminator found after decoding must have been
  // put there by the decoder.
  memset(&back, 'z', sizeof back);
  ASSERT_TRUE(decode(xdr_RELEASE, bytes, back));
  EXPECT_STREQ(back.desc, "GVB 3.0.2");
  EXPECT_EQ(back.desc[64], '\0');  // terminated even when all 64 characters are used

  RELEASE current{};
  current.major = 8;
  current.minor = 1;
  current.bug = 1;
  set(current.desc, "DB2 v8.1.0");
  current.protocol_release = GVB_PROTOCOL_RELEASE;
  EXPECT_EQ(encode(xdr_RELEASE, current), Wire().i32(8).i32(1).i32(1).str("DB2 v8.1.0").i32(81100).bytes());

  // The 96-character field holds 95 characters and its terminator.
  EXPECT_TRUE(decode(xdr_RELEASE, Wire().i32(8).i32(0).i32(0).str(std::string(95, 'r')).i32(1), back));
  EXPECT_FALSE(decode(xdr_RELEASE, Wire().i32(8).i32(0).i32(0).str(std::string(96, 'r')).i32(1), back));
}

TEST(XdrRecords, LayerCurrentAndOldForms) {
  LAYER ly = sample_layer();
  Bytes old_form = layer_30_bytes();
  EXPECT_EQ(encode(xdr_LAYER_30, ly), old_form);
  // The current form is the older one with two ints added at its end: the layer mask, 3, and the
  // base layer id, 9.
  EXPECT_EQ(encode(xdr_LAYER, ly), Wire().append(old_form).i32(3).i32(9).bytes());

  LAYER back{};
  ASSERT_TRUE(decode(xdr_LAYER, encode(xdr_LAYER, ly), back));
  EXPECT_STREQ(back.table_name, "ROADS");
  EXPECT_STREQ(back.owner, "GVB");
  EXPECT_EQ(back.minimum_id, 0xFFFFFFFEu);
  EXPECT_EQ(back.extent.maxy, 2000.75);
  EXPECT_EQ(back.base_layer_id, 9);
  EXPECT_EQ(back.tag, 0);  // never on the wire

  // The older form keeps whatever mask and base layer id the record held.
  LAYER kept{};
  // 42 and 43 differ from the sample's 3 and 9 and from zero, so both overwriting and clearing
  // these fields would be noticed.
  kept.layer_mask = 42;
  kept.base_layer_id = 43;
  ASSERT_TRUE(decode(xdr_LAYER_30, old_form, kept));
  EXPECT_EQ(kept.layer_id, 7);
  EXPECT_EQ(kept.layer_mask, 42);
  EXPECT_EQ(kept.base_layer_id, 43);
}

TEST(XdrRecords, RegistrationAndLogFile) {
  REGISTRATION reg = sample_registration();
  EXPECT_EQ(encode(xdr_REGISTRATION, reg), registration_bytes());

  LOGFILE lf{};
  set(lf.logfile_name, "LOG_1");
  set(lf.target_table, "ALICE.PARCELS");
  set(lf.target_column, "SHAPE");
  lf.logfile_id = 5;
  lf.logfile_data_id = 6;
  lf.flags = 2;
  lf.session_tag = 0x80000001u;
  lf.target_registration_id = 12;
  lf.logfile_registration_id = 13;
  // The registration is embedded in the log file record and travels last, in the same form as when
  // it is sent alone.
  lf.registration = reg;
  Bytes expected = Wire()
                       .str("LOG_1")
                       .str("ALICE.PARCELS")
                       .str("SHAPE")
                       .i32(5)
                       .i32(6)
                       .i32(2)
                       .i32(0x80000001u)
                       .i32(12)
                       .i32(13)
                       .append(registration_bytes());
  EXPECT_EQ(encode(xdr_LOGFILE, lf), expected);
  LOGFILE back{};
  ASSERT_TRUE(decode(xdr_LOGFILE, expected, back));
  EXPECT_EQ(back.logfile_registration_id, 13);
  EXPECT_STREQ(back.registration.imv_view_name, "PARCELS_MV");
}

TEST(XdrRecords, VersionStateAndObjectLock) {
  VERSION v{};
  set(v.version_name, "DEFAULT");
  set(v.version_owner, "GVB");
  v.version_id = 1;
  v.access = GVB_VERSION_ACCESS_PUBLIC;
  v.state_id = 44;
  set(v.description, "the default");
  set(v.parent_name, "");
  set(v.parent_owner, "");
  // A negative id shows that the field is signed on the wire; the empty parent names before it
  // still take a length word each.
  v.parent_version_id = -1;
  v.creation_time = 1234;
  EXPECT_EQ(encode(xdr_VERSION, v), Wire()
                                        .str("DEFAULT")
                                        .str("GVB")
                                        .i32(1)
                                        .i32(1)
                                        .i32(44)
                                        .str("the default")
                                        .str("")
                                        .str("")
                                        .i32(-1)
                                        .i32(1234)
                                        .bytes());

  STATE s{};
  s.state_id = 44;
  set(s.owner, "GVB");
  s.creation_time = 10;
  s.closing_time = 0;
  s.lineage_length = 3;
  EXPECT_EQ(encode(xdr_STATE, s), Wire().i32(44).str("GVB").i32(10).i32(0).i32(3).bytes());

  GV_OBJECT_LOCK lock{};
  lock.pid = 300;
  set(lock.owner, "BOB");
  lock.object_id = 8;
  lock.object_type = 2;
  lock.application_id = 1;
  lock.lock_mode = -2;  // a short travels sign-extended
  Bytes lock_bytes = Wire().i32(300).str("BOB").i32(8).i32(2).i32(1).i32(-2);
  EXPECT_EQ(encode(xdr_GV_OBJECT_LOCK, lock), lock_bytes);
  GV_OBJECT_LOCK back{};
  ASSERT_TRUE(decode(xdr_GV_OBJECT_LOCK, lock_bytes, back));
  EXPECT_EQ(back.lock_mode, -2);
}

TEST(XdrRecords, RasterColumnDatabaseNameAlwaysTakes32Bytes) {
  RASTERCOLUMN rc{};
  rc.rastercolumn_id = 2;
  set(rc.description, "");
  set(rc.owner, "GVB");
  set(rc.table_name, "IMAGES");
  set(rc.raster_column, "IMG");
  rc.srid = 4326;
  rc.rastercolumn_mask = 0x100;
  // The items after the database name stay the same for the cases below, so that only the encoding
  // of the name varies.
  Bytes tail = Wire().str("GVB").str("IMAGES").str("IMG").i32(0).i32(0).str("").i32(0).i32(4326).i32(0x100);

  for (const char* name : {"", "gisdb"}) {
    set(rc.database_name, name);
    // The expected field is zeroed first, so the bytes after the name are zeros. For \"gisdb\" the
    // wire carries length 32, five letters and 27 zero bytes, and the decoder still ends up with
    // the five-letter string.
    char field[32] = {};
    strcpy(field, name);
    Bytes expected = Wire().i32(2).str("").i32(32).opaque(field, 32).append(tail);
    EXPECT_EQ(encode(xdr_RASTERCOLUMN, rc), expected) << name;
    RASTERCOLUMN back{};
    ASSERT_TRUE(decode(xdr_RASTERCOLUMN, expected, back)) << name;
    EXPECT_STREQ(back.database_name, name);
    EXPECT_EQ(back.srid, 4326);
  }

  // A peer may send the name as an ordinary shorter string; 32 characters without a
  // terminator leave none for it and are refused.
  RASTERCOLUMN back{};
  EXPECT_TRUE(decode(xdr_RASTERCOLUMN, Wire().i32(2).str("").str("db").append(tail), back));
  EXPECT_STREQ(back.database_name, "db");
  EXPECT_FALSE(decode(xdr_RASTERCOLUMN, Wire().i32(2).str("").str(std::string(32, 'd')).append(tail), back));
  EXPECT_FALSE(decode(xdr_RASTERCOLUMN, Wire().i32(2).str("").str(std::string(33, 'd')).append(tail), back));
}

TEST(XdrRecords, DecodedRasterBandHoldsNoStalePointers) {
  RASTERBAND band{};
  band.rasterband_id = 1;
  band.band_types = (1 << 10) | (64 << 16);
  band.block_origin_x = 0.5;
  set(band.band_name, "red");
  Bytes bytes = encode(xdr_RASTERBAND, band);
  ASSERT_FALSE(bytes.empty());

  RASTERBAND reused{};
  // These addresses point at nothing usable. Decoding has to replace them with null without
  // following or freeing them, and has to reset the loaded mask along with them.
  reused.stats = reinterpret_cast<rasterband_stats*>(0x1234);
  reused.colormap = reinterpret_cast<rasterband_colormap*>(0x5678);
  reused.loaded_mask = 3;
  ASSERT_TRUE(decode(xdr_RASTERBAND, bytes, reused));
  EXPECT_EQ(reused.stats, nullptr);
  EXPECT_EQ(reused.colormap, nullptr);
  EXPECT_EQ(reused.loaded_mask, 0);
  EXPECT_EQ(reused.band_types, band.band_types);
  EXPECT_STREQ(reused.band_name, "red");
}

TEST(XdrRecords, IndexStatisticsAlwaysCarryThreeGridLevels) {
  S_INDEX_STATS s{};
  set(s.table_name, "T");
  set(s.spatial_column, "S");
  s.num_levels = 1;
  // One count per level is marked with 1, 2 or 3. It is the last of the level's thirteen ints,
  // which is why twelve zeros come before it in the expected image. All three levels are sent
  // although num_levels says 1.
  for (int level = 0; level < 3; ++level) s.grid[level].group_counts[7] = level + 1;
  Wire expected;
  expected.str("T").str("S").i32(1);
  for (int level = 0; level < 3; ++level) {
    for (int i = 0; i < 12; ++i) expected.i32(0);
    expected.i32(level + 1);
  }
  EXPECT_EQ(encode(xdr_S_INDEX_STATS, s), expected.bytes());
}

TEST(XdrRecords, InstanceConfigForms) {
  GV_INSTANCE_CONFIG c = sample_config();
  Wire base;
  for (int i = 0; i < 27; ++i) base.i32(100 + i);
  // The 8 after the three strings is the DBMS id set in the sample.
  base.str("/opt/gvb").str("UNUSED").str("/tmp").i32(8);
  base.i32(4).i32(0x55);  // servers before the property word
  base.i32(1).i32(0);
  EXPECT_EQ(encode(xdr_GV_INSTANCE_CONFIG_BASE, c), base.bytes());
  // The full form is the base form followed by one more int, the readonly flag.
  EXPECT_EQ(encode(xdr_GV_INSTANCE_CONFIG, c), Wire().append(base).i32(1).bytes());

  // Older form: items 1-2, 6-16, 18, 21-23, 25-27, then the strings, DBMS id and servers.
  Wire old;
  // Twenty of the 27 numbers are sent; items 3, 4, 5, 17, 19, 20 and 24 are left out. Item numbers
  // start at 1, so item 18 carries 117.
  for (int item : {1, 2, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 21, 22, 23, 25, 26, 27})
    old.i32(100 + item - 1);
  old.str("/opt/gvb").str("UNUSED").str("/tmp").i32(8).i32(4);
  EXPECT_EQ(encode(xdr_GV_INSTANCE_CONFIG_OLD, c), old.bytes());

  GV_INSTANCE_CONFIG back;
  memset(&back, 0, sizeof back);
  int32_t* numbers = &back.connections;
  // The marker -7 is neither zero nor a value on the wire. After decoding, a left-out field shows
  // 0 if the decoder cleared it and -7 if it left it alone, and the checks below pin down which
  // field does which.
  for (int i = 0; i < 27; ++i) numbers[i] = -7;
  back.dbms_properties = back.statecaching = back.tcpkeepalive = back.readonly = -7;
  ASSERT_TRUE(decode(xdr_GV_INSTANCE_CONFIG_OLD, old.bytes(), back));
  EXPECT_EQ(back.statelocks, 0);
  EXPECT_EQ(back.maxtablelocks, 0);
  EXPECT_EQ(back.streampoolsize, 0);
  EXPECT_EQ(back.registrations, 0);
  EXPECT_EQ(back.dbms_properties, 0);
  EXPECT_EQ(back.statecaching, 0);
  for (int32_t kept : {back.objectlocks, back.rastercolumns, back.rasterbufsize, back.tcpkeepalive,
                       back.readonly})
    EXPECT_EQ(kept, -7);
  // This is item 27, the last number in the old form, so a slip anywhere in the list of items
  // would give it a wrong value.
  EXPECT_EQ(back.maxtimediff, 126);
  EXPECT_EQ(back.connected_servers, 4);
  EXPECT_STREQ(back.home_dir, "/opt/gvb");
}

TEST(XdrRecords, InstanceStatusAndLockRecords) {
  GV_INSTANCE_STATUS status{};
  // The status record begins with a nested release, whose major number 8 selects the counted
  // string form for the description.
  status.release = {8, 1, 1, "PostgreSQL 15", GVB_PROTOCOL_RELEASE};
  status.connected_servers = 3;
  status.listener_state = GVB_LISTENER_ACCEPTING;
  EXPECT_EQ(encode(xdr_GV_INSTANCE_STATUS, status),
            Wire().i32(8).i32(1).i32(1).str("PostgreSQL 15").i32(81100).i32(3).i32(1).bytes());

  // The 16-bit field sits in the middle of the area lock and at the end of the others.
  GV_INSTANCE_LOCK area{77, -1, 2};
  EXPECT_EQ(encode(xdr_GV_INSTANCE_LOCK, area), Wire().i32(77).i32(-1).i32(2).bytes());
  GV_INSTANCE_STATE_LOCK state{77, 5, 3};
  EXPECT_EQ(encode(xdr_GV_INSTANCE_STATE_LOCK, state), Wire().i32(77).i32(5).i32(3).bytes());
  GV_INSTANCE_LOCK back{};
  // 0xFFFF8000 is -32768 sign-extended to four bytes, the lowest value that the 16-bit layer
  // number can hold.
  ASSERT_TRUE(decode(xdr_GV_INSTANCE_LOCK, Wire().i32(1).i32(0xFFFF8000).i32(4), back));
  EXPECT_EQ(back.layer_number, -32768);
  EXPECT_EQ(back.lock_type, 4);
}

TEST(XdrRecords, InstanceUserNamesKeepWithinTheirFields) {
  // Only the length of the host name varies. The user name after it is the neighbour that an
  // overrun would damage first.
  auto user_bytes = [](size_t name_length) {
    return Wire().i32(300).i32(1).i32(99).str("Linux").str(std::string(name_length, 'h')).str("alice").bytes();
  };
  GV_INSTANCE_USER u;
  // Without zeros in the record, the host name of 32 characters reads back correctly only if the
  // decoder writes the terminator in byte 33.
  memset(&u, '#', sizeof u);
  ASSERT_TRUE(decode(xdr_GV_INSTANCE_USER, user_bytes(32), u));
  EXPECT_EQ(std::string(u.host_name), std::string(32, 'h'));
  EXPECT_STREQ(u.user_name, "alice");
  EXPECT_FALSE(decode(xdr_GV_INSTANCE_USER, user_bytes(33), u));   // wire bound is 512,
  EXPECT_FALSE(decode(xdr_GV_INSTANCE_USER, user_bytes(512), u));  // the field holds 33
  EXPECT_STREQ(u.user_name, "alice");  // the field after the host name is untouched
}

TEST(XdrRecords, FieldBoundsOnDecoding) {
  // A field of n bytes takes n - 1 characters, never more than the wire bound.
  struct Case {
    // Each case names a field, gives the longest text it takes, builds an image with a text of n
    // characters and decodes such an image into a fresh record.
    const char* field;
    size_t longest;
    std::function<Bytes(size_t)> bytes;
    std::function<bool(const Bytes&)> decodes;
  };
  auto metadata = [](size_t value_length, size_t description_length) {
    return Wire()
        .i32(1)
        .str("OBJ")
        .str("OWNER")
        .i32(1)
        .str("CLASS")
        .str("PROP")
        .str(std::string(value_length, 'v'))
        .str(std::string(description_length, 'd'))
        .i32(0)
        .bytes();
  };
  auto decodes_metadata = [](const Bytes& b) {
    METADATA m{};
    return decode(xdr_METADATA, b, m);
  };
  // The limit is the smaller of the field size less one and the wire bound. The metadata value
  // gives min(254, 255) = 254, its description min(64, 64) = 64, the lock user min(35, 36) = 35
  // and the message text min(511, 512) = 511.
  const Case cases[] = {
      {"metadata value (255 bytes, bound 255)", 254, [&](size_t n) { return metadata(n, 0); },
       decodes_metadata},
      {"metadata description (65 bytes, bound 64)", 64, [&](size_t n) { return metadata(0, n); },
       decodes_metadata},
      {"layer lock user (36 bytes, bound 36)", 35,
       [](size_t n) { return Wire().str(std::string(n, 'u')).i32(1).env(0, 0, 1, 1).bytes(); },
       [](const Bytes& b) {
         GV_LAYER_LOCKS l{};
         return decode(xdr_GV_LAYER_LOCKS, b, l);
       }},
      {"message text (512 bytes, bound 512)", 511,
       [](size_t n) { return Wire().i32(-1).str(std::string(n, 'm')).bytes(); },
       [](const Bytes& b) {
         MESSAGE m{};
         return decode(xdr_MESSAGE, b, m);
       }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.decodes(c.bytes(c.longest))) << c.field;
    // One character more has to be refused and not cut short, since a shortened text would pass
    // for a valid one.
    EXPECT_FALSE(c.decodes(c.bytes(c.longest + 1))) << c.field;
  }
}

TEST(XdrRecords, UnterminatedFieldIsSentOnlyAsFarAsAPeerCanHoldIt) {
  RASTER r{};
  r.raster_id = 1;
  r.rastercolumn_id = 2;
  // The encoder has to stop by the size of the field, as there is no zero byte to find. It sends
  // 63 characters, which leaves the receiver's field room for a terminator.
  memset(r.description, 'x', sizeof r.description);  // no terminator
  Bytes bytes = encode(xdr_RASTER, r);
  EXPECT_EQ(bytes, Wire().i32(1).i32(2).str(std::string(63, 'x')).bytes());
  RASTER back{};
  EXPECT_TRUE(decode(xdr_RASTER, bytes, back));

  // Characters that stop short still leave the field terminated.
  memset(back.description, 'z', sizeof back.description);
  // The length word announces 10 characters but only three follow, so decoding fails in the middle
  // of the text.
  Bytes cut = Wire().i32(1).i32(2).i32(10).bytes();
  cut.insert(cut.end(), {'a', 'b', 'c'});
  EXPECT_FALSE(decode(xdr_RASTER, cut, back));
  // strnlen returns the full size when it finds no zero byte, so a smaller result proves that the
  // field is terminated.
  EXPECT_LT(strnlen(back.description, sizeof back.description), sizeof back.description);
}

TEST(XdrRecords, EveryTruncatedRecordFails) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<bool(const Bytes&)> decodes;
  };
  LAYER ly = sample_layer();
  REGISTRATION reg = sample_registration();
  GV_INSTANCE_CONFIG config = sample_config();
  // Major number 3 picks the long release form, which gives 272 bytes and therefore 68 places to
  // cut.
  RELEASE rel{3, 1, 0, "old", 3020};
  const Case cases[] = {
      {"layer", encode(xdr_LAYER, ly), [](const Bytes& b) { LAYER r{}; return bool(decode(xdr_LAYER, b, r)); }},
      {"registration", encode(xdr_REGISTRATION, reg),
       [](const Bytes& b) { REGISTRATION r{}; return bool(decode(xdr_REGISTRATION, b, r)); }},
      {"config", encode(xdr_GV_INSTANCE_CONFIG, config),
       [](const Bytes& b) { GV_INSTANCE_CONFIG r{}; return bool(decode(xdr_GV_INSTANCE_CONFIG, b, r)); }},
      {"release", encode(xdr_RELEASE, rel),
       [](const Bytes& b) { RELEASE r{}; return bool(decode(xdr_RELEASE, b, r)); }},
  };
  for (const Case& c : cases) {
    // The whole image has to decode first; otherwise the failures of the shortened ones would
    // prove nothing.
    ASSERT_TRUE(c.decodes(c.bytes)) << c.name;
    // XDR items take multiples of four bytes, so this step tries each item boundary as well as
    // places inside longer strings, from an empty image to one lacking only its last four bytes.
    for (size_t cut = 0; cut < c.bytes.size(); cut += 4)
      EXPECT_FALSE(c.decodes(Bytes(c.bytes.begin(), c.bytes.begin() + cut))) << c.name << " " << cut;
  }
}

}  // namespace
