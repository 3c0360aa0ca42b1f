/* The client's calls on tables, layers and registrations: business tables (create, describe,
   list, alter, drop, indexes, views, locks, row ids), layer descriptions and layers (with the
   connection's cache of the layer list), table registrations, qualified names and table
   constraints, and the column and type names. Every call returns 0 or a negative status
   (predicates 1 or 0). The records are defined here unless the common library's headers came
   first: code inside the tree includes those before this header. */
#ifndef GVB_TABLES_H
#define GVB_TABLES_H

#include <stdint.h>
#include <time.h>

#include <gvb_shape.h>


#ifdef __cplusplus
extern "C" {
#endif

/* Declares how a client manages tables, registrations and layers over an open connection.
   Registrations and layers are described by opaque handles: the caller creates one, fills it with
   the setters or has a get-info call fill it, and passes it to a create or alter call, then frees
   it. Plain records such as locks and statistics are read directly, and their definitions are
   skipped when the common library's guards are already defined, so both layouts have to stay
   identical. Results that come back as arrays have matching free routines, several of which need
   the returned count. Text results go into caller buffers whose size is not passed, so the caller
   must make them large enough. */
typedef struct GV_CONNECTION GV_CONNECTION;

/* Column types: 1 small integer, 2 integer, 3 float, 4 double, 5 string, 6 blob, 7 date, 8 shape,
   20 to 31 the spatial column types. Table privileges: 2 select, 4 update, 8 insert, 16 delete. */

typedef struct column_def GV_COLUMN_DEF;

#ifndef GVB_QUERY_RECORDS_H
/* Holds two inner pointers, columns and ascending, so copying the record copies only the
   addresses; an array of them needs its count to be released element by element. */
typedef struct GV_INDEX_DEF {
  /* Sets the length of columns; it is 16 bits wide, like the definition counts in the index calls. */
  int16_t num_columns;
  char** columns;
  /* Holds a terminated name of at most 31 characters. */
  char name[32];
  int32_t unique;
  /* A pointer, unlike the single ascending value GV_table_create_index takes, so the direction is
     not limited to one flag for the whole index. */
  int32_t* ascending;
} GV_INDEX_DEF;
#endif

#ifndef GVB_RECORDS_H
/* Has no inner pointers, so entries can be copied by plain assignment. */
typedef struct GV_TABLE_LOCK {
  char user_name[36];
  int32_t lock_type;
} GV_TABLE_LOCK;

/* Starts with the same two fields as GV_TABLE_LOCK and adds the area, so the element sizes differ
   and an array of one must not be walked as the other. */
typedef struct GV_LAYER_LOCKS {
  char user_name[36];
  int32_t lock_type;
  GV_ENVELOPE area;
} GV_LAYER_LOCKS;

/* Statistics of one grid level: thirteen 32-bit integers (five single values and eight group
   counts), 52 bytes without padding. It is embedded by value in S_INDEX_STATS, so a field added
   here shifts the later grid entries there. */
typedef struct GV_GRID_STATS {
  int32_t index_records;
  int32_t features;
  int32_t max_features_per_cell;
  int32_t grid_cells;
  int32_t features_in_one_cell;
  int32_t group_counts[8];
} GV_GRID_STATS;

/* The two names take 226 + 32 = 258 bytes, so with usual alignment two padding bytes follow and
   num_levels sits at offset 260. The grids start at 264, and 3 * 52 bytes bring the record to 420.
   Changing a name length moves what comes after it. */
typedef struct S_INDEX_STATS {
  char table_name[226];
  char spatial_column[32];
  /* Bounds the use of grid, which has room for three levels: with num_levels 2, grid[0] and
     grid[1] are the ones to read. A value above 3 would index past the record. */
  int32_t num_levels;
  GV_GRID_STATS grid[3];
} S_INDEX_STATS;

/* A flat record with no pointers of its own: the caller supplies the storage and
   GV_layer_get_statistics fills it, so there is no matching free routine. */
typedef struct LAYER_STATS {
  int32_t layer_id;
  int32_t nil_shapes, points, multipoints, lines, multilines, simple_lines, multi_simple_lines, areas,
      multiareas, total_features;
  GV_ENVELOPE extent;
  /* A 32-bit integer, not the struct tm that the date getters of the descriptions use, so the two
     cannot be exchanged without conversion. */
  int32_t last_modified;
  int32_t min_feature_id, max_feature_id;
  int32_t min_points, max_points;
  double min_area, max_area, min_length, max_length;
  double avg_points, avg_area, avg_length;
} LAYER_STATS;
#endif

/* Descriptions are handles: their fields are read and set through the calls below. */
typedef struct LAYER GV_LAYERINFO;
/* The structure stays incomplete for users of this header, so they can hold only pointers to it;
   its size and fields can change without touching their code. */
typedef struct REGISTRATION GV_REGINFO;
/* An alias, not a new type, so pointers to either name are interchangeable. The record must be
   known by this point, from the block above or from the header that defined GVB_RECORDS_H. */
typedef LAYER_STATS GV_LAYER_STATS;
typedef S_INDEX_STATS GV_SI_STATS;

/* ---- tables ---- */
int GV_table_create(GV_CONNECTION* connection, const char* table, int16_t column_count,
                    const GV_COLUMN_DEF* definitions, const char* keyword);
int GV_table_delete(GV_CONNECTION* connection, const char* table);
int GV_table_truncate(GV_CONNECTION* connection, const char* table);
int GV_table_describe(GV_CONNECTION* connection, const char* table, int16_t* count, GV_COLUMN_DEF** definitions);
/* Privileges is a sum of the bits listed above, such as 2 + 4 = 6 for select and update. The
   returned names go back to GV_table_free_list with the same count. */
int GV_table_list(GV_CONNECTION* connection, int32_t privileges, int32_t* count, char*** names);
/* Test single bits of the result instead of comparing it whole: 10 is 8 + 2, so insert and select
   are held, while 10 & 4 is 0 and update is not. */
int GV_table_get_permissions(GV_CONNECTION* connection, const char* table, int32_t* privileges);
int GV_table_rename(GV_CONNECTION* connection, const char* old_name, const char* new_name);
int GV_table_grant_access(GV_CONNECTION* connection, const char* table, int32_t privileges, int16_t flag,
                          const char* user);
int GV_table_revoke_access(GV_CONNECTION* connection, const char* table, int32_t privileges, const char* user);
int GV_table_add_column(GV_CONNECTION* connection, const char* table, const GV_COLUMN_DEF* definition);
int GV_table_drop_column(GV_CONNECTION* connection, const char* table, const char* column);
/* Columns is one string here, not an array, and one ascending value serves the whole call;
   GV_table_create_indexes takes records that carry their own arrays. */
int GV_table_create_index(GV_CONNECTION* connection, const char* table, const char* columns, int32_t unique,
                          int32_t ascending, const char* index_name, const char* keyword);
int GV_table_delete_index(GV_CONNECTION* connection, const char* table, const char* index_name);
int GV_table_create_indexes(GV_CONNECTION* connection, const char* table, int16_t count,
                            const GV_INDEX_DEF* definitions, const char* keyword);
/* The result is an array of records with pointers inside, so release it with
   GV_table_free_index_descriptions and the returned count, not with a plain free of the array. */
int GV_table_describe_indexes(GV_CONNECTION* connection, const char* table, int16_t* count,
                              GV_INDEX_DEF** definitions);
/* The view's column names and the source columns are separate arrays with separate counts; keep
   each count paired with its own array, as the counts come first and the arrays after. */
int GV_table_create_view(GV_CONNECTION* connection, const char* view, int16_t view_column_count,
                         int16_t table_column_count, char** view_columns, char** table_columns,
                         const GV_SQL_CONSTRUCT* construct);
int GV_table_lock(GV_CONNECTION* connection, const char* table, int32_t mode);
int GV_table_free_lock(GV_CONNECTION* connection, const char* table);
int GV_table_get_locks(GV_CONNECTION* connection, const char* table, int32_t* count, GV_TABLE_LOCK** locks);
int GV_table_update_dbms_stats(GV_CONNECTION* connection, const char* table, const char* first, const char* second,
                               int32_t mask);
/* Count is an output apart from wanted, so use the count that comes back. A block is given by its
   first id and length: first id 101 with count 50 means 101 to 150. */
int GV_table_get_ids(GV_CONNECTION* connection, const char* table, int32_t wanted, int32_t* first_id, int32_t* count);
/* Takes the same first id and count form that GV_table_get_ids delivers, so the unused tail of a
   block can be described too: after using 101 to 120 of 101 to 150, pass 121 and 30. */
int GV_table_return_ids(GV_CONNECTION* connection, const char* table, int32_t first_id, int32_t count);
int GV_table_create_mv_view(GV_CONNECTION* connection, const char* table, const char* view);
/* Needs only the table, not the view name given at creation; that name can be read from the
   registration with GV_reginfo_get_mv_view_name. */
int GV_table_delete_mv_view(GV_CONNECTION* connection, const char* table);
/* Takes no count, unlike the free routines for names and index descriptions, so pass exactly the
   pointer GV_table_describe returned, not one advanced into the array. */
void GV_table_free_descriptions(GV_COLUMN_DEF* definitions);
void GV_table_free_list(int32_t count, char** names);
void GV_table_free_index_descriptions(int16_t count, GV_INDEX_DEF* definitions);
/* The array comes first and the count second, the reverse of GV_table_free_list and
   GV_table_free_index_descriptions. */
void GV_table_free_locks(GV_TABLE_LOCK* locks, int32_t count);

/* ---- qualified names and table constraints ---- */
int GV_table_make_qualified_name(GV_CONNECTION* connection, const char* database, const char* owner,
                                 const char* table, const char* column, char* qualified_name);
/* Splits a name into four caller buffers, the reverse of GV_table_make_qualified_name. A dotted
   name alone does not say whether its last part is a column, and column_flag is the one argument
   besides the name that can settle such a choice. */
int GV_table_parse_qualified_name(GV_CONNECTION* connection, const char* qualified_name, char* database, char* owner,
                                  char* table, char* column, int column_flag);
int GV_table_create_primarykey_constraint(GV_CONNECTION* connection, const char* table, int16_t column_count,
                                          char** columns, const char* constraint_name, const char* keyword);
int GV_table_create_unique_constraint(GV_CONNECTION* connection, const char* table, int16_t column_count,
                                      char** columns, const char* constraint_name, const char* keyword);
/* Finds the constraint by name, so the constraint_name given to the primary key or unique call has
   to be kept for a later delete. */
int GV_table_delete_constraint(GV_CONNECTION* connection, const char* table, const char* constraint_name);

/* ---- registrations ---- */
int GV_reginfo_create(GV_REGINFO** info);
void GV_reginfo_free(GV_REGINFO* info);
/* Target is a plain pointer, not an output handle, so it must already exist from
   GV_reginfo_create; source is left unchanged and both still need freeing. */
int GV_reginfo_duplicate(const GV_REGINFO* source, GV_REGINFO* target);
int GV_reginfo_get_id(const GV_REGINFO* info, int32_t* id);
int GV_reginfo_get_access(const GV_REGINFO* info, int32_t* access);
int GV_reginfo_get_table_name(const GV_REGINFO* info, char* name);
int GV_reginfo_set_table_name(GV_REGINFO* info, const char* name);
int GV_reginfo_get_description(const GV_REGINFO* info, char* text);
int GV_reginfo_set_description(GV_REGINFO* info, const char* text);
int GV_reginfo_get_creation_keyword(const GV_REGINFO* info, char* keyword);
int GV_reginfo_set_creation_keyword(GV_REGINFO* info, const char* keyword);
int GV_reginfo_get_mv_view_name(const GV_REGINFO* info, char* name);
/* By the C library's convention struct tm counts months from 0 and years from 1900, so add 1 and
   1900 before showing them. */
int GV_reginfo_get_reg_date(const GV_REGINFO* info, struct tm* date);
int GV_reginfo_get_minimum_id(const GV_REGINFO* info, int32_t* id);
int GV_reginfo_set_minimum_id(GV_REGINFO* info, int32_t id);
int GV_reginfo_get_rowid_column(const GV_REGINFO* info, char* name, int32_t* type);
/* Name and type are set together, so changing one means passing the other again; read both first
   with GV_reginfo_get_rowid_column. */
int GV_reginfo_set_rowid_column(GV_REGINFO* info, const char* name, int32_t type);
int GV_reginfo_get_rowid_allocation(const GV_REGINFO* info, int32_t* allocation);
int GV_reginfo_set_rowid_allocation(GV_REGINFO* info, int32_t allocation);
int GV_reginfo_get_application_id(const GV_REGINFO* info, int32_t* id, int32_t* flag1, int32_t* flag2);
int GV_reginfo_set_application_id(GV_REGINFO* info, int32_t id, int32_t flag1, int32_t flag2);
/* The predicates answer 1 for yes and 0 for no, while the calls around them return 0 for success;
   a shared check that takes 0 as good would read them backwards. */
int GV_reginfo_is_multiversion(const GV_REGINFO* info);
int GV_reginfo_set_multiversion(GV_REGINFO* info, int32_t on);
int GV_reginfo_allow_rowlocks(const GV_REGINFO* info);
int GV_reginfo_set_rowlocks(GV_REGINFO* info, int32_t on);
int GV_reginfo_is_hidden(const GV_REGINFO* info);
int GV_reginfo_set_hidden(GV_REGINFO* info, int32_t on);
int GV_reginfo_is_view(const GV_REGINFO* info);
int GV_reginfo_set_view(GV_REGINFO* info, int32_t on);
int GV_reginfo_has_locator(const GV_REGINFO* info);
int GV_reginfo_set_locator(GV_REGINFO* info, int32_t on);
/* Has no matching setter, unlike the flags above it: a caller can read this state from a
   description but not set it there. */
int GV_reginfo_has_layer(const GV_REGINFO* info);
/* The description is const, so read it again with GV_registration_get_info to see values such as
   the id, for which there is no setter. */
int GV_registration_create(GV_CONNECTION* connection, const GV_REGINFO* info);
int GV_registration_alter(GV_CONNECTION* connection, const GV_REGINFO* info);
int GV_registration_delete(GV_CONNECTION* connection, const char* table);
int GV_registration_get_info_by_id(GV_CONNECTION* connection, int32_t id, GV_REGINFO* info);
int GV_registration_get_info(GV_CONNECTION* connection, const char* table, GV_REGINFO* info);
/* Delivers an array of handles, released as a whole with GV_registration_free_info_list. The
   getter has the list before the count, the free routine the count before the list. */
int GV_registration_get_info_list(GV_CONNECTION* connection, GV_REGINFO*** list, int32_t* count);
int GV_registration_get_difference_list(GV_CONNECTION* connection, int32_t state1, int32_t state2,
                                        GV_REGINFO*** list, int32_t* count);
int GV_registration_get_dependent_tables(GV_CONNECTION* connection, const char* table, char*** names,
                                         int32_t* count);
void GV_registration_free_info_list(int32_t count, GV_REGINFO** list);
/* Takes the address of the count, unlike the other free routines, so pass the same variable that
   GV_registration_get_dependent_tables filled. */
void GV_registration_free_dependent_tables(char** names, int32_t* count);

/* ---- layer descriptions ---- */
int GV_layerinfo_create(const GV_COORDREF* reference, GV_LAYERINFO** info);
void GV_layerinfo_free(GV_LAYERINFO* info);
int GV_layerinfo_duplicate(const GV_LAYERINFO* source, GV_LAYERINFO* target);
int GV_layerinfo_get_id(const GV_LAYERINFO* info, int32_t* id);
int GV_layerinfo_get_access(const GV_LAYERINFO* info, int32_t* access);
/* Returns the size together with a statistics date, while the setter takes the size alone, so the
   date cannot be changed through it. */
int GV_layerinfo_get_array_size(const GV_LAYERINFO* info, int32_t* size, struct tm* stats_date);
int GV_layerinfo_set_array_size(GV_LAYERINFO* info, int32_t size);
int GV_layerinfo_get_coordref(const GV_LAYERINFO* info, GV_COORDREF* reference);
int GV_layerinfo_set_coordref(GV_LAYERINFO* info, const GV_COORDREF* reference);
int GV_layerinfo_get_creation_keyword(const GV_LAYERINFO* info, char* keyword);
int GV_layerinfo_set_creation_keyword(GV_LAYERINFO* info, const char* keyword);
int GV_layerinfo_get_creation_date(const GV_LAYERINFO* info, struct tm* date);
int GV_layerinfo_get_description(const GV_LAYERINFO* info, char* text);
int GV_layerinfo_set_description(GV_LAYERINFO* info, const char* text);
int GV_layerinfo_get_envelope(const GV_LAYERINFO* info, GV_ENVELOPE* envelope);
int GV_layerinfo_set_envelope(GV_LAYERINFO* info, const GV_ENVELOPE* envelope);
int GV_layerinfo_get_grid_sizes(const GV_LAYERINFO* info, double* grid1, double* grid2, double* grid3);
/* The three sizes are replaced in one call; to change one level, read all three first and pass the
   other two back. They match the three grid levels of S_INDEX_STATS. */
int GV_layerinfo_set_grid_sizes(GV_LAYERINFO* info, double grid1, double grid2, double grid3);
int GV_layerinfo_get_spatial_index(const GV_LAYERINFO* info, int32_t* kind, double* p1, double* p2, double* p3);
/* Kind and its three parameters travel together, so a description never gets a new kind through
   this call without parameters supplied for it. */
int GV_layerinfo_set_spatial_index(GV_LAYERINFO* info, int32_t kind, double p1, double p2, double p3);
int GV_layerinfo_has_spatial_index(const GV_LAYERINFO* info);
int GV_layerinfo_get_minimum_id(const GV_LAYERINFO* info, int32_t* id);
int GV_layerinfo_set_minimum_id(GV_LAYERINFO* info, int32_t id);
int GV_layerinfo_get_shape_types(const GV_LAYERINFO* info, int32_t* mask);
int GV_layerinfo_set_shape_types(GV_LAYERINFO* info, int32_t mask);
/* Writes two strings into caller buffers. The records above reserve 226 bytes for a table name and
   32 for a spatial column, which are fitting sizes. */
int GV_layerinfo_get_spatial_column(const GV_LAYERINFO* info, char* table, char* column);
int GV_layerinfo_set_spatial_column(GV_LAYERINFO* info, const char* table, const char* column);
int GV_layerinfo_is_3D(const GV_LAYERINFO* info);
int GV_layerinfo_set_3D(GV_LAYERINFO* info, int32_t on);
int GV_layerinfo_is_measured(const GV_LAYERINFO* info);
int GV_layerinfo_set_measured(GV_LAYERINFO* info, int32_t on);
int GV_layerinfo_is_in_load_mode(const GV_LAYERINFO* info);
int GV_layerinfo_set_load_mode(GV_LAYERINFO* info, int32_t on);
int GV_layerinfo_has_anno(const GV_LAYERINFO* info);
int GV_layerinfo_set_anno(GV_LAYERINFO* info, int32_t on);
int GV_layerinfo_has_cad(const GV_LAYERINFO* info);
int GV_layerinfo_set_cad(GV_LAYERINFO* info, int32_t on);
int GV_layerinfo_set_storage_type(GV_LAYERINFO* info, int32_t storage);
int GV_layerinfo_get_storage_type(const GV_LAYERINFO* info, int32_t* storage);
int GV_layerinfo_is_storage_gvbbinary(const GV_LAYERINFO* info);
int GV_layerinfo_is_storage_normalized(const GV_LAYERINFO* info);
int GV_layerinfo_is_storage_wkb(const GV_LAYERINFO* info);
int GV_layerinfo_is_storage_sql(const GV_LAYERINFO* info);
int GV_layerinfo_is_storage_external(const GV_LAYERINFO* info);
int GV_layerinfo_is_storage_lob(const GV_LAYERINFO* info);
int GV_layerinfo_get_mvktype(const GV_LAYERINFO* info, char* type);
int GV_layerinfo_has_mvktype(const GV_LAYERINFO* info);
/* Takes an integer, whereas GV_layerinfo_get_mvktype writes through a char pointer, so a value
   read there cannot be handed straight back here. */
int GV_layerinfo_set_mvktype(GV_LAYERINFO* info, int32_t type);
/* Works on a description that already exists; it takes a plain pointer and so cannot hand back a
   new one. */
int GVS_initialize_layerinfo(GV_LAYERINFO* info);

/* ---- layers ---- */
int GVS_verify_layer(GV_CONNECTION* connection, const GV_LAYERINFO* info);
int GV_layer_create(GV_CONNECTION* connection, const GV_LAYERINFO* info, int32_t initial_features,
                    int32_t average_points);
/* There are no table or column arguments, so the description itself must identify the layer.
   Filling it with GV_layer_get_info, changing the wanted fields and passing it here keeps the rest
   as it was. */
int GV_layer_alter(GV_CONNECTION* connection, const GV_LAYERINFO* info);
int GV_layer_delete(GV_CONNECTION* connection, const char* table, const char* column);
int GV_layer_truncate(GV_CONNECTION* connection, const char* table, const char* column);
int GV_layer_get_info_by_id(GV_CONNECTION* connection, int32_t layer_id, GV_LAYERINFO* info);
int GV_layer_get_info(GV_CONNECTION* connection, const char* table, const char* column, GV_LAYERINFO* info);
/* The list holds separate description handles; release them with GV_layer_free_info_list, giving
   the returned count first. */
int GV_layer_get_info_list(GV_CONNECTION* connection, GV_LAYERINFO*** list, int32_t* count);
void GV_layer_free_info_list(int32_t count, GV_LAYERINFO** list);
int GV_layer_lock(GV_CONNECTION* connection, const char* table, const char* column, int32_t mode);
/* Differs from GV_layer_lock only by the envelope, which limits the lock to an area;
   GV_layer_get_locks reports an area for its entries as well. */
int GV_layer_lock_area(GV_CONNECTION* connection, const char* table, const char* column, int32_t mode,
                       const GV_ENVELOPE* envelope);
int GV_layer_modify_lock(GV_CONNECTION* connection, const char* table, const char* column, int32_t mode,
                         const GV_ENVELOPE* envelope);
int GV_layer_free_lock(GV_CONNECTION* connection, const char* table, const char* column);
/* Takes only the connection, so it is not limited to one table or layer; use the free-lock calls
   to release a single one. */
int GV_connection_free_all_locks(GV_CONNECTION* connection);
int GV_layer_grant_access(GV_CONNECTION* connection, const char* table, const char* column, int32_t privileges,
                          int32_t flag, const char* user);
int GV_layer_revoke_access(GV_CONNECTION* connection, const char* table, const char* column, int32_t privileges,
                           const char* user);
int GV_layer_get_statistics(GV_CONNECTION* connection, const char* table, const char* column,
                            GV_LAYER_STATS* statistics);
int GV_layer_get_si_statistics(GV_CONNECTION* connection, const char* table, const char* column,
                               GV_SI_STATS* statistics);
int GV_layer_get_locks(GV_CONNECTION* connection, const char* table, const char* column, int32_t* count,
                       GV_LAYER_LOCKS** locks);
/* Needs no count because the records own no pointers, unlike GV_table_free_locks, which asks for
   one. */
void GV_layer_free_locks(GV_LAYER_LOCKS* locks);
/* The z range comes back through two separate pointers beside the envelope. The store argument is
   an input missing from GV_log_calculate_extent, which works on a log file instead of a layer. */
int GV_layer_calculate_extent(GV_CONNECTION* connection, const char* table, const char* column, int32_t store,
                              GV_ENVELOPE* envelope, double* min_z, double* max_z, const GV_SQL_CONSTRUCT* construct);
int GV_log_calculate_extent(GV_CONNECTION* connection, const char* log_file, GV_ENVELOPE* envelope, double* min_z,
                            double* max_z, const GV_SQL_CONSTRUCT* construct);
int GV_layer_shape_attribute_name(GV_CONNECTION* connection, const char* table, const char* column,
                                  int32_t attribute, char* name);

/* ---- column and type names ---- */
int GVS_ColType_Chr2Int(const char* text);
/* Reverses the usual pattern: the text is the return value and the status goes through the
   pointer. The text is const and has no free routine here, so callers must not change or free it. */
const char* GVS_ColType_Int2Chr(int32_t code, int* status);
/* Returns nothing, so there is no status to check; the result is only in geometry_type. */
void GVS_eflags_to_geo_type(int32_t flags, int32_t* geometry_type);
int GVS_is_sql_keyword(const char* name);
/* The output buffer comes first, before the name and prefix it is built from, and its size is not
   passed. */
int GVS_ColName_Generate(char* out, const char* name, const char* prefix);

#ifdef __cplusplus
}
#endif

#endif
