// What the catalogue units share: the stored-procedure call (one CALL on the procedure
// library's entry with its msgCode mapped into the extended error), the open scans that the
// instance record holds, and the conversions between DBMS timestamps and calendar seconds.
#ifndef GVB_CATALOG_CALL_H
#define GVB_CATALOG_CALL_H

#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <new>
#include <string>

#include "svrsys/db_core.h"
#include "svrsys/db_statement.h"
#include "system/gvb_status.h"
#include "system/gvs_buffer.h"

// The catalogue's open scans of one instance, one of each kind; each kind leaves the function
// that releases it.
enum CatalogScanKind {
  kCatalogStateScan,
  kCatalogVersionScan,
  kCatalogRegistrationScan,
  kCatalogMetadataList,
  kCatalogLogFiles,
  kCatalogRasterColumnList,
  kCatalogBandList,
  kCatalogBandRead,
  kCatalogColumnRead,
  kCatalogScanKinds
};
struct CatalogScans {
  void* scans[kCatalogScanKinds] = {};
  void (*release[kCatalogScanKinds])(void*) = {};
};

// The scans of the instance (the open instance when null), made on first use; null only when
// memory ran out.
CatalogScans* catalog_scans(DB_INSTANCE* instance);

// The instance's scan of one kind, made (value-initialised) on first use; null when memory ran
// out. The instance's close releases it (its destructor runs).
template <class Scan>
Scan* catalog_scan(DB_INSTANCE* instance, CatalogScanKind kind) {
  CatalogScans* scans = catalog_scans(instance);
  if (!scans) return nullptr;
  if (!scans->scans[kind]) {
    scans->scans[kind] = new (std::nothrow) Scan{};
    scans->release[kind] = [](void* scan) { delete static_cast<Scan*>(scan); };
  }
  return static_cast<Scan*>(scans->scans[kind]);
}

// Stores the statement's last diagnostic as the instance extended error.
void catalog_store_error(SQLHSTMT* statement, SQLRETURN rc);

// Copies a fetched text (NULL: empty) into its record's field; false, the field untouched, when
// it does not fit: a name cut to the field would name another object (DB_CATALOG_TEXT_TOO_LONG).
inline bool catalog_copy_text(char* field, size_t size, const char* text, SQLLEN indicator) {
  if (indicator == SQL_NULL_DATA) text = "";
  const size_t length = std::strlen(text);
  if (length >= size) return false;
  std::memcpy(field, text, length + 1);
  return true;
}

// A scan that fetches its rows in blocks of `Rows` into a page-allocated Block bound to the
// statement: the first fetch executes, the next ones fetch on; a short block ends the scan.
template <class Block, int Rows>
struct CatalogBlockScan {
  bool open = false, end = false;
  SQLHSTMT statement = nullptr;
  Block* block = nullptr;
  int left = 0, index = 0, total = 0;

  void close() {
    db_free_stmt(&statement);
    if (block) GVS_buffer_free(block, sizeof(Block));
    block = nullptr;
    open = false;
  }
  ~CatalogBlockScan() { close(); }
  // The statement's detail stored, everything given back, -51.
  int failure() {
    catalog_store_error(&statement, SQL_ERROR);
    close();
    return GVB_DBMS_ERROR;
  }
  int fetch(bool first) {
    std::memset(block, 0, sizeof(Block));
    int fetched = 0;
    int status = first ? db_execute_fetch(&statement, 1, Rows, &fetched) : db_array_fetch(&statement, Rows, &fetched);
    if (status == DB_END_OF_DATA) {
      fetched = 0;
      end = true;
    } else if (status != 0) {
      return status;
    }
    if (fetched < Rows) end = true;
    left = fetched;
    total += fetched;
    index = 0;
    return 0;
  }
};

// Calendar seconds of a DBMS timestamp (local time) and the timestamp of now.
uint32_t catalog_seconds_of(const TIMESTAMP_STRUCT& value);
TIMESTAMP_STRUCT catalog_timestamp_of(std::time_t seconds);
TIMESTAMP_STRUCT catalog_timestamp_now();

// A refused prepare's answer for a look-up: -37 when the DBMS reported the table missing (our
// prepares reach the DBMS at once), else the prepare's code; nothing stored.
int catalog_prepare_failure(SQLHSTMT* statement, int status);

// Prepares the text on a new statement of the connection: 0, or the failure kept in the
// extended error and answered as -37 (table missing) or -51.
int catalog_prepare(SQLHSTMT* statement, const char* text);

// The registration's business table as messages and statements name it ([database.]owner.table).
std::string catalog_business_table(const REGISTRATION* registration);

// A failed change's answer: a missing table (-37) and a refused right (-25) as they are, anything
// else -51 with the failure's status kept as the DBMS code of the extended error.
int catalog_change_failure(int status);

// One CALL of a catalogue procedure. Parameters are bound in the order they are added; the
// values live in the call, so their addresses stay valid until it is executed.
class ProcedureCall {
 public:
  // `call_template` holds one %s for the designator gvbsrvsp!<procedure>.
  ProcedureCall(const char* procedure, const char* call_template);
  ProcedureCall(const ProcedureCall&) = delete;
  ~ProcedureCall();

  // 0, or what db_prepare_cursor answered (the statement is released by the destructor).
  int prepare();
  // Starts the parameters again from position 1 (for another execution).
  void rebind();
  void in_int(int32_t value, bool null = false);
  // A text; NULL when `null_when_empty` and the text is empty.
  void in_text(const char* text, SQLULEN column_size, bool null_when_empty);
  void in_timestamp(const TIMESTAMP_STRUCT& value);
  void out_int(int32_t* target);
  void out_text(char* buffer, SQLLEN size, SQLLEN* returned_length);
  // msgCode and the message; in-out sends msgCode 0 for input too.
  void message_outputs(bool in_out);

  // Executes. 0 on msgCode 0; a failed bind or execution stores the DBMS detail and gives
  // -51; any other msgCode is mapped into the extended error with `fixed_message` (a %s in
  // it takes the designator) and the procedure's own message as its second text.
  int execute(const char* fixed_message);

  // Whether the last execution failed in the CLI (not by the procedure's msgCode).
  bool cli_failed() const { return cli_failed_; }
  const std::string& designator() const { return designator_; }
  SQLHSTMT* statement() { return &statement_; }

 private:
  SQLRETURN bind(SQLSMALLINT direction, SQLSMALLINT c_type, SQLSMALLINT sql_type, SQLULEN size, void* value,
                 SQLLEN buffer_length, SQLLEN* indicator);
  SQLLEN* indicator(SQLLEN value);

  std::string designator_;
  std::string text_;
  SQLHSTMT statement_ = nullptr;
  SQLUSMALLINT position_ = 0;
  SQLRETURN failed_ = SQL_SUCCESS;
  bool cli_failed_ = false;
  std::deque<int32_t> ints_;
  std::deque<std::string> texts_;
  std::deque<TIMESTAMP_STRUCT> times_;
  std::deque<SQLLEN> indicators_;
  int32_t message_code_ = 0;
  char message_[513] = {0};
  SQLLEN message_length_ = 0;
};

#endif
