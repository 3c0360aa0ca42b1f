/*
 * Checks named shared memory, the mutex and event that can live in it, and a watch that tells
 * whether a process still runs. The memory test maps one name twice within this process. The
 * cross-process tests create a mapping, drop its name and then fork, so parent and child act on
 * the same mutex and event through the inherited mapping. Children leave with _exit, which keeps
 * them from running the rest of the test program, and the parent reaps each with waitpid.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "os/os_shm.h"
#include "os/os_sync.h"
#include "platform/os/os_wait_probe.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared memory names are visible to the whole machine, so the process id separates parallel test
// runs and the counter separates calls within one run, as in gvb_os_test_shm_4711_1.
std::string unique(const char* what) {
  static int serial = 0;
  return std::string("gvb_os_test_") + what + "_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
}

TEST(NamedSharedMemory, CreateOpenAndRemove) {
  const std::string name = unique("shm");
  // Applied to 0660, this mask would leave 0600, so the check of the mode fails if the umask takes
  // part.
  const mode_t old_mask = umask(077);  // the mode asked for holds past the umask
  OS_shm a{}, b{}, c{};
  ASSERT_EQ(OS_shm_create(name.c_str(), 5000, OS_SHM_OWNER_AND_GROUP, static_cast<gid_t>(-1), &a), 0);
  umask(old_mask);
  struct stat st{};
  ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(OS_shm_create(name.c_str(), 5000, OS_SHM_OWNER_ONLY, static_cast<gid_t>(-1), &c), OS_SHM_EXISTS);
  EXPECT_EQ(c.view, nullptr);
  ASSERT_EQ(OS_shm_open(name.c_str(), &b), 0);
  // The size asked for comes back, not one rounded up to whole pages, which makes 4999 the last
  // valid index.
  EXPECT_EQ(b.size, 5000u);
  static_cast<char*>(a.view)[4999] = 'k';
  EXPECT_EQ(static_cast<char*>(b.view)[4999], 'k');
  EXPECT_EQ(static_cast<char*>(b.view)[0], 0) << "zero-filled";
  EXPECT_EQ(OS_shm_exists(name.c_str()), 1);
  EXPECT_EQ(OS_shm_unlink(name.c_str()), 0);
  EXPECT_EQ(OS_shm_exists(name.c_str()), 0);
  EXPECT_EQ(OS_shm_open(name.c_str(), &c), OS_SHM_FAILED);
  static_cast<char*>(b.view)[1] = 'm';  // mappings outlive the name
  EXPECT_EQ(static_cast<char*>(a.view)[1], 'm');
  OS_shm_close(&a);
  OS_shm_close(&b);
  EXPECT_EQ(OS_shm_unlink(name.c_str()), -1);
}

TEST(NamedSharedMemory, RefusedNames) {
  OS_shm s{};
  for (const std::string& bad : {std::string(), std::string("a/b"), std::string(300, 'x')})
    EXPECT_EQ(OS_shm_create(bad.c_str(), 16, OS_SHM_OWNER_ONLY, static_cast<gid_t>(-1), &s), OS_SHM_FAILED) << bad;
  EXPECT_EQ(OS_shm_create(nullptr, 16, OS_SHM_OWNER_ONLY, static_cast<gid_t>(-1), &s), OS_SHM_FAILED);
}

// Keeps both objects in one block, so a single mapping can hold them. They are bare storage until
// the init calls have run.
struct Sync {
  OS_sync_mutex mutex;
  OS_sync_event event;
};

TEST(MutexAndEvent, WaitTakesBothOrNeither) {
  Sync s;
  // The last argument of both init calls is 0 here, where only threads of this process take part,
  // and 1 in SharedSync, whose objects are used across a fork.
  ASSERT_EQ(OS_sync_mutex_init(&s.mutex, 0), 0);
  OS_sync_event_init(&s.event, 0, 0);
  // The event is clear: the wait times out and leaves the mutex free.
  EXPECT_EQ(OS_sync_wait_mutex_and_event(&s.mutex, &s.event, 50), OS_SYNC_WAIT_TIMEOUT);
  // Getting the lock with a zero timeout proves that the failed wait kept nothing. The lock is
  // then held on purpose for the next step.
  EXPECT_EQ(OS_sync_mutex_lock(&s.mutex, 0), OS_SYNC_WAIT_OK);
  // The event is set but the mutex is held elsewhere: the event stays set.
  OS_sync_event_set(&s.event);
  // The wait runs on a second thread because this one holds the mutex.
  std::thread other([&] { EXPECT_EQ(OS_sync_wait_mutex_and_event(&s.mutex, &s.event, 50), OS_SYNC_WAIT_TIMEOUT); });
  other.join();
  OS_sync_mutex_unlock(&s.mutex);
  // One successful wait took the mutex and used up the event, so the mutex has to be unlocked and
  // the event is clear afterwards.
  EXPECT_EQ(OS_sync_wait_mutex_and_event(&s.mutex, &s.event, 0), OS_SYNC_WAIT_OK);
  OS_sync_mutex_unlock(&s.mutex);
  EXPECT_EQ(OS_sync_event_wait(&s.event, 0), OS_SYNC_WAIT_TIMEOUT) << "auto-reset: taken once";
  OS_sync_mutex_destroy(&s.mutex);
}

// A mutex and an event in memory a forked child shares; the name is gone at once.
struct SharedSync {
  OS_shm shm{};
  Sync* s = nullptr;
  // Must run before the fork, so that the child inherits the mapping. If the memory cannot be
  // created, s stays null, and the tests check that before they use it.
  explicit SharedSync(int event_set) {
    const std::string name = unique("sync");
    EXPECT_EQ(OS_shm_create(name.c_str(), sizeof(Sync), OS_SHM_OWNER_ONLY, static_cast<gid_t>(-1), &shm), 0);
    OS_shm_unlink(name.c_str());
    if (!shm.view) return;
    // Constructs the object inside the mapping itself, so both processes reach the same bytes and
    // not copies made by the fork.
    s = new (shm.view) Sync;
    EXPECT_EQ(OS_sync_mutex_init(&s->mutex, 1), 0);
    OS_sync_event_init(&s->event, event_set, 1);
  }
  ~SharedSync() { OS_shm_close(&shm); }
};

TEST(MutexAndEvent, ASetWakesAWaiterOfAnotherProcess) {
  SharedSync shared(0);
  Sync* s = shared.s;
  ASSERT_NE(s, nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int rc = OS_sync_wait_mutex_and_event(&s->mutex, &s->event, 60000);  // a safety net
    OS_sync_mutex_unlock(&s->mutex);
    // A failed expectation in the child would not reach the parent's test result, so the outcome
    // travels as the exit code.
    _exit(rc == OS_SYNC_WAIT_OK ? 0 : 1);
  }
  // The event is set only once the child is seen asleep. Set earlier, it might be found already
  // set, and the test would not show that a sleeper is woken.
  const auto end = Clock::now() + std::chrono::seconds(60);  // a safety net
  while (!os_test::asleep_in_a_wait(child) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(os_test::asleep_in_a_wait(child)) << "the other process waits";
  OS_sync_event_set(&s->event);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A process that dies holding a shared mutex leaves it abandoned: waits fail, they do not hang.
TEST(MutexAndEvent, AMutexWhoseHolderDiedIsAbandoned) {
  // The event starts out set, so the wait can fail only because of the mutex, and the test can
  // check afterwards that the event was left alone.
  SharedSync shared(1);
  Sync* s = shared.s;
  ASSERT_NE(s, nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OS_sync_mutex_lock(&s->mutex, OS_SYNC_WAIT_FOREVER);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(OS_sync_wait_mutex_and_event(&s->mutex, &s->event, 1000), OS_SYNC_WAIT_ABANDONED);
  EXPECT_EQ(OS_sync_event_wait(&s->event, 0), OS_SYNC_WAIT_OK) << "the event was not taken";
  // Reporting the abandonment once does not clear it: a later lock gets the same answer instead of
  // the mutex.
  EXPECT_EQ(OS_sync_mutex_lock(&s->mutex, 1000), OS_SYNC_WAIT_ABANDONED) << "it stays unusable";
}

TEST(ProcessWatch, SeesTheEndOfAProcessNotYetReaped) {
  EXPECT_EQ(OS_peer_watch_open(0), -1);
  const int self = OS_peer_watch_open(getpid());
  ASSERT_GE(self, 0);
  EXPECT_EQ(OS_peer_watch_running(self), 1);
  OS_peer_watch_close(self);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  const int watch = OS_peer_watch_open(child);
  ASSERT_GE(watch, 0);
  EXPECT_EQ(OS_peer_watch_running(watch), 1);
  kill(child, SIGKILL);
  const auto start = Clock::now();
  // kill returns before the process has ended, so the state is polled. The child is not reaped
  // until after the check, which keeps it a zombie meanwhile.
  while (OS_peer_watch_running(watch) && Clock::now() - start < std::chrono::seconds(60))  // a safety net
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(OS_peer_watch_running(watch), 0) << "a zombie counts as ended";
  OS_peer_watch_close(watch);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(OS_peer_watch_open(child), -1) << "no such process any more";
}

}  // namespace
