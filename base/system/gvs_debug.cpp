/*
 * Writes diagnostic text and a tool banner to a stream the caller supplies, turning stdio failures
 * into -1.
 */
#include "system/gvs_debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int GVS_print_debug(FILE* stream, const char* format, ...) {
  // This test comes before the argument check, so a null stream or format still gives 0 while the
  // variable is unset.
  if (std::getenv("GVBVERBOSE") == nullptr) return 0;
  if (stream == nullptr || format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(stream, format, args);
  va_end(args);
  if (written < 0 || std::fflush(stream) != 0) return -1;
  return 0;
}

extern "C" int GVS_print_banner(FILE* stream, const char* build_text, const char* tool_name) {
  static constexpr const char* kRelease = "8.1.1";
  if (stream == nullptr) return -1;
  // A text such as "x Build 42" is shown from "Build 42" on; without that word the line ends after
  // the release.
  const char* build = build_text ? std::strstr(build_text, "Build") : nullptr;
  int rc = std::fprintf(stream, "\n");
  if (rc >= 0) {
    rc = build ? std::fprintf(stream, "OrbGvb \t %s \t  %s\n", kRelease, build)
               : std::fprintf(stream, "OrbGvb \t %s \n", kRelease);
  }
  if (rc >= 0) rc = std::fprintf(stream, "%s \t Administration Utility\n", tool_name ? tool_name : "");
  if (rc >= 0) rc = std::fprintf(stream, "-----------------------------------------------------\n");
  return rc < 0 ? -1 : 0;
}
