// Client streams: create (from the connection's pool when it holds one), close, free (back to
// the pool or deleted), destroy, the stream specification of a connection, and the return of a
// stream's unused row ids.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clnt_stream.h"
#include "core/clnt_stream_raster.h"

namespace {

using namespace gvb_client;

// Manages the life of client streams, which hang in a linked list on their connection and are
// paired with a server stream by id. A public call checks the handle with GVS_stream_ok or
// GVS_connection_ok, which also takes the connection's lock, and must leave through a matching
// return or unlock. Freeing a stream either closes its statement and marks it pooled, for
// GV_stream_create to hand out again, or deletes it on the server and here. The tag and pool_state
// together tell a usable handle from a pooled one, and a changed stream specification dooms
// streams in use so that they are not pooled later.
constexpr int32_t kSpecWords = 10;
constexpr int32_t kOldProtocolSpecWords = 8;

bool live_tag(const GV_STREAM* s) { return std::memcmp(s->tag, GV_STREAM_TAG, 4) == 0; }

// stream_pool_size holds a count and the keep-statement flag in one word, so the flag is masked
// off before comparing.
int32_t pool_limit(const GV_CONNECTION* c) { return c->stream_pool_size & ~GV_STREAM_POOL_KEEP_STATEMENT; }

// Returns a reference to the connection's own pointer, so callers can change the head in place
// just as they change a next field.
GV_STREAM*& list_head(GV_CONNECTION* c) { return reinterpret_cast<GV_STREAM*&>(c->streams); }

// Works on local memory only and does not touch the list: the caller must unlink the stream or
// drop the whole list.
void release_memory(GV_STREAM* s) {
  free_statement_columns(s);
  std::free(s->row.extra_values);
  if (s->buffer) SB_free(s->buffer);
  if (s->raster) RB_free(&s->raster);
  free_raster_state(s);
  if (s->output_coordref) GmCoordRefFree(s->output_coordref);
  if (s->geogtran) crs_geogtran_del(s->geogtran);
  std::memcpy(s->tag, GV_STREAM_POOLED_TAG, 4);
  std::free(s);
}

// Walking the addresses of the links lets the first stream be removed in the same way as a later
// one.
bool unlink_stream(GV_STREAM* s) {
  for (GV_STREAM** at = &list_head(s->connection); *at; at = &(*at)->next) {
    if (*at != s) continue;
    *at = s->next;
    return true;
  }
  return false;
}

bool in_list(GV_STREAM* s) {
  for (GV_STREAM* at = list_head(s->connection); at; at = at->next)
    if (at == s) return true;
  return false;
}

// Ends the statement on the server and here; with reset the stream is ready for any statement.
// Rows still buffered go first as the stream's flush (FlushBufferedWrites), whose answer only a
// lost connection makes the close's.
int close_statement(GV_STREAM* s, int32_t reset) {
  clear_stream_error(s);
  if (has_buffered_rows(s) && flush_buffered_writes(s) == GVB_NET_FAILURE) return GVB_NET_FAILURE;
  // Must come before the cleanup below, because it decides from the state, kind and columns of the
  // insert whether there are ids to give back.
  if (GVS_stream_return_row_ids(s) != 0) return GVB_NET_FAILURE;
  chanlsys* ch = s->connection->channel;
  // The result is kept and looked at after the local cleanup, so a failed send still leaves the
  // stream reset here.
  const int sent = send_request(s->connection, CH_CMD_CloseStream,
                                [&] { return CH_write_long(ch, s->id) == 0 && CH_write_long(ch, reset) == 0; });
  if (s->buffer) SB_reset(s->buffer);
  if (s->raster) RB_reset(s->raster);
  free_statement_columns(s);
  s->file_binding = nullptr;
  if (reset) {
    s->state = kStateReady;
    s->kind = kKindIdle;
    s->write_mode = GV_WRITE_IMMEDIATE;
    std::free(s->row.extra_values);
    s->row.extra_values = nullptr;
    s->row.extra_count = 0;
    s->log_only = 0;
    s->rowlocking = 0;
    if (s->output_coordref) GmCoordRefFree(s->output_coordref);
    s->output_coordref = nullptr;
    if (s->geogtran) crs_geogtran_del(s->geogtran);
    // Without reset, the write mode, row locking and coordinate settings survive for the next
    // statement, and a stream that was already ready stays ready.
    s->geogtran = nullptr;
  } else if (s->state != kStateReady) {
    s->state = kStateIdle;
  }
  if (sent != 0) return sent;
  return read_status(s->connection);
}

// Deletes the stream on the server, then frees it; a refused delete keeps it.
int destroy_stream(GV_STREAM* s) {
  // An unlisted stream is refused before any request goes out.
  if (!in_list(s)) return GVS_INVALID_STREAM;
  if (has_buffered_rows(s) && flush_buffered_writes(s) == GVB_NET_FAILURE) return GVB_NET_FAILURE;
  chanlsys* ch = s->connection->channel;
  int rc = send_request(s->connection, CH_CMD_DeleteStream, [&] { return CH_write_long(ch, s->id) == 0; });
  if (rc == 0) rc = read_status(s->connection);
  // Unused row ids go back even when the server refused the delete. In that case the stream stays
  // listed and its status is returned; after success the pointer is dead, so callers return
  // through the connection.
  if (rc == GVB_NET_FAILURE || GVS_stream_return_row_ids(s) != 0) return GVB_NET_FAILURE;
  if (rc != 0) return rc;
  unlink_stream(s);
  release_memory(s);
  return 0;
}

int new_stream(GV_CONNECTION* c, GV_STREAM** out) {
  int32_t id = 0;
  int rc = send_request(c, CH_CMD_CreateStream);
  if (rc == 0 && CH_read_long(c->channel, &id) != 0) rc = GVB_NET_FAILURE;
  // A negative number in place of the id is the server's error code and becomes the result.
  if (rc == 0 && id <= 0) rc = id;
  if (rc != 0) return rc;
  auto* s = static_cast<GV_STREAM*>(std::calloc(1, sizeof(GV_STREAM)));
  if (!s) {
    std::fprintf(stderr, "%s: errno = %d\n", "MALLOC stream structure", errno);
    return GVB_CLIENT_NO_MEMORY;
  }
  s->id = id;
  s->connection = c;
  int32_t fill = 0, size = 0, limit = 0, raster_size = 0;
  const bool old_peer = CH_check_gvb30_protocol(c->channel) != 0;
  // An older peer does not send the raster size. Reading it anyway would take a word that was
  // never part of this answer, so raster_size stays 0 and no raster buffer is made.
  if (CH_read_long(c->channel, &fill) != 0 || CH_read_long(c->channel, &size) != 0 ||
      CH_read_long(c->channel, &limit) != 0 || (!old_peer && CH_read_long(c->channel, &raster_size) != 0)) {
    std::free(s);
    return GVB_NET_FAILURE;
  }
  GV_STREAM** tail = &list_head(c);
  while (*tail) tail = &(*tail)->next;
  *tail = s;
  // The stream is linked and handed out before its buffers exist. If SB_init or RB_init fails, it
  // is still in the list, where GVS_stream_free_all can release it.
  std::memcpy(s->tag, GV_STREAM_TAG, 4);
  *out = s;
  s->state = kStateReady;
  s->kind = kKindIdle;
  s->pool_state = kInUse;
  // The connection reaches the stream code through these pointers, which are set when a stream is
  // created; setting them again is harmless as the values are the same.
  c->free_streams = GVS_stream_free_all;
  c->end_stream_rows = end_stream_rows;
  c->settle_streams = settle_streams;
  rc = SB_init(SB_READING, fill, size, limit, CH_is_xdr_type(c->channel) ? SB_XDR : SB_NATIVE, &s->buffer);
  if (rc == 0 && raster_size > 0) rc = RB_init(&s->raster, raster_size);
  return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : rc;
}

}  // namespace

extern "C" {

// Success means the connection's lock is held and the call is counted as inside, so each
// successful check needs one matching return. A failure holds nothing.
int GVS_stream_ok(GV_STREAM* stream) {
  if (!stream) return GVB_INVALID_POINTER;
  if (!live_tag(stream) || stream->pool_state == kPooled) return GVS_INVALID_STREAM;
  return GVS_connection_ok(stream->connection);
}

// On success just the code is zeroed; that is enough, since read_ext_error treats a code of 0 as
// no error and ignores the texts.
int GVS_stream_return(GV_STREAM* stream, int status) {
  // Every status is the stream's last; a positive one (a warning) keeps its text too.
  if (status != 0) set_call_error(stream->connection, &stream->error, &stream->error_from_server, status);
  else stream->error.error_code = 0;
  GVS_concurrency_unlock(stream->connection);
  return status;
}

int GV_stream_create(GV_CONNECTION* connection, GV_STREAM** stream) {
  const int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  if (!stream) return GVS_connection_return(connection, GVB_INVALID_POINTER);
  // A pooled stream is reused without a request to the server, keeping its id and buffers.
  for (GV_STREAM* s = list_head(connection); s; s = s->next) {
    if (s->pool_state != kPooled) continue;
    s->pool_state = kInUse;
    std::memcpy(s->tag, GV_STREAM_TAG, 4);
    *stream = s;
    return GVS_connection_return(connection, 0);
  }
  *stream = nullptr;
  return GVS_connection_return(connection, new_stream(connection, stream));
}

int GV_stream_free(GV_STREAM* stream) {
  int rc = GVS_stream_ok(stream);
  if (rc != 0) return rc;
  GV_CONNECTION* c = stream->connection;
  if (stream->pool_state == kInUseDoomed) return GVS_connection_return(c, destroy_stream(stream));
  int32_t live = 0;
  // The count includes the stream being freed, and doomed streams are left out. With a limit of 3,
  // the third live stream is pooled and a fourth is destroyed; with 0 nothing is pooled.
  for (GV_STREAM* s = list_head(c); s; s = s->next)
    if (s->pool_state == kPooled || s->pool_state == kInUse) ++live;
  if (live > pool_limit(c)) return GVS_connection_return(c, destroy_stream(stream));
  rc = close_statement(stream, (c->stream_pool_size & GV_STREAM_POOL_KEEP_STATEMENT) ? 0 : 1);
  // The stream is pooled even when the close failed; the failure is reported through the status.
  stream->pool_state = kPooled;
  std::memcpy(stream->tag, GV_STREAM_POOLED_TAG, 4);
  // A pooled stream's own record is no longer the caller's to read: a failure is also the
  // connection's, whose record then brings the server's text.
  if (rc < 0) set_call_error(c, &c->error, &c->error_from_server, rc);
  return GVS_stream_return(stream, rc);
}

int GV_stream_close(GV_STREAM* stream, int32_t reset) {
  const int rc = GVS_stream_ok(stream);
  if (rc == GVS_INVALID_STREAM) {
    set_error(&stream->error, rc);
    stream->error_from_server = false;
  }
  // A failed check took no lock, so this path must not go through GVS_stream_return, which would
  // release one.
  if (rc != 0) return rc;
  return GVS_stream_return(stream, close_statement(stream, reset));
}

int GV_stream_get_connection(GV_STREAM* stream, GV_CONNECTION** connection) {
  return stream_call(stream, [&] {
    if (!connection) return GVB_INVALID_POINTER;
    *connection = stream->connection;
    return 0;
  });
}

int GV_stream_in_progress(GV_STREAM* stream, int32_t* in_progress) {
  return stream_call(stream, [&] {
    if (!in_progress) return GVB_INVALID_POINTER;
    *in_progress = stream->state != kStateIdle && stream->state != kStateReady;
    return 0;
  });
}

// Reads the stream's record as it stands: no stream call that clears it first.
int GV_stream_get_ext_error(GV_STREAM* stream, GV_ERROR* error) {
  const int rc = GVS_stream_ok(stream);
  if (rc != 0) return rc;
  if (!error) return GVS_stream_return(stream, GVB_INVALID_POINTER);
  const int read = read_ext_error(stream->connection, stream->error, stream->error_from_server, CH_CMD_GetstreamError,
                                  &stream->id, error);
  // A failed read becomes the stream's new last error. Success skips GVS_stream_return because a
  // status of 0 would zero the code that the next reader needs.
  if (read != 0) return GVS_stream_return(stream, read);
  // Reading the last error leaves it in place for the next reader.
  GVS_concurrency_unlock(stream->connection);
  return 0;
}

int GV_connection_set_stream_spec(GV_CONNECTION* connection, const GV_STREAM_SPEC* spec) {
  const int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  if (!spec) return GVS_connection_return(connection, GVB_INVALID_POINTER);
  chanlsys* ch = connection->channel;
  const bool old_peer = CH_check_gvb30_protocol(ch) != 0;
  // The fields are sent as an array starting at min_buffer_size, so they must remain consecutive
  // 32-bit values in this order.
  const int32_t* words = &spec->min_buffer_size;
  int status = send_request(connection, CH_CMD_SetStreamSpec, [&] {
    const int n = old_peer ? kOldProtocolSpecWords : kSpecWords;
    for (int i = 0; i < n; ++i)
      if (CH_write_long(ch, words[i]) != 0) return false;
    return true;
  });
  if (status == 0) status = read_status(connection);
  if (status == GVB_NET_FAILURE) return GVS_connection_return(connection, status);
  // With 0 here, GV_stream_free destroys streams of an older peer instead of pooling them.
  connection->stream_pool_size = old_peer ? 0 : spec->stream_pool_size;
  if (old_peer) return GVS_connection_return(connection, status);
  // No stream built with the old buffer sizes is used again.
  for (GV_STREAM* s = list_head(connection); s;) {
    // Saved first because destroy_stream may free s.
    GV_STREAM* next = s->next;
    if (s->pool_state == kPooled) {
      const int destroyed = destroy_stream(s);
      if (destroyed == GVB_NET_FAILURE) return GVS_connection_return(connection, destroyed);
    } else {
      // The caller can go on using the stream; the mark takes effect in GV_stream_free, which then
      // destroys it.
      s->pool_state = kInUseDoomed;
    }
    s = next;
  }
  return GVS_connection_return(connection, status);
}

int GV_connection_get_stream_spec(GV_CONNECTION* connection, GV_STREAM_SPEC* spec) {
  const int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  if (!spec) return GVS_connection_return(connection, GVB_INVALID_POINTER);
  int32_t words[kSpecWords] = {0};
  int status = send_request(connection, CH_CMD_GetStreamSpec);
  for (int i = 0; status == 0 && i < kSpecWords; ++i)
    if (CH_read_long(connection->channel, &words[i]) != 0) status = GVB_NET_FAILURE;
  // The words are gathered locally first, so a failed read leaves the caller's spec untouched.
  if (status == 0) std::memcpy(&spec->min_buffer_size, words, sizeof words);
  return GVS_connection_return(connection, status);
}

// Sends nothing to the server and takes no lock. Every stream handle of the connection is invalid
// afterwards.
void GVS_stream_free_all(GV_CONNECTION* connection) {
  for (GV_STREAM* s = list_head(connection); s;) {
    GV_STREAM* next = s->next;
    release_memory(s);
    s = next;
  }
  connection->streams = nullptr;
}

int GVS_stream_return_row_ids(GV_STREAM* stream) {
  GV_STREAM* s = stream;
  // There is something to return only for an insert that still holds part of a reserved id range,
  // and the check below also wants a column whose rowid_type is 1.
  if ((s->state != kStateDefined && s->state != kStateExecuted) || s->kind != kKindInsert || s->registration_id == 0 ||
      s->ids_left <= 0 || s->next_id == 0)
    return 0;
  bool system_rowid = false;
  for (int i = 0; i < s->row.column_count; ++i) system_rowid |= s->row.columns[i].rowid_type == 1;
  if (!system_rowid) return 0;
  chanlsys* ch = s->connection->channel;
  // The count goes before the first id: with next_id 41 and ids_left 60 the range given back is 41
  // to 100.
  int rc = send_request(s->connection, CH_CMD_RowIdsReturnRange, [&] {
    return CH_write_long(ch, s->registration_id) == 0 && CH_write_long(ch, s->ids_left) == 0 &&
           CH_write_ulong(ch, s->next_id) == 0;
  });
  if (rc == 0) rc = read_status(s->connection);
  // Cleared whatever the answer, so a second call, as when a closed stream is later destroyed,
  // does not return the same range twice. A refusal by the server is not reported; a lost
  // connection is.
  s->registration_id = 0;
  s->ids_left = 0;
  s->next_id = 0;
  return rc == GVB_NET_FAILURE ? rc : 0;
}

}  // extern "C"
