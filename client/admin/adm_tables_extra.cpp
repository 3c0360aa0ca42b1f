// Table calls over other families' records: a table's locators (added, removed, listed as
// locator records), the states of a multiversion table, a blob's bytes, and the state of a
// named version.
#include <cstdlib>
#include <memory>
#include <string>

#include "admin/adm_defs.h"
#include "admin/adm_tables_shared.h"
#include "core/clnt_env.h"
#include "include/gvb_listings.h"
#include "include/gvb_states.h"

namespace {

using namespace gvb_admin;

// The table's locator ids (request 98): 0 with the ids (none for a count of 0), or the failure.
int read_locator_ids(GV_CONNECTION* c, const char* table, GV_LOCATORINFO*** locators, int32_t* count,
                     std::unique_ptr<int32_t[]>* ids) {
  // Runs after the connection check and the error reset. The pointers must pass before the count
  // is zeroed, so a null count is never written through.
  const auto check = [&] {
    if (const int rc = check_table_name(table); rc != 0) return rc;
    if (!locators || !count) return GVB_INVALID_POINTER;
    *count = 0;
    return 0;
  };
  // Once GVS_connection_ok has succeeded, the paths below all leave through GVS_connection_return;
  // keep that pairing when adding a return.
  int rc = GVS_connection_ok(c);
  if (rc != 0) return rc;
  GVS_clear_connection_error(c);
  rc = check();
  if (rc == 0) rc = send_request(c, CH_CMD_TableGetLocator, [&] { return put(c, table); });
  if (rc == 0) rc = read_status(c);
  // A table without locators has an empty list, not a failure.
  if (rc == GVB_TABLE_HAS_NO_LOCATOR) return GVS_connection_return(c, 0);
  // The count is stored only after the whole id array has been read, so a failed read leaves it at
  // 0.
  if (rc == 0) {
    int32_t n = 0;
    if (get_long(c, &n) != 0) rc = GVB_NET_FAILURE;
    else if (n > 0) {
      ids->reset(new (std::nothrow) int32_t[n]);
      if (!*ids) rc = GVB_CLIENT_NO_MEMORY;
      else if (CH_read_fid_array(c->channel, ids->get(), n) != 0) rc = GVB_NET_FAILURE;
      else *count = n;
    }
  }
  return GVS_connection_return(c, rc);
}

// Frees the registration record on whichever return GV_table_get_mvedit_states takes.
struct RegistrationRecord {
  GV_REGINFO* info = nullptr;
  ~RegistrationRecord() { GV_reginfo_free(info); }
};

}  // namespace

extern "C" {

int GV_table_add_locator(GV_CONNECTION* connection, const char* table, GV_LOCATORINFO* locator) {
  return spine_call(
      connection,
      [&] {
        if (const int rc = check_table_name(table); rc != 0) return rc;
        // The tag is tested before GVS_verify_locator looks at the rest, so an untagged record is
        // refused without using its fields.
        if (!locator || !has_tag(locator->tag, GVB_LOCATOR_TAG)) return GVB_LOCATOR_NOT_INITIALIZED;
        return GVS_verify_locator(locator);
      },
      CH_CMD_TableAddLocator,
      [&] { return put(connection, table) && CH_write_locator(connection->channel, locator) == 0; }, no_results);
}

// The request names the locator by id, so the name is first resolved with a lookup of its own. The
// table name is checked only after that, so a failing lookup is reported ahead of a bad table
// name.
int GV_table_delete_locator(GV_CONNECTION* connection, const char* table, const char* name) {
  GV_LOCATORINFO found{};
  set_tag(found.tag, GVB_LOCATOR_TAG);
  const int rc = GV_locator_get_info(connection, name, &found);
  GVS_locator_release(&found);
  if (rc != 0) return rc;
  return spine_call(
      connection, [&] { return check_table_name(table); }, CH_CMD_TableDeleteLocator,
      [&] { return put(connection, table) && put_long(connection, found.id); }, no_results);
}

// Fetches the ids first and then one record per id, so 3 locators cost 4 requests. One failing
// lookup fails the whole list.
int GV_table_get_locator_list(GV_CONNECTION* connection, const char* table, GV_LOCATORINFO*** locators,
                              int32_t* count) {
  std::unique_ptr<int32_t[]> ids;
  // The order of the test matters: the count is read only after a result of 0, which proves the
  // pointer is not null. A table without locators leaves the list pointer as the caller had it.
  if (const int rc = read_locator_ids(connection, table, locators, count, &ids); rc != 0 || *count == 0) return rc;
  // The count goes back to 0 until the records are complete, so a later failure does not announce
  // a list that was not handed over.
  const int32_t n = *count;
  *count = 0;
  GV_LOCATORINFO** block = allocate_list_block<GV_LOCATORINFO>(n);
  if (!block) return GVB_CLIENT_NO_MEMORY;
  for (int32_t i = 0; i < n; ++i) set_tag(block[i]->tag, GVB_LOCATOR_TAG);
  for (int32_t i = 0; i < n; ++i) {
    if (const int rc = GV_locator_get_info_by_id(connection, ids[i], block[i]); rc != 0) {
      // The whole block is released, with the records after i that were not fetched; the loop
      // above has already tagged those.
      GV_locator_free_info_list(n, block);
      return rc;
    }
  }
  *locators = block;
  *count = n;
  return 0;
}

void GV_table_free_locator_list(int32_t count, GV_LOCATORINFO** locators) { GV_locator_free_info_list(count, locators); }

// Frees the bytes but not the GV_BLOB itself, which stays with the caller. The data must come from
// malloc or its kin; clearing the pointer makes a second call harmless.
void GV_blob_free(GV_BLOB* blob) {
  if (!blob) return;
  std::free(blob->data);
  blob->data = nullptr;
  blob->length = 0;
}

// The registration decides; the per-call lock is held only for the database id, since the rest
// runs through calls that take it themselves.
int GV_table_get_mvedit_states(GV_CONNECTION* connection, const char* table, GV_STATEINFO*** states,
                               int32_t* count) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  int dbms_id = 0;
  rc = !states || !count ? GVB_INVALID_POINTER : GVS_get_dbms_id(connection, &dbms_id);
  if (GVS_connection_return(connection, rc) != 0) return rc;
  *states = nullptr;
  *count = 0;
  RegistrationRecord registration;
  if ((rc = GV_reginfo_create(&registration.info)) != 0) return rc;
  rc = GV_registration_get_info(connection, table, registration.info);
  // An unregistered table and a table that does not exist are told apart by asking for its
  // permissions. Only the return code counts: the privileges are dropped, and any result other
  // than "not found" is reported as not registered.
  if (rc == ADM_NOT_REGISTERED) {
    int32_t privileges = 0;
    return GV_table_get_permissions(connection, table, &privileges) == GVB_TABLE_NOT_FOUND ? GVB_TABLE_NOT_FOUND
                                                                                            : ADM_NOT_REGISTERED;
  }
  if (rc != 0) return rc;
  if (!GV_reginfo_is_multiversion(registration.info)) return ADM_NOT_MULTIVERSION;
  int32_t id = 0;
  if ((rc = GV_reginfo_get_id(registration.info, &id)) != 0) return rc;
  // Registration 12 gives a condition ending in "registration_id = 12)", which limits the state
  // list to the states recorded as modifying this table.
  const std::string condition = "state_id IN (SELECT state_id FROM   gvb.mvtables_modified WHERE  registration_id = " +
                                std::to_string(id) + ")";
  return GV_state_get_info_list(connection, condition.c_str(), states, count);
}

// Goes through a temporary version record, because the version request fills a whole record.
// Creating it also sets the tag that GV_version_get_info checks before sending. Each step runs
// only if the one before it succeeded.
int GVS_version_get_state_id(GV_CONNECTION* connection, const char* name, int32_t* state_id) {
  GV_VERSIONINFO* version = nullptr;
  int rc = GV_versioninfo_create(&version);
  if (rc == 0) rc = GV_version_get_info(connection, name, version);
  if (rc == 0) rc = GV_versioninfo_get_state_id(version, state_id);
  GV_versioninfo_free(version);
  return rc;
}

}  // extern "C"
