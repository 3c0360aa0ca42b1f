// Names that must never stand in SQL text: a quote, a blank, a parenthesis, a comment of each
// kind and a semicolon. Each carries the marker ZQ, so that a sent text holding the marker
// shows that the name reached the database.
#ifndef GVB_TEST_UNSAFE_NAMES_H
#define GVB_TEST_UNSAFE_NAMES_H

#include <string>
#include <vector>

namespace unsafe_names {

inline const char* const kNames[] = {"ZQ'X", "ZQ X", "ZQ(X", "ZQ--X", "ZQ/*X*/", "ZQ;X"};

inline bool marker_sent(const std::vector<std::string>& texts) {
  for (const std::string& text : texts)
    if (text.find("ZQ") != std::string::npos) return true;
  return false;
}

// One value of a row the administrator plants: the bad name in the replaced field, else the
// good value; dollar-quoted, so any text goes in as it stands.
inline std::string planted(const std::string& field, const std::string& bad, const std::string& name,
                           const std::string& good) {
  return "$n$" + (name == field ? bad : good) + "$n$";
}

}  // namespace unsafe_names

#endif
