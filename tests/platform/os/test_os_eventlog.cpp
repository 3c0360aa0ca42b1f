/*
 * Reports events to a named source and reads them back through an observer that copies each one
 * into a vector. The observer is given a pointer to that vector, so it is set before the first
 * report and removed before the test ends. Opening a source with a null or empty name must give
 * null.
 */
#include "os/os_eventlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Record {
  std::string source;
  int type;
  int id;
  std::vector<std::string> strings;
};

// Strings are copied during the call, so the records do not depend on the caller's pointers. With
// a count of 0 the loop never touches strings, which may then be null.
void collect(void* context, const char* source, int type, int id, int count, const char* const* strings) {
  Record record{source, type, id, {}};
  for (int i = 0; i < count; ++i) record.strings.emplace_back(strings[i]);
  static_cast<std::vector<Record>*>(context)->push_back(record);
}

TEST(EventLog, RecordsCarryTheirSourceIdAndStrings) {
  std::vector<Record> records;
  OS_event_set_observer(collect, &records);
  os_event_source* source = OS_event_source_open("gvb_test_source");
  ASSERT_NE(source, nullptr);
  const char* strings[] = {"inst %s %n", "second"};  // format characters are text, never a format
  EXPECT_NE(OS_event_report(source, OS_EVENT_INFORMATION, 100, 2, strings), 0);
  EXPECT_NE(OS_event_report(source, OS_EVENT_ERROR, 7, 0, nullptr), 0);
  // A count of 1 without strings and a null source are both refused, and neither reaches the
  // observer: only two records are expected below.
  EXPECT_EQ(OS_event_report(source, OS_EVENT_ERROR, 7, 1, nullptr), 0);
  EXPECT_EQ(OS_event_report(nullptr, OS_EVENT_ERROR, 7, 0, nullptr), 0);
  OS_event_source_close(source);
  OS_event_set_observer(nullptr, nullptr);

  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].source, "gvb_test_source");
  EXPECT_EQ(records[0].type, OS_EVENT_INFORMATION);
  EXPECT_EQ(records[0].id, 100);
  EXPECT_EQ(records[0].strings, (std::vector<std::string>{"inst %s %n", "second"}));
  EXPECT_EQ(records[1].id, 7);
  EXPECT_TRUE(records[1].strings.empty());
}

TEST(EventLog, SourceNeedsAName) {
  EXPECT_EQ(OS_event_source_open(nullptr), nullptr);
  EXPECT_EQ(OS_event_source_open(""), nullptr);
}

}  // namespace
