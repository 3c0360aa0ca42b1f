// What a client knows about its server (release, names, DBMS, clock, SQL function names,
// reserved words, databases), the database switch, application ids, DBTUNE import and export,
// the binary-column conversions and the user transactions.
#include <cstdlib>
#include <cstring>

#include "core/clnt_connection.h"
#include "core/clnt_env.h"

namespace {

using namespace gvb_client;

// The last release without application ids. It is compared with <=, so 80100 is the first release
// accepted.
constexpr int32_t kApplicationIdsRelease = 80099;
// Also a last release without the feature: 80999 is refused or answered locally, and 81000 is
// asked.
constexpr int32_t kAdministratorRelease = 80999;
// This one is the first release with the feature and is compared with >=, unlike the two limits
// above.
constexpr int32_t kDatabaseUserRelease = 81000;
// The only id GV_connection_set_application_ids lets through.
constexpr int32_t kApplicationId = 1001;
// The server's list carries this word in place of a name for a function the DBMS does not have.
constexpr const char* kUnsupported = "NONE";

using InfoStrings = char (*)[GV_INFO_STRING_SIZE];

int32_t release_number(const GV_CONNECTION* c) { return c->server_release.protocol_release; }

// count strings of up to 32 characters into a new array: 0, -13 or -10 (nothing kept).
int read_info_strings(GV_CONNECTION* c, int32_t count, InfoStrings* out) {
  *out = nullptr;
  // A negative count cannot come from a correct answer, so it is reported as a failed connection.
  // Both callers deal with a count of 0 before they get here.
  if (count < 0) return GVB_NET_FAILURE;
  auto strings = static_cast<InfoStrings>(std::calloc(count, GV_INFO_STRING_SIZE));
  if (!strings) return GVB_CLIENT_NO_MEMORY;
  for (int32_t i = 0; i < count; ++i) {
    char* word = nullptr;
    // Each word arrives in a block of its own, is copied into its fixed cell and is freed at once,
    // whether or not it fitted.
    const int rc = CH_read_dynamic_string(c->channel, &word);
    const bool fits = rc == 0 && copy_field(strings[i], GV_INFO_STRING_SIZE, word);
    std::free(word);
    // One bad word discards the whole array, so the connection never keeps a half-filled list.
    // Only an allocation failure in the reader is reported as lack of memory.
    if (!fits) {
      std::free(strings);
      return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : GVB_NET_FAILURE;
    }
  }
  *out = strings;
  return 0;
}

// A string result into the caller's text: 0, or -10.
int read_text(GV_CONNECTION* c, char* text) {
  // GV_ERROR_TEXT_SIZE is the limit given to the reader, so the caller's text needs that much
  // room.
  return CH_read_string(c->channel, text, GV_ERROR_TEXT_SIZE) == 0 ? 0 : GVB_NET_FAILURE;
}

// A request whose only result is its status.
template <typename Write>
int status_request(GV_CONNECTION* c, int32_t code, Write write) {
  // The caller has already checked its arguments, so spine_call gets an empty check and no result
  // reader.
  return spine_call(c, no_check, code, write, no_results);
}
int status_request(GV_CONNECTION* c, int32_t code) { return status_request(c, code, no_arguments); }

// A call that reads fields of the handle only.
template <typename Read>
int field_call(GV_CONNECTION* c, bool clear, Read read) {
  // Nothing is sent here. The clear flag says whether the last error recorded on the connection is
  // wiped first, and the result of read is recorded through GVS_connection_return.
  int rc = GVS_connection_ok(c);
  if (rc != 0) return rc;
  if (clear) GVS_clear_connection_error(c);
  return GVS_connection_return(c, read());
}

// The name must be strictly shorter than the limit, which leaves room for the terminator.
bool valid_file_name(const char* name) { return std::strlen(name) < GV_FILE_NAME_LIMIT; }

}  // namespace

extern "C" {

// A null release is refused before the handle is looked at, so that error is not recorded on the
// connection.
int GV_connection_get_release(GV_CONNECTION* connection, RELEASE* release) {
  if (!release) return GVB_INVALID_POINTER;
  return field_call(connection, true, [&] {
    *release = connection->server_release;
    return 0;
  });
}

// Passes false to field_call, so an error recorded earlier on the connection is not cleared first.
int GV_connection_get_server_name(GV_CONNECTION* connection, char* text) {
  return field_call(connection, false, [&] {
    if (!text) return GVB_INVALID_POINTER;
    std::strcpy(text, connection->server_name);
    return 0;
  });
}

// Works like the server name, and the caller's text must be large enough for the copy here too.
int GV_connection_get_instance_name(GV_CONNECTION* connection, char* text) {
  return field_call(connection, false, [&] {
    if (!text) return GVB_INVALID_POINTER;
    std::strcpy(text, connection->instance_name);
    return 0;
  });
}

// The server's clock: one long with no status before it.
int GV_connection_get_server_time(GV_CONNECTION* connection) {
  // The request is sent by hand because spine_call would take the first long for a status.
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  rc = send_request(connection, CH_CMD_GetServerTime);
  int32_t seconds = 0;
  // The seconds themselves are the return value, so a positive result is the clock and not an
  // error.
  if (rc == 0) rc = CH_read_long(connection->channel, &seconds) == 0 ? seconds : GVB_NET_FAILURE;
  return GVS_connection_return(connection, rc);
}

// The id comes first and the properties second. Both pointers are checked before the request,
// since the answer is read straight into them.
int GV_connection_get_dbms_info(GV_CONNECTION* connection, int32_t* dbms_id, int32_t* dbms_properties) {
  return spine_call(
      connection, [&] { return dbms_id && dbms_properties ? 0 : GVB_INVALID_POINTER; }, CH_CMD_GetDbmsInfo,
      no_arguments, [&] {
        return CH_read_long(connection->channel, dbms_id) == 0 &&
                       CH_read_long(connection->channel, dbms_properties) == 0
                   ? 0
                   : GVB_NET_FAILURE;
      });
}

// The first call fetches every function name and keeps the list on the connection. Later calls
// answer from that list without a request.
int GV_connection_get_sql_info(GV_CONNECTION* connection, int function_id, char* text) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  if (!text) return GVS_connection_return(connection, GVB_INVALID_POINTER);
  if (!connection->sql_info) {
    // Status and count always come; the names only after status 0.
    int32_t status = 0, count = 0;
    // The count follows even a failing status, so both are read here before the status is judged.
    // Otherwise the count would stay in the channel and be taken for the next answer.
    rc = send_request(connection, CH_CMD_GetDbmsFunction);
    if (rc == 0 && (CH_read_long(connection->channel, &status) != 0 ||
                    CH_read_long(connection->channel, &count) != 0))
      rc = GVB_NET_FAILURE;
    if (rc == 0) rc = status;
    if (rc != 0 || count == 0) return GVS_connection_return(connection, rc);
    rc = read_info_strings(connection, count, &connection->sql_info);
    // The count is set together with the array and drops to 0 on failure, so the range check below
    // matches what is held.
    connection->sql_info_count = rc == 0 ? count : 0;
    if (rc != 0) return GVS_connection_return(connection, rc);
  }
  // Ids start at 0: with 20 names held, 19 is the last valid id and 20 gives
  // GVB_FUNCTION_ID_RANGE.
  if (function_id < 0 || function_id >= connection->sql_info_count)
    return GVS_connection_return(connection, GVB_FUNCTION_ID_RANGE);
  std::strcpy(text, connection->sql_info[function_id]);
  // The text is filled before this test, so a caller that gets GVB_NOT_SUPPORTED_FUNCTION also
  // finds the word NONE in it.
  return GVS_connection_return(connection, std::strcmp(text, kUnsupported) == 0 ? GVB_NOT_SUPPORTED_FUNCTION : 0);
}

// The reserved words are fetched once and kept on the connection. Each caller gets separate
// copies, so freeing or changing them does not disturb the kept list.
int GV_connection_get_keyword_info(GV_CONNECTION* connection, int32_t* count, char*** list) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  if (!count || !list) return GVS_connection_return(connection, GVB_INVALID_POINTER);
  *count = 0;
  *list = nullptr;
  if (!connection->keyword_info) {
    int32_t words = 0;
    rc = send_request(connection, CH_CMD_GetDbmsResKeyword);
    if (rc == 0) rc = read_status(connection);
    if (rc == 0 && CH_read_long(connection->channel, &words) != 0) rc = GVB_NET_FAILURE;
    // A server without reserved words is a success: the caller sees the count of 0 and the null
    // list set above. Nothing is kept, so the next call asks again.
    if (rc != 0 || words == 0) return GVS_connection_return(connection, rc);
    rc = read_info_strings(connection, words, &connection->keyword_info);
    connection->keyword_info_count = rc == 0 ? words : 0;
    if (rc != 0) return GVS_connection_return(connection, rc);
  }
  // The caller's own copies, freed with GV_connection_free_keyword_info.
  const int32_t n = connection->keyword_info_count;
  // A failure here skips the loop, whose condition tests copies, and ends in the shared no-memory
  // return.
  char** copies = static_cast<char**>(std::calloc(n, sizeof(char*)));
  for (int32_t i = 0; copies && i < n; ++i) {
    copies[i] = static_cast<char*>(std::malloc(GV_INFO_STRING_SIZE));
    if (!copies[i]) {
      // Only the entries filled so far are released. If the copy at i = 5 fails, entries 0 to 4
      // and the array itself go.
      GV_connection_free_keyword_info(i, copies);
      copies = nullptr;
      break;
    }
    // The whole fixed-size cell is copied, terminator included, so no length is needed.
    std::memcpy(copies[i], connection->keyword_info[i], GV_INFO_STRING_SIZE);
  }
  if (!copies) return GVS_connection_return(connection, GVB_CLIENT_NO_MEMORY);
  *count = n;
  *list = copies;
  return GVS_connection_return(connection, 0);
}

// Keyword lists and database lists have the same layout, an array of separately allocated strings,
// so one function frees both.
void GV_connection_free_keyword_info(int32_t count, char** list) { GV_database_free_list(count, list); }

// The name comes from the server or from the handle, depending on the DBMS id and the server's
// release.
int GV_connection_get_user_name(GV_CONNECTION* connection, char* text) {
  if (!text) return GVB_INVALID_POINTER;
  int id = -1;
  int rc = GVS_get_dbms_id(connection, &id);
  if (rc != 0) return rc;
  // Both conditions must hold. Id 5 with release 81000 asks the server, while id 5 with 80999 or
  // id 2 with any release copies the name kept on the handle.
  const bool ask = (id == 5 || id == 1 || id == 8) && release_number(connection) >= kDatabaseUserRelease;
  if (!ask) {
    return field_call(connection, true, [&] {
      std::strcpy(text, connection->user_name);
      return 0;
    });
  }
  // The DBMS id lookup above was a call of its own, so the handle is checked and its error cleared
  // again for this request.
  rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  rc = send_request(connection, CH_CMD_GetDbUserName);
  if (rc == 0) rc = read_text(connection, text);
  return GVS_connection_return(connection, rc);
}

// Newer servers are asked for the name. For older ones it is chosen here from the DBMS id, with no
// request for the name.
int GV_connection_get_gvbdba_name(GV_CONNECTION* connection, char* text) {
  if (!text) return GVB_INVALID_POINTER;
  int id = -1;
  int rc = GVS_get_dbms_id(connection, &id);
  if (rc != 0) return rc;
  rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  if (release_number(connection) > kAdministratorRelease) {
    rc = send_request(connection, CH_CMD_GetGvbdbaName);
    if (rc == 0) rc = read_text(connection, text);
  } else {
    // Ids 2, 5 and 7 get the lower-case name, every other id the upper-case one.
    std::strcpy(text, id == 5 || id == 2 || id == 7 ? "gvb" : "GVB");
  }
  return GVS_connection_return(connection, rc);
}

int GV_database_list(GV_CONNECTION* connection, int32_t* count, char*** list) {
  // The list is built in locals, and the caller's variables are written only when the whole call
  // has ended.
  int32_t n = 0;
  char** names = nullptr;
  const int rc = spine_call(
      connection, [&] { return count && list ? 0 : GVB_INVALID_POINTER; }, CH_CMD_DatabaseList, no_arguments, [&] {
        if (CH_read_long(connection->channel, &n) != 0 || n < 0) return GVB_NET_FAILURE;
        // At least one element is requested, because calloc may return null for zero elements and
        // an empty list would then look like lack of memory.
        names = static_cast<char**>(std::calloc(n > 0 ? n : 1, sizeof(char*)));
        if (!names) return GVB_CLIENT_NO_MEMORY;
        for (int32_t i = 0; i < n; ++i) {
          const int read = CH_read_dynamic_string(connection->channel, &names[i]);
          if (read != 0) {
            // Entries before i are complete and are freed with the array. Clearing names keeps the
            // freed pointer from being used again.
            GV_database_free_list(i, names);
            names = nullptr;
            return read == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : GVB_NET_FAILURE;
          }
        }
        // A list that names one database first and last names it once.
        if (n > 1 && names[0] && names[n - 1] && std::strcmp(names[0], names[n - 1]) == 0) std::free(names[--n]);
        return 0;
      });
  if (rc == 0) {
    *count = n;
    *list = names;
  } else if (count && list) {
    *count = 0;
    *list = nullptr;
  }
  return rc;
}

// The count must be the one returned with the list, since it decides how many strings are freed.
// With a count of 0 or less only the array goes, and a null list is harmless because free accepts
// null.
void GV_database_free_list(int32_t count, char** list) {
  if (count <= 0 || !list) {
    std::free(list);
    return;
  }
  for (int32_t i = 0; i < count; ++i) std::free(list[i]);
  std::free(list);
}

// The current database is the list's first entry, the administrative one its last.
static int database_from_list(GV_CONNECTION* connection, char* text, bool administrative) {
  if (!text) return GVB_INVALID_POINTER;
  // The text is emptied first, so a later failure leaves an empty string and not the caller's old
  // contents.
  text[0] = '\0';
  int id = -1;
  int rc = GVS_get_dbms_id(connection, &id);
  // For DBMS id 1 the call succeeds with the empty text and no list is requested.
  if (rc != 0 || id == 1) return rc;
  int32_t count = 0;
  char** list = nullptr;
  rc = GV_database_list(connection, &count, &list);
  if (rc == 0 && count > 0) {
    // With 3 entries the administrative name is taken from index 2 and the current one from index
    // 0.
    const char* name = list[administrative ? count - 1 : 0];
    std::strcpy(text, name ? name : "");
  }
  // This runs after a failure too. GV_database_list has then set the count to 0 and the list to
  // null, so nothing is freed twice.
  GV_database_free_list(count, list);
  return rc;
}

int GV_connection_get_database(GV_CONNECTION* connection, char* text) {
  return database_from_list(connection, text, false);
}

int GV_connection_get_admin_database(GV_CONNECTION* connection, char* text) {
  return database_from_list(connection, text, true);
}

// Whatever status the server answered, the administration caches (the layer list and its stamp
// among them) may describe the former database: they go, and the next listing asks again.
int GV_database_use(GV_CONNECTION* connection, const char* database) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  // The null test comes after the handle check, so the error is recorded on the connection like
  // any other.
  rc = database ? 0 : GVB_INVALID_POINTER;
  if (rc == 0) rc = send_request(connection, CH_CMD_DatabaseUse, [&] { return CH_write_string(connection->channel, database) == 0; });
  if (rc == 0) {
    rc = read_status(connection);
    // After a network failure no answer is known, and the caches are kept. Any other status,
    // refusals included, drops them.
    if (rc != GVB_NET_FAILURE && connection->admin_caches_free) {
      connection->admin_caches_free(connection->admin_caches);
      // The pointer is cleared so that the freed caches are neither used nor freed again. The
      // release function stays registered for the next set.
      connection->admin_caches = nullptr;
    }
  }
  return GVS_connection_return(connection, rc);
}

// Every id is tested before anything is sent, so one wrong id refuses the whole list.
int GV_connection_set_application_ids(GV_CONNECTION* connection, const int32_t* ids, int32_t count) {
  auto check = [&] {
    if (count < 0) return GVB_INVALID_PARAM_VALUE;
    // A null array is accepted only with a count of 0, which sends an empty list.
    if (!ids && count != 0) return GVB_INVALID_POINTER;
    for (int32_t i = 0; i < count; ++i)
      if (ids[i] != kApplicationId) return GVB_APPLICATION_ID_REFUSED;
    return release_number(connection) <= kApplicationIdsRelease ? GVB_PROTOCOL_UNSUPPORTED : 0;
  };
  return spine_call(
      connection, check, CH_CMD_ApplicationIdsSet,
      [&] {
        // The count goes first and the array follows only if it has entries. An empty list is
        // therefore just the long 0.
        return CH_write_long(connection->channel, count) == 0 &&
               (count == 0 || CH_write_fid_array(connection->channel, ids, count) == 0);
      },
      no_results);
}

int GV_connection_import_dbtune(GV_CONNECTION* connection, const char* file_name, GV_DBTUNE_LINE* failing_line) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  // The release is tested first, so an older server gives GVB_PROTOCOL_UNSUPPORTED even when the
  // arguments are wrong as well.
  if (release_number(connection) <= kAdministratorRelease) rc = GVB_PROTOCOL_UNSUPPORTED;
  else if (!file_name || !failing_line) rc = GVB_INVALID_POINTER;
  else if (!valid_file_name(file_name)) rc = GVB_INVALID_PARAM_VALUE;
  if (rc != 0) return GVS_connection_return(connection, rc);
  *failing_line = GV_DBTUNE_LINE{};
  rc = send_request(connection, CH_CMD_DBTuneImport, [&] { return CH_write_string(connection->channel, file_name) == 0; });
  // The status is read by hand because a refusal carries three more strings, which must be read
  // before the call returns.
  if (rc == 0) rc = read_status(connection);
  // A refused import names its failing entry; a server that does not carry the request out
  // (-1008) sends its status alone.
  if (rc != 0 && rc != GVB_NET_FAILURE && rc != GVB_NOT_SUPPORTED_FUNCTION &&
      (CH_read_string(connection->channel, failing_line->keyword, GV_INFO_STRING_SIZE) != 0 ||
       CH_read_string(connection->channel, failing_line->parameter, GV_INFO_STRING_SIZE) != 0 ||
       CH_read_string(connection->channel, failing_line->value, GV_INFO_STRING_SIZE) != 0))
    rc = GVB_NET_FAILURE;
  // The server's refusal is returned with failing_line filled in. If those strings could not be
  // read, the result is GVB_NET_FAILURE instead.
  return GVS_connection_return(connection, rc);
}

// The tests match those of the import, in the same order. The answer is a status alone, so
// spine_call can do the whole exchange.
int GV_connection_export_dbtune(GV_CONNECTION* connection, const char* file_name) {
  auto check = [&] {
    if (release_number(connection) <= kAdministratorRelease) return GVB_PROTOCOL_UNSUPPORTED;
    if (!file_name) return GVB_INVALID_POINTER;
    return valid_file_name(file_name) ? 0 : GVB_INVALID_PARAM_VALUE;
  };
  return spine_call(
      connection, check, CH_CMD_DBTuneExport, [&] { return CH_write_string(connection->channel, file_name) == 0; },
      no_results);
}

// Arguments are tested before the handle, so these errors are returned without being recorded on
// the connection. Kind must be 1 or 2 and is sent last, after the table and column.
int GVS_convert_binary_layer(GV_CONNECTION* connection, const char* table, const char* column, int32_t kind) {
  if (!table || !column) return GVB_INVALID_POINTER;
  if (kind != 1 && kind != 2) return GVB_INVALID_PARAM_VALUE;
  return status_request(connection, CH_CMD_ConvertBinaryLayer, [&] {
    return CH_write_string(connection->channel, table) == 0 && CH_write_string(connection->channel, column) == 0 &&
           CH_write_long(connection->channel, kind) == 0;
  });
}

// The same rules as for a layer, with no column sent.
int GVS_convert_binary_table(GV_CONNECTION* connection, const char* table, int32_t kind) {
  if (!table) return GVB_INVALID_POINTER;
  if (kind != 1 && kind != 2) return GVB_INVALID_PARAM_VALUE;
  return status_request(connection, CH_CMD_ConvertBinaryTable, [&] {
    return CH_write_string(connection->channel, table) == 0 && CH_write_long(connection->channel, kind) == 0;
  });
}

// Only the request is sent. Unlike commit and rollback, starting a transaction does not touch the
// streams' buffered rows.
int GV_connection_start_transaction(GV_CONNECTION* connection) {
  return status_request(connection, CH_CMD_BeginTransaction);
}
// The streams' buffered rows go to the server before the commit that should keep them, and a
// rollback drops them.
static int end_transaction(GV_CONNECTION* connection, int32_t code) {
  // The hook takes 1 for a commit and 0 for a rollback. It runs as the check of spine_call, ahead
  // of the request, so a failure to send buffered rows stops the commit itself.
  const int commit = code == CH_CMD_CommitTransaction;
  return spine_call(
      connection,
      [&] { return connection->end_stream_rows ? connection->end_stream_rows(connection, commit) : 0; }, code,
      no_arguments, no_results);
}
int GV_connection_commit_transaction(GV_CONNECTION* connection) {
  return end_transaction(connection, CH_CMD_CommitTransaction);
}
int GV_connection_rollback_transaction(GV_CONNECTION* connection) {
  return end_transaction(connection, CH_CMD_RollbackTransaction);
}

// A negative interval is refused here, while 0 and above go to the server as they are.
int GV_connection_set_transaction_autocommit(GV_CONNECTION* connection, int32_t interval) {
  return spine_call(
      connection, [&] { return interval < 0 ? GVB_INVALID_PARAM_VALUE : 0; }, CH_CMD_SetAutoCommit,
      [&] { return CH_write_long(connection->channel, interval) == 0; }, no_results);
}

// Tracing is not built into this client, so both calls only return GVB_NO_TRACE and change
// nothing.
int GV_trace_on(void) { return GVB_NO_TRACE; }
int GV_trace_off(void) { return GVB_NO_TRACE; }

}  // extern "C"
