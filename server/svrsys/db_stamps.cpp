// Change stamps: the catalogue's table and routines, the stamp page and its watcher, and what a
// connection reads before it uses a cached description.
#include "svrsys/db_stamps.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "svrsys/db_connection.h"
#include "svrsys/db_core.h"
#include "svrsys/db_instance.h"
#include "system/gvb_status.h"

namespace {

constexpr int kMissing = -1;

// ---- the catalogue ----

constexpr const char* kTable = "gvb.change_stamps";
constexpr const char* kSequence = "gvb.gvb_stamp_ids";

// The layer columns whose change is a change of the definition: not the extent, not the
// statistics date.
constexpr const char* kLayerDefinition =
    "layer_id, description, database_name, owner, table_name, spatial_column, eflags, layer_mask, cdate, "
    "layer_config, optimal_array_size, minimum_id, srid, base_layer_id, gsize1, gsize2, gsize3";

std::string row_of(const char* prefix) {
  std::string out, column;
  for (const char* c = kLayerDefinition;; ++c) {
    if (*c == ',' || *c == '\0') {
      out += (out.empty() ? "" : ", ") + std::string(prefix) + column;
      column.clear();
      if (*c == '\0') break;
      if (c[1] == ' ') ++c;
    } else {
      column += *c;
    }
  }
  return "(" + out + ")";
}

// Doubles the quotes of a text that goes into a literal.
std::string literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Everything in one block, which the CLI passes to the database as it stands. Every routine has
// a fixed search path. The triggers run with the rights of the role whose statement fires them
// (the catalogue procedures' owner, the administrator), which may call the routine that draws a
// stamp: it runs as the administrator, who alone may draw the stamps' sequence and write their
// table. The bump is anybody's and checks its caller.
std::string creation_block() {
  const std::string set =
      "CREATE OR REPLACE FUNCTION gvb.gvb_stamp_set(k integer, id integer) RETURNS bigint LANGUAGE sql "
      "SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$ INSERT INTO gvb.change_stamps AS s (kind, "
      "object_id, stamp) VALUES (k, id, nextval('gvb.gvb_stamp_ids')) ON CONFLICT (kind, object_id) DO UPDATE "
      "SET stamp = EXCLUDED.stamp RETURNING s.stamp $f$;";
  // The comparison lies in the body, so that the trigger holds no column of the table.
  const std::string layers_trigger =
      "CREATE OR REPLACE FUNCTION gvb.gvb_layers_stamp() RETURNS trigger LANGUAGE plpgsql SECURITY INVOKER SET "
      "search_path = pg_catalog, pg_temp AS $f$ BEGIN IF TG_OP = 'UPDATE' AND " + row_of("OLD.") +
      " IS NOT DISTINCT FROM " + row_of("NEW.") + " THEN RETURN NULL; END IF; IF TG_OP <> 'INSERT' THEN PERFORM "
      "gvb.gvb_stamp_set(1, OLD.layer_id); END IF; IF TG_OP = 'INSERT' OR (TG_OP = 'UPDATE' AND NEW.layer_id <> "
      "OLD.layer_id) THEN PERFORM gvb.gvb_stamp_set(1, NEW.layer_id); END IF; RETURN NULL; END $f$;";
  const std::string registry_trigger =
      "CREATE OR REPLACE FUNCTION gvb.gvb_registry_stamp() RETURNS trigger LANGUAGE plpgsql SECURITY INVOKER SET "
      "search_path = pg_catalog, pg_temp AS $f$ BEGIN IF TG_OP <> 'INSERT' THEN PERFORM gvb.gvb_stamp_set(2, "
      "OLD.registration_id); END IF; IF TG_OP = 'INSERT' OR (TG_OP = 'UPDATE' AND NEW.registration_id <> "
      "OLD.registration_id) THEN PERFORM gvb.gvb_stamp_set(2, NEW.registration_id); END IF; RETURN NULL; END $f$;";
  // The caller must own the table, or may truncate, update or grant on it; the administrator may.
  const std::string bump =
      "CREATE OR REPLACE FUNCTION gvb.gvb_stamp_bump(k integer, id integer) RETURNS bigint LANGUAGE plpgsql "
      "SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$ DECLARE t oid; BEGIN "
      "IF k = 1 THEN SELECT c.oid INTO t FROM gvb.layers o JOIN pg_namespace n ON n.nspname = lower(o.owner) JOIN "
      "pg_class c ON c.relnamespace = n.oid AND c.relname = lower(o.table_name) WHERE o.layer_id = id; ELSIF k = 2 "
      "THEN SELECT c.oid INTO t FROM gvb.table_registry o JOIN pg_namespace n ON n.nspname = lower(o.owner) JOIN "
      "pg_class c ON c.relnamespace = n.oid AND c.relname = lower(o.table_name) WHERE o.registration_id = id; ELSE "
      "RAISE EXCEPTION 'no such kind of stamp' USING ERRCODE = '22023'; END IF; IF session_user <> current_user AND (t IS "
      "NULL OR NOT (pg_has_role(session_user, (SELECT relowner FROM pg_class WHERE oid = t), 'USAGE') OR "
      "has_table_privilege(session_user, t, 'TRUNCATE, UPDATE, SELECT WITH GRANT OPTION, INSERT WITH GRANT OPTION, "
      "UPDATE WITH GRANT OPTION, DELETE WITH GRANT OPTION'))) THEN RAISE EXCEPTION 'permission denied for the "
      "stamp of %', id USING ERRCODE = '42501'; END IF; RETURN gvb.gvb_stamp_set(k, id); END $f$;";
  const std::string body =
      std::string("BEGIN ") + "CREATE SEQUENCE IF NOT EXISTS " + kSequence + " AS BIGINT MINVALUE 1 START WITH 1 CACHE 1; " +
      "CREATE TABLE IF NOT EXISTS " + kTable +
      " (kind SMALLINT NOT NULL, object_id INTEGER NOT NULL, stamp BIGINT NOT NULL, PRIMARY KEY (kind, object_id)); " +
      "GRANT SELECT ON " + kTable + " TO PUBLIC; " + set + " " + layers_trigger + " " + registry_trigger + " " + bump +
      " REVOKE EXECUTE ON FUNCTION gvb.gvb_stamp_set(integer, integer) FROM PUBLIC; "
      // Whoever writes the tables: the catalogue procedures' owner role, and the administrator.
      "IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'gvb_catalogue') THEN GRANT EXECUTE ON FUNCTION "
      "gvb.gvb_stamp_set(integer, integer) TO gvb_catalogue; END IF; "
      "REVOKE EXECUTE ON FUNCTION gvb.gvb_layers_stamp() FROM PUBLIC; "
      "REVOKE EXECUTE ON FUNCTION gvb.gvb_registry_stamp() FROM PUBLIC; "
      "GRANT EXECUTE ON FUNCTION gvb.gvb_stamp_bump(integer, integer) TO PUBLIC; "
      "DROP TRIGGER IF EXISTS gvb_layers_stamp ON gvb.layers; "
      "DROP TRIGGER IF EXISTS gvb_registry_stamp ON gvb.table_registry; "
      "CREATE TRIGGER gvb_layers_stamp AFTER INSERT OR UPDATE OR DELETE ON gvb.layers FOR EACH ROW EXECUTE FUNCTION "
      "gvb.gvb_layers_stamp(); "
      "CREATE TRIGGER gvb_registry_stamp AFTER INSERT OR UPDATE OR DELETE ON gvb.table_registry FOR EACH ROW "
      "EXECUTE FUNCTION gvb.gvb_registry_stamp(); "
      "INSERT INTO " + kTable + " SELECT 1, layer_id, nextval('" + kSequence + "') FROM gvb.layers ON CONFLICT DO NOTHING; "
      "INSERT INTO " + kTable + " SELECT 2, registration_id, nextval('" + kSequence +
      "') FROM gvb.table_registry ON CONFLICT DO NOTHING; END";
  return "DO " + literal(body);
}

// A failed statement: its record in the instance's error record; a refusal -25, else -51.
int failed(SQLHSTMT* statement, SQLRETURN rc) {
  DB_CLI_ERROR record = db_get_diag_rec(statement, rc);
  db_set_instance_xerr(record);
  return db_status_of_diag(&record, DB_DIAG_NO_PERMISSION, GVB_DBMS_ERROR);
}

// The one column of 64-bit values of a query's rows (a NULL reads 0), or of its first row.
int query_values(const std::string& text, std::vector<int64_t>* values, int columns) {
  SQLHSTMT statement = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement);
  if (rc != SQL_SUCCESS) return failed(nullptr, rc);
  rc = SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  std::vector<int64_t> row(static_cast<size_t>(columns));
  std::vector<SQLLEN> indicators(static_cast<size_t>(columns));
  for (int i = 0; i < columns && SQL_SUCCEEDED(rc); ++i)
    rc = SQLBindCol(statement, static_cast<SQLUSMALLINT>(i + 1), SQL_C_SBIGINT, &row[static_cast<size_t>(i)], 0,
                    &indicators[static_cast<size_t>(i)]);
  while (SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(rc = SQLFetch(statement)))
    for (int i = 0; i < columns; ++i)
      values->push_back(indicators[static_cast<size_t>(i)] == SQL_NULL_DATA ? 0 : row[static_cast<size_t>(i)]);
  if (rc != SQL_NO_DATA) {
    const int status = failed(&statement, rc);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return status;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  return 0;
}

// Every stamp the catalogue holds: kind, object and stamp, three values a row.
int read_all_stamps(std::vector<int64_t>* rows) {
  return query_values(std::string("SELECT kind, object_id, stamp FROM ") + kTable, rows, 3);
}

int64_t key_of(int kind, int32_t id) { return (static_cast<int64_t>(kind) << 32) | static_cast<uint32_t>(id); }

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// ---- the stamp page ----

// A refresh at least this often; a page whose last refresh is older than kPageStaleNs is taken
// for dead (its listener or watcher gone) and the catalogue is read instead.
constexpr int kRefreshMs = 250;
constexpr int64_t kPageStaleNs = 2000000000;
// Hints close together: refreshes this far apart at the least. A flood (more hints than
// kFloodHints within kFloodSpanNs): no listening for kFloodPauseNs, a read every kFloodPollMs
// meanwhile.
constexpr int64_t kFloodGapNs = 3000000;
constexpr int kFloodHints = 64;
constexpr int64_t kFloodSpanNs = 100000000;
constexpr int64_t kFloodPauseNs = 1000000000;
constexpr int kFloodPollMs = 10;
// How long a server that made a change waits for a refresh that started after its commit.
constexpr int64_t kPublishWaitNs = 1500000000;
// A missing or dead page is looked for again at most this often.
constexpr int64_t kReopenGapNs = 1000000000;

constexpr uint64_t kMagic = 0x3150544d53425647ULL;  // "GVBSMTP1"
constexpr uint32_t kVersion = 1;

// The page's head; the stamps follow it, one 64-bit value a layer number, then one a
// registration id (index number - 1).
struct PageHead {
  uint64_t magic;
  uint32_t version;
  uint32_t head_bytes;
  int32_t pid;          // the listener's
  uint32_t layer_slots;
  uint64_t start_ticks; // the listener's process start time, for its liveness
  uint32_t registration_slots;
  uint32_t valid;       // 1 while the watcher's session reads the catalogue
  uint64_t generation_started;
  uint64_t generation_done;
  uint32_t done_word;   // the low half of generation_done, the waiters' futex word
  uint32_t pad;
  int64_t refreshed_ns; // CLOCK_MONOTONIC of the last refresh done
  char database[64];
  char reserved[56];
};
static_assert(sizeof(PageHead) == 192, "stamp page head");

template <class T>
T load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <class T>
void store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

const int64_t* stamps_of(const PageHead* head) {
  return reinterpret_cast<const int64_t*>(reinterpret_cast<const char*>(head) + head->head_bytes);
}

size_t page_bytes(uint32_t layers, uint32_t registrations) {
  return sizeof(PageHead) + sizeof(int64_t) * (static_cast<size_t>(layers) + registrations);
}

// The page's file in the home's etc folder, named after the database (letters, digits and '_').
std::string page_path(const std::string& home, const char* database) {
  std::string name;
  for (const char* c = database; *c; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) || *c == '_' ? *c : '_';
  return home + "/etc/stamps." + name;
}

bool live(const PageHead* head) {
  if (!head || load(head->valid) != 1) return false;
  return monotonic_ns() - load(head->refreshed_ns) < kPageStaleNs;
}

// A stamp of the page: -2 when the object lies outside the page.
int64_t page_stamp(const PageHead* head, int kind, int32_t id) {
  if (id < 1) return 0;
  const uint32_t n = static_cast<uint32_t>(id);
  if (kind == DB_STAMP_LAYER) return n <= head->layer_slots ? load(stamps_of(head)[n - 1]) : -2;
  if (kind == DB_STAMP_REGISTRATION)
    return n <= head->registration_slots ? load(stamps_of(head)[head->layer_slots + n - 1]) : -2;
  return 0;
}

long futex(const uint32_t* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// The pages this process has mapped, by file; a mapping stays while the process lives (a
// server of another thread may read it), a new one is made when the file is made anew.
struct PageMap {
  std::mutex mutex;
  struct Entry {
    const PageHead* head = nullptr;
    ino_t inode = 0;
    int64_t looked_ns = 0;
    bool looked = false;
  };
  std::map<std::string, Entry> pages;
};
PageMap& page_map() {
  static PageMap* map = new PageMap();  // never freed: server threads may still read a page
  return *map;
}

// Maps the page of the file read-only when it is the instance account's and nobody else may
// write it. Null otherwise.
const PageHead* map_page(const std::string& path, const char* database, ino_t* inode) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat file {}, etc {};
  const std::string folder = path.substr(0, path.rfind('/'));
  const bool trusted = fstat(fd, &file) == 0 && stat(folder.c_str(), &etc) == 0 && S_ISREG(file.st_mode) &&
                       file.st_uid == etc.st_uid && (file.st_mode & 022) == 0 &&
                       static_cast<size_t>(file.st_size) >= sizeof(PageHead);
  void* mapped = trusted ? mmap(nullptr, static_cast<size_t>(file.st_size), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);
  if (mapped == MAP_FAILED) return nullptr;
  const auto* head = static_cast<const PageHead*>(mapped);
  const bool fits = head->magic == kMagic && head->version == kVersion && head->head_bytes == sizeof(PageHead) &&
                    page_bytes(head->layer_slots, head->registration_slots) <= static_cast<size_t>(file.st_size) &&
                    strncmp(head->database, database, sizeof head->database) == 0;
  if (!fits) {
    munmap(mapped, static_cast<size_t>(file.st_size));
    return nullptr;
  }
  *inode = file.st_ino;
  return head;
}

// The live page of the home's database, looked for again at most once a second.
const PageHead* live_page(const std::string& home, const char* database) {
  if (home.empty() || !database || !*database) return nullptr;
  const std::string path = page_path(home, database);
  PageMap& map = page_map();
  std::lock_guard<std::mutex> lock(map.mutex);
  PageMap::Entry& entry = map.pages[path];
  if (live(entry.head)) return entry.head;
  const int64_t now = monotonic_ns();
  if (entry.looked && now - entry.looked_ns < kReopenGapNs) return nullptr;
  entry.looked = true;
  entry.looked_ns = now;
  ino_t inode = 0;
  const PageHead* head = map_page(path, database, &inode);
  if (head) {
    entry.head = head;  // an earlier mapping of another file stays mapped for its readers
    entry.inode = inode;
  }
  return live(entry.head) ? entry.head : nullptr;
}

// ---- a connection's stamps ----

struct ConnectionStamps {
  std::string home;
  bool chosen = false;                 // this request chose its source
  const PageHead* page = nullptr;      // the live page of this request, or none
  const PageHead* mapped = nullptr;    // the page the connection found last
  bool looked = false;
  int64_t looked_ns = 0;
  bool catalogue_read = false;         // without a page: the catalogue's stamps of this request
  std::unordered_map<int64_t, int64_t> catalogue;
};
ConnectionStamps& connection_stamps() { return db_connection_local<ConnectionStamps>(DB_SLOT_STAMPS); }

// The page of the request, chosen at its first stamp: the connection's page while it lives (an
// atomic load and the clock, no system call), else the process's page of the home, looked for
// at most once a second.
const PageHead* request_page(ConnectionStamps& c) {
  if (c.chosen) return c.page;
  c.chosen = true;
  if (live(c.mapped)) return c.page = c.mapped;
  const int64_t now = monotonic_ns();
  if (c.looked && now - c.looked_ns < kReopenGapNs) return c.page = nullptr;
  c.looked = true;
  c.looked_ns = now;
  char database[32] = {0};
  DB_database_get_current(nullptr, database);
  c.mapped = live_page(c.home, database);
  return c.page = c.mapped;
}

// Hints the watcher in a transaction of its own (the change has committed): a failure is the
// hint's alone and is dropped.
void send_hint() {
  SQLHSTMT statement = nullptr;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db_connection_handle(), &statement);
  const char* text = "NOTIFY " DB_STAMPS_CHANNEL;
  if (rc == SQL_SUCCESS) rc = SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS);
  if (statement) SQLFreeHandle(SQL_HANDLE_STMT, statement);
  if (!SQL_SUCCEEDED(rc) || !SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, db_connection_handle(), SQL_COMMIT)))
    SQLEndTran(SQL_HANDLE_DBC, db_connection_handle(), SQL_ROLLBACK);
}

// After the commit of a change: the hint, then the wait for a refresh of the page that started
// after the commit, so that every server of the instance sees the change when the client has the
// answer. A lost hint (a full queue) leaves the wait to the periodic refresh; the bound passed,
// the answer goes all the same.
void publish_committed_change() {
  ConnectionStamps& c = connection_stamps();
  c.catalogue_read = false;  // this connection reads its own change at once
  char database[32] = {0};
  DB_database_get_current(nullptr, database);
  const PageHead* page = live_page(c.home, database);
  if (!page) return;
  const uint64_t after = load(page->generation_started) + 1;
  send_hint();
  const int64_t deadline = monotonic_ns() + kPublishWaitNs;
  for (;;) {
    const uint32_t seen = load(page->done_word);
    if (load(page->generation_done) >= after || !live(page)) return;
    const int64_t left = deadline - monotonic_ns();
    if (left <= 0) return;
    const int64_t slice = left < 50000000 ? left : 50000000;  // the liveness is looked at meanwhile
    timespec timeout{static_cast<time_t>(slice / 1000000000), static_cast<long>(slice % 1000000000)};
    futex(&page->done_word, FUTEX_WAIT, seen, &timeout);
  }
}

// ---- the watcher ----

struct PageWriter {
  std::string path;
  PageHead* head = nullptr;
  size_t bytes = 0;
  ino_t inode = 0;

  int64_t* stamps() { return reinterpret_cast<int64_t*>(reinterpret_cast<char*>(head) + head->head_bytes); }

  uint64_t own_start_ticks() {
    FILE* f = std::fopen("/proc/self/stat", "r");
    if (!f) return 0;
    char text[1024] = {0};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char* after = std::strrchr(text, ')');
    unsigned long long ticks = 0;
    // Field 22, the 20th after the command's closing parenthesis.
    for (int field = 3; after && field < 22; ++field) after = std::strchr(after + 1, ' ');
    if (after) std::sscanf(after + 1, "%llu", &ticks);
    return ticks;
  }

  // Made under a name of its own, filled, then renamed into place: a reader maps only a whole
  // page.
  bool make(const std::string& home, const char* database, uint32_t layers, uint32_t registrations) {
    path = page_path(home, database);
    const std::string made = path + ".new" + std::to_string(getpid());
    unlink(made.c_str());
    const int fd = open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bytes = page_bytes(layers, registrations);
    struct stat file {};
    bool ok = fchmod(fd, 0644) == 0 && ftruncate(fd, static_cast<off_t>(bytes)) == 0 && fstat(fd, &file) == 0;
    void* mapped = ok ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (mapped == MAP_FAILED) {
      unlink(made.c_str());
      return false;
    }
    head = static_cast<PageHead*>(mapped);
    std::memset(head, 0, bytes);
    head->magic = kMagic;
    head->version = kVersion;
    head->head_bytes = sizeof(PageHead);
    head->pid = static_cast<int32_t>(getpid());
    head->start_ticks = own_start_ticks();
    head->layer_slots = layers;
    head->registration_slots = registrations;
    std::snprintf(head->database, sizeof head->database, "%s", database);
    inode = file.st_ino;
    if (rename(made.c_str(), path.c_str()) != 0) {
      unlink(made.c_str());
      munmap(head, bytes);
      head = nullptr;
      return false;
    }
    return true;
  }

  void set_valid(uint32_t valid) { store(head->valid, valid); }

  // A refresh: the generation started before the read, done after the stamps are written.
  bool refresh() {
    const uint64_t generation = load(head->generation_started) + 1;
    store(head->generation_started, generation);
    std::vector<int64_t> rows;
    const int status = read_all_stamps(&rows);
    db_commit();
    if (status != 0) return false;
    int64_t* s = stamps();
    for (size_t i = 0; i + 2 < rows.size(); i += 3) {
      const int64_t kind = rows[i], id = rows[i + 1];
      int64_t* slot = nullptr;
      if (kind == DB_STAMP_LAYER && id >= 1 && id <= head->layer_slots) slot = &s[id - 1];
      if (kind == DB_STAMP_REGISTRATION && id >= 1 && id <= head->registration_slots)
        slot = &s[head->layer_slots + id - 1];
      if (slot && load(*slot) != rows[i + 2]) store(*slot, rows[i + 2]);
    }
    store(head->refreshed_ns, monotonic_ns());
    store(head->generation_done, generation);
    store(head->done_word, static_cast<uint32_t>(generation));
    futex(&head->done_word, FUTEX_WAKE, INT_MAX, nullptr);
    return true;
  }

  void close_page() {
    if (!head) return;
    set_valid(0);
    store(head->refreshed_ns, static_cast<int64_t>(0));
    futex(&head->done_word, FUTEX_WAKE, INT_MAX, nullptr);
    // The file goes unless another listener made its own meanwhile.
    struct stat now {};
    if (stat(path.c_str(), &now) == 0 && now.st_ino == inode) unlink(path.c_str());
    munmap(head, bytes);
    head = nullptr;
  }
};

}  // namespace

struct DB_STAMP_WATCHER {
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::string password;
  DB_INSTANCE_CONFIG config{};
  PageWriter page;
};

namespace {

// The watcher's session: it reads its socket all the time, so the notification queue never
// waits on it; a session lost is made again, the page invalid meanwhile. A flood of hints (more
// than kFloodHints in a tenth of a second) costs the database and the watcher the delivery of every one of them:
// the watcher then stops listening and reads the stamps every kFloodPollMs instead, listening
// again a second after, so that a flood costs no more than those reads, whatever its size.
void watch(DB_STAMP_WATCHER* w) {
  DB_CONNECTION* connection = db_connection_create();
  if (!connection) return;
  db_connection_use(connection);
  DB_INSTANCE* instance = nullptr;
  auto end_session = [&] {
    w->page.set_valid(0);
    if (instance) DB_instance_close(instance);
    instance = nullptr;
  };
  // A session lost is made again after a pause (a second once making it failed).
  auto pause = [&](int tenths) {
    for (int i = 0; i < tenths && !w->stopping.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  auto drain = [](int timeout_ms) {
    return gvbcli_wait_notifications(db_connection_handle(), timeout_ms, [](void*, const char*, const char*) {},
                                     nullptr);
  };
  auto listen = [](bool on) {
    return db_execute_ddlsql(on ? "LISTEN " DB_STAMPS_CHANNEL : "UNLISTEN " DB_STAMPS_CHANNEL, 0, DB_DDL_COMMIT) == 0;
  };
  int64_t last_refresh = 0, polling_until = 0, counted_since = 0;
  int counted = 0;
  while (!w->stopping.load()) {
    if (!instance) {
      polling_until = 0;
      if (DB_instance_open_as_dba(w->password.c_str(), &w->config, &instance) != 0 || !listen(true) ||
          !w->page.refresh()) {
        end_session();
        pause(10);
        continue;
      }
      w->page.set_valid(1);
      last_refresh = monotonic_ns();
    }
    int hints = 0;
    if (polling_until != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kFloodPollMs));
      if (monotonic_ns() > polling_until) {
        polling_until = 0;
        if (!listen(true)) hints = -1;
      }
    } else {
      hints = drain(kRefreshMs);
      // The hints of the last tenth of a second counted.
      const int64_t now = monotonic_ns();
      if (now - counted_since > kFloodSpanNs) {
        counted_since = now;
        counted = 0;
      }
      if (hints > 0) counted += hints;
      if (counted > kFloodHints) {
        polling_until = now + kFloodPauseNs;
        counted = 0;
        if (!listen(false) || drain(0) < 0) hints = -1;
      } else if (hints > 0 && monotonic_ns() - last_refresh < kFloodGapNs) {
        // Hints close together: what came meanwhile is drained, then one read.
        std::this_thread::sleep_for(std::chrono::nanoseconds(kFloodGapNs - (monotonic_ns() - last_refresh)));
        if (drain(0) < 0) hints = -1;
      }
    }
    if (hints < 0 || !w->page.refresh()) {
      end_session();
      pause(1);
      continue;
    }
    last_refresh = monotonic_ns();
  }
  end_session();
  db_connection_use(nullptr);
  db_connection_free(connection);
}

}  // namespace

extern "C" {

int db_stamps_exist(DB_INSTANCE*) {
  std::vector<int64_t> row;
  const std::string text = std::string("SELECT CASE WHEN to_regclass('") + kTable + "') IS NOT NULL AND to_regclass('" +
                           kSequence +
                           "') IS NOT NULL AND to_regprocedure('gvb.gvb_stamp_bump(integer,integer)') IS NOT NULL AND "
                           "(SELECT count(*) FROM pg_catalog.pg_trigger WHERE tgname IN ('gvb_layers_stamp', "
                           "'gvb_registry_stamp')) = 2 THEN 0 ELSE -1 END";
  if (query_values(text, &row, 1) != 0 || row.size() != 1) {
    db_rollback();
    return GVB_DBMS_ERROR;
  }
  db_commit();
  return static_cast<int>(row[0]);
}

int db_stamps_create(DB_INSTANCE* instance) {
  const int present = db_stamps_exist(instance);
  if (present != kMissing) return present;
  return db_execute_ddlsql(creation_block().c_str(), 1, DB_DDL_COMMIT) == 0 ? 0 : GVB_DBMS_ERROR;
}

int32_t db_stamp_fold(int64_t stamp) { return static_cast<int32_t>(1 + (stamp < 0 ? 0 : stamp % 0x7ffffffe)); }

void db_stamps_request_begin(void) {
  ConnectionStamps& c = connection_stamps();
  c.chosen = false;
  c.page = nullptr;
  c.catalogue_read = false;
}

void db_stamps_use_home(const char* home) { connection_stamps().home = home ? home : ""; }

int64_t db_stamp_current(int kind, int32_t id) {
  ConnectionStamps& c = connection_stamps();
  const int64_t key = key_of(kind, id);
  if (const PageHead* page = request_page(c)) {
    const int64_t stamp = page_stamp(page, kind, id);
    if (stamp != -2) return stamp;
  }
  if (!c.catalogue_read) {
    // A catalogue that cannot be read (an instance whose administrator has not started it
    // since its stamps came) gives no stamps this request; the error is not the caller's.
    const DB_XERR kept = *db_instance_xerr();
    std::vector<int64_t> rows;
    const int status = read_all_stamps(&rows);
    c.catalogue.clear();
    for (size_t i = 0; status == 0 && i + 2 < rows.size(); i += 3)
      c.catalogue[key_of(static_cast<int>(rows[i]), static_cast<int32_t>(rows[i + 1]))] = rows[i + 2];
    if (status != 0) *db_instance_xerr() = kept;
    c.catalogue_read = true;
  }
  const auto found = c.catalogue.find(key);
  return found == c.catalogue.end() ? 0 : found->second;
}

int db_stamp_bump(int kind, int32_t id) {
  std::vector<int64_t> row;
  const std::string text = "SELECT gvb.gvb_stamp_bump(" + std::to_string(kind) + ", " + std::to_string(id) + ")";
  if (const int status = query_values(text, &row, 1)) return status;
  db_stamps_changed();
  return 0;
}

void db_stamps_changed(void) {
  static std::once_flag installed;
  std::call_once(installed, [] { db_set_commit_follower(publish_committed_change); });
  db_conn().stamps_changed = true;
}

DB_STAMP_WATCHER* db_stamp_watcher_start(const char* home, const char* password, const DB_INSTANCE_CONFIG* config,
                                         int layers, int registrations) {
  if (!home || !*home || !password || layers < 0 || registrations < 0) return nullptr;
  char database[32] = {0};
  DB_database_get_current(nullptr, database);
  auto* w = new DB_STAMP_WATCHER();
  w->password = password;
  if (config) w->config = *config;
  if (!database[0] || !w->page.make(home, database, static_cast<uint32_t>(layers), static_cast<uint32_t>(registrations))) {
    delete w;
    return nullptr;
  }
  w->thread = std::thread(watch, w);
  return w;
}

void db_stamp_watcher_stop(DB_STAMP_WATCHER* w) {
  if (!w) return;
  w->stopping.store(true);
  if (w->thread.joinable()) w->thread.join();
  w->page.close_page();
  std::fill(w->password.begin(), w->password.end(), '\0');
  delete w;
}

}  // extern "C"
