/*
 * Creates, deletes, queries and stops an instance's service and keeps the event-log source under
 * which its events are recorded. Work on a service starts by opening the service manager, then
 * calls the OS_service layer and, after a change, writes an event through GVS_LogEvent. Creating a
 * service also registers its event source, and deleting it removes that source with
 * reg_delete_key_tree. The event handle is shared by the whole process, so the source of the first
 * logged event serves the later ones.
 */
#include "system/gvs_service.h"

#include "system/gvb_status.h"
#include "os/os_eventlog.h"
#include "os/os_registry.h"
#include "os/os_service.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

os_event_source* g_event_source = nullptr;  // registered on first use, kept for the process

// The service manager stands for the store's service key; it opens when that key can be made.
bool open_service_manager() { return OS_reg_create_key(OS_SERVICE_KEY) == 0; }

void print_manager_failure() {
  std::fprintf(stderr, "error opening SCManager. You must have administrator\n");
  std::fprintf(stderr, "privileges to perform this operation\n");
}

// The name serves twice, as the event source and as the single text of the record, so GVS_LogEvent
// counts one text.
void log_service_event(int event_id, const char* name) {
  GVS_LogEvent(GVS_EVENT_INFORMATION, event_id, name, name, nullptr, nullptr);
}

}  // namespace

extern "C" {

int GVS_RegisterEventLog(const char* source, const char* message_file) {
  if (source == nullptr || *source == '\0' || message_file == nullptr) return GVB_INVALID_POINTER;
  const std::string key = std::string(GVS_EVENTLOG_KEY) + "\\" + source;
  if (const int error = OS_reg_create_key(key.c_str())) {
    std::fprintf(stderr, "Error opening/creating %s key (%d)\n", key.c_str(), error);
    return -1;
  }
  // The value is a bit mask of the event types: 1 + 2 + 4 = 7.
  const uint32_t types = 7;  // error, warning and information
  if (const int error = OS_reg_set_value(key.c_str(), "TypesSupported", OS_REG_DWORD, &types, sizeof types)) {
    std::fprintf(stderr, "Error setting TypesSupported value (%d)\n", error);
    return -1;
  }
  // The length counts the terminator, so the stored path reads back as a complete string. The
  // expandable type lets the path hold environment variables.
  if (const int error = OS_reg_set_value(key.c_str(), "EventMessageFile", OS_REG_EXPAND_SZ, message_file,
                                         std::strlen(message_file) + 1)) {
    std::fprintf(stderr, "Error setting EventMessageFile value (%d)\n", error);
    return -1;
  }
  return 0;
}

int GVS_UnRegisterEventLog(const char* source) {
  if (OS_reg_open_key(GVS_EVENTLOG_KEY) != 0) {
    std::fprintf(stderr, "Error opening eventlog key\n");
    return -1;
  }
  // An empty or null source is refused inside reg_delete_key_tree, which keeps the Application key
  // and the other sources under it intact.
  return reg_delete_key_tree(GVS_EVENTLOG_KEY, source);
}

int GVS_LogEvent(int type, int event_id, const char* source, const char* text1, const char* text2,
                 const char* text3) {
  // A failed open leaves the pointer null, so the next call tries again with its own source; after
  // a success the source argument is ignored.
  if (g_event_source == nullptr) g_event_source = OS_event_source_open(source);
  if (g_event_source == nullptr) return 0;
  const char* const texts[] = {text1, text2, text3};
  const int count = (text1 != nullptr) + (text2 != nullptr) + (text3 != nullptr);
  return OS_event_report(g_event_source, type, event_id, count, texts);
}

int GVS_CreateService(const char* name, const char* display_name, const char* program, const char* dependencies,
                      const char* account, const char* password) {
  // The shell runs the program as the user who starts it: the account's password is neither
  // needed nor kept anywhere.
  (void)password;
  std::string full_account;
  // An account without a domain is taken as a local one: "gvb" becomes ".\gvb", while "DOM\gvb"
  // stays as given. A null account is passed on as null below, not as an empty string.
  if (account != nullptr) full_account = std::strchr(account, '\\') != nullptr ? account : std::string(".\\") + account;
  if (!open_service_manager()) {
    print_manager_failure();
    return OS_SVC_ACCESS_DENIED;
  }
  if (const int error = OS_service_create(name, display_name, program, dependencies,
                                          account != nullptr ? full_account.c_str() : nullptr))
    return error;
  // The program itself is registered as the message file. This comes before the event is logged,
  // so that the source is known by then; when it fails the result is -1 although the service
  // already exists.
  if (GVS_RegisterEventLog(name, program) != 0) return -1;
  log_service_event(GVS_EVENT_SERVICE_CREATED, name);
  return 0;
}

int GVS_DeleteService(const char* name) {
  if (!open_service_manager()) {
    print_manager_failure();
    return OS_SVC_ACCESS_DENIED;
  }
  // A service that cannot be opened ends the call with the manager's error code, before any event
  // is written.
  if (const int error = OS_service_open(nullptr, name)) return error;
  const int error = OS_service_delete(name);
  if (error == 0) {
    // The event is logged while its source is still registered. The result then comes from the
    // removal of the source, so -1 can be returned for a service that is already deleted.
    log_service_event(GVS_EVENT_SERVICE_DELETED, name);
    return GVS_UnRegisterEventLog(name);
  }
  log_service_event(GVS_EVENT_SERVICE_DELETE_FAILED, name);
  std::fprintf(stderr, "error opening SCManager\n");
  return error;
}

int GVS_QueryServiceStatus(const char* name, char* text) {
  if (text == nullptr || !open_service_manager()) return -1;
  int state = 0;
  if (OS_service_query(nullptr, name, &state) != 0) return -1;
  const char* state_name = nullptr;
  switch (state) {
    case OS_SERVICE_STOPPED: state_name = "SERVICE_STOPPED"; break;
    case OS_SERVICE_START_PENDING: state_name = "SERVICE_START_PENDING"; break;
    case OS_SERVICE_STOP_PENDING: state_name = "SERVICE_STOP_PENDING"; break;
    case OS_SERVICE_RUNNING: state_name = "SERVICE_RUNNING"; break;
    case OS_SERVICE_CONTINUE_PENDING: state_name = "SERVICE_CONTINUE_PENDING"; break;
    case OS_SERVICE_PAUSED: state_name = "SERVICE_PAUSED"; break;
    default: break;
  }
  // The longest name, SERVICE_CONTINUE_PENDING, takes 25 bytes with its terminator and fits the 32
  // the caller provides.
  if (state_name != nullptr) std::strcpy(text, state_name);
  return 0;
}

int GVS_stop_service(const char* name) {
  if (name == nullptr) return GVB_INVALID_POINTER;
  if (!open_service_manager()) return -1;
  int state = 0;
  if (OS_service_query(nullptr, name, &state) != 0) return -1;
  // A stopped service counts as a failure here; in any other state, pending ones included, the
  // request goes to OS_service_stop, which decides.
  if (state == OS_SERVICE_STOPPED) {
    std::fprintf(stderr, "GVB service %s is already stopped\n", name);
    return -1;
  }
  if (const int error = OS_service_stop(name)) {
    std::fprintf(stderr, "Couldn't stop %s service(%d)\n", name, error);
    return -1;
  }
  // The event records that the stop was accepted. The state is not queried again, so a caller who
  // needs the service to be down should check with GVS_QueryServiceStatus.
  log_service_event(GVS_EVENT_SERVICE_STOP_ACCEPTED, name);
  return 0;
}

}  // extern "C"
