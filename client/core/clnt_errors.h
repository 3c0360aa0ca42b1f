// The text of every status code (GV_error_get_string in the public header).
#ifndef GVB_CLNT_ERRORS_H
#define GVB_CLNT_ERRORS_H

#include "include/gvb81.h"

#define GV_WARNING_BASE 1000

namespace gvb_client {
// Rows of the two tables: the ranges the lookups accept follow from them.
int error_table_size();
int warning_table_size();
}  // namespace gvb_client

#endif
