// A search filter on the shapes of the stream tests' GVB.CITIES, as the client library takes it.
// Included after the fixture headers: the public header takes the records they declared.
#ifndef GVB_TEST_CITIES_FILTER_H
#define GVB_TEST_CITIES_FILTER_H

#include <cstdint>
#include <cstring>

#include "include/gvb81.h"

namespace stream_test {

// A filter of the shape on GVB.CITIES's shapes by the search method.
inline GV_SEARCH_FILTER cities_filter(GV_SHAPE* shape, int32_t method) {
  GV_SEARCH_FILTER f{};
  std::strcpy(f.table, "GVB.CITIES");
  std::strcpy(f.column, "SHAPE");
  f.filter_type = GV_SHAPE_FILTER;
  f.shape = shape;
  f.method = method;
  f.truth = 1;
  return f;
}

}  // namespace stream_test

#endif
