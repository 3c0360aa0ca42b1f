// What the driver says about itself and about result columns: the answers the connection
// checks and the type mapping of the database frame depend on.
#include "platform/cli/cli_fixture.h"

using namespace clitest;

// Checks what the driver reports about itself and its data: the fixture's hdbc answers the
// information and function queries, and statements from stmt() answer type information, column
// descriptions and catalogue rows. Tests that need tables create them first through ok() or
// native(), then describe them and compare each answer with an expected list. The column tests
// match by position, so the order of the expected list must follow the order in which the table's
// columns are declared. Statement handles are freed by the test that took them.
class Describe : public CliTest {};

TEST_F(Describe, DriverChecksPass) {
  SQLSMALLINT small = 0;
  EXPECT_EQ(SQLGetInfo(hdbc, SQL_ODBC_API_CONFORMANCE, &small, sizeof small, nullptr), SQL_SUCCESS);
  // Compared as a minimum, so a driver that reports a higher conformance level passes too.
  EXPECT_GE(small, SQL_OAC_LEVEL1);
  EXPECT_EQ(SQLGetInfo(hdbc, SQL_ODBC_SQL_CONFORMANCE, &small, sizeof small, nullptr), SQL_SUCCESS);
  EXPECT_GE(small, SQL_OSC_CORE);
  SQLUSMALLINT txn = 0;
  EXPECT_EQ(SQLGetInfo(hdbc, SQL_TXN_CAPABLE, &txn, sizeof txn, nullptr), SQL_SUCCESS);
  EXPECT_EQ(txn, SQL_TC_ALL);
  // This answer is a 32-bit mask, unlike the 16-bit ones above: the variable must have the width
  // the information type writes. The two bits wanted are then tested one by one, and other bits
  // may be set.
  SQLUINTEGER positioned = 0;
  EXPECT_EQ(SQLGetInfo(hdbc, SQL_POSITIONED_STATEMENTS, &positioned, sizeof positioned, nullptr), SQL_SUCCESS);
  EXPECT_TRUE(positioned & SQL_PS_POSITIONED_UPDATE);
  EXPECT_TRUE(positioned & SQL_PS_SELECT_FOR_UPDATE);
  char name[33];
  SQLSMALLINT length = 0;
  EXPECT_EQ(SQLGetInfo(hdbc, SQL_DATABASE_NAME, name, sizeof name, &length), SQL_SUCCESS);
  EXPECT_STREQ(name, "POSTGRES");
  EXPECT_EQ(length, 8);
  // Four bytes hold three characters and the terminator, so the name is cut to "POS". The cut is
  // reported as SQL_SUCCESS_WITH_INFO, not as an error, and the buffer is still terminated.
  EXPECT_EQ(SQLGetInfo(hdbc, SQL_DATABASE_NAME, name, 4, &length), SQL_SUCCESS_WITH_INFO);
  EXPECT_STREQ(name, "POS");
  EXPECT_EQ(SQLGetInfo(hdbc, 9999, name, sizeof name, &length), SQL_ERROR);

  SQLUSMALLINT supported = 0;
  EXPECT_EQ(SQLGetFunctions(hdbc, SQL_API_SQLDATASOURCES, &supported), SQL_SUCCESS);
  EXPECT_EQ(supported, 1);
  // The call itself succeeds for a function the driver lacks; the answer is in the variable. It
  // held 1 from the check before, so reading 0 shows that it was written.
  EXPECT_EQ(SQLGetFunctions(hdbc, 58 /* SQLDescribeParam */, &supported), SQL_SUCCESS);
  EXPECT_EQ(supported, 0);
  // The whole list comes in two shapes: an array with one element per function number below 100,
  // and a bitmap with one bit per number, sixteen to a word, which SQL_FUNC_EXISTS reads.
  SQLUSMALLINT all[100], bitmap[SQL_API_ODBC3_ALL_FUNCTIONS_SIZE];
  ASSERT_EQ(SQLGetFunctions(hdbc, SQL_API_ALL_FUNCTIONS, all), SQL_SUCCESS);
  ASSERT_EQ(SQLGetFunctions(hdbc, SQL_API_ODBC3_ALL_FUNCTIONS, bitmap), SQL_SUCCESS);
  // These function numbers are all below 100, so they can index the array as well as the bitmap,
  // and both shapes must agree.
  for (int f : {SQL_API_SQLEXTENDEDFETCH, SQL_API_SQLBINDPARAMETER, SQL_API_SQLGETTYPEINFO, SQL_API_SQLDATASOURCES}) {
    EXPECT_EQ(all[f], 1) << f;
    EXPECT_TRUE(SQL_FUNC_EXISTS(bitmap, f)) << f;
  }
  // This function's number lies beyond the 100 elements of the older array, so only the bitmap can
  // tell of it.
  EXPECT_TRUE(SQL_FUNC_EXISTS(bitmap, SQL_API_SQLFETCHSCROLL));
  EXPECT_FALSE(SQL_FUNC_EXISTS(bitmap, 58));
}

// Asks for each type by its code and expects exactly one row that names it and repeats the code; a
// type the database lacks gives an empty result instead of an error.
TEST_F(Describe, TypeInformationOfEveryTypeTheFrameAsksFor) {
  struct Case {
    SQLSMALLINT type;
    const char* name;
  } cases[] = {
      {SQL_INTEGER, "INTEGER"}, {SQL_VARCHAR, "VARCHAR"}, {SQL_CHAR, "CHAR"},     {SQL_SMALLINT, "SMALLINT"},
      {SQL_DOUBLE, "DOUBLE"},   {SQL_FLOAT, "FLOAT"},     {SQL_REAL, "REAL"},     {SQL_NUMERIC, "NUMERIC"},
      {SQL_DECIMAL, "DECIMAL"}, {SQL_BLOB, "BLOB"},       {SQL_VARBINARY, "VARBINARY"},
      {SQL_LONGVARCHAR, "LONG VARCHAR"},
  };
  for (const Case& c : cases) {
    SQLHSTMT s = stmt();
    ASSERT_EQ(SQLGetTypeInfo(s, c.type), SQL_SUCCESS);
    // Declared inside the loop and cleared, so a value fetched for one type cannot pass for the
    // answer of the next.
    char name[129] = {0}, prefix[3] = {0}, suffix[3] = {0};
    SQLSMALLINT type = 0;
    SQLLEN ind[4];
    // The bound columns are the type's name (1), its code (2) and the prefix and suffix of its
    // literals (4 and 5). Column 3 is left unbound, which a fetch allows.
    SQLBindCol(s, 1, SQL_C_CHAR, name, sizeof name, &ind[0]);
    SQLBindCol(s, 2, SQL_C_SHORT, &type, 0, &ind[1]);
    SQLBindCol(s, 4, SQL_C_CHAR, prefix, sizeof prefix, &ind[2]);
    SQLBindCol(s, 5, SQL_C_CHAR, suffix, sizeof suffix, &ind[3]);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << c.name;
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(type, c.type);
    if (c.type == SQL_VARCHAR) {
      EXPECT_STREQ(prefix, "'");
      EXPECT_STREQ(suffix, "'");
    }
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA) << c.name;
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
  SQLHSTMT s = stmt();
  ASSERT_EQ(SQLGetTypeInfo(s, SQL_TINYINT), SQL_SUCCESS);
  EXPECT_EQ(SQLFetch(s), SQL_NO_DATA) << "no such type: no row";
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

TEST_F(Describe, ColumnsGetDB2sTypeCodes) {
  // One column for each mapping to be checked. Only the first is NOT NULL, the numerics vary
  // precision and scale, and the last numeric has neither.
  ok("CREATE TABLE t (a SMALLINT NOT NULL, b INTEGER, c BIGINT, d DOUBLE PRECISION, e REAL, "
     "f NUMERIC(5,0), g NUMERIC(4,0), h NUMERIC(6,2), i NUMERIC(7,2), j NUMERIC(10,0), "
     "k CHAR(8), l VARCHAR(40), m TEXT, n BYTEA, o DATE, p TIME, q TIMESTAMP, \"Mixed\" INTEGER, r NUMERIC)");
  struct Case {
    const char* name;
    SQLSMALLINT type;
    // Digits for numbers, characters for the rest: a DATE takes 10, and a TIMESTAMP 26 with its
    // six fractional digits.
    SQLULEN size;
    // The scale, as the 2 of NUMERIC(6,2), or the fractional digits of a timestamp's seconds.
    SQLSMALLINT digits;
    SQLSMALLINT nullable;
    const char* type_name;
  } cases[] = {
      {"A", SQL_SMALLINT, 5, 0, SQL_NO_NULLS, "SMALLINT"},
      {"B", SQL_INTEGER, 10, 0, SQL_NULLABLE, "INTEGER"},
      {"C", SQL_BIGINT, 19, 0, SQL_NULLABLE, "BIGINT"},
      {"D", SQL_DOUBLE, 15, 0, SQL_NULLABLE, "DOUBLE"},
      {"E", SQL_REAL, 7, 0, SQL_NULLABLE, "REAL"},
      {"F", SQL_DECIMAL, 5, 0, SQL_NULLABLE, "DECIMAL"},
      {"G", SQL_DECIMAL, 4, 0, SQL_NULLABLE, "DECIMAL"},
      {"H", SQL_DECIMAL, 6, 2, SQL_NULLABLE, "DECIMAL"},
      {"I", SQL_DECIMAL, 7, 2, SQL_NULLABLE, "DECIMAL"},
      {"J", SQL_DECIMAL, 10, 0, SQL_NULLABLE, "DECIMAL"},
      {"K", SQL_CHAR, 8, 0, SQL_NULLABLE, "CHAR"},
      {"L", SQL_VARCHAR, 40, 0, SQL_NULLABLE, "VARCHAR"},
      {"M", SQL_LONGVARCHAR, 32700, 0, SQL_NULLABLE, "LONG VARCHAR"},
      {"N", SQL_BLOB, 2147483647, 0, SQL_NULLABLE, "BLOB"},
      {"O", SQL_TYPE_DATE, 10, 0, SQL_NULLABLE, "DATE"},
      {"P", SQL_TYPE_TIME, 8, 0, SQL_NULLABLE, "TIME"},
      {"Q", SQL_TYPE_TIMESTAMP, 26, 6, SQL_NULLABLE, "TIMESTAMP"},
      {"Mixed", SQL_INTEGER, 10, 0, SQL_NULLABLE, "INTEGER"},  // a quoted name keeps its case
      {"R", SQL_DOUBLE, 15, 0, SQL_NULLABLE, "DOUBLE"},         // no precision: its fractions stay
  };
  SQLHSTMT s = stmt();
  ASSERT_EQ(SQLPrepare(s, sql("SELECT * FROM t"), SQL_NTS), SQL_SUCCESS);
  SQLSMALLINT count = 0;
  ASSERT_EQ(SQLNumResultCols(s, &count), SQL_SUCCESS);  // described before any execution
  // Must stop the test on a mismatch: the loop below uses the column count to index the cases, and
  // a larger count would read past their end.
  ASSERT_EQ(count, static_cast<SQLSMALLINT>(std::size(cases)));
  // Result columns are numbered from 1 and the cases from 0, hence the k - 1.
  for (SQLUSMALLINT k = 1; k <= count; ++k) {
    const Case& c = cases[k - 1];
    SQLCHAR name[32];
    SQLSMALLINT length, type, digits, nullable;
    SQLULEN size;
    ASSERT_EQ(SQLDescribeCol(s, k, name, sizeof name, &length, &type, &size, &digits, &nullable), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(name), c.name);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
    EXPECT_EQ(digits, c.digits) << c.name;
    EXPECT_EQ(nullable, c.nullable) << c.name;
    char type_name[64];
    // A text attribute fills the buffer and its length; the last argument serves numeric
    // attributes only and may be null here.
    ASSERT_EQ(SQLColAttribute(s, k, SQL_DESC_TYPE_NAME, type_name, sizeof type_name, &length, nullptr), SQL_SUCCESS);
    EXPECT_STREQ(type_name, c.type_name);
    char table[64];
    ASSERT_EQ(SQLColAttribute(s, k, SQL_DESC_TABLE_NAME, table, sizeof table, &length, nullptr), SQL_SUCCESS);
    EXPECT_STREQ(table, "T");
  }
  SQLCHAR name[32];
  // One past the last column: the statement has 19, so 20 is refused as an invalid column number.
  EXPECT_EQ(SQLDescribeCol(s, count + 1, name, sizeof name, nullptr, nullptr, nullptr, nullptr, nullptr), SQL_ERROR);
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, "HY002");
  // Preparing again on the same handle replaces the SELECT. A DELETE has no result columns, so
  // even column 1 cannot be described.
  ASSERT_EQ(SQLPrepare(s, sql("DELETE FROM t"), SQL_NTS), SQL_SUCCESS);
  EXPECT_EQ(SQLDescribeCol(s, 1, name, sizeof name, nullptr, nullptr, nullptr, nullptr, nullptr), SQL_ERROR);
  EXPECT_EQ(diag_of(SQL_HANDLE_STMT, s).state, "07005") << "not a query";
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

TEST_F(Describe, ExpressionsAndTypesOfTheDatabase) {
  native("CREATE TYPE bbox AS (minx double precision, maxx double precision); "
         "CREATE TABLE shapes (id integer, env bbox)");
  SQLHSTMT s = stmt();
  // Prepared once, described while the table is still empty, and executed further down after a row
  // has been added.
  ASSERT_EQ(SQLPrepare(s, sql("SELECT 1 + id, env, id AS ident FROM shapes"), SQL_NTS), SQL_SUCCESS);
  SQLCHAR name[32];
  SQLSMALLINT nullable;
  ASSERT_EQ(SQLDescribeCol(s, 1, name, sizeof name, nullptr, nullptr, nullptr, nullptr, &nullable), SQL_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(name), "1") << "an unnamed column is named by its place";
  EXPECT_EQ(nullable, SQL_NULLABLE);
  ASSERT_EQ(SQLDescribeCol(s, 3, name, sizeof name, nullptr, nullptr, nullptr, nullptr, nullptr), SQL_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(name), "IDENT");
  char udt[128];
  SQLSMALLINT length;
  // Column 2 is of the composite type, whose name is answered with its schema and in capitals.
  ASSERT_EQ(SQLColAttribute(s, 2, SQL_DESC_STRUCTURED_TYPE, udt, sizeof udt, &length, nullptr), SQL_SUCCESS);
  std::string expected = schema + ".BBOX";
  // The lambda takes an unsigned char because std::toupper is undefined for negative values, which
  // a plain char can hold.
  std::transform(expected.begin(), expected.end(), expected.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(std::string(udt), expected);
  // A value of such a type reads as text.
  native("INSERT INTO shapes VALUES (1, ROW(1.5, 2))");
  ASSERT_EQ(SQLExecute(s), SQL_SUCCESS);
  char text[64];
  SQLLEN ind;
  // Binding after the execution is early enough, since values are stored at the fetch. The double
  // 2 reads back as "2", without a fraction.
  SQLBindCol(s, 2, SQL_C_CHAR, text, sizeof text, &ind);
  ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
  EXPECT_STREQ(text, "(1.5,2)");
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

TEST_F(Describe, ColumnsOfATableFromTheCatalogue) {
  ok("CREATE TABLE layer_t (id INTEGER NOT NULL, name VARCHAR(32), shape BYTEA, made TIMESTAMP DEFAULT now())");
  // A neighbour with a similar name: the search for LAYER_T must leave it out, and the pattern
  // LAYER% must bring it in.
  ok("CREATE TABLE layer_x (other INTEGER)");
  std::string owner = schema;
  // Names are passed to the catalogue call in capitals, the form in which it also reports them, so
  // the schema's name is raised first.
  std::transform(owner.begin(), owner.end(), owner.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    const char* column;
    SQLSMALLINT type;
    SQLSMALLINT nullable;
  } cases[] = {{"ID", SQL_INTEGER, SQL_NO_NULLS},
               {"NAME", SQL_VARCHAR, SQL_NULLABLE},
               {"SHAPE", SQL_BLOB, SQL_NULLABLE},
               {"MADE", SQL_TYPE_TIMESTAMP, SQL_NULLABLE}};
  SQLHSTMT s = stmt();
  // The null catalogue and column arguments restrict nothing, so every column of the one table
  // comes back.
  ASSERT_EQ(SQLColumns(s, nullptr, 0, sql(owner), SQL_NTS, sql("LAYER_T"), SQL_NTS, nullptr, 0), SQL_SUCCESS)
      << diag_of(SQL_HANDLE_STMT, s).message;
  char table[129], column[129];
  SQLSMALLINT type, nullable;
  SQLINTEGER position;
  // Of the catalogue's result columns, 3 is the table, 4 the column, 5 the type code, 11 the
  // nullability and 17 the position in the table, counted from 1.
  SQLBindCol(s, 3, SQL_C_CHAR, table, sizeof table, nullptr);
  SQLBindCol(s, 4, SQL_C_CHAR, column, sizeof column, nullptr);
  SQLBindCol(s, 5, SQL_C_SHORT, &type, 0, nullptr);
  SQLBindCol(s, 11, SQL_C_SHORT, &nullable, 0, nullptr);
  SQLBindCol(s, 17, SQL_C_LONG, &position, 0, nullptr);
  for (size_t k = 0; k < std::size(cases); ++k) {
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << k;
    EXPECT_STREQ(table, "LAYER_T");
    EXPECT_STREQ(column, cases[k].column);
    EXPECT_EQ(type, cases[k].type) << cases[k].column;
    EXPECT_EQ(nullable, cases[k].nullable) << cases[k].column;
    EXPECT_EQ(position, static_cast<SQLINTEGER>(k + 1));
  }
  EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
  // The cursor must be closed before the handle can run another catalogue query. The bindings
  // survive the close, so the loop below fills the same table and column buffers.
  SQLCloseCursor(s);
  // Patterns: the columns with an E of both tables.
  ASSERT_EQ(SQLColumns(s, nullptr, 0, sql(owner), SQL_NTS, sql("LAYER%"), SQL_NTS, sql("%E%"), SQL_NTS), SQL_SUCCESS);
  std::string seen;
  while (SQLFetch(s) == SQL_SUCCESS) seen += std::string(table) + "." + column + " ";
  // Rows come by table and then by position. ID has no E and is left out, while OTHER of the
  // second table is found.
  EXPECT_EQ(seen, "LAYER_T.NAME LAYER_T.SHAPE LAYER_T.MADE LAYER_X.OTHER ");
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}
