// Encodes and decodes one million points of mixed shapes (points, lines with z values, areas
// with measures) and compares with copying the same point arrays with memcpy in the same run.
// Prints points per second for each direction, each direction's ratio to the copy, the round
// trip's ratio to copying there and back, and last the weaker direction's ratio: a reader or a
// writer of shapes runs at that speed at best. Each figure is the best of its rounds. The shapes
// decoded after the last round (every coordinate) are compared with the ones made at the start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_compare.h"
#include "system/cfeature.h"

namespace {

constexpr int32_t kTotalPoints = 1000000;
constexpr int kRounds = 11;

using Clock = std::chrono::steady_clock;

struct Kind {
  int16_t entity;
  int32_t points;
  bool z, m;
};

// A repeating mix: one point, a 20-point line with z values, a 100-point area with measures.
constexpr Kind kMix[] = {{GM_POINT, 1, false, false}, {GM_LINE, 20, true, false}, {GM_AREA, 100, false, true}};

GmShape* make_shape(const Kind& kind, std::mt19937& rng) {
  GmShape* s = nullptr;
  if (GmShapeCreate(nullptr, &s) != 0 || GmsShapeAllocate(s, kind.points, kind.z, kind.m) != 0) std::exit(1);
  std::uniform_int_distribution<int32_t> start(1000000, 100000000), step(-300, 300);
  int32_t x = start(rng), y = start(rng), z = start(rng) / 100, m = 0;
  for (int32_t i = 0; i < kind.points; ++i) {
    s->pts[i] = GmPoint{x += step(rng), y += step(rng)};
    if (kind.z) s->z[i] = z += step(rng);
    if (kind.m) s->m[i] = m += 10;
  }
  s->numofpts = kind.points;
  s->entity = kind.entity;
  return s;
}

int32_t flags_of(const GmShape* s) { return (s->z ? GVS_CF_Z_VALUES : 0) | (s->m ? GVS_CF_MEASURES : 0); }

// Every shape's coordinates, by its place in the list.
benchcmp::Answer coordinates(const std::vector<GmShape*>& shapes) {
  benchcmp::Answer answer;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const GmShape* s = shapes[i];
    benchcmp::Answer::Row row;
    row << i << static_cast<uint64_t>(s->entity) << static_cast<uint64_t>(s->numofpts);
    for (int32_t k = 0; k < s->numofpts; ++k) {
      row << (static_cast<uint64_t>(static_cast<uint32_t>(s->pts[k].x)) << 32 | static_cast<uint32_t>(s->pts[k].y));
      if (s->z) row << static_cast<uint32_t>(s->z[k]);
      if (s->m) row << static_cast<uint32_t>(s->m[k]);
    }
    answer.add(row);
  }
  return answer;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::mt19937 rng(42);
  std::vector<GmShape*> shapes;
  int64_t points = 0;
  for (size_t i = 0; points < kTotalPoints; ++i) {
    shapes.push_back(make_shape(kMix[i % 3], rng));
    points += shapes.back()->numofpts;
  }
  for (GmShape* s : shapes)
    if (GVS_comp_feature_alloc(s, s->numofpts, flags_of(s), 0) != 0) return 1;
  const benchcmp::Answer made = coordinates(shapes);

  // The reference: the same arrays copied into a block of their size.
  size_t array_bytes = 0;
  for (const GmShape* s : shapes)
    array_bytes += s->numofpts * (sizeof(GmPoint) + (s->z ? 4 : 0) + (s->m ? 4 : 0));
  std::vector<unsigned char> copy(array_bytes);

  double best_encode = 1e9, best_decode = 1e9, best_copy = 1e9;
  int64_t compressed_bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (GmShape* s : shapes)
      if (GVS_feature_compress(s, flags_of(s)) != 0) return 1;
    best_encode = std::min(best_encode, seconds_since(start));

    compressed_bytes = 0;
    for (const GmShape* s : shapes) compressed_bytes += GVS_get_compressed_buffer_size(s);

    start = Clock::now();
    for (GmShape* s : shapes)  // decoding restores the coordinates for the next round
      if (GVS_feature_uncompress(1, s) != 0) return 1;
    best_decode = std::min(best_decode, seconds_since(start));

    start = Clock::now();
    unsigned char* out = copy.data();
    for (const GmShape* s : shapes) {
      const size_t n = s->numofpts;
      std::memcpy(out, s->pts, n * sizeof(GmPoint));
      out += n * sizeof(GmPoint);
      if (s->z) {
        std::memcpy(out, s->z, n * 4);
        out += n * 4;
      }
      if (s->m) {
        std::memcpy(out, s->m, n * 4);
        out += n * 4;
      }
    }
    best_copy = std::min(best_copy, seconds_since(start));
    if (copy[round % copy.size()] == 0xFF && copy[0] == 0x01) std::puts("");  // keep the copy
  }

  const double encode_rate = points / best_encode;
  const double decode_rate = points / best_decode;
  const double copy_rate = points / best_copy;
  const double round_trip_rate = points / (best_encode + best_decode);
  const double there_and_back_rate = points / (2 * best_copy);
  std::printf("shapes: %zu\n", shapes.size());
  std::printf("points: %lld\n", static_cast<long long>(points));
  std::printf("array_bytes: %zu\n", array_bytes);
  std::printf("compressed_bytes: %lld\n", static_cast<long long>(compressed_bytes));
  std::printf("encode_points_per_second: %.0f\n", encode_rate);
  std::printf("decode_points_per_second: %.0f\n", decode_rate);
  std::printf("memcpy_points_per_second: %.0f\n", copy_rate);
  std::printf("encode_ratio: %.4f\n", encode_rate / copy_rate);
  std::printf("decode_ratio: %.4f\n", decode_rate / copy_rate);
  std::printf("round_trip_ratio: %.4f\n", round_trip_rate / there_and_back_rate);
  benchcmp::Verdict verdict("bench_compressed");
  verdict.compare("coordinates decoded", coordinates(shapes), benchcmp::reference(made));
  for (GmShape* s : shapes) {
    GVS_comp_feature_free(s);
    GmShapeFree(s);
  }
  if (const int status = verdict.finish()) return status;
  std::printf("ratio_is: the weaker of encode_ratio and decode_ratio\n");
  std::printf("ratio: %.4f\n", std::min(encode_rate, decode_rate) / copy_rate);
  return 0;
}
