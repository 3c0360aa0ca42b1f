#include "dari/dari_sqlstate.h"

#include <cstring>
#include <string_view>

namespace {

struct StateMapping {
  std::string_view postgres;
  std::string_view db2;
  int32_t sqlcode;
  std::string_view db2_for_index;  // empty: same as db2
};

// DB2's answers for the conditions the system's code tests; keep in step with the CLI layer.
constexpr StateMapping kMappings[] = {
    {"02000", "02000", 100, ""},      // no row
    {"21000", "21000", -811, ""},     // more than one row for a single-row select
    {"22001", "22001", -302, ""},     // string too long for its column
    {"22002", "22002", -305, ""},     // NULL into a host variable without indicator
    {"22003", "22003", -413, ""},     // numeric overflow
    {"22012", "22012", -801, ""},     // division by zero
    {"22P02", "22018", -420, ""},     // invalid text for a number
    {"23502", "23502", -407, ""},     // NULL into NOT NULL
    {"23503", "23503", -530, ""},     // foreign key
    {"23505", "23505", -803, ""},     // duplicate key
    {"23514", "23513", -545, ""},     // check constraint
    {"28000", "08004", -30082, ""},   // login refused
    {"28P01", "08004", -30082, ""},
    {"40001", "40001", -911, ""},     // serialization failure
    {"40P01", "40001", -911, ""},     // deadlock
    {"42501", "42502", -551, ""},     // no privilege
    {"42601", "42601", -104, ""},     // syntax
    {"42701", "42S21", -612, ""},     // column exists
    {"42703", "42S22", -206, ""},     // column missing
    {"42704", "42704", -204, "42S12"},  // object (index) missing
    {"42723", "42723", -454, ""},     // routine exists
    {"42883", "42884", -440, ""},     // function missing
    {"42P01", "42S02", -204, ""},     // table missing
    {"42P07", "42S01", -601, "42S11"},  // table (index) exists
    {"55P03", "40001", -911, ""},     // lock timeout
    {"57014", "57014", -952, ""},     // cancelled
};

void copy_state(std::string_view state, char out[6]) {
  size_t n = state.size() < 5 ? state.size() : 5;
  std::memcpy(out, state.data(), n);
  std::memset(out + n, '0', 5 - n);
  out[5] = '\0';
}

}  // namespace

extern "C" int32_t dari_map_sqlstate(const char* pg_sqlstate, dari_object_kind kind, char db2_sqlstate[6]) {
  std::string_view state = pg_sqlstate ? std::string_view(pg_sqlstate, strnlen(pg_sqlstate, 5)) : "";
  for (const StateMapping& m : kMappings) {
    if (m.postgres != state) continue;
    bool index = kind == DARI_OBJECT_INDEX && !m.db2_for_index.empty();
    copy_state(index ? m.db2_for_index : m.db2, db2_sqlstate);
    return m.sqlcode;
  }
  copy_state(state.empty() ? std::string_view("58004") : state, db2_sqlstate);
  return -901;
}
