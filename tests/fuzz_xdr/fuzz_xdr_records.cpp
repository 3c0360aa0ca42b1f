// Decodes arbitrary bytes as each catalogue, statistics, lock, instance and geometry record
// from an XDR memory stream; every record that decodes must encode again.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "fuzz_xdr/fuzz_roundtrip.h"
#include "gm/gm81.h"
#include "system/xdr_geometry.h"
#include "system/xdr_records.h"

namespace {

template <typename Rec>
void fresh(bool_t (*routine)(XDR*, Rec*), const uint8_t* data, size_t size) {
  Rec rec{};
  decode_and_encode(routine, data, size, rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fresh(xdr_RELEASE, data, size);
  fresh(xdr_LAYER, data, size);
  fresh(xdr_LAYER_30, data, size);
  fresh(xdr_S_INDEX_STATS, data, size);
  fresh(xdr_LAYER_STATS, data, size);
  fresh(xdr_REGISTRATION, data, size);
  fresh(xdr_METADATA, data, size);
  fresh(xdr_RASTERCOLUMN, data, size);
  fresh(xdr_RASTERBAND, data, size);
  fresh(xdr_RASTERATTR, data, size);
  fresh(xdr_STATE, data, size);
  fresh(xdr_VERSION, data, size);
  fresh(xdr_LOGFILE, data, size);
  fresh(xdr_GV_OBJECT_LOCK, data, size);
  fresh(xdr_GV_INSTANCE_STATUS, data, size);
  fresh(xdr_GV_INSTANCE_USER, data, size);
  fresh(xdr_GV_INSTANCE_CONFIG, data, size);
  fresh(xdr_GV_INSTANCE_CONFIG_OLD, data, size);
  fresh(xdr_MESSAGE, data, size);
  fresh(xdr_REQUEST, data, size);

  // A coordinate reference grows its own description block.
  GmCoordRef* ref = nullptr;
  if (GmCoordRefCreate(&ref) == 0) {
    decode_and_encode(xdr_COORDREF, data, size, *ref);
    decode_and_encode(xdr_COORDREF_30, data, size, *ref);
    GmCoordRefFree(ref);
  }
  GV_SPATIALREF sr{};
  decode_and_encode(xdr_GV_SPATIALREF, data, size, sr);
  GmCoordRefFree(sr.coordref);

  // A feature into a shape whose arrays hold 8 points, with z values and no measures.
  GmShape* shape = nullptr;
  if (GmShapeCreate(nullptr, &shape) == 0 && GmsShapeAllocate(shape, 8, 1, 0) == 0) {
    std::vector<char> input(data, data + size);
    XDR in;
    xdrmem_create(&in, input.data(), static_cast<u_int>(input.size()), XDR_DECODE);
    XDRMEM_feature(shape, &in);
    xdr_destroy(&in);
  }
  GmShapeFree(shape);
  return 0;
}
