// A PostgreSQL module for the tests of the administrator's maintenance: loaded into a session, it
// takes PL/pgSQL's instrumentation plug-in slot for a plug-in of its own that does nothing, as an
// instrumentation plug-in loaded after the CLI's server side would.
#include "dari/dari_pg.h"

extern "C" {
#include "plpgsql.h"

PG_MODULE_MAGIC;
PGDLLEXPORT void _PG_init(void);
}

namespace {
PLpgSQL_plugin idle = {};
}

extern "C" void _PG_init(void) {
  *reinterpret_cast<PLpgSQL_plugin**>(find_rendezvous_variable("PLpgSQL_plugin")) = &idle;
}
