// The channel: the one typed message interface between a client and the server that serves it.
// Every request is a request code followed by typed values; the channel's kind chooses the
// transport that carries them (native bytes over a socket, XDR, coordinated memory, shared memory).
#ifndef CHANLSYS_H
#define CHANLSYS_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Channel kinds. */
typedef enum CH_type {
  CH_SOCKET = 0,             /* native encoding over a TCP socket */
  CH_XDR = 1,                /* XDR record stream over a TCP socket */
  CH_COORDINATED_MEMORY = 2, /* hand-over to a server running inside the client process */
  CH_SHARED_MEMORY = 3       /* named shared memory on one host */
} CH_type;

/* Intercept flags: which entries the channel's intercept log receives. */
#define CH_INTERCEPT_READS 1
#define CH_INTERCEPT_WRITES 2
#define CH_INTERCEPT_COMMANDS 4

/* Buffer sizes the channel asks of its socket transports. */
#define CH_WRITE_BUFFER_SIZE 4096
#define CH_READ_BUFFER_SIZE 8192

struct so_transport;
struct GmShape;
struct cmem_transport;
struct shm_transport;

/* The channel record. It owns its transport and its intercept log, never the socket. */
typedef struct chanlsys {
  int32_t kind;                        /* CH_type */
  struct so_transport* socket_io;      /* kind 0; kinds 2 and 3: the buffers over a transport of whole messages */
  void* xdr_io;                        /* kind 1: the XDR record stream */
  struct cmem_transport* cmem_io;      /* kind 2 */
  struct shm_transport* shm_io;        /* kind 3, attached by CH_reset_shared_chanl_io */
  FILE* intercept;                     /* open intercept log, or null */
  uint16_t intercept_flags;
  int32_t gvb30_protocol;              /* non-zero: the peer speaks the release 3.0 protocol */
  struct so_transport* plain_socket_io; /* socket_io of a channel without an intercept log (set
                                           when socket_io is made), else null: the inline numbers' test */
} chanlsys;

/* A broken-down calendar time as it travels: nine 32-bit integers, 36 bytes. */
typedef struct GV_DATE {
  int32_t tm_sec;
  int32_t tm_min;
  int32_t tm_hour;
  int32_t tm_mday;
  int32_t tm_mon;   /* 0 to 11 */
  int32_t tm_year;  /* years since 1900 */
  int32_t tm_wday;
  int32_t tm_yday;
  int32_t tm_isdst;
} GV_DATE;

/* One input-description entry: a column type and its width, 8 bytes on the wire. */
typedef struct GV_INPUT_DESC {
  int32_t type;
  int32_t width;
} GV_INPUT_DESC;

/* ---- request codes ------------------------------------------------------------------------ */

#define CH_COMMAND_LIST(X)                                                                        \
  X(0, GetConnectionError) X(1, GetConnectionErrorString) X(2, GetstreamError) X(3, LayerCreate)  \
  X(4, LayerDelete) X(5, LayerAlter) X(6, GetFeatureType) X(7, GetFeatureTypeByName)              \
  X(8, GetAllFeatureTypes) X(9, LockFeatureType) X(10, LockFeatureTypeArea) X(11, ModifyAreaLock) \
  X(12, FreeLock) X(13, FreeAllLocks) X(14, AttributeStats) X(15, OpenLog) X(16, CloseLog)        \
  X(17, DeleteLog) X(18, LogId) X(19, LogIdList) X(20, BeginTransaction)                          \
  X(21, CommitTransaction) X(22, RollbackTransaction) X(23, Shutdown) X(24, TableCreate)          \
  X(25, TableDelete) X(26, TableDescribe) X(27, TableList) X(28, DatabaseList) X(29, DatabaseUse) \
  X(30, TableGetPermissions) X(31, TableCreateIndex) X(32, TableDeleteIndex) X(33, SortLog)       \
  X(34, LogCount) X(35, LayerGetEnvelope) X(36, GetEnvelopeByLog) X(37, SetAutoCommit)            \
  X(38, SetLogType) X(39, CombineLogs) X(40, CopyLog) X(41, MakeLogName) X(42, GetRlsVersion)     \
  X(43, GetServerTime) X(44, CreateStream) X(45, DeleteStream) X(46, CloseStream)                 \
  X(47, SetStreamSpec) X(48, GetStreamSpec) X(49, PrepareSql) X(50, ExecuteSql) X(51, SendBlob)   \
  X(52, NextBuffer) X(53, QueryLayer) X(54, ExecuteSpatialQuery) X(55, SetSpatialConstraints)     \
  X(56, QueryLogfile) X(57, FetchRow) X(58, SetLogFile) X(59, InsertTable)                        \
  X(60, ExecuteInsertTable) X(61, UpdateTable) X(62, ExecuteUpdateTable) X(63, ExecuteUpdateRow)  \
  X(64, SetRow) X(65, UpdateRow) X(66, DeleteRow) X(67, SetWriteMode) X(68, FlushBufferedWrites)  \
  X(69, LayerGrantAccess) X(70, LayerRevokeAccess) X(71, LayerStatistics)                         \
  X(72, LayerSiStatistics) X(73, GetLayerLocks) X(74, LayerShapeAttributeName)                    \
  X(75, LayersTableLastModified) X(76, RegistrationAlter) X(77, RegistrationCreate)               \
  X(78, RegistrationDelete) X(79, RegistrationGetById) X(80, RegistrationGetByName)               \
  X(81, RegistrationGetDiffList) X(82, RegistrationGetList) X(83, RowIdsGetRange)                 \
  X(84, RowIdsReturnRange) X(85, TableGrantAccess) X(86, TableRevokeAccess) X(87, TableRename)    \
  X(88, TableAddColumn) X(89, TableDropColumn) X(90, TableCreateIndexes)                          \
  X(91, TableDescribeIndexes) X(92, TableCreateView) X(93, TableLock) X(94, TableFreeLock)        \
  X(95, TableGetLocks) X(96, TableAddLocator) X(97, TableDeleteLocator) X(98, TableGetLocator)    \
  X(99, VersionAlter) X(100, VersionChangeState) X(101, VersionCreate) X(102, VersionDelete)      \
  X(103, VersionRename) X(104, VersionGet) X(105, VersionGetList) X(106, StateClose)              \
  X(107, StateCompressTree) X(108, StateCreate) X(109, StateDelete) X(110, StateDeleteLayer)      \
  X(111, StateLock) X(112, StateMerge) X(113, StateOpen) X(114, StateTrimTree)                    \
  X(115, StateUnlock) X(116, StateGet) X(117, StateGetList) X(118, StreamCopyStateRows)           \
  X(119, StreamSetState) X(120, StreamRestoreRows) X(121, StreamDeleteByIds)                      \
  X(122, StreamDeleteWhere) X(123, StreamEquivalenceRows) X(124, StreamUnequivalenceRows)         \
  X(125, GetDbmsInfo) X(126, StreamInvokeSsa) X(127, StreamSetSsaFilter) X(128, SsaExecute)       \
  X(129, RasterColumnAlter) X(130, RasterColumnCreate) X(131, RasterColumnDelete)                 \
  X(132, RasterColumnGetById) X(133, RasterColumnGetByName) X(134, RasterColumnGetList)           \
  X(135, RasterColumnGrantAccess) X(136, RasterColumnRevokeAccess) X(137, RasterBandAlter)        \
  X(138, RasterBandCreate) X(139, RasterBandDelete) X(140, RasterBandGetById)                     \
  X(141, RasterBandGetList) X(142, RasterCreate) X(143, RasterDelete) X(144, RasterGetById)       \
  X(145, RasterAddBand) X(146, RasterDropBand) X(147, StreamNextRasterBuffer)                     \
  X(148, StreamSetRasterConstraints) X(149, StreamQueryRasterTile) X(150, LogOpenByLoginfo)       \
  X(151, LogGetByName) X(152, LogGetByOwner) X(153, LogGetByTable) X(154, LogGetOpenLoginfo)      \
  X(155, LogCreate) X(156, LogAlter) X(157, LogCountIds) X(158, LogGetIdList)                     \
  X(159, LogDeleteIdList) X(160, RowLockAdd) X(161, RowLockRemove) X(162, RowLockGet)             \
  X(163, RowLockGetByUser) X(164, RowLockSetStream) X(165, LayerShapeAttrNameResolve)             \
  X(166, UpdateSdoDimTable) X(167, GetDbmsFunction) X(168, SpatialRefAlter)                       \
  X(169, SpatialRefCreate) X(170, SpatialRefDelete) X(171, SpatialRefGetInfo)                     \
  X(172, SpatialRefGetInfoList) X(173, TableMetadataAlter) X(174, TableMetadataAdd)               \
  X(175, TableMetadataDelete) X(176, TableMetadataDeleteWhere) X(177, TableMetadataGetList)       \
  X(178, MetadataGetById) X(179, MetadataGetList) X(180, DbmsQualifyRules)                        \
  X(181, TableCreateIMVView) X(182, TableDeleteIMVView) X(183, LocatorAlter)                      \
  X(184, LocatorCreate) X(185, LocatorDelete) X(186, LocatorGetInfo) X(187, LocatorGetInfoById)   \
  X(188, LocatorGetInfoList) X(189, StreamCalcAttributeStats) X(190, StreamCalcLayerEnvelope)     \
  X(191, StreamCalcLayerStats) X(192, LogGrantAccess) X(193, LogRevokeAccess)                     \
  X(194, ApplicationIdsSet) X(195, TableUpdateDbmsStats) X(196, ObjectLockLock)                   \
  X(197, ObjectLockUnlock) X(198, ObjectLockGetList) X(199, VersionLock) X(200, VersionUnlock)    \
  X(201, VersionGetLocks) X(202, VersionGetById) X(203, GetDbmsResKeyword) X(204, UpdateOrdered)  \
  X(205, RowIdsGetRangeByName) X(206, RowIdsReturnRangeByName) X(207, ConvertBinaryLayer)         \
  X(208, ConvertBinaryTable) X(209, RasterBandGetStats) X(210, RasterBandGetColorMap)             \
  X(211, RegistrationGetDependentTab) X(212, GetDbUserName) X(213, GetGvbdbaName)                 \
  X(214, QueryWithInfo) X(215, DBTuneImport) X(216, DBTuneExport) X(217, TableCreateLongIndex)    \
  X(218, EndOfCommands_)

/* The request code that opens every request: CH_CMD_<name>. CH_CMD_EndOfCommands_ closes the
   list and is no request. */
#define CH_COMMAND_ENUM_ENTRY(code, name) CH_CMD_##name = code,
typedef enum CH_command_code { CH_COMMAND_LIST(CH_COMMAND_ENUM_ENTRY) } CH_command_code;
#undef CH_COMMAND_ENUM_ENTRY

#define CH_COMMAND_COUNT 218  /* requests 0 to 217 */
#define CH_GVB30_UNSUPPORTED (-1)

/* Names of the requests 0 to 218, as the intercept log prints them. */
extern const char* const CH_command_names[CH_COMMAND_COUNT + 1];
/* Each request's number in the release 3.0 protocol, or CH_GVB30_UNSUPPORTED. */
extern const int32_t CH_gvb30_command_map[CH_COMMAND_COUNT];

/* The request's name (EndOfCommands_ for 218), or null for a code outside 0 to 218. */
const char* CH_command_name(int32_t code);

/* ---- channel life ------------------------------------------------------------------------- */

/* A new channel of the kind over *socket (not used by kinds 2 and 3), or null when its
   transport cannot be made or the kind is not one of the four. */
chanlsys* CH_create(int32_t kind, int32_t gvb30_protocol, int* socket);
/* Ends the transport (pending output is written first), closes the intercept log, frees. */
void CH_destroy(chanlsys* channel);
/* Ends the current message: 0 or -1. */
int CH_flush(chanlsys* channel);
/* Positive when input waits, 0 when none, negative on a socket error. */
int CH_data_waiting(chanlsys* channel);
int CH_is_xdr_type(const chanlsys* channel);
int CH_check_gvb30_protocol(const chanlsys* channel);
/* Attaches a shared-memory transport to a kind-3 channel and watches the peer process. */
int CH_reset_shared_chanl_io(struct shm_transport* transport, chanlsys* channel, int32_t peer_pid);
/* Pairs the coordinated-memory transports of two kind-2 channels. */
void CH_CMEM_readjust_chanlsys(chanlsys* a, chanlsys* b);

/* ---- raw socket loops --------------------------------------------------------------------- */

/* Receives count bytes: count, the bytes received when the peer closed first, or -1. */
int32_t CH_readn(int socket, void* buffer, int32_t count);
/* Sends count bytes: count, the bytes sent when a send moved nothing, or -1. */
int32_t CH_writen(int socket, const void* bytes, int32_t count);

/* ---- request codes and typed values ------------------------------------------------------- */
/* Each returns 0, or a negative status: -1 a short transfer, a broken connection, a value that
   does not fit its destination or a count below zero; -999 an allocation that failed while
   reading; -88 a request the release 3.0 protocol lacks. Readers with a capacity never store
   more than it allows (a string's capacity counts its terminating NUL). */

int CH_write_command(chanlsys* channel, int32_t code);
int CH_read_command(chanlsys* channel, int32_t* code);

int CH_write_long(chanlsys* channel, int32_t value);
int CH_read_long(chanlsys* channel, int32_t* value);
int CH_write_ulong(chanlsys* channel, uint32_t value);
int CH_read_ulong(chanlsys* channel, uint32_t* value);
int CH_write_short(chanlsys* channel, int16_t value);
int CH_read_short(chanlsys* channel, int16_t* value);
int CH_write_float(chanlsys* channel, float value);
int CH_read_float(chanlsys* channel, float* value);
int CH_write_lfloat(chanlsys* channel, double value);
int CH_read_lfloat(chanlsys* channel, double* value);
/* A null text travels as an empty string. */
int CH_write_string(chanlsys* channel, const char* text);
int CH_read_string(chanlsys* channel, char* buffer, int32_t capacity);
int CH_write_dynamic_string(chanlsys* channel, const char* text);
/* *text: a new string (free it), or null for an empty or absent one. */
int CH_read_dynamic_string(chanlsys* channel, char** text);
int CH_write_date(chanlsys* channel, const GV_DATE* date);
int CH_read_date(chanlsys* channel, GV_DATE* date);
int CH_write_block(chanlsys* channel, const void* bytes, int32_t length);
int CH_read_block(chanlsys* channel, void* buffer, int32_t length);
int CH_write_blob_seg(chanlsys* channel, const void* bytes, int32_t length, int32_t last);
int CH_read_blob_seg(chanlsys* channel, void* buffer, int32_t capacity, int32_t* length, int32_t* last);
int CH_write_blob_end(chanlsys* channel, int32_t total_length, int32_t end_of_message);
int CH_read_blob_end(chanlsys* channel, int32_t total_length, int32_t end_of_message);
int CH_write_fid_array(chanlsys* channel, const int32_t* fids, int32_t count);
int CH_read_fid_array(chanlsys* channel, int32_t* fids, int32_t count);
int CH_write_lfloat_array(chanlsys* channel, const double* values, int32_t count);
int CH_read_lfloat_array(chanlsys* channel, double* values, int32_t count);
int CH_write_short_array(chanlsys* channel, int16_t count, const int16_t* values);
int CH_read_short_array(chanlsys* channel, int16_t* count, int16_t* values, int32_t capacity);
int CH_write_input_desc(chanlsys* channel, int16_t count, const GV_INPUT_DESC* entries);
/* *entries: a new array of *count entries (free it), or null when the count is 0. */
int CH_read_input_desc(chanlsys* channel, int16_t* count, GV_INPUT_DESC** entries);
/* A shape in its compressed form with its feature id, point count, entity type and annotation
   text. The reader grows the shape's compressed buffer as needed and leaves decoding to the
   caller; it reads a text only into an annotation record its shape already has. */
int CH_write_compressed_feature(chanlsys* channel, const struct GmShape* shape);
int CH_read_compressed_feature(chanlsys* channel, struct GmShape* shape);

#ifdef __cplusplus
}

/* The numbers inline: a channel with the socket kind's buffers (kind 0, and kinds 2 and 3 over
   their memory transports) and without an intercept log copies a number that fits its buffers
   in place, as putc does; everything else (the XDR kind, a log, a full write buffer, an empty
   read buffer, pending output before a read) takes the out-of-line path, which dispatches by
   kind. Each name is also emitted out of line for callers that take its address. */
#include "system/so_transport.h"

namespace gvb::channel {

inline bool plain_socket(const chanlsys* ch) { return ch && ch->socket_io && !ch->intercept; }
inline so_transport* plain_socket_io(const chanlsys* ch) { return ch ? ch->plain_socket_io : nullptr; }

#define CH_NUMBER_INLINE(name, type)                                                              \
  int write_##name##_full(chanlsys* channel, type value);                                         \
  int read_##name##_full(chanlsys* channel, type* value);
CH_NUMBER_INLINE(long, int32_t)
CH_NUMBER_INLINE(ulong, uint32_t)
CH_NUMBER_INLINE(short, int16_t)
CH_NUMBER_INLINE(float, float)
CH_NUMBER_INLINE(lfloat, double)
#undef CH_NUMBER_INLINE

}  // namespace gvb::channel

#define CH_NUMBER_INLINE(name, type)                                                              \
  extern "C" inline int CH_write_##name(chanlsys* channel, type value) {                          \
    so_transport* const t = gvb::channel::plain_socket_io(channel);                               \
    return t && SO_put_number(t, value)                                                           \
               ? 0                                                                                \
               : gvb::channel::write_##name##_full(channel, value);                               \
  }                                                                                               \
  extern "C" inline int CH_read_##name(chanlsys* channel, type* value) {                          \
    so_transport* const t = gvb::channel::plain_socket_io(channel);                               \
    return t && SO_get_number(t, value)                                                           \
               ? 0                                                                                \
               : gvb::channel::read_##name##_full(channel, value);                                \
  }
CH_NUMBER_INLINE(long, int32_t)
CH_NUMBER_INLINE(ulong, uint32_t)
CH_NUMBER_INLINE(short, int16_t)
CH_NUMBER_INLINE(float, float)
CH_NUMBER_INLINE(lfloat, double)
#undef CH_NUMBER_INLINE
#endif

#endif
