// Raster requests.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "svrsys/db_dbms.h"
#include "system/gvs_pixel.h"
#include "tendr/obj_raster_common.h"
#include "tendr/raster_tiles.h"
#include "tendr/req_answers.h"
#include "tendr/tendr_requests.h"

namespace {

using raster_worker::OwnedColumn;

// ---- raster columns ----

int read_column_record(server_handle* s, OwnedColumn* column) {
  // Whatever code the channel reader returns on failure, callers see only GVB_NET_FAILURE, so they
  // can answer it directly.
  return CH_read_rastercolumn(s->channel, &column->column()) == 0 ? 0 : GVB_NET_FAILURE;
}

// The keyword is turned into the database's code page in place, inside its fixed-size field,
// before the worker sees the record. This happens only when the client's code page needs
// conversion.
int raster_column_alter(server_handle* s) {
  OwnedColumn column;
  if (read_column_record(s, &column) != 0) return answer_status(s, GVB_NET_FAILURE);
  RASTERCOLUMN& c = column.column();
  if (s->client_codepage.convert) CODEPAGE_tonative(c.config_keyword, sizeof c.config_keyword, &s->client_codepage);
  return answer_status(s, rastercolumn_alter(s, &column.record));
}

int raster_column_create(server_handle* s) {
  OwnedColumn column;
  if (read_column_record(s, &column) != 0) return answer_status(s, GVB_NET_FAILURE);
  RASTERCOLUMN& c = column.column();
  // The two names are checked in turn and the first bad one decides the answer, so
  // rastercolumn_create runs only when both passed. The whole record has been read by then, so a
  // refusal leaves none of it on the channel.
  int status = DB_check_identifier(s->instance, c.raster_column);
  if (status == 0) status = DB_check_identifier(s->instance, c.table_name);
  if (status == 0) status = rastercolumn_create(s, &column.record);
  return answer_status(s, status);
}

int raster_column_delete(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE];
  int32_t flag = 0;
  if (!read_names(s, table, column) || CH_read_long(s->channel, &flag) != 0) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, rastercolumn_delete(s, table, column, flag));
}

// RasterColumnGetById and RasterColumnGetByName: the record after 0.
int raster_column_get(server_handle* s) {
  OwnedColumn column;
  if (!column.with_reference()) return answer_status(s, GVB_SERVER_NO_MEMORY);
  int status = 0;
  // One handler serves both lookups. The request code decides whether a single id or a table and
  // column name is read, and both branches fill the same record.
  if (s->request_code == CH_CMD_RasterColumnGetById) {
    int32_t id = 0;
    if (CH_read_long(s->channel, &id) != 0) return answer_status(s, GVB_NET_FAILURE);
    status = rastercolumn_get_by_id(s, id, &column.record);
  } else {
    char table[REQ_NAME_SIZE], name[REQ_NAME_SIZE];
    if (!read_names(s, table, name)) return answer_status(s, GVB_NET_FAILURE);
    status = rastercolumn_get_by_name(s, table, name, &column.record);
  }
  // The status goes out first and the record follows only after 0, so a client that reads a
  // non-zero status must expect nothing more.
  answer_status(s, status);
  if (status == 0 && CH_write_rastercolumn(s->channel, &column.column()) != 0) return GVB_NET_FAILURE;
  return status;
}

int raster_column_list(server_handle* s) {
  RASTERCOLUMN* list = nullptr;
  int32_t count = 0;
  // The list starts null and the count 0, and the list is freed after it has been written,
  // whatever the status. The result is kept in a variable because the free has to come between the
  // answer and the return.
  const int status = rastercolumn_get_list(s, &list, &count);
  const int result = answer_list(s, status, count, list, CH_write_rastercolumn_list);
  rastercolumn_list_free(list, count);
  return result;
}

int raster_column_grant(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE], user[REQ_NAME_SIZE];
  int32_t privileges = 0, with_grant = 0;
  // The reads run in the order the fields arrive: table and column, the privileges, the grant
  // flag, and the user last. The || chain stops at the first failure, so no later field is read
  // from a broken channel.
  if (!read_names(s, table, column) || CH_read_long(s->channel, &privileges) != 0 ||
      CH_read_long(s->channel, &with_grant) != 0 || !read_names(s, user))
    return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, rastercolumn_grant_access(s, table, column, privileges, with_grant, user));
}

int raster_column_revoke(server_handle* s) {
  char table[REQ_NAME_SIZE], column[REQ_NAME_SIZE], user[REQ_NAME_SIZE];
  int32_t privileges = 0;
  if (!read_names(s, table, column) || CH_read_long(s->channel, &privileges) != 0 || !read_names(s, user))
    return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, rastercolumn_revoke_access(s, table, column, privileges, user));
}

// ---- the optional parts of a band request ----

// Reads and drops count values of the reader's kind in bounded pieces: a refused announcement
// is never allocated, and the channel stays in step.
template <class T>
bool drain(chanlsys* ch, int64_t count, int (*read)(chanlsys*, T*, int32_t)) {
  // The buffer holds 8192 values whatever count was announced. A count of 20000 is read as 8192,
  // 8192 and 3616 values, and a count of 0 reads nothing and succeeds.
  constexpr int32_t kPiece = 8192;
  std::vector<T> piece(kPiece);
  for (int64_t left = count; left > 0;) {
    // The minimum is taken in 64 bits and is at most kPiece, so the narrowing to the reader's
    // 32-bit count loses nothing.
    const auto n = static_cast<int32_t>(std::min<int64_t>(left, kPiece));
    if (read(ch, piece.data(), n) != 0) return false;
    left -= n;
  }
  return true;
}

// Gives the block reader the signature that drain expects for unsigned char, so that a refused
// colour map can be dropped with the same loop as refused boundaries.
int read_bytes(chanlsys* ch, unsigned char* bytes, int32_t n) { return CH_read_block(ch, bytes, n); }

// What a band request carries besides its record. A part that is refused (a colour map whose
// length is below 0 or above the largest stored object, a histogram of more bins than bin numbers
// address) is read past and remembered as the request's answer.
struct BandParts {
  // An empty vector stands for no colour map; map() then hands the worker a null pointer with
  // length 0.
  std::vector<unsigned char> colormap;
  rasterband_stats stats{};
  // Storage behind stats.bin_breaks. The pointer refers to this object's own vector, so a copy of
  // BandParts would still point into the original, and the object must outlive the worker's use of
  // the statistics.
  std::vector<double> boundaries;
  int refusal = 0;

  // Keeps the first refusal. If both the colour map and the statistics are refused, the client is
  // told about the colour map, which is read first.
  void refuse(int status) {
    if (refusal == 0) refusal = status;
  }
  // A long length, then that many bytes.
  bool read_colormap(chanlsys* ch) {
    // False from the two readers means that the channel failed. A refused part returns true with
    // refusal set, so callers must test both the result and refusal.
    int32_t length = 0;
    if (CH_read_long(ch, &length) != 0) return false;
    if (length < 0 || length > RASTER_MAX_OBJECT_BYTES) {
      refuse(GVB_INVALID_PARAM_VALUE);
      // A negative length has no bytes to skip, so the refusal alone is enough. A length that is
      // too large is followed by its bytes, and these must be drained or they would be taken for
      // the next part or request.
      return length < 0 || drain(ch, length, read_bytes);
    }
    try {
      // A length within the limit can still fail to allocate. The exception is caught here and the
      // bytes are drained, so the client gets an ordinary status over a channel that is still in
      // step.
      colormap.resize(static_cast<size_t>(length));
    } catch (...) {
      refuse(GVB_SERVER_NO_MEMORY);
      return drain(ch, length, read_bytes);
    }
    return length == 0 || CH_read_block(ch, colormap.data(), length) == 0;
  }
  // A long bin function and a long bin count; explicit boundaries follow for more than one bin.
  bool read_statistics(chanlsys* ch) {
    if (CH_read_long(ch, &stats.histogram_kind) != 0 || CH_read_long(ch, &stats.num_bins) != 0) return false;
    // Boundaries follow only for explicit breaks with at least two bins. For any other kind or
    // count nothing more is on the channel, and bin_breaks stays null.
    if (stats.histogram_kind != GVS_HISTOGRAM_EXPLICIT_BREAKS || stats.num_bins <= 1) return true;
    // Boundaries lie between bins, so there is one fewer than there are bins: 5 bins bring 4
    // doubles.
    const int64_t count = int64_t{stats.num_bins} - 1;
    if (stats.num_bins > RASTER_MAX_BINS) {
      refuse(GVB_INVALID_PARAM_VALUE);
      return drain(ch, count, CH_read_lfloat_array);
    }
    boundaries.resize(static_cast<size_t>(count));
    if (CH_read_lfloat_array(ch, boundaries.data(), static_cast<int32_t>(count)) != 0) return false;
    // Set only after the resize, which may move the vector's storage, and after the values have
    // arrived.
    stats.bin_breaks = boundaries.data();
    return true;
  }
  const unsigned char* map() const { return colormap.empty() ? nullptr : colormap.data(); }
  int32_t map_length() const { return static_cast<int32_t>(colormap.size()); }
};

int band_alter(server_handle* s) {
  RASTERBAND band{};
  int32_t mask = 0;
  BandParts parts;
  if (CH_read_rasterband(s->channel, &band) != 0 || CH_read_long(s->channel, &mask) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  // Each part comes exactly when both the mask and the band's flags name it.
  const bool with_map = (mask & RASTER_ALTER_COLORMAP) && (band.band_flags & RASTER_BAND_HAS_COLORMAP);
  const bool with_stats = (mask & RASTER_ALTER_STATS) && (band.band_flags & RASTER_BAND_HAS_STATS);
  // The colour map comes before the statistics on the channel, so this order must stay. Each
  // reader is called only if its part is present.
  if ((with_map && !parts.read_colormap(s->channel)) || (with_stats && !parts.read_statistics(s->channel)))
    return answer_status(s, GVB_NET_FAILURE);
  // A refusal is answered only here, once both parts have been read past, so the next request
  // starts at the right byte.
  if (parts.refusal != 0) return answer_status(s, parts.refusal);
  // Points into parts, which lives until the function returns. Null tells the worker that no
  // statistics came with the request.
  band.stats = with_stats ? &parts.stats : nullptr;
  const int status = rasterband_alter(s, &band, parts.map(), parts.map_length());
  // Freed whatever the worker's status. The field starts out null, and free accepts null, so this
  // also holds when there were no statistics.
  std::free(parts.stats.bin_counts);
  return answer_status(s, status);
}

int band_create(server_handle* s) {
  RASTERBAND band{};
  BandParts parts;
  if (CH_read_rasterband(s->channel, &band) != 0) return answer_status(s, GVB_NET_FAILURE);
  // A create has no mask, so the band's own flag alone says whether a colour map follows. The
  // optional statistics part is not read here.
  if ((band.band_flags & RASTER_BAND_HAS_COLORMAP) && !parts.read_colormap(s->channel))
    return answer_status(s, GVB_NET_FAILURE);
  if (parts.refusal != 0) return answer_status(s, parts.refusal);
  const int status = rasterband_create(s, &band, parts.map(), parts.map_length());
  answer_status(s, status);
  // The band's id is taken from the record after the worker succeeded, and is sent only behind a
  // status of 0.
  if (status == 0 && CH_write_long(s->channel, band.rasterband_id) != 0) return GVB_NET_FAILURE;
  return status;
}

// ---- rasters and bands by id ----

// Requests that name a raster column and a band or raster and answer a status alone.
int ids_request(server_handle* s) {
  int32_t ids[3] = {0, 0, 0};
  // Adding or dropping a band takes three ids and the two deletes take two. For the deletes ids[2]
  // stays 0 and is not passed on.
  const int count = s->request_code == CH_CMD_RasterAddBand || s->request_code == CH_CMD_RasterDropBand ? 3 : 2;
  for (int i = 0; i < count; ++i)
    if (CH_read_long(s->channel, &ids[i]) != 0) return answer_status(s, GVB_NET_FAILURE);
  // The default branch is the drop of a band. A further request routed here would also end up
  // there, so it needs a case of its own and the right count above.
  switch (s->request_code) {
    case CH_CMD_RasterBandDelete: return answer_status(s, rasterband_delete(s, ids[0], ids[1]));
    case CH_CMD_RasterDelete: return answer_status(s, raster_delete(s, ids[0], ids[1]));
    case CH_CMD_RasterAddBand: return answer_status(s, raster_add_band(s, ids[0], ids[1], ids[2]));
    default: return answer_status(s, raster_drop_band(s, ids[0], ids[1], ids[2]));
  }
}

// A record named by the raster column id and its own id, sent after 0.
template <class Record>
int record_request(server_handle* s, int (*worker)(server_handle*, int32_t, int32_t, Record*),
                   int (*write)(chanlsys*, const Record*)) {
  int32_t column = 0, id = 0;
  if (CH_read_long(s->channel, &column) != 0 || CH_read_long(s->channel, &id) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  // Value-initialised, so the worker starts from a zeroed record. The record is written to the
  // client only if the worker returned 0.
  Record record{};
  const int status = worker(s, column, id, &record);
  answer_status(s, status);
  if (status == 0 && write(s->channel, &record) != 0) return GVB_NET_FAILURE;
  return status;
}

int band_get(server_handle* s) { return record_request<RASTERBAND>(s, rasterband_get_by_id, CH_write_rasterband); }

int band_list(server_handle* s) {
  int32_t column = 0, raster_id = 0;
  if (CH_read_long(s->channel, &column) != 0 || CH_read_long(s->channel, &raster_id) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  RASTERBAND* list = nullptr;
  int32_t count = 0;
  const int status = rasterband_get_list(s, column, raster_id, &list, &count);
  return answer_list_and_free(s, status, count, list, CH_write_rasterband_list);
}

int raster_create_request(server_handle* s) {
  RASTER raster{};
  if (CH_read_raster(s->channel, &raster) != 0) return answer_status(s, GVB_NET_FAILURE);
  const int status = raster_create(s, &raster);
  answer_status(s, status);
  if (status == 0 && CH_write_long(s->channel, raster.raster_id) != 0) return GVB_NET_FAILURE;
  return status;
}

int raster_get(server_handle* s) { return record_request<RASTER>(s, raster_get_by_id, CH_write_raster); }

// ---- stored statistics and colour maps ----

// The length that a serialised object's own content gives it, from its header; -1 when the
// stored bytes do not even hold the header.
constexpr int32_t kStatsHeader = 44, kColormapHeader = 16;

// Works out the size from the header's counts alone. Statistics with 10 bins and explicit breaks
// hold 10 + 9 values, so 44 + 8 * 19 = 196 bytes; other kinds give 44 + 80 = 124. A map of 256 RGB
// colours in 8 bits gives 16 + 768 = 784 bytes, and 256 RGBA colours in 16 bits give 16 + 2048 =
// 2064.
int64_t content_length(const unsigned char* data, int32_t stored, bool statistics) {
  // Assembles a big-endian 32-bit word byte by byte, so neither the host's byte order nor the
  // alignment of data matters. The bytes are widened to unsigned first, as a high byte of 0x80 or
  // more would otherwise be shifted into the sign bit of an int.
  auto word = [data](int offset) {
    return static_cast<int32_t>((uint32_t{data[offset]} << 24) | (uint32_t{data[offset + 1]} << 16) |
                                (uint32_t{data[offset + 2]} << 8) | data[offset + 3]);
  };
  if (statistics) {
    // Must come before the words are read: the one at offset 40 ends exactly at byte 44.
    if (stored < kStatsHeader) return -1;
    const int32_t kind = word(36), bins = word(40);
    if (bins < 0) return -1;
    // Summed in 64 bits, because nearly twice a large 32-bit bin count would overflow. The test
    // for bins above 0 keeps an empty histogram from counting -1 boundaries.
    const int64_t values = int64_t{bins} + (kind == GVS_HISTOGRAM_EXPLICIT_BREAKS && bins > 0 ? bins - 1 : 0);
    return kStatsHeader + 8 * values;
  }
  if (stored < kColormapHeader) return -1;
  const int32_t type = word(4), data_type = word(8), colors = word(12);
  // Only the two known data types have a value size, so any other type gives no length and is
  // reported like a missing header.
  if (colors < 0 || (data_type != GVS_COLORMAP_DATA_8BIT && data_type != GVS_COLORMAP_DATA_16BIT)) return -1;
  const int64_t per_colour = type == GVS_COLORMAP_RGBA ? 4 : 3;
  return kColormapHeader + int64_t{colors} * per_colour * (data_type == GVS_COLORMAP_DATA_16BIT ? 2 : 1);
}

int band_object(server_handle* s) {
  int32_t column = 0, band_id = 0;
  if (CH_read_long(s->channel, &column) != 0 || CH_read_long(s->channel, &band_id) != 0)
    return answer_status(s, GVB_NET_FAILURE);
  // The request code picks the worker, the layout used for the length and the error code; the rest
  // of the path is shared.
  const bool statistics = s->request_code == CH_CMD_RasterBandGetStats;
  unsigned char* data = nullptr;
  int32_t stored = 0;
  int status = statistics ? rasterband_get_stats(s, column, band_id, &data, &stored)
                          : rasterband_get_color_map(s, column, band_id, &data, &stored);
  int64_t length = 0;
  if (status == 0) {
    // A stored object shorter than its own content is never sent.
    length = content_length(data, stored, statistics);
    // The content's length is sent, not the stored one: if 200 bytes are stored for a content of
    // 196, the last 4 stay behind. Passing this test also means that length is no larger than the
    // 32-bit stored size, so the casts below are exact.
    if (length < 0 || stored < length) status = statistics ? RASTER_STATS_TOO_SHORT : RASTER_COLORMAP_TOO_SHORT;
  }
  answer_status(s, status);
  int result = status;
  if (status == 0 && (CH_write_long(s->channel, static_cast<int32_t>(length)) != 0 ||
                      CH_write_block(s->channel, data, static_cast<int32_t>(length)) != 0))
    result = GVB_NET_FAILURE;
  // Reached on each path after the worker call, including failures; data starts out null, which
  // free accepts.
  std::free(data);
  return result;
}

// Ties each request number to its handler and to a string that follows the order of the handler's
// reads. Where one handler has several numbers, it tells them apart by request_code, so a new
// number must be known there too.
constexpr request_entry kRequests[] = {
    {129, raster_column_alter, "c"},          // RasterColumnAlter
    {130, raster_column_create, "c"},          // RasterColumnCreate
    {131, raster_column_delete, "S S l"},      // RasterColumnDelete
    {132, raster_column_get, "l"},          // RasterColumnGetById
    {133, raster_column_get, "S S"},        // RasterColumnGetByName
    {134, raster_column_list, ""},           // RasterColumnGetList
    {135, raster_column_grant, "S S l l S"},  // RasterColumnGrantAccess
    {136, raster_column_revoke, "S S l S"},    // RasterColumnRevokeAccess
    {137, band_alter, "b A"},        // RasterBandAlter
    {138, band_create, "b B"},        // RasterBandCreate
    {139, ids_request, "l l"},        // RasterBandDelete
    {140, band_get, "l l"},        // RasterBandGetById
    {141, band_list, "l l"},        // RasterBandGetList
    {142, raster_create_request, "a"},          // RasterCreate
    {143, ids_request, "l l"},        // RasterDelete
    {144, raster_get, "l l"},        // RasterGetById
    {145, ids_request, "l l l"},      // RasterAddBand
    {146, ids_request, "l l l"},      // RasterDropBand
    {147, stream_next_raster_buffer_request, "#l"},         // StreamNextRasterBuffer
    {148, stream_set_raster_constraints_request, "#l R"},  // StreamSetRasterConstraints
    {149, stream_query_raster_tile_request, "#l l R"},    // StreamQueryRasterTile
    {209, band_object, "l l"},        // RasterBandGetStats
    {210, band_object, "l l"},        // RasterBandGetColorMap
};

}  // namespace

// The span only refers to the table. The table has static storage, so the span stays valid for the
// whole run of the program.
std::span<const request_entry> raster_requests() { return kRequests; }
