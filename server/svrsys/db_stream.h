// The database stream as far as the connection core uses it: its extended-error record and
// the user it runs for. The data-access layer completes the record.
#ifndef GVB_DB_STREAM_H
#define GVB_DB_STREAM_H

#include "db_core.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DB_STREAM {
  DB_XERR xerr;   /* the stream's extended error */
  char user[32];  /* default owner of the names the stream parses */
};

#ifdef __cplusplus
}
#endif

#endif
