/*
 * Exercises a key store, instance registration, event logging and service control, with each
 * fixture test working on a store in its own temporary directory. An observer copies logged events
 * into a vector, so tests can check which calls leave an event and in what order. The same
 * executable doubles as the service being started: an initializer that runs before main looks at
 * the environment and, in a service process, never reaches the test runner. Parent and service
 * find the same store through an environment variable, so the root must be set before a service is
 * started and kept until it has been stopped.
 */
#include "system/gvb_status.h"
#include "system/gvs_scramble.h"
#include "system/gvs_service.h"
#include "os/os_eventlog.h"
#include "os/os_registry.h"
#include "os/os_service.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// One observed event, held as owned copies so it can be checked after the logging call has
// returned.
struct Event {
  std::string source;
  int type;
  int id;
  std::vector<std::string> strings;
};

// Observer callback; context is the std::vector<Event> given to OS_event_set_observer. With a
// count of 0 the strings array is not touched.
void collect(void* context, const char* source, int type, int id, int count, const char* const* strings) {
  Event event{source, type, id, {}};
  for (int i = 0; i < count; ++i) event.strings.emplace_back(strings[i]);
  static_cast<std::vector<Event>*>(context)->push_back(event);
}

// Carries the store root from the fixture to a service process, which inherits the environment.
constexpr const char* kRootEnv = "GVB_TEST_INSTREG_ROOT";

// This program also plays the listener's service: it unscrambles its second argument into the
// file named by the first, fails its start when asked to, else runs until stopped.
[[noreturn]] void run_as_service() {
  // The root has to be set before OS_service_begin, so that the service works on the test's store
  // and not the default one.
  OS_reg_set_root(std::getenv(kRootEnv));
  int argc = 0;
  char** argv = nullptr;
  // argv holds just the start arguments, without a program name: argv[0] is the output file or
  // "fail", argv[1] the scrambled text. Exit code 3 marks a failed begin or a wrong argument
  // count.
  if (OS_service_begin(nullptr, &argc, &argv) != 0 || argc != 2) _exit(3);
  char plain[128] = {};
  int32_t stamp = 0;
  const int length = GVS_string_net2mem(argv[1], plain, &stamp);
  // Ends without ever reporting OS_SERVICE_RUNNING, which the starter has to take as a failed
  // initialization.
  if (std::strcmp(argv[0], "fail") == 0) {
    OS_service_end();
    _exit(4);
  }
  // The temporary stream is flushed and closed at the end of this statement, before RUNNING is
  // reported, so the test can read the whole file as soon as the start call returns.
  std::ofstream(argv[0]) << length << ' ' << plain;
  OS_service_report(OS_SERVICE_RUNNING);
  OS_service_wait_for_stop(-1);
  OS_service_end();
  // _exit skips static destructors and exit handlers; this code runs in the middle of static
  // initialization, before main.
  _exit(0);
}

// Initialized before main, so a service process never enters the test runner. Both variables must
// be present; an ordinary test run lacks them at this point and carries on with false.
const bool g_service_child = [] {
  if (std::getenv(OS_SERVICE_NAME_ENV) != nullptr && std::getenv(kRootEnv) != nullptr) run_as_service();
  return false;
}();

class InstanceRegistry : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, hence a writable array. The store goes into a
  // subdirectory, which leaves room beside it for test output that is removed along with root_.
  void SetUp() override {
    char pattern[] = "/tmp/gvb-instreg-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    OS_reg_set_root((root_ + "/store").c_str());
    setenv(kRootEnv, (root_ + "/store").c_str(), 1);
    OS_event_set_observer(collect, &events_);
  }
  void TearDown() override {
    int state = 0;
    // A test that ended early may leave the service running. It is stopped first, while the store
    // that describes it is still selected and on disk.
    if (OS_service_query(nullptr, "gvbinst", &state) == 0 && state != OS_SERVICE_STOPPED) OS_service_stop("gvbinst");
    unsetenv(kRootEnv);
    // Detached before the fixture is destroyed, since the observer holds a pointer to events_.
    OS_event_set_observer(nullptr, nullptr);
    OS_reg_set_root(nullptr);
    fs::remove_all(root_);
  }
  std::string instance_key(const char* instance) const { return std::string(GVS_product_key()) + "\\" + instance; }
  std::vector<int> event_ids() const {
    std::vector<int> ids;
    for (const Event& e : events_) ids.push_back(e.id);
    return ids;
  }
  std::string root_;
  std::vector<Event> events_;
};

TEST_F(InstanceRegistry, RegisterReadListAndUnregister) {
  EXPECT_STREQ(GVS_product_key(), "Software\\Tuvo\\OrbDesk\\OrbGvb\\8.0\\OrbGvb for DB2");
  // The password arrives scrambled: bytes 1 to 255, no zero.
  const char scrambled[] = "\x41\x9c\x0a\xff\x07Zq";
  // inst1 is registered before inst0, yet the listing below is expected to return inst0 first.
  ASSERT_EQ(GVS_RegisterService("inst1", "first instance", "/opt/inst1", scrambled, nullptr), 0);
  ASSERT_EQ(GVS_RegisterService("inst0", "other", "/opt/inst0", "x", "SID0"), 0);
  ASSERT_EQ(GVS_RegisterKey("inst1", "NLS_LANG", "en_US.UTF-8"), 0);

  // Without ORACLE_SID three values; the password binary, the others strings, all with their zero.
  const std::string key = instance_key("inst1");
  char value[GVS_KEY_VALUE_SIZE];
  size_t size = sizeof value;
  int type = 0;
  EXPECT_EQ(OS_reg_get_value(key.c_str(), "ORACLE_SID", nullptr, value, &size), ENOENT);
  // size is the capacity going in and the stored length coming out, so it is reset before each
  // read.
  size = sizeof value;
  ASSERT_EQ(OS_reg_get_value(key.c_str(), "GVB_DBA_PASSWORD", &type, value, &size), 0);
  EXPECT_EQ(type, OS_REG_BINARY);
  // The literal has seven bytes and its zero, so 8: the escape \x07 ends at Z, which is no hex
  // digit.
  EXPECT_EQ(size, sizeof scrambled);
  EXPECT_EQ(std::memcmp(value, scrambled, size), 0);
  size = sizeof value;
  ASSERT_EQ(OS_reg_get_value(key.c_str(), "GVBHOME", &type, value, &size), 0);
  EXPECT_EQ(type, OS_REG_SZ);
  EXPECT_EQ(size, std::strlen("/opt/inst1") + 1);

  // The file holding the password is readable by its owner only.
  struct stat st {};
  ASSERT_EQ(stat((fs::path(OS_reg_root()) / "Software/Tuvo/OrbDesk/OrbGvb/8.0/OrbGvb for DB2/inst1/values").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(GVS_GetKeyValue("inst1", "GVB_DBA_PASSWORD", value), 0);
  EXPECT_STREQ(value, scrambled);

  instance_list_entry* entries[4] = {};
  int count = 4;
  // count goes in as the room in entries and comes back as the number found. An empty name selects
  // all instances, and the caller releases each entry with std::free.
  ASSERT_EQ(GVS_ListService("", &count, entries), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(entries[0]->instance, "inst0");
  EXPECT_STREQ(entries[1]->instance, "inst1");
  EXPECT_STREQ(entries[1]->home, "/opt/inst1");
  EXPECT_STREQ(entries[1]->description, "first instance");
  EXPECT_STREQ(entries[1]->nls_lang, "en_US.UTF-8");
  EXPECT_STREQ(entries[0]->nls_lang, "");  // missing: left empty
  for (int i = 0; i < count; ++i) std::free(entries[i]);

  count = 1;  // room for one: the number needed comes back and nothing is filled
  instance_list_entry* one[1] = {};
  EXPECT_EQ(GVS_ListService(nullptr, &count, one), -1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(one[0], nullptr);
  // Set back to 1 because the refused call left 2 in it, more than the array holds. A name limits
  // the listing to that instance.
  count = 1;
  ASSERT_EQ(GVS_ListService("inst1", &count, one), 0);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(one[0]->home, "/opt/inst1");
  std::free(one[0]);

  ASSERT_EQ(GVS_UnRegisterKey("inst1", "NLS_LANG"), 0);
  CaptureStderr();
  EXPECT_EQ(GVS_UnRegisterKey("inst1", "NLS_LANG"), -1);
  // rfind with position 0 tests for a prefix, so the text after the parenthesis may vary.
  EXPECT_EQ(GetCapturedStderr().rfind("Error Deleting  NLS_LANG key (", 0), 0u);

  // Two nested levels make sure the deletion takes the whole tree and not just an empty key.
  ASSERT_EQ(OS_reg_create_key((key + "\\sub\\deeper").c_str()), 0);
  ASSERT_EQ(GVS_DeleteInstanceKey("inst1"), 0);
  EXPECT_EQ(OS_reg_open_key(key.c_str()), ENOENT);
  count = 4;
  ASSERT_EQ(GVS_ListService("", &count, entries), 0);
  EXPECT_EQ(count, 1);
  std::free(entries[0]);
}

// Nothing has been registered in this store, so the listing succeeds with 0 and needs no array.
TEST_F(InstanceRegistry, EmptyProductKeyListsNothing) {
  int count = 0;
  EXPECT_EQ(GVS_ListService("", &count, nullptr), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(InstanceRegistry, ValuesOverTheirBoundAreRefused) {
  ASSERT_EQ(GVS_RegisterService("inst1", "d", "/h", "p", nullptr), 0);
  const std::string long_value(299, 'v');  // 300 bytes with its zero
  ASSERT_EQ(GVS_RegisterKey("inst1", "NLS_LANG", long_value.c_str()), 0);
  char value[GVS_KEY_VALUE_SIZE];
  // Marks the buffer so that a refused read can be shown to have written neither its first nor its
  // last byte. The bound applies to reading: storing the 300 bytes succeeds.
  std::memset(value, '#', sizeof value);
  EXPECT_EQ(GVS_GetKeyValue("inst1", "NLS_LANG", value), -1);
  EXPECT_EQ(value[0], '#');
  EXPECT_EQ(value[GVS_KEY_VALUE_SIZE - 1], '#');

  const std::string fits(264, 'f');  // 265 with its zero: the largest readable value
  ASSERT_EQ(GVS_RegisterKey("inst1", "NLS_LANG", fits.c_str()), 0);
  EXPECT_EQ(GVS_GetKeyValue("inst1", "NLS_LANG", value), 0);
  EXPECT_EQ(std::string(value), fits);

  // A home of 256 characters cannot go into its list field: the listing refuses it.
  ASSERT_EQ(GVS_RegisterKey("inst1", "GVBHOME", std::string(256, 'h').c_str()), 0);
  // 256 characters need 257 bytes with the zero. The entry stays null after the refusal, so there
  // is nothing to free.
  instance_list_entry* entries[1] = {};
  int count = 1;
  EXPECT_EQ(GVS_ListService("inst1", &count, entries), -1);
  EXPECT_EQ(entries[0], nullptr);

  // A missing value and a missing instance both give -1; for the instance, the message names the
  // full key path.
  EXPECT_EQ(GVS_GetKeyValue("inst1", "ABSENT", value), -1);
  CaptureStderr();
  EXPECT_EQ(GVS_GetKeyValue("nosuch", "GVBHOME", value), -1);
  EXPECT_EQ(GetCapturedStderr().rfind("Error opening " + instance_key("nosuch") + " key (", 0), 0u);
}

// An empty name under the product key would denote the product key itself, with every instance
// below it, so empty and null are refused before anything is opened.
TEST_F(InstanceRegistry, KeyTreeDeletionRefusesEmptyNames) {
  CaptureStderr();
  EXPECT_EQ(reg_delete_key_tree(GVS_product_key(), ""), -1);
  EXPECT_EQ(reg_delete_key_tree(GVS_product_key(), nullptr), -1);
  EXPECT_EQ(reg_delete_key_tree(GVS_product_key(), "absent"), -1);
  EXPECT_EQ(GetCapturedStderr(), "Invalid Key name\nInvalid Key name\nError opening " + instance_key("absent") + " key\n");
}

// A null or empty source and a null file are refused; a valid call creates a key named after the
// source under GVS_EVENTLOG_KEY.
TEST_F(InstanceRegistry, EventLogSourceRegistration) {
  EXPECT_EQ(GVS_RegisterEventLog(nullptr, "/bin/x"), GVB_INVALID_POINTER);
  EXPECT_EQ(GVS_RegisterEventLog("", "/bin/x"), GVB_INVALID_POINTER);
  EXPECT_EQ(GVS_RegisterEventLog("src", nullptr), GVB_INVALID_POINTER);
  ASSERT_EQ(GVS_RegisterEventLog("src", "/opt/gvb/bin/hubctl"), 0);
  const std::string key = std::string(GVS_EVENTLOG_KEY) + "\\src";
  uint32_t types = 0;
  size_t size = sizeof types;
  int type = 0;
  ASSERT_EQ(OS_reg_get_value(key.c_str(), "TypesSupported", &type, &types, &size), 0);
  EXPECT_EQ(type, OS_REG_DWORD);
  EXPECT_EQ(types, 7u);
  char file[64];
  size = sizeof file;
  ASSERT_EQ(OS_reg_get_value(key.c_str(), "EventMessageFile", &type, file, &size), 0);
  EXPECT_EQ(type, OS_REG_EXPAND_SZ);
  EXPECT_STREQ(file, "/opt/gvb/bin/hubctl");
  ASSERT_EQ(GVS_UnRegisterEventLog("src"), 0);
  EXPECT_EQ(OS_reg_open_key(key.c_str()), ENOENT);
}

// The second call passes "B" but must be observed with source "A". Strings count up to the first
// null: one, three and none for the three calls. The outcome travels to the parent as the exit
// code.
[[noreturn]] void log_from_two_sources() {
  std::vector<Event> events;
  OS_event_set_observer(collect, &events);
  const bool written = GVS_LogEvent(GVS_EVENT_ERROR, 200, "A", "one", nullptr, nullptr) != 0 &&
                       GVS_LogEvent(GVS_EVENT_INFORMATION, 201, "B", "x", "y", "z") != 0 &&
                       GVS_LogEvent(GVS_EVENT_INFORMATION, 202, "B", nullptr, nullptr, nullptr) != 0;
  const bool good = written && events.size() == 3 && events[0].source == "A" && events[1].source == "A" &&
                    events[1].strings == std::vector<std::string>{"x", "y", "z"} &&
                    events[0].strings == std::vector<std::string>{"one"} && events[2].strings.empty() &&
                    events[0].type == GVS_EVENT_ERROR;
  std::exit(good ? 0 : 1);
}

// Here a return of 0 is the expected result: a first call with an empty source must log nothing,
// and that maps to exit code 0.
[[noreturn]] void log_without_source() {
  std::exit(GVS_LogEvent(GVS_EVENT_ERROR, 200, "", "one", nullptr, nullptr) == 0 ? 0 : 1);
}

TEST(EventLogSource, FirstCallsSourceServesEveryLaterCall) {
  // The source is kept for the process, so these run in processes of their own.
  EXPECT_EXIT(log_from_two_sources(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(log_without_source(), ::testing::ExitedWithCode(0), "");
}

TEST_F(InstanceRegistry, ServiceCreateQueryStopAndDelete) {
  ASSERT_EQ(GVS_CreateService("gvbinst", "GVB instance", "/opt/gvb/bin/hubctl", nullptr, "gvbuser", "secret"), 0);
  // The name is already taken, so the second creation is refused and must leave no event either.
  EXPECT_EQ(GVS_CreateService("gvbinst", "GVB instance", "/opt/gvb/bin/hubctl", nullptr, nullptr, nullptr),
            OS_SVC_EXISTS);
  const std::string key = std::string(OS_SERVICE_KEY) + "\\gvbinst";
  char account[64];
  size_t size = sizeof account;
  ASSERT_EQ(OS_reg_get_value(key.c_str(), "ObjectName", nullptr, account, &size), 0);
  // A bare account name is stored with the local prefix ".\" in front.
  EXPECT_STREQ(account, ".\\gvbuser");
  // The account's password is kept nowhere in the store.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    std::string text(fs::file_size(entry.path()), '\0');
    FILE* f = std::fopen(entry.path().c_str(), "rb");
    ASSERT_EQ(std::fread(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    EXPECT_EQ(text.find("736563726574"), std::string::npos) << entry.path();  // "secret" in hex
  }
  // The event source is registered with the program as message file.
  EXPECT_EQ(OS_reg_open_key((std::string(GVS_EVENTLOG_KEY) + "\\gvbinst").c_str()), 0);

  char text[32] = "untouched";
  ASSERT_EQ(GVS_QueryServiceStatus("gvbinst", text), 0);
  EXPECT_STREQ(text, "SERVICE_STOPPED");
  CaptureStderr();
  EXPECT_EQ(GVS_stop_service("gvbinst"), -1);
  EXPECT_EQ(GetCapturedStderr(), "GVB service gvbinst is already stopped\n");

  // A state without a name leaves the text as it was; a live process keeps its state.
  const uint32_t self = static_cast<uint32_t>(getpid()), pause_pending = OS_SERVICE_PAUSE_PENDING;
  // Process and state are written straight into the store to simulate a service. The test's own
  // process id serves as one that is certainly alive.
  ASSERT_EQ(OS_reg_set_value(key.c_str(), "ProcessId", OS_REG_DWORD, &self, sizeof self), 0);
  ASSERT_EQ(OS_reg_set_value(key.c_str(), "Status", OS_REG_DWORD, &pause_pending, sizeof pause_pending), 0);
  // The earlier query overwrote the marker, so it is put back before checking that this one writes
  // nothing.
  std::strcpy(text, "untouched");
  ASSERT_EQ(GVS_QueryServiceStatus("gvbinst", text), 0);
  EXPECT_STREQ(text, "untouched");

  // A running service takes the stop request (SIGTERM) and the event says so.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child only waits for a signal; _exit keeps it from running on through the rest of the test
  // if pause returns.
  if (child == 0) {
    pause();
    _exit(0);
  }
  const uint32_t running = OS_SERVICE_RUNNING, child_id = static_cast<uint32_t>(child);
  ASSERT_EQ(OS_reg_set_value(key.c_str(), "ProcessId", OS_REG_DWORD, &child_id, sizeof child_id), 0);
  ASSERT_EQ(OS_reg_set_value(key.c_str(), "Status", OS_REG_DWORD, &running, sizeof running), 0);
  ASSERT_EQ(GVS_QueryServiceStatus("gvbinst", text), 0);
  EXPECT_STREQ(text, "SERVICE_RUNNING");
  ASSERT_EQ(GVS_stop_service("gvbinst"), 0);
  int status = 0;
  // Reaps the child and shows how it ended: killed by SIGTERM, not by a normal exit.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  ASSERT_EQ(GVS_DeleteService("gvbinst"), 0);
  EXPECT_EQ(OS_reg_open_key((std::string(GVS_EVENTLOG_KEY) + "\\gvbinst").c_str()), ENOENT);
  EXPECT_EQ(GVS_DeleteService("gvbinst"), OS_SVC_NO_SUCH_SERVICE);
  EXPECT_EQ(GVS_QueryServiceStatus("gvbinst", text), -1);
  EXPECT_EQ(GVS_stop_service(nullptr), GVB_INVALID_POINTER);
  EXPECT_EQ(GVS_stop_service("gvbinst"), -1);

  // Three events for the whole test: the duplicate creation, the stop of a stopped service and the
  // calls after deletion add none.
  EXPECT_EQ(event_ids(), (std::vector<int>{GVS_EVENT_SERVICE_CREATED, GVS_EVENT_SERVICE_STOP_ACCEPTED,
                                           GVS_EVENT_SERVICE_DELETED}));
  for (const Event& e : events_) {
    EXPECT_EQ(e.type, GVS_EVENT_INFORMATION);
    EXPECT_EQ(e.strings, std::vector<std::string>{"gvbinst"});
  }
}

TEST_F(InstanceRegistry, StartServiceHandsOverTheScrambledTextAndWaitsForRunning) {
  // The service program is this test executable itself, which turns into the service through
  // g_service_child.
  const std::string program = fs::read_symlink("/proc/self/exe");
  ASSERT_EQ(GVS_CreateService("gvbinst", "GVB instance", program.c_str(), nullptr, nullptr, nullptr), 0);
  const std::string out = root_ + "/received";
  ASSERT_EQ(GVS_start_service(nullptr, "gvbinst", out.c_str(), "admin pw"), 0);
  std::stringstream received;
  received << std::ifstream(out).rdbuf();
  // The service writes the length, a space and the text: "admin pw" is 5 + 1 + 2 = 8 characters.
  EXPECT_EQ(received.str(), "8 admin pw");  // the service got the text scrambled and read it back

  // Drops the events of creation and first start, so the list checked below covers only what
  // follows.
  events_.clear();
  EXPECT_EQ(GVS_start_service(nullptr, "gvbinst", out.c_str(), "admin pw"), GVB_SERVICE_RUNNING);
  EXPECT_TRUE(events_.empty());  // no event for a refused start
  ASSERT_EQ(GVS_stop_service("gvbinst"), 0);
  int state = 0;
  // The stop call returns once the request is accepted, so the end is polled for, up to 500 times
  // 10 ms or about 5 seconds. A failing query also ends the loop, and the assertion after it then
  // decides.
  for (int i = 0; i < 500 && OS_service_query(nullptr, "gvbinst", &state) == 0 && state != OS_SERVICE_STOPPED; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(state, OS_SERVICE_STOPPED);

  CaptureStderr();
  // "fail" takes the place of the file name and makes the service end before it reports RUNNING.
  EXPECT_EQ(GVS_start_service(nullptr, "gvbinst", "fail", "pw"), -1);
  // (The service's own log shares standard error.)
  EXPECT_NE(GetCapturedStderr().find(
                "gvbinst service failed during initialization.\nPlease check event log or error log files.\n"),
            std::string::npos);
  // Only the stop has left an event; neither the refused start nor the failed one did.
  EXPECT_EQ(event_ids(), (std::vector<int>{GVS_EVENT_SERVICE_STOP_ACCEPTED}));

  // The service exists, so the refusal comes from the 118-character text and not from the name.
  EXPECT_EQ(GVS_start_service(nullptr, "gvbinst", nullptr, std::string(118, 'p').c_str()), GVB_INVALID_PARAM_VALUE);
  EXPECT_EQ(GVS_start_service(nullptr, "nosuch", nullptr, "pw"), OS_SVC_NO_SUCH_SERVICE);
  EXPECT_EQ(GVS_start_service("otherhost", "gvbinst", nullptr, "pw"), OS_SVC_MACHINE_UNREACHABLE);
}

}  // namespace
