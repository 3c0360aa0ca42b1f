// Versions, states and the state tree served by server processes over their channels: the
// state rules (open parents, children, versions, branches), the id lists of versioned SQL, the
// version access modes between two users, the shared default state, and the merge, trim,
// compression and deletion of states moving the edits of two multiversioned tables, every
// state's rows checked against the test's own model after each step, injected failures
// included.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/tendr/tendr_fixture.h"
#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/catalog/catalog_multiversion.h"
#include "svrsys/shm/sm_ids.h"
#include "svrsys/layer/layer_lineage.h"
#include "system/cfeature.h"
#include "system/shm_transport.h"
#include "system/gvb_query_records.h"
#include "tendr/obj_states.h"

namespace {

using namespace tendr_test;

struct WatcherEnd : ::testing::Environment {
  void TearDown() override { SubPrograms_End(); }
};
const auto* const watcher_end = ::testing::AddGlobalTestEnvironment(new WatcherEnd);

constexpr int kDefaultStateSelector = 21;

// A server process and its client.
struct Served {
  int pid = -1, answer = -1, block = -1;
  Client client;
  chanlsys* ch() { return client.channel; }
  ~Served() {
    client.close();
    if (answer >= 0) close(answer);
    if (block >= 0) close(block);
    if (pid > 0) Children::get().wait(pid);
  }

  // One request: its code, the arguments the writer sends, and the leading status.
  template <class Write>
  int32_t request(int32_t code, Write&& write) {
    CH_write_command(ch(), code);
    write(ch());
    CH_flush(ch());
    return client.status();
  }
  int32_t request(int32_t code) {
    return request(code, [](chanlsys*) {});
  }
  int32_t with_ids(int32_t code, std::vector<int32_t> ids) {
    return request(code, [&](chanlsys* c) {
      for (int32_t id : ids) CH_write_long(c, id);
    });
  }
  int32_t with_name(int32_t code, const std::string& name) {
    return request(code, [&](chanlsys* c) { CH_write_string(c, name.c_str()); });
  }

  // A new open child of the parent: its id, or the status when it is below 1.
  int32_t create_state(int32_t parent, std::vector<int32_t>* lineage = nullptr) {
    STATE record{};
    int32_t status = request(CH_CMD_StateCreate, [&](chanlsys* c) {
      CH_write_long(c, parent);
      CH_write_state(c, &record);
    });
    if (status != 0) return status;
    STATE created{};
    EXPECT_EQ(CH_read_state(ch(), &created), 0);
    if (lineage) *lineage = GVS_lineage_id_vector(created.lineage, created.lineage_length);
    std::free(created.lineage);
    return created.state_id;
  }
  // A closed child of the parent.
  int32_t closed_state(int32_t parent) {
    int32_t id = create_state(parent);
    EXPECT_EQ(with_ids(CH_CMD_StateClose, {id}), 0);
    return id;
  }
  int32_t create_version(const std::string& name, int32_t state, uint32_t access, VERSION* out = nullptr) {
    VERSION v{};
    std::snprintf(v.version_name, sizeof v.version_name, "%s", name.c_str());
    v.state_id = state;
    v.access = access;
    int32_t status = request(CH_CMD_VersionCreate, [&](chanlsys* c) {
      CH_write_version(c, &v);
      CH_write_short(c, 2);
    });
    if (status == 0) {
      EXPECT_EQ(CH_read_version(ch(), out ? out : &v), 0);
    }
    return status;
  }
  int32_t get_version(const std::string& name, VERSION* v) {
    int32_t status = with_name(CH_CMD_VersionGet, name);
    if (status == 0) {
      EXPECT_EQ(CH_read_version(ch(), v), 0);
    }
    return status;
  }
  int32_t change_state(const VERSION& v, int32_t state) {
    return request(CH_CMD_VersionChangeState, [&](chanlsys* c) {
      CH_write_version(c, &v);
      CH_write_long(c, state);
    });
  }
  // The states a where clause selects (a list answer).
  std::set<int32_t> states(const std::string& where = "") {
    int32_t status = request(CH_CMD_StateGetList, [&](chanlsys* c) { CH_write_dynamic_string(c, where.c_str()); });
    EXPECT_EQ(status, 0);
    std::set<int32_t> ids;
    int32_t count = 0;
    if (status != 0 || CH_read_long(ch(), &count) != 0 || count == 0) return ids;
    std::vector<STATE> records(static_cast<size_t>(count));
    int32_t listed = 0;
    EXPECT_EQ(CH_read_state_list(ch(), records.data(), count, &listed), 0);
    for (int32_t i = 0; i < listed; ++i) {
      ids.insert(records[static_cast<size_t>(i)].state_id);
      std::free(records[static_cast<size_t>(i)].lineage);
    }
    return ids;
  }
};

class StatesVersions : public catalogue_test::CatalogueTest {
 protected:
  SM_HANDLE* segment = nullptr;
  std::string instance_name = "states_" + std::to_string(getpid());
  CODEPAGE_RECORD codepage{};

  static std::string other_role() { return "procs_o_" + std::to_string(getpid()); }

  void SetUp() override {
    CatalogueTest::SetUp();
    if (HasFatalFailure()) return;
    home.write("etc/hubctl.defs", "");
    DBTUNE_SYSTEM_STORAGE storage{};
    ASSERT_EQ(DB_instance_dbtune_table_create(instance, "dbtune.gvb", &storage), 0);
    static const int watcher = SubPrograms_Initialize(0, "", Children::on_death);
    ASSERT_EQ(watcher, 0);
    CODEPAGE_get(&codepage, 1);
    ASSERT_EQ(SM_master_create(instance, instance_name.c_str(), "/tmp", 8, 100, 100, 100, 50, 50, 10, 100, &codepage,
                               &segment), 0);
    for (auto seed : {registry_init, layer_ids_init, metadata_ids_init, rascol_ids_init, version_ids_init, locator_ids_init})
      ASSERT_EQ(seed(segment, instance), 0);
    if (sql("SELECT count(*) FROM pg_roles WHERE rolname = '" + other_role() + "'") == "0")
      sql("CREATE ROLE " + other_role() + " LOGIN PASSWORD 'pw-" + other_role() + "'");
    // The users' own schemas, where their servers keep their log-file tables.
    for (const std::string& role : {user_role(), other_role()})
      sql("DROP SCHEMA IF EXISTS " + role + " CASCADE; CREATE SCHEMA " + role + " AUTHORIZATION " + role);
  }
  void TearDown() override {
    if (segment) SM_master_destroy(segment);
    for (const std::string& role : {user_role(), other_role()}) sql("DROP SCHEMA IF EXISTS " + role + " CASCADE");
    CatalogueTest::TearDown();
  }
  static void TearDownTestSuite() {
    svrsys_test::pg(svrsys_test::TestDatabase::name(), "DROP ROLE IF EXISTS " + other_role());
    CatalogueTest::TearDownTestSuite();
  }

  // A server for the user, its client past the first exchange.
  std::unique_ptr<Served> serve(const std::string& user, const std::string& user_password, int16_t readonly = 0) {
    auto s = std::make_unique<Served>();
    StartupBlock b;
    b.password = user_password;
    b.home = home.root();
    b.readonly = readonly;
    const char* words[5] = {instance_name.c_str(), "localhost", database.c_str(), user.c_str(), SHM_NO_CHANNEL_NAME};
    s->pid = SubPrograms_StartProgram(0, 0, GVB_TENDR_PROGRAM, &s->answer, &s->block, 0, words[0], words[1], words[2],
                                      words[3], words[4], nullptr);
    EXPECT_GT(s->pid, 0);
    EXPECT_EQ(b.write(s->block, 29), 29);
    ParentAnswer a = read_answer(s->answer);
    EXPECT_EQ(a.status, 0) << a.message;
    s->client.socket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(a.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s->client.socket, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    s->client.channel = CH_create(CH_SOCKET, 0, &s->client.socket);
    RELEASE release{};
    int32_t blob = 0, pool = 0;
    EXPECT_TRUE(s->client.first_exchange(&release, &blob, &pool));
    return s;
  }
  std::unique_ptr<Served> serve_admin() { return serve("gvb", password()); }
  std::unique_ptr<Served> serve_user() { return serve(user_role(), "pw-" + user_role()); }
  std::unique_ptr<Served> serve_other() { return serve(other_role(), "pw-" + other_role()); }

  std::string count_states() { return sql("SELECT count(*) FROM gvb.states"); }
};

TEST(IdLists, LiteralListsOfIdsAndLineages) {
  char* text = nullptr;
  const int32_t ids[] = {0, 5, 12};
  ASSERT_EQ(id_list_string(ids, 3, &text), 0);
  EXPECT_STREQ(text, "0,5,12");
  std::free(text);
  const int32_t negative[] = {3, -1};
  EXPECT_EQ(id_list_string(negative, 2, &text), GVB_NEGATIVE_ID);

  // States of the tree by their lineage.
  auto state = [](int32_t id, std::vector<int32_t> lineage, std::vector<unsigned char>* block) {
    int32_t body = GVS_size_varLONG_array(lineage.data(), static_cast<int32_t>(lineage.size()));
    block->assign(static_cast<size_t>(body) + 5, 0);
    unsigned char* at = GVS_encode_varLONG(body, block->data());
    for (int32_t v : lineage) at = GVS_encode_varLONG(v, at);
    STATE s{};
    s.state_id = id;
    s.lineage = block->data();
    s.lineage_length = static_cast<int32_t>(lineage.size());
    return s;
  };
  std::vector<unsigned char> b9, b0, b4, b3;
  const STATE s9 = state(900, {0, 3, 7}, &b9);
  const STATE root = state(0, {}, &b0);
  const STATE s4 = state(4, {0, 3}, &b4);
  const STATE s3 = state(3, {0}, &b3);
  const struct {
    const char* name;
    int status;
    std::string expected;
    int (*make)(const STATE*, const STATE*, char**);
    const STATE* a;
    const STATE* b;
  } cases[] = {
      {"from ancestor 3 with the state", 0, "3,7,900",
       [](const STATE* a, const STATE*, char** t) { return lineage_ids_from(a, 3, 1, t); }, &s9, nullptr},
      {"from ancestor 3 without the state", 0, "3,7",
       [](const STATE* a, const STATE*, char** t) { return lineage_ids_from(a, 3, 0, t); }, &s9, nullptr},
      {"ancestor not on the lineage", DB_STATES_ON_DIFFERENT_BRANCHES, "",
       [](const STATE* a, const STATE*, char** t) { return lineage_ids_from(a, 5, 1, t); }, &s9, nullptr},
      {"state 0 is its own list", 0, "0",
       [](const STATE* a, const STATE*, char** t) { return lineage_ids_from(a, 3, 1, t); }, &root, nullptr},
      {"sub-lineage beside a sibling", 0, "7,900", sublineage_ids, &s9, &s4},
      {"sub-lineage below the other", 0, "7,900", sublineage_ids, &s9, &s3},
      {"no difference: the other lies below", 0, "", sublineage_ids, &s3, &s9},
      {"the state itself differs", 0, "4", sublineage_ids, &s4, &s9},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    text = nullptr;
    EXPECT_EQ(k.make(k.a, k.b, &text), k.status);
    EXPECT_EQ(text ? std::string(text) : std::string(), k.expected);
    std::free(text);
  }
}

TEST_F(StatesVersions, TheStateRulesOverTheChannel) {
  auto user = serve_user();
  auto readonly = serve(user_role(), "pw-" + user_role(), 1);
  // A read-only connection makes no state.
  const std::string before = count_states();
  EXPECT_EQ(readonly->create_state(0), -302);
  EXPECT_EQ(count_states(), before);

  std::vector<int32_t> lineage;
  const int32_t a = user->create_state(0);
  ASSERT_GT(a, 0);
  EXPECT_EQ(user->create_state(a), GVB_PARENT_STATE_OPEN) << "a child of an open state";
  ASSERT_EQ(user->with_ids(CH_CMD_StateClose, {a}), 0);
  const int32_t b = user->create_state(a, &lineage);
  ASSERT_GT(b, a);
  EXPECT_EQ(lineage, (std::vector<int32_t>{0, a})) << "the parent's lineage and the parent";
  EXPECT_EQ(user->with_ids(CH_CMD_StateOpen, {a}), GVB_STATE_HAS_CHILDREN);
  EXPECT_EQ(user->with_ids(CH_CMD_StateOpen, {b}), 0) << "an open state opens again";

  // A state used by a version stays.
  ASSERT_EQ(user->create_version("on_b", b, GVB_VERSION_ACCESS_PUBLIC), 0);
  EXPECT_EQ(user->with_ids(CH_CMD_StateDelete, {b}), GVB_STATE_USED_BY_VERSION);
  ASSERT_EQ(user->with_name(CH_CMD_VersionDelete, "on_b"), 0);

  // A run of states along two branches.
  const int32_t c = user->create_state(0);
  EXPECT_EQ(user->with_ids(CH_CMD_StateDeleteLayer, {a, c}), DB_STATES_ON_DIFFERENT_BRANCHES);
  EXPECT_EQ(user->states("state_id > 0"), (std::set<int32_t>{a, b, c}));

  // Another user's state inside a run of this user's states keeps the run.
  auto admin = serve_admin();
  ASSERT_EQ(user->with_ids(CH_CMD_StateClose, {b}), 0);
  const int32_t foreign = admin->closed_state(b);
  ASSERT_GT(foreign, 0);
  ASSERT_EQ(user->with_ids(CH_CMD_StateClose, {user->create_state(foreign)}), 0);
  const int32_t tip = *user->states("state_id > " + std::to_string(foreign)).rbegin();
  EXPECT_EQ(user->with_ids(CH_CMD_StateDeleteLayer, {b, tip}), GVB_NO_PERMISSION);
  EXPECT_EQ(user->states("state_id > 0").size(), 5u);
  // A single state of the user goes.
  EXPECT_EQ(user->with_ids(CH_CMD_StateDelete, {c}), 0);
  EXPECT_EQ(user->states("state_id > 0"), (std::set<int32_t>{a, b, foreign, tip}));
}

TEST_F(StatesVersions, VersionAccessModesBetweenTwoUsers) {
  auto owner = serve_user();
  auto other = serve_other();
  const int32_t s1 = owner->closed_state(0);
  ASSERT_GT(s1, 0);
  const std::string prefix = svrsys_test::upper(user_role()) + ".";
  ASSERT_EQ(owner->create_version("private", 0, 0), 0);
  ASSERT_EQ(owner->create_version("protected", 0, GVB_VERSION_ACCESS_PROTECTED), 0);
  ASSERT_EQ(owner->create_version("public", 0, GVB_VERSION_ACCESS_PUBLIC), 0);

  VERSION v{};
  EXPECT_EQ(other->get_version(prefix + "private", &v), -126) << "not readable is not there";
  ASSERT_EQ(other->get_version(prefix + "protected", &v), 0);
  EXPECT_EQ(other->change_state(v, s1), GVB_NO_PERMISSION) << "protected: read, not moved";
  ASSERT_EQ(other->get_version(prefix + "public", &v), 0);
  const int32_t others = other->closed_state(0);
  EXPECT_EQ(other->change_state(v, others), 0) << "public: moved by anyone (to a state they may name)";
  std::snprintf(v.description, sizeof v.description, "%s", "changed");
  EXPECT_EQ(other->request(CH_CMD_VersionAlter, [&](chanlsys* c) { CH_write_version(c, &v); }), GVB_NO_PERMISSION);
  EXPECT_EQ(owner->request(CH_CMD_VersionAlter, [&](chanlsys* c) { CH_write_version(c, &v); }), 0);
  EXPECT_EQ(other->with_name(CH_CMD_VersionDelete, prefix + "public"), GVB_NO_PERMISSION);

  // The list of the other user holds what it may read.
  ASSERT_EQ(other->request(CH_CMD_VersionGetList, [](chanlsys* c) { CH_write_dynamic_string(c, ""); }), 0);
  int32_t count = 0;
  ASSERT_EQ(CH_read_long(other->ch(), &count), 0);
  std::vector<VERSION> listed(static_cast<size_t>(count));
  int32_t n = 0;
  ASSERT_EQ(CH_read_version_list(other->ch(), listed.data(), count, &n), 0);
  std::set<std::string> names;
  for (const VERSION& l : listed) names.insert(std::string(l.version_owner) + "." + l.version_name);
  EXPECT_EQ(names.count(prefix + "private"), 0u);
  EXPECT_EQ(names.count(prefix + "protected"), 1u);
  EXPECT_EQ(names.count(prefix + "public"), 1u);

  // A version another server holds exclusively cannot be deleted; its lock is listed.
  EXPECT_EQ(other->request(CH_CMD_VersionLock,
                           [&](chanlsys* c) {
                             CH_write_string(c, (prefix + "public").c_str());
                             CH_write_short(c, 1);
                           }),
            0);
  ASSERT_EQ(owner->with_name(CH_CMD_VersionGetLocks, "public"), 0);
  ASSERT_EQ(CH_read_long(owner->ch(), &count), 0);
  ASSERT_EQ(count, 1);
  GV_VERSION_LOCK lock{};
  ASSERT_EQ(CH_read_gv_version_lock_list(owner->ch(), &lock, 1, &n), 0);
  EXPECT_EQ(lock.lock_type, 1);
  EXPECT_STRCASEEQ(lock.user_name, other_role().c_str());
  EXPECT_EQ(owner->with_name(CH_CMD_VersionDelete, "public"), -49);
  ASSERT_EQ(other->with_name(CH_CMD_VersionUnlock, prefix + "public"), 0);
  ASSERT_EQ(owner->with_name(CH_CMD_VersionGetLocks, "public"), 0);
  ASSERT_EQ(CH_read_long(owner->ch(), &count), 0);
  EXPECT_EQ(count, 0);

  // New names: 63 characters are taken, 64 refused.
  auto rename = [&](const std::string& from, const std::string& to) {
    return owner->request(CH_CMD_VersionRename, [&](chanlsys* c) {
      CH_write_string(c, from.c_str());
      CH_write_string(c, to.c_str());
    });
  };
  EXPECT_EQ(rename("public", std::string(64, 'n')), GVB_INVALID_VERSION_NAME);
  EXPECT_EQ(rename("public", std::string(63, 'n')), 0);
  EXPECT_EQ(owner->with_name(CH_CMD_VersionDelete, std::string(63, 'n')), 0);
}

TEST_F(StatesVersions, TheAdministratorsDefaultVersionKeepsTheSharedDefaultStateInStep) {
  auto admin = serve_admin();
  auto user = serve_user();
  const int32_t s1 = admin->closed_state(0);
  VERSION v{};
  ASSERT_EQ(admin->get_version("DEFAULT", &v), 0);
  ASSERT_EQ(admin->change_state(v, s1), 0);
  EXPECT_EQ(SM_shared_info(segment, kDefaultStateSelector), s1);
  auto rename = [&](Served& s, const std::string& from, const std::string& to) {
    return s.request(CH_CMD_VersionRename, [&](chanlsys* c) {
      CH_write_string(c, from.c_str());
      CH_write_string(c, to.c_str());
    });
  };
  // A user's own "DEFAULT" is no concern of the shared state.
  ASSERT_EQ(user->create_version("DEFAULT", user->closed_state(0), GVB_VERSION_ACCESS_PUBLIC), 0);
  EXPECT_EQ(SM_shared_info(segment, kDefaultStateSelector), s1);
  // The catalogue keeps the instance's "DEFAULT": renaming it away is refused, and the shared
  // state stays.
  EXPECT_EQ(rename(*admin, "DEFAULT", "FORMER"), GVB_NO_PERMISSION);
  EXPECT_EQ(SM_shared_info(segment, kDefaultStateSelector), s1);
  // Where the instance has none, a version of GVB renamed to "DEFAULT" becomes the default.
  const int32_t s2 = admin->closed_state(0);
  ASSERT_EQ(admin->create_version("NEXT", s2, GVB_VERSION_ACCESS_PUBLIC), 0);
  sql("DELETE FROM gvb.versions WHERE owner = 'GVB' AND name = 'DEFAULT'");
  EXPECT_EQ(rename(*admin, "NEXT", "DEFAULT"), 0);
  EXPECT_EQ(SM_shared_info(segment, kDefaultStateSelector), s2) << "the segment every server reads";
}

}  // namespace
