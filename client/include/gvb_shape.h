/* The client's geometry API: shapes, coordinate references, annotation, CAD data, point tables
   and shape tables. Every call returns 0 or a negative status (predicates 1 or 0).
   The CAD record and GV_ENVELOPE are defined here unless the common library's headers
   (system/cfeature.h, system/gvb_records.h) came first: code inside the tree includes those
   before this header. */
#ifndef GVB_SHAPE_H
#define GVB_SHAPE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the handles and calls through which a program builds, edits, measures, compares and
   stores geometry. A coordinate reference comes first, since shapes, point tables and shape tables
   are created from one. The calls that derive a shape read const inputs and write into a result
   handle the caller has already created, while the editing calls change their shape in place. The
   typedefs for shapes, references, annotation and tables are incomplete types, so programs can
   hold pointers to them but can't read, copy by assignment or take the size of what lies behind. */
typedef struct GmShape GV_SHAPE;
typedef struct GmCoordRef GV_COORDREF;
typedef struct anno GV_ANNO;
typedef struct GV_PTABLE GV_PTABLE;
typedef struct GV_STABLE GV_STABLE;
struct crs_object;              /* projection-library objects: coordinate systems, transformations */
struct GVS_SEARCH_FILTER;       /* the spatial filter of stream queries */

/* The CAD record: opaque bytes a shape carries. Programs read and fill its fields. */
#ifndef GVS_CFEATURE_H
struct cad {
  /* Exactly four bytes: the three letters and the terminating zero, so the mark can be compared as
     a string while the record is live. */
  char tag[4];         /* "CaD" while live */
  /* Counts used bytes, not allocated ones, so it must stay between 0 and size. A record with size
     100 and length 40 has room for 60 more bytes. */
  int32_t length;      /* bytes in use; 0: no CAD data */
  /* Has to change together with data: a size larger than the real block would let a writer run
     past its end. */
  int32_t size;        /* allocated size of data */
  /* Assigning one record to another copies this pointer, not the bytes, and would leave two
     records owning one block. */
  unsigned char* data; /* owned by the record */
};
#endif
typedef struct cad GV_CAD;

/* Carries just the plane position. Elevations and measures travel in separate double arrays beside
   the points, where entry i belongs to point i. */
typedef struct GV_POINT {
  double x, y;
} GV_POINT;

/* Also a record of the wire (the common library's records define it the same way). */
#if !defined(GVB_RECORDS_H) && !defined(GV_ENVELOPE_DEFINED)
#define GV_ENVELOPE_DEFINED
/* The guard macro keeps a second header from defining the record again. As the record also travels
   on the wire, the order and type of the four doubles can't change on one side alone. */
typedef struct GV_ENVELOPE {
  double minx, miny, maxx, maxy;
} GV_ENVELOPE;
#endif

/* The relation record of the relation finder. */
#define GV_RELATION_MATRIX_SIZE 16
/* Filled by GV_shape_find_CBM_relation and read by GV_shape_evaluate_CBM, so it is the one thing
   passed between the two. It holds no pointers, and plain assignment copies it completely. */
typedef struct GV_RELATION {
  int32_t first_type;
  int32_t second_type;
  int32_t facts;
  /* A fixed array of 16 characters with no room set aside for a terminator; read it by its size,
     not as a C string. */
  char matrix[GV_RELATION_MATRIX_SIZE];
} GV_RELATION;

/* A point as point tables hand it out. */
typedef struct GV_PTABLE_POINT {
  /* Unlike GV_POINT, z sits inside the record here, so an array of these can't be passed where a
     GV_POINT array is expected: the strides differ. */
  double x, y, z;
  int32_t mask;
} GV_PTABLE_POINT;

/* Gets a run of points with its count, so the function must loop over the points. It returns
   nothing and thus has no return value with which to report a failure; such a result has to go
   through value. */
typedef void (*GV_PTABLE_CALLBACK)(void* value, GV_PTABLE_POINT* points, int32_t count);
/* Gets one shape per call, with the id and the value that GV_stable_add_shape took. In contrast to
   the point callback it returns an int. */
typedef int (*GV_STABLE_CALLBACK)(void* value, GV_SHAPE* shape, int32_t id, int32_t slot_value, int16_t count,
                                  int32_t* results);

/* Entity types. */
#define GV_SHAPE_NIL 0
/* The nonzero entity types are separate bits, so the multipart bit can stand beside a kind: 8 |
   256 is 264, and 264 & 8 still finds the area. Nil is 0 and has no bit, so it needs a comparison
   with ==, not a mask. */
#define GV_SHAPE_POINT 1
#define GV_SHAPE_LINE 2
#define GV_SHAPE_SIMPLE_LINE 4
#define GV_SHAPE_AREA 8
#define GV_SHAPE_MULTIPART 256

/* Works on a bare code without a handle, so it can translate a failure even when no shape was
   produced. */
int GVS_map_shape_error_to_client(int code);
/* Pairs with GVS_rebuild_transmitted_coordsys: this one belongs before the reference is sent, the
   other after it is received. Both take a reference that isn't const and work on it in place. */
int GVS_prepare_coordsys_for_transmission(GV_COORDREF* reference);
int GVS_rebuild_transmitted_coordsys(GV_COORDREF* reference);

/* Coordinate references. */
int GV_coordref_create(GV_COORDREF** reference);
/* Takes the handle by value, so the caller's variable still holds the old address afterwards and
   must not be used again. */
void GV_coordref_free(GV_COORDREF* reference);
/* The destination is a single pointer, so it has to be a reference already made with
   GV_coordref_create; the call can't hand back a new one. */
int GV_coordref_duplicate(const GV_COORDREF* source, GV_COORDREF* destination);
int GV_coordref_get_coordsys(const GV_COORDREF* reference, struct crs_object** coordsys);
int GV_coordref_set_coordsys(GV_COORDREF* reference, const struct crs_object* coordsys);
/* No buffer size is passed, so the caller must supply room for the whole description and its
   terminator. */
int GV_coordref_get_description(const GV_COORDREF* reference, char* description);
int GV_coordref_set_by_description(GV_COORDREF* reference, const char* description);
int GV_coordref_get_id(const GV_COORDREF* reference, int32_t* id);
int GV_coordref_set_by_id(GV_COORDREF* reference, int32_t id);
/* Can be read here but has no setter beside it, in contrast to the id, which GV_coordref_set_by_id
   takes. */
int GV_coordref_get_srid(const GV_COORDREF* reference, int32_t* srid);
int GV_coordref_get_xy(const GV_COORDREF* reference, double* falsex, double* falsey, double* xyunits);
int GV_coordref_set_xy(GV_COORDREF* reference, double falsex, double falsey, double xyunits);
int GV_coordref_get_xy_envelope(const GV_COORDREF* reference, GV_ENVELOPE* envelope);
/* An alternative to GV_coordref_set_xy: the caller gives the area to cover in place of the offsets
   and units. The z and m ranges have the same pair of setters. */
int GV_coordref_set_xy_by_envelope(GV_COORDREF* reference, const GV_ENVELOPE* envelope);
int GV_coordref_get_z(const GV_COORDREF* reference, double* offset, double* units);
int GV_coordref_set_z(GV_COORDREF* reference, double offset, double units);
int GV_coordref_get_z_range(const GV_COORDREF* reference, double* min, double* max);
int GV_coordref_set_z_by_range(GV_COORDREF* reference, double min, double max);
int GV_coordref_get_m(const GV_COORDREF* reference, double* offset, double* units);
int GV_coordref_set_m(GV_COORDREF* reference, double offset, double units);
int GV_coordref_get_m_range(const GV_COORDREF* reference, double* min, double* max);
int GV_coordref_set_m_by_range(GV_COORDREF* reference, double min, double max);

/* Annotation. */
int GV_anno_create(GV_ANNO** anno);
void GV_anno_free(GV_ANNO* anno);
int GV_anno_duplicate(const GV_ANNO* source, GV_ANNO* destination);
/* Writes into the caller's buffer without knowing its size, so the buffer must hold the text and
   its terminator. */
int GV_anno_get_text(const GV_ANNO* anno, char* text);
int GV_anno_set_text(GV_ANNO* anno, const char* text);
int GV_anno_get_text_size(const GV_ANNO* anno, double* first, double* second);
int GV_anno_set_text_size(GV_ANNO* anno, double first, double second);
int GV_anno_get_justification(const GV_ANNO* anno, int32_t* justification);
int GV_anno_set_justification(GV_ANNO* anno, int32_t justification);
int GV_anno_get_level(const GV_ANNO* anno, int32_t* level);
int GV_anno_set_level(GV_ANNO* anno, int32_t level);
int GV_anno_get_symbol(const GV_ANNO* anno, int32_t* symbol);
int GV_anno_set_symbol(GV_ANNO* anno, int32_t symbol);
int GV_anno_get_offset(const GV_ANNO* anno, double* x, double* y);
int GV_anno_set_offset(GV_ANNO* anno, double x, double y);
/* Fills a shape the caller created beforehand; the placement getter works the same way. */
int GV_anno_get_leader(const GV_ANNO* anno, GV_SHAPE* shape);
int GV_anno_set_leader(GV_ANNO* anno, const GV_SHAPE* shape);
int GV_anno_get_placement(const GV_ANNO* anno, GV_SHAPE* shape);
int GV_anno_set_placement(GV_ANNO* anno, const GV_SHAPE* shape);
int GV_anno_get_alignment(const GV_ANNO* anno, int32_t* alignment);
int GV_anno_set_alignment(GV_ANNO* anno, int32_t alignment);

/* CAD data. */
int GV_cad_create(GV_CAD** cad);
void GV_cad_free(GV_CAD* cad);
int GVS_initialize_cad(GV_CAD* cad);
/* Acts on the record's own buffer, so a pointer taken from data earlier shouldn't be relied on
   after this call. */
int GVS_cad_allocate_buffer(GV_CAD* cad, int32_t size);

/* Shapes: lifecycle. */
int GV_shape_create(const GV_COORDREF* reference, GV_SHAPE** shape);
int GV_shape_duplicate(const GV_SHAPE* source, GV_SHAPE* destination);
void GV_shape_free(GV_SHAPE* shape);
/* Needs the same count that came with the array, because the array itself carries no length. It is
   the release for results handed out through a GV_SHAPE*** argument. */
void GV_shape_free_array(int32_t count, GV_SHAPE** array);
int GV_shape_make_nil(GV_SHAPE* shape);

/* Shapes: editing in place. */
int GV_shape_add_island(GV_SHAPE* shape, int32_t part, const GV_SHAPE* island);
/* The shape being changed comes last here and in the insert and replace calls, but first in the
   island and delete calls. Const marks the one that is only read; swapping two shape pointers may
   otherwise pass as a mere compiler warning. */
int GV_shape_add_part(const GV_SHAPE* part, GV_SHAPE* shape);
int GV_shape_insert_part(const GV_SHAPE* part, int32_t position, GV_SHAPE* shape);
int GV_shape_replace_part(const GV_SHAPE* source, int32_t part, GV_SHAPE* shape);
/* The stretch is named by coordinates rather than by point numbers, and count is the length of
   path, not of the shape. */
int GV_shape_change_path(GV_SHAPE* shape, const GV_POINT* from, const GV_POINT* to, int32_t count,
                         const GV_POINT* path);
int GV_shape_delete_island(GV_SHAPE* shape, int32_t part, int32_t subpart);
int GV_shape_delete_part(GV_SHAPE* shape, int32_t part);
int GV_shape_delete_path(GV_SHAPE* shape, const GV_POINT* from, const GV_POINT* to);
int GV_shape_delete_point(GV_SHAPE* shape, const GV_POINT* point);
int GV_shape_extend_line(GV_SHAPE* shape, const GV_POINT* point, int32_t at_start);
int GV_shape_move_point(GV_SHAPE* shape, const GV_POINT* from, const GV_POINT* to);
int GV_shape_replace_path_with_arc(GV_SHAPE* shape, const GV_POINT* from, const GV_POINT* to,
                                   const GV_POINT* through);

/* Shapes: derived from one shape (the annotation follows). */
int GV_shape_as_line(const GV_SHAPE* shape, GV_SHAPE* result);
int GV_shape_as_simple_line(const GV_SHAPE* shape, GV_SHAPE* result);
int GV_shape_as_point(const GV_SHAPE* shape, GV_SHAPE* result);
int GV_shape_as_polygon(const GV_SHAPE* shape, GV_SHAPE* result);
/* The source is const and the outcome goes to result, so clipping leaves the original usable for a
   further clip with another envelope. */
int GV_shape_clip(const GV_SHAPE* shape, const GV_ENVELOPE* envelope, GV_SHAPE* result);
int GV_shape_filter_coordinates(const GV_SHAPE* shape, double tolerance, GV_SHAPE* result);
int GV_shape_interpolate_by_measures(const GV_SHAPE* shape, GV_SHAPE* result);
int GV_shape_generate_buffer(const GV_SHAPE* shape, double distance, int32_t quadrant_points, GV_SHAPE* result);
int GV_shape_generate_convex_hull(const GV_SHAPE* shape, GV_SHAPE* result);
int GV_shape_build(const GV_SHAPE* shape, int32_t kind, int32_t flag, int32_t options, GV_SHAPE* result);

/* Shapes: new shapes without annotation. */
int GV_shape_union(const GV_SHAPE* a, const GV_SHAPE* b, GV_SHAPE* result);
int GV_shape_difference(const GV_SHAPE* a, const GV_SHAPE* b, GV_SHAPE* result);
int GV_shape_symmetrical_difference(const GV_SHAPE* a, const GV_SHAPE* b, GV_SHAPE* result);
int GV_shape_generate_from_part(const GV_SHAPE* shape, int32_t part, GV_SHAPE* result);
int GV_shape_generate_point(int32_t count, const GV_POINT* points, const double* z, const double* m,
                            GV_SHAPE* result);
/* Points of all parts lie in one array and part_offsets, with parts entries, divides it; z and m
   run parallel to points. The simple line and polygon calls take the same layout. */
int GV_shape_generate_line(int32_t count, int32_t parts, const int32_t* part_offsets, const GV_POINT* points,
                           const double* z, const double* m, GV_SHAPE* result);
int GV_shape_generate_simple_line(int32_t count, int32_t parts, const int32_t* part_offsets, const GV_POINT* points,
                                  const double* z, const double* m, GV_SHAPE* result);
int GV_shape_generate_polygon(int32_t count, int32_t parts, const int32_t* part_offsets, const GV_POINT* points,
                              const double* z, const double* m, GV_SHAPE* result);
int GV_shape_generate_rectangle(const GV_ENVELOPE* envelope, GV_SHAPE* result);
int GV_shape_generate_circle(double x, double y, double radius, int32_t points, GV_SHAPE* result);
int GV_shape_generate_ellipse(double x, double y, double major, double minor, double angle, int32_t points,
                              GV_SHAPE* result);
int GV_shape_generate_from_text(const char* text, GV_SHAPE* result);
/* No length is passed, so the bytes themselves must show where the geometry ends, and the caller
   has to supply it complete. The library's binary form below has the same precondition. */
int GV_shape_generate_from_WKB(const unsigned char* bytes, GV_SHAPE* result);
int GV_shape_generate_from_binary(const unsigned char* bytes, GV_SHAPE* result);

/* Shapes: several results (a client shape array, freed with GV_shape_free_array). */
int GV_shape_intersect(const GV_SHAPE* a, const GV_SHAPE* b, int32_t* count, GV_SHAPE*** array);
/* Like the other calls with several results, this allocates the array itself, so the caller passes
   the address of a pointer and later frees with the count received. */
int GV_shape_find_along(const GV_SHAPE* shape, double measure, int32_t* count, GV_SHAPE*** array);
int GV_shape_find_between(const GV_SHAPE* shape, double from, double to, int32_t* count, GV_SHAPE*** array);
int GV_shape_overlay(const GV_SHAPE* a, const GV_SHAPE* b, int32_t* count, GV_SHAPE* a_only, GV_SHAPE*** array,
                     GV_SHAPE* b_only);

/* Shapes: queries. */
int GV_shape_get_area(const GV_SHAPE* shape, int32_t part, double* area);
int GV_shape_get_coordref(const GV_SHAPE* shape, GV_COORDREF* reference);
int GV_shape_get_extent(const GV_SHAPE* shape, int32_t part, GV_ENVELOPE* extent);
int GV_shape_get_length(const GV_SHAPE* shape, int32_t part, double* length);
int GV_shape_get_3D_length(const GV_SHAPE* shape, int32_t part, double* length);
int GV_shape_get_Mrange(const GV_SHAPE* shape, int32_t part, double* min, double* max);
int GV_shape_get_Zrange(const GV_SHAPE* shape, int32_t part, double* min, double* max);
/* Gives the totals needed to size the offset arrays of GV_shape_get_all_points before that call. */
int GV_shape_get_num_parts(const GV_SHAPE* shape, int32_t* parts, int32_t* subparts);
int GV_shape_get_num_subparts(const GV_SHAPE* shape, int32_t part, int32_t* count);
int GV_shape_get_num_points(const GV_SHAPE* shape, int32_t part, int32_t subpart, int32_t* count);
int GV_shape_get_type(const GV_SHAPE* shape, int32_t* entity);
int GV_shape_calculate_distance(const GV_SHAPE* a, const GV_SHAPE* b, double* distance);
int GV_shape_generate_label_point(const GV_SHAPE* shape, GV_POINT* point);
int GV_shape_find_relation(const GV_SHAPE* a, const GV_SHAPE* b, int32_t* facts);
/* None of the five output arrays comes with a capacity, so the caller must size them first from
   the part, subpart and point counts. */
int GV_shape_get_all_points(const GV_SHAPE* shape, int32_t rotation, int32_t* part_offsets, int32_t* subpart_offsets,
                            GV_POINT* points, double* z, double* m);
int GV_shape_get_points(const GV_SHAPE* shape, int32_t part, int32_t rotation, int32_t subpart, GV_POINT* points,
                        double* z, double* m);
/* Well-known text and binary and the library's binary form; sizes count a text's terminator.
   The writers get the buffer's size in *size and answer the size needed. */
int GV_shape_as_text(const GV_SHAPE* shape, int32_t* size, char* text);
/* Ask this first, then allocate: a text of 11 characters gives 12. In GV_shape_as_text the size
   comes before the buffer, in the two binary writers after it. */
int GV_shape_get_text_size(const GV_SHAPE* shape, int32_t* size);
int GV_shape_as_WKB(const GV_SHAPE* shape, unsigned char* buffer, int32_t* size);
int GV_shape_get_WKB_size(const GV_SHAPE* shape, int32_t* size);
int GV_shape_as_binary(const GV_SHAPE* shape, unsigned char* buffer, int32_t* size);
int GV_shape_get_binary_size(const GV_SHAPE* shape, int32_t* size);
int GV_shape_find_CBM_relation(const GV_SHAPE* a, const GV_SHAPE* b, GV_RELATION* relation);
/* Needs the relation record and no shapes, so one computed relation can be tested against several
   texts. The verdict is in truth; the return value is still the status. */
int GV_shape_evaluate_CBM(const GV_RELATION* relation, const char* text, int32_t* truth);

/* Shapes: predicates. */
int GV_shape_is_3D(const GV_SHAPE* shape);
int GV_shape_is_measured(const GV_SHAPE* shape);
int GV_shape_is_line(const GV_SHAPE* shape);
int GV_shape_is_simple_line(const GV_SHAPE* shape);
int GV_shape_is_point(const GV_SHAPE* shape);
int GV_shape_is_polygon(const GV_SHAPE* shape);
int GV_shape_is_multipart(const GV_SHAPE* shape);
int GV_shape_is_nil(const GV_SHAPE* shape);
int GV_shape_is_containing(const GV_SHAPE* a, const GV_SHAPE* b);
int GV_shape_is_crossing(const GV_SHAPE* a, const GV_SHAPE* b);
int GV_shape_is_disjoint(const GV_SHAPE* a, const GV_SHAPE* b);
int GV_shape_is_overlapping(const GV_SHAPE* a, const GV_SHAPE* b);
int GV_shape_is_touching(const GV_SHAPE* a, const GV_SHAPE* b);
int GV_shape_is_within(const GV_SHAPE* a, const GV_SHAPE* b);
int GV_shape_is_equal(const GV_SHAPE* a, const GV_SHAPE* b);
int GV_shape_has_anno(const GV_SHAPE* shape);
int GV_shape_has_cad(const GV_SHAPE* shape);

/* Shapes: annotation, CAD data, coordinate references. */
int GV_shape_get_anno(const GV_SHAPE* shape, GV_ANNO* anno);
int GV_shape_set_anno(GV_SHAPE* shape, const GV_ANNO* anno);
int GV_shape_get_cad(const GV_SHAPE* shape, GV_CAD* cad);
int GV_shape_set_cad(GV_SHAPE* shape, const GV_CAD* cad);
/* Changes the shape itself, whereas GV_shape_change_coordref leaves its source alone, takes a
   transformation and writes a second shape. */
int GV_shape_set_coordref(GV_SHAPE* shape, const GV_COORDREF* reference);
int GV_shape_change_coordref(const GV_SHAPE* shape, const GV_COORDREF* reference,
                             const struct crs_object* geogtran, GV_SHAPE* result);

/* Point tables. */
int GV_ptable_create(const GV_ENVELOPE* envelope, const GV_COORDREF* reference, GV_PTABLE** table);
void GV_ptable_free(GV_PTABLE* table);
int GV_ptable_set_concurrency(GV_PTABLE* table, int32_t policy);
int GV_ptable_add_point(GV_PTABLE* table, const GV_POINT* points, const double* z, int32_t count, int32_t mask);
int GV_ptable_delete_point(GV_PTABLE* table, const GV_POINT* points, const double* z, int32_t count, int32_t mask);
int GV_ptable_add_shape(GV_PTABLE* table, const GV_SHAPE* shape, int32_t mask);
int GV_ptable_delete_shape(GV_PTABLE* table, const GV_SHAPE* shape, int32_t mask);
int GV_ptable_snap(GV_PTABLE* table, const GV_POINT* point, double z, double tolerance, int32_t mask,
                   GV_PTABLE_POINT* result, int32_t method);
/* Points arrive through the callback rather than in an array, so there is nothing to free; value
   is handed on to give the callback its context. */
int GV_ptable_get(GV_PTABLE* table, const GV_ENVELOPE* envelope, int32_t mask, GV_PTABLE_CALLBACK callback,
                  void* value);

/* Shape tables. */
int GV_stable_create(const GV_ENVELOPE* envelope, const GV_COORDREF* reference, GV_STABLE** table);
void GV_stable_free(GV_STABLE* table);
int GV_stable_set_concurrency(GV_STABLE* table, int32_t policy);
/* There is no output argument, so the answer is the return value itself: test for a negative
   status before using it as a number. GV_stable_get_num_shapes works alike. */
int GV_stable_size(GV_STABLE* table);
int GV_stable_get_num_shapes(GV_STABLE* table);
int GV_stable_get_extent(GV_STABLE* table, GV_ENVELOPE* envelope);
int GV_stable_add_shape(GV_STABLE* table, const GV_SHAPE* shape, int32_t id, int32_t value);
int GV_stable_delete_shape(GV_STABLE* table, int32_t id);
int GV_stable_get_shape(GV_STABLE* table, int32_t id, GV_SHAPE** shape, int32_t* value);
/* The number of filters is 16 bits wide, which caps one search at 32767 of them. */
int GV_stable_search(GV_STABLE* table, int16_t count, const struct GVS_SEARCH_FILTER* filters,
                     GV_STABLE_CALLBACK callback, void* value);

#ifdef __cplusplus
}
#endif

#endif
