// The date value on XDR streams: nine ints.
#include <string.h>

#include "system/chanlsys.h"
#include "system/xdr_fields.h"
#include "system/xdr_records.h"

using namespace gvb::xdr;

extern "C" {

// Sends nine 4-byte values, 36 bytes in all, in this fixed order. The chain stops at the first
// failure, so later fields are not touched.
bool_t xdr_GV_DATE(XDR* xdrs, GV_DATE* d) {
  return i32(xdrs, d->tm_sec) && i32(xdrs, d->tm_min) && i32(xdrs, d->tm_hour) &&
         i32(xdrs, d->tm_mday) && i32(xdrs, d->tm_mon) && i32(xdrs, d->tm_year) &&
         i32(xdrs, d->tm_wday) && i32(xdrs, d->tm_yday) && i32(xdrs, d->tm_isdst);
}

int XDRMEM_read_date(XDR* xdrs, GV_DATE* date) {
  if (date == nullptr) return -1;
  // Cleared first, so that a stream that ends early leaves zeros in the fields it didn't reach and
  // not old values.
  memset(date, 0, sizeof *date);
  return xdr_GV_DATE(XDR_set_read_mode(xdrs), date) ? 0 : -1;
}

int XDRMEM_write_date(XDR* xdrs, const GV_DATE* date) {
  if (date == nullptr) return -1;
  GV_DATE copy = *date;  // encoding reads it only
  return xdr_GV_DATE(XDR_set_write_mode(xdrs), &copy) ? 0 : -1;
}

}  // extern "C"
