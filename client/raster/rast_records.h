// The raster client's records as the library holds them, the family rules every accessor
// follows (any connection, the tag, null pointers, values), and what the accessor families and
// the catalogue requests share: band lists, statistics and colour maps a band owns, and the
// connection a received band remembers.
#ifndef GVB_RAST_RECORDS_H
#define GVB_RAST_RECORDS_H

#include <stdint.h>

#include <cstring>

#include "core/clnt_connection.h"
#include "core/clnt_stream_raster.h"
#include "system/gvb_records.h"
#include "system/gvs_filter.h"
#include "system/gvs_pixel.h"
#include "system/listener_conn.h"
#include "system/raster_buf.h"
#include "raster/include/tile81.h"

/* Status codes of the raster client. */
#define GVB_RASTER_NOT_IN_RASTER (-242)
#define GVB_RASCOLINFO_NOT_INITIALIZED (-244)
#define GVB_RASTERINFO_NOT_INITIALIZED (-245)
#define GVB_INVALID_RASTERBAND_ID (-246)
#define GVB_RASTILEINFO_NOT_INITIALIZED (-261)
#define GVB_NO_COORDREF (-278)
#define GVB_NO_RASTER_STATS (-284)
#define GVB_OPERATION_NOT_ALLOWED (-296)
#define GVB_RASTERATTR_NOT_INITIALIZED (-297)
#define GVB_NO_RASTER_COLORMAP (-309)
#define GVB_INVALID_BIN_FUNCTION (-310)
#define GVB_INVALID_RASTER_STATS (-311)
#define GVB_INVALID_RASTER_COLORMAP (-312)
#define GVB_INVALID_COMPRESSION (-316)

/* The largest statistics or colour-map block an auxiliary object holds. */
#define GVB_RASTER_AUX_MAX (1024 * 1024)

extern "C" {
/* Test seam: the next `successes` list-block allocations succeed and the ones after fail,
   until it is called again with a negative value. */
void GVS_raster_fail_allocations_after(int successes);
}

// The band record: the wire record of the band (its three references and change marks
// included) and the connection it came from, known by its live id so that a freed connection
// is seen as gone.
struct GV_RASBANDINFO {
  RASTERBAND band;
  GV_CONNECTION* connection;
  uint64_t connection_id;
};



namespace gvb_raster {

inline constexpr char kBandTag[] = "BnD";
inline constexpr char kBandFreed[] = "dNb";
inline constexpr char kColumnTag[] = "RaS";
inline constexpr char kColumnFreed[] = "sAr";
inline constexpr char kRasterTag[] = "RaT";
inline constexpr char kRasterFreed[] = "tAr";
inline constexpr char kTileTag[] = "TiE";
inline constexpr char kTileFreed[] = "eIt";
inline constexpr char kAttrTag[] = "AtR";
inline constexpr char kAttrFreed[] = "rTa";

inline bool has_tag(const void* record, const char* tag) {
  return record != nullptr && std::memcmp(record, tag, 4) == 0;
}
inline void put_tag(void* record, const char* tag) { std::memcpy(record, tag, 4); }

// The first two family rules: -5 without a connection in the process, else bad for a record
// without its tag.
inline int record_ok(const void* record, const char* tag, int bad) {
  if (GVS_any_connections() != 0) return GVB_NOT_STARTED;
  return has_tag(record, tag) ? 0 : bad;
}

// An envelope that holds nothing: minimum 2147483647.0, maximum 0.0.
inline GV_ENVELOPE empty_extent() { return GV_ENVELOPE{2147483647.0, 2147483647.0, 0.0, 0.0}; }
inline bool extent_empty(const GV_ENVELOPE& e) { return e.minx > e.maxx || e.miny > e.maxy; }

// A stored time (seconds since 1970) as a zeroed broken-down local time, filled when above 0.
void local_time(int32_t seconds, GV_DATE* out);

// Bytes of a colour map's entries: colours x values a colour x value bytes; -1 for no colours
// or more than an auxiliary object holds.
int64_t colormap_bytes(int32_t kind, int32_t value_width, int32_t colors);
// Pixel type codes the records take.
bool pixel_type_known(int32_t code);

// A new raster column record in place: tag, minimum id 1 (the rest as it was: zero).
void init_column(GV_RASCOLINFO* column);
// A new band record in place: tag, empty extent, all else zero.
void init_band(GV_RASBANDINFO* band);
// Releases the statistics and colour map a band owns.
void release_band_parts(RASTERBAND* band);
// The band's tile origin (the corner of the tile that holds its first pixel): 0 or -278.
int band_tile_origin(const RASTERBAND& band, double* x, double* y);

// A band received from this connection remembers it.
void remember_connection(GV_RASBANDINFO* band, GV_CONNECTION* connection);
// The band fetches of statistics (request 209) and colour map (210) over the remembered
// connection: 0 or a status.
int fetch_band_stats(GV_RASBANDINFO* band);
int fetch_band_colormap(GV_RASBANDINFO* band);

// A list handed out as one block: count rounded up to even references, then the records.
size_t list_block_size(int32_t count, size_t record_size);
void* list_block_alloc(size_t size);
template <typename Record>
Record* list_records(Record** block, int32_t count) {
  return reinterpret_cast<Record*>(block + ((count + 1) & ~1));
}

}  // namespace gvb_raster

#endif
