// Record framing of the XDR channel, shared by its value and record operations (C++ only).
#ifndef GVB_XDR_FRAMING_H
#define GVB_XDR_FRAMING_H

#include <rpc/xdr.h>

#include "system/gvb_status.h"

namespace gvb::xdr {

// Rule of every write: turn to encoding, or end the record before this one without sending.
bool begin_record(XDR* channel);
// Rule of every read: end the record, send what is buffered and turn to decoding.
bool turn_to_reading(XDR* channel);

inline int status(bool ok) { return ok ? 0 : GVB_CHANNEL_FAILURE; }

// Writes one record; the item answers true or false.
template <typename Item>
int write_record(XDR* x, Item&& item) {
  if (x == nullptr) return GVB_CHANNEL_FAILURE;
  return status(begin_record(x) && item(x));
}

// Reads one record; whatever the item leaves of it is skipped, even after a failure, so the
// next read starts at the next record. The item answers a status.
template <typename Item>
int read_record(XDR* x, Item&& item) {
  if (x == nullptr || !turn_to_reading(x)) return GVB_CHANNEL_FAILURE;
  int rc = item(x);
  if (!xdrrec_skiprecord(x) && rc == 0) rc = GVB_CHANNEL_FAILURE;
  return rc;
}

// Reads one record whose item answers true or false.
template <typename Item>
int read_item(XDR* x, Item&& item) {
  return read_record(x, [&](XDR* s) { return status(item(s)); });
}

}  // namespace gvb::xdr

#endif
