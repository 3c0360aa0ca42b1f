// The texts of the status codes: the error table indexed by the negated code, the warning
// table by the negated code less 1,000. Codes without a text of their own hold the invalid-code
// text, which the lookup refuses, so later rows keep their places.
#include <cstdint>
#include <cstring>
#include <iterator>

#include "core/clnt_errors.h"
#include "system/gvb_status.h"

namespace {

// Translates status codes into fixed English texts by using the negated code as an array index.
// One private lookup, status_text, tries the warning table and then the error table, and both
// public functions go through it. GV_error_get_string copies the text out and refuses placeholder
// rows, while status_has_row only reports whether the code falls inside a table. Nothing here
// changes after start-up, so the functions need no call order and no locking.
constexpr const char* kInvalid = "Invalid Error Code";

// The position of a row is its code: row 51 answers for -51. New texts therefore go at the end,
// and a row that is no longer wanted is replaced by kInvalid, not removed. Every row needs its
// comma, because two neighbouring string literals without one are joined silently by the compiler
// and all later codes shift by one. The rows after -268 and -287 carry no code beside them; they
// are -269 and -288.
constexpr const char* kErrors[] = {
    "Success",  // 0
    "Operation Failed",  // -1
    "The GV_LAYERINFO pointer was not initialized",  // -2
    "The shape has no annotation",  // -3
    "Stream finished",  // -4
    "GVB not started",  // -5
    "Shape Unchanged",  // -6
    "Maximum number of connections to instance exceeded",  // -7
    "GVB not accepting connection requests",  // -8
    "Bad login user",  // -9
    "Network I/O error",  // -10
    "Network timeout",  // -11
    "Out of server memory",  // -12
    "Out of client memory",  // -13
    "Function call out of context",  // -14
    "No access to object",  // -15
    "Maximum layer number exceeded.",  // -16
    "A layer specification is required for this operation.",  // -17
    "Layer is locked by another connection",  // -18
    "Layer already exists",  // -19
    "Layer not found",  // -20
    "Layer in use",  // -21
    "Shape or row not found",  // -22
    "Shape or row already exists",  // -23
    "Layer mismatch",  // -24
    "Insufficient permissions",  // -25
    "The column must not have a NOT NULL constraint",  // -26
    "Invalid shape",  // -27
    "Invalid layer number",  // -28
    "Invalid entity type",  // -29
    "Invalid search method",  // -30
    "Invalid entity type mask",  // -31
    "Bind, set or get column type mismatch",  // -32
    "Invalid grid size",  // -33
    "Invalid lock mode",  // -34
    "Shapes of this entity type not allowed in this layer",  // -35
    "Shape has too many points",  // -36
    "DBMS table not found",  // -37
    "Attribute column not found",  // -38
    kInvalid,  // -39
    kInvalid,  // -40
    "Invalid column value",  // -41
    "Invalid SQL syntax",  // -42
    "Logfile not found",  // -43
    "Unable to access logfile",  // -44
    "Logfile is not open.",  // -45
    "Error while reading or writing logfile",  // -46
    "No shapes selected or used",  // -47
    "No locks defined",  // -48
    "Lock request conflicts with an established lock",  // -49
    "All GVB locks are in use",  // -50
    "Underlying DBMS error",  // -51
    "Stream in progress",  // -52
    "Invalid column data type",  // -53
    "Topological Integrity error",  // -54
    "Attribute conversion error",  // -55
    "Invalid column definition",  // -56
    "Invalid shape array buffer size",  // -57
    "Invalid envelope (NULL or inside-out)",  // -58
    "Temporary file I/O error -- possibly $GVBHOME/temp is full",  // -59
    "Spatial index grid is too small",  // -60
    kInvalid,  // -61
    "Table already exists",  // -62
    "Column index already exists",  // -63
    "Column index not found",  // -64
    "Invalid pointer argument to function",  // -65
    "Invalid parameter value passed to function",  // -66
    "Overlay results are all slivers",  // -67
    "User transaction in progress -- operation not allowed",  // -68
    "The GVB rizez has lost its DBMS connection",  // -69
    "This arc (start point, midpoint, end point) already exists",  // -70
    "The GV_ANNO pointer was not initialized",  // -71
    "Specified point doesn't exist in shape",  // -72
    "Specified points must be adjacent",  // -73
    "Invalid midpoint",  // -74
    "Invalid end point",  // -75
    "Invalid radius",  // -76
    "Layer is in load-only mode, operation not allowed",  // -77
    "LAYERS table not found",  // -78
    "Low-level file I/O error",  // -79
    "Maximum BLOB size exceeded",  // -80
    "Resulting corridor would exceed valid coordinate range",  // -81
    "Shape integrity error",  // -82
    "Function or option not implemented yet",  // -83
    "This shape has a CAD element, and cannot be edited",  // -84
    "Invalid GVB transaction ID",  // -85
    "Invalid layer name",  // -86
    "Invalid layer configuration keyword",  // -87
    "This GVB server does not support this client or operation",  // -88
    "The VERSION table already exists",  // -89
    "Column referenced but not bound",  // -90
    "Invalid indicator variable value",  // -91
    "Bad connection handle",  // -92
    "Invalid DBA password",  // -93
    "Coordinate path not found in shape",  // -94
    "No GVBHOME environment variable set",  // -95
    "The user must be the table owner",  // -96
    "Process ID does not correspond to an GVB server",  // -97
    "Underlying DBMS did not accept username/password",  // -98
    "Time difference between client and server > MAXTIMEDIFF",  // -99
    "Server machine not found",  // -100
    "GVB not running on server",  // -101
    "Entry for GVB instance not found in services file",  // -102
    "Statistics only allowed on numeric columns",  // -103
    "Distinct not allowed on this column type",  // -104
    "Invalid use of GRANT/REVOKE function",  // -105
    "The supplied path for the GVB home directory is invalid",  // -106
    "Stream not found",  // -107
    "Maximum number of streams exceeded",  // -108
    "Exceeded system's maximum number of mutexes",  // -109
    "Connection locked to another thread",  // -110
    "Connection being used by another thread",  // -111
    "The SQL statement was not a select statement",  // -112
    "Function called out of sequence",  // -113
    "Wrong column type",  // -114
    "Ptable locked to another thread",  // -115
    "Ptable being used by another thread",  // -116
    "Stable locked to another thread",  // -117
    "Stable being used by another thread",  // -118
    "Unrecognized or invalid spatial filter type",  // -119
    "The shape has no CAD element",  // -120
    "Instance not available on server",  // -121
    "Instance too early (pre-3.0)",  // -122
    "Invalid system units (< 1 or > 2147483647)",  // -123
    "Invalid units codes",  // -124
    "The GV_CAD pointer was not initialized",  // -125
    "Version not found",  // -126
    "Spatial filters invalid for search",  // -127
    "Operation is invalid for this stream",  // -128
    "Spatial column has non-NULL values",  // -129
    "No spatial masks are available",  // -130
    "Unable to find a hubctl program to run",  // -131
    "This system does not support GVB server operations",  // -132
    "Only one spatial column is supported in this operation",  // -133
    "The given shape object handle is invalid",  // -134
    "The specified shape part number does not exist",  // -135
    "The given shapes are of incompatible types",  // -136
    "The specified part offset is invalid",  // -137
    "The given coordinate references are incompatible",  // -138
    "The specified coordinate exceeds the valid coordinate range",  // -139
    "The maximum number of Layers have been cached",  // -140
    "The given coordinate reference object handle is invalid",  // -141
    "The coordinate system identifier is invalid",  // -142
    "The coordinate system description is invalid",  // -143
    "GV_ROW_ID owner.table does not match the layer",  // -144
    "Error projecting shape points",  // -145
    "The array sizes specified exceeds max array bytes",  // -146
    "Two donuts or two outer shells overlap",  // -147
    "The number of points is less than required for feature",  // -148
    "Part separator in the wrong position",  // -149
    "Polygon does not close properly",  // -150
    "A polygon outer shell does not completely enclose all donuts for the part",  // -151
    "Polygon shell has no area",  // -152
    "Polygon shell contains a vertical line",  // -153
    "Multipart area has overlapping parts",  // -154
    "Linestring or poly boundary is self-intersecting",  // -155
    "Invalid export file",  // -156
    "Attempted to modify or free a read-only shape from an stable",  // -157
    "The data source name was not found in the ODBC.ini file or registry",  // -158
    "Stream Spec parameter exceeds default HUBCTL.DEFS value",  // -159
    "A layer cannot be altered to remove annotation or CADs.",  // -160
    "Invalid spatial column name.",  // -161
    "Invalid database name",  // -162
    "The underlying DBMS spatial SQL extensions are not installed",  // -163
    "Dimension parameters for NORMALIZED DIM. table is not found in the dbtune table",  // -164
    "Normalized Tables (Dimension) parameters are corrupted or missing",  // -165
    "This operation is UNSUPPORTED for NORMALIZED LAYERS",  // -166
    "Invalid option: REGISTERED LAYERS do not allow this option",  // -167
    "User has read only access to GV_ROW_ID",  // -168
    "The current table doesn't have an GVB-maintained row_id column",  // -169
    "Column is not user-modifiable",  // -170
    "Invalid version name",  // -171
    "Target state not found in the STATES table",  // -172
    "The GV_STATEINFO object was not initialized",  // -173
    "Attempted to change state of version, but state already changed",  // -174
    "Attempted operation is not legal on a state with children",  // -175
    "A parent state must be in the closed state",  // -176
    "Version already exists",  // -177
    "Table is not multiversion, but must be for this operation",  // -178
    "Attempted to delete state used by a version",  // -179
    "The GV_VERSIONINFO object was not initialized",  // -180
    "Invalid state ID",  // -181
    "Environment variable GVBTRACELOC is not set",  // -182
    "Error loading the Server Side application (SSA)",  // -183
    "Too many states in lineage to create state",  // -184
    "Both input states are the same state",  // -185
    "Table has no integer row ID or spatial column",  // -186
    "Function requires a state to be set for stream",  // -187
    "Error executing SSA function",  // -188
    "The GV_REGINFO object was not initialized",  // -189
    "The two states involved belong to different branches",  // -190
    "State in use -- definition being modified",  // -191
    "Attempting to lock entire state tree, but state locks are present",  // -192
    "Raster column has non-NULL values or used as row_id column",  // -193
    "Raster column already exists",  // -194
    "Unique indexes can't be specified for multiversion tables",  // -195
    "Invalid layer storage type",  // -196
    "No SQL type provided when converting NIL shape to text",  // -197
    "Invalid byte order for Well-Known Binary shape",  // -198
    "Shape type in the given shape is not a valid geometry type",  // -199
    "Number of measures in shape must be zero or equal to number of points",  // -200
    "Number of parts in shape is incorrect for its geometry type",  // -201
    "Memory allocated for Tuvo binary shape is too small",  // -202
    "Shape text exceeds the supplied maximum string length",  // -203
    "Found syntax error in the supplied shape text",  // -204
    "Number of parts in shape is more than expected for the given shape text",  // -205
    "Shape's SQL type is not as expected when constructing shape from text",  // -206
    "Found parentheses mismatch when parsing shape text",  // -207
    "NIL shape is not allowed for Well-Known Binary representation",  // -208
    "Instance is already running",  // -209
    "The operation requested is unsupported",  // -210
    "Invalid External layer option",  // -211
    "Normalized layer dimension table value not found",  // -212
    "Invalid query type",  // -213
    "No trace functions in this library",  // -214
    "Tracing is already on",  // -215
    "Tracing is already off",  // -216
    "SCL Compiler Syntax Error",  // -217
    "Table already registered",  // -218
    "Invalid registration ID",  // -219
    "Table not registered",  // -220
    "Maximum registration number exceeded.",  // -221
    "Object can't be deleted -- other object(s) depend on it",  // -222
    "Row Locking enabled",  // -223
    "Row Locking not enabled",  // -224
    "Specified raster column is used by another user",  // -225
    "The specified raster column does not exist",  // -226
    "Raster column number out of range",  // -227
    "Maximum raster column number exceeded",  // -228
    "Raster number out of range",  // -229
    "The request status could not be determined",  // -230
    "The request results were not found",  // -231
    "Raster band already exists",  // -232
    "The specified raster band does not exist",  // -233
    "Raster already exists",  // -234
    "The specified raster does not exist",  // -235
    "Maximum raster band number exceeded",  // -236
    "Maximum raster number exceeded",  // -237
    "DBMS view exists",  // -238
    "DBMS view does not exist",  // -239
    "Lock exists",  // -240
    "Rowlocking mask conflict.",  // -241
    "Raster band specified not in a raster",  // -242
    "The GV_RASBANDINFO object was not initialized",  // -243
    "The GV_RASCOLINFO object was not initialized",  // -244
    "The GV_RASTERINFO object was not initialized",  // -245
    "Raster band number out of range",  // -246
    "Only one raster column is supported in this operation",  // -247
    "Table is already locked",  // -248
    "The GV_LOGINFO pointer was not initialized",  // -249
    "Operation generated a SQL statement too long to process",  // -250
    "Not supported on a view",  // -251
    "Log file already exists",  // -252
    "Log file is open",  // -253
    "Spatial reference entry already exists",  // -254
    "Spatial reference entry does not exist",  // -255
    "Spatial reference entry is in use",  // -256
    "The GV_SPATIALREFINFO object was not initialized",  // -257
    "Raster band sequence number already exists",  // -258
    "The GV_QUERYINFO pointer was not initialized",  // -259
    "The GV_QUERYINFO pointer has not been prepared for the query",  // -260
    "The GV_RASTILEINFO object was not initialized",  // -261
    "The GV_RASCONSTRAINT object was not initialized",  // -262
    "Invalid record id",  // -263
    "The GV_METADATAINFO pointer was not initialized",  // -264
    "Unsupported metadata object type",  // -265
    "The GVBMETADATA table does not exist",  // -266
    "Metadata record does not exist",  // -267
    "Geometry entry does not exist",  // -268
    "The file path does not exist, or is too long (> 512 chars), or has invalid characters.",
    "Locator object not initialized",  // -270
    "Locator cannot be validated",  // -271
    "Table has no associated locator",  // -272
    "Locator category is not specified",  // -273
    "Invalid locator name",  // -274
    "Locator does not exist",  // -275
    "A locator with that name exists",  // -276
    "Unsupported locator type",  // -277
    "No coordref defined",  // -278
    "Can't trim past a reconciled state",  // -279
    "External file object does not exist",  // -280
    "External file object already exists",  // -281
    "External fileinfo object not initialized",  // -282
    "Unsupported external fileinfo object type",  // -283
    "No statistics available for this raster band",  // -284
    "Can not delete a version that is the parent of other versions",  // -285
    "SQL storage type does not support ANNO or CAD at the current release",  // -286
    "The DBTUNE configuration file is missing or unreadable",  // -287
    "Unable to create logfile system tables. User perhaps lacks permissions or resources to create tables",
    "Operation must be performed by object's set application",  // -289
    "The given geographic transformation object handle is invalid",  // -290
    "Column already exists",  // -291
    "SQL keyword violation",  // -292
    "The GV_OBJECTLOCKINFO handle was not initialized",  // -293
    "The raster buffer size is too small",  // -294
    "Invalid raster data",  // -295
    "This operation is not allowed",  // -296
    "The GV_RASTERATTR object was not initialized",  // -297
    "Invalid version ID",  // -298
    "Attempting to make multiversion table load-only, or visa-versa",  // -299
    "Invalid Table/column in SDO_GEOM_METADATA table",  // -300
    "The row supplied is not the row expected",  // -301
    "The OrbGvb instance is read-only",  // -302
    "Image mosaicking is not allowed",  // -303
    "Invalid raster bitmap object",  // -304
    "The specified band sequence number does not exist",  // -305
    "Unsupported Oracle Spatial type (Rectangle, Arc, Circle)",  // -306
    "DBMS object types cannot be fetched from the API",  // -307
    "No columns found for binary conversion (LOB/LONGRAW)",  // -308
    "The raster band has no colormap",  // -309
    "Invalid raster band bin function",  // -310
    "Invalid raster band statistics",  // -311
    "Invalid raster band colormap",  // -312
    "Invalid raster layer configuration keyword",  // -313
    "Incompatible instance -- this server can not run on this OrbGvb install",  // -314
    "Volume information is invalid",  // -315
    "Invalid compression type",  // -316
    "Invalid index parameter value",  // -317
    "Invalid index type",  // -318
    "Set conflicting value in object",  // -319
    "Abstract Data Types not supported",  // -320
    "Spatial index does not exist ",  // -321
    "Object name is not a regular identifier for the underlying DBMS",  // -322
    "ROWID column already exists for registered table",  // -323
    "Server library could not be loaded",  // -324
    "Can not register a table outside the current database",  // -325
    "A requested operation is unsupported on a multiversion table",  // -326
};

// Row 0 stands for -1000, so -1004 is row 4, "Column value is NULL". As in the error table, rows
// can be added only at the end without moving existing codes. The row count is taken from the
// array itself, so a new last row is found without changing any limit.
constexpr const char* kWarnings[] = {
    "Invalid Warning Code",  // -1000
    "Entity type of shape changed by function",  // -1001
    "No rows were deleted",  // -1002
    "Too many distinct values in stats, data truncated",  // -1003
    "Column value is NULL",  // -1004
    "No rows were updated",  // -1005
    "No code page conversion",  // -1006
    "Cannot find code page directory",  // -1007
    "DBMS does NOT support this function",  // -1008
    "The function ID is out of range",  // -1009
    "The update of the layer extent failed",  // -1010
    "No localized error messages",  // -1011
    "Spatial index not created",  // -1012
};

// The text of a code, null for one outside both tables. The code is negated in 64 bits: the
// lowest int (a status any listener or caller may hand in) has no negation of its own.
const char* status_text(int code) {
  // The cast has to come before the minus sign: negating first would be done in int and overflow
  // for the lowest value. In 64 bits -2147483648 becomes 2147483648, which lies beyond both tables
  // and so ends as null.
  const int64_t negated = -static_cast<int64_t>(code);
  // For an ordinary error this is negative, for example 51 - 1000 = -949 for -51, which sends the
  // code on to the error table. The subtraction cannot overflow, since negated stays within the
  // range of an int give or take one.
  const int64_t warning = negated - GV_WARNING_BASE;
  // std::ssize gives a signed count, so the comparison stays signed on both sides. Code -1003
  // becomes 1003, then 3, and finds the text about too many distinct values. Code -1013 becomes
  // 13, equal to the number of rows, and falls through to the error test, which it fails too.
  if (warning >= 0 && warning < std::ssize(kWarnings)) return kWarnings[warning];
  // The two ranges do not overlap while the error table has no more than 1,000 rows, so the order
  // of the tests does not matter now. With more rows, the warning test above would answer first
  // for the codes they share. The lower bound keeps out positive codes: 5 becomes -5 and would
  // otherwise index before the array.
  if (negated >= 0 && negated < std::ssize(kErrors)) return kErrors[negated];
  // Reached by positive codes, by the gap between the last error and the first warning, such as
  // -400, and by codes past the last warning. Both callers depend on null meaning "no row", which
  // differs from a row that holds the placeholder.
  return nullptr;
}

}  // namespace

// Returns 0 with the text in the caller's buffer, or an error code with the buffer left untouched,
// so a caller that prints the buffer regardless must set it beforehand. The code 0 is a valid
// input and gives "Success". The C linkage lets callers written in C use it, and the return value
// describes the lookup, not the status that was asked about.
extern "C" int GV_error_get_string(int code, char* text) {
  if (!text) return GVB_INVALID_POINTER;
  const char* found = status_text(code);
  // Compares addresses, not characters. That works because the placeholder rows are written with
  // kInvalid and so hold the very same pointer. A row that spelled out the same words as a literal
  // of its own need not share that address and could be handed out as a real text. For -39 the
  // lookup finds a row, but this test turns it into an invalid-parameter result.
  if (!found || found == kInvalid) return GVB_INVALID_PARAM_VALUE;
  // No size is passed in, so the buffer must have room for the longest row and its terminator; the
  // longest now runs to about a hundred characters. A longer text added to either table raises
  // what every caller has to provide. The copy also means the caller may edit or extend the result
  // without touching the shared literals.
  std::strcpy(text, found);
  return 0;
}

// Tells whether a code lies inside a table, which is a weaker question than whether it has a text:
// -39 gives true here, although GV_error_get_string refuses it. Code 0 gives true as well, while
// -400 and any positive code give false. A caller that needs words to show must therefore still
// check the result of GV_error_get_string.
bool gvb_client::status_has_row(int code) { return status_text(code) != nullptr; }
