// Test helpers: an independent builder of expected XDR bytes, and encode/decode through
// XDR memory streams.
#ifndef TEST_XDR_WIRE_H
#define TEST_XDR_WIRE_H

#include <rpc/xdr.h>
#include <stdint.h>
#include <string.h>

#include <bit>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Expected wire bytes, written item by item the way RFC 4506 lays them out.
class Wire {
 public:
  Wire& i32(int64_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(uint8_t(u >> shift));
    return *this;
  }
  Wire& f64(double v) {
    uint64_t bits = std::bit_cast<uint64_t>(v);
    i32(uint32_t(bits >> 32));
    return i32(uint32_t(bits));
  }
  Wire& opaque(const void* data, size_t n) {
    auto p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
    while (bytes_.size() % 4) bytes_.push_back(0);
    return *this;
  }
  Wire& str(const std::string& s) { return i32(int64_t(s.size())).opaque(s.data(), s.size()); }
  Wire& env(double a, double b, double c, double d) { return f64(a).f64(b).f64(c).f64(d); }
  Wire& append(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }
  operator const Bytes&() const { return bytes_; }

 private:
  Bytes bytes_;
};

inline Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p;) {
    while (*p == ' ' || *p == '\n') ++p;
    if (!*p) break;
    out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// Encodes the record; an empty result means the routine failed.
template <typename Rec>
Bytes encode(bool_t (*routine)(XDR*, Rec*), Rec& rec) {
  std::vector<char> buffer(1 << 16);
  XDR x;
  xdrmem_create(&x, buffer.data(), buffer.size(), XDR_ENCODE);
  bool ok = routine(&x, &rec);
  Bytes out;
  if (ok) out.assign(buffer.begin(), buffer.begin() + xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

// Decodes the bytes into rec; true only when the routine succeeded and took every byte.
template <typename Rec>
bool decode(bool_t (*routine)(XDR*, Rec*), const Bytes& bytes, Rec& rec) {
  Bytes copy = bytes;
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(copy.data()), copy.size(), XDR_DECODE);
  bool ok = routine(&x, &rec) && xdr_getpos(&x) == copy.size();
  xdr_destroy(&x);
  return ok;
}

template <size_t N>
void set(char (&field)[N], const char* text) {
  memset(field, 0, N);
  strncpy(field, text, N - 1);
}

#endif
