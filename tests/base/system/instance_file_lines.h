// Lines of the instance file that are read whole or refused whole, as the listener and a direct
// connection meet them: longer than the 511 characters a line may hold, or holding a NUL byte,
// and lines at the limit.
#ifndef GVB_TEST_INSTANCE_FILE_LINES_H
#define GVB_TEST_INSTANCE_FILE_LINES_H

#include <string>
#include <vector>

namespace instance_file_test {

// A line of `length` characters: `head`, blanks, then `tail`.
inline std::string padded(const std::string& head, size_t length, const std::string& tail) {
  return head + std::string(length - head.size() - tail.size(), ' ') + tail;
}

struct LineCase {
  const char* what;
  std::string line;
  std::string refusal;  // what follows "line <number> " in the refusal, "" for a line read whole
};

inline std::vector<LineCase> long_and_nul_lines() {
  const std::string too_long = " is longer than the 511 characters a line may hold: it is refused whole, whatever "
                               "it holds";
  const std::string nul = " holds a NUL character: it is refused whole, whatever it holds";
  return {
      // A piece past the 511th character would be read as a line of its own.
      {"a comment ending in a bound", "#" + std::string(600, '-') + "LOCKWAIT 1",
       "(\"#" + std::string(79, '-') + "...\")" + too_long},
      {"a parameter's line ending in a bound", padded("CONNECTIONS 64", 600, "LOCKWAIT 1"),
       "(\"CONNECTIONS 64" + std::string(66, ' ') + "...\")" + too_long},
      {"digits across the limit", padded("CONNECTIONS", 512, "48"), "(\"CONNECTIONS "},
      // Before a key the line would be read as empty, after a value cut.
      {"a NUL before a bound", std::string("\0LOCKWAIT 1", 11), "(\"\\x00LOCKWAIT 1\")" + nul},
      {"a NUL after a value", std::string("CONNECTIONS 64\0", 15), "(\"CONNECTIONS 64\\x00\")" + nul},
      {"a bound's line of 511 characters", padded("LOCKWAIT 7", 511, ""), ""},
      {"a comment of 511 characters, ended as another system ends it", "#" + std::string(510, '-') + "\r", ""},
  };
}

}  // namespace instance_file_test

#endif
