// Fixture of the catalogue data access's tests: a new instance's system tables and catalogue
// procedures (the procedures' own fixture), with the instance under test reopened as a plain
// user where owner checks matter.
#ifndef GVB_TEST_CATALOG_FIXTURE_H
#define GVB_TEST_CATALOG_FIXTURE_H

#include <cstdlib>
#include <string>
#include <vector>

#include "server/procedures/catalogue_fixture.h"
#include "svrsys/db_core.h"
#include "svrsys/db_instance.h"

namespace catalog_test {

class CatalogTest : public catalogue_test::CatalogueTest {
 protected:
  // The instance under test connected as the plain user (who owns only what it made).
  void reopen_as_user() {
    DB_instance_close(instance);
    instance = nullptr;
    std::string role = user_role();
    ASSERT_EQ(DB_instance_open(database.c_str(), role.c_str(), ("pw-" + role).c_str(), &config, &instance), 0);
  }
  DB_XERR xerr() { return *db_instance_xerr(); }
};

}  // namespace catalog_test

#endif
