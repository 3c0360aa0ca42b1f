// The rule of a name that may stand unquoted in SQL text: a letter or '_', then letters,
// digits, '_' and '.' (ASCII only, so no code page can make it anything else). Header only:
// the catalogue procedures, which run inside the database server, check with it every name
// they write into the catalogue.
#ifndef GVS_IDENTIFIER_H
#define GVS_IDENTIFIER_H

#include <string_view>

inline bool GVS_is_plain_identifier(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name.empty() || !letter(name.front())) return false;
  for (char c : name.substr(1))
    if (!letter(c) && !digit(c) && c != '.') return false;
  return true;
}

#endif
