/*
 * Renders database records as labelled text on a stdio stream, and turns flags, types, dates and
 * byte blocks into short texts for those dumps or for callers. A print function typically builds a
 * Dump from the stream and indent, walks its records and writes one labelled line per field,
 * passing the deeper indent to nested dumps such as envelopes and coordinate references. The text
 * functions write into caller buffers whose sizes are fixed constants. Nothing is kept between
 * calls, a null stream produces no output, and problems with a shape are reported as text in the
 * dump itself.
 */
#include "system/ch_dump.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "system/anno.h"
#include "system/cfeature.h"
#include "system/gvb_query_records.h"
#include "system/gvb_status.h"

namespace {

// The longest text, in bytes, that GVS_quote_string shows in full; what goes beyond it is replaced
// by three dots.
constexpr size_t quote_limit = 1024;

// Ties one bit of the entity flags to the letter that stands for it, for use in both directions.
struct EflagLetter {
  int32_t flag;
  char letter;
};
// Decoding writes the letters in this order, whatever the order of the bits. The normalized flag
// has no entry: encoding accepts N for it separately, and decoding never shows it.
constexpr EflagLetter eflag_letters[] = {
    {GVS_EFLAG_NIL, 'n'},        {GVS_EFLAG_POINT, 'p'},      {GVS_EFLAG_SIMPLE_LINE, 's'}, {GVS_EFLAG_LINE, 'l'},
    {GVS_EFLAG_AREA, 'a'},       {GVS_EFLAG_ANNOTATION, 'A'}, {GVS_EFLAG_CAD, 'c'},         {GVS_EFLAG_3D, '3'},
    {GVS_EFLAG_MULTIPART, '+'},  {GVS_EFLAG_MEASURES, 'M'},
};

// Indexed by the column type number, from GV_SMALLINT at 1 to GV_GEOMETRY at 31. Empty entries
// keep the later names at their numbers, and GVS_column_type_name reports them as UNKNOWN.
const char* const column_type_names[32] = {
    "",          "GV_SMALLINT",    "GV_INTEGER",       "GV_FLOAT",         "GV_DOUBLE",      "GV_STRING",
    "GV_BLOB",   "GV_DATE",        "GV_SHAPE",         "",                 "",               "",
    "",          "",               "",                 "",                 "",               "",
    "",          "",               "GV_POINT",         "GV_CURVE",         "GV_LINESTRING",  "GV_SURFACE",
    "GV_POLYGON", "GV_GEOMETRYCOLLECTION", "GV_MULTISURFACE", "GV_MULTICURVE", "GV_MULTIPOINT", "GV_MULTILINESTRING",
    "GV_MULTIPOLYGON", "GV_GEOMETRY",
};

// Indexed by the search method number, so entries may not be moved. An entry with "or" covers a
// number that goes by more than one name. The slot before SM_IDENTICAL is empty.
const char* const search_method_names[17] = {
    "SM_ENVP", "SM_ENVP_BY_GRID", "SM_CP", "SM_LCROSS", "SM_COMMON", "SM_CP_OR_LCROSS",
    "SM_ET_OR_AI or SM_ET_OR_II", "SM_AI or SM_II", "SM_AI_NO_ET or SM_II_NO_ET", "SM_PC", "SM_SC",
    "SM_PC_NO_ET", "SM_SC_NO_ET", "SM_PIP", "", "SM_IDENTICAL", "SM_CBM",
};

// The buffer has room for the largest double written with six decimals: a sign, 309 digits, the
// point and the decimals come to 317 characters.
std::string format(const char* fmt, double value) {
  char text[512];
  std::snprintf(text, sizeof text, fmt, value);
  return text;
}

// Trailing zeros go, but one digit stays after the decimal point: 1.500000 -> 1.5, 2.0 stays.
std::string trimmed(const char* fmt, double value) {
  std::string text = format(fmt, value);
  const size_t point = text.find('.');
  // Infinity and NaN print without a point and are returned as they are.
  if (point == std::string::npos) return text;
  // The cut stops at point + 2, the length with one decimal left. In 2.000000 the point is at
  // index 1, so three characters stay: 2.0.
  size_t end = text.size();
  while (end > point + 2 && text[end - 1] == '0') --end;
  text.resize(end);
  return text;
}

// Stateful helpers of one dump: the stream, the indent, and texts that live as long as it.
struct Dump {
  // Borrowed from the caller; the dump neither flushes nor closes it.
  FILE* out;
  // Never null, so it can go straight to a %s. It points at the caller's text, which must outlive
  // the dump.
  const char* in;
  // The indent for nested parts, worked out once. Tabs in the caller's indent become spaces here,
  // while the outer lines keep them.
  char deeper[GVS_INDENT_SIZE];
  Dump(FILE* stream, const char* indent) : out(stream), in(indent ? indent : "") {
    GVS_deeper_indent(in, deeper);
  }
  // Character fields are read only up to their size, terminated or not.
  template <size_t N>
  static std::string text(const char (&field)[N]) {
    // strnlen stops at the end of the array, so a field filled to its last byte is read whole and
    // nothing behind it is touched.
    return std::string(field, strnlen(field, N));
  }
  template <size_t N>
  std::string quoted(const char (&field)[N]) const {
    // The field is copied into a terminated string first, because GVS_quote_string looks for a
    // NUL.
    return quote(text(field).c_str());
  }
  // Returns a string of its own, since the text is built in a local buffer that ends with the
  // call.
  std::string quote(const char* text) const {
    char q[GVS_QUOTED_TEXT_SIZE];
    return GVS_quote_string(text, q);
  }
  // Gives an empty string when the time cannot be converted.
  std::string date(int64_t seconds) const {
    char t[GVS_TIME_TEXT_SIZE];
    return GVS_format_time(seconds, t);
  }
  std::string privileges(int32_t bits) const {
    char t[GVS_PRIVILEGES_TEXT_SIZE];
    GVS_decode_privileges(bits, t);
    return t;
  }
};

// The list dumps that leave an empty line between two records.
template <class T, class Each>
void separated(FILE* out, const T* records, int32_t count, Each&& each) {
  // Null records or a count of 0 or less print nothing, so the list dumps need no check of their
  // own.
  for (int32_t i = 0; records && i < count; ++i) {
    // Printed before each record but the first, so no empty line follows the last one.
    if (i > 0) std::fputs("\n", out);
    each(records[i]);
  }
}

// As separated, but with no line between records; null records and counts below 1 are skipped in
// the same way.
template <class T, class Each>
void each_of(const T* records, int32_t count, Each&& each) {
  for (int32_t i = 0; records && i < count; ++i) each(records[i]);
}

// Carries the four bounds of a shape's envelope over to GV_ENVELOPE, so that both types share one
// printer. The braces fill the fields in order: the two minima, then the two maxima.
void print_plane_envelope(FILE* out, double minx, double miny, double maxx, double maxy, const char* indent) {
  const GV_ENVELOPE e{minx, miny, maxx, maxy};
  GVS_print_envelope(out, &e, indent);
}

// Names joined by ", " for the set bits, in table order.
template <size_t N>
std::string joined(const std::pair<int32_t, const char*> (&table)[N], int32_t bits) {
  // Bits without an entry in the table are ignored, so the result is empty both for 0 and for
  // unknown bits alone.
  std::string text;
  for (const auto& [bit, name] : table) {
    if (!(bits & bit)) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// Cuts a text that is too long and terminates it in every case; a null target or a capacity of 0
// leaves memory untouched.
void copy_out(const std::string& text, char* out, size_t capacity) {
  if (!out || capacity == 0) return;
  std::snprintf(out, capacity, "%s", text.c_str());
}

}  // namespace

extern "C" {

// The caller's buffer must hold GVS_EFLAGS_TEXT_SIZE bytes. Point and multipart flags together
// give p+, while flags without a letter are left out.
void GVS_decode_eflags(int32_t flags, char* text) {
  std::string letters;
  for (const EflagLetter& e : eflag_letters)
    if (flags & e.flag) letters += e.letter;
  copy_out(letters, text, GVS_EFLAGS_TEXT_SIZE);
}

// The reverse of GVS_decode_eflags, with N accepted as well. An empty text gives 0.
int GVS_encode_eflags(const char* letters, int32_t* flags) {
  if (!letters || !flags) return GVB_INVALID_POINTER;
  int32_t result = 0;
  for (const char* p = letters; *p; ++p) {
    // N is handled here because the table has no entry for it; any other letter starts at 0, which
    // means unknown until the table supplies a flag.
    int32_t flag = *p == 'N' ? GVS_EFLAG_NORMALIZED : 0;
    for (const EflagLetter& e : eflag_letters)
      if (e.letter == *p) flag = e.flag;
    // One unknown letter fails the whole text, and *flags keeps its old value because the result
    // is stored only at the end.
    if (flag == 0) return GVB_INVALID_PARAM_VALUE;
    // Combining with or makes repeated letters harmless.
    result |= flag;
  }
  *flags = result;
  return 0;
}

// Writes the index type and its parameters as one comma-separated text. With keyword set each
// number carries a name, otherwise its position tells what it is. The text buffer must hold
// GVS_SPIDX_TEXT_SIZE bytes.
void GVS_decode_spatial_index_parameters(int32_t type, double grid0, double grid1, double grid2, int keyword,
                                         char* text) {
  char t[GVS_SPIDX_TEXT_SIZE];
  const size_t n = sizeof t;
  switch (type) {
    case SPIDX_DBTUNE: std::snprintf(t, n, "SPIDX_DBTUNE"); break;
    case SPIDX_NONE: std::snprintf(t, n, "SPIDX_NONE"); break;
    case SPIDX_RTREE: std::snprintf(t, n, "SPIDX_RTREE"); break;
    case SPIDX_FIXED:
      // The 1 and 15 fill the two stars as width and precision in either format. A grid0 of 2
      // gives SPIDX_FIXED,SDO_LEVEL=2 with keyword and SPIDX_FIXED,2 without.
      std::snprintf(t, n, keyword ? "SPIDX_FIXED,SDO_LEVEL=%*.*g" : "SPIDX_FIXED,%*.*g", 1, 15, grid0);
      break;
    case SPIDX_HYBRID:
      std::snprintf(t, n, keyword ? "SPIDX_HYBRID,SDO_LEVEL=%*.*g,SDO_NUMTILES=%*.*g" : "SPIDX_HYBRID,%*.*g,%*.*g", 1,
                    15, grid0, 1, 15, grid1);
      break;
    case SPIDX_GRID: {
      std::string s;
      if (keyword) {
        s = "SPIDX_GRID";
        // The levels are nested: GRID1 appears only after a positive GRID0, and GRID2 only after a
        // positive GRID1. With no positive grid0 the type name stands alone.
        if (grid0 > 0) {
          s += format(",GRID0=%.15g", grid0);
          if (grid1 > 0) {
            s += format(",GRID1=%.15g", grid1);
            if (grid2 > 0) s += format(",GRID2=%.15g", grid2);
          }
        }
      } else {
        // Without names the first number is written even when it is 0. Sizes 100, 0 and 0 give
        // SPIDX_GRID,100.
        s = format("SPIDX_GRID,%.15g", grid0);
        if (grid1 > 0) s += format(",%.15g", grid1);
        if (grid2 > 0) s += format(",%.15g", grid2);
      }
      std::snprintf(t, n, "%s", s.c_str());
      break;
    }
    default: std::snprintf(t, n, "SPIDX_UNKNOWN"); break;
  }
  copy_out(t, text, GVS_SPIDX_TEXT_SIZE);
}

// For example, 6 is 2 + 4 and gives SELECT, UPDATE. A value with none of the four bits, such as 0
// or 1, gives <None>.
void GVS_decode_privileges(int32_t privileges, char* text) {
  static const std::pair<int32_t, const char*> names[] = {{2, "SELECT"}, {4, "UPDATE"}, {8, "INSERT"}, {16, "DELETE"}};
  const std::string s = joined(names, privileges);
  copy_out(s.empty() ? "<None>" : s, text, GVS_PRIVILEGES_TEXT_SIZE);
}

void GVS_decode_storage_type(int32_t flags, char* text) {
  // This bit adds the leading word and also changes the ending of every storage name that follows.
  constexpr int32_t spatial = 0x8000000;
  static const std::pair<int32_t, const char*> kinds[] = {
      {0x1000000, "GVB_Binary"}, {0x10000000, "GVB_LOB"}, {0x800000, "Normalized"}, {0x2000000, "WKB"}, {0x4000000, "SQL"}};
  std::string s = flags & spatial ? "Spatial, " : "";
  // Each name is added with a trailing comma and blank, which the resize below takes off again.
  // 0x9000000 has the spatial bit and 0x1000000, giving Spatial, GVB_Binary_External; 0x1000000
  // alone gives GVB_Binary.
  for (const auto& [bit, name] : kinds)
    if (flags & bit) s += std::string(name) + (flags & spatial ? "_External, " : ", ");
  // The empty case must be taken first, since the other branch shortens the text by two
  // characters.
  if (s.empty()) s = "Unknown";
  else s.resize(s.size() - 2);
  copy_out(s, text, GVS_STORAGE_TEXT_SIZE);
}

// The multipart types are the single ones plus 256, so 264 is 256 + 8, a multi area. Names are
// padded to 12 characters, except for the longer MultiSimpleLine. Combinations that are not listed
// give Unknown Type.
const char* GVS_shape_type_name(int32_t type) {
  switch (type) {
    case 0: return "Nil         ";
    case 1: return "Point       ";
    case 2: return "Line        ";
    case 4: return "Simple Line ";
    case 8: return "Area        ";
    case 257: return "Multi Point ";
    case 258: return "MultiLine   ";
    case 260: return "MultiSimpleLine";
    case 264: return "Multi Area  ";
    default: return "Unknown Type";
  }
}

// Covers both numbers outside the table and its empty slots: 7 gives GV_DATE, 9 and 32 give
// UNKNOWN.
const char* GVS_column_type_name(int32_t type) {
  if (type < 0 || type > 31 || column_type_names[type][0] == '\0') return "UNKNOWN";
  return column_type_names[type];
}

// Returns out, so a call can stand directly among printf arguments. The buffer must hold
// GVS_QUOTED_TEXT_SIZE bytes.
const char* GVS_quote_string(const char* text, char* out) {
  if (!out) return "";
  if (!text) {
    // Written without quotes, so a null pointer can be told from a text that happens to read
    // <null>.
    std::strcpy(out, "<null>");
    return out;
  }
  // Looking one byte past the limit is enough to see that a text is too long, without running
  // through all of it. 1024 bytes appear in full; of 1025 the first 1024 are shown, followed by
  // the dots.
  const size_t n = strnlen(text, quote_limit + 1);
  if (n > quote_limit) std::snprintf(out, GVS_QUOTED_TEXT_SIZE, "\"%.*s...\"", static_cast<int>(quote_limit), text);
  else std::snprintf(out, GVS_QUOTED_TEXT_SIZE, "\"%s\"", text);
  return out;
}

// Shows seconds since the epoch in the local time zone, in the date format of the current locale,
// so the same record can read differently on two machines.
const char* GVS_format_time(int64_t seconds, char* out) {
  if (!out) return "";
  // Emptied first, so that a time localtime_r cannot convert leaves an empty text and not old
  // bytes.
  out[0] = '\0';
  const time_t t = static_cast<time_t>(seconds);
  struct tm local{};
  if (localtime_r(&t, &local)) std::strftime(out, GVS_TIME_TEXT_SIZE, "%c", &local);
  return out;
}

// Formats the fields as they stand, with no time zone conversion. A null date gives an empty text.
const char* GVS_format_date(const GV_DATE* date, char* out) {
  if (!out) return "";
  out[0] = '\0';
  if (!date) return out;
  struct tm t{};
  // The values are taken over unchanged, so they are read by the rules of struct tm: month 0 is
  // January and year 100 is 2000. Nothing is recomputed, so a weekday in the text is the one
  // stored in the date.
  t.tm_sec = date->tm_sec;
  t.tm_min = date->tm_min;
  t.tm_hour = date->tm_hour;
  t.tm_mday = date->tm_mday;
  t.tm_mon = date->tm_mon;
  t.tm_year = date->tm_year;
  t.tm_wday = date->tm_wday;
  t.tm_yday = date->tm_yday;
  t.tm_isdst = date->tm_isdst;
  std::strftime(out, GVS_TIME_TEXT_SIZE, "%c", &t);
  return out;
}

// Gives an indent of blanks two columns wider than the old one. The out buffer must hold
// GVS_INDENT_SIZE bytes.
const char* GVS_deeper_indent(const char* indent, char* out) {
  if (!out) return "";
  int width = 0;
  // A tab counts as 8 columns wherever it stands: a tab and a blank make 9, and the result is 11
  // blanks.
  for (const char* p = indent; p && *p; ++p) width += *p == '\t' ? 8 : 1;
  width += 2;
  // Very deep nesting stops growing here, which leaves the last byte for the terminator.
  if (width >= GVS_INDENT_SIZE) width = GVS_INDENT_SIZE - 1;
  std::memset(out, ' ', static_cast<size_t>(width));
  out[width] = '\0';
  return out;
}

// Pairs the bounds by axis, X on the first line and Y on the second. A null indent counts as none.
void GVS_print_envelope(FILE* out, const GV_ENVELOPE* e, const char* indent) {
  if (!out || !e) return;
  const char* in = indent ? indent : "";
  std::fprintf(out, "%sMinX:%16.5lf, MaxX:%16.5lf\n", in, e->minx, e->maxx);
  std::fprintf(out, "%sMinY:%16.5lf, MaxY:%16.5lf\n", in, e->miny, e->maxy);
}

// The same layout as an envelope line for one axis; the letter completes the labels, so Z gives
// MinZ and MaxZ.
void GVS_print_range(FILE* out, double min, double max, const char* letter, const char* indent) {
  if (!out || !letter) return;
  std::fprintf(out, "%sMin%s:%16.5lf, Max%s:%16.5lf\n", indent ? indent : "", letter, min, letter, max);
}

// Shows at most limit bytes in hex, preceded by the shown and the total count. Null bytes or a
// negative length give a single <null> line; a length of 0 gives empty quotes.
void GVS_print_bytes(FILE* out, const void* bytes, int32_t length, int32_t limit, const char* indent) {
  if (!out) return;
  const char* in = indent ? indent : "";
  if (!bytes || length < 0) {
    std::fprintf(out, "%sBufferInHex:\t<null>\n", in);
    return;
  }
  // A length of 100 with a limit of 40 shows 40 and prints [40/100]. A negative limit shows none,
  // which keeps the loop below from running.
  const int32_t shown = length < limit ? length : (limit < 0 ? 0 : limit);
  std::fprintf(out, "%sBufferInfo:\t[%ld/%ld]\n", in, static_cast<long>(shown), static_cast<long>(length));
  std::fprintf(out, "%sBufferInHex:\t\"", in);
  const auto* b = static_cast<const unsigned char*>(bytes);
  // Two digits per byte, with a leading zero where needed: 10 becomes 0A. The array is unsigned,
  // so high bytes are not sign-extended.
  for (int32_t i = 0; i < shown; ++i) std::fprintf(out, "%2.2X", b[i]);
  std::fputs(shown < length ? "...\"\n" : "\"\n", out);
}

void GVS_print_release(FILE* out, const RELEASE* r, const char* indent) {
  if (!out || !r) return;
  const Dump d(out, indent);
  char desc[GVB_RELEASE_DESC_SIZE + 1];
  // The description may fill its field without a terminator. The precision bounds what is read,
  // and the extra byte of the copy holds the NUL that quoting needs.
  std::snprintf(desc, sizeof desc, "%.*s", GVB_RELEASE_DESC_SIZE, r->desc);
  std::fprintf(out, "%sRelease_Ver:  %d.%d.%d\t%d\n", d.in, r->major, r->minor, r->bug, r->protocol_release);
  std::fprintf(out, "%sDescription:  %s\n", d.in, d.quote(desc).c_str());
}

void GVS_print_layer(FILE* out, const LAYER* layers, int32_t count, const char* indent) {
  if (!out) return;
  const Dump d(out, indent);
  each_of(layers, count, [&](const LAYER& l) {
    char grid[128], flags_text[GVS_EFLAGS_TEXT_SIZE], storage[GVS_STORAGE_TEXT_SIZE];
    // Each size takes at least 10 columns with up to 15 significant digits. Even three of the
    // longest such numbers stay well below 128 characters.
    std::snprintf(grid, sizeof grid, "%*.*g, %*.*g, %*.*g", 10, 15, l.grid_size1, 10, 15, l.grid_size2, 10, 15,
                  l.grid_size3);
    // Drops only the padding in front of the first number, so the value starts right behind its
    // label.
    const char* grid_text = grid + std::strspn(grid, " ");
    // The same configuration word feeds three lines: the entity letters, the storage type, and the
    // load-only mode further down.
    GVS_decode_eflags(l.layer_config, flags_text);
    GVS_decode_storage_type(l.layer_config, storage);
    std::fprintf(out, "%sLayer ID:              %ld\n", d.in, static_cast<long>(l.layer_id));
    std::fprintf(out, "%sDescription:           %s\n", d.in, Dump::text(l.description).c_str());
    std::fprintf(out, "%sDB name:               %s\n", d.in, Dump::text(l.database_name).c_str());
    std::fprintf(out, "%sTable Owner:           %s\n", d.in, Dump::text(l.owner).c_str());
    std::fprintf(out, "%sTable Name:            %s\n", d.in, Dump::text(l.table_name).c_str());
    std::fprintf(out, "%sSpatial Column Name:   %s\n", d.in, Dump::text(l.spatial_column).c_str());
    std::fprintf(out, "%sMinimum Shape ID:      %ld\n", d.in, static_cast<long>(l.minimum_id));
    std::fprintf(out, "%sOptimal Array Size:    %ld\n", d.in, static_cast<long>(l.optimal_array_size));
    std::fprintf(out, "%sGrid Size 0, 1, 2:     %s\n", d.in, grid_text);
    std::fprintf(out, "%sEntity Type:           %s\n", d.in, flags_text);
    std::fprintf(out, "%sStorage Type:          %s\n", d.in, storage);
    std::fprintf(out, "%sCreation Date:         %s\n", d.in, d.date(l.creation_date).c_str());
    std::fprintf(out, "%sI/O Mode:              %s\n", d.in, l.layer_config & GVS_EFLAG_LOAD_ONLY ? "LOAD-ONLY" : "NORMAL");
    std::fprintf(out, "%sLayer Config. Keyword: %s\n", d.in, Dump::text(l.config_keyword).c_str());
    std::fprintf(out, "%sUser Privileges:       %s\n", d.in, d.privileges(l.privileges).c_str());
    // A date of 0 means there are no statistics to report, so the line is left out and not printed
    // as 1970.
    if (l.stats_date) std::fprintf(out, "%sStats Date:            %s\n", d.in, d.date(l.stats_date).c_str());
    std::fprintf(out, "%sLayer Envelope:\n", d.in);
    GVS_print_envelope(out, &l.extent, d.deeper);
    std::fprintf(out, "%sCoordRef:\n", d.in);
    // A layer without a coordinate reference shows just the heading, since a null reference prints
    // nothing.
    GVS_print_coordref(out, l.coordref, d.deeper);
  });
}

// What the reference cannot give shows as <None>; the dump reports no error.
void GVS_print_coordref(FILE* out, const GmCoordRef* r, const char* indent) {
  if (!out || !r) return;
  const Dump d(out, indent);
  double a = 0, b = 0, c = 0;
  // The accessor decides for the whole block: when it fails, all four XY lines show <None>,
  // including the two that come directly from fields.
  if (GmCoordRefGetXY(r, &a, &b, &c) == 0) {
    // XY values have their trailing zeros cut, unlike the Z and measure values below, which keep
    // all their decimals.
    std::fprintf(out, "%sXY False Origin:       %s, %s\n", d.in, trimmed("%.6lf", a).c_str(), trimmed("%.6lf", b).c_str());
    std::fprintf(out, "%sXY System Units:       %s\n", d.in, trimmed("%.6lf", c).c_str());
    std::fprintf(out, "%sXY Half SysUnit:       %s\n", d.in, trimmed("%.9f", r->xyhalfsu).c_str());
    std::fprintf(out, "%sXY Round:              %s\n", d.in, trimmed("%.9f", r->xyround).c_str());
  } else {
    for (const char* label : {"XY False Origin:       ", "XY System Units:       ", "XY Half SysUnit:       ",
                              "XY Round:              "})
      std::fprintf(out, "%s%s<None>\n", d.in, label);
  }
  // Holds what differs between the Z and the measure block, so one loop prints both. Each has its
  // own accessor, and the two derived values are read from the reference beforehand.
  struct Axis {
    int (*get)(const GmCoordRef*, double*, double*);
    const char* labels[4];
    double half, round;
  };
  const Axis axes[] = {
      {GmCoordRefGetZ,
       {"Z  Offset:             ", "Z  Units:              ", "Z  Half SysUnit:       ", "Z  Round:              "},
       r->zhalfsu, r->zround},
      {GmCoordRefGetM,
       {"Measure Offset:        ", "Measure Units:         ", "Measure Half SysUnit:  ", "Measure Round:         "},
       r->mhalfsu, r->mround},
  };
  for (const Axis& axis : axes) {
    // Each axis stands alone: a reference with Z but no measures prints Z numbers and four <None>
    // lines for the measures.
    if (axis.get(r, &a, &b) == 0) {
      std::fprintf(out, "%s%s%.6lf\n", d.in, axis.labels[0], a);
      std::fprintf(out, "%s%s%.6lf\n", d.in, axis.labels[1], b);
      std::fprintf(out, "%s%s%.9f\n", d.in, axis.labels[2], axis.half);
      std::fprintf(out, "%s%s%.9f\n", d.in, axis.labels[3], axis.round);
    } else {
      for (const char* label : axis.labels) std::fprintf(out, "%s%s<None>\n", d.in, label);
    }
  }
  // The results of the two calls are not checked; both numbers start at 0 for that reason.
  int32_t id = 0, srid = 0;
  GmCoordRefGetId(r, &id);
  GmCoordRefGetSrId(r, &srid);
  std::vector<char> description(GM_DESCRIPTION_MAX, '\0');
  // The reference's own text comes first. Only when it is null or empty is a description asked
  // for, and if that fails too, empty quotes are printed.
  const char* system = r->srtext && r->srtext[0] ? r->srtext : nullptr;
  if (!system) {
    if (GmCoordRefGetDescription(r, description.data()) != 0) description[0] = '\0';
    system = description.data();
  }
  std::fprintf(out, "%sCoordinate System ID:  %ld\n", d.in, static_cast<long>(id));
  std::fprintf(out, "%sCoordinate System:     \"%s\"\n", d.in, system);
  std::fprintf(out, "%sSpatial Reference ID:  %ld\n", d.in, static_cast<long>(srid));
}

// Prints the stored form of a feature without decoding its coordinates. GVS_print_shape is the
// counterpart that lists the points.
void GVS_print_compressed_feature(FILE* out, const GmShape* s, const char* indent) {
  if (!out || !s) return;
  const Dump d(out, indent);
  std::fprintf(out, "%sFeature ID:     %ld\n", d.in, static_cast<long>(s->fid));
  std::fprintf(out, "%sNumOfPts:       %ld\n", d.in, static_cast<long>(s->numofpts));
  std::fprintf(out, "%sEntity:         %s\n", d.in, GVS_shape_type_name(s->entity));
  std::fprintf(out, "%sBuffer:\n", d.in);
  // The size is worked out only when there is a buffer; a null one prints as <null>. At most
  // GVS_BYTE_DUMP_LIMIT bytes are shown.
  GVS_print_bytes(out, s->comp_buffer, s->comp_buffer ? GVS_get_compressed_buffer_size(s) : 0, GVS_BYTE_DUMP_LIMIT,
                  d.deeper);
  // Both tests are needed: the pointer must be there to be followed, and the feature must also
  // report an annotation.
  if (s->anno && GVS_comp_feature_has_anno(s)) std::fprintf(out, "%sAnno Text:      %s\n", d.in, d.quoted(s->anno->text).c_str());
}

// Prints a summary, then a table of all points. The shape is not const because it is made the
// active one before it is queried. Most failed queries put a message in the dump and end it there,
// so earlier lines may already be out.
void GVS_print_shape(FILE* out, GmShape* s, const char* indent) {
  if (!out || !s || GmsShapeSetActive(s) != 0) return;
  const Dump d(out, indent);
  const bool is3d = GmShapeIs3D(s) != 0, measured = GmShapeIsMeasured(s) != 0;
  int32_t parts = 0, subparts = 0, points = 0;
  // Parts, subparts and points are counted first because the arrays for the coordinates are sized
  // from them.
  int rc = GmShapeGetNumParts(s, &parts, &subparts);
  if (rc != 0) {
    std::fprintf(out, "Error (%d): Cannot get the number of parts for the feature\n", rc);
    return;
  }
  if (GmShapeGetNumPoints(s, 0, 0, &points) != 0) {
    std::fprintf(out, "Cannot get the number of points for the feature\n");
    return;
  }
  GmPlaneEnvelope extent{};
  if (GmShapeGetExtent(s, 0, &extent) != 0) return;
  std::fprintf(out, "%sFeature Number:        %ld\n", d.in, static_cast<long>(s->fid));
  std::fprintf(out, "%sFeature Entity Type:   %s\n", d.in, GVS_shape_type_name(s->entity));
  std::fprintf(out, "%sNumber of Points:      %ld\n", d.in, static_cast<long>(points));
  std::fprintf(out, "%sFeature Envelope:\n", d.in);
  print_plane_envelope(out, extent.minx, extent.miny, extent.maxx, extent.maxy, d.deeper);
  double lo = 0, hi = 0;
  // Z and measures are optional, and each flag also decides on an array, a column and the width of
  // the rule below.
  if (is3d) {
    if (GmShapeGetZRange(s, 0, &lo, &hi) != 0) {
      std::fprintf(out, "Cannot get the Z coordinate value\n");
      return;
    }
    GVS_print_range(out, lo, hi, "Z", d.deeper);
  }
  if (measured) {
    if (GmShapeGetMRange(s, 0, &lo, &hi) != 0) {
      std::fprintf(out, "Cannot get the measure value\n");
      return;
    }
    GVS_print_range(out, lo, hi, "M", d.deeper);
  }
  double length = 0, area = 0;
  if (GmShapeGetLength(s, 0, &length) != 0) {
    std::fprintf(out, "Cannot get the length or perimeter\n");
    return;
  }
  // Masking off the multipart bit lets single and multi types share a branch: 264 & 255 is 8.
  // Points match neither branch and show no length.
  const int kind = s->entity & 0xFF;
  if (kind == GM_AREA) {
    if (GmShapeGetArea(s, 0, &area) != 0) {
      std::fprintf(out, "Cannot get the area of the feature\n");
      return;
    }
    std::fprintf(out, "%sPolygon Perimeter:     %15.5f\n", d.in, length);
    std::fprintf(out, "%sPolygon Area:          %15.5f\n", d.in, area);
  } else if (kind == GM_LINE || kind == GM_SIMPLE_LINE) {
    std::fprintf(out, "%sLine Length:           %15.5f\n", d.in, length);
  }
  // One element per point, with a negative count treated as none. Dimensions the shape lacks get
  // empty arrays.
  std::vector<GmPlanePoint> xy(static_cast<size_t>(points > 0 ? points : 0));
  std::vector<double> z(is3d ? xy.size() : 0), m(measured ? xy.size() : 0);
  // These receive the part offsets that the call below delivers, but the table does not print
  // them. The extra element means neither array is empty, even with no parts.
  std::vector<int32_t> part_offsets(static_cast<size_t>(parts > 0 ? parts : 0) + 1),
      sub_offsets(static_cast<size_t>(subparts > 0 ? subparts : 0) + 1);
  // A null pointer in place of the Z or measure array tells the call that this dimension is not
  // wanted.
  if (GmShapeGetAllPoints(s, 0, part_offsets.data(), sub_offsets.data(), xy.data(), is3d ? z.data() : nullptr,
                          measured ? m.data() : nullptr) != 0) {
    std::fprintf(out, "Fail to get points\n");
    return;
  }
  // The rule is 63 characters wide, with 15 more for each optional column: 78 with Z, 93 with Z
  // and measures.
  const std::string dashes(48 + (is3d ? 15 : 0) + (measured ? 15 : 0) + 15, '-');
  std::fprintf(out, "%s\n", dashes.c_str());
  std::fprintf(out, "Point          X                Y               %s%s2D Distance \n", is3d ? "Z              " : "",
               measured ? "M              " : "");
  std::fprintf(out, "%s\n", dashes.c_str());
  for (size_t i = 0; i < xy.size(); ++i) {
    std::fprintf(out, "%5u  %15.5f  %15.5f", static_cast<unsigned>(i + 1), xy[i].x, xy[i].y);
    if (is3d) std::fprintf(out, "  %15.5f", z[i]);
    if (measured) std::fprintf(out, "  %15.5f", m[i]);
    // The distance to the point before it, in X and Y only, so the first row has none. From 0,0 to
    // 3,4 it is 5.000, whatever the Z values are.
    if (i > 0) std::fprintf(out, "  %15.3f", std::hypot(xy[i].x - xy[i - 1].x, xy[i].y - xy[i - 1].y));
    std::fputs("\n", out);
  }
  std::fputs("\n", out);
}

// Prints a table with one row per column. Without columns nothing appears, not even the heading.
void GVS_print_column_defs(FILE* out, int32_t count, const column_def* columns, const char* indent) {
  if (!out || !columns || count <= 0) return;
  const Dump d(out, indent);
  const char* const dash = "-------------------------------- ----------- ----- ---- -------- -----";
  std::fprintf(out, "%s%s\n", d.in, "Name                                 Type    Width nDec  NULL?   RowID");
  std::fprintf(out, "%s%s\n", d.in, dash);
  each_of(columns, count, [&](const column_def& c) {
    // 3 gives a blank field, so a question mark marks a value outside 1 to 3.
    const char* rowid = c.rowid_type == 1 ? "GVB " : c.rowid_type == 2 ? "USER" : c.rowid_type == 3 ? "    " : " ? ";
    // The name is both padded and cut to 32 characters. Type names are padded to 11 but not cut,
    // so a longer one such as GV_LINESTRING pushes the rest of its row to the right.
    std::fprintf(out, "%s%-32.32s %-11s%6ld%4d  %8s  %s\n", d.in, c.name, GVS_column_type_name(c.column_type),
                 static_cast<long>(c.size), c.decimal_digits, c.nullable ? "NULL" : "NOT NULL", rowid);
  });
  std::fprintf(out, "%s%s\n", d.in, dash);
}

// A shorter form of the column table, with just type and width, since an input description carries
// no names here.
void GVS_print_input_desc(FILE* out, int32_t count, const GV_INPUT_DESC* entries, const char* indent) {
  if (!out || !entries || count <= 0) return;
  const Dump d(out, indent);
  const char* const dash = "----------- ----- ";
  std::fprintf(out, "%s%s\n", d.in, "   Type    Width ");
  std::fprintf(out, "%s%s\n", d.in, dash);
  each_of(entries, count, [&](const GV_INPUT_DESC& e) {
    std::fprintf(out, "%s %-11s%6ld  \n", d.in, GVS_column_type_name(e.type), static_cast<long>(e.width));
  });
  std::fprintf(out, "%s%s\n", d.in, dash);
}

void GVS_print_filters(FILE* out, const GVS_SEARCH_FILTER* filters, int32_t count, const char* indent) {
  if (!out) return;
  const Dump d(out, indent);
  each_of(filters, count, [&](const GVS_SEARCH_FILTER& f) {
    // Must be settled before the name table is indexed; a method outside it prints as SM_UNKNOWN.
    const bool known = f.method >= 0 && f.method <= SM_CBM;
    std::fprintf(out, "%sTable:        %.*s\n", d.in, GVS_FILTER_TABLE_SIZE, f.table);
    std::fprintf(out, "%sColumn:       %.*s\n", d.in, GVS_FILTER_COLUMN_SIZE, f.column);
    std::fprintf(out, "%sSearchMethod: %s\n", d.in, known ? search_method_names[f.method] : "SM_UNKNOWN");
    // The text between the words is a single blank or NOT, so the line reads Must Pass or
    // MustNOTPass.
    std::fprintf(out, "%sTruth:        Must%sPass\n", d.in, f.truth ? " " : "NOT");
    // The filter type tells which fields are meaningful: a shape, or a feature number with its
    // table. Other types add no lines.
    if (f.filter_type == GV_SHAPE_FILTER) {
      std::fprintf(out, "%sFilterType:   GV_SHAPE_FILTER\n", d.in);
      std::fprintf(out, "%sFilterShape:\n", d.deeper);
      // The dump of the shape is nested one level deeper; its point table and messages start at
      // the margin all the same.
      GVS_print_shape(out, f.shape, d.deeper);
    } else if (f.filter_type == GV_ID_FILTER) {
      std::fprintf(out, "%sFilterType:   GV_ID_FILTER\n", d.in);
      std::fprintf(out, "%sFilterID:     %ld\n", d.deeper, static_cast<long>(f.fid));
      std::fprintf(out, "%sFilterTable:  %.*s\n", d.deeper, GVS_FILTER_TABLE_SIZE, f.id_table);
    }
    // The relation text belongs to this one method and is not looked at for others.
    if (f.method == SM_CBM) {
      std::fprintf(out, "%sCBM Object:   [", d.in);
      // Prints the bytes up to the NUL as numbers, so TF gives [84,70] and an empty text gives [].
      // Going through unsigned char keeps high bytes positive.
      for (const char* p = f.relation_text; p && *p; ++p)
        std::fprintf(out, "%s%d", p == f.relation_text ? "" : ",", static_cast<unsigned char>(*p));
      std::fputs("]\n", out);
    }
  });
}

void GVS_print_si_stats(FILE* out, const S_INDEX_STATS* s, const char* indent) {
  if (!out || !s) return;
  const Dump d(out, indent);
  // The precision is the size of the field, so a name that fills it without a terminator is not
  // read past its end.
  std::fprintf(out, "%sTable:        %.*s\n", d.in, static_cast<int>(sizeof s->table_name), s->table_name);
  std::fprintf(out, "%sColumn:       %.*s\n", d.in, static_cast<int>(sizeof s->spatial_column), s->spatial_column);
  std::fprintf(out, "%snSpIdxGrids:  %ld\n", d.in, static_cast<long>(s->num_levels));
  // Every level is printed, whatever num_levels says, and levels are numbered from 1 in the text.
  for (unsigned level = 0; level < GVB_GRID_LEVELS; ++level) {
    const GV_GRID_STATS& g = s->grid[level];
    std::fprintf(out, "%sLevel:        %1u\n", d.in, level + 1);
    std::fprintf(out, "%sIndexRecords: %ld\n", d.deeper, static_cast<long>(g.index_records));
    std::fprintf(out, "%sFeatures:     %ld\n", d.deeper, static_cast<long>(g.features));
    std::fprintf(out, "%sMax FPG:      %ld\n", d.deeper, static_cast<long>(g.max_features_per_cell));
    std::fprintf(out, "%sGrid Cells:   %ld\n", d.deeper, static_cast<long>(g.grid_cells));
    std::fprintf(out, "%sFeasInside:   %ld\n", d.deeper, static_cast<long>(g.features_in_one_cell));
    // Writes out all eight counters by index, so this line depends on group_counts having at least
    // eight entries.
    std::fprintf(out, "%sGroupCounts:  %6d %6d %6d %6d %6d %6d %6d %6d\n", d.deeper, g.group_counts[0],
                 g.group_counts[1], g.group_counts[2], g.group_counts[3], g.group_counts[4], g.group_counts[5],
                 g.group_counts[6], g.group_counts[7]);
  }
}

void GVS_print_layer_stats(FILE* out, const LAYER_STATS* s, const char* indent) {
  if (!out || !s) return;
  const Dump d(out, indent);
  // Tables of labels and values keep the lines in one place. There are three because the date
  // stands between the first two and the last one holds doubles.
  const struct {
    const char* label;
    int32_t value;
  } counts[] = {{"Layer ID:           ", s->layer_id},      {"# NILs:             ", s->nil_shapes},
                {"# Points:           ", s->points},        {"# MultiPoints:      ", s->multipoints},
                {"# Lines:            ", s->lines},         {"# MultiLines:       ", s->multilines},
                {"# SimpleLines:      ", s->simple_lines},  {"# MultiSimpleLines: ", s->multi_simple_lines},
                {"# Areas:            ", s->areas},         {"# MultiAreas:       ", s->multiareas},
                {"# Total Features:   ", s->total_features}};
  for (const auto& c : counts) std::fprintf(out, "%s%s%d\n", d.in, c.label, c.value);
  std::fprintf(out, "%sLast Modified:      %s\n", d.in, d.date(s->last_modified).c_str());
  const struct {
    const char* label;
    int32_t value;
  } ranges[] = {{"Min FID:            ", s->min_feature_id}, {"Max FID:            ", s->max_feature_id},
                {"Min Points:         ", s->min_points},     {"Max Points:         ", s->max_points}};
  for (const auto& c : ranges) std::fprintf(out, "%s%s%d\n", d.in, c.label, c.value);
  const struct {
    const char* label;
    double value;
  } measures[] = {{"Min Area:           ", s->min_area},   {"Max Area:           ", s->max_area},
                  {"Min Length:         ", s->min_length}, {"Max Length:         ", s->max_length},
                  {"Avg. Points:        ", s->avg_points}, {"Avg. Area:          ", s->avg_area},
                  {"Avg. Length:        ", s->avg_length}};
  // Measures are padded to 15 columns with five decimals, while the counts above are not aligned.
  for (const auto& c : measures) std::fprintf(out, "%s%s%15.5f\n", d.in, c.label, c.value);
  std::fprintf(out, "%sLayer Envelope:\n", d.in);
  GVS_print_envelope(out, &s->extent, d.deeper);
}

void GVS_print_layer_locks(FILE* out, const GV_LAYER_LOCKS* locks, int32_t count, const char* indent) {
  if (!out) return;
  const Dump d(out, indent);
  // Each lock covers an area, so its envelope follows under the deeper indent.
  each_of(locks, count, [&](const GV_LAYER_LOCKS& l) {
    std::fprintf(out, "%sUser Name:  %.*s\n", d.in, static_cast<int>(sizeof l.user_name), l.user_name);
    std::fprintf(out, "%sLock Type:  %ld\n", d.in, static_cast<long>(l.lock_type));
    std::fprintf(out, "%sLock Envelope:\n", d.in);
    GVS_print_envelope(out, &l.area, d.deeper);
  });
}

// A table lock has no area, which leaves two lines per lock. As the lists are not separated, a new
// user name marks the next lock.
void GVS_print_table_locks(FILE* out, const GV_TABLE_LOCK* locks, int32_t count, const char* indent) {
  if (!out) return;
  const Dump d(out, indent);
  each_of(locks, count, [&](const GV_TABLE_LOCK& l) {
    std::fprintf(out, "%sUser Name:  %.*s\n", d.in, static_cast<int>(sizeof l.user_name), l.user_name);
    std::fprintf(out, "%sLock Type:  %ld\n", d.in, static_cast<long>(l.lock_type));
  });
}

void GVS_print_version_locks(FILE* out, const GV_VERSION_LOCK* locks, int32_t count, const char* indent) {
  if (!out) return;
  const Dump d(out, indent);
  each_of(locks, count, [&](const GV_VERSION_LOCK& l) {
    std::fprintf(out, "%sUser Name:  %.*s\n", d.in, static_cast<int>(sizeof l.user_name), l.user_name);
    std::fprintf(out, "%sLock Mode:  %ld\n", d.in, static_cast<long>(l.lock_type));
  });
}

void GVS_print_object_locks(FILE* out, const GV_OBJECT_LOCK* locks, int32_t count, const char* indent) {
  if (!out) return;
  const Dump d(out, indent);
  each_of(locks, count, [&](const GV_OBJECT_LOCK& l) {
    // Three application numbers have names; the number is printed beside the name, so those shown
    // as Other can still be told apart.
    const char* application = l.application_id == 1      ? "User"
                              : l.application_id == 999  ? "OrbGvb Internal"
                              : l.application_id == 1001 ? "Mapvault"
                                                         : "Other";
    std::fprintf(out, "%sServer pid:    %ld\n", d.in, static_cast<long>(l.pid));
    std::fprintf(out, "%sOwner:         %s\n", d.in, Dump::text(l.owner).c_str());
    std::fprintf(out, "%sObject Id:     %ld\n", d.in, static_cast<long>(l.object_id));
    std::fprintf(out, "%sObject Type:   %ld\n", d.in, static_cast<long>(l.object_type));
    std::fprintf(out, "%sApplication:   %s (%ld)\n", d.in, application, static_cast<long>(l.application_id));
    std::fprintf(out, "%sLock Type:     %d\n", d.in, l.lock_mode);
  });
}

// Text fields are quoted here, which makes empty values and trailing blanks visible. An empty line
// separates the records.
void GVS_print_metadata(FILE* out, const METADATA* records, int32_t count, const char* indent) {
  if (!out) return;
  const Dump d(out, indent);
  separated(out, records, count, [&](const METADATA& m) {
    std::fprintf(out, "%sRecord ID:        %d\n", d.in, m.record_id);
    std::fprintf(out, "%sObjectName:       %s\n", d.in, d.quoted(m.object_name).c_str());
    std::fprintf(out, "%sObjectOwner:      %s\n", d.in, d.quoted(m.object_owner).c_str());
    std::fprintf(out, "%sObjectType:       %d\n", d.in, m.object_type);
    std::fprintf(out, "%sClassName:        %s\n", d.in, d.quoted(m.class_name).c_str());
    std::fprintf(out, "%sProperty:         %s\n", d.in, d.quoted(m.property).c_str());
    std::fprintf(out, "%sValue:            %s\n", d.in, d.quoted(m.prop_value).c_str());
    std::fprintf(out, "%sDescription:      %s\n", d.in, d.quoted(m.description).c_str());
    std::fprintf(out, "%sDate modified:    %s\n", d.in, d.date(m.creation_date).c_str());
  });
}

void GVS_print_registrations(FILE* out, const REGISTRATION* records, int32_t count, const char* indent) {
  if (!out) return;
  const Dump d(out, indent);
  separated(out, records, count, [&](const REGISTRATION& r) {
    const int32_t f = r.object_flags;
    // An empty view name means there is no such view; it controls both the list of dependents and
    // the line with the name.
    const bool has_imv = r.imv_view_name[0] != '\0';
    std::fprintf(out, "%sDataBaseName:     %s\n", d.in, d.quoted(r.database_name).c_str());
    std::fprintf(out, "%sOwner:            %s\n", d.in, d.quoted(r.owner).c_str());
    std::fprintf(out, "%sTableName:        %s\n", d.in, d.quoted(r.table_name).c_str());
    std::fprintf(out, "%sRegistration ID:  %d\n", d.in, r.registration_id);
    std::fprintf(out, "%sRowIdColumn:      %s\n", d.in, d.quoted(r.rowid_column).c_str());
    // Bit 1 says that the table has a row id at all, so the type, row lock and minimum id lines
    // depend on it. Bit 2 and bit 0x20 are looked at only inside this branch.
    if (f & 1) {
      std::fprintf(out, "%sRowIdType:        %s \n", d.in, f & 2 ? "GVB Maintained" : "User Maintained");
      std::fprintf(out, "%sRow Lock:         %s \n", d.in, f & 0x20 ? "Enable" : "Not Enable");
      std::fprintf(out, "%sMinimum_ID:       %d\n", d.in, static_cast<int>(r.minimum_id));
    }
    // Collects the dependents from two bits. Flags 4 + 8 with a view name give Layer, Multiversion
    // Table, IMV View; with neither bit set the line says None.
    std::string dependent;
    if (f & 4) dependent = "Layer";
    if (f & 8) {
      if (!dependent.empty()) dependent += ", ";
      dependent += "Multiversion Table";
      if (has_imv) dependent += ", IMV View";
    }
    std::fprintf(out, "%sDependent_Obj:    %s\n", d.in, dependent.empty() ? "None" : dependent.c_str());
    // The view name is shown only together with the multiversion bit, matching the condition under
    // which the list above mentions the view.
    if ((f & 8) && has_imv) std::fprintf(out, "%sIMVViewName:      %s\n", d.in, d.quoted(r.imv_view_name).c_str());
    std::fprintf(out, "%sRegistrationDate: %s\n", d.in, d.date(r.registration_date).c_str());
    std::fprintf(out, "%sPrivileges:       %s\n", d.in, d.privileges(r.privileges).c_str());
    std::fprintf(out, "%sConfigKeyword:    %s\n", d.in, d.quoted(r.config_keyword).c_str());
  });
}

void GVS_print_rastercolumns(FILE* out, const RASTERCOLUMN* records, int32_t count, const char* indent) {
  if (!out) return;
  const Dump d(out, indent);
  separated(out, records, count, [&](const RASTERCOLUMN& r) {
    // The database name travels as all its bytes; only what stands before a NUL is shown.
    char database[sizeof r.database_name + 1];
    // The buffer is one byte larger than the field, so a name that uses all its bytes is still
    // kept whole and terminated.
    std::snprintf(database, sizeof database, "%.*s", static_cast<int>(sizeof r.database_name), r.database_name);
    std::fprintf(out, "%sDataBaseName:     %s\n", d.in, d.quote(database).c_str());
    std::fprintf(out, "%sOwner:            %s\n", d.in, d.quoted(r.owner).c_str());
    std::fprintf(out, "%sTableName:        %s\n", d.in, d.quoted(r.table_name).c_str());
    std::fprintf(out, "%sRasterColumn ID:  %d\n", d.in, r.rastercolumn_id);
    std::fprintf(out, "%sRasterColumnName: %s\n", d.in, d.quoted(r.raster_column).c_str());
    std::fprintf(out, "%sCreation Date:    %s\n", d.in, d.date(r.creation_date).c_str());
    std::fprintf(out, "%sPrivileges:       %s\n", d.in, d.privileges(r.privileges).c_str());
    std::fprintf(out, "%sConfigKeyword:    %s\n", d.in, d.quoted(r.config_keyword).c_str());
  });
}

// Prints the sizes of the band and of its blocks as plain numbers, with the ids of the raster and
// raster column it belongs to.
void GVS_print_rasterbands(FILE* out, const RASTERBAND* records, int32_t count, const char* indent) {
  if (!out) return;
  const Dump d(out, indent);
  separated(out, records, count, [&](const RASTERBAND& b) {
    std::fprintf(out, "%sRasterBand ID:    %d\n", d.in, b.rasterband_id);
    std::fprintf(out, "%sSequenceNumber:   %d\n", d.in, b.band_number);
    std::fprintf(out, "%sBandWidth:        %d\n", d.in, b.band_width);
    std::fprintf(out, "%sBandHeight:       %d\n", d.in, b.band_height);
    std::fprintf(out, "%sBlockWidth:       %d\n", d.in, b.block_width);
    std::fprintf(out, "%sBlockHeight:      %d\n", d.in, b.block_height);
    std::fprintf(out, "%sRaster ID:        %d\n", d.in, b.raster_id);
    std::fprintf(out, "%sRasterColumn ID:  %d\n", d.in, b.rastercolumn_id);
    std::fprintf(out, "%sCreation Date:    %s\n", d.in, d.date(b.creation_date).c_str());
    std::fprintf(out, "%sLast Modified:    %s\n", d.in, d.date(b.last_modified).c_str());
  });
}

// Takes a single record and ends with an empty line, unlike the list dumps, which put one only
// between records.
void GVS_print_raster(FILE* out, const RASTER* r, const char* indent) {
  if (!out || !r) return;
  const Dump d(out, indent);
  std::fprintf(out, "%sRaster ID:        %d\n", d.in, r->raster_id);
  std::fprintf(out, "%sRasterColumn ID:  %d\n", d.in, r->rastercolumn_id);
  std::fprintf(out, "%sDescription:      %s\n", d.in, d.quoted(r->description).c_str());
  std::fputs("\n", out);
}

// The lineage block: a varLONG with the byte count of the ids, then the ids as varLONGs.
void GVS_print_states(FILE* out, const STATE* states, int32_t count, const char* indent) {
  if (!out) return;
  const Dump d(out, indent);
  each_of(states, count, [&](const STATE& s) {
    std::fprintf(out, "%sState ID:       %d\n", d.in, s.state_id);
    std::fprintf(out, "%sOwner:          %.*s\n", d.in, static_cast<int>(sizeof s.owner), s.owner);
    // The closing time doubles as the state flag: 0 means open, and the closing time line is then
    // left out.
    std::fprintf(out, "%sStatus:         %s\n", d.in, s.closing_time ? "Closed" : "Open");
    std::fprintf(out, "%sCreationTime:   %s\n", d.in, d.date(s.creation_time).c_str());
    if (s.closing_time) std::fprintf(out, "%sClosingTime:    %s\n", d.in, d.date(s.closing_time).c_str());
    std::fprintf(out, "%sLineageLength:  %d\n", d.in, s.lineage_length);
    if (!s.lineage) {
      std::fprintf(out, "%sLineage:        <null>\n", d.in);
      // Leaves only the lambda for this state; the loop goes on with the next one.
      return;
    }
    std::fprintf(out, "%sLineage:        ", d.in);
    // lineage_length is a size in bytes, not a number of ids, so the ids are decoded into a vector
    // first and counted from there.
    const std::vector<int32_t> ids = GVS_lineage_id_vector(s.lineage, s.lineage_length);
    // The format without a comma serves the first id, so three ids print as 5, 3, 1 with nothing
    // trailing.
    for (size_t i = 0; i < ids.size(); ++i) std::fprintf(out, i == 0 ? "%d" : ", %d", ids[i]);
    std::fputs("\n", out);
  });
}

void GVS_print_versions(FILE* out, const VERSION* versions, int32_t count, const char* indent) {
  if (!out) return;
  const Dump d(out, indent);
  each_of(versions, count, [&](const VERSION& v) {
    // Public is tested first and wins when both bits are set; a version with neither bit is
    // Private.
    const char* status = v.access & GVB_VERSION_ACCESS_PUBLIC      ? "Public"
                         : v.access & GVB_VERSION_ACCESS_PROTECTED ? "Protected"
                                                                   : "Private";
    std::fprintf(out, "%sName:           %.*s\n", d.in, static_cast<int>(sizeof v.version_name), v.version_name);
    std::fprintf(out, "%sOwner:          %.*s\n", d.in, static_cast<int>(sizeof v.version_owner), v.version_owner);
    std::fprintf(out, "%sVersion ID:     %d\n", d.in, v.version_id);
    std::fprintf(out, "%sStatus:         %s\n", d.in, status);
    std::fprintf(out, "%sState ID:       %d\n", d.in, v.state_id);
    std::fprintf(out, "%sDescription:    %.*s\n", d.in, static_cast<int>(sizeof v.description), v.description);
    std::fprintf(out, "%sParent Name:    %.*s\n", d.in, static_cast<int>(sizeof v.parent_name), v.parent_name);
    std::fprintf(out, "%sParent Owner:   %.*s\n", d.in, static_cast<int>(sizeof v.parent_owner), v.parent_owner);
    std::fprintf(out, "%sParent Version ID:%d\n", d.in, v.parent_version_id);
    std::fprintf(out, "%sCreation Time:  %s\n", d.in, d.date(v.creation_time).c_str());
  });
}

void GVS_print_logfiles(FILE* out, const LOGFILE* logfiles, int32_t count, const char* indent) {
  if (!out) return;
  const Dump d(out, indent);
  each_of(logfiles, count, [&](const LOGFILE& l) {
    std::fprintf(out, "%sLogfile name:          %.*s\n", d.in, static_cast<int>(sizeof l.logfile_name), l.logfile_name);
    std::fprintf(out, "%sLogfile ID:            %ld\n", d.in, static_cast<long>(l.logfile_id));
    // The two flag bits are independent: 5 gives LAYER and PERSISTENT, 0 gives TABLE and
    // TEMPORARY.
    std::fprintf(out, "%sTableOrLayer:          %s\n", d.in, l.flags & 4 ? "LAYER" : "TABLE");
    std::fprintf(out, "%sTable Name:            %.*s\n", d.in, static_cast<int>(sizeof l.target_table), l.target_table);
    std::fprintf(out, "%sSpatial Column:        %.*s\n", d.in, static_cast<int>(sizeof l.target_column), l.target_column);
    std::fprintf(out, "%sPersistence:           %s\n", d.in, l.flags & 1 ? "PERSISTENT" : "TEMPORARY");
    std::fprintf(out, "%sSession ID:            %ld\n", d.in, static_cast<long>(l.session_tag));
  });
}

void GVS_print_spatialrefs(FILE* out, const GV_SPATIALREF* records, int32_t count, const char* indent) {
  if (!out) return;
  const Dump d(out, indent);
  each_of(records, count, [&](const GV_SPATIALREF& s) {
    std::fprintf(out, "%sSpatial Ref ID:        %ld\n", d.in, static_cast<long>(s.srid));
    std::fprintf(out, "%sDescription:           %.*s\n", d.in, static_cast<int>(sizeof s.description), s.description);
    std::fprintf(out, "%sAuthority Name:        %.*s\n", d.in, static_cast<int>(sizeof s.auth_name), s.auth_name);
    std::fprintf(out, "%sAuthority SRID:        %ld\n", d.in, static_cast<long>(s.auth_srid));
    std::fprintf(out, "%sCoordRef:\n", d.in);
    // The nested dump gets the deeper indent. A record without a coordinate reference ends with
    // the bare heading.
    GVS_print_coordref(out, s.coordref, d.deeper);
  });
}

}  // extern "C"
