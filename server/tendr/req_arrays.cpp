// Announced arrays read a slice at a time, so that a hostile count costs the server no more
// memory than the bytes that really come.
#include "tendr/req_arrays.h"

#include <algorithm>
#include <new>

#include "system/gvb_status.h"
#include "system/xdr_transport.h"

namespace {

constexpr int32_t kSlice = 16384;

// On XDR one record carries the whole array, so it is read whole up to xdr_most items (beyond
// that the first xdr_most are taken and -66 answers). Coordinated memory lends the writer's
// whole array in one piece. Byte streams are read a slice at a time; items that are dropped
// reuse one slice.
template <class T, class Read>
int read_arriving(chanlsys* ch, int32_t count, int32_t xdr_most, Read read, std::vector<T>* items, bool keep = true) {
  items->clear();
  if (count < 0) return GVB_INVALID_PARAM_VALUE;
  if (count == 0) return 0;
  try {
    if (CH_is_xdr_type(ch)) {
      const int32_t n = std::min(count, xdr_most);
      items->resize(static_cast<size_t>(n));
      if (read(ch, items->data(), n) != 0) return GVB_NET_FAILURE;
      return count > xdr_most ? GVB_INVALID_PARAM_VALUE : 0;
    }
    const int32_t slice = ch->kind == CH_COORDINATED_MEMORY ? count : kSlice;
    for (int32_t have = 0; have < count;) {
      const int32_t n = std::min(slice, count - have);
      const int32_t at = keep ? have : 0;
      items->resize(static_cast<size_t>(at) + static_cast<size_t>(n));
      if (read(ch, items->data() + at, n) != 0) return GVB_NET_FAILURE;
      have += n;
    }
  } catch (const std::bad_alloc&) {
    items->clear();
    return GVB_SERVER_NO_MEMORY;
  }
  return 0;
}

}  // namespace

int read_arriving_ids(chanlsys* ch, int32_t count, std::vector<int32_t>* ids) {
  return read_arriving(ch, count, XDR_FID_ARRAY_MAX, CH_read_fid_array, ids);
}

int drop_arriving_block(chanlsys* ch, int32_t length, int32_t xdr_most) {
  std::vector<unsigned char> bytes;
  return read_arriving(ch, length, xdr_most,
                       [](chanlsys* c, unsigned char* b, int32_t n) { return CH_read_block(c, b, n); }, &bytes, false);
}

int drop_arriving_doubles(chanlsys* ch, int32_t count, int32_t xdr_most) {
  std::vector<double> values;
  return read_arriving(ch, count, xdr_most, CH_read_lfloat_array, &values, false);
}
