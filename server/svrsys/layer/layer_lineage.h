// Lineage and state-list texts for the IN lists of versioned SQL: a state's lineage, the part
// of it another state does not share, the part from a given state on, and any list of state
// ids. Each is an explicit id list written by the caller's callback, or a sub-select: on the
// state-lineages table for lineages (GVBTHRESHOLD bounds the explicit lists, 0 to 999, read once
// per function), on a temporary log file for lists of 150 ids or more.
#ifndef GVB_LAYER_LINEAGE_H
#define GVB_LAYER_LINEAGE_H

#include <stdint.h>

#include "svrsys/db_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_STATES_ON_DIFFERENT_BRANCHES (-190)
#define DB_STATE_LIST_LOG_MINIMUM 150

/* Callbacks of the caller; each stores a heap text the caller of these functions frees. */
/* The lineage from the first entry equal to first_id to the end, then the state's own id when
   include_self is set. */
typedef int (*DB_LINEAGE_LIST_FN)(const STATE* state, int32_t first_id, int include_self, char** text);
/* The lineage after the point where it leaves the other's, then the state's own id; null when
   the state lies on the other's lineage. */
typedef int (*DB_SUBLINEAGE_LIST_FN)(const STATE* state, const STATE* other, char** text);
/* The ids in the order given. */
typedef int (*DB_STATE_LIST_FN)(const int32_t* ids, int32_t count, char** text);

/* A state's lineage, the state included; parameter_form writes "= ?" for the state id. */
int DB_state_lineage_string(DB_INSTANCE* instance, const STATE* state, DB_LINEAGE_LIST_FN list, void* reserved,
                            char** text, int parameter_form);
/* The state's lineage (the state included) that the other's does not share; null when none. */
int DB_state_sublineage_string(DB_INSTANCE* instance, const STATE* state, const STATE* other,
                               DB_SUBLINEAGE_LIST_FN list, void* reserved1, void* reserved2, char** text);
/* The lineage from first_id on (the state included); -190 when first_id is not on it. */
int DB_state_partial_lineage_string(DB_INSTANCE* instance, const STATE* state, int32_t first_id,
                                    DB_LINEAGE_LIST_FN list, char** text);
/* A text that stands for the ids inside an IN list; long lists go through the instance's
   temporary state-list log file (one at a time). */
int DB_state_list_string(DB_INSTANCE* instance, const int32_t* ids, int32_t count, DB_STATE_LIST_FN list,
                         char** text);
/* Frees the text and deletes the temporary log file. */
int DB_state_list_string_free(DB_INSTANCE* instance, char* text);

#ifdef __cplusplus
}
#endif

#endif
