// The machine's event log, over syslog: a record is one syslog message with the source's name
// as its identity, the event id and its insertion strings.
#ifndef OS_EVENTLOG_H
#define OS_EVENTLOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Record types. */
#define OS_EVENT_ERROR 1
#define OS_EVENT_WARNING 2
#define OS_EVENT_INFORMATION 4

typedef struct os_event_source os_event_source;

/* Opens a source for writing records: null when the name is null or empty or memory runs out. */
os_event_source* OS_event_source_open(const char* name);
/* Closes a source; null is ignored. */
void OS_event_source_close(os_event_source* source);
/* Writes one record with count insertion strings: non-zero when it was written. */
int OS_event_report(os_event_source* source, int type, int event_id, int count, const char* const* strings);

/* Every written record is also handed to the observer while one is set (null: none). */
typedef void (*os_event_observer)(void* context, const char* source, int type, int event_id, int count,
                                  const char* const* strings);
void OS_event_set_observer(os_event_observer observer, void* context);

#ifdef __cplusplus
}
#endif

#endif
