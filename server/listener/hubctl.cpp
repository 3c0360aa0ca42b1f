// hubctl: the listener as a foreground daemon under the service shell. The main thread waits for
// a stop (SIGTERM, the service's stop call or the shutdown command); the worker runs the
// start-up and the accept loop; the child-program watcher handles the servers' ends.
//
//   hubctl [service|#] [home|#]
//
// The administrator's password never comes from the command line: it is a start argument that
// the service shell hands over a socket, or the file etc/gvb_dba.password (mode 0600).
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "listener/listener.h"
#include "os/os_eventlog.h"
#include "os/os_service.h"
#include "system/envfile.h"
#include "system/gvs_service.h"

namespace {

struct start_arguments {
  std::string service, home, password;
};

std::atomic<bool> g_start_failed{false};

bool given(const char* text) { return text != nullptr && text[0] != '\0' && std::strcmp(text, "#") != 0; }

// What each of the listener's events is about, as a reader of the error file meets it.
const char* event_words(int event_id) {
  switch (event_id) {
    case LISTENER_EVENT_RUNNING: return "the listener runs";
    case LISTENER_EVENT_STOPPED: return "the listener stopped";
    case LISTENER_EVENT_NO_PASSWORD: return "the administrator's password is not registered";
    case LISTENER_EVENT_START_FAILED: return "the listener's start failed";
    default: return nullptr;
  }
}

const char* event_type_words(int type) {
  switch (type) {
    case GVS_EVENT_ERROR: return "error";
    case GVS_EVENT_WARNING: return "warning";
    default: return "information";
  }
}

// Every event-log record is also copied to the error file, so that a host without a system-log
// daemon keeps them: what it is about in words, its number and kind beside, then its texts.
void copy_event(void*, const char* source, int type, int event_id, int count, const char* const* strings) {
  const char* words = event_words(event_id);
  std::fprintf(stderr, "%s: %s%sevent %d, %s%s", source, words ? words : "", words ? " (" : "", event_id,
               event_type_words(type), words ? ")" : "");
  for (int i = 0; i < count; ++i) std::fprintf(stderr, "%s%s", i == 0 ? ": " : ", ", strings[i] ? strings[i] : "");
  std::fputc('\n', stderr);
}

void fail_start() {
  g_start_failed = true;
  OS_service_report(OS_SERVICE_STOP_PENDING);
  OS_service_request_stop();
}

// The worker: the start-up, then the accept loop until a stop.
void listener_service_thread(start_arguments args) {
  const char* service = args.service.c_str();
  char value[GVS_KEY_VALUE_SIZE] = {};
  std::string home = args.home;
  if (home.empty() && GVS_GetKeyValue(service, "GVBHOME", value) == 0 && value[0] != '\0') home = value;
  if (home.empty() && given(std::getenv("GVBHOME"))) home = std::getenv("GVBHOME");
  if (home.empty()) {
    std::fputs("GVBHOME variable is not set\n", stderr);
    GVS_LogEvent(GVS_EVENT_ERROR, LISTENER_EVENT_START_FAILED, service, service, "GVBHOME variable is not set",
                 nullptr);
    fail_start();
    return;
  }
  if (args.password.empty() && read_admin_password_file(home.c_str()).empty()) {
    std::fputs("GVB_DBA_PASSWORD not registered\n", stderr);
    GVS_LogEvent(GVS_EVENT_ERROR, LISTENER_EVENT_NO_PASSWORD, service, nullptr, nullptr, nullptr);
    fail_start();
    return;
  }
  std::string words[4] = {LISTENER_PROGRAM, home, args.password, args.service};
  char* argv[5] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
  const int rc = listener_main(4, argv);
  if (rc != 0) {
    // Every refused start says what happened: the step that failed, with the refusal's own text
    // where it has one.
    GVS_LogEvent(GVS_EVENT_ERROR, LISTENER_EVENT_START_FAILED, service, service, listener().start_failure.c_str(),
                 nullptr);
    fail_start();
    return;
  }
  accept_loop();
}

// The service name: the first argument, else the one the service shell was started with, else
// the name the home's etc/services.gvb lists, else the default.
std::string service_name(const char* argument, const std::string& home) {
  if (given(argument)) return argument;
  if (given(std::getenv(OS_SERVICE_NAME_ENV))) return std::getenv(OS_SERVICE_NAME_ENV);
  char name[ETC_SERVICE_NAME_SIZE] = {};
  const char* where = !home.empty() ? home.c_str() : std::getenv("GVBHOME");
  if (where != nullptr && Etc_service_get(where, name) == 0) return name;
  return LISTENER_DEFAULT_SERVICE;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  start_arguments args;
  if (argc > 2 && given(argv[2])) args.home = argv[2];
  args.service = service_name(argc > 1 ? argv[1] : nullptr, args.home);
  int start_argc = 0;
  char** start_argv = nullptr;
  if (OS_service_begin(args.service.c_str(), &start_argc, &start_argv) != 0) {
    std::fprintf(stderr, "%s: the service %s cannot begin\n", LISTENER_PROGRAM, args.service.c_str());
    return 1;
  }
  // Start arguments of the service shell: the home directory ("#" for none) and the
  // administrator's password in its scrambled form.
  if (start_argv != nullptr) {
    if (start_argc > 0 && given(start_argv[0])) args.home = start_argv[0];
    if (start_argc > 1 && given(start_argv[1])) args.password = start_argv[1];
  }
  OS_event_set_observer(copy_event, nullptr);
  listener_state& l = listener();
  std::thread worker(listener_service_thread, args);
  OS_service_wait_for_stop(-1);
  if (l.running && !g_start_failed && !l.stop_by_command) log_message("********** RIZEZ Stopping on SIGTERM **********\n");
  OS_service_report(OS_SERVICE_STOP_PENDING);
  l.stopping = true;
  if (l.wake[1] >= 0) (void)!write(l.wake[1], "x", 1);
  worker.join();
  if (l.running) stop_listener();
  OS_service_end();
  GVS_LogEvent(GVS_EVENT_INFORMATION, LISTENER_EVENT_STOPPED, args.service.c_str(), args.service.c_str(), nullptr,
               nullptr);
  return g_start_failed ? 1 : 0;
}
