// A folder under /tmp for the instances a test makes with the scripts (quick start, listener,
// cluster), whose listeners and clusters stop and which goes whichever way the test ends: at its
// end by its destructor, and when the test process is killed (ctest's time-out sends SIGKILL,
// which runs no destructor) by a watchdog started before anything else. The test process leads a
// process group of its own, which every command it runs joins (the scripts, the listener, its
// servers, the client programs; a cluster's server leaves it, and is stopped by its folder). The
// watchdog, in a session of its own, waits for the test's end on a pipe that only the test holds:
// a test that ended says so first; for one that did not, it ends the group (SIGTERM, which the
// listener answers with its ordered stop; SIGKILL for what is left after a minute), stops the
// folder's listeners and clusters and removes the folder.
#ifndef GVB_TESTS_SCRIPTS_INSTANCE_FOLDER_H
#define GVB_TESTS_SCRIPTS_INSTANCE_FOLDER_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/installed_prefix.h"

namespace scripts_test {

// Whether a process of that id runs: one that ended but was not yet reaped (a zombie, which a
// container's first process may never reap) does not.
inline bool runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto name_end = line.rfind(") ");
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

// Whether any process of that group runs, zombies aside.
inline bool group_runs(pid_t group) {
  std::error_code error;  // processes come and go while the folder is read
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto name_end = line.rfind(") ");
    if (name_end == std::string::npos) continue;
    std::istringstream fields(line.substr(name_end + 2));
    char state = 0;
    long parent = 0, its_group = 0;
    if (fields >> state >> parent >> its_group && its_group == group && state != 'Z') return true;
  }
  return false;
}

// The same, as a shell function for the watchdog.
inline const std::string group_runs_script =
    "group_runs() { local group=$1 f s; for f in /proc/[0-9]*/stat; do { read -r s <\"$f\"; } 2>/dev/null || continue; "
    "s=${s##*) }; set -- $s; [ \"$1\" != Z ] && [ \"$3\" = \"$group\" ] && return 0; done; return 1; }\n";

class InstanceFolder {
 public:
  // The folder and its instances' folders under it ("" for the folder itself).
  InstanceFolder(const std::string& source, std::vector<std::string> instances = {""})
      : source_(source), instances_(std::move(instances)) {
    char pattern[] = "/tmp/gvb-quickstart.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    std::filesystem::permissions(path_, std::filesystem::perms::all);  // the cluster's user works inside
    // The group is ended only when it is the test's own: never its runner's.
    std::string end_group;
    if (setpgid(0, 0) == 0 && getpgrp() == getpid()) {
      const std::string group = std::to_string(getpid());
      end_group = group_runs_script + "kill -TERM -- -" + group + " 2>/dev/null\nfor _ in $(seq 600); do group_runs " +
                  group + " || break; sleep 0.1; done\nkill -KILL -- -" + group + " 2>/dev/null\n";
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    const std::string script = "ended=$(cat <&3) || exit 1\n[ \"$ended\" = ended ] && exit 0\n" + end_group +
                               clean_up_script() +
                               "echo \"a test that did not end left " + path_ + ": its processes ended, its listeners "
                               "and clusters stopped, the folder removed\" >&2\n";
    watchdog_ = fork();
    if (watchdog_ == 0) {
      setsid();
      // The pipe's end as descriptor 3, kept across the exec (a dup2 onto itself keeps its flag).
      if (ends[0] == 3) fcntl(3, F_SETFD, 0);
      else dup2(ends[0], 3);
      execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ends[0]);
    if (watchdog_ > 0) ended_ = ends[1];
    else close(ends[1]);
  }
  ~InstanceFolder() {
    if (!path_.empty()) {
      std::string ignored;
      client_test::run("bash -c '" + clean_up_script() + "'", &ignored);
    }
    if (ended_ >= 0) {
      (void)!write(ended_, "ended", 5);
      close(ended_);
      waitpid(watchdog_, nullptr, 0);
    }
  }
  InstanceFolder(const InstanceFolder&) = delete;
  InstanceFolder& operator=(const InstanceFolder&) = delete;

  // Empty when no folder could be made; "" names the folder itself.
  const std::string& path() const { return path_; }
  std::string instance(const std::string& name = "") const { return name.empty() ? path_ : path_ + "/" + name; }
  // Whether the watchdog runs.
  bool watched() const { return ended_ >= 0; }

 private:
  std::string source_, path_;
  std::vector<std::string> instances_;
  pid_t watchdog_ = -1;
  int ended_ = -1;

  // Each instance's listener and cluster stopped (the listener's stop stops its cluster too),
  // then the folder removed; no single quotes inside, the folder's name being ours.
  std::string clean_up_script() const {
    std::string script;
    for (const std::string& name : instances_) {
      const std::string folder = instance(name);
      script += "[ -d \"" + folder + "/home/etc\" ] && timeout 120 \"" + source_ + "/scripts/listener\" stop \"" +
                folder + "\" >/dev/null 2>&1\n\"" + source_ + "/scripts/pgcluster\" stop \"" + folder + "/cluster\"\n";
    }
    return script + "rm -rf \"" + path_ + "\"\n";
  }
};

}  // namespace scripts_test

#endif
