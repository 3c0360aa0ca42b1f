/*
 * Checks the functions that create, fill, read, copy and free a log file record, and the helpers
 * that test names and change text in place. Most record tests start from a fresh record made by
 * the fixture, call setters, and then compare the getters' answers or the record's own bytes with
 * what is expected. The tag at the head of the record decides whether a call accepts it, so one
 * test builds records by hand with wrong tags. The name and text tests need no record.
 */
#include "system/gvb_status.h"
#include "system/gvs_name_check.h"
#include "system/logfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class LogFileInfo : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but TearDown still runs. record_ starts as null,
  // which the free function accepts.
  void SetUp() override { ASSERT_EQ(GVS_loginfo_create(&record_), 0); }
  void TearDown() override { GVS_loginfo_free(record_); }
  loginfo* record_ = nullptr;
};

TEST_F(LogFileInfo, CreatedZeroFilledAndTagged) {
  // Four bytes are compared, so the zero after the three letters is part of the tag.
  EXPECT_EQ(std::memcmp(record_->tag, "LoG", 4), 0);
  // Every output starts with something other than the expected answer, so a getter that returns 0
  // without storing anything is caught.
  int32_t id = -1, persistence = 0, kind = 0;
  char name[LOGINFO_NAME_SIZE] = "x", target[LOGINFO_TARGET_NAME_SIZE] = "x", second[LOGINFO_SECOND_NAME_SIZE] = "x";
  EXPECT_EQ(GVS_loginfo_get_id(record_, &id), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(GVS_loginfo_get_name(record_, name), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(GVS_loginfo_get_persistence(record_, &persistence), 0);
  // Persistence 2 and target kind 1 are what a record answers before any setter has been called.
  EXPECT_EQ(persistence, 2);
  EXPECT_EQ(GVS_loginfo_get_target_object(record_, &kind, target, second), 0);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(GVS_loginfo_create(nullptr), GVB_INVALID_POINTER);
}

TEST_F(LogFileInfo, TargetKindsAndPersistenceKeepEachOthersBits) {
  int32_t kind = 0, persistence = 0;
  char target[LOGINFO_TARGET_NAME_SIZE], second[LOGINFO_SECOND_NAME_SIZE];
  ASSERT_EQ(GVS_loginfo_set_persistence(record_, 1), 0);
  ASSERT_EQ(GVS_loginfo_set_target_object(record_, 2, "OWNER.ROADS", "SHAPE"), 0);
  // Both settings live in one flags word. Comparing the whole word, not single bits, also catches
  // a setter that disturbs the other's bits or leaves stray ones.
  EXPECT_EQ(record_->flags, LOGINFO_PERSISTENT | LOGINFO_TARGET_TWO_NAMES);
  ASSERT_EQ(GVS_loginfo_get_target_object(record_, &kind, target, second), 0);
  EXPECT_EQ(kind, 2);
  EXPECT_STREQ(target, "OWNER.ROADS");
  EXPECT_STREQ(second, "SHAPE");

  // Kind 1 has no second name: the one passed is not kept, and SHAPE from the call before must no
  // longer be reported either.
  ASSERT_EQ(GVS_loginfo_set_target_object(record_, 1, "OWNER.RIVERS", "ignored"), 0);
  EXPECT_EQ(record_->flags, LOGINFO_PERSISTENT | LOGINFO_TARGET_ONE_NAME);
  ASSERT_EQ(GVS_loginfo_get_target_object(record_, &kind, target, second), 0);
  EXPECT_EQ(kind, 1);
  EXPECT_STREQ(target, "OWNER.RIVERS");
  EXPECT_STREQ(second, "");

  ASSERT_EQ(GVS_loginfo_set_persistence(record_, 2), 0);
  // Going back to persistence 2 takes away the persistent bit alone; the target kind stays.
  EXPECT_EQ(record_->flags, LOGINFO_TARGET_ONE_NAME);
  ASSERT_EQ(GVS_loginfo_get_persistence(record_, &persistence), 0);
  EXPECT_EQ(persistence, 2);
}

TEST_F(LogFileInfo, BadArgumentsAreRefusedAndChangeNothing) {
  ASSERT_EQ(GVS_loginfo_set_name(record_, "log1"), 0);
  ASSERT_EQ(GVS_loginfo_set_target_object(record_, 1, "T", nullptr), 0);
  // The copy is taken after a valid name and target are set, so a refused call that had
  // overwritten or cleared part of them would show in the byte comparison at the end.
  const loginfo before = *record_;
  struct Case {
    int status;
    int expected;
  };
  // This many characters fill the name field completely and leave no place for the terminating
  // zero, so it is the shortest name that is too long.
  const std::string long_name(LOGINFO_NAME_SIZE, 'n');
  const std::string long_second(LOGINFO_SECOND_NAME_SIZE, 's');
  // The calls run here, in the listed order and on the same record, while the array is being
  // initialised. The loop below only compares the statuses already collected.
  const Case cases[] = {
      {GVS_loginfo_set_target_object(record_, 3, "T", "S"), GVB_INVALID_POINTER},
      {GVS_loginfo_set_target_object(record_, 1, nullptr, "S"), GVB_INVALID_POINTER},
      {GVS_loginfo_set_target_object(record_, 2, "T", nullptr), GVB_INVALID_PARAM_VALUE},
      {GVS_loginfo_set_target_object(record_, 2, "T", ""), GVB_INVALID_PARAM_VALUE},
      {GVS_loginfo_set_target_object(record_, 2, "T", long_second.c_str()), GVB_INVALID_PARAM_VALUE},
      {GVS_loginfo_set_target_object(record_, 1, long_name.c_str(), nullptr), GVB_INVALID_PARAM_VALUE},
      {GVS_loginfo_set_persistence(record_, 0), GVB_INVALID_PARAM_VALUE},
      {GVS_loginfo_set_persistence(record_, 3), GVB_INVALID_PARAM_VALUE},
      {GVS_loginfo_set_name(record_, nullptr), GVB_INVALID_POINTER},
      {GVS_loginfo_set_name(record_, long_name.c_str()), GVB_INVALID_PARAM_VALUE},
      {GVS_loginfo_get_id(record_, nullptr), GVB_INVALID_POINTER},
      {GVS_loginfo_get_name(record_, nullptr), GVB_INVALID_POINTER},
      {GVS_loginfo_get_persistence(record_, nullptr), GVB_INVALID_POINTER},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].status, cases[i].expected) << "case " << i;
  int32_t kind;
  char name[LOGINFO_TARGET_NAME_SIZE];
  EXPECT_EQ(GVS_loginfo_get_target_object(record_, &kind, name, nullptr), GVB_INVALID_POINTER);
  EXPECT_EQ(std::memcmp(&before, record_, sizeof before), 0);
}

TEST_F(LogFileInfo, DuplicateCopiesEveryField) {
  record_->id = 17;
  record_->data_id = 99;
  record_->session_tag = 12345678;
  // A byte far into the array shows a copy that stops short.
  record_->registration[535] = 0x5a;
  ASSERT_EQ(GVS_loginfo_set_name(record_, "log1"), 0);
  loginfo* copy = nullptr;
  // The copy has to be a created record first: duplicating fills an existing record and refuses
  // one without the live tag.
  ASSERT_EQ(GVS_loginfo_create(&copy), 0);
  ASSERT_EQ(GVS_loginfo_duplicate(record_, copy), 0);
  EXPECT_EQ(std::memcmp(copy, record_, sizeof(loginfo)), 0);
  GVS_loginfo_free(copy);
}

TEST(LogFileInfoTag, RecordsWithoutTheLiveTagAreRefusedEverywhere) {
  // A record as freeing leaves it, and one never made by create.
  loginfo freed{};
  std::memcpy(freed.tag, "gOl", 4);
  loginfo stranger{};
  // Three ways to fail the tag check: the tag left by freeing, an all-zero tag, and no record at
  // all.
  for (loginfo* record : {&freed, &stranger, static_cast<loginfo*>(nullptr)}) {
    int32_t value;
    char text[LOGINFO_TARGET_NAME_SIZE], second[LOGINFO_SECOND_NAME_SIZE];
    // This record carries the live tag, so in the two duplicate calls only the other argument can
    // be at fault, once as source and once as destination. It lives on the stack and must not be
    // passed to the free function.
    loginfo valid_target{};
    std::memcpy(valid_target.tag, "LoG", 4);
    const int statuses[] = {GVS_loginfo_get_id(record, &value),
                            GVS_loginfo_get_name(record, text),
                            GVS_loginfo_get_target_object(record, &value, text, second),
                            GVS_loginfo_get_persistence(record, &value),
                            GVS_loginfo_set_name(record, "x"),
                            GVS_loginfo_set_target_object(record, 1, "x", nullptr),
                            GVS_loginfo_set_persistence(record, 1),
                            GVS_loginfo_duplicate(record, &valid_target),
                            GVS_loginfo_duplicate(&valid_target, record)};
    for (int status : statuses) EXPECT_EQ(status, GVB_INVALID_LOGINFO_POINTER);
    // Null accessors' outputs come second: the record is checked first.
    EXPECT_EQ(GVS_loginfo_get_id(record, nullptr), GVB_INVALID_LOGINFO_POINTER);
  }
  // There is no result to check; the test passes if the call returns.
  GVS_loginfo_free(nullptr);
}

TEST(NameCheck, KindsLengthsAndCharacters) {
  // Kind 1 takes up to 32 characters and kind 2 up to 14, each tried at its limit and one past it.
  // Blanks, tabs and dots are refused under kind 1, which does accept bytes above 127; kind 2
  // refuses those.
  struct Case {
    std::string name;
    int kind;
    int expected;
  };
  const Case cases[] = {
      {"my_layer-1", 1, 0},           {"my_layer-1", 2, 0},
      {std::string(14, 'a'), 2, 0},   {std::string(15, 'a'), 2, -1},
      {std::string(15, 'a'), 1, 0},   {std::string(32, 'a'), 1, 0},
      {std::string(33, 'a'), 1, -1},  {"", 1, -1},
      {"", 0, -1},                    {"has blank", 1, -1},
      {"dot.ted", 1, -1},             {"caf\xc3\xa9", 1, 0},
      {"caf\xc3\xa9", 2, -1},         {"tab\t", 1, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(GVS_name_check(c.name.c_str(), c.kind), c.expected) << c.name << " " << c.kind;
  EXPECT_EQ(GVS_name_check(nullptr, 1), -1);
}

TEST(NameCheck, CaseAndWhiteSpaceInPlace) {
  // An array, not a pointer to a literal, because the text is changed where it stands. The second
  // call works on the upper-case result of the first; digits, underscore, hyphen and blank pass
  // through both.
  char mixed[] = "Road_Net-1 x";
  EXPECT_EQ(GVS_UpperCase(mixed), mixed);
  EXPECT_STREQ(mixed, "ROAD_NET-1 X");
  EXPECT_STREQ(GVS_LowerCase(mixed), "road_net-1 x");

  struct Case {
    const char* in;
    const char* out;
  };
  // Blanks, tabs and newlines go from both ends and stay in the middle. A carriage return is not
  // among them, so in the last case it also protects the blank before it.
  for (const Case& c : {Case{"  \t\n a b \t\n", "a b"}, Case{" \t \t", ""}, Case{"", ""}, Case{"x", "x"},
                        Case{"\n\nx", "x"}, Case{"x \r", "x \r"}}) {
    // The copy gives the function writable, zero-terminated text. The check follows the returned
    // pointer, which stays valid while text lives.
    std::string text = c.in;
    EXPECT_STREQ(GVS_RemoveSpaces(text.data()), c.out) << '"' << c.in << '"';
  }
  EXPECT_EQ(GVS_RemoveSpaces(nullptr), nullptr);
}

}  // namespace
