// SQL that registration and set-up run when they create or change database objects: the
// multiversion view of a registered table (the table as of the session's current state), the
// view's INSTEAD OF triggers (writes through it become versioned writes), the renumbering of a table's row ids through a positioned
// update, and one GRANT or REVOKE on a table. The creation of one stored procedure is the
// frame's db_create_stored_procedure (svrsys/db_procs.h).
#ifndef GVB_LAYER_MV_VIEW_H
#define GVB_LAYER_MV_VIEW_H

#include <stdint.h>

#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Trigger kinds of the multiversion view. */
#define DB_MV_TRIGGER_INSERT 0
#define DB_MV_TRIGGER_DELETE 1
#define DB_MV_TRIGGER_UPDATE 2

/* The CREATE VIEW text of the registration's multiversion view over the given business
   columns. buffer_size <= 0: a malloc'd text stored in *text for the caller to free; else the
   caller's buffer *text of that size. 0, -250 (buffer too small), -12, or -322 when the view,
   row-id or a column name is no identifier; on failure *text is not set. */
int db_sql_mv_view_text(const REGISTRATION* registration, char** column_names, int32_t column_count,
                        int32_t buffer_size, char** text);
/* The CREATE TRIGGER text (MODE DB2SQL) of the view's INSTEAD OF trigger of the kind, named
   view + "_MVI", "_MVD" or "_MVU"; column_names are the view's columns (the adds table's:
   the business columns with the row-id column, and GVB_STATE_ID). Writes through the view
   are versioned writes in the session's current state (GVB.version_util.current_state()),
   which must be open, the caller's own (the session's user, or the owner inside the administrator's
   maintenance switched to it: gvbcli.calling_role()), and not the base state (SQLSTATE 55000
   otherwise), as the stream's
   versioned writes make them: an insert adds a version of the state to the adds table (its
   row id given and not yet in the state's rows: 23502, 23505); a delete removes a version of
   the state from the adds table, and records any other version in the deletes table
   (row id, its state, deleted at the current state); an update changes a version of the state
   in place, and for any other version adds the new version and records the old one (the row
   id never changes: 42808). Buffers as db_sql_mv_view_text. 0, -250, -12, -322 for a name
   that is no identifier, -66 for another kind or columns without the row id or state. */
/* The name of the view trigger of the kind (DB_MV_TRIGGER_*) into name (size bytes):
   0, -66 for another kind, -250 when it does not fit. */
int db_sql_mv_view_trigger_name(const REGISTRATION* registration, int32_t trigger_kind, char* name, int32_t size);
int db_sql_mv_view_columns(const REGISTRATION* registration, const LAYER* layer, char** column_names,
                           int32_t column_count, int32_t trigger_kind, int32_t buffer_size, char** text);
/* Numbers the rows of the registration's table from its minimum id in the order the DBMS
   returns them (the registered row-id column with the flag, else GV_ROW_ID); *name receives a
   malloc'd 258-byte name "owner.ru_<id>_<seconds>" for the caller to free. Nothing is
   committed. 0, -37, -38, -51 (or -322 for a name that is no identifier). */
int db_table_renumber_row_ids(const REGISTRATION* registration, void* reserved1, void* reserved2,
                              int32_t use_registered_column, char** name);
/* GRANT privileges ON table TO [USER ]grantee [WITH GRANT OPTION], or REVOKE ... FROM;
   committed at once. The one-statement execution's result, or -322 for a table or grantee
   that is no identifier, -66 for privileges other than SELECT, INSERT, UPDATE, DELETE, ALL. */
int db_table_grant_revoke(void* reserved1, void* reserved2, const char* privileges, const char* table_name,
                          const char* grantee, int32_t grant, int32_t with_grant_option);

#ifdef __cplusplus
}
#endif

#endif
