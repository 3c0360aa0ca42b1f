// Server processes started by a parent as the listener starts them, served over each channel
// kind, with their start-up failures, their connection requests and their id allocators.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "gm/gm81.h"
#include "server/tendr/tendr_fixture.h"
#include "svrsys/db_message.h"
#include "svrsys/shm/sm_ids.h"
#include "system/cfeature.h"
#include "system/shm_transport.h"
#include "system/strm_buf.h"

namespace {

using namespace tendr_test;

// The child-program watcher ends before the process does.
struct WatcherEnd : ::testing::Environment {
  void TearDown() override { SubPrograms_End(); }
};
const auto* const watcher_end = ::testing::AddGlobalTestEnvironment(new WatcherEnd);

class ServerProcess : public InstanceParent {
 protected:
  ServerProcess() : InstanceParent("tendr_") {}

  struct Started {
    int pid = -1, answer = -1, block = -1;
    ~Started() {
      if (answer >= 0) close(answer);
      if (block >= 0) close(block);
    }
  };

  // Starts tendr with the five words a listener gives (fewer when words is smaller).
  void start(Started* s, const std::string& user, const std::string& shm_name = SHM_NO_CHANNEL_NAME,
             std::string database_text = "", int words = 5, const char* client_host = "localhost") {
    if (database_text.empty()) database_text = database;
    const char* w[6] = {instance_name.c_str(), client_host, database_text.c_str(), user.c_str(), shm_name.c_str(), nullptr};
    w[words] = nullptr;
    s->pid = SubPrograms_StartProgram(0, 0, GVB_TENDR_PROGRAM, &s->answer, &s->block, 0, w[0], w[1], w[2], w[3], w[4],
                                      w[5]);
    ASSERT_GT(s->pid, 0);
  }

  StartupBlock block_for_admin() {
    StartupBlock b;
    b.password = password();
    b.home = home.root();
    return b;
  }

  // A server over a socket of its own, its client connected and past the first exchange.
  void serve(Started* s, Client* c, StartupBlock b, const std::string& database_text = "") {
    start(s, "gvb", SHM_NO_CHANNEL_NAME, database_text);
    ASSERT_EQ(b.write(s->block, 29), 29);
    ParentAnswer a = read_answer(s->answer);
    ASSERT_EQ(a.status, 0) << a.message;
    connect_socket(c, a.port, b.channel_kind);
    RELEASE release{};
    int32_t blob = 0, pool = 0;
    ASSERT_TRUE(c->first_exchange(&release, &blob, &pool));
  }

  static void connect_socket(Client* c, int port, int kind) {
    c->socket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(c->socket, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    c->channel = CH_create(kind, 0, &c->socket);
    ASSERT_NE(c->channel, nullptr);
  }

  std::string catalogue_objects() {
    return sql("SELECT count(*) || '/' || coalesce(sum(n_tup_ins), 0) FROM pg_stat_all_tables WHERE schemaname = 'gvb'");
  }
};

TEST_F(ServerProcess, ServesEachChannelKindAndEndsWhenTheClientCloses) {
  const struct {
    const char* name;
    int32_t kind;
    int32_t channel_kind;
  } cases[] = {{"socket native", TENDR_OWN_SOCKET_REPORTED, CH_SOCKET},
               {"socket XDR", TENDR_OWN_SOCKET_REPORTED, CH_XDR},
               {"shared memory", TENDR_SHARED_MEMORY, CH_SOCKET}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    StartupBlock b = block_for_admin();
    b.kind = k.kind;
    b.channel_kind = k.channel_kind;
    Client c;
    shm_transport* transport = nullptr;
    char shm_name[SHM_NAME_SIZE] = SHM_NO_CHANNEL_NAME;
    if (k.kind == TENDR_SHARED_MEMORY) {
      SHM_make_channel_name(shm_name, sizeof shm_name);
      ASSERT_EQ(SHM_client_init(&transport, shm_name), 0);
    }
    Started s;
    start(&s, "gvb", shm_name);
    ASSERT_EQ(b.write(s.block, 29), 29);
    ParentAnswer a = read_answer(s.answer);
    ASSERT_EQ(a.status, 0) << a.message;
    EXPECT_EQ(a.pid, s.pid);
    EXPECT_EQ(a.zero, 0);
    EXPECT_EQ(a.user, "gvb");
    if (k.kind == TENDR_SHARED_MEMORY) {
      EXPECT_EQ(a.port, 0);
      c.channel = CH_create(CH_SHARED_MEMORY, 0, nullptr);
      ASSERT_EQ(CH_reset_shared_chanl_io(transport, c.channel, a.pid), 0);
    } else {
      ASSERT_GT(a.port, 0);
      connect_socket(&c, a.port, k.channel_kind);
    }
    RELEASE release{};
    int32_t blob = 0, pool = 0;
    ASSERT_TRUE(c.first_exchange(&release, &blob, &pool));
    EXPECT_EQ(release.major * 100 + release.minor * 10 + release.bug, 811);
    EXPECT_EQ(release.protocol_release, 81100);
    EXPECT_EQ(blob, b.maxblobsize);
    EXPECT_EQ(pool, b.streampoolsize);
    c.send(CH_CMD_GetServerTime);  // the process entry counts requests
    int32_t seconds = 0;
    ASSERT_EQ(CH_read_long(c.channel, &seconds), 0);
    const SM_PINFO* entry = SM_pinfo_find(segment, s.pid);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->requests, 1);
    EXPECT_STREQ(entry->user_name, "gvb");
    c.close();
    EXPECT_EQ(Children::get().wait(s.pid), 0);
    EXPECT_NE(SM_pinfo_find(segment, s.pid), nullptr)
        << "the server leaves its process entry to its parent, which frees it with the server's locks";
  }
}

TEST_F(ServerProcess, AnOwnSocketLetsInOnlyTheClientsHost) {
  StartupBlock b = block_for_admin();
  b.timeout = 2;
  Started s;
  start(&s, "gvb", SHM_NO_CHANNEL_NAME, "", 5, "192.0.2.1");  // a client on another host
  ASSERT_EQ(b.write(s.block, 29), 29);
  ParentAnswer a = read_answer(s.answer);
  ASSERT_EQ(a.status, 0);
  Client c;
  connect_socket(&c, a.port, CH_SOCKET);  // a local process that is not the client
  RELEASE release{};
  int32_t blob = 0, pool = 0;
  EXPECT_FALSE(c.first_exchange(&release, &blob, &pool)) << "the stranger was turned away";
  EXPECT_EQ(Children::get().wait(s.pid), TENDR_EXIT_CHANNEL) << "no client within the time-out";
}

// A password file through which a login without a password gets in as the administrator (the
// database client's fallback for a missing user and password), for as long as it lives.
class ImplicitLogin {
 public:
  ImplicitLogin(const std::string& folder, const std::string& password) : path_(folder + "/implicit.pgpass") {
    std::ofstream(path_) << "*:*:*:" << svrsys_test::env("GVB_ADMIN_USER") << ":" << password << "\n";
    chmod(path_.c_str(), 0600);  // the client reads no password file that others may read
    setenv("PGPASSFILE", path_.c_str(), 1);
    if (const char* user = std::getenv("PGUSER")) user_ = user;
    setenv("PGUSER", svrsys_test::env("GVB_ADMIN_USER").c_str(), 1);
  }
  ImplicitLogin(const ImplicitLogin&) = delete;
  ~ImplicitLogin() {
    unsetenv("PGPASSFILE");
    if (user_.empty()) unsetenv("PGUSER");
    else setenv("PGUSER", user_.c_str(), 1);
    unlink(path_.c_str());
  }
  // Whether a login that names neither user nor password gets in.
  static bool works(const std::string& database) {
    const char* keys[] = {"dbname", nullptr};
    const char* values[] = {database.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    const bool in = PQstatus(conn) == CONNECTION_OK;
    PQfinish(conn);
    return in;
  }

 private:
  std::string path_, user_;
};

TEST_F(ServerProcess, RefusedLoginsAnswerMinus9AndEndWith3) {
  // Any login the server tried with an empty user or password would succeed: -9 for those shows
  // that none was tried.
  ImplicitLogin implicit(home.root(), password());
  ASSERT_TRUE(ImplicitLogin::works(database));
  const struct {
    const char* name;
    std::string user, password;
  } cases[] = {{"wrong password", "gvb", "not-the-password"},
               {"no password", "gvb", ""},
               {"no user", "null=user", password()}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    StartupBlock b = block_for_admin();
    b.password = k.password;
    Started s;
    start(&s, k.user);
    ASSERT_EQ(b.write(s.block, 29), 29);
    EXPECT_EQ(read_answer(s.answer).status, -9);
    EXPECT_EQ(Children::get().wait(s.pid), TENDR_EXIT_DATABASE);
  }
}

TEST_F(ServerProcess, AWrongArgumentCountEndsWith1) {
  Started s;
  start(&s, "gvb", SHM_NO_CHANNEL_NAME, "", 4);  // eight words with the parent's three
  EXPECT_EQ(Children::get().wait(s.pid), TENDR_EXIT_ARGUMENTS);
}

TEST_F(ServerProcess, ABadStartupBlockEndsWith2AndWritesNothing) {
  const std::string before = catalogue_objects();
  const std::string long_text(5000, 'x');
  const struct {
    const char* name;
    int items;            // items written before the pipe is closed
    std::string StartupBlock::*field;  // an over-long string item, or null
  } cases[] = {{"nothing", 0, nullptr},
               {"cut after the TEMP directory", 10, nullptr},
               {"cut before the read-only code", 28, nullptr},
               {"over-long password", 29, &StartupBlock::password},
               {"over-long home", 29, &StartupBlock::home},
               {"over-long LOGS", 29, &StartupBlock::logs},
               {"over-long TEMP", 29, &StartupBlock::temp},
               {"over-long administrative database", 29, &StartupBlock::admin_database}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    StartupBlock b = block_for_admin();
    if (k.field) b.*k.field = long_text;
    Started s;
    start(&s, "gvb");
    b.write(s.block, k.items);
    close(s.block);
    s.block = -1;
    EXPECT_EQ(read_answer(s.answer).status, 1) << "no answer";
    EXPECT_EQ(Children::get().wait(s.pid), TENDR_EXIT_PARENT);
  }
  EXPECT_EQ(catalogue_objects(), before);
}

TEST_F(ServerProcess, ConnectionRequestsThroughTheChannel) {
  home.write("locale/msg/us/english_error.msg",
             "Success\n"
             "General failure\n"
             "+ continued on a second line\n"
             "   left out\n"
             "# WARNING MESSAGES\n"
             "First warning\n");
  Started s;
  Client c;
  serve(&s, &c, block_for_admin(), database + ";;english.us");
  chanlsys* ch = c.channel;

  c.send(CH_CMD_GetConnectionError);
  EXPECT_EQ(c.status(), 0) << "no error: the code alone";
  c.send(CH_CMD_BeginTransaction);
  EXPECT_EQ(c.status(), 0);
  c.send(CH_CMD_BeginTransaction);
  EXPECT_EQ(c.status(), -68);
  c.send(CH_CMD_RollbackTransaction);
  EXPECT_EQ(c.status(), 0);

  c.send(CH_CMD_GetServerTime);
  int32_t seconds = 0;
  ASSERT_EQ(CH_read_long(ch, &seconds), 0);
  EXPECT_LE(std::abs(seconds - static_cast<int32_t>(std::time(nullptr))), 60) << "the clock alone, no status";

  c.send(CH_CMD_GetDbmsInfo);
  int32_t id = 0, flags = 0;
  EXPECT_EQ(c.status(), 0);
  ASSERT_EQ(CH_read_long(ch, &id), 0);
  ASSERT_EQ(CH_read_long(ch, &flags), 0);
  EXPECT_EQ(id, 8);
  EXPECT_EQ(flags, 42);

  const struct {
    int32_t code, status;
    const char* text;
  } texts[] = {{-1, 0, "General failure continued on a second line"},
               {-1000, 0, "First warning"},
               {-2, -66, nullptr},      // beyond the error texts
               {-1001, -66, nullptr},   // beyond the warning texts
               {5, -66, nullptr},
               {INT32_MIN, -66, nullptr}};
  for (const auto& t : texts) {
    c.send(CH_CMD_GetConnectionErrorString);
    CH_write_long(ch, t.code);
    CH_flush(ch);
    ASSERT_EQ(c.status(), t.status) << t.code;
    if (t.text) {
      char text[600];
      ASSERT_EQ(CH_read_string(ch, text, sizeof text), 0);
      EXPECT_STREQ(text, t.text);
    }
  }

  c.send(CH_CMD_DatabaseList);
  int32_t count = 0;
  EXPECT_EQ(c.status(), 0);
  ASSERT_EQ(CH_read_long(ch, &count), 0);
  ASSERT_EQ(count, 1);
  char* name = nullptr;
  ASSERT_EQ(CH_read_dynamic_string(ch, &name), 0);
  EXPECT_STRCASEEQ(name, database.c_str());
  std::free(name);
  c.send(CH_CMD_DatabaseUse);
  CH_write_string(ch, database.c_str());
  CH_flush(ch);
  EXPECT_EQ(c.status(), 0);

  c.send(CH_CMD_DeleteStream);  // a stream the connection does not hold
  CH_write_long(ch, 99);
  CH_flush(ch);
  EXPECT_EQ(c.status(), -107);
  c.send(CH_CMD_GetstreamError);  // a whole error record, so that its reader stays in step
  CH_write_long(ch, 99);
  CH_flush(ch);
  EXPECT_EQ(c.status(), -107);
  int32_t dbms = -1;
  char message[600] = "x", text[600] = "x";
  ASSERT_EQ(CH_read_long(ch, &dbms), 0);
  ASSERT_EQ(CH_read_string(ch, message, sizeof message), 0);
  ASSERT_EQ(CH_read_string(ch, text, sizeof text), 0);
  EXPECT_EQ(dbms, 0);
  EXPECT_STREQ(message, "");
  EXPECT_STREQ(text, "");

  c.send(CH_CMD_TableRename);  // the database layer renames no table: its arguments are read, then -1008
  CH_write_string(ch, "PARCELS");
  CH_write_string(ch, "ROADS");
  CH_flush(ch);
  EXPECT_EQ(c.status(), -1008);
  c.send(CH_CMD_LogIdList);
  CH_write_long(ch, 3);
  CH_write_long(ch, 2);
  const int32_t ids[2] = {5, 6};
  CH_write_fid_array(ch, ids, 2);
  CH_flush(ch);
  EXPECT_EQ(c.status(), -45) << "descriptor 3 is not open; the ids were read";

  c.send(CH_CMD_GetStreamSpec);  // ten longs, no status
  const StartupBlock b = block_for_admin();
  const int32_t sizes[10] = {b.minbufsize, b.maxbufsize, b.minbufobjects, b.maxarraysize, b.attrbufsize,
                            b.shapeptsbufsize, b.blobbufsize, 0, b.streampoolsize, b.rasterbufsize};
  for (int32_t word : sizes) {
    int32_t value = -1;
    ASSERT_EQ(CH_read_long(ch, &value), 0);
    EXPECT_EQ(value, word);
  }
  c.send(CH_CMD_LayersTableLastModified);  // one long, the time: no layer has changed
  EXPECT_EQ(c.status(), 0);
  c.send(CH_CMD_LayerShapeAttributeName);
  EXPECT_EQ(c.status(), 0);
  int32_t kind = -1, names = 0;
  ASSERT_EQ(CH_read_long(ch, &kind), 0);
  ASSERT_EQ(CH_read_long(ch, &names), 0);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(names, 14);
  for (int i = 0; i < names; ++i) {
    char* pattern = nullptr;
    ASSERT_EQ(CH_read_dynamic_string(ch, &pattern), 0);
    std::free(pattern);
  }

  c.send(CH_CMD_GetDbUserName);
  char user[64];
  ASSERT_EQ(CH_read_string(ch, user, sizeof user), 0) << "the channel stayed in step";
  EXPECT_STREQ(user, "GVB");

  c.send(218);
  EXPECT_EQ(Children::get().wait(s.pid), 0) << "a code above the table ends the connection";
}

// The language text of the database text names a catalogue: a text that leads out of the
// home's locale/msg, straight or through a link in a folder of the client's, reads no file, and
// the server serves on without texts.
TEST_F(ServerProcess, ALanguageTextThatIsAPathReadsNoFile) {
  char folder_pattern[] = "/tmp/gvb_language_XXXXXX";
  const std::string folder = mkdtemp(folder_pattern);
  std::ofstream(folder + "/x_error.msg") << "first secret line\nsecond secret line\n";
  ASSERT_EQ(symlink(folder.c_str(), (folder + "/link").c_str()), 0);
  home.write("locale/msg/us/english_error.msg", "Success\n");
  const std::string up = "../../../../../../../../..";
  const std::string cases[] = {"x." + up + folder, "x." + up + folder + "/link", "x." + up + folder + "/link/.",
                               "x.us/" + up + folder};
  for (const std::string& language : cases) {
    SCOPED_TRACE(language);
    Started s;
    Client c;
    serve(&s, &c, block_for_admin(), database + ";;" + language);
    if (HasFatalFailure()) break;
    c.send(CH_CMD_GetConnectionErrorString);
    CH_write_long(c.channel, -1);
    CH_flush(c.channel);
    EXPECT_EQ(c.status(), GVB_MESSAGE_FILE_ERROR) << "no catalogue: the line of the file is not answered";
    c.send(CH_CMD_GetDbUserName);
    char user[64] = {};
    ASSERT_EQ(CH_read_string(c.channel, user, sizeof user), 0) << "the server serves on";
    EXPECT_STREQ(user, "GVB");
  }
  std::filesystem::remove_all(folder);
}

// A plug-in request's blob and shape inputs (and each shape's coordinate reference after the
// name) are exchanged step by step as the client sends them, and the channel stays in step
// whether the request is answered at its end or early.
TEST_F(ServerProcess, PlugInInputsOfEveryKindKeepTheChannelInStep) {
  Started s;
  Client c;
  serve(&s, &c, block_for_admin(), database);
  chanlsys* ch = c.channel;
  auto in_step = [&] {
    c.send(CH_CMD_GetStreamSpec);  // ten longs and no status
    for (int i = 0; i < 10; ++i) {
      int32_t word = -1;
      if (CH_read_long(ch, &word) != 0) return false;
    }
    return true;
  };
  auto start = [&](std::initializer_list<int32_t> types) {
    c.send(CH_CMD_StreamInvokeSsa);
    CH_write_long(ch, 99);
    CH_write_short(ch, 1);
    CH_write_short(ch, static_cast<int16_t>(types.size()));
    std::vector<GV_INPUT_DESC> descriptions;
    for (int32_t type : types) descriptions.push_back(GV_INPUT_DESC{type, 0});
    CH_write_input_desc(ch, static_cast<int16_t>(descriptions.size()), descriptions.data());
  };

  // A long, a blob of three segments and a shape, then the name: answered at the end.
  start({2, 6, 8});
  CH_write_long(ch, 7);
  std::vector<unsigned char> bytes(2 * SB_BLOB_SEGMENT_SIZE + 10, 0x5a);
  sb_blob blob{static_cast<int32_t>(bytes.size()), bytes.data(), static_cast<int32_t>(bytes.size())};
  CH_write_long(ch, blob.length);
  ASSERT_EQ(GVS_write_direct_blob(ch, &blob), 0);
  CH_write_long(ch, 0);  // the client prepared its shape
  CH_flush(ch);
  int32_t ours = -1;
  ASSERT_EQ(CH_read_long(ch, &ours), 0);
  EXPECT_EQ(ours, 0) << "the server prepared its shape";
  GmShape* shape = nullptr;  // a point, compressed as a client sends it
  ASSERT_EQ(GmShapeCreate(nullptr, &shape), 0);
  ASSERT_EQ(GmsShapeAllocate(shape, 1, 1, 0), 0);
  shape->pts[0] = GmPoint{100, 200};
  shape->numofpts = 1;
  shape->entity = GM_POINT;
  ASSERT_EQ(GVS_comp_feature_alloc(shape, 1, 0, 0), 0);
  ASSERT_EQ(GVS_feature_compress(shape, 0), 0);
  EXPECT_EQ(CH_write_compressed_feature(ch, shape), 0);
  GVS_comp_feature_free(shape);
  GmShapeFree(shape);
  CH_write_string(ch, "plugin");
  // The shape's coordinate reference, answered by the status of taking it.
  GmCoordRef* reference = nullptr;
  ASSERT_EQ(GmCoordRefCreate(&reference), 0);
  EXPECT_EQ(CH_write_coordref(ch, reference), 0);
  GmCoordRefFree(reference);
  CH_flush(ch);
  EXPECT_EQ(c.status(), 0);
  EXPECT_EQ(c.status(), -107);
  EXPECT_TRUE(in_step());

  // The client could not prepare its shape: its code comes back as the answer, and nothing more.
  start({8, 2});
  CH_write_long(ch, -2004);
  CH_flush(ch);
  EXPECT_EQ(c.status(), -2004);
  EXPECT_TRUE(in_step());
}

TEST_F(ServerProcess, ShutdownEndsTheServer) {
  Started s;
  Client c;
  serve(&s, &c, block_for_admin());
  c.send(CH_CMD_Shutdown);
  EXPECT_EQ(Children::get().wait(s.pid), 0);
  EXPECT_NE(SM_pinfo_find(segment, s.pid), nullptr) << "left to the parent";
}

TEST_F(ServerProcess, ItsStopObjectEndsTheServerWith0AndItsDatabaseSession) {
  // Database sessions of the server library's client: this test's own and its servers'.
  auto sessions = [&] {
    return number("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                  "application_name = 'gvbcli'");
  };
  const long long own = sessions();
  Started s;
  Client c;
  serve(&s, &c, block_for_admin());
  EXPECT_EQ(sessions(), own + 1);
  c.send(CH_CMD_BeginTransaction);  // the server waits for its next request inside a transaction
  EXPECT_EQ(c.status(), 0);
  ASSERT_EQ(SubPrograms_StopProgram(s.pid), 0);
  ASSERT_EQ(Children::get().wait(s.pid), 0);
  EXPECT_EQ(c.status(), 1) << "the channel ended with the server";
  for (int i = 0; i < kWaitSeconds * 10 && sessions() != own; ++i) usleep(100000);
  EXPECT_EQ(sessions(), own) << "the server's database session ended with it";
}

TEST_F(ServerProcess, AStopWaitsForTheRequestInHandToBeAnswered) {
  Started s;
  Client c;
  serve(&s, &c, block_for_admin());
  c.send(CH_CMD_DatabaseUse);
  ASSERT_TRUE(server_waits_for_more(s.pid, c.socket)) << "the server is inside the request, waiting for its argument";
  ASSERT_EQ(SubPrograms_StopProgram(s.pid), 0);
  usleep(300000);
  ASSERT_EQ(kill(s.pid, 0), 0) << "the stop did not wait for the request";
  CH_write_string(c.channel, database.c_str());
  CH_flush(c.channel);
  EXPECT_EQ(c.status(), 0) << "the request is answered before the server stops";
  EXPECT_EQ(Children::get().wait(s.pid), 0);
}

TEST_F(ServerProcess, AMissingArgumentAnswersMinus10AndWritesNothing) {
  Started s;
  Client c;
  serve(&s, &c, block_for_admin());
  const std::string before = catalogue_objects();
  c.send(CH_CMD_DatabaseUse);
  shutdown(c.socket, SHUT_WR);  // the name never comes
  EXPECT_EQ(c.status(), -10);
  EXPECT_EQ(Children::get().wait(s.pid), 0);
  EXPECT_EQ(catalogue_objects(), before);
}

TEST_F(ServerProcess, AReadOnlyInstanceRefusesTransactionsWithItsCode) {
  StartupBlock b = block_for_admin();
  b.readonly = 1;
  Started s;
  Client c;
  serve(&s, &c, b);
  for (int32_t code : {CH_CMD_BeginTransaction, CH_CMD_CommitTransaction, CH_CMD_RollbackTransaction}) {
    c.send(code);
    EXPECT_EQ(c.status(), -302) << code;
  }
  c.send(CH_CMD_SetAutoCommit);
  CH_write_long(c.channel, 10);
  CH_flush(c.channel);
  EXPECT_EQ(c.status(), -302);
  c.send(CH_CMD_Shutdown);
  EXPECT_EQ(Children::get().wait(s.pid), 0);
}

TEST_F(ServerProcess, SeededAllocatorsStartAfterTheLargestIdsAndNeverRepeat) {
  sql("INSERT INTO gvb.states (state_id, owner, creation_time, parent_state_id) OVERRIDING SYSTEM VALUE "
      "VALUES (41, 'GVB', now(), 0)");
  SM_master_destroy(segment);
  ASSERT_EQ(SM_master_create(instance, instance_name.c_str(), "/tmp", 8, 100, 100, 100, 50, 50, 10, 100, &codepage,
                             &segment), 0);
  ASSERT_EQ(version_ids_init(segment, instance), 0);
  // Two processes attached as servers take ids at the same time.
  constexpr int kTaken = 50;
  int pipes[2][2];
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pipe(pipes[i]), 0);
    children[i] = fork();
    if (children[i] == 0) {
      SM_HANDLE* own = nullptr;
      if (SM_server_open(nullptr, instance_name.c_str(), "/tmp", 0, &codepage, &own) != 0) _exit(1);
      for (int n = 0; n < kTaken; ++n) {
        const int32_t id = SM_shared_info(own, 15);
        if (write(pipes[i][1], &id, sizeof id) != sizeof id) _exit(1);
      }
      _exit(0);
    }
    close(pipes[i][1]);
  }
  std::set<int32_t> ids;
  for (int i = 0; i < 2; ++i) {
    int32_t id = 0;
    while (readable(pipes[i][0]) && read(pipes[i][0], &id, sizeof id) == sizeof id) ids.insert(id);
    close(pipes[i][0]);
    int status = 0;
    waitpid(children[i], &status, 0);
    EXPECT_EQ(status, 0);
  }
  ASSERT_EQ(ids.size(), 2u * kTaken) << "no id handed out twice";
  EXPECT_EQ(*ids.begin(), 42) << "the first id follows the largest state id in use";
}

}  // namespace
