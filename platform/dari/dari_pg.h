// PostgreSQL's server headers for our C++ modules. The modules are built with hidden
// visibility: what carries PGDLLEXPORT (entry points, the magic block) is all they export.
// Code that can raise a PostgreSQL error keeps only plain data in its frames, since an
// error leaves the function by longjmp.
#ifndef DARI_PG_H
#define DARI_PG_H

#ifndef PGDLLEXPORT
#define PGDLLEXPORT __attribute__((visibility("default")))
#endif

extern "C" {
#include "postgres.h"

#include "access/htup_details.h"
#include "access/xact.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/datum.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/resowner.h"
#include "utils/snapmgr.h"
#include "utils/timestamp.h"
#include "datatype/timestamp.h"
}

#endif
