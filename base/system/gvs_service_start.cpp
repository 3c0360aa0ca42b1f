/*
 * Starts a named service and waits until it has settled. The text is scrambled into a local buffer
 * first, so one that cannot be passed on is refused before the service manager is asked anything.
 * The service is then opened, queried, started and polled every 10 ms until it runs, stops or a
 * query fails.
 */
#include "system/gvs_service.h"

#include "system/gvb_status.h"
#include "system/gvs_scramble.h"
#include "os/os_service.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr size_t kScrambledSize = 128;

}  // namespace

extern "C" int GVS_start_service(const char* machine, const char* name, const char* data, const char* text) {
  // The scrambled text is L + 10 bytes and its zero: a longer text would not fit the buffer.
  const char* plain = text != nullptr ? text : "";
  // The longest text that passes has 117 characters, as 117 + 11 = 128; one of 118 is refused.
  if (std::strlen(plain) + 11 > kScrambledSize) return GVB_INVALID_PARAM_VALUE;
  char scrambled[kScrambledSize];
  const int length = GVS_string_mem2net(plain, scrambled);
  if (length < 0) return length;
  scrambled[length] = '\0';
  const char* const arguments[] = {data != nullptr ? data : "#", scrambled};

  if (const int error = OS_service_open(machine, name)) return error;
  int state = 0;
  if (const int error = OS_service_query(machine, name, &state)) return error;
  // A service that already runs gets a status of its own, not 0.
  if (state == OS_SERVICE_RUNNING) return GVB_SERVICE_RUNNING;
  if (const int error = OS_service_start(machine, name, 2, arguments)) return error;
  for (;;) {
    if (const int error = OS_service_query(machine, name, &state)) return error;
    if (state == OS_SERVICE_RUNNING) {
      GVS_LogEvent(GVS_EVENT_INFORMATION, GVS_EVENT_SERVICE_STARTED, name, name, nullptr, nullptr);
      return 0;
    }
    if (state == OS_SERVICE_STOPPED) {
      std::fprintf(stderr, "%s service failed during initialization.\n", name);
      std::fprintf(stderr, "Please check event log or error log files.\n");
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
