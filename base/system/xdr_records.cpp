// XDR routines of the handshake, release, layer, catalogue, statistics, lock and instance
// records. Fields travel in wire order, which is not always the order of the record.
#include "system/xdr_records.h"

#include <stdlib.h>
#include <string.h>

#include "system/xdr_fields.h"

namespace gvb::xdr {

// Encodes and decodes the fixed records of the protocol, with one routine per record for both
// directions: the stream's x_op decides whether a field is sent from the record or stored into it.
// The record routines run small field helpers in wire order and stop at the first failure, so a
// failed decode leaves the earlier fields already overwritten. Text travels as a count and padded
// bytes, held to the size of its field. Nested records reuse their own routines, so changing one
// changes the wire form of those that contain it. read_grown serves blocks whose length is known
// only from the stream.
bool fixed_string(XDR* x, char* field, size_t field_size, u_int bound) {
  switch (x->x_op) {
    case XDR_ENCODE: {
      // Never more than the field can hold with its terminator, so a peer's field can too.
      size_t most = field_size - 1 < bound ? field_size - 1 : bound;
      // A 32-byte field with bound 32 sends at most 31 characters, even if the field is full and
      // has no terminator.
      u_int length = static_cast<u_int>(strnlen(field, most));
      return xdr_u_int(x, &length) && xdr_opaque(x, field, length);
    }
    case XDR_DECODE: {
      u_int length = 0;
      // Two limits apply: the protocol's bound and the room left for a terminator. A 32-byte field
      // takes 31 characters and refuses 32, before the field is changed.
      if (!xdr_u_int(x, &length) || length > bound || length >= field_size) return false;
      field[length] = '\0';  // terminated even when the characters stop short
      return xdr_opaque(x, field, length);
    }
    // The text lives inside the record, so there is nothing to free.
    case XDR_FREE:
      return true;
  }
  return false;
}

// Unlike fixed_string, this lets the text fill the whole field: 32 characters fit in 32 bytes.
// Such a field has no terminator, so its users must limit their reads by the field size.
bool full_field_string(XDR* x, char* field, size_t field_size) {
  switch (x->x_op) {
    case XDR_ENCODE: {
      u_int length = static_cast<u_int>(strnlen(field, field_size));
      return xdr_u_int(x, &length) && xdr_opaque(x, field, length);
    }
    case XDR_DECODE: {
      u_int length = 0;
      if (!xdr_u_int(x, &length) || length > field_size) return false;
      // Clears the tail so that no characters of an earlier, longer value remain; for a full field
      // this clears nothing.
      memset(field + length, 0, field_size - length);
      return xdr_opaque(x, field, length);
    }
    case XDR_FREE:
      return true;
  }
  return false;
}

// Sends a null string as an empty one, since xdr_string needs a real string to encode; the peer
// cannot tell the two apart. When decoding, xdr_string allocates if the pointer is null and
// otherwise writes into the memory it points to, so the pointer must be set before the call.
bool pointer_string(XDR* x, char*& string, u_int bound) {
  if (x->x_op == XDR_ENCODE && string == nullptr) {
    u_int empty = 0;
    return xdr_u_int(x, &empty);
  }
  return xdr_string(x, &string, bound);
}

// Reads length raw bytes and their padding into a malloc block the caller owns, followed by extra
// + 1 zero bytes. Memory grows as data arrives, so a large length with little behind it costs
// little. For 200000 bytes the capacity goes 65536, 131072, 200000. On failure the result is null
// and the status is -999 for memory or -1 for the stream. It reads whatever x_op says, so it
// belongs on decoding streams only.
char* read_grown(XDR* x, u_int length, size_t extra, int* status) {
  constexpr size_t kFirstStep = 64 * 1024;
  char* block = nullptr;
  size_t capacity = 0;
  size_t have = 0;
  *status = 0;
  // The body runs once even for length 0: it allocates extra + 1 bytes, reads nothing, and the
  // caller gets a non-null block of zeros.
  do {
    if (have == capacity) {  // grow: doubling, never beyond what the length still needs
      size_t wanted = capacity < kFirstStep ? kFirstStep : 2 * capacity;
      if (wanted > length) wanted = length;
      auto* grown = static_cast<char*>(realloc(block, wanted + extra + 1));
      if (grown == nullptr) {
        // A failed realloc leaves the old block alive, so it has to be freed here.
        free(block);
        *status = -999;
        return nullptr;
      }
      block = grown;
      capacity = wanted;
    }
    u_int step = static_cast<u_int>(capacity - have);
    // XDR_GETBYTES takes bytes without padding. xdr_opaque would treat each step as an item of its
    // own and skip padding after it.
    if (step > 0 && !XDR_GETBYTES(x, block + have, step)) {
      free(block);
      *status = -1;
      return nullptr;
    }
    have += step;
  } while (have < length);
  char crumbs[4];
  // XDR fills opaque data up to a multiple of four: length 5 has 3 bytes of padding, length 8 has
  // none. They must be consumed or the next item would be read from the wrong place.
  u_int pad = (4 - length % 4) % 4;
  if (pad > 0 && !XDR_GETBYTES(x, crumbs, pad)) {
    free(block);
    *status = -1;
    return nullptr;
  }
  // The loop ends with capacity equal to length, so exactly these extra + 1 bytes remain in the
  // block.
  memset(block + length, 0, extra + 1);
  return block;
}

}  // namespace gvb::xdr

using namespace gvb::xdr;

namespace {

// A fixed run of integers with no count in front, so both sides must agree on its size.
bool int_items(XDR* x, int32_t* items, int count) {
  for (int i = 0; i < count; ++i)
    if (!i32(x, items[i])) return false;
  return true;
}

// The raster column's database name: always 32 bytes on the way out (the name, its
// terminator and what follows it in the field), read back as a string of at most 32.
bool rastercolumn_database_name(XDR* x, char (&field)[32]) {
  if (x->x_op == XDR_ENCODE) {
    // A name of three characters still goes as count 32 and 32 bytes, 36 in all, where
    // fixed_string would send 8.
    u_int length = sizeof field;
    return xdr_u_int(x, &length) && xdr_opaque(x, field, sizeof field);
  }
  if (x->x_op == XDR_FREE) return true;
  u_int length = 0;
  // Read into a zeroed local first, so the field keeps its old value if the count, the bytes or
  // the terminator check fails.
  char received[sizeof field] = {};
  if (!xdr_u_int(x, &length) || length > sizeof field) return false;
  if (!xdr_opaque(x, received, length)) return false;
  if (strnlen(received, sizeof received) >= sizeof field) return false;  // no terminator
  // Copies the whole buffer, zeros included, so nothing of an older name is left behind the new
  // one.
  memcpy(field, received, sizeof field);
  return true;
}

}  // namespace

extern "C" {

bool_t xdr_id_type(XDR* xdrs, int32_t* id) { return i32(xdrs, *id); }

// xdr_char gives each character a whole 4-byte XDR unit, which is what makes the older text forms
// four times as long.
bool_t xdr_const_char(XDR* xdrs, char* c) { return xdr_char(xdrs, c); }

bool_t xdr_client_user_info(XDR* xdrs, client_user_info* info) {
  return pointer_string(xdrs, info->user_name, GVB_HANDSHAKE_STRING_BOUND) &&
         pointer_string(xdrs, info->second_value, GVB_HANDSHAKE_STRING_BOUND);
}

// Strings are allocated on decode when their pointers are null. If a later field fails, those
// already read stay in the record for the caller to free.
bool_t xdr_req4io(XDR* xdrs, req4io* req) {
  return i32(xdrs, req->request_type) &&
         pointer_string(xdrs, req->platform, GVB_HANDSHAKE_STRING_BOUND) &&
         pointer_string(xdrs, req->host_name, GVB_HANDSHAKE_STRING_BOUND) &&
         pointer_string(xdrs, req->database, GVB_HANDSHAKE_STRING_BOUND) &&
         i32(xdrs, req->flags) && xdr_client_user_info(xdrs, &req->user) &&
         i32(xdrs, req->protocol_release);
}

bool_t xdr_asvreq4io(XDR* xdrs, asvreq4io* req) {
  if (!i32(xdrs, req->request_type)) return FALSE;
  // Taken by reference so that a decode can store the new pointer in the record.
  for (char*& name : req->names)
    if (!pointer_string(xdrs, name, GVB_HANDSHAKE_STRING_BOUND)) return FALSE;
  // value2 goes before value1 on the wire; the order must stay as it is.
  return pointer_string(xdrs, req->short_name, GVB_ASV_SHORT_NAME_BOUND) &&
         i32(xdrs, req->value2) && i32(xdrs, req->value1) && i32(xdrs, req->flags) &&
         xdr_client_user_info(xdrs, &req->user) && i32(xdrs, req->protocol_release);
}

// The nine numbers that both forms of the answer begin with.
static bool open_res_items(XDR* xdrs, open_res* res) {
  return i32(xdrs, res->status) && i32(xdrs, res->server_pid) && i32(xdrs, res->answer_id1) &&
         i32(xdrs, res->answer_id2) && i32(xdrs, res->port1) && i32(xdrs, res->port2) &&
         i32(xdrs, res->max_buffer_size) && i32(xdrs, res->channel_kind) &&
         i32(xdrs, res->channel_layout);
}

bool_t xdr_open_res(XDR* xdrs, open_res* res) {
  return open_res_items(xdrs, res) && i32(xdrs, res->server_status) &&
         i32(xdrs, res->dbms_error) &&
         fixed_string(xdrs, res->text1, GVB_OPEN_RES_TEXT_SIZE) &&
         fixed_string(xdrs, res->text2, GVB_OPEN_RES_TEXT_SIZE);
}

// Stops after the shared part. On a decode the server status, the database error and the two texts
// keep what the record held, so the caller has to set them if it will look at them.
bool_t xdr_open_res_old(XDR* xdrs, open_res* res) { return open_res_items(xdrs, res); }

// Four doubles, 32 bytes, both minimums before both maximums.
bool_t xdr_GV_ENVELOPE(XDR* xdrs, GV_ENVELOPE* env) {
  return f64(xdrs, env->minx) && f64(xdrs, env->miny) && f64(xdrs, env->maxx) &&
         f64(xdrs, env->maxy);
}

// major must be handled first because it selects the form of the description, and on a decode it
// has only just arrived. With major 3 the text takes 64 * 4 = 256 bytes and no count; from major 4
// it is a count and the characters.
bool_t xdr_RELEASE(XDR* xdrs, RELEASE* rel) {
  if (!i32(xdrs, rel->major) || !i32(xdrs, rel->minor) || !i32(xdrs, rel->bug)) return FALSE;
  if (rel->major < 4) {
    // Older servers send the description as 64 characters, each an XDR int.
    for (int i = 0; i < GVB_RELEASE_DESC_OLD_SIZE; ++i)
      if (!xdr_const_char(xdrs, &rel->desc[i])) return FALSE;
    // The older form carries no terminator, so one is put after the 64th character. An encode must
    // leave the record unchanged.
    if (xdrs->x_op == XDR_DECODE) rel->desc[GVB_RELEASE_DESC_OLD_SIZE] = '\0';
  } else if (!fixed_string(xdrs, rel->desc, GVB_RELEASE_DESC_SIZE)) {
    return FALSE;
  }
  // Follows the description in both forms.
  return i32(xdrs, rel->protocol_release);
}

bool_t xdr_MESSAGE(XDR* xdrs, MESSAGE* msg) {
  return i32(xdrs, msg->code) && fixed_string(xdrs, msg->text, 512);
}

// One number, a name, the list of 32-byte strings, a short text and five numbers; the arrays carry
// no count.
bool_t xdr_REQUEST(XDR* xdrs, REQUEST* req) {
  if (!i32(xdrs, req->value0) || !fixed_string(xdrs, req->name, 64)) return FALSE;
  for (auto& s : req->strings)
    if (!fixed_string(xdrs, s, 32)) return FALSE;
  return fixed_string(xdrs, req->short_text, 10) && int_items(xdrs, req->values, 5);
}

// The older layer record. It leaves the layer mask, base layer id and coordinate reference
// untouched on a decode, so these need a value beforehand. In a list the coordinate references
// follow after the last layer.
bool_t xdr_LAYER_30(XDR* xdrs, LAYER* ly) {
  return i32(xdrs, ly->layer_id) && fixed_string(xdrs, ly->description, 64) &&
         f64(xdrs, ly->grid_size1) && f64(xdrs, ly->grid_size2) && f64(xdrs, ly->grid_size3) &&
         xdr_GV_ENVELOPE(xdrs, &ly->extent) && i32(xdrs, ly->layer_config) &&
         fixed_string(xdrs, ly->database_name, 32) && fixed_string(xdrs, ly->table_name, 160) &&
         fixed_string(xdrs, ly->owner, 32) && fixed_string(xdrs, ly->spatial_column, 32) &&
         i32(xdrs, ly->creation_date) && i32(xdrs, ly->privileges) &&
         fixed_string(xdrs, ly->config_keyword, 32) && i32(xdrs, ly->optimal_array_size) &&
         i32(xdrs, ly->stats_date) && u32(xdrs, ly->minimum_id);
}

// The older record with two numbers appended, so a change to xdr_LAYER_30 alters both forms.
bool_t xdr_LAYER(XDR* xdrs, LAYER* ly) {
  return xdr_LAYER_30(xdrs, ly) && i32(xdrs, ly->layer_mask) && i32(xdrs, ly->base_layer_id);
}

// Five numbers and eight group counts, 13 * 4 = 52 bytes per level.
bool_t xdr_GV_GRID_STATS(XDR* xdrs, GV_GRID_STATS* g) {
  return i32(xdrs, g->index_records) && i32(xdrs, g->features) &&
         i32(xdrs, g->max_features_per_cell) && i32(xdrs, g->grid_cells) &&
         i32(xdrs, g->features_in_one_cell) && int_items(xdrs, g->group_counts, 8);
}

bool_t xdr_S_INDEX_STATS(XDR* xdrs, S_INDEX_STATS* s) {
  if (!fixed_string(xdrs, s->table_name, 226) || !fixed_string(xdrs, s->spatial_column, 32) ||
      !i32(xdrs, s->num_levels))
    return FALSE;
  // The record keeps a fixed length this way: the three levels take 3 * 52 = 156 bytes even when
  // only one is in use.
  for (GV_GRID_STATS& g : s->grid)  // all three levels, whatever num_levels says
    if (!xdr_GV_GRID_STATS(xdrs, &g)) return FALSE;
  return TRUE;
}

// Counts per kind of shape come first, then the extent, the id and point ranges, and the area and
// length ranges. The averages close the record, apart from the ranges they belong to.
bool_t xdr_LAYER_STATS(XDR* xdrs, LAYER_STATS* s) {
  return i32(xdrs, s->layer_id) && i32(xdrs, s->nil_shapes) && i32(xdrs, s->points) &&
         i32(xdrs, s->multipoints) && i32(xdrs, s->lines) && i32(xdrs, s->multilines) &&
         i32(xdrs, s->simple_lines) && i32(xdrs, s->multi_simple_lines) &&
         i32(xdrs, s->areas) && i32(xdrs, s->multiareas) && i32(xdrs, s->total_features) &&
         xdr_GV_ENVELOPE(xdrs, &s->extent) && i32(xdrs, s->last_modified) &&
         i32(xdrs, s->min_feature_id) && i32(xdrs, s->max_feature_id) &&
         i32(xdrs, s->min_points) && i32(xdrs, s->max_points) && f64(xdrs, s->min_area) &&
         f64(xdrs, s->max_area) && f64(xdrs, s->min_length) && f64(xdrs, s->max_length) &&
         f64(xdrs, s->avg_points) && f64(xdrs, s->avg_area) && f64(xdrs, s->avg_length);
}

// Also the last part of xdr_LOGFILE, so a field added here changes that record too.
bool_t xdr_REGISTRATION(XDR* xdrs, REGISTRATION* r) {
  return i32(xdrs, r->registration_id) && fixed_string(xdrs, r->database_name, 32) &&
         fixed_string(xdrs, r->table_name, 160) && fixed_string(xdrs, r->owner, 32) &&
         fixed_string(xdrs, r->rowid_column, 32) && fixed_string(xdrs, r->description, 64) &&
         fixed_string(xdrs, r->config_keyword, 32) && i32(xdrs, r->object_flags) &&
         u32(xdrs, r->registration_date) && i32(xdrs, r->privileges) &&
         u32(xdrs, r->minimum_id) && fixed_string(xdrs, r->imv_view_name, 160);
}

bool_t xdr_METADATA(XDR* xdrs, METADATA* m) {
  return i32(xdrs, m->record_id) && fixed_string(xdrs, m->object_name, 160) &&
         fixed_string(xdrs, m->object_owner, 32) && i32(xdrs, m->object_type) &&
         fixed_string(xdrs, m->class_name, 32) && fixed_string(xdrs, m->property, 32) &&
         fixed_string(xdrs, m->prop_value, 255) && fixed_string(xdrs, m->description, 64) &&
         u32(xdrs, m->creation_date);
}

// The database name goes through its own helper because its wire form is a full 32 bytes; the
// other texts are sent at their real length.
bool_t xdr_RASTERCOLUMN(XDR* xdrs, RASTERCOLUMN* rc) {
  return i32(xdrs, rc->rastercolumn_id) && fixed_string(xdrs, rc->description, 64) &&
         rastercolumn_database_name(xdrs, rc->database_name) &&
         fixed_string(xdrs, rc->owner, 32) && fixed_string(xdrs, rc->table_name, 160) &&
         fixed_string(xdrs, rc->raster_column, 32) && i32(xdrs, rc->creation_date) &&
         i32(xdrs, rc->privileges) && fixed_string(xdrs, rc->config_keyword, 32) &&
         u32(xdrs, rc->minimum_id) && i32(xdrs, rc->srid) && i32(xdrs, rc->rastercolumn_mask);
}

bool_t xdr_RASTERBAND(XDR* xdrs, RASTERBAND* b) {
  if (xdrs->x_op == XDR_DECODE) {
    // Statistics and colour maps travel by separate requests: never keep stale ones.
    b->stats = nullptr;
    b->colormap = nullptr;
    b->loaded_mask = 0;
  }
  // Sizes and block layout come before the ids of the raster and its column, and the extent before
  // the name.
  return i32(xdrs, b->rasterband_id) && i32(xdrs, b->band_number) &&
         i32(xdrs, b->creation_date) && i32(xdrs, b->last_modified) &&
         i32(xdrs, b->band_flags) && i32(xdrs, b->band_types) && i32(xdrs, b->band_width) &&
         i32(xdrs, b->band_height) && i32(xdrs, b->block_width) &&
         i32(xdrs, b->block_height) && f64(xdrs, b->block_origin_x) &&
         f64(xdrs, b->block_origin_y) && i32(xdrs, b->raster_id) &&
         i32(xdrs, b->rastercolumn_id) && xdr_GV_ENVELOPE(xdrs, &b->extent) &&
         fixed_string(xdrs, b->band_name, 64);
}

bool_t xdr_RASTER(XDR* xdrs, RASTER* r) {
  return i32(xdrs, r->raster_id) && i32(xdrs, r->rastercolumn_id) &&
         fixed_string(xdrs, r->description, 64);
}

// Twelve numbers, the extent and four more numbers: 16 * 4 + 32 = 96 bytes, whatever the values.
bool_t xdr_RASTERATTR(XDR* xdrs, RASTERATTR* a) {
  return i32(xdrs, a->access_mode) && i32(xdrs, a->mosaic_mode) && i32(xdrs, a->raster_id) &&
         i32(xdrs, a->tile_width) && i32(xdrs, a->tile_height) && i32(xdrs, a->image_width) &&
         i32(xdrs, a->image_height) && i32(xdrs, a->band_count) && i32(xdrs, a->pixel_type) &&
         i32(xdrs, a->compression_type) && i32(xdrs, a->pyramid_level) &&
         i32(xdrs, a->colormap_length) && xdr_GV_ENVELOPE(xdrs, &a->extent) &&
         i32(xdrs, a->pyramid_second) && i32(xdrs, a->pyramid_set) &&
         i32(xdrs, a->delete_area) && i32(xdrs, a->pyramid_interpolation);
}

// Carries the lineage length but not the lineage. The list reader fetches those bytes after the
// last state, and the pointer is left alone here.
bool_t xdr_STATE(XDR* xdrs, STATE* s) {
  return i32(xdrs, s->state_id) && fixed_string(xdrs, s->owner, 32) &&
         u32(xdrs, s->creation_time) && u32(xdrs, s->closing_time) &&
         i32(xdrs, s->lineage_length);
}

// The state id sits between the access value and the description, and the parent's name, owner and
// id come just before the creation time.
bool_t xdr_VERSION(XDR* xdrs, VERSION* v) {
  return fixed_string(xdrs, v->version_name, 64) && fixed_string(xdrs, v->version_owner, 32) &&
         i32(xdrs, v->version_id) && u32(xdrs, v->access) && i32(xdrs, v->state_id) &&
         fixed_string(xdrs, v->description, 64) && fixed_string(xdrs, v->parent_name, 64) &&
         fixed_string(xdrs, v->parent_owner, 32) && i32(xdrs, v->parent_version_id) &&
         u32(xdrs, v->creation_time);
}

// Ends with a complete registration record rather than just its id.
bool_t xdr_LOGFILE(XDR* xdrs, LOGFILE* l) {
  return fixed_string(xdrs, l->logfile_name, 226) && fixed_string(xdrs, l->target_table, 226) &&
         fixed_string(xdrs, l->target_column, 32) && i32(xdrs, l->logfile_id) &&
         i32(xdrs, l->logfile_data_id) && i32(xdrs, l->flags) && u32(xdrs, l->session_tag) &&
         i32(xdrs, l->target_registration_id) && i32(xdrs, l->logfile_registration_id) &&
         xdr_REGISTRATION(xdrs, &l->registration);
}

// The fields of a table lock with the locked area added.
bool_t xdr_GV_LAYER_LOCKS(XDR* xdrs, GV_LAYER_LOCKS* l) {
  return fixed_string(xdrs, l->user_name, 36) && i32(xdrs, l->lock_type) &&
         xdr_GV_ENVELOPE(xdrs, &l->area);
}

bool_t xdr_GV_TABLE_LOCK(XDR* xdrs, GV_TABLE_LOCK* l) {
  return fixed_string(xdrs, l->user_name, 36) && i32(xdrs, l->lock_type);
}

// Same wire form as a table lock; only the record type differs.
bool_t xdr_GV_VERSION_LOCK(XDR* xdrs, GV_VERSION_LOCK* l) {
  return fixed_string(xdrs, l->user_name, 36) && i32(xdrs, l->lock_type);
}

// The lock mode is a 16-bit field, yet it takes a full 4-byte unit, the smallest XDR has.
bool_t xdr_GV_OBJECT_LOCK(XDR* xdrs, GV_OBJECT_LOCK* l) {
  return i32(xdrs, l->pid) && fixed_string(xdrs, l->owner, 32) && i32(xdrs, l->object_id) &&
         i32(xdrs, l->object_type) && i32(xdrs, l->application_id) && i16(xdrs, l->lock_mode);
}

// Starts with a release record, so its length and layout depend on the major number found there.
bool_t xdr_GV_INSTANCE_STATUS(XDR* xdrs, GV_INSTANCE_STATUS* s) {
  return xdr_RELEASE(xdrs, &s->release) && i32(xdrs, s->connected_servers) &&
         i32(xdrs, s->listener_state);
}

bool_t xdr_GV_INSTANCE_USER(XDR* xdrs, GV_INSTANCE_USER* u) {
  return i32(xdrs, u->pid) && i32(xdrs, u->xdr_client) && i32(xdrs, u->connect_time) &&
         fixed_string(xdrs, u->platform, GVB_INSTANCE_STRING_BOUND) &&
         fixed_string(xdrs, u->host_name, GVB_INSTANCE_STRING_BOUND) &&
         fixed_string(xdrs, u->user_name, GVB_INSTANCE_STRING_BOUND);
}

// Nine numbers, 36 bytes, with no text.
bool_t xdr_GV_INSTANCE_STATS(XDR* xdrs, GV_INSTANCE_STATS* s) {
  return i32(xdrs, s->pid) && i32(xdrs, s->features_read) && i32(xdrs, s->features_written) &&
         i32(xdrs, s->requests) && i32(xdrs, s->locks) && i32(xdrs, s->partial_buffers) &&
         i32(xdrs, s->buffers_sent) && i32(xdrs, s->buffered_features) &&
         i32(xdrs, s->buffered_kbytes);
}

// The lock records from here on start with the process id, then the locked thing, then the lock
// type. The layer number is 16 bits wide, while the ids in the others are 32.
bool_t xdr_GV_INSTANCE_LOCK(XDR* xdrs, GV_INSTANCE_LOCK* l) {
  return i32(xdrs, l->pid) && i16(xdrs, l->layer_number) && i32(xdrs, l->lock_type);
}

bool_t xdr_GV_INSTANCE_STATE_LOCK(XDR* xdrs, GV_INSTANCE_STATE_LOCK* l) {
  return i32(xdrs, l->pid) && i32(xdrs, l->state_id) && i16(xdrs, l->lock_type);
}

bool_t xdr_GV_INSTANCE_TABLE_LOCK(XDR* xdrs, GV_INSTANCE_TABLE_LOCK* l) {
  return i32(xdrs, l->pid) && i32(xdrs, l->registration_id) && i16(xdrs, l->lock_type);
}

bool_t xdr_GV_INSTANCE_VERSION_LOCK(XDR* xdrs, GV_INSTANCE_VERSION_LOCK* l) {
  return i32(xdrs, l->pid) && i32(xdrs, l->version_id) && i16(xdrs, l->lock_type);
}

// Directories and server values shared by the current and older configuration forms. Without
// with_properties the last test succeeds at once and dbms_properties is neither sent nor read.
static bool config_tail(XDR* xdrs, GV_INSTANCE_CONFIG* c, bool with_properties) {
  return fixed_string(xdrs, c->home_dir, GVB_INSTANCE_STRING_BOUND) &&
         fixed_string(xdrs, c->log_dir, GVB_INSTANCE_STRING_BOUND) &&
         fixed_string(xdrs, c->tmp_dir, GVB_INSTANCE_STRING_BOUND) && i32(xdrs, c->dbms_id) &&
         i32(xdrs, c->connected_servers) && (!with_properties || i32(xdrs, c->dbms_properties));
}

// The unused field is still sent, because leaving it out would shift the values after it. The tail
// comes before the last two settings, and readonly is not touched.
bool_t xdr_GV_INSTANCE_CONFIG_BASE(XDR* xdrs, GV_INSTANCE_CONFIG* c) {
  return i32(xdrs, c->connections) && i32(xdrs, c->locks) &&
         i32(xdrs, c->statelocks) && i32(xdrs, c->maxtablelocks) &&
         i32(xdrs, c->objectlocks) && i32(xdrs, c->timeout) && i32(xdrs, c->minbufsize) &&
         i32(xdrs, c->maxbufsize) && i32(xdrs, c->minbufobjects) && i32(xdrs, c->unused) &&
         i32(xdrs, c->maxblobsize) && i32(xdrs, c->blobmem) && i32(xdrs, c->autocommit) &&
         i32(xdrs, c->maxinitialfeats) && i32(xdrs, c->maxdistinct) &&
         i32(xdrs, c->maxstreams) && i32(xdrs, c->streampoolsize) && i32(xdrs, c->layers) &&
         i32(xdrs, c->registrations) && i32(xdrs, c->rastercolumns) &&
         i32(xdrs, c->shapeptsbufsize) && i32(xdrs, c->attrbufsize) &&
         i32(xdrs, c->blobbufsize) && i32(xdrs, c->rasterbufsize) &&
         i32(xdrs, c->maxarraysize) && i32(xdrs, c->maxarraybytes) &&
         i32(xdrs, c->maxtimediff) && config_tail(xdrs, c, true) &&
         xdr_int(xdrs, &c->statecaching) && xdr_int(xdrs, &c->tcpkeepalive);
}

// The base form plus one trailing setting, so the first part of both is byte for byte the same.
bool_t xdr_GV_INSTANCE_CONFIG(XDR* xdrs, GV_INSTANCE_CONFIG* c) {
  return xdr_GV_INSTANCE_CONFIG_BASE(xdrs, c) && xdr_int(xdrs, &c->readonly);
}

bool_t xdr_GV_INSTANCE_CONFIG_OLD(XDR* xdrs, GV_INSTANCE_CONFIG* c) {
  if (xdrs->x_op == XDR_DECODE) {
    // The older form does not carry these six values, so a decode sets them to 0 instead of
    // leaving whatever the record held. An encode skips this and leaves the caller's record alone.
    c->statelocks = c->maxtablelocks = c->streampoolsize = c->registrations = 0;
    c->dbms_properties = c->statecaching = 0;
  }
  return i32(xdrs, c->connections) && i32(xdrs, c->locks) && i32(xdrs, c->timeout) &&
         i32(xdrs, c->minbufsize) && i32(xdrs, c->maxbufsize) &&
         i32(xdrs, c->minbufobjects) && i32(xdrs, c->unused) && i32(xdrs, c->maxblobsize) &&
         i32(xdrs, c->blobmem) && i32(xdrs, c->autocommit) && i32(xdrs, c->maxinitialfeats) &&
         i32(xdrs, c->maxdistinct) && i32(xdrs, c->maxstreams) && i32(xdrs, c->layers) &&
         i32(xdrs, c->shapeptsbufsize) && i32(xdrs, c->attrbufsize) &&
         i32(xdrs, c->blobbufsize) && i32(xdrs, c->maxarraysize) &&
         i32(xdrs, c->maxarraybytes) && i32(xdrs, c->maxtimediff) &&
         config_tail(xdrs, c, false);
}

}  // extern "C"
