// Qualified names by the database's naming rules (built and split), and primary-key and unique
// constraints, which run as SQL on a client stream of the connection.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "admin/adm_tables_shared.h"
#include "core/clnt_env.h"
#include "system/gvs_filter.h"
#include "system/gvs_name_check.h"

// The client streams run the constraint statements; until the library holds them the
// constraint calls answer that the function is not there.
#if __has_include(<gvb_stream.h>)
#include <gvb_stream.h>
#else
typedef struct GV_STREAM GV_STREAM;
extern "C" {
int GV_stream_create(GV_CONNECTION* connection, GV_STREAM** stream);
int GV_stream_prepare_sql(GV_STREAM* stream, const char* sql);
int GV_stream_execute(GV_STREAM* stream);
int GV_stream_free(GV_STREAM* stream);
}
#endif
#pragma weak GV_stream_create
#pragma weak GV_stream_prepare_sql
#pragma weak GV_stream_execute
#pragma weak GV_stream_free

namespace {

using namespace gvb_admin;

// Set once the rules are in the cache; while this bit is clear the naming flags mean nothing, so
// both rules_of and build_name test it first. The other bits say which parts stand before a bare
// table name (kTable...) or before a column name (kColumn...).
constexpr int32_t kRulesLoaded = 0x1;
constexpr int32_t kTableDatabase = 0x2;
constexpr int32_t kTableOwner = 0x4;
constexpr int32_t kColumnDatabase = 0x8;
constexpr int32_t kColumnOwner = 0x10;
constexpr int32_t kColumnTable = 0x20;
// The builder's parts hold, with their terminator, these many characters; longer parts are
// refused before anything is copied.
constexpr size_t kDatabasePart = 32, kOwnerPart = 36, kTablePart = 164, kColumnPart = 44;
// A name to be split must be shorter than this, so the longest accepted one has 258 characters.
constexpr size_t kNameWorkArea = 259;
constexpr size_t kNameField = 32, kTableField = 160, kQualifiedTableLimit = 226;
constexpr size_t kConstraintColumn = 32;  // a column name's most characters

// The separators are three characters by position: after the database, after the owner, after the
// table. A blank in one of the first two places tells split_table_name that this part does not
// occur.
struct FallbackRules {
  int32_t flags;
  const char* separators;
};

// The rules a server of major release 3 or less leaves to the client, by DBMS id.
bool fallback_rules(int dbms, FallbackRules* rules) {
  switch (dbms) {
    // 0x35 is 0x1 + 0x4 + 0x10 + 0x20: the owner goes before tables and columns and the table
    // before columns, but the database is not written, which fits the blank first separator.
    case 1: *rules = {0x35, " .."}; return true;
    case 2: case 7: *rules = {0x3f, ":.."}; return true;
    case 3: case 4: case 5: case 8: *rules = {0x3f, "..."}; return true;
    // 0x21 leaves only the table before a column, so a table name stands alone and both leading
    // separators are blank.
    case 6: case 9: case 10: *rules = {0x21, "  ."}; return true;
    default: return false;
  }
}

// Loads the naming rules into the connection's caches (inside a call's spine): 0, -10, -13, -1
// for a DBMS without rules, or the server's status (flags and separators kept all the same).
int load_rules(GV_CONNECTION* c, AdminCaches* caches) {
  // From release 4 on the server is asked for its rules; below that the request is not sent and
  // the table above decides.
  if (c->server_release.major >= 4) {
    int rc = send_request(c, CH_CMD_DbmsQualifyRules);
    if (rc != 0) return rc;
    int32_t status = 0, flags = 0;
    // Zero-filled and as large as the cache field, so the memcpy below copies a defined array
    // whatever length the server sent. Reading into locals first also leaves the cache untouched
    // when the channel fails halfway.
    char separators[sizeof caches->separators] = {0};
    if (CH_read_long(c->channel, &status) != 0 || CH_read_long(c->channel, &flags) != 0 ||
        CH_read_string(c->channel, separators, sizeof separators) != 0)
      return GVB_NET_FAILURE;
    caches->naming_flags = flags;
    std::memcpy(caches->separators, separators, sizeof separators);
    return status;
  }
  FallbackRules rules{};
  if (!fallback_rules(GVS_dbms_id_of_text(c->server_release.desc), &rules)) {
    std::fputs("Warning: GVB does not support this DBMS. \n", stderr);
    return GVB_CHANNEL_FAILURE;
  }
  caches->naming_flags = rules.flags;
  std::strcpy(caches->separators, rules.separators);
  return 0;
}

// Gives the connection's cache and fills it on first use; once kRulesLoaded is set no further
// request is made. The caches pointer may be null on a failure, so callers look at the result
// before they use it.
int rules_of(GV_CONNECTION* c, AdminCaches** caches) {
  *caches = caches_of(c);
  if (!*caches) return GVB_CLIENT_NO_MEMORY;
  return (*caches)->naming_flags & kRulesLoaded ? 0 : load_rules(c, *caches);
}

// A part with its blanks around it removed, or false when it does not fit its buffer.
bool trimmed_part(const char* text, size_t room, std::string* part) {
  // A null part counts as an empty one, which lets callers leave out the database, owner or
  // column.
  const char* source = text ? text : "";
  // The length is measured before the blanks are removed, and room includes the terminator: with
  // room 32 a text of 31 characters passes and one of 32 is refused, even if some of them are
  // blanks.
  if (std::strlen(source) >= room) return false;
  // The blanks are removed in this copy, so the caller's text stays as it is. It has the size of
  // the largest part; a new part with more room than kTablePart would need a larger buffer here.
  char buffer[kTablePart] = {0};
  std::strcpy(buffer, source);
  *part = GVS_RemoveSpaces(buffer);
  return true;
}

// Joins the parts the rules ask for. The lengths are checked before the rules, so an overlong part
// is refused without a request to the server, and out is written only on success. Out carries no
// size: the part limits allow 31 + 35 + 163 + 43 characters and three separators, so it needs room
// for 276 with the terminator.
int build_name(const AdminCaches& rules, const char* database, const char* owner, const char* table,
               const char* column, char* out) {
  std::string d, o, t, col;
  if (!trimmed_part(database, kDatabasePart, &d) || !trimmed_part(owner, kOwnerPart, &o) ||
      !trimmed_part(table, kTablePart, &t) || !trimmed_part(column, kColumnPart, &col))
    return GVB_INVALID_PARAM_VALUE;
  // GV_table_make_qualified_name takes this value as the sign to load the rules and build again.
  if (!(rules.naming_flags & kRulesLoaded)) return GVB_CHANNEL_FAILURE;
  const int32_t f = rules.naming_flags;
  const char* sep = rules.separators;
  std::string name;
  const bool with_column = !col.empty();
  // The database needs both owner and table beside it, and the owner needs a table, so no part is
  // written with a gap after it. With flags 0x3f and "..." the parts db, joe, roads, id give
  // db.joe.roads.id; with 0x35 and " .." they give joe.roads.id; with 0x21 they give roads.id.
  if (!d.empty() && !o.empty() && !t.empty() && (f & (with_column ? kColumnDatabase : kTableDatabase)))
    name += d + sep[0];
  if (!o.empty() && !t.empty() && (f & (with_column ? kColumnOwner : kTableOwner))) name += o + sep[1];
  // Without a column the table is always written and takes no separator after it.
  if (!t.empty() && (!with_column || (f & kColumnTable))) name += with_column ? t + sep[2] : t;
  name += col;
  std::strcpy(out, name.c_str());
  return 0;
}

// Splits database, owner and table by the rules' separators: 0 or -66 (outputs left empty).
int split_table_name(const AdminCaches& rules, std::string_view name, std::string* database, std::string* owner,
                     std::string* table) {
  const char database_sep = rules.separators[0], owner_sep = rules.separators[1];
  // The search runs from the right because the table is the last part. A blank owner separator
  // means the rules have no owner, so the whole name is the table.
  const size_t cut = owner_sep == ' ' ? std::string_view::npos : name.rfind(owner_sep);
  const std::string_view table_part = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (table_part.size() >= kTableField) return GVB_INVALID_PARAM_VALUE;
  if (cut == std::string_view::npos) {
    *table = table_part;
    return 0;
  }
  std::string_view rest = name.substr(0, cut);
  std::string_view owner_part = rest, database_part;
  // With a blank database separator everything left of the table is taken as the owner, and the
  // check below refuses it if it still holds a separator.
  if (database_sep != ' ') {
    const size_t at = rest.rfind(database_sep);
    if (at != std::string_view::npos) {
      owner_part = rest.substr(at + 1);
      database_part = rest.substr(0, at);
    }
  }
  // Surplus parts show up as a separator left inside a part. With "..." the name a.db.joe.roads
  // leaves "a.db" as the database and is refused; with " .." the name db.joe.roads leaves "db.joe"
  // as the owner and is refused. The outputs are assigned only after this check.
  if (owner_part.size() >= kNameField || owner_part.find(owner_sep) != std::string_view::npos ||
      database_part.size() >= kNameField || database_part.find(database_sep) != std::string_view::npos)
    return GVB_INVALID_PARAM_VALUE;
  *table = table_part;
  *owner = owner_part;
  *database = database_part;
  return 0;
}

// Cuts the column off the right end first when column_flag is set, then leaves the rest to
// split_table_name. Column needs room for 65 characters: two pieces of up to 31, the ".." between
// them and the terminator.
int parse_name(const AdminCaches& rules, const char* qualified, char* database, char* owner, char* table, char* column,
               int column_flag) {
  if (std::strlen(qualified) >= kNameWorkArea) return GVB_INVALID_PARAM_VALUE;
  std::string_view name = qualified;
  if (column_flag) {
    const char column_sep = rules.separators[2];
    size_t at = name.rfind(column_sep);
    std::string_view suffix;
    // Two separators in a row mark a suffix that belongs to the column. In roads.shape..x the
    // suffix x is set aside, the name becomes roads.shape, and the new search finds the dot before
    // shape; the column is then shape..x and the table roads. An overlong suffix is not set aside,
    // so the length check below refuses it.
    if (at != std::string_view::npos && at > 0 && name.size() - at - 1 < kNameField && name[at - 1] == '.') {
      suffix = name.substr(at + 1);
      name = name.substr(0, at - 1);
      at = name.rfind(column_sep);
    }
    const auto with_suffix = [&](std::string_view text) {
      std::string joined(text);
      if (!suffix.empty()) joined.append("..").append(suffix);
      return joined;
    };
    if (at == std::string_view::npos || name.size() - at - 1 >= kNameField) {
      // A name without a column separator is a bare column of at most 31 characters. This path
      // returns before database, owner and table are written, so they keep what the caller had in
      // them.
      if (at != std::string_view::npos || name.size() >= kNameField) return GVB_INVALID_PARAM_VALUE;
      std::strcpy(column, with_suffix(name).c_str());
      return 0;
    }
    // The column is written before the table part is known to be valid;
    // GV_table_parse_qualified_name empties it again if the split fails.
    std::strcpy(column, with_suffix(name.substr(at + 1)).c_str());
    name = name.substr(0, at);
  }
  std::string d, o, t;
  const int rc = split_table_name(rules, name, &d, &o, &t);
  if (rc != 0) return rc;
  std::strcpy(database, d.c_str());
  std::strcpy(owner, o.c_str());
  std::strcpy(table, t.c_str());
  return 0;
}

// Runs one statement on a new client stream of the connection: the first failure.
int run_statement(GV_CONNECTION* c, const std::string& sql) {
  // The four functions are weak symbols, so their addresses are null when the library does not
  // define them. They are tested together, before a stream is created that could not be used or
  // freed.
  if (!GV_stream_create || !GV_stream_prepare_sql || !GV_stream_execute || !GV_stream_free)
    return GVB_NOT_SUPPORTED_FUNCTION;
  GV_STREAM* stream = nullptr;
  int rc = GV_stream_create(c, &stream);
  if (rc != 0) return rc;
  rc = GV_stream_prepare_sql(stream, sql.c_str());
  if (rc == 0) rc = GV_stream_execute(stream);
  // The stream is freed whether or not the statement worked. The result of the free is reported
  // only when nothing failed earlier, so it cannot hide the real cause.
  const int freed = GV_stream_free(stream);
  return rc != 0 ? rc : freed;
}

// A registered multiversion table is refused; an unregistered one passes when the user may
// see it.
int multiversion_check(GV_CONNECTION* c, const char* table) {
  // The record comes from GV_reginfo_create because GV_registration_get_info refuses one without
  // the tag. After this point each path runs down to the free.
  GV_REGINFO* info = nullptr;
  int rc = GV_reginfo_create(&info);
  if (rc != 0) return rc;
  rc = GV_registration_get_info(c, table, info);
  if (rc == 0 && GV_reginfo_is_multiversion(info)) rc = ADM_MULTIVERSION_TABLE;
  if (rc == ADM_NOT_REGISTERED) {
    int32_t privileges = 0;
    // The result of the permission request replaces "not registered", so an unregistered table
    // passes with 0 or fails with that request's own error.
    rc = GV_table_get_permissions(c, table, &privileges);
  }
  GV_reginfo_free(info);
  return rc;
}

// Checks the arguments, builds the column list, refuses multiversion tables and then runs one
// ALTER TABLE. Each step runs only while rc is 0, so the first failure is the one reported, and
// bad arguments are refused before these requests are made.
int create_constraint(GV_CONNECTION* c, const char* table, int16_t count, char** columns, const char* constraint,
                      const char* keyword, const char* kind) {
  int rc = GVS_connection_ok(c);
  if (rc != 0) return rc;
  GVS_clear_connection_error(c);
  std::string list;
  rc = [&] {
    if (!table || !columns || !constraint || !keyword) return GVB_INVALID_POINTER;
    if ((rc = check_name(table, kQualifiedTableLimit - 1, GVS_TABLE_NOT_FOUND)) != 0) return rc;
    if (count <= 0) return GVB_INVALID_PARAM_VALUE;
    for (int16_t i = 0; i < count; ++i) {
      if (!columns[i]) return GVB_INVALID_POINTER;
      if (std::strlen(columns[i]) > kConstraintColumn) return GVB_INVALID_PARAM_VALUE;
      // Empty names are skipped, and a comma is added only once the list has text: "", "id",
      // "part" gives id,part. If every name is empty the list stays empty and the call is refused
      // below.
      if (*columns[i] == '\0') continue;
      if (!list.empty()) list += ',';
      list += columns[i];
    }
    return list.empty() ? GVB_INVALID_PARAM_VALUE : 0;
  }();
  int dbms = 0;
  RELEASE release{};
  if (rc == 0) rc = GVS_get_dbms_id(c, &dbms);
  if (rc == 0) rc = GV_connection_get_release(c, &release);
  if (rc == 0) rc = multiversion_check(c, table);
  if (rc == 0) {
    // For table joe.roads, constraint pk_roads and columns id and part this gives ALTER TABLE
    // joe.roads ADD CONSTRAINT pk_roads PRIMARY KEY (id,part).
    rc = run_statement(c, std::string("ALTER TABLE ") + table + " ADD CONSTRAINT " + constraint + " " + kind + " (" +
                              list + ")");
  }
  return GVS_connection_return(c, rc);
}

}  // namespace

namespace gvb_admin {

// Servers of major release 3 or less take a table name without its database part.
std::string without_database_part(GV_CONNECTION* c, const char* table) {
  AdminCaches* caches = nullptr;
  // Without rules the name cannot be split, so it is passed on whole and the failure is not
  // reported here.
  if (c->server_release.major >= 4 || rules_of(c, &caches) != 0) return table;
  const char* first = std::strchr(table, caches->separators[0]);
  if (!first) return table;
  // When both separators are the same character, one of them alone only divides owner from table.
  // With "..." joe.roads stays whole, while db.joe.roads becomes joe.roads.
  if (caches->separators[0] == caches->separators[1] && !std::strchr(first + 1, caches->separators[1])) return table;
  return first + 1;
}

}  // namespace gvb_admin

extern "C" {

int GV_table_make_qualified_name(GV_CONNECTION* connection, const char* database, const char* owner,
                                 const char* table, const char* column, char* qualified_name) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  AdminCaches* caches = caches_of(connection);
  if (!qualified_name) {
    rc = GVB_INVALID_POINTER;
  } else if (!caches) {
    rc = GVB_CLIENT_NO_MEMORY;
  } else {
    // The first attempt also tests whether the rules are loaded, so a filled cache costs no
    // request. After loading, the name is built once more and that result is final.
    rc = build_name(*caches, database, owner, table, column, qualified_name);
    if (rc == GVB_CHANNEL_FAILURE) {
      rc = load_rules(connection, caches);
      if (rc == 0) rc = build_name(*caches, database, owner, table, column, qualified_name);
    }
  }
  return GVS_connection_return(connection, rc);
}

int GV_table_parse_qualified_name(GV_CONNECTION* connection, const char* qualified_name, char* database, char* owner,
                                  char* table, char* column, int column_flag) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  // An empty or null name is not an error: the call succeeds and leaves the outputs untouched.
  if (!qualified_name || !*qualified_name) return GVS_connection_return(connection, 0);
  AdminCaches* caches = nullptr;
  if (!database || !owner || !table || (column_flag && !column)) {
    rc = GVB_INVALID_POINTER;
  } else if ((rc = rules_of(connection, &caches)) == 0) {
    rc = parse_name(*caches, qualified_name, database, owner, table, column, column_flag);
    if (rc != 0) {
      // After a failed split no half-filled parts remain. Column may be null here when column_flag
      // is 0.
      database[0] = owner[0] = table[0] = '\0';
      if (column) column[0] = '\0';
    }
  }
  return GVS_connection_return(connection, rc);
}

int GV_table_create_primarykey_constraint(GV_CONNECTION* connection, const char* table, int16_t column_count,
                                          char** columns, const char* constraint_name, const char* keyword) {
  return create_constraint(connection, table, column_count, columns, constraint_name, keyword, "PRIMARY KEY");
}

int GV_table_create_unique_constraint(GV_CONNECTION* connection, const char* table, int16_t column_count,
                                      char** columns, const char* constraint_name, const char* keyword) {
  return create_constraint(connection, table, column_count, columns, constraint_name, keyword, "UNIQUE");
}

// Unlike the create calls, this makes no multiversion check before the statement runs. The
// constraint name may have up to 192 characters and the table up to 225.
int GV_table_delete_constraint(GV_CONNECTION* connection, const char* table, const char* constraint_name) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  if (!table || !constraint_name) {
    rc = GVB_INVALID_POINTER;
  } else if (!*constraint_name || std::strlen(constraint_name) > 192 ||
             std::strlen(table) >= kQualifiedTableLimit) {
    rc = GVB_INVALID_PARAM_VALUE;
  } else {
    rc = run_statement(connection, std::string("ALTER TABLE ") + table + " DROP CONSTRAINT " + constraint_name);
  }
  return GVS_connection_return(connection, rc);
}

}  // extern "C"
