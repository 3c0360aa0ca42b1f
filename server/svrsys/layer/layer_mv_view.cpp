// Multiversion view and registration-time SQL: see layer_mv_view.h.
#include "svrsys/layer/layer_mv_view.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_names.h"
#include "svrsys/layer/layer_cli_stmt.h"
#include "svrsys/layer/layer_sql_text.h"
#include "system/gvb_status.h"

namespace {

// Builds the SQL text of multiversion views and their triggers for the caller to run, and itself
// renumbers row ids and grants or revokes table privileges. The view shows the base rows and added
// versions visible from the current lineage; its INSTEAD OF triggers write the adds and deletes
// tables in the form the view reads, so the two texts must change together. A deletes entry names
// one version by row id and state, with state 0 for a base row, and the state in which it was
// removed.
constexpr const char* kStateColumn = "GVB_STATE_ID";

bool is_identifier(const char* name) { return db_check_sql_names({name}) == 0; }

// A name that takes the alias: not a literal, number or expression (the column-list rule of
// the versioned query texts).
bool is_plain_identifier(const char* name) {
  // A quoted name passes whole, without a look at its characters. NULL, 12, 'x' and COUNT(*) are
  // refused, so append_columns writes them without an alias.
  if (!name || !*name || std::isdigit(static_cast<unsigned char>(*name)) || *name == '\'') return false;
  if (*name == '"') return true;
  if (strcasecmp(name, "NULL") == 0) return false;
  for (const char* p = name; *p; ++p) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    if (!std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$#", c)) return false;
  }
  return true;
}

// COLS(x): the columns under the alias, the state column of base rows written as state 0.
int append_columns(DB_SQL_TEXT* text, char** names, int count, const char* alias) {
  // For OBJECTID, GVB_STATE_ID the alias b gives "b.OBJECTID,0 GVB_STATE_ID" and the alias a gives
  // "a.OBJECTID,a.GVB_STATE_ID". A repeated state column is dropped; it can't be the first name,
  // so the comma rule still holds.
  bool state_seen = false;
  for (int i = 0; i < count; ++i) {
    const char* name = names[i];
    const bool state = strcasecmp(name, "GVB_STATE_ID") == 0;
    if (state && state_seen) continue;
    std::string piece = (i ? "," : "");
    if (state && std::strcmp(alias, "b") == 0) piece += std::string("0 ") + name;
    else if (is_plain_identifier(name)) piece += std::string(alias) + "." + name;
    else piece += name;
    state_seen = state_seen || state;
    if (int status = db_sql_text_append(text, piece.c_str()); status != 0) return status;
  }
  // The space parts the last column from the FROM that follows, whatever the newline writes.
  if (int status = db_sql_text_append(text, " "); status != 0) return status;
  return db_sql_text_newline(text);
}

void set_up(DB_SQL_TEXT* buffer, int32_t size, char** text) {
  // With a size of 0 or less the text grows on the heap and *text is set only on success;
  // otherwise *text must already point to a buffer of that size, which is written in place.
  if (size <= 0) db_sql_text_init_growable(buffer);
  else db_sql_text_init_fixed(buffer, *text, size);
}

// The DBMS failure of a renumbering statement: -37, -38 or -51 with the diagnostic stored.
int renumber_failure(SQLHSTMT* statement, SQLRETURN rc) {
  // The diagnostic hangs on the statement handle, so it has to be read before the caller's finish
  // frees that handle.
  DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
  db_set_instance_xerr(record);
  return db_status_of_diag(&record, DB_DIAG_TABLE_MISSING | DB_DIAG_COLUMN_MISSING, GVB_DBMS_ERROR);
}

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Privileges of a table grant: a comma-separated list of the words a table takes.
bool are_table_privileges(const char* privileges) {
  if (!privileges || !*privileges) return false;
  std::string list(privileges);
  size_t start = 0;
  // The bound is <= so that an empty word after a last comma is looked at too: "SELECT, UPDATE"
  // passes, "SELECT," fails on its empty second word. A list of blanks trims to an empty word and
  // fails as well.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string word = list.substr(start, end - start);
    word.erase(0, word.find_first_not_of(" \t"));
    word.erase(word.find_last_not_of(" \t") + 1);
    bool known = false;
    for (const char* allowed : {"SELECT", "INSERT", "UPDATE", "DELETE", "ALL", "ALL PRIVILEGES", "REFERENCES"})
      known = known || strcasecmp(word.c_str(), allowed) == 0;
    if (!known) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" {

int db_sql_mv_view_text(const REGISTRATION* registration, char** column_names, int32_t column_count,
                        int32_t buffer_size, char** text) {
  const char* view = registration->imv_view_name;
  const char* row_id = registration->rowid_column;
  // These names are joined into the statement as they stand, so each is checked before any text is
  // built.
  if (!is_identifier(view) || !is_identifier(row_id)) return DB_NOT_AN_IDENTIFIER;
  for (int i = 0; i < column_count; ++i)
    if (!is_identifier(column_names[i])) return DB_NOT_AN_IDENTIFIER;

  char business[256], adds[256], deletes[256];
  DB_table_make_name(registration->database_name, registration->owner, registration->table_name, business);
  db_make_adds_table_name(nullptr, registration->registration_id, registration->database_name, registration->owner,
                          adds);
  db_make_deletes_table_name(nullptr, registration->registration_id, registration->database_name,
                             registration->owner, deletes);
  const std::string lineage = "gvb.version_util.in_current_lineage";
  const std::string d = std::string(deletes);
  const std::string r = row_id;

  DB_SQL_TEXT buffer;
  set_up(&buffer, buffer_size, text);
  // Only a growing buffer is freed here; a fixed one is the caller's.
  auto fail = [&](int status) {
    if (buffer.growable) std::free(buffer.text);
    return status;
  };
  // Base rows that no delete of the current lineage removed (base versions carry state 0).
  int status = db_sql_text_append_list(&buffer, "CREATE VIEW ", view, " AS ", nullptr);
  if (status == 0) status = db_sql_text_append(&buffer, "SELECT ");
  if (status == 0) status = append_columns(&buffer, column_names, column_count, "b");
  // If base row 7 was removed in state 5, the deletes table holds (7, 0, 5): the row is hidden
  // where 5 is on the current lineage and still shown on a branch without it.
  if (status == 0)
    status = db_sql_text_append_list(&buffer, "FROM ", business, " b WHERE NOT EXISTS (SELECT 1 FROM ", d.c_str(),
                                     " d WHERE d.GVB_DELETES_ROW_ID = b.", r.c_str(),
                                     " AND d.GVB_STATE_ID = 0 AND ", lineage.c_str(), "(d.DELETED_AT) > 0) ",
                                     nullptr);
  if (status == 0) status = db_sql_text_append_list(&buffer, "UNION ALL ", nullptr);
  // Versions added in the current lineage that no later delete of it removed.
  if (status == 0) status = db_sql_text_append(&buffer, "SELECT ");
  // Both halves of the UNION ALL take the same names in the same order, so that their columns line
  // up.
  if (status == 0) status = append_columns(&buffer, column_names, column_count, "a");
  // The match on GVB_STATE_ID limits a delete to one version: (7, 3, 5) hides the version of row 7
  // made in state 3 but not the one made in state 5 that replaced it.
  if (status == 0)
    status = db_sql_text_append_list(
        &buffer, "FROM ", adds, " a WHERE ", lineage.c_str(), "(a.GVB_STATE_ID) > 0 AND NOT EXISTS (SELECT 1 FROM ",
        d.c_str(), " d WHERE d.GVB_DELETES_ROW_ID = a.", r.c_str(), " AND d.GVB_STATE_ID = a.GVB_STATE_ID AND ",
        lineage.c_str(), "(d.DELETED_AT) > 0)", nullptr);
  if (status != 0) return fail(status);
  if (buffer.growable) *text = buffer.text;
  return 0;
}

int db_sql_mv_view_trigger_name(const REGISTRATION* registration, int32_t trigger_kind, char* name, int32_t size) {
  // The kind indexes the suffixes here and the event and reference arrays in
  // db_sql_mv_view_columns, so the three arrays must keep the same order.
  if (trigger_kind < DB_MV_TRIGGER_INSERT || trigger_kind > DB_MV_TRIGGER_UPDATE) return GVB_INVALID_PARAM_VALUE;
  static const char* const kSuffixes[] = {"_MVI", "_MVD", "_MVU"};
  const int n = std::snprintf(name, static_cast<size_t>(size), "%s%s", registration->imv_view_name, kSuffixes[trigger_kind]);
  // snprintf returns the full length without the terminator, so n equal to size already means a
  // cut name: PARCELS_V with _MVI needs 13 characters and a size of at least 14.
  return n < 0 || n >= size ? DB_SQL_TEXT_TOO_LONG : 0;
}

// The text made is one CREATE TRIGGER statement for the given kind. The column list must hold the
// state column and the row id, as the view's own list does.
int db_sql_mv_view_columns(const REGISTRATION* registration, const LAYER*, char** column_names, int32_t column_count,
                           int32_t trigger_kind, int32_t buffer_size, char** text) {
  char trigger_name[300];
  if (int status = db_sql_mv_view_trigger_name(registration, trigger_kind, trigger_name, sizeof trigger_name);
      status != 0)
    return status;
  const std::string view = registration->imv_view_name;
  const std::string trigger = trigger_name;
  const std::string r = registration->rowid_column;
  if (!is_identifier(view.c_str()) || !is_identifier(trigger.c_str()) || !is_identifier(r.c_str()))
    return DB_NOT_AN_IDENTIFIER;
  // The view's columns less the state column: the business columns, the row id among them.
  std::vector<std::string> business;
  bool has_state = false, has_row_id = false;
  for (int i = 0; i < column_count; ++i) {
    if (!is_identifier(column_names[i])) return DB_NOT_AN_IDENTIFIER;
    // The state column stays out of the business list, so a state value written through the view
    // is ignored; new versions take the current state instead.
    if (strcasecmp(column_names[i], kStateColumn) == 0) {
      has_state = true;
      continue;
    }
    has_row_id = has_row_id || strcasecmp(column_names[i], r.c_str()) == 0;
    business.emplace_back(column_names[i]);
  }
  if (!has_state || !has_row_id) return GVB_INVALID_PARAM_VALUE;

  char adds[256], deletes[256], states[256];
  db_make_adds_table_name(nullptr, registration->registration_id, registration->database_name, registration->owner,
                          adds);
  db_make_deletes_table_name(nullptr, registration->registration_id, registration->database_name,
                             registration->owner, deletes);
  db_make_states_table_name(nullptr, states);
  // This is the call's text, not its value: the state is looked up when the trigger runs, so one
  // trigger serves all states.
  const std::string state = "GVB.version_util.current_state()";
  // For columns OBJECTID and NAME the prefix "n." gives "n.OBJECTID, n.NAME". The column list and
  // the value list both come from here, which keeps their order the same.
  auto joined = [&](const std::string& prefix, const std::string& between) {
    std::string list;
    for (const std::string& c : business) list += (list.empty() ? "" : ", ") + prefix + c + between;
    return list;
  };
  const std::string columns = joined("", "");
  // A new version of the row in the current state, from the new values.
  const std::string add_version = std::string("INSERT INTO ") + adds + " (" + columns + ", " + kStateColumn +
                                  ") VALUES (" + joined("n.", "") + ", " + state + "); ";
  // The old version stays where it lies; the deletes table removes it from the current state on.
  const std::string remove_version = std::string("INSERT INTO ") + deletes +
                                     " (GVB_DELETES_ROW_ID, GVB_STATE_ID, DELETED_AT) VALUES (o." + r +
                                     ", o.GVB_STATE_ID, " + state + "); ";
  // A version made in the current state is changed in place; one from an earlier state must stay
  // for the states that still read it. The guard at the head of the trigger refuses state 0, so a
  // base row never counts as the current state's own.
  const std::string own_version = "o.GVB_STATE_ID = " + state;
  // The row id alone is not enough, since the adds table can hold versions of one row from several
  // states.
  const std::string own_row = " WHERE " + r + " = o." + r + " AND " + kStateColumn + " = o.GVB_STATE_ID; ";

  static const char* const kEvents[] = {"INSERT", "DELETE", "UPDATE"};
  // An insert has no old row and a delete no new one, so the insert body may use only n and the
  // delete body only o.
  static const char* const kReferences[] = {"NEW AS n", "OLD AS o", "OLD AS o NEW AS n"};
  std::string body = std::string("CREATE TRIGGER ") + trigger + " INSTEAD OF " + kEvents[trigger_kind] + " ON " +
                     view + " REFERENCING " + kReferences[trigger_kind] +
                     " FOR EACH ROW MODE DB2SQL BEGIN ATOMIC "
                     // Versioned writes go to an open state of the caller's own, never to the base
                     // state: the caller is the session's login, whatever role it has set, or inside the
                     // administrator's maintenance switched to a table's owner that owner (never the
                     // administrator whose session it is).
                     "IF NOT EXISTS (SELECT 1 FROM " + states + " s WHERE s.state_id = " + state +
                     " AND s.state_id <> 0 AND s.closing_time IS NULL AND s.owner = "
                     "UPPER(pg_catalog.pg_get_userbyid(gvbcli.calling_role()))) THEN "
                     "SIGNAL SQLSTATE '55000' SET MESSAGE_TEXT = 'writing through a multiversion view needs an open "
                     "current state of the caller other than the base state'; END IF; ";
  switch (trigger_kind) {
    case DB_MV_TRIGGER_INSERT:
      // The duplicate is looked for in the view, not in the tables, so a row id whose row was
      // removed in the current lineage can be inserted again.
      body += "IF n." + r + " IS NULL THEN SIGNAL SQLSTATE '23502' SET MESSAGE_TEXT = 'a row written through a "
              "multiversion view needs its row id'; END IF; IF EXISTS (SELECT 1 FROM " + view + " v WHERE v." + r +
              " = n." + r + ") THEN SIGNAL SQLSTATE '23505' SET MESSAGE_TEXT = 'the current state has a row of this "
              "row id'; END IF; " + add_version;
      break;
    case DB_MV_TRIGGER_DELETE:
      // Say state 5 updated base row 7: adds has (7, 5) and deletes has (7, 0, 5). Deleting the
      // row in state 5 takes the adds version away, and the deletes entry that remains keeps the
      // base row from coming back.
      body += "IF " + own_version + " THEN DELETE FROM " + adds + own_row + "ELSE " + remove_version + "END IF; ";
      break;
    default: {
      // The null test is needed beside the comparison: with a null new id, <> gives unknown and
      // the IF would not fire.
      body += "IF n." + r + " IS NULL OR n." + r + " <> o." + r + " THEN SIGNAL SQLSTATE '42808' SET MESSAGE_TEXT "
              "= 'the row id of a row does not change'; END IF; ";
      std::string assignments;
      for (const std::string& c : business)
        if (strcasecmp(c.c_str(), r.c_str()) != 0) assignments += (assignments.empty() ? "" : ", ") + c + " = n." + c;
      // With no column besides the row id and the state there is nothing to set, and an UPDATE
      // with an empty SET list is not valid SQL; so only a version of another state is replaced.
      if (assignments.empty())
        body += "IF NOT " + own_version + " THEN " + add_version + remove_version + "END IF; ";
      else
        body += "IF " + own_version + " THEN UPDATE " + adds + " SET " + assignments + own_row + "ELSE " +
                add_version + remove_version + "END IF; ";
    }
  }
  body += "END";

  DB_SQL_TEXT buffer;
  set_up(&buffer, buffer_size, text);
  if (int status = db_sql_text_append(&buffer, body.c_str()); status != 0) {
    if (buffer.growable) std::free(buffer.text);
    return status;
  }
  if (buffer.growable) *text = buffer.text;
  return 0;
}

int db_table_renumber_row_ids(const REGISTRATION* registration, void*, void*, int32_t use_registered_column,
                              char** name) {
  *name = static_cast<char*>(std::calloc(258, 1));
  // The name is allocated before the checks below, so the caller has it to free after their
  // failures too.
  if (!*name) return GVB_SERVER_NO_MEMORY;
  std::snprintf(*name, 258, "%s.ru_%d_%d", registration->owner, registration->registration_id,
                static_cast<int>(std::time(nullptr)));
  const char* column = use_registered_column ? registration->rowid_column : "GV_ROW_ID";
  char table[256];
  DB_table_make_name(registration->database_name, registration->owner, registration->table_name, table);
  if (!is_identifier(column) || !is_identifier(table)) return DB_NOT_AN_IDENTIFIER;

  SQLHSTMT select = nullptr, update = nullptr;
  // Every return from here on goes through finish, so both statements are freed on success and on
  // failure.
  auto finish = [&](int status) {
    db_free_stmt(&update);
    db_free_stmt(&select);
    return status;
  };
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &select);
  if (!succeeded(rc)) return finish(renumber_failure(nullptr, rc));
  // FOR UPDATE makes the cursor one that a positioned update can use. There is no ORDER BY, so
  // which row gets which number is not fixed.
  const std::string query = std::string("SELECT ") + column + " FROM " + table + " FOR UPDATE";
  rc = SQLExecDirect(select, reinterpret_cast<SQLCHAR*>(const_cast<char*>(query.c_str())), SQL_NTS);
  if (!succeeded(rc)) return finish(renumber_failure(&select, rc));
  char cursor[20] = {0};
  SQLSMALLINT cursor_length = 0;
  rc = SQLGetCursorName(select, reinterpret_cast<SQLCHAR*>(cursor), sizeof cursor, &cursor_length);
  // Success with info is refused here, because it can mean a cut name, and the update below must
  // name exactly this cursor.
  if (rc != SQL_SUCCESS) return finish(renumber_failure(&select, rc));

  rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &update);
  if (!succeeded(rc)) return finish(renumber_failure(&select, rc));
  const std::string positioned = std::string("UPDATE ") + table + " SET " + column + " = ? WHERE CURRENT OF " + cursor;
  rc = SQLPrepare(update, reinterpret_cast<SQLCHAR*>(const_cast<char*>(positioned.c_str())), SQL_NTS);
  if (!succeeded(rc)) return finish(renumber_failure(&update, rc));
  // The parameter is bound once by address and each SQLExecute reads the value of that moment, so
  // raising counter is enough: from a minimum_id of 1, three rows get 1, 2 and 3 in fetch order.
  SQLINTEGER counter = static_cast<SQLINTEGER>(registration->minimum_id);
  SQLLEN indicator = 0;
  rc = SQLBindParameter(update, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &counter, 0, &indicator);
  if (!succeeded(rc)) return finish(renumber_failure(&update, rc));
  while ((rc = SQLFetch(select)) == SQL_SUCCESS) {
    SQLRETURN updated = SQLExecute(update);
    if (!succeeded(updated)) return finish(renumber_failure(&update, updated));
    ++counter;
  }
  // The loop ends on any result but plain success; only SQL_NO_DATA means that all rows were done,
  // and anything else is answered as a failure.
  if (rc != SQL_NO_DATA) return finish(renumber_failure(&select, rc));
  return finish(0);
}

int db_table_grant_revoke(void*, void*, const char* privileges, const char* table_name, const char* grantee,
                          int32_t grant, int32_t with_grant_option) {
  if (!is_identifier(table_name)) return DB_NOT_AN_IDENTIFIER;
  char who[300];
  // The privileges go into the statement as given, so only the known words are let through; the
  // grantee goes in as db_make_grantee_text wrote it.
  if (!are_table_privileges(privileges) || db_make_grantee_text(grantee, who, sizeof who) != 0)
    return GVB_INVALID_PARAM_VALUE;
  std::string text = grant ? std::string("GRANT ") + privileges + " ON " + table_name + " TO " + who
                           : std::string("REVOKE ") + privileges + " ON " + table_name + " FROM " + who;
  // The option is added to a grant only; on a revoke it is ignored. "SELECT,UPDATE" on GIS.ROADS
  // with PUBLIC in who gives "GRANT SELECT,UPDATE ON GIS.ROADS TO PUBLIC", then the option if
  // asked for.
  if (grant && with_grant_option) text += " WITH GRANT OPTION";
  return db_odbc_execute_ddlsql(text.c_str(), 1, 1);
}

}  // extern "C"
