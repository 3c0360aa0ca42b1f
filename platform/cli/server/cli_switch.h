// The owner switch of the administrator's maintenance as the backend's other modules of the
// system see it: the owner it has switched to, published by the CLI's server side through a
// rendezvous variable (C code alone reaches it; no setting or statement can change it).
#ifndef CLI_SWITCH_H
#define CLI_SWITCH_H

extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "miscadmin.h"
}

namespace gvbclisrv {

constexpr const char* kSwitchedOwnerVariable = "gvbclisrv.switched_owner";

// The owner the switch in force runs as, or InvalidOid outside it (or before the CLI's server
// side was loaded into the backend, which no switch can precede).
inline Oid published_switched_owner() {
  void** variable = find_rendezvous_variable(kSwitchedOwnerVariable);
  return *variable ? *static_cast<const Oid*>(*variable) : InvalidOid;
}

// Who calls: inside the switch the tables' owner, never the administrator whose session it is;
// else the session's user.
inline Oid published_calling_role() {
  const Oid owner = published_switched_owner();
  return OidIsValid(owner) ? owner : GetSessionUserId();
}

}  // namespace gvbclisrv

#endif
