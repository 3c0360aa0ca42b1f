#include "gvs_debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" int GVS_print_debug(FILE* stream, const char* format, ...) {
  if (std::getenv("GVBVERBOSE") == nullptr) return 0;
  if (stream == nullptr || format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(stream, format, args);
  va_end(args);
  if (written < 0 || std::fflush(stream) != 0) return -1;
  return 0;
}
