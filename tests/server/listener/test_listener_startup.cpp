// The listener's start-up and shutdown as a process: its log lines and events, a second
// listener of the same instance, start-up failures, and the ordered shutdown on SIGTERM.
#include "server/listener/listener_fixture.h"

#include "base/system/instance_file_lines.h"

#include <algorithm>
#include <cstdio>

namespace {

using namespace listener_test;

class ListenerStartup : public ListenerTest {
 protected:
  // Starts hubctl on the instance file as it stands and waits for its end or its wait for
  // requests: its exit status, or -1 while it serves (its process id kept for stop()).
  int start_or_exit() {
    std::filesystem::remove(home.root() + "/hubctl.out");
    const size_t serving = count_in_log("Waiting for Client Requests . . .");
    pid = spawn();
    int exit_status = -1;
    eventually([&] {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid = -1;
        return true;
      }
      return count_in_log("Waiting for Client Requests . . .") > serving;
    });
    return exit_status;
  }
};

TEST_F(ListenerStartup, LogsItsStartRefusesASecondListenerAndShutsDownInOrderOnSigterm) {
  start();
  const std::vector<std::string> expected = {"****** Spatial Database I/O Manager ******",
                                             "GVB System Startup Initiated . . .",
                                             "System Parameter File Read.",
                                             "Validated System Paths.",
                                             "GVB RIZEZ going into background . . .",
                                             "ANSI Codepage set . . .",
                                             "Initialized Shared Memory Segment.",
                                             "RIZEZ Process ID (PID):           " + std::to_string(pid),
                                             "Initialized Client Tables.",
                                             "Server Validated.",
                                             "Found TCP Service.",
                                             "Waiting for Client Requests . . ."};
  EXPECT_EQ(log_messages(log()), expected);
  // Each event copied to the error file says in words what it is about, its number beside.
  EXPECT_NE(errlog().find(service + ": the listener runs (event 105, information): " + service + "\n"), std::string::npos)
      << errlog();
  EXPECT_EQ(errlog().find("Error"), std::string::npos) << "a clean start writes no error: " << errlog();

  const pid_t second = spawn();
  EXPECT_EQ(wait_exit(second), 1);
  EXPECT_TRUE(log_has("********** GVB System Already Running **********"));
  EXPECT_TRUE(log_has("********** Second GVB System Shutdown **********"));
  EXPECT_NE(errlog().find("ERROR: Instance " + service + " still running."), std::string::npos);
  // A refused start names what happened in its event, before the one of its stop.
  const std::string second_said = errlog();
  const size_t failed = second_said.find(service + ": the listener's start failed (event 110, error): " + service +
                                         ", Instance " + service + " still running\n");
  EXPECT_NE(failed, std::string::npos) << second_said;
  EXPECT_NE(second_said.find(service + ": the listener stopped (event 108, information)", failed), std::string::npos)
      << second_said;
  EXPECT_EQ(instance_status().listener_state, 1) << "the first listener still serves";

  EXPECT_EQ(stop(), 0);
  std::vector<std::string> lines = log_messages(log());
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"********** RIZEZ Stopping on SIGTERM **********", "",
                                            "ALL GVB Servers Stopped.", "********** GVB System Shutdown **********",
                                            ""}));
  EXPECT_NE(errlog().find(service + ": the listener stopped (event 108, information): " + service + "\n"),
            std::string::npos)
      << errlog();

  // The segment went with it: the instance starts again.
  start();
  EXPECT_EQ(stop(), 0);
}

TEST_F(ListenerStartup, AMissingSystemTableStopsStartUpWithTheSetupHint) {
  sql("DROP TABLE gvb.states CASCADE");
  pid = spawn();
  EXPECT_EQ(wait_exit(pid), 1);
  pid = -1;
  const std::string text = errlog();
  EXPECT_NE(text.find("\nError locating OrbGvb system tables and stored procedures (STATES).\nRun OrbGvb setup "
                      "utility (gvbsetup*) before starting hubctl.\n\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("(TABLE_REGISTRY)"), std::string::npos) << "the tables before STATES were found";
  EXPECT_FALSE(log_has("Initialized Shared Memory Segment.")) << "nothing was made";
  EXPECT_NE(text.find(service + ": the listener's start failed (event 110, error): " + service +
                      ", Connection to RDBMS failed"),
            std::string::npos)
      << text;
}

TEST_F(ListenerStartup, AReadOnlyInstanceStartsWithItsProceduresAndStopsWithoutThem) {
  write_defs(defs + "READONLY TRUE\n");
  start();
  EXPECT_EQ(errlog().find("DBMS Connection established"), std::string::npos) << "read-only: no instance lock";
  EXPECT_EQ(stop(), 0);

  const std::string procedure = sql(
      "SELECT p.oid::regprocedure FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
      "WHERE n.nspname = 'gvb' AND p.prokind = 'p' LIMIT 1");
  ASSERT_FALSE(procedure.empty());
  sql("DROP PROCEDURE " + procedure);
  pid = spawn();
  EXPECT_EQ(wait_exit(pid), 1);
  pid = -1;
  EXPECT_NE(errlog().find("Unable to create system stored procedures. The OrbGvb instance is read-only.\nThe "
                          "READONLY variable in the $GVBHOME/etc/hubctl.defs file is set to TRUE.\n"),
            std::string::npos)
      << errlog();
}

// A line of the instance file that names a bound and is not its key and a number in digits alone
// (a sign, '=', a point or an exponent, a second key, a control character), or a number outside
// its range, stops the start, the error naming the key and the file, and nothing is made; the
// bound's line written right (with blanks after it, or ended as another system ends its lines),
// the listener starts.
TEST_F(ListenerStartup, ABoundsLineThatIsNotItsKeyAndDigitsStopsTheStartNamingTheKeyAndTheFile) {
  const std::string form = " is not the key followed by a number in digits alone; it takes a number of ";
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"LOCKWAIT -3", "ERROR: LOCKWAIT -3 is written with a sign; it takes a number of 1 .. 2147483 without one"},
      {"LOCKWAIT +3", "ERROR: LOCKWAIT +3 is written with a sign"},
      {"LOCKWAIT 0", "ERROR: LOCKWAIT 0 is outside the range its users accept, 1 .. 2147483"},
      {"LOCKWAIT 2147484", "ERROR: LOCKWAIT 2147484 is outside the range"},
      {"OWNERCODESECONDS -5", "ERROR: OWNERCODESECONDS -5 is written with a sign"},
      {"\tLOCKWAIT -3", "ERROR: LOCKWAIT -3 is written with a sign"},
      {"LOCKWAIT =-3", "ERROR: LOCKWAIT: the line \"LOCKWAIT =-3\"" + form + "1 .. 2147483"},
      {"LOCKWAIT=+3", "ERROR: LOCKWAIT: the line \"LOCKWAIT=+3\"" + form},
      {"LOCKWAIT \v-3", "ERROR: LOCKWAIT: the line \"LOCKWAIT \\v-3\"" + form},
      {"LOCKWAIT \r-3", "ERROR: LOCKWAIT: the line \"LOCKWAIT \\r-3\"" + form},
      {"LOCKWAIT 2 OWNERCODESECONDS -3", "ERROR: LOCKWAIT: the line \"LOCKWAIT 2 OWNERCODESECONDS -3\"" + form},
      {"LOCKWAIT 1e9", "ERROR: LOCKWAIT: the line \"LOCKWAIT 1e9\"" + form},
      {"LOCKWAIT 2.9", "ERROR: LOCKWAIT: the line \"LOCKWAIT 2.9\"" + form},
  };
  const std::string file = " (" + home.root() + "/etc/hubctl.defs)\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    write_defs(defs + c.line + "\n");
    // The listener's end, or its wait for requests: a listener that took the line serves.
    const int exit_status = start_or_exit();
    if (pid > 0) {
      ADD_FAILURE() << "the listener started on the line: " << errlog();
      stop();
      continue;
    }
    EXPECT_EQ(exit_status, 1);
    const std::string said = output() + errlog();
    const size_t at = said.find(c.error);
    ASSERT_NE(at, std::string::npos) << said;
    std::printf("listener (%s): exit %d, %s\n", c.line.c_str(), exit_status,
                said.substr(at, said.find('\n', at) - at).c_str());
    EXPECT_EQ(said.find('\n', at), said.find(file, at) + file.size() - 1) << "the line names the file: " << said;
    EXPECT_TRUE(log_has("ERROR: Cannot Read Defaults File- hubctl.defs"));
    EXPECT_FALSE(log_has("Initialized Shared Memory Segment.")) << "nothing was made";
    const std::string refusal = said.substr(at + 7, said.find('\n', at) - at - 7);
    EXPECT_NE(said.find(service + ": the listener's start failed (event 110, error): " + service +
                        ", Cannot Read Defaults File- hubctl.defs: " + refusal + "\n"),
              std::string::npos)
        << said;
  }
  for (const char* line : {"LOCKWAIT 7\n", "LOCKWAIT 7  \t\n", "LOCKWAIT 7\r\nOWNERCODESECONDS 9\r\n"}) {
    SCOPED_TRACE(line);
    write_defs(defs + line);
    start();
    EXPECT_EQ(errlog().find("ERROR"), std::string::npos) << errlog();
    EXPECT_EQ(stop(), 0);
  }
}

// A line of the instance file is read whole or refused whole: one longer than the 511 characters
// a line may hold, or holding a NUL byte, stops the start whatever it holds, a comment too (a
// piece of it past the limit would be read as a line of its own, its text after a NUL never), the
// error line naming its number and the file; the start-failed event names it, then the listener
// stops. Lines at the limit are read whole and the listener starts.
TEST_F(ListenerStartup, ALineTooLongOrHoldingANulStopsTheStartNamingItsNumber) {
  const std::string number = std::to_string(std::count(defs.begin(), defs.end(), '\n') + 1);
  const std::string file = " (" + home.root() + "/etc/hubctl.defs)";
  for (const instance_file_test::LineCase& c : instance_file_test::long_and_nul_lines()) {
    SCOPED_TRACE(c.what);
    write_defs(defs + c.line + "\nLOCKWAIT 3\n");
    const int exit_status = start_or_exit();
    if (c.refusal.empty()) {
      EXPECT_GT(pid, 0) << "the listener did not start: " << errlog();
      EXPECT_EQ(errlog().find("ERROR"), std::string::npos) << errlog();
      EXPECT_EQ(stop(), 0);
      continue;
    }
    if (pid > 0) {
      ADD_FAILURE() << "the listener started on the line: " << errlog();
      stop();
      continue;
    }
    EXPECT_EQ(exit_status, 1);
    const std::string said = errlog();
    const std::string error = "ERROR: line " + number + " " + c.refusal;
    const size_t at = said.find(error);
    EXPECT_NE(at, std::string::npos) << said;
    if (at == std::string::npos) continue;
    const std::string line = said.substr(at, said.find('\n', at) - at);
    std::printf("listener (%s): exit %d, %s\n", c.what, exit_status, line.c_str());
    EXPECT_TRUE(line.ends_with(file)) << "the line names the file: " << line;
    EXPECT_TRUE(log_has("ERROR: Cannot Read Defaults File- hubctl.defs"));
    EXPECT_FALSE(log_has("Initialized Shared Memory Segment.")) << "nothing was made";
    // The event says what happened, then the listener stops.
    const std::string event = service + ": the listener's start failed (event 110, error): " + service +
                              ", Cannot Read Defaults File- hubctl.defs: " + line.substr(7);
    const size_t failed = said.find(event);
    EXPECT_NE(failed, std::string::npos) << said;
    EXPECT_NE(said.find(service + ": the listener stopped (event 108, information)", failed), std::string::npos)
        << said;
  }
}

// The administrator's password is read only from a file of mode 0600 of the service user.
TEST_F(ListenerStartup, APasswordFileOthersMayReadCountsAsNoPassword) {
  const struct {
    const char* name;
    mode_t mode;
    bool remove;
  } cases[] = {{"no file", 0600, true}, {"readable by the group", 0640, false}, {"readable by all", 0644, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = home.root() + "/etc/gvb_dba.password";
    write_password(password());
    if (k.remove) std::filesystem::remove(path);
    else chmod(path.c_str(), k.mode);
    std::filesystem::remove(home.root() + "/hubctl.out");
    pid = spawn();
    EXPECT_EQ(wait_exit(pid), 1);
    pid = -1;
    EXPECT_NE(output().find("GVB_DBA_PASSWORD not registered\n"), std::string::npos) << output();
    EXPECT_NE(output().find(service + ": the administrator's password is not registered (event 109, error)\n"),
              std::string::npos)
        << output();
  }
}

}  // namespace
