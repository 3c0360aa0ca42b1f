// Pieces shared by the raster-tile buffer and the pixel coding functions.
#ifndef RB_CODEC_H
#define RB_CODEC_H

#include <stdint.h>

#include "system/raster_buf.h"

namespace rb_codec {

inline int compression_of(int32_t pixel_word) {
  return static_cast<int>((static_cast<uint32_t>(pixel_word) >> 10) & 0x3F);
}
inline int depth_of(int32_t pixel_word) {
  return static_cast<int>((static_cast<uint32_t>(pixel_word) >> 16) / 8);
}
// Bytes of one multi-byte pixel (16 bits or more, whole bytes), 0 for pixels that travel byte
// for byte.
inline int multibyte_size(int32_t pixel_word) {
  const int depth = depth_of(pixel_word);
  return depth >= 16 && depth % 8 == 0 ? depth / 8 : 0;
}

// Writes the first `pixels` pixels of `size` bytes with their bytes reversed, then copies the
// rest of the length bytes unchanged. Source and destination may be the same block.
void reverse_pixels(const unsigned char* source, unsigned char* destination, int64_t pixels,
                    int size, int32_t length);

// Runs the whole input through the stream to its end. 0 with the output length set, -66 for a
// stream of the other kind, -1 when zlib fails or the output does not fit its capacity.
int deflate_block(gvs_zstream* stream, const unsigned char* in, int32_t in_length, unsigned char* out,
                  int32_t out_capacity, int32_t* out_length);
int inflate_block(gvs_zstream* stream, const unsigned char* in, int32_t in_length, unsigned char* out,
                  int32_t out_capacity, int32_t* out_length);

}  // namespace rb_codec

#endif
