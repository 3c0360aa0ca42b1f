// The stream plug-in "dovive" for the locator tests, built against the installed interface. Each
// call it gets is appended as one line to <GVBHOME>/ssa/dovive.log, so the test sees what the
// client sent. Its first integer input chooses the call:
//   5 (validate): property string, operation (0 create, 1 delete), qualified name; a property
//     string holding "REFUSE=" is refused with a text of its own;
//   1 (describe): property string, an empty text; it describes the columns ID and ADDRESS;
//   2 (locate): property string, two texts; its rows are (1, first text) and (2, second text).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "include/gvb81.h"
#include "client/core/ssa_plugin_support.h"
#include "tendr/gvb_ssa.h"

namespace {

using ssa_plugin::column;
using ssa_plugin::fail;
using ssa_plugin::last_error;


struct Call {
  int32_t kind = 0;
  std::vector<std::string> texts;
  int next = 0;
};

std::vector<Call*> calls;

void log_line(const std::string& line) {
  const char* home = std::getenv("GVBHOME");
  if (!home) return;
  if (FILE* file = std::fopen((std::string(home) + "/ssa/dovive.log").c_str(), "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

Call* find(int32_t handle) {
  return handle > 0 && handle <= static_cast<int32_t>(calls.size()) ? calls[handle - 1] : nullptr;
}

}  // namespace

extern "C" {

int SSA_init(int32_t* handle, GV_CONNECTION*, int16_t count, const SSA_INPUT_DESC* inputs, void* const* values,
             int16_t, const column_def*, const SSA_SETTINGS*, GV_COORDREF*) {
  auto* call = new Call;
  std::string line;
  for (int i = 0; i < count; ++i) {
    if (inputs[i].type == SSA_INTEGER) {
      int32_t number = 0;
      std::memcpy(&number, values[i], sizeof number);
      if (i == 0) call->kind = number;
      line += (line.empty() ? "" : "|") + std::to_string(number);
    } else if (inputs[i].type == SSA_STRING) {
      const char* text = static_cast<const char*>(values[i]);
      if (std::strlen(text) != static_cast<size_t>(inputs[i].length)) {
        delete call;
        return fail(-9, "a string whose length is not its description's");
      }
      call->texts.emplace_back(text);
      line += "|" + std::string(text);
    } else {
      delete call;
      return fail(-12, "an input of a type the locator calls do not send");
    }
  }
  log_line(line);
  if (call->kind == 5 && !call->texts.empty() && call->texts[0].find("REFUSE=") != std::string::npos) {
    delete call;
    return fail(-7, "the test plug-in refuses this locator");
  }
  calls.push_back(call);
  *handle = static_cast<int32_t>(calls.size());
  return 0;
}

int SSA_describe(int32_t handle, GV_CONNECTION*, int16_t* count, column_def** columns) {
  Call* call = find(handle);
  if (!call) return fail(-2, "no such call");
  *columns = static_cast<column_def*>(std::calloc(2, sizeof(column_def)));
  if (call->kind == 5) {
    (*columns)[0] = column("VALID", GV_COLUMN_INTEGER, 4);
    *count = 1;
    return 0;
  }
  (*columns)[0] = column("ID", GV_COLUMN_INTEGER, 4);
  (*columns)[1] = column("ADDRESS", GV_COLUMN_STRING, 64);
  *count = 2;
  return 0;
}

int SSA_exec(int32_t handle, GV_CONNECTION*, void**, int16_t*, int32_t) {
  Call* call = find(handle);
  if (!call) return fail(-2, "no such call");
  call->next = 0;
  return 0;
}

int SSA_fetch(int32_t handle, GV_CONNECTION*, void** values, int16_t* indicators) {
  Call* call = find(handle);
  if (!call) return fail(-2, "no such call");
  if (call->kind != 2 || call->texts.size() != 3 || call->next >= 2) return SSA_NO_ROW;
  const int32_t id = ++call->next;
  std::memcpy(values[0], &id, sizeof id);
  std::snprintf(static_cast<char*>(values[1]), 65, "%s", call->texts[id].c_str());
  indicators[0] = indicators[1] = GV_INDICATOR_VALUE;
  return 0;
}

int SSA_close(int32_t handle, GV_CONNECTION*, int32_t) {
  Call* call = find(handle);
  if (!call) return 0;
  delete call;
  calls[handle - 1] = nullptr;
  return 0;
}

int SSA_free_description(column_def* columns) {
  std::free(columns);
  return 0;
}

int SSA_get_last_error(char* text) {
  std::snprintf(text, SSA_ERROR_TEXT_SIZE, "%s", last_error);
  return 0;
}

}  // extern "C"
