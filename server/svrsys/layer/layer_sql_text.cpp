// The SQL text buffer.
#include "svrsys/layer/layer_sql_text.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "system/gvb_status.h"

namespace {

// Only the variable's presence counts; even an empty value turns newlines on.
uint32_t pretty_from_environment() { return std::getenv("GVBPRETTYSQL") ? 1u : 0u; }

}  // namespace

extern "C" {

void db_sql_text_init_growable(DB_SQL_TEXT* buffer) {
  *buffer = DB_SQL_TEXT{};
  buffer->growable = 1;
  buffer->pretty = pretty_from_environment();
}

void db_sql_text_init_fixed(DB_SQL_TEXT* buffer, char* storage, int32_t size) {
  *buffer = DB_SQL_TEXT{};
  buffer->text = storage;
  buffer->capacity = size;
  buffer->pretty = pretty_from_environment();
  buffer->unbounded = size == DB_SQL_TEXT_NO_BOUND ? 1 : 0;
  // A zero size or null storage is left unwritten; otherwise the buffer reads as an empty string
  // before the first append.
  if (size != 0 && storage) storage[0] = '\0';
}

int db_sql_text_append(DB_SQL_TEXT* buffer, const char* text) {
  // Returns before any allocation, so a growable buffer given only empty pieces keeps a null text.
  if (!text || !text[0]) return 0;
  const size_t added = std::strlen(text);
  // Equality counts as full because the terminator needs a byte: a capacity of 10 holds 9
  // characters.
  if (!buffer->unbounded && buffer->length + added >= static_cast<size_t>(buffer->capacity)) {
    if (!buffer->growable) return DB_SQL_TEXT_TOO_LONG;
    // Rounds up past the terminator: 2,047 characters give 2,048 bytes, 2,048 give 4,096.
    const size_t size = (buffer->length + added + DB_SQL_TEXT_STEP) / DB_SQL_TEXT_STEP * DB_SQL_TEXT_STEP;
    // Kept apart from the buffer's pointer, so a failed realloc leaves the old text intact.
    auto* grown = static_cast<char*>(std::realloc(buffer->text, size));
    if (!grown) return GVB_SERVER_NO_MEMORY;
    if (buffer->capacity == 0) grown[0] = '\0';
    buffer->text = grown;
    buffer->capacity = static_cast<int32_t>(size);
  }
  std::memcpy(buffer->text + buffer->length, text, added + 1);
  buffer->length += static_cast<uint32_t>(added);
  return 0;
}

int db_sql_text_newline(DB_SQL_TEXT* buffer) { return buffer->pretty ? db_sql_text_append(buffer, "\n") : 0; }

int db_sql_text_append_list(DB_SQL_TEXT* buffer, ...) {
  va_list pieces;
  va_start(pieces, buffer);
  int status = 0;
  for (const char* text = va_arg(pieces, const char*); text; text = va_arg(pieces, const char*)) {
    status = db_sql_text_append(buffer, text);
    if (status != 0) break;
  }
  va_end(pieces);
  // After a failure the pieces already appended stay, without a newline.
  return status != 0 ? status : db_sql_text_newline(buffer);
}

}  // extern "C"
