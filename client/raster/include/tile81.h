/* The raster client API (libtile81): raster band, raster column, raster, tile and raster
   attribute records and the raster catalogue calls over a connection of libgvb81. Every call
   returns 0 or a negative status (the has_ and is_ calls 1 or 0); the texts of the statuses
   come from GV_error_get_string of libgvb81. */
#ifndef TILE81_H
#define TILE81_H

#include <stdint.h>

#include <gvb81.h>
#include <gvb_shape.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Records the library creates and frees; their fields are reached through the calls below.
   Inside the tree the raster column, raster and tile records are the common library's. */
typedef struct RASTERCOLUMN GV_RASCOLINFO;
/* The raster attribute code builds a RASTER directly, tags it and passes it as a GV_RASTERINFO, so
   the two names must go on meaning the same struct. */
typedef struct RASTER GV_RASTERINFO;
typedef struct GV_RASBANDINFO GV_RASBANDINFO;
typedef struct GV_RASTILEINFO GV_RASTILEINFO;
/* One record type serves both directions. The write mode given at creation is fixed: most setters
   refuse a read-mode record, and the getters refuse a write-mode one. */
typedef struct GV_RASTERATTR GV_RASTERATTR;

/* The pixel source of a stream's raster writing, called with the record's callback data: it
   hands out one or more whole scanlines of the image (bands in turn, each top to bottom; a
   single scanline a call below 8 bits a pixel) and, in mask mode, their validity bits (most
   significant bit first, one bit a pixel). A length of 0 or less ends the image; a non-zero
   return fails the write. */
typedef int (*GV_RASTER_TILE_CALLBACK)(void* data, unsigned char** pixels, int32_t* length, unsigned char** mask,
                                       int32_t* mask_length);
/* The tile query's constraint: bands, pyramid level, tile range and tile order. */
typedef struct GV_RASCONSTRAINT GV_RASCONSTRAINT;

/* Pixel type codes (bits 16-31 of a band's type word). */
#define GV_PIXEL_TYPE_1BIT 8
/* In these codes the value divided by 8 is the pixel width in bits: 32 / 8 = 4 here, 129 / 8 = 16
   and 258 / 8 = 32 below, remainders dropped. */
#define GV_PIXEL_TYPE_4BIT 32
#define GV_PIXEL_TYPE_8BIT_U 64
#define GV_PIXEL_TYPE_8BIT_S 65
#define GV_PIXEL_TYPE_16BIT_U 128
#define GV_PIXEL_TYPE_16BIT_S 129
#define GV_PIXEL_TYPE_32BIT_U 256
#define GV_PIXEL_TYPE_32BIT_S 257
/* The remainder by 8 separates types of equal width: 256 unsigned, 257 signed, 258 real. It does
   not identify real pixels by itself, since the 64-bit real code 512 has remainder 0. */
#define GV_PIXEL_TYPE_32BIT_REAL 258
#define GV_PIXEL_TYPE_64BIT_REAL 512
/* Compression codes. */
#define GV_COMPRESSION_NONE 0
/* Raster attributes read the code from bits 10-15 of a band's type word, where this one appears as
   1024, and their getter answers GVB_INVALID_COMPRESSION for a code other than these two. */
#define GV_COMPRESSION_ZLIB 1
/* Bin functions of band statistics. */
#define GV_BIN_FUNCTION_NONE 0
#define GV_BIN_FUNCTION_AUTO 1
#define GV_BIN_FUNCTION_DIRECT 2
#define GV_BIN_FUNCTION_LINEAR 3
#define GV_BIN_FUNCTION_LOGARITHM 4
#define GV_BIN_FUNCTION_EXPLICIT 5

/* ---- raster bands ---- */
int GV_rasbandinfo_create(GV_RASBANDINFO** record);
/* For a single record from GV_rasbandinfo_create. Bands reached through a raster attribute record
   belong to that record and are released with it, so they must not be passed here. */
void GV_rasbandinfo_free(GV_RASBANDINFO* record);
/* The target is a plain pointer, not the double pointer of the create call, so the caller must
   have created it beforehand. */
int GV_rasbandinfo_duplicate(const GV_RASBANDINFO* source, GV_RASBANDINFO* target);
int GV_rasbandinfo_get_id(const GV_RASBANDINFO* record, int32_t* id);
int GV_rasbandinfo_get_pixel_type(const GV_RASBANDINFO* record, int32_t* type);
int GV_rasbandinfo_set_pixel_type(GV_RASBANDINFO* record, int32_t type);
int GV_rasbandinfo_get_compression_type(const GV_RASBANDINFO* record, int32_t* type);
int GV_rasbandinfo_set_compression_type(GV_RASBANDINFO* record, int32_t type);
int GV_rasbandinfo_get_tile_size(const GV_RASBANDINFO* record, int32_t* width, int32_t* height);
/* Bands of one raster need equal tile sizes if GV_rasterattr_get_tile_size is to answer; with
   mixed sizes it returns GVB_OPERATION_NOT_ALLOWED. */
int GV_rasbandinfo_set_tile_size(GV_RASBANDINFO* record, int32_t width, int32_t height);
int GV_rasbandinfo_get_band_size(const GV_RASBANDINFO* record, int32_t* width, int32_t* height);
/* The image size of a raster attribute record is derived from this size and requires every band of
   the raster to have the same one. */
int GV_rasbandinfo_set_band_size(GV_RASBANDINFO* record, int32_t width, int32_t height);
int GV_rasbandinfo_get_extent(const GV_RASBANDINFO* record, GV_ENVELOPE* extent);
/* The level calls of raster attributes take the extent as running between the centres of the outer
   pixels: 101 columns from 0 to 1000 give cells 10 wide, not 1000 / 101. */
int GV_rasbandinfo_set_extent(GV_RASBANDINFO* record, const GV_ENVELOPE* extent);
/* There is no matching set call for a band's tile origin here. */
int GV_rasbandinfo_get_tile_origin(const GV_RASBANDINFO* record, double* x, double* y);
int GV_rasbandinfo_get_rascol_id(const GV_RASBANDINFO* record, int32_t* id);
int GV_rasbandinfo_set_rascol_id(GV_RASBANDINFO* record, int32_t id);
int GV_rasbandinfo_get_band_number(const GV_RASBANDINFO* record, int32_t* number);
int GV_rasbandinfo_set_band_number(GV_RASBANDINFO* record, int32_t number);
int GV_rasbandinfo_get_raster_id(const GV_RASBANDINFO* record, int32_t* id);
/* kind 1 creation, 2 modification */
int GV_rasbandinfo_get_time(const GV_RASBANDINFO* record, int32_t kind, GV_DATE* time);
int GV_rasbandinfo_get_max_level(const GV_RASBANDINFO* record, int32_t* level, int32_t* option);
int GV_rasbandinfo_set_max_level(GV_RASBANDINFO* record, int32_t level, int32_t option);
/* No buffer length is passed, so the caller must provide room for the longest name. */
int GV_rasbandinfo_get_band_name(const GV_RASBANDINFO* record, char* name);
int GV_rasbandinfo_set_band_name(GV_RASBANDINFO* record, const char* name);
/* The statistics calls take a record that is not const, unlike the getters above, so they may
   change it and cannot be used on a const record. */
int GV_rasbandinfo_get_stats_min(GV_RASBANDINFO* record, double* value);
int GV_rasbandinfo_get_stats_max(GV_RASBANDINFO* record, double* value);
int GV_rasbandinfo_get_stats_mean(GV_RASBANDINFO* record, double* value);
int GV_rasbandinfo_get_stats_stddev(GV_RASBANDINFO* record, double* value);
/* Hands out two arrays through the double pointers. Both go back together through
   GV_rasbandinfo_free_stats_histogram. */
int GV_rasbandinfo_get_stats_histogram(GV_RASBANDINFO* record, int32_t* bin_function, int32_t* bin_count,
                                       double** boundaries, double** histogram);
void GV_rasbandinfo_free_stats_histogram(double* boundaries, double* histogram);
int GV_rasbandinfo_has_stats(const GV_RASBANDINFO* record);
int GV_rasbandinfo_set_bin_function(GV_RASBANDINFO* record, int32_t bin_function, int32_t bin_count,
                                    const double* boundaries);
/* The size of entries is not passed. Kind, value width and colour count have to describe it
   correctly between them. */
int GV_rasbandinfo_set_colormap(GV_RASBANDINFO* record, int32_t kind, int32_t value_width, int32_t color_count,
                                const void* entries);
int GV_rasbandinfo_has_colormap(const GV_RASBANDINFO* record);
/* The entries handed out are released with GV_rasbandinfo_free_colormap. */
int GV_rasbandinfo_get_colormap(GV_RASBANDINFO* record, int32_t* kind, int32_t* value_width, int32_t* color_count,
                                void** entries);
void GV_rasbandinfo_free_colormap(void* entries);

/* ---- raster columns ---- */
int GV_rascolinfo_create(GV_RASCOLINFO** record);
void GV_rascolinfo_free(GV_RASCOLINFO* record);
int GV_rascolinfo_get_id(const GV_RASCOLINFO* record, int32_t* id);
int GV_rascolinfo_get_access(const GV_RASCOLINFO* record, int32_t* rights);
int GV_rascolinfo_get_creation_date(const GV_RASCOLINFO* record, GV_DATE* date);
int GV_rascolinfo_get_creation_keyword(const GV_RASCOLINFO* record, char* keyword);
int GV_rascolinfo_set_creation_keyword(GV_RASCOLINFO* record, const char* keyword);
int GV_rascolinfo_get_description(const GV_RASCOLINFO* record, char* description);
int GV_rascolinfo_set_description(GV_RASCOLINFO* record, const char* description);
/* table: at least 226 bytes (database, owner and table joined); column: 32 bytes */
int GV_rascolinfo_get_raster_column(const GV_RASCOLINFO* record, char* table, char* column);
int GV_rascolinfo_set_raster_column(GV_RASCOLINFO* record, const char* table, const char* column);
int GV_rascolinfo_get_minimum_id(const GV_RASCOLINFO* record, int32_t* id);
int GV_rascolinfo_set_minimum_id(GV_RASCOLINFO* record, int32_t id);
int GV_rascolinfo_get_coordref(const GV_RASCOLINFO* record, GV_COORDREF* coordref);
int GV_rascolinfo_set_coordref(GV_RASCOLINFO* record, const GV_COORDREF* coordref);
int GV_rascolinfo_is_in_load_mode(const GV_RASCOLINFO* record);
int GV_rascolinfo_set_load_mode(GV_RASCOLINFO* record, int32_t mode);
int GV_rascolinfo_has_mvktype(const GV_RASCOLINFO* record);
int GV_rascolinfo_get_mvktype(const GV_RASCOLINFO* record, unsigned char* type);
int GV_rascolinfo_set_mvktype(GV_RASCOLINFO* record, int32_t type);

/* ---- rasters ---- */
int GV_rasterinfo_create(GV_RASTERINFO** record);
/* Must not be given the record from GV_rasterattr_get_raster_info, which the attribute record
   frees itself. */
void GV_rasterinfo_free(GV_RASTERINFO* record);
int GV_rasterinfo_duplicate(const GV_RASTERINFO* source, GV_RASTERINFO* target);
/* There is no call to set this id; a new raster's id comes back through the output of
   GV_raster_create. */
int GV_rasterinfo_get_raster_id(const GV_RASTERINFO* record, int32_t* id);
/* A raster is looked up by this id and the raster id together, as the parameters of
   GV_raster_get_info_by_id show. */
int GV_rasterinfo_get_rascol_id(const GV_RASTERINFO* record, int32_t* id);
int GV_rasterinfo_set_rascol_id(GV_RASTERINFO* record, int32_t id);
int GV_rasterinfo_get_description(const GV_RASTERINFO* record, char* description);
int GV_rasterinfo_set_description(GV_RASTERINFO* record, const char* description);

/* ---- tiles ---- */
int GV_rastileinfo_create(GV_RASTILEINFO** record);
void GV_rastileinfo_free(GV_RASTILEINFO* record);
int GV_rastileinfo_get_band_id(const GV_RASTILEINFO* record, int32_t* id);
int GV_rastileinfo_set_band_id(GV_RASTILEINFO* record, int32_t id);
int GV_rastileinfo_get_rowcol(const GV_RASTILEINFO* record, int32_t* row, int32_t* column);
/* Row comes first here, whereas the tile range of a constraint is given column first. Swapped
   arguments would compile without a warning, since all are int32_t. */
int GV_rastileinfo_set_rowcol(GV_RASTILEINFO* record, int32_t row, int32_t column);
int GV_rastileinfo_get_level(const GV_RASTILEINFO* record, int32_t* level);
int GV_rastileinfo_set_level(GV_RASTILEINFO* record, int32_t level);
/* Look at the length before the data: a position without a tile is delivered by
   GV_stream_get_raster_tile with length 0. */
int GV_rastileinfo_get_pixel_data(const GV_RASTILEINFO* record, unsigned char** data, int32_t* length);
int GV_rastileinfo_set_pixel_data(GV_RASTILEINFO* record, unsigned char* data, int32_t length);

/* ---- raster attributes ---- */
int GV_rasterattr_create(GV_RASTERATTR** record, int32_t write_mode);
/* Also releases the raster record, the band list and the colormap the record holds. Pointers
   obtained from its getters end with it. */
void GV_rasterattr_free(GV_RASTERATTR* record);
/* All three values must be at least 1, and they are stored together or not at all. */
int GV_rasterattr_set_image_size(GV_RASTERATTR* record, int32_t width, int32_t height, int32_t bands);
int GV_rasterattr_set_tile_size(GV_RASTERATTR* record, int32_t width, int32_t height);
int GV_rasterattr_set_pixel_type(GV_RASTERATTR* record, int32_t type);
int GV_rasterattr_set_compression_type(GV_RASTERATTR* record, int32_t type);
/* The record keeps both pointers as given, so whatever data points to must stay valid until the
   stream has finished writing the image. */
int GV_rasterattr_set_callback(GV_RASTERATTR* record, GV_RASTER_TILE_CALLBACK callback, void* data);
/* Shares its field with GV_rasterattr_set_delete_area, so the later of the two calls decides the
   rectangle. */
int GV_rasterattr_set_extent(GV_RASTERATTR* record, const GV_ENVELOPE* extent);
int GV_rasterattr_set_mosaic_mode(GV_RASTERATTR* record, int32_t mode);
int GV_rasterattr_set_mask_mode(GV_RASTERATTR* record, int32_t mode);
/* The level is -1 or more. Level 0 needs interpolation 0, other levels need a non-zero one, and
   level 1 takes no option. As (level, option, interpolation), (0, 0, 0) and (3, 1, 2) pass, while
   (1, 1, 2) and (3, 0, 0) are refused. */
int GV_rasterattr_set_pyramid_info(GV_RASTERATTR* record, int32_t level, int32_t option, int32_t interpolation);
/* Besides storing the rectangle, this marks the record as a deletion. There is no call here that
   takes the mark back. */
int GV_rasterattr_set_delete_area(GV_RASTERATTR* record, const GV_ENVELOPE* area);
/* The record keeps a serialized block made from the entries, and a later call replaces the earlier
   block. */
int GV_rasterattr_set_colormap(GV_RASTERATTR* record, int32_t kind, int32_t value_width, int32_t color_count,
                               const void* entries);
/* The record returned stays owned by the attribute record. The first successful call fetches it
   from the server and later ones return the same pointer. */
int GV_rasterattr_get_raster_info(GV_RASTERATTR* record, GV_RASTERINFO** info);
/* May issue a server request: the bands are fetched by the first getter that needs them and then
   kept in the record, which is why the record is not const. */
int GV_rasterattr_get_image_size(GV_RASTERATTR* record, int32_t* width, int32_t* height, int32_t* bands);
int GV_rasterattr_get_tile_size(GV_RASTERATTR* record, int32_t* width, int32_t* height);
int GV_rasterattr_get_pixel_type(GV_RASTERATTR* record, int32_t* type);
int GV_rasterattr_get_compression_type(GV_RASTERATTR* record, int32_t* type);
/* If the first band has no valid extent, the output receives that empty extent and the status is
   GVB_NO_COORDREF. Callers can tell this apart from bands that disagree, which give
   GVB_OPERATION_NOT_ALLOWED. */
int GV_rasterattr_get_extent(GV_RASTERATTR* record, GV_ENVELOPE* extent);
int GV_rasterattr_get_tile_origin(GV_RASTERATTR* record, double* x, double* y);
int GV_rasterattr_get_pyramid_info(GV_RASTERATTR* record, int32_t* level, int32_t* option, int32_t* interpolation);
/* The same derivation as GV_rasterattr_get_pyramid_info without the interpolation. It still fails
   when the bands differ in interpolation alone. */
int GV_rasterattr_get_max_level(GV_RASTERATTR* record, int32_t* level, int32_t* option);
/* The two id getters read what the record already holds and fetch nothing, so they accept a const
   record. */
int GV_rasterattr_get_rascol_id(const GV_RASTERATTR* record, int32_t* id);
int GV_rasterattr_get_raster_id(const GV_RASTERATTR* record, int32_t* id);
int GV_rasterattr_get_num_bands(GV_RASTERATTR* record, int32_t* count);
/* The index counts from 1, while the array from the list call below counts from 0: index 1 is
   list[0]. */
int GV_rasterattr_get_rasterband_info(GV_RASTERATTR* record, GV_RASBANDINFO** band, int32_t index);
/* Hands out the record's own array, not a copy. It must not be passed to
   GV_rasterband_free_info_list, or it would be released twice. */
int GV_rasterattr_get_rasterband_info_list(GV_RASTERATTR* record, GV_RASBANDINFO*** list, int32_t* count);
/* Level 0 is the full image. A raster without a valid extent still gets sizes, with both offsets
   0. */
int GV_rasterattr_get_image_size_by_level(GV_RASTERATTR* record, int32_t* width, int32_t* height,
                                          int32_t* column_offset, int32_t* row_offset, int32_t* bands,
                                          int32_t level);
/* Unlike the size by level, this needs a valid extent and returns GVB_NO_COORDREF without one. */
int GV_rasterattr_get_extent_by_level(GV_RASTERATTR* record, GV_ENVELOPE* extent, double* x_offset,
                                      double* y_offset, int32_t level);

/* ---- raster catalogue requests ---- */
int GV_rastercolumn_create(GV_CONNECTION* connection, const GV_RASCOLINFO* record);
int GV_rastercolumn_alter(GV_CONNECTION* connection, const GV_RASCOLINFO* record);
int GV_rastercolumn_delete(GV_CONNECTION* connection, const char* table, const char* column);
int GV_rastercolumn_truncate(GV_CONNECTION* connection, const char* table, const char* column);
/* Fills a record that the caller has created, as the single pointer shows. */
int GV_rastercolumn_get_info_by_id(GV_CONNECTION* connection, int32_t id, GV_RASCOLINFO* record);
int GV_rastercolumn_get_info_by_name(GV_CONNECTION* connection, const char* table, const char* column,
                                     GV_RASCOLINFO* record);
int GV_rastercolumn_get_info_list(GV_CONNECTION* connection, GV_RASCOLINFO*** list, int32_t* count);
/* Takes the count first and the list second, the reverse of the order in which
   GV_rastercolumn_get_info_list returns them. */
void GV_rastercolumn_free_info_list(int32_t count, GV_RASCOLINFO** list);
int GV_rastercolumn_grant_access(GV_CONNECTION* connection, const char* table, const char* column,
                                 int32_t privileges, int32_t grant_option, const char* user);
int GV_rastercolumn_revoke_access(GV_CONNECTION* connection, const char* table, const char* column,
                                  int32_t privileges, const char* user);
int GV_raster_create(GV_CONNECTION* connection, const GV_RASTERINFO* record, int32_t* raster_id);
int GV_raster_delete(GV_CONNECTION* connection, const GV_RASTERINFO* record);
int GV_raster_get_info_by_id(GV_CONNECTION* connection, int32_t rascol_id, int32_t raster_id,
                             GV_RASTERINFO* record);
/* The list belongs to the caller and is released with GV_rasterband_free_info_list, as the raster
   attribute record does with the one it keeps. */
int GV_raster_get_bands(GV_CONNECTION* connection, const GV_RASTERINFO* record, GV_RASBANDINFO*** list,
                        int32_t* count);
int GV_raster_add_band(GV_CONNECTION* connection, const GV_RASTERINFO* raster, const GV_RASBANDINFO* band);
int GV_raster_drop_band(GV_CONNECTION* connection, const GV_RASTERINFO* raster, const GV_RASBANDINFO* band);
int GV_rasterband_create(GV_CONNECTION* connection, const GV_RASBANDINFO* record, int32_t* band_id);
int GV_rasterband_alter(GV_CONNECTION* connection, const GV_RASBANDINFO* record);
int GV_rasterband_delete(GV_CONNECTION* connection, const GV_RASBANDINFO* record);
int GV_rasterband_get_info_by_id(GV_CONNECTION* connection, int32_t rascol_id, int32_t band_id,
                                 GV_RASBANDINFO* record);
/* Asks by raster column, whereas GV_raster_get_bands asks for the bands of one raster. */
int GV_rasterband_get_info_list(GV_CONNECTION* connection, int32_t rascol_id, GV_RASBANDINFO*** list,
                                int32_t* count);
void GV_rasterband_free_info_list(int32_t count, GV_RASBANDINFO** list);

/* ---- raster constraints and the raster calls of streams ---- */
int GV_rasconstraint_create(GV_RASCONSTRAINT** constraint);
int GV_rasconstraint_reset(GV_RASCONSTRAINT* constraint);
void GV_rasconstraint_free(GV_RASCONSTRAINT* constraint);
/* band numbers from 1, each once */
int GV_rasconstraint_set_bands(GV_RASCONSTRAINT* constraint, int32_t count, const int32_t* numbers);
int GV_rasconstraint_set_level(GV_RASCONSTRAINT* constraint, int32_t level);
/* 0: the bands of a tile position in turn; 2: each band's whole range in turn */
int GV_rasconstraint_set_interleave(GV_RASCONSTRAINT* constraint, int32_t interleave);
/* a tile range of the level, in tiles */
int GV_rasconstraint_set_envelope(GV_RASCONSTRAINT* constraint, int32_t first_column, int32_t first_row,
                                  int32_t last_column, int32_t last_row);
int GV_stream_set_raster_constraint(GV_STREAM* stream, GV_RASCONSTRAINT* constraint);
/* the tiles of the fetched row's raster; a null constraint reads level 0, all bands, all tiles */
int GV_stream_query_raster_tile(GV_STREAM* stream, const GV_RASCONSTRAINT* constraint);
/* A read-mode attribute record starts without a connection, and its getters answer
   GVB_OPERATION_NOT_ALLOWED as long as it has none. A record that was merely created therefore
   cannot be queried. */
int GV_stream_get_raster(GV_STREAM* stream, int16_t column, GV_RASTERATTR* attr);
/* every tile position of the range in order; length 0 where the raster has no tile */
int GV_stream_get_raster_tile(GV_STREAM* stream, GV_RASTILEINFO* tile);
int GV_stream_last_inserted_raster_id(GV_STREAM* stream, int32_t* raster_id);

#ifdef __cplusplus
}
#endif

#endif
