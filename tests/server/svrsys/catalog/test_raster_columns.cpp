// Raster columns: the creation road (four tables, the block index, the triggers), the triggers'
// refusal and marking, reads by name joined with the spatial references, the list, truncation
// and the drops.
#include <string>

#include "gm/gm81.h"
#include "server/svrsys/catalog/raster_fixture.h"
#include "svrsys/catalog/catalog_status.h"

namespace {

// Takes raster columns through their life in PostgreSQL: creation, guarded writes to the user
// table, lookup, truncation, views and removal. A test fills a record with column_record(),
// creates it with create_column(), and stops at once if that helper failed fatally, since an
// ASSERT inside a helper does not end the test. Results are checked in the system catalogues and
// tables through sql(), or by the SQLSTATE from state_of(), which is empty when the statement
// succeeded.
class RasterColumns : public catalog_test::RasterTest {};

TEST_F(RasterColumns, CreationMakesTablesIndexAndTriggersThatGuardRasterIds) {
  rastercolumn r = column_record(7);
  create_column(r);
  if (HasFatalFailure()) return;
  EXPECT_EQ(sql("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = '" + schema +
                "' AND tablename LIKE 'gvb_%'"),
            "gvb_aux_7,gvb_blk_7,gvb_bnd_7,gvb_ras_7");
  EXPECT_EQ(sql("SELECT indexdef LIKE 'CREATE UNIQUE INDEX%' FROM pg_indexes WHERE indexname = 'gvb_blk_7_uk'"), "t");
  // PostgreSQL keeps triggers of its own for some constraints; tgisinternal leaves those out of
  // the count.
  EXPECT_EQ(sql("SELECT count(*) FROM pg_trigger WHERE tgrelid = '" + schema + ".parcels'::regclass AND NOT tgisinternal"),
            "4");
  EXPECT_EQ(sql("SELECT count(*) FROM pg_constraint WHERE conname IN ('gvb_ras_7_uk', 'gvb_bnd_7_uk1', "
                "'gvb_bnd_7_uk2', 'gvb_aux_7_uk')"),
            "4");

  // The triggers check ids against this table: from here 5 and 6 are known rasters and 99 is not.
  sql("INSERT INTO " + table("gvb_ras_", 7) + " (raster_id) VALUES (5), (6)");
  EXPECT_EQ(state_of("INSERT INTO " + schema + ".parcels VALUES (1, 99)"), "GV746");
  EXPECT_EQ(state_of("INSERT INTO " + schema + ".parcels VALUES (1, 5)"), "");
  // Raster 6 exists, yet the change from 5 to 6 is refused: a row's raster id can be cleared but
  // not exchanged for another.
  EXPECT_EQ(state_of("UPDATE " + schema + ".parcels SET ras = 6"), "GV746");  // one raster id into another
  EXPECT_EQ(state_of("INSERT INTO " + schema + ".parcels VALUES (2, 6)"), "");
  EXPECT_EQ(state_of("UPDATE " + schema + ".parcels SET ras = NULL WHERE id = 1"), "");
  EXPECT_EQ(state_of("DELETE FROM " + schema + ".parcels WHERE id = 2"), "");
  // Both ways of letting go of a raster mark its row by putting its own id in raster_flags: 5 was
  // released by the update to NULL, 6 by the row's deletion. An unmarked raster would show as "-".
  EXPECT_EQ(sql("SELECT string_agg(raster_id || ':' || coalesce(raster_flags::text, '-'), ',' ORDER BY raster_id) "
                "FROM " + table("gvb_ras_", 7)),
            "5:5,6:6");

  // A value in the column blocks a second alteration; the column named like its table is refused.
  sql("UPDATE " + schema + ".parcels SET ras = NULL; INSERT INTO " + table("gvb_ras_", 7) + " (raster_id) VALUES (8)");
  // The column was set to NULL throughout just before, so this 8 is the one value that makes the
  // alteration fail.
  EXPECT_EQ(state_of("INSERT INTO " + schema + ".parcels VALUES (3, 8)"), "");
  EXPECT_EQ(DB_rastercolumn_alter_user_table(instance, &r, nullptr), -193);
  rastercolumn named = column_record(8, "parcels");
  EXPECT_EQ(DB_rastercolumn_verify_table(instance, &named), -193);
  rastercolumn other = column_record(8, "ID");
  EXPECT_EQ(DB_rastercolumn_verify_table(instance, &other), 0);  // a nullable integer column
  // The table already has rows, so the NOT NULL column needs its default to be added at all. One
  // new column has the wrong type, the other the right type but no room for NULL.
  sql("ALTER TABLE " + schema + ".parcels ADD txt CHAR(4), ADD nn INTEGER NOT NULL DEFAULT 0");
  rastercolumn text_column = column_record(8, "TXT");
  EXPECT_EQ(DB_rastercolumn_verify_table(instance, &text_column), -114);
  rastercolumn not_null = column_record(8, "NN");
  EXPECT_EQ(DB_rastercolumn_verify_table(instance, &not_null), -26);
  // The name is not a plain identifier, so both calls refuse it with -322, and the count below
  // confirms that parcels is still there.
  rastercolumn injected = column_record(8, "X INTEGER; DROP TABLE PARCELS; --");
  EXPECT_EQ(DB_rastercolumn_verify_table(instance, &injected), -322);
  EXPECT_EQ(DB_rastercolumn_alter_user_table(instance, &injected, nullptr), -322);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE tablename = 'parcels'"), "1");
}

TEST_F(RasterColumns, ReadsByNameJoinTheSpatialReferenceAndListByIdentifier) {
  rastercolumn r = column_record(3);
  create_column(r);
  if (HasFatalFailure()) return;
  rastercolumn second = column_record(4, "RAS2");
  create_column(second);
  if (HasFatalFailure()) return;
  // Only column 3 gets a spatial reference; column 4 stays without one, so both outcomes of the
  // join are covered.
  sql("UPDATE gvb.raster_columns SET srid = 1 WHERE rastercolumn_id = 3");

  GmCoordRef* reference = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&reference), 0);
  rastercolumn read{};
  // The caller supplies the reference object and the read fills it in place, so the pointer must
  // come back unchanged.
  read.column.coordref = reference;
  // Table and column are given in lower case but still match the names stored in upper case.
  EXPECT_EQ(DB_rastercolumn_get_info_by_name(instance, nullptr, "parcels", "ras", owner.c_str(), &read), 0);
  EXPECT_EQ(read.column.rastercolumn_id, 3);
  EXPECT_STREQ(read.column.description, "rasters");
  EXPECT_EQ(read.column.privileges, 30);
  EXPECT_EQ(read.column.srid, 1);
  ASSERT_EQ(read.column.coordref, reference);
  EXPECT_DOUBLE_EQ(reference->falsex, -100);
  EXPECT_DOUBLE_EQ(reference->xyunits, 1000);
  EXPECT_DOUBLE_EQ(reference->munits, 10);
  EXPECT_STREQ(reference->srtext, "PLANE");  // trailing blanks removed
  EXPECT_EQ(reference->srid, 1);

  rastercolumn without{};
  without.column.coordref = reference;
  // A name qualified by database and owner finds the table as well.
  EXPECT_EQ(DB_rastercolumn_get_info_by_name(instance, nullptr, (dbname + "." + owner + ".PARCELS").c_str(), "RAS2",
                                             owner.c_str(), &without),
            0);
  EXPECT_EQ(without.column.rastercolumn_id, 4);
  // The read sets the record's pointer to null here, so the object has to be freed through the
  // separate variable.
  EXPECT_EQ(without.column.coordref, nullptr);  // no srid: no reference
  // Without a column name the table must have a single raster column; PARCELS has two, hence -247.
  // An unknown table gives -226 and an empty name -65.
  EXPECT_EQ(DB_rastercolumn_get_info_by_name(instance, nullptr, "PARCELS", nullptr, owner.c_str(), &without), -247);
  EXPECT_EQ(DB_rastercolumn_get_info_by_name(instance, nullptr, "OTHER", nullptr, owner.c_str(), &without), -226);
  EXPECT_EQ(DB_rastercolumn_get_info_by_name(instance, nullptr, "", nullptr, owner.c_str(), &without), -65);
  rastercolumn by_id{};
  EXPECT_EQ(DB_rastercolumn_get_info_by_id(instance, nullptr, 0, &by_id), -226);
  EXPECT_EQ(DB_rastercolumn_get_info_by_id(instance, nullptr, 3, &by_id), 0);
  EXPECT_STREQ(by_id.column.raster_column, "RAS");

  std::string ids;
  rastercolumn item{};
  item.column.coordref = reference;
  for (int status = DB_rastercolumn_first(instance, &item); status == 0; status = DB_rastercolumn_next(instance, &item)) {
    ids += std::to_string(item.column.rastercolumn_id) + (item.column.coordref ? "+" : "-") + ",";
    // A column without a reference leaves the pointer null, so it is offered again before the next
    // row; otherwise a later column with a reference would have nothing to fill.
    item.column.coordref = reference;
  }
  EXPECT_EQ(ids, "3+,4-,");
  GmCoordRefFree(reference);

  // A duplicate catalogue row answers -194; the update and the rename reach the row.
  EXPECT_EQ(DB_sp_rastercolumn_def_insert(instance, &r), -194);
  // In PostgreSQL a failed insert aborts the transaction, and the update below would fail without
  // this rollback.
  db_rollback();
  r.column.rastercolumn_mask = DB_RASTERCOLUMN_LOAD_MODE;
  // An empty description is stored as NULL, which the query below turns into the word NULL.
  std::snprintf(r.column.description, sizeof r.column.description, "%s", "");
  EXPECT_EQ(DB_sp_rastercolumn_def_update(instance, &r), 0);
  EXPECT_EQ(DB_sp_rastercolumn_def_rename(instance, 3, "LOTS"), 0);
  db_commit();
  EXPECT_EQ(sql("SELECT coalesce(description, 'NULL') || ':' || rastercolumn_mask || ':' || table_name FROM "
                "gvb.raster_columns WHERE rastercolumn_id = 3"),
            "NULL:1048576:LOTS");
}

TEST_F(RasterColumns, TruncateEmptiesAndDropRemovesEverything) {
  rastercolumn r = column_record(9);
  create_column(r);
  if (HasFatalFailure()) return;
  sql("INSERT INTO " + table("gvb_ras_", 9) + " (raster_id) VALUES (1);"
      "INSERT INTO " + table("gvb_blk_", 9) + " VALUES (1, 0, 0, 0, '\\x00');"
      "INSERT INTO " + table("gvb_aux_", 9) + " VALUES (1, 2, '\\x00');");
  EXPECT_EQ(state_of("INSERT INTO " + schema + ".parcels VALUES (1, 1)"), "");
  REGISTRATION registration{};
  EXPECT_EQ(DB_rastercolumn_truncate_tables(instance, &r, &registration), 0) << xerr().message;
  // The four counts are added, so one row left anywhere makes the sum differ from 0. count(ras)
  // skips NULLs: the parcels row may remain as long as its raster id is cleared.
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM " + table("gvb_ras_", 9) + ") + (SELECT count(*) FROM " +
                table("gvb_blk_", 9) + ") + (SELECT count(*) FROM " + table("gvb_aux_", 9) +
                ") + (SELECT count(ras) FROM " + schema + ".parcels)"),
            "0");
  // Raster 1 went with the truncation, so the same id that was accepted before is now unknown.
  EXPECT_EQ(state_of("INSERT INTO " + schema + ".parcels VALUES (2, 1)"), "GV746");  // triggers are back

  // Removal goes from the user table's triggers to the column's tables and ends with the catalogue
  // row, after which the id is no longer found.
  EXPECT_EQ(DB_rastercolumn_drop_user_trigger(instance, 9), 0);
  EXPECT_EQ(DB_rastercolumn_drop_tables(instance, 9), 0) << xerr().message;
  EXPECT_EQ(DB_rastercolumn_drop_tables(instance, 9), -37);  // already gone: reported for the caller's warning
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE schemaname = '" + schema + "' AND tablename LIKE 'gvb_%'"), "0");
  EXPECT_EQ(DB_sp_rastercolumn_def_delete(instance, 9), 0);
  rastercolumn gone{};
  EXPECT_EQ(DB_rastercolumn_get_info_by_id(instance, nullptr, 9, &gone), -226);
}

TEST_F(RasterColumns, LoadModeColumnHasNoBlockIndexAndViewsShareTheBaseTables) {
  rastercolumn r = column_record(11);
  r.column.rastercolumn_mask = DB_RASTERCOLUMN_LOAD_MODE;
  create_column(r);
  if (HasFatalFailure()) return;
  // A column created in load mode gets its block table without the unique index.
  EXPECT_EQ(sql("SELECT count(*) FROM pg_indexes WHERE indexname = 'gvb_blk_11_uk'"), "0");

  sql("CREATE VIEW " + schema + ".pview AS SELECT * FROM " + schema + ".parcels");
  rastercolumn view = column_record(12);
  // column_record() names the parcels table, so the view's name is written over it.
  std::snprintf(view.column.table_name, sizeof view.column.table_name, "PVIEW");
  view.column.rastercolumn_mask = DB_RASTERCOLUMN_OF_VIEW;
  // The last argument is the base column, 11, whose tables column 12 will share.
  ASSERT_EQ(DB_sp_rastercolumn_def_insert_base(instance, &view, 11), 0);
  db_commit();
  ASSERT_EQ(DB_rastercolumn_create_views(instance, 12, (owner + ".PVIEW").c_str(), 11), 0) << xerr().message;
  sql("INSERT INTO " + table("gvb_ras_", 11) + " (raster_id) VALUES (4)");
  // The row was inserted through column 11's table and is counted through column 12's view, so
  // both show the same data.
  EXPECT_EQ(sql("SELECT count(*) FROM " + table("gvb_ras_", 12)), "1");
  // Creating the views makes none for the auxiliary table.
  EXPECT_EQ(sql("SELECT count(*) FROM pg_views WHERE schemaname = '" + schema + "' AND viewname LIKE 'gvb_aux_%'"), "0");
  EXPECT_EQ(DB_rastercolumn_drop_views(instance, 12), 0);
  // Unlike dropping the tables, which answers -37 the second time, dropping views that are gone
  // succeeds.
  EXPECT_EQ(DB_rastercolumn_drop_views(instance, 12), 0);  // already gone
}

}  // namespace

namespace {

TEST_F(RasterColumns, AnotherUserNeedsSelectOnTheBlockTableToo) {
  rastercolumn r = column_record(6);
  create_column(r);
  if (HasFatalFailure()) return;
  std::string role = user_role();
  // The role may now read parcels but not the block table, which is the one right withheld for the
  // first lookup.
  sql("GRANT USAGE ON SCHEMA " + schema + " TO " + role + "; GRANT SELECT ON " + schema + ".parcels TO " + role);
  reopen_as_user();
  rastercolumn read{};
  // The missing right is reported as -25 only after the record has been filled, so a caller must
  // go by the status and not by the contents.
  EXPECT_EQ(DB_rastercolumn_get_info_by_name(instance, nullptr, (owner + ".PARCELS").c_str(), "RAS", user_id().c_str(),
                                             &read),
            -25);
  EXPECT_EQ(read.column.rastercolumn_id, 6);  // filled all the same
  // This grant is the only change between the two lookups, so it alone turns -25 into 0.
  sql("GRANT SELECT ON " + table("gvb_blk_", 6) + " TO " + role);
  EXPECT_EQ(DB_rastercolumn_get_info_by_name(instance, nullptr, (owner + ".PARCELS").c_str(), "RAS", user_id().c_str(),
                                             &read),
            0);
  EXPECT_EQ(read.column.privileges & 2, 2);
  // PostgreSQL will not drop a role that still holds privileges.
  super_sql("DROP OWNED BY " + role);  // its grants, so that the suite can drop the role
}

}  // namespace
