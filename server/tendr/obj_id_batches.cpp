// A connection's batches of ids of users' objects: drawn from their sources, handed out in runs.
#include "tendr/obj_id_batches.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "svrsys/db_ids.h"
#include "svrsys/db_ids_commit.h"
#include "tendr/tendr_server.h"

struct id_batches {
  // Ids not handed out yet, [first, second], and the draw that brought the oldest of them.
  struct Piece {
    int64_t first, second;
    uint64_t drawn;
  };
  struct Batch {
    std::deque<Piece> runs;  // ascending
    uint64_t draws = 0;      // how many draws brought ids into it
    int32_t size = 0;                              // ids asked of the last draw: doubles while ids are taken
    int64_t drawn_last = 0;                        // the last id of the last draw
    bool ready = false;                            // the connection took the object's ids up
    int64_t taken_first = 0;  // the last run handed out, while nothing was taken after it
    int32_t taken_count = 0;
    uint64_t taken_drawn = 0;
    int64_t stamp = 0;  // the object's change stamp when the ids were drawn
    uint64_t followed = 0;  // the request in which the stamp was last followed
    uint64_t generation = 0;  // of its oldest draw whose ids it still holds (db_ids_commit.h)
  };
  uint64_t request = 1;
  std::map<std::pair<int, int32_t>, Batch> batches;
  // The batch looked up last (a writer takes its ids one row at a time, several look-ups a row);
  // a map's entries stay where they are until erased.
  std::pair<int, int32_t> last_key{-1, 0};
  Batch* last = nullptr;
};

namespace {

id_batches::Batch& batch_of(server_handle* s, int kind, int32_t object) {
  if (!s->id_batches) s->id_batches = new id_batches();
  id_batches& all = *s->id_batches;
  const std::pair<int, int32_t> key{kind, object};
  if (all.last == nullptr || all.last_key != key) {
    all.last = &all.batches[key];
    all.last_key = key;
  }
  return *all.last;
}

// A piece left this many draws ago is let go: the session's record of its draws keeps the runs it
// drew or stored from lately, never all (platform/cli/server), and a piece shorter than what the
// writer takes may wait for a short take for ever.
constexpr uint64_t kPieceDrawsMost = 256;

// A fresh batch: what is wanted, at least one block at first and then twice the last one, up to
// the most a draw hands out; the pieces left too long ago go.
int draw(server_handle* s, int kind, int32_t object, id_batches::Batch& b, int32_t wanted) {
  const int unit = db_owned_ids_unit(kind);
  const int32_t size = std::min<int32_t>(std::max(b.size == 0 ? unit : b.size * 2, wanted), DB_OWNED_IDS_MOST);
  int64_t first = 0;
  int32_t count = 0;
  if (const int status = db_owned_ids_draw(kind, object, size, &first, &count)) {
    connection_error_capture(s);
    return status;
  }
  const uint64_t generation = db_ids_drawn(kind, object);
  ++b.draws;
  std::erase_if(b.runs, [&](const id_batches::Piece& piece) { return piece.drawn + kPieceDrawsMost < b.draws; });
  if (b.runs.empty()) b.generation = generation;
  const int64_t last = first + count - 1;
  if (!b.runs.empty() && b.runs.back().second + 1 == first) b.runs.back().second = last;  // drawn by its oldest ids
  else b.runs.push_back({first, last, b.draws});
  b.size = size;
  b.drawn_last = last;
  return 0;
}

}  // namespace

void id_batch_follow_stamp(server_handle* s, int kind, int32_t object, int64_t stamp) {
  id_batches::Batch& b = batch_of(s, kind, object);
  if (b.stamp != stamp || id_batch_void(s, kind, object)) {
    b = id_batches::Batch{};
    b.stamp = stamp;
  }
  b.followed = s->id_batches->request;
}

bool id_batch_followed(server_handle* s, int kind, int32_t object) {
  return s->id_batches && batch_of(s, kind, object).followed == s->id_batches->request && !id_batch_void(s, kind, object);
}

void id_batches_request_begin(server_handle* s) {
  if (s->id_batches) ++s->id_batches->request;
}

uint64_t id_batch_generation(server_handle* s, int kind, int32_t object) { return batch_of(s, kind, object).generation; }

bool id_batch_void(server_handle* s, int kind, int32_t object) {
  const id_batches::Batch& b = batch_of(s, kind, object);
  return b.generation != 0 && db_ids_batch_void(kind, object, b.generation) != 0;
}

bool id_batch_ready(server_handle* s, int kind, int32_t object) { return batch_of(s, kind, object).ready; }

void id_batch_set_ready(server_handle* s, int kind, int32_t object) { batch_of(s, kind, object).ready = true; }

int id_batch_take(server_handle* s, int kind, int32_t object, int32_t wanted, int64_t* first, int32_t* count) {
  *first = 0;
  *count = 0;
  if (wanted < 1 || wanted > DB_OWNED_IDS_MOST) return GVB_INVALID_PARAM_VALUE;
  id_batches::Batch& b = batch_of(s, kind, object);
  // The first run that holds what is wanted, from a fresh batch when none does (a shorter run
  // left stays for later), else the longest run.
  auto length = [](const id_batches::Piece& run) { return run.second - run.first + 1; };
  if (!b.runs.empty() && length(b.runs.front()) > wanted) {  // a writer's row: the front run goes on
    *first = b.runs.front().first;
    *count = wanted;
    b.runs.front().first += wanted;
    b.taken_first = *first;
    b.taken_count = wanted;
    b.taken_drawn = b.runs.front().drawn;
    return 0;
  }
  auto fits = [&] { return std::find_if(b.runs.begin(), b.runs.end(), [&](const auto& run) { return length(run) >= wanted; }); };
  auto run = fits();
  if (run == b.runs.end()) {
    if (const int status = draw(s, kind, object, b, wanted)) return status;
    run = fits();
    if (run == b.runs.end())
      run = std::max_element(b.runs.begin(), b.runs.end(), [&](const auto& x, const auto& y) { return length(x) < length(y); });
  }
  *first = run->first;
  *count = static_cast<int32_t>(std::min<int64_t>(wanted, length(*run)));
  run->first += *count;
  b.taken_drawn = run->drawn;
  if (run->first > run->second) b.runs.erase(run);
  b.taken_first = *first;
  b.taken_count = *count;
  return 0;
}

int id_batch_put_back(server_handle* s, int kind, int32_t object, int64_t first, int32_t count) {
  id_batches::Batch& b = batch_of(s, kind, object);
  if (count <= 0 || b.taken_count != count || b.taken_first != first) return 0;
  const auto next = std::find_if(b.runs.begin(), b.runs.end(), [&](const auto& run) { return run.first == first + count; });
  if (next != b.runs.end()) {
    next->first = first;
    next->drawn = std::min(next->drawn, b.taken_drawn);
  } else {
    b.runs.push_front({first, first + count - 1, b.taken_drawn});
  }
  b.taken_count = 0;
  return 1;
}

void id_batch_forget(server_handle* s, int kind, int32_t object) {
  if (!s->id_batches) return;
  s->id_batches->batches.erase({kind, object});
  s->id_batches->last = nullptr;
}

void id_batches_give_back(server_handle* s) {
  if (!s->id_batches) return;
  for (auto& [key, b] : s->id_batches->batches) {
    // Only the end of the last draw can go back, and only while nobody drew after it.
    const auto end = std::find_if(b.runs.begin(), b.runs.end(), [&](const auto& run) { return run.second == b.drawn_last; });
    if (end == b.runs.end()) continue;
    int given = 0;
    if (db_owned_ids_give_back(key.first, key.second, end->first, &given) == 0 && given) b.runs.erase(end);
  }
}

void id_batches_free(server_handle* s) {
  delete s->id_batches;
  s->id_batches = nullptr;
}
