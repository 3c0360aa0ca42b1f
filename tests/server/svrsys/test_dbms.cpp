// The DBMS description: column definitions of real tables with the type mapping and the
// precision rule, row-id, shape and raster columns, DBMS type names, the lists the clients
// read, identifiers and date conversions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "svrsys/codepage.h"
#include "svrsys/db_context.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_stream.h"
#include "system/gvb_status.h"
#include "server/svrsys/svrsys_fixture.h"

namespace {

using svrsys_test::InstanceTest;

// Checks the DBMS description mostly against a live database: tests create gvb.t through sql, ask
// for its columns through describe and compare the returned array with fixed expectations. defs
// and messages belong to the latest describe call, so a test reads them before calling again.
// Tests on this fixture have the instance that InstanceTest sets up, while the plain TEST cases
// call mapping, list, identifier and date functions that take no instance or are given a null one.
class ColumnDefinitions : public InstanceTest {
 protected:
  // Always asks about gvb.t, so a test has to create that table first. Stderr is captured around
  // the call: refusals that a test expects stay out of the log, and an unexpected one can be
  // printed from messages.
  int describe(const std::vector<const char*>& names, const REGISTRATION* registration = nullptr,
               DB_STREAM* stream = nullptr, LAYER*** layers = nullptr) {
    std::free(defs);
    // Cleared before the call, so that if it fails without allocating, the old block is not freed
    // a second time by the next describe or by TearDown.
    defs = nullptr;
    testing::internal::CaptureStderr();
    int status = DB_table_get_column_defs(instance, stream, "gvb.t", registration, static_cast<int>(names.size()),
                                          names.data(), &defs, layers);
    messages = testing::internal::GetCapturedStderr();
    return status;
  }
  // The base class cleans up only because it is called here; an override that left the call out
  // would skip it.
  void TearDown() override {
    std::free(defs);
    InstanceTest::TearDown();
  }
  DB_COLUMN_DEF* defs = nullptr;
  std::string messages;
};

TEST_F(ColumnDefinitions, TypesOfARealTable) {
  // The decimals sit on both sides of the mapping's borders: four digits without a scale still fit
  // a smallint and five need an integer; with a scale, six digits stay a float and seven become a
  // double. decimal(10,0) cannot be an integer, since 9999999999 is beyond 2147483647.
  sql("CREATE TABLE gvb.t (a smallint NOT NULL, b integer, c decimal(5,0), d decimal(4,0), e decimal(6,2), "
      "f decimal(7,2), g decimal(10,0), h double precision, i real, j varchar(20), k char(3), l text, m bigint, "
      "n bytea, o date, p time, q timestamp)");
  // Type, size, digits and nullability are read from the definition, buffer and bind from the
  // stream. A text buffer is one byte longer than the size, for the terminating null: varchar(20)
  // needs 21. A date or time takes three 16-bit fields, 6 bytes; a timestamp takes six of them and
  // a 32-bit fraction, 16 bytes. The blob's buffer is 60000 whatever its size says.
  struct Expected {
    const char* name;
    int type;
    int size;
    int digits;
    int nullable;
    int buffer;
    int bind;
  } expected[] = {{"a", SB_COLUMN_SMALLINT, 5, 0, 0, 2, SQL_C_SHORT},
                  {"b", SB_COLUMN_INTEGER, 10, 0, 1, 4, SQL_C_LONG},
                  {"c", SB_COLUMN_INTEGER, 5, 0, 1, 4, SQL_C_LONG},
                  {"d", SB_COLUMN_SMALLINT, 4, 0, 1, 2, SQL_C_SHORT},
                  {"e", SB_COLUMN_FLOAT, 6, 2, 1, 4, SQL_C_FLOAT},
                  {"f", SB_COLUMN_DOUBLE, 7, 2, 1, 8, SQL_C_DOUBLE},
                  {"g", SB_COLUMN_DOUBLE, 10, 0, 1, 8, SQL_C_DOUBLE},
                  {"h", SB_COLUMN_DOUBLE, 0, 0, 1, 8, SQL_C_DOUBLE},  // the create's own double
                  {"i", SB_COLUMN_FLOAT, 7, 0, 1, 4, SQL_C_FLOAT},
                  {"j", SB_COLUMN_STRING, 20, 0, 1, 21, SQL_C_CHAR},
                  {"k", SB_COLUMN_STRING, 3, 0, 1, 4, SQL_C_CHAR},
                  {"l", SB_COLUMN_STRING, 32700, 0, 1, 32701, SQL_C_CHAR},
                  {"m", SB_COLUMN_STRING, 19, 0, 1, 20, SQL_C_CHAR},
                  {"n", SB_COLUMN_BLOB, 2147483647, 0, 1, 60000, SQL_C_BINARY},
                  {"o", SB_COLUMN_DATE, 10, 0, 1, 6, SQL_C_DATE},  // the sizes tell the kinds of date
                  {"p", SB_COLUMN_DATE, 8, 0, 1, 6, SQL_C_TIME},
                  {"q", SB_COLUMN_DATE, 26, 0, 1, 16, SQL_C_TIMESTAMP}};
  std::vector<const char*> names;
  for (const Expected& e : expected) names.push_back(e.name);
  DB_STREAM_USER_TAG tag{"GVB", "describe"};
  DB_STREAM* stream = nullptr;
  // The buffer sizes and bind types are reported only through the stream, so this call needs one;
  // the describe calls at the end of the test do without.
  ASSERT_EQ(DB_stream_init(&stream, instance, tag, DB_STREAM_SPEC{}), 0);
  ASSERT_EQ(describe(names, nullptr, stream), 0) << messages;
  // An assertion, because the loop below indexes the stream's arrays by the position in names.
  ASSERT_EQ(stream->describe_count, static_cast<int>(names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    const Expected& e = expected[i];
    EXPECT_STRCASEEQ(defs[i].name, e.name);  // names come in upper case
    EXPECT_EQ(defs[i].column_type, e.type) << e.name;
    EXPECT_EQ(defs[i].size, e.size) << e.name;
    EXPECT_EQ(defs[i].decimal_digits, e.digits) << e.name;
    EXPECT_EQ(defs[i].nullable, e.nullable) << e.name;
    EXPECT_EQ(defs[i].rowid_type, DB_ROWID_NONE) << e.name;
    EXPECT_EQ(stream->describe_sizes[i], e.buffer) << e.name;
    EXPECT_EQ(stream->describe_bind_types[i], e.bind) << e.name;
  }
  // DB_stream_free leaves the structure itself to the caller, hence the separate free.
  DB_stream_free(stream);
  std::free(stream);

  // One unknown column fails the whole call although a exists. Once the table is dropped, a alone
  // gives a different status, so a caller can tell the two cases apart.
  EXPECT_EQ(describe({"a", "nothere"}), DB_COLUMN_NOEXIST);
  sql("DROP TABLE gvb.t");
  EXPECT_EQ(describe({"a"}), DB_TABLE_NOEXIST);
}

TEST_F(ColumnDefinitions, RowIdShapeAndRasterColumnsByTheRegistration) {
  // The table has gv_row_id in lower case and the registration GV_ROW_ID in upper case, so the
  // match must ignore case.
  sql("CREATE TABLE gvb.t (a integer, gv_row_id integer, shape bytea, picture varchar(10))");
  REGISTRATION registration{};
  std::strcpy(registration.rowid_column, "GV_ROW_ID");
  // Only the column at index 1 reacts to the flags: both flags give 1, DB_REG_HAS_ROWID alone
  // gives 2. DB_REG_ROWID_BY_SYSTEM alone gives 3, the same as an ordinary column, so it has no
  // effect without the other flag.
  struct Case {
    int flags;
    int rowid_types[4];
  } cases[] = {{DB_REG_HAS_ROWID | DB_REG_ROWID_BY_SYSTEM, {3, 1, 3, 3}},
               {DB_REG_HAS_ROWID, {3, 2, 3, 3}},
               {DB_REG_ROWID_BY_SYSTEM, {3, 3, 3, 3}}};
  for (const Case& c : cases) {
    registration.object_flags = c.flags;
    ASSERT_EQ(describe({"a", "gv_row_id", "shape", "picture"}, &registration), 0) << messages;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(defs[i].rowid_type, c.rowid_types[i]) << c.flags << " column " << i;
    EXPECT_EQ(defs[2].column_type, SB_COLUMN_BLOB);  // no stream, no shape
  }

  DB_STREAM_USER_TAG tag{"GVB", "shapes"};
  DB_STREAM* stream = nullptr;
  ASSERT_EQ(DB_stream_init(&stream, instance, tag, DB_STREAM_SPEC{}), 0);
  LAYER layer{};
  stream->layer = &layer;
  std::strcpy(stream->spatial_column, "SHAPE");
  std::strcpy(stream->raster_column, "PICTURE");
  // Replaces the row-id flags. The layer flag goes with the stream's spatial column and the raster
  // flag with its raster column.
  registration.object_flags = DB_REG_HAS_LAYER | DB_REG_HAS_RASTER;
  LAYER** layers = nullptr;
  // The stream's column names now override the database types: shape is stored as bytea and
  // picture as varchar(10), yet they come back as shape and raster.
  ASSERT_EQ(describe({"a", "gv_row_id", "shape", "picture"}, &registration, stream, &layers), 0) << messages;
  EXPECT_EQ(defs[2].column_type, SB_COLUMN_SHAPE);
  EXPECT_EQ(defs[2].size, 0);
  // layers runs parallel to the requested names. Its entry is the stream's own layer and not a
  // copy, so the caller frees the array but not what it points to.
  EXPECT_EQ(layers[2], &layer);
  EXPECT_EQ(layers[0], nullptr);
  EXPECT_EQ(defs[3].column_type, SB_COLUMN_RASTER);
  EXPECT_EQ(defs[0].column_type, SB_COLUMN_INTEGER);
  std::free(layers);

  // An unnamed first column of a points query takes the spatial column's name.
  for (const char* select_list : {"shape..Points", "a"}) {
    stream->select_list = strdup(select_list);
    SQLHSTMT statement = nullptr;
    // The expression a + 1 has no name of its own and is described by its position, 1. That name
    // stays when the select list is plain a, and gives way to SHAPE when the list asks for
    // shape..Points.
    ASSERT_EQ(db_prepare_cursor(stream, &statement, "SELECT a + 1, a FROM gvb.t", 0), 0);
    int count = 0;
    DB_COLUMN_DEF* described = nullptr;
    int32_t* sizes = nullptr;
    int16_t* binds = nullptr;
    ASSERT_EQ(db_describe_select(stream, &statement, &count, &described, &sizes, &binds), 0);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(described[0].name, std::strcmp(select_list, "a") == 0 ? "1" : "SHAPE");
    std::free(described), std::free(sizes), std::free(binds);
    db_free_stmt(&statement);
    // Closing instead of freeing keeps the stream usable for the second select list.
    DB_stream_close(stream, 0, 0);
  }
  // The layer is a local variable, so it is detached before the stream is released.
  stream->layer = nullptr;
  DB_stream_free(stream);
  std::free(stream);
}

TEST(TypeMapping, TypesWithoutACounterpartAreRefused) {
  // A bind of 0 marks a type without a counterpart.
  struct Case {
    int sql_type;
    int16_t bind;
  } cases[] = {{SQL_CLOB, 0}, {SQL_GRAPHIC, 0}, {SQL_BIT, 0}, {SQL_TINYINT, 0},
               {SQL_BLOB, SQL_C_BINARY}, {SQL_BIGINT, SQL_C_CHAR}, {SQL_TYPE_DATE, SQL_C_DATE}};
  for (const Case& c : cases) {
    // Starts at -1, so a function that left it untouched would not pass for one that answered 0.
    int16_t bind = -1;
    // Returns 0 even for a type it cannot bind; a caller has to look at the bind type, as only the
    // full mapping below reports an error.
    EXPECT_EQ(db_sql_to_c_type(c.sql_type, &bind), 0);
    EXPECT_EQ(bind, c.bind) << c.sql_type;
    DB_COLUMN_DEF definition{};
    int32_t buffer = 0;
    testing::internal::CaptureStderr();
    int status = db_map_dbms_to_gvb_type("x", c.sql_type, 10, 0, SQL_NULLABLE, &definition, &buffer, &bind);
    std::string printed = testing::internal::GetCapturedStderr();
    if (c.bind == 0) {
      EXPECT_EQ(status, DB_UNSUPPORTED_COLUMN_TYPE) << c.sql_type;
      EXPECT_EQ(printed,
                "db_map_dbms_to_gvb_type::Error in converting database type = " + std::to_string(c.sql_type) + "\n");
    } else {
      EXPECT_EQ(status, 0) << c.sql_type;
    }
  }
}

TEST_F(ColumnDefinitions, DbmsTypeNamesComeFromTheDriverOnce) {
  struct Case {
    int sql_type;
    const char* name;
  } cases[] = {{SQL_INTEGER, "INTEGER"}, {SQL_VARCHAR, "VARCHAR"}, {SQL_SMALLINT, "SMALLINT"},
               {SQL_DOUBLE, "DOUBLE"},   {SQL_BLOB, "BLOB"},       {SQL_LONGVARCHAR, "LONG VARCHAR"}};
  for (const Case& c : cases) {
    const char* first = nullptr;
    const char* second = nullptr;
    ASSERT_EQ(DB_get_data_type(c.sql_type, &first), 0) << c.sql_type;
    EXPECT_STREQ(first, c.name);
    ASSERT_EQ(DB_get_data_type(c.sql_type, &second), 0);
    // Compares addresses, not text: a second look-up that built an equal string anew would fail.
    // The names therefore stay with the cache, and the caller does not free them.
    EXPECT_EQ(first, second);  // from the cache
  }
  const char* name = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(DB_get_data_type(SQL_BIT, &name), GVB_DBMS_ERROR);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unexpected data type (-7) in DB_get_data_type\n");
}

TEST(DbmsDescription, ListsTheClientsRead) {
  int count = 0;
  // Points to rows of 32 characters in a single block, so one free releases the whole list.
  char(*list)[32] = nullptr;
  ASSERT_EQ(DB_dbms_get_function_name(&count, &list), 0);
  ASSERT_EQ(count, DB_FUNCTION_NAME_COUNT);
  // Spot checks by position, shared by the three lists below. An entry added or removed early in a
  // list shifts the later ones and shows up here.
  struct Item {
    int index;
    const char* text;
  } functions[] = {{0, "UPPER"}, {5, "NONE"}, {34, "DAYS"}, {48, "USER"}, {49, "%"},
                   {50, "_"},    {51, "\""},  {52, "\""},   {55, "ESCAPE"}, {56, ""}};
  for (const Item& f : functions) EXPECT_STREQ(list[f.index], f.text) << f.index;
  std::free(list);
  // A null list is refused, and the count still holds the full number afterwards.
  EXPECT_EQ(DB_dbms_get_function_name(&count, nullptr), GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(count, DB_FUNCTION_NAME_COUNT);

  ASSERT_EQ(DB_dbms_get_reserved_keyword_list(&count, &list), 0);
  ASSERT_EQ(count, DB_RESERVED_KEYWORD_COUNT);
  // Words and order are compared as they stand, with PLI ahead of PCTREE, so sorting the list
  // would break this check.
  Item words[] = {{0, "ACCESS"}, {19, "CONECT"}, {65, "NUMERER"}, {73, "PLI"}, {74, "PCTREE"}, {113, "WITH"}};
  for (const Item& w : words) EXPECT_STREQ(list[w.index], w.text) << w.index;
  std::free(list);

  // Unlike the two lists above, the caller supplies this array and there is nothing to free.
  char names[DB_SHAPE_ATTR_COUNT][32];
  int word = -1;
  ASSERT_EQ(DB_dbms_shape_attr_name(&word, &count, names), 0);
  EXPECT_EQ(word, 0);
  EXPECT_EQ(count, DB_SHAPE_ATTR_COUNT);
  // The entries are format templates: with SHAPE for the placeholder, entry 2 becomes
  // SHAPE..Xmin(). Entry 13 is a plain column name without a placeholder.
  Item attributes[] = {{0, "%s..NumPoints()"}, {1, "DB2GSE.GvbEntity(%s)"}, {2, "%s..Xmin()"},
                       {11, "%s..Length()"},   {12, "%s..Anno_Text()"},      {13, "GV_ROW_ID"}};
  for (const Item& a : attributes) EXPECT_STREQ(names[a.index], a.text) << a.index;

  int flags = 0;
  char separator[8];
  EXPECT_EQ(DB_dbms_get_qualify_rules(&flags, separator), 0);
  EXPECT_EQ(flags, 63);
  EXPECT_STREQ(separator, "...");
  EXPECT_EQ(DB_dbms_get_qualify_rules(nullptr, separator), GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(DB_dbms_get_properties(), 0x2A);
  EXPECT_EQ(DB_dbms_shape_attr_name_resolve(), -1008);
  char text[32];
  DB_dbms_get_name(text);
  EXPECT_STREQ(text, "DB2/Extended");
  db_make_gse_schema_format(text);
  EXPECT_STREQ(text, " DB2GSE.%s");
  // The part after the last dot is returned, and a name without a dot comes back whole.
  EXPECT_STREQ(db_name_last_part("a.b.c"), "c");
  EXPECT_STREQ(db_name_last_part("plain"), "plain");
}

TEST_F(ColumnDefinitions, IdentifiersAndTheCurrentDatabase) {
  // A null or empty identifier passes, so a caller that requires a name must test for that itself.
  // The literals are split after some hex escapes because an escape takes in every hex digit that
  // follows: the letter e after \x9f would become part of it.
  struct Case {
    const char* identifier;
    int expected;
  } cases[] = {{nullptr, 0},     {"", 0},       {"_a.b1", 0},         {"Roads", 0},
               {"1a", DB_NOT_AN_IDENTIFIER}, {"a-b", DB_NOT_AN_IDENTIFIER}, {"a b", DB_NOT_AN_IDENTIFIER},
               // UTF-8 characters beyond ASCII, of two, three and four bytes, are characters of a name
               // anywhere in it (the database's text), whatever the process's locale makes of their bytes;
               // a byte from 0x80 that starts or continues no such character is none.
               {"\xc3\x89mile_Gr\xc3\xb6\xc3\x9f" "e", 0}, {"\xe5\x9c\xb0\xe5\x9b\xb3", 0},
               {"a\xf0\x9f\x97\xba", 0}, {"a\xc3", DB_NOT_AN_IDENTIFIER}, {"a\xc3'", DB_NOT_AN_IDENTIFIER},
               {"a\x80", DB_NOT_AN_IDENTIFIER}, {"\xe5\x9c'", DB_NOT_AN_IDENTIFIER}};
  for (const Case& c : cases)
    EXPECT_EQ(DB_check_identifier(instance, c.identifier), c.expected) << (c.identifier ? c.identifier : "null");
  int count = 0;
  char(*list)[32] = nullptr;
  ASSERT_EQ(DB_database_list(instance, &count, &list), 0);
  ASSERT_EQ(count, 1);
  EXPECT_STRCASEEQ(list[0], database.c_str());
  std::free(list);
  // A made-up name is accepted too, so a status of 0 does not show that such a database exists.
  EXPECT_EQ(DB_database_use(instance, "anything"), 0);
}

// On a double-byte page a lead byte takes the next byte with it; that byte is never one that
// means something in SQL text, and a lead byte at the end takes nothing.
TEST(DbmsIdentifiers, ALeadByteNeverCoversAByteThatMeansSomethingInSql) {
  const CODEPAGE_RECORD* before = db_process_codepage();
  // The code page is shared by the whole process. Its record is copied by value, because the
  // pointer may lead to the very storage that the next call overwrites.
  const CODEPAGE_RECORD saved = before ? *before : CODEPAGE_RECORD{};
  CODEPAGE_RECORD sjis{};
  sjis.native_id = CODEPAGE_SJIS;
  sjis.native_class = CODEPAGE_MULTI_BYTE;
  db_set_process_codepage(&sjis);
  // In Shift-JIS a second byte is 0x40 or higher. The quote (0x27), blank (0x20), parenthesis
  // (0x28), semicolon (0x3B), hyphen (0x2D) and slash (0x2F) lie below that, so 0x81 cannot pair
  // with them and the name is refused.
  struct Case {
    const char* identifier;
    int expected;
  } cases[] = {{"A\x82\xA0" "B", 0},          {"\x93\x8C\x8B\x9E", 0},          {"A\x81'", DB_NOT_AN_IDENTIFIER},
               {"A\x81 B", DB_NOT_AN_IDENTIFIER}, {"A\x81(B", DB_NOT_AN_IDENTIFIER}, {"A\x81;B", DB_NOT_AN_IDENTIFIER},
               {"A\x81-", DB_NOT_AN_IDENTIFIER},  {"A\x81/*", DB_NOT_AN_IDENTIFIER}, {"A\x81", DB_NOT_AN_IDENTIFIER}};
  // No instance is passed, so the process's code page set above decides how the bytes are read.
  for (const Case& c : cases) EXPECT_EQ(DB_check_identifier(nullptr, c.identifier), c.expected) << c.identifier;
  // Puts the former page back for later tests. The loop uses EXPECT, so a failed case still gets
  // here.
  db_set_process_codepage(before ? &saved : nullptr);
}

TEST(DbmsDates, CliRecordsAndCalendarTime) {
  SQL_TIMESTAMP_STRUCT stamp{2024, 2, 29, 13, 45, 30, 500000000};
  struct tm t{};
  db_cli_date_to_tm(&stamp, &t, SQL_C_TIMESTAMP);
  // struct tm counts years from 1900 and months from 0, so 2024 becomes 124 and February 1.
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 29);
  EXPECT_EQ(t.tm_hour, 13);
  EXPECT_EQ(t.tm_sec, 30);
  EXPECT_EQ(t.tm_wday, 4);  // a Thursday
  EXPECT_EQ(t.tm_yday, 59);  // days since 1 January, as the C library counts them
  // A negative value leaves it to the C library to work out daylight saving time.
  EXPECT_EQ(t.tm_isdst, -1);
  SQL_TIMESTAMP_STRUCT back{};
  db_tm_to_cli_date(&t, &back, SQL_C_TIMESTAMP);
  EXPECT_EQ(back.year, 2024);
  EXPECT_EQ(back.month, 2);
  EXPECT_EQ(back.minute, 45);
  // struct tm has no field for parts of a second, so the half second that went in is lost on the
  // way back.
  EXPECT_EQ(back.fraction, 0u);

  SQL_TIME_STRUCT time{23, 59, 58};
  // t still holds the timestamp's values, so the zeros below show that the conversion resets the
  // date fields. A day of month of 0 is no calendar day; such a result carries a time only.
  db_cli_date_to_tm(&time, &t, SQL_C_TIME);
  EXPECT_EQ(t.tm_year, 0);
  EXPECT_EQ(t.tm_mday, 0);
  EXPECT_EQ(t.tm_hour, 23);
  EXPECT_EQ(t.tm_wday, 0);
  SQL_DATE_STRUCT date{1999, 12, 31};
  db_cli_date_to_tm(&date, &t, SQL_C_DATE);
  // The hour was 23 from the time record before, so a date must clear the time fields.
  EXPECT_EQ(t.tm_hour, 0);
  EXPECT_EQ(t.tm_yday, 364);
  SQL_DATE_STRUCT date_back{};
  db_tm_to_cli_date(&t, &date_back, SQL_C_DATE);
  EXPECT_EQ(date_back.year, 1999);
  EXPECT_EQ(date_back.day, 31);
}

// The broken-down time of a date agrees with the C library's on the first and last days of
// years, around the leap day, and in years that are leap years by the 400 rule or not by the 100.
TEST(DbmsDates, DayOfYearAndWeekAsTheCLibraryCounts) {
  // The same day of March tells the century rules apart: 1 March is day 60, counted from 0, in
  // 2000 and day 59 in 1900.
  const SQL_DATE_STRUCT dates[] = {{2023, 1, 1},  {2023, 12, 31}, {2024, 2, 28}, {2024, 2, 29}, {2024, 3, 1},
                                   {2024, 12, 31}, {2000, 3, 1},   {1900, 3, 1},  {2100, 12, 31}, {1970, 1, 1}};
  for (const SQL_DATE_STRUCT& d : dates) {
    struct tm ours{};
    db_cli_date_to_tm(&d, &ours, SQL_C_DATE);
    struct tm in{};
    in.tm_year = d.year - 1900;
    in.tm_mon = d.month - 1;
    in.tm_mday = d.day;
    // timegm and gmtime_r both work in UTC, so the machine's time zone cannot move the date. Dates
    // before 1970 give a negative count.
    time_t seconds = timegm(&in);
    struct tm c{};
    gmtime_r(&seconds, &c);
    EXPECT_EQ(ours.tm_yday, c.tm_yday) << d.year << "-" << d.month << "-" << d.day;
    EXPECT_EQ(ours.tm_wday, c.tm_wday) << d.year << "-" << d.month << "-" << d.day;
    char day[8] = {0};
    // %j prints the day of the year from 1 in three digits: a tm_yday of 59 gives 060, which atoi
    // reads in base ten as 60.
    std::strftime(day, sizeof day, "%j", &ours);
    EXPECT_EQ(std::atoi(day), c.tm_yday + 1);
  }
}

}  // namespace
