// A source of ids set anew, as users meet it on both roads: a raised minimum id of a layer or a
// registration is whole or refused beside another connection's open draw or open rows, and once
// answered 0 no connection stores an id below it (a draw that waited for it included); only the
// table's owner, the administrator and who may truncate the table set a source anew, never one
// who may only update it.
#include <array>
#include <atomic>
#include <cstdio>
#include <cctype>
#include <string>
#include <thread>

#include "client/admin/two_roads_fixture.h"

namespace {

using two_roads::PointShape;
using two_roads::Session;
using two_roads::TwoRoads;
using two_roads::stream_text;

// The pairings of roads: who changes the object and who writes.
struct Pairing {
  const char* tag;
  bool changer_direct, user_direct;
};
constexpr Pairing kPairings[] = {{"LD", false, true}, {"DL", true, false}};

#define USER_SQL(text) svrsys_test::pg_as(user_role(), user_password(), database, (text))

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string connection_text(GV_CONNECTION* c) {
  GV_ERROR e{};
  GV_connection_get_ext_error(c, &e);
  return std::string(e.error_text) + " | " + e.dbms_text;
}

// The SQLSTATE of the statement on the session, "" when it went through.
std::string sqlstate(Session& s, const std::string& text) {
  PGresult* r = PQexec(s.pg, text.c_str());
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string out = state ? state : "";
  PQclear(r);
  return out;
}

// The objects whose ids a minimum id governs: a layer's feature ids, a registration's row ids.
enum class Kind { kLayer, kRegistration };

struct Object {
  Kind kind;
  std::string table;  // unqualified
  int32_t id = 0;     // the layer's or the registration's
  int owned_kind() const { return kind == Kind::kLayer ? 1 : 0; }
  const char* id_column() const { return kind == Kind::kLayer ? "gv_row_id" : "objectid"; }
  std::string source() const {
    return std::string(kind == Kind::kLayer ? "gvb.gvb_fids_" : "gvb.gvb_rowids_") + std::to_string(id);
  }
  std::string catalogue_minimum() const {
    return kind == Kind::kLayer ? "SELECT minimum_id FROM gvb.layers WHERE layer_id = " + std::to_string(id)
                                : "SELECT minimum_id FROM gvb.table_registry WHERE registration_id = " +
                                      std::to_string(id);
  }
  // The status of a refusal beside another connection's hold: the layer's lock conflict, a
  // registered table's.
  int busy() const { return kind == Kind::kLayer ? -49 : -248; }
};

class IdsSetAnew : public TwoRoads {
 protected:
  // A layer on a new table, or a table whose row ids the system keeps.
  Object make(GV_CONNECTION* c, Kind kind, const std::string& table) {
    Object o{kind, table};
    if (kind == Kind::kLayer) {
      GV_COLUMN_DEF names[1] = {name_column()};
      EXPECT_EQ(GV_table_create(c, table.c_str(), 1, names, nullptr), 0) << connection_text(c);
      o.id = create_layer(c, table);
    } else {
      std::array<GV_COLUMN_DEF, 2> numbered = numbered_columns();
      EXPECT_EQ(GV_table_create(c, table.c_str(), 2, numbered.data(), nullptr), 0) << connection_text(c);
      o.id = registration_id(c, table);
    }
    EXPECT_GT(o.id, 0);
    return o;
  }

  static int write(GV_CONNECTION* c, const Object& o, int rows = 1) {
    return o.kind == Kind::kLayer ? write_point(c, o.table, rows) : write_row(c, o.table, rows);
  }

  // The minimum id set through the client: the answer.
  static int set_minimum(GV_CONNECTION* c, const Object& o, int32_t minimum) {
    if (o.kind == Kind::kRegistration) {
      GV_REGINFO* info = nullptr;
      int rc = GV_reginfo_create(&info);
      if (rc == 0) rc = GV_registration_get_info(c, o.table.c_str(), info);
      if (rc == 0) rc = GV_reginfo_set_minimum_id(info, minimum);
      if (rc == 0) rc = GV_registration_alter(c, info);
      if (info) GV_reginfo_free(info);
      return rc;
    }
    GV_COORDREF* reference = nullptr;
    GV_LAYERINFO* info = nullptr;
    int rc = GV_coordref_create(&reference);
    if (rc == 0) rc = GV_layerinfo_create(reference, &info);
    if (rc == 0) rc = GV_layer_get_info(c, o.table.c_str(), "SHAPE", info);
    if (rc == 0) rc = GV_layerinfo_set_minimum_id(info, minimum);
    if (rc == 0) rc = GV_layer_alter(c, info);
    if (info) GV_layerinfo_free(info);
    if (reference) GV_coordref_free(reference);
    return rc;
  }

  void raise_beside_holders(Kind kind);

  std::string rows_of(const Object& o) { return user_role() + "." + o.table; }
  // "<rows> <rows below the minimum> <ids twice>"
  std::string census(const Object& o, int32_t minimum) {
    const std::string id = o.id_column();
    return USER_SQL("SELECT count(*) || ' ' || count(*) FILTER (WHERE " + id + " < " + std::to_string(minimum) +
                    ") || ' ' || (count(" + id + ") - count(DISTINCT " + id + ")) FROM " + rows_of(o));
  }
};

constexpr Kind kKinds[] = {Kind::kLayer, Kind::kRegistration};
const char* name_of(Kind k) { return k == Kind::kLayer ? "layer" : "registration"; }

// Twenty rows written; another connection holds the ids (a session of the owner's with an open
// draw, or the writer's open unit of work with a row in it); the owner raises the minimum id to
// 1000 on the other road: refused with the lock-conflict status and a text that names the table,
// the catalogue's minimum id as it was. Once nothing holds them the raise answers 0, and the
// writer's next forty rows all get ids at or above 1000 (a unit refused because its ids were
// drawn before the raise is written again), none twice.
void IdsSetAnew::raise_beside_holders(Kind kind) {
  for (const bool open_rows : {false, true}) {
    for (const Pairing& pairing : kPairings) {
      SCOPED_TRACE(std::string(name_of(kind)) + (open_rows ? ", open rows, " : ", open draw, ") + pairing.tag);
      GV_CONNECTION* changer = connect(pairing.changer_direct);
      GV_CONNECTION* writer = connect(pairing.user_direct);
      ASSERT_NE(changer, nullptr);
      ASSERT_NE(writer, nullptr);
      const Object o = make(changer, kind,
                            std::string(kind == Kind::kLayer ? "RAISED_L_" : "RAISED_R_") + (open_rows ? "W_" : "D_") +
                                pairing.tag);
      ASSERT_GT(o.id, 0);
      ASSERT_EQ(write(writer, o, 20), 0) << connection_text(writer);

      Session drawer(database, user_role(), user_password());
      ASSERT_TRUE(drawer.ok());
      if (open_rows) {
        ASSERT_EQ(GV_connection_start_transaction(writer), 0);
        ASSERT_EQ(write(writer, o), 0) << connection_text(writer);
      } else {
        ASSERT_EQ(drawer.run("BEGIN"), "");
        ASSERT_EQ(sqlstate(drawer, "SELECT gvbcli.draw_ids(" + std::to_string(o.owned_kind()) + ", " +
                                       std::to_string(o.id) + ", 16)"),
                  "");
      }
      EXPECT_EQ(set_minimum(changer, o, 1000), o.busy());
      const std::string text = connection_text(changer);
      EXPECT_NE(upper(text).find(upper(o.table)), std::string::npos) << text;
      EXPECT_EQ(sql(o.catalogue_minimum()), "1") << "a refused raise changed the minimum id";

      if (open_rows) EXPECT_EQ(GV_connection_commit_transaction(writer), 0) << connection_text(writer);
      else ASSERT_EQ(drawer.run("ROLLBACK"), "");
      const int before = open_rows ? 21 : 20;
      EXPECT_EQ(census(o, 1000), std::to_string(before) + " " + std::to_string(before) + " 0");

      ASSERT_EQ(set_minimum(changer, o, 1000), 0) << connection_text(changer);
      EXPECT_EQ(sql(o.catalogue_minimum()), "1000");
      int written = write(writer, o, 40);
      if (written != 0) {
        std::printf("refused once: %d\n", written);
        written = write(writer, o, 40);
      }
      EXPECT_EQ(written, 0) << connection_text(writer);
      const std::string rows = census(o, 1000);
      EXPECT_EQ(rows.substr(rows.find(' ')), " " + std::to_string(before) + " 0")
          << "ids below the raised minimum, or twice";
      EXPECT_GE(std::stoi(rows), before + 40);
      disconnect_all();
    }
  }
}

TEST_F(IdsSetAnew, ARaisedMinimumIdOfALayerBesideAnOpenDrawOrOpenRowsIsRefusedWholeAndHoldsOnceAnswered) {
  raise_beside_holders(Kind::kLayer);
}

TEST_F(IdsSetAnew, ARaisedMinimumIdOfARegistrationBesideAnOpenDrawOrOpenRowsIsRefusedWholeAndHoldsOnceAnswered) {
  raise_beside_holders(Kind::kRegistration);
}

// The owner raises a layer's minimum id to 1000 inside a unit of work of his (so it holds the ids
// until he commits); a session of one who may insert draws meanwhile and waits for the table or
// the ids (pg_locks shows it); the owner commits: the waiting draw's ids start at 1000, not after the
// rows the table held when the draw began. (A registration's alteration inside a unit of work
// does not keep it open yet.)
TEST_F(IdsSetAnew, ADrawThatWaitedForARaisedMinimumIdHandsOutIdsAtTheNewMinimum) {
  const std::string inserter = add_other_role("ins_");
  for (const Kind kind : {Kind::kLayer}) {
    for (const Pairing& pairing : kPairings) {
      SCOPED_TRACE(std::string(name_of(kind)) + " " + pairing.tag);
      GV_CONNECTION* changer = connect(pairing.changer_direct);
      GV_CONNECTION* writer = connect(pairing.user_direct);
      ASSERT_NE(changer, nullptr);
      ASSERT_NE(writer, nullptr);
      const Object o =
          make(changer, kind, std::string(kind == Kind::kLayer ? "WAITED_L_" : "WAITED_R_") + pairing.tag);
      ASSERT_GT(o.id, 0);
      USER_SQL("GRANT USAGE ON SCHEMA " + user_role() + " TO " + inserter + "; GRANT INSERT ON " + rows_of(o) + " TO " +
               inserter);
      ASSERT_EQ(write(writer, o, 20), 0) << connection_text(writer);
      Session drawer(database, inserter, "pw-" + inserter);
      ASSERT_TRUE(drawer.ok());
      // His session reads the table's rows once for the source as it stands.
      ASSERT_NE(drawer.run("SELECT gvbcli.draw_ids(" + std::to_string(o.owned_kind()) + ", " + std::to_string(o.id) +
                           ", 4)"),
                "");

      ASSERT_EQ(GV_connection_start_transaction(changer), 0);
      ASSERT_EQ(set_minimum(changer, o, 1000), 0) << connection_text(changer);
      std::string first;
      std::atomic<bool> drawn{false};
      std::thread drawing([&] {
        first = drawer.run("SELECT gvbcli.draw_ids(" + std::to_string(o.owned_kind()) + ", " + std::to_string(o.id) +
                           ", 4)");
        drawn = true;
      });
      // It waits for the table, which a draw takes before the source as a write does, or for the
      // source.
      const std::string table_oid = USER_SQL("SELECT '" + rows_of(o) + "'::regclass::oid");
      EXPECT_TRUE(listener_test::eventually([&] {
        return drawn.load() || sql("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation IN (to_regclass('" +
                                   o.source() + "'), " + table_oid + ")") != "0";
      }));
      EXPECT_FALSE(drawn.load()) << "drawn beside the open raise: " << first;
      EXPECT_EQ(GV_connection_commit_transaction(changer), 0) << connection_text(changer);
      drawing.join();
      ASSERT_EQ(first.rfind("failed", 0), std::string::npos) << first;
      EXPECT_GE(std::stoll(first), 1000) << "a draw that waited for the raise handed out ids below it";
      disconnect_all();
    }
  }
}

// One who may only update the owner's table sets none of her sources anew: his restart is refused
// (42501), the source stays as it was, and her next unit of work, written with ids her connection
// drew before, is stored. One who may truncate it may (a restart is what a truncation does): the
// source is set anew, and that unit is then refused with nothing of it stored, or stored with ids
// of its own. A layer's feature ids and a registration's row ids, on both roads.
TEST_F(IdsSetAnew, OnlyWhoMayTruncateTheTableSetsItsSourceAnew) {
  const struct {
    const char* right;
    const char* restart;  // its SQLSTATE
  } cases[] = {{"UPDATE", "42501"}, {"TRUNCATE", ""}};
  for (const auto& c : cases) {
    const bool may = c.restart[0] == '\0';
    const std::string role = add_other_role(may ? "trn_" : "upd_");
    for (const Kind kind : kKinds) {
      for (const Pairing& pairing : kPairings) {
        SCOPED_TRACE(std::string(c.right) + ", " + name_of(kind) + " " + pairing.tag);
        GV_CONNECTION* writer = connect(pairing.user_direct);
        ASSERT_NE(writer, nullptr);
        const Object o = make(writer, kind,
                              std::string(kind == Kind::kLayer ? "SET_BY_L_" : "SET_BY_R_") + c.right[0] + "_" +
                                  pairing.tag);
        ASSERT_GT(o.id, 0);
        USER_SQL("GRANT USAGE ON SCHEMA " + user_role() + " TO " + role + "; GRANT " + c.right + " ON " + rows_of(o) +
                 " TO " + role);
        ASSERT_EQ(write(writer, o), 0) << connection_text(writer);  // her connection holds drawn ids now
        const std::string file = "SELECT relfilenode FROM pg_class WHERE oid = '" + o.source() + "'::regclass";
        const std::string before = sql(file);
        Session other(database, role, "pw-" + role);
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(sqlstate(other, "SELECT gvb.gvb_restart_ids(" + std::to_string(o.owned_kind()) + ", " +
                                      std::to_string(o.id) + ")"),
                  c.restart);
        EXPECT_EQ(sql(file) != before, may) << "the source set anew, or kept";
        ASSERT_EQ(GV_connection_start_transaction(writer), 0);
        int rc = write(writer, o, 3);
        if (rc == 0) rc = GV_connection_commit_transaction(writer);
        else GV_connection_rollback_transaction(writer);
        if (!may) {
          EXPECT_EQ(rc, 0) << connection_text(writer);
        }
        EXPECT_EQ(census(o, 1), std::string(rc == 0 ? "4" : "1") + " 0 0") << "answered " << rc;
        disconnect_all();
      }
    }
  }
}

// A layer's feature ids set anew in SQL (a restart, which moves no change stamp) after the writer's
// connection drew a batch of them: the writer's next unit writes a row of the layer that the
// database refuses (its ids taken from that batch, then gone with the statement) and a row of
// another table, and commits: its end check finds the layer's source set anew and, no row of the
// unit carrying its ids, lets the commit through. The batch is void from then on: another
// connection stores twenty rows with ids of the new source, and the writer's next row takes ids
// of a fresh batch, stored with an id of its own (a row from the void batch would take an id the
// other connection stored, or be refused at its commit). Both roads.
TEST_F(IdsSetAnew, ASourceFoundSetAnewByACommitThatStoresNoneOfItsIdsVoidsTheConnectionsBatch) {
  for (const Pairing& pairing : kPairings) {
    SCOPED_TRACE(pairing.tag);
    GV_CONNECTION* writer = connect(pairing.user_direct);
    GV_CONNECTION* other = connect(pairing.changer_direct);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(other, nullptr);
    const Object x = make(writer, Kind::kLayer, std::string("FOUND_X_") + pairing.tag);
    const Object y = make(writer, Kind::kRegistration, std::string("FOUND_Y_") + pairing.tag);
    USER_SQL("ALTER TABLE " + rows_of(x) + " ADD CONSTRAINT refused_name CHECK (name <> 'refused')");
    std::string text;  // the last refused write's
    const auto write_named = [&](const std::string& name) {
      const PointShape point({5, 5});
      GV_STREAM* s = nullptr;
      const char* columns[] = {"NAME", "SHAPE"};
      int rc = GV_stream_create(writer, &s);
      if (rc == 0) rc = GV_stream_insert_table(s, x.table.c_str(), 2, columns);
      if (rc == 0) rc = GV_stream_set_string(s, 1, name.c_str());
      if (rc == 0) rc = GV_stream_set_shape(s, 2, point.shape);
      if (rc == 0) rc = GV_stream_execute(s);
      text = rc != 0 && s ? stream_text(s) : "";
      if (s) GV_stream_free(s);
      return rc;
    };
    ASSERT_EQ(write_named("first"), 0) << connection_text(writer);  // a batch drawn
    const std::string file = "SELECT relfilenode FROM pg_class WHERE oid = '" + x.source() + "'::regclass";
    const std::string before = sql(file);
    EXPECT_EQ(USER_SQL("SELECT gvb.gvb_restart_ids(1, " + std::to_string(x.id) + ")"), "0");
    ASSERT_NE(sql(file), before) << "the source set anew";

    ASSERT_EQ(GV_connection_start_transaction(writer), 0);
    EXPECT_NE(write_named("refused"), 0) << "the database refuses the row";
    EXPECT_EQ(write(writer, y), 0) << connection_text(writer);
    EXPECT_EQ(GV_connection_commit_transaction(writer), 0) << connection_text(writer);
    EXPECT_EQ(census(y, 1), "1 0 0");

    ASSERT_EQ(write_point(other, x.table, 20), 0) << connection_text(other);
    const int again = write_named("again");
    std::printf("%s: the writer's row after the other's twenty: %d %s\n", pairing.tag, again, text.c_str());
    EXPECT_EQ(again, 0) << text;
    EXPECT_EQ(census(x, 1), "22 0 0") << "rows, below the minimum, ids twice";
    disconnect_all();
  }
}

// What changes a table's ids: a raised minimum id (which sets them anew), a truncation (which sets
// a layer's feature ids anew; a registration's row ids go on from their source).
enum class Change { kRaise, kTruncation };

// A unit of work writes a row into Y, one into X and one into Y again, after X's ids were changed
// by another connection of the owner's on the other road or by the writer's own connection, which
// wrote X before: its ids were drawn after the change, so it is stored whole (0), X's row at the
// raised minimum. A unit that writes X's row ids through an insert stream left open across the
// change (ids its client took before) is stored too where they are good (after a truncation) and
// refused at its commit where they are void (after a raise: -51, nothing of it stored), the text
// saying which connection changed X.
TEST_F(IdsSetAnew, AUnitWritingSeveralTablesAfterOneWasChangedIsStoredWholeWhenItsIdsAreGood) {
  const struct {
    Kind kind;
    Change change;
    bool by_writer;
    const char* said;  // the refusal of the held ids, "" when they are good
  } cases[] = {{Kind::kRegistration, Change::kRaise, false, "by another connection"},
               {Kind::kRegistration, Change::kRaise, true, "by this connection"},
               {Kind::kRegistration, Change::kTruncation, false, ""},
               {Kind::kRegistration, Change::kTruncation, true, ""},
               {Kind::kLayer, Change::kRaise, false, ""},
               {Kind::kLayer, Change::kTruncation, true, ""}};
  for (const auto& c : cases) {
    for (const Pairing& pairing : kPairings) {
      const std::string tag = std::string(name_of(c.kind)) + (c.change == Change::kRaise ? " raised" : " truncated") +
                              (c.by_writer ? " by the writer " : " by another ") + pairing.tag;
      SCOPED_TRACE(tag);
      GV_CONNECTION* writer = connect(pairing.user_direct);
      ASSERT_NE(writer, nullptr);
      GV_CONNECTION* changer = c.by_writer ? writer : connect(pairing.changer_direct);
      ASSERT_NE(changer, nullptr);
      const std::string suffix = std::string(c.kind == Kind::kLayer ? "L" : "R") +
                                 (c.change == Change::kRaise ? "R" : "T") + (c.by_writer ? "W_" : "O_") + pairing.tag;
      const Object x = make(changer, c.kind, "UNIT_X_" + suffix);
      const Object y = make(changer, Kind::kRegistration, "UNIT_Y_" + suffix);
      ASSERT_EQ(write(writer, x), 0) << connection_text(writer);
      int32_t minimum = 1;
      auto change = [&] {
        if (c.change == Change::kTruncation)
          return c.kind == Kind::kLayer ? GV_layer_truncate(changer, x.table.c_str(), "SHAPE")
                                        : GV_table_truncate(changer, x.table.c_str());
        minimum += 1000;
        return set_minimum(changer, x, minimum);
      };
      // "<rows> <rows below the minimum> <ids twice>", after `more` rows at or above it
      auto after = [&](const std::string& census_before, int more) {
        const int rows = std::stoi(census_before);
        return std::to_string(rows + more) + census_before.substr(census_before.find(' '));
      };
      ASSERT_EQ(change(), 0) << connection_text(changer);
      const std::string x_before = census(x, minimum), y_before = census(y, 1);
      ASSERT_EQ(GV_connection_start_transaction(writer), 0);
      EXPECT_EQ(write(writer, y), 0) << connection_text(writer);
      EXPECT_EQ(write(writer, x), 0) << connection_text(writer);
      EXPECT_EQ(write(writer, y), 0) << connection_text(writer);
      EXPECT_EQ(GV_connection_commit_transaction(writer), 0) << connection_text(writer);
      EXPECT_EQ(census(y, 1), after(y_before, 2));
      EXPECT_EQ(census(x, minimum), after(x_before, 1)) << "X's new row at the raised minimum";
      if (c.kind == Kind::kLayer) {
        disconnect_all();
        continue;
      }

      // Row ids the client took before the change, in a stream left open across it (its second
      // row takes a range of several ids).
      GV_STREAM* held = nullptr;
      const char* columns[] = {"NAME"};
      ASSERT_EQ(GV_stream_create(writer, &held), 0);
      ASSERT_EQ(GV_stream_insert_table(held, x.table.c_str(), 1, columns), 0);
      for (int row = 0; row < 2; ++row) {
        ASSERT_EQ(GV_stream_set_string(held, 1, "held"), 0);
        ASSERT_EQ(GV_stream_execute(held), 0);
      }
      ASSERT_EQ(change(), 0) << connection_text(changer);
      const std::string x_changed = census(x, 1), y_unit = census(y, 1);
      ASSERT_EQ(GV_connection_start_transaction(writer), 0);
      EXPECT_EQ(write(writer, y), 0) << connection_text(writer);
      ASSERT_EQ(GV_stream_set_string(held, 1, "held"), 0);
      EXPECT_EQ(GV_stream_execute(held), 0);
      const int committed = GV_connection_commit_transaction(writer);
      if (c.said[0] == '\0') {
        EXPECT_EQ(committed, 0) << connection_text(writer);
        EXPECT_EQ(census(y, 1), after(y_unit, 1));
        EXPECT_EQ(census(x, 1), after(x_changed, 1));
      } else {
        EXPECT_EQ(committed, -51);
        const std::string text = connection_text(writer);
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        EXPECT_NE(upper(text).find(upper(rows_of(x)) + " WAS EMPTIED"), std::string::npos) << text;
        EXPECT_EQ(census(y, 1), y_unit) << "nothing of the refused unit stored";
        EXPECT_EQ(census(x, 1), x_changed);
      }
      GV_stream_free(held);
      disconnect_all();
    }
  }
}

}  // namespace
