// Spatial references and the Spatial Extender registration of layers: finding the srid of a
// coordinate reference (remembered per stream), creating spatial references "SREF_<n>" and
// coordinate systems "CREF_<n>" through the Spatial Extender's procedures (which hold the
// catalogue's lock and pick the ids; a plain user may call them), registering and unregistering a
// layer's spatial column through the Spatial Extender's procedures, and turning a procedure's
// message code into the instance's extended error.
#ifndef GVB_LAYER_SREF_H
#define GVB_LAYER_SREF_H

#include <stdint.h>

#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct GmCoordRef;

#define DB_SREF_NOT_FOUND 100       /* no spatial reference or coordinate system matches */
#define DB_LAYER_COLUMN_HOLDS_DATA (-129) /* the column to register already holds values */

/* 0 with the srid of the spatial reference with exactly these false origins, units and
   coordinate-system text; 100 none; -12 (or a mapped shape-library code) when the stream's
   memory cannot be set; -51. A stream remembers the last reference it found. */
int db_get_srid(DB_INSTANCE* instance, DB_STREAM* stream, const struct GmCoordRef* reference, int32_t* srid);
/* db_get_srid, and db_create_srid when that finds none: 0 with the srid, else -51. */
int db_get_or_create_srid(const struct GmCoordRef* reference, int32_t* srid);
/* A new spatial reference (max + 1, "SREF_<n>"), with a new coordinate system when the text
   has none yet; commits the connection. 0 or -51. */
int db_create_srid(int ignored, const struct GmCoordRef* reference, int32_t* srid);
/* 0 with the scid of the coordinate system of the reference's text, 100 none, -51. */
int S_db_odbc_get_scid(DB_INSTANCE* instance, DB_STREAM* stream, const struct GmCoordRef* reference, int32_t* scid);
/* A new coordinate system (max + 1, "CREF_<n>"); commits the connection. 0 or -51. */
int db_create_scid(int ignored, const struct GmCoordRef* reference, int32_t* scid);

/* Registers the layer's spatial column; leaves the transaction open. 0, -129 (the column
   holds values; rolled back), -51, or the CLI return code of a failed prepare or call. */
int db_gse_register_layer(DB_INSTANCE* instance, const LAYER* layer, int32_t srid);
/* Unregisters the column and deletes the Spatial Extender's rows for it, then commits. 0,
   -51, or the CLI return code of a failed prepare or call. */
int db_gse_unregister_layer(DB_INSTANCE* instance, const char* owner, const char* table, const char* column);
/* The procedure's message code as the instance's extended error (code -51). */
void db_gse_report_procedure_error(SQLHSTMT statement, int32_t message_code, const char* procedure);

#ifdef __cplusplus
}
#endif

#endif
