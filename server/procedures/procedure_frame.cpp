/*
 * Moves values between a CALL's parameter area and host variables, and hands a procedure's results
 * back. A body starts with frame_begin, reads its IN entries and leaves through frame_end or
 * frame_end_sqlca, so the ProcedureFrame carries msgCode, message and SQLCA throughout. Entries
 * are addressed by position alone, so the positions a body passes must match its signature.
 */
#include "procedures/procedure_frame.h"

#include <cstring>
#include <string_view>

namespace {

// In DB2's SQLDA an odd type code is the nullable form of the even one below it; clearing the low
// bit makes 449 compare as 448.
int16_t base_type(const dari_sqlvar& var) { return static_cast<int16_t>(var.sqltype & ~1); }

void take_indicator(const dari_sqlvar& var, int16_t* host_indicator) {
  if (host_indicator) *host_indicator = var.sqlind ? *var.sqlind : static_cast<int16_t>(DARI_IND_NULL);
}

}  // namespace

void frame_begin(ProcedureFrame* frame) {
  frame->msg_code = 0;
  frame->message[0] = '\0';
  dari_sqlca_clear(&frame->sqlca);
}

void trim_copy(char* destination, const char* source, int16_t length, const int16_t* indicator) {
  if (!destination) return;
  if (!source || (indicator && *indicator < 0) || length < 1) {
    destination[0] = '\0';
    return;
  }
  std::strncpy(destination, source, static_cast<size_t>(length));
  destination[length] = '\0';
  // A NUL at length-1 ends the trimming at once: with length 5, "AB" and three blanks becomes
  // "AB", but "AB", one blank and a NUL keeps its blank.
  for (int i = length - 1; i >= 0 && destination[i] == ' '; --i) destination[i] = '\0';
}

void read_string(const dari_sqlda* sqlda, int position, char* destination, int32_t destination_size,
                 int16_t* host_indicator) {
  const dari_sqlvar& var = sqlda->sqlvar[position];
  const char* text = var.sqldata;
  int32_t available = var.sqllen;
  int32_t length = var.sqllen;
  if (base_type(var) == DARI_VARCHAR && text) {
    // A VARCHAR begins with its 2-byte current length. With 32 declared and 40 current, available
    // is 40 and length 32.
    int16_t current;
    std::memcpy(&current, text, sizeof current);
    text += sizeof current;
    available = current;
    length = current < var.sqllen ? current : var.sqllen;
  }
  // Keeps a byte for the terminator: a 33-byte buffer takes 32.
  if (length > destination_size - 1) length = destination_size - 1;
  if (text) length = dari_utf8_clip(text, available, length);
  trim_copy(destination, text, static_cast<int16_t>(length), var.sqlind);
  take_indicator(var, host_indicator);
}

int32_t read_integer(const dari_sqlda* sqlda, int position, int16_t* host_indicator) {
  const dari_sqlvar& var = sqlda->sqlvar[position];
  int32_t value = 0;
  // The value is copied whatever the indicator says, so a caller that accepts nulls must look at
  // host_indicator first.
  if (var.sqldata) std::memcpy(&value, var.sqldata, sizeof value);
  take_indicator(var, host_indicator);
  return value;
}

double read_float(const dari_sqlda* sqlda, int position, int16_t* host_indicator) {
  const dari_sqlvar& var = sqlda->sqlvar[position];
  double value = 0;
  if (var.sqldata) std::memcpy(&value, var.sqldata, sizeof value);
  take_indicator(var, host_indicator);
  return value;
}

bool fails_blank_check(const char* text) { return text[0] == '\0' || text[0] == ' '; }

int32_t standard_msg_code(const char* sqlstate, int32_t sqlcode, MissingRow missing_row) {
  std::string_view state(sqlstate, strnlen(sqlstate, 5));
  // Tested before the missing row, so these two states win whatever the SQLCODE is.
  if (state == "42501" || state == "42502") return kMsgNoPermission;
  if (sqlcode == DARI_SQLCODE_NOT_FOUND || state == "02000") {
    switch (missing_row) {
      case MissingRow::kFails:
        return kMsgRowMissing;
      case MissingRow::kAccepted:
        return 0;
      case MissingRow::kReported:
        return DARI_SQLCODE_NOT_FOUND;
    }
  }
  // Other native codes pass through unchanged: -803 stays -803, and 0 stays 0.
  return sqlcode;
}

void write_integer(dari_sqlda* sqlda, int position, int32_t value) {
  dari_sqlvar& var = sqlda->sqlvar[position];
  std::memcpy(var.sqldata, &value, sizeof value);
  if (var.sqlind) *var.sqlind = DARI_IND_INTEGER_SET;
}

void write_varchar(dari_sqlda* sqlda, int position, const char* text) {
  dari_sqlvar& var = sqlda->sqlvar[position];
  // Counting stops one byte past the declared length: for 1024 a longer text counts as 1025,
  // enough to show that it must be cut.
  int32_t available = static_cast<int32_t>(strnlen(text, static_cast<size_t>(var.sqllen) + 1));
  int16_t length = static_cast<int16_t>(dari_utf8_clip(text, available, var.sqllen));
  std::memcpy(var.sqldata, &length, sizeof length);
  std::memcpy(var.sqldata + sizeof length, text, static_cast<size_t>(length));
  if (var.sqlind) *var.sqlind = length;
}

int32_t frame_end(ProcedureFrame* frame, dari_sqlda* sqlda, int in_count, int msg_code_position,
                  dari_sqlca* caller_sqlca) {
  for (int i = 0; i < in_count; ++i) {
    if (sqlda->sqlvar[i].sqlind) *sqlda->sqlvar[i].sqlind = DARI_IND_NOT_RETURNED;
  }
  write_integer(sqlda, msg_code_position, frame->msg_code);
  write_varchar(sqlda, msg_code_position + 1, frame->message);
  std::memcpy(caller_sqlca, &frame->sqlca, sizeof *caller_sqlca);
  return 1;
}

int32_t frame_end_sqlca(ProcedureFrame* frame, dari_sqlda* sqlda, int in_count, dari_sqlca* caller_sqlca) {
  for (int i = 0; i < in_count; ++i) {
    if (sqlda->sqlvar[i].sqlind) *sqlda->sqlvar[i].sqlind = DARI_IND_NOT_RETURNED;
  }
  // msg_code and message are not handed over, so a refusal must already stand in the SQLCA.
  std::memcpy(caller_sqlca, &frame->sqlca, sizeof *caller_sqlca);
  return 1;
}

bool split_qualified_text(const char* qualified, char* owner, size_t owner_size, char* name, size_t name_size) {
  std::string_view text(qualified);
  size_t dot = text.rfind('.');
  auto copy = [](std::string_view part, char* out, size_t size) {
    size_t n = part.size() < size - 1 ? part.size() : size - 1;
    std::memcpy(out, part.data(), n);
    out[n] = '\0';
  };
  if (dot == std::string_view::npos) {
    copy("", owner, owner_size);
    copy(text, name, name_size);
    return false;
  }
  // DB.'JOE'.WORK gives DB.'JOE' and WORK. The qualifier has to go before the quotes are tested,
  // since only then does the owner begin with one; JOE is left.
  std::string_view owner_part = text.substr(0, dot);
  if (size_t inner = owner_part.rfind('.'); inner != std::string_view::npos) owner_part = owner_part.substr(inner + 1);
  if (owner_part.size() >= 2 && owner_part.front() == '\'' && owner_part.back() == '\'')
    owner_part = owner_part.substr(1, owner_part.size() - 2);
  copy(owner_part, owner, owner_size);
  copy(text.substr(dot + 1), name, name_size);
  return true;
}
