// Locators through the stream plug-in "dovive" of the instance's ssa folder, over a direct
// connection to a real server on the private cluster: a locator of each type created, its output
// described, a table located and the locator deleted, with what the plug-in was handed; the
// same calls without the plug-in; and the checks a locator record passes before it is sent.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/direct_fixture.h"
#include "system/gvb_query_records.h"
#include <gvb81.h>

namespace {

class LocatorPlugIn : public client_test::DirectInstance {
 protected:
  GV_CONNECTION* c = nullptr;

  void SetUp() override {
    DirectInstance::SetUp();
    if (HasFatalFailure()) return;
    // The plug-in host's internal connection comes from the home's client library.
    std::filesystem::create_symlink(GVB_CLIENT_LIBRARY, home.root() + "/bin/libgvb81.so");
    std::filesystem::create_directories(home.root() + "/ssa");
    GV_ERROR error{};
    ASSERT_EQ(GV_connection_create(nullptr, direct().c_str(), nullptr, admin_user().c_str(), password().c_str(),
                                   &error, &c),
              0)
        << error.error_text << " " << error.dbms_text;
  }
  void TearDown() override {
    if (c) GV_connection_free(c);
    DirectInstance::TearDown();
  }
  void install_plugin() {
    std::filesystem::copy_file(GVB_LOCATOR_PLUGIN, home.root() + "/ssa/dovive.so");
  }
  // The calls the plug-in was handed since the last look, one line each.
  std::vector<std::string> plugin_calls() {
    const std::string path = home.root() + "/ssa/dovive.log";
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(path);
    return lines;
  }

  GV_LOCATORINFO* locator(const char* name, int32_t type, const char* zone = "abc") {
    GV_LOCATORINFO* l = nullptr;
    EXPECT_EQ(GV_locatorinfo_create(&l), 0);
    EXPECT_EQ(GV_locatorinfo_set_name(l, name), 0);
    EXPECT_EQ(GV_locatorinfo_set_category(l, "ADDRESS"), 0);
    EXPECT_EQ(GV_locatorinfo_set_type(l, type), 0);
    char* names[2] = {const_cast<char*>("ZONE"), const_cast<char*>("CITY")};
    char* values[2] = {const_cast<char*>(zone), const_cast<char*>("Bern")};
    EXPECT_EQ(GV_locatorinfo_set_property_values(l, 2, names, values), 0);
    return l;
  }
  bool exists(const char* name) {
    GV_LOCATORINFO* read = nullptr;
    EXPECT_EQ(GV_locatorinfo_create(&read), 0);
    const int rc = GV_locator_get_info(c, name, read);
    GV_locatorinfo_free(read);
    return rc == 0;
  }
  // The located rows of a stream: "id:address" each.
  static std::vector<std::string> rows_of(GV_STREAM* s) {
    std::vector<std::string> rows;
    while (GV_stream_fetch(s) == 0) {
      int32_t id = 0;
      char address[80] = {};
      EXPECT_EQ(GV_stream_get_integer(s, 1, &id), 0);
      EXPECT_EQ(GV_stream_get_string(s, 2, address), 0);
      rows.push_back(std::to_string(id) + ":" + address);
    }
    return rows;
  }
};

const std::string kProperties = "ZONE=03\"abc\";CITY=04\"Bern\";";

// Types 1 and 2 are validated by the plug-in at creation (operation 0) and deletion (operation
// 1), with the property string and the owner-qualified name; type 0 never reaches it. The
// output is described and a table located through it on the caller's stream.
TEST_F(LocatorPlugIn, EachTypeIsCreatedDescribedLocatedAndDeletedThroughThePlugIn) {
  install_plugin();
  for (int32_t type : {0, 1, 2}) {
    SCOPED_TRACE("type " + std::to_string(type));
    const std::string name = "STREETS" + std::to_string(type);
    GV_LOCATORINFO* l = locator(name.c_str(), type);
    ASSERT_EQ(GV_locator_create(c, l), 0);
    EXPECT_TRUE(exists(name.c_str()));
    const std::vector<std::string> validation =
        type == 0 ? std::vector<std::string>{} : std::vector<std::string>{"5|" + kProperties + "|0|GVB." + name};
    EXPECT_EQ(plugin_calls(), validation);

    int16_t count = -1;
    GV_COLUMN_DEF* columns = nullptr;
    ASSERT_EQ(GV_locator_describe_output(c, l, &count, &columns), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(columns[0].name, "ID");
    EXPECT_EQ(columns[0].column_type, GV_COLUMN_INTEGER);
    EXPECT_STREQ(columns[1].name, "ADDRESS");
    EXPECT_EQ(columns[1].column_type, GV_COLUMN_STRING);
    GV_locator_free_descriptions(columns);
    EXPECT_EQ(plugin_calls(), (std::vector<std::string>{"1|" + kProperties + "|"}));

    GV_STREAM* s = nullptr;
    ASSERT_EQ(GV_stream_create(c, &s), 0);
    ASSERT_EQ(GV_stream_locate_table(s, "Bundesplatz 3", "3003", l), 0);
    EXPECT_EQ(rows_of(s), (std::vector<std::string>{"1:Bundesplatz 3", "2:3003"}));
    EXPECT_EQ(GV_stream_free(s), 0);
    EXPECT_EQ(plugin_calls(), (std::vector<std::string>{"2|" + kProperties + "|Bundesplatz 3|3003"}));

    ASSERT_EQ(GV_locator_delete(c, name.c_str()), 0);
    EXPECT_FALSE(exists(name.c_str()));
    const std::vector<std::string> deletion =
        type == 0 ? std::vector<std::string>{} : std::vector<std::string>{"5|" + kProperties + "|1|GVB." + name};
    EXPECT_EQ(plugin_calls(), deletion);
    GV_locatorinfo_free(l);
  }
}

// A locator the plug-in refuses is not created: -271, the plug-in's own text in the record.
TEST_F(LocatorPlugIn, ALocatorThePlugInRefusesIsNotCreated) {
  install_plugin();
  GV_LOCATORINFO* l = locator("REFUSED", 1);
  char* names[1] = {const_cast<char*>("REFUSE")};
  char* values[1] = {const_cast<char*>("yes")};
  ASSERT_EQ(GV_locatorinfo_set_property_values(l, 1, names, values), 0);
  EXPECT_EQ(GV_locator_create(c, l), -271);
  GV_ERROR error{};
  ASSERT_EQ(GV_connection_get_ext_error(c, &error), 0);
  EXPECT_EQ(error.error_code, -271);
  EXPECT_NE(std::string(error.dbms_text).find("the test plug-in refuses this locator"), std::string::npos)
      << error.dbms_text;
  EXPECT_FALSE(exists("REFUSED"));
  GV_locatorinfo_free(l);
}

// Without the plug-in: types 1 and 2 are neither created nor described (-271, the host's reason
// as DBMS text), locating answers what the host answers for a missing plug-in, and a locator of
// type 0 lives its whole life.
TEST_F(LocatorPlugIn, WithoutThePlugInOnlyTemplatesLive) {
  GV_STREAM* probe = nullptr;
  ASSERT_EQ(GV_stream_create(c, &probe), 0);
  const int missing = GV_stream_invoke_ssa(probe, 1, 0, nullptr, nullptr, "dovive");
  EXPECT_LT(missing, 0);
  EXPECT_EQ(GV_stream_free(probe), 0);

  for (int32_t type : {1, 2}) {
    SCOPED_TRACE("type " + std::to_string(type));
    GV_LOCATORINFO* l = locator("STREETS", type);
    EXPECT_EQ(GV_locator_create(c, l), -271);
    GV_ERROR error{};
    ASSERT_EQ(GV_connection_get_ext_error(c, &error), 0);
    EXPECT_EQ(error.error_code, -271);
    EXPECT_NE(std::string(error.dbms_text).find("dovive"), std::string::npos) << error.dbms_text;
    EXPECT_FALSE(exists("STREETS"));
    int16_t count = -1;
    GV_COLUMN_DEF* columns = nullptr;
    EXPECT_EQ(GV_locator_describe_output(c, l, &count, &columns), -271);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(columns, nullptr);
    GV_STREAM* s = nullptr;
    ASSERT_EQ(GV_stream_create(c, &s), 0);
    EXPECT_EQ(GV_stream_locate_table(s, "Bundesplatz 3", "3003", l), missing);
    EXPECT_EQ(GV_stream_free(s), 0);
    GV_locatorinfo_free(l);
  }
  GV_LOCATORINFO* kept = locator("TEMPLATE", 0);
  ASSERT_EQ(GV_locator_create(c, kept), 0);
  ASSERT_EQ(GV_locator_delete(c, "TEMPLATE"), 0);
  EXPECT_FALSE(exists("TEMPLATE"));
  GV_locatorinfo_free(kept);
}

// What a record must hold before any locator call sends it.
TEST(LocatorRecord, TheVerificationAnswersTheFirstFault) {
  char name[] = "ZONE", empty[] = "", value[] = "abc";
  char* names[] = {name};
  char* no_names[] = {empty};
  char* values[] = {value};
  char* no_values[] = {nullptr};
  struct Case {
    const char* what;
    const char* name;
    const char* category;
    int32_t type;
    int32_t properties;
    char** property_names;
    char** property_values;
    int want;
  } cases[] = {
      {"whole", "STREETS", "ADDRESS", 2, 1, names, values, 0},
      {"no name", "", "ADDRESS", 1, 0, nullptr, nullptr, -274},
      {"no category", "STREETS", "", 1, 0, nullptr, nullptr, -273},
      {"type 3", "STREETS", "ADDRESS", 3, 0, nullptr, nullptr, -277},
      {"type -1", "STREETS", "ADDRESS", -1, 0, nullptr, nullptr, -277},
      {"a property without a name", "STREETS", "ADDRESS", 0, 1, no_names, values, -66},
      {"a property without a value", "STREETS", "ADDRESS", 0, 1, names, no_values, -66},
      {"a count without arrays", "STREETS", "ADDRESS", 0, 1, nullptr, nullptr, -66},
  };
  for (const Case& k : cases) {
    GV_LOCATORINFO r{};
    std::memcpy(r.tag, "LoC", 4);
    std::snprintf(r.name, sizeof r.name, "%s", k.name);
    std::snprintf(r.category, sizeof r.category, "%s", k.category);
    r.type = k.type;
    r.num_properties = k.properties;
    r.property_names = k.property_names;
    r.property_values = k.property_values;
    EXPECT_EQ(GVS_verify_locator(&r), k.want) << k.what;
  }
  EXPECT_EQ(GVS_verify_locator(nullptr), -65);
}

}  // namespace
