// Message texts of the Spatial Extender's procedure codes: the procedures return them in
// their OUT message text, and the SQLCA formatting (platform/dbadmin) reads them for the
// message file "db2gse.mo".
#ifndef GSE_MESSAGES_H
#define GSE_MESSAGES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Procedure codes. 0 is success. */
#define GSE_NO_PRIVILEGE (-1)
#define GSE_NO_SUCH_COLUMN (-2)
#define GSE_NO_SUCH_SRID (-3)
#define GSE_NOT_SPATIAL (-4)
#define GSE_BAD_TYPE_NAME (-5)
#define GSE_ALREADY_REGISTERED (-6)
#define GSE_BAD_NAME (-7)
#define GSE_COLUMN_HOLDS_VALUES (-8)
#define GSE_NOT_REGISTERED (-10)
#define GSE_SRID_EXISTS (-11)
#define GSE_NO_SUCH_SCID (-12)
#define GSE_SRID_IN_USE (-13)

/* The message file whose texts these are. */
#define GSE_MESSAGE_FILE "db2gse.mo"

/* The text of a code, or null for a code without one. */
const char* gse_message_text(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
