// The definition calls (metadata, spatial references, locators) against a scripted server:
// argument checks that send nothing, the records' limits and tags, the list blocks, and answers
// whose counts or texts do not fit what the client asked for.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/core/scripted_listener.h"
#include "system/gvb_query_records.h"
#include <gvb81.h>

namespace {

using client_test::ScriptedListener;

// A connection on a scripted server; the script ends when the client shuts down, so a script
// that expects the shutdown next shows that nothing else was sent.
class DefsCalls : public ::testing::Test {
 protected:
  // ASSERT leaves only the function it stands in, so a failed connect ends start but not the test
  // that called it. That is why each test that calls start asks HasFatalFailure before it uses c.
  void start(ScriptedListener::Script serve) {
    // The script is captured by value because it goes on answering requests after start has
    // returned and its argument is gone.
    listener = std::make_unique<ScriptedListener>([serve](ScriptedListener& l) {
      ASSERT_TRUE(l.serve_on_socket());
      serve(l);
    });
    GV_ERROR error;
    ASSERT_EQ(GV_connection_create("127.0.0.1", listener->instance().c_str(), "db", "joe", "pw", &error, &c), 0)
        << error.error_text;
  }
  // Waits for the next code and wants it to be the shutdown, which comes when TearDown frees the
  // connection. A call that should have been refused in the client but sent a request would show
  // up here as another code.
  static void nothing_but_shutdown(ScriptedListener& l) { EXPECT_EQ(l.next_command(), CH_CMD_Shutdown); }
  // The error call asks the server first: it has none, so the client's own record answers.
  static void error_call_then_shutdown(ScriptedListener& l) {
    EXPECT_EQ(l.next_command(), CH_CMD_GetConnectionError);
    l.answer(0);
    nothing_but_shutdown(l);
  }
  // The connection goes before the listener, because its shutdown is the code the script's last
  // next_command waits for. c is still null when start failed, hence the check.
  void TearDown() override {
    if (c) GV_connection_free(c);
    listener.reset();
  }
  // The record starts zeroed and its tag is not filled in, so the tag that the getters demand of a
  // received record does not come from here. For the property "a" the value is "value of a".
  static METADATA metadata_row(int32_t id, const char* property) {
    METADATA m{};
    m.record_id = id;
    std::snprintf(m.object_name, sizeof m.object_name, "PARCELS");
    std::snprintf(m.object_owner, sizeof m.object_owner, "GVB");
    m.object_type = 1;
    std::snprintf(m.property, sizeof m.property, "%s", property);
    std::snprintf(m.prop_value, sizeof m.prop_value, "value of %s", property);
    return m;
  }
  std::unique_ptr<ScriptedListener> listener;
  GV_CONNECTION* c = nullptr;
};

// The one request this test allows is the error call at its end, so the script is
// error_call_then_shutdown and not nothing_but_shutdown. A refused call that reached the server
// would arrive in place of the error call and fail the script.
TEST_F(DefsCalls, RefusedArgumentsGetTheirCodesWithoutARequest) {
  start(error_call_then_shutdown);
  if (HasFatalFailure()) return;
  GV_METADATAINFO* m = nullptr;
  ASSERT_EQ(GV_metadatainfo_create(&m), 0);
  GV_METADATAINFO* records[2] = {m, m};
  GV_LOCATORINFO* l = nullptr;
  ASSERT_EQ(GV_locatorinfo_create(&l), 0);
  GV_METADATAINFO** list = nullptr;
  int32_t count = 0;
  const int32_t ids[1] = {1};
  // A record on the stack with the tag DtM plays the freed record. Reading one that was really
  // freed would be undefined behaviour, and this way the check for -264 can be tried without it.
  METADATA freed{};
  std::memcpy(&freed.tag, "DtM", 4);
  const std::string long_table(226, 'T'), long_locator(65, 'L');
  // The calls run while the array is being built, in the order written. The order matters for the
  // end of the test: the null locator comes last, so its -270 is what the connection's error
  // record must hold. A case added after it changes that expected code.
  const struct {
    const char* what;
    int got, want;
  } cases[] = {
      {"table of three blanks", GV_table_metadata_add(c, "   ", 2, records), -37},
      {"empty table", GV_table_metadata_alter(c, "", 2, records), -37},
      {"table of 226 characters", GV_table_metadata_get_info_list(c, long_table.c_str(), &list, &count), -37},
      {"null table", GV_table_metadata_delete(c, nullptr, 1, ids), -65},
      {"count 0", GV_table_metadata_add(c, "PARCELS", 0, records), -66},
      {"null array with count 2", GV_table_metadata_add(c, "PARCELS", 2, nullptr), -65},
      {"a freed record in the array", GV_table_metadata_add(c, "PARCELS", 1, std::vector<GV_METADATAINFO*>{&freed}.data()), -264},
      {"delete count -1", GV_table_metadata_delete(c, "PARCELS", -1, ids), -66},
      {"null condition", GV_table_metadata_delete_where(c, "PARCELS", nullptr), -65},
      {"null list out", GV_metadata_get_info_list(c, "", nullptr, &count), -65},
      {"id 0", GV_metadata_get_info_by_id(c, 0, m), -263},
      {"freed record by id", GV_metadata_get_info_by_id(c, 5, &freed), -264},
      {"null spatial reference", GV_spatialref_create(c, nullptr), -257},
      {"locator name of 65 characters", GV_locator_get_info(c, long_locator.c_str(), l), -275},
      {"blank locator name", GV_locator_delete(c, "  "), -275},
      {"null locator name", GV_locator_get_info(c, nullptr, l), -65},
      {"locator without name", GV_locator_create(c, l), -274},
      {"null locator", GV_locator_alter(c, nullptr), -270},
  };
  for (const auto& t : cases) EXPECT_EQ(t.got, t.want) << t.what;
  GV_ERROR error;
  ASSERT_EQ(GV_connection_get_ext_error(c, &error), 0);
  EXPECT_EQ(error.error_code, -270) << "the last refusal is the connection's error";
  // The refused list call was given &list, and the pointer must still be null so that a caller has
  // nothing to free after a refusal.
  EXPECT_EQ(list, nullptr);
  GV_metadatainfo_free(m);
  GV_locatorinfo_free(l);
}

// The setters and getters take no connection. One is opened all the same so that the script can
// show that working on records sends nothing.
TEST_F(DefsCalls, MetadataRecordsKeepTheirLimitsAndTags) {
  start(nothing_but_shutdown);
  if (HasFatalFailure()) return;
  GV_METADATAINFO* m = nullptr;
  ASSERT_EQ(GV_metadatainfo_create(&m), 0);
  // One row for each text field: its setter, its getter and the longest text it takes. The value
  // field, for example, must accept 254 characters and refuse 255 with -66.
  const struct {
    int (*set)(GV_METADATAINFO*, const char*);
    int (*get)(const GV_METADATAINFO*, char*);
    size_t longest;
  } fields[] = {{GV_metadatainfo_set_object_name, GV_metadatainfo_get_object_name, 159},
                {GV_metadatainfo_set_classname, GV_metadatainfo_get_classname, 31},
                {GV_metadatainfo_set_property, GV_metadatainfo_get_property, 31},
                {GV_metadatainfo_set_value, GV_metadatainfo_get_value, 254},
                {GV_metadatainfo_set_description, GV_metadatainfo_get_description, 63}};
  for (const auto& f : fields) {
    SCOPED_TRACE(f.longest);
    const std::string fits(f.longest, 'v'), too_long(f.longest + 1, 'w');
    ASSERT_EQ(f.set(m, fits.c_str()), 0);
    EXPECT_EQ(f.set(m, too_long.c_str()), -66);
    // 300 bytes hold the longest text of the table, 254 characters, with its terminator.
    char out[300] = {};
    ASSERT_EQ(f.get(m, out), 0);
    EXPECT_EQ(out, fits) << "a refused text leaves the field as it was";
    EXPECT_EQ(f.set(m, nullptr), -65);
  }
  // The object type is checked against a set of values and has a code of its own: 2 gives -265,
  // while 1 is accepted.
  EXPECT_EQ(GV_metadatainfo_set_object_type(m, 2), -265);
  EXPECT_EQ(GV_metadatainfo_set_object_type(m, 1), 0);
  GV_METADATAINFO* copy = nullptr;
  ASSERT_EQ(GV_metadatainfo_create(&copy), 0);
  ASSERT_EQ(GV_metadatainfo_duplicate(m, copy), 0);
  char value[300] = {};
  ASSERT_EQ(GV_metadatainfo_get_value(copy, value), 0);
  // 254 is the length of the last value that was accepted in the loop above. The refused text of
  // 255 and the null after it left no trace in the record or in its duplicate.
  EXPECT_EQ(std::strlen(value), 254u);
  METADATA freed{};
  std::memcpy(&freed.tag, "DtM", 4);
  int32_t type = 0;
  // Both a getter and the source of a duplicate are checked for the tag and answer -264. A null
  // output pointer on a good record is the other kind of refusal, -65.
  EXPECT_EQ(GV_metadatainfo_get_object_type(&freed, &type), -264);
  EXPECT_EQ(GV_metadatainfo_duplicate(&freed, copy), -264);
  EXPECT_EQ(GV_metadatainfo_get_id(m, nullptr), -65);
  GV_metadatainfo_free(copy);
  GV_metadatainfo_free(m);
}

TEST_F(DefsCalls, AListOfThreeRecordsIsOneBlockWithFourPointerSlots) {
  start([](ScriptedListener& l) {
    // The script takes the request apart in the order it was written, the code and then the table
    // name, before it answers. The answer is the status 0, the count 3 and the list; the flush
    // sends it, and without it the client would go on waiting.
    ASSERT_EQ(l.next_command(), CH_CMD_TableMetadataGetList);
    char table[300] = {};
    ASSERT_EQ(CH_read_string(l.channel, table, sizeof table), 0);
    EXPECT_STREQ(table, "PARCELS");
    const METADATA rows[3] = {metadata_row(1, "a"), metadata_row(2, "b"), metadata_row(3, "c")};
    CH_write_long(l.channel, 0);
    CH_write_long(l.channel, 3);
    CH_write_metadata_list(l.channel, rows, 3);
    CH_flush(l.channel);
    nothing_but_shutdown(l);
  });
  if (HasFatalFailure()) return;
  GV_METADATAINFO** list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(GV_table_metadata_get_info_list(c, "PARCELS", &list, &count), 0);
  ASSERT_EQ(count, 3);
  // The block begins with count + 1 pointers and the records follow without gaps. With pointers of
  // 8 bytes, record 0 stands 32 bytes after list, and record 2 stands two record sizes further on.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(reinterpret_cast<char*>(list[i]), reinterpret_cast<char*>(list + 4) + i * sizeof(METADATA));
  char property[40] = {};
  ASSERT_EQ(GV_metadatainfo_get_property(list[2], property), 0) << "every record carries the tag";
  EXPECT_STREQ(property, "c");
  GV_table_metadata_free_info_list(count, list);
}

// A server's list answer whose own count is not the count it announced: the call is -10 and
// hands out nothing.
TEST_F(DefsCalls, AListThatDoesNotFitWhatWasAnnouncedIsRefused) {
  // Two rounds: first 2 records are announced and 3 sent, then 3 announced and 2 sent. The second
  // request must still arrive as a proper code, so the refusal of the first answer has to leave
  // the channel in step.
  start([](ScriptedListener& l) {
    const METADATA rows[3] = {metadata_row(1, "a"), metadata_row(2, "b"), metadata_row(3, "c")};
    for (const auto& [announced, sent] : {std::pair{2, 3}, std::pair{3, 2}}) {
      ASSERT_EQ(l.next_command(), CH_CMD_MetadataGetList);
      // The condition is read only to take it off the channel. The reader allocates the text, so
      // the script frees it.
      char* where = nullptr;
      CH_read_dynamic_string(l.channel, &where);
      std::free(where);
      CH_write_long(l.channel, 0);
      CH_write_long(l.channel, announced);
      CH_write_metadata_list(l.channel, rows, sent);
      CH_flush(l.channel);
    }
    nothing_but_shutdown(l);
  });
  if (HasFatalFailure()) return;
  for (int round = 0; round < 2; ++round) {
    GV_METADATAINFO** list = nullptr;
    // count starts at 5 so that the 0 checked below can only come from the call itself.
    int32_t count = 5;
    EXPECT_EQ(GV_metadata_get_info_list(c, "", &list, &count), -10) << round;
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
  }
}

TEST_F(DefsCalls, LocatorPropertiesAreCheckedBeforeTheOldOnesGo) {
  start(nothing_but_shutdown);
  if (HasFatalFailure()) return;
  GV_LOCATORINFO* l = nullptr;
  ASSERT_EQ(GV_locatorinfo_create(&l), 0);
  char* names[2] = {const_cast<char*>("ZONE"), const_cast<char*>("CITY")};
  // The second value is null on purpose: a missing value is allowed and comes back as an empty
  // text, whereas a missing name is refused below.
  char* values[2] = {const_cast<char*>("abc"), nullptr};
  ASSERT_EQ(GV_locatorinfo_set_property_values(l, 2, names, values), 0);

  // The arrays below hold pointers into these two strings, so the strings have to live until the
  // calls are done.
  const std::string name33(33, 'n'), value256(256, 'v');
  char* bad_name[2] = {const_cast<char*>("ZONE"), const_cast<char*>(name33.c_str())};
  char* bad_value[2] = {const_cast<char*>(value256.c_str()), nullptr};
  char* missing_name[2] = {const_cast<char*>("ZONE"), nullptr};
  char* empty_name[1] = {const_cast<char*>("")};
  // The five calls run one after the other on the record that already holds ZONE and CITY. In
  // bad_name and missing_name the first entry is good and the second is not, so a setter that
  // replaced the old properties as it went would be caught half way.
  const struct {
    const char* what;
    int got, want;
  } refused[] = {{"a name of 33 characters", GV_locatorinfo_set_property_values(l, 2, bad_name, values), -66},
                 {"a value of 256 characters", GV_locatorinfo_set_property_values(l, 2, names, bad_value), -66},
                 {"a missing name", GV_locatorinfo_set_property_values(l, 2, missing_name, values), -65},
                 {"an empty name", GV_locatorinfo_set_property_values(l, 1, empty_name, values), -66},
                 {"a negative count", GV_locatorinfo_set_property_values(l, -1, names, values), -66}};
  for (const auto& r : refused) EXPECT_EQ(r.got, r.want) << r.what;

  int32_t count = 0;
  char** got_names = nullptr;
  char** got_values = nullptr;
  ASSERT_EQ(GV_locatorinfo_get_property_values(l, &count, &got_names, &got_values), 0);
  ASSERT_EQ(count, 2) << "the refusals kept the former properties";
  EXPECT_STREQ(got_names[1], "CITY");
  EXPECT_STREQ(got_values[0], "abc");
  EXPECT_STREQ(got_values[1], "") << "a null value is stored empty";
  // The getter hands out arrays that belong to the caller, and they are released together with the
  // count they came with.
  GV_locatorinfo_free_property_values(count, got_names, got_values);

  // A duplicate has property arrays of its own: both records free theirs.
  GV_LOCATORINFO* copy = nullptr;
  ASSERT_EQ(GV_locatorinfo_create(&copy), 0);
  ASSERT_EQ(GV_locatorinfo_duplicate(l, copy), 0);
  // The original is freed before the duplicate is read, so shared arrays would show up here.
  GV_locatorinfo_free(l);
  ASSERT_EQ(GV_locatorinfo_get_property_values(copy, &count, &got_names, &got_values), 0);
  EXPECT_STREQ(got_names[0], "ZONE");
  GV_locatorinfo_free_property_values(count, got_names, got_values);
  // A dot in the name has its own code, -274, while a name that is too long gives -66 like the
  // other texts.
  EXPECT_EQ(GV_locatorinfo_set_name(copy, "OWNER.NAME"), -274);
  EXPECT_EQ(GV_locatorinfo_set_name(copy, std::string(32, 'n').c_str()), -66);
  EXPECT_EQ(GV_locatorinfo_set_type(copy, 3), -66);
  EXPECT_EQ(GV_locatorinfo_set_category(copy, std::string(32, 'c').c_str()), -66);
  EXPECT_EQ(GV_locatorinfo_set_description(copy, std::string(64, 'd').c_str()), -66);
  GV_locatorinfo_free(copy);
}

// The spatial reference records need no connection.
TEST(DefsRecords, SpatialReferenceRecordsWorkWithoutAConnection) {
  GV_SPATIALREFINFO* r = nullptr;
  ASSERT_EQ(GV_spatialrefinfo_create(&r), 0);
  // The refused text of 64 characters comes first and the longest accepted one, 63, follows, which
  // marks the limit from both sides.
  EXPECT_EQ(GV_spatialrefinfo_set_description(r, std::string(64, 'd').c_str()), -66);
  ASSERT_EQ(GV_spatialrefinfo_set_description(r, std::string(63, 'd').c_str()), 0);
  EXPECT_EQ(GV_spatialrefinfo_set_auth_name(r, std::string(256, 'a').c_str()), -66);
  ASSERT_EQ(GV_spatialrefinfo_set_auth_name(r, "EPSG"), 0);
  ASSERT_EQ(GV_spatialrefinfo_set_auth_srid(r, 4326), 0);
  EXPECT_EQ(GV_spatialrefinfo_set_coordref(r, nullptr), -65);
  GV_SPATIALREFINFO* copy = nullptr;
  ASSERT_EQ(GV_spatialrefinfo_create(&copy), 0);
  ASSERT_EQ(GV_spatialrefinfo_duplicate(r, copy), 0);
  // Freed before the copy is read: the copy must not lean on the original's memory.
  GV_spatialrefinfo_free(r);
  char name[300] = {};
  ASSERT_EQ(GV_spatialrefinfo_get_auth_name(copy, name), 0);
  EXPECT_STREQ(name, "EPSG");
  int32_t srid = -1;
  ASSERT_EQ(GV_spatialrefinfo_get_auth_srid(copy, &srid), 0);
  EXPECT_EQ(srid, 4326);
  EXPECT_EQ(GV_spatialrefinfo_get_srid(copy, nullptr), -65);
  GV_spatialrefinfo_free(copy);
  // A zeroed record has no tag and is refused with -257, even though the output pointer is good.
  // The -65 above is the opposite case, a good record with a null pointer.
  GV_SPATIALREF untagged{};
  EXPECT_EQ(GV_spatialrefinfo_get_srid(&untagged, &srid), -257);
  GV_SPATIALREFINFO* list[1] = {&untagged};
  GV_spatialref_free_info_list(1, list);  // a first record without the tag: nothing happens
}

}  // namespace
