/*
 * Exercises a key and value store kept on disk: each backslash-separated part of a key is a folder
 * below the store's root, and a key's values sit together in one file named values inside its
 * folder. The fixture gives each test a fresh temporary root, set before the first key is created
 * and cleared before the folder is removed. The tests work through the C calls and go to the
 * folders and the file directly only where the stored form itself matters.
 */
#include "os/os_registry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

class RegistryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array, and
    // root_ is copied from it only after the call.
    char pattern[] = "/tmp/gvb-registry-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The store is a subfolder that does not exist yet, so the mode later checked on the root is
    // the one the store gave it, not the one mkdtemp chose.
    OS_reg_set_root((root_ + "/store").c_str());
  }
  void TearDown() override {
    // The root is process-wide state that outlives the fixture, so it is cleared before the folder
    // it points to goes away.
    OS_reg_set_root(nullptr);
    fs::remove_all(root_);
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type but keeps setuid, setgid and sticky, so a comparison with 0700
    // also fails on a stray special bit.
    return st.st_mode & 07777;
  }
  std::string root_;
};

TEST_F(RegistryStore, ValuesRoundTripByteForByteInPrivateFiles) {
  const char* key = "Software\\Vendor\\Product\\inst1";
  ASSERT_EQ(OS_reg_create_key(key), 0);
  // Binary bytes that a line-based file could mangle: line feeds, tabs, zeros, high bytes.
  const unsigned char secret[] = {'a', '\n', '\t', 0, 0xff, 0x80, 'z', 0};
  ASSERT_EQ(OS_reg_set_value(key, "GVB_DBA_PASSWORD", OS_REG_BINARY, secret, sizeof secret), 0);
  // The size counts the terminator: 8 characters plus 1 is 9. That stored zero is what lets the
  // string read back be compared with EXPECT_STREQ.
  ASSERT_EQ(OS_reg_set_value(key, "GVBHOME", OS_REG_SZ, "/opt/gvb", 9), 0);
  ASSERT_EQ(OS_reg_set_value(key, "GVBHOME", OS_REG_SZ, "/srv/gvb", 9), 0);  // replaces

  unsigned char read_back[32];
  size_t size = sizeof read_back;
  int type = 0;
  ASSERT_EQ(OS_reg_get_value(key, "GVB_DBA_PASSWORD", &type, read_back, &size), 0);
  EXPECT_EQ(type, OS_REG_BINARY);
  ASSERT_EQ(size, sizeof secret);
  EXPECT_EQ(std::memcmp(read_back, secret, size), 0);
  char home[32];
  // The size goes in as the buffer's capacity and comes out as the stored length. The first read
  // left 8 in it, too small for the 9 bytes of this value, so it is set again.
  size = sizeof home;
  ASSERT_EQ(OS_reg_get_value(key, "GVBHOME", nullptr, home, &size), 0);
  EXPECT_STREQ(home, "/srv/gvb");

  // Nobody but the owner reads the store: folders 0700, value files 0600.
  const fs::path folder = fs::path(OS_reg_root()) / "Software/Vendor/Product/inst1";
  EXPECT_EQ(mode_of(OS_reg_root()), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "values"), 0600u);
  // Only the values file is left: no temporary file of a rewrite stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(RegistryStore, TooSmallBufferReportsSizeAndLeavesBufferAlone) {
  ASSERT_EQ(OS_reg_create_key("k"), 0);
  const std::string long_value(300, 'x');
  ASSERT_EQ(OS_reg_set_value("k", "v", OS_REG_SZ, long_value.c_str(), long_value.size() + 1), 0);
  char buffer[265];
  // The value needs 301 bytes and the buffer has 265. The filler in the first and last byte shows
  // whether a refused read wrote part of the value.
  std::memset(buffer, '#', sizeof buffer);
  size_t size = sizeof buffer;
  EXPECT_EQ(OS_reg_get_value("k", "v", nullptr, buffer, &size), OS_REG_MORE_DATA);
  EXPECT_EQ(size, 301u);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(buffer[264], '#');
}

TEST_F(RegistryStore, MissingKeysValuesAndBadNames) {
  size_t size = 8;
  char buffer[8];
  EXPECT_EQ(OS_reg_open_key("absent"), ENOENT);
  EXPECT_EQ(OS_reg_get_value("absent", "v", nullptr, buffer, &size), ENOENT);
  // Setting a value does not create its key; the key has to exist first.
  EXPECT_EQ(OS_reg_set_value("absent", "v", OS_REG_SZ, "x", 2), ENOENT);
  ASSERT_EQ(OS_reg_create_key("k"), 0);
  EXPECT_EQ(OS_reg_get_value("k", "v", nullptr, buffer, &size), ENOENT);
  EXPECT_EQ(OS_reg_delete_value("k", "v"), ENOENT);
  // Key parts that would leave the store, and value names the file cannot hold.
  for (const char* bad : {"..", "a\\..\\..\\b", "a/b", "."}) EXPECT_EQ(OS_reg_create_key(bad), OS_REG_BAD_NAME) << bad;
  EXPECT_EQ(OS_reg_set_value("k", "tab\tname", OS_REG_SZ, "x", 2), OS_REG_BAD_NAME);
  EXPECT_EQ(OS_reg_set_value("k", "line\nname", OS_REG_SZ, "x", 2), OS_REG_BAD_NAME);
  // Doubled and trailing separators name the same key.
  EXPECT_EQ(OS_reg_create_key("p\\\\q\\"), 0);
  // The key was created as p, an empty part, q and a trailing separator; empty parts are dropped,
  // which leaves p\q.
  EXPECT_EQ(OS_reg_open_key("p\\q"), 0);
}

TEST_F(RegistryStore, SubkeysEnumerateInNameOrderAndDeleteBottomUp) {
  // The keys are created out of name order, so a listing in creation order would fail. Neither
  // prod nor beta is created by itself: both come into being as parents.
  for (const char* key : {"prod\\gamma", "prod\\alpha", "prod\\beta\\child"}) ASSERT_EQ(OS_reg_create_key(key), 0);
  ASSERT_EQ(OS_reg_set_value("prod\\alpha", "DESCRIPTION", OS_REG_SZ, "a", 2), 0);
  int count = -1;
  ASSERT_EQ(OS_reg_subkey_count("prod", &count), 0);
  // Direct children only: child lies below beta and is not counted.
  EXPECT_EQ(count, 3);
  const char* expected[] = {"alpha", "beta", "gamma"};
  char name[16];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(OS_reg_enum_key("prod", i, name, sizeof name), 0);
    EXPECT_STREQ(name, expected[i]);
  }
  EXPECT_EQ(OS_reg_enum_key("prod", 3, name, sizeof name), OS_REG_NO_MORE_ITEMS);
  EXPECT_EQ(OS_reg_enum_key("prod", 0, name, 5), OS_REG_MORE_DATA);  // "alpha" needs 6

  // A key that still has subkeys is refused, so a branch has to be removed from its leaves up.
  EXPECT_EQ(OS_reg_delete_key("prod\\beta"), ENOTEMPTY);
  EXPECT_EQ(OS_reg_delete_key("prod\\beta\\child"), 0);
  EXPECT_EQ(OS_reg_delete_key("prod\\beta"), 0);
  EXPECT_EQ(OS_reg_delete_key("prod\\alpha"), 0);  // values go with the key
  EXPECT_EQ(OS_reg_open_key("prod\\alpha"), ENOENT);
  ASSERT_EQ(OS_reg_subkey_count("prod", &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_NE(OS_reg_delete_key(nullptr), 0);  // the root stays
}

TEST_F(RegistryStore, DamagedLinesCostOnlyThemselves) {
  ASSERT_EQ(OS_reg_create_key("k"), 0);
  ASSERT_EQ(OS_reg_set_value("k", "good", OS_REG_SZ, "ok", 3), 0);
  const fs::path file = fs::path(OS_reg_root()) / "k/values";
  FILE* out = std::fopen(file.c_str(), "a");
  ASSERT_NE(out, nullptr);
  // Three kinds of damage after a good line: no tabs at all, an odd count of hex digits (abc), and
  // characters that are not hex (zz). The named ones then read as missing, not as errors.
  std::fputs("broken line without fields\nodd\t1\tabc\nbadhex\t1\tzz\n", out);
  std::fclose(out);
  char buffer[8];
  size_t size = sizeof buffer;
  EXPECT_EQ(OS_reg_get_value("k", "good", nullptr, buffer, &size), 0);
  EXPECT_STREQ(buffer, "ok");
  size = sizeof buffer;
  EXPECT_EQ(OS_reg_get_value("k", "odd", nullptr, buffer, &size), ENOENT);
  EXPECT_EQ(OS_reg_get_value("k", "badhex", nullptr, buffer, &size), ENOENT);
}

}  // namespace
