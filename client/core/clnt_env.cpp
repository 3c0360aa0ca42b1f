// Environment copies, the default home, instance strings, the DBMS id of a release text, the
// console password prompt and the spatial-index parameter strings.
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/clnt_connection.h"
#include "core/clnt_env.h"

namespace {

using gvb_client::InstanceString;

// Turns text from callers, the environment and the console into checked values for the rest of the
// client. Both readers of "gvb:" strings, the URL one and the connect one, run through
// parse_gvb_string, which fills an InstanceString and refuses overlong names before anything is
// copied out. Settings in those strings reach the process environment through export_settings, and
// only after the whole string has parsed. The other functions stand alone: environment copies, the
// once-computed default home, the DBMS id found by word search, the hidden password prompt and the
// spatial-index parameter parser.
constexpr const char* kUrlKeywords[] = {"access", "db2", "informix", "jet", "oracle", "sqlserver", "sybase"};
// Differs from kUrlKeywords by "oracle80", so "gvb:oracle80:x" is a direct connection to the
// connect parser but a server named oracle80 to the URL parser.
constexpr const char* kConnectKeywords[] = {"access", "db2",       "informix", "jet",
                                            "oracle", "sqlserver", "sybase",   "oracle80"};
// Keywords whose direct form reads a database and settings.
constexpr const char* kDirectWithDatabase[] = {"oracle", "sqlserver", "oracle80", "informix", "db2"};

// N is deduced from the array, so a list can grow without a count to keep in step. The whole word
// must match, ignoring case: "DB2" is found, "db2x" is not.
template <size_t N>
bool one_of(const std::string& word, const char* const (&list)[N]) {
  for (const char* item : list)
    if (strcasecmp(word.c_str(), item) == 0) return true;
  return false;
}

bool starts_with_gvb(const char* text) { return strncasecmp(text, "gvb:", 4) == 0; }

// "database;item;item...": the database (one trailing "/" dropped) and the non-empty items, at
// most slots of them (-66 beyond).
int split_database_and_settings(const std::string& rest, size_t slots, InstanceString* out) {
  // With "gis/;PGHOST=h;;X=1" the database is "gis" and the settings are "PGHOST=h" and "X=1"; the
  // empty item between the two semicolons is skipped. Without a semicolon, end is npos, the whole
  // text is the database and the loop does not run.
  size_t end = rest.find(';');
  out->database = rest.substr(0, end);
  if (!out->database.empty() && out->database.back() == '/') out->database.pop_back();
  while (end != std::string::npos) {
    const size_t next = rest.find(';', end + 1);
    std::string item = rest.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
    if (!item.empty()) {
      // The test comes before the push, so exactly slots items are accepted and the next non-empty
      // one fails the whole string.
      if (out->settings.size() == slots) return GVB_INVALID_PARAM_VALUE;
      out->settings.push_back(item);
    }
    end = next;
  }
  return 0;
}

// The server form after "gvb:<server>:": instance, then "/" and database with settings.
int parse_server_form(const std::string& rest, InstanceString* out) {
  const size_t slash = rest.find('/');
  out->instance = rest.substr(0, slash);
  // A missing slash and a slash with nothing after it both succeed with an empty database: "5151"
  // and "5151/" give the same result.
  if (slash == std::string::npos || slash + 1 == rest.size()) return 0;
  const std::string tail = rest.substr(slash + 1);
  if (tail.size() >= GV_SERVER_REST_LIMIT) return GVB_BAD_PATH;
  return split_database_and_settings(tail, GV_SERVER_SETTING_SLOTS, out);
}

// Selects the keyword list and the treatment of a keyword in parse_gvb_string; a string whose
// first part is no keyword is read alike for both.
enum class Twin { url, connect };

// Both parsers of "gvb:" strings; *local is the URL parser's local flag.
int parse_gvb_string(const char* text, Twin twin, InstanceString* out, bool* local) {
  *out = InstanceString{};
  *local = false;
  const char* p = text + 4;
  while (*p == '/') ++p;
  const char* colon = std::strchr(p, ':');
  const std::string first = colon ? std::string(p, colon) : std::string(p);
  if (first.empty()) return GVB_INVALID_PARAM_VALUE;
  const std::string rest = colon ? std::string(colon + 1) : std::string();
  const bool keyword = twin == Twin::url ? one_of(first, kUrlKeywords) : one_of(first, kConnectKeywords);
  int rc = 0;
  if (!keyword) {
    out->server = first;
    if (!rest.empty()) rc = parse_server_form(rest, out);
  } else if (twin == Twin::connect) {
    // Set for each connect keyword, even one outside kDirectWithDatabase. For those, such as
    // "sybase", the text after the colon is ignored and the database stays empty.
    out->direct = true;
    out->keyword = first;
    if (!rest.empty() && one_of(first, kDirectWithDatabase)) {
      rc = rest.size() >= GV_DIRECT_REST_LIMIT ? GVB_BAD_PATH
                                               : split_database_and_settings(rest, GV_DIRECT_SETTING_SLOTS, out);
    }
  } else if (strcasecmp(first.c_str(), "oracle") == 0 || strcasecmp(first.c_str(), "sqlserver") == 0) {
    out->keyword = first;
    *local = true;
    if (!rest.empty()) {
      rc = rest.size() >= GV_DIRECT_REST_LIMIT ? GVB_BAD_PATH
                                               : split_database_and_settings(rest, GV_SERVER_SETTING_SLOTS, out);
      // The two quotes are added after the length test. A rest of at most 509 characters therefore
      // gives at most 511 plus the terminator, within the 516 bytes the URL caller provides for
      // the database.
      out->database = "\"" + out->database + "\"";
    }
  } else {
    // The remaining URL keywords, such as "db2", are reported as a server name, and whatever
    // follows the colon is not read.
    out->server = first;
  }
  // This check sits after the branches so that a failed split returns its own code, ahead of the
  // name check. The output may be partly filled by then, so callers must use it only when the
  // result is 0.
  if (rc != 0) return rc;
  // Names go into 32-character fields: a longer one is refused, never cut.
  for (const std::string* name : {&out->keyword, &out->server, &out->instance})
    if (name->size() >= GV_NAME_SIZE) return GVB_INVALID_PARAM_VALUE;
  return 0;
}

// Splits at the first "=", so "A=b=c" sets A to "b=c" and "A=" sets A to an empty value. Items
// without "=" or with nothing before it are passed over. The last argument of setenv makes the
// string win over a value already in the environment, and the change is seen by the whole process.
void export_settings(const InstanceString& parsed) {
  for (const std::string& item : parsed.settings) {
    const size_t equals = item.find('=');
    if (equals != std::string::npos && equals > 0)
      setenv(item.substr(0, equals).c_str(), item.substr(equals + 1).c_str(), 1);
  }
}

// A whole item as a finite decimal number: grid sizes are reals and may pass 32 bits.
bool read_number(const std::string& item, double* value) {
  // strtod would also take "inf", "nan" and hexadecimal forms such as "0x10"; restricting the
  // characters first leaves decimal notation only.
  if (item.empty() || item.find_first_not_of("0123456789+-.eE \t") != std::string::npos) return false;
  // strtod reports a range error only through errno and does not clear it on success, so an older
  // value left here would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const double number = std::strtod(item.c_str(), &end);
  while (end && std::isspace(static_cast<unsigned char>(*end))) ++end;
  // After trailing blanks are skipped, anything left over rejects the item: "12 " passes, "1 2"
  // stops at the 2 and fails.
  if (errno != 0 || end == item.c_str() || *end != '\0' || !std::isfinite(number)) return false;
  *value = number;
  return true;
}

struct IndexKeyword {
  const char* word;
  int kind;
};
// The parser accepts abbreviations and takes the first row that starts with the given word. "F"
// finds FIXED, while "FIXED_Q" is longer than FIXED and goes on to FIXED_QUADTREE. Rows that share
// a first letter have the same kind, so a short form is not ambiguous; a new keyword must keep
// that true or be placed with care.
constexpr IndexKeyword kIndexKeywords[] = {{"GRID", 1},   {"MULTI_GRID", 1}, {"DBTUNE", 0},
                                           {"NONE", -1},  {"RTREE", -2},     {"FIXED", -3},
                                           {"FIXED_QUADTREE", -3}, {"HYBRID", -4}, {"HYBRID_QUADTREE", -4}};
constexpr int kInvalidIndexKind = -5;
constexpr int kInvalidIndexType = -318;
constexpr int kInvalidIndexValue = -317;

}  // namespace

int gvb_client::parse_direct_connect_instance(const char* text, InstanceString* out) {
  bool local = false;
  if (!text || !starts_with_gvb(text)) return GVB_INVALID_PARAM_VALUE;
  const int rc = parse_gvb_string(text, Twin::connect, out, &local);
  // Exported only on success, so a refused string leaves the environment as it was.
  if (rc == 0) export_settings(*out);
  return rc;
}

extern "C" {

// The pointer returned belongs to the environment: the caller must not free it, and a later setenv
// of the same name may make it invalid. A null or empty name gives null, as an unset variable
// does.
char* GVS_clntgetchar(const char* name) { return name && *name ? std::getenv(name) : nullptr; }

// The caller must supply room for the whole value and its terminator, since no size is passed in.
// An unset variable and a null buffer give the same code, and the buffer is then left untouched.
int GVS_copy_env_var(char* buffer, const char* name) {
  const char* value = GVS_clntgetchar(name);
  if (!buffer || !value) return GVB_INVALID_POINTER;
  std::strcpy(buffer, value);
  return 0;
}

int GVS_alloc_and_copy_env_var(char** pointer, const char* name) {
  // *pointer must be null on entry; a pointer that already holds something is refused, so an
  // earlier allocation is not overwritten and lost. On success the caller owns the block and
  // releases it with free.
  if (!pointer || *pointer || !name) return GVB_INVALID_POINTER;
  const char* value = GVS_clntgetchar(name);
  if (!value) return GVB_INVALID_POINTER;
  // 33 bytes hold 32 characters and the terminator, so a value of 33 characters or more is an
  // error.
  if (std::strlen(value) >= GV_ENV_VALUE_SIZE) return GVB_INVALID_PARAM_VALUE;  // never cut
  *pointer = static_cast<char*>(std::calloc(GV_ENV_VALUE_SIZE, 1));
  if (!*pointer) return GVB_CLIENT_NO_MEMORY;
  std::strcpy(*pointer, value);
  return 0;
}

int GVS_copy_env_var_from_list(char* buffer, const char* name, int count, char** list) {
  if (!buffer || !name) return GVB_INVALID_POINTER;
  if (count <= 0) return GVB_INVALID_PARAM_VALUE;
  const size_t length = std::strlen(name);
  for (int i = 0; i < count; ++i) {
    const char* item = list ? list[i] : nullptr;
    // The "=" test keeps a name from matching a longer one: "PG" does not match "PGHOST=h".
    // Reading item[length] stays inside the string, because a shorter item would already have
    // differed at its terminator. The name is compared without regard to case, and the first match
    // wins.
    if (item && strncasecmp(item, name, length) == 0 && item[length] == '=') {
      std::strcpy(buffer, item + length + 1);
      return 0;
    }
  }
  return -1;
}

int get_default_home(char* buffer) {
  static std::once_flag once;
  static char home[GV_FILE_NAME_LIMIT];
  static int found = -1;
  // ORBHOME is read once per process, at the first call, even if that call passes a null buffer.
  // Later changes to the variable have no effect on the answer. call_once also makes threads that
  // arrive together wait until home and found are set.
  std::call_once(once, [] {
    const char* orb = std::getenv("ORBHOME");
    if (orb && *orb && gvb_client::copy_field(home, orb)) found = 0;
  });
  if (!buffer) return GVB_INVALID_POINTER;
  // Copied whether or not a home was found, so callers have to test the return value: 0 when
  // found, -1 otherwise. The buffer needs room for GV_FILE_NAME_LIMIT bytes.
  std::strcpy(buffer, home);
  return found;
}

int GVS_parse_url_string(const char* text, char* keyword, char* server, char* instance, char* database,
                         int* setting_count, char*** settings, int* local, int put_into_environment) {
  if (!keyword || !server || !instance || !database || !setting_count || !settings || !local)
    return GVB_INVALID_POINTER;
  // All outputs are reset before the text is looked at, so after a refused string the caller sees
  // empty fields and no settings to free.
  keyword[0] = server[0] = instance[0] = database[0] = '\0';
  *setting_count = 0;
  *settings = nullptr;
  *local = 0;
  if (!text || !*text) return GVB_INVALID_PARAM_VALUE;
  // Text without the "gvb:" prefix is taken whole as an instance name; too long a name is refused.
  if (!starts_with_gvb(text)) return gvb_client::copy_field(instance, GV_NAME_SIZE, text) ? 0 : GVB_INVALID_PARAM_VALUE;
  InstanceString parsed;
  bool is_local = false;
  int rc = parse_gvb_string(text, Twin::url, &parsed, &is_local);
  if (rc != 0) return rc;
  if (!parsed.settings.empty()) {
    *settings = static_cast<char**>(std::calloc(parsed.settings.size(), sizeof(char*)));
    if (!*settings) return GVB_CLIENT_NO_MEMORY;
    for (const std::string& item : parsed.settings) {
      char* copy = strdup(item.c_str());
      // The count rises only after a copy succeeds, so on this return the array holds exactly
      // *setting_count strings, and the caller can free them and the array as after a success.
      if (!copy) return GVB_CLIENT_NO_MEMORY;
      (*settings)[(*setting_count)++] = copy;
    }
  }
  if (put_into_environment) export_settings(parsed);
  // The name fields fit because parse_gvb_string refuses any of GV_NAME_SIZE characters or more,
  // and the database fits through the limits on the rest of the string.
  std::strcpy(keyword, parsed.keyword.c_str());
  std::strcpy(server, parsed.server.c_str());
  std::strcpy(instance, parsed.instance.c_str());
  std::strcpy(database, parsed.database.c_str());
  *local = is_local;
  return 0;
}

// Searches the upper-cased text for product words, and the order of the tests decides.
// "INFORMIX/UDO" has to come before "INFORMIX", and DB2 with "EXTENDED" before plain DB2, since
// the shorter test would match those texts too. A null or unknown text gives -1.
int GVS_dbms_id_of_text(const char* release_text) {
  std::string upper = release_text ? release_text : "";
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto has = [&](const char* word) { return upper.find(word) != std::string::npos; };
  if (has("ORACLE")) return 1;
  if (has("INFORMIX/UDO")) return 7;
  if (has("INFORMIX")) return 2;
  if (has("SYBASE")) return 3;
  if (has("SQL SERVER") || has("SQLSERVER")) return 5;
  if (has("INGRES")) return -1;
  if (has("DB2") && has("EXTENDED")) return 8;
  if (has("DB2")) return 4;
  if (has("ORBDESK")) return 6;
  return -1;
}

int GVS_get_dbms_id(GV_CONNECTION* connection, int* id) {
  RELEASE release{};
  const int rc = GV_connection_get_release(connection, &release);
  // The id may be null when only the status is wanted; when the release cannot be had, the id is
  // -1 and the connection's own code is returned.
  if (id) *id = rc == 0 ? GVS_dbms_id_of_text(release.desc) : -1;
  return rc;
}

int GVS_get_password(char* buffer, int size) {
  if (!buffer || size < 1) return -1;
  termios old_mode{};
  if (tcgetattr(STDIN_FILENO, &old_mode) != 0) {
    std::fputs("Couldn't set console mode to hide password\n", stderr);
    return -1;
  }
  termios quiet = old_mode;
  // Without ICANON each key arrives at once, and without ISIG Ctrl-C arrives as the byte 3 instead
  // of a signal. A signal could end the process while echo is still off.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    std::fputs("Couldn't set console mode to hide password\n", stderr);
    return -1;
  }
  int count = 0;
  char c = 0;
  while (count < size && read(STDIN_FILENO, &c, 1) == 1) {
    buffer[count++] = c;
    if (c == 3 || c == '\n' || c == '\r') break;
  }
  // The terminal is restored before the Ctrl-C test below, so the exit there does not leave the
  // user's shell without echo.
  if (tcsetattr(STDIN_FILENO, TCSANOW, &old_mode) != 0) {
    std::fputs("Couldn't reset console mode\n", stderr);
    return -1;
  }
  if (count > 0 && buffer[count - 1] == 3) {
    std::fputs("\nQuit\n", stdout);
    std::exit(1);
  }
  if (count == 0) {
    buffer[0] = '\0';
    return 1;
  }
  // The terminator replaces the line end, and the returned count includes that byte: "abc" and
  // Enter gives the text "abc" and 4. Enter alone gives 1 with an empty buffer, the same as when
  // nothing could be read.
  buffer[count - 1] = '\0';
  return count;
}

// The first item selects the kind and the rest fill up to three numbers. "100,200" gives kind 1
// with 100 and 200; "GRID,100,200" gives the same; "HYBRID,4,8" gives -4 with 4 and 8. Outputs may
// already be changed when an error is returned, so they count only with a result of 0.
int GVS_parse_spatial_index_parameters(void*, const char* text, int* kind, double* first, double* second,
                                       double* third) {
  if (!text || !*text) return GVB_INVALID_PARAM_VALUE;
  if (!kind || !first || !second || !third) return GVB_INVALID_POINTER;
  *kind = kInvalidIndexKind;
  *first = *second = *third = 0;
  std::vector<std::string> items;
  for (const char* p = text; *p;) {
    const char* comma = std::strchr(p, ',');
    const std::string item = comma ? std::string(p, comma) : std::string(p);
    // Empty items vanish, so "GRID,,5" reads as "GRID,5", and text made of commas alone is refused
    // below.
    if (!item.empty()) items.push_back(item);
    p = comma ? comma + 1 : p + std::strlen(p);
  }
  if (items.empty()) return GVB_INVALID_PARAM_VALUE;

  double number = 0;
  bool grid_keyword = false, numeric_grid = false;
  if (read_number(items[0], &number)) {
    // A positive number is itself the first grid size. Zero and the whole numbers down to -4 name
    // the kind directly, while -2.5 or -5 is an invalid type.
    numeric_grid = number > 0;
    if (numeric_grid) {
      *kind = 1;
      *first = number;
    } else if (number >= -4 && number == std::trunc(number)) {
      *kind = static_cast<int>(number);
    } else {
      return kInvalidIndexType;
    }
  } else {
    std::string word = items[0];
    for (const char* prefix : {"SPIDX_", "SP_IDX_", "SPATIAL_INDEX_"})
      if (strncasecmp(word.c_str(), prefix, std::strlen(prefix)) == 0) {
        word = word.substr(std::strlen(prefix));
        // At most one prefix is removed. "SPIDX_" by itself leaves an empty word, which matches no
        // keyword.
        break;
      }
    const IndexKeyword* match = nullptr;
    for (const IndexKeyword& k : kIndexKeywords)
      if (!word.empty() && word.size() <= std::strlen(k.word) && strncasecmp(word.c_str(), k.word, word.size()) == 0) {
        match = &k;
        break;
      }
    if (!match) return kInvalidIndexType;
    *kind = match->kind;
    grid_keyword = match->kind == 1;
  }

  double* slots[] = {first, second, third};
  int next_slot = numeric_grid ? 1 : 0;
  const size_t values = items.size() - 1;
  // Kinds -1 and -2 take no numbers, and -3 takes one. Three numbers after the first item need a
  // grid keyword, because a numeric first item has already used a slot. These limits keep
  // next_slot within the three slots: "100,200,300" starts at slot 1 and ends at slot 2, and
  // "100,200,300,400" is refused.
  const bool second_allowed = *kind == 1 || *kind == 0 || *kind == -3 || *kind == -4;
  const bool third_allowed = *kind == 1 || *kind == 0 || *kind == -4;
  if ((values >= 1 && !second_allowed) || (values >= 2 && !third_allowed) || (values >= 3 && !grid_keyword) ||
      values >= 4)
    return kInvalidIndexValue;
  for (size_t i = 1; i < items.size(); ++i) {
    double value = 0;
    if (!read_number(items[i], &value)) return kInvalidIndexValue;
    *slots[next_slot++] = value;
  }
  // A numeric first item counts as a value. The minimum is one for a grid keyword or kind -3 and
  // two for kind -4; kind 0 may come with none.
  const size_t have = numeric_grid ? values + 1 : values;
  if ((grid_keyword || *kind == -3) && have < 1) return kInvalidIndexValue;
  if (*kind == -4 && have < 2) return kInvalidIndexValue;
  return 0;
}

}  // extern "C"
