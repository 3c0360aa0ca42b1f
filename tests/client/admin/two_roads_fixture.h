// The two roads of one instance as a test meets them: a running listener over TCP and direct
// connections of this process, the administrator and a plain user (and others a test adds), and
// what tests of ids and changes seen across the roads make and read through the public header.
#ifndef GVB_TESTS_CLIENT_ADMIN_TWO_ROADS_FIXTURE_H
#define GVB_TESTS_CLIENT_ADMIN_TWO_ROADS_FIXTURE_H

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <libpq-fe.h>

// The server's records first: the public header then finds the types it shares with them.
#include "server/listener/listener_fixture.h"
#include <gvb81.h>
#include <tile81.h>

namespace two_roads {

// A libpq session of a role of the cluster (PGHOST and PGPORT from the environment).
struct Session {
  PGconn* pg = nullptr;
  Session(const std::string& database, const std::string& role, const std::string& password) {
    const char* keys[] = {"dbname", "user", "password", nullptr};
    const char* values[] = {database.c_str(), role.c_str(), password.c_str(), nullptr};
    pg = PQconnectdbParams(keys, values, 0);
  }
  ~Session() { PQfinish(pg); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool ok() const { return PQstatus(pg) == CONNECTION_OK; }
  // The first value of the statement's answer ("" for none); a failure is its message.
  std::string run(const std::string& text) {
    PGresult* r = PQexec(pg, text.c_str());
    std::string out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    else if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
      out = std::string("failed: ") + PQresultErrorMessage(r);
    PQclear(r);
    return out;
  }
};

// The cluster's server log (beside its socket folder), where the statements and lock waits of the
// roles that log them are written as they happen.
inline std::string server_log_path() {
  return (std::filesystem::path(svrsys_test::env("PGHOST")).parent_path() / "server.log").string();
}
inline std::streamoff server_log_size() { return std::filesystem::file_size(server_log_path()); }
inline std::string server_log_from(std::streamoff at) {
  std::ifstream in(server_log_path(), std::ios::binary);
  in.seekg(at);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a session's draws of `wanted` ids of an object (its kind and id), one after another until
// one is refused (at most `most` draws), came to: the ids drawn, the first id of the last run and
// the refusal ("<SQLSTATE>: <text>", or "never refused").
struct Drawn {
  long long ids = 0, last = 0;
  std::string refusal;
};
inline Drawn draw_until_refused(Session& s, int kind, int32_t object, int wanted, int most = 40000) {
  const std::string n = std::to_string(wanted);
  const std::string loop = s.run(
      "DO $d$ DECLARE n bigint := 0; f bigint := 0; BEGIN BEGIN FOR i IN 1.." + std::to_string(most) +
      " LOOP f := gvbcli.draw_ids(" + std::to_string(kind) + ", " + std::to_string(object) + ", " + n +
      "); n := n + " + n + "; END LOOP; PERFORM set_config('drawn.refusal', 'never refused', false); "
      "EXCEPTION WHEN OTHERS THEN PERFORM set_config('drawn.refusal', SQLSTATE || ': ' || SQLERRM, false); END; "
      "PERFORM set_config('drawn.ids', n::text, false); PERFORM set_config('drawn.last', f::text, false); END $d$");
  EXPECT_EQ(loop, "");
  Drawn d;
  d.ids = std::stoll(s.run("SELECT current_setting('drawn.ids')"));
  d.last = std::stoll(s.run("SELECT current_setting('drawn.last')"));
  d.refusal = s.run("SELECT current_setting('drawn.refusal')");
  return d;
}

// A text as a PostgreSQL string literal.
inline std::string literal(const std::string& text) {
  std::string quoted = "'";
  for (const char ch : text) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
  return quoted + "'";
}

// A name as the database folds it unquoted (A to Z in lower case, nothing else).
inline std::string folded(std::string name) {
  for (char& ch : name) ch = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  return name;
}

// The text of the connection's or the stream's last failure: "<error text> | <database's text>".
inline std::string connection_text(GV_CONNECTION* c) {
  GV_ERROR e{};
  GV_connection_get_ext_error(c, &e);
  return std::string(e.error_text) + " | " + e.dbms_text;
}
inline std::string stream_text(GV_STREAM* s) {
  GV_ERROR e{};
  GV_stream_get_ext_error(s, &e);
  return std::string(e.error_text) + " | " + e.dbms_text;
}

// A layer's description read on the connection and changed by `change` before it is altered: the
// alteration's answer.
template <class Change>
int alter(GV_CONNECTION* c, const std::string& table, Change change) {
  GV_COORDREF* reference = nullptr;
  GV_LAYERINFO* info = nullptr;
  int rc = GV_coordref_create(&reference);
  if (rc == 0) rc = GV_layerinfo_create(reference, &info);
  if (rc == 0) rc = GV_layer_get_info(c, table.c_str(), "SHAPE", info);
  if (rc == 0) rc = change(info);
  if (rc == 0) rc = GV_layer_alter(c, info);
  if (info) GV_layerinfo_free(info);
  if (reference) GV_coordref_free(reference);
  return rc;
}

// A window query on a layer's table (in the reference of TwoRoads::create_layer): set up (query
// and spatial filter) first, run (bound, executed, fetched to its end) later, or opened (its first
// row fetched, the query left open) and read to its end later still.
class Window {
 public:
  explicit Window(double origin = -100) {
    GV_coordref_create(&reference_);
    GV_coordref_set_xy(reference_, origin, -100, 1000);
    GV_shape_create(reference_, &filter_shape_);
    GV_shape_create(reference_, &row_shape_);
  }
  ~Window() {
    if (stream_) GV_stream_free(stream_);
    GV_shape_free(filter_shape_);
    GV_shape_free(row_shape_);
    GV_coordref_free(reference_);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  GV_STREAM* stream() const { return stream_; }

  int set_up(GV_CONNECTION* c, const std::string& qualified, GV_ENVELOPE box) {
    table_ = qualified;
    int rc = stream_ ? 0 : GV_stream_create(c, &stream_);
    const char* columns[] = {"SHAPE", "GV_ROW_ID"};
    char* tables[] = {table_.data()};
    GV_SQL_CONSTRUCT construct{1, tables, nullptr};
    if (rc == 0) rc = GV_stream_query(stream_, 2, columns, &construct);
    if (rc == 0) rc = GV_shape_generate_rectangle(&box, filter_shape_);
    GV_SEARCH_FILTER f{};
    std::snprintf(f.table, sizeof f.table, "%s", table_.c_str());
    std::snprintf(f.column, sizeof f.column, "SHAPE");
    f.filter_type = GV_SHAPE_FILTER;
    f.shape = filter_shape_;
    f.method = SM_ENVP;
    f.truth = 1;
    if (rc == 0) rc = GV_stream_set_spatial_constraints(stream_, 2, 0, 1, &f);
    return rc;
  }
  // The rows' count, or the failing status.
  long run() {
    const int rc = open();
    return rc == 0 ? rest() : rc == -4 ? finish(0, rc) : rc;
  }
  // Bound, executed and its first row fetched: 0, -4 for no row, or the failing status.
  int open() {
    int rc = GV_stream_bind_output_column(stream_, 1, row_shape_, &shape_indicator_);
    if (rc == 0) rc = GV_stream_bind_output_column(stream_, 2, &id_, &id_indicator_);
    if (rc == 0) rc = GV_stream_execute(stream_);
    if (rc == 0) rc = GV_stream_fetch(stream_);
    return rc;
  }
  // After open: the rows' count (the first one with them), or the failing status.
  long rest() {
    long rows = 1;
    int rc = 0;
    while ((rc = GV_stream_fetch(stream_)) == 0) ++rows;
    return finish(rows, rc);
  }

 private:
  GV_COORDREF* reference_ = nullptr;
  GV_SHAPE* filter_shape_ = nullptr;
  GV_SHAPE* row_shape_ = nullptr;
  GV_STREAM* stream_ = nullptr;
  std::string table_;
  int32_t id_ = 0;
  int16_t shape_indicator_ = 0, id_indicator_ = 0;

  long finish(long rows, int rc) {
    const int closed = GV_stream_close(stream_, 1);
    if (rc != -4) return rc;
    return closed != 0 ? closed : rows;
  }
};


// A point (5, 5 unless another is given) in the reference of TwoRoads::create_layer (of its false
// origin), freed with its holder; shape stays null when it could not be made.
struct PointShape {
  GV_COORDREF* reference = nullptr;
  GV_SHAPE* shape = nullptr;
  explicit PointShape(GV_POINT point = {5, 5}, double origin = -100) {
    GV_SHAPE* made = nullptr;
    int rc = GV_coordref_create(&reference);
    if (rc == 0) rc = GV_coordref_set_xy(reference, origin, -100, 1000);
    if (rc == 0) rc = GV_shape_create(reference, &made);
    if (rc == 0) rc = GV_shape_generate_point(1, &point, nullptr, nullptr, made);
    if (rc == 0) shape = made;
    else if (made != nullptr) GV_shape_free(made);
  }
  ~PointShape() {
    if (shape != nullptr) GV_shape_free(shape);
    if (reference != nullptr) GV_coordref_free(reference);
  }
  PointShape(const PointShape&) = delete;
  PointShape& operator=(const PointShape&) = delete;
};

class TwoRoads : public listener_test::ListenerTest {
 protected:
  static std::string user_password() { return "pw-" + user_role(); }

  void SetUp() override {
    // Room for every round's layer and registration on both roads.
    defs = "CONNECTIONS 8\nLAYERS 200\nREGISTRATIONS 200\nRASTERCOLUMNS 10\nLOCKS 100\nSTATELOCKS 100\n"
           "MAXTABLELOCKS 100\nOBJECTLOCKS 100\n" + more_defs;
    ListenerTest::SetUp();
    if (HasFatalFailure()) return;
    make_user_schema();
    sql("INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_STORAGE', '')");
    std::filesystem::copy_file(GVB_SERVER_LIBRARY, home.root() + "/bin/libtendrdb281.so",
                               std::filesystem::copy_options::overwrite_existing);
    start();
  }
  void TearDown() override {
    disconnect_all();
    for (const std::string& role : other_roles) {
      svrsys_test::pg_super(database, "DROP OWNED BY " + role + "; DROP SCHEMA IF EXISTS " + role + " CASCADE");
      svrsys_test::drop_login(database, role);
    }
    ListenerTest::TearDown();
    drop_user_schema();
  }

  // A second plain user of the instance (password "pw-" and his name unless another is given),
  // with his own schema and the use of gvb's; dropped when the test ends. His name.
  std::string add_other_role(const std::string& prefix, const std::string& password = "") {
    const std::string role = prefix + std::to_string(getpid());
    sql("CALL gvbcli.create_login_role('" + role + "', '" + (password.empty() ? "pw-" + role : password) + "', true)");
    other_roles.push_back(role);
    sql("GRANT USAGE ON SCHEMA gvb TO " + role);
    return role;
  }

  void disconnect_all() {
    for (GV_CONNECTION* c : connections) GV_connection_free(c);
    connections.clear();
  }

  // The plain user, or the administrator, whose states take the allocator's ids as they come.
  GV_CONNECTION* connect(bool direct, bool administrator = false) {
    return administrator ? connect_as(direct, svrsys_test::env("GVB_ADMIN_USER"), password())
                         : connect_as(direct, user_role(), user_password());
  }
  GV_CONNECTION* connect_as(bool direct, const std::string& user, const std::string& user_password) {
    GV_ERROR error{};
    GV_CONNECTION* c = nullptr;
    const std::string listener = "port:" + std::to_string(port);
    const std::string road = direct ? "gvb:db2:" + database : listener;
    const int rc = GV_connection_create(direct ? nullptr : "127.0.0.1", road.c_str(), direct ? nullptr : database.c_str(),
                                        user.c_str(), user_password.c_str(), &error, &c);
    EXPECT_EQ(rc, 0) << error.error_text << " " << error.dbms_text;
    if (c != nullptr) connections.push_back(c);
    return c;
  }

  // A nullable text column NAME of 20 characters, no row id.
  static GV_COLUMN_DEF name_column() {
    GV_COLUMN_DEF column{};
    std::snprintf(column.name, sizeof column.name, "NAME");
    column.column_type = GV_COLUMN_STRING;
    column.size = 20;
    column.nullable = 1;
    column.rowid_type = 3;
    return column;
  }

  // NAME, and OBJECTID, whose row ids the system keeps.
  static std::array<GV_COLUMN_DEF, 2> numbered_columns() {
    std::array<GV_COLUMN_DEF, 2> columns{name_column(), GV_COLUMN_DEF{}};
    std::snprintf(columns[1].name, sizeof columns[1].name, "OBJECTID");
    columns[1].column_type = GV_COLUMN_INTEGER;
    columns[1].rowid_type = 1;  // kept by the system
    return columns;
  }

  // A table with an integer column: its registration id, or the failing status. With system
  // row ids the registration then names the column GV_ROW_ID, kept by the system.
  static int32_t create_table(GV_CONNECTION* c, const std::string& table, bool system_rowids = false) {
    GV_COLUMN_DEF columns[1]{};
    std::snprintf(columns[0].name, sizeof columns[0].name, "ID");
    columns[0].column_type = GV_COLUMN_INTEGER;
    columns[0].nullable = 1;
    columns[0].rowid_type = 3;
    int rc = GV_table_create(c, table.c_str(), 1, columns, nullptr);
    GV_REGINFO* info = nullptr;
    EXPECT_EQ(GV_reginfo_create(&info), 0);
    if (rc == 0) rc = GV_registration_get_info(c, table.c_str(), info);
    if (rc == 0 && system_rowids) {
      rc = GV_reginfo_set_rowid_column(info, "GV_ROW_ID", 1);
      if (rc == 0) rc = GV_registration_alter(c, info);
    }
    int32_t id = -1;
    if (rc == 0) rc = GV_reginfo_get_id(info, &id);
    GV_reginfo_free(info);
    return rc != 0 ? rc : id;
  }

  // The registration id of a table: the id, or the failing status.
  static int32_t registration_id(GV_CONNECTION* c, const std::string& table) {
    GV_REGINFO* info = nullptr;
    EXPECT_EQ(GV_reginfo_create(&info), 0);
    int rc = GV_registration_get_info(c, table.c_str(), info);
    int32_t id = -1;
    if (rc == 0) rc = GV_reginfo_get_id(info, &id);
    GV_reginfo_free(info);
    return rc != 0 ? rc : id;
  }

  // A point layer on the table's column SHAPE, in the reference of the false origin (-100, -100)
  // unless another is given: its layer id, or the failing status.
  static int32_t create_layer(GV_CONNECTION* c, const std::string& table, double origin = -100) {
    GV_COORDREF* reference = nullptr;
    EXPECT_EQ(GV_coordref_create(&reference), 0);
    EXPECT_EQ(GV_coordref_set_xy(reference, origin, -100, 1000), 0);
    GV_LAYERINFO* layer = nullptr;
    EXPECT_EQ(GV_layerinfo_create(reference, &layer), 0);
    GV_coordref_free(reference);
    GV_ENVELOPE extent = {0, 0, 10, 10};
    int rc = GV_layerinfo_set_spatial_column(layer, table.c_str(), "SHAPE");
    if (rc == 0) rc = GV_layerinfo_set_shape_types(layer, 0x1 | 0x2);
    if (rc == 0) rc = GV_layerinfo_set_grid_sizes(layer, 1, 0, 0);
    if (rc == 0) rc = GV_layerinfo_set_envelope(layer, &extent);
    if (rc == 0) rc = GV_layer_create(c, layer, 0, 0);
    int32_t id = -1;
    if (rc == 0) rc = GV_layer_get_info(c, table.c_str(), "SHAPE", layer);
    if (rc == 0) rc = GV_layerinfo_get_id(layer, &id);
    GV_layerinfo_free(layer);
    return rc != 0 ? rc : id;
  }

  // The layer's description on the table's column SHAPE changed through the system: a new
  // definition for every connection. 0, or the failing status.
  static int describe_layer(GV_CONNECTION* c, const std::string& table, const std::string& text) {
    GV_COORDREF* reference = nullptr;
    GV_LAYERINFO* info = nullptr;
    int rc = GV_coordref_create(&reference);
    if (rc == 0) rc = GV_layerinfo_create(reference, &info);
    if (rc == 0) rc = GV_layer_get_info(c, table.c_str(), "SHAPE", info);
    if (rc == 0) rc = GV_layerinfo_set_description(info, text.c_str());
    if (rc == 0) rc = GV_layer_alter(c, info);
    if (info) GV_layerinfo_free(info);
    if (reference) GV_coordref_free(reference);
    return rc;
  }

  // A child of state 0: its id, or the failing status.
  static int32_t create_state(GV_CONNECTION* c) {
    GV_STATEINFO* fresh = nullptr;
    GV_STATEINFO* made = nullptr;
    EXPECT_EQ(GV_stateinfo_create(&fresh), 0);
    EXPECT_EQ(GV_stateinfo_create(&made), 0);
    int rc = GV_state_create(c, fresh, 0, made);
    int32_t id = -1;
    if (rc == 0) rc = GV_stateinfo_get_id(made, &id);
    GV_stateinfo_free(fresh);
    GV_stateinfo_free(made);
    return rc != 0 ? rc : id;
  }

  // A version on the state: its id, or the failing status.
  static int32_t create_version(GV_CONNECTION* c, const std::string& name, int32_t state) {
    GV_VERSIONINFO* wanted = nullptr;
    GV_VERSIONINFO* made = nullptr;
    EXPECT_EQ(GV_versioninfo_create(&wanted), 0);
    EXPECT_EQ(GV_versioninfo_create(&made), 0);
    EXPECT_EQ(GV_versioninfo_set_name(wanted, name.c_str()), 0);
    EXPECT_EQ(GV_versioninfo_set_state_id(wanted, state), 0);
    int rc = GV_version_create(c, wanted, 0, made);
    int32_t id = -1;
    if (rc == 0) rc = GV_versioninfo_get_id(made, &id);
    GV_versioninfo_free(wanted);
    GV_versioninfo_free(made);
    return rc != 0 ? rc : id;
  }

  // Rows written through a stream on the connection into its column NAME (or the one given),
  // their row ids (if any) left to the system: 0, or the failing status.
  static int write_row(GV_CONNECTION* c, const std::string& table, int rows = 1, const std::string& column = "NAME") {
    GV_STREAM* s = nullptr;
    int rc = GV_stream_create(c, &s);
    const char* columns[] = {column.c_str()};
    if (rc == 0) rc = GV_stream_insert_table(s, table.c_str(), 1, columns);
    for (int row = 0; rc == 0 && row < rows; ++row) {
      rc = GV_stream_set_string(s, 1, "first");
      if (rc == 0) rc = GV_stream_execute(s);
    }
    if (s != nullptr) {
      const int freed = GV_stream_free(s);
      if (rc == 0) rc = freed;
    }
    return rc;
  }

  // Rows of the name and a point (in the layer's reference of create_layer, of its false origin;
  // (5, 5) unless another is given) written through a stream on the connection: 0, or the
  // failing status.
  static int write_point(GV_CONNECTION* c, const std::string& table, int rows = 1, GV_POINT point = {5, 5},
                         double origin = -100) {
    const PointShape made(point, origin);
    GV_STREAM* s = nullptr;
    const char* columns[] = {"NAME", "SHAPE"};
    int rc = made.shape != nullptr ? GV_stream_create(c, &s) : -1;
    if (rc == 0) rc = GV_stream_insert_table(s, table.c_str(), 2, columns);
    for (int row = 0; rc == 0 && row < rows; ++row) {
      rc = GV_stream_set_string(s, 1, "point");
      if (rc == 0) rc = GV_stream_set_shape(s, 2, made.shape);
      if (rc == 0) rc = GV_stream_execute(s);
    }
    if (s != nullptr) {
      const int freed = GV_stream_free(s);
      if (rc == 0) rc = freed;
    }
    return rc;
  }

  // The integers of the table's column, in order.
  std::vector<int32_t> column_values(const std::string& table, const std::string& column) {
    std::vector<int32_t> values;
    const std::string listed = sql("SELECT string_agg(" + column + "::text, ',' ORDER BY " + column + ") FROM " + table);
    for (size_t at = 0; at < listed.size();) {
      const size_t comma = listed.find(',', at);
      values.push_back(std::stoi(listed.substr(at, comma - at)));
      at = comma == std::string::npos ? listed.size() : comma + 1;
    }
    return values;
  }

  // The ids written into a new log file of the table through the connection, each one checked
  // there (a row with id 0 would be refused): the log file's count, or the first failing status.
  static int into_log_file(GV_CONNECTION* c, const std::string& name, const std::string& table,
                           const std::vector<int32_t>& ids) {
    GV_LOGINFO* info = nullptr;
    int rc = GV_loginfo_create(&info);
    if (rc == 0) rc = GV_loginfo_set_name(info, name.c_str());
    if (rc == 0) rc = GV_loginfo_set_target_object(info, GV_LOG_TARGET_TABLE, table.c_str(), "");
    if (rc == 0) rc = GV_log_create(c, info);
    int32_t descriptor = 0;
    if (rc == 0) rc = GV_log_open_log(c, info, GV_LOG_APPEND, &descriptor);
    GV_loginfo_free(info);
    for (size_t i = 0; rc == 0 && i < ids.size(); ++i) rc = GV_log_add_id(c, descriptor, ids[i]);
    if (rc == 0) rc = GV_log_count(c, descriptor);
    const int closed = GV_log_close(c, descriptor);
    return rc < 0 ? rc : closed < 0 ? closed : rc;
  }

  // A raster column RAS added to the table: its id, or the failing status.
  static int32_t create_raster_column(GV_CONNECTION* c, const std::string& table) {
    GV_RASCOLINFO* column = nullptr;
    EXPECT_EQ(GV_rascolinfo_create(&column), 0);
    int rc = GV_rascolinfo_set_raster_column(column, table.c_str(), "RAS");
    if (rc == 0) rc = GV_rastercolumn_create(c, column);
    if (rc == 0) rc = GV_rastercolumn_get_info_by_name(c, table.c_str(), "RAS", column);
    int32_t id = -1;
    if (rc == 0) rc = GV_rascolinfo_get_id(column, &id);
    GV_rascolinfo_free(column);
    return rc != 0 ? rc : id;
  }

  // A raster of the column: its id, or the failing status.
  static int32_t create_raster(GV_CONNECTION* c, int32_t column) {
    GV_RASTERINFO* raster = nullptr;
    EXPECT_EQ(GV_rasterinfo_create(&raster), 0);
    int32_t id = -1;
    int rc = GV_rasterinfo_set_rascol_id(raster, column);
    if (rc == 0) rc = GV_raster_create(c, raster, &id);
    GV_rasterinfo_free(raster);
    return rc != 0 ? rc : id;
  }

  // A band of 4 x 4 16-bit pixels in the column, not yet in a raster (so its number must be the
  // column's only such one): its id, or the failing status.
  static int32_t create_band(GV_CONNECTION* c, int32_t column, int32_t number) {
    GV_RASBANDINFO* band = nullptr;
    EXPECT_EQ(GV_rasbandinfo_create(&band), 0);
    const GV_ENVELOPE extent{0, 0, 3, 3};
    int rc = GV_rasbandinfo_set_rascol_id(band, column);
    if (rc == 0) rc = GV_rasbandinfo_set_band_number(band, number);
    if (rc == 0) rc = GV_rasbandinfo_set_pixel_type(band, 64);
    if (rc == 0) rc = GV_rasbandinfo_set_band_size(band, 4, 4);
    if (rc == 0) rc = GV_rasbandinfo_set_tile_size(band, 4, 4);
    if (rc == 0) rc = GV_rasbandinfo_set_extent(band, &extent);
    int32_t id = -1;
    if (rc == 0) rc = GV_rasterband_create(c, band, &id);
    GV_rasbandinfo_free(band);
    return rc != 0 ? rc : id;
  }

  // A locator of the name with one property (a metadata record): 0, or the failing status.
  static int create_locator(GV_CONNECTION* c, const std::string& name) {
    GV_LOCATORINFO* l = nullptr;
    int rc = GV_locatorinfo_create(&l);
    char* property_names[1] = {const_cast<char*>("ZONE")};
    char* property_values[1] = {const_cast<char*>("abc")};
    if (rc == 0) rc = GV_locatorinfo_set_name(l, name.c_str());
    if (rc == 0) rc = GV_locatorinfo_set_category(l, "ADDRESS");
    if (rc == 0) rc = GV_locatorinfo_set_description(l, "a locator");
    if (rc == 0) rc = GV_locatorinfo_set_property_values(l, 1, property_names, property_values);
    if (rc == 0) rc = GV_locator_create(c, l);
    if (l != nullptr) GV_locatorinfo_free(l);
    return rc;
  }

  std::vector<GV_CONNECTION*> connections;
  std::vector<std::string> other_roles;
  std::string more_defs;  // instance parameters of a test's own, after the fixture's (the last value wins)
};

}  // namespace two_roads

#endif
