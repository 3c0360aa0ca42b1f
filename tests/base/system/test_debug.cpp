/*
 * Sends the output of two print functions to a temporary file and compares what was read back with
 * the expected text. One function depends on an environment variable, so its tests set or remove
 * that variable before printing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "system/gvs_debug.h"

namespace {

std::string printed_with(const char* verbose) {
  if (verbose) setenv("GVBVERBOSE", verbose, 1); else unsetenv("GVBVERBOSE");
  FILE* f = std::tmpfile();
  EXPECT_EQ(GVS_print_debug(f, "value %d\n", 42), 0);
  // Writing left the position at the end of the file, so it must go back to the start before the
  // read.
  std::rewind(f);
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  return std::string(buf, n);
}

TEST(PrintDebug, PrintsOnlyWhileVerboseIsSet) {
  EXPECT_EQ(printed_with(nullptr), "");
  EXPECT_EQ(printed_with(""), "value 42\n");  // any value, even empty, switches it on
  EXPECT_EQ(printed_with("1"), "value 42\n");
  unsetenv("GVBVERBOSE");
}

std::string banner(const char* build, const char* tool) {
  FILE* f = std::tmpfile();
  EXPECT_EQ(GVS_print_banner(f, build, tool), 0);
  std::rewind(f);
  char buf[512] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  return std::string(buf, n);
}

TEST(PrintBanner, BuildTextFromItsWordBuildOn) {
  const std::string rule = "-----------------------------------------------------\n";
  EXPECT_EQ(banner("release 3 Build 42 (Dec 12)", "gvblayer"),
            "\nOrbGvb \t 8.1.1 \t  Build 42 (Dec 12)\ngvblayer \t Administration Utility\n" + rule);
  // Lower-case "build" does not count as the word, so no build text follows the version.
  EXPECT_EQ(banner("no build word", "hubctl"), "\nOrbGvb \t 8.1.1 \nhubctl \t Administration Utility\n" + rule);
}

}  // namespace
