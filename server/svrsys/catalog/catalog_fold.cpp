// Folding versioned edits between states: see catalog_fold.h. Terms: A adds table, D deletes
// table, E equivalence table, B business table, K row-id column; L, R and S are the callers'
// lineage and state-list texts, written inside IN lists.
#include "svrsys/catalog/catalog_fold.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/catalog/catalog_multiversion.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_names.h"
#include "svrsys/layer/layer_state_query.h"
#include "svrsys/layer/layer_table.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"

namespace {

bool equivalences_on() { return std::getenv("GVBEQUIVS") != nullptr; }
bool is_layer(const REGISTRATION* r) { return (r->object_flags & DB_REG_HAS_LAYER) != 0; }

std::string format(const char* pattern, auto... values) {
  const int n = std::snprintf(nullptr, 0, pattern, values...);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, pattern, values...);
  return out;
}

// The tables of one registration.
struct Tables {
  std::string A, D, E, B, K, table;
  explicit Tables(const REGISTRATION* r) {
    char name[256];
    db_make_adds_table_name(nullptr, r->registration_id, r->database_name, r->owner, name);
    A = name;
    db_make_deletes_table_name(nullptr, r->registration_id, r->database_name, r->owner, name);
    D = name;
    db_make_e_table_name(nullptr, r->registration_id, r->database_name, r->owner, name);
    E = name;
    DB_table_make_name(r->database_name, r->owner, r->table_name, name);
    B = name;
    K = r->rowid_column;
    table = r->table_name;
  }
  // The tables as the owner's fixed statements name them (the equivalence table while kept).
  DB_VERSIONED_TABLES versioned() const {
    return {B.c_str(), A.c_str(), D.c_str(), equivalences_on() ? E.c_str() : nullptr, K.c_str()};
  }
};

int check_names(const REGISTRATION* r) { return r ? db_check_registration_names(r, true) : GVB_INVALID_PARAM_VALUE; }
bool given(const char* text) { return text && *text; }

// Rolls the connection back keeping the failure's extended error; answers the failure.
int roll_back(int failure) {
  DB_XERR saved = *db_instance_xerr();
  db_rollback();
  *db_instance_xerr() = saved;
  return failure;
}

// Deletes a log file keeping the extended error.
void delete_log(DB_INSTANCE* instance, const char* name) {
  DB_XERR saved = *db_instance_xerr();
  DB_log_delete(instance, name);
  *db_instance_xerr() = saved;
}

// The -37 / -25 / -51 mapping of a failed statement's status.
int map_failure(int status) {
  if (status == DB_TABLE_NOEXIST || status == DB_NO_PERMISSIONS) return status;
  DB_XERR* xerr = db_instance_xerr();
  xerr->error_code = GVB_DBMS_ERROR;
  xerr->dbms_code = status;
  return GVB_DBMS_ERROR;
}

// One fixed change of the compress, trim or merge, run as the tables' owner: no error record; a
// failure prints the operation's and the step's lines and is mapped.
int step(int form, const Tables& t, int target, const char* list1, const char* list2, int kind,
         const char* operation, const char* line) {
  const DB_VERSIONED_TABLES tables = t.versioned();
  int status = db_execute_versioned_change(form, &tables, target, list1, list2, 0, kind);
  if (status == 0 || status == DB_NO_DATA) return 0;
  GVS_print_debug(stderr, "%s (%s,%d) Execute Immediate error (%d).\n", operation, t.B.c_str(), target, status);
  GVS_print_debug(stderr, "%s", line);
  return map_failure(status);
}

// The state view of the table entry (a parenthesized sub-select, a blank and the alias); with
// cut set, the blank and alias are taken off.
int state_view(DB_INSTANCE* instance, const REGISTRATION* r, uint32_t kind, int state, const char* lineage,
               const std::vector<std::string>& columns, const std::string& alias, LOGFILE* logfile, bool cut,
               std::string* view) {
  std::vector<char*> names;
  for (const std::string& c : columns) names.push_back(const_cast<char*>(c.c_str()));
  Tables t(r);
  DB_STATE_QUERY_TABLE entry{};
  std::snprintf(entry.table_name, sizeof entry.table_name, "%s", t.B.c_str());
  entry.registration_id = r->registration_id;
  std::snprintf(entry.rowid_column, sizeof entry.rowid_column, "%s", r->rowid_column);
  entry.column_names = names.data();
  entry.column_count = static_cast<int16_t>(names.size());
  std::snprintf(entry.alias, sizeof entry.alias, "%s", alias.c_str());
  DB_STATE_QUERY query{};
  query.kind = kind;
  query.source_state_id = static_cast<uint32_t>(state);
  query.source_lineage = const_cast<char*>(lineage);
  query.tables = &entry;
  query.table_count = 1;
  query.logfile = logfile;
  char* text = nullptr;
  int status = db_sql_generate_state_query(instance, &query, t.B.c_str(), r->owner, 0, 0, &text, nullptr, nullptr);
  if (status == 0 && text) *view = text;
  std::free(text);
  if (status != 0) return status;
  if (cut) {
    while (!view->empty() && std::isspace(static_cast<unsigned char>(view->back()))) view->pop_back();
    if (view->size() >= alias.size() && strcasecmp(view->c_str() + view->size() - alias.size(), alias.c_str()) == 0)
      view->resize(view->size() - alias.size());
    while (!view->empty() && std::isspace(static_cast<unsigned char>(view->back()))) view->pop_back();
  }
  return 0;
}

// The table's columns (GV_ROW_ID not among them): 0 or the description's failure.
int columns_of(DB_INSTANCE* instance, const std::string& table, std::vector<std::string>* names) {
  int16_t count = 0;
  DB_COLUMN_DEF* columns = nullptr;
  int status = DB_table_describe(instance, table.c_str(), nullptr, &count, &columns);
  if (status != 0) return status;
  for (int16_t i = 0; i < count; ++i) names->emplace_back(ColumnName(columns[i]).c_str());
  std::free(columns);
  return 0;
}

// The owner's log-file data table of a log file.
std::string data_table_of(const LOGFILE& logfile) {
  std::string name = logfile.logfile_name;
  size_t dot = name.rfind('.');
  std::string owner = dot == std::string::npos ? "" : name.substr(0, dot);
  size_t inner = owner.rfind('.');
  if (inner != std::string::npos) owner = owner.substr(inner + 1);
  if (owner.empty()) {
    char user[64] = {0};
    db_get_current_user(user);
    owner = user;
  }
  char table[256];
  db_make_logfile_data_table_name(nullptr, owner.c_str(), table);
  return table;
}

// A new temporary log file record of the table, its name made.
int working_logfile(DB_INSTANCE* instance, const REGISTRATION* r, LOGFILE* logfile) {
  *logfile = LOGFILE{};
  if (int status = DB_log_make_name(instance, logfile->logfile_name); status != 0) return status;
  std::snprintf(logfile->target_table, sizeof logfile->target_table, "%s", r->table_name);
  logfile->logfile_registration_id = r->registration_id;
  logfile->target_registration_id = r->registration_id;
  logfile->flags = DB_LOG_TARGET_TABLE;
  logfile->registration = *r;
  return 0;
}

// The frame of the equivalence operations: ids into a log file, one or two statements built
// from the state views, the log file deleted.
int equivalence_frame(DB_INSTANCE* instance, const REGISTRATION* r, int state1, const char* lineage1, int state2,
                      const char* lineage2, const int32_t* row_ids, int count, int both, bool add) {
  if (!equivalences_on()) return 0;
  if (int status = check_names(r); status != 0) return status;
  LOGFILE log{};
  if (int status = S_create_row_id_logfile(instance, r, row_ids, count, &log); status != 0) return status;
  const Tables t(r);
  const std::string data = data_table_of(log);
  const std::string alias = format("V__%d", r->registration_id);
  auto run = [&](int viewed_state, const char* lineage, int other_state, const char* message) {
    std::string view;
    int status = state_view(instance, r, DB_STATE_QUERY_AS_OF_EXISTS, viewed_state, lineage, {"GVB_STATE_ID", t.K},
                            alias, nullptr, false, &view);
    if (status != 0) return status;
    std::string text =
        add ? format("INSERT INTO %s SELECT %s.%s,%s.%s,%d FROM   %s l,%s WHERE  %s.%s = l.gvb_row_id AND "
                     "l.logfile_data_id = %d",
                     t.E.c_str(), alias.c_str(), "GVB_STATE_ID", alias.c_str(), t.K.c_str(), other_state, data.c_str(),
                     view.c_str(), alias.c_str(), t.K.c_str(), log.logfile_data_id)
            : format("DELETE FROM %s WHERE  (%s,%s) IN (SELECT %s.%s,%s.%s FROM   %s l,%s WHERE  %s.%s = l.gvb_row_id "
                     "AND l.logfile_data_id = %d) AND %s = %d",
                     t.E.c_str(), "GVB_STATE_ID", "GVB_ROW_ID", alias.c_str(), "GVB_STATE_ID", alias.c_str(),
                     t.K.c_str(), data.c_str(), view.c_str(), alias.c_str(), t.K.c_str(), log.logfile_data_id,
                     "EQUIVALENCE_STATE_ID", other_state);
    return S_execute_and_commit_dml(text.c_str(), DB_MV_NO_COMMIT, message);
  };
  int status = run(state1, lineage1, state2,
                   add ? "Error when adding equivalency entries." : "Error when deleting equivalency entries.");
  if (status == 0 && both)
    status = run(state2, lineage2, state1,
                 add ? "Error when adding inverse equivalency entries." : "Error when deleting inverse equivalency entries.");
  if (status != 0) {
    roll_back(status);
    delete_log(instance, log.logfile_name);
    return status;
  }
  if (DB_log_delete(instance, log.logfile_name) != 0)
    GVS_print_debug(stderr, "Unable to delete working logfile %s.\n", log.logfile_name);
  return 0;
}

}  // namespace

extern "C" {

int S_create_row_id_logfile(DB_INSTANCE* instance, const REGISTRATION* r, const int32_t* row_ids, int count,
                            LOGFILE* logfile) {
  if (count < 0 || (count > 0 && !row_ids) || !logfile) return GVB_INVALID_PARAM_VALUE;
  if (int status = working_logfile(instance, r, logfile); status != 0) return status;
  int descriptor = 0;
  if (int status = DB_log_open(instance, logfile, 1, &descriptor); status != 0) return status;
  int status = DB_log_add_id_list(instance, descriptor, row_ids, count);
  int closed = DB_log_close(instance, descriptor);
  if (status == 0) status = closed;
  if (status != 0) delete_log(instance, logfile->logfile_name);
  return status;
}

int DB_registered_table_copy_changes(DB_INSTANCE*, const REGISTRATION* r, int target, const char* sources,
                                     const char* lineage) {
  if (int status = check_names(r); status != 0) return status;
  if (!given(sources) || !given(lineage)) return GVB_INVALID_PARAM_VALUE;
  const Tables t(r);
  std::vector<int> forms = {DB_VC_MERGE_ADDS, DB_VC_MERGE_DELETES};
  if (equivalences_on()) forms.insert(forms.end(), {DB_VC_MERGE_EQUIVALENCES, DB_VC_MERGE_INVERSE_EQUIVALENCES});
  // No commit of its own: a merge that stops half way must not leave copied adds without
  // their deletes; the caller commits the whole or rolls it back.
  for (int form : forms)
    if (int status = step(form, t, target, sources, lineage, DB_DDL_LEAVE_OPEN, "DB_registered_table_copy_changes",
                          "");
        status != 0)
      return status;
  return 0;
}

int DB_registered_table_make_state_base(DB_INSTANCE*, const REGISTRATION* r, int target, int, const char* lineage,
                                        const char* removed) {
  if (int status = check_names(r); status != 0) return status;
  if (!given(lineage) || !given(removed)) return GVB_INVALID_PARAM_VALUE;
  const Tables t(r);
  const char* L = lineage;
  const char* R = removed;
  const char* op = "DB_registered_table_make_state_base";
  const struct {
    int form;
    const char* list1;
    const char* line;
  } steps[] = {
      {DB_VC_BASE_RESTATE_EQUIVALENCES, L, "Error when re-stating equivalence rows.\n"},
      {DB_VC_BASE_REEQUIVALENCE, L, "Error when re-equivalencing equivalence rows.\n"},
      {DB_VC_REMOVE_EQUIVALENCES, R, "Error while deleting trimmed equivalence rows.\n"},
      {DB_VC_BASE_DELETE_REPLACED, L, "Error when deleting replaced rows from base table.\n"},
      {DB_VC_BASE_INSERT_ADDS, L, "Error when copying rows between states.\n"},
      {DB_VC_BASE_DELETE_ADDS, L, "Error when deleting unneeded rows from adds table.\n"},
      {DB_VC_BASE_DELETE_DELETES, L, "Error when deleting unneeded rows from deletes table.\n"},
      {DB_VC_BASE_RESTATE_DELETES, L, "Error when updating rows in deletes table.\n"}};
  for (const auto& s : steps) {
    const bool equivalence = s.form == DB_VC_BASE_RESTATE_EQUIVALENCES || s.form == DB_VC_BASE_REEQUIVALENCE ||
                             s.form == DB_VC_REMOVE_EQUIVALENCES;
    if (equivalence && !equivalences_on()) continue;
    if (int status = step(s.form, t, target, s.list1, R, DB_DDL_LEAVE_OPEN, op, s.line); status != 0)
      return roll_back(status);
  }
  return 0;
}

int DB_registered_table_trim_states(DB_INSTANCE*, const REGISTRATION* r, int target, int, const char* lineage,
                                    const char* removed) {
  if (int status = check_names(r); status != 0) return status;
  if (!given(lineage) || !given(removed)) return GVB_INVALID_PARAM_VALUE;
  const Tables t(r);
  const char* L = lineage;
  const char* R = removed;
  const char* op = "DB_registered_table_trim_state";
  const struct {
    int form;
    const char* list1;
    int kind;
    const char* line;
  } steps[] = {
      {DB_VC_TRIM_RESTATE_EQUIVALENCES, L, DB_DDL_LEAVE_OPEN, "Error when re-stating equivalence rows.\n"},
      {DB_VC_TRIM_REEQUIVALENCE, L, DB_DDL_LEAVE_OPEN, "Error when re-equivalencing equivalence rows.\n"},
      {DB_VC_REMOVE_EQUIVALENCES, R, DB_DDL_LEAVE_OPEN, "Error while deleting trimmed equivalence rows.\n"},
      {DB_VC_TRIM_KEEP_ADDS, L, DB_DDL_LEAVE_OPEN, "Error when updating kept rows in adds table.\n"},
      {DB_VC_REMOVE_ADDS, R, DB_DDL_LEAVE_OPEN, "Error when deleting unneeded rows from the adds table.\n"},
      {DB_VC_TRIM_KEEP_DELETED, L, DB_DDL_LEAVE_OPEN, "Error when updating kept rows in deletes table.\n"},
      {DB_VC_TRIM_KEEP_DELETES, L, DB_DDL_LEAVE_OPEN, "Error when updating kept rows in deletes table.\n"},
      {DB_VC_REMOVE_DELETES, R, DB_DDL_COMMIT, "Error when deleting unneeded rows from the deletes table.\n"}};
  for (const auto& s : steps) {
    const bool equivalence = s.form == DB_VC_TRIM_RESTATE_EQUIVALENCES || s.form == DB_VC_TRIM_REEQUIVALENCE ||
                             s.form == DB_VC_REMOVE_EQUIVALENCES;
    if (equivalence && !equivalences_on()) continue;
    if (int status = step(s.form, t, target, s.list1, nullptr, s.kind, op, s.line); status != 0)
      return roll_back(status);
  }
  return 0;
}

int DB_registered_table_copy_state_rows(DB_INSTANCE* instance, const REGISTRATION* r, int source,
                                        const char* source_lineage, int target, const char* target_lineage,
                                        const int32_t* row_ids, int count) {
  if (int status = check_names(r); status != 0) return status;
  if (!given(source_lineage) || !given(target_lineage)) return GVB_INVALID_PARAM_VALUE;
  const Tables t(r);
  LOGFILE listed{}, working{};
  int status = S_create_row_id_logfile(instance, r, row_ids, count, &listed);
  if (status != 0) return status;
  int descriptor = 0;
  if ((status = working_logfile(instance, r, &working)) != 0 ||
      (status = DB_log_open(instance, &working, 1, &descriptor)) != 0) {
    delete_log(instance, listed.logfile_name);
    return status;
  }
  // The working log file: the listed rows that the source sees.
  std::string view;
  status = state_view(instance, r, DB_STATE_QUERY_AS_OF_EXISTS, source, source_lineage, {"GVB_STATE_ID", t.K},
                      t.table, &listed, false, &view);
  if (status == 0) status = DB_log_add_query_ids(instance, descriptor, nullptr, view.c_str(), nullptr);
  int closed = DB_log_close(instance, descriptor);
  if (status == 0) status = closed;
  if (status == 0) status = DB_log_delete(instance, listed.logfile_name);
  if (status != 0) {
    delete_log(instance, listed.logfile_name);
    delete_log(instance, working.logfile_name);
    return status;
  }
  const std::string data = data_table_of(working);
  const int data_id = working.logfile_data_id;
  auto fail = [&](int failure, bool rollback) {
    if (rollback) roll_back(failure);
    delete_log(instance, working.logfile_name);
    return failure;
  };
  status = S_execute_and_commit_dml(
      format("DELETE FROM %s WHERE  %s = %d AND %s IN (SELECT l.gvb_row_id FROM   %s l WHERE  l.logfile_data_id = %d)",
             t.A.c_str(), "GVB_STATE_ID", target, t.K.c_str(), data.c_str(), data_id)
          .c_str(),
      DB_MV_NO_COMMIT, "Error when deleting new rows before copy between states.");
  if (status != 0) return fail(status, false);
  const bool equivalences = equivalences_on();
  if (equivalences &&
      (status = S_execute_and_commit_dml(
           format("DELETE FROM %s WHERE (%s = %d OR %s = %d) AND %s IN (SELECT gvb_row_id FROM   %s WHERE  "
                  "logfile_data_id = %d)",
                  t.E.c_str(), "GVB_STATE_ID", target, "EQUIVALENCE_STATE_ID", target, "GVB_ROW_ID", data.c_str(),
                  data_id)
               .c_str(),
           DB_MV_NO_COMMIT, "Error when deleting equivalence rows before copy between states.")) != 0)
    return fail(status, true);
  // The versions the target still sees of those rows are deleted in the target.
  std::string target_view;
  if ((status = state_view(instance, r, DB_STATE_QUERY_AS_OF_EXISTS, target, target_lineage, {"GVB_STATE_ID", t.K},
                           t.table, &working, false, &target_view)) != 0)
    return fail(status, true);
  const char* tb = t.table.c_str();
  status = S_execute_and_commit_dml(format("INSERT INTO %s SELECT %s.%s,%s.%s,%d FROM %s ", t.D.c_str(), tb,
                                           "GVB_STATE_ID", tb, t.K.c_str(), target, target_view.c_str())
                                        .c_str(),
                                    DB_MV_NO_COMMIT, "Error when adding delete entries for copy between states.");
  if (status != 0) return fail(status, true);
  // The source's versions are added in the target.
  std::vector<std::string> adds_columns;
  if ((status = columns_of(instance, t.A, &adds_columns)) != 0) return fail(status, true);
  std::vector<std::string> viewed = adds_columns;
  std::string insert_list, select_list;
  for (size_t i = 0; i < adds_columns.size(); ++i) {
    const bool state = strcasecmp(adds_columns[i].c_str(), "GVB_STATE_ID") == 0;
    if (state) viewed[i] = std::to_string(target);
    insert_list += (i ? "," : "") + adds_columns[i];
    select_list += (i ? "," : "") + viewed[i];
  }
  if (is_layer(r)) {
    insert_list += ",GV_ROW_ID";
    select_list += ",GV_ROW_ID";
  }
  std::string source_view;
  if ((status = state_view(instance, r, DB_STATE_QUERY_AS_OF_EXISTS, source, source_lineage, viewed, t.table,
                           &working, false, &source_view)) != 0)
    return fail(status, true);
  status = S_execute_and_commit_dml(format("INSERT INTO %s (%s)SELECT %s FROM   %s ", t.A.c_str(),
                                           insert_list.c_str(), select_list.c_str(), source_view.c_str())
                                        .c_str(),
                                    DB_MV_NO_COMMIT, "Error when copying rows between states.");
  if (status != 0) return fail(status, true);
  if (equivalences) {
    std::string texts[4] = {
        format("INSERT INTO %s SELECT /*+  */ %d,e.%s,e.%s FROM   %s e,%s WHERE  e.%s = %s.%s AND e.%s = %s.%s",
               t.E.c_str(), target, "GVB_ROW_ID", "EQUIVALENCE_STATE_ID", t.E.c_str(), view.c_str(), "GVB_STATE_ID",
               tb, "GVB_STATE_ID", "GVB_ROW_ID", tb, t.K.c_str()),
        format("INSERT INTO %s SELECT DISTINCT e.%s,e.%s,%d FROM   %s e, %s l WHERE  e.%s = l.gvb_row_id AND "
               "l.logfile_data_id = %d AND e.%s NOT IN (%d,%d) AND e.%s IN (%s) AND  NOT EXISTS (   SELECT %s,%s   "
               "FROM   %s d   WHERE  %s IN (%s) AND          e.%s = d.%s AND          e.%s <= d.%s )",
               t.E.c_str(), "GVB_STATE_ID", "GVB_ROW_ID", target, t.E.c_str(), data.c_str(), "GVB_ROW_ID", data_id,
               "GVB_STATE_ID", source, target, "EQUIVALENCE_STATE_ID", source_lineage, "GVB_DELETES_ROW_ID",
               "GVB_STATE_ID", t.D.c_str(), "DELETED_AT", source_lineage, "GVB_ROW_ID", "GVB_DELETES_ROW_ID",
               "EQUIVALENCE_STATE_ID", "GVB_STATE_ID"),
        format("INSERT INTO %s SELECT %s.%s,%s.%s,%d FROM  %s ", t.E.c_str(), tb, "GVB_STATE_ID", tb, t.K.c_str(),
               target, view.c_str()),
        format("INSERT INTO %s SELECT %s.%s,%s.%s,%d FROM   %s ", t.E.c_str(), tb, "GVB_STATE_ID", tb, t.K.c_str(),
               source, target_view.c_str())};
    const char* messages[4] = {"Error when copying from->to equivalence entries.",
                               "Error when copying to->from equivalence entries.",
                               "Error when adding from->to equivalence for copy between states.",
                               "Error when adding to->from equivalence entries for copy between states."};
    for (int i = 0; i < 4; ++i)
      if ((status = S_execute_and_commit_dml(texts[i].c_str(), DB_MV_NO_COMMIT, messages[i])) != 0)
        return fail(status, true);
  }
  if (DB_log_delete(instance, working.logfile_name) != 0)
    GVS_print_debug(stderr, "Unable to delete working logfile %s.\n", working.logfile_name);
  return 0;
}

int DB_registered_table_restore_rows(DB_INSTANCE* instance, const REGISTRATION* r, int state, const int32_t* row_ids,
                                     int count) {
  if (int status = check_names(r); status != 0) return status;
  const Tables t(r);
  LOGFILE log{};
  int status = S_create_row_id_logfile(instance, r, row_ids, count, &log);
  if (status != 0) return status;
  const std::string data = data_table_of(log);
  const int data_id = log.logfile_data_id;
  const char* pattern =
      "DELETE FROM %s WHERE  %s = %d AND %s IN (SELECT gvb_row_id FROM   %s WHERE  logfile_data_id = %d)";
  struct Statement {
    std::string text;
    const char* message;
  };
  std::vector<Statement> statements;
  if (equivalences_on()) {
    statements.push_back({format("DELETE FROM %s WHERE  %s = %d AND %s IN (SELECT l.gvb_row_id FROM   %s l,%s a "
                                 "WHERE  l.gvb_row_id = a.%s AND l.logfile_data_id = %d AND a.%s = %d)",
                                 t.E.c_str(), "EQUIVALENCE_STATE_ID", state, "GVB_ROW_ID", data.c_str(), t.A.c_str(),
                                 t.K.c_str(), data_id, "GVB_STATE_ID", state),
                          "Error when removing reverse rows from the equivalence table."});
    statements.push_back({format(pattern, t.E.c_str(), "GVB_STATE_ID", state, "GVB_ROW_ID", data.c_str(), data_id),
                          "Error when removing forward rows from the equivalence table."});
  }
  statements.push_back({format(pattern, t.A.c_str(), "GVB_STATE_ID", state, t.K.c_str(), data.c_str(), data_id),
                        "Error when removing rows from the adds table"});
  statements.push_back({format(pattern, t.D.c_str(), "DELETED_AT", state, "GVB_DELETES_ROW_ID", data.c_str(), data_id),
                        "Error when removing rows from the deletes table"});
  for (size_t i = 0; i < statements.size(); ++i) {
    status = S_execute_and_commit_dml(statements[i].text.c_str(), DB_MV_NO_COMMIT, statements[i].message);
    if (status != 0) {
      if (i > 0) roll_back(status);
      delete_log(instance, log.logfile_name);
      return status;
    }
  }
  if (DB_log_delete(instance, log.logfile_name) != 0)
    GVS_print_debug(stderr, "Unable to delete working logfile %s.\n", log.logfile_name);
  return 0;
}

int DB_registered_table_equivalence_rows(DB_INSTANCE* instance, const REGISTRATION* r, int state1,
                                         const char* lineage1, int state2, const char* lineage2,
                                         const int32_t* row_ids, int count, int both) {
  return equivalence_frame(instance, r, state1, lineage1, state2, lineage2, row_ids, count, both, true);
}

int DB_registered_table_unequivalence_rows(DB_INSTANCE* instance, const REGISTRATION* r, int state1,
                                           const char* lineage1, int state2, const char* lineage2,
                                           const int32_t* row_ids, int count, int both) {
  return equivalence_frame(instance, r, state1, lineage1, state2, lineage2, row_ids, count, both, false);
}

}  // extern "C"
