// The readable listings compared with golden texts, the column utilities and the entity-letter
// decoder as tables, and the attribute statistics against a scripted server: argument checks
// before anything is sent, the answer read by the mask, distinct values in one string block,
// and answers that overrun what was asked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "client/admin/tables_fixture.h"
#include "gm/gm81.h"
#include "system/gvb_records.h"
#include <gvb81.h>

namespace {

using tables_test::ScriptedTables;
using client_test::ScriptedListener;

// The definition starts zeroed and the copy stops one byte short of the name field, so a long name
// is cut but stays terminated. Members without a parameter, such as decimal_digits, stay zero
// until a test sets them.
GV_COLUMN_DEF column(const char* name, int32_t type, int32_t size = 0, int32_t nullable = 1) {
  GV_COLUMN_DEF d{};
  std::strncpy(d.name, name, sizeof d.name - 1);
  d.column_type = type;
  d.size = size;
  d.nullable = nullable;
  d.rowid_type = 3;
  return d;
}

// The callable's own result is dropped, so a test that cares about a return code puts its
// EXPECT_EQ inside the lambda. Capture begins just before the call and ends right after it, which
// keeps other stderr output out of the compared text.
template <typename Listing>
std::string captured(Listing listing) {
  testing::internal::CaptureStderr();
  listing();
  return testing::internal::GetCapturedStderr();
}

// Listings and utilities need a live connection for their records: a scripted server that is
// sent nothing.
class Listings : public ScriptedTables {
 protected:
  // Golden texts contain formatted times, so the zone is pinned to UTC and tzset() makes the C
  // library pick it up before a listing runs. Otherwise creation date 0 would print a different
  // hour, or even a different day, on a machine in another zone.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    start();
  }
};

// The whole text is compared, so a changed space, label or line order fails. The third grid size
// is not set and prints as 0 from the zeroed structure.
TEST_F(Listings, ALayerDescriptionListsEveryLineInItsFormat) {
  LAYER layer{};
  layer.layer_id = 7;
  std::strcpy(layer.description, "parcels");
  std::strcpy(layer.owner, "GVB");
  std::strcpy(layer.table_name, "PARCELS");
  std::strcpy(layer.spatial_column, "SHAPE");
  layer.minimum_id = 1;
  layer.grid_size1 = 100;
  layer.grid_size2 = 0.25;
  // One word feeds two lines of the listing: 0x1, 0x10 and 0x10000 become the entity letters
  // "na3", while 0x100000 turns the I/O mode into LOAD-ONLY and adds no letter.
  layer.layer_config = 0x1 | 0x10 | 0x10000 | 0x100000;
  layer.creation_date = 0;
  std::strcpy(layer.config_keyword, "DEFAULTS");
  // The privilege word is a set of bits as well: 2 and 8 together print as "SELECT, INSERT",
  // joined by a comma.
  layer.privileges = 2 | 8;
  layer.extent = {0, -5, 10.5, 20};
  const std::string listed = captured([&] { EXPECT_EQ(GVS_list_layer_info(&layer), 0); });
  EXPECT_EQ(listed,
            "Layer:                 7 \n"
            "Description:           parcels \n"
            "Table Owner:           GVB \n"
            "Table Name:            PARCELS \n"
            "Spatial Column Name:   SHAPE \n"
            "Minimum Shape ID:      1 \n"
            "Grid Size 0, 1, 2:     100,       0.25,          0 \n"
            "Entity Type:           na3 \n"
            "Creation Date:         Thu Jan  1 00:00:00 1970 \n"
            "I/O Mode:              LOAD-ONLY \n"
            "Layer Config. Keyword: DEFAULTS \n"
            "User Privileges:       SELECT, INSERT \n"
            "Layer Envelope: \n"
            " minx:        0.00000, miny:       -5.00000 \n"
            " maxx:       10.50000, maxy:       20.00000 \n");
}

// Unlike the filled layer, only three lines are searched for, so the other defaults that
// GV_layerinfo_create chooses can change without breaking this test. The description is freed
// after its last use, and the null case needs no object.
TEST_F(Listings, AFreshLayerDescriptionHasAnEmptyEnvelopeAndNoPrivileges) {
  GV_LAYERINFO* fresh = nullptr;
  ASSERT_EQ(GV_layerinfo_create(nullptr, &fresh), 0);
  const std::string listed = captured([&] { EXPECT_EQ(GVS_list_layer_info(fresh), 0); });
  EXPECT_NE(listed.find("Layer Envelope:        <EMPTY>\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("User Privileges:       <None> \n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("I/O Mode:              NORMAL \n"), std::string::npos) << listed;
  GV_layerinfo_free(fresh);
  EXPECT_EQ(GVS_list_layer_info(nullptr), -65) << "nothing to list is refused, not read";
}

TEST_F(Listings, ColumnNamesAndTheColumnTable) {
  char first[] = "OBJECTID", second[] = "SHAPE";
  char* names[] = {first, second};
  EXPECT_EQ(captured([&] { EXPECT_EQ(GVS_list_colnames(2, names), 0); }), " 0, <OBJECTID> \n 1, <SHAPE> \n");
  // With a count of zero the null array is accepted and only the count line is printed, without
  // the table heading.
  EXPECT_EQ(captured([&] { EXPECT_EQ(GVS_list_attr_schema_list(0, nullptr), 0); }), "GVB Attribute Columns: 0 \n");
  // A count of 1 with no array fails with -1, yet the count line is already out by then. The
  // expected text therefore holds that line and nothing after it.
  EXPECT_EQ(captured([&] { EXPECT_EQ(GVS_list_attr_schema_list(1, nullptr), -1); }), "GVB Attribute Columns: 1 \n");
  // Type 4, width 15 and not nullable: this is the one row that shows NOT NULL and a decimal count
  // other than 0. Nullable columns leave the last field blank.
  GV_COLUMN_DEF money = column("PRICE", 4, 15, 0);
  money.decimal_digits = 2;
  // Type 12 stands for a code the table has no name for. It must come out as UNKNOWN with its
  // width still printed, not end the listing.
  const GV_COLUMN_DEF definitions[] = {column("NAME", 5, 40), money, column("SHAPE", 24, 0), column("ODD", 12, 4)};
  EXPECT_EQ(captured([&] { EXPECT_EQ(GVS_list_attr_schema_list(4, definitions), 0); }),
            "GVB Attribute Columns: 4 \n"
            "Name                                 Type     Width Decimal Places  NULL?  \n"
            "-------------------------------- ----------- ------ -------------- --------\n"
            "NAME                             GV_STRING       40        0               \n"
            "PRICE                            GV_DOUBLE       15        2       NOT NULL\n"
            "SHAPE                            GV_POLYGON       0        0               \n"
            "ODD                              UNKNOWN          4        0               \n");
}

// One row covers the type codes 1 to 8, with code 6 used three times because text, binary and
// empty blobs print differently. The last two columns cover a null pointer and a set indicator.
TEST_F(Listings, AnAttributeRowPrintsEachValueByItsType) {
  std::string printable(100, 'x');
  // The letters cycle through the alphabet so that a preview starting at the wrong offset or cut
  // at the wrong length shows up. Of these 100 bytes the listing prints 80, followed by "...",
  // under the heading "size [80/100]".
  for (size_t i = 0; i < printable.size(); ++i) printable[i] = static_cast<char>('a' + i % 26);
  // These bytes are not printable, so the blob is listed in hexadecimal: 0, 1, 2 gives "000102".
  // At three bytes it fits whole and gets no trailing dots.
  unsigned char binary[] = {0, 1, 2};
  GV_BLOB long_text{100, reinterpret_cast<unsigned char*>(printable.data()), 100};
  GV_BLOB bytes{3, binary, 3};
  GV_BLOB empty{0, nullptr, 0};
  int16_t small = -3;
  int32_t count = 42;
  double price = 2.5;
  char name[] = "Bern";
  GV_SHAPE* shape = nullptr;
  ASSERT_EQ(GV_shape_create(nullptr, &shape), 0);
  shape->fid = 99;
  // The members follow the conventions of struct tm: minute 30, hour 12, day 2, month 0 for
  // January, year 100 counted from 1900, weekday 0 for Sunday. That gives "Sun Jan  2 12:30:00
  // 2000".
  GV_DATE day{0, 30, 12, 2, 0, 100, 0, 1, 0};
  const GV_COLUMN_DEF definitions[] = {column("SMALL", 1),     column("COUNT", 2), column("PRICE", 4),
                                       column("NAME", 5),      column("NOTE", 6),  column("BYTES", 6),
                                       column("EMPTY", 6),     column("DAY", 7),   column("SHAPE", 8),
                                       column("MISSING", 2),   column("NONE", 5)};
  // MISSING has a null pointer but indicator 0 and prints nothing after the equals sign. NONE
  // points at a valid string but has indicator 1 and prints NULL, so the indicator wins over the
  // value.
  void* values[] = {&small, &count, &price, name, &long_text, &bytes, &empty, &day, shape, nullptr, name};
  const int16_t indicators[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::string listed = captured([&] { EXPECT_EQ(GVS_list_attr_data_record(11, definitions, values, indicators), 0); });
  // Adjacent literals are joined by the compiler before the + operators apply, so the 80-byte
  // preview lands between the NOTE heading and the dots. The shape column prints only the feature
  // id, 99.
  EXPECT_EQ(listed, "SMALL               = -3\n"
                    "COUNT               = 42\n"
                    "PRICE               = 2.500000\n"
                    "NAME                = Bern\n"
                    "NOTE                = size [80/100]\n" + printable.substr(0, 80) + "...\n"
                    "BYTES               = size [3/3]\n000102\n"
                    "EMPTY               = size [0/0]\n"
                    "DAY                 = Sun Jan  2 12:30:00 2000\n"
                    "SHAPE               = 99\n"
                    "MISSING             = \n"
                    "NONE                = NULL\n");
  // A missing value array is refused with -1, even though the definitions and indicators are
  // valid.
  EXPECT_EQ(GVS_list_attr_data_record(1, definitions, nullptr, indicators), -1);
  GV_shape_free(shape);
}

// Features listed with their figures and points: a line of a plain layer, and an area of a layer
// with heights and measures (perimeter and area, a column each for heights and measures).
TEST_F(Listings, AFeatureListsItsFiguresAndItsPointsWithTheirDistances) {
  // Expected figures can be checked by hand. The line goes from (0,0) to (3,4) to (3,10), steps of
  // 5 and 6, length 11. The area is a 4 by 3 rectangle closed by repeating its first point:
  // perimeter 4+3+4+3 = 14, area 12. The first point has no predecessor and so no distance.
  struct Case {
    const char* what;
    std::vector<GV_POINT> points;
    std::vector<double> z, m;
    // These flags do double duty: bit 0x10 chooses the area builder in the loop below, and the
    // same word goes into the layer, where 0x10000 and 0x80000 accompany the height and measure
    // columns.
    int32_t layer_flags;
    int32_t fid;
    const char* listed;
  } cases[] = {
      {"simple line", {{0, 0}, {3, 4}, {3, 10}}, {}, {}, 0, 12,
       "Feature ID            ........... 12       \n"
       "Feature Entity Type   ........... Simple Line \n"
       "Number of Points      ........... 3    \n"
       "Feature Envelope MinX ...........         0.00000 \n"
       "                 MinY ...........         0.00000 \n"
       "                 MaxX ...........         3.00000 \n"
       "                 MaxY ...........        10.00000 \n"
       "Line Length           ...........        11.00000  \n"
       "---------------------------------------------------------------\n"
       "Point          X                Y               2D Distance \n"
       "---------------------------------------------------------------\n"
       "    1          0.00000          0.00000\n"
       "    2          3.00000          4.00000            5.000\n"
       "    3          3.00000         10.00000            6.000\n"
       "\n"},
      {"area with heights and measures", {{0, 0}, {4, 0}, {4, 3}, {0, 3}, {0, 0}}, {1, 2, 3, 4, 1}, {10, 20, 30, 40, 10},
       0x10 | 0x10000 | 0x80000, 21,
       "Feature ID            ........... 21       \n"
       "Feature Entity Type   ........... Area        \n"
       "Number of Points      ........... 5    \n"
       "Feature Envelope MinX ...........         0.00000 \n"
       "                 MinY ...........         0.00000 \n"
       "                 MaxX ...........         4.00000 \n"
       "                 MaxY ...........         3.00000 \n"
       "                 MinZ ...........         1.00000\n"
       "                 MzxZ ...........         4.00000\n"
       "                 MinM ...........        10.00000\n"
       "                 MaxM ...........        40.00000\n"
       "Polygon Perimeter     ...........        14.00000  \n"
       "Polygon Area          ...........        12.00000 sq. \n"
       "---------------------------------------------------------------------------------------------\n"
       "Point          X                Y               Z              M              2D Distance \n"
       "---------------------------------------------------------------------------------------------\n"
       "    1          0.00000          0.00000          1.00000         10.00000\n"
       "    2          4.00000          0.00000          2.00000         20.00000            4.000\n"
       "    3          4.00000          3.00000          3.00000         30.00000            3.000\n"
       "    4          0.00000          3.00000          4.00000         40.00000            4.000\n"
       "    5          0.00000          0.00000          1.00000         10.00000            3.000\n"
       "\n"},
  };
  for (const Case& k : cases) {
    GV_SHAPE* shape = nullptr;
    ASSERT_EQ(GV_shape_create(nullptr, &shape), 0);
    // A single part starting at point 0, matching the part count of 1 passed to both builders.
    const int32_t offsets[] = {0};
    const auto count = static_cast<int32_t>(k.points.size());
    // Absence of heights or measures is told to the builder by a null pointer. The data() of an
    // empty vector is not guaranteed to be null, so the choice is made explicitly.
    const double* z = k.z.empty() ? nullptr : k.z.data();
    const double* m = k.m.empty() ? nullptr : k.m.data();
    const int made = k.layer_flags & 0x10 ? GV_shape_generate_polygon(count, 1, offsets, k.points.data(), z, m, shape)
                                          : GV_shape_generate_simple_line(count, 1, offsets, k.points.data(), z, m, shape);
    ASSERT_EQ(made, 0) << k.what;
    // No row was fetched, so the feature id is set by hand; it is what the first line of the
    // listing prints.
    shape->fid = k.fid;
    LAYER layer{};
    layer.layer_config = k.layer_flags;
    EXPECT_EQ(captured([&] { GVS_list_feature(shape, &layer); }), k.listed) << k.what;
    GV_shape_free(shape);
  }
}

// The utilities run while the table is being built, from top to bottom, and the loop afterwards
// only compares the results. The first call writes "shape" into the name buffer; the failing ones
// after it must leave that text alone, which the comparison after the loop confirms.
TEST_F(Listings, ColumnUtilitiesFindCopyAndAllocate) {
  const GV_COLUMN_DEF definitions[] = {column("NAME", 5, 40), column("shape", 8), column("AREA", 4)};
  const GV_COLUMN_DEF plain[] = {column("NAME", 5, 40)};
  char name[40] = "untouched";
  // Failure codes differ by utility. A missing pointer gives -65 from the spatial column search
  // but -1 from the lookup by name. The allocator reports a bad count or width as -66 even with a
  // null output, so the range check comes before the pointer is needed.
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"spatial column found", GVS_get_spatial_column(name, 3, definitions), 0},
      {"no spatial column", GVS_get_spatial_column(name, 1, plain), -1},
      {"count 0", GVS_get_spatial_column(name, 0, definitions), -1},
      {"negative count", GVS_get_spatial_column(name, -2, definitions), -1},
      {"no definitions", GVS_get_spatial_column(name, 3, nullptr), -65},
      {"no output", GVS_get_spatial_column(nullptr, 3, definitions), -65},
      {"SHAPE ignoring case", GVS_get_coldefs_id("SHAPE", 3, definitions), 1},
      {"area", GVS_get_coldefs_id("area", 3, definitions), 2},
      {"no such name", GVS_get_coldefs_id("ZONE", 3, definitions), -1},
      {"empty name", GVS_get_coldefs_id("", 3, definitions), -1},
      {"null name", GVS_get_coldefs_id(nullptr, 3, definitions), -1},
      {"id count 0", GVS_get_coldefs_id("NAME", 0, definitions), -1},
      {"id without definitions", GVS_get_coldefs_id("NAME", 3, nullptr), -1},
      {"allocate count 0", GVS_alloc_colnames(0, 10, nullptr), -66},
      {"allocate width -1", GVS_alloc_colnames(2, -1, nullptr), -66},
      {"qualify count 0", GVS_make_qualified_colnames(c, "", "GVB", "PARCELS", 0, definitions, nullptr), -66},
      {"qualify without definitions", GVS_make_qualified_colnames(c, "", "GVB", "PARCELS", 1, nullptr, nullptr), -65},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
  EXPECT_STREQ(name, "shape");

  // The pointer must start as null because the allocator releases whatever array it finds there
  // before making a new one.
  char** names = nullptr;
  ASSERT_EQ(GVS_alloc_colnames(3, 20, &names), 0);
  // Pointers and text share one allocation: three pointers first, then slots of 20 bytes, so slot
  // 2 begins 40 bytes after the pointer table.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(names[i], reinterpret_cast<char*>(names + 3) + 20 * i) << "slot " << i;
  // Nineteen characters and the terminator fill the last slot exactly, which lets a memory checker
  // notice a block allocated too short.
  std::strcpy(names[2], std::string(19, 'z').c_str());
  ASSERT_EQ(GVS_alloc_colnames(2, 8, &names), 0) << "the former array goes first";
  EXPECT_EQ(names[1], names[0] + 8);
  // A single free releases both the pointer table and the text behind it; freeing the slots one by
  // one would be wrong.
  std::free(names);
}

// Letters combine by OR, as in "npsl" giving 0xf, and case matters: "a" is 0x10 while "A" is
// 0x200000. One unknown character voids the whole string, so "npx" and "n p" give 0 instead of the
// bits of their valid letters.
TEST_F(Listings, EntityLettersDecodeToTheLayerFlags) {
  struct Case {
    const char* letters;
    int32_t mask;
  } cases[] = {{"npsl", 0xf},    {"npx", 0},         {"a", 0x10},         {"A", 0x200000},      {"c", 0x400000},
               {"3+M", 0xd0000}, {"NBWQS", 0xf800000}, {"", 0},          {"n p", 0},           {"P", 0}};
  for (const Case& k : cases) EXPECT_EQ(GVS_decode_entity_mask(k.letters), k.mask) << k.letters;
}

// Statistics against a scripted server.
class Statistics : public ScriptedTables {
 protected:
  // Eight bytes hold the seven letters and the terminator exactly, so a longer table name needs a
  // larger array. It is a writable array because the construct takes char pointers, and the three
  // members refer to each other, so they must live as long as the fixture.
  char table_[8] = "PARCELS";
  char* tables_[1] = {table_};
  GV_SQL_CONSTRUCT construct{1, tables_, nullptr};

  // Reads a statistics request's column, mask and construct: the most distinct values asked for.
  static int32_t read_request(ScriptedListener& l) {
    // Column and mask are discarded here but must still be read, in this order, or the construct
    // and the maximum behind them would be taken from the wrong bytes.
    dynamic_text(l);
    long_value(l);
    GV_SQL_CONSTRUCT sent{};
    EXPECT_EQ(CH_read_construct(l.channel, &sent), 0);
    // Reading the construct allocates for the names it receives, so the server side releases its
    // copy before going on.
    GVS_construct_release(&sent);
    return long_value(l);
  }
};

TEST_F(Statistics, ArgumentsAreCheckedBeforeAnythingIsSent) {
  start();
  // The pointer begins with a non-null value that is not a statistics object, purely so that
  // clearing it can be observed. It must not be dereferenced or freed.
  GV_TABLE_STATS* stats = reinterpret_cast<GV_TABLE_STATS*>(&construct);
  char empty_name[] = "";
  char* no_name[] = {nullptr};
  char* empty[] = {empty_name};
  GV_SQL_CONSTRUCT no_tables{1, nullptr, nullptr}, none{0, tables_, nullptr}, null_name{1, no_name, nullptr},
      empty_table{1, empty, nullptr};
  // Mask 17 is 16 plus another bit, so an empty column name is refused; mask 16 alone accepts it,
  // as the next test shows. Missing pointers, including a null table name, give -65, while present
  // but unusable values give -66.
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"no output", GV_table_calculate_stats(c, "AREA", 1, &construct, 0, nullptr), -65},
      {"no column", GV_table_calculate_stats(c, nullptr, 1, &construct, 0, &stats), -65},
      {"no construct", GV_table_calculate_stats(c, "AREA", 1, nullptr, 0, &stats), -65},
      {"no table array", GV_table_calculate_stats(c, "AREA", 1, &no_tables, 0, &stats), -65},
      {"mask 0", GV_table_calculate_stats(c, "AREA", 0, &construct, 0, &stats), -66},
      {"negative mask", GV_table_calculate_stats(c, "AREA", -1, &construct, 0, &stats), -66},
      {"negative maximum", GV_table_calculate_stats(c, "AREA", 1, &construct, -1, &stats), -66},
      {"no table", GV_table_calculate_stats(c, "AREA", 1, &none, 0, &stats), -66},
      {"empty column, not only the count", GV_table_calculate_stats(c, "", 17, &construct, 0, &stats), -66},
      {"a null table name", GV_table_calculate_stats(c, "AREA", 1, &null_name, 0, &stats), -65},
      {"an empty table name", GV_table_calculate_stats(c, "AREA", 1, &empty_table, 0, &stats), -66},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
  EXPECT_EQ(stats, nullptr) << "the output is cleared first";
  // An empty list from finish() shows that none of the refused calls reached the server.
  EXPECT_EQ(finish(), std::vector<int32_t>{});
}

// The same scripted handler answers two requests, one with mask 16 and one with mask 31, and
// records what it was sent for comparison at the end.
TEST_F(Statistics, TheCountAloneNeedsNoColumnAndTheMaskDecidesWhatIsRead) {
  std::vector<std::string> columns;
  std::vector<int32_t> masks;
  start({{CH_CMD_AttributeStats, [&](ScriptedListener& l) {
            columns.push_back(dynamic_text(l));
            const int32_t mask = long_value(l);
            masks.push_back(mask);
            GV_SQL_CONSTRUCT sent{};
            EXPECT_EQ(CH_read_construct(l.channel, &sent), 0);
            EXPECT_EQ(sent.num_tables, 1);
            GVS_construct_release(&sent);
            EXPECT_EQ(long_value(l), 0);
            l.answer(0);
            // Mask 16 has none of the low four bits, so only the count follows; mask 31 has all
            // four, so four doubles precede it. The condition tests the four bits together, which
            // suits these two masks; a mask with just some of them would need a test per value.
            for (double value : {1.0, 2.0, 3.0, 4.0})
              if (mask & 15) CH_write_lfloat(l.channel, value);
            CH_write_long(l.channel, 6);
          }}});
  // A fatal assertion in a helper returns only from that helper, so the test has to ask and stop
  // by itself before it calls a server that failed to start.
  if (HasFatalFailure()) return;
  GV_TABLE_STATS* stats = nullptr;
  ASSERT_EQ(GV_table_calculate_stats(c, "", 16, &construct, 0, &stats), 0);
  EXPECT_EQ(stats->count, 6);
  EXPECT_EQ(stats->distinct, nullptr);
  GV_table_free_stats(stats);
  ASSERT_EQ(GV_table_calculate_stats(c, "AREA", 31, &construct, 0, &stats), 0);
  // The distinct values 1 to 4 pin the order on the wire: minimum, average, maximum, deviation.
  // Two swapped reads would show up here.
  EXPECT_EQ(stats->minimum, 1.0);
  EXPECT_EQ(stats->average, 2.0);
  EXPECT_EQ(stats->maximum, 3.0);
  EXPECT_EQ(stats->stddev, 4.0);
  EXPECT_EQ(stats->count, 6);
  // Mask 31 lacks bit 32, the one that asks for distinct values in the tests below, so no list is
  // allocated.
  EXPECT_EQ(stats->distinct, nullptr);
  GV_table_free_stats(stats);
  GV_table_free_stats(nullptr);
  finish();
  EXPECT_EQ(columns, (std::vector<std::string>{"", "AREA"}));
  EXPECT_EQ(masks, (std::vector<int32_t>{16, 31}));
}

// A distinct list of strings: its values in one block, the truncation reported with the result.
TEST_F(Statistics, DistinctStringsLiveInOneBlockAndATruncatedListStillArrives) {
  start({{CH_CMD_AttributeStats, [&](ScriptedListener& l) {
            EXPECT_EQ(read_request(l), 2);
            // The status -1003 is not the end of the answer: the list follows it, and the client
            // has to read on and hand over the result along with the code.
            l.answer(-1003);
            // The list header is the number of values, the column type and the longest string
            // length. After it comes a frequency and a string for each value.
            CH_write_long(l.channel, 2);
            CH_write_long(l.channel, 5);
            CH_write_long(l.channel, 5);
            CH_write_long(l.channel, 7);
            CH_write_string(l.channel, "Bern");
            CH_write_long(l.channel, 3);
            CH_write_string(l.channel, "Basel");
          }}});
  if (HasFatalFailure()) return;
  GV_TABLE_STATS* stats = nullptr;
  ASSERT_EQ(GV_table_calculate_stats(c, "CITY", 32, &construct, 2, &stats), -1003);
  // These checks are fatal because the lines below dereference the pointers and index two entries.
  ASSERT_NE(stats, nullptr);
  ASSERT_NE(stats->distinct, nullptr);
  ASSERT_EQ(stats->distinct->count, 2);
  EXPECT_EQ(stats->distinct->column_type, 5);
  EXPECT_EQ(stats->distinct->entries[0].frequency, 7);
  EXPECT_STREQ(stats->distinct->entries[0].value.text, "Bern");
  EXPECT_EQ(stats->distinct->entries[1].frequency, 3);
  EXPECT_STREQ(stats->distinct->entries[1].value.text, "Basel");
  // Slots are as wide as the longest string plus its terminator, 5 + 1 = 6. "Bern" needs only 5
  // bytes, yet "Basel" still starts 6 bytes after it.
  EXPECT_EQ(stats->distinct->entries[1].value.text, stats->distinct->entries[0].value.text + 6) << "one block";
  GV_table_free_stats(stats);
}

// A server that sends more than the call can hold: more values than asked for, or a string
// longer than the length it announced, is a channel failure and nothing overruns.
TEST_F(Statistics, AnAnswerBeyondWhatWasAskedIsAChannelFailure) {
  // In the first case the strings fit the announced length but there are three for a maximum of
  // two. In the second a single string of five characters arrives after a length of 2 was
  // announced.
  struct Case {
    const char* what;
    int32_t asked, sent, longest;
    const char* value;
  } cases[] = {{"three values of two asked", 2, 3, 5, "Basel"}, {"a string beyond its length", 0, 1, 2, "Basel"}};
  for (const Case& k : cases) {
    // Each case gets its own server, started here and ended by finish() at the bottom of the loop.
    // The handler captures the case by reference, so it must be done before the iteration ends.
    start({{CH_CMD_AttributeStats, [&](ScriptedListener& l) {
              // The request is consumed in full before the answer is written, though its maximum
              // is not needed here.
              read_request(l);
              l.answer(0);
              CH_write_long(l.channel, k.sent);
              CH_write_long(l.channel, 5);
              CH_write_long(l.channel, k.longest);
              for (int32_t i = 0; i < k.sent; ++i) {
                CH_write_long(l.channel, 1);
                CH_write_string(l.channel, k.value);
              }
            }}});
    if (HasFatalFailure()) return;
    GV_TABLE_STATS* stats = nullptr;
    // Both overruns end in the same code, -10, although the server itself answered 0: the fault is
    // found while reading the body.
    EXPECT_EQ(GV_table_calculate_stats(c, "CITY", 32, &construct, k.asked, &stats), -10) << k.what;
    GV_table_free_stats(stats);
    finish();
  }
}

}  // namespace
