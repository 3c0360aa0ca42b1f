// The bound on the ids a user other than a table's owner holds drawn and neither stored nor given
// back, kept for each database, role and source of ids in the cluster's shared memory by the
// module gvbidsbound, which the cluster preloads (shared_preload_libraries): no rollback, session
// or reconnection undoes it. The module publishes its calls through a rendezvous variable; the
// id routines (cli_ids.cpp) find none where the cluster did not preload it.
#ifndef CLI_IDS_BOUND_H
#define CLI_IDS_BOUND_H

#include "dari/dari_pg.h"

namespace gvbclisrv {

// Whose count: a role's ids of one source (kind and object) in one database.
struct IdsHolder {
  Oid database;
  Oid role;
  int32 kind;
  int32 object;
};

struct IdsBoundCalls {
  int version;
  // Adds `wanted` to the holder's count unless that passes `most`: true when added. The count
  // first lets go what `a_day` ids a day let go since it last changed; *held is the count then.
  bool (*take)(const IdsHolder* holder, int64 wanted, int64 most, int64 a_day, int64* held);
  // Takes `ids` off the holder's count (ids his committed rows stored, or that went back).
  void (*settle)(const IdsHolder* holder, int64 ids, int64 a_day);
};

constexpr const char* kIdsBoundVariable = "gvbcli ids bound";
constexpr int kIdsBoundVersion = 1;

}  // namespace gvbclisrv

#endif
