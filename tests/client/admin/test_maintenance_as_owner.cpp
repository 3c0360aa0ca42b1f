// The administrator's compression of the state tree, the client call, works on each user's
// tables as their owner. Inside that switch the caller of the system's routines is the owner,
// never the administrator whose session it is; and code of another role that the owner's code
// reaches only when it runs is refused where it runs, the table held back and the rest of the
// tree compressed. Two plain users, her (the test's plain user) and him, each with tables of
// their own; the administrator compresses through the listener.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/admin/two_roads_fixture.h"
#include "platform/cli/owner_code_cases.h"
#include <gvb81.h>

namespace {

// The status of a request refused for missing rights.
constexpr int kNoPermission = -25;
// The status of a state request whose state another server is changing (a compression holds the
// tree): its lock waited LOCKWAIT.
constexpr int kStateBeingChanged = -191;

// A creation's answer: its id (0 answered) or the state in use.
bool created_or_in_use(int32_t answer) { return answer > 0 || answer == kStateBeingChanged; }

class MaintenanceAsOwner : public two_roads::TwoRoads {
 protected:
  std::string her, him;
  GV_CONNECTION* hers = nullptr;
  GV_CONNECTION* his = nullptr;
  GV_CONNECTION* administrator = nullptr;

  void SetUp() override {
    TwoRoads::SetUp();
    if (HasFatalFailure()) return;
    her = user_role();
    him = add_other_role("mao_");
    hers = connect(true);
    his = connect_as(true, him, "pw-" + him);
    administrator = connect(false, true);
    ASSERT_NE(hers, nullptr);
    ASSERT_NE(his, nullptr);
    ASSERT_NE(administrator, nullptr);
  }

  std::string as_her(const std::string& text) { return svrsys_test::pg_as(her, user_password(), database, text); }
  std::string as_him(const std::string& text) { return svrsys_test::pg_as(him, "pw-" + him, database, text); }

  // The user's multiversioned table of the name in the user's schema (two rows unless the rows
  // of another query fill it, row ids kept by the system), made in SQL and registered through the
  // connection: its registration id.
  int32_t multiversioned(GV_CONNECTION* c, const std::string& role, const std::string& table,
                         const std::string& rows = "VALUES ('one', 1), ('two', 2)") {
    svrsys_test::pg_as(role, "pw-" + role, database,
                       "CREATE TABLE " + role + "." + table + " (name VARCHAR(20), objectid INTEGER NOT NULL); INSERT "
                       "INTO " + role + "." + table + " " + rows);
    GV_REGINFO* info = nullptr;
    EXPECT_EQ(GV_reginfo_create(&info), 0);
    EXPECT_EQ(GV_reginfo_set_table_name(info, table.c_str()), 0);
    EXPECT_EQ(GV_reginfo_set_rowid_column(info, "OBJECTID", 1), 0);
    EXPECT_EQ(GV_reginfo_set_multiversion(info, 1), 0);
    EXPECT_EQ(GV_registration_create(c, info), 0);
    GV_reginfo_free(info);
    return registration_id(c, table);
  }

  // A new state of the connection's user (a child of the parent, which it closes first) with an
  // edit of the row of the table (its NAME, the row found by the id column): its id.
  int32_t edited_state(GV_CONNECTION* c, const std::string& table, int32_t parent = 0, int row = 1,
                       const std::string& id_column = "OBJECTID") {
    int32_t state = -1;
    if (parent == 0) {
      state = create_state(c);
    } else {
      EXPECT_EQ(GV_state_close(c, parent), 0);
      GV_STATEINFO* fresh = nullptr;
      GV_STATEINFO* made = nullptr;
      EXPECT_EQ(GV_stateinfo_create(&fresh), 0);
      EXPECT_EQ(GV_stateinfo_create(&made), 0);
      EXPECT_EQ(GV_state_create(c, fresh, parent, made), 0);
      EXPECT_EQ(GV_stateinfo_get_id(made, &state), 0);
      GV_stateinfo_free(fresh);
      GV_stateinfo_free(made);
    }
    EXPECT_GT(state, 0);
    GV_STREAM* s = nullptr;
    const char* columns[] = {"NAME"};
    int rc = GV_stream_create(c, &s);
    if (rc == 0) rc = GV_stream_set_state(s, state, 0, 0);
    const std::string which = id_column + " = " + std::to_string(row);
    if (rc == 0) rc = GV_stream_update_table(s, table.c_str(), 1, columns, which.c_str());
    if (rc == 0) rc = GV_stream_set_string(s, 1, "edited");
    if (rc == 0) rc = GV_stream_execute(s);
    EXPECT_EQ(rc, 0) << "the edit in state " << state;
    if (s != nullptr) GV_stream_free(s);
    EXPECT_EQ(GV_connection_commit_transaction(c), 0);
    return state;
  }

  std::string error_text(GV_CONNECTION* c) {
    GV_ERROR error{};
    EXPECT_EQ(GV_connection_get_ext_error(c, &error), 0);
    return std::string(error.error_text) + " " + error.dbms_text;
  }
  // As the role: sequences <role>.ran (the role the trigger ran as), <role>.refused (calls
  // refused, or answered other than 0) and <role>.done (calls answered 0), which keep their counts
  // where the work they count is rolled back; and on the table a statement trigger after DELETE
  // whose function makes each call in turn and counts its answer.
  void counted_attempts(const std::string& role, const std::string& table, const std::vector<std::string>& calls) {
    std::string body = "PERFORM pg_catalog.setval('" + role + ".ran', (SELECT CAST(oid AS BIGINT) FROM "
                       "pg_catalog.pg_roles WHERE rolname = current_user));";
    for (const std::string& call : calls)
      body += " BEGIN code := 0; " + call + " IF code = 0 THEN PERFORM pg_catalog.nextval('" + role + ".done'); ELSE "
              "PERFORM pg_catalog.nextval('" + role + ".refused'); END IF; EXCEPTION WHEN OTHERS THEN PERFORM "
              "pg_catalog.nextval('" + role + ".refused'); END;";
    svrsys_test::pg_as(role, "pw-" + role, database,
                       "CREATE SEQUENCE " + role + ".ran; CREATE SEQUENCE " + role + ".refused; CREATE SEQUENCE " + role +
                           ".done; CREATE FUNCTION " + role + ".attempt() RETURNS trigger LANGUAGE plpgsql AS $$ DECLARE "
                           "code INTEGER; message VARCHAR; made INTEGER; BEGIN " + body + " RETURN NULL; END $$; CREATE "
                           "TRIGGER attempt AFTER DELETE ON " + table + " FOR EACH STATEMENT EXECUTE FUNCTION " + role +
                           ".attempt()");
  }
  // "<the role the trigger ran as>/<calls refused>/<calls answered 0>".
  std::string attempts_counted(const std::string& role) {
    auto count = [&](const std::string& sequence) {
      return "(SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM " + role + "." + sequence + ")";
    };
    return svrsys_test::pg_as(role, "pw-" + role, database,
                              "SELECT coalesce((SELECT r.rolname FROM pg_catalog.pg_roles r, " + role + ".ran s WHERE "
                              "s.is_called AND r.oid = s.last_value), '') || '/' || " + count("refused") + " || '/' || " +
                                  count("done"));
  }

  // Her multiversioned table with a statement trigger on its adds table whose function reaches
  // his code in each of the ways; for each, the compression holds her table back and runs
  // nothing of his, and once her function no longer reaches it the next takes her state.
  template <typename Cases>
  void held_back_each_way(Cases ways) {
    const int32_t parcels = multiversioned(hers, her, "PARCELS");
    ASSERT_GT(parcels, 0);
    const std::string adds = her + ".a" + std::to_string(parcels);
    const std::string her_ids = "SELECT last_value || '/' || is_called FROM gvb.gvb_rowids_" + std::to_string(parcels);
    as_her(owner_code::owner_setup(her, him));
    as_him(owner_code::other_setup(her, him, parcels));
    as_her(owner_code::owner_function(her, "NULL;") + "; CREATE TRIGGER audit AFTER DELETE ON " + adds +
           " FOR EACH STATEMENT EXECUTE FUNCTION " + her + ".audit()");
    for (const owner_code::Case& c : ways(her, him)) {
      SCOPED_TRACE(c.what);
      if (!c.owners.empty()) as_her(c.owners);
      if (!c.others.empty()) as_him(c.others);
      if (!c.owners_after.empty()) as_her(c.owners_after);
      as_her(owner_code::owner_function(her, c.body));
      const int32_t edited = edited_state(hers, "PARCELS");
      const int32_t empty = create_state(administrator);
      ASSERT_GT(empty, 0);
      const std::string ids_before = sql(her_ids);
      EXPECT_EQ(GV_state_compress_tree(administrator), kNoPermission);
      GV_ERROR record{};
      EXPECT_EQ(GV_connection_get_ext_error(administrator, &record), 0);
      EXPECT_EQ(record.error_code, kNoPermission) << "the record's code is the status the call answered";
      const std::string text = error_text(administrator);
      EXPECT_NE(text.find("table " + adds + " is held back from its owner's maintenance"), std::string::npos) << text;
      EXPECT_NE(text.find(c.object), std::string::npos) << text;
      EXPECT_EQ(as_her(owner_code::proof(her, him)), "") << "nothing of his ran as her";
      EXPECT_EQ(sql(her_ids), ids_before) << "her row ids";
      EXPECT_EQ(states_present({edited, empty}), std::to_string(edited)) << "her state stays, the empty one went";
      EXPECT_EQ(as_her("SELECT count(*) FROM " + adds + " WHERE gvb_state_id = " + std::to_string(edited)), "1");

      as_her(owner_code::owner_function(her, "NULL;"));
      if (!c.undo.empty()) as_her(c.undo);
      EXPECT_EQ(GV_state_compress_tree(administrator), 0) << error_text(administrator);
      EXPECT_EQ(states_present({edited}), "");
    }
  }

  // The administrator's sessions in the test's own database (other tests run beside it).
  std::string admins_here() const {
    return "usename = '" + svrsys_test::env("GVB_ADMIN_USER") + "' AND datname = '" + database + "'";
  }

  // His function of the name (a trigger's, with the body), and his multiversioned table of the
  // name with an edit in a state of its own and on its adds table a statement trigger after a
  // delete that runs the function: the adds table's name and the state, or an empty name.
  struct Triggering {
    std::string adds;
    int32_t state;
  };
  Triggering his_table_triggering(const std::string& table, const std::string& function, const std::string& body) {
    as_him("CREATE OR REPLACE FUNCTION " + him + "." + function + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " +
           body + " RETURN NULL; END $$");
    const int32_t registration = multiversioned(his, him, table);
    if (registration <= 0) return {"", registration};
    const std::string adds = him + ".a" + std::to_string(registration);
    as_him("CREATE TRIGGER " + function + " AFTER DELETE ON " + adds + " FOR EACH STATEMENT EXECUTE FUNCTION " + him +
           "." + function + "()");
    return {adds, edited_state(his, table)};
  }

  // With the instance's parameters and the line's, new connections (whose servers read them as they
  // start): the administrator's maintenance, her states and her versions through the listener, and
  // her states on the direct road; null where one failed.
  struct Beside {
    GV_CONNECTION* maintenance;
    GV_CONNECTION* states_by_listener;
    GV_CONNECTION* versions_by_listener;
    GV_CONNECTION* states_direct;
  };
  Beside connect_beside(const std::string& parameters) {
    write_defs(defs + parameters);
    return {connect(false, true), connect(false), connect(false), connect(true)};
  }

  // The administrator's compression on the connection, run on a thread of its own: its answer and
  // the connection's error text.
  std::future<std::pair<int, std::string>> compression_of(GV_CONNECTION* maintenance) {
    return std::async(std::launch::async, [this, maintenance] {
      const int rc = GV_state_compress_tree(maintenance);
      return std::make_pair(rc, error_text(maintenance));
    });
  }

  // How many of the administrator's sessions here wait on the event (PgSleep, advisory), once one
  // does or a safety net far beyond any bound of the tests has passed.
  std::string administrators_waiting_on(const std::string& event) {
    const std::string waiting =
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event = '" + event + "' AND " + admins_here();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sql(waiting) == "0" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sql(waiting);
  }

  // Whether the compression answered within a safety net far beyond any bound of the tests; past
  // it the administrator's sessions that sleep or wait for an advisory lock are ended, so that it
  // answers all the same.
  template <typename Answer>
  bool answered_in_time(std::future<Answer>& compression) {
    if (compression.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
    sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE " + admins_here() +
        " AND wait_event IN ('PgSleep', 'advisory')");
    compression.wait();
    return false;
  }

  // His adds table held back for his code's 2-second bound, while her state and version
  // creations made during the compression were answered.
  void expect_held_back_beside_her_work(const std::string& text, const std::string& adds, std::future<int32_t>& state,
                                        std::future<int32_t>& version) {
    EXPECT_NE(text.find("table " + adds + " is held back from its owner's maintenance: its owner's code ran longer than "
                        "2 seconds"),
              std::string::npos)
        << text;
    EXPECT_TRUE(created_or_in_use(state.get())) << "her state creation during the compression";
    EXPECT_TRUE(created_or_in_use(version.get())) << "her version creation during the compression";
  }

  std::string states_present(const std::vector<int32_t>& ids) {
    std::string out;
    for (int32_t id : ids)
      if (sql("SELECT count(*) FROM gvb.states WHERE state_id = " + std::to_string(id)) == "1")
        out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
  }
};

// His statement trigger on his own adds table, fired by the administrator's compression, runs
// as him in the administrator's session and tries every routine of the system that trusts the
// administrator against her objects (she granted the administrator the right to write her
// table): inside the compression the system's routines answer none of them, so each is refused
// and his table is held back (his state stays, the refusal names his table and the first routine
// he called); her objects are as they were, and her next insert answers 0.
TEST_F(MaintenanceAsOwner, AUsersTriggerInTheCompressionIsRefusedByEveryRoutine) {
  // Hers: a table with row ids the system keeps, a layer, a private version on a state of hers.
  std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
  ASSERT_EQ(GV_table_create(hers, "PARCELS", 2, numbered.data(), nullptr), 0);
  ASSERT_EQ(write_row(hers, "PARCELS"), 0);
  const int32_t parcels = registration_id(hers, "PARCELS");
  ASSERT_GT(create_table(hers, "MAP"), 0);
  const int32_t layer = create_layer(hers, "MAP");
  ASSERT_GT(layer, 0);
  const int32_t her_state = create_state(hers);
  ASSERT_GT(create_version(hers, "PRIVATE", her_state), 0);
  const std::string p = std::to_string(parcels), up = svrsys_test::upper(her);
  // She lets the administrator load her table: a routine that took the administrator for the
  // caller would find the rights it checks.
  as_her("GRANT INSERT, UPDATE ON " + her + ".parcels TO " + svrsys_test::env("GVB_ADMIN_USER"));
  const std::string hers_now =
      "SELECT (SELECT count(*) FROM gvb.versions WHERE owner = '" + up + "' AND name = 'PRIVATE') || '/' || (SELECT "
      "count(*) FROM gvb.states WHERE state_id = " + std::to_string(her_state) + ") || '/' || (SELECT count(*) FROM "
      "gvb.table_registry WHERE registration_id = " + p + ") || '/' || (SELECT count(*) FROM gvb.layers WHERE layer_id = " +
      std::to_string(layer) + ") || '/' || (SELECT stamp FROM gvb.change_stamps WHERE kind = 2 AND object_id = " + p +
      ") || '/' || (SELECT last_value FROM gvb.gvb_rowids_" + p + ") || '/' || (SELECT count(*) FROM "
      "db2gse.gse_spatial_ref WHERE srid = 987654) || '/' || (SELECT count(*) FROM gvb.dbtune) || '/' || (SELECT "
      "count(*) FROM gvb.states WHERE state_id = 2000000) || '/' || (SELECT count(*) FROM pg_roles WHERE rolname = '" +
      him + "_made')";
  const std::string before = sql(hers_now);
  const std::string scid = sql("SELECT min(scid) FROM db2gse.gse_coord_ref");
  ASSERT_FALSE(scid.empty());

  // His: a multiversioned table with an edit in a state no version uses, which the compression
  // deletes, and on its adds table a trigger that tries each routine and notes the answer.
  const int32_t plots = multiversioned(his, him, "PLOTS");
  ASSERT_GT(plots, 0);
  const int32_t his_state = edited_state(his, "PLOTS");
  const struct {
    const char* what;
    std::string call;
  } attempts[] = {
      {"her version deleted", "CALL gvb.gvb_delete_version('" + up + ".PRIVATE', code, message);"},
      {"her state deleted", "CALL gvb.gvb_delete_state('" + std::to_string(her_state) + "', code, message);"},
      {"her registration deleted", "CALL gvb.gvb_delete_registr(" + p + ", code, message);"},
      {"her layer deleted", "CALL gvb.gvb_delete_layer(" + std::to_string(layer) + ", code, message);"},
      {"a state of an id of his choosing", "CALL gvb.gvb_insert_state(2000000, 0, 2, made, code, message);"},
      {"her row ids restarted", "PERFORM gvb.gvb_restart_ids(0, " + p + ");"},
      {"her row ids drawn", "PERFORM gvbcli.draw_ids(0, " + p + ", 1024);"},
      {"her change stamp moved", "PERFORM gvb.gvb_stamp_bump(2, " + p + ");"},
      {"a spatial reference of his choosing",
       "CALL db2gse.gse_enable_sref(987654, 'HIS', 0, 0, 1, 0, 1, 0, 1, " + scid + ", code, message);"},
      {"the storage keywords emptied", "CALL gvb.gvb_trunc_dbtune(code, message);"},
      {"a login role made", "CALL gvbcli.create_login_role('" + him + "_made', 'pw', false);"},
      {"her table changed as its owner", "CALL gvbcli.change_versioned_as_owner(1, " + p + ", 0, '{1}', NULL, 0, NULL);"},
      {"her log files read", "PERFORM gvbcli.logfiles_as_owner('" + her + "', NULL, NULL);"},
      {"an id of a counter drawn", "PERFORM gvb.gvb_next_id(0);"},
  };
  std::vector<std::string> calls;
  for (const auto& a : attempts) calls.push_back(a.call);
  counted_attempts(him, him + ".a" + std::to_string(plots), calls);

  EXPECT_EQ(GV_state_compress_tree(administrator), kNoPermission);
  const std::string text = error_text(administrator);
  EXPECT_NE(text.find("table " + him + ".a" + std::to_string(plots) + " is held back from its owner's maintenance"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("calls the system's routine gvb.gvb_delete_version"), std::string::npos) << text;
  EXPECT_EQ(states_present({his_state, her_state}), std::to_string(his_state) + "," + std::to_string(her_state))
      << "his table is held back, so his state stays";
  EXPECT_EQ(attempts_counted(him), him + "/" + std::to_string(std::size(attempts)) + "/0")
      << "his trigger ran as him, and every routine refused it";
  EXPECT_EQ(sql(hers_now), before) << "her version, state, registration, layer, stamp and ids, and the instance's";
  EXPECT_EQ(write_row(hers, "PARCELS"), 0) << "her insert";
  EXPECT_EQ(as_her("SELECT count(DISTINCT objectid) FROM " + her + ".parcels"), "2");
}

// Her statement trigger on her own adds table runs a function of hers that reaches his code only
// when it runs, in each of the ways a function's body can. The administrator's compression holds
// her table back (the state with her edits stays) with a refusal that names her table and his
// object, runs nothing of his as her (nor his domain's check, made of builtins and the system's
// draw of her row ids: her row ids are as they were), and compresses the rest of the tree (an
// empty state goes). Without his code the next compression takes her state too.
TEST_F(MaintenanceAsOwner, AnotherRolesCodeReachedAtRunTimeHoldsTheTableBackFromTheCompression) {
  held_back_each_way([](const std::string& o, const std::string& m) { return owner_code::cases(o, m); });
}

// The same with the literals of his domain's array, composite and range in text he makes (run
// by her function's dynamic statements, handed to query_to_xml) and in statements written in her
// function, her cast of text to his domain's array and her variable of it: his check never runs.
TEST_F(MaintenanceAsOwner, NoLiteralOfAnotherRolesDomainIsReadInTheCompression) {
  held_back_each_way([](const std::string& o, const std::string& m) { return owner_code::literal_cases(o, m); });
}

// Her own statement trigger on her own adds table calls the system's id routines, its stamp
// routine and a catalogue procedure on her own objects: inside the administrator's compression
// none of them answers, each call is refused (her code catches every refusal and goes on), her
// table is held back, the rest of the tree is compressed, and her row ids, her registration's
// stamp and her version are as they were. Without her trigger the next compression takes her
// state, and folds a chain of hers whose rows move through her adds table's ids guard.
TEST_F(MaintenanceAsOwner, TheOwnersCodeCallingTheSystemsRoutinesHoldsHerTableBack) {
  const int32_t parcels = multiversioned(hers, her, "PARCELS");
  ASSERT_GT(parcels, 0);
  const std::string p = std::to_string(parcels), adds = her + ".a" + p;
  const int32_t kept = create_state(hers);
  ASSERT_GT(create_version(hers, "KEPT", kept), 0);
  const std::string hers_now = "SELECT (SELECT last_value || '/' || is_called FROM gvb.gvb_rowids_" + p + ") || '/' || "
                               "(SELECT stamp FROM gvb.change_stamps WHERE kind = 2 AND object_id = " + p + ") || '/' || "
                               "(SELECT count(*) FROM gvb.versions WHERE name = 'KEPT')";
  counted_attempts(her, adds,
                   {"PERFORM gvbcli.draw_ids(0, " + p + ", 1024);", "PERFORM gvb.gvb_stamp_bump(2, " + p + ");",
                    "CALL gvb.gvb_delete_version('" + svrsys_test::upper(her) + ".KEPT', code, message);",
                    "PERFORM gvb.gvb_restart_ids(0, " + p + ");"});
  const int32_t edited = edited_state(hers, "PARCELS");
  const int32_t empty = create_state(administrator);
  ASSERT_GT(empty, 0);
  const std::string before = sql(hers_now);

  EXPECT_EQ(GV_state_compress_tree(administrator), kNoPermission);
  const std::string text = error_text(administrator);
  EXPECT_NE(text.find("table " + adds + " is held back from its owner's maintenance"), std::string::npos) << text;
  EXPECT_NE(text.find("calls the system's routine gvbcli.draw_ids"), std::string::npos) << text;
  EXPECT_EQ(attempts_counted(her), her + "/4/0") << "her trigger ran as her, and every routine refused it";
  EXPECT_EQ(states_present({edited, empty, kept}), std::to_string(edited) + "," + std::to_string(kept))
      << "her table is held back, the empty state went";
  EXPECT_EQ(sql(hers_now), before) << "her row ids, her registration's stamp, her version";

  as_her("DROP TRIGGER attempt ON " + adds);
  EXPECT_EQ(GV_state_compress_tree(administrator), 0) << error_text(administrator);
  EXPECT_EQ(states_present({edited}), "");

  // The compression's own statements are answered: a chain of her states folds into its last
  // state, whose version keeps it, and her adds table's rows move through its ids' guard.
  ASSERT_EQ(as_her("SELECT count(*) > 0 FROM pg_constraint WHERE conrelid = '" + adds + "'::regclass AND conname LIKE "
                   "'gvb\\_ids\\_%'"),
            "t");
  const int32_t lower = edited_state(hers, "PARCELS");
  const int32_t upper = edited_state(hers, "PARCELS", lower, 2);
  ASSERT_GT(create_version(hers, "TIP", upper), 0);
  EXPECT_EQ(GV_state_compress_tree(administrator), 0) << error_text(administrator);
  EXPECT_EQ(states_present({lower, upper}), std::to_string(upper));
  EXPECT_EQ(as_her("SELECT count(*) FROM " + adds + " WHERE gvb_state_id = " + std::to_string(upper)), "2")
      << "both edits are the upper state's";
}

// His statement trigger on his own adds table turns his statement and lock time-outs off and
// sleeps a minute, and sleeps again once that sleep is cancelled. The administrator's compression
// (through the listener, its server started after the instance's bound was set to 2 seconds)
// cancels his code once the bound has passed, refuses what it starts afterwards, holds his table
// back with a text that names the bound, and compresses the rest of the tree. Her state and
// version creations through the listener, started while his trigger sleeps, wait for the
// compression at most LOCKWAIT and answer 0 or -191; so does one on the direct road.
TEST_F(MaintenanceAsOwner, TheOwnersCodeRunsWithinTheInstancesBound) {
  const auto [maintenance, states_by_listener, versions_by_listener, states_direct] =
      connect_beside("OWNERCODESECONDS 2\n");
  ASSERT_TRUE(maintenance && states_by_listener && versions_by_listener && states_direct);
  const auto [adds, his_state] =
      his_table_triggering("PLOTS", "slow", "SET statement_timeout = 0; SET lock_timeout = 0; BEGIN PERFORM "
                                            "pg_catalog.pg_sleep(60); EXCEPTION WHEN query_canceled THEN PERFORM "
                                            "pg_catalog.pg_sleep(60); END;");
  ASSERT_FALSE(adds.empty());
  const int32_t empty = create_state(maintenance);
  ASSERT_GT(empty, 0);

  auto compression = compression_of(maintenance);
  ASSERT_EQ(administrators_waiting_on("PgSleep"), "1") << "his trigger sleeps inside the compression";
  auto state = std::async(std::launch::async, [&] { return create_state(states_by_listener); });
  auto version = std::async(std::launch::async, [&] { return create_version(versions_by_listener, "DURING", 0); });
  auto direct_state = std::async(std::launch::async, [&] { return create_state(states_direct); });

  ASSERT_EQ(compression.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const auto [status, text] = compression.get();
  EXPECT_EQ(status, kNoPermission);
  expect_held_back_beside_her_work(text, adds, state, version);
  EXPECT_TRUE(created_or_in_use(direct_state.get())) << "her state creation on the direct road";
  EXPECT_EQ(states_present({his_state, empty}), std::to_string(his_state)) << "his state stays, the empty one went";
  EXPECT_EQ(sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND " + admins_here()), "0")
      << "nothing of his sleeps on";
}

// Her multiversioned table carries no trigger, function, check or default of hers; its row ids are
// the system's, so every row passes the system's guard. One of her states holds 800,000 edited
// rows, its child her version's state. The administrator's compression with the instance's
// defaults (OWNERCODESECONDS 5) folds the chain into the child, however long the system's own
// work takes: 0, her state gone, every edit the child's.
TEST_F(MaintenanceAsOwner, AStateOfManyEditedRowsOfATableWithoutCodeIsFoldedWithTheDefaults) {
  constexpr int kRows = 800000;
  const int32_t big = multiversioned(hers, her, "BIG", "SELECT 'row', g FROM generate_series(1, " +
                                                       std::to_string(kRows) + ") g");
  ASSERT_GT(big, 0);
  const std::string r = std::to_string(big), adds = her + ".a" + r;
  // The first row edited through the client (which marks her table changed in the state), the
  // others in SQL the same way: a new version in the adds table, the base row deleted.
  const int32_t lower = edited_state(hers, "BIG");
  ASSERT_EQ(as_her("SELECT count(*) FROM " + adds + " WHERE gvb_state_id = " + std::to_string(lower) + " AND name = "
                   "'edited' AND objectid = 1") + "/" +
                as_her("SELECT count(*) FROM " + her + ".d" + r + " WHERE gvb_state_id = 0 AND deleted_at = " +
                       std::to_string(lower) + " AND gvb_deletes_row_id = 1"),
            "1/1");
  as_her("INSERT INTO " + adds + " (name, objectid, gvb_state_id) SELECT 'edited', objectid, " + std::to_string(lower) +
         " FROM " + her + ".big WHERE objectid > 1; INSERT INTO " + her + ".d" + r + " (gvb_state_id, "
         "gvb_deletes_row_id, deleted_at) SELECT 0, objectid, " + std::to_string(lower) + " FROM " + her +
         ".big WHERE objectid > 1");
  const int32_t upper = edited_state(hers, "BIG", lower, 2);
  ASSERT_GT(create_version(hers, "TIP", upper), 0);

  EXPECT_EQ(GV_state_compress_tree(administrator), 0) << error_text(administrator);
  EXPECT_EQ(states_present({lower, upper}), std::to_string(upper));
  EXPECT_EQ(as_her("SELECT count(*) FROM " + adds + " WHERE gvb_state_id = " + std::to_string(upper)),
            std::to_string(kRows))
      << "every edit is the child's";
}

// Her table, its row ids kept by the system, with two rows; a layer made on it and two points
// written (their feature ids guarded), then the registration made multiversioned: the adds table
// takes the layer's guard of its feature ids, which passes the switch wherever the system put
// it, whatever its name, and so does a copy of it under another name. The administrator's
// compression folds a chain of her states into its last one: 0, the edits the last state's.
TEST_F(MaintenanceAsOwner, ALayerMadeMultiversionedAfterItsRowsCarryFeatureIdsIsCompressed) {
  std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
  ASSERT_EQ(GV_table_create(hers, "MAP", 2, numbered.data(), nullptr), 0);
  ASSERT_EQ(write_row(hers, "MAP", 2), 0);
  const int32_t layer = create_layer(hers, "MAP");
  ASSERT_GT(layer, 0);
  ASSERT_EQ(write_point(hers, "MAP", 2), 0);
  GV_REGINFO* info = nullptr;
  ASSERT_EQ(GV_reginfo_create(&info), 0);
  ASSERT_EQ(GV_registration_get_info(hers, "MAP", info), 0);
  ASSERT_EQ(GV_reginfo_set_multiversion(info, 1), 0);
  ASSERT_EQ(GV_registration_alter(hers, info), 0) << error_text(hers);
  GV_reginfo_free(info);
  const int32_t map = registration_id(hers, "MAP");
  ASSERT_GT(map, 0);
  const std::string adds = her + ".a" + std::to_string(map);
  const std::string guard = as_her("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = '" + her +
                                   ".map'::regclass AND conname = 'gvb_ids_1_" + std::to_string(layer) + "'");
  ASSERT_NE(guard.find("ids_stored_ok(1, " + std::to_string(layer) + ", tableoid, gv_row_id)"), std::string::npos)
      << guard;
  as_her("ALTER TABLE " + adds + " ADD CONSTRAINT her_copy " + guard);
  const std::string points = "SELECT min(objectid) || ',' || max(objectid) FROM " + her + ".map WHERE shape IS NOT NULL";
  const std::string listed = as_her(points);
  const int lower_row = std::stoi(listed), upper_row = std::stoi(listed.substr(listed.find(',') + 1));
  const int32_t lower = edited_state(hers, "MAP", 0, lower_row);
  const int32_t upper = edited_state(hers, "MAP", lower, upper_row);
  ASSERT_GT(create_version(hers, "TIP", upper), 0);
  const int32_t empty = create_state(administrator);
  ASSERT_GT(empty, 0);

  EXPECT_EQ(GV_state_compress_tree(administrator), 0) << error_text(administrator);
  EXPECT_EQ(states_present({lower, upper, empty}), std::to_string(upper));
  EXPECT_EQ(as_her("SELECT count(*) FROM " + adds + " WHERE gvb_state_id = " + std::to_string(upper)), "2")
      << "both edits are the last state's";
}

// Two owners' tables in one compression, each with a trigger that works 1.2 seconds: each owner's
// code has a bound of its own (2 seconds here) over the run, so both are compressed.
TEST_F(MaintenanceAsOwner, EachOwnersCodeHasABoundOfItsOwnInOneCompression) {
  write_defs(defs + "OWNERCODESECONDS 2\n");
  GV_CONNECTION* maintenance = connect(false, true);
  ASSERT_NE(maintenance, nullptr);
  std::vector<int32_t> edited;
  for (const auto& [c, role] : {std::pair{hers, her}, std::pair{his, him}}) {
    const int32_t table = multiversioned(c, role, "WORKED");
    ASSERT_GT(table, 0);
    svrsys_test::pg_as(role, "pw-" + role, database,
                       "CREATE FUNCTION " + role + ".work() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
                       "pg_catalog.pg_sleep(1.2); RETURN NULL; END $$; CREATE TRIGGER work AFTER DELETE ON " + role +
                       ".a" + std::to_string(table) + " FOR EACH STATEMENT EXECUTE FUNCTION " + role + ".work()");
    edited.push_back(edited_state(c, "WORKED"));
  }
  EXPECT_EQ(GV_state_compress_tree(maintenance), 0) << error_text(maintenance);
  EXPECT_EQ(states_present(edited), "") << "both owners' states are compressed";
}

// His four multiversioned tables, each with an edit in a state of its own and on its adds table a
// trigger that counts its start and sleeps ten minutes. The administrator's compression with the
// instance's bound (5 seconds) gives his code one bound over the run: the first trigger is
// cancelled as the bound passes, the other three never start, each of his states stays, the rest
// of the tree is compressed, and the compression answers -25 with the bound named. Her state and
// version creations through the listener, started while his trigger sleeps, answer within the
// instance's LOCKWAIT (1 second here), long before the compression ends: the state in use, or 0;
// her state creation on the direct road, which meets none of the locks the compression holds in
// the listener's lock tables, makes her state; her window on her layer meanwhile reads its rows.
TEST_F(MaintenanceAsOwner, HisCodeHasOneBoundOverHisTablesAndOthersWaitForItAtMostLockwait) {
  const auto [maintenance, states_by_listener, versions_by_listener, states_direct] = connect_beside("LOCKWAIT 1\n");
  ASSERT_TRUE(maintenance && states_by_listener && versions_by_listener && states_direct);
  as_him("CREATE SEQUENCE " + him + ".started");
  std::vector<int32_t> his_states;
  for (int i = 1; i <= 4; ++i) {
    const Triggering t = his_table_triggering("PLOTS" + std::to_string(i), "slow", "PERFORM pg_catalog.nextval('" +
                                              him + ".started'); PERFORM pg_catalog.pg_sleep(600);");
    ASSERT_FALSE(t.adds.empty());
    his_states.push_back(t.state);
  }
  const int32_t empty = create_state(maintenance);
  ASSERT_GT(empty, 0);
  // Her layer, whose windows she reads meanwhile.
  GV_COLUMN_DEF named[1] = {name_column()};
  ASSERT_EQ(GV_table_create(hers, "SPOTS", 1, named, nullptr), 0);
  ASSERT_GT(create_layer(hers, "SPOTS"), 0);
  ASSERT_EQ(write_point(hers, "SPOTS", 3), 0);
  two_roads::Window window;
  ASSERT_EQ(window.set_up(states_direct, her + ".SPOTS", GV_ENVELOPE{0, 0, 10, 10}), 0);

  auto compression = compression_of(maintenance);
  ASSERT_EQ(administrators_waiting_on("PgSleep"), "1") << "his trigger sleeps inside the compression";
  auto state = std::async(std::launch::async, [&] { return create_state(states_by_listener); });
  auto version = std::async(std::launch::async, [&] { return create_version(versions_by_listener, "DURING", 0); });
  auto direct_state = std::async(std::launch::async, [&] {
    const int32_t created = create_state(states_direct);
    return std::make_pair(created, window.run());
  });
  EXPECT_TRUE(created_or_in_use(state.get())) << "her state creation during the compression";
  EXPECT_TRUE(created_or_in_use(version.get())) << "her version creation during the compression";
  const auto [direct_created, window_rows] = direct_state.get();
  EXPECT_GT(direct_created, 0) << "her state creation on the direct road, which meets no lock of the compression";
  EXPECT_EQ(window_rows, 3) << "her window during the compression";
  EXPECT_TRUE(compression.wait_for(std::chrono::seconds(0)) == std::future_status::timeout)
      << "her requests were answered before the compression ended";

  EXPECT_TRUE(answered_in_time(compression)) << "his code ran on";
  const auto [status, text] = compression.get();
  EXPECT_EQ(status, kNoPermission);
  EXPECT_NE(text.find("is held back from its owner's maintenance: its owner's code ran longer than 5 seconds"),
            std::string::npos)
      << text;
  EXPECT_EQ(as_him("SELECT last_value || '/' || is_called FROM " + him + ".started"), "1/true")
      << "one of his triggers started, the others were held back before they ran";
  his_states.push_back(empty);
  std::string kept;
  for (size_t i = 0; i + 1 < his_states.size(); ++i) kept += (i ? "," : "") + std::to_string(his_states[i]);
  EXPECT_EQ(states_present(his_states), kept) << "his states stay, the empty one went";
  EXPECT_EQ(sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND " + admins_here()), "0")
      << "nothing of his sleeps on";
}

// A compression that holds the tree well past the bound (LOCKWAIT 5 here): his trigger sleeps
// until his code's bound (9 seconds) cancels it, a second before a second bound would end. Her
// state and version creations on both roads, asked at once while his trigger sleeps, each answer
// 0 or the state in use within one bound: before the compression has ended.
TEST_F(MaintenanceAsOwner, HerStateAndVersionCreationsBehindALongCompressionAnswerWithinOneBound) {
  const auto [maintenance, states_by_listener, versions_by_listener, states_direct] =
      connect_beside("LOCKWAIT 5\nOWNERCODESECONDS 9\n");
  GV_CONNECTION* versions_direct = connect(true);
  ASSERT_TRUE(maintenance && states_by_listener && versions_by_listener && states_direct && versions_direct);
  const Triggering t = his_table_triggering("PLOTS", "slow", "PERFORM pg_catalog.pg_sleep(600);");
  ASSERT_FALSE(t.adds.empty());

  auto compression = compression_of(maintenance);
  ASSERT_EQ(administrators_waiting_on("PgSleep"), "1") << "his trigger sleeps inside the compression";
  std::atomic<bool> compressed{false};
  std::thread watch([&] {
    compression.wait();
    compressed = true;
  });
  struct Asked {
    const char* what;
    std::function<int32_t()> request;
    int32_t answer = 0;
    bool before_the_end = false;
    long long after_ms = 0;
  };
  std::vector<Asked> asked = {
      {"a state through the listener", [&] { return create_state(states_by_listener); }},
      {"a state on the direct road", [&] { return create_state(states_direct); }},
      {"a version through the listener", [&] { return create_version(versions_by_listener, "DURING_L", 0); }},
      {"a version on the direct road", [&] { return create_version(versions_direct, "DURING_D", 0); }},
  };
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (Asked& a : asked)
    threads.emplace_back([&compressed, &began, one = &a] {
      one->answer = one->request();
      one->before_the_end = !compressed.load();
      one->after_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    });
  for (std::thread& thread : threads) thread.join();
  // A safety net far beyond the bounds: past it the sleeping trigger is ended.
  if (!listener_test::eventually([&] { return compressed.load(); }, 60)) {
    ADD_FAILURE() << "his code ran on";
    sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE " + admins_here() + " AND wait_event = 'PgSleep'");
  }
  watch.join();
  for (const Asked& a : asked) {
    SCOPED_TRACE(a.what);
    std::printf("%s: %d after %lld ms\n", a.what, a.answer, a.after_ms);
    EXPECT_TRUE(created_or_in_use(a.answer)) << a.answer;
    EXPECT_TRUE(a.before_the_end) << "answered after the compression ended, after " << a.after_ms << " ms";
  }
  const auto [status, text] = compression.get();
  EXPECT_EQ(status, kNoPermission) << text;
}

// His trigger sleeps a second, waits for an advisory lock another session of his holds, and then
// would sleep ten minutes; the other session lets the lock go 2.5 seconds after the wait shows,
// past his bound (2 seconds here) and within the wait's own bound (LOCKWAIT, 5 seconds). The
// bound ran out during the wait, which ends as a wait: what his code does once the lock is
// granted is cancelled all the same, his table held back with the bound named, the rest of the
// tree compressed. Her state and version creations meanwhile answer 0 or -191.
TEST_F(MaintenanceAsOwner, HisCodeIsBoundedAcrossALockWaitOfHis) {
  const auto [maintenance, states_by_listener, versions_by_listener, states_direct] =
      connect_beside("OWNERCODESECONDS 2\n");
  ASSERT_TRUE(maintenance && states_by_listener && versions_by_listener && states_direct);
  const auto [adds, his_state] = his_table_triggering(
      "PLOTS", "waits", "PERFORM pg_catalog.pg_sleep(1), pg_catalog.pg_advisory_xact_lock(4242), pg_catalog.pg_sleep(600);");
  ASSERT_FALSE(adds.empty());
  const int32_t empty = create_state(maintenance);
  ASSERT_GT(empty, 0);
  two_roads::Session holder(database, him, "pw-" + him);
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(holder.run("BEGIN"), "");
  ASSERT_EQ(holder.run("SELECT pg_catalog.pg_advisory_xact_lock(4242)::text"), "");

  auto compression = compression_of(maintenance);
  ASSERT_EQ(administrators_waiting_on("advisory"), "1") << "his trigger waits for his lock inside the compression";
  auto state = std::async(std::launch::async, [&] { return create_state(states_by_listener); });
  auto version = std::async(std::launch::async, [&] { return create_version(versions_by_listener, "DURING", 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past his bound, within the wait's
  EXPECT_EQ(holder.run("COMMIT"), "");

  EXPECT_TRUE(answered_in_time(compression)) << "his code ran on";
  const auto [status, text] = compression.get();
  EXPECT_EQ(status, kNoPermission);
  expect_held_back_beside_her_work(text, adds, state, version);
  EXPECT_EQ(states_present({his_state, empty}), std::to_string(his_state)) << "his state stays, the empty one went";
}

// His multiversioned table with five rows edited in a state of his and one in its child, which
// his version keeps: the compression trims the lower state into the child, the rows moved
// through his adds table's checks. On his adds table, checks of his shaped as the system's guard
// of ids (the guard routine called with constants, the row's table and a column): the system's
// is only the guard of the object whose ids that very table keeps, on that object's id column;
// any other is his code, which inside the compression may not call the system's routine, so his
// table is held back at once, however many such checks there are; so is his check on another
// column put in the place of the system's guard, under its name (the guard's own name is no
// licence: inside the compression his code would otherwise run the guard on values of his
// choosing in the administrator's session, untimed). The system's own guard is
// found at one cost however many checks the table carries: hundreds of copies of it under names
// of his are his code and cost what they run, and the chain is folded within his share (2
// seconds here). Her state and version creations, started while her own trigger on another table
// of hers works a second and a half inside each compression, answer 0 or -191.
TEST_F(MaintenanceAsOwner, OnlyTheTablesOwnGuardIsTheSystemsAndItIsFoundAtOneCost) {
  const auto [maintenance, states_by_listener, versions_by_listener, states_direct] =
      connect_beside("OWNERCODESECONDS 2\n");
  ASSERT_TRUE(maintenance && states_by_listener && versions_by_listener && states_direct);
  const int32_t hers_registration = multiversioned(hers, her, "HERS");
  ASSERT_GT(hers_registration, 0);
  two_roads::Session watcher(database, svrsys_test::env("GVB_ADMIN_USER"), svrsys_test::env("GVB_ADMIN_PASSWORD"));
  ASSERT_TRUE(watcher.ok());
  as_her("CREATE FUNCTION " + her + ".work() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
         "pg_catalog.pg_sleep(1.5); RETURN NULL; END $$; CREATE TRIGGER work AFTER DELETE ON " + her + ".a" +
         std::to_string(hers_registration) + " FOR EACH STATEMENT EXECUTE FUNCTION " + her + ".work()");
  struct LookAlike {
    std::string what;
    std::string check;  // {R} his registration, {H} hers, {I} the check's number
    int count;
    bool held_back;
    bool in_the_guards_place = false;  // the system's guard dropped, his check under its name
  };
  const std::vector<LookAlike> cases = {
      {"two hundred checks, each the guard of an object the catalogue does not hold",
       "gvbcli.ids_stored_ok(0, {I}, tableoid, objectid)", 200, true},
      {"the guard of her registration, as the system puts it on her tables",
       "gvbcli.ids_stored_ok(0, {H}, tableoid, objectid)", 1, true},
      {"the guard of his registration on another column", "gvbcli.ids_stored_ok(0, {R}, tableoid, gvb_state_id)", 1,
       true},
      {"the guard of his registration on another column, in the place of the system's guard under its name",
       "gvbcli.ids_stored_ok(0, {R}, tableoid, gvb_state_id)", 1, true, true},
      {"the guard of raster ids under his registration's number", "gvbcli.ids_stored_ok(2, {R}, tableoid, objectid)", 1,
       true},
      {"two hundred copies of the system's guard of his adds table under names of his",
       "gvbcli.ids_stored_ok(0, {R}, tableoid, objectid)", 200, false},
  };
  int n = 0;
  for (const LookAlike& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string table = "LOOKS" + std::to_string(++n);
    const int32_t registration = multiversioned(his, him, table, "SELECT 'row', g FROM generate_series(1, 6) g");
    ASSERT_GT(registration, 0);
    const std::string r = std::to_string(registration), adds = him + ".a" + r;
    std::string check = c.check;  // {I} a number above any object's, one a check
    for (const auto& [mark, value] : {std::pair{std::string("{R}"), r},
                                      std::pair{std::string("{H}"), std::to_string(hers_registration)},
                                      std::pair{std::string("{I}"), std::string("' || 1000000 + i || '")}})
      for (size_t at = check.find(mark); at != std::string::npos; at = check.find(mark))
        check.replace(at, mark.size(), value);
    const std::string guard = "gvb_ids_0_" + r;
    if (c.in_the_guards_place) {
      as_him("ALTER TABLE " + adds + " DROP CONSTRAINT " + guard + ", ADD CONSTRAINT " + guard + " CHECK (" + check +
             ") NOT VALID");
      ASSERT_NE(as_him("SELECT pg_catalog.pg_get_constraintdef(oid) FROM pg_catalog.pg_constraint WHERE conrelid = '" +
                       adds + "'::regclass AND conname = '" + guard + "'")
                    .find("gvb_state_id"),
                std::string::npos);
    } else {
      as_him("DO $d$ BEGIN EXECUTE (SELECT 'ALTER TABLE " + adds + " ' || string_agg('ADD CONSTRAINT his_' || i || ' "
             "CHECK (" + check + ") NOT VALID', ', ') FROM generate_series(1, " + std::to_string(c.count) + ") i); END $d$");
      ASSERT_EQ(as_him("SELECT count(*) FROM pg_catalog.pg_constraint WHERE conrelid = '" + adds +
                       "'::regclass AND conname LIKE 'his\\_%'"),
                std::to_string(c.count));
    }
    int32_t lower = 0;
    for (int row = 1; row <= 5; ++row) {
      lower = row == 1 ? edited_state(his, table) : lower;
      if (row > 1)
        as_him("INSERT INTO " + adds + " (name, objectid, gvb_state_id) VALUES ('edited', " + std::to_string(row) +
               ", " + std::to_string(lower) + "); INSERT INTO " + him + ".d" + r +
               " (gvb_state_id, gvb_deletes_row_id, deleted_at) VALUES (0, " + std::to_string(row) + ", " +
               std::to_string(lower) + ")");
    }
    const int32_t upper = edited_state(his, table, lower, 6);
    ASSERT_GT(create_version(his, "TIP" + std::to_string(n), upper), 0);
    const int32_t her_state = edited_state(hers, "HERS");

    auto compression = compression_of(maintenance);
    const std::string sleeping =
        "SELECT count(*) FROM pg_catalog.pg_stat_activity WHERE wait_event = 'PgSleep' AND " + admins_here();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (watcher.run(sleeping) == "0" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(watcher.run(sleeping), "1") << "her trigger works inside the compression";
    auto state = std::async(std::launch::async, [&] { return create_state(states_by_listener); });
    auto version = std::async(std::launch::async, [&] {
      return create_version(versions_by_listener, "DURING" + std::to_string(n), 0);
    });
    EXPECT_TRUE(created_or_in_use(state.get())) << "her state creation during the compression";
    EXPECT_TRUE(created_or_in_use(version.get())) << "her version creation during the compression";
    EXPECT_TRUE(answered_in_time(compression));
    const auto [status, text] = compression.get();
    if (c.held_back) {
      EXPECT_EQ(status, kNoPermission) << text;
      EXPECT_NE(text.find("table " + adds + " is held back from its owner's maintenance: its owner's code calls the "
                          "system's routine gvbcli.ids_stored_ok"),
                std::string::npos)
          << text;
      EXPECT_EQ(states_present({lower, upper}), std::to_string(lower) + "," + std::to_string(upper))
          << "his chain stays";
    } else {
      EXPECT_EQ(status, 0) << text;
      EXPECT_EQ(states_present({lower, upper}), std::to_string(upper)) << "the lower state is folded into the child";
      EXPECT_EQ(as_him("SELECT count(*) FROM " + adds + " WHERE gvb_state_id = " + std::to_string(upper)), "6");
    }
    EXPECT_EQ(states_present({her_state}), "") << "her state is compressed";
    // The next compressions take his chain.
    if (c.in_the_guards_place) {
      as_him("ALTER TABLE " + adds + " DROP CONSTRAINT " + guard + ", ADD CONSTRAINT " + guard +
             " CHECK (gvbcli.ids_stored_ok(0, " + r + ", tableoid, objectid)) NOT VALID");
    } else {
      as_him("DO $d$ BEGIN EXECUTE (SELECT 'ALTER TABLE " + adds + " ' || string_agg('DROP CONSTRAINT ' || conname, ', ') "
             "FROM pg_catalog.pg_constraint WHERE conrelid = '" + adds + "'::regclass AND conname LIKE 'his\\_%'); END $d$");
    }
  }
}

// His multiversioned table with 1,500 rows edited in a state of his; a table of his of 1,000,000
// rows refers to his adds table by a foreign key of his whose referring columns have no index,
// so that PostgreSQL's work for each row the compression folds out of his adds table (the key's
// check, or its cascade) reads his whole table. The compression with the instance's bound of the
// owner's code (5 seconds) cancels the work on his table once his share of the run is spent (that
// bound and the allowance of the rows folded or written for him), holds his table back with the
// text that says so, and compresses her table. Her state and version creations on both roads,
// started while the compression works on his table, answer within LOCKWAIT (1 second here), long
// before the compression ends: 0 or the state in use.
TEST_F(MaintenanceAsOwner, PostgreSQLsWorkForHisObjectsStaysWithinHisShareOfTheRun) {
  const auto [maintenance, states_by_listener, versions_by_listener, states_direct] = connect_beside("LOCKWAIT 1\n");
  ASSERT_TRUE(maintenance && states_by_listener && versions_by_listener && states_direct);
  constexpr int kEdited = 1500;
  ASSERT_GT(multiversioned(hers, her, "HERS"), 0);
  const std::vector<std::pair<std::string, std::string>> keys = {{"a key whose check reads his table", ""},
                                                                 {"a key that cascades", " ON DELETE CASCADE"}};
  int n = 0;
  for (const auto& [what, action] : keys) {
    SCOPED_TRACE(what);
    const std::string table = "KEYED" + std::to_string(++n);
    const int32_t registration = multiversioned(his, him, table, "SELECT 'row', g FROM generate_series(1, " +
                                                                     std::to_string(kEdited) + ") g");
    ASSERT_GT(registration, 0);
    const std::string r = std::to_string(registration), adds = him + ".a" + r, refs = him + ".refs" + r;
    const int32_t his_state = edited_state(his, table);
    as_him("INSERT INTO " + adds + " (name, objectid, gvb_state_id) SELECT 'edited', objectid, " +
           std::to_string(his_state) + " FROM " + him + "." + table + " WHERE objectid > 1; INSERT INTO " + him +
           ".d" + r + " (gvb_state_id, gvb_deletes_row_id, deleted_at) SELECT 0, objectid, " +
           std::to_string(his_state) + " FROM " + him + "." + table + " WHERE objectid > 1");
    as_him("ALTER TABLE " + adds + " ADD UNIQUE (objectid, gvb_state_id); CREATE TABLE " + refs +
           " (objectid INTEGER, gvb_state_id INTEGER, FOREIGN KEY (objectid, gvb_state_id) REFERENCES " + adds +
           " (objectid, gvb_state_id)" + action + "); INSERT INTO " + refs +
           " SELECT NULL, NULL FROM generate_series(1, 1000000); ANALYZE " + refs);
    const int32_t her_state = edited_state(hers, "HERS");

    auto compression = compression_of(maintenance);
    const std::string working = "SELECT count(*) FROM pg_catalog.pg_locks WHERE relation = " +
                                as_him("SELECT '" + refs + "'::regclass::oid") + " AND pid IN (SELECT pid FROM pg_catalog.pg_stat_activity WHERE " +
                                admins_here() + ")";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sql(working) == "0" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(sql(working), "0") << "the compression works on his table";
    auto state = std::async(std::launch::async, [&] { return create_state(states_by_listener); });
    auto version = std::async(std::launch::async, [&] {
      return create_version(versions_by_listener, "DURING" + std::to_string(n), 0);
    });
    auto direct_state = std::async(std::launch::async, [&] { return create_state(states_direct); });
    EXPECT_TRUE(created_or_in_use(state.get())) << "her state creation during the compression";
    EXPECT_TRUE(created_or_in_use(version.get())) << "her version creation during the compression";
    EXPECT_TRUE(created_or_in_use(direct_state.get())) << "her state creation on the direct road";
    EXPECT_TRUE(compression.wait_for(std::chrono::seconds(0)) == std::future_status::timeout)
        << "her requests were answered before the compression ended";

    EXPECT_TRUE(answered_in_time(compression)) << "the work on his table ran on";
    const auto [status, text] = compression.get();
    EXPECT_EQ(status, kNoPermission) << text;
    EXPECT_NE(text.find("table " + him + "."), std::string::npos) << text;
    EXPECT_NE(text.find("is held back from its owner's maintenance: the maintenance's work on its owner's tables ran "
                        "longer than"),
              std::string::npos)
        << text;
    EXPECT_EQ(states_present({his_state, her_state}), std::to_string(his_state))
        << "his state stays, hers is compressed";
    as_him("DROP TABLE " + refs);
  }
}

// An instance whose id and stamp routines an older build wrote (they took the session's user for
// the caller): a plain user's server starts on it as it stands, and the administrator's next
// start writes the routines anew, which take the caller from the switch.
TEST_F(MaintenanceAsOwner, AnInstanceOfAnOlderBuildGetsRoutinesThatKnowTheCallerAtTheAdministratorsStart) {
  const char* routines[] = {"gvb.gvb_restart_ids(integer,integer)", "gvb.gvb_guard_missing_ids()",
                            "gvb.gvb_stamp_bump(integer,integer)"};
  auto knowing = [&] {
    std::string out;
    for (const char* r : routines)
      out += sql(std::string("SELECT strpos(prosrc, 'gvbcli.calling_role()') > 0 FROM pg_proc WHERE oid = '") + r +
                 "'::regprocedure");
    return out;
  };
  ASSERT_EQ(knowing(), "ttt");
  for (const char* r : routines) {
    std::string text = sql(std::string("SELECT pg_get_functiondef('") + r + "'::regprocedure)");
    for (size_t at; (at = text.find("gvbcli.calling_role()")) != std::string::npos;)
      text.replace(at, std::strlen("gvbcli.calling_role()"), "(SELECT oid FROM pg_roles WHERE rolname = session_user)");
    sql(text);
  }
  ASSERT_EQ(knowing(), "fff");
  disconnect_all();
  ASSERT_NE(connect(true), nullptr) << "a plain user's server starts on the older routines";
  EXPECT_EQ(knowing(), "fff");
  ASSERT_NE(connect(true, true), nullptr);
  EXPECT_EQ(knowing(), "ttt") << "the administrator's start wrote them anew";
}

}  // namespace
