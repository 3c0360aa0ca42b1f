/*
 * Reads two small text files from the etc directory of a home: one changes the process
 * environment, the other yields a service name or a port. Each entry point opens its file afresh,
 * walks it line by line through skipped and split_words, and keeps nothing open or cached between
 * calls.
 */
#include "system/envfile.h"

#include "system/gvs_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The %1023s widths in split_words are this size less one; change them together, or a long word
// overruns its array.
constexpr int kLineSize = 1024;  // lines of up to 1023 characters

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File open_etc_file(const char* home, const char* name, std::string& path) {
  if (home == nullptr) return nullptr;
  path = GVS_path_join(GVS_path_join(home, "etc"), name);
  return File(std::fopen(path.c_str(), "r"));
}

// Comment marks count only in the first column. A line of blanks passes this test and is dropped
// by split_words, which finds no word in it.
bool skipped(const char* line) {
  return line[0] == '\0' || line[0] == '\n' || line[0] == '#' || std::strncmp(line, "/*", 2) == 0;
}

// The first two blank-separated words of a line; false when there is none.
bool split_words(const char* line, char (&first)[kLineSize], char (&second)[kLineSize], int& words) {
  first[0] = second[0] = '\0';
  words = std::sscanf(line, "%1023s %1023s", first, second);
  return words >= 1;
}

}  // namespace

extern "C" int Etc_dbinit_set(const char* home, int echo) {
  // Read before the file is applied, so a line there that sets GVBDBECHO does not start the echo
  // of this run; an empty value still counts as set.
  const bool echoing = echo != 0 || std::getenv("GVBDBECHO") != nullptr;
  std::string path;
  File file = open_etc_file(home, "dbinit.gvb", path);
  if (!file) return -1;
  if (echoing) std::fprintf(stderr, "\nReading %s:\n\n", path.c_str());
  int applied = 0;
  char line[kLineSize];
  char command[kLineSize], setting[kLineSize];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    int words = 0;
    if (skipped(line) || !split_words(line, command, setting, words) || words < 2) continue;
    if (std::strcmp(command, "set") == 0) {
      // NAME=value with a non-empty name; anything else is refused like a setting the
      // environment does not take.
      char* equals = std::strchr(setting, '=');
      if (equals == nullptr || equals == setting) continue;
      *equals = '\0';
      // The first equals sign split the pair, so A=b=c stores b=c under A; a value already in the
      // environment is replaced.
      if (setenv(setting, equals + 1, 1) != 0) continue;
      ++applied;
    } else if (std::strcmp(command, "unset") == 0) {
      if (std::strchr(setting, '=') == nullptr) unsetenv(setting);
    } else {
      continue;
    }
    if (echoing) std::fputs(line, stderr);
  }
  if (echoing) std::fputs("\n", stderr);
  return applied;
}

extern "C" int Etc_service_get(const char* home, char* service) {
  if (service == nullptr) return -1;
  std::string path;
  File file = open_etc_file(home, "services.gvb", path);
  if (!file) return -1;
  char line[kLineSize];
  char name[kLineSize], rest[kLineSize];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    int words = 0;
    if (skipped(line) || !split_words(line, name, rest, words)) continue;
    const size_t length = std::strlen(name);
    if (length >= ETC_SERVICE_NAME_SIZE) return -1;
    std::memcpy(service, name, length + 1);
    return 0;
  }
  return -1;
}

extern "C" int Etc_service_port(const char* home, const char* service, int* port) {
  if (service == nullptr || port == nullptr) return -1;
  std::string path;
  File file = open_etc_file(home, "services.gvb", path);
  if (!file) return -1;
  char line[kLineSize];
  char name[kLineSize], entry[kLineSize];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    int words = 0;
    if (skipped(line) || !split_words(line, name, entry, words) || words < 2 || std::strcmp(name, service) != 0)
      continue;
    char* slash = std::strchr(entry, '/');
    if (slash != nullptr) {
      if (std::strcmp(slash + 1, "tcp") != 0) continue;
      *slash = '\0';
    }
    char* end = nullptr;
    const long number = std::strtol(entry, &end, 10);
    // Rejects an entry without digits, with trailing characters such as 5151x, or out of range;
    // the scan goes on, and port is written only on success.
    if (end == entry || *end != '\0' || number < 1 || number > 65535) continue;
    *port = static_cast<int>(number);
    return 0;
  }
  return -1;
}
