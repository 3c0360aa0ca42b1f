// Versioned query SQL: the worked example byte for byte (explicit lineage, sub-select lineage,
// pretty mode), the column rules, balanced parentheses over every combination of the record,
// the where-clause helpers, and every state-query and difference kind run on a small versioned
// table whose rows as of each state are computed in the test by replaying the edits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "server/svrsys/layer/catalogue_states.h"
#include "server/svrsys/svrsys_fixture.h"
#include "svrsys/db_layer.h"
#include "svrsys/layer/layer_cli_stmt.h"
#include "svrsys/layer/layer_hooks.h"
#include "svrsys/layer/layer_lineage.h"
#include "svrsys/layer/layer_state_query.h"
#include "system/cfeature.h"
#include "system/gvb_query_records.h"

namespace {

// Database name that registration_by_id reports, and so the qualifier in front of the deletes
// table, as in PROD.ANN.d7. StateQuery::SetUp puts it back to PROD for the text comparisons;
// VersionedTable replaces it with the connected database so that the generated text can run.
std::string g_registration_database = "PROD";

// Answers for registration 7 alone and returns -220 for other ids. The record is cleared first, so
// apart from the owner and the database name its fields reach the generator as zero.
int32_t registration_by_id(void*, int32_t id, REGISTRATION* out) {
  if (id != 7) return -220;
  *out = REGISTRATION{};
  std::strcpy(out->owner, "ANN");
  std::snprintf(out->database_name, sizeof out->database_name, "%s", g_registration_database.c_str());
  return 0;
}

// A state query record over one table entry of the versioned table ANN.PLOTS (registration 7).
struct Query {
  // Owns the column texts that columns points into. Changing or growing this vector after
  // construction would leave those pointers dangling.
  std::vector<std::string> names;
  std::vector<char*> columns;
  DB_STATE_QUERY_TABLE table{};
  DB_STATE_QUERY record{};
  std::string l0, l1, s0, s1;
  LOGFILE log{};

  // Not copyable because record points at this object's own table, log and lineage strings. A copy
  // would still refer to the members of the first object.
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  // The names are moved into the member before their addresses are taken, since moving a short
  // string also moves its characters and would invalidate earlier pointers.
  Query(unsigned kind, std::vector<std::string> selected = {"NAME", "AREA"}) : names(std::move(selected)) {
    for (auto& n : names) columns.push_back(n.data());
    std::strcpy(table.table_name, "ANN.PLOTS");
    table.registration_id = 7;
    std::strcpy(table.rowid_column, "ROW_ID");
    table.column_names = columns.data();
    table.column_count = static_cast<int16_t>(columns.size());
    // The alias closes the generated text, which is why the parentheses test can expect each text
    // to end in ") V__7".
    std::strcpy(table.alias, "V__7");
    record.kind = kind;
    record.tables = &table;
    record.table_count = 1;
  }
  // Keeps its own copies of the texts, so callers may free or reuse theirs at once. A null branch
  // stays a null sublineage pointer in the record, which is not the same as an empty text. It may
  // be called again on the same Query to swap the lineages.
  void lineages(unsigned source, std::string source_lineage, unsigned differences = 0, std::string differences_lineage = "",
                const char* source_branch = nullptr, const char* differences_branch = nullptr) {
    record.source_state_id = source;
    record.differences_state_id = differences;
    l0 = std::move(source_lineage);
    l1 = std::move(differences_lineage);
    s0 = source_branch ? source_branch : "";
    s1 = differences_branch ? differences_branch : "";
    record.source_lineage = l0.data();
    record.differences_lineage = l1.data();
    record.source_sublineage = source_branch ? s0.data() : nullptr;
    record.differences_sublineage = differences_branch ? s1.data() : nullptr;
  }
  // Limits the query to the row ids stored under data_id. In VersionedTable, data id 3 stands for
  // rows 1, 4 and 6.
  void restrict_to_log(int data_id) {
    std::strcpy(log.logfile_name, "ANN.XX00000001_1");
    log.logfile_data_id = data_id;
    record.logfile = &log;
  }
  std::string text(const char* table = "ANN.PLOTS") {
    char* out = nullptr;
    // A null output pointer with size 0 asks the generator to allocate the text, which is freed
    // below. UnionAndLengthOfLongTexts covers the other form, with a buffer supplied by the
    // caller.
    int status = db_sql_generate_state_query(nullptr, &record, table, "ANN", 0, 0, &out, nullptr, nullptr);
    EXPECT_EQ(status, 0);
    std::string result = out ? out : "";
    std::free(out);
    return result;
  }
};

class StateQuery : public svrsys_test::InstanceTest {
 protected:
  void SetUp() override {
    // Both variables change the generated text, so a value inherited from the shell would break
    // the exact comparisons. TearDown clears them again in case a test stopped before its own
    // unsetenv.
    unsetenv("GVBPRETTYSQL");
    unsetenv("GVBEQUIVS");
    db_layer_install_hooks();
    config.registration_by_id_fn = registration_by_id;
    g_registration_database = "PROD";
    svrsys_test::InstanceTest::SetUp();
    // The layers table starts empty, so ANN.PLOTS counts as an ordinary table until a test inserts
    // a row for it.
    sql("CREATE TABLE gvb.layers (layer_id INTEGER, owner VARCHAR(32), table_name VARCHAR(128), "
        "spatial_column VARCHAR(32), database_name VARCHAR(32))");
  }
  void TearDown() override {
    unsetenv("GVBPRETTYSQL");
    unsetenv("GVBEQUIVS");
    svrsys_test::InstanceTest::TearDown();
  }
};

// The first half reads base rows, treated as state 0, unless a state of the lineage deleted them.
// The second half reads rows added by a state of the lineage, unless that version was deleted
// within the lineage. A base row updated in state 3 thus leaves the first half through its deletes
// entry and returns through the second. The double blank before ANN.A7 is part of the expected
// text.
const char* const kWorkedExample =
    "(SELECT b.NAME,b.AREA FROM ANN.PLOTS b WHERE (b.ROW_ID,0 ) NOT IN (SELECT GVB_DELETES_ROW_ID,GVB_STATE_ID "
    "FROM PROD.ANN.d7 WHERE GVB_STATE_ID = 0 AND DELETED_AT IN (0,3,12)) UNION ALL SELECT a.NAME,a.AREA FROM  "
    "ANN.A7 a WHERE (a.ROW_ID,a.GVB_STATE_ID) NOT IN (SELECT GVB_DELETES_ROW_ID,GVB_STATE_ID FROM PROD.ANN.d7 "
    "WHERE DELETED_AT IN (0,3,12)) AND a.GVB_STATE_ID IN (0,3,12) ) V__7";

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Writes the decoded ancestors and then the state itself, for example ancestors 0 and 3 of state
// 12 as "0,3,12". The text comes from strdup and is released with free by the caller.
int lineage_list(const STATE* s, int32_t, int, char** text) {
  std::string ids;
  for (int32_t id : GVS_lineage_id_vector(s->lineage, s->lineage_length)) ids += std::to_string(id) + ",";
  *text = strdup((ids + std::to_string(s->state_id)).c_str());
  return 0;
}

TEST_F(StateQuery, WorkedExampleByteForByte) {
  Query q(DB_STATE_QUERY_AS_OF);
  q.lineages(12, "0,3,12");
  EXPECT_EQ(q.text(), kWorkedExample);
  // The length counts the terminating null, hence the one added to strlen.
  EXPECT_EQ(db_sql_state_query_length(&q.record, "ANN.PLOTS", "ANN", 0), static_cast<int32_t>(std::strlen(kWorkedExample)) + 1);

  // Without GVBTHRESHOLD the lineage text is the sub-select of the lineage texts.
  ASSERT_EQ(std::getenv("GVBTHRESHOLD"), nullptr);
  unsigned char lineage[8];  // as the catalogue keeps it: the byte count, then the ancestors
  // The calls nest, so the innermost writes first: the count 2, then ancestor 0, then ancestor 3.
  // The count covers one byte for each ancestor, and state 12 itself is not stored.
  unsigned char* end = GVS_encode_varLONG(3, GVS_encode_varLONG(0, GVS_encode_varLONG(2, lineage)));
  ASSERT_LE(end - lineage, 8);
  STATE state{};
  state.state_id = 12;
  state.lineage_length = 2;
  state.lineage = lineage;
  char* l0 = nullptr;
  ASSERT_EQ(DB_state_lineage_string(instance, &state, lineage_list, nullptr, &l0, 0), 0);
  q.lineages(12, l0);
  std::free(l0);
  // The lineage occurs three times in the worked example, twice for DELETED_AT and once for
  // a.GVB_STATE_ID, and each occurrence must become the sub-select.
  EXPECT_EQ(q.text(), replace_all(kWorkedExample, "0,3,12",
                                  "SELECT l.lineage_id FROM GVB.state_lineages l WHERE l.state_id = 12"));

  // Pretty mode: a newline after each group.
  setenv("GVBPRETTYSQL", "1", 1);
  // The plain list is put back first, so the line breaks are the only difference from the worked
  // example.
  q.lineages(12, "0,3,12");
  EXPECT_EQ(q.text(),
            "(SELECT b.NAME,b.AREA \nFROM ANN.PLOTS b \nWHERE (b.ROW_ID,0 ) NOT IN \n(SELECT "
            "GVB_DELETES_ROW_ID,GVB_STATE_ID \nFROM PROD.ANN.d7 \nWHERE GVB_STATE_ID = 0 AND \nDELETED_AT IN "
            "(0,3,12)) \nUNION ALL \nSELECT a.NAME,a.AREA \nFROM \n ANN.A7 a \nWHERE (a.ROW_ID,a.GVB_STATE_ID) NOT "
            "IN \n(SELECT GVB_DELETES_ROW_ID,GVB_STATE_ID \nFROM PROD.ANN.d7 \nWHERE DELETED_AT IN (0,3,12)) AND "
            "\na.GVB_STATE_ID IN (0,3,12) \n) V__7\n");
}

TEST_F(StateQuery, ColumnRules) {
  // One column of each sort. The state column reads as the constant 0 in the base half and as
  // a.GVB_STATE_ID in the adds half, and its second mention is dropped. Numbers, literals,
  // expressions and null stay without a table alias, while a quoted name gets one.
  Query q(DB_STATE_QUERY_AS_OF, {"GVB_STATE_ID", "1", "'lit'", "upper(NAME)", "GVB_STATE_ID", "\"Mixed\"", "null"});
  q.lineages(12, "0,3,12");
  std::string text = q.text();
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(text.rfind("(SELECT 0 GVB_STATE_ID,1,'lit',upper(NAME),b.\"Mixed\",null FROM ANN.PLOTS b ", 0), 0u) << text;
  EXPECT_NE(text.find("SELECT a.GVB_STATE_ID,1,'lit',upper(NAME),a.\"Mixed\",null FROM "), std::string::npos) << text;

  // A layer table gets its spatial column and GV_ROW_ID in each half.
  sql("INSERT INTO gvb.layers VALUES (1, 'ANN', 'PLOTS', 'SHAPE', '')");
  Query layer(DB_STATE_QUERY_AS_OF, {"NAME"});
  layer.lineages(12, "0,3,12");
  text = layer.text();
  EXPECT_EQ(text.rfind("(SELECT b.NAME,b.SHAPE,b.GV_ROW_ID FROM ", 0), 0u) << text;
  EXPECT_NE(text.find("SELECT a.NAME,a.SHAPE,a.GV_ROW_ID FROM "), std::string::npos);
  // Columns the caller already selected are not added a second time. The match ignores case, and
  // the caller's own spelling is kept in the text.
  Query selected(DB_STATE_QUERY_AS_OF, {"shape", "gv_row_id"});
  selected.lineages(12, "0,3,12");
  EXPECT_EQ(selected.text().rfind("(SELECT b.shape,b.gv_row_id FROM ", 0), 0u);
}

TEST_F(StateQuery, UnionAndLengthOfLongTexts) {
  // The two entries for kind 4 differ only in the source state, as do the two for kind 5, so it is
  // the state id that decides whether these kinds have a union. With source 0 there is just the
  // base half.
  struct Case {
    unsigned kind, source;
    int has_union;
  } cases[] = {{2, 5, 1}, {3, 5, 0}, {4, 0, 0}, {4, 5, 1}, {5, 0, 0}, {5, 5, 1},
               {6, 5, 0}, {7, 5, 0}, {8, 5, 0}, {9, 5, 0}, {10, 5, 0}};
  for (const Case& c : cases) {
    Query q(c.kind);
    q.lineages(c.source, "0,5", 6, "0,6", "5", "6");
    EXPECT_EQ(db_sql_state_query_has_union(&q.record), c.has_union) << c.kind;
  }
  // A text longer than the length operation's own buffer is measured on the heap.
  std::string long_lineage = "0";
  // The ids 0 to 1999 take 6890 digits and 1999 commas, 8889 characters in all. The query repeats
  // the lineage three times, so the text is well over 26000 characters.
  for (int i = 1; i < 2000; ++i) long_lineage += "," + std::to_string(i);
  Query q(DB_STATE_QUERY_AS_OF);
  q.lineages(12, long_lineage);
  std::string text = q.text();
  EXPECT_GT(text.size(), 4096u);
  EXPECT_EQ(db_sql_state_query_length(&q.record, "ANN.PLOTS", "ANN", 0), static_cast<int32_t>(text.size()) + 1);
  // A fixed buffer sized by the length holds it; one byte less is too small.
  std::vector<char> buffer(text.size() + 1);
  char* out = buffer.data();
  ASSERT_EQ(db_sql_generate_state_query(nullptr, &q.record, "ANN.PLOTS", "ANN", 0, static_cast<int32_t>(buffer.size()),
                                        &out, nullptr, nullptr),
            0);
  EXPECT_EQ(text, buffer.data());
  // This size has room for the characters but not for the terminating null, so it checks the exact
  // boundary.
  EXPECT_EQ(db_sql_generate_state_query(nullptr, &q.record, "ANN.PLOTS", "ANN", 0,
                                        static_cast<int32_t>(buffer.size()) - 1, &out, nullptr, nullptr),
            DB_SQL_TEXT_TOO_LONG);
}

// The depth may not fall below zero on the way, so ")(" is rejected although its counts agree.
bool balanced(const std::string& text) {
  int depth = 0;
  for (char c : text) {
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    if (depth < 0) return false;
  }
  return depth == 0;
}

TEST_F(StateQuery, ParenthesesBalanceInEveryCombination) {
  int texts = 0;
  // This also covers combinations that the difference tests leave out, such as kind 7 without any
  // branch. The texts are only generated here, not run, so the lineages need not fit together.
  for (unsigned kind = 2; kind <= 11; ++kind)
    for (unsigned source : {0u, 5u})
      for (unsigned differences : {0u, 6u})
        for (bool s0 : {false, true})
          for (bool s1 : {false, true})
            for (bool log : {false, true})
              for (bool equivs : {false, true}) {
                if (equivs) setenv("GVBEQUIVS", "1", 1);
                else unsetenv("GVBEQUIVS");
                Query q(kind);
                q.lineages(source, "0,5", differences, "0,6", s0 ? "5" : nullptr, s1 ? "6" : nullptr);
                if (log) q.restrict_to_log(3);
                std::string text = q.text();
                EXPECT_TRUE(balanced(text)) << kind << " " << source << " " << differences << " " << s0 << s1 << log
                                            << equivs << "\n" << text;
                EXPECT_EQ(text.substr(text.size() - 6), ") V__7");
                ++texts;
              }
  // Ten kinds times 64 combinations of the six two-way choices. The count fails if a loop is
  // narrowed by accident.
  EXPECT_EQ(texts, 640);
  unsetenv("GVBEQUIVS");
  // Kinds 4 and 5 without a source state have only the base half; kind 6 without a
  // differences state has no OR EXISTS part.
  for (unsigned kind : {4u, 5u}) {
    Query q(kind);
    q.lineages(0, "0", 6, "0,6", nullptr, "6");
    EXPECT_EQ(q.text().find("UNION ALL"), std::string::npos);
  }
  Query q(6);
  q.lineages(5, "0,5", 0, "0", "5", nullptr);
  EXPECT_EQ(q.text().find("OR EXISTS"), std::string::npos);
}

TEST(WhereClauses, SkipBlankAndAppend) {
  // The keyword is recognised in either case, and the blanks before and after it go with it.
  EXPECT_STREQ(db_sql_skip_where("  where  a = 1"), "a = 1");
  // With nothing after it the word is returned unchanged, whereas the keyword followed only by
  // blanks leaves no condition and gives null.
  EXPECT_STREQ(db_sql_skip_where("where"), "where");
  EXPECT_EQ(db_sql_skip_where("WHERE   "), nullptr);
  EXPECT_EQ(db_sql_skip_where(nullptr), nullptr);
  EXPECT_EQ(db_sql_is_blank(nullptr), 1);
  EXPECT_EQ(db_sql_is_blank(" \n\t"), 1);
  // A carriage return does not count as blank, unlike space, newline and tab.
  EXPECT_EQ(db_sql_is_blank(" \r"), 0);

  // The first word decides how the constraint is joined. A leading where is replaced by "and";
  // order by, group by and union follow after a single blank; other text gets "and" in front. Its
  // own leading blank is kept, which is why " x = 1" gives two blanks. Blank or null adds nothing.
  struct Case {
    const char* constraint;
    const char* expected;
  } cases[] = {
      {"WHERE x = 1", "SELECT * FROM t WHERE y = 2 and x = 1"},
      {"  where x = 1", "SELECT * FROM t WHERE y = 2 and x = 1"},
      {"order by x", "SELECT * FROM t WHERE y = 2 order by x"},
      {"GROUP BY x", "SELECT * FROM t WHERE y = 2 GROUP BY x"},
      {"union select 1", "SELECT * FROM t WHERE y = 2 union select 1"},
      {" x = 1", "SELECT * FROM t WHERE y = 2 and  x = 1"},
      {" \n", "SELECT * FROM t WHERE y = 2"},
      {nullptr, "SELECT * FROM t WHERE y = 2"},
  };
  for (const Case& c : cases) {
    char storage[64];
    DB_SQL_TEXT text;
    db_sql_text_init_fixed(&text, storage, sizeof storage);
    ASSERT_EQ(db_sql_text_append(&text, "SELECT * FROM t WHERE y = 2"), 0);
    EXPECT_EQ(DB_sql_append_constraint(&text, c.constraint), 0);
    EXPECT_STREQ(storage, c.expected);
  }
  // A constraint that does not fit a fixed buffer is refused whole.
  char small[32];
  DB_SQL_TEXT text;
  db_sql_text_init_fixed(&text, small, sizeof small);
  ASSERT_EQ(db_sql_text_append(&text, "SELECT * FROM t WHERE y = 2"), 0);
  // The buffer holds 27 characters and a null, which leaves 4 bytes free, while " and x = 12345"
  // needs 14. The next check shows that no part of it, not even the "and", was left behind.
  EXPECT_EQ(DB_sql_append_constraint(&text, "x = 12345"), DB_SQL_TEXT_TOO_LONG);
  EXPECT_STREQ(small, "SELECT * FROM t WHERE y = 2");
  DB_SQL_TEXT grown;
  db_sql_text_init_growable(&grown);
  ASSERT_EQ(db_sql_text_append(&grown, "SELECT * FROM t WHERE y = 2"), 0);
  // The growable text must take over 3000 more characters. Leading blanks alone do not make a
  // constraint blank, since a condition follows them. The caller frees the grown text.
  EXPECT_EQ(DB_sql_append_constraint(&grown, std::string(3000, ' ').append("x = 1").c_str()), 0);
  std::free(grown.text);
}

// ---- the versioned table on the database ----

// The state tree 0 - 1 - 2, 1 - 3, 0 - 4 and the edits of each state.
struct Edit {
  char what;  // 'u' update, 'd' delete, 'i' insert
  int row;
};
// Maps each state to its parent. State 0 has no entry, being the root at which lineage_of stops.
const std::map<int, int> kParent = {{1, 0}, {2, 1}, {3, 1}, {4, 0}};
// An update or delete must name a row that is present in the parent state, or versions() throws at
// its lookup. Row 6 is inserted in state 1 and updated in 2, so it has versions but no base row.
// Row 2 is deleted separately in states 1 and 4, and rows 1 and 4 are changed in both 2 and 3.
const std::map<int, std::vector<Edit>> kEdits = {
    {1, {{'u', 1}, {'d', 2}, {'i', 6}}},
    {2, {{'u', 1}, {'u', 6}, {'d', 3}, {'u', 4}, {'i', 9}}},
    {3, {{'u', 4}, {'d', 1}, {'i', 7}, {'d', 5}, {'u', 8}}},
    {4, {{'u', 5}, {'d', 2}}},
};
// Rows 6, 7 and 9 are missing because they exist only through inserts.
const std::vector<int> kBaseRows = {1, 2, 3, 4, 5, 8};

std::vector<int> lineage_of(int state) {  // from 0 to the state itself
  // Walks up from the state and then turns the list round, so state 2 gives 2, 1, 0 and then 0, 1,
  // 2.
  std::vector<int> ids{state};
  while (ids.back() != 0) ids.push_back(kParent.at(ids.back()));
  std::reverse(ids.begin(), ids.end());
  return ids;
}

std::string list(const std::vector<int>& ids) {
  std::string text;
  for (int id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

// The versions: adds (row, state) and deletes (row, version state, deleted at).
struct Versions {
  // An update appears in both sets: it ends the old version in deletes and starts a new one in
  // adds.
  std::set<std::pair<int, int>> adds;
  std::set<std::tuple<int, int, int>> deletes;
};

// Replays the edits along a lineage: row -> state of its current version.
std::map<int, int> replay(int state) {
  std::map<int, int> rows;
  for (int r : kBaseRows) rows[r] = 0;
  // Later states overwrite earlier ones. For state 2, state 1 moves row 1 to version 1, drops row
  // 2 and adds row 6. State 2 then moves rows 1, 4 and 6 to version 2, drops row 3 and adds row 9.
  // The result is 1@2, 4@2, 5@0, 6@2, 8@0 and 9@2.
  for (int s : lineage_of(state)) {
    if (!kEdits.count(s)) continue;
    for (const Edit& e : kEdits.at(s)) {
      if (e.what == 'd') rows.erase(e.row);
      else rows[e.row] = s;
    }
  }
  return rows;
}

Versions versions() {
  Versions v;
  for (const auto& [state, edits] : kEdits) {
    // Starts from what the parent state sees, because a deletes entry must name the version being
    // replaced. Updating row 1 in state 2 gives the delete (1, 1, 2) and the add (1, 2).
    std::map<int, int> before = replay(kParent.at(state));
    for (const Edit& e : edits) {
      if (e.what != 'i') {
        v.deletes.insert({e.row, before.at(e.row), state});
        before.erase(e.row);
      }
      if (e.what != 'd') {
        v.adds.insert({e.row, state});
        before[e.row] = state;
      }
    }
  }
  return v;
}

// The name carries the row and its version, such as r4@3, so reading the right row from the wrong
// state shows up as a difference.
std::string name_of(int row, int state) { return "r" + std::to_string(row) + "@" + std::to_string(state); }

using Rows = std::vector<std::tuple<int, std::string, int>>;  // row id, name, version state

class VersionedTable : public StateQuery {
 protected:
  Versions v;
  void SetUp() override {
    StateQuery::SetUp();
    // Must follow StateQuery::SetUp, which has just set the name to PROD. The deletes table is
    // addressed by database, schema and table, so the text needs the real name to run.
    g_registration_database = svrsys_test::upper(database);
    v = versions();
    // The e7 table stays empty, so turning on GVBEQUIVS must not change any result. Row 2 is
    // stored under log id 4 and must not appear in a query restricted to id 3.
    std::string text =
        "DROP SCHEMA IF EXISTS ann CASCADE; CREATE SCHEMA ann;"
        "CREATE TABLE ann.plots (row_id INTEGER NOT NULL, name VARCHAR(20), area INTEGER);"
        "CREATE TABLE ann.a7 (row_id INTEGER NOT NULL, name VARCHAR(20), area INTEGER, gvb_state_id INTEGER NOT NULL);"
        "CREATE TABLE ann.d7 (gvb_deletes_row_id INTEGER NOT NULL, gvb_state_id INTEGER NOT NULL, "
        "deleted_at INTEGER NOT NULL);"
        "CREATE TABLE ann.e7 (gvb_row_id INTEGER, gvb_state_id INTEGER, equivalence_state_id INTEGER);"
        "CREATE TABLE ann.gvb_logfile_data (logfile_data_id INTEGER, gvb_row_id INTEGER);"
        "INSERT INTO ann.gvb_logfile_data VALUES (3, 1), (3, 4), (3, 6), (4, 2);";
    for (int r : kBaseRows)
      text += "INSERT INTO ann.plots VALUES (" + std::to_string(r) + ", '" + name_of(r, 0) + "', 10);";
    for (auto [r, s] : v.adds)
      text += "INSERT INTO ann.a7 VALUES (" + std::to_string(r) + ", '" + name_of(r, s) + "', 10, " +
              std::to_string(s) + ");";
    for (auto [r, s, at] : v.deletes)
      text += "INSERT INTO ann.d7 VALUES (" + std::to_string(r) + ", " + std::to_string(s) + ", " + std::to_string(at) +
              ");";
    sql(text);
  }

  // Runs the text through the CLI as the FROM of a query.
  Rows run(const std::string& from) {
    std::string text = "SELECT ROW_ID, NAME, GVB_STATE_ID FROM " + from;
    DB_CLI_STMT w;
    db_cli_init(&w);
    Rows rows;
    int status = db_cli_prepare(&w, text.c_str());
    EXPECT_EQ(status, 0) << w.sqlstate << " " << w.message << "\n" << text;
    SQLINTEGER id = 0, state = 0;
    // Room for the 20 characters of the name column and a terminating null.
    char name[21] = {0};
    if (status == 0) status = db_cli_define_by_pos(&w, SQL_C_LONG, &id, 0, nullptr);
    if (status == 0) status = db_cli_define_by_pos(&w, SQL_C_CHAR, name, sizeof name, nullptr);
    if (status == 0) status = db_cli_define_by_pos(&w, SQL_C_LONG, &state, 0, nullptr);
    if (status == 0) status = db_cli_execute_stmt(&w, 1);
    EXPECT_EQ(status, 0) << w.message;
    while (status == 0 && (status = db_cli_fetch(&w)) == 0) {
      rows.emplace_back(id, name, state);
      // The three columns stay defined across rows, so the position is set to 3 before the next
      // fetch instead of defining them again.
      w.column_position = 3;
    }
    db_cli_free(&w);
    db_odbc_commit();
    // The generated text has no ORDER BY, so both sides of a comparison are sorted.
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  Rows as_of(int state, const std::set<int>& only = {}) {
    Rows rows;
    for (auto [r, s] : replay(state))
      if (only.empty() || only.count(r)) rows.emplace_back(r, name_of(r, s), s);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  bool in(int s, const std::vector<int>& l) { return std::find(l.begin(), l.end(), s) != l.end(); }
  // Asks about one exact version. Version 1 of row 6 is deleted in state 2, so this is true for
  // the lineage 0,1,2 and false for 0,1,3, where that version is still current.
  bool deleted_within(int r, int version, const std::vector<int>& l) {
    for (auto [dr, dv, at] : v.deletes)
      if (dr == r && dv == version && in(at, l)) return true;
    return false;
  }
  // Accepts the removal of any version of the row, and an update counts as one. With base_only,
  // just the removal of the base row (version 0) counts.
  bool any_removal_within(int r, const std::vector<int>& l, bool base_only = false) {
    for (auto [dr, dv, at] : v.deletes)
      if (dr == r && in(at, l) && (!base_only || dv == 0)) return true;
    return false;
  }
  // The version of row r added in the states given and current in lineage l.
  bool current_added_in(int r, const std::vector<int>& states, const std::vector<int>& l) {
    for (auto [ar, as] : v.adds)
      if (ar == r && in(as, states) && !deleted_within(r, as, l)) return true;
    return false;
  }

  // The differences, from the descriptions of the six types, over the replayed versions.
  Rows expected_differences(unsigned kind, int source, int differences) {
    // s0 and s1 hold the states that only one of the two lineages has. For source 2 and
    // differences 3 the lineages are 0,1,2 and 0,1,3, so s0 is {2} and s1 is {3}. That pair gives
    // exactly one row for each kind, used as the example below.
    std::vector<int> l0 = lineage_of(source), l1 = lineage_of(differences), s0, s1;
    for (int s : l0)
      if (!in(s, l1)) s0.push_back(s);
    for (int s : l1)
      if (!in(s, l0)) s1.push_back(s);
    Rows rows;
    // The result rows are current versions of the source state; the kinds only filter them.
    std::map<int, int> current = replay(source);
    auto add = [&](int r, int s) { rows.emplace_back(r, name_of(r, s), s); };
    for (auto [r, s] : current) {
      // Types 1 and 2 read the source state's current versions.
      if (kind == 4) {
        if (source != 0 && any_removal_within(r, s0, true)) continue;
        // Changed on the other side: the differences branch added a version that is still current
        // there, and an earlier version was removed. A plain insert fails the second test. For 2
        // and 3 this gives r8@0, while row 4 was already skipped because state 2 replaced its base
        // row.
        bool newer = current_added_in(r, s1, l1) && any_removal_within(r, l1);
        if (newer) add(r, s);
      } else if (kind == 5) {
        if (source != 0 && any_removal_within(r, s0, s == 0)) continue;
        bool removed = false;
        for (auto [dr, dv, at] : v.deletes) {
          if (dr != r || !in(at, s1)) continue;
          bool later = false;
          // An update writes its delete and its add in the same state, so equal ids must count as
          // later. Row 8, updated in 3, is therefore not removed, but row 5, deleted in 3, is and
          // gives r5@0. Comparing ids as numbers works because each child has a higher id than its
          // parent.
          for (auto [ar, as] : v.adds) later = later || (ar == r && in(as, s1) && as >= at);
          removed = removed || !later;
        }
        if (removed) add(r, s);
      } else if (s != 0 && in(s, s0) && kind >= 6 && kind <= 8 && any_removal_within(r, l0)) {
        // Types 3 to 5: replacing versions the source branch added.
        if (kind == 6) {
          bool base = !deleted_within(r, 0, l1) && std::count(kBaseRows.begin(), kBaseRows.end(), r) &&
                      (differences == 0 || !any_removal_within(r, s1, true));
          // The other side still has a version it did not branch away from. For 2 and 3, row 6 has
          // no base row, but its version from state 1 is current in 0,1,3, which gives r6@2. Row 4
          // fails because state 3 removed its base row.
          bool added = differences != 0 && current_added_in(r, l1, l1) && !any_removal_within(r, s1, true);
          // State 0 has no added versions, so only membership in the base table counts.
          if (differences == 0) base = std::count(kBaseRows.begin(), kBaseRows.end(), r) > 0;
          if (base || added) add(r, s);
        } else if (kind == 7) {
          // Both branches changed the row. For 2 and 3 this is row 4, updated in each, giving
          // r4@2.
          if (current_added_in(r, s1, l1) && any_removal_within(r, l1)) add(r, s);
        } else {
          bool removed = false;
          // The whole differences lineage is searched here, not just its branch. For 2 and 3, row
          // 1 was updated in state 1, which a later add answers, and deleted in 3, which nothing
          // answers, so the result is r1@2.
          for (auto [dr, dv, at] : v.deletes) {
            if (dr != r || !in(at, l1)) continue;
            bool later = false;
            for (auto [ar, as] : v.adds) later = later || (ar == r && in(as, l1) && as >= at);
            removed = removed || !later;
          }
          if (removed) add(r, s);
        }
      } else if (kind == 9 && s != 0) {
        // Type 6: rows newly inserted in the source branch, not added in the other branch.
        bool fresh = false;
        for (auto [ar, as] : v.adds) {
          if (ar != r || !in(as, s0)) continue;
          bool earlier_removal = false;
          // An add with a removal in the same or an earlier state is a replacement, not an insert.
          // For 2 and 3, row 6 was removed and added again in state 2, so only row 9 is new and
          // gives r9@2.
          for (auto [dr, dv, at] : v.deletes) earlier_removal = earlier_removal || (dr == r && in(at, l0) && as >= at);
          fresh = fresh || !earlier_removal;
        }
        bool other = false;
        for (auto [ar, as] : v.adds) other = other || (ar == r && in(as, s1));
        if (fresh && !other) add(r, s);
      }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Splits the lineages in the same way as expected_differences. An empty branch is passed as
  // null: with source 2 and differences 1 there is no differences sublineage.
  void set_differences(Query& q, int source, int differences) {
    std::vector<int> l0 = lineage_of(source), l1 = lineage_of(differences), s0, s1;
    for (int s : l0)
      if (!in(s, l1)) s0.push_back(s);
    for (int s : l1)
      if (!in(s, l0)) s1.push_back(s);
    std::string b0 = list(s0), b1 = list(s1);
    q.lineages(static_cast<unsigned>(source), list(l0), static_cast<unsigned>(differences), list(l1),
               s0.empty() ? nullptr : b0.c_str(), s1.empty() ? nullptr : b1.c_str());
  }
};

TEST_F(VersionedTable, EachStateReadsTheTableAsOfThatState) {
  for (int state : {0, 1, 2, 3, 4}) {
    // Kind 3 has no union, yet it must return the same rows as kind 2.
    for (unsigned kind : {2u, 3u}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " state " + std::to_string(state));
      Query q(kind, {"ROW_ID", "NAME", "GVB_STATE_ID"});
      q.lineages(static_cast<unsigned>(state), list(lineage_of(state)));
      EXPECT_EQ(run(q.text()), as_of(state));
    }
    // Restricted to the ids of a log file.
    Query logged(2, {"ROW_ID", "NAME", "GVB_STATE_ID"});
    logged.lineages(static_cast<unsigned>(state), list(lineage_of(state)));
    logged.restrict_to_log(3);
    // The same ids that log id 3 holds. In state 0 just rows 1 and 4 are expected, because row 6
    // does not exist yet.
    EXPECT_EQ(run(logged.text()), as_of(state, {1, 4, 6})) << state;
    // Kind 11: the current adds rows of the lineage.
    Query adds(11, {"ROW_ID", "NAME", "GVB_STATE_ID"});
    adds.lineages(static_cast<unsigned>(state), list(lineage_of(state)));
    Rows expected;
    for (const auto& row : as_of(state))
      if (std::get<2>(row) != 0) expected.push_back(row);
    EXPECT_EQ(run(adds.text()), expected) << state;
  }
  Query none(10, {"ROW_ID", "NAME", "GVB_STATE_ID"});
  none.lineages(2, "0,1,2");
  // State 2 has six current rows, so the empty result comes from the kind and not from the data.
  EXPECT_TRUE(run(none.text()).empty());
  // The lineage as a sub-select of the state-lineages table runs as well.
  sql("CREATE TABLE gvb.state_lineages (state_id INTEGER, lineage_id INTEGER);"
      "INSERT INTO gvb.state_lineages VALUES (2, 0), (2, 1), (2, 2)");
  Query sub(2, {"ROW_ID", "NAME", "GVB_STATE_ID"});
  sub.lineages(2, "SELECT l.lineage_id FROM GVB.state_lineages l WHERE l.state_id = 2");
  EXPECT_EQ(run(sub.text()), as_of(2));
}

TEST_F(VersionedTable, EachDifferenceKindOnTheStateTree) {
  // The pairs cover sibling branches both ways round, branches that share only state 0, a state
  // with its own ancestor, and state 0 on either side.
  struct Pair {
    int source, differences;
  } pairs[] = {{2, 3}, {3, 2}, {3, 4}, {4, 2}, {2, 1}, {1, 2}, {0, 3}, {2, 0}};
  int non_empty = 0;
  for (const Pair& p : pairs) {
    for (unsigned kind = 4; kind <= 9; ++kind) {
      Query q(kind, {"ROW_ID", "NAME", "GVB_STATE_ID"});
      set_differences(q, p.source, p.differences);
      bool s0 = q.record.source_sublineage != nullptr, s1 = q.record.differences_sublineage != nullptr;
      // The connection server asks for kind 10 instead in these cases.
      if ((kind >= 6 && !s0) || ((kind == 4 || kind == 5 || kind == 7 || kind == 8) && !s1)) continue;
      SCOPED_TRACE("kind " + std::to_string(kind) + " source " + std::to_string(p.source) + " differences " +
                   std::to_string(p.differences));
      Rows expected = expected_differences(kind, p.source, p.differences);
      EXPECT_EQ(run(q.text()), expected);
      non_empty += expected.empty() ? 0 : 1;
      setenv("GVBEQUIVS", "1", 1);  // no equivalences recorded: the same rows
      EXPECT_EQ(run(q.text()), expected);
      unsetenv("GVBEQUIVS");
    }
  }
  // Two empty results also compare equal, so enough cases must really return rows. The pair 2 and
  // 3 alone accounts for six.
  EXPECT_GE(non_empty, 8);
}

int no_sublineage_list(const STATE*, const STATE*, char**) { return -1; }  // lineages are sub-selects here

// The same differences with every lineage text made from the states as the catalogue makes and
// reads them: the state procedure inserts the tree, the lineage functions write L0, L1, S0 and S1.
TEST_F(VersionedTable, EachDifferenceKindOnStatesMadeByTheCatalogue) {
  // With the variable set, the lineage functions could write lists in place of the sub-selects
  // this test is meant to run.
  ASSERT_EQ(std::getenv("GVBTHRESHOLD"), nullptr);
  svrsys_test::TempHome home;
  layer_test::make_state_catalogue(instance, home);
  // A fatal assertion inside the helper returns from the helper only, so the test has to stop
  // itself.
  if (HasFatalFailure()) return;
  std::map<int, layer_test::CatalogueState> states;
  states[0].read(instance, 0);
  // Parents come before children in this order, because inserting a state needs the parent's
  // record already read into states.
  for (int id : {1, 2, 3, 4}) {
    layer_test::insert_state(instance, id, states.at(kParent.at(id)));
    // Reading the state back makes the lineage bytes come from the catalogue and not from the
    // test's own tree.
    states[id].read(instance, id);
  }
  ASSERT_EQ(db_commit(), 0);
  auto lineage = [&](int id) {
    char* text = nullptr;
    EXPECT_EQ(DB_state_lineage_string(instance, &states.at(id).record, lineage_list, nullptr, &text, 0), 0);
    std::string out = text ? text : "";
    std::free(text);
    return out;
  };
  // Writes the part of id's lineage that other does not share and tells whether there is any.
  // State 1 against its child 2 has none, and the caller then passes null.
  auto branch = [&](int id, int other, std::string* out) {
    char* text = nullptr;
    EXPECT_EQ(DB_state_sublineage_string(instance, &states.at(id).record, &states.at(other).record,
                                         no_sublineage_list, nullptr, nullptr, &text),
              0);
    *out = text ? text : "";
    std::free(text);
    return !out->empty();
  };
  struct Pair {
    int source, differences;
  } pairs[] = {{2, 3}, {3, 2}, {3, 4}, {4, 2}, {2, 1}, {1, 2}, {0, 3}, {2, 0}};
  int non_empty = 0;
  for (const Pair& p : pairs) {
    std::string l0 = lineage(p.source), l1 = lineage(p.differences), s0, s1;
    const bool has_s0 = branch(p.source, p.differences, &s0), has_s1 = branch(p.differences, p.source, &s1);
    for (unsigned kind = 4; kind <= 9; ++kind) {
      if ((kind >= 6 && !has_s0) || ((kind == 4 || kind == 5 || kind == 7 || kind == 8) && !has_s1)) continue;
      SCOPED_TRACE("kind " + std::to_string(kind) + " source " + std::to_string(p.source) + " differences " +
                   std::to_string(p.differences));
      Query q(kind, {"ROW_ID", "NAME", "GVB_STATE_ID"});
      q.lineages(static_cast<unsigned>(p.source), l0, static_cast<unsigned>(p.differences), l1,
                 has_s0 ? s0.c_str() : nullptr, has_s1 ? s1.c_str() : nullptr);
      // The expected rows still come from the test's own tree, so a wrong lineage text from the
      // catalogue shows up as wrong rows.
      Rows expected = expected_differences(kind, p.source, p.differences);
      EXPECT_EQ(run(q.text()), expected);
      non_empty += expected.empty() ? 0 : 1;
    }
  }
  EXPECT_GE(non_empty, 8);
}

}  // namespace
