// Registration descriptions (GV_REGINFO): the client's copy of a table registration, its row-id
// column and allocation, application flags and the other object flags.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "admin/adm_tables_shared.h"

namespace {

using namespace gvb_admin;

// These four bytes mark a live record. The calls test them before they use other fields, so a
// record has to come from GV_reginfo_create or pass through initialize_reginfo.
constexpr char kTag[4] = {'R', 'e', 'G', '\0'};
// Written over the tag just before the memory is released, so the bytes no longer match kTag.
constexpr char kFreedTag[4] = {'g', 'E', 'r', '\0'};
constexpr int32_t kHasRowid = 0x1;
// Has meaning only together with kHasRowid; GV_reginfo_set_rowid_column sets and clears the two so
// that this one does not stand alone.
constexpr int32_t kSystemRowids = 0x2;
constexpr int32_t kHasLayer = 0x4;
constexpr int32_t kMultiversion = 0x8;
constexpr int32_t kRowLocks = 0x20;
constexpr int32_t kView = 0x80;
constexpr int32_t kLocator = 0x100;
constexpr int32_t kApplicationFlag1 = 0x200;
constexpr int32_t kApplicationFlag2 = 0x400;
constexpr int32_t kHidden = 0x800;
// Set means allocation 1, clear means allocation 2, so a new zeroed record has allocation 2.
constexpr int32_t kAllocationOne = 0x1000;
constexpr int32_t kOwnApplication = 1;
constexpr int32_t kMapvaultApplication = 1001;

bool tagged(const REGISTRATION* info) { return info && std::memcmp(&info->tag, kTag, 4) == 0; }

// The record calls' prologue: a connection in the process (-5), then the tag (-189).
int record_ok(const REGISTRATION* info) {
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  return tagged(info) ? 0 : ADM_INVALID_REGINFO;
}
// Checks the connection, the tag and the output pointer in that order, and only then runs the
// body. The bodies can therefore use info and out without tests of their own.
template <typename Out, typename Body>
int getter(const REGISTRATION* info, Out* out, Body body) {
  int rc = record_ok(info);
  if (rc != 0) return rc;
  if (!out) return GVB_INVALID_POINTER;
  return body();
}
// Returns the bit itself, not 1: a multiversion table gives 8 and a hidden one 2048, so callers
// must test for nonzero. A null or untagged record gives 0, the same answer as a clear flag, and
// no error.
int flag_of(const REGISTRATION* info, int32_t bit) { return tagged(info) ? info->object_flags & bit : 0; }
int set_flag(REGISTRATION* info, int32_t bit, int32_t on) {
  const int rc = record_ok(info);
  if (rc != 0) return rc;
  info->object_flags = on ? info->object_flags | bit : info->object_flags & ~bit;
  return 0;
}

}  // namespace

namespace gvb_admin {
// Sets only the two fields whose start value is not zero, so the rest of the record must already
// be zeroed where that matters. adm_registration.cpp uses it for the records of a list.
void initialize_reginfo(REGISTRATION* info) {
  std::memcpy(&info->tag, kTag, 4);
  info->minimum_id = 1;
}
}  // namespace gvb_admin

extern "C" {

// The caller owns the new record and gives it back with GV_reginfo_free. It comes zeroed from
// calloc, which means no flags, empty texts and registration id 0.
int GV_reginfo_create(GV_REGINFO** info) {
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  if (!info) return GVB_INVALID_POINTER;
  *info = static_cast<REGISTRATION*>(std::calloc(1, sizeof(REGISTRATION)));
  if (!*info) return GVB_SERVER_NO_MEMORY;
  initialize_reginfo(*info);
  return 0;
}

// Accepts null. It is meant for single records from GV_reginfo_create; those of a list share one
// block and are released through GV_registration_free_info_list.
void GV_reginfo_free(GV_REGINFO* info) {
  if (!info) return;
  std::memcpy(&info->tag, kFreedTag, 4);
  std::free(info);
}

// Copies the whole record, registration id included. The target must already be a tagged record;
// its tag stays valid because the source has just passed the same test.
int GV_reginfo_duplicate(const GV_REGINFO* source, GV_REGINFO* target) {
  int rc = record_ok(source);
  if (rc == 0) rc = record_ok(target);
  if (rc == 0) *target = *source;
  return rc;
}

int GV_reginfo_get_id(const GV_REGINFO* info, int32_t* id) {
  // The comma expression stores the value and yields 0 as the result of the call; the other short
  // getters work the same way.
  return getter(info, id, [&] { return *id = info->registration_id, 0; });
}

int GV_reginfo_get_access(const GV_REGINFO* info, int32_t* access) {
  return getter(info, access, [&] { return *access = info->privileges, 0; });
}

// database:owner.table for a blank-led database, database.owner.table otherwise; without a
// database the table alone when the owner is blank-led, else owner.table.
int GV_reginfo_get_table_name(const GV_REGINFO* info, char* name) {
  // No buffer size is passed, so name must have room for the database, owner and table fields with
  // two separators and the terminator.
  return getter(info, name, [&] {
    if (info->database_name[0] != '\0') {
      std::sprintf(name, info->database_name[0] == ' ' ? "%s:%s.%s" : "%s.%s.%s", info->database_name, info->owner,
                   info->table_name);
    } else if (info->owner[0] == ' ') {
      std::strcpy(name, info->table_name);
    } else {
      std::sprintf(name, "%s.%s", info->owner, info->table_name);
    }
    return 0;
  });
}

int GV_reginfo_set_table_name(GV_REGINFO* info, const char* name) {
  int rc = record_ok(info);
  // The limit leaves one place in the field for the terminator that strcpy writes. A refused name
  // leaves the old one in place.
  if (rc == 0) rc = check_name(name, sizeof info->table_name - 1, GVB_INVALID_PARAM_VALUE);
  if (rc == 0) std::strcpy(info->table_name, name);
  return rc;
}

int GV_reginfo_get_description(const GV_REGINFO* info, char* text) {
  return getter(info, text, [&] { return std::strcpy(text, info->description), 0; });
}

int GV_reginfo_set_description(GV_REGINFO* info, const char* text) {
  int rc = record_ok(info);
  if (rc != 0) return rc;
  if (!text) return GVB_INVALID_POINTER;
  if (!copy_field(info->description, text)) return GVB_INVALID_PARAM_VALUE;
  return 0;
}

int GV_reginfo_get_creation_keyword(const GV_REGINFO* info, char* keyword) {
  return getter(info, keyword, [&] { return std::strcpy(keyword, info->config_keyword), 0; });
}

int GV_reginfo_set_creation_keyword(GV_REGINFO* info, const char* keyword) {
  int rc = record_ok(info);
  if (rc != 0) return rc;
  if (!keyword) return GVB_INVALID_POINTER;
  // A keyword of blanks only is stored as an empty one, so later readers have a single form of "no
  // keyword" to test.
  if (!copy_field(info->config_keyword, blank_only(keyword) ? "" : keyword)) return GVB_INVALID_PARAM_VALUE;
  return 0;
}

int GV_reginfo_get_mv_view_name(const GV_REGINFO* info, char* name) {
  return getter(info, name, [&] { return std::strcpy(name, info->imv_view_name), 0; });
}

int GV_reginfo_get_reg_date(const GV_REGINFO* info, struct tm* date) {
  return getter(info, date, [&] {
    // Copied into a time_t first because localtime_r wants a pointer to that type. The result is
    // in the client's local time zone, and tm_year counts from 1900.
    const time_t seconds = info->registration_date;
    return localtime_r(&seconds, date) ? 0 : GVB_INVALID_PARAM_VALUE;
  });
}

// Gives 0 unless the library maintains the row ids, even if a minimum has been set. A value stored
// earlier becomes visible once the row-id type is set to 1.
int GV_reginfo_get_minimum_id(const GV_REGINFO* info, int32_t* id) {
  return getter(info, id, [&] {
    *id = info->object_flags & kSystemRowids ? static_cast<int32_t>(info->minimum_id) : 0;
    return 0;
  });
}

int GV_reginfo_set_minimum_id(GV_REGINFO* info, int32_t id) {
  const int rc = record_ok(info);
  if (rc != 0) return rc;
  // Only 0 is refused. A negative id is stored as unsigned and converted back by the getter, so -1
  // is kept as 4294967295 and read as -1 again.
  if (id == 0) return GVB_INVALID_PARAM_VALUE;
  info->minimum_id = static_cast<uint32_t>(id);
  return 0;
}

// The type is worked out from two flags: 3 without kHasRowid, 1 with both flags, 2 with kHasRowid
// alone. For type 3 the name comes back empty.
int GV_reginfo_get_rowid_column(const GV_REGINFO* info, char* name, int32_t* type) {
  int rc = record_ok(info);
  if (rc != 0) return rc;
  if (!name || !type) return GVB_INVALID_POINTER;
  *type = !(info->object_flags & kHasRowid) ? 3 : info->object_flags & kSystemRowids ? 1 : 2;
  std::strcpy(name, *type == 3 ? "" : info->rowid_column);
  return 0;
}

int GV_reginfo_set_rowid_column(GV_REGINFO* info, const char* name, int32_t type) {
  int rc = record_ok(info);
  if (rc != 0) return rc;
  if (type <= 0 || type > 3) return GVB_INVALID_PARAM_VALUE;
  // Type 3 drops the row-id column. The name is not looked at, so it may be null here.
  if (type == 3) {
    info->object_flags &= ~(kHasRowid | kSystemRowids);
    info->rowid_column[0] = '\0';
    return 0;
  }
  // The name is checked before the flags change, so a refused name leaves the record as it was.
  if ((rc = check_name(name, sizeof info->rowid_column - 1, GVB_INVALID_PARAM_VALUE)) != 0) return rc;
  // The system flag is cleared first and set again only for type 1. Going from type 1 to type 2
  // therefore turns the two bits from 0x3 into 0x1.
  info->object_flags = (info->object_flags | kHasRowid) & ~kSystemRowids;
  if (type == 1) info->object_flags |= kSystemRowids;
  std::strcpy(info->rowid_column, name);
  return 0;
}

int GV_reginfo_get_rowid_allocation(const GV_REGINFO* info, int32_t* allocation) {
  return getter(info, allocation, [&] {
    // The allocation bit counts only for system row ids; without them the output is left unwritten
    // and the call reports ADM_NO_SYSTEM_ROWIDS.
    if (!(info->object_flags & kSystemRowids)) return ADM_NO_SYSTEM_ROWIDS;
    *allocation = info->object_flags & kAllocationOne ? 1 : 2;
    return 0;
  });
}

int GV_reginfo_set_rowid_allocation(GV_REGINFO* info, int32_t allocation) {
  const int rc = record_ok(info);
  if (rc != 0) return rc;
  if (allocation != 1 && allocation != 2) return GVB_INVALID_PARAM_VALUE;
  // The row-id type has to be set to 1 before the allocation can be chosen.
  if (!(info->object_flags & kSystemRowids)) return ADM_NO_SYSTEM_ROWIDS;
  info->object_flags = allocation == 1 ? info->object_flags | kAllocationOne : info->object_flags & ~kAllocationOne;
  return 0;
}

// The id is not stored in the record but derived from the two flags: 1001 if either is set,
// otherwise 1.
int GV_reginfo_get_application_id(const GV_REGINFO* info, int32_t* id, int32_t* flag1, int32_t* flag2) {
  const int rc = record_ok(info);
  if (rc != 0) return rc;
  if (!id || !flag1 || !flag2) return GVB_INVALID_POINTER;
  *flag1 = info->object_flags & kApplicationFlag1 ? 1 : 0;
  *flag2 = info->object_flags & kApplicationFlag2 ? 1 : 0;
  *id = *flag1 || *flag2 ? kMapvaultApplication : kOwnApplication;
  return 0;
}

int GV_reginfo_set_application_id(GV_REGINFO* info, int32_t id, int32_t flag1, int32_t flag2) {
  const int rc = record_ok(info);
  if (rc != 0) return rc;
  if (id != kOwnApplication && id != kMapvaultApplication) return GVB_APPLICATION_ID_REFUSED;
  // Both flags are cleared first, so a call replaces the old state and does not add to it. With id
  // 1 the flag arguments are ignored. Id 1001 with both flags 0 leaves nothing set, and the getter
  // then reports id 1.
  info->object_flags &= ~(kApplicationFlag1 | kApplicationFlag2);
  if (id == kMapvaultApplication) {
    if (flag1) info->object_flags |= kApplicationFlag1;
    if (flag2) info->object_flags |= kApplicationFlag2;
  }
  return 0;
}

int GV_reginfo_is_multiversion(const GV_REGINFO* info) { return flag_of(info, kMultiversion); }
int GV_reginfo_set_multiversion(GV_REGINFO* info, int32_t on) { return set_flag(info, kMultiversion, on); }
int GV_reginfo_allow_rowlocks(const GV_REGINFO* info) { return flag_of(info, kRowLocks); }
int GV_reginfo_set_rowlocks(GV_REGINFO* info, int32_t on) { return set_flag(info, kRowLocks, on); }
int GV_reginfo_is_hidden(const GV_REGINFO* info) { return flag_of(info, kHidden); }
int GV_reginfo_set_hidden(GV_REGINFO* info, int32_t on) { return set_flag(info, kHidden, on); }
int GV_reginfo_is_view(const GV_REGINFO* info) { return flag_of(info, kView); }
int GV_reginfo_set_view(GV_REGINFO* info, int32_t on) { return set_flag(info, kView, on); }
int GV_reginfo_has_locator(const GV_REGINFO* info) { return flag_of(info, kLocator); }
int GV_reginfo_set_locator(GV_REGINFO* info, int32_t on) { return set_flag(info, kLocator, on); }
int GV_reginfo_has_layer(const GV_REGINFO* info) { return flag_of(info, kHasLayer); }

}  // extern "C"
