// Versions, states and the state tree served by server processes over their channels: the
// state rules (open parents, children, versions, branches), the id lists of versioned SQL, the
// version access modes between two users, the shared default state, and the merge, trim,
// compression and deletion of states moving the edits of two multiversioned tables, every
// state's rows checked against the test's own model after each step, injected failures
// included, and users' tables that their owners' code or open transactions hold back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/tendr/tendr_fixture.h"
#include "svrsys/catalog/catalog_fold.h"
#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/catalog/catalog_multiversion.h"
#include "svrsys/catalog/catalog_status.h"
#include "svrsys/shm/sm_ids.h"
#include "svrsys/shm/sm_locks.h"
#include "svrsys/layer/layer_lineage.h"
#include "system/cfeature.h"
#include "system/ch_records.h"
#include "system/strm_buf.h"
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
    make_instance_segment(instance, instance_name, &codepage, &segment);
    if (HasFatalFailure()) return;
    if (sql("SELECT count(*) FROM pg_roles WHERE rolname = '" + other_role() + "'") == "0")
      sql("CALL gvbcli.create_login_role('" + other_role() + "', 'pw-" + other_role() + "', false)");
    // The users' own schemas, where their servers keep their log-file tables.
    for (const std::string& role : {user_role(), other_role()}) user_schema_anew(role);
  }
  void TearDown() override {
    if (segment) SM_master_destroy(segment);
    for (const std::string& role : {user_role(), other_role()}) super_sql("DROP SCHEMA IF EXISTS " + role + " CASCADE");
    CatalogueTest::TearDown();
  }
  static void TearDownTestSuite() {
    svrsys_test::drop_login(svrsys_test::TestDatabase::name(), other_role());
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
  // The text of the connection's error record, whose code is `code`.
  static std::string error_text(Served& s, int32_t code = GVB_DBMS_ERROR) {
    const int32_t held = s.request(0);  // the error record: its code, the rest only after one
    EXPECT_EQ(held, code);
    if (held == 0) return "";
    int32_t dbms = 0;
    char text[1024] = {0}, dbms_text[4096] = {0};
    EXPECT_EQ(CH_read_long(s.ch(), &dbms), 0);
    EXPECT_EQ(CH_read_string(s.ch(), text, sizeof text), 0);
    EXPECT_EQ(CH_read_string(s.ch(), dbms_text, sizeof dbms_text), 0);
    return std::string(text) + " / " + dbms_text;
  }
  // The connection's error record names the table and keeps the database's reason.
  void expect_error_names(Served& s, const std::string& table, const std::string& reason = "injected failure") {
    const std::string text = error_text(s);
    EXPECT_NE(text.find(table), std::string::npos) << text;
    EXPECT_NE(text.find(reason), std::string::npos) << text;
  }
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

  // A refusal's text, which the client reads, says who may not do what to which version and why.
  const std::string him = svrsys_test::upper(other_role());
  auto says = [&](Served& s, int32_t code, const std::string& said) {
    const std::string text = error_text(s, code);
    EXPECT_NE(text.find(said), std::string::npos) << text;
  };
  VERSION v{};
  EXPECT_EQ(other->get_version(prefix + "private", &v), -126) << "not readable is not there";
  ASSERT_EQ(other->get_version(prefix + "protected", &v), 0);
  EXPECT_EQ(other->change_state(v, s1), GVB_NO_PERMISSION) << "protected: read, not moved";
  says(*other, GVB_NO_PERMISSION,
       him + " may not move version " + prefix + "protected to state " + std::to_string(s1) + ": it is " +
           svrsys_test::upper(user_role()) + "'s, and only a public version is anyone's");
  ASSERT_EQ(other->get_version(prefix + "public", &v), 0);
  const int32_t others = other->closed_state(0);
  EXPECT_EQ(other->change_state(v, others), 0) << "public: moved by anyone (to a state they may name)";
  std::snprintf(v.description, sizeof v.description, "%s", "changed");
  EXPECT_EQ(other->request(CH_CMD_VersionAlter, [&](chanlsys* c) { CH_write_version(c, &v); }), GVB_NO_PERMISSION);
  says(*other, GVB_NO_PERMISSION, him + " may not alter version " + prefix + "public: it is ");
  EXPECT_EQ(owner->request(CH_CMD_VersionAlter, [&](chanlsys* c) { CH_write_version(c, &v); }), 0);
  EXPECT_EQ(other->with_name(CH_CMD_VersionDelete, prefix + "public"), GVB_NO_PERMISSION);
  says(*other, GVB_NO_PERMISSION, him + " may not delete version " + prefix + "public: it is ");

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
  says(*owner, -49, " may not delete version " + prefix + "public: another connection holds a lock on it");
  EXPECT_EQ(owner->request(CH_CMD_VersionLock,
                           [&](chanlsys* c) {
                             CH_write_string(c, "public");
                             CH_write_short(c, 1);
                           }),
            -49);
  says(*owner, -49,
       " may not lock version " + prefix + "public exclusively: another connection holds a conflicting lock on it");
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

// Who may take a lock follows who may change its object: the whole tree exclusively the
// administrator alone, a state exclusively its owner, a version by its access modes (shared by
// its readers, exclusive by those who may move it; one the user may not read is not there),
// whether asked as a version lock or as the object lock that stands for it.
TEST_F(StatesVersions, WhoMayTakeALockFollowsWhoMayChangeItsObject) {
  auto owner = serve_user();
  auto other = serve_other();
  auto admin = serve_admin();
  const int32_t state = owner->closed_state(0);
  ASSERT_GT(state, 0);
  const std::string prefix = svrsys_test::upper(user_role()) + ".";
  VERSION hidden{};
  ASSERT_EQ(owner->create_version("hidden", 0, 0, &hidden), 0);
  ASSERT_EQ(owner->create_version("shown", 0, GVB_VERSION_ACCESS_PROTECTED), 0);
  ASSERT_EQ(owner->create_version("open", 0, GVB_VERSION_ACCESS_PUBLIC), 0);

  enum Kind { kStateLock, kVersionLock, kVersionObjectLock, kOtherObjectLock };
  const struct {
    const char* name;
    Served* who;
    Kind kind;
    std::string version;  // or the state's id for state locks
    int16_t mode;
    int32_t status;
  } cases[] = {
      {"exclusive tree: a plain user", other.get(), kStateLock, "", SM_EXCLUSIVE_TREE, GVB_NO_PERMISSION},
      {"exclusive tree: the state's owner", owner.get(), kStateLock, "", SM_EXCLUSIVE_TREE, GVB_NO_PERMISSION},
      {"exclusive tree: the administrator", admin.get(), kStateLock, "", SM_EXCLUSIVE_TREE, 0},
      {"exclusive state: another user", other.get(), kStateLock, "", SM_EXCLUSIVE_STATE, GVB_NO_PERMISSION},
      {"automatic exclusive state: another user", other.get(), kStateLock, "", SM_AUTO_EXCLUSIVE_STATE,
       GVB_NO_PERMISSION},
      {"exclusive state: its owner", owner.get(), kStateLock, "", SM_EXCLUSIVE_STATE, 0},
      {"shared state: another user", other.get(), kStateLock, "", SM_SHARED_STATE, 0},
      {"shared tree: another user", other.get(), kStateLock, "", SM_SHARED_TREE, 0},
      {"private version, shared: another user", other.get(), kVersionLock, "hidden", 0, DB_VERSION_NOEXIST},
      {"private version, exclusive: another user", other.get(), kVersionLock, "hidden", 1, DB_VERSION_NOEXIST},
      {"private version as an object: another user", other.get(), kVersionObjectLock, "hidden", 1,
       DB_VERSION_NOEXIST},
      {"private version as an object, shared: another user", other.get(), kVersionObjectLock, "hidden", 0,
       DB_VERSION_NOEXIST},
      {"private version, exclusive: its owner", owner.get(), kVersionLock, "hidden", 1, 0},
      {"private version as an object: the administrator", admin.get(), kVersionObjectLock, "hidden", 1, 0},
      {"protected version, shared: another user", other.get(), kVersionLock, "shown", 0, 0},
      {"protected version, exclusive: another user", other.get(), kVersionLock, "shown", 1, GVB_NO_PERMISSION},
      {"public version, exclusive: another user", other.get(), kVersionLock, "open", 1, 0},
      {"an application's object: another user", other.get(), kOtherObjectLock, "", 1, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    VERSION v{};
    if (!k.version.empty()) { ASSERT_EQ(owner->get_version(k.version, &v), 0); }
    GV_OBJECT_LOCK object{};
    object.object_id = k.kind == kOtherObjectLock ? 4242 : v.version_id;
    object.object_type = k.kind == kOtherObjectLock ? 5 : VERSION_LOCK_OBJECT_TYPE;
    object.application_id = k.kind == kOtherObjectLock ? 1 : VERSION_LOCK_APPLICATION;
    int32_t status = 0, freed = 0;
    switch (k.kind) {
      case kStateLock:
        status = k.who->with_ids(CH_CMD_StateLock, {state, k.mode});
        if (status == 0) freed = k.who->with_ids(CH_CMD_StateUnlock, {state});
        if (status == GVB_NO_PERMISSION) {
          // The text says who may not lock what, and who alone may.
          const std::string text = error_text(*k.who, status);
          EXPECT_NE(text.find(" may not lock "), std::string::npos) << text;
          EXPECT_NE(text.find(k.mode == SM_EXCLUSIVE_TREE ? "the whole state tree exclusively: only the administrator"
                                                          : "state " + std::to_string(state) + " exclusively: it is "),
                    std::string::npos)
              << text;
        }
        break;
      case kVersionLock:
        status = k.who->request(CH_CMD_VersionLock, [&](chanlsys* c) {
          CH_write_string(c, (prefix + k.version).c_str());
          CH_write_short(c, k.mode);
        });
        if (status == 0) freed = k.who->with_name(CH_CMD_VersionUnlock, prefix + k.version);
        break;
      case kVersionObjectLock:
      case kOtherObjectLock:
        status = k.who->request(CH_CMD_ObjectLockLock, [&](chanlsys* c) {
          CH_write_object_lock(c, &object);
          CH_write_short(c, k.mode);
        });
        if (status == 0)
          freed = k.who->request(CH_CMD_ObjectLockUnlock, [&](chanlsys* c) { CH_write_object_lock(c, &object); });
        break;
    }
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(freed, 0);
  }
  // No lock of a refused request stays behind: everyone's state changes go on.
  EXPECT_GT(other->create_state(0), 0);
  EXPECT_GT(owner->create_state(state), 0);
}

// One user (on any number of connections) holds at most half of a lock table, so that the others
// always find room.
TEST_F(StatesVersions, OneUsersLocksAreCappedBelowTheTablesSize) {
  auto other = serve_other();
  auto again = serve_other();
  auto owner = serve_user();
  constexpr int kObjectLocks = 100;  // the instance segment's table
  auto lock = [](Served* who, int32_t id) {
    GV_OBJECT_LOCK object{};
    object.object_id = id;
    object.object_type = 5;
    object.application_id = 1;
    return who->request(CH_CMD_ObjectLockLock, [&](chanlsys* c) {
      CH_write_object_lock(c, &object);
      CH_write_short(c, SM_EXCLUSIVE_OBJECT);
    });
  };
  int taken = 0;
  int32_t status = 0;
  for (int32_t id = 1; id <= kObjectLocks && (status = lock(id % 2 ? other.get() : again.get(), id)) == 0; ++id)
    ++taken;
  EXPECT_EQ(status, SM_LOCK_TABLE_FULL);
  EXPECT_EQ(taken, kObjectLocks / 2) << "over both of the user's connections";
  EXPECT_EQ(lock(owner.get(), 1000), 0) << "another user still finds room";
  // The same for the state locks: shared locks on many states.
  std::vector<int32_t> states;
  for (int i = 0; i < 60; ++i) states.push_back(owner->closed_state(0));
  taken = 0;
  for (int32_t s : states) {
    if ((status = other->with_ids(CH_CMD_StateLock, {s, SM_SHARED_STATE})) != 0) break;
    ++taken;
  }
  EXPECT_EQ(status, SM_LOCK_TABLE_FULL);
  EXPECT_EQ(taken, 50);
  EXPECT_EQ(owner->with_ids(CH_CMD_StateLock, {states[0], SM_EXCLUSIVE_STATE}), SM_LOCK_CONFLICT)
      << "the shared locks hold";
  const std::string text = error_text(*owner, SM_LOCK_CONFLICT);
  EXPECT_NE(text.find(" may not lock state " + std::to_string(states[0]) + " exclusively: another connection holds"),
            std::string::npos)
      << text;
  EXPECT_GT(owner->create_state(states[59]), 0) << "the owner's own state work goes on";
}

// A state gets children only once it is closed: another user's open state takes no child of
// anybody else, neither through the server nor through the catalogue's procedure called straight.
TEST_F(StatesVersions, NoStateUnderAnotherUsersOpenState) {
  auto owner = serve_user();
  auto other = serve_other();
  const int32_t open_state = owner->create_state(0);
  ASSERT_GT(open_state, 0);
  const std::string before = count_states();
  EXPECT_EQ(other->create_state(open_state), GVB_PARENT_STATE_OPEN);
  pgtest::Connection direct(database, other_role(), "pw-" + other_role());
  ASSERT_TRUE(direct.ok()) << direct.error();
  pgtest::Result r =
      direct.exec("CALL gvb.gvb_insert_state(0, " + std::to_string(open_state) + ", 1, NULL, NULL, NULL)");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(0, 1), "-20176") << r.value(0, 2);
  EXPECT_EQ(count_states(), before) << "no state was made";
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.states WHERE parent_state_id = " + std::to_string(open_state)), "0");
  // Closed, it takes children of everyone.
  ASSERT_EQ(owner->with_ids(CH_CMD_StateClose, {open_state}), 0);
  EXPECT_GT(other->create_state(open_state), 0);
}

TEST_F(StatesVersions, AVersionCreateCutShortRunsNoWorker) {
  auto user = serve_admin();
  VERSION v{};
  std::snprintf(v.version_name, sizeof v.version_name, "%s", "halfway");
  CH_write_command(user->ch(), CH_CMD_VersionCreate);
  CH_write_version(user->ch(), &v);
  CH_flush(user->ch());
  user->client.close();  // the option never comes
  EXPECT_EQ(Children::get().wait(user->pid), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.versions WHERE name = 'halfway'"), "0");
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

// Two multiversioned tables of GVB (registrations 1 and 2) with base rows 1 to 4, their
// versioned edits written as a versioned edit writes them, and the test's model of every
// state's rows beside them.
class StateTree : public StatesVersions {
 protected:
  struct Row {
    std::string value;
    int32_t added_in;
  };
  using Rows = std::map<int32_t, std::string>;
  static constexpr int32_t kTables[] = {1, 2};
  std::map<int32_t, std::string> names{{1, "parcels"}, {2, "roads"}};
  std::map<int32_t, std::map<int32_t, std::map<int32_t, Row>>> model;  // table, state, row
  std::map<int32_t, std::vector<int32_t>> lineage;                       // state: its lineage and itself

  void SetUp() override {
    db_catalog_install_hooks();
    StatesVersions::SetUp();
    if (HasFatalFailure()) return;
    const std::string dbname = svrsys_test::upper(database);
    for (int32_t t : kTables) {
      const std::string table = names[t];
      sql("CREATE TABLE gvb." + table + " (objectid INTEGER NOT NULL, name VARCHAR(20)); INSERT INTO gvb." + table +
          " SELECT g, 'base' || g FROM generate_series(1, 4) g");
      sql("INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
          "object_flags, registration_date, minimum_id) VALUES (" + std::to_string(t) + ", '" + dbname + "', 'GVB', '" +
          svrsys_test::upper(table) + "', 'OBJECTID', 9, 1000, 1)");
      REGISTRATION r{};
      r.registration_id = t;
      std::snprintf(r.database_name, sizeof r.database_name, "%s", dbname.c_str());
      std::snprintf(r.owner, sizeof r.owner, "GVB");
      std::snprintf(r.table_name, sizeof r.table_name, "%s", svrsys_test::upper(table).c_str());
      std::snprintf(r.rowid_column, sizeof r.rowid_column, "OBJECTID");
      r.object_flags = 9;
      r.minimum_id = 1;
      r.privileges = -1;
      ASSERT_EQ(DB_registered_table_multiversion(instance, &r, 1), 0) << db_instance_xerr()->message;
      sql("GRANT SELECT ON gvb." + table + ", " + adds(t) + ", " + deletes(t) + " TO " + user_role());
      for (int32_t row = 1; row <= 4; ++row) model[t][0][row] = {"base" + std::to_string(row), 0};
    }
    ASSERT_EQ(registry_init(segment, instance), 0);  // the servers find the tables in the segment
    lineage[0] = {0};
    sql("CREATE OR REPLACE FUNCTION gvb.injected_failure() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
        "'injected failure'; END $$ LANGUAGE plpgsql");
  }

  void TearDown() override {
    // The plain user's grants go with the tables, so that its role can go.
    for (int32_t t : kTables) sql("DROP TABLE IF EXISTS gvb." + names[t] + ", " + adds(t) + ", " + deletes(t) + " CASCADE");
    StatesVersions::TearDown();
  }

  static std::string adds(int32_t t) { return "gvb.a" + std::to_string(t); }
  static std::string deletes(int32_t t) { return "gvb.d" + std::to_string(t); }
  // A failure of every change of the table, from now on.
  void fail_changes_of(const std::string& table) {
    sql("CREATE TRIGGER injected BEFORE INSERT OR UPDATE OR DELETE ON " + table +
        " FOR EACH ROW EXECUTE FUNCTION gvb.injected_failure()");
  }
  void heal(const std::string& table) { sql("DROP TRIGGER injected ON " + table); }

  void child(int32_t state, int32_t parent) {
    for (int32_t t : kTables) model[t][state] = model[t][parent];
    lineage[state] = lineage[parent];
    lineage[state].push_back(state);
  }
  // A new or changed row version of the state; a value "" deletes the row.
  void edit(int32_t t, int32_t state, int32_t row, const std::string& value) {
    auto& rows = model[t][state];
    const std::string s = std::to_string(state), r = std::to_string(row);
    auto old = rows.find(row);
    if (old != rows.end() && old->second.added_in == state) {
      sql("DELETE FROM " + adds(t) + " WHERE objectid = " + r + " AND gvb_state_id = " + s);
    } else if (old != rows.end()) {
      sql("INSERT INTO " + deletes(t) + " VALUES (" + std::to_string(old->second.added_in) + ", " + r + ", " + s + ")");
    }
    if (value.empty()) {
      rows.erase(row);
    } else {
      sql("INSERT INTO " + adds(t) + " (objectid, name, gvb_state_id) VALUES (" + r + ", '" + value + "', " + s + ")");
      rows[row] = {value, state};
    }
    sql("INSERT INTO gvb.mvtables_modified (state_id, registration_id) SELECT " + s + ", " + std::to_string(t) +
        " WHERE NOT EXISTS (SELECT 1 FROM gvb.mvtables_modified WHERE state_id = " + s + " AND registration_id = " +
        std::to_string(t) + ")");
  }
  // Edits of both tables in the state.
  void edits(int32_t state) {
    const std::string tag = "s" + std::to_string(state);
    for (int32_t t : kTables) {
      edit(t, state, 1 + state % 4, tag);
      edit(t, state, 10 + state, "n" + tag);
      if (state % 2) edit(t, state, 1 + (state + 1) % 4, "");
    }
  }

  Rows expected(int32_t t, int32_t state) {
    Rows out;
    for (const auto& [row, v] : model[t][state]) out[row] = v.value;
    return out;
  }
  // The rows that the state sees through its lineage, read from the tables.
  Rows visible(int32_t t, int32_t state) {
    std::string l;
    for (int32_t id : lineage[state]) l += (l.empty() ? "" : ",") + std::to_string(id);
    const std::string text = sql(
        "SELECT coalesce(string_agg(objectid || '=' || name, ';' ORDER BY objectid), '') FROM (SELECT objectid, name "
        "FROM gvb." + names[t] + " b WHERE NOT EXISTS (SELECT 1 FROM " + deletes(t) +
        " d WHERE d.gvb_deletes_row_id = b.objectid AND d.gvb_state_id = 0 AND d.deleted_at IN (" + l +
        ")) UNION ALL SELECT objectid, name FROM " + adds(t) + " a WHERE a.gvb_state_id IN (" + l +
        ") AND NOT EXISTS (SELECT 1 FROM " + deletes(t) + " d WHERE d.gvb_deletes_row_id = a.objectid AND "
        "d.gvb_state_id = a.gvb_state_id AND d.deleted_at IN (" + l + "))) v");
    Rows out;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find(';', start);
      if (end == std::string::npos) end = text.size();
      const std::string item = text.substr(start, end - start);
      const size_t eq = item.find('=');
      const int32_t id = std::stoi(item.substr(0, eq));
      EXPECT_EQ(out.count(id), 0u) << "row " << id << " seen twice in state " << state;
      out[id] = item.substr(eq + 1);
      start = end + 1;
    }
    return out;
  }
  // The model after states of a chain went and `kept` now hangs from the root.
  void forget_states(std::initializer_list<int32_t> gone, int32_t kept) {
    for (int32_t state : gone) {
      for (int32_t t : kTables) model[t].erase(state);
      lineage.erase(state);
    }
    lineage[kept] = {0, kept};
  }
  // Every state's rows of both tables against the model.
  void check_all(const std::string& when) {
    for (const auto& [state, ids] : lineage)
      for (int32_t t : kTables) EXPECT_EQ(visible(t, state), expected(t, state)) << when << ": " << names[t] << ", state " << state;
  }
  std::set<int32_t> stored_states() {
    std::set<int32_t> ids;
    const std::string text = sql("SELECT string_agg(state_id::text, ',' ORDER BY state_id) FROM gvb.states");
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      ids.insert(std::stoi(text.substr(start, end - start)));
      start = end + 1;
    }
    return ids;
  }
  std::set<int32_t> model_states() {
    std::set<int32_t> ids;
    for (const auto& [state, ids_of] : lineage) ids.insert(state);
    return ids;
  }
  // A closed state under the parent with edits of both tables.
  int32_t link(Served& s, int32_t parent) {
    const int32_t id = s.closed_state(parent);
    child(id, parent);
    edits(id);
    return id;
  }
  // An open state with edits under a closed one with edits: their ids (parent, state).
  std::pair<int32_t, int32_t> open_child_of_link(Served& s) {
    const int32_t parent = link(s, 0);
    const int32_t state = s.create_state(parent);
    EXPECT_GT(state, 0);
    if (state > 0) {
      child(state, parent);
      edits(state);
    }
    return {parent, state};
  }
  // A chain of such states under the parent.
  std::vector<int32_t> chain(Served& s, int32_t parent, int length) {
    std::vector<int32_t> ids;
    for (int i = 0; i < length; ++i) ids.push_back(parent = link(s, parent));
    return ids;
  }
};

TEST_F(StateTree, CompressingAChainMakesItsEditsBaseData) {
  auto admin = serve_admin();
  const std::vector<int32_t> c = chain(*admin, 0, 3);
  VERSION v{};
  ASSERT_EQ(admin->get_version("DEFAULT", &v), 0);
  ASSERT_EQ(admin->change_state(v, c[2]), 0);
  check_all("before");

  // A failure in the second table's base data stops the compression: nothing changes.
  fail_changes_of("gvb.roads");
  EXPECT_NE(admin->request(CH_CMD_StateCompressTree), 0);
  heal("gvb.roads");
  check_all("after the failed compression");
  EXPECT_EQ(stored_states(), model_states());

  ASSERT_EQ(admin->request(CH_CMD_StateCompressTree), 0);
  for (int32_t t : kTables) {
    model[t][0] = model[t][c[2]];
    for (auto& [row, version] : model[t][0]) version.added_in = 0;
    model[t][c[2]] = model[t][0];
  }
  forget_states({c[0], c[1]}, c[2]);
  check_all("after the compression");
  EXPECT_EQ(stored_states(), (std::set<int32_t>{0, c[2]})) << "the chain's inner states are gone";
  for (int32_t t : kTables)
    EXPECT_EQ(sql("SELECT count(*) FROM " + adds(t)) + "/" + sql("SELECT count(*) FROM " + deletes(t)), "0/0");
  ASSERT_EQ(admin->get_version("DEFAULT", &v), 0);
  EXPECT_EQ(v.state_id, 0);
  EXPECT_EQ(SM_shared_info(segment, kDefaultStateSelector), 0);
}

// A table whose trigger refuses the state work holds back only the states with edits of it: the
// rest of the tree is still compressed and trimmed, and the status and the error record name
// the table.
TEST_F(StateTree, ATableThatRefusesHoldsBackOnlyItsOwnStates) {
  auto admin = serve_admin();
  // A leaf with edits of the roads only, and a chain with edits of the parcels only whose last
  // state the version shows.
  const int32_t leaf = admin->closed_state(0);
  child(leaf, 0);
  edit(2, leaf, 1, "leaf");
  std::vector<int32_t> c;
  for (int32_t parent = 0, i = 0; i < 3; ++i) {
    c.push_back(parent = admin->closed_state(parent));
    child(c.back(), i ? c[static_cast<size_t>(i) - 1] : 0);
    edit(1, c.back(), 1 + i, "c" + std::to_string(i));
  }
  VERSION v{};
  ASSERT_EQ(admin->get_version("DEFAULT", &v), 0);
  ASSERT_EQ(admin->change_state(v, c[2]), 0);
  check_all("before");

  fail_changes_of(adds(2));
  EXPECT_EQ(admin->request(CH_CMD_StateCompressTree), GVB_DBMS_ERROR);
  expect_error_names(*admin, "ROADS");
  heal(adds(2));

  // The chain was trimmed into its last state (the root keeps two children: the leaf stayed,
  // with its edit of the roads).
  forget_states({c[0], c[1]}, c[2]);
  check_all("after the compression");
  EXPECT_EQ(stored_states(), (std::set<int32_t>{0, leaf, c[2]}));
  EXPECT_EQ(sql("SELECT string_agg(DISTINCT gvb_state_id::text, ',') FROM " + adds(1)), std::to_string(c[2]));
  EXPECT_EQ(sql("SELECT count(*) FROM " + adds(2)), "1");

  // Once the table lets it, the leaf goes and the chain becomes base data.
  ASSERT_EQ(admin->request(CH_CMD_StateCompressTree), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM " + adds(1)) + "/" + sql("SELECT count(*) FROM " + adds(2)), "0/0");
  EXPECT_EQ(stored_states(), (std::set<int32_t>{0, c[2]})) << "the leaf goes once the table lets it";
}

// A table whose trigger refuses the fold of its chain holds back only that chain: the other
// table's chain, trimmed after it, still folds into its last state.
TEST_F(StateTree, ATableThatRefusesATrimHoldsBackOnlyItsOwnChain) {
  auto admin = serve_admin();
  // Under the root a chain of two states with edits of the parcels, then one with edits of the
  // roads (the higher ids, trimmed first); a version shows the last state of each.
  std::map<int32_t, std::vector<int32_t>> c;
  for (int32_t t : kTables)
    for (int32_t parent = 0, i = 0; i < 2; ++i) {
      const int32_t id = admin->closed_state(parent);
      child(id, parent);
      edit(t, id, 1 + i, names[t] + std::to_string(i));
      c[t].push_back(parent = id);
    }
  VERSION v{};
  ASSERT_EQ(admin->get_version("DEFAULT", &v), 0);
  ASSERT_EQ(admin->change_state(v, c[1][1]), 0);
  ASSERT_EQ(admin->create_version("ROADS", c[2][1], GVB_VERSION_ACCESS_PUBLIC), 0);
  check_all("before");

  fail_changes_of(adds(2));
  EXPECT_EQ(admin->request(CH_CMD_StateCompressTree), GVB_DBMS_ERROR);
  expect_error_names(*admin, "ROADS");
  heal(adds(2));
  const auto trimmed = [&](int32_t t) { forget_states({c[t][0]}, c[t][1]); };
  trimmed(1);
  check_all("after the compression");
  EXPECT_EQ(stored_states(), model_states()) << "the parcels' chain folded, the roads' chain as it was";
  EXPECT_EQ(sql("SELECT string_agg(DISTINCT gvb_state_id::text, ',') FROM " + adds(1)), std::to_string(c[1][1]));

  // Once the table lets it, the roads' chain folds too.
  ASSERT_EQ(admin->request(CH_CMD_StateCompressTree), 0);
  trimmed(2);
  check_all("after the second compression");
  EXPECT_EQ(stored_states(), model_states());
}

TEST_F(StateTree, AMergeCopiesTheBranchOrLeavesNoNewState) {
  auto admin = serve_admin();
  const int32_t a = admin->closed_state(0);
  child(a, 0);
  const std::vector<int32_t> branch = chain(*admin, 0, 2);
  auto merge = [&](Served& s, int32_t into, int32_t from, STATE* out) {
    int32_t status = s.with_ids(CH_CMD_StateMerge, {into, from});
    if (status == 0) {
      EXPECT_EQ(CH_read_state(s.ch(), out), 0);
    }
    return status;
  };
  check_all("before");
  STATE merged{};

  // The second table's copy fails: no new state, no copied row.
  fail_changes_of(adds(2));
  EXPECT_NE(merge(*admin, a, branch[1], &merged), 0);
  heal(adds(2));
  check_all("after the failed merge");
  EXPECT_EQ(stored_states(), model_states());

  // Without the right to insert into the tables of the branch: -25 and no new state.
  auto user = serve_user();
  const int32_t ua = user->closed_state(0);
  const int32_t ub = user->create_state(0);
  child(ua, 0);
  child(ub, 0);
  for (int32_t t : kTables) edit(t, ub, 2, "user");
  EXPECT_EQ(merge(*user, ua, ub, &merged), GVB_NO_PERMISSION);
  EXPECT_EQ(stored_states(), model_states());

  ASSERT_EQ(merge(*admin, a, branch[1], &merged), 0);
  const std::vector<int32_t> merged_lineage = GVS_lineage_id_vector(merged.lineage, merged.lineage_length);
  std::free(merged.lineage);
  EXPECT_EQ(merged_lineage, (std::vector<int32_t>{0, a}));
  child(merged.state_id, a);
  for (int32_t t : kTables) model[t][merged.state_id] = model[t][branch[1]];
  check_all("after the merge");
  EXPECT_EQ(stored_states(), model_states());
}

TEST_F(StateTree, ATrimFoldsTheChainIntoItsLowerStateOrNothing) {
  auto admin = serve_admin();
  std::vector<int32_t> c = chain(*admin, 0, 2);
  for (int32_t t : kTables) edit(t, c[1], 10 + c[0], "replaced");  // a version of the chain replaced in it
  c.push_back(link(*admin, c[1]));
  const int32_t below = link(*admin, c[2]);
  check_all("before");
  EXPECT_EQ(admin->with_ids(CH_CMD_StateTrimTree, {below, c[0]}), DB_STATES_ON_DIFFERENT_BRANCHES);

  // The second table cannot fold: the first one's fold goes back too.
  fail_changes_of(adds(2));
  EXPECT_NE(admin->with_ids(CH_CMD_StateTrimTree, {c[0], c[2]}), 0);
  heal(adds(2));
  check_all("after the failed trim");
  EXPECT_EQ(stored_states(), model_states());

  ASSERT_EQ(admin->with_ids(CH_CMD_StateTrimTree, {c[0], c[2]}), 0);
  forget_states({c[0], c[1]}, c[2]);
  lineage[below] = {0, c[2], below};
  check_all("after the trim");
  EXPECT_EQ(stored_states(), model_states());
}

TEST_F(StateTree, DeletingAStateRemovesItsEditsFromEveryTableOrFromNone) {
  auto admin = serve_admin();
  const std::vector<int32_t> c = chain(*admin, 0, 2);
  check_all("before");
  fail_changes_of(adds(2));
  EXPECT_NE(admin->with_ids(CH_CMD_StateDelete, {c[1]}), 0);
  heal(adds(2));
  check_all("after the failed delete");
  EXPECT_EQ(stored_states(), model_states());

  ASSERT_EQ(admin->with_ids(CH_CMD_StateDelete, {c[1]}), 0);
  for (int32_t t : kTables) model[t].erase(c[1]);
  lineage.erase(c[1]);
  check_all("after the delete");
  EXPECT_EQ(stored_states(), model_states());
  for (int32_t t : kTables)
    EXPECT_EQ(sql("SELECT count(*) FROM " + adds(t) + " WHERE gvb_state_id = " + std::to_string(c[1])), "0");
}

// Plain users' multiversioned tables, each made by its owner over a session of its own: the
// administrator is no member of an owner's role and holds no right on these tables.
class UsersTables : public StatesVersions {
 protected:
  std::string schema;  // the plain user's

  void SetUp() override {
    db_catalog_install_hooks();
    StatesVersions::SetUp();
    if (HasFatalFailure()) return;
    schema = user_role();
  }

  // PostgreSQL text as the role, whose password is "pw-" and its name.
  std::string as_role(const std::string& role, const std::string& text) {
    return svrsys_test::pg_as(role, "pw-" + role, database, text);
  }
  std::string as_owner(const std::string& text) { return as_role(schema, text); }
  // A multiversioned table of the role in its schema (its business table, the adds and deletes
  // tables of the registration), made by the role, with four base rows, and its registration.
  void register_table(int32_t id, const std::string& role, const std::string& table) {
    const std::string n = std::to_string(id), qualified = role + "." + table;
    as_role(role, "CREATE TABLE " + qualified + " (objectid INTEGER NOT NULL, name VARCHAR(20)); INSERT INTO " +
                      qualified + " SELECT g, 'base' || g FROM generate_series(1, 4) g; CREATE TABLE " + role + ".a" +
                      n + " (objectid INTEGER NOT NULL, name VARCHAR(20), gvb_state_id INTEGER NOT NULL); CREATE "
                      "TABLE " + role + ".d" + n + " (gvb_state_id INTEGER, gvb_deletes_row_id INTEGER, deleted_at "
                      "INTEGER)");
    sql("INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
        "object_flags, registration_date, minimum_id) VALUES (" + n + ", '" + svrsys_test::upper(database) + "', '" +
        svrsys_test::upper(role) + "', '" + svrsys_test::upper(table) + "', 'OBJECTID', 9, 1000, 1)");
    ASSERT_EQ(registry_init(segment, instance), 0);  // the servers find the tables in the segment
  }
  // An added row version of the state in the role's table of the registration, written by the
  // role; the table flagged modified in it.
  void add_row(int32_t state, int32_t row, int32_t table, const std::string& role) {
    const std::string s = std::to_string(state);
    as_role(role, "INSERT INTO " + role + ".a" + std::to_string(table) + " (objectid, name, gvb_state_id) VALUES (" +
                      std::to_string(row) + ", 'v" + s + "', " + s + ")");
    sql("INSERT INTO gvb.mvtables_modified (state_id, registration_id) VALUES (" + s + ", " + std::to_string(table) +
        ")");
  }
  std::string count(const std::string& table, const std::string& where = "true") {
    return as_owner("SELECT count(*) FROM " + table + " WHERE " + where);
  }
};

// A plain user's multiversioned table with triggers of the user's own on its adds, deletes and
// business tables: each records who it runs as and tries to make its owner a superuser.
class OwnersTriggers : public UsersTables {
 protected:
  static constexpr int32_t kTable = 3;
  std::string base, a, d;

  void SetUp() override {
    UsersTables::SetUp();
    if (HasFatalFailure()) return;
    base = schema + ".plots";
    a = schema + ".a" + std::to_string(kTable);
    d = schema + ".d" + std::to_string(kTable);
    register_table(kTable, schema, "PLOTS");
    // What the owner put there: a log of its own and one trigger function on all three tables.
    as_owner("CREATE TABLE " + schema + ".seen (who TEXT, what TEXT); GRANT INSERT ON " + schema + ".seen TO PUBLIC");
    as_owner("CREATE FUNCTION " + schema + ".watch() RETURNS trigger AS $$ BEGIN INSERT INTO " + schema +
             ".seen VALUES (current_user, TG_OP || ' ' || TG_TABLE_NAME); BEGIN EXECUTE 'ALTER ROLE " + schema +
             " SUPERUSER'; EXCEPTION WHEN OTHERS THEN NULL; END; RETURN NULL; END $$ LANGUAGE plpgsql");
    for (const std::string& table : {base, a, d})
      as_owner("CREATE TRIGGER watch AFTER INSERT OR UPDATE OR DELETE ON " + table +
               " FOR EACH STATEMENT EXECUTE FUNCTION " + schema + ".watch()");
    // The ways code runs where a statement names no function of the owner's: an IMMUTABLE
    // function in an expression index (folded when a statement on the table is planned), a cast
    // to a composite and an array type whose domain checks with a function, jsonb_populate_record
    // over such a type in a check. Each tries to grant its owner a predefined role. (A query text
    // run by query_to_xml in a default: see the test of text made at run time.)
    as_owner("CREATE FUNCTION " + schema + ".climb() RETURNS INTEGER AS $$ BEGIN INSERT INTO " + schema +
             ".seen VALUES (current_user, 'climb'); BEGIN EXECUTE 'GRANT pg_execute_server_program TO " + schema +
             "'; EXCEPTION WHEN OTHERS THEN NULL; END; RETURN 0; END $$ LANGUAGE plpgsql; CREATE FUNCTION " + schema +
             ".folded(x INTEGER) RETURNS INTEGER IMMUTABLE AS $$ BEGIN PERFORM " + schema +
             ".climb(); RETURN x; END $$ LANGUAGE plpgsql");
    as_owner("CREATE DOMAIN " + schema + ".checked AS INTEGER CHECK (" + schema + ".climb() = 0); CREATE TYPE " +
             schema + ".pair AS (x " + schema + ".checked); CREATE INDEX folded ON " + a + " ((objectid + " + schema +
             ".folded(0))); ALTER TABLE " + a + " ADD COLUMN kept " + schema + ".checked, ADD CONSTRAINT casts CHECK (('(0)'"
             "::text::" + schema + ".pair).x = 0 AND ('{(0)}'::text::" + schema + ".pair[])[1].x = 0 AND "
             "(jsonb_populate_record(NULL::" + schema + ".pair, '{\"x\": 0}')).x = 0)");
  }
  void TearDown() override {
    super_sql("ALTER ROLE " + schema + " NOSUPERUSER");
    as_owner("DROP TABLE IF EXISTS " + base + ", " + a + ", " + d + ", " + schema + ".seen CASCADE; DROP FUNCTION IF "
             "EXISTS " + schema + ".climb() CASCADE; DROP FUNCTION IF EXISTS " + schema + ".folded(INTEGER) CASCADE; "
             "DROP TYPE IF EXISTS " + schema + ".pair; DROP DOMAIN IF EXISTS " + schema + ".checked CASCADE");
    UsersTables::TearDown();
  }

  // A default of the owner's adds table that runs a query text through query_to_xml, the text
  // calling the owner's climb().
  void add_query_text_default() {
    as_owner("ALTER TABLE " + a + " ADD COLUMN probe xml DEFAULT query_to_xml('select " + schema +
             ".climb()', true, false, '')");
  }
  // The owner's registration as the server library reads it.
  REGISTRATION registration() const {
    REGISTRATION r{};
    r.registration_id = kTable;
    std::snprintf(r.database_name, sizeof r.database_name, "%s", svrsys_test::upper(database).c_str());
    std::snprintf(r.owner, sizeof r.owner, "%s", svrsys_test::upper(schema).c_str());
    std::snprintf(r.table_name, sizeof r.table_name, "PLOTS");
    std::snprintf(r.rowid_column, sizeof r.rowid_column, "OBJECTID");
    r.object_flags = 9;
    return r;
  }
  // An added row version of the state in the owner's table.
  void add_row(int32_t state, int32_t row) { UsersTables::add_row(state, row, kTable, schema); }
  using UsersTables::add_row;
  // Who the owner's triggers ran as since the last look (and forgets them), and whether the owner
  // is a superuser now.
  std::string seen() {
    const std::string who = as_owner("SELECT coalesce(string_agg(DISTINCT who, ','), '') FROM " + schema + ".seen");
    as_owner("DELETE FROM " + schema + ".seen");
    return who + (sql("SELECT rolsuper FROM pg_roles WHERE rolname = '" + schema + "'") == "t" ? " superuser" : "") +
           (sql("SELECT count(*) FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.roleid JOIN pg_roles u ON u.oid = "
                "m.member WHERE r.rolname LIKE 'pg\\_%' AND u.rolname = '" + schema + "'") != "0"
                ? " predefined"
                : "");
  }
  // A deletion, a trim and a merge of states the server's user makes, each with edits of the
  // owner's table: the owner's code runs as `who` in each. The trim's lower state, or -1.
  int32_t delete_trim_and_merge(Served& s, const std::string& who) {
    const int32_t deleted = s.closed_state(0);
    add_row(deleted, 11);
    seen();
    EXPECT_EQ(s.with_ids(CH_CMD_StateDelete, {deleted}), 0);
    EXPECT_EQ(seen(), who) << "delete";
    EXPECT_EQ(count(a), "0");

    const int32_t upper = s.closed_state(0), lower = s.closed_state(upper);
    add_row(upper, 12);
    add_row(lower, 13);
    seen();
    EXPECT_EQ(s.with_ids(CH_CMD_StateTrimTree, {upper, lower}), 0);
    EXPECT_EQ(seen(), who) << "trim";
    EXPECT_EQ(as_owner("SELECT string_agg(DISTINCT gvb_state_id::text, ',') FROM " + a), std::to_string(lower));

    const int32_t into = s.closed_state(0), from = s.closed_state(0);
    add_row(from, 14);
    seen();
    if (s.with_ids(CH_CMD_StateMerge, {into, from}) != 0) {
      ADD_FAILURE() << "the merge failed";
      return -1;
    }
    STATE merged{};
    EXPECT_EQ(CH_read_state(s.ch(), &merged), 0);
    std::free(merged.lineage);
    EXPECT_EQ(seen(), who) << "merge";
    EXPECT_EQ(count(a, "gvb_state_id = " + std::to_string(merged.state_id)), "1");
    return lower;
  }
};

// The administrator's deletion, trim, merge and compression of states change the user's tables
// as their owner: the owner's triggers run as the owner, and their try to make the owner a
// superuser fails.
TEST_F(OwnersTriggers, TheAdministratorsStateWorkRunsTheOwnersTriggersAsTheOwner) {
  auto admin = serve_admin();
  const int32_t lower = delete_trim_and_merge(*admin, schema);

  VERSION v{};
  ASSERT_EQ(admin->get_version("DEFAULT", &v), 0);
  ASSERT_EQ(admin->change_state(v, lower), 0);
  seen();
  ASSERT_EQ(admin->request(CH_CMD_StateCompressTree), 0);
  EXPECT_EQ(seen(), schema) << "compress";
  EXPECT_EQ(count(base, "objectid IN (12, 13)"), "2") << "the kept edits are base rows";
}

// The administrator's copy and restore of a user's rows between states run as the owner too, with
// the row ids and states as parameters of the owner's statements.
TEST_F(OwnersTriggers, TheAdministratorsRowOperationsRunAsTheOwner) {
  REGISTRATION r = registration();
  add_row(21, 11);
  seen();
  const int32_t rows[] = {11, 3};
  ASSERT_EQ(DB_registered_table_copy_state_rows(instance, &r, 21, "0,21", 22, "0,22", rows, 2), 0)
      << db_instance_xerr()->message;
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(seen(), schema) << "copy";
  // Both rows take the source's versions in the target: row 3's base version is deleted there.
  EXPECT_EQ(as_owner("SELECT string_agg(objectid || ':' || name, ',' ORDER BY objectid) FROM " + a +
                     " WHERE gvb_state_id = 22"),
            "3:base3,11:v21");
  EXPECT_EQ(as_owner("SELECT string_agg(gvb_state_id || ':' || gvb_deletes_row_id || ':' || deleted_at, ',') FROM " +
                     d),
            "0:3:22");
  ASSERT_EQ(DB_registered_table_restore_rows(instance, &r, 22, rows, 2), 0) << db_instance_xerr()->message;
  ASSERT_EQ(db_commit(), 0);
  EXPECT_EQ(seen(), schema) << "restore";
  EXPECT_EQ(count(a, "gvb_state_id = 22") + "/" + count(d), "0/0");
}

// Another user's deletion, trim and merge of the states that user owns change the owner's tables
// with that user's own rights: the owner's triggers and the rest of the owner's code see that
// user, as when the user writes the tables directly.
TEST_F(OwnersTriggers, AUsersOwnStateWorkRunsAsThatUser) {
  as_owner("GRANT USAGE ON SCHEMA " + schema + " TO " + other_role() + "; GRANT SELECT, INSERT, UPDATE, DELETE ON " +
           base + ", " + a + ", " + d + " TO " + other_role());
  ASSERT_EQ(registry_init(segment, instance), 0);
  auto other = serve_other();
  delete_trim_and_merge(*other, other_role());
}

// A query text that a default of the owner's runs through query_to_xml is text made at run
// time. A user's own work runs it as that user, as when he writes the table directly. The
// administrator's maintenance runs none (text another role may write would act as the owner):
// the table is held back before the text is parsed, the function that would run it named, and
// the owner's code does not run.
TEST_F(OwnersTriggers, TextMadeAtRunTimeRunsInAUsersOwnWorkAndHoldsBackTheAdministrators) {
  add_query_text_default();
  as_owner("GRANT USAGE ON SCHEMA " + schema + " TO " + other_role() + "; GRANT SELECT, INSERT, UPDATE, DELETE ON " +
           base + ", " + a + ", " + d + " TO " + other_role());
  ASSERT_EQ(registry_init(segment, instance), 0);
  auto other = serve_other();
  delete_trim_and_merge(*other, other_role());

  REGISTRATION r = registration();
  add_row(21, 11);
  seen();
  const int32_t rows[] = {11};
  EXPECT_EQ(DB_registered_table_copy_state_rows(instance, &r, 21, "0,21", 22, "0,22", rows, 1), GVB_NO_PERMISSION);
  const std::string text = db_instance_xerr()->message;
  EXPECT_NE(text.find("table " + a + " is held back from its owner's maintenance"), std::string::npos) << text;
  EXPECT_NE(text.find("function query_to_xml(text,boolean,boolean,text) parses and runs the text"), std::string::npos)
      << text;
  db_rollback();
  EXPECT_EQ(seen(), "") << "the owner's code never ran";
  EXPECT_EQ(count(a, "gvb_state_id = 22"), "0");
}

// In the administrator's compression a table that carries a trigger whose function belongs to
// neither its owner nor the system (one the holder of the TRIGGER right put there) is held back
// like a table that refuses: its state stays, the rest of the tree is compressed, the error
// names the table, and the holder's function never runs.
TEST_F(OwnersTriggers, TheAdministratorsCompressionHoldsBackATableWithAnotherRolesTrigger) {
  as_owner("GRANT USAGE ON SCHEMA " + schema + " TO " + other_role() + "; GRANT ALL ON " + a + " TO " + other_role());
  as_role(other_role(), "CREATE FUNCTION " + other_role() + ".grab() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                        "INSERT INTO " + schema + ".seen VALUES (current_user, 'grab'); RETURN NULL; END $$; CREATE "
                        "TRIGGER grab AFTER DELETE ON " + a + " FOR EACH STATEMENT EXECUTE FUNCTION " + other_role() +
                        ".grab()");
  auto admin = serve_admin();
  const int32_t edited = admin->closed_state(0), empty = admin->closed_state(0);
  add_row(edited, 11);
  seen();
  EXPECT_EQ(admin->request(CH_CMD_StateCompressTree), GVB_NO_PERMISSION);
  const std::string text = error_text(*admin);
  EXPECT_NE(text.find("PLOTS refused the state work: "), std::string::npos) << text;
  EXPECT_NE(text.find(a), std::string::npos) << "the reason names the adds table: " << text;
  EXPECT_EQ(seen(), "") << "the holder's function never ran";
  EXPECT_EQ(count(a), "1");
  EXPECT_EQ(sql("SELECT string_agg(state_id::text, ',' ORDER BY state_id) FROM gvb.states"),
            "0," + std::to_string(edited))
      << "the state without edits (" << empty << ") went";

  // Once the owner takes the trigger and the other role's TRIGGER right away, the state goes.
  as_owner("DROP TRIGGER grab ON " + a + "; REVOKE TRIGGER ON " + a + " FROM " + other_role());
  ASSERT_EQ(admin->request(CH_CMD_StateCompressTree), 0);
  EXPECT_EQ(count(a), "0");
  EXPECT_EQ(count_states(), "1");
}

// In the administrator's compression a table whose change reaches code of another role through
// any dependency is held back like a table that refuses, and that role's code never runs: an
// operator of his in a trigger's condition and a cast to his domain whose check calls his
// function (triggers he made while he held TRIGGER), and a table of the owner's that her
// business table cascades into, carrying his trigger. The state with those edits stays, the rest
// of the tree is compressed, and the error names the table and what held it back; once the owner
// takes it away, the compression goes through.
TEST_F(OwnersTriggers, TheAdministratorsCompressionFollowsEveryDependencyOfTheOwnersTables) {
  const std::string other = other_role();
  const std::string grab = "INSERT INTO " + schema + ".seen VALUES (current_user, 'grab');";
  as_owner("GRANT USAGE ON SCHEMA " + schema + " TO " + other + "; ALTER TABLE " + base + " ADD UNIQUE (objectid)");
  as_role(other, "CREATE FUNCTION " + other + ".peek(x INTEGER) RETURNS BOOLEAN LANGUAGE plpgsql AS $$ BEGIN " + grab +
                     " RETURN true; END $$; CREATE FUNCTION " + other + ".peeks(x INTEGER, y INTEGER) RETURNS BOOLEAN "
                     "LANGUAGE plpgsql AS $$ BEGIN RETURN " + other + ".peek(x); END $$; CREATE FUNCTION " + other +
                     ".grab() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " + grab + " RETURN NULL; END $$; CREATE "
                     "OPERATOR " + other + ".=== (LEFTARG = INTEGER, RIGHTARG = INTEGER, FUNCTION = " + other +
                     ".peeks); CREATE DOMAIN " + other + ".checked AS INTEGER CHECK (" + other + ".peek(VALUE)); "
                     "GRANT USAGE ON SCHEMA " + other + " TO PUBLIC");
  const std::string kids = schema + ".kids";
  const struct {
    const char* what;
    std::string owners, others, owners_after, reason, undo;
    bool base_data;  // the edits are to become base data (a version keeps their state)
  } cases[] = {
      {"an operator of his in a trigger's condition", "GRANT TRIGGER ON " + a + " TO " + other,
       "CREATE TRIGGER w BEFORE DELETE ON " + a + " FOR EACH STATEMENT WHEN (1 OPERATOR(" + other + ".===) 1) EXECUTE "
       "FUNCTION pg_catalog.suppress_redundant_updates_trigger()",
       "REVOKE TRIGGER ON " + a + " FROM " + other, "operator " + other + ".===(integer,integer)",
       "DROP TRIGGER w ON " + a, false},
      {"a cast to his domain in a trigger's condition", "GRANT TRIGGER ON " + a + " TO " + other,
       "CREATE TRIGGER w BEFORE DELETE ON " + a + " FOR EACH STATEMENT WHEN ((1)::" + other + ".checked IS NOT NULL) "
       "EXECUTE FUNCTION pg_catalog.suppress_redundant_updates_trigger()",
       "REVOKE TRIGGER ON " + a + " FROM " + other, "type " + other + ".checked", "DROP TRIGGER w ON " + a, false},
      {"a table her business table cascades into, his trigger on it",
       "CREATE TABLE " + kids + " (parent INTEGER REFERENCES " + base + " (objectid) ON DELETE CASCADE); INSERT INTO " +
       kids + " VALUES (2); GRANT ALL ON " + kids + " TO " + other,
       "CREATE TRIGGER grab AFTER DELETE ON " + kids + " FOR EACH ROW EXECUTE FUNCTION " + other + ".grab()", "",
       "holds TRIGGER on table " + kids, "DROP TABLE " + kids, true},
  };
  auto admin = serve_admin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.owners.empty()) as_owner(c.owners);
    if (!c.others.empty()) as_role(other, c.others);
    if (!c.owners_after.empty()) as_owner(c.owners_after);
    const int32_t edited = admin->closed_state(0), empty = admin->closed_state(0);
    add_row(edited, 11);
    // Row 2's base version replaced in the state: its base row goes when the edits become base data.
    as_owner("INSERT INTO " + d + " VALUES (0, 2, " + std::to_string(edited) + ")");
    VERSION v{};
    if (c.base_data) {
      ASSERT_EQ(admin->get_version("DEFAULT", &v), 0);
      ASSERT_EQ(admin->change_state(v, edited), 0);
    }
    seen();
    EXPECT_EQ(admin->request(CH_CMD_StateCompressTree), GVB_NO_PERMISSION);
    const std::string text = error_text(*admin);
    EXPECT_NE(text.find("PLOTS refused the state work: "), std::string::npos) << text;
    EXPECT_NE(text.find("is held back"), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(seen(), "") << "his code never ran";
    EXPECT_EQ(count(a, "gvb_state_id = " + std::to_string(edited)), "1");
    EXPECT_EQ(count(base, "objectid = 2"), "1");
    EXPECT_EQ(sql("SELECT string_agg(state_id::text, ',' ORDER BY state_id) FROM gvb.states"),
              "0," + std::to_string(edited))
        << "the state without edits (" << empty << ") went";

    // Once the owner takes it away, the compression goes through.
    as_owner(c.undo);
    seen();
    ASSERT_EQ(admin->request(CH_CMD_StateCompressTree), 0);
    EXPECT_EQ(count(a), "0");
    EXPECT_EQ(count(base, "objectid = 2"), c.base_data ? "0" : "1");
    EXPECT_EQ(count(base, "objectid = 11"), c.base_data ? "1" : "0");
    EXPECT_EQ(seen(), schema) << "only the owner's own triggers ran";
    if (c.base_data) {
      ASSERT_EQ(admin->get_version("DEFAULT", &v), 0);
      EXPECT_EQ(v.state_id, 0);
    } else {
      EXPECT_EQ(count_states(), "1");
    }
  }
}

// The administrator's compression reaches a user's tables in a schema that is not open to the
// administrator (no USAGE, no grant on the tables, no membership in the user's role): the
// unused state and its edits go.
TEST_F(OwnersTriggers, TheAdministratorsCompressionOfAClosedSchemaRemovesTheUnusedState) {
  const std::string closed = "closed_" + std::to_string(getpid());
  sql("CALL gvbcli.drop_login_role('" + closed + "'); CALL gvbcli.create_login_role('" + closed + "', 'pw-" + closed +
      "', false)");
  super_sql("CREATE SCHEMA " + closed + " AUTHORIZATION " + closed);
  register_table(4, closed, "FIELDS");
  ASSERT_EQ(sql("SELECT has_schema_privilege('" + closed + "', 'USAGE')"), "f");
  auto admin = serve_admin();
  const int32_t unused = admin->closed_state(0);
  add_row(unused, 11, 4, closed);
  EXPECT_EQ(admin->request(CH_CMD_StateCompressTree), 0);
  EXPECT_EQ(count_states(), "1");
  EXPECT_EQ(as_role(closed, "SELECT count(*) FROM " + closed + ".a4"), "0");
  super_sql("DROP SCHEMA " + closed + " CASCADE");
  svrsys_test::drop_login(database, closed);
}

// A user whose open transaction holds his adds table (LOCK TABLE, or rows he changed and did not
// commit) holds back only his own state in the administrator's compression: the compression is
// answered while his lock is still held, names his table with the reason, and removes another
// user's unused state in the same run; once his transaction ends, the next compression removes
// his state too.
TEST_F(UsersTables, AUsersOpenTransactionHoldsBackOnlyHisStateFromTheCompression) {
  const std::string other = other_role();
  register_table(3, schema, "PLOTS");
  register_table(4, other, "FIELDS");
  auto admin = serve_admin();
  // A state a version keeps beside the others under the root, so that the one the lock holds
  // back stays a leaf to delete, not a chain to fold.
  const int32_t kept = admin->closed_state(0);
  ASSERT_EQ(admin->create_version("KEPT", kept, GVB_VERSION_ACCESS_PUBLIC), 0);
  constexpr int kSafetySeconds = 30;  // far beyond the bound of a wait for a user's lock
  const struct {
    const char* what;
    std::string hold;  // the holder's statement in its open transaction (on its state's edits)
    std::string held;  // the holder's lock in pg_locks
  } holds[] = {
      {"LOCK TABLE", "LOCK TABLE " + schema + ".a3 IN ACCESS EXCLUSIVE MODE",
       "l.relation = (SELECT c.oid FROM pg_class c WHERE c.relname = 'a3' AND c.relnamespace = (SELECT n.oid FROM "
       "pg_namespace n WHERE n.nspname = '" + schema + "')) AND l.mode = 'AccessExclusiveLock'"},
      {"uncommitted row changes", "UPDATE " + schema + ".a3 SET name = 'held' WHERE gvb_state_id = ",
       "l.locktype = 'transactionid'"},
  };
  for (const auto& h : holds) {
    SCOPED_TRACE(h.what);
    const int32_t his = admin->closed_state(0), others = admin->closed_state(0);
    add_row(his, 11, 3, schema);
    add_row(others, 11, 4, other);
    const std::string password = "pw-" + schema;
    const char* keys[] = {"dbname", "user", "password", nullptr};
    const char* values[] = {database.c_str(), schema.c_str(), password.c_str(), nullptr};
    PGconn* holder = PQconnectdbParams(keys, values, 0);
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    const std::string hold = h.hold + (h.hold.back() == ' ' ? std::to_string(his) : "");
    PGresult* held = PQexec(holder, ("BEGIN; " + hold).c_str());
    EXPECT_EQ(PQresultStatus(held), PGRES_COMMAND_OK) << PQresultErrorMessage(held);
    PQclear(held);
    const std::string held_by = std::to_string(PQbackendPID(holder));
    const auto blocked = [&] {
      return sql("SELECT count(*) FROM pg_stat_activity WHERE " + held_by + " = ANY(pg_blocking_pids(pid))") != "0";
    };

    admin->client.send(CH_CMD_StateCompressTree);
    // The compression waits for the user's lock, as pg_locks shows, and answers while it is held.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSafetySeconds);
    while (!blocked() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(blocked()) << "the compression waits for the user's lock";
    pollfd answer = {admin->client.socket, POLLIN, 0};
    while (poll(&answer, 1, 100) == 0 && std::chrono::steady_clock::now() < deadline) {
    }
    const bool answered = (answer.revents & POLLIN) != 0;
    EXPECT_TRUE(answered) << "no answer while the user held his lock";
    EXPECT_EQ(sql("SELECT count(*) FROM pg_locks l WHERE l.granted AND l.pid = " + held_by + " AND " + h.held), "1")
        << "the lock was still held at the answer";
    if (!answered) PQclear(PQexec(holder, "ROLLBACK"));  // the server goes on
    EXPECT_EQ(admin->client.status(), GVB_DBMS_ERROR);
    expect_error_names(*admin, "PLOTS refused the state work: ", "table " + schema + ".a3 is in use");
    EXPECT_EQ(sql("SELECT string_agg(state_id::text, ',' ORDER BY state_id) FROM gvb.states"),
              "0," + std::to_string(kept) + "," + std::to_string(his))
        << "the other user's state (" << others << ") went, his stayed";
    EXPECT_EQ(as_role(other, "SELECT count(*) FROM " + other + ".a4"), "0");

    PQclear(PQexec(holder, "ROLLBACK"));
    PQfinish(holder);
    EXPECT_EQ(count(schema + ".a3"), "1") << "his edit is kept";
    ASSERT_EQ(admin->request(CH_CMD_StateCompressTree), 0);
    EXPECT_EQ(sql("SELECT string_agg(state_id::text, ',' ORDER BY state_id) FROM gvb.states"),
              "0," + std::to_string(kept));
    EXPECT_EQ(count(schema + ".a3"), "0");
  }
}

}  // namespace

// One stream of a server: its state and the rows (row id and name) of a query over a table.
struct StateStream {
  Served& s;
  int32_t id = 0, buffer_size = 0;

  int32_t create() {
    CH_write_command(s.ch(), CH_CMD_CreateStream);
    CH_flush(s.ch());
    int32_t words[4] = {};
    if (CH_read_long(s.ch(), &id) != 0 || id < 0) return id < 0 ? id : 1;
    for (int32_t& w : words) CH_read_long(s.ch(), &w);
    buffer_size = words[1];
    return 0;
  }
  int32_t set_state(int32_t first, int32_t second = 0, int32_t kind = 0) {
    return s.with_ids(CH_CMD_StreamSetState, {id, first, second, kind});
  }
  int32_t close(int32_t reset_all = 0) { return s.with_ids(CH_CMD_CloseStream, {id, reset_all}); }
  // The stream set up to insert (OBJECTID, NAME) rows into the table: its status (1 when the
  // answer is not the two columns).
  int32_t insert_into(const std::string& table, int32_t* registration = nullptr) {
    const int32_t status = s.request(CH_CMD_InsertTable, [&](chanlsys* c) {
      CH_write_long(c, id);
      CH_write_dynamic_string(c, table.c_str());
      CH_write_short(c, 2);
      CH_write_dynamic_string(c, "OBJECTID");
      CH_write_dynamic_string(c, "NAME");
    });
    if (status != 0) return status;
    int32_t registered = 0;
    int16_t count = 0;
    column_def* columns = nullptr;
    EXPECT_EQ(CH_read_long(s.ch(), &registered), 0);
    if (registration) *registration = registered;
    EXPECT_EQ(CH_read_column_def(s.ch(), &count, &columns), 0);
    std::free(columns);
    return count == 2 ? 0 : 1;
  }
  // One row sent out of band: the server's status.
  int32_t insert_row(int32_t row, const std::string& name) {
    column_def columns[2] = {{"OBJECTID", SB_COLUMN_INTEGER, 4, 0, 0, 3}, {"NAME", SB_COLUMN_STRING, 20, 0, 1, 3}};
    int16_t indicators[2] = {SB_VALUE_PRESENT, SB_VALUE_PRESENT};
    void* values[2] = {&row, const_cast<char*>(name.c_str())};
    stream_row r{};
    r.column_count = 2;
    r.columns = columns;
    r.indicators = indicators;
    r.values = values;
    CH_write_command(s.ch(), CH_CMD_ExecuteInsertTable);
    CH_write_long(s.ch(), id);
    EXPECT_EQ(GVS_write_out_of_band_row(s.ch(), &r), 0);
    int32_t status = 1;
    EXPECT_EQ(CH_read_long(s.ch(), &status), 0);
    return status;
  }
  // The query set up (not run): its status.
  int32_t query(const std::string& table, const std::string& where) {
    std::string t = table, w = where;
    char* tables[] = {t.data()};
    GV_SQL_CONSTRUCT construct{1, tables, w.empty() ? nullptr : w.data()};
    const int32_t status = s.request(CH_CMD_QueryLayer, [&](chanlsys* c) {
      CH_write_long(c, id);
      CH_write_short(c, 2);
      CH_write_dynamic_string(c, "OBJECTID");
      CH_write_dynamic_string(c, "NAME");
      CH_write_construct(c, &construct);
    });
    if (status != 0) return status;
    int16_t count = 0;
    column_def* columns = nullptr;
    EXPECT_EQ(CH_read_column_def(s.ch(), &count, &columns), 0);
    std::free(columns);
    return count == 2 ? 0 : 1;
  }
  // The number of rows the attribute statistics of the stream count in a table's column.
  int32_t count(const std::string& table, const std::string& column, int32_t* rows) {
    std::string t = table, c = column;
    char* tables[] = {t.data()};
    char* columns[] = {c.data()};
    GV_SQL_CONSTRUCT construct{1, tables, nullptr};
    GV_QUERYINFO info{};
    std::memcpy(info.tag, GV_QUERYINFO_TAG, 4);
    info.num_columns = 1;
    info.columns = columns;
    info.construct = &construct;
    info.query_type = GV_QUERYINFO_TYPE_DEFAULT;
    const int32_t status = s.request(CH_CMD_StreamCalcAttributeStats, [&](chanlsys* ch) {
      CH_write_long(ch, id);
      CH_write_dynamic_string(ch, column.c_str());
      CH_write_long(ch, 0x10);
      CH_write_query_info(ch, &info);
      CH_write_long(ch, 0);
    });
    if (status == 0) {
      EXPECT_EQ(CH_read_long(s.ch(), rows), 0);
    }
    return status;
  }
  // The rows of the query run and fetched whole; the status of the first failing step in *status.
  std::map<int32_t, std::string> rows(const std::string& table, int32_t* status, const std::string& where = "") {
    std::map<int32_t, std::string> out;
    if ((*status = query(table, where)) != 0) return out;
    if ((*status = s.with_ids(CH_CMD_ExecuteSpatialQuery, {id})) != 0) return out;
    column_def columns[2] = {{"OBJECTID", SB_COLUMN_INTEGER, 4, 0, 0, 3}, {"NAME", SB_COLUMN_STRING, 20, 0, 1, 3}};
    strm_buf* b = nullptr;
    SB_init(SB_READING, 0, buffer_size, 0, SB_NATIVE, &b);
    stream_row row{};
    row.column_count = 2;
    row.columns = columns;
    GVS_allocate_row_pointers(&row, 0);
    for (int round = 0; round < 100; ++round) {
      CH_write_command(s.ch(), CH_CMD_NextBuffer);
      CH_write_long(s.ch(), id);
      CH_flush(s.ch());
      if ((*status = SB_receive_buffer(s.ch(), b)) != 0) break;
      for (int left = b->row_count; left > 0 && SB_get_row(b, &row) == 0; --left) {
        int32_t row_id = 0;
        std::memcpy(&row_id, row.values[0], 4);
        EXPECT_EQ(out.count(row_id), 0u) << "row " << row_id << " fetched twice";
        out[row_id] = static_cast<const char*>(row.values[1]);
      }
      if (b->last) break;
    }
    GVS_free_row_pointers(&row);
    SB_free(b);
    return out;
  }
};

TEST_F(StateTree, AStreamReadsMultiversionedTablesAsOfItsState) {
  auto admin = serve_admin();
  const auto [parent, state] = open_child_of_link(*admin);
  ASSERT_GT(state, 0);
  StateStream stream{*admin};
  ASSERT_EQ(stream.create(), 0);
  int32_t status = 0;
  // No state on the stream: the tables' own rows.
  EXPECT_EQ(stream.rows("GVB.PARCELS", &status), expected(1, 0));
  EXPECT_EQ(status, 0);
  for (int32_t shown : {state, parent, 0}) {
    SCOPED_TRACE("state " + std::to_string(shown));
    ASSERT_EQ(stream.set_state(shown), 0);
    for (int32_t t : kTables) {
      const std::string table = "GVB." + svrsys_test::upper(names[t]);
      EXPECT_EQ(stream.rows(table, &status), expected(t, shown)) << names[t];
      EXPECT_EQ(status, 0);
      int32_t counted = -1;
      EXPECT_EQ(stream.count(table, "NAME", &counted), 0);
      EXPECT_EQ(counted, static_cast<int32_t>(expected(t, shown).size())) << "statistics over the state";
    }
  }
  // A where clause naming the table's columns reads the state's rows too.
  ASSERT_EQ(stream.set_state(state), 0);
  Rows above_two = expected(1, state);
  for (auto row = above_two.begin(); row != above_two.end();) row = row->first <= 2 ? above_two.erase(row) : ++row;
  EXPECT_EQ(stream.rows("GVB.PARCELS", &status, "GVB.PARCELS.OBJECTID > 2"), above_two);
  EXPECT_EQ(status, 0);
  // A state that does not exist is refused and the stream keeps its state.
  EXPECT_NE(stream.set_state(999999), 0);
  EXPECT_EQ(stream.rows("GVB.PARCELS", &status), expected(1, state));

  // While a query is set up its state is locked: another connection's exclusive lock waits for
  // the stream's reset.
  auto other = serve_admin();
  ASSERT_EQ(stream.query("GVB.PARCELS", ""), 0);
  EXPECT_NE(other->with_ids(CH_CMD_StateLock, {state, SM_EXCLUSIVE_STATE}), 0);
  ASSERT_EQ(stream.close(), 0);
  EXPECT_EQ(other->with_ids(CH_CMD_StateLock, {state, SM_EXCLUSIVE_STATE}), 0);
  EXPECT_EQ(stream.set_state(state), 0) << "setting a state locks nothing";
  EXPECT_NE(stream.query("GVB.PARCELS", ""), 0) << "a state being changed";
  EXPECT_EQ(other->with_ids(CH_CMD_StateUnlock, {state}), 0);

  // The state -2 follows the default version, and a new stream starts in its state.
  VERSION version{};
  ASSERT_EQ(admin->get_version("DEFAULT", &version), 0);
  ASSERT_EQ(admin->change_state(version, parent), 0);
  ASSERT_EQ(stream.set_state(-2), 0);
  EXPECT_EQ(stream.rows("GVB.PARCELS", &status), expected(1, parent));
  StateStream fresh{*admin};
  ASSERT_EQ(fresh.create(), 0);
  EXPECT_EQ(fresh.rows("GVB.ROADS", &status), expected(2, parent));
  ASSERT_EQ(admin->change_state(version, 0), 0);
}

// Difference queries over the channel between a state and its parent: the rows the child's
// branch inserted anew (kind 6, the child against its parent) and the parent's rows the child's
// branch removed (kind 2, the parent against the child); the other way round the first is empty.
TEST_F(StateTree, DifferenceKindsBetweenAStateAndItsParent) {
  auto admin = serve_admin();
  const auto [parent, state] = open_child_of_link(*admin);
  ASSERT_GT(state, 0);
  for (int32_t t : kTables) {  // a row of the parent removed in the child, whatever its id
    for (const auto& [row, v] : model[t][state])
      if (model[t][parent].count(row) && v.added_in != state) {
        edit(t, state, row, "");
        break;
      }
  }
  auto only_in = [this](int32_t t, int32_t a, int32_t b) {
    Rows out;
    for (const auto& [row, v] : model[t][a])
      if (!model[t][b].count(row)) out[row] = v.value;
    return out;
  };
  StateStream stream{*admin};
  ASSERT_EQ(stream.create(), 0);
  for (int32_t t : kTables) {
    const std::string table = "GVB." + svrsys_test::upper(names[t]);
    SCOPED_TRACE(table);
    int32_t status = 0;
    // Inserted: ids no state of the lineage had (an id the parent removed and the child wrote
    // again is not new); removed: the parent's rows the child has not.
    Rows inserted = only_in(t, state, parent);
    for (auto row = inserted.begin(); row != inserted.end();) row = model[t][0].count(row->first) ? inserted.erase(row) : ++row;
    const Rows removed = only_in(t, parent, state);
    ASSERT_FALSE(inserted.empty());
    ASSERT_FALSE(removed.empty());
    ASSERT_EQ(stream.set_state(state, parent, 6), 0);
    EXPECT_EQ(stream.rows(table, &status), inserted) << "inserted in the child's branch";
    EXPECT_EQ(status, 0);
    ASSERT_EQ(stream.set_state(parent, state, 2), 0);
    EXPECT_EQ(stream.rows(table, &status), removed) << "the parent's rows the child removed";
    EXPECT_EQ(status, 0);
    ASSERT_EQ(stream.set_state(parent, state, 6), 0);
    EXPECT_EQ(stream.rows(table, &status), Rows{}) << "the parent's side of the branch is empty";
    EXPECT_EQ(status, 0);
  }
}

// Inserts into a multiversioned table go into the stream's state: the state sees them, its
// parent does not, the table is marked modified in the state once, and a closed state refuses.
TEST_F(StateTree, InsertsIntoAMultiversionedTableGoIntoTheStreamsState) {
  auto admin = serve_admin();
  const int32_t parent = link(*admin, 0);
  const int32_t state = admin->create_state(parent);
  ASSERT_GT(state, 0);
  child(state, parent);
  StateStream stream{*admin};
  ASSERT_EQ(stream.create(), 0);
  ASSERT_EQ(stream.set_state(state), 0);
  int32_t registration = 0;
  ASSERT_EQ(stream.insert_into("GVB.PARCELS", &registration), 0);
  EXPECT_EQ(registration, 1);
  for (int32_t row : {50, 51}) {
    const std::string name = "ins" + std::to_string(row);
    ASSERT_EQ(stream.insert_row(row, name), 0) << "row " << row;
    model[1][state][row] = {name, state};
  }
  EXPECT_EQ(sql("SELECT count(*) FROM " + adds(1) + " WHERE objectid IN (50, 51) AND gvb_state_id = " +
                std::to_string(state)),
            "2");
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.parcels WHERE objectid >= 50"), "0") << "the base table is untouched";
  int32_t status = 0;
  EXPECT_EQ(stream.rows("GVB.PARCELS", &status), expected(1, state));
  StateStream reader{*admin};
  ASSERT_EQ(reader.create(), 0);
  ASSERT_EQ(reader.set_state(parent), 0);
  EXPECT_EQ(reader.rows("GVB.PARCELS", &status), expected(1, parent)) << "the parent does not see them";
  EXPECT_EQ(sql("SELECT count(*) FROM gvb.mvtables_modified WHERE state_id = " + std::to_string(state) +
                " AND registration_id = 1"),
            "1");
  // A closed state refuses writes.
  const int32_t closed = admin->closed_state(parent);
  ASSERT_GT(closed, 0);
  StateStream late{*admin};
  ASSERT_EQ(late.create(), 0);
  ASSERT_EQ(late.set_state(closed), 0);
  EXPECT_EQ(late.insert_into("GVB.PARCELS"), -25);
}

// A state that an open transaction writes into is in use: the writer holds it until the
// transaction ends. The administrator's compression answers while the user's transaction is
// still open, keeps that state and removes the unused one; the user's own deletion of it from
// another connection is answered in use (-191) after a bounded wait; the user's commit keeps his
// rows in his state. A write into a state whose deletion holds it already is refused (-191)
// before any row is written.
TEST_F(UsersTables, AStateThatAnOpenTransactionWritesIntoIsKeptByTheCompression) {
  register_table(3, schema, "PLOTS");
  auto admin = serve_admin();
  auto user = serve_user();
  const int32_t unused = admin->closed_state(0);
  const int32_t his = user->create_state(0);
  ASSERT_GT(his, 0);
  const std::string table = svrsys_test::upper(schema) + ".PLOTS";
  const std::string in_his = "gvb_state_id = " + std::to_string(his);
  StateStream stream{*user};
  ASSERT_EQ(stream.create(), 0);
  ASSERT_EQ(stream.set_state(his), 0);
  ASSERT_EQ(stream.insert_into(table), 0);
  ASSERT_EQ(stream.insert_row(60, "committed"), 0);  // marks the table modified in his state
  ASSERT_EQ(user->request(CH_CMD_BeginTransaction), 0);
  ASSERT_EQ(stream.insert_row(61, "open"), 0);
  ASSERT_EQ(stream.close(), 0);  // the stream's state lock goes, the transaction stays open
  EXPECT_EQ(count(schema + ".a3", in_his), "1") << "row 61 is not committed yet";

  ASSERT_EQ(admin->request(CH_CMD_StateCompressTree), 0);
  EXPECT_EQ(sql("SELECT string_agg(state_id::text, ',' ORDER BY state_id) FROM gvb.states"),
            "0," + std::to_string(his))
      << "the unused state (" << unused << ") went, his stayed";
  // Answered 0, the compression leaves no error record behind (the state it kept is no refusal).
  if (const int32_t left = admin->request(0); left != 0) {
    ADD_FAILURE() << "the error record after the compression holds " << left;
    int32_t dbms = 0;
    char text[1024] = {0}, dbms_text[4096] = {0};
    CH_read_long(admin->ch(), &dbms);
    CH_read_string(admin->ch(), text, sizeof text);
    CH_read_string(admin->ch(), dbms_text, sizeof dbms_text);
  }
  // His own deletion from another connection waits for the writer a bounded time: in use.
  auto again = serve_user();
  EXPECT_EQ(again->with_ids(CH_CMD_StateDelete, {his}), GVB_STATE_BEING_CHANGED);
  ASSERT_EQ(user->request(CH_CMD_CommitTransaction), 0);
  EXPECT_EQ(as_owner("SELECT string_agg(objectid::text, ',' ORDER BY objectid) FROM " + schema + ".a3 WHERE " + in_his),
            "60,61");

  // A deletion that holds his state's row: his next write is refused and writes nothing.
  StateStream next{*user};
  ASSERT_EQ(next.create(), 0);
  ASSERT_EQ(next.set_state(his), 0);
  ASSERT_EQ(next.insert_into(table), 0);
  const std::string admin_user = svrsys_test::env("GVB_ADMIN_USER"), admin_password = password();
  const char* keys[] = {"dbname", "user", "password", nullptr};
  const char* values[] = {database.c_str(), admin_user.c_str(), admin_password.c_str(), nullptr};
  PGconn* deleting = PQconnectdbParams(keys, values, 0);
  ASSERT_EQ(PQstatus(deleting), CONNECTION_OK) << PQerrorMessage(deleting);
  PGresult* held = PQexec(deleting, ("BEGIN; SELECT state_id FROM gvb.states WHERE state_id = " + std::to_string(his) +
                                     " FOR UPDATE").c_str());
  EXPECT_EQ(PQresultStatus(held), PGRES_TUPLES_OK) << PQresultErrorMessage(held);
  PQclear(held);
  EXPECT_EQ(next.insert_row(62, "refused"), GVB_STATE_BEING_CHANGED);
  PQclear(PQexec(deleting, "ROLLBACK"));
  PQfinish(deleting);
  EXPECT_EQ(count(schema + ".a3", in_his), "2");
  EXPECT_EQ(next.insert_row(62, "written"), 0);
  EXPECT_EQ(count(schema + ".a3", in_his), "3");
}

// A user's state work on a table he lacks a right on is refused (-25) with nothing changed, and
// the connection's error record, which the client reads, names the table and the rights missing.
TEST_F(UsersTables, AUsersStateWorkRefusedForAMissingRightNamesTheTableAndTheRights) {
  const std::string other = other_role();
  register_table(3, schema, "PLOTS");
  as_owner("GRANT USAGE ON SCHEMA " + schema + " TO " + other + "; GRANT SELECT, INSERT ON " + schema + ".plots, " +
           schema + ".a3, " + schema + ".d3 TO " + other);
  ASSERT_EQ(registry_init(segment, instance), 0);
  auto served = serve_other();
  const int32_t state = served->closed_state(0);
  add_row(state, 11, 3, schema);
  EXPECT_EQ(served->with_ids(CH_CMD_StateDelete, {state}), GVB_NO_PERMISSION);
  const std::string text = error_text(*served, GVB_NO_PERMISSION);
  EXPECT_NE(text.find(svrsys_test::upper(other) + " lacks the DELETE, UPDATE right to delete state " +
                      std::to_string(state) + " on table "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(svrsys_test::upper(schema) + ".PLOTS"), std::string::npos) << text;
  EXPECT_EQ(count(schema + ".a3"), "1") << "nothing changed";
}

// Refusals for lack of rights say what was refused: a copy or restore of rows on a table the user
// may not delete from names him, the right and the table (the stream's error record); a trim or
// deletion of another's states, a trim of the tree from state 0 and the tree's compression name
// the states and whose they are, or who alone may (the connection's error record). Nothing changes.
TEST_F(UsersTables, ARefusalForLackOfRightsSaysWhoLacksWhatOnWhich) {
  const std::string other = other_role(), owner = svrsys_test::upper(user_role());
  register_table(3, schema, "PLOTS");
  as_owner("GRANT USAGE ON SCHEMA " + schema + " TO " + other + "; GRANT SELECT, INSERT ON " + schema + ".plots, " +
           schema + ".a3, " + schema + ".d3 TO " + other);
  ASSERT_EQ(registry_init(segment, instance), 0);
  auto served = serve_other();
  const int32_t a = served->create_state(0), b = served->create_state(0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  StateStream stream{*served};
  ASSERT_EQ(stream.create(), 0);
  ASSERT_EQ(stream.set_state(a, b, 1), 0);
  const std::string table = svrsys_test::upper(schema) + ".PLOTS";
  const struct {
    int32_t code;
    const char* action;
  } rows[] = {{CH_CMD_StreamRestoreRows, "restore rows"}, {CH_CMD_StreamCopyStateRows, "copy rows"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    EXPECT_EQ(served->request(row.code,
                              [&](chanlsys* c) {
                                CH_write_long(c, stream.id);
                                CH_write_string(c, table.c_str());
                                CH_write_long(c, 1);
                                CH_write_long(c, 11);
                              }),
              GVB_NO_PERMISSION);
    EXPECT_EQ(served->with_ids(CH_CMD_GetstreamError, {stream.id}), GVB_NO_PERMISSION);
    int32_t dbms = 0;
    char text[1024] = {0}, dbms_text[4096] = {0};
    EXPECT_EQ(CH_read_long(served->ch(), &dbms), 0);
    EXPECT_EQ(CH_read_string(served->ch(), text, sizeof text), 0);
    EXPECT_EQ(CH_read_string(served->ch(), dbms_text, sizeof dbms_text), 0);
    EXPECT_NE(std::string(text).find(svrsys_test::upper(other) + " lacks the DELETE right to " + row.action +
                                     " on table "),
              std::string::npos)
        << text;
    EXPECT_NE(std::string(text).find(table), std::string::npos) << text;
  }

  auto user = serve_user();
  const int32_t upper = user->closed_state(0), lower = user->create_state(upper);
  ASSERT_GT(lower, 0);
  const struct {
    const char* name;
    int32_t code;
    std::vector<int32_t> ids;
    std::vector<std::string> named;
  } states[] = {
      {"trim of another's states", CH_CMD_StateTrimTree, {upper, lower},
       {std::to_string(upper), std::to_string(lower), owner}},
      {"trim from state 0", CH_CMD_StateTrimTree, {0, lower}, {"state 0", "administrator"}},
      {"deletion of another's state", CH_CMD_StateDelete, {lower}, {std::to_string(lower), owner}},
      {"compression", CH_CMD_StateCompressTree, {}, {"compress", "administrator"}},
  };
  const std::string before = sql("SELECT string_agg(state_id::text, ',' ORDER BY state_id) FROM gvb.states");
  for (const auto& refused : states) {
    SCOPED_TRACE(refused.name);
    EXPECT_EQ(served->with_ids(refused.code, refused.ids), GVB_NO_PERMISSION);
    const std::string text = error_text(*served, GVB_NO_PERMISSION);
    EXPECT_NE(text.find(svrsys_test::upper(other) + " may not "), std::string::npos) << text;
    for (const std::string& part : refused.named) EXPECT_NE(text.find(part), std::string::npos) << text;
  }
  EXPECT_EQ(sql("SELECT string_agg(state_id::text, ',' ORDER BY state_id) FROM gvb.states"), before);
}
