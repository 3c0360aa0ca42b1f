// Names of the objects the system keeps in the database: parsers that split a client's
// [database.][owner.]table or column name and fold it to upper case, and makers of the names
// of system tables and of the side objects of layers, registrations and raster columns.
// Parts are held in 32 bytes (database, owner, column) and 160 (table); composed names need at
// most 226 bytes.
#ifndef GVB_DB_NAMES_H
#define GVB_DB_NAMES_H

#include <stddef.h>

#include "svrsys/db_core.h"
#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DB_INSTANCE;

/* Parsers and matchers. A name without an owner part takes the default owner; a null default
   is the connecting user (every look-up of a table, layer, registration or raster column by a
   bare name reads it as the connecting user's), an empty one leaves the owner empty. */
void db_parse_table_name(struct DB_INSTANCE* context, const char* name, const char* default_owner, char* database,
                         char* owner, char* table);
void DB_table_parse_name(struct DB_INSTANCE* context, const char* name, char* database, char* owner, char* table);
int db_parse_column_name(struct DB_INSTANCE* context, const char* name, const char* default_owner, char* database,
                         char* owner, char* table, char* column);
void DB_column_parse_name(struct DB_INSTANCE* context, const char* name, char* database, char* owner, char* table,
                          char* column);
void DB_version_parse_name(struct DB_INSTANCE* context, const char* name, char* owner, char* version);
int db_table_name_matches(struct DB_INSTANCE* context, const char* name, const char* database, const char* owner,
                          const char* table);
int db_column_name_matches(struct DB_INSTANCE* context, const char* name, const char* default_owner,
                           const char* database, const char* owner, const char* table, const char* column);

/* "gvbsrvsp", the library of the stored procedures. */
int db_get_procedure_library(char* name);

/* Makers of composed names. */
void DB_table_make_name(const char* database, const char* owner, const char* table, char* out);
void DB_get_qualify_table_name(const LAYER* layer, char* out);
void db_make_owner_table_name(const LAYER* layer, char* out);
void db_make_qualified_name(const char* database, const char* owner, const char* table, char* out);
void db_make_procedure_name(struct DB_INSTANCE* context, const char* procedure, int kind, char* out);
void db_make_adds_index_prefix(const char* index_name, char* out);
void db_escape_quotes(char* text);
/* A grantee as GRANT and REVOKE write it: the keyword PUBLIC for "PUBLIC" in any case (no role
   may take that name), else USER and the role's name as a quoted identifier, so that no name is
   read as a keyword (SESSION_USER, CURRENT_USER) or as more SQL. User names ignore case: the
   role's name is the given one in lower case, as at login. 0, or -66 for no name or one longer
   than out's size allows. */
int db_make_grantee_text(const char* grantee, char* out, size_t size);
/* The role a grantee names: the name in lower case (ASCII letters), as at login. */
void db_grantee_role_name(const char* grantee, char* out, size_t size);
void db_attr_indices_clear(void* descriptor, char* name, int flag);

/* System tables: administrative database, schema, table. */
void db_make_layers_table_name(struct DB_INSTANCE* context, char* out);
void db_make_states_table_name(struct DB_INSTANCE* context, char* out);
void db_make_state_lineages_table_name(struct DB_INSTANCE* context, char* out);
void db_make_versions_table_name(struct DB_INSTANCE* context, char* out);
void db_make_release_table_name(struct DB_INSTANCE* context, char* out);
void db_make_registry_table_name(struct DB_INSTANCE* context, char* out);
void db_make_mvtables_modified_table_name(struct DB_INSTANCE* context, char* out);
void db_make_metadata_table_name(char* out);
void db_make_locators_table_name(char* out);
void db_make_raster_columns_table_name(char* out);
void db_make_dbtune_table_name(struct DB_INSTANCE* context, char* out);
void db_make_gse_spatial_ref_name(struct DB_INSTANCE* context, char* out);
void db_make_gse_coord_ref_name(struct DB_INSTANCE* context, char* out);
void db_make_gse_layer_geom_name(char* out);

/* Per-user log-file tables. */
void db_make_logfiles_table_name(const char* database, const char* owner, char* out);
void db_make_logfile_data_table_name(const char* database, const char* owner, char* out);

/* Side objects, by the object's number (the layer's and the raster column's, which look up
   their owner, are in db_layer.h and db_catalog.h). */
void db_make_block_unique_index_name(int rastercolumn_id, char* out);
void db_make_adds_table_name(struct DB_INSTANCE* context, int registration_id, const char* database,
                             const char* owner, char* out);
void db_make_deletes_table_name(struct DB_INSTANCE* context, int registration_id, const char* database,
                                const char* owner, char* out);
void db_make_e_table_name(struct DB_INSTANCE* context, int registration_id, const char* database,
                          const char* owner, char* out);
void db_make_log_table_name(int registration_id, const char* owner, char* out);
void db_make_imv_view_name(int registration_id, const char* owner, char* out);
void db_make_view_name(int number, int kind, char* out);

#ifdef __cplusplus
}
#endif

#endif
