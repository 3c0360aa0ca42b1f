// The module gvbsrvsp in a database of its own: the release procedure, the DBTUNE
// procedures, the commit rule (the reported setting gvb.commit_wanted), the reading rules
// of IN values, and failures reported through msgCode, the message and the SQLCA.
#include "platform/dari/pg_test_support.h"

#include <string>

namespace {

using pgtest::Connection;
using pgtest::Result;

constexpr const char* kCreateDbtune =
    "CREATE TABLE gvb.dbtune (keyword VARCHAR(32) NOT NULL, parameter_name VARCHAR(32) NOT NULL, "
    "config_string VARCHAR(2048), CONSTRAINT dbtune_uk UNIQUE (keyword, parameter_name))";

class CatalogueProcedures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pgtest::env("PGHOST").empty()) << "run through the test command";
    ASSERT_EQ(pgtest::install_module("gvbsrvsp"), "");
    db_ = std::make_unique<pgtest::TestDatabase>("procs");
    ASSERT_EQ(db_->error(), "");
    admin_ = db_->connect_admin();
    ASSERT_TRUE(admin_->ok()) << admin_->error();
    Result created = pgtest::declare_c_routines(*db_, GVB_PROCEDURES_SQL, "gvb");
    ASSERT_TRUE(created.ok()) << created.error();
    ASSERT_TRUE(admin_->exec(kCreateDbtune).ok());
  }

  static Result insert_dbtune(const Connection& conn, const char* keyword, const char* parameter, const char* value) {
    return conn.exec("CALL gvb.gvb_insert_dbtune($1, $2, $3, $4, $5)", {keyword, parameter, value, nullptr, nullptr});
  }
  static Result trunc_dbtune(const Connection& conn) { return conn.exec("CALL gvb.gvb_trunc_dbtune(NULL, NULL)"); }

  std::string rows() const {
    return admin_
        ->exec("SELECT coalesce(string_agg(keyword || '/' || parameter_name || '=' || coalesce(config_string, 'NULL'), "
               "';' ORDER BY keyword, parameter_name), '') FROM gvb.dbtune")
        .value();
  }

  std::unique_ptr<pgtest::TestDatabase> db_;
  std::unique_ptr<Connection> admin_;
};

TEST_F(CatalogueProcedures, ReleaseProcedureAnswers11InItsOnlyOutValue) {
  // The OUT position takes a parameter bound to NULL, as a CLI's output marker does.
  Result r = admin_->exec("CALL gvb.gvb_release_proc($1)", {nullptr});
  ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << r.error();
  ASSERT_EQ(r.columns(), 1);
  EXPECT_EQ(r.column_name(0), "release");
  EXPECT_EQ(r.value(), "11");
  EXPECT_EQ(admin_->reported("gvb.sqlca"), "");  // outside a transaction block: reverted already
  // DB2's catalogue view names the external entry.
  EXPECT_EQ(admin_->exec("SELECT implementation FROM syscat.procedures WHERE procname = 'GVB_RELEASE_PROC'").value(),
            "gvbsrvsp!gvb_release_proc");
}

TEST_F(CatalogueProcedures, OthersSeeTheInsertedRowOnlyAfterTheCallerCommits) {
  auto other = db_->connect_admin();
  ASSERT_TRUE(admin_->exec("BEGIN").ok());
  Result r = insert_dbtune(*admin_, "DEFAULTS", "B_STORAGE", "IN USERSPACE1");
  ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << r.error();
  EXPECT_EQ(r.column_name(0), "msgcode");
  EXPECT_EQ(r.column_name(1), "reserved");
  EXPECT_EQ(r.value(0, 0), "0");
  EXPECT_EQ(r.value(0, 1), "");
  EXPECT_FALSE(r.is_null(0, 1));
  EXPECT_EQ(admin_->reported("gvb.commit_wanted"), "on");
  EXPECT_EQ(admin_->transaction(), PQTRANS_INTRANS);
  EXPECT_EQ(other->exec("SELECT count(*) FROM gvb.dbtune").value(), "0");

  ASSERT_TRUE(admin_->exec("COMMIT").ok());
  EXPECT_EQ(admin_->reported("gvb.commit_wanted"), "off");
  EXPECT_EQ(other->exec("SELECT count(*) FROM gvb.dbtune").value(), "1");
}

TEST_F(CatalogueProcedures, AFailingInsertFillsMsgCodeMessageAndSqlcaAndWantsNoCommit) {
  ASSERT_EQ(insert_dbtune(*admin_, "DEFAULTS", "B_STORAGE", "first").value(), "0");
  ASSERT_TRUE(admin_->exec("BEGIN").ok());
  Result r = insert_dbtune(*admin_, "DEFAULTS", "B_STORAGE", "second");
  ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << r.error();
  EXPECT_EQ(r.value(0, 0), "-803");  // a duplicate pair returns its SQLCODE
  EXPECT_NE(r.value(0, 1).find("dbtune_uk"), std::string::npos) << r.value(0, 1);
  EXPECT_EQ(admin_->reported("gvb.sqlca"), "-803,23505");
  EXPECT_NE(admin_->reported("gvb.commit_wanted"), "on");
  // The caller's transaction is still usable.
  EXPECT_EQ(admin_->transaction(), PQTRANS_INTRANS);
  EXPECT_EQ(admin_->exec("SELECT config_string FROM gvb.dbtune").value(), "first");
  ASSERT_TRUE(admin_->exec("ROLLBACK").ok());
}

TEST_F(CatalogueProcedures, RequiredNamesMustNotBeEmptyOrBeginWithABlank) {
  struct Case {
    const char* keyword;
    const char* parameter;
  };
  const Case cases[] = {
      {"", "P"}, {"   ", "P"}, {" K", "P"}, {"K", ""}, {"K", " P"}, {nullptr, "P"}, {"K", nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(admin_->exec("BEGIN").ok());
    Result r = insert_dbtune(*admin_, c.keyword, c.parameter, "v");
    ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << r.error();
    EXPECT_EQ(r.value(0, 0), "-66") << (c.keyword ? c.keyword : "NULL") << "/" << (c.parameter ? c.parameter : "NULL");
    EXPECT_EQ(r.value(0, 1), "");
    EXPECT_EQ(admin_->reported("gvb.sqlca"), "0,00000");  // no statement ran
    EXPECT_NE(admin_->reported("gvb.commit_wanted"), "on");
    ASSERT_TRUE(admin_->exec("ROLLBACK").ok());
  }
  EXPECT_EQ(rows(), "");
}

TEST_F(CatalogueProcedures, InValuesAreCutToTheirDeclaredLengthAndNullStaysNull) {
  std::string long_keyword = std::string(32, 'K') + "TAIL";
  std::string long_value(3000, 'v');
  std::string split_character = std::string(31, 'M') + "\xC3\xA9";  // 33 bytes, the last character takes two
  ASSERT_EQ(insert_dbtune(*admin_, long_keyword.c_str(), "P1", long_value.c_str()).value(), "0");
  ASSERT_EQ(insert_dbtune(*admin_, "TRAILING   ", "P2  ", nullptr).value(), "0");
  ASSERT_EQ(insert_dbtune(*admin_, split_character.c_str(), "P3", "").value(), "0");
  EXPECT_EQ(admin_->exec("SELECT keyword, length(config_string) FROM gvb.dbtune WHERE parameter_name = 'P1'").value(0, 0),
            std::string(32, 'K'));
  EXPECT_EQ(admin_->exec("SELECT length(config_string) FROM gvb.dbtune WHERE parameter_name = 'P1'").value(), "2048");
  Result trailing = admin_->exec("SELECT keyword, parameter_name, config_string IS NULL FROM gvb.dbtune WHERE keyword LIKE 'TRAIL%'");
  ASSERT_EQ(trailing.rows(), 1);
  EXPECT_EQ(trailing.value(0, 0), "TRAILING");
  EXPECT_EQ(trailing.value(0, 1), "P2");
  EXPECT_EQ(trailing.value(0, 2), "t");  // a nullable value keeps its NULL
  EXPECT_EQ(admin_->exec("SELECT keyword FROM gvb.dbtune WHERE parameter_name = 'P3'").value(), std::string(31, 'M'));
}

TEST_F(CatalogueProcedures, TruncateEmptiesTheTableAndAcceptsAnEmptyOne) {
  ASSERT_EQ(insert_dbtune(*admin_, "A", "B", "C").value(), "0");
  ASSERT_EQ(insert_dbtune(*admin_, "A", "D", "E").value(), "0");
  for (int round = 0; round < 2; ++round) {  // the second finds no row
    ASSERT_TRUE(admin_->exec("BEGIN").ok());
    Result r = trunc_dbtune(*admin_);
    ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << r.error();
    EXPECT_EQ(r.value(0, 0), "0") << "round " << round;
    EXPECT_EQ(admin_->reported("gvb.commit_wanted"), "on") << "round " << round;
    ASSERT_TRUE(admin_->exec("COMMIT").ok());
    EXPECT_EQ(rows(), "");
  }
}

// The emptying answers the system's "table not found" (the DBTUNE import then creates the
// table); the insert, like every other procedure, the SQLCODE.
TEST_F(CatalogueProcedures, AMissingDbtuneTableAnswersMinus20037) {
  ASSERT_TRUE(admin_->exec("DROP TABLE gvb.dbtune").ok());
  ASSERT_TRUE(admin_->exec("BEGIN").ok());
  auto expect_table_missing = [&](const Result& r, const char* code) {
    ASSERT_EQ(r.status(), PGRES_TUPLES_OK) << r.error();
    EXPECT_EQ(r.value(0, 0), code);
    EXPECT_NE(r.value(0, 1).find("gvb.dbtune"), std::string::npos) << r.value(0, 1);
    EXPECT_EQ(admin_->reported("gvb.sqlca"), "-204,42S02");
  };
  expect_table_missing(trunc_dbtune(*admin_), "-20037");
  expect_table_missing(insert_dbtune(*admin_, "A", "B", "C"), "-204");
  EXPECT_NE(admin_->reported("gvb.commit_wanted"), "on");
  // The caller can create the table in the same transaction and go on.
  ASSERT_TRUE(admin_->exec(kCreateDbtune).ok());
  EXPECT_EQ(insert_dbtune(*admin_, "A", "B", "C").value(), "0");
  ASSERT_TRUE(admin_->exec("COMMIT").ok());
}

// DBTUNE changes are the administrator's: an ordinary user (a plain role of its own) can
// change the table neither directly nor through the procedures, which run with their
// owner's rights.
TEST_F(CatalogueProcedures, OnlyTheAdministratorChangesDbtune) {
  ASSERT_EQ(insert_dbtune(*admin_, "DEFAULTS", "B_STORAGE", "kept").value(), "0");
  std::string role = "procs_user_" + std::to_string(getpid());
  admin_->exec("CALL gvbcli.drop_login_role('" + role + "')");
  ASSERT_TRUE(admin_->exec("CALL gvbcli.create_login_role('" + role + "', 'pw-" + role + "', false)").ok());
  {
    Connection user(db_->name(), role, "pw-" + role);
    ASSERT_TRUE(user.ok()) << user.error();
    EXPECT_EQ(user.exec("INSERT INTO gvb.dbtune VALUES ('A', 'B', 'C')").sqlstate(), "42501");
    ASSERT_TRUE(user.exec("BEGIN").ok());
    Result inserted = insert_dbtune(user, "A", "B", "C");
    ASSERT_EQ(inserted.status(), PGRES_TUPLES_OK) << inserted.error();
    EXPECT_EQ(inserted.value(0, 0), "-20025");
    EXPECT_NE(inserted.value(0, 1).find("gvb_insert_dbtune"), std::string::npos) << inserted.value(0, 1);
    Result truncated = trunc_dbtune(user);
    ASSERT_EQ(truncated.status(), PGRES_TUPLES_OK) << truncated.error();
    EXPECT_EQ(truncated.value(0, 0), "-20025");
    EXPECT_NE(truncated.value(0, 1).find("gvb_trunc_dbtune"), std::string::npos) << truncated.value(0, 1);
    EXPECT_NE(user.reported("gvb.commit_wanted"), "on");
    ASSERT_TRUE(user.exec("COMMIT").ok());
  }
  EXPECT_EQ(rows(), "DEFAULTS/B_STORAGE=kept");
  admin_->exec("CALL gvbcli.drop_login_role('" + role + "')");
  // The administrator's calls do not depend on its search path.
  ASSERT_TRUE(admin_->exec("SET search_path = nowhere").ok());
  EXPECT_EQ(trunc_dbtune(*admin_).value(0, 0), "0");
  EXPECT_EQ(rows(), "");
}

TEST_F(CatalogueProcedures, AMisdeclaredProcedureIsRefusedBeforeItsEntryRuns) {
  const char* declarations[] = {
      // an IN parameter of another type
      "CREATE PROCEDURE gvb.bad(IN a INTEGER, IN b VARCHAR, IN c VARCHAR, OUT m INTEGER, OUT r VARCHAR) "
      "LANGUAGE C AS 'gvbsrvsp', 'gvb_insert_dbtune'",
      // one IN parameter too few
      "CREATE PROCEDURE gvb.bad(IN a VARCHAR, IN b VARCHAR, OUT m INTEGER, OUT r VARCHAR) "
      "LANGUAGE C AS 'gvbsrvsp', 'gvb_insert_dbtune'",
      // the OUT pair missing
      "CREATE PROCEDURE gvb.bad() LANGUAGE C AS 'gvbsrvsp', 'gvb_trunc_dbtune'",
      // an OUT parameter of another type
      "CREATE PROCEDURE gvb.bad(OUT release VARCHAR) LANGUAGE C AS 'gvbsrvsp', 'gvb_release_proc'",
  };
  std::unique_ptr<Connection> super = db_->connect_super();  // only a superuser declares C code
  ASSERT_TRUE(super->ok()) << super->error();
  for (const char* declaration : declarations) {
    ASSERT_TRUE(super->exec("DROP PROCEDURE IF EXISTS gvb.bad").ok());
    ASSERT_TRUE(super->exec(declaration).ok()) << declaration;
    std::string call = "CALL gvb.bad(";
    Result arity = admin_->exec("SELECT pronargs + coalesce(array_length(proallargtypes, 1) - pronargs, 0) "
                                "FROM pg_proc WHERE proname = 'bad'");
    int count = std::stoi(arity.value());
    for (int i = 0; i < count; ++i) call += i ? ", NULL" : "NULL";
    Result r = admin_->exec(call + ")");
    EXPECT_EQ(r.sqlstate(), "42P13") << declaration << ": " << r.error();
  }
  // The server process is still there.
  EXPECT_EQ(admin_->exec("SELECT 1").value(), "1");
}

}  // namespace
