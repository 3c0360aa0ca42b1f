// A statement handle of the core that is dropped when it goes out of scope.
#ifndef GVB_DB_STATEMENT_H
#define GVB_DB_STATEMENT_H

#include <cstddef>
#include <initializer_list>
#include <utility>

#include "svrsys/db_core.h"

struct DbStatement {
  SQLHSTMT handle = nullptr;
  DbStatement() = default;
  DbStatement(const DbStatement&) = delete;
  DbStatement& operator=(const DbStatement&) = delete;
  ~DbStatement() { db_free_stmt(&handle); }
};

// Binds id as the statement's one integer parameter and the text buffers, in order, as its
// result columns; the first code that is not SQL_SUCCESS, else SQL_SUCCESS.
inline SQLRETURN db_bind_id_and_texts(SQLHSTMT statement, SQLINTEGER* id,
                                      std::initializer_list<std::pair<char*, size_t>> columns, SQLLEN* indicators) {
  SQLRETURN rc = SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, id, 0, nullptr);
  SQLUSMALLINT number = 1;
  for (const auto& [buffer, size] : columns) {
    if (rc != SQL_SUCCESS) break;
    rc = SQLBindCol(statement, number, SQL_C_CHAR, buffer, static_cast<SQLLEN>(size), &indicators[number - 1]);
    ++number;
  }
  return rc;
}

#endif
