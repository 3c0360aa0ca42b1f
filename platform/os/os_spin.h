// The look for a peer's answer before a thread sleeps in the kernel, and how long it lasts.
#ifndef OS_SPIN_H
#define OS_SPIN_H

#include <chrono>
#include <cstdint>

namespace gvbos {

// How long a thread looks for an answer at one place before it sleeps. A hand-over often
// completes within microseconds while the peer runs on another core, and then looking saves
// the wake-up of a sleeping thread; where the peer waits for this very core (more running
// threads than processors, a processor quota) or answers later, looking only burns the time.
// So the length adapts to what looking wins here, as a spin lock's spins per delay do: a look
// that the answer ends (a win) makes the next one longer by a quarter of the longest, up to
// the longest; one that ends without it (a loss: the thread sleeps after all) halves it, and
// below a sixteenth of the longest it is none. While it is none, every 16th wait looks for a
// quarter of the longest, to learn whether looking wins again. Nothing but the outcomes of
// this budget's own waits decides it: not the host's load, not other threads (a budget
// belongs to one thread and one place).
class SpinBudget {
 public:
  static constexpr uint32_t kProbeEvery = 16;

  explicit constexpr SpinBudget(std::chrono::nanoseconds longest) : longest_(longest), limit_(longest) {}

  // How long the next wait looks before it sleeps; zero: it sleeps at once.
  std::chrono::nanoseconds next() {
    if (limit_.count() > 0) return limit_;
    return ++idle_ % kProbeEvery == 0 ? step() : std::chrono::nanoseconds(0);
  }
  // The answer came while the wait looked.
  void won() {
    limit_ = limit_ + step() < longest_ ? limit_ + step() : longest_;
    idle_ = 0;
  }
  // The wait looked as long as it was given and then slept.
  void lost() {
    limit_ /= 2;
    if (limit_ < longest_ / 16) limit_ = std::chrono::nanoseconds(0);
  }
  std::chrono::nanoseconds limit() const { return limit_; }
  std::chrono::nanoseconds longest() const { return longest_; }

  // Looks for `ready` as long as the budget gives, but never longer than `allowed` (the time
  // the caller still waits), and learns from the outcome: whether `ready` answered. A caller
  // that waits no longer looks only once, and a look its time cut short teaches nothing: it
  // did not look as long as the budget gave. `between` runs between two looks.
  template <typename Ready, typename Between>
  bool look(Ready ready, Between between, std::chrono::nanoseconds allowed = std::chrono::nanoseconds::max()) {
    if (ready()) return true;  // no wait at all: nothing to learn
    if (allowed.count() <= 0) return false;
    const std::chrono::nanoseconds given = next();
    if (given.count() == 0) return false;
    const bool cut = allowed < given;
    const auto end = std::chrono::steady_clock::now() + (cut ? allowed : given);
    do {
      between();
      if (ready()) {
        won();
        return true;
      }
    } while (std::chrono::steady_clock::now() < end);
    if (!cut) lost();
    return false;
  }

 private:
  std::chrono::nanoseconds step() const { return longest_ / 4; }

  std::chrono::nanoseconds longest_;
  std::chrono::nanoseconds limit_;
  uint32_t idle_ = 0;  // waits since the limit fell to none
};

// Whether the machine runs no more threads than it has processors (the running count of
// /proc/loadavg, read at most every 50 ms).
bool cores_to_spare();

// The look of a wait before it sleeps: its whole longest time while the machine has cores to
// spare, else as long as the budget has learnt that looking wins. Two peers that both learn
// settle on sleeping when each one's wake-up outlasts the other's look, since every look then
// loses: on an idle machine that made a socket's round trips ten times slower and the direct
// road's fetch a sixth slower. So the budget decides only while threads crowd the processors,
// where looking holds up a peer that waits for this very core.
template <typename Ready, typename Between>
bool look_before_sleep(SpinBudget& budget, Ready ready, Between between,
                       std::chrono::nanoseconds allowed = std::chrono::nanoseconds::max()) {
  if (cores_to_spare()) {
    SpinBudget whole(budget.longest());
    return whole.look(ready, between, allowed);
  }
  return budget.look(ready, between, allowed);
}

// A processor's pause between two looks.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace gvbos

#endif
