// The layer the stream tests read: GVB.CITIES, points in geographic coordinates (WGS 84, system
// units of a millionth of a degree) on a 30 by 20 grid with ids 1 .., a spatial index and row
// ids; one row with a body of 150,000 bytes (id 1000) and one with a small body (id 1001).
#ifndef GVB_TEST_STREAM_FIXTURE_H
#define GVB_TEST_STREAM_FIXTURE_H

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/gse/gse_shapes.h"
#include "server/svrsys/layer/query_fixture.h"
#include "svrsys/db_procs.h"
#include "svrsys/layer/layer_catalog_rows.h"
#include "svrsys/db_systables.h"

namespace stream_test {

constexpr int kPoints = 600;
constexpr int kBigBlob = 150000;
constexpr int kSmallBlob = 100;
constexpr double kFalseX = -180, kFalseY = -90, kUnits = 1e6;

// The grid point of id (1 ..): longitude and latitude.
inline double lon_of(int id) { return 10.005 + 0.01 * ((id - 1) % 30); }
inline double lat_of(int id) { return 50.005 + 0.01 * ((id - 1) / 30); }
inline int32_t system_x(double lon) { return static_cast<int32_t>((lon - kFalseX) * kUnits + 0.5); }
inline int32_t system_y(double lat) { return static_cast<int32_t>((lat - kFalseY) * kUnits + 0.5); }

// Makes GVB.<table> (shape column SHAPE, row ids in GV_ROW_ID) point layer and registration `id`
// over the cities' extent, on the plane of kFalseX, kFalseY and kUnits with the coordinate system
// of that id (none for 0); `sql` runs a statement, `instance` is the catalogue's.
template <typename Sql>
void register_point_layer(DB_INSTANCE* instance, const std::string& database, int32_t id, const char* table,
                          int32_t coordsys_id, Sql sql) {
  LAYER layer{};
  layer.layer_id = id;
  std::snprintf(layer.database_name, sizeof layer.database_name, "%s", database.c_str());
  std::strcpy(layer.owner, "GVB");
  std::snprintf(layer.table_name, sizeof layer.table_name, "%s", table);
  std::strcpy(layer.spatial_column, "SHAPE");
  layer.layer_config = 2;  // points
  layer.layer_mask = 3;
  layer.extent = {10, 50, 10.3, 50.2};
  layer.grid_size1 = 0.05;
  layer.minimum_id = 1;
  ASSERT_EQ(GmCoordRefCreate(&layer.coordref), 0);
  GmCoordRefSetXY(layer.coordref, kFalseX, kFalseY, kUnits);
  if (coordsys_id != 0) {
    ASSERT_EQ(GmCoordRefSetById(layer.coordref, coordsys_id), 0);
  }
  const int inserted = DB_sp_layers_def_insert(instance, &layer);
  GmCoordRefFree(layer.coordref);
  ASSERT_EQ(inserted, 0);
  sql("INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
      "object_flags, registration_date) VALUES (" + std::to_string(id) + ", '" + database + "', 'GVB', '" + table +
      "', 'GV_ROW_ID', 7, 0)");
}

// Makes the layer in the test's database; `sql` runs a statement, `instance` is the catalogue's.
// The layer's reference has the coordinate system of that id, or none for 0.
template <typename Sql>
void make_cities(DB_INSTANCE* instance, const std::string& database, Sql sql, int32_t coordsys_id = 4326) {
  sql("DELETE FROM db2gse.gse_layer WHERE layer_schema = 'GVB' AND layer_table = 'CITIES';"
      "CREATE TABLE gvb.cities (name VARCHAR(20), pop INTEGER, note VARCHAR(10000), body BYTEA, "
      "shape db2gse.st_point, gv_row_id INTEGER);"
      "CREATE INDEX cities_ix ON gvb.cities USING gist (shape)");
  register_point_layer(instance, database, 1, "CITIES", coordsys_id, sql);
  auto point = [](int id, int32_t x, int32_t y) {
    return query_test::hex(gsetest::build({"p", GM_POINT, {{x, y}}}, 1).with_trailer());
  };
  std::string values;
  for (int id = 1; id <= kPoints; ++id) {
    values += std::string(id > 1 ? "," : "") + "('c" + std::to_string(id) + "', " + std::to_string(id * 10) +
              ", NULL, NULL, db2gse.pointfromgvb(" + point(id, system_x(lon_of(id)), system_y(lat_of(id))) +
              ", NULL), " + std::to_string(id) + ")";
  }
  sql("INSERT INTO gvb.cities VALUES " + values);
  const std::string blob_point = point(1000, system_x(10.5), system_y(50.5));
  sql("INSERT INTO gvb.cities VALUES ('big', 1, 'a note', (SELECT string_agg(chr(65 + g % 26), '')::bytea FROM "
      "generate_series(1, " + std::to_string(kBigBlob) + ") g), db2gse.pointfromgvb(" + blob_point +
      ", NULL), 1000), ('small', 2, NULL, (SELECT string_agg(chr(97 + g % 26), '')::bytea FROM generate_series(1, " +
      std::to_string(kSmallBlob) + ") g), db2gse.pointfromgvb(" + point(1001, system_x(10.6), system_y(50.6)) +
      ", NULL), 1001)");
}

// The byte of a test body at position i (1 ..): big bodies 'A'.., small ones 'a'...
inline char body_byte(bool big, int i) { return static_cast<char>((big ? 65 : 97) + i % 26); }

}  // namespace stream_test

#endif
