// The owner switch of the administrator's maintenance as the backend's other modules of the
// system see it: the owner it has switched to, published by the CLI's server side through a
// rendezvous variable (C code alone reaches it; no setting or statement can change it); and the
// statement text a module of the system runs through SPI on its own behalf, which the switch
// lets through where it refuses text made at run time.
#ifndef CLI_SWITCH_H
#define CLI_SWITCH_H

#include "dari/dari_pg.h"

namespace gvbclisrv {

constexpr const char* kSwitchedOwnerVariable = "gvbclisrv.switched_owner";
constexpr const char* kSystemTextVariable = "gvbclisrv.system_text";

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
