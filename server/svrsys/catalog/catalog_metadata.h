// Metadata rows of catalogue objects: reads by id, the list (one open per instance), and the
// changes through the metadata procedures. Object names, owners and table names are bound as
// parameters; a caller's where clause is SQL by design (it runs with the caller's rights).
#ifndef GVB_CATALOG_METADATA_H
#define GVB_CATALOG_METADATA_H

#include "svrsys/db_records.h"

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#endif

/* 0 with the record; -51 (also for a missing row, with "S_metadata_get_info Execute/Fetch
   error (110)" while GVBVERBOSE is set). */
int DB_metadata_get_info_by_id(DB_INSTANCE* instance, int record_id, METADATA* record);
/* The list: by the where clause when it is not empty, else by the object name when it is not
   empty, else every row; ordered by record id. 0 with the first row, -4 for none. */
int DB_metadata_first(DB_INSTANCE* instance, METADATA* record, const char* where, const char* object_name);
int DB_metadata_next(DB_INSTANCE* instance, METADATA* record, const char* ignored, const char* ignored_too);

/* Inserts the records in order, stopping at the first that the procedure refuses. */
int DB_sp_metadata_def_insert(DB_INSTANCE* instance, METADATA** records, int count);
int DB_sp_metadata_def_update(DB_INSTANCE* instance, const METADATA* record);
/* Ten ids per call (unused places -1), at least one call; one commit at the end. */
int DB_sp_metadata_def_delete(DB_INSTANCE* instance, int count, const int* record_ids);
/* The registered table's metadata rows (object type 1) that match the clause. */
int DB_sp_metadata_def_delete_by_where(DB_INSTANCE* instance, const REGISTRATION* registration, const char* where);

/* Deletes every row whose record id the query selects (its one column); -1 when the query
   cannot be executed or fetched. */
int metadata_delete_by_query(DB_INSTANCE* instance, const char* query);

#ifdef __cplusplus
}
/* The same with the query's parameter markers taking the texts in order. */
int metadata_delete_by_query_bound(DB_INSTANCE* instance, const std::string& query,
                                   const std::vector<std::string>& texts);
#endif

#endif
