// The operations that define or change a layer, and the definition steps add and alter share.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "layer/layer_command.h"
#include "crs/crs81.h"
#include "system/ch_dump.h"
#include "system/gvb_records.h"

namespace gvblayer {
namespace {

// The five kinds of feature a layer can hold, set by the letters n, p, s, l and a. Add and alter
// both refuse a mask with none of these bits, because the other entity letters only qualify a
// feature type.
constexpr int32_t kFeatureBits = 0x1 | 0x2 | 0x4 | 0x8 | 0x10;
// No entity or storage letter sets this bit. Only io_mode switches it, so alter_layer has to carry
// it over when it rebuilds the mask.
constexpr int32_t kLoadOnly = 0x100000;
// The same bit as storage letter N. Layers that have it are exempt from the minimum grid size.
constexpr int32_t kNormalized = 0x800000;
// The same bit as storage letter S. add_layer also sets it whenever the table is to be registered.
constexpr int32_t kInLine = 0x8000000;
// Only read here, to choose the message when a spatial index could not be built.
constexpr int32_t kIndexMissing = 0x40000000;
// The largest signed 32-bit value, 2^31 - 1. It limits the scaled grid sizes and supplies the
// bounds of an empty envelope.
constexpr double kMaxCoordinate = 2147483647.0;

// ORs together the bits of the letters, so order and repeats do not matter: "pl" gives 0x2 | 0x8 =
// 0xA. Case does matter, since a and A are different bits. An empty string gives 0, the same
// result as a bad letter, and entity_flags reports both as invalid.
int32_t parse_entity_mask(const std::string& letters) {
  static constexpr struct {
    char letter;
    int32_t bit;
  } kLetters[] = {{'n', 0x1},       {'p', 0x2},        {'s', 0x4},       {'l', 0x8},        {'a', 0x10},
                  {'3', 0x10000},   {'+', 0x40000},    {'M', 0x80000},   {'A', 0x200000},   {'c', 0x400000},
                  {'B', 0x1000000}, {'W', 0x2000000},  {'Q', 0x4000000}};
  int32_t flags = 0;
  for (char ch : letters) {
    int32_t bit = 0;
    for (const auto& l : kLetters)
      if (l.letter == ch) bit = l.bit;
    // One unknown letter rejects the whole string, so a partly understood mask never reaches the
    // layer.
    if (bit == 0) return 0;
    flags |= bit;
  }
  return flags;
}

// Works like parse_entity_mask but ignores case. It returns 0 for an empty string or any unknown
// letter and prints nothing. The bits share one flag word with the entity bits, so callers can OR
// the two results or test the word directly.
int32_t parse_storage_types(const std::string& letters) {
  int32_t flags = 0;
  for (char ch : letters) {
    // Folds only a to z, without depending on the locale: 'q' becomes 'Q', and other characters
    // pass through to the default case.
    switch (ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch) {
      case 'N': flags |= 0x800000; break;
      case 'B': flags |= 0x1000000; break;
      case 'W': flags |= 0x2000000; break;
      case 'Q': flags |= 0x4000000; break;
      case 'S': flags |= 0x8000000; break;
      default: return 0;
    }
  }
  return flags;
}

// The flags of the -e letters; false after the message for letters that are not entity letters.
bool entity_flags(const Command& c, int32_t* flags) {
  *flags = parse_entity_mask(c.entity_letters);
  if (*flags != 0) return true;
  std::printf("Error: Invalid Entity Type Specifier %s.\n", c.entity_letters.c_str());
  return false;
}

bool is_create(const Command& c) { return c.operation == kAdd; }

// Checks the grid sizes against each other, then the largest and the smallest in system units,
// which are size times scale. It changes nothing in the layer and returns 1 after printing a
// message. Index kinds other than 1 are not checked, nor is a command that gives no index.
int grid_size_steps(Session& s) {
  Command& c = s.command;
  if (!c.index_given || c.index_kind != 1) return 0;
  const float first = float(c.grid[0]), second = float(c.grid[1]), third = float(c.grid[2]);
  // A size of 0 means that level is unused and skips its check. Sizes 100, 300, 900 pass, while
  // 100, 250 fail because 250 < 300. Comparing as float hides double rounding: 3 * 0.1 comes out
  // slightly above 0.3 in double, which would reject the valid pair 0.1, 0.3.
  if ((c.grid[1] > 0 && second < float(3 * c.grid[0])) || (c.grid[2] > 0 && third < float(3 * c.grid[1]))) {
    (void)first;
    std::printf("Error, Invalid Grid Size: 2nd and 3rd sizes must be at least 3 times larger than previous grid "
                "size\n");
    return 1;
  }
  // Takes the last level in use, which the ratio check has made the largest of the consecutive
  // levels.
  const double largest = c.grid[2] > 0 ? c.grid[2] : c.grid[1] > 0 ? c.grid[1] : c.grid[0];
  double scale = c.xyscale;
  // An alter command may carry no scale, so the one in the layer's coordinate reference is used.
  // If the scale is still not positive after this, the limits below are applied to the unscaled
  // sizes.
  if (c.operation == kAlter && scale <= 0) {
    double fx = 0, fy = 0;
    const int rc = GV_coordref_get_xy(s.coordref, &fx, &fy, &scale);
    if (rc != 0) {
      print_api_error(rc, "Cannot get XY scale from coordinate reference system object\n");
      return 1;
    }
  }
  // With scale 1000, a size of 3000000 becomes 3000000000 system units and is refused. The message
  // divides the limit by the scale, giving 2147483.647, so the user sees it in the units they
  // typed.
  if ((scale > 0 ? largest * scale : largest) > kMaxCoordinate) {
    std::printf("Error: Grid Size: %0.15g, must be less than maximum %0.15g\n", largest,
                scale > 0 ? kMaxCoordinate / scale : kMaxCoordinate);
    return 1;
  }
  // An existing layer's storage type is in its flag word; for a new layer it is known only from
  // the command's letters.
  const int32_t storage = c.operation == kAlter ? s.layer->layer_config : parse_storage_types(c.storage_letters);
  // The finest level must span at least 256 system units. With scale 100, a size of 2 gives 200
  // and fails, and the message shows 256 / 100 = 2.56 as the bound.
  if (!(storage & kNormalized) && (scale > 0 ? c.grid[0] * scale : c.grid[0]) < 256) {
    std::printf("Error: Invalid Minimum Grid Size: %0.15g, must be greater than %0.15g\n", c.grid[0],
                scale > 0 ? 256 / scale : 256.0);
    return 1;
  }
  return 0;
}

// Puts the requested coordinate system into s.coordref. Projection 0 means none was asked for, -1
// means read it from the projection file, and any other value is passed to the factory as a code.
// A positive srid takes precedence, and the projection is then ignored.
int projection_step(Session& s) {
  Command& c = s.command;
  if (c.projection == 0 || c.srid > 0) return 0;
  crs_object* object = nullptr;
  if (c.projection == -1) {
    FILE* file = std::fopen(c.projection_file.c_str(), "r");
    if (file == nullptr) {
      std::printf("Error: Unable to open projection file %s\n", c.projection_file.c_str());
      return 1;
    }
    char line[1024] = {};
    // Only the first line is read, up to 1023 characters, so the definition must be on one line.
    // An empty file leaves an empty string.
    if (std::fgets(line, sizeof line, file) == nullptr) line[0] = '\0';
    std::fclose(file);
    // Cuts at the first CR or LF, so files with either style of line ending yield the same text.
    line[std::strcspn(line, "\r\n")] = '\0';
    object = crs_coordsys_from_string(line);
  } else {
    object = crs_factory(c.projection);
  }
  if (object == nullptr) {
    std::printf("Error: Cannot create projection/geographic coordinate system object.\n");
    return 1;
  }
  if (!crs_coordsys_p(object)) {
    std::printf("Error: projection is not a coordinate system.\n");
    return 1;
  }
  // The result is kept in rc so that the object can be released once, before the success and
  // failure paths part.
  const int rc = GV_coordref_set_coordsys(s.coordref, object);
  crs_coordsys_del(object);
  if (rc != 0) {
    std::printf("Error: Cannot set projection/geographic coordinate system object.\n");
    return 1;
  }
  return 0;
}

// Loads the reference named by srid into s.coordref, which must already exist. The offsets and
// scale are also copied back into the command, because grid_size_steps takes its scale from there
// when a layer is being added.
int spatial_reference_step(Session& s) {
  Command& c = s.command;
  GV_SPATIALREFINFO* record = nullptr;
  int rc = GV_spatialrefinfo_create(&record);
  if (rc != 0) {
    print_api_error(rc, "Cannot create spatial reference info object");
    return 1;
  }
  const char* failure = nullptr;
  // Each call needs the result of the one before, so the chain stops at the first failure, with rc
  // and the text describing that same call. The record is then freed in one place, whatever the
  // outcome.
  if ((rc = GV_spatialref_get_info(s.connection, c.srid, record)) != 0)
    failure = "Error in getting spatial reference info object";
  else if ((rc = GV_spatialrefinfo_get_coordref(record, s.coordref)) != 0)
    failure = "Error in getting coordinate reference system";
  else if ((rc = GV_coordref_get_xy(s.coordref, &c.xoffset, &c.yoffset, &c.xyscale)) != 0)
    failure = "Cannot get XY scale from coordinate reference system object\n";
  GV_spatialrefinfo_free(record);
  if (failure) {
    print_api_error(rc, failure);
    return 1;
  }
  return 0;
}

// Registers the table (or finds it registered with a fitting row-id column): 0 to go on.
int register_table(Session& s) {
  // A nonzero result is either an API code or -1, always after a message. The table name,
  // description, keyword and minimum id are read from s.layer, so the caller must have set them
  // first.
  Command& c = s.command;
  char text[512];
  GV_REGINFO* reg = nullptr;
  int rc = GV_reginfo_create(&reg);
  if (rc != 0) {
    print_api_error(rc, "Can't create a local registration object");
    return rc;
  }
  // Frees the registration record on every return below, including the early error returns. It is
  // declared only after creation has succeeded.
  struct Free {
    GV_REGINFO* r;
    ~Free() { GV_reginfo_free(r); }
  } free_reg{reg};
  const char* table = s.layer->table_name;
  rc = GV_registration_get_info(s.connection, table, reg);
  // Code -220 is not an error here: it means the table has no registration yet, and the branch
  // below creates one.
  if (rc != 0 && rc != -220) {
    std::snprintf(text, sizeof text, "Unable to fetch registration for table %s.", table);
    print_api_error(rc, text);
    return rc;
  }
  const bool with_column = !c.rowid_column.empty();
  const int32_t rowid_kind = c.rowid_type;
  // Shared by the new and the existing registration. It prints its own message, so callers only
  // pass the code on.
  auto set_column = [&]() {
    const int r = GV_reginfo_set_rowid_column(reg, c.rowid_column.c_str(), rowid_kind);
    if (r != 0) print_api_error(r, "Can't set rowid column name for registration object");
    return r;
  };
  if (rc == -220) {
    if ((rc = GV_reginfo_set_table_name(reg, table)) != 0) {
      print_api_error(rc, "Can't set table name for registration object");
      return rc;
    }
    if (with_column && (rc = set_column()) != 0) return rc;
    // The minimum id is passed on only for row-id kind 1, and 0 leaves the registration's own
    // default.
    if (with_column && rowid_kind == 1 && s.layer->minimum_id != 0 &&
        (rc = GV_reginfo_set_minimum_id(reg, int32_t(s.layer->minimum_id))) != 0) {
      print_api_error(rc, "Can't set minimum id for registration object");
      return rc;
    }
    if ((rc = GV_reginfo_set_description(reg, s.layer->description)) != 0) {
      print_api_error(rc, "Can't set description for registration object");
      return rc;
    }
    if ((rc = GV_reginfo_set_creation_keyword(reg, s.layer->config_keyword)) != 0) {
      print_api_error(rc, "Can't set config keyword for registration object");
      return rc;
    }
    if ((rc = GV_registration_create(s.connection, reg)) != 0) {
      // The keyword is read back from the record so the message names the one actually submitted.
      // The general connection error is still printed after it.
      if (rc == -87) {
        char keyword[64] = {};
        GV_reginfo_get_creation_keyword(reg, keyword);
        std::printf("\tError: Layer keyword \"%s\" is not found in DBTUNE table.\n", keyword);
      }
      std::snprintf(text, sizeof text, "Unable to create registration for table %s", table);
      print_connection_error(s.connection, rc, text);
      return rc;
    }
    return 0;
  }
  // The table is already registered and no row-id column was requested, so there is nothing to
  // reconcile.
  if (!with_column) return 0;
  char registered[64] = {};
  int32_t registered_kind = 0;
  GV_reginfo_get_rowid_column(reg, registered, &registered_kind);
  if (registered[0] != '\0') {
    // The existing column is accepted if the names match regardless of case and its kind is not 0.
    // Any other registered column is a conflict, and the registration is left untouched.
    if (std::strlen(registered) == c.rowid_column.size() && strcasecmp(registered, c.rowid_column.c_str()) == 0 &&
        registered_kind != 0)
      return 0;
    std::printf("\nRegistered table %s already uses column %s as\nits GVB-maintained ROWID column.\n\n", table,
                registered);
    std::printf("Use column %s and re-register the table.\n", registered);
    return -1;
  }
  // The table is registered but has no row-id column yet, so the requested one is added to the
  // fetched record and written back.
  if ((rc = set_column()) != 0) return rc;
  if ((rc = GV_registration_alter(s.connection, reg)) != 0) {
    std::snprintf(text, sizeof text, "Unable to alter registration for table %s", table);
    print_api_error(rc, text);
    return rc;
  }
  return 0;
}

// Builds the whole description in s.layer, registers the table if asked, then creates the layer.
// It relies on run_definition_steps having prepared s.coordref and checked the grid sizes. The
// checks on flags and feature counts come before any call that changes the database.
int add_layer(Session& s) {
  Command& c = s.command;
  LAYER* layer = s.layer;
  layer->grid_size1 = c.grid[0], layer->grid_size2 = c.grid[1], layer->grid_size3 = c.grid[2];
  int32_t flags = 0;
  if (!entity_flags(c, &flags)) return 1;
  // A layer that is not being registered and has no storage letters gets Q, which adds 0x4000000.
  // For a registered table the letters are used as given, even if empty, and the in-line bit is
  // added below.
  const std::string storage = !c.storage_given && !c.register_mark ? "Q" : c.storage_letters;
  flags |= parse_storage_types(storage);
  if (!(flags & kFeatureBits)) {
    std::printf("Error: An actual feature type must be specified.\n");
    return 1;
  }
  if (c.register_mark) flags |= kInLine;
  layer->layer_config = flags;
  // The two estimates go together: both positive or neither. For example, 1000 features with 0
  // points falls to the second branch and is refused. The configured maximum is checked only when
  // both are present.
  if (c.initial_features > 0 && c.average_points > 0) {
    if (c.initial_features > c.configuration.maxinitialfeats) {
      std::printf("Error: Initial Number of Features (%d)\n", c.initial_features);
      std::printf("exceeds HUBCTL.DEFS Maximum Initial Features (%d).\n", c.configuration.maxinitialfeats);
      return 1;
    }
  } else if ((c.initial_features > 0) != (c.average_points > 0)) {
    std::printf("Error: Initial Number of Features AND\n");
    std::printf("Average Number of Points/Feature must be both specified.\n");
    return 1;
  }
  GV_layerinfo_set_creation_keyword(layer, c.keyword_given ? c.keyword.c_str() : "DEFAULTS");
  if (c.description_given) GV_layerinfo_set_description(layer, c.description.c_str());
  GV_layerinfo_set_spatial_column(layer, c.table.c_str(), c.column.c_str());
  // With a positive srid, s.coordref already holds the reference's own units, and setting them
  // here would overwrite them.
  if (c.srid <= 0) {
    // Without -x the layer still needs system units: one unit per system unit, at the offsets.
    GV_coordref_set_xy(s.coordref, c.xoffset, c.yoffset, c.xyscale >= 1 ? c.xyscale : 1);
    if (c.zscale > 1) GV_coordref_set_z(s.coordref, c.zoffset, c.zscale);
    if (c.mscale > 1) GV_coordref_set_m(s.coordref, c.moffset, c.mscale);
  }
  GV_layerinfo_set_coordref(layer, s.coordref);
  layer->layer_config = flags;
  layer->minimum_id = uint32_t(c.minimum_id);
  // Other envelope choices leave the extent as the new description had it.
  if (c.envelope_choice == kExplicitEnvelope) layer->extent = c.envelope;
  // Must follow the setters above, since register_table takes the table name, keyword, description
  // and minimum id from the layer. If it fails, no layer is created.
  if (c.register_mark && register_table(s) != 0) return 1;
  const int rc = GV_layer_create(s.connection, layer, c.initial_features, c.average_points);
  if (rc == 0) {
    std::printf("Successfully Created Layer.\n");
    return 0;
  }
  if (rc == -318) {
    std::printf("Cannot Create Layer. \n");
    std::printf("Error: Layer does not support the spatial index type specified. \n");
    std::printf("       %s  \n", c.index_display.c_str());
    return 1;
  }
  print_connection_error(s.connection, rc, "Cannot Create Layer.");
  return 1;
}

// Edits s.layer in memory and sends all changes with the single GV_layer_alter near the end.
// Declining a prompt therefore leaves the stored layer as it was, and returns 0 because the user's
// choice is not a failure.
int alter_layer(Session& s) {
  Command& c = s.command;
  LAYER* layer = s.layer;
  if (c.description_given) GV_layerinfo_set_description(layer, c.description.c_str());
  if (c.entity_given) {
    int32_t flags = 0;
    if (!entity_flags(c, &flags)) return 1;
    if (!(flags & kFeatureBits)) {
      std::printf("Error: An actual feature type must be specified.\n");
      return 1;
    }
    const int32_t old_flags = layer->layer_config;
    // The letters replace the whole mask, so the I/O mode has to be copied across, or changing
    // entity types would also put the layer back in normal mode.
    flags |= old_flags & kLoadOnly;
    if ((old_flags & ~flags) != 0 && c.verify) {
      std::printf("WARNING, Disabling entity type(s) removes all\n");
      std::printf("features of the specified type(s)!\n");
      if (!confirm_action()) return 0;
    }
    // Carries over the first storage bit found in this order. For example, old flags 0x4000002
    // with letters "pl" give 0xA, then 0x400000A once the old storage bit is added.
    for (int32_t storage : {0x1000000, 0x800000, 0x2000000, 0x4000000})
      if (old_flags & storage) {
        flags |= storage;
        break;
      }
    // The in-line bit says where the shapes live (a registered table's own column): no entity
    // letter sets it, and a layer that lost it would be truncated and deleted as the wrong kind.
    flags |= old_flags & kInLine;
    layer->layer_config = flags;
  }
  bool grid_changed = false;
  // Repeating the sizes the layer already has counts as no change, so there is no prompt and no
  // message about a rebuild.
  if (c.index_given && (c.grid[0] != layer->grid_size1 || c.grid[1] != layer->grid_size2 ||
                        c.grid[2] != layer->grid_size3)) {
    grid_changed = true;
    if (c.verify) {
      int32_t kind = -5;
      double p[3] = {0, 0, 0};
      // The present parameters are read before the new sizes are stored below; otherwise the
      // prompt would show the new values on both lines.
      GV_layerinfo_get_spatial_index(layer, &kind, &p[0], &p[1], &p[2]);
      char present[GVS_SPIDX_TEXT_SIZE] = {};
      GVS_decode_spatial_index_parameters(kind, p[0], p[1], p[2], kind != 1, present);
      std::printf("Change spatial index from %s \n", present);
      std::printf("                       to %s \n", c.index_display.c_str());
      if (!confirm_action()) return 0;
    }
    layer->grid_size1 = c.grid[0], layer->grid_size2 = c.grid[1], layer->grid_size3 = c.grid[2];
  }
  if (c.envelope_choice == kExplicitEnvelope) {
    layer->extent = c.envelope;
  } else if (c.envelope_choice == kCalcEnvelope) {
    GV_ENVELOPE extent{};
    double minz = 0, maxz = 0;
    // Computes the extent from the layer's data. The z range is required by the call but not used.
    // On failure the function returns before anything is written.
    const int rc = GV_layer_calculate_extent(s.connection, c.table.c_str(), c.column.c_str(), 0, &extent, &minz,
                                             &maxz, nullptr);
    if (rc != 0) {
      print_connection_error(s.connection, rc, "Cannot update the envelope of the layer.");
      return 1;
    }
    layer->extent = extent;
  } else if (c.envelope_choice == kEmptyEnvelope) {
    // The bounds are inverted, large positive values first and large negative ones last, so the
    // box contains no point.
    layer->extent = GV_ENVELOPE{kMaxCoordinate, kMaxCoordinate, -kMaxCoordinate, -kMaxCoordinate};
  }
  if (c.keyword_given) GV_layerinfo_set_creation_keyword(layer, c.keyword.c_str());
  // A value of 1 or less keeps the layer's present minimum id.
  if (c.minimum_id > 1) layer->minimum_id = uint32_t(c.minimum_id);
  if (s.coordref) GV_layerinfo_set_coordref(layer, s.coordref);
  const int rc = GV_layer_alter(s.connection, layer);
  if (rc == 0) {
    std::printf("Successfully Modified the Layer \n");
    if (grid_changed) std::printf("Successfully changed spatial index parameters and rebuild as needed\n");
    return 0;
  }
  // The layer stays usable when only the index parameters were refused, so this returns 0. The
  // second message appears only if the layer had an index to keep, that is, if kIndexMissing is
  // clear.
  if (rc == -1012) {
    std::printf("Cannot generate spatial index with parameters: %s\n", c.index_display.c_str());
    if (!(layer->layer_config & kIndexMissing)) std::printf("Keeping original spatial index. \n");
    return 0;
  }
  if (rc == -318) {
    std::printf("Layer does not support the spatial index type specified.\n");
    std::printf("      %s \n", c.index_display.c_str());
    return 0;
  }
  print_connection_error(s.connection, rc, "Cannot Modify the Layer");
  return 1;
}

// Both operations address the layer by table and column and differ only in the call and the
// wording. A declined prompt returns 0 with nothing done.
int delete_or_truncate(Session& s) {
  Command& c = s.command;
  const bool remove = c.operation == kDelete;
  const char* verb = remove ? "Delete" : "Truncate";
  const char* description = s.layer->description;
  const char* table = c.table.c_str();
  if (c.verify) {
    if (description[0] != '\0') std::printf("%s Layer with Table %s - %s!\n", verb, table, description);
    else std::printf("%s Layer with Table %s!\n", verb, table);
    if (!confirm_action()) return 0;
  }
  const int rc = remove ? GV_layer_delete(s.connection, table, c.column.c_str())
                        : GV_layer_truncate(s.connection, table, c.column.c_str());
  if (rc != 0) {
    // The quiet option hides only the message; the caller still gets 1.
    if (!c.quiet) {
      char text[512];
      std::snprintf(text, sizeof text,
                    rc == -49   ? "Layer with Table %s is LOCKED by another user."
                    : rc == -21 ? "Layer with Table %s is in use."
                                : "Cannot Delete Layer with Table %s",
                    table);
      print_connection_error(s.connection, rc, text);
    }
    return 1;
  }
  if (remove) std::printf("Successfully Deleted Layer with Table %s.\n", table);
  else if (description[0] != '\0') std::printf("Successfully Truncated Layer with Table %s - %s.\n", table, description);
  else std::printf("Successfully Truncated Layer with Table %s.\n", table);
  return 0;
}

// Switches the load-only bit in s.layer and writes the layer back. If the bit already has the
// wanted value, it says so and returns 0 without calling the server.
int io_mode(Session& s) {
  LAYER* layer = s.layer;
  if (s.command.operation == kLoadOnlyIo) {
    if (layer->layer_config & kLoadOnly) {
      std::printf("Layer is already in LOAD-ONLY I/O mode.\n");
      return 0;
    }
    layer->layer_config |= kLoadOnly;
    const int rc = GV_layer_alter(s.connection, layer);
    if (rc != 0) {
      print_connection_error(s.connection, rc, "Setting Layer to LOAD-ONLY mode.");
      return 1;
    }
    std::printf("Layer is now in LOAD-ONLY I/O mode.\n");
    return 0;
  }
  if (!(layer->layer_config & kLoadOnly)) {
    std::printf("Layer is already in NORMAL-ONLY I/O mode.\n");
    return 0;
  }
  layer->layer_config &= ~kLoadOnly;
  const int rc = GV_layer_alter(s.connection, layer);
  if (rc == 0) {
    std::printf("Layer is now in NORMAL I/O mode.\n");
  } else if (rc == -77) {
    // Code -77 means the server already has the layer in normal mode, even though the copy held
    // here still had the bit set.
    std::printf("Layer is already in NORMAL I/O mode.\n");
  } else {
    print_connection_error(s.connection, rc, "Setting Layer to NORMAL I/O mode.");
    std::printf("Layer is still in LOAD-ONLY mode!\n");
  }
  return 0;
}

}  // namespace

// Must run before run_operation, since add_layer uses the coordinate reference and description
// made here. The order matters: the reference is created, filled from srid, and only then used to
// make the description. Operations other than add and alter pass through with 0.
int run_definition_steps(Session& s) {
  Command& c = s.command;
  if (is_create(c)) {
    const int rc = GV_coordref_create(&s.coordref);
    if (rc != 0) {
      print_api_error(rc, "Cannot create coordinate reference system object");
      return 1;
    }
    if (c.srid > 0 && spatial_reference_step(s) != 0) return 1;
    // A description made without a reference has no place to copy one into.
    GV_LAYERINFO* layer = nullptr;
    if (GV_layerinfo_create(s.coordref, &layer) == 0) {
      // The old description is freed only once its replacement exists, so s.layer never points at
      // released memory. Anything stored in the old one is lost, which is why add_layer fills in
      // every field afterwards.
      GV_layerinfo_free(s.layer);
      s.layer = layer;
    }
  }
  if (c.operation != kAdd && c.operation != kAlter) return 0;
  // Comes after the spatial reference step, which may have supplied the scale this check
  // multiplies by.
  if (grid_size_steps(s) != 0) return 1;
  return projection_step(s);
}

// Runs the one requested operation and returns 0 or 1 as its status. An operation not listed here
// gives 1 without a message.
int run_operation(Session& s) {
  Command& c = s.command;
  switch (c.operation) {
    case kAdd:
      return add_layer(s);
    case kAlter:
      return alter_layer(s);
    case kGrant:
    case kRevoke: {
      // Only a grant can be passed on by the grantee, so the inherit flag has no counterpart in
      // the revoke call.
      const int rc = c.operation == kGrant
                         ? GV_layer_grant_access(s.connection, c.table.c_str(), c.column.c_str(), c.privileges,
                                                 c.inherit ? 1 : 0, c.grantee.c_str())
                         : GV_layer_revoke_access(s.connection, c.table.c_str(), c.column.c_str(), c.privileges,
                                                  c.grantee.c_str());
      if (rc != 0) {
        print_connection_error(s.connection, rc,
                               c.operation == kGrant ? "GRANT access for the layer not set."
                                                     : "REVOKE access for the layer not set.");
        return 1;
      }
      std::printf("GVB Access has been changed.\n");
      return 0;
    }
    case kDelete:
    case kTruncate:
      return delete_or_truncate(s);
    case kLoadOnlyIo:
    case kNormalIo:
      return io_mode(s);
    default:
      return 1;
  }
}

}  // namespace gvblayer
