#include "system/gvb_status.h"
#include "system/mergesort.h"
#include "os/os_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A record: the sort key and where it came from (its position in the input).
struct Record {
  int32_t key;
  int32_t origin;
};

int by_key(const void* a, const void* b) {
  const int32_t x = static_cast<const Record*>(a)->key, y = static_cast<const Record*>(b)->key;
  return (x > y) - (x < y);
}

struct Source {
  std::vector<Record> records;
  size_t next = 0;
  size_t most_per_call = SIZE_MAX;  // a reader that answers in small pieces
  size_t fail_after = SIZE_MAX;     // runs dry after this many records
  int calls = 0;
  fs::path watched;                 // a folder that must stay empty while the sort runs
  bool folder_stayed_empty = true;
};

int read_records(void* argument, void* buffer, int max_count) {
  auto* source = static_cast<Source*>(argument);
  ++source->calls;
  if (!source->watched.empty() && !fs::is_empty(source->watched)) source->folder_stayed_empty = false;
  if (source->next >= source->fail_after) return 0;
  size_t count = std::min({static_cast<size_t>(max_count), source->most_per_call, source->records.size() - source->next,
                           source->fail_after - source->next});
  std::memcpy(buffer, &source->records[source->next], count * sizeof(Record));
  source->next += count;
  return static_cast<int>(count);
}

struct Sink {
  std::vector<Record> records;
  int calls = 0;
  int fail_at_call = -1;
  int failure = -1;
};

int write_records(void* argument, void* buffer, int count) {
  auto* sink = static_cast<Sink*>(argument);
  if (++sink->calls == sink->fail_at_call) return sink->failure;
  const auto* records = static_cast<const Record*>(buffer);
  sink->records.insert(sink->records.end(), records, records + count);
  return 0;
}

class MergeSort : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gvb-sort-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  int sort(Source& source, Sink& sink, int run_records, int merge_bytes, int fan_in) {
    source.watched = folder_;
    return GVS_MergeSort(by_key, folder_.c_str(), &source, read_records, &sink, write_records, sizeof(Record),
                         static_cast<int>(source.records.size()), run_records * static_cast<int>(sizeof(Record)),
                         merge_bytes, fan_in);
  }
  // Sorted by key, and equal keys in the order given by origin.
  static void expect_ordered(const std::vector<Record>& records, size_t count) {
    ASSERT_EQ(records.size(), count);
    for (size_t i = 1; i < records.size(); ++i) {
      ASSERT_LE(records[i - 1].key, records[i].key) << "at " << i;
      if (records[i - 1].key == records[i].key) {
        ASSERT_LT(records[i - 1].origin, records[i].origin) << "at " << i;
      }
    }
  }
  fs::path folder_;
};

TEST_F(MergeSort, FittingRecordsSortInMemoryWithOneWriterCall) {
  Source source;
  for (int i = 0; i < 1000; ++i) source.records.push_back({(i * 7919) % 1000, i});
  source.most_per_call = 300;  // a reader that answers in pieces still fills the one run
  Sink sink;
  ASSERT_EQ(sort(source, sink, 1000, 4096, 10), 0);
  EXPECT_EQ(sink.calls, 1);
  expect_ordered(sink.records, 1000);
}

TEST_F(MergeSort, MillionRecordsWithTinyRunMemory) {
  Source source;
  std::mt19937 random(7);
  for (int i = 0; i < 1000000; ++i) source.records.push_back({static_cast<int32_t>(random() % 50000), i});
  Sink sink;
  // 4,096-record runs give 245 runs: three passes with a fan-in of 10.
  ASSERT_EQ(sort(source, sink, 4096, 64 * 1024, 10), 0);
  ASSERT_EQ(sink.records.size(), 1000000u);
  for (size_t i = 1; i < sink.records.size(); ++i) ASSERT_LE(sink.records[i - 1].key, sink.records[i].key) << i;
  std::vector<bool> seen(1000000);
  for (const Record& r : sink.records) seen[static_cast<size_t>(r.origin)] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);  // nothing lost or doubled
  EXPECT_TRUE(source.folder_stayed_empty);
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(MergeSort, TwentyFiveRunsWithFanInTenKeepTiesInRunOrder) {
  // Each run holds every key once, so equal keys meet only in the merge: the run that comes
  // first in the file must win every tie, through the groups of 10, 10 and 5 and the final pass.
  constexpr int kRun = 40, kRuns = 25;
  for (int fan_in : {10, 20}) {  // 20 is taken as 10
    Source source;
    for (int i = 0; i < kRun * kRuns; ++i) source.records.push_back({(kRun - 1) - (i * 13) % kRun, i});
    Sink sink;
    // A merge buffer of a few records makes every run refill many times.
    ASSERT_EQ(sort(source, sink, kRun, 11 * 3 * static_cast<int>(sizeof(Record)), fan_in), 0);
    expect_ordered(sink.records, kRun * kRuns);
    EXPECT_TRUE(fs::is_empty(folder_));
  }
}

TEST_F(MergeSort, PartialLastRunAndMergeMemoryBelowOneRecordPerRun) {
  Source source;
  for (int i = 0; i < 1003; ++i) source.records.push_back({i % 17, i});
  Sink sink;
  // The merge memory is the caller's duty; too little still sorts, one record at a time.
  ASSERT_EQ(sort(source, sink, 10, 1, 3), 0);
  expect_ordered(sink.records, 1003);
}

TEST_F(MergeSort, FailuresLeaveNoTemporaryFile) {
  struct Case {
    const char* what;
    size_t fail_after;
    int writer_fails_at;
    int run_records;
    int expected;
  };
  const Case cases[] = {
      {"reader runs dry while writing runs", 500, -1, 100, MERGESORT_READ_FAILURE},
      {"reader runs dry in memory", 500, -1, 2000, MERGESORT_READ_FAILURE},
      {"writer fails in the merge", SIZE_MAX, 2, 100, MERGESORT_FILE_FAILURE},
      {"writer fails in memory: its own code", SIZE_MAX, 1, 2000, -42},
  };
  for (const Case& c : cases) {
    Source source;
    for (int i = 0; i < 1000; ++i) source.records.push_back({1000 - i, i});
    source.fail_after = c.fail_after;
    Sink sink;
    sink.fail_at_call = c.writer_fails_at;
    sink.failure = c.writer_fails_at == 1 ? -42 : -1;
    EXPECT_EQ(sort(source, sink, c.run_records, 4096, 10), c.expected) << c.what;
    EXPECT_TRUE(fs::is_empty(folder_)) << c.what;
  }
}

TEST_F(MergeSort, BadArgumentsAndUnusableFolder) {
  Source source;
  source.records.assign(100, Record{1, 0});
  Sink sink;
  EXPECT_EQ(GVS_MergeSort(nullptr, nullptr, &source, read_records, &sink, write_records, 8, 100, 80, 800, 10),
            GVB_INVALID_POINTER);
  EXPECT_EQ(GVS_MergeSort(by_key, nullptr, &source, read_records, &sink, write_records, 0, 100, 80, 800, 10),
            GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(GVS_MergeSort(by_key, (folder_ / "missing").c_str(), &source, read_records, &sink, write_records, 8, 100,
                          80, 800, 10),
            MERGESORT_FILE_FAILURE);
  EXPECT_EQ(GVS_MergeSort(by_key, nullptr, &source, read_records, &sink, write_records, 8, 0, 80, 800, 10), 0);
  EXPECT_EQ(sink.calls, 0);  // nothing to sort, nothing written
}

TEST(PrivateTemporaryFiles, CreatedExclusivelyForTheOwnerOnly) {
  char pattern[] = "/tmp/gvb-tempfile-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  char path[256];
  const mode_t old_mask = umask(0);  // even a permissive umask gives 0600
  const int fd = OS_file_create_temp(pattern, "SORT", path, sizeof path);
  umask(old_mask);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::string(path).rfind(std::string(pattern) + "/SORT", 0), 0u);
  close(fd);
  char small[8];
  EXPECT_EQ(OS_file_create_temp(pattern, "SORT", small, sizeof small), -1);
  const int anonymous = OS_file_create_anonymous_temp(pattern, "SORT");
  ASSERT_GE(anonymous, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(pattern), fs::directory_iterator()), 1);  // only the named one
  close(anonymous);
  fs::remove_all(pattern);
}

}  // namespace
