// Annotation records: a shape's text with its display properties, an optional leader line, an
// optional placement shape and an optional alignment record. The record owns its two shapes
// and its alignment record.
#ifndef GVS_ANNO_H
#define GVS_ANNO_H

#include <stdint.h>

#include "gm/gm81.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GVS_ANNO_TAG "AnO"
#define GVS_ANNO_FREED_TAG "aNo"
#define GVS_ANNO_TEXT_SIZE 256
#define GVS_ANNO_DEFAULT_JUSTIFICATION 7
#define GVS_ANNO_ALIGNMENT_SIZE 104
#define GVS_ANNO_RECORD_SIZE 320 /* what a record counts in GVS_anno_size */

/* Statuses of this module. */
#define GVS_ANNO_NOT_INITIALIZED (-71)
#define GVS_ANNO_INVALID_SHAPE (-134)

/* The alignment record, 104 bytes when stored (little-endian, field by field). */
typedef struct anno_alignment {
  int32_t reserved;      /* zero */
  int32_t alignment;     /* 0 to 4, set by the client API */
  int16_t values1[20];
  int16_t values2[20];
  double doubles[2];
} anno_alignment;

typedef struct anno {
  char tag[4];                   /* "AnO" while valid, "aNo" once freed */
  int32_t level;
  int32_t symbol;
  int32_t justification;         /* 1 to 9; 7 in a new record */
  double text_size[2];
  double offset[2];
  char text[GVS_ANNO_TEXT_SIZE]; /* at most 254 characters and the terminator */
  GmShape* leader;               /* owned, or none */
  GmShape* placement;            /* owned, or none */
  anno_alignment* alignment;     /* owned, or none */
} anno;

int GVS_anno_create(anno** record);
int GVS_initialize_anno(anno* record);
int GVS_anno_info_ok(const anno* record);
int GVS_anno_free(anno* record);
int GVS_anno_set_leader(anno* record, const GmShape* shape);
int GVS_anno_set_placement(anno* record, const GmShape* shape);
int GVS_anno_copy(const anno* source, anno* target);
int32_t GVS_anno_size(const anno* record);
int GVS_anno_alignment_alloc(anno_alignment** alignment);
int GVS_anno_alignment_free(anno_alignment** alignment);

#ifdef __cplusplus
}
#endif

#endif
