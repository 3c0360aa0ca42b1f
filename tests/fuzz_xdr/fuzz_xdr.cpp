// Decodes arbitrary bytes as each listener handshake record, both into fresh records (the
// decoder allocates the strings) and into caller buffers of the documented size; every
// record that decodes must encode again.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fuzz_xdr/fuzz_roundtrip.h"
#include "system/xdr_records.h"

namespace {

template <typename Rec>
void allocating(bool_t (*routine)(XDR*, Rec*), const uint8_t* data, size_t size) {
  Rec rec{};
  decode_and_encode(routine, data, size, rec);
  xdr_free(reinterpret_cast<xdrproc_t>(routine), &rec);
}

constexpr size_t kHandshakeBuffer = GVB_HANDSHAKE_STRING_BOUND + 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  allocating(xdr_client_user_info, data, size);
  allocating(xdr_req4io, data, size);
  allocating(xdr_asvreq4io, data, size);

  // Strings into the caller's buffers of bound + 1 bytes.
  std::vector<char> strings(5 * kHandshakeBuffer);
  req4io request{};
  request.platform = &strings[0];
  request.host_name = &strings[kHandshakeBuffer];
  request.database = &strings[2 * kHandshakeBuffer];
  request.user.user_name = &strings[3 * kHandshakeBuffer];
  request.user.second_value = &strings[4 * kHandshakeBuffer];
  decode_and_encode(xdr_req4io, data, size, request);

  open_res answer{};
  decode_and_encode(xdr_open_res, data, size, answer);
  open_res old_answer{};
  decode_and_encode(xdr_open_res_old, data, size, old_answer);
  return 0;
}
