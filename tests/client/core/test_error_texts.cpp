// The text of every status code, as a table: the error rows by negated code, the warning rows
// from -1000, the gaps and both ends refused.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include <gvb81.h>

namespace {

struct Row {
  int code;
  int status;
  const char* text;  // null: the buffer stays as it was
};

TEST(ErrorTexts, EveryCodeGivesItsTextAndOthersAreRefused) {
  const Row rows[] = {
      {0, 0, "Success"},
      {-1, 0, "Operation Failed"},
      {-5, 0, "GVB not started"},
      {-38, 0, "Attribute column not found"},
      {-39, -66, nullptr},  // codes without a text keep later rows in place
      {-40, -66, nullptr},
      {-41, 0, "Invalid column value"},
      {-60, 0, "Spatial index grid is too small"},
      {-61, -66, nullptr},
      {-62, 0, "Table already exists"},
      {-92, 0, "Bad connection handle"},
      {-110, 0, "Connection locked to another thread"},
      {-111, 0, "Connection being used by another thread"},
      {-269, 0, "The file path does not exist, or is too long (> 512 chars), or has invalid characters."},
      {-326, 0, "A requested operation is unsupported on a multiversion table"},
      {-327, -66, nullptr},
      {-999, -66, nullptr},
      {-501, -66, nullptr},
      {1, -66, nullptr},
      {-1000, 0, "Invalid Warning Code"},
      {-1008, 0, "DBMS does NOT support this function"},
      {-1012, 0, "Spatial index not created"},
      {-1013, -66, nullptr},
      // The ends of the int range: the lowest has no negation of its own.
      {INT_MIN, -66, nullptr},
      {INT_MIN + 1, -66, nullptr},
      {INT_MAX, -66, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    char text[512];
    std::strcpy(text, "untouched");
    EXPECT_EQ(GV_error_get_string(row.code, text), row.status);
    EXPECT_STREQ(text, row.text ? row.text : "untouched");
  }
}

TEST(ErrorTexts, ANullBufferIsRefusedForAnyCode) {
  for (int code : {0, -5, -1000, 7}) EXPECT_EQ(GV_error_get_string(code, nullptr), -65);
}

// The local lookup needs no connection; with a language asked for, a code outside the tables
// is refused before any connection is looked at.
TEST(ErrorTexts, TheConnectionsErrorStringNeedsNoConnectionWithoutALanguage) {
  unsetenv("GVB_LANG");
  char text[512] = {0};
  EXPECT_EQ(GV_connection_get_error_string(nullptr, -92, text), 0);
  EXPECT_STREQ(text, "Bad connection handle");
  setenv("GVB_LANG", "fr_FR", 1);
  EXPECT_EQ(GV_connection_get_error_string(nullptr, 5, text), -66);
  EXPECT_EQ(GV_connection_get_error_string(nullptr, INT_MIN, text), -66);
  EXPECT_EQ(GV_connection_get_error_string(nullptr, -5, nullptr), -65);
  EXPECT_EQ(GV_connection_get_error_string(nullptr, -5, text), -92);
  unsetenv("GVB_LANG");
}

}  // namespace
