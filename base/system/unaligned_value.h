// Values that may stand at any address: a received native stream row leaves fixed-size values
// inside the packed block, where a typed pointer may be misaligned. Copy them out instead.
#ifndef GVB_UNALIGNED_VALUE_H
#define GVB_UNALIGNED_VALUE_H

#include <cstring>
#include <type_traits>

namespace gvb {

// The T stored at p, whatever p's alignment.
template <typename T>
inline T load_unaligned(const void* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Stores value at p, whatever p's alignment.
template <typename T>
inline void store_unaligned(void* p, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(p, &value, sizeof value);
}

}  // namespace gvb

#endif
