// The administration calls' shared helpers and the connection's administration caches.
#include "admin/adm_tables_shared.h"

#include <cstdlib>
#include <cstring>
#include <new>

extern "C" void GV_layer_free_info_list(int32_t count, GV_LAYERINFO** list);

namespace gvb_admin {

namespace {

// Installed as the connection's release hook by caches_of. Null is accepted because the hook is
// set even when the allocation failed. The stored counts must match their arrays, since they
// decide how much is freed.
void free_caches(AdminCaches* caches) {
  if (!caches) return;
  GV_layer_free_info_list(caches->layer_count, caches->layer_list);
  free_string_list(caches->attribute_template_count, caches->attribute_templates);
  delete caches;
}

}  // namespace

AdminCaches* caches_of(GV_CONNECTION* c) {
  if (!c->admin_caches) {
    // The empty braces zero all fields, so the counts are 0 and the lists null until a call fills
    // them. After a failed allocation the pointer stays null and the next call tries again.
    c->admin_caches = new (std::nothrow) AdminCaches{};
    c->admin_caches_free = free_caches;
  }
  return c->admin_caches;
}

int32_t release_number(const GV_CONNECTION* c) { return c->server_release.protocol_release; }

bool blank_only(const char* text) { return text[std::strspn(text, " ")] == '\0'; }

int check_name(const char* name, size_t limit, int code, bool blanks_allowed) {
  if (!name) return GVB_INVALID_POINTER;
  const size_t length = std::strlen(name);
  // The limit excludes the terminator. An empty name is refused even where blanks are allowed.
  if (length == 0 || length > limit || (!blanks_allowed && blank_only(name))) return code;
  return 0;
}

void keyword_field(const char* keyword, const char* fallback, char (&field)[32]) {
  const char* source = keyword && *keyword ? keyword : fallback;
  // strncpy pads a short text with zeros, so no old bytes remain in the field; a text of 31 or
  // more characters is not terminated by it, hence the next line.
  std::strncpy(field, source, sizeof field - 1);
  field[sizeof field - 1] = '\0';
}

void free_string_list(int32_t count, char** names) {
  if (count <= 0 || !names) return;
  for (int32_t i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}

int read_string_list(GV_CONNECTION* c, int32_t count, int32_t extra, char*** names) {
  *names = nullptr;
  // The zeroed array leaves the extra slots null for the caller to fill.
  auto list = static_cast<char**>(std::calloc(count + extra, sizeof(char*)));
  if (!list) return GVB_CLIENT_NO_MEMORY;
  for (int32_t i = 0; i < count; ++i) {
    const int rc = CH_read_dynamic_string(c->channel, &list[i]);
    if (rc != 0) {
      // Only the i strings already read are freed. For i of 0 free_string_list returns without
      // touching the array, so the next line frees it.
      free_string_list(i, list);
      if (i == 0) std::free(list);
      return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : GVB_NET_FAILURE;
    }
  }
  *names = list;
  return 0;
}

int read_name_list(GV_CONNECTION* c, int32_t extra, char*** names, int32_t* count) {
  int32_t n = 0;
  if (get_long(c, &n) != 0) return GVB_NET_FAILURE;
  // Both outputs stay untouched here, so the caller must have preset them.
  if (n <= 0) return 0;
  const int rc = read_string_list(c, n, extra, names);
  if (rc == 0) *count = n;
  return rc;
}

void* record_block(int32_t count, size_t record_size) {
  // The even slot count keeps the records aligned: with 8-byte pointers, a count of 3 gives 4
  // slots and records from byte 32, where 3 slots would start them at 24, not a multiple of 16.
  const size_t slots = static_cast<size_t>(rounded_even(count));
  auto block = static_cast<char*>(std::calloc(1, slots * (sizeof(void*) + record_size)));
  if (!block) return nullptr;
  auto pointers = reinterpret_cast<void**>(block);
  char* records = block + slots * sizeof(void*);
  for (size_t i = 0; i < slots; ++i) pointers[i] = records + i * record_size;
  return block;
}

}  // namespace gvb_admin
