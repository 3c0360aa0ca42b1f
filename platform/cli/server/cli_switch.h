// The owner switch of the administrator's maintenance as the backend's other modules of the
// system see it: the owner it has switched to, published by the CLI's server side through a
// rendezvous variable (C code alone reaches it; no setting or statement can change it); the
// check at the entry of the system's routines, which inside the switch answer only the switch's
// own statements; and the statement text a module of the system runs through SPI on its own
// behalf, which the switch lets through where it refuses text made at run time.
#ifndef CLI_SWITCH_H
#define CLI_SWITCH_H

#include "dari/dari_pg.h"

namespace gvbclisrv {

constexpr const char* kSwitchedOwnerVariable = "gvbclisrv.switched_owner";
constexpr const char* kSystemTextVariable = "gvbclisrv.system_text";
constexpr const char* kRoutineCheckVariable = "gvbclisrv.routine_check";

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

// What the CLI's server side publishes for the entry of the system's routines.
struct RoutineCheck {
  void (*check)(const char* routine, FunctionCallInfo call);
};

// At the entry of a routine of the system that acts on objects (ids, stamps, the catalogue's
// procedures, the registrations): inside the switch, a call that is not the switch's own
// statement's (the owner's function or trigger, a check, a default, a condition: whosever code
// it is) is refused and holds the table back, so that nothing acts as the owner through the
// routine. The id columns' guard passes where its table's own check calls it (`call`). The
// refusal names the routine, or the system's PL/pgSQL routine that asked (calling_role). Outside
// the switch it does nothing.
inline void check_routine_call(const char* routine, FunctionCallInfo call = nullptr) {
  if (!OidIsValid(published_switched_owner())) return;
  const auto* published = static_cast<const RoutineCheck*>(*find_rendezvous_variable(kRoutineCheckVariable));
  if (published) published->check(routine, call);
}

// While it lives, the text (a fixed statement of a module of the system, run through SPI on
// the module's own behalf) counts as the system's, not as text made at run time: the switch
// lets it be parsed. The text is known by its address: the very pointer handed to SPI, of
// static storage (an error that ends the statement may leave it marked).
class SystemText {
 public:
  explicit SystemText(const char* text)
      : variable_(find_rendezvous_variable(kSystemTextVariable)), outer_(*variable_) {
    *variable_ = const_cast<char*>(text);
  }
  ~SystemText() { *variable_ = outer_; }
  SystemText(const SystemText&) = delete;
  SystemText& operator=(const SystemText&) = delete;

 private:
  void** variable_;
  void* outer_;
};

// The system text being run now, or null.
inline const char* published_system_text() {
  return static_cast<const char*>(*find_rendezvous_variable(kSystemTextVariable));
}

}  // namespace gvbclisrv

#endif
