// Shared by the benchmarks that run a server process: an instance catalogue in the benchmark's
// database with its layers, the instance's home and shared memory made as the listener makes
// them, and a server process of a channel kind started and answered as the listener does.
#ifndef GVB_BENCH_SERVER_COMMON_H
#define GVB_BENCH_SERVER_COMMON_H

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "bench_cli_common.h"
#include "bench_instance_catalogue.h"
#include "gm/gm81.h"
#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/db_checks.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_procs.h"
#include "svrsys/db_systables.h"
#include "svrsys/layer/layer_catalog_rows.h"
#include "svrsys/shm/sm_segment.h"
#include "svrsys/shm/subprograms.h"
#include "system/ch_records.h"
#include "system/chanlsys.h"
#include "system/lo_pipe.h"
#include "system/shm_transport.h"
#include "tendr/tendr_server.h"

namespace benchserver {

using benchcli::env;

constexpr int32_t kMinBufSize = 131072, kMaxBufSize = 524288, kMinBufObjects = 4000;

[[noreturn]] inline void fail(const char* what, int status) {
  std::fprintf(stderr, "%s: %d\n", what, status);
  std::exit(1);
}

// The catalogue and the layers: the instance catalogue of every benchmark with an instance.
using benchinstance::make_catalogue;

// A server process of the kind, started and answered as the listener does; its client channel.
struct Server {
  int pid = -1, answer = -1, block = -1, socket = -1;
  chanlsys* channel = nullptr;
  Server(const std::string& instance_name, const std::string& database, const std::string& home, int32_t kind) {
    char shm_name[SHM_NAME_SIZE] = SHM_NO_CHANNEL_NAME;
    shm_transport* transport = nullptr;
    if (kind == TENDR_SHARED_MEMORY) {
      SHM_make_channel_name(shm_name, sizeof shm_name);
      if (SHM_client_init(&transport, shm_name) != 0) fail("shared memory channel", -1);
    }
    pid = SubPrograms_StartProgram(0, 0, GVB_TENDR_PROGRAM, &answer, &block, 0, instance_name.c_str(), "localhost",
                                   database.c_str(), "gvb", shm_name, nullptr);
    if (pid <= 0) fail("server start", pid);
    const std::string password = env("GVB_ADMIN_PASSWORD");
    // The start-up block's 29 items.
    bool written = LO_write_string(block, password.c_str()) == 0 && LO_write_long(block, kind) == 0;
    for (int32_t v : {static_cast<int32_t>(CH_SOCKET), kMinBufSize, kMaxBufSize, kMinBufObjects, 30})
      written = written && LO_write_long(block, v) == 0;
    for (const char* text : {home.c_str(), "UNUSED", "/tmp"}) written = written && LO_write_string(block, text) == 0;
    for (int32_t v : {1234567, 65536, 102400, 1000, 512, 50, 25, 7, 4000, 50000, 65536, 100, 550000,
                      static_cast<int32_t>(getpid()), 0})
      written = written && LO_write_long(block, v) == 0;
    written = written && LO_write_string(block, "gvb") == 0 && LO_write_short(block, 1) == 0 &&
              LO_write_short(block, 0) == 0 && LO_write_long(block, -302) == 0;
    int32_t status = 1, port = 0, zero = 0, server_pid = 0;
    char user[64];
    if (!written || LO_read_long(answer, &status) != 0 || status != 0) fail("server answer", status);
    if (LO_read_long(answer, &port) != 0 || LO_read_long(answer, &zero) != 0 || LO_read_long(answer, &server_pid) != 0 ||
        LO_read_string(answer, user, sizeof user) != 0)
      fail("server answer", -1);
    if (kind == TENDR_SHARED_MEMORY) {
      channel = CH_create(CH_SHARED_MEMORY, 0, nullptr);
      if (CH_reset_shared_chanl_io(transport, channel, server_pid) != 0) fail("shared memory attach", -1);
    } else {
      socket = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(socket, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fail("connect", errno);
      const int on = 1;  // each request goes at once, as the client library's connection sends it
      setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      channel = CH_create(CH_SOCKET, 0, &socket);
    }
    RELEASE release{};
    int32_t blob = 0, pool = 0;
    if (CH_read_release(channel, &release) != 0 || CH_read_long(channel, &blob) != 0 || CH_read_long(channel, &pool) != 0)
      fail("first exchange", -1);
  }
  ~Server() {
    CH_write_command(channel, CH_CMD_Shutdown);
    CH_flush(channel);
    CH_destroy(channel);
    if (socket >= 0) close(socket);
    close(answer);
    close(block);
  }
  int32_t status() {
    int32_t value = 1;
    return CH_read_long(channel, &value) == 0 ? value : 1;
  }
};

// A new stream of the server: its id.
inline int32_t create_stream(Server& server) {
  CH_write_command(server.channel, CH_CMD_CreateStream);
  CH_flush(server.channel);
  int32_t stream = 0, word = 0;
  if (CH_read_long(server.channel, &stream) != 0 || stream <= 0) fail("create stream", stream);
  for (int i = 0; i < 4; ++i) CH_read_long(server.channel, &word);
  return stream;
}

// The stream's layer query of one column of the table, answered with its status.
inline void query_column(Server& server, int32_t stream, const char* table, const char* column) {
  chanlsys* ch = server.channel;
  CH_write_command(ch, CH_CMD_QueryLayer);
  CH_write_long(ch, stream);
  CH_write_short(ch, 1);
  CH_write_dynamic_string(ch, column);
  std::string name = table;
  char* tables[] = {name.data()};
  GV_SQL_CONSTRUCT construct{1, tables, nullptr};
  CH_write_construct(ch, &construct);
  CH_flush(ch);
  if (int32_t rc = server.status(); rc != 0) fail("query", rc);
}

// The stream's layer query of the table's shape column; the result's column definitions and,
// when asked for, the layer's coordinate reference (the caller's).
inline void query_shapes(Server& server, int32_t stream, const char* table, int16_t* count, column_def** columns,
                         GmCoordRef** layer_reference = nullptr) {
  chanlsys* ch = server.channel;
  query_column(server, stream, table, "SHAPE");
  int32_t flags = 0;
  GmCoordRef* reference = nullptr;
  GmCoordRefCreate(&reference);
  if (CH_read_column_def(ch, count, columns) != 0 || CH_read_long(ch, &flags) != 0 ||
      CH_read_coordref(ch, reference) != 0)
    fail("columns", -1);
  if (layer_reference) *layer_reference = reference;
  else GmCoordRefFree(reference);
}

using benchinstance::open_catalogue_instance;

// The registration of GVB's layer tables with system row ids, numbered from 1 in the order given.
inline std::string registrations_sql(const std::string& database_upper, std::initializer_list<const char*> tables) {
  std::string values;
  int id = 0;
  for (const char* table : tables) {
    if (id++) values += ", ";
    values += "(" + std::to_string(id) + ", '" + database_upper + "', 'GVB', '" + table + "', 'GV_ROW_ID', 7, 0)";
  }
  return "INSERT INTO gvb.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
         "object_flags, registration_date) VALUES " + values;
}

// An instance home for the servers (GVBHOME set to it): etc/hubctl.defs and the bind file.
inline std::string make_home(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "_home_XXXXXX";
  const std::string home = mkdtemp(pattern.data());
  setenv("GVBHOME", home.c_str(), 1);
  std::filesystem::create_directories(home + "/etc");
  std::filesystem::create_directories(home + "/lib");
  std::ofstream(home + "/etc/hubctl.defs") << "";
  std::ofstream(home + "/lib/gvbsrvsp.bnd") << "GVB BIND FILE 1\npackage gvbsrvsp\n";
  return home;
}

// The instance's shared memory, made and seeded as the listener makes it; server starts ready.
inline SM_HANDLE* make_segment(DB_INSTANCE* instance, const std::string& instance_name) {
  CODEPAGE_RECORD codepage{};
  CODEPAGE_get(&codepage, 1);
  SM_HANDLE* segment = nullptr;
  if (int rc = SM_master_create(instance, instance_name.c_str(), "/tmp", 8, 100, 100, 100, 50, 50, 10, 100, &codepage,
                                &segment))
    fail("segment", rc);
  for (auto seed : {registry_init, layer_ids_init, metadata_ids_init, rascol_ids_init, version_ids_init, locator_ids_init})
    if (int rc = seed(segment, instance)) fail("seed", rc);
  SubPrograms_Initialize(0, "", nullptr);
  return segment;
}

// The end of a run: the server starts, the segment, the instance, the database and the home.
inline void end_instance(SM_HANDLE* segment, DB_INSTANCE* instance, PGconn* admin, const std::string& database,
                         const std::string& home, bool drop_database = true) {
  SubPrograms_End();
  SM_master_destroy(segment);
  DB_instance_close(instance);
  if (drop_database) PQclear(PQexec(admin, ("DROP DATABASE " + database + " WITH (FORCE)").c_str()));
  PQfinish(admin);
  std::filesystem::remove_all(home);
}

// The benchmark's database, instance home, catalogue and segment for layers GVB.PTS (points)
// and GVB.POLYS (polygons); the tables are made (and may be filled by the caller through `pg`)
// before the segment is seeded.
struct Instance {
  std::string database, database_upper, home, instance_name;
  PGconn* admin = nullptr;
  PGconn* pg = nullptr;
  DB_INSTANCE* instance = nullptr;
  SM_HANDLE* segment = nullptr;

  explicit Instance(const char* prefix) {
    database = std::string(prefix) + std::to_string(getpid());
    database_upper = database;
    for (char& c : database_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    home = make_home("bench_server");
    setenv("GVB_DATABASE", database.c_str(), 1);
    admin = benchcli::pg_connect_to("postgres");
    benchcli::pg_ok(admin, "CREATE DATABASE " + database);
    pg = benchcli::pg_connect_to(database);
    benchcli::pg_ok(pg, "CREATE SCHEMA IF NOT EXISTS gvb");
    benchcli::pg_ok(pg, "CREATE TABLE gvb.pts (name VARCHAR(20), shape db2gse.st_point, gv_row_id INTEGER);"
                        "CREATE TABLE gvb.polys (name VARCHAR(20), shape db2gse.st_polygon, gv_row_id INTEGER)");
    instance = open_catalogue_instance(database);
    make_catalogue(instance, database_upper, {{"PTS", 2}, {"POLYS", 16}});
    benchcli::pg_ok(pg, registrations_sql(database_upper, {"PTS", "POLYS"}));
  }
  // The instance's shared memory, made and seeded as the listener makes it.
  void start_segment() {
    instance_name = "bench_" + std::to_string(getpid());
    segment = make_segment(instance, instance_name);
  }
  ~Instance() {
    if (pg) PQfinish(pg);
    if (segment) {
      end_instance(segment, instance, admin, database, home);
    } else {
      DB_instance_close(instance);
      PQclear(PQexec(admin, ("DROP DATABASE " + database + " WITH (FORCE)").c_str()));
      PQfinish(admin);
      std::filesystem::remove_all(home);
    }
  }
};

}  // namespace benchserver

#endif
