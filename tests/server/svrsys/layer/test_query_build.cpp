// Layer query building: the worked example byte for byte, plain and versioned; where-clause
// forms; the row-id pseudo column's rules; `*` expansion; the annotation item; alias rewriting
// with two tables of one name; the by clause; the log-file checks. Every built text is prepared.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/svrsys/layer/query_fixture.h"
#include "system/gvb_status.h"

namespace {

using query_test::Query;

// Shared between the tests and the hook below. While it is empty, the registration reports no row
// id column. SetUp clears it so that one test's value cannot reach the next.
std::string g_rowid_column;
// Answers only for names that layer_tables() holds, compared in upper case, and gives -220 for the
// others. A test that adds a layer table must therefore insert its upper-case name there before it
// builds.
int32_t registration_with_rowid(void*, const char* name, REGISTRATION* out) {
  std::string key = svrsys_test::upper(name);
  if (!layer_test::layer_tables().count(key)) return -220;
  *out = REGISTRATION{};
  out->object_flags = 4;
  std::snprintf(out->rowid_column, sizeof out->rowid_column, "%s", g_rowid_column.c_str());
  return 0;
}
std::string g_database;
// Ignores the id it is asked for: each registration gets owner GVB and the database name in
// g_database, which must be set before a build calls this.
int32_t registration_by_id(void*, int32_t, REGISTRATION* out) {
  *out = REGISTRATION{};
  std::strcpy(out->owner, "GVB");
  std::snprintf(out->database_name, sizeof out->database_name, "%s", g_database.c_str());
  return 0;
}

class QueryBuild : public query_test::QueryTest {
 protected:
  // The by-name hook is written through instance, so it has to come after the base set-up. A
  // derived fixture that needs the by-id hook sets it in config before calling this.
  void SetUp() override {
    g_rowid_column.clear();
    query_test::QueryTest::SetUp();
    instance->config.registration_by_name_fn = registration_with_rowid;
  }
  // Closes the stream before building, so a test can build several queries in a row on one stream.
  // With state null the query is plain, and with log null no log file is joined. The status is
  // returned unchecked, because many tests expect a failure.
  int build(Query& q, const DB_STATE_QUERY* state = nullptr, const LOGFILE* log = nullptr) {
    DB_stream_close(stream, 0, 0);
    return DB_stream_init_query_layer(stream, &q.info, state, log, nullptr);
  }
};

TEST_F(QueryBuild, WorkedExampleByteForByte) {
  Query q({"NAME", "SHAPE"}, {"CITIES"}, "POP > 1000");
  ASSERT_EQ(build(q), 0) << stream->xerr.message;
  // The shape column is read through Points and aliased back to its own name, the table gains its
  // database and owner, and the clause is put in parentheses.
  EXPECT_EQ(text(), "select  NAME,  SHAPE..Points SHAPE  from  " + dbname + ".GVB.CITIES  where (POP > 1000)");
  EXPECT_EQ(stream->query->layer_query, 1);
  EXPECT_EQ(stream->query->shape_selected, 1);
  EXPECT_EQ(stream->layer->layer_id, 1);
  ASSERT_EQ(stream->query->table_count, 1);
  // The query keeps the caller's own table name and clause, not the qualified and parenthesised
  // forms that went into the text.
  EXPECT_STREQ(stream->query->tables[0], "CITIES");
  EXPECT_STREQ(stream->query->where_clause, "POP > 1000");
}

TEST_F(QueryBuild, WhereClauseForms) {
  // Leading blanks and a leading "where" in either case are dropped before the clause is wrapped,
  // so the first three forms give the same text. A clause of blanks alone gives no where text at
  // all.
  struct Case {
    const char* clause;
    const char* where_text;
  } cases[] = {{"pop = 1", " where (pop = 1)"},
               {"  WHERE pop = 1", " where (pop = 1)"},
               {"where pop = 1", " where (pop = 1)"},
               {"   ", ""},
               {"\t where\tx", nullptr}};
  for (const Case& c : cases) {
    if (!c.where_text) continue;
    Query q({"NAME"}, {"CITIES"}, c.clause);
    ASSERT_EQ(build(q), 0) << c.clause;
    EXPECT_STREQ(stream->query->where_text, c.where_text) << c.clause;
  }
}

TEST_F(QueryBuild, RowIdPseudoColumn) {
  // The column has to exist in the table, since the statement built from the registration names it
  // and is prepared.
  sql("ALTER TABLE gvb.cities ADD COLUMN objectid INTEGER");
  g_rowid_column = "OBJECTID";
  Query registered({"NAME", "GV_ROW_ID"}, {"CITIES"});
  ASSERT_EQ(build(registered), 0) << stream->xerr.message;
  // The pseudo column is replaced by the registered column, qualified by owner and table, and
  // aliased back to the requested name. Its index counts from 0, so the second item is 1.
  EXPECT_EQ(std::string(stream->query->select_text), "select  NAME,  GVB.CITIES.OBJECTID GV_ROW_ID  ");
  EXPECT_EQ(stream->query->row_id_column_index, 1);

  // Without a registered row id column the pseudo column stands for itself, and the caller's
  // lower-case spelling survives in both the column and its alias.
  g_rowid_column.clear();
  Query unregistered({"gv_row_id", "NAME"}, {"CITIES"});
  ASSERT_EQ(build(unregistered), 0) << stream->xerr.message;
  EXPECT_EQ(std::string(stream->query->select_text), "select  GVB.CITIES.gv_row_id gv_row_id,  NAME  ");

  // RIVERS is not among the query's tables, so its row id cannot be selected. The build before
  // this one succeeded, so the checks below also show that its text and layer mark are gone.
  Query outside({"NAME", "SHAPE", "GVB.RIVERS.GV_ROW_ID"}, {"CITIES"});
  EXPECT_EQ(build(outside), -144);
  EXPECT_EQ(stream->query->select_text, nullptr) << "a failed build keeps no text";
  EXPECT_EQ(stream->query->layer_query, 0);

  Query table_only({"NOTES.GV_ROW_ID"}, {"NOTES"});
  EXPECT_EQ(build(table_only), -144) << "a table without an owner and no layer";

  Query two_layers({"GV_ROW_ID", "SHAPE"}, {"CITIES", "RIVERS"});
  EXPECT_EQ(build(two_layers), -133) << "two layers among the tables are refused before the select list";
}

TEST_F(QueryBuild, StarExpandsTheLayerTable) {
  // A lone star is expanded only for the layer's table, whose shape needs the Points form; the
  // other table keeps a star of its own. GV_ROW_ID is left out of the expansion.
  Query q({"*"}, {"CITIES", "NOTES"}, "CITIES.GV_ROW_ID = NOTES.ID");
  ASSERT_EQ(build(q), 0) << stream->xerr.message;
  EXPECT_EQ(std::string(stream->query->select_text),
            "select  GVB.CITIES.NAME,  GVB.CITIES.POP,  GVB.CITIES.SHAPE..Points SHAPE,  NOTES.*  ");
  EXPECT_EQ(stream->query->shape_selected, 1);

  // With a qualified star the ordinary columns keep the caller's qualifier, while the shape is
  // written with owner and table.
  Query qualified({"CITIES.*"}, {"CITIES"});
  ASSERT_EQ(build(qualified), 0) << stream->xerr.message;
  EXPECT_EQ(std::string(stream->query->select_text),
            "select  CITIES.NAME,  CITIES.POP,  GVB.CITIES.SHAPE..Points SHAPE  ");

  // A star that shares the list with other items is passed through unexpanded.
  Query among({"*", "NAME"}, {"CITIES"});
  ASSERT_EQ(build(among), 0) << stream->xerr.message;
  EXPECT_EQ(std::string(stream->query->select_text), "select  *,  NAME  ");
}

TEST_F(QueryBuild, AnnotationIsAppendedAfterTheShape) {
  sql("CREATE TABLE gvb.labels (name VARCHAR(20), shape db2gse.st_point, gv_row_id INTEGER)");
  add_layer(3, "GVB", "LABELS", "SHAPE", 2 | 0x200000);
  layer_test::layer_tables().insert("GVB.LABELS");
  Query q({"NAME", "SHAPE"}, {"LABELS"});
  ASSERT_EQ(build(q), 0) << stream->xerr.message;
  EXPECT_EQ(std::string(stream->query->select_text), "select  NAME,  SHAPE..Points SHAPE,  SHAPE..Anno_Text ");
  EXPECT_EQ(stream->query->annotation_appended, 1);

  // The layer is the same, but the shape is not selected, so no annotation item follows.
  Query no_shape({"NAME"}, {"LABELS"});
  ASSERT_EQ(build(no_shape), 0);
  EXPECT_EQ(stream->query->annotation_appended, 0);
}

TEST_F(QueryBuild, ByClauseReachesTheStatementWhole) {
  // "order by name" is 13 characters, so 224 blanks bring the clause to exactly 237, the longest
  // that is accepted. One more blank below makes it 238, which is refused. The blanks must reach
  // the statement untrimmed.
  std::string by = "order by name" + std::string(237 - 13, ' ');
  Query q({"NAME"}, {"CITIES"}, "", by);
  ASSERT_EQ(build(q), 0);
  EXPECT_EQ(text().substr(text().size() - 237), by);
  Query longer({"NAME"}, {"CITIES"}, "", by + " ");
  EXPECT_EQ(build(longer), GVB_INVALID_PARAM_VALUE);
}

TEST_F(QueryBuild, LogFileChecks) {
  LOGFILE log{};
  std::strcpy(log.logfile_name, "GVB.XX00000001_1");
  std::strcpy(log.target_table, "GVB.RIVERS");
  Query q({"NAME"}, {"CITIES"});
  EXPECT_EQ(build(q, nullptr, &log), -24) << "the log file's table is not among the query's tables";
  EXPECT_EQ(stream->query->select_text, nullptr);

  // Needed only from here on: the failed build above stops before any text names this table.
  sql("CREATE TABLE gvb.gvb_logfile_data (logfile_data_id INTEGER, gvb_row_id INTEGER)");
  std::strcpy(log.target_table, "GVB.CITIES");
  log.logfile_data_id = 5;
  Query with_log({"NAME", "SHAPE"}, {"CITIES"});
  ASSERT_EQ(build(with_log, nullptr, &log), 0) << stream->xerr.message;
  // The log file becomes a sub-select LF_ placed before the layer's table and joined on the row
  // id. DISTINCT keeps a row id logged twice from doubling its row.
  EXPECT_EQ(text(), "select  NAME,  SHAPE..Points SHAPE  from  (SELECT DISTINCT gvb_row_id FROM " + dbname +
                        ".GVB.gvb_logfile_data WHERE " + dbname +
                        ".GVB.gvb_logfile_data.logfile_data_id = 5) LF_,  " + dbname +
                        ".GVB.CITIES  where  (LF_.gvb_row_id = GVB.CITIES.GV_ROW_ID)");
  // The target table still names CITIES, so the refusal comes from the registration id 2 set here
  // and not from the name.
  log.flags = 4;
  log.target_registration_id = 2;
  EXPECT_EQ(build(with_log, nullptr, &log), -133) << "the log file belongs to another layer";
}

TEST_F(QueryBuild, AliasRewritingQualifiedFirstAndSharedBareNamesDropped) {
  DB_STATE_QUERY_TABLE entries[2]{};
  std::strcpy(entries[0].table_name, "A.ROADS");
  entries[0].registration_id = 1;
  std::strcpy(entries[0].alias, "V__1");
  std::strcpy(entries[1].table_name, "B.ROADS");
  entries[1].registration_id = 2;
  std::strcpy(entries[1].alias, "V__2");
  DB_STATE_QUERY record{};
  record.kind = 2;
  record.tables = entries;
  record.table_count = 2;
  const std::string& db = dbname;
  // The clause is on the heap because the rewrite takes its address and may put another string in
  // its place; the test frees whatever is there afterwards.
  char* clause = strdup(("GEO.A.ROADS.X = 1 AND ROADS.Y = 2 AND " + db + ".a.roads.z = 3 AND " + db + ".B.ROADS.W").c_str());
  ASSERT_EQ(db_query_rewrite_aliases(nullptr, &record, "U", &clause), 0);
  // GEO is not the current database, so the first name stays. Bare ROADS fits both entries and
  // stays too. The names with the current database and an owner match one entry each, in any case.
  EXPECT_STREQ(clause, "GEO.A.ROADS.X = 1 AND ROADS.Y = 2 AND V__1.z = 3 AND V__2.W");
  std::free(clause);

  // Only A.ROADS is left in the record, so bare ROADS now has one meaning and is rewritten, while
  // S.ROADS has another owner and stays.
  record.table_count = 1;
  clause = strdup("ROADS.X = 1 AND S.ROADS.Y = 2 AND roads.z=ROADS.W");
  ASSERT_EQ(db_query_rewrite_aliases(nullptr, &record, "U", &clause), 0);
  EXPECT_STREQ(clause, "V__1.X = 1 AND S.ROADS.Y = 2 AND V__1.z=V__1.W");
  std::free(clause);

  // The owner-qualified form names the versioned table too (not when a database part precedes it).
  clause = strdup("A.ROADS.X = 1 AND a.roads.y = 2 AND GEO.A.ROADS.Z = 3");
  ASSERT_EQ(db_query_rewrite_aliases(nullptr, &record, "U", &clause), 0);
  EXPECT_STREQ(clause, "V__1.X = 1 AND V__1.y = 2 AND GEO.A.ROADS.Z = 3");
  std::free(clause);
}

// The versioned table: CITIES registered as multiversioned (registration 7), its adds and
// deletes tables, and the stream bound to state 0.
class VersionedQuery : public QueryBuild {
 protected:
  // The entry points into these strings and into name_pointers, so neither may be resized after
  // SetUp.
  std::vector<std::string> names{"NAME", "POP", "SHAPE", "GV_ROW_ID"};
  std::vector<char*> name_pointers;
  DB_STATE_QUERY_TABLE entry{};
  DB_STATE_QUERY record{};
  std::string lineage = "0";
  void SetUp() override {
    config.registration_by_id_fn = registration_by_id;
    QueryBuild::SetUp();
    g_database = dbname;
    // The 7 in a7 and d7 is the registration id set in the entry below; the three must agree.
    sql("CREATE TABLE gvb.a7 (name VARCHAR(20), pop INTEGER, shape db2gse.st_point, gv_row_id INTEGER, "
        "gvb_state_id INTEGER); CREATE TABLE gvb.d7 (gvb_deletes_row_id INTEGER, gvb_state_id INTEGER, "
        "deleted_at INTEGER)");
    for (auto& n : names) name_pointers.push_back(n.data());
    std::strcpy(entry.table_name, "CITIES");
    entry.registration_id = 7;
    std::strcpy(entry.rowid_column, "GV_ROW_ID");
    entry.column_names = name_pointers.data();
    entry.column_count = static_cast<int16_t>(names.size());
    std::strcpy(entry.alias, "V__7");
    record.kind = 2;
    record.source_lineage = lineage.data();
    record.tables = &entry;
    record.table_count = 1;
  }
  // Produces the expected sub-select with the library's own generator, so the worked example
  // checks how it is placed in the statement, not its wording. A null result becomes an empty
  // string.
  std::string sub_select() {
    char* out = nullptr;
    EXPECT_EQ(db_sql_generate_state_query(instance, &record, "CITIES", "GVB", 0, 0, &out, nullptr, nullptr), 0);
    std::string s = out ? out : "";
    std::free(out);
    return s;
  }
};

TEST_F(VersionedQuery, WorkedExampleByteForByte) {
  Query q({"NAME", "SHAPE"}, {"CITIES"}, "POP > 1000");
  ASSERT_EQ(build(q, &record), 0) << stream->xerr.message;
  EXPECT_EQ(text(), "select  NAME,  V__7.SHAPE..Points SHAPE  from " + sub_select() + "  where (POP > 1000)");
}

TEST_F(VersionedQuery, EveryFormPrepares) {
  const std::vector<std::vector<std::string>> column_lists = {
      {"*"}, {"CITIES.*"}, {"GV_ROW_ID", "NAME"}, {"CITIES.NAME", "SHAPE"}, {"GVB.CITIES.POP"}};
  for (const auto& columns : column_lists) {
    Query q(columns, {"CITIES"}, "CITIES.POP >= 0");
    EXPECT_EQ(build(q, &record), 0) << columns[0] << ": " << text() << " " << stream->xerr.message;
    // The table's name in the clause gives way to the alias, because the from list now holds a
    // sub-select and CITIES is no longer visible outside it.
    EXPECT_EQ(std::string(stream->query->where_text), " where (V__7.POP >= 0)");
    Query plain(columns, {"CITIES"}, "CITIES.POP >= 0");
    EXPECT_EQ(build(plain), 0) << columns[0] << ": " << stream->xerr.message;
  }
  Query star({"*"}, {"CITIES"});
  ASSERT_EQ(build(star, &record), 0);
  // GV_ROW_ID is among the entry's column names, yet the star leaves it out here as well.
  EXPECT_EQ(std::string(stream->query->select_text), "select  V__7.NAME,  V__7.POP,  V__7.SHAPE..Points SHAPE  ");
}

}  // namespace
