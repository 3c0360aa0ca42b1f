// Lineage and state-list texts.
#include "svrsys/layer/layer_lineage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "svrsys/db_context.h"
#include "svrsys/db_core.h"
#include "svrsys/db_hooks.h"
#include "svrsys/layer/layer_sql_text.h"
#include "system/gvb_query_records.h"
#include "system/gvb_status.h"

namespace {

// Writes what stands inside an IN list of state ids, either explicit ids from the caller's
// callback or a sub-select. The three lineage functions compare a length with their own cached
// threshold and pass the pieces of the sub-select to build. The state list instead puts its ids in
// a log file held by the instance, one at a time, so such a text is usable only until the next
// long list or DB_state_list_string_free deletes that log.
constexpr int kThresholdMaximum = 999;

// GVBTHRESHOLD: missing, not a decimal integer or negative gives 0; above 999 gives 999.
int threshold_from_environment() {
  // The scan stops at the first character that is not a digit, so "12x" counts as 12.
  const char* value = std::getenv("GVBTHRESHOLD");
  int threshold = 0;
  if (!value || std::sscanf(value, "%d", &threshold) != 1 || threshold < 0) return 0;
  return threshold > kThresholdMaximum ? kThresholdMaximum : threshold;
}

// Each function keeps its own copy, read on its first call.
struct Threshold {
  int value = -1;
  int get() {
    // -1 marks a value not read yet. The environment gives 0 to 999, so one read settles it and a
    // later change of the variable goes unnoticed.
    if (value < 0) value = threshold_from_environment();
    return value;
  }
};
Threshold g_lineage_threshold, g_sublineage_threshold, g_partial_threshold, g_list_threshold;

// The ancestors as the catalogue stores them (the byte count first).
std::vector<int32_t> lineage_of(const STATE* state) {
  return GVS_lineage_id_vector(state->lineage, state->lineage_length);
}

// Builds a text of groups of pieces (a group ends with the pretty newline); hands it over.
int build(const std::vector<std::vector<std::string>>& groups, char** text) {
  // On success the heap text passes to the caller; after a failed append the partial text is freed
  // and *text is null.
  DB_SQL_TEXT buffer;
  db_sql_text_init_growable(&buffer);
  for (const auto& group : groups) {
    int status = 0;
    for (const std::string& piece : group)
      if (status == 0) status = db_sql_text_append(&buffer, piece.c_str());
    if (status == 0) status = db_sql_text_newline(&buffer);
    if (status != 0) {
      std::free(buffer.text);
      *text = nullptr;
      return status;
    }
  }
  *text = buffer.text;
  return 0;
}

}  // namespace

extern "C" {

int DB_state_lineage_string(DB_INSTANCE*, const STATE* state, DB_LINEAGE_LIST_FN list, void*, char** text,
                            int parameter_form) {
  *text = nullptr;
  // With GVBTHRESHOLD unset the threshold is 0, so a lineage_length above 0 gets the sub-select.
  // parameter_form acts on the sub-select alone.
  if (state->lineage_length <= g_lineage_threshold.get()) return list(state, 0, 1, text);
  return build({{"SELECT l.lineage_id "},
                {"FROM GVB.state_lineages l "},
                {parameter_form ? "WHERE l.state_id = ?" : "WHERE l.state_id = " + std::to_string(state->state_id)}},
               text);
}

int DB_state_sublineage_string(DB_INSTANCE*, const STATE* state, const STATE* other, DB_SUBLINEAGE_LIST_FN list,
                               void*, void*, char** text) {
  *text = nullptr;
  const std::vector<int32_t> mine = lineage_of(state), theirs = lineage_of(other);
  // The other's own id counts as one more entry of its lineage, so a state that is the other
  // itself or one of its ancestors is shared; -1 past the end makes a longer lineage differ there.
  auto other_entry = [&](size_t i) -> int32_t {
    if (i < theirs.size()) return theirs[i];
    if (i == theirs.size()) return other->state_id;
    return -1;
  };
  // Ancestors 0,1,2,5 of state 7 against 0,1,3 of state 4 part at index 2: last_common is 1 and
  // count is 2, so with the state itself three ids (2, 5, 7) are held against the threshold.
  int32_t last_common = -1, count = 0;
  bool diverged = false;
  for (size_t i = 0; i < mine.size(); ++i) {
    if (mine[i] != other_entry(i)) {
      diverged = true;
      count = static_cast<int32_t>(mine.size() - i);
      break;
    }
    last_common = mine[i];
  }
  if (!diverged && state->state_id != other_entry(mine.size())) diverged = true;
  if (!diverged) return 0;
  if (count + 1 <= g_sublineage_threshold.get()) return list(state, other, text);
  // The cut is by value, not by position, so it matches the explicit list only while ids rise
  // along a lineage.
  return build({{"SELECT  l.lineage_id "},
                {"FROM GVB.state_lineages l "},
                {"WHERE l.state_id = ", std::to_string(state->state_id), " AND "},
                {"l.lineage_id > ", std::to_string(last_common)}},
               text);
}

int DB_state_partial_lineage_string(DB_INSTANCE*, const STATE* state, int32_t first_id, DB_LINEAGE_LIST_FN list,
                                    char** text) {
  *text = nullptr;
  const std::vector<int32_t> ids = lineage_of(state);
  size_t first = 0;
  while (first < ids.size() && ids[first] != first_id) ++first;
  if (first == ids.size()) return DB_STATES_ON_DIFFERENT_BRANCHES;
  if (static_cast<int32_t>(ids.size() - first) <= g_partial_threshold.get()) return list(state, first_id, 1, text);
  return build({{"SELECT l.lineage_id "},
                {"FROM GVB.state_lineages l "},
                {"WHERE l.state_id = ", std::to_string(state->state_id), " AND "},
                {"l.lineage_id >= ", std::to_string(first_id)}},
               text);
}

int DB_state_list_string(DB_INSTANCE* instance, const int32_t* ids, int32_t count, DB_STATE_LIST_FN list,
                         char** text) {
  *text = nullptr;
  // The threshold can raise the limit of 150 but not lower it: at 0 or 100 a list of 150 ids goes
  // to the log, at 500 a list of 499 is still explicit.
  if (count < g_list_threshold.get() || count < DB_STATE_LIST_LOG_MINIMUM) return list(ids, count, text);
  if (!instance) instance = db_current_instance();
  if (!instance) return GVB_INVALID_POINTER;
  LOGFILE& log = instance->state_list_log;
  // The log file joins the caller's unit of work: making and filling it commits nothing.
  const DbCommitsHeld held;
  // A new long list ends the life of the one before. If the delete fails the flag stays set, so a
  // later call tries again.
  if (instance->state_list_log_in_use) {
    int status = db_hook_log_delete(instance, log.logfile_name);
    if (status != 0) return status;
    instance->state_list_log_in_use = 0;
  }
  log = LOGFILE{};
  int status = db_hook_log_make_name(instance, log.logfile_name);
  if (status != 0) return status;
  log.flags = 2;  // temporary
  log.logfile_id = -1;
  log.logfile_registration_id = -1;
  log.target_registration_id = -1;
  log.registration.registration_id = -1;
  std::snprintf(log.registration.rowid_column, sizeof log.registration.rowid_column, "GVB_STATE_ID");
  std::snprintf(log.target_column, sizeof log.target_column, "GVB_STATE_ID");
  int descriptor = 0;
  status = db_hook_log_open(instance, &log, 1, &descriptor);
  if (status != 0) return status;
  status = db_hook_log_add_id_list(instance, descriptor, ids, count);
  // The log is closed even when adding the ids failed, and the first failure is the one answered.
  int closed = db_hook_log_close(instance, descriptor);
  if (status == 0) status = closed;
  if (status != 0) {
    db_hook_log_delete(instance, log.logfile_name);
    return status;
  }
  // Set before the text is built, so that if build fails the log is still known and a later call
  // deletes it.
  instance->state_list_log_in_use = 1;
  char user[64] = {0};
  db_get_current_user(user);
  std::string owner = user, data_id = std::to_string(log.logfile_data_id);
  return build({{"SELECT DISTINCT gvb_row_id "},
                {"FROM ", owner, ".GVB_LOGFILE_DATA "},
                {"WHERE ", owner, ".GVB_LOGFILE_DATA.logfile_data_id = ", data_id}},
               text);
}

int DB_state_list_string_free(DB_INSTANCE* instance, char* text) {
  std::free(text);
  if (!instance) instance = db_current_instance();
  // The log belongs to the instance, not to the text: freeing even a short list's text deletes it,
  // so a long list's statement must be done by then.
  if (!instance || !instance->state_list_log_in_use) return 0;
  int status = db_hook_log_delete(instance, instance->state_list_log.logfile_name);
  if (status != 0) return status;
  instance->state_list_log_in_use = 0;
  return 0;
}

}  // extern "C"
