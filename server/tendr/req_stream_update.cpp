// The handlers of the stream update, delete and row-operation requests: every argument read
// before the one answer, the read-only check, the stream looked up and its errors cleared.
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "svrsys/db_dbms.h"
#include "tendr/req_answers.h"
#include "tendr/req_arrays.h"
#include "tendr/req_stream_names.h"
#include "tendr/stream_update.h"
#include "tendr/tendr_requests.h"

namespace {

// A count and that many ids, kept as they arrive: a negative count -66; a broken read -10.
int read_id_array(chanlsys* ch, std::vector<int32_t>& ids) {
  int32_t count = 0;
  if (CH_read_long(ch, &count) != 0) return GVB_NET_FAILURE;
  return read_arriving_ids(ch, count, &ids);
}

// After the arguments: the read-only code on a read-only connection, else the stream (its
// errors cleared) or -107.
int writable_stream(server_handle* s, int32_t id, server_stream** st) {
  if (s->readonly) return s->readonly_code;
  const int rc = stream_find(id, s, st);
  if (rc == 0) stream_error_clear(*st);
  return rc;
}

}  // namespace

int delete_row_request(server_handle* s) {
  int32_t id = 0, row_id = 0;
  char table[REQ_NAME_SIZE];
  if (CH_read_long(s->channel, &id) != 0 || CH_read_string(s->channel, table, sizeof table) != 0 ||
      CH_read_long(s->channel, &row_id) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  server_stream* st = nullptr;
  if (const int rc = writable_stream(s, id, &st); rc != 0) return answer_status(s, rc);
  return answer_status(s, delete_row(st, table, row_id));
}

// StreamCopyStateRows, StreamRestoreRows, StreamDeleteByIds and the two equivalence requests:
// the stream, a table, listed row ids and (equivalence) an option. The equivalence requests
// change versioned rows as the others do, so a read-only connection is refused them too.
int stream_rows_request(server_handle* s) {
  const int code = s->request_code;
  const bool with_option = code == CH_CMD_StreamEquivalenceRows || code == CH_CMD_StreamUnequivalenceRows;
  int32_t id = 0;
  int16_t option = 0;
  char table[REQ_NAME_SIZE];
  std::vector<int32_t> ids;
  if (CH_read_long(s->channel, &id) != 0 || CH_read_string(s->channel, table, sizeof table) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  const int read = read_id_array(s->channel, ids);
  if (read == GVB_NET_FAILURE || (with_option && CH_read_short(s->channel, &option) != 0))
    return answer_status(s, GVB_NET_FAILURE);
  if (read != 0) return answer_status(s, read);
  server_stream* st = nullptr;
  if (const int rc = writable_stream(s, id, &st); rc != 0) return answer_status(s, rc);
  const auto count = static_cast<int32_t>(ids.size());
  switch (code) {
    case CH_CMD_StreamCopyStateRows: return answer_status(s, stream_copy_state_rows(st, table, ids.data(), count));
    case CH_CMD_StreamRestoreRows: return answer_status(s, stream_restore_rows(st, table, ids.data(), count));
    case CH_CMD_StreamDeleteByIds: return answer_status(s, stream_delete_by_ids(st, table, ids.data(), count));
    case CH_CMD_StreamEquivalenceRows:
      return answer_status(s, stream_equivalence_rows(st, table, ids.data(), count, option));
    default: return answer_status(s, stream_unequivalence_rows(st, table, ids.data(), count, option));
  }
}

int stream_delete_where_request(server_handle* s) {
  int32_t id = 0;
  char table[REQ_NAME_SIZE];
  char* where = nullptr;
  if (CH_read_long(s->channel, &id) != 0 || CH_read_string(s->channel, table, sizeof table) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  const int read = CH_read_dynamic_string(s->channel, &where);
  std::unique_ptr<char, decltype(&std::free)> owned(where, &std::free);
  if (read != 0) return answer_status(s, read == GVB_READ_NO_MEMORY ? GVB_SERVER_NO_MEMORY : GVB_NET_FAILURE);
  server_stream* st = nullptr;
  if (const int rc = writable_stream(s, id, &st); rc != 0) return answer_status(s, rc);
  return answer_status(s, stream_delete_where(st, table, where));
}

// The database has no dimension table to keep: the update succeeds on a writable stream.
int update_sdo_dim_table_request(server_handle* s) {
  int32_t id = 0;
  char* text = nullptr;
  if (CH_read_long(s->channel, &id) != 0) return answer_status(s, GVB_NET_FAILURE);
  const int read = CH_read_dynamic_string(s->channel, &text);
  std::free(text);
  if (read != 0) return answer_status(s, read == GVB_READ_NO_MEMORY ? GVB_SERVER_NO_MEMORY : GVB_NET_FAILURE);
  server_stream* st = nullptr;
  if (const int rc = writable_stream(s, id, &st); rc != 0) return answer_status(s, rc);
  return answer_status(s, DB_update_sdodim_table());
}

namespace {

// The names of a request with one more empty slot of 32 bytes, which the set-up fills with the
// table's row-id column.
int add_row_id_slot(ColumnNames& columns) {
  char* slot = static_cast<char*>(std::calloc(1, 32));
  if (!slot) return GVB_SERVER_NO_MEMORY;
  columns.names.push_back(slot);
  return 0;
}

int16_t name_count(const ColumnNames& columns) { return static_cast<int16_t>(columns.names.size()); }

// The answer of an update set-up: the status, then on success the column answer in its form.
int answer_setup(server_handle* s, server_stream* st, int status, int form) {
  send_status(s->channel, status);
  if (status == 0 && stream_write_column_info(s->channel, st, form) != 0) return GVB_NET_FAILURE;
  return status;
}

// The feature-id counters of the stream's layers after a successful set-up.
int with_fid_starts(server_handle* s, server_stream* st, int status) {
  return status == 0 ? stream_set_fid_starts(s, st) : status;
}

}  // namespace

int update_table_request(server_handle* s) {
  int32_t id = 0;
  char *table = nullptr, *where = nullptr;
  ColumnNames columns;
  if (CH_read_long(s->channel, &id) != 0) return answer_status(s, GVB_NET_FAILURE);
  const int table_read = CH_read_dynamic_string(s->channel, &table);
  std::unique_ptr<char, decltype(&std::free)> owned_table(table, &std::free);
  if (table_read != 0 && table_read != GVB_READ_NO_MEMORY) return answer_status(s, GVB_NET_FAILURE);
  const int names_read = columns.read(s->channel);
  if (names_read == GVB_NET_FAILURE) return answer_status(s, GVB_NET_FAILURE);
  const int where_read = CH_read_dynamic_string(s->channel, &where);
  std::unique_ptr<char, decltype(&std::free)> owned_where(where, &std::free);
  if (where_read != 0 && where_read != GVB_READ_NO_MEMORY) return answer_status(s, GVB_NET_FAILURE);
  if (table_read != 0 || where_read != 0) return answer_status(s, GVB_SERVER_NO_MEMORY);
  if (names_read != 0) return answer_status(s, names_read);
  server_stream* st = nullptr;
  if (const int rc = writable_stream(s, id, &st); rc != 0) return answer_status(s, rc);
  const int rc = with_fid_starts(s, st, set_update_table(st, table ? table : "", name_count(columns),
                                                         columns.names.data(), where));
  st->server_prepared = 1;
  return answer_setup(s, st, rc, STREAM_COLUMNS);
}

// ExecuteUpdateTable and ExecuteUpdateRow: the row exchange, then (direct) the status; a row
// that could not be read was answered already.
int execute_update_request(server_handle* s) {
  int32_t id = 0;
  if (CH_read_long(s->channel, &id) != 0) return answer_status(s, GVB_NET_FAILURE);
  server_stream* st = nullptr;
  if (const int rc = stream_find(id, s, &st); rc != 0) return answer_status(s, rc);
  if (s->request_code == CH_CMD_ExecuteUpdateRow && st->write_mode == STREAM_WRITE_BUFFERED)
    return execute_buffered_update(s->channel, st, 0);
  const int rc = s->request_code == CH_CMD_ExecuteUpdateRow ? execute_update_row(s->channel, st)
                                                            : execute_update_table(s->channel, st);
  if (rc != GVB_NET_FAILURE) send_status(s->channel, rc);
  return rc;
}

int set_row_request(server_handle* s) {
  int32_t id = 0, row_id = 0;
  char table[REQ_NAME_SIZE];
  ColumnNames columns;
  if (CH_read_long(s->channel, &id) != 0 || CH_read_string(s->channel, table, sizeof table) != 0 ||
      CH_read_long(s->channel, &row_id) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  if (const int read = columns.read(s->channel); read != 0) return answer_status(s, read);
  server_stream* st = nullptr;
  if (const int rc = writable_stream(s, id, &st); rc != 0) return answer_status(s, rc);
  const int rc = with_fid_starts(s, st, set_row(st, table, row_id, name_count(columns), columns.names.data()));
  return answer_setup(s, st, rc, STREAM_WRITE_COLUMNS);
}

// UpdateRow and UpdateOrdered (which names its rows first).
int update_row_request(server_handle* s) {
  const bool ordered = s->request_code == CH_CMD_UpdateOrdered;
  int32_t id = 0;
  char table[REQ_NAME_SIZE];
  std::vector<int32_t> ids;
  ColumnNames columns;
  if (CH_read_long(s->channel, &id) != 0 || CH_read_string(s->channel, table, sizeof table) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  const int ids_read = ordered ? read_id_array(s->channel, ids) : 0;
  if (ids_read == GVB_NET_FAILURE) return answer_status(s, GVB_NET_FAILURE);
  int read = columns.read(s->channel);
  if (read == GVB_NET_FAILURE) return answer_status(s, GVB_NET_FAILURE);
  if (read == 0) read = ids_read;
  if (read == 0) read = add_row_id_slot(columns);
  if (read != 0) return answer_status(s, read);
  server_stream* st = nullptr;
  if (const int rc = writable_stream(s, id, &st); rc != 0) return answer_status(s, rc);
  const int rc = ordered ? update_ordered(st, table, ids.data(), static_cast<int32_t>(ids.size()), name_count(columns),
                                          columns.names.data())
                         : update_row(st, table, name_count(columns), columns.names.data());
  return answer_setup(s, st, with_fid_starts(s, st, rc), ordered ? STREAM_COLUMNS : STREAM_WRITE_COLUMNS);
}
