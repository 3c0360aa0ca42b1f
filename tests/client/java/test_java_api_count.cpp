// API declares every native of the binding, each family's block filled.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr int kAllNatives = 289;

TEST(JavaBinding, TheApiDeclaresAllItsNatives) {
  std::ifstream in(GVB_JAVA_API_SOURCE);
  ASSERT_TRUE(in) << GVB_JAVA_API_SOURCE;
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  int natives = 0;
  for (size_t at = all.find(" native "); at != std::string::npos; at = all.find(" native ", at + 1)) ++natives;
  EXPECT_EQ(natives, kAllNatives);
}

}  // namespace
