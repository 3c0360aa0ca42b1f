// Announcements between the connections of an instance.
#include "svrsys/db_announce.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "svrsys/db_connection.h"
#include "svrsys/db_core.h"
#include "system/gvb_status.h"

namespace {

// A channel name stands in the statement text: ours are plain lower-case words.
bool plain_channel(const char* channel) {
  if (!channel || !*channel) return false;
  // The name is pasted into the LISTEN and pg_notify text instead of being bound, so one character
  // outside a-z and underscore refuses it: "gvb_layers" passes, "Layers" fails at its capital L.
  // This test is what keeps a quote or a blank out of the statement.
  for (const char* c = channel; *c; ++c)
    if (!((*c >= 'a' && *c <= 'z') || *c == '_')) return false;
  return true;
}

}  // namespace

extern "C" {

int db_listen(const char* channel) {
  if (!plain_channel(channel)) return GVB_INVALID_PARAM_VALUE;
  // PostgreSQL registers a listener when the surrounding transaction commits, so the statement is
  // run with a commit of its own.
  return db_execute_ddlsql((std::string("LISTEN ") + channel).c_str(), 1, DB_DDL_COMMIT);
}

int db_announce(const char* channel, const char* payload) {
  if (!plain_channel(channel) || !payload) return GVB_INVALID_PARAM_VALUE;
  SQLHSTMT statement = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement);
  // SQL_NTS makes the driver read the payload up to its NUL. The binding keeps the address of this
  // variable and of the payload, so both must stay alive until SQLExecDirect has run.
  SQLLEN length = SQL_NTS;
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, std::strlen(payload) + 1, 0,
                          const_cast<char*>(payload), 0, &length);
  // The NOTIFY statement takes its payload only as a literal. The function pg_notify accepts a
  // parameter, so a payload containing quotes needs no escaping.
  const std::string text = std::string("SELECT 1 FROM pg_notify('") + channel + "', ?)";
  if (rc == SQL_SUCCESS) rc = SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  if (!SQL_SUCCEEDED(rc)) {
    // The diagnostics belong to the statement handle and must be read before it is freed. When the
    // allocation itself failed there is no handle to pass.
    db_set_instance_xerr(db_get_diag_rec(statement ? &statement : nullptr, rc));
    if (statement) SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return GVB_DBMS_ERROR;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  db_conn().announced = true;  // the commit lets the others receive it (db_commit)
  return 0;
}

int db_take_announcements(const char* channel, void (*each)(void* word, const char* payload), void* word) {
  auto& received = db_conn().received;
  // Everything the driver holds is moved into the connection's list first, whatever its channel.
  // The lambda captures nothing because it is passed as a plain callback, so the list travels
  // through the void pointer.
  gvbcli_take_notifications(
      db_connection_handle(),
      [](void* into, const char* name, const char* payload) {
        static_cast<std::vector<std::pair<std::string, std::string>>*>(into)->emplace_back(name, payload);
      },
      &received);
  std::vector<std::string> taken;
  // Payloads of the wanted channel move to a local list, and the rest stay for a later call. A
  // null channel matches nothing, so the result is then 0 and the list only grows by what was just
  // received.
  std::erase_if(received, [&](const std::pair<std::string, std::string>& a) {
    if (!channel || a.first != channel) return false;
    taken.push_back(a.second);
    return true;
  });
  // Handed over once the connection is free again: `each` may run statements.
  for (const std::string& payload : taken) each(word, payload.c_str());
  return static_cast<int>(taken.size());
}

}  // extern "C"
