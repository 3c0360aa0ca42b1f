// The README's run command on a temporary folder: a new instance with its cluster and listener,
// the road program built against the installed library writing, querying and editing features
// through the listener it names as the listener announces itself; run again, it keeps the
// instance and checks it. Listener and cluster end with each run. A new user's run prints no
// warnings, and a second folder's instance runs beside the first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "client/core/installed_prefix.h"
#include "server/listener/listener_port.h"

namespace {

using client_test::run;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The lines of a run's output that warn or complain.
std::string warnings(const std::string& output) {
  std::istringstream lines(output);
  std::string found;
  const std::regex noise("warn|could not|not found|permission denied|does not exist", std::regex::icase);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, noise)) found += line + "\n";
  return found;
}

bool listener_runs(const std::string& folder) {
  std::string output;
  return run("kill -0 $(cat '" + folder + "/home/etc/hubctl.pid' 2>/dev/null) 2>/dev/null", &output) == 0;
}

TEST(QuickStart, MakesAnInstanceDrivesTheClientRoadAndChecksItAgainWhenRunAgain) {
  const std::string source = env("GVB_SOURCE_DIR"), build = env("GVB_BUILD_DIR");
  ASSERT_FALSE(source.empty() || build.empty()) << "run through the test command";
  char pattern[] = "/tmp/gvb-quickstart.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  std::filesystem::permissions(folder, std::filesystem::perms::all);  // the cluster's user works inside
  const std::string command = "GVB_BUILD_DIR='" + build + "' GVB_QUICKSTART_BUILT=1 GVB_QUICKSTART_PORT=" +
                              std::to_string(free_port()) +
                              " timeout 300 '" + source + "/scripts/quickstart' '" + folder + "'";
  std::string first, second;
  const int made = run(command, &first);
  EXPECT_EQ(made, 0) << first;
  EXPECT_NE(first.find("written 3000 of 3000 features"), std::string::npos) << first;
  EXPECT_NE(first.find("the road checks out"), std::string::npos) << first;
  EXPECT_EQ(warnings(first), "") << first;
  // The client names the instance as the listener announced it.
  std::smatch announced;
  if (std::regex_search(first, announced, std::regex("serves instance (\\S+) ")))
    EXPECT_NE(first.find("connected to 127.0.0.1 " + announced[1].str() + "\n"), std::string::npos) << first;
  else
    ADD_FAILURE() << "the listener announces no instance\n" << first;
  EXPECT_FALSE(listener_runs(folder)) << "the listener ends with the run";
  // Every parameter is written, so the listener defaults none, and its start logs no error.
  std::string errlog;
  run("cat '" + folder + "/home/etc/gvb.errlog'", &errlog);
  EXPECT_EQ(warnings(errlog), "") << errlog;
  EXPECT_EQ(errlog.find("Error"), std::string::npos) << errlog;
  if (made == 0) {
    EXPECT_EQ(run(command, &second), 0) << second;
    EXPECT_NE(second.find("the instance checks out"), std::string::npos) << second;
  }
  // The instance's administrator is no superuser; the superuser's password is in the cluster
  // folder alone, never in the instance home nor in what the run prints.
  std::string role;
  EXPECT_EQ(run("eval \"$('" + source + "/scripts/pgcluster' start '" + folder + "/cluster')\" && PGPASSWORD=$GVB_ADMIN_PASSWORD "
                "psql -X -At -d gvb -c \"SELECT rolname || ' ' || rolsuper::text FROM pg_roles WHERE rolname = "
                "current_user\"",
                &role),
            0)
      << role;
  EXPECT_NE(role.find("gvb false"), std::string::npos) << role;
  std::string super_password;
  std::getline(std::ifstream(folder + "/cluster/super.password"), super_password);
  EXPECT_FALSE(super_password.empty());
  EXPECT_EQ(first.find(super_password), std::string::npos);
  EXPECT_EQ(second.find(super_password), std::string::npos);
  std::string found;
  EXPECT_EQ(run("grep -rlF -e \"$(cat '" + folder + "/cluster/super.password')\" '" + folder + "/home'", &found), 1)
      << found;
  std::string ignored;
  run("'" + source + "/scripts/pgcluster' stop '" + folder + "/cluster'", &ignored);
  std::filesystem::remove_all(folder);
}

// Each folder's instance has a name of its own: while the first folder's listener runs, a second
// folder's quick start (on another port) starts its own listener and drives its road.
TEST(QuickStart, ASecondFoldersInstanceRunsBesideTheFirst) {
  const std::string source = env("GVB_SOURCE_DIR"), build = env("GVB_BUILD_DIR");
  ASSERT_FALSE(source.empty() || build.empty()) << "run through the test command";
  char pattern[] = "/tmp/gvb-quickstart.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string parent = pattern, one = parent + "/one", two = parent + "/two";
  std::filesystem::permissions(parent, std::filesystem::perms::all);
  // Listener and clusters stop and the folders go on every way out of the test.
  struct CleanUp {
    std::string source, one, two, parent;
    ~CleanUp() {
      std::string ignored;
      run("timeout 120 '" + source + "/scripts/listener' stop '" + one + "'", &ignored);
      for (const std::string& folder : {one, two})
        run("'" + source + "/scripts/pgcluster' stop '" + folder + "/cluster'", &ignored);
      std::filesystem::remove_all(parent);
    }
  } clean_up{source, one, two, parent};
  auto quickstart = [&](const std::string& folder, std::string* output) {
    return run("GVB_BUILD_DIR='" + build + "' GVB_QUICKSTART_BUILT=1 GVB_QUICKSTART_PORT=" +
                   std::to_string(free_port()) + " timeout 300 '" + source + "/scripts/quickstart' '" + folder + "'",
               output);
  };
  std::string first, started, second;
  ASSERT_EQ(quickstart(one, &first), 0) << first;
  ASSERT_EQ(run("GVB_BUILD_DIR='" + build + "' timeout 120 '" + source + "/scripts/listener' start '" + one + "'",
                &started),
            0)
      << started;
  EXPECT_EQ(quickstart(two, &second), 0) << second;
  EXPECT_NE(second.find("the road checks out"), std::string::npos) << second;
  EXPECT_TRUE(listener_runs(one)) << "the first folder's listener runs on";
  // A program of one's own reaches the running listener's cluster as the README shows.
  std::string exports;
  EXPECT_EQ(run("eval \"$('" + source + "/scripts/pgcluster' start '" + one + "/cluster')\" && "
                "PGPASSWORD=$GVB_ADMIN_PASSWORD psql -X -At -d gvb -c 'SELECT 1'",
                &exports),
            0)
      << exports;
  EXPECT_EQ(warnings(exports), "") << exports;
}

}  // namespace
