// View workers: a view over tables, registered as a table of its own, whose column showing a
// layer's shapes becomes a view layer standing on that layer. A failure undoes what the request
// made.
#ifndef GVB_TENDR_OBJ_VIEWS_H
#define GVB_TENDR_OBJ_VIEWS_H

#include <stdint.h>

#include "system/gvb_query_records.h"

struct server_handle;

#ifdef __cplusplus
extern "C" {
#endif

int table_create_view(struct server_handle* s, const char* view, int16_t column_count, int16_t table_count,
                      char** columns, char** tables, const GV_SQL_CONSTRUCT* construct);
int view_layer_create(struct server_handle* s, const char* view, const char* view_column, int32_t base_layer_id);

#ifdef __cplusplus
}
#endif

#endif
