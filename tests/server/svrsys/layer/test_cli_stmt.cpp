// The statement wrapper against the database (missing tables, the end of the rows, block
// fetches, the one-statement operation and its commit kinds, column nullability) and the SQL
// text buffer's growth, its fixed-buffer limit and its pretty newlines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "server/svrsys/svrsys_fixture.h"
#include "svrsys/db_core.h"
#include "svrsys/layer/layer_cli_stmt.h"
#include "svrsys/layer/layer_sql_text.h"
#include "system/gvb_status.h"

namespace {

// The capacity counts the terminator. 10 + 2030 = 2040 characters need 2041 bytes and still fit in
// 2048; 8 more make 2048 characters, which need 2049 bytes, so the buffer takes the next step to
// 4096.
TEST(SqlText, GrowableBufferGrowsInStepsOf2048) {
  unsetenv("GVBPRETTYSQL");
  DB_SQL_TEXT text;
  db_sql_text_init_growable(&text);
  EXPECT_EQ(text.text, nullptr);
  // Null and empty pieces succeed without allocating, so a caller must expect a null text after a
  // run of such appends.
  EXPECT_EQ(db_sql_text_append(&text, nullptr), 0);
  EXPECT_EQ(db_sql_text_append(&text, ""), 0);
  EXPECT_EQ(text.text, nullptr);
  EXPECT_EQ(text.capacity, 0);
  ASSERT_EQ(db_sql_text_append(&text, "0123456789"), 0);
  EXPECT_EQ(text.capacity, 2048);
  EXPECT_STREQ(text.text, "0123456789");
  ASSERT_EQ(db_sql_text_append(&text, std::string(2030, 'x').c_str()), 0);
  EXPECT_EQ(text.length, 2040u);
  EXPECT_EQ(text.capacity, 2048);
  ASSERT_EQ(db_sql_text_append(&text, "12345678"), 0);
  EXPECT_EQ(text.length, 2048u);
  EXPECT_EQ(text.capacity, 4096);
  EXPECT_EQ(std::strlen(text.text), 2048u);
  // The growable buffer belongs to the caller and goes back through free().
  std::free(text.text);
}

TEST(SqlText, FixedBufferHoldsOneLessThanItsSize) {
  static char storage[4096];
  // A leftover character, so that the check below shows the initialisation itself emptying the
  // buffer.
  storage[0] = 'z';
  DB_SQL_TEXT text;
  db_sql_text_init_fixed(&text, storage, sizeof storage);
  EXPECT_EQ(storage[0], '\0');
  EXPECT_EQ(text.unbounded, 0);
  // 4094 + 1 = 4095 characters plus the terminator fill the 4096 bytes exactly; one more piece has
  // to be refused.
  ASSERT_EQ(db_sql_text_append(&text, std::string(4094, 'a').c_str()), 0);
  ASSERT_EQ(db_sql_text_append(&text, "b"), 0);
  EXPECT_EQ(text.length, 4095u);
  EXPECT_EQ(db_sql_text_append(&text, "c"), DB_SQL_TEXT_TOO_LONG);
  EXPECT_EQ(text.length, 4095u);
  // The refused piece touched neither the last character nor the terminator, so the text stays
  // usable after the error.
  EXPECT_EQ(storage[4094], 'b');
  EXPECT_EQ(storage[4095], '\0');

  char big[8];
  // Without a bound the append cannot notice the end of the array, so the caller has to know that
  // the text fits: here 4 bytes of 8.
  db_sql_text_init_fixed(&text, big, DB_SQL_TEXT_NO_BOUND);
  EXPECT_EQ(text.unbounded, 1);
  EXPECT_EQ(db_sql_text_append(&text, "abc"), 0);
  EXPECT_STREQ(big, "abc");
}

TEST(SqlText, PrettyModeEndsAGroupOfPiecesWithANewline) {
  for (bool pretty : {false, true}) {
    if (pretty) setenv("GVBPRETTYSQL", "1", 1);
    else unsetenv("GVBPRETTYSQL");
    DB_SQL_TEXT text;
    db_sql_text_init_growable(&text);
    ASSERT_EQ(db_sql_text_append(&text, "one "), 0);
    // The null pointer ends the variable argument list; the call has no other way to know where
    // the pieces stop.
    ASSERT_EQ(db_sql_text_append_list(&text, "SELECT ", "x", nullptr), 0);
    EXPECT_STREQ(text.text, pretty ? "one SELECT x\n" : "one SELECT x");
    ASSERT_EQ(db_sql_text_newline(&text), 0);
    // "one SELECT x" has 12 characters. In pretty mode the list added one newline and the explicit
    // call adds another, 14; otherwise both add nothing.
    EXPECT_EQ(text.length, pretty ? 14u : 12u);
    std::free(text.text);
  }
  // The environment is shared by the whole process, so a setting left behind would reach later
  // tests.
  unsetenv("GVBPRETTYSQL");
  // A failing piece stops the list.
  char small[8];
  DB_SQL_TEXT text;
  db_sql_text_init_fixed(&text, small, sizeof small);
  // "abc" leaves 5 of the 8 bytes, but "defgh" needs 6 with its terminator. It is refused whole,
  // and "i", which would still fit, is not tried.
  EXPECT_EQ(db_sql_text_append_list(&text, "abc", "defgh", "i", nullptr), DB_SQL_TEXT_TOO_LONG);
  EXPECT_STREQ(small, "abc");
}

using Wrapper = svrsys_test::InstanceTest;

TEST_F(Wrapper, PrepareBindFetchAndTheEndOfTheRows) {
  sql("DROP TABLE IF EXISTS gvb.w; CREATE TABLE gvb.w (id INTEGER, name VARCHAR(20));"
      "INSERT INTO gvb.w VALUES (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four'), (5, 'five')");
  DB_CLI_STMT w;
  db_cli_init(&w);
  // Before the first prepare the handle kind names the connection; after a successful one it names
  // the statement, as checked below.
  EXPECT_EQ(w.handle_kind, SQL_HANDLE_DBC);
  EXPECT_EQ(w.char_indicator, SQL_NTS);
  // The missing table shows up at prepare, before any execute, and the same wrapper can be
  // prepared again afterwards.
  EXPECT_EQ(db_cli_prepare(&w, "SELECT id FROM gvb.missing_table"), DB_TABLE_NOEXIST);
  EXPECT_EQ(db_cli_sqlstate_is(&w, "42S02"), 1);
  EXPECT_EQ(db_cli_is_prepared(&w), 0u);

  ASSERT_EQ(db_cli_prepare(&w, "SELECT id, name FROM gvb.w WHERE id >= ? ORDER BY id"), 0);
  EXPECT_EQ(w.handle_kind, SQL_HANDLE_STMT);
  EXPECT_EQ(db_cli_is_prepared(&w), 1u);
  SQLINTEGER low = 4, id = 0;
  char name[21];
  // Neither the bind nor the defines name a position: each call takes the next one. Parameters and
  // columns are counted apart, so the first define after this bind still gets column 1.
  ASSERT_EQ(db_cli_bind_by_pos(&w, SQL_C_LONG, SQL_INTEGER, 0, &low, 0, nullptr), 0);
  ASSERT_EQ(db_cli_define_by_pos(&w, SQL_C_LONG, &id, 0, nullptr), 0);
  ASSERT_EQ(db_cli_define_by_pos(&w, SQL_C_CHAR, name, sizeof name, nullptr), 0);
  ASSERT_EQ(db_cli_execute_stmt(&w, 1), 0);
  std::string seen;
  // Only the end code leaves the loop; any other non-zero status stops at the assertion instead of
  // fetching again and again.
  for (int status; (status = db_cli_fetch(&w)) != DB_CLI_END;) {
    ASSERT_EQ(status, 0);
    seen += std::to_string(id) + name + ";";
    // Positions restart after a fetch: the columns may be bound again before the next one.
    ASSERT_EQ(db_cli_define_by_pos(&w, SQL_C_LONG, &id, 0, nullptr), 0);
    ASSERT_EQ(db_cli_define_by_pos(&w, SQL_C_CHAR, name, sizeof name, nullptr), 0);
  }
  EXPECT_EQ(seen, "4four;5five;");
  // Emptied by hand, so that a diagnostic read by the extra fetch would show up here.
  w.sqlstate[0] = '\0';
  EXPECT_EQ(db_cli_fetch(&w), DB_CLI_END);
  EXPECT_STREQ(w.sqlstate, "") << "the end of the rows reads no diagnostic";

  ASSERT_EQ(db_cli_close(&w), 0);
  EXPECT_EQ(db_cli_is_prepared(&w), 0u);
  EXPECT_NE(db_cli_get_handle(&w), nullptr) << "close keeps the statement";
  // Column 11 first, then (position 0 changes nothing) the one after it.
  ASSERT_EQ(db_cli_prepare(&w, "SELECT 1,2,3,4,5,6,7,8,9,10,11,12"), 0);
  SQLINTEGER eleven = 0, twelve = 0;
  // Answers 1 when it moves the position and 0 when it leaves it. The define at 11 advances to 12,
  // which is where the next define lands.
  EXPECT_EQ(db_cli_set_column_position(&w, 11), 1);
  ASSERT_EQ(db_cli_define_by_pos(&w, SQL_C_LONG, &eleven, 0, nullptr), 0);
  EXPECT_EQ(db_cli_set_column_position(&w, 0), 0);
  ASSERT_EQ(db_cli_define_by_pos(&w, SQL_C_LONG, &twelve, 0, nullptr), 0);
  ASSERT_EQ(db_cli_execute_stmt(&w, 1), 0);
  ASSERT_EQ(db_cli_fetch(&w), 0);
  EXPECT_EQ(eleven, 11);
  EXPECT_EQ(twelve, 12);
  db_cli_free(&w);
  EXPECT_EQ(db_cli_get_handle(&w), nullptr);
  db_cli_free(&w);  // nothing held: nothing happens
}

// Five rows in blocks of three arrive as 3, then 2, then the end code.
TEST_F(Wrapper, BlockFetchCountsTheRowsDelivered) {
  sql("DROP TABLE IF EXISTS gvb.w; CREATE TABLE gvb.w (id INTEGER); INSERT INTO gvb.w SELECT generate_series(1, 5)");
  DB_CLI_STMT w;
  db_cli_init(&w);
  ASSERT_EQ(db_cli_prepare(&w, "SELECT id FROM gvb.w ORDER BY id"), 0);
  SQLINTEGER ids[3] = {0};
  SQLLEN indicators[3] = {0};
  ASSERT_EQ(db_cli_define_by_pos(&w, SQL_C_LONG, ids, 0, indicators), 0);
  // The second argument is the number of rows per fetch; the arrays defined above need at least
  // that many elements.
  ASSERT_EQ(db_cli_execute_stmt(&w, 3), 0);
  ASSERT_EQ(db_cli_fetch(&w), 0);
  EXPECT_EQ(db_cli_rows_fetched(&w), 3u);
  EXPECT_EQ(ids[2], 3);
  ASSERT_EQ(db_cli_set_column_position(&w, 1), 1);
  ASSERT_EQ(db_cli_define_by_pos(&w, SQL_C_LONG, ids, 0, indicators), 0);
  ASSERT_EQ(db_cli_fetch(&w), 0);
  // A short last block is still a success. Only this count tells how many elements are rows:
  // ids[0] and ids[1] are, ids[2] is not.
  EXPECT_EQ(db_cli_rows_fetched(&w), 2u);
  EXPECT_EQ(ids[1], 5);
  EXPECT_EQ(db_cli_fetch(&w), DB_CLI_END);
  db_cli_free(&w);
}

TEST_F(Wrapper, OneStatementOperationAndItsCommitKinds) {
  sql("DROP TABLE IF EXISTS gvb.w; CREATE TABLE gvb.w (id INTEGER NOT NULL, note VARCHAR(10))");
  EXPECT_EQ(db_odbc_execute_ddlsql("DELETE FROM gvb.w WHERE id = 42", 0, 1), 0) << "no row touched is no failure";
  // The second argument decides whether the error is kept in the instance record, the third
  // whether the work is committed (1) or left open (2).
  EXPECT_EQ(db_odbc_execute_ddlsql("DELETE FROM gvb.nowhere", 1, 1), DB_TABLE_NOEXIST);
  EXPECT_EQ(db_instance_xerr()->error_code, GVB_DBMS_ERROR) << "kept when asked";
  EXPECT_STREQ(db_instance_xerr()->second_text, "42S02");

  ASSERT_EQ(db_odbc_execute_ddlsql("INSERT INTO gvb.w VALUES (1, 'open')", 0, 2), 0);
  EXPECT_EQ(number("SELECT count(*) FROM gvb.w"), 0) << "kind 2 leaves the work uncommitted";
  // Drops row 1, so the counts that follow see row 2 alone and then rows 2 and 3.
  ASSERT_EQ(db_odbc_rollback(), 0);
  ASSERT_EQ(db_odbc_execute_ddlsql("INSERT INTO gvb.w VALUES (2, 'kept')", 0, 1), 0);
  EXPECT_EQ(number("SELECT count(*) FROM gvb.w"), 1);
  ASSERT_EQ(db_odbc_execute_ddlsql("INSERT INTO gvb.w VALUES (3, 'later')", 0, 2), 0);
  ASSERT_EQ(db_odbc_commit(), 0);
  EXPECT_EQ(number("SELECT count(*) FROM gvb.w"), 2);

  // A start value that is neither answer, so the 0 below must have been written by the call.
  int32_t nullable = -7;
  EXPECT_EQ(db_cli_column_is_nullable(nullptr, "GVB", "W", "ID", &nullable), 0);
  EXPECT_EQ(nullable, 0);
  EXPECT_EQ(db_cli_column_is_nullable(nullptr, "GVB", "W", "NOTE", &nullable), 0);
  EXPECT_EQ(nullable, 1);
  // An unknown column gives the end code, not "nullable"; callers have to check the status before
  // they use the flag.
  EXPECT_EQ(db_cli_column_is_nullable(nullptr, "GVB", "W", "NOPE", &nullable), DB_CLI_END);
  EXPECT_EQ(db_cli_column_is_nullable(nullptr, "GVB", nullptr, "ID", &nullable), DB_CLI_MISSING_ARGUMENT);
  DB_CLI_STMT w;
  db_cli_init(&w);
  EXPECT_EQ(db_cli_describe_columns(&w, nullptr, "GVB", nullptr, nullptr), DB_CLI_MISSING_ARGUMENT);
}

TEST_F(Wrapper, DiagnosticsTravelToTheInstanceAStreamAndARasterColumn) {
  DB_CLI_STMT w;
  db_cli_init(&w);
  ASSERT_EQ(db_cli_prepare(&w, "SELEKT nonsense"), GVB_DBMS_ERROR);
  ASSERT_STRNE(w.sqlstate, "");
  // Cleared first, so that the fields checked next can only come from the save.
  db_clear_instance_xerr();
  db_cli_save_error(&w);
  EXPECT_EQ(db_instance_xerr()->error_code, GVB_DBMS_ERROR);
  EXPECT_STREQ(db_instance_xerr()->second_text, w.sqlstate);
  DB_STREAM stream{};
  db_cli_copy_error_to_stream(&w, &stream);
  EXPECT_EQ(stream.xerr.error_code, GVB_DBMS_ERROR);
  EXPECT_STREQ(stream.xerr.message, w.message);
  // A null stream is accepted and nothing is copied.
  db_cli_copy_error_to_stream(&w, nullptr);
  DB_XERR raster{};
  // This copy is given only its target, so what it delivers comes from state that the earlier
  // calls left behind.
  db_cli_copy_error_to_rastercolumn(&raster);
  EXPECT_EQ(raster.error_code, GVB_DBMS_ERROR);
  EXPECT_STREQ(raster.second_text, w.sqlstate);
  db_cli_free(&w);
  EXPECT_EQ(db_stream_release_item(5, 0), 0);
}

}  // namespace
