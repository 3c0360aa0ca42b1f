// Keeps every text the library prepares, in order. Include it in one source of a test program
// linked with -Wl,--wrap=SQLPrepare.
#ifndef GVB_TEST_PREPARED_TEXTS_H
#define GVB_TEST_PREPARED_TEXTS_H

#include <string>
#include <vector>

#include "cli/sqlcli.h"

inline std::vector<std::string> g_prepared;

extern "C" SQLRETURN __real_SQLPrepare(SQLHSTMT, SQLCHAR*, SQLINTEGER);
extern "C" SQLRETURN __wrap_SQLPrepare(SQLHSTMT s, SQLCHAR* text, SQLINTEGER length) {
  g_prepared.emplace_back(reinterpret_cast<const char*>(text));
  return __real_SQLPrepare(s, text, length);
}

#endif
