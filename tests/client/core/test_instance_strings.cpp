// Instance strings (both parsers), environment copies, DBMS ids of release texts, spatial-index
// parameter strings, and the client's locks; none needs a server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/clnt_connection.h"
#include "core/clnt_env.h"
#include "core/clnt_locks.h"

namespace {

using gvb_client::InstanceString;

TEST(InstanceStrings, TheConnectionsParserTakesDirectAndServerForms) {
  // Columns after status count only for rows with status 0. A direct row fills keyword and leaves
  // server and instance empty; a server row leaves keyword empty. settings counts the parts after
  // the first semicolon, with or without =: 20 pass in the direct form and 21 are refused, while
  // the server form already refuses 11.
  struct Case {
    const char* text;
    int status;
    bool direct;
    const char* keyword;
    const char* server;
    const char* instance;
    const char* database;
    size_t settings;
  } cases[] = {
      {"gvb:db2:parcels;A_TEST_SETTING=1;B", 0, true, "db2", "", "", "parcels", 2},
      {"GVB:///db2:parcels/", 0, true, "db2", "", "", "parcels", 0},
      {"gvb:oracle80:orcl", 0, true, "oracle80", "", "", "orcl", 0},
      {"gvb:jet:whatever", 0, true, "jet", "", "", "", 0},
      {"gvb:mapserver:gvb_inst/parcels/;X=2", 0, false, "", "mapserver", "gvb_inst", "parcels", 1},
      {"gvb:mapserver:gvb_inst", 0, false, "", "mapserver", "gvb_inst", "", 0},
      {"gvb::parcels", -66, false, "", "", "", "", 0},
      {"gvb:db2:a;1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20", 0, true, "db2", "", "", "a", 20},
      {"gvb:db2:a;1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21", -66, false, "", "", "", "", 0},
      {"gvb:host:inst/db;1;2;3;4;5;6;7;8;9;10;11", -66, false, "", "", "", "", 0},
      {"gvb:a_server_name_of_thirty_two_chars:inst", -66, false, "", "", "", "", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    InstanceString parsed;
    const int rc = gvb_client::parse_direct_connect_instance(k.text, &parsed);
    EXPECT_EQ(rc, k.status);
    if (rc != 0) continue;
    EXPECT_EQ(parsed.direct, k.direct);
    EXPECT_EQ(parsed.keyword, k.keyword);
    EXPECT_EQ(parsed.server, k.server);
    EXPECT_EQ(parsed.instance, k.instance);
    EXPECT_EQ(parsed.database, k.database);
    EXPECT_EQ(parsed.settings.size(), k.settings);
  }
  EXPECT_STREQ(std::getenv("A_TEST_SETTING"), "1") << "a setting with = goes into the environment";
}

TEST(InstanceStrings, OverLongRestsAreRefusedWithThePathCode) {
  InstanceString parsed;
  // Each form is tried at an accepted database length and one character beyond: 509 and 510 in the
  // direct form, 511 and 512 in the server form. An over-long database gives -269, not the -66 of
  // an over-long server name.
  const std::string direct = "gvb:db2:" + std::string(509, 'd');
  EXPECT_EQ(gvb_client::parse_direct_connect_instance(direct.c_str(), &parsed), 0);
  EXPECT_EQ(gvb_client::parse_direct_connect_instance((direct + "d").c_str(), &parsed), -269);
  const std::string server = "gvb:host:inst/" + std::string(511, 'd');
  EXPECT_EQ(gvb_client::parse_direct_connect_instance(server.c_str(), &parsed), 0);
  EXPECT_EQ(gvb_client::parse_direct_connect_instance((server + "d").c_str(), &parsed), -269);
}

TEST(InstanceStrings, TheUrlParserKeepsOnlyOracleAndSqlServerLocal) {
  char keyword[32], server[32], instance[32], database[GV_URL_DATABASE_SIZE];
  int count = -1, local = -1;
  char** settings = nullptr;
  // The same db2 text that the connection's parser takes as direct is read here as a server name,
  // so local is 0 and keyword stays empty.
  ASSERT_EQ(GVS_parse_url_string("gvb:db2:parcels", keyword, server, instance, database, &count, &settings, &local, 0), 0);
  EXPECT_STREQ(server, "db2");
  EXPECT_STREQ(keyword, "");
  EXPECT_EQ(local, 0);
  ASSERT_EQ(GVS_parse_url_string("gvb:oracle:orcl/;URL_SETTING=5;Z", keyword, server, instance, database, &count,
                                 &settings, &local, 1),
            0);
  EXPECT_STREQ(keyword, "oracle");
  EXPECT_EQ(local, 1);
  EXPECT_STREQ(database, "\"orcl\"");
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(settings[1], "Z");
  EXPECT_STREQ(std::getenv("URL_SETTING"), "5");
  // The parser allocates both the array and its strings; the caller frees the strings first, then
  // the array.
  for (int i = 0; i < count; ++i) std::free(settings[i]);
  std::free(settings);
  ASSERT_EQ(GVS_parse_url_string("tuvo_gvb", keyword, server, instance, database, &count, &settings, &local, 0), 0);
  EXPECT_STREQ(instance, "tuvo_gvb");
  EXPECT_EQ(GVS_parse_url_string("", keyword, server, instance, database, &count, &settings, &local, 0), -66);
  // These 32 characters and a terminator need 33 bytes, one more than the instance buffer holds.
  EXPECT_EQ(GVS_parse_url_string("an_instance_name_of_thirty_two_c", keyword, server, instance, database, &count,
                                 &settings, &local, 0),
            -66);
}

TEST(ClientEnvironment, CopiesRefuseWhatIsMissingOrTooLong) {
  setenv("CLIENT_ENV_SHORT", "value", 1);
  setenv("CLIENT_ENV_LONG", std::string(33, 'v').c_str(), 1);
  unsetenv("CLIENT_ENV_UNSET");
  char* copy = nullptr;
  EXPECT_EQ(GVS_alloc_and_copy_env_var(&copy, "CLIENT_ENV_UNSET"), -65);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(GVS_alloc_and_copy_env_var(&copy, "CLIENT_ENV_LONG"), -66) << "never cut into 33 bytes";
  EXPECT_EQ(copy, nullptr);
  ASSERT_EQ(GVS_alloc_and_copy_env_var(&copy, "CLIENT_ENV_SHORT"), 0);
  EXPECT_STREQ(copy, "value");
  // A copy is made only into a null pointer, so the earlier allocation is not overwritten and
  // lost.
  EXPECT_EQ(GVS_alloc_and_copy_env_var(&copy, "CLIENT_ENV_SHORT"), -65) << "the pointer holds a value already";
  std::free(copy);
  char buffer[64];
  char a[] = "X=1", b[] = "name=abc";
  char* list[] = {a, b};
  // Letter case is ignored: NAME finds "name=abc". A name not in the list gives -1, while a count
  // of 0 is an argument error, -66, even for a name the array holds.
  EXPECT_EQ(GVS_copy_env_var_from_list(buffer, "NAME", 2, list), 0);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(GVS_copy_env_var_from_list(buffer, "Y", 2, list), -1);
  EXPECT_EQ(GVS_copy_env_var_from_list(buffer, "X", 0, list), -66);
  EXPECT_EQ(GVS_clntgetchar(""), nullptr);
}

TEST(ClientEnvironment, DbmsIdsOfReleaseTexts) {
  // Letter case does not matter, and one product can have two ids: the DB2 8.1 texts give 8 but
  // "db2 v7" gives 4, Informix/UDO gives 7 but INFORMIX/IDS gives 2. Unrecognised text gives -1.
  struct Case {
    const char* text;
    int id;
  } cases[] = {{"8.1.1 DB2/NT EXTENDED", 8}, {"8.1 (DB2/Extended) 2001", 8}, {"db2 v7", 4}, {"Oracle 8i", 1},
               {"Informix/UDO", 7},          {"INFORMIX/IDS", 2},            {"sql server 7", 5}, {"OrbDesk", 6},
               {"postgres", -1}};
  for (const Case& k : cases) EXPECT_EQ(GVS_dbms_id_of_text(k.text), k.id) << k.text;
}

TEST(ClientEnvironment, SpatialIndexParameterStrings) {
  // The kind is reported on failure as well: -317 comes with the recognised kind when its sizes do
  // not fit, as for "HYBRID,1", which lacks a second size, and -318 comes with kind -5. A bare
  // positive number means a grid, and empty fields are skipped, so "GRID,,10,20,,30" gives 10, 20
  // and 30.
  struct Case {
    const char* text;
    int status, kind;
    double first, second, third;
  } cases[] = {
      {"GRID,100", 0, 1, 100, 0, 0},     {"100,0,0", 0, 1, 100, 0, 0},       {"HYBRID,1", -317, -4, 1, 0, 0},
      {"NONE,5", -317, -1, 0, 0, 0},     {"SPIDX_RTREE", 0, -2, 0, 0, 0},    {"R", 0, -2, 0, 0, 0},
      {"G", -317, 1, 0, 0, 0},           {"PYRAMID", -318, -5, 0, 0, 0},     {"GRID,,10,20,,30", 0, 1, 10, 20, 30},
      {"GRID,1,2,3,4", -317, 1, 0, 0, 0}, {"FIXED,x", -317, -3, 0, 0, 0},    {"-7", -318, -5, 0, 0, 0},
      {"hybrid_q,5,6", 0, -4, 5, 6, 0},
      // Grid sizes are reals: beyond 32 bits and fractions are sizes too.
      {"3000000000", 0, 1, 3e9, 0, 0},   {"GRID,0.5,2.5", 0, 1, 0.5, 2.5, 0}, {"-2.5", -318, -5, 0, 0, 0},
      {"0x10", -318, -5, 0, 0, 0},       {"GRID,1,nan", -317, 1, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    int kind = 99;
    // Start values that no row expects: "GRID,100" passes only if the parser overwrites the two
    // omitted sizes with 0.
    double a = 9, b = 9, c = 9;
    EXPECT_EQ(GVS_parse_spatial_index_parameters(nullptr, k.text, &kind, &a, &b, &c), k.status);
    EXPECT_EQ(kind, k.kind);
    if (k.status == 0) {
      EXPECT_EQ(a, k.first);
      EXPECT_EQ(b, k.second);
      EXPECT_EQ(c, k.third);
    }
  }
  int kind = 0;
  double a, b, c;
  EXPECT_EQ(GVS_parse_spatial_index_parameters(nullptr, "", &kind, &a, &b, &c), -66);
  EXPECT_EQ(GVS_parse_spatial_index_parameters(nullptr, "GRID,1", nullptr, &a, &b, &c), -65);
}

TEST(ClientLocks, MutexesAndThreadLocks) {
  GVS_Mutex* waiting = nullptr;
  GVS_Mutex* tryable = nullptr;
  ASSERT_EQ(GVS_Mutex_Create(0, nullptr, &waiting), 0);
  ASSERT_EQ(GVS_Mutex_Create(GVS_MUTEX_TRYABLE, nullptr, &tryable), 0);
  EXPECT_EQ(GVS_Mutex_TryLock(waiting), -66) << "a waiting lock cannot be tried";
  EXPECT_EQ(GVS_Mutex_TryLock(nullptr), -65);
  ASSERT_EQ(GVS_Mutex_TryLock(tryable), 0);
  std::thread([&] { EXPECT_EQ(GVS_Mutex_TryLock(tryable), GVS_MUTEX_BUSY); }).join();
  // Released here because the next thread waits for the mutex while this one waits in join; were
  // it still held, neither would go on.
  EXPECT_EQ(GVS_Mutex_UnLock(tryable), 0);
  // An owner that ends while holding the mutex leaves it abandoned, not blocked.
  std::thread([&] { EXPECT_EQ(GVS_Mutex_Lock(tryable), 0); }).join();
  // The abandoned result still hands over ownership, which is why the unlock after it succeeds.
  EXPECT_EQ(GVS_Mutex_TryLock(tryable), GVS_MUTEX_ABANDONED);
  EXPECT_EQ(GVS_Mutex_UnLock(tryable), 0);
  EXPECT_EQ(GVS_Mutex_Destroy(tryable), 0);
  EXPECT_EQ(GVS_Mutex_Destroy(waiting), 0);

  GVS_ThreadLock* lock = nullptr;
  std::thread([&] {
    ASSERT_EQ(GVS_ThreadLock_Create(&lock), 0);
    EXPECT_EQ(GVS_ThreadLock_Check(lock), 0);
    // The owner is alive, waiting in this join, so a check from another thread gives 1; once the
    // owner has ended, the same check gives -1.
    std::thread([&] { EXPECT_EQ(GVS_ThreadLock_Check(lock), 1); }).join();
  }).join();
  EXPECT_EQ(GVS_ThreadLock_Check(lock), -1) << "its owner thread has ended";
  EXPECT_EQ(GVS_ThreadLock_Check(nullptr), -2);
  EXPECT_EQ(GVS_ThreadLock_Destroy(lock), 0);
}

// Holds only while the process has no connection, so tests run earlier in it must not leave one
// open.
TEST(ClientLocks, WithoutAConnectionTheProcessReportsNotStarted) {
  EXPECT_EQ(GVS_any_connections(), -5);
  EXPECT_EQ(GVS_connection_ok(nullptr), -92);
}

}  // namespace
