// Golden texts of the dumps of constructs, query descriptions, raster constraints, index
// definitions and locators, and the intercept entries of a channel that carries records.
#include <gtest/gtest.h>
#include <dirent.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "base/system/test_channel_support.h"
#include "base/system/dump_fixture.h"
#include "system/ch_dump.h"
#include "system/ch_records.h"

namespace {

class QueryDumps : public DumpTest {};

// These are writable arrays because the construct holds plain char pointers. They sit at file
// scope so that lambdas without captures can name construct_value, and the alias in "ROADS r" is
// printed as part of the table name.
char a_table[] = "ROADS r", b_table[] = "TOWNS";
char* two_tables[] = {a_table, b_table};
GV_SQL_CONSTRUCT construct_value{2, two_tables, const_cast<char*>("r.id = 1")};

}  // namespace

// The prefix opens every line of the dump, and a null prefix counts as an empty one.
TEST_F(QueryDumps, Construct) {
  EXPECT_EQ(capture([](FILE* f) { GVS_print_construct(f, &construct_value, "\t"); }),
            "\tSQL_Construct: [2]\n"
            "\tTables:        ROADS r, TOWNS\n"
            "\tWhereClause:   \"r.id = 1\"\n");
  // A zeroed construct still gets its three lines: no tables leave only the padded label, and a
  // null where clause prints as <null> without quotes, which tells it from an empty string.
  GV_SQL_CONSTRUCT empty{};
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_construct(f, &empty, nullptr); }),
            "SQL_Construct: [0]\n"
            "Tables:        \n"
            "WhereClause:   <null>\n");
  // A null construct writes nothing at all, not even the prefix.
  EXPECT_EQ(capture([](FILE* f) { GVS_print_construct(f, nullptr, "\t"); }), "");
}

TEST_F(QueryDumps, QueryDescription) {
  char c1[] = "NAME", c2[] = "SHAPE", h1[] = "FIRST_ROWS";
  char* columns[] = {c1, c2};
  char* hints[] = {h1};
  GV_QUERYINFO q{};
  // The test assigns neither a query type nor a log file, so the 4 and the <null> in the golden
  // text depend on the state this call leaves. It has to run before the assignments below, or it
  // could overwrite them.
  GVS_initialize_queryinfo(&q);
  q.num_columns = 2;
  q.columns = columns;
  // The nested construct is dumped in the middle of the description under the same two-space
  // prefix.
  q.construct = &construct_value;
  q.by_clause = const_cast<char*>(" ORDER BY NAME");
  q.num_hints = 1;
  q.hints = hints;
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_queryinfo(f, &q, "  "); }),
            "  Num Columns:   2\n"
            "  Columns:       NAME, SHAPE\n"
            "  SQL_Construct: [2]\n"
            "  Tables:        ROADS r, TOWNS\n"
            "  WhereClause:   \"r.id = 1\"\n"
            "  Query Type:    4\n"
            "  ByClause: \" ORDER BY NAME\"\n"
            "  Num Hints:     1\n"
            "  Hints:         FIRST_ROWS\n"
            "  Logfile:       <null>\n");
}

TEST_F(QueryDumps, RasterConstraint) {
  int32_t bands[] = {3, 1};
  // The initializer is positional: the value after the band list and the last one do not appear in
  // the dump, while 0, 1, 4, 5 between them become min column, min row, max column and max row.
  // Bands print in array order, 3 before 1, with the label only on the first.
  GV_RASCONSTRAINT c{{'F', 't', 'R', 0}, 2, 2, bands, 1, 0, 1, 4, 5, 2};
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_rasconstraint(f, &c, "\t"); }),
            "\tLevel of Detail:  2\n"
            "\tNumber of Bands:  2\n"
            "\tBand Number:      3\n"
            "\t                  1\n"
            "\tMin Column:       0\n"
            "\tMin Row:          1\n"
            "\tMax Column:       4\n"
            "\tMax Row:          5\n"
            "\n");
}

TEST_F(QueryDumps, IndexDefinitions) {
  char a[] = "A", b[] = "B";
  char* names[] = {a, b};
  int32_t ascending[] = {1, 0};
  // The last array runs parallel to the column names, so 1 and 0 print as TRUE,FALSE for A,B. The
  // lines below the index name get one tab more than the prefix.
  GV_INDEX_DEF def{2, names, "IX_AB", 1, ascending};
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_index_defs(f, 1, &def, "\t"); }),
            "\tINDEX :IX_AB\n"
            "\t\tColumns : A,B\n"
            "\t\tUnique: TRUE\n"
            "\t\tAscending: TRUE,FALSE\n");
  // The count decides, not the pointer: a valid definition with count 0 prints nothing.
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_index_defs(f, 0, &def, "\t"); }), "");
}

TEST_F(QueryDumps, Locators) {
  char pn[] = "ZONE", pv[] = "12";
  char* names[] = {pn};
  char* values[] = {pv};
  // Type 1 has a name and 5 does not, so the second locator prints UNKNOWN. With no properties its
  // null arrays must not be read, and the Properties and Values lines disappear along with one
  // blank line.
  GV_LOCATORINFO l[2] = {{{'L', 'o', 'C', 0}, 7, "ADDR", "GVB", "street", 1, "streets", 1, names, values},
                         {{'L', 'o', 'C', 0}, 8, "X", "", "c", 5, "", 0, nullptr, nullptr}};
  EXPECT_EQ(capture([&](FILE* f) { GVS_print_locators(f, l, 2, ""); }),
            "Locator ID:        7\n"
            "Name:              \"ADDR\"\n"
            "Owner:             \"GVB\"\n"
            "Category           \"street\"\n"
            "type:              GV_LOCATOR_VALIDATED\n"
            "Description:       \"streets\"\n"
            "num_properties:    1\n"
            "\n"
            "Properties:        \"ZONE\"\n"
            "Values:            \"12\"\n"
            "\n"
            "\n"
            "Locator ID:        8\n"
            "Name:              \"X\"\n"
            "Owner:             \"\"\n"
            "Category           \"c\"\n"
            "type:              UNKNOWN\n"
            "Description:       \"\"\n"
            "num_properties:    0\n"
            "\n");
}

// A channel with an intercept log writes one entry per record: the heading with its count and
// the record's dump, each line opened by a tab.
TEST_F(QueryDumps, InterceptEntriesOfAChannelThatCarriesRecords) {
  // mkdtemp replaces the X characters in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/gvb_records_log_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  // Both variables must be set before CH_create. They are cleared right after it, so channels
  // created later in this process get no log, while this one goes on logging.
  setenv("GVBINTERCEPTLOC", (dir + "/trace").c_str(), 1);
  setenv("GVBINTERCEPT", "W", 1);
  channel_test::SocketPair p;
  chanlsys* ch = CH_create(CH_SOCKET, 0, &p.near);
  unsetenv("GVBINTERCEPTLOC");
  unsetenv("GVBINTERCEPT");
  ASSERT_NE(ch, nullptr);
  int32_t bands[] = {1};
  GV_RASCONSTRAINT c{{'F', 't', 'R', 0}, 0, 1, bands, 0, 0, 0, 0, 0, 2};
  RASTERATTR attr{};
  EXPECT_EQ(CH_write_construct(ch, &construct_value), 0);
  EXPECT_EQ(CH_write_rasconstraint(ch, &c), 0);
  // The golden text runs straight from the raster constraint to the table locks, which proves that
  // this write leaves no trace in the log.
  EXPECT_EQ(CH_write_rasterattr(ch, &attr), 0);  // no entry
  GV_TABLE_LOCK locks[2] = {{"ann", 1}, {"bob", 2}};
  EXPECT_EQ(CH_write_gv_table_lock_list(ch, locks, 2), 0);
  CH_destroy(ch);
  // The log's name is the configured location with .001 appended.
  std::ifstream in(dir + "/trace.001");
  std::stringstream all;
  all << in.rdbuf();
  const std::string log = all.str();
  // The first space before a line end closes the preamble, and body + 2 skips those two
  // characters. Everything after it is compared to the end of the file, so an extra entry fails
  // the test too.
  const size_t body = log.find(" \n");  // after the header and the channel's lines
  ASSERT_NE(body, std::string::npos) << log;
  EXPECT_EQ(log.substr(body + 2),
            "[W] SQL Construct:\n"
            "\tSQL_Construct: [2]\n"
            "\tTables:        ROADS r, TOWNS\n"
            "\tWhereClause:   \"r.id = 1\"\n"
            "[W] Raster Constraint:\n"
            "\tLevel of Detail:  0\n"
            "\tNumber of Bands:  1\n"
            "\tBand Number:      1\n"
            "\tMin Column:       0\n"
            "\tMin Row:          0\n"
            "\tMax Column:       0\n"
            "\tMax Row:          0\n"
            "\n"
            "[W] Table Locks:  [2]\n"
            "\tUser Name:  ann\n"
            "\tLock Type:  1\n"
            "\tUser Name:  bob\n"
            "\tLock Type:  2\n");
  std::system(("rm -rf " + dir).c_str());
}
