// The current database, the procedure library and the identifier check.
#include "db_dbms.h"

#include <cctype>
#include <cstring>
#include <string>

#include "codepage.h"
#include "db_core.h"
#include "db_instance.h"
#include "gvb_status.h"

extern "C" {

void DB_database_get_current(DB_INSTANCE*, char* name) {
  char buffer[32];
  SQLSMALLINT length = 0;
  SQLRETURN rc = SQLGetInfo(db_connection_handle(), SQL_DATABASE_NAME, buffer, sizeof buffer, &length);
  if (!SQL_SUCCEEDED(rc)) {
    db_set_instance_xerr(db_get_diag_rec(nullptr, rc));
    return;
  }
  buffer[sizeof buffer - 1] = '\0';
  std::strcpy(name, buffer);
}

int db_get_procedure_library(char* name) {
  std::strcpy(name, "gvbsrvsp");
  return 0;
}

int DB_check_identifier(DB_INSTANCE*, const char* identifier) {
  if (!identifier || !*identifier) return 0;
  std::string copy(identifier);
  static const CODEPAGE_RECORD empty{};
  const CODEPAGE_RECORD* page = db_process_codepage();
  if (!page) page = &empty;
  if (page->convert && page->native_class == CODEPAGE_SINGLE_BYTE)
    CODEPAGE_tonative(copy.data(), static_cast<int>(copy.size()) + 1, page);
  bool client_rules = page->native_class != CODEPAGE_SINGLE_BYTE && page->convert;
  int id = client_rules ? page->client_id : page->native_id;
  int page_class = client_rules ? page->client_class : page->native_class;
  bool ascii_only = id == 12 || id == 34 || id == 35 || id == 44 || id == 48;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(copy.c_str());
  size_t n = copy.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    int lead = page_class == CODEPAGE_SINGLE_BYTE ? 0 : [&] {
      CODEPAGE_RECORD probe{};
      probe.native_id = id;
      probe.native_class = page_class;
      return CODEPAGE_isleadbyte(&probe, c, i + 1 < n ? s[i + 1] : 0);
    }();
    if (lead) {
      i += lead == 1 ? 2 : 4;
      continue;
    }
    bool letter = ascii_only && c > 0x7F ? false : std::isalpha(c) != 0;
    bool digit = ascii_only && c > 0x7F ? false : std::isdigit(c) != 0;
    bool ok = i == 0 ? (letter || c == '_')
                     : (letter || digit || c == '_' || c == '.' || (id == 43 && (c == 0xFD || c == 0xFE)));
    if (!ok) return DB_NOT_AN_IDENTIFIER;
    ++i;
  }
  return 0;
}

}  // extern "C"
