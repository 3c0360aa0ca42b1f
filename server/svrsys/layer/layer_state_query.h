// Versioned query SQL: the sub-select that stands for a multiversioned table in a FROM clause,
// read as of a state (kinds 2, 3), as one of six kinds of differences between a source state
// and a differences state (kinds 4 to 9), as no rows with the table's columns (10), or as the
// current adds rows of a lineage (11); and the where-clause helpers for callers' constraints.
#ifndef GVB_LAYER_STATE_QUERY_H
#define GVB_LAYER_STATE_QUERY_H

#include <stdint.h>

#include "svrsys/db_records.h"
#include "svrsys/layer/layer_sql_text.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Query kinds. */
#define DB_STATE_QUERY_AS_OF 2           /* the table as of the source state (streams) */
#define DB_STATE_QUERY_AS_OF_EXISTS 3    /* the same rows, correlated NOT EXISTS (registration work) */
#define DB_STATE_QUERY_DIFFERENCES 4     /* kinds 4 to 9: differences types 1 to 6 */
#define DB_STATE_QUERY_NO_ROWS 10
#define DB_STATE_QUERY_CURRENT_ADDS 11

/* One table of a query. */
typedef struct DB_STATE_QUERY_TABLE {
  char table_name[228];   /* as the caller knows it (its spatial column is looked up) */
  int32_t registration_id; /* n of A<n>, d<n>, e<n>; 0 for a table that is not versioned */
  char rowid_column[32];
  char** column_names;     /* the columns the sub-select returns */
  int16_t column_count;
  int32_t flag;            /* the caller's */
  char alias[32];          /* "V__<n>" */
} DB_STATE_QUERY_TABLE;

/* The state query record that drives every versioned text. Lineage texts are explicit id lists
   ("0,3,12") or sub-selects, written inside IN lists. */
typedef struct DB_STATE_QUERY {
  uint32_t kind;
  uint32_t source_state_id;
  uint32_t differences_state_id;
  uint32_t caller_words[2];
  char* source_lineage;        /* L0 */
  char* differences_lineage;   /* L1 */
  char* source_sublineage;     /* S0: the source state's own branch; null when empty */
  char* differences_sublineage; /* S1: the differences state's own branch; null when empty */
  int32_t caller_word;
  DB_STATE_QUERY_TABLE* tables;
  int32_t table_count;
  LOGFILE* logfile;            /* restricts the rows to the ids of this log file, or null */
} DB_STATE_QUERY;

/* Writes the text of one table entry. buffer_size 0 or less: a growable text stored in *text
   that the caller frees (also after a failure); above 0: the caller's buffer *text of that many
   bytes (DB_SQL_TEXT_NO_BOUND: no bound). 0, -250 or -12. */
int db_sql_generate_state_query(DB_INSTANCE* instance, const DB_STATE_QUERY* query, const char* table_name,
                                const char* default_owner, int32_t entry, int32_t buffer_size, char** text,
                                void* reserved1, void* reserved2);
/* Bytes (terminator included) the entry's text needs. */
int32_t db_sql_state_query_length(const DB_STATE_QUERY* query, const char* table_name, const char* default_owner,
                                  int32_t entry);
/* 1 when the stream's text has two halves (kind 2; kinds 4 and 5 with a source state). */
int db_sql_state_query_has_union(const DB_STATE_QUERY* query);
/* 1 for a null text or one of blanks, newlines and tabs only. */
int db_sql_is_blank(const char* text);
/* Adds a caller's constraint to the statement in the buffer, which has a WHERE clause
   already: 0, -250 when a fixed buffer is too small (the statement unchanged), -12. */
int DB_sql_append_constraint(DB_SQL_TEXT* statement, const char* constraint);

#ifdef __cplusplus
}
#endif

#endif
