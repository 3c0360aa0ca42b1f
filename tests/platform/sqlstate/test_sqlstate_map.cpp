// The one table of DB2 answers to PostgreSQL states: the statement kind and the bound values
// decide where one state stands for two, and states without a row keep a DB2 class.
#include <gtest/gtest.h>

#include <string>

#include "sqlstate/sqlstate_map.h"

namespace {

// Each row gives a PostgreSQL state with its context and the four answers expected. 23503 shows
// the spread: a plain DELETE gives 23504 and -532, its RESTRICT form 23001 with the same code, the
// two parent updates the same pair of states with -531, and any other statement 23503 with -530.
// The CLI state is 23000 in all five.
TEST(SqlstateMap, KindAndParametersDecideAmbiguousStates) {
  struct Case {
    const char* pg;
    sqlstate_statement statement;
    // The number of bound values. It decides 22001: with none the code is -433, with one it is
    // -302, while the states stay the same.
    int parameters;
    const char* cli;
    const char* dbms;
    // Needs a column of its own because it follows neither of the others throughout: for 42P01 it
    // equals the CLI state, 42S02, and for 23503 the DBMS state, such as 23504.
    const char* routine;
    int sqlcode;
  } cases[] = {
      {"23503", SQLSTATE_STATEMENT_DELETE, 0, "23000", "23504", "23504", -532},
      {"23503", SQLSTATE_STATEMENT_OTHER, 2, "23000", "23503", "23503", -530},
      {"23503", SQLSTATE_STATEMENT_DELETE_RESTRICT, 0, "23000", "23001", "23001", -532},
      {"23503", SQLSTATE_STATEMENT_UPDATE_PARENT, 0, "23000", "23504", "23504", -531},
      {"23503", SQLSTATE_STATEMENT_UPDATE_PARENT_RESTRICT, 0, "23000", "23001", "23001", -531},
      {"22001", SQLSTATE_STATEMENT_OTHER, 0, "22001", "22001", "22001", -433},
      {"22001", SQLSTATE_STATEMENT_OTHER, 1, "22001", "22001", "22001", -302},
      {"42P07", SQLSTATE_STATEMENT_CREATE_INDEX, 0, "42S11", "42710", "42S11", -601},
      {"42P07", SQLSTATE_STATEMENT_OTHER, 0, "42S01", "42710", "42S01", -601},
      {"42704", SQLSTATE_STATEMENT_DROP_INDEX, 0, "42S12", "42704", "42S12", -204},
      {"42704", SQLSTATE_STATEMENT_DELETE, 0, "42704", "42704", "42704", -204},
      {"42883", SQLSTATE_STATEMENT_DROP_PROCEDURE, 0, "42704", "42704", "42704", -204},
      {"42883", SQLSTATE_STATEMENT_OTHER, 0, "42884", "42884", "42884", -440},
      {"42P01", SQLSTATE_STATEMENT_OTHER, 0, "42S02", "42704", "42S02", -204},
      {"42501", SQLSTATE_STATEMENT_OTHER, 0, "42502", "42501", "42502", -551},
      {"40P01", SQLSTATE_STATEMENT_OTHER, 0, "40001", "40001", "40001", -911},
      {"55P03", SQLSTATE_STATEMENT_OTHER, 0, "40001", "40001", "40001", -911},
      {"55P03", SQLSTATE_STATEMENT_BOUNDED_WAIT, 0, "57033", "57033", "57033", -913},
      // Without a row of their own.
      {"38001", SQLSTATE_STATEMENT_OTHER, 0, "38001", "38001", "38001", -443},
      {"P0001", SQLSTATE_STATEMENT_OTHER, 0, "P0001", "P0001", "P0001", -438},
      {"GV746", SQLSTATE_STATEMENT_OTHER, 0, "GV746", "GV746", "GV746", -438},
      {"XX000", SQLSTATE_STATEMENT_OTHER, 0, "XX000", "XX000", "XX000", -901},
      {"08006", SQLSTATE_STATEMENT_OTHER, 0, "08S01", "08001", "08001", -30081},
      {"53200", SQLSTATE_STATEMENT_OTHER, 0, "53200", "53200", "53200", -901},
      {"", SQLSTATE_STATEMENT_OTHER, 0, "HY000", "58004", "58004", -901},
  };
  for (const Case& c : cases) {
    sqlstate_db2 m = sqlstate_to_db2(c.pg, c.statement, c.parameters);
    EXPECT_STREQ(m.cli_state, c.cli) << c.pg << " " << c.statement;
    EXPECT_STREQ(m.dbms_state, c.dbms) << c.pg << " " << c.statement;
    EXPECT_STREQ(m.routine_state, c.routine) << c.pg << " " << c.statement;
    EXPECT_EQ(m.sqlcode, c.sqlcode) << c.pg << " " << c.statement;
  }
  // A null state is accepted and gets the general code -901, the same as XX000.
  EXPECT_EQ(sqlstate_to_db2(nullptr, SQLSTATE_STATEMENT_OTHER, 0).sqlcode, -901);
}

// Leading blanks and both comment styles are skipped, case does not matter, and whole words count:
// DELETED is not DELETE. UNIQUE may stand between CREATE and INDEX. A keyword further on, as in
// the literal after SELECT, decides nothing.
TEST(SqlstateMap, StatementKindComesFromTheLeadingWords) {
  struct Case {
    const char* sql;
    sqlstate_statement statement;
  } cases[] = {
      {"delete from t where id = 1", SQLSTATE_STATEMENT_DELETE},
      {"  -- a comment\n /* and another */ DELETE FROM t", SQLSTATE_STATEMENT_DELETE},
      {"CREATE UNIQUE INDEX i ON t (c)", SQLSTATE_STATEMENT_CREATE_INDEX},
      {"create index i on t (c)", SQLSTATE_STATEMENT_CREATE_INDEX},
      {"DROP INDEX i", SQLSTATE_STATEMENT_DROP_INDEX},
      {"DROP PROCEDURE p", SQLSTATE_STATEMENT_DROP_PROCEDURE},
      {"DROP TABLE t", SQLSTATE_STATEMENT_OTHER},
      {"SELECT 'DELETE'", SQLSTATE_STATEMENT_OTHER},
      {"DELETED", SQLSTATE_STATEMENT_OTHER},
      {"", SQLSTATE_STATEMENT_OTHER},
      {nullptr, SQLSTATE_STATEMENT_OTHER},
  };
  // One row passes a null pointer, which must not be streamed as a C string, so the message prints
  // a word in its place.
  for (const Case& c : cases) EXPECT_EQ(sqlstate_statement_of(c.sql), c.statement) << (c.sql ? c.sql : "null");
}

}  // namespace
