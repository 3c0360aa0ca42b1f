// The read-only operations: layer descriptions, the listing of one shape and the statistics.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <vector>

#include "layer/layer_command.h"
#include "system/ch_dump.h"
#include "system/gvb_records.h"
#include "system/gvs_filter.h"

namespace gvblayer {
namespace {

// Prints what is known about layers, one shape and the statistics to standard output, and changes
// no stored data. run_output_operation picks one worker by the operation code, and that worker's
// return value, 0 or 1, becomes the result of the run. Describing can load its own layer data, but
// the shape listing and both statistics reports read s.layer as they find it, so the caller must
// have filled it before. The listing also needs s.coordref to create its shape. The layer_config
// bits decide throughout which dimensions are read and which labels are shown.
constexpr int32_t kLoadOnly = 0x100000;
// This bit and the next one in layer_config decide whether z and m values are requested from the
// library and whether their columns are printed.
constexpr int32_t kHasZ = 0x10000;
constexpr int32_t kHasM = 0x80000;

// Every name is padded to twelve characters, so a new one should be too. Codes from 256 up are a
// single type plus 256: 260 is 256 + 4, the multi-part form of Line String.
const char* shape_type_name(int32_t type) {
  switch (type) {
    case 0: return "Nil         ";
    case 1: return "Point       ";
    case 2: return "Spaghetti   ";
    case 4: return "Line String ";
    case 8: return "Area        ";
    case 256: return "Multi Part  ";
    case 257: return "Multi Point ";
    case 258: return "Pasta       ";
    case 260: return "Multi Line  ";
    case 264: return "Multi Area  ";
    default: return "Unknown Type";
  }
}

// The tests run in order and the first match wins, so a layer with several of these bits gets one
// name. With both 0x4000000 and 0x8000000 set, the fourth test fails on purpose and the fifth
// returns the in-line name.
const char* storage_name(int32_t flags) {
  if (flags & 0x1000000) return "GVB";
  if (flags & 0x800000) return "Normalized";
  if (flags & 0x2000000) return "WKB";
  if ((flags & 0x4000000) && !(flags & 0x8000000)) return "Extended SQL Type";
  if (flags & 0x8000000) return "In-Line Spatial Type";
  if (flags & 0x10000000) return "GVB-LOB";
  return "Unknown Storage Type";
}

// Skips a single leading blank in the stored owner. The result points into the layer itself, so it
// must not be used after the layer is freed.
const char* shown_owner(const LAYER* layer) { return layer->owner[0] == ' ' ? layer->owner + 1 : layer->owner; }

// An empty owner in the command means no filter, so no layer differs. Otherwise the comparison
// ignores case and uses the owner without its leading blank.
bool owner_differs(const Command& c, const LAYER* layer) {
  return !c.owner.empty() && strcasecmp(c.owner.c_str(), shown_owner(layer)) != 0;
}

// Both filters, owner and privileges, run before anything is printed, so a skipped layer leaves no
// partial block. The place is the index in the list, and only index 0 gets the blank line on top;
// a single layer is passed as 0.
void print_layer_brief(const LAYER* layer, int32_t place, const Command& c) {
  char privileges[GVS_PRIVILEGES_TEXT_SIZE] = {};
  GVS_decode_privileges(layer->privileges, privileges);
  if (owner_differs(c, layer) || std::strcmp(privileges, "<None>") == 0) return;
  if (place == 0) std::printf("\n");
  if (layer->description[0] != '\0') std::printf("%s\n", layer->description);
  std::printf("----------------------------------------------------------------\n");
  std::printf("Table Owner        : %s\n", shown_owner(layer));
  std::printf("Table Name         : %s\n", layer->table_name);
  std::printf("Spatial Column     : %s\n", layer->spatial_column);
  std::printf("Layer id           : %d\n", layer->layer_id);
  // The labels count from 0 while the fields count from 1, so Size0 shows grid_size1. The two
  // integers fill the stars of the format: a minimum width of 10 and 15 significant digits.
  std::printf("Grid Size0\t   : %*.*g\n", 10, 15, layer->grid_size1);
  std::printf("Grid Size1\t   : %*.*g\n", 10, 15, layer->grid_size2);
  std::printf("Grid Size2\t   : %*.*g\n", 10, 15, layer->grid_size3);
  char letters[GVS_EFLAGS_TEXT_SIZE] = {};
  GVS_decode_eflags(layer->layer_config, letters);
  std::printf("Entities\t   : %s\n", letters);
  std::printf("Layer Type         : %s \n", storage_name(layer->layer_config));
  // Each alternative carries its own line end, because the format has none.
  std::printf("I/O Mode\t   : %s", layer->layer_config & kLoadOnly ? "LOAD\n" : "NORMAL\n");
  std::printf("User Privileges    : %s\n", privileges);
  std::printf("Layer Configuration: %s\n\n\n", layer->config_keyword);
}

// Gathers xy, z, description and SRID from the coordinate reference before the first line is
// printed, so a failure there gives only an error message and no half-written block. The owner
// filter comes first and spares the library calls for layers that are not wanted.
void print_layer_long(LAYER* layer, const Command& c) {
  if (owner_differs(c, layer)) return;
  GV_COORDREF* reference = nullptr;
  if (GV_coordref_create(&reference) != 0) return;
  // Releases the reference on every way out of the function, including the early error returns
  // below. It is declared only after the creation succeeded, so it holds a created reference.
  struct Free {
    GV_COORDREF* r;
    ~Free() { GV_coordref_free(r); }
  } free_reference{reference};
  GV_layerinfo_get_coordref(layer, reference);
  double falsex = 0, falsey = 0, xyunits = 0, zoffset = 0, zunits = 0;
  char system[1024] = {};
  int32_t srid = 0;
  int rc;
  if ((rc = GV_coordref_get_xy(reference, &falsex, &falsey, &xyunits)) != 0)
    return print_api_error(rc, "Cannot get xy false origin and system units");
  // A reference without z values has no z units to read: they show as zero.
  if ((layer->layer_config & kHasZ) && (rc = GV_coordref_get_z(reference, &zoffset, &zunits)) != 0)
    return print_api_error(rc, "Cannot get z false origin and system units");
  // The second call is made only if the first succeeded, so rc holds the code of the one that
  // failed.
  if ((rc = GV_coordref_get_description(reference, system)) != 0 ||
      (rc = GV_coordref_get_srid(reference, &srid)) != 0)
    return print_api_error(rc, "Cannot get coordinate description");
  char privileges[GVS_PRIVILEGES_TEXT_SIZE] = {};
  GVS_decode_privileges(layer->privileges, privileges);
  // A layer on which the user has no privilege is left out silently, as in the brief form.
  if (std::strcmp(privileges, "<None>") == 0) return;
  std::printf("Layer Description ....: ");
  // The second format has no conversion, and printf ignores the surplus argument, so an empty
  // description shows as <None>.
  std::printf(layer->description[0] != '\0' ? "%s\n" : "<None>\n", layer->description);
  std::printf("Table Owner ..........: %s\n", shown_owner(layer));
  std::printf("Table Name ...........: %s\n", layer->table_name);
  std::printf("Spatial Column .......: %s\n", layer->spatial_column);
  std::printf("Layer Id .............: %d\n", layer->layer_id);
  std::printf("SRID .................: %d\n", srid);
  std::printf("Minimum Shape Id .....: %d\n", int32_t(layer->minimum_id));
  std::printf("Offset ...............:\n");
  std::printf("  falsex: %17.6lf\n", falsex);
  std::printf("  falsey: %17.6lf\n", falsey);
  std::printf("System Units .........: %17.6lf\n", xyunits);
  std::printf("Z Offset..............: %17.6lf\n", zoffset);
  std::printf("Z Units ..............: %17.6lf\n", zunits);
  // Unlike z, which shows zeros when absent, a layer without measures shows <None>, and the
  // library is not asked for them.
  if (layer->layer_config & kHasM) {
    double moffset = 0, munits = 0;
    if ((rc = GV_coordref_get_m(reference, &moffset, &munits)) != 0)
      return print_api_error(rc, "Cannot get measurement sysunit");
    std::printf("Measure Offset .......: %17.6lf\n", moffset);
    std::printf("Measure Units ........: %17.6lf\n", munits);
  } else {
    std::printf("Measure Offset .......: <None>\n");
    std::printf("Measure Units ........: <None>\n");
  }
  // The start value differs from the -1 tested below, so the exist line is dropped only when the
  // call stores -1.
  int32_t kind = -5;
  double p1 = 0, p2 = 0, p3 = 0;
  GVS_layerinfo_get_spatial_index(layer, &kind, &p1, &p2, &p3, 0);
  char index[GVS_SPIDX_TEXT_SIZE] = {};
  GVS_decode_spatial_index_parameters(kind, p1, p2, p3, 1, index);
  std::printf("Spatial Index ........: \n");
  std::printf("  parameter:    %s \n", index);
  // The bit has a negative sense: when set, the index does not exist and the line says No.
  if (kind != -1) std::printf("  exist:        %s \n", layer->layer_config & 0x40000000 ? "No" : "Yes");
  // A width of 1 adds no padding, so sizes 100, 0 and 0 print as 100,0,0.
  std::printf("  array form:   %*.*g,%*.*g,%*.*g \n", 1, 15, layer->grid_size1, 1, 15, layer->grid_size2, 1, 15,
              layer->grid_size3);
  const GV_ENVELOPE& e = layer->extent;
  // A minimum above its maximum on either axis marks an empty envelope. Equal values are not
  // empty: a layer holding one point has minx equal to maxx and still prints its coordinates.
  if (e.minx > e.maxx || e.miny > e.maxy) {
    std::printf("Layer Envelope .......: <EMPTY>\n");
  } else {
    std::printf("Layer Envelope .......:\n");
    std::printf("  minx: %15.5f,\t", e.minx);
    std::printf("miny: %15.5f\n", e.miny);
    std::printf("  maxx: %15.5f,\t", e.maxx);
    std::printf("maxy: %15.5f\n", e.maxy);
  }
  char letters[GVS_EFLAGS_TEXT_SIZE] = {};
  GVS_decode_eflags(layer->layer_config, letters);
  std::printf("Entities .............: %s\n", letters);
  std::printf("Layer Type ...........: %s \n", storage_name(layer->layer_config));
  // localtime needs the address of a time_t, hence the local copy. The date appears in local time,
  // and %c follows the current locale.
  const time_t created = layer->creation_date;
  char date[100] = {};
  std::strftime(date, 99, "%c", std::localtime(&created));
  std::printf("Creation Date ........: %s\n", date);
  std::printf("I/O Mode .............: %s", layer->layer_config & kLoadOnly ? "LOAD\n" : "NORMAL\n");
  std::printf("User Privileges ......: %s\n", privileges);
  std::printf("Coordinate System ....: %s\n\n", system);
  std::printf("Layer Configuration ..: %s\n\n\n", layer->config_keyword);
}

// With a table given, one layer is read into s.layer; without one, every layer the library lists
// is printed. The owner and privilege filters apply in both cases, and a layer they hide still
// counts as success, so the result can be 0 with nothing printed.
int describe(Session& s) {
  Command& c = s.command;
  const bool brief = c.operation == kDescribe;
  if (!c.table.empty()) {
    const int rc = GV_layer_get_info(s.connection, c.table.c_str(), c.column.c_str(), s.layer);
    if (rc != 0) {
      print_connection_error(s.connection, rc, "Cannot get Map Layer.");
      return 1;
    }
    if (brief) print_layer_brief(s.layer, 0, c);
    else print_layer_long(s.layer, c);
    return 0;
  }
  GV_LAYERINFO** list = nullptr;
  int32_t count = 0;
  const int rc = GV_layer_get_info_list(s.connection, &list, &count);
  if (rc != 0) {
    print_connection_error(s.connection, rc, "Cannot get Map Layers.");
    return 1;
  }
  // An empty list is reported as a failure with status 1, and the list is still handed back to the
  // library before returning.
  if (count == 0) {
    std::printf("You do not have access to any layers in this database.\n");
    GV_layer_free_info_list(count, list);
    return 1;
  }
  for (int32_t i = 0; i < count; ++i) {
    // The index doubles as the place, which gives the blank line to the first entry of the list
    // alone.
    if (brief) print_layer_brief(list[i], i, c);
    else print_layer_long(list[i], c);
  }
  // The entries belong to the library's list, so this must come after the last use of any of them.
  GV_layer_free_info_list(count, list);
  return 0;
}

// The counts and measures come from a fresh library call, while the layer id and the fallback date
// come from s.layer, which is not loaded here.
int print_layer_statistics(Session& s) {
  Command& c = s.command;
  LAYER_STATS st{};
  const int rc = GV_layer_get_statistics(s.connection, c.table.c_str(), c.column.c_str(), &st);
  if (rc != 0) {
    print_connection_error(s.connection, rc, "Cannot get Map Layer Statistics.");
    return 1;
  }
  std::printf("\nStatistics for Layer %u\n", uint32_t(s.layer->layer_id));
  std::printf("--------------------------------------------------------------\n");
  std::printf("Total Nil Features:\t\t%10u\n", uint32_t(st.nil_shapes));
  std::printf("Total Point Features:\t\t%10u\n", uint32_t(st.points));
  std::printf("Total MultiPoint Features:\t%10u\n", uint32_t(st.multipoints));
  std::printf("Total Line Features:\t\t%10u\n", uint32_t(st.lines));
  std::printf("Total MultiLine Features:\t%10u\n", uint32_t(st.multilines));
  std::printf("Total SimpleLine Features:\t%10u\n", uint32_t(st.simple_lines));
  std::printf("Total MultiSimpleLine Features:\t%10u\n", uint32_t(st.multi_simple_lines));
  std::printf("Total Area Features:\t\t%10u\n", uint32_t(st.areas));
  std::printf("Total MultiArea Features:\t%10u\n", uint32_t(st.multiareas));
  std::printf("\t\t\t\t-----------------------\n");
  std::printf("Total Features:\t\t\t%10u\n\n", uint32_t(st.total_features));
  std::printf("Minimum Feature Number:\t\t%10u\n", uint32_t(st.min_feature_id));
  std::printf("Maximum Feature Number:\t\t%10u\n", uint32_t(st.max_feature_id));
  // A zero modification time means none is recorded, so the creation date stands in for it.
  const time_t modified = st.last_modified != 0 ? st.last_modified : s.layer->creation_date;
  // The text from ctime already ends with a line end, so the one in the format leaves an empty
  // line after the date.
  std::printf("Last Modified:\t\t\t\t%s\n", std::ctime(&modified));
  std::printf("Largest Feature:\t\t%10u Points\n", uint32_t(st.max_points));
  std::printf("Smallest Feature:\t\t%10u Points\n", uint32_t(st.min_points));
  std::printf("Average Feature:\t\t%10.2f Points\n", st.avg_points);
  // The same three length fields serve as line lengths here and as perimeters below. Each block
  // appears only if features of its kind were counted, so a layer of points shows neither.
  if (st.lines || st.multilines || st.simple_lines || st.multi_simple_lines) {
    std::printf("Minimum Line String Length:        %20.6lf\n", st.min_length);
    std::printf("Maximum Line String Length:        %20.6lf\n", st.max_length);
    std::printf("Average Line String Length:        %20.6lf\n", st.avg_length);
  }
  if (st.areas || st.multiareas) {
    std::printf("Minimum Polygon Area:              %20.5lf sq.\n", st.min_area);
    std::printf("Maximum Polygon Area:              %20.5lf sq.\n", st.max_area);
    std::printf("Average Polygon Area:              %20.5lf sq.\n", st.avg_area);
    std::printf("Minimum Polygon Perimeter:         %20.5lf\n", st.min_length);
    std::printf("Maximum Polygon Perimeter:         %20.5lf\n", st.max_length);
    std::printf("Average Polygon Perimeter:         %20.5lf\n", st.avg_length);
  }
  // Without features the extent from the statistics is not used; a freshly initialised envelope is
  // printed instead.
  GV_ENVELOPE e = st.total_features == 0 ? GV_ENVELOPE{} : st.extent;
  std::printf("Layer Envelope:\n");
  std::printf("\t\tminx: %15.5f,\t", e.minx);
  std::printf("miny: %15.5f\n", e.miny);
  std::printf("\t\tmaxx: %15.5f,\t", e.maxx);
  std::printf("maxy: %15.5f\n", e.maxy);
  std::printf("\n");
  return 0;
}

// Prints one table for each grid level in use. Code -64 has a message of its own because it means
// that no such statistics exist, not that the call broke; both cases return 1.
int print_si_statistics(Session& s) {
  Command& c = s.command;
  S_INDEX_STATS st;
  std::memset(&st, 0, sizeof st);
  const int rc = GV_layer_get_si_statistics(s.connection, c.table.c_str(), c.column.c_str(), &st);
  if (rc == -64) {
    std::printf("Spatial Index Statistics are not available.\n");
    return 1;
  }
  if (rc != 0) {
    print_connection_error(s.connection, rc, "Cannot get Map Layer Spatial Index Statistics for the layer");
    return 1;
  }
  std::printf("Layer %u Spatial Index Statistics:\n", uint32_t(s.layer->layer_id));
  const double sizes[3] = {s.layer->grid_size1, s.layer->grid_size2, s.layer->grid_size3};
  for (int level = 0; level < 3; ++level) {
    // The layer's own grid sizes decide which levels are in use. A size of zero skips the level,
    // so the printed numbers can have gaps.
    if (sizes[level] == 0) continue;
    const GV_GRID_STATS& g = st.grid[level];
    // With 300 index records, 200 features, 100 cells and 150 features in one cell, the ratio is
    // 1.50, the average 3.00 and the share inside 75.00. The casts keep the fractions that integer
    // division would drop, and a zero divisor gives 0.
    const double ratio = g.features ? double(g.index_records) / g.features : 0;
    const double average = g.grid_cells ? double(g.index_records) / g.grid_cells : 0;
    const double inside = g.features ? double(g.features_in_one_cell) / g.features * 100 : 0;
    std::printf("Level %1u,   Grid Size %0.*g\n", unsigned(level + 1), 15, sizes[level]);
    std::printf("|-------------------------------------------------------------------|\n");
    // Left alignment in a fixed width keeps the right border in line; a number of more than seven
    // digits pushes it out.
    std::printf("| Grid Records: %-7d                                             |\n", g.index_records);
    std::printf("| Feature Records: %-7d                                          |\n", g.features);
    std::printf("| Grids/Feature Ratio: %5.2f                                        |\n", ratio);
    std::printf("| Avg. Features per Grid: %5.2f                                     |\n", average);
    std::printf("| Max. Features per Grid: %-5d                                     |\n", g.max_features_per_cell);
    std::printf("| %% of Features Wholly Inside 1 Grid: %5.2f                         |\n", inside);
    std::printf("|-------------------------------------------------------------------|\n");
    std::printf("|               Spatial Index Record Count By Group                 |\n");
    std::printf("| Grids:      <=4    >4    >10    >25    >50    >100   >250   >500  |\n");
    std::printf("|---------- ------ ------ ------ ------ ------ ------ ------ ------ |\n");
    const int32_t* n = g.group_counts;
    std::printf("| Features: %6d %6d %6d %6d %6d %6d %6d %6d |\n", n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
    int p[8];
    // With no features the divisor becomes 1, which avoids a division by zero.
    const int32_t divisor = g.features ? g.features : 1;
    // Adding 0.5 before the cut to int rounds to the nearest percent: 2 of 3 features give 66.67 +
    // 0.5, cut to 67. Each group is rounded by itself, so the row need not add up to 100; three
    // groups of 1 in 3 show 33 each.
    for (int i = 0; i < 8; ++i) p[i] = int(double(int32_t(uint32_t(n[i]) * 100u)) / divisor + 0.5);
    std::printf("| %% Total:  %6d%%%6d%%%6d%%%6d%%%6d%%%6d%%%6d%%%6d%%|\n", p[0], p[1], p[2], p[3], p[4], p[5], p[6],
                p[7]);
    std::printf("|-------------------------------------------------------------------|\n\n");
  }
  return 0;
}

// Reads counts, type and extent before printing, then writes the header, the ranges, the measures
// and a table of points. Errors are printed here and not passed back, so the caller's status does
// not change.
void list_layer_shapes(const LAYER* layer, const GV_SHAPE* shape) {
  int32_t parts = 0, subparts = 0, points = 0, type = 0;
  GV_ENVELOPE extent{};
  int rc;
  if ((rc = GV_shape_get_num_parts(shape, &parts, &subparts)) != 0)
    return print_api_error(rc, "Cannot get the number of parts for the feature");
  if ((rc = GV_shape_get_num_points(shape, 0, 0, &points)) != 0)
    return print_api_error(rc, "Cannot get the number of points for the feature");
  if ((rc = GV_shape_get_type(shape, &type)) != 0 || (rc = GV_shape_get_extent(shape, 0, &extent)) != 0)
    return print_api_error(rc, "Cannot get the feature type");
  if (layer->description[0] != '\0')
    std::printf("Map Layer             ........... %u - %s\n", uint32_t(layer->layer_id), layer->description);
  else
    std::printf("Map Layer             ........... %u \n", uint32_t(layer->layer_id));
  std::printf("Feature Entity Type   ........... %s\n", shape_type_name(type));
  std::printf("Number of Points      ........... %-5d\n", points);
  // A shape without points has no envelope, length or table to show, so the listing ends after the
  // count.
  if (points == 0) return;
  std::printf("Feature Envelope MinX ........... %15.5f\n", extent.minx);
  std::printf("                 MinY ........... %15.5f\n", extent.miny);
  std::printf("                 MaxX ........... %15.5f\n", extent.maxx);
  std::printf("                 MaxY ........... %15.5f\n", extent.maxy);
  // The layer, not the shape, decides about z and m. These two flags steer the ranges, the rule,
  // the headings, the buffers passed and the columns, which must all agree.
  const bool has_z = layer->layer_config & kHasZ, has_m = layer->layer_config & kHasM;
  if (has_z) {
    double lo = 0, hi = 0;
    if ((rc = GV_shape_get_Zrange(shape, 0, &lo, &hi)) != 0)
      return print_api_error(rc, "Cannot get the Z coordinate value");
    std::printf("                 MinZ ........... %15.5f\n", lo);
    std::printf("                 MaxZ ........... %15.5f\n", hi);
  }
  if (has_m) {
    double lo = 0, hi = 0;
    if ((rc = GV_shape_get_Mrange(shape, 0, &lo, &hi)) != 0) return print_api_error(rc, "Cannot get the measure value");
    std::printf("                 MinM ........... %15.5f\n", lo);
    std::printf("                 MaxM ........... %15.5f\n", hi);
  }
  double length = 0;
  if ((rc = GV_shape_get_length(shape, 0, &length)) != 0)
    return print_api_error(rc, "Cannot get the length or perimeter");
  // The low byte drops the 256 of multi-part types, so 264 becomes 8 and is treated as an area,
  // and 260 becomes 4, a line. Points, 1 and 257, match neither branch and show no length.
  const int32_t low = type & 0xff;
  if (low == 8) {
    double area = 0;
    if ((rc = GV_shape_get_area(shape, 0, &area)) != 0) return print_api_error(rc, "Cannot get the area of the feature");
    std::printf("Polygon Perimeter     ........... %15.5f\n", length);
    std::printf("Polygon Area          ........... %15.5f\n", area);
  } else if (low == 4 || low == 2) {
    std::printf("Line Length           ........... %15.5f\n", length);
  }
  auto rule = [&] {
    std::printf("------------------------------------------------%s%s-----------\n", has_z ? "---------------" : "",
                has_m ? "---------------" : "");
  };
  rule();
  std::printf("Point          X                Y                %s%s\n", has_z ? "Z                " : "",
              has_m ? "M           " : "");
  rule();
  // points is above zero here because of the early return. The z and m buffers are always
  // allocated, but a null pointer is passed for a dimension the layer lacks. The part offsets are
  // fetched and not printed: the points of all parts run on under one numbering from 1.
  const size_t count = static_cast<size_t>(points);
  std::vector<GV_POINT> xy(count);
  std::vector<double> z(count), m(count);
  std::vector<int32_t> offsets(static_cast<size_t>(parts) + 1);
  if ((rc = GV_shape_get_all_points(shape, 0, offsets.data(), nullptr, xy.data(), has_z ? z.data() : nullptr,
                                    has_m ? m.data() : nullptr)) != 0)
    return print_api_error(rc, "Fail to get points");
  for (int32_t i = 0; i < points; ++i) {
    std::printf("%5u  %15.5f  %15.5f", uint32_t(i + 1), xy[size_t(i)].x, xy[size_t(i)].y);
    if (has_z) std::printf("  %15.5f", z[size_t(i)]);
    if (has_m) std::printf("  %15.5f", m[size_t(i)]);
    std::printf("\n");
  }
}

// Fetches one row by its shape id through a stream. Each setup step runs only if those before it
// succeeded; the first failure leaves its code in rc and its text in failure, and every path after
// the stream is created meets in the same cleanup.
int list_shape(Session& s) {
  Command& c = s.command;
  GV_STREAM* stream = nullptr;
  int rc = GV_stream_create(s.connection, &stream);
  if (rc != 0) {
    char text[512];
    // The password stays out of the message.
    std::snprintf(text, sizeof text, "could not create a connection stream on server %s, for user %s.",
                  c.server.c_str(), c.user.c_str());
    print_api_error(rc, text);
    return 1;
  }
  GV_SQL_CONSTRUCT* construct = nullptr;
  GV_SHAPE* shape = nullptr;
  // Declared outside the branch because the construct keeps a pointer into this string until the
  // cleanup.
  std::string where;
  char attribute[64] = {};
  const char* columns[1] = {c.column.c_str()};
  int16_t indicator = 0;  // the client library binds no variable without one
  const char* failure = nullptr;
  if ((rc = GV_sql_construct_alloc(1, &construct)) != 0) {
    failure = "Cannot allocate SQL constructor";
  } else if ((rc = GV_layer_shape_attribute_name(s.connection, c.table.c_str(), c.column.c_str(), 13, attribute)) !=
             0) {
    failure = "Error in setting up spatial column for query.";
  } else {
    // Copies at most 160 characters of the table name and ends them with a zero.
    std::snprintf(construct->tables[0], 161, "%s", c.table.c_str());
    char condition[256];
    // The filter uses the attribute name the library returned, not the spatial column. If that
    // name were fid and the id 7, the text would be: where fid = 7.
    std::snprintf(condition, sizeof condition, "where %s = %d", attribute, c.shape_id);
    where = condition;
    // The construct borrows the string's buffer, so the string must not be changed from here on.
    construct->where_clause = where.data();
    // The order matters: the shape must exist before it can be bound, and it is bound before
    // execution so that the fetch has somewhere to put the row.
    if ((rc = GV_stream_query(stream, 1, columns, construct)) != 0) failure = "Cannot query the layer.";
    else if ((rc = GV_shape_create(s.coordref, &shape)) != 0) failure = "Cannot create shape structure.";
    else if ((rc = GV_stream_bind_output_column(stream, 1, shape, &indicator)) != 0)
      failure = "Cannot bind the output column.";
    else if ((rc = GV_stream_execute(stream)) != 0) failure = "Cannot execute query on the layer";
  }
  int status = 0;
  if (failure) {
    print_api_error(rc, failure);
    status = 1;
  } else {
    // Only a setup failure sets status to 1. Code -4 means no row matched and is reported as a
    // plain answer.
    rc = GV_stream_fetch(stream);
    if (rc == 0) list_layer_shapes(s.layer, shape);
    else if (rc == -4) std::printf("No shapes were found with a shape ID of %d\n", c.shape_id);
    else print_api_error(rc, "Cannot fetch row for layer");
  }
  // The shape and the construct are still null if the chain stopped before creating them.
  if (shape) GV_shape_free(shape);
  if (construct) {
    // The clause is memory of the local string, so it is detached first to keep the construct's
    // release away from it.
    construct->where_clause = nullptr;
    GV_sql_construct_free(construct);
  }
  GV_stream_free(stream);
  return status;
}

}  // namespace

// Both describe codes share one worker, which looks at the operation again to choose the short or
// the long form. A code that is not handled here prints nothing and returns 1.
int run_output_operation(Session& s) {
  switch (s.command.operation) {
    case kDescribe:
    case kDescribeLong:
      return describe(s);
    case kList:
      return list_shape(s);
    case kStats:
      return print_layer_statistics(s);
    case kSiStats:
      return print_si_statistics(s);
    default:
      return 1;
  }
}

}  // namespace gvblayer
