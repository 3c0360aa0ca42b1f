// DBTUNE: named sets of storage clauses (keywords with parameters) that the system appends to
// the DDL it generates. They live in the dbtune table of the administrative schema and are
// edited as the text file etc/dbtune.gvb under the home directory; this file holds the
// parameter records, the look-ups by keyword, the file grammar, and the copies between the
// file and the table.
#ifndef GVB_DB_DBTUNE_H
#define GVB_DB_DBTUNE_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DBTUNE_STRING_SIZE 2049   /* 2048 characters and the terminator */
#define DBTUNE_LOB_OPTION_SIZE 129
#define DBTUNE_KEYWORD_SIZE 33
#define DBTUNE_PARAMETER_SIZE 33
#define DBTUNE_LINE_SIZE 2112     /* one read of the file takes up to 2111 characters */
#define DBTUNE_SCORE_OWN 100      /* a score of at least this: the keyword exists */

#define DBTUNE_INVALID_RASTER_KEYWORD (-313)
#define DBTUNE_FILE_MISSING (-287)
#define DBTUNE_FILE_NOT_CREATED (-156)
#define DBTUNE_TABLE_MISSING_CODE (-20037) /* what gvb_trunc_dbtune answers without the table */

struct DB_INSTANCE;

typedef struct DBTUNE_LAYER_PARAMS {
  int16_t score;
  char B_STORAGE[DBTUNE_STRING_SIZE];
  char B_INDEX_1[DBTUNE_STRING_SIZE];
  char B_INDEX_ROWID[DBTUNE_STRING_SIZE];
  char B_INDEX_USER[DBTUNE_STRING_SIZE];
  char LOB_OPTION[DBTUNE_LOB_OPTION_SIZE];
  char LOB_SIZE[DBTUNE_STRING_SIZE];
  char A_STORAGE[DBTUNE_STRING_SIZE];
  char A_INDEX_ROWID[DBTUNE_STRING_SIZE];
  char A_INDEX_STATEID[DBTUNE_STRING_SIZE];
  char A_INDEX_USER[DBTUNE_STRING_SIZE];
  char A_INDEX_1[DBTUNE_STRING_SIZE];
  char A_INDEX_2[DBTUNE_STRING_SIZE];
  char D_STORAGE[DBTUNE_STRING_SIZE];
  char D_INDEX_STATE_ROWID[DBTUNE_STRING_SIZE];
  char D_INDEX_DELETED_AT[DBTUNE_STRING_SIZE];
  char D_INDEX_1[DBTUNE_STRING_SIZE];
  char D_INDEX_2[DBTUNE_STRING_SIZE];
  char STATES_TABLE[DBTUNE_STRING_SIZE];
  char STATES_INDEX[DBTUNE_STRING_SIZE];
  char STATE_LINEAGES_TABLE[DBTUNE_STRING_SIZE];
  char VERSIONS_TABLE[DBTUNE_STRING_SIZE];
  char VERSIONS_INDEX[DBTUNE_STRING_SIZE];
  char MVTABLES_MODIFIED_TABLE[DBTUNE_STRING_SIZE];
  char MVTABLES_MODIFIED_INDEX[DBTUNE_STRING_SIZE];
} DBTUNE_LAYER_PARAMS;

typedef struct DBTUNE_LOGFILE_PARAMS {
  int16_t score;
  char LF_STORAGE[DBTUNE_STRING_SIZE];
  char LD_STORAGE[DBTUNE_STRING_SIZE];
  char LD_INDEX_DATA_ID[DBTUNE_STRING_SIZE];
  char LD_INDEX_ROWID[DBTUNE_STRING_SIZE];
  char LD_INDEX_1[DBTUNE_STRING_SIZE];
  char LD_INDEX_2[DBTUNE_STRING_SIZE];
} DBTUNE_LOGFILE_PARAMS;

typedef struct DBTUNE_RASTER_PARAMS {
  char RAS_STORAGE[DBTUNE_STRING_SIZE];
  char RAS_INDEX_ID[DBTUNE_STRING_SIZE];
  char RAS_INDEX_1[DBTUNE_STRING_SIZE];
  char BND_STORAGE[DBTUNE_STRING_SIZE];
  char BND_INDEX_ID[DBTUNE_STRING_SIZE];
  char BND_INDEX_COMPOSITE[DBTUNE_STRING_SIZE];
  char BND_INDEX_1[DBTUNE_STRING_SIZE];
  char BND_INDEX_2[DBTUNE_STRING_SIZE];
  char AUX_STORAGE[DBTUNE_STRING_SIZE];
  char AUX_INDEX_COMPOSITE[DBTUNE_STRING_SIZE];
  char AUX_INDEX_1[DBTUNE_STRING_SIZE];
  char BLK_STORAGE[DBTUNE_STRING_SIZE];
  char BLK_INDEX_COMPOSITE[DBTUNE_STRING_SIZE];
  char BLK_INDEX_1[DBTUNE_STRING_SIZE];
} DBTUNE_RASTER_PARAMS;

typedef struct DBTUNE_SYSTEM_STORAGE {
  int16_t score;
  char B_STORAGE[DBTUNE_STRING_SIZE];
  char B_INDEX_USER[DBTUNE_STRING_SIZE];
  char B_INDEX_ROWID[DBTUNE_STRING_SIZE];
  char STATES_TABLE[DBTUNE_STRING_SIZE];
  char STATES_INDEX[DBTUNE_STRING_SIZE];
  char STATE_LINEAGES_TABLE[DBTUNE_STRING_SIZE];
  char unused[DBTUNE_STRING_SIZE]; /* stays empty */
  char VERSIONS_TABLE[DBTUNE_STRING_SIZE];
  char VERSIONS_INDEX[DBTUNE_STRING_SIZE];
  char MVTABLES_MODIFIED_TABLE[DBTUNE_STRING_SIZE];
  char MVTABLES_MODIFIED_INDEX[DBTUNE_STRING_SIZE];
} DBTUNE_SYSTEM_STORAGE;

/* Rows of the table or of a file section: three lists of malloc'd strings (keyword, parameter
   as written, value) and their count. */
typedef struct DBTUNE_ROWS {
  char** keywords;
  char** parameters;
  char** values;
  int32_t count;
} DBTUNE_ROWS;

/* The row a load could not insert, for the caller to report. */
typedef struct DBTUNE_FAILED_ROW {
  char keyword[32];
  char parameter[32];
  char config_string[2048];
} DBTUNE_FAILED_ROW;

/* Fetch modes. */
#define DBTUNE_FETCH_KEYWORD 0
#define DBTUNE_FETCH_TWO_KEYWORDS 1
#define DBTUNE_FETCH_ALL 2

void db_dbtune_rows_free(DBTUNE_ROWS* rows);

/* Look-ups in the table. */
int db_dbtune_get_layer_params(DBTUNE_LAYER_PARAMS* params, const char* keyword);
int db_dbtune_get_logfile_params(DBTUNE_LOGFILE_PARAMS* params, const char* keyword);
int db_dbtune_get_raster_params(DBTUNE_RASTER_PARAMS* params, const char* keyword);
int DB_dbtune_table_migrate(void);
int db_dbtune_fetch_rows(const char* keyword, const char* second_keyword, DBTUNE_ROWS* rows, int mode);

/* The file. */
int db_dbtune_read_section(FILE* file, DBTUNE_LAYER_PARAMS* layer, DBTUNE_LOGFILE_PARAMS* logfile,
                           DBTUNE_RASTER_PARAMS* raster, int records_only, const char* keyword, DBTUNE_ROWS* rows,
                           char* current_line);
int db_dbtune_read_file_keyword(const char* keyword, const char* file_name, DBTUNE_LAYER_PARAMS* layer,
                                DBTUNE_LOGFILE_PARAMS* logfile, DBTUNE_RASTER_PARAMS* raster);

/* Copies between the file and the table. */
int db_copy_dbtune_FileToTable(struct DB_INSTANCE* instance, const char* file_name, DBTUNE_FAILED_ROW* failed,
                               int must_exist);
int db_copy_dbtune_TableToFile(int ignored, const char* file_name);
int S_insert_dbtuneTab_data(DBTUNE_ROWS* rows, const DBTUNE_LAYER_PARAMS* layer, const DBTUNE_LOGFILE_PARAMS* logfile,
                            const DBTUNE_RASTER_PARAMS* raster, DBTUNE_FAILED_ROW* failed);
int S_insert_dbtuneTab_defaults_data(const char* file_name, int defaults_complete, int logfile_complete,
                                     int network_complete, int network_network_complete, int network_desc_complete,
                                     int data_dictionary_complete, DBTUNE_FAILED_ROW* failed);
int db_dbtune_insert_row(char* keyword, char* parameter, const char* value, const char* statement_text,
                         DBTUNE_FAILED_ROW* failed);

/* The result of a stored procedure's message code as the instance error record: a code from
   -20998 to -20001 becomes code + 20000 with native code 0, any other -51 with the code as
   native code; the message names the procedure. Returns the stored error code. */
int db_procedure_failure(int message_code, const char* message_format, const char* procedure);
/* 1 when the name is a bare file name of the instance's etc folder (no separator, not "." or
   ".."), the only names DBTUNE files are read from and written to; else 0. */
int DB_dbtune_file_name_ok(const char* file_name);

#ifdef __cplusplus
}
#endif

#endif
