// The services of the catalogue data access that the frame calls: a raster column by its id,
// and the names of a raster column's tables, which take the column's owner.
#ifndef GVB_DB_CATALOG_H
#define GVB_DB_CATALOG_H

#include <stddef.h>

#include "svrsys/db_core.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_RASTERCOLUMN_NOEXIST (-226)

struct DB_INSTANCE;

/* The server-side raster-column record: the column's description and, when the caller gives
   one, a spatial-reference buffer to fill. */
typedef struct rastercolumn {
  RASTERCOLUMN column;
  GV_SPATIALREF* spatial_ref;
} rastercolumn;

/* Reads the raster column of that id: 0, -226 when there is none, -51 when the read fails.
   Clears the instance's extended error (and the stream's, when given) first. */
int DB_rastercolumn_get_info_by_id(struct DB_INSTANCE* instance, DB_STREAM* stream, int rastercolumn_id,
                                   rastercolumn* record);

/* The parts of that read for a caller that keeps its statement: the select's text (its one
   parameter the id), and the read through a statement prepared with that text (`prepared` the
   prepare's code: not 0 fails the read as DB_rastercolumn_get_info_by_id fails it), which
   leaves its cursor open. */
void db_rastercolumn_select_text(char* out, size_t size);
int db_rastercolumn_read(SQLHSTMT* statement, int prepared, DB_STREAM* stream, int rastercolumn_id,
                         rastercolumn* record);

/* Names of a raster column's raster, band, auxiliary and block tables: the column's owner
   (from DB_rastercolumn_get_info_by_id) and "GVB_RAS_", "GVB_BND_", "GVB_AUX_" or "GVB_BLK_"
   with the number; the bare name when the column is unknown. */
void db_make_raster_table_name(DB_STREAM* stream, int rastercolumn_id, char* out);
void db_make_band_table_name(DB_STREAM* stream, int rastercolumn_id, char* out);
void db_make_aux_table_name(DB_STREAM* stream, int rastercolumn_id, char* out);
void db_make_block_table_name(DB_STREAM* stream, int rastercolumn_id, char* out);
/* The band table of a raster column record, named as db_make_band_table_name names it. */
void db_make_band_table_name_of(const rastercolumn* record, char* out);
/* The block table of a raster column record: "<owner>.GVB_BLK_<id>". */
void db_make_band_block_table_name(const rastercolumn* record, char* out);

#ifdef __cplusplus
}
#endif

#endif
