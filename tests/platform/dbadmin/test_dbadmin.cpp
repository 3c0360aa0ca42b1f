// The administrative calls: bind files refused before the database is asked, the message text
// of an SQLCA, and runstats on a connection to the private cluster.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "dbadmin/dbadmin.h"

namespace {

// Builds the record the way an SQLCA carries text: the message is counted by sqlerrml and the
// state is five bytes without a terminator. The caller must keep the message within sqlerrmc and
// give a state of at least five characters, since neither is checked here.
struct sqlca make_sqlca(int code, const char* message, const char* state) {
  struct sqlca ca {};
  ca.sqlcode = code;
  ca.sqlerrml = static_cast<SQLSMALLINT>(std::strlen(message));
  std::memcpy(ca.sqlerrmc, message, std::strlen(message));
  std::memcpy(ca.sqlstate, state, 5);
  return ca;
}

// The code's magnitude is padded to four digits and its sign picks the letter, so -204 gives
// SQL0204N and 100 gives SQL0100W. Width 0 means no line breaks. With width 10, "SQL0001N  " and
// "x  SQLSTAT" fill a line each and the rest follows. INT_MIN is there because its magnitude,
// 2147483648, does not fit an int.
TEST(MessageText, FormatsTheCodeMessageAndState) {
  struct Case {
    int code;
    const char* message;
    const char* state;
    int width;
    int size;
    const char* expected;
  } cases[] = {
      {-204, "GVB.NOPE is an undefined name", "42704", 0, 256, "SQL0204N  GVB.NOPE is an undefined name  SQLSTATE=42704"},
      {100, "no row", "02000", 0, 256, "SQL0100W  no row  SQLSTATE=02000"},
      {-1, "x", "58031", 10, 256, "SQL0001N  \nx  SQLSTAT\nE=58031"},
      {-204, "cut", "42704", 0, 8, "SQL0204"},
      // The ends of the code's range, whatever an SQLCA a caller hands in carries.
      {INT_MIN, "x", "58031", 0, 256, "SQL2147483648N  x  SQLSTATE=58031"},
      {INT_MAX, "x", "01000", 0, 256, "SQL2147483647W  x  SQLSTATE=01000"},
  };
  for (const Case& c : cases) {
    struct sqlca ca = make_sqlca(c.code, c.message, c.state);
    char buffer[256];
    // The size counts the terminator: with 8 the buffer gets the seven characters "SQL0204". The
    // return value is the length written, so 7 there and not the length of the full text.
    int n = dba_message_text(buffer, c.size, c.width, &ca);
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected)));
  }
  char buffer[8];
  struct sqlca ca {};
  // No buffer, no room even for a terminator, and no SQLCA are each answered with -1.
  EXPECT_EQ(dba_message_text(nullptr, 8, 0, &ca), -1);
  EXPECT_EQ(dba_message_text(buffer, 0, 0, &ca), -1);
  EXPECT_EQ(dba_message_text(buffer, 8, 0, nullptr), -1);
}

TEST(PackageBind, RefusesAMissingOrForeignBindFileBeforeTouchingTheDatabase) {
  // mkdtemp writes the directory's name over the X's, so the template must be a writable array.
  char dir[] = "/tmp/gvbbind_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string foreign = std::string(dir) + "/foreign.bnd";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read.
  std::ofstream(foreign) << "something else\n";
  std::string bad_name = std::string(dir) + "/bad.bnd";
  // This file passes the header check and fails on its package line, which has two words where a
  // name is expected.
  std::ofstream(bad_name) << DBA_BIND_FILE_HEADER << "\npackage two words\n";
  struct Case {
    std::string path;
    int expected;
  } cases[] = {{std::string(dir) + "/missing.bnd", -1}, {foreign, -2}, {bad_name, -2}};
  for (const Case& c : cases) {
    struct sqlca ca {};
    // The connection argument is null, so the refusal has to come from the file alone. A file that
    // cannot be found gives -1, one with unusable contents -2, and both fill the SQLCA.
    EXPECT_EQ(dba_bind_package(nullptr, c.path.c_str(), nullptr, nullptr, &ca), c.expected) << c.path;
    EXPECT_LT(ca.sqlcode, 0);
    // sqlstate has no terminator, hence the explicit length of 5.
    EXPECT_EQ(std::string(ca.sqlstate, 5), "58031");
  }
  // rmdir removes empty directories only, so the two files go first.
  std::remove(foreign.c_str());
  std::remove(bad_name.c_str());
  rmdir(dir);
}

TEST(Runstats, AnalyzesATableByAnyNameAndTakesNoOtherTextForSQL) {
  const char* host = std::getenv("PGHOST");
  ASSERT_NE(host, nullptr) << "run through the test command (PGHOST, PGPORT, GVB_ADMIN_*)";
  SQLHENV env = nullptr;
  SQLHDBC dbc = nullptr;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
  std::string user = std::getenv("GVB_ADMIN_USER") ? std::getenv("GVB_ADMIN_USER") : "gvb";
  std::string password = std::getenv("GVB_ADMIN_PASSWORD") ? std::getenv("GVB_ADMIN_PASSWORD") : "";
  ASSERT_TRUE(SQL_SUCCEEDED(SQLConnect(dbc, (SQLCHAR*)"postgres", SQL_NTS, (SQLCHAR*)user.c_str(), SQL_NTS,
                                       (SQLCHAR*)password.c_str(), SQL_NTS)));
  struct sqlca ca {};
  // The same SQLCA serves each call below, so a call must overwrite what the previous one left;
  // this one has to set the code to 0.
  EXPECT_EQ(dba_runstats(dbc, "db2gse.gse_spatial_ref", &ca), 0);
  EXPECT_EQ(ca.sqlcode, 0);
  EXPECT_EQ(dba_runstats(dbc, "no_such_table", &ca), -3);
  EXPECT_EQ(ca.sqlcode, -204);
  // Every name is quoted as the system writes names: text that is no table's name stays a name
  // that none has, and a name beyond ASCII reaches its table.
  for (const char* text : {"t; DROP TABLE x", "o\"Neil", "x\"; DROP TABLE y; --"}) {
    // Each text gets the same answer as no_such_table above, so the semicolons and quotes were
    // taken as part of one name.
    EXPECT_EQ(dba_runstats(dbc, text, &ca), -3) << text;
    EXPECT_EQ(ca.sqlcode, -204) << text;
  }
  EXPECT_EQ(dba_runstats(dbc, "", &ca), -3);
  SQLHSTMT statement = nullptr;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &statement), SQL_SUCCESS);
  // The literal is split after \x9c because a hex escape takes in the hex digits that follow, and
  // "be" would count as such. A temporary table exists in its own session, so it is made on the
  // connection that dba_runstats uses.
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(
      statement, (SQLCHAR*)"CREATE TEMPORARY TABLE \xc3\x9c" "ber_\xc3\xa9T\xc3\xa9 (n INTEGER)", SQL_NTS)));
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  // An unquoted name is folded in its ASCII letters: BER and T become lower case while the UTF-8
  // letters stay as they are, so both spellings meet in the same stored name.
  EXPECT_EQ(dba_runstats(dbc, "PG_TEMP.\xc3\x9c" "BER_\xc3\xa9T\xc3\xa9", &ca), 0) << ca.sqlerrmc;
  // CLI refuses to disconnect while a transaction is open. After that the handles are freed from
  // the inside out, connection before environment.
  SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
}

}  // namespace

// The Spatial Extender's procedure codes read their texts from its message file.
TEST(MessageText, SpatialExtenderCodesTakeTheirTextsFromItsMessageFile) {
  // The empty message leaves the text to be found by code, here 8 in db2gse.mo.
  struct sqlca ca = make_sqlca(-8, "", "00000");
  char buffer[256];
  ASSERT_GT(dba_message_text_from(buffer, sizeof buffer, 0, &ca, "db2gse.mo"), 0);
  EXPECT_STREQ(buffer, "SQL0008N  The column already holds values.  SQLSTATE=00000");
  // A path in front of the file name makes no difference to the text found.
  ASSERT_GT(dba_message_text_from(buffer, sizeof buffer, 0, &ca, "/opt/gvb/locale/db2gse.mo"), 0);
  EXPECT_STREQ(buffer, "SQL0008N  The column already holds values.  SQLSTATE=00000");
  // Another file, a code without a text, or an SQLCA with a text of its own: as before.
  ASSERT_GT(dba_message_text_from(buffer, sizeof buffer, 0, &ca, "db2sql.mo"), 0);
  // The four blanks are the two separators around an empty message.
  EXPECT_STREQ(buffer, "SQL0008N    SQLSTATE=00000");
  // The message is still empty, so this tests a code that the file has no text for.
  ca.sqlcode = -777;
  ASSERT_GT(dba_message_text_from(buffer, sizeof buffer, 0, &ca, "db2gse.mo"), 0);
  EXPECT_STREQ(buffer, "SQL0777N    SQLSTATE=00000");
  // A message in the SQLCA comes before a lookup in the file.
  ca = make_sqlca(-10, "own text", "00000");
  ASSERT_GT(dba_message_text_from(buffer, sizeof buffer, 0, &ca, "db2gse.mo"), 0);
  EXPECT_STREQ(buffer, "SQL0010N  own text  SQLSTATE=00000");
}
