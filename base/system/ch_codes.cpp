// Request names and the request numbers of the release 3.0 protocol.
#include "system/chanlsys.h"

extern "C" {

#define CH_COMMAND_NAME_ENTRY(code, name) #name,
const char* const CH_command_names[CH_COMMAND_COUNT + 1] = {CH_COMMAND_LIST(CH_COMMAND_NAME_ENTRY)};
#undef CH_COMMAND_NAME_ENTRY

// Release 3.0 servers know only the first 77 requests: 0 stays, 2 to 20 move down by one, 21 to
// 32 stay, 33 to 47 move up by one, 49 to 62 stay, 64 becomes 63, 66 to 76 move down by two;
// 1, 48, 63, 65 and 77 on are unknown to them. The old numbers 20 and 33 are never produced.
const int32_t CH_gvb30_command_map[CH_COMMAND_COUNT] = {
    0, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,  // 0..
    15, 16, 17, 18, 19, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,  // 16..
    32, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,  // 32..
    -1, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, -1,  // 48..
    63, -1, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, -1, -1, -1,  // 64..
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 80..
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 96..
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 112..
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 128..
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 144..
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 160..
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 176..
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 192..
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 208..
};

const char* CH_command_name(int32_t code) {
  return code >= 0 && code <= CH_COMMAND_COUNT ? CH_command_names[code] : nullptr;
}

}  // extern "C"
