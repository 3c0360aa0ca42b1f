// Column names as a stream request carries them: a short count and that many dynamic strings.
#ifndef GVB_TENDR_REQ_STREAM_NAMES_H
#define GVB_TENDR_REQ_STREAM_NAMES_H

#include <cstdlib>
#include <vector>

#include "system/ch_records.h"
#include "system/gvb_status.h"

// A name that cannot be held is dropped and the rest still read: -12; an empty name (it
// arrives as none) is no column's: -66 once all are read; a broken read: -10.
struct ColumnNames {
  std::vector<char*> names;
  ColumnNames() = default;
  ColumnNames(const ColumnNames&) = delete;
  ~ColumnNames() {
    for (char* n : names) std::free(n);
  }
  int read(chanlsys* ch) {
    int16_t count = 0;
    if (CH_read_short(ch, &count) != 0 || count < 0) return GVB_NET_FAILURE;
    int status = 0;
    for (int i = 0; i < count; ++i) {
      char* name = nullptr;
      const int rc = CH_read_dynamic_string(ch, &name);
      if (rc == GVB_READ_NO_MEMORY) status = GVB_SERVER_NO_MEMORY;
      else if (rc != 0) return GVB_NET_FAILURE;
      else if (!name && status == 0) status = GVB_INVALID_PARAM_VALUE;
      if (name) names.push_back(name);
    }
    return status;
  }
};

#endif
