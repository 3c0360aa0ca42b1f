// Locator and metadata workers.
#include "tendr/obj_locators.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "svrsys/catalog/catalog_metadata.h"
#include "svrsys/catalog/catalog_registrations.h"
#include "svrsys/db_instance.h"
#include "svrsys/shm/sm_segment.h"
#include "tendr/obj_registry.h"
#include "tendr/obj_worker.h"

namespace {

// Creates, changes, lists and deletes locators and metadata rows, and keeps the REG_HAS_LOCATOR
// flag of a registration in step with the locators attached to its table. Changes refuse a
// read-only connection, and those to stored locators or to a table also a user who is neither
// owner nor administrator, before the database work runs inside in_update. A table is tied to a
// locator by a metadata row whose value is the locator's id, so table_add_locator goes through
// locator_create and table_metadata_add before it sets the flag. Both metadata lists come from
// metadata_walk.
constexpr int32_t kTableObject = 1;
constexpr int kMetadataEnd = -4;

std::string current_user(server_handle* s) {
  char user[64] = "";
  DB_instance_get_current_user(s->instance, user);
  return user;
}

// The owner, compared exactly, or the administrative user.
bool owner_or_administrator(server_handle* s, const char* owner) {
  const std::string user = current_user(s);
  // The administrator is asked for only when the names differ, and only the answer 1 counts as
  // yes, so any other result grants nothing. The comparison is case-sensitive: owner GIS does not
  // match user gis.
  return user == owner || DB_instance_user_is_gvb_admin(s->instance, user.c_str()) == 1;
}

// The registration of a table whose locators or metadata change, with the ownership rule.
int owned_registration(server_handle* s, const char* table, REGISTRATION* r) {
  // The read-only test comes before the lookup, so a read-only connection gets its code even for a
  // table that does not exist.
  if (s->readonly) return s->readonly_code;
  if (const int status = registration_get_by_name(s->registry, table, r); status != 0) return status;
  return owner_or_administrator(s, r->owner) ? 0 : REG_NO_PERMISSION;
}

// The record ids of the properties, one each: 0 until the procedure that makes each row draws it.
int take_record_ids(server_handle*, int32_t count, std::vector<int>* ids) {
  ids->assign(static_cast<size_t>(count > 0 ? count : 0), 0);
  return 0;
}

// The stored row of a record id, refused unless it belongs to the registration's table.
int stored_row_of(server_handle* s, const REGISTRATION& r, int32_t record_id, METADATA* row) {
  if (const int status = DB_metadata_get_info_by_id(s->instance, record_id, row); status != 0)
    return captured(s, status);
  // The row was found by its id alone, so this comparison is what ties it to the registration.
  // Both parts must match, since two owners can each have a table of the same name.
  const bool belongs = std::strcmp(row->object_name, r.table_name) == 0 && std::strcmp(row->object_owner, r.owner) == 0;
  return belongs ? 0 : REG_NO_PERMISSION;
}

int set_locator_bit(server_handle* s, REGISTRATION* r, bool on) {
  if (on) r->object_flags |= REG_HAS_LOCATOR;
  else r->object_flags &= ~REG_HAS_LOCATOR;
  return registration_update(s->registry, r);
}

// Metadata rows of a count query and a walk from the first row.
int metadata_walk(server_handle* s, const char* where, const char* table, METADATA** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  int expected = 0;
  int status = table ? DB_instance_get_metadata_count_by_table(s->instance, table, &expected)
                     : DB_instance_get_metadata_count(s->instance, where, &expected);
  if (status != 0) return captured(s, status);
  if (expected < 1) return 0;
  auto* rows = static_cast<METADATA*>(std::calloc(static_cast<size_t>(expected), sizeof(METADATA)));
  if (!rows) return GVB_SERVER_NO_MEMORY;
  int32_t n = 0;
  METADATA row{};
  // Rows that answer REG_NO_PERMISSION are passed over without ending the walk, so the count
  // returned can be smaller than the count queried: 5 expected with 2 refused gives 3.
  for (status = DB_metadata_first(s->instance, &row, where ? where : "", table ? table : ""); status == 0 || status == REG_NO_PERMISSION;
       status = DB_metadata_next(s->instance, &row, nullptr, nullptr)) {
    if (status == REG_NO_PERMISSION) continue;
    rows[n < expected ? n : expected - 1] = row;  // more rows than counted reuse the last record
    if (n < expected) ++n;
  }
  // On a failure the rows gathered so far are dropped and the caller's list stays null, so no
  // partial result is handed out.
  if (status != kMetadataEnd) {
    std::free(rows);
    return captured(s, status);
  }
  *list = rows;
  *count = n;
  return 0;
}

}  // namespace

extern "C" {

void locator_properties_free(locator* record) {
  std::free(record->property_names);
  std::free(record->property_values);
  record->property_names = record->property_values = nullptr;
}

void locator_list_free(int32_t count, locator* list) {
  for (int32_t i = 0; list && i < count; ++i) locator_properties_free(&list[i]);
  std::free(list);
}

int locator_create(server_handle* s, locator* record) {
  if (s->readonly) return s->readonly_code;
  return in_update(s, [&] {
    // The owner is overwritten with the connection's user, whatever the client sent, because later
    // changes are allowed by this field.
    std::snprintf(record->owner, sizeof record->owner, "%s", current_user(s).c_str());
    record->id = 0;  // drawn by the procedure that makes the row
    std::vector<int> ids;
    if (const int status = take_record_ids(s, record->num_properties, &ids); status != 0) return status;
    return captured(s, DB_sp_gvblocators_def_insert(s->instance, record, ids.data(), record->property_names,
                                                    record->property_values));
  });
}

int locator_alter(server_handle* s, locator* record) {
  if (s->readonly) return s->readonly_code;
  locator stored{};
  int status = captured(s, DB_locator_get_info_by_id(s->instance, record->id, &stored));
  // Only the owner is needed from the stored record, and it lies in the record itself, so the
  // property arrays can go before any return. The record starts zeroed, which makes this harmless
  // if the lookup failed without filling the pointers.
  locator_properties_free(&stored);
  if (status != 0) return status;
  // The right is judged by the stored owner, not by the owner field of the client's record, which
  // the client could set to its own name.
  if (!owner_or_administrator(s, stored.owner)) return REG_NO_PERMISSION;
  return in_update(s, [&] {
    std::vector<int> ids;
    if (const int taken = take_record_ids(s, record->num_properties, &ids); taken != 0) return taken;
    return captured(s, DB_sp_gvblocators_def_update(s->instance, record, ids.data(), record->property_names,
                                                    record->property_values));
  });
}

int locator_delete(server_handle* s, int32_t locator_id) {
  if (s->readonly) return s->readonly_code;
  locator stored{};
  int status = captured(s, DB_locator_get_info_by_id(s->instance, locator_id, &stored));
  locator_properties_free(&stored);
  if (status != 0) return status;
  if (!owner_or_administrator(s, stored.owner)) return REG_NO_PERMISSION;
  return in_update(s, [&] {
    int* tables = nullptr;
    int count = 0;
    int result = captured(s, DB_sp_gvblocators_def_delete(s->instance, locator_id, &tables, &count));
    // The delete hands back registration ids, and the loop clears the locator flag on each. The
    // first failure stops the loop and becomes the result, and the id array is freed on either
    // path.
    for (int i = 0; result == 0 && i < count; ++i) {
      REGISTRATION r{};
      result = registration_get_by_id(s->registry, tables[i], &r);
      if (result == 0) result = set_locator_bit(s, &r, false);
    }
    std::free(tables);
    return result;
  });
}

int locator_get_info(server_handle* s, const char* name, locator* record) {
  return captured(s, DB_locator_get_info(s->instance, name, record));
}

int locator_get_info_by_id(server_handle* s, int32_t locator_id, locator* record) {
  return captured(s, DB_locator_get_info_by_id(s->instance, locator_id, record));
}

int locator_get_info_list(server_handle* s, const char* where, int32_t* count, locator** list) {
  int n = 0;
  *list = nullptr;
  const int status = captured(s, DB_locator_get_info_list(s->instance, where, list, &n));
  *count = status == 0 ? n : 0;
  return status;
}

int table_add_locator(server_handle* s, const char* table, locator* record) {
  REGISTRATION r{};
  int status = owned_registration(s, table, &r);
  if (status != 0) return status;
  // An id above 0 names a locator that only has to exist already; otherwise a new one is created
  // from the record. The reference row below relies on the creation having put the new id into the
  // record.
  if (record->id > 0) {
    locator stored{};
    status = locator_get_info_by_id(s, record->id, &stored);
    locator_properties_free(&stored);
  } else {
    status = locator_create(s, record);
  }
  if (status != 0) return status;
  // This row ties the locator to the table: for locator 42 its value is the text 42. The object
  // name, owner and type are filled in by table_metadata_add.
  METADATA reference{};
  std::snprintf(reference.class_name, sizeof reference.class_name, "GVB internal");
  std::snprintf(reference.property, sizeof reference.property, "Locator ID");
  std::snprintf(reference.prop_value, sizeof reference.prop_value, "%d", record->id);
  if ((status = table_metadata_add(s, table, 1, &reference)) != 0) return status;
  // The flag goes on last, so it is not set when the locator or its reference row failed.
  return in_update(s, [&] { return set_locator_bit(s, &r, true); });
}

int table_delete_locator(server_handle* s, const char* table, int32_t locator_id) {
  if (s->readonly) return s->readonly_code;
  REGISTRATION r{};
  int status = registration_get_by_name(s->registry, table, &r);
  if (status != 0) return status;
  if (!(r.object_flags & REG_HAS_LOCATOR)) return LOCATOR_NONE_ON_TABLE;
  if (!owner_or_administrator(s, r.owner)) return REG_NO_PERMISSION;
  return in_update(s, [&] {
    int last = 0;
    const int deleted = captured(s, DB_registered_table_delete_locator(s->instance, &r, locator_id, &last));
    // The flag is cleared only when the delete succeeded and reported the table's last locator, so
    // a table with 2 locators keeps its flag after losing one.
    if (deleted != 0 || !last) return deleted;
    return set_locator_bit(s, &r, false);
  });
}

int table_get_locator(server_handle* s, const char* table, int32_t** ids, int32_t* count) {
  *ids = nullptr;
  *count = 0;
  REGISTRATION r{};
  if (const int status = registration_get_by_name(s->registry, table, &r); status != 0) return status;
  if (!(r.object_flags & REG_HAS_LOCATOR)) return LOCATOR_NONE_ON_TABLE;
  int n = 0;
  const int status = captured(s, DB_registered_table_get_locator(s->instance, &r, ids, &n));
  *count = status == 0 ? n : 0;
  return status;
}

int table_metadata_add(server_handle* s, const char* table, int32_t count, METADATA* records) {
  REGISTRATION r{};
  int status = owned_registration(s, table, &r);
  if (status != 0) return status;
  std::vector<METADATA*> pointers;
  for (int32_t i = 0; i < count; ++i) {
    // The caller's records are changed in place: table name, owner, type and date are set here, so
    // a client cannot file a row under another table.
    METADATA& m = records[i];
    m.record_id = 0;  // drawn by the procedure that makes the row
    std::snprintf(m.object_name, sizeof m.object_name, "%s", r.table_name);
    std::snprintf(m.object_owner, sizeof m.object_owner, "%s", r.owner);
    m.object_type = kTableObject;
    m.creation_date = static_cast<uint32_t>(std::time(nullptr));
    pointers.push_back(&m);
  }
  return in_update(s, [&] {
    const int inserted = DB_sp_metadata_def_insert(s->instance, pointers.data(), count);
    return inserted == -37 ? METADATA_TABLE_MISSING : captured(s, inserted);
  });
}

int table_metadata_alter(server_handle* s, const char* table, int32_t count, const METADATA* records) {
  REGISTRATION r{};
  int status = owned_registration(s, table, &r);
  if (status != 0) return status;
  return in_update(s, [&] {
    for (int32_t i = 0; i < count; ++i) {
      const METADATA& m = records[i];
      // A record that names another table is skipped without an error, so success does not mean
      // that every record was stored.
      if (std::strcmp(m.object_name, r.table_name) != 0) continue;
      METADATA row{};
      if (const int checked = stored_row_of(s, r, m.record_id, &row); checked != 0) return checked;
      // The update starts from the stored row and replaces only its class, property, value,
      // description and date, so the row keeps its table, owner and type.
      std::memcpy(row.class_name, m.class_name, sizeof row.class_name);
      std::memcpy(row.property, m.property, sizeof row.property);
      std::memcpy(row.prop_value, m.prop_value, sizeof row.prop_value);
      std::memcpy(row.description, m.description, sizeof row.description);
      row.creation_date = static_cast<uint32_t>(std::time(nullptr));
      if (const int updated = DB_sp_metadata_def_update(s->instance, &row); updated != 0) {
        captured(s, updated);
        // The captured call above is made for its effect on the connection alone. The client gets
        // the no-permission status as it is and GVB_DBMS_ERROR for any other failure, and the
        // later records are not processed.
        return updated == REG_NO_PERMISSION ? updated : static_cast<int>(GVB_DBMS_ERROR);
      }
    }
    return 0;
  });
}

int table_metadata_delete(server_handle* s, const char* table, int32_t count, const int32_t* record_ids) {
  REGISTRATION r{};
  int status = owned_registration(s, table, &r);
  if (status != 0) return status;
  for (int32_t i = 0; i < count; ++i) {
    METADATA row{};
    // All ids are checked before the first delete, so one id of another table refuses the whole
    // call and nothing is removed.
    if ((status = stored_row_of(s, r, record_ids[i], &row)) != 0) return status;
  }
  return in_update(s, [&] { return captured(s, DB_sp_metadata_def_delete(s->instance, count, record_ids)); });
}

int table_metadata_delete_where(server_handle* s, const char* table, const char* where) {
  REGISTRATION r{};
  int status = owned_registration(s, table, &r);
  if (status != 0) return status;
  return in_update(s, [&] { return captured(s, DB_sp_metadata_def_delete_by_where(s->instance, &r, where)); });
}

int table_metadata_get_list(server_handle* s, const char* table, METADATA** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  REGISTRATION r{};
  if (const int status = registration_get_by_name(s->registry, table, &r); status != 0) return status;
  return metadata_walk(s, nullptr, r.table_name, list, count);
}

int metadata_get_list(server_handle* s, const char* where, METADATA** list, int32_t* count) {
  // A null condition becomes the empty string here, since metadata_walk hands it to the count
  // query as it is.
  return metadata_walk(s, where ? where : "", nullptr, list, count);
}

int metadata_get_by_id(server_handle* s, int32_t record_id, METADATA* record) {
  return captured(s, DB_metadata_get_info_by_id(s->instance, record_id, record));
}

}  // extern "C"
