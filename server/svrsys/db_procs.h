// The catalogue stored procedures: their signatures (the contract between the server library,
// the data-access calls and the procedure library), their creation group by group with the
// bind of their package, and the creation helper of the data access.
#ifndef GVB_DB_PROCS_H
#define GVB_DB_PROCS_H

#ifdef __cplusplus
extern "C" {
#endif

#define DB_PROCEDURE_COUNT 45
#define DB_PROCEDURE_LIST_ROOM 80
#define DB_PROCEDURE_BIND_FILE "gvbsrvsp.bnd"

struct DB_INSTANCE;

/* Groups, in creation order. */
typedef enum DB_PROCEDURE_GROUP {
  DB_PROC_RELEASE,
  DB_PROC_REGISTRATION,
  DB_PROC_STATE,
  DB_PROC_VERSION,
  DB_PROC_SPATIAL_REFERENCE,
  DB_PROC_LAYER,
  DB_PROC_RASTER,
  DB_PROC_METADATA,
  DB_PROC_LOCATOR,
  DB_PROC_DBTUNE,
  DB_PROC_GROUP_COUNT
} DB_PROCEDURE_GROUP;

/* One procedure of the catalogue. */
typedef struct DB_PROCEDURE {
  const char* name;            /* also the library entry */
  DB_PROCEDURE_GROUP group;
  const char* parameters;      /* before the result pair: "mode name type, ..." or "" */
  int result_pair;             /* OUT msgCode INTEGER, OUT reserved VARCHAR(1024) follow */
  int in_library;              /* the procedure library has the entry point */
} DB_PROCEDURE;

/* The catalogue in creation order (45 entries). */
const DB_PROCEDURE* db_procedure_catalogue(int* count);
/* The procedure of that name, or null. */
const DB_PROCEDURE* db_procedure_find(const char* name);
/* The CREATE PROCEDURE declaration of a procedure into out (room for 1024 bytes). */
void db_procedure_declaration(const DB_PROCEDURE* procedure, char* out, int size);
/* The number of parameter markers of its CALL. */
int db_procedure_parameter_count(const DB_PROCEDURE* procedure);

/* Creates a procedure from its CREATE text; an existing one is dropped (by the given
   unqualified name) and created again. 0 only when the procedure was created; else the CLI
   result or the drop's status, with the detail in the stream's record (when given) or the
   instance's. */
int db_create_stored_procedure(struct DB_INSTANCE* instance, void* stream, const char* text, const char* name);

/* Binds the package of the procedure library from <GVBHOME>/lib/<file>: 0, -51, -12. */
int db_bind_procedure_package(const char* bind_file);

/* Binds the package and drops and creates the procedures group by group; a failed creation
   drops what this run created. 0, or the failure (see the groups). */
int DB_instance_stored_procedures_create(struct DB_INSTANCE* instance);

/* The rights that the procedures' owner role (a role without login that the procedures run
   as) needs on a catalogue table, granted when the table is made; the role is made when it is
   missing. 0 for a table of which the procedures change nothing. */
int db_catalogue_owner_grant(const char* qualified_table);

#ifdef __cplusplus
}
#endif

#endif
