// The README's program, built from an installed prefix with pkg-config as the README shows,
// connects directly to an instance and prints the server's release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "client/core/direct_fixture.h"
#include "client/core/installed_prefix.h"

namespace {

using client_test::DirectInstance;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class InstalledProgram : public DirectInstance {};

TEST_F(InstalledProgram, TheReadmeProgramBuildsFromAnInstalledPrefixAndPrintsTheRelease) {
  const std::string source = svrsys_test::env("GVB_SOURCE_DIR"), build = svrsys_test::env("GVB_BUILD_DIR");
  ASSERT_FALSE(source.empty() || build.empty()) << "run through the test command";
  const std::string readme = read_file(source + "/README.md");
  std::smatch program;
  ASSERT_TRUE(std::regex_search(readme, program, std::regex("<!-- app.c -->\\n```c\\n([^`]*)```")))
      << "the README shows app.c";
  const std::string work = home.root() + "/app";
  std::filesystem::create_directories(work);
  std::ofstream(work + "/app.c") << program[1].str();

  std::string output;
  const client_test::InstalledPrefix prefix(work);
  ASSERT_EQ(prefix.install(build, &output), 0) << output;
  ASSERT_EQ(prefix.compile("app.c", "app", &output), 0) << output;
  output.clear();
  ASSERT_EQ(prefix.run_here("GVBUSER=gvb GVBPASSWORD='" + password() + "' ./app gvb:db2:" + database, &output), 0)
      << output;
  EXPECT_NE(output.find("server release 8.1.1: "), std::string::npos) << output;
}

}  // namespace
