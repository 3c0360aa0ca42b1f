// The sizes of the row-id blocks a loading stream asks for, request after request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tendr/obj_registry.h"

namespace {

// Calls rowid_block_next repeatedly on one rowid_blocks state and compares the sizes it returns
// with expected sequences, varying buffering, the two environment variables and, at the end, an
// all-zero specification.
struct Case {
  const char* name;
  int32_t buffered;
  const char* small_env;  // GVBSMALLIDBLOCK, null: unset
  const char* large_env;  // GVBLARGEIDBLOCK
  std::vector<int32_t> sizes;
};

TEST(RowIdBlocks, GrowWhileTheClientKeepsLoading) {
  const int32_t specification[10] = {16384, 32768, 200};
  const int32_t limits[10] = {0, 0, 300};
  // Buffered sizes double up to a cap: 256 would become 512 but stops at 400, twice the
  // specification's 200; with 10 and 50 set, 80 stops at 50.
  const Case cases[] = {
      {"buffered, defaults", 1, nullptr, nullptr, {16, 32, 64, 128, 256, 400, 400, 400}},
      {"direct writes", 0, nullptr, nullptr, {1, 16, 16, 16}},
      {"small block 0 is unset", 1, "0", nullptr, {16, 32, 64}},
      {"small and large from the environment", 1, "10", "50", {10, 20, 40, 50, 50}},
      {"direct with a small block", 0, "5", nullptr, {1, 5, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing matters as much as setting: a value left by the case before would change this one's
    // sizes.
    c.small_env ? setenv("GVBSMALLIDBLOCK", c.small_env, 1) : unsetenv("GVBSMALLIDBLOCK");
    c.large_env ? setenv("GVBLARGEIDBLOCK", c.large_env, 1) : unsetenv("GVBLARGEIDBLOCK");
    // Starts zeroed for each case, because a size depends on the requests before it.
    rowid_blocks blocks{};
    std::vector<int32_t> asked;
    for (size_t i = 0; i < c.sizes.size(); ++i) asked.push_back(rowid_block_next(&blocks, c.buffered, specification, limits));
    EXPECT_EQ(asked, c.sizes);
  }
  // Without a specification the stream limits give the large size.
  unsetenv("GVBSMALLIDBLOCK");
  unsetenv("GVBLARGEIDBLOCK");
  const int32_t none[10] = {};
  rowid_blocks blocks{};
  std::vector<int32_t> asked;
  for (int i = 0; i < 7; ++i) asked.push_back(rowid_block_next(&blocks, 1, none, limits));
  EXPECT_EQ(asked, (std::vector<int32_t>{16, 32, 64, 128, 256, 300, 300}));
}

}  // namespace
