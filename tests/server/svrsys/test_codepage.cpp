// Code pages: initialisation from the home directory's files, the single-byte tables, the
// multi-byte converters, lead bytes and case conversion that keeps multi-byte characters whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "svrsys/codepage.h"
#include "server/svrsys/svrsys_fixture.h"

using svrsys_test::TempHome;

namespace {

// A table file: line i describes byte 0x80+i. Every byte stands for U+0100+i unless changed.
std::string table_file(std::initializer_list<std::pair<int, const char*>> changes) {
  std::string text;
  for (int i = 0; i < 128; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "%04X", 0x100 + i);
    std::string value = code;
    for (const auto& [byte, changed] : changes)
      if (byte == 0x80 + i) value = changed;
    char line[32];
    std::snprintf(line, sizeof line, "%02X %s\n", 0x80 + i, value.c_str());
    text += line;
  }
  return text;
}

class CodePages : public ::testing::Test {
 protected:
  TempHome home;
  void SetUp() override {
    home.write("locale/codepage/codepage.txt",
               "88591 ISO8859-1 iso88591 WE8ISO8859P1 latin1 a b\n"
               "1252 CP1252 cp1252 WE8MSWIN1252 win1252 a b\n"
               "850 IBM-850 cp850 WE8PC850 pc850 a b\n"
               "437 IBM-437 cp437 US8PC437 pc437 a b\n"
               "sjis IBM-943 sjis JA16SJIS sjis a b\n"
               "jpn_euc IBM-eucJP eucjp JA16EUC eucjp a b\n"
               "th TIS620 tis620 TH8TISASCII th a b\n");
    // é is 0xE9 in 1252 and 0x82 in 850; 850's 0xE9 names a character 1252 lacks.
    home.write("locale/codepage/1252.txt", table_file({{0xE9, "00E9"}}));
    home.write("locale/codepage/850.txt", table_file({{0x82, "00e9"}, {0xE9, "3000"}}));
  }
  // Converts text held in a 32-byte field.
  static std::string bytes(std::string s, const CODEPAGE_RECORD& r, bool to_native) {
    s.resize(32, '\0');
    if (to_native) CODEPAGE_tonative(s.data(), 32, &r);
    else CODEPAGE_tocpg(s.data(), 32, &r);
    return s.c_str();
  }
};

TEST_F(CodePages, ClientPageLookUpAndTheConversionFlag) {
  struct Case {
    const char* client;
    int column;
    int native_id;
    const char* native_name;
    int status;
    int client_id;
    int convert;
  } cases[] = {
      {"fr_FR.IBM-850", 1, 40, "1252", 0, 21, 1},
      {"IBM-850", 1, 40, "1252", 0, 21, 1},          // no '.': looked up whole
      {"de.pc850", 4, 40, "1252", 0, 21, 1},         // another naming scheme's column
      {"en_US.CP1252", 1, 40, "1252", 0, 40, 0},     // the native page itself
      {"en_US.ISO8859-1", 1, 40, "1252", 0, 7, 0},   // 88591 against native 1252 converts nothing
      {"xx.UNKNOWN", 1, 40, "1252", 0, 0, 0},        // not identified: no error, no conversion
      {"fr_FR.IBM-850", 8, 40, "1252", 0, 0, 0},     // DB2's identifier lies outside the columns
      {"th.TIS620", 1, 40, "1252", 0, 0, 0},         // th is not in the name list
      {"en.IBM-437", 1, 40, "1252", CODEPAGE_NO_TABLE, 20, 0},  // 437.txt is missing
  };
  for (const Case& c : cases) {
    CODEPAGE_RECORD r{};
    EXPECT_EQ(CODEPAGE_svrcpginit(c.client, c.native_id, 1, c.native_name, c.column, &r), c.status) << c.client;
    EXPECT_EQ(r.client_id, c.client_id) << c.client;
    EXPECT_EQ(r.convert, c.convert) << c.client;
    EXPECT_EQ(r.native_id, c.native_id);
  }
}

TEST_F(CodePages, SingleByteTablesBothWays) {
  CODEPAGE_RECORD r{};
  ASSERT_EQ(CODEPAGE_svrcpginit("fr_FR.IBM-850", 40, 1, "1252", 1, &r), 0);
  ASSERT_EQ(r.convert, 1);
  EXPECT_EQ(r.to_native_table[0x02], 0xE9);
  EXPECT_EQ(r.to_native_table[0x69], '?') << "850's 0xE9 has no 1252 byte";
  EXPECT_EQ(r.to_client_table[0x69], 0x82);
  EXPECT_EQ(r.to_client_table[0x10], 0x90) << "same character, same byte";
  EXPECT_EQ(bytes("caf\x82", r, true), "caf\xE9");
  EXPECT_EQ(bytes("caf\xE9", r, false), "caf\x82");
  EXPECT_EQ(bytes("\xE9", r, true), "?");

  // The listener's initialiser builds only the table towards the client.
  CODEPAGE_RECORD listener{};
  CODEPAGE_get(&listener, 1);
  listener.native_id = 40;
  listener.native_class = 1;
  std::snprintf(listener.native_name, sizeof listener.native_name, "1252");
  ASSERT_EQ(CODEPAGE_iomgrcpginit("IBM-850", 1, &listener), 0);
  EXPECT_EQ(listener.to_client_table[0x69], 0x82);
  EXPECT_EQ(listener.to_native_table[0x02], 0);

  // Case conversion of client text goes through the native page and back.
  std::string text = "caf\x82";
  GVS_CpgToUpper(text.data(), 5, &r);
  EXPECT_EQ(text, "CAF\x82");
}

TEST_F(CodePages, TheTableJoinLeavesNoTemporaryFile) {
  char pattern[] = "/tmp/gvb_codepage_temp_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string temp = pattern;
  const char* old_temp = std::getenv("TEMP");
  const std::string kept = old_temp ? old_temp : "";
  setenv("TEMP", temp.c_str(), 1);
  CODEPAGE_RECORD loaded{};
  EXPECT_EQ(CODEPAGE_svrcpginit("fr_FR.IBM-850", 40, 1, "1252", 1, &loaded), 0);
  CODEPAGE_RECORD failed{};  // the native page's table is missing, after the join began
  EXPECT_EQ(CODEPAGE_svrcpginit("fr_FR.IBM-850", 20, 1, "437", 1, &failed), CODEPAGE_NO_TABLE);
  if (old_temp) setenv("TEMP", kept.c_str(), 1);
  else unsetenv("TEMP");
  EXPECT_EQ(rmdir(temp.c_str()), 0) << "files left in " << temp;
  std::system(("rm -rf " + temp).c_str());
}

TEST_F(CodePages, MissingHomeOrListFile) {
  CODEPAGE_RECORD r{};
  r.convert = 1;
  unsetenv("GVBHOME");
  EXPECT_EQ(CODEPAGE_svrcpginit("IBM-850", 40, 1, "1252", 1, &r), CODEPAGE_NO_HOME);
  EXPECT_EQ(r.convert, 0);
  TempHome empty;  // a home without a codepage folder
  EXPECT_EQ(CODEPAGE_iomgrcpginit("IBM-850", 1, &r), CODEPAGE_NO_HOME);
}

TEST(CodePageMachine, UnknownCharacterSetsFallBack) {
  CODEPAGE_RECORD ansi{}, oem{};
  CODEPAGE_get(&ansi, 1);  // the C locale's character set is none of the listed pages
  CODEPAGE_get(&oem, 0);
  EXPECT_EQ(ansi.native_id, 40);
  EXPECT_STREQ(ansi.native_name, "1252");
  EXPECT_EQ(ansi.native_class, 1);
  EXPECT_EQ(oem.native_id, 20);
  EXPECT_STREQ(oem.native_name, "437");
}

TEST_F(CodePages, ShiftJisAndEucJapanese) {
  CODEPAGE_RECORD r{};
  ASSERT_EQ(CODEPAGE_svrcpginit("ja_JP.IBM-943", 5, 2, "jpn_euc", 1, &r), 0);
  ASSERT_EQ(r.convert, 1);
  struct Case {
    std::string sjis, euc;
  } cases[] = {
      {"\x82\xA0", "\xA4\xA2"},
      {"\xB1", "\x8E\xB1"},                      // half-width katakana
      {"ab\x82\xA0" "c", "ab\xA4\xA2" "c"},
      {"\x88\x9F", "\xB0\xA1"},                  // trail byte above 0x9E: even EUC row
      {"\x88\x40", "\xAF\xA1"},                  // trail byte below 0x80: odd EUC row
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes(c.sjis, r, true), c.euc);
    EXPECT_EQ(bytes(c.euc, r, false), c.sjis);
  }
  // The converters never write past the field: three katakana need six bytes.
  char field[5] = "\xB1\xB1\xB1";
  CODEPAGE_tonative(field, 5, &r);
  EXPECT_STREQ(field, "\x8E\xB1\x8E\xB1");
  char small[4] = "\xB1\xB1\xB1";
  CODEPAGE_tonative(small, 4, &r);
  EXPECT_STREQ(small, "\x8E\xB1");
}

TEST(CodePageConverters, Big5AndEucTaiwan) {
  struct Case {
    std::string big5, euctw;
  } cases[] = {
      {"\xA4\x40", "\xC4\xA1"},  // U+4E00
      {"x\xA4\x40y", "x\xC4\xA1y"},
  };
  for (const Case& c : cases) {
    char buffer[16] = {0};
    std::snprintf(buffer, sizeof buffer, "%s", c.big5.c_str());
    big5_to_euctw(reinterpret_cast<unsigned char*>(buffer), sizeof buffer, nullptr);
    EXPECT_EQ(std::string(buffer), c.euctw);
    euctw_to_big5(reinterpret_cast<unsigned char*>(buffer), sizeof buffer, nullptr);
    EXPECT_EQ(std::string(buffer), c.big5);
  }
  char broken[8] = "\xA4";  // a lead byte without its trail byte
  big5_to_euctw(reinterpret_cast<unsigned char*>(broken), sizeof broken, nullptr);
  EXPECT_STREQ(broken, "?");
}

TEST(CodePageCase, LeadBytesAndCasingKeepCharactersWhole) {
  CODEPAGE_RECORD sjis{}, euc{}, tw{}, latin{};
  sjis.native_id = CODEPAGE_SJIS;
  sjis.native_class = CODEPAGE_MULTI_BYTE;
  euc.native_id = CODEPAGE_JPN_EUC;
  euc.native_class = CODEPAGE_MULTI_BYTE;
  tw.native_id = CODEPAGE_TW_EUC;
  tw.native_class = CODEPAGE_FOUR_BYTE;
  latin.native_id = CODEPAGE_1252;
  latin.native_class = CODEPAGE_SINGLE_BYTE;
  struct Case {
    const CODEPAGE_RECORD* page;
    unsigned char byte, next;
    int expected;
  } cases[] = {
      {&sjis, 'a', 0, 0},     {&sjis, 0x82, 0x61, 1}, {&sjis, 0xB1, 0, 0},  {&euc, 0xB1, 0xA1, 1},
      {&tw, 0x8E, 0xA2, 2},   {&tw, 0x8E, 0xAE, 2},   {&tw, 0x8E, 0xA1, 1}, {&tw, 0xC4, 0xA1, 1},
      {&latin, 0xE9, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CODEPAGE_isleadbyte(c.page, c.byte, c.next), c.expected) << int(c.byte);

  std::string s = "ab\x82" "a\xB1" "c";
  GVS_ToUpper(s.data(), &sjis);
  EXPECT_EQ(s, "AB\x82" "a\xB1" "C") << "the trail byte of a two-byte character stays";
  std::string t = "x\x8E\xA2" "ab" "y";
  GVS_ToUpper(t.data(), &tw);
  EXPECT_EQ(t, "X\x8E\xA2" "abY") << "a four-byte character is skipped whole";
  std::string u = "ABC\x82" "A";
  GVS_ToLower(u.data(), &sjis);
  EXPECT_EQ(u, "abc\x82" "A");
}

}  // namespace
