// Programs built from an installed prefix with pkg-config as the README shows: the README's
// program connects directly to an instance and prints the server's release; a program that
// fills spatial filter records in their field order gets the windows of records filled by name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "client/core/direct_fixture.h"
#include "client/core/installed_prefix.h"
#include "client/core/stream_fixture.h"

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

  // Without PGHOST the program's own line is all it prints: -158 and the reason in the text.
  output.clear();
  EXPECT_EQ(prefix.run_here("env -u PGHOST GVBUSER=gvb GVBPASSWORD='" + password() + "' ./app gvb:db2:" + database,
                            &output),
            1);
  EXPECT_TRUE(std::regex_match(output, std::regex("connect: -158 [^\n]*\\(PGHOST is not set[^\n]*\n")))
      << output;
}

// The program's lines: the layout, then per filter the rows in field order and by name; every
// filter finds some rows and both fillings find the same.
TEST_F(InstalledProgram, FilterRecordsFilledInFieldOrderAnswerAsRecordsFilledByName) {
  const std::string source = svrsys_test::env("GVB_SOURCE_DIR"), build = svrsys_test::env("GVB_BUILD_DIR");
  ASSERT_FALSE(source.empty() || build.empty()) << "run through the test command";
  stream_test::make_cities(instance, svrsys_test::upper(database), [&](const std::string& text) { sql(text); });
  if (HasFatalFailure()) return;
  const std::string work = home.root() + "/filters";
  std::filesystem::create_directories(work);
  // The program and the header it shares, where the test tree holds them.
  std::filesystem::create_directories(work + "/client/core");
  for (const char* file : {"client/core/filter_record.c", "client/core/cities_rows.h"})
    std::filesystem::copy_file(source + "/tests/" + file, work + "/" + file);
  std::string output;
  const client_test::InstalledPrefix prefix(work);
  ASSERT_EQ(prefix.install(build, &output), 0) << output;
  ASSERT_EQ(prefix.compile("client/core/filter_record.c", "filter_record", &output, "gvb81", "-std=c11 -Wall -Werror -I."), 0)
      << output;
  output.clear();
  ASSERT_EQ(prefix.run_here("GVBUSER=gvb GVBPASSWORD='" + password() + "' ./filter_record gvb:db2:" + database,
                            &output),
            0)
      << output;
  std::istringstream lines(output);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "layout ok");
  int filters = 0;
  const std::regex counts("(.*) (-?[0-9]+) (-?[0-9]+)");
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, counts)) << line;
    ++filters;
    EXPECT_GT(std::stol(m[2].str()), 0) << line;
    EXPECT_EQ(m[2].str(), m[3].str()) << line;
  }
  EXPECT_EQ(filters, 5) << output;
}

}  // namespace
