#include "dari/dari_runtime.h"

#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Where the quoted text, identifier or comment that begins at i ends (the index after it).
size_t skip_quoted(const std::string& s, size_t i) {
  if (s.compare(i, 2, "--") == 0) {
    size_t end = s.find('\n', i);
    return end == std::string::npos ? s.size() : end;
  }
  if (s.compare(i, 2, "/*") == 0) {
    size_t end = s.find("*/", i + 2);
    return end == std::string::npos ? s.size() : end + 2;
  }
  char quote = s[i];
  for (size_t k = i + 1; k < s.size(); ++k) {
    if (s[k] != quote) continue;
    if (k + 1 < s.size() && s[k + 1] == quote) {
      ++k;  // a doubled quote stands for itself
      continue;
    }
    return k + 1;
  }
  return s.size();
}

bool starts_quoted(const std::string& s, size_t i) {
  return s[i] == '\'' || s[i] == '"' || s.compare(i, 2, "--") == 0 || s.compare(i, 2, "/*") == 0;
}

// The words of the text outside quotes, upper case, with their positions.
struct Word {
  std::string text;
  size_t at;
};

std::vector<Word> words_of(const std::string& s) {
  std::vector<Word> words;
  for (size_t i = 0; i < s.size();) {
    if (starts_quoted(s, i)) {
      i = skip_quoted(s, i);
    } else if (word_char(s[i])) {
      size_t start = i;
      while (i < s.size() && word_char(s[i])) ++i;
      words.push_back({upper(std::string_view(s).substr(start, i - start)), start});
    } else {
      ++i;
    }
  }
  return words;
}

}  // namespace

std::string dari_dynamic_sql(const char* text) {
  std::string s = text ? text : "";
  std::string out;
  out.reserve(s.size() + 16);
  int marker = 0;
  for (size_t i = 0; i < s.size();) {
    if (starts_quoted(s, i)) {
      size_t end = skip_quoted(s, i);
      out.append(s, i, end - i);
      i = end;
    } else if (s[i] == '?') {
      out += "$" + std::to_string(++marker);
      ++i;
    } else {
      out += s[i++];
    }
  }
  // DB2 needs no keyword for a common table expression that names itself; PostgreSQL
  // takes RECURSIVE for any WITH, so every leading WITH gets it.
  std::vector<Word> words = words_of(out);
  if (words.size() >= 2 && words[0].text == "WITH" && words[1].text != "RECURSIVE")
    out.insert(words[0].at + 4, " RECURSIVE");
  return out;
}
