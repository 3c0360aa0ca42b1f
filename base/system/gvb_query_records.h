// Records of queries, raster constraints, index definitions and locators that cross the wire,
// with their small helpers. They hold pointers to lists and texts; on the wire each travels
// field by field (native: gvb_records_image.h and so_records.h; XDR: xdr_query.h).
#ifndef GVB_QUERY_RECORDS_H
#define GVB_QUERY_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "system/gvb_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- SQL construct: tables and a where clause ---- */

#define GV_SQL_TABLE_NAME_SIZE 194 /* reader's slot of one table name, terminator included */

typedef struct GV_SQL_CONSTRUCT {
  int32_t num_tables;
  char** tables;      /* num_tables names ("table" or "table alias") */
  char* where_clause; /* or null */
} GV_SQL_CONSTRUCT;

/* ---- query description ---- */

#define GV_QUERYINFO_TAG "QuE"
#define GV_QUERYINFO_COLUMN_SIZE 259 /* reader's slot of one column name */
#define GV_QUERYINFO_HINT_SIZE 1024  /* reader's slot of one hint */
#define GV_QUERYINFO_TYPE_DEFAULT 4
#define GVS_INVALID_QUERYINFO (-259)

typedef struct GV_QUERYINFO {
  char tag[4];                 /* "QuE" */
  int32_t num_columns;
  char** columns;              /* one block of GVS_allocate_string_array */
  GV_SQL_CONSTRUCT* construct; /* or null */
  int32_t query_type;          /* 1 to 5 */
  char* by_clause;             /* or null */
  int32_t num_hints;
  char** hints;                /* one block of GVS_allocate_string_array, or null */
  char* logfile;               /* or null */
  int32_t entity_type;         /* 0 or a mask of the bits 0x1f */
} GV_QUERYINFO;

/* ---- raster constraint ---- */

#define GV_RASCONSTRAINT_TAG "FtR"
#define GV_RASCONSTRAINT_ALL_BANDS (-1)
#define GV_RASCONSTRAINT_MAX_BANDS 20000 /* the largest band list a reader takes */

typedef struct GV_RASCONSTRAINT {
  char tag[4];           /* "FtR"; travels in the image */
  int32_t level;         /* pyramid level */
  int32_t num_bands;     /* -1 all bands, else the length of bands */
  int32_t* bands;        /* band sequence numbers, owned */
  int32_t envelope_flag; /* 1 when the tile range is set */
  int32_t min_column;
  int32_t min_row;
  int32_t max_column;
  int32_t max_row;
  int32_t interleave;    /* tile order, default 2 */
} GV_RASCONSTRAINT;

/* ---- index definitions ---- */

#define GV_INDEX_NAME_SIZE 32
#define GV_INDEX_COLUMN_SIZE 33 /* reader's slot of one column name */

typedef struct GV_INDEX_DEF {
  int16_t num_columns;
  char** columns;                 /* one name per column */
  char name[GV_INDEX_NAME_SIZE];
  int32_t unique;                 /* non-zero: a unique index */
  int32_t* ascending;             /* one flag per column, non-zero: ascending */
} GV_INDEX_DEF;

/* ---- locators ---- */

#define GV_LOCATOR_TAG "LoC"
#define GV_LOCATOR_PROPERTY_NAME_SIZE 33
#define GV_LOCATOR_PROPERTY_VALUE_SIZE 256
#define GV_LOCATOR_MAX_PROPERTIES 1024 /* the most properties a reader takes */
#define GVS_INVALID_LOCATOR_CATEGORY (-273)
#define GVS_INVALID_LOCATOR_NAME (-274)
#define GVS_INVALID_LOCATOR_TYPE (-277)

typedef struct GV_LOCATORINFO {
  char tag[4]; /* "LoC"; the reader keeps its own */
  int32_t id;
  char name[32];
  char owner[32];
  char category[32];
  int32_t type; /* 0 template, 1 validated, 2 defined */
  char description[64];
  int32_t num_properties;
  char** property_names;  /* GVS_allocate_string_array blocks, owned */
  char** property_values;
} GV_LOCATORINFO;

/* ---- helpers ---- */

/* Query type 4 and every field after the tag 0; a null record is ignored. */
void GVS_initialize_queryinfo(GV_QUERYINFO* info);
/* 1 when a writer may send the constraint: a band count of -1 (all bands), 0, or up to
   GV_RASCONSTRAINT_MAX_BANDS with its list; else 0. Readers take nothing else. */
int GVS_rasconstraint_sendable(const GV_RASCONSTRAINT* constraint);
/* Frees the band list and the record; a null record is ignored. */
void GVS_rasconstraint_free(GV_RASCONSTRAINT* constraint);
/* The wire part of a raster attribute record, empty: ids, sizes and counters 0, compression
   type and pyramid level -1, the extent's minimums 2147483647.0 and maximums 0. */
void GVS_rasterattr_clear(RASTERATTR* attr);
/* -65 null; -274 empty name; -273 empty category; -277 type not 0 to 2; -66 a property
   without name or value; else 0. */
int GVS_verify_locator(const GV_LOCATORINFO* locator);

/* 1 when a lineage block of length bytes is whole: its first varLONG gives the byte count of
   the rest, which fills the block exactly; else 0. Readers refuse other blocks, so a writer
   never reads past one. */
int GVS_lineage_block_ok(const unsigned char* block, int32_t length);
/* The ids of a state's lineage block (its first varLONG the byte count of the rest, as the
   catalogue stores it): at most `count` ids into `ids` (null: only counted), none read past
   the byte count. Returns the number of ids; 0 for a null block. */
int32_t GVS_lineage_ids(const unsigned char* block, int32_t count, int32_t* ids);

/* Releases what the channel readers allocate inside these records (the records themselves stay
   the caller's): the construct's names and clause; the query description's lists, clauses and
   construct; each index definition's lists; each locator's property blocks. */
void GVS_construct_release(GV_SQL_CONSTRUCT* construct);
void GVS_queryinfo_release(GV_QUERYINFO* info);
void GVS_index_defs_free(int32_t count, GV_INDEX_DEF* definitions);
void GVS_locator_release(GV_LOCATORINFO* locator);

#ifdef __cplusplus
}

namespace gvb {

/* Names read one at a time into slots of one size, room made as they arrive (a count that
   announces many names sets nothing aside), then handed over as one block of
   GVS_allocate_string_array. */
class NameSlots {
 public:
  explicit NameSlots(int32_t slot) : slot_(slot) {}
  NameSlots(const NameSlots&) = delete;
  NameSlots& operator=(const NameSlots&) = delete;
  ~NameSlots();
  /* A zeroed slot for the next name, valid until the next call; null when memory ran out. */
  char* next();
  /* The names as one block (null for none): 0, or GVB_SERVER_NO_MEMORY. */
  int finish(char*** names);

 private:
  int32_t slot_;
  int32_t count_ = 0;
  size_t capacity_ = 0; /* bytes */
  char* bytes_ = nullptr;
};

}  // namespace gvb

#include <cstddef>
#include <vector>

/* The ids of a state's lineage (GVS_lineage_ids) as a vector. */
inline std::vector<int32_t> GVS_lineage_id_vector(const unsigned char* block, int32_t count) {
  std::vector<int32_t> ids(static_cast<std::size_t>(GVS_lineage_ids(block, count, nullptr)));
  GVS_lineage_ids(block, static_cast<int32_t>(ids.size()), ids.data());
  return ids;
}
#endif

#endif
