// The file-backed hash table: sizes, the search operations, duplicates, paging and the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "svrsys/hashfile.h"

namespace {

// Exercises the file-backed hash table against real files in /tmp. A test makes its path with
// TempPath, opens a table on it with htopen, sends raw record buffers through htsearch with an
// operation code, and ends with htclose. TempPath is declared before the table, because mkstemp
// has to create the file first and the destructor removes it last; removing a path that is already
// gone is no error. The search result carries the outcome: a positive value is the slot number
// plus one, and what zero or a negative value means depends on the operation.
struct TempPath {
  std::string path;
  TempPath() {
    char pattern[] = "/tmp/gvbht_XXXXXX";
    int fd = mkstemp(pattern);
    close(fd);
    path = pattern;
  }
  ~TempPath() { std::filesystem::remove(path); }
};

// A 6-byte record: 4 key bytes and 2 payload bytes.
struct Rec {
  // Key and payload stand side by side without a terminator, since htsearch works with fixed
  // lengths given at htopen.
  char bytes[6];
  // Copies exactly 4 and 2 bytes, so shorter arguments would be read past their end. The default
  // ".." marks a probe whose payload has not been filled in by a search.
  Rec(const char* key, const char* payload = "..") {
    std::memcpy(bytes, key, 4);
    std::memcpy(bytes + 4, payload, 2);
  }
  std::string payload() const { return std::string(bytes + 4, 2); }
};

// Above the largest entry the result is an entry squared: for 3210102, 1103 squared is 1216609 and
// falls short, while 2111 squared is 4456321 and reaches it.
TEST(HashFilePrime, TableEntriesAndSquaresAboveIt) {
  struct Case {
    int n, expected;
  } cases[] = {{1, 101},          {101, 101},         {102, 1103},         {180, 1103},
               {2000, 2111},      {100103, 100103},   {100104, 155119},    {3210101, 3210101},
               {3210102, 2111 * 2111}};  // above the last entry: the smallest square that reaches n
  for (const Case& c : cases) EXPECT_EQ(prime(c.n), c.expected) << c.n;
  // 46340 squared is 2147395600, still below the request, and 46341 squared no longer fits a
  // 32-bit int.
  EXPECT_EQ(prime(2147483000), -1) << "no entry's square both fits and reaches it";
}

TEST(HashFile, OperationsOnUniqueKeys) {
  TempPath file;
  // The arguments after the path are options, key length, record length and wanted entries;
  // prime(180) turns the last into 1103 slots.
  HTABLE* t = htopen(file.path.c_str(), 1, 4, 6, 180);
  ASSERT_NE(t, nullptr);
  Rec a("0041", "41"), again("0041", "99"), b("00e9", "e9");
  int slot_a = htsearch(t, a.bytes, HT_INSERT);
  EXPECT_GT(slot_a, 0);
  EXPECT_EQ(htsearch(t, again.bytes, HT_INSERT), 0) << "an existing key is not stored again";
  EXPECT_GT(htsearch(t, b.bytes, HT_INSERT), 0);

  struct Case {
    const char* key;
    int op;
    bool found;
    const char* payload;
  } cases[] = {
      {"0041", HT_EXISTS, true, ".."}, {"0042", HT_EXISTS, false, ".."},
      {"0041", HT_FIND, true, "41"},   {"00e9", HT_FIND, true, "e9"},
      {"ffff", HT_FIND, false, ".."},
  };
  for (const Case& c : cases) {
    Rec probe(c.key);
    int r = htsearch(t, probe.bytes, c.op);
    EXPECT_EQ(r > 0, c.found) << c.key << " op " << c.op;
    // Only HT_FIND rows compare the payload; the ".." in the HT_EXISTS rows is a filler.
    if (c.op == HT_FIND && c.found) {
      EXPECT_EQ(probe.payload(), c.payload) << "the first record is kept";
    }
  }

  // Fetch by slot number: a used slot, an empty one, and the first number past the table.
  int32_t slot = slot_a - 1;
  // A fetch takes the slot number, counted from 0, in the first four bytes and returns the payload
  // at offset 4 of the same buffer, so the number is written again before each call.
  char buffer[6];
  std::memcpy(buffer, &slot, 4);
  EXPECT_EQ(htsearch(t, buffer, HT_FETCH), slot_a);
  EXPECT_EQ(std::string(buffer + 4, 2), "41");
  // With 1103 slots the valid numbers are 0 to 1102, so these lie just above, far above and below
  // the range.
  for (int32_t s : {1103, 5000, -1}) {
    std::memcpy(buffer, &s, 4);
    EXPECT_EQ(htsearch(t, buffer, HT_FETCH), -1) << s;
  }

  // Find or insert: copies an existing record, inserts a new one.
  Rec existing("00e9", "zz"), fresh("1234", "12");
  // Zero means the key was already there, as with HT_INSERT, but here the stored record also
  // replaces the caller's "zz".
  EXPECT_EQ(htsearch(t, existing.bytes, HT_FIND_OR_INSERT), 0);
  EXPECT_EQ(existing.payload(), "e9");
  EXPECT_GT(htsearch(t, fresh.bytes, HT_FIND_OR_INSERT), 0);
  EXPECT_EQ(htclose(t), 0);
  // mkstemp had already created this file, so its absence shows that the table removed it.
  EXPECT_FALSE(std::filesystem::exists(file.path)) << "a table that is not persistent leaves no file";
}

TEST(HashFile, DuplicatesComeBackInInsertionOrder) {
  TempPath file;
  HTABLE* t = htopen(file.path.c_str(), HT_DUPLICATES, 4, 6, 180);
  ASSERT_NE(t, nullptr);
  for (const char* payload : {"p1", "p2", "p3"}) {
    Rec r("abcd", payload);
    EXPECT_GT(htsearch(t, r.bytes, HT_INSERT), 0);
  }
  Rec other("abce", "xx");  // a neighbour key between the duplicates' slots
  EXPECT_GT(htsearch(t, other.bytes, HT_INSERT), 0);
  Rec fourth("abcd", "p4");
  EXPECT_GT(htsearch(t, fourth.bytes, HT_INSERT), 0);

  Rec probe("abcd");
  // HT_FIND sets the position from which the following HT_FIND_NEXT calls continue, so the order
  // of these calls matters.
  EXPECT_GT(htsearch(t, probe.bytes, HT_FIND), 0);
  EXPECT_EQ(probe.payload(), "p1");
  EXPECT_GT(htsearch(t, probe.bytes, HT_FIND_NEXT), 0);
  EXPECT_EQ(probe.payload(), "p2");
  EXPECT_GT(htsearch(t, probe.bytes, HT_FIND_NEXT), 0);
  EXPECT_EQ(probe.payload(), "p3");
  // Zero still delivers a record here; the end of the duplicates is reported by -2 on the call
  // after it.
  EXPECT_EQ(htsearch(t, probe.bytes, HT_FIND_NEXT), 0) << "the last duplicate";
  EXPECT_EQ(probe.payload(), "p4");
  EXPECT_EQ(htsearch(t, probe.bytes, HT_FIND_NEXT), -2);

  Rec missing("zzzz");
  EXPECT_EQ(htsearch(t, missing.bytes, HT_FIND), 0);
  // The same zero now comes without a record, so a caller has to look at the result of HT_FIND
  // before it goes on to HT_FIND_NEXT.
  EXPECT_EQ(htsearch(t, missing.bytes, HT_FIND_NEXT), 0) << "nothing was found";
  htclose(t);
}

TEST(HashFile, ReplaceOverwritesTheRecord) {
  TempPath file;
  HTABLE* t = htopen(file.path.c_str(), HT_REPLACE, 4, 6, 10);
  ASSERT_NE(t, nullptr);
  Rec first("kkkk", "v1"), second("kkkk", "v2"), probe("kkkk");
  int slot = htsearch(t, first.bytes, HT_INSERT);
  // With HT_REPLACE a known key returns its positive slot result, where a table of unique keys
  // returns 0.
  EXPECT_EQ(htsearch(t, second.bytes, HT_INSERT), slot);
  htsearch(t, probe.bytes, HT_FIND);
  EXPECT_EQ(probe.payload(), "v2");
  htclose(t);
}

TEST(HashFile, FullTableAndPagingThroughAFewCacheSlots) {
  TempPath file;
  // Set before htopen, so that the table is opened with the tiny cache. The result is the former
  // cache size in bytes, slots times page size.
  int previous = htsetcache(2, 64);  // two cache slots of 64-byte pages: every page is evicted often
  EXPECT_EQ(previous, 31 * 1024);
  HTABLE* t = htopen(file.path.c_str(), 0, 4, 8, 101);
  ASSERT_NE(t, nullptr);
  // Puts the former values back for tables opened later; the size test of the persistent table
  // follows in the same process.
  EXPECT_EQ(htsetcache(31, 1024), 2 * 64);
  char key[24];  // eight digits here, room for any two numbers
  for (int i = 0; i < 101; ++i) {
    // The first four digits are the key and the last four the payload: i = 13 stores "00130091".
    // The terminator falls behind the 8-byte record, which lets atoi stop there after a search.
    std::snprintf(key, sizeof key, "%04d%04d", i, i * 7);
    ASSERT_GT(htsearch(t, key, HT_INSERT), 0) << i;
  }
  std::snprintf(key, sizeof key, "%04d%04d", 999, 0);
  EXPECT_EQ(htsearch(t, key, HT_INSERT), -1) << "every slot is taken";
  for (int i = 0; i < 101; ++i) {
    std::snprintf(key, sizeof key, "%04d0000", i);
    ASSERT_GT(htsearch(t, key, HT_FIND), 0) << i;
    EXPECT_EQ(std::atoi(key + 4), i * 7) << "the record survived its page's evictions";
  }
  htclose(t);
}

TEST(HashFile, PersistentTableReopens) {
  TempPath file;
  HTABLE* t = htopen(file.path.c_str(), HT_PERSISTENT, 4, 6, 180);
  ASSERT_NE(t, nullptr);
  Rec a("0041", "41"), b("00e9", "e9");
  htsearch(t, a.bytes, HT_INSERT);
  htsearch(t, b.bytes, HT_INSERT);
  EXPECT_EQ(htclose(t), 0);
  ASSERT_TRUE(std::filesystem::exists(file.path));
  // Seven pages of 170 slots give 1190, enough for 1103 slots where six pages give 1020. A slot
  // takes 7 bytes, one more than the record, so the file has 184 + 8330 = 8514 bytes.
  EXPECT_EQ(std::filesystem::file_size(file.path), 184u + 7u * 170u * 7u) << "header and seven pages";

  t = htopen(file.path.c_str(), HT_OPEN_EXISTING | HT_PERSISTENT, 4, 6, 180);
  ASSERT_NE(t, nullptr);
  Rec probe("00e9");
  EXPECT_GT(htsearch(t, probe.bytes, HT_FIND), 0);
  EXPECT_EQ(probe.payload(), "e9");
  htclose(t);
}

TEST(HashFile, RefusesWhatItCannotHold) {
  TempPath file;
  EXPECT_EQ(htopen("/no/such/folder/table", 0, 4, 6, 180), nullptr);
  EXPECT_EQ(htopen(file.path.c_str(), 0, 8, 6, 180), nullptr) << "key longer than the record";
  // prime returns -1 for this count, and at 1000 bytes a record the table would need about two
  // terabytes.
  EXPECT_EQ(htopen(file.path.c_str(), 0, 4, 1000, 2147483000), nullptr) << "beyond the size limit";
}

}  // namespace
