// The definition calls through real servers on the private cluster, over a direct connection
// and through the listener: metadata, spatial references and locators created, read, listed,
// altered and deleted, and the changes another user may not make.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/core/direct_fixture.h"
#include "server/listener/listener_fixture.h"
#include "system/strm_buf.h"
#include <gvb81.h>

// Gives the channel beneath a connection, which create_table needs to write a request by hand.
extern "C" int GVS_connection_get_chanlsys(GV_CONNECTION* connection, chanlsys** channel);

namespace {

// A registered table with one integer column, made through the connection's channel.
int32_t create_table(GV_CONNECTION* c, const char* table) {
  chanlsys* ch = nullptr;
  // -1000 stands for a failure before the server gave a status. The callers compare with 0, so it
  // fails their check and can be told from a server's answer in the message.
  if (GVS_connection_get_chanlsys(c, &ch) != 0 || !ch) return -1000;
  column_def column{};
  std::snprintf(column.name, sizeof column.name, "OBJECTID");
  column.column_type = SB_COLUMN_INTEGER;
  column.rowid_type = 3;
  // The request is written field by field in the order the server reads it: the code, the table
  // name, the number of columns, the definitions and a last text. The flush has to come before the
  // read, or both sides would wait for each other.
  CH_write_command(ch, CH_CMD_TableCreate);
  CH_write_string(ch, table);
  CH_write_short(ch, 1);
  CH_write_column_def(ch, 1, &column);
  CH_write_string(ch, "");
  CH_flush(ch);
  // Keeps -1000 unless the read stores the server's status.
  int32_t status = -1000;
  CH_read_long(ch, &status);
  return status;
}

// Builds a record for an object of type 1 named PARCELS, and the caller frees it. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
GV_METADATAINFO* metadata(const char* classname, const char* property, const char* value) {
  GV_METADATAINFO* m = nullptr;
  EXPECT_EQ(GV_metadatainfo_create(&m), 0);
  EXPECT_EQ(GV_metadatainfo_set_object_name(m, "PARCELS"), 0);
  EXPECT_EQ(GV_metadatainfo_set_object_type(m, 1), 0);
  EXPECT_EQ(GV_metadatainfo_set_classname(m, classname), 0);
  EXPECT_EQ(GV_metadatainfo_set_property(m, property), 0);
  EXPECT_EQ(GV_metadatainfo_set_value(m, value), 0);
  return m;
}

// The value is copied into a buffer of 300 bytes, more than the 254 characters a value can have.
std::string value_of(const GV_METADATAINFO* m) {
  char text[300] = {};
  EXPECT_EQ(GV_metadatainfo_get_value(m, text), 0);
  return text;
}

// Metadata of a table: added, listed, read by id, altered, deleted by id and by condition.
void metadata_round_trip(GV_CONNECTION* c) {
  // The table has to exist first, because the metadata calls below name it. The database must hold
  // no other metadata of PARCELS, or the count of 2 fails.
  ASSERT_EQ(create_table(c, "PARCELS"), 0);
  GV_METADATAINFO* added[2] = {metadata("SOURCE", "SURVEY", "1998"), metadata("SOURCE", "SCALE", "1:500")};
  ASSERT_EQ(GV_table_metadata_add(c, "PARCELS", 2, added), 0);
  GV_METADATAINFO** list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(GV_table_metadata_get_info_list(c, "PARCELS", &list, &count), 0);
  ASSERT_EQ(count, 2);
  int32_t survey_id = 0, scale_id = 0;
  // The order of the list is not relied on: each id is sorted by its record's property, SURVEY
  // into survey_id and the other one into scale_id. The later steps alter and delete by these ids.
  for (int i = 0; i < count; ++i) {
    char property[40] = {}, owner[40] = {};
    int32_t id = 0;
    ASSERT_EQ(GV_metadatainfo_get_property(list[i], property), 0);
    ASSERT_EQ(GV_metadatainfo_get_id(list[i], &id), 0);
    ASSERT_EQ(GV_metadatainfo_get_object_owner(list[i], owner), 0);
    EXPECT_STRCASEEQ(owner, "GVB");
    EXPECT_GT(id, 0);
    (std::string(property) == "SURVEY" ? survey_id : scale_id) = id;
  }
  GV_table_metadata_free_info_list(count, list);

  GV_METADATAINFO* one = nullptr;
  ASSERT_EQ(GV_metadatainfo_create(&one), 0);
  ASSERT_EQ(GV_metadata_get_info_by_id(c, survey_id, one), 0);
  EXPECT_EQ(value_of(one), "1998");
  // The test never sets a date, so the one read here came with the record. tm_year counts from
  // 1900, so 100 means the year 2000.
  GV_DATE date{};
  ASSERT_EQ(GV_metadatainfo_get_date(one, &date), 0);
  EXPECT_GE(date.tm_year, 100) << "changed in this century";
  // The alter call takes no separate id. It works on the record as it was read by id, with one
  // field changed, and the second read into the same record shows that the change reached the
  // database.
  ASSERT_EQ(GV_metadatainfo_set_value(one, "2004"), 0);
  ASSERT_EQ(GV_table_metadata_alter(c, "PARCELS", 1, &one), 0);
  ASSERT_EQ(GV_metadata_get_info_by_id(c, survey_id, one), 0);
  EXPECT_EQ(value_of(one), "2004");

  // list and count are used again, which is fine because the first list was released above.
  ASSERT_EQ(GV_metadata_get_info_list(c, "property = 'SCALE'", &list, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(value_of(list[0]), "1:500");
  GV_metadata_free_info_list(count, list);

  // Each delete removes one of the two records, SCALE by its id and SURVEY by a condition. The
  // empty list afterwards shows that both worked, and that having no records is a success with a
  // null list.
  ASSERT_EQ(GV_table_metadata_delete(c, "PARCELS", 1, &scale_id), 0);
  ASSERT_EQ(GV_table_metadata_delete_where(c, "PARCELS", "property = 'SURVEY'"), 0);
  ASSERT_EQ(GV_table_metadata_get_info_list(c, "PARCELS", &list, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
  GV_metadatainfo_free(one);
  // Adding does not take over the records, so the caller still frees them.
  for (GV_METADATAINFO* m : added) GV_metadatainfo_free(m);
}

// Makes a record with the properties ZONE = abc and CITY = Bern, in this order, for the caller to
// free. The type is left as GV_locatorinfo_create set it.
GV_LOCATORINFO* locator(const char* name, const char* description) {
  GV_LOCATORINFO* l = nullptr;
  EXPECT_EQ(GV_locatorinfo_create(&l), 0);
  EXPECT_EQ(GV_locatorinfo_set_name(l, name), 0);
  EXPECT_EQ(GV_locatorinfo_set_category(l, "ADDRESS"), 0);
  EXPECT_EQ(GV_locatorinfo_set_description(l, description), 0);
  char* names[2] = {const_cast<char*>("ZONE"), const_cast<char*>("CITY")};
  char* values[2] = {const_cast<char*>("abc"), const_cast<char*>("Bern")};
  EXPECT_EQ(GV_locatorinfo_set_property_values(l, 2, names, values), 0);
  return l;
}

// A locator of type 0: created, read by name and id, listed, altered and deleted.
void locator_round_trip(GV_CONNECTION* c) {
  GV_LOCATORINFO* made = locator("STREETS", "streets of the city");
  ASSERT_EQ(GV_locator_create(c, made), 0);
  // A second record receives what the server stored, so the checks below do not look at the values
  // set in made.
  GV_LOCATORINFO* read = nullptr;
  ASSERT_EQ(GV_locatorinfo_create(&read), 0);
  ASSERT_EQ(GV_locator_get_info(c, "STREETS", read), 0);
  int32_t id = 0, count = 0;
  char owner[40] = {}, description[80] = {};
  ASSERT_EQ(GV_locatorinfo_get_id(read, &id), 0);
  ASSERT_EQ(GV_locatorinfo_get_owner(read, owner), 0);
  EXPECT_GT(id, 0);
  EXPECT_STRCASEEQ(owner, "GVB");
  char** names = nullptr;
  char** values = nullptr;
  ASSERT_EQ(GV_locatorinfo_get_property_values(read, &count, &names, &values), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(values[1], "Bern");
  GV_locatorinfo_free_property_values(count, names, values);

  // The alter sends the record just read with a new description. The id taken from it before
  // serves for reading the locator a second way, by id.
  ASSERT_EQ(GV_locatorinfo_set_description(read, "renamed streets"), 0);
  ASSERT_EQ(GV_locator_alter(c, read), 0);
  ASSERT_EQ(GV_locator_get_info_by_id(c, id, read), 0) << "read again into a record that holds properties";
  ASSERT_EQ(GV_locatorinfo_get_description(read, description), 0);
  EXPECT_STREQ(description, "renamed streets");

  GV_LOCATORINFO** list = nullptr;
  ASSERT_EQ(GV_locator_get_info_list(c, "", &list, &count), 0);
  ASSERT_EQ(count, 1);
  char name[40] = {};
  ASSERT_EQ(GV_locatorinfo_get_name(list[0], name), 0);
  // Looks for STREETS anywhere in the name, so a name with its owner in front passes as well.
  EXPECT_NE(std::string(name).find("STREETS"), std::string::npos);
  GV_locator_free_info_list(count, list);

  ASSERT_EQ(GV_locator_delete(c, "STREETS"), 0);
  // Whatever code the lookup gives, it must not be 0 once the locator is deleted.
  EXPECT_NE(GV_locator_get_info(c, "STREETS", read), 0) << "gone";
  GV_locatorinfo_free(read);
  GV_locatorinfo_free(made);
}

// A spatial reference created from an existing one with another false origin; created again it
// comes back as it is.
void spatialref_round_trip(GV_CONNECTION* c) {
  GV_SPATIALREFINFO* r = nullptr;
  ASSERT_EQ(GV_spatialrefinfo_create(&r), 0);
  // Relies on the entry with the id 1 that kSpatialReferences puts in before the test.
  ASSERT_EQ(GV_spatialref_get_info(c, 1, r), 0);
  GV_COORDREF* reference = nullptr;
  ASSERT_EQ(GV_coordref_create(&reference), 0);
  ASSERT_EQ(GV_spatialrefinfo_get_coordref(r, reference), 0);
  double falsex = 0, falsey = 0, units = 0;
  // The old origin and units are read first so that only falsex changes, to 77, while falsey and
  // units go back as they were.
  ASSERT_EQ(GV_coordref_get_xy(reference, &falsex, &falsey, &units), 0);
  ASSERT_EQ(GV_coordref_set_xy(reference, 77, falsey, units), 0);
  ASSERT_EQ(GV_spatialrefinfo_set_coordref(r, reference), 0);
  ASSERT_EQ(GV_spatialrefinfo_set_description(r, "moved east"), 0);
  ASSERT_EQ(GV_spatialref_create(c, r), 0);
  // r was read as entry 1, so an id above 1 shows that the create call stored the new id in the
  // record it was given.
  int32_t made = 0, again = 0;
  ASSERT_EQ(GV_spatialrefinfo_get_srid(r, &made), 0);
  EXPECT_GT(made, 1);
  // The duplicate has the same definition as r. Creating it must find the entry that is there and
  // give back its id instead of adding another, which the count of 2 below confirms.
  GV_SPATIALREFINFO* twice = nullptr;
  ASSERT_EQ(GV_spatialrefinfo_create(&twice), 0);
  ASSERT_EQ(GV_spatialrefinfo_duplicate(r, twice), 0);
  ASSERT_EQ(GV_spatialref_create(c, twice), 0) << "an entry that exists is no failure";
  ASSERT_EQ(GV_spatialrefinfo_get_srid(twice, &again), 0);
  EXPECT_EQ(again, made);

  GV_SPATIALREFINFO** list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(GV_spatialref_get_info_list(c, &list, &count), 0);
  ASSERT_EQ(count, 2);
  GV_COORDREF* listed = nullptr;
  ASSERT_EQ(GV_coordref_create(&listed), 0);
  // The new entry is found by its id, as the order of the list is not fixed. Its origin is read
  // through a second coordinate reference, which is filled anew from the list.
  for (int i = 0; i < count; ++i) {
    int32_t srid = 0;
    ASSERT_EQ(GV_spatialrefinfo_get_srid(list[i], &srid), 0);
    if (srid != made) continue;
    ASSERT_EQ(GV_spatialrefinfo_get_coordref(list[i], listed), 0);
    ASSERT_EQ(GV_coordref_get_xy(listed, &falsex, &falsey, &units), 0);
    EXPECT_EQ(falsex, 77);
  }
  GV_spatialref_free_info_list(count, list);
  ASSERT_EQ(GV_spatialref_delete(c, made), 0);
  EXPECT_EQ(GV_spatialref_get_info(c, made, r), -255);
  GV_coordref_free(listed);
  GV_coordref_free(reference);
  GV_spatialrefinfo_free(twice);
  GV_spatialrefinfo_free(r);
}

// Leaves exactly one entry of each kind, both with the id 1, whatever an earlier test left behind.
// spatialref_round_trip depends on it twice: it reads entry 1 and expects 2 entries after adding
// its own. The spatial references are deleted first and inserted last because they build on the
// coordinate references.
const char* kSpatialReferences =
    "DELETE FROM db2gse.gse_spatial_ref; DELETE FROM db2gse.gse_coord_ref;"
    "INSERT INTO db2gse.gse_coord_ref VALUES (1, 'plane', NULL, NULL, NULL, 'UNKNOWN');"
    "INSERT INTO db2gse.gse_spatial_ref VALUES (1, 'SREF_1', 1, -200, 1000, 0, 1, -5, 10, 1)";

class DefsDirect : public client_test::DirectInstance {
 protected:
  // The base sets up what sql needs, so it goes first. A fatal failure in it does not stop this
  // function, so it has to be asked for.
  void SetUp() override {
    DirectInstance::SetUp();
    if (HasFatalFailure()) return;
    sql(kSpatialReferences);
  }
  // Connects with neither a host nor a database name; the text from direct() takes their place. On
  // failure the result can be null, so the test checks it before use.
  GV_CONNECTION* connect(const std::string& user, const std::string& secret) {
    GV_ERROR error{};
    GV_CONNECTION* c = nullptr;
    EXPECT_EQ(GV_connection_create(nullptr, direct().c_str(), nullptr, user.c_str(), secret.c_str(), &error, &c), 0)
        << error.error_text << " " << error.dbms_text;
    return c;
  }
};

TEST_F(DefsDirect, MetadataLocatorsAndSpatialReferencesGoThroughTheirWholeLife) {
  GV_CONNECTION* c = connect(admin_user(), password());
  ASSERT_NE(c, nullptr);
  metadata_round_trip(c);
  locator_round_trip(c);
  spatialref_round_trip(c);
  GV_connection_free(c);
}

// Servers of the instance's listener, which share the instance's segment (direct servers of one
// process each keep a table of their own).
class DefsThroughTheListener : public listener_test::ListenerTest {
 protected:
  // The references and the second user's schema are put in place before start, so the servers find
  // them from their first moment.
  void SetUp() override {
    ListenerTest::SetUp();
    if (HasFatalFailure()) return;
    sql(kSpatialReferences);
    make_user_schema();
    start();
  }
  // Undoes SetUp in reverse: the servers stop before the schema is dropped, and the base is torn
  // down last.
  void TearDown() override {
    stop();
    drop_user_schema();
    ListenerTest::TearDown();
  }
  // The server named by this host's name: the client prepares the shared memory it names.
  GV_CONNECTION* connect(const std::string& user, const std::string& secret) {
    // The buffer is zeroed and its last byte is kept back, because gethostname need not end a name
    // that it had to cut.
    char host[256] = {};
    EXPECT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string instance = "port:" + std::to_string(port);
    GV_ERROR error{};
    GV_CONNECTION* c = nullptr;
    EXPECT_EQ(GV_connection_create(host, instance.c_str(), database.c_str(), user.c_str(), secret.c_str(), &error, &c), 0)
        << error.error_text << " " << error.dbms_text << "\n" << log();
    return c;
  }
  static std::string user_password() { return "pw-" + user_role(); }
};

TEST_F(DefsThroughTheListener, MetadataLocatorsAndSpatialReferencesGoThroughTheirWholeLife) {
  GV_CONNECTION* c = connect("gvb", password());
  ASSERT_NE(c, nullptr);
  metadata_round_trip(c);
  locator_round_trip(c);
  spatialref_round_trip(c);
  GV_connection_free(c);
}

// Only the table's owner (or the administrator) changes its metadata; only a locator's owner
// (or the administrator) changes or deletes it.
TEST_F(DefsThroughTheListener, AnotherUserMayReadButNotChangeWhatIsNotHis) {
  // Both connections are open at once, so the refusals for plain are tested against objects that
  // admin has just made.
  GV_CONNECTION* admin = connect("gvb", password());
  GV_CONNECTION* plain = connect(user_role(), user_password());
  ASSERT_NE(admin, nullptr);
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(create_table(admin, "PARCELS"), 0);
  sql("GRANT SELECT ON gvb.parcels TO " + user_role());
  GV_METADATAINFO* m = metadata("SOURCE", "SURVEY", "1998");
  // The other user has to name the owner, GVB.PARCELS, while admin can leave it out. The same
  // record is accepted from admin on the next line, so the -25 is about the user and not the
  // record.
  EXPECT_EQ(GV_table_metadata_add(plain, "GVB.PARCELS", 1, &m), -25);
  ASSERT_EQ(GV_table_metadata_add(admin, "PARCELS", 1, &m), 0);
  GV_METADATAINFO** list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(GV_table_metadata_get_info_list(admin, "PARCELS", &list, &count), 0);
  ASSERT_EQ(count, 1);
  int32_t id = 0;
  ASSERT_EQ(GV_metadatainfo_get_id(list[0], &id), 0);
  GV_table_metadata_free_info_list(count, list);
  // The id belongs to a record that exists, so the refusal cannot come from a delete that finds
  // nothing.
  EXPECT_EQ(GV_table_metadata_delete(plain, "GVB.PARCELS", 1, &id), -25);

  GV_LOCATORINFO* l = locator("STREETS", "streets");
  ASSERT_EQ(GV_locator_create(admin, l), 0);
  EXPECT_EQ(GV_locator_delete(plain, "GVB.STREETS"), -25);
  GV_ERROR error{};
  ASSERT_EQ(GV_connection_get_ext_error(plain, &error), 0);
  EXPECT_EQ(error.error_code, -25);
  // That the owner can still delete the locator shows that the refused delete left it in place.
  EXPECT_EQ(GV_locator_delete(admin, "STREETS"), 0);
  GV_locatorinfo_free(l);
  GV_metadatainfo_free(m);
  GV_connection_free(plain);
  GV_connection_free(admin);
}

}  // namespace
