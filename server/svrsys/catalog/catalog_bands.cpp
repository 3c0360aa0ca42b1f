/*
 * Stores, reads and deletes rasters, raster bands, their tiles and their auxiliary objects (mask,
 * statistics, colour map) through ODBC, in tables named after the raster column's id. Each
 * operation formats its SQL with the table name, prepares it, binds values by address and records
 * a failure in the instance error, from which some statuses are then chosen. Tile work first
 * computes the grid of rows and columns of each pyramid level, then goes through it in small
 * committed steps. A tile is hidden by negating its band id, so hiding, restoring and deleting
 * differ in the sign they look for. The first/next scan and the list read each keep a statement
 * with the instance between calls.
 */
#include "svrsys/catalog/catalog_bands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "svrsys/catalog/catalog_call.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/db_catalog.h"
#include "svrsys/db_statement.h"
#include "svrsys/layer/layer_cli_stmt.h"
#include "system/gvs_debug.h"
#include "system/gvs_pixel.h"

namespace {

constexpr int kNullArgument = -65;
constexpr int kBadType = -66;
// Tiles covered, counted from the grid, before pyramid_set_visible commits.
constexpr int kPyramidCommitTiles = 200;
// Upper limit on the estimated tile bytes that one delete statement covers: 1024 * 1024.
constexpr int kBatchBytes = 1048576;
// This and kColormapBuffer are only first guesses for read_object, which fetches a longer object
// on a second try.
constexpr int kStatsBuffer = 4164;
constexpr int kColormapBuffer = 4116;

std::string name_of(void (*maker)(DB_STREAM*, int, char*), int column) {
  char name[256];
  maker(nullptr, column, name);
  return name;
}
std::string band_table(int c) { return name_of(db_make_band_table_name, c); }
std::string raster_table(int c) { return name_of(db_make_raster_table_name, c); }
std::string aux_table(int c) { return name_of(db_make_aux_table_name, c); }
std::string block_table(int c) { return name_of(db_make_block_table_name, c); }

// The result is cut at 2047 characters without any sign, so a statement text with its table names
// has to stay below that.
std::string format(const char* pattern, auto... values) {
  char text[2048];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

// Looks at the SQLSTATE text in the instance error, so catalog_store_error must have run for the
// failed statement first. The prefix "23" covers the whole class of integrity violations.
bool state_is(const char* prefix) {
  return std::strncmp(db_instance_xerr()->second_text, prefix, std::strlen(prefix)) == 0;
}

// Rounds down for negative values too, where C++ division rounds toward zero. With b = 128, a = -1
// gives -((1 + 127) / 128) = -1, the tile left of the origin, while plain division would give 0. b
// must be positive.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// For a of zero or more and a positive b: 257 pixels in blocks of 128 give (257 + 127) / 128 = 3
// tiles.
int ceil_div(int a, int b) { return (a + b - 1) / b; }

// The tile grid of a band.
struct TileGrid {
  // tile_x and tile_y are the level 0 tile that holds the band's top left pixel; pixel_x and
  // pixel_y are that pixel's offset inside the tile. All stay 0 when the grid starts at the band's
  // own corner.
  int tile_x = 0, tile_y = 0, pixel_x = 0, pixel_y = 0;
  // These defaults describe a band without a pyramid: the first level lies above the highest, and
  // loops over the levels do nothing.
  int first_level = 1, highest_level = 0;
  int batch = 1;
  // A reference and not a copy, so the band must outlive the grid.
  const RASTERBAND& band;

  explicit TileGrid(const RASTERBAND& b) : band(b) {
    const GV_ENVELOPE& e = b.extent;
    // True when the extent is valid and the block origin is not its top left corner, which is minx
    // and maxy because rows count downwards.
    bool aligned_elsewhere = e.minx <= e.maxx && e.miny <= e.maxy &&
                             (b.block_origin_x != e.minx || b.block_origin_y != e.maxy);
    // A band of one pixel across or down has no cell size: its grid starts at the origin.
    if (aligned_elsewhere && b.band_width > 1 && b.band_height > 1 && b.block_width > 0 && b.block_height > 0) {
      // The extent is divided by one less than the pixel count, as it reaches from the first pixel
      // to the last: 101 pixels over 1000 units give cells of 10. This is also why a width or
      // height of one is excluded above.
      double cell_w = (e.maxx - e.minx) / (b.band_width - 1), cell_h = (e.maxy - e.miny) / (b.band_height - 1);
      int px = static_cast<int>((e.minx - b.block_origin_x) / cell_w);
      int py = static_cast<int>((b.block_origin_y - e.maxy) / cell_h);
      // With blocks of 128, an offset of 300 pixels gives tile 2 and pixel 300 - 256 = 44. An
      // offset of -30 gives tile -1 and pixel -30 + 128 = 98. Rounding down keeps the pixel offset
      // between 0 and 127 in both cases.
      tile_x = floor_div(px, b.block_width);
      tile_y = floor_div(py, b.block_height);
      pixel_x = px - tile_x * b.block_width;
      pixel_y = py - tile_y * b.block_height;
    }
    // The highest level sits in the upper 16 bits of the flags. The unsigned cast keeps a set top
    // bit from being spread over the result.
    highest_level = static_cast<int>(static_cast<uint32_t>(b.band_flags) >> 16);
    // With this flag the pyramid has no level 1 and starts at 2; delete_tiles skips level 1 on the
    // same flag.
    first_level = (b.band_flags & 0x4000) ? 2 : 1;
    long long cells = static_cast<long long>(std::max(b.block_width, 1)) * std::max(b.block_height, 1);
    long long bits = (static_cast<uint32_t>(b.band_types) >> 16) / 8;
    // Pixel data rounded up to whole bytes, plus one bit for each cell. A block of 128 by 128 with
    // 8 bits per cell gives 16384 + 2048 = 18432 bytes, and so a batch of 1048576 / 18432 = 56
    // tiles.
    long long bytes = (cells * bits + 7) / 8 + (cells + 7) / 8;
    // At least one, since a batch of 0 would keep the column loop of delete_tiles from advancing.
    batch = static_cast<int>(std::max<long long>(1, kBatchBytes / std::max<long long>(bytes, 1)));
  }
  // Columns and rows (first, last) of a level.
  void level(int l, int* c0, int* c1, int* r0, int* r1) const {
    // A block size of zero counts as one, which keeps the divisions below defined.
    int bw = std::max(band.block_width, 1), bh = std::max(band.block_height, 1);
    // The offset inside the first tile is added because it pushes the band's far edge to the right
    // and down, possibly into one more tile.
    int w = band.band_width + pixel_x, h = band.band_height + pixel_y;
    // Only level 0 is numbered from the tile offset; the levels above start at 0.
    if (l == 0) {
      *c0 = tile_x, *c1 = tile_x + ceil_div(w, bw) - 1, *r0 = tile_y, *r1 = tile_y + ceil_div(h, bh) - 1;
      return;
    }
    // Each level halves the size, rounding up so that an odd last pixel is kept. A width of 1000
    // is 500 at level 1 and 250 at level 2, where blocks of 128 give columns 0 to 1.
    for (int i = 1; i <= l; ++i) w = (w + 1) / 2, h = (h + 1) / 2;
    *c0 = 0, *c1 = ceil_div(w, bw) - 1, *r0 = 0, *r1 = ceil_div(h, bh) - 1;
  }
  // Counts level 0 tiles, whatever number the first one has. With tiles_down it sets the
  // dimensions of the band's mask.
  int tiles_across() const { return ceil_div(band.band_width + pixel_x, std::max(band.block_width, 1)); }
  int tiles_down() const { return ceil_div(band.band_height + pixel_y, std::max(band.block_height, 1)); }
};

// A prepared statement with integer parameters bound to cells that the loops change.
struct Prepared {
  DbStatement statement;
  // The driver keeps the addresses of these cells from prepare() on and reads them at each
  // execute(). The object must therefore stay where it is, and the text may have at most three
  // parameters.
  SQLINTEGER values[3] = {0, 0, 0};
  int prepare(const std::string& text, int count) {
    if (int status = catalog_prepare(&statement.handle, text.c_str()); status != 0) return status;
    for (int i = 0; i < count; ++i)
      if (SQLBindParameter(statement.handle, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_LONG,
                           SQL_INTEGER, 0, 0, &values[i], 0, nullptr) != SQL_SUCCESS) {
        catalog_store_error(&statement.handle, SQL_ERROR);
        return GVB_DBMS_ERROR;
      }
    return 0;
  }
  int execute() {
    SQLRETURN rc = SQLExecute(statement.handle);
    // SQL_NO_DATA means that no row matched. It counts as success because a grid position need not
    // have a stored tile. Closing the cursor readies the statement for the next execution.
    if (rc == SQL_NO_DATA || SQL_SUCCEEDED(rc)) {
      SQLFreeStmt(statement.handle, SQL_CLOSE);
      return 0;
    }
    catalog_store_error(&statement.handle, rc);
    return GVB_DBMS_ERROR;
  }
};

// Flips the sign of the band id on the pyramid's tiles, row by row, with commits along the way. If
// it stops halfway, the committed rows stay flipped; a repeated call in the same direction no
// longer matches them and goes on with the rest.
int pyramid_set_visible(const RASTERBAND* band, bool hide) {
  TileGrid grid(*band);
  if (grid.first_level > grid.highest_level) return 0;
  Prepared p;
  int status = p.prepare(format("UPDATE %s SET    rasterband_id = -rasterband_id WHERE  rasterband_id  = ?       AND "
                                "rrd_factor = ?       AND row_nbr    = ?",
                                block_table(band->rastercolumn_id).c_str()),
                         3);
  int pending = 0;
  for (int l = grid.first_level; status == 0 && l <= grid.highest_level; ++l) {
    int c0, c1, r0, r1;
    grid.level(l, &c0, &c1, &r0, &r1);
    for (int row = r0; status == 0 && row <= r1; ++row) {
      // The id the tiles carry now, before the flip. For band 12, hiding looks for 12 and leaves
      // -12, and restoring looks for -12 and leaves 12.
      p.values[0] = hide ? band->rasterband_id : -band->rasterband_id;
      p.values[1] = l;
      p.values[2] = row;
      status = p.execute();
      // Adds the width of the grid row, not the number of rows updated. At a level 50 tiles wide,
      // the commit comes after every fourth row.
      pending += c1 - c0 + 1;
      if (status == 0 && pending >= kPyramidCommitTiles) {
        status = db_commit();
        pending = 0;
      }
    }
  }
  if (status == 0 && pending > 0) status = db_commit();
  if (status != 0) GVS_print_debug(stderr, "Error: S_pyramid_set_visible (%d)\n", status);
  return status;
}

// Deletes tiles of every level (or the pyramid's), a batch of columns per committed statement.
int delete_tiles(const RASTERBAND* band, int id, bool pyramid_only) {
  // Works on the id passed in and not on the band's own, so that a caller can pass the negated id
  // to delete hidden tiles. The band itself supplies only the grid, the flags and the table.
  TileGrid grid(*band);
  Prepared p;
  // Needs no lower column bound: statements run with a rising upper bound, and what lies below it
  // has been deleted already.
  int status = p.prepare(format("DELETE FROM %s WHERE  rasterband_id = %d        AND rrd_factor = ?        AND "
                                "row_nbr = ? AND col_nbr <= ?",
                                block_table(band->rastercolumn_id).c_str(), id),
                         3);
  for (int l = 0; status == 0 && l <= grid.highest_level; ++l) {
    // Level 0 is the band's full image and stays when only the pyramid goes. Level 1 is not stored
    // under the 0x4000 flag.
    if ((l == 0 && pyramid_only) || (l == 1 && (band->band_flags & 0x4000))) continue;
    int c0, c1, r0, r1;
    grid.level(l, &c0, &c1, &r0, &r1);
    for (int row = r0; status == 0 && row <= r1; ++row) {
      // Starts one before the first column, so that adding the batch gives the last column of the
      // first chunk. Columns 0 to 99 with a batch of 56 give the bounds 55 and 111; the last may
      // pass the grid's edge.
      int upper = c0 - 1;
      while (status == 0 && upper < c1) {
        upper += grid.batch;
        p.values[0] = l, p.values[1] = row, p.values[2] = upper;
        status = p.execute();
        // Each chunk is committed by itself, so a rollback by the caller later cannot bring back
        // chunks already deleted.
        if (status == 0) status = db_commit();
      }
    }
  }
  if (status != 0) GVS_print_debug(stderr, "Error: S_delete_tiles (%d)\n", status);
  return status;
}

void now_seconds(SQLINTEGER* out) { *out = static_cast<SQLINTEGER>(std::time(nullptr)); }

// Band row columns in the order of the band select.
struct BandRow {
  // The arrays follow the struct's own grouping, not the order of the select; bind() maps one to
  // the other.
  SQLINTEGER ints[10] = {0};  // id, sequence, raster, flags, cdate, mdate, width, height, block w, block h
  SQLINTEGER types = 0;
  double doubles[6] = {0};    // eminx, eminy, emaxx, emaxy, origin x, origin y
  char name[66] = {0};
  SQLLEN name_ind = 0;
  // Binds in the exact column order of kBandSelect, and both must change together. After a first
  // failure rc stays set and the remaining binds are skipped. Only the name has an indicator, so a
  // NULL in a numeric column makes the fetch fail.
  SQLRETURN bind(SQLHSTMT s) {
    SQLRETURN rc = SQL_SUCCESS;
    SQLUSMALLINT n = 1;
    auto integer = [&](SQLINTEGER* v) {
      if (rc == SQL_SUCCESS) rc = SQLBindCol(s, n, SQL_C_LONG, v, 0, nullptr);
      ++n;
    };
    auto real = [&](double* v) {
      if (rc == SQL_SUCCESS) rc = SQLBindCol(s, n, SQL_C_DOUBLE, v, 0, nullptr);
      ++n;
    };
    // rasterband_id, sequence_nbr, raster_id, band_flags, eminx, eminy, emaxx, emaxy, cdate, mdate,
    // band_width, band_height, block_width, block_height, block_origin_x, block_origin_y, band_types, name
    for (int i = 0; i < 4; ++i) integer(&ints[i]);
    for (int i = 0; i < 4; ++i) real(&doubles[i]);
    for (int i = 4; i < 10; ++i) integer(&ints[i]);
    real(&doubles[4]);
    real(&doubles[5]);
    integer(&types);
    if (rc == SQL_SUCCESS) rc = SQLBindCol(s, n, SQL_C_CHAR, name, sizeof name, &name_ind);
    return rc;
  }
  // False when the stored name does not fit the band's (DB_CATALOG_TEXT_TOO_LONG).
  bool copy_to(RASTERBAND* b, int column) const {
    b->rasterband_id = ints[0], b->band_number = ints[1], b->raster_id = ints[2], b->band_flags = ints[3];
    b->creation_date = ints[4], b->last_modified = ints[5], b->band_width = ints[6], b->band_height = ints[7];
    b->block_width = ints[8], b->block_height = ints[9], b->band_types = types;
    b->extent.minx = doubles[0], b->extent.miny = doubles[1], b->extent.maxx = doubles[2], b->extent.maxy = doubles[3];
    b->block_origin_x = doubles[4], b->block_origin_y = doubles[5];
    // Statistics and colour map are not part of the band row. The pointers are overwritten and not
    // freed, so a band that still owns such objects must release them before it is passed in.
    b->stats = nullptr;
    b->colormap = nullptr;
    b->rastercolumn_id = column;
    return catalog_copy_text(b->band_name, sizeof b->band_name, name, name_ind);
  }
};

// Stops before FROM, as each reader appends its own table and condition.
constexpr const char* kBandSelect =
    "SELECT rasterband_id, sequence_nbr, raster_id, band_flags, eminx, eminy, emaxx, emaxy, cdate, mdate, band_width, "
    "band_height, block_width, block_height, block_origin_x, block_origin_y, band_types, name";

// State of the scan made by DB_rasterband_first and DB_rasterband_next. The statement writes into
// the row beside it, so the two must live and stay in place together.
struct BandList {
  SQLHSTMT statement = nullptr;
  BandRow row;
  ~BandList() { db_free_stmt(&statement); }
};

// The band list of a raster or a column, kept prepared between reads: the text names the
// column's band table, and the raster id is its parameter.
struct BandRead {
  SQLHSTMT statement = nullptr;
  std::string text;
  // Bound by address: setting it before an execution selects another raster without preparing
  // again.
  SQLINTEGER raster_id = 0;
  BandRow row;
  ~BandRead() { db_free_stmt(&statement); }
  void drop() {
    db_free_stmt(&statement);
    text.clear();
  }
  // Prepared for this text with its parameter and columns bound: 0, or the prepare's status.
  int prepare(const std::string& wanted, bool by_raster) {
    // Equal text also means equal use of the parameter, since the text for one raster contains a
    // condition that the text for the whole column lacks.
    if (statement && text == wanted) return 0;
    drop();
    if (int status = catalog_prepare(&statement, wanted.c_str()); status != 0) return status;
    SQLRETURN rc = by_raster ? SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0,
                                                &raster_id, 0, nullptr)
                             : SQL_SUCCESS;
    if (rc == SQL_SUCCESS) rc = row.bind(statement);
    if (rc != SQL_SUCCESS) {
      catalog_store_error(&statement, SQL_ERROR);
      drop();
      return GVB_DBMS_ERROR;
    }
    // Set only after all binds succeeded, so a statement bound in part is never taken for a ready
    // one.
    text = wanted;
    return 0;
  }
};

// One unsigned integer of a one-row select; NULL gives 0.
int read_number(const std::string& text, int64_t* out) {
  *out = 0;
  DbStatement statement;
  if (int status = catalog_prepare(&statement.handle, text.c_str()); status != 0) return status;
  // Fetched as a double, which holds whole numbers exactly up to 2 to the power of 53, and so the
  // full range of a 32-bit unsigned id.
  double value = 0;
  SQLLEN ind = 0;
  if (SQLBindCol(statement.handle, 1, SQL_C_DOUBLE, &value, 0, &ind) != SQL_SUCCESS) {
    catalog_store_error(&statement.handle, SQL_ERROR);
    return GVB_DBMS_ERROR;
  }
  int fetched = 0;
  int status = db_execute_fetch(&statement.handle, 1, 1, &fetched);
  // No row gives 0 and success, the same as a NULL.
  if (status == DB_END_OF_DATA) return 0;
  if (status != 0) return status;
  *out = ind == SQL_NULL_DATA ? 0 : static_cast<int64_t>(value);
  return 0;
}

// Stores an auxiliary object: the row updated when it exists, else inserted.
int store_object(int column, int band_id, int type, const unsigned char* data, int32_t length) {
  // Does not commit; callers do so once the object is stored. The count decides between update and
  // insert, as each (band, type) pair is meant to have one row.
  std::string aux = aux_table(column);
  int64_t exists = 0;
  if (int status = read_number(format("SELECT COUNT(*) FROM %s WHERE rasterband_id = %d AND type = %d", aux.c_str(),
                                      band_id, type),
                               &exists);
      status != 0)
    return status;
  std::string text = exists ? format("UPDATE %s SET object = ? WHERE rasterband_id = %d AND type = %d", aux.c_str(),
                                     band_id, type)
                            : format("INSERT INTO %s (rasterband_id, type, object) VALUES (?, %d, ?)", aux.c_str(), type);
  DbStatement statement;
  if (int status = catalog_prepare(&statement.handle, text.c_str()); status != 0) return status;
  SQLINTEGER id = band_id;
  SQLLEN object_length = length;
  // The insert has the id as parameter 1 and the object as 2. The update has its id in the text,
  // so the object is parameter 1.
  SQLUSMALLINT n = 1;
  SQLRETURN rc = SQL_SUCCESS;
  if (!exists) rc = SQLBindParameter(statement.handle, n++, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement.handle, n, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY,
                          static_cast<SQLULEN>(length), 0, const_cast<unsigned char*>(data), length, &object_length);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  if (!SQL_SUCCEEDED(rc)) {
    catalog_store_error(&statement.handle, rc);
    // Among other causes, another session may have inserted the same object after the count was
    // taken.
    return state_is("23") ? DB_RASTERBAND_EXISTS : GVB_DBMS_ERROR;
  }
  return 0;
}

// Reads an auxiliary object into a buffer of `initial` bytes, growing it once to the stored
// length when the object is longer. -4 when there is none. A NULL object (its table's owner may
// store one) reads as an empty object, which every reader refuses with its own status.
int read_object(int column, int band_id, int type, int initial, std::vector<unsigned char>* out) {
  std::string text = format("SELECT object FROM %s WHERE rasterband_id = %d AND type = %d",
                            aux_table(column).c_str(), band_id, type);
  DbStatement statement;
  if (int status = catalog_prepare(&statement.handle, text.c_str()); status != 0) return status;
  out->assign(static_cast<size_t>(initial), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SQLLEN ind = 0;
    // Bound again on each pass, because growing the vector can move its storage and leave the old
    // address invalid.
    SQLRETURN rc = SQLBindCol(statement.handle, 1, SQL_C_BINARY, out->data(), static_cast<SQLLEN>(out->size()), &ind);
    if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
    if (SQL_SUCCEEDED(rc)) rc = SQLFetch(statement.handle);
    if (rc == SQL_NO_DATA) return DB_CATALOG_END;
    if (rc == SQL_SUCCESS) {
      // A negative indicator is a NULL object and leaves the vector empty. Otherwise the vector
      // shrinks from the buffer size to the bytes actually stored.
      const SQLLEN kept = ind < 0 ? 0 : std::min<SQLLEN>(ind, static_cast<SQLLEN>(out->size()));
      out->resize(static_cast<size_t>(kept));
      SQLFreeStmt(statement.handle, SQL_CLOSE);
      return 0;
    }
    if (rc == SQL_SUCCESS_WITH_INFO && attempt == 0) {
      // Longer than the buffer: the fetch gives the object's length, and the length word in
      // its first four bytes must say the same (a damaged word sizes nothing).
      SQLFreeStmt(statement.handle, SQL_CLOSE);
      const SQLLEN stored = GVS_rasterband_get_serialized_length(out->data());
      // A 5000 byte object against a 4164 byte buffer passes when the length word also says 5000.
      // An unknown total length is reported as a negative number and is refused here too.
      if (ind <= static_cast<SQLLEN>(out->size()) || stored != ind) {
        GVS_print_debug(stderr, "read_object: length word %ld, object of %ld bytes\n", static_cast<long>(stored),
                        static_cast<long>(ind));
        return GVB_INVALID_PARAM_VALUE;
      }
      try {  // a stored object may be as long as its table's owner made it
        out->assign(static_cast<size_t>(ind), 0);
      } catch (const std::bad_alloc&) {
        return GVB_SERVER_NO_MEMORY;
      }
      // The second pass fetches the whole object into the grown buffer. If it is cut once more,
      // because the object grew meanwhile, the read fails and does not grow again.
      continue;
    }
    catalog_store_error(&statement.handle, rc == SQL_SUCCESS_WITH_INFO ? SQL_ERROR : rc);
    return GVB_DBMS_ERROR;
  }
  return GVB_DBMS_ERROR;
}

// A delete that finds nothing is no error. The caller ends the transaction, which lets several
// deletes succeed or be undone together.
int run_uncommitted(const std::string& text) {
  int status = db_execute_ddlsql(text.c_str(), 1, 2);
  return status == DB_NO_DATA ? 0 : status;
}

// Binds a band row's values in the order both the insert and the update list them (the leading
// integers, the extent, the date `dates` times, the name, sizes and types, the block origin)
// and executes the statement.
SQLRETURN bind_and_execute_band(SQLHSTMT statement, const RASTERBAND* b, SQLINTEGER* ints, int int_count,
                                SQLINTEGER now, int dates) {
  // The values are bound by address, and the statement is executed before these locals go out of
  // scope. The execution therefore has to stay inside this function.
  double extent[4] = {b->extent.minx, b->extent.miny, b->extent.maxx, b->extent.maxy};
  SQLINTEGER tail[5] = {b->band_width, b->band_height, b->band_types, b->block_width, b->block_height};
  double origin[2] = {b->block_origin_x, b->block_origin_y};
  // An empty name is stored as NULL.
  SQLLEN name_ind = b->band_name[0] ? SQL_NTS : SQL_NULL_DATA;
  SQLRETURN rc = SQL_SUCCESS;
  SQLUSMALLINT n = 1;
  auto integer = [&](SQLINTEGER* v) {
    if (rc == SQL_SUCCESS) rc = SQLBindParameter(statement, n, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, v, 0, nullptr);
    ++n;
  };
  auto real = [&](double* v) {
    if (rc == SQL_SUCCESS) rc = SQLBindParameter(statement, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, v, 0, nullptr);
    ++n;
  };
  for (int i = 0; i < int_count; ++i) integer(&ints[i]);
  for (auto& v : extent) real(&v);
  // The insert passes 2, for creation and modification date; the update passes 1, so the creation
  // date keeps its value.
  for (int i = 0; i < dates; ++i) integer(&now);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 64, 0, const_cast<char*>(b->band_name), 0,
                          &name_ind);
  ++n;
  for (auto& v : tail) integer(&v);
  for (auto& v : origin) real(&v);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement);
  return rc;
}

}  // namespace

extern "C" {

// Adds the band row and commits it. Tiles and auxiliary objects are stored by other calls.
int DB_rasterband_def_insert(DB_INSTANCE*, const RASTERBAND* b) {
  db_clear_instance_xerr();
  std::string text = format("INSERT INTO %s   (rasterband_id, sequence_nbr, raster_id, band_flags,   eminx, eminy, "
                            "emaxx, emaxy,   cdate, mdate, name, band_width,   band_height, band_types, block_width, "
                            "block_height,   block_origin_x, block_origin_y) VALUES   (?, ?, ?, ?,   ?, ?, ?, ?,   ?, "
                            "?, ?, ?,   ?, ?, ?, ?,   ?, ?)",
                            band_table(b->rastercolumn_id).c_str());
  DbStatement statement;
  if (int status = catalog_prepare(&statement.handle, text.c_str()); status != 0) return status;
  SQLINTEGER now = 0;
  now_seconds(&now);
  // The id leads the list here, while the update has it in its WHERE clause and binds only the
  // other three.
  SQLINTEGER ints[4] = {b->rasterband_id, b->band_number, b->raster_id, b->band_flags};
  SQLRETURN rc = bind_and_execute_band(statement.handle, b, ints, 4, now, 2);
  if (!SQL_SUCCEEDED(rc)) {
    catalog_store_error(&statement.handle, rc);
    return state_is("23") ? DB_RASTERBAND_EXISTS : GVB_DBMS_ERROR;
  }
  return db_commit();
}

// Rewrites the whole row apart from its id and creation date, so the caller needs a fully filled
// band and not just the changed fields.
int DB_rasterband_def_update(DB_INSTANCE*, const RASTERBAND* b) {
  db_clear_instance_xerr();
  std::string text = format("UPDATE %s SET sequence_nbr = ?, raster_id = ?, band_flags = ?,    eminx = ?, eminy = ?, "
                            "emaxx = ?, emaxy = ?,    mdate = ?, name = ?, band_width = ?, band_height = ?,    "
                            "band_types = ?, block_width = ?, block_height = ?,    block_origin_x = ?, block_origin_y "
                            "= ? WHERE rasterband_id = %ld",
                            band_table(b->rastercolumn_id).c_str(), static_cast<long>(b->rasterband_id));
  DbStatement statement;
  if (int status = catalog_prepare(&statement.handle, text.c_str()); status != 0) return status;
  SQLINTEGER now = 0;
  now_seconds(&now);
  SQLINTEGER ints[3] = {b->band_number, b->raster_id, b->band_flags};
  SQLRETURN rc = bind_and_execute_band(statement.handle, b, ints, 3, now, 1);
  // An update that finds no such band is not reported: it commits and returns as a success would.
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    catalog_store_error(&statement.handle, rc);
    // The update leaves the band id alone, so an integrity violation is reported as a sequence
    // number already in use.
    return state_is("23") ? DB_RASTERBAND_SEQUENCE_TAKEN : GVB_DBMS_ERROR;
  }
  return db_commit();
}

// Deletes the tiles first, in commits of their own, then the auxiliary objects and the band row in
// one transaction. If a step fails the band row is still there, so the call can be repeated to
// finish the work.
int DB_rasterband_def_delete(DB_INSTANCE*, const RASTERBAND* b) {
  db_clear_instance_xerr();
  int status = delete_tiles(b, b->rasterband_id, false);
  if (status != 0) {
    db_rollback();
    return status;
  }
  status = run_uncommitted(format("DELETE FROM %s WHERE rasterband_id = %d", aux_table(b->rastercolumn_id).c_str(),
                                  b->rasterband_id));
  if (status == 0)
    status = run_uncommitted(format("DELETE FROM %s WHERE rasterband_id = %d", band_table(b->rastercolumn_id).c_str(),
                                    b->rasterband_id));
  if (status != 0) {
    GVS_print_debug(stderr, "Error: DB_rasterband_def_delete (%d)\n", status);
    db_rollback();
    return GVB_DBMS_ERROR;
  }
  return db_commit();
}

// The stream is optional for error reporting: when given, it receives a copy of the instance error
// after a failed prepare or fetch. A missing band has a status of its own and copies nothing.
int DB_rasterband_get_info_by_id(DB_INSTANCE*, DB_STREAM* stream, int column, int band_id, RASTERBAND* band) {
  db_clear_instance_xerr();
  DB_stream_clear_xerr(stream);
  band->rastercolumn_id = column;
  std::string text = format("%s FROM %s WHERE rasterband_id = %d", kBandSelect, band_table(column).c_str(), band_id);
  DbStatement statement;
  if (int status = catalog_prepare(&statement.handle, text.c_str()); status != 0) {
    if (stream) db_stream_copy_instance_xerr(stream);
    return status;
  }
  BandRow row;
  SQLRETURN rc = row.bind(statement.handle);
  int fetched = 0;
  int status = rc == SQL_SUCCESS ? db_execute_fetch(&statement.handle, 1, 1, &fetched) : GVB_DBMS_ERROR;
  if (status == DB_END_OF_DATA) return DB_RASTERBAND_NOEXIST;
  if (status != 0) {
    if (stream) db_stream_copy_instance_xerr(stream);
    return status;
  }
  return row.copy_to(band, column) ? 0 : DB_CATALOG_TEXT_TOO_LONG;
}

// Opens the scan and returns its first band through DB_rasterband_next. An instance has one such
// scan, so a new call ends one still under way. A raster_id of 0 reads all bands of the column.
int DB_rasterband_first(DB_INSTANCE* instance, int column, int raster_id, RASTERBAND* band) {
  db_clear_instance_xerr();
  auto* list = catalog_scan<BandList>(instance, kCatalogBandList);
  if (!list) return DB_CATALOG_NO_MEMORY;
  db_free_stmt(&list->statement);
  std::string text = raster_id ? format("%s FROM %s WHERE raster_id = %d ORDER BY rasterband_id", kBandSelect,
                                        band_table(column).c_str(), raster_id)
                               : format("%s FROM %s ORDER BY rasterband_id", kBandSelect, band_table(column).c_str());
  if (int status = catalog_prepare(&list->statement, text.c_str()); status != 0) return status;
  SQLRETURN rc = list->row.bind(list->statement);
  if (rc == SQL_SUCCESS) rc = SQLExecute(list->statement);
  if (!SQL_SUCCEEDED(rc)) {
    catalog_store_error(&list->statement, rc);
    db_free_stmt(&list->statement);
    return GVB_DBMS_ERROR;
  }
  return DB_rasterband_next(instance, column, band);
}

// Needs an open scan from DB_rasterband_first. The statement is freed at the end and on each
// failure, after which another call returns DB_CATALOG_NO_SCAN. The column is only copied into the
// band; the scan's table was fixed when it was opened.
int DB_rasterband_next(DB_INSTANCE* instance, int column, RASTERBAND* band) {
  auto* list = catalog_scan<BandList>(instance, kCatalogBandList);
  if (!list || !list->statement) return DB_CATALOG_NO_SCAN;
  SQLRETURN rc = SQLFetch(list->statement);
  if (rc == SQL_NO_DATA) {
    db_free_stmt(&list->statement);
    return DB_CATALOG_END;
  }
  if (!SQL_SUCCEEDED(rc)) {
    catalog_store_error(&list->statement, rc);
    db_free_stmt(&list->statement);
    return GVB_DBMS_ERROR;
  }
  if (!list->row.copy_to(band, column)) {
    db_free_stmt(&list->statement);
    return DB_CATALOG_TEXT_TOO_LONG;
  }
  return 0;
}

// Returns the bands as one array from calloc, which the caller releases with free(). When there
// are none the result is 0 with a null list and a count of 0.
int DB_rasterband_list(DB_INSTANCE* instance, const rastercolumn* column, int raster_id, RASTERBAND** list,
                       int32_t* count) {
  *list = nullptr;
  *count = 0;
  if (!column) return kNullArgument;
  db_clear_instance_xerr();
  auto* read = catalog_scan<BandRead>(instance, kCatalogBandRead);
  if (!read) return DB_CATALOG_NO_MEMORY;
  const int id = column->column.rastercolumn_id;
  char table[256];
  db_make_band_table_name_of(column, table);
  const bool by_raster = raster_id != 0;
  const std::string text = format(by_raster ? "%s FROM %s WHERE raster_id = ? ORDER BY rasterband_id"
                                            : "%s FROM %s ORDER BY rasterband_id",
                                  kBandSelect, table);
  // A kept statement that no longer runs (its table dropped and made again) is prepared anew
  // once, so that a failure reads as a fresh statement's would.
  SQLRETURN rc = SQL_ERROR;
  for (int attempt = 0; attempt < 2 && !SQL_SUCCEEDED(rc); ++attempt) {
    // Dropping clears the kept text, without which prepare() would take the failing statement as
    // ready and return at once.
    if (attempt > 0) read->drop();
    if (int status = read->prepare(text, by_raster); status != 0) return status;
    read->raster_id = raster_id;
    rc = SQLExecute(read->statement);
  }
  if (!SQL_SUCCEEDED(rc)) {
    catalog_store_error(&read->statement, rc);
    read->drop();
    return GVB_DBMS_ERROR;
  }
  // Gathered in a vector because the number of rows is known only after the last fetch.
  std::vector<RASTERBAND> bands;
  while ((rc = SQLFetch(read->statement)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    RASTERBAND band{};
    if (!read->row.copy_to(&band, id)) {
      SQLFreeStmt(read->statement, SQL_CLOSE);
      return DB_CATALOG_TEXT_TOO_LONG;
    }
    bands.push_back(band);
  }
  if (rc != SQL_NO_DATA) {
    catalog_store_error(&read->statement, rc);
    read->drop();
    return GVB_DBMS_ERROR;
  }
  // Closes the cursor but keeps the statement prepared and bound, so the next read with the same
  // text can execute it directly.
  SQLFreeStmt(read->statement, SQL_CLOSE);
  if (bands.empty()) return 0;
  auto* out = static_cast<RASTERBAND*>(std::calloc(bands.size(), sizeof(RASTERBAND)));
  if (!out) return GVB_SERVER_NO_MEMORY;
  std::copy(bands.begin(), bands.end(), out);
  *list = out;
  *count = static_cast<int32_t>(bands.size());
  return 0;
}

// An empty table gives 0, as the maximum is then NULL and read_number turns that into 0.
int DB_rasterband_get_max_id(DB_INSTANCE*, int column, uint32_t* id) {
  db_clear_instance_xerr();
  int64_t value = 0;
  int status = read_number(format("SELECT MAX(rasterband_id) FROM %s", band_table(column).c_str()), &value);
  *id = static_cast<uint32_t>(value);
  return status;
}

// A raster_id above 0 counts that raster's bands; otherwise all bands of the column are counted.
int DB_rasterband_get_count(DB_INSTANCE*, int column, int raster_id, int32_t* count) {
  db_clear_instance_xerr();
  int64_t value = 0;
  std::string text = raster_id > 0 ? format("SELECT count(rasterband_id) FROM %s WHERE raster_id = %d",
                                            band_table(column).c_str(), raster_id)
                                   : format("SELECT count(rasterband_id) FROM %s", band_table(column).c_str());
  int status = read_number(text, &value);
  *count = static_cast<int32_t>(value);
  return status;
}

// Saving hides the pyramid under the negated id and restoring makes it visible again; no tile data
// is copied.
int DB_rasterband_save_pyramid(DB_INSTANCE*, const RASTERBAND* band) { return pyramid_set_visible(band, true); }
int DB_rasterband_restore_pyramid(DB_INSTANCE*, const RASTERBAND* band) { return pyramid_set_visible(band, false); }

// Deletes either the visible pyramid or the hidden one, chosen by the sign of the id. Level 0 is
// kept in both cases.
int DB_rasterband_delete_pyramid(DB_INSTANCE*, const RASTERBAND* band, int visible) {
  TileGrid grid(*band);
  if (grid.first_level > grid.highest_level) return 0;
  return delete_tiles(band, visible ? band->rasterband_id : -band->rasterband_id, true);
}

// Handles level 0 tiles in rect, given as first column, first row, last column, last row, all
// inclusive. With kept and hidden set it drops the hidden tiles; with neither it drops the visible
// ones; with kept alone it drops the visible ones and brings the hidden ones back; with hidden
// alone there is nothing to do.
int DB_rasterband_delete_tiles(DB_INSTANCE*, const RASTERBAND* band, const int32_t* rect, int kept, int hidden) {
  if (!band || !rect) return kNullArgument;
  if (!kept && hidden) return 0;
  TileGrid grid(*band);
  int c0 = rect[0], r0 = rect[1], c1 = rect[2], r1 = rect[3];
  bool delete_hidden = kept && hidden;
  std::string block = block_table(band->rastercolumn_id);
  std::string text =
      delete_hidden
          ? format("DELETE FROM %s WHERE  rasterband_id = -%d       AND rrd_factor = 0       AND row_nbr = ?       AND "
                   "col_nbr >= %d       AND col_nbr <= ?",
                   block.c_str(), band->rasterband_id, c0)
          : format("DELETE FROM %s WHERE  rasterband_id = %d       AND rrd_factor = 0       AND row_nbr = ?       AND "
                   "col_nbr >= %d        AND col_nbr <= ?",
                   block.c_str(), band->rasterband_id, c0);
  Prepared p;
  int status = p.prepare(text, 2);
  if (!kept || hidden) {  // in chunks, each committed
    for (int row = r0; status == 0 && row <= r1; ++row) {
      // The bound is capped at the rectangle's edge. Columns 10 to 80 with a batch of 56 give the
      // bounds 65 and 80, and the break then ends the row.
      for (int upper = std::min(c0 + grid.batch - 1, c1); status == 0; upper = std::min(upper + grid.batch, c1)) {
        p.values[0] = row, p.values[1] = upper;
        status = p.execute();
        if (status == 0) status = db_commit();
        if (upper >= c1) break;
      }
    }
  } else {  // one by one, then the hidden tiles come back
    int pending = 0;
    for (int row = r0; status == 0 && row <= r1; ++row)
      for (int col = c0; status == 0 && col <= c1; ++col) {
        p.values[0] = row, p.values[1] = col;
        status = p.execute();
        // Commits after a batch of statements, each of which advances the upper bound by one
        // column.
        if (status == 0 && ++pending >= grid.batch) status = db_commit(), pending = 0;
      }
    if (status == 0 && pending > 0) status = db_commit();
    if (status == 0) {
      // Comes after the deletes, as otherwise a hidden tile would take the id of a visible one
      // still stored at the same row and column.
      status = db_odbc_execute_ddlsql(
          format("UPDATE %s SET    rasterband_id = %d WHERE  rasterband_id = -%d        AND rrd_factor = 0        AND "
                 "row_nbr >= %d AND row_nbr <= %d        AND col_nbr >= %d AND col_nbr <= %d",
                 block.c_str(), band->rasterband_id, band->rasterband_id, r0, r1, c0, c1)
              .c_str(),
          1, 1);
      if (status == DB_NO_DATA) status = 0;
    }
  }
  if (status != 0) GVS_print_debug(stderr, "Error: DB_rasterband_delete_tiles (%d)\n", status);
  return status;
}

// A null mask removes the stored one; any other mask is serialized and replaces it.
int DB_rasterband_set_bitmap_mask(DB_INSTANCE*, const RASTERBAND* band, const raster_bitmap* mask) {
  db_clear_instance_xerr();
  int status = 0;
  if (!mask) {
    status = db_execute_ddlsql(format("DELETE FROM %s WHERE rasterband_id = %d AND type = %d",
                                      aux_table(band->rastercolumn_id).c_str(), band->rasterband_id, DB_AUX_MASK)
                                   .c_str(),
                               1, 1);
    return status == DB_NO_DATA ? 0 : status;
  }
  unsigned char* data = nullptr;
  int length = 0;
  status = GVS_raster_bitmap_serialize(mask, &data, &length);
  if (status != 0) return status == -999 ? GVB_SERVER_NO_MEMORY : status;
  status = store_object(band->rastercolumn_id, band->rasterband_id, DB_AUX_MASK, data, length);
  // The serialized buffer belongs to this function and is released whether or not the store
  // succeeded.
  std::free(data);
  if (status == 0) status = db_commit();
  if (status != 0) GVS_print_debug(stderr, "Error: DB_rasterband_set_bitmap_mask (%d)\n", status);
  return status;
}

// Returns 0 with a null mask when the band has none, so callers must test the pointer as well as
// the status. The grid dimensions are filled in either way.
int DB_rasterband_get_bitmap_mask(DB_INSTANCE*, const RASTERBAND* band, raster_bitmap** mask, int32_t* across,
                                  int32_t* down) {
  db_clear_instance_xerr();
  *mask = nullptr;
  TileGrid grid(*band);
  *across = grid.tiles_across();
  *down = grid.tiles_down();
  // The length follows from the grid, so it serves both as the first buffer size and as the limit
  // for what is stored.
  int size = GVS_raster_bitmap_get_serialized_length(*across, *down);
  if (size <= 0) return DB_RASTER_BAD_MASK;
  std::vector<unsigned char> object;
  int status = read_object(band->rastercolumn_id, band->rasterband_id, DB_AUX_MASK, size, &object);
  if (status == DB_CATALOG_END) return 0;
  // A stored mask longer than the grid needs does not fit this band.
  if (status == 0 && static_cast<int>(object.size()) > size) status = GVB_DBMS_ERROR;
  if (status == 0) {
    *mask = GVS_raster_bitmap_deserialize(object.data(), static_cast<int>(object.size()), *across, *down);
    if (!*mask) status = DB_RASTER_BAD_MASK;
  }
  if (status != 0) GVS_print_debug(stderr, "Error: DB_rasterband_get_bitmap_mask (%d)\n", status);
  return status;
}

// Serializes the band's statistics and stores them through DB_rasterband_set_serialized_object,
// which also handles the commit flag.
int DB_rasterband_set_stats(DB_INSTANCE* instance, const RASTERBAND* band, int commit) {
  db_clear_instance_xerr();
  unsigned char* data = nullptr;
  int32_t length = 0;
  int status = GVS_rasterband_stats_serialize(band->stats, &data, &length);
  if (status != 0) return status == -999 ? GVB_SERVER_NO_MEMORY : status;
  status = DB_rasterband_set_serialized_object(instance, band->rastercolumn_id, band->rasterband_id, DB_AUX_STATS,
                                               data, length, commit);
  std::free(data);
  return status;
}

// Hands out a malloc copy that the caller frees. A NULL object gives length 0 with a pointer that
// is not null, while a missing one gives DB_CATALOG_END and a null pointer.
int DB_rasterband_get_serialized_object(DB_INSTANCE*, int column, int band_id, int type, unsigned char** data,
                                        int32_t* length) {
  db_clear_instance_xerr();
  // Masks are turned away here: they depend on the band's grid and have their own pair of
  // functions.
  if (type != DB_AUX_STATS && type != DB_AUX_COLORMAP) return kBadType;
  if (!data || !length) return kNullArgument;
  *data = nullptr;
  *length = 0;
  std::vector<unsigned char> object;
  int status = read_object(column, band_id, type, type == DB_AUX_STATS ? kStatsBuffer : kColormapBuffer, &object);
  if (status == DB_CATALOG_END) return status;
  if (status != 0) {
    GVS_print_debug(stderr, "Error: DB_rasterband_get_serialized_object (%d)\n", status);
    return status;
  }
  *data = static_cast<unsigned char*>(std::malloc(object.empty() ? 1 : object.size()));
  if (!*data) return GVB_SERVER_NO_MEMORY;
  if (!object.empty()) std::memcpy(*data, object.data(), object.size());  // an empty list has no data to copy
  *length = static_cast<int32_t>(object.size());
  return 0;
}

int DB_rasterband_set_serialized_object(DB_INSTANCE*, int column, int band_id, int type, const unsigned char* data,
                                        int32_t length, int commit) {
  db_clear_instance_xerr();
  if (type != DB_AUX_STATS && type != DB_AUX_COLORMAP) return kBadType;
  int status = store_object(column, band_id, type, data, length);
  // With commit at 0 the change stays in the caller's transaction, to be committed along with
  // other work.
  if (status == 0 && commit) status = db_commit();
  if (status != 0) GVS_print_debug(stderr, "Error: DB_rasterband_set_serialized_object (%d)\n", status);
  return status;
}

int DB_raster_def_insert(DB_INSTANCE*, const RASTER* raster) {
  db_clear_instance_xerr();
  std::string text = format("INSERT INTO %s (raster_id, description) VALUES (?, ?)",
                            raster_table(raster->rastercolumn_id).c_str());
  DbStatement statement;
  if (int status = catalog_prepare(&statement.handle, text.c_str()); status != 0) return status;
  SQLINTEGER id = raster->raster_id;
  // An empty description is stored as NULL, and DB_raster_get_info_by_id reads a NULL back as an
  // empty string.
  SQLLEN ind = raster->description[0] ? SQL_NTS : SQL_NULL_DATA;
  SQLRETURN rc = SQLBindParameter(statement.handle, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  if (rc == SQL_SUCCESS)
    rc = SQLBindParameter(statement.handle, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 64, 0,
                          const_cast<char*>(raster->description), 0, &ind);
  if (rc == SQL_SUCCESS) rc = SQLExecute(statement.handle);
  if (!SQL_SUCCEEDED(rc)) {
    catalog_store_error(&statement.handle, rc);
    int status = state_is("23") ? DB_RASTER_EXISTS : GVB_DBMS_ERROR;
    GVS_print_debug(stderr, "DB_raster_def_insert error (%d)\n", status);
    return status;
  }
  return db_commit();
}

// Removes a raster with all its bands. Tiles go first, in commits of their own; the auxiliary
// objects, band rows and raster row then go in one transaction, so a failure there leaves all
// three as they were.
int DB_raster_def_delete(DB_INSTANCE* instance, int column, int raster_id) {
  db_clear_instance_xerr();
  int32_t count = 0;
  if (int status = DB_rasterband_get_count(instance, column, raster_id, &count); status != 0) return status;
  std::vector<RASTERBAND> bands;
  if (count > 0) {
    RASTERBAND band{};
    int status = DB_rasterband_first(instance, column, raster_id, &band);
    // The whole list is read before any tile is deleted, because delete_tiles commits as it goes
    // and a commit may close the scan's cursor.
    for (; status == 0; status = DB_rasterband_next(instance, column, &band)) bands.push_back(band);
    // DB_CATALOG_END is how a complete scan ends; any other status means that the list may be
    // short.
    if (status != DB_CATALOG_END) return status;
  }
  for (const RASTERBAND& band : bands) {
    if (int status = delete_tiles(&band, band.rasterband_id, false); status != 0) {
      db_rollback();
      return status;
    }
  }
  // The bands' auxiliary objects go with them, so that a band that later takes a freed id
  // starts without a mask, statistics or colour map.
  std::string band = band_table(column);
  int status = run_uncommitted(format("DELETE FROM %s WHERE rasterband_id IN (SELECT rasterband_id FROM %s WHERE "
                                      "raster_id = %d)",
                                      aux_table(column).c_str(), band.c_str(), raster_id));
  // Follows the auxiliary delete, whose subselect finds the band ids through these very rows.
  if (status == 0) status = run_uncommitted(format("DELETE FROM %s WHERE raster_id = %d", band.c_str(), raster_id));
  if (status == 0)
    status = run_uncommitted(format("DELETE FROM %s WHERE raster_id = %d", raster_table(column).c_str(), raster_id));
  if (status != 0) {
    GVS_print_debug(stderr, "DB_raster_def_delete Execute error (%d)\n", status);
    db_rollback();
    return status;
  }
  return db_commit();
}

// Like its band counterpart, it copies a failure to the stream when there is one and reports a
// missing raster by its own status.
int DB_raster_get_info_by_id(DB_INSTANCE*, DB_STREAM* stream, int column, int raster_id, RASTER* raster) {
  db_clear_instance_xerr();
  DB_stream_clear_xerr(stream);
  raster->rastercolumn_id = column;
  std::string text =
      format("SELECT raster_id, description FROM %s WHERE raster_id = %d", raster_table(column).c_str(), raster_id);
  DbStatement statement;
  if (int status = catalog_prepare(&statement.handle, text.c_str()); status != 0) {
    if (stream) db_stream_copy_instance_xerr(stream);
    return status;
  }
  SQLINTEGER id = 0;
  char description[66] = {0};
  SQLLEN ind = 0;
  SQLRETURN rc = SQLBindCol(statement.handle, 1, SQL_C_LONG, &id, 0, nullptr);
  if (rc == SQL_SUCCESS) rc = SQLBindCol(statement.handle, 2, SQL_C_CHAR, description, sizeof description, &ind);
  int fetched = 0;
  int status = rc == SQL_SUCCESS ? db_execute_fetch(&statement.handle, 1, 1, &fetched) : GVB_DBMS_ERROR;
  if (status == DB_END_OF_DATA) return DB_RASTER_NOEXIST;
  if (status != 0) {
    if (stream) db_stream_copy_instance_xerr(stream);
    return status;
  }
  raster->raster_id = id;
  std::snprintf(raster->description, sizeof raster->description, "%s", ind == SQL_NULL_DATA ? "" : description);
  return 0;
}

// Gives 0 for a table without rasters, since the NULL maximum reads as 0.
int DB_raster_get_max_id(DB_INSTANCE*, int column, uint32_t* id) {
  db_clear_instance_xerr();
  int64_t value = 0;
  int status = read_number(format("SELECT MAX(raster_id) FROM %s", raster_table(column).c_str()), &value);
  *id = static_cast<uint32_t>(value);
  return status;
}

}  // extern "C"
