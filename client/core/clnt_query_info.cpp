// Query descriptions (GV_QUERYINFO): result columns, tables with aliases and the where clause, a
// by-clause, the query type, an entity-type mask and a log file, sent whole by a query with
// info. A refused setter leaves the record as it was.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/clnt_stream.h"

namespace {

// GV_queryinfo_free writes this over the record's tag before it releases anything.
constexpr char kFreedTag[4] = {'e', 'U', 'q', '\0'};
// Bytes for one column name with its terminating zero, so a name has at most 259 characters.
constexpr int32_t kColumnSlot = 260;
// Bytes for a table name, a space, its alias and the terminating zero. A name of 200 characters
// with an alias of 57 makes 258 and fits; an alias of 58 does not.
constexpr int32_t kTableSlot = 259;
constexpr int32_t kEntityBits = 0x1f;
constexpr int32_t kMinQueryType = 1;
constexpr int32_t kMaxQueryType = 5;

// The connection check, then the tag.
int usable(const GV_QUERYINFO* info) {
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  return GVS_query_info_ok(info);
}

// Null stays null, which callers keep apart from a copy of an empty text. The caller frees the
// result.
char* copy_text(const char* text, const char* prefix = "") {
  if (!text) return nullptr;
  const std::string joined = std::string(prefix) + text;
  return strdup(joined.c_str());
}

// Replaces a text field with a copy (null clears it): 0 or -13.
int replace_text(char** field, const char* text, const char* prefix = "") {
  char* copy = copy_text(text, prefix);
  // A null copy is a failure only when there was a text to copy; otherwise it is the cleared
  // value. The old text is freed after this test, so a failed copy leaves the field intact.
  if (text && !copy) return GVB_CLIENT_NO_MEMORY;
  std::free(*field);
  *field = copy;
  return 0;
}

// Names checked before anything changes: -65 null, -66 empty or too long for their slot.
int check_names(int32_t count, const char** names, const char** aliases, int32_t slot) {
  if (!names) return GVB_INVALID_POINTER;
  for (int32_t i = 0; i < count; ++i) {
    if (!names[i]) return GVB_INVALID_POINTER;
    size_t length = std::strlen(names[i]);
    // The alias shares the name's slot, and the 1 is for the space new_tables puts between them.
    if (aliases && aliases[i] && aliases[i][0]) length += 1 + std::strlen(aliases[i]);
    if (names[i][0] == '\0' || length >= static_cast<size_t>(slot)) return GVB_INVALID_PARAM_VALUE;
  }
  return 0;
}

// A copy of a block of names (null for none): 0 or -13.
int copy_names(int32_t count, char* const* names, int32_t slot, char*** out) {
  *out = nullptr;
  // No names is a success with a null block, which is how set_columns clears the list.
  if (count <= 0 || !names) return 0;
  if (GVS_allocate_string_array(out, count, slot) != 0) return GVB_CLIENT_NO_MEMORY;
  for (int32_t i = 0; i < count; ++i) std::snprintf((*out)[i], static_cast<size_t>(slot), "%s", names[i]);
  return 0;
}

void free_construct(GV_SQL_CONSTRUCT* construct) {
  if (!construct) return;
  // The where clause is released here and its pointer cleared before the rest of the construct is
  // handed to its own free function.
  std::free(construct->where_clause);
  construct->where_clause = nullptr;
  GV_sql_construct_free(construct);
}

// A new construct of count tables (names with their aliases); the where clause stays.
int new_tables(GV_QUERYINFO* info, int32_t count, const char** tables, const char** aliases) {
  GV_SQL_CONSTRUCT* construct = nullptr;
  if (const int rc = GV_sql_construct_alloc(count, &construct); rc != 0) return rc;
  for (int32_t i = 0; i < count; ++i) {
    const bool alias = aliases && aliases[i] && aliases[i][0];
    // Joins name and alias as in "parcels p"; a missing or empty alias adds no space. check_names
    // has already made sure the result fits the slot.
    std::snprintf(construct->tables[i], kTableSlot, "%s%s%s", tables[i], alias ? " " : "", alias ? aliases[i] : "");
  }
  if (info->construct) {
    // The where clause changes owner: its pointer is moved to the new construct and cleared in the
    // old one, or free_construct would release text still in use.
    construct->where_clause = info->construct->where_clause;
    info->construct->where_clause = nullptr;
    free_construct(info->construct);
  }
  info->construct = construct;
  return 0;
}

// Copies a text field into the caller's buffer ("" when unset).
int get_text(GV_QUERYINFO* info, const char* text, char* buffer) {
  if (const int rc = usable(info); rc != 0) return rc;
  if (!buffer) return GVB_INVALID_POINTER;
  std::strcpy(buffer, text ? text : "");
  return 0;
}

}  // namespace

extern "C" {

int GVS_query_info_ok(const GV_QUERYINFO* info) {
  return info && std::memcmp(info->tag, GV_QUERYINFO_TAG, 4) == 0 ? 0 : GVS_INVALID_QUERYINFO;
}

int GVS_query_info_is_prepared(const GV_QUERYINFO* info) {
  // The tag is tested first because the other fields mean nothing without it. A positive
  // num_columns implies a columns block, since set_columns sets the two together.
  if (GVS_query_info_ok(info) != 0 || info->num_columns < 1 || !info->construct || info->construct->num_tables < 1)
    return 0;
  for (int32_t i = 0; i < info->num_columns; ++i)
    if (info->columns[i][0] == '\0') return 0;
  for (int32_t i = 0; i < info->construct->num_tables; ++i)
    if (info->construct->tables[i][0] == '\0') return 0;
  return 1;
}

int GV_queryinfo_create(GV_QUERYINFO** info) {
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  if (!info) return GVB_INVALID_POINTER;
  auto* record = static_cast<GV_QUERYINFO*>(std::calloc(1, sizeof(GV_QUERYINFO)));
  if (!record) return GVB_CLIENT_NO_MEMORY;
  // The caller's pointer is written only after the record is initialized and tagged, so a failed
  // create leaves it untouched.
  GVS_initialize_queryinfo(record);
  std::memcpy(record->tag, GV_QUERYINFO_TAG, 4);
  *info = record;
  return 0;
}

void GV_queryinfo_free(GV_QUERYINFO* info) {
  if (!info) return;
  std::memcpy(info->tag, kFreedTag, 4);
  free_construct(info->construct);
  // A single free releases the whole list, so the names must stay in one block with their
  // pointers.
  std::free(info->columns);
  std::free(info->by_clause);
  std::free(info->hints);
  std::free(info->logfile);
  std::free(info);
}

int GV_queryinfo_set_columns(GV_QUERYINFO* info, int32_t count, const char** columns) {
  if (const int rc = usable(info); rc != 0) return rc;
  // A count of 0 or less skips the checks and clears the columns; names may then be null.
  if (count > 0)
    if (const int rc = check_names(count, columns, nullptr, kColumnSlot); rc != 0) return rc;
  char** block = nullptr;
  if (const int rc = copy_names(count, const_cast<char* const*>(columns), kColumnSlot, &block); rc != 0) return rc;
  // The old block goes only after the new copy exists, so running out of memory keeps the previous
  // columns.
  std::free(info->columns);
  info->columns = block;
  info->num_columns = count > 0 ? count : 0;
  return 0;
}

int GV_queryinfo_set_tables(GV_QUERYINFO* info, int32_t count, const char** tables, const char** aliases) {
  if (const int rc = usable(info); rc != 0) return rc;
  if (count <= 0) return GVB_INVALID_PARAM_VALUE;
  if (const int rc = check_names(count, tables, aliases, kTableSlot); rc != 0) return rc;
  return new_tables(info, count, tables, aliases);
}

int GV_queryinfo_set_where_clause(GV_QUERYINFO* info, const char* where_clause) {
  if (const int rc = usable(info); rc != 0) return rc;
  if (!info->construct) {
    // A where clause needs a construct to live in, so one with a single unnamed table is made. The
    // empty name keeps the description unprepared until GV_queryinfo_set_tables replaces it, and
    // the clause moves over then.
    const char* none[] = {""};
    if (const int rc = new_tables(info, 1, none, nullptr); rc != 0) return rc;
  }
  return replace_text(&info->construct->where_clause, where_clause);
}

int GV_queryinfo_set_by_clause(GV_QUERYINFO* info, const char* by_clause) {
  if (const int rc = usable(info); rc != 0) return rc;
  // A leading space is stored with the text, and GV_queryinfo_get_by_clause returns it: 13
  // characters of "ORDER BY NAME" come back as 14.
  return replace_text(&info->by_clause, by_clause, " ");
}

int GV_queryinfo_set_logfile(GV_QUERYINFO* info, const char* logfile) {
  if (const int rc = usable(info); rc != 0) return rc;
  return replace_text(&info->logfile, logfile);
}

int GV_queryinfo_set_query_type(GV_QUERYINFO* info, int32_t type) {
  if (const int rc = usable(info); rc != 0) return rc;
  if (type < kMinQueryType || type > kMaxQueryType) return GVS_INVALID_QUERY_TYPE;
  info->query_type = type;
  return 0;
}

int GV_queryinfo_set_entity_type(GV_QUERYINFO* info, int32_t mask) {
  if (const int rc = usable(info); rc != 0) return rc;
  // Zero is accepted, and so is a mask with at least one of the low five bits: 0x21 passes because
  // of its bit 0x01, while 0x20 is refused.
  if (mask != 0 && (mask & kEntityBits) == 0) return GVS_INVALID_ENTITY_TYPE;
  info->entity_type = mask;
  return 0;
}

int GV_queryinfo_get_columns(GV_QUERYINFO* info, int32_t* count, char*** columns) {
  if (const int rc = usable(info); rc != 0) return rc;
  if (!count || !columns) return GVB_INVALID_POINTER;
  *count = info->num_columns;
  // The caller gets its own block, to be released with GV_queryinfo_free_columns; with no columns
  // it is null and the count is 0.
  return copy_names(info->num_columns, info->columns, kColumnSlot, columns);
}

int GV_queryinfo_get_tables(GV_QUERYINFO* info, int32_t* count, char*** tables) {
  if (const int rc = usable(info); rc != 0) return rc;
  if (!count || !tables) return GVB_INVALID_POINTER;
  *count = info->construct ? info->construct->num_tables : 0;
  return copy_names(*count, info->construct ? info->construct->tables : nullptr, kTableSlot, tables);
}

int GV_queryinfo_get_where_clause(GV_QUERYINFO* info, char* buffer) {
  // The argument is evaluated before get_text makes its checks, so the tag is tested here first; a
  // bad record passes null and get_text then reports the error.
  return get_text(info, GVS_query_info_ok(info) == 0 && info->construct ? info->construct->where_clause : nullptr,
                  buffer);
}

int GV_queryinfo_get_by_clause(GV_QUERYINFO* info, char* buffer) {
  return get_text(info, GVS_query_info_ok(info) == 0 ? info->by_clause : nullptr, buffer);
}

int GV_queryinfo_get_logfile(GV_QUERYINFO* info, char* buffer) {
  return get_text(info, GVS_query_info_ok(info) == 0 ? info->logfile : nullptr, buffer);
}

int GV_queryinfo_get_query_type(GV_QUERYINFO* info, int32_t* type) {
  if (const int rc = usable(info); rc != 0) return rc;
  if (!type) return GVB_INVALID_POINTER;
  *type = info->query_type;
  return 0;
}

int GV_queryinfo_get_entity_type(GV_QUERYINFO* info, int32_t* mask) {
  if (const int rc = usable(info); rc != 0) return rc;
  if (!mask) return GVB_INVALID_POINTER;
  *mask = info->entity_type;
  return 0;
}

void GV_queryinfo_free_columns(char** columns) { std::free(columns); }
void GV_queryinfo_free_tables(char** tables) { std::free(tables); }

int GV_queryinfo_duplicate(GV_QUERYINFO* source, GV_QUERYINFO* target) {
  if (const int rc = usable(source); rc != 0) return rc;
  if (const int rc = GVS_query_info_ok(target); rc != 0) return rc;
  if (!source->construct) return GVB_INVALID_POINTER;
  int rc = GV_queryinfo_set_columns(target, source->num_columns, const_cast<const char**>(source->columns));
  if (rc == 0)
    rc = GV_queryinfo_set_tables(target, source->construct->num_tables,
                                 const_cast<const char**>(source->construct->tables), nullptr);
  // Comes after the tables, so the clause is stored in the construct they have just created.
  if (rc == 0) rc = GV_queryinfo_set_where_clause(target, source->construct->where_clause);
  if (rc != 0) return rc;
  target->query_type = source->query_type;
  target->entity_type = source->entity_type;
  target->num_hints = source->num_hints;
  rc = GV_queryinfo_set_by_clause(target, source->by_clause);
  if (rc == 0) rc = GV_queryinfo_set_logfile(target, source->logfile);
  return rc;
}

}  // extern "C"
