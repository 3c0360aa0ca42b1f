// Native record images: every record's bytes at their fixed offsets, the old-protocol forms,
// and the words a reader keeps, clears or learns from.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "system/gvb_records_image.h"
#include "system/gvb_status.h"
#include "base/system/test_xdr_wire.h"

namespace {

// An expected image: zero bytes with little-endian fields put at their offsets.
class Img {
 public:
  // Starting from zeros makes the gaps between fields part of the expectation: a writer that
  // leaves padding unset does not match.
  explicit Img(size_t size) : b_(size, 0) {}
  // Takes the low 32 bits of a 64-bit value, so signed and large unsigned fields share one helper:
  // -1 gives FF FF FF FF and 3000000000 gives 00 5E D0 B2. An offset beyond the image throws from
  // at().
  Img& i32(size_t at, int64_t v) {
    for (int i = 0; i < 4; ++i) b_.at(at + i) = uint8_t(uint64_t(v) >> (8 * i));
    return *this;
  }
  // Works on the two's complement bits, so -2 is stored as FE FF.
  Img& i16(size_t at, int v) {
    b_.at(at) = uint8_t(v);
    b_.at(at + 1) = uint8_t(unsigned(v) >> 8);
    return *this;
  }
  // The low half of the IEEE bits goes first: 0.5 is 0x3FE0000000000000, so only the last two of
  // its eight bytes, E0 3F, are not zero.
  Img& f64(size_t at, double v) {
    uint64_t bits = std::bit_cast<uint64_t>(v);
    return i32(at, uint32_t(bits)).i32(at + 4, uint32_t(bits >> 32));
  }
  Img& env(size_t at, double a, double b, double c, double d) {
    return f64(at, a).f64(at + 8, b).f64(at + 16, c).f64(at + 24, d);
  }
  // Writes no terminator; the zeros already in the image serve as one and as the rest of the
  // field.
  Img& str(size_t at, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) b_.at(at + i) = uint8_t(s[i]);
    return *this;
  }
  const Bytes& bytes() const { return b_; }

 private:
  Bytes b_;
};

template <typename Rec>
Bytes image_of(int (*write)(const Rec*, unsigned char*), const Rec& rec, size_t size) {
  // The filler has two uses. The eight extra bytes show a write past the end, and inside the image
  // any byte the writer skipped stays EE and differs from the expected zero.
  Bytes out(size + 8, 0xEE);  // the writer never goes past its size
  EXPECT_EQ(write(&rec, out.data()), 0);
  EXPECT_EQ(Bytes(out.begin() + size, out.end()), Bytes(8, 0xEE));
  out.resize(size);
  return out;
}

template <typename Rec>
Bytes image_of(int (*write)(const Rec*, unsigned char*, int), const Rec& rec, size_t size, int old_form) {
  // As above, for the writers that know an old form; the size passed in must be the one belonging
  // to old_form.
  Bytes out(size + 8, 0xEE);
  EXPECT_EQ(write(&rec, out.data(), old_form), 0);
  EXPECT_EQ(Bytes(out.begin() + size, out.end()), Bytes(8, 0xEE));
  out.resize(size);
  return out;
}

LAYER sample_layer() {
  // Neighbouring fields get different values, so two fields written at each other's offsets cannot
  // cancel out.
  LAYER l{};
  l.tag = 0x41414141;
  l.layer_id = 7;
  l.extent = {1, 2, 3, 4};
  set(l.description, "roads");
  l.grid_size1 = 100;
  l.grid_size2 = 300;
  l.grid_size3 = 900;
  l.layer_config = 0x10004;
  set(l.database_name, "db");
  set(l.owner, "GVB");
  set(l.table_name, "ROADS");
  set(l.spatial_column, "SHAPE");
  l.creation_date = 11;
  l.privileges = 12;
  set(l.config_keyword, "DEFAULTS");
  l.optimal_array_size = 13;
  l.stats_date = 14;
  l.minimum_id = 15;
  // A made-up address that must not be followed. The image holds the word 1 at offset 440 in its
  // place, never the address.
  l.coordref = reinterpret_cast<GmCoordRef*>(0x1000);
  l.layer_mask = 16;
  l.base_layer_id = 17;
  return l;
}

Img layer_image(size_t size) {
  // Holds the part common to both forms, which ends at 444. The old image rounds this up to 448;
  // the current one adds two words up to 452 and rounds to 456, multiples of 8 in both cases.
  Img img(size);
  img.i32(0, 0x41414141).i32(4, 7).env(8, 1, 2, 3, 4).str(40, "roads").f64(104, 100).f64(112, 300).f64(120, 900);
  img.i32(128, 0x10004).str(132, "db").str(164, "GVB").str(196, "ROADS").str(356, "SHAPE");
  img.i32(388, 11).i32(392, 12).str(396, "DEFAULTS").i32(428, 13).i32(432, 14).i32(436, 15).i32(440, 1);
  return img;
}

TEST(RecordImages, LayerCurrentAndOldForms) {
  LAYER l = sample_layer();
  EXPECT_EQ(image_of(GVB_image_write_layer, l, 456, 0), layer_image(456).i32(444, 16).i32(448, 17).bytes());
  Bytes old_image = image_of(GVB_image_write_layer, l, 448, 1);
  EXPECT_EQ(old_image, layer_image(448).bytes());

  // The reader keeps its own first word and reference; the old form zeroes mask and base.
  LAYER back{};
  back.tag = 99;
  back.coordref = reinterpret_cast<GmCoordRef*>(0x2000);
  // Set to 5 beforehand so that the zeros checked below must come from the reader and not from the
  // initialisation.
  back.layer_mask = back.base_layer_id = 5;
  // The 1 at offset 440 changes neither the return value nor the record's own pointer.
  ASSERT_EQ(GVB_image_read_layer(old_image.data(), &back, 1), 0);
  EXPECT_EQ(back.tag, 99);
  EXPECT_EQ(back.coordref, reinterpret_cast<GmCoordRef*>(0x2000));
  EXPECT_EQ(back.layer_mask, 0);
  EXPECT_EQ(back.base_layer_id, 0);
  EXPECT_STREQ(back.table_name, "ROADS");
  EXPECT_EQ(back.extent.maxy, 4);
}

TEST(RecordImages, CoordRefDescriptionPointerIsNeverTaken) {
  GmCoordRef c{};
  c.tag = 0x1234;
  c.id = 5;
  // The order of this list is the order in the image: entry i lies at 8 + 8 * i, so zunits, entry
  // 6, is at 56 and holds 6.5. The last one ends at 112.
  double* values[13] = {&c.falsex, &c.falsey, &c.xyunits, &c.xyhalfsu, &c.xyround, &c.zoffset, &c.zunits,
                        &c.zhalfsu, &c.zround, &c.moffset, &c.munits, &c.mhalfsu, &c.mround};
  for (int i = 0; i < 13; ++i) *values[i] = i + 0.5;
  char text[] = "GEOGCS";
  c.srtext = text;
  // Six letters and the terminator.
  c.srtext_size = 7;
  c.srid = 4326;
  Img expected(128);
  expected.i32(0, 0x1234).i32(4, 5);
  for (int i = 0; i < 13; ++i) expected.f64(8 + 8 * i, i + 0.5);
  // The word at 116 only says that a description exists. The srid at 120 is what the old form
  // lacks, as that image stops at 120 bytes.
  expected.i32(112, 7).i32(116, 1).i32(120, 4326);
  Bytes image = image_of(GVB_image_write_coordref, c, 128, 0);
  EXPECT_EQ(image, expected.bytes());
  EXPECT_EQ(image_of(GVB_image_write_coordref, c, 120, 1), Bytes(expected.bytes().begin(), expected.bytes().begin() + 120));

  GmCoordRef back{};
  char own[] = "mine";
  back.srtext = own;
  back.srtext_size = 5;
  back.tag = 77;
  // The return value is a set of flags telling the caller what to read next. The record's own text
  // pointer and size stay as they were, so the size in the image does not get paired with a buffer
  // of another length.
  EXPECT_EQ(GVB_image_read_coordref(image.data(), &back, 0), GVB_IMAGE_FOLLOWS_DESCRIPTION);
  EXPECT_EQ(back.srtext, own);
  EXPECT_EQ(back.srtext_size, 5);
  EXPECT_EQ(back.tag, 77u);
  EXPECT_EQ(back.id, 5);
  EXPECT_EQ(back.zunits, 6.5);
  EXPECT_EQ(back.srid, 4326);
  // The result may again be a flag, so the check rules out only negative values. Read as the old
  // form, the srid in the image is ignored and the field cleared.
  ASSERT_GE(GVB_image_read_coordref(image.data(), &back, 1), 0);
  EXPECT_EQ(back.srid, 0);
}

TEST(RecordImages, FeatureHeaderAnnouncesWhatFollows) {
  GmShape s{};
  s.tag = GM_SHAPE_TAG;
  s.header = 3;
  s.fid = 42;
  s.numofpts = 5;
  s.entity = GM_AREA;
  s.envelope = {1, 2, 3, 4};
  s.calc_flags = 7;
  s.header_spare[0] = 8;
  s.header_spare[1] = 9;
  s.header_spare[2] = 10;
  s.area = 2.5;
  s.length = 6.5;
  // Neither array is filled: the image depends only on whether the pointers are set, and their
  // contents are not part of it.
  GmPoint points[5];
  int32_t z[5];
  s.pts = points;
  s.z = z;
  s.capacity = 5;
  Bytes image = image_of(GVB_image_write_feature, s, 96);
  Img expected(96);
  // The entity is a 16-bit field at 16, and the two bytes behind it stay zero so that the envelope
  // starts at 20.
  expected.i32(0, GM_SHAPE_TAG).i32(4, 3).i32(8, 42).i32(12, 5).i16(16, GM_AREA);
  expected.i32(20, 1).i32(24, 2).i32(28, 3).i32(32, 4).i32(36, 7).i32(40, 8).i32(44, 9).i32(48, 10);
  // The words at 72, 76 and 80 say whether points, z values and measures are present, and 84
  // carries the writer's capacity.
  expected.f64(56, 2.5).f64(64, 6.5).i32(72, 1).i32(76, 1).i32(80, 0).i32(84, 5);
  EXPECT_EQ(image, expected.bytes());

  GmShape back{};
  // Points are not announced by a flag, although the word at 72 is set; the caller learns of them
  // from numofpts.
  EXPECT_EQ(GVB_image_read_feature(image.data(), &back), GVB_IMAGE_FOLLOWS_Z);
  EXPECT_EQ(back.pts, nullptr);  // its own arrays, never the writer's
  // The writer's 5 is not taken over, because the capacity describes the arrays of the record that
  // holds it, and back has none.
  EXPECT_EQ(back.capacity, 0);
  EXPECT_EQ(back.fid, 42);
  EXPECT_EQ(back.length, 6.5);

  // No points: nothing follows, whatever the pointers say.
  Bytes empty = Img(96).i32(12, 0).i32(76, 1).i32(80, 1).bytes();
  EXPECT_EQ(GVB_image_read_feature(empty.data(), &back), 0);
  // With 4 points the words count again, and the one at 80 alone announces measures. Both
  // hand-made images have a zero tag, which the reader accepts.
  Bytes without_z = Img(96).i32(12, 4).i32(80, 1).bytes();
  EXPECT_EQ(GVB_image_read_feature(without_z.data(), &back), GVB_IMAGE_FOLLOWS_MEASURES);
}

REGISTRATION sample_registration() {
  REGISTRATION r{};
  r.tag = 0x52656721;
  r.registration_id = 12;
  set(r.database_name, "db");
  set(r.owner, "ALICE");
  set(r.table_name, "PARCELS");
  set(r.rowid_column, "OBJECTID");
  set(r.description, "parcels");
  r.object_flags = 0x21;
  // Above the largest signed 32-bit value, so a date passed through a signed field and widened
  // would not come back equal.
  r.registration_date = 3000000000u;
  r.privileges = 7;
  set(r.config_keyword, "DEFAULTS");
  r.minimum_id = 1;
  set(r.imv_view_name, "PARCELS_MV");
  return r;
}

// Takes a base offset because the same 536 bytes appear twice: as a record of their own at 0 and
// inside a log file record at 512.
void registration_at(Img& img, size_t at) {
  img.i32(at, 0x52656721).i32(at + 4, 12).str(at + 8, "db").str(at + 40, "ALICE").str(at + 72, "PARCELS");
  img.str(at + 232, "OBJECTID").str(at + 264, "parcels").i32(at + 328, 0x21).i32(at + 332, 3000000000u);
  img.i32(at + 336, 7).str(at + 340, "DEFAULTS").i32(at + 372, 1).str(at + 376, "PARCELS_MV");
}

TEST(RecordImages, CatalogueRecords) {
  REGISTRATION reg = sample_registration();
  Img reg_image(536);
  registration_at(reg_image, 0);
  EXPECT_EQ(image_of(GVB_image_write_registration, reg, 536), reg_image.bytes());

  LOGFILE lf{};
  lf.tag = 3;
  set(lf.logfile_name, "LOG_1");
  set(lf.target_table, "ALICE.PARCELS");
  set(lf.target_column, "SHAPE");
  lf.logfile_registration_id = 9;
  lf.logfile_id = 5;
  lf.logfile_data_id = 6;
  lf.flags = 2;
  // The top bit is set to check that the whole unsigned word reaches the image.
  lf.session_tag = 0x80000001u;
  lf.target_registration_id = 12;
  lf.registration = reg;
  // 512 bytes of its own fields and then the 536 of the registration. The text fields are packed
  // without alignment: 4 + 226 = 230 and 230 + 226 = 456.
  Img lf_image(1048);
  lf_image.i32(0, 3).str(4, "LOG_1").str(230, "ALICE.PARCELS").str(456, "SHAPE").i32(488, 9).i32(492, 5);
  lf_image.i32(496, 6).i32(500, 2).i32(504, 0x80000001u).i32(508, 12);
  registration_at(lf_image, 512);
  Bytes image = image_of(GVB_image_write_logfile, lf, 1048);
  EXPECT_EQ(image, lf_image.bytes());
  LOGFILE back{};
  ASSERT_EQ(GVB_image_read_logfile(image.data(), &back), 0);
  EXPECT_EQ(back.tag, 3);  // this word travels
  EXPECT_EQ(back.registration.registration_date, 3000000000u);
  EXPECT_STREQ(back.registration.imv_view_name, "PARCELS_MV");

  METADATA md{};
  md.tag = 1;
  md.record_id = 2;
  set(md.object_name, "T");
  set(md.object_owner, "O");
  md.object_type = 3;
  set(md.class_name, "C");
  set(md.property, "P");
  set(md.prop_value, std::string(254, 'v').c_str());
  set(md.description, std::string(64, 'd').c_str());
  md.creation_date = 4;
  // The two long texts fill their fields up to the terminator. 254 characters and a zero take 268
  // to 522, so the description starts at the odd offset 523, and its 64 characters and a zero end
  // at 588.
  EXPECT_EQ(image_of(GVB_image_write_metadata, md, 592), Img(592)
                                                             .i32(0, 1)
                                                             .i32(4, 2)
                                                             .str(8, "T")
                                                             .str(168, "O")
                                                             .i32(200, 3)
                                                             .str(204, "C")
                                                             .str(236, "P")
                                                             .str(268, std::string(254, 'v'))
                                                             .str(523, std::string(64, 'd'))
                                                             .i32(588, 4)
                                                             .bytes());

  VERSION v{};
  v.tag = 1;
  set(v.version_name, "DEFAULT");
  set(v.version_owner, "GVB");
  v.version_id = 2;
  v.access = 1;
  v.state_id = 3;
  set(v.description, "d");
  set(v.parent_name, "p");
  set(v.parent_owner, "o");
  // A negative identifier has to keep all its bits, FF FF FF FF at offset 272.
  v.parent_version_id = -1;
  v.creation_time = 5;
  EXPECT_EQ(image_of(GVB_image_write_version, v, 280), Img(280)
                                                           .i32(0, 1)
                                                           .str(4, "DEFAULT")
                                                           .str(68, "GVB")
                                                           .i32(100, 2)
                                                           .i32(104, 1)
                                                           .i32(108, 3)
                                                           .str(112, "d")
                                                           .str(176, "p")
                                                           .str(240, "o")
                                                           .i32(272, -1)
                                                           .i32(276, 5)
                                                           .bytes());

  STATE st{};
  st.tag = 1;
  st.state_id = 44;
  set(st.owner, "GVB");
  st.creation_time = 10;
  st.closing_time = 20;
  st.lineage_length = 3;
  unsigned char lineage[4] = {3};
  st.lineage = lineage;
  Bytes st_image = image_of(GVB_image_write_state, st, 56);
  // The lineage itself is not in the image: 48 has its length and 52 the word saying that it
  // follows.
  EXPECT_EQ(st_image, Img(56).i32(0, 1).i32(4, 44).str(8, "GVB").i32(40, 10).i32(44, 20).i32(48, 3).i32(52, 1).bytes());
  STATE st_back{};
  // The reader replaces this pointer with null and does not release it, as the array lives on the
  // stack here. A record that owns its lineage would lose track of it.
  st_back.lineage = lineage;
  EXPECT_EQ(GVB_image_read_state(st_image.data(), &st_back), GVB_IMAGE_FOLLOWS_LINEAGE);
  EXPECT_EQ(st_back.lineage, nullptr);
}

TEST(RecordImages, RasterRecords) {
  RASTERCOLUMN rc{};
  rc.tag = 9;
  rc.rastercolumn_id = 2;
  set(rc.description, "images");
  set(rc.database_name, "db");
  set(rc.owner, "GVB");
  set(rc.table_name, "IMAGES");
  set(rc.raster_column, "IMG");
  rc.creation_date = 3;
  rc.privileges = 4;
  set(rc.config_keyword, "K");
  rc.minimum_id = 5;
  rc.srid = 6;
  rc.rastercolumn_mask = 7;
  Bytes rc_image = image_of(GVB_image_write_rastercolumn, rc, 384);
  // The last field ends at 380, and the four bytes up to 384 must be zero.
  EXPECT_EQ(rc_image, Img(384)
                          .i32(0, 9)
                          .i32(4, 2)
                          .str(8, "images")
                          .str(72, "db")
                          .str(104, "GVB")
                          .str(136, "IMAGES")
                          .str(296, "IMG")
                          .i32(328, 3)
                          .i32(332, 4)
                          .str(336, "K")
                          .i32(368, 5)
                          .i32(372, 6)
                          .i32(376, 7)
                          .bytes());
  RASTERCOLUMN rc_back{};
  EXPECT_EQ(GVB_image_read_rastercolumn(rc_image.data(), &rc_back), 0);  // no COORDREF follows
  // The image has 9 in its first word, but the reader does not take it over.
  EXPECT_EQ(rc_back.tag, 0);
  EXPECT_EQ(rc_back.rastercolumn_mask, 7);

  RASTERBAND band{};
  band.tag = 1;
  // Fills ten fields in a row starting at rasterband_id, so these must stay adjacent and in this
  // order in the record. The last is block_height with 109, which is checked after reading.
  for (int i = 0; i < 10; ++i) (&band.rasterband_id)[i] = 100 + i;
  band.block_origin_x = 0.5;
  band.block_origin_y = -0.5;
  band.raster_id = 20;
  band.rastercolumn_id = 21;
  band.extent = {1, 2, 3, 4};
  set(band.band_name, "red");
  band.image_word = 0x77;
  band.loaded_mask = 3;
  Img band_expected(184);
  band_expected.i32(0, 1);
  // The ten words end at 44, and the doubles that follow start at 48, a multiple of 8.
  for (int i = 0; i < 10; ++i) band_expected.i32(4 + 4 * i, 100 + i);
  band_expected.f64(48, 0.5).f64(56, -0.5).i32(64, 20).i32(68, 21).env(72, 1, 2, 3, 4).str(104, "red");
  band_expected.i32(176, 0x77).i32(180, 3);
  Bytes band_image = image_of(GVB_image_write_rasterband, band, 184);
  EXPECT_EQ(band_image, band_expected.bytes());
  RASTERBAND band_back{};
  band_back.stats = reinterpret_cast<rasterband_stats*>(0x10);
  band_back.colormap = reinterpret_cast<rasterband_colormap*>(0x20);
  // Both the image and the record say 3 here, yet the reader clears the mask together with the two
  // pointers: nothing has been loaded into this record.
  band_back.loaded_mask = 3;
  ASSERT_EQ(GVB_image_read_rasterband(band_image.data(), &band_back), 0);
  EXPECT_EQ(band_back.stats, nullptr);
  EXPECT_EQ(band_back.colormap, nullptr);
  EXPECT_EQ(band_back.loaded_mask, 0);
  EXPECT_EQ(band_back.image_word, 0x77);
  EXPECT_EQ(band_back.block_height, 109);

  RASTER raster{5, 6, 7, "desc"};
  EXPECT_EQ(image_of(GVB_image_write_raster, raster, 76), Img(76).i32(0, 5).i32(4, 6).i32(8, 7).str(12, "desc").bytes());

  RASTERATTR attr{};
  int32_t* numbers = &attr.access_mode;
  // Relies on the twelve fields from access_mode on lying next to each other in the record.
  for (int i = 0; i < 12; ++i) numbers[i] = i + 1;  // items 1 to 12
  attr.extent = {10, 20, 30, 40};
  attr.pyramid_second = 14;
  attr.pyramid_set = 15;
  attr.delete_area = 16;
  attr.pyramid_interpolation = 17;
  Img attr_expected(160);
  // The image does not keep the items together: 1 to 3 are at 4 to 12, 4 to 11 at 36 to 64, and 12
  // alone at 80.
  attr_expected.i32(4, 1).i32(8, 2).i32(12, 3);
  for (int i = 0; i < 8; ++i) attr_expected.i32(36 + 4 * i, 4 + i);
  // Here the image order differs from the order of assignment above: delete_area, 16, stands at 72
  // between pyramid_second at 68 and pyramid_set at 76.
  attr_expected.i32(68, 14).i32(72, 16).i32(76, 15).i32(80, 12).i32(88, 17).env(112, 10, 20, 30, 40);
  Bytes attr_image = image_of(GVB_image_write_rasterattr, attr, 160);
  EXPECT_EQ(attr_image, attr_expected.bytes());
  RASTERATTR attr_back{};
  ASSERT_EQ(GVB_image_read_rasterattr(attr_image.data(), &attr_back), 0);
  // Compares the whole record, so a field that the reader drops or puts in the wrong place is
  // found without being named.
  EXPECT_EQ(memcmp(&attr_back, &attr, sizeof attr), 0);
}

TEST(RecordImages, StatisticsLocksAndSmallRecords) {
  S_INDEX_STATS si{};
  set(si.table_name, "T");
  set(si.spatial_column, "S");
  si.num_levels = 2;
  // The last count of the third grid lies at 368 + 48 = 416 and ends the image at 420, so an error
  // in the size of any earlier part moves it.
  si.grid[2].group_counts[7] = 99;
  Bytes si_image = image_of(GVB_image_write_s_index_stats, si, 420);
  EXPECT_EQ(si_image, Img(420).str(0, "T").str(226, "S").i32(260, 2).i32(368 + 48, 99).bytes());

  LAYER_STATS ls{};
  ls.layer_id = 1;
  ls.total_features = 11;
  ls.extent = {1, 2, 3, 4};
  ls.last_modified = 16;
  ls.max_points = 20;
  ls.min_area = 21;
  ls.avg_length = 27;
  // The extent is made of doubles here, 32 bytes from 48 to 80, and the last double ends exactly
  // at 160.
  EXPECT_EQ(image_of(GVB_image_write_layer_stats, ls, 160),
            Img(160).i32(0, 1).i32(40, 11).env(48, 1, 2, 3, 4).i32(80, 16).i32(96, 20).f64(104, 21).f64(152, 27).bytes());

  GV_LAYER_LOCKS ll{"alice", 2, {1, 2, 3, 4}};
  EXPECT_EQ(image_of(GVB_image_write_layer_locks, ll, 72), Img(72).str(0, "alice").i32(36, 2).env(40, 1, 2, 3, 4).bytes());
  GV_TABLE_LOCK tl{"bob", 3};
  EXPECT_EQ(image_of(GVB_image_write_table_lock, tl, 40), Img(40).str(0, "bob").i32(36, 3).bytes());
  GV_VERSION_LOCK vl{"carol", 4};
  Bytes vl_image = image_of(GVB_image_write_version_lock, vl, 40);
  EXPECT_EQ(vl_image, Img(40).str(0, "carol").i32(36, 4).bytes());
  GV_VERSION_LOCK vl_back{};
  ASSERT_EQ(GVB_image_read_version_lock(vl_image.data(), &vl_back), 0);
  EXPECT_STREQ(vl_back.user_name, "carol");
  // The final field has 16 bits: -2 becomes FE FF at 52, and the two bytes behind it stay zero.
  GV_OBJECT_LOCK ol{1, 300, "dave", 8, 2, 1, -2};
  EXPECT_EQ(image_of(GVB_image_write_object_lock, ol, 56),
            Img(56).i32(0, 1).i32(4, 300).str(8, "dave").i32(40, 8).i32(44, 2).i32(48, 1).i16(52, -2).bytes());

  RELEASE rel{8, 1, 1, "PostgreSQL 15", 81100};
  Bytes rel_image = image_of(GVB_image_write_release, rel, 112);
  EXPECT_EQ(rel_image, Img(112).i32(0, 8).i32(4, 1).i32(8, 1).str(12, "PostgreSQL 15").i32(108, 81100).bytes());
  // The old description has 64 bytes, from 12 to 76, and is filled completely, so the image
  // contains no terminator for it. The protocol release follows at 76 instead of 108.
  Bytes old_release = Img(80).i32(0, 3).i32(8, 2).str(12, std::string(64, 'r')).i32(76, 3020).bytes();
  RELEASE rel_back;
  // Filled with letters so that the terminator has to come from the reader; without one, the
  // string below would run on into the z's.
  memset(&rel_back, 'z', sizeof rel_back);
  ASSERT_EQ(GVB_image_read_release_old(old_release.data(), &rel_back), 0);
  EXPECT_EQ(std::string(rel_back.desc), std::string(64, 'r'));
  EXPECT_EQ(rel_back.protocol_release, 3020);

  GV_SPATIALREF sr{};
  sr.tag = 1;
  sr.srid = 2;
  set(sr.description, "d");
  set(sr.auth_name, "EPSG");
  sr.auth_srid = 4326;
  // Another address that is not followed: it appears as the word 1 at 332.
  sr.coordref = reinterpret_cast<GmCoordRef*>(0x100);
  EXPECT_EQ(image_of(GVB_image_write_spatialref, sr, 336),
            Img(336).i32(0, 1).i32(4, 2).str(8, "d").str(72, "EPSG").i32(328, 4326).i32(332, 1).bytes());

  POINT3D p{1, -2, 3};
  EXPECT_EQ(image_of(GVB_image_write_point3d, p, 12), Img(12).i32(0, 1).i32(4, -2).i32(8, 3).bytes());
  GmEnvelope e{1, 2, 3, 4};
  // This envelope has 32-bit members and takes 16 bytes, half of the extents made of doubles in
  // the layer and raster records.
  EXPECT_EQ(image_of(GVB_image_write_envelope, e, 16), Img(16).i32(0, 1).i32(4, 2).i32(8, 3).i32(12, 4).bytes());
  GV_DATE d{1, 2, 3, 4, 5, 6, 7, 8, 9};
  Img date(36);
  for (int i = 0; i < 9; ++i) date.i32(4 * i, i + 1);
  EXPECT_EQ(image_of(GVB_image_write_date, d, 36), date.bytes());
  GV_INPUT_DESC in{5, 32};
  EXPECT_EQ(image_of(GVB_image_write_input_desc, in, 8), Img(8).i32(0, 5).i32(4, 32).bytes());
}

TEST(RecordImages, ColumnDefinitionsAndFilters) {
  column_def c{};
  set(c.name, "NAME");
  c.column_type = 5;
  c.size = 64;
  c.decimal_digits = 2;
  c.nullable = 1;
  c.rowid_type = 1;
  Bytes current = image_of(GVB_image_write_column_def, c, 52, 0);
  EXPECT_EQ(current, Img(52).str(0, "NAME").i32(32, 5).i32(36, 64).i16(40, 2).i32(44, 1).i16(48, 1).bytes());
  Bytes old_form = image_of(GVB_image_write_column_def, c, 48, 1);
  // The old form is the current one without its last four bytes, where the rowid type is.
  EXPECT_EQ(old_form, Bytes(current.begin(), current.begin() + 48));
  column_def back{};
  ASSERT_EQ(GVB_image_read_column_def(old_form.data(), &back, 1), 0);
  // The old image has no rowid type, so the reader supplies 3, neither the 1 that the writer had
  // nor the zero that back started with.
  EXPECT_EQ(back.rowid_type, 3);
  EXPECT_EQ(back.size, 64);
  // A name of 32 characters fills its field: the image carries all of them, the reader keeps them.
  const std::string wide = "OWNER_MAILING_ADDRESS_FIRST_LINE";
  // Copies exactly 32 characters and no terminator. This field differs from the texts that are cut
  // to one less than their size.
  std::memcpy(c.name, wide.data(), sizeof c.name);
  current = image_of(GVB_image_write_column_def, c, 52, 0);
  EXPECT_EQ(std::string(current.begin(), current.begin() + 32), wide);
  EXPECT_EQ(current[32], 5) << "the type follows at once";
  column_def whole{};
  ASSERT_EQ(GVB_image_read_column_def(current.data(), &whole, 0), 0);
  // The length is bounded by the field because the name has no terminator of its own when it is
  // full.
  EXPECT_EQ(std::string(whole.name, strnlen(whole.name, sizeof whole.name)), wide);

  GVS_SEARCH_FILTER shape_filter{};
  set(shape_filter.table, "GVB.ROADS");
  set(shape_filter.column, "SHAPE");
  shape_filter.filter_type = GV_SHAPE_FILTER;
  shape_filter.shape = reinterpret_cast<GmShape*>(0x100);
  shape_filter.method = SM_CBM;
  shape_filter.truth = 1;
  char relation[] = "T*F**F***";
  shape_filter.compiled_relation = relation;
  Bytes image = image_of(GVB_image_write_filter, shape_filter, 512, 0);
  // The word at 264 says that a shape follows, 496 holds the method, 500 the truth value, and 508
  // says that the compiled relation follows.
  EXPECT_EQ(image, Img(512)
                       .str(0, "GVB.ROADS")
                       .str(226, "SHAPE")
                       .i32(260, 1)
                       .i32(264, 1)
                       .i32(496, 16)
                       .i32(500, 1)
                       .i32(508, 1)
                       .bytes());
  GVS_SEARCH_FILTER filter_back{};
  EXPECT_EQ(GVB_image_read_filter(image.data(), &filter_back, 0), GVB_IMAGE_FOLLOWS_SHAPE | GVB_IMAGE_FOLLOWS_TEXT);
  EXPECT_EQ(filter_back.shape, nullptr);
  // The same bytes read as the old form: that form ends at 504, so the word at 508 is not looked
  // at and only the shape is announced.
  EXPECT_EQ(GVB_image_read_filter(image.data(), &filter_back, 1), GVB_IMAGE_FOLLOWS_SHAPE);
  // Only the compiled text travels: the caller's alone announces none.
  GVS_SEARCH_FILTER uncompiled = shape_filter;
  uncompiled.relation_text = relation;
  uncompiled.compiled_relation = nullptr;
  EXPECT_EQ(image_of(GVB_image_write_filter, uncompiled, 512, 0),
            Img(512).str(0, "GVB.ROADS").str(226, "SHAPE").i32(260, 1).i32(264, 1).i32(496, 16).i32(500, 1).bytes());

  GVS_SEARCH_FILTER id_filter{};
  set(id_filter.table, "T");
  id_filter.filter_type = GV_ID_FILTER;
  id_filter.fid = 77;
  set(id_filter.id_table, "U");
  id_filter.method = 2;
  // For an id filter the word at 264 is the fid itself, and the table name comes at 268. The
  // meaning of that word therefore depends on the filter type at 260.
  EXPECT_EQ(image_of(GVB_image_write_filter, id_filter, 504, 1),
            Img(504).str(0, "T").i32(260, 2).i32(264, 77).str(268, "U").i32(496, 2).bytes());
}

TEST(RecordImages, UnterminatedFieldsAreCutOnBothSides) {
  RASTER r{};
  memset(r.description, 'x', sizeof r.description);  // no terminator in the record
  Bytes image = image_of(GVB_image_write_raster, r, 76);
  // The field has 64 bytes, so 63 characters are kept and the last byte is the terminator.
  EXPECT_EQ(image[12 + 62], 'x');
  EXPECT_EQ(image[12 + 63], 0);
  // Overwrites all 64 bytes up to the end of the image, terminator included.
  std::fill(image.begin() + 12, image.end(), 'y');  // nor in the peer's image
  RASTER back{};
  ASSERT_EQ(GVB_image_read_raster(image.data(), &back), 0);
  EXPECT_EQ(std::string(back.description), std::string(63, 'y'));
  EXPECT_EQ(GVB_image_read_raster(nullptr, &back), GVB_INVALID_POINTER);
  EXPECT_EQ(GVB_image_write_raster(nullptr, image.data()), GVB_INVALID_POINTER);
}

// A text field goes up to its terminator and no further, whatever the record holds after it,
// and is cut to one character less than its size: for every length of a 160-byte field.
TEST(RecordImages, TextFieldsStopAtTheirTerminatorForEveryLength) {
  // The bound is inclusive: the last round, at 160, has no terminator in the record at all, which
  // is why both assignments below check the size.
  for (size_t length = 0; length <= sizeof(LAYER::table_name); ++length) {
    LAYER l{};
    memset(l.table_name, 'z', sizeof l.table_name);  // what an earlier name left behind
    for (size_t i = 0; i < length && i < sizeof l.table_name; ++i) l.table_name[i] = static_cast<char>('a' + i % 26);
    if (length < sizeof l.table_name) l.table_name[length] = '\0';
    const Bytes image = image_of(GVB_image_write_layer, l, 456, 0);
    // Up to 159 characters are kept as they are; at 160 the result is again 159.
    const size_t kept = std::min(length, sizeof l.table_name - 1);
    for (size_t i = 0; i < sizeof l.table_name; ++i)
      ASSERT_EQ(image[196 + i], i < kept ? static_cast<unsigned char>('a' + i % 26) : 0) << length << " " << i;
  }
}

}  // namespace
