// Tables, registrations and layers through the client API against a real server thread (direct
// connection) on the private cluster: made, described, listed, altered, read back and dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/core/direct_fixture.h"
#include <gvb81.h>

namespace {

using client_test::DirectInstance;

GV_COLUMN_DEF column(const char* name, int32_t type, int32_t size = 0) {
  GV_COLUMN_DEF d{};
  std::strncpy(d.name, name, sizeof d.name - 1);
  d.column_type = type;
  d.size = size;
  d.nullable = 1;
  d.rowid_type = 3;
  return d;
}

std::vector<std::string> column_names(GV_CONNECTION* c, const char* table) {
  int16_t count = 0;
  GV_COLUMN_DEF* definitions = nullptr;
  EXPECT_EQ(GV_table_describe(c, table, &count, &definitions), 0);
  std::vector<std::string> names;
  for (int16_t i = 0; i < count; ++i) names.emplace_back(definitions[i].name);
  GV_table_free_descriptions(definitions);
  return names;
}
// The tables the user may select: each name comes qualified, in a list of its own.
int32_t selectable_tables(GV_CONNECTION* c) {
  int32_t count = 0;
  char** names = nullptr;
  EXPECT_EQ(GV_table_list(c, 2, &count, &names), 0);
  for (int32_t i = 0; i < count; ++i) EXPECT_NE(std::strchr(names[i], '.'), nullptr) << names[i];
  GV_table_free_list(count, names);
  return count;
}

// Storage for the objects a test makes.
constexpr const char* kDefaultStorage = "INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_STORAGE', '')";

// Tables and registrations on a direct connection.
class ClientTables : public DirectInstance {
 protected:
  void SetUp() override {
    DirectInstance::SetUp();
    if (HasFatalFailure()) return;
    sql(kDefaultStorage);
  }
  GV_CONNECTION* connect() {
    GV_ERROR error;
    GV_CONNECTION* c = nullptr;
    EXPECT_EQ(GV_connection_create(nullptr, direct().c_str(), nullptr, admin_user().c_str(), password().c_str(),
                                   &error, &c),
              0)
        << error.error_text << " " << error.dbms_text;
    return c;
  }
};

TEST_F(ClientTables, ATableIsMadeDescribedListedAlteredEmptiedAndDropped) {
  GV_CONNECTION* c = connect();
  ASSERT_NE(c, nullptr);
  const GV_COLUMN_DEF columns[] = {column("OBJECTID", 2), column("NAME", 5, 40), column("AREA", 4)};
  ASSERT_EQ(GV_table_create(c, "PARCELS", 3, columns, nullptr), 0);
  EXPECT_EQ(column_names(c, "PARCELS"), (std::vector<std::string>{"OBJECTID", "NAME", "AREA"}));
  int16_t count = 0;
  GV_COLUMN_DEF* definitions = nullptr;
  ASSERT_EQ(GV_table_describe(c, "PARCELS", &count, &definitions), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(definitions[1].column_type, 5);
  EXPECT_EQ(definitions[1].size, 40);
  EXPECT_EQ(definitions[2].column_type, 4);
  GV_table_free_descriptions(definitions);
  EXPECT_GT(selectable_tables(c), 0);
  const GV_COLUMN_DEF zone = column("ZONE", 1);
  ASSERT_EQ(GV_table_add_column(c, "PARCELS", &zone), 0);
  EXPECT_EQ(column_names(c, "PARCELS").back(), "ZONE");
  int32_t privileges = 0;
  ASSERT_EQ(GV_table_get_permissions(c, "PARCELS", &privileges), 0);
  EXPECT_EQ(privileges & 2, 2) << "the owner may select";
  ASSERT_EQ(GV_table_create_index(c, "PARCELS", "NAME", 0, 1, "PARCELS_NAME_IX", nullptr), 0);
  GV_INDEX_DEF* indexes = nullptr;
  int16_t index_count = 0;
  ASSERT_EQ(GV_table_describe_indexes(c, "PARCELS", &index_count, &indexes), 0);
  bool found = false;
  for (int16_t i = 0; i < index_count; ++i) found = found || std::string(indexes[i].name) == "PARCELS_NAME_IX";
  EXPECT_TRUE(found);
  GV_table_free_index_descriptions(index_count, indexes);
  ASSERT_EQ(GV_table_delete_index(c, "PARCELS", "PARCELS_NAME_IX"), 0);
  sql("INSERT INTO gvb.parcels (objectid) VALUES (1)");
  ASSERT_EQ(GV_table_truncate(c, "PARCELS"), 0);
  EXPECT_EQ(column_names(c, "PARCELS").size(), 4u) << "an emptied table stays";
  ASSERT_EQ(GV_table_delete(c, "PARCELS"), 0);
  EXPECT_EQ(GV_table_describe(c, "PARCELS", &count, &definitions), -37);
  GV_connection_free(c);
}

TEST_F(ClientTables, ARegistrationIsMadeReadAlteredListedAndRemoved) {
  GV_CONNECTION* c = connect();
  ASSERT_NE(c, nullptr);
  const GV_COLUMN_DEF columns[] = {column("OBJECTID", 2), column("NAME", 5, 40)};
  ASSERT_EQ(GV_table_create(c, "OWNERS", 2, columns, nullptr), 0);
  GV_REGINFO* read = nullptr;
  ASSERT_EQ(GV_reginfo_create(&read), 0);
  ASSERT_EQ(GV_registration_get_info(c, "OWNERS", read), 0) << "a new table is registered";
  int32_t id = 0, type = 0;
  char text[300];
  ASSERT_EQ(GV_reginfo_get_id(read, &id), 0);
  EXPECT_GT(id, 0);
  ASSERT_EQ(GV_reginfo_get_table_name(read, text), 0);
  EXPECT_TRUE(std::string(text).ends_with(".GVB.OWNERS")) << text << ": database, owner and table";
  ASSERT_EQ(GV_reginfo_set_description(read, "owners of parcels"), 0);
  ASSERT_EQ(GV_registration_alter(c, read), 0);
  GV_REGINFO* info = nullptr;
  ASSERT_EQ(GV_reginfo_create(&info), 0);
  ASSERT_EQ(GV_registration_get_info_by_id(c, id, info), 0);
  ASSERT_EQ(GV_reginfo_get_description(info, text), 0);
  EXPECT_STREQ(text, "owners of parcels");
  GV_REGINFO** list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(GV_registration_get_info_list(c, &list, &count), 0);
  bool found = false;
  for (int32_t i = 0; i < count; ++i) {
    int32_t listed_id = 0;
    ASSERT_EQ(GV_reginfo_get_id(list[i], &listed_id), 0) << "every listed record is a live description";
    found = found || listed_id == id;
  }
  EXPECT_TRUE(found);
  GV_registration_free_info_list(count, list);
  ASSERT_EQ(GV_registration_delete(c, "OWNERS"), 0);
  EXPECT_EQ(GV_registration_get_info(c, "OWNERS", read), -220);
  GV_REGINFO* fresh = nullptr;
  ASSERT_EQ(GV_reginfo_create(&fresh), 0);
  ASSERT_EQ(GV_reginfo_set_table_name(fresh, "OWNERS"), 0);
  ASSERT_EQ(GV_reginfo_set_rowid_column(fresh, "OBJECTID", 2), 0);
  ASSERT_EQ(GV_registration_create(c, fresh), 0);
  ASSERT_EQ(GV_registration_get_info(c, "OWNERS", read), 0);
  ASSERT_EQ(GV_reginfo_get_rowid_column(read, text, &type), 0);
  EXPECT_STREQ(text, "OBJECTID");
  EXPECT_EQ(type, 2) << "row ids the user keeps";
  GV_reginfo_free(fresh);
  GV_reginfo_free(info);
  GV_reginfo_free(read);
  GV_connection_free(c);
}

}  // namespace
