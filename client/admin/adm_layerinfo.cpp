// Layer descriptions (GV_LAYERINFO): names, shape kinds and layer flags, grid sizes and spatial
// index, envelope, coordinate reference (owned by the description), keyword, dates and ids.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "admin/adm_tables_shared.h"
#include "gm/gm81.h"
#include "system/gvs_filter.h"

namespace {

using namespace gvb_admin;

// Makes, copies, frees and reads or changes layer descriptions in the client's memory; nothing
// here sends a request. Calls on an existing description go through record_ok or the same two
// tests, which want a connection in the process and the tag, and then run a small body that checks
// its values before storing them. Shape kinds, storage type, model type and yes/no properties
// share the one field layer_config, so each setter masks out its own bits and leaves the rest.
// Each description owns its coordinate reference, and copying one always means duplicating that
// reference.
constexpr char kTag[4] = {'L', 'a', 'Y', '\0'};
// The live tag reversed. It is written just before the memory is released, so the record no longer
// carries the tag that marks a description as usable.
constexpr char kFreedTag[4] = {'y', 'A', 'l', '\0'};
// Used as low and, negated, as high, so a new extent is inverted and any real envelope merged into
// it by minimum and maximum would replace it.
constexpr double kEmptyEnvelopeLow = 9.999e+35;
// The five lowest bits plus 0x40000. That extra bit may be set but does not count as a shape kind
// on its own, which is why kShapeKindRequired leaves it out.
constexpr int32_t kShapeKinds = 0x4001f;
constexpr int32_t kShapeKindRequired = 0x1f;
// Covers exactly the six bits listed in kStorageOrder; a bit added to one has to be added to the
// other.
constexpr int32_t kStorageBits = 0x1f800000;
constexpr int32_t kNoSpatialIndex = 0x40000000;
constexpr int32_t kLoadMode = 0x100000;
constexpr int32_t kModelType = 0xff00;
// Storage bits in the order the storage type is looked up.
constexpr int32_t kStorageOrder[] = {0x1000000, 0x800000, 0x2000000, 0x4000000, 0x8000000, 0x10000000};

bool tagged(const LAYER* info) { return info && std::memcmp(&info->tag, kTag, 4) == 0; }

// The prologue of every call on a description: a connection in the process (-5), the tag (-2).
int record_ok(const LAYER* info) {
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  return tagged(info) ? 0 : ADM_INVALID_LAYERINFO;
}
template <typename Body>
int getter(const LAYER* info, const void* out, Body body) {
  // The description is judged before the output pointer. A caller with several outputs passes null
  // as out when any of them is missing, so one test covers them all.
  const int rc = record_ok(info);
  if (rc != 0) return rc;
  if (!out) return GVB_INVALID_POINTER;
  return body();
}
template <typename Body>
int setter(LAYER* info, Body body) {
  // Also used by some getters that test their outputs themselves or leave that to the function
  // they call.
  const int rc = record_ok(info);
  return rc != 0 ? rc : body();
}
// Cannot report an error: a bad description answers 0, just like a clear flag. bit may be a mask
// of several bits, and then any one of them gives 1.
int flag_of(const LAYER* info, int32_t bit) {
  return GVS_any_connections() == 0 && tagged(info) && (info->layer_config & bit) ? 1 : 0;
}
int set_flag(LAYER* info, int32_t bit, int32_t on) {
  return setter(info, [&] {
    // Only 0 and 1 are taken, so another nonzero value is an error and not a yes.
    if (on != 0 && on != 1) return GVB_INVALID_PARAM_VALUE;
    info->layer_config = on ? info->layer_config | bit : info->layer_config & ~bit;
    return 0;
  });
}
int mapped(int code) { return code == 0 ? 0 : GVS_map_shape_error_to_client(code); }

// A date as broken-down local time, or all zero for none.
void local_date(int32_t seconds, struct tm* out) {
  std::memset(out, 0, sizeof *out);
  // Zero and negative seconds mean no date. The cleared struct then shows a tm_mday of 0, which no
  // real date has.
  if (seconds <= 0) return;
  const time_t value = seconds;
  localtime_r(&value, out);
}

// Grid sizes as a description takes them: positive sizes verified against the reference, a
// negative first size naming one of the other index kinds.
int checked_grid_sizes(const GmCoordRef* reference, double g1, double g2, double g3) {
  // Zero passes without a look at the other two sizes. A negative first size must be exactly -1,
  // -2, -3 or -4, so -1.5 is refused as an index kind.
  if (g1 > 0) return GVS_verify_grid_sizes(reference, g1, g2, g3);
  if (g1 < 0 && g1 != -1 && g1 != -2 && g1 != -3 && g1 != -4) return GVS_INVALID_INDEX_TYPE;
  return 0;
}

}  // namespace

extern "C" {

// Sets only the fields named here, so the memory should be zeroed beforehand. It overwrites
// coordref without freeing it and is therefore for new descriptions only. The tag goes on last, so
// a failed setup is not marked as valid.
int GVS_initialize_layerinfo(GV_LAYERINFO* info) {
  info->extent = {kEmptyEnvelopeLow, kEmptyEnvelopeLow, -kEmptyEnvelopeLow, -kEmptyEnvelopeLow};
  info->grid_size1 = info->grid_size2 = info->grid_size3 = 0;
  // Starts at 1 because 0 is not a valid minimum id; GV_layerinfo_set_minimum_id refuses it as
  // well.
  info->minimum_id = 1;
  const int rc = GmCoordRefCreate(&info->coordref);
  if (rc != 0) return mapped(rc);
  std::memcpy(&info->tag, kTag, 4);
  return 0;
}

// The given reference is duplicated, so it stays the caller's. A null reference is allowed and
// leaves the newly created one in place. On failure *info is null.
int GV_layerinfo_create(const GV_COORDREF* reference, GV_LAYERINFO** info) {
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  if (!info) return GVB_INVALID_POINTER;
  *info = nullptr;
  if (reference && !live_reference(reference)) return GVS_INVALID_COORDREF;
  // Zeroed memory makes the names empty and the flags clear, and lets the cleanup below tell
  // whether a reference was made.
  auto* made = static_cast<LAYER*>(std::calloc(1, sizeof(LAYER)));
  if (!made) return GVB_CLIENT_NO_MEMORY;
  int rc = GVS_initialize_layerinfo(made);
  if (rc == 0 && reference) rc = mapped(GmCoordRefDuplicate(reference, made->coordref));
  if (rc != 0) {
    if (made->coordref) GmCoordRefFree(made->coordref);
    std::free(made);
    return rc;
  }
  *info = made;
  return 0;
}

void GV_layerinfo_free(GV_LAYERINFO* info) {
  if (!info) return;
  if (info->coordref) GmCoordRefFree(info->coordref);
  std::memcpy(&info->tag, kFreedTag, 4);
  std::free(info);
}

int GV_layerinfo_duplicate(const GV_LAYERINFO* source, GV_LAYERINFO* target) {
  int rc = record_ok(source);
  if (rc == 0) rc = record_ok(target);
  if (rc != 0) return rc;
  GmCoordRef* reference = nullptr;
  // The new reference is finished before the target is touched, so a failure leaves the target as
  // it was. The free runs only when the creation worked and the duplication did not.
  if ((rc = GmCoordRefCreate(&reference)) == 0 && (rc = GmCoordRefDuplicate(source->coordref, reference)) != 0)
    GmCoordRefFree(reference);
  if (rc != 0) return mapped(rc);
  // The target's old reference is freed before the struct assignment overwrites the pointer to it.
  // Since the source's reference was duplicated earlier, copying a description onto itself works
  // too.
  GmCoordRefFree(target->coordref);
  *target = *source;
  target->coordref = reference;
  return 0;
}

int GV_layerinfo_get_id(const GV_LAYERINFO* info, int32_t* id) {
  return getter(info, id, [&] { return *id = info->layer_id, 0; });
}

int GV_layerinfo_get_access(const GV_LAYERINFO* info, int32_t* access) {
  return getter(info, access, [&] { return *access = info->privileges, 0; });
}

int GV_layerinfo_get_array_size(const GV_LAYERINFO* info, int32_t* size, struct tm* stats_date) {
  // Either pointer missing counts as a missing output, so size is not written when stats_date is
  // null.
  return getter(info, size && stats_date ? size : nullptr, [&] {
    *size = info->optimal_array_size;
    local_date(info->stats_date, stats_date);
    return 0;
  });
}

int GV_layerinfo_set_array_size(GV_LAYERINFO* info, int32_t size) {
  return setter(info, [&] { return size < 0 ? GVB_INVALID_PARAM_VALUE : (info->optimal_array_size = size, 0); });
}

int GV_layerinfo_get_coordref(const GV_LAYERINFO* info, GV_COORDREF* reference) {
  // The cast only lets the shared prologue be used; the description is not changed. The caller
  // supplies a live reference, which receives the copy.
  return setter(const_cast<LAYER*>(info), [&] {
    if (!live_reference(reference)) return GVS_INVALID_COORDREF;
    return mapped(GmCoordRefDuplicate(info->coordref, reference));
  });
}

int GV_layerinfo_set_coordref(GV_LAYERINFO* info, const GV_COORDREF* reference) {
  return setter(info, [&] {
    if (!live_reference(reference)) return GVS_INVALID_COORDREF;
    // Positive grid sizes already in the description must also suit the new reference, so they are
    // verified before it is taken over. Zero and negative first sizes need no such test.
    if (info->grid_size1 > 0) {
      const int rc = GVS_verify_grid_sizes(reference, info->grid_size1, info->grid_size2, info->grid_size3);
      if (rc != 0) return rc;
    }
    return mapped(GmCoordRefDuplicate(reference, info->coordref));
  });
}

int GV_layerinfo_get_creation_keyword(const GV_LAYERINFO* info, char* keyword) {
  // The buffer must be as large as the description's keyword field, since no size is passed.
  return getter(info, keyword, [&] { return std::strcpy(keyword, info->config_keyword), 0; });
}

int GV_layerinfo_set_creation_keyword(GV_LAYERINFO* info, const char* keyword) {
  return setter(info, [&] {
    if (!keyword) return GVB_INVALID_POINTER;
    return copy_field(info->config_keyword, keyword) ? 0 : ADM_INVALID_KEYWORD;
  });
}

int GV_layerinfo_get_creation_date(const GV_LAYERINFO* info, struct tm* date) {
  return getter(info, date, [&] { return local_date(info->creation_date, date), 0; });
}

int GV_layerinfo_get_description(const GV_LAYERINFO* info, char* text) {
  return getter(info, text, [&] { return std::strcpy(text, info->description), 0; });
}

int GV_layerinfo_set_description(GV_LAYERINFO* info, const char* text) {
  return setter(info, [&] {
    if (!text) return GVB_INVALID_POINTER;
    return copy_field(info->description, text) ? 0 : GVB_INVALID_PARAM_VALUE;
  });
}

int GV_layerinfo_get_envelope(const GV_LAYERINFO* info, GV_ENVELOPE* envelope) {
  return getter(info, envelope, [&] { return *envelope = info->extent, 0; });
}

int GV_layerinfo_set_envelope(GV_LAYERINFO* info, const GV_ENVELOPE* envelope) {
  // The envelope is stored as given, without comparing low and high, so an inverted, empty extent
  // can be set as well.
  return setter(info, [&] { return envelope ? (info->extent = *envelope, 0) : GVB_INVALID_POINTER; });
}

int GV_layerinfo_get_grid_sizes(const GV_LAYERINFO* info, double* grid1, double* grid2, double* grid3) {
  return getter(info, grid1 && grid2 && grid3 ? grid1 : nullptr, [&] {
    *grid1 = info->grid_size1;
    *grid2 = info->grid_size2;
    *grid3 = info->grid_size3;
    return 0;
  });
}

int GV_layerinfo_set_grid_sizes(GV_LAYERINFO* info, double grid1, double grid2, double grid3) {
  return setter(info, [&] {
    // All three sizes are judged together before any is stored, so a refused set leaves the old
    // ones.
    const int rc = checked_grid_sizes(info->coordref, grid1, grid2, grid3);
    if (rc != 0) return rc;
    info->grid_size1 = grid1;
    info->grid_size2 = grid2;
    info->grid_size3 = grid3;
    return 0;
  });
}

int GV_layerinfo_get_spatial_index(const GV_LAYERINFO* info, int32_t* kind, double* p1, double* p2, double* p3) {
  return setter(const_cast<LAYER*>(info), [&] { return GVS_layerinfo_get_spatial_index(info, kind, p1, p2, p3, 0); });
}

int GV_layerinfo_set_spatial_index(GV_LAYERINFO* info, int32_t kind, double p1, double p2, double p3) {
  double g1 = 0, g2 = 0, g3 = 0;
  // An index kind and its parameters are kept as three grid sizes. The conversion writes only to
  // the local values, and GV_layerinfo_set_grid_sizes then checks and stores them, so a failure in
  // either step leaves the description unchanged.
  const int rc = setter(info, [&] { return GVS_spatial_index_params_to_array(kind, p1, p2, p3, &g1, &g2, &g3); });
  return rc != 0 ? rc : GV_layerinfo_set_grid_sizes(info, g1, g2, g3);
}

// The stored bit says that there is no index, so the test is turned round. Negating flag_of would
// not do: a bad description would then answer 1 instead of 0.
int GV_layerinfo_has_spatial_index(const GV_LAYERINFO* info) {
  return GVS_any_connections() == 0 && tagged(info) && !(info->layer_config & kNoSpatialIndex) ? 1 : 0;
}

int GV_layerinfo_get_minimum_id(const GV_LAYERINFO* info, int32_t* id) {
  return getter(info, id, [&] { return *id = static_cast<int32_t>(info->minimum_id), 0; });
}

int GV_layerinfo_set_minimum_id(GV_LAYERINFO* info, int32_t id) {
  return setter(info, [&] {
    // Stored unsigned, with only 0 refused. A negative id passes: -1 is kept as 4294967295 and
    // comes back from the getter as -1.
    return id == 0 ? GVB_INVALID_PARAM_VALUE : (info->minimum_id = static_cast<uint32_t>(id), 0);
  });
}

int GV_layerinfo_get_shape_types(const GV_LAYERINFO* info, int32_t* mask) {
  return getter(info, mask, [&] { return *mask = info->layer_config & kShapeKinds, 0; });
}

int GV_layerinfo_set_shape_types(GV_LAYERINFO* info, int32_t mask) {
  return setter(info, [&] {
    // A mask of 0x40000 alone is refused, since none of the five lowest bits is set, while 0x40001
    // is accepted. Any bit outside kShapeKinds is refused too.
    if ((mask & ~kShapeKinds) || !(mask & kShapeKindRequired)) return ADM_INVALID_SHAPE_TYPES;
    info->layer_config = (info->layer_config & ~kShapeKinds) | mask;
    return 0;
  });
}

// The table name qualified by database (followed by "." or, when blank-led, written without
// the blank and followed by ":") and owner.
int GV_layerinfo_get_spatial_column(const GV_LAYERINFO* info, char* table, char* column) {
  return getter(info, table && column ? table : nullptr, [&] {
    std::strcpy(column, info->spatial_column);
    table[0] = '\0';
    // With owner "own" and table "t", a database "db" gives "db.own.t" and " db" gives "db:own.t".
    // The table text was emptied above, so the appends below also work when there is no database.
    if (info->database_name[0] == ' ')
      std::sprintf(table, "%s:", info->database_name + 1);
    else if (info->database_name[0] != '\0')
      std::sprintf(table, "%s.", info->database_name);
    // An owner that is empty or begins with a blank is left out together with its dot.
    if (info->owner[0] != '\0' && info->owner[0] != ' ') std::strcat(std::strcat(table, info->owner), ".");
    std::strcat(table, info->table_name);
    return 0;
  });
}

int GV_layerinfo_set_spatial_column(GV_LAYERINFO* info, const char* table, const char* column) {
  return setter(info, [&] {
    if (!table || !column) return GVB_INVALID_POINTER;
    // Both lengths are tested before either name is copied, so the two change together or not at
    // all. A length equal to the field size is refused, because the ending null needs a place.
    const size_t column_length = std::strlen(column), table_length = std::strlen(table);
    if (column_length == 0 || column_length >= sizeof info->spatial_column || table_length == 0 ||
        table_length >= sizeof info->table_name)
      return GVB_INVALID_PARAM_VALUE;
    // Case is ignored, so "Roads" and "ROADS" count as the same name.
    if (strcasecmp(table, column) == 0) return ADM_TABLE_EQUALS_COLUMN;
    std::strcpy(info->table_name, table);
    std::strcpy(info->spatial_column, column);
    return 0;
  });
}

// The yes/no pairs from here on each read or change one bit of layer_config. The is and has forms
// answer 0 for a bad description, while the set forms return an error code.
int GV_layerinfo_is_3D(const GV_LAYERINFO* info) { return flag_of(info, GVB_LAYER_HAS_Z); }
int GV_layerinfo_set_3D(GV_LAYERINFO* info, int32_t on) { return set_flag(info, GVB_LAYER_HAS_Z, on); }
int GV_layerinfo_is_measured(const GV_LAYERINFO* info) { return flag_of(info, GVB_LAYER_HAS_MEASURES); }
int GV_layerinfo_set_measured(GV_LAYERINFO* info, int32_t on) { return set_flag(info, GVB_LAYER_HAS_MEASURES, on); }
int GV_layerinfo_is_in_load_mode(const GV_LAYERINFO* info) { return flag_of(info, kLoadMode); }
int GV_layerinfo_set_load_mode(GV_LAYERINFO* info, int32_t on) { return set_flag(info, kLoadMode, on); }
int GV_layerinfo_has_anno(const GV_LAYERINFO* info) { return flag_of(info, GVB_LAYER_HAS_ANNO); }
int GV_layerinfo_set_anno(GV_LAYERINFO* info, int32_t on) { return set_flag(info, GVB_LAYER_HAS_ANNO, on); }
int GV_layerinfo_has_cad(const GV_LAYERINFO* info) { return flag_of(info, GVB_LAYER_HAS_CAD); }
int GV_layerinfo_set_cad(GV_LAYERINFO* info, int32_t on) { return set_flag(info, GVB_LAYER_HAS_CAD, on); }

int GV_layerinfo_set_storage_type(GV_LAYERINFO* info, int32_t storage) {
  return setter(info, [&] {
    const int32_t bits = storage & kStorageBits;
    // Exactly one storage bit must be given. bits & (bits - 1) drops the lowest set bit: 0x1000000
    // leaves 0 and passes, while 0x1800000 leaves 0x1000000 and is refused.
    if ((storage & ~kStorageBits) || bits == 0 || (bits & (bits - 1))) return ADM_INVALID_STORAGE;
    info->layer_config = (info->layer_config & ~kStorageBits) | bits;
    return 0;
  });
}

int GV_layerinfo_get_storage_type(const GV_LAYERINFO* info, int32_t* storage) {
  return setter(const_cast<LAYER*>(info), [&] {
    // The first bit found in the table's order wins, if more than one is set. A description fresh
    // from GV_layerinfo_create has none, so it gets ADM_INVALID_STORAGE until a type is set.
    for (int32_t bit : kStorageOrder)
      if (info->layer_config & bit) return *storage = bit, 0;
    return ADM_INVALID_STORAGE;
  });
}

// These six tests pick their bit by its position in kStorageOrder, so reordering that table would
// change their answers as well as the lookup order.
int GV_layerinfo_is_storage_gvbbinary(const GV_LAYERINFO* info) { return flag_of(info, kStorageOrder[0]); }
int GV_layerinfo_is_storage_normalized(const GV_LAYERINFO* info) { return flag_of(info, kStorageOrder[1]); }
int GV_layerinfo_is_storage_wkb(const GV_LAYERINFO* info) { return flag_of(info, kStorageOrder[2]); }
int GV_layerinfo_is_storage_sql(const GV_LAYERINFO* info) { return flag_of(info, kStorageOrder[3]); }
int GV_layerinfo_is_storage_external(const GV_LAYERINFO* info) { return flag_of(info, kStorageOrder[4]); }
int GV_layerinfo_is_storage_lob(const GV_LAYERINFO* info) { return flag_of(info, kStorageOrder[5]); }

int GV_layerinfo_get_mvktype(const GV_LAYERINFO* info, char* type) {
  // The type sits in the second byte of layer_config, so 0x0100 comes out as 1.
  return getter(info, type, [&] { return *type = static_cast<char>((info->layer_config & kModelType) >> 8), 0; });
}

// Answers 1 when any bit of that byte is set, so a type of 0 reads as having none.
int GV_layerinfo_has_mvktype(const GV_LAYERINFO* info) { return flag_of(info, kModelType); }

int GV_layerinfo_set_mvktype(GV_LAYERINFO* info, int32_t type) {
  return setter(info, [&] {
    // Only the low byte of type counts: 0x101 is taken as 1 and the higher bits are dropped.
    // Setting 0 clears the type.
    const int32_t low = type & 0xff;
    if (low != 0 && low != 1) return GVB_INVALID_PARAM_VALUE;
    info->layer_config = (info->layer_config & ~kModelType) | (low << 8);
    return 0;
  });
}

}  // extern "C"
