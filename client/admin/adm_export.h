// Export files: the open-file record and the file format's routines (header, head, rows), and
// the file-info handle that names a file and binds streams to it.
#ifndef GVB_ADM_EXPORT_H
#define GVB_ADM_EXPORT_H

#include <rpc/xdr.h>
#include <stdint.h>

#include <cstdio>

// The common library's records and the client core's first: the public headers take theirs.
#include "core/clnt_stream.h"
#include "system/gvb_records.h"
#include "system/strm_buf.h"
#include "include/gvb_tables.h"
#include "include/gvb_export.h"

/* Statuses of export files. */
#define GVS_EXPORT_READ_FAILED (-1)
#define GVS_EXPORT_END_OF_ROWS (-4)
#define GVS_EXPORT_NO_COLUMNS (-38)
#define GVS_EXPORT_BAD_COLUMN_TYPE (-53)
#define GVS_EXPORT_CANNOT_OPEN (-79)
#define GVS_EXPORT_INVALID_FILE (-156)
#define GVS_EXPORT_TYPE_ALREADY_SET (-160)
#define GVS_EXPORT_NO_COORDREF (-141)
#define GVS_EXPORT_TYPE_MISMATCH (-206)
#define GVS_EXPORT_NOT_FOUND (-280)
#define GVS_EXPORT_EXISTS (-281)
#define GVS_EXPORT_BAD_HANDLE (-282)
#define GVS_EXPORT_UNSUPPORTED (-283)
#define GVS_EXPORT_BUFFER_TYPE (203)

#define GVS_EXPORT_MAX_COLUMNS 2048
#define GVS_EXPORT_NAME_SIZE 512     /* a file-info handle's name, terminator included */
#define GVS_EXPORT_PATH_LIMIT 255    /* the longest name a file is created under */
#define GVS_EXPORT_LAST_PART_LIMIT 63
#define GVS_EXPORT_ANNO_TEXT_BOUND 255

/* An open export file: written (encoding) or read (decoding), never both. */
struct GV_FILE {
  char tag[4];                 /* "GvX" while open, "xEr" once freed */
  char* path;                  /* null for standard input or output */
  FILE* stream;
  XDR xdr;
  signed char header[8];
  LAYER layer;                 /* with its coordinate reference */
  int16_t column_count;
  column_def* columns;
  void** values;               /* per column: the value (a read buffer, or a writer's value) */
  void** buffers;              /* per column: the buffer rows are read into, owned (a shape
                                  column's is its row shape) */
  int16_t* indicators;
  int16_t* read_map;           /* per file column: the stream column, -1 none */
  int16_t* write_map;
  FILE* diagnostics;
};

struct GV_FILEINFO {
  char tag[4];                 /* "ExF" while live, "fEr" once freed */
  char name[GVS_EXPORT_NAME_SIZE];
  int32_t type;
  int32_t format_version;
  char eflags_text[128];
  int32_t eflags;
  LAYER layer;
  int16_t column_count;
  column_def* columns;
  GV_FILE* file;
};

namespace gvb_admin::exportfile {

// The name a file is read under (the caller's, or it with ".gvx"): 0 found, -280 not found,
// -66 a name longer than the rules allow.
int resolve_name(const char* name, char* resolved, size_t size);
// "-" writes standard output. 0, -79, -13; the record is the caller's to close.
int create(const char* name, const LAYER& layer, int16_t count, const column_def* columns, GV_FILE** out);
int write_head(GV_FILE* f);
// Opens a file (a resolved name, "-" for standard input) and reads its 8 header bytes.
int open(const char* name, GV_FILE** out);
int read_head(GV_FILE* f);
// Read buffers for every column and the row shape; 0, -13 or 203.
int prepare_read_buffers(GV_FILE* f);
void release_read_buffers(GV_FILE* f);
// Value pointers and indicators that a writer fills, and an empty write map; 0 or -13.
int prepare_write_map(GV_FILE* f);
int write_row(GV_FILE* f);
int read_row(GV_FILE* f);
int close(GV_FILE* f);
inline int major_version(const GV_FILE* f) { return f->header[4]; }

}  // namespace gvb_admin::exportfile

#endif
