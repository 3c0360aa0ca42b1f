// The process's database context: plain state, set by the instance and the transactions.
#include "svrsys/db_context.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

DB_INSTANCE* g_current = nullptr;
void* g_user_context = nullptr;
CODEPAGE_RECORD g_codepage{};
bool g_has_codepage = false;
char g_database[32] = {0};
char g_user[32] = {0};
DB_FID_RANGE_FN g_fid_range = nullptr;
int g_user_transaction = 0;

template <size_t N>
void copy_text(char (&out)[N], const char* text) {
  std::snprintf(out, N, "%s", text ? text : "");
}

}  // namespace

extern "C" {

DB_INSTANCE* db_current_instance(void) { return g_current; }
void* db_current_user_context(void) { return g_current ? g_user_context : nullptr; }
void db_set_current_instance(DB_INSTANCE* instance, void* user_context) {
  g_current = instance;
  g_user_context = instance ? user_context : nullptr;
}

const CODEPAGE_RECORD* db_process_codepage(void) { return g_has_codepage ? &g_codepage : nullptr; }
void db_set_process_codepage(const CODEPAGE_RECORD* page) {
  g_codepage = page ? *page : CODEPAGE_RECORD{};
  g_has_codepage = true;
}

const char* db_instance_database(void) { return g_database; }
void db_set_instance_database(const char* name) { copy_text(g_database, name); }

const char* db_current_user_name(void) { return g_user; }
void db_set_current_user_name(const char* name) { copy_text(g_user, name); }

DB_FID_RANGE_FN db_fid_range_callback(void) { return g_fid_range; }
void db_set_fid_range_callback(DB_FID_RANGE_FN fn) { g_fid_range = fn; }

const char* db_admin_database_name(void) {
  static const std::string name = [] {
    const char* value = std::getenv("GVB_DATABASE");
    return std::string(value && *value ? value : "gvb");
  }();
  return name.c_str();
}

int db_trans_user_active(void) { return g_user_transaction; }
void db_set_user_transaction_active(int active) { g_user_transaction = active; }

}  // extern "C"
