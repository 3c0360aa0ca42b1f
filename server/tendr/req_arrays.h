// Arrays whose count the client announces before their items: the announcement reserves no
// memory; the items are kept (or dropped) as they arrive.
#ifndef GVB_TENDR_REQ_ARRAYS_H
#define GVB_TENDR_REQ_ARRAYS_H

#include <cstdint>
#include <vector>

#include "system/chanlsys.h"

// 0 with the ids; -66 for a negative count or one above what one XDR record carries; -10 when
// they do not come; -12 without memory for those that came.
int read_arriving_ids(chanlsys* channel, int32_t count, std::vector<int32_t>* ids);

// A block of length bytes, or count doubles, read and dropped: 0, -66 (negative, or above what
// one XDR record of the request may carry), -10 or -12.
int drop_arriving_block(chanlsys* channel, int32_t length, int32_t xdr_most);
int drop_arriving_doubles(chanlsys* channel, int32_t count, int32_t xdr_most);

#endif
