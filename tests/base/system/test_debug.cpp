#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gvs_debug.h"

namespace {

std::string printed_with(const char* verbose) {
  if (verbose) setenv("GVBVERBOSE", verbose, 1); else unsetenv("GVBVERBOSE");
  FILE* f = std::tmpfile();
  EXPECT_EQ(GVS_print_debug(f, "value %d\n", 42), 0);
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

}  // namespace
