// Values between PostgreSQL's wire forms and the application's C buffers.
#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "cli/cli_internal.h"

namespace gvbcli {
namespace {

// Converts values both ways between PostgreSQL's results and parameters and the buffers an
// application binds, with Cell as the neutral form in between. Going out, read_cell turns a field
// into a Cell, read_spatial can rewrite a spatial one, and store_cell writes it in the C type
// asked for. Coming in, encode_param has param_cell build a Cell from bound memory, then sends it
// in binary for the server types it knows and as text otherwise. Text and byte Cells are views, so
// the result, scratch string or bound buffer behind them must outlive them.
uint16_t get16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return ntohs(v);
}
uint32_t get32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}
uint64_t get64(const char* p) { return (static_cast<uint64_t>(get32(p)) << 32) | get32(p + 4); }

// Replaces `out` with the low `bytes` bytes of v, most significant first, filling from the back
// while v shifts down. A negative number cast to uint64_t keeps its two's complement: -2 in two
// bytes becomes FF FE. Higher bytes are dropped silently, so the caller checks the range first.
void put_be(std::string& out, uint64_t v, int bytes) {
  out.resize(static_cast<size_t>(bytes));
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
}

constexpr int64_t kMicrosPerDay = 86400LL * 1000000;
constexpr int64_t kDaysTo2000 = 10957;  // 1970-01-01 .. 2000-01-01

// Turns days since 1970-01-01 into a Gregorian date. Years are counted from 1 March, which puts
// the leap day last and lets plain division find the month; the result is moved back to January
// years at the end. Day 10957 gives era 4, year-of-era 399, day-of-year 306 and mp 10, hence
// 2000-01-01.
void civil_from_days(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  // Division in C++ rounds towards zero, so a negative z is shifted first to round down; doe then
  // stays within 0..146096 for dates before the era as well.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began before them, so they need one
  // year more.
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Expects a non-negative count of microseconds since midnight; a negative one would give negative
// fields. The hour is not wrapped at 24.
void time_from_micros(int64_t us, CellTime& t) {
  t.micro = us % 1000000;
  int64_t s = us / 1000000;
  t.second = static_cast<int>(s % 60);
  t.minute = static_cast<int>(s / 60 % 60);
  t.hour = static_cast<int>(s / 3600);
}

// Base-10000 digits of a binary numeric as decimal text.
std::string numeric_text(const char* p, int len) {
  if (len < 8) return "0";
  // The digit count, weight and scale are signed 16-bit fields, so they are cast before widening.
  // Without the cast a weight of -1, as in 0.5, would read as 65535.
  int ndigits = static_cast<int16_t>(get16(p));
  int weight = static_cast<int16_t>(get16(p + 2));
  unsigned sign = get16(p + 4);
  int dscale = static_cast<int16_t>(get16(p + 6));
  // The special values are told by the sign field alone and carry no digits, so they are settled
  // before the digits are looked at.
  if (sign == 0xC000) return "NaN";
  if (sign == 0xD000) return "Infinity";
  if (sign == 0xF000) return "-Infinity";
  // The announced digits must fit in the field's length, as digit() checks its index only against
  // ndigits and not against len.
  if (len < 8 + 2 * ndigits) return "0";
  // Zero groups at either end are not sent, so an index outside the stored ones reads as 0. The
  // number 20000 comes as the single group 2 with weight 1, and its second group is supplied here
  // as 0000.
  auto digit = [&](int i) { return i >= 0 && i < ndigits ? static_cast<int>(get16(p + 8 + 2 * i)) : 0; };
  std::string out = sign == 0x4000 ? "-" : "";
  char group[8];
  if (weight < 0) out += '0';
  // weight is the index of the last group before the decimal point. Only the first group goes
  // without padding: 1234567.891 has the groups 123, 4567 and 8910 with weight 1, and gives "123"
  // and then "4567".
  for (int i = 0; i <= weight; ++i) {
    std::snprintf(group, sizeof group, i == 0 ? "%d" : "%04d", digit(i));
    out += group;
  }
  if (dscale > 0) {
    out += '.';
    std::string frac;
    // Fraction groups follow the one at index weight. With a weight below -1 the first indexes are
    // negative and give the leading zeros: 0.00001 is the group 1000 with weight -2, so the text
    // grows as 0000, then 1000.
    for (int k = 1; static_cast<int>(frac.size()) < dscale; ++k) {
      std::snprintf(group, sizeof group, "%04d", digit(weight + k));
      frac += group;
    }
    // Groups come in fours but the scale need not, so the surplus is cut: 8910 with a scale of 3
    // leaves "891".
    out += frac.substr(0, static_cast<size_t>(dscale));
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a text form written as \x and hex digits (a bytea's, a spatial type's), in
// `scratch`; a text of any other form as it is.
std::string_view hex_text_bytes(std::string_view s, std::string& scratch) {
  scratch.clear();
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    for (size_t i = 2; i + 1 < s.size(); i += 2)
      scratch += static_cast<char>(hex_value(s[i]) * 16 + hex_value(s[i + 1]));
  } else {
    scratch.assign(s);
  }
  // The view points into `scratch`, so it holds only until that string is next changed or
  // destroyed.
  return scratch;
}

bool parse_time_fields(std::string_view s, bool date, bool time, CellTime& t) {
  // strtol needs a terminated string, which a string_view does not promise, hence the copy.
  std::string buf(s);
  const char* p = buf.c_str();
  char* end;
  if (date) {
    t.year = static_cast<int>(std::strtol(p, &end, 10));
    if (*end != '-') return false;
    t.month = static_cast<int>(std::strtol(end + 1, &end, 10));
    if (*end != '-') return false;
    t.day = static_cast<int>(std::strtol(end + 1, &end, 10));
    p = end;
    if (!time) return true;
    // A date with nothing after it is accepted even when a time was wanted, and the time fields
    // are then left as the caller set them. Any other character here refuses the text.
    if (*p != ' ' && *p != 'T' && *p != '-') return *p == 0;
    ++p;
  }
  t.hour = static_cast<int>(std::strtol(p, &end, 10));
  if (*end != ':' && *end != '.') return false;
  t.minute = static_cast<int>(std::strtol(end + 1, &end, 10));
  if (*end != ':' && *end != '.') return false;
  t.second = static_cast<int>(std::strtol(end + 1, &end, 10));
  t.micro = 0;
  if (*end == '.') {
    // The first fraction digit counts 100000 microseconds and each further one a tenth of that, so
    // ".5" gives 500000. After six digits the scale is 0 and the remaining digits are skipped, not
    // rounded.
    int64_t scale = 100000;
    for (++end; *end >= '0' && *end <= '9'; ++end, scale /= 10)
      if (scale > 0) t.micro += (*end - '0') * scale;
  }
  return true;
}

// "YYYY-MM-DD", "HH:MM:SS[.f]" or both separated by a blank (or DB2's '-' and '.'); the
// server's " BC" after a date and its "infinity" and "-infinity".
bool parse_time_text(std::string_view s, bool date, bool time, CellTime& t) {
  if (date && (s == "infinity" || s == "-infinity")) {
    t.infinite = s[0] == '-' ? -1 : 1;
    return true;
  }
  constexpr std::string_view kBc = " BC";
  const bool bc = date && s.size() > kBc.size() && s.substr(s.size() - kBc.size()) == kBc;
  if (bc) s.remove_suffix(kBc.size());
  if (!parse_time_fields(s, date, time, t)) return false;
  // Years are kept astronomically, with 1 BC as year 0, so "0044-03-15 BC" gives -43. time_text
  // applies the same formula to get 44 back.
  if (bc) t.year = 1 - t.year;
  return true;
}

// to_chars without a precision writes the shortest text that reads back as the same double,
// independent of the locale.
std::string double_text(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// As the server writes it: years before 1 as " BC" years, the infinities by name.
std::string time_text(const Cell& c) {
  char buf[80];
  const CellTime& t = c.t;
  if (c.kind == Cell::Time) {
    // A time is shown in whole seconds; its microseconds do not appear in the text.
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    return buf;
  }
  if (t.infinite) return t.infinite < 0 ? "-infinity" : "infinity";
  const bool bc = t.year < 1;
  const int year = bc ? 1 - t.year : t.year;
  if (c.kind == Cell::Date) std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, t.month, t.day);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", year, t.month, t.day, t.hour, t.minute,
                  t.second, static_cast<long long>(t.micro));
  return bc ? std::string(buf) + " BC" : std::string(buf);
}

// The value as text, as SQL_C_CHAR shows it.
std::string cell_text(const Cell& c) {
  switch (c.kind) {
    case Cell::Int: return std::to_string(c.i);
    case Cell::Real: return double_text(c.d);
    case Cell::Number:
    case Cell::Text: return std::string(c.s);
    case Cell::Bytes: {
      std::string out;
      append_hex_digits(out, c.s, true);
      return out;
    }
    case Cell::Date:
    case Cell::Time:
    case Cell::Timestamp: return time_text(c);
    default: return {};
  }
}

SQLRETURN conversion_error(Diagnostics& diag, const char* state, const char* message) {
  diag.add(state, kLayerNative, message);
  return SQL_ERROR;
}

// The value as a number; false when it is not one.
bool cell_number(const Cell& c, int64_t& i, double& d, bool& integral) {
  switch (c.kind) {
    case Cell::Int: i = c.i; d = static_cast<double>(c.i); integral = true; return true;
    case Cell::Real: d = c.d; integral = false; return true;
    case Cell::Number:
    case Cell::Text: {
      std::string s(c.s);
      size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
      // A text that is empty or only blanks is not a number, rather than zero.
      if (a == std::string::npos) return false;
      s = s.substr(a, b - a + 1);
      char* end;
      errno = 0;
      long long v = std::strtoll(s.c_str(), &end, 10);
      // Whole numbers go through strtoll so that 64-bit values stay exact. A fraction or exponent
      // leaves text behind and an overflow sets errno; both go on to strtod. So "42" is integral,
      // while "42.0" comes back as a double.
      if (*end == 0 && errno == 0) {
        i = v;
        d = static_cast<double>(v);
        integral = true;
        return true;
      }
      d = std::strtod(s.c_str(), &end);
      integral = false;
      return *end == 0;
    }
    default: return false;
  }
}

// Gets date and time fields from a Cell. Temporal cells are copied whole, whichever parts were
// asked for. A text is tried first in the wanted form, then as date and time, then as a date
// alone, so a time can be taken out of "2024-01-31 13:45:07".
bool cell_time(const Cell& c, CellTime& t, bool want_date, bool want_time) {
  if (c.kind == Cell::Date || c.kind == Cell::Time || c.kind == Cell::Timestamp) {
    t = c.t;
    return true;
  }
  if (c.kind != Cell::Text) return false;
  t = CellTime{};
  return parse_time_text(c.s, want_date, want_time, t) ||
         parse_time_text(c.s, true, true, t) || parse_time_text(c.s, true, false, t);
}

// Copies exactly sizeof(T) bytes, so the callers cast to the width of the C type first. memcpy is
// used because the application's buffer need not be aligned for T.
template <typename T>
void put(void* buffer, T v) {
  std::memcpy(buffer, &v, sizeof v);
}

// Copies a value, or its next piece, into the buffer. `offset` is null for a read in one go;
// otherwise it holds how much was delivered, and -1 once all of it was. With "HELLO" and a 4-byte
// text buffer the first call gives "HEL", indicator 5 and 01004, the second "LO" and indicator 2,
// the third SQL_NO_DATA.
SQLRETURN store_bytes(std::string_view bytes, bool terminate, void* buffer, SQLLEN buffer_length,
                      SQLLEN* indicator, SQLLEN* offset, Diagnostics& diag) {
  size_t start = 0;
  if (offset) {
    if (*offset < 0) return SQL_NO_DATA;  // read to the end by earlier calls
    start = static_cast<size_t>(*offset);
  }
  size_t remaining = bytes.size() - std::min(start, bytes.size());
  // The indicator gets the length still to come before this call's copy, not the number of bytes
  // copied, so the application can size its next buffer.
  if (indicator) *indicator = static_cast<SQLLEN>(remaining);
  // A text gives up one byte for its terminator. A zero length leaves no room, so a call can ask
  // for the length alone: the offset stays put and the data can still be fetched afterwards.
  size_t room = buffer_length > 0 ? static_cast<size_t>(buffer_length) - (terminate ? 1 : 0) : 0;
  size_t n = std::min(remaining, room);
  if (buffer && buffer_length > 0) {
    std::memcpy(buffer, bytes.data() + start, n);
    if (terminate) static_cast<char*>(buffer)[n] = 0;
  }
  if (n < remaining) {
    if (offset) *offset = static_cast<SQLLEN>(start + n);
    diag.add("01004", 0, "String data, right truncated");
    return SQL_SUCCESS_WITH_INFO;
  }
  // An empty value ends here too: it succeeds once with length 0, and the next call gets
  // SQL_NO_DATA.
  if (offset) *offset = -1;
  return SQL_SUCCESS;
}

}  // namespace

// Appends two digits a byte, growing the string once up front. `bytes` must not be a view into
// `out`, since the resize can move its storage.
void append_hex_digits(std::string& out, std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  for (unsigned char b : bytes) {
    *p++ = digits[b >> 4];
    *p++ = digits[b & 15];
  }
}

// The types whose binary form read_cell handles, the character types through its default case.
// Keep the two in step: for any other type read_cell would hand over the raw binary bytes as text.
// Timestamps with time zone are absent, as read_cell decodes them only from text.
bool decodes_binary(Oid type) {
  switch (type) {
    case kBoolOid: case kByteaOid: case kNameOid: case kInt8Oid: case kInt2Oid: case kInt4Oid:
    case kTextOid: case kOidOid: case kFloat4Oid: case kFloat8Oid: case kBpcharOid: case kVarcharOid:
    case kDateOid: case kTimeOid: case kTimestampOid: case kNumericOid:
      return true;
    default:
      return false;
  }
}

// Decodes one field of a result. The Cell's view points into `res`, or into `scratch` for a binary
// numeric and a bytea in text form, so neither may be cleared or reused while the Cell is in use.
// NULL comes back as a default Cell.
Cell read_cell(const PGresult* res, int row, int col, Oid type, bool binary, std::string& scratch) {
  Cell c;
  if (PQgetisnull(res, row, col)) return c;
  const char* v = PQgetvalue(res, row, col);
  int len = PQgetlength(res, row, col);
  if (binary) {
    switch (type) {
      case kInt2Oid: c.kind = Cell::Int; c.i = static_cast<int16_t>(get16(v)); return c;
      case kInt4Oid: c.kind = Cell::Int; c.i = static_cast<int32_t>(get32(v)); return c;
      // Left unsigned, unlike int4, so that an OID above 2147483647 does not turn negative.
      case kOidOid: c.kind = Cell::Int; c.i = get32(v); return c;
      case kInt8Oid: c.kind = Cell::Int; c.i = static_cast<int64_t>(get64(v)); return c;
      // Booleans become the integers 0 and 1, in line with the SMALLINT that describe_pg_type
      // reports for them.
      case kBoolOid: c.kind = Cell::Int; c.i = v[0] != 0; return c;
      case kFloat4Oid: {
        // The bytes are put into host order as an integer first, and only then copied into the
        // float, which avoids reading one type through a pointer to another.
        uint32_t bits = get32(v);
        float f;
        std::memcpy(&f, &bits, 4);
        c.kind = Cell::Real;
        c.d = f;
        return c;
      }
      case kFloat8Oid: {
        uint64_t bits = get64(v);
        std::memcpy(&c.d, &bits, 8);
        c.kind = Cell::Real;
        return c;
      }
      case kNumericOid:
        scratch = numeric_text(v, len);
        c.kind = Cell::Number;
        c.s = scratch;
        return c;
      case kByteaOid: c.kind = Cell::Bytes; c.s = std::string_view(v, static_cast<size_t>(len)); return c;
      case kDateOid: {
        c.kind = Cell::Date;
        const int32_t days = static_cast<int32_t>(get32(v));
        // The server marks its infinities with the two extreme values, so they are caught before
        // they could be taken for day counts.
        if (days == INT32_MAX || days == INT32_MIN) c.t.infinite = days < 0 ? -1 : 1;
        else civil_from_days(days + kDaysTo2000, c.t.year, c.t.month, c.t.day);
        return c;
      }
      case kTimeOid: c.kind = Cell::Time; time_from_micros(static_cast<int64_t>(get64(v)), c.t); return c;
      case kTimestampOid: {
        int64_t us = static_cast<int64_t>(get64(v));
        c.kind = Cell::Timestamp;
        // As with dates, the extreme values mean infinity and must not reach the division below.
        if (us == INT64_MAX || us == INT64_MIN) {
          c.t.infinite = us < 0 ? -1 : 1;
          return c;
        }
        int64_t days = us / kMicrosPerDay, rest = us % kMicrosPerDay;
        // The remainder is negative before 2000, so a day is borrowed. For -1 microsecond, days 0
        // and rest -1 become -1 and 86399999999, which is 1999-12-31 23:59:59.999999.
        if (rest < 0) {
          rest += kMicrosPerDay;
          --days;
        }
        civil_from_days(days + kDaysTo2000, c.t.year, c.t.month, c.t.day);
        time_from_micros(rest, c.t);
        return c;
      }
      default: c.kind = Cell::Text; c.s = std::string_view(v, static_cast<size_t>(len)); return c;
    }
  }
  std::string_view s(v, static_cast<size_t>(len));
  switch (type) {
    case kInt2Oid: case kInt4Oid: case kInt8Oid: case kOidOid:
      c.kind = Cell::Int;
      std::from_chars(s.data(), s.data() + s.size(), c.i);
      return c;
    case kBoolOid: c.kind = Cell::Int; c.i = s == "t"; return c;
    // strtod stops at the terminating NUL that libpq puts after each value.
    case kFloat4Oid: case kFloat8Oid: c.kind = Cell::Real; c.d = std::strtod(v, nullptr); return c;
    case kNumericOid: c.kind = Cell::Number; c.s = s; return c;
    case kByteaOid: c.kind = Cell::Bytes; c.s = hex_text_bytes(s, scratch); return c;
    case kDateOid: case kTimeOid: case kTimestampOid: case kTimestampTzOid: {
      CellTime t;
      bool has_date = type != kTimeOid, has_time = type != kDateOid;
      // A text that cannot be parsed is not an error here: it is passed on as Text, and only a
      // conversion to another C type may refuse it later.
      if (parse_time_text(s, has_date, has_time, t)) {
        c.kind = type == kDateOid ? Cell::Date : type == kTimeOid ? Cell::Time : Cell::Timestamp;
        c.t = t;
        return c;
      }
      c.kind = Cell::Text;
      c.s = s;
      return c;
    }
    default: c.kind = Cell::Text; c.s = s; return c;
  }
}

// Switches a spatial value between its \x text and raw bytes. Only Text cells are touched, so NULL
// passes unchanged. `scratch` is overwritten before cell.s is fully read, so the cell must not
// already view it; read_cell's Text cells view the result instead.
void read_spatial(Cell& cell, SpatialRead read, std::string& scratch) {
  if (read == SpatialRead::AsItComes || cell.kind != Cell::Text) return;
  if (read == SpatialRead::TextToBytes) {
    cell.s = hex_text_bytes(cell.s, scratch);
    cell.kind = Cell::Bytes;
    return;
  }
  // As the type's output writes it: \x and lower-case digits.
  scratch.assign("\\x");
  append_hex_digits(scratch, cell.s, false);
  cell.s = scratch;
}

// The C type meant by SQL_C_DEFAULT, used for both columns and parameters. Types not listed,
// DECIMAL among them, go as characters, which keeps their digits exact.
SQLSMALLINT default_c_type(SQLSMALLINT sql_type) {
  switch (sql_type) {
    case SQL_SMALLINT: return SQL_C_SHORT;
    case SQL_INTEGER: return SQL_C_LONG;
    case SQL_BIGINT: return SQL_C_SBIGINT;
    case SQL_REAL: return SQL_C_FLOAT;
    case SQL_FLOAT: case SQL_DOUBLE: return SQL_C_DOUBLE;
    case SQL_DATE: case SQL_TYPE_DATE: return SQL_C_TYPE_DATE;
    case SQL_TIME: case SQL_TYPE_TIME: return SQL_C_TYPE_TIME;
    case SQL_TIMESTAMP: case SQL_TYPE_TIMESTAMP: return SQL_C_TYPE_TIMESTAMP;
    case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY: case SQL_BLOB: return SQL_C_BINARY;
    default: return SQL_C_CHAR;
  }
}

// The size in bytes of a fixed-length C type, with 0 for the character, binary and unknown ones.
// store_cell takes 0 as an error once those two are handled, and element_address then strides by
// the buffer length. SQL_C_LONG is 4 bytes whatever the platform's long is.
SQLLEN c_type_size(SQLSMALLINT c_type) {
  switch (c_type) {
    case SQL_C_LONG: case SQL_C_SLONG: case SQL_C_ULONG: case SQL_C_FLOAT: return 4;
    case SQL_C_SHORT: case SQL_C_SSHORT: case SQL_C_USHORT: return 2;
    case SQL_C_SBIGINT: case SQL_C_UBIGINT: case SQL_C_DOUBLE: return 8;
    case SQL_C_TINYINT: case SQL_C_BIT: return 1;
    case SQL_C_DATE: case SQL_C_TIME: case SQL_C_TYPE_DATE: case SQL_C_TYPE_TIME: return 6;
    case SQL_C_TIMESTAMP: case SQL_C_TYPE_TIMESTAMP: return 16;
    default: return 0;
  }
}

// Writes a Cell as the C type asked for. A null `offset` means a plain store; a given one makes
// the read piecewise for character and binary targets, and single-use for the others.
// SQL_C_DEFAULT is resolved from `sql_type` before any conversion.
SQLRETURN store_cell(const Cell& cell, SQLSMALLINT c_type, SQLSMALLINT sql_type, void* buffer,
                     SQLLEN buffer_length, SQLLEN* indicator, SQLLEN* offset, Diagnostics& diag) {
  // The common matches first: an integer into a 32-bit integer, a double into a double.
  if (!offset && buffer) {
    if (cell.kind == Cell::Int && (c_type == SQL_C_LONG || c_type == SQL_C_SLONG) && cell.i >= INT32_MIN &&
        cell.i <= INT32_MAX) {
      put(buffer, static_cast<int32_t>(cell.i));
      if (indicator) *indicator = 4;
      return SQL_SUCCESS;
    }
    if (cell.kind == Cell::Real && c_type == SQL_C_DOUBLE) {
      put(buffer, cell.d);
      if (indicator) *indicator = 8;
      return SQL_SUCCESS;
    }
  }
  if (cell.kind == Cell::Null) {
    if (offset && *offset < 0) return SQL_NO_DATA;
    // NULL can be told only through the indicator, so without one the call fails and the buffer is
    // left alone.
    if (!indicator) return conversion_error(diag, "22002", "Indicator variable required but not supplied");
    *indicator = SQL_NULL_DATA;
    if (offset) *offset = -1;
    return SQL_SUCCESS;
  }
  if (c_type == SQL_C_DEFAULT) c_type = default_c_type(sql_type);
  if (c_type == SQL_C_CHAR) {
    if (cell.kind == Cell::Text || cell.kind == Cell::Number)
      return store_bytes(cell.s, true, buffer, buffer_length, indicator, offset, diag);
    // The text is built anew on each piecewise call. Offsets stay meaningful because the same Cell
    // gives the same text every time.
    return store_bytes(cell_text(cell), true, buffer, buffer_length, indicator, offset, diag);
  }
  if (c_type == SQL_C_BINARY) {
    if (cell.kind == Cell::Bytes || cell.kind == Cell::Text)
      return store_bytes(cell.s, false, buffer, buffer_length, indicator, offset, diag);
    return store_bytes(cell_text(cell), false, buffer, buffer_length, indicator, offset, diag);
  }
  // A fixed-size value is delivered whole, so the offset is marked finished at once and a second
  // read gets SQL_NO_DATA.
  if (offset) {
    if (*offset < 0) return SQL_NO_DATA;
    *offset = -1;
  }
  if (!buffer) return conversion_error(diag, "HY009", "Invalid use of null pointer");
  SQLLEN size = c_type_size(c_type);
  if (size == 0) return conversion_error(diag, "HY003", "Program type out of range");
  if (indicator) *indicator = size;
  switch (c_type) {
    case SQL_C_DATE: case SQL_C_TYPE_DATE: case SQL_C_TIME: case SQL_C_TYPE_TIME:
    case SQL_C_TIMESTAMP: case SQL_C_TYPE_TIMESTAMP: {
      bool is_date = c_type == SQL_C_DATE || c_type == SQL_C_TYPE_DATE;
      bool is_time = c_type == SQL_C_TIME || c_type == SQL_C_TYPE_TIME;
      CellTime t;
      if (!cell_time(cell, t, !is_time, !is_date))
        return conversion_error(diag, "07006", "Restricted data type attribute violation");
      // DB2's dates run from year 1 to 9999; the server's reach further, and to infinity.
      if (t.infinite || (!is_time && (t.year < 1 || t.year > 9999)))
        return conversion_error(diag, "22008", "Datetime field overflow");
      if (is_date) {
        SQL_DATE_STRUCT v{static_cast<SQLSMALLINT>(t.year), static_cast<SQLUSMALLINT>(t.month),
                          static_cast<SQLUSMALLINT>(t.day)};
        put(buffer, v);
      } else if (is_time) {
        SQL_TIME_STRUCT v{static_cast<SQLUSMALLINT>(t.hour), static_cast<SQLUSMALLINT>(t.minute),
                          static_cast<SQLUSMALLINT>(t.second)};
        put(buffer, v);
      } else {
        // The CLI structure counts its fraction in nanoseconds: 123456 microseconds are stored as
        // 123456000.
        SQL_TIMESTAMP_STRUCT v{static_cast<SQLSMALLINT>(t.year), static_cast<SQLUSMALLINT>(t.month),
                               static_cast<SQLUSMALLINT>(t.day), static_cast<SQLUSMALLINT>(t.hour),
                               static_cast<SQLUSMALLINT>(t.minute), static_cast<SQLUSMALLINT>(t.second),
                               static_cast<SQLUINTEGER>(t.micro * 1000)};
        put(buffer, v);
      }
      return SQL_SUCCESS;
    }
    default: break;
  }
  int64_t i = 0;
  double d = 0;
  bool integral = false;
  // Only a text can hold a malformed number, hence 22018 for it; other kinds that fail, such as
  // dates and bytes, cannot be converted at all and give 07006.
  if (!cell_number(cell, i, d, integral))
    return conversion_error(diag, cell.kind == Cell::Text ? "22018" : "07006",
                            "Invalid character value for cast specification");
  if (c_type == SQL_C_DOUBLE) {
    put(buffer, integral ? static_cast<double>(i) : d);
    return SQL_SUCCESS;
  }
  if (c_type == SQL_C_FLOAT) {
    put(buffer, static_cast<float>(integral ? static_cast<double>(i) : d));
    return SQL_SUCCESS;
  }
  if (!integral) {
    // Casting a double outside int64_t's range is undefined, so NaN, infinities and anything from
    // 9.2e18 up in size are refused first. The limit lies a little inside the true one near
    // 9.223e18; integral values do not pass through here and keep the full range.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18)
      return conversion_error(diag, "22003", "Numeric value out of range");
    i = static_cast<int64_t>(d);  // fractions are truncated, as the CLI does
  }
  auto fits = [&](int64_t lo, int64_t hi) { return i >= lo && i <= hi; };
  switch (c_type) {
    case SQL_C_LONG: case SQL_C_SLONG:
      if (!fits(INT32_MIN, INT32_MAX)) break;
      put(buffer, static_cast<int32_t>(i));
      return SQL_SUCCESS;
    case SQL_C_ULONG:
      if (!fits(0, UINT32_MAX)) break;
      put(buffer, static_cast<uint32_t>(i));
      return SQL_SUCCESS;
    case SQL_C_SHORT: case SQL_C_SSHORT:
      if (!fits(INT16_MIN, INT16_MAX)) break;
      put(buffer, static_cast<int16_t>(i));
      return SQL_SUCCESS;
    case SQL_C_USHORT:
      if (!fits(0, UINT16_MAX)) break;
      put(buffer, static_cast<uint16_t>(i));
      return SQL_SUCCESS;
    case SQL_C_SBIGINT: put(buffer, i); return SQL_SUCCESS;
    case SQL_C_UBIGINT:
      if (i < 0) break;
      put(buffer, static_cast<uint64_t>(i));
      return SQL_SUCCESS;
    case SQL_C_TINYINT: case SQL_C_BIT:
      // Both the signed and the unsigned reading of a byte are accepted, so -128 to 255 all fit;
      // 200 is stored as the byte C8.
      if (!fits(-128, 255)) break;
      put(buffer, static_cast<int8_t>(i));
      return SQL_SUCCESS;
    default:
      return conversion_error(diag, "HY003", "Program type out of range");
  }
  return conversion_error(diag, "22003", "Numeric value out of range");
}

// Fills in the SQL type, size, digits and name the application sees for a column, from its
// PostgreSQL type and type modifier. Lengths in a modifier are stored with 4 added, so a
// VARCHAR(20) has 24, and a value below 4 means that none was declared.
void describe_pg_type(ColumnDesc& col) {
  int mod = col.typmod;
  col.digits = 0;
  switch (col.type) {
    case kInt2Oid: col.sql_type = SQL_SMALLINT; col.size = 5; col.type_name = "SMALLINT"; break;
    case kBoolOid: col.sql_type = SQL_SMALLINT; col.size = 5; col.type_name = "SMALLINT"; break;
    case kInt4Oid: col.sql_type = SQL_INTEGER; col.size = 10; col.type_name = "INTEGER"; break;
    case kInt8Oid: case kOidOid: col.sql_type = SQL_BIGINT; col.size = 19; col.type_name = "BIGINT"; break;
    case kFloat4Oid: col.sql_type = SQL_REAL; col.size = 7; col.type_name = "REAL"; break;
    case kFloat8Oid: col.sql_type = SQL_DOUBLE; col.size = 15; col.type_name = "DOUBLE"; break;
    case kNumericOid:
      if (mod < 4) {  // no precision and scale: a DECIMAL of any size would cut its fractions
        col.sql_type = SQL_DOUBLE;
        col.size = 15;
        col.type_name = "DOUBLE";
        break;
      }
      col.sql_type = SQL_DECIMAL;
      col.type_name = "DECIMAL";
      // Precision is in the upper 16 bits and scale in the lower. DECIMAL(10,2) has the modifier
      // 655366; less 4 it is 10 * 65536 + 2, giving size 10 and digits 2.
      col.size = static_cast<SQLULEN>(((mod - 4) >> 16) & 0xFFFF);
      col.digits = static_cast<SQLSMALLINT>((mod - 4) & 0xFFFF);
      break;
    case kBpcharOid:
      col.sql_type = SQL_CHAR;
      col.size = mod >= 4 ? static_cast<SQLULEN>(mod - 4) : 1;
      col.type_name = "CHAR";
      break;
    case kVarcharOid:
      col.sql_type = SQL_VARCHAR;
      col.size = mod >= 4 ? static_cast<SQLULEN>(mod - 4) : 32672;
      col.type_name = "VARCHAR";
      break;
    case kNameOid: col.sql_type = SQL_VARCHAR; col.size = 128; col.type_name = "VARCHAR"; break;
    case kTextOid: col.sql_type = SQL_LONGVARCHAR; col.size = 32700; col.type_name = "LONG VARCHAR"; break;
    case kByteaOid: col.sql_type = SQL_BLOB; col.size = 2147483647; col.type_name = "BLOB"; break;
    case kDateOid: col.sql_type = SQL_TYPE_DATE; col.size = 10; col.type_name = "DATE"; break;
    case kTimeOid: col.sql_type = SQL_TYPE_TIME; col.size = 8; col.type_name = "TIME"; break;
    case kTimestampOid: case kTimestampTzOid:
      col.sql_type = SQL_TYPE_TIMESTAMP;
      // The length of "YYYY-MM-DD HH:MM:SS.ffffff", six fraction digits included.
      col.size = 26;
      col.digits = 6;
      col.type_name = "TIMESTAMP";
      break;
    default:  // a type of the database's own (read as text); its name comes from the catalogue
      col.sql_type = SQL_VARCHAR;
      col.size = 32672;
      col.type_name = "VARCHAR";
      break;
  }
}

// Where a row's value lies in a bound array. A non-zero bind_type is the byte size of a whole row
// structure; 0 means that each column has its own array, with a stride of the C type's size or,
// for characters and bytes, the buffer length. Row 2 of a column of 4-byte integers is at +8, and
// with a bind_type of 24 at +48.
void* element_address(const Binding& b, SQLULEN bind_type, SQLULEN row) {
  if (!b.value) return nullptr;
  SQLULEN stride = bind_type ? bind_type
                             : static_cast<SQLULEN>(c_type_size(b.c_type) ? c_type_size(b.c_type) : b.buffer_length);
  return static_cast<char*>(b.value) + row * stride;
}

SQLLEN* indicator_address(const Binding& b, SQLULEN bind_type, SQLULEN row) {
  if (!b.indicator) return nullptr;
  // The row size is in bytes, so the step is made on a char pointer; adding to the SQLLEN pointer
  // would multiply it by the size of an SQLLEN.
  if (bind_type) return reinterpret_cast<SQLLEN*>(reinterpret_cast<char*>(b.indicator) + row * bind_type);
  return b.indicator + row;
}

// Reads one bound parameter into a Cell. Character and binary values are not copied: the Cell
// views the application's buffer. On failure it returns false with a diagnostic added.
bool param_cell(const Binding& b, SQLULEN bind_type, SQLULEN row, Cell& cell, Diagnostics& diag) {
  cell = Cell{};
  // An output-only parameter has no input value, so it goes out as NULL and its buffer is not
  // read.
  if (b.io == SQL_PARAM_OUTPUT) return true;
  SQLLEN* ind = indicator_address(b, bind_type, row);
  if (ind && *ind == SQL_NULL_DATA) return true;
  const char* v = static_cast<const char*>(element_address(b, bind_type, row));
  if (!v) {
    diag.add("HY009", kLayerNative, "Invalid use of null pointer");
    return false;
  }
  SQLSMALLINT c_type = b.c_type == SQL_C_DEFAULT ? default_c_type(b.sql_type) : b.c_type;
  if (c_type == SQL_C_CHAR || c_type == SQL_C_BINARY) {
    size_t len;
    // An explicit length wins. A text without one runs to its NUL, but not past a known buffer
    // length; bytes without an indicator take the whole buffer. The negative indicators left over
    // are refused as data at execution.
    if (ind && *ind >= 0) len = static_cast<size_t>(*ind);
    else if ((!ind || *ind == SQL_NTS) && c_type == SQL_C_CHAR)
      len = b.buffer_length > 0 ? strnlen(v, static_cast<size_t>(b.buffer_length)) : std::strlen(v);
    else if (!ind) len = static_cast<size_t>(std::max<SQLLEN>(b.buffer_length, 0));
    else {
      diag.add("HYC00", kLayerNative, "Data at execution is not supported");
      return false;
    }
    cell.kind = c_type == SQL_C_CHAR ? Cell::Text : Cell::Bytes;
    cell.s = std::string_view(v, len);
  } else {
    switch (c_type) {
      case SQL_C_LONG: case SQL_C_SLONG: { int32_t x; std::memcpy(&x, v, 4); cell.kind = Cell::Int; cell.i = x; break; }
      case SQL_C_ULONG: { uint32_t x; std::memcpy(&x, v, 4); cell.kind = Cell::Int; cell.i = x; break; }
      case SQL_C_SHORT: case SQL_C_SSHORT: { int16_t x; std::memcpy(&x, v, 2); cell.kind = Cell::Int; cell.i = x; break; }
      case SQL_C_USHORT: { uint16_t x; std::memcpy(&x, v, 2); cell.kind = Cell::Int; cell.i = x; break; }
      case SQL_C_SBIGINT: case SQL_C_UBIGINT: { int64_t x; std::memcpy(&x, v, 8); cell.kind = Cell::Int; cell.i = x; break; }
      case SQL_C_TINYINT: case SQL_C_BIT: cell.kind = Cell::Int; cell.i = static_cast<signed char>(*v); break;
      case SQL_C_DOUBLE: std::memcpy(&cell.d, v, 8); cell.kind = Cell::Real; break;
      case SQL_C_FLOAT: { float f; std::memcpy(&f, v, 4); cell.kind = Cell::Real; cell.d = f; break; }
      case SQL_C_DATE: case SQL_C_TYPE_DATE: {
        SQL_DATE_STRUCT x; std::memcpy(&x, v, sizeof x);
        cell.kind = Cell::Date; cell.t.year = x.year; cell.t.month = x.month; cell.t.day = x.day;
        break;
      }
      case SQL_C_TIME: case SQL_C_TYPE_TIME: {
        SQL_TIME_STRUCT x; std::memcpy(&x, v, sizeof x);
        cell.kind = Cell::Time; cell.t.hour = x.hour; cell.t.minute = x.minute; cell.t.second = x.second;
        break;
      }
      case SQL_C_TIMESTAMP: case SQL_C_TYPE_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT x; std::memcpy(&x, v, sizeof x);
        cell.kind = Cell::Timestamp;
        // Nanoseconds become microseconds; anything finer is dropped.
        cell.t = CellTime{x.year, x.month, x.day, x.hour, x.minute, x.second, x.fraction / 1000};
        break;
      }
      default:
        diag.add("HY003", kLayerNative, "Program type out of range");
        return false;
    }
  }
  return true;
}

// Prepares one parameter for the server. Numbers for integer and float types, and characters or
// bytes for bytea, go in binary; the rest goes as text for the server to parse. `out` is reset
// first, so it can be reused from row to row.
bool encode_param(const Binding& b, SQLULEN bind_type, SQLULEN row, Oid server_type, ParamValue& out,
                  Diagnostics& diag) {
  out.null = false;
  out.binary = false;
  out.data.clear();
  Cell cell;
  if (!param_cell(b, bind_type, row, cell, diag)) return false;
  if (cell.kind == Cell::Null) {
    out.null = true;
    return true;
  }
  bool numeric = cell.kind == Cell::Int || cell.kind == Cell::Real;
  switch (server_type) {
    case kInt2Oid: case kInt4Oid: case kInt8Oid:
      if (numeric) {
        int64_t i = cell.kind == Cell::Int ? cell.i : static_cast<int64_t>(cell.d);
        int bytes = server_type == kInt2Oid ? 2 : server_type == kInt4Oid ? 4 : 8;
        // The limits follow the server's type, not the C type bound. A 32-bit 40000 for an int2 is
        // refused with 22003, where put_be would have cut it to its low two bytes.
        int64_t lo = bytes == 2 ? INT16_MIN : bytes == 4 ? INT32_MIN : INT64_MIN;
        int64_t hi = bytes == 2 ? INT16_MAX : bytes == 4 ? INT32_MAX : INT64_MAX;
        if ((cell.kind == Cell::Real && !(std::fabs(cell.d) < 9.2e18)) || i < lo || i > hi) {
          diag.add("22003", -413, "Numeric value out of range");
          return false;
        }
        put_be(out.data, static_cast<uint64_t>(i), bytes);
        out.binary = true;
        return true;
      }
      break;
    case kFloat4Oid: case kFloat8Oid:
      if (numeric) {
        double d = cell.kind == Cell::Int ? static_cast<double>(cell.i) : cell.d;
        if (server_type == kFloat8Oid) {
          uint64_t bits;
          std::memcpy(&bits, &d, 8);
          put_be(out.data, bits, 8);
        } else {
          float f = static_cast<float>(d);
          uint32_t bits;
          std::memcpy(&bits, &f, 4);
          put_be(out.data, bits, 4);
        }
        out.binary = true;
        return true;
      }
      break;
    case kByteaOid:
      // The bytes go over unchanged, NULs included. A bound text is not decoded either: the
      // characters \x41 arrive as four bytes.
      if (cell.kind == Cell::Bytes || cell.kind == Cell::Text) {
        out.data.assign(cell.s);
        out.binary = true;
        return true;
      }
      break;
    default: break;
  }
  if (cell.kind == Cell::Text || cell.kind == Cell::Bytes) {
    // Text values end at a NUL byte, which PostgreSQL's text cannot hold.
    std::string_view s = cell.s;
    // Without a NUL, find gives npos and substr keeps the whole value; "AB" followed by two NULs
    // is sent as "AB".
    out.data.assign(s.substr(0, s.find('\0')));
  } else {
    // Numbers, dates and times take the text the application would see, such as 2024-01-31 for a
    // date bound to a text parameter.
    out.data = cell_text(cell);
  }
  return true;
}

}  // namespace gvbcli
