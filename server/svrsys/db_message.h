// The message catalogue of a language (texts of error and warning codes, one file indexed by
// line) and the release of the server library.
#ifndef GVB_DB_MESSAGE_H
#define GVB_DB_MESSAGE_H

#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GVB_MESSAGE_NO_HOME (-1)
#define GVB_MESSAGE_FILE_ERROR (-1011)

/* A catalogue read whole. errors[n] starts the text of error code -n and warnings[n] that of
   warning code -(1000 + n); each text ends where the next pointer points (errors[nerrors] and
   warnings[nwarnings] close the lists). The caller frees text, errors and warnings. */
typedef struct MESSAGE_CATALOGUE {
  char* text;
  char** errors;
  char** warnings;
  int nerrors;
  int nwarnings;
} MESSAGE_CATALOGUE;

int read_message(const char* base_name, const char* directory, MESSAGE_CATALOGUE* catalogue);
int GVS_get_release(RELEASE* release);
void DB_dbms_get_rev(char* description, char* build_date, char* build_text);

#ifdef __cplusplus
}
#endif

#endif
