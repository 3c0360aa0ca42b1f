// What the administration calls on a stream share with the connection's: the answers of the
// extent and attribute-statistics requests and the argument checks of attribute statistics.
#ifndef GVB_CLNT_STREAM_ADMIN_H
#define GVB_CLNT_STREAM_ADMIN_H

#include <stdint.h>

#include "core/clnt_connection.h"
#include "system/gvb_query_records.h"
#include "include/gvb_listings.h"

namespace gvb_client {

// An extent answer: minx, miny, maxx, maxy, min z, max z; the z values kept where asked. 0 or -10.
int read_extent(GV_CONNECTION* c, GV_ENVELOPE* envelope, double* min_z, double* max_z);
// The column, mask and most distinct values of a statistics call: 0 or -66 (-65 is the caller's).
int check_stats_request(const char* column, int32_t mask, int32_t max_distinct);
// A construct's tables: -65 for a null construct, table array or name; -66 for no table or an
// empty name.
int check_construct_tables(const GV_SQL_CONSTRUCT* construct);
// The status of a statistics request and, after 0 or -1003, the record into *stats (left there
// half filled when the reading fails): the status, -13 or -10.
int read_stats_answer(GV_CONNECTION* c, int32_t mask, int32_t max_distinct, GV_TABLE_STATS** stats);

}  // namespace gvb_client

#endif
