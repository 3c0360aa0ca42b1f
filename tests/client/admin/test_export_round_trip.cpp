// A layer's rows through an export file and back into the server: every shape kind with z values,
// measures, annotation and CAD data, and attributes of all eight types, queried from a layer into
// a file through a bound insert stream, read back through a bound query stream into a new layer,
// and both layers compared row by row, shape by shape.
#include "client/admin/export_fixture.h"

#include <map>

#include "svrsys/db_procs.h"
#include "svrsys/layer/layer_catalog_rows.h"

namespace {

using namespace export_test;

constexpr int32_t kAllKinds = 0x1f | 0x40000 | 0x10000 | 0x80000 | 0x200000 | 0x400000;
// The order is a contract: entry k here is stream column k + 1, slot k of Row::variable and
// Row::ind, so STR is column 5 with ind[4], and SHAPE is column 8 with ind[7].
const char* kColumnNames[] = {"S", "I", "F", "D", "STR", "B", "DT", "SHAPE"};
constexpr int16_t kCount = 8;

// The values of one row, bound to a query stream's output and an insert stream's input at once.
struct Row {
  int16_t s = 0;
  int32_t i = 0;
  float f = 0;
  double d = 0;
  char str[41] = {0};
  GV_BLOB b{};
  GV_DATE dt{};
  GV_SHAPE* shape = nullptr;
  // A 1 marks the column NULL; the first test sets 2 for columns that carry a value.
  int16_t ind[kCount] = {0};
  // Gives the address of a field, except for the shape, where the pointer itself is returned. A
  // binding therefore keeps pointing at the shape held at bind time, and giving r.shape another
  // value later needs a new bind of column 8. The Row must outlive the bindings made from it.
  void* variable(int k) {
    void* v[kCount] = {&s, &i, &f, &d, str, &b, &dt, shape};
    return v[k];
  }
};

// One row as compared: attributes as text, the shape by its fields.
struct Seen {
  std::string attributes, shape;
};

// Turns a shape into text so that two shapes compare as strings and a mismatch prints readably.
// std::to_string writes six decimals, so coordinates, z values and measures are compared to that
// precision. Optional parts appear only when their pointers are set.
std::string describe_shape(const GV_SHAPE* s) {
  std::string t = "entity " + std::to_string(s->entity) + " points " + std::to_string(s->numofpts) + ":";
  for (int k = 0; k < s->numofpts; ++k) {
    t += " " + std::to_string(s->pts[k].x) + "," + std::to_string(s->pts[k].y);
    if (s->z) t += " z" + std::to_string(s->z[k]);
    if (s->m) t += " m" + std::to_string(s->m[k]);
  }
  if (s->anno) t += " anno '" + std::string(s->anno->text) + "' justification " + std::to_string(s->anno->justification);
  // CAD data carries no terminating null, so the length has to be passed. A CAD record of length 0
  // reads the same as none.
  if (s->cad && s->cad->length > 0) t += " cad " + std::string(reinterpret_cast<char*>(s->cad->data), s->cad->length);
  return t;
}

class ExportRoundTrip : public ExportFiles {
 protected:
  GV_COORDREF* ref = nullptr;

  // Creates the coordinate reference first, because the layer rows inserted below point at it, as
  // do the shapes made later.
  void before_connect() override {
    ASSERT_EQ(GmCoordRefCreate(&ref), 0);
    ASSERT_EQ(GmCoordRefSetXY(ref, -1000, -1000, 1000), 0);
    ASSERT_EQ(GmCoordRefSetZ(ref, -1000, 100), 0);
    ASSERT_EQ(GmCoordRefSetM(ref, -1000, 100), 0);
    for (const char* table : {"src", "dst"})
      sql(std::string("CREATE TABLE gvb.") + table +
          " (s SMALLINT, i INTEGER, f REAL, d DOUBLE PRECISION, str VARCHAR(40), b BYTEA, dt TIMESTAMP, "
          "shape db2gse.st_geometry, gv_row_id INTEGER)");
    // The two layers in the catalogue, registered with their row ids.
    int32_t id = 0;
    // Rows left in the catalogue under these names by an earlier run would otherwise stand beside
    // the new ones.
    sql("DELETE FROM db2gse.gse_layer WHERE layer_schema = 'GVB' AND layer_table IN ('SRC', 'DST')");
    for (const char* table : {"SRC", "DST"}) {
      // PostgreSQL folds unquoted names to lower case, so gvb.SRC here is the table created above
      // as src, while the catalogue rows keep the upper-case spelling.
      sql(std::string("CREATE INDEX ") + table + "_ix ON gvb." + table + " USING gist (shape)");
      LAYER layer{};
      // SRC becomes layer 1 and DST layer 2, and the same number serves as registration_id below.
      layer.layer_id = ++id;
      std::snprintf(layer.database_name, sizeof layer.database_name, "%s", svrsys_test::upper(database).c_str());
      std::strcpy(layer.owner, "GVB");
      std::strcpy(layer.table_name, table);
      std::strcpy(layer.spatial_column, "SHAPE");
      layer.layer_config = kAllKinds;
      layer.layer_mask = 3;
      layer.extent = {-100, -100, 100, 100};
      layer.grid_size1 = 10;
      layer.minimum_id = 1;
      layer.coordref = ref;
      ASSERT_EQ(DB_sp_layers_def_insert(instance, &layer), 0) << table;
      // GV_ROW_ID is a column of both tables but not one of kColumnNames, so the tests neither
      // supply nor compare it; they identify a row by column I.
      sql("INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
          "object_flags, registration_date) VALUES (" + std::to_string(id) + ", '" + svrsys_test::upper(database) +
          "', 'GVB', '" + table + "', 'GV_ROW_ID', 7, 0)");
    }
  }
  void TearDown() override {
    // The reference is still null if before_connect failed to create it.
    if (ref) GmCoordRefFree(ref);
    ExportFiles::TearDown();
  }

  // The shapes of the source layer: every kind, single and multipart, with z values and
  // measures; one with annotation, one with CAD data.
  std::vector<GV_SHAPE*> shapes() {
    // The caller frees every shape returned. Positions matter to the tests: 0 is the nil shape, 1
    // and 2 are points, 3 to 6 lines, 7 and 8 polygons.
    std::vector<GV_SHAPE*> out;
    // Checks use EXPECT because ASSERT cannot be used in a function that returns a value. The
    // shape is appended even after a failure, which keeps the later positions unchanged.
    auto make = [&](auto generate) {
      GV_SHAPE* s = nullptr;
      EXPECT_EQ(GV_shape_create(ref, &s), 0);
      EXPECT_EQ(generate(s), 0);
      out.push_back(s);
    };
    const GV_POINT p[] = {{1, 1}, {2, 3}, {4, 2}, {6, 6}, {1, 1}, {10, 10}, {12, 10}, {12, 12}, {10, 12}, {10, 10}};
    // At each index z and m add up to 11, so they are never equal and a mix-up of the two arrays
    // would show in the text.
    const double z[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, m[] = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    // Index of the first point of each part: four points split into points 0-1 and 2-3, and below,
    // ten points into two closed rings of five.
    const int32_t two_parts[] = {0, 2};
    const int32_t square_parts[] = {0, 5};
    out.push_back(nullptr);  // nil: a shape left empty
    EXPECT_EQ(GV_shape_create(ref, &out.back()), 0);
    make([&](GV_SHAPE* s) { return GV_shape_generate_point(1, p, z, m, s); });
    make([&](GV_SHAPE* s) { return GV_shape_generate_point(3, p, z, m, s); });
    make([&](GV_SHAPE* s) { return GV_shape_generate_line(3, 1, nullptr, p, z, m, s); });
    make([&](GV_SHAPE* s) { return GV_shape_generate_simple_line(3, 1, nullptr, p, z, m, s); });
    make([&](GV_SHAPE* s) { return GV_shape_generate_line(4, 2, two_parts, p, z, m, s); });
    make([&](GV_SHAPE* s) { return GV_shape_generate_simple_line(4, 2, two_parts, p, z, m, s); });
    // A ring repeats its first point at the end, so a square takes five points.
    const GV_POINT square[] = {{20, 20}, {24, 20}, {24, 24}, {20, 24}, {20, 20}};
    make([&](GV_SHAPE* s) { return GV_shape_generate_polygon(5, 1, nullptr, square, z, m, s); });
    const GV_POINT two_squares[] = {{30, 30}, {34, 30}, {34, 34}, {30, 34}, {30, 30},
                                    {40, 40}, {42, 40}, {42, 42}, {40, 42}, {40, 40}};
    make([&](GV_SHAPE* s) { return GV_shape_generate_polygon(10, 2, square_parts, two_squares, z, m, s); });
    // Annotation on the point, CAD data on the line.
    GV_ANNO* a = nullptr;
    EXPECT_EQ(GV_anno_create(&a), 0);
    EXPECT_EQ(GV_anno_set_text(a, "a label through the file"), 0);
    EXPECT_EQ(GV_anno_set_text_size(a, 2.5, 1.5), 0);
    EXPECT_EQ(GV_shape_set_anno(out[1], a), 0);
    GV_anno_free(a);
    GV_CAD* cad = nullptr;
    EXPECT_EQ(GV_cad_create(&cad), 0);
    // The buffer is hung on cad and not freed separately here. Its 12 bytes are exactly the text
    // without a terminator.
    cad->data = static_cast<unsigned char*>(std::malloc(12));
    cad->size = 12;
    std::memcpy(cad->data, "cad-bytes-12", 12);
    cad->length = 12;
    EXPECT_EQ(GV_shape_set_cad(out[3], cad), 0);
    GV_cad_free(cad);
    return out;
  }

  // Stream columns count from 1, hence k + 1. A failed ASSERT leaves only this function, and the
  // caller carries on.
  void bind(GV_STREAM* s, Row& r, bool output) {
    for (int16_t k = 0; k < kCount; ++k) {
      const int rc = output ? GV_stream_bind_output_column(s, k + 1, r.variable(k), &r.ind[k])
                            : GV_stream_bind_input_column(s, k + 1, r.variable(k), &r.ind[k]);
      ASSERT_EQ(rc, 0) << kColumnNames[k];
    }
  }

  // Every row the first stream fetches goes out through the second.
  int copy_rows(GV_STREAM* from, GV_STREAM* to) {
    // One Row is the output of the first stream and the input of the second, so each fetch fills
    // just what the next execute sends, indicators included. The Row dies on return, so callers
    // must close or free both streams before using them for anything else.
    Row r;
    // The shape has to exist before bind, which passes on the pointer itself.
    EXPECT_EQ(GV_shape_create(ref, &r.shape), 0);
    bind(from, r, true);
    bind(to, r, false);
    EXPECT_EQ(GV_stream_execute(from), 0);
    int rows = 0, rc = 0;
    while ((rc = GV_stream_fetch(from)) == 0) {
      EXPECT_EQ(GV_stream_execute(to), 0) << "row " << rows;
      // The blob may be released only after the second stream has sent it. Clearing r.b keeps a
      // following row without blob data from sending or freeing the old pointer again.
      std::free(r.b.data);
      r.b = {};
      ++rows;
    }
    // The loop ends on any non-zero code; only -4 means that the rows ran out, so an error halfway
    // fails here.
    EXPECT_EQ(rc, -4);
    GV_shape_free(r.shape);
    return rows;
  }

  int query(GV_STREAM* s, const char* table) {
    char name[16];
    // The table list takes non-const strings, hence the local copy, which holds names of up to 15
    // characters.
    std::snprintf(name, sizeof name, "%s", table);
    char* tables[] = {name};
    GV_SQL_CONSTRUCT construct{1, tables, nullptr};
    return GV_stream_query(s, kCount, kColumnNames, &construct);
  }

  std::map<int32_t, Seen> rows_of(const char* table) {
    std::map<int32_t, Seen> seen;
    GV_STREAM* s = nullptr;
    EXPECT_EQ(GV_stream_create(c, &s), 0);
    EXPECT_EQ(query(s, table), 0);
    Row r;
    EXPECT_EQ(GV_shape_create(ref, &r.shape), 0);
    bind(s, r, true);
    EXPECT_EQ(GV_stream_execute(s), 0);
    while (GV_stream_fetch(s) == 0) {
      std::string a = std::to_string(r.ind[0]) + ":" + std::to_string(r.s) + " " + std::to_string(r.f) + " " +
                      std::to_string(r.d) + " '" + r.str + "' " + std::to_string(r.ind[5]) + ":" +
                      std::string(reinterpret_cast<char*>(r.b.data ? r.b.data : reinterpret_cast<unsigned char*>(const_cast<char*>(""))), r.b.data ? r.b.length : 0) +
                      " " + std::to_string(r.dt.tm_year) + "-" + std::to_string(r.dt.tm_mon) + "-" +
                      std::to_string(r.dt.tm_mday) + " " + std::to_string(r.dt.tm_hour) + ":" +
                      std::to_string(r.dt.tm_min) + ":" + std::to_string(r.dt.tm_sec);
      // For a NULL shape r.shape is not looked at, since it need not describe this row.
      seen[r.i] = {a, r.ind[7] == 1 ? "NULL" : describe_shape(r.shape)};
      std::free(r.b.data);
      r.b = {};
    }
    GV_shape_free(r.shape);
    EXPECT_EQ(GV_stream_free(s), 0);
    return seen;
  }
};

TEST_F(ExportRoundTrip, ALayerGoesThroughAFileIntoAnotherLayerUnchanged) {
  // The source layer's rows, written through the server.
  std::vector<GV_SHAPE*> source = shapes();
  GV_STREAM* in = nullptr;
  ASSERT_EQ(GV_stream_create(c, &in), 0);
  ASSERT_EQ(GV_stream_insert_table(in, "GVB.SRC", kCount, kColumnNames), 0);
  Row r;
  // Attributes are bound once and the loop then rewrites them in place. r.shape is still null
  // here; column 8 gets its real shape by a new bind for each row.
  bind(in, r, false);
  for (size_t k = 0; k < source.size(); ++k) {
    r.s = static_cast<int16_t>(-static_cast<int>(k));
    r.i = static_cast<int32_t>(k + 1);
    // Multiples of 0.25 are exact in a float, and 1e10 + k is exact in a double but not in a
    // float, where neighbours near 1e10 lie 1024 apart. A double narrowed on the way would
    // therefore change the text.
    r.f = 0.25f * static_cast<float>(k);
    r.d = 1e10 + static_cast<double>(k);
    std::snprintf(r.str, sizeof r.str, "row %zu", k);
    std::string body = "body of row " + std::to_string(k);
    // The blob borrows the bytes of body, which live until the end of this pass, so execute must
    // run before then and nothing here may free r.b.data.
    r.b = {static_cast<int32_t>(body.size()), reinterpret_cast<unsigned char*>(body.data()),
           static_cast<int32_t>(body.size())};
    r.dt = {};
    r.dt.tm_year = 120 + static_cast<int32_t>(k), r.dt.tm_mon = 2, r.dt.tm_mday = 3, r.dt.tm_hour = 4;
    r.dt.tm_min = 5, r.dt.tm_sec = 6;
    r.shape = source[k];
    // Resets all indicators for each row; without this the NULLs set for k == 2 would carry over
    // to the rows after it.
    for (int16_t& ind : r.ind) ind = 2;
    if (k == 2) r.ind[0] = r.ind[3] = r.ind[4] = r.ind[5] = r.ind[6] = 1;  // NULLs travel too
    ASSERT_EQ(GV_stream_bind_input_column(in, 8, r.shape, &r.ind[7]), 0);
    ASSERT_EQ(GV_stream_execute(in), 0) << "row " << k;
  }
  ASSERT_EQ(GV_stream_free(in), 0);

  // Out of the server into a file.
  GV_LAYERINFO* layer = nullptr;
  ASSERT_EQ(GV_layerinfo_create(nullptr, &layer), 0);
  ASSERT_EQ(GV_layer_get_info(c, "SRC", "SHAPE", layer), 0);
  GV_FILEINFO* out = nullptr;
  ASSERT_EQ(GV_fileinfo_create(&out), 0);
  ASSERT_EQ(GV_fileinfo_set_name(out, path("layer.gvx").c_str()), 0);
  ASSERT_EQ(GV_fileinfo_set_type(out, 1, nullptr), 0);
  ASSERT_EQ(GV_fileinfo_set_layerinfo(out, layer), 0);
  GV_STREAM* from = nullptr;
  GV_STREAM* to = nullptr;
  ASSERT_EQ(GV_stream_create(c, &from), 0);
  ASSERT_EQ(GV_stream_create(c, &to), 0);
  ASSERT_EQ(query(from, "GVB.SRC"), 0);
  int16_t count = 0;
  std::vector<GV_COLUMN_DEF> defs(kCount);
  // The file's columns are defined from what the query reports, so the query has to be made before
  // the file is created.
  for (int16_t k = 0; k < kCount; ++k) ASSERT_EQ(GV_stream_describe_column(from, k + 1, &defs[k]), 0);
  ASSERT_EQ(GV_file_create(out, kCount, defs.data()), 0);
  ASSERT_EQ(GV_stream_insert_into_file(to, out, kCount, kColumnNames), 0);
  EXPECT_EQ(copy_rows(from, to), static_cast<int>(source.size()));
  // Both streams are closed rather than freed, as they are used again below for the way back. The
  // file is closed after the stream that writes to it.
  ASSERT_EQ(GV_stream_close(from, 1), 0);
  ASSERT_EQ(GV_stream_close(to, 1), 0);
  ASSERT_EQ(GV_file_close(out), 0);

  // Out of the file into the other layer.
  GV_FILEINFO* back = nullptr;
  ASSERT_EQ(GV_fileinfo_create(&back), 0);
  // Opened without the .gvx ending it was created with, so the open also has to find the file by
  // its bare name.
  ASSERT_EQ(GV_fileinfo_set_name(back, path("layer").c_str()), 0);
  ASSERT_EQ(GV_fileinfo_set_type(back, 1, nullptr), 0);
  ASSERT_EQ(GV_file_open(back), 0);
  GV_COLUMN_DEF* described = nullptr;
  ASSERT_EQ(GV_file_describe(back, &count, &described), 0);
  EXPECT_EQ(count, kCount);
  GV_file_free_descriptions(described);
  ASSERT_EQ(GV_stream_query_from_file(from, back, kCount, kColumnNames), 0);
  ASSERT_EQ(GV_stream_insert_table(to, "GVB.DST", kCount, kColumnNames), 0);
  EXPECT_EQ(copy_rows(from, to), static_cast<int>(source.size()));
  ASSERT_EQ(GV_stream_free(from), 0);
  ASSERT_EQ(GV_stream_free(to), 0);
  ASSERT_EQ(GV_file_close(back), 0);

  // The source is read back from the server too, so both sides pass through the same fetch and
  // formatting code.
  const std::map<int32_t, Seen> before = rows_of("GVB.SRC"), after = rows_of("GVB.DST");
  ASSERT_EQ(before.size(), source.size());
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [id, row] : before) {
    // A missing id makes at() throw, which also fails the test.
    EXPECT_EQ(after.at(id).attributes, row.attributes) << "row " << id;
    EXPECT_EQ(after.at(id).shape, row.shape) << "row " << id;
  }
  // Equality alone would hold if both layers had lost the annotation or the CAD data, so their
  // presence is checked as well. Shape k sits in row k + 1: annotation on shape 1 is row 2, CAD
  // data on shape 3 is row 4.
  EXPECT_NE(before.at(2).shape.find("anno 'a label through the file'"), std::string::npos) << before.at(2).shape;
  EXPECT_NE(before.at(4).shape.find("cad cad-bytes-12"), std::string::npos) << before.at(4).shape;
  for (GV_SHAPE* s : source) GV_shape_free(s);
  GV_layerinfo_free(layer);
  GV_fileinfo_free(out);
  GV_fileinfo_free(back);
}

// The same shapes straight into a file and back, CAD data included: what a bound query stream
// gives is what the bound insert stream was given.
TEST_F(ExportRoundTrip, EveryShapeKindCrossesAFileWithItsAnnotationAndCadData) {
  std::vector<GV_SHAPE*> source = shapes();
  GV_FILEINFO* info = nullptr;
  ASSERT_EQ(GV_fileinfo_create(&info), 0);
  ASSERT_EQ(GV_fileinfo_set_name(info, path("shapes.gvx").c_str()), 0);
  ASSERT_EQ(GV_fileinfo_set_type(info, 1, "nplsa+3MAc"), 0);
  GV_LAYERINFO* layer = nullptr;
  // The layer description is built from the coordinate reference alone; no table is read or
  // written in this test.
  ASSERT_EQ(GV_layerinfo_create(ref, &layer), 0);
  ASSERT_EQ(GV_fileinfo_set_layerinfo(info, layer), 0);
  GV_COLUMN_DEF defs[2] = {};
  // The column types have to suit the calls used below: column 1 is filled by
  // GV_stream_set_integer, column 2 by GV_stream_set_shape.
  std::strcpy(defs[0].name, "I"), defs[0].column_type = 2;
  std::strcpy(defs[1].name, "SHAPE"), defs[1].column_type = 8;
  ASSERT_EQ(GV_file_create(info, 2, defs), 0);
  GV_STREAM* s = nullptr;
  ASSERT_EQ(GV_stream_create(c, &s), 0);
  const char* names[] = {"I", "SHAPE"};
  ASSERT_EQ(GV_stream_insert_into_file(s, info, 2, names), 0);
  std::vector<std::string> written;
  for (int32_t k = 0; k < static_cast<int32_t>(source.size()); ++k) {
    ASSERT_EQ(GV_stream_set_integer(s, 1, &k), 0);
    ASSERT_EQ(GV_stream_set_shape(s, 2, source[k]), 0) << k;
    ASSERT_EQ(GV_stream_execute(s), 0) << k;
    written.push_back(describe_shape(source[k]));
  }
  ASSERT_EQ(GV_stream_close(s, 1), 0);
  ASSERT_EQ(GV_file_close(info), 0);
  EXPECT_NE(written[3].find("cad cad-bytes-12"), std::string::npos) << written[3];

  // The same file handle and stream are used again for reading, which is why both were closed
  // first.
  ASSERT_EQ(GV_file_open(info), 0);
  ASSERT_EQ(GV_stream_query_from_file(s, info, 2, names), 0);
  ASSERT_EQ(GV_stream_execute(s), 0);
  GV_SHAPE* back = nullptr;
  ASSERT_EQ(GV_shape_create(ref, &back), 0);
  std::vector<std::string> read;
  while (GV_stream_fetch(s) == 0) {
    // One shape receives every row, so it is described before the next fetch. Annotation left over
    // from row 1 would show up in the text of row 2.
    ASSERT_EQ(GV_stream_get_shape(s, 2, back), 0);
    read.push_back(describe_shape(back));
  }
  // Compares count, order and content at once; a fetch that fails early leaves fewer entries and
  // fails here too.
  EXPECT_EQ(read, written);
  ASSERT_EQ(GV_stream_free(s), 0);
  ASSERT_EQ(GV_file_close(info), 0);
  GV_shape_free(back);
  for (GV_SHAPE* shape : source) GV_shape_free(shape);
  GV_layerinfo_free(layer);
  GV_fileinfo_free(info);
}

}  // namespace
