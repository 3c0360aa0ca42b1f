// The text of every status code (GV_error_get_string in the public header).
#ifndef GVB_CLNT_ERRORS_H
#define GVB_CLNT_ERRORS_H

#include "include/gvb81.h"

#define GV_WARNING_BASE 1000

namespace gvb_client {
// Whether a code has a row in either table (the invalid-code rows included).
bool status_has_row(int code);
}  // namespace gvb_client

#endif
