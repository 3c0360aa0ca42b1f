// Advisory locks of the instance's shared lock tables as clients see them: whole-layer and area
// locks on a layer, locks on a registered table and locks on named objects, with the lists that
// turn the shared entries back into client records.
#ifndef GVB_TENDR_OBJ_LOCKS_H
#define GVB_TENDR_OBJ_LOCKS_H

#include <stdint.h>

#include "system/gvb_records.h"

struct server_handle;

/* Layer lock request modes. */
#define LOCK_MODE_EXCLUSIVE 1
#define LOCK_MODE_SHARED 2
/* Table lock request modes (the table-lock kinds). */
#define TABLE_LOCK_SHARED 1
#define TABLE_LOCK_EXCLUSIVE 2

#define LOCK_BAD_MODE (-34)
#define LOCK_ON_VIEW (-251)
#define LOCK_ON_ROW_LOCKED (-223)

#ifdef __cplusplus
extern "C" {
#endif

int layer_lock(struct server_handle* server, const char* table, const char* column, int32_t mode);
int layer_lock_area(struct server_handle* server, const char* table, const char* column, int32_t mode,
                    const GV_ENVELOPE* envelope);
int layer_modify_area_lock(struct server_handle* server, const char* table, const char* column, int32_t mode,
                           const GV_ENVELOPE* envelope);
int layer_free_lock(struct server_handle* server, const char* table, const char* column);
int locks_free_all(struct server_handle* server);
int layer_get_locks(struct server_handle* server, const char* table, const char* column, int32_t* count,
                    GV_LAYER_LOCKS** list);

int table_lock(struct server_handle* server, const char* table, int32_t mode);
int table_free_lock(struct server_handle* server, const char* table);
int table_get_locks(struct server_handle* server, const char* table, int32_t* count, GV_TABLE_LOCK** list);

int object_lock_add(struct server_handle* server, const GV_OBJECT_LOCK* lock, int32_t kind);
int object_lock_delete(struct server_handle* server, const GV_OBJECT_LOCK* lock, int32_t kind);
int object_lock_get_list(struct server_handle* server, const GV_OBJECT_LOCK* example, GV_OBJECT_LOCK** list,
                         int32_t* count);
void object_lock_list_free(int32_t count, GV_OBJECT_LOCK* list);

/* The process entry of a lock's holder, null when the holder is gone. A lock of this server's
   own process id is the connection's own, its entry the connection's: a direct connection's
   locks carry its program's process id in a lock table of its own. */
const struct SM_PINFO* lock_holder(struct server_handle* server, int32_t pid);

#ifdef __cplusplus
}
#endif

#endif
