/*
 * Keeps the settings of each instance as values of a key named after it below the product key, and
 * lists or deletes those keys. The functions that take an instance name build its path from
 * GVS_product_key, so they agree on where a setting lives. GVS_RegisterService writes through
 * GVS_RegisterKey, and GVS_ListService reads back through GVS_GetKeyValue into entries the caller
 * owns. Deletion of whole keys ends in reg_delete_key_tree, which works on any parent and also
 * serves the event-log sources.
 */
#include "system/gvs_service.h"

#include "os/os_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A null or empty instance gives the product key itself, so the value functions can also address
// settings stored directly there; "inst1" gives the product key followed by "\inst1".
std::string instance_key(const char* instance) {
  std::string key = GVS_product_key();
  if (instance != nullptr && *instance != '\0') key += std::string("\\") + instance;
  return key;
}

// Reads a value into a field of the given size; false when it is missing or too long.
bool read_field(const char* instance, const char* value_name, char* field, size_t size) {
  char value[GVS_KEY_VALUE_SIZE];
  if (GVS_GetKeyValue(instance, value_name, value) != 0) return false;
  const size_t length = std::strlen(value);
  // The terminator needs a place too: a 256-byte field takes at most 255 characters, so a longer
  // value is refused rather than cut. The 288-byte nls_lang field holds anything GVS_GetKeyValue
  // can deliver.
  if (length >= size) return false;
  std::memcpy(field, value, length + 1);
  return true;
}

instance_list_entry* list_entry(const char* instance) {
  if (std::strlen(instance) >= sizeof(instance_list_entry::instance)) return nullptr;
  auto* entry = static_cast<instance_list_entry*>(std::calloc(1, sizeof(instance_list_entry)));
  if (entry == nullptr) return nullptr;
  std::strcpy(entry->instance, instance);
  // Home and description are mandatory: without either one the instance gives no entry. NLS_LANG
  // is optional and stays empty when it cannot be read.
  if (!read_field(instance, "GVBHOME", entry->home, sizeof entry->home) ||
      !read_field(instance, "DESCRIPTION", entry->description, sizeof entry->description)) {
    std::free(entry);
    return nullptr;
  }
  if (!read_field(instance, "NLS_LANG", entry->nls_lang, sizeof entry->nls_lang)) entry->nls_lang[0] = '\0';
  return entry;
}

}  // namespace

extern "C" {

const char* GVS_product_key(void) {
  // Built once, on the first call, and kept until the process ends, so callers may hold on to the
  // returned pointer. The path is 47 characters long and fits the 64-byte buffer; a longer prefix
  // or edition name would be cut by snprintf.
  static const std::string key = [] {
    char edition[64];
    std::snprintf(edition, sizeof edition, "%sOrbGvb for %s", GVS_PRODUCT_KEY_PREFIX, "DB2");
    return std::string(edition);
  }();
  return key.c_str();
}

int GVS_RegisterKey(const char* instance, const char* value_name, const char* text) {
  if (value_name == nullptr || text == nullptr) return -1;
  const std::string key = instance_key(instance);
  if (const int error = OS_reg_create_key(key.c_str())) {
    std::fprintf(stderr, "Error opening/creating %s key (%d)\n", key.c_str(), error);
    return -1;
  }
  // The scrambled password can hold any byte from 1 to 255, so it is stored as binary rather than
  // text. It contains no zero byte, which is why strlen still gives its length below.
  const int type = std::strcmp(value_name, "GVB_DBA_PASSWORD") == 0 ? OS_REG_BINARY : OS_REG_SZ;
  if (const int error = OS_reg_set_value(key.c_str(), value_name, type, text, std::strlen(text) + 1)) {
    std::fprintf(stderr, "Error setting %s key (%d)\n", value_name, error);
    return -1;
  }
  return 0;
}

int GVS_UnRegisterKey(const char* instance, const char* value_name) {
  if (value_name == nullptr) return -1;
  const std::string key = instance_key(instance);
  // The key is opened, not created, so removing a value from an unknown instance fails instead of
  // leaving an empty key behind.
  if (const int error = OS_reg_open_key(key.c_str())) {
    std::fprintf(stderr, "Error opening/deleting %s key (%d)\n", key.c_str(), error);
    return -1;
  }
  if (const int error = OS_reg_delete_value(key.c_str(), value_name)) {
    std::fprintf(stderr, "Error Deleting  %s key (%d)\n", value_name, error);
    return -1;
  }
  return 0;
}

int GVS_GetKeyValue(const char* instance, const char* value_name, char* value) {
  if (value_name == nullptr || value == nullptr) return -1;
  const std::string key = instance_key(instance);
  if (const int error = OS_reg_open_key(key.c_str())) {
    std::fprintf(stderr, "Error opening %s key (%d)\n", key.c_str(), error);
    return -1;
  }
  char buffer[GVS_KEY_VALUE_SIZE];
  // Passes the room in and brings the number of stored bytes back, which the checks below rely on.
  // Reading into a local buffer keeps the caller's value untouched on failure.
  size_t size = sizeof buffer;
  if (OS_reg_get_value(key.c_str(), value_name, nullptr, buffer, &size) != 0) return -1;
  // A value stored without its terminator, or holding one early, is cut at the first zero; one
  // that fills the buffer without any has no room for it and is refused.
  if (std::memchr(buffer, '\0', size) == nullptr) {
    // For example, 264 bytes without a zero get their terminator at index 264, the last one; 265
    // such bytes are refused.
    if (size >= sizeof buffer) return -1;
    buffer[size] = '\0';
  }
  std::strcpy(value, buffer);
  return 0;
}

int GVS_DeleteInstanceKey(const char* instance) {
  const char* product = GVS_product_key();
  if (OS_reg_create_key(product) != 0) {
    std::fprintf(stderr, "Error opening instance key\n");
    return -1;
  }
  // An empty or null instance is refused there, so this call cannot remove the product key with
  // all its instances.
  return reg_delete_key_tree(product, instance);
}

int GVS_RegisterService(const char* instance, const char* description, const char* home, const char* password,
                        const char* oracle_sid) {
  struct Setting {
    const char* value_name;
    const char* reported;
    const char* text;
  };
  const Setting settings[] = {{"DESCRIPTION", "description", description},
                              {"GVBHOME", "GVBHOME", home},
                              {"GVB_DBA_PASSWORD", "GVB_DBA_PASSWORD", password},
                              {"ORACLE_SID", "ORACLE_SID", oracle_sid}};
  for (const Setting& setting : settings) {
    // Just the Oracle setting may be left out; a null text for another one makes GVS_RegisterKey
    // fail. The loop stops at the first failure, and the values written before it remain.
    if (setting.text == nullptr && std::strcmp(setting.value_name, "ORACLE_SID") == 0) continue;
    const int status = GVS_RegisterKey(instance, setting.value_name, setting.text);
    if (status != 0) {
      std::fprintf(stderr, "Error registering service '%s'\n", setting.reported);
      return status;
    }
  }
  return 0;
}

int GVS_ListService(const char* instance, int* count, instance_list_entry** entries) {
  // A null array is accepted with a count of 0, which lets a caller ask for the size first: with
  // three instances that call returns -1 and sets the count to 3, and a second call with room for
  // three fills the array.
  if (count == nullptr || (*count > 0 && entries == nullptr)) return -1;
  const char* product = GVS_product_key();
  if (OS_reg_create_key(product) != 0) return -1;
  const int room = *count;
  std::vector<std::string> names;
  if (instance != nullptr && *instance != '\0') {
    // A given name is not looked up here; an unknown instance fails later, when list_entry cannot
    // read its home.
    names.emplace_back(instance);
  } else {
    int subkeys = 0;
    if (OS_reg_subkey_count(product, &subkeys) != 0) return -1;
    for (int i = 0; i < subkeys; ++i) {
      char name[256];
      if (OS_reg_enum_key(product, i, name, sizeof name) != 0) return -1;
      names.emplace_back(name);
    }
  }
  *count = static_cast<int>(names.size());
  if (*count > room) return -1;
  for (size_t i = 0; i < names.size(); ++i) {
    entries[i] = list_entry(names[i].c_str());
    if (entries[i] == nullptr) {
      // One unreadable instance fails the whole list. The entries made so far are freed and set to
      // null, so the caller has nothing to release; entry i is already null, which free accepts.
      for (size_t j = 0; j <= i; ++j) {
        std::free(entries[j]);
        entries[j] = nullptr;
      }
      return -1;
    }
  }
  return 0;
}

int reg_delete_key_tree(const char* parent, const char* name) {
  if (name == nullptr || *name == '\0') {
    std::fprintf(stderr, "Invalid Key name\n");
    return -1;
  }
  const std::string key = std::string(parent != nullptr ? parent : "") + "\\" + name;
  if (OS_reg_open_key(key.c_str()) != 0) {
    std::fprintf(stderr, "Error opening %s key\n", key.c_str());
    return -1;
  }
  for (;;) {
    char subkey[257];
    // Index 0 is right on each pass because the subkey found there is deleted before the next one:
    // with a, b and c, removing a moves b to the front.
    const int status = OS_reg_enum_key(key.c_str(), 0, subkey, sizeof subkey);
    if (status == OS_REG_NO_MORE_ITEMS) break;
    // A failure must end the loop, since the subkey that could not be deleted would be found at
    // index 0 again without end. Subkeys removed before that stay removed.
    if (status != 0 || reg_delete_key_tree(key.c_str(), subkey) != 0) return -1;
  }
  // The key goes last, once its subkeys are gone.
  return OS_reg_delete_key(key.c_str()) == 0 ? 0 : -1;
}

}  // extern "C"
