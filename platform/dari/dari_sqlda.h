// The parameter area of a stored procedure called with the DARI convention, and the SQL
// communication area that the procedure hands back. Both live only inside the database
// server process; nothing here touches PostgreSQL, so the conventions can be tested alone.
#ifndef DARI_SQLDA_H
#define DARI_SQLDA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Type codes of the parameter entries; the odd code of each pair marks an entry that
   carries an indicator. */
enum {
  DARI_TIMESTAMP = 392, /* 26 characters yyyy-mm-dd-hh.mm.ss.nnnnnn */
  DARI_VARCHAR = 448,   /* 2-byte length, then the text */
  DARI_CHAR = 452,      /* fixed length, blank padded */
  DARI_CSTRING = 460,   /* NUL-terminated within its declared length */
  DARI_FLOAT = 480,     /* 8-byte double */
  DARI_INTEGER = 496    /* 32-bit signed */
};

/* Indicator values the convention gives a meaning to. */
enum {
  DARI_IND_NULL = -1,
  DARI_IND_NOT_RETURNED = -128, /* an IN value that need not travel back */
  DARI_IND_INTEGER_SET = 4      /* an INTEGER OUT value was written */
};

typedef struct dari_sqlvar {
  int16_t sqltype;  /* one of the codes above, +1 with an indicator */
  int16_t sqllen;   /* declared length of a string, size of a number */
  char* sqldata;
  int16_t* sqlind;  /* null when the entry has no indicator */
} dari_sqlvar;

/* All parameters of one call in declaration order: the IN parameters, then the OUT ones. */
typedef struct dari_sqlda {
  int16_t sqld;     /* number of entries */
  dari_sqlvar* sqlvar;
} dari_sqlda;

/* The SQL communication area: 136 bytes in its published field order. */
typedef struct dari_sqlca {
  char sqlcaid[8];
  int32_t sqlcabc;
  int32_t sqlcode;
  int16_t sqlerrml;
  char sqlerrmc[70];
  char sqlerrp[8];
  int32_t sqlerrd[6];  /* sqlerrd[2]: rows the statement processed */
  char sqlwarn[11];
  char sqlstate[5];
} dari_sqlca;

#define DARI_SQLCODE_NOT_FOUND 100

/* A procedure entry: two reserved pointers (the first carries the runtime session of the
   call), the parameter area and the caller's SQLCA. Returns 1. */
typedef int32_t (*dari_entry)(void* session, void* reserved, dari_sqlda* sqlda, dari_sqlca* caller_sqlca);

/* How a procedure declares one parameter. */
typedef enum { DARI_IN, DARI_OUT } dari_mode;
typedef struct dari_param {
  const char* name;
  dari_mode mode;
  int16_t type;    /* even code; every entry gets an indicator */
  int16_t length;  /* declared length of strings; ignored for numbers */
} dari_param;

/* How a procedure reports a failure: through its OUT msgCode and message (the CALL itself
   succeeds), or only through its SQLCA (a negative SQLCODE makes the CALL fail). */
typedef enum { DARI_REPORT_MSGCODE, DARI_REPORT_SQLCA } dari_report;

typedef struct dari_signature {
  const char* name;
  const dari_param* params;
  int count;
  dari_report report;
} dari_signature;

/* A cleared SQLCA: SQLCODE 0, SQLSTATE "00000". */
void dari_sqlca_clear(dari_sqlca* sqlca);

/* Fills the SQLCA for a failed or finished statement: code, state (5 characters) and the
   start of the message as the error tokens. */
void dari_sqlca_set(dari_sqlca* sqlca, int32_t sqlcode, const char* sqlstate, const char* message);

/* Copies the SQLSTATE of the SQLCA into a 6-byte buffer. */
void dari_sqlca_state(const dari_sqlca* sqlca, char state[6]);

/* How many of the available bytes of text to keep so that at most limit bytes remain and
   the cut never splits a UTF-8 character. */
int32_t dari_utf8_clip(const char* text, int32_t available, int32_t limit);

#ifdef __cplusplus
}
#endif

#endif
