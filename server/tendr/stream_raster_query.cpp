// Raster tile queries of a stream: the constraint checked against the raster's bands and placed
// on the tile grid, and the tile buffers filled and sent one request at a time. On a plain socket
// the buffers are filled ahead of the client's requests (while a buffer goes out on a thread of
// the stream's, and between requests until the client's next one arrives), so that the database
// keeps sending while the client reads; a request answers only when its send is done.
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "svrsys/catalog/catalog_bands.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_stream.h"
#include "svrsys/db_trans.h"
#include "svrsys/layer/layer_raster_tiles.h"
#include "system/ch_records.h"
#include "system/gvs_debug.h"
#include "tendr/obj_rasters.h"
#include "tendr/raster_tiles.h"

namespace {

// Everything of the tile grid that bands of one query must share.
bool same_grid(const RASTERBAND& a, const RASTERBAND& b) {
  return a.band_width == b.band_width && a.band_height == b.band_height && a.block_width == b.block_width &&
         a.block_height == b.block_height && a.block_origin_x == b.block_origin_x &&
         a.block_origin_y == b.block_origin_y && a.extent.minx == b.extent.minx && a.extent.maxx == b.extent.maxx &&
         a.extent.miny == b.extent.miny && a.extent.maxy == b.extent.maxy;
}

const RASTERBAND* band_numbered(const RASTERBAND* bands, int32_t count, int32_t number) {
  for (int32_t i = 0; i < count; ++i)
    if (bands[i].band_number == number) return &bands[i];
  return nullptr;
}

}  // namespace

void raster_level_tiles(const RASTERBAND* band, int32_t column_offset, int32_t row_offset, int32_t level,
                        int32_t* across, int32_t* down) {
  int32_t width = band->band_width, height = band->band_height;
  for (int32_t k = 0; k < level; ++k) {
    width = (width + 1) / 2;
    height = (height + 1) / 2;
  }
  *across = band->block_width > 0 ? (width + column_offset + band->block_width - 1) / band->block_width : 0;
  *down = band->block_height > 0 ? (height + row_offset + band->block_height - 1) / band->block_height : 0;
}

void raster_tile_drop(server_stream* st) { st->raster_tile_in_hand = 0; }

int raster_constraint_set(server_stream* st, GV_RASCONSTRAINT* constraint) {
  return DB_stream_set_raster_constraint(st->db, constraint, 0, 0);
}

int query_raster_tile(server_stream* st, GV_RASCONSTRAINT* constraint, int32_t* across, int32_t* down,
                      int32_t* band_count, RASTERBAND** bands) {
  if (!constraint || !across || !down || !band_count || !bands) {
    GVS_rasconstraint_free(constraint);
    return GVB_INVALID_POINTER;
  }
  *across = *down = *band_count = 0;
  *bands = nullptr;
  auto refuse = [&](int rc) {
    GVS_rasconstraint_free(constraint);
    std::free(*bands);
    *bands = nullptr;
    *band_count = 0;
    return rc;
  };
  int32_t column_id = 0;
  DB_stream_get_rastercolumn_id(st->db, &column_id);
  server_handle* s = st->owner;
  char band_table[256] = "";
  int rc = rasterband_list_of_column(s, column_id, st->raster_query_id, bands, band_count, band_table);
  if (rc != 0) {
    st->xerr = s->xerr;
    return refuse(rc);
  }
  if (*band_count == 0) return refuse(RASTER_NO_BANDS);
  const int32_t listed = constraint->num_bands > 0 ? constraint->num_bands : 0;
  for (int32_t i = 0; i < listed; ++i)
    if (!band_numbered(*bands, *band_count, constraint->bands[i])) return refuse(RASTER_BAND_NOT_FOUND);
  if (listed > *band_count) {
    GVS_print_debug(stderr, "query_raster_tile: invalid number of bands in query constraint (%d).\n", listed);
    return refuse(-1);
  }
  if (listed != 1 && *band_count > 1)
    for (int32_t i = 1; i < *band_count; ++i)
      if (!same_grid((*bands)[0], (*bands)[i])) return refuse(RASTER_GEOMETRY_DIFFERS);
  const RASTERBAND* reference = listed == 1 ? band_numbered(*bands, *band_count, constraint->bands[0]) : &(*bands)[0];
  int32_t column_offset = 0, row_offset = 0, first_column = 0, first_row = 0;
  rasterband_tile_offsets(reference, &column_offset, &row_offset, &first_column, &first_row);
  raster_level_tiles(reference, column_offset, row_offset, constraint->level, across, down);
  if (constraint->level == 0 && (first_column != 0 || first_row != 0)) {
    constraint->min_column += first_column;
    constraint->max_column += first_column;
    constraint->min_row += first_row;
    constraint->max_row += first_row;
  }
  rc = DB_stream_set_raster_constraint(st->db, constraint, first_column, first_row);
  // Each tile's data is read straight into its place in the tile buffer (fill_buffer).
  if (rc == 0) rc = DB_stream_raster_tiles_in_place(st->db, 1);
  if (rc == 0) rc = DB_stream_init_raster_query_on(st->db, band_table);
  if (rc != 0) {
    // The last query's cursor is gone: of its buffers only the one its next request answers
    // stays, as when buffers were filled one ahead.
    raster_fill_drop(st, 1);
    raster_tile_drop(st);
    stream_error_capture(st);
    std::free(*bands);
    *bands = nullptr;
    *band_count = 0;
    return rc;
  }
  RB_reset(st->raster);
  raster_fill_drop(st, 0);
  raster_tile_drop(st);
  st->raster_query_ended = 0;
  st->raster_filling = 1;
  return 0;
}

namespace {

// The stream's next tiles into `buffer`: 0 with a full buffer (the tile that did not fit stays in
// hand), -4 at the end (the buffer the last), else the failure in a last buffer.
int fill_buffer(server_stream* st, raster_buf* buffer) {
  RB_reset(buffer);
  if (st->raster_query_ended) {
    RB_set_last(buffer);
    return RASTER_NO_MORE_TILES;
  }
  int rc = 0;
  while (rc == 0) {
    if (!st->raster_tile_in_hand) {
      int32_t room = 0;
      unsigned char* place = RB_next_tile_data(buffer, &room);
      rc = DB_stream_fetch_tile_at(st->db, st->raster_query_id, &st->raster_tile, place, room);
      if (rc != 0) {
        RB_set_last(buffer);
        break;
      }
      st->raster_tile_in_hand = 1;
    }
    rc = RB_put_tile(buffer, &st->raster_tile, 0);  // no copy for a tile read in place
    if (rc == 0) st->raster_tile_in_hand = 0;
  }
  if (rc == RB_BUFFER_FULL) {
    if (RB_get_num_tiles(buffer) > 0) return 0;  // the tile in hand opens the next buffer
    // A tile that does not fit into an empty buffer never will: the query ends with it.
    rc = RASTER_TILE_TOO_LARGE;
    RB_set_last(buffer);
    st->raster_query_ended = 1;
  }
  raster_tile_drop(st);
  if (rc != 0 && rc != RASTER_NO_MORE_TILES) RB_set_error(buffer, rc);
  return rc;
}

bool failed_fill(int rc) { return rc != 0 && rc != RASTER_NO_MORE_TILES; }

}  // namespace

int load_raster_buffer(chanlsys*, server_stream* st) {
  const int rc = fill_buffer(st, st->raster);
  if (failed_fill(rc)) stream_error_capture(st);
  return rc;
}

// The stream's tile buffers on a plain socket: buffers filled ahead of the client's requests, in
// order, and the thread that sends one while the next ones are filled. Only the sender touches
// the channel between send() and wait(); only the request thread touches the database.
struct raster_sender {
  struct filled {
    raster_buf* buffer;
    int status;      // the fill's
    DB_XERR error;   // the stream's error record after a failed fill
  };
  std::deque<filled> ready;
  std::vector<raster_buf*> spare;
  int32_t buffer_size = 0;
  size_t most_ahead = 2;

  raster_buf* on_wire = nullptr;  // the buffer being sent, one of `ready`'s taken out
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
  chanlsys* channel = nullptr;
  bool busy = false;
  bool stop = false;
  int sent = 0;

  void run() {
    std::unique_lock hold(lock);
    for (;;) {
      wake.wait(hold, [&] { return busy || stop; });
      if (!busy) return;
      hold.unlock();
      const int rc = RB_send_buffer(on_wire, channel);
      hold.lock();
      sent = rc;
      busy = false;
      wake.notify_all();
    }
  }
  void send(chanlsys* to, raster_buf* buffer) {
    std::lock_guard hold(lock);
    on_wire = buffer;
    channel = to;
    busy = true;
    wake.notify_all();
  }
  bool sending() {
    std::lock_guard hold(lock);
    return busy;
  }
  int wait() {
    std::unique_lock hold(lock);
    wake.wait(hold, [&] { return !busy; });
    on_wire = nullptr;
    return sent;
  }
  void recycle(raster_buf* buffer) {
    RB_reset(buffer);
    spare.push_back(buffer);
  }
  // Drops every buffer filled ahead but the first `kept`.
  void drop_ready(size_t kept) {
    while (ready.size() > kept) {
      recycle(ready.back().buffer);
      ready.pop_back();
    }
  }
  ~raster_sender() {
    {
      std::lock_guard hold(lock);
      stop = true;
      wake.notify_all();
    }
    if (thread.joinable()) thread.join();
    for (filled& f : ready) RB_free(&f.buffer);
    for (raster_buf*& b : spare) RB_free(&b);
  }
};

namespace {

// Bytes of tiles a stream holds filled ahead of its client (at least two buffers).
constexpr int64_t kBytesAhead = 4 << 20;
constexpr size_t kMostBuffersAhead = 16;

// The stream's sender with buffers like the stream's own; null when none can be had.
raster_sender* sender_of(server_stream* st) {
  if (st->raster_sender) return st->raster_sender;
  std::unique_ptr<raster_sender> sender(new (std::nothrow) raster_sender);
  if (!sender) return nullptr;
  sender->buffer_size = RB_get_buffer_size(st->raster);
  if (sender->buffer_size <= 0) return nullptr;
  sender->most_ahead =
      std::clamp<size_t>(static_cast<size_t>(kBytesAhead / sender->buffer_size), 2, kMostBuffersAhead);
  try {
    sender->thread = std::thread(&raster_sender::run, sender.get());
  } catch (const std::system_error&) {
    return nullptr;
  }
  return st->raster_sender = sender.release();
}

// A failed fill's error becomes the stream's when its buffer is the next one to answer, as
// when buffers were filled one ahead.
void capture_front(server_stream* st, raster_sender* p) {
  if (!p->ready.empty() && failed_fill(p->ready.front().status)) st->xerr = p->ready.front().error;
}

// One more buffer of the stream's tiles queued: 0, or -12 when no buffer can be had (nothing
// fetched then).
int fill_next(server_stream* st, raster_sender* p) {
  raster_buf* buffer = nullptr;
  if (!p->spare.empty()) {
    buffer = p->spare.back();
    p->spare.pop_back();
  } else if (RB_init(&buffer, p->buffer_size) != 0) {
    return GVB_SERVER_NO_MEMORY;
  }
  const int rc = fill_buffer(st, buffer);
  raster_sender::filled f{buffer, rc, DB_XERR{}};
  if (failed_fill(rc) && st->db) f.error = st->db->xerr;
  if (RB_is_last(buffer)) st->raster_filling = 0;
  p->ready.push_back(f);
  if (p->ready.size() == 1) capture_front(st, p);
  return 0;
}

bool may_fill(const server_stream* st, const raster_sender* p) {
  return st->raster_filling && p->ready.size() < p->most_ahead;
}

// The client has sent something that the request loop has not read yet (or has gone).
bool request_waiting(chanlsys* channel) {
  so_transport* t = gvb::channel::plain_socket_io(channel);
  if (!t) return true;
  if (t->read_position != t->read_end) return true;
  pollfd p{t->socket, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// The buffer answered on a plain socket: the first one filled ahead (filled now when none
// was), sent on the stream's thread while the next ones are filled, at least one of them.
int next_buffer_on_socket(chanlsys* channel, server_stream* st, raster_sender* p) {
  if (p->ready.empty()) {
    if (const int rc = fill_next(st, p); rc != 0) {
      RB_reset(st->raster);
      RB_set_last(st->raster);
      RB_set_error(st->raster, rc);
      RB_send_buffer(st->raster, channel);
      RB_reset(st->raster);
      return rc;
    }
  }
  const raster_sender::filled answered = p->ready.front();
  p->ready.pop_front();
  capture_front(st, p);
  int sent = 0;
  if (RB_is_last(answered.buffer)) {
    sent = RB_send_buffer(answered.buffer, channel);
  } else {
    p->send(channel, answered.buffer);
    // The fills stop short of the queue's room; one ahead is always made, as the request
    // that follows would otherwise fill it first.
    while (may_fill(st, p) && (p->ready.empty() || p->sending()))
      if (fill_next(st, p) != 0) break;
    sent = p->wait();
  }
  p->recycle(answered.buffer);
  return sent != 0 ? sent : answered.status;
}

}  // namespace

void raster_sender_free(server_stream* st) {
  delete st->raster_sender;
  st->raster_sender = nullptr;
  st->raster_filling = 0;
}

void raster_fill_drop(server_stream* st, int keep_next) {
  if (st->raster_sender) st->raster_sender->drop_ready(keep_next ? 1 : 0);
  st->raster_filling = 0;
}

void raster_fill_ahead(server_handle* s) {
  for (server_stream* st = s->streams; st; st = st->next) {
    raster_sender* p = st->raster_sender;
    if (!p) continue;
    while (may_fill(st, p) && !request_waiting(s->channel))
      if (fill_next(st, p) != 0) return;
  }
}

int next_raster_buffer(chanlsys* channel, server_stream* st) {
  raster_sender* sender = gvb::channel::plain_socket_io(channel) ? sender_of(st) : nullptr;
  if (sender && RB_is_empty(st->raster) && !RB_is_last(st->raster)) return next_buffer_on_socket(channel, st, sender);
  // Another channel kind: the buffer filled by the last request (now when there is none) is
  // sent, then the next one filled.
  raster_buf* buffer = st->raster;
  if (RB_is_empty(buffer) && !RB_is_last(buffer)) {
    const int rc = load_raster_buffer(channel, st);
    if (rc != 0) {
      RB_send_buffer(buffer, channel);
      return rc;
    }
  }
  const bool last = RB_is_last(buffer);
  const int sent = RB_send_buffer(buffer, channel);
  if (sent == 0 && !last) return load_raster_buffer(channel, st);
  RB_reset(buffer);
  return sent;
}

// The request handlers of the tile queries.
namespace {

// The stream id and, when asked for, the raster id and the constraint: 0 or -10.
int read_stream_request(server_handle* s, int32_t* id, int32_t* raster_id, GV_RASCONSTRAINT** constraint) {
  if (CH_read_long(s->channel, id) != 0) return GVB_NET_FAILURE;
  if (raster_id && CH_read_long(s->channel, raster_id) != 0) return GVB_NET_FAILURE;
  if (constraint && CH_read_rasconstraint(s->channel, constraint) != 0) return GVB_NET_FAILURE;
  return 0;
}

int answer(server_handle* s, int status) {
  send_status(s->channel, status);
  return status;
}

// A request that carries a constraint: its stream found with its error cleared (0), or the
// failure answered and returned with the constraint freed.
int read_constraint_request(server_handle* s, int32_t* raster_id, GV_RASCONSTRAINT** constraint, server_stream** st) {
  int32_t id = 0;
  int rc = read_stream_request(s, &id, raster_id, constraint);
  if (rc == 0) rc = stream_find(id, s, st);
  if (rc != 0) {
    GVS_rasconstraint_free(*constraint);
    *constraint = nullptr;
    return answer(s, rc);
  }
  stream_error_clear(*st);
  return 0;
}

}  // namespace

int stream_next_raster_buffer_request(server_handle* s) {
  int32_t id = 0;
  if (read_stream_request(s, &id, nullptr, nullptr) != 0) return answer(s, GVB_NET_FAILURE);
  server_stream* st = nullptr;
  if (const int rc = stream_find(id, s, &st); rc != 0) return answer(s, rc);
  const int rc = next_raster_buffer(s->channel, st);
  return rc == RASTER_NO_MORE_TILES ? 0 : rc;
}

int stream_set_raster_constraints_request(server_handle* s) {
  GV_RASCONSTRAINT* constraint = nullptr;
  server_stream* st = nullptr;
  if (const int rc = read_constraint_request(s, nullptr, &constraint, &st); rc != 0) return rc;
  return answer(s, raster_constraint_set(st, constraint));
}

int stream_query_raster_tile_request(server_handle* s) {
  int32_t raster_id = 0;
  GV_RASCONSTRAINT* constraint = nullptr;
  server_stream* st = nullptr;
  if (const int rc = read_constraint_request(s, &raster_id, &constraint, &st); rc != 0) return rc;
  st->raster_query_id = raster_id;
  // The listed band numbers, in ascending order; the stream keeps the constraint itself.
  std::vector<int32_t> listed;
  if (constraint && constraint->num_bands > 0) listed.assign(constraint->bands, constraint->bands + constraint->num_bands);
  std::sort(listed.begin(), listed.end());
  int32_t across = 0, down = 0, count = 0;
  RASTERBAND* bands = nullptr;
  const int rc = query_raster_tile(st, constraint, &across, &down, &count, &bands);
  send_status(s->channel, rc);
  if (rc != 0) return rc;
  std::unique_ptr<RASTERBAND, decltype(&std::free)> owned(bands, &std::free);
  std::vector<std::pair<int32_t, int32_t>> pairs;  // band id, band number
  int32_t unmatched = 0;
  if (listed.empty()) {
    for (int32_t i = 0; i < count; ++i) pairs.emplace_back(bands[i].rasterband_id, bands[i].band_number);
    std::stable_sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.second < b.second; });
  } else {
    for (int32_t number : listed) {
      if (const RASTERBAND* b = band_numbered(bands, count, number)) pairs.emplace_back(b->rasterband_id, number);
      else ++unmatched;
    }
  }
  const int32_t n = listed.empty() ? count : static_cast<int32_t>(listed.size());
  bool written = CH_write_long(s->channel, n) == 0 && CH_write_long(s->channel, across) == 0 &&
                 CH_write_long(s->channel, down) == 0;
  for (auto [band_id, number] : pairs)
    written = written && CH_write_long(s->channel, band_id) == 0 && CH_write_long(s->channel, number) == 0;
  for (int32_t i = 0; i < unmatched; ++i)
    written = written && CH_write_long(s->channel, 0) == 0 && CH_write_long(s->channel, 0) == 0;
  if (!written) return GVB_NET_FAILURE;
  if (unmatched > 0) {
    GVS_print_debug(stderr, "SV_query_raster_tile: can't match raster band sequence number.\n");
    return -1;
  }
  return 0;
}

int raster_value_column(const server_stream* st) {
  for (int i = 0; i < st->row.column_count; ++i)
    if (st->columns[i].column_type == SB_COLUMN_RASTER && st->row.indicators[i] == SB_VALUE_PRESENT) return i;
  return -1;
}
