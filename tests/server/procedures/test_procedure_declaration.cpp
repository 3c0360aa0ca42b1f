// The administrator is no superuser, so it declares the catalogue procedures through the CLI's
// server side (gvbcli.bind_c_procedure, the cluster superuser's): a placeholder of its own gets
// the procedure library's entry point, and nothing else gets any C code.
#include "platform/dari/pg_test_support.h"

#include <unistd.h>

#include <string>

namespace {

using pgtest::Connection;
using pgtest::Result;

class ProcedureDeclaration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pgtest::env("PGHOST").empty()) << "run through the test command";
    ASSERT_EQ(pgtest::install_module("gvbsrvsp"), "");
    db_ = std::make_unique<pgtest::TestDatabase>("declare");
    ASSERT_EQ(db_->error(), "");
    admin_ = db_->connect_admin();
    ASSERT_TRUE(admin_->ok()) << admin_->error();
    ASSERT_TRUE(admin_->exec("CREATE SCHEMA gvb; GRANT USAGE ON SCHEMA gvb TO PUBLIC").ok());
    plain_role_ = "declare_plain_" + std::to_string(getpid());
    Result made = admin_->exec("CALL gvbcli.drop_login_role('" + plain_role_ + "'); CALL gvbcli.create_login_role('" +
                               plain_role_ + "', 'pw-" + plain_role_ + "', false); CREATE SCHEMA " + plain_role_ +
                               "; GRANT USAGE, CREATE ON SCHEMA " + plain_role_ + " TO " + plain_role_);
    ASSERT_TRUE(made.ok()) << made.error();
    plain_ = std::make_unique<Connection>(db_->name(), plain_role_, "pw-" + plain_role_);
    ASSERT_TRUE(plain_->ok()) << plain_->error();
  }
  void TearDown() override {
    plain_.reset();
    admin_.reset();
    db_.reset();  // drops the database and what the role owns there
    Connection postgres("postgres", pgtest::TestDatabase::admin_user(), pgtest::TestDatabase::admin_password());
    postgres.exec("CALL gvbcli.drop_login_role('" + plain_role_ + "')");
  }

  // A placeholder as the CLI's rewrite declares it, then the binding; the binding's SQLSTATE.
  static std::string declare(const Connection& as, const std::string& name, const std::string& parameters,
                             const std::string& library, const std::string& entry,
                             const std::string& placeholder = "LANGUAGE plpgsql SECURITY DEFINER AS $b$BEGIN END$b$") {
    Result made = as.exec("CREATE OR REPLACE PROCEDURE " + name + " (" + parameters + ") " + placeholder);
    if (!made.ok()) return "placeholder: " + made.sqlstate();
    return as.exec("CALL gvbcli.bind_c_procedure($1, $2, $3)", {name.c_str(), library.c_str(), entry.c_str()})
        .sqlstate();
  }
  std::string language_and_owner(const std::string& regproc) const {
    return admin_
        ->exec("SELECT l.lanname || ' ' || pg_get_userbyid(p.proowner) || ' ' || p.prosecdef::text FROM pg_proc p "
               "JOIN pg_language l ON l.oid = p.prolang WHERE p.oid = '" + regproc + "'::regproc")
        .value();
  }

  std::unique_ptr<pgtest::TestDatabase> db_;
  std::unique_ptr<Connection> admin_, plain_;
  std::string plain_role_;
};

TEST_F(ProcedureDeclaration, TheAdministratorsPlaceholderGetsItsEntryPointAndStaysItsOwn) {
  const std::string admin = pgtest::TestDatabase::admin_user();
  EXPECT_EQ(admin_->exec("SELECT rolsuper::text FROM pg_roles WHERE rolname = current_user").value(), "false");
  EXPECT_EQ(declare(*admin_, "GVB.gvb_release_proc", "OUT release INTEGER", "gvbsrvsp", "gvb_release_proc"), "");
  EXPECT_EQ(language_and_owner("gvb.gvb_release_proc"), "c " + admin + " true");
  Result called = admin_->exec("CALL gvb.gvb_release_proc(NULL)");
  ASSERT_TRUE(called.ok()) << called.error();
  EXPECT_NE(called.value(), "");
  // A declaration the entry point does not take is refused when it is called, not run.
  EXPECT_EQ(declare(*admin_, "GVB.gvb_check_spid", "IN srid VARCHAR(8), OUT msgCode INTEGER, OUT reserved VARCHAR(1024)",
                    "gvbsrvsp", "gvb_check_spid"),
            "");
  EXPECT_EQ(admin_->exec("CALL gvb.gvb_check_spid('1', NULL, NULL)").sqlstate(), "42P13");
}

// Each way to reach C code that is not the library's own entry for one's own placeholder.
TEST_F(ProcedureDeclaration, NothingButTheCallersOwnPlaceholderOfALibraryEntryIsBound) {
  struct Case {
    const char* what;
    std::string name, parameters, library, entry, placeholder, state;
  };
  const std::string plpgsql = "LANGUAGE plpgsql SECURITY DEFINER AS $b$BEGIN END$b$";
  const Case cases[] = {
      {"another library", "GVB.gvb_release_proc", "OUT release INTEGER", "plpgsql", "plpgsql_call_handler", plpgsql,
       "42501"},
      {"a library path", "GVB.gvb_release_proc", "OUT release INTEGER", "/tmp/gvbsrvsp", "gvb_release_proc", plpgsql,
       "42501"},
      {"an entry not the procedure's name", "GVB.gvb_release_proc", "OUT release INTEGER", "gvbsrvsp",
       "gvb_trunc_dbtune", plpgsql, "42501"},
      {"an entry outside the library's names", "GVB.pg_finfo_gvb_release_proc", "OUT release INTEGER", "gvbsrvsp",
       "pg_finfo_gvb_release_proc", plpgsql, "42501"},
      {"defaults", "GVB.gvb_check_spid", "IN srid INTEGER DEFAULT 1", "gvbsrvsp", "gvb_check_spid", plpgsql, "42501"},
      {"a placeholder in another language", "GVB.gvb_check_spid", "IN srid INTEGER", "gvbsrvsp", "gvb_check_spid",
       "LANGUAGE sql AS $b$SELECT 1$b$", "42501"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(declare(*admin_, c.name, c.parameters, c.library, c.entry, c.placeholder), c.state);
    admin_->exec("DROP ROUTINE IF EXISTS " + c.name);
  }
  EXPECT_EQ(admin_->exec("CALL gvbcli.bind_c_procedure('gvb.gvb_absent', 'gvbsrvsp', 'gvb_absent')").sqlstate(),
            "42883");
  // The name is looked up, never run: a name with a statement in it names nothing.
  EXPECT_NE(admin_->exec("CALL gvbcli.bind_c_procedure('gvb.gvb_absent(); CREATE ROLE declare_x SUPERUSER', "
                         "'gvbsrvsp', 'gvb_absent')")
                .sqlstate(),
            "");
  EXPECT_EQ(admin_->exec("SELECT count(*) FROM pg_roles WHERE rolname = 'declare_x'").value(), "0");
  EXPECT_EQ(admin_->exec("SELECT count(*) FROM pg_proc p JOIN pg_language l ON l.oid = p.prolang WHERE l.lanname = 'c' "
                         "AND p.pronamespace = 'gvb'::regnamespace")
                .value(),
            "0");

  // A plain role may not call the binding at all, and the administrator binds no procedure of
  // another role (whose code would then run with that role's rights).
  const std::string own = plain_role_ + ".gvb_release_proc";
  EXPECT_EQ(declare(*plain_, own, "OUT release INTEGER", "gvbsrvsp", "gvb_release_proc"), "42501");
  EXPECT_EQ(admin_->exec("CALL gvbcli.bind_c_procedure($1, 'gvbsrvsp', 'gvb_release_proc')", {own.c_str()}).sqlstate(),
            "42501");
  EXPECT_EQ(language_and_owner(own), "plpgsql " + plain_role_ + " true");
}

}  // namespace
