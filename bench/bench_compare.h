// What every benchmark with a reference shares for a fair and checked comparison: the sides run
// in turns whose order alternates, medians of their times, the answers of both sides reduced to
// a row count and an order-free checksum and compared, and a verdict that counts failed
// operations and mismatches and fails the run on any. GVB_BENCH_PLANT_MISMATCH=1 adds a row to
// every answer of the reference, to show that a mismatch fails the run.
#ifndef GVB_BENCH_COMPARE_H
#define GVB_BENCH_COMPARE_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace benchcmp {

// An answer: its rows and the sum of a mixed digest of each row's values (any row order).
struct Answer {
  long long rows = 0;
  uint64_t sum = 0;
  static uint64_t mix(uint64_t v) {  // splitmix64's finaliser: one changed bit changes the sum
    v += 0x9e3779b97f4a7c15ull;
    v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ull;
    v = (v ^ (v >> 27)) * 0x94d049bb133111ebull;
    return v ^ (v >> 31);
  }
  // A row's values mixed one by one, each with what came before it in the row (for rows whose
  // values come in a loop: a shape's points).
  struct Row {
    uint64_t digest = 0;
    Row& operator<<(uint64_t v) {
      digest = mix(digest ^ v);
      return *this;
    }
  };
  void add(const Row& row) {
    sum += row.digest;
    ++rows;
  }
  // A row of several values.
  void add(std::initializer_list<uint64_t> values) {
    Row row;
    for (const uint64_t v : values) row << v;
    add(row);
  }
  void add(uint64_t value) { add({value}); }
  static uint64_t bits(double d) {
    uint64_t v = 0;
    std::memcpy(&v, &d, sizeof v);
    return v;
  }
  bool operator==(const Answer& o) const { return rows == o.rows && sum == o.sum; }
};

inline bool plant_mismatch() {
  const char* v = std::getenv("GVB_BENCH_PLANT_MISMATCH");
  return v && *v && std::strcmp(v, "0") != 0;
}

// The reference's answer as the comparison sees it: with GVB_BENCH_PLANT_MISMATCH set, one row more.
inline Answer reference(Answer a) {
  if (plant_mismatch()) a.add(0x91a47ull);
  return a;
}

// Failed operations and mismatched answers of a run; thread-safe. The first few of each are
// printed on stderr as they happen, the counts at the end.
class Verdict {
 public:
  explicit Verdict(const char* program) : program_(program) {}
  void failure(const std::string& what, long long status) {
    if (failures_++ < kShown) say("failed: " + what + ": " + std::to_string(status));
  }
  // Whether the two answers agree; a mismatch is counted and said.
  bool compare(const std::string& what, const Answer& ours, const Answer& theirs) {
    if (ours == theirs) return true;
    if (mismatches_++ < kShown)
      say("mismatch: " + what + ": " + std::to_string(ours.rows) + " rows (checksum " + hex(ours.sum) +
          ") against the other side's " + std::to_string(theirs.rows) + " (checksum " + hex(theirs.sum) + ")");
    return false;
  }
  // A count (or any single figure) against the one expected.
  bool compare(const std::string& what, long long ours, long long expected) {
    if (ours == expected) return true;
    if (mismatches_++ < kShown)
      say("mismatch: " + what + ": " + std::to_string(ours) + " against " + std::to_string(expected));
    return false;
  }
  long long failures() const { return failures_.load(); }
  long long mismatches() const { return mismatches_.load(); }
  bool passed() const { return failures() == 0 && mismatches() == 0; }
  // Prints the counts; the program's exit status: 0 when nothing failed or differed.
  int finish() const {
    std::printf("failed_operations: %lld\nmismatches: %lld\n", failures(), mismatches());
    std::fflush(stdout);
    if (passed()) return 0;
    std::fprintf(stderr, "%s: the run failed: %lld failed operations, %lld mismatched answers\n", program_, failures(),
                 mismatches());
    return 1;
  }

 private:
  static constexpr long long kShown = 5;
  static std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
  }
  void say(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    std::fprintf(stderr, "%s: %s\n", program_, line.c_str());
  }
  const char* program_;
  std::atomic<long long> failures_{0}, mismatches_{0};
  std::mutex lock_;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Turns of each side (GVB_BENCH_TURNS, default fallback; at least 1).
inline int turns(int fallback) {
  const char* v = std::getenv("GVB_BENCH_TURNS");
  const int n = v && *v ? std::atoi(v) : fallback;
  return n > 0 ? n : 1;
}

// The side that goes k-th in turn t: the order turns by one each turn, so that each side goes
// first, and last, as often as the others.
inline size_t side_at(int turn, size_t k, size_t sides) { return (static_cast<size_t>(turn) + k) % sides; }

// Runs every side `turns` times, the order alternating; each side's results (seconds, or any
// figure it returns) in the order of its turns.
inline std::vector<std::vector<double>> alternate(int turns, const std::vector<std::function<double()>>& sides) {
  std::vector<std::vector<double>> results(sides.size());
  for (int t = 0; t < turns; ++t)
    for (size_t k = 0; k < sides.size(); ++k) {
      const size_t side = side_at(t, k, sides.size());
      results[side].push_back(sides[side]());
    }
  return results;
}

// A side of `alternate` whose every turn also gives an answer, kept in `answers` in the order of
// the turns; the reference's answers pass through `reference` (the planted mismatch).
enum class Side { ours, reference };
inline std::function<double()> answering(std::vector<Answer>* answers, std::function<double(Answer*)> turn,
                                         Side side = Side::ours) {
  return [answers, turn = std::move(turn), side] {
    Answer answer;
    const double result = turn(&answer);
    answers->push_back(side == Side::reference ? reference(answer) : answer);
    return result;
  };
}

// Each turn's answer of one side against the reference's answer of the same turn.
inline void compare_turns(Verdict& verdict, const std::string& what, const std::vector<Answer>& ours,
                          const std::vector<Answer>& theirs) {
  verdict.compare(what + ": turns", static_cast<long long>(ours.size()), static_cast<long long>(theirs.size()));
  for (size_t turn = 0; turn < ours.size() && turn < theirs.size(); ++turn)
    verdict.compare(what + ", turn " + std::to_string(turn), ours[turn], theirs[turn]);
}

}  // namespace benchcmp

#endif
