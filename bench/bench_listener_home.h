// The instance of a benchmark through the real listener: a database and an instance home made
// for the run (etc/ files, bin/tendr, the server library) and hubctl started on it as the
// listener tests start it. The including program defines GVB_TENDR_PROGRAM, GVB_HUBCTL_PROGRAM
// and GVB_SERVER_LIBRARY.
#ifndef GVB_BENCH_LISTENER_HOME_H
#define GVB_BENCH_LISTENER_HOME_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_cli_common.h"
#include "server/listener/spawn_logged.h"

extern char** environ;

namespace benchhome {

struct ListenerHome {
  std::string database, database_upper, home, service;
  int port = 0;
};

// A database name and a home for the program (its prefix names both), the listener's settings
// in etc/hubctl.defs; GVBHOME and GVB_DATABASE set for the client.
inline ListenerHome make_home(const std::string& prefix, const std::string& defs) {
  ListenerHome h;
  h.database = "bench_" + prefix + "_" + std::to_string(getpid());
  h.database_upper = h.database;
  for (char& ch : h.database_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string pattern = "/tmp/bench_" + prefix + "_home_XXXXXX";
  h.home = mkdtemp(pattern.data());
  h.service = prefix + "_" + std::to_string(getpid());
  h.port = 20000 + getpid() % 20000;
  std::filesystem::create_directories(h.home + "/etc");
  std::filesystem::create_directories(h.home + "/bin");
  std::filesystem::create_directories(h.home + "/lib");
  std::ofstream(h.home + "/etc/hubctl.defs") << defs;
  std::ofstream(h.home + "/etc/services.gvb") << h.service << " " << h.port << "/tcp\n";
  std::ofstream(h.home + "/etc/dbinit.gvb") << "set GVB_DATABASE=" << h.database << "\n";
  std::ofstream(h.home + "/etc/gvb_dba.password") << benchcli::env("GVB_ADMIN_PASSWORD") << "\n";
  chmod((h.home + "/etc/gvb_dba.password").c_str(), 0600);
  std::ofstream(h.home + "/lib/gvbsrvsp.bnd") << "GVB BIND FILE 1\npackage gvbsrvsp\n";
  std::filesystem::create_symlink(GVB_TENDR_PROGRAM, h.home + "/bin/tendr");
  std::filesystem::copy_file(GVB_SERVER_LIBRARY, h.home + "/bin/libtendrdb281.so");
  setenv("GVBHOME", h.home.c_str(), 1);
  setenv("GVB_DATABASE", h.database.c_str(), 1);
  return h;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The environment without the passwords, for the programs a benchmark starts.
inline std::vector<std::string> environment_without_passwords() {
  std::vector<std::string> words;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "GVB_ADMIN_PASSWORD=", 19) != 0 && std::strncmp(*e, "PGPASSWORD=", 11) != 0)
      words.emplace_back(*e);
  return words;
}

using listener_test::spawn_logged;

// hubctl on the home, its output in the home's hubctl.out; the process id once it waits for
// clients (the program ends with a message when it does not within a minute).
inline pid_t start_listener(const ListenerHome& h, const char* program) {
  const pid_t child = spawn_logged({GVB_HUBCTL_PROGRAM, h.service, h.home}, environment_without_passwords(),
                                   h.home + "/hubctl.out", true);
  if (child < 0) {
    std::fprintf(stderr, "%s: hubctl: %d\n", program, errno);
    std::exit(1);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_file(h.home + "/etc/hubctl.log").find("Waiting for Client Requests") == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) {
      std::fprintf(stderr, "%s: hubctl did not come up\n", program);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return child;
}

inline void stop_listener(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) != pid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace benchhome

#endif
