// The raster side of streams: the raster attribute record the stream calls read and write (the
// raster client creates, fills and frees it), a stream's tile query and the raster a write sends
// after its row. The raster client's entry points reach this code only through the named
// services below (exports-rasterstream.txt); the client library publishes none of them as API.
#ifndef GVB_CLNT_STREAM_RASTER_H
#define GVB_CLNT_STREAM_RASTER_H

#include <stdint.h>

#include "core/clnt_connection.h"
#include "system/gvb_query_records.h"
#include "system/gvb_records.h"
#include "system/raster_buf.h"

/* Statuses of the raster stream calls. */
#define GVS_RASTER_CALLBACK_FAILED (-1)
#define GVS_NO_RASTER_SELECTED (-229)
#define GVS_NO_RASTER_BANDS (-233)
#define GVS_DUPLICATE_BAND_NUMBER (-258)
#define GVS_RASCONSTRAINT_NOT_INITIALIZED (-262)
#define GVS_RASTER_BUFFER_TOO_SMALL (-294)
#define GVS_RASTER_TILE_COUNT (-295)
#define GVS_RASTER_NOT_PRESENT (-296)
#define GVS_RASTERATTR_NOT_INITIALIZED (-297)
#define GVS_MOSAIC_NOT_POSSIBLE (-303)

struct GV_RASBANDINFO;
struct GV_STREAM;

/* The caller's pixel source of a raster write: one or more whole scanlines (and, in mask mode,
   their mask bits) per call; a length of 0 or less ends the image, a non-zero return fails. */
typedef int (*GVS_raster_scanline_source)(void* data, unsigned char** pixels, int32_t* length, unsigned char** mask,
                                          int32_t* mask_length);

/* The raster attribute record (its calls are the raster client's). */
struct GV_RASTERATTR {
  char tag[4];  // "AtR", "rTa" once freed
  int32_t write_mode;
  int32_t mosaic_mode;
  int32_t raster_id;
  int32_t rascol_id;
  GVS_raster_scanline_source callback;
  void* callback_data;
  int32_t mask_mode;
  int32_t tile_width, tile_height;
  int32_t image_width, image_height;
  int32_t band_count;
  int32_t pixel_type;
  int32_t compression_type;
  int32_t max_level;
  int32_t pyramid_option;
  int32_t delete_area;
  int32_t pyramid_set;
  int32_t colormap_length;
  unsigned char* colormap;
  int32_t interpolation;
  GV_CONNECTION* connection;
  int32_t raster_info_fetched;
  RASTER* raster_info;
  GV_RASBANDINFO** bands;
  GV_ENVELOPE extent;
  double origin_x, origin_y;
};

extern "C" {
/* Tag "FtR", all bands, interleave 2, the rest 0; a null record is ignored. */
void GVS_initialize_rasconstraint(GV_RASCONSTRAINT* constraint);
/* The raster client hands over how a read-mode record's fetched bands are released. */
void GVS_set_rasterattr_release(void (*release)(GV_RASTERATTR* attr));

/* The raster stream calls and the raster constraint calls, published by the raster client. */
int GVS_client_stream_set_raster_constraint(GV_STREAM* stream, GV_RASCONSTRAINT* constraint);
int GVS_client_stream_query_raster_tile(GV_STREAM* stream, const GV_RASCONSTRAINT* constraint);
int GVS_client_stream_get_raster(GV_STREAM* stream, int16_t column, GV_RASTERATTR* attr);
int GVS_client_stream_get_raster_tile(GV_STREAM* stream, GV_RASTILEINFO* tile);
int GVS_client_stream_last_inserted_raster_id(GV_STREAM* stream, int32_t* raster_id);
int GVS_client_rasconstraint_create(GV_RASCONSTRAINT** constraint);
int GVS_client_rasconstraint_reset(GV_RASCONSTRAINT* constraint);
void GVS_client_rasconstraint_free(GV_RASCONSTRAINT* constraint);
int GVS_client_rasconstraint_set_bands(GV_RASCONSTRAINT* constraint, int32_t count, const int32_t* numbers);
int GVS_client_rasconstraint_set_level(GV_RASCONSTRAINT* constraint, int32_t level);
int GVS_client_rasconstraint_set_interleave(GV_RASCONSTRAINT* constraint, int32_t interleave);
int GVS_client_rasconstraint_set_envelope(GV_RASCONSTRAINT* constraint, int32_t first_column, int32_t first_row,
                                          int32_t last_column, int32_t last_row);
}

namespace gvb_client {

// A fetched row's raster value into the caller's raster attribute (bound output columns).
int raster_value_out(GV_STREAM* s, int column, GV_RASTERATTR* attr);
// A bound raster attribute checked for a write (-41 when incomplete); its raster id goes into
// column i's holder.
int raster_value_in(GV_STREAM* s, int column, const GV_RASTERATTR* attr);
// The raster of the row just sent (immediate writes); 0 or the failure, after which the caller
// reads one status word.
int send_row_raster(GV_STREAM* s);
// A new row (or none): the raster buffer emptied and the tile query closed.
void end_raster_query(GV_STREAM* s);
// Frees what the stream's raster calls hold.
void free_raster_state(GV_STREAM* s);

}  // namespace gvb_client

#endif
