/*
 * Takes a service through its whole life, with this test program playing both sides. The fixture
 * registers the program's own executable and names the store's folder in an environment variable;
 * the copy that gets started recognises its role from the environment, runs as the service and
 * exits before any test is reached. Both sides work on the same store, and the tests follow the
 * service by polling its state. The last test drives the program's side alone, without a
 * controlling side.
 */
#include "os/os_registry.h"
#include "os/os_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The started copy reads this to open the same store as the test; without it the copy would not
// take the service's role.
constexpr const char* kRootEnv = "GVB_TEST_SERVICE_ROOT";

// This program is also the service under test: started by the shell, it finds its name in the
// environment, writes the arguments it received to the file named by the first, runs until
// asked to stop and reports each state.
[[noreturn]] void run_as_service() {
  OS_reg_set_root(std::getenv(kRootEnv));
  int argc = 0;
  char** argv = nullptr;
  // Afterwards argv holds the start arguments without a program name in front: argv[0] is the
  // output file. _exit is used throughout because this runs during static initialisation, where no
  // normal shutdown of the test program is wanted.
  if (OS_service_begin(nullptr, &argc, &argv) != 0 || argc < 1) _exit(3);
  // Ends without having reported RUNNING, which gives the test a program that fails while
  // starting.
  if (argc >= 2 && std::string(argv[1]) == "fail-start") {
    OS_service_end();
    _exit(4);
  }
  {
    // The block closes the file before RUNNING is reported. The test reads the file as soon as it
    // sees that state, so the order guarantees it complete contents.
    std::ofstream out(argv[0]);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  }
  OS_service_report(OS_SERVICE_RUNNING);
  OS_service_wait_for_stop(-1);
  OS_service_report(OS_SERVICE_STOP_PENDING);
  OS_service_end();
  _exit(0);
}

// The initialiser runs before main, so a copy started as a service does not get as far as running
// tests. Both variables must be set; in an ordinary test run the result is just false.
const bool g_service_child = [] {
  if (std::getenv(OS_SERVICE_NAME_ENV) != nullptr && std::getenv(kRootEnv) != nullptr) run_as_service();
  return false;
}();

class ServiceShell : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gvb-service-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    OS_reg_set_root((root_ + "/store").c_str());
    setenv(kRootEnv, (root_ + "/store").c_str(), 1);
    // The link resolves to the running executable, which makes this same binary the program that
    // gets registered.
    program_ = fs::read_symlink("/proc/self/exe");
  }
  void TearDown() override {
    int state = 0;
    // A failed assertion can leave the service running. It is stopped while the store still
    // exists, since the state is queried through it; a service that was deleted or not created
    // makes the query fail and is skipped.
    if (OS_service_query(nullptr, "gvbtest", &state) == 0 && state != OS_SERVICE_STOPPED) {
      OS_service_stop("gvbtest");
      wait_for("gvbtest", OS_SERVICE_STOPPED);
    }
    unsetenv(kRootEnv);
    OS_reg_set_root(nullptr);
    fs::remove_all(root_);
  }
  // Polls the state until it is the wanted one or five seconds pass; the last state seen.
  static int wait_for(const char* name, int wanted) {
    int state = 0;
    // 500 rounds of 10 ms make the five seconds. After a timeout the last state is returned, so
    // the failed assertion prints where the service got stuck.
    for (int i = 0; i < 500; ++i) {
      if (OS_service_query(nullptr, name, &state) != 0) return -1;
      if (state == wanted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state;
  }
  std::string root_;
  std::string program_;
};

TEST_F(ServiceShell, StartsWithArgumentsOffTheCommandLineAndStopsOnSigterm) {
  ASSERT_EQ(OS_service_create("gvbtest", "GVB test", program_.c_str(), nullptr, ".\\gvb"), 0);
  EXPECT_EQ(OS_service_create("gvbtest", "GVB test", program_.c_str(), nullptr, nullptr), OS_SVC_EXISTS);
  int state = 0;
  ASSERT_EQ(OS_service_query(nullptr, "gvbtest", &state), 0);
  EXPECT_EQ(state, OS_SERVICE_STOPPED);
  EXPECT_EQ(OS_service_stop("gvbtest"), OS_SVC_NOT_ACTIVE);

  const std::string out = root_ + "/args";
  // The hex escape ends at the s, which is no hex digit, so the byte is 1 and the word secret
  // stays whole for the search below.
  const char* argv[] = {out.c_str(), "#", "Scrambled\x01secret"};
  ASSERT_EQ(OS_service_start(nullptr, "gvbtest", 3, argv), 0);
  ASSERT_EQ(wait_for("gvbtest", OS_SERVICE_RUNNING), OS_SERVICE_RUNNING);
  EXPECT_EQ(OS_service_start(nullptr, "gvbtest", 3, argv), OS_SVC_ALREADY_RUNNING);

  std::ifstream in(out);
  std::stringstream received;
  received << in.rdbuf();
  EXPECT_EQ(received.str(), "#\nScrambled\x01secret\n");
  // Another local user sees a command line, never the arguments.
  uint32_t pid = 0;
  size_t size = sizeof pid;
  ASSERT_EQ(OS_reg_get_value(OS_SERVICE_KEY "\\gvbtest", "ProcessId", nullptr, &pid, &size), 0);
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::stringstream shown;
  // The kernel separates the arguments in cmdline with zero bytes. Reading into a std::string
  // keeps them, so the search covers the whole command line and not just the program name.
  shown << cmdline.rdbuf();
  EXPECT_EQ(shown.str().find("secret"), std::string::npos);

  ASSERT_EQ(OS_service_stop("gvbtest"), 0);
  EXPECT_EQ(wait_for("gvbtest", OS_SERVICE_STOPPED), OS_SERVICE_STOPPED);
  EXPECT_EQ(OS_service_delete("gvbtest"), 0);
  EXPECT_EQ(OS_service_query(nullptr, "gvbtest", &state), OS_SVC_NO_SUCH_SERVICE);
}

TEST_F(ServiceShell, ProgramThatEndsDuringStartShowsStopped) {
  ASSERT_EQ(OS_service_create("gvbtest", nullptr, program_.c_str(), nullptr, nullptr), 0);
  const std::string out = root_ + "/args";
  const char* argv[] = {out.c_str(), "fail-start"};
  // Start succeeds even though the program gives up at once: the failure shows only in the state
  // that follows, so a caller has to poll for it.
  ASSERT_EQ(OS_service_start(nullptr, "gvbtest", 2, argv), 0);
  EXPECT_EQ(wait_for("gvbtest", OS_SERVICE_STOPPED), OS_SERVICE_STOPPED);

  // A program that cannot even be run leaves no live process behind either.
  ASSERT_EQ(OS_service_create("gvbmissing", nullptr, (root_ + "/no-such-program").c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(OS_service_start(nullptr, "gvbmissing", 0, nullptr), 0);
  EXPECT_EQ(wait_for("gvbmissing", OS_SERVICE_STOPPED), OS_SERVICE_STOPPED);
}

TEST_F(ServiceShell, RefusalsByMachineNameAndService) {
  int state = 0;
  // The machine is judged before the service: gvbtest is not registered in this test, yet the
  // answer is about the machine.
  EXPECT_EQ(OS_service_query("otherhost", "gvbtest", &state), OS_SVC_MACHINE_UNREACHABLE);
  EXPECT_EQ(OS_service_start("otherhost", "gvbtest", 0, nullptr), OS_SVC_MACHINE_UNREACHABLE);
  EXPECT_EQ(OS_service_query(nullptr, "nosuch", &state), OS_SVC_NO_SUCH_SERVICE);
  EXPECT_EQ(OS_service_start(nullptr, "nosuch", 0, nullptr), OS_SVC_NO_SUCH_SERVICE);
  EXPECT_EQ(OS_service_stop("nosuch"), OS_SVC_NO_SUCH_SERVICE);
  for (const char* bad : {"", "a\\b", "a/b", ".."})
    EXPECT_EQ(OS_service_create(bad, nullptr, "/bin/true", nullptr, nullptr), OS_SVC_INVALID_ARGUMENT) << bad;
}

TEST(ServiceProgram, StopCallEndsTheWait) {
  // The program's side without a controlling side: a foreground run stopped by its own call.
  int argc = 1;
  char name[] = "prog";
  char* args[] = {name, nullptr};
  char** argv = args;
  FILE* log = tmpfile();
  ASSERT_NE(log, nullptr);
  // Set before the service begins, so that the first state line already goes to this file.
  OS_service_set_log(log);
  ASSERT_EQ(OS_service_begin("gvbfg", &argc, &argv), 0);
  EXPECT_EQ(argv, args);  // started by hand: its own arguments stay
  EXPECT_EQ(OS_service_wait_for_stop(0), 0);
  // The request may arrive before the wait starts or during it, and both must end the wait. The
  // 5000 ms only bound a failing run.
  std::thread stopper([] { OS_service_request_stop(); });
  EXPECT_NE(OS_service_wait_for_stop(5000), 0);
  stopper.join();
  EXPECT_NE(OS_service_stop_requested(), 0);
  OS_service_end();
  rewind(log);
  char text[256] = {};
  const size_t n = fread(text, 1, sizeof text - 1, log);
  fclose(log);
  OS_service_set_log(nullptr);
  // RUNNING is missing because a program reports that state itself, and this test does not.
  EXPECT_EQ(std::string(text, n), "service gvbfg: START_PENDING\nservice gvbfg: STOPPED\n");
}

}  // namespace
