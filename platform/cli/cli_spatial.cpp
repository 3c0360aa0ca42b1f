// Spatial Extender columns in result descriptions, the rows' form where they hold one, and
// their values as stored bytes or as text (see cli_internal.h).
#include <algorithm>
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

bool rows_decode_binary(Dbc* dbc, const std::vector<ColumnDesc>& columns) {
  bool user_types = false;
  for (const ColumnDesc& c : columns) {
    if (decodes_binary(c.type)) continue;
    if (c.type < kFirstUserOid) return false;
    user_types = true;
  }
  if (!user_types) return true;
  dbc->learn_type_names(columns);  // only the names not known yet
  return std::all_of(columns.begin(), columns.end(),
                     [&](const ColumnDesc& c) { return decodes_binary(c.type) || is_spatial_type(dbc, c.type); });
}

SpatialRead spatial_read(Dbc* dbc, const ColumnDesc& col, bool binary_rows, SQLSMALLINT c_type) {
  if (col.type < kFirstUserOid) return SpatialRead::AsItComes;
  if (c_type == SQL_C_DEFAULT) c_type = default_c_type(col.sql_type);
  const bool as_stored_bytes = c_type == SQL_C_BINARY;
  if (binary_rows) return as_stored_bytes ? SpatialRead::AsItComes : SpatialRead::BytesToText;
  if (!as_stored_bytes) return SpatialRead::AsItComes;
  // A query's execution learns its types' names; rows of other statements may bring one first.
  if (!dbc->type_names.count(col.type)) dbc->learn_type_names({col});
  return is_spatial_type(dbc, col.type) ? SpatialRead::TextToBytes : SpatialRead::AsItComes;
}

}  // namespace gvbcli
