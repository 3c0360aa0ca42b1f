// The client road end to end, as a user meets it: the build installed into a prefix, the road
// program (client/examples/road.c) compiled against the installed header alone with pkg-config,
// and run against a new instance with its listener started: it makes a layer with annotation
// over a direct connection, writes 100,000 features in buffered mode through the listener over
// TCP, checks every row of an envelope and a relation query, edits in a child state and reads
// both states, commits, reconnects and reads again; a second run finds the layer and checks it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/core/installed_prefix.h"
#include "server/listener/listener_fixture.h"

namespace {

constexpr int kFeatures = 100000;
constexpr int kRunSeconds = 600;  // the program's bound; the run takes well under it

class RoadAcceptance : public listener_test::ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    if (HasFatalFailure()) return;
    sql("INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_STORAGE', '')");
    std::filesystem::copy_file(GVB_SERVER_LIBRARY, home.root() + "/bin/libtendrdb281.so",
                               std::filesystem::copy_options::overwrite_existing);
    start();
  }
};

TEST_F(RoadAcceptance, TheInstalledRoadProgramWritesQueriesEditsAndReadsBack) {
  const std::string source = svrsys_test::env("GVB_SOURCE_DIR"), build = svrsys_test::env("GVB_BUILD_DIR");
  ASSERT_FALSE(source.empty() || build.empty()) << "run through the test command";
  const std::string work = home.root() + "/road";
  std::filesystem::create_directories(work);
  std::filesystem::copy_file(source + "/client/examples/road.c", work + "/road.c");
  const client_test::InstalledPrefix prefix(work);
  std::string output;
  ASSERT_EQ(prefix.install(build, &output), 0) << output;
  ASSERT_EQ(prefix.compile("road.c", "road", &output), 0) << output;

  // The password reaches the program in its environment, never on a command line.
  setenv("GVBPASSWORD", password().c_str(), 1);
  const std::string command = "GVBHOME='" + home.root() + "' GVBUSER=gvb timeout " + std::to_string(kRunSeconds) +
                              " ./road " + std::to_string(kFeatures) + " " + database + " gvb:db2:" + database +
                              " 127.0.0.1 port:" + std::to_string(port);
  output.clear();
  ASSERT_EQ(prefix.run_here(command, &output), 0) << output << "\n" << errlog();
  for (const char* step : {"made layer ROAD_POINTS.SHAPE", "written 100000 of 100000 features", "whole layer: 100000 rows", "envelope query: ",
                           "relation query", "edited (moved) features 1 to 500 in child state", "reconnected",
                           "the road checks out"})
    EXPECT_NE(output.find(step), std::string::npos) << step << "\n" << output;

  output.clear();
  ASSERT_EQ(prefix.run_here(command, &output), 0) << output << "\n" << errlog();
  EXPECT_NE(output.find("the instance checks out"), std::string::npos) << output;
}

}  // namespace
