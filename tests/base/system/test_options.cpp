/*
 * Checks GVS_getopt by replaying small command lines and comparing each call's return value, its
 * GVS_optarg and the text printed. Each table row is a CommandLine holding an option string, the
 * words and the expected steps; the parameterized test turns it into an argv and makes one call
 * per step. The parser keeps its position between calls, so both tests call GVS_getopt_reset
 * before they start on a command line. The last test covers that persistence by itself.
 */
#include "system/gvs_opt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// One call's outcome: the letter (or -1, '?') and the argument it came with.
struct Step {
  int result;
  const char* argument;  // null: none expected
};

struct CommandLine {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only letters, digits or underscores.
  const char* name;
  const char* options;
  std::vector<std::string> words;  // without the program name
  std::vector<Step> steps;         // the calls made, the last one included
  const char* output;              // everything printed on standard output
};

class OptionParser : public ::testing::TestWithParam<CommandLine> {};

TEST_P(OptionParser, ParsesTheCommandLine) {
  const CommandLine& c = GetParam();
  std::vector<std::string> storage = {"prog"};
  storage.insert(storage.end(), c.words.begin(), c.words.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of storage, so storage must be complete before this loop: a
  // later insertion could move the strings and leave argv dangling.
  for (auto& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Counts the program name and the words but not the closing null pointer: two words give argc 3
  // and four entries in argv.
  const int argc = static_cast<int>(storage.size());

  // Without the reset, parsing would go on from where the previous test in this process stopped.
  GVS_getopt_reset();
  CaptureStdout();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const int result = GVS_getopt(argc, argv.data(), c.options);
    EXPECT_EQ(result, c.steps[i].result) << "call " << i;
    if (c.steps[i].argument == nullptr) {
      // After -1 or '?' the value of GVS_optarg is left unchecked; only a returned option letter
      // without an argument must leave it null.
      if (result != -1 && result != '?') {
        EXPECT_EQ(GVS_optarg, nullptr) << "call " << i;
      }
    } else {
      ASSERT_NE(GVS_optarg, nullptr) << "call " << i;
      EXPECT_STREQ(GVS_optarg, c.steps[i].argument) << "call " << i;
    }
  }
  EXPECT_EQ(GetCapturedStdout(), c.output);
}

// In OptionLikeArgumentIsReadAgain, the words "-b", "-x" with "ab:c" first give 'b' with the
// argument "-x"; the second call reads "-x" as an option, prints the error and returns '?', and
// the third returns -1.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionParser,
    ::testing::Values(
        CommandLine{"ArgumentIsTheNextWord", "ab:c", {"-a", "-b", "value"}, {{'a', nullptr}, {'b', "value"}, {-1, nullptr}}, ""},
        CommandLine{"StrayWordAfterAnOptionIsSkipped", "ab:c", {"-a", "stray", "-c"}, {{'a', nullptr}, {'c', nullptr}, {-1, nullptr}}, ""},
        CommandLine{"NegativeNumberIsAnArgument", "ab:c", {"-b", "-5", "-a"}, {{'b', "-5"}, {'a', nullptr}, {-1, nullptr}}, ""},
        CommandLine{"OptionLikeArgumentIsReadAgain", "ab:c", {"-b", "-x"}, {{'b', "-x"}, {'?', nullptr}, {-1, nullptr}}, "illegal option -- x \n\n"},
        CommandLine{"WordWithoutDashIsAnError", "ab:c", {"plain", "-a"}, {{'?', nullptr}, {'a', nullptr}, {-1, nullptr}}, "illegal option -- plain \n\n"},
        CommandLine{"UnknownLetter", "ab:c", {"-z", "-a"}, {{'?', nullptr}, {'a', nullptr}, {-1, nullptr}}, "illegal option -- z \n\n"},
        CommandLine{"MissingArgument", "ab:c", {"-a", "-b"}, {{'a', nullptr}, {'?', nullptr}, {-1, nullptr}}, "prog:option requires an argument -- b \n"},
        CommandLine{"BundleOfOneGroup", "ab:cd", {"-cd"}, {{'c', nullptr}, {'d', nullptr}, {-1, nullptr}}, ""},
        CommandLine{"BundleAcrossGroupsStops", "ab:cd", {"-ac", "-d"}, {{'a', nullptr}, {-1, nullptr}, {-1, nullptr}}, ""},
        CommandLine{"GroupsCountTheColons", "ab:cd:e", {"-ab", "v", "-cd", "w", "-e"}, {{'a', nullptr}, {'b', "v"}, {'c', nullptr}, {'d', "w"}, {'e', nullptr}, {-1, nullptr}}, ""},
        CommandLine{"ArgumentLetterEndsItsGroup", "ab:cd:e", {"-bc", "v"}, {{'b', "v"}, {-1, nullptr}}, ""},
        CommandLine{"MissingArgumentInsideABundle", "ab:c", {"-ab"}, {{'a', nullptr}, {'?', nullptr}, {-1, nullptr}}, "prog:option requires an argument -- b \n"},
        CommandLine{"ExtraDashesAreSkipped", "ab:c", {"--a", "---c"}, {{'a', nullptr}, {'c', nullptr}, {-1, nullptr}}, ""},
        CommandLine{"OnlyDashesEndTheOptions", "ab:c", {"-a", "--", "-c"}, {{'a', nullptr}, {-1, nullptr}, {-1, nullptr}}, ""},
        CommandLine{"ColonIsNoOption", "ab:c", {"-:"}, {{'?', nullptr}, {-1, nullptr}}, "illegal option -- : \n\n"},
        CommandLine{"EmptyWord", "ab:c", {"", "-a"}, {{'?', nullptr}, {'a', nullptr}}, "illegal option --  \n\n"},
        CommandLine{"NoWords", "ab:c", {}, {{-1, nullptr}, {-1, nullptr}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OptionParserState, PersistsBetweenCallsUntilReset) {
  std::string words[] = {"prog", "-a"};
  char* argv[] = {words[0].data(), words[1].data(), nullptr};
  GVS_getopt_reset();
  EXPECT_EQ(GVS_getopt(2, argv, "a"), 'a');
  EXPECT_EQ(GVS_getopt(2, argv, "a"), -1);  // a second command line cannot start over by itself
  EXPECT_EQ(GVS_getopt(2, argv, "a"), -1);
  GVS_getopt_reset();
  EXPECT_EQ(GVS_getopt(2, argv, "a"), 'a');
}

}  // namespace
