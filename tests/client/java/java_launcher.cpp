// Runs one JUnit 4 test class of the Java binding (named by GVB_JAVA_TEST_CLASS) in a JVM under
// -Xcheck:jni, against a new instance with its listener on the test cluster and a fixture layer
// made through the C client (JAVA_FIXTURE.SHAPE, points and lines, no rows) and a table of three
// numbers (JAVA_NUMBERS). The connection
// facts reach the JVM in its environment (the password never on a command line). The test fails
// unless the JVM exits 0 within its time and printed no JNI check warning.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/listener/listener_fixture.h"
#include "include/gvb81.h"

namespace {

constexpr int kJvmSeconds = 600;
constexpr const char* kFixtureTable = "JAVA_FIXTURE";
constexpr const char* kNumbersTable = "JAVA_NUMBERS";  // ID, VAL: (1, 1.0), (2, 2.0), (3, 6.0)

class JavaBinding : public listener_test::ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    if (HasFatalFailure()) return;
    sql("INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_STORAGE', '')");
    make_user_schema();
    start();
    if (HasFatalFailure()) return;
    make_fixture_layer();
  }

  // The fixture layer: a table with an integer column and a layer on its column SHAPE in a local
  // reference (origin -100, -100, 1,000 units), envelope 0, 0 to 100, 100.
  void make_fixture_layer() {
    GV_ERROR error{};
    GV_CONNECTION* c = nullptr;
    ASSERT_EQ(GV_connection_create("127.0.0.1", ("port:" + std::to_string(port)).c_str(), database.c_str(), "gvb",
                                   password().c_str(), &error, &c),
              0)
        << error.error_text << " " << error.dbms_text << "\n" << errlog();
    int rc = GV_table_create(c, kFixtureTable, 1, columns({{"ID", 2}}).data(), nullptr);
    if (rc == 0) rc = GV_table_create(c, kNumbersTable, 2, columns({{"ID", 2}, {"VAL", 4}}).data(), nullptr);
    GV_COORDREF* reference = nullptr;
    GV_LAYERINFO* layer = nullptr;
    const GV_ENVELOPE extent{0, 0, 100, 100};
    if (rc == 0) rc = GV_coordref_create(&reference);
    if (rc == 0) rc = GV_coordref_set_xy(reference, -100, -100, 1000);
    if (rc == 0) rc = GV_coordref_set_by_description(reference, "LOCAL_CS[\"java\"]");
    if (rc == 0) rc = GV_layerinfo_create(reference, &layer);
    if (rc == 0) rc = GV_layerinfo_set_spatial_column(layer, kFixtureTable, "SHAPE");
    if (rc == 0) rc = GV_layerinfo_set_shape_types(layer, 0x1 | 0x2 | 0x4 | 0x8);
    if (rc == 0) rc = GV_layerinfo_set_grid_sizes(layer, 10, 0, 0);
    if (rc == 0) rc = GV_layerinfo_set_envelope(layer, &extent);
    if (rc == 0) rc = GV_layer_create(c, layer, 0, 0);
    GV_layerinfo_free(layer);
    GV_coordref_free(reference);
    GV_connection_free(c);
    ASSERT_EQ(rc, 0) << errlog();
    sql(std::string("INSERT INTO gvb.") + kNumbersTable + " VALUES (1, 1.0), (2, 2.0), (3, 6.0)");
  }

  static std::vector<GV_COLUMN_DEF> columns(std::initializer_list<std::pair<const char*, int32_t>> names_and_types) {
    std::vector<GV_COLUMN_DEF> defs;
    for (const auto& [name, type] : names_and_types) {
      GV_COLUMN_DEF d{};
      std::snprintf(d.name, sizeof d.name, "%s", name);
      d.column_type = type;
      d.nullable = 1;
      d.rowid_type = 3;
      defs.push_back(d);
    }
    return defs;
  }
  void TearDown() override {
    stop();
    drop_user_schema();
    ListenerTest::TearDown();
  }

  // Starts the JVM with its output in a file of the home; the process id.
  pid_t spawn_jvm(const std::string& test_class, const std::string& output) {
    std::vector<std::string> words{GVB_JAVA_PROGRAM, "-Xcheck:jni", "-Djava.library.path=" GVB_JAVA_LIBRARY_DIR,
                                   "-cp", GVB_JAVA_CLASSPATH, "org.junit.runner.JUnitCore", test_class};
    std::vector<std::string> env_words;
    for (char** e = environ; *e != nullptr; ++e) env_words.emplace_back(*e);
    for (const std::string& e :
         {std::string("GVB_TEST_SERVER=127.0.0.1"), "GVB_TEST_INSTANCE=port:" + std::to_string(port), "GVB_TEST_DATABASE=" + database,
          std::string("GVB_TEST_USER=gvb"), "GVBPASSWORD=" + password(), "GVB_TEST_PLAIN_USER=" + user_role(),
          "GVB_TEST_PLAIN_PASSWORD=pw-" + user_role(), "GVBHOME=" + home.root(),
          std::string("GVB_TEST_LAYER_TABLE=") + kFixtureTable, std::string("GVB_TEST_LAYER_COLUMN=SHAPE"),
          std::string("GVB_TEST_NUMBERS_TABLE=") + kNumbersTable})
      env_words.push_back(e);
    const pid_t child = listener_test::spawn_logged(std::move(words), std::move(env_words), output, false);
    EXPECT_GT(child, 0);
    return child;
  }
};

TEST_F(JavaBinding, TheJUnitClassPassesWithoutJniWarnings) {
  const std::string test_class = svrsys_test::env("GVB_JAVA_TEST_CLASS");
  ASSERT_FALSE(test_class.empty()) << "GVB_JAVA_TEST_CLASS names the JUnit class";
  const std::string output = home.root() + "/java.out";
  const pid_t jvm = spawn_jvm(test_class, output);
  ASSERT_GT(jvm, 0);
  int rc = wait_exit(jvm, kJvmSeconds);
  if (rc == -1) {
    kill(jvm, SIGKILL);
    wait_exit(jvm);
  }
  const std::string printed = listener_test::read_file(output);
  EXPECT_EQ(rc, 0) << (rc == -1 ? "the JVM did not end in time\n" : "") << printed << "\n" << errlog();
  for (const char* warning : {"WARNING in native method", "WARNING: JNI", "FATAL ERROR in native method"})
    EXPECT_EQ(printed.find(warning), std::string::npos) << printed;
}

}  // namespace
