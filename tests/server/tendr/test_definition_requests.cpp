// Spatial references and the DBTUNE import and export through the channels of running server
// processes.
#include <fstream>
#include <sstream>

#include <cstring>
#include <vector>

#include "gm/gm81.h"
#include "system/gvs_filter.h"
#include "server/tendr/instance_servers.h"

namespace {

using namespace tendr_test;

// Client sessions send requests to running server processes and check the status, then whatever
// follows it in the reply. Setup seeds one spatial reference and opens an administrator's session.
// The second fixture adds three tables and a session of a user who may read but does not own them.
// Requests share one channel, so a reply has to be read to its end before the next request, or the
// next status is taken from leftover bytes. Direct SQL against the database confirms what was
// stored.
class DefinitionRequests : public ServedInstance {
 protected:
  Session admin;

  void SetUp() override {
    ServedInstance::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the rest would run without a working server.
    if (HasFatalFailure()) return;
    // Exactly one reference, number 1, is left, which the create test copies from and counts on
    // later.
    sql("DELETE FROM db2gse.gse_spatial_ref; DELETE FROM db2gse.gse_coord_ref;"
        "INSERT INTO db2gse.gse_coord_ref VALUES (1, 'plane', NULL, NULL, NULL, 'UNKNOWN');"
        "INSERT INTO db2gse.gse_spatial_ref VALUES (1, 'SREF_1', 1, -200, 1000, 0, 1, -5, 10, 1)");
    serve_admin(&admin);
  }
  // SpatialRefCreate: the status, and after 0 or -254 the record.
  static int32_t create(Session& c, GV_SPATIALREF* record) {
    c.start(CH_CMD_SpatialRefCreate);
    CH_write_spatialref(c.channel, record);
    const int32_t status = c.done();
    // The record follows a refusal with -254 as well as a success, so it is read in both cases;
    // other statuses bring no record. The caller's record is overwritten with the reply.
    if (status == 0 || status == -254) {
      EXPECT_EQ(CH_read_spatialref(c.channel, record), 0);
    }
    return status;
  }
};

TEST_F(DefinitionRequests, ASpatialReferenceCreatedTwiceAnswersMinus254WithTheRecord) {
  GV_SPATIALREF record{};
  // The coordinate reference has to exist before a record is read into it, and stays the test's to
  // free.
  ASSERT_EQ(GmCoordRefCreate(&record.coordref), 0);
  ASSERT_EQ(admin.start(CH_CMD_SpatialRefGetInfo).put(1).done(), 0);
  ASSERT_EQ(CH_read_spatialref(admin.channel, &record), 0);
  // The record read is a copy of reference 1. Another false x makes it a new definition, which
  // would otherwise match the existing one.
  record.coordref->falsex = 77;
  record.srid = 0;
  ASSERT_EQ(create(admin, &record), 0);
  const int32_t made = record.srid;
  EXPECT_GT(made, 1);
  // With the number cleared, the value compared below can only come from the second reply.
  record.srid = 0;
  EXPECT_EQ(create(admin, &record), -254);
  EXPECT_EQ(record.srid, made) << "the existing one comes back";
  EXPECT_EQ(admin.start(CH_CMD_SpatialRefGetInfoList).done(), 0);
  // Reference 1 and the new one make two; a third would mean that the repeated create had stored a
  // row.
  EXPECT_EQ(admin.next(), 2);
  std::vector<GV_SPATIALREF> list(2);
  // Each list element needs its own coordinate reference before the list is read.
  for (auto& r : list) ASSERT_EQ(GmCoordRefCreate(&r.coordref), 0);
  int32_t n = 0;
  EXPECT_EQ(CH_read_spatialref_list(admin.channel, list.data(), 2, &n), 0);
  for (auto& r : list) GmCoordRefFree(r.coordref);
  EXPECT_EQ(admin.start(CH_CMD_SpatialRefDelete).put(made).done(), 0);
  // After the delete the same number is answered with -255 and no record, so nothing more is read.
  EXPECT_EQ(admin.start(CH_CMD_SpatialRefGetInfo).put(made).done(), -255);
  GmCoordRefFree(record.coordref);
}

TEST_F(DefinitionRequests, DbtuneRoundTripByTheAdministratorOnlyAndWithinTheInstanceFolder) {
  sql("INSERT INTO gvb.dbtune VALUES ('ROUND', 'B_STORAGE', 'WITH (fillfactor = 60)')");
  ASSERT_EQ(admin.start(CH_CMD_DBTuneExport).put("exported.gvb").done(), 0);
  // The request gives a bare file name, and the file appears in the etc folder under the
  // instance's root.
  std::ifstream in(home.root() + "/etc/exported.gvb");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("fillfactor = 60"), std::string::npos) << text.str();

  // With the row gone from the table, only the import from the exported file can bring it back.
  sql("DELETE FROM gvb.dbtune WHERE keyword = 'ROUND'");
  EXPECT_EQ(admin.start(CH_CMD_DBTuneImport).put("exported.gvb").done(), 0) << "success: the status alone";
  EXPECT_EQ(sql("SELECT config_string FROM gvb.dbtune WHERE keyword = 'ROUND' AND parameter_name = 'B_STORAGE'"),
            "WITH (fillfactor = 60)");

  // Another user, and names that leave the instance's folder, are refused and write nothing.
  auto import_context = [](Session& c) {
    // A refused import sends three strings after its status. They are drained here so that the
    // next request starts at its own reply.
    for (int i = 0; i < 3; ++i) {
      char text[64] = "x";
      EXPECT_EQ(CH_read_string(c.channel, text, sizeof text), 0);
    }
  };
  Session plain;
  serve_user(&plain);
  // A refused export answers with the status alone, unlike a refused import, so no strings are
  // read after it.
  EXPECT_EQ(plain.start(CH_CMD_DBTuneExport).put("mine.gvb").done(), -25);
  EXPECT_EQ(plain.start(CH_CMD_DBTuneImport).put("exported.gvb").done(), -25);
  import_context(plain);
  // The names hold a path separator, are the parent folder itself, or are empty. They are sent by
  // the administrator, so -66 is about the name, where -25 above is about the user.
  for (const char* bad : {"../escaped.gvb", "/tmp/escaped.gvb", "sub/x.gvb", "..", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(admin.start(CH_CMD_DBTuneExport).put(bad).done(), -66);
    EXPECT_EQ(admin.start(CH_CMD_DBTuneImport).put(bad).done(), -66);
    import_context(admin);
  }
  EXPECT_FALSE(std::ifstream(home.root() + "/etc/mine.gvb").good());
  // From the etc folder, ../escaped.gvb would land directly under the root, which is why that path
  // is looked at.
  EXPECT_FALSE(std::ifstream(home.root() + "/escaped.gvb").good());
  // This reply carries a time in place of a status; a positive value shows that no bytes of the
  // earlier refusals were left unread.
  EXPECT_EQ(admin.start(CH_CMD_GetServerTime).done() > 0, true) << "in step";
}

// Adds the tables PARCELS, ROADS and OTHER, owned by the administrator, and helpers that each send
// one kind of request and return its status or its rows.
class TableObjectRequests : public DefinitionRequests {
 protected:
  void SetUp() override {
    DefinitionRequests::SetUp();
    if (HasFatalFailure()) return;
    for (const char* table : {"PARCELS", "ROADS", "OTHER"}) {
      column_def c{};
      std::snprintf(c.name, sizeof c.name, "OBJECTID");
      c.column_type = SB_COLUMN_INTEGER;
      // The request is written piece by piece in the order table name, column count, columns, last
      // string; done() then waits for the status.
      admin.start(CH_CMD_TableCreate).put(table);
      CH_write_short(admin.channel, 1);
      CH_write_column_def(admin.channel, 1, &c);
      ASSERT_EQ(admin.put("").done(), 0) << table;
    }
    // The second user can read the tables, so a -25 in the tests comes from missing ownership and
    // not from a table that user cannot see.
    sql("GRANT SELECT ON gvb.parcels, gvb.roads, gvb.other TO " + user_role());
    serve_user(&plain);
  }
  Session plain;

  // The returned record owns two allocated arrays, and whoever receives it releases each with one
  // free.
  static GV_LOCATORINFO locator_record(const char* name) {
    GV_LOCATORINFO l{};
    // Four bytes are the three letters and their terminating zero.
    std::memcpy(l.tag, "LoC", 4);
    std::snprintf(l.name, sizeof l.name, "%s", name);
    std::snprintf(l.category, sizeof l.category, "Address");
    l.num_properties = 1;
    EXPECT_EQ(GVS_allocate_string_array(&l.property_names, 1, 33), 0);
    EXPECT_EQ(GVS_allocate_string_array(&l.property_values, 1, 256), 0);
    std::snprintf(l.property_names[0], 33, "STREET");
    std::snprintf(l.property_values[0], 256, "MAIN");
    return l;
  }
  static int32_t add_locator(Session& c, const std::string& table, const char* name) {
    GV_LOCATORINFO l = locator_record(name);
    c.start(CH_CMD_TableAddLocator).put(table);
    CH_write_locator(c.channel, &l);
    // The arrays are released as soon as the record is written, before the wait for the answer.
    std::free(l.property_names);
    std::free(l.property_values);
    return c.done();
  }
  static std::vector<int32_t> locators_of(Session& c, const std::string& table, int32_t* status) {
    std::vector<int32_t> ids;
    *status = c.start(CH_CMD_TableGetLocator).put(table).done();
    // A status other than 0 is the whole reply. After 0 comes a count, then the ids if the count
    // is not zero.
    if (*status != 0) return ids;
    ids.resize(static_cast<size_t>(c.next()));
    if (!ids.empty()) {
      EXPECT_EQ(CH_read_fid_array(c.channel, ids.data(), static_cast<int32_t>(ids.size())), 0);
    }
    return ids;
  }
  // Reads the registry table itself rather than asking the server; the name has to be given in
  // upper case, as it is stored.
  int32_t flags_of(const std::string& table) {
    return std::stoi(sql("SELECT object_flags FROM gvb.table_registry WHERE table_name = '" + table + "'"));
  }
  // New rows need neither id nor table name. An alteration needs both, since the record's own
  // table name is compared with the one in the request.
  static METADATA metadata(const char* property, const char* value, int32_t id = 0, const char* table = "") {
    METADATA m{};
    m.record_id = id;
    std::snprintf(m.object_name, sizeof m.object_name, "%s", table);
    std::snprintf(m.class_name, sizeof m.class_name, "survey");
    std::snprintf(m.property, sizeof m.property, "%s", property);
    std::snprintf(m.prop_value, sizeof m.prop_value, "%s", value);
    return m;
  }
  // Adding and altering share one layout, so the request code is the only difference: table,
  // count, then that many records.
  static int32_t change_metadata(Session& c, int32_t code, const std::string& table, const std::vector<METADATA>& records) {
    c.start(code).put(table).put(static_cast<int32_t>(records.size()));
    for (const METADATA& m : records) CH_write_metadata(c.channel, &m);
    return c.done();
  }
  static std::vector<METADATA> metadata_of(Session& c, const std::string& table) {
    std::vector<METADATA> rows;
    EXPECT_EQ(c.start(CH_CMD_TableMetadataGetList).put(table).done(), 0);
    const int32_t n = c.next();
    // No list is read when the count is zero or negative.
    if (n <= 0) return rows;
    rows.resize(static_cast<size_t>(n));
    int32_t read = 0;
    EXPECT_EQ(CH_read_metadata_list(c.channel, rows.data(), n, &read), 0);
    return rows;
  }
};

TEST_F(TableObjectRequests, LocatorsOfATableKeepTheirBitWhileOneRemainsAndOnlyTheirOwnersChangeThem) {
  int32_t status = 1;
  locators_of(admin, "PARCELS", &status);
  EXPECT_EQ(status, -272) << "a table that never had a locator";
  ASSERT_EQ(add_locator(admin, "PARCELS", "FIRST"), 0);
  ASSERT_EQ(add_locator(admin, "PARCELS", "SECOND"), 0);
  const std::vector<int32_t> ids = locators_of(admin, "PARCELS", &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(ids.size(), 2u);
  // Each attached locator is also a metadata row of the table, so two locators give two rows.
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.metadata WHERE property = 'Locator ID' AND object_name = 'PARCELS'"), "2");
  EXPECT_NE(flags_of("PARCELS") & 0x100, 0);

  // This user does not own the schema and therefore qualifies the table name, where the
  // administrator uses the bare one.
  EXPECT_EQ(add_locator(plain, "GVB.PARCELS", "THIRD"), -25) << "not the table's owner";
  EXPECT_EQ(plain.start(CH_CMD_TableDeleteLocator).put("GVB.PARCELS").put(ids[0]).done(), -25);
  EXPECT_EQ(plain.start(CH_CMD_LocatorDelete).put(ids[0]).done(), -25) << "not the locator's owner";
  GV_LOCATORINFO other = locator_record("FIRST");
  // The alter request finds the locator by the id inside the record.
  other.id = ids[0];
  plain.start(CH_CMD_LocatorAlter);
  CH_write_locator(plain.channel, &other);
  EXPECT_EQ(plain.done(), -25);
  std::free(other.property_names);
  std::free(other.property_values);
  EXPECT_EQ(locators_of(admin, "PARCELS", &status).size(), 2u) << "nothing changed";

  EXPECT_EQ(admin.start(CH_CMD_TableDeleteLocator).put("PARCELS").put(ids[0]).done(), 0);
  EXPECT_NE(flags_of("PARCELS") & 0x100, 0) << "another locator remains";
  EXPECT_EQ(admin.start(CH_CMD_TableDeleteLocator).put("PARCELS").put(ids[1]).done(), 0);
  // The bit 0x100 is cleared with the last locator, and the list request then answers as for a
  // table that never had one.
  EXPECT_EQ(flags_of("PARCELS") & 0x100, 0);
  locators_of(admin, "PARCELS", &status);
  EXPECT_EQ(status, -272);
}

TEST_F(TableObjectRequests, MetadataChangesOnlyByTheOwnerAndOnlyOnTheNamedTablesRows) {
  ASSERT_EQ(change_metadata(admin, CH_CMD_TableMetadataAdd, "ROADS", {metadata("SURFACE", "tar"), metadata("LANES", "2")}), 0);
  ASSERT_EQ(change_metadata(admin, CH_CMD_TableMetadataAdd, "OTHER", {metadata("SECRET", "kept")}), 0);
  EXPECT_EQ(change_metadata(plain, CH_CMD_TableMetadataAdd, "GVB.ROADS", {metadata("X", "y")}), -25);
  // The record ids are assigned on insertion, so they are read back for the requests below.
  const std::vector<METADATA> roads = metadata_of(admin, "ROADS");
  ASSERT_EQ(roads.size(), 2u);
  const std::vector<METADATA> others = metadata_of(admin, "OTHER");
  ASSERT_EQ(others.size(), 1u);

  // The owner alters a row of the table; a record that names the table but carries another
  // table's record id is refused and that row stays.
  EXPECT_EQ(change_metadata(admin, CH_CMD_TableMetadataAlter, "ROADS", {metadata("SURFACE", "gravel", roads[0].record_id, "ROADS")}), 0);
  // The administrator owns both tables, so this refusal comes from the record id belonging to
  // OTHER, not from missing rights.
  EXPECT_EQ(change_metadata(admin, CH_CMD_TableMetadataAlter, "ROADS", {metadata("SECRET", "stolen", others[0].record_id, "ROADS")}), -25);
  EXPECT_EQ(change_metadata(plain, CH_CMD_TableMetadataAlter, "GVB.ROADS", {metadata("SURFACE", "sand", roads[0].record_id, "ROADS")}), -25);
  EXPECT_EQ(change_metadata(admin, CH_CMD_TableMetadataAlter, "ROADS", {metadata("SURFACE", "mud", roads[0].record_id, "ELSEWHERE")}), 0)
      << "records naming another table are skipped";
  // Neither "sand" from the refused request nor "mud" from the skipped record replaced the value.
  EXPECT_EQ(sql("SELECT prop_value FROM gvb.metadata WHERE record_id = " + std::to_string(roads[0].record_id)), "gravel");
  EXPECT_EQ(sql("SELECT prop_value FROM gvb.metadata WHERE record_id = " + std::to_string(others[0].record_id)), "kept");

  auto remove = [](Session& c, const std::string& table, int32_t id) {
    // The count is sent on its own before the array of ids.
    c.start(CH_CMD_TableMetadataDelete).put(table).put(1);
    CH_write_fid_array(c.channel, &id, 1);
    return c.done();
  };
  EXPECT_EQ(remove(admin, "ROADS", others[0].record_id), -25) << "another table's row";
  EXPECT_EQ(remove(plain, "GVB.ROADS", roads[1].record_id), -25);
  EXPECT_EQ(remove(admin, "ROADS", roads[1].record_id), 0);
  EXPECT_EQ(metadata_of(admin, "ROADS").size(), 1u);
  EXPECT_EQ(metadata_of(admin, "OTHER").size(), 1u);
  // This lookup names no table, and one record follows the status.
  EXPECT_EQ(admin.start(CH_CMD_MetadataGetById).put(others[0].record_id).done(), 0);
  METADATA read{};
  EXPECT_EQ(CH_read_metadata(admin.channel, &read), 0);
  EXPECT_STREQ(read.prop_value, "kept");
}

}  // namespace
