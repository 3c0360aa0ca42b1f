// gvb.gvbentity, which the layer code calls on a spatial column under the administrative
// schema: it comes with that schema's creation in every database and answers the entity code
// of the value's points as db2gse.gvbentity does.
#include "platform/dari/pg_test_support.h"

namespace {

TEST(EntityFunction, ComesWithTheAdministrativeSchemaAndAnswersAsTheSpatialOne) {
  ASSERT_FALSE(pgtest::env("PGHOST").empty()) << "run through the test command";
  pgtest::TestDatabase db("gse_entity");
  ASSERT_EQ(db.error(), "");
  auto admin = db.connect_admin();
  ASSERT_TRUE(admin->ok()) << admin->error();
  EXPECT_EQ(admin->exec("SELECT to_regprocedure('gvb.gvbentity(db2gse.st_geometry)') IS NULL").value(), "t");
  ASSERT_TRUE(admin->exec("CREATE SCHEMA gvb").ok());
  EXPECT_EQ(admin->exec("SELECT gvb.gvbentity(db2gse.st_multipolygon())").value(), "0");
  EXPECT_EQ(admin->exec("SELECT gvb.gvbentity(NULL::db2gse.st_point) IS NULL").value(), "t");
  // Dropped and made again, it comes back.
  ASSERT_TRUE(admin->exec("DROP SCHEMA gvb CASCADE").ok());
  ASSERT_TRUE(admin->exec("CREATE SCHEMA gvb").ok());
  EXPECT_EQ(admin->exec("SELECT to_regprocedure('gvb.gvbentity(db2gse.st_geometry)') IS NOT NULL").value(), "t");
}

}  // namespace
