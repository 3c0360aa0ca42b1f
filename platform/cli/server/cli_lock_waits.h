// The report of a session's lock waits to its client (gvbcli.lock_waits), which the module the
// cluster preloads installs in every session (cli_lock_waits.cpp).
#ifndef CLI_LOCK_WAITS_H
#define CLI_LOCK_WAITS_H

#include "dari/dari_pg.h"

namespace gvbclisrv {

// Defines the reported setting and hooks the executor and the utility statements: called once,
// as the cluster preloads the module.
void report_lock_waits();

}  // namespace gvbclisrv

#endif
