// The rule of a name that may stand unquoted in SQL text: a letter or '_', then letters,
// digits, '_' and '.'; letters are A to Z in either case and every character beyond ASCII, taken
// only as a well-formed UTF-8 character (the database keeps its text in UTF-8, and its scanner
// reads such a character as one of a name and folds only A to Z), so no code page can make a
// name anything else. Header only: the catalogue procedures, which run inside the database
// server, check with it every name they write into the catalogue, and the server's identifier
// check takes its UTF-8 characters.
#ifndef GVS_IDENTIFIER_H
#define GVS_IDENTIFIER_H

#include <cstddef>
#include <string_view>

// The bytes of the well-formed UTF-8 character of two to four bytes that starts at text[at]; 0
// when none starts there.
inline std::size_t GVS_utf8_character_width(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  const std::size_t width = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (width == 0 || at + width > text.size()) return 0;
  for (std::size_t k = 1; k < width; ++k)
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
  return width;
}

inline bool GVS_is_plain_identifier(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name.empty()) return false;
  for (std::size_t at = 0; at < name.size();) {
    if (const std::size_t width = GVS_utf8_character_width(name, at)) {
      at += width;
      continue;
    }
    const char c = name[at];
    if (!letter(c) && (at == 0 || (!digit(c) && c != '.'))) return false;
    ++at;
  }
  return true;
}

#endif
