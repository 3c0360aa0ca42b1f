// Table listing, permissions, grants and indexes.
//
// Users, owners, tables and index names compared with the catalogue are bound parameters;
// tables, index names and column lists that stand in DDL are checked identifiers, grantees
// quoted identifiers (PUBLIC alone a keyword).
#include "svrsys/layer/layer_tables.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dbadmin/dbadmin.h"
#include "svrsys/db_catalog.h"
#include "svrsys/db_context.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_dbtune.h"
#include "svrsys/db_hooks.h"
#include "svrsys/db_names.h"
#include "svrsys/db_statement.h"
#include "svrsys/db_systables.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_info.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"

namespace {

constexpr int kListBlock = 100;
constexpr int kSchemaSize = 32;
constexpr int kTableSize = 129;
constexpr int32_t kRegistrationMultiversioned = 8;
constexpr int kNotRegistered = -220;
constexpr const char* kAdminSchema = "GVB";

std::string upper_text(DB_INSTANCE* instance, const char* text) {
  std::string s = text ? text : "";
  if (!s.empty()) db_to_upper(instance, s.data(), static_cast<int>(s.size()));
  return s;
}

SQLCHAR* sql(const std::string& text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())); }

SQLRETURN bind_text(SQLHSTMT statement, SQLUSMALLINT number, const std::string& text) {
  return SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, text.size() + 1, 0,
                          const_cast<char*>(text.c_str()), 0, nullptr);
}

// A statement of its own with the texts bound as its parameters; the texts live as long as
// the statement, since the values are read at execution.
struct BoundStatement : DbStatement {
  std::vector<std::string> parameters;
};

SQLRETURN prepare_with(BoundStatement& statement, const std::string& text, std::vector<std::string> parameters) {
  statement.parameters = std::move(parameters);
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement.handle);
  if (rc == SQL_SUCCESS) rc = SQLPrepare(statement.handle, sql(text), SQL_NTS);
  SQLUSMALLINT number = 1;
  for (const std::string& p : statement.parameters)
    if (rc == SQL_SUCCESS) rc = bind_text(statement.handle, number++, p);
  return rc;
}

// A CLI failure: the diagnostic becomes the instance's extended error; -51.
int cli_failure(DbStatement& statement, SQLRETURN rc) {
  db_set_instance_xerr(db_get_diag_rec(statement.handle ? &statement.handle : nullptr, rc));
  db_free_stmt(&statement.handle);
  return GVB_DBMS_ERROR;
}

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS; }

// A name that stands in DDL must be an identifier (owner.table forms included).
int check_names(DB_INSTANCE*, std::initializer_list<const char*> names) {
  return db_check_sql_names(names);
}

// A column list "A, B,C": identifiers separated by commas and blanks.
int check_column_list(DB_INSTANCE* instance, const char* columns) {
  if (!columns) return DB_NOT_AN_IDENTIFIER;
  std::string_view rest(columns);
  int names = 0;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    std::string name(piece);
    if (name.empty() || name.find('.') != std::string::npos) return DB_NOT_AN_IDENTIFIER;
    if (int status = DB_check_identifier(instance, name.c_str())) return status;
    ++names;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names > 0 ? 0 : DB_NOT_AN_IDENTIFIER;
}

// The index storage text of a DBTUNE keyword's parameters: 0, the read's error, or -87 when
// the keyword has no entry of its own.
int index_storage(const char* keyword, int32_t storage_kind, std::string* storage) {
  storage->clear();
  if (!keyword || !keyword[0]) return 0;
  DBTUNE_LAYER_PARAMS params{};
  int status = db_dbtune_get_layer_params(&params, keyword);
  if (status != 0) return status;
  if (params.score < 100) return DB_INVALID_DBTUNE_KEYWORD;
  *storage = storage_kind == 1 ? params.A_INDEX_USER : storage_kind == 2 ? params.D_INDEX_STATE_ROWID
                                                                         : params.B_INDEX_USER;
  return 0;
}

// The status of a failed index creation by its diagnostic (the create-several form also
// knows 42S01); otherwise -51 with the table named in the extended error.
int index_failure(SQLHSTMT* statement, SQLRETURN rc, const char* table, unsigned families) {
  DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
  db_set_instance_xerr(record);
  int status = db_status_of_diag(&record, families, 0);
  if (status == DB_TABLE_EXISTS) status = DB_INDEX_EXISTS;
  if (status != 0) return status;
  std::fprintf(stderr, "DB_table_create_index() Execute Error (%d)\n", rc);
  db_set_instance_xerr(record);
  db_append_xerr_text(table);
  return GVB_DBMS_ERROR;
}

constexpr unsigned kIndexFamilies = DB_DIAG_TABLE_MISSING | DB_DIAG_COLUMN_MISSING | DB_DIAG_INDEX_EXISTS;

// Runs one CREATE INDEX text and commits whatever the outcome.
int run_index_text(DB_INSTANCE* instance, const std::string& text, const char* table, unsigned families) {
  DbStatement statement;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement.handle);
  if (rc == SQL_SUCCESS) rc = SQLPrepare(statement.handle, sql(text), SQL_NTS);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  if (rc == SQL_SUCCESS_WITH_INFO) rc = SQL_SUCCESS;
  int status = rc == SQL_SUCCESS ? 0 : index_failure(&statement.handle, rc, table, families);
  DB_trans_def_commit(instance);
  if (status != 0) {
    // The commit clears the error code only; the record is the index statement's.
    DB_XERR* xerr = db_instance_xerr();
    if (xerr) xerr->error_code = GVB_DBMS_ERROR;
  }
  return status;
}

std::string privilege_list(int32_t privileges, std::initializer_list<std::pair<int32_t, const char*>> order) {
  std::string text;
  for (const auto& [bit, word] : order)
    if (privileges & bit) text += word;
  // The last comma becomes a blank.
  if (!text.empty()) text[text.size() - 2] = ' ';
  return text;
}

bool is_public(const char* grantee) { return strcasecmp(grantee, "PUBLIC") == 0; }

// The grantee's name as the catalogue holds it (a role's name in lower case); none for PUBLIC.
std::string role_name(const char* grantee) {
  if (is_public(grantee)) return "";
  char role[160];
  db_grantee_role_name(grantee, role, sizeof role);
  return role;
}

// What the catalogue says of a grantee (a role, or PUBLIC) and a table: the table's schema (as
// it stands in DDL, quoted where its name needs it, and its oid), whether the grantee may use it,
// the table rights he holds (privilege bits), whether the session's user holds the rights of
// the schema's owner (who alone gives or takes its use), and the table rights the granting user
// (the statements' user) may grant (privilege bits).
struct GranteeView {
  std::string schema;
  std::string schema_oid;
  bool schema_usable = false;
  int32_t table_rights = 0;
  bool caller_owns_schema = false;
  int32_t grantable = 0;
};

// 0 with the view, or -51 with the diagnostic (-37 when the table is not found). A name no role
// has leaves the grantee without rights; the grant or revoke that names him is refused for it.
int grantee_view(const char* table, const char* grantee, GranteeView* view) {
  const std::string who = is_public(grantee) ? "CAST(0 AS oid)"
                                             : "(SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname = "
                                               "CAST(? AS VARCHAR(128)))";
  auto table_right = [](const char* right) {
    return std::string("CASE WHEN CASE WHEN g.oid = 0 THEN EXISTS (SELECT 1 FROM pg_catalog.aclexplode(c.relacl) a "
                       "WHERE a.grantee = 0 AND a.privilege_type = '") + right + "') ELSE COALESCE("
                       "pg_catalog.has_table_privilege(g.oid, c.oid, '" + right + "'), false) END THEN ";
  };
  auto grantable = [](const char* right) {
    return std::string("CASE WHEN pg_catalog.has_table_privilege(CURRENT_USER, c.oid, '") + right +
           " WITH GRANT OPTION') THEN ";
  };
  const std::string text =
      "SELECT pg_catalog.quote_ident(n.nspname), CAST(n.oid AS VARCHAR(20)), CASE WHEN pg_catalog.pg_has_role("
      "SESSION_USER, n.nspowner, 'USAGE') THEN 1 ELSE 0 END, CASE WHEN CASE WHEN g.oid = 0 THEN EXISTS (SELECT 1 FROM pg_catalog.aclexplode(COALESCE("
      "n.nspacl, pg_catalog.acldefault('n', n.nspowner))) a WHERE a.grantee = 0 AND a.privilege_type = 'USAGE') ELSE "
      "COALESCE(pg_catalog.has_schema_privilege(g.oid, n.oid, 'USAGE'), false) END THEN 1 ELSE 0 END, " +
      table_right("SELECT") + "2 ELSE 0 END + " + table_right("UPDATE") + "4 ELSE 0 END + " +
      table_right("INSERT") + "8 ELSE 0 END + " + table_right("DELETE") + "16 ELSE 0 END, " + grantable("SELECT") +
      "2 ELSE 0 END + " + grantable("UPDATE") + "4 ELSE 0 END + " + grantable("INSERT") + "8 ELSE 0 END + " +
      grantable("DELETE") + "16 ELSE 0 END FROM pg_catalog.pg_class c "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace CROSS JOIN (SELECT " + who + " AS oid) g WHERE c.oid = "
      "pg_catalog.to_regclass(CAST(? AS VARCHAR(400)))";
  std::vector<std::string> parameters;
  if (!is_public(grantee)) parameters.push_back(role_name(grantee));
  parameters.emplace_back(table);
  BoundStatement statement;
  SQLRETURN rc = prepare_with(statement, text, std::move(parameters));
  char name[130] = {0}, oid[24] = {0};
  SQLINTEGER owns = 0, usable = 0, rights = 0, grantable_rights = 0;
  SQLLEN indicators[6] = {};
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 1, SQL_C_CHAR, name, sizeof name, &indicators[0]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 2, SQL_C_CHAR, oid, sizeof oid, &indicators[1]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 3, SQL_C_LONG, &owns, 0, &indicators[2]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 4, SQL_C_LONG, &usable, 0, &indicators[3]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 5, SQL_C_LONG, &rights, 0, &indicators[4]);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 6, SQL_C_LONG, &grantable_rights, 0, &indicators[5]);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  if (rc == SQL_SUCCESS) rc = SQLFetch(statement.handle);
  if (rc == SQL_NO_DATA) return DB_TABLE_NOEXIST;
  if (!SQL_SUCCEEDED(rc)) {
    // A schema the caller may not use is his want of a right (-25), with the database's text.
    const DB_CLI_ERROR record = db_get_diag_rec(statement.handle ? &statement.handle : nullptr, rc);
    db_set_instance_xerr(record);
    db_free_stmt(&statement.handle);
    return db_status_of_diag(&record, DB_DIAG_NO_PERMISSION, GVB_DBMS_ERROR);
  }
  view->schema = name;
  view->schema_oid = oid;
  view->caller_owns_schema = owns != 0;
  view->schema_usable = usable != 0;
  view->table_rights = rights;
  view->grantable = grantable_rights;
  return 0;
}

// One of the routines that keep the system's record of the schema uses its grants gave
// (gvbcli.record_schema_use, gvbcli.take_back_schema_use), for the view's schema and the
// grantee, in the caller's transaction: 0 with its answer, or -51 with the diagnostic.
int schema_use_record(const char* routine, const GranteeView& view, const char* grantee, bool* answer) {
  *answer = false;
  const bool everyone = is_public(grantee);
  const std::string text = std::string("SELECT CASE WHEN gvbcli.") + routine + "(CAST(? AS oid), " +
                           (everyone ? "CAST(NULL AS text)" : "CAST(? AS text)") + ") THEN 1 ELSE 0 END";
  std::vector<std::string> parameters{view.schema_oid};
  if (!everyone) parameters.push_back(role_name(grantee));
  BoundStatement statement;
  SQLRETURN rc = prepare_with(statement, text, std::move(parameters));
  SQLINTEGER yes = 0;
  SQLLEN indicator = 0;
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &yes, 0, &indicator);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  if (rc == SQL_SUCCESS) rc = SQLFetch(statement.handle);
  if (!SQL_SUCCEEDED(rc)) return cli_failure(statement, rc);
  *answer = yes != 0;
  return 0;
}

// A statement of the grant or revoke left open: its transaction ends with the request's.
int run_open(const std::string& text) { return db_execute_ddlsql(text.c_str(), 1, DB_DDL_LEAVE_OPEN); }

// The work so far committed (outside a user transaction): 0, or -51 with the diagnostic.
int commit_done() {
  if (db_commit() == SQL_SUCCESS) return 0;
  db_set_instance_xerr(db_get_diag_rec(nullptr, SQL_ERROR));
  return GVB_DBMS_ERROR;
}

// The grantee as the statements write it (PUBLIC, or USER and the quoted role name).
std::string grantee_words(const char* grantee) {
  char text[300];
  return db_make_grantee_text(grantee, text, sizeof text) == 0 ? std::string(text) : std::string();
}

// A refused grant: -105 with the text, which says what the grantee was not given and why.
int grant_refused(const char* table, const char* grantee, const std::string& why) {
  DB_XERR* xerr = db_instance_xerr();
  *xerr = DB_XERR{};
  xerr->error_code = DB_INVALID_GRANT;
  std::snprintf(xerr->message, sizeof xerr->message, "The grant of table %s to %s was refused: %s", table, grantee,
                why.c_str());
  return DB_INVALID_GRANT;
}

int granted_status(int status) { return status == DB_NO_PERMISSIONS ? DB_INVALID_GRANT : status; }

// The rights named by the bits, in words: "the SELECT right", "the SELECT and INSERT rights".
std::string rights_in_words(int32_t privileges) {
  std::vector<const char*> words;
  for (const auto& [bit, word] : {std::pair<int32_t, const char*>{DB_TABLE_PRIV_SELECT, "SELECT"},
                                  {DB_TABLE_PRIV_INSERT, "INSERT"}, {DB_TABLE_PRIV_UPDATE, "UPDATE"},
                                  {DB_TABLE_PRIV_DELETE, "DELETE"}})
    if (privileges & bit) words.push_back(word);
  std::string text = "the ";
  for (size_t i = 0; i < words.size(); ++i)
    text += std::string(i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
  return text + (words.size() == 1 ? " right" : " rights");
}

}  // namespace


// The schema's use first when the grantee lacks it, so that a grant the grantee could not reach
// refuses before it gives anything; the use the grant gives is recorded in the same transaction
// with what else the grantee reaches in the schema (the revoke's measure), and taken back with its
// record when the grant then fails.
int db_table_grant_with_schema(const DbTableName& name, const char* grantee, int32_t privileges, const char* grant_text) {
  const std::string quoted = name.sql(), given = name.text();
  const char* table = given.c_str();
  const std::string who = grantee_words(grantee);
  if (who.empty()) return GVB_INVALID_PARAM_VALUE;
  GranteeView before;
  if (int status = grantee_view(quoted.c_str(), grantee, &before)) return granted_status(status);
  // The granting user's own want comes first: a right he may not pass on is refused as such,
  // whatever else the grantee lacks.
  if (const int32_t missing = privileges & DB_TABLE_PRIV_ALL & ~before.grantable)
    return grant_refused(table, grantee, std::string("the granting user ") + db_current_user_name() +
                                             " lacks the option to grant " + rights_in_words(missing) +
                                             " on it, so none was given");
  const std::string usage = " ON SCHEMA " + before.schema + " ";
  const bool gives_use = !before.schema_usable;
  int status = gives_use ? granted_status(run_open("GRANT USAGE" + usage + "TO " + who)) : 0;
  if (status != 0) return status;
  GranteeView after;
  if ((status = grantee_view(quoted.c_str(), grantee, &after)) != 0) return status;
  if (!after.schema_usable)
    return grant_refused(table, grantee, "the use of schema " + before.schema + ", which the grantee lacks, is given by "
                                         "its owner alone");
  auto take_back = [&](int failure) {
    if (gives_use) {
      const DB_XERR kept = *db_instance_xerr();
      bool unused = false;
      run_open("REVOKE USAGE" + usage + "FROM " + who);
      if (before.caller_owns_schema) schema_use_record("take_back_schema_use", before, grantee, &unused);
      commit_done();
      *db_instance_xerr() = kept;
    }
    return failure;
  };
  bool recorded = false;
  if (gives_use && before.caller_owns_schema &&
      (status = schema_use_record("record_schema_use", before, grantee, &recorded)) != 0)
    return take_back(status);
  if ((status = granted_status(db_execute_grant_revoke(grant_text, 0))) != 0) return take_back(status);
  if ((status = grantee_view(quoted.c_str(), grantee, &after)) != 0) return take_back(status);
  if ((after.table_rights & privileges) != (privileges & DB_TABLE_PRIV_ALL))
    return take_back(grant_refused(table, grantee, "the granting user holds those rights without the option to grant "
                                                   "them, so none was given"));
  return 0;
}

// The revoke takes back the rights it names; the schema's use goes with them only when the
// system's record says a grant gave it and nothing the grantee reaches there now is new since
// (a right given by hand, another grant, a new routine all keep it). A revoke by one who is not
// the schema's owner leaves the use.
int db_table_revoke_with_schema(const DbTableName& name, const char* grantee, const char* revoke_text) {
  const std::string quoted = name.sql();
  const std::string who = grantee_words(grantee);
  if (who.empty()) return GVB_INVALID_PARAM_VALUE;
  int status = granted_status(run_open(revoke_text));
  if (status != 0) return status;
  GranteeView view;
  if ((status = grantee_view(quoted.c_str(), grantee, &view)) != 0) return status;
  bool take = false;
  if (view.caller_owns_schema && (status = schema_use_record("take_back_schema_use", view, grantee, &take)) != 0)
    return status;
  if (take && (status = granted_status(run_open("REVOKE USAGE ON SCHEMA " + view.schema + " FROM " + who))) != 0)
    return status;
  return commit_done();
}


namespace {

int grant_or_revoke(DB_INSTANCE* instance, const char* table, int32_t privileges, const char* grantee,
                    const std::string& head, const char* preposition, bool grant_option) {
  if (!(privileges & DB_TABLE_PRIV_ALL) || !grantee) return GVB_INVALID_PARAM_VALUE;
  DbTableName name;
  if (int status = name.parse(instance, table)) return status;
  const std::string who = grantee_words(grantee);
  if (who.empty()) return GVB_INVALID_PARAM_VALUE;
  std::string text = head + " ON " + name.sql() + " " + preposition + " " + who;
  if (grant_option) text += " WITH GRANT OPTION";
  return std::strcmp(preposition, "TO") == 0 ? db_table_grant_with_schema(name, grantee, privileges, text.c_str())
                                             : db_table_revoke_with_schema(name, grantee, text.c_str());
}

// Drops the indexes a failed call created before, then ends the work as the creations did
// (an open drop would keep the table locked); the failure's record stays the error.
void drop_created(DB_INSTANCE* instance, const std::vector<std::string>& created) {
  if (created.empty()) return;
  for (const std::string& name : created) db_execute_ddlsql((" DROP INDEX " + name).c_str(), 0, DB_DDL_LEAVE_OPEN);
  DB_XERR* xerr = db_instance_xerr();
  const int32_t code = xerr ? xerr->error_code : 0;
  DB_trans_def_commit(instance);
  if (xerr) xerr->error_code = code;
}

int runstats(const char* default_owner, const char* table) {
  return db_table_analyze_schema_object(0, default_owner, table, 0, 0);
}

}  // namespace

extern "C" {

int db_table_is_versioning_name(const char* table) {
  if (!table || !std::strchr("ADELadel", table[0]) || !table[0] || !table[1]) return 0;
  for (const char* p = table + 1; *p; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  return 1;
}

int DB_table_list(DB_INSTANCE* instance, int32_t privileges, const char* user, int32_t* count, char*** tables) {
  if (!user || !count || !tables) return GVB_INVALID_POINTER;
  *count = 0;
  *tables = nullptr;
  db_clear_instance_xerr();
  const std::string who = upper_text(instance, user);
  std::string filter;
  if (privileges & DB_TABLE_PRIV_SELECT) filter += " AND (SELECTAUTH = 'Y' OR SELECTAUTH = 'G') ";
  if (privileges & DB_TABLE_PRIV_UPDATE) filter += " AND (UPDATEAUTH = 'Y' OR UPDATEAUTH = 'G') ";
  if (privileges & DB_TABLE_PRIV_INSERT) filter += " AND (INSERTAUTH = 'Y' OR INSERTAUTH = 'G') ";
  if (privileges & DB_TABLE_PRIV_DELETE) filter += " AND (DELETEAUTH = 'Y' OR DELETEAUTH = 'G') ";
  // The administrative schema holds the system's own tables beside the administrator's: of its
  // tables only those registered (which no system table is) are the administrator's.
  char registry[160] = {};
  db_make_registry_table_name(instance, registry);
  const std::string text =
      "SELECT RTRIM(TABSCHEMA), TABNAME FROM SYSCAT.TABLES WHERE (DEFINER != 'SYSIBM' AND DEFINER != 'SYSCAT' AND "
      "DEFINER != 'SYSSTAT' AND DEFINER = ? OR TABNAME IN (SELECT TABNAME FROM SYSCAT.TABAUTH WHERE TABNAME = "
      "SYSCAT.TABLES.TABNAME AND TABSCHEMA = SYSCAT.TABLES.TABSCHEMA AND GRANTEE = ? " +
      filter + ")) AND (TABSCHEMA != '" + kAdminSchema + "' OR EXISTS (SELECT 1 FROM " + registry +
      " R WHERE UPPER(R.OWNER) = SYSCAT.TABLES.TABSCHEMA AND UPPER(R.TABLE_NAME) = SYSCAT.TABLES.TABNAME)) "
      "ORDER BY TABSCHEMA, TABNAME";

  BoundStatement statement;
  SQLRETURN rc = prepare_with(statement, text, {who, who});
  std::vector<char> schemas(kListBlock * kSchemaSize), names(kListBlock * kTableSize);
  std::vector<SQLLEN> schema_lengths(kListBlock), name_lengths(kListBlock);
  if (succeeded(rc))
    rc = SQLSetStmtAttr(statement.handle, SQL_ATTR_ROWSET_SIZE, reinterpret_cast<SQLPOINTER>(kListBlock), 0);
  if (succeeded(rc)) rc = SQLExecute(statement.handle);
  if (rc == SQL_SUCCESS_WITH_INFO) rc = SQL_SUCCESS;
  if (succeeded(rc)) rc = SQLBindCol(statement.handle, 1, SQL_C_CHAR, schemas.data(), kSchemaSize, schema_lengths.data());
  if (succeeded(rc)) rc = SQLBindCol(statement.handle, 2, SQL_C_CHAR, names.data(), kTableSize, name_lengths.data());
  if (!succeeded(rc)) return cli_failure(statement, rc);

  char database[32] = {};
  DB_database_get_current(instance, database);
  int32_t room = 0;
  while (true) {
    SQLULEN rows = 0;
    std::vector<SQLUSMALLINT> row_status(kListBlock);
    rc = SQLExtendedFetch(statement.handle, SQL_FETCH_NEXT, 0, &rows, row_status.data());
    if (rc == SQL_NO_DATA) break;
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return cli_failure(statement, rc);
    if (*count + static_cast<int32_t>(rows) > room) {
      room += kListBlock;
      auto* grown = static_cast<char**>(std::realloc(*tables, sizeof(char*) * static_cast<size_t>(room)));
      if (!grown) return GVB_SERVER_NO_MEMORY;
      *tables = grown;
    }
    for (SQLULEN i = 0; i < rows; ++i) {
      const char* schema = &schemas[i * kSchemaSize];
      const char* name = &names[i * kTableSize];
      // SYSCAT holds the catalogue views, which belong to the system as DB2GSE does.
      if (std::strcmp(schema, "SYSCAT") == 0 || std::strcmp(schema, "DB2GSE") == 0 || db_table_is_versioning_name(name))
        continue;
      std::string entry = std::string(database) + "." + schema + "." + name;
      char* copy = strdup(entry.c_str());
      if (!copy) return GVB_SERVER_NO_MEMORY;
      (*tables)[(*count)++] = copy;
    }
  }
  db_free_stmt(&statement.handle);
  DB_trans_def_commit(instance);
  return 0;
}

int db_table_query_permissions(DB_INSTANCE* instance, const char* user, const char* table, int32_t* privileges,
                               int grantee_only) {
  if (!user || !table || !privileges) return GVB_INVALID_POINTER;
  *privileges = 0;
  char database[32], owner[32], name[160];
  const std::string who = upper_text(instance, user);
  db_parse_table_name(instance, table, who.c_str(), database, owner, name);

  BoundStatement statement;
  if (who == owner) {
    // The owner holds every privilege; the catalogue only tells whether the table exists.
    *privileges = DB_TABLE_PRIV_ALL;
    SQLINTEGER rows = 0;
    SQLRETURN rc = prepare_with(statement, "SELECT COUNT(*) FROM SYSCAT.TABAUTH WHERE TABSCHEMA = ? AND TABNAME = ?",
                                {owner, name});
    if (succeeded(rc)) rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &rows, 0, nullptr);
    if (succeeded(rc)) rc = SQLExecute(statement.handle);
    if (rc == SQL_SUCCESS_WITH_INFO) rc = SQL_SUCCESS;
    if (succeeded(rc)) rc = SQLFetch(statement.handle);
    if (!succeeded(rc)) return cli_failure(statement, rc);
    db_free_stmt(&statement.handle);
    DB_trans_def_commit(instance);
    return rows > 0 ? 0 : DB_TABLE_NOEXIST;
  }

  // The grants to the user, and to PUBLIC unless only the user's own grants are asked for.
  const std::string text =
      grantee_only ? "SELECT DELETEAUTH, INSERTAUTH, SELECTAUTH, UPDATEAUTH FROM SYSCAT.TABAUTH WHERE GRANTEE = ? "
                     "AND TABSCHEMA = ? AND TABNAME = ?"
                   : "SELECT DELETEAUTH, INSERTAUTH, SELECTAUTH, UPDATEAUTH FROM SYSCAT.TABAUTH WHERE (GRANTEE = ? "
                     "OR GRANTEE = 'PUBLIC') AND TABSCHEMA = ? AND TABNAME = ? AND GRANTOR != 'SYSIBM'";
  char auth[4][2] = {};
  SQLLEN lengths[4] = {};
  SQLRETURN rc = prepare_with(statement, text, {who, owner, name});
  for (SQLUSMALLINT i = 0; i < 4 && succeeded(rc); ++i)
    rc = SQLBindCol(statement.handle, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, auth[i], sizeof auth[i],
                    &lengths[i]);
  if (succeeded(rc)) rc = SQLExecute(statement.handle);
  if (rc == SQL_SUCCESS_WITH_INFO) rc = SQL_SUCCESS;
  if (!succeeded(rc)) return cli_failure(statement, rc);
  const int32_t bits[4] = {DB_TABLE_PRIV_DELETE, DB_TABLE_PRIV_INSERT, DB_TABLE_PRIV_SELECT, DB_TABLE_PRIV_UPDATE};
  while ((rc = SQLFetch(statement.handle)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)
    for (int i = 0; i < 4; ++i)
      if (auth[i][0] == 'Y' || auth[i][0] == 'G') *privileges |= bits[i];
  if (rc != SQL_NO_DATA) {
    *privileges = 0;
    return cli_failure(statement, rc);
  }
  db_free_stmt(&statement.handle);
  DB_trans_def_commit(instance);
  return 0;
}

int DB_table_get_permissions(DB_INSTANCE* instance, const char* user, const char* table, int32_t* privileges) {
  return db_table_query_permissions(instance, user, table, privileges, 0);
}

int DB_table_get_grantee_permissions(DB_INSTANCE* instance, const char* user, const char* table,
                                     int32_t* privileges) {
  return db_table_query_permissions(instance, user, table, privileges, 1);
}

int DB_table_truncate(DB_INSTANCE* instance, const char* table) {
  db_clear_instance_xerr();
  DbTableName name;
  if (int status = name.parse(instance, table)) return status;
  return db_table_truncate_named(name);
}

int db_execute_grant_revoke(const char* text, int ignore) {
  int status = db_execute_ddlsql(text, 1, DB_DDL_COMMIT);
  return ignore ? 0 : status;
}

int DB_table_grant_access(DB_INSTANCE* instance, const char* table, int32_t privileges, int32_t grant_option,
                          const char* grantee) {
  std::string head = "GRANT " + privilege_list(privileges, {{DB_TABLE_PRIV_UPDATE, "UPDATE, "},
                                                            {DB_TABLE_PRIV_INSERT, "INSERT, "},
                                                            {DB_TABLE_PRIV_DELETE, "DELETE, "},
                                                            {DB_TABLE_PRIV_SELECT, "SELECT, "}});
  return grant_or_revoke(instance, table, privileges, grantee, head, "TO", grant_option != 0);
}

int DB_table_revoke_access(DB_INSTANCE* instance, const char* table, int32_t privileges, const char* grantee) {
  std::string head = "REVOKE " + privilege_list(privileges, {{DB_TABLE_PRIV_SELECT, "SELECT, "},
                                                             {DB_TABLE_PRIV_UPDATE, "UPDATE, "},
                                                             {DB_TABLE_PRIV_INSERT, "INSERT, "},
                                                             {DB_TABLE_PRIV_DELETE, "DELETE, "}});
  return grant_or_revoke(instance, table, privileges, grantee, head, "FROM", false);
}

int DB_table_rename(DB_INSTANCE*, const char* old_name, const char* new_name) {
  GVS_print_debug(stderr, "DB_table_rename(%s,%s) Operation not supported!\n", old_name ? old_name : "",
                  new_name ? new_name : "");
  return DB_OPERATION_NOT_SUPPORTED;
}

int DB_table_create_index(DB_INSTANCE* instance, const char* table, const char* columns, int32_t unique,
                          int32_t ascending, const char* index_name, const char* keyword, int32_t storage_kind) {
  db_clear_instance_xerr();
  DbTableName name;
  if (int status = name.parse(instance, table)) return status;
  if (int status = check_names(instance, {index_name})) return status;
  if (int status = check_column_list(instance, columns)) return status;
  std::string text = std::string("CREATE ") + (unique == 1 ? "UNIQUE" : "") + " INDEX " + index_name + " on " +
                     name.sql() + " (" + columns + " " + (ascending == 1 ? "ASC" : "DESC") + ") ";
  std::string storage;
  if (int status = index_storage(keyword, storage_kind, &storage)) return status;
  text += storage;
  return run_index_text(instance, text, table, kIndexFamilies);
}

int DB_table_create_indexes(DB_INSTANCE* instance, const char* table, int16_t count, const GV_INDEX_DEF* definitions,
                            const char* keyword, int32_t storage_kind) {
  db_clear_instance_xerr();
  if (count > 0 && !definitions) return GVB_INVALID_POINTER;
  std::string storage;
  if (int status = index_storage(keyword, storage_kind, &storage)) return status;
  DbTableName name;
  if (int status = name.parse(instance, table)) return status;
  std::vector<std::string> created;
  for (int16_t i = 0; i < count; ++i) {
    const GV_INDEX_DEF& d = definitions[i];
    int status = d.num_columns > 0 && d.columns ? check_names(instance, {d.name}) : GVB_INVALID_PARAM_VALUE;
    for (int16_t c = 0; status == 0 && c < d.num_columns; ++c) status = check_column_list(instance, d.columns[c]);
    if (status != 0) {
      drop_created(instance, created);
      return status;
    }
    std::string text = std::string("CREATE ") + (d.unique == 1 ? "UNIQUE" : "") + " INDEX " + d.name + " on " +
                       name.sql() + " ( ";
    for (int16_t c = 0; c < d.num_columns; ++c) {
      const char* order = d.ascending && d.ascending[c] != 1 ? "DESC" : "ASC";
      text += std::string(c == 0 ? " " : ",") + d.columns[c] + " " + order;
    }
    text += ")" + storage;
    status = run_index_text(instance, text, table, kIndexFamilies | DB_DIAG_TABLE_EXISTS);
    if (status != 0) {
      drop_created(instance, created);
      return status;
    }
    created.emplace_back(d.name);
  }
  return 0;
}

int DB_table_describe_indexes(DB_INSTANCE* instance, const char* table, int16_t* count, GV_INDEX_DEF** definitions) {
  if (!table || !count || !definitions) return GVB_INVALID_POINTER;
  *count = 0;
  *definitions = static_cast<GV_INDEX_DEF*>(std::calloc(1, sizeof(GV_INDEX_DEF)));
  if (!*definitions) return GVB_SERVER_NO_MEMORY;
  char user[32] = {}, database[32], owner[32], name[160];
  db_get_current_user(user);
  db_parse_table_name(instance, table, user, database, owner, name);

  // Names and column lists are read whole (their lengths from the catalogue), so that no
  // index is cut to a fixed room.
  BoundStatement statement;
  SQLRETURN rc = prepare_with(statement,
                              "SELECT INDNAME, COLNAMES, UNIQUERULE, COLCOUNT FROM                     SYSCAT.INDEXES "
                              "WHERE TABSCHEMA = ? AND TABNAME = ?",
                              {owner, name});
  if (succeeded(rc)) rc = SQLExecute(statement.handle);
  if (rc == SQL_SUCCESS_WITH_INFO) rc = SQL_SUCCESS;
  if (!succeeded(rc)) return cli_failure(statement, rc);
  auto read_text = [&](SQLUSMALLINT column, std::string* out) {
    char piece[256];
    SQLLEN length = 0;
    out->clear();
    SQLRETURN r;
    while ((r = SQLGetData(statement.handle, column, SQL_C_CHAR, piece, sizeof piece, &length)) == SQL_SUCCESS ||
           r == SQL_SUCCESS_WITH_INFO) {
      if (length == SQL_NULL_DATA) return SQL_SUCCESS;
      *out += piece;
      if (r == SQL_SUCCESS) return SQL_SUCCESS;
    }
    return r == SQL_NO_DATA ? SQL_SUCCESS : r;
  };
  while (true) {
    rc = SQLFetch(statement.handle);
    if (rc == SQL_NO_DATA) break;
    std::string index_name, colnames, rule;
    SQLSMALLINT colcount = 0;
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) rc = read_text(1, &index_name);
    if (rc == SQL_SUCCESS) rc = read_text(2, &colnames);
    if (rc == SQL_SUCCESS) rc = read_text(3, &rule);
    if (rc == SQL_SUCCESS) rc = SQLGetData(statement.handle, 4, SQL_C_SHORT, &colcount, 0, nullptr);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
      GVS_print_debug(stderr, "DB_table_describe_indexes Execute/Fetch error (%d).\n", rc);
      return GVB_DBMS_ERROR;
    }
    // Columns of "+A-B": each name behind its sign.
    std::vector<std::string> columns;
    for (char c : colnames) {
      if (c == '+' || c == '-') columns.emplace_back();
      else if (!columns.empty()) columns.back() += c;
    }
    auto* grown = static_cast<GV_INDEX_DEF*>(
        std::realloc(*definitions, sizeof(GV_INDEX_DEF) * static_cast<size_t>(*count + 1)));
    if (!grown) return GVB_SERVER_NO_MEMORY;
    *definitions = grown;
    GV_INDEX_DEF& d = grown[*count];
    d = GV_INDEX_DEF{};
    // One block holds the pointers and the names, as the definitions' free expects.
    size_t bytes = sizeof(char*) * columns.size();
    for (const std::string& c : columns) bytes += c.size() + 1;
    d.columns = static_cast<char**>(std::malloc(bytes ? bytes : 1));
    d.ascending = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (columns.empty() ? 1 : columns.size())));
    if (!d.columns || !d.ascending) {
      std::free(d.columns);
      std::free(d.ascending);
      d = GV_INDEX_DEF{};
      return GVB_SERVER_NO_MEMORY;
    }
    char* names = reinterpret_cast<char*>(d.columns + columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
      std::memcpy(names, columns[c].c_str(), columns[c].size() + 1);
      d.columns[c] = names;
      names += columns[c].size() + 1;
      d.ascending[c] = 1;  // the catalogue's order is not reported: every column ascending
    }
    d.num_columns = static_cast<int16_t>(columns.size());
    std::snprintf(d.name, sizeof d.name, "%s", index_name.c_str());
    d.unique = rule == "P" || rule == "U" ? 1 : 0;
    ++*count;
  }
  return 0;
}

int DB_table_get_name_from_index_name(DB_INSTANCE* instance, const char* index_name, char* table) {
  if (!index_name || !table) return GVB_INVALID_POINTER;
  char name[161];
  std::snprintf(name, sizeof name, "%s", index_name);
  db_to_upper(instance, name, static_cast<int>(std::strlen(name)));
  BoundStatement statement;
  SQLLEN length = 0;
  SQLRETURN rc = prepare_with(statement, "SELECT TABNAME FROM SYSCAT.INDEXES WHERE INDNAME = ?", {name});
  if (succeeded(rc)) rc = SQLBindCol(statement.handle, 1, SQL_C_CHAR, table, 160, &length);
  if (succeeded(rc)) rc = SQLExecute(statement.handle);
  if (rc == SQL_SUCCESS_WITH_INFO) rc = SQL_SUCCESS;
  if (succeeded(rc)) rc = SQLFetch(statement.handle);
  if (rc == SQL_NO_DATA) {
    db_free_stmt(&statement.handle);
    DB_trans_def_commit(instance);
    return DB_INDEX_NOEXIST;
  }
  if (rc == SQL_SUCCESS_WITH_INFO) rc = SQL_SUCCESS;
  if (!succeeded(rc)) return cli_failure(statement, rc);
  db_free_stmt(&statement.handle);
  DB_trans_def_commit(instance);
  return 0;
}

int DB_view_drop(DB_INSTANCE* instance, const char* view) {
  db_clear_instance_xerr();
  DbTableName name;
  if (int status = name.parse(instance, view)) return status;
  return db_view_drop_named(name);
}

int db_table_analyze_schema_object(int, const char* default_owner, const char* table, int, int) {
  if (!table) return GVB_INVALID_POINTER;
  char database[32], owner[32], name[160], qualified[256];
  db_parse_table_name(nullptr, table, default_owner ? default_owner : "", database, owner, name);
  db_make_qualified_name(nullptr, owner, name, qualified);
  struct sqlca ca{};
  dba_runstats(db_connection_handle(), qualified, &ca);
  // Statistics are a utility's work: they end with the unit of work (an open statistics run
  // would keep the table locked), unless the client holds a transaction open.
  DB_trans_def_commit(nullptr);
  if (ca.sqlcode < 0) {
    GVS_print_debug(stderr, "db_table_analyze_schema_object Execute error (object = %s, sqlcode = %d)\n ", qualified,
                    ca.sqlcode);
    return GVB_DBMS_ERROR;
  }
  return 0;
}

int DB_table_update_dbms_stats(DB_INSTANCE* instance, const char* table, int, int, int32_t objects) {
  if (!table) return GVB_INVALID_POINTER;
  char user[32] = {}, database[32], owner[32], name[160], qualified[256];
  db_get_current_user(user);
  db_parse_table_name(instance, table, user, database, owner, name);
  if (objects <= 0 || !(objects & DB_STATS_ALL)) return 0;
  db_make_qualified_name(nullptr, owner, name, qualified);

  if (objects & DB_STATS_TABLE)
    if (int status = runstats(owner, qualified)) return status;

  if (objects & DB_STATS_RASTER) {
    rastercolumn record{};
    int status = db_hook_rastercolumn_get_info_by_name(instance, nullptr, qualified, nullptr, owner, &record);
    if (status != 0 && status != DB_RASTERCOLUMN_NOEXIST) return status;
    if (status == 0) {
      char band[256], block[256];
      db_make_band_table_name(nullptr, record.column.rastercolumn_id, band);
      db_make_block_table_name(nullptr, record.column.rastercolumn_id, block);
      if ((status = runstats(owner, band)) != 0) return status;
      if ((status = runstats(owner, block)) != 0) return status;
    }
  }

  REGISTRATION registration{};
  int status = db_instance_get_registration(instance, qualified, &registration);
  if (status != 0 && status != kNotRegistered) return status;
  const bool versioned = status == 0 && (registration.object_flags & kRegistrationMultiversioned);
  const int32_t side = objects & (DB_STATS_ADDS | DB_STATS_DELETES | DB_STATS_EQUIVALENCES);
  if (versioned) {
    char side_table[256];
    const int32_t id = registration.registration_id;
    if (objects & DB_STATS_ADDS) {
      db_make_adds_table_name(instance, id, nullptr, owner, side_table);
      if ((status = runstats(owner, side_table)) != 0) return status;
    }
    if (objects & DB_STATS_DELETES) {
      db_make_deletes_table_name(instance, id, nullptr, owner, side_table);
      if ((status = runstats(owner, side_table)) != 0) return status;
    }
    if (objects & DB_STATS_EQUIVALENCES) {
      db_make_e_table_name(instance, id, nullptr, owner, side_table);
      if ((status = runstats(owner, side_table)) != 0) return status;
    }
  } else if (side && objects != DB_STATS_ALL) {
    return DB_NOT_MULTIVERSIONED;
  }
  return 0;
}

}  // extern "C"

int db_table_truncate_named(const DbTableName& name) {
  db_clear_instance_xerr();
  int status = db_execute_ddlsql(("DELETE FROM " + name.sql() + " \n").c_str(), 0, DB_DDL_LEAVE_OPEN);
  return status == DB_NO_DATA ? 0 : status;
}

int db_view_drop_named(const DbTableName& name) {
  db_clear_instance_xerr();
  int status = db_execute_ddlsql(("DROP VIEW " + name.sql()).c_str(), 0, DB_DDL_COMMIT);
  if (status == 0 || status == DB_TABLE_NOEXIST || status == DB_NO_PERMISSIONS) return status;
  return status == DB_NO_DATA ? DB_NOTHING_TOUCHED : GVB_DBMS_ERROR;
}
