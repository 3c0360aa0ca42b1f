/*
 * Creates, copies, reads and changes log-file info records that callers hold by pointer.
 * GVS_loginfo_create stamps a tag into the record, and the accessors check it through valid()
 * before they touch a field. Target kind and persistence share the one flags word, so the setter
 * of either must keep the other's bits. Setters check their input before they write, which leaves
 * the record as it was when they refuse.
 */
#include "system/logfile.h"

#include "system/gvb_status.h"

#include <cstdlib>
#include <cstring>

namespace {

// The comparison covers four bytes, so the NUL after the three letters counts as part of the tag.
bool valid(const loginfo* record) { return record != nullptr && std::memcmp(record->tag, "LoG", 4) == 0; }

// Copies a name into a field of the given size; false when it does not fit.
bool copy_name(char* field, size_t size, const char* name) {
  const size_t length = std::strlen(name);
  // The terminating NUL must fit too: a field of 226 bytes takes at most 225 characters, and a
  // longer name leaves it untouched.
  if (length >= size) return false;
  std::memcpy(field, name, length + 1);
  return true;
}

}  // namespace

extern "C" {

int GVS_loginfo_create(loginfo** record) {
  if (record == nullptr) return GVB_INVALID_POINTER;
  // Zeroed memory gives a new record empty names and no flags, which the getters report as target
  // kind 1 and persistence 2.
  auto* created = static_cast<loginfo*>(std::calloc(1, sizeof(loginfo)));
  if (created == nullptr) return GVB_READ_NO_MEMORY;
  std::memcpy(created->tag, "LoG", 4);
  *record = created;
  return 0;
}

void GVS_loginfo_free(loginfo* record) {
  if (record == nullptr) return;
  std::memcpy(record->tag, "gOl", 4);
  std::free(record);
}

int GVS_loginfo_duplicate(const loginfo* source, loginfo* target) {
  if (!valid(source) || !valid(target)) return GVB_INVALID_LOGINFO_POINTER;
  // The target must be a created record itself. A copy onto itself is skipped because memcpy does
  // not allow overlapping blocks.
  if (source != target) std::memcpy(target, source, sizeof(loginfo));
  return 0;
}

int GVS_loginfo_get_id(const loginfo* record, int32_t* id) {
  if (!valid(record)) return GVB_INVALID_LOGINFO_POINTER;
  if (id == nullptr) return GVB_INVALID_POINTER;
  *id = record->id;
  return 0;
}

int GVS_loginfo_get_name(const loginfo* record, char* name) {
  if (!valid(record)) return GVB_INVALID_LOGINFO_POINTER;
  if (name == nullptr) return GVB_INVALID_POINTER;
  std::memcpy(name, record->name, sizeof record->name);
  // The whole field is copied, so the last byte is forced to NUL to end the result whatever the
  // field held.
  name[sizeof record->name - 1] = '\0';
  return 0;
}

int GVS_loginfo_get_target_object(const loginfo* record, int32_t* kind, char* name, char* second_name) {
  if (!valid(record)) return GVB_INVALID_LOGINFO_POINTER;
  if (kind == nullptr || name == nullptr || second_name == nullptr) return GVB_INVALID_POINTER;
  *kind = (record->flags & LOGINFO_TARGET_TWO_NAMES) != 0 ? 2 : 1;
  std::memcpy(name, record->target_name, sizeof record->target_name);
  name[sizeof record->target_name - 1] = '\0';
  std::memcpy(second_name, record->second_name, sizeof record->second_name);
  second_name[sizeof record->second_name - 1] = '\0';
  return 0;
}

int GVS_loginfo_get_persistence(const loginfo* record, int32_t* persistence) {
  if (!valid(record)) return GVB_INVALID_LOGINFO_POINTER;
  if (persistence == nullptr) return GVB_INVALID_POINTER;
  *persistence = (record->flags & LOGINFO_PERSISTENT) != 0 ? 1 : 2;
  return 0;
}

int GVS_loginfo_set_name(loginfo* record, const char* name) {
  if (!valid(record)) return GVB_INVALID_LOGINFO_POINTER;
  if (name == nullptr) return GVB_INVALID_POINTER;
  return copy_name(record->name, sizeof record->name, name) ? 0 : GVB_INVALID_PARAM_VALUE;
}

int GVS_loginfo_set_target_object(loginfo* record, int32_t kind, const char* name, const char* second_name) {
  if (!valid(record)) return GVB_INVALID_LOGINFO_POINTER;
  if ((kind != 1 && kind != 2) || name == nullptr) return GVB_INVALID_POINTER;
  if (kind == 2 && (second_name == nullptr || *second_name == '\0')) return GVB_INVALID_PARAM_VALUE;
  // Both lengths are checked before the first change, so a second name that is too long cannot
  // leave half a target behind, and the results of copy_name below need no test.
  if (std::strlen(name) >= sizeof record->target_name ||
      (kind == 2 && std::strlen(second_name) >= sizeof record->second_name))
    return GVB_INVALID_PARAM_VALUE;
  // Only the persistence bit survives, which drops the old target kind. With flags 3 (persistent,
  // one name), a change to kind 2 keeps 1 and stores 1 | 4 = 5.
  const int32_t persistent = record->flags & LOGINFO_PERSISTENT;
  if (kind == 2) {
    record->flags = persistent | LOGINFO_TARGET_TWO_NAMES;
    copy_name(record->second_name, sizeof record->second_name, second_name);
  } else {
    record->flags = persistent | LOGINFO_TARGET_ONE_NAME;
    // The getter copies the second name out for kind 1 as well, so an earlier one must not remain.
    record->second_name[0] = '\0';
  }
  copy_name(record->target_name, sizeof record->target_name, name);
  return 0;
}

int GVS_loginfo_set_persistence(loginfo* record, int32_t persistence) {
  if (!valid(record)) return GVB_INVALID_LOGINFO_POINTER;
  if (persistence == 1) {
    record->flags |= LOGINFO_PERSISTENT;
  } else if (persistence == 2) {
    record->flags &= ~LOGINFO_PERSISTENT;
  } else {
    return GVB_INVALID_PARAM_VALUE;
  }
  return 0;
}

}  // extern "C"
