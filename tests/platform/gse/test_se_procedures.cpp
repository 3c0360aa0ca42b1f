// The Spatial Extender's registration procedures, called as the layer code calls them
// (through the statement layer, "call db2gse!..."): their codes, the catalogue rows they
// write, and who may call them.
#include <libpq-fe.h>
#include <unistd.h>

#include <string>

#include "gse/gse_messages.h"
#include "platform/cli/cli_fixture.h"

namespace {

using clitest::Diag;
using clitest::diag_of;
using clitest::sql;

// The tests work on one shared catalogue, so their rows are told apart by owner_ and by the block
// of numbers starting at srid_, and TearDown deletes by the same two keys. A test that stores rows
// under another schema or number has to remove them itself.
class SeProcedures : public clitest::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // The catalogue is shared by the tests that run at once: numbers of this process's own.
    srid_ = 1000000 + (getpid() % 100000) * 10;
    // Registration rows are stored and looked up under the upper-case schema name, while schema
    // itself serves in plain SQL. The cast to unsigned char is needed because toupper is undefined
    // for negative char values.
    owner_ = schema;
    for (char& c : owner_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  void TearDown() override {
    if (hdbc) {
      // Ends whatever transaction the test left open, so uncommitted rows disappear and the
      // deletes below start in a new one, even after a test that stopped halfway.
      SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK);
      run("DELETE FROM db2gse.gse_layer_geom WHERE f_table_schema = '" + owner_ + "'");
      run("DELETE FROM db2gse.gse_layer WHERE layer_schema = '" + owner_ + "'");
      // The whole block of ten numbers is cleared, not just srid_, so that a row left by a call
      // that should have been refused goes as well.
      run("DELETE FROM db2gse.gse_spatial_ref WHERE srid BETWEEN " + std::to_string(srid_) + " AND " +
          std::to_string(srid_ + 9));
      // Spatial references point to their coordinate system, so this row can go only after the
      // ones above.
      run("DELETE FROM db2gse.gse_coord_ref WHERE scid = " + std::to_string(srid_));
      commit();
    }
    CliTest::TearDown();
  }

  // A refusal by a procedure is a normal answer: rc stays SQL_SUCCESS and code and text carry the
  // reason. Any other rc means the call itself failed, and the helpers report that as a test
  // failure.
  struct Answer {
    SQLRETURN rc;
    SQLINTEGER code;
    std::string text;
  };

  Answer enable_sref(int32_t srid, int32_t scid) {
    SQLHSTMT s = stmt();
    // The code starts at -99 so that a call which never fills the output parameter is not mistaken
    // for success, which is 0.
    Answer a{SQLPrepare(s, sql("call db2gse!gse_enable_sref(?,?,?,?,?,?,?,?,?,?,?,?)"), SQL_NTS), -99, ""};
    std::string name = "SREF_" + std::to_string(srid);
    // In order: falsex, falsey, xyunits, falsez, zunits, falsem and munits. The first test looks
    // for exactly these values in the stored row, so both places must change together.
    double values[7] = {-100, -200, 1000, 0, 1, 0, 1};
    // The call layer keeps the addresses of these indicators and of the bound values and reads
    // them at execution, so they must live until SQLExecute returns. SQL_NTS marks a
    // null-terminated string.
    SQLLEN nts = SQL_NTS, zero = 0, code_ind = 0, text_ind = 0;
    char text[1025] = {};
    SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &srid, 0, &zero);
    SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 64, 0, name.data(), 0, &nts);
    // The seven doubles take parameters 3 to 9: i = 0 binds parameter 3 and i = 6 binds parameter
    // 9.
    for (int i = 0; i < 7; ++i)
      SQLBindParameter(s, static_cast<SQLUSMALLINT>(3 + i), SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 8, 0, &values[i],
                       0, &zero);
    SQLBindParameter(s, 10, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &scid, 0, &zero);
    SQLBindParameter(s, 11, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &a.code, 0, &code_ind);
    // The parameter is declared with 1024 characters, and the buffer has one byte more for the
    // terminating null.
    SQLBindParameter(s, 12, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 1024, 0, text, sizeof text, &text_ind);
    // Execution is tried only after a successful prepare, so rc reports whichever of the two steps
    // failed first.
    if (a.rc == SQL_SUCCESS) a.rc = SQLExecute(s);
    // The diagnostics belong to the statement handle and have to be read before it is freed below.
    if (a.rc != SQL_SUCCESS) ADD_FAILURE() << diag_of(SQL_HANDLE_STMT, s).message;
    a.text = text;
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return a;
  }

  // Serves procedures that take one srid and give back a code and a text; the caller passes the
  // whole call text with its three markers.
  Answer srid_call(const char* text_sql, int32_t srid) {
    SQLHSTMT s = stmt();
    Answer a{SQLPrepare(s, sql(text_sql), SQL_NTS), -99, ""};
    SQLLEN zero = 0, code_ind = 0, text_ind = 0;
    char text[1025] = {};
    SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &srid, 0, &zero);
    SQLBindParameter(s, 2, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &a.code, 0, &code_ind);
    SQLBindParameter(s, 3, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 1024, 0, text, sizeof text, &text_ind);
    if (a.rc == SQL_SUCCESS) a.rc = SQLExecute(s);
    if (a.rc != SQL_SUCCESS) ADD_FAILURE() << diag_of(SQL_HANDLE_STMT, s).message;
    a.text = text;
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return a;
  }

  // The registration call as the layer code binds it: 21 parameters.
  Answer register_layer(const std::string& table, const std::string& column, const char* type_name, int32_t srid,
                        const std::string& base_table = "") {
    SQLHSTMT s = stmt();
    Answer a{SQLPrepare(s, sql("call db2gse!gse_register_layer (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"), SQL_NTS),
             -99, ""};
    // The binding takes non-const pointers, so the const arguments are copied into local strings,
    // which also stay alive until the execution.
    std::string owner = owner_, tab = table, col = column, type = type_name;
    // Without a base table the layer is its own base, so the table name is sent twice, as
    // parameters 2 and 7.
    std::string base = base_table.empty() ? table : base_table;
    SQLLEN nts = SQL_NTS, zero = 0, null = SQL_NULL_DATA, code_ind = 0, text_ind = 0;
    SQLSMALLINT flag = 0;
    char text[1025] = {}, empty[2] = {};
    SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, owner.data(), 0, &nts);
    SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, tab.data(), 0, &nts);
    SQLBindParameter(s, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, col.data(), 0, &nts);
    SQLBindParameter(s, 4, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, type.data(), 0, &nts);
    SQLBindParameter(s, 5, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &srid, 0, &zero);
    // The base owner is always the layer's owner, and parameter 8 likewise repeats the layer's
    // column; only the base table can differ.
    SQLBindParameter(s, 6, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, owner.data(), 0, &nts);
    SQLBindParameter(s, 7, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, base.data(), 0, &nts);
    SQLBindParameter(s, 8, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, col.data(), 0, &nts);
    SQLBindParameter(s, 9, SQL_PARAM_INPUT, SQL_C_SHORT, SQL_SMALLINT, 0, 0, &flag, 0, &zero);
    // Parameters 10 to 19 are sent as SQL NULL. The indicator decides that, so the content of the
    // buffer does not matter.
    for (SQLUSMALLINT i = 10; i <= 19; ++i)
      SQLBindParameter(s, i, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, empty, 0, &null);
    SQLBindParameter(s, 20, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &a.code, 0, &code_ind);
    SQLBindParameter(s, 21, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 1024, 0, text, sizeof text, &text_ind);
    if (a.rc == SQL_SUCCESS) a.rc = SQLExecute(s);
    if (a.rc != SQL_SUCCESS) ADD_FAILURE() << diag_of(SQL_HANDLE_STMT, s).message;
    a.text = text;
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return a;
  }

  // Takes the layer's own table name, not its base, and returns the same kind of answer as the
  // registration.
  Answer unregister_layer(const std::string& table, const std::string& column) {
    SQLHSTMT s = stmt();
    Answer a{SQLPrepare(s, sql("call db2gse!gse_unregist_layer (?,?,?,?,?)"), SQL_NTS), -99, ""};
    std::string owner = owner_, tab = table, col = column;
    SQLLEN nts = SQL_NTS, code_ind = 0, text_ind = 0;
    char text[1025] = {};
    SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, owner.data(), 0, &nts);
    SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, tab.data(), 0, &nts);
    SQLBindParameter(s, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 128, 0, col.data(), 0, &nts);
    SQLBindParameter(s, 4, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &a.code, 0, &code_ind);
    SQLBindParameter(s, 5, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 1024, 0, text, sizeof text, &text_ind);
    if (a.rc == SQL_SUCCESS) a.rc = SQLExecute(s);
    if (a.rc != SQL_SUCCESS) ADD_FAILURE() << diag_of(SQL_HANDLE_STMT, s).message;
    a.text = text;
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return a;
  }

  // Creates the coordinate system and a spatial reference that both carry the number srid_, so
  // later calls can use it as srid and scid alike. Nothing is committed here: a test that goes on
  // with a second connection must commit first.
  void make_reference() {
    // The column name desc is a reserved word in SQL, hence the quotes.
    ok("INSERT INTO db2gse.gse_coord_ref (scid, sc_name, auth_name, auth_srid, \"desc\", srtext) VALUES (" +
       std::to_string(srid_) + ", 'CREF_T', NULL, NULL, NULL, 'UNKNOWN')");
    ASSERT_EQ(enable_sref(srid_, srid_).code, 0);
  }

  // The text begins with WHERE, so callers extend it with further AND conditions.
  std::string where_layer(const std::string& table) {
    return " WHERE layer_schema = '" + owner_ + "' AND layer_table = '" + table + "'";
  }

  // A new login role of this process, with its own schema when asked and what the administrator
  // sets up for it, and a connection as that role (null when it fails).
  PGconn* connect_as_new_role(const std::string& role, bool own_schema, const std::string& set_up) {
    const std::string password = "pw-" + role;
    // Removes a role of the same name that an earlier run with the same process id may have left
    // behind.
    run("CALL gvbcli.drop_login_role('" + role + "')");
    ok("CALL gvbcli.create_login_role('" + role + "', '" + password + "', " + (own_schema ? "true" : "false") + ")");
    if (!set_up.empty()) ok(set_up);
    // Another session sees only committed changes, so without this the login below would not find
    // the role or its grants.
    commit();
    const char* keys[] = {"dbname", "user", "password", nullptr};
    // No host or port is given, so libpq takes them from its environment variables or defaults.
    const char* values[] = {"postgres", role.c_str(), password.c_str(), nullptr};
    PGconn* pg = PQconnectdbParams(keys, values, 0);
    // The caller owns the connection and must close it with PQfinish.
    if (PQstatus(pg) == CONNECTION_OK) return pg;
    ADD_FAILURE() << PQerrorMessage(pg);
    // libpq normally returns an object for a failed connection too, which must be freed, and only
    // after its error message has been read.
    PQfinish(pg);
    return nullptr;
  }
  // The first value a statement gives, "ok" for a command, else "error: " and the message.
  static std::string first_of(PGconn* pg, const std::string& text) {
    // When the text holds several statements, PQexec runs them as one transaction unless they say
    // otherwise, and returns the result of the last one or of the first that fails.
    PGresult* r = PQexec(pg, text.c_str());
    // A CALL with output parameters gives one row, so for the catalogue procedures this first cell
    // is the code as text, such as "0" or "-1". A query passed here must give at least one row.
    std::string v = PQresultStatus(r) == PGRES_TUPLES_OK     ? PQgetvalue(r, 0, 0)
                    : PQresultStatus(r) == PGRES_COMMAND_OK ? std::string("ok")
                                                            : std::string("error: ") + PQresultErrorMessage(r);
    PQclear(r);
    return v;
  }

  // Start of a block of ten numbers taken from the process id: pid 12345 gives 1000000 + 12345 *
  // 10 = 1123450, so the block runs to 1123459. The remainder keeps the highest possible number at
  // 1999999. Process ids that differ by a multiple of 100000 would share a block.
  int32_t srid_ = 0;
  std::string owner_;
};

TEST_F(SeProcedures, SpatialReferencesAreEnabledAndDisabledWithTheirCodes) {
  ok("INSERT INTO db2gse.gse_coord_ref (scid, sc_name, auth_name, auth_srid, \"desc\", srtext) VALUES (" +
     std::to_string(srid_) + ", 'CREF_T', NULL, NULL, NULL, 'UNKNOWN')");
  Answer a = enable_sref(srid_, srid_);
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.text, gse_message_text(0));
  // Checks each stored value against what enable_sref bound, which would show parameters that were
  // swapped on the way.
  EXPECT_EQ(value("SELECT count(*) FROM db2gse.gse_spatial_ref WHERE srid = " + std::to_string(srid_) +
                  " AND sr_name = 'SREF_" + std::to_string(srid_) + "' AND falsex = -100 AND falsey = -200 AND "
                  "xyunits = 1000 AND falsez = 0 AND zunits = 1 AND falsem = 0 AND munits = 1 AND scid = " +
                  std::to_string(srid_)),
            1);
  // The identical call again: the coordinate system is still valid, so the number already in use
  // is the reason for the refusal.
  EXPECT_EQ(enable_sref(srid_, srid_).code, GSE_SRID_EXISTS);
  // srid_ + 1 is free, and no coordinate system is made under srid_ + 5, so the scid is the part
  // that fails.
  a = enable_sref(srid_ + 1, srid_ + 5);
  EXPECT_EQ(a.code, GSE_NO_SUCH_SCID);
  EXPECT_EQ(a.text, gse_message_text(GSE_NO_SUCH_SCID));
  EXPECT_EQ(value("SELECT count(*) FROM db2gse.gse_spatial_ref WHERE srid = " + std::to_string(srid_ + 1)), 0);

  // The refused call above left nothing under srid_ + 1, so there is nothing to disable.
  EXPECT_EQ(srid_call("call db2gse!gse_disable_sref(?,?,?)", srid_ + 1).code, GSE_NO_SUCH_SRID);
  EXPECT_EQ(srid_call("call db2gse!gse_disable_sref(?,?,?)", srid_).code, 0);
  EXPECT_EQ(value("SELECT count(*) FROM db2gse.gse_spatial_ref WHERE srid = " + std::to_string(srid_)), 0);
  commit();
}

TEST_F(SeProcedures, RegistrationWritesBothCatalogueRowsAndAnswersItsCodes) {
  make_reference();
  ok("CREATE TABLE ROADS (NAME VARCHAR(40), SHAPE DB2GSE.ST_MultiLineString, GV_ROW_ID INTEGER)");
  ok("CREATE TABLE FULL_ROADS (NAME VARCHAR(40), SHAPE DB2GSE.ST_MultiLineString, GV_ROW_ID INTEGER)");
  // One row with a value in the spatial column is what later makes the registration of FULL_ROADS
  // answer GSE_COLUMN_HOLDS_VALUES.
  ok("INSERT INTO FULL_ROADS (NAME, SHAPE) VALUES ('a', DB2GSE.ST_MultiLineString())");
  // The layers catalogue refers to the registration row.
  ok("CREATE TABLE LAYERS (OWNER VARCHAR(128), TABLE_NAME VARCHAR(128), SPATIAL_COLUMN VARCHAR(32), "
     "FOREIGN KEY (OWNER, TABLE_NAME, SPATIAL_COLUMN) REFERENCES DB2GSE.GSE_LAYER (LAYER_SCHEMA, LAYER_TABLE, "
     "LAYER_COLUMN))");
  commit();

  Answer a = register_layer("ROADS", "SHAPE", "ST_MULTILINESTRING", srid_);
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(value("SELECT count(*) FROM db2gse.gse_layer" + where_layer("ROADS") +
                  " AND layer_column = 'SHAPE' AND srid = " + std::to_string(srid_)),
            1);
  // No base table was passed, so the b_ columns must repeat the f_ columns.
  EXPECT_EQ(value("SELECT count(*) FROM db2gse.gse_layer_geom WHERE f_table_schema = '" + owner_ +
                  "' AND f_table_name = 'ROADS' AND f_geometry_column = 'SHAPE' AND b_table_schema = '" + owner_ +
                  "' AND b_table_name = 'ROADS' AND b_geometry_column = 'SHAPE'"),
            1);
  // The foreign key accepts this row only because the registration wrote its gse_layer row under
  // exactly these upper-case names.
  ok("INSERT INTO LAYERS VALUES ('" + owner_ + "', 'ROADS', 'SHAPE')");
  commit();

  struct Case {
    const char* what;
    std::string table, column;
    const char* type;
    int32_t srid;
    int code;
  };
  // Two cases break more than one rule and so fix which code wins: FULL_ROADS holds values, yet an
  // unknown spatial reference and a bad type name are each answered with their own code instead of
  // GSE_COLUMN_HOLDS_VALUES.
  const Case cases[] = {
      {"registered already", "ROADS", "SHAPE", "ST_MULTILINESTRING", srid_, GSE_ALREADY_REGISTERED},
      {"column holding values", "FULL_ROADS", "SHAPE", "ST_MULTILINESTRING", srid_, GSE_COLUMN_HOLDS_VALUES},
      {"column not spatial", "ROADS", "NAME", "ST_POINT", srid_, GSE_NOT_SPATIAL},
      {"no such column", "ROADS", "NOPE", "ST_POINT", srid_, GSE_NO_SUCH_COLUMN},
      {"no such table", "NOPE", "SHAPE", "ST_POINT", srid_, GSE_NO_SUCH_COLUMN},
      {"unknown spatial reference", "FULL_ROADS", "SHAPE", "ST_MULTILINESTRING", srid_ + 3, GSE_NO_SUCH_SRID},
      {"not a spatial type name", "FULL_ROADS", "SHAPE", "ST_CIRCLE", srid_, GSE_BAD_TYPE_NAME},
  };
  for (const Case& c : cases) {
    a = register_layer(c.table, c.column, c.type, c.srid);
    EXPECT_EQ(a.code, c.code) << c.what;
    EXPECT_EQ(a.text, gse_message_text(c.code)) << c.what;
  }
  // FULL_ROADS was tried three times above, and none of the refusals may leave a row behind.
  EXPECT_EQ(value("SELECT count(*) FROM db2gse.gse_layer" + where_layer("FULL_ROADS")), 0);
  // A spatial reference in use stays.
  EXPECT_EQ(srid_call("call db2gse!gse_disable_sref(?,?,?)", srid_).code, GSE_SRID_IN_USE);

  // Unregistering, once the layers row is gone; then the column is unknown.
  ok("DELETE FROM LAYERS");
  EXPECT_EQ(unregister_layer("ROADS", "SHAPE").code, 0);
  EXPECT_EQ(value("SELECT count(*) FROM db2gse.gse_layer" + where_layer("ROADS")), 0);
  EXPECT_EQ(value("SELECT count(*) FROM db2gse.gse_layer_geom WHERE f_table_schema = '" + owner_ + "'"), 0);
  // The second call finds no registration and answers with a code of its own instead of repeating
  // the success.
  EXPECT_EQ(unregister_layer("ROADS", "SHAPE").code, GSE_NOT_REGISTERED);
  commit();
}

TEST_F(SeProcedures, AViewLayerRecordsItsBaseColumn) {
  make_reference();
  ok("CREATE TABLE PARCELS (SHAPE DB2GSE.ST_Polygon, GV_ROW_ID INTEGER)");
  ok("CREATE VIEW PARCELS_V AS SELECT SHAPE, GV_ROW_ID FROM PARCELS");
  // The view is the layer and PARCELS its base, so the f_ columns must name the view and the b_
  // columns the table.
  EXPECT_EQ(register_layer("PARCELS_V", "SHAPE", "ST_POLYGON", srid_, "PARCELS").code, 0);
  EXPECT_EQ(value("SELECT count(*) FROM db2gse.gse_layer_geom WHERE f_table_name = 'PARCELS_V' AND "
                  "b_table_name = 'PARCELS' AND f_table_schema = '" + owner_ + "'"),
            1);
  commit();
}

// No caller gains the catalogue owner's rights: a plain user can neither write the catalogue
// nor register another user's column, nor manage spatial references.
TEST_F(SeProcedures, CallersAreChecked) {
  make_reference();
  ok("CREATE TABLE ROADS (SHAPE DB2GSE.ST_LineString)");
  // The second connection has to see the spatial reference and the table; otherwise its calls
  // could fail for a reason other than missing rights.
  commit();
  const std::string role = "gse_plain_" + std::to_string(getpid());
  // The role may use the schema, so the refused registration below comes from not owning the table
  // and not from being unable to reach it.
  PGconn* pg = connect_as_new_role(role, false, "GRANT USAGE ON SCHEMA " + schema + " TO " + role);
  ASSERT_NE(pg, nullptr);
  auto code_of = [&](const std::string& call) { return first_of(pg, call); };
  const std::string srid = std::to_string(srid_);
  // The number is free and the coordinate system exists, so the call is not refused for either of
  // those.
  EXPECT_EQ(code_of("CALL db2gse.gse_enable_sref(" + std::to_string(srid_ + 2) + ", 'x', 0, 0, 1, 0, 1, 0, 1, " + srid +
                    ", NULL, NULL)"),
            "-1");
  EXPECT_EQ(code_of("CALL db2gse.gse_disable_sref(" + srid + ", NULL, NULL)"), "-1");
  {
    // Called again because first_of returns just the first column, the code, while the message
    // stands in the second.
    PGresult* r = PQexec(pg, ("CALL db2gse.gse_disable_sref(" + srid + ", NULL, NULL)").c_str());
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
    const std::string text = PQgetvalue(r, 0, 1);
    PQclear(r);
    EXPECT_NE(text.find("spatial reference systems needs the administrator"), std::string::npos) << text;
  }
  EXPECT_EQ(code_of("CALL db2gse.gse_register_layer('" + owner_ + "', 'ROADS', 'SHAPE', 'ST_LINESTRING', " + srid +
                    ", NULL, NULL, NULL, 0::smallint, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                    "NULL, NULL)"),
            "-1");
  // The routines the procedures use inside are not the caller's.
  for (const std::string& internal :
       {"SELECT db2gse.gse_layer_write('" + owner_ + "', 'ROADS', 'SHAPE', " + srid + ", '', '', '')",
        "SELECT db2gse.gse_column_holds_values(CAST('" + schema + ".roads' AS REGCLASS), 'shape')",
        "SELECT relname FROM db2gse.gse_find_column('" + owner_ + "', 'ROADS', 'SHAPE')"})
    EXPECT_NE(code_of(internal).find("permission denied"), std::string::npos) << internal;
  // RETURNING makes a successful insert yield a value, but the expected outcome is the permission
  // error that first_of passes on as text.
  EXPECT_NE(code_of("INSERT INTO db2gse.gse_layer (layer_schema, layer_table, layer_column) VALUES ('" + owner_ +
                    "', 'ROADS', 'SHAPE') RETURNING 1")
                .find("permission denied"),
            std::string::npos);
  PQfinish(pg);
  EXPECT_EQ(value("SELECT count(*) FROM db2gse.gse_layer" + where_layer("ROADS")), 0);
  // The table's owner (here the administrative user) may register it.
  EXPECT_EQ(register_layer("ROADS", "SHAPE", "ST_LINESTRING", srid_).code, 0);
  commit();
  // PostgreSQL does not drop a role that still holds privileges on an object, so the grant made
  // for this test is taken back first.
  ok("REVOKE USAGE ON SCHEMA " + schema + " FROM " + role);
  ok("CALL gvbcli.drop_login_role('" + role + "')");
  commit();
}

// Every name the registration stores passes the system's name rule, the base names included:
// a table whose name holds a quote, a blank, a parenthesis, a comment or a semicolon is not
// registered, although it exists and its column is spatial.
TEST_F(SeProcedures, NamesOutsideTheNameRuleAreNotRegistered) {
  make_reference();
  ok("CREATE TABLE PARCELS (SHAPE DB2GSE.ST_Polygon)");
  // Each name carries characters that would change the meaning of an SQL text if it were pasted in
  // unquoted.
  const char* names[] = {"P'X", "P X", "P(X)", "P--X", "P/*X*/", "P;X"};
  for (const char* name : names) {
    // The double quotes let the table really be created under this name. The registration gets the
    // bare name as a bound value, so its refusal cannot come from a missing table.
    std::string quoted = std::string("\"") + name + "\"";
    ok("CREATE TABLE " + quoted + " (SHAPE DB2GSE.ST_Polygon)");
    Answer a = register_layer(name, "SHAPE", "ST_POLYGON", srid_);
    EXPECT_EQ(a.code, GSE_BAD_NAME) << name;
    EXPECT_EQ(a.text, gse_message_text(GSE_BAD_NAME)) << name;
    // Here the layer name is acceptable and only the base name breaks the rule, so the answer
    // shows that the base is checked too.
    EXPECT_EQ(register_layer("PARCELS", "SHAPE", "ST_POLYGON", srid_, name).code, GSE_BAD_NAME) << "base " << name;
  }
  EXPECT_EQ(value("SELECT count(*) FROM db2gse.gse_layer WHERE layer_schema = '" + owner_ + "'"), 0);
  EXPECT_EQ(value("SELECT count(*) FROM db2gse.gse_layer_geom WHERE f_table_schema = '" + owner_ + "'"), 0);
  // The same table registers once the odd base name is left out, so nothing about PARCELS itself
  // caused the refusals.
  EXPECT_EQ(register_layer("PARCELS", "SHAPE", "ST_POLYGON", srid_).code, 0);
  commit();
}

// A plain role (login and nothing else) registers its own columns with every check applied,
// adds a coordinate system, and adds a spatial reference only as the next free srid under the
// name the system gives it.
TEST_F(SeProcedures, APlainRoleTakesOnlyItsOwnRoad) {
  make_reference();
  // Makes the spatial reference visible to the role's own connection. It also ensures that
  // max(srid), read there below, is a number and not null.
  commit();
  const std::string role = "gse_user_" + std::to_string(getpid());
  PGconn* pg = connect_as_new_role(role, true, "");
  ASSERT_NE(pg, nullptr);
  // The qualified name is required: inside its own initialiser a plain first_of would mean this
  // variable and not the static function.
  auto first_of = [&](const std::string& text) { return SeProcedures::first_of(pg, text); };
  const std::string srid = std::to_string(srid_);
  // The three statements go in one PQexec and thus one transaction, so "ok" means both tables and
  // the row exist.
  ASSERT_EQ(first_of("CREATE TABLE " + role + ".roads (name VARCHAR(10), shape db2gse.st_linestring);"
                     "CREATE TABLE " + role + ".full_roads (name VARCHAR(10), shape db2gse.st_linestring);"
                     "INSERT INTO " + role + ".full_roads (name, shape) VALUES ('a', db2gse.st_linestring())"),
            "ok");
  // The owner is passed as the lower-case role name, and the count and the deletes below look for
  // the row under that same spelling.
  auto registration = [&](const char* table, const char* column, const char* type) {
    return first_of("CALL db2gse.gse_register_layer('" + role + "', '" + table + "', '" + column + "', '" + type +
                    "', " + srid + ", NULL, NULL, NULL, 0::smallint, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                    "NULL, NULL, NULL, NULL, NULL)");
  };
  struct Case {
    const char* table;
    const char* column;
    const char* type;
    int code;
  } cases[] = {{"ROADS", "NAME", "ST_POINT", GSE_NOT_SPATIAL},
               {"ROADS", "SHAPE", "ST_CIRCLE", GSE_BAD_TYPE_NAME},
               {"FULL_ROADS", "SHAPE", "ST_LINESTRING", GSE_COLUMN_HOLDS_VALUES},
               {"ROADS", "SHAPE", "ST_LINESTRING", 0}};
  // The refusals come before the one success, on purpose in this order: once ROADS.SHAPE is
  // registered, a further attempt could be answered as a repeat.
  for (const Case& c : cases) EXPECT_EQ(registration(c.table, c.column, c.type), std::to_string(c.code)) << c.table;
  EXPECT_EQ(value("SELECT count(*) FROM db2gse.gse_layer WHERE layer_schema = '" + role + "'"), 1);

  // A coordinate system, then the next free srid under its system name.
  const std::string scid = first_of("CALL db2gse.gse_enable_cref('PROJCS[\"" + role + "\"]', NULL, NULL, NULL)");
  // The role's connection commits each statement by itself, so this session can already see the
  // new row.
  ASSERT_EQ(value("SELECT count(*) FROM db2gse.gse_coord_ref WHERE scid = " + scid + " AND sc_name = 'CREF_" +
                  scid + "'"),
            1)
      << scid;
  auto enable = [&](const std::string& id, const std::string& name) {
    return first_of("CALL db2gse.gse_enable_sref(" + id + ", '" + name + "', 0, 0, 1, 0, 1, 0, 1, " + scid +
                    ", NULL, NULL)");
  };
  std::string next = first_of("SELECT max(srid) + 1 FROM db2gse.gse_spatial_ref");
  // Id and name agree with each other here, so being 1000 ahead of the next free number is what
  // gets the call refused.
  EXPECT_EQ(enable(std::to_string(std::stoll(next) + 1000), "SREF_" + std::to_string(std::stoll(next) + 1000)), "-1")
      << "an id ahead of the next";
  EXPECT_EQ(enable(next, "MINE"), "-1") << "a name of its own";
  std::string made;
  // The maximum is read again on each attempt, because a number taken between the query and the
  // call makes the call fail. The loop ends at the first "0" or after five attempts.
  for (int attempt = 0; attempt < 5 && made != "0"; ++attempt) {  // another test may take the id first
    next = first_of("SELECT max(srid) + 1 FROM db2gse.gse_spatial_ref");
    made = enable(next, "SREF_" + next);
  }
  EXPECT_EQ(made, "0");
  // The role owns this schema and its tables, and PostgreSQL does not drop a role that still owns
  // objects.
  EXPECT_EQ(first_of("DROP SCHEMA " + role + " CASCADE"), "ok");
  PQfinish(pg);
  EXPECT_EQ(value("SELECT count(*) FROM db2gse.gse_spatial_ref WHERE srid = " + next + " AND scid = " + scid), 1);
  // TearDown deletes by owner_ and the srid_ block, which need not cover rows stored under the
  // role's name or the numbers the system gave out, so they are removed here. The spatial
  // reference goes before the coordinate system it points to.
  run("DELETE FROM db2gse.gse_layer_geom WHERE f_table_schema = '" + role + "'");
  run("DELETE FROM db2gse.gse_layer WHERE layer_schema = '" + role + "'");
  run("DELETE FROM db2gse.gse_spatial_ref WHERE srid = " + next);
  run("DELETE FROM db2gse.gse_coord_ref WHERE scid = " + scid);
  commit();
  ok("CALL gvbcli.drop_login_role('" + role + "')");
  commit();
}

}  // namespace
