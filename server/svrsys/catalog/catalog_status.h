// Statuses of the catalogue data access (the system's codes that its operations answer).
#ifndef GVB_CATALOG_STATUS_H
#define GVB_CATALOG_STATUS_H

#include "system/gvb_status.h"

#define DB_CATALOG_END (-4)              /* a scan or list has no more rows */
#define DB_CATALOG_NO_SCAN (-14)         /* next without an open scan */
#define DB_CATALOG_NO_MEMORY GVB_SERVER_NO_MEMORY
#define DB_CATALOG_NO_ROW (-20)          /* a procedure found no such row (-20020) */
#define DB_CATALOG_INVALID_COLUMN (-53)  /* a row-id column that cannot be the system's */
#define DB_CATALOG_TEXT_TOO_LONG GVB_INVALID_COLUMN_VALUE  /* a stored text longer than its record's field */
#define DB_CATALOG_BAD_KEYWORD (-87)     /* a storage keyword the DBTUNE rows do not define */
#define DB_VERSION_NOEXIST (-126)
#define DB_STATE_NOEXIST (-172)
#define DB_STATE_BEING_CHANGED (-191) /* a writer's transaction holds the state */
#define DB_VERSION_NAMES_TAKEN (-177)
#define DB_NO_ROW_QUERY_COLUMN (-186)
#define DB_LOCATOR_NOEXIST (-275)
#define DB_CATALOG_NOT_REGISTERED (-220)   /* no registration of that id or name */
#define DB_REGISTRATION_OTHER_DATABASE (-325)

#endif
