// Native record images: the bytes a record travels as on the native channel kinds, laid out
// as the record sat in memory on the 32-bit little-endian hosts of the first peers (4-byte
// pointer slots, padding that keeps each double at a multiple of 8). Records are written and
// read field by field into these layouts, never copied as structs.
//
// Writers fill the whole image: padding is zero, character fields carry their string and zero
// bytes, and a pointer slot carries 1 when its pointer is set (0 otherwise), since a pointer
// means nothing to the peer. Readers take every field that travels, keep their own value in
// the words that are local to each side, always terminate character fields, and answer a
// bit mask of the data that the image announces to follow (the GVB_IMAGE_FOLLOWS_ bits), or
// -65 for a null argument.
#ifndef GVB_RECORDS_IMAGE_H
#define GVB_RECORDS_IMAGE_H

#include <stdint.h>

#include "system/chanlsys.h"
#include "gm/gm81.h"
#include "system/gvb_query_records.h"
#include "system/gvb_records.h"
#include "system/gvs_filter.h"
#include "system/strm_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GVB_IMAGE_FEATURE_SIZE 96
#define GVB_IMAGE_POINT3D_SIZE 12
#define GVB_IMAGE_ENVELOPE_SIZE 16
#define GVB_IMAGE_DATE_SIZE 36
#define GVB_IMAGE_RELEASE_SIZE 112
#define GVB_IMAGE_RELEASE_OLD_SIZE 80
#define GVB_IMAGE_LAYER_SIZE 456
#define GVB_IMAGE_LAYER_OLD_SIZE 448
#define GVB_IMAGE_COORDREF_SIZE 128
#define GVB_IMAGE_COORDREF_OLD_SIZE 120
#define GVB_IMAGE_S_INDEX_STATS_SIZE 420
#define GVB_IMAGE_LAYER_STATS_SIZE 160
#define GVB_IMAGE_LAYER_LOCKS_SIZE 72
#define GVB_IMAGE_REGISTRATION_SIZE 536
#define GVB_IMAGE_METADATA_SIZE 592
#define GVB_IMAGE_RASTERCOLUMN_SIZE 384
#define GVB_IMAGE_RASTERBAND_SIZE 184
#define GVB_IMAGE_RASTER_SIZE 76
#define GVB_IMAGE_RASTERATTR_SIZE 160
#define GVB_IMAGE_STATE_SIZE 56
#define GVB_IMAGE_VERSION_SIZE 280
#define GVB_IMAGE_LOGFILE_SIZE 1048
#define GVB_IMAGE_TABLE_LOCK_SIZE 40
#define GVB_IMAGE_VERSION_LOCK_SIZE 40
#define GVB_IMAGE_OBJECT_LOCK_SIZE 56
#define GVB_IMAGE_SPATIALREF_SIZE 336
#define GVB_IMAGE_COLUMN_DEF_SIZE 52
#define GVB_IMAGE_COLUMN_DEF_OLD_SIZE 48
#define GVB_IMAGE_FILTER_SIZE 512
#define GVB_IMAGE_FILTER_OLD_SIZE 504
#define GVB_IMAGE_INPUT_DESC_SIZE 8
#define GVB_IMAGE_LOCATOR_SIZE 184
#define GVB_IMAGE_RASCONSTRAINT_SIZE 40

/* What an image announces to follow it. */
#define GVB_IMAGE_FOLLOWS_Z 0x1            /* feature header: the z values */
#define GVB_IMAGE_FOLLOWS_MEASURES 0x2     /* feature header: the measures */
#define GVB_IMAGE_FOLLOWS_COORDREF 0x4     /* raster column: a COORDREF */
#define GVB_IMAGE_FOLLOWS_DESCRIPTION 0x8  /* coordinate reference: its description */
#define GVB_IMAGE_FOLLOWS_LINEAGE 0x10     /* state: its lineage block, after the list */
#define GVB_IMAGE_FOLLOWS_SHAPE 0x20       /* search filter of kind 1: its shape */
#define GVB_IMAGE_FOLLOWS_TEXT 0x40        /* search filter of method 16: its text */
#define GVB_IMAGE_FOLLOWS_ENTRIES 0x80     /* locator: its property names and values */
#define GVB_IMAGE_FOLLOWS_BANDS 0x100      /* raster constraint: its band numbers */

/* Feature header of a shape. A point count of 0 announces no points and nothing else. The
   reader keeps its own tag, arrays, capacity, flags and coordinate reference. */
int GVB_image_write_feature(const GmShape* shape, unsigned char* image);
int GVB_image_read_feature(const unsigned char* image, GmShape* shape);

int GVB_image_write_point3d(const POINT3D* point, unsigned char* image);
int GVB_image_read_point3d(const unsigned char* image, POINT3D* point);
int GVB_image_write_envelope(const GmEnvelope* envelope, unsigned char* image);
int GVB_image_read_envelope(const unsigned char* image, GmEnvelope* envelope);
int GVB_image_write_date(const GV_DATE* date, unsigned char* image);
int GVB_image_read_date(const unsigned char* image, GV_DATE* date);

int GVB_image_write_release(const RELEASE* release, unsigned char* image);
int GVB_image_read_release(const unsigned char* image, RELEASE* release);
/* The older 80-byte form, read only: a 64-character description. */
int GVB_image_read_release_old(const unsigned char* image, RELEASE* release);

/* The layer's coordinate reference travels after the image; the reader keeps its own tag and
   reference. The older form ends before the layer mask, which it reads as 0 with the base
   layer id. */
int GVB_image_write_layer(const LAYER* layer, unsigned char* image, int old_form);
int GVB_image_read_layer(const unsigned char* image, LAYER* layer, int old_form);

/* The description travels after the image; the reader keeps its own tag, description and
   its size. The older form has no spatial reference id (read as 0). */
int GVB_image_write_coordref(const GmCoordRef* reference, unsigned char* image, int old_form);
int GVB_image_read_coordref(const unsigned char* image, GmCoordRef* reference, int old_form);

int GVB_image_write_s_index_stats(const S_INDEX_STATS* stats, unsigned char* image);
int GVB_image_read_s_index_stats(const unsigned char* image, S_INDEX_STATS* stats);
int GVB_image_write_layer_stats(const LAYER_STATS* stats, unsigned char* image);
int GVB_image_read_layer_stats(const unsigned char* image, LAYER_STATS* stats);
int GVB_image_write_layer_locks(const GV_LAYER_LOCKS* lock, unsigned char* image);
int GVB_image_read_layer_locks(const unsigned char* image, GV_LAYER_LOCKS* lock);
int GVB_image_write_registration(const REGISTRATION* reg, unsigned char* image);
int GVB_image_read_registration(const unsigned char* image, REGISTRATION* reg);
int GVB_image_write_metadata(const METADATA* md, unsigned char* image);
int GVB_image_read_metadata(const unsigned char* image, METADATA* md);
/* A set coordinate reference announces a COORDREF after the image. */
int GVB_image_write_rastercolumn(const RASTERCOLUMN* rc, unsigned char* image);
int GVB_image_read_rastercolumn(const unsigned char* image, RASTERCOLUMN* rc);
/* The reader clears the statistics, colour map and loaded mask. */
int GVB_image_write_rasterband(const RASTERBAND* band, unsigned char* image);
int GVB_image_read_rasterband(const unsigned char* image, RASTERBAND* band);
int GVB_image_write_raster(const RASTER* raster, unsigned char* image);
int GVB_image_read_raster(const unsigned char* image, RASTER* raster);
/* The raster client's own words of the image are sent as zero and not read. */
int GVB_image_write_rasterattr(const RASTERATTR* attr, unsigned char* image);
int GVB_image_read_rasterattr(const unsigned char* image, RASTERATTR* attr);
/* The lineage block follows after all images of a list; the reader's lineage is cleared. */
int GVB_image_write_state(const STATE* state, unsigned char* image);
int GVB_image_read_state(const unsigned char* image, STATE* state);
int GVB_image_write_version(const VERSION* version, unsigned char* image);
int GVB_image_read_version(const unsigned char* image, VERSION* version);
int GVB_image_write_logfile(const LOGFILE* logfile, unsigned char* image);
int GVB_image_read_logfile(const unsigned char* image, LOGFILE* logfile);
int GVB_image_write_table_lock(const GV_TABLE_LOCK* lock, unsigned char* image);
int GVB_image_read_table_lock(const unsigned char* image, GV_TABLE_LOCK* lock);
int GVB_image_write_version_lock(const GV_VERSION_LOCK* lock, unsigned char* image);
int GVB_image_read_version_lock(const unsigned char* image, GV_VERSION_LOCK* lock);
int GVB_image_write_object_lock(const GV_OBJECT_LOCK* lock, unsigned char* image);
int GVB_image_read_object_lock(const unsigned char* image, GV_OBJECT_LOCK* lock);
/* The COORDREF travels after the image; the reader keeps its own tag and reference. */
int GVB_image_write_spatialref(const GV_SPATIALREF* sr, unsigned char* image);
int GVB_image_read_spatialref(const unsigned char* image, GV_SPATIALREF* sr);
/* The older form has no row-id kind (read as 3, not a row-id column). */
int GVB_image_write_column_def(const column_def* column, unsigned char* image, int old_form);
int GVB_image_read_column_def(const unsigned char* image, column_def* column, int old_form);
/* Kind 1 announces its shape (after all filters), method 16 its text (current form only).
   The reader keeps its own shape and texts. */
int GVB_image_write_filter(const GVS_SEARCH_FILTER* filter, unsigned char* image, int old_form);
int GVB_image_read_filter(const unsigned char* image, GVS_SEARCH_FILTER* filter, int old_form);
int GVB_image_write_input_desc(const GV_INPUT_DESC* entry, unsigned char* image);
int GVB_image_read_input_desc(const unsigned char* image, GV_INPUT_DESC* entry);
/* The property names and values follow (after all images of a list); the reader keeps its own
   tag and clears its property pointers. */
int GVB_image_write_locator(const GV_LOCATORINFO* locator, unsigned char* image);
int GVB_image_read_locator(const unsigned char* image, GV_LOCATORINFO* locator);
/* The band numbers follow when the count is positive; the tag travels; the reader clears its
   band pointer. */
int GVB_image_write_rasconstraint(const GV_RASCONSTRAINT* constraint, unsigned char* image);
int GVB_image_read_rasconstraint(const unsigned char* image, GV_RASCONSTRAINT* constraint);

#ifdef __cplusplus
}
#endif

#endif
