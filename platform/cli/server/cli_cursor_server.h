// What the CLI's server-side functions share: a cursor opened from a prepared statement, a
// cursor's rows sent onto the wire as the rows of the calling query, and the guards the
// module's start sets up.
#ifndef CLI_CURSOR_SERVER_H
#define CLI_CURSOR_SERVER_H

#include "dari/dari_pg.h"

extern "C" {
#include "utils/portal.h"
}

namespace gvbclisrv {

// Opens the cursor named by argument 0 from the prepared statement named by argument 1, held
// over COMMIT and forward only; argument 2 says whether an open cursor of that name is closed
// first; the statement's parameters are the arguments from `first_parameter` on, in its own
// types and order. Every refusal comes before anything runs.
Portal open_from_prepared(FunctionCallInfo fcinfo, int first_parameter);

// Refuses (42P11) a call that is not the whole of a query whose rows go to the client: a
// function in FROM, alone, with a column definition list, run without a row limit.
void require_whole_query(FunctionCallInfo fcinfo);

// Sends up to `count` next rows of the cursor onto the wire in the formats the client asked of
// the calling query, which must be this call alone (in FROM), sent to the client, with the
// cursor's columns and their types; its own result has no rows, its tag counts the rows sent.
// The cursor must be a plain query whose rows have no other formats. Refused before any row
// is read.
void send_rows(FunctionCallInfo fcinfo, Portal cursor, int32 count);

// From the module's start on, the commit of a read-only transaction that wrote (a large object)
// fails (25006).
void guard_read_only_transactions();

// From the module's start on, a statement of the versioned changes (cli_owner_dml.cpp) is
// refused (55000) when its parsed form reads other tables than those locked and checked for it.
void guard_versioned_change_parses();

// From the module's start on, the session follows the sources of ids it answered the reads of
// (gvbcli.ids_unchanged) and reports its ids epoch, which moves at every change of them it
// learns of, in the setting gvbcli.ids_epoch.
void follow_ids_sources();

// Reports the ids epoch when it moved (each statement's end; not inside a parallel operation).
void publish_ids_epoch();

// From the module's start on, the settings of the bound on what users other than a table's
// owner hold of its ids drawn (gvbcli.others_held_ids_most, gvbcli.others_held_ids_a_day).
void bound_others_draws();

}  // namespace gvbclisrv

#endif
