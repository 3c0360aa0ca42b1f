// The listener's start-up and shutdown as a process: its log lines and events, a second
// listener of the same instance, start-up failures, and the ordered shutdown on SIGTERM.
#include "server/listener/listener_fixture.h"

namespace {

using namespace listener_test;

class ListenerStartup : public ListenerTest {};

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

// A bound of the instance file written with a sign or outside its range stops the start, the
// error naming the key, and nothing is made; the file mended, the listener starts.
TEST_F(ListenerStartup, ABoundWithASignOrOutsideItsRangeStopsTheStartNamingTheKey) {
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"LOCKWAIT -3", "ERROR: LOCKWAIT -3 is written with a sign; it takes a number of 1 .. 2147483 without one"},
      {"LOCKWAIT +3", "ERROR: LOCKWAIT +3 is written with a sign"},
      {"LOCKWAIT 0", "ERROR: LOCKWAIT 0 is outside the range its users accept, 1 .. 2147483"},
      {"LOCKWAIT 2147484", "ERROR: LOCKWAIT 2147484 is outside the range"},
      {"OWNERCODESECONDS -5", "ERROR: OWNERCODESECONDS -5 is written with a sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    write_defs(defs + c.line + "\n");
    std::filesystem::remove(home.root() + "/hubctl.out");
    pid = spawn();
    EXPECT_EQ(wait_exit(pid), 1);
    pid = -1;
    EXPECT_NE((output() + errlog()).find(c.error), std::string::npos) << output() << errlog();
    EXPECT_TRUE(log_has("ERROR: Cannot Read Defaults File- hubctl.defs"));
    EXPECT_FALSE(log_has("Initialized Shared Memory Segment.")) << "nothing was made";
  }
  write_defs(defs + "LOCKWAIT 3\n");
  start();
  EXPECT_EQ(stop(), 0);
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
