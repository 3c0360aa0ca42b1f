// The administrative calls of the database that are no SQL of their own: binding the package
// of a stored-procedure library from its bind file, the message text of an SQL communication
// area, and the statistics update of a table.
#ifndef GVB_DBADMIN_H
#define GVB_DBADMIN_H

#include <stdint.h>

#include "cli/sqlcli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Option types of a bind. */
#define DBA_BIND_GRANT 6 /* grant EXECUTE on the package to the named grantee */

/* A counted string: a 16-bit length and that many characters (no terminator needed). */
typedef struct DBA_COUNTED_STRING {
  int16_t length;
  char data[128];
} DBA_COUNTED_STRING;

typedef struct DBA_BIND_OPTION {
  int32_t type;
  const DBA_COUNTED_STRING* value;
} DBA_BIND_OPTION;

typedef struct DBA_BIND_OPTIONS {
  int32_t allocated;
  int32_t used;
  DBA_BIND_OPTION options[4];
} DBA_BIND_OPTIONS;

/* The first line a bind file starts with; the next non-empty line is "package <name>". */
#define DBA_BIND_FILE_HEADER "GVB BIND FILE 1"

/* Binds the package that the bind file describes on the connection: checks the file, records
   the package in the catalogue table syscat.packages (schema: the binder; name, binder, bind
   file, grantee, time; the table is made on first use) and grants the use of the binder's
   schema, where the package's procedures live, to the grantee of a GRANT option. Returns 0, or a negative
   value with the failure in the SQLCA (sqlcode negative): -1 for a missing or unreadable bind
   file (SQLCODE -1 with SQLSTATE 58031 in the SQLCA), -2 for a file that is no bind file, -3
   for a failed statement (its SQLCODE and SQLSTATE in the SQLCA). The message file is not
   written (null is accepted). Commits the connection's work when it succeeds. */
int dba_bind_package(SQLHDBC connection, const char* bind_file, const char* message_file,
                     const DBA_BIND_OPTIONS* options, struct sqlca* ca);

/* The message text of an SQLCA, "SQL<code><N|W>  <message>  SQLSTATE=<state>", broken into
   lines of at most line_width characters (0: no breaking) and cut to the buffer. Returns the
   length written, or -1 for bad arguments. */
int dba_message_text(char* buffer, int buffer_size, int line_width, const struct sqlca* ca);

/* The same from a message file: for the Spatial Extender's file "db2gse.mo" an SQLCA that
   carries no message text gets the text of its SQLCODE as a Spatial Extender procedure code
   (platform/gse/gse_messages.h); otherwise as dba_message_text. */
int dba_message_text_from(char* buffer, int buffer_size, int line_width, const struct sqlca* ca,
                          const char* message_file);

/* Updates the statistics of a table (ANALYZE) named [owner.]table as the system writes names, each
   part quoted so that any name reaches its table and no text is read as SQL. 0, or -3 with the
   failure in the SQLCA (SQLCODE -204 for a name no table has). */
int dba_runstats(SQLHDBC connection, const char* table_name, struct sqlca* ca);

#ifdef __cplusplus
}
#endif

#endif
