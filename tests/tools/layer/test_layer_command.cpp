// The layer command as a shell runs it: against a listener and an instance on the private
// cluster, its output compared with golden files (local times masked) and its exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "server/listener/listener_fixture.h"
#include <gvb81.h>

namespace {

struct Outcome {
  std::string out, err;
  int status = -1;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creation and modification times are local and change from run to run.
std::string masked(std::string text) {
  static const std::regex creation("(Creation Date ........: ).*");
  static const std::regex modified("(Last Modified:\t\t\t\t).*");
  text = std::regex_replace(text, creation, "$1<TIME>");
  return std::regex_replace(text, modified, "$1<TIME>");
}

class LayerCommand : public listener_test::ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    if (HasFatalFailure()) return;
    sql("GRANT USAGE ON SCHEMA gvb TO " + user_role() + "; GRANT SELECT ON gvb.dbtune TO PUBLIC");
    super_sql("CREATE SCHEMA IF NOT EXISTS " + user_role() + " AUTHORIZATION " + user_role());
    sql("INSERT INTO gvb.dbtune VALUES ('DEFAULTS', 'B_STORAGE', '')");
    start();
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    host = name;
  }
  void TearDown() override {
    stop();
    super_sql("DROP OWNED BY " + user_role() + "; DROP SCHEMA IF EXISTS " + user_role() + " CASCADE");
    ListenerTest::TearDown();
  }

  std::string instance_word() const { return "port:" + std::to_string(port); }

  // The environment of a run: the administrator as user, the password only when asked for.
  std::vector<std::string> environment(bool with_password = true) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "GVB", 3) != 0 && std::strncmp(*e, "PGPASSWORD=", 11) != 0) env.emplace_back(*e);
    env.push_back("GVBUSER=gvb");
    if (with_password) env.push_back("GVBPASSWORD=" + password());
    env.push_back("TZ=UTC");
    return env;
  }

  // Runs gvblayer with the words (the instance and database added unless told not to), feeding
  // the input on its standard input.
  Outcome run(std::vector<std::string> words, const std::string& input = "", bool with_instance = true,
          std::vector<std::string> env = {}) {
    if (env.empty()) env = environment();
    std::vector<std::string> all{"gvblayer"};
    all.insert(all.end(), words.begin(), words.end());
    if (with_instance) {
      all.insert(all.end(), {"-i", instance_word(), "-D", database});
    }
    return spawn_run(all, env, input, -1);
  }

  Outcome spawn_run(std::vector<std::string> all, std::vector<std::string> env, const std::string& input, int tty) {
    std::vector<char*> argv, envp;
    for (auto& w : all) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Only the child's own ends reach it (as 0, 1 and 2): a child that kept the writing end of
    // its input would never read the end of it.
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, tty >= 0 ? tty : in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t child = -1;
    EXPECT_EQ(posix_spawn(&child, GVB_LAYER_PROGRAM, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty()) { EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size())); }
    close(in[1]);
    Outcome r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(listener_test::kWaitSeconds);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_streams = 2;
    while (open_streams > 0 && std::chrono::steady_clock::now() < deadline) {
      if (poll(fds, 2, 200) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_streams;
        } else {
          (i == 0 ? r.out : r.err).append(buffer, size_t(n));
        }
      }
    }
    for (auto& f : fds)
      if (f.fd >= 0) close(f.fd);
    r.status = wait_exit(child);
    if (r.status == -1) {
      kill(child, SIGKILL);
      wait_exit(child);
    }
    return r;
  }

  // Compares the masked output with a golden file; GVB_UPDATE_GOLDEN=1 writes it instead.
  void expect_golden(const std::string& name, const std::string& output) {
    const std::string path = std::string(GVB_LAYER_GOLDEN_DIR) + "/" + name;
    std::string text = masked(output);
    // The instance's port and database differ per run.
    text = std::regex_replace(text, std::regex(database), "<DATABASE>");
    if (const char* update = std::getenv("GVB_UPDATE_GOLDEN"); update && std::string(update) == "1") {
      std::ofstream(path, std::ios::binary) << text;
      return;
    }
    EXPECT_EQ(text, read_all(path)) << "golden file " << name;
  }

  // Connects as the administrator through the listener (for fixtures the command works on).
  GV_CONNECTION* connect(const std::string& user, const std::string& secret) {
    GV_ERROR error{};
    GV_CONNECTION* c = nullptr;
    EXPECT_EQ(GV_connection_create(host.c_str(), instance_word().c_str(), database.c_str(), user.c_str(),
                                   secret.c_str(), &error, &c),
              0)
        << error.error_text;
    return c;
  }
  // A table of the system (registered), its OBJECTID column of the row-id type given.
  void create_table(const char* table, int16_t objectid_rowid_type = 3) {
    GV_CONNECTION* c = connect("gvb", password());
    ASSERT_NE(c, nullptr);
    GV_COLUMN_DEF d[2]{};
    std::strcpy(d[0].name, "OBJECTID");
    d[0].column_type = 2;  // integer
    std::strcpy(d[1].name, "NAME");
    d[1].column_type = 5;  // string
    d[1].size = 40;
    for (auto& column : d) {
      column.nullable = 1;
      column.rowid_type = 3;
    }
    d[0].rowid_type = objectid_rowid_type;
    if (objectid_rowid_type != 3) d[0].nullable = 0;
    EXPECT_EQ(GV_table_create(c, table, 2, d, nullptr), 0);
    GV_connection_free(c);
  }
  size_t servers_started() const { return count_in_log("tendr"); }

  // Gives the table's registration a row-id column kept by the system.
  void register_rowid_column(const char* table, const char* column) {
    GV_CONNECTION* c = connect("gvb", password());
    ASSERT_NE(c, nullptr);
    GV_REGINFO* reg = nullptr;
    ASSERT_EQ(GV_reginfo_create(&reg), 0);
    EXPECT_EQ(GV_registration_get_info(c, table, reg), 0);
    EXPECT_EQ(GV_reginfo_set_rowid_column(reg, column, 1), 0);
    EXPECT_EQ(GV_registration_alter(c, reg), 0);
    GV_reginfo_free(reg);
    GV_connection_free(c);
  }

  // Runs gvblayer and expects the exit status, showing the output when it differs.
  Outcome step(const std::vector<std::string>& words, int status, const std::string& input = "") {
    Outcome r = run(words, input);
    EXPECT_EQ(r.status, status) << words[1] << "\n" << r.out;
    return r;
  }

  // The coordinate reference of the table's layer on SHAPE (free it before the connection), none
  // when it cannot be read.
  static GV_COORDREF* layer_reference(GV_CONNECTION* c, const char* table) {
    GV_COORDREF* reference = nullptr;
    GV_LAYERINFO* info = nullptr;
    if (GV_coordref_create(&reference) == 0 && GV_layerinfo_create(nullptr, &info) == 0 &&
        (GV_layer_get_info(c, table, "SHAPE", info) != 0 || GV_layerinfo_get_coordref(info, reference) != 0)) {
      GV_coordref_free(reference);
      reference = nullptr;
    }
    GV_layerinfo_free(info);
    return reference;
  }

  // Writes the shapes into the layer's spatial column through a stream, one row each.
  static void insert_shapes(GV_CONNECTION* c, const char* table, const std::vector<GV_SHAPE*>& shapes) {
    GV_STREAM* stream = nullptr;
    ASSERT_EQ(GV_stream_create(c, &stream), 0);
    const char* columns[] = {"SHAPE"};
    GV_ERROR error{};
    ASSERT_EQ(GV_stream_insert_table(stream, table, 1, columns), 0)
        << (GV_stream_get_ext_error(stream, &error), std::string(error.error_text) + " " + error.dbms_text);
    for (GV_SHAPE* shape : shapes) {
      EXPECT_EQ(GV_stream_set_shape(stream, 1, shape), 0);
      EXPECT_EQ(GV_stream_execute(stream), 0);
    }
    EXPECT_EQ(GV_stream_free(stream), 0);
  }

  std::string host;
};

struct GoldenCase {
  std::vector<std::string> words;
  const char* golden;
  int status;
};

// The usage displays: help asked for (exit 0) and refused command lines of every kind, each
// with its display; a help request beside a refused option still fails.
TEST_F(LayerCommand, RefusedCommandLinesShowTheirUsage) {
  const std::vector<GoldenCase> cases = {
      {{}, "usage_none.txt", 1},
      {{"-h"}, "usage_help.txt", 0},
      {{"-o", "add", "-h"}, "usage_help.txt", 0},
      {{"-?"}, "usage_help.txt", 0},
      {{"-Z", "-h"}, "usage_illegal_option_help.txt", 1},
      {{"-h", "-o", "frob"}, "usage_invalid_operation_help.txt", 1},
      {{"-Z"}, "usage_illegal_option.txt", 1},
      {{"-o", "frob", "-l", "t,c"}, "usage_invalid_operation.txt", 1},
      {{"-o", "add", "-v", "abc"}, "usage_add.txt", 1},
      {{"-o", "register", "-v", "abc"}, "usage_register.txt", 1},
      {{"-o", "alter", "-v", "abc"}, "usage_alter.txt", 1},
      {{"-o", "grant", "-v", "abc"}, "usage_grant.txt", 1},
      {{"-o", "revoke", "-v", "abc"}, "usage_grant.txt", 1},
      {{"-o", "delete", "-v", "abc"}, "usage_delete.txt", 1},
      {{"-o", "truncate", "-v", "abc"}, "usage_truncate.txt", 1},
      {{"-o", "describe", "-v", "abc"}, "usage_describe.txt", 1},
      {{"-o", "describe_long", "-v", "abc"}, "usage_describe.txt", 1},
      {{"-o", "list", "-v", "abc"}, "usage_list.txt", 1},
      {{"-o", "stats", "-v", "abc"}, "usage_stats.txt", 1},
      {{"-o", "si_stats", "-v", "abc"}, "usage_stats.txt", 1},
      {{"-o", "load_only_io", "-v", "abc"}, "usage_io.txt", 1},
      {{"-o", "normal_io", "-v", "abc"}, "usage_io.txt", 1},
      {{"-o", "add", "-v", "abc", "-q"}, "quiet_message.txt", 1},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.words, "", false);
    SCOPED_TRACE(c.golden);
    expect_golden(c.golden, r.out);
    EXPECT_EQ(r.status, c.status);
  }
}

// Option values the command refuses, each with its message(s) and the usage of its operation.
TEST_F(LayerCommand, RefusedOptionValuesNameTheValue) {
  const size_t before = servers_started();
  const std::vector<GoldenCase> cases = {
      {{"-o", "grant", "-l", "t,c", "-U", "joe", "-A", "SELECT,FOO"}, "value_privilege.txt", 1},
      {{"-o", "add", "-l", "t,c", "-e", "a", "-G", "file="}, "value_projection_file.txt", 1},
      {{"-o", "add", "-l", "t,c", "-e", "a", "-E", "10,10,0,0"}, "value_envelope.txt", 1},
      {{"-o", "add", "-l", "t,c", "-e", "a", "-R", "0"}, "value_srid.txt", 1},
      {{"-o", "add", "-l", "t,c", "-e", "a", "-k", "K", "-f", "10,5"}, "value_keyword_then_features.txt", 1},
      {{"-o", "add", "-l", "t,c,d", "-e", "a"}, "value_table_column.txt", 1},
      {{"-o", "add", "-l", "t,c", "-e", "a", "-x", "0,0,0.5"}, "value_xyscale.txt", 1},
      {{"-o", "add", "-l", "t,c", "-e", "a", "-t", "NBWQ"}, "value_storage_too_long.txt", 1},
      {{"-o", "add", "-l", std::string(160, 'T') + ",c", "-e", "a"}, "value_table_too_long.txt", 1},
      {{"-o", "add", "-l", "t," + std::string(32, 'C'), "-e", "a"}, "value_column_too_long.txt", 1},
      {{"-o", "add", "-l", "t,c", "-e", "a", "-u", std::string(32, 'u')}, "value_user_too_long.txt", 1},
      {{"-o", "add", "-l", "t,c", "-e", "a", "-p", std::string(80, 'p')}, "value_password_too_long.txt", 1},
      {{"-o", "add", "-l", "t,c", "-e", "a", "-s", std::string(255, 's')}, "value_server_too_long.txt", 1},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.words);
    SCOPED_TRACE(c.golden);
    expect_golden(c.golden, r.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.find(std::string(80, 'p')), std::string::npos) << "a password is never shown";
  }
  // The row-id type word: any case of a known word is taken; another goes to the standard error.
  Outcome none = run({"-o", "register", "-l", "t,c", "-e", "a", "-C", "none", "-v", "abc"});
  EXPECT_EQ(none.err, "");
  Outcome bad = run({"-o", "register", "-l", "t,c", "-e", "a", "-C", "xyz"});
  EXPECT_EQ(bad.err, "\tError: xyz is a bad row_id column type.\n\tRow_ID type must be NONE, GVB or USER.");
  EXPECT_EQ(bad.status, 1);
  // -f before -k is accepted.
  Outcome order = run({"-o", "add", "-l", "t,c", "-e", "a", "-f", "10,5", "-k", "K", "-v", "abc"});
  EXPECT_EQ(order.out.find("-k operation is applied"), std::string::npos);
  EXPECT_EQ(servers_started(), before) << "no server is started for a refused command line";
}

// Every operation against the options it refuses: all messages of a row in order, the usage,
// exit 1, and no server started.
TEST_F(LayerCommand, EachOperationRefusesTheOptionsItDoesNotTake) {
  const size_t before = servers_started();
  const std::vector<std::string> all_refusable = {"-A", "SELECT", "-e",  "a",   "-f", "10,5", "-g", "1000",
                                                  "-I", "-m",     "0,10", "-M", "5",  "-N",   "-O", "someone",
                                                  "-G", "4326",   "-S",  "text", "-U", "joe",  "-v", "3",
                                                  "-R", "4326",   "-x",  "0,0,10", "-z", "0,10", "-E", "calc"};
  const std::vector<std::pair<std::string, const char*>> operations = {
      {"add", "refuse_add.txt"},           {"register", "refuse_register.txt"},
      {"alter", "refuse_alter.txt"},       {"describe", "refuse_describe.txt"},
      {"delete", "refuse_delete.txt"},     {"grant", "refuse_grant.txt"},
      {"list", "refuse_list.txt"},         {"stats", "refuse_stats.txt"},
      {"normal_io", "refuse_io.txt"},
  };
  for (const auto& [operation, golden] : operations) {
    std::vector<std::string> words{"-o", operation, "-l", "t,c"};
    words.insert(words.end(), all_refusable.begin(), all_refusable.end());
    // -k comes last: before -f it would be an option error of its own.
    words.insert(words.end(), {"-k", "K"});
    const Outcome r = run(words);
    SCOPED_TRACE(golden);
    expect_golden(golden, r.out);
    EXPECT_EQ(r.status, 1);
  }
  const std::vector<GoldenCase> cases = {
      {{"-o", "add"}, "check_add_bare.txt", 1},
      {{"-o", "grant", "-l", "t,c"}, "check_grant_bare.txt", 1},
      {{"-o", "list", "-l", "t,c"}, "check_list_bare.txt", 1},
      {{"-o", "register", "-l", "t,c", "-e", "a", "-c", "OBJECTID"}, "check_register_column_none.txt", 1},
      {{"-o", "register", "-l", "t,c", "-e", "a", "-C", "GVB"}, "check_register_type_no_column.txt", 1},
      {{"-o", "add", "-l", "t,c", "-e", "a", "-g", "NULL"}, "check_index_null.txt", 1},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.words);
    SCOPED_TRACE(c.golden);
    expect_golden(c.golden, r.out);
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_EQ(servers_started(), before);
}

// A listener that is down: the option and check errors first, then the configuration failure.
TEST_F(LayerCommand, ListenerDownReportsAfterTheChecks) {
  stop();
  Outcome r = run({"-o", "add", "-l", "t,c"});
  expect_golden("listener_down.txt", r.out);
  EXPECT_EQ(r.status, 1);
  r = run({"-o", "stats", "-l", "t,c"});
  expect_golden("listener_down_ok_line.txt", r.out);
  EXPECT_EQ(r.status, 1);
}

// The password: asked on the terminal when none is known, never when GVBPASSWORD is set; an
// empty answer ends the run; a wrong one fails the connection.
TEST_F(LayerCommand, PasswordIsAskedOnTheTerminalOnlyWhenNoneIsKnown) {
  create_table("ROADS");
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  const std::string typed = password() + "\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), ssize_t(typed.size()));
  std::vector<std::string> words{"gvblayer", "-o", "describe", "-i", instance_word(), "-D", database};
  Outcome r = spawn_run(words, environment(false), "", slave);
  EXPECT_NE(r.out.find("Enter Database User password: \n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(password()), std::string::npos) << "the answer is not echoed";
  EXPECT_EQ(r.status, 1) << r.out;  // connected: no layer yet
  EXPECT_NE(r.out.find("You do not have access to any layers in this database."), std::string::npos) << r.out;

  ASSERT_EQ(write(master, "\n", 1), 1);
  r = spawn_run(words, environment(false), "", slave);
  expect_golden("password_empty.txt", r.out);
  EXPECT_EQ(r.status, 1);
  close(master);
  close(slave);

  r = run({"-o", "describe"});
  EXPECT_EQ(r.out.find("Enter Database User password"), std::string::npos);

  r = run({"-o", "describe", "-p", "wrong-password"});
  expect_golden("password_wrong.txt", r.out);
  EXPECT_EQ(r.status, 1);
}

// Add: the grid-size, entity and initial-feature rules end the run before anything changes.
TEST_F(LayerCommand, AddRefusesWhatTheLayerCannotHold) {
  create_table("ROADS");
  const std::vector<GoldenCase> cases = {
      {{"-g", "100,200", "-x", "0,0,10"}, "add_grid_ratio.txt", 1},
      {{"-g", "100", "-x", "0,0,1"}, "add_grid_minimum.txt", 1},
      {{"-g", "3000", "-x", "0,0,1000000"}, "add_grid_maximum.txt", 1},
      {{"-g", "3000000000"}, "add_grid_three_thousand_million.txt", 1},
      {{"-g", "100", "-x", "0,0,1", "-t", "N", "-e", "X"}, "add_entity_x.txt", 1},
      {{"-g", "100", "-x", "0,0,10", "-e", "3M"}, "add_no_feature_type.txt", 1},
      {{"-g", "100", "-x", "0,0,10", "-f", "0,10"}, "add_initial_features.txt", 1},
      {{"-g", "100", "-x", "0,0,10", "-f", "2000000000,10"}, "add_initial_features_above.txt", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"-o", "add", "-l", "ROADS,SHAPE"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    if (std::find(c.words.begin(), c.words.end(), "-e") == c.words.end()) words.insert(words.end(), {"-e", "l"});
    const Outcome r = run(words);
    SCOPED_TRACE(c.golden);
    expect_golden(c.golden, r.out);
    EXPECT_EQ(r.status, c.status);
  }
  const Outcome none = run({"-o", "describe"});
  EXPECT_NE(none.out.find("You do not have access to any layers"), std::string::npos) << none.out;
}

// The life of a layer: added without an xy scale of its own, described, altered, granted to and
// revoked from another user (seen through that user's own runs), switched between the I/O modes
// both ways, truncated and deleted; each run's exit status is checked.
TEST_F(LayerCommand, LayerOperationsRunOnAnInstance) {
  create_table("ROADS");
  std::vector<std::string> other = environment(false);
  other.erase(std::remove(other.begin(), other.end(), std::string("GVBUSER=gvb")), other.end());
  other.push_back("GVBUSER=" + user_role());
  other.push_back("GVBPASSWORD=pw-" + user_role());
  const auto other_describes = [&] { return run({"-o", "describe"}, "", true, other); };
  const auto step = [&](std::vector<std::string> words, int status) {
    const Outcome r = run(words);
    EXPECT_EQ(r.status, status) << words[1] << "\n" << r.out;
    return r;
  };
  const std::vector<std::string> layer{"-l", "ROADS,SHAPE"};
  const auto on_layer = [&](std::vector<std::string> words) {
    words.insert(words.begin() + 2, layer.begin(), layer.end());
    return words;
  };

  Outcome r = step(on_layer({"-o", "add", "-e", "l", "-g", "1000", "-S", "roads"}), 0);
  EXPECT_NE(r.out.find("Successfully Created Layer."), std::string::npos) << r.out;
  expect_golden("op_describe_long_added.txt", step({"-o", "describe_long"}, 0).out);

  step(on_layer({"-o", "alter", "-S", "main roads"}), 0);
  expect_golden("op_describe_altered.txt", step({"-o", "describe"}, 0).out);
  // Entity letters that drop a bit of the layer's word ask first: no changes nothing, yes applies.
  const struct {
    const char* answer;
    const char* entities;
  } answers[] = {{"N\n", "l"}, {"Y\n", "pl"}};
  for (const auto& a : answers) {
    r = run(on_layer({"-o", "alter", "-e", "lp"}), a.answer);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Are you sure? (Y/N): "), std::string::npos) << r.out;
    r = step({"-o", "describe"}, 0);
    EXPECT_NE(r.out.find(std::string("Entities\t   : ") + a.entities + "\n"), std::string::npos) << a.answer << r.out;
  }

  const struct {
    const char* operation;
    bool visible;
  } privileges[] = {{nullptr, false}, {"grant", true}, {"revoke", false}};
  for (const auto& p : privileges) {
    if (p.operation) step(on_layer({"-o", p.operation, "-U", user_role(), "-A", "SELECT"}), 0);
    r = other_describes();
    SCOPED_TRACE(p.operation ? p.operation : "before grant");
    EXPECT_EQ(r.out.find("Table Name         : ROADS") != std::string::npos, p.visible) << r.out;
    EXPECT_EQ(r.status, p.visible ? 0 : 1) << r.out;
  }

  const struct {
    const char* operation;
    const char* mode;
  } modes[] = {{"load_only_io", "LOAD"}, {"load_only_io", "LOAD"}, {"normal_io", "NORMAL"}, {"normal_io", "NORMAL"},
               {"load_only_io", "LOAD"}, {"normal_io", "NORMAL"}};
  for (const auto& m : modes) {
    step(on_layer({"-o", m.operation}), 0);
    r = step({"-o", "describe"}, 0);
    EXPECT_NE(r.out.find(std::string("I/O Mode\t   : ") + m.mode + "\n"), std::string::npos) << m.operation << r.out;
  }

  // Truncate and delete ask unless -N: no keeps the layer.
  const struct {
    std::vector<std::string> words;
    const char* answer;
    const char* printed;
    bool layer_left;
  } removals[] = {
      {{"-o", "truncate"}, "N\n", "Truncate Layer with Table ROADS - main roads!\nAre you sure? (Y/N): ", true},
      {{"-o", "truncate"}, "Y\n", "Successfully Truncated Layer with Table ROADS - main roads.\n", true},
      {{"-o", "truncate", "-N"}, "", "Successfully Truncated Layer with Table ROADS - main roads.\n", true},
      {{"-o", "delete"}, "N\n", "Delete Layer with Table ROADS - main roads!\nAre you sure? (Y/N): ", true},
      {{"-o", "delete", "-N"}, "", "Successfully Deleted Layer with Table ROADS.\n", false},
  };
  for (const auto& d : removals) {
    r = run(on_layer(d.words), d.answer);
    SCOPED_TRACE(d.words.size() > 2 ? "-N" : d.answer);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(d.printed), std::string::npos) << r.out;
    EXPECT_EQ(run({"-o", "describe"}).out.find("Table Name         : ROADS") != std::string::npos, d.layer_left);
  }
  r = step({"-o", "describe"}, 1);
  EXPECT_NE(r.out.find("You do not have access to any layers in this database."), std::string::npos) << r.out;
}

// A layer that another client holds locked is neither truncated nor deleted; a question that
// gets no answer is a no.
TEST_F(LayerCommand, ALockedLayerIsNeitherTruncatedNorDeleted) {
  create_table("ROADS");
  step({"-o", "add", "-l", "ROADS,SHAPE", "-e", "l", "-g", "1000", "-S", "roads"}, 0);
  Outcome r = step({"-o", "delete", "-l", "ROADS,SHAPE"}, 0);
  EXPECT_NE(r.out.find("Are you sure? (Y/N): "), std::string::npos) << r.out;
  EXPECT_NE(step({"-o", "describe"}, 0).out.find("Table Name         : ROADS"), std::string::npos);

  GV_CONNECTION* holder = connect("gvb", password());
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(GV_layer_lock(holder, "ROADS", "SHAPE", 1), 0);
  const std::vector<GoldenCase> cases = {
      {{"-o", "truncate", "-N"}, "locked_truncate.txt", 1},
      {{"-o", "delete", "-N"}, "locked_delete.txt", 1},
      {{"-o", "delete", "-N", "-q"}, "locked_delete_quiet.txt", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = c.words;
    words.insert(words.begin() + 2, {"-l", "ROADS,SHAPE"});
    r = run(words);
    SCOPED_TRACE(c.golden);
    expect_golden(c.golden, r.out);
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_EQ(GV_layer_free_lock(holder, "ROADS", "SHAPE"), 0);
  GV_connection_free(holder);
  r = step({"-o", "delete", "-l", "ROADS,SHAPE", "-N"}, 0);
  EXPECT_NE(r.out.find("Successfully Deleted Layer with Table ROADS.\n"), std::string::npos) << r.out;
}

// Register: a new table is registered with its row-id column; a table registered with the same
// column (in another case) keeps its registration and gets its layer; one registered with another
// column is refused with the column to use.
TEST_F(LayerCommand, RegisterKeepsTheRegisteredRowIdColumn) {
  sql("CREATE TABLE gvb.parcels (objectid INTEGER, name VARCHAR(40))");
  for (const char* table : {"WELLS", "PIPES"}) {
    create_table(table, 1);
    register_rowid_column(table, "OBJECTID");
  }
  const std::vector<std::string> common{"-e", "a", "-g", "1000", "-C", "GVB"};
  const struct {
    const char* layer;
    const char* column;
    const char* golden;
    int status;
  } cases[] = {
      {"PARCELS,SHAPE", "OBJECTID", "register_new.txt", 0},
      {"WELLS,SHAPE", "objectid", "register_same_column.txt", 0},
      {"PIPES,SHAPE", "NAME", "register_other_column.txt", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"-o", "register", "-l", c.layer, "-c", c.column};
    words.insert(words.end(), common.begin(), common.end());
    const Outcome r = run(words);
    SCOPED_TRACE(c.golden);
    expect_golden(c.golden, r.out);
    EXPECT_EQ(r.status, c.status);
  }
  expect_golden("register_described.txt", step({"-o", "describe"}, 0).out);
}

// Alter: the envelope calculated from the shapes and made empty, a minimum id of 1 left alone,
// entity letters that keep the in-line storage, and the spatial-index refusals of an in-line
// layer (-1012 and -318) that end the run with status 0.
TEST_F(LayerCommand, AlterChangesWhatItIsGivenAndReportsIndexRefusals) {
  create_table("ROADS");
  const std::vector<std::string> layer{"-l", "ROADS,SHAPE"};
  const auto on_layer = [&](std::vector<std::string> words) {
    words.insert(words.begin() + 2, layer.begin(), layer.end());
    return words;
  };
  step(on_layer({"-o", "add", "-e", "sl", "-g", "1000", "-x", "0,0,10"}), 0);
  GV_CONNECTION* c = connect("gvb", password());
  ASSERT_NE(c, nullptr);
  GV_COORDREF* reference = layer_reference(c, "ROADS");
  ASSERT_NE(reference, nullptr);
  GV_SHAPE* line = nullptr;
  ASSERT_EQ(GV_shape_create(reference, &line), 0);
  const GV_POINT points[] = {{100, 200}, {300, 500}};
  ASSERT_EQ(GV_shape_generate_simple_line(2, 1, nullptr, points, nullptr, nullptr, line), 0);
  insert_shapes(c, "GVB.ROADS", {line});
  GV_shape_free(line);
  GV_coordref_free(reference);
  GV_connection_free(c);

  const std::vector<GoldenCase> cases = {
      {{"-o", "alter", "-E", "calc"}, "alter_envelope_calc.txt", 0},
      {{"-o", "alter", "-M", "5"}, "alter_minimum_id.txt", 0},
      {{"-o", "alter", "-M", "1"}, "alter_minimum_id_one.txt", 0},
      {{"-o", "alter", "-E", "empty"}, "alter_envelope_empty.txt", 0},
      {{"-o", "alter", "-e", "slp", "-N"}, "alter_entities_kept_storage.txt", 0},
      {{"-o", "alter", "-g", "RTREE", "-N"}, "alter_index_type_refused.txt", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.golden);
    const Outcome r = run(on_layer(k.words));
    EXPECT_EQ(r.status, k.status) << r.out;
    expect_golden(k.golden, r.out + step({"-o", "describe_long"}, 0).out);
  }
}

// List: the shape of one id with its type, envelope, z and m ranges, length or area and points;
// a shape without points stops after three lines; an id without a shape says so.
TEST_F(LayerCommand, ListShowsOneShapeWithItsPoints) {
  create_table("ROADS");
  step({"-o", "add", "-l", "ROADS,SHAPE", "-e", "npsla+3M", "-g", "1000", "-x", "0,0,10", "-z", "0,10", "-m", "0,10",
        "-S", "roads"},
       0);
  GV_CONNECTION* c = connect("gvb", password());
  ASSERT_NE(c, nullptr);
  GV_COORDREF* reference = layer_reference(c, "ROADS");
  ASSERT_NE(reference, nullptr);
  std::vector<GV_SHAPE*> shapes(4);
  for (GV_SHAPE*& shape : shapes) ASSERT_EQ(GV_shape_create(reference, &shape), 0);
  const GV_POINT point[] = {{10.5, 20.5}};
  const double point_z[] = {3}, point_m[] = {7};
  EXPECT_EQ(GV_shape_generate_point(1, point, point_z, point_m, shapes[0]), 0);
  const GV_POINT lines[] = {{0, 0}, {30, 40}, {100, 100}, {100, 130}};
  const double lines_z[] = {1, 2, 3, 4}, lines_m[] = {5, 6, 7, 8};
  const int32_t line_parts[] = {0, 2};
  EXPECT_EQ(GV_shape_generate_simple_line(4, 2, line_parts, lines, lines_z, lines_m, shapes[1]), 0);
  const GV_POINT areas[] = {{0, 0},     {0, 10},    {10, 10},   {10, 0},    {0, 0},
                            {100, 100}, {100, 120}, {120, 120}, {120, 100}, {100, 100}};
  const double areas_z[] = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2}, areas_m[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const int32_t area_parts[] = {0, 5};
  EXPECT_EQ(GV_shape_generate_polygon(10, 2, area_parts, areas, areas_z, areas_m, shapes[2]), 0);
  EXPECT_EQ(GV_shape_make_nil(shapes[3]), 0);
  insert_shapes(c, "GVB.ROADS", shapes);
  for (GV_SHAPE* shape : shapes) GV_shape_free(shape);
  GV_coordref_free(reference);
  GV_connection_free(c);

  const std::vector<GoldenCase> cases = {
      {{"-v", "1"}, "list_point.txt", 0},     {{"-v", "2"}, "list_multi_line.txt", 0},
      {{"-v", "3"}, "list_multi_area.txt", 0}, {{"-v", "4"}, "list_no_points.txt", 0},
      {{"-v", "99"}, "list_not_found.txt", 0},
  };
  for (const auto& k : cases) {
    std::vector<std::string> words{"-o", "list", "-l", "ROADS,SHAPE"};
    words.insert(words.end(), k.words.begin(), k.words.end());
    const Outcome r = run(words);
    SCOPED_TRACE(k.golden);
    expect_golden(k.golden, r.out);
    EXPECT_EQ(r.status, k.status);
  }
}

// Statistics: an empty layer's envelope shows as zeros; spatial-index statistics are not
// available for a layer without a grid index, and a grid index (a GiST index here) has none.
TEST_F(LayerCommand, StatisticsOfAnEmptyLayerAndOfItsIndex) {
  create_table("ROADS");
  create_table("RIVERS");
  step({"-o", "add", "-l", "ROADS,SHAPE", "-e", "l", "-g", "1000,3000", "-x", "0,0,10"}, 0);
  step({"-o", "add", "-l", "RIVERS,SHAPE", "-e", "l", "-g", "1000"}, 0);
  // This server makes every layer with a grid index: a layer without one is a stored definition.
  sql("UPDATE gvb.layers SET gsize1 = -1 WHERE table_name = 'RIVERS'");
  const std::vector<GoldenCase> cases = {
      {{"-o", "stats", "-l", "ROADS,SHAPE"}, "stats_empty.txt", 0},
      {{"-o", "si_stats", "-l", "ROADS,SHAPE"}, "si_stats_not_supported.txt", 1},
      {{"-o", "si_stats", "-l", "RIVERS,SHAPE"}, "si_stats_no_grid.txt", 1},
  };
  for (const auto& k : cases) {
    const Outcome r = run(k.words);
    SCOPED_TRACE(k.golden);
    expect_golden(k.golden, r.out);
    EXPECT_EQ(r.status, k.status);
  }
}

// Descriptions of several layers: each storage type's line, the empty line before the first
// brief layer only, the owner filter, and another user's view without the layers it may not see.
TEST_F(LayerCommand, DescriptionsOfSeveralLayers) {
  const struct {
    const char* table;
    const char* storage;
  } layers[] = {{"QLAYER", "Q"}, {"BLAYER", "B"}, {"NLAYER", "N"}, {"WLAYER", "W"}};
  for (const auto& l : layers) {
    create_table(l.table);
    step({"-o", "add", "-l", std::string(l.table) + ",SHAPE", "-e", "l", "-g", "1000", "-t", l.storage, "-S",
          std::string(l.storage) + " storage"},
         0);
  }
  create_table("RLAYER");
  step({"-o", "register", "-l", "RLAYER,SHAPE", "-e", "a", "-g", "1000"}, 0);
  // Storage words this server does not make: stored definitions of other origin.
  const struct {
    const char* table;
    int32_t flags;
  } stored[] = {{"XLAYER", 0x4000000 | 0x8}, {"LLAYER", 0x10000000 | 0x8}, {"ULAYER", 0x8}};
  for (const auto& l : stored) {
    create_table(l.table);
    step({"-o", "add", "-l", std::string(l.table) + ",SHAPE", "-e", "l", "-g", "1000"}, 0);
    sql("UPDATE gvb.layers SET eflags = " + std::to_string(l.flags) + " WHERE table_name = '" + l.table + "'");
  }

  GV_CONNECTION* other = connect(user_role(), "pw-" + user_role());
  ASSERT_NE(other, nullptr);
  GV_COLUMN_DEF d{};
  std::strcpy(d.name, "OBJECTID");
  d.column_type = 2;
  d.nullable = 1;
  d.rowid_type = 3;
  ASSERT_EQ(GV_table_create(other, "OWN", 1, &d, nullptr), 0);
  GV_connection_free(other);
  std::vector<std::string> env = environment(false);
  env.erase(std::remove(env.begin(), env.end(), std::string("GVBUSER=gvb")), env.end());
  env.push_back("GVBUSER=" + user_role());
  env.push_back("GVBPASSWORD=pw-" + user_role());
  EXPECT_EQ(run({"-o", "add", "-l", "OWN,SHAPE", "-e", "p", "-g", "1000", "-S", "own"}, "", true, env).status, 0);

  const std::vector<GoldenCase> cases = {
      {{"-o", "describe"}, "describe_all.txt", 0},
      {{"-o", "describe_long"}, "describe_long_all.txt", 0},
      {{"-o", "describe", "-O", "gvb"}, "describe_owner.txt", 0},
      {{"-o", "describe_long", "-O", "nobody"}, "describe_owner_none.txt", 0},
  };
  for (const auto& k : cases) {
    const Outcome r = run(k.words);
    SCOPED_TRACE(k.golden);
    std::string text = std::regex_replace(r.out, std::regex(user_role(), std::regex::icase), "<USER>");
    expect_golden(k.golden, text);
    EXPECT_EQ(r.status, k.status);
  }
  const Outcome own = run({"-o", "describe"}, "", true, env);
  expect_golden("describe_other_user.txt",
                std::regex_replace(own.out, std::regex(user_role(), std::regex::icase), "<USER>"));
  EXPECT_EQ(own.status, 0);
}

}  // namespace
