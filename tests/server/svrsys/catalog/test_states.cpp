// States and lineages through the catalogue: the state scan in blocks, lineage buffers, look-ups,
// modified multiversion tables, and the changes through the state procedures with their owner
// checks and the mapping of the procedures' codes.
#include <cstdlib>
#include <utility>
#include <string>
#include <vector>

#include "server/svrsys/catalog/catalog_fixture.h"
#include "svrsys/catalog/catalog_states.h"
#include "svrsys/catalog/catalog_status.h"

// The block fetches of the library, by statement.
namespace {
// Holds one entry per SQLExtendedFetch call, in call order and for whichever statement made it.
// The list outlives a single test, so a test that counts blocks must clear it first and then pick
// out its own statement.
std::vector<std::pair<SQLHSTMT, SQLULEN>> g_fetches;
}
extern "C" SQLRETURN __real_SQLExtendedFetch(SQLHSTMT, SQLUSMALLINT, SQLLEN, SQLULEN*, SQLUSMALLINT*);
// The linker's wrap option sends calls of SQLExtendedFetch here and binds the __real_ name to the
// library's function. Both need C linkage, because the linker matches the plain symbol names.
extern "C" SQLRETURN __wrap_SQLExtendedFetch(SQLHSTMT s, SQLUSMALLINT orientation, SQLLEN offset, SQLULEN* fetched,
                                             SQLUSMALLINT* status) {
  SQLRETURN rc = __real_SQLExtendedFetch(s, orientation, offset, fetched, status);
  // The call that finds no data is recorded as 0 rows instead of reading the count, so it still
  // shows up as a fetch of its own.
  g_fetches.emplace_back(s, rc == SQL_NO_DATA ? 0 : *fetched);
  return rc;
}

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the leading count byte and the bytes it counts: {3, 0, 3, 5} gives 1 + 3 = 4 bytes. A
// null lineage gives an empty vector, which differs from the single 0x00 of a state without
// ancestors. The block stays the caller's to free.
Bytes lineage_bytes(const STATE& s) {
  if (!s.lineage) return {};
  return Bytes(s.lineage, s.lineage + 1 + s.lineage[0]);  // byte counts below 64 take one byte
}

// The helpers build lineages in the packed form the state procedure takes: a byte count, then the
// ancestor ids from the root down to the parent. Records read back through get() carry a lineage
// that the test must release with std::free, while records sent to an insert only borrow the
// test's own buffer.
class States : public catalog_test::CatalogTest {
 protected:
  // A new open state under the state whose record is given (its lineage plus its id).
  int child_of(const STATE& parent) {
    // The id stays 0, which asks the procedure to generate one.
    STATE child{};
    std::vector<unsigned char> bytes;
    // lineage of the child: the parent's ancestors then the parent
    std::vector<int> ids;
    if (parent.lineage) {
      // Skips the byte count; lineage_length counts ids, not bytes.
      const unsigned char* at = parent.lineage + 1;
      for (int i = 0; i < parent.lineage_length; ++i) ids.push_back(*at++);  // small ids: one byte each
    }
    // The parent must come last, because the procedure takes the last id of the lineage as the
    // parent.
    ids.push_back(parent.state_id);
    // The count is in bytes and equals the number of ids only while each id packs into one byte. A
    // child of state 0 sends {1, 0}.
    bytes.push_back(static_cast<unsigned char>(ids.size()));
    for (int id : ids) bytes.push_back(static_cast<unsigned char>(id));
    // The record points into the vector, so nothing may be appended after this line and the vector
    // must live until the insert returns.
    child.lineage = bytes.data();
    child.lineage_length = static_cast<int>(ids.size());
    int id = -1;
    EXPECT_EQ(DB_sp_states_def_insert(instance, &child, &id), 0) << xerr().message;
    return id;
  }
  // The caller owns the lineage of the returned record. A failed look-up is recorded but does not
  // stop the test, since the ASSERT macros cannot be used in a function that returns a value.
  STATE get(int id) {
    STATE s{};
    EXPECT_EQ(DB_state_get_by_id(instance, id, &s), 0) << id;
    return s;
  }
  // Returns the id on success and the status otherwise, so a single comparison checks both. The
  // length is the number of ids in the lineage: {2, 0, 3} goes with 2.
  int insert_with_id(int id, int parent_lineage_length, unsigned char* lineage) {
    STATE s{};
    s.state_id = id;
    s.lineage_length = parent_lineage_length;
    s.lineage = lineage;
    int out = -1;
    int status = DB_sp_states_def_insert(instance, &s, &out);
    return status == 0 ? out : status;
  }
};

TEST_F(States, AScanOf250StatesDeliversEveryRowInOrderThenEnds) {
  // State 0 is there before the test adds a row, and its lineage is a block with a zero count, not
  // a null pointer.
  STATE base = get(0);
  EXPECT_EQ(base.lineage_length, 0);
  EXPECT_EQ(lineage_bytes(base), Bytes({0x00}));
  std::free(base.lineage);
  // With state 0 this makes 250 states. Each new one gets two lineage rows, 0 and itself, yet
  // reads back with length 1 because the state itself is left out.
  sql("INSERT INTO gvb.states SELECT g, 'GVB', now(), now(), 0 FROM generate_series(1, 249) g;"
      "INSERT INTO gvb.state_lineages SELECT g, 0 FROM generate_series(1, 249) g;"
      "INSERT INTO gvb.state_lineages SELECT g, g FROM generate_series(1, 249) g;");
  STATE record{};
  // Cleared right before the open, so that the first entry afterwards belongs to the scan's own
  // statement.
  g_fetches.clear();
  int delivered = 0, status = DB_state_scan(instance, DB_SCAN_OPEN, "1 = 1 ORDER BY state_id", &record);
  SQLHSTMT scan_statement = g_fetches.at(0).first;
  // The open already delivers the first row. Ids run from 0 to 249 without gaps, so the running
  // count is also the id expected next.
  while (status == 0) {
    EXPECT_EQ(record.state_id, delivered);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&record.tag)), "StA");
    EXPECT_EQ(record.lineage_length, delivered == 0 ? 0 : 1);
    ++delivered;
    status = DB_state_scan(instance, DB_SCAN_NEXT, nullptr, &record);
  }
  EXPECT_EQ(status, DB_CATALOG_END);
  EXPECT_EQ(delivered, 250);
  std::vector<SQLULEN> blocks;
  for (const auto& [statement, rows] : g_fetches)
    if (statement == scan_statement) blocks.push_back(rows);
  // 100 + 100 + 50 = 250: the short block does not end the scan, a further empty fetch does.
  EXPECT_EQ(blocks, std::vector<SQLULEN>({100, 100, 50, 0}));  // the fourth finds no more rows
  EXPECT_EQ(record.lineage, nullptr);
  // Reaching the end closes the scan, so another step finds none open, while an explicit close
  // still answers 0.
  EXPECT_EQ(DB_state_scan(instance, DB_SCAN_NEXT, nullptr, &record), DB_CATALOG_NO_SCAN);
  EXPECT_EQ(DB_state_scan(instance, DB_SCAN_CLOSE, nullptr, &record), 0);
  // A condition matching nothing ends at once and leaves no scan open; a restart of an open
  // scan starts from the first row again.
  EXPECT_EQ(DB_state_scan(instance, DB_SCAN_OPEN, "state_id < 0", &record), DB_CATALOG_END);
  EXPECT_EQ(DB_state_scan(instance, DB_SCAN_NEXT, nullptr, &record), DB_CATALOG_NO_SCAN);
  ASSERT_EQ(DB_state_scan(instance, DB_SCAN_OPEN, "state_id > 100 ORDER BY state_id", &record), 0);
  // Steps to a second row so that the next open interrupts a scan in mid-course; 201 then shows
  // that the new condition took over.
  ASSERT_EQ(DB_state_scan(instance, DB_SCAN_NEXT, nullptr, &record), 0);
  ASSERT_EQ(DB_state_scan(instance, DB_SCAN_OPEN, "state_id > 200 ORDER BY state_id", &record), 0);
  EXPECT_EQ(record.state_id, 201);
  EXPECT_EQ(DB_state_scan(instance, DB_SCAN_CLOSE, nullptr, &record), 0);
}

TEST_F(States, LineagesArePackedAncestorsWithoutTheStateItself) {
  // One byte of ids, holding id 0: the new state sits directly under state 0.
  unsigned char root_lineage[] = {1, 0};
  ASSERT_EQ(insert_with_id(3, 1, root_lineage), 3);
  unsigned char three[] = {2, 0, 3};
  ASSERT_EQ(insert_with_id(5, 2, three), 5);
  unsigned char five[] = {3, 0, 3, 5};
  ASSERT_EQ(insert_with_id(7, 3, five), 7);  // the parent sent is the last id, 5
  EXPECT_EQ(sql("SELECT parent_state_id FROM gvb.states WHERE state_id = 7"), "5");
  STATE seven = get(7);
  EXPECT_EQ(seven.lineage_length, 3);
  EXPECT_EQ(lineage_bytes(seven), Bytes({0x03, 0x00, 0x03, 0x05}));
  EXPECT_EQ(seven.closing_time, 0u);
  EXPECT_GT(seven.creation_time, 0u);
  std::free(seven.lineage);
  // Generated ids under generated parents.
  STATE base = get(0);
  int first = child_of(base);
  STATE a = get(first);
  int second = child_of(a);
  STATE b = get(second);
  EXPECT_GT(second, first);
  EXPECT_EQ(lineage_bytes(b), Bytes({0x02, 0x00, static_cast<unsigned char>(first)}));
  for (STATE* s : {&base, &a, &b}) std::free(s->lineage);
  // Children and versions.
  int answer = -1;
  // State 3 is the parent of 5, and 7 is a leaf.
  EXPECT_EQ(DB_state_has_children(instance, 3, &answer), 0);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(DB_state_has_children(instance, 7, &answer), 0);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(DB_state_has_versions(instance, 0, &answer), 0);  // DEFAULT points at state 0
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(DB_state_has_versions(instance, 5, &answer), 0);
  EXPECT_EQ(answer, 0);
  STATE none{};
  EXPECT_EQ(DB_state_get_by_id(instance, 4242, &none), DB_STATE_NOEXIST);
  // A state without lineage rows is a DBMS failure for look-ups and scans.
  sql("INSERT INTO gvb.states VALUES (900, 'GVB', now(), NULL, 0)");
  // The state row exists, so the answer must differ from the one for an unknown id such as 4242.
  EXPECT_EQ(DB_state_get_by_id(instance, 900, &none), GVB_DBMS_ERROR);
  STATE scanned{};
  EXPECT_EQ(DB_state_scan(instance, DB_SCAN_OPEN, "state_id = 900", &scanned), GVB_DBMS_ERROR);
  EXPECT_EQ(DB_state_scan(instance, DB_SCAN_NEXT, nullptr, &scanned), DB_CATALOG_NO_SCAN);
}

TEST_F(States, ModifiedTablesSetTheirBitsOnly) {
  // A value n sets bit n - 1: 1 sets bit 0 and 33 sets bit 32. The values 0 and 500 have no place
  // in a map of 64 bits and must pass without an error, and the row of state 6 must not show up
  // for state 4.
  sql("INSERT INTO gvb.mvtables_modified VALUES (4, 1), (4, 33), (4, 0), (4, 500), (6, 2)");
  Bitmap* bits = GVS_Bitmap_Create(64, 0);
  STATE four{};
  four.state_id = 4;
  EXPECT_EQ(DB_state_get_modified_mvtables(instance, &four, bits), 0);
  EXPECT_TRUE(GVS_Bitmap_Test(bits, 0));
  EXPECT_TRUE(GVS_Bitmap_Test(bits, 32));
  EXPECT_FALSE(GVS_Bitmap_Test(bits, 1));
  // The states come from a query text here. State 6 adds bit 1 to what the map already holds.
  EXPECT_EQ(DB_state_list_get_modified_mvtables(instance, nullptr, "SELECT 6", bits), 0);
  EXPECT_TRUE(GVS_Bitmap_Test(bits, 1));
  EXPECT_TRUE(GVS_Bitmap_Test(bits, 0));  // never cleared
  GVS_Bitmap_Destroy(bits);
  EXPECT_EQ(DB_state_unflag_modified_mvtables(instance, &four), 0);
  // The call answers 0 and leaves the five rows in place, those of state 4 included.
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.mvtables_modified"), "5");
}

TEST_F(States, DeletingIsBatchedBy200AndEarlierBatchesStay) {
  // A null list is accepted when the count is 0.
  int none_deleted = DB_sp_states_def_delete(instance, nullptr, 0);
  EXPECT_EQ(none_deleted, 0);
  reopen_as_user();
  // 200 states of the user, then one of the administrator's that the user may not delete.
  sql("INSERT INTO gvb.states SELECT g, '" + user_id() + "', now(), NULL, 0 FROM generate_series(1000, 1199) g;"
      "INSERT INTO gvb.state_lineages SELECT g, g FROM generate_series(1000, 1199) g;"
      "INSERT INTO gvb.states VALUES (1200, 'GVB', now(), NULL, 0); INSERT INTO gvb.state_lineages VALUES (1200, 1200)");
  std::vector<int> ids;
  for (int id = 1000; id <= 1200; ++id) ids.push_back(id);
  // Ids 1000 to 1199 fill the first batch and go. Id 1200 is alone in the second, whose refusal
  // becomes the result, so exactly one row is left.
  EXPECT_EQ(DB_sp_states_def_delete(instance, ids.data(), 201), -25);
  EXPECT_EQ(xerr().error_code, -25);
  EXPECT_STREQ(xerr().message, "Error executing stored procedure gvb.delete_states");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id BETWEEN 1000 AND 1200"), "1");
  // The user's own 201 states go in two calls.
  sql("INSERT INTO gvb.states SELECT g, '" + user_id() + "', now(), NULL, 0 FROM generate_series(2000, 2200) g;"
      "INSERT INTO gvb.state_lineages SELECT g, g FROM generate_series(2000, 2200) g;");
  ids.clear();
  for (int id = 2000; id <= 2200; ++id) ids.push_back(id);
  EXPECT_EQ(DB_sp_states_def_delete(instance, ids.data(), 201), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id BETWEEN 2000 AND 2200"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.state_lineages WHERE state_id BETWEEN 2000 AND 2200"), "0");
  // Ten-digit ids: the batches are cut to fit the procedure's list text.
  sql("INSERT INTO gvb.states SELECT g, '" + user_id() + "', now(), NULL, 0 FROM generate_series(2000000000, 2000000200) g;"
      "INSERT INTO gvb.state_lineages SELECT g, g FROM generate_series(2000000000, 2000000200) g;");
  ids.clear();
  for (int id = 2000000000; id <= 2000000200; ++id) ids.push_back(id);
  // 200 ids of ten digits need 2000 characters before any separator, against 800 for the
  // four-digit ids above.
  EXPECT_EQ(DB_sp_states_def_delete(instance, ids.data(), 201), 0) << xerr().message << xerr().second_text;
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE state_id >= 2000000000"), "0");
}

TEST_F(States, OpenCloseTrimAndRangeChecksKeepToTheOwner) {
  reopen_as_user();
  unsigned char base[] = {1, 0};
  int mine = insert_with_id(0 /* generated */, 1, base);
  ASSERT_GT(mine, 0);
  sql("INSERT INTO gvb.states VALUES (3000, 'GVB', now(), NULL, 0); INSERT INTO gvb.state_lineages VALUES (3000, 0), "
      "(3000, 3000)");
  STATE s = get(mine);
  // The update picks its procedure by this field: non-zero closes the state, zero opens it again.
  s.closing_time = 1;  // any non-zero time closes
  EXPECT_EQ(DB_sp_states_def_update(instance, &s), 0) << xerr().message;
  std::free(s.lineage);
  // Each read hands out a new lineage, so the old one is freed before the record is overwritten.
  s = get(mine);
  EXPECT_NE(s.closing_time, 0u);
  s.closing_time = 0;
  EXPECT_EQ(DB_sp_states_def_update(instance, &s), 0);
  std::free(s.lineage);
  s = get(mine);
  EXPECT_EQ(s.closing_time, 0u);
  std::free(s.lineage);
  STATE foreign{};
  foreign.state_id = 3000;
  foreign.closing_time = 5;
  EXPECT_EQ(DB_sp_states_def_update(instance, &foreign), -25);
  EXPECT_STREQ(xerr().message, "Error executing stored procedure gvb.close_state");
  // An unknown state is told apart from one of another owner, and the DBMS code stays 0 because no
  // SQL statement failed.
  foreign.state_id = 77777;
  EXPECT_EQ(DB_sp_states_def_update(instance, &foreign), DB_STATE_NOEXIST);
  EXPECT_EQ(xerr().error_code, DB_STATE_NOEXIST);
  EXPECT_EQ(xerr().dbms_code, 0);
  // The trim calls only for the high state.
  EXPECT_EQ(DB_sp_states_def_trim_lineage(instance, 1, 0, 3000), 0);
  // With state 1 the call above answers 0 without reaching the procedure; here the first id equals
  // the high state 3000, so the owner check runs and refuses.
  EXPECT_EQ(DB_sp_states_def_trim_lineage(instance, 3000, 0, 3000), -25);
  EXPECT_EQ(DB_state_range_delete_ok(instance, mine, mine), 0) << xerr().second_text;
  EXPECT_LT(DB_state_range_delete_ok(instance, 3000, 3000), 0);
}

TEST_F(States, ProcedureCodesOutsideTheSystemsRangeAreDbmsErrors) {
  unsigned char base[] = {1, 0};
  ASSERT_EQ(insert_with_id(40, 1, base), 40);
  // The SQLCODE goes to dbms_code, while the status and error_code carry the general DBMS error.
  EXPECT_EQ(insert_with_id(40, 1, base), GVB_DBMS_ERROR);  // duplicate key: the SQLCODE -803
  EXPECT_EQ(xerr().error_code, GVB_DBMS_ERROR);
  EXPECT_EQ(xerr().dbms_code, -803);
  EXPECT_STREQ(xerr().message, "Error executing stored procedure gvb.insert_state");
  EXPECT_NE(std::string(xerr().second_text), "");
}

// Needs no instance, hence a plain test without the fixture.
TEST(StatesObsolete, PrintTheirLineAndAnswerMinusOne) {
  struct Case {
    int (*fn)();
    const char* line;
  } cases[] = {{DB_states_def_delete, "Obsolete function DB_states_def_delete() called!"},
               {DB_states_def_trim_lineage, "Obsolete function DB_states_def_trim_lineage() called!"},
               {DB_states_def_update, "Obsolete function DB_states_def_update() called!"}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.fn(), -1);
    // The whole captured text is compared, so the line must come without a newline at its end.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
