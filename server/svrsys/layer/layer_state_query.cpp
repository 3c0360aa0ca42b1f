// Versioned query SQL. A text is written as groups of pieces; a group ends with the pretty
// newline (GVBPRETTYSQL), written here by group(). Pieces keep their exact blanks.
#include "svrsys/layer/layer_state_query.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_names.h"
#include "system/gvb_status.h"

namespace {

// Builds the sub-select that stands in a FROM clause for a versioned table. It combines the
// business table, the adds table and the deletes table, where a row version is known by its row id
// and state id and state 0 means the business table. The generate function hands one table entry
// to a Writer, whose constructor derives and checks the names and whose write() picks the text by
// query kind. Fragments go through piece() and group() into the caller's buffer, and the first
// failing status stops further writing. The length function runs the same generator, so both agree
// on the text. The constraint helpers extend a finished statement and do not use the Writer.
constexpr size_t kColumnNameMaximum = 31;
// First try of the length function, terminator included; a longer text is generated again into a
// growable buffer.
constexpr int32_t kLengthBufferSize = 4096;

// Only the presence of the variable counts, so an empty value also turns equivalences on.
bool equivalences_on() { return std::getenv("GVBEQUIVS") != nullptr; }

// The sizes are compared first because strncasecmp with a.size() alone would also accept a longer
// b that merely begins with a.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A name that gets its table alias: not a literal, number or expression.
bool plain_identifier(const std::string& name) {
  // A leading digit or quote marks a literal: "0" and "'x'" are returned to the caller as not
  // aliasable.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) || name[0] == '\'') return false;
  // A delimited name may hold characters the list below refuses, so it is accepted before that
  // test.
  if (name[0] == '"') return true;
  // Lower case is folded before the lookup. A dot, blank or parenthesis makes the text an
  // expression: "Name_1" passes, while "COUNT(*)" and "b.NAME" do not.
  static const char kAllowed[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$#";
  for (char c : name)
    if (!std::strchr(kAllowed, std::toupper(static_cast<unsigned char>(c)))) return false;
  // NULL is built from allowed letters but is a keyword, and "b.NULL" would name a column.
  return !iequals(name, "NULL");
}

// Holds references to the query, its table entry and the buffer, so these must outlive it. Build
// one per text: the names, the equivalence switch and the status are fixed to one entry and one
// buffer.
class Writer {
 public:
  Writer(DB_INSTANCE* instance, const DB_STATE_QUERY& query, const char* table_name, const char* default_owner,
         int32_t entry, DB_SQL_TEXT& buffer)
      : q_(query), entry_(query.tables[entry]), buffer_(buffer), equivs_(equivalences_on()) {
    // The parsed owner and database locate the adds, deletes and equivalence tables, which are
    // named after the registration id. The business table itself is written just as the caller
    // spelled it.
    char database[32], owner[32], table[160], name[256];
    db_parse_table_name(instance, table_name, default_owner, database, owner, table);
    T_ = table_name ? table_name : "";
    const int n = entry_.registration_id;
    db_make_adds_table_name(instance, n, database, owner, name);
    A_ = name;
    db_make_deletes_table_name(instance, n, database, owner, name);
    D_ = name;
    db_make_e_table_name(instance, n, database, owner, name);
    E_ = name;
    R_ = entry_.rowid_column;
    X_ = entry_.alias;
    // A null lineage becomes an empty string here. The has_s0() and has_s1() tests therefore look
    // at the query's pointers and not at these copies.
    L0_ = text_of(q_.source_lineage);
    L1_ = text_of(q_.differences_lineage);
    S0_ = text_of(q_.source_sublineage);
    S1_ = text_of(q_.differences_sublineage);
    // The log data table lives with the log file's owner, the part before the last dot:
    // "DB1.OWN.LOG1" gives "DB1.OWN" and then "OWN". A name without a dot belongs to the current
    // user.
    if (q_.logfile) {
      std::string_view log_name = q_.logfile->logfile_name;
      size_t dot = log_name.rfind('.');
      if (dot != std::string_view::npos) {
        std::string_view owner_part = log_name.substr(0, dot);
        size_t inner = owner_part.rfind('.');
        U_ = std::string(inner == std::string_view::npos ? owner_part : owner_part.substr(inner + 1));
      } else {
        char user[64] = {0};
        db_get_current_user(user);
        U_ = user;
      }
      N_ = std::to_string(q_.logfile->logfile_data_id);
    }
    // Every name here stands in the text; the empty statuses keep the pieces from being written.
    if (db_check_sql_names({owner, table, T_.c_str(), R_.c_str(), X_.c_str()}) ||
        (database[0] && db_check_sql_names({database})) || (q_.logfile && db_check_sql_names({U_.c_str()})))
      status_ = DB_NOT_AN_IDENTIFIER;
  }

  int status() const { return status_; }

  // A kind without a case writes nothing and still returns 0, provided the names passed the
  // constructor's check.
  int write() {
    switch (q_.kind) {
      case 2: kind2(); break;
      case 3: kind3(); break;
      case 4: kind4(); break;
      case 5: kind5(); break;
      case 6: kind6(); break;
      case 7: kind7(); break;
      case 8: kind8(); break;
      case 9: kind9(); break;
      case 10: kind10(); break;
      case 11: kind11(); break;
      default: break;
    }
    return status_;
  }

 private:
  static std::string text_of(const char* text) { return text ? text : ""; }

  // Once a status is set, later calls do nothing, so the kind methods can run to their end without
  // testing each append. The copy into a string supplies the terminator, which a string_view does
  // not promise.
  void piece(std::initializer_list<std::string_view> pieces) {
    for (std::string_view p : pieces) {
      if (status_ != 0) return;
      std::string text(p);
      status_ = db_sql_text_append(&buffer_, text.c_str());
    }
  }
  void group(std::initializer_list<std::string_view> pieces) {
    piece(pieces);
    if (status_ == 0) status_ = db_sql_text_newline(&buffer_);
  }

  // COLS(x): the selected columns under the alias x ("b" business table, "a" adds table).
  void cols(const char* x) {
    char spatial[32] = {0};
    db_layer_get_spatial_column(entry_.table_name, spatial);
    if (spatial[0] && db_check_sql_names({spatial})) status_ = DB_NOT_AN_IDENTIFIER;
    bool state_written = false, rowid_seen = false, spatial_seen = false, first = true;
    for (int16_t i = 0; i < entry_.column_count; ++i) {
      std::string name(entry_.column_names[i] ? entry_.column_names[i] : "");
      if (name.size() > kColumnNameMaximum) name.resize(kColumnNameMaximum);
      std::string written;
      if (iequals(name, "GVB_STATE_ID")) {
        // A repeated state column is dropped, so the list can be shorter than column_count.
        if (state_written) continue;
        state_written = true;
        // The business table has no state column, so its half supplies the constant 0 under that
        // name. Columns NAME and GVB_STATE_ID become "b.NAME,0 GVB_STATE_ID" for b and
        // "a.NAME,a.GVB_STATE_ID" for a.
        written = std::strcmp(x, "b") == 0 ? "0 " + name : std::string(x) + "." + name;
      } else {
        written = plain_identifier(name) ? std::string(x) + "." + name : name;
      }
      if (iequals(name, "GV_ROW_ID")) rowid_seen = true;
      if (spatial[0] && iequals(name, spatial)) spatial_seen = true;
      piece({first ? "" : ",", written});
      first = false;
    }
    // A table with a spatial column returns that column and GV_ROW_ID even when the caller did not
    // list them. They come last, so the positions of the listed columns do not move.
    if (spatial[0] && !spatial_seen) piece({",", x, ".", spatial});
    if (spatial[0] && !rowid_seen) piece({",", x, ".GV_ROW_ID"});
    group({" "});
  }

  // Ends in a comma, so it must stand directly after FROM and before another table. DISTINCT keeps
  // an id logged twice from doubling its row.
  void lfj() {
    if (!q_.logfile) return;
    group({" (SELECT  DISTINCT gvb_row_id "});
    group({"FROM ", U_, ".GVB_LOGFILE_DATA "});
    group({"WHERE ", U_, ".GVB_LOGFILE_DATA.logfile_data_id = ", N_, ") LF,"});
  }
  // The other half of lfj(): a text that joins LF without this condition would pair each row with
  // each logged id. It begins with AND, so a condition must precede it.
  void lfc(const char* x) {
    if (q_.logfile) group({" AND LF.gvb_row_id = ", x, ".", R_, " "});
  }
  // The equivalence outer join: versions equivalent in the other branch.
  void eqj(const std::string& s_equivalence, const std::string& s_state) {
    group({"LEFT OUTER JOIN (SELECT DISTINCT GVB_ROW_ID,GVB_STATE_ID "});
    group({"FROM ", E_, " "});
    group({"WHERE EQUIVALENCE_STATE_ID IN (", s_equivalence, ") AND "});
    group({"GVB_STATE_ID IN (", s_state, ")) e "});
    group({"ON ( dd.GVB_DELETES_ROW_ID = e.GVB_ROW_ID AND "});
    group({"dd.DELETED_AT <= e.GVB_STATE_ID ) "});
  }
  void close_alias() { group({") ", X_}); }
  // Callers ask before writing the sublineage, since an absent one would leave "IN ()", which is
  // not valid SQL.
  bool has_s0() const { return q_.source_sublineage != nullptr; }
  bool has_s1() const { return q_.differences_sublineage != nullptr; }

  // The adds rows current in lineage L0, after "WHERE ".
  void adds_current_in_l0(const char* not_in) {
    group({"WHERE (a.", R_, not_in});
    group({"(SELECT GVB_DELETES_ROW_ID,GVB_STATE_ID "});
    group({"FROM ", D_, " "});
    group({"WHERE DELETED_AT IN (", L0_, ")) AND "});
    group({"a.GVB_STATE_ID IN (", L0_, ") "});
  }

  // The first half gives business rows with no deletion of their state 0 version in the lineage,
  // the second the current adds rows. An edit at state 12 marks (7,0) as deleted and adds (7,12),
  // so row 7 comes once, from the second half.
  void kind2() {
    piece({"(SELECT "});
    cols("b");
    piece({"FROM "});
    lfj();
    group({T_, " b "});
    if (!q_.logfile) {
      group({"WHERE (b.", R_, ",0 ) NOT IN "});
      group({"(SELECT GVB_DELETES_ROW_ID,GVB_STATE_ID "});
    } else {
      // With a log file the row id is compared twice instead of with 0. The result is the same,
      // because the WHERE inside already limits the deletions to state 0.
      group({"WHERE (b.", R_, ",b.", R_, ") NOT IN "});
      group({"(SELECT GVB_DELETES_ROW_ID,GVB_DELETES_ROW_ID "});
    }
    group({"FROM ", D_, " "});
    group({"WHERE GVB_STATE_ID = 0 AND "});
    group({"DELETED_AT IN (", L0_, ")) "});
    lfc("b");
    group({"UNION ALL "});
    piece({"SELECT "});
    cols("a");
    group({"FROM "});
    lfj();
    group({" ", A_, " a "});
    adds_current_in_l0(",a.GVB_STATE_ID) NOT IN ");
    lfc("a");
    close_alias();
  }

  // Selects as kind2() does, but ties the business half to the deletes table by a correlated test
  // on the row id.
  void kind3() {
    piece({"(SELECT "});
    cols("b");
    piece({"FROM "});
    lfj();
    group({T_, " b "});
    group({"WHERE NOT EXISTS "});
    group({"(SELECT GVB_DELETES_ROW_ID,GVB_STATE_ID "});
    group({"FROM ", D_, " d "});
    group({"WHERE GVB_STATE_ID = 0 AND "});
    group({"DELETED_AT IN (", L0_, ") AND "});
    group({" b.", R_, " = d.GVB_DELETES_ROW_ID) "});
    lfc("b");
    group({"UNION ALL "});
    piece({"SELECT "});
    cols("a");
    group({" FROM "});
    lfj();
    group({" ", A_, " a "});
    adds_current_in_l0(",a.GVB_STATE_ID)  NOT IN ");
    lfc("a");
    close_alias();
  }

  // The false condition leaves an empty result that still has the column names and types of the
  // adds table.
  void kind10() {
    piece({"(SELECT "});
    cols("a");
    piece({"FROM "});
    lfj();
    group({A_, " a "});
    group({"WHERE 1 = 2 "});
    lfc("a");
    close_alias();
  }

  // Has neither a business half nor a log-file join, so a log file in the query has no effect
  // here.
  void kind11() {
    piece({"(SELECT "});
    cols("a");
    group({" FROM "});
    group({" ", A_, " a "});
    adds_current_in_l0(",a.GVB_STATE_ID) NOT IN ");
    close_alias();
  }

  // ---- differences ----

  // The base rows removed in L0: "x.R NOT IN (...L0...) AND ".
  void base_not_removed_in_l0(const char* x) {
    group({x, ".", R_, " NOT IN "});
    group({"(SELECT  GVB_DELETES_ROW_ID "});
    group({"FROM ", D_, " "});
    group({"WHERE GVB_STATE_ID = 0 AND "});
    group({"DELETED_AT IN (", L0_, ")) AND "});
  }

  // Leaves out rows whose business version was deleted in the source's own branch. The equivalence
  // join and its IS NULL test depend on the same switch and must be written together, since the
  // test names the alias e. Call it only when has_s0() holds.
  void nb4(const char* x) {
    group({x, ".", R_, " NOT IN "});
    group({"(SELECT  DISTINCT GVB_DELETES_ROW_ID "});
    group({"FROM ", D_, " dd "});
    if (equivs_) eqj(S1_, S0_);
    group({"WHERE dd.GVB_STATE_ID = 0 AND "});
    group({"dd.DELETED_AT IN (", S0_, ") "});
    if (equivs_) group({"AND e.GVB_ROW_ID IS NULL) AND "});
    else piece({") AND "});
  }

  // Keeps x only if the differences branch replaced its row: a current version exists in S1 and
  // dsec shows a deletion of that row in L1. The deletion separates an update from an insert. With
  // (7,0) deleted at 15 and (7,15) added, row 7 qualifies; a new row 9 with no deletion does not.
  // S1 must be given.
  void tail4(const char* x) {
    group({" ", x, ".", R_, " = asec.", R_, " AND "});
    group({"asec.GVB_STATE_ID IN (", S1_, ") AND "});
    group({"asec.", R_, " = dsec.GVB_DELETES_ROW_ID AND "});
    group({"(asec.", R_, ",asec.GVB_STATE_ID) NOT IN "});
    group({"(SELECT GVB_DELETES_ROW_ID,GVB_STATE_ID "});
    group({"FROM ", D_, " "});
    group({"WHERE DELETED_AT IN (", L1_, ")) "});
    if (equivs_) {
      group({"AND (asec.", R_, ",asec.GVB_STATE_ID) NOT IN "});
      group({"(SELECT  DISTINCT GVB_ROW_ID,GVB_STATE_ID "});
      group({"FROM ", E_, " "});
      group({"WHERE EQUIVALENCE_STATE_ID IN (", L0_, ")) "});
    }
  }

  void dsec4() {
    group({"(SELECT DISTINCT GVB_DELETES_ROW_ID "});
    group({"FROM ", D_, " "});
    group({"WHERE DELETED_AT IN (", L1_, ")) dsec, "});
    group({A_, " asec, "});
  }

  // Returns the source state's version of rows that the differences state updated and the source
  // branch did not remove from the business table.
  void kind4() {
    piece({"(SELECT "});
    cols("b");
    piece({"FROM "});
    lfj();
    dsec4();
    group({T_, " b "});
    piece({"WHERE "});
    // At source state 0 the business table alone is the source, so neither the removal tests nor
    // the adds half are written, and tail4() follows WHERE directly.
    // db_sql_state_query_has_union() relies on the same condition.
    if (q_.source_state_id != 0) {
      base_not_removed_in_l0("b");
      if (has_s0()) nb4("b");
    }
    tail4("b");
    lfc("b");
    if (q_.source_state_id != 0) {
      group({" UNION ALL "});
      piece({"SELECT "});
      cols("a");
      piece({"FROM "});
      lfj();
      dsec4();
      group({A_, " a "});
      group({"WHERE a.GVB_STATE_ID IN (", L0_, ") AND "});
      group({"(a.", R_, ",a.GVB_STATE_ID) NOT IN "});
      group({"(SELECT GVB_DELETES_ROW_ID,GVB_STATE_ID "});
      group({"FROM ", D_, " "});
      group({"WHERE DELETED_AT IN (", L0_, ")) AND "});
      if (has_s0()) nb4("a");
      tail4("a");
      lfc("a");
    }
    close_alias();
  }

  // Pairs a deletion with a version added in S1 at the same state or later. The callers keep
  // deletions whose asec side is null, so a row deleted at 15 and re-added at 15 is an update and
  // drops out, while one with no later version is a true delete.
  void asec5() {
    group({"LEFT OUTER JOIN (SELECT ", R_, ",GVB_STATE_ID "});
    group({"FROM ", A_, " "});
    group({"WHERE GVB_STATE_ID IN (", S1_, ")) asec "});
    group({" ON ( "});
    group({"dsec.GVB_DELETES_ROW_ID = asec.", R_, " AND "});
    group({"dsec.DELETED_AT <= asec.GVB_STATE_ID), "});
  }

  // Returns the source state's version of rows the differences branch deleted. The halves split on
  // source state 0 as in kind4().
  void kind5() {
    piece({"(SELECT "});
    cols("b");
    piece({"FROM "});
    lfj();
    group({"(SELECT DISTINCT GVB_DELETES_ROW_ID,DELETED_AT "});
    group({"FROM ", D_, " "});
    group({") dsec "});
    asec5();
    group({T_, " b "});
    piece({"WHERE "});
    // The first dsec has no filter of its own, so the branch is applied here; the adds half below
    // filters inside its dsec.
    group({"dsec.DELETED_AT IN (", S1_, ") AND "});
    if (q_.source_state_id != 0) {
      base_not_removed_in_l0("b");
      if (has_s0()) {
        group({"b.", R_, " NOT IN "});
        group({"(SELECT  DISTINCT GVB_DELETES_ROW_ID "});
        group({"FROM ", D_, " dd "});
        if (equivs_) eqj(S1_, S0_);
        group({"WHERE dd.GVB_STATE_ID = 0 AND "});
        group({"dd.DELETED_AT IN (", S0_, ") "});
        if (equivs_) group({" AND e.GVB_ROW_ID IS NULL) AND "});
        else piece({") AND "});
      }
    }
    group({"b.", R_, " = dsec.GVB_DELETES_ROW_ID AND "});
    group({"asec.GVB_STATE_ID IS NULL "});
    lfc("b");
    if (q_.source_state_id != 0) {
      group({" UNION ALL "});
      piece({"SELECT "});
      cols("a");
      piece({"FROM "});
      lfj();
      group({"(SELECT DISTINCT GVB_DELETES_ROW_ID,DELETED_AT "});
      group({"FROM ", D_, " "});
      group({"WHERE DELETED_AT IN (", S1_, ")) dsec "});
      asec5();
      group({A_, " a "});
      group({"WHERE a.GVB_STATE_ID IN (", L0_, ") AND "});
      group({"(a.", R_, ",a.GVB_STATE_ID) NOT IN "});
      group({"(SELECT GVB_DELETES_ROW_ID,GVB_STATE_ID "});
      group({"FROM ", D_, " "});
      group({"WHERE DELETED_AT IN (", L0_, ")) AND "});
      if (has_s0()) {
        group({"a.", R_, " NOT IN "});
        group({"(SELECT  DISTINCT GVB_DELETES_ROW_ID "});
        group({"FROM ", D_, " dd "});
        if (equivs_) eqj(S1_, S0_);
        // Unlike the business half, this has no state 0 condition: a deletion of any version of
        // the row in the source branch rules it out.
        group({"WHERE dd.DELETED_AT IN (", S0_, ") "});
        if (equivs_) group({"AND e.GVB_ROW_ID IS NULL) AND "});
        else piece({") AND "});
      }
      group({"a.", R_, " = dsec.GVB_DELETES_ROW_ID AND "});
      group({"asec.GVB_STATE_ID IS NULL "});
      lfc("a");
    }
    close_alias();
  }

  // The versions the source branch added as replacements, current in the source state.
  void head6(bool two_blanks) {
    piece({"FROM "});
    lfj();
    group({"(SELECT DISTINCT GVB_DELETES_ROW_ID "});
    group({"FROM ", D_, " "});
    group({"WHERE DELETED_AT IN (", L0_, ")) d, "});
    group({A_, " a "});
    group({"WHERE a.GVB_STATE_ID IN (", S0_, ") AND "});
    group({" a.", R_, " = d.GVB_DELETES_ROW_ID AND "});
    group({"(a.", R_, ",a.GVB_STATE_ID) NOT IN "});
    group({two_blanks ? "(SELECT  GVB_DELETES_ROW_ID,GVB_STATE_ID " : "(SELECT GVB_DELETES_ROW_ID,GVB_STATE_ID "});
    group({"FROM ", D_, " "});
    group({"WHERE DELETED_AT IN (", L0_, ")) AND "});
    if (equivs_) {
      group({"(a.", R_, ",a.GVB_STATE_ID) NOT IN "});
      group({"(SELECT GVB_ROW_ID,GVB_STATE_ID "});
      group({"FROM ", E_, " "});
      group({"WHERE EQUIVALENCE_STATE_ID IN (", L1_, ")) AND "});
    }
  }

  // Mirror of nb4() with the branches exchanged: it rules out rows whose business version was
  // deleted in S1, apart from equivalent ones. It begins with AND and needs has_s1().
  void nb6(const char* y) {
    group({"AND (", y, ".", R_, ",0) NOT IN "});
    group({"(SELECT GVB_DELETES_ROW_ID,0 "});
    group({"FROM ", D_, " dd "});
    if (equivs_) eqj(S0_, S1_);
    group({"WHERE dd.GVB_STATE_ID = 0 AND "});
    group({"dd.DELETED_AT IN (", S1_, ") "});
    if (equivs_) group({"AND e.GVB_ROW_ID IS NULL) "});
    else piece({") "});
  }

  // Returns source updates whose row is still visible in the differences state, either in the
  // business table or as a current adds row. At differences state 0 only the business table can
  // hold it, so the second EXISTS is left out.
  void kind6() {
    piece({"(SELECT ", " "});
    cols("a");
    head6(false);
    group({"(EXISTS (", "SELECT bsec.", R_, " "});
    group({"FROM ", T_, " bsec "});
    group({"WHERE a.", R_, " = bsec.", R_, " "});
    if (q_.differences_state_id != 0) {
      group({"AND (bsec.", R_, ",0 ) NOT IN "});
      group({"(SELECT GVB_DELETES_ROW_ID,GVB_STATE_ID "});
      group({"FROM ", D_, " "});
      group({"WHERE GVB_STATE_ID = 0 AND "});
      group({"DELETED_AT IN (", L1_, ")) "});
      if (has_s1()) nb6("bsec");
    }
    group({" ) "});
    if (q_.differences_state_id != 0) {
      group({" OR EXISTS ( "});
      group({"SELECT asec.", R_, " "});
      group({"FROM ", A_, " asec "});
      group({"WHERE a.", R_, " = asec.", R_, " AND "});
      group({"asec.GVB_STATE_ID IN (", L1_, ") AND "});
      group({"(asec.", R_, ",asec.GVB_STATE_ID) NOT IN "});
      group({"(SELECT GVB_DELETES_ROW_ID,GVB_STATE_ID "});
      group({"FROM ", D_, " "});
      group({"WHERE DELETED_AT IN (", L1_, ")) "});
      if (has_s1()) nb6("asec");
      piece({") "});
    }
    piece({") "});
    lfc("a");
    close_alias();
  }

  // Returns rows updated on both sides: the EXISTS asks of the differences branch what head6()
  // asked of the source. With equivalences on, a version equivalent in L0 does not count as an
  // update.
  void kind7() {
    piece({"(SELECT "});
    cols("a");
    head6(true);
    group({"EXISTS (SELECT asec.", R_, " "});
    group({"FROM (SELECT DISTINCT GVB_DELETES_ROW_ID "});
    group({"FROM ", D_, " "});
    group({"WHERE DELETED_AT IN (", L1_, ")) dsec, "});
    group({A_, " asec "});
    group({"WHERE a.", R_, " = asec.", R_, " AND "});
    group({"asec.GVB_STATE_ID IN (", S1_, ") AND "});
    group({"asec.", R_, " = dsec.GVB_DELETES_ROW_ID AND "});
    group({"(asec.", R_, ",asec.GVB_STATE_ID) NOT IN "});
    group({"(SELECT GVB_DELETES_ROW_ID,GVB_STATE_ID "});
    group({"FROM ", D_, " "});
    group({"WHERE DELETED_AT IN (", L1_, ")) "});
    if (equivs_) {
      group({"AND (asec.", R_, ",asec.GVB_STATE_ID) NOT IN "});
      group({"(SELECT  GVB_ROW_ID,GVB_STATE_ID "});
      group({"FROM ", E_, " "});
      group({"WHERE EQUIVALENCE_STATE_ID IN (", L0_, "))) "});
    } else {
      piece({") "});
    }
    lfc("a");
    close_alias();
  }

  // Returns source updates whose row the differences state deleted, using the same null-side test
  // as asec5() but over the whole lineage L1.
  void kind8() {
    piece({"(SELECT "});
    cols("a");
    head6(false);
    group({"a.", R_, " IN (SELECT dsec.GVB_DELETES_ROW_ID "});
    group({"FROM (SELECT DISTINCT GVB_DELETES_ROW_ID,DELETED_AT "});
    group({"FROM ", D_, " "});
    group({") dsec "});
    group({"LEFT OUTER JOIN (SELECT ", R_, ",GVB_STATE_ID "});
    group({"FROM ", A_, " "});
    group({"WHERE GVB_STATE_ID IN (", L1_, ")) asec "});
    group({"ON (dsec.GVB_DELETES_ROW_ID = asec.", R_, " AND "});
    group({"dsec.DELETED_AT <= asec.GVB_STATE_ID ) "});
    group({"WHERE dsec.DELETED_AT IN (", L1_, ") AND "});
    group({"asec.GVB_STATE_ID IS NULL) "});
    lfc("a");
    close_alias();
  }

  // Returns rows inserted in the source branch, in their current version.
  void kind9() {
    piece({"(SELECT "});
    cols("a");
    piece({"FROM "});
    lfj();
    group({A_, " a "});
    group({"WHERE a.GVB_STATE_ID IN (", L0_, ") AND "});
    group({"NOT EXISTS (SELECT GVB_DELETES_ROW_ID,GVB_STATE_ID "});
    group({"FROM ", D_, " dd "});
    group({"WHERE DELETED_AT IN (", L0_, ") AND "});
    group({"a.", R_, " = dd.GVB_DELETES_ROW_ID AND "});
    group({"a.GVB_STATE_ID = dd.GVB_STATE_ID) AND "});
    // A row also added in the differences branch is not new to the source alone. Without S1 there
    // is nothing to compare with.
    if (has_s1()) {
      group({"a.", R_, " NOT IN "});
      group({"(SELECT ", R_, " "});
      group({"FROM ", A_, " "});
      group({"WHERE GVB_STATE_ID IN (", S1_, ")) AND "});
    }
    // An insert is a version in S0 with no deletion of its row at or before its state. The search
    // covers other versions of the row because an inserted row may have been edited since: with
    // (9,12) added, then deleted at 13 and (9,13) added, version 12 proves the insert while
    // version 13 is returned. An update at 12 has a deletion at 12 and fails.
    group({" EXISTS (SELECT asec.", R_, " "});
    group({"FROM ", A_, " asec "});
    group({"WHERE a.", R_, " = asec.", R_, " AND "});
    group({"asec.GVB_STATE_ID IN (", S0_, ") AND "});
    group({" NOT EXISTS "});
    group({" (SELECT GVB_DELETES_ROW_ID,DELETED_AT "});
    group({"FROM ", D_, " dsec "});
    group({"WHERE DELETED_AT IN (", L0_, ") AND "});
    group({"asec.", R_, " = dsec.GVB_DELETES_ROW_ID AND "});
    group({"asec.GVB_STATE_ID >= dsec.DELETED_AT)) "});
    lfc("a");
    close_alias();
  }

  const DB_STATE_QUERY& q_;
  const DB_STATE_QUERY_TABLE& entry_;
  DB_SQL_TEXT& buffer_;
  bool equivs_;
  // First failure, or 0; it also becomes the result of write().
  int status_ = 0;
  std::string T_, A_, D_, E_, R_, X_, L0_, L1_, S0_, S1_, U_, N_;
};

// The length operation's buffer, kept by the process.
char g_length_buffer[kLengthBufferSize];

}  // namespace

extern "C" {

int db_sql_generate_state_query(DB_INSTANCE* instance, const DB_STATE_QUERY* query, const char* table_name,
                                const char* default_owner, int32_t entry, int32_t buffer_size, char** text, void*,
                                void*) {
  if (!query || !text || entry < 0 || entry >= query->table_count) return GVB_INVALID_POINTER;
  // The length function passes no instance and relies on this fallback.
  if (!instance) instance = db_current_instance();
  DB_SQL_TEXT buffer;
  if (buffer_size <= 0) db_sql_text_init_growable(&buffer);
  else db_sql_text_init_fixed(&buffer, *text, buffer_size);
  Writer writer(instance, *query, table_name, default_owner, entry, buffer);
  int status = writer.write();
  if (buffer_size <= 0) *text = buffer.text;  // the caller frees it, also after a failure
  return status;
}

int32_t db_sql_state_query_length(const DB_STATE_QUERY* query, const char* table_name, const char* default_owner,
                                  int32_t entry) {
  char* text = g_length_buffer;
  int status = db_sql_generate_state_query(nullptr, query, table_name, default_owner, entry, kLengthBufferSize, &text,
                                           nullptr, nullptr);
  // The first try is enough unless the text did not fit; other statuses also return here with the
  // length of what the buffer holds.
  if (status != DB_SQL_TEXT_TOO_LONG) return static_cast<int32_t>(std::strlen(g_length_buffer)) + 1;
  char* grown = nullptr;
  db_sql_generate_state_query(nullptr, query, table_name, default_owner, entry, 0, &grown, nullptr, nullptr);
  int32_t length = grown ? static_cast<int32_t>(std::strlen(grown)) : 0;
  std::free(grown);
  return length + 1;
}

// Must stay in step with the union conditions in kind2(), kind4() and kind5().
int db_sql_state_query_has_union(const DB_STATE_QUERY* query) {
  switch (query->kind) {
    case 2: return 1;
    case 4:
    case 5: return query->source_state_id != 0 ? 1 : 0;
    default: return 0;
  }
}

// A carriage return is not in the set, so a text holding one is not blank.
int db_sql_is_blank(const char* text) {
  if (!text) return 1;
  for (const char* p = text; *p; ++p)
    if (*p != ' ' && *p != '\n' && *p != '\t') return 0;
  return 1;
}

// "where A = 1" and "A = 1" both become " and A = 1", while "order by A" is added as " order by
// A". A blank constraint leaves the statement as it is.
int DB_sql_append_constraint(DB_SQL_TEXT* statement, const char* constraint) {
  if (db_sql_is_blank(constraint)) return 0;
  const char* p = constraint;
  while (*p == ' ' || *p == '\t') ++p;
  // The leading blank keeps the addition apart from the statement's last word.
  std::string addition = " ";
  if (strncasecmp(p, "where ", 6) == 0) addition += std::string("and ") + (p + 6);
  else if (strncasecmp(p, "order", 5) == 0 || strncasecmp(p, "group", 5) == 0 || strncasecmp(p, "union", 5) == 0)
    addition += constraint;
  else addition += std::string("and ") + constraint;
  return db_sql_text_append(statement, addition.c_str());
}

}  // extern "C"
