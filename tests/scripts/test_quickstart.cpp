// The README's run command on a temporary folder: a new instance with its cluster and listener,
// the road program built against the installed library writing, querying and editing features
// through the listener it names as the listener announces itself; run again, it keeps the
// instance and checks it. Listener and cluster end with each run. A new user's run prints no
// warnings, and a second folder's instance runs beside the first. The instance runs the
// README's stream plug-in and Java program from the installed files, its programs are its own,
// and a quick start run again beside its running listener leaves it running. A test killed as
// ctest's time-out kills it leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/installed_prefix.h"
#include "scripts/instance_folder.h"
#include "server/listener/listener_port.h"

namespace {

using client_test::run;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The lines of a run's output that warn or complain.
std::string warnings(const std::string& output) {
  std::istringstream lines(output);
  std::string found;
  const std::regex noise("warn|could not|not found|permission denied|does not exist", std::regex::icase);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, noise)) found += line + "\n";
  return found;
}

bool listener_runs(const std::string& folder) {
  std::string output;
  return run("kill -0 $(cat '" + folder + "/home/etc/hubctl.pid' 2>/dev/null) 2>/dev/null", &output) == 0;
}

TEST(QuickStart, MakesAnInstanceDrivesTheClientRoadAndChecksItAgainWhenRunAgain) {
  const std::string source = env("GVB_SOURCE_DIR"), build = env("GVB_BUILD_DIR");
  ASSERT_FALSE(source.empty() || build.empty()) << "run through the test command";
  const scripts_test::InstanceFolder made_in(source);
  ASSERT_TRUE(made_in.watched());
  const std::string folder = made_in.path();
  const std::string command = "GVB_BUILD_DIR='" + build + "' GVB_QUICKSTART_BUILT=1 GVB_QUICKSTART_PORT=" +
                              std::to_string(free_port()) + " '" + source + "/scripts/quickstart' '" + folder + "'";
  std::string first, second;
  const int made = run(command, &first);
  EXPECT_EQ(made, 0) << first;
  EXPECT_NE(first.find("written 3000 of 3000 features"), std::string::npos) << first;
  EXPECT_NE(first.find("the road checks out"), std::string::npos) << first;
  EXPECT_EQ(warnings(first), "") << first;
  // The client names the instance as the listener announced it.
  std::smatch announced;
  if (std::regex_search(first, announced, std::regex("serves instance (\\S+) ")))
    EXPECT_NE(first.find("connected to 127.0.0.1 " + announced[1].str() + "\n"), std::string::npos) << first;
  else
    ADD_FAILURE() << "the listener announces no instance\n" << first;
  EXPECT_FALSE(listener_runs(folder)) << "the listener ends with the run";
  // Every parameter is written, so the listener defaults none, and its start logs no error.
  std::string errlog;
  run("cat '" + folder + "/home/etc/gvb.errlog'", &errlog);
  EXPECT_EQ(warnings(errlog), "") << errlog;
  EXPECT_EQ(errlog.find("Error"), std::string::npos) << errlog;
  if (made == 0) {
    EXPECT_EQ(run(command, &second), 0) << second;
    EXPECT_NE(second.find("the instance checks out"), std::string::npos) << second;
  }
  // The instance's administrator is no superuser; the superuser's password is in the cluster
  // folder alone, never in the instance home nor in what the run prints.
  std::string role;
  EXPECT_EQ(run("eval \"$('" + source + "/scripts/pgcluster' start '" + folder + "/cluster')\" && PGPASSWORD=$GVB_ADMIN_PASSWORD "
                "psql -X -At -d gvb -c \"SELECT rolname || ' ' || rolsuper::text FROM pg_roles WHERE rolname = "
                "current_user\"",
                &role),
            0)
      << role;
  EXPECT_NE(role.find("gvb false"), std::string::npos) << role;
  std::string super_password;
  std::getline(std::ifstream(folder + "/cluster/super.password"), super_password);
  EXPECT_FALSE(super_password.empty());
  EXPECT_EQ(first.find(super_password), std::string::npos);
  EXPECT_EQ(second.find(super_password), std::string::npos);
  std::string found;
  EXPECT_EQ(run("grep -rlF -e \"$(cat '" + folder + "/cluster/super.password')\" '" + folder + "/home'", &found), 1)
      << found;
}

// Each folder's instance has a name of its own: while the first folder's listener runs, a second
// folder's quick start (on another port) starts its own listener and drives its road.
TEST(QuickStart, ASecondFoldersInstanceRunsBesideTheFirst) {
  const std::string source = env("GVB_SOURCE_DIR"), build = env("GVB_BUILD_DIR");
  ASSERT_FALSE(source.empty() || build.empty()) << "run through the test command";
  // Listener and clusters stop and the folders go on every way out of the test.
  const scripts_test::InstanceFolder made_in(source, {"one", "two"});
  ASSERT_TRUE(made_in.watched());
  const std::string one = made_in.instance("one"), two = made_in.instance("two");
  auto quickstart = [&](const std::string& folder, std::string* output) {
    return run("GVB_BUILD_DIR='" + build + "' GVB_QUICKSTART_BUILT=1 GVB_QUICKSTART_PORT=" +
                   std::to_string(free_port()) + " '" + source + "/scripts/quickstart' '" + folder + "'",
               output);
  };
  std::string first, started, second;
  ASSERT_EQ(quickstart(one, &first), 0) << first;
  ASSERT_EQ(run("GVB_BUILD_DIR='" + build + "' timeout 120 '" + source + "/scripts/listener' start '" + one + "'",
                &started),
            0)
      << started;
  EXPECT_EQ(quickstart(two, &second), 0) << second;
  EXPECT_NE(second.find("the road checks out"), std::string::npos) << second;
  EXPECT_TRUE(listener_runs(one)) << "the first folder's listener runs on";
  // A program of one's own reaches the running listener's cluster as the README shows.
  std::string exports;
  EXPECT_EQ(run("eval \"$('" + source + "/scripts/pgcluster' start '" + one + "/cluster')\" && "
                "PGPASSWORD=$GVB_ADMIN_PASSWORD psql -X -At -d gvb -c 'SELECT 1'",
                &exports),
            0)
      << exports;
  EXPECT_EQ(warnings(exports), "") << exports;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the program the README shows between "<!-- name -->" and "<!-- end name -->" into the
// folder; false when the README shows none.
bool write_readme_program(const std::string& readme, const std::string& name, const std::string& folder) {
  const std::string begin = "<!-- " + name + " -->\n```", end = "```\n<!-- end " + name + " -->";
  const size_t at = readme.find(begin), stop = readme.find(end);
  if (at == std::string::npos || stop == std::string::npos || stop < at) return false;
  const size_t code = readme.find('\n', at + begin.size()) + 1;
  std::ofstream(folder + "/" + name) << readme.substr(code, stop - code);
  return true;
}

// The quick start's instance from its folder, started and ended by the README's commands, and the
// README's examples run against it from the installed prefix.
TEST(QuickStart, ItsInstanceRunsTheReadmesPlugInAndJavaProgramAndARunAgainLeavesItsListenerRunning) {
  const std::string source = env("GVB_SOURCE_DIR"), build = env("GVB_BUILD_DIR");
  ASSERT_FALSE(source.empty() || build.empty()) << "run through the test command";
  const scripts_test::InstanceFolder made_in(source);
  ASSERT_TRUE(made_in.watched());
  const std::string folder = made_in.path(), home = folder + "/home";
  const std::string port = std::to_string(free_port());
  const std::string quickstart = "GVB_BUILD_DIR='" + build + "' GVB_QUICKSTART_BUILT=1 GVB_QUICKSTART_PORT=" + port +
                                 " '" + source + "/scripts/quickstart' '" + folder + "'";
  std::string made;
  ASSERT_EQ(run(quickstart, &made), 0) << made;

  // The home's programs are its own copies, and those that load libraries take them from bin/.
  for (const auto& entry : std::filesystem::directory_iterator(home + "/bin"))
    EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << entry.path();
  for (const char* file : {"libgvb81.so", "libtendrdb281.so", "tendr", "hubctl", "gvblayer"})
    EXPECT_TRUE(std::filesystem::exists(home + "/bin/" + file)) << file;
  for (const auto& [program, library] : std::vector<std::pair<std::string, std::string>>{
           {"tendr", "libtendrdb281.so"}, {"gvblayer", "libgvb81.so"}}) {
    std::string linked;
    EXPECT_EQ(run("ldd '" + home + "/bin/" + program + "'", &linked), 0) << linked;
    EXPECT_NE(linked.find(library + " => " + home + "/bin/" + library), std::string::npos) << linked;
  }

  // The listener's start on the new instance prints nothing on standard error.
  std::string started;
  ASSERT_EQ(run("(GVB_BUILD_DIR='" + build + "' timeout 120 '" + source + "/scripts/listener' start '" + folder +
                    "' 2>'" + folder + "/listener.err')",
                &started),
            0)
      << started << read_file(folder + "/listener.err");
  EXPECT_NE(started.find("serves instance gvb_" + port), std::string::npos) << started;
  EXPECT_EQ(read_file(folder + "/listener.err"), "");
  std::string pid_before = read_file(home + "/etc/hubctl.pid");

  // The README's plug-in and the program that runs it, built from the quick start's installed
  // prefix, through the listener and directly.
  const std::string readme = read_file(source + "/README.md");
  for (const char* name : {"squares.c", "squares_client.c", "Layers.java"})
    ASSERT_TRUE(write_readme_program(readme, name, folder)) << "the README shows " << name;
  const client_test::InstalledPrefix prefix(folder);
  std::string output;
  ASSERT_EQ(prefix.compile("squares.c", home + "/ssa/squares.so", &output, "gvb81", "-std=c11 -Wall -Werror -shared -fPIC"),
            0)
      << output;
  ASSERT_EQ(prefix.compile("squares_client.c", "squares_client", &output, "gvb81", "-std=c11 -Wall -Werror"), 0)
      << output;
  // The README's environment for the examples: the cluster's exports, the home, the user.
  const std::string lib = folder + "/prefix/lib";
  auto on_instance = [&](const std::string& command, std::string* out) {
    return run("eval \"$('" + source + "/scripts/pgcluster' env '" + folder + "/cluster')\" && export GVBHOME='" +
                   home + "' GVBUSER=gvb GVBPASSWORD=\"$GVB_ADMIN_PASSWORD\" LD_LIBRARY_PATH='" + lib +
                   "' && cd '" + folder + "' && " + command,
               out);
  };
  const std::string squares = "1 squared is 1\n2 squared is 4\n3 squared is 9\n4 squared is 16\n";
  for (const std::string& arguments : {" 127.0.0.1 gvb_" + port, std::string()}) {
    SCOPED_TRACE(arguments.empty() ? "directly" : "through the listener");
    output.clear();
    EXPECT_EQ(on_instance("./squares_client" + arguments, &output), 0) << output;
    EXPECT_EQ(output, squares);
  }

#if defined(GVB_JAVA_BUILT) && !defined(GVB_SANITIZED)
  // The README's Java program against the installed jar and library (a JVM cannot load the
  // sanitizer's instrumented libraries).
  output.clear();
  ASSERT_EQ(run("cd '" + folder + "' && '" GVB_JAVAC "' -cp '" + lib + "/gvb81.jar' Layers.java", &output), 0)
      << output;
  output.clear();
  EXPECT_EQ(on_instance("'" GVB_JAVA "' -cp '" + lib + "/gvb81.jar:.' -Djava.library.path='" + lib +
                            "' Layers 127.0.0.1 gvb_" + port,
                        &output),
            0)
      << output;
  EXPECT_NE(output.find("server release 8.1.1\n"), std::string::npos) << output;
  EXPECT_NE(output.find("ROAD_POINTS (SHAPE)\n"), std::string::npos) << output;
#endif

  // A quick start run again beside the running listener checks the instance through it and
  // leaves it running.
  std::string again;
  EXPECT_EQ(run(quickstart, &again), 0) << again;
  EXPECT_NE(again.find("the instance checks out"), std::string::npos) << again;
  EXPECT_TRUE(listener_runs(folder)) << again;
  EXPECT_EQ(read_file(home + "/etc/hubctl.pid"), pid_before);
}

using scripts_test::group_runs;
using scripts_test::runs;

// The first line of a file, as a process id (0 for none).
pid_t pid_in(const std::string& path) {
  std::string line;
  std::getline(std::ifstream(path), line);
  return line.empty() ? 0 : static_cast<pid_t>(std::atol(line.c_str()));
}

// The killed test's part, run as a process of its own: a quick start's instance whose listener
// serves, and a command of the test's still running; it never ends by itself.
void serve_until_killed(const std::string& source, const std::string& build) {
  const scripts_test::InstanceFolder made_in(source);
  std::printf("folder %s\n", made_in.path().c_str());
  std::fflush(stdout);
  std::string output;
  int made = run("GVB_BUILD_DIR='" + build + "' GVB_QUICKSTART_BUILT=1 "
                       "GVB_QUICKSTART_PORT=" + std::to_string(free_port()) + " '" + source + "/scripts/quickstart' '" +
                       made_in.path() + "'",
                       &output);
  if (made == 0)
    made = run("GVB_BUILD_DIR='" + build + "' '" + source + "/scripts/listener' start '" + made_in.path() + "'", &output);
  if (made != 0 || !made_in.watched()) {
    std::printf("failed: %s\n", output.c_str());
    return;
  }
  // A command of the test's that runs, its process id said first.
  FILE* command = popen("echo $$; exec sleep 100000", "r");
  char line[64] = "";
  if (command == nullptr || std::fgets(line, sizeof line, command) == nullptr) {
    std::printf("failed: no command\n");
    return;
  }
  std::printf("command %sserving\n", line);
  std::fflush(stdout);
  pclose(command);
}

// A test killed as ctest's time-out kills it (SIGKILL: no destructor runs) while its instance's
// listener serves and a command of its runs: nothing of it stays, neither a process it started
// (the listener, the cluster's server, the command) nor its folder.
TEST(QuickStart, ATestKilledWhileItsListenerServesLeavesNoProcessNorFolderBehind) {
  const std::string source = env("GVB_SOURCE_DIR"), build = env("GVB_BUILD_DIR");
  ASSERT_FALSE(source.empty() || build.empty()) << "run through the test command";
  if (!env("GVB_QUICKSTART_KILLED_PART").empty()) return serve_until_killed(source, build);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("GVB_QUICKSTART_KILLED_PART", "1", 1);
    execl("/proc/self/exe", "test_quickstart",
          "--gtest_filter=QuickStart.ATestKilledWhileItsListenerServesLeavesNoProcessNorFolderBehind",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* from_test = fdopen(out[0], "r");
  std::string folder, said;
  char line[4096];
  bool serving = false;
  pid_t running = 0;
  while (!serving && std::fgets(line, sizeof line, from_test)) {
    said += line;
    if (std::strncmp(line, "folder ", 7) == 0) folder = std::string(line + 7, std::strcspn(line + 7, "\n"));
    if (std::strncmp(line, "command ", 8) == 0) running = static_cast<pid_t>(std::atol(line + 8));
    serving = std::strcmp(line, "serving\n") == 0;
  }
  const pid_t listener = pid_in(folder + "/home/etc/hubctl.pid");
  const pid_t cluster = pid_in(folder + "/cluster/data/postmaster.pid");
  EXPECT_TRUE(serving) << said;
  EXPECT_TRUE(listener > 0 && runs(listener)) << said;
  EXPECT_TRUE(cluster > 0 && runs(cluster)) << said;
  EXPECT_TRUE(running > 0 && runs(running)) << said;

  ASSERT_EQ(kill(test, SIGKILL), 0);
  waitpid(test, nullptr, 0);
  // The pipe ends once the test and whatever holds it have ended: the watchdog, when its clean-up is done.
  while (std::fgets(line, sizeof line, from_test)) said += line;
  std::fclose(from_test);
  // A process stopped last (the cluster's server, once its stop removed its pid file) may still be
  // on its way out: its end is waited for, the clock a safety net only.
  for (int tenths = 0; tenths < 600 && (group_runs(test) || (running > 0 && runs(running)) ||
                                        (listener > 0 && runs(listener)) || (cluster > 0 && runs(cluster)));
       ++tenths)
    usleep(100000);
  EXPECT_FALSE(group_runs(test)) << "a process of the test's runs on";
  EXPECT_FALSE(running > 0 && runs(running)) << "its command runs on";
  EXPECT_FALSE(listener > 0 && runs(listener)) << "its listener runs on";
  EXPECT_FALSE(cluster > 0 && runs(cluster)) << "its cluster runs on";
  EXPECT_FALSE(!folder.empty() && std::filesystem::exists(folder)) << said;

  // Whatever stayed goes with this test.
  if (!folder.empty() && std::filesystem::exists(folder)) {
    std::string ignored;
    run("timeout 120 '" + source + "/scripts/listener' stop '" + folder + "'", &ignored);
    run("'" + source + "/scripts/pgcluster' stop '" + folder + "/cluster'", &ignored);
  }
  kill(-test, SIGKILL);
  if (running > 0) kill(running, SIGKILL);
  if (!folder.empty()) std::filesystem::remove_all(folder);
}

}  // namespace
