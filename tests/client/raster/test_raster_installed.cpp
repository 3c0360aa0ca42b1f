// A C program built against the installed raster client: its header and tile81.pc from an
// installed prefix, linked as pkg-config says, run without a connection.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

int run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
  char pattern[] = "/tmp/raster_installed_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string work = pattern, prefix = work + "/prefix";
  std::ofstream(work + "/app.c") << kProgram;
#ifdef GVB_SANITIZED
  const std::string flags = "-fsanitize=address,undefined ";
#else
  const std::string flags;
#endif
  std::string output;
  ASSERT_EQ(run("cmake --install '" + std::string(build) + "' --prefix '" + prefix + "'", &output), 0) << output;
  EXPECT_TRUE(std::filesystem::exists(prefix + "/include/tile81.h"));
  const std::string environment = "PKG_CONFIG_PATH='" + prefix + "/lib/pkgconfig' LD_LIBRARY_PATH='" + prefix + "/lib' ";
  output.clear();
  ASSERT_EQ(run("cd '" + work + "' && " + environment + "cc -std=c11 -Wall -Werror " + flags + "app.c $(" +
                    environment + "pkg-config --cflags --libs tile81) -o app",
                &output),
            0)
      << output;
  output.clear();
  EXPECT_EQ(run("cd '" + work + "' && " + environment + "./app", &output), 0) << output;
  EXPECT_EQ(output, "-5 GVB not started\n");
  std::filesystem::remove_all(work);
}

}  // namespace
