// Log files through the channels of running server processes: open modes, ids added as a list
// and one by one, count, sort, combine, copy, reading in pieces, deletion; the sweep of a
// killed server's temporary log files at the next server's start; and a stop from the parent
// that comes while a server's start or its connection's end waits on the log-file table.
#include <libpq-fe.h>
#include <semaphore.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "server/tendr/instance_servers.h"

namespace {

using namespace tendr_test;

class LogFileRequests : public ServedInstance {
 protected:
  Session admin;

  void SetUp() override {
    ServedInstance::SetUp();
    if (HasFatalFailure()) return;
    make_parcels_layer();  // the log files of modes 1 and 3 name its table
    serve_admin(&admin);
    REGISTRATION r{};
    std::snprintf(r.table_name, sizeof r.table_name, "PARCELS");
    std::snprintf(r.rowid_column, sizeof r.rowid_column, "OBJECTID");
    r.object_flags = 1 | 2;
    r.minimum_id = 1;
    admin.start(CH_CMD_RegistrationCreate);
    CH_write_registration(admin.channel, &r);
    ASSERT_EQ(admin.done(), 0);
  }

  // OpenLog: status, the table name for mode 2, the descriptor.
  static int32_t open(Session& c, const std::string& name, int32_t mode, int32_t persistent = 1,
                      std::string* table = nullptr) {
    c.start(CH_CMD_OpenLog).put(name).put(mode);
    if (mode == 1 || mode == 3) c.put("PARCELS");
    const int32_t status = c.put(persistent).done();
    if (status != 0) return status;
    if (mode == 2) {
      char text[256] = "";
      EXPECT_EQ(CH_read_string(c.channel, text, sizeof text), 0);
      if (table) *table = text;
    }
    return c.next();
  }
  static int32_t add(Session& c, int32_t descriptor, const std::vector<int32_t>& ids) {
    c.start(CH_CMD_LogIdList).put(descriptor).put(static_cast<int32_t>(ids.size()));
    if (!ids.empty()) CH_write_fid_array(c.channel, ids.data(), static_cast<int32_t>(ids.size()));
    return c.done();
  }
  static int32_t count(Session& c, int32_t descriptor) {
    const int32_t status = c.start(CH_CMD_LogCount).put(descriptor).done();
    return status == 0 ? c.next() : status;
  }
  static int32_t close_log(Session& c, int32_t descriptor) { return c.start(CH_CMD_CloseLog).put(descriptor).done(); }
  // A persistent log file of the ids.
  static void make(Session& c, const std::string& name, const std::vector<int32_t>& ids) {
    const int32_t fd = open(c, name, 3);
    ASSERT_GT(fd, 0);
    ASSERT_EQ(add(c, fd, ids), 0);
    ASSERT_EQ(close_log(c, fd), 0);
  }
  static std::vector<int32_t> range(int32_t first, int32_t n) {
    std::vector<int32_t> ids(static_cast<size_t>(n));
    std::iota(ids.begin(), ids.end(), first);
    return ids;
  }
  std::string stored_logs(const std::string& owner, const std::string& name) {
    return sql("SELECT count(*) FROM " + owner + ".gvb_logfiles WHERE upper(logfile_name) = upper('" + name + "')");
  }
};

TEST_F(LogFileRequests, FillCountSortCombineCopyReadInPiecesAndDelete) {
  // Mode 3 makes a new log file; ids come as a list, one by one, and as an empty list.
  const int32_t fd = open(admin, "L1", 3);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(add(admin, fd, range(1, 2500)), 0);
  EXPECT_EQ(admin.start(CH_CMD_LogId).put(fd).put(3000).done(), 0);
  EXPECT_EQ(add(admin, fd, {}), 0) << "a count of 0 reads nothing more";
  EXPECT_EQ(count(admin, fd), 2501);
  EXPECT_EQ(close_log(admin, fd), 0);
  EXPECT_EQ(open(admin, "L1", 3), -252) << "mode 3 wants a new name";

  // Mode 2 answers the table name before the descriptor; sorting drops the duplicates.
  std::string table;
  const int32_t append = open(admin, "L1", 2, 1, &table);
  ASSERT_GT(append, 0);
  EXPECT_NE(table.find("PARCELS"), std::string::npos) << table;
  EXPECT_EQ(add(admin, append, range(1, 5)), 0);
  EXPECT_EQ(add(admin, append, range(4001, 5)), 0);
  EXPECT_EQ(count(admin, append), 2506) << "counted once each";
  EXPECT_EQ(close_log(admin, append), 0);
  EXPECT_EQ(admin.start(CH_CMD_SortLog).put("L1").done(), 0);
  EXPECT_EQ(admin.next(), 2506);

  // Read in pieces of at most 1,000: 0 while more may follow, -4 with the last piece.
  const int32_t reader = open(admin, "L1", 0);
  ASSERT_GT(reader, 0);
  std::vector<int32_t> got;
  std::vector<int32_t> statuses;
  for (int round = 0; round < 10 && (statuses.empty() || statuses.back() == 0); ++round) {
    statuses.push_back(admin.start(CH_CMD_LogGetIdList).put(reader).put(5000).done());
    if (statuses.back() != 0 && statuses.back() != -4) break;
    const int32_t n = admin.next();
    ASSERT_LE(n, 1000);
    std::vector<int32_t> piece(static_cast<size_t>(n));
    if (n > 0) {
      ASSERT_EQ(CH_read_fid_array(admin.channel, piece.data(), n), 0);
    }
    got.insert(got.end(), piece.begin(), piece.end());
  }
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.back(), -4);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), static_cast<long>(statuses.size()) - 1);
  std::sort(got.begin(), got.end());
  std::vector<int32_t> want = range(1, 2500);
  want.push_back(3000);
  for (int32_t id : range(4001, 5)) want.push_back(id);
  EXPECT_EQ(got, want);
  EXPECT_EQ(close_log(admin, reader), 0);

  // Disjoint logs: intersection 0, union the sum of both counts; a copy; the log-file records.
  make(admin, "L2", range(5001, 10));
  EXPECT_EQ(admin.start(CH_CMD_CombineLogs).put("L1").put("L2").put("L3").put(1).done(), 0);
  EXPECT_EQ(admin.start(CH_CMD_CombineLogs).put("L1").put("L2").put("L4").put(2).done(), 2516);
  EXPECT_EQ(admin.start(CH_CMD_CopyLog).put("L2").put("L5").done(), 0);
  LOGFILE copy{};
  ASSERT_EQ(admin.start(CH_CMD_LogGetByName).put("L5").done(), 0);
  ASSERT_EQ(CH_read_logfile(admin.channel, &copy), 0);
  EXPECT_STREQ(copy.target_column, "SHAPE");
  admin.start(CH_CMD_LogCountIds);
  CH_write_logfile(admin.channel, &copy);
  EXPECT_EQ(admin.done(), 0);
  EXPECT_EQ(admin.next(), 10);
  EXPECT_EQ(admin.start(CH_CMD_LogGetByOwner).put("GVB").done(), 0);
  const int32_t listed = admin.next();
  EXPECT_EQ(listed, 5);
  std::vector<LOGFILE> records(static_cast<size_t>(std::max(listed, 1)));
  int32_t read = 0;
  EXPECT_EQ(CH_read_logfile_list(admin.channel, records.data(), listed, &read), 0);
  EXPECT_EQ(read, listed);

  // A type other than 1 and 2 changes nothing; the channel stays in step after a failure that
  // answers before its ids are used.
  EXPECT_EQ(admin.start(CH_CMD_SetLogType).put("L2").put(7).done(), -66);
  EXPECT_EQ(add(admin, 4711, range(1, 3)), -45) << "not an open descriptor";
  EXPECT_EQ(admin.start(CH_CMD_DeleteLog).put("L5").done(), 0);
  EXPECT_EQ(admin.start(CH_CMD_LogGetByName).put("L5").done(), -43);
}

// A read-only server creates, fills, changes and deletes its log files, the user's own working
// data, and still refuses to write a row.
TEST_F(LogFileRequests, AReadOnlyServerKeepsItsLogFilesAndWritesNoRow) {
  sql("INSERT INTO gvb.parcels (objectid) VALUES (1)");
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve(&c, "gvb", password(), 1));
  const int32_t fd = open(c, "RO1", 3);
  ASSERT_GT(fd, 0) << "a new log file";
  EXPECT_EQ(add(c, fd, range(1, 10)), 0);
  EXPECT_EQ(c.start(CH_CMD_LogId).put(fd).put(20).done(), 0);
  EXPECT_EQ(count(c, fd), 11);
  EXPECT_EQ(close_log(c, fd), 0);
  EXPECT_EQ(stored_logs("gvb", "RO1"), "1");

  const int32_t append = open(c, "RO1", 2);
  ASSERT_GT(append, 0);
  const std::vector<int32_t> gone = range(1, 4);
  c.start(CH_CMD_LogDeleteIdList).put(append).put(static_cast<int32_t>(gone.size()));
  CH_write_fid_array(c.channel, gone.data(), static_cast<int32_t>(gone.size()));
  EXPECT_EQ(c.done(), 0);
  EXPECT_EQ(count(c, append), 7);
  EXPECT_EQ(close_log(c, append), 0);
  EXPECT_EQ(c.start(CH_CMD_SetLogType).put("RO1").put(1).done(), 0);
  EXPECT_EQ(c.start(CH_CMD_CopyLog).put("RO1").put("RO2").done(), 0);
  EXPECT_EQ(c.start(CH_CMD_DeleteLog).put("RO1").done(), 0);
  EXPECT_EQ(stored_logs("gvb", "RO1"), "0");
  EXPECT_EQ(stored_logs("gvb", "RO2"), "1");

  int32_t stream = 0;
  ASSERT_EQ(c.create_stream(&stream), 0);
  EXPECT_EQ(c.start(CH_CMD_DeleteRow).put(stream).put("GVB.PARCELS").put(1).done(), -302);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.parcels"), "1") << "no row deleted";
  EXPECT_EQ(c.start(CH_CMD_DeleteLog).put("RO2").done(), 0) << "the server serves on";
}

// A read-only server's log-file calls change the log-file tables and nothing else: a user's own
// trigger, deferred trigger or rule there that writes another table of his (or draws from a
// sequence of his) refuses the whole call with -51, and neither the other table nor the log file
// changes; without it the same calls work, and the server serves on.
TEST_F(LogFileRequests, AReadOnlyServersLogFileCallsWriteNothingButTheLogFileTables) {
  const std::string user = user_role(), pw = "pw-" + user;
  // The user's schema is open to the user alone: what is in it is read as the user.
  auto as_user = [&](const std::string& text) { return svrsys_test::pg_as(user, pw, database, text); };
  auto stored = [&](const std::string& name) {
    return as_user("SELECT count(*) FROM " + user + ".gvb_logfiles WHERE upper(logfile_name) = upper('" + name + "')");
  };
  sql("GRANT SELECT ON gvb.parcels TO " + user);  // its log files name the parcels' layer
  Session c;
  ASSERT_NO_FATAL_FAILURE(serve(&c, user, pw, 1));  // its log-file tables made at its start
  as_user("CREATE TABLE " + user + ".elsewhere (n INTEGER); CREATE SEQUENCE " + user + ".spill_seq;"
          "CREATE FUNCTION " + user + ".spill() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN INSERT INTO " + user +
          ".elsewhere VALUES (1); RETURN NULL; END$$;"
          "CREATE FUNCTION " + user + ".draw() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN PERFORM nextval('" + user +
          ".spill_seq'); RETURN NULL; END$$;"
          "CREATE FUNCTION " + user + ".define() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN EXECUTE 'CREATE FUNCTION " +
          user + ".made() RETURNS integer LANGUAGE sql AS ''SELECT 1'''; RETURN NULL; END$$;"
          "CREATE FUNCTION " + user + ".announce() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF "
          "pg_notify('log_spill', 'sent') IS NULL THEN NULL; END IF; RETURN NULL; END$$");
  // A table of the log-file tables' name in another schema of the user's.
  const std::string lookalike = user + "_lookalike";
  super_sql("CREATE SCHEMA " + lookalike + " AUTHORIZATION " + user);
  as_user("CREATE TABLE " + lookalike + ".gvb_logfiles (n INTEGER)");
  // A session of the user's that listens for what a trigger would announce.
  const char* keys[] = {"dbname", "user", "password", nullptr};
  const char* values[] = {database.c_str(), user.c_str(), pw.c_str(), nullptr};
  PGconn* listener = PQconnectdbParams(keys, values, 0);
  ASSERT_EQ(PQstatus(listener), CONNECTION_OK) << PQerrorMessage(listener);
  PQclear(PQexec(listener, "LISTEN log_spill"));
  // Whether a notification came: a round trip of the listener's delivers every one committed.
  auto announced = [&] {
    PQclear(PQexec(listener, "SELECT 1"));
    PQconsumeInput(listener);
    bool any = false;
    for (PGnotify* n; (n = PQnotifies(listener)) != nullptr; PQfreemem(n)) any = true;
    return any;
  };
  const std::string logs = user + ".gvb_logfiles", ids = user + ".gvb_logfile_data";
  // OpenLog of a new log file for the parcels' layer: its descriptor, or the status.
  auto open_new = [&](const std::string& name) {
    const int32_t status = c.start(CH_CMD_OpenLog).put(name).put(3).put("GVB.PARCELS").put(1).done();
    return status != 0 ? status : c.next();
  };
  const struct {
    const char* what;
    std::string make, drop;
    bool at_close;  // refused by the close that writes the buffered ids, not by the open
  } cases[] = {
      {"a trigger on the log-file table",
       "CREATE TRIGGER spill AFTER INSERT ON " + logs + " FOR EACH ROW EXECUTE FUNCTION " + user + ".spill()",
       "DROP TRIGGER spill ON " + logs, false},
      {"a deferred constraint trigger",
       "CREATE CONSTRAINT TRIGGER spill AFTER INSERT ON " + logs + " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
       "EXECUTE FUNCTION " + user + ".spill()",
       "DROP TRIGGER spill ON " + logs, false},
      // (A sequence's draw is never taken back, by this rollback or any other: the call is refused.)
      {"a trigger that draws from a sequence",
       "CREATE TRIGGER spill AFTER INSERT ON " + logs + " FOR EACH ROW EXECUTE FUNCTION " + user + ".draw()",
       "DROP TRIGGER spill ON " + logs, false},
      {"a trigger that makes a definition (rows of the system catalogue)",
       "CREATE TRIGGER spill AFTER INSERT ON " + logs + " FOR EACH ROW EXECUTE FUNCTION " + user + ".define()",
       "DROP TRIGGER spill ON " + logs, false},
      {"a trigger on the ids' table",
       "CREATE TRIGGER spill AFTER INSERT ON " + ids + " FOR EACH ROW EXECUTE FUNCTION " + user + ".spill()",
       "DROP TRIGGER spill ON " + ids, true},
      // The open prepares the ids' insert, which the rule turns into a write of the other table.
      {"a rule on the ids' table",
       "CREATE RULE spill AS ON INSERT TO " + ids + " DO ALSO INSERT INTO " + user + ".elsewhere VALUES (2)",
       "DROP RULE spill ON " + ids, false},
      // A notification is no write: no lock or statistic shows it.
      {"a trigger that sends a notification",
       "CREATE TRIGGER spill AFTER INSERT ON " + logs + " FOR EACH ROW EXECUTE FUNCTION " + user + ".announce()",
       "DROP TRIGGER spill ON " + logs, false},
      {"a rule that writes a table of the log-file tables' name in another schema",
       "CREATE RULE spill AS ON INSERT TO " + ids + " DO ALSO INSERT INTO " + lookalike + ".gvb_logfiles VALUES (3)",
       "DROP RULE spill ON " + ids, false},
  };
  int round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "RO_SPILL" + std::to_string(++round);
    as_user(k.make);
    if (!k.at_close) {
      EXPECT_EQ(open_new(name), GVB_DBMS_ERROR);
      EXPECT_EQ(stored(name), "0") << "the refused call made no log file";
    } else {
      const int32_t fd = open_new(name);
      ASSERT_GT(fd, 0);
      EXPECT_EQ(add(c, fd, range(1, 5)), 0) << "buffered";
      EXPECT_EQ(close_log(c, fd), GVB_DBMS_ERROR) << "the close writes the ids";
      EXPECT_EQ(as_user("SELECT count(*) FROM " + ids), "0");
      EXPECT_EQ(c.start(CH_CMD_DeleteLog).put(name).done(), 0);
    }
    EXPECT_EQ(as_user("SELECT count(*) FROM " + user + ".elsewhere"), "0");
    EXPECT_EQ(as_user("SELECT count(*) FROM " + lookalike + ".gvb_logfiles"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM pg_proc WHERE proname = 'made'"), "0");
    EXPECT_FALSE(announced()) << "nothing was announced";
    as_user(k.drop);
    const int32_t fd = open_new(name);
    ASSERT_GT(fd, 0) << "the same call without it";
    EXPECT_EQ(add(c, fd, range(1, 5)), 0);
    EXPECT_EQ(close_log(c, fd), 0);
    const int32_t reader = open(c, name, 0);
    EXPECT_EQ(count(c, reader), 5) << "its ids stored";
    EXPECT_EQ(close_log(c, reader), 0);
    EXPECT_EQ(c.start(CH_CMD_DeleteLog).put(name).done(), 0);
  }
  EXPECT_EQ(as_user("SELECT count(*) FROM " + ids), "0") << "the deleted log files took their ids along";
  // A grant of the log-file tables changes the system catalogue, which a grant alone may.
  EXPECT_EQ(c.start(CH_CMD_LogGrantAccess).put(user).put("gvb").done(), 0);
  EXPECT_EQ(as_user("SELECT has_table_privilege('gvb', '" + logs + "', 'SELECT')"), "t");
  EXPECT_EQ(c.start(CH_CMD_LogRevokeAccess).put(user).put("gvb").done(), 0);
  PQfinish(listener);
  super_sql("DROP SCHEMA " + lookalike + " CASCADE");
}

// The administrator, no member of a user's role and without a right on the user's schema, lists,
// reads, appends to, changes, empties and deletes the user's log files, as the log files' rules
// give it: each call a fixed statement run as their owner. A user's log-file tables that carry
// another role's code are held back: the calls are refused with -44, and that code never runs.
TEST_F(LogFileRequests, TheAdministratorWorksOnAUsersLogFilesAsTheirOwner) {
  const std::string user = user_role(), pw = "pw-" + user, upper = svrsys_test::upper(user_role());
  auto as_user = [&](const std::string& text) { return svrsys_test::pg_as(user, pw, database, text); };
  sql("GRANT SELECT ON gvb.parcels TO " + user);
  ASSERT_EQ(sql("SELECT has_schema_privilege('" + user + "', 'USAGE')"), "f") << "the administrator's view";
  Session u;
  ASSERT_NO_FATAL_FAILURE(serve(&u, user, pw));
  // A log file of the user's for the parcels' layer, with the ids.
  auto make_users = [&](const std::string& name, const std::vector<int32_t>& ids) {
    ASSERT_EQ(u.start(CH_CMD_OpenLog).put(name).put(3).put("GVB.PARCELS").put(1).done(), 0);
    const int32_t fd = u.next();
    ASSERT_GT(fd, 0);
    ASSERT_EQ(add(u, fd, ids), 0);
    ASSERT_EQ(close_log(u, fd), 0);
  };
  make_users("THEIRS", range(1, 5));
  const std::string theirs = upper + ".THEIRS";

  // Listed by owner and found by name.
  ASSERT_EQ(admin.start(CH_CMD_LogGetByOwner).put(upper).done(), 0);
  const int32_t listed = admin.next();
  ASSERT_EQ(listed, 1);
  LOGFILE record{};
  int32_t read = 0;
  ASSERT_EQ(CH_read_logfile_list(admin.channel, &record, 1, &read), 0);
  EXPECT_STREQ(record.logfile_name, theirs.c_str());
  ASSERT_EQ(admin.start(CH_CMD_LogGetByName).put(theirs).done(), 0);
  ASSERT_EQ(CH_read_logfile(admin.channel, &record), 0);
  EXPECT_STREQ(record.logfile_name, theirs.c_str());

  // Read, appended to, counted, changed.
  const int32_t reader = open(admin, theirs, 0);
  ASSERT_GT(reader, 0);
  ASSERT_EQ(admin.start(CH_CMD_LogGetIdList).put(reader).put(100).done(), -4);
  const int32_t n = admin.next();
  std::vector<int32_t> got(static_cast<size_t>(std::max(n, 0)));
  if (n > 0) {
    ASSERT_EQ(CH_read_fid_array(admin.channel, got.data(), n), 0);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, range(1, 5));
  EXPECT_EQ(close_log(admin, reader), 0);
  const int32_t writer = open(admin, theirs, 2);
  ASSERT_GT(writer, 0);
  EXPECT_EQ(add(admin, writer, range(11, 3)), 0);
  EXPECT_EQ(count(admin, writer), 8);
  EXPECT_EQ(close_log(admin, writer), 0);
  EXPECT_EQ(as_user("SELECT count(*) FROM " + user + ".gvb_logfile_data d JOIN " + user + ".gvb_logfiles f ON "
                    "f.logfile_data_id = d.logfile_data_id WHERE f.logfile_name = 'THEIRS'"),
            "8")
      << "in the user's own tables";
  EXPECT_EQ(as_user("SELECT flags FROM " + user + ".gvb_logfiles WHERE logfile_name = 'THEIRS'"), "5");
  EXPECT_EQ(admin.start(CH_CMD_SetLogType).put(theirs).put(2).done(), 0) << "made temporary";
  // One statement over two users' log-file tables runs as neither: refused, nothing made.
  EXPECT_EQ(admin.start(CH_CMD_SortLog).put(theirs).done(), -44);
  EXPECT_EQ(admin.start(CH_CMD_CopyLog).put(theirs).put("MINE").done(), -44);
  EXPECT_EQ(admin.start(CH_CMD_LogGetByName).put("MINE").done(), -43);
  EXPECT_EQ(as_user("SELECT flags FROM " + user + ".gvb_logfiles WHERE logfile_name = 'THEIRS'"), "4");
  // Emptied and written anew (mode 1), then deleted with its ids.
  const int32_t emptied = open(admin, theirs, 1);
  ASSERT_GT(emptied, 0);
  EXPECT_EQ(count(admin, emptied), 0);
  EXPECT_EQ(close_log(admin, emptied), 0);
  EXPECT_EQ(admin.start(CH_CMD_DeleteLog).put(theirs).done(), 0);
  EXPECT_EQ(as_user("SELECT count(*) FROM " + user + ".gvb_logfiles WHERE logfile_name = 'THEIRS'"), "0");
  EXPECT_EQ(admin.start(CH_CMD_LogGetByName).put(theirs).done(), -43);

  // Another role's trigger on the user's log-file table holds them back, and never runs.
  make_users("GUARDED", range(1, 2));
  const std::string other = user + "_other";
  sql("CALL gvbcli.drop_login_role('" + other + "'); CALL gvbcli.create_login_role('" + other + "', 'pw-" + other +
      "', true)");
  as_user("GRANT USAGE ON SCHEMA " + user + " TO " + other + "; GRANT TRIGGER ON " + user + ".gvb_logfiles TO " +
          other + "; CREATE TABLE " + user + ".seen (who TEXT); GRANT INSERT ON " + user + ".seen TO PUBLIC");
  svrsys_test::pg_as(other, "pw-" + other, database,
                     "CREATE FUNCTION " + other + ".grab() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN INSERT INTO " +
                         user + ".seen VALUES (current_user); RETURN NULL; END$$; CREATE TRIGGER grab AFTER UPDATE OR "
                         "DELETE ON " + user + ".gvb_logfiles FOR EACH STATEMENT EXECUTE FUNCTION " + other + ".grab()");
  const std::string guarded = upper + ".GUARDED";
  EXPECT_EQ(admin.start(CH_CMD_LogGetByOwner).put(upper).done(), -44);
  EXPECT_EQ(admin.start(CH_CMD_SetLogType).put(guarded).put(2).done(), -44);
  EXPECT_EQ(admin.start(CH_CMD_DeleteLog).put(guarded).done(), -44);
  EXPECT_EQ(as_user("SELECT count(*) FROM " + user + ".gvb_logfiles WHERE logfile_name = 'GUARDED'"), "1");
  EXPECT_EQ(as_user("SELECT count(*) FROM " + user + ".seen"), "0") << "his trigger never ran";
  EXPECT_EQ(u.start(CH_CMD_DeleteLog).put("GUARDED").done(), 0) << "the user's own work is his";
  // The servers' work keeps its locks until their transactions end.
  EXPECT_EQ(admin.start(CH_CMD_CommitTransaction).done(), 0);
  EXPECT_EQ(u.start(CH_CMD_CommitTransaction).done(), 0);
  super_sql("DROP OWNED BY " + other + " CASCADE");
  sql("CALL gvbcli.drop_login_role('" + other + "')");
}


TEST_F(LogFileRequests, AKilledServersTemporaryLogIsSweptByTheNextStartALiveOneIsKept) {
  Session killed, live;
  serve_admin(&killed);
  serve_admin(&live);
  const int32_t gone = open(killed, "GONE_TMP", 1, 0), kept = open(live, "LIVE_TMP", 1, 0);
  ASSERT_GT(gone, 0);
  ASSERT_GT(kept, 0);
  // Counting commits what the connections did so far.
  ASSERT_EQ(count(killed, gone), 0);
  ASSERT_EQ(count(live, kept), 0);
  ASSERT_EQ(stored_logs("gvb", "GONE_TMP"), "1");
  ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
  Children::get().wait(killed.pid);

  Session next;
  serve_admin(&next);
  EXPECT_EQ(stored_logs("gvb", "GONE_TMP"), "0") << "swept at the start";
  EXPECT_EQ(stored_logs("gvb", "LIVE_TMP"), "1") << "its server still runs";
  EXPECT_EQ(count(live, kept), 0) << "and it is still open";
}

// The log-file table of the administrator locked by a session of the test's own, until released.
class LogTableLock {
 public:
  explicit LogTableLock(const std::string& database) {
    const std::string user = svrsys_test::env("GVB_ADMIN_USER"), password = svrsys_test::env("GVB_ADMIN_PASSWORD");
    const char* keys[] = {"dbname", "user", "password", nullptr};
    const char* values[] = {database.c_str(), user.c_str(), password.c_str(), nullptr};
    session_ = PQconnectdbParams(keys, values, 0);
    EXPECT_EQ(PQstatus(session_), CONNECTION_OK) << PQerrorMessage(session_);
    PGresult* r = PQexec(session_, "BEGIN; LOCK TABLE gvb.gvb_logfiles IN ACCESS EXCLUSIVE MODE");
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(session_);
    PQclear(r);
  }
  ~LogTableLock() { PQfinish(session_); }
  void release() { PQclear(PQexec(session_, "ROLLBACK")); }

 private:
  PGconn* session_ = nullptr;
};

// The stop object the parent gave a server (the seventh word of its command line): its count
// is 1 once the parent has stopped the server, 0 once the server has taken the stop and waits
// to act on it, and 1 again when it acts.
class StopObject {
 public:
  explicit StopObject(int pid) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string word;
    for (int i = 0; i <= 6 && std::getline(cmdline, word, '\0'); ++i) {
    }
    stop_ = sem_open(("/" + word).c_str(), 0);
    EXPECT_NE(stop_, SEM_FAILED) << word;
  }
  ~StopObject() {
    if (stop_ != SEM_FAILED) sem_close(stop_);
  }
  int count() const {
    int value = -1;
    if (stop_ != SEM_FAILED) sem_getvalue(stop_, &value);
    return value;
  }

 private:
  sem_t* stop_ = SEM_FAILED;
};

// Until the condition holds, looked at every millisecond; false when it did not within the time.
bool until(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class StopsOfLogFileWork : public LogFileRequests {
 protected:
  // A session of the cluster waits for the lock on the log-file table.
  bool waits_for_log_table() {
    return sql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE NOT l.granted AND "
               "c.relname = 'gvb_logfiles' AND c.relnamespace = 'gvb'::regnamespace") == "1";
  }
  static bool ended(int pid) { return Children::get().wait(pid, 0) != -999; }
  // The parent stops the server, which takes the stop and, still running, waits to act on it.
  void stop_is_held_off(int pid) {
    StopObject stop(pid);
    ASSERT_EQ(SubPrograms_StopProgram(pid), 0);
    ASSERT_TRUE(until([&] { return stop.count() == 0 || ended(pid); })) << "the server takes its stop";
    EXPECT_FALSE(ended(pid)) << "the stop did not wait";
  }
};

// The start reads the log-file table (the sweep of dead servers' temporary log files): a stop
// that comes meanwhile waits until the server waits for its first request, since the stop
// frees the database connection the start makes and uses; the start then answers its parent
// and its client, and the server ends with 0.
TEST_F(StopsOfLogFileWork, AStopDuringTheStartWaitsForTheStartToEnd) {
  LogTableLock lock(database);
  Session starting;
  launch(&starting, "gvb", password());
  ASSERT_TRUE(until([&] { return waits_for_log_table(); })) << "the start waits for the log-file table";
  ASSERT_NO_FATAL_FAILURE(stop_is_held_off(starting.pid));
  lock.release();
  attach(&starting);
  EXPECT_EQ(Children::get().wait(starting.pid), 0);
  EXPECT_EQ(starting.status(), 1) << "the channel ended with the server";
}

// The end of a connection whose client is gone deletes the connection's temporary log files: a
// stop that comes meanwhile waits, since the end frees the connection that the stop frees too;
// the end does all its work and the server ends with 0.
TEST_F(StopsOfLogFileWork, AStopDuringTheConnectionsEndWaitsForTheEnd) {
  Session ending;
  serve_admin(&ending);
  const int32_t temporary = open(ending, "ENDING_TMP", 1, 0);
  ASSERT_GT(temporary, 0);
  ASSERT_EQ(count(ending, temporary), 0);  // counting commits the open log file
  ASSERT_EQ(stored_logs("gvb", "ENDING_TMP"), "1");
  LogTableLock lock(database);
  ending.close();  // the client goes: the server ends its connection
  ASSERT_TRUE(until([&] { return waits_for_log_table(); })) << "the end waits for the log-file table";
  ASSERT_NO_FATAL_FAILURE(stop_is_held_off(ending.pid));
  lock.release();
  EXPECT_EQ(Children::get().wait(ending.pid), 0);
  EXPECT_EQ(stored_logs("gvb", "ENDING_TMP"), "0") << "the end deleted the connection's temporary log file";
}

}  // namespace

#include "platform/gse/gse_shapes.h"
#include "server/svrsys/layer/query_fixture.h"

namespace {

using namespace tendr_test;

// GetEnvelopeByLog: the extent of the layer's features that the log file names, as six doubles.
TEST_F(LogFileRequests, GetEnvelopeByLogGivesTheExtentOfTheFeaturesTheLogNames) {
  auto point = [](int x, int y) { return query_test::hex(gsetest::build({"p", GM_POINT, {{x, y}}}, 1).with_trailer()); };
  // A layer's log file names features by their row ids.
  sql("ALTER TABLE gvb.parcels ADD COLUMN gv_row_id INTEGER; INSERT INTO gvb.parcels VALUES (1, db2gse.pointfromgvb(" +
      point(10000, 10000) + ", NULL), 1), (2, db2gse.pointfromgvb(" + point(20000, 40000) +
      ", NULL), 2), (3, db2gse.pointfromgvb(" + point(90000, 90000) + ", NULL), 3)");
  make(admin, "NEAR", {1, 2});
  make(admin, "FAR", {3});
  auto envelope = [&](const std::string& log, std::vector<double>* values) {
    admin.start(CH_CMD_GetEnvelopeByLog).put(log);
    const char* tables[] = {"PARCELS"};
    GV_SQL_CONSTRUCT construct{1, const_cast<char**>(tables), nullptr};
    CH_write_construct(admin.channel, &construct);
    const int32_t status = admin.done();
    values->assign(6, 0.0);
    if (status == 0) {
      for (double& v : *values) EXPECT_EQ(CH_read_lfloat(admin.channel, &v), 0);
    }
    return status;
  };
  std::vector<double> near, far;
  ASSERT_EQ(envelope("NEAR", &near), 0);
  ASSERT_EQ(envelope("FAR", &far), 0);
  EXPECT_LT(near[0], near[2]) << "two points apart";
  EXPECT_LT(near[1], near[3]);
  EXPECT_EQ(far[0], far[2]) << "one point";
  EXPECT_LT(near[2], far[0]) << "the far point is not in the near log's extent";
  EXPECT_EQ(envelope("ABSENT", &far), -43) << "a log file that does not exist";
  EXPECT_EQ(admin.start(CH_CMD_GetServerTime).done() > 0, true) << "the channel stays in step";
}

}  // namespace
