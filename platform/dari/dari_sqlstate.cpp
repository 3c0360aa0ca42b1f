/*
 * Classifies the statement's text, looks the state up in the shared map and copies it with its
 * terminator.
 */
#include "dari/dari_sqlstate.h"

#include <cstring>

#include "sqlstate/sqlstate_map.h"

extern "C" int32_t dari_map_sqlstate(const char* pg_sqlstate, const char* sql, int input_count, char db2_sqlstate[6]) {
  sqlstate_db2 m = sqlstate_to_db2(pg_sqlstate, sqlstate_statement_of(sql), input_count);
  std::memcpy(db2_sqlstate, m.routine_state, 6);
  return m.sqlcode;
}
