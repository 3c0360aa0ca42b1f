// A million rows of (integer, double, 40-byte string, 100-point shape) through the stream-row
// buffer over a native channel on a socket pair, beside the raw byte throughput of the same
// socket pair for the same number of bytes in the same run. After the timed rounds one more run
// compares every row that arrived (each value) with the rows sent. The last line is raw time
// against buffer time: the share of the raw throughput that the buffers reach.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_compare.h"
#include "system/cfeature.h"
#include "system/chanlsys.h"
#include "gm/gm81.h"
#include "system/strm_buf.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 1000000;
constexpr int kPoints = 100;
constexpr int kBlock = 65536;
constexpr int kThreshold = 60000;
constexpr int kRowLimit = 10000;
constexpr int kRounds = 5;  // alternating buffered and raw runs; the best of each counts

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int s[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) == 0) {
      a = s[0];
      b = s[1];
    }
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

std::vector<column_def> columns() {
  std::vector<column_def> defs(4);
  const int types[4] = {SB_COLUMN_INTEGER, SB_COLUMN_DOUBLE, SB_COLUMN_STRING, SB_COLUMN_SHAPE};
  for (int i = 0; i < 4; ++i) {
    defs[i].column_type = types[i];
    defs[i].rowid_type = 3;
  }
  defs[2].size = 40;
  return defs;
}

GmShape* make_line() {
  GmShape* s = nullptr;
  if (GmShapeCreate(nullptr, &s) != 0 || GVS_comp_feature_alloc(s, kPoints, 0, 1) != 0) return nullptr;
  s->fid = 1;
  s->entity = GM_LINE;
  s->numofpts = kPoints;
  for (int i = 0; i < kPoints; ++i) s->pts[i] = GmPoint{500000 + 37 * i, 800000 + (i * 7919) % 1000};
  return GVS_feature_compress(s, 0) == 0 ? s : nullptr;
}

constexpr char kText = 't';  // the string column's 40 characters

// A row as the comparison holds it: the integer, the double, the string and the shape (its
// feature id and compressed bytes).
void add_row(benchcmp::Answer* answer, int32_t id, double value, std::string_view text, const GmShape* shape) {
  const std::string_view feature(reinterpret_cast<const char*>(shape->comp_buffer),
                                 static_cast<size_t>(GVS_get_compressed_buffer_size(shape)));
  answer->add({static_cast<uint32_t>(id), benchcmp::Answer::bits(value), std::hash<std::string_view>{}(text),
               static_cast<uint32_t>(shape->fid), std::hash<std::string_view>{}(feature)});
}

// The rows the writer sends.
benchcmp::Answer rows_sent(GmShape* shape) {
  benchcmp::Answer answer;
  const std::string text(40, kText);
  for (int k = 0; k < kRows; ++k) {
    shape->fid = k;
    add_row(&answer, k, k * 0.5, text, shape);
  }
  return answer;
}

struct Result {
  bool ok = true;
  int64_t rows = 0;
  int64_t bytes = 0;  // block bytes received
  int64_t buffers = 0;
};

// Writer: fills, sends and resets buffers until every row has gone; reader: takes every row (into
// the answer, when one is given). One run: its seconds, or a negative value when it failed.
double buffered_seconds(GmShape* shape, Result* result, benchcmp::Answer* answer = nullptr) {
  SocketPair pair;
  chanlsys* writer = CH_create(CH_SOCKET, 0, &pair.a);
  chanlsys* reader = CH_create(CH_SOCKET, 0, &pair.b);
  if (!writer || !reader) {
    result->ok = false;
    return -1;
  }
  Result got;
  const auto start = Clock::now();
  std::thread sender([&] {
    std::vector<column_def> defs = columns();
    stream_row row{};
    row.column_count = 4;
    row.columns = defs.data();
    int16_t indicators[4] = {SB_VALUE_PRESENT, SB_VALUE_PRESENT, SB_VALUE_PRESENT, SB_VALUE_PRESENT};
    int32_t id = 0;
    double value = 0;
    const std::string text(40, kText);
    void* values[4] = {&id, &value, const_cast<char*>(text.c_str()), shape};
    row.indicators = indicators;
    row.values = values;
    strm_buf* w = nullptr;
    if (SB_init(SB_WRITING, kThreshold, kBlock, kRowLimit, SB_NATIVE, &w) != 0) return;
    for (int k = 0; k < kRows; ++k) {
      id = k;
      value = k * 0.5;
      shape->fid = k;
      int rc = SB_put_row(&row, 1, w);
      if (rc == SB_BUFFER_FULL) {
        if (SB_send_buffer(writer, w) != 0) break;
        SB_reset(w);
        rc = SB_put_row(&row, 1, w);
      }
      if (rc != 0) break;
    }
    SB_set_last_buffer(w);
    SB_send_buffer(writer, w);
    CH_flush(writer);
    SB_free(w);
  });
  std::vector<column_def> defs = columns();
  stream_row row{};
  row.column_count = 4;
  row.columns = defs.data();
  strm_buf* r = nullptr;
  if (GVS_allocate_row_pointers(&row, 0) != 0 ||
      SB_init(SB_READING, kThreshold, kBlock, kRowLimit, SB_NATIVE, &r) != 0) {
    result->ok = false;
    sender.join();
    return -1;
  }
  for (;;) {
    if (SB_receive_buffer(reader, r) != 0) {
      got.ok = false;
      break;
    }
    got.bytes += SB_get_bytes_used(r);
    ++got.buffers;
    int rc;
    while ((rc = SB_get_row(r, &row)) == 0) {
      ++got.rows;
      if (answer)
        add_row(answer, *static_cast<int32_t*>(row.values[0]), *static_cast<double*>(row.values[1]),
                static_cast<const char*>(row.values[2]), static_cast<GmShape*>(row.values[3]));
    }
    if (rc != SB_BUFFER_EMPTY) break;
  }
  const auto end = Clock::now();
  sender.join();
  SB_free(r);
  GVS_free_row_pointers(&row);
  CH_destroy(writer);
  CH_destroy(reader);
  got.ok = got.ok && got.rows == kRows;
  *result = got;
  if (!got.ok) return -1;
  return std::chrono::duration<double>(end - start).count();
}

// Moves n bytes with plain send or recv calls: false when the peer goes away first.
template <class Call>
bool move_all(Call call, unsigned char* bytes, int32_t n) {
  for (int32_t done = 0; done < n;) {
    const ssize_t moved = call(bytes + done, static_cast<size_t>(n - done));
    if (moved <= 0) return false;
    done += static_cast<int32_t>(moved);
  }
  return true;
}

// The same bytes sent raw over a socket pair in messages of the given size. One run: its
// seconds, or a negative value when it failed.
double raw_seconds(int64_t bytes, int32_t message) {
  SocketPair pair;
  const auto start = Clock::now();
  std::thread sender([&] {
    std::vector<unsigned char> chunk(message, 0x5A);
    for (int64_t left = bytes; left > 0;) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(left, message));
      if (!move_all([&](unsigned char* p, size_t k) { return send(pair.a, p, k, 0); }, chunk.data(), n))
        return;
      left -= n;
    }
  });
  bool ok = true;
  std::vector<unsigned char> sink(message);
  for (int64_t left = bytes; left > 0;) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(left, message));
    if (!move_all([&](unsigned char* p, size_t k) { return recv(pair.b, p, k, 0); }, sink.data(), n)) {
      ok = false;
      break;
    }
    left -= n;
  }
  const auto end = Clock::now();
  sender.join();
  return ok ? std::chrono::duration<double>(end - start).count() : -1;
}

}  // namespace

int main() {
  GmShape* shape = make_line();
  if (shape == nullptr) {
    std::fprintf(stderr, "bench_strmbuf: cannot build the shape\n");
    return 1;
  }
  // Rounds alternate, so that both see the same load on the machine.
  Result result;
  double ours = 1e30, raw = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    const double buffered = buffered_seconds(shape, &result);
    if (buffered < 0 || !result.ok) {
      std::fprintf(stderr, "bench_strmbuf: rows did not arrive (%lld of %d)\n",
                   static_cast<long long>(result.rows), kRows);
      return 1;
    }
    const double plain = raw_seconds(result.bytes, static_cast<int32_t>(result.bytes / result.buffers));
    if (plain < 0) {
      std::fprintf(stderr, "bench_strmbuf: raw transfer failed\n");
      return 1;
    }
    ours = std::min(ours, buffered);
    raw = std::min(raw, plain);
  }
  std::printf("rows: %lld\n", static_cast<long long>(result.rows));
  std::printf("buffers: %lld\n", static_cast<long long>(result.buffers));
  std::printf("row_bytes: %lld\n", static_cast<long long>(result.bytes));
  std::printf("rows_per_second: %.0f\n", result.rows / ours);
  std::printf("buffer_mb_per_second: %.1f\n", result.bytes / ours / 1e6);
  std::printf("raw_mb_per_second: %.1f\n", result.bytes / raw / 1e6);
  benchcmp::Verdict verdict("bench_strmbuf");
  benchcmp::Answer arrived;
  if (buffered_seconds(shape, &result, &arrived) < 0) verdict.failure("the checked run", -1);
  verdict.compare("rows arrived", arrived, benchcmp::reference(rows_sent(shape)));
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", raw / ours);
  return 0;
}
