// The child-program manager: many short-lived children with their exit codes, stops through the
// stop object, the start-up exchange over the pipe channel, the purge of a dead server's locks,
// and temporary files. Started children are this test program itself in a role named by its
// first argument.
#include "server/svrsys/shm/shm_test_support.h"

#include "system/lo_pipe.h"
#include "svrsys/shm/sm_locks.h"
#include "svrsys/shm/subprograms.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace shmtest;

namespace {

void append_line(const char* path, const char* text) {
  // The temporary stream is closed at the end of the statement, so the line is in the file before
  // the process can end. Append mode keeps the order of the lines, which the stop tests compare.
  std::ofstream(path, std::ios::app) << text << "\n";
}

// The stop callback takes no arguments, so the path reaches it through this global. It must be set
// before the callback is registered, since a stop may arrive right after that.
const char* g_marker = nullptr;
void stop_callback() { append_line(g_marker, "callback"); }

std::string long_text(size_t n) {
  std::string s(n, 'x');
  // The repeating alphabet makes lost or shifted pieces visible, which a text of equal characters
  // would hide. Index 25 gives 'z' and index 26 gives 'a' again.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The roles of a started child; its last three words are the stop object and its two pipe ends.
int run_role(const std::vector<std::string>& a) {
  // The role's own words are counted from the front and the three added by the manager from the
  // back. For exit-code with "5" there are six words, and a[3] is the stop object's name.
  const size_t n = a.size();
  const std::string& role = a[1];
  const char* stop_name = a[n - 3].c_str();
  if (role == "exit-code") return std::atoi(a[2].c_str());
  if (role == "stop-wait" || role == "stop-guarded") {
    g_marker = a[2].c_str();
    SubPrograms_OnStop(stop_callback, stop_name);
    if (role == "stop-guarded") {
      // Stops are held back from here until the matching call with 1. The parent is told only
      // afterwards, so its stop is sure to fall inside the section. Its callback line must then
      // follow "released".
      SubPrograms_StopHandling(0);
      LO_write_long(std::atoi(a[n - 2].c_str()), 1);  // inside the guarded region now
      usleep(300000);
      append_line(g_marker, "released");
      SubPrograms_StopHandling(1);
    } else {
      // Sent only after the callback is registered. The parent waits for this value before it
      // stops the child.
      LO_write_long(std::atoi(a[n - 2].c_str()), 1);
    }
    // pause returns after a handled signal, so it is called in a loop. The child does not leave
    // this by itself; it ends through its stop handling or by being terminated.
    for (;;) pause();
  }
  if (role == "startup") {
    int w = -1, r = -1;
    if (LO_open_client(a[n - 2].c_str(), a[n - 1].c_str(), &w, &r) != 0) return 10;
    // Static because 300000 bytes are a lot for the stack. The buffer is larger than the 250000
    // characters the parent sends.
    static char password[64], home[256], big[300000];
    int32_t kind = 0;
    int16_t size = 0;
    // The order and types of the reads must match the parent's writes exactly: string, long,
    // short, string, string. Everything is read before the first answer is written, so the two
    // sides cannot block each other on full pipes.
    if (LO_read_string(r, password, sizeof password) != 0 || LO_read_long(r, &kind) != 0 ||
        LO_read_short(r, &size) != 0 || LO_read_string(r, home, sizeof home) != 0 ||
        LO_read_string(r, big, sizeof big) != 0)
      return 11;
    const bool big_ok = std::string(big) == long_text(std::strlen(big));
    // The answers are built from the values received: the length of the long text or -1 if its
    // content is wrong, then size + kind, 4096 + 3 = 4099, then both strings joined.
    if (LO_write_long(w, big_ok ? static_cast<int32_t>(std::strlen(big)) : -1) != 0 ||
        LO_write_short(w, static_cast<int16_t>(size + kind)) != 0 ||
        LO_write_string(w, (std::string(password) + "@" + home).c_str()) != 0)
      return 12;
    return 0;
  }
  if (role == "lock-and-exit") {
    SM_HANDLE* h = nullptr;
    if (SM_server_open(nullptr, a[2].c_str(), "", 0, nullptr, &h) != 0) return 20;
    // The envelope, the layer and the state are the ones the purge test asks for later, so the
    // locks left here stand in its way.
    SM_ENVELOPE e{0, 0, 10, 10};
    if (SM_pinfo_add(h, getpid()) != 0 || SM_lock_add(h, 1, SM_UPDATE_LAYER, &e) != 0 ||
        SM_state_lock_add(h, 5, SM_EXCLUSIVE_STATE) != 0 || SM_table_lock_add(h, 1, SM_EXCLUSIVE_TABLE) != 0)
      return 21;
    return 3;  // ends holding everything
  }
  return 99;
}

// Started as a child: play the role and end before the tests run.
const bool g_role_ran = [] {
  // This runs during static initialisation, before main, where argv cannot be reached, so the
  // words are read from /proc, separated by zero bytes. A role must not use globals defined
  // further down, such as g_deaths, as they may not be set up yet.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string word; std::getline(in, word, '\0');) args.push_back(word);
  // Five words are the least for which both a[2] and a[n - 3] exist. An ordinary test run does not
  // name one of these roles as its first argument and goes on to main.
  if (args.size() >= 5 && (args[1] == "exit-code" || args[1] == "stop-wait" || args[1] == "stop-guarded" ||
                           args[1] == "startup" || args[1] == "lock-and-exit")) {
    const int code = run_role(args);
    // _exit does not write out stdio buffers, so this has to be done first.
    std::fflush(nullptr);
    _exit(code);
  }
  return false;
}();

std::string self_path() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink does not end the text with a zero byte, so one byte was kept free for it. On failure
  // the path becomes empty.
  path[n > 0 ? n : 0] = '\0';
  return path;
}

// Deaths reported by the manager.
struct Deaths {
  std::mutex m;
  std::condition_variable cv;
  // A map with one value per pid would swallow a second report of the same child. Here it shows up
  // as an extra entry.
  std::multimap<int, int> codes;  // pid -> exit code
};
Deaths g_deaths;

void on_death(int pid, int code) {
  // The manager can report a death while a test is waiting, so the map is changed under the lock
  // and the waiter is woken afterwards.
  std::lock_guard<std::mutex> lk(g_deaths.m);
  g_deaths.codes.emplace(pid, code);
  g_deaths.cv.notify_all();
}

bool wait_deaths(size_t count, int seconds = 20) {
  std::unique_lock<std::mutex> lk(g_deaths.m);
  // The count covers all deaths since SetUp, not just new ones. The result is false when the time
  // runs out, which one test uses to show that no report came.
  return g_deaths.cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return g_deaths.codes.size() >= count; });
}

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // Emptied before the manager starts, so the counts of one test do not include the children
      // of another. The inner block gives the lock back before on_death can be called.
      std::lock_guard<std::mutex> lk(g_deaths.m);
      g_deaths.codes.clear();
    }
    ASSERT_EQ(SubPrograms_Initialize(0, "test", on_death), 0);
    program_ = self_path();
  }
  void TearDown() override { SubPrograms_End(); }
  std::string marker() {
    // The pid and the counter keep the names of parallel runs and of one test apart. A leftover
    // file is removed because the children only append.
    std::string path = "/tmp/gvb_marker_" + std::to_string(getpid()) + "_" + std::to_string(++markers_);
    unlink(path.c_str());
    return path;
  }
  // Starts a child in a stop role and waits until it watches its stop object: its id, or -1.
  int start_stoppable(const char* role, const std::string& done, int* from_child) {
    const int pid =
        SubPrograms_StartProgram(0, 0, program_.c_str(), from_child, nullptr, 2, role, done.c_str(), nullptr);
    // Blocks until the child has written its value. Without this a stop could arrive before the
    // child has registered its callback.
    int32_t ready = 0;
    return pid > 0 && LO_read_long(*from_child, &ready) == 0 ? pid : -1;
  }
  static std::string read_file(const std::string& path) {
    std::stringstream s;
    // A missing file reads as an empty string, so a callback that did not run shows as a failed
    // comparison.
    s << std::ifstream(path).rdbuf();
    return s.str();
  }
  std::string program_;
  int markers_ = 0;
};

}  // namespace

TEST_F(Manager, EveryExitOfManyShortLivedChildrenIsReportedOnce) {
  constexpr int kChildren = 70;
  std::map<int, int> expected;
  for (int i = 0; i < kChildren; ++i) {
    // The codes run from 1 to 70, so each child has its own and a code reported for the wrong pid
    // is noticed.
    const std::string code = std::to_string(i + 1);
    const int pid = SubPrograms_StartProgram(0, 0, program_.c_str(), nullptr, nullptr, 2, "exit-code", code.c_str(),
                                             nullptr);
    ASSERT_GT(pid, 0);
    expected[pid] = i + 1;
  }
  ASSERT_TRUE(wait_deaths(kChildren));
  usleep(100000);  // a second report would come now
  std::lock_guard<std::mutex> lk(g_deaths.m);
  ASSERT_EQ(g_deaths.codes.size(), static_cast<size_t>(kChildren));
  for (const auto& [pid, code] : expected) {
    EXPECT_EQ(g_deaths.codes.count(pid), 1u);
    EXPECT_EQ(g_deaths.codes.find(pid)->second, code);
    EXPECT_EQ(SubPrograms_ProgramAlive(pid), 0);
  }
}

TEST_F(Manager, AStopThroughTheStopObjectRunsTheCallback) {
  const std::string done = marker();
  int from_child = -1;
  const int pid = start_stoppable("stop-wait", done, &from_child);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(SubPrograms_ProgramAlive(pid), 1);
  EXPECT_EQ(SubPrograms_StopProgram(pid), 0);
  ASSERT_TRUE(wait_deaths(1));
  // A stop ends the child with 0 after its callback, whereas a terminated child is reported with
  // 99.
  EXPECT_EQ(g_deaths.codes.find(pid)->second, 0);
  EXPECT_EQ(read_file(done), "callback\n");
  // Once its end was reported, the child is no longer known and a second stop gives -3, the same
  // as for a process the manager did not start.
  EXPECT_EQ(SubPrograms_StopProgram(pid), -3);
  EXPECT_EQ(SubPrograms_StopProgram(1), -3);
  LO_close(from_child);
  unlink(done.c_str());
}

TEST_F(Manager, AStopWaitsForTheStopHandlingSection) {
  const std::string done = marker();
  int from_child = -1;
  const int pid = start_stoppable("stop-guarded", done, &from_child);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(SubPrograms_StopProgram(pid), 0);
  ASSERT_TRUE(wait_deaths(1));
  EXPECT_EQ(read_file(done), "released\ncallback\n");
  LO_close(from_child);
  unlink(done.c_str());
}

TEST_F(Manager, TerminatedChildrenEndWith99AndPausedDeathsComeOnResume) {
  int from_child = -1;
  const std::string done = marker();
  const int waiting = start_stoppable("stop-wait", done, &from_child);
  ASSERT_GT(waiting, 0);
  EXPECT_EQ(SubPrograms_TerminateProgram(waiting), 0);
  ASSERT_TRUE(wait_deaths(1));
  // The child is still waiting when it is terminated, so the 99 comes from the termination and not
  // from its role.
  EXPECT_EQ(g_deaths.codes.find(waiting)->second, 99);
  EXPECT_EQ(SubPrograms_TerminateProgram(waiting), -3);
  // Mode 1 pauses the watcher: the child's end is reported only after the resume.
  const int quick = SubPrograms_StartProgram(1, 0, program_.c_str(), nullptr, nullptr, 2, "exit-code", "5", nullptr);
  ASSERT_GT(quick, 0);
  // One second is ample for a child that exits at once. The wait must run out, because the paused
  // watcher may not report it yet.
  EXPECT_FALSE(wait_deaths(2, 1));
  SubPrograms_DeathHandling(1);
  ASSERT_TRUE(wait_deaths(2));
  EXPECT_EQ(g_deaths.codes.find(quick)->second, 5);
  LO_close(from_child);
}

// The listener resumes the watcher while it waits for a connection and pauses it again as soon
// as one comes: a pause right after a resume must still be acknowledged.
TEST_F(Manager, APauseRightAfterAResumeReturns) {
  std::atomic<bool> finished{false};
  // Detached and not joined, since a join would hang along with the thread. The reference to
  // finished stays valid: the test returns only after the thread has set it, and otherwise the
  // whole process ends below.
  std::thread([&finished] {
    for (int i = 0; i < 2000; ++i) {
      SubPrograms_DeathHandling(1);
      SubPrograms_DeathHandling(0);
    }
    finished = true;
  }).detach();
  // 400 waits of 50 ms allow 20 seconds for the 2000 rounds.
  for (int i = 0; i < 400 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!finished) {  // the pause hangs: nothing would end the process otherwise
    ADD_FAILURE() << "a pause after a resume never returned";
    std::fflush(nullptr);
    _exit(1);
  }
  // The last round ended with a pause, so the watcher is resumed before TearDown ends the manager.
  SubPrograms_DeathHandling(1);
}

TEST_F(Manager, StartUpValuesTravelOverThePipeChannel) {
  int from_child = -1, to_child = -1;
  const int pid = SubPrograms_StartProgram(0, 0, program_.c_str(), &from_child, &to_child, 5, "startup", "host", "db",
                                           "user", SUBPROGRAMS_NO_CHANNEL, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(LO_open_server(to_child, from_child), 0);
  // The child's pid is passed along with the pipe, and 1 means that the child has connected. Only
  // then are the values sent.
  EXPECT_EQ(LO_wait_for_client(from_child, pid, 180), 1);
  const std::string big = long_text(250000);  // more than a pipe holds at once
  ASSERT_EQ(LO_write_string(to_child, "s3cret"), 0);
  ASSERT_EQ(LO_write_long(to_child, 3), 0);
  ASSERT_EQ(LO_write_short(to_child, 4096), 0);
  ASSERT_EQ(LO_write_string(to_child, "/home/gvb"), 0);
  ASSERT_EQ(LO_write_string(to_child, big.c_str()), 0);
  int32_t length = 0;
  int16_t sum = 0;
  char answer[128];
  ASSERT_EQ(LO_read_long(from_child, &length), 0);
  EXPECT_EQ(length, 250000);
  ASSERT_EQ(LO_read_short(from_child, &sum), 0);
  EXPECT_EQ(sum, 4099);
  ASSERT_EQ(LO_read_string(from_child, answer, sizeof answer), 0);
  EXPECT_STREQ(answer, "s3cret@/home/gvb");
  EXPECT_NE(LO_disconnect(to_child), 0);
  EXPECT_NE(LO_disconnect(from_child), 0);
  ASSERT_TRUE(wait_deaths(1));
  EXPECT_EQ(g_deaths.codes.find(pid)->second, 0);
}

TEST_F(Manager, TheListenerPurgesTheLocksOfAServerThatEnded) {
  Counts one_table;
  // With room for one table lock and one state lock, the child's entries fill both tables. The
  // listener can then succeed only if the dead server's entries are cleared.
  one_table.maxtablelocks = 1;
  one_table.statelocks = 1;
  Master master("purge", one_table);
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  const int pid = SubPrograms_StartProgram(0, 0, program_.c_str(), nullptr, nullptr, 2, "lock-and-exit",
                                           master.name().c_str(), nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_deaths(1));
  ASSERT_EQ(g_deaths.codes.find(pid)->second, 3);
  EXPECT_EQ(SM_shared_info(h, 3), 1);  // the dead server's entries are still there
  EXPECT_EQ(SM_shared_info(h, 13), 1);
  const SM_ENVELOPE e{0, 0, 10, 10};
  EXPECT_EQ(SM_lock_add(h, 1, SM_UPDATE_LAYER, &e), 0);
  EXPECT_EQ(SM_shared_info(h, 3), 1);  // its entry replaced by the listener's
  EXPECT_EQ(SM_state_lock_add(h, 5, SM_EXCLUSIVE_STATE), 0);
  // Table 2 does not conflict with the dead server's lock on table 1, so this request tests the
  // lack of space and not the conflict.
  EXPECT_EQ(SM_table_lock_add(h, 2, SM_SHARED_TABLE), 0);  // the full table made room
  // Clearing the locks leaves the process entry in place. The listener has to delete it
  // separately.
  EXPECT_NE(SM_pinfo_find(h, pid), nullptr);
  EXPECT_EQ(SM_pinfo_delete(h, pid), 0);
}

TEST_F(Manager, StartingAsAUserOnlyWorksForThisProcesssUser) {
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string home = "/tmp/gvb_home_" + std::to_string(getpid());
  mkdir(home.c_str(), 0700);
  mkdir((home + "/bin").c_str(), 0700);
  // The program is looked up as bin/tendr below the given home, so a link there leads back to this
  // test program, which then plays the exit-code role.
  ASSERT_EQ(symlink(program_.c_str(), (home + "/bin/tendr").c_str()), 0);
  EXPECT_EQ(SubPrograms_StartProgramAsUser(0, 0, home.c_str(), nullptr, nullptr, "someone_else", "pw", 2, "exit-code",
                                           "4", nullptr),
            -9);
  // A domain in front of the name does not matter: only the part after the backslash has to be the
  // current user.
  const std::string me = std::string("WORKGROUP\\") + pw->pw_name;
  const int pid = SubPrograms_StartProgramAsUser(0, 0, home.c_str(), nullptr, nullptr, me.c_str(), "pw", 2,
                                                 "exit-code", "4", nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_deaths(1));
  EXPECT_EQ(g_deaths.codes.find(pid)->second, 4);
  unlink((home + "/bin/tendr").c_str());
  rmdir((home + "/bin").c_str());
  rmdir(home.c_str());
}

TEST(SubProgramsUninitialised, EveryProcessCountsAsAlive) {
  // Run in a child of its own to keep the check apart from the manager tests. Before
  // initialisation a stop gives -1, not the -3 for an unknown child.
  EXPECT_EQ(run_in_child([] { return SubPrograms_ProgramAlive(12345) == 1 && SubPrograms_StopProgram(1) == -1 ? 0 : 1; }),
            0);
}

TEST(TemporaryFiles, CreatedExclusivelyWithMode0600) {
  int error = 0;
  const std::string dir = "/tmp/gvb_tmp_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  EXPECT_STREQ(initialize_temporary_files(dir.c_str(), &error), dir.c_str());
  char* name = nullptr;
  int fd = -1;
  ASSERT_EQ(open_temporary_file(&name, &fd), 0);
  ASSERT_NE(name, nullptr);
  // rfind with position 0 looks only at the start of the text, so this checks that the name begins
  // with the folder and "gvb".
  EXPECT_EQ(std::string(name).rfind(dir + "/gvb", 0), 0u);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(write(fd, "abc", 3), 3);
  char* second = nullptr;
  int fd2 = -1;
  ASSERT_EQ(open_temporary_file(&second, &fd2), 0);
  EXPECT_STRNE(name, second);
  // Copied because the name is handed to the clean-up, and the check that the file is gone needs
  // it afterwards.
  const std::string first_name = name;
  cleanup_temporary_file(name, fd);
  cleanup_temporary_file(second, fd2);
  EXPECT_NE(access(first_name.c_str(), F_OK), 0);
  rmdir(dir.c_str());
  // A directory that does not exist.
  initialize_temporary_files((dir + "/missing").c_str(), &error);
  // A non-null dummy, so the check below shows that the failed open itself set the name to null.
  name = reinterpret_cast<char*>(1);
  EXPECT_EQ(open_temporary_file(&name, &fd), -59);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(error, ENOENT);
}
