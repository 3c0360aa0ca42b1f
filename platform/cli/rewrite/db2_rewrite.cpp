#include "db2_rewrite.h"

namespace gvbcli {

// Placeholder until the token rewriter lands: passes the text through.
RewrittenSql rewrite_db2_sql(std::string_view db2_text) {
  RewrittenSql out;
  out.statements.emplace_back(db2_text);
  return out;
}

}  // namespace gvbcli
