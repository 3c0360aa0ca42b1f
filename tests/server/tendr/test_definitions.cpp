// Spatial references and the DBTUNE import and export through the channels of running server
// processes.
#include <fstream>
#include <sstream>

#include "gm/gm81.h"
#include "server/tendr/instance_servers.h"

namespace {

using namespace tendr_test;

class DefinitionRequests : public ServedInstance {
 protected:
  Session admin;

  void SetUp() override {
    ServedInstance::SetUp();
    if (HasFatalFailure()) return;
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
    if (status == 0 || status == -254) EXPECT_EQ(CH_read_spatialref(c.channel, record), 0);
    return status;
  }
};

TEST_F(DefinitionRequests, ASpatialReferenceCreatedTwiceAnswersMinus254WithTheRecord) {
  GV_SPATIALREF record{};
  ASSERT_EQ(GmCoordRefCreate(&record.coordref), 0);
  ASSERT_EQ(admin.start(CH_CMD_SpatialRefGetInfo).put(1).done(), 0);
  ASSERT_EQ(CH_read_spatialref(admin.channel, &record), 0);
  record.coordref->falsex = 77;
  record.srid = 0;
  ASSERT_EQ(create(admin, &record), 0);
  const int32_t made = record.srid;
  EXPECT_GT(made, 1);
  record.srid = 0;
  EXPECT_EQ(create(admin, &record), -254);
  EXPECT_EQ(record.srid, made) << "the existing one comes back";
  EXPECT_EQ(admin.start(CH_CMD_SpatialRefGetInfoList).done(), 0);
  EXPECT_EQ(admin.next(), 2);
  std::vector<GV_SPATIALREF> list(2);
  for (auto& r : list) ASSERT_EQ(GmCoordRefCreate(&r.coordref), 0);
  int32_t n = 0;
  EXPECT_EQ(CH_read_spatialref_list(admin.channel, list.data(), 2, &n), 0);
  for (auto& r : list) GmCoordRefFree(r.coordref);
  EXPECT_EQ(admin.start(CH_CMD_SpatialRefDelete).put(made).done(), 0);
  EXPECT_EQ(admin.start(CH_CMD_SpatialRefGetInfo).put(made).done(), -255);
  GmCoordRefFree(record.coordref);
}

TEST_F(DefinitionRequests, DbtuneRoundTripByTheAdministratorOnlyAndWithinTheInstanceFolder) {
  sql("INSERT INTO gvb.dbtune VALUES ('ROUND', 'B_STORAGE', 'WITH (fillfactor = 60)')");
  ASSERT_EQ(admin.start(CH_CMD_DBTuneExport).put("exported.gvb").done(), 0);
  std::ifstream in(home.root() + "/etc/exported.gvb");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("fillfactor = 60"), std::string::npos) << text.str();

  sql("DELETE FROM gvb.dbtune WHERE keyword = 'ROUND'");
  EXPECT_EQ(admin.start(CH_CMD_DBTuneImport).put("exported.gvb").done(), 0) << "success: the status alone";
  EXPECT_EQ(sql("SELECT config_string FROM gvb.dbtune WHERE keyword = 'ROUND' AND parameter_name = 'B_STORAGE'"),
            "WITH (fillfactor = 60)");

  // Another user, and names that leave the instance's folder, are refused and write nothing.
  auto import_context = [](Session& c) {
    for (int i = 0; i < 3; ++i) {
      char text[64] = "x";
      EXPECT_EQ(CH_read_string(c.channel, text, sizeof text), 0);
    }
  };
  Session plain;
  serve_user(&plain);
  EXPECT_EQ(plain.start(CH_CMD_DBTuneExport).put("mine.gvb").done(), -25);
  EXPECT_EQ(plain.start(CH_CMD_DBTuneImport).put("exported.gvb").done(), -25);
  import_context(plain);
  for (const char* bad : {"../escaped.gvb", "/tmp/escaped.gvb", "sub/x.gvb", "..", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(admin.start(CH_CMD_DBTuneExport).put(bad).done(), -66);
    EXPECT_EQ(admin.start(CH_CMD_DBTuneImport).put(bad).done(), -66);
    import_context(admin);
  }
  EXPECT_FALSE(std::ifstream(home.root() + "/etc/mine.gvb").good());
  EXPECT_FALSE(std::ifstream(home.root() + "/escaped.gvb").good());
  EXPECT_EQ(admin.start(CH_CMD_GetServerTime).done() > 0, true) << "in step";
}

}  // namespace
