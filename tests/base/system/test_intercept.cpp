/*
 * Drives the channel intercept log through its environment settings and compares the text it
 * leaves on disk. GVBINTERCEPTLOC gives the base path and GVBINTERCEPT the letters that pick what
 * is logged; both are read when a log is opened, so a test sets them before it creates a channel
 * or calls open_log. Some tests send real values between two channels in one process, others call
 * the entry writers directly on an opened file. Logs are closed before they are read back, because
 * their text may still sit in a stdio buffer. Time stamping is shared by the whole process, so one
 * log's opening or closing affects the tags of another.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "system/ch_intercept.h"
#include "system/gvb_records.h"
#include "system/chanlsys.h"
#include "system/gvb_status.h"
#include "base/system/test_channel_support.h"

namespace {

using channel_test::SocketPair;

// The rule of 74 dashes that stands twice in a log header; header() builds the expected text from
// it.
const std::string dashes(74, '-');

// A private folder for the logs, and the two settings, put back afterwards.
class Intercept : public ::testing::Test {
 protected:
  // Absolute path of the test's own folder, without a trailing slash; helpers add the slash
  // themselves.
  std::string dir;
  void SetUp() override {
    char pattern[] = "/tmp/gvb_intercept_XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // dir is copied from it after the call.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    unsetenv("GVBINTERCEPT");
    unsetenv("GVBINTERCEPTLOC");
    setenv("TZ", "UTC", 1);
    tzset();
    // Day names, month names and the decimal point in the expected texts are those of the C
    // locale.
    std::setlocale(LC_ALL, "C");
  }
  void TearDown() override {
    unsetenv("GVBINTERCEPT");
    unsetenv("GVBINTERCEPTLOC");
    std::system(("rm -rf " + dir).c_str());
  }
  // Null letters leave GVBINTERCEPT as it is instead of clearing it, so a test that loops over
  // letters must unset it first.
  void log_to(const std::string& base, const char* letters = nullptr) {
    setenv("GVBINTERCEPTLOC", (dir + "/" + base).c_str(), 1);
    if (letters) setenv("GVBINTERCEPT", letters, 1);
  }
  // A log that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison.
  std::string read(const std::string& name) const {
    std::ifstream in(dir + "/" + name);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  struct Opened {
    FILE* file = nullptr;
    uint16_t flags = 0;
    std::string path;
  };
  // Opens a log as a channel would, from the settings of the moment.
  static Opened open_log() {
    Opened o;
    char path[512];
    // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void. A
    // failed open therefore still returns an Opened, with whatever the call left in it.
    EXPECT_EQ(CH_open_intercept_file(&o.file, &o.flags, path, sizeof path), 0);
    EXPECT_NE(o.file, nullptr);
    o.path = path;
    return o;
  }
  void touch(const std::string& name) const { std::ofstream(dir + "/" + name) << ""; }
  // readdir gives names in no fixed order, so they are sorted to allow comparison with a literal
  // list. Names with a leading dot are left out, which drops "." and "..".
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The header with its time line replaced, so that files can be compared whole.
  static std::string without_time(std::string text) {
    // The pattern takes in the newline before "Time:", so it matches only at the start of a line,
    // and the replacement puts both newlines back.
    return std::regex_replace(text, std::regex("\nTime:  [^\n]*\n"), "\nTime:  <now>\n");
  }
  // The kind text goes in as given, so callers supply its leading tab. The header ends with a line
  // holding a single space.
  std::string header(const std::string& name, const char* mode, const char* kind) const {
    return "File:  " + dir + "/" + name + "\nMode:  " + mode + "\nTime:  <now>\n" + dashes + "\n\n" +
           "Additional Information:\n" + kind + "\n" + dashes + "\n \n";
  }
};

TEST_F(Intercept, ChannelTrafficGivesOneNumberedFilePerChannel) {
  log_to("trace", "rwc");
  // Both ends live in this process, and each channel opens its own log when created: the writer
  // gets 001 and the reader 002.
  SocketPair p;
  chanlsys* writer = CH_create(CH_SOCKET, 0, &p.near);
  chanlsys* reader = CH_create(CH_SOCKET, 0, &p.far);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  const int16_t shorts[] = {7, -8};
  const int32_t fids[] = {1, 22};
  const double doubles[] = {0.5, -2};
  // Fields follow the order of struct tm: 5 s, 4 min, 3 h, day 2, month 0, year 100, weekday 0.
  // That is Sunday 2 January 2000, 03:04:05, as the Date entry shows.
  const GV_DATE date{5, 4, 3, 2, 0, 100, 0, 1, 0};
  // Type 5 with width 64 comes out as the GV_STRING row of the Col_Defines table.
  const GV_INPUT_DESC desc[] = {{5, 64}};
  ASSERT_EQ(CH_write_command(writer, CH_CMD_LayerCreate), 0);
  ASSERT_EQ(CH_write_long(writer, -5), 0);
  ASSERT_EQ(CH_write_ulong(writer, 4000000000u), 0);
  ASSERT_EQ(CH_write_short(writer, 12), 0);
  ASSERT_EQ(CH_write_float(writer, 1.25f), 0);
  ASSERT_EQ(CH_write_lfloat(writer, 0.1), 0);
  ASSERT_EQ(CH_write_string(writer, "roads"), 0);
  // A null string is accepted and logged as <null>, which keeps it apart from an empty one.
  ASSERT_EQ(CH_write_dynamic_string(writer, nullptr), 0);
  ASSERT_EQ(CH_write_date(writer, &date), 0);
  ASSERT_EQ(CH_write_block(writer, "\x01\x02\xff", 3), 0);
  // The final 1 appears in the log as "Last Seg.: Yes"; the final 0 of the blob end below appears
  // as "Flush: No".
  ASSERT_EQ(CH_write_blob_seg(writer, "ab", 2, 1), 0);
  ASSERT_EQ(CH_write_blob_end(writer, 2, 0), 0);
  ASSERT_EQ(CH_write_fid_array(writer, fids, 2), 0);
  ASSERT_EQ(CH_write_lfloat_array(writer, doubles, 2), 0);
  ASSERT_EQ(CH_write_short_array(writer, 2, shorts), 0);
  ASSERT_EQ(CH_write_input_desc(writer, 1, desc), 0);
  // Reads happen on this same thread, so the data must be on its way before the first read, which
  // could otherwise wait forever.
  ASSERT_EQ(CH_flush(writer), 0);

  int32_t code = 0, l = 0;
  // Two of the sixteen values are read, so the reader's log holds two entries while the writer's
  // holds all sixteen.
  ASSERT_EQ(CH_read_command(reader, &code), 0);
  ASSERT_EQ(CH_read_long(reader, &l), 0);
  CH_destroy(writer);
  CH_destroy(reader);

  EXPECT_EQ(files(), (std::vector<std::string>{"trace.001", "trace.002"}));
  // Floats print with six decimals and doubles with twelve. Bytes print as hex pairs, so 01 02 FF
  // becomes "0102FF". A command entry is preceded by a line of equals signs.
  const std::string written =
      "========================================\n"
      "[W] Command:      LayerCreate\n"
      "[W] Long:         -5\n"
      "[W] ULong:        4000000000\n"
      "[W] Short:        12\n"
      "[W] Float:        1.250000\n"
      "[W] LFloat:       0.100000000000\n"
      "[W] String:       roads\n"
      "[W] Dynamic_Str:  <null>\n"
      "[W] Date:         Sun Jan  2 03:04:05 2000\n"
      "[W] Block:\n"
      "\tBufferInfo:\t[3/3]\n"
      "\tBufferInHex:\t\"0102FF\"\n"
      "[W] Blob_Segment:\n"
      "\tBufferInfo:\t[2/2]\n"
      "\tBufferInHex:\t\"6162\"\n"
      "\tLast Seg.:\tYes\n"
      "[W] Blob End:     [2]\n"
      "\tFlush:\tNo\n"
      "[W] FID array:    [2]\n"
      "1, 22\n"
      "[W] LFLOAT array:    [2]\n"
      "0.500000000000, -2.000000000000\n"
      "[W] ShortArray:   [2] 7, -8\n"
      "[W] Col_Defines:  [1]\n"
      "\t   Type    Width \n"
      "\t----------- ----- \n"
      "\t GV_STRING      64  \n"
      "\t----------- ----- \n";
  EXPECT_EQ(without_time(read("trace.001")),
            header("trace.001", "Command Name, Read, Write", "\tCommunication type SOCKET") + written);
  EXPECT_EQ(without_time(read("trace.002")),
            header("trace.002", "Command Name, Read, Write", "\tCommunication type SOCKET") +
                "========================================\n"
                "[R] Command:      LayerCreate\n"
                "[R] Long:         -5\n");
}

TEST_F(Intercept, NumberingFollowsTheHighestExistingFile) {
  // The next number is one above the highest numeric suffix of exactly this base name. With 001
  // and 007 present it is 008: the gap is not filled, and "trace.log", "tracer.050" and "trace.x9"
  // do not count. Three digits are a minimum width, so 999 is followed by 1000.
  const struct {
    std::vector<const char*> present;
    const char* next;
  } cases[] = {
      {{}, "trace.001"},
      {{"trace.001", "trace.007", "trace.log", "tracer.050", "trace.x9"}, "trace.008"},
      {{"trace.999"}, "trace.1000"},
      {{"trace.99999999999999999999"}, "trace.001"},  // a number that overflows is skipped
  };
  for (const auto& k : cases) {
    // Files of the previous case would raise the number, so the folder is emptied first.
    std::system(("rm -f " + dir + "/*").c_str());
    for (const char* name : k.present) touch(name);
    log_to("trace");
    Opened log = open_log();
    CH_close_intercept_file(&log.file);
    EXPECT_EQ(log.path, dir + "/" + k.next);
  }
}

TEST_F(Intercept, ABareBaseNameWritesInTheCurrentDirectory) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  setenv("GVBINTERCEPTLOC", "trace", 1);
  // This channel type is created without a connection here; the header is all the test needs, and
  // it names the type.
  chanlsys* ch = CH_create(CH_COORDINATED_MEMORY, 0, nullptr);
  CH_destroy(ch);
  // Going back matters because TearDown deletes this folder, and later tests would otherwise run
  // inside a removed directory.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(files(), std::vector<std::string>{"trace.001"});
  EXPECT_EQ(without_time(read("trace.001")), "File:  ./trace.001\nMode:  Command Name, Read, Write\nTime:  <now>\n" +
                                                 dashes + "\n\nAdditional Information:\n" +
                                                 "\tCommunication type COORDINATED MEMORY\n" + dashes + "\n \n");
}

TEST_F(Intercept, LettersChooseWhatIsLogged) {
  // The values add up from read 1, write 2, command name 4, time 8 and flush 16. With "t" the
  // result is 12, because the command name is added when neither r nor w is given; "W" alone stays
  // 2. Unset or empty means 7. Case, order, repeats and unknown characters make no difference.
  // Without the command name the mode text keeps a leading space.
  const struct {
    const char* letters;
    uint16_t flags;
    const char* mode;
  } cases[] = {
      {nullptr, 7, "Command Name, Read, Write"},
      {"", 7, "Command Name, Read, Write"},
      {"t", 12, "Command Name, Time"},
      {"rwctf", 31, "Command Name, Read, Write, Time, Flush"},
      {"FTCWR", 31, "Command Name, Read, Write, Time, Flush"},
      {"W", 2, " Write"},
      {"xyz", 4, "Command Name"},
      {"r-R", 1, " Read"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.letters ? k.letters : "(unset)");
    unsetenv("GVBINTERCEPT");
    log_to("modes", k.letters);
    Opened log = open_log();
    CH_close_intercept_file(&log.file);
    EXPECT_EQ(log.flags, k.flags);
    // Each round finds the earlier logs and takes the next number, so the file name is cut from
    // the returned path.
    const std::string text = read(log.path.substr(dir.size() + 1));
    EXPECT_NE(text.find(std::string("\nMode:  ") + k.mode + "\n"), std::string::npos) << text;
  }
}

TEST_F(Intercept, TimeStampsAreProcessWideUntilALogCloses) {
  log_to("clock", "T");
  Opened first = open_log();
  char tag[CH_INTERCEPT_TAG_SIZE];
  // The tag call takes no file, so its format can come only from process-wide state. Capital T
  // gives hours, minutes and seconds; small t drops the seconds.
  CH_intercept_tag("W", tag);
  EXPECT_TRUE(std::regex_match(tag, std::regex(R"(\[W \d\d:\d\d:\d\d\])"))) << tag;
  setenv("GVBINTERCEPT", "tT t", 1);  // the last T or t wins
  Opened second = open_log();
  CH_intercept_tag("R", tag);
  EXPECT_TRUE(std::regex_match(tag, std::regex(R"(\[R \d\d:\d\d\])"))) << tag;
  CH_close_intercept_file(&second.file);
  EXPECT_EQ(second.file, nullptr);
  CH_intercept_tag("R", tag);
  EXPECT_STREQ(tag, "[R]") << "closing one log switches time stamps off for the others";
  CH_intercept_line(first.file, "plain", "");
  // Empty text writes nothing, not even a line end, which is why "plain" and "[W] entry" are
  // adjacent below.
  CH_intercept_line(first.file, "", "");
  CH_intercept_line(first.file, "entry", "W");
  CH_close_intercept_file(&first.file);
  const std::string text = read("clock.001");
  // The expected tail is 16 characters: 6 for "plain" with its newline and 10 for the tagged
  // entry.
  EXPECT_EQ(text.substr(text.size() - 16), "plain\n[W] entry\n");
}

TEST_F(Intercept, RequestCodesOutsideTheListAreNamedInvalid) {
  log_to("codes", "C");
  Opened log = open_log();
  // 217 still has a name; 218 and -1 are logged with their signed number, so an odd request
  // remains traceable.
  for (int32_t code : {217, 218, -1}) CH_intercept_command(log.file, code, "W");
  CH_close_intercept_file(&log.file);
  const std::string text = read("codes.001");
  const std::string line(40, '=');
  EXPECT_NE(text.find(line + "\n[W] Command:      TableCreateLongIndex\n" + line +
                      "\n[W] Command:      Invalid_Command_Code 218\n" + line +
                      "\n[W] Command:      Invalid_Command_Code -1\n"),
            std::string::npos)
      << text;
}

// A write is logged before it is tried; a read only once it succeeded. The release 3.0 map
// changes what goes on the wire, not what the log shows.
TEST_F(Intercept, FailedReadsAreNotLoggedAndWritesShowTheCurrentCode) {
  log_to("fail");
  SocketPair p;
  chanlsys* ch = CH_create(CH_SOCKET, 1, &p.near);
  ASSERT_NE(ch, nullptr);
  // Refused for this channel, yet its entry must be in the log, since logging comes before the
  // attempt.
  EXPECT_EQ(CH_write_command(ch, CH_CMD_GetStreamSpec), GVB_PROTOCOL_UNSUPPORTED);
  EXPECT_EQ(CH_write_command(ch, CH_CMD_SortLog), 0);
  EXPECT_EQ(CH_flush(ch), 0);
  // With the peer gone the read fails at once instead of waiting for data.
  p.close_far();
  int32_t value = 0;
  EXPECT_EQ(CH_read_long(ch, &value), GVB_CHANNEL_FAILURE);
  CH_destroy(ch);
  const std::string text = read("fail.001");
  EXPECT_NE(text.find("[W] Command:      GetStreamSpec\n"), std::string::npos);
  EXPECT_NE(text.find("[W] Command:      SortLog\n"), std::string::npos);
  EXPECT_EQ(text.find("[R]"), std::string::npos);
}

TEST_F(Intercept, OpeningFailuresLeaveTheChannelWorkingUnlogged) {
  struct Case {
    const char* name;
    std::string location;
    std::string stderr_text;
    std::string stdout_text;
  };
  // A regular file used as a path component provokes the "not a directory" case.
  touch("plainfile");
  // An unusable folder gives a message on stderr and the abort notice on stdout. A location that
  // is set but empty counts as not set and gives the stderr message alone.
  const Case cases[] = {
      {"missing directory", dir + "/nowhere/trace", dir + "/nowhere not found.\n",
       "ERROR OPENING INTERCEPT FILE . ABORT INTERCEPTION !\n"},
      {"not a directory", dir + "/plainfile/trace", dir + "/plainfile is not a directory.\n",
       "ERROR OPENING INTERCEPT FILE . ABORT INTERCEPTION !\n"},
      {"empty location", "", "GVBINTERCEPTLOC not set.\n", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    setenv("GVBINTERCEPTLOC", k.location.c_str(), 1);
    SocketPair p;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    chanlsys* ch = CH_create(CH_SOCKET, 0, &p.near);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(ch, nullptr);
    // A null file and zero flags are the state of an unlogged channel; the write below shows that
    // it still works.
    EXPECT_EQ(ch->intercept, nullptr);
    EXPECT_EQ(ch->intercept_flags, 0);
    EXPECT_EQ(err, k.stderr_text);
    EXPECT_EQ(out, k.stdout_text);
    EXPECT_EQ(CH_write_long(ch, 1), 0);
    CH_destroy(ch);
  }
  // None of the cases may leave a log behind.
  EXPECT_EQ(files(), std::vector<std::string>{"plainfile"});
}

TEST_F(Intercept, RecordEntriesCarryTheirDumpIndentedByATab) {
  log_to("records", "RW");
  Opened log = open_log();
  FILE* file = log.file;
  const POINT3D point{1, -2, 3};
  // The order is min x, min y, max x, max y, as the dump with MinY 1 and MaxX 10 confirms.
  const GmEnvelope envelope{0, 1, 10, 11};
  GV_TABLE_LOCK locks[2] = {{"ANN", 1}, {"BEN", 2}};
  RASTER raster{0, 9, 4, "aerial"};
  CH_intercept_record(file, "W", CH_RECORD_POINT3D, &point, 1);
  CH_intercept_record(file, "R", CH_RECORD_ENVELOPE, &envelope, 1);
  CH_intercept_record(file, "W", CH_RECORD_TABLE_LOCKS, locks, 2);
  CH_intercept_record(file, "R", CH_RECORD_RASTER, &raster, 1);
  // A null list with count 0 is valid and yields just the heading with "[0]".
  CH_intercept_record(file, "W", CH_RECORD_STATE_LIST, nullptr, 0);
  CH_close_intercept_file(&log.file);
  const std::string text = read("records.001");
  // Skips the header. If the first entry were missing, find would return npos and substr would
  // throw, which fails the test.
  const std::string entries = text.substr(text.find("[W] Point3D"));
  EXPECT_EQ(entries,
            "[W] Point3D:\n\tX:\t1\n\tY:\t-2\n\tZ:\t3\n"
            "[R] Envelope:\n\tMinX:         0.00000, MaxX:        10.00000\n\tMinY:         1.00000, MaxY:        11.00000\n"
            "[W] Table Locks:  [2]\n\tUser Name:  ANN\n\tLock Type:  1\n\tUser Name:  BEN\n\tLock Type:  2\n"
            "[R] Raster:\n\tRaster ID:        9\n\tRasterColumn ID:  4\n\tDescription:      \"aerial\"\n\n"
            "[W] StateList:  [0]\n");
}

}  // namespace
