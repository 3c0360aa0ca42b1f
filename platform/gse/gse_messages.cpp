/*
 * Turns the Spatial Extender's procedure codes into fixed English texts through one switch, with
 * no state and no allocation.
 */
#include "gse/gse_messages.h"

// The text is a string literal: it outlives the call and must not be freed or changed. A code
// without a case, such as -9 or a positive one, gives null, which gse_message passes on as SQL
// NULL.
extern "C" const char* gse_message_text(int32_t code) {
  switch (code) {
    case 0: return "The operation was completed successfully.";
    case GSE_NO_PRIVILEGE:
      return "The caller lacks the privilege: registering a column needs its table's ownership; choosing or "
             "removing spatial reference systems needs the administrator.";
    case GSE_NO_SUCH_COLUMN: return "The table or the column does not exist.";
    case GSE_NO_SUCH_SRID: return "The spatial reference system does not exist.";
    case GSE_NOT_SPATIAL: return "The column is not of a spatial type.";
    case GSE_BAD_TYPE_NAME: return "The geometry type name is not a spatial type.";
    case GSE_ALREADY_REGISTERED: return "The column is registered already.";
    case GSE_BAD_NAME: return "A schema, table or column name is not a valid identifier.";
    case GSE_COLUMN_HOLDS_VALUES: return "The column already holds values.";
    case GSE_NOT_REGISTERED: return "The column is not registered.";
    case GSE_SRID_EXISTS: return "A spatial reference system with this identifier exists already.";
    case GSE_NO_SUCH_SCID: return "The coordinate system does not exist.";
    case GSE_SRID_IN_USE: return "The spatial reference system is used by a registered column.";
    default: return nullptr;
  }
}
