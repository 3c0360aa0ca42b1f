// The README's program, built from an installed prefix with pkg-config as the README shows,
// connects directly to an instance and prints the server's release.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "client/core/direct_fixture.h"

namespace {

using client_test::DirectInstance;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a shell command; its exit status and what it printed.
int run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

#ifdef GVB_SANITIZED
  const std::string flags = "-fsanitize=address,undefined ";
#else
  const std::string flags;
#endif
  std::string output;
  const std::string prefix = work + "/prefix";
  ASSERT_EQ(run("cmake --install '" + build + "' --prefix '" + prefix + "'", &output), 0) << output;
  const std::string environment = "PKG_CONFIG_PATH='" + prefix + "/lib/pkgconfig' LD_LIBRARY_PATH='" + prefix + "/lib' ";
  ASSERT_EQ(run("cd '" + work + "' && " + environment + "cc " + flags + "app.c $(" + environment +
                    "pkg-config --cflags --libs gvb81) -o app",
                &output),
            0)
      << output;
  output.clear();
  ASSERT_EQ(run("cd '" + work + "' && " + environment + "GVBUSER=gvb GVBPASSWORD='" + password() + "' ./app gvb:db2:" +
                    database,
                &output),
            0)
      << output;
  EXPECT_NE(output.find("server release 8.1.1: "), std::string::npos) << output;
}

}  // namespace
