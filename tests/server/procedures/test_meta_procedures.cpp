// The metadata, locator and raster-column procedures on a new instance's catalogue, called
// through the CLI: tolerant deletes, the creation date that an update keeps, locator names
// unique per owner, and raster-column procedures that report through the CALL itself.
#include "server/procedures/catalogue_fixture.h"

namespace {

using catalogue_test::CatalogueTest;
using catalogue_test::Null;
using catalogue_test::Outcome;
using catalogue_test::Value;

// The ids the tests give their rows count as handed out by the system.
class MetaProcedures : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // The ids that the tests pass for their own rows go no higher than 99, well below 10000.
    counters_handed_out(10000);
  }
};

TEST_F(MetaProcedures, MetadataRowsKeepTheirCreationDate) {
  // The sixth and eighth values are property and description, stored as NULL here. The same vector
  // is passed again below to provoke the duplicate-key code -803.
  std::vector<Value> record = {1, std::string("ROADS"), user_id(), 2, std::string("C"), Null{},
                               std::string("value"), Null{}};
  EXPECT_EQ(user->call("gvb_insert_metadata", record).code(), 0);
  EXPECT_EQ(sql("SELECT property IS NULL AND description IS NULL AND creation_date IS NOT NULL FROM gvb.metadata "
                "WHERE record_id = 1"),
            "t");
  // Read before any update, so that both later comparisons are against the value the insert
  // stored.
  std::string created = sql("SELECT creation_date FROM gvb.metadata WHERE record_id = 1");
  struct Case {
    const char* procedure;
    std::vector<Value> values;
    int code;
  };
  // The cases run in order on one row. The update of record 1 passes NULL for the value, which
  // overwrites the stored 'value' instead of keeping it, hence C2/P/NULL/d below. An update of the
  // missing record 9 answers -20020, while a delete of the missing 90 and 91 answers 0, and its
  // eight NULL places leave record 1 alone.
  std::vector<Case> cases = {
      {"gvb_insert_metadata", {2, std::string(""), user_id(), 2, Null{}, Null{}, Null{}, Null{}}, -66},
      {"gvb_insert_metadata", {2, std::string("X"), std::string(" U"), 2, Null{}, Null{}, Null{}, Null{}}, -9},
      {"gvb_insert_metadata", record, -803},
      {"gvb_update_metadata", {9, Null{}, Null{}, Null{}, Null{}, Null{}}, -20020},
      {"gvb_update_metadata", {1, std::string("C2"), std::string("P"), Null{}, std::string("d"), Null{}}, 0},
      {"gvb_delete_metadata", {90, 91, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}}, 0},
  };
  for (const Case& c : cases) {
    Outcome o = user->call(c.procedure, c.values);
    ASSERT_EQ(o.rc, SQL_SUCCESS) << o.error;
    EXPECT_EQ(o.code(), c.code) << c.procedure;
    // Only refused calls are rolled back. Record 1 has to outlive these rollbacks, so the work of
    // a successful call must already be committed by then.
    if (c.code != 0) user->rollback();
  }
  EXPECT_EQ(sql("SELECT class_name || '/' || property || '/' || coalesce(prop_value, 'NULL') || '/' || description "
                "FROM gvb.metadata WHERE record_id = 1"),
            "C2/P/NULL/d");
  EXPECT_EQ(sql("SELECT creation_date FROM gvb.metadata WHERE record_id = 1"), created);
  // The creation date passed with an update is not used.
  SQLHSTMT stmt = nullptr;
  SQLAllocHandle(SQL_HANDLE_STMT, user->handle(), &stmt);
  // The last two NULLs stand in the places of the code and message, which are not read here.
  // SQL_SUCCESS therefore shows only that the call ran; the class name C3 shows that the update
  // took effect.
  ASSERT_EQ(SQLExecDirect(stmt, catalogue_test::sql_text("call gvbsrvsp!gvb_update_metadata (1, 'C3', NULL, NULL, "
                                                         "NULL, TIMESTAMP '2001-02-03 04:05:06', NULL, NULL)"),
                          SQL_NTS),
            SQL_SUCCESS);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  EXPECT_EQ(sql("SELECT class_name FROM gvb.metadata WHERE record_id = 1"), "C3");
  EXPECT_EQ(sql("SELECT creation_date FROM gvb.metadata WHERE record_id = 1"), created);
  // Record 1 is the only row left, and it is passed second among ten ids: the absent ones around
  // it must not stop its delete.
  EXPECT_EQ(user->call("gvb_delete_metadata", {3, 1, 2, 4, 5, 6, 7, 8, 9, 10}).code(), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.metadata"), "0");
}

TEST_F(MetaProcedures, LocatorNamesAreUniquePerOwner) {
  // An update takes the same values in the same order but without the owner, which is why its
  // duplicate message names 'streets' alone and the insert's names owner and locator.
  auto locator = [](int id, Value name, Value category, Value owner) -> std::vector<Value> {
    return {id, name, category, 1, std::string("a locator"), owner};
  };
  EXPECT_EQ(user->call("gvb_insert_locator", locator(1, std::string("streets"), std::string("geo"),
                                                    user_id())).code(), 0);
  EXPECT_EQ(user->call("gvb_insert_locator", locator(2, std::string("parcels"), std::string("geo"),
                                                    user_id())).code(), 0);
  EXPECT_EQ(sql("SELECT owner || '/' || category FROM gvb.locators WHERE locator_id = 1"), user_id() + "/geo");
  struct Case {
    const char* procedure;
    std::vector<Value> values;
    int code;
    std::string message;
  };
  // Id 3 is refused each time, so it never becomes a row. Where owner and category are both blank
  // the answer is -9, so the owner is checked before the category; a blank name or category gives
  // -66. Locator 2 cannot take the name streets while locator 1 holds it, so the delete of 1 comes
  // last.
  std::vector<Case> cases = {
      {"gvb_insert_locator", locator(3, std::string("streets"), std::string("geo"), user_id()), -20276,
       "Insert failed. A locator named '" + user_id() + ".streets' already exists"},
      {"gvb_insert_locator", locator(3, std::string(""), std::string("geo"), user_id()), -66, ""},
      {"gvb_insert_locator", locator(3, std::string("x"), std::string(""), std::string(" ")), -9, ""},
      {"gvb_insert_locator", locator(3, std::string("x"), std::string(" "), user_id()), -66, ""},
      {"gvb_update_locator", {2, std::string("streets"), std::string("geo"), 1, std::string("d")}, -20276,
       "Update failed. A locator named 'streets' already exists"},
      {"gvb_update_locator", {9, std::string("lanes"), std::string("geo"), 1, std::string("d")}, -20020, ""},
      {"gvb_update_locator", {2, std::string("lanes"), std::string(""), 1, std::string("d")}, -66, ""},
      {"gvb_update_locator", {2, std::string("lanes"), std::string("geo2"), 5, std::string("d")}, 0, ""},
      {"gvb_delete_locator", {99}, 0, ""},
      {"gvb_delete_locator", {1}, 0, ""},
  };
  for (const Case& c : cases) {
    Outcome o = user->call(c.procedure, c.values);
    ASSERT_EQ(o.rc, SQL_SUCCESS) << o.error;
    EXPECT_EQ(o.code(), c.code) << c.procedure;
    // An empty message in a case means that the text is not compared, not that it must be empty.
    if (!c.message.empty()) { EXPECT_EQ(o.message(), c.message); }
    if (c.code != 0) user->rollback();
  }
  // The aggregate runs over the whole table, so a surviving locator 1 or a stored locator 3 would
  // show up as an extra entry.
  EXPECT_EQ(sql("SELECT string_agg(name || '/' || category || '/' || type, ',') FROM gvb.locators"), "lanes/geo2/5");
}

TEST_F(MetaProcedures, RasterColumnProceduresReportThroughTheCall) {
  sql("INSERT INTO db2gse.gse_coord_ref VALUES (77, 'C', NULL, NULL, NULL, 'UNKNOWN') ON CONFLICT DO NOTHING;"
      "INSERT INTO db2gse.gse_spatial_ref VALUES (77, 'S', 0, 0, 1, 0, 1, 0, 1, 77) ON CONFLICT DO NOTHING");
  std::vector<Value> raster = {5, Null{}, std::string("gvb"), user_id(), std::string("IMAGES"),
                               std::string("RASTER"), 1700000000, Null{}, Null{}, 0, 1, 77};
  // These calls pass 0 as the third argument and are judged by return code, native error and
  // SQLSTATE, not by code() and message().
  Outcome inserted = user->call("gvb_insert_raster", raster, 0);
  ASSERT_EQ(inserted.rc, SQL_SUCCESS) << inserted.error;
  Outcome duplicate = user->call("gvb_insert_raster", raster, 0);
  EXPECT_EQ(duplicate.rc, SQL_ERROR);
  EXPECT_EQ(duplicate.native, -803);
  EXPECT_EQ(duplicate.state.substr(0, 2), "23");  // an integrity violation
  user->rollback();
  // The id and table name change along with the reference, so the copy does not collide with
  // raster column 5 and the unknown reference 78 is left as the reason for the error.
  std::vector<Value> bad_srid = raster;
  bad_srid[0] = 6;
  bad_srid[4] = std::string("OTHER");
  bad_srid[11] = 78;
  EXPECT_EQ(user->call("gvb_insert_raster", bad_srid, 0).rc, SQL_ERROR);
  user->rollback();
  EXPECT_EQ(user->call("gvb_update_raster", {5, std::string("pictures"), Null{}, 3, 9}, 0).rc, SQL_SUCCESS);
  // A name of 150 characters is accepted and cut to 128, as the length read back below shows; it
  // is not refused.
  std::string long_name(150, 'N');
  EXPECT_EQ(user->call("gvb_rename_raster", {5, long_name}, 0).rc, SQL_SUCCESS);
  EXPECT_EQ(sql("SELECT description || '/' || minimum_id || '/' || rastercolumn_mask || '/' || length(table_name) "
                "FROM gvb.raster_columns WHERE rastercolumn_id = 5"),
            "pictures/3/9/128");
  EXPECT_EQ(user->call("gvb_delete_raster", {5}, 0).rc, SQL_SUCCESS);
  EXPECT_EQ(user->call("gvb_delete_raster", {5}, 0).rc, SQL_SUCCESS);  // no row: success
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.raster_columns"), "0");
}

}  // namespace
