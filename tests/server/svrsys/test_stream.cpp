// The database stream: presetting, closing and freeing with what each flag keeps, the
// operation mode, the running extent, and binding a stream to the layer of a table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "svrsys/db_dbms.h"
#include "svrsys/db_stream.h"
#include "svrsys/db_systables.h"
#include "gm/gm81.h"
#include "system/gvb_status.h"
#include "server/svrsys/svrsys_fixture.h"

namespace {

using svrsys_test::InstanceTest;

// Gives each test a stream made by DB_stream_init on the fixture's instance, with one
// specification value above its limit, one ordinary value and a tag that is too long. The tests
// then change the stream through the library or directly through its fields, and read the fields
// to see what was kept, reset or released. give_buffers() fills the owned pointers that closing
// has to deal with.
class Stream : public InstanceTest {
 protected:
  DB_STREAM* stream = nullptr;
  void SetUp() override {
    InstanceTest::SetUp();
    DB_STREAM_SPEC spec{};
    // More than the stream accepts, so that init has to cut it to DB_STREAM_MAX_ARRAY_SIZE; the
    // value in slot 9 must come through unchanged.
    spec.values[DB_STREAM_ARRAY_SIZE_SLOT] = 1000;
    spec.values[9] = 7;
    DB_STREAM_USER_TAG tag{"GVB", {}};
    std::memcpy(tag.tag, "a tag of sixteen", 16);  // unterminated: the stream keeps 15 characters
    ASSERT_EQ(DB_stream_init(&stream, instance, tag, spec), 0);
  }
  void TearDown() override {
    // Freeing releases what the stream holds but not the structure, which std::free returns
    // afterwards. It happens before the base TearDown because the stream points to the instance.
    if (stream) DB_stream_free(stream);
    std::free(stream);
    InstanceTest::TearDown();
  }
  // Hands the stream memory it then owns. The blocks come from the C allocator, as the library
  // releases them on closing, so new or new[] must not be used here.
  void give_buffers() {
    stream->row_buffer_count = 3;
    stream->row_buffers = static_cast<void**>(std::calloc(3, sizeof(void*)));
    for (int i = 0; i < 3; ++i) stream->row_buffers[i] = std::malloc(64);
    ASSERT_EQ(GmCoordRefCreate(&stream->coordref), 0);
    stream->select_list = strdup("a, b");
    stream->items = static_cast<int32_t*>(std::calloc(2, sizeof(int32_t)));
    stream->item_count = 2;
  }
};

TEST_F(Stream, InitPresetsAndCapsTheArraySize) {
  EXPECT_EQ(stream->spec[DB_STREAM_ARRAY_SIZE_SLOT], DB_STREAM_MAX_ARRAY_SIZE);
  EXPECT_EQ(stream->spec[9], 7);
  EXPECT_STREQ(stream->tag, "a tag of sixtee");  // 15 characters and the terminator
  EXPECT_STREQ(stream->user, "GVB");
  EXPECT_EQ(stream->instance, instance);
  EXPECT_EQ(stream->operation_mode, DB_STREAM_IDLE);
  EXPECT_EQ(stream->raster_index, -1);
  EXPECT_EQ(stream->points_only_state, -1);
  EXPECT_EQ(stream->upper_bound, DB_STREAM_NO_BOUND);
  // minx carries the mark for "no extent yet", while maxx simply starts at 0, so whether an extent
  // exists can be told from minx and not from maxx.
  EXPECT_EQ(stream->extent.minx, DB_STREAM_NO_EXTENT);
  EXPECT_EQ(stream->extent.maxx, 0.0);
  for (const DB_CLI_STMT& wrapper : stream->raster_statements) {
    EXPECT_EQ(wrapper.handle_kind, SQL_HANDLE_DBC);
    EXPECT_EQ(wrapper.char_indicator, SQL_NTS);
  }
}

TEST_F(Stream, OperationModesAndRasterColumn) {
  struct Case {
    int mode;
    int status;
    int kept;
  } cases[] = {{DB_STREAM_QUERY, 0, DB_STREAM_QUERY}, {4, GVB_INVALID_PARAM_VALUE, DB_STREAM_QUERY},
               {-1, GVB_INVALID_PARAM_VALUE, DB_STREAM_QUERY}, {DB_STREAM_INSERT, 0, DB_STREAM_INSERT}};
  // The cases share one stream. The refused modes 4 and -1 must leave the DB_STREAM_QUERY set by
  // the first case in place.
  for (const Case& c : cases) {
    EXPECT_EQ(DB_stream_set_operation_mode(stream, c.mode), c.status) << c.mode;
    EXPECT_EQ(stream->operation_mode, c.kept) << c.mode;
  }
  int32_t id = 0;
  EXPECT_EQ(DB_stream_set_rastercolumn_id(stream, 12), 0);
  EXPECT_EQ(DB_stream_get_rastercolumn_id(stream, &id), 0);
  EXPECT_EQ(id, 12);
  EXPECT_EQ(DB_stream_get_rastercolumn_id(stream, nullptr), GVB_INVALID_POINTER);
}

TEST_F(Stream, CloseKeepsWhatItsFlagsKeepAndRunsTwiceHarmlessly) {
  give_buffers();
  stream->xerr.error_code = GVB_DBMS_ERROR;
  std::strcpy(stream->table_name, "ROADS");
  DB_stream_set_operation_mode(stream, DB_STREAM_UPDATE);
  // Sets a real extent, so that its reset by the close below can be seen.
  db_stream_merge_extent(stream, 1, 1, 2, 2);

  // With both flags 0 the coordinate reference and the row buffers stay for further use, while the
  // select list, items, table name, mode and extent are cleared.
  DB_stream_close(stream, 0, 0);
  EXPECT_NE(stream->coordref, nullptr);
  EXPECT_NE(stream->row_buffers, nullptr);
  EXPECT_EQ(stream->row_buffer_count, 3);
  EXPECT_EQ(stream->select_list, nullptr);
  EXPECT_EQ(stream->items, nullptr);
  EXPECT_STREQ(stream->table_name, "");
  EXPECT_EQ(stream->operation_mode, DB_STREAM_IDLE);
  EXPECT_EQ(stream->extent.minx, DB_STREAM_NO_EXTENT);
  EXPECT_EQ(stream->xerr.error_code, GVB_DBMS_ERROR);  // the error record survives

  DB_stream_close(stream, 1, 1);
  EXPECT_EQ(stream->coordref, nullptr);
  EXPECT_EQ(stream->row_buffers, nullptr);
  // Everything owned is already released here, so this call and the free after it pass if released
  // pointers were set to null. TearDown then frees the stream once more.
  DB_stream_close(stream, 1, 1);
  DB_stream_free(stream);
  EXPECT_EQ(stream->xerr.error_code, GVB_DBMS_ERROR);
  // The structure outlives DB_stream_free, and the user and specification given at init are still
  // readable.
  EXPECT_STREQ(stream->user, "GVB");
  EXPECT_EQ(stream->spec[DB_STREAM_ARRAY_SIZE_SLOT], DB_STREAM_MAX_ARRAY_SIZE);
}

TEST_F(Stream, RunningExtentWidensByTheRowsWritten) {
  struct Step {
    double minx, miny, maxx, maxy;
    GV_ENVELOPE expected;
  } steps[] = {
      {2, 3, 4, 5, {2, 3, 4, 5}},        // a fresh stream takes the first envelope
      {5, 5, 1, 1, {2, 3, 4, 5}},        // inverted in both axes: ignored
      {6, 0, 1, 9, {2, 0, 4, 9}},        // inverted in x only: merged side by side
      {-1, 4, 3, 4, {-1, 0, 4, 9}},
  };
  // Each step widens the result of the one before. In the third, the stored {2, 3, 4, 5} meets
  // minimum (6, 0) and maximum (1, 9): x stays at min(2, 6) = 2 and max(4, 1) = 4, while y grows
  // to min(3, 0) = 0 and max(5, 9) = 9.
  for (const Step& s : steps) {
    EXPECT_EQ(db_stream_merge_extent(stream, s.minx, s.miny, s.maxx, s.maxy), 0);
    EXPECT_EQ(stream->extent.minx, s.expected.minx);
    EXPECT_EQ(stream->extent.miny, s.expected.miny);
    EXPECT_EQ(stream->extent.maxx, s.expected.maxx);
    EXPECT_EQ(stream->extent.maxy, s.expected.maxy);
  }
}

TEST_F(Stream, LayerOfATable) {
  DBTUNE_SYSTEM_STORAGE storage{};
  testing::internal::CaptureStderr();
  ASSERT_EQ(DB_instance_layers_table_create(instance, &storage), 0);
  testing::internal::GetCapturedStderr();
  // ON CONFLICT DO NOTHING accepts db2gse rows that are already there; the gvb.layers row must be
  // new, as its table was created just above.
  sql("INSERT INTO db2gse.gse_coord_ref VALUES (1, 'plane', NULL, NULL, NULL, 'UNKNOWN') ON CONFLICT DO NOTHING;"
      "INSERT INTO db2gse.gse_spatial_ref VALUES (1, 'plane', 0, 0, 1, 0, 1, 0, 1, 1) ON CONFLICT DO NOTHING;"
      "INSERT INTO db2gse.gse_layer (layer_schema, layer_table, layer_column, srid) VALUES ('GVB', 'ROADS', "
      "'SHAPE', 1) ON CONFLICT DO NOTHING;"
      "INSERT INTO gvb.layers VALUES (4, NULL, 'db', 'GVB', 'ROADS', 'SHAPE', 0, 0, 0, 0, 1, 1, 0, NULL, NULL, NULL, "
      "NULL, 1, 0, 1, 0, 0)");
  // Without the layer data access installed (db_hooks.h) there is no layer-info cache.
  EXPECT_EQ(DB_stream_set_layer(stream, "roads", "gvb"), -1);
  // A failed binding must not leave the stream with a layer.
  EXPECT_EQ(stream->layer, nullptr);

  char column[32] = "unchanged";
  // An unknown table still answers 0 and leaves the buffer alone, so a caller has to preset the
  // buffer to tell the two outcomes apart.
  EXPECT_EQ(db_layer_get_spatial_column("nothing", column), 0);
  EXPECT_STREQ(column, "unchanged");
  // The name is given in lower case with its schema and finds the row stored as GVB and ROADS.
  EXPECT_EQ(db_layer_get_spatial_column("gvb.roads", column), 0);
  EXPECT_STREQ(column, "SHAPE");
}

}  // namespace
