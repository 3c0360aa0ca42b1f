// Version and state requests.
#include <cstdlib>

#include "system/ch_records.h"
#include "tendr/obj_states.h"
#include "tendr/req_answers.h"
#include "tendr/tendr_requests.h"

namespace {

constexpr int kVersionNameSize = 128;  // owner, ".", name

int answer(server_handle* s, int status) { return answer_status(s, status); }

int read_failed(server_handle* s) { return answer(s, GVB_NET_FAILURE); }

// The status, then the results only after 0.
template <class Write>
int answer_with(server_handle* s, int status, Write&& write) {
  // The status is already sent when write runs, so a failed write can only change the returned
  // value, not what the client was told. The callback is not called after a nonzero status.
  send_status(s->channel, status);
  if (status == 0 && write() != 0) return GVB_NET_FAILURE;
  return status;
}

// A state record after a status of 0; its lineage is freed after the write.
int answer_state(server_handle* s, int status, STATE* state) {
  // The lineage is freed whether or not the record was written, so it must be null or come from
  // malloc. The callers start from a zeroed STATE, which makes a worker that failed early harmless
  // here.
  const int written = answer_with(s, status, [&] { return CH_write_state(s->channel, state); });
  std::free(state->lineage);
  state->lineage = nullptr;
  return written;
}

// Requests named by one version name.
template <int (*Worker)(server_handle*, const char*)>
int by_version_name(server_handle* s) {
  // The worker is a template argument, so each instance is a plain function of the handler type
  // and can stand in the request table without a wrapper.
  char name[kVersionNameSize];
  if (CH_read_string(s->channel, name, sizeof name) != 0) return read_failed(s);
  return answer(s, Worker(s, name));
}

// Requests named by one state id.
template <int (*Worker)(server_handle*, int32_t)>
int by_state_id(server_handle* s) {
  // Fits only workers that take the handle and one id. state_delete takes a third argument, which
  // is why state_delete_checked wraps it.
  int32_t id = 0;
  if (CH_read_long(s->channel, &id) != 0) return read_failed(s);
  return answer(s, Worker(s, id));
}

// Requests named by two state ids.
template <class Worker>
int by_two_state_ids(server_handle* s, Worker worker) {
  // Unlike the two templates above, this takes a callable, so lambdas can capture the handle and
  // name the pair themselves. The second number need not be a state id: state_lock_request passes
  // it as the mode.
  int32_t first = 0, second = 0;
  if (CH_read_long(s->channel, &first) != 0 || CH_read_long(s->channel, &second) != 0) return read_failed(s);
  return answer(s, worker(first, second));
}

int version_alter_request(server_handle* s) {
  VERSION v{};
  if (CH_read_version(s->channel, &v) != 0) return read_failed(s);
  return answer(s, version_alter(s, &v));
}

int version_change_state_request(server_handle* s) {
  VERSION v{};
  int32_t state_id = 0;
  if (CH_read_version(s->channel, &v) != 0 || CH_read_long(s->channel, &state_id) != 0) return read_failed(s);
  return answer(s, version_change_state(s, &v, state_id));
}

int version_create_request(server_handle* s) {
  VERSION v{};
  int16_t option = 0;
  // Both arguments first: a failed read runs no worker.
  if (CH_read_version(s->channel, &v) != 0 || CH_read_short(s->channel, &option) != 0) return read_failed(s);
  // The record that was read is also the one written back, so whatever the worker stores in v
  // reaches the client.
  const int status = version_create(s, &v, option);
  return answer_with(s, status, [&] { return CH_write_version(s->channel, &v); });
}

int version_rename_request(server_handle* s) {
  char old_name[kVersionNameSize], new_name[kVersionNameSize];
  // The old name comes first on the channel, and both names must have arrived before the rename
  // starts.
  if (CH_read_string(s->channel, old_name, sizeof old_name) != 0 ||
      CH_read_string(s->channel, new_name, sizeof new_name) != 0)
    return read_failed(s);
  return answer(s, version_rename(s, old_name, new_name));
}

int version_get_request(server_handle* s) {
  char name[kVersionNameSize];
  if (CH_read_string(s->channel, name, sizeof name) != 0) return read_failed(s);
  VERSION v{};
  const int status = version_get(s, name, &v);
  return answer_with(s, status, [&] { return CH_write_version(s->channel, &v); });
}

int version_get_by_id_request(server_handle* s) {
  int32_t id = 0;
  if (CH_read_long(s->channel, &id) != 0) return read_failed(s);
  VERSION v{};
  const int status = version_get_by_id(s, id, &v);
  return answer_with(s, status, [&] { return CH_write_version(s->channel, &v); });
}

// A list request whose one argument is a where clause (none when it arrives empty).
template <class Record, class Get, class Release>
int where_list_request(server_handle* s, Get get, int (*write)(chanlsys*, const Record*, int32_t), Release release) {
  // get fills the list, write sends it after the status, and release frees it. The callers adapt
  // their workers to these shapes, so the order of reading, answering and freeing is kept in one
  // place.
  char* where = nullptr;
  if (CH_read_dynamic_string(s->channel, &where) != 0) {
    // The pointer is freed after a failed read as well; it starts as null, so this holds even if
    // the reader never set it.
    std::free(where);
    return read_failed(s);
  }
  Record* list = nullptr;
  int32_t count = 0;
  const int status = get(where, &list, &count);
  // The clause is needed only during the lookup, so it goes before the answer is written. The list
  // itself must wait until answer_list is done with it.
  std::free(where);
  const int written = answer_list(s, status, count, list, write);
  release(count, list);
  return written;
}

int version_get_list_request(server_handle* s) {
  // VERSION is named because the lambdas give nothing to deduce it from. version_list_free takes
  // no count, so the last lambda drops it.
  return where_list_request<VERSION>(
      s, [&](const char* where, VERSION** list, int32_t* count) { return version_get_list(s, where, list, count); },
      CH_write_version_list, [](int32_t, VERSION* list) { version_list_free(list); });
}

int version_lock_request(server_handle* s) {
  char name[kVersionNameSize];
  // The mode is a short here, while state_lock_request reads a long; the layouts "S h" and "l l"
  // show the difference.
  int16_t mode = 0;
  if (CH_read_string(s->channel, name, sizeof name) != 0 || CH_read_short(s->channel, &mode) != 0)
    return read_failed(s);
  return answer(s, version_lock(s, name, mode));
}

int version_get_locks_request(server_handle* s) {
  char name[kVersionNameSize];
  if (CH_read_string(s->channel, name, sizeof name) != 0) return read_failed(s);
  GV_VERSION_LOCK* list = nullptr;
  int32_t count = 0;
  const int status = version_get_locks(s, name, &list, &count);
  const int written = answer_list(s, status, count, list, CH_write_gv_version_lock_list);
  // Released after the answer, on success and failure alike, because answer_list writes straight
  // from the list.
  version_lock_list_free(list);
  return written;
}

int state_compress_request(server_handle* s) { return answer(s, state_compress_tree(s)); }

int state_create_request(server_handle* s) {
  int32_t parent = 0;
  STATE state{};
  if (CH_read_long(s->channel, &parent) != 0) return read_failed(s);
  // The result is kept and tested only after the lineage is freed, so a record that arrived in
  // part does not leak it.
  const int read = CH_read_state(s->channel, &state);
  // The lineage that comes with the record is the client's: the worker makes its own.
  std::free(state.lineage);
  // Without this reset the worker would be handed a freed pointer, and answer_state would free it
  // a second time.
  state.lineage = nullptr;
  if (read != 0) return read_failed(s);
  const int status = state_create(s, &state, parent);
  return answer_state(s, status, &state);
}

// A client's delete is checked: owner, children, versions.
int state_delete_checked(server_handle* s, int32_t id) { return state_delete(s, id, 1); }

int state_delete_layer_request(server_handle* s) {
  return by_two_state_ids(s, [&](int32_t a, int32_t b) { return state_delete_layer(s, a, b); });
}

int state_lock_request(server_handle* s) {
  return by_two_state_ids(s, [&](int32_t id, int32_t mode) { return state_lock(s, id, mode); });
}

int state_trim_request(server_handle* s) {
  return by_two_state_ids(s, [&](int32_t upper, int32_t lower) { return state_trim_tree(s, upper, lower, 1); });
}

// Reads its two ids itself because by_two_state_ids answers with a status alone, while a merge
// also sends back the merged state.
int state_merge_request(server_handle* s) {
  int32_t a = 0, b = 0;
  if (CH_read_long(s->channel, &a) != 0 || CH_read_long(s->channel, &b) != 0) return read_failed(s);
  STATE merged{};
  const int status = state_merge(s, a, b, &merged);
  return answer_state(s, status, &merged);
}

int state_get_request(server_handle* s) {
  int32_t id = 0;
  if (CH_read_long(s->channel, &id) != 0) return read_failed(s);
  STATE state{};
  const int status = state_get(s, id, &state);
  return answer_state(s, status, &state);
}

int state_get_list_request(server_handle* s) {
  // state_list_free already takes the count and the list in that order, so unlike the version list
  // it needs no adapter.
  return where_list_request<STATE>(
      s, [&](const char* where, STATE** list, int32_t* count) { return state_get_list(s, where, list, count); },
      CH_write_state_list, state_list_free);
}

// In the layouts "v" is a version record and "t" a state record, next to "l" long, "h" short, "S"
// bounded and "D" dynamic string. "l t" at 108 is the parent id and then the record, the order in
// which state_create_request reads them. An empty layout, as at 107, means that nothing is read.
constexpr request_entry kRequests[] = {
    {99, version_alter_request, "v"},
    {100, version_change_state_request, "v l"},
    {101, version_create_request, "v h"},
    {102, by_version_name<version_delete>, "S"},
    {103, version_rename_request, "S S"},
    {104, version_get_request, "S"},
    {105, version_get_list_request, "D"},
    {106, by_state_id<state_close>, "l"},
    {107, state_compress_request, ""},
    {108, state_create_request, "l t"},
    {109, by_state_id<state_delete_checked>, "l"},
    {110, state_delete_layer_request, "l l"},
    {111, state_lock_request, "l l"},
    {112, state_merge_request, "l l"},
    {113, by_state_id<state_open>, "l"},
    {114, state_trim_request, "l l"},
    {115, by_state_id<state_unlock>, "l"},
    {116, state_get_request, "l"},
    {117, state_get_list_request, "D"},
    {199, version_lock_request, "S h"},
    {200, by_version_name<version_unlock>, "S"},
    {201, version_get_locks_request, "S"},
    {202, version_get_by_id_request, "l"},
};

}  // namespace

std::span<const request_entry> version_requests() { return kRequests; }
