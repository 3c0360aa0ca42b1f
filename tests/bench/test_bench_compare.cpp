// The comparison every benchmark with a reference makes: two answers agree only when they hold
// the same rows, a run with a mismatched answer or a failed operation fails, the planted
// mismatch of GVB_BENCH_PLANT_MISMATCH makes equal answers differ, and the sides' order turns.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench_compare.h"

namespace {

using benchcmp::Answer;

struct Row {
  uint64_t id;
  double value;
};

Answer answer_of(const std::vector<Row>& rows) {
  Answer a;
  for (const Row& r : rows) a.add({r.id, Answer::bits(r.value)});
  return a;
}

const std::vector<Row> kRows = {{1, 0.5}, {2, 1.0}, {3, 1.5}, {40, 20.0}};

TEST(BenchCompare, AnswersAgreeOnlyWithTheSameRows) {
  EXPECT_EQ(answer_of(kRows), answer_of({kRows[3], kRows[1], kRows[0], kRows[2]})) << "any row order";
  struct Case {
    const char* name;
    std::vector<Row> rows;
  } cases[] = {
      {"an id changed", {{1, 0.5}, {2, 1.0}, {4, 1.5}, {40, 20.0}}},
      {"a value changed", {{1, 0.5}, {2, 1.0}, {3, 1.5000001}, {40, 20.0}}},
      {"a row missing", {{1, 0.5}, {2, 1.0}, {40, 20.0}}},
      {"a row more", {{1, 0.5}, {2, 1.0}, {3, 1.5}, {40, 20.0}, {41, 20.5}}},
      {"a row twice in place of another", {{1, 0.5}, {2, 1.0}, {2, 1.0}, {40, 20.0}}},
      {"the values paired with other ids", {{1, 1.0}, {2, 0.5}, {3, 1.5}, {40, 20.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    benchcmp::Verdict verdict("test");
    EXPECT_FALSE(verdict.compare(c.name, answer_of(c.rows), answer_of(kRows)));
    EXPECT_EQ(verdict.mismatches(), 1);
    EXPECT_NE(verdict.finish(), 0) << "a mismatch fails the run";
  }
}

TEST(BenchCompare, TheRunPassesOnlyWithoutMismatchesOrFailures) {
  benchcmp::Verdict clean("test");
  EXPECT_TRUE(clean.compare("same", answer_of(kRows), answer_of(kRows)));
  EXPECT_TRUE(clean.compare("same count", 12, 12));
  EXPECT_EQ(clean.finish(), 0);

  benchcmp::Verdict counts("test");
  EXPECT_FALSE(counts.compare("rows", 12, 13));
  EXPECT_NE(counts.finish(), 0);

  benchcmp::Verdict failed("test");
  failed.failure("an insert", -9);
  EXPECT_EQ(failed.failures(), 1);
  EXPECT_NE(failed.finish(), 0) << "a failed operation fails the run";
}

TEST(BenchCompare, APlantedMismatchMakesTheReferenceDiffer) {
  ASSERT_EQ(unsetenv("GVB_BENCH_PLANT_MISMATCH"), 0);
  benchcmp::Verdict unplanted("test");
  EXPECT_TRUE(unplanted.compare("rows", answer_of(kRows), benchcmp::reference(answer_of(kRows))));
  EXPECT_EQ(unplanted.finish(), 0);

  ASSERT_EQ(setenv("GVB_BENCH_PLANT_MISMATCH", "1", 1), 0);
  benchcmp::Verdict planted("test");
  EXPECT_FALSE(planted.compare("rows", answer_of(kRows), benchcmp::reference(answer_of(kRows))));
  EXPECT_NE(planted.finish(), 0);
  ASSERT_EQ(setenv("GVB_BENCH_PLANT_MISMATCH", "0", 1), 0);
  EXPECT_FALSE(benchcmp::plant_mismatch()) << "0 plants nothing";
  ASSERT_EQ(unsetenv("GVB_BENCH_PLANT_MISMATCH"), 0);
}

// A row's values given one by one make the same row as given together; each turn of a side is
// compared with the reference's answer of the same turn, which carries the planted mismatch.
TEST(BenchCompare, RowsByValueAndTurnByTurn) {
  Answer together, one_by_one;
  together.add({7, Answer::bits(0.5), 9});
  Answer::Row row;
  row << 7 << Answer::bits(0.5) << 9;
  one_by_one.add(row);
  EXPECT_EQ(together, one_by_one);

  ASSERT_EQ(unsetenv("GVB_BENCH_PLANT_MISMATCH"), 0);
  std::vector<Answer> ours, theirs;
  int turn = 0;
  const auto answers = [&](Answer* a) {
    for (const Row& r : kRows) a->add({r.id, Answer::bits(r.value)});
    if (turn++ == 2) a->add(99);  // our third turn has a row too many
    return 1.0;
  };
  benchcmp::alternate(3, {benchcmp::answering(&ours, answers),
                          benchcmp::answering(&theirs, [](Answer* a) { *a = answer_of(kRows); return 1.0; },
                                              benchcmp::Side::reference)});
  benchcmp::Verdict verdict("test");
  benchcmp::compare_turns(verdict, "rows", ours, theirs);
  EXPECT_EQ(verdict.mismatches(), 1) << "the turn with the extra row alone";

  ASSERT_EQ(setenv("GVB_BENCH_PLANT_MISMATCH", "1", 1), 0);
  std::vector<Answer> planted;
  benchcmp::answering(&planted, [](Answer* a) { *a = answer_of(kRows); return 1.0; }, benchcmp::Side::reference)();
  benchcmp::Verdict planted_verdict("test");
  benchcmp::compare_turns(planted_verdict, "rows", {answer_of(kRows)}, planted);
  EXPECT_EQ(planted_verdict.mismatches(), 1);
  benchcmp::Verdict short_verdict("test");
  benchcmp::compare_turns(short_verdict, "rows", {}, planted);
  EXPECT_EQ(short_verdict.mismatches(), 1) << "a side with fewer turns";
  ASSERT_EQ(unsetenv("GVB_BENCH_PLANT_MISMATCH"), 0);
}

// Each side goes first and last as often as the others; each side's results come in the order
// of its turns.
TEST(BenchCompare, TheSidesOrderTurnsEachTurn) {
  std::string order;
  std::vector<double> calls(3, 0);
  std::vector<std::function<double()>> sides;
  for (int side = 0; side < 3; ++side)
    sides.push_back([&, side] {
      order += static_cast<char>('a' + side);
      return side * 100 + calls[static_cast<size_t>(side)]++;
    });
  const auto results = benchcmp::alternate(3, sides);
  EXPECT_EQ(order, "abcbcacab");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1], (std::vector<double>{100, 101, 102}));
  EXPECT_EQ(benchcmp::median({5, 1, 3}), 3);
  EXPECT_EQ(benchcmp::median({4, 1, 3, 2}), 2.5);
}

}  // namespace
