// Reads arbitrary bytes as one record of the XDR channel with each record reader that
// allocates by what it reads (constructs, query descriptions, raster constraints, index
// definitions, locators, features, lists into the caller's array); every record that reads must write
// again, and whatever a reader allocated is released.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "system/gvb_query_records.h"
#include "system/gvb_status.h"
#include "system/xdr_channel_records.h"
#include "system/xdr_query.h"
#include "system/xdr_transport.h"

namespace {

// Laid out as the channel's own stream: the XDR stream first, then its socket and blob flag.
struct Channel {
  XDR xdr;
  int socket;
  bool blob_in_progress;
  const uint8_t* input;
  size_t size;
  size_t at;
};

Channel* of(void* handle) { return static_cast<Channel*>(handle); }

// The fuzz bytes come as one record: a last-fragment mark, then the bytes.
int read_input(void* handle, void* buffer, int length) {
  Channel* c = of(handle);
  if (c->at >= c->size) return -1;
  const size_t n = c->size - c->at < static_cast<size_t>(length) ? c->size - c->at : static_cast<size_t>(length);
  memcpy(buffer, c->input + c->at, n);
  c->at += n;
  return static_cast<int>(n);
}

int write_nowhere(void*, void*, int length) { return length; }

template <typename Read, typename Write>
void check(const uint8_t* data, size_t size, Read&& read, Write&& write) {
  std::vector<uint8_t> framed(4 + size);
  const uint32_t mark = 0x80000000u | static_cast<uint32_t>(size);
  for (int i = 0; i < 4; ++i) framed[i] = static_cast<uint8_t>(mark >> (24 - 8 * i));
  memcpy(framed.data() + 4, data, size);
  Channel c{};
  c.input = framed.data();
  c.size = framed.size();
  xdrrec_create(&c.xdr, 4096, 8192, &c, read_input, write_nowhere);
  c.xdr.x_op = XDR_DECODE;
  xdrrec_skiprecord(&c.xdr);
  if (read(&c.xdr) == 0) {
    Channel out{};
    xdrrec_create(&out.xdr, 4096, 8192, &out, read_input, write_nowhere);
    out.xdr.x_op = XDR_DECODE;
    if (write(&out.xdr) != 0) __builtin_trap();
    xdr_destroy(&out.xdr);
  }
  xdr_destroy(&c.xdr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int old = 0; old < 2; ++old) {
    GV_SQL_CONSTRUCT c{};
    check(
        data, size, [&](XDR* x) { return old ? XDR_read_construct_30(x, &c) : XDR_read_construct(x, &c); },
        [&](XDR* x) { return old ? XDR_write_construct_30(x, &c) : XDR_write_construct(x, &c); });
    GVS_construct_release(&c);
  }
  GV_QUERYINFO q{};
  check(data, size, [&](XDR* x) { return XDR_read_query_info(x, &q); }, [&](XDR* x) { return XDR_write_query_info(x, &q); });
  GVS_queryinfo_release(&q);

  GV_RASCONSTRAINT* rc = nullptr;
  check(data, size, [&](XDR* x) { return XDR_read_rasconstraint(x, &rc); },
        [&](XDR* x) { return XDR_write_rasconstraint(x, rc); });
  GVS_rasconstraint_free(rc);

  int16_t n = 0;
  GV_INDEX_DEF* defs = nullptr;
  check(data, size, [&](XDR* x) { return XDR_read_index_def(x, &n, &defs); },
        [&](XDR* x) { return XDR_write_index_def(x, n, defs); });
  GVS_index_defs_free(n, defs);

  GV_LOCATORINFO locators[3] = {};
  int32_t count = 0;
  check(data, size, [&](XDR* x) { return XDR_read_locator_list(x, locators, 3, &count); },
        [&](XDR* x) { return XDR_write_locator_list(x, locators, count); });
  for (int32_t i = 0; i < count; ++i) GVS_locator_release(&locators[i]);

  GmShape* shape = nullptr;
  if (GmShapeCreate(nullptr, &shape) == 0) {
    check(data, size, [&](XDR* x) { return XDR_readf(x, shape, 1); }, [&](XDR* x) { return XDR_writef(x, shape); });
    GmShapeFree(shape);
  }

  STATE states[4] = {};
  count = 0;
  check(data, size, [&](XDR* x) { return XDR_read_state_list_into(x, states, 4, &count); },
        [&](XDR* x) { return XDR_write_state_list(x, states, count); });
  for (int32_t i = 0; i < count; ++i) free(states[i].lineage);

  LAYER layers[2] = {};
  count = 0;
  check(data, size, [&](XDR* x) { return XDR_read_layer_list_into(x, layers, 2, &count, 0); },
        [&](XDR* x) { return XDR_write_layer_list(x, layers, count, 0); });
  for (LAYER& l : layers) GmCoordRefFree(l.coordref);

  REGISTRATION regs[3] = {};
  count = 0;
  check(data, size, [&](XDR* x) { return XDR_read_registration_list_into(x, regs, 3, &count); },
        [&](XDR* x) { return XDR_write_registration_list(x, regs, count); });
  return 0;
}
