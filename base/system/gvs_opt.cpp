#include "system/gvs_opt.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

int g_word = 1;       // index of the word being read
int g_position = 0;   // position of the next letter in that word
int g_group = -1;     // group of the open bundle, -1 when none

void next_word() {
  ++g_word;
  g_position = 0;
  g_group = -1;
}

// The group of a letter (the number of ':' before it), or -1 when the option string lacks it.
int group_of(const char* options, char letter, bool& takes_argument) {
  int group = 0;
  for (const char* c = options; *c != '\0'; ++c) {
    if (*c == ':') {
      ++group;
    } else if (*c == letter) {
      takes_argument = c[1] == ':';
      return group;
    }
  }
  return -1;
}

}  // namespace

extern "C" {

char* GVS_optarg = nullptr;

void GVS_getopt_reset(void) {
  g_word = 1;
  g_position = 0;
  g_group = -1;
  GVS_optarg = nullptr;
}

int GVS_getopt(int argc, char* const argv[], const char* options) {
  if (argv == nullptr || options == nullptr || g_word >= argc) return -1;
  const char* word = argv[g_word];
  GVS_optarg = g_word + 1 < argc ? argv[g_word + 1] : nullptr;

  if (g_position == 0) {
    if (word[0] != '-') {
      std::printf("illegal option -- %s \n\n", word);
      next_word();
      return '?';
    }
    while (word[g_position] == '-') ++g_position;
    if (word[g_position] == '\0') {  // only '-': the end of the options
      g_position = 0;
      return -1;
    }
  }
  const char letter = word[g_position++];

  bool takes_argument = false;
  const int group = letter == ':' ? -1 : group_of(options, letter, takes_argument);
  if (group < 0) {
    std::printf("illegal option -- %c \n\n", letter);
    next_word();
    return '?';
  }
  if (!takes_argument) {
    GVS_optarg = nullptr;
  } else if (g_word + 1 >= argc) {
    std::printf("%s:option requires an argument -- %c \n", argv[0], letter);
    next_word();
    return '?';
  }
  if (g_group >= 0 && group != g_group) {
    --g_position;  // stays on the letter: every later call answers -1 as well
    return -1;
  }
  if (word[g_position] != '\0') {
    g_group = group;
    return letter;
  }
  next_word();
  if (g_word < argc) {
    const char* following = argv[g_word];
    if (following[0] != '-' || std::isdigit(static_cast<unsigned char>(following[1]))) ++g_word;
  }
  return letter;
}

}  // extern "C"
