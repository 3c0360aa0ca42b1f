// XDR routines of the wire records: one routine per record, working in the stream's
// direction (encoding writes the record, decoding fills it). All return TRUE or FALSE; a
// routine that fails leaves the record partly filled. Decoders refuse strings longer than
// their field holds and never write past a field.
#ifndef GVB_XDR_RECORDS_H
#define GVB_XDR_RECORDS_H

#include <rpc/xdr.h>

#include "system/gvb_records.h"

struct GV_DATE; /* the 36-byte date value of the channel (chanlsys.h) */

#ifdef __cplusplus
extern "C" {
#endif

/* Building blocks. */
bool_t xdr_id_type(XDR* xdrs, int32_t* id);
bool_t xdr_const_char(XDR* xdrs, char* c); /* one character as an XDR int */

/* Listener handshake. */
bool_t xdr_client_user_info(XDR* xdrs, client_user_info* info);
bool_t xdr_req4io(XDR* xdrs, req4io* req);
bool_t xdr_asvreq4io(XDR* xdrs, asvreq4io* req);
bool_t xdr_open_res(XDR* xdrs, open_res* res);
bool_t xdr_open_res_old(XDR* xdrs, open_res* res); /* the first nine items */

/* Small records. */
bool_t xdr_GV_ENVELOPE(XDR* xdrs, GV_ENVELOPE* env);
bool_t xdr_GV_DATE(XDR* xdrs, struct GV_DATE* date);
bool_t xdr_RELEASE(XDR* xdrs, RELEASE* rel);
bool_t xdr_MESSAGE(XDR* xdrs, MESSAGE* msg);
bool_t xdr_REQUEST(XDR* xdrs, REQUEST* req);
bool_t xdr_LAYER(XDR* xdrs, LAYER* layer);
bool_t xdr_LAYER_30(XDR* xdrs, LAYER* layer); /* without layer mask and base layer id */

/* Statistics. */
bool_t xdr_GV_GRID_STATS(XDR* xdrs, GV_GRID_STATS* stats);
bool_t xdr_S_INDEX_STATS(XDR* xdrs, S_INDEX_STATS* stats);
bool_t xdr_LAYER_STATS(XDR* xdrs, LAYER_STATS* stats);

/* Database objects. */
bool_t xdr_REGISTRATION(XDR* xdrs, REGISTRATION* reg);
bool_t xdr_METADATA(XDR* xdrs, METADATA* md);
bool_t xdr_RASTERCOLUMN(XDR* xdrs, RASTERCOLUMN* rc);
bool_t xdr_RASTERBAND(XDR* xdrs, RASTERBAND* band);
bool_t xdr_RASTER(XDR* xdrs, RASTER* raster);
bool_t xdr_RASTERATTR(XDR* xdrs, RASTERATTR* attr);
bool_t xdr_STATE(XDR* xdrs, STATE* state);
bool_t xdr_VERSION(XDR* xdrs, VERSION* version);
bool_t xdr_LOGFILE(XDR* xdrs, LOGFILE* logfile);

/* Locks. */
bool_t xdr_GV_LAYER_LOCKS(XDR* xdrs, GV_LAYER_LOCKS* lock);
bool_t xdr_GV_TABLE_LOCK(XDR* xdrs, GV_TABLE_LOCK* lock);
bool_t xdr_GV_VERSION_LOCK(XDR* xdrs, GV_VERSION_LOCK* lock);
bool_t xdr_GV_OBJECT_LOCK(XDR* xdrs, GV_OBJECT_LOCK* lock);

/* The listener's instance records. */
bool_t xdr_GV_INSTANCE_STATUS(XDR* xdrs, GV_INSTANCE_STATUS* status);
bool_t xdr_GV_INSTANCE_USER(XDR* xdrs, GV_INSTANCE_USER* user);
bool_t xdr_GV_INSTANCE_STATS(XDR* xdrs, GV_INSTANCE_STATS* stats);
bool_t xdr_GV_INSTANCE_LOCK(XDR* xdrs, GV_INSTANCE_LOCK* lock);
bool_t xdr_GV_INSTANCE_STATE_LOCK(XDR* xdrs, GV_INSTANCE_STATE_LOCK* lock);
bool_t xdr_GV_INSTANCE_TABLE_LOCK(XDR* xdrs, GV_INSTANCE_TABLE_LOCK* lock);
bool_t xdr_GV_INSTANCE_VERSION_LOCK(XDR* xdrs, GV_INSTANCE_VERSION_LOCK* lock);
bool_t xdr_GV_INSTANCE_CONFIG(XDR* xdrs, GV_INSTANCE_CONFIG* config);
bool_t xdr_GV_INSTANCE_CONFIG_BASE(XDR* xdrs, GV_INSTANCE_CONFIG* config); /* without READONLY */
/* The older form: decoding sets STATELOCKS, MAXTABLELOCKS, STREAMPOOLSIZE, REGISTRATIONS,
   the property word and STATECACHING to 0 and leaves the other fields it lacks alone. */
bool_t xdr_GV_INSTANCE_CONFIG_OLD(XDR* xdrs, GV_INSTANCE_CONFIG* config);

/* Direction of any XDR stream; both return the stream. */
XDR* XDR_set_read_mode(XDR* xdrs);
XDR* XDR_set_write_mode(XDR* xdrs);

/* Single values on an XDR memory stream. Reads switch the stream to decoding, writes to
   encoding; all return 0, or -1 on failure. */
int XDRMEM_read_long(XDR* xdrs, int32_t* value);
int XDRMEM_write_long(XDR* xdrs, int32_t value);
int XDRMEM_read_ulong(XDR* xdrs, uint32_t* value);
int XDRMEM_write_ulong(XDR* xdrs, uint32_t value);
int XDRMEM_read_float(XDR* xdrs, float* value);
int XDRMEM_write_float(XDR* xdrs, float value);
int XDRMEM_read_lfloat(XDR* xdrs, double* value);
int XDRMEM_write_lfloat(XDR* xdrs, double value);
int XDRMEM_read_short(XDR* xdrs, int16_t* value);
int XDRMEM_write_short(XDR* xdrs, int16_t value);
/* Strings of at most XDRMEM_STRING_BOUND characters; the reader's buffer holds one more. */
#define XDRMEM_STRING_BOUND 4096
int XDRMEM_read_string(XDR* xdrs, char* buffer);
int XDRMEM_write_string(XDR* xdrs, const char* string);
int XDRMEM_read_date(XDR* xdrs, struct GV_DATE* date); /* clears the date first */
int XDRMEM_write_date(XDR* xdrs, const struct GV_DATE* date);
/* The bytes, then zero bytes up to a multiple of 4 (skipped when reading); no length. */
int XDRMEM_read_block(XDR* xdrs, void* buffer, int32_t length);
int XDRMEM_write_block(XDR* xdrs, const void* buffer, int32_t length);

#ifdef __cplusplus
}
#endif

#endif
