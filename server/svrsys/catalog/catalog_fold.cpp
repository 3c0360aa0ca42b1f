// Folding versioned edits between states: see catalog_fold.h. Every change of a user's adds,
// deletes, equivalence or business table is one of the database routine's fixed statements
// (db_execute_versioned_change), named by its form with the registration, the states and the
// row ids: A adds table, D deletes table, E equivalence table, B business table; L, R and S are
// the callers' lineage and state-list texts.
#include "svrsys/catalog/catalog_fold.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "svrsys/catalog/catalog_call.h"
#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/catalog/catalog_multiversion.h"
#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_names.h"
#include "system/gvb_status.h"
#include "system/gvs_debug.h"

namespace {

// Only the presence of the variable counts, so an empty value also turns the equivalence
// statements on. It is read anew at each call.
bool equivalences_on() { return std::getenv("GVBEQUIVS") != nullptr; }

int check_names(const REGISTRATION* r) { return r ? db_check_registration_names(r, true) : GVB_INVALID_PARAM_VALUE; }
bool given(const char* text) { return text && *text; }

// Rolls the connection back keeping the failure's extended error; answers the failure.
int roll_back(int failure) {
  DB_XERR saved = *db_instance_xerr();
  // This ends the whole open transaction, so uncommitted changes the caller made before the
  // operation are undone together with its steps.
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

// One fixed change of the registration's tables (db_execute_versioned_change), the database's
// error kept in the instance's record: a failure prints the operation's and the step's lines and
// is mapped.
int step(const DB_VERSIONED_CHANGE& change, int kind, const char* operation, const char* line) {
  const int status = db_execute_versioned_change(&change, 1, kind);
  // A statement that found no rows is a success: a state may have adds but no deletes, and the
  // following steps must still run.
  if (status == 0 || status == DB_NO_DATA) return 0;
  GVS_print_debug(stderr, "%s (%s,%d) Execute Immediate error (%d).\n", operation,
                  catalog_business_table(change.registration).c_str(), change.target, status);
  GVS_print_debug(stderr, "%s", line);
  return catalog_change_failure(status);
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

// The frame of the equivalence operations: the entries of the listed rows' versions that the
// first state sees, for the second state, and with both the inverse ones.
int equivalence_frame(const REGISTRATION* r, int state1, const char* lineage1, int state2, const char* lineage2,
                      const int32_t* row_ids, int count, int both, bool add) {
  // This comes before the argument checks, so with equivalences off even a null registration or a
  // negative count is answered with 0.
  if (!equivalences_on()) return 0;
  if (int status = check_names(r); status != 0) return status;
  if (count < 0 || (count > 0 && !row_ids)) return GVB_INVALID_PARAM_VALUE;
  const char* op = add ? "DB_registered_table_equivalence_rows" : "DB_registered_table_unequivalence_rows";
  const int form = add ? DB_VC_EQUIVALENCE_ADD : DB_VC_EQUIVALENCE_REMOVE;
  // The braces fill the change by position: form, registration, target state, first and second
  // state-list text, other state, row ids and their count. The operations below use the same
  // layout.
  int status = step({form, r, state1, lineage1, nullptr, state2, row_ids, count}, DB_DDL_LEAVE_OPEN, op,
                    add ? "Error when adding equivalency entries.\n" : "Error when deleting equivalency entries.\n");
  // The inverse run swaps the two states and takes the second lineage. For states 5 and 8 the
  // first statement gets 5 with lineage1 and 8 as the other state, this one 8 with lineage2 and 5.
  // Without both, lineage2 is not read.
  if (status == 0 && both)
    status = step({form, r, state2, lineage2, nullptr, state1, row_ids, count}, DB_DDL_LEAVE_OPEN, op,
                  add ? "Error when adding inverse equivalency entries.\n"
                      : "Error when deleting inverse equivalency entries.\n");
  return status == 0 ? 0 : roll_back(status);
}

}  // namespace

extern "C" {

// Builds the record, opens the file, writes the ids and closes it. On success the caller finds the
// generated name in logfile. A count of zero is accepted, with or without an array.
int S_create_row_id_logfile(DB_INSTANCE* instance, const REGISTRATION* r, const int32_t* row_ids, int count,
                            LOGFILE* logfile) {
  if (count < 0 || (count > 0 && !row_ids) || !logfile) return GVB_INVALID_PARAM_VALUE;
  if (int status = working_logfile(instance, r, logfile); status != 0) return status;
  int descriptor = 0;
  if (int status = DB_log_open(instance, logfile, 1, &descriptor); status != 0) return status;
  int status = DB_log_add_id_list(instance, descriptor, row_ids, count);
  // The descriptor is closed whether or not the ids were written. A write error takes priority
  // over a close error, but a close error alone also makes the call fail and the log go.
  int closed = DB_log_close(instance, descriptor);
  if (status == 0) status = closed;
  if (status != 0) delete_log(instance, logfile->logfile_name);
  return status;
}

// Runs two statements, or four with equivalences on, and stops at the first failure. The rollback
// is left to the caller, while the other table operations here do it themselves once a statement
// has changed something.
int DB_registered_table_copy_changes(DB_INSTANCE*, const REGISTRATION* r, int target, const char* sources,
                                     const char* lineage) {
  if (int status = check_names(r); status != 0) return status;
  if (!given(sources) || !given(lineage)) return GVB_INVALID_PARAM_VALUE;
  std::vector<int> forms = {DB_VC_MERGE_ADDS, DB_VC_MERGE_DELETES};
  if (equivalences_on()) forms.insert(forms.end(), {DB_VC_MERGE_EQUIVALENCES, DB_VC_MERGE_INVERSE_EQUIVALENCES});
  // No commit of its own: a merge that stops half way must not leave copied adds without
  // their deletes; the caller commits the whole or rolls it back.
  for (int form : forms)
    if (int status = step({form, r, target, sources, lineage, 0, nullptr, 0}, DB_DDL_LEAVE_OPEN, "DB_registered_table_copy_changes",
                          "");
        status != 0)
      return status;
  return 0;
}

// Runs a fixed table of statements in order. On success the transaction is still open and the
// caller must commit it; on a failed statement, even the first, it has already been rolled back.
int DB_registered_table_make_state_base(DB_INSTANCE*, const REGISTRATION* r, int target, int, const char* lineage,
                                        const char* removed) {
  if (int status = check_names(r); status != 0) return status;
  if (!given(lineage) || !given(removed)) return GVB_INVALID_PARAM_VALUE;
  const char* L = lineage;
  const char* R = removed;
  const char* op = "DB_registered_table_make_state_base";
  // The order protects the rows. Replaced rows leave the base table before the new versions enter
  // it, otherwise that delete could meet rows just inserted. The adds are deleted only after they
  // have been copied, otherwise the edits would be lost.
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
    // With equivalences off, three of the eight rows are passed over and five statements run. A
    // new equivalence form has to be named here too, or it would run without GVBEQUIVS.
    const bool equivalence = s.form == DB_VC_BASE_RESTATE_EQUIVALENCES || s.form == DB_VC_BASE_REEQUIVALENCE ||
                             s.form == DB_VC_REMOVE_EQUIVALENCES;
    if (equivalence && !equivalences_on()) continue;
    if (int status = step({s.form, r, target, s.list1, R, 0, nullptr, 0}, DB_DDL_LEAVE_OPEN, op, s.line); status != 0)
      return roll_back(status);
  }
  return 0;
}

// Unlike the fold into the base table, this operation ends its own transaction. After success the
// caller can no longer roll back, and changes it had pending are committed too.
int DB_registered_table_trim_states(DB_INSTANCE*, const REGISTRATION* r, int target, int, const char* lineage,
                                    const char* removed) {
  if (int status = check_names(r); status != 0) return status;
  if (!given(lineage) || !given(removed)) return GVB_INVALID_PARAM_VALUE;
  const char* L = lineage;
  const char* R = removed;
  const char* op = "DB_registered_table_trim_state";
  // Rows to keep are restated before the removed states' rows are deleted, in the adds and again
  // in the deletes; the other way round the kept edits would go with the rest. Only the last row
  // carries DB_DDL_COMMIT, and it is not an equivalence form, so it runs whether GVBEQUIVS is set
  // or not. A statement added after it would fall outside the transaction.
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
    if (int status = step({s.form, r, target, s.list1, nullptr, 0, nullptr, 0}, s.kind, op, s.line); status != 0) return roll_back(status);
  }
  return 0;
}

int DB_registered_table_copy_state_rows(DB_INSTANCE*, const REGISTRATION* r, int source, const char* source_lineage,
                                        int target, const char* target_lineage, const int32_t* row_ids, int count) {
  if (int status = check_names(r); status != 0) return status;
  if (!given(source_lineage) || !given(target_lineage)) return GVB_INVALID_PARAM_VALUE;
  if (count < 0 || (count > 0 && !row_ids)) return GVB_INVALID_PARAM_VALUE;
  // The target's own versions of the listed rows that the source sees go, the versions the
  // target still sees of them are deleted there, and the source's versions are added there.
  const bool equivalences = equivalences_on();
  // The target's own adds are dropped first, so the delete entries made next concern versions it
  // still sees through its lineage. The source's versions come after both, so that neither step
  // touches them. Five of the eight rows are equivalence steps; with GVBEQUIVS off the other three
  // run.
  const struct {
    int form;
    int other;
    bool equivalence;
    const char* line;
  } steps[] = {
      {DB_VC_COPY_DROP_TARGET_ADDS, source, false, "Error when deleting new rows before copy between states.\n"},
      {DB_VC_COPY_DROP_TARGET_EQUIVALENCES, source, true,
       "Error when deleting equivalence rows before copy between states.\n"},
      {DB_VC_COPY_DELETE_TARGET_VERSIONS, source, false, "Error when adding delete entries for copy between states.\n"},
      {DB_VC_COPY_ADD_SOURCE_VERSIONS, source, false, "Error when copying rows between states.\n"},
      {DB_VC_COPY_SOURCE_EQUIVALENCES, source, true, "Error when copying from->to equivalence entries.\n"},
      {DB_VC_COPY_EQUIVALENCES_OF_OTHERS, source, true, "Error when copying to->from equivalence entries.\n"},
      {DB_VC_EQUIVALENCE_ADD, target, true, "Error when adding from->to equivalence for copy between states.\n"},
      {DB_VC_COPY_TARGET_EQUIVALENCES, source, true,
       "Error when adding to->from equivalence entries for copy between states.\n"}};
  bool first = true;
  for (const auto& s : steps) {
    if (s.equivalence && !equivalences) continue;
    const int status = step({s.form, r, target, source_lineage, target_lineage, s.other, row_ids, count},
                            DB_DDL_LEAVE_OPEN, "DB_registered_table_copy_state_rows", s.line);
    // The first statement's failure changed nothing; a later one's rolls the others back.
    if (status != 0) return first ? status : roll_back(status);
    // Cleared only once a statement has succeeded; rows skipped above do not count.
    first = false;
  }
  return 0;
}

int DB_registered_table_restore_rows(DB_INSTANCE*, const REGISTRATION* r, int state, const int32_t* row_ids,
                                     int count) {
  if (int status = check_names(r); status != 0) return status;
  if (count < 0 || (count > 0 && !row_ids)) return GVB_INVALID_PARAM_VALUE;
  // The vector holds four steps with GVBEQUIVS and two without. Unwanted steps are left out rather
  // than skipped, so index 0 always means that no statement has run yet.
  std::vector<std::pair<int, const char*>> steps;
  if (equivalences_on())
    steps = {{DB_VC_RESTORE_REVERSE_EQUIVALENCES, "Error when removing reverse rows from the equivalence table.\n"},
             {DB_VC_RESTORE_FORWARD_EQUIVALENCES, "Error when removing forward rows from the equivalence table.\n"}};
  steps.insert(steps.end(), {{DB_VC_RESTORE_ADDS, "Error when removing rows from the adds table\n"},
                             {DB_VC_RESTORE_DELETES, "Error when removing rows from the deletes table\n"}});
  for (size_t i = 0; i < steps.size(); ++i) {
    const int status = step({steps[i].first, r, state, nullptr, nullptr, 0, row_ids, count}, DB_DDL_LEAVE_OPEN,
                            "DB_registered_table_restore_rows", steps[i].second);
    // If step 0 fails, nothing of this operation needs undoing and the caller's own pending
    // changes are spared; from step 1 on the whole transaction is rolled back.
    if (status != 0) return i > 0 ? roll_back(status) : status;
  }
  return 0;
}

int DB_registered_table_equivalence_rows(DB_INSTANCE*, const REGISTRATION* r, int state1, const char* lineage1,
                                         int state2, const char* lineage2, const int32_t* row_ids, int count,
                                         int both) {
  return equivalence_frame(r, state1, lineage1, state2, lineage2, row_ids, count, both, true);
}

int DB_registered_table_unequivalence_rows(DB_INSTANCE*, const REGISTRATION* r, int state1, const char* lineage1,
                                           int state2, const char* lineage2, const int32_t* row_ids, int count,
                                           int both) {
  // The final false selects the remove form and its messages; checks, inverse run and rollback are
  // those of the adding call.
  return equivalence_frame(r, state1, lineage1, state2, lineage2, row_ids, count, both, false);
}

}  // extern "C"
