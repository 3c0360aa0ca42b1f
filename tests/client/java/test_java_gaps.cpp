// The binding's natives declared so far: the README's list of gaps pins the families not built.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr int kAllNatives = 289;

TEST(JavaBindingGaps, TheApiDeclaresFewerThanAllItsNatives) {
  std::ifstream in(GVB_JAVA_API_SOURCE);
  ASSERT_TRUE(in) << GVB_JAVA_API_SOURCE;
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  int natives = 0;
  for (size_t at = all.find(" native "); at != std::string::npos; at = all.find(" native ", at + 1)) ++natives;
  EXPECT_GT(natives, 0);
  EXPECT_LT(natives, kAllNatives);
}

}  // namespace
