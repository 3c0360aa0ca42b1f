// crs81: the projection library. Coordinate systems (projected or geographic) and geographic
// transformations over PROJ. Objects are plain values (a description text and a code): PROJ's
// own objects are made from them in the calling thread's context, so an object may be handed
// between threads.
//
// x is easting or longitude, y northing or latitude, whatever axis order the system's
// authority gives. Statuses: 0 or a CRS_ERR_ code.
#ifndef CRS81_H
#define CRS81_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRS_ERR_INVALID_OBJECT (-1)      /* null, freed, or an object of the wrong kind */
#define CRS_ERR_INVALID_POINTER (-2)
#define CRS_ERR_NO_TRANSFORMATION (-3)   /* PROJ finds no way between the two systems */
#define CRS_ERR_COORDINATE (-4)          /* a coordinate that is not finite, or cannot be projected */
#define CRS_ERR_NO_MEMORY (-5)
#define CRS_ERR_TEXT_TOO_LONG (-6)

/* Longest description text, terminator included. */
#define CRS_DESCRIPTION_MAX 1024

typedef struct crs_object crs_object;

/* A coordinate system of an authority code (EPSG), or null for a code PROJ does not know. */
crs_object* crs_factory(int32_t code);
/* A coordinate system from one line of text (WKT of any dialect, a PROJ string, or
   "AUTHORITY:CODE"; at most CRS_DESCRIPTION_MAX - 1 bytes), or null. */
crs_object* crs_coordsys_from_string(const char* description);
int crs_coordsys_p(const crs_object* object);
void crs_coordsys_del(crs_object* object);
crs_object* crs_coordsys_clone(const crs_object* object);
/* The canonical one-line description (single-line ESRI WKT where it fits, else a PROJ string)
   into a buffer of `size` bytes; a coordinate system rebuilt from it gives the same text. */
int crs_coordsys_to_string(const crs_object* object, char* text, size_t size);
/* The authority code, or 0 when the system has none. */
int32_t crs_coordsys_code(const crs_object* object);

/* A geographic transformation: a PROJ coordinate operation between two geographic systems
   (a pipeline or an operation text), or null when PROJ refuses it. */
crs_object* crs_geogtran_from_string(const char* operation);
int crs_geogtran_p(const crs_object* object);
crs_object* crs_geogtran_clone(const crs_object* object);
void crs_geogtran_del(crs_object* object);

/* Transforms count points in place from one system to another (x and y arrays of doubles).
   With a geographic transformation, the points go to the source system's geographic system,
   through the transformation, and from the target's geographic system into the target;
   without, PROJ chooses. Nothing is written unless every point transforms. */
int crs_transform_points(const crs_object* from, const crs_object* to, const crs_object* geogtran,
                         int32_t count, double* x, double* y);
/* Transforms an envelope (minimum x, minimum y, maximum x, maximum y) to the smallest envelope
   holding the image of its whole boundary (densified). */
int crs_transform_envelope(const crs_object* from, const crs_object* to, const crs_object* geogtran,
                           double envelope[4]);

#ifdef __cplusplus
}
#endif

#endif
