// What catalogue workers share: a failure's detail kept in the connection's error record, a
// refusal's own text there, and a change inside an update transaction.
#ifndef GVB_TENDR_OBJ_WORKER_H
#define GVB_TENDR_OBJ_WORKER_H

#include <cstdio>
#include <string>

#include "svrsys/db_context.h"
#include "svrsys/db_trans.h"
#include "tendr/tendr_server.h"

// The status of a database-layer call; a failure's detail goes to the connection.
inline int captured(server_handle* s, int status) {
  if (status < 0) connection_error_capture(s);
  return status;
}

// A refusal the connection's error record explains: the record holds its status and its text
// alone, which the client reads after the answer.
inline int refused(server_handle* s, int status, const std::string& text) {
  s->xerr = DB_XERR{};
  s->xerr.error_code = status;
  std::snprintf(s->xerr.message, sizeof s->xerr.message, "%s", text.c_str());
  return status;
}

// A refusal's text begins with who may not do what: "M may not close state 12".
inline std::string user_may_not(const std::string& what) {
  return std::string(db_current_user_name()) + " may not " + what;
}

// A change refused because another connection holds a lock on its object ("alter the layer ...").
inline int locked_by_another(server_handle* s, int status, const std::string& what) {
  return refused(s, status, user_may_not(what) + ": another connection holds a lock on it");
}

// A change in an update transaction: committed before the answer on success (within a user
// transaction it stays open), else rolled back. The change captures its own failure's detail.
template <class Change>
int in_update(server_handle* s, Change change) {
  int status = DB_trans_updt_start(s->instance);
  if (status != 0) return captured(s, status);
  status = change();
  if (status == 0) status = captured(s, DB_trans_updt_commit(s->instance));
  else DB_trans_updt_rollback(s->instance);
  return status;
}

#endif
