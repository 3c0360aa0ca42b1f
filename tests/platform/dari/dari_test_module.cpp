// A module for the tests of the procedure platform: procedures that show what the CALL side
// puts into the parameter area and what the runtime makes of statements and host variables.
#include "dari/dari_call.h"
#include "dari/dari_runtime.h"

#include <cstdio>
#include <cstring>

extern "C" {
PG_MODULE_MAGIC;
PGDLLEXPORT void _PG_init(void);
PG_FUNCTION_INFO_V1(dari_test_area);
PG_FUNCTION_INFO_V1(dari_test_run);
PG_FUNCTION_INFO_V1(dari_test_outputs);
PG_FUNCTION_INFO_V1(dari_test_sqlca);
}

namespace {

void write_text(dari_sqlvar& var, const char* text) {
  int16_t length = static_cast<int16_t>(strnlen(text, var.sqllen));
  std::memcpy(var.sqldata, &length, 2);
  std::memcpy(var.sqldata + 2, text, length);
  *var.sqlind = 0;
}

void write_int(dari_sqlvar& var, int32_t value) {
  std::memcpy(var.sqldata, &value, 4);
  *var.sqlind = 0;
}

// dari_test_area(IN v VARCHAR(8), IN c CHAR(6), IN i INTEGER, IN f FLOAT, OUT area VARCHAR(1024)):
// each entry as "type:length:indicator:value", separated by '|'; a VARCHAR's value is its
// current length and text, a CHAR's its bytes in quotes; then the OUT entry as it arrives.
constexpr dari_param kAreaParams[] = {
    {"v", DARI_IN, DARI_VARCHAR, 8}, {"c", DARI_IN, DARI_CHAR, 6}, {"i", DARI_IN, DARI_INTEGER, 4},
    {"f", DARI_IN, DARI_FLOAT, 8},   {"area", DARI_OUT, DARI_VARCHAR, 1024},
};
constexpr dari_signature kArea = {"dari_test_area", kAreaParams, 5, DARI_REPORT_SQLCA};

int32_t area(void*, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  char text[1024];
  int used = 0;
  for (int k = 0; k < sqlda->sqld; ++k) {
    const dari_sqlvar& var = sqlda->sqlvar[k];
    used += snprintf(text + used, sizeof text - used, "%s%d:%d:%d:", k ? "|" : "", var.sqltype, var.sqllen,
                     var.sqlind ? *var.sqlind : 999);
    switch (var.sqltype & ~1) {
      case DARI_VARCHAR: {
        int16_t current;
        std::memcpy(&current, var.sqldata, 2);
        used += snprintf(text + used, sizeof text - used, "%d:%.*s", current, current, var.sqldata + 2);
        break;
      }
      case DARI_CHAR:
        used += snprintf(text + used, sizeof text - used, "'%.*s'", var.sqllen, var.sqldata);
        break;
      case DARI_INTEGER: {
        int32_t value;
        std::memcpy(&value, var.sqldata, 4);
        used += snprintf(text + used, sizeof text - used, "%d", value);
        break;
      }
      case DARI_FLOAT: {
        double value;
        std::memcpy(&value, var.sqldata, 8);
        used += snprintf(text + used, sizeof text - used, "%g", value);
        break;
      }
    }
  }
  write_text(sqlda->sqlvar[4], text);
  dari_sqlca_clear(caller_sqlca);
  return 1;
}

// dari_test_run(IN first VARCHAR(2048), IN second VARCHAR(2048), OUT first_code INTEGER,
// OUT first_state VARCHAR(5), OUT first_message VARCHAR(1024), OUT second_code INTEGER,
// OUT second_value VARCHAR(1024)): runs `first`, then `second` as a single-row select of
// one text column, whatever became of the first. Commits when both succeeded.
constexpr dari_param kRunParams[] = {
    {"first", DARI_IN, DARI_VARCHAR, 2048},         {"second", DARI_IN, DARI_VARCHAR, 2048},
    {"first_code", DARI_OUT, DARI_INTEGER, 4},       {"first_state", DARI_OUT, DARI_VARCHAR, 5},
    {"first_message", DARI_OUT, DARI_VARCHAR, 1024}, {"second_code", DARI_OUT, DARI_INTEGER, 4},
    {"second_value", DARI_OUT, DARI_VARCHAR, 1024},
};
constexpr dari_signature kRun = {"dari_test_run", kRunParams, 7, DARI_REPORT_MSGCODE};

void read_statement(const dari_sqlvar& var, char* buffer, int size) {
  int16_t current;
  std::memcpy(&current, var.sqldata, 2);
  int length = current < size - 1 ? current : size - 1;
  std::memcpy(buffer, var.sqldata + 2, length);
  buffer[length] = '\0';
}

int32_t run(void* session_pointer, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  auto* session = static_cast<dari_session*>(session_pointer);
  char first[2049];
  char second[2049];
  read_statement(sqlda->sqlvar[0], first, sizeof first);
  read_statement(sqlda->sqlvar[1], second, sizeof second);
  dari_sqlca first_ca;
  dari_execute(session, &first_ca, first, nullptr, 0, nullptr, 0);
  char state[6] = "00000";
  char message[1025] = "";
  int32_t native = 0;
  dari_get_diag(session, state, &native, message, sizeof message);
  write_int(sqlda->sqlvar[2], first_ca.sqlcode);
  write_text(sqlda->sqlvar[3], state);
  write_text(sqlda->sqlvar[4], message);

  dari_sqlca second_ca;
  char value[1025] = "";
  int16_t value_ind = 0;
  const dari_hostvar outputs[] = {dari_string(value, &value_ind)};
  dari_execute(session, &second_ca, second, nullptr, 0, outputs, 1);
  write_int(sqlda->sqlvar[5], second_ca.sqlcode);
  if (second_ca.sqlcode == 0 && value_ind >= 0) write_text(sqlda->sqlvar[6], value);
  if (first_ca.sqlcode == 0 && second_ca.sqlcode == 0) dari_commit(session, &second_ca);
  std::memcpy(caller_sqlca, first_ca.sqlcode != 0 ? &first_ca : &second_ca, sizeof *caller_sqlca);
  return 1;
}

// dari_test_outputs(IN statement VARCHAR(2048), OUT code INTEGER, OUT number INTEGER,
// OUT number_ind INTEGER, OUT text VARCHAR(64), OUT text_ind INTEGER, OUT plain INTEGER,
// OUT warned INTEGER): a single-row select of three columns into an INTEGER with indicator,
// a 9-byte string with indicator and an INTEGER without indicator.
constexpr dari_param kOutputsParams[] = {
    {"statement", DARI_IN, DARI_VARCHAR, 2048}, {"code", DARI_OUT, DARI_INTEGER, 4},
    {"number", DARI_OUT, DARI_INTEGER, 4},      {"number_ind", DARI_OUT, DARI_INTEGER, 4},
    {"text", DARI_OUT, DARI_VARCHAR, 64},       {"text_ind", DARI_OUT, DARI_INTEGER, 4},
    {"plain", DARI_OUT, DARI_INTEGER, 4},       {"warned", DARI_OUT, DARI_INTEGER, 4},
};
constexpr dari_signature kOutputs = {"dari_test_outputs", kOutputsParams, 8, DARI_REPORT_MSGCODE};

int32_t outputs(void* session_pointer, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  auto* session = static_cast<dari_session*>(session_pointer);
  char statement[2049];
  read_statement(sqlda->sqlvar[0], statement, sizeof statement);
  int32_t number = -7;
  int16_t number_ind = -7;
  char text[9] = "";
  int16_t text_ind = -7;
  int32_t plain = -7;
  const dari_hostvar host[] = {dari_int(&number, &number_ind), dari_string(text, &text_ind), dari_int(&plain)};
  dari_sqlca sqlca;
  dari_execute(session, &sqlca, statement, nullptr, 0, host, 3);
  write_int(sqlda->sqlvar[1], sqlca.sqlcode);
  write_int(sqlda->sqlvar[2], number);
  write_int(sqlda->sqlvar[3], number_ind);
  write_text(sqlda->sqlvar[4], text);
  write_int(sqlda->sqlvar[5], text_ind);
  write_int(sqlda->sqlvar[6], plain);
  write_int(sqlda->sqlvar[7], sqlca.sqlwarn[1] == 'W');
  std::memcpy(caller_sqlca, &sqlca, sizeof sqlca);
  return 1;
}

// dari_test_sqlca(IN statement VARCHAR(2048)): no OUT values; runs the statement, commits
// on success and reports only through its SQLCA.
constexpr dari_param kSqlcaParams[] = {{"statement", DARI_IN, DARI_VARCHAR, 2048}};
constexpr dari_signature kSqlca = {"dari_test_sqlca", kSqlcaParams, 1, DARI_REPORT_SQLCA};

int32_t sqlca_only(void* session_pointer, void*, dari_sqlda* sqlda, dari_sqlca* caller_sqlca) {
  auto* session = static_cast<dari_session*>(session_pointer);
  char statement[2049];
  read_statement(sqlda->sqlvar[0], statement, sizeof statement);
  dari_sqlca sqlca;
  dari_execute(session, &sqlca, statement, nullptr, 0, nullptr, 0);
  if (sqlca.sqlcode == 0) dari_commit(session, &sqlca);
  std::memcpy(caller_sqlca, &sqlca, sizeof sqlca);
  return 1;
}

}  // namespace

void _PG_init(void) { dari_define_settings(); }

extern "C" PGDLLEXPORT Datum dari_test_area(PG_FUNCTION_ARGS) { return dari_call(fcinfo, &kArea, area); }
extern "C" PGDLLEXPORT Datum dari_test_run(PG_FUNCTION_ARGS) { return dari_call(fcinfo, &kRun, run); }
extern "C" PGDLLEXPORT Datum dari_test_outputs(PG_FUNCTION_ARGS) { return dari_call(fcinfo, &kOutputs, outputs); }
extern "C" PGDLLEXPORT Datum dari_test_sqlca(PG_FUNCTION_ARGS) { return dari_call(fcinfo, &kSqlca, sqlca_only); }
