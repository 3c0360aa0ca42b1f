// Readable dumps of the wire records: indented, labelled text lines on a stdio stream, for the
// wire intercept log and the administration functions, with the decoders of entity flags,
// spatial-index parameters, privileges and storage kinds. Every dump opens each line with the
// indent it is given (none for a null indent) and writes nothing for a null record; nested
// parts (envelopes, coordinate references, byte dumps) go one level deeper.
#ifndef CH_DUMP_H
#define CH_DUMP_H

#include <stdint.h>
#include <stdio.h>

#include "system/chanlsys.h"
#include "gm/gm81.h"
#include "system/gvb_query_records.h"
#include "system/gvb_records.h"
#include "system/gvs_filter.h"
#include "system/strm_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the caller's text buffers, terminator included. */
#define GVS_EFLAGS_TEXT_SIZE 16
#define GVS_PRIVILEGES_TEXT_SIZE 40
#define GVS_STORAGE_TEXT_SIZE 128
#define GVS_SPIDX_TEXT_SIZE 160
#define GVS_QUOTED_TEXT_SIZE (1024 + 6)
#define GVS_TIME_TEXT_SIZE 65
#define GVS_INDENT_SIZE 256

/* The limit of byte dumps in the intercept log and the compressed-feature dump. */
#define GVS_BYTE_DUMP_LIMIT 25

/* Layer entity-type flags and their letters. */
#define GVS_EFLAG_NIL 0x1
#define GVS_EFLAG_POINT 0x2
#define GVS_EFLAG_SIMPLE_LINE 0x4
#define GVS_EFLAG_LINE 0x8
#define GVS_EFLAG_AREA 0x10
#define GVS_EFLAG_3D 0x10000
#define GVS_EFLAG_MULTIPART 0x40000
#define GVS_EFLAG_MEASURES 0x80000
#define GVS_EFLAG_LOAD_ONLY 0x100000
#define GVS_EFLAG_ANNOTATION 0x200000
#define GVS_EFLAG_CAD 0x400000
#define GVS_EFLAG_NORMALIZED 0x800000 /* the letter N sets it; it has no letter back */

/* ---- decoders ---- */

/* The letters of the set flags in the order n p s l a A c 3 + M (text: GVS_EFLAGS_TEXT_SIZE). */
void GVS_decode_eflags(int32_t flags, char* text);
/* Adds each letter's flag ("N": 0x800000): 0, or -66 at the first other character (flags
   unchanged). */
int GVS_encode_eflags(const char* letters, int32_t* flags);
/* The spatial-index parameters in keyword form (keyword non-zero) or positional form
   (text: GVS_SPIDX_TEXT_SIZE). */
void GVS_decode_spatial_index_parameters(int32_t type, double grid0, double grid1, double grid2, int keyword,
                                         char* text);
/* SELECT, UPDATE, INSERT, DELETE joined by ", ", or "<None>" (text: GVS_PRIVILEGES_TEXT_SIZE). */
void GVS_decode_privileges(int32_t privileges, char* text);
/* The layer's storage kinds joined by ", ", or "Unknown" (text: GVS_STORAGE_TEXT_SIZE). */
void GVS_decode_storage_type(int32_t flags, char* text);

/* ---- helpers ---- */

/* The name of a shape type, padded as shown in dumps; "Unknown Type" for other codes. */
const char* GVS_shape_type_name(int32_t type);
/* The name of a column type, or "UNKNOWN". */
const char* GVS_column_type_name(int32_t type);
/* The text between double quotation marks (the first 1024 characters and "..." when longer),
   or <null> unquoted for no text (out: GVS_QUOTED_TEXT_SIZE). Returns out. */
const char* GVS_quote_string(const char* text, char* out);
/* The local time of seconds since 1970 in the locale's "%c" form (out: GVS_TIME_TEXT_SIZE). */
const char* GVS_format_time(int64_t seconds, char* out);
/* A broken-down date in the locale's "%c" form (out: GVS_TIME_TEXT_SIZE). */
const char* GVS_format_date(const GV_DATE* date, char* out);
/* Blanks as wide as the indent shows (a tab counts 8) plus 2 (out: GVS_INDENT_SIZE). */
const char* GVS_deeper_indent(const char* indent, char* out);

/* ---- dumps ---- */

void GVS_print_envelope(FILE* stream, const GV_ENVELOPE* envelope, const char* indent);
/* letter: "Z" or "M". */
void GVS_print_range(FILE* stream, double min, double max, const char* letter, const char* indent);
/* At most limit bytes in hexadecimal, with "..." when more were given. */
void GVS_print_bytes(FILE* stream, const void* bytes, int32_t length, int32_t limit, const char* indent);
void GVS_print_release(FILE* stream, const RELEASE* release, const char* indent);
void GVS_print_layer(FILE* stream, const LAYER* layers, int32_t count, const char* indent);
void GVS_print_coordref(FILE* stream, const GmCoordRef* reference, const char* indent);
void GVS_print_compressed_feature(FILE* stream, const GmShape* shape, const char* indent);
void GVS_print_shape(FILE* stream, GmShape* shape, const char* indent);
void GVS_print_column_defs(FILE* stream, int32_t count, const column_def* columns, const char* indent);
void GVS_print_input_desc(FILE* stream, int32_t count, const GV_INPUT_DESC* entries, const char* indent);
void GVS_print_filters(FILE* stream, const GVS_SEARCH_FILTER* filters, int32_t count, const char* indent);
void GVS_print_si_stats(FILE* stream, const S_INDEX_STATS* stats, const char* indent);
void GVS_print_layer_stats(FILE* stream, const LAYER_STATS* stats, const char* indent);
void GVS_print_layer_locks(FILE* stream, const GV_LAYER_LOCKS* locks, int32_t count, const char* indent);
void GVS_print_table_locks(FILE* stream, const GV_TABLE_LOCK* locks, int32_t count, const char* indent);
void GVS_print_version_locks(FILE* stream, const GV_VERSION_LOCK* locks, int32_t count, const char* indent);
void GVS_print_object_locks(FILE* stream, const GV_OBJECT_LOCK* locks, int32_t count, const char* indent);
void GVS_print_metadata(FILE* stream, const METADATA* records, int32_t count, const char* indent);
void GVS_print_registrations(FILE* stream, const REGISTRATION* records, int32_t count, const char* indent);
void GVS_print_rastercolumns(FILE* stream, const RASTERCOLUMN* records, int32_t count, const char* indent);
void GVS_print_rasterbands(FILE* stream, const RASTERBAND* records, int32_t count, const char* indent);
void GVS_print_raster(FILE* stream, const RASTER* raster, const char* indent);
void GVS_print_states(FILE* stream, const STATE* states, int32_t count, const char* indent);
void GVS_print_versions(FILE* stream, const VERSION* versions, int32_t count, const char* indent);
void GVS_print_logfiles(FILE* stream, const LOGFILE* logfiles, int32_t count, const char* indent);
void GVS_print_spatialrefs(FILE* stream, const GV_SPATIALREF* records, int32_t count, const char* indent);
void GVS_print_construct(FILE* stream, const GV_SQL_CONSTRUCT* construct, const char* indent);
void GVS_print_queryinfo(FILE* stream, const GV_QUERYINFO* info, const char* indent);
void GVS_print_rasconstraint(FILE* stream, const GV_RASCONSTRAINT* constraint, const char* indent);
void GVS_print_index_defs(FILE* stream, int32_t count, const GV_INDEX_DEF* definitions, const char* indent);
void GVS_print_locators(FILE* stream, const GV_LOCATORINFO* locators, int32_t count, const char* indent);
/* The name of a locator type 0 to 2, or "UNKNOWN". */
const char* GVS_locator_type_name(int32_t type);

#ifdef __cplusplus
}
#endif

#endif
