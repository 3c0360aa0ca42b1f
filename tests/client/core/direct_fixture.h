// A direct connection's instance: the catalogue of a new instance in the test database, a home
// whose bin holds the per-connection server library, the DBTUNE table and the plain user's
// schema, as a direct server thread expects them.
#ifndef GVB_TEST_DIRECT_FIXTURE_H
#define GVB_TEST_DIRECT_FIXTURE_H

#include <filesystem>
#include <string>

#include "server/procedures/catalogue_fixture.h"
#include "svrsys/db_systables.h"

namespace client_test {

class DirectInstance : public catalogue_test::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    if (HasFatalFailure()) return;
    DBTUNE_SYSTEM_STORAGE storage{};
    ASSERT_EQ(DB_instance_dbtune_table_create(instance, "dbtune.gvb", &storage), 0);
    super_sql("CREATE SCHEMA IF NOT EXISTS " + user_role() + " AUTHORIZATION " + user_role());
    home.write("etc/hubctl.defs", "CONNECTIONS 8\nAUTOCOMMIT 1000\n");
    std::filesystem::create_directories(home.root() + "/bin");
    std::filesystem::copy_file(GVB_SERVER_LIBRARY, home.root() + "/bin/libtendrdb281.so",
                               std::filesystem::copy_options::overwrite_existing);
  }
  void TearDown() override {
    super_sql("DROP SCHEMA IF EXISTS " + user_role() + " CASCADE");
    CatalogueTest::TearDown();
  }
  std::string direct(const std::string& settings = "") const { return "gvb:db2:" + database + settings; }
  static std::string admin_user() { return svrsys_test::env("GVB_ADMIN_USER"); }
  static std::string user_password() { return "pw-" + user_role(); }
};

}  // namespace client_test

#endif
