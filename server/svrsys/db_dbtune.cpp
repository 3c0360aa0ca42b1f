// DBTUNE look-ups in the table, the file grammar, and the copies between file and table.
#include "svrsys/db_dbtune.h"

#include <strings.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "svrsys/db_core.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"

namespace {

// The SQLCODE of a procedure's statement that was not granted a lock (a time-out or a deadlock).
constexpr int kLockNotGranted = -911;

// ---- the parameters ----

enum class Record { Layer, Logfile, Raster, None, System };

// One row ties a parameter's name to its field by byte offset and size, so that reading, merging
// and storing are loops over the table and not one branch per parameter. A parameter added here is
// known to the file reader, the look-ups and the import at once.
struct Parameter {
  const char* name;
  Record record;
  bool stored;   // the import stores it in the table
  bool stop;     // as the first word of a line, it ends a multi-line value
  size_t offset; // in its record
  size_t size;
};

// Each of these expands to two initialisers, the offset and then the size, which fill the last two
// members of a Parameter in that order.
#define LAYER_FIELD(f) offsetof(DBTUNE_LAYER_PARAMS, f), sizeof(DBTUNE_LAYER_PARAMS::f)
#define LOG_FIELD(f) offsetof(DBTUNE_LOGFILE_PARAMS, f), sizeof(DBTUNE_LOGFILE_PARAMS::f)
#define RAS_FIELD(f) offsetof(DBTUNE_RASTER_PARAMS, f), sizeof(DBTUNE_RASTER_PARAMS::f)
// The name comes from the spelling of the struct member, so renaming a member of the record also
// renames the parameter in the file and in the table.
#define LAYER_ROW(f) {#f, Record::Layer, true, true, LAYER_FIELD(f)}
#define LAYER_EXTRA(f) {#f, Record::Layer, false, false, LAYER_FIELD(f)}
#define LOG_ROW(f) {#f, Record::Logfile, true, true, LOG_FIELD(f)}
#define LOG_EXTRA(f) {#f, Record::Logfile, false, false, LOG_FIELD(f)}
#define RAS_ROW(f) {#f, Record::Raster, true, true, RAS_FIELD(f)}
#define RAS_EXTRA(f) {#f, Record::Raster, false, false, RAS_FIELD(f)}
// System parameters use offsets of the layer record, so wherever a Record::System row is read or
// written, the record passed must be the layer one.
#define SYSTEM_ROW(f) {#f, Record::System, true, true, LAYER_FIELD(f)}

// In the order the import stores record-held values.
const Parameter kParameters[] = {
    LAYER_ROW(B_STORAGE), LAYER_ROW(B_INDEX_ROWID), LAYER_ROW(B_INDEX_USER), LAYER_ROW(LOB_OPTION),
    LAYER_ROW(LOB_SIZE), LAYER_ROW(A_STORAGE), LAYER_ROW(A_INDEX_ROWID), LAYER_ROW(A_INDEX_STATEID),
    LAYER_ROW(A_INDEX_USER), LAYER_ROW(D_STORAGE), LAYER_ROW(D_INDEX_STATE_ROWID), LAYER_ROW(D_INDEX_DELETED_AT),
    LAYER_EXTRA(B_INDEX_1), LAYER_EXTRA(A_INDEX_1), LAYER_EXTRA(A_INDEX_2), LAYER_EXTRA(D_INDEX_1),
    LAYER_EXTRA(D_INDEX_2),
    LOG_ROW(LF_STORAGE), LOG_ROW(LD_STORAGE), LOG_ROW(LD_INDEX_DATA_ID), LOG_ROW(LD_INDEX_ROWID),
    LOG_EXTRA(LD_INDEX_1), LOG_EXTRA(LD_INDEX_2),
    RAS_ROW(RAS_STORAGE), RAS_ROW(RAS_INDEX_ID), RAS_ROW(BND_STORAGE), RAS_ROW(BND_INDEX_ID),
    RAS_ROW(BND_INDEX_COMPOSITE), RAS_ROW(AUX_STORAGE), RAS_ROW(AUX_INDEX_COMPOSITE), RAS_ROW(BLK_STORAGE),
    RAS_ROW(BLK_INDEX_COMPOSITE),
    RAS_EXTRA(RAS_INDEX_1), RAS_EXTRA(BND_INDEX_1), RAS_EXTRA(BND_INDEX_2), RAS_EXTRA(AUX_INDEX_1),
    RAS_EXTRA(BLK_INDEX_1),
    {"COMMENT", Record::None, true, true, 0, 0}, {"UI_TEXT", Record::None, true, true, 0, 0},
    {"UI_NETWORK_TEXT", Record::None, true, true, 0, 0},
    SYSTEM_ROW(STATE_LINEAGES_TABLE), SYSTEM_ROW(STATES_TABLE), SYSTEM_ROW(STATES_INDEX), SYSTEM_ROW(VERSIONS_TABLE),
    SYSTEM_ROW(VERSIONS_INDEX), SYSTEM_ROW(MVTABLES_MODIFIED_TABLE), SYSTEM_ROW(MVTABLES_MODIFIED_INDEX),
};

// Compares whole names without regard to case, so "b_storage" finds B_STORAGE. The result points
// into the static table and is null for an unknown name, which callers must test.
const Parameter* find_parameter(const char* name) {
  for (const Parameter& p : kParameters)
    if (strcasecmp(p.name, name) == 0) return &p;
  return nullptr;
}

// True for LOB_OPTION and LOB_SIZE. The import sends these two from the row list and uses this
// test to leave them out of its pass over the records, so that they are not sent twice.
bool is_lob(const Parameter& p) { return std::strncmp(p.name, "LOB_", 4) == 0; }

// The record must be of the struct that the parameter's kind belongs to, as the offset is applied
// unchecked. Rows of kind Record::None have offset and size 0 and must not come here.
char* field_of(void* record, const Parameter& p) { return static_cast<char*>(record) + p.offset; }

// A value longer than the field is cut to p.size - 1 bytes and is still terminated; a second value
// for the same parameter replaces the first.
void set_field(void* record, const Parameter& p, const std::string& value) {
  std::snprintf(field_of(record, p), p.size, "%s", value.c_str());
}

// Only the length of the prefix is compared, so "NETWORK_DEFAULTS::DESC" also matches
// "NETWORK_DEFAULTS". Callers that tell such keywords apart must test the longer one first.
bool starts_with_any_case(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// ---- rows ----

bool rows_append(DBTUNE_ROWS* rows, const char* keyword, const char* parameter, const char* value) {
  size_t n = static_cast<size_t>(rows->count) + 1;
  char** lists[] = {rows->keywords, rows->parameters, rows->values};
  for (int i = 0; i < 3; ++i) {
    auto* grown = static_cast<char**>(std::realloc(lists[i], n * sizeof(char*)));
    if (!grown) return false;
    lists[i] = grown;
  }
  rows->keywords = lists[0];
  rows->parameters = lists[1];
  rows->values = lists[2];
  // The count goes up only after the three copies exist and are in place. When one copy fails, the
  // others are freed and the list still shows its old rows.
  char* k = strdup(keyword);
  char* p = strdup(parameter);
  char* v = strdup(value);
  if (!k || !p || !v) {
    std::free(k), std::free(p), std::free(v);
    return false;
  }
  rows->keywords[rows->count] = k;
  rows->parameters[rows->count] = p;
  rows->values[rows->count] = v;
  ++rows->count;
  return true;
}

// ---- the file ----

bool is_line_end(char c) { return c == '\0' || c == '\n' || c == '\r'; }
// A value stops at a control character, a double quote or a backslash. A tab is a control
// character and so cuts a value, while a blank does not. The terminating zero counts as well,
// which keeps the loops that use this test inside the string.
bool ends_value(char c) { return std::iscntrl(static_cast<unsigned char>(c)) || c == '"' || c == '\\'; }

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// The word at p, up to a blank, tab or line end, of at most limit characters.
std::string word_at(const char* p, size_t limit) {
  // A word longer than the limit is cut, not refused: with a limit of 32, a 40-character keyword
  // gives its first 32 characters.
  std::string word;
  while (!is_line_end(*p) && *p != ' ' && *p != '\t' && word.size() < limit) word += *p++;
  return word;
}

// The keyword of a section line ("##KEYWORD ..."), or empty when the line is none.
bool section_keyword(const char* line, std::string* keyword, bool refuse_triple) {
  // Blanks may stand before the two signs. With refuse_triple a line such as "###text" is no
  // section; without it the same line gives the keyword "#text". A bare "##" is a section with an
  // empty keyword, and on a false result the keyword is left untouched.
  const char* p = skip_blanks(line);
  if (p[0] != '#' || p[1] != '#') return false;
  if (refuse_triple && p[2] == '#') return false;
  *keyword = word_at(p + 2, 32);
  return true;
}

// A line of a section with its comment cut and its leading blanks and tabs skipped.
const char* section_text(char* line) {
  // The cut is made in the caller's line buffer, at the first '#' wherever it stands, inside
  // quotes too. The returned pointer leads into that buffer and is valid until the next line is
  // read.
  if (char* hash = std::strchr(line, '#')) *hash = '\0';
  return skip_blanks(line);
}

// Only the first three letters count, in any case, so a word such as "Ending" closes a section as
// well.
bool begins_end(const std::string& word) { return strncasecmp(word.c_str(), "END", 3) == 0; }

// The value of a parameter line after its name; quoted tells whether it opened a quote that
// its line does not close.
std::string line_value(const char* p, bool* open_quote) {
  while (*p && (std::iscntrl(static_cast<unsigned char>(*p)) || std::isspace(static_cast<unsigned char>(*p)))) ++p;
  *open_quote = false;
  // A quoted value starts after its quote, an unquoted one at its first visible character, and
  // both run to the first character that ends a value. Blanks inside and at the end are kept: 1M
  // followed by a blank and the line end gives "1M ". For "abc without a closing quote the value
  // is abc and open_quote is true; for "" it is empty and open_quote is false.
  std::string value;
  if (*p == '"') {
    ++p;
    *open_quote = std::strchr(p, '"') == nullptr;
  }
  while (*p && !ends_value(*p)) value += *p++;
  return value;
}

// Borrows the open file and the caller's buffer and owns neither.
struct SectionReader {
  FILE* file;
  char* line;  // DBTUNE_LINE_SIZE bytes
  // Overwrites the buffer, so pointers into the previous line must be finished with before this
  // call. False means the end of the file or a read error, which are not told apart.
  bool next() { return std::fgets(line, DBTUNE_LINE_SIZE, file) != nullptr; }
};

}  // namespace

extern "C" {

// Accepts null. The structure is cleared at the end, so a list that was freed once can be freed
// again or filled anew without harm; the import relies on this, since several of its steps free
// the same list.
void db_dbtune_rows_free(DBTUNE_ROWS* rows) {
  if (!rows) return;
  for (int32_t i = 0; i < rows->count; ++i) {
    std::free(rows->keywords[i]);
    std::free(rows->parameters[i]);
    std::free(rows->values[i]);
  }
  std::free(rows->keywords);
  std::free(rows->parameters);
  std::free(rows->values);
  *rows = DBTUNE_ROWS{};
}

// The caller must already have put the line after the section line into current_line, as the loop
// parses the buffer before it reads anything. From then on the buffer holds the first line not yet
// used whenever the loop comes round. The layer and logfile records gather scores and must be set
// up beforehand; rows may be null only when records_only is set. Values with a field go to the
// records, and without records_only each value is also appended to rows.
int db_dbtune_read_section(FILE* file, DBTUNE_LAYER_PARAMS* layer, DBTUNE_LOGFILE_PARAMS* logfile,
                           DBTUNE_RASTER_PARAMS* raster, int records_only, const char* keyword, DBTUNE_ROWS* rows,
                           char* current_line) {
  SectionReader reader{file, current_line};
  bool have_line = true;
  while (have_line) {
    const char* text = section_text(reader.line);
    // 31 characters are more than the longest name in the parameter table needs; a longer word is
    // cut and then matches nothing.
    std::string name = word_at(text, 31);
    if (name.empty()) {
      have_line = reader.next();
      continue;
    }
    // The line that opens another section reads as empty text here, because its '#' cuts it. So
    // only a word beginning with END, or the end of the file, closes a section.
    if (begins_end(name)) return 0;
    const Parameter* parameter = find_parameter(name.c_str());
    // An unknown parameter costs only its own line. If its value runs on, the following lines are
    // looked at as parameter lines of their own.
    if (!parameter) {
      have_line = reader.next();
      continue;
    }
    bool open_quote = false;
    // The value is copied out before the next line is read, because text points into the buffer
    // that the read overwrites.
    std::string value = line_value(text + name.size(), &open_quote);
    have_line = reader.next();
    // Joins the lines of a value whose quote is still open. Blank lines and lines holding only a
    // comment are passed over and add nothing.
    while (open_quote && have_line) {
      const char* more = section_text(reader.line);
      while (*more == '\n') more = skip_blanks(more + 1);
      if (is_line_end(*more)) {
        have_line = reader.next();
        continue;
      }
      std::string first = word_at(more, 31);
      const Parameter* next = find_parameter(first.c_str());
      // A missing closing quote therefore does not swallow the parameter after it. Only names
      // marked as stop count: a continuation line that begins with B_INDEX_1 is still part of the
      // value. The line stays in the buffer and the outer loop parses it next.
      if (begins_end(first) || (next && next->stop)) break;  // that line is the next parameter line
      bool closes = std::strchr(more, '"') != nullptr;
      std::string piece;
      for (const char* q = more; !ends_value(*q); ++q) piece += *q;
      // Every piece gets a blank on both sides. The lines "one and two" inside one pair of quotes
      // give "one" and then "one two " with a trailing blank; a third line would stand two blanks
      // after the second.
      value += " " + piece + " ";
      have_line = reader.next();
      if (closes) break;
    }
    // Leaves room for the terminator in a buffer of DBTUNE_STRING_SIZE bytes. Because the cut
    // comes before the switch, the record and the row list start from the same text.
    if (value.size() > DBTUNE_STRING_SIZE - 1) value.resize(DBTUNE_STRING_SIZE - 1);
    // An empty value is neither scored nor stored, just as if the line were absent. The next line
    // has already been read, so the loop still moves on.
    if (value.empty()) continue;
    // System parameters share the layer record. Parameters of kind None have no field, so their
    // value survives only in the row list.
    switch (parameter->record) {
      case Record::Layer:
      case Record::System: set_field(layer, *parameter, value); break;
      case Record::Logfile:
        set_field(logfile, *parameter, value);
        // The logfile record counts its own parameters, while the layer record's score below grows
        // for every value kept, whatever its kind.
        logfile->score = static_cast<int16_t>(logfile->score + DBTUNE_SCORE_OWN);
        break;
      case Record::Raster: set_field(raster, *parameter, value); break;
      case Record::None: break;
    }
    layer->score = static_cast<int16_t>(layer->score + DBTUNE_SCORE_OWN);
    // The row keeps the name as the file spells it; db_dbtune_insert_row folds it to upper case
    // later. On a memory failure the rows gathered so far stay in the list for the caller to free.
    if (!records_only && !rows_append(rows, keyword, name.c_str(), value.c_str())) return GVB_SERVER_NO_MEMORY;
  }
  return 0;
}

// Reads one section of a file in the etc directory below GVBHOME into the three records, without
// touching the table. A keyword that is not there still gives 0: the records are then blank if the
// file had any section line, and as the caller left them if it had none.
int db_dbtune_read_file_keyword(const char* keyword, const char* file_name, DBTUNE_LAYER_PARAMS* layer,
                                DBTUNE_LOGFILE_PARAMS* logfile, DBTUNE_RASTER_PARAMS* raster) {
  const char* home = std::getenv("GVBHOME");
  if (!home || !*home) {
    db_rollback();
    GVS_print_debug(stderr, "db_copy_dbtune_FileToTable() EV_gvb_dir Read Error.\n");
    return DBTUNE_FILE_MISSING;
  }
  std::string path = std::string(home) + "/etc/" + file_name;
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return DBTUNE_FILE_MISSING;
  std::vector<char> line(DBTUNE_LINE_SIZE);
  int status = 0;
  while (std::fgets(line.data(), DBTUNE_LINE_SIZE, file)) {
    std::string section;
    if (!section_keyword(line.data(), &section, false)) continue;
    *layer = DBTUNE_LAYER_PARAMS{};
    *logfile = DBTUNE_LOGFILE_PARAMS{};
    *raster = DBTUNE_RASTER_PARAMS{};
    // The first section with the keyword is taken and the loop ends with it, so a later section of
    // the same name is not read. The records were cleared just above, so nothing from before the
    // call mixes with its values.
    if (strcasecmp(section.c_str(), keyword) != 0) continue;
    // Loads the first line of the section, which the section reader expects in the buffer. When
    // the section line is the last of the file, the records stay blank and the status is 0.
    if (std::fgets(line.data(), DBTUNE_LINE_SIZE, file))
      status = db_dbtune_read_section(file, layer, logfile, raster, 1, section.c_str(), nullptr, line.data());
    break;
  }
  std::fclose(file);
  return status;
}

}  // extern "C"

// ---- the table ----

namespace {

// Rows per fetch. The column buffers, the indicator runs and the test for the last block all
// depend on this one number.
constexpr int kRowset = 100;

// Gives the form in which keywords are stored: upper case and at most 32 bytes, the width bound
// for the column. A null keyword becomes an empty text.
std::string upper_keyword(const char* keyword) {
  char copy[33] = {0};
  std::snprintf(copy, sizeof copy, "%s", keyword ? keyword : "");
  db_to_upper(db_current_instance(), copy, static_cast<int>(std::strlen(copy)));
  return copy;
}

// The diagnostic is read from the statement itself, so this must run while the handle is still
// open and before another call on it.
int fetch_failure(SQLHSTMT* statement, SQLRETURN rc) {
  db_set_instance_xerr(db_get_diag_rec(statement, rc));
  return GVB_DBMS_ERROR;
}

// The keyword asked for: the given one less trailing blanks, tabs and line feeds, or DEFAULTS.
std::string asked_keyword(const char* keyword, const char* fallback, bool trim) {
  // With trim, "ROADS" followed by a blank and a line feed becomes "ROADS", and a text of nothing
  // but blanks becomes the fallback. Without trim only a null or empty keyword does.
  std::string asked = keyword ? keyword : "";
  if (trim)
    while (!asked.empty() && (asked.back() == ' ' || asked.back() == '\t' || asked.back() == '\n')) asked.pop_back();
  return asked.empty() ? fallback : asked;
}

bool own_row(const char* row_keyword, const std::string& asked) {
  return strncasecmp(row_keyword, asked.c_str(), asked.size()) == 0;
}

// A look-up of the keyword's stored parameters of one record kind, each empty one taken from
// the default keyword; the score adds 100 for each own row and 1 for each other. The layer
// record also takes the system-table parameters of the DATA_DICTIONARY rows.
template <typename Params>
int scored_lookup(Params* params, const char* keyword, const char* default_keyword, Record kind, bool system_rows) {
  *params = Params{};
  // Own values go straight into params and default ones into this second record, so the order in
  // which the rows arrive does not matter. The two are merged only after the last row.
  auto fallback = std::make_unique<Params>();
  std::string asked = asked_keyword(keyword, default_keyword, true);
  DBTUNE_ROWS rows{};
  int status = db_dbtune_fetch_rows(asked.c_str(), default_keyword, &rows, DBTUNE_FETCH_TWO_KEYWORDS);
  if (status != 0) return status;
  for (int32_t i = 0; i < rows.count; ++i) {
    bool own = own_row(rows.keywords[i], asked);
    // Each fetched row counts, even one whose parameter is unknown or of another kind, as the
    // score is taken before the look-up. With 3 own rows and 8 default rows the score is 3 * 100 +
    // 8 = 308.
    params->score = static_cast<int16_t>(params->score + (own ? DBTUNE_SCORE_OWN : 1));
    const Parameter* p = find_parameter(rows.parameters[i]);
    if (!p) continue;
    if (p->record == kind && p->stored) set_field(own ? params : fallback.get(), *p, rows.values[i]);
    else if (system_rows && p->record == Record::System && starts_with_any_case(rows.keywords[i], "DATA_DICTIONARY"))
      set_field(params, *p, rows.values[i]);
  }
  // A stored but empty own value counts as missing and takes the default. Both records are of the
  // same type, so the offset and size fit each of them and the whole field can be copied.
  for (const Parameter& p : kParameters)
    if (p.record == kind && p.stored && !*field_of(params, p))
      std::memcpy(field_of(params, p), field_of(fallback.get(), p), p.size);
  db_dbtune_rows_free(&rows);
  return 0;
}

}  // namespace

extern "C" {

// Overwrites *rows without freeing it, so the caller must pass an empty or already freed list. On
// success the caller frees the result with db_dbtune_rows_free; on a failure the list is empty.
// The mode that fetches everything orders by keyword, which the export needs to group its
// sections.
int db_dbtune_fetch_rows(const char* keyword, const char* second_keyword, DBTUNE_ROWS* rows, int mode) {
  *rows = DBTUNE_ROWS{};
  // Binding stores only the addresses of these texts, and they are read when the statement is
  // executed. Both strings must therefore live unchanged until then.
  std::string first = upper_keyword(keyword), second = upper_keyword(second_keyword);
  char table[256], text[512];
  db_make_dbtune_table_name(db_current_instance(), table);
  // Keywords come from clients: they travel as values, never as SQL text.
  if (mode == DBTUNE_FETCH_ALL)
    std::snprintf(text, sizeof text, "SELECT keyword, parameter_name, config_string FROM %s order by keyword", table);
  else if (mode == DBTUNE_FETCH_TWO_KEYWORDS)
    std::snprintf(text, sizeof text,
                  "SELECT keyword, parameter_name, config_string FROM %s where keyword = ? OR keyword = ?", table);
  else
    std::snprintf(text, sizeof text, "SELECT keyword, parameter_name, config_string FROM %s where keyword = ?", table);
  DbStatement statement;
  SQLRETURN rc = db_prepare_cursor(nullptr, &statement.handle, text, 0);
  // GVB_DBMS_ERROR from the preparation is handed on as it is; any other code is turned into it,
  // with the statement's diagnostic recorded first.
  if (rc != 0) return rc == GVB_DBMS_ERROR ? GVB_DBMS_ERROR : fetch_failure(&statement.handle, rc);
  // The text of the mode that fetches everything has no parameter markers, so nothing may be bound
  // for it. Each later step runs only if the one before succeeded, and the first failure reaches
  // the single check before the fetch loop.
  if (mode != DBTUNE_FETCH_ALL)
    rc = SQLBindParameter(statement.handle, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 32, 0, first.data(), 0, nullptr);
  if (rc == SQL_SUCCESS && mode == DBTUNE_FETCH_TWO_KEYWORDS)
    rc = SQLBindParameter(statement.handle, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 32, 0, second.data(), 0, nullptr);
  if (rc == SQL_SUCCESS)
    rc = SQLSetStmtAttr(statement.handle, SQL_ROWSET_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kRowset)), 0);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  // Columns are bound as arrays with one slot per row: 32 bytes and a terminator for the names,
  // 2048 and a terminator for the value. Row i of the values begins at byte i * 2049.
  std::vector<char> keywords(kRowset * 33), parameters(kRowset * 33), values(kRowset * 2049);
  // One array serves three columns in runs of 100: entries 0 to 99 belong to the keywords, 100 to
  // 199 to the parameter names and 200 to 299 to the values.
  std::vector<SQLLEN> indicators(kRowset * 3);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 1, SQL_C_CHAR, keywords.data(), 33, &indicators[0]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 2, SQL_C_CHAR, parameters.data(), 33, &indicators[kRowset]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 3, SQL_C_CHAR, values.data(), 2049, &indicators[2 * kRowset]);
  if (rc != SQL_SUCCESS) return fetch_failure(&statement.handle, rc);
  for (;;) {
    SQLULEN fetched = 0;
    SQLUSMALLINT status[kRowset];
    rc = SQLExtendedFetch(statement.handle, SQL_FETCH_NEXT, 0, &fetched, status);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) {
      db_dbtune_rows_free(rows);
      return rc;
    }
    for (SQLULEN i = 0; i < fetched; ++i) {
      // A NULL config_string becomes an empty text, which the look-ups treat as missing. The
      // buffer is not read in that case.
      const char* value = indicators[2 * kRowset + i] == SQL_NULL_DATA ? "" : &values[i * 2049];
      if (!rows_append(rows, &keywords[i * 33], &parameters[i * 33], value)) {
        db_dbtune_rows_free(rows);
        return GVB_SERVER_NO_MEMORY;
      }
    }
    // A block that is not full is the last one. For 250 rows the blocks hold 100, 100 and 50 and
    // the loop ends here; for exactly 200 rows a third fetch is needed, and it ends with
    // SQL_NO_DATA.
    if (fetched < static_cast<SQLULEN>(kRowset)) break;
  }
  return 0;
}

// Besides the layer parameters this look-up accepts system-table parameters, when the fetched rows
// belong to DATA_DICTIONARY.
int db_dbtune_get_layer_params(DBTUNE_LAYER_PARAMS* params, const char* keyword) {
  return scored_lookup(params, keyword, "DEFAULTS", Record::Layer, true);
}

// The fallback is LOGFILE_DEFAULTS, not DEFAULTS, both for a missing keyword and for parameters
// that the keyword leaves empty.
int db_dbtune_get_logfile_params(DBTUNE_LOGFILE_PARAMS* params, const char* keyword) {
  return scored_lookup(params, keyword, "LOGFILE_DEFAULTS", Record::Logfile, false);
}

// Unlike the two look-ups above, this one refuses null pointers, does not trim the keyword, keeps
// no score, and reports a keyword that has no rows instead of quietly giving the defaults.
int db_dbtune_get_raster_params(DBTUNE_RASTER_PARAMS* params, const char* keyword) {
  if (!params || !keyword) return GVB_INVALID_POINTER;
  *params = DBTUNE_RASTER_PARAMS{};
  DBTUNE_RASTER_PARAMS fallback{};
  std::string asked = asked_keyword(keyword, "DEFAULTS", false);
  DBTUNE_ROWS rows{};
  int status = db_dbtune_fetch_rows(asked.c_str(), "DEFAULTS", &rows, DBTUNE_FETCH_TWO_KEYWORDS);
  if (status != 0) return status;
  bool found = false;
  for (int32_t i = 0; i < rows.count; ++i) {
    const Parameter* p = find_parameter(rows.parameters[i]);
    bool raster = p && p->record == Record::Raster && p->stored;
    if (own_row(rows.keywords[i], asked)) {
      // A row of any kind proves that the keyword exists. A keyword with only layer parameters is
      // therefore accepted, and its raster values come from DEFAULTS.
      found = true;
      if (raster) set_field(params, *p, rows.values[i]);
    } else if (raster && strcasecmp(rows.keywords[i], "DEFAULTS") == 0) {
      set_field(&fallback, *p, rows.values[i]);
    }
  }
  db_dbtune_rows_free(&rows);
  // A table without DEFAULTS rows is no error when DEFAULTS was asked for: the result is 0 with
  // blank fields. For any other keyword without rows the call fails before the defaults are
  // merged, so params stays blank.
  if (!found) return strcasecmp(asked.c_str(), "DEFAULTS") == 0 ? 0 : DBTUNE_INVALID_RASTER_KEYWORD;
  for (const Parameter& p : kParameters)
    if (p.record == Record::Raster && p.stored && !*field_of(params, p))
      std::memcpy(field_of(params, p), field_of(&fallback, p), p.size);
  return 0;
}

int DB_dbtune_table_migrate(void) { return 0; }

// Turns the code that a stored procedure returned into the instance's error record. The format
// must take exactly one string, the procedure; a longer text is cut to the record's message
// buffer.
int db_procedure_failure(int message_code, const char* message_format, const char* procedure) {
  DB_XERR* xerr = db_instance_xerr();
  // Codes in this range carry one of the server's own errors, shifted by 20000: -20066 becomes
  // -66, and the limits become -1 and -998. Any other code is the database's: -803 gives
  // GVB_DBMS_ERROR with -803 kept in dbms_code.
  if (message_code >= -20998 && message_code <= -20001) {
    xerr->error_code = message_code + 20000;
    xerr->dbms_code = 0;
  } else {
    xerr->error_code = GVB_DBMS_ERROR;
    xerr->dbms_code = message_code;
  }
  std::snprintf(xerr->message, sizeof xerr->message, message_format, procedure);
  // A statement of the procedure that met another session's lock past the connection's bound
  // (or a deadlock): the request's refusal for a lock.
  if (message_code == kLockNotGranted && db_lock_wait() > 0) {
    // Runs after the record has been filled, as it works on that same record. A connection whose
    // lock wait is 0 or less keeps the plain database error instead.
    db_lock_wait_refused(xerr, 1);
    return GVB_DBMS_ERROR;
  }
  return xerr->error_code;
}

}  // extern "C"

// ---- loading a file into the table and writing the table to a file ----

namespace {

// A row the import adds when the file does not give it. The first three members are what is
// stored; the last serves only the printed warning.
struct BuiltinRow {
  const char* keyword;
  const char* parameter;
  const char* value;
  const char* warning_end;  // the end of the warning after the parameter
};

// The four endings differ only in blanks. Each closes the quote opened before the parameter's name
// and ends the line of the warning.
constexpr const char* kUsual = "'. \n\t Inserting the default values.\n";
constexpr const char* kNoBlankAfterTab = "'. \n\tInserting the default values.\n";
constexpr const char* kNoBlankBeforeLine = "'.\n\t Inserting the default values.\n";
constexpr const char* kThedefault = "'. \n\t Inserting thedefault values.\n";

// Ten storage rows for keyword k. The endings are not used in argument order: a goes to
// B_INDEX_USER, c to A_INDEX_STATEID and b to A_INDEX_USER.
#define STORAGE_TEN(k, a, b, c)                                                                         \
  {k, "B_STORAGE", "", kUsual}, {k, "B_INDEX_ROWID", "", kUsual}, {k, "B_INDEX_USER", "", a},             \
      {k, "A_STORAGE", "", kUsual}, {k, "A_INDEX_ROWID", "", kUsual}, {k, "A_INDEX_STATEID", "", c},      \
      {k, "A_INDEX_USER", "", b}, {k, "D_STORAGE", "", kUsual}, {k, "D_INDEX_STATE_ROWID", "", kUsual},   \
      {k, "D_INDEX_DELETED_AT", "", kUsual}

// A row's position is also its index in g_marks, and the missing rows of a keyword are inserted in
// this order. Keywords are compared exactly, so they must be spelled here as the marking code
// spells them.
const BuiltinRow kBuiltins[] = {
    {"DEFAULTS", "UI_TEXT", "", kUsual}, {"DEFAULTS", "B_STORAGE", "", kUsual},
    {"DEFAULTS", "B_INDEX_ROWID", "", kUsual}, {"DEFAULTS", "B_INDEX_USER", "", kUsual},
    {"DEFAULTS", "LOB_OPTION", "LOGGED NOT COMPACT", kUsual}, {"DEFAULTS", "LOB_SIZE", "1M", kUsual},
    {"DEFAULTS", "A_STORAGE", "", kUsual}, {"DEFAULTS", "A_INDEX_ROWID", "", kUsual},
    {"DEFAULTS", "A_INDEX_STATEID", "", kUsual}, {"DEFAULTS", "A_INDEX_USER", "", kUsual},
    {"DEFAULTS", "D_STORAGE", "", kThedefault}, {"DEFAULTS", "D_INDEX_STATE_ROWID", "", kUsual},
    {"DEFAULTS", "D_INDEX_DELETED_AT", "", kUsual},
    {"LOGFILE_DEFAULTS", "UI_TEXT", "", kUsual}, {"LOGFILE_DEFAULTS", "LF_STORAGE", "", kUsual},
    {"LOGFILE_DEFAULTS", "LD_STORAGE", "", kUsual}, {"LOGFILE_DEFAULTS", "LD_INDEX_DATA_ID", "", kNoBlankAfterTab},
    {"LOGFILE_DEFAULTS", "LD_INDEX_ROWID", "", kUsual},
    STORAGE_TEN("NETWORK_DEFAULTS", kUsual, kUsual, kUsual),
    {"NETWORK_DEFAULTS", "UI_NETWORK_TEXT", "The network default configuration", kUsual},
    {"NETWORK_DEFAULTS", "COMMENT", "The base system initialization parameters for NETWORK_DEFAULTS", kUsual},
    STORAGE_TEN("NETWORK_DEFAULTS::NETWORK", kNoBlankAfterTab, kNoBlankAfterTab, kUsual),
    STORAGE_TEN("NETWORK_DEFAULTS::DESC", kUsual, kUsual, kNoBlankAfterTab),
    {"DATA_DICTIONARY", "B_STORAGE", "", kUsual}, {"DATA_DICTIONARY", "B_INDEX_ROWID", "", kUsual},
    {"DATA_DICTIONARY", "B_INDEX_USER", "", kUsual}, {"DATA_DICTIONARY", "STATE_LINEAGES_TABLE", "", kUsual},
    {"DATA_DICTIONARY", "STATES_TABLE", "", kUsual}, {"DATA_DICTIONARY", "STATES_INDEX", "", kUsual},
    {"DATA_DICTIONARY", "VERSIONS_TABLE", "", kUsual}, {"DATA_DICTIONARY", "VERSIONS_INDEX", "", kUsual},
    {"DATA_DICTIONARY", "MVTABLES_MODIFIED_TABLE", "", kNoBlankBeforeLine},
    {"DATA_DICTIONARY", "MVTABLES_MODIFIED_INDEX", "", kNoBlankBeforeLine},
};
constexpr size_t kBuiltinCount = sizeof kBuiltins / sizeof kBuiltins[0];
// The groups hold 13 rows for DEFAULTS, 5 for LOGFILE_DEFAULTS, 12 for NETWORK_DEFAULTS and 10 for
// each of the other three, 60 together. A row added or dropped stops the build until this number
// is changed too.
static_assert(kBuiltinCount == 60);

// Must name the same keywords as the list in S_insert_dbtuneTab_defaults_data: a keyword missing
// here would not by itself cause its absent rows to be filled in.
const char* const kBuiltinKeywords[] = {"DEFAULTS", "NETWORK_DEFAULTS", "LOGFILE_DEFAULTS",
                                        "NETWORK_DEFAULTS::NETWORK", "NETWORK_DEFAULTS::DESC", "DATA_DICTIONARY"};

// Whether the current load has stored each built-in row (one load at a time per process).
std::array<bool, kBuiltinCount> g_marks{};

// The keyword must match exactly and the parameter in any case. A pair that is not among the
// built-in rows marks nothing, so callers need not check first.
void mark(const char* keyword, const char* parameter) {
  for (size_t i = 0; i < kBuiltinCount; ++i)
    if (std::strcmp(kBuiltins[i].keyword, keyword) == 0 && strcasecmp(kBuiltins[i].parameter, parameter) == 0)
      g_marks[i] = true;
}

// True when no built-in row of the keyword is still unmarked; it would also be true for a keyword
// that has no built-in rows.
bool complete(const char* keyword) {
  for (size_t i = 0; i < kBuiltinCount; ++i)
    if (std::strcmp(kBuiltins[i].keyword, keyword) == 0 && !g_marks[i]) return false;
  return true;
}

std::string insert_statement() {
  char name[64];
  db_make_procedure_name(db_current_instance(), "gvb_insert_dbtune", 0, name);
  // The five markers are the keyword, the parameter name and the value going in, and the result
  // code and message coming out, in the order db_dbtune_insert_row binds them.
  return std::string("call ") + name + " (?,?,?,?,?)";
}

// The keyword class a stored layer row marks its built-in row under.
const char* layer_mark_class(const char* keyword, const char* parameter) {
  // The two longer network keywords must be tested before plain NETWORK_DEFAULTS, which is a
  // prefix of both; otherwise their own built-in rows would look missing and be inserted on top of
  // the file's.
  if (starts_with_any_case(keyword, "DEFAULTS")) return "DEFAULTS";
  if (starts_with_any_case(keyword, "NETWORK_DEFAULTS::NETWORK")) return "NETWORK_DEFAULTS::NETWORK";
  if (starts_with_any_case(keyword, "NETWORK_DEFAULTS::DESC")) return "NETWORK_DEFAULTS::DESC";
  if (starts_with_any_case(keyword, "NETWORK_DEFAULTS")) return "NETWORK_DEFAULTS";
  // The built-in layer rows of DATA_DICTIONARY all begin with B_, so its other layer parameters
  // have nothing to mark.
  if (std::strncmp(parameter, "B_", 2) == 0 && starts_with_any_case(keyword, "DATA_DICTIONARY")) return "DATA_DICTIONARY";
  return nullptr;
}

// db_dbtune_insert_row folds the names to upper case where they stand. The copies keep that away
// from the caller's rows and from names that are string constants.
int insert_copy(const char* keyword, const char* parameter, const char* value, const std::string& statement,
                DBTUNE_FAILED_ROW* failed) {
  char k[33], p[33];
  std::snprintf(k, sizeof k, "%s", keyword);
  std::snprintf(p, sizeof p, "%s", parameter);
  return db_dbtune_insert_row(k, p, value, statement.c_str(), failed);
}

std::string dbtune_path(const char* home, const char* file_name) { return std::string(home) + "/etc/" + file_name; }

}  // namespace

extern "C" {

// Stores one row through the stored procedure and leaves commit or rollback to the caller. The
// keyword and the parameter are changed in place and so must be writable buffers. The result is 0,
// the CLI's return code when a call fails, or the code recorded from the procedure's own result.
int db_dbtune_insert_row(char* keyword, char* parameter, const char* value, const char* statement_text,
                         DBTUNE_FAILED_ROW* failed) {
  // Each failure below goes through this, so the caller's failed row and the debug output name the
  // same data. failed may be null when the caller does not want it.
  auto report = [&] {
    if (failed) {
      std::snprintf(failed->keyword, sizeof failed->keyword, "%s", keyword);
      std::snprintf(failed->parameter, sizeof failed->parameter, "%s", parameter);
      std::snprintf(failed->config_string, sizeof failed->config_string, "%s", value);
    }
    GVS_print_debug(stderr, "Error inserting following data into DBTUNE table:\n");
    GVS_print_debug(stderr, "\tConfig keyword: %s\n", keyword);
    GVS_print_debug(stderr, "\tParameter name: %s\n", parameter);
    GVS_print_debug(stderr, "\tConfig String : %s\n", value);
  };
  SQLHSTMT statement = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement);
  if (rc != SQL_SUCCESS) {
    db_set_instance_xerr(db_get_diag_rec(nullptr, rc));
    report();
    return rc;
  }
  db_to_upper(db_current_instance(), keyword, static_cast<int>(std::strlen(keyword)));
  db_to_upper(db_current_instance(), parameter, static_cast<int>(std::strlen(parameter)));
  // A private copy, cut to the buffer's size, because the binding takes a pointer that is not
  // const.
  char text[DBTUNE_STRING_SIZE];
  std::snprintf(text, sizeof text, "%s", value);
  // The procedure writes into these variables while it executes, so they must outlive the call;
  // they are read only after it.
  SQLINTEGER code = 0;
  SQLLEN code_indicator = 0, message_indicator = 0;
  char message[513] = {0};
  rc = SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 32, 0, keyword, 0, nullptr);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 32, 0, parameter, 0, nullptr);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 2048, 0, text, 0, nullptr);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement, 4, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &code, 0, &code_indicator);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement, 5, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 512, 0, message, sizeof message,
                          &message_indicator);
  if (rc == SQL_SUCCESS)
    rc = SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(statement_text)), SQL_NTS);
  if (!SQL_SUCCEEDED(rc)) {
    // The diagnostic belongs to the handle and must be fetched before the handle is freed.
    db_set_instance_xerr(db_get_diag_rec(&statement, rc));
    report();
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return rc;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  // The call can succeed for the CLI while the procedure reports a failure of its own through this
  // code, so both have to be checked.
  if (code != 0) {
    int recorded = db_procedure_failure(code, "Error executing stored procedure %s", statement_text);
    report();
    return recorded;
  }
  return 0;
}

// Stores one section. The row list is used up: it is freed on success and on failure alike, and
// the caller must not read it afterwards. Nothing is committed or rolled back here.
int S_insert_dbtuneTab_data(DBTUNE_ROWS* rows, const DBTUNE_LAYER_PARAMS* layer, const DBTUNE_LOGFILE_PARAMS* logfile,
                            const DBTUNE_RASTER_PARAMS* raster, DBTUNE_FAILED_ROW* failed) {
  char keyword[33] = {0};
  // The rows come from one section and share its keyword, so the first row speaks for the values
  // held in the records.
  std::snprintf(keyword, sizeof keyword, "%s", rows->count > 0 ? rows->keywords[0] : "");
  std::string statement = insert_statement();
  auto fail = [&] {
    GVS_print_debug(stderr, "S_insert_dbtuneTab_data(): Error insert data to DBTUNE table.\n");
    db_dbtune_rows_free(rows);
    return GVB_DBMS_ERROR;
  };
  // These are sent from the row list, each occurrence in file order. The first three have no field
  // in a record. Other parameters are sent from the records, where a repeated parameter has kept
  // only its last value.
  static const char* const listed[] = {"COMMENT", "UI_TEXT", "UI_NETWORK_TEXT", "LOB_OPTION", "LOB_SIZE"};
  for (int32_t i = 0; i < rows->count; ++i) {
    const char* parameter = rows->parameters[i];
    bool is_listed = false;
    for (const char* name : listed) is_listed = is_listed || strcasecmp(parameter, name) == 0;
    if (!is_listed) continue;
    if (insert_copy(rows->keywords[i], parameter, rows->values[i], statement, failed) != 0) return fail();
    if (starts_with_any_case(keyword, "NETWORK_DEFAULTS") &&
        (strcasecmp(parameter, "UI_NETWORK_TEXT") == 0 || strcasecmp(parameter, "COMMENT") == 0))
      mark("NETWORK_DEFAULTS", parameter);
    // Marks are set only after the row went in. UI_TEXT is not marked here, as
    // db_copy_dbtune_FileToTable does that.
    if (starts_with_any_case(keyword, "DEFAULTS") &&
        (strcasecmp(parameter, "LOB_OPTION") == 0 || strcasecmp(parameter, "LOB_SIZE") == 0))
      mark("DEFAULTS", parameter);
  }
  bool data_dictionary = strcasecmp(keyword, "DATA_DICTIONARY") == 0;
  for (const Parameter& p : kParameters) {
    if (!p.stored || p.record == Record::None || is_lob(p)) continue;
    // A system parameter that stands in the section of another keyword has been read into the
    // layer record but is not stored.
    if (p.record == Record::System && !data_dictionary) continue;
    const void* record = p.record == Record::Logfile ? static_cast<const void*>(logfile)
                         : p.record == Record::Raster ? static_cast<const void*>(raster)
                                                      : static_cast<const void*>(layer);
    const char* value = static_cast<const char*>(record) + p.offset;
    // An empty field means the file gave no value. If the parameter has a built-in row, it stays
    // unmarked and is filled in after the whole file has been read.
    if (!*value) continue;
    if (insert_copy(keyword, p.name, value, statement, failed) != 0) return fail();
    if (p.record == Record::Layer) {
      if (const char* cls = layer_mark_class(keyword, p.name)) mark(cls, p.name);
    } else if (p.record == Record::Logfile && starts_with_any_case(keyword, "LOGFILE_DEFAULTS")) {
      mark("LOGFILE_DEFAULTS", p.name);
    } else if (p.record == Record::System) {
      mark("DATA_DICTIONARY", p.name);
    }
  }
  db_dbtune_rows_free(rows);
  return 0;
}

// A nonzero flag skips that keyword altogether. For the others the unmarked built-in rows are
// inserted, each with a warning. The first failure ends the call and leaves the rows already
// inserted to the caller's transaction.
int S_insert_dbtuneTab_defaults_data(const char* file_name, int defaults_complete, int logfile_complete,
                                     int network_complete, int network_network_complete, int network_desc_complete,
                                     int data_dictionary_complete, DBTUNE_FAILED_ROW* failed) {
  const struct {
    const char* keyword;
    int complete;
  } keywords[] = {{"DEFAULTS", defaults_complete},
                  {"LOGFILE_DEFAULTS", logfile_complete},
                  {"NETWORK_DEFAULTS", network_complete},
                  {"NETWORK_DEFAULTS::NETWORK", network_network_complete},
                  {"NETWORK_DEFAULTS::DESC", network_desc_complete},
                  {"DATA_DICTIONARY", data_dictionary_complete}};
  std::string statement = insert_statement();
  for (const auto& k : keywords) {
    if (k.complete) continue;
    for (size_t i = 0; i < kBuiltinCount; ++i) {
      const BuiltinRow& row = kBuiltins[i];
      // Without the test of the mark, a parameter that the file did give would be sent a second
      // time with its built-in value.
      if (std::strcmp(row.keyword, k.keyword) != 0 || g_marks[i]) continue;
      std::string warning = std::string("WARNING: %s does not contain ") + row.keyword + " config parameter '" +
                            row.parameter + row.warning_end;
      // The joined text is itself the format and its only conversion is the %s for the file name,
      // so keywords, parameters and endings in the built-in table must not contain a percent sign.
      GVS_print_debug(stderr, warning.c_str(), file_name);
      int status = insert_copy(row.keyword, row.parameter, row.value, statement, failed);
      if (status != 0) {
        GVS_print_debug(stderr, "S_insert_dbtuneTab_defaults_data(): Error inserting data into DBTUNE table.\n");
        return status;
      }
    }
  }
  return 0;
}

// The load is one transaction: a failure while sections or built-in rows are stored undoes the
// earlier sections too, and the commit comes only at the end. With must_exist zero, a missing file
// still leads to the built-in rows being inserted, yet the result remains DBTUNE_FILE_MISSING.
int db_copy_dbtune_FileToTable(DB_INSTANCE*, const char* file_name, DBTUNE_FAILED_ROW* failed, int must_exist) {
  // The marks outlive a call. Left over from an earlier load, they would make rows that this file
  // lacks look stored.
  g_marks.fill(false);
  const char* home = std::getenv("GVBHOME");
  if (!home || !*home) {
    db_rollback();
    GVS_print_debug(stderr, "db_copy_dbtune_FileToTable() EV_gvb_dir Read Error.\n");
    return DBTUNE_FILE_MISSING;
  }
  FILE* file = std::fopen(dbtune_path(home, file_name).c_str(), "r");
  if (!file) {
    db_rollback();
    if (must_exist) {
      GVS_print_debug(stderr, "db_copy_dbtune_FileToTable() Error Opening DBTUNE file.\n");
      GVS_print_debug(stderr, "OPEN DBTUNE\n");
      return DBTUNE_FILE_MISSING;
    }
    GVS_print_debug(stderr, "WARNING: File %s is not found in %s directory.\n\t Inserting the default values.\n",
                    file_name, home);
    // With no flag set and the marks just cleared, the call goes through the full set of 60
    // built-in rows.
    S_insert_dbtuneTab_defaults_data(file_name, 0, 0, 0, 0, 0, 0, failed);
    db_commit();
    return DBTUNE_FILE_MISSING;
  }
  auto layer = std::make_unique<DBTUNE_LAYER_PARAMS>();
  auto logfile = std::make_unique<DBTUNE_LOGFILE_PARAMS>();
  auto raster = std::make_unique<DBTUNE_RASTER_PARAMS>();
  DBTUNE_ROWS rows{};
  std::vector<char> line(DBTUNE_LINE_SIZE);
  // The one way out once the file is open: it undoes the transaction, closes the file, frees the
  // rows and turns whatever went wrong into GVB_DBMS_ERROR.
  auto fail = [&] {
    db_rollback();
    std::fclose(file);
    db_dbtune_rows_free(&rows);
    return GVB_DBMS_ERROR;
  };
  while (std::fgets(line.data(), DBTUNE_LINE_SIZE, file)) {
    std::string keyword;
    // Lines with three signs are comments for the import, and a section without a keyword is
    // passed over; its lines are then skipped because they open no section.
    if (!section_keyword(line.data(), &keyword, true) || keyword.empty()) continue;
    *layer = DBTUNE_LAYER_PARAMS{};
    *logfile = DBTUNE_LOGFILE_PARAMS{};
    *raster = DBTUNE_RASTER_PARAMS{};
    db_dbtune_rows_free(&rows);
    // A section line at the very end of the file has nothing to store. The loop ends, and the
    // built-in rows are still completed below.
    if (!std::fgets(line.data(), DBTUNE_LINE_SIZE, file)) break;
    if (db_dbtune_read_section(file, layer.get(), logfile.get(), raster.get(), 0, keyword.c_str(), &rows,
                               line.data()) != 0)
      return fail();
    // A section without a UI_TEXT of its own gets an empty one, unless its keyword begins with
    // NETWORK_DEFAULTS. So an empty section is still stored as one row, while an empty network
    // section leaves the list empty and is not stored.
    bool own_ui_text = false;
    for (int32_t i = 0; i < rows.count; ++i) own_ui_text = own_ui_text || std::strncmp(rows.parameters[i], "UI_TEXT", 7) == 0;
    if (!own_ui_text && std::strncmp(keyword.c_str(), "NETWORK_DEFAULTS", 16) != 0 &&
        !rows_append(&rows, keyword.c_str(), "UI_TEXT", ""))
      return fail();
    // By now the list has a UI_TEXT row, the file's or the added one, so the mark may come before
    // the insert: if that fails, the whole load is undone.
    if (starts_with_any_case(keyword.c_str(), "DEFAULTS")) mark("DEFAULTS", "UI_TEXT");
    if (starts_with_any_case(keyword.c_str(), "LOGFILE_DEFAULTS")) mark("LOGFILE_DEFAULTS", "UI_TEXT");
    if (rows.count > 0 && S_insert_dbtuneTab_data(&rows, layer.get(), logfile.get(), raster.get(), failed) != 0)
      return fail();
  }
  // Completeness is judged only after the last section, since several sections can contribute
  // marks to the same keyword.
  bool all_complete = true;
  for (const char* keyword : kBuiltinKeywords) all_complete = all_complete && complete(keyword);
  if (!all_complete &&
      S_insert_dbtuneTab_defaults_data(file_name, complete("DEFAULTS"), complete("LOGFILE_DEFAULTS"),
                                       complete("NETWORK_DEFAULTS"), complete("NETWORK_DEFAULTS::NETWORK"),
                                       complete("NETWORK_DEFAULTS::DESC"), complete("DATA_DICTIONARY"), failed) != 0)
    return fail();
  db_commit();
  std::fclose(file);
  db_dbtune_rows_free(&rows);
  return 0;
}

// Nonzero only for a plain name: null, an empty text, either kind of slash, "." and ".." are
// refused. A name such as "a..b" passes, as the dots are compared with the whole name only.
int DB_dbtune_file_name_ok(const char* name) {
  return name && *name && !std::strpbrk(name, "/\\") && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

int db_copy_dbtune_TableToFile(int, const char* file_name) {
  const char* home = std::getenv("GVBHOME");
  if (!home || !*home) {
    GVS_print_debug(stderr, "db_copy_dbtune_TableToFile() EV_gvb_dir Read Error.\n");
    return DBTUNE_FILE_MISSING;
  }
  FILE* file = std::fopen(dbtune_path(home, file_name).c_str(), "w");
  if (!file) {
    GVS_print_debug(stderr, "db_copy_dbtune_TableToFile() Error Opening DBTUNE file.\n");
    GVS_print_debug(stderr, "OPEN DBTUNE\n");
    return DBTUNE_FILE_NOT_CREATED;
  }
  DBTUNE_ROWS rows{};
  // The rows come ordered by keyword, so those of one keyword stand together and make one section.
  int status = db_dbtune_fetch_rows("", "", &rows, DBTUNE_FETCH_ALL);
  if (status != 0) {
    std::fclose(file);
    return status;
  }
  // An empty table still gives a file with one section, DEFAULTS, without parameters, which the
  // import can read back.
  if (rows.count == 0) {
    std::fprintf(file, "##%s\n", "DEFAULTS");
    std::fprintf(file, "\n");
    std::fprintf(file, "%s\n", "END");
  } else {
    std::fprintf(file, "##%s\n", rows.keywords[0]);
    for (int32_t i = 0; i < rows.count; ++i) {
      // A section is closed and the next opened where the keyword differs from the row before. The
      // first header is written ahead of the loop, as row 0 has no predecessor, and the last END
      // after it.
      if (i > 0 && strcasecmp(rows.keywords[i], rows.keywords[i - 1]) != 0) {
        std::fprintf(file, "%s\n\n", "END");
        std::fprintf(file, "##%s\n", rows.keywords[i]);
      }
      // Known parameters are written in quotes, so even an empty value shows as "" after the tab;
      // a name outside the parameter table is written with its value bare.
      if (find_parameter(rows.parameters[i])) std::fprintf(file, "%s\t\"%s\"\n", rows.parameters[i], rows.values[i]);
      else std::fprintf(file, "%s\t%s\n", rows.parameters[i], rows.values[i]);
    }
    std::fprintf(file, "%s\n", "END");
  }
  db_dbtune_rows_free(&rows);
  // Output is buffered, so a full disk may show only when the file is closed. That is why the
  // result of closing decides the status.
  return std::fclose(file) == 0 ? 0 : DBTUNE_FILE_NOT_CREATED;
}

}  // extern "C"
