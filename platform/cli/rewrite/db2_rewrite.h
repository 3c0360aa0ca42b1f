// Translation of DB2 SQL text into PostgreSQL statements, over a token stream.
#ifndef GVB_DB2_REWRITE_H
#define GVB_DB2_REWRITE_H

#include <string>
#include <string_view>
#include <vector>

namespace gvbcli {

// What a statement does; the CLI layer uses it to pick DB2 error codes where one
// PostgreSQL SQLSTATE stands for two DB2 ones, and to decide how to run it.
enum class StatementKind {
  Other, Select, Values, Insert, Update, Delete, Call,
  CreateTable, CreateIndex, CreateView, CreateTrigger, CreateProcedure, CreateOther,
  DropTable, DropIndex, DropView, DropTrigger, DropProcedure, DropOther,
  Alter, Grant, Revoke, Lock, Commit, Rollback, Set
};

struct RewrittenSql {
  // Usually one statement; a DB2 trigger becomes a trigger function and a trigger.
  std::vector<std::string> statements;
  int parameter_count = 0;  // number of ? markers, now $1..$n
  StatementKind kind = StatementKind::Other;
  std::string error;  // not empty when the text cannot be translated
};

RewrittenSql rewrite_db2_sql(std::string_view db2_text);

}  // namespace gvbcli

#endif
