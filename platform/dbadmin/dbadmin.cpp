// Package bind, SQLCA message text and runstats over the CLI connection.
#include "dbadmin/dbadmin.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "cli/rewrite/db2_tokens.h"
#include "gse/gse_messages.h"

namespace {

// Rebuilds the whole area on each call, so nothing of an earlier outcome remains; a null ca drops
// the report. The state field is not terminated when all five characters are present.
void set_sqlca(struct sqlca* ca, int sqlcode, const char* state, const std::string& message) {
  if (!ca) return;
  std::memset(ca, 0, sizeof *ca);
  std::memcpy(ca->sqlcaid, "SQLCA   ", 8);
  ca->sqlcabc = static_cast<SQLINTEGER>(sizeof *ca);
  ca->sqlcode = sqlcode;
  size_t n = std::min(message.size(), sizeof ca->sqlerrmc);
  std::memcpy(ca->sqlerrmc, message.data(), n);
  ca->sqlerrml = static_cast<SQLSMALLINT>(n);
  std::memcpy(ca->sqlstate, state, std::min<size_t>(std::strlen(state), sizeof ca->sqlstate));
}

// Runs one statement; on failure fills the SQLCA from the statement's diagnostics.
bool run(SQLHDBC connection, const std::string& text, const char* const* values, int count, struct sqlca* ca,
         bool no_data_ok = false, std::string* failed_state = nullptr) {
  SQLHSTMT statement = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement);
  if (rc != SQL_SUCCESS) {
    set_sqlca(ca, -1, "HY000", "statement handle not allocated");
    return false;
  }
  rc = SQLPrepare(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  // Markers count from 1, so values[0] goes to the first one. Binding stores the address and not
  // the text: the values must stay alive until SQLExecute returns.
  for (int i = 0; i < count && SQL_SUCCEEDED(rc); ++i)
    rc = SQLBindParameter(statement, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1024,
                          0, const_cast<char*>(values[i]), 0, nullptr);
  if (SQL_SUCCEEDED(rc)) rc = SQLExecute(statement);
  // A DELETE that matches no row answers SQL_NO_DATA, which counts as success only for a caller
  // that passed no_data_ok.
  bool ok = SQL_SUCCEEDED(rc) || (no_data_ok && rc == SQL_NO_DATA);
  if (!ok) {
    SQLCHAR state[6] = {0}, message[1025] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(SQL_HANDLE_STMT, statement, 1, state, &native, message, sizeof message, &length);
    // The code reported for a failure is always negative: a native -204 passes through, while 0 or
    // a positive code becomes -1.
    set_sqlca(ca, native < 0 ? native : -1, reinterpret_cast<char*>(state), reinterpret_cast<char*>(message));
    if (failed_state) *failed_state = reinterpret_cast<char*>(state);
  }
  // The diagnostics belong to the handle, so they have to be read before it is freed.
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  return ok;
}

// The package a bind file describes, or empty when the file is no bind file.
std::string package_of(std::ifstream& in) {
  std::string line;
  if (!std::getline(in, line) || line.rfind(DBA_BIND_FILE_HEADER, 0) != 0) return "";
  // Blank lines after the header are skipped; the first other line decides, and nothing after it
  // is read.
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.rfind("package ", 0) != 0) return "";
    // 8 is the length of "package ", so "package demo" yields "demo"; trailing white space, a
    // carriage return included, is then dropped.
    std::string name = line.substr(8);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    for (char c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return "";
    return name;
  }
  return "";
}

// A grantee as GRANT writes it: the keyword PUBLIC in any case, else the role's name quoted.
std::string grantee_text(const std::string& name) {
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case copy serves only the comparison: a role's name is quoted in the case it was
  // given.
  return upper == "PUBLIC" ? upper : gvbcli::quoted_name(name);
}

}  // namespace

extern "C" {

// Registers the package under the connected user's name and ends the connection's transaction, by
// commit or, once a statement has failed, by rollback. Work already pending on the connection
// therefore shares that fate, and the steps stand or fall together only with autocommit off.
// Answers 0, -1 for a file that cannot be opened, -2 for one that is no bind file and -3 for later
// failures, with the reason in the SQLCA.
int dba_bind_package(SQLHDBC connection, const char* bind_file, const char*, const DBA_BIND_OPTIONS* options,
                     struct sqlca* ca) {
  set_sqlca(ca, 0, "00000", "");
  std::ifstream in(bind_file ? bind_file : "");
  if (!bind_file || !in) {
    set_sqlca(ca, -1, "58031", std::string("bind file not found: ") + (bind_file ? bind_file : ""));
    return -1;
  }
  std::string package = package_of(in);
  std::string grantee;
  // At most four options are looked at, within both counts of the caller's structure. A grantee of
  // unsuitable length is passed over, and the last suitable one wins.
  for (int i = 0; options && i < options->used && i < options->allocated && i < 4; ++i) {
    const DBA_BIND_OPTION& option = options->options[i];
    if (option.type == DBA_BIND_GRANT && option.value && option.value->length > 0 && option.value->length <= 128)
      grantee.assign(option.value->data, static_cast<size_t>(option.value->length));
  }
  if (package.empty()) {
    set_sqlca(ca, -1, "58031", std::string("not a bind file: ") + bind_file);
    return -2;
  }
  char user[129] = {0};
  SQLSMALLINT length = 0;
  // The buffer starts zeroed, so a failed call leaves an empty name, which is refused below.
  SQLGetInfo(connection, SQL_USER_NAME, user, sizeof user, &length);
  std::string binder = user;
  if (binder.empty()) {
    set_sqlca(ca, -1, "42602", "the binder has no name");
    return -3;
  }

  std::string state;
  // The condition matches no row: the query only probes whether the table exists. State 42S02 (no
  // such table) leads to its creation; another failure ends the bind.
  if (!run(connection, "SELECT pkgname FROM syscat.packages WHERE 1 = 0", nullptr, 0, ca, false, &state)) {
    if (state != "42S02" ||
        !run(connection,
             "CREATE TABLE syscat.packages (pkgschema VARCHAR(128) NOT NULL, pkgname VARCHAR(128) NOT NULL, "
             "boundby VARCHAR(128) NOT NULL, bind_file VARCHAR(1024) NOT NULL, grantee VARCHAR(128), bind_time "
             "TIMESTAMP NOT NULL, PRIMARY KEY (pkgschema, pkgname))",
             nullptr, 0, ca) ||
        !run(connection, "GRANT SELECT ON syscat.packages TO PUBLIC", nullptr, 0, ca)) {
      SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
      return -3;
    }
  }
  // Folding the name makes "demo" and "DEMO" the same key, so binding either replaces the same
  // row.
  std::string upper_package = package;
  for (char& c : upper_package) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* key[] = {binder.c_str(), upper_package.c_str()};
  const char* row[] = {binder.c_str(), upper_package.c_str(), binder.c_str(), bind_file,
                       grantee.empty() ? nullptr : grantee.c_str()};
  // Deleting first lets a repeated bind pass the primary key. A first bind deletes nothing, hence
  // the final true.
  bool ok = run(connection, "DELETE FROM syscat.packages WHERE pkgschema = ? AND pkgname = ?", key, 2, ca, true) &&
            run(connection,
                "INSERT INTO syscat.packages (pkgschema, pkgname, boundby, bind_file, grantee, bind_time) "
                "VALUES (?, ?, ?, ?, ?, CURRENT TIMESTAMP)",
                row, 5, ca);
  // GRANT takes no markers for names, so both are quoted into the text.
  if (ok && !grantee.empty())
    ok = run(connection, "GRANT USAGE ON SCHEMA " + gvbcli::quoted_name(binder) + " TO " + grantee_text(grantee),
             nullptr, 0, ca);
  if (!ok) {
    // The rollback does not touch ca, which still holds the failing statement's outcome for the
    // caller.
    SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
    return -3;
  }
  if (SQLEndTran(SQL_HANDLE_DBC, connection, SQL_COMMIT) != SQL_SUCCESS) {
    set_sqlca(ca, -1, "40001", "commit of the bind failed");
    return -3;
  }
  // The probe may have left its 42S02 in the SQLCA although the bind went on, so success is
  // written again.
  set_sqlca(ca, 0, "00000", "");
  return 0;
}

int dba_message_text(char* buffer, int buffer_size, int line_width, const struct sqlca* ca) {
  return dba_message_text_from(buffer, buffer_size, line_width, ca, nullptr);
}

// Answers the number of bytes written without the terminator, or -1 for unusable arguments. The
// SQLCA's own message text comes first; the message file is consulted only when that is empty.
int dba_message_text_from(char* buffer, int buffer_size, int line_width, const struct sqlca* ca,
                          const char* message_file) {
  if (!buffer || buffer_size <= 0 || !ca || line_width < 0) return -1;
  // The length comes from the caller's structure, so it is clamped to the field, which need not be
  // terminated.
  std::string message(ca->sqlerrmc, static_cast<size_t>(std::clamp<int>(ca->sqlerrml, 0, sizeof ca->sqlerrmc)));
  if (message.empty() && message_file) {
    std::string_view file(message_file);
    // Only the part after the last slash is compared, so the directory of the message file does
    // not matter.
    if (const size_t slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    if (file == GSE_MESSAGE_FILE)
      if (const char* text = gse_message_text(ca->sqlcode)) message = text;
  }
  std::string state(ca->sqlstate, sizeof ca->sqlstate);
  char head[32];
  // Negated in 64 bits: the lowest int has no negation of its own.
  const long long code = ca->sqlcode;
  // At least four digits are printed: -7 gives "SQL0007N" and 100 gives "SQL0100W"; 0 also takes
  // the W.
  std::snprintf(head, sizeof head, "SQL%04lld%c", code < 0 ? -code : code, code < 0 ? 'N' : 'W');
  std::string text = std::string(head) + "  " + message + "  SQLSTATE=" + state;
  if (line_width > 0) {
    std::string broken;
    size_t column = 0;
    for (char c : text) {
      // The break goes in before the byte that would overflow the line: at width 10, a text of 10
      // bytes gets none and one of 11 gets one.
      if (column == static_cast<size_t>(line_width)) {
        broken += '\n';
        column = 0;
      }
      broken += c;
      ++column;
    }
    text = broken;
  }
  // One byte is kept for the terminator, so a buffer of size 1 receives an empty string and the
  // answer is 0.
  int n = std::min<int>(static_cast<int>(text.size()), buffer_size - 1);
  std::memcpy(buffer, text.data(), static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

// Answers 0, or -3 with the reason in the SQLCA; a null name is treated as an empty one. The
// transaction is not ended here, unlike in dba_bind_package.
int dba_runstats(SQLHDBC connection, const char* table_name, struct sqlca* ca) {
  set_sqlca(ca, 0, "00000", "");
  const std::string table = table_name ? table_name : "";
  if (table.empty()) {
    set_sqlca(ca, -1, "42602", "no table name");
    return -3;
  }
  // The name as the system writes every name: whatever it holds, one name and nothing more.
  if (!run(connection, "ANALYZE " + gvbcli::quoted_qualified_name(table), nullptr, 0, ca)) return -3;
  return 0;
}

}  // extern "C"
