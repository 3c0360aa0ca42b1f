/*
 * Checks the text made from flag words, type numbers and whole database records. The decoder tests
 * pass values straight in and compare the returned name or the caller's buffer. The record tests
 * fill structures by hand, run a print function through capture and mostly compare the complete
 * output, so one changed space or a different line order fails them. Records are zero-initialised
 * first, which is why fields a test leaves unset appear as 0, empty quotes or the first second of
 * 1970. Several tests share one coordinate reference and its expected text, which must be changed
 * together.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "system/anno.h"
#include "system/cfeature.h"
#include "base/system/dump_fixture.h"
#include "system/ch_dump.h"

namespace {

// Gives the record tests their own suite name; capture, which turns what a print function writes
// into a string, comes from the base class, so these tests need TEST_F.
class Dumps : public DumpTest {};

TEST(DumpDecoders, EntityFlagLetters) {
  // The bits are listed in the order in which their letters come out, not in numeric order:
  // 0x200000 comes before 0x10000 because A is written before 3.
  const int32_t ten = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x200000 | 0x400000 | 0x10000 | 0x40000 | 0x80000;
  char text[GVS_EFLAGS_TEXT_SIZE];
  GVS_decode_eflags(ten, text);
  EXPECT_STREQ(text, "npslaAc3+M") << "always in this order";
  GVS_decode_eflags(0x800000, text);
  EXPECT_STREQ(text, "") << "the flag of N has no letter back";
  // Encoding accepts the letters in any order and a repeated letter sets its bit once, so "aa"
  // gives 0x10. An unknown letter refuses the whole string: "ax" returns -66 although its first
  // letter is valid, and P is refused because case counts.
  const struct {
    const char* letters;
    int status;
    int32_t flags;
  } cases[] = {
      {"M+3cAalspn", 0, ten}, {"", 0, 0}, {"N", 0, 0x800000}, {"aa", 0, 0x10}, {"ax", -66, 123}, {"P", -66, 123},
  };
  for (const auto& k : cases) {
    // Starts from a value that is no result of the accepted cases, so a partial write before a
    // refusal would show.
    int32_t flags = 123;
    EXPECT_EQ(GVS_encode_eflags(k.letters, &flags), k.status) << k.letters;
    EXPECT_EQ(flags, k.flags) << k.letters << ": left unchanged on refusal";
  }
}

TEST(DumpDecoders, PrivilegesStorageAndSpatialIndex) {
  // Bits add up to a list in fixed order: 6 is 2 | 4, which gives SELECT and UPDATE. Bit 1 has no
  // name here, so 1 alone reads the same as 0.
  const struct {
    int32_t bits;
    const char* text;
  } privileges[] = {{6, "SELECT, UPDATE"}, {0, "<None>"}, {2 | 4 | 8 | 16, "SELECT, UPDATE, INSERT, DELETE"}, {1, "<None>"}};
  for (const auto& k : privileges) {
    char text[GVS_PRIVILEGES_TEXT_SIZE];
    GVS_decode_privileges(k.bits, text);
    EXPECT_STREQ(text, k.text) << k.bits;
  }
  // Bit 0x8000000 has two effects: it adds "Spatial" in front and puts "_External" after the
  // format names. So 0x4000000 alone is "SQL", while 0xC000000, which has both bits, is "Spatial,
  // SQL_External".
  const struct {
    int32_t flags;
    const char* text;
  } storage[] = {{0xC000000, "Spatial, SQL_External"},
                 {0x4000000, "SQL"},
                 {0, "Unknown"},
                 {0x1000000 | 0x2000000, "GVB_Binary, WKB"},
                 {0x8000000 | 0x10000000 | 0x800000, "Spatial, GVB_LOB_External, Normalized_External"}};
  for (const auto& k : storage) {
    char text[GVS_STORAGE_TEXT_SIZE];
    GVS_decode_storage_type(k.flags, text);
    EXPECT_STREQ(text, k.text) << std::hex << k.flags;
  }
  // The two forms treat zero grids differently. With 100, 0, 1000 the keyword form stops at the
  // first zero and shows only GRID0=100, while the positional form skips the zero and gives
  // 100,1000. With 0, 5, 0 the keyword form names no grid, but the positional form still writes
  // the leading 0.
  const struct {
    int32_t type;
    double g0, g1, g2;
    const char* keyword;
    const char* positional;
  } spidx[] = {
      {SPIDX_GRID, 100, 0, 0, "SPIDX_GRID,GRID0=100", "SPIDX_GRID,100"},
      {SPIDX_GRID, 100, 250.5, 1000, "SPIDX_GRID,GRID0=100,GRID1=250.5,GRID2=1000", "SPIDX_GRID,100,250.5,1000"},
      {SPIDX_GRID, 100, 0, 1000, "SPIDX_GRID,GRID0=100", "SPIDX_GRID,100,1000"},
      {SPIDX_GRID, 0, 5, 0, "SPIDX_GRID", "SPIDX_GRID,0,5"},
      {SPIDX_FIXED, 12, 0, 0, "SPIDX_FIXED,SDO_LEVEL=12", "SPIDX_FIXED,12"},
      {SPIDX_HYBRID, 6, 8, 0, "SPIDX_HYBRID,SDO_LEVEL=6,SDO_NUMTILES=8", "SPIDX_HYBRID,6,8"},
      {SPIDX_DBTUNE, 0, 0, 0, "SPIDX_DBTUNE", "SPIDX_DBTUNE"},
      {SPIDX_NONE, 0, 0, 0, "SPIDX_NONE", "SPIDX_NONE"},
      {SPIDX_RTREE, 0, 0, 0, "SPIDX_RTREE", "SPIDX_RTREE"},
      {7, 0, 0, 0, "SPIDX_UNKNOWN", "SPIDX_UNKNOWN"},
  };
  for (const auto& k : spidx) {
    char text[GVS_SPIDX_TEXT_SIZE];
    // The argument before the buffer selects the form: 1 writes KEY=value pairs, 0 writes bare
    // values.
    GVS_decode_spatial_index_parameters(k.type, k.g0, k.g1, k.g2, 1, text);
    EXPECT_STREQ(text, k.keyword);
    GVS_decode_spatial_index_parameters(k.type, k.g0, k.g1, k.g2, 0, text);
    EXPECT_STREQ(text, k.positional);
  }
}

TEST(DumpHelpers, QuotesIndentsAndNames) {
  char quoted[GVS_QUOTED_TEXT_SIZE];
  // Text is cut after 1024 characters and the dots go inside the closing quote. The longest result
  // is therefore 1 + 1024 + 3 + 1 = 1029 characters plus the NUL, and the buffer has to hold that.
  // The next check puts exactly 1024 characters on the uncut side of the limit.
  const std::string long_text(2000, 'w');
  EXPECT_EQ(std::string(GVS_quote_string(long_text.c_str(), quoted)), "\"" + std::string(1024, 'w') + "...\"");
  EXPECT_EQ(std::string(GVS_quote_string(std::string(1024, 'w').c_str(), quoted)), "\"" + std::string(1024, 'w') + "\"");
  // A null pointer gives the word without quotes, so it can be told from an empty string, which
  // gives a pair of quotes.
  EXPECT_STREQ(GVS_quote_string(nullptr, quoted), "<null>");
  EXPECT_STREQ(GVS_quote_string("", quoted), "\"\"");
  // The deeper indent is made of spaces only: the width of the given one plus two, with a leading
  // tab counted as eight columns. A tab and two spaces give 8 + 2 + 2 = 12. Null counts as empty,
  // and other characters are replaced by spaces, so "ab" becomes four of them.
  const struct {
    const char* indent;
    size_t width;
  } indents[] = {{"", 2}, {nullptr, 2}, {"\t", 10}, {"ab", 4}, {"\t  ", 12}};
  for (const auto& k : indents) {
    char deeper[GVS_INDENT_SIZE];
    EXPECT_EQ(std::string(GVS_deeper_indent(k.indent, deeper)), std::string(k.width, ' '));
  }
  // Adding 256 selects the multipart name: 8 is an area, 264 = 256 + 8 a multipart one. Names
  // shorter than twelve characters are padded to twelve, and the trailing spaces are part of the
  // comparison.
  const struct {
    int32_t type;
    const char* name;
  } shapes[] = {{0, "Nil         "}, {8, "Area        "}, {260, "MultiSimpleLine"}, {264, "Multi Area  "}, {3, "Unknown Type"}};
  for (const auto& k : shapes) EXPECT_STREQ(GVS_shape_type_name(k.type), k.name);
  // Types 1 and 31 are named, their outer neighbours 0 and 32 are not, and 9 is a gap inside the
  // range. A negative type must also give UNKNOWN.
  const struct {
    int32_t type;
    const char* name;
  } columns[] = {{1, "GV_SMALLINT"}, {31, "GV_GEOMETRY"}, {9, "UNKNOWN"}, {0, "UNKNOWN"}, {32, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (const auto& k : columns) EXPECT_STREQ(GVS_column_type_name(k.type), k.name);
}

TEST_F(Dumps, BytesShowAtMostTheLimit) {
  unsigned char bytes[30];
  // Steps of 9 make neighbouring bytes differ, so a skipped or repeated byte changes the hex text.
  // The last byte shown is number 24, 24 * 9 = 216, or D8.
  for (int i = 0; i < 30; ++i) bytes[i] = static_cast<unsigned char>(i * 9);
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_bytes(f, bytes, 30, 25, "  "); }),
            "  BufferInfo:\t[25/30]\n"
            "  BufferInHex:\t\"0009121B242D363F48515A636C757E879099A2ABB4BDC6CFD8...\"\n");
  // When the length is below the limit, both counts are the real length and no dots follow the hex
  // digits.
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_bytes(f, bytes, 3, 25, ""); }),
            "BufferInfo:\t[3/3]\nBufferInHex:\t\"000912\"\n");
  // With a null buffer the count line is left out, although the length passed is 3.
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_bytes(f, nullptr, 3, 25, ""); }), "BufferInHex:\t<null>\n");
}

// A null pointer wins over the count beside it: the layer call passes a count of 3 and still must
// not touch an element or write a heading.
TEST_F(Dumps, NullRecordsWriteNothing) {
  EXPECT_EQ(capture([](FILE* f) {
              GVS_print_envelope(f, nullptr, "");
              GVS_print_release(f, nullptr, "");
              GVS_print_layer(f, nullptr, 3, "");
              GVS_print_coordref(f, nullptr, "");
              GVS_print_compressed_feature(f, nullptr, "");
              GVS_print_shape(f, nullptr, "");
              GVS_print_column_defs(f, 0, nullptr, "");
              GVS_print_input_desc(f, 2, nullptr, "");
              GVS_print_registrations(f, nullptr, 2, "");
              GVS_print_states(f, nullptr, 1, "");
              GVS_print_raster(f, nullptr, "");
            }),
            "");
}

// Owns a coordinate reference with XY and Z systems but no measure system, and frees it at the end
// of the test. It sets no srtext, so a test that compares with coordref_text has to add
// "GEOGCS[x]" itself.
struct CoordRefFixture {
  GmCoordRef* ref = nullptr;
  CoordRefFixture() {
    GmCoordRefCreate(&ref);
    GmCoordRefSetXY(ref, -180, -90, 1000000);
    GmCoordRefSetZ(ref, -100, 1000);
    ref->id = 4326;
    ref->srid = 7;
  }
  ~CoordRefFixture() { GmCoordRefFree(ref); }
};

// The half unit and rounding lines are derived from the units: 0.5 / 1000000 = 0.0000005 and 1 /
// 1000000 = 0.000001 for XY, 0.5 / 1000 = 0.0005 and 1 / 1000 = 0.001 for Z. The measure lines
// read <None> because the fixture never sets measures.
const char* const coordref_text =
    "XY False Origin:       -180.0, -90.0\n"
    "XY System Units:       1000000.0\n"
    "XY Half SysUnit:       0.0000005\n"
    "XY Round:              0.000001\n"
    "Z  Offset:             -100.000000\n"
    "Z  Units:              1000.000000\n"
    "Z  Half SysUnit:       0.000500000\n"
    "Z  Round:              0.001000000\n"
    "Measure Offset:        <None>\n"
    "Measure Units:         <None>\n"
    "Measure Half SysUnit:  <None>\n"
    "Measure Round:         <None>\n"
    "Coordinate System ID:  4326\n"
    "Coordinate System:     \"GEOGCS[x]\"\n"
    "Spatial Reference ID:  7\n";

// Puts the indent before each line of the text. The text must end in a newline: without one, find
// returns npos, end + 1 wraps round to 0 and the loop starts again without end.
std::string indented(const std::string& text, const std::string& indent) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out += indent + text.substr(start, end - start + 1);
    start = end + 1;
  }
  return out;
}

TEST_F(Dumps, LayerWithItsEnvelopeAndCoordinateReference) {
  CoordRefFixture c;
  c.ref->srtext = strdup("GEOGCS[x]");
  // Nine characters plus the NUL.
  c.ref->srtext_size = 10;
  LAYER l{};
  l.layer_id = 12;
  std::strcpy(l.description, "roads");
  std::strcpy(l.database_name, "GVBDB");
  std::strcpy(l.owner, "ALICE");
  std::strcpy(l.table_name, "ROADS");
  std::strcpy(l.spatial_column, "SHAPE");
  l.minimum_id = 1;
  l.optimal_array_size = 100;
  l.grid_size1 = 1000;
  l.grid_size3 = 0.5;
  // One word feeds three output lines: 0x8 | 0x10000 gives entity type "l3", 0x8000000 | 0x4000000
  // gives the storage type, and 0x100000 gives LOAD-ONLY. The second layer has only 0x2, hence
  // "p", "Unknown" and NORMAL.
  l.layer_config = 0x8 | 0x10000 | 0x8000000 | 0x4000000 | 0x100000;
  // One day after the epoch; the expected Jan 2 00:00:00 is right only when times are shown in
  // UTC.
  l.creation_date = 86400;
  std::strcpy(l.config_keyword, "DEFAULTS");
  l.privileges = 6;
  l.extent = {1, 2, 3.5, 4.25};
  l.coordref = c.ref;
  // Copied after the common fields are set and before the statistics date, so only the second
  // record prints a Stats Date line. Both layers point to the same coordinate reference, which the
  // fixture frees once.
  LAYER with_stats = l;
  with_stats.stats_date = 3600;
  with_stats.layer_config = 0x2;
  // Nested blocks use the widened indent: the tab counts as eight columns, plus two.
  const std::string deeper(10, ' ');
  const std::string common_head =
      "\tLayer ID:              12\n"
      "\tDescription:           roads\n"
      "\tDB name:               GVBDB\n"
      "\tTable Owner:           ALICE\n"
      "\tTable Name:            ROADS\n"
      "\tSpatial Column Name:   SHAPE\n"
      "\tMinimum Shape ID:      1\n"
      "\tOptimal Array Size:    100\n"
      "\tGrid Size 0, 1, 2:     1000,          0,        0.5\n";
  const std::string tail = "\tLayer Config. Keyword: DEFAULTS\n"
                           "\tUser Privileges:       SELECT, UPDATE\n";
  const std::string envelope_and_ref = "\tLayer Envelope:\n" + deeper + "MinX:         1.00000, MaxX:         3.50000\n" +
                                       deeper + "MinY:         2.00000, MaxY:         4.25000\n" + "\tCoordRef:\n" +
                                       indented(coordref_text, deeper);
  EXPECT_EQ(capture([&](FILE* f) {
              // Two records in one call show that nothing separates layers: the second starts
              // right after the first one's coordinate reference.
              const LAYER both[] = {l, with_stats};
              GVS_print_layer(f, both, 2, "\t");
            }),
            common_head +
                "\tEntity Type:           l3\n"
                "\tStorage Type:          Spatial, SQL_External\n"
                "\tCreation Date:         Fri Jan  2 00:00:00 1970\n"
                "\tI/O Mode:              LOAD-ONLY\n" +
                tail + envelope_and_ref + common_head +
                "\tEntity Type:           p\n"
                "\tStorage Type:          Unknown\n"
                "\tCreation Date:         Fri Jan  2 00:00:00 1970\n"
                "\tI/O Mode:              NORMAL\n" +
                tail + "\tStats Date:            Thu Jan  1 01:00:00 1970\n" + envelope_and_ref);
}

// A reference that was created but never given any system shows <None> for its derived values too.
// The ids still print as 0 and the missing text as empty quotes.
TEST_F(Dumps, CoordinateReferenceWithoutValuesShowsNone) {
  GmCoordRef* empty = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&empty), 0);
  const std::string text = capture([&](FILE* f) { GVS_print_coordref(f, empty, ""); });
  GmCoordRefFree(empty);
  EXPECT_EQ(text,
            "XY False Origin:       <None>\nXY System Units:       <None>\nXY Half SysUnit:       <None>\n"
            "XY Round:              <None>\nZ  Offset:             <None>\nZ  Units:              <None>\n"
            "Z  Half SysUnit:       <None>\nZ  Round:              <None>\nMeasure Offset:        <None>\n"
            "Measure Units:         <None>\nMeasure Half SysUnit:  <None>\nMeasure Round:         <None>\n"
            "Coordinate System ID:  0\nCoordinate System:     \"\"\nSpatial Reference ID:  0\n");
}

TEST_F(Dumps, ShapeWithItsPointTable) {
  CoordRefFixture c;
  GmShape* s = nullptr;
  ASSERT_EQ(GmShapeCreate(c.ref, &s), 0);
  ASSERT_EQ(GmsShapeAllocate(s, 3, 1, 0), 0);
  // Coordinates are stored in system units and converted for printing as value / units + offset:
  // 3000000 / 1000000 - 180 = -177 and 4000000 / 1000000 - 90 = -86. For z, 200000 / 1000 - 100 =
  // 100. A stored z of 0 is therefore shown as -100.
  s->pts[0] = {0, 0};
  s->pts[1] = {3000000, 4000000};
  s->pts[2] = {3000000, 0};
  s->z[0] = 100000;
  s->z[1] = 200000;
  s->z[2] = 0;
  // The arrays are filled directly, so the point count and the entity have to be set by hand to
  // match them.
  s->numofpts = 3;
  s->entity = GM_LINE;
  s->fid = 9;
  const std::string text = capture([&](FILE* f) { GVS_print_shape(f, s, "\t"); });
  GmShapeFree(s);
  const std::string deeper(10, ' ');
  // The table and its rules start at column 0 even though the rest of the dump is indented by a
  // tab.
  const std::string dashes(78, '-');
  // The points form the sides of a 3-4-5 triangle: the first step is 5 long, the second 4, and the
  // length line shows their sum, 9. Heights do not count, since the distances are two-dimensional.
  // The first row has no distance because no point comes before it.
  EXPECT_EQ(text, "\tFeature Number:        9\n"
                  "\tFeature Entity Type:   Line        \n"
                  "\tNumber of Points:      3\n"
                  "\tFeature Envelope:\n" +
                      deeper + "MinX:      -180.00000, MaxX:      -177.00000\n" + deeper +
                      "MinY:       -90.00000, MaxY:       -86.00000\n" + deeper +
                      "MinZ:      -100.00000, MaxZ:       100.00000\n"
                      "\tLine Length:                   9.00000\n" +
                      dashes + "\nPoint          X                Y               Z              2D Distance \n" + dashes +
                      "\n"
                      "    1       -180.00000        -90.00000          0.00000\n"
                      "    2       -177.00000        -86.00000        100.00000            5.000\n"
                      "    3       -177.00000        -90.00000       -100.00000            4.000\n"
                      "\n");
}

// A nil record carrying points in several parts (a peer's bytes): the dump sizes its arrays by
// the library's counts, which see no parts and no points, and writes within them.
TEST_F(Dumps, NilShapeCarryingPointsShowsNoPoints) {
  GmShape* s = nullptr;
  ASSERT_EQ(GmShapeCreate(nullptr, &s), 0);
  // Four points with a (-1, -1) pair between each two, so seven entries describe four parts.
  const GmPoint points[] = {{1, 1}, {-1, -1}, {2, 2}, {-1, -1}, {3, 3}, {-1, -1}, {4, 4}};
  ASSERT_EQ(GmsShapeAllocate(s, 7, 0, 0), 0);
  std::memcpy(s->pts, points, sizeof points);
  s->numofpts = 7;
  s->entity = GM_NIL | GM_MULTIPART;
  const std::string text = capture([&](FILE* f) { GVS_print_shape(f, s, ""); });
  GmShapeFree(s);
  // The count shown is 0 although numofpts says 7.
  EXPECT_NE(text.find("Number of Points:      0\n"), std::string::npos) << text;
  // This is how the first row of the point table would begin; it must be missing.
  EXPECT_EQ(text.find("    1  "), std::string::npos) << text;
}

TEST_F(Dumps, CompressedFeatureWithAnnotation) {
  GmShape* s = nullptr;
  ASSERT_EQ(GmShapeCreate(nullptr, &s), 0);
  ASSERT_EQ(GVS_anno_create(&s->anno), 0);
  std::strcpy(s->anno->text, "Main St.");
  s->fid = 41;
  s->numofpts = 2;
  // 256 + 2, printed as the multipart line name.
  s->entity = 258;
  // A buffer of 30 bytes: the body length 22 in the header, the annotation content flag.
  s->comp_buffer = static_cast<unsigned char*>(std::calloc(30, 1));
  s->comp_size = 30;
  // 22 is 0x16, the first byte of the expected hex text. With the 8 bytes in front of the body it
  // makes up the 30 bytes: 8 + 22.
  s->comp_buffer[0] = 22;
  s->comp_buffer[5] = GVS_CONTENT_ANNO;
  // Each body byte holds its own index, so the hex text shows where the dump stops: 25 bytes are
  // shown and the last is index 24, or 18.
  for (int i = 8; i < 30; ++i) s->comp_buffer[i] = static_cast<unsigned char>(i);
  const std::string text = capture([&](FILE* f) { GVS_print_compressed_feature(f, s, " "); });
  // Must run before the shape is freed, because it works on the same record.
  GVS_comp_feature_free(s);
  GmShapeFree(s);
  EXPECT_EQ(text,
            " Feature ID:     41\n"
            " NumOfPts:       2\n"
            " Entity:         MultiLine   \n"
            " Buffer:\n"
            "   BufferInfo:\t[25/30]\n"
            "   BufferInHex:\t\"160000000004000008090A0B0C0D0E0F101112131415161718...\"\n"
            " Anno Text:      \"Main St.\"\n");
}

TEST_F(Dumps, ColumnDefinitionsAndInputDescription) {
  // The fields are name, type, width, decimals, nullable and row-id kind. Kind 1 prints GVB, 2
  // prints USER, 3 leaves the column blank, and a value such as 7 prints a question mark. Type 12
  // has no name and shows as UNKNOWN.
  const column_def columns[] = {
      {"OBJECTID", 2, 4, 0, 0, 1}, {"NAME", 5, 64, 0, 1, 3}, {"SHAPE", 8, 0, 0, 1, 2}, {"ODD", 12, 8, 2, 0, 7}};
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_column_defs(f, 4, columns, ">"); }),
            ">Name                                 Type    Width nDec  NULL?   RowID\n"
            ">-------------------------------- ----------- ----- ---- -------- -----\n"
            ">OBJECTID                         GV_INTEGER      4   0  NOT NULL  GVB \n"
            ">NAME                             GV_STRING      64   0      NULL      \n"
            ">SHAPE                            GV_SHAPE        0   0      NULL  USER\n"
            ">ODD                              UNKNOWN         8   2  NOT NULL   ? \n"
            ">-------------------------------- ----------- ----- ---- -------- -----\n");
  // With no columns even the heading is left out, although the array pointer is valid.
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_column_defs(f, 0, columns, ""); }), "");
  const GV_INPUT_DESC desc[] = {{5, 255}, {4, 8}};
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_input_desc(f, 2, desc, ""); }),
            "   Type    Width \n"
            "----------- ----- \n"
            " GV_STRING     255  \n"
            " GV_DOUBLE       8  \n"
            "----------- ----- \n");
}

TEST_F(Dumps, RegistrationsFlagsAndSeparation) {
  REGISTRATION r[2]{};
  r[0].registration_id = 3;
  std::strcpy(r[0].owner, "ALICE");
  std::strcpy(r[0].table_name, "ROADS");
  std::strcpy(r[0].rowid_column, "OBJECTID");
  // Bit 1 brings in the row-id type, lock and minimum id lines; 2 and 0x20 turn them to GVB
  // Maintained and Enable. Bits 4 and 8 list the layer and the multiversion table as dependents.
  r[0].object_flags = 1 | 2 | 0x20 | 4 | 8;
  std::strcpy(r[0].imv_view_name, "ROADS_V");
  r[0].minimum_id = 5;
  r[0].privileges = 30;
  std::strcpy(r[0].config_keyword, "DEFAULTS");
  r[1] = r[0];
  r[1].object_flags = 8;  // multiversioned, no row-id column; names a view
  // A blank line stands between two registrations but not after the last one. The second record
  // still holds minimum id 5, yet it is not printed without bit 1.
  const std::string text = capture([&](FILE* f) { GVS_print_registrations(f, r, 2, "  "); });
  EXPECT_EQ(text,
            "  DataBaseName:     \"\"\n"
            "  Owner:            \"ALICE\"\n"
            "  TableName:        \"ROADS\"\n"
            "  Registration ID:  3\n"
            "  RowIdColumn:      \"OBJECTID\"\n"
            "  RowIdType:        GVB Maintained \n"
            "  Row Lock:         Enable \n"
            "  Minimum_ID:       5\n"
            "  Dependent_Obj:    Layer, Multiversion Table, IMV View\n"
            "  IMVViewName:      \"ROADS_V\"\n"
            "  RegistrationDate: Thu Jan  1 00:00:00 1970\n"
            "  Privileges:       SELECT, UPDATE, INSERT, DELETE\n"
            "  ConfigKeyword:    \"DEFAULTS\"\n"
            "\n"
            "  DataBaseName:     \"\"\n"
            "  Owner:            \"ALICE\"\n"
            "  TableName:        \"ROADS\"\n"
            "  Registration ID:  3\n"
            "  RowIdColumn:      \"OBJECTID\"\n"
            "  Dependent_Obj:    Multiversion Table, IMV View\n"
            "  IMVViewName:      \"ROADS_V\"\n"
            "  RegistrationDate: Thu Jan  1 00:00:00 1970\n"
            "  Privileges:       SELECT, UPDATE, INSERT, DELETE\n"
            "  ConfigKeyword:    \"DEFAULTS\"\n");
  // Row-id kinds and dependents that the first records do not show.
  const struct {
    int32_t flags;
    const char* rowid_line;
    const char* dependent;
  } cases[] = {{1, "  RowIdType:        User Maintained \n  Row Lock:         Not Enable \n", "None"},
               {4, "", "Layer"},
               {0, "", "None"}};
  for (const auto& k : cases) {
    // The copy keeps the view name, so its absence from the output shows that the name alone does
    // not bring in the view; the multiversion bit is needed too.
    REGISTRATION one = r[0];
    one.object_flags = k.flags;
    const std::string t = capture([&](FILE* f) { GVS_print_registrations(f, &one, 1, "  "); });
    EXPECT_NE(t.find(std::string("  Dependent_Obj:    ") + k.dependent + "\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("IMVViewName"), std::string::npos);
    // An empty expected line means that the row-id lines must be missing, not that anything is
    // accepted.
    if (*k.rowid_line) EXPECT_NE(t.find(k.rowid_line), std::string::npos) << t;
    else EXPECT_EQ(t.find("RowIdType"), std::string::npos);
  }
}

TEST_F(Dumps, StatesVersionsAndLogFiles) {
  unsigned char lineage[16];
  // The first byte is kept free for the length, which is known only after the ids are encoded. The
  // encoder returns the position after its output, so p moves on from id to id.
  unsigned char* p = lineage + 1;
  for (int32_t id : {0, 5, 300}) p = GVS_encode_varLONG(id, p);
  // Counts the encoded bytes after this one, whereas lineage_length below counts ids.
  lineage[0] = static_cast<unsigned char>(p - lineage - 1);
  STATE states[2]{};
  states[0].state_id = 300;
  std::strcpy(states[0].owner, "BOB");
  states[0].creation_time = 60;
  states[0].closing_time = 120;
  states[0].lineage_length = 3;
  states[0].lineage = lineage;
  // The second state keeps a zero closing time and a null lineage: it prints as Open, without a
  // ClosingTime line, and with <null> for the lineage.
  std::strcpy(states[1].owner, "GVB");
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_states(f, states, 2, ""); }),
            "State ID:       300\nOwner:          BOB\nStatus:         Closed\n"
            "CreationTime:   Thu Jan  1 00:01:00 1970\nClosingTime:    Thu Jan  1 00:02:00 1970\n"
            "LineageLength:  3\nLineage:        0, 5, 300\n"
            "State ID:       0\nOwner:          GVB\nStatus:         Open\n"
            "CreationTime:   Thu Jan  1 00:00:00 1970\nLineageLength:  0\nLineage:        <null>\n");

  VERSION v{};
  std::strcpy(v.version_name, "DEFAULT");
  std::strcpy(v.version_owner, "GVB");
  v.version_id = 1;
  v.access = GVB_VERSION_ACCESS_PROTECTED;
  v.state_id = 300;
  std::strcpy(v.description, "main line");
  v.parent_version_id = -1;
  v.creation_time = 0;
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_versions(f, &v, 1, ""); }),
            "Name:           DEFAULT\nOwner:          GVB\nVersion ID:     1\nStatus:         Protected\n"
            "State ID:       300\nDescription:    main line\nParent Name:    \nParent Owner:   \n"
            "Parent Version ID:-1\nCreation Time:  Thu Jan  1 00:00:00 1970\n");
  // std::pair deduces const char* from both literals, so the two elements have the same type
  // although the strings differ in length; the braced list needs that.
  for (const auto& [access, status] : {std::pair{3u, "Public"}, std::pair{0u, "Private"}}) {
    v.access = access;
    EXPECT_NE(capture([&](FILE* f) { GVS_print_versions(f, &v, 1, ""); }).find(std::string("Status:         ") + status + "\n"),
              std::string::npos);
  }

  LOGFILE l{};
  std::strcpy(l.logfile_name, "LOG_1");
  l.logfile_id = 77;
  // The two bits together give LAYER and PERSISTENT. The copy with no bits gives TABLE and
  // TEMPORARY, and still prints its spatial column.
  l.flags = 4 | 1;
  std::strcpy(l.target_table, "ALICE.ROADS");
  std::strcpy(l.target_column, "SHAPE");
  l.session_tag = 123;
  LOGFILE table_log = l;
  table_log.flags = 0;
  const LOGFILE both[] = {l, table_log};
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_logfiles(f, both, 2, ""); }),
            "Logfile name:          LOG_1\nLogfile ID:            77\nTableOrLayer:          LAYER\n"
            "Table Name:            ALICE.ROADS\nSpatial Column:        SHAPE\nPersistence:           PERSISTENT\n"
            "Session ID:            123\n"
            "Logfile name:          LOG_1\nLogfile ID:            77\nTableOrLayer:          TABLE\n"
            "Table Name:            ALICE.ROADS\nSpatial Column:        SHAPE\nPersistence:           TEMPORARY\n"
            "Session ID:            123\n");
}

TEST_F(Dumps, LocksOfEveryKind) {
  GV_LAYER_LOCKS layer{"ALICE", 2, {0, 0, 10, 20}};
  GV_TABLE_LOCK table{"BOB", 1};
  GV_VERSION_LOCK version{"CAROL", 3};
  GV_OBJECT_LOCK objects[4]{};
  // Three ids with a name of their own and one, 5, that falls back to "Other".
  const int32_t applications[] = {1, 999, 1001, 5};
  for (int i = 0; i < 4; ++i) {
    objects[i].pid = 4000 + i;
    std::strcpy(objects[i].owner, "DAVE");
    objects[i].object_id = 10 * i;
    objects[i].object_type = 2;
    objects[i].application_id = applications[i];
    objects[i].lock_mode = static_cast<int16_t>(i);
  }
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_layer_locks(f, &layer, 1, ""); }),
            "User Name:  ALICE\nLock Type:  2\nLock Envelope:\n"
            "  MinX:         0.00000, MaxX:        10.00000\n"
            "  MinY:         0.00000, MaxY:        20.00000\n");
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_table_locks(f, &table, 1, ""); }), "User Name:  BOB\nLock Type:  1\n");
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_version_locks(f, &version, 1, ""); }), "User Name:  CAROL\nLock Mode:  3\n");
  const std::string text = capture([&](FILE* f) { GVS_print_object_locks(f, objects, 4, ""); });
  // Only the first record is compared in full; the text is cut where the second one begins, at pid
  // 4001. For the others the application line is enough.
  EXPECT_EQ(text.substr(0, text.find("Server pid:    4001")),
            "Server pid:    4000\nOwner:         DAVE\nObject Id:     0\nObject Type:   2\n"
            "Application:   User (1)\nLock Type:     0\n");
  for (const char* shown : {"Application:   OrbGvb Internal (999)\n", "Application:   Mapvault (1001)\n",
                            "Application:   Other (5)\n"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown;
}

TEST_F(Dumps, Statistics) {
  S_INDEX_STATS si{};
  std::strcpy(si.table_name, "ALICE.ROADS");
  std::strcpy(si.spatial_column, "SHAPE");
  si.num_levels = 1;
  // The last group count has six digits and fills its column exactly, which checks that one space
  // still separates it from the 7.
  si.grid[0] = {10, 9, 3, 7, 2, {1, 2, 3, 4, 5, 6, 7, 800000}};
  const std::string text = capture([&](FILE* f) { GVS_print_si_stats(f, &si, "\t"); });
  const std::string d(10, ' ');
  EXPECT_EQ(text.substr(0, text.find("\tLevel:        2")),
            "\tTable:        ALICE.ROADS\n\tColumn:       SHAPE\n\tnSpIdxGrids:  1\n\tLevel:        1\n" + d +
                "IndexRecords: 10\n" + d + "Features:     9\n" + d + "Max FPG:      3\n" + d + "Grid Cells:   7\n" +
                d + "FeasInside:   2\n" + d + "GroupCounts:       1      2      3      4      5      6      7 800000\n");
  // num_levels is 1, yet the blocks for levels 2 and 3 are printed as well.
  EXPECT_NE(text.find("\tLevel:        3\n"), std::string::npos);

  LAYER_STATS ls{};
  ls.layer_id = 5;
  ls.points = 2;
  ls.total_features = 2;
  ls.extent = {0, 0, 1, 1};
  ls.last_modified = 0;
  ls.min_feature_id = 1;
  ls.max_feature_id = 2;
  ls.min_points = ls.max_points = 1;
  ls.avg_points = 1;
  // More decimals than are printed: five remain, so the text ends in .67890.
  ls.max_area = 12345.678901;
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_layer_stats(f, &ls, ""); }),
            "Layer ID:           5\n# NILs:             0\n# Points:           2\n# MultiPoints:      0\n"
            "# Lines:            0\n# MultiLines:       0\n# SimpleLines:      0\n# MultiSimpleLines: 0\n"
            "# Areas:            0\n# MultiAreas:       0\n# Total Features:   2\n"
            "Last Modified:      Thu Jan  1 00:00:00 1970\n"
            "Min FID:            1\nMax FID:            2\nMin Points:         1\nMax Points:         1\n"
            "Min Area:                   0.00000\nMax Area:               12345.67890\n"
            "Min Length:                 0.00000\nMax Length:                 0.00000\n"
            "Avg. Points:                1.00000\nAvg. Area:                  0.00000\n"
            "Avg. Length:                0.00000\nLayer Envelope:\n"
            "  MinX:         0.00000, MaxX:         1.00000\n  MinY:         0.00000, MaxY:         1.00000\n");
}

TEST_F(Dumps, CatalogueRecords) {
  METADATA m{};
  m.record_id = 8;
  std::strcpy(m.object_name, "ROADS");
  std::strcpy(m.object_owner, "ALICE");
  m.object_type = 1;
  std::strcpy(m.class_name, "GEN");
  std::strcpy(m.property, "colour");
  std::strcpy(m.prop_value, "red");
  m.creation_date = 0;
  const METADATA two[] = {m, m};
  const std::string one_record =
      "Record ID:        8\nObjectName:       \"ROADS\"\nObjectOwner:      \"ALICE\"\nObjectType:       1\n"
      "ClassName:        \"GEN\"\nProperty:         \"colour\"\nValue:            \"red\"\n"
      "Description:      \"\"\nDate modified:    Thu Jan  1 00:00:00 1970\n";
  // The blank line stands between records, not after the last one.
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_metadata(f, two, 2, ""); }), one_record + "\n" + one_record);

  RASTERCOLUMN rc{};
  // The ten bytes are DB, the NUL and seven more characters, which must not reach the output.
  std::memcpy(rc.database_name, "DB\0garbage", 10);  // all 32 bytes travel; text ends at the NUL
  std::strcpy(rc.owner, "ALICE");
  std::strcpy(rc.table_name, "IMAGES");
  rc.rastercolumn_id = 4;
  std::strcpy(rc.raster_column, "RASTER");
  rc.privileges = 2;
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_rastercolumns(f, &rc, 1, ""); }),
            "DataBaseName:     \"DB\"\nOwner:            \"ALICE\"\nTableName:        \"IMAGES\"\n"
            "RasterColumn ID:  4\nRasterColumnName: \"RASTER\"\nCreation Date:    Thu Jan  1 00:00:00 1970\n"
            "Privileges:       SELECT\nConfigKeyword:    \"\"\n");

  RASTERBAND b{};
  b.rasterband_id = 2;
  b.band_number = 1;
  b.band_width = 640;
  b.band_height = 480;
  b.block_width = b.block_height = 128;
  b.raster_id = 9;
  b.rastercolumn_id = 4;
  b.last_modified = 59;
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_rasterbands(f, &b, 1, ""); }),
            "RasterBand ID:    2\nSequenceNumber:   1\nBandWidth:        640\nBandHeight:       480\n"
            "BlockWidth:       128\nBlockHeight:      128\nRaster ID:        9\nRasterColumn ID:  4\n"
            "Creation Date:    Thu Jan  1 00:00:00 1970\nLast Modified:    Thu Jan  1 00:00:59 1970\n");

  RASTER r{};
  r.raster_id = 9;
  r.rastercolumn_id = 4;
  std::strcpy(r.description, "aerial");
  // Unlike the other catalogue records here, a single raster is followed by a blank line.
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_raster(f, &r, ""); }),
            "Raster ID:        9\nRasterColumn ID:  4\nDescription:      \"aerial\"\n\n");

  // The first three numbers are joined by dots and the last follows after a tab.
  RELEASE rel{8, 1, 2, "release eight", 81100};
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_release(f, &rel, ""); }),
            "Release_Ver:  8.1.2\t81100\nDescription:  \"release eight\"\n");

  CoordRefFixture c;
  // srtext_size is not set here, and the expected text is still the same as in the layer test.
  c.ref->srtext = strdup("GEOGCS[x]");
  GV_SPATIALREF sr{};
  sr.srid = 7;
  std::strcpy(sr.description, "world");
  std::strcpy(sr.auth_name, "EPSG");
  sr.auth_srid = 4326;
  sr.coordref = c.ref;
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_spatialrefs(f, &sr, 1, ""); }),
            "Spatial Ref ID:        7\nDescription:           world\nAuthority Name:        EPSG\n"
            "Authority SRID:        4326\nCoordRef:\n" +
                indented(coordref_text, "  "));
}

TEST_F(Dumps, SearchFilters) {
  GVS_SEARCH_FILTER filters[2]{};
  std::strcpy(filters[0].table, "ALICE.ROADS");
  std::strcpy(filters[0].column, "SHAPE");
  filters[0].filter_type = GV_ID_FILTER;
  filters[0].fid = 17;
  std::strcpy(filters[0].id_table, "ALICE.PARCELS");
  filters[0].method = SM_AI;
  filters[0].truth = 1;
  // The relation is printed as character codes: T is 84 and * is 42, hence [84,42]. The array must
  // outlive the dump, because the filter holds only a pointer to it.
  char relation[] = "T*";
  // The copy keeps the table and id fields, so the two outputs differ only in the method, the
  // truth line and the relation, which appears for SM_CBM.
  filters[1] = filters[0];
  filters[1].method = SM_CBM;
  filters[1].truth = 0;
  filters[1].relation_text = relation;
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_filters(f, filters, 2, ""); }),
            "Table:        ALICE.ROADS\nColumn:       SHAPE\nSearchMethod: SM_AI or SM_II\nTruth:        Must Pass\n"
            "FilterType:   GV_ID_FILTER\n  FilterID:     17\n  FilterTable:  ALICE.PARCELS\n"
            "Table:        ALICE.ROADS\nColumn:       SHAPE\nSearchMethod: SM_CBM\nTruth:        MustNOTPass\n"
            "FilterType:   GV_ID_FILTER\n  FilterID:     17\n  FilterTable:  ALICE.PARCELS\n"
            "CBM Object:   [84,42]\n");
}

}  // namespace
