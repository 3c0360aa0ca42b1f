// gm81: the shape-geometry library. It owns shape and coordinate-reference records; the rest
// of the system reads and writes the fields below in place. Coordinates are kept as integer
// system units: system = (coordinate - false origin) * units, rounded.
//
// Every operation returns 0 or one of the GM_ERR_ codes below (-2001 to -2049, -2999); the
// common library turns them into status codes with GVS_map_shape_error_to_gvb.
//
// Multipart shapes (entity type + 256) keep their parts in one point array, separated by a
// separator point (GM_PART_SEPARATOR in x and y). Rings of an area part follow each other; a
// ring ends at a later point equal to its first (repeated points stay in their ring; see
// gm_parts.h for the reading when the first point comes back more than once).
//
// The in-memory layout is ours: records that cross the wire are written field by field.
#ifndef GM81_H
#define GM81_H

#include <stdint.h>
#include <strings.h>  // strcasecmp, strncasecmp: the C library's do the job

#ifdef __cplusplus
extern "C" {
#endif

/* Library codes. */
#define GM_ERR_INVALID_SHAPE_OBJECT (-2001)
#define GM_ERR_INVALID_POINTER (-2002)
#define GM_ERR_INVALID_PARAM_VALUE (-2003)
#define GM_ERR_INVALID_SHAPE (-2004)
#define GM_ERR_INVALID_PART_NUMBER (-2005)
#define GM_ERR_INVALID_ENTITY_TYPE (-2006)
#define GM_ERR_INCOMPATIBLE_SHAPES (-2007)
#define GM_ERR_SHAPE_INTEGRITY (-2008)
#define GM_ERR_INVALID_SEARCH_METHOD (-2009)
#define GM_ERR_INVALID_END_POINT (-2010)
#define GM_ERR_INVALID_RADIUS (-2011)
#define GM_ERR_TOO_MANY_POINTS (-2012)
#define GM_ERR_ALL_SLIVERS (-2013)
#define GM_ERR_POINT_NOT_FOUND (-2014)
#define GM_ERR_CORRIDOR_OUT_OF_RANGE (-2015)
#define GM_ERR_INVALID_SYSTEM_UNITS (-2016)
#define GM_ERR_PATH_NOT_FOUND (-2017)
#define GM_ERR_NO_MEMORY (-2018)
#define GM_ERR_INVALID_PART_OFFSET (-2019)
#define GM_ERR_COORDREF_MISMATCH (-2020)
#define GM_ERR_COORD_OUT_OF_RANGE (-2021)
#define GM_ERR_INVALID_ENVELOPE (-2022)
#define GM_ERR_INVALID_COORDREF (-2023)
#define GM_ERR_INVALID_COORDSYS_ID (-2024)
#define GM_ERR_INVALID_COORDSYS_DESCRIPTION (-2025)
#define GM_ERR_PROJECTION (-2026)
#define GM_ERR_POLYGON_OVERLAP (-2027)
#define GM_ERR_TOO_FEW_POINTS (-2028)
#define GM_ERR_BAD_SEPARATOR (-2029)
#define GM_ERR_POLYGON_NOT_CLOSED (-2030)
#define GM_ERR_SHELL_NOT_ENCLOSING (-2031)
#define GM_ERR_POLYGON_NO_AREA (-2032)
#define GM_ERR_VERTICAL_LINE (-2033)
#define GM_ERR_MULTIPART_OVERLAP (-2034)
#define GM_ERR_SELF_INTERSECTING (-2035)
#define GM_ERR_READ_ONLY_SHAPE (-2036)
#define GM_ERR_MEASURE_COUNT (-2037)
#define GM_ERR_PART_COUNT (-2038)
#define GM_ERR_BINARY_TOO_SMALL (-2039)
#define GM_ERR_WKB_BYTE_ORDER (-2040)
#define GM_ERR_INVALID_GEOMETRY_TYPE (-2041)
#define GM_ERR_TEXT_TOO_LONG (-2042)
#define GM_ERR_NIL_NEEDS_SQL_TYPE (-2043)
#define GM_ERR_SQL_TYPE_MISMATCH (-2044)
#define GM_ERR_TEXT_PARENTHESES (-2045)
#define GM_ERR_TEXT_SYNTAX (-2046)
#define GM_ERR_TEXT_TOO_MANY_PARTS (-2047)
#define GM_ERR_NIL_NOT_WKB (-2048)
#define GM_ERR_COMPILER_SYNTAX (-2049)
#define GM_ERR_NOT_IMPLEMENTED (-2999)

/* Entity types: the low 8 bits give the kind, GM_MULTIPART marks the multipart form. */
#define GM_NIL 0
#define GM_POINT 1
#define GM_LINE 2
#define GM_SIMPLE_LINE 4
#define GM_AREA 8
#define GM_MULTIPART 256

/* Range of system-unit coordinates, and the separator point between parts. The range keeps
   every difference of two coordinates (and of a coordinate and the separator) within 31 bits. */
#define GM_MIN_SYSTEM_VALUE 0
#define GM_MAX_SYSTEM_VALUE 2147483646
#define GM_PART_SEPARATOR (-1)
/* A measure of this system value means "no measure" (NaN in plane values). */
#define GM_NO_MEASURE (-1)

/* Largest point count a shape's arrays may be allocated for. */
#define GM_MAX_POINTS (64 * 1024 * 1024)
/* Size of the buffer GmCoordRefGetDescription fills, terminator included. */
#define GM_DESCRIPTION_MAX 1024

/* Calculation flags (GmShape.calc_flags): which derived values are valid. */
#define GM_CALC_LENGTH 0x1
#define GM_CALC_AREA 0x2
#define GM_CALC_EXTENT 0x4

/* Shape flags (GmShape.flags). */
#define GM_SHAPE_READ_ONLY 0x1

typedef struct GmPoint {
  int32_t x, y;
} GmPoint;

/* Integer extent in system units. */
typedef struct GmEnvelope {
  int32_t minx, miny, maxx, maxy;
} GmEnvelope;

/* A point and an extent in coordinates of the reference (plane values). */
typedef struct GmPlanePoint {
  double x, y;
} GmPlanePoint;

typedef struct GmPlaneEnvelope {
  double minx, miny, maxx, maxy;
} GmPlaneEnvelope;

typedef struct GmCoordRef {
  uint32_t tag;           /* GM_COORDREF_TAG while the record is alive; readers keep their own */
  int32_t id;             /* coordinate-system id */
  double falsex, falsey;  /* xy false origin */
  double xyunits;         /* system units per coordinate unit; > 0 once the reference is set */
  double xyhalfsu;        /* half a system unit, in coordinate units */
  double xyround;         /* one system unit, in coordinate units */
  double zoffset, zunits, zhalfsu, zround;
  double moffset, munits, mhalfsu, mround;
  int32_t srtext_size;    /* allocated size of srtext; readers keep their own */
  char* srtext;           /* coordinate-system description (malloc'd, owned), or none */
  int32_t srid;           /* spatial reference id */
} GmCoordRef;

#define GM_COORDREF_TAG 0x52436d47u /* "GmCR" */
#define GM_SHAPE_TAG 0x68536d47u    /* "GmSh" */

struct anno; /* annotation record of the common library (anno.h) */
struct cad;  /* CAD record of the common library (cfeature.h) */

typedef struct GmShape {
  uint32_t tag;          /* GM_SHAPE_TAG while the shape is active */
  int32_t header;        /* header word before the feature id; travels as is */
  int32_t fid;           /* feature id */
  int32_t numofpts;      /* point count, separators included */
  int16_t entity;        /* entity type */
  int16_t scratch;       /* the 16-bit word after the entity type */
  GmEnvelope envelope;   /* extent in system units (GmsNvelop) */
  int32_t calc_flags;    /* GM_CALC_ bits; these four words travel as is */
  int32_t header_spare[3];
  double area;
  double length;
  GmPoint* pts;          /* point array (capacity points), owned */
  int32_t* z;            /* z array or none, owned */
  int32_t* m;            /* measure array or none, owned */
  int32_t capacity;      /* points the arrays hold; wire readers keep their own */
  uint32_t flags;        /* GM_SHAPE_ bits */
  GmCoordRef* coordref;  /* the shape's own reference or none, owned */
  /* Fields of the common library: the compressed feature, annotation and CAD data. The
     library frees the compressed buffer with the shape; the annotation and CAD records are
     freed by the common library (GVS_comp_feature_free). */
  int32_t comp_size;     /* allocated size of comp_buffer */
  unsigned char* comp_buffer;
  struct anno* anno;
  struct cad* cad;
} GmShape;

/* Shapes. */
int GmShapeCreate(const GmCoordRef* reference, GmShape** shape);
int GmShapeDuplicate(const GmShape* source, GmShape* target);
int GmShapeFree(GmShape* shape);
int GmShapeIsNil(const GmShape* shape);
int GmShapeGetCoordRef(const GmShape* shape, GmCoordRef* reference);
int GmsShapeAllocate(GmShape* shape, int32_t points, int with_z, int with_m);
int GmsShapeSetActive(GmShape* shape);
double GmsShapeLength(const GmShape* shape);
double GmsShapeArea(const GmShape* shape);
int GmsShapeSetLengthFlag(GmShape* shape, int on);
int GmsShapeSetAreaFlag(GmShape* shape, int on);
int GmsShapeSetExtentFlag(GmShape* shape, int on);
int GmsNvelop(GmShape* shape);

/* ---- Server-side operations: coordinate references, conversions, shape set-up, verification,
   generation and relations by search method. ---- */

/* Process-wide: when 1, shape generation clamps coordinates beyond the system-unit range to its
   edges instead of refusing them (GM_ERR_COORD_OUT_OF_RANGE). The layer command sets it. */
extern int GmGlobalCoordinateTruncationFlag;

/* Copies source into the created destination, description included. */
int GmCoordRefDuplicate(const GmCoordRef* source, GmCoordRef* destination);
/* Clears every value and the description of a reference, keeping its description buffer. */
int GmsCoordRefReset(GmCoordRef* reference);
/* Sets the coordinate system from a description (GM_DESCRIPTION_MAX - 1 characters at most,
   not beginning with a blank; "" and "UNKNOWN", the catalogue's text for none, leave the
   reference without a coordinate system). The text
   may be the reference's own description. The origins, units and ids stay as they are. */
int GmCoordRefSetByDescription(GmCoordRef* reference, const char* description);
/* One system unit in coordinate units (1 / units), then half of it. */
int GmsCalcCRound(double units, double* rounding);
int GmsCalcHalfSU(double rounding, double* half_unit);
/* The plane coordinate of a system value: system / units + origin. The rounding constant and
   half unit are those of GmsCalcCRound and GmsCalcHalfSU for the same units. */
int GmsValueToPlane(double origin, double units, double rounding, double half_unit, int32_t system_value,
                    double* plane_value);
/* Envelopes between plane coordinates and system units through an active reference. Each value
   is converted on its own (an inverted envelope stays inverted); system values are rounded as
   in GmsValueToSystem and saturate at +-2147483647. */
int GmsEnvelopeToSystem(const GmCoordRef* reference, const GmPlaneEnvelope* plane, GmEnvelope* system);
int GmsEnvelopeToPlane(const GmCoordRef* reference, const GmEnvelope* system, GmPlaneEnvelope* plane);

/* Makes the record an empty active shape holding a copy of the reference (none when null). A
   record that is not an active shape (tag) is taken as fresh and zero-filled; an active one
   keeps its arrays and client fields. Reference first, as in GmShapeCreate. */
int GmsShapeInit(const GmCoordRef* reference, GmShape* shape);
/* Checks a shape that came from outside: 0 or the first broken rule's code (README). */
int GmsShapeVerify(const GmShape* shape);

/* Generation into an initialised shape, in plane coordinates of its reference. Part offsets
   (one per part, the first 0) may be null for one part; z and measures may be null. The result
   is verified; on failure it is left empty (nil). */
int GmShapeGeneratePoint(int32_t count, const GmPlanePoint* points, const double* z, const double* m,
                         GmShape* result);
int GmShapeGenerateLine(int32_t count, int32_t parts, const int32_t* part_offsets, const GmPlanePoint* points,
                        const double* z, const double* m, GmShape* result);
int GmShapeGenerateSimpleLine(int32_t count, int32_t parts, const int32_t* part_offsets,
                              const GmPlanePoint* points, const double* z, const double* m, GmShape* result);
int GmShapeGeneratePolygon(int32_t count, int32_t parts, const int32_t* part_offsets, const GmPlanePoint* points,
                           const double* z, const double* m, GmShape* result);
int GmShapeGenerateRectangle(const GmPlaneEnvelope* envelope, GmShape* result);

/* Search methods (README has what each promises). */
#define GM_SM_ENVP 0
#define GM_SM_ENVP_BY_GRID 1
#define GM_SM_CP 2
#define GM_SM_LCROSS 3
#define GM_SM_COMMON 4
#define GM_SM_CP_OR_LCROSS 5
#define GM_SM_ET_OR_II 6
#define GM_SM_II 7
#define GM_SM_II_NO_ET 8
#define GM_SM_PC 9
#define GM_SM_SC 10
#define GM_SM_PC_NO_ET 11
#define GM_SM_SC_NO_ET 12
#define GM_SM_PIP 13
#define GM_SM_IDENTICAL 15
#define GM_SM_CBM 16

/* GmsEnvSect answers. */
#define GM_ENV_CANNOT_HOLD 0
#define GM_ENV_MAY_HOLD 1
#define GM_ENV_HOLDS 4096

/* Relation mask bits (the filter shape is the first shape, the feature the second). */
#define GM_REL_INTERSECT 0x0001      /* the shapes share a point */
#define GM_REL_COMMON_VERTEX 0x0002  /* a vertex of one lies on the other */
#define GM_REL_LINE_CROSS 0x0004     /* their linework crosses */
#define GM_REL_COMMON_EDGE 0x0008    /* their linework shares a segment */
#define GM_REL_EDGE_TOUCH 0x0010     /* their linework meets */
#define GM_REL_INTERIOR 0x0080       /* their interiors meet */
#define GM_REL_FILTER_WITHIN 0x0100  /* the filter lies within the feature */
#define GM_REL_FILTER_INSIDE 0x0200  /* ... and their linework does not meet */
#define GM_REL_POINT_IN 0x0400       /* the filter's first point lies on the feature */
#define GM_REL_IDENTICAL 0x0800      /* the same point set */
#define GM_REL_BY_ENVELOPE 0x1000    /* settled by the envelopes alone; nothing else computed */
#define GM_REL_FEATURE_WITHIN 0x2000 /* the feature lies within the filter */
#define GM_REL_FEATURE_INSIDE 0x4000 /* ... and their linework does not meet */
#define GM_REL_HOLDS 0x8000          /* the relation of the method asked holds */
/* What a caller stores for a pass that GmsEnvSect settled (GM_ENV_HOLDS): 36992. */
#define GM_REL_ENVELOPE_PASS (GM_REL_HOLDS | GM_REL_BY_ENVELOPE | GM_REL_INTERIOR)

/* Relation buffer: the DE-9IM matrix of filter against feature, nine of 'F', '0', '1', '2'
   (rows interior, boundary, exterior of the filter) and a terminating zero. */
#define GM_RELATION_SIZE 16
/* Buffer for a compiled relation text: 255 characters and a terminating zero. */
#define GM_COMPILED_RELATION_SIZE 256

/* A search specification: the filter shape first, then the library's work area (the filter's
   prepared geometry, made at the first test and kept for the query). The caller zero-fills the
   record, sets the shape and releases the work area with GmsSearchSpecFree. The shape's points
   must not change while the work area lives; a specification is used by one thread at a time. */
typedef struct GmSearchSpec {
  GmShape* shape;
  void* work;
} GmSearchSpec;

int GmsSearchSpecFree(GmSearchSpec* spec);
/* Filter against a feature envelope: negative error, GM_ENV_CANNOT_HOLD, GM_ENV_MAY_HOLD (the
   exact test decides) or GM_ENV_HOLDS (the envelopes prove the relation). */
int GmsEnvSect(GmSearchSpec* spec, const GmEnvelope* feature_envelope, int32_t method);
/* Filter against a feature: 0 holds (for method 16: the relation was computed), -1 does not,
   else an error. The mask gets GM_REL_HOLDS, or with want_mask set every fact bit; the relation
   buffer (may be null; GM_RELATION_SIZE bytes) gets the matrix when one was computed, else "". */
int GmsSrchComp(GmSearchSpec* spec, const GmShape* feature, int32_t method, int32_t* mask, char* relation,
                int want_mask);
/* Checks a relation text and writes its compiled form (GM_COMPILED_RELATION_SIZE bytes). */
int GmCompareCompile(const char* text, char* compiled);
/* Evaluates a relation text (compiled or not) against a computed matrix: 1 match, 0 none, or an
   error. The entity types give the dimensions that named relations need. */
int GmEvaluateRelation(int16_t filter_entity, int16_t feature_entity, int32_t mask, const char* relation,
                       const char* pattern);
/* ---- end of the server-side operations ---- */

/* Read-only accessors. Part numbers count from 1; 0 means the whole shape. Plane values use
   the shape's coordinate reference (origin 0 and units 1 without one). */
int GmShapeIs3D(const GmShape* shape);
int GmShapeIsMeasured(const GmShape* shape);
int GmShapeGetNumParts(const GmShape* shape, int32_t* parts, int32_t* subparts);
int GmShapeGetNumPoints(const GmShape* shape, int32_t part, int32_t subpart, int32_t* count);
int GmShapeGetExtent(const GmShape* shape, int32_t part, GmPlaneEnvelope* extent);
int GmShapeGetZRange(const GmShape* shape, int32_t part, double* min, double* max);
int GmShapeGetMRange(const GmShape* shape, int32_t part, double* min, double* max);
int GmShapeGetLength(const GmShape* shape, int32_t part, double* length);
int GmShapeGetArea(const GmShape* shape, int32_t part, double* area);
/* Fills the arrays the caller sized (any may be null): one offset per part and per subpart
   (ring) into the points, the points without separators, z values and measures. The rotation
   orders the points of each ring of an area: GM_ROTATION_STORED as stored; COUNTERCLOCKWISE
   outer rings counter-clockwise and holes clockwise; CLOCKWISE the other way round. A ring
   turned round keeps its first point; points and lines keep their order; any other rotation is
   GM_ERR_INVALID_PARAM_VALUE. A nil shape has no parts (as GmShapeGetNumParts counts). */
#define GM_ROTATION_STORED 0
#define GM_ROTATION_COUNTERCLOCKWISE 1
#define GM_ROTATION_CLOCKWISE 2
int GmShapeGetAllPoints(const GmShape* shape, int rotation, int32_t* part_offsets,
                        int32_t* subpart_offsets, GmPlanePoint* points, double* z, double* m);

/* Coordinate references. */
int GmCoordRefCreate(GmCoordRef** reference);
int GmCoordRefFree(GmCoordRef* reference);
int GmCoordRefIsEqual(const GmCoordRef* a, const GmCoordRef* b);
int GmsCoordRefIsActive(const GmCoordRef* reference);
int GmCoordRefSetXY(GmCoordRef* reference, double falsex, double falsey, double xyunits);
int GmCoordRefSetZ(GmCoordRef* reference, double offset, double units);
int GmCoordRefSetM(GmCoordRef* reference, double offset, double units);
/* description: a buffer of GM_DESCRIPTION_MAX bytes. */
int GmCoordRefGetDescription(const GmCoordRef* reference, char* description);
int GmCoordRefGetId(const GmCoordRef* reference, int32_t* id);
int GmCoordRefGetSrId(const GmCoordRef* reference, int32_t* srid);
int GmCoordRefGetXY(const GmCoordRef* reference, double* falsex, double* falsey, double* xyunits);
int GmCoordRefGetZ(const GmCoordRef* reference, double* offset, double* units);
int GmCoordRefGetM(const GmCoordRef* reference, double* offset, double* units);

/* The value in integer system units: (value - origin) * units rounded half up; units must be
   above 0 and the result within +-2147483647 (GM_ERR_COORD_OUT_OF_RANGE otherwise). */
int GmsValueToSystem(double origin, double units, double value, int32_t* system_value);

#ifdef __cplusplus
}
#endif

#endif

/* ---- Derived-value encoding (gm_put.cpp) ------------------------------------------------
   GmPutInteger and GmPutDouble write count values at *cursor and advance it; GmGetInteger and
   GmGetDouble read them back with the same encoding flag. Flag 1 (GM_ENCODING_PORTABLE)
   writes each value big-endian: 4 bytes for an integer, the 8 bytes of an IEEE double; flag 0
   (GM_ENCODING_NATIVE) writes the host's own byte order. The trailer that follows a shape's
   compressed feature on its way to the database is written with flag 1, so its reader does
   not depend on the writer's host. 0, GM_ERR_INVALID_POINTER or GM_ERR_INVALID_PARAM_VALUE
   (count below 0, unknown flag). */
#ifdef __cplusplus
extern "C" {
#endif

#define GM_ENCODING_NATIVE 0
#define GM_ENCODING_PORTABLE 1
#define GM_ENCODED_INTEGER_SIZE 4
#define GM_ENCODED_DOUBLE_SIZE 8

int GmPutInteger(char** cursor, int encoding, int32_t count, const int32_t* values);
int GmPutDouble(char** cursor, int encoding, int32_t count, const double* values);
int GmGetInteger(const char** cursor, int encoding, int32_t count, int32_t* values);
int GmGetDouble(const char** cursor, int encoding, int32_t count, double* values);

#ifdef __cplusplus
}
#endif

/* ---- Operations of the client's shape, coordinate-reference and table calls -------------
   Shapes in and out are active records (GmsShapeInit or GmShapeCreate); a result keeps its own
   coordinate reference and client fields, gets new points, and is verified before anything in
   it changes: a failed operation leaves its result as it was. Plane values go through the
   shape's reference. Operations between two shapes need equal references
   (GM_ERR_COORDREF_MISMATCH). Overlays, buffers, hulls, label points, relations and the
   well-known forms run on GEOS, rounding results onto the system-unit grid. */
#ifdef __cplusplus
extern "C" {
#endif

struct crs_object; /* crs81's coordinate-system and geographic-transformation objects */

/* Coordinate references: systems, envelopes and ranges. */
int GmCoordRefGetCoordSys(const GmCoordRef* reference, struct crs_object** coordsys); /* null when none */
int GmCoordRefSetCoordSys(GmCoordRef* reference, const struct crs_object* coordsys);
int GmCoordRefSetById(GmCoordRef* reference, int32_t id);
int GmCoordRefGetXYEnvelope(const GmCoordRef* reference, GmPlaneEnvelope* envelope);
int GmCoordRefSetXYByEnvelope(GmCoordRef* reference, const GmPlaneEnvelope* envelope);
int GmCoordRefGetZRange(const GmCoordRef* reference, double* min, double* max);
int GmCoordRefSetZByRange(GmCoordRef* reference, double min, double max);
int GmCoordRefGetMRange(const GmCoordRef* reference, double* min, double* max);
int GmCoordRefSetMByRange(GmCoordRef* reference, double min, double max);
int GmsCoordRefMemcpy(const GmCoordRef* source, GmCoordRef* destination);

/* Shape records. */
int GmShapeAllocate(GmShape* shape, int32_t points, int with_z, int with_m);
int GmShapeFreeArray(int32_t count, GmShape** array);
int GmShapeMakeNil(GmShape* shape);
int GmShapeSetReadOnly(GmShape* shape, int on);
int GmShapeIsReadOnly(const GmShape* shape);
int GmsShapeIsActive(const GmShape* shape);
int GmsShapeIsExtentFlagSet(const GmShape* shape);
int GmsShapeSetCalcFlags(GmShape* shape, int32_t flags);
/* The source's geometry into the destination's arrays (grown as needed); the destination keeps
   its coordinate reference and client fields. */
int GmsShapeMemcpy(const GmShape* source, GmShape* destination);
/* The shape's record before its arrays, every field from the tag to the length (header word,
   feature id, point count, entity type and the word after it, envelope, calc flags and spare
   words, area); the arrays, capacity, flags, reference and the common library's fields stay. */
void GmsShapeCopyHeader(const GmShape* source, GmShape* destination);
/* Gives the shape a copy of the reference; its system-unit points stay as they are. */
int GmShapeSetCoordRef(GmShape* shape, const GmCoordRef* reference);
/* Plane points to system units through a reference (rounded; outside the grid refused). */
int GmsSimplePointsToSystem(const GmCoordRef* reference, int32_t count, const GmPlanePoint* plane, GmPoint* system);
/* Projects the shape into the result's form under `reference`: plane coordinates from the
   shape's coordinate system into the reference's (through the geographic transformation when
   given), then onto the reference's grid. Two references without a system, or with the same
   one, only change the grid. */
int GmShapeChangeCoordRef(const GmShape* shape, const GmCoordRef* reference, const struct crs_object* geogtran,
                          GmShape* result);

/* Queries. */
int GmShapeGetType(const GmShape* shape, int32_t* entity);
int GmShapeGetNumSubParts(const GmShape* shape, int32_t part, int32_t* count);
int GmShapeGetPoints(const GmShape* shape, int32_t part, int rotation, int32_t subpart, GmPlanePoint* points,
                     double* z, double* m);
int GmShapeGet3DLength(const GmShape* shape, int32_t part, double* length);
int GmShapeCalculateDistance(const GmShape* a, const GmShape* b, double* distance);
int GmShapeGenerateLabelPoint(const GmShape* shape, GmPlanePoint* point);
int GmShapeIsLine(const GmShape* shape);
int GmShapeIsSimpleLine(const GmShape* shape);
int GmShapeIsPoint(const GmShape* shape);
int GmShapeIsPolygon(const GmShape* shape);
int GmShapeIsMultipart(const GmShape* shape);
int GmShapeIsEqual(const GmShape* a, const GmShape* b);
int GmShapeIsContaining(const GmShape* a, const GmShape* b);
int GmShapeIsCrossing(const GmShape* a, const GmShape* b);
int GmShapeIsDisjoint(const GmShape* a, const GmShape* b);
int GmShapeIsOverlapping(const GmShape* a, const GmShape* b);
int GmShapeIsTouching(const GmShape* a, const GmShape* b);
int GmShapeIsWithin(const GmShape* a, const GmShape* b);
/* The relation finder: the DE-9IM matrix of a against b (GM_RELATION_SIZE bytes) and the mask
   of every fact (GM_REL_ bits, as GmsSrchComp gives them for method 16). */
int GmShapeFindRelation(const GmShape* a, const GmShape* b, char* matrix, int32_t* mask);

/* Generation. Circles and ellipses: centre, radius (semi-axes and rotation in degrees), number
   of points on the outline (at least 3). Buffers: distance in plane units (0 or more for lines
   and points), points a quarter circle (at least 1). */
int GmShapeGenerateCircle(double x, double y, double radius, int32_t points, GmShape* result);
int GmShapeGenerateEllipse(double x, double y, double major, double minor, double angle, int32_t points,
                           GmShape* result);
int GmShapeGenerateBuffer(const GmShape* shape, double distance, int32_t quadrant_points, GmShape* result);
int GmShapeGenerateConvexHull(const GmShape* shape, GmShape* result);
int GmShapeGenerateFromPart(const GmShape* shape, int32_t part, GmShape* result);

/* Overlays. A result of mixed dimensions keeps its highest; Intersect hands out one shape per
   dimension present, lowest first (freed with GmShapeFreeArray); Overlay gives a less b, the
   pieces a and b share (as Intersect), and b less a. */
int GmShapeUnion(const GmShape* a, const GmShape* b, GmShape* result);
int GmShapeDifference(const GmShape* a, const GmShape* b, GmShape* result);
int GmShapeSymmetricalDifference(const GmShape* a, const GmShape* b, GmShape* result);
int GmShapeIntersect(const GmShape* a, const GmShape* b, int32_t* count, GmShape*** shapes);
int GmShapeOverlay(const GmShape* a, const GmShape* b, int32_t* count, GmShape* a_only, GmShape*** shared,
                   GmShape* b_only);
int GmShapeClip(const GmShape* shape, const GmPlaneEnvelope* envelope, GmShape* result);

/* Conversions between kinds: the vertices as points, the linework as lines (simple lines
   when each is simple), closed lines as areas. */
int GmShapeAsPoint(const GmShape* shape, GmShape* result);
int GmShapeAsLine(const GmShape* shape, GmShape* result);
int GmShapeAsSimpleLine(const GmShape* shape, GmShape* result);
int GmShapeAsPolygon(const GmShape* shape, GmShape* result);
/* Drops vertices that lie within the tolerance (plane units) of the simplified outline,
   keeping the topology. */
int GmShapeFilterCoordinates(const GmShape* shape, double tolerance, GmShape* result);

/* Editing in place (parts and subparts count from 1). */
int GmShapeAddPart(const GmShape* part, GmShape* shape, int at_end);
int GmShapeInsertPart(const GmShape* part, int32_t position, GmShape* shape);
int GmShapeReplacePart(const GmShape* source, int32_t part, GmShape* shape);
int GmShapeDeletePart(GmShape* shape, int32_t part);
/* A hole (a ring given as an area shape of one part) into part `part` of an area. */
int GmShapeAddIsland(GmShape* shape, int32_t part, const GmShape* island);
int GmShapeDeleteIsland(GmShape* shape, int32_t part, int32_t subpart);
/* Moves every vertex at `from` to `to`; deletes every vertex at `point`. */
int GmShapeMovePoint(GmShape* shape, const GmPlanePoint* from, const GmPlanePoint* to);
int GmShapeDeletePoint(GmShape* shape, const GmPlanePoint* point);
/* Extends a line of one part by a point at its start (at_start 1) or end. */
int GmShapeExtendLine(GmShape* shape, const GmPlanePoint* point, int at_start);
int GmShapeChangePath(GmShape* shape, const GmPlanePoint* from, const GmPlanePoint* to, int32_t count,
                      const GmPlanePoint* path);
int GmShapeDeletePath(GmShape* shape, const GmPlanePoint* from, const GmPlanePoint* to);
int GmShapeReplacePathWithArc(GmShape* shape, const GmPlanePoint* from, const GmPlanePoint* to,
                              const GmPlanePoint* through);
int GmShapeBuild(const GmShape* shape, int32_t kind, int32_t flag, int32_t options, GmShape* result);

/* Measures along lines: where a measure falls (points), the stretches between two (lines),
   and measures filled in between measured vertices (by length). */
int GmShapeFindAlong(const GmShape* shape, double measure, int32_t* count, GmShape*** shapes);
int GmShapeFindBetween(const GmShape* shape, double from, double to, int32_t* count, GmShape*** shapes);
int GmShapeInterpolateByMeasures(const GmShape* shape, GmShape* result);

/* Well-known forms. Sizes include a text's terminator. Readers take bytes from outside: `size`
   gives at most how many may be read (0: as the form itself says) and receives how many were. */
int GmShapeGetWkbSize(const GmShape* shape, int32_t* size);
int GmShapeToWkb(const GmShape* shape, unsigned char* buffer, int32_t* size);
int GmShapeFromWkb(const unsigned char* bytes, int32_t* size, GmShape* result);
int GmShapeGetTextSize(const GmShape* shape, int32_t* size);
int GmShapeToText(const GmShape* shape, int sql_type, int32_t* size, char* text);
int GmShapeFromText(int sql_type, const char* text, int32_t* size, GmShape* result);
/* The library's binary form: little-endian, entity type, point count, z and measure flags (4
   bytes each), then x and y doubles per point (a part separator as two NaNs), then the z
   values and the measures as doubles. */
int GmShapeGetBinarySize(const GmShape* shape, int32_t* size);
int GmShapeToBinary(const GmShape* shape, unsigned char* buffer, int32_t* size);
int GmShapeFromBinary(const unsigned char* bytes, int32_t* size, GmShape* result);

#ifdef __cplusplus
}
#endif
