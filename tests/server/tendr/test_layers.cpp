// Layer requests through the channels of running server processes: creation on a business
// table, alteration (grid sizes, I/O mode, minimum id, view layers), truncation, deletion, the
// layer list, information, envelopes, statistics and grants; failures injected into each step of
// creation and deletion leave catalogue, database objects and shared memory as they were.
#include <libpq-fe.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gm/gm81.h"
#include "platform/gse/gse_shapes.h"
#include "server/svrsys/layer/query_fixture.h"
#include "server/tendr/instance_servers.h"
#include "svrsys/shm/sm_ids.h"

namespace {

using namespace tendr_test;

// Sends layer requests to running server processes over their channels and checks each answer
// against what direct SQL and the shared segment show. The static helpers pair a request with its
// payload and return the status; a record follows only a status of 0. Whatever follows a status
// has to be read to its end before the next request on that session, or later answers are read out
// of step. Tests first make a business table, then the layer on it, and read the layer back to
// learn its number. The fault tests compare `footprint` and `number_free` around each injected
// failure and call `heal` before the next one.
constexpr int32_t kAreas = 0x10, kNil = 0x1, kPoints = 0x2;
// A request for kLoadOnly alone comes back with kNoIndex set as well, so both bits are cleared
// together to return a layer to normal.
constexpr int32_t kLoadOnly = 0x100000, kNormalized = 0x800000, kNoIndex = 0x40000000, kOnView = 0x20000000;
constexpr int kClaimLayer = 22;  // SM_shared_info: claims a layer number

// A LAYER record that owns its coordinate reference.
struct Layer {
  // Value-initialised, so fields that `describe` does not set go out as zero or empty; the empty
  // config_keyword is what the first test sees turned into DEFAULTS.
  LAYER l{};
  Layer() { GmCoordRefCreate(&l.coordref); }
  // A copy would share the coordinate reference, and both destructors would free it.
  Layer(const Layer&) = delete;
  ~Layer() { GmCoordRefFree(l.coordref); }
};

// Every test starts with an instance already serving one administrator session, `admin`; tests
// that need a plain user open a second session themselves.
class LayerRequests : public ServedInstance {
 protected:
  Session admin;

  void SetUp() override {
    ServedInstance::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is asked for here
    // before a server is started on a half-made instance.
    if (HasFatalFailure()) return;
    serve_admin(&admin);
  }
  void TearDown() override {
    // This has to come before the DROP TRIGGER statements: an event trigger left behind by the
    // "DROP TRIGGER" fault would refuse them. It runs here as well as in `heal` because an ASSERT
    // can leave a test between fault and healing.
    super_sql("DROP EVENT TRIGGER IF EXISTS layer_test_fault");  // only a superuser makes event triggers
    sql("DROP TRIGGER IF EXISTS layer_test_fault ON gvb.layers; DROP TRIGGER IF EXISTS layer_test_fault ON gvb.table_registry");
    ServedInstance::TearDown();
  }

  // A business table gvb.<table> with a spatial column and GV_ROW_ID.
  void business_table(const std::string& table) {
    // The name is not quoted, so PostgreSQL stores it in lower case. Requests name the same table
    // in upper case, while `footprint` and the pg_indexes queries need the lower-case form.
    sql("CREATE TABLE gvb." + table + " (objectid INTEGER, shape db2gse.st_geometry, gv_row_id INTEGER)");
  }
  // Sets the same fields on each call and replaces the flags outright, so one Layer can be
  // described again for a second attempt without keeping flags of the first.
  static void describe(Layer& layer, const std::string& table, int32_t eflags) {
    LAYER& l = layer.l;
    std::snprintf(l.table_name, sizeof l.table_name, "%s", table.c_str());
    std::snprintf(l.spatial_column, sizeof l.spatial_column, "SHAPE");
    std::snprintf(l.description, sizeof l.description, "%s layer", table.c_str());
    l.layer_config = eflags;
    l.grid_size1 = 100;
    l.extent = {0, 0, -1, -1};  // inverted: the empty envelope is stored
    l.minimum_id = 1;
    GmCoordRefSetXY(l.coordref, -1000, -1000, 1000);
    GmCoordRefSetZ(l.coordref, 0, 1);
    GmCoordRefSetM(l.coordref, 0, 1);
  }
  // An area layer on a new business table gvb.<table> (named in lower case), read back.
  void area_layer(const std::string& table, Layer* made, GV_ENVELOPE extent = {0, 0, -1, -1}) {
    // The ASSERTs below leave only this helper, not the calling test. `made` receives the stored
    // record, with the number the server gave the layer; `wanted` never learns it.
    business_table(table);
    const std::string name = svrsys_test::upper(table);
    Layer wanted;
    describe(wanted, name, kAreas);
    wanted.l.extent = extent;
    ASSERT_EQ(create(admin, wanted), 0);
    ASSERT_EQ(by_name(admin, name, made), 0);
  }
  static int32_t create(Session& c, Layer& layer) {
    c.start(CH_CMD_LayerCreate);
    CH_write_layer(c.channel, &layer.l);
    // The request carries two more integers after the record; these tests send 0 for both.
    return c.put(int32_t{0}).put(int32_t{0}).done();
  }
  // The whole record is sent, not a difference. Callers therefore change a record obtained from
  // `by_name`, so that the layer number and the untouched fields match what is stored.
  static int32_t alter(Session& c, const Layer& layer) {
    c.start(CH_CMD_LayerAlter);
    CH_write_layer(c.channel, &layer.l);
    return c.done();
  }
  static int32_t by_name(Session& c, const std::string& table, Layer* out) {
    const int32_t status = c.start(CH_CMD_GetFeatureTypeByName).put(table).put(std::string("SHAPE")).done();
    // A refusal is the status alone, so reading a record after it would wait for data that does
    // not come; `out` then keeps its earlier contents.
    if (status == 0) {
      EXPECT_EQ(CH_read_layer(c.channel, &out->l), 0);
    }
    return status;
  }
  // A flag of 1 deletes the layer, 0 empties it and keeps its definition.
  static int32_t remove(Session& c, const std::string& table, int32_t flag) {
    return c.start(CH_CMD_LayerDelete).put(table).put(std::string("SHAPE")).put(flag).done();
  }
  static int32_t registration_flags(Session& c, const std::string& table) {
    REGISTRATION r{};
    if (c.start(CH_CMD_RegistrationGetByName).put(table).done() != 0) return -1;
    EXPECT_EQ(CH_read_registration(c.channel, &r), 0);
    return r.object_flags;
  }
  // Reads the registration, adds the bits and writes the whole record back, so its other fields
  // stay as stored. Bits can only be added this way, not taken away.
  int32_t alter_registration(Session& c, const std::string& table, int32_t add_flags) {
    REGISTRATION r{};
    if (c.start(CH_CMD_RegistrationGetByName).put(table).done() != 0) return -1;
    EXPECT_EQ(CH_read_registration(c.channel, &r), 0);
    r.object_flags |= add_flags;
    c.start(CH_CMD_RegistrationAlter);
    CH_write_registration(c.channel, &r);
    return c.done();
  }
  // The next feature id the instance hands out for the layer.
  // The first id of the next block the layer's feature-id sequence hands out.
  int32_t next_fid(int32_t layer_id) {
    // A sequence value stands for the end of a block of 16 ids. Not yet called, with last_value
    // 16, the next block is 1 to 16, so the answer is 16 - 15 = 1; once 16 has been handed out the
    // next block starts at 16 + 1 = 17.
    return std::stoi(sql("SELECT CASE WHEN is_called THEN last_value + 1 ELSE last_value - 15 END FROM gvb.gvb_fids_" +
                         std::to_string(layer_id)));
  }
  // Whether the layer number is back in the shared pool (claimed and returned again).
  bool number_free(int32_t layer_id) {
    // Claims numbers until the wanted one turns up or the pool is empty. A number in use is never
    // offered, so a negative answer means that the whole pool was drawn for a moment; no server
    // may be creating a layer meanwhile.
    std::vector<int> claimed;
    bool found = false;
    for (int n; !found && (n = SM_shared_info(segment, kClaimLayer)) > 0;) {
      claimed.push_back(n);
      found = n == layer_id;
    }
    // Returned only after the search, since a number given back at once could be offered again and
    // the loop might not end.
    for (int n : claimed) SM_return_layer_id(segment, n);
    return found;
  }
  // What a layer leaves in catalogue and database: its rows, the table's indexes and triggers.
  std::string footprint(const std::string& table) {
    // The parts are joined by slashes: layer rows, index names, trigger count, registration flags,
    // geometry registrations. string_agg over no rows is NULL, and NULL joined with || makes the
    // whole text NULL, hence each coalesce. Internal triggers are left out because PostgreSQL
    // makes those itself, for constraints.
    return sql("SELECT (SELECT count(*) FROM gvb.layers) || '/' || (SELECT coalesce(string_agg(indexname, ',' ORDER BY "
               "indexname), '') FROM pg_indexes WHERE tablename = '" + table + "') || '/' || (SELECT count(*) FROM "
               "pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid WHERE c.relname = '" + table + "' AND NOT "
               "t.tgisinternal) || '/' || (SELECT coalesce(string_agg(object_flags::text, ','), '') FROM "
               "gvb.table_registry) || '/' || (SELECT count(*) FROM db2gse.gse_layer)");
  }
  // A fault: statements of the tag (an event trigger), or writes of a system table, fail.
  void fail_ddl(const std::string& tag) {
    // The function outlives `heal`, which drops triggers only; OR REPLACE lets the next fault
    // define it again.
    sql("CREATE OR REPLACE FUNCTION gvb.layer_test_fault() RETURNS event_trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'injected'; END $$");
    // Fires before the command does anything, and in every session of the database, so the test's
    // own statements with this tag fail too until `heal`.
    super_sql("CREATE EVENT TRIGGER layer_test_fault ON ddl_command_start WHEN TAG IN ('" + tag +
              "') EXECUTE FUNCTION gvb.layer_test_fault()");
  }
  void fail_writes(const std::string& table, const std::string& operation) {
    // Has a function of its own because a row trigger returns trigger, not event_trigger. Being a
    // row trigger, it raises only when the statement really touches a row: an UPDATE that matches
    // none still succeeds.
    sql("CREATE OR REPLACE FUNCTION gvb.layer_test_row_fault() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'injected'; END $$; CREATE TRIGGER layer_test_fault BEFORE " + operation + " ON " +
        table + " FOR EACH ROW EXECUTE FUNCTION gvb.layer_test_row_fault()");
  }
  // Does not need to know which fault is active: it drops each possible one, the event trigger
  // first so that it cannot refuse the DROP TRIGGER statements after it.
  void heal() {
    super_sql("DROP EVENT TRIGGER IF EXISTS layer_test_fault");  // only a superuser makes event triggers
    sql("DROP TRIGGER IF EXISTS layer_test_fault ON gvb.layers; DROP TRIGGER IF EXISTS layer_test_fault ON gvb.table_registry");
  }
};

// The steps build on one another: each alteration sends the record read back after the step
// before, and the id 40 inserted midway decides how the later minimum ids behave.
TEST_F(LayerRequests, CreateDescribeAlterTruncateAndDeleteALayerOnABusinessTable) {
  business_table("parcels");
  Layer wanted;
  describe(wanted, "PARCELS", kAreas | kNil);
  ASSERT_EQ(create(admin, wanted), 0);
  Layer made;
  ASSERT_EQ(by_name(admin, "PARCELS", &made), 0);
  const int32_t id = made.l.layer_id;
  EXPECT_GT(id, 0);
  EXPECT_STREQ(made.l.owner, "GVB");
  EXPECT_STREQ(made.l.config_keyword, "DEFAULTS") << "an empty keyword";
  // The minimum lies far above the maximum, so the first real extent replaces both when the
  // envelope grows.
  EXPECT_EQ(made.l.extent.minx, 9.999e35) << "an inverted envelope becomes the empty one";
  EXPECT_EQ(made.l.extent.maxy, -9.999e35);
  EXPECT_EQ(registration_flags(admin, "PARCELS") & 4, 4) << "the table's registration carries the layer";
  EXPECT_EQ(next_fid(id), 1) << "the counter starts at the minimum id";
  Layer by_id;
  ASSERT_EQ(admin.start(CH_CMD_GetFeatureType).put(id).done(), 0);
  ASSERT_EQ(CH_read_layer(admin.channel, &by_id.l), 0);
  EXPECT_STREQ(by_id.l.table_name, "PARCELS");
  // The only layer is `id`, so id + 40 names none. The valid request after it would misread its
  // status if the refusal had sent anything more.
  EXPECT_EQ(admin.start(CH_CMD_GetFeatureType).put(id + 40).done(), -20) << "the status alone";
  EXPECT_EQ(admin.start(CH_CMD_GetFeatureType).put(id).done(), 0) << "the channel stayed in step";
  ASSERT_EQ(CH_read_layer(admin.channel, &by_id.l), 0);

  // Grid sizes the check refuses: the warning, and the old sizes stay.
  made.l.grid_size1 = 0.0001;
  EXPECT_EQ(alter(admin, made), -1012);
  Layer after;
  ASSERT_EQ(by_name(admin, "PARCELS", &after), 0);
  // The warning must not have stored the refused size, so the record is read again instead of
  // trusting `made`, which still holds 0.0001.
  EXPECT_EQ(after.l.grid_size1, 100);
  made.l.grid_size1 = 250;
  EXPECT_EQ(alter(admin, made), 0);
  ASSERT_EQ(by_name(admin, "PARCELS", &after), 0);
  EXPECT_EQ(after.l.grid_size1, 250);
  // The business table is created without an index, so every index counted here came with the
  // layer. The count is kept to compare with the rebuilt state after load-only.
  const std::string indexes = sql("SELECT count(*) FROM pg_indexes WHERE tablename = 'parcels'");
  EXPECT_NE(indexes, "0");

  // Load-only drops the index; back to normal builds it again.
  after.l.layer_config |= kLoadOnly;
  EXPECT_EQ(alter(admin, after), 0);
  Layer load_only;
  ASSERT_EQ(by_name(admin, "PARCELS", &load_only), 0);
  // Only kLoadOnly was asked for; the server adds kNoIndex when it drops the index.
  EXPECT_EQ(load_only.l.layer_config & (kLoadOnly | kNoIndex), kLoadOnly | kNoIndex);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_indexes WHERE tablename = 'parcels'"), "0");
  load_only.l.layer_config &= ~(kLoadOnly | kNoIndex);
  EXPECT_EQ(alter(admin, load_only), 0);
  ASSERT_EQ(by_name(admin, "PARCELS", &after), 0);
  EXPECT_EQ(after.l.layer_config & (kLoadOnly | kNoIndex), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_indexes WHERE tablename = 'parcels'"), indexes);

  // A raised minimum id restarts the counter; a lowered one below stored ids leaves it alone.
  sql("INSERT INTO gvb.parcels VALUES (1, NULL, 40)");
  after.l.minimum_id = 100;
  EXPECT_EQ(alter(admin, after), 0);
  // The raised minimum lies above the stored id 40, so the next block starts at 100.
  EXPECT_EQ(next_fid(id), 100);
  // 10 lies below the stored id 40, and restarting there could hand out 40 a second time. The
  // counter stays at 100, but the minimum itself is stored, which the truncation below shows by
  // restarting at 10.
  after.l.minimum_id = 10;
  EXPECT_EQ(alter(admin, after), 0);
  EXPECT_EQ(next_fid(id), 100);

  // Truncation keeps the layer; the next feature id is the minimum id again.
  EXPECT_EQ(remove(admin, "PARCELS", 0), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.parcels WHERE gv_row_id IS NOT NULL"), "0");
  EXPECT_EQ(next_fid(id), 10);
  ASSERT_EQ(by_name(admin, "PARCELS", &after), 0);

  // Deletion inside a user transaction is refused; outside it removes the layer and frees its number.
  EXPECT_EQ(admin.start(CH_CMD_BeginTransaction).done(), 0);
  EXPECT_EQ(remove(admin, "PARCELS", 1), -68);
  // Ends the transaction first; otherwise the deletion below would be refused with -68 again.
  EXPECT_EQ(admin.start(CH_CMD_RollbackTransaction).done(), 0);
  EXPECT_FALSE(number_free(id));
  EXPECT_EQ(remove(admin, "PARCELS", 1), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.layers"), "0") << "committed before the answer";
  EXPECT_EQ(registration_flags(admin, "PARCELS") & 4, 0);
  EXPECT_TRUE(number_free(id));
  EXPECT_NE(by_name(admin, "PARCELS", &after), 0);
}

TEST_F(LayerRequests, OnlyTheOwnerOrTheAdministratorAltersOrDeletesALayer) {
  business_table("parcels");
  Layer wanted;
  describe(wanted, "PARCELS", kAreas);
  ASSERT_EQ(create(admin, wanted), 0);
  // With full row rights on the table, a refusal below can only come from the missing ownership
  // or, for the truncation, from the missing TRUNCATE right.
  sql("GRANT SELECT, UPDATE, INSERT, DELETE ON gvb.parcels TO " + user_role());
  Session plain;
  serve_user(&plain);
  Layer seen;
  // The user has to qualify the name with its owner; a bare name, as with OWN further down, is
  // looked up as the session user's own.
  ASSERT_EQ(by_name(plain, "GVB.PARCELS", &seen), 0) << "the user may read the layer";
  std::snprintf(seen.l.description, sizeof seen.l.description, "taken over");
  seen.l.grid_size1 = 300;
  EXPECT_EQ(alter(plain, seen), -25);
  EXPECT_EQ(plain.start(CH_CMD_LayerDelete).put(std::string("GVB.PARCELS")).put(std::string("SHAPE")).put(1).done(), -25);
  Layer stored;
  // Read through the administrator, to show that the refused alteration stored neither the
  // description nor the grid size.
  ASSERT_EQ(by_name(admin, "PARCELS", &stored), 0);
  EXPECT_STREQ(stored.l.description, "PARCELS layer");
  EXPECT_EQ(stored.l.grid_size1, 100);
  // A truncation sets the layer's ids anew, which takes the right to truncate the table: without
  // it the truncation is refused whole; with it no ownership is needed.
  EXPECT_EQ(plain.start(CH_CMD_LayerDelete).put(std::string("GVB.PARCELS")).put(std::string("SHAPE")).put(0).done(), -25)
      << "emptied, its ids not set anew";
  sql("GRANT TRUNCATE ON gvb.parcels TO " + user_role());
  EXPECT_EQ(plain.start(CH_CMD_LayerDelete).put(std::string("GVB.PARCELS")).put(std::string("SHAPE")).put(0).done(), 0)
      << "truncation needs the table's rights, not the ownership";

  // A user's own layer is the user's to alter and delete.
  user_sql("CREATE TABLE " + user_role() + ".own (objectid INTEGER, shape db2gse.st_geometry, gv_row_id INTEGER)");
  Layer own;
  describe(own, "OWN", kAreas);
  ASSERT_EQ(create(plain, own), 0);
  Layer mine;
  ASSERT_EQ(by_name(plain, "OWN", &mine), 0);
  EXPECT_STREQ(mine.l.owner, user_id().c_str());
  std::snprintf(mine.l.description, sizeof mine.l.description, "mine");
  EXPECT_EQ(alter(plain, mine), 0);
  EXPECT_EQ(plain.start(CH_CMD_LayerDelete).put(std::string("OWN")).put(std::string("SHAPE")).put(1).done(), 0);
}

TEST_F(LayerRequests, MultiversionedTablesRefuseNormalizedAndLoadOnlyLayers) {
  business_table("versioned");
  // The row is written directly, without a request to a server, so registry_init has to follow
  // before the running instance knows of the registration.
  sql("INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, object_flags, "
      "registration_date) VALUES (7, '" + svrsys_test::upper(database) + "', 'GVB', 'VERSIONED', 'OBJECTID', 11, 0)");
  ASSERT_EQ(registry_init(segment, instance), 0);
  // Taken after the registration row went in, so that row belongs to the expected state.
  const std::string before = footprint("versioned");
  Layer wanted;
  describe(wanted, "VERSIONED", kAreas | kNormalized);
  EXPECT_EQ(create(admin, wanted), -166);
  describe(wanted, "VERSIONED", kAreas | kLoadOnly);
  EXPECT_EQ(create(admin, wanted), -299);
  EXPECT_EQ(footprint("versioned"), before);
}

TEST_F(LayerRequests, TheLayerListInformationEnvelopesStatisticsAndGrants) {
  business_table("roads");
  business_table("secret");
  Layer roads, secret;
  describe(roads, "ROADS", kPoints);
  describe(secret, "SECRET", kPoints);
  ASSERT_EQ(create(admin, roads), 0);
  ASSERT_EQ(create(admin, secret), 0);
  // Registration flag 0x800 hides the table, and with it the layer, from the list, even for the
  // administrator.
  ASSERT_EQ(alter_registration(admin, "SECRET", 0x800), 0);
  ASSERT_EQ(admin.start(CH_CMD_GetAllFeatureTypes).done(), 0);
  const int32_t count = admin.next();
  ASSERT_EQ(count, 1) << "the hidden table's layer is left out";
  std::vector<LAYER> layers(1);
  Layer holder;
  // A plain LAYER has no coordinate reference to read into, so it borrows the holder's. `holder`
  // keeps the ownership and frees it once.
  layers[0].coordref = holder.l.coordref;
  int32_t n = 0;
  ASSERT_EQ(CH_read_layer_list(admin.channel, layers.data(), 1, &n), 0);
  EXPECT_STREQ(layers[0].table_name, "ROADS");

  // A user who may read no layer gets an empty list.
  Session plain;
  serve_user(&plain);
  EXPECT_EQ(plain.start(CH_CMD_GetAllFeatureTypes).done(), 0);
  // The count comes even when it is 0 and has to be read to keep the channel in step.
  EXPECT_EQ(plain.next(), 0);
  EXPECT_NE(by_name(plain, "GVB.ROADS", &holder), 0);
  EXPECT_EQ(admin.start(CH_CMD_LayerGrantAccess).put(std::string("ROADS")).put(std::string("SHAPE")).put(2).put(0)
                .put(user_role()).done(), 0);
  EXPECT_EQ(by_name(plain, "GVB.ROADS", &holder), 0) << "granted through the layer";
  EXPECT_EQ(admin.start(CH_CMD_LayerRevokeAccess).put(std::string("ROADS")).put(std::string("SHAPE")).put(2)
                .put(user_role()).done(), 0);
  EXPECT_NE(by_name(plain, "GVB.ROADS", &holder), 0);

  // The envelope of the shapes, statistics with the creation date, index statistics.
  const int srid = std::stoi(sql("SELECT srid FROM gvb.layers WHERE table_name = 'ROADS'"));
  auto point = [&](int x, int y) {
    return "db2gse.pointfromgvb(" + query_test::hex(gsetest::build({"p", GM_POINT, {{x, y}}}, srid).with_trailer()) +
           ", NULL)";
  };
  // Neither point gives the expected envelope alone: the minimum is x 10 from the first and y 5
  // from the second, the maximum x 30 from the second and y 20 from the first.
  sql("INSERT INTO gvb.roads VALUES (1, " + point(10, 20) + ", 1), (2, " + point(30, 5) + ", 2)");
  const char* tables[] = {"GVB.ROADS"};
  GV_SQL_CONSTRUCT construct{1, const_cast<char**>(tables), nullptr};
  admin.start(CH_CMD_LayerGetEnvelope).put(std::string("ROADS")).put(std::string("SHAPE")).put(1);
  CH_write_construct(admin.channel, &construct);
  ASSERT_EQ(admin.done(), 0);
  double envelope[6] = {};
  // All six doubles are read though only four are checked; the two left over would otherwise be
  // taken for the next answer's status.
  for (double& v : envelope) ASSERT_EQ(CH_read_lfloat(admin.channel, &v), 0);
  EXPECT_EQ(envelope[0], 10);
  EXPECT_EQ(envelope[1], 5);
  EXPECT_EQ(envelope[2], 30);
  EXPECT_EQ(envelope[3], 20);
  ASSERT_EQ(admin.start(CH_CMD_LayerStatistics).put(std::string("ROADS")).put(std::string("SHAPE")).done(), 0);
  LAYER_STATS stats{};
  ASSERT_EQ(CH_read_gv_layer_stats(admin.channel, &stats), 0);
  EXPECT_EQ(stats.total_features, 2);
  Layer stored;
  ASSERT_EQ(by_name(admin, "ROADS", &stored), 0);
  EXPECT_EQ(stats.last_modified, stored.l.creation_date) << "never modified: the creation date";
  EXPECT_EQ(admin.start(CH_CMD_LayerSiStatistics).put(std::string("ROADS")).put(std::string("SHAPE")).done(), -1008);
  EXPECT_EQ(admin.start(CH_CMD_LayerShapeAttrNameResolve).put(std::string("ROADS")).put(std::string("SHAPE")).put(0).done(),
            -1008);
  EXPECT_EQ(admin.start(CH_CMD_ConvertBinaryLayer).put(std::string("ROADS")).put(std::string("SHAPE")).put(1).done(), 0);
  EXPECT_EQ(admin.start(CH_CMD_ConvertBinaryTable).put(std::string("ROADS")).put(1).done(), 0);
}

TEST_F(LayerRequests, AViewLayerFollowsItsBaseLayersAlteration) {
  Layer base;
  area_layer("parcels", &base);
  // The view layer is written by SQL, so its number is claimed by hand as a creation would do.
  // Without the claim the pool could give the number to another layer, and the check that deletion
  // frees it would prove nothing.
  const int32_t view_id = SM_shared_info(segment, kClaimLayer);
  // Copies the base layer's row, sets kOnView and points base_layer_id at the base; that link is
  // what the alteration and the deletion follow.
  sql("CREATE VIEW gvb.parcels_v AS SELECT * FROM gvb.parcels; INSERT INTO db2gse.gse_layer (layer_schema, "
      "layer_table, layer_column, srid) SELECT layer_schema, 'PARCELS_V', layer_column, srid FROM db2gse.gse_layer "
      "WHERE layer_table = 'PARCELS';"
      "INSERT INTO gvb.layers (layer_id, description, database_name, owner, table_name, spatial_column, eflags, "
      "layer_mask, minx, miny, maxx, maxy, cdate, srid, base_layer_id, gsize1, gsize2, gsize3, minimum_id) SELECT " +
      std::to_string(view_id) + ", description, database_name, owner, 'PARCELS_V', spatial_column, eflags | " +
      std::to_string(kOnView) + ", layer_mask, minx, miny, maxx, maxy, cdate, srid, layer_id, gsize1, gsize2, gsize3, "
      "minimum_id FROM gvb.layers WHERE layer_id = " + std::to_string(base.l.layer_id));
  std::snprintf(base.l.description, sizeof base.l.description, "renamed");
  base.l.grid_size1 = 500;
  base.l.extent = {1, 2, 3, 4};
  ASSERT_EQ(alter(admin, base), 0);
  // The grid size and extent come over from the base, but the view's own kOnView bit has to
  // survive: the expected text is "500 1 4 536870912".
  EXPECT_EQ(sql("SELECT gsize1 || ' ' || minx || ' ' || maxy || ' ' || (eflags & " + std::to_string(kOnView) +
                ") FROM gvb.layers WHERE layer_id = " + std::to_string(view_id)),
            "500 1 4 " + std::to_string(kOnView));
  Layer view;
  ASSERT_EQ(by_name(admin, "PARCELS_V", &view), 0);
  view.l.grid_size1 = 900;
  EXPECT_EQ(alter(admin, view), -251) << "a view layer's index is its base layer's";
  EXPECT_EQ(remove(admin, "PARCELS", 1), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.layers"), "0") << "the view layer went with its base";
  EXPECT_TRUE(number_free(view_id));
}

// A layer whose business table went outside the system is still deleted: catalogue and number.
TEST_F(LayerRequests, DeletingALayerWhoseTableWentOutsideCleansTheCatalogue) {
  // Counted before the layer exists, so that equality at the end shows the layer's geometry
  // registration is gone too.
  const std::string registered = sql("SELECT count(*) FROM db2gse.gse_layer");
  Layer made;
  area_layer("parcels", &made);
  // Dropped by plain SQL, so the layer's row and its number remain until the delete request clears
  // them.
  sql("DROP TABLE gvb.parcels");
  EXPECT_EQ(remove(admin, "PARCELS", 1), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.layers"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM db2gse.gse_layer"), registered);
  EXPECT_TRUE(number_free(made.l.layer_id));
}

// A layer that one of the connection's streams queries is not deleted; with every layer number
// in use no layer is created.
TEST_F(LayerRequests, AStreamInUseRefusesTheDeletionAndAFullPoolTheCreation) {
  Layer made;
  area_layer("parcels", &made);
  admin.send(CH_CMD_CreateStream);
  const int32_t stream = admin.next();
  ASSERT_GT(stream, 0);
  // The answer carries four more integers after the stream number; they are read only to empty the
  // channel.
  for (int i = 0; i < 4; ++i) admin.next();
  admin.start(CH_CMD_QueryLayer).put(stream);
  // The number of columns goes out as a short before their names, so it has to match the list
  // below.
  CH_write_short(admin.channel, 2);
  for (const char* name : {"OBJECTID", "SHAPE"}) CH_write_dynamic_string(admin.channel, name);
  char table[] = "PARCELS";
  char* tables[] = {table};
  GV_SQL_CONSTRUCT construct{1, tables, nullptr};
  CH_write_construct(admin.channel, &construct);
  ASSERT_EQ(admin.done(), 0);
  int16_t count = 0;
  column_def* columns = nullptr;
  ASSERT_EQ(CH_read_column_def(admin.channel, &count, &columns), 0);
  // The reader allocates the column array and leaves it to the caller to free.
  std::free(columns);
  Layer shape_layer;
  EXPECT_NE(admin.next(), -999999) << "the shape column's flags";
  // The query's answer ends with the shape column's coordinate reference; only after it can the
  // deletion's status be read.
  ASSERT_EQ(CH_read_coordref(admin.channel, shape_layer.l.coordref), 0);
  EXPECT_EQ(remove(admin, "PARCELS", 1), -21);
  // Once the stream is gone the same deletion succeeds, which shows that the open query alone
  // caused the -21.
  EXPECT_EQ(admin.start(CH_CMD_DeleteStream).put(stream).done(), 0);
  EXPECT_EQ(remove(admin, "PARCELS", 1), 0);

  business_table("roads");
  std::vector<int> claimed;
  // Draws the pool empty, so the creation finds no number to claim. The numbers are kept, to be
  // given back afterwards.
  for (int n; (n = SM_shared_info(segment, kClaimLayer)) > 0;) claimed.push_back(n);
  Layer wanted;
  describe(wanted, "ROADS", kAreas);
  EXPECT_EQ(create(admin, wanted), -16);
  for (int n : claimed) SM_return_layer_id(segment, n);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.layers"), "0");
}

// Each step of a creation fails in turn; nothing of the layer stays behind.
TEST_F(LayerRequests, AFailedCreationStepLeavesEverythingAsItWas) {
  business_table("parcels");
  const std::string before = footprint("parcels");
  // Claimed and returned at once, just to learn a number that is free before the creations; after
  // each failure it has to be free again.
  const int32_t expected_number = SM_shared_info(segment, kClaimLayer);
  SM_return_layer_id(segment, expected_number);
  struct Fault {
    const char* what;
    std::function<void()> inject;
  };
  // Each fault hits another step: the row in the layer table, the grant, the index, the trigger,
  // the registration. Later faults also test that the work of the earlier steps is undone.
  const std::vector<Fault> faults{
      {"definition", [&] { fail_writes("gvb.layers", "INSERT"); }},
      {"grant", [&] { fail_ddl("GRANT"); }},
      {"index", [&] { fail_ddl("CREATE INDEX"); }},
      {"trigger", [&] { fail_ddl("CREATE TRIGGER"); }},
      {"registration", [&] { fail_writes("gvb.table_registry", "INSERT OR UPDATE"); }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    fault.inject();
    Layer wanted;
    describe(wanted, "PARCELS", kAreas);
    EXPECT_NE(create(admin, wanted), 0);
    // Healed before the next round, since every fault uses the same trigger name and a second
    // CREATE would fail on it.
    heal();
    EXPECT_EQ(footprint("parcels"), before);
    EXPECT_TRUE(number_free(expected_number)) << "the layer number is back in the pool";
  }
  Layer wanted;
  describe(wanted, "PARCELS", kAreas);
  // Proves that the refusals above came from the faults and not from the description sent.
  EXPECT_EQ(create(admin, wanted), 0) << "the healed instance creates it";
}

// Each step of a deletion fails in turn; the layer stays whole.
TEST_F(LayerRequests, AFailedDeletionStepLeavesTheLayerWhole) {
  Layer made;
  area_layer("parcels", &made);
  // Taken with the layer in place, so it includes its indexes, trigger and registration flags; a
  // deletion that fails halfway would show as a difference.
  const std::string before = footprint("parcels");
  const std::vector<std::pair<const char*, std::function<void()>>> faults{
      {"indexes", [&] { fail_ddl("DROP INDEX"); }},
      {"trigger", [&] { fail_ddl("DROP TRIGGER"); }},
      {"definition", [&] { fail_writes("gvb.layers", "DELETE"); }},
      {"registration", [&] { fail_writes("gvb.table_registry", "UPDATE"); }},
  };
  for (const auto& [what, inject] : faults) {
    SCOPED_TRACE(what);
    inject();
    EXPECT_NE(remove(admin, "PARCELS", 1), 0);
    heal();
    EXPECT_EQ(footprint("parcels"), before);
    EXPECT_FALSE(number_free(made.l.layer_id)) << "the number stays the layer's";
    Layer still;
    // The layer can still be read over the same channel, so the failed deletion left neither the
    // record damaged nor the session out of step.
    EXPECT_EQ(by_name(admin, "PARCELS", &still), 0);
  }
  EXPECT_EQ(remove(admin, "PARCELS", 1), 0);
  EXPECT_TRUE(number_free(made.l.layer_id));
}

// Two writers that end together each grow the stored extent, neither waiting for the other's
// open unit: the first one's growth is asked in a transaction it keeps open, the second one's
// call answers and is stored meanwhile, and once the first commits the stored extent holds both.
TEST_F(LayerRequests, TwoWritersEndingTogetherKeepBothExtents) {
  Layer made;
  // The extent is not inverted, so it is stored as given and both growths start from known
  // numbers.
  area_layer("parcels", &made, {0, 0, 1, 1});
  const std::string id = std::to_string(made.l.layer_id);
  const std::string conninfo = "dbname=" + database + " user=" + svrsys_test::env("GVB_ADMIN_USER") +
                               " password=" + password();
  // Two separate connections, because a connection carries one transaction and one statement at a
  // time. While the writer thread runs, `second` is used by that thread alone.
  PGconn* first = PQconnectdb(conninfo.c_str());
  PGconn* second = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(first), CONNECTION_OK);
  ASSERT_EQ(PQstatus(second), CONNECTION_OK);
  auto run = [](PGconn* c, const std::string& text) {
    PGresult* r = PQexec(c, text.c_str());
    // Both results count as success: BEGIN and COMMIT answer with a command status, whereas a CALL
    // with output parameters answers with a row.
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    EXPECT_TRUE(ok) << PQerrorMessage(c);
    PQclear(r);
  };
  const std::string extent = "SELECT minx || ' ' || maxx FROM gvb.layers WHERE layer_id = " + id;
  run(first, "BEGIN");
  run(first, "CALL gvb.gvb_update_ly_ext(" + id + ", -50, 0, 1, 1, NULL, NULL)");
  // Set by the writer thread and polled by this one, hence atomic.
  std::atomic<bool> answered{false};
  std::thread writer([&] {
    run(second, "CALL gvb.gvb_update_ly_ext(" + id + ", 0, 0, 70, 1, NULL, NULL)");
    answered = true;
  });
  bool waiting = false;
  // Looks up to 600 times, 50 ms apart, so about 30 seconds, and ends early once the second call
  // has answered or is seen waiting for a lock.
  for (int i = 0; i < 600 && !answered.load() && !waiting; ++i) {
    // The polling query contains the same text but begins with SELECT, so the LIKE pattern does
    // not count it.
    waiting = sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
                  "'CALL gvb.gvb_update_ly_ext%'") == "1";
    if (!waiting && !answered.load()) usleep(50000);
  }
  EXPECT_FALSE(waiting) << "the second writer waits for the first one's open unit";
  // If the second writer does wait, joining here would hang for good, because only the COMMIT
  // below frees it; the join then comes after the commit.
  if (!waiting) {
    writer.join();
    EXPECT_EQ(sql(extent), "0 70") << "the second writer's extent, the first one's unit still open";
  }
  run(first, "COMMIT");
  if (waiting) writer.join();
  PQfinish(first);
  PQfinish(second);
  // Neither growth overwrites the other: -50 is from the first writer and 70 from the second, both
  // starting at 0 to 1.
  EXPECT_EQ(sql(extent), "-50 70");
}

}  // namespace
