// A read-only transaction commits no write. The large-object functions of this database write
// in one all the same (lo_from_bytea, lo_put, lo_unlink, ...), also while a held cursor's rows
// are made at COMMIT; each such write takes a transaction id, which nothing a read-only
// transaction may do takes. The commit of such a transaction fails instead (25006), so the
// write goes with it.
#include "cli/server/cli_cursor_server.h"

extern "C" {
#include "access/transam.h"
#include "access/xact.h"
}

namespace gvbclisrv {

namespace {

void refuse_written_read_only(XactEvent event, void*) {
  if ((event == XACT_EVENT_PRE_COMMIT || event == XACT_EVENT_PRE_PREPARE) && XactReadOnly &&
      TransactionIdIsValid(GetTopTransactionIdIfAny()))
    ereport(ERROR, (errcode(ERRCODE_READ_ONLY_SQL_TRANSACTION),
                    errmsg("cannot commit a write in a read-only transaction")));
}

}  // namespace

void guard_read_only_transactions() { RegisterXactCallback(refuse_written_read_only, nullptr); }

}  // namespace gvbclisrv
