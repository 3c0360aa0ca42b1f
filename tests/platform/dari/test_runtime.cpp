// The procedure platform inside the server: what a CALL puts into the parameter area, how
// statements run and fail one by one, DB2's diagnostics for PostgreSQL's errors, host
// variables, and the two ways a procedure reports. Procedures run with the search path
// pg_catalog, pg_temp: their statements name tables with the schema.
#include "platform/dari/pg_test_support.h"

#include <string>

namespace {

using pgtest::Connection;
using pgtest::Result;

// googletest builds a new fixture for each test, so the database, the declared routines and the
// tables t and child start afresh and no test sees rows another one left. Tests talk to the server
// through admin_ and open further connections where a second role or session is needed.
class DariRuntime : public ::testing::Test {
 protected:
  // A fatal assertion here ends SetUp and googletest then skips the test body, so the tests may
  // use db_ and admin_ without checking them. Both helpers that return a string give an empty one
  // on success and the reason otherwise, which the comparison with "" prints.
  void SetUp() override {
    ASSERT_FALSE(pgtest::env("PGHOST").empty()) << "run through the test command";
    // The module goes into the server's folder before the routines are declared, because
    // PostgreSQL by default opens the library while it validates a C function.
    ASSERT_EQ(pgtest::install_module("gvbdaritest"), "");
    db_ = std::make_unique<pgtest::TestDatabase>("dari");
    ASSERT_EQ(db_->error(), "");
    admin_ = db_->connect_admin();
    ASSERT_TRUE(admin_->ok()) << admin_->error();
    Result created = pgtest::declare_c_routines(*db_, GVB_TEST_SQL, "public");
    ASSERT_TRUE(created.ok()) << created.error();
    // The three statements travel as one simple query and so share one implicit transaction: if
    // one fails, neither table remains. The row with id 1 is what the duplicate key, parent row
    // and update cases below count on.
    Result tables = admin_->exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (id INTEGER NOT NULL REFERENCES t (id));"
        "INSERT INTO public.t VALUES (1)");
    ASSERT_TRUE(tables.ok()) << tables.error();
  }

  // CALL dari_test_run(first, second): the row of OUT values.
  Result run(const Connection& conn, const std::string& first, const std::string& second = "SELECT 'x'") {
    // CALL wants a placeholder for each OUT argument, hence the five NULLs after the two
    // statements. In the row that comes back, columns 0 to 2 hold the first statement's code,
    // state and message; columns 3 and 4 hold the second statement's code and value.
    return conn.exec("CALL dari_test_run($1, $2, NULL, NULL, NULL, NULL, NULL)", {first.c_str(), second.c_str()});
  }

  // Declared before admin_ and therefore destroyed after it: the connection closes first, then the
  // destructor of TestDatabase drops the database.
  std::unique_ptr<pgtest::TestDatabase> db_;
  std::unique_ptr<Connection> admin_;
};

// The procedure returns its parameter area as text, one entry per parameter with "|" between them.
// An entry starts with type code, declared length and indicator; a VARCHAR then shows its current
// length and its bytes, a CHAR its padded bytes in quotes. So "ab" for a CHAR of 6 gives
// 453:6:0:'ab    ', and NULL turns the indicator into -1 with blanks as data.
TEST_F(DariRuntime, ParameterAreaCarriesDb2TypeCodesLengthsAndIndicators) {
  struct Case {
    const char* v;
    const char* c;
    const char* i;
    const char* f;
    const char* area;
  };
  const Case cases[] = {
      // A VARCHAR arrives with its whole current length (the procedure cuts it); a CHAR is
      // padded or cut to its declared length; the OUT entry arrives as NULL.
      {"abc", "ab", "42", "2.5", "449:8:0:3:abc|453:6:0:'ab    '|497:4:0:42|481:8:0:2.5|449:1024:-1:0:"},
      {"abcdefghij", "abcdefgh", "-1", "0", "449:8:0:10:abcdefghij|453:6:0:'abcdef'|497:4:0:-1|481:8:0:0|449:1024:-1:0:"},
      {nullptr, nullptr, nullptr, nullptr, "449:8:-1:0:|453:6:-1:'      '|497:4:-1:0|481:8:-1:0|449:1024:-1:0:"},
      // A CHAR is cut on a character boundary: "é" takes two bytes.
      {"", "abcdeé", "0", "0", "449:8:0:0:|453:6:0:'abcde '|497:4:0:0|481:8:0:0|449:1024:-1:0:"},
  };
  for (const Case& c : cases) {
    // A null pointer in the list reaches the server as SQL NULL, which is how the third case sends
    // four NULLs. The trailing NULL is the placeholder for the OUT argument.
    Result r = admin_->exec("CALL dari_test_area($1, $2, $3, $4, NULL)", {c.v, c.c, c.i, c.f});
    ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << r.error();
    EXPECT_EQ(r.value(), c.area) << (c.v ? c.v : "NULL");
  }
}

// A failing statement does not fail the CALL: the status stays PGRES_TUPLES_OK and the failure is
// read from the OUT columns. Each CALL here is a transaction of its own, so the cases do not
// disturb each other.
TEST_F(DariRuntime, PostgresErrorsComeBackWithDb2StateAndCode) {
  struct Case {
    const char* statement;
    int sqlcode;
    const char* sqlstate;
  };
  // Some states are translated and some pass through. PostgreSQL itself raises 42P01, 42703 and
  // 42883 for the missing table, column and function, while 23505, 23502, 23503, 42601 and 22012
  // are its own states unchanged. The last three cases raise no error in PostgreSQL; an UPDATE or
  // DELETE that touches no row is turned into code 100.
  const Case cases[] = {
      {"SELECT 1 FROM no_such_table", -204, "42S02"},
      {"SELECT no_such_column FROM public.t", -206, "42S22"},
      {"INSERT INTO public.t VALUES (1)", -803, "23505"},
      {"INSERT INTO public.t VALUES (NULL)", -407, "23502"},
      {"INSERT INTO public.child VALUES (99)", -530, "23503"},
      {"SELEC 1", -104, "42601"},
      {"SELECT 1 / 0", -801, "22012"},
      {"SELECT no_such_function(1)", -440, "42884"},
      {"UPDATE public.t SET id = id WHERE id = -5", 100, "02000"},
      {"DELETE FROM public.t WHERE id = -5", 100, "02000"},
      {"UPDATE public.t SET id = id WHERE id = 1", 0, "00000"},
  };
  for (const Case& c : cases) {
    Result r = run(*admin_, c.statement);
    ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << r.error();
    EXPECT_EQ(r.value(0, 0), std::to_string(c.sqlcode)) << c.statement;
    EXPECT_EQ(r.value(0, 1), c.sqlstate) << c.statement;
    // The message is empty exactly when the code is 0, so code 100 has a text as well.
    EXPECT_EQ(r.value(0, 2).empty(), c.sqlcode == 0) << c.statement << ": " << r.value(0, 2);
  }
}

TEST_F(DariRuntime, ADeletedParentAndATooLongLiteralGiveTheirOwnCodes) {
  // The child row makes the parent with id 1 undeletable. VARCHAR(3) is one character short for
  // 'abcd' below.
  ASSERT_TRUE(admin_->exec("INSERT INTO public.child VALUES (1); CREATE TABLE public.named (s VARCHAR(3))").ok());
  struct Case {
    const char* statement;
    int sqlcode;
    const char* sqlstate;
  };
  // PostgreSQL raises 23503 for both foreign key failures, so the code has to come from more than
  // the state: deleting a parent gives -532 with 23504, inserting an orphan gives -530 with 23503.
  const Case cases[] = {
      {"DELETE FROM public.t WHERE id = 1", -532, "23504"},  // the parent row has children
      {"INSERT INTO public.child VALUES (7)", -530, "23503"},  // no parent row
      {"INSERT INTO public.named VALUES ('abcd')", -433, "22001"},
  };
  for (const Case& c : cases) {
    Result r = run(*admin_, c.statement);
    ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << r.error();
    EXPECT_EQ(r.value(0, 0), std::to_string(c.sqlcode)) << c.statement;
    EXPECT_EQ(r.value(0, 1), c.sqlstate) << c.statement;
  }
  // The refused DELETE left the parent row in place.
  EXPECT_EQ(admin_->exec("SELECT count(*) FROM public.t").value(), "1");
}

TEST_F(DariRuntime, PrivilegeAndLockFailuresMapToTheirDb2Codes) {
  // No privilege: an ordinary role calls the (invoker's rights) test procedure.
  std::string role = "dari_user_" + std::to_string(getpid());
  // Roles belong to the whole cluster and outlive the test's database, so the name carries the
  // process id and the role is dropped by hand below. It gets SELECT alone, which leaves the
  // INSERT without its privilege.
  Result made = admin_->exec("CALL gvbcli.create_login_role('" + role + "', 'pw-" + role + "', false); GRANT SELECT ON public.t TO " + role);
  ASSERT_TRUE(made.ok()) << made.error();
  {
    Connection user(db_->name(), role, "pw-" + role);
    ASSERT_TRUE(user.ok()) << user.error();
    Result r = run(user, "INSERT INTO public.t VALUES (5)");
    ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << r.error();
    EXPECT_EQ(r.value(0, 0), "-551");
    EXPECT_EQ(r.value(0, 1), "42502");
  }
  // PostgreSQL refuses to drop a role that still holds a grant, so the REVOKE comes first. The
  // block above has closed the role's session by now.
  admin_->exec("REVOKE SELECT ON public.t FROM " + role + "; CALL gvbcli.drop_login_role('" + role + "')");

  // A lock that cannot be had.
  auto holder = db_->connect_admin();
  // The lock needs a second session, because a session does not conflict with its own locks. The
  // transaction stays open to keep it; NOWAIT below makes the request fail at once where it would
  // otherwise wait for the holder.
  ASSERT_TRUE(holder->exec("BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE").ok());
  Result r = run(*admin_, "LOCK TABLE public.t IN ACCESS EXCLUSIVE MODE NOWAIT");
  ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << r.error();
  EXPECT_EQ(r.value(0, 0), "-911");
  EXPECT_EQ(r.value(0, 1), "40001");
  holder->exec("ROLLBACK");
}

TEST_F(DariRuntime, AFailingStatementIsUndoneAloneAndTheTransactionGoesOn) {
  // The transaction stays open across the CALL, so a failure that spoiled it would show in its
  // status and in the rows after COMMIT.
  ASSERT_TRUE(admin_->exec("BEGIN; INSERT INTO public.t VALUES (10)").ok());
  // The first statement hits the existing key 1 and the second still runs, returning "11" with
  // code 0.
  Result r = run(*admin_, "INSERT INTO public.t VALUES (1)", "INSERT INTO public.t VALUES (11) RETURNING id::text");
  ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << r.error();
  EXPECT_EQ(r.value(0, 0), "-803");
  EXPECT_EQ(r.value(0, 3), "0");
  EXPECT_EQ(r.value(0, 4), "11");
  // An error that had reached the transaction would leave it in PQTRANS_INERROR, and COMMIT would
  // then roll back row 10 too.
  EXPECT_EQ(admin_->transaction(), PQTRANS_INTRANS);
  // The setting still names the first statement's failure although the second one succeeded.
  EXPECT_EQ(admin_->reported("gvb.sqlca"), "-803,23505");
  EXPECT_NE(admin_->reported("gvb.commit_wanted"), "on");  // not reported before it first changes
  ASSERT_TRUE(admin_->exec("COMMIT").ok());
  EXPECT_EQ(admin_->exec("SELECT string_agg(id::text, ',' ORDER BY id) FROM public.t").value(), "1,10,11");
}

// The OUT columns are the code, the number and its indicator, the text and its indicator, then in
// column 6 the warning flag. The third selected value goes to a variable where NULL is an error,
// which is why NULL::int there gives -305 while the first two columns report NULL through an
// indicator of -1.
TEST_F(DariRuntime, OutputHostVariables) {
  struct Case {
    const char* statement;
    const char* code;
    const char* number;
    const char* number_ind;
    const char* text;
    const char* text_ind;
    const char* warned;
  };
  // The 9-byte buffer holds 8 bytes and the terminator. 'abcdefghijkl' keeps 8 of its 12 bytes.
  // 'abcdefgé' has 9 bytes; a cut at 8 would split the two-byte "é", so 7 remain and the indicator
  // says 9. 4294967296 is 2^32 and does not fit a 32-bit integer.
  const Case cases[] = {
      {"SELECT 42, 'short', 7", "0", "42", "0", "short", "0", "0"},
      {"SELECT NULL::int, NULL::text, 7", "0", "-7", "-1", "", "-1", "0"},
      // Cut to the 9-byte buffer with a warning; the indicator holds the whole length.
      {"SELECT 1, 'abcdefghijkl', 7", "0", "1", "0", "abcdefgh", "12", "1"},
      {"SELECT 1, 'abcdefgé', 7", "0", "1", "0", "abcdefg", "9", "1"},
      {"SELECT 1, 'x', NULL::int", "-305", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"SELECT 'seven', 'x', 7", "-420", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"SELECT 4294967296, 'x', 7", "-413", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"SELECT 1, 'x', 7 FROM public.t WHERE false", "100", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"SELECT 1, 'x', 7 FROM generate_series(1, 2)", "-811", nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Result r = admin_->exec("CALL dari_test_outputs($1, NULL, NULL, NULL, NULL, NULL, NULL, NULL)", {c.statement});
    ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << r.error();
    EXPECT_EQ(r.value(0, 0), c.code) << c.statement;
    // A null number marks a case where the code is the whole expectation. Going on would compare a
    // std::string with a null pointer, which is undefined.
    if (!c.number) continue;
    EXPECT_EQ(r.value(0, 1), c.number) << c.statement;
    EXPECT_EQ(r.value(0, 2), c.number_ind) << c.statement;
    EXPECT_EQ(r.value(0, 3), c.text) << c.statement;
    EXPECT_EQ(r.value(0, 4), c.text_ind) << c.statement;
    EXPECT_EQ(r.value(0, 6), c.warned) << c.statement;
  }
}

// This procedure has no OUT argument to carry a code, so a failed statement has to surface as an
// error of the CALL itself, with PostgreSQL's state and the DB2 code in the detail.
TEST_F(DariRuntime, AProcedureWithoutOutValuesFailsTheCallWithItsStatementsError) {
  ASSERT_TRUE(admin_->exec("BEGIN").ok());
  Result failed = admin_->exec("CALL dari_test_sqlca('INSERT INTO public.t VALUES (1)')");
  EXPECT_EQ(failed.status(), PGRES_FATAL_ERROR);
  EXPECT_EQ(failed.sqlstate(), "23505");
  EXPECT_NE(failed.field(PG_DIAG_MESSAGE_DETAIL).find("SQLCODE -803"), std::string::npos) << failed.error();
  // The error has aborted the transaction; the session accepts no further work until it is rolled
  // back.
  ASSERT_TRUE(admin_->exec("ROLLBACK").ok());

  ASSERT_TRUE(admin_->exec("BEGIN").ok());
  Result done = admin_->exec("CALL dari_test_sqlca('INSERT INTO public.t VALUES (2)')");
  // Without OUT values there is no row, so success is PGRES_COMMAND_OK and not PGRES_TUPLES_OK.
  EXPECT_EQ(done.status(), PGRES_COMMAND_OK) << done.error();
  // The explicit transaction gives the test a moment between the CALL and the COMMIT in which the
  // setting reads "on"; the COMMIT turns it "off".
  EXPECT_EQ(admin_->reported("gvb.commit_wanted"), "on");
  EXPECT_EQ(admin_->reported("gvb.sqlca"), "0,00000");
  ASSERT_TRUE(admin_->exec("COMMIT").ok());
  EXPECT_EQ(admin_->reported("gvb.commit_wanted"), "off");
}

// Cancellation is the exception to errors coming back in OUT values: it ends the CALL with state
// 57014, so the second statement's result never arrives. The sleep of 5 s far exceeds the 200 ms
// limit. The limit is a session setting and ends with the connection.
TEST_F(DariRuntime, ACancelledStatementStopsTheProcedure) {
  ASSERT_TRUE(admin_->exec("SET statement_timeout = '200ms'").ok());
  Result r = run(*admin_, "SELECT pg_sleep(5)");
  EXPECT_EQ(r.status(), PGRES_FATAL_ERROR);
  EXPECT_EQ(r.sqlstate(), "57014");
}

}  // namespace
