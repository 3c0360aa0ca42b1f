// Readable listings for command tools (layer descriptions, column names and definitions, one
// attribute row, one feature with its points), all on standard error; utilities over column
// definitions; and the statistics of one attribute column over the rows a construct selects.
#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "admin/adm_tables_shared.h"
#include "core/clnt_stream_admin.h"
#include "system/ch_dump.h"
#include "system/gvs_filter.h"

namespace {

using namespace gvb_admin;

// The column type code of a shape, the one list_value prints as a feature id in its case 8;
// GVS_get_spatial_column searches for it.
constexpr int32_t kShapeColumn = 8;
// The most bytes of a blob that are printed, so a listing line holds at most 80 characters of text
// or 160 hexadecimal digits.
constexpr int32_t kBlobShown = 80;

// Each entry pairs one letter with one flag bit. Case matters: 's' is 0x4 while 'S' is 0x8000000.
// No bit may be 0, because GVS_decode_entity_mask takes 0 to mean that the letter was not found.
struct EntityLetter {
  char letter;
  int32_t bit;
};
// The entity letters a layer-flag mask is decoded from.
constexpr EntityLetter kEntityLetters[] = {
    {'n', 0x1},      {'p', 0x2},       {'s', 0x4},       {'l', 0x8},       {'a', 0x10},      {'A', 0x200000},
    {'c', 0x400000}, {'3', 0x10000},   {'+', 0x40000},   {'M', 0x80000},   {'N', 0x800000},  {'B', 0x1000000},
    {'W', 0x2000000}, {'Q', 0x4000000}, {'S', 0x8000000}};

// The listing's own names of the shape types, padded as the feature listing aligns them.
const char* shape_type_name(int32_t type) {
  // The multi-part codes are the single ones plus 256: 264 is 256 + 8, a multi-part area.
  // GVS_list_feature relies on the same layout when it masks the type with 0xff. The returned
  // texts are literals and must not be freed.
  switch (type) {
    case 0: return "Nil         ";
    case 1: return "Point       ";
    case 2: return "Line        ";
    case 4: return "Simple Line ";
    case 8: return "Area        ";
    case 257: return "Multi Point ";
    case 258: return "Multi Line  ";
    case 260: return "Multi Simple Line";
    case 264: return "Multi Area  ";
    default: return "Unknown Type";
  }
}

// Prints the shown and the full size, then the leading bytes as text if every one of them is
// printable or white space, else in hexadecimal. A blob of 200 bytes gives "size [80/200]", its
// first 80 bytes and "...". A null data pointer counts as length 0, whatever the length field
// says.
void list_blob(const GV_BLOB* blob) {
  const int32_t length = blob->data ? blob->length : 0;
  const int32_t shown = length < kBlobShown ? length : kBlobShown;
  std::fprintf(stderr, "size [%ld/%ld]\n", static_cast<long>(shown), static_cast<long>(length));
  if (length <= 0) return;
  bool text = true;
  // Only the bytes to be shown are tested, so what follows the first 80 has no say in the choice.
  // A zero byte belongs to none of these classes and turns the listing to hexadecimal.
  for (int32_t i = 0; i < shown && text; ++i) {
    const int ch = blob->data[i];
    text = std::isalnum(ch) || std::ispunct(ch) || std::isblank(ch) || std::isspace(ch);
  }
  const bool longer = length > kBlobShown;
  if (text) {
    // The precision stops the output after the shown bytes; without it printf would read on for a
    // terminator that the blob need not have.
    std::fprintf(stderr, longer ? "%-*.*s...\n" : "%-*.*s\n", shown, shown, reinterpret_cast<const char*>(blob->data));
    return;
  }
  for (int32_t i = 0; i < shown; ++i) std::fprintf(stderr, "%2.2X", blob->data[i]);
  std::fputs(longer ? "...\n" : "\n", stderr);
}

// Prints one value and ends its line. The column type decides how the untyped pointer is read, so
// the two must belong together: type 1 is read as 16 bits, type 2 as 32, type 3 as a float and
// type 4 as a double. A null pointer gives an empty line.
void list_value(int32_t type, const void* value) {
  if (!value) {
    std::fputs("\n", stderr);
    return;
  }
  switch (type) {
    case 1: std::fprintf(stderr, "%d\n", *static_cast<const int16_t*>(value)); break;
    case 2: std::fprintf(stderr, "%ld\n", static_cast<long>(*static_cast<const int32_t*>(value))); break;
    case 3: std::fprintf(stderr, "%f\n", static_cast<double>(*static_cast<const float*>(value))); break;
    case 4: std::fprintf(stderr, "%lf\n", *static_cast<const double*>(value)); break;
    case 5: std::fprintf(stderr, "%s\n", static_cast<const char*>(value)); break;
    case 6: list_blob(static_cast<const GV_BLOB*>(value)); break;
    case 7: {
      char text[GVS_TIME_TEXT_SIZE];
      std::fprintf(stderr, "%s\n", GVS_format_date(static_cast<const GV_DATE*>(value), text));
      break;
    }
    // A shape is shown by its feature id alone; its points are listed by GVS_list_feature.
    case 8: std::fprintf(stderr, "%ld\n", static_cast<long>(static_cast<const GV_SHAPE*>(value)->fid)); break;
    default: break;
  }
}

// The points of a feature as the listing prints them; false after a failure it has reported.
bool list_points(const GV_SHAPE* shape, int32_t parts, int32_t count, bool three_d, bool measured) {
  // Z and measures each widen the rule by 15 dashes, matching the 15 characters each adds to the
  // heading below.
  const std::string extra = std::string(three_d ? "---------------" : "") + (measured ? "---------------" : "");
  const std::string rule = "------------------------------------------------" + extra + "---------------\n";
  std::fputs(rule.c_str(), stderr);
  std::fprintf(stderr, "Point          X                Y               %s%s2D Distance \n",
               three_d ? "Z              " : "", measured ? "M              " : "");
  std::fputs(rule.c_str(), stderr);
  std::vector<GmPlanePoint> points;
  std::vector<double> z, m;
  std::vector<int32_t> offsets;
  try {
    // At least one element is made even for an empty feature, so that data() hands the shape
    // library a usable address. Each array has its own try block, which lets the message name the
    // one that failed.
    points.resize(count > 0 ? count : 1);
  } catch (const std::bad_alloc&) {
    std::fputs("Error: Fail to allocate points array\n", stderr);
    return false;
  }
  try {
    if (three_d) z.resize(count > 0 ? count : 1);
  } catch (const std::bad_alloc&) {
    std::fputs("Error: Fail to allocate Z coordinates array\n", stderr);
    return false;
  }
  try {
    if (measured) m.resize(count > 0 ? count : 1);
  } catch (const std::bad_alloc&) {
    std::fputs("Error: Fail to allocate measure values array\n", stderr);
    return false;
  }
  try {
    offsets.resize(parts > 0 ? parts : 1);
  } catch (const std::bad_alloc&) {
    std::fputs("Error: Fail to allocate parts offset array\n", stderr);
    return false;
  }
  // Z and measures are requested only where the listing shows them; a null pointer stands for an
  // array that was not allocated. The arrays were sized from the counts the caller read from this
  // same shape, and they must agree with it.
  if (GmShapeGetAllPoints(shape, GM_ROTATION_STORED, offsets.data(), nullptr, points.data(),
                          three_d ? z.data() : nullptr, measured ? m.data() : nullptr) != 0) {
    std::fputs("Fail to get points\n", stderr);
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    std::fprintf(stderr, "%5u  %15.5f  %15.5f", static_cast<unsigned>(i + 1), points[i].x, points[i].y);
    if (three_d) std::fprintf(stderr, "  %15.5f", z[i]);
    if (measured) std::fprintf(stderr, "  %15.5f", m[i]);
    // The first point has no predecessor, so its line ends without a distance.
    if (i == 0) {
      std::fputs("\n", stderr);
      continue;
    }
    // The distance uses x and y alone, even when Z is listed: from (0, 0) to (3, 4) it prints
    // 5.000 whatever the heights are. It is the step from the preceding point, not a running
    // total.
    const double dx = points[i].x - points[i - 1].x, dy = points[i].y - points[i - 1].y;
    std::fprintf(stderr, "  %15.3f\n", std::sqrt(dx * dx + dy * dy));
  }
  std::fputs("\n", stderr);
  return true;
}

}  // namespace

extern "C" {

int GVS_list_layer_info(const GV_LAYERINFO* info) {
  if (!info) return GVB_INVALID_POINTER;
  std::fprintf(stderr, "Layer:                 %ld \n", static_cast<long>(info->layer_id));
  std::fprintf(stderr, "Description:           %s \n", info->description);
  std::fprintf(stderr, "Table Owner:           %s \n", info->owner);
  std::fprintf(stderr, "Table Name:            %s \n", info->table_name);
  std::fprintf(stderr, "Spatial Column Name:   %s \n", info->spatial_column);
  std::fprintf(stderr, "Minimum Shape ID:      %ld \n", static_cast<long>(info->minimum_id));
  char grids[128];
  // Each size is padded to 10 characters with up to 15 significant digits. Three such numbers need
  // at most about 70 characters, well within the buffer.
  std::snprintf(grids, sizeof grids, "%*.*g, %*.*g, %*.*g", 10, 15, info->grid_size1, 10, 15, info->grid_size2, 10, 15,
                info->grid_size3);
  // The padding before the first number is skipped so that it lines up with the other fields;
  // sizes 100, 0 and 0 start with "100," while the later two keep their padding.
  std::fprintf(stderr, "Grid Size 0, 1, 2:     %s \n", grids + std::strspn(grids, " "));
  char letters[GVS_EFLAGS_TEXT_SIZE], created[GVS_TIME_TEXT_SIZE], privileges[GVS_PRIVILEGES_TEXT_SIZE];
  GVS_decode_eflags(info->layer_config, letters);
  GVS_decode_privileges(info->privileges, privileges);
  std::fprintf(stderr, "Entity Type:           %s \n", letters);
  std::fprintf(stderr, "Creation Date:         %s \n", GVS_format_time(info->creation_date, created));
  std::fprintf(stderr, "I/O Mode:              %s \n", (info->layer_config & GVS_EFLAG_LOAD_ONLY) ? "LOAD-ONLY" : "NORMAL");
  std::fprintf(stderr, "Layer Config. Keyword: %s \n", info->config_keyword);
  std::fprintf(stderr, "User Privileges:       %s \n", privileges);
  const GV_ENVELOPE& e = info->extent;
  // A minimum above its maximum on either axis marks a layer without extent. Equal values are not
  // empty: a layer holding a single point still gets its envelope printed. An empty extent is a
  // normal outcome and answers 0.
  if (e.minx > e.maxx || e.miny > e.maxy) {
    std::fputs("Layer Envelope:        <EMPTY>\n", stderr);
    return 0;
  }
  std::fprintf(stderr, "Layer Envelope: \n minx:%15.5f, miny:%15.5f \n maxx:%15.5f, maxy:%15.5f \n", e.minx, e.miny,
               e.maxx, e.maxy);
  return 0;
}

// The index printed is zero-based, as in the array. A null entry is shown as <>, and a count of 0
// or less prints nothing and succeeds even without an array.
int GVS_list_colnames(int16_t count, char** names) {
  if (count > 0 && !names) return GVB_INVALID_POINTER;
  for (int16_t i = 0; i < count; ++i) std::fprintf(stderr, "%2d, <%s> \n", i, names[i] ? names[i] : "");
  return 0;
}

// The count line is written before the definitions are looked at, so it appears even when the call
// answers -1 for a null array. A count of 0 or less ends there with success.
int GVS_list_attr_schema_list(int16_t count, const GV_COLUMN_DEF* definitions) {
  std::fprintf(stderr, "GVB Attribute Columns: %d \n", count);
  if (count <= 0) return 0;
  if (!definitions) return -1;
  std::fputs("Name                                 Type     Width Decimal Places  NULL?  \n", stderr);
  std::fputs("-------------------------------- ----------- ------ -------------- --------\n", stderr);
  for (int16_t i = 0; i < count; ++i) {
    const GV_COLUMN_DEF& d = definitions[i];
    // The widths follow the heading above. The 32 and 11 are minimums: a longer name is printed
    // whole and pushes the rest of its line to the right.
    std::fprintf(stderr, "%-32s %-11s %6ld      %3d       %-8s\n", ColumnName(d).c_str(), GVS_column_type_name(d.column_type),
                 static_cast<long>(d.size), d.decimal_digits, d.nullable ? " " : "NOT NULL");
  }
  return 0;
}

// The three arrays run in parallel, one entry for each column, and each values entry must point to
// data of that column's type.
int GVS_list_attr_data_record(int16_t count, const GV_COLUMN_DEF* definitions, void** values,
                              const int16_t* indicators) {
  if (!values || (count > 0 && !definitions)) return -1;
  for (int16_t i = 0; i < count; ++i) {
    // Only an indicator of exactly 1 means NULL, and the value pointer is then not touched.
    // Without an indicator array every column goes to list_value, which prints an empty line for a
    // null pointer.
    if (indicators && indicators[i] == 1) {
      std::fprintf(stderr, "%-20s= NULL\n", ColumnName(definitions[i]).c_str());
      continue;
    }
    std::fprintf(stderr, "%-20s= ", ColumnName(definitions[i]).c_str());
    list_value(definitions[i].column_type, values[i]);
  }
  return 0;
}

void GVS_list_feature(const GV_SHAPE* shape, const GV_LAYERINFO* info) {
  // Whether Z and measures are listed depends on the layer's flags, not on the shape. Without a
  // layer record both are left out.
  const int32_t flags = info ? info->layer_config : 0;
  const bool three_d = flags & GVS_EFLAG_3D, measured = flags & GVS_EFLAG_MEASURES;
  int32_t parts = 0, subparts = 0, count = 0, type = 0;
  GmPlaneEnvelope extent{};
  // The parts, points, type and extent are fetched before the first line is printed, so a failure
  // here leaves just its message. Later failures, from the Z range on, end a listing that has
  // already begun.
  if (const int rc = GmShapeGetNumParts(shape, &parts, &subparts); rc != 0) {
    std::fprintf(stderr, "Error (%d): Cannot get the number of parts for the feature\n", rc);
    return;
  }
  if (GmShapeGetNumPoints(shape, 0, 0, &count) != 0) {
    std::fputs("Cannot get the number of points for the feature\n", stderr);
    return;
  }
  if (GmShapeGetType(shape, &type) != 0 || GmShapeGetExtent(shape, 0, &extent) != 0) {
    std::fputs("Cannot get the feature type\n", stderr);
    return;
  }
  std::fprintf(stderr, "Feature ID            ........... %-9d\n", shape->fid);
  std::fprintf(stderr, "Feature Entity Type   ........... %s\n", shape_type_name(type));
  std::fprintf(stderr, "Number of Points      ........... %-5d\n", count);
  std::fprintf(stderr, "Feature Envelope MinX ........... %15.5f %s\n", extent.minx, "");
  std::fprintf(stderr, "                 MinY ........... %15.5f %s\n", extent.miny, "");
  std::fprintf(stderr, "                 MaxX ........... %15.5f %s\n", extent.maxx, "");
  std::fprintf(stderr, "                 MaxY ........... %15.5f %s\n", extent.maxy, "");
  double low = 0, high = 0;
  if (three_d) {
    if (GmShapeGetZRange(shape, 0, &low, &high) != 0) {
      std::fputs("Cannot get the Z coordinate value\n", stderr);
      return;
    }
    std::fprintf(stderr, "                 MinZ ........... %15.5f\n", low);
    std::fprintf(stderr, "                 MzxZ ........... %15.5f\n", high);
  }
  if (measured) {
    if (GmShapeGetMRange(shape, 0, &low, &high) != 0) {
      std::fputs("Cannot get the measure value\n", stderr);
      return;
    }
    std::fprintf(stderr, "                 MinM ........... %15.5f\n", low);
    std::fprintf(stderr, "                 MaxM ........... %15.5f\n", high);
  }
  double length = 0, area = 0;
  if (GmShapeGetLength(shape, 0, &length) != 0) {
    std::fputs("Cannot get the length or perimeter\n", stderr);
    return;
  }
  // The low byte drops the multi-part bit: 264 & 0xff is 8 and 258 & 0xff is 2, so multi-part
  // areas and lines are treated like single ones. For points the length is computed but not
  // printed.
  const int32_t kind = type & 0xff;
  if (kind == 8) {
    if (GmShapeGetArea(shape, 0, &area) != 0) {
      std::fputs("Cannot get the area of the feature\n", stderr);
      return;
    }
    std::fprintf(stderr, "Polygon Perimeter     ........... %15.5f %s \n", length, "");
    std::fprintf(stderr, "Polygon Area          ........... %15.5f sq. %s\n", area, "");
  } else if (kind == 2 || kind == 4) {
    std::fprintf(stderr, "Line Length           ........... %15.5f %s \n", length, "");
  }
  list_points(shape, parts, count, three_d, measured);
}

// Copies the name of the first shape column; later ones are ignored. The answer is -1 when there
// is none, and the caller's buffer is then left as it was.
int GVS_get_spatial_column(char* name, int16_t count, const GV_COLUMN_DEF* definitions) {
  if (!definitions || !name) return GVB_INVALID_POINTER;
  for (int16_t i = 0; i < count; ++i) {
    if (definitions[i].column_type != kShapeColumn) continue;
    // The length is bounded by the field, so a name that fills it without a terminator is not read
    // past its end. The caller's buffer must be able to hold as many bytes as the field.
    std::memcpy(name, definitions[i].name, strnlen(definitions[i].name, sizeof definitions[i].name - 1));
    name[strnlen(definitions[i].name, sizeof definitions[i].name - 1)] = '\0';
    return 0;
  }
  return -1;
}

// Returns the zero-based index of the first column whose whole name matches without regard to
// case. The -1 for an unknown name is also the answer to a null or empty argument, so a caller
// cannot tell these apart.
int GVS_get_coldefs_id(const char* name, int16_t count, const GV_COLUMN_DEF* definitions) {
  if (!name || !*name || !definitions) return -1;
  for (int16_t i = 0; i < count; ++i)
    if (strcasecmp(ColumnName(definitions[i]).c_str(), name) == 0) return i;
  return -1;
}

int GVS_alloc_colnames(int16_t count, int16_t width, char*** names) {
  if (count <= 0 || width <= 0) return GVB_INVALID_PARAM_VALUE;
  if (!names) return GVB_INVALID_POINTER;
  // The caller's pointer must be null or come from an earlier allocation, as an uninitialised one
  // would be passed to free. The former array is gone even if the new allocation fails; the
  // pointer is then null. A refused count or width is caught earlier and leaves it alone.
  std::free(*names);
  *names = nullptr;
  return GVS_allocate_string_array(names, count, width) == 0 ? 0 : GVB_CLIENT_NO_MEMORY;
}

// Writes each qualified name into names[i], which must already point to a buffer, for instance one
// from GVS_alloc_colnames. The first failure stops the loop and is returned; names before it stay
// written.
int GVS_make_qualified_colnames(GV_CONNECTION* connection, const char* database, const char* owner,
                                const char* table, int16_t count, const GV_COLUMN_DEF* definitions, char** names) {
  if (count <= 0) return GVB_INVALID_PARAM_VALUE;
  if (!definitions || !names) return GVB_INVALID_POINTER;
  for (int16_t i = 0; i < count; ++i)
    if (const int rc = GV_table_make_qualified_name(connection, database, owner, table,
                                                   ColumnName(definitions[i]).c_str(), names[i]);
        rc != 0)
      return rc;
  return 0;
}

// Combines the bits of the letters: "sl+" gives 0x4 | 0x8 | 0x40000, which is 0x4000C. Order and
// repeats make no difference. Null and empty text give 0.
int32_t GVS_decode_entity_mask(const char* letters) {
  if (!letters) return 0;
  int32_t mask = 0;
  for (const char* p = letters; *p; ++p) {
    int32_t bit = 0;
    for (const EntityLetter& e : kEntityLetters)
      if (e.letter == *p) bit = e.bit;
    // One unknown letter voids the whole mask, so "slx" answers 0 rather than the bits of "sl".
    if (bit == 0) return 0;
    mask |= bit;
  }
  return mask;
}

// The arguments are checked here first, and nothing is sent if one is refused. The result pointer
// is cleared before the other checks, so a refused request leaves it null. A result that arrives
// belongs to the caller, who releases it with GV_table_free_stats.
int GV_table_calculate_stats(GV_CONNECTION* connection, const char* column, int32_t mask,
                             const GV_SQL_CONSTRUCT* construct, int32_t max_distinct, GV_TABLE_STATS** stats) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  if (!stats) return GVS_connection_return(connection, GVB_INVALID_POINTER);
  *stats = nullptr;
  if (!column || !construct || !construct->tables) rc = GVB_INVALID_POINTER;
  if (rc == 0) rc = check_stats_request(column, mask, max_distinct);
  if (rc == 0) rc = check_construct_tables(construct);
  if (rc == 0)
    rc = send_request(connection, CH_CMD_AttributeStats, [&] {
      // The order of the writes is the layout of the request: column, mask, construct, limit. The
      // chain stops at the first write that fails.
      return put_dynamic(connection, column) && put_long(connection, mask) &&
             CH_write_construct(connection->channel, construct) == 0 && put_long(connection, max_distinct);
    });
  if (rc == 0) rc = read_stats_answer(connection, mask, max_distinct, stats);
  return GVS_connection_return(connection, rc);
}

// Releases from the inside out, since each pointer is read from the block freed after it. Null is
// accepted, and so are statistics without a distinct list.
void GV_table_free_stats(GV_TABLE_STATS* stats) {
  if (!stats) return;
  if (GV_DISTINCT_STATS* list = stats->distinct) {
    // Only the first entry's text is freed: the strings of a list are taken to share one block
    // that starts there. Code that fills such a list must allocate them that way, not one by one.
    if (list->column_type == GV_COLUMN_STRING && list->count > 0 && list->entries) std::free(list->entries[0].value.text);
    std::free(list->entries);
    std::free(list);
  }
  std::free(stats);
}

}  // extern "C"
