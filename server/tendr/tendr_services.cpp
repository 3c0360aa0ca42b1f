// Services of a connection for the database layer (the callbacks of its instance
// configuration), the small connection-level services, and the seeding of the id allocators.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "svrsys/catalog/catalog_registrations.h"
#include "svrsys/catalog/catalog_versions.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_ids.h"
#include "svrsys/db_ids_commit.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_stamps.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/shm/sm_ids.h"
#include "system/gvs_bitmap.h"
#include "tendr/obj_layers.h"
#include "tendr/obj_registry.h"
#include "tendr/tendr_server.h"
#include "tendr/tendr_stream.h"

namespace {

constexpr int kLayerSlots = 6;          // SM_shared_info: size of the layer table
constexpr int kRegistrationSlots = 8;   // size of the registration table
constexpr int kRasterColumnSlots = 12;  // size of the raster-column table
constexpr int kNoMessageText = -1011;
constexpr int kRegistrationOutOfRange = -219;
constexpr int kScanEnd = -4;
constexpr int kClaimLayer = 22;  // SM_claim_number: the slot tables
constexpr int kClaimRegistration = 23;
constexpr int kClaimRasterColumn = 24;

server_handle* server_of(void* context) { return static_cast<server_handle*>(context); }

// The layer's change stamp (db_stamps.h): what the layer cache compares before it hands out an
// entry.
int32_t layer_time(void*, int32_t layer) { return db_stamp_fold(db_stamp_current(DB_STAMP_LAYER, layer)); }

// Feature ids from the layer's sequence.
int32_t fid_range(void* context, int32_t layer, int32_t count) {
  server_handle* s = server_of(context);
  return s ? layer_reserve_fid_range(s, layer, count) : -1;
}

int32_t process_entry(server_handle* s, int32_t pid, void** entry) {
  if (!entry) return GVB_INVALID_PARAM_VALUE;
  *entry = s && s->shm ? SM_pinfo_find(s->shm, pid) : nullptr;
  return *entry ? 0 : -1;
}

int32_t process_entry_own(void* context, void** entry) {
  server_handle* s = server_of(context);
  return process_entry(s, s ? s->server_id : 0, entry);
}

int32_t process_entry_find(void* context, int32_t pid, void** entry) {
  return process_entry(server_of(context), pid, entry);
}

int32_t registration_callback_by_name(void* context, const char* table, REGISTRATION* out) {
  if (!table || !out) return GVB_INVALID_PARAM_VALUE;
  out->registration_id = 0;
  server_handle* s = server_of(context);
  return s && s->registry ? registration_get_by_name(s->registry, table, out) : REG_NOT_REGISTERED;
}

int32_t registration_callback_by_id(void* context, int32_t id, REGISTRATION* out) {
  if (!out) return GVB_INVALID_PARAM_VALUE;
  server_handle* s = server_of(context);
  return s && s->registry ? registration_get_by_id(s->registry, id, out) : REG_BAD_ID;
}

// Frees the modified-tables sets of the connection's streams bound to a state; the connection
// holds no stream state until the stream table is built, so there is nothing to free yet.
void* connection_release_state_data(void* context) { return context; }

// Reads the numbers in use as a bitmap of the table's size and marks them taken; *highest is
// the highest of them (0 for none).
int numbers_init(SM_HANDLE* shm, DB_INSTANCE* instance, int selector, int (*read)(DB_INSTANCE*, int, Bitmap**),
                 int (*mark)(SM_HANDLE*, const Bitmap*), bool touch_layers, int* highest = nullptr) {
  const int n = SM_shared_info(shm, selector);
  if (n <= 0) return 0;
  Bitmap* bitmap = nullptr;
  int rc = read(instance, n, &bitmap);
  if (rc != 0) {
    GVS_Bitmap_Destroy(bitmap);
    return rc;
  }
  for (int i = 0; i < n; ++i)
    if (GVS_Bitmap_Test(bitmap, i)) {
      if (touch_layers) SM_layer_touch(shm, i + 1);
      if (highest) *highest = i + 1;
    }
  rc = mark(shm, bitmap);
  GVS_Bitmap_Destroy(bitmap);
  return rc;
}

int counter_init(SM_HANDLE* shm, DB_INSTANCE* instance, int (*read)(DB_INSTANCE*, int*), int (*store)(SM_HANDLE*, int)) {
  int id = 0;
  const int rc = read(instance, &id);
  if (rc != 0) return rc;
  return store(shm, id) == 0 ? 0 : -1;
}

// Stores the catalogue's registrations in the table; only_missing keeps the entries already
// cached and passes over ids beyond the table. *highest: the highest id within the table.
int registrations_take_in(SM_HANDLE* shm, DB_INSTANCE* instance, bool only_missing, int* highest = nullptr) {
  const int n = SM_shared_info(shm, kRegistrationSlots);
  REGISTRATION registration{};
  for (int first = 1;; first = 0) {
    const int rc = DB_registration_scan(instance, first, &registration);
    if (rc == kScanEnd) return 0;
    if (rc == GVB_DBMS_ERROR) {
      const DB_XERR xerr = DB_instance_get_xerr(instance);
      std::fprintf(stderr, "DBMS Error in registry_init(): %d\n%s\n%s\n", xerr.dbms_code, xerr.message, xerr.second_text);
    }
    if (rc != 0) return rc;
    const int id = registration.registration_id;
    if (id < 1 || id > n) {
      if (only_missing) continue;
      return kRegistrationOutOfRange;
    }
    if (highest && id > *highest) *highest = id;
    if (only_missing && SM_registration_time_last_modified(shm, id) != 0) continue;
    SM_shared_registration_set(shm, id, &registration);
  }
}

struct SlotKind {
  int source;      // the instance's sequence (db_ids.h)
  int size;        // SM_shared_info: the table's size
  int claim;       // SM_claim_number
  int none_free;   // the table is full
  int (*take_in)(SM_HANDLE*, DB_INSTANCE*, int* highest);  // marks the catalogue's numbers taken
};

// A slot number for a creation. The numbers the catalogue holds are marked taken, then the
// number comes from the instance's sequence, above the highest of them: creations of every
// road at the same instant draw distinct values, so none waits for another's row. Once the
// sequence has gone round the table, its value is where the search for a free slot begins;
// the catalogue's key refuses a number that an uncommitted row of another road holds.
int claim_number(server_handle* s, const SlotKind& kind) {
  const int n = SM_shared_info(s->shm, kind.size);
  if (n <= 0) return kind.none_free;
  int highest = 0;  // the routine reads the highest number itself
  if (const int rc = kind.take_in(s->shm, s->instance, &highest)) {
    connection_error_capture(s);
    return rc;
  }
  int64_t drawn = 0;
  if (const int rc = db_ids_draw_number(kind.source, &drawn)) {
    if (rc == GVB_DBMS_ERROR) connection_error_capture(s);
    return rc;
  }
  const int start = static_cast<int>((drawn - 1) % n);
  for (int i = 0; i < n; ++i) {
    const int got = SM_claim_number(s->shm, kind.claim, (start + i) % n + 1);
    if (got != 0) return got;
  }
  return kind.none_free;
}

int take_in_layers(SM_HANDLE* shm, DB_INSTANCE* instance, int* highest) {
  return numbers_init(shm, instance, kLayerSlots, DB_instance_get_layer_number_bitmap, SM_available_layer_ids_set, false,
                      highest);
}

int take_in_raster_columns(SM_HANDLE* shm, DB_INSTANCE* instance, int* highest) {
  return numbers_init(shm, instance, kRasterColumnSlots, DB_instance_get_rascol_number_bitmap,
                      SM_available_rastercolumn_ids_set, false, highest);
}

int take_in_registrations(SM_HANDLE* shm, DB_INSTANCE* instance, int* highest) {
  return registrations_take_in(shm, instance, true, highest);
}

// The registration as the catalogue holds it now: the instance's entry when it carries the
// registration's current stamp, else read again and entered with that stamp (so permissions are
// fetched again), or cleared when the catalogue no longer holds it. The stamp is taken before
// the read: an entry is never newer by its stamp than by its content.
int registration_current(server_handle* s, int32_t id, REGISTRATION* r) {
  const int32_t stamp = db_stamp_fold(db_stamp_current(DB_STAMP_REGISTRATION, id));
  // The entry and the stamp it was stored with, in one read of the instance table.
  if (SM_shared_registration_get(s->shm, id, r) == 0 && r->privileges == stamp) return 0;
  REGISTRATION stored{};
  const int rc = catalog_registration_read(s->instance, id, nullptr, nullptr, nullptr, &stored);
  if (rc == REG_NOT_REGISTERED) {
    SM_shared_registration_clear(s->shm, id);
    return REG_NOT_REGISTERED;
  }
  if (rc != 0) {
    connection_error_capture(s);
    return rc;
  }
  if (SM_shared_registration_set_stamped(s->shm, id, &stored, stamp) != 0) return REG_BAD_ID;
  return SM_shared_registration_get(s->shm, id, r);
}

}  // namespace

void connection_config_fill(server_handle* s, DB_INSTANCE_CONFIG* config) {
  *config = DB_INSTANCE_CONFIG{};
  config->user_context = s;
  config->commit_interval = s->autocommit;
  config->layer_cache_size = s->layers;
  config->layer_time_fn = layer_time;
  config->fid_range_fn = fid_range;
  config->codepage = &s->client_codepage;
  config->statecaching = s->statecaching;
  config->own_process_fn = process_entry_own;
  config->process_by_id_fn = process_entry_find;
  config->registration_by_name_fn = registration_callback_by_name;
  config->registration_by_id_fn = registration_callback_by_id;
  config->destroy_fn = connection_release_state_data;
  config->lock_wait = s->lock_wait;
  config->owner_code_seconds = s->owner_code_seconds;
}

int dbms_get_info(int32_t* dbms_id, int32_t* properties) {
  *dbms_id = DB_dbms_get_id();
  *properties = DB_dbms_get_properties();
  return 0;
}

int message_get_text(server_handle* s, int32_t code, char* text, int capacity) {
  text[0] = '\0';
  if (!s->has_catalogue) return kNoMessageText;
  char** table = s->catalogue.errors;
  int count = s->catalogue.nerrors;
  int64_t index = -static_cast<int64_t>(code);
  if (code < -999) {
    table = s->catalogue.warnings;
    count = s->catalogue.nwarnings;
    index = -static_cast<int64_t>(code) - 1000;
  }
  // Only codes the catalogue covers have a text.
  if (!table || index < 0 || index >= count) return GVB_INVALID_PARAM_VALUE;
  std::string message(table[index], table[index + 1]);
  for (size_t at; (at = message.find("\n+")) != std::string::npos;) message.erase(at, 2);
  if (size_t end = message.find_first_of("\r\n"); end != std::string::npos) message.resize(end);
  std::snprintf(text, static_cast<size_t>(capacity), "%s", message.c_str());
  return 0;
}

server_handle* xerr_clear(server_handle* s) {
  s->xerr.error_code = 0;
  s->xerr.dbms_code = 0;
  s->xerr.message[0] = '\0';
  s->xerr.second_text[0] = '\0';
  return s;
}

int application_ids_set(server_handle* s, int32_t* ids, int32_t count) {
  std::free(s->application_ids);
  s->application_ids = ids;
  s->application_id_count = count;
  return 0;
}

int registration_is_app_locked(const server_handle* s, const REGISTRATION* registration, int32_t mask) {
  return (registration->object_flags & mask) != 0 && s->application_id_count <= 0;
}

int layer_ids_init(SM_HANDLE* shm, DB_INSTANCE* instance) {
  return numbers_init(shm, instance, kLayerSlots, DB_instance_get_layer_number_bitmap, SM_available_layer_ids_set, true);
}

int metadata_ids_init(SM_HANDLE* shm, DB_INSTANCE* instance) {
  return counter_init(shm, instance, DB_instance_get_max_metadata_id, SM_next_metadata_id_set);
}

int rascol_ids_init(SM_HANDLE* shm, DB_INSTANCE* instance) {
  return numbers_init(shm, instance, kRasterColumnSlots, DB_instance_get_rascol_number_bitmap,
                      SM_available_rastercolumn_ids_set, false);
}

int registry_init(SM_HANDLE* shm, DB_INSTANCE* instance) { return registrations_take_in(shm, instance, false); }

namespace {

int id_sources(DB_INSTANCE* instance, int instance_start) {
  if (const int rc = db_ids_create(instance, instance_start)) return rc;
  // The change stamps, made by the administrator's start for an instance of an older build;
  // until then another user's servers find none and read every description again.
  int rc = db_stamps_create(instance);
  // The check of the ids a transaction carries inside its commit, likewise.
  if (rc == 0) rc = db_ids_commit_create(instance);
  char user[TENDR_NAME_SIZE] = {0};
  DB_instance_get_current_user(instance, user);
  return rc != 0 && DB_instance_user_is_gvb_admin(instance, user) == 1 ? rc : 0;
}

}  // namespace

int id_sources_init(SM_HANDLE*, DB_INSTANCE* instance) { return id_sources(instance, 0); }

int id_sources_start(SM_HANDLE*, DB_INSTANCE* instance) { return id_sources(instance, 1); }

int version_ids_init(SM_HANDLE* shm, DB_INSTANCE* instance) {
  int rc = counter_init(shm, instance, DB_instance_get_max_state_id, SM_next_state_id_set);
  if (rc == 0) rc = counter_init(shm, instance, DB_instance_get_max_version_id, SM_next_version_id_set);
  if (rc != 0) return rc;
  // The default state is the one of the administrator's DEFAULT version, whoever connects.
  char administrator[TENDR_NAME_SIZE] = {0};
  DB_instance_get_admin_user(instance, administrator);
  VERSION version{};
  if (DB_version_get_by_name(instance, administrator, "DEFAULT", &version) != 0) return 0;
  return SM_default_state_id_set(shm, version.state_id);
}

int locator_ids_init(SM_HANDLE* shm, DB_INSTANCE* instance) {
  return counter_init(shm, instance, DB_instance_get_max_locator_id, SM_next_locator_id_set);
}

void layer_changed(server_handle* s, int32_t layer_id) {
  if (s->shm) SM_layer_touch(s->shm, layer_id);
  db_layer_cache_forget(s->instance, layer_id);
  db_stamps_changed();
}

int layer_restamp(server_handle* s, int32_t layer_id) {
  if (const int rc = db_stamp_bump(DB_STAMP_LAYER, layer_id)) {
    connection_error_capture(s);
    return rc;
  }
  layer_changed(s, layer_id);
  return 0;
}

int instance_read_registration(server_handle* s, const char* database, const char* owner, const char* table,
                               REGISTRATION* r) {
  char folded[3][160] = {};
  std::snprintf(folded[0], sizeof folded[0], "%s", database ? database : "");
  std::snprintf(folded[1], sizeof folded[1], "%s", owner ? owner : "");
  std::snprintf(folded[2], sizeof folded[2], "%s", table ? table : "");
  if (!DB_dbms_is_case_sensitive())
    for (auto& name : folded) GVS_CpgToUpper(name, sizeof name, &s->client_codepage);
  const int rc = catalog_registration_read(s->instance, 0, folded[0], folded[1], folded[2], r);
  if (rc != 0 && rc != REG_NOT_REGISTERED) connection_error_capture(s);
  return rc;
}

int instance_find_registration(server_handle* s, const char* database, const char* owner, const char* table,
                               REGISTRATION* r) {
  int rc = SM_registration_find(s->shm, database, owner, table, r);
  if (rc == 0) {
    // The entry found carries the stamp it was stored with: at the current stamp it is the
    // registration as the catalogue holds it now, and so of this name.
    const int32_t id = r->registration_id;
    if (r->privileges == db_stamp_fold(db_stamp_current(DB_STAMP_REGISTRATION, id))) return 0;
    // Else the entry of the name, as it is now; still of the name (a table renamed meanwhile is not).
    rc = registration_current(s, id, r);
    if (rc == 0 && SM_registration_find(s->shm, database, owner, table, r) == 0 && r->registration_id == id) return 0;
    if (rc != 0 && rc != REG_NOT_REGISTERED) return rc;
  } else if (rc != REG_NOT_REGISTERED) {
    return rc;
  }
  REGISTRATION stored{};
  if ((rc = instance_read_registration(s, database, owner, table, &stored)) != 0) return rc;
  rc = registration_current(s, stored.registration_id, r);
  return rc == REG_BAD_ID ? REG_NOT_REGISTERED : rc;
}

int instance_registration_by_id(server_handle* s, int32_t id, REGISTRATION* r) {
  if (id <= 0) return REG_BAD_ID;
  const int rc = registration_current(s, id, r);
  return rc == REG_NOT_REGISTERED ? REG_BAD_ID : rc;
}

void instance_registrations_current(server_handle* s) {
  const int n = SM_shared_info(s->shm, kRegistrationSlots);
  REGISTRATION r{};
  for (int32_t id = 1; id <= n; ++id) {
    const int64_t stamp = db_stamp_current(DB_STAMP_REGISTRATION, id);
    const int32_t cached = SM_registration_time_last_modified(s->shm, id);
    if ((stamp == 0 && cached == 0) || cached == db_stamp_fold(stamp)) continue;
    registration_current(s, id, &r);
  }
}

int instance_claim_layer_number(server_handle* s) {
  return claim_number(s, {DB_IDS_LAYER, kLayerSlots, kClaimLayer, SM_NO_FREE_LAYER, take_in_layers});
}

int instance_claim_rastercolumn_number(server_handle* s) {
  return claim_number(
      s, {DB_IDS_RASTERCOLUMN, kRasterColumnSlots, kClaimRasterColumn, SM_NO_FREE_RASTERCOLUMN, take_in_raster_columns});
}

int instance_claim_registration_id(server_handle* s) {
  return claim_number(
      s, {DB_IDS_REGISTRATION, kRegistrationSlots, kClaimRegistration, SM_NO_FREE_REGISTRATION, take_in_registrations});
}

int id_handlers_init(server_handle* s) {
  const struct {
    int (*seed)(SM_HANDLE*, DB_INSTANCE*);
    const char* message;
  } steps[] = {
      {registry_init, "Unable to initialize table registry (%d)\n"},
      {layer_ids_init, "Unable to initialize layer number handler (%d)\n"},
      {metadata_ids_init, "Unable to initialize metadata handling (%d)\n"},
      {rascol_ids_init, "Unable to initialize raster column number handler (%d)\n"},
      {version_ids_init, "Unable to initialize version handling (%d)\n"},
      {locator_ids_init, "Unable to initialize locator handling (%d)\n"},
  };
  // The sources the allocators draw from, before anything is seeded (an older build's
  // instance gets them now); their failure ends the start as the registry's would.
  if (const int rc = id_sources_init(s->shm, s->instance)) {
    std::fprintf(stderr, "Unable to initialize the instance's id sequences (%d)\n", rc);
    return TENDR_EXIT_REGISTRY;
  }
  int exit_code = TENDR_EXIT_REGISTRY;
  for (const auto& step : steps) {
    const int rc = step.seed(s->shm, s->instance);
    if (rc != 0) {
      std::fprintf(stderr, step.message, rc);
      return exit_code;
    }
    ++exit_code;
  }
  return 0;
}

int database_list(server_handle* s, int* count, char (**names)[32]) {
  const int rc = DB_database_list(s->instance, count, names);
  if (rc != 0) connection_error_capture(s);
  return rc;
}

int database_use(server_handle* s, const char* name) {
  const int rc = DB_database_use(s->instance, name);
  if (rc != 0) connection_error_capture(s);
  return rc;
}
