// Shared step of the XDR fuzz targets: decode the bytes into the record from a memory
// stream; a record that decodes must encode again.
#ifndef FUZZ_ROUNDTRIP_H
#define FUZZ_ROUNDTRIP_H

#include <rpc/xdr.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

template <typename Rec>
void decode_and_encode(bool_t (*routine)(XDR*, Rec*), const uint8_t* data, size_t size, Rec& rec) {
  std::vector<char> input(data, data + size);
  XDR in;
  xdrmem_create(&in, input.data(), static_cast<u_int>(input.size()), XDR_DECODE);
  if (routine(&in, &rec)) {
    std::vector<char> output(size * 2 + 256);
    XDR out;
    xdrmem_create(&out, output.data(), static_cast<u_int>(output.size()), XDR_ENCODE);
    if (!routine(&out, &rec)) __builtin_trap();
    xdr_destroy(&out);
  }
  xdr_destroy(&in);
}

#endif
