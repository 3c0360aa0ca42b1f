// Export files over a direct connection: the bytes a bound insert stream writes (against the
// test's own encoder of the format), a file of the encoder's read back through a query stream,
// the file-info handles and bindings, damaged and truncated files, older files, and "-" through
// a pipe.
#include "system/gvb_records.h"
#include "client/admin/export_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace {

using namespace export_test;

// Longer than the 65536 bytes that the test of many rows takes as the file's buffer, so this blob
// cannot fit into it at once.
constexpr int kBigBlob = 100000;
constexpr int16_t kColumns = 9;

// Makes a definition that allows NULL, with a size of 0 unless one is given. Two fields differ
// between a definition and the file: the rowid type, and the size of a column of type 7.
column_def column(const char* name, int32_t type, int32_t size = 0) {
  column_def d{};
  std::snprintf(d.name, sizeof d.name, "%s", name);
  d.column_type = type;
  d.size = size;
  d.nullable = 1;
  d.rowid_type = 1;  // the file keeps none: written as 3
  return d;
}

// Every type, then an integer after the shape, so that nine indicator bytes are padded to twelve.
const column_def kDefs[kColumns] = {column("S", 1),     column("I", 2), column("F", 3),
                                    column("D", 4),     column("STR", 5, 20), column("B", 6, 200000),
                                    column("DT", 7, 0), column("SHAPE", 8), column("LAST", 2)};

// Owns a reference with the origin (-180, -90) and 1000 units, on which the numbers in the
// expected bytes rest. The point (1, 2) is stored as ((1 + 180) * 1000, (2 + 90) * 1000) =
// (181000, 92000), and (-10, -10) as (170000, 80000). The destructor frees the reference, so tests
// keep the Ref as a local and pass on r without copying the Ref.
struct Ref {
  GV_COORDREF* r = nullptr;
  Ref() {
    EXPECT_EQ(GV_coordref_create(&r), 0);
    EXPECT_EQ(GV_coordref_set_xy(r, -180, -90, 1000), 0);
    EXPECT_EQ(GV_coordref_set_by_id(r, 4326), 0);
  }
  ~Ref() { GV_coordref_free(r); }
};

// Eight fields are set and tm_isdst stays 0; the file holds nine integers for a date. tm_yday
// agrees with the rest: 31 days of January and the second day of the next month, counted from 0,
// give 32.
GV_DATE a_date() {
  GV_DATE d{};
  d.tm_sec = 5, d.tm_min = 4, d.tm_hour = 3, d.tm_mday = 2, d.tm_mon = 1, d.tm_year = 126, d.tm_wday = 1;
  d.tm_yday = 32;
  return d;
}

// Byte i is i * 7 + 1 cut to 8 bits: 1, 8, 15 and so on, and at i = 37 the sum 260 becomes 4.
// Neighbouring bytes differ, so a lost or shifted piece of a blob shows in a comparison.
std::vector<unsigned char> body_of(int n) {
  std::vector<unsigned char> b(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + 1);
  return b;
}

// The layer every test file describes: points with annotation.
void fill_layer(LAYER* l, int32_t flags = 0x2 | 0x200000) {
  // Used twice, for the layer that typed gives to a handle and for the head that golden_head
  // encodes. A value changed here therefore changes both the file under test and the bytes
  // expected of it.
  l->layer_id = 7;
  std::strcpy(l->description, "golden points");
  l->grid_size1 = 1.5, l->grid_size2 = 0, l->grid_size3 = 0;
  l->extent = {-10, -5, 10, 5};
  // The default carries two bits. The damaged-file test for a layer without annotation passes 0x2
  // alone, which leaves out 0x200000.
  l->layer_config = flags;
  std::strcpy(l->database_name, "DB");
  std::strcpy(l->table_name, "PLACES");
  std::strcpy(l->owner, "GVB");
  std::strcpy(l->spatial_column, "SHAPE");
  l->creation_date = 1234567;
  l->privileges = 3;
  std::strcpy(l->config_keyword, "DEFAULTS");
  l->optimal_array_size = 100;
  l->stats_date = 0;
  l->minimum_id = 1;
}

// The head of a file as the format's tables lay it out, for the layer above and the reference.
Encoder golden_head(const signed char version[4], const GV_COORDREF* ref, int16_t count, const column_def* defs,
                    int32_t flags = 0x2 | 0x200000) {
  // The first 8 bytes are the magic at offsets 0 to 3 and the version at 4 to 7. The damaged files
  // are patched at these offsets, so nothing may be put in front.
  Encoder e;
  e.raw("GVBX", 4).raw(version, 4);
  LAYER l{};
  fill_layer(&l, flags);
  // The order of these calls is the order of the fields in the file. The numbers and texts have no
  // names or tags there, so swapping two of them would give a different format.
  e.i32(l.layer_id).str(l.description).f64(l.grid_size1).f64(l.grid_size2).f64(l.grid_size3);
  e.f64(l.extent.minx).f64(l.extent.miny).f64(l.extent.maxx).f64(l.extent.maxy).i32(l.layer_config);
  e.str(l.database_name).str(l.table_name).str(l.owner).str(l.spatial_column);
  e.i32(l.creation_date).i32(l.privileges).str(l.config_keyword).i32(l.optimal_array_size).i32(l.stats_date);
  e.u32(l.minimum_id);
  for (double d : {ref->falsex, ref->falsey, ref->zoffset, ref->moffset, ref->xyunits, ref->zunits, ref->munits,
                   ref->xyhalfsu, ref->zhalfsu, ref->mhalfsu, ref->xyround, ref->zround, ref->mround})
    e.f64(d);
  char description[1024] = {0};
  EXPECT_EQ(GV_coordref_get_description(ref, description), 0);
  // Its length, then (when not 0) the text as an XDR string: its own length and the bytes.
  e.i32(static_cast<int32_t>(std::strlen(description)));
  if (description[0]) e.str(description);
  e.i16(count);
  // A column of type 7 is written with the size 36 whatever its definition says: DT has 0 in kDefs
  // and 36 in the file. Other columns keep their size, such as 20 for STR.
  for (int i = 0; i < count; ++i)
    e.str(defs[i].name).i32(defs[i].column_type).i32(defs[i].column_type == 7 ? 36 : defs[i].size)
        .i16(defs[i].decimal_digits).i32(defs[i].nullable);
  return e;
}

// The version bytes expected of a newly written file. The first three are the 3.0.2 of the format
// and the fourth is what the damaged-file cases call the variant.
const signed char kWritten[4] = {3, 0, 2, 10};
const AnnoPart kAnno{0, 0, 7, {0, 0}, {0, 0}};

// The three rows of the golden file: every value with a 100,000-byte blob and an annotated
// point; only NULLs; a point without annotation and an empty blob (read side only).
void golden_rows(Encoder& e, bool empty_blob) {
  // One indicator per column comes before the values: 2 for a value that follows, 1 for NULL. The
  // nine bytes are padded to twelve, and the values then stand in the order of the columns.
  const unsigned char all[kColumns] = {2, 2, 2, 2, 2, 2, 2, 2, 2};
  e.opaque(all, kColumns);
  e.i16(-7).i32(123456).f32(1.5f).f64(-2.25).str("abc");
  const auto body = body_of(kBigBlob);
  // The length is written on its own and the bytes follow without a second length. 100,000 is a
  // multiple of 4, so this blob needs no padding.
  e.i32(kBigBlob).opaque(body.data(), body.size());
  const GV_DATE d = a_date();
  for (int32_t v : {d.tm_sec, d.tm_min, d.tm_hour, d.tm_mday, d.tm_mon, d.tm_year, d.tm_wday, d.tm_yday, d.tm_isdst})
    e.i32(v);
  // The point (1, 2) in the units of the reference. The shape's fields end with the length and
  // bytes of the feature; after them come the text flag 1 and the label, and then the last
  // column's 9.
  Bytes feature = point_feature(181000, 92000, &kAnno);
  e.i32(0).i32(1).i16(1).i32(static_cast<int32_t>(feature.size())).opaque(feature.data(), feature.size());
  e.i32(1).str("a label");
  e.i32(9);
  const unsigned char none[kColumns] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  e.opaque(none, kColumns);  // twelve bytes and nothing else
  // Entry 5 is the blob. With empty_blob it is announced as present and a length of 0 follows;
  // otherwise it is NULL and nothing is written. The insert test uses the second form because its
  // third row sets the blob to NULL.
  const unsigned char some[kColumns] = {1, 1, 1, 1, 1, static_cast<unsigned char>(empty_blob ? 2 : 1), 1, 2, 2};
  e.opaque(some, kColumns);
  if (empty_blob) e.i32(0);
  // The point (-10, -10) in the units of the reference. Having no label, it is followed by a text
  // flag of 0 and no text.
  feature = point_feature(170000, 80000);
  e.i32(0).i32(1).i16(1).i32(static_cast<int32_t>(feature.size())).opaque(feature.data(), feature.size());
  e.i32(0);
  e.i32(10);
}

class ExportFormat : public ExportFiles {
 protected:
  // Makes a handle of type 1 with a name and the test layer; nothing is opened yet, and the caller
  // frees it. The layer record is freed as soon as it is set, so the handle has to work from a
  // copy of its own.
  GV_FILEINFO* typed(const std::string& name, const GV_COORDREF* ref) {
    GV_FILEINFO* info = nullptr;
    EXPECT_EQ(GV_fileinfo_create(&info), 0);
    EXPECT_EQ(GV_fileinfo_set_name(info, name.c_str()), 0);
    EXPECT_EQ(GV_fileinfo_set_type(info, 1, nullptr), 0);
    GV_LAYERINFO* layer = nullptr;
    EXPECT_EQ(GV_layerinfo_create(ref, &layer), 0);
    fill_layer(layer);
    EXPECT_EQ(GV_fileinfo_set_layerinfo(info, layer), 0);
    GV_layerinfo_free(layer);
    return info;
  }
  // Makes a point shape for the caller to free, with an annotation when a label is given. The
  // annotation is freed right after it is set, so the shape must not depend on it.
  GV_SHAPE* point(const GV_COORDREF* ref, double x, double y, const char* label) {
    GV_SHAPE* s = nullptr;
    EXPECT_EQ(GV_shape_create(ref, &s), 0);
    const GV_POINT p{x, y};
    EXPECT_EQ(GV_shape_generate_point(1, &p, nullptr, nullptr, s), 0);
    if (label) {
      GV_ANNO* a = nullptr;
      EXPECT_EQ(GV_anno_create(&a), 0);
      EXPECT_EQ(GV_anno_set_text(a, label), 0);
      EXPECT_EQ(GV_shape_set_anno(s, a), 0);
      GV_anno_free(a);
    }
    return s;
  }
  // The pointers lead into kDefs, which lives as long as the program, so they stay good after the
  // return.
  static std::vector<const char*> names() {
    std::vector<const char*> n;
    for (const column_def& d : kDefs) n.push_back(d.name);
    return n;
  }
};

// Writes three rows through the setters and compares the whole file with the encoder's bytes. The
// writer is thus checked against a second description of the format and not against its own
// reader.
TEST_F(ExportFormat, ABoundInsertStreamWritesTheFormatsBytes) {
  Ref ref;
  GV_FILEINFO* info = typed(path("golden.gvx"), ref.r);
  ASSERT_EQ(GV_file_create(info, kColumns, kDefs), 0);
  GV_STREAM* s = nullptr;
  ASSERT_EQ(GV_stream_create(c, &s), 0);
  auto n = names();
  ASSERT_EQ(GV_stream_insert_into_file(s, info, kColumns, n.data()), 0);
  const int16_t small = -7;
  const int32_t integer = 123456, last = 9, later = 10;
  const float f = 1.5f;
  const double d = -2.25;
  auto body = body_of(kBigBlob);
  GV_BLOB blob{kBigBlob, body.data(), kBigBlob};
  const GV_DATE date = a_date();
  GV_SHAPE* labelled = point(ref.r, 1, 2, "a label");
  GV_SHAPE* plain = point(ref.r, -10, -10, nullptr);
  // Shared by the second and third row, because a setter's value is used up by one execute. The
  // ASSERT in it ends the lambda and not the test.
  auto set_nulls = [&] {  // the first seven columns NULL by setter
    for (auto rc : {GV_stream_set_smallint(s, 1, nullptr), GV_stream_set_integer(s, 2, nullptr),
                    GV_stream_set_float(s, 3, nullptr), GV_stream_set_double(s, 4, nullptr),
                    GV_stream_set_string(s, 5, nullptr), GV_stream_set_blob(s, 6, nullptr),
                    GV_stream_set_date(s, 7, nullptr)})
      ASSERT_EQ(rc, 0);
  };
  ASSERT_EQ(GV_stream_set_smallint(s, 1, &small), 0);
  ASSERT_EQ(GV_stream_set_integer(s, 2, &integer), 0);
  ASSERT_EQ(GV_stream_set_float(s, 3, &f), 0);
  ASSERT_EQ(GV_stream_set_double(s, 4, &d), 0);
  ASSERT_EQ(GV_stream_set_string(s, 5, "abc"), 0);
  ASSERT_EQ(GV_stream_set_blob(s, 6, &blob), 0);
  ASSERT_EQ(GV_stream_set_date(s, 7, &date), 0);
  ASSERT_EQ(labelled->header, 0);
  ASSERT_EQ(GV_stream_set_shape(s, 8, labelled), 0);
  ASSERT_EQ(GV_stream_set_integer(s, 9, &last), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  // A setter's value serves one execute: the second row is NULL wherever nothing was set again,
  // and an unset column is refused (-90) until every column has something.
  EXPECT_EQ(GV_stream_execute(s), -90);
  // The execute that was refused with -90 must not have left a part of a row behind; the
  // comparison of the bytes at the end would show it.
  set_nulls();
  ASSERT_EQ(GV_stream_set_shape(s, 8, nullptr), 0);
  ASSERT_EQ(GV_stream_set_integer(s, 9, nullptr), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  set_nulls();
  ASSERT_EQ(GV_stream_set_shape(s, 8, plain), 0);
  ASSERT_EQ(GV_stream_set_integer(s, 9, &later), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  // The bytes are compared only after the stream is freed and the file closed, since until then a
  // part of them may still be in the file's buffer.
  ASSERT_EQ(GV_stream_free(s), 0);
  ASSERT_EQ(GV_file_close(info), 0);

  Encoder want = golden_head(kWritten, ref.r, kColumns, kDefs);
  golden_rows(want, false);
  const Bytes got = file_bytes(path("golden.gvx"));
  // The sizes are compared without stopping, so that the loop over the shorter length can still
  // name the first byte that differs. A bare comparison of the two arrays would not say where.
  EXPECT_EQ(got.size(), want.out.size());
  for (size_t i = 0; i < std::min(got.size(), want.out.size()); ++i)
    ASSERT_EQ(got[i], want.out[i]) << "first difference at byte " << i;
  GV_shape_free(labelled);
  GV_shape_free(plain);
  GV_fileinfo_free(info);
}

TEST_F(ExportFormat, AFileOfTheFormatIsReadBackThroughAQueryStream) {
  Ref ref;
  Encoder e = golden_head(kWritten, ref.r, kColumns, kDefs);
  golden_rows(e, true);
  write_bytes(path("read.gvx"), e.out);
  GV_FILEINFO* info = typed(path("read"), ref.r);  // found as read.gvx
  ASSERT_EQ(GV_file_open(info), 0);
  int16_t count = 0;
  GV_COLUMN_DEF* described = nullptr;
  ASSERT_EQ(GV_file_describe(info, &count, &described), 0);
  ASSERT_EQ(count, kColumns);
  // The encoder wrote 36 for this column, and the description gives 0 again, as in the definition
  // the column was made from.
  EXPECT_EQ(described[6].size, 0) << "a date column read from a file";
  for (int i = 0; i < count; ++i) EXPECT_EQ(described[i].rowid_type, 3) << described[i].name;
  GV_file_free_descriptions(described);

  GV_STREAM* s = nullptr;
  ASSERT_EQ(GV_stream_create(c, &s), 0);
  // The place in this list, not the place in the file, is the column number for the getters below:
  // shape is 1, b is 2, last is 3 and so on up to s at 9.
  const char* wanted[] = {"shape", "b", "last", "dt", "str", "d", "f", "i", "s"};  // any order, any case
  ASSERT_EQ(GV_stream_query_from_file(s, info, 9, wanted), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  ASSERT_EQ(GV_stream_fetch(s), 0);
  GV_SHAPE* shape = nullptr;
  ASSERT_EQ(GV_shape_create(ref.r, &shape), 0);
  ASSERT_EQ(GV_stream_get_shape(s, 1, shape), 0);
  ASSERT_NE(shape->anno, nullptr);
  EXPECT_STREQ(shape->anno->text, "a label");
  // The stored coordinate in the units of the reference: (1 + 180) * 1000.
  EXPECT_EQ(shape->pts[0].x, 181000);
  GV_BLOB blob{};
  ASSERT_EQ(GV_stream_get_blob(s, 2, &blob), 0);
  ASSERT_EQ(blob.length, kBigBlob);
  EXPECT_EQ(std::vector<unsigned char>(blob.data, blob.data + kBigBlob), body_of(kBigBlob));
  // The getter allocates the blob's bytes and the caller frees them.
  std::free(blob.data);
  GV_DATE date{};
  ASSERT_EQ(GV_stream_get_date(s, 4, &date), 0);
  const GV_DATE want = a_date();
  // Compares the whole structure, so tm_isdst and the fields no other check names have to match
  // too.
  EXPECT_EQ(std::memcmp(&date, &want, sizeof date), 0);
  char text[32];
  ASSERT_EQ(GV_stream_get_string(s, 5, text), 0);
  EXPECT_STREQ(text, "abc");
  double d = 0;
  float f = 0;
  int32_t i = 0;
  int16_t small = 0;
  ASSERT_EQ(GV_stream_get_double(s, 6, &d), 0);
  ASSERT_EQ(GV_stream_get_float(s, 7, &f), 0);
  ASSERT_EQ(GV_stream_get_integer(s, 8, &i), 0);
  ASSERT_EQ(GV_stream_get_smallint(s, 9, &small), 0);
  EXPECT_EQ(d, -2.25);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(i, 123456);
  EXPECT_EQ(small, -7);
  ASSERT_EQ(GV_stream_fetch(s), 0);
  EXPECT_EQ(GV_stream_get_integer(s, 3, &i), -1004) << "the row of NULLs";
  ASSERT_EQ(GV_stream_fetch(s), 0);
  EXPECT_EQ(GV_stream_get_blob(s, 2, &blob), -1004) << "a blob of 0 bytes reads as NULL";
  ASSERT_EQ(GV_stream_get_shape(s, 1, shape), 0);
  EXPECT_TRUE(shape->anno == nullptr || shape->anno->text[0] == '\0') << "no text after a flag of 0";
  ASSERT_EQ(GV_stream_get_integer(s, 3, &i), 0);
  EXPECT_EQ(i, 10);
  // The end of the rows is reported once as -4. A further fetch is a mistake of the caller and
  // gives another code, -113.
  EXPECT_EQ(GV_stream_fetch(s), -4) << "past the last row";
  EXPECT_EQ(GV_stream_fetch(s), -113);
  ASSERT_EQ(GV_stream_free(s), 0);
  ASSERT_EQ(GV_file_close(info), 0);
  EXPECT_EQ(GV_file_close(info), -65) << "closed twice";
  GV_shape_free(shape);
  GV_fileinfo_free(info);
}


// The handle's edge cases, each on a fresh handle or file, as a table.
TEST_F(ExportFormat, HandlesAndBindingsAnswerTheirCodes) {
  Ref ref;
  const std::string long_name(511, 'n'), too_long(512, 'n');
  GV_FILEINFO* info = typed(path("roads"), ref.r);
  auto fresh = [&] {
    GV_FILEINFO* f = nullptr;
    EXPECT_EQ(GV_fileinfo_create(&f), 0);
    return f;
  };
  GV_FILEINFO* untyped = fresh();
  GV_FILEINFO* nameless = fresh();
  char text[600];
  // status starts at 7, a value the checks below do not expect, so that the -280 must come from
  // the call.
  int32_t type = 0, status = 7;
  // The calls run in the order written, and the handle untyped goes through its states along the
  // way. The two refused types leave it without a type, so reading the type still gives -283; once
  // type 1 is set it can be set again, but type 2 is refused with -160. Moving a row changes what
  // the others find.
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"a name of 511 characters", GV_fileinfo_set_name(untyped, long_name.c_str()), 0},
      {"a name of 512 characters", GV_fileinfo_set_name(untyped, too_long.c_str()), -66},
      {"type 2 on a new handle", GV_fileinfo_set_type(untyped, 2, nullptr), -83},
      {"type 9 on a new handle", GV_fileinfo_set_type(untyped, 9, nullptr), -283},
      {"an unset type", GV_fileinfo_get_type(untyped, &type, text), -283},
      {"a letter outside the set", GV_fileinfo_set_type(untyped, 1, "pQ"), -66},
      {"type 1", GV_fileinfo_set_type(untyped, 1, "pA"), 0},
      {"type 1 again", GV_fileinfo_set_type(untyped, 1, nullptr), 0},
      {"then type 2", GV_fileinfo_set_type(untyped, 2, nullptr), -160},
      {"the type read back", GV_fileinfo_get_type(untyped, &type, text), 0},
      {"a file name of 511 characters is never made",
       GV_file_create(untyped, kColumns, kDefs), -66},
      {"a raster column", (GV_fileinfo_set_name(untyped, path("raster").c_str()),
                          GV_file_create(untyped, 1, std::vector<column_def>{column("R", 9)}.data())), -53},
      {"2049 columns", (GV_fileinfo_set_name(untyped, path("wide").c_str()),
                       GV_file_create(untyped, 2049, std::vector<column_def>(2049, column("C", 2)).data())), -66},
      {"a handle without a name", GV_file_open(nameless), -282},
      {"roads when only roads.gvx exists: exist", GV_file_exist(info, &status), 0},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
  EXPECT_EQ(type, 1);
  // Setting type 1 a second time with a null text did not clear the letters given the first time.
  EXPECT_STREQ(text, "pA");
  // A refused column must be noticed before the file is made, so no empty or half-written file
  // stays behind.
  EXPECT_FALSE(std::filesystem::exists(path("raster"))) << "nothing written for a raster column";
  EXPECT_FALSE(std::filesystem::exists(path("wide")));
  EXPECT_EQ(status, -280);

  // roads.gvx exists; "roads" is found by open but not by exist.
  GV_FILEINFO* writer = typed(path("roads.gvx"), ref.r);
  ASSERT_EQ(GV_file_create(writer, kColumns, kDefs), 0);
  status = 7;
  // With the exact name the call returns 1 and a status of 0. For roads above it returned 0 and
  // put -280 in the status.
  EXPECT_EQ(GV_file_exist(writer, &status), 1);
  EXPECT_EQ(status, 0);
  // Kept to show that the refused create below did not empty the file. The comparison comes after
  // one row has been added, so the file must have grown.
  const Bytes before = file_bytes(path("roads.gvx"));
  GV_FILEINFO* again = typed(path("roads.gvx"), ref.r);
  EXPECT_EQ(GV_file_create(again, kColumns, kDefs), -281);
  GV_STREAM* s = nullptr;
  ASSERT_EQ(GV_stream_create(c, &s), 0);
  const char* exact[] = {"I", "SHAPE"};
  const char* lower[] = {"i", "shape"};
  const char* unknown[] = {"NOPE"};
  EXPECT_EQ(GV_stream_insert_into_file(s, writer, 2, lower), -38) << "an insert binding needs the exact case";
  EXPECT_EQ(GV_stream_insert_into_file(s, writer, 1, unknown), -38);
  EXPECT_EQ(GV_stream_insert_into_file(s, writer, 0, exact), -66);
  ASSERT_EQ(GV_stream_insert_into_file(s, writer, 2, exact), 0);
  const int32_t value = 5;
  ASSERT_EQ(GV_stream_set_integer(s, 1, &value), 0);
  GV_SHAPE* p = point(ref.r, 0, 0, nullptr);
  ASSERT_EQ(GV_stream_set_shape(s, 2, p), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  EXPECT_EQ(GV_stream_fetch(s), -128) << "an insert stream has no rows";
  // The stream is closed and then bound again for reading, so one stream serves the inserts and
  // the queries of this test.
  ASSERT_EQ(GV_stream_close(s, 1), 0);
  EXPECT_EQ(GV_file_close(writer), 0);
  EXPECT_EQ(GV_file_close(writer), -65) << "closed twice";
  const Bytes after_create = file_bytes(path("roads.gvx"));
  EXPECT_GT(after_create.size(), before.size()) << "the refused create left the file alone";

  ASSERT_EQ(GV_file_open(info), 0) << "roads is found as roads.gvx";
  ASSERT_EQ(GV_stream_query_from_file(s, info, 2, lower), 0) << "a query binding matches in any case";
  ASSERT_EQ(GV_stream_execute(s), 0);
  ASSERT_EQ(GV_stream_fetch(s), 0);
  int32_t got = 0;
  ASSERT_EQ(GV_stream_get_integer(s, 1, &got), 0);
  EXPECT_EQ(got, 5);
  ASSERT_EQ(GV_stream_fetch(s), -4);
  ASSERT_EQ(GV_stream_close(s, 1), 0);
  ASSERT_EQ(GV_file_close(info), 0);

  // The unbound columns of that row were written NULL.
  ASSERT_EQ(GV_file_open(info), 0);
  const char* all[] = {"S", "I", "B", "LAST"};
  ASSERT_EQ(GV_stream_query_from_file(s, info, 4, all), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  ASSERT_EQ(GV_stream_fetch(s), 0);
  int16_t small = 0;
  EXPECT_EQ(GV_stream_get_smallint(s, 1, &small), -1004);
  EXPECT_EQ(GV_stream_get_integer(s, 4, &got), -1004);
  ASSERT_EQ(GV_stream_close(s, 1), 0);
  ASSERT_EQ(GV_file_close(info), 0);

  // A duplicate without an open file (-65); a file gone since it was made (-280); a handle whose
  // columns no longer match its file's (-206: a refused create has replaced them).
  GV_FILEINFO* made = typed(path("made.gvx"), ref.r);
  ASSERT_EQ(GV_file_create(made, kColumns, kDefs), 0);
  GV_FILEINFO* copy = fresh();
  // The duplicate is taken while made has its file open, yet the open file does not go with it.
  ASSERT_EQ(GV_fileinfo_duplicate(made, copy), 0);
  const char* one[] = {"I"};
  EXPECT_EQ(GV_stream_insert_into_file(s, copy, 1, one), -65) << "a duplicate has no open file";
  // Binding a query works from the handle's columns and succeeds. The missing file is noticed only
  // when the stream is executed.
  ASSERT_EQ(GV_stream_query_from_file(s, copy, 1, one), 0);
  EXPECT_EQ(GV_stream_execute(s), -65) << "nor can a query read one";
  ASSERT_EQ(GV_stream_close(s, 1), 0);
  std::vector<column_def> doubled(kDefs, kDefs + kColumns);
  // The second column, I, becomes type 4 instead of 2. The create is refused because the file
  // exists, but the handle now holds these columns, which is what the next insert runs into.
  doubled[1].column_type = 4;
  EXPECT_EQ(GV_file_create(made, kColumns, doubled.data()), -281);
  EXPECT_EQ(GV_stream_insert_into_file(s, made, 1, one), -206);
  // The file is removed while the handle still has it open, so the -280 shows that the insert
  // looks for the file by its name. Closing the handle still succeeds.
  std::filesystem::remove(path("made.gvx"));
  EXPECT_EQ(GV_stream_insert_into_file(s, made, 1, one), -280);
  ASSERT_EQ(GV_file_close(made), 0);
  int16_t n = 0;
  GV_COLUMN_DEF* described = nullptr;
  EXPECT_EQ(GV_file_describe(nameless, &n, &described), -282) << "a handle without a name";

  ASSERT_EQ(GV_stream_free(s), 0);
  GV_shape_free(p);
  for (GV_FILEINFO* f : {info, untyped, writer, again, made, copy, nameless}) GV_fileinfo_free(f);
}


// Four columns for the damaged files: an integer, a string of 20, a blob and a shape.
const column_def kFour[4] = {column("I", 2), column("STR", 5, 20), column("B", 6), column("SHAPE", 8)};

// The list must have four numbers, one for each version byte. They are taken as int so that
// callers can write plain numbers, and the head describes the four columns of kFour.
Bytes head_of(std::initializer_list<int> version, const GV_COORDREF* ref, int32_t flags = 0x2 | 0x200000) {
  signed char v[4];
  int i = 0;
  for (int x : version) v[i++] = static_cast<signed char>(x);
  return golden_head(v, ref, 4, kFour, flags).out;
}

// A row of the four columns; a text flag and label when given.
Bytes row_of(int32_t id, const std::string& text, const Bytes& blob, bool with_flag = true, const char* label = nullptr) {
  // The id also moves the point: row 1 has x = 181001. The test of many rows uses this to tell the
  // shapes of its rows apart. A blob of 10 bytes is written as its length and twelve bytes, with
  // the padding of the format.
  Encoder e;
  const unsigned char present[4] = {2, 2, 2, 2};
  e.opaque(present, 4).i32(id).str(text).i32(static_cast<int32_t>(blob.size())).opaque(blob.data(), blob.size());
  const Bytes feature = point_feature(181000 + id, 92000, label ? &kAnno : nullptr);
  e.i32(0).i32(1).i16(1).i32(static_cast<int32_t>(feature.size())).opaque(feature.data(), feature.size());
  if (with_flag) {
    e.i32(label ? 1 : 0);
    if (label) e.str(label);
  }
  return e.out;
}

// The left side is taken by value, so head + row makes new bytes and leaves head as it was for the
// next case.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Drops bytes from the end. Asking for more than there are leaves nothing instead of moving before
// the start.
Bytes cut(Bytes a, size_t drop) {
  a.erase(a.end() - static_cast<std::ptrdiff_t>(std::min(drop, a.size())), a.end());
  return a;
}
// Overwrites bytes from an offset on and keeps the length, so the range has to lie within the
// data. patched(head, 4, {3, 1}) turns the version into 3.1 and leaves the two bytes after it.
Bytes patched(Bytes a, size_t at, std::initializer_list<unsigned char> bytes) {
  for (unsigned char b : bytes) a[at++] = b;
  return a;
}

class DamagedFiles : public ExportFormat {
 protected:
  // Opens the bytes as a file and reads every row: the open's status, then the first failed
  // fetch's (0 when the open failed), and the rows read before it.
  struct Outcome {
    int open, fetch, rows;
  };
  // Each call writes the file anew and uses a fresh handle, so one damage cannot affect the next
  // case. The handle gets no layer; what the reader needs about it has to come from the file.
  Outcome read(const Bytes& bytes) {
    write_bytes(path("damaged.gvx"), bytes);
    GV_FILEINFO* info = nullptr;
    EXPECT_EQ(GV_fileinfo_create(&info), 0);
    EXPECT_EQ(GV_fileinfo_set_name(info, path("damaged.gvx").c_str()), 0);
    EXPECT_EQ(GV_fileinfo_set_type(info, 1, nullptr), 0);
    Outcome o{GV_file_open(info), 0, 0};
    if (o.open == 0) {
      GV_STREAM* s = nullptr;
      EXPECT_EQ(GV_stream_create(c, &s), 0);
      const char* all[] = {"I", "STR", "B", "SHAPE"};
      EXPECT_EQ(GV_stream_query_from_file(s, info, 4, all), 0);
      EXPECT_EQ(GV_stream_execute(s), 0);
      GV_SHAPE* shape = nullptr;
      EXPECT_EQ(GV_shape_create(nullptr, &shape), 0);
      // No case holds more than two sound rows. The limit of 10 ends the loop if a damaged file
      // should go on giving rows.
      while ((o.fetch = GV_stream_fetch(s)) == 0 && o.rows < 10) {
        ++o.rows;
        GV_BLOB blob{};
        if (GV_stream_get_blob(s, 3, &blob) == 0) std::free(blob.data);
        // The results of the two getters do not count here, only the status of the fetch does.
        // They are called so that the values of a row that was accepted are also decoded.
        GV_stream_get_shape(s, 4, shape);
      }
      GV_shape_free(shape);
      EXPECT_EQ(GV_stream_free(s), 0);
      EXPECT_EQ(GV_file_close(info), 0);
    }
    GV_fileinfo_free(info);
    return o;
  }
};

TEST_F(DamagedFiles, EachDamageHasItsStatusAndNothingIsReadPastTheFile) {
  Ref ref;
  const Bytes head = head_of({3, 0, 2, 10}, ref.r);
  const Bytes row = row_of(1, "one", Bytes(10, 0xab), true, "text");
  const Bytes row2 = row_of(2, "two", Bytes(3, 0xcd));
  // 3000 integer columns, whole, and a row of them: more than the 2048 a row's indicators take.
  std::vector<column_def> many;
  for (int i = 0; i < 3000; ++i) many.push_back(column(("C" + std::to_string(i)).c_str(), 2));
  // The text "\3\0\2\n" holds the same four bytes as kWritten, since \n is 10. The terminating
  // zero after it is not written.
  Encoder wide = golden_head(reinterpret_cast<const signed char*>("\3\0\2\n"), ref.r, 3000, many.data());
  const std::vector<unsigned char> all_present(3000, 2);
  wide.opaque(all_present.data(), all_present.size());
  for (int i = 0; i < 3000; ++i) wide.i32(i);
  const Bytes count_3000 = wide.out;
  Encoder bad_type = golden_head(reinterpret_cast<const signed char*>("\3\0\2\n"), ref.r, 4,
                                 std::vector<column_def>{kFour[0], column("X", 9), kFour[2], kFour[3]}.data());
  Encoder type_zero = golden_head(reinterpret_cast<const signed char*>("\3\0\2\n"), ref.r, 4,
                                  std::vector<column_def>{kFour[0], column("X", 0), kFour[2], kFour[3]}.data());
  Encoder long_text;
  const unsigned char present[4] = {2, 2, 2, 2};
  // STR takes 20 characters and the text has 21. The 64 zero bytes added in the case table keep
  // the file from ending there, so the error must come from the length.
  long_text.opaque(present, 4).i32(1).str(std::string(21, 's'));
  Encoder big_blob;
  // The announced length is far beyond the few bytes that follow, so the reader has to hold it
  // against what the file can still give. big_shape does the same with the byte count of a shape.
  big_blob.opaque(present, 4).i32(1).str("x").i32(0x7fffffff).u32(0);
  Encoder big_shape;
  big_shape.opaque(present, 4).i32(1).str("x").i32(0).i32(0).i32(1).i32(1).i16(1).i32(0x7ffffff0).u32(0);
  Encoder bad_points;  // a point count the compressed bytes cannot hold
  const Bytes feature = point_feature(5, 5);
  bad_points.opaque(present, 4).i32(1).str("x").i32(0).i32(0).i32(1000).i16(1)
      .i32(static_cast<int32_t>(feature.size())).opaque(feature.data(), feature.size()).i32(0);
  // The same head without the annotation bit, for the case in which a row brings a text all the
  // same.
  const Bytes no_anno_head = head_of({3, 0, 2, 10}, ref.r, 0x2);
  // A row whose one point is the given compressed body.
  auto point_row = [&](std::initializer_list<int32_t> values) {
    // The feature is the length of the compressed body, filled up with zeros to 8 bytes, and then
    // the body. {5, 5} is one whole point; {200000} lacks its second value and {5, 5, 7} has one
    // left over, while the row announces one point in each case.
    Bytes body, feature;
    for (int32_t v : values) var_long(body, v);
    var_long(feature, static_cast<int32_t>(body.size()));
    feature.resize(8, 0);
    feature.insert(feature.end(), body.begin(), body.end());
    Encoder e;
    e.opaque(present, 4).i32(1).str("x").i32(0).i32(0).i32(1).i16(1)
        .i32(static_cast<int32_t>(feature.size())).opaque(feature.data(), feature.size()).i32(0);
    return e.out;
  };

  // The expected outcome is the open's status, the status that ended the fetching and the number
  // of rows before it. A fault in the head shows in the first number and one in a row in the
  // second. A file cut exactly between two rows ends with a plain -4, because the head does not
  // say how many rows follow.
  struct Case {
    const char* what;
    Bytes bytes;
    Outcome want;
  } cases[] = {
      {"fewer than 8 header bytes", Bytes{'G', 'V', 'B', 'X', 3, 0, 2}, {-156, 0, 0}},
      {"a wrong magic", patched(head, 0, {'G', 'V', 'B', 'Y'}), {-156, 0, 0}},
      {"variant 0", patched(head, 7, {0}), {-156, 0, 0}},
      {"variant 5", patched(head, 7, {5}), {-156, 0, 0}},
      {"version 3.1", patched(head, 4, {3, 1}), {-156, 0, 0}},
      {"version 8.1", patched(head, 4, {8, 1}), {-282, 0, 0}},
      {"version 3.0 of another patch level", patched(head, 6, {9}) + row, {0, -4, 1}},
      {"a head without rows", head, {0, -4, 0}},
      {"cut inside the head", cut(head, 10), {-1, 0, 0}},
      {"3000 columns announced", count_3000, {-1, 0, 0}},
      {"a column of type 9", bad_type.out, {-1, 0, 0}},
      {"a column of type 0", type_zero.out, {-1, 0, 0}},
      {"cut at a row boundary", head + row + row2, {0, -4, 2}},
      {"cut inside a row", cut(head + row + row2, 6), {0, -1, 1}},
      {"cut inside the indicator bytes", head + row + Bytes{2, 2}, {0, -1, 1}},
      {"a string longer than its column", head + long_text.out + Bytes(64, 0), {0, -1, 0}},
      {"a blob longer than the file", head + big_blob.out + Bytes(64, 0), {0, -1, 0}},
      {"shape bytes beyond the file", head + big_shape.out + Bytes(64, 0), {0, -1, 0}},
      {"more points than the shape's bytes hold", head + bad_points.out, {0, -1, 0}},
      {"a point whose second value is missing", head + point_row({200000}), {0, -1, 0}},
      {"bytes left after the shape's points", head + point_row({5, 5, 7}), {0, -1, 0}},
      {"a sound point after its row's fields", head + point_row({5, 5}), {0, -4, 1}},
      {"a text for a layer without annotation", no_anno_head + row2 + row, {0, -156, 1}},
  };
  for (const Case& k : cases) {
    const Outcome got = read(k.bytes);
    EXPECT_EQ(got.open, k.want.open) << k.what;
    EXPECT_EQ(got.fetch, k.want.fetch) << k.what;
    EXPECT_EQ(got.rows, k.want.rows) << k.what;
  }
}

// Any indicator byte but 1 announces a value: a blob announced with 4 is read like one with 2.
TEST_F(DamagedFiles, AnyIndicatorButOneAnnouncesAValue) {
  Ref ref;
  Encoder row;
  // STR and SHAPE are NULL with 1, while 7 and 4 announce the integer and the blob. The row
  // therefore goes on with 42, the length 3 and the bytes xyz, padded to four.
  const unsigned char indicators[4] = {7, 1, 4, 1};
  row.opaque(indicators, 4).i32(42).i32(3).opaque("xyz", 3);
  write_bytes(path("marks.gvx"), head_of({3, 0, 2, 10}, ref.r) + row.out);
  GV_FILEINFO* info = typed(path("marks.gvx"), ref.r);
  ASSERT_EQ(GV_file_open(info), 0);
  GV_STREAM* s = nullptr;
  ASSERT_EQ(GV_stream_create(c, &s), 0);
  const char* names[] = {"I", "B"};
  ASSERT_EQ(GV_stream_query_from_file(s, info, 2, names), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  ASSERT_EQ(GV_stream_fetch(s), 0);
  int32_t id = 0;
  EXPECT_EQ(GV_stream_get_integer(s, 1, &id), 0);
  EXPECT_EQ(id, 42);
  GV_BLOB blob{};
  ASSERT_EQ(GV_stream_get_blob(s, 2, &blob), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(blob.data), static_cast<size_t>(blob.length)), "xyz");
  std::free(blob.data);
  ASSERT_EQ(GV_stream_free(s), 0);
  ASSERT_EQ(GV_file_close(info), 0);
  GV_fileinfo_free(info);
}

TEST_F(DamagedFiles, AVersionTwoFileIsRefusedWithItsMessage) {
  Ref ref;
  // The message goes to standard error, so it is caught around the whole read. The open fails, so
  // read reaches no stream and gives back only the status.
  testing::internal::CaptureStderr();
  const Outcome got = read(head_of({2, 1, 0, 10}, ref.r));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.open, -283);
  EXPECT_NE(said.find("GVBX 2.x exportfile is not supported. \n"), std::string::npos) << said;
}

// A 3.0.0 file carries no annotation texts: its first row fails, is read again without them
// after a warning, and so are the rows after it.
TEST_F(DamagedFiles, AnOlderFileIsReadAgainWithoutAnnotationTexts) {
  Ref ref;
  const column_def defs[2] = {column("SHAPE", 8), column("STR", 5, 20)};
  const signed char version[4] = {3, 0, 0, 10};
  // The shape comes before the string on purpose. Where a newer file has the text flag, this one
  // has the length of "hello", so the number 5 is taken for a flag and the first reading of the
  // row goes wrong.
  Encoder old = golden_head(version, ref.r, 2, defs);
  const unsigned char present[2] = {2, 2};
  for (const char* text : {"hello", "again"}) {
    const Bytes feature = point_feature(181000, 92000);
    old.opaque(present, 2).i32(0).i32(1).i16(1).i32(static_cast<int32_t>(feature.size()));
    old.opaque(feature.data(), feature.size()).str(text);  // no text flag after the shape
  }
  write_bytes(path("old.gvx"), old.out);
  GV_FILEINFO* info = typed(path("old.gvx"), ref.r);
  ASSERT_EQ(GV_file_open(info), 0);
  GV_STREAM* s = nullptr;
  ASSERT_EQ(GV_stream_create(c, &s), 0);
  const char* names[] = {"STR"};
  // Only the string is asked for, but the shape in front of it still has to be passed over
  // correctly to reach it.
  ASSERT_EQ(GV_stream_query_from_file(s, info, 1, names), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  std::string texts;
  testing::internal::CaptureStderr();
  int rc = 0;
  while ((rc = GV_stream_fetch(s)) == 0) {
    char text[32];
    EXPECT_EQ(GV_stream_get_string(s, 1, text), 0);
    texts += text;
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -4);
  EXPECT_EQ(texts, "helloagain");
  // The whole output is compared, so the warning must come once although two rows are read: the
  // reader has to remember how it read the first row.
  EXPECT_EQ(said, "*** WARNING ***  May be reading older version of export file.\n\n");
  ASSERT_EQ(GV_stream_free(s), 0);
  ASSERT_EQ(GV_file_close(info), 0);
  GV_fileinfo_free(info);
}

// Thousands of rows of many sizes cross the file's buffer at every offset (words, strings,
// blobs and shapes split by its end, blobs larger than it): the bytes are the format's, item by
// item, and every value reads back.
TEST_F(ExportFormat, RowsAcrossTheFileBufferKeepTheirBytes) {
  Ref ref;
  constexpr int32_t kRows = 5000;
  // The lengths run from 0 to 20, the most that STR takes; id 21 gives an empty text. The letter
  // changes with the id, so a text from a neighbouring row would not match.
  auto text_of = [](int32_t id) { return std::string(static_cast<size_t>(id % 21), static_cast<char>('a' + id % 26)); };
  // The ids 1499, 2998 and 4497 get a blob of 70001 bytes, more than the 65536 of the buffer, and
  // the others 1 to 13 bytes. No blob is empty, because an empty one would read back as NULL.
  auto blob_of = [](int32_t id) { return body_of(id % 1499 == 0 ? 70001 : id % 13 + 1); };
  auto label_of = [](int32_t id) -> const char* { return id % 3 == 0 ? "label" : nullptr; };
  GV_FILEINFO* info = typed(path("many.gvx"), ref.r);
  ASSERT_EQ(GV_file_create(info, 4, kFour), 0);
  GV_STREAM* s = nullptr;
  ASSERT_EQ(GV_stream_create(c, &s), 0);
  const char* all[] = {"I", "STR", "B", "SHAPE"};
  ASSERT_EQ(GV_stream_insert_into_file(s, info, 4, all), 0);
  Bytes want = head_of({3, 0, 2, 10}, ref.r);
  for (int32_t id = 1; id <= kRows; ++id) {
    Bytes blob = blob_of(id);
    GV_BLOB b{static_cast<int32_t>(blob.size()), blob.data(), static_cast<int32_t>(blob.size())};
    // One id is one unit of the reference: (1 + id / 1000 + 180) * 1000 = 181000 + id. Row 5000 is
    // therefore at x = 6 and stored as 186000, which row_of expects too.
    GV_SHAPE* p = point(ref.r, 1 + id / 1000.0, 2, label_of(id));
    const std::string text = text_of(id);
    ASSERT_EQ(GV_stream_set_integer(s, 1, &id), 0);
    ASSERT_EQ(GV_stream_set_string(s, 2, text.c_str()), 0);
    ASSERT_EQ(GV_stream_set_blob(s, 3, &b), 0);
    ASSERT_EQ(GV_stream_set_shape(s, 4, p), 0);
    ASSERT_EQ(GV_stream_execute(s), 0) << id;
    GV_shape_free(p);
    want = want + row_of(id, text, blob, true, label_of(id));
  }
  // The stream is still open here. It is closed further down, before it is bound to the file for
  // reading.
  ASSERT_EQ(GV_file_close(info), 0);
  const Bytes got = file_bytes(path("many.gvx"));
  ASSERT_GT(got.size(), 6u * 65536) << "the rows fill the file's buffer many times";
  EXPECT_EQ(got.size(), want.size());
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
    ASSERT_EQ(got[i], want[i]) << "first difference at byte " << i;

  GV_FILEINFO* in = typed(path("many.gvx"), ref.r);
  ASSERT_EQ(GV_file_open(in), 0);
  ASSERT_EQ(GV_stream_close(s, 1), 0);
  ASSERT_EQ(GV_stream_query_from_file(s, in, 4, all), 0);
  int32_t id = 0;
  // Room for the 20 characters of STR and the terminator.
  char text[21];
  int16_t id_ind = 0, text_ind = 0, shape_ind = 0;
  GV_SHAPE* shape = nullptr;
  ASSERT_EQ(GV_shape_create(ref.r, &shape), 0);
  // Three columns are bound to variables that each fetch fills again, so their addresses must stay
  // good until the stream is freed. The blob in column 3 is not bound and is read with its getter,
  // which tries both ways in the same row.
  ASSERT_EQ(GV_stream_bind_output_column(s, 1, &id, &id_ind), 0);
  ASSERT_EQ(GV_stream_bind_output_column(s, 2, text, &text_ind), 0);
  ASSERT_EQ(GV_stream_bind_output_column(s, 4, shape, &shape_ind), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  int32_t rows = 0;
  int rc = 0;
  while ((rc = GV_stream_fetch(s)) == 0) {
    ++rows;
    // The ids were written from 1 upwards, so this catches a row that is lost, doubled or out of
    // order at the row where it happens.
    ASSERT_EQ(id, rows);
    EXPECT_EQ(std::string(text), text_of(id));
    GV_BLOB blob{};
    ASSERT_EQ(GV_stream_get_blob(s, 3, &blob), 0);
    EXPECT_EQ(Bytes(blob.data, blob.data + blob.length), blob_of(id)) << id;
    std::free(blob.data);
    EXPECT_EQ(shape->pts[0].x, 181000 + id);
    // Two rows in three have no label. For them a missing annotation and an empty text count as
    // the same.
    EXPECT_EQ(shape->anno ? std::string(shape->anno->text) : "", label_of(id) ? "label" : "") << id;
  }
  EXPECT_EQ(rc, -4);
  EXPECT_EQ(rows, kRows);
  ASSERT_EQ(GV_stream_free(s), 0);
  ASSERT_EQ(GV_file_close(in), 0);
  GV_shape_free(shape);
  GV_fileinfo_free(info);
  GV_fileinfo_free(in);
}

// "-" is standard output for a file written and standard input for one read: here pipes to and
// from child processes.
TEST_F(ExportFormat, AFileTravelsThroughPipesAsStandardOutputAndInput) {
  Ref ref;
  GV_FILEINFO* out = typed("-", ref.r);
  // Output that is still in the stdio buffer has to go out before descriptor 1 is switched, or it
  // would end up in the pipe and so in the file.
  std::fflush(stdout);
  const int saved_out = dup(1);
  FILE* sink = popen(("cat > " + path("piped.gvx")).c_str(), "w");
  ASSERT_NE(sink, nullptr);
  dup2(fileno(sink), 1);
  // While standard output is the pipe, the failures of these calls are gathered in rc and looked
  // at after it has been restored, where a message can be seen and does not go into the file.
  int rc = GV_file_create(out, 4, kFour);
  GV_STREAM* s = nullptr;
  ASSERT_EQ(GV_stream_create(c, &s), 0);
  const char* all[] = {"I", "STR", "B", "SHAPE"};
  if (rc == 0) rc = GV_stream_insert_into_file(s, out, 4, all);
  GV_SHAPE* p = point(ref.r, 3, 4, "piped");
  for (int32_t id = 1; rc == 0 && id <= 3; ++id) {
    // The blob of row id is the first id bytes of "abc", so the loop must not go past 3.
    GV_BLOB blob{id, reinterpret_cast<unsigned char*>(const_cast<char*>("abc")), id};
    rc = GV_stream_set_integer(s, 1, &id);
    if (rc == 0) rc = GV_stream_set_string(s, 2, "piped");
    if (rc == 0) rc = GV_stream_set_blob(s, 3, &blob);
    if (rc == 0) rc = GV_stream_set_shape(s, 4, p);
    if (rc == 0) rc = GV_stream_execute(s);
  }
  const int closed = GV_file_close(out);
  // The order matters. What was written is flushed into the pipe, then descriptor 1 gets its old
  // target back, which closes that copy of the pipe's end. Only then does pclose close the last
  // one, so that cat sees the end of its input. With descriptor 1 still on the pipe, pclose would
  // wait for a child that never ends.
  std::fflush(stdout);
  dup2(saved_out, 1);
  close(saved_out);
  ASSERT_EQ(pclose(sink), 0);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(closed, 0);
  EXPECT_EQ(write(1, "", 0), 0) << "standard output stays open";

  const int saved_in = dup(0);
  FILE* source = popen(("cat " + path("piped.gvx")).c_str(), "r");
  ASSERT_NE(source, nullptr);
  dup2(fileno(source), 0);
  // The stream is still bound to the file that was written and is closed before it takes the one
  // to be read.
  ASSERT_EQ(GV_stream_close(s, 1), 0);
  GV_FILEINFO* in = typed("-", ref.r);
  rc = GV_file_open(in);
  if (rc == 0) rc = GV_stream_query_from_file(s, in, 4, all);
  if (rc == 0) rc = GV_stream_execute(s);
  std::vector<int32_t> ids;
  std::string labels;
  GV_SHAPE* back = nullptr;
  ASSERT_EQ(GV_shape_create(ref.r, &back), 0);
  // A step that failed above keeps the loop from starting, and its code stays in rc. The check for
  // -4 below then reports it.
  while (rc == 0 && (rc = GV_stream_fetch(s)) == 0) {
    int32_t id = 0;
    EXPECT_EQ(GV_stream_get_integer(s, 1, &id), 0);
    EXPECT_EQ(GV_stream_get_shape(s, 4, back), 0);
    if (back->anno) labels += back->anno->text;
    ids.push_back(id);
  }
  const int closed_in = GV_file_close(in);
  // Standard input goes back to its old source before the results are checked, so a failed check
  // cannot leave it on the pipe. clearerr removes an end-of-file mark that the pipe may have left
  // on stdin.
  dup2(saved_in, 0);
  close(saved_in);
  std::clearerr(stdin);
  pclose(source);
  EXPECT_EQ(rc, -4);
  EXPECT_EQ(closed_in, 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(labels, "pipedpipedpiped");
  GV_shape_free(back);
  GV_shape_free(p);
  ASSERT_EQ(GV_stream_free(s), 0);
  GV_fileinfo_free(out);
  GV_fileinfo_free(in);
}

}  // namespace
