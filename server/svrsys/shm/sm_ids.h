// Id allocators and the registration cache of the instance segment: layer, raster-column and
// registration numbers, the instance-wide next ids, per-layer feature ids, per-column raster
// and band ids, and per-registration row ids, with the last-modified stamps.
#ifndef SM_IDS_H
#define SM_IDS_H

#include "svrsys/shm/sm_segment.h"

#include "system/gvb_records.h"
#include "system/gvs_bitmap.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SM_NO_FREE_LAYER (-16)
#define SM_ROWID_NOT_ALLOCATED (-114)
#define SM_BAD_REGISTRATION_ID (-219)
#define SM_REGISTRATION_NOT_FOUND (-220)
#define SM_NO_FREE_REGISTRATION (-221)
#define SM_NO_FREE_RASTERCOLUMN (-228)

#define SM_REGISTRATION_RECORD_SIZE 536
#define SM_ROWID_BY_SYSTEM 2 /* object flag: the row-id values are allocated by this system */

/* What the database frame supplies: the instance check before creation and the code-page
   conversions of registration text. Members left null keep the defaults: the check answers
   -37 (no system tables), nothing is converted, and upper-casing is that of the C locale. */
typedef struct SM_FRAME_HOOKS {
  int (*has_dbs_tables)(void* instance);
  int (*conversion_wanted)(const CODEPAGE_RECORD* codepage);
  void (*to_client)(char* text, int length, const CODEPAGE_RECORD* codepage);
  void (*to_native)(char* text, int length, const CODEPAGE_RECORD* codepage);
  char* (*to_upper)(char* text, const CODEPAGE_RECORD* codepage);
} SM_FRAME_HOOKS;

/* Installs the hooks for the whole process (a null pointer restores the defaults). */
void SM_set_frame_hooks(const SM_FRAME_HOOKS* hooks);

/* The one source of the ids the allocators hand out, which the database frame gives when it
   opens an instance: the database's sequences, shared by both roads and every process. With it
   the next-id selectors and the feature, row, raster and band ids are drawn there (the
   segment's cells keep the seeds and the last ids handed out); without it (a program that
   reaches no database) the segment's own counters serve. Every member runs on the calling
   thread's database connection and answers 0 or a negative status. Counters: 0 states,
   1 versions, 2 locators, 3 metadata; objects' ids by SM_IDS_ kind. */
enum { SM_IDS_ROWS, SM_IDS_FEATURES, SM_IDS_RASTERS, SM_IDS_BANDS };
typedef struct SM_ID_SOURCE {
  int (*next_id)(int counter, int32_t* id);  /* a counter's next id */
  int (*raise_counter)(int counter);         /* the counter up to the catalogue's largest id (a seed) */
  /* count fresh ids in a row, above what the object's tables hold (the source reads it): the first */
  int (*draw)(int kind, int32_t object, int32_t count, int64_t* first);
  /* the ids from first on of this process's last draw go back while none came after them */
  int (*give_back)(int kind, int32_t object, int64_t first, int* given);
  int (*clear)(int kind, int32_t object);    /* the source of an object that is gone */
} SM_ID_SOURCE;

/* Installs the source for the whole process (null: the segment's counters); a child the
   process forks keeps to the segment's counters. */
void SM_set_id_source(const SM_ID_SOURCE* source);

/* Names of this DBMS are not case sensitive: 0. The database frame's definition takes the
   place of this one where both are linked. */
int DB_dbms_is_case_sensitive(void);

typedef int (*SM_FID_CALLBACK)(void* word, int layer);
typedef int (*SM_RASTER_CALLBACK)(void* word, const RASTERCOLUMN* rastercolumn);
typedef int (*SM_ROWID_CALLBACK)(void* word, const REGISTRATION* registration);
typedef int (*SM_REGISTRATION_FN)(void* word, REGISTRATION* registration, int32_t* next_rowid);

/* Slot numbers. */
int SM_available_layer_ids_set(SM_HANDLE* handle, const Bitmap* bitmap);
int SM_return_layer_id(SM_HANDLE* handle, int layer);
int SM_available_rastercolumn_ids_set(SM_HANDLE* handle, const Bitmap* bitmap);
int SM_return_rastercolumn_id(SM_HANDLE* handle, int rastercolumn);
int SM_return_registration_id(SM_HANDLE* handle, int id);
/* Claims the slot number that selector 22 (layer), 23 (registration) or 24 (raster column)
   names, as SM_shared_info's first free one does: the number when it was free and is now
   claimed, 0 when it is taken, -66 for a number outside the table or another selector, -1. */
int SM_claim_number(SM_HANDLE* handle, int selector, int number);

/* Counters. */
int SM_next_state_id_set(SM_HANDLE* handle, int value);
int SM_next_metadata_id_set(SM_HANDLE* handle, int value);
int SM_next_locator_id_set(SM_HANDLE* handle, int value);
int SM_next_version_id_set(SM_HANDLE* handle, int value);
int SM_default_state_id_set(SM_HANDLE* handle, int value);
int SM_states_set_last_modified(SM_HANDLE* handle, uint32_t stamp);
int SM_states_get_last_modified(SM_HANDLE* handle, uint32_t* stamp);
int SM_layer_touch(SM_HANDLE* handle, int layer);
int SM_layer_get_time_last_modified(SM_HANDLE* handle, int layer);

/* Feature, raster and band ids. */
int SM_layer_get_fid_range(SM_HANDLE* handle, int layer, int count);
int SM_layer_set_fid_start(SM_HANDLE* handle, int layer, SM_FID_CALLBACK callback, void* word);
int SM_layer_clear_fids(SM_HANDLE* handle, int layer);
int SM_raster_get_id(SM_HANDLE* handle, const RASTERCOLUMN* rastercolumn, SM_RASTER_CALLBACK callback,
                     void* word, int32_t* id);
int SM_raster_return_id(SM_HANDLE* handle, const RASTERCOLUMN* rastercolumn, int32_t id);
int SM_raster_clear_ids(SM_HANDLE* handle, const RASTERCOLUMN* rastercolumn);
int SM_rasterband_get_id(SM_HANDLE* handle, const RASTERCOLUMN* rastercolumn, SM_RASTER_CALLBACK callback,
                         void* word, int32_t* id);
int SM_rasterband_return_id(SM_HANDLE* handle, const RASTERCOLUMN* rastercolumn, int32_t id);
int SM_rasterband_clear_ids(SM_HANDLE* handle, const RASTERCOLUMN* rastercolumn);

/* Registrations. */
int SM_shared_registration_set(SM_HANDLE* handle, int id, const REGISTRATION* registration);
/* The same with the entry's stamp given (above 0): the catalogue's stamp of what it holds. */
int SM_shared_registration_set_stamped(SM_HANDLE* handle, int id, const REGISTRATION* registration, int32_t stamp);
/* A record read from the table (get, find, the lists) carries its entry's stamp in its privileges
   slot (0: not cached), read under the same hold as the rest of the record. */
int SM_shared_registration_get(SM_HANDLE* handle, int id, REGISTRATION* registration);
int SM_shared_registration_clear(SM_HANDLE* handle, int id);
int SM_shared_registration_touch(SM_HANDLE* handle, int id);
int SM_registration_time_last_modified(SM_HANDLE* handle, int id);
int SM_shared_registration_operate(SM_HANDLE* handle, int id, SM_REGISTRATION_FN fn, void* word);
int SM_registration_get_rowid_range(SM_HANDLE* handle, int id, int count, SM_ROWID_CALLBACK callback,
                                    void* word, int32_t* first_id, int32_t* got_count);
int SM_registration_return_rowid_range(SM_HANDLE* handle, int id, int32_t first_id, int32_t count);
/* The array holds count + 1 records; free it with GVS_buffer_free((count + 1) * 536). */
int SM_registration_get_list(SM_HANDLE* handle, const Bitmap* bitmap, REGISTRATION** list, int* count);
int SM_registration_get_masked_list(SM_HANDLE* handle, int mask, int all_bits, REGISTRATION** list,
                                    int* count);
int SM_registration_find(SM_HANDLE* handle, const char* database_name, const char* owner,
                         const char* table_name, REGISTRATION* registration);

#ifdef __cplusplus
}
#endif

#endif
