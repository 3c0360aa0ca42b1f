// Passwords handed through the environment stay with the process that reads them: it takes
// them out of its environment, no child it starts inherits them, and its memory cannot be
// dumped or read by another process while it holds them.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "os/os_process.h"

namespace {

// What a child started by OS_process_spawn prints of the two variables.
std::string child_sees() {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  char sh[] = "/bin/sh", dash_c[] = "-c";
  char script[] = "printf '%s|%s|%s' \"$GVB_ADMIN_PASSWORD\" \"$PGPASSWORD\" \"$GVB_OTHER\"";
  char* argv[] = {sh, dash_c, script, nullptr};
  const int inherit[] = {out[1]};
  const int child_fd[] = {1};
  pid_t pid = 0;
  EXPECT_EQ(OS_process_spawn("/bin/sh", argv, inherit, child_fd, 1, &pid), 0);
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int code = -1;
  while (OS_process_reap(pid, &code) == 0) usleep(1000);
  EXPECT_EQ(code, 0);
  return text;
}

TEST(ProcessSecrets, NoChildInheritsAPasswordOfTheEnvironment) {
  setenv("GVB_ADMIN_PASSWORD", "admin-secret", 1);
  setenv("PGPASSWORD", "pg-secret", 1);
  setenv("GVB_OTHER", "plain", 1);
  EXPECT_EQ(child_sees(), "||plain");
  // The caller's own environment is left as it was until it takes the password.
  EXPECT_STREQ(std::getenv("PGPASSWORD"), "pg-secret");
  unsetenv("GVB_ADMIN_PASSWORD");
  unsetenv("PGPASSWORD");
  unsetenv("GVB_OTHER");
}

TEST(ProcessSecrets, TakingAPasswordRemovesItAndHidesTheProcess) {
  EXPECT_EQ(OS_env_take_secret("GVB_TEST_NOT_SET_ANYWHERE"), nullptr);
  setenv("GVB_ADMIN_PASSWORD", "admin-secret", 1);
  char* taken = OS_env_take_secret("GVB_ADMIN_PASSWORD");
  ASSERT_NE(taken, nullptr);
  EXPECT_STREQ(taken, "admin-secret");
  std::free(taken);
  EXPECT_EQ(std::getenv("GVB_ADMIN_PASSWORD"), nullptr);
  EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0);
}

TEST(ProcessSecrets, SecretNamesAreKnownByTheEntry) {
  EXPECT_TRUE(OS_env_is_secret("GVB_ADMIN_PASSWORD=x"));
  EXPECT_TRUE(OS_env_is_secret("PGPASSWORD="));
  EXPECT_FALSE(OS_env_is_secret("PGPASSWORDX=1"));
  EXPECT_FALSE(OS_env_is_secret("PGHOST=/tmp"));
  EXPECT_FALSE(OS_env_is_secret("GVB_ADMIN_PASSWORD"));  // no value: not an entry
}

}  // namespace
