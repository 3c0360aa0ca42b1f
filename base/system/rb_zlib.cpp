// zlib streams and pixel coding of raster tiles.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system/gvb_status.h"
#include "system/gvs_debug.h"
#include "system/raster_buf.h"
#include "system/rb_codec.h"

namespace rb_codec {

// Converts tile pixels between host form and stored form: multi-byte pixels have their bytes
// reversed, and the data may also be compressed with zlib. Encoding reverses first and deflates
// second, so decoding has to inflate first and reverse last. Both reach zlib through run_block,
// which passes one whole block through the caller's stream and then resets it, so a stream serves
// many blocks in turn but not two at once. Streams come from the init functions and must go back
// to the end function of the same kind; the kind stored in the stream is compared before zlib is
// called.
void reverse_pixels(const unsigned char* source, unsigned char* destination, int64_t pixels,
                    int size, int32_t length) {
  const int64_t pixel_bytes = pixels * size;
  // With size 4 the bytes 01 02 03 04 become 04 03 02 01: i = 0 exchanges the outer pair and i = 1
  // the inner one.
  for (int64_t p = 0; p < pixel_bytes; p += size) {
    for (int i = 0; i < size / 2; ++i) {  // swap pairs, so that source may equal destination
      const unsigned char low = source[p + i];
      const unsigned char high = source[p + size - 1 - i];
      destination[p + i] = high;
      destination[p + size - 1 - i] = low;
    }
  }
  // In place the tail is already where it belongs, and memcpy must not be given overlapping
  // blocks.
  if (length > pixel_bytes && source != destination)
    std::memcpy(destination + pixel_bytes, source + pixel_bytes, length - pixel_bytes);
}

namespace {

using StepFn = int (*)(z_streamp, int);
using ResetFn = int (*)(z_streamp);

// Codes one complete block in a single zlib call, so the output must have room for the whole
// result; there is no loop that continues with a second output piece. The output length is set
// only on success, though the output bytes may have been partly written on failure.
int run_block(gvs_zstream* stream, int kind, StepFn step, ResetFn reset, const char* step_name,
              const unsigned char* in, int32_t in_length, unsigned char* out, int32_t out_capacity,
              int32_t* out_length) {
  if (stream == nullptr || stream->kind != kind || out_length == nullptr || in_length < 0 ||
      out_capacity < 0)
    return GVB_INVALID_PARAM_VALUE;
  z_stream& z = stream->stream;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(in_length);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(out_capacity);
  // With Z_FINISH zlib returns Z_STREAM_END only when the stream is complete; an output that is
  // too small or an input cut short gives another code and is treated as a failure below.
  const int result = step(&z, Z_FINISH);
  // The total has to be taken before the reset, which sets it back to zero.
  const uLong produced = z.total_out;
  // Reset whatever happened, so that the next block starts a fresh stream.
  const int reset_result = reset(&z);
  if (result != Z_STREAM_END) {
    GVS_print_debug(stderr, "ZLIB %s error: %d\n", step_name, result);
    return -1;
  }
  if (reset_result != Z_OK) {
    GVS_print_debug(stderr, "ZLIB %sReset error: %d\n", step_name, reset_result);
    return -1;
  }
  *out_length = static_cast<int32_t>(produced);
  return 0;
}

int inflate_step(z_streamp z, int flush) { return inflate(z, flush); }
int deflate_step(z_streamp z, int flush) { return deflate(z, flush); }

}  // namespace

int deflate_block(gvs_zstream* stream, const unsigned char* in, int32_t in_length, unsigned char* out,
                  int32_t out_capacity, int32_t* out_length) {
  return run_block(stream, GVS_ZSTREAM_DEFLATE, deflate_step, deflateReset, "deflate", in, in_length,
                   out, out_capacity, out_length);
}

int inflate_block(gvs_zstream* stream, const unsigned char* in, int32_t in_length, unsigned char* out,
                  int32_t out_capacity, int32_t* out_length) {
  return run_block(stream, GVS_ZSTREAM_INFLATE, inflate_step, inflateReset, "inflate", in, in_length,
                   out, out_capacity, out_length);
}

}  // namespace rb_codec

using namespace rb_codec;

namespace {

// Hands out a heap-allocated stream that the caller releases with the end function of its kind.
// The caller's pointer is written only on success.
int stream_init(gvs_zstream** out, int kind) {
  if (out == nullptr) return GVB_INVALID_POINTER;
  // Zeroed memory leaves zlib's allocator fields null, which selects its default allocator, and
  // gives inflateInit the empty input it expects.
  auto* s = static_cast<gvs_zstream*>(std::calloc(1, sizeof(gvs_zstream)));
  if (s == nullptr) return GVB_READ_NO_MEMORY;
  const int rc = kind == GVS_ZSTREAM_DEFLATE ? deflateInit(&s->stream, Z_DEFAULT_COMPRESSION)
                                             : inflateInit(&s->stream);
  if (rc != Z_OK) {
    GVS_print_debug(stderr, "ZLIB %sInit error: %d\n",
                    kind == GVS_ZSTREAM_DEFLATE ? "deflate" : "inflate", rc);
    std::free(s);
    return -1;
  }
  s->kind = kind;
  *out = s;
  return 0;
}

// A null stream or one of the other kind is refused and not freed, so it still belongs to the
// caller. Otherwise the memory is released even when zlib reports an error, and the pointer must
// not be used again after a result of -1.
int stream_end(gvs_zstream* s, int kind) {
  if (s == nullptr || s->kind != kind) return GVB_INVALID_PARAM_VALUE;
  const int rc = kind == GVS_ZSTREAM_DEFLATE ? deflateEnd(&s->stream) : inflateEnd(&s->stream);
  std::free(s);
  if (rc != Z_OK) {
    GVS_print_debug(stderr, "ZLIB %sEnd error: %d\n",
                    kind == GVS_ZSTREAM_DEFLATE ? "deflate" : "inflate", rc);
    return -1;
  }
  return 0;
}

// The pixel bytes of multi-byte pixels: a multiple of the pixel size within the data.
bool pixel_bytes_ok(int32_t pixel_bytes, int size, int32_t length) {
  // With 2-byte pixels and 10 bytes of data, 8 passes, 7 is no whole number of pixels and 12 runs
  // past the data. The size must not be zero; callers test for that first.
  return pixel_bytes >= 0 && pixel_bytes % size == 0 && pixel_bytes <= length;
}

}  // namespace

extern "C" {

int GVS_deflate_init(gvs_zstream** out) { return stream_init(out, GVS_ZSTREAM_DEFLATE); }
int GVS_inflate_init(gvs_zstream** out) { return stream_init(out, GVS_ZSTREAM_INFLATE); }
int GVS_deflate_end(gvs_zstream* stream) { return stream_end(stream, GVS_ZSTREAM_DEFLATE); }
int GVS_inflate_end(gvs_zstream* stream) { return stream_end(stream, GVS_ZSTREAM_INFLATE); }

// Works in place: the data block is both input and final output, while out only holds the
// compressed bytes on the way. The length is changed only when compression succeeds.
int GVS_pixel_data_encode(unsigned char* data, int32_t* length, int32_t pixel_bytes,
                          int32_t pixel_word, unsigned char* out, int32_t out_capacity,
                          gvs_zstream* deflater) {
  if (data == nullptr || length == nullptr || *length < 0) return -1;
  // A pixel type code of 128 to 135 gives a depth of 16 bits and so a size of 2; for size 0
  // pixel_bytes is not looked at.
  if (const int size = multibyte_size(pixel_word); size > 0) {
    if (!pixel_bytes_ok(pixel_bytes, size, *length)) {
      std::fprintf(stderr, "GVS_pixel_data_encode: invalid pixel data length.\n");
      return -1;
    }
    reverse_pixels(data, data, pixel_bytes / size, size, *length);
  }
  if (compression_of(pixel_word) == RB_COMPRESSION_NONE) return 0;
  int32_t packed = 0;
  const int rc = out ? deflate_block(deflater, data, *length, out, out_capacity, &packed) : -1;
  // The compressed bytes go back over the data, which holds no more than the original length.
  if (rc != 0 || packed > *length) {
    // If 1000 bytes deflate to 1200, zlib itself succeeded but the result cannot go back over the
    // data, so this is reported as Z_BUF_ERROR.
    std::fprintf(stderr, "GVS_deflate: %d\n", rc != 0 ? rc : Z_BUF_ERROR);
    return -1;
  }
  std::memcpy(data, out, packed);
  *length = packed;
  return 0;
}

// On entry the length is that of the source; after inflation it becomes the unpacked length. The
// work buffer is needed only for compressed multi-byte pixels, which must be inflated in full
// before their bytes can be reversed into the destination.
int GVS_pixel_data_decode(const unsigned char* source, int32_t* length, unsigned char* destination,
                          int32_t destination_capacity, int32_t pixel_bytes, int32_t pixel_word,
                          unsigned char* work, int32_t work_capacity, gvs_zstream* inflater) {
  if (source == nullptr || length == nullptr || destination == nullptr || *length < 0) return -1;
  const int compression = compression_of(pixel_word);
  if (compression != RB_COMPRESSION_NONE && compression != RB_COMPRESSION_ZLIB) return 0;
  const int size = multibyte_size(pixel_word);
  if (size == 0) {
    if (compression == RB_COMPRESSION_NONE) {
      if (*length > destination_capacity) return -1;
      std::memcpy(destination, source, *length);
      return 0;
    }
    // Pixels without a byte order need no second pass, so they are inflated straight into the
    // destination, with its capacity as the limit.
    int32_t produced = 0;
    const int rc =
        inflate_block(inflater, source, *length, destination, destination_capacity, &produced);
    if (rc != 0) {
      std::fprintf(stderr, "GVS_inflate: %d\n", rc);
      return -1;
    }
    *length = produced;
    return 0;
  }
  const unsigned char* pixels = source;
  if (compression == RB_COMPRESSION_ZLIB) {
    int32_t produced = 0;
    const int rc =
        work ? inflate_block(inflater, source, *length, work, work_capacity, &produced) : -1;
    if (rc != 0) {
      std::fprintf(stderr, "GVS_inflate: %d\n", rc);
      return -1;
    }
    *length = produced;
    pixels = work;
  }
  // The check must follow inflation, because pixel_bytes counts unpacked bytes and would be
  // compared with the packed length before it.
  if (!pixel_bytes_ok(pixel_bytes, size, *length)) {
    std::fprintf(stderr, "GVS_pixel_data_decode: invalid pixel data length.\n");
    return -1;
  }
  if (*length > destination_capacity) return -1;
  reverse_pixels(pixels, destination, pixel_bytes / size, size, *length);
  return 0;
}

}  // extern "C"
