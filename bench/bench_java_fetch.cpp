// The Java binding's fetch: an instance made for the benchmark on the private cluster, hubctl
// started on it, and a layer of random points fetched whole over the listener's loopback TCP,
// (ours) in a JVM through streamFetch, streamGetShape, shapeAllCoords and streamGetInteger per
// row (BenchJavaFetch.java), against (the reference) the same query through the client API in
// C with the same calls per row (GV_stream_fetch, GV_stream_get_shape, GV_shape_get_all_points,
// GV_stream_get_integer). Three turns each, medians compared, and each Java turn's rows (id and
// coordinates, reduced in the JVM as bench_compare.h reduces an answer) compared with the C
// turn's; the last line is the C time over the Java time (1 would be no cost for the binding
// and the JVM).
//   GVB_BENCH_JAVA_POINTS   points (default 1000000)
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_cli_common.h"
#include "bench_compare.h"
#include "bench_instance_catalogue.h"
#include "bench_layer_load.h"
#include "bench_listener_home.h"
#include "include/gvb81.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchcli::env;
using benchload::ok;

constexpr const char* kProgram = "bench_java_fetch";

void check(int rc, const char* what) {
  if (rc == 0) return;
  std::fprintf(stderr, "%s: %s: %d\n", kProgram, what, rc);
  std::exit(1);
}

// One turn through the client API: the seconds it took; rows, and each row's id and coordinates
// into the answer.
double c_fetch(GV_STREAM* s, GV_SHAPE* shape, long long* rows, benchcmp::Answer* answer) {
  *rows = 0;
  const auto start = Clock::now();
  const char* columns[] = {"SHAPE", "GV_ROW_ID"};
  char table[] = "GVB.PTS";
  char* tables[] = {table};
  GV_SQL_CONSTRUCT construct{1, tables, nullptr};
  check(GV_stream_query(s, 2, columns, &construct), "query");
  check(GV_stream_execute(s), "execute");
  int rc = 0;
  GV_POINT p{};
  int32_t id = 0;
  while ((rc = GV_stream_fetch(s)) == 0) {
    check(GV_stream_get_shape(s, 1, shape), "shape");
    check(GV_shape_get_all_points(shape, 0, nullptr, nullptr, &p, nullptr, nullptr), "coordinates");
    check(GV_stream_get_integer(s, 2, &id), "id");
    answer->add({static_cast<uint32_t>(id), benchcmp::Answer::bits(p.x), benchcmp::Answer::bits(p.y)});
    ++*rows;
  }
  if (rc != -4) check(rc, "fetch");
  const double seconds = benchcli::seconds_since(start);
  check(GV_stream_close(s, 1), "close");
  return seconds;
}

// The JVM's turns: its printed lines, or an exit with the reason.
std::string run_jvm(const benchhome::ListenerHome& h, const std::string& password) {
  const std::string out = h.home + "/java.out";
  std::vector<std::string> words{GVB_JAVA_PROGRAM, "-Djava.library.path=" GVB_JAVA_LIBRARY_DIR, "-cp",
                                 GVB_JAVA_CLASSPATH, "BenchJavaFetch", "3"};
  std::vector<std::string> env_words = benchhome::environment_without_passwords();
  for (const std::string& e : {std::string("GVB_BENCH_SERVER=127.0.0.1"), "GVB_BENCH_INSTANCE=port:" + std::to_string(h.port),
                               "GVB_BENCH_DATABASE=" + h.database, std::string("GVB_BENCH_USER=gvb"),
                               "GVBPASSWORD=" + password, std::string("GVB_BENCH_TABLE=GVB.PTS")})
    env_words.push_back(e);
  const pid_t child = benchhome::spawn_logged(words, env_words, out, false);
  if (child < 0) check(-1, "java");
  int status = 0;
  const auto end = Clock::now() + std::chrono::minutes(10);
  while (waitpid(child, &status, WNOHANG) != child) {
    if (Clock::now() > end) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      check(-1, "the JVM did not end in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string printed = benchhome::read_file(out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: the JVM failed:\n%s\n", kProgram, printed.c_str());
    std::exit(1);
  }
  return printed;
}

// The texts after "name: " of the printed lines of that name.
std::vector<std::string> texts_of(const std::string& printed, const std::string& name) {
  std::vector<std::string> texts;
  const std::string key = name + ": ";
  for (size_t at = printed.find(key); at != std::string::npos; at = printed.find(key, at + 1))
    if (at == 0 || printed[at - 1] == '\n') {
      const size_t from = at + key.size();
      texts.push_back(printed.substr(from, printed.find('\n', from) - from));
    }
  return texts;
}

std::vector<double> values_of(const std::string& printed, const std::string& name) {
  std::vector<double> values;
  for (const std::string& text : texts_of(printed, name)) values.push_back(std::atof(text.c_str()));
  return values;
}

// The JVM's answers: "ROWS SUM" with the sum in hexadecimal.
std::vector<benchcmp::Answer> answers_of(const std::string& printed) {
  std::vector<benchcmp::Answer> answers;
  for (const std::string& text : texts_of(printed, "java_answer")) {
    benchcmp::Answer a;
    char* rest = nullptr;
    a.rows = std::strtoll(text.c_str(), &rest, 10);
    a.sum = std::strtoull(rest, nullptr, 16);
    answers.push_back(a);
  }
  return answers;
}

}  // namespace

int main() {
  benchcli::require_cluster(kProgram);
  const int count = env("GVB_BENCH_JAVA_POINTS").empty() ? 1000000 : std::atoi(env("GVB_BENCH_JAVA_POINTS").c_str());
  const benchhome::ListenerHome h =
      benchhome::make_home("javafetch", "CONNECTIONS 8\nMINBUFSIZE 131072\nMAXBUFSIZE 524288\nMINBUFOBJECTS 4000\n");
  PGconn* admin = benchload::connect("postgres");
  ok(admin, "CREATE DATABASE " + h.database);
  PGconn* pg = benchload::connect(h.database);
  ok(pg, "SET client_min_messages = warning; SET maintenance_work_mem = '256MB'; CREATE SCHEMA IF NOT EXISTS gvb");
  ok(pg, "CREATE TABLE gvb.pts (name VARCHAR(20), shape db2gse.st_point, gv_row_id INTEGER)");
  DB_INSTANCE* instance = benchinstance::open_catalogue_instance(h.database);
  benchinstance::make_catalogue(instance, h.database_upper, {{"PTS", 2}});
  ok(pg, "INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
         "object_flags, registration_date) VALUES (1, '" + h.database_upper + "', 'GVB', 'PTS', 'GV_ROW_ID', 7, 0)");
  const auto load_start = Clock::now();
  benchload::load(pg, "pts", "st_point", "pointfromgvb", count, false);
  ok(pg, "VACUUM ANALYZE");
  std::printf("points: %d\nload_seconds: %.1f\n", count, benchcli::seconds_since(load_start));
  DB_instance_close(instance);

  const pid_t listener = benchhome::start_listener(h, kProgram);
  const std::string password = env("GVB_ADMIN_PASSWORD");
  GV_ERROR error{};
  GV_CONNECTION* c = nullptr;
  GV_STREAM* s = nullptr;
  GV_SHAPE* shape = nullptr;
  check(GV_connection_create("127.0.0.1", ("port:" + std::to_string(h.port)).c_str(), h.database.c_str(), "gvb",
                             password.c_str(), &error, &c),
        "connection");
  check(GV_stream_create(c, &s), "stream");
  check(GV_shape_create(nullptr, &shape), "shape");
  std::vector<double> c_times;
  std::vector<benchcmp::Answer> c_answers;
  long long rows = 0;
  for (int turn = 0; turn < 3; ++turn) {
    benchcmp::Answer answer;
    c_times.push_back(c_fetch(s, shape, &rows, &answer));
    c_answers.push_back(benchcmp::reference(answer));
  }
  const std::string printed = run_jvm(h, password);
  const std::vector<double> java_times = values_of(printed, "java_seconds");
  if (java_times.size() != 3) {
    std::fprintf(stderr, "%s: the JVM printed:\n%s\n", kProgram, printed.c_str());
    return 1;
  }
  benchcmp::Verdict verdict(kProgram);
  benchcmp::compare_turns(verdict, "rows through the JVM", answers_of(printed), c_answers);

  GV_shape_free(shape);
  GV_stream_free(s);
  GV_connection_free(c);
  benchhome::stop_listener(listener);
  PQfinish(pg);
  ok(admin, "DROP DATABASE " + h.database + " WITH (FORCE)");
  PQfinish(admin);
  std::filesystem::remove_all(h.home);
  const double c_median = benchcli::median(c_times), java_median = benchcli::median(java_times);
  std::printf("rows: %lld\nc_seconds: %.3f\njava_seconds: %.3f\n", rows, c_median, java_median);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", c_median / java_median);
  return 0;
}
