// A C program built against the installed raster client: its header and tile81.pc from an
// installed prefix, linked as pkg-config says, run without a connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/core/installed_prefix.h"

namespace {

// The program makes no connection, so create is expected to give -5 and leave band null;
// set_extent on that null band must give -5 too. It returns 0 when both do, and the text it prints
// is compared below.
const char* kProgram = R"(#include <stdio.h>
#include <tile81.h>

int main(void) {
  GV_RASBANDINFO* band = NULL;
  GV_ENVELOPE extent = {0.0, 0.0, 9.0, 9.0};
  char text[1024];
  int rc = GV_rasbandinfo_create(&band);
  GV_error_get_string(rc, text);
  printf("%d %s\n", rc, text);
  return rc == -5 && GV_rasbandinfo_set_extent(band, &extent) == -5 ? 0 : 1;
}
)";

TEST(RasterInstalled, ACProgramBuildsAgainstTheInstalledHeaderAndPkgConfigFile) {
  const char* build = std::getenv("GVB_BUILD_DIR");
  ASSERT_NE(build, nullptr) << "run through the test command";
  // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not a
  // string literal.
  char pattern[] = "/tmp/raster_installed_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string work = pattern, prefix = work + "/prefix";
  // The unnamed stream is closed at the end of this statement, so the source is complete on disk
  // before it is compiled.
  std::ofstream(work + "/app.c") << kProgram;
  const client_test::InstalledPrefix installed(work);
  std::string output;
  ASSERT_EQ(installed.install(build, &output), 0) << output;
  EXPECT_TRUE(std::filesystem::exists(prefix + "/include/tile81.h"));
  output.clear();
  ASSERT_EQ(installed.compile("app.c", "app", &output, "tile81", "-std=c11 -Wall -Werror"), 0) << output;
  output.clear();
  EXPECT_EQ(installed.run_here("./app", &output), 0) << output;
  EXPECT_EQ(output, "-5 GVB not started\n");
  // A failed ASSERT returns before this line and leaves the directory.
  std::filesystem::remove_all(work);
}

}  // namespace
