/*
 * Turns event records into syslog messages and passes each one to an optional observer. An opened
 * source carries only its name, which prefixes the text of its records. One process-wide observer
 * and its context are shared by all sources under a lock.
 */
#include "os/os_eventlog.h"

#include <mutex>
#include <new>
#include <string>
#include <syslog.h>

struct os_event_source {
  std::string name;
};

namespace {

std::mutex g_observer_lock;
os_event_observer g_observer = nullptr;
void* g_observer_context = nullptr;

int priority_of(int type) {
  switch (type) {
    case OS_EVENT_ERROR: return LOG_ERR;
    case OS_EVENT_WARNING: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

}  // namespace

extern "C" {

os_event_source* OS_event_source_open(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  return new (std::nothrow) os_event_source{name};
}

void OS_event_source_close(os_event_source* source) { delete source; }

int OS_event_report(os_event_source* source, int type, int event_id, int count, const char* const* strings) {
  if (source == nullptr || count < 0 || (count > 0 && strings == nullptr)) return 0;
  // Source "db", event 7 and strings "a", "b" give "db: event 7: a, b".
  std::string text = source->name + ": event " + std::to_string(event_id);
  for (int i = 0; i < count; ++i) {
    text += i == 0 ? ": " : ", ";
    text += strings[i] != nullptr ? strings[i] : "";
  }
  // The text goes as an argument, never as the format: insertion strings are outside input.
  syslog(LOG_USER | priority_of(type), "%s", text.c_str());
  // The lock is held during the callback, so an observer must not report events or change the
  // observer itself: the mutex is not recursive.
  std::lock_guard lock(g_observer_lock);
  if (g_observer != nullptr) g_observer(g_observer_context, source->name.c_str(), type, event_id, count, strings);
  return 1;
}

void OS_event_set_observer(os_event_observer observer, void* context) {
  std::lock_guard lock(g_observer_lock);
  g_observer = observer;
  g_observer_context = context;
}

}  // extern "C"
