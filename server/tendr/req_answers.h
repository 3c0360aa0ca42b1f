// Answers that several request families share: a status alone, and a list answer (status; after
// 0 the count and, when above 0, the records through the channel's list writer).
#ifndef GVB_TENDR_REQ_ANSWERS_H
#define GVB_TENDR_REQ_ANSWERS_H

#include <cstdlib>

#include "system/ch_records.h"
#include "tendr/tendr_server.h"

/* Table names arrive as bounded strings. */
#define REQ_NAME_SIZE 1024

inline int answer_status(server_handle* s, int status) {
  send_status(s->channel, status);
  return status;
}

template <typename T>
int answer_list(server_handle* s, int status, int32_t count, const T* items,
                int (*write)(chanlsys*, const T*, int32_t)) {
  send_status(s->channel, status);
  if (status != 0) return status;
  if (CH_write_long(s->channel, count) != 0) return GVB_NET_FAILURE;
  if (count > 0 && write(s->channel, items, count) != 0) return GVB_NET_FAILURE;
  return 0;
}

// A list answer of one malloc'd block of records, freed once it was sent.
template <typename T>
int answer_list_and_free(server_handle* s, int status, int32_t count, T* items,
                         int (*write)(chanlsys*, const T*, int32_t)) {
  const int result = answer_list(s, status, count, static_cast<const T*>(items), write);
  std::free(items);
  return result;
}

// Reads strings into the buffers, in order: false when one cannot be read.
template <typename... Buffers>
bool read_names(server_handle* s, Buffers&... buffers) {
  return ((CH_read_string(s->channel, buffers, sizeof buffers) == 0) && ...);
}

#endif
