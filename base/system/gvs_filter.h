// Spatial filter analysis, spatial-index parameters, calendar and cell-size helpers shared by
// the client and the server. The map of geometry-library codes is in gvs_shape_errors.h.
#ifndef GVS_FILTER_H
#define GVS_FILTER_H

#include <stdint.h>

#include "gm/gm81.h"
#include "system/gvb_records.h"
#include "system/gvs_shape_errors.h" /* filter users map shape errors too */
#include "system/strm_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses of this module. */
#define GVS_INVALID_GRID_SIZE (-33)
#define GVS_INVALID_FILTER_TYPE (-119)
#define GVS_INVALID_FILTERS (-127)
#define GVS_RELATION_NOT_COMPILED (-217) /* a relation text that does not compile or fit its slot */
#define GVS_INVALID_COORDREF (-141)
#define GVS_INVALID_INDEX_PARAMETER (-317)
#define GVS_INVALID_INDEX_TYPE (-318)

/* Filter types. */
#define GV_SHAPE_FILTER 1
#define GV_ID_FILTER 2

/* Search methods. */
#define SM_ENVP 0
#define SM_ENVP_BY_GRID 1
#define SM_CP 2
#define SM_LCROSS 3
#define SM_COMMON 4
#define SM_CP_OR_LCROSS 5
#define SM_ET_OR_AI 6
#define SM_AI 7
#define SM_AI_NO_ET 8
#define SM_PC 9
#define SM_SC 10
#define SM_PC_NO_ET 11
#define SM_SC_NO_ET 12
#define SM_PIP 13
#define SM_IDENTICAL 15
#define SM_CBM 16

/* The search filter of a stream query (512 bytes on the wire, written field by field). The
   shape and the feature id share one slot: only a shape filter's shape is a shape. */
#define GVS_FILTER_TABLE_SIZE 226
#define GVS_FILTER_COLUMN_SIZE 32
typedef struct GVS_SEARCH_FILTER {
  char table[GVS_FILTER_TABLE_SIZE];    /* owner-qualified table name */
  char column[GVS_FILTER_COLUMN_SIZE];  /* spatial column name */
  int32_t filter_type;                  /* GV_SHAPE_FILTER or GV_ID_FILTER */
  union {                               /* one slot, read by the filter type: */
    GmShape* shape;                     /* shape filter: the search shape */
    int32_t fid;                        /* id filter: the feature id */
  };
  char id_table[GVS_FILTER_TABLE_SIZE]; /* id filter: the feature's table */
  int32_t method;                       /* search method */
  int32_t truth;                        /* non-zero: a feature must pass; 0: it must not */
  char* relation_text;                  /* SM_CBM: the relation text */
  char* compiled_relation;              /* SM_CBM: its compiled form */
} GVS_SEARCH_FILTER;

/* Spatial-index types. */
#define SPIDX_GRID 1
#define SPIDX_DBTUNE 0
#define SPIDX_NONE (-1)
#define SPIDX_RTREE (-2)
#define SPIDX_FIXED (-3)
#define SPIDX_HYBRID (-4)
#define SPIDX_INVALID (-5)

/* Smallest grid cell in system units. */
#define GVS_MIN_GRID_SYSTEM_UNITS 256

/* Search envelope analysis: the cheapest (or, for SM_SC, SM_SC_NO_ET and SM_IDENTICAL, the
   common) envelope of the filters that must pass; no_rows is set to 1 when no row can pass. */
int GVS_analyze_filters(int16_t count, const GVS_SEARCH_FILTER* filters, int32_t grid_size,
                        int32_t* no_rows, GmEnvelope* envelope);

int GVS_spatial_index_array_to_params(double gsize1, double gsize2, double gsize3, int32_t* type,
                                      double* p1, double* p2, double* p3);
int GVS_spatial_index_array_get_type(int32_t* type, double gsize1, double gsize2, double gsize3);
int GVS_spatial_index_params_to_array(int32_t type, double p1, double p2, double p3,
                                      double* gsize1, double* gsize2, double* gsize3);
int GVS_verify_spatial_index_parameters(int32_t type, double p1, double p2, double p3,
                                        const GmCoordRef* reference);
int GVS_verify_grid_sizes(const GmCoordRef* reference, double grid1, double grid2, double grid3);

/* The layer's spatial index from its three grid sizes; with verify, the parameters are checked
   against the layer's coordinate reference. */
int GVS_layerinfo_get_spatial_index(const LAYER* layer, int32_t* type, double* p1, double* p2, double* p3,
                                    int verify);
int GVS_layerinfo_get_spatial_index_type(const LAYER* layer, int32_t* type);

/* Record checks: -65 for a null record, else the first rule broken, else 0. */
#define GVS_TABLE_NOT_FOUND (-37)
#define GVS_COLUMN_NOT_FOUND (-38)
#define GVS_INVALID_COLUMN_TYPE (-53)
#define GVS_INVALID_COLUMN_DEF (-56)
#define GVS_INVALID_VERSION_NAME (-171)
#define GVS_INVALID_STATE_ID (-181)
#define GVS_INVALID_RASTERCOLUMN_ID (-227)
#define GVS_INVALID_RASTER_ID (-229)
#define GVS_INVALID_RASTERBAND (-243)
/* Registration object flag: the table has a row-id column. */
#define GVS_REGISTRATION_HAS_ROWID 1
/* Band flags, and the marks of what changed (RASTERBAND.loaded_mask). */
#define GVS_BAND_HAS_COLORMAP 0x2000
#define GVS_BAND_HAS_STATS 0x8000
#define GVS_BAND_STATS_CHANGED 1
#define GVS_BAND_COLORMAP_CHANGED 2

int GVS_verify_registration(const REGISTRATION* registration);
int GVS_verify_version(const VERSION* version);
int GVS_verify_rastercolumn(const RASTERCOLUMN* rastercolumn);
int GVS_verify_rasterband(const RASTERBAND* rasterband);
int GVS_verify_raster(const RASTER* raster);
int GVS_verify_column_def(int16_t count, const column_def* definitions);
/* A new array (malloc'd) with a copy of the definitions. */
int GVS_column_def_duplicate(int16_t count, const column_def* definitions, int16_t* out_count,
                             column_def** out_copy);
/* 1 when a raster column of the row carries a value. */
int GVS_raster_present(const stream_row* row);

/* Calendar (Gregorian, months 1 to 12). */
int GVS_get_day_of_week(int month, int day, int year);
int GVS_get_day_of_year(int month, int day, int year);

int GVS_cell_size_equal(double a, double b, double magnitude);
/* One block: count pointers, then count strings of length bytes each. The caller frees it. */
int GVS_allocate_string_array(char*** array, int32_t count, int32_t length);

#ifdef __cplusplus
}
#endif

#endif
