/*
 * Fills and reads the fixed-size SQLCA and clips text at a UTF-8 boundary, which dari_sqlca_set
 * relies on so that a long message does not end in half a character.
 */
#include "dari/dari_sqlda.h"

#include <cstring>

extern "C" void dari_sqlca_clear(dari_sqlca* sqlca) {
  std::memset(sqlca, 0, sizeof *sqlca);
  std::memcpy(sqlca->sqlcaid, "SQLCA   ", 8);
  sqlca->sqlcabc = static_cast<int32_t>(sizeof *sqlca);
  std::memset(sqlca->sqlerrp, ' ', sizeof sqlca->sqlerrp);
  std::memset(sqlca->sqlwarn, ' ', sizeof sqlca->sqlwarn);
  std::memcpy(sqlca->sqlstate, "00000", 5);
}

extern "C" void dari_sqlca_set(dari_sqlca* sqlca, int32_t sqlcode, const char* sqlstate, const char* message) {
  sqlca->sqlcode = sqlcode;
  // Exactly five bytes are copied, so a non-null state must hold at least five; the field has no
  // terminator, and dari_sqlca_state adds one for its readers.
  std::memcpy(sqlca->sqlstate, sqlstate ? sqlstate : "00000", 5);
  std::memset(sqlca->sqlerrmc, 0, sizeof sqlca->sqlerrmc);
  int32_t length = 0;
  if (message) {
    // Counting one byte past the field lets the clip see the first byte cut away: a 200-byte
    // message counts as 71 and keeps 70 bytes or slightly fewer.
    int32_t available = static_cast<int32_t>(strnlen(message, sizeof sqlca->sqlerrmc + 1));
    length = dari_utf8_clip(message, available, static_cast<int32_t>(sizeof sqlca->sqlerrmc));
    std::memcpy(sqlca->sqlerrmc, message, static_cast<size_t>(length));
  }
  sqlca->sqlerrml = static_cast<int16_t>(length);
}

extern "C" void dari_sqlca_state(const dari_sqlca* sqlca, char state[6]) {
  std::memcpy(state, sqlca->sqlstate, 5);
  state[5] = '\0';
}

extern "C" int32_t dari_utf8_clip(const char* text, int32_t available, int32_t limit) {
  if (limit <= 0 || available <= 0) return 0;
  if (available <= limit) return available;
  // text[length] is the first byte cut away: while it continues a character, that
  // character began before the cut and goes too.
  int32_t length = limit;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}
