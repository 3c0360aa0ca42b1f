// Administration on a stream: row locking, layer statistics and extents, and the statistics of
// an attribute column over the rows a query description selects; with the statistics answer
// that the connection's call reads too.
#include <cstdlib>
#include <cstring>

#include "core/clnt_stream.h"
#include "core/clnt_stream_admin.h"

namespace gvb_client {

namespace {

// Checks the arguments of administrative requests on a stream, sends the requests over the
// stream's connection and reads the answers into the caller's records. Checks come before sending,
// so a refused argument costs no request and leaves the channel untouched. A request begins with
// the stream's id; its answer begins with a status, and the payload behind it has to be read in
// full and in order, or the next call reads the leftovers. stream_request takes that status
// itself, while attribute statistics go through read_stats_answer, because there a truncated
// result still carries a record.
constexpr int32_t kRowLockBits = 0x1ff;
// The one bit the client keeps for itself: GV_stream_set_rowlocking stores it in the stream's
// rowlocking field once the server has accepted the mask.
constexpr int32_t kRowLockKeep = 0x100;
constexpr int GVS_ROWLOCK_CONFLICT = -241;
constexpr int32_t kStringType = 5;
constexpr int32_t kCountOnly = GV_STATS_COUNT;

// The row-locking mask: 0, -66 for bits outside the set or none of it, -241 for bits that
// exclude each other.
int check_rowlock_mask(int32_t mask) {
  // A mask with one foreign bit fails here even if its other bits are valid, and so does 0.
  if ((mask & ~kRowLockBits) != 0 || (mask & kRowLockBits) == 0) return GVB_INVALID_PARAM_VALUE;
  const auto has = [mask](int32_t bits) { return (mask & bits) != 0; };
  // Some pairs exclude each other only while a third bit is absent: 0x21 (0x1 with 0x20) is a
  // conflict, but 0xa1 passes because 0x80 is set too. 0x9 and 0x41 conflict whatever else is set.
  if ((has(0x1) && has(0x8)) || (has(0x4) && has(0x10)) || (has(0x40) && has(0x1 | 0x8)) ||
      (has(0x1) && has(0x20) && !has(0x40 | 0x80)) || (has(0x8) && has(0x80) && !has(0x20 | 0x40)))
    return GVS_ROWLOCK_CONFLICT;
  // The keep bit qualifies 0x1 or 0x8 and means nothing alone: 0x100 is refused here, 0x101
  // passes.
  if (has(kRowLockKeep) && !has(0x1 | 0x8)) return GVB_INVALID_PARAM_VALUE;
  return 0;
}

// A query description for the stream's requests: its tag, then its construct's tables.
int check_query_info(const GV_QUERYINFO* info) {
  // The construct is read from the description, so the description itself has to pass first.
  if (const int rc = GVS_query_info_ok(info); rc != 0) return rc;
  return check_construct_tables(info->construct);
}

int check_idle(const GV_STREAM* s) {
  // Requests that need this are refused once a statement's columns are defined or it has executed;
  // the two states before that pass.
  return s->state == kStateIdle || s->state == kStateReady ? 0 : GVS_STREAM_IN_PROGRESS;
}

// A request on the stream's connection that begins with the stream's id.
template <typename Write>
int stream_request(GV_STREAM* s, int32_t code, Write write) {
  GV_CONNECTION* c = s->connection;
  // The id goes first and write adds the rest of the request. The status is consumed below, so
  // after a 0 the caller finds the channel at the first byte of the payload.
  const int rc = send_request(c, code, [&] { return CH_write_long(c->channel, s->id) == 0 && write(); });
  return rc != 0 ? rc : read_status(c);
}

// Reads the list of distinct values: count, column type, for strings the longest length, then a
// frequency and a value per entry. The list record comes zeroed from read_stats_answer, so an
// early return leaves it with null entries and a count of 0.
int read_distinct(GV_CONNECTION* c, int32_t max_distinct, GV_DISTINCT_STATS* list) {
  chanlsys* ch = c->channel;
  int32_t count = 0, type = 0;
  if (CH_read_long(ch, &count) != 0 || CH_read_long(ch, &type) != 0) return GVB_NET_FAILURE;
  // More values than were asked for is a channel out of step, not a list to allocate.
  if (max_distinct > 0 && count > max_distinct) return GVB_NET_FAILURE;
  list->column_type = type;
  if (count <= 0) return 0;
  int32_t longest = 0;
  // The longest length is on the channel only for a string column with at least one value, so the
  // read must stay behind the test for an empty list.
  if (type == kStringType && (CH_read_long(ch, &longest) != 0 || longest < 0)) return GVB_NET_FAILURE;
  list->entries = static_cast<GV_DISTINCT_ENTRY*>(std::calloc(count, sizeof(GV_DISTINCT_ENTRY)));
  if (!list->entries) return GVB_CLIENT_NO_MEMORY;
  char* block = nullptr;
  // One block holds the texts, in slots of the longest length plus the terminator: with longest 10
  // a slot is 11 bytes and the third entry's text starts at byte 22.
  const size_t slot = static_cast<size_t>(longest) + 1;
  if (type == kStringType) {
    block = static_cast<char*>(std::calloc(count, slot));
    if (!block) {
      // Entries are given back and nulled, so that the caller's record does not point at values
      // without text storage.
      std::free(list->entries);
      list->entries = nullptr;
      return GVB_CLIENT_NO_MEMORY;
    }
    for (int32_t i = 0; i < count; ++i) list->entries[i].value.text = block + i * slot;
  }
  // The count is set before the values arrive; if the channel fails midway, the entries not yet
  // read are zero from calloc.
  list->count = count;
  for (int32_t i = 0; i < count; ++i) {
    GV_DISTINCT_ENTRY& entry = list->entries[i];
    int rc = CH_read_long(ch, &entry.frequency);
    if (rc == 0 && type == GV_COLUMN_INTEGER) rc = CH_read_long(ch, &entry.value.integer);
    if (rc == 0 && type == GV_COLUMN_DOUBLE) rc = CH_read_lfloat(ch, &entry.value.real);
    if (rc == 0 && type == kStringType) rc = CH_read_string(ch, entry.value.text, static_cast<int32_t>(slot));
    if (rc == 0 && type == GV_COLUMN_DATE) rc = CH_read_date(ch, &entry.value.date);
    if (rc != 0) return GVB_NET_FAILURE;
  }
  return 0;
}

int read_stats(GV_CONNECTION* c, int32_t mask, int32_t max_distinct, GV_TABLE_STATS* stats) {
  // The order of this array is both the order of the mask bits and the order on the channel. Mask
  // 5, bits 0 and 2, reads the minimum and then the maximum; a value not asked for is not sent and
  // stays 0.
  double* const values[] = {&stats->minimum, &stats->average, &stats->maximum, &stats->stddev};
  for (int bit = 0; bit < 4; ++bit)
    if ((mask & (1 << bit)) && CH_read_lfloat(c->channel, values[bit]) != 0) return GVB_NET_FAILURE;
  if ((mask & GV_STATS_COUNT) && CH_read_long(c->channel, &stats->count) != 0) return GVB_NET_FAILURE;
  return mask & GV_STATS_DISTINCT ? read_distinct(c, max_distinct, stats->distinct) : 0;
}

}  // namespace

int read_extent(GV_CONNECTION* c, GV_ENVELOPE* envelope, double* min_z, double* max_z) {
  double z[2] = {0, 0};
  // Six numbers are read even when the caller wants no z range, because the server's answer holds
  // them and they would otherwise stay on the channel. The envelope is filled as they arrive, so a
  // failure can leave it partly written.
  const bool read = CH_read_lfloat(c->channel, &envelope->minx) == 0 &&
                    CH_read_lfloat(c->channel, &envelope->miny) == 0 &&
                    CH_read_lfloat(c->channel, &envelope->maxx) == 0 &&
                    CH_read_lfloat(c->channel, &envelope->maxy) == 0 && CH_read_lfloat(c->channel, &z[0]) == 0 &&
                    CH_read_lfloat(c->channel, &z[1]) == 0;
  if (!read) return GVB_NET_FAILURE;
  if (min_z) *min_z = z[0];
  if (max_z) *max_z = z[1];
  return 0;
}

int check_stats_request(const char* column, int32_t mask, int32_t max_distinct) {
  if (mask <= 0 || max_distinct < 0) return GVB_INVALID_PARAM_VALUE;
  // The column must not be null here. An empty name is accepted only when the count is the sole
  // statistic asked for, since the others need a column's values.
  return *column || mask == kCountOnly ? 0 : GVB_INVALID_PARAM_VALUE;
}

int check_construct_tables(const GV_SQL_CONSTRUCT* construct) {
  if (!construct || !construct->tables) return GVB_INVALID_POINTER;
  if (construct->num_tables <= 0) return GVB_INVALID_PARAM_VALUE;
  // Names are checked in order and the first bad one decides the status: a null name ahead of an
  // empty one gives the pointer error.
  for (int32_t i = 0; i < construct->num_tables; ++i) {
    if (!construct->tables[i]) return GVB_INVALID_POINTER;
    if (!*construct->tables[i]) return GVB_INVALID_PARAM_VALUE;
  }
  return 0;
}

int read_stats_answer(GV_CONNECTION* c, int32_t mask, int32_t max_distinct, GV_TABLE_STATS** stats) {
  const int status = read_status(c);
  // Truncation is a result, not a failure: the record follows, and the status is handed on at the
  // end so that the caller learns the list is incomplete.
  if (status != 0 && status != GV_STATS_TRUNCATED) return status;
  auto* made = static_cast<GV_TABLE_STATS*>(std::calloc(1, sizeof(GV_TABLE_STATS)));
  if (!made) return GVB_CLIENT_NO_MEMORY;
  *stats = made;
  if (mask & GV_STATS_DISTINCT) {
    made->distinct = static_cast<GV_DISTINCT_STATS*>(std::calloc(1, sizeof(GV_DISTINCT_STATS)));
    if (!made->distinct) return GVB_CLIENT_NO_MEMORY;
  }
  const int rc = read_stats(c, mask, max_distinct, made);
  return rc != 0 ? rc : status;
}

}  // namespace gvb_client

using namespace gvb_client;

extern "C" {

// The stream's error is not cleared first: a refusal here adds to what the stream reported.
int GV_stream_set_rowlocking(GV_STREAM* stream, int32_t mask) {
  int rc = GVS_stream_ok(stream);
  if (rc != 0) return rc;
  // The mask is judged only in the ready state; in another state the caller gets the state error
  // even for a bad mask.
  rc = stream->state == kStateReady ? check_rowlock_mask(mask) : GVS_INVALID_STREAM_STATE;
  if (rc == 0) rc = stream_request(stream, CH_CMD_RowLockSetStream, [&] { return CH_write_long(stream->connection->channel, mask) == 0; });
  // Changed only after the server accepted the mask, so a refusal leaves the former setting: 0x101
  // stores 1, 0x1 stores 0.
  if (rc == 0) stream->rowlocking = (mask & kRowLockKeep) ? 1 : 0;
  return GVS_stream_return(stream, rc);
}

int GV_stream_calculate_layer_statistics(GV_STREAM* stream, const GV_QUERYINFO* info, GV_LAYER_STATS* statistics) {
  return stream_call(stream, [&] {
    // The state is checked before the arguments, so a busy stream reports that first, whatever the
    // description holds.
    int rc = check_idle(stream);
    if (rc == 0) rc = check_query_info(info);
    if (rc == 0 && !statistics) rc = GVB_INVALID_POINTER;
    if (rc == 0)
      rc = stream_request(stream, CH_CMD_StreamCalcLayerStats,
                          [&] { return CH_write_query_info(stream->connection->channel, info) == 0; });
    if (rc == 0 && CH_read_gv_layer_stats(stream->connection->channel, statistics) != 0) rc = GVB_NET_FAILURE;
    return rc;
  });
}

int GV_stream_calculate_layer_extent(GV_STREAM* stream, const GV_QUERYINFO* info, GV_ENVELOPE* envelope,
                                     double* min_z, double* max_z) {
  return stream_call(stream, [&] {
    int rc = check_idle(stream);
    if (rc == 0) rc = GVS_query_info_ok(info);
    if (rc == 0 && !info->construct) rc = GVB_INVALID_POINTER;
    // The extent belongs to the layer, so a description that names columns is refused. A table
    // count of 0 is caught here before the table array is looked at.
    if (rc == 0 && (info->num_columns > 0 || info->construct->num_tables <= 0)) rc = GVB_INVALID_PARAM_VALUE;
    if (rc == 0) rc = check_construct_tables(info->construct);
    if (rc == 0 && !envelope) rc = GVB_INVALID_POINTER;
    if (rc == 0)
      rc = stream_request(stream, CH_CMD_StreamCalcLayerEnvelope,
                          [&] { return CH_write_query_info(stream->connection->channel, info) == 0; });
    return rc == 0 ? read_extent(stream->connection, envelope, min_z, max_z) : rc;
  });
}

int GV_stream_calculate_table_statistics(GV_STREAM* stream, const char* column, int32_t mask,
                                         const GV_QUERYINFO* info, int32_t max_distinct, GV_TABLE_STATS** stats) {
  return stream_call(stream, [&] {
    if (!column || !stats) return GVB_INVALID_POINTER;
    *stats = nullptr;
    int rc = check_stats_request(column, mask, max_distinct);
    if (rc == 0) rc = check_query_info(info);
    if (rc == 0) rc = check_idle(stream);
    if (rc != 0) return rc;
    GV_CONNECTION* c = stream->connection;
    // Sent without stream_request, which would treat the truncated status as a failure and leave
    // the record unread on the channel.
    rc = send_request(c, CH_CMD_StreamCalcAttributeStats, [&] {
      return CH_write_long(c->channel, stream->id) == 0 && CH_write_dynamic_string(c->channel, column) == 0 &&
             CH_write_long(c->channel, mask) == 0 && CH_write_query_info(c->channel, info) == 0 &&
             CH_write_long(c->channel, max_distinct) == 0;
    });
    return rc != 0 ? rc : read_stats_answer(c, mask, max_distinct, stats);
  });
}

}  // extern "C"
