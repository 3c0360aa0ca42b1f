#include "cli/rewrite/db2_tokens.h"

#include <cctype>

namespace gvbcli {

namespace {

// Bytes above 0x7F are letters of the client's code page (national characters in names).
bool word_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalpha(u) || c == '_' || u >= 0x80;
}
// DB2 allows $, # and @ inside ordinary identifiers.
bool word_char(char c) { return word_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$' || c == '#' || c == '@'; }
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)); }

// Reads a quoted run starting at text[i] (the opening quote); doubled quotes escape.
// Returns the index after the closing quote, or npos when it never closes.
std::size_t skip_quoted(std::string_view text, std::size_t i) {
  const char q = text[i];
  for (std::size_t k = i + 1; k < text.size(); ++k) {
    if (text[k] != q) continue;
    if (k + 1 < text.size() && text[k + 1] == q) {
      ++k;
      continue;
    }
    return k + 1;
  }
  return std::string_view::npos;
}

// Reads an escape string literal whose opening quote is text[i]: a backslash escapes the
// byte after it, and doubled quotes escape too, as the server reads E'...'.
std::size_t skip_escape_string(std::string_view text, std::size_t i) {
  for (std::size_t k = i + 1; k < text.size(); ++k) {
    if (text[k] == '\\') {
      ++k;
      continue;
    }
    if (text[k] != '\'') continue;
    if (k + 1 < text.size() && text[k + 1] == '\'') {
      ++k;
      continue;
    }
    return k + 1;
  }
  return std::string_view::npos;
}

// Block comments nest, as the server reads them. Returns the index after the comment that
// opens at text[i], or npos when it never closes.
std::size_t skip_block_comment(std::string_view text, std::size_t i) {
  int depth = 0;
  for (std::size_t k = i; k + 1 < text.size(); ++k) {
    if (text[k] == '/' && text[k + 1] == '*') {
      ++depth;
      ++k;
    } else if (text[k] == '*' && text[k + 1] == '/') {
      ++k;
      if (--depth == 0) return k + 1;
    }
  }
  return std::string_view::npos;
}

std::size_t skip_number(std::string_view text, std::size_t i) {
  std::size_t k = i;
  while (k < text.size() && digit(text[k])) ++k;
  // a single point belongs to the number; ".." is the method operator
  if (k < text.size() && text[k] == '.' && !(k + 1 < text.size() && text[k + 1] == '.')) {
    ++k;
    while (k < text.size() && digit(text[k])) ++k;
  }
  if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
    std::size_t e = k + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    if (e < text.size() && digit(text[e])) {
      k = e;
      while (k < text.size() && digit(text[k])) ++k;
    }
  }
  return k;
}

constexpr std::string_view kTwoCharPuncts[] = {"..", "<>", "<=", ">=", "!=", "||", "^=", "::", "&&"};

bool is_upper_identifier(std::string_view s) {
  if (s.empty() || !word_start(s[0])) return false;
  for (char c : s) {
    if (!word_char(c) || std::islower(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool tokenize_db2(std::string_view text, Tokens& out, std::string& error) {
  out.clear();
  bool space = false;
  int params = 0;
  std::size_t i = 0;
  auto push = [&](TokenType type, std::size_t end) {
    Token t;
    t.type = type;
    t.text = std::string(text.substr(i, end - i));
    t.space_before = space;
    if (type == TokenType::Param) t.param = ++params;
    out.push_back(std::move(t));
    space = false;
    i = end;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      ++i;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      std::size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end;
      space = true;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      std::size_t end = skip_block_comment(text, i);
      if (end == std::string_view::npos) {
        error = "unterminated comment";
        return false;
      }
      i = end;
      space = true;
    } else if ((c == 'e' || c == 'E') && i + 1 < text.size() && text[i + 1] == '\'') {
      std::size_t end = skip_escape_string(text, i + 1);
      if (end == std::string_view::npos) {
        error = "unterminated string literal";
        return false;
      }
      push(TokenType::String, end);
    } else if (c == '$') {
      // The server reads $tag$ as the bound of a string and $n as a parameter; neither is
      // DB2 SQL, and a text that holds one would not mean to the server what it means here.
      error = "\"$\" outside a literal or an identifier";
      return false;
    } else if ((c == 'x' || c == 'X') && i + 1 < text.size() && text[i + 1] == '\'') {
      std::size_t end = skip_quoted(text, i + 1);
      if (end == std::string_view::npos) {
        error = "unterminated hexadecimal literal";
        return false;
      }
      push(TokenType::HexString, end);
    } else if (c == '\'' || c == '"') {
      std::size_t end = skip_quoted(text, i);
      if (end == std::string_view::npos) {
        error = c == '\'' ? "unterminated string literal" : "unterminated delimited identifier";
        return false;
      }
      push(c == '\'' ? TokenType::String : TokenType::Quoted, end);
    } else if (word_start(c)) {
      std::size_t end = i + 1;
      while (end < text.size() && word_char(text[end])) ++end;
      push(TokenType::Word, end);
    } else if (digit(c) || (c == '.' && i + 1 < text.size() && digit(text[i + 1]) &&
                            !(i > 0 && text[i - 1] == '.'))) {
      push(TokenType::Number, skip_number(text, i));
    } else if (c == '?') {
      push(TokenType::Param, i + 1);
    } else {
      std::size_t len = 1;
      for (std::string_view two : kTwoCharPuncts) {
        if (text.substr(i, 2) == two) len = 2;
      }
      push(TokenType::Punct, i + len);
    }
  }
  return true;
}

std::string emit_tokens(const Tokens& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    std::string piece;
    if (t.type == TokenType::Param) {
      piece = "$" + std::to_string(t.param);
    } else if (t.type == TokenType::Quoted && is_upper_identifier(t.text.substr(1, t.text.size() - 2))) {
      // A delimited upper-case name is the same object as the unquoted name in DB2;
      // PostgreSQL folds unquoted names to lower case.
      piece = t.text;
      for (char& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      piece = t.text;
    }
    if (!out.empty()) {
      const bool glue = word_char(out.back()) && word_char(piece.front());
      if (t.space_before || glue) out += ' ';
    }
    out += piece;
  }
  return out;
}

static Token make_token(TokenType type, std::string text, bool space_before) {
  Token t;
  t.type = type;
  t.text = std::move(text);
  t.space_before = space_before;
  return t;
}

Token make_word(std::string text, bool space_before) { return make_token(TokenType::Word, std::move(text), space_before); }

Token make_punct(std::string text, bool space_before) {
  return make_token(TokenType::Punct, std::move(text), space_before);
}

bool is_word(const Token& t, std::string_view keyword) {
  if (t.type != TokenType::Word || t.text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(t.text[i])) != std::toupper(static_cast<unsigned char>(keyword[i])))
      return false;
  }
  return true;
}

bool is_punct(const Token& t, std::string_view p) { return t.type == TokenType::Punct && t.text == p; }

bool is_name(const Token& t) { return t.type == TokenType::Word || t.type == TokenType::Quoted; }

std::size_t matching_paren(const Tokens& t, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (is_punct(t[i], "(")) ++depth;
    if (is_punct(t[i], ")") && --depth == 0) return i;
  }
  return std::string::npos;
}

std::string folded_name(const Token& t) {
  if (t.type != TokenType::Quoted) {
    std::string s = t.text;
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  std::string inner;
  for (std::size_t i = 1; i + 1 < t.text.size(); ++i) {
    inner += t.text[i];
    if (t.text[i] == '"') ++i;  // doubled quote
  }
  if (is_upper_identifier(inner)) {
    for (char& c : inner) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return inner;
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::string quoted_qualified_name(std::string_view name) {
  std::string out;
  for (std::size_t from = 0;;) {
    const std::size_t dot = name.find('.', from);
    out += quoted_name(name.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) return out;
    out += '.';
    from = dot + 1;
  }
}

}  // namespace gvbcli
