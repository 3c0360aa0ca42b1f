// Spatial Extender columns in result descriptions, and their values as stored bytes (see
// cli_internal.h).
#include <string_view>

#include "cli/cli_internal.h"

namespace gvbcli {
namespace {
constexpr Oid kFirstUserOid = 16384;  // oids below belong to the server's own types
constexpr std::string_view kSpatialPrefix = "DB2GSE.ST_";
}  // namespace

bool needs_user_type(const ColumnDesc& col) { return col.type >= kFirstUserOid && col.udt_name.empty(); }

void describe_user_type(ColumnDesc& col) {
  if (col.udt_name.compare(0, kSpatialPrefix.size(), kSpatialPrefix) != 0) return;
  col.sql_type = SQL_BLOB;
  col.size = 2147483647;
  col.digits = 0;
  col.type_name = col.udt_name.substr(col.udt_name.find('.') + 1);
}

bool fetches_stored_bytes(Dbc* dbc, const ColumnDesc& col, bool binary_rows, SQLSMALLINT c_type) {
  if (c_type == SQL_C_DEFAULT) c_type = default_c_type(col.sql_type);
  if (c_type != SQL_C_BINARY || binary_rows || col.type < kFirstUserOid) return false;
  // A query's execution learns its types' names; rows of other statements may bring one first.
  if (!dbc->type_names.count(col.type)) dbc->learn_type_names({col});
  return is_spatial_type(dbc, col.type);
}

}  // namespace gvbcli
