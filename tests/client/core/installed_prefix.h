// Programs built as a user builds them: the build installed into a prefix, a C program compiled
// against it with pkg-config, and run with the prefix's libraries.
#ifndef GVB_TEST_INSTALLED_PREFIX_H
#define GVB_TEST_INSTALLED_PREFIX_H

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace client_test {

// Runs a shell command; its exit status and what it printed.
inline int run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The prefix <work>/prefix with the build installed: the environment words that find it.
class InstalledPrefix {
 public:
  explicit InstalledPrefix(const std::string& work)
      : work_(work),
        environment_("PKG_CONFIG_PATH='" + work + "/prefix/lib/pkgconfig' LD_LIBRARY_PATH='" + work + "/prefix/lib' ") {}

  // Installs the build: 0, or the command's status with its output.
  int install(const std::string& build, std::string* output) const {
    return run("cmake --install '" + build + "' --prefix '" + work_ + "/prefix'", output);
  }
  // Compiles a C source of the work folder into a program, with the flags and link line of an
  // installed pkg-config package and any further compiler flags.
  int compile(const std::string& source, const std::string& program, std::string* output,
              const std::string& package = "gvb81", const std::string& extra_flags = "") const {
#ifdef GVB_SANITIZED
    const std::string flags = "-fsanitize=address,undefined ";
#else
    const std::string flags;
#endif
    return run("cd '" + work_ + "' && " + environment_ + "cc " + flags + extra_flags + " '" + source + "' $(" +
                   environment_ + "pkg-config --cflags --libs " + package + ") -o '" + program + "'",
               output);
  }
  // Runs a command in the work folder with the prefix's libraries.
  int run_here(const std::string& command, std::string* output) const {
    return run("cd '" + work_ + "' && " + environment_ + command, output);
  }

 private:
  std::string work_, environment_;
};

}  // namespace client_test

#endif
