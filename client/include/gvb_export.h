/* Export files ("GVBX", extension .gvx): a layer's description, its coordinate reference, its
   columns and rows, written while a stream inserts into a file and read while a stream queries
   one, without a server. A file-info handle names the file; "-" is standard input or output.
   Every call returns 0 or a negative status; the calls need an open connection in the process
   (-5 without). */
#ifndef GVB_EXPORT_H
#define GVB_EXPORT_H

#include <stdint.h>

#include <gvb_stream.h>
#include <gvb_tables.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GV_FILEINFO GV_FILEINFO;

#define GV_FILE_TYPE_EXPORT 1

int GV_fileinfo_create(GV_FILEINFO** info);
void GV_fileinfo_free(GV_FILEINFO* info);
int GV_fileinfo_duplicate(const GV_FILEINFO* source, GV_FILEINFO* target);
int GV_fileinfo_set_name(GV_FILEINFO* info, const char* name);
int GV_fileinfo_get_name(const GV_FILEINFO* info, char* name);
/* eflags: the layer's entity-type letters (n p s l a A c 3 + M), or null. */
int GV_fileinfo_set_type(GV_FILEINFO* info, int32_t type, const char* eflags);
int GV_fileinfo_get_type(const GV_FILEINFO* info, int32_t* type, char* eflags);
int GV_fileinfo_set_layerinfo(GV_FILEINFO* info, const GV_LAYERINFO* layer);
int GV_fileinfo_get_layerinfo(const GV_FILEINFO* info, GV_LAYERINFO* layer);

int GV_file_create(GV_FILEINFO* info, int16_t count, const GV_COLUMN_DEF* columns);
int GV_file_open(GV_FILEINFO* info);
int GV_file_close(GV_FILEINFO* info);
/* 1 when a file of the handle's name (as it stands) exists, with status 0; else 0 and the
   status -280, or the handle's fault. */
int GV_file_exist(const GV_FILEINFO* info, int32_t* status);
int GV_file_describe(const GV_FILEINFO* info, int16_t* count, GV_COLUMN_DEF** columns);
void GV_file_free_descriptions(GV_COLUMN_DEF* columns);

int GV_stream_query_from_file(GV_STREAM* stream, GV_FILEINFO* info, int16_t count, const char** columns);
int GV_stream_insert_into_file(GV_STREAM* stream, GV_FILEINFO* info, int16_t count, const char** columns);

/* The name of a header's variant code ("Invalid_variant_code" for codes without one). */
const char* GVS_export_variant_name(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
