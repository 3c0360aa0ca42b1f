// Locators through the catalogue: written with their properties, read by "owner.name" (owner
// upper-cased, texts bound), listed by a clause, found without properties, updated only when the
// procedure accepts, and deleted with the tables it leaves without a locator.
#include <cstdlib>
#include <string>
#include <vector>

#include "server/svrsys/catalog/catalog_fixture.h"
#include "svrsys/catalog/catalog_locators.h"
#include "svrsys/catalog/catalog_status.h"

namespace {

// The tests build locator records in memory, write them through the insert or update call with
// parallel arrays of property ids, names and values, and read them back by name, by id or as a
// list. Results are compared with the records and, through plain SQL, with the rows in
// gvb.locators and gvb.metadata. The member owner feeds each new record, so changing it in
// mid-test writes for another owner. A read hands over heap arrays of properties, which the test
// must release before it reuses the struct.
class Locators : public catalog_test::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone, so without this
    // check the setup would go on.
    if (HasFatalFailure()) return;
    owner = admin_id();
  }
  // The record starts zeroed, so its property pointers are null and its count is 0; snprintf cuts
  // a text that is too long and still terminates it.
  locator make(int id, const char* name, const char* category = "roads", const char* description = "") {
    locator l{};
    l.id = id;
    std::snprintf(l.name, sizeof l.name, "%s", name);
    std::snprintf(l.owner, sizeof l.owner, "%s", owner.c_str());
    std::snprintf(l.category, sizeof l.category, "%s", category);
    std::snprintf(l.description, sizeof l.description, "%s", description);
    return l;
  }
  // The vectors are taken by value because the call wants writable char pointers; they point into
  // these copies, which live until it returns. The count comes from ids alone, so names and values
  // need at least as many entries.
  int write(locator l, std::vector<int> ids, std::vector<std::string> names, std::vector<std::string> values,
            bool update = false) {
    std::vector<char*> n, v;
    for (auto& s : names) n.push_back(s.data());
    for (auto& s : values) v.push_back(s.data());
    l.num_properties = static_cast<int>(ids.size());
    return update ? DB_sp_gvblocators_def_update(instance, &l, ids.data(), n.data(), v.data())
                  : DB_sp_gvblocators_def_insert(instance, &l, ids.data(), n.data(), v.data());
  }
  // Joins the properties in array order, so comparing the result also checks their order; with a
  // count of 0 the arrays are not touched.
  static std::string props(const locator& l) {
    std::string out;
    for (int i = 0; i < l.num_properties; ++i)
      out += std::string(i ? "," : "") + l.property_names[i] + "=" + l.property_values[i];
    return out;
  }
  // Frees both arrays but leaves the pointers and the count as they were, so the struct must be
  // filled again before it is read or released again. Null arrays are fine, since free ignores
  // null.
  static void release(locator& l) {
    std::free(l.property_names);
    std::free(l.property_values);
  }
  std::string owner;
};

TEST_F(Locators, WrittenWithPropertiesReadByOwnerDotNameAndListed) {
  ASSERT_EQ(write(make(1, "parcels", "roads", ""), {10, 11}, {"city", "zip"}, {"Bern", "3000"}), 0)
      << xerr().message << xerr().second_text;
  // The coalesce lets an empty description count whether it is stored as an empty string or as
  // NULL.
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.locators WHERE coalesce(description, '') = ''"), "1");
  locator l{};
  ASSERT_EQ(DB_locator_get_info(instance, (svrsys_test::env("GVB_ADMIN_USER") + ".parcels").c_str(), &l), 0);
  EXPECT_EQ(l.id, 1);
  EXPECT_STREQ(l.owner, owner.c_str());
  EXPECT_EQ(props(l), "city=Bern,zip=3000");
  release(l);
  ASSERT_EQ(DB_locator_get_info(instance, "parcels", &l), 0);  // the current user as owner
  release(l);
  EXPECT_EQ(DB_locator_get_info(instance, "joe.parcels", &l), DB_LOCATOR_NOEXIST);
  // All the text before the dot, quotes included, is compared as an owner's name, and no row has
  // such an owner.
  EXPECT_EQ(DB_locator_get_info(instance, "x' OR '1'='1.parcels", &l), DB_LOCATOR_NOEXIST);
  EXPECT_EQ(DB_locator_get_info(instance, (std::string(40, 'A') + ".parcels").c_str(), &l), DB_LOCATOR_NOEXIST);
  // A locator of JOE, read as joe.parcels, and one without any property.
  owner = "JOE";
  // The name parcels is free for JOE although the administrator has one. The owner stays JOE from
  // here on, so the last write of this test collides with this locator, not with locator 1.
  ASSERT_EQ(write(make(2, "parcels", "streets"), {12}, {"k"}, {"v"}), 0) << xerr().second_text;
  ASSERT_EQ(write(make(3, "bare", "lakes", "no properties"), {}, {}, {}), 0);
  ASSERT_EQ(DB_locator_get_info(instance, "joe.parcels", &l), 0);
  EXPECT_EQ(l.id, 2);
  EXPECT_EQ(props(l), "k=v");
  release(l);
  ASSERT_EQ(DB_locator_get_info(instance, "joe.bare", &l), 0);
  // Without properties there is no array to free, so the struct goes into the next read without a
  // release.
  EXPECT_EQ(l.num_properties, 0);
  EXPECT_EQ(l.property_names, nullptr);
  EXPECT_STREQ(l.description, "no properties");
  ASSERT_EQ(DB_locator_get_info_by_id(instance, 3, &l), 0);
  EXPECT_STREQ(l.name, "bare");
  EXPECT_EQ(DB_locator_get_info_by_id(instance, 99, &l), DB_LOCATOR_NOEXIST);
  // Listings: all, and with a clause with or without its keyword.
  locator* list = nullptr;
  int count = 0;
  ASSERT_EQ(DB_locator_get_info_list(instance, nullptr, &list, &count), 0);
  ASSERT_EQ(count, 3);
  // The checks by index rely on the list coming in id order: entry 0 is locator 1 and entry 2 is
  // the bare locator 3.
  EXPECT_EQ(props(list[0]), "city=Bern,zip=3000");
  EXPECT_EQ(list[2].num_properties, 0);
  // The array pointers lie inside the list's own block, so they have to be released before the
  // list is.
  for (int i = 0; i < count; ++i) release(list[i]);
  std::free(list);
  for (const char* where : {"where category <> 'roads'", "category <> 'roads'"}) {
    ASSERT_EQ(DB_locator_get_info_list(instance, where, &list, &count), 0) << where;
    ASSERT_EQ(count, 2) << where;
    EXPECT_EQ(list[0].id, 2);
    EXPECT_EQ(list[1].id, 3);
    for (int i = 0; i < count; ++i) release(list[i]);
    std::free(list);
  }
  // A name that is taken is refused with the system's code.
  EXPECT_EQ(write(make(4, "parcels", "x"), {}, {}, {}), -276);
}

TEST_F(Locators, UpdateReplacesPropertiesOnlyAfterTheProcedureAccepts) {
  ASSERT_EQ(write(make(1, "parcels"), {10, 11}, {"a", "b"}, {"1", "2"}), 0);
  // This locator holds the name that the first update asks for, and its record 12 must survive the
  // changes to locator 1.
  ASSERT_EQ(write(make(2, "roads"), {12}, {"c"}, {"3"}), 0);
  // Refused (the new name is taken): the properties stay.
  EXPECT_EQ(write(make(1, "roads"), {20}, {"x"}, {"9"}, true), -276);
  locator l{};
  ASSERT_EQ(DB_locator_get_info_by_id(instance, 1, &l), 0);
  EXPECT_EQ(props(l), "a=1,b=2");
  release(l);
  // Accepted, renamed: the new properties replace the old ones.
  EXPECT_EQ(write(make(1, "parcels2"), {21, 22}, {"x", "y"}, {"8", "9"}, true), 0) << xerr().second_text;
  ASSERT_EQ(DB_locator_get_info_by_id(instance, 1, &l), 0);
  EXPECT_STREQ(l.name, "parcels2");
  EXPECT_EQ(props(l), "x=8,y=9");
  release(l);
  // Records 10 and 11 were replaced, 20 from the refused update was never kept, and 12 belongs to
  // locator 2.
  EXPECT_EQ(sql("SELECT string_agg(record_id::text, ',' ORDER BY record_id) FROM gvb.metadata"), "12,21,22");
  // An empty list leaves none.
  EXPECT_EQ(write(make(1, "parcels2"), {}, {}, {}, true), 0);
  EXPECT_EQ(sql("SELECT string_agg(record_id::text, ',' ORDER BY record_id) FROM gvb.metadata"), "12");
}

TEST_F(Locators, DeleteReturnsTheTablesLeftWithoutALocator) {
  ASSERT_EQ(write(make(1, "parcels"), {10}, {"a"}, {"1"}), 0);
  // A table refers to a locator through a metadata row whose prop_value is the locator's id as
  // text. ROADS names locator 1 alone, while RIVERS names 1 and 7, so deleting locator 1 should
  // report just registration 1.
  sql("INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, object_flags, "
      "registration_date) VALUES (1, 'DB', 'JOE', 'ROADS', 0, 0), (2, 'DB', 'JOE', 'RIVERS', 0, 0);"
      "INSERT INTO gvb.metadata (record_id, object_name, object_owner, object_type, class_name, property, prop_value, "
      "creation_date) VALUES (50, 'ROADS', 'JOE', 1, 'GVB internal', 'Locator ID', '1', now()), "
      "(51, 'RIVERS', 'JOE', 1, 'GVB internal', 'Locator ID', '1', now()), "
      "(52, 'RIVERS', 'JOE', 1, 'GVB internal', 'Locator ID', '7', now())");
  int* ids = nullptr;
  int count = 0;
  ASSERT_EQ(DB_sp_gvblocators_def_delete(instance, 1, &ids, &count), 0) << xerr().message;
  ASSERT_EQ(count, 1);
  EXPECT_EQ(ids[0], 1);
  std::free(ids);
  // Record 10, the locator's own property, and the references 50 and 51 go with locator 1; 52
  // stays because it names locator 7.
  EXPECT_EQ(sql("SELECT string_agg(record_id::text, ',' ORDER BY record_id) FROM gvb.metadata"), "52");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.locators"), "0");
  // Starting at -1 keeps an output that was not set from passing as 0. RIVERS now has just its
  // reference to 7, so another locator remains when 1 is asked about and none when 7 is.
  int alone = -1;
  EXPECT_EQ(db_table_has_no_other_locator("RIVERS", "JOE", 1, &alone), 0);
  EXPECT_EQ(alone, 0);
  EXPECT_EQ(db_table_has_no_other_locator("RIVERS", "JOE", 7, &alone), 0);
  EXPECT_EQ(alone, 1);
}

}  // namespace
