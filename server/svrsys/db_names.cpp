// Parsers of object names and makers of composed names.
#include "svrsys/db_names.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/rewrite/db2_tokens.h"
#include "svrsys/db_context.h"
#include "system/gvb_status.h"

namespace {

// Buffer sizes with the terminator: an owner or database keeps 31 characters, a table 159 and a
// column 32. The precisions %.31s and %.159s below follow these sizes.
constexpr size_t kDatabaseSize = 32, kOwnerSize = 32, kTableSize = 160, kColumnSize = 33;

// Copies a part into its buffer, cut to the buffer's size.
void put(char* out, std::string_view part, size_t size) {
  // The part needn't be terminated, since its length comes from the view. An owner of 40
  // characters keeps its first 31.
  size_t n = part.size() < size ? part.size() : size - 1;
  std::memcpy(out, part.data(), n);
  out[n] = '\0';
}

void current_database(DB_INSTANCE* context, char* out) { DB_database_get_current(context, out); }

std::string current_user(DB_INSTANCE*) { return db_current_user_name(); }

bool given(const char* text) { return text && *text; }

// The owner of a name that has none: the caller's default, or the connecting user's when the
// caller gives none (null). An empty default leaves the owner empty, for a caller that must tell
// a name without an owner from one with it.
std::string_view owner_of_bare_name(DB_INSTANCE*, const char* default_owner) {
  return default_owner ? default_owner : db_current_user_name();
}

// The format must hold exactly two %s, for the administrator's database and the schema. With
// database ADM, "%s.%s.states" and "GVB" give "ADM.GVB.states".
void admin_table(DB_INSTANCE* context, const char* format, const char* schema, char* out) {
  char database[kDatabaseSize] = {0};
  put(database, db_admin_database_name(), sizeof database);
  std::sprintf(out, format, database, schema);
}

// The owner of a registration from the configuration's callback; false when there is none.
bool registration_owner(DB_INSTANCE* context, int registration_id, std::string& database, std::string& owner) {
  if (!context || !context->config.registration_by_id_fn) return false;
  REGISTRATION registration{};
  if (context->config.registration_by_id_fn(context->config.user_context, registration_id, &registration) != 0)
    return false;
  // strnlen stops at the end of the field, so an owner or database that fills it without a
  // terminator is still read within bounds.
  owner.assign(registration.owner, strnlen(registration.owner, sizeof registration.owner));
  database.assign(registration.database_name, strnlen(registration.database_name, sizeof registration.database_name));
  if (database.empty()) {
    char current[kDatabaseSize] = {0};
    current_database(context, current);
    database = current;
  }
  return true;
}

// d<n> and e<n>: from the registration when the callback knows it, else from the arguments.
void make_version_table(DB_INSTANCE* context, char letter, int registration_id, const char* database,
                        const char* owner, char* out) {
  // What the registration says wins over the owner and database passed in. For letter d, number 17
  // and owner BOB in database DB1 the name is "DB1.BOB.d17".
  std::string db, own;
  if (registration_owner(context, registration_id, db, own)) {
    std::sprintf(out, "%.31s.%.31s.%c%d", db.c_str(), own.c_str(), letter, registration_id);
    return;
  }
  // Without an owner a database alone can't qualify the name, so it is left out and the result is
  // plain "d17".
  if (!given(owner)) {
    std::sprintf(out, "%c%d", letter, registration_id);
    return;
  }
  // A database that isn't given is looked up only with a context. If it stays empty the name has
  // two parts, such as "BOB.d17".
  char current[kDatabaseSize] = {0};
  if (given(database)) put(current, database, sizeof current);
  else if (context) current_database(context, current);
  if (current[0]) std::sprintf(out, "%.31s.%.31s.%c%d", current, owner, letter, registration_id);
  else std::sprintf(out, "%.31s.%c%d", owner, letter, registration_id);
}

// Gives "BOB.A5" with an owner and "A5" when the owner is null or empty.
void owner_or_plain(const char* owner, const char* prefix, int number, char* out) {
  if (given(owner)) std::sprintf(out, "%.31s.%s%d", owner, prefix, number);
  else std::sprintf(out, "%s%d", prefix, number);
}

// Unlike the version tables, this asks for the current database without a context. A null owner
// leaves its part empty but keeps the dots.
void logfile_table(const char* database, const char* owner, const char* table, char* out) {
  char db[kDatabaseSize] = {0};
  if (given(database)) put(db, database, sizeof db);
  else current_database(nullptr, db);
  if (db[0]) std::sprintf(out, "%s.%.31s.%s", db, owner ? owner : "", table);
  else std::sprintf(out, "%.31s.%s", owner ? owner : "", table);
}

}  // namespace

extern "C" {

// The three buffers must have the full sizes declared above, 32, 32 and 160 bytes, because the
// parts are cut to those sizes and not to the caller's. A null name is read as an empty one.
void db_parse_table_name(DB_INSTANCE* context, const char* name, const char* default_owner, char* database,
                         char* owner, char* table) {
  database[0] = '\0';
  std::string_view text = name ? name : "";
  // Splitting goes from the right, so surplus dots end up in the database: "a.b.c.d" gives table
  // D, owner C and database "A.B".
  size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) {
    put(owner, owner_of_bare_name(context, default_owner), kOwnerSize);
    put(table, text, kTableSize);
    current_database(context, database);
  } else {
    put(table, text.substr(dot + 1), kTableSize);
    std::string_view candidate = text.substr(0, dot);
    size_t owner_dot = candidate.rfind('.');
    if (owner_dot != std::string_view::npos) {
      put(owner, candidate.substr(owner_dot + 1), kOwnerSize);
      put(database, candidate.substr(0, owner_dot), kDatabaseSize);
    } else {
      put(owner, candidate, kOwnerSize);
      current_database(context, database);
    }
  }
  // Takes a pair of single quotes off the owner: 'bob' has length 5, three characters move down
  // and the terminator goes to index 3. The test for at least 2 keeps a lone quote from counting
  // as both ends.
  size_t n = std::strlen(owner);
  if (n >= 2 && owner[0] == '\'' && owner[n - 1] == '\'') {
    std::memmove(owner, owner + 1, n - 2);
    owner[n - 2] = '\0';
  }
  // Done last, so that default owners and the current database are converted like parsed parts.
  // Callers compare the results with strcmp and depend on one case.
  db_to_upper(context, database, kDatabaseSize);
  db_to_upper(context, owner, kOwnerSize);
  db_to_upper(context, table, kTableSize);
}

void DB_table_parse_name(DB_INSTANCE* context, const char* name, char* database, char* owner, char* table) {
  // The temporary string with the user's name lives until the end of this statement, which covers
  // the whole call.
  db_parse_table_name(context, name, current_user(context).c_str(), database, owner, table);
}

// The database buffer may be null, in which case that part is dropped; the others are required. A
// bare column leaves table and owner empty, which db_column_name_matches relies on. The result is
// 0 in every case.
int db_parse_column_name(DB_INSTANCE* context, const char* name, const char* default_owner, char* database,
                         char* owner, char* table, char* column) {
  if (database) database[0] = '\0';
  owner[0] = table[0] = column[0] = '\0';
  // Works on a copy of at most 259 characters, because the suffix step shortens it.
  std::string copy = std::string(name ? name : "").substr(0, 259);
  std::string suffix;
  size_t dot = copy.rfind('.');
  // Two dots before the last part belong to the column. In "roads.shape..x" the suffix "x" is set
  // aside and "roads.shape" is split as usual; the column is joined again below as "shape..x".
  // Without this step "x" would be taken for the column.
  if (dot != std::string::npos && dot > 0 && copy[dot - 1] == '.') {
    suffix = copy.substr(dot + 1);
    copy.resize(dot - 1);
    dot = copy.rfind('.');
  }
  if (dot == std::string::npos) {
    put(column, copy, kColumnSize);
  } else {
    put(column, std::string_view(copy).substr(dot + 1), kColumnSize);
    std::string_view rest = std::string_view(copy).substr(0, dot);
    size_t table_dot = rest.rfind('.');
    if (table_dot == std::string_view::npos) {
      put(table, rest, kTableSize);
      // The default owner applies only when a table was named. An empty default leaves the owner
      // empty.
      put(owner, owner_of_bare_name(context, default_owner), kOwnerSize);
    } else {
      put(table, rest.substr(table_dot + 1), kTableSize);
      std::string_view before = rest.substr(0, table_dot);
      size_t owner_dot = before.rfind('.');
      if (owner_dot == std::string_view::npos) {
        put(owner, before, kOwnerSize);
      } else {
        put(owner, before.substr(owner_dot + 1), kOwnerSize);
        if (database) put(database, before.substr(0, owner_dot), kDatabaseSize);
      }
    }
  }
  // Filled in even for a bare column, so an empty database after this call means that there is no
  // current one either.
  if (database && !database[0]) current_database(context, database);
  if (!suffix.empty()) {
    // The joined column is cut again to 32 characters, so a long suffix may lose its end.
    std::string joined = std::string(column) + ".." + suffix;
    put(column, joined, kColumnSize);
  }
  if (column[0]) db_to_upper(context, column, kColumnSize);
  if (table[0]) db_to_upper(context, table, kTableSize);
  if (owner[0]) db_to_upper(context, owner, kOwnerSize);
  if (database && database[0]) db_to_upper(context, database, kDatabaseSize);
  return 0;
}

void DB_column_parse_name(DB_INSTANCE* context, const char* name, char* database, char* owner, char* table,
                          char* column) {
  db_parse_column_name(context, name, current_user(context).c_str(), database, owner, table, column);
}

// Only the owner is converted to upper case; the version keeps its spelling, so "bob.Default"
// gives BOB and "Default". The version part is never cut, and its buffer must hold the whole input
// and a terminator.
void DB_version_parse_name(DB_INSTANCE* context, const char* name, char* owner, char* version) {
  std::string_view text = name ? name : "";
  size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) {
    put(owner, current_user(context), kOwnerSize);
    put(version, text, text.size() + 1);
  } else {
    put(owner, text.substr(0, dot), kOwnerSize);
    put(version, text.substr(dot + 1), text.size() + 1);
  }
  db_to_upper(context, owner, kOwnerSize);
}

// The name is converted while it is parsed and then compared exactly, so database, owner and table
// must be passed in upper case. A part absent from the name is compared by its default, the
// current user or database.
int db_table_name_matches(DB_INSTANCE* context, const char* name, const char* database, const char* owner,
                          const char* table) {
  char db[kDatabaseSize], own[kOwnerSize], tab[kTableSize];
  db_parse_table_name(context, name, current_user(context).c_str(), db, own, tab);
  return std::strcmp(db, database) == 0 && std::strcmp(own, owner) == 0 && std::strcmp(tab, table) == 0;
}

int db_column_name_matches(DB_INSTANCE* context, const char* name, const char* default_owner, const char* database,
                           const char* owner, const char* table, const char* column) {
  char db[kDatabaseSize], own[kOwnerSize], tab[kTableSize], col[kColumnSize];
  db_parse_column_name(context, name, default_owner, db, own, tab, col);
  // The column is compared without regard to case, the other parts exactly.
  if (strcasecmp(col, column) != 0) return 0;
  // A name without a table matches on its column alone, whatever table the caller asks about.
  if (!tab[0]) return 1;
  // An empty owner or database matches anything. The owner is empty only if default_owner was
  // empty, for a null default brings in the connecting user.
  return std::strcmp(tab, table) == 0 && (!own[0] || std::strcmp(own, owner) == 0) &&
         (!db[0] || std::strcmp(db, database) == 0);
}

// The table may itself be qualified; its own parts serve where owner or database is null or empty.
// Owner "ANN" with "bob.roads" gives ANN and ROADS. Arguments are used in the case they come in,
// while parsed parts are upper case.
void DB_table_make_name(const char* database, const char* owner, const char* table, char* out) {
  if (!out || !table) return;
  char db[kDatabaseSize], own[kOwnerSize], tab[kTableSize];
  char user[64] = {0};
  db_get_current_user(user);
  db_parse_table_name(nullptr, table, user, db, own, tab);
  const char* use_owner = given(owner) ? owner : own;
  const char* use_database = given(database) ? database : db;
  // use_database can be empty only when it points at db, so filling db here also changes the name
  // printed below.
  if (!given(use_database)) current_database(nullptr, db);
  std::sprintf(out, "%.31s.%.31s.%s", use_database, use_owner, tab);
}

// A dot in the table name means it is qualified already, and it is copied without the owner.
// db_make_owner_table_name below makes no such test and puts the owner in front regardless.
void DB_get_qualify_table_name(const LAYER* layer, char* out) {
  if (!layer || !out) return;
  if (std::strchr(layer->table_name, '.')) std::sprintf(out, "%.159s", layer->table_name);
  else std::sprintf(out, "%.31s.%.159s", layer->owner, layer->table_name);
}

void db_make_owner_table_name(const LAYER* layer, char* out) {
  std::sprintf(out, "%.31s.%.159s", layer->owner, layer->table_name);
}

// Only a null database gives the two-part form; an empty string still leaves its dot at the front.
void db_make_qualified_name(const char* database, const char* owner, const char* table, char* out) {
  if (database) std::sprintf(out, "%.31s.%.31s.%.159s", database, owner, table);
  else std::sprintf(out, "%.31s.%.159s", owner, table);
}

int db_get_procedure_library(char* name) {
  std::strcpy(name, "gvbsrvsp");
  return 0;
}

// Kind 1 gives the procedure under its schema, "GVB.name"; any other kind gives the library form,
// "gvbsrvsp!name".
void db_make_procedure_name(DB_INSTANCE*, const char* procedure, int kind, char* out) {
  if (kind == 1) {
    std::sprintf(out, "%s.%s", "GVB", procedure);
  } else {
    char library[32];
    db_get_procedure_library(library);
    std::sprintf(out, "%s!%s", library, procedure);
  }
}

void db_make_adds_index_prefix(const char* index_name, char* out) {
  if (!index_name || !*index_name) {
    out[0] = '\0';
    return;
  }
  // At most 28 characters of the index name are kept, so the prefix with "_a" never passes 30
  // characters, or 31 bytes with the terminator.
  std::sprintf(out, "%.28s_a", index_name);
}

// Doubles each quote in the caller's own buffer, which needs one spare byte per quote: "O'Neil"
// grows from 7 bytes to 8 with the terminator. The result is built aside first, since writing
// forward in place would overwrite characters not yet read.
void db_escape_quotes(char* text) {
  std::string escaped;
  for (const char* p = text; *p; ++p) {
    escaped += *p;
    if (*p == '\'') escaped += '\'';
  }
  std::memcpy(text, escaped.c_str(), escaped.size() + 1);
}

// Lowers only A to Z, so the result doesn't depend on the locale. A long name is cut to size - 1
// characters, a null one gives an empty text, and with size 0 nothing is written.
void db_grantee_role_name(const char* grantee, char* out, size_t size) {
  if (size == 0) return;
  size_t n = 0;
  for (const char* p = grantee ? grantee : ""; *p && n + 1 < size; ++p, ++n)
    out[n] = (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p - 'A' + 'a') : *p;
  out[n] = '\0';
}

// A text that doesn't fit is refused and never cut, since a shortened name could mean another
// grantee. On failure out is left unwritten.
int db_make_grantee_text(const char* grantee, char* out, size_t size) {
  if (!grantee || !*grantee || size == 0) return GVB_INVALID_PARAM_VALUE;
  // PUBLIC in any case is the group of all users, so it goes out as a bare keyword. Quoted after
  // USER it would name a single user.
  if (strcasecmp(grantee, "PUBLIC") == 0) {
    if (size < sizeof "PUBLIC") return GVB_INVALID_PARAM_VALUE;
    std::strcpy(out, "PUBLIC");
    return 0;
  }
  const std::string text = "USER " + gvbcli::quoted_name(grantee);
  if (text.size() + 1 > size) return GVB_INVALID_PARAM_VALUE;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

void db_attr_indices_clear(void*, char* name, int) {
  if (name) name[0] = '\0';
}

void db_make_layers_table_name(DB_INSTANCE* c, char* out) { admin_table(c, "%s.%s.Layers", "GVB", out); }
void db_make_states_table_name(DB_INSTANCE* c, char* out) { admin_table(c, "%s.%s.states", "GVB", out); }
void db_make_state_lineages_table_name(DB_INSTANCE* c, char* out) { admin_table(c, "%s.%s.state_lineages", "GVB", out); }
void db_make_versions_table_name(DB_INSTANCE* c, char* out) { admin_table(c, "%s.%s.versions", "GVB", out); }
void db_make_release_table_name(DB_INSTANCE* c, char* out) { admin_table(c, "%s.%s.version", "GVB", out); }
void db_make_registry_table_name(DB_INSTANCE* c, char* out) { admin_table(c, "%s.%s.table_registry", "GVB", out); }
void db_make_mvtables_modified_table_name(DB_INSTANCE* c, char* out) {
  admin_table(c, "%s.%s.mvtables_modified", "GVB", out);
}
void db_make_metadata_table_name(char* out) { admin_table(nullptr, "%s.%s.METADATA", "GVB", out); }
void db_make_locators_table_name(char* out) { admin_table(nullptr, "%s.%s.LOCATORS", "GVB", out); }
void db_make_raster_columns_table_name(char* out) { admin_table(nullptr, "%s.%s.RASTER_COLUMNS", "GVB", out); }
void db_make_dbtune_table_name(DB_INSTANCE* c, char* out) { admin_table(c, "%s.%s.dbtune", "GVB", out); }
// The gse_ tables belong to the DB2GSE schema, unlike the tables under GVB, but take the same
// administrator's database.
void db_make_gse_spatial_ref_name(DB_INSTANCE* c, char* out) { admin_table(c, "%s.%s.gse_spatial_ref", "DB2GSE", out); }
void db_make_gse_coord_ref_name(DB_INSTANCE* c, char* out) { admin_table(c, "%s.%s.gse_coord_ref", "DB2GSE", out); }
void db_make_gse_layer_geom_name(char* out) { admin_table(nullptr, "%s.%s.gse_layer_geom", "DB2GSE", out); }

void db_make_logfiles_table_name(const char* database, const char* owner, char* out) {
  logfile_table(database, owner, "gvb_logfiles", out);
}
void db_make_logfile_data_table_name(const char* database, const char* owner, char* out) {
  logfile_table(database, owner, "gvb_logfile_data", out);
}

void db_make_block_unique_index_name(int id, char* out) { std::sprintf(out, "GVB_BLK_%d_UK", id); }

// Ignores the database and never asks for the registration: the owner must come from the caller,
// or the name stays bare. The deletes and e names below do ask the registration callback first.
void db_make_adds_table_name(DB_INSTANCE*, int id, const char*, const char* owner, char* out) {
  owner_or_plain(owner, "A", id, out);
}
void db_make_deletes_table_name(DB_INSTANCE* c, int id, const char* database, const char* owner, char* out) {
  make_version_table(c, 'd', id, database, owner, out);
}
void db_make_e_table_name(DB_INSTANCE* c, int id, const char* database, const char* owner, char* out) {
  make_version_table(c, 'e', id, database, owner, out);
}
void db_make_log_table_name(int id, const char* owner, char* out) { owner_or_plain(owner, "L", id, out); }
void db_make_imv_view_name(int id, const char* owner, char* out) { owner_or_plain(owner, "R", id, out); }

// Number 7 with kind 1 gives "V7_DELETE". For a kind outside 0 to 2 out isn't touched, so the
// caller must have set it beforehand.
void db_make_view_name(int number, int kind, char* out) {
  static const char* const kinds[] = {"INSERT", "DELETE", "UPDATE"};
  if (kind >= 0 && kind <= 2) std::sprintf(out, "V%d_%s", number, kinds[kind]);
}

}  // extern "C"
