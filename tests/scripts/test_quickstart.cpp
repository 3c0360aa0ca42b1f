// The README's run command on a temporary folder: a new instance with its cluster and listener,
// the road program built against the installed library writing, querying and editing features;
// run again, it keeps the instance and checks it. Listener and cluster end with each run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/core/installed_prefix.h"

namespace {

using client_test::run;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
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
  // A port the system hands out as free for the listener.
  const std::string free_port =
      "$(python3 -c 'import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])')";
  const std::string command = "GVB_BUILD_DIR='" + build + "' GVB_QUICKSTART_BUILT=1 GVB_QUICKSTART_PORT=" + free_port +
                              " timeout 300 '" + source + "/scripts/quickstart' '" + folder + "'";
  std::string first, second;
  const int made = run(command, &first);
  EXPECT_EQ(made, 0) << first;
  EXPECT_NE(first.find("written 3000 of 3000 features"), std::string::npos) << first;
  EXPECT_NE(first.find("the road checks out"), std::string::npos) << first;
  EXPECT_FALSE(listener_runs(folder)) << "the listener ends with the run";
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

}  // namespace
