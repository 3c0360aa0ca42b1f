// Change stamps: the catalogue's table and routines, the stamp page and its watcher, and what a
// connection reads before it uses a cached description.
#include "svrsys/db_stamps.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/ipc.h>
#include <sys/shm.h>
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
#include "svrsys/db_stamp_page.h"
#include "os/os_process.h"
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
  // The caller is gvbcli.calling_role(): inside the administrator's maintenance switched to a
  // table's owner, that owner, never the administrator whose session it is.
  const std::string bump =
      "CREATE OR REPLACE FUNCTION gvb.gvb_stamp_bump(k integer, id integer) RETURNS bigint LANGUAGE plpgsql "
      "SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$ DECLARE t oid; caller oid := "
      "gvbcli.calling_role(); BEGIN "
      "IF k = 1 THEN SELECT c.oid INTO t FROM gvb.layers o JOIN pg_namespace n ON n.nspname = lower(o.owner COLLATE "
      "ucs_basic) JOIN pg_class c ON c.relnamespace = n.oid AND c.relname = lower(o.table_name COLLATE ucs_basic) "
      "WHERE o.layer_id = id; ELSIF k = 2 THEN SELECT c.oid INTO t FROM gvb.table_registry o JOIN pg_namespace n ON "
      "n.nspname = lower(o.owner COLLATE ucs_basic) JOIN pg_class c ON c.relnamespace = n.oid AND c.relname = "
      "lower(o.table_name COLLATE ucs_basic) WHERE o.registration_id = id; ELSE "
      "RAISE EXCEPTION 'no such kind of stamp' USING ERRCODE = '22023'; END IF; IF caller IS DISTINCT FROM (SELECT oid "
      "FROM pg_roles WHERE rolname = current_user) AND (t IS NULL OR NOT (pg_has_role(caller, (SELECT relowner FROM "
      "pg_class WHERE oid = t), 'USAGE') OR has_table_privilege(caller, t, 'TRUNCATE, UPDATE, SELECT WITH GRANT "
      "OPTION, INSERT WITH GRANT OPTION, "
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
// A refresh time ahead of the reader's clock by more than this is no refresh of this boot.
constexpr int64_t kPageAheadNs = 100000000;
// Wakes close together: refreshes this far apart at the least, so that a local flood of wakes
// costs one read of the stamps every kWakeGapNs.
constexpr int64_t kWakeGapNs = 5000000;
// A server waiting for a refresh wakes the watcher again this often: a wake that comes while
// the watcher reads finds nobody waiting.
constexpr int64_t kRewakeNs = 5000000;
// How long a server that made a change waits for a refresh that started after its commit.
constexpr int64_t kPublishWaitNs = 1500000000;
// A missing or dead page is looked for again at most this often, and a page's writer is looked
// at (its process and start time) at most this often.
constexpr int64_t kReopenGapNs = 1000000000;
constexpr int64_t kWriterCheckNs = 1000000000;

using stamp_page::kFileMagic;
using stamp_page::kMagic;
using stamp_page::kVersion;
using PageWriterId = stamp_page::WriterId;
using PageHead = stamp_page::Head;
using PageFile = stamp_page::File;

template <class T>
T load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <class T>
void store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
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

// This process as a page's writer.
PageWriterId own_writer_id() {
  PageWriterId id{};
  id.pid = static_cast<int32_t>(getpid());
  const long long ticks = OS_process_start_ticks(getpid());
  id.start_ticks = ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
  OS_boot_id(id.boot_id, sizeof id.boot_id);
  return id;
}

// Whether the writer is a running process of this boot: its id names a process that started
// when the writer did.
bool writer_runs(const PageWriterId& writer) {
  char boot[sizeof writer.boot_id] = {0};
  if (OS_boot_id(boot, sizeof boot) != 0 || strncmp(boot, writer.boot_id, sizeof boot) != 0) return false;
  const long long ticks = OS_process_start_ticks(writer.pid);
  return ticks > 0 && static_cast<uint64_t>(ticks) == writer.start_ticks;
}

long futex(const uint32_t* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// A page this process reads: the segment attached read-only, with a copy of the head taken when
// it was attached, so that what the segment says of its layout later is never believed. The
// segment's size cannot change, so no access within the copy's bounds can fault. Detached when
// the last holder lets it go.
class MappedPage {
 public:
  MappedPage(const PageFile& file, const void* base, const PageHead& head)
      : file_(file), base_(base), head_(head) {}
  ~MappedPage() { shmdt(base_); }
  MappedPage(const MappedPage&) = delete;
  MappedPage& operator=(const MappedPage&) = delete;

  const PageFile& file() const { return file_; }
  const PageHead* shared() const { return static_cast<const PageHead*>(base_); }

  // Live: valid, refreshed within kPageStaleNs of this boot's clock (not ahead of it), and its
  // writer the running process that made it, looked at once a second by one of the threads
  // that read the page: atomic loads and the clock, no system call, the other times.
  bool live() const {
    if (load(shared()->valid) != 1) return false;
    const int64_t now = monotonic_ns();
    const int64_t age = now - load(shared()->refreshed_ns);
    if (age >= kPageStaleNs || age < -kPageAheadNs) return false;
    int64_t checked = writer_checked_ns_.load(std::memory_order_acquire);
    if (now - checked >= kWriterCheckNs &&
        writer_checked_ns_.compare_exchange_strong(checked, now, std::memory_order_acq_rel)) {
      // The head must still name the writer of the copy (the page was not rewritten).
      const bool same = load(shared()->magic) == kMagic && load(shared()->writer.pid) == head_.writer.pid &&
                        load(shared()->writer.start_ticks) == head_.writer.start_ticks;
      writer_runs_.store(same && writer_runs(head_.writer), std::memory_order_release);
    }
    return writer_runs_.load(std::memory_order_acquire);
  }

  // A stamp of the page: -2 when the object lies outside it.
  int64_t stamp(int kind, int32_t id) const {
    if (id < 1) return 0;
    const uint32_t n = static_cast<uint32_t>(id);
    if (kind == DB_STAMP_LAYER) return n <= head_.layer_slots ? load(stamps()[n - 1]) : -2;
    if (kind == DB_STAMP_REGISTRATION)
      return n <= head_.registration_slots ? load(stamps()[head_.layer_slots + n - 1]) : -2;
    return 0;
  }

 private:
  const int64_t* stamps() const {
    return reinterpret_cast<const int64_t*>(static_cast<const char*>(base_) + sizeof(PageHead));
  }

  PageFile file_;
  const void* base_;
  PageHead head_;  // as it was when attached
  mutable std::atomic<int64_t> writer_checked_ns_{INT64_MIN / 2};
  mutable std::atomic<bool> writer_runs_{false};
};
using PagePtr = std::shared_ptr<const MappedPage>;

// What the page's file holds and the owner of its folder, when the file is the instance
// account's, nobody else may write it, and it is one whole record of this database. False
// otherwise.
bool read_page_file(const std::string& path, const char* database, PageFile* out, uid_t* owner) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat file {}, etc {};
  const std::string folder = path.substr(0, path.rfind('/'));
  bool ok = fstat(fd, &file) == 0 && stat(folder.c_str(), &etc) == 0 && S_ISREG(file.st_mode) &&
            file.st_uid == etc.st_uid && (file.st_mode & 022) == 0 && file.st_size == sizeof *out &&
            pread(fd, out, sizeof *out, 0) == static_cast<ssize_t>(sizeof *out);
  close(fd);
  ok = ok && out->magic == kFileMagic && out->version == kVersion && out->segment >= 0 &&
       memchr(out->database, '\0', sizeof out->database) != nullptr &&
       memchr(out->writer.boot_id, '\0', sizeof out->writer.boot_id) != nullptr &&
       strncmp(out->database, database, sizeof out->database) == 0;
  *owner = etc.st_uid;
  return ok;
}

// Attaches the page the file names when its segment is the instance account's, of the size the
// file says, made by the file's writer, which still runs; its head must describe a page of that
// size. Null otherwise.
PagePtr attach_page(const PageFile& file, uid_t owner) {
  if (!writer_runs(file.writer)) return nullptr;
  shmid_ds about{};
  if (shmctl(file.segment, IPC_STAT, &about) != 0 || about.shm_perm.uid != owner || about.shm_perm.cuid != owner ||
      (about.shm_perm.mode & 022) != 0 || about.shm_segsz != file.bytes || about.shm_cpid != file.writer.pid ||
      file.bytes < sizeof(PageHead))
    return nullptr;
  void* base = shmat(file.segment, nullptr, SHM_RDONLY);
  if (base == reinterpret_cast<void*>(-1)) return nullptr;
  PageHead head{};
  std::memcpy(&head, base, sizeof head);
  const bool fits = head.magic == kMagic && head.version == kVersion && head.head_bytes == sizeof(PageHead) &&
                    page_bytes(head.layer_slots, head.registration_slots) <= file.bytes && head.writer == file.writer &&
                    strncmp(head.database, file.database, sizeof head.database) == 0;
  if (!fits) {
    shmdt(base);
    return nullptr;
  }
  return std::make_shared<const MappedPage>(file, base, head);
}

// The pages this process reads, by file: at most one each, replaced (and detached once its
// last reader lets it go) when the file names another.
struct PageMap {
  std::mutex mutex;
  struct Entry {
    PagePtr page;
    int64_t looked_ns = 0;
    bool looked = false;
  };
  std::map<std::string, Entry> pages;
};
PageMap& page_map() {
  static PageMap* map = new PageMap();  // never freed: server threads may still read a page
  return *map;
}

// The live page of the home's database, looked for again at most once a second. A page whose
// file names it still but that is not live stays the one held (it is not attached again); one
// whose writer has gone is let go.
PagePtr live_page(const std::string& home, const char* database) {
  if (home.empty() || !database || !*database) return nullptr;
  const std::string path = page_path(home, database);
  PageMap& map = page_map();
  std::lock_guard<std::mutex> lock(map.mutex);
  PageMap::Entry& entry = map.pages[path];
  if (entry.page && entry.page->live()) return entry.page;
  const int64_t now = monotonic_ns();
  if (entry.looked && now - entry.looked_ns < kReopenGapNs) return nullptr;
  entry.looked = true;
  entry.looked_ns = now;
  PageFile file{};
  uid_t owner = 0;
  if (!read_page_file(path, database, &file, &owner)) {
    entry.page.reset();
  } else if (entry.page && entry.page->file() == file) {
    if (!writer_runs(file.writer)) entry.page.reset();
  } else {
    entry.page = attach_page(file, owner);
  }
  return entry.page && entry.page->live() ? entry.page : nullptr;
}

// ---- a connection's stamps ----

struct ConnectionStamps {
  std::string home;
  bool chosen = false;                 // this request chose its source
  const MappedPage* page = nullptr;    // the live page of this request, or none
  PagePtr mapped;                      // the page the connection found last
  bool looked = false;
  int64_t looked_ns = 0;
  bool catalogue_read = false;         // without a page: the catalogue's stamps of this request
  std::unordered_map<int64_t, int64_t> catalogue;
};
ConnectionStamps& connection_stamps() { return db_connection_local<ConnectionStamps>(DB_SLOT_STAMPS); }

// The page of the request, chosen at its first stamp: the connection's page while it lives (an
// atomic load and the clock, no system call), else the process's page of the home, looked for
// at most once a second.
const MappedPage* request_page(ConnectionStamps& c) {
  if (c.chosen) return c.page;
  c.chosen = true;
  if (c.mapped && c.mapped->live()) return c.page = c.mapped.get();
  const int64_t now = monotonic_ns();
  if (c.looked && now - c.looked_ns < kReopenGapNs) return c.page = nullptr;
  c.looked = true;
  c.looked_ns = now;
  char database[32] = {0};
  DB_database_get_current(nullptr, database);
  c.mapped = live_page(c.home, database);
  return c.page = c.mapped.get();
}

// Wakes every waiter on the page's wake word (the watcher; anyone who waits there as well cannot
// take the wake from it): a read-only mapping may wake.
void wake_watcher(const PageHead* page) { futex(&page->wake_word, FUTEX_WAKE, INT_MAX, nullptr); }

// After the commit of a change: the watcher woken through the page, then the wait for a refresh
// of the page that started after the commit, so that every server of the instance sees the
// change when the client has the answer. The bound passed, the answer goes all the same.
void publish_committed_change() {
  ConnectionStamps& c = connection_stamps();
  c.catalogue_read = false;  // this connection reads its own change at once
  char database[32] = {0};
  DB_database_get_current(nullptr, database);
  const PagePtr mapped = live_page(c.home, database);
  if (!mapped) return;
  const PageHead* page = mapped->shared();
  const uint64_t after = load(page->generation_started) + 1;
  const int64_t deadline = monotonic_ns() + kPublishWaitNs;
  for (;;) {
    const uint32_t seen = load(page->done_word);
    if (load(page->generation_done) >= after || !mapped->live()) return;
    const int64_t left = deadline - monotonic_ns();
    if (left <= 0) return;
    wake_watcher(page);
    const int64_t slice = std::min(left, kRewakeNs);
    timespec timeout{static_cast<time_t>(slice / 1000000000), static_cast<long>(slice % 1000000000)};
    futex(&page->done_word, FUTEX_WAIT, seen, &timeout);
  }
}

// ---- the watcher ----

// The page as the listener writes it: a System V segment of its own, removed at once so that
// it goes with the last process that holds it (the listener gone, its readers let it go), and
// the file that names it, made anew when it was cut, removed or rewritten.
struct PageWriter {
  std::string path;
  std::string database;
  PageHead* head = nullptr;
  PageFile record{};
  ino_t inode = 0;
  int64_t file_checked_ns = 0;

  int64_t* stamps() { return reinterpret_cast<int64_t*>(reinterpret_cast<char*>(head) + sizeof(PageHead)); }

  bool make(const std::string& home, const char* name, uint32_t layers, uint32_t registrations) {
    path = page_path(home, name);
    database = name;
    const size_t bytes = page_bytes(layers, registrations);
    const int segment = shmget(IPC_PRIVATE, bytes, IPC_CREAT | IPC_EXCL | 0644);
    if (segment < 0) return false;
    void* base = shmat(segment, nullptr, 0);
    shmctl(segment, IPC_RMID, nullptr);  // readers attach it by its id while it lives
    if (base == reinterpret_cast<void*>(-1)) return false;
    head = static_cast<PageHead*>(base);
    std::memset(head, 0, bytes);
    head->magic = kMagic;
    head->version = kVersion;
    head->head_bytes = sizeof(PageHead);
    head->writer = own_writer_id();
    head->layer_slots = layers;
    head->registration_slots = registrations;
    std::snprintf(head->database, sizeof head->database, "%s", name);
    record.magic = kFileMagic;
    record.version = kVersion;
    record.segment = segment;
    record.bytes = bytes;
    record.writer = head->writer;
    std::snprintf(record.database, sizeof record.database, "%s", name);
    if (!write_file()) {
      shmdt(head);
      head = nullptr;
      return false;
    }
    return true;
  }

  // The file written under a name of its own, then renamed into place: a reader reads only a
  // whole record.
  bool write_file() {
    const std::string made = path + ".new" + std::to_string(getpid());
    unlink(made.c_str());
    const int fd = open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat file {};
    const bool ok = fchmod(fd, 0644) == 0 && write(fd, &record, sizeof record) == static_cast<ssize_t>(sizeof record) &&
                    fstat(fd, &file) == 0;
    close(fd);
    if (!ok || rename(made.c_str(), path.c_str()) != 0) {
      unlink(made.c_str());
      return false;
    }
    inode = file.st_ino;
    return true;
  }

  // At most once a second: the file must still name the page, else it is written anew.
  void keep_file() {
    const int64_t now = monotonic_ns();
    if (now - file_checked_ns < kReopenGapNs) return;
    file_checked_ns = now;
    PageFile found{};
    uid_t owner = 0;
    if (!read_page_file(path, database.c_str(), &found, &owner) || !(found == record)) write_file();
  }

  void set_valid(uint32_t valid) { store(head->valid, valid); }

  // Waits at most ns for a wake on the page (or the watcher's stop).
  void wait_for_wake(int64_t ns) {
    if (ns <= 0) return;
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    futex(&head->wake_word, FUTEX_WAIT, load(head->wake_word), &timeout);
  }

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
    shmdt(head);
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

// The watcher's session as the administrator.
struct WatcherSession {
  DB_CONNECTION* connection = nullptr;
  DB_INSTANCE* instance = nullptr;

  bool open(DB_STAMP_WATCHER* w) {
    if (!connection && !(connection = db_connection_create())) return false;
    db_connection_use(connection);
    if (DB_instance_open_as_dba(w->password.c_str(), &w->config, &instance) != 0) {
      close();
      return false;
    }
    db_commit();  // what the opening read ends: the session holds no snapshot between reads
    return true;
  }
  void close() {
    if (!connection) return;
    db_connection_use(connection);
    if (instance) DB_instance_close(instance);
    instance = nullptr;
  }
  void free() {
    close();
    db_connection_use(nullptr);
    if (connection) db_connection_free(connection);
    connection = nullptr;
  }
};

// The watcher: its session reads every stamp when a server that made a change wakes it through
// the page, at most once every kWakeGapNs, and every kRefreshMs whatever comes. It listens on no
// channel: a notification is anybody's to send, and a session that reads them holds the
// server's queue, and a snapshot while it sends, as long as it is behind. A session lost is made
// again; without it the page is invalid.
void watch(DB_STAMP_WATCHER* w) {
  WatcherSession reader;
  int64_t last_refresh = 0;
  auto refresh = [&] {
    const bool ok = w->page.refresh();
    if (ok) last_refresh = monotonic_ns();
    return ok;
  };
  while (!w->stopping.load()) {
    if (!reader.instance) {
      if (!reader.open(w) || !refresh()) {
        reader.close();
        w->page.set_valid(0);
        for (int i = 0; i < 10 && !w->stopping.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      w->page.set_valid(1);
    }
    w->page.wait_for_wake(last_refresh + kRefreshMs * 1000000LL - monotonic_ns());
    if (w->stopping.load()) break;
    const int64_t since = monotonic_ns() - last_refresh;
    if (since < kWakeGapNs) std::this_thread::sleep_for(std::chrono::nanoseconds(kWakeGapNs - since));
    if (!refresh()) {
      reader.close();
      w->page.set_valid(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    w->page.keep_file();
  }
  w->page.set_valid(0);
  reader.free();
}

}  // namespace

extern "C" {

int db_stamps_exist(DB_INSTANCE*) {
  std::vector<int64_t> row;
  const std::string text = std::string("SELECT CASE WHEN to_regclass('") + kTable + "') IS NOT NULL AND to_regclass('" +
                           kSequence +
                           "') IS NOT NULL AND (SELECT strpos(prosrc, 'gvbcli.calling_role()') > 0 AND "
                           "strpos(prosrc, 'COLLATE ucs_basic') > 0 FROM pg_catalog.pg_proc WHERE oid = "
                           "to_regprocedure('gvb.gvb_stamp_bump(integer,integer)')) "
                           "AND (SELECT count(*) FROM pg_catalog.pg_trigger WHERE tgname IN ('gvb_layers_stamp', "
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
  if (const MappedPage* page = request_page(c)) {
    const int64_t stamp = page->stamp(kind, id);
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
  wake_watcher(w->page.head);
  if (w->thread.joinable()) w->thread.join();
  w->page.close_page();
  std::fill(w->password.begin(), w->password.end(), '\0');
  delete w;
}

}  // extern "C"
