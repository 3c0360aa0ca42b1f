// The conventions every catalogue procedure follows when it reads its IN values and hands
// back msgCode, the message and the SQLCA.
#include "procedures/procedure_frame.h"
#include "dari/dari_runtime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(TrimCopy, CopiesCutsAndDropsTrailingBlanks) {
  struct Case {
    const char* source;  // null: no source
    int16_t length;
    int16_t indicator;
    const char* expected;
  };
  // The table passes the address of an indicator in each row, so zero means a value is present;
  // the null indicator pointer is left to the next test.
  const int16_t kNoIndicator = 0;
  const Case cases[] = {
      {"abc", 3, kNoIndicator, "abc"},
      {"abc  ", 5, kNoIndicator, "abc"},     // trailing blanks of the value go
      {"abcdef", 3, kNoIndicator, "abc"},    // at most length characters
      {"abc", 0, kNoIndicator, ""},          // length below 1
      {"abc", 3, -1, ""},                    // NULL
      {nullptr, 3, kNoIndicator, ""},        // no source
      {"   ", 3, kNoIndicator, ""},          // blanks only
      {" x", 2, kNoIndicator, " x"},         // a leading blank stays
      {"a b ", 4, kNoIndicator, "a b"},      // inner blanks stay
  };
  for (const Case& c : cases) {
    char destination[16];
    // The Zs stand in for old buffer contents: a result stored without its own NUL would run on
    // into them and fail the comparison.
    std::memset(destination, 'Z', sizeof destination);
    trim_copy(destination, c.source, c.length, &c.indicator);
    EXPECT_STREQ(destination, c.expected) << (c.source ? c.source : "(null)") << " length " << c.length;
  }
}

TEST(TrimCopy, AShorterTerminatedValueKeepsItsTrailingBlanks) {
  // The copy stops at the NUL and fills the rest with NULs, which stop the blank removal.
  char source[8] = {'a', 'b', ' ', ' ', '\0', '\0', '\0', '\0'};
  // Eight characters plus the terminator, since a copy of length 8 fills eight bytes even though
  // the text ends after four.
  char destination[9];
  trim_copy(destination, source, 8, nullptr);
  EXPECT_STREQ(destination, "ab  ");
  trim_copy(nullptr, source, 8, nullptr);  // no destination: nothing happens
}

// A parameter area of string entries, as the CALL side builds it.
class Area {
 public:
  // A VARCHAR entry: declared length, and the text with its own (maybe longer) length.
  int add_varchar(int16_t declared, const std::string& text, bool with_indicator = true, int16_t indicator = 0) {
    // A VARCHAR entry is a two-byte length in host byte order followed by the characters without a
    // NUL. "abcdefg" declared as 4 takes 9 bytes with 7 in the length, while the 4 is kept apart
    // in lengths_, so the reader has to apply the smaller of the two.
    std::vector<char> data(2 + text.size());
    int16_t current = static_cast<int16_t>(text.size());
    std::memcpy(data.data(), &current, 2);
    std::memcpy(data.data() + 2, text.data(), text.size());
    return add(DARI_VARCHAR, declared, std::move(data), with_indicator, indicator);
  }
  // A CHAR or C string entry of its declared length.
  int add_fixed(int16_t type, int16_t declared, const std::string& bytes) {
    // The rest is filled with NULs, not blanks, and one byte past the declared length stays NUL. A
    // blank-padded CHAR must therefore be passed with its padding, as in "ab    " for length 6.
    std::vector<char> data(declared + 1, '\0');
    std::memcpy(data.data(), bytes.data(), std::min<size_t>(bytes.size(), declared));
    return add(type, declared, std::move(data), true, 0);
  }
  int add_out(int16_t type, int16_t declared) {
    // The size covers both kinds of OUT entry: an INTEGER, and a VARCHAR with its two length
    // bytes. The indicator starts as NULL, so a later length in it shows that the entry was
    // written.
    return add(type, declared, std::vector<char>(2 + declared + 8, '\0'), true, DARI_IND_NULL);
  }
  // Call this after the last add: the descriptors point into indicators_ and data_, and a further
  // add can move those and leave the pointers dangling. The result belongs to the Area and is
  // rebuilt by the next call.
  dari_sqlda* sqlda() {
    vars_.clear();
    for (size_t k = 0; k < data_.size(); ++k) {
      // A type code raised by one says that the entry has an indicator; without one the code stays
      // as it is and the pointer is null.
      vars_.push_back({static_cast<int16_t>(types_[k] + (has_ind_[k] ? 1 : 0)), lengths_[k], data_[k].data(),
                       has_ind_[k] ? &indicators_[k] : nullptr});
    }
    sqlda_ = {static_cast<int16_t>(vars_.size()), vars_.data()};
    return &sqlda_;
  }
  int16_t indicator(int k) const { return indicators_[k]; }
  const char* data(int k) const { return data_[k].data(); }

 private:
  // The vectors run in parallel, one element each per entry. The returned index is the entry
  // number that read_string and frame_end take.
  int add(int16_t type, int16_t declared, std::vector<char> data, bool with_indicator, int16_t indicator) {
    types_.push_back(type);
    lengths_.push_back(declared);
    data_.push_back(std::move(data));
    has_ind_.push_back(with_indicator);
    indicators_.push_back(indicator);
    return static_cast<int>(data_.size()) - 1;
  }
  std::vector<int16_t> types_, lengths_, indicators_;
  std::vector<bool> has_ind_;
  std::vector<std::vector<char>> data_;
  std::vector<dari_sqlvar> vars_;
  dari_sqlda sqlda_{};
};

TEST(ReadString, FollowsTheEntryTypeAndTheHostBuffer) {
  Area area;
  struct Case {
    int entry;
    int buffer;
    const char* expected;
  };
  // The braces evaluate in order, so the entries are numbered 0 to 6. In the two-byte row the cut
  // would fall between C3 and A9, the two bytes of one UTF-8 character, so both go and "a" is
  // left.
  std::vector<Case> cases = {
      {area.add_varchar(4, "abcdefg"), 33, "abcd"},             // longer than declared: cut
      {area.add_varchar(8, "ab "), 33, "ab"},                   // trailing blank of a VARCHAR goes
      {area.add_varchar(160, std::string(150, 'n')), 129, nullptr},  // cut to the host buffer
      {area.add_varchar(2, "a\xC3\xA9"), 33, "a"},              // never half a character
      {area.add_varchar(32, "x", true, -1), 33, ""},            // NULL
      {area.add_fixed(DARI_CHAR, 6, "ab    "), 33, "ab"},       // fixed CHAR loses its padding
      {area.add_fixed(DARI_CSTRING, 8, "ab  "), 33, "ab  "},    // a shorter C string keeps it
  };
  dari_sqlda* sqlda = area.sqlda();
  for (const Case& c : cases) {
    std::vector<char> buffer(c.buffer, 'Z');
    read_string(sqlda, c.entry, buffer.data(), c.buffer);
    // A null expectation stands for the long row: 150 characters fit the declared 160, but a
    // buffer of 129 holds 128 and the NUL.
    std::string expected = c.expected ? c.expected : std::string(128, 'n');
    EXPECT_EQ(std::string(buffer.data()), expected) << "entry " << c.entry;
  }
}

TEST(ReadString, HandsTheIndicatorToNullableHostVariables) {
  Area area;
  int null_value = area.add_varchar(32, "ignored", true, -1);
  int value = area.add_varchar(32, "kept", true, 0);
  int without_indicator = area.add_varchar(32, "kept", false);
  dari_sqlda* sqlda = area.sqlda();
  char buffer[33];
  // No case expects 99, so an indicator that read_string left untouched would show.
  int16_t host_indicator = 99;
  read_string(sqlda, null_value, buffer, sizeof buffer, &host_indicator);
  EXPECT_EQ(host_indicator, -1);
  EXPECT_STREQ(buffer, "");  // what a host variable without indicator would store
  read_string(sqlda, value, buffer, sizeof buffer, &host_indicator);
  EXPECT_EQ(host_indicator, 0);
  EXPECT_STREQ(buffer, "kept");
  read_string(sqlda, without_indicator, buffer, sizeof buffer, &host_indicator);
  EXPECT_EQ(host_indicator, -1);  // an entry without indicator counts as NULL for such a variable
  EXPECT_STREQ(buffer, "kept");
}

// True means refused. Only the start of the name counts, so the blank inside "na me" passes.
TEST(BlankCheck, RefusesEmptyAndLeadingBlank) {
  EXPECT_TRUE(fails_blank_check(""));
  EXPECT_TRUE(fails_blank_check(" "));
  EXPECT_TRUE(fails_blank_check(" name"));
  EXPECT_FALSE(fails_blank_check("name"));
  EXPECT_FALSE(fails_blank_check("na me"));
}

TEST(StandardMsgCode, MapsTheDiagnosticsOfAFailedStatement) {
  struct Case {
    const char* sqlstate;
    int32_t sqlcode;
    MissingRow rule;
    int32_t expected;
  };
  // The rule for a missing row matters only for 02000, where it gives -20020, 0 or 100. Both
  // privilege states become -20025, and the other errors keep their SQLCODE.
  const Case cases[] = {
      {"42501", -551, MissingRow::kFails, -20025},
      {"42502", -551, MissingRow::kAccepted, -20025},
      {"42S02", -204, MissingRow::kReported, -204},  // -20037 is gvb_trunc_dbtune's own
      {"02000", 100, MissingRow::kFails, -20020},
      {"02000", 100, MissingRow::kAccepted, 0},
      {"02000", 100, MissingRow::kReported, 100},
      {"23505", -803, MissingRow::kFails, -803},
      {"42601", -104, MissingRow::kReported, -104},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(standard_msg_code(c.sqlstate, c.sqlcode, c.rule), c.expected) << c.sqlstate;
  }
}

TEST(FrameEnd, WritesOutValuesMarksInEntriesAndCopiesTheSqlca) {
  Area area;
  area.add_varchar(32, "in one");
  area.add_varchar(32, "in two");
  // The message entry must directly follow msgCode, because frame_end is given the index of
  // msgCode alone.
  int msg_code = area.add_out(DARI_INTEGER, 4);
  int message = area.add_out(DARI_VARCHAR, 1024);
  dari_sqlda* sqlda = area.sqlda();

  ProcedureFrame frame;
  frame_begin(&frame);
  frame.msg_code = -803;
  std::string long_message(1100, 'm');  // longer than the declared 1,024
  // Only 1,024 of the 1,100 characters go into the frame, so the length checked below is exactly
  // the declared maximum.
  std::memcpy(frame.message, long_message.data(), 1024);
  frame.message[1024] = '\0';
  dari_sqlca_set(&frame.sqlca, -803, "23505", "duplicate");
  dari_sqlca caller;
  std::memset(&caller, 0, sizeof caller);

  // The 2 is the number of IN entries ahead of the OUT ones; their indicators change from 0 to
  // -128.
  EXPECT_EQ(frame_end(&frame, sqlda, 2, msg_code, &caller), 1);
  EXPECT_EQ(area.indicator(0), -128);
  EXPECT_EQ(area.indicator(1), -128);
  int32_t code;
  std::memcpy(&code, area.data(msg_code), 4);
  EXPECT_EQ(code, -803);
  // On return an OUT indicator holds the byte count of its value, 4 for the INTEGER and 1024 for
  // the full message.
  EXPECT_EQ(area.indicator(msg_code), 4);
  int16_t length;
  std::memcpy(&length, area.data(message), 2);
  EXPECT_EQ(length, 1024);
  EXPECT_EQ(area.indicator(message), 1024);
  EXPECT_EQ(caller.sqlcode, -803);
  // The SQLSTATE field is five characters without a terminator, so the length has to be given.
  EXPECT_EQ(std::string(caller.sqlstate, 5), "23505");
  // This pins the size of the SQLCA, so a changed field or different padding fails here.
  EXPECT_EQ(sizeof caller, 136u);
}

TEST(FrameEnd, AnEmptyMessageIsAnEmptyStringNotNull) {
  Area area;
  int msg_code = area.add_out(DARI_INTEGER, 4);
  int message = area.add_out(DARI_VARCHAR, 1024);
  ProcedureFrame frame;
  frame_begin(&frame);
  // The structure is left unset, so the SQLCODE and SQLSTATE checks rest on what frame_end copies
  // into it.
  dari_sqlca caller;
  frame_end(&frame, area.sqlda(), 0, msg_code, &caller);
  // Zero is the length of the empty text and replaces the NULL indicator that add_out set.
  EXPECT_EQ(area.indicator(message), 0);
  EXPECT_EQ(caller.sqlcode, 0);
  EXPECT_EQ(std::string(caller.sqlstate, 5), "00000");
}

TEST(SplitQualifiedName, OwnerBeforeTheLastDotWithoutQualifierOrQuotes) {
  // The result tells whether a dot was found, not whether an owner was: ".river" is qualified with
  // an empty owner. "db.ALICE.river" splits at the last dot and then loses "db". Quotes go from
  // the owner but stay on the name.
  struct Case {
    const char* text;
    bool qualified;
    const char* owner;
    const char* name;
  } cases[] = {
      {"river", false, "", "river"},
      {"ALICE.river", true, "ALICE", "river"},
      {"db.ALICE.river", true, "ALICE", "river"},
      {"'ALICE'.river", true, "ALICE", "river"},
      {"ALICE.'river'", true, "ALICE", "'river'"},
      {".river", true, "", "river"},
      {"ALICE.", true, "ALICE", ""},
  };
  for (const Case& c : cases) {
    // Both start as "x", so an empty part passes only if the function stores an empty string.
    char owner[33] = "x", name[255] = "x";
    EXPECT_EQ(split_qualified_text(c.text, owner, sizeof owner, name, sizeof name), c.qualified) << c.text;
    EXPECT_STREQ(owner, c.owner) << c.text;
    EXPECT_STREQ(name, c.name) << c.text;
  }
  // Room for four and three characters, each with a NUL.
  char owner[5], name[4];
  split_qualified_text("LONGOWNER.LONGNAME", owner, sizeof owner, name, sizeof name);
  EXPECT_STREQ(owner, "LONG");  // cut to the buffers
  EXPECT_STREQ(name, "LON");
}

// A question mark inside quotes or a comment is not a marker and takes no number, so the first
// real one is $1; the doubled quote in 'it''s ?' does not end the string. Only a WITH that opens
// the statement gains RECURSIVE, which PostgreSQL needs for a query that refers to itself; an
// existing RECURSIVE and a closing WITH UR stay unchanged.
TEST(DynamicSql, MarkersBecomeNumberedAndAWithBecomesRecursive) {
  struct Case {
    const char* db2;
    const char* server;
  } cases[] = {
      {"SELECT a FROM t WHERE a = ? AND b = ?", "SELECT a FROM t WHERE a = $1 AND b = $2"},
      {"SELECT '?', \"?\" FROM t WHERE c = ? -- ?\n", "SELECT '?', \"?\" FROM t WHERE c = $1 -- ?\n"},
      {"SELECT 'it''s ?' /* ? */ FROM t WHERE c = ?", "SELECT 'it''s ?' /* ? */ FROM t WHERE c = $1"},
      {" WITH S (x) AS (SELECT ? UNION ALL SELECT x FROM S) SELECT x FROM S",
       " WITH RECURSIVE S (x) AS (SELECT $1 UNION ALL SELECT x FROM S) SELECT x FROM S"},
      {"with recursive S (x) AS (SELECT 1) SELECT x FROM S", "with recursive S (x) AS (SELECT 1) SELECT x FROM S"},
      {"SELECT 1 FROM t WITH UR", "SELECT 1 FROM t WITH UR"},
  };
  for (const Case& c : cases) EXPECT_EQ(dari_dynamic_sql(c.db2), c.server) << c.db2;
}

}  // namespace
