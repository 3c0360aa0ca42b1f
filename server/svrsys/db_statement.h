// A statement handle of the core that is dropped when it goes out of scope.
#ifndef GVB_DB_STATEMENT_H
#define GVB_DB_STATEMENT_H

#include "db_core.h"

struct DbStatement {
  SQLHSTMT handle = nullptr;
  DbStatement() = default;
  DbStatement(const DbStatement&) = delete;
  DbStatement& operator=(const DbStatement&) = delete;
  ~DbStatement() { db_free_stmt(&handle); }
};

#endif
