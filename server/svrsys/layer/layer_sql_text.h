// The SQL text buffer: an append-only text that either grows on the heap in 2,048-byte steps
// or fills a caller's fixed buffer and reports overflow (-250). With GVBPRETTYSQL set when a
// buffer is set up, each group of pieces ends with a newline.
#ifndef GVB_LAYER_SQL_TEXT_H
#define GVB_LAYER_SQL_TEXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DB_SQL_TEXT_TOO_LONG (-250)
#define DB_SQL_TEXT_NO_BOUND 2147483647
#define DB_SQL_TEXT_STEP 2048

typedef struct DB_SQL_TEXT {
  char* text;         /* null in a growable buffer until the first append */
  uint32_t length;    /* bytes in use, without the terminator */
  int32_t capacity;   /* bytes available, terminator included */
  int32_t growable;   /* 1: heap buffer owned by the builder's caller */
  uint32_t pretty;    /* 1: GVBPRETTYSQL was set at set-up */
  int32_t unbounded;  /* 1: a fixed buffer of DB_SQL_TEXT_NO_BOUND bytes, never checked */
} DB_SQL_TEXT;

/* Set-up of the two forms. */
void db_sql_text_init_growable(DB_SQL_TEXT* buffer);
void db_sql_text_init_fixed(DB_SQL_TEXT* buffer, char* storage, int32_t size);

/* 0, -250 (fixed buffer too small: "statement too long") or -12. */
int db_sql_text_append(DB_SQL_TEXT* buffer, const char* text);
int db_sql_text_newline(DB_SQL_TEXT* buffer);
/* Appends each text up to a null one, stopping at the first failure; then the newline. */
int db_sql_text_append_list(DB_SQL_TEXT* buffer, ...);

#ifdef __cplusplus
}
#endif

#endif
