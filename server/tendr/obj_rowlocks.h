// Row locks of registered tables. The database offers no row locking: each request makes its
// checks and then answers the database layer's "not supported" code.
#ifndef GVB_TENDR_OBJ_ROWLOCKS_H
#define GVB_TENDR_OBJ_ROWLOCKS_H

#include <stdint.h>

struct server_handle;
struct server_stream;

#define ROWLOCK_NO_ROWID_COLUMN (-186)

typedef struct rowlock_list {
  int32_t count;
  int32_t* ids;
  char** users;
  int32_t multiversion;
} rowlock_list;

#ifdef __cplusplus
extern "C" {
#endif

int rowlock_add(struct server_handle* server, const char* table, int32_t count, const int32_t* ids, int32_t state_id,
                int32_t* out_count);
int rowlock_remove(struct server_handle* server, const char* table, int32_t count, const int32_t* ids,
                   int32_t state_id, int32_t* out_count);
int rowlock_remove_by_query(struct server_handle* server, const char* table, int32_t state_id, const char* where);
/* An empty user lists every user's locks. */
int rowlock_get(struct server_handle* server, const char* table, const char* user, rowlock_list* list);
void rowlock_list_free(rowlock_list* list);
/* Switches a stream's row locking; the stream keeps the mode the database layer puts in force
   (none: the database offers no row locking). */
int rowlock_set_stream(struct server_stream* stream, int32_t mode);

#ifdef __cplusplus
}
#endif

#endif
