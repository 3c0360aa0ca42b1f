// How the instance segment meets the database frame without either one including the other:
// the listener seeds a new segment from the instance's largest ids through the seed source, and
// a server hands the adapters below to its instance context with the segment's handle as the
// callbacks' context.
#ifndef SM_FRAME_H
#define SM_FRAME_H

#include "svrsys/shm/sm_segment.h"

#include "system/gvb_records.h"
#include "system/gvs_bitmap.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DB_INSTANCE;

/* The instance's id seeds; a null member is skipped. The bitmaps are released with
   GVS_Bitmap_Destroy. */
typedef struct SM_SEED_SOURCE {
  struct DB_INSTANCE* instance;
  int (*layer_number_bitmap)(struct DB_INSTANCE* instance, int n, Bitmap** bitmap);
  int (*rastercolumn_number_bitmap)(struct DB_INSTANCE* instance, int n, Bitmap** bitmap);
  int (*max_state_id)(struct DB_INSTANCE* instance, int* id);
  int (*max_metadata_id)(struct DB_INSTANCE* instance, int* id);
  int (*max_locator_id)(struct DB_INSTANCE* instance, int* id);
  int (*max_version_id)(struct DB_INSTANCE* instance, int* id);
  int (*default_state_id)(struct DB_INSTANCE* instance, int* id);
} SM_SEED_SOURCE;

/* Seeds the next-id counters, the default state id and the taken layer and raster-column
   numbers: 0, or the first failing source's status. */
int SM_seed_from_instance(SM_HANDLE* handle, const SM_SEED_SOURCE* source);

/* Callbacks of the instance context; context is the SM_HANDLE. */
int32_t SM_frame_layer_time(void* context, int32_t layer);
int32_t SM_frame_fid_range(void* context, int32_t layer, int32_t count);
int32_t SM_frame_own_process(void* context, void** process_entry);
int32_t SM_frame_process_by_id(void* context, int32_t pid, void** process_entry);
int32_t SM_frame_registration_by_id(void* context, int32_t id, REGISTRATION* registration);

#ifdef __cplusplus
}
#endif

#endif
