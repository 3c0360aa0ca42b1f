// The spatial types' functions: input and output, the checking casts between the types, the
// constructors with their chained setters, the observers, and the envelope overlap test.
// Work on C++ objects happens in scopes that end before any PostgreSQL error is raised (an
// error leaves by longjmp and would skip their destructors).
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/server/cli_switch.h"
#include "dari/dari_pg.h"
#include "gse/gse_module.h"
#include "gse/gse_value.h"

extern "C" {
#include "catalog/pg_type.h"
#include "lib/stringinfo.h"
#include "libpq/pqformat.h"
#include "utils/syscache.h"
#include "utils/varlena.h"
}

extern "C" {
PG_MODULE_MAGIC;
}

namespace {

using gse::Field;
using gse::Value;

// The TypeId of a type of ours by its oid, or -1 (cached in the function's memory).
int type_id_of_oid(Oid type) {
  HeapTuple tuple = SearchSysCache1(TYPEOID, ObjectIdGetDatum(type));
  if (!HeapTupleIsValid(tuple)) return -1;
  const int id = gse::type_id_of(NameStr(reinterpret_cast<Form_pg_type>(GETSTRUCT(tuple))->typname));
  ReleaseSysCache(tuple);
  return id;
}

// The TypeId of the function's declared result type, looked up once per call site.
int result_type_id(FunctionCallInfo fcinfo) {
  if (fcinfo->flinfo->fn_extra) return *static_cast<int*>(fcinfo->flinfo->fn_extra);
  int* cached = static_cast<int*>(MemoryContextAlloc(fcinfo->flinfo->fn_mcxt, sizeof(int)));
  *cached = type_id_of_oid(get_fn_expr_rettype(fcinfo->flinfo));
  fcinfo->flinfo->fn_extra = cached;
  return *cached;
}

[[noreturn]] void refuse(const char* why) {
  ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("invalid spatial value: %s", why)));
  pg_unreachable();
}

struct Bytes {
  const unsigned char* data;
  size_t size;
};
Bytes bytes_of(Datum d) {
  struct varlena* v = PG_DETOAST_DATUM_PACKED(d);
  return {reinterpret_cast<const unsigned char*>(VARDATA_ANY(v)), VARSIZE_ANY_EXHDR(v)};
}

Datum to_datum(const std::string& s) {
  bytea* out = static_cast<bytea*>(palloc(s.size() + VARHDRSZ));
  SET_VARSIZE(out, s.size() + VARHDRSZ);
  std::memcpy(VARDATA(out), s.data(), s.size());
  return PointerGetDatum(out);
}

// A value of our own functions (trusted): read, changed by `change`, written back.
template <typename Change>
Datum rewrite(Datum in, Change&& change) {
  const char* why = nullptr;
  Datum out = 0;
  {
    Bytes b = bytes_of(in);
    Value v;
    why = gse::deserialize(b.data, b.size, v, false);
    if (!why) why = change(v);
    if (!why) out = to_datum(gse::serialize(v));
  }
  if (why) refuse(why);
  return out;
}

// A points value with its trailer, as the constructors receive it, into a value of the type.
Datum from_points(Bytes points, int type, const text* anno, bool anno_null) {
  const char* why = nullptr;
  Datum out = 0;
  {
    gse::PointsInfo info;
    why = gse::parse_points(points.data, points.size, info);
    if (!why) {
      Value v;
      v.type = static_cast<uint8_t>(type < 0 ? gse::type_for_entity(info.entity) : type);
      if (!gse::entity_fits(v.type, info.entity)) why = "the points' entity type does not suit the type";
      gse::take_points(v, points.data, info);
      if (!why && !anno_null) {
        const size_t n = VARSIZE_ANY_EXHDR(anno);
        if (n > gse::kMaxAnnoText) why = "the annotation text is longer than 255 bytes";
        v.anno.assign(VARDATA_ANY(anno), n);
        v.flags |= gse::kHasAnno;
      }
      if (!why) out = to_datum(gse::serialize(v));
    }
  }
  if (why) refuse(why);
  return out;
}

// Constructors with a points argument are called with the same bytes for every row of a
// query (the search shape): the last input and its value are kept per call site.
struct ConstructorCache {
  bytea* input = nullptr;
  bool anno_null = true;
  Datum value = 0;
};

Datum construct(FunctionCallInfo fcinfo, int type) {
  if (PG_ARGISNULL(0)) PG_RETURN_NULL();
  bytea* points = PG_GETARG_BYTEA_PP(0);
  const bool anno_null = PG_NARGS() < 2 || PG_ARGISNULL(1);
  if (anno_null) {
    auto* cache = static_cast<ConstructorCache*>(fcinfo->flinfo->fn_extra);
    if (cache && cache->input && VARSIZE_ANY(cache->input) == VARSIZE_ANY(points) &&
        std::memcmp(VARDATA_ANY(cache->input), VARDATA_ANY(points), VARSIZE_ANY_EXHDR(points)) == 0)
      return cache->value;
  }
  Datum value = from_points({reinterpret_cast<const unsigned char*>(VARDATA_ANY(points)), VARSIZE_ANY_EXHDR(points)},
                            type, anno_null ? nullptr : PG_GETARG_TEXT_PP(1), anno_null);
  if (anno_null) {
    MemoryContext old = MemoryContextSwitchTo(fcinfo->flinfo->fn_mcxt);
    auto* cache = static_cast<ConstructorCache*>(fcinfo->flinfo->fn_extra);
    if (!cache) cache = static_cast<ConstructorCache*>(palloc0(sizeof(ConstructorCache)));
    if (cache->input) pfree(cache->input);
    if (cache->value) pfree(DatumGetPointer(cache->value));
    cache->input = static_cast<bytea*>(palloc(VARSIZE_ANY(points)));
    std::memcpy(cache->input, points, VARSIZE_ANY(points));
    const Size n = VARSIZE(DatumGetPointer(value));
    void* copy = palloc(n);
    std::memcpy(copy, DatumGetPointer(value), n);
    cache->value = PointerGetDatum(copy);
    fcinfo->flinfo->fn_extra = cache;
    MemoryContextSwitchTo(old);
  }
  return value;
}

// Reads the fixed fields of a stored value without copying it.
struct Head {
  uint8_t type;
  uint16_t flags, present;
  int16_t entity, geometry_type;
  int32_t srid, numpoints;
};
Head head_of(Bytes b) {
  if (b.size < gse::kHeaderSize) refuse("not a spatial value of this format");
  Head h;
  h.type = b.data[1];
  std::memcpy(&h.flags, b.data + 2, 2);
  std::memcpy(&h.present, b.data + 4, 2);
  std::memcpy(&h.entity, b.data + 6, 2);
  std::memcpy(&h.geometry_type, b.data + 8, 2);
  std::memcpy(&h.srid, b.data + 10, 4);
  std::memcpy(&h.numpoints, b.data + 14, 4);
  return h;
}

// Offset of the annotation (or of the points, when there is none) in a stored value.
size_t after_doubles(const Head& h) { return gse::doubles_end(h.flags, h.present); }

Datum double_field(FunctionCallInfo fcinfo, Field f) {
  Bytes b = bytes_of(PG_GETARG_DATUM(0));
  Head h = head_of(b);
  if (!(h.present & (1u << f))) PG_RETURN_NULL();
  double v;
  std::memcpy(&v, b.data + gse::field_offset(h.flags, h.present, f), 8);
  PG_RETURN_FLOAT8(v);
}

Datum set_double(FunctionCallInfo fcinfo, Field f) {
  if (PG_ARGISNULL(0)) PG_RETURN_NULL();
  const bool null = PG_ARGISNULL(1);
  const double value = null ? 0 : PG_GETARG_FLOAT8(1);
  return rewrite(PG_GETARG_DATUM(0), [&](Value& v) -> const char* {
    if (null) v.clear(f);
    else v.set(f, value);
    return nullptr;
  });
}

// The envelope overlap of two stored values; false when either has no envelope.
bool envelopes_overlap(Datum a, Datum b) {
  double ea[4], eb[4];
  Bytes ba = bytes_of(a), bb = bytes_of(b);
  if (!gse::stored_envelope(ba.data, ba.size, ea) || !gse::stored_envelope(bb.data, bb.size, eb)) return false;
  return ea[0] <= eb[2] && eb[0] <= ea[2] && ea[1] <= eb[3] && eb[1] <= ea[3];
}

// What an input function keeps per call site: a load of many values of one type and one
// reference looks each up once.
struct InputCache {
  int target = -1;  // the TypeId of the function's own result type
  bool srid_known = false;
  int32 srid = 0;  // the last srid found
};

InputCache& input_cache(FunctionCallInfo fcinfo) {
  auto* cache = static_cast<InputCache*>(fcinfo->flinfo->fn_extra);
  if (cache) return *cache;
  const int target = type_id_of_oid(get_func_rettype(fcinfo->flinfo->fn_oid));
  cache = static_cast<InputCache*>(MemoryContextAllocZero(fcinfo->flinfo->fn_mcxt, sizeof(InputCache)));
  cache->target = target;
  fcinfo->flinfo->fn_extra = cache;
  return *cache;
}

// Whether a spatial reference with the srid exists (the last srid found is kept).
bool spatial_reference_exists(InputCache& cache, int32 srid) {
  if (cache.srid_known && cache.srid == srid) return true;
  Oid types[1] = {INT4OID};
  Datum values[1] = {Int32GetDatum(srid)};
  // The system's own statement, also inside the administrator's maintenance switched to an owner.
  static constexpr const char* kFound = "SELECT 1 FROM db2gse.gse_spatial_ref WHERE srid = $1";
  const gvbclisrv::SystemText system(kFound);
  SPI_connect();
  const int rc = SPI_execute_with_args(kFound, 1, types, values, nullptr, true, 1);
  const bool found = rc == SPI_OK_SELECT && SPI_processed > 0;
  SPI_finish();
  if (found) {
    cache.srid_known = true;
    cache.srid = srid;
  }
  return found;
}

// A stored value from outside (text or binary input), checked in full and against the type
// the input function makes (its own result type: the type argument may be 0 or another
// type's), with a srid that a spatial reference has.
Datum checked_input(FunctionCallInfo fcinfo, const unsigned char* data, size_t size) {
  InputCache& cache = input_cache(fcinfo);
  const char* why = nullptr;
  bool has_srid = false;
  int32 srid = 0;
  {
    Value v;
    why = gse::check_stored(data, size, v);
    if (!why && (cache.target < 0 || !gse::is_subtype(v.type, cache.target))) why = "the value is not of the column's type";
    has_srid = (v.flags & gse::kHasSrid) != 0;
    srid = v.srid;
  }
  if (why) refuse(why);
  if (has_srid && !spatial_reference_exists(cache, srid))
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("invalid spatial value: no spatial reference system has the srid %d", srid)));
  bytea* out = static_cast<bytea*>(palloc(size + VARHDRSZ));
  SET_VARSIZE(out, size + VARHDRSZ);
  std::memcpy(VARDATA(out), data, size);
  return PointerGetDatum(out);
}

}  // namespace

extern "C" {

// ---- input and output: text is "\x" and the hex digits of the stored form.

GSE_FUNCTION(gse_in) {
  const char* text = PG_GETARG_CSTRING(0);
  const size_t n = std::strlen(text);
  if (n < 2 || text[0] != '\\' || text[1] != 'x' || n % 2 != 0) refuse("text form must be \\x and hex digits");
  const size_t size = (n - 2) / 2;
  unsigned char* data = static_cast<unsigned char*>(palloc(size + 1));
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < size; ++i) {
    const int hi = hex(text[2 + 2 * i]), lo = hex(text[3 + 2 * i]);
    if (hi < 0 || lo < 0) refuse("text form must be \\x and hex digits");
    data[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return checked_input(fcinfo, data, size);
}

GSE_FUNCTION(gse_out) {
  Bytes b = bytes_of(PG_GETARG_DATUM(0));
  static const char digits[] = "0123456789abcdef";
  char* out = static_cast<char*>(palloc(b.size * 2 + 3));
  out[0] = '\\';
  out[1] = 'x';
  for (size_t i = 0; i < b.size; ++i) {
    out[2 + 2 * i] = digits[b.data[i] >> 4];
    out[3 + 2 * i] = digits[b.data[i] & 15];
  }
  out[2 + 2 * b.size] = '\0';
  PG_RETURN_CSTRING(out);
}

GSE_FUNCTION(gse_recv) {
  StringInfo buf = reinterpret_cast<StringInfo>(PG_GETARG_POINTER(0));
  const size_t size = static_cast<size_t>(buf->len - buf->cursor);
  const unsigned char* data = reinterpret_cast<const unsigned char*>(buf->data + buf->cursor);
  Datum d = checked_input(fcinfo, data, size);
  buf->cursor = buf->len;
  return d;
}

GSE_FUNCTION(gse_send) {
  Bytes b = bytes_of(PG_GETARG_DATUM(0));
  bytea* out = static_cast<bytea*>(palloc(b.size + VARHDRSZ));
  SET_VARSIZE(out, b.size + VARHDRSZ);
  std::memcpy(VARDATA(out), b.data, b.size);
  PG_RETURN_BYTEA_P(out);
}

// A cast to one of the types (or TREAT): the value passes when its declared type is the
// target or one of its subtypes.
GSE_FUNCTION(gse_cast_check) {
  Bytes b = bytes_of(PG_GETARG_DATUM(0));
  const Head h = head_of(b);
  const int target = result_type_id(fcinfo);
  if (target >= 0 && !gse::is_subtype(h.type, target)) {
    ereport(ERROR, (errcode(ERRCODE_CANNOT_COERCE),
                    errmsg("a value of type %s is not a value of type %s", gse::kTypeNames[h.type < gse::kTypeCount ? h.type : 0],
                           gse::kTypeNames[target])));
  }
  PG_RETURN_DATUM(PG_GETARG_DATUM(0));
}

// ---- constructors

// ST_Point() and the other empty constructors: a value of the result type without points.
GSE_FUNCTION(gse_empty) {
  const int type = result_type_id(fcinfo);
  Datum out;
  {
    Value v;
    v.type = static_cast<uint8_t>(type < 0 ? gse::kGeometry : type);
    out = to_datum(gse::serialize(v));
  }
  return out;
}

GSE_FUNCTION(gse_point_from_gvb) { return construct(fcinfo, gse::kPoint); }
GSE_FUNCTION(gse_line_from_gvb) { return construct(fcinfo, gse::kLineString); }
GSE_FUNCTION(gse_poly_from_gvb) { return construct(fcinfo, gse::kPolygon); }
GSE_FUNCTION(gse_geometry_from_gvb) { return construct(fcinfo, -1); }
GSE_FUNCTION(gse_multipoint_from_gvb) { return construct(fcinfo, gse::kMultiPoint); }
GSE_FUNCTION(gse_multiline_from_gvb) { return construct(fcinfo, gse::kMultiLineString); }
GSE_FUNCTION(gse_multipoly_from_gvb) { return construct(fcinfo, gse::kMultiPolygon); }

// ---- setters: (value, new field value) -> the value with the field set; a NULL field value
// clears the field, a NULL value stays NULL.

GSE_FUNCTION(gse_set_points) {
  if (PG_ARGISNULL(0)) PG_RETURN_NULL();
  if (PG_ARGISNULL(1)) {
    return rewrite(PG_GETARG_DATUM(0), [](Value& v) -> const char* {
      v.points.clear();
      v.flags &= static_cast<uint16_t>(~gse::kHasPoints);
      v.entity = 0;
      return nullptr;
    });
  }
  Bytes p = bytes_of(PG_GETARG_DATUM(1));
  return rewrite(PG_GETARG_DATUM(0), [&](Value& v) -> const char* {
    gse::PointsInfo info;
    if (const char* why = gse::parse_points(p.data, p.size, info)) return why;
    if (!gse::entity_fits(v.type, info.entity)) return "the points' entity type does not suit the type";
    gse::take_points(v, p.data, info);
    return nullptr;
  });
}

GSE_FUNCTION(gse_set_anno_text) {
  if (PG_ARGISNULL(0)) PG_RETURN_NULL();
  const bool null = PG_ARGISNULL(1);
  const text* t = null ? nullptr : PG_GETARG_TEXT_PP(1);
  return rewrite(PG_GETARG_DATUM(0), [&](Value& v) -> const char* {
    if (null) {
      v.anno.clear();
      v.flags &= static_cast<uint16_t>(~gse::kHasAnno);
      return nullptr;
    }
    const size_t n = VARSIZE_ANY_EXHDR(t);
    if (n > gse::kMaxAnnoText) return "the annotation text is longer than 255 bytes";
    v.anno.assign(VARDATA_ANY(t), n);
    v.flags |= gse::kHasAnno;
    return nullptr;
  });
}

GSE_FUNCTION(gse_set_srid) {
  if (PG_ARGISNULL(0)) PG_RETURN_NULL();
  const bool null = PG_ARGISNULL(1);
  const int32 srid = null ? 0 : PG_GETARG_INT32(1);
  return rewrite(PG_GETARG_DATUM(0), [&](Value& v) -> const char* {
    v.srid = srid;
    if (null) v.flags &= static_cast<uint16_t>(~gse::kHasSrid);
    else v.flags |= gse::kHasSrid;
    return nullptr;
  });
}

GSE_FUNCTION(gse_set_numpoints) {
  if (PG_ARGISNULL(0)) PG_RETURN_NULL();
  const bool null = PG_ARGISNULL(1);
  const int32 count = null ? 0 : PG_GETARG_INT32(1);
  return rewrite(PG_GETARG_DATUM(0), [&](Value& v) -> const char* {
    if (v.flags & gse::kHasPoints) {  // the points' own count stands; another is a fault
      return null || count == v.numpoints ? nullptr : "the point count differs from the points'";
    }
    v.numpoints = count;
    if (null) v.flags &= static_cast<uint16_t>(~gse::kHasNumPoints);
    else v.flags |= gse::kHasNumPoints;
    return nullptr;
  });
}

GSE_FUNCTION(gse_set_geometry_type) {
  if (PG_ARGISNULL(0)) PG_RETURN_NULL();
  const bool null = PG_ARGISNULL(1);
  const int16 code = null ? 0 : PG_GETARG_INT16(1);
  return rewrite(PG_GETARG_DATUM(0), [&](Value& v) -> const char* {
    if (null) {
      if (!(v.flags & gse::kHasPoints)) v.flags &= static_cast<uint16_t>(~gse::kHasGeometryType);
      return nullptr;
    }
    if (code < 4 || code > 27) return "the geometry type code lies outside 4 to 27";
    v.geometry_type = code;
    v.flags |= gse::kHasGeometryType;
    return nullptr;
  });
}

#define GSE_DOUBLE_FIELD(name, field)                                         \
  GSE_FUNCTION(gse_##name) { return double_field(fcinfo, gse::field); }       \
  GSE_FUNCTION(gse_set_##name) { return set_double(fcinfo, gse::field); }
GSE_DOUBLE_FIELD(xmin, kXmin)
GSE_DOUBLE_FIELD(ymin, kYmin)
GSE_DOUBLE_FIELD(xmax, kXmax)
GSE_DOUBLE_FIELD(ymax, kYmax)
GSE_DOUBLE_FIELD(zmin, kZmin)
GSE_DOUBLE_FIELD(zmax, kZmax)
GSE_DOUBLE_FIELD(mmin, kMmin)
GSE_DOUBLE_FIELD(mmax, kMmax)
GSE_DOUBLE_FIELD(area, kArea)
GSE_DOUBLE_FIELD(length, kLength)

// ---- observers

// ..Points: the head and the compressed feature, as the constructor received them less the
// trailer.
GSE_FUNCTION(gse_points) {
  Bytes b = bytes_of(PG_GETARG_DATUM(0));
  const Head h = head_of(b);
  if (!(h.flags & gse::kHasPoints)) PG_RETURN_NULL();
  size_t at = after_doubles(h);
  if (h.flags & gse::kHasAnno) {
    uint16_t n;
    std::memcpy(&n, b.data + at, 2);
    at += 2 + n;
  }
  const size_t size = b.size - at;
  bytea* out = static_cast<bytea*>(palloc(size + VARHDRSZ));
  SET_VARSIZE(out, size + VARHDRSZ);
  std::memcpy(VARDATA(out), b.data + at, size);
  PG_RETURN_BYTEA_P(out);
}

GSE_FUNCTION(gse_anno_text) {
  Bytes b = bytes_of(PG_GETARG_DATUM(0));
  const Head h = head_of(b);
  if (!(h.flags & gse::kHasAnno)) PG_RETURN_NULL();
  const size_t at = after_doubles(h);
  uint16_t n;
  std::memcpy(&n, b.data + at, 2);
  PG_RETURN_TEXT_P(cstring_to_text_with_len(reinterpret_cast<const char*>(b.data + at + 2), n));
}

GSE_FUNCTION(gse_srid) {
  const Head h = head_of(bytes_of(PG_GETARG_DATUM(0)));
  if (!(h.flags & gse::kHasSrid)) PG_RETURN_NULL();
  PG_RETURN_INT32(h.srid);
}

GSE_FUNCTION(gse_numpoints) {
  const Head h = head_of(bytes_of(PG_GETARG_DATUM(0)));
  if (!(h.flags & gse::kHasNumPoints)) PG_RETURN_NULL();
  PG_RETURN_INT32(h.numpoints);
}

GSE_FUNCTION(gse_geometry_type) {
  const Head h = head_of(bytes_of(PG_GETARG_DATUM(0)));
  if (!(h.flags & gse::kHasGeometryType)) PG_RETURN_NULL();
  PG_RETURN_INT16(h.geometry_type);
}

// GvbEntity: the entity code of the points (0 nil, 1 point, 2 simple line, 4 line, 8 area,
// plus 256 multipart); 0 for a value without points.
GSE_FUNCTION(gse_entity) {
  const Head h = head_of(bytes_of(PG_GETARG_DATUM(0)));
  PG_RETURN_INT32((h.flags & gse::kHasPoints) ? h.entity : 0);
}

GSE_FUNCTION(gse_envelopes_intersect) {
  PG_RETURN_INT32(envelopes_overlap(PG_GETARG_DATUM(0), PG_GETARG_DATUM(1)) ? 1 : 0);
}

GSE_FUNCTION(gse_overlaps) { PG_RETURN_BOOL(envelopes_overlap(PG_GETARG_DATUM(0), PG_GETARG_DATUM(1))); }

}  // extern "C"

#include "gse/gse_messages.h"

extern "C" {

// db2gse.gse_message(code): the text of a procedure code, for the procedures' OUT text.
GSE_FUNCTION(gse_message) {
  const char* text = gse_message_text(PG_GETARG_INT32(0));
  if (!text) PG_RETURN_NULL();
  PG_RETURN_TEXT_P(cstring_to_text(text));
}

}  // extern "C"

#include "system/gvs_name_check.h"

namespace {

// The longest name the catalogue's name columns hold.
constexpr size_t kLongestCatalogueName = 128;

}  // namespace

extern "C" {

// db2gse.gse_name_ok(name): whether a schema, table or column name may enter the catalogue:
// 1 to 128 characters of the system's name rule (letters, digits, '_', '-', bytes of
// multibyte characters) without "--", so that no quote, blank, parenthesis, comment or ';'
// is stored.
GSE_FUNCTION(gse_name_ok) {
  const text* name = PG_GETARG_TEXT_PP(0);
  const size_t length = VARSIZE_ANY_EXHDR(name);
  if (length == 0 || length > kLongestCatalogueName) PG_RETURN_BOOL(false);
  if (std::string_view(VARDATA_ANY(name), length).find("--") != std::string_view::npos) PG_RETURN_BOOL(false);
  // The name check takes at most 32 characters at a time; its rule is per character.
  char piece[33];
  for (size_t at = 0; at < length; at += 32) {
    const size_t n = length - at < 32 ? length - at : 32;
    std::memcpy(piece, VARDATA_ANY(name) + at, n);
    piece[n] = '\0';
    if (std::strlen(piece) != n || GVS_name_check(piece, 1) != 0) PG_RETURN_BOOL(false);
  }
  PG_RETURN_BOOL(true);
}

// db2gse.gse_calling_role(): who calls the registration procedures: inside the administrator's
// maintenance switched to a table's owner, that owner (the administrator's session lends nobody
// its name); else the session's user. The procedures ask it before they act: inside that switch
// they answer only the switch's own statements.
GSE_FUNCTION(gse_calling_role) {
  gvbclisrv::check_routine_call("db2gse.gse_calling_role()");
  PG_RETURN_OID(gvbclisrv::published_calling_role());
}

// db2gse.gse_column_holds_values(table, column): whether a row of the table holds a value in
// the column. Called by the registration, which runs as the catalogue's owner; the table is
// read with the rights of the session's user, who must be able to read it anyway.
GSE_FUNCTION(gse_column_holds_values) {
  const Oid table = PG_GETARG_OID(0);
  char* column = text_to_cstring(PG_GETARG_TEXT_PP(1));
  char* schema_name = get_namespace_name(get_rel_namespace(table));
  char* table_name = get_rel_name(table);
  if (!schema_name || !table_name)
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE), errmsg("the table of oid %u does not exist", table)));
  StringInfoData query;
  initStringInfo(&query);
  appendStringInfo(&query, "SELECT EXISTS (SELECT 1 FROM %s WHERE %s IS NOT NULL)",
                   quote_qualified_identifier(schema_name, table_name), quote_identifier(column));
  Oid saved_user = InvalidOid;
  int saved_context = 0;
  GetUserIdAndSecContext(&saved_user, &saved_context);
  if (saved_context & SECURITY_RESTRICTED_OPERATION)
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("a column's values cannot be read within a security-restricted operation")));
  bool holds = false;
  SetUserIdAndSecContext(GetSessionUserId(), saved_context | SECURITY_LOCAL_USERID_CHANGE);
  PG_TRY();
  {
    SPI_connect();
    if (SPI_execute(query.data, true, 1) != SPI_OK_SELECT || SPI_processed != 1)
      ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("the column's values could not be read")));
    bool is_null = true;
    const Datum d = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &is_null);
    holds = !is_null && DatumGetBool(d);
    SPI_finish();
  }
  PG_FINALLY();
  {
    SetUserIdAndSecContext(saved_user, saved_context);
  }
  PG_END_TRY();
  PG_RETURN_BOOL(holds);
}

}  // extern "C"
