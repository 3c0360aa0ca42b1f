// One registration read by its table or by its id within the caller's unit of work (no commit):
// what a request that runs inside a user transaction may look up.
#ifndef GVB_CATALOG_REGISTRATION_READ_H
#define GVB_CATALOG_REGISTRATION_READ_H

#include <stdint.h>

#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_REGISTRATION_NOT_FOUND (-220)

/* owner and table compared without regard to case; 0, -220, -51. */
int DB_registration_read_by_name(DB_INSTANCE* instance, const char* owner, const char* table,
                                 REGISTRATION* registration);
int DB_registration_read_by_id(DB_INSTANCE* instance, int32_t id, REGISTRATION* registration);

#ifdef __cplusplus
}
#endif

#endif
