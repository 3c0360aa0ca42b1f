// What catalogue workers share: a failure's detail kept in the connection's error record, and a
// change inside an update transaction.
#ifndef GVB_TENDR_OBJ_WORKER_H
#define GVB_TENDR_OBJ_WORKER_H

#include "svrsys/db_trans.h"
#include "tendr/tendr_server.h"

// The status of a database-layer call; a failure's detail goes to the connection.
inline int captured(server_handle* s, int status) {
  if (status < 0) connection_error_capture(s);
  return status;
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
