/*
 * Recognises a spatial result column by the schema prefix of the structured type name that CLI
 * reports for it.
 */
#include "svrsys/layer/layer_result_types.h"

#include <strings.h>

#include "cli/sqlcli.h"

namespace {

constexpr char kSpatialSchema[] = "DB2GSE.";

}  // namespace

extern "C" int DB_stream_result_is_spatial(DB_STREAM* stream, int column) {
  if (!stream || !stream->statements[0] || column < 0) return 0;
  char type[256] = {0};
  SQLSMALLINT length = 0;
  if (SQLColAttribute(stream->statements[0], static_cast<SQLUSMALLINT>(column + 1), SQL_DESC_STRUCTURED_TYPE, type,
                      sizeof type, &length, nullptr) != SQL_SUCCESS)
    return 0;
  // The dot is compared too, so a schema that merely begins with DB2GSE does not match.
  return strncasecmp(type, kSpatialSchema, sizeof kSpatialSchema - 1) == 0 ? 1 : 0;
}
