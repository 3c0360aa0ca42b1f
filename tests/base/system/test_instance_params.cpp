#include "system/gvs_instance_params.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class InstanceParameters : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gvb-params-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    fs::create_directories(home_ + "/etc");
    for (const char* name : {"GVBHOME", "GVBTMP", "TEMP", "TMP"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr ? value : "", value != nullptr);
      unsetenv(name);
    }
    setenv("GVBTMP", "/var/gvbtmp", 1);
  }
  void TearDown() override {
    for (const auto& [name, value, was_set] : saved_) {
      if (was_set) setenv(name.c_str(), value.c_str(), 1);
      else unsetenv(name.c_str());
    }
    fs::remove_all(home_);
  }
  void write_file(const std::string& text) { std::ofstream(home_ + "/etc/hubctl.defs") << text; }

  // Reads the file into a fresh record; the messages are kept in messages_.
  int read(const std::string& text, int quiet = 0) {
    write_file(text);
    return read_existing(quiet);
  }
  int read_existing(int quiet = 0) {
    std::memset(&params_, 0, sizeof params_);
    std::strcpy(params_.home, home_.c_str());
    std::strcpy(params_.LOGS, "caller");
    CaptureStderr();
    const int status = read_configuration(&params_, quiet);
    messages_ = GetCapturedStderr();
    return status;
  }
  bool reported_absent(const std::string& key) const {
    return messages_.find("WARNING: Parameter \"" + key + "\" not found in defaults file!\n") != std::string::npos;
  }

  std::string home_;
  std::vector<std::tuple<std::string, std::string, bool>> saved_;
  instance_parameters params_{};
  std::string messages_;
};

TEST_F(InstanceParameters, EmptyFileGivesEveryDefaultAndReportsEachKeyInOrder) {
  ASSERT_EQ(read(""), 0);
  const std::pair<int32_t, int32_t> expected[] = {
      {params_.CONNECTIONS, 64},        {params_.LOCKS, 10000},         {params_.STATELOCKS, 10000},
      {params_.MAXTABLELOCKS, 10000},   {params_.OBJECTLOCKS, 10000},   {params_.LAYERS, 500},
      {params_.REGISTRATIONS, 1000},    {params_.RASTERCOLUMNS, 500},   {params_.TIMEOUT, 10},
      {params_.MINBUFSIZE, 16384},      {params_.MAXBUFSIZE, 32768},    {params_.MINBUFOBJECTS, 200},
      {params_.MAXBLOBSIZE, 1000000},   {params_.BLOBMEM, 1000000},     {params_.AUTOCOMMIT, 1000},
      {params_.MAXINITIALFEATS, 10000}, {params_.MAXDISTINCT, 512},     {params_.MAXSTREAMS, 25},
      {params_.STREAMPOOLSIZE, 3},      {params_.SHAPEPTSBUFSIZE, 400000}, {params_.ATTRBUFSIZE, 50000},
      {params_.BLOBBUFSIZE, 30000},     {params_.RASTERBUFSIZE, 102400}, {params_.MAXARRAYSIZE, 100},
      {params_.MAXARRAYBYTES, 550000},  {params_.MAXTIMEDIFF, -1},      {params_.STATECACHING, 1},
      {params_.TCPKEEPALIVE, 0},        {params_.READONLY, 0},        {params_.MAXUSERSERVERS, 0},
      {params_.LOCKWAIT, 5}};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(expected[i].first, expected[i].second) << "field " << i;
  EXPECT_STREQ(params_.TEMP, "/var/gvbtmp");
  EXPECT_STREQ(params_.LOGS, "UNUSED");

  // The report: the Part's order, the value lines, and never TIMEOUT, SHAPEPTSBUFSIZE,
  // BLOBBUFSIZE or LOGS; this system's MAXUSERSERVERS last.
  std::string expected_report;
  const std::pair<const char*, const char*> report[] = {
      {"TEMP", "/var/gvbtmp"}, {"LOCKS", "10000"}, {"STATELOCKS", "10000"}, {"MAXTABLELOCKS", "10000"},
      {"OBJECTLOCKS", "10000"}, {"LAYERS", "500"}, {"REGISTRATIONS", "1000"}, {"RASTERCOLUMNS", "500"},
      {"ATTRBUFSIZE", "50000"}, {"RASTERBUFSIZE", "102400"}, {"MAXARRAYSIZE", "100"}, {"CONNECTIONS", "64"},
      {"MINBUFSIZE", "16384"}, {"MAXBUFSIZE", "32768"}, {"MINBUFOBJECTS", "200"}, {"MAXBLOBSIZE", "1000000"},
      {"BLOBMEM", "1000000"}, {"AUTOCOMMIT", "1000"}, {"MAXINITIALFEATS", "10000"}, {"MAXDISTINCT", "512"},
      {"MAXSTREAMS", "25"}, {"STREAMPOOLSIZE", "3"}, {"MAXARRAYBYTES", "550000"}, {"STATECACHING", "TRUE"},
      {"TCPKEEPALIVE", "FALSE"}, {"READONLY", "FALSE"}, {"MAXTIMEDIFF", "-1"}, {"MAXUSERSERVERS", "0"}};
  for (const auto& [key, value] : report)
    expected_report += std::string("WARNING: Parameter \"") + key + "\" not found in defaults file!\n" +
                       "WARNING: Setting " + key + " to \"" + value + "\"\n";
  EXPECT_EQ(messages_, expected_report);
}

struct LineCase {
  const char* text;
  int32_t instance_parameters::*field;
  int32_t expected;
  const char* key;   // the key whose presence is checked
  bool present;
};

class LineCases : public InstanceParameters, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineCases, ValueAcceptanceAndPresence) {
  const LineCase& c = GetParam();
  ASSERT_EQ(read(c.text), 0) << messages_;
  EXPECT_EQ(params_.*(c.field), c.expected) << c.text;
  EXPECT_EQ(reported_absent(c.key), !c.present) << c.text;
}

using P = instance_parameters;
INSTANTIATE_TEST_SUITE_P(
    Quirks, LineCases,
    ::testing::Values(
        // LOCKS only at the start of a line with a blank after it; its cousins never set it.
        LineCase{"LOCKS 5000\nSTATELOCKS 7000\n", &P::LOCKS, 5000, "LOCKS", true},
        LineCase{"LOCKS 5000\nSTATELOCKS 7000\n", &P::STATELOCKS, 7000, "STATELOCKS", true},
        LineCase{"STATELOCKS 7000\n", &P::LOCKS, 10000, "LOCKS", false},
        LineCase{"MAXTABLELOCKS 300\nOBJECTLOCKS 400\n", &P::LOCKS, 10000, "LOCKS", false},
        LineCase{"   LOCKS 42\n", &P::LOCKS, 42, "LOCKS", true},       // leading blanks skipped
        LineCase{"\tLOCKS 42\n", &P::LOCKS, 10000, "LOCKS", false},   // a tab is no blank
        LineCase{"LOCKS\t42\n", &P::LOCKS, 10000, "LOCKS", false},
        // Acceptance by key.
        LineCase{"CONNECTIONS 0\n", &P::CONNECTIONS, 64, "CONNECTIONS", false},
        LineCase{"AUTOCOMMIT 0\n", &P::AUTOCOMMIT, 0, "AUTOCOMMIT", true},
        LineCase{"AUTOCOMMIT -5\n", &P::AUTOCOMMIT, 5, "AUTOCOMMIT", true},  // '-' starts no value here
        LineCase{"BLOBMEM -5\n", &P::BLOBMEM, -5, "BLOBMEM", true},
        LineCase{"MAXINITIALFEATS -7\n", &P::MAXINITIALFEATS, -7, "MAXINITIALFEATS", true},
        LineCase{"MAXTIMEDIFF -1\n", &P::MAXTIMEDIFF, -1, "MAXTIMEDIFF", true},
        LineCase{"MAXTIMEDIFF 300\n", &P::MAXTIMEDIFF, 300, "MAXTIMEDIFF", true},
        LineCase{"MAXTIMEDIFF 0\n", &P::MAXTIMEDIFF, 0, "MAXTIMEDIFF", true},
        // 0 is MAXUSERSERVERS's own value (no limit): written, it is taken and not reported.
        LineCase{"MAXUSERSERVERS 0\n", &P::MAXUSERSERVERS, 0, "MAXUSERSERVERS", true},
        // OWNERCODESECONDS takes a count of seconds in its range (the refusals below), and its
        // default without a word.
        LineCase{"OWNERCODESECONDS 2\n", &P::OWNERCODESECONDS, 2, "OWNERCODESECONDS", true},
        LineCase{"OWNERCODESECONDS 86400\n", &P::OWNERCODESECONDS, 86400, "OWNERCODESECONDS", true},
        LineCase{"TIMEOUT 7\n", &P::OWNERCODESECONDS, 5, "OWNERCODESECONDS", true},
        // LOCKWAIT likewise (a value written with a sign is refused, below).
        LineCase{"LOCKWAIT 2\n", &P::LOCKWAIT, 2, "LOCKWAIT", true},
        LineCase{"LOCKWAIT 2147483\n", &P::LOCKWAIT, 2147483, "LOCKWAIT", true},
        LineCase{"BLOBMEM - 5\n", &P::BLOBMEM, 1000000, "BLOBMEM", false},
        LineCase{"MAXSTREAMS=40;\n", &P::MAXSTREAMS, 40, "MAXSTREAMS", true},
        LineCase{"MAXSTREAMS 2.9\n", &P::MAXSTREAMS, 2, "MAXSTREAMS", true},  // the bounds' one reading is theirs
        LineCase{"MAXDISTINCT none\n", &P::MAXDISTINCT, 512, "MAXDISTINCT", false},
        LineCase{"LAYERS 99999999999\n", &P::LAYERS, INT32_MAX, "LAYERS", true},
        // Comments.
        LineCase{"CONNECTIONS 48 # was 64\n", &P::CONNECTIONS, 48, "CONNECTIONS", true},
        LineCase{"CONNECTIONS # 48\n", &P::CONNECTIONS, 64, "CONNECTIONS", false},
        LineCase{"# CONNECTIONS 48\n", &P::CONNECTIONS, 64, "CONNECTIONS", false},
        LineCase{"CONNECTIONS 12\r\n", &P::CONNECTIONS, 12, "CONNECTIONS", true},
        // The last value taken wins; a refused later value keeps the earlier one.
        LineCase{"TIMEOUT 5\nTIMEOUT 6\n", &P::TIMEOUT, 6, "TIMEOUT", true},
        LineCase{"MAXARRAYSIZE 7\nMAXARRAYSIZE none\n", &P::MAXARRAYSIZE, 7, "MAXARRAYSIZE", true},
        // Only the first key of the list that a line holds counts.
        LineCase{"CONNECTIONS 9 TIMEOUT 3\n", &P::TIMEOUT, 10, "CONNECTIONS", true},
        // Booleans.
        LineCase{"STATECACHING off\n", &P::STATECACHING, 0, "STATECACHING", true},
        LineCase{"STATECACHING YES\n", &P::STATECACHING, 1, "STATECACHING", true},
        LineCase{"TCPKEEPALIVE True\n", &P::TCPKEEPALIVE, 1, "TCPKEEPALIVE", true},
        LineCase{"READONLY\n", &P::READONLY, 0, "READONLY", false},
        LineCase{"READONLY on\n", &P::READONLY, 1, "READONLY", true},
        // The obsolete name of MINBUFOBJECTS.
        LineCase{"MINBUFOBJECTS 250\nMAXBUFCOUNT 300\nMAXSTREAMS 7\n", &P::MINBUFOBJECTS, 250, "MINBUFOBJECTS", true},
        LineCase{"MINBUFOBJECTS 250\nMAXBUFCOUNT 300\nMAXSTREAMS 7\n", &P::MAXSTREAMS, 7, "MAXSTREAMS", true},
        LineCase{"MAXBUFCOUNT 300\nMINBUFOBJECTS 250\n", &P::MINBUFOBJECTS, 250, "MINBUFOBJECTS", true}));

// A bound the system's sessions take in a narrower range than a count: a value outside it, or one
// written with a sign (which the digits alone would read as another number), is refused as the
// file is read, quiet or not, the key keeping its default and the rest of the file read: the
// listener's start prints the error line naming the key, and a quiet reader (a direct connection,
// a server) gets the same line from read_configuration_refusal to answer with.
TEST_F(InstanceParameters, ABoundOutsideTheRangeItsUsersTakeIsRefusedWhereItIsRead) {
  const struct {
    const char* text;
    int32_t instance_parameters::*field;
    const char* error;
  } cases[] = {
      {"OWNERCODESECONDS 86401\n", &P::OWNERCODESECONDS, "OWNERCODESECONDS 86401 is outside the range its users "
                                                          "accept, 1 .. 86400"},
      {"OWNERCODESECONDS 1073741824\n", &P::OWNERCODESECONDS, "OWNERCODESECONDS 1073741824 is outside"},
      {"OWNERCODESECONDS 99999999999\n", &P::OWNERCODESECONDS, "OWNERCODESECONDS 99999999999 is outside"},
      {"OWNERCODESECONDS 0\n", &P::OWNERCODESECONDS, "OWNERCODESECONDS 0 is outside"},
      {"OWNERCODESECONDS -7\n", &P::OWNERCODESECONDS, "OWNERCODESECONDS -7 is written with a sign; it takes a number "
                                                      "of 1 .. 86400 without one"},
      {"LOCKWAIT 2147484\n", &P::LOCKWAIT, "LOCKWAIT 2147484 is outside the range its users accept, 1 .. 2147483"},
      {"LOCKWAIT 0\n", &P::LOCKWAIT, "LOCKWAIT 0 is outside"},
      {"LOCKWAIT -3\n", &P::LOCKWAIT, "LOCKWAIT -3 is written with a sign; it takes a number of 1 .. 2147483 "
                                      "without one"},
      {"LOCKWAIT +3\n", &P::LOCKWAIT, "LOCKWAIT +3 is written with a sign"},
      {"LOCKWAIT   -3 # three\n", &P::LOCKWAIT, "LOCKWAIT -3 is written with a sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = std::string("CONNECTIONS 48\n") + c.text + "MAXSTREAMS 30\n";
    EXPECT_EQ(read(text), -1);
    EXPECT_NE(messages_.find(std::string("ERROR: ") + c.error), std::string::npos) << messages_;
    EXPECT_NE(std::string(read_configuration_refusal()).find(c.error), std::string::npos) << read_configuration_refusal();
    EXPECT_EQ(params_.*(c.field), 5) << "the key keeps its default";
    EXPECT_EQ(read(text, 1), -1) << "refused by a quiet reader too";
    EXPECT_EQ(messages_, "");
    EXPECT_NE(std::string(read_configuration_refusal()).find(c.error), std::string::npos) << read_configuration_refusal();
    EXPECT_EQ(params_.*(c.field), 5);
    EXPECT_EQ(params_.CONNECTIONS, 48) << "the rest of the file is read";
    EXPECT_EQ(params_.MAXSTREAMS, 30) << "the rest of the file is read";
  }
  // The bounds themselves are taken, and a good read leaves no refusal behind.
  ASSERT_EQ(read("LOCKWAIT 2147483\nOWNERCODESECONDS 1\n", 1), 0);
  EXPECT_EQ(params_.LOCKWAIT, 2147483);
  EXPECT_EQ(params_.OWNERCODESECONDS, 1);
  EXPECT_STREQ(read_configuration_refusal(), "");
}

// A line that names a bound is read one way: the key, blanks or tabs, the number in digits alone,
// then nothing but blanks, tabs or a comment, a carriage return that ends the line (a file written
// on another system) being part of its end. Any other line that names a bound, where its digits
// alone would read as another number, is refused quiet or not, the text naming the key and the
// file, the bounds keeping their defaults and the rest of the file read.
TEST_F(InstanceParameters, ABoundsLineIsItsKeyAndItsDigitsAlone) {
  const std::string file = " (" + home_ + "/etc/hubctl.defs)";
  const std::string form = " is not the key followed by a number in digits alone; it takes a number of ";
  const struct {
    std::string line;
    std::string refusal;
  } refused[] = {
      {"\tLOCKWAIT -3", "LOCKWAIT -3 is written with a sign; it takes a number of 1 .. 2147483 without one"},
      {"LOCKWAIT =-3", "LOCKWAIT: the line \"LOCKWAIT =-3\"" + form + "1 .. 2147483"},
      {"LOCKWAIT=+3", "LOCKWAIT: the line \"LOCKWAIT=+3\"" + form},
      {"LOCKWAIT \v-3", "LOCKWAIT: the line \"LOCKWAIT \\v-3\"" + form},
      {"LOCKWAIT \r-3", "LOCKWAIT: the line \"LOCKWAIT \\r-3\"" + form},
      {"LOCKWAIT\v3", "LOCKWAIT: the line \"LOCKWAIT\\v3\"" + form},
      {"LOCKWAIT 2 OWNERCODESECONDS -3", "LOCKWAIT: the line \"LOCKWAIT 2 OWNERCODESECONDS -3\"" + form},
      {"OWNERCODESECONDS 2 LOCKWAIT 3", "OWNERCODESECONDS: the line \"OWNERCODESECONDS 2 LOCKWAIT 3\"" + form +
                                            "1 .. 86400"},
      {"CONNECTIONS 9 LOCKWAIT 3", "LOCKWAIT: the line \"CONNECTIONS 9 LOCKWAIT 3\"" + form},
      {"XLOCKWAIT 3", "LOCKWAIT: the line \"XLOCKWAIT 3\"" + form},
      {"LOCKWAIT 1e9", "LOCKWAIT: the line \"LOCKWAIT 1e9\"" + form},
      {"LOCKWAIT 2.9", "LOCKWAIT: the line \"LOCKWAIT 2.9\"" + form},
      {"LOCKWAIT 0x10", "LOCKWAIT: the line \"LOCKWAIT 0x10\"" + form},
      {"LOCKWAIT 3 3", "LOCKWAIT: the line \"LOCKWAIT 3 3\"" + form},
      {"LOCKWAIT3", "LOCKWAIT: the line \"LOCKWAIT3\"" + form},
      {"LOCKWAIT", "LOCKWAIT: the line \"LOCKWAIT\"" + form},
      {"LOCKWAIT # 3", "LOCKWAIT: the line \"LOCKWAIT \"" + form},
      {"LOCKWAIT -", "LOCKWAIT: the line \"LOCKWAIT -\"" + form},
      {"OWNERCODESECONDS +", "OWNERCODESECONDS: the line \"OWNERCODESECONDS +\"" + form},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.line);
    const std::string text = "CONNECTIONS 48\n" + c.line + "\nMAXSTREAMS 30\n";
    EXPECT_EQ(read(text), -1);
    EXPECT_NE(messages_.find("ERROR: " + c.refusal), std::string::npos) << messages_;
    EXPECT_NE(messages_.find(file + "\n"), std::string::npos) << messages_;
    EXPECT_EQ(read(text, 1), -1) << "refused by a quiet reader too";
    EXPECT_EQ(messages_, "");
    const std::string refusal = read_configuration_refusal();
    EXPECT_EQ(refusal.find(c.refusal), 0u) << refusal;
    EXPECT_EQ(refusal.substr(refusal.size() - file.size()), file) << refusal;
    EXPECT_EQ(params_.LOCKWAIT, 5);
    EXPECT_EQ(params_.OWNERCODESECONDS, 5);
    EXPECT_EQ(params_.CONNECTIONS, 48) << "the rest of the file is read";
    EXPECT_EQ(params_.MAXSTREAMS, 30) << "the rest of the file is read";
  }

  const struct {
    std::string text;
    int32_t instance_parameters::*field;
    int32_t value;
  } taken[] = {
      {"LOCKWAIT 7\n", &P::LOCKWAIT, 7},
      {"LOCKWAIT 7  \t \n", &P::LOCKWAIT, 7},
      {"LOCKWAIT 7\r\nMAXSTREAMS 30\r\n", &P::LOCKWAIT, 7},
      {"LOCKWAIT 7 \r\n", &P::LOCKWAIT, 7},
      {"LOCKWAIT 7\r", &P::LOCKWAIT, 7},  // the last line, without its line feed
      {"LOCKWAIT 7", &P::LOCKWAIT, 7},
      {" \t LOCKWAIT\t\t007 # seven\n", &P::LOCKWAIT, 7},
      {"OWNERCODESECONDS 86400\r\n", &P::OWNERCODESECONDS, 86400},
      {"# LOCKWAIT -3\nLOCKWAIT 7\n", &P::LOCKWAIT, 7},
      {"CONNECTIONS 9 # LOCKWAIT -3\n", &P::LOCKWAIT, 5},
  };
  for (const auto& c : taken) {
    SCOPED_TRACE(c.text);
    for (int quiet : {0, 1}) {
      EXPECT_EQ(read(c.text, quiet), 0) << messages_;
      EXPECT_EQ(params_.*(c.field), c.value);
      EXPECT_STREQ(read_configuration_refusal(), "");
    }
  }
}

TEST_F(InstanceParameters, ObsoleteCountIsTakenAndReportedAsSuch) {
  ASSERT_EQ(read("MAXBUFCOUNT 300\n"), 0);
  EXPECT_EQ(params_.MINBUFOBJECTS, 300);
  EXPECT_NE(messages_.find("WARNING: Parameter \"MINBUFOBJECTS\" not found in defaults file!\n"
                           "WARNING: taking value 300 from obsolete parameter \"MAXBUFCOUNT\"\n"),
            std::string::npos);
}

TEST_F(InstanceParameters, TemporaryAndLogDirectoryLines) {
  // TEMP is tested before LOGS, and its value is searched four characters into the line.
  ASSERT_EQ(read("LOGS /data/TEMP\n"), 0);
  EXPECT_STREQ(params_.TEMP, "/data/TEMP");
  EXPECT_STREQ(params_.LOGS, "UNUSED");
  EXPECT_FALSE(reported_absent("TEMP"));

  ASSERT_EQ(read("LOGS whatever\n", 1), 0);
  EXPECT_STREQ(params_.LOGS, "UNUSED");  // a LOGS line sets it even when quiet

  ASSERT_EQ(read("TEMP\n"), 0);  // recognised, emptied, no word
  EXPECT_STREQ(params_.TEMP, "");
  EXPECT_NE(messages_.find("WARNING: Setting TEMP to \"\"\n"), std::string::npos);

  ASSERT_EQ(read("TEMP   /scratch/gvb   trailing\n"), 0);
  EXPECT_STREQ(params_.TEMP, "/scratch/gvb");

  ASSERT_EQ(read("", 1), 0);
  EXPECT_STREQ(params_.LOGS, "caller");  // quiet: LOGS is not defaulted
  EXPECT_EQ(messages_, "");
}

TEST_F(InstanceParameters, TemporaryDirectoryDefaultFollowsTheEnvironment) {
  struct Case {
    const char* gvbtmp;
    const char* temp;
    const char* tmp;
    const char* expected;
  };
  const Case cases[] = {{"/a", "/b", "/c", "/a"},
                        {nullptr, "/b", "/c", "/b"},
                        {nullptr, nullptr, "/c", "/c"},
                        {nullptr, nullptr, nullptr, INSTANCE_DEFAULT_TEMP}};
  for (const Case& c : cases) {
    for (auto [name, value] : {std::pair{"GVBTMP", c.gvbtmp}, {"TEMP", c.temp}, {"TMP", c.tmp}}) {
      if (value != nullptr) setenv(name, value, 1);
      else unsetenv(name);
    }
    ASSERT_EQ(read("", 1), 0);
    EXPECT_STREQ(params_.TEMP, c.expected);
  }
}

TEST_F(InstanceParameters, BufferClampsAndExchange) {
  struct Case {
    const char* text;
    int32_t min_size;
    int32_t max_size;
  };
  const Case cases[] = {{"MAXBUFSIZE 1000\n", 12288, 16384},  // 12288 < 16384: exchanged too
                        {"MINBUFSIZE 100\n", 4096, 32768},
                        {"MINBUFSIZE 65536\nMAXBUFSIZE 32768\n", 32768, 65536},
                        {"MINBUFSIZE 100\nMAXBUFSIZE 1000\n", 4096, 12288}};
  for (const Case& c : cases) {
    for (int quiet : {0, 1}) {
      ASSERT_EQ(read(c.text, quiet), 0) << c.text;
      EXPECT_EQ(params_.MINBUFSIZE, c.min_size) << c.text;
      EXPECT_EQ(params_.MAXBUFSIZE, c.max_size) << c.text;
    }
  }
}

TEST_F(InstanceParameters, ArrayBuffersOverTheirBoundFailOnlyWhenNotQuiet) {
  EXPECT_EQ(read("SHAPEPTSBUFSIZE 500000\n"), -1);
  EXPECT_NE(messages_.find("\nERROR: Invalid array buffer sizes.\n"
                           "\t Array buffer sizes (550000) exceed MAXARRAYBYTES(550000).\n"),
            std::string::npos)
      << messages_;
  EXPECT_EQ(read("SHAPEPTSBUFSIZE 500000\n", 1), 0);
  EXPECT_EQ(read("SHAPEPTSBUFSIZE 499999\n"), 0);  // just below the bound
  // Sums beyond 32 bits are still seen as too large.
  EXPECT_EQ(read("SHAPEPTSBUFSIZE 2147483647\nATTRBUFSIZE 2147483647\nMAXARRAYBYTES 2147483647\n"), -1);
}

TEST_F(InstanceParameters, LayersBeyondRegistrationsWarnButStay) {
  ASSERT_EQ(read("LAYERS 2000\n"), 0);
  EXPECT_EQ(params_.LAYERS, 2000);
  EXPECT_NE(messages_.find("WARNING: LAYERS (2000) is larger than REGISTRATIONS (1000)!\n"
                           "WARNING: Every layer requires a registration number!\n"),
            std::string::npos);
  ASSERT_EQ(read("LAYERS 2000\n", 1), 0);
  EXPECT_EQ(messages_, "");
}

// A line is read whole or refused whole: one longer than the 511 characters a line may hold (its
// end, a line feed or a carriage return and a line feed, left out) or holding a NUL byte is
// refused quiet or not, whatever it holds, the error naming its number and the file; nothing of
// it is taken (neither a piece of it as a line of its own, nor its text up to the NUL), and the
// rest of the file is read. Lines at the limit are read as written.
TEST_F(InstanceParameters, ALineIsReadWholeOrRefusedWholeNamingItsNumber) {
  const std::string file = " (" + home_ + "/etc/hubctl.defs)";
  const std::string too_long = " is longer than the 511 characters a line may hold: it is refused whole, whatever "
                               "it holds";
  const std::string nul = " holds a NUL character: it is refused whole, whatever it holds";
  // A line of `length` characters: `head`, blanks, then `tail`.
  const auto padded = [](const std::string& head, size_t length, const std::string& tail) {
    return head + std::string(length - head.size() - tail.size(), ' ') + tail;
  };
  const std::string comment_then_bound = "#" + std::string(600, '-') + "LOCKWAIT 1";
  const struct {
    const char* what;
    std::string line;     // the file's second line, between "LOCKWAIT 4" and "MAXSTREAMS 30"
    std::string refusal;  // "" when the line is taken
    int32_t lockwait, maxstreams, connections;
  } cases[] = {
      // A piece past the 511th character would be read as a line of its own.
      {"a comment ending in a bound", comment_then_bound, "line 2 (\"#" + std::string(79, '-') + "...\")" + too_long,
       4, 30, 64},
      {"a parameter's line ending in a bound", padded("CONNECTIONS 48", 600, "LOCKWAIT 1"),
       "line 2 (\"CONNECTIONS 48" + std::string(66, ' ') + "...\")" + too_long, 4, 30, 64},
      {"a bound's line with a second number past the limit", "LOCKWAIT 3" + std::string(600, ' ') + "9",
       "line 2 (\"LOCKWAIT 3" + std::string(70, ' ') + "...\")" + too_long, 4, 30, 64},
      // A value or a key across the 511th character.
      {"digits across the limit", padded("CONNECTIONS", 512, "48"), "line 2" , 4, 30, 64},
      {"a key across the limit", padded("", 519, "CONNECTIONS 48"), "line 2", 4, 30, 64},
      {"one character past the limit", padded("CONNECTIONS 48", 512, ""), "line 2" , 4, 30, 64},
      {"one character past the limit, a carriage return ending it", padded("CONNECTIONS 48", 512, "") + "\r",
       "line 2", 4, 30, 64},
      // A NUL byte anywhere: before a key the line would be read as empty, after it cut.
      {"a NUL before a bound", std::string("\0LOCKWAIT 1", 11), "line 2 (\"\\x00LOCKWAIT 1\")" + nul, 4, 30, 64},
      {"a NUL before a parameter", std::string(" \0 CONNECTIONS 48", 17), "line 2" + std::string(" (\" \\x00 CO"), 4,
       30, 64},
      {"a NUL inside a bound's line", std::string("LOCKWAIT 3\0 9", 13), "line 2 (\"LOCKWAIT 3\\x00 9\")" + nul, 4,
       30, 64},
      {"a NUL after a value", std::string("CONNECTIONS 48\0", 15), "line 2", 4, 30, 64},
      {"a NUL in a comment", std::string("# \0", 3), "line 2", 4, 30, 64},
      // At the limit: read whole, as written.
      {"a bound's line of 511 characters", padded("LOCKWAIT 7", 511, ""), "", 7, 30, 64},
      {"... ended by a carriage return and a line feed", padded("LOCKWAIT 7", 511, "") + "\r", "", 7, 30, 64},
      {"digits at the limit", padded("CONNECTIONS", 511, "48"), "", 4, 30, 48},
      {"a key at the limit", padded("", 511, "CONNECTIONS 48"), "", 4, 30, 48},
      {"a comment of 511 characters", "#" + std::string(510, '-'), "", 4, 30, 64},
      // Bytes that are no text, but no NUL, are read as ever.
      {"control and high bytes", std::string("\x01\x02\xff CONNECTIONS 48", 18), "", 4, 30, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "LOCKWAIT 4\n" + c.line + "\nMAXSTREAMS 30\n";
    for (int quiet : {0, 1}) {
      EXPECT_EQ(read(text, quiet), c.refusal.empty() ? 0 : -1) << messages_;
      const std::string refusal = read_configuration_refusal();
      if (c.refusal.empty()) {
        EXPECT_EQ(refusal, "");
      } else {
        EXPECT_EQ(refusal.find(c.refusal), 0u) << refusal;
        EXPECT_TRUE(refusal.ends_with(file)) << refusal;
        if (quiet) EXPECT_EQ(messages_, "");
        else EXPECT_EQ(messages_.find("ERROR: " + refusal + "\n"), 0u) << messages_;
      }
      EXPECT_EQ(params_.LOCKWAIT, c.lockwait) << "nothing of a refused line is taken";
      EXPECT_EQ(params_.CONNECTIONS, c.connections) << "nothing of a refused line is taken";
      EXPECT_EQ(params_.MAXSTREAMS, c.maxstreams) << "the rest of the file is read";
    }
  }
  // The last line without its line feed, at the limit and past it; a refused line's number counts
  // every line before it, empty ones and comments too.
  EXPECT_EQ(read("LOCKWAIT 4\n" + padded("LOCKWAIT 7", 511, ""), 1), 0);
  EXPECT_EQ(params_.LOCKWAIT, 7);
  EXPECT_EQ(read("LOCKWAIT 4\n\n# one\n\n" + padded("LOCKWAIT 7", 512, ""), 1), -1);
  EXPECT_EQ(std::string(read_configuration_refusal()).find("line 5 (\"LOCKWAIT 7 "), 0u) << read_configuration_refusal();
  EXPECT_EQ(params_.LOCKWAIT, 4);
  // Only the first refusal is kept; the error lines name each.
  EXPECT_EQ(read(std::string("\0\nLOCKWAIT 0\n", 13) + std::string(512, '#') + "\n"), -1);
  EXPECT_EQ(std::string(read_configuration_refusal()).find("line 1 (\"\\x00\")" + nul), 0u) << read_configuration_refusal();
  EXPECT_NE(messages_.find("ERROR: LOCKWAIT 0 is outside"), std::string::npos) << messages_;
  EXPECT_NE(messages_.find("ERROR: line 3 (\"###"), std::string::npos) << messages_;
}

TEST_F(InstanceParameters, MissingFileOrHome) {
  fs::remove(home_ + "/etc/hubctl.defs");
  for (int quiet : {0, 1}) {
    ASSERT_EQ(read_existing(quiet), 0);
    EXPECT_EQ(params_.CONNECTIONS, 64);
    EXPECT_STREQ(params_.TEMP, "/var/gvbtmp");
    EXPECT_STREQ(params_.LOGS, "caller");
    EXPECT_NE(messages_.find("OPEN: "), std::string::npos);
    EXPECT_NE(messages_.find("Warning: Couldn't open " + home_ + "/etc/hubctl.defs file.\nUsing default values.\n"),
              std::string::npos);
  }

  // Without a home field the environment gives it; without either the read fails quietly.
  std::memset(&params_, 0, sizeof params_);
  setenv("GVBHOME", home_.c_str(), 1);
  write_file("CONNECTIONS 5\n");
  ASSERT_EQ(read_configuration(&params_, 1), 0);
  EXPECT_STREQ(params_.home, home_.c_str());
  EXPECT_EQ(params_.CONNECTIONS, 5);
  unsetenv("GVBHOME");
  std::memset(&params_, 0, sizeof params_);
  CaptureStderr();
  EXPECT_EQ(read_configuration(&params_, 0), -1);
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(InstanceParameters, DirectoryHelpers) {
  instance_parameters p{};
  setenv("GVBHOME", "/home/gvb", 1);
  EXPECT_EQ(get_home_path(&p), 0);
  EXPECT_STREQ(p.home, "/home/gvb");
  unsetenv("GVBHOME");
  EXPECT_EQ(get_home_path(&p), -1);
  EXPECT_STREQ(p.home, "");
  EXPECT_EQ(get_log_path(&p), 0);
  EXPECT_STREQ(p.LOGS, "UNUSED");

  setenv("TEMP", "/ignored", 1);  // only GVBTMP counts here
  unsetenv("GVBTMP");
  CaptureStderr();
  EXPECT_EQ(get_tmp_path(&p), 0);
  EXPECT_EQ(GetCapturedStderr(), "WARNING: GVBTMP: Setting temp directory to  /tmp\n");
  EXPECT_STREQ(p.TEMP, "/tmp");
  setenv("GVBTMP", "/x", 1);
  EXPECT_EQ(get_tmp_path(&p), 0);
  EXPECT_STREQ(p.TEMP, "/x");
}

TEST_F(InstanceParameters, PathValidation) {
  std::string with_slash = home_ + "/etc/";
  std::vector<char> path(with_slash.begin(), with_slash.end());
  path.push_back('\0');
  for (auto check : {validate_path, validate_read_only_path}) {
    EXPECT_EQ(check(path.data(), 1), 0);
    EXPECT_EQ(std::string(path.data()), home_ + "/etc");  // the final separator is gone
  }

  std::string file = home_ + "/etc/hubctl.defs";
  write_file("");
  CaptureStderr();
  EXPECT_EQ(validate_path(file.data(), 0), -2);
  EXPECT_EQ(GetCapturedStderr(), file + ", NOT A DIRECTORY!\n");

  std::string missing = home_ + "/none";
  CaptureStderr();
  EXPECT_EQ(validate_path(missing.data(), 0), ENOENT);
  EXPECT_NE(GetCapturedStderr().find(missing + ": "), std::string::npos);
  char empty[] = "";
  EXPECT_EQ(validate_read_only_path(empty, 1), ENOENT);
  char root[] = "/";
  EXPECT_NE(validate_path(root, 1), ENOENT);  // the root keeps its only character
  EXPECT_STREQ(root, "/");

  if (geteuid() != 0) {  // root passes every access test
    const std::string locked = home_ + "/locked";
    fs::create_directory(locked);
    chmod(locked.c_str(), 0500);
    std::string text = locked;
    CaptureStderr();
    EXPECT_EQ(validate_read_only_path(text.data(), 0), -2);
    EXPECT_EQ(GetCapturedStderr(), "Insufficient access to " + locked + "\n");
  }
}

}  // namespace
