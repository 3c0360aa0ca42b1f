// What the test stream plug-ins share: the last error text the host asks for, a failure that
// sets it, and a described column.
#ifndef TESTS_CLIENT_CORE_SSA_PLUGIN_SUPPORT_H
#define TESTS_CLIENT_CORE_SSA_PLUGIN_SUPPORT_H

#include <cstdio>
#include <string>

#include "tendr/gvb_ssa.h"

namespace ssa_plugin {
// Internal to each plug-in: an inline variable would be a unique symbol, which keeps the
// library from being unloaded.
namespace {

char last_error[SSA_ERROR_TEXT_SIZE] = "";

int fail(int code, const std::string& text) {
  std::snprintf(last_error, sizeof last_error, "%s", text.c_str());
  return code;
}

column_def column(const char* name, int32_t type, int32_t size) {
  column_def c{};
  std::snprintf(c.name, sizeof c.name, "%s", name);
  c.column_type = type;
  c.size = size;
  c.nullable = 1;
  c.rowid_type = 3;
  return c;
}

}  // namespace
}  // namespace ssa_plugin

#endif
