// Records that cross the wire: the listener handshake, releases, layers, catalogue objects,
// statistics, locks and the listener's instance records.
//
// Every wire "long" is 32 bits, so every numeric field is a fixed-width integer. Character
// fields hold NUL-terminated strings: a field of n bytes holds at most n - 1 characters, and
// the XDR readers refuse a longer string instead of cutting it or writing past the field.
// Geometry records (points, envelopes in system units, feature headers, coordinate
// references) belong to the shape-geometry library and are declared there.
#ifndef GVB_RECORDS_H
#define GVB_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Protocol releases a client announces to the listener. */
#define GVB_PROTOCOL_RELEASE 81100
#define GVB_PROTOCOL_RELEASE_OLD 3020

/* Listener request types. */
#define GVB_REQUEST_CONNECT 2
#define GVB_REQUEST_ADMIN (-1)

/* Wire bounds of the handshake strings. */
#define GVB_HANDSHAKE_STRING_BOUND 256
#define GVB_ASV_SHORT_NAME_BOUND 64
#define GVB_OPEN_RES_TEXT_SIZE 512

/* ---- listener handshake ---- */

/* Strings through pointers: an XDR decoder fills a non-null pointer, which must then hold
   bound + 1 bytes, or allocates the string (release it with xdr_free). */
typedef struct client_user_info {
  char* user_name;
  char* second_value; /* a channel name, or the scrambled password with the client time */
} client_user_info;

typedef struct req4io {
  int32_t request_type; /* GVB_REQUEST_CONNECT or GVB_REQUEST_ADMIN */
  char* platform;
  char* host_name;
  char* database;
  int32_t flags;
  client_user_info user;
  int32_t protocol_release;
} req4io;

typedef struct asvreq4io {
  int32_t request_type;
  char* names[4];
  char* short_name;
  int32_t value1; /* sent after value2 */
  int32_t value2;
  int32_t flags;
  client_user_info user;
  int32_t protocol_release;
} asvreq4io;

typedef struct open_res {
  int32_t status;
  int32_t server_pid;
  int32_t answer_id1;
  int32_t answer_id2;
  int32_t port1;
  int32_t port2;
  int32_t max_buffer_size;
  int32_t channel_kind;
  int32_t channel_layout; /* 1 XDR, 0 native */
  int32_t server_status;  /* from here on: current protocol only */
  int32_t dbms_error;
  char text1[GVB_OPEN_RES_TEXT_SIZE];
  char text2[GVB_OPEN_RES_TEXT_SIZE];
} open_res;

/* ---- small shared records ---- */

/* A point with z, in system units. */
typedef struct POINT3D {
  int32_t x;
  int32_t y;
  int32_t z;
} POINT3D;

typedef struct GV_ENVELOPE {
  double minx;
  double miny;
  double maxx;
  double maxy;
} GV_ENVELOPE;

#define GVB_RELEASE_DESC_SIZE 96
#define GVB_RELEASE_DESC_OLD_SIZE 64 /* major release below 4 */

typedef struct RELEASE {
  int32_t major;
  int32_t minor;
  int32_t bug;
  char desc[GVB_RELEASE_DESC_SIZE];
  int32_t protocol_release;
} RELEASE;

typedef struct MESSAGE {
  int32_t code;
  char text[512];
} MESSAGE;

typedef struct REQUEST {
  int32_t value0;
  char name[64];
  char strings[4][32];
  char short_text[10];
  int32_t values[5];
} REQUEST;

/* ---- layers ---- */

struct GmCoordRef; /* the shape-geometry library's coordinate reference */

/* Layer entity-type and option flags. */
#define GVB_LAYER_HAS_Z 0x10000
#define GVB_LAYER_HAS_MEASURES 0x80000
#define GVB_LAYER_HAS_ANNO 0x200000
#define GVB_LAYER_HAS_CAD 0x400000

typedef struct LAYER {
  int32_t tag; /* local to each side */
  int32_t layer_id;
  GV_ENVELOPE extent;
  char description[64];
  double grid_size1;
  double grid_size2;
  double grid_size3;
  int32_t layer_config; /* entity types and options */
  char database_name[32];
  char owner[32];
  char table_name[160];
  char spatial_column[32];
  int32_t creation_date;
  int32_t privileges;
  char config_keyword[32];
  int32_t optimal_array_size;
  int32_t stats_date;
  uint32_t minimum_id;
  struct GmCoordRef* coordref; /* sent after the layer, never by xdr_LAYER */
  int32_t layer_mask;        /* current form only */
  int32_t base_layer_id;     /* current form only */
} LAYER;

/* ---- statistics ---- */

#define GVB_GRID_LEVELS 3

typedef struct GV_GRID_STATS {
  int32_t index_records;
  int32_t features;
  int32_t max_features_per_cell;
  int32_t grid_cells;
  int32_t features_in_one_cell;
  int32_t group_counts[8];
} GV_GRID_STATS;

typedef struct S_INDEX_STATS {
  char table_name[226];
  char spatial_column[32];
  int32_t num_levels;
  GV_GRID_STATS grid[GVB_GRID_LEVELS]; /* all three always travel */
} S_INDEX_STATS;

typedef struct LAYER_STATS {
  int32_t layer_id;
  int32_t nil_shapes;
  int32_t points;
  int32_t multipoints;
  int32_t lines;
  int32_t multilines;
  int32_t simple_lines;
  int32_t multi_simple_lines;
  int32_t areas;
  int32_t multiareas;
  int32_t total_features;
  GV_ENVELOPE extent;
  int32_t last_modified;
  int32_t min_feature_id;
  int32_t max_feature_id;
  int32_t min_points;
  int32_t max_points;
  double min_area;
  double max_area;
  double min_length;
  double max_length;
  double avg_points;
  double avg_area;
  double avg_length;
} LAYER_STATS;

/* ---- database objects ---- */

typedef struct REGISTRATION {
  int32_t tag; /* travels in the native image */
  int32_t registration_id;
  char database_name[32];
  char owner[32];
  char table_name[160];
  char rowid_column[32];
  char description[64];
  int32_t object_flags;
  uint32_t registration_date;
  int32_t privileges;
  char config_keyword[32];
  uint32_t minimum_id;
  char imv_view_name[160];
} REGISTRATION;

typedef struct METADATA {
  int32_t tag; /* local to each side */
  int32_t record_id;
  char object_name[160];
  char object_owner[32];
  int32_t object_type;
  char class_name[32];
  char property[32];
  char prop_value[255];
  char description[65];
  uint32_t creation_date; /* date of last change */
} METADATA;

typedef struct RASTERCOLUMN {
  int32_t tag; /* local to each side */
  int32_t rastercolumn_id;
  char description[64];
  char database_name[32]; /* travels as all 32 bytes */
  char owner[32];
  char table_name[160];
  char raster_column[32];
  int32_t creation_date;
  int32_t privileges;
  char config_keyword[32];
  uint32_t minimum_id;
  int32_t srid; /* coordinate-reference binding */
  int32_t rastercolumn_mask; /* load mode, type code */
  struct GmCoordRef* coordref; /* native channels only */
} RASTERCOLUMN;

struct rasterband_stats;
struct rasterband_colormap;

typedef struct RASTERBAND {
  int32_t tag; /* local to each side */
  int32_t rasterband_id;
  int32_t band_number;
  int32_t creation_date;
  int32_t last_modified;
  int32_t band_flags;
  int32_t band_types; /* pixel type and compression word */
  int32_t band_width;
  int32_t band_height;
  int32_t block_width;
  int32_t block_height;
  double block_origin_x;
  double block_origin_y;
  int32_t raster_id;
  int32_t rastercolumn_id;
  GV_ENVELOPE extent;
  char band_name[64];
  /* Never sent: a decoded band starts without them. */
  struct rasterband_stats* stats;
  struct rasterband_colormap* colormap;
  int32_t image_word; /* travels in the native image */
  int32_t loaded_mask;
} RASTERBAND;

typedef struct RASTER {
  int32_t tag; /* local to each side */
  int32_t raster_id;
  int32_t rastercolumn_id;
  char description[64];
} RASTER;

/* The wire part of a raster attribute record; the raster client keeps the rest. */
typedef struct RASTERATTR {
  int32_t access_mode; /* 1 made for loading or updating, 0 for reading */
  int32_t mosaic_mode;
  int32_t raster_id;
  int32_t tile_width;
  int32_t tile_height;
  int32_t image_width;
  int32_t image_height;
  int32_t band_count;
  int32_t pixel_type;
  int32_t compression_type;
  int32_t pyramid_level;
  int32_t colormap_length; /* bytes of the serialised colour map sent after the record */
  GV_ENVELOPE extent;
  int32_t pyramid_second;
  int32_t pyramid_set;
  int32_t delete_area;
  int32_t pyramid_interpolation;
} RASTERATTR;

typedef struct STATE {
  int32_t tag; /* travels in the native image */
  int32_t state_id;
  char owner[32];
  uint32_t creation_time;
  uint32_t closing_time; /* 0 while open */
  int32_t lineage_length; /* number of states in the lineage */
  unsigned char* lineage; /* varLONG block, sent after the records of a list */
} STATE;

#define GVB_VERSION_ACCESS_PUBLIC 1
#define GVB_VERSION_ACCESS_PROTECTED 2

typedef struct VERSION {
  int32_t tag; /* travels in the native image */
  char version_name[64];
  char version_owner[32];
  int32_t version_id;
  uint32_t access;
  int32_t state_id;
  char description[64];
  char parent_name[64];
  char parent_owner[32];
  int32_t parent_version_id;
  uint32_t creation_time;
} VERSION;

typedef struct LOGFILE {
  int32_t tag; /* travels in the native image */
  char logfile_name[226];
  char target_table[226];
  char target_column[32];
  int32_t logfile_registration_id; /* registration id stored with the log file */
  int32_t logfile_id;
  int32_t logfile_data_id;
  int32_t flags;
  uint32_t session_tag;
  int32_t target_registration_id;
  REGISTRATION registration;
} LOGFILE;

typedef struct GV_SPATIALREF {
  int32_t tag; /* local to each side */
  int32_t srid;
  char description[64];
  char auth_name[256];
  int32_t auth_srid;
  struct GmCoordRef* coordref;
} GV_SPATIALREF;

/* ---- locks ---- */

typedef struct GV_LAYER_LOCKS {
  char user_name[36];
  int32_t lock_type;
  GV_ENVELOPE area;
} GV_LAYER_LOCKS;

typedef struct GV_TABLE_LOCK {
  char user_name[36];
  int32_t lock_type;
} GV_TABLE_LOCK;

typedef struct GV_VERSION_LOCK {
  char user_name[36];
  int32_t lock_type;
} GV_VERSION_LOCK;

typedef struct GV_OBJECT_LOCK {
  int32_t tag; /* travels in the native image */
  int32_t pid;
  char owner[32];
  int32_t object_id;
  int32_t object_type;
  int32_t application_id;
  int16_t lock_mode;
} GV_OBJECT_LOCK;

/* ---- the listener's instance records ---- */

#define GVB_LISTENER_ACCEPTING 1
#define GVB_INSTANCE_NAME_SIZE 33
#define GVB_INSTANCE_STRING_BOUND 512

typedef struct GV_INSTANCE_STATUS {
  RELEASE release;
  int32_t connected_servers;
  int32_t listener_state; /* GVB_LISTENER_ACCEPTING, other values paused */
} GV_INSTANCE_STATUS;

typedef struct GV_INSTANCE_USER {
  int32_t pid;
  int32_t xdr_client; /* 1 when the client talks XDR */
  int32_t connect_time;
  char platform[GVB_INSTANCE_NAME_SIZE];
  char host_name[GVB_INSTANCE_NAME_SIZE];
  char user_name[GVB_INSTANCE_NAME_SIZE];
} GV_INSTANCE_USER;

typedef struct GV_INSTANCE_STATS {
  int32_t pid;
  int32_t features_read;
  int32_t features_written;
  int32_t requests;
  int32_t locks;
  int32_t partial_buffers;
  int32_t buffers_sent;
  int32_t buffered_features;
  int32_t buffered_kbytes;
} GV_INSTANCE_STATS;

typedef struct GV_INSTANCE_LOCK {
  int32_t pid;
  int16_t layer_number;
  int32_t lock_type;
} GV_INSTANCE_LOCK;

typedef struct GV_INSTANCE_STATE_LOCK {
  int32_t pid;
  int32_t state_id;
  int16_t lock_type;
} GV_INSTANCE_STATE_LOCK;

typedef struct GV_INSTANCE_TABLE_LOCK {
  int32_t pid;
  int32_t registration_id;
  int16_t lock_type;
} GV_INSTANCE_TABLE_LOCK;

typedef struct GV_INSTANCE_VERSION_LOCK {
  int32_t pid;
  int32_t version_id;
  int16_t lock_type;
} GV_INSTANCE_VERSION_LOCK;

#define GVB_DBMS_ID_DB2 8

typedef struct GV_INSTANCE_CONFIG {
  int32_t connections;
  int32_t locks;
  int32_t statelocks;
  int32_t maxtablelocks;
  int32_t objectlocks;
  int32_t timeout;
  int32_t minbufsize;
  int32_t maxbufsize;
  int32_t minbufobjects;
  int32_t unused; /* sent as the listener leaves it: 0 */
  int32_t maxblobsize;
  int32_t blobmem;
  int32_t autocommit;
  int32_t maxinitialfeats;
  int32_t maxdistinct;
  int32_t maxstreams;
  int32_t streampoolsize;
  int32_t layers;
  int32_t registrations;
  int32_t rastercolumns;
  int32_t shapeptsbufsize;
  int32_t attrbufsize;
  int32_t blobbufsize;
  int32_t rasterbufsize;
  int32_t maxarraysize;
  int32_t maxarraybytes;
  int32_t maxtimediff;
  char home_dir[GVB_INSTANCE_STRING_BOUND];
  char log_dir[GVB_INSTANCE_STRING_BOUND];
  char tmp_dir[GVB_INSTANCE_STRING_BOUND];
  int32_t dbms_id;
  int32_t dbms_properties; /* travels after connected_servers */
  int32_t connected_servers;
  int32_t statecaching;
  int32_t tcpkeepalive;
  int32_t readonly;
} GV_INSTANCE_CONFIG;

#ifdef __cplusplus
}
#endif

#endif
