// States and versions through the client API on direct connections: the record calls' edge
// cases, the checks that answer before any request, a state tree created, merged, trimmed,
// compressed and deleted, versions created, renamed, moved and deleted between two users with their access modes, and lists whose allocation fails keeping the channel in step.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "client/admin/states_fixture.h"

namespace {

using states_test::AdminConnections;
using states_test::FailingAllocations;

// Copies the lineage into a vector and frees the API's block with the count it came with, so
// callers own nothing. An empty lineage gives an empty vector.
std::vector<int32_t> lineage_of(const GV_STATEINFO* info) {
  int32_t* ids = nullptr;
  int32_t count = 0;
  EXPECT_EQ(GV_stateinfo_get_lineage(info, &ids, &count), 0);
  std::vector<int32_t> out(ids, ids + count);
  GV_stateinfo_free_lineage(count, ids);
  return out;
}

// Wraps the state calls whose records need freeing, so that the tests can work with plain ids. The
// helpers report failures with EXPECT and carry on, because they return values.
class ClientStates : public AdminConnections {
 protected:
  // A new child of the parent through the API, closed when asked: its id.
  int32_t create(GV_CONNECTION* c, int32_t parent, bool closed = true, GV_STATEINFO** keep = nullptr) {
    // Two records are needed: fresh is the input of the create, and made receives the state the
    // server built.
    GV_STATEINFO* fresh = nullptr;
    GV_STATEINFO* made = nullptr;
    EXPECT_EQ(GV_stateinfo_create(&fresh), 0);
    EXPECT_EQ(GV_stateinfo_create(&made), 0);
    const int rc = GV_state_create(c, fresh, parent, made);
    EXPECT_EQ(rc, 0);
    int32_t id = -1;
    EXPECT_EQ(GV_stateinfo_get_id(made, &id), 0);
    // The server refuses a child under an open state, so closing by default lets the returned id
    // serve as the next parent.
    if (closed) { EXPECT_EQ(GV_state_close(c, id), 0); }
    GV_stateinfo_free(fresh);
    // With keep the caller takes over the record and must free it. It was filled by the create,
    // before the close, so it does not show a closing time set here.
    if (keep) *keep = made;
    else GV_stateinfo_free(made);
    return id;
  }
  // Gives the ids as a set, so the comparisons do not depend on the order of the server's list. A
  // null condition lists without a filter.
  std::set<int32_t> listed(GV_CONNECTION* c, const char* condition) {
    GV_STATEINFO** list = nullptr;
    int32_t count = -1;
    EXPECT_EQ(GV_state_get_info_list(c, condition, &list, &count), 0);
    std::set<int32_t> ids;
    for (int32_t i = 0; i < count; ++i) {
      int32_t id = -1;
      EXPECT_EQ(GV_stateinfo_get_id(list[i], &id), 0) << "every record of the list carries its tag";
      ids.insert(id);
    }
    GV_state_free_info_list(count, list);
    return ids;
  }
};

// Uses no fixture, so no connection is opened here and creating a record fails with -5. The
// predicate has no room for an error code and answers 0 for null.
TEST(ClientStateRecordsWithoutConnection, AnswerNotStarted) {
  GV_STATEINFO* info = nullptr;
  EXPECT_EQ(GV_stateinfo_create(&info), -5);
  GV_VERSIONINFO* version = nullptr;
  EXPECT_EQ(GV_versioninfo_create(&version), -5);
  EXPECT_EQ(GV_stateinfo_is_open(nullptr), 0);
}

TEST_F(ClientStates, TheStateRecordCallsEdgeCases) {
  // The connection is not used directly, but creating a record without one fails with -5.
  ASSERT_NE(connect_admin(), nullptr);
  EXPECT_EQ(GV_stateinfo_create(nullptr), -65);
  GV_STATEINFO* info = nullptr;
  ASSERT_EQ(GV_stateinfo_create(&info), 0);
  int32_t id = 0;
  ASSERT_EQ(GV_stateinfo_get_id(info, &id), 0);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(GV_stateinfo_is_open(info), 1) << "closing time 0";
  int32_t parent = 0;
  // The parent is taken from the lineage, which a new record does not have yet, hence an error
  // rather than an id.
  EXPECT_EQ(GV_stateinfo_get_parent(info, &parent), -172);
  EXPECT_EQ(GV_stateinfo_get_parent(info, nullptr), -65);
  EXPECT_TRUE(lineage_of(info).empty());
  GV_DATE closing{};
  // Set to a value other than 0 so that the zero checked below must have been written by the call.
  closing.tm_year = 99;
  ASSERT_EQ(GV_stateinfo_get_closing_time(info, &closing), 0);
  EXPECT_EQ(closing.tm_year, 0) << "an open state's closing time is all zero";

  // A record never filled from the server duplicates with an empty lineage.
  GV_STATEINFO* copy = nullptr;
  ASSERT_EQ(GV_stateinfo_create(&copy), 0);
  ASSERT_EQ(GV_stateinfo_duplicate(info, copy), 0);
  EXPECT_EQ(GV_stateinfo_get_parent(copy, &parent), -172);

  // A predicate answers 0 for a handle without the state tag, which a test for truth reads
  // as "not open".
  GV_VERSIONINFO* version = nullptr;
  ASSERT_EQ(GV_versioninfo_create(&version), 0);
  // A real record of the other kind, so the tag is what gives it away, not an invalid pointer.
  const auto* wrong = reinterpret_cast<const GV_STATEINFO*>(version);
  EXPECT_EQ(GV_stateinfo_is_open(wrong), 0);
  EXPECT_EQ(GV_stateinfo_is_open(nullptr), 0);
  EXPECT_EQ(GV_stateinfo_get_id(wrong, &id), -173);
  // The target of a duplicate has its tag checked as well as the source.
  EXPECT_EQ(GV_stateinfo_duplicate(info, reinterpret_cast<GV_STATEINFO*>(version)), -173);
  GV_versioninfo_free(version);
  GV_stateinfo_free(copy);
  GV_stateinfo_free(info);
  // Freeing a null handle must be harmless.
  GV_stateinfo_free(nullptr);
}

TEST_F(ClientStates, RequestChecksAnswerBeforeAnythingIsSent) {
  GV_CONNECTION* c = connect_admin();
  ASSERT_NE(c, nullptr);
  GV_STATEINFO* info = nullptr;
  ASSERT_EQ(GV_stateinfo_create(&info), 0);
  // The lambdas capture nothing, so they convert to plain function pointers. The connection and
  // the record reach them as arguments, and the record serves as input or output as the call
  // needs. The ids 3, 4, 5 and 9 are not created first, because the refusal rests on the arguments
  // alone: 4 with 4 is refused as equal, 9 to 5 as a reversed range.
  const struct {
    const char* what;
    int expected;
    int (*call)(GV_CONNECTION*, GV_STATEINFO*);
  } cases[] = {
      {"open 0", -181, [](GV_CONNECTION* c, GV_STATEINFO*) { return GV_state_open(c, 0); }},
      {"close 0", -181, [](GV_CONNECTION* c, GV_STATEINFO*) { return GV_state_close(c, 0); }},
      {"delete 0", -181, [](GV_CONNECTION* c, GV_STATEINFO*) { return GV_state_delete(c, 0); }},
      {"lock -1", -181, [](GV_CONNECTION* c, GV_STATEINFO*) { return GV_state_lock(c, -1); }},
      {"delete range 9 to 5", -181, [](GV_CONNECTION* c, GV_STATEINFO*) { return GV_state_delete_range(c, 9, 5); }},
      {"merge equal ids", -185, [](GV_CONNECTION* c, GV_STATEINFO* i) { return GV_state_merge(c, 4, 4, i); }},
      {"merge a negative id", -181, [](GV_CONNECTION* c, GV_STATEINFO* i) { return GV_state_merge(c, -4, 4, i); }},
      {"merge into no record", -173, [](GV_CONNECTION* c, GV_STATEINFO*) { return GV_state_merge(c, 3, 4, nullptr); }},
      {"trim equal ids", -185, [](GV_CONNECTION* c, GV_STATEINFO*) { return GV_state_trim_tree(c, 4, 4); }},
      {"trim to 0", -181, [](GV_CONNECTION* c, GV_STATEINFO*) { return GV_state_trim_tree(c, 4, 0); }},
      {"create under -1", -181, [](GV_CONNECTION* c, GV_STATEINFO* i) { return GV_state_create(c, i, -1, i); }},
      {"get -1", -181, [](GV_CONNECTION* c, GV_STATEINFO* i) { return GV_state_get_info(c, -1, i); }},
      {"list without outs", -65,
       [](GV_CONNECTION* c, GV_STATEINFO*) { return GV_state_get_info_list(c, nullptr, nullptr, nullptr); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.call(c, info), k.expected);
    EXPECT_EQ(recorded(c), k.expected) << "the refusal is the connection's error";
  }
  // State 0, the base state, is read.
  ASSERT_EQ(GV_state_get_info(c, 0, info), 0);
  int32_t id = -1;
  ASSERT_EQ(GV_stateinfo_get_id(info, &id), 0);
  EXPECT_EQ(id, 0);
  GV_stateinfo_free(info);
}

// The steps build on each other: the tree is a chain 0 - a - b - tip with a second branch, side,
// and each later step needs what the earlier ones left. The ids come from the server, so the
// checks compare with the returned ids and not with fixed numbers.
TEST_F(ClientStates, AStateTreeIsBuiltMergedTrimmedCompressedAndDeleted) {
  GV_CONNECTION* c = connect_admin();
  ASSERT_NE(c, nullptr);
  // A chain 0 - a - b - tip, and beside it a closed child of 0.
  const int32_t a = create(c, 0);
  const int32_t b = create(c, a);
  GV_STATEINFO* tip = nullptr;
  // The tip stays open and its record is kept, so that the open state can be examined before it is
  // closed.
  const int32_t tip_id = create(c, b, false, &tip);
  // The lineage runs from the base state down to the parent and leaves out the state's own id, so
  // its last entry is the parent b.
  EXPECT_EQ(lineage_of(tip), (std::vector<int32_t>{0, a, b}));
  int32_t parent = -1;
  ASSERT_EQ(GV_stateinfo_get_parent(tip, &parent), 0);
  EXPECT_EQ(parent, b);
  EXPECT_EQ(GV_stateinfo_is_open(tip), 1);
  char owner[32] = {};
  ASSERT_EQ(GV_stateinfo_get_owner(tip, owner), 0);
  EXPECT_STREQ(owner, "GVB");

  // A copy of a filled record has its own lineage block.
  GV_STATEINFO* copy = nullptr;
  ASSERT_EQ(GV_stateinfo_create(&copy), 0);
  ASSERT_EQ(GV_stateinfo_duplicate(tip, copy), 0);
  // The original is freed before the copy is read, so a lineage block shared by the two would show
  // up here.
  GV_stateinfo_free(tip);
  EXPECT_EQ(lineage_of(copy), (std::vector<int32_t>{0, a, b}));

  // Read back, closed: no longer open, with a closing time.
  ASSERT_EQ(GV_state_close(c, tip_id), 0);
  // Closing changes the state on the server and not the records in memory, so the state has to be
  // read again to see its closing time.
  ASSERT_EQ(GV_state_get_info(c, tip_id, copy), 0);
  EXPECT_EQ(GV_stateinfo_is_open(copy), 0);
  GV_DATE closing{};
  ASSERT_EQ(GV_stateinfo_get_closing_time(copy, &closing), 0);
  EXPECT_GE(closing.tm_year, 120);
  // Starting just below a leaves out any older states. If a is 1, the condition reads "state_id >
  // 0" and gives a, b and the tip.
  EXPECT_EQ(listed(c, ("state_id > " + std::to_string(a - 1)).c_str()), (std::set<int32_t>{a, b, tip_id}));

  // A lock and its release; a child of an open state is refused by the server.
  ASSERT_EQ(GV_state_lock(c, tip_id), 0);
  ASSERT_EQ(GV_state_free_lock(c, tip_id), 0);
  const int32_t side = create(c, 0);
  // The state was closed by the helper and is opened again only to make it an unsuitable parent.
  ASSERT_EQ(GV_state_open(c, side), 0);
  GV_STATEINFO* fresh = nullptr;
  ASSERT_EQ(GV_stateinfo_create(&fresh), 0);
  EXPECT_LT(GV_state_create(c, fresh, side, copy), 0);
  // Closed again because the merge is about to put a new state under it.
  ASSERT_EQ(GV_state_close(c, side), 0);

  // The merge of the chain's tip into the side state makes a new child of the side.
  GV_STATEINFO* merged = nullptr;
  ASSERT_EQ(GV_stateinfo_create(&merged), 0);
  ASSERT_EQ(GV_state_merge(c, side, tip_id, merged), 0);
  int32_t merged_id = -1;
  ASSERT_EQ(GV_stateinfo_get_id(merged, &merged_id), 0);
  EXPECT_GT(merged_id, side);
  // The merged state hangs under the side alone. The tip gives its changes but does not appear
  // among the ancestors.
  EXPECT_EQ(lineage_of(merged), (std::vector<int32_t>{0, side}));

  // The trim folds a - b - tip into the tip's place.
  ASSERT_EQ(GV_state_trim_tree(c, a, tip_id), 0);
  // With a = 1 and b = 2 the condition is "state_id in (1,2)". The tip is left out because it
  // keeps its id through the trim.
  EXPECT_EQ(listed(c, ("state_id in (" + std::to_string(a) + "," + std::to_string(b) + ")").c_str()).size(), 0u)
      << "the trimmed chain's states are gone";
  // The merged state is removed first, which leaves the tip and the side as the only states above
  // the base.
  ASSERT_EQ(GV_state_delete(c, merged_id), 0);
  EXPECT_EQ(listed(c, "state_id > 0"), (std::set<int32_t>{tip_id, side}));
  // No version names a state but 0: the compression folds the tree into the base state.
  ASSERT_EQ(GV_state_compress_tree(c), 0);
  EXPECT_TRUE(listed(c, "state_id > 0").empty());
  // merged serves only as an output record here. It is still owned by the test and freed below.
  EXPECT_EQ(GV_state_get_info(c, side, merged) < 0, true) << "a deleted state is not found";
  GV_stateinfo_free(merged);
  GV_stateinfo_free(fresh);
  GV_stateinfo_free(copy);
}

// The server has already sent its list when the client finds that it cannot store it. The client
// must still read the answer to its end, or the next call would take the rest of the list for its
// own answer.
TEST_F(ClientStates, AListThatCannotBeHeldIsReadAndDroppedAndTheChannelStaysInStep) {
  GV_CONNECTION* c = connect_admin();
  ASSERT_NE(c, nullptr);
  const int32_t a = create(c, 0);
  // A second state, so that the dropped list has several records to read past.
  create(c, a);
  GV_STATEINFO** list = nullptr;
  int32_t count = -1;
  {
    // The inner block limits the failure to this one call, since the calls after it need memory
    // again.
    FailingAllocations failing(0);
    EXPECT_EQ(GV_state_get_info_list(c, nullptr, &list, &count), -13);
  }
  EXPECT_EQ(list, nullptr);
  // count started at -1, so the 0 was written by the failing call.
  EXPECT_EQ(count, 0);
  // The next request reads its own answer.
  GV_STATEINFO* info = nullptr;
  ASSERT_EQ(GV_stateinfo_create(&info), 0);
  ASSERT_EQ(GV_state_get_info(c, a, info), 0);
  int32_t id = -1;
  ASSERT_EQ(GV_stateinfo_get_id(info, &id), 0);
  // Getting exactly the id asked for shows that no bytes of the dropped list were left in the
  // channel.
  EXPECT_EQ(id, a);
  GV_stateinfo_free(info);
  EXPECT_EQ(listed(c, nullptr).count(a), 1u);
}

// Adds version records owned by the fixture: each record made by its helpers is noted in a list
// and freed at teardown, so a test that stops at a failed ASSERT still releases them, and tests
// must not free them themselves.
class ClientVersions : public ClientStates {
 protected:
  // Fills the three fields that the tests vary. The record exists only on the client until
  // GV_version_create sends it.
  GV_VERSIONINFO* version(const char* name, int32_t state, int32_t access) {
    GV_VERSIONINFO* v = nullptr;
    EXPECT_EQ(GV_versioninfo_create(&v), 0);
    EXPECT_EQ(GV_versioninfo_set_name(v, name), 0);
    EXPECT_EQ(GV_versioninfo_set_state_id(v, state), 0);
    EXPECT_EQ(GV_versioninfo_set_access(v, access), 0);
    made.push_back(v);
    return v;
  }
  // Leaves the defaults in place: public access, state -1 and no name. Used for output records and
  // for the refusals that need an unset field.
  GV_VERSIONINFO* blank() {
    GV_VERSIONINFO* v = nullptr;
    EXPECT_EQ(GV_versioninfo_create(&v), 0);
    made.push_back(v);
    return v;
  }
  void TearDown() override {
    // The records go first, then the inherited teardown runs.
    for (GV_VERSIONINFO* v : made) GV_versioninfo_free(v);
    ClientStates::TearDown();
  }
  std::vector<GV_VERSIONINFO*> made;
};

TEST_F(ClientVersions, TheVersionRecordCallsEdgeCases) {
  ASSERT_NE(connect_admin(), nullptr);
  GV_VERSIONINFO* v = blank();
  int32_t value = -1;
  ASSERT_EQ(GV_versioninfo_get_access(v, &value), 0);
  EXPECT_EQ(value, GV_VERSION_ACCESS_PUBLIC) << "a new record is public";
  ASSERT_EQ(GV_versioninfo_get_state_id(v, &value), 0);
  // -1 marks a state not set yet. GV_version_create refuses it, as the test with two users shows.
  EXPECT_EQ(value, -1);

  // A stop separates owner and name elsewhere, so the plain name of a version may not contain one.
  // Null gets a code of its own, apart from the empty text.
  const struct {
    const char* name;
    int expected;
  } names[] = {{"with.stop", -66}, {"", -66}, {nullptr, -65}};
  for (const auto& k : names) EXPECT_EQ(GV_versioninfo_set_name(v, k.name), k.expected) << (k.name ? k.name : "null");
  // The longest accepted name has 62 characters, so 63 is the first length refused.
  EXPECT_EQ(GV_versioninfo_set_name(v, std::string(63, 'n').c_str()), -66);
  ASSERT_EQ(GV_versioninfo_set_name(v, std::string(62, 'n').c_str()), 0);
  EXPECT_EQ(GV_versioninfo_set_access(v, 3), -66);
  EXPECT_EQ(GV_versioninfo_set_state_id(v, -2), -181);
  EXPECT_EQ(GV_versioninfo_set_description(v, std::string(64, 'd').c_str()), -66);
  ASSERT_EQ(GV_versioninfo_set_description(v, nullptr), 0);
  // The buffer starts with "x", so the empty text below was written by the call. A null
  // description is accepted and stored as empty, unlike a null name.
  char text[128] = "x";
  ASSERT_EQ(GV_versioninfo_get_description(v, text), 0);
  EXPECT_STREQ(text, "");
  // A new record is already public, so each mode is set and read back in turn to prove that the
  // setter stores it.
  for (int32_t access : {2, 1, 0}) {
    ASSERT_EQ(GV_versioninfo_set_access(v, access), 0);
    ASSERT_EQ(GV_versioninfo_get_access(v, &value), 0);
    EXPECT_EQ(value, access);
  }

  // Parent names: owner and name, or a name alone that empties the owner.
  ASSERT_EQ(GV_versioninfo_set_parent_name(v, "joe.base"), 0);
  ASSERT_EQ(GV_versioninfo_get_parent_name(v, text), 0);
  EXPECT_STREQ(text, "joe.base");
  ASSERT_EQ(GV_versioninfo_set_parent_name(v, "base"), 0);
  ASSERT_EQ(GV_versioninfo_get_parent_name(v, text), 0);
  // Without an owner the getter gives an empty text, not "base".
  EXPECT_STREQ(text, "");
  // The parts have their own limits: an owner of 31 characters with a name of 63 is accepted, 95
  // in all with the stop, while an owner of 32 or a name of 64 is refused. The owner may not be
  // empty when there is a stop.
  const struct {
    std::string name;
    int expected;
  } parents[] = {{"", -66},
                 {std::string(97, 'p'), -66},
                 {".name", -66},
                 {std::string(32, 'o') + ".name", -66},
                 {std::string(31, 'o') + "." + std::string(63, 'n'), 0},
                 {"joe." + std::string(64, 'n'), -66},
                 {std::string(64, 'n'), -66}};
  for (const auto& k : parents) EXPECT_EQ(GV_versioninfo_set_parent_name(v, k.name.c_str()), k.expected) << k.name;
  EXPECT_EQ(GV_versioninfo_set_parent_name(v, nullptr), -65);

  GV_VERSIONINFO* copy = blank();
  ASSERT_EQ(GV_versioninfo_duplicate(v, copy), 0);
  ASSERT_EQ(GV_versioninfo_get_parent_name(copy, text), 0);
  // The copy carries the one pair accepted in the table above. Three refused names and a null came
  // after it, so a refused call leaves the earlier parent name untouched.
  EXPECT_EQ(std::string(text), std::string(31, 'o') + "." + std::string(63, 'n'));
  EXPECT_EQ(GV_versioninfo_duplicate(v, nullptr), -180);
}

// Both connections work on the same versions, so that each access mode is tried by its owner and
// by someone else. seen is refilled before each group of checks, and the calls that take it work
// on whatever version it held last.
TEST_F(ClientVersions, VersionsAreCreatedRenamedMovedAndDeletedBetweenTwoUsers) {
  GV_CONNECTION* owner = connect_user();
  GV_CONNECTION* other = connect_other();
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(other, nullptr);
  // The server puts the owner in upper case before the name. The owner may use the bare name,
  // while the other user must write this prefix.
  const std::string prefix = svrsys_test::upper(user_role()) + ".";
  GV_VERSIONINFO* result = blank();

  // A new record points to state -1: refused before any request until a state is set.
  GV_VERSIONINFO* unset = blank();
  ASSERT_EQ(GV_versioninfo_set_name(unset, "unset"), 0);
  EXPECT_EQ(GV_version_create(owner, unset, 0, result), -181);
  // This record lacks both a name and a state, yet gets -171 and not -181, so the name is checked
  // first.
  EXPECT_EQ(GV_version_create(owner, blank(), 0, result), -171) << "no name";
  EXPECT_EQ(GV_version_get_info_by_id(owner, 0, result), -298);
  EXPECT_EQ(GV_version_lock(owner, "public", 2), -66);
  EXPECT_EQ(GV_version_delete(owner, std::string(97, 'v').c_str()), -66);
  EXPECT_EQ(GV_version_rename(owner, "a", nullptr), -65);

  // A closed state that serves as the target of the other user's refused move.
  const int32_t s1 = create(owner, 0);
  ASSERT_EQ(GV_version_create(owner, version("private", 0, GV_VERSION_ACCESS_PRIVATE), 0, result), 0);
  ASSERT_EQ(GV_version_create(owner, version("protected", 0, GV_VERSION_ACCESS_PROTECTED), 0, result), 0);
  // The public version is created last because result is overwritten by each create, and the
  // checks below read its name and id.
  ASSERT_EQ(GV_version_create(owner, version("public", 0, GV_VERSION_ACCESS_PUBLIC), 0, result), 0);
  char name[128] = {};
  ASSERT_EQ(GV_versioninfo_get_name(result, name), 0);
  EXPECT_EQ(std::string(name), prefix + "public");
  int32_t id = 0;
  ASSERT_EQ(GV_versioninfo_get_id(result, &id), 0);
  GV_VERSIONINFO* by_id = blank();
  ASSERT_EQ(GV_version_get_info_by_id(owner, id, by_id), 0);
  ASSERT_EQ(GV_versioninfo_get_name(by_id, name), 0);
  EXPECT_EQ(std::string(name), prefix + "public");

  // The other user: a private version is not there, a protected one is read but not moved,
  // a public one is moved by anyone but altered and deleted by its owner only.
  GV_VERSIONINFO* seen = blank();
  EXPECT_LT(GV_version_get_info(other, (prefix + "private").c_str(), seen), 0);
  ASSERT_EQ(GV_version_get_info(other, (prefix + "protected").c_str(), seen), 0);
  EXPECT_LT(GV_version_change_state(other, seen, s1), 0);
  ASSERT_EQ(GV_version_get_info(other, (prefix + "public").c_str(), seen), 0);
  // The new state belongs to the other user, which shows that a public version can be moved to a
  // state its owner did not make.
  const int32_t others = create(other, 0);
  ASSERT_EQ(GV_version_change_state(other, seen, others), 0);
  // Changes only the record in memory. The same record is then refused for the other user and
  // accepted for the owner, so the user decides and not the content.
  ASSERT_EQ(GV_versioninfo_set_description(seen, "changed"), 0);
  EXPECT_LT(GV_version_alter(other, seen), 0);
  ASSERT_EQ(GV_version_alter(owner, seen), 0);
  EXPECT_LT(GV_version_delete(other, (prefix + "public").c_str()), 0);

  GV_VERSIONINFO** list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(GV_version_get_info_list(other, nullptr, &list, &count), 0);
  std::set<std::string> names;
  for (int32_t i = 0; i < count; ++i) {
    ASSERT_EQ(GV_versioninfo_get_name(list[i], name), 0);
    // The names are copied into the set because the list is freed before they are checked.
    names.insert(name);
  }
  GV_version_free_info_list(count, list);
  EXPECT_EQ(names.count(prefix + "private"), 0u);
  // Checks single names and not the whole set, since the server may hold versions of other users.
  EXPECT_EQ(names.count(prefix + "protected"), 1u);
  EXPECT_EQ(names.count(prefix + "public"), 1u);

  // A lock and its release (other clients see it: the listener road's test shows that).
  ASSERT_EQ(GV_version_lock(owner, "public", 1), 0);
  ASSERT_EQ(GV_version_free_lock(owner, "public"), 0);

  // Renamed, read by the new name, deleted.
  ASSERT_EQ(GV_version_rename(owner, "public", "renamed"), 0);
  ASSERT_EQ(GV_version_get_info(owner, "renamed", seen), 0);
  ASSERT_EQ(GV_versioninfo_get_state_id(seen, &id), 0);
  // The renamed version still points to the state the other user moved it to, so a rename changes
  // the name alone.
  EXPECT_EQ(id, others);
  ASSERT_EQ(GV_version_delete(owner, "renamed"), 0);
  EXPECT_LT(GV_version_get_info(owner, "renamed", seen), 0);

  {
    // Kept in a block of its own so that the read after it can allocate again.
    FailingAllocations failing(0);
    EXPECT_EQ(GV_version_get_info_list(owner, nullptr, &list, &count), -13);
  }
  // Also shows that deleting the renamed version left the protected one in place.
  ASSERT_EQ(GV_version_get_info(owner, "protected", seen), 0) << "the channel stayed in step";
}

}  // namespace
