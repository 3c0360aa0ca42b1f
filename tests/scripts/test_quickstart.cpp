// The README's run command on a temporary folder: a new instance with its cluster and listener,
// the road program built against the installed library writing, querying and editing features;
// run again, it keeps the instance and checks it. Listener and cluster end with each run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

bool listener_runs(const std::string& folder) {
  std::string output;
  return run("kill -0 $(cat '" + folder + "/home/etc/hubctl.pid' 2>/dev/null) 2>/dev/null", &output) == 0;
}

TEST(QuickStart, MakesAnInstanceDrivesTheClientRoadAndChecksItAgainWhenRunAgain) {
  const std::string source = env("GVB_SOURCE_DIR"), build = env("GVB_BUILD_DIR");
  ASSERT_FALSE(source.empty() || build.empty()) << "run through the test command";
  char pattern[] = "/tmp/gvb-quickstart.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  std::filesystem::permissions(folder, std::filesystem::perms::all);  // the cluster's user works inside
  const std::string command = "GVB_BUILD_DIR='" + build + "' GVB_QUICKSTART_BUILT=1 GVB_QUICKSTART_PORT=" +
                              std::to_string(free_port()) + " timeout 300 '" + source + "/scripts/quickstart' '" +
                              folder + "'";
  std::string first, second;
  const int made = run(command, &first);
  EXPECT_EQ(made, 0) << first;
  EXPECT_NE(first.find("written 3000 of 3000 features"), std::string::npos) << first;
  EXPECT_NE(first.find("the road checks out"), std::string::npos) << first;
  EXPECT_FALSE(listener_runs(folder)) << "the listener ends with the run";
  if (made == 0) {
    EXPECT_EQ(run(command, &second), 0) << second;
    EXPECT_NE(second.find("the instance checks out"), std::string::npos) << second;
  }
  std::string ignored;
  run("'" + source + "/scripts/pgcluster' stop '" + folder + "/cluster'", &ignored);
  std::filesystem::remove_all(folder);
}

}  // namespace
