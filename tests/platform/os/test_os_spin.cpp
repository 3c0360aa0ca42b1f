// The look for a peer's answer before a thread sleeps: its length follows what looking won at
// that place on that thread, and nothing else.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "os/os_spin.h"

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Feeds a budget outcomes ('W' a look the answer ended, 'L' a look that ended in sleep) and
// gives its limit after each, in microseconds.
std::vector<double> limits_after(gvbos::SpinBudget& budget, const std::string& outcomes) {
  std::vector<double> limits;
  for (char outcome : outcomes) {
    outcome == 'W' ? budget.won() : budget.lost();
    limits.push_back(static_cast<double>(budget.limit().count()) / 1000.0);
  }
  return limits;
}

TEST(SpinBudget, WinsLengthenTheLookAndLossesShortenItToNone) {
  struct Case {
    const char* what;
    std::string outcomes;
    std::vector<double> limits;
  } cases[] = {
      {"losses halve the longest look, and below a sixteenth it is none", "LLLLLL", {32, 16, 8, 4, 0, 0}},
      {"a win after losses lengthens it by a quarter of the longest", "LLLLWW", {32, 16, 8, 4, 20, 36}},
      {"wins lengthen it up to the longest, no further", "WLWWWW", {64, 32, 48, 64, 64, 64}},
      {"one win in three keeps a short look", "WLLWLLWLLWLL", {64, 32, 16, 32, 16, 8, 24, 12, 6, 22, 11, 5.5}},
      {"one win in four ends it", "WLLLWLLL", {64, 32, 16, 8, 24, 12, 6, 0}},
      {"from none, a win starts again at a quarter", "LLLLLWW", {32, 16, 8, 4, 0, 16, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gvbos::SpinBudget budget(microseconds(64));
    EXPECT_EQ(budget.next(), microseconds(64)) << "a new budget looks its longest";
    EXPECT_EQ(limits_after(budget, c.outcomes), c.limits);
  }
}

TEST(SpinBudget, WithoutLooksEverySixteenthWaitLooksForAQuarterOfTheLongest) {
  gvbos::SpinBudget budget(microseconds(64));
  for (int i = 0; i < 5; ++i) budget.lost();
  ASSERT_EQ(budget.limit(), nanoseconds(0));
  std::vector<int> probes;  // the waits, counted from 1, that look
  for (int wait = 1; wait <= 48; ++wait) {
    const nanoseconds span = budget.next();
    if (span.count() == 0) continue;
    EXPECT_EQ(span, microseconds(16)) << wait;
    probes.push_back(wait);
    budget.lost();  // the probe wins nothing: none stays none
  }
  EXPECT_EQ(probes, (std::vector<int>{16, 32, 48}));
  EXPECT_EQ(budget.next(), nanoseconds(0));
  budget.won();  // a probe that wins: looks again on every wait
  EXPECT_EQ(budget.next(), microseconds(16));
  EXPECT_EQ(budget.next(), microseconds(16));
}

// The look itself: an answer there at once teaches nothing; one that comes while it looks is a
// win; none is a loss once the limit has passed, and the wait then sleeps.
TEST(SpinBudget, ALookLearnsOnlyFromAnswersItWaitedFor) {
  // Looks of seconds: an answer on the third call comes well within them however loaded the
  // machine, so only the outcome decides what is learnt.
  gvbos::SpinBudget budget(seconds(4));
  int calls = 0, betweens = 0;
  EXPECT_TRUE(budget.look([&] { return ++calls >= 1; }, [&] { ++betweens; }));
  EXPECT_EQ(betweens, 0);
  EXPECT_EQ(budget.limit(), seconds(4)) << "an answer there at once is no win";

  budget.lost();  // 2 s
  calls = betweens = 0;
  EXPECT_TRUE(budget.look([&] { return ++calls >= 3; }, [&] { ++betweens; }));
  EXPECT_EQ(betweens, 2);
  EXPECT_EQ(budget.limit(), seconds(3)) << "an answer that came while looking is a win";

  gvbos::SpinBudget brief(microseconds(40));
  calls = betweens = 0;
  EXPECT_FALSE(brief.look([&] { return ++calls < 0; }, [&] { ++betweens; }));
  EXPECT_GE(betweens, 1);
  EXPECT_EQ(brief.limit(), microseconds(20)) << "no answer within the look is a loss";
}

// A caller that waits no longer (a zero timeout, a deadline passed) gets one look at the answer:
// no spin, and neither a loss nor a wait towards the next probe is counted. A look that the
// caller's time cuts short looks no longer than that time and counts no loss either.
TEST(SpinBudget, ALookKeepsToTheCallersTime) {
  struct Case {
    const char* what;
    int losses_before;        // the budget's state: 0 looks its longest, 5 looks none
    nanoseconds allowed;
    bool cut;                 // the look ran for `allowed`, not for the budget's length
  } cases[] = {
      {"a zero timeout on a budget that looks", 0, nanoseconds(0), false},
      {"a deadline already passed", 0, nanoseconds(-1), false},
      {"a zero timeout on a budget that looks no more", 5, nanoseconds(0), false},
      {"a time shorter than the look", 0, microseconds(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A look that spins at all calls `between` at least once.
    gvbos::SpinBudget budget(microseconds(64));
    for (int i = 0; i < c.losses_before; ++i) budget.lost();
    const nanoseconds limit = budget.limit();
    int calls = 0, betweens = 0;
    for (uint32_t wait = 1; wait < gvbos::SpinBudget::kProbeEvery; ++wait)
      EXPECT_FALSE(budget.look([&] { return ++calls < 0; }, [&] { ++betweens; }, c.allowed));
    if (c.cut) {
      EXPECT_GE(betweens, 1) << "a look within the caller's time";
    } else {
      EXPECT_EQ(betweens, 0) << "no spin";
      EXPECT_EQ(calls, static_cast<int>(gvbos::SpinBudget::kProbeEvery) - 1) << "one look at the answer a wait";
    }
    EXPECT_EQ(budget.limit(), limit) << "no loss counted";
    // The waits the caller's time ended were not counted towards the probe: the next wait
    // of a budget that looks no more still sleeps at once.
    if (limit.count() == 0) {
      EXPECT_EQ(budget.next(), nanoseconds(0));
    }
  }
}

}  // namespace
