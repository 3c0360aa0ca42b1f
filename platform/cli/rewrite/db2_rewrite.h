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
  // Usually one statement; a DB2 trigger becomes a trigger function and a trigger, which
  // must run as one unit (under one savepoint). Statements that need server-side lookups
  // (DROP TRIGGER, SET CURRENT FUNCTION PATH) come out as one DO block.
  std::vector<std::string> statements;
  int parameter_count = 0;  // number of ? markers, now $1..$n in the order of the DB2 text
  StatementKind kind = StatementKind::Other;
  std::string error;  // not empty when the text cannot be translated; statements is then empty
};

// Translates one DB2 statement. The result depends on the text alone, so callers may cache
// it per text. Spatial constructs become objects of schema db2gse that the spatial layer
// provides: value..m and value..m(args) call db2gse.m(value[, args]); EnvelopesIntersect(a,
// b) = 1 becomes a OPERATOR(db2gse.&&) b; EXTEND USING db2gse.spatial_index becomes a GiST
// index with the column type's default operator class.
RewrittenSql rewrite_db2_sql(std::string_view db2_text);

}  // namespace gvbcli

#endif
