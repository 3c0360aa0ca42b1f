/*
 * Validates object names and edits strings in place, with no state kept between calls. The three
 * editing functions write into the caller's buffer and return that same pointer, so it must be
 * writable; null gives null back.
 */
#include "system/gvs_name_check.h"

#include <cctype>
#include <cstring>

namespace {

const char kAllowed[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

bool white(char c) { return c == ' ' || c == '\n' || c == '\t'; }

}  // namespace

extern "C" {

int GVS_name_check(const char* name, int kind) {
  if (name == nullptr) return -1;
  // Counted in bytes, so a character encoded in several bytes uses up several of the 32 that kind
  // 1 allows.
  const size_t length = std::strlen(name);
  const size_t longest = kind == 1 ? 32 : 14;
  if (length < 1 || length > longest) return -1;
  for (const char* c = name; *c != '\0'; ++c) {
    const bool high = (static_cast<unsigned char>(*c) & 0x80) != 0;
    if (high ? kind != 1 : std::strchr(kAllowed, *c) == nullptr) return -1;
  }
  return 0;
}

char* GVS_UpperCase(char* text) {
  if (text == nullptr) return nullptr;
  for (char* c = text; *c != '\0'; ++c)
    if (std::islower(static_cast<unsigned char>(*c))) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  return text;
}

char* GVS_LowerCase(char* text) {
  if (text == nullptr) return nullptr;
  for (char* c = text; *c != '\0'; ++c)
    if (std::isupper(static_cast<unsigned char>(*c))) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  return text;
}

char* GVS_RemoveSpaces(char* text) {
  if (text == nullptr) return nullptr;
  size_t end = std::strlen(text);
  while (end > 0 && white(text[end - 1])) --end;
  text[end] = '\0';
  size_t start = 0;
  while (start < end && white(text[start])) ++start;
  // The count includes the terminator, and memmove is needed because the ranges overlap: " ab "
  // has start 1 and end 3, so 3 bytes move.
  std::memmove(text, text + start, end - start + 1);
  return text;
}

}  // extern "C"
