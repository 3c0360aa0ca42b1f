// Requests on layers: create, alter, empty and delete; one description or the list of all (kept
// on the connection with the instance's layer stamp); layer and area locks; privileges;
// statistics; extents; and the names of the columns that stand for a shape's attributes.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "admin/adm_tables_shared.h"
#include "core/clnt_env.h"
#include "core/clnt_stream_admin.h"
#include "gm/gm81.h"
#include "system/gvs_filter.h"

namespace {

using namespace gvb_admin;

// Turns calls about layers into requests on a connection and fills the caller's records from the
// answers. Many calls hand spine_call a check of the arguments, a request code, a writer and a
// reader; the others open with GVS_connection_ok and close with GVS_connection_return themselves.
// Descriptions going out pass GVS_verify_layer first, and descriptions coming in get their tag and
// coordinate reference restored before the caller sees them. The layer list and the attribute name
// templates stay in the connection's AdminCaches, so later calls can answer from there. Lists
// handed to the caller are copies apart from the cache and are the caller's to free.
constexpr char kTag[4] = {'L', 'a', 'Y', '\0'};
constexpr int32_t kGridIndexRelease = 80999;
constexpr int kDb2 = 8;
// Written as unsigned and cast because the top bit is set. A description carrying any of these
// bits is refused by GVS_verify_layer before it is sent.
constexpr int32_t kNeverSentFlags = static_cast<int32_t>(0x80020080u);
constexpr int32_t kShapeKindRequired = 0x1f;
// With 0 as the high side this makes an inverted envelope, low above high, which area_lock sends
// when the caller gave none.
constexpr double kNoEnvelopeLow = 2147483647.0;
constexpr int32_t kAttributeCount = 14;
constexpr int32_t kRowIdAttribute = 13;
// Indexed by attribute number, so the order is fixed: 0 is "numofpts", 11 is "len", and 13 has to
// stay "fid" to agree with kRowIdAttribute.
constexpr const char* kAttributeNames[kAttributeCount] = {
    "numofpts", "entity", "eminx", "emaxx", "eminy", "emaxy", "eminz", "emaxz", "min_measure", "max_measure",
    "area", "len", "anno_text", "fid"};

// A null description and one without the tag give the same error, so callers can test both with
// one call and use the pointer once it returns 0.
int tag_ok(const LAYER* info) { return info && std::memcmp(&info->tag, kTag, 4) == 0 ? 0 : ADM_INVALID_LAYERINFO; }

// A null name and an empty name give different codes; the null test comes first because the second
// line reads through both pointers.
int names_ok(const char* table, const char* column) {
  if (!table || !column) return GVB_INVALID_POINTER;
  return *table && *column ? 0 : GVB_INVALID_PARAM_VALUE;
}

int reference_error(int code) { return code == 0 ? 0 : GVS_map_shape_error_to_client(code); }

// The description's coordinate reference travels with its description text, which is
// released again right after the write.
int send_layer(GV_CONNECTION* c, int32_t code, const LAYER* info, const int32_t* counts) {
  // May run twice for one call: clearing srtext after the free makes the second run free a null
  // pointer, which does nothing. The tag test keeps it off a pointer that is not a description.
  const auto release_text = [&] {
    if (tag_ok(info) != 0 || !info->coordref) return;
    std::free(info->coordref->srtext);
    info->coordref->srtext = nullptr;
    info->coordref->srtext_size = 0;
  };
  const int rc = spine_call(
      c,
      [&] {
        int rc = tag_ok(info);
        // The order matters: the tag is proved before the fields are read, and GVS_verify_layer
        // proves that coordref is there before the next step uses it.
        if (rc == 0) rc = GVS_verify_layer(c, info);
        if (rc == 0) rc = GVS_prepare_coordsys_for_transmission(info->coordref);
        return rc;
      },
      code,
      [&] {
        // A shallow copy, so it shares coordref with info. The text may therefore be released only
        // once the channel write is over.
        const LAYER copy = *info;
        // The two counts follow the description only for a create; an alter passes null and the
        // request ends with the description.
        const bool sent = CH_write_layer(c->channel, &copy) == 0 &&
                          (!counts || (put_long(c, counts[0]) && put_long(c, counts[1])));
        release_text();
        return sent;
      },
      no_results);
  // Covers the paths where the writer did not run, such as a request refused after the text had
  // been prepared.
  release_text();
  return rc;
}

// A description to be filled needs a live reference: made when it has none.
int prepare_to_fill(LAYER* info) {
  int rc = tag_ok(info);
  if (rc != 0) return rc;
  // The new reference belongs to the description from here on and goes when the description is
  // freed. One that exists but is not live is refused, not replaced.
  if (!info->coordref) return reference_error(GmCoordRefCreate(&info->coordref));
  return live_reference(info->coordref) ? 0 : GVS_INVALID_COORDREF;
}

int read_layer(GV_CONNECTION* c, LAYER* info) {
  if (CH_read_layer(c->channel, info) != 0) return GVB_NET_FAILURE;
  // The tag is stamped again after the read, so that the filled description passes tag_ok in later
  // calls.
  std::memcpy(&info->tag, kTag, 4);
  return GVS_rebuild_transmitted_coordsys(info->coordref);
}

// A fresh block of count descriptions, each copying its source with a reference of its own.
int copy_list(LAYER* const* source, int32_t count, LAYER*** out) {
  *out = nullptr;
  if (count <= 0) return GVB_INVALID_PARAM_VALUE;
  LAYER** copies = record_block<LAYER>(count);
  if (!copies) return GVB_CLIENT_NO_MEMORY;
  for (int32_t i = 0; i < count; ++i) {
    int rc = GVS_initialize_layerinfo(copies[i]);
    if (rc == 0) {
      // The struct assignment below overwrites coordref with the source's pointer, so the copy's
      // own reference is put aside and set back. Without this both descriptions would free the
      // same reference.
      GmCoordRef* reference = copies[i]->coordref;
      *copies[i] = *source[i];
      copies[i]->coordref = reference;
      rc = reference_error(GmCoordRefDuplicate(source[i]->coordref, reference));
    }
    if (rc != 0) {
      // Counts the entry that failed as well: a failure at i = 2 frees entries 0 to 2. The count
      // is therefore at least 1, and the block itself is released too.
      GV_layer_free_info_list(i + 1, copies);
      return rc;
    }
  }
  *out = copies;
  return 0;
}

// The list as the server has it now: 0 with the block (null for none), or the first failure.
int fetch_list(GV_CONNECTION* c, LAYER*** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  int rc = send_request(c, CH_CMD_GetAllFeatureTypes);
  if (rc == 0) rc = read_status(c);
  if (rc != 0) return rc;
  int32_t n = 0;
  if (get_long(c, &n) != 0) return GVB_NET_FAILURE;
  // No layers is a success, with the null list and zero count set at the top.
  if (n <= 0) return 0;
  LAYER** block = record_block<LAYER>(n);
  // The rows are still waiting in the channel at this point, so the lack of memory goes through
  // drain_list with the list's own reader instead of being returned at once.
  if (!block) return drain_list(c, CH_read_layer_list);
  int32_t made = 0;
  // made also counts an entry whose setup failed, because the increment runs before rc is tested
  // again. A failure at block[2] leaves made at 3, and the cleanup below covers that entry.
  for (; made < n && rc == 0; ++made) rc = GVS_initialize_layerinfo(block[made]);
  int32_t got = 0;
  // Reads into block[0] as the start of n descriptions in a row, so the block has to keep them
  // side by side. Fewer rows than announced count as a network failure, not as a shorter list.
  if (rc == 0 && (CH_read_layer_list(c->channel, block[0], n, &got) != 0 || got != n)) rc = GVB_NET_FAILURE;
  for (int32_t i = 0; i < n && rc == 0; ++i) {
    std::memcpy(&block[i]->tag, kTag, 4);
    rc = GVS_rebuild_transmitted_coordsys(block[i]->coordref);
  }
  // n is above 0 here, so made is at least 1 and GV_layer_free_info_list does release the block;
  // with a count of 0 it would return without freeing.
  if (rc != 0) {
    GV_layer_free_info_list(made, block);
    return rc;
  }
  *list = block;
  *count = n;
  return 0;
}

// The cached list, refreshed when the instance's layer stamp moved. The stamp is kept only
// once the cache holds the list fetched for it, so a failed fetch is tried again next time.
int layer_list(GV_CONNECTION* c, LAYER*** list, int32_t* count) {
  AdminCaches* caches = caches_of(c);
  if (!caches) return GVB_CLIENT_NO_MEMORY;
  // Asked on each call: the cache saves fetching the descriptions, not the round trip for the
  // stamp.
  int rc = send_request(c, CH_CMD_LayersTableLastModified);
  int32_t stamp = 0;
  if (rc == 0 && get_long(c, &stamp) != 0) rc = GVB_NET_FAILURE;
  if (rc != 0) return rc;
  *count = 0;
  // An unmoved stamp means the cached list still holds. The caller gets a copy, because it will
  // free what it receives while the cache has to live on.
  if (stamp == caches->layer_stamp) {
    if (caches->layer_count <= 0) return 0;
    rc = copy_list(caches->layer_list, caches->layer_count, list);
    if (rc == 0) *count = caches->layer_count;
    return rc;
  }
  LAYER** fresh = nullptr;
  int32_t fresh_count = 0;
  // The old cache is left alone until the new list has arrived whole, so a failed fetch changes
  // nothing in it.
  if ((rc = fetch_list(c, &fresh, &fresh_count)) != 0) return rc;
  // The free needs the old count, so it comes before the reset. Pointer and count are then cleared
  // together, so that a failed copy below cannot leave the cache pointing at freed memory.
  GV_layer_free_info_list(caches->layer_count, caches->layer_list);
  caches->layer_list = nullptr;
  caches->layer_count = 0;
  if (fresh_count > 0) {
    // The cache takes the copy and the caller the fetched list. If the copy fails, the caller gets
    // nothing and the fetched list is freed here.
    if ((rc = copy_list(fresh, fresh_count, &caches->layer_list)) != 0) {
      GV_layer_free_info_list(fresh_count, fresh);
      return rc;
    }
    caches->layer_count = fresh_count;
  }
  caches->layer_stamp = stamp;
  *list = fresh;
  *count = fresh_count;
  return 0;
}

int lock_mode_ok(int32_t mode) { return mode == 1 || mode == 2 ? 0 : ADM_INVALID_LOCK_MODE; }

// The order on the wire is both lows, then both highs; the first value that cannot be written
// stops the rest.
bool put_envelope(GV_CONNECTION* c, const GV_ENVELOPE& e) {
  return put_double(c, e.minx) && put_double(c, e.miny) && put_double(c, e.maxx) && put_double(c, e.maxy);
}

// Serves both the lock on an area, which needs an envelope, and the change of a lock, which may go
// without one.
int area_lock(GV_CONNECTION* c, int32_t code, const char* table, const char* column, int32_t mode,
              const GV_ENVELOPE* envelope, bool envelope_required) {
  const GV_ENVELOPE none = {kNoEnvelopeLow, kNoEnvelopeLow, 0.0, 0.0};
  return spine_call(
      c,
      [&] {
        int rc = names_ok(table, column);
        if (rc == 0 && envelope_required && !envelope) rc = GVB_INVALID_POINTER;
        if (rc == 0) rc = lock_mode_ok(mode);
        // Runs only for a required envelope, which the line above has shown to be there. Equal
        // bounds pass, so an envelope with minx = maxx = 5 is accepted.
        if (rc == 0 && envelope_required && (envelope->minx > envelope->maxx || envelope->miny > envelope->maxy))
          rc = ADM_INVALID_ENVELOPE;
        return rc;
      },
      code,
      [&] {
        return put(c, table) && put(c, column) && put_long(c, mode) && put_envelope(c, envelope ? *envelope : none);
      },
      no_results);
}

int layer_names_request(GV_CONNECTION* c, int32_t code, const char* table, const char* column) {
  return spine_call(
      c, [&] { return names_ok(table, column); }, code, [&] { return put(c, table) && put(c, column); }, no_results);
}

// Shared by grant and revoke. The names are judged first, then the user, where null and empty give
// different codes.
int grantee_ok(const char* table, const char* column, const char* user) {
  const int rc = names_ok(table, column);
  return rc != 0 ? rc : !user ? GVB_INVALID_POINTER : *user ? 0 : ADM_INVALID_LAYER;
}

// A null construct is accepted. Storing an extent together with a where clause is refused, so an
// extent narrowed by a clause is not asked to be stored. A count of tables above 0 needs the table
// array; with 0 the array may be null.
int construct_ok(const GV_SQL_CONSTRUCT* construct, int32_t store) {
  if (!construct) return 0;
  if (store && construct->where_clause && *construct->where_clause) return GVB_INVALID_PARAM_VALUE;
  if (construct->num_tables < 0) return GVB_INVALID_PARAM_VALUE;
  return construct->num_tables > 0 && !construct->tables ? GVB_INVALID_POINTER : 0;
}

// A server template names the spatial column with one "%s"; any other "%" in it is refused,
// so nothing from the server is ever a format.
int apply_template(std::string_view pattern, const char* column, char* name) {
  const size_t at = pattern.find('%');
  std::string result(pattern);
  if (at != std::string_view::npos) {
    // For column SHAPE, "%s.len" becomes "SHAPE.len". A lone "%" at the end fails the first test,
    // since substr then returns one character, and "%s%s" fails the second. A pattern without "%"
    // is copied as it stands.
    if (pattern.substr(at, 2) != "%s" || pattern.find('%', at + 2) != std::string_view::npos)
      return GVB_NET_FAILURE;
    result.replace(at, 2, column);
  }
  std::strcpy(name, result.c_str());
  return 0;
}

// Used when the server's mode is 1: column SHAPE and attribute 11 give "SHAPE.len". The attribute
// indexes the table unchecked, so its range has to be tested before, as
// GV_layer_shape_attribute_name does.
int fixed_attribute_name(const char* column, int32_t attribute, char* name) {
  std::strcpy(name, (std::string(column) + "." + kAttributeNames[attribute]).c_str());
  return 0;
}

// The server's name mode and templates, read once per connection.
int load_attribute_names(GV_CONNECTION* c, AdminCaches* caches) {
  int rc = send_request(c, CH_CMD_LayerShapeAttributeName);
  if (rc == 0) rc = read_status(c);
  int32_t mode = 0, count = 0;
  if (rc == 0) rc = get_long(c, &mode);
  if (rc != 0) return rc;
  // Mode 1 means the names come from the fixed table, and no templates follow in the answer. In
  // other modes a count and that many strings come next, and a count of 0 or less is an error.
  if (mode != 1) {
    if (get_long(c, &count) != 0) return GVB_NET_FAILURE;
    if (count <= 0) return GVB_CHANNEL_FAILURE;
    if ((rc = read_string_list(c, count, 0, &caches->attribute_templates)) != 0) return rc;
    caches->attribute_template_count = count;
  }
  caches->attribute_name_mode = mode;
  // Set last, so that a failure on the way leaves the names unknown and the next call asks again.
  caches->attribute_names_known = true;
  return 0;
}

// Asks the server for one name, when there is no template for the attribute. The answer is not
// cached, so each such call costs a request.
int resolve_attribute_name(GV_CONNECTION* c, const char* table, const char* column, int32_t attribute, char* name) {
  int rc = send_request(c, CH_CMD_LayerShapeAttrNameResolve,
                        [&] { return put(c, table) && put(c, column) && put_long(c, attribute); });
  if (rc == 0) rc = read_status(c);
  if (rc != 0) return rc;
  char* text = nullptr;
  rc = CH_read_dynamic_string(c->channel, &text);
  if (rc != 0) return rc == GVB_READ_NO_MEMORY ? GVB_CLIENT_NO_MEMORY : GVB_NET_FAILURE;
  // A null answer gives an empty name and still succeeds. Servers above release 80999 send the
  // whole name; from older ones the answer is the part after the dot, so "area" for column SHAPE
  // becomes "SHAPE.area".
  if (!text)
    name[0] = '\0';
  else if (release_number(c) > kGridIndexRelease)
    std::strcpy(name, text);
  else
    std::strcpy(name, (std::string(column) + "." + text).c_str());
  std::free(text);
  return 0;
}

int attribute_name(GV_CONNECTION* c, const char* table, const char* column, int32_t attribute, char* name) {
  AdminCaches* caches = caches_of(c);
  if (!caches) return GVB_CLIENT_NO_MEMORY;
  if (!caches->attribute_names_known) {
    const int rc = load_attribute_names(c, caches);
    if (rc != 0) return rc;
  }
  if (caches->attribute_name_mode == 1) return fixed_attribute_name(column, attribute, name);
  // The server may send fewer templates than there are attributes. With 10 templates attribute 12
  // gets "", which the next line sends to the server to resolve, the same as a null or empty
  // template.
  const char* pattern = attribute < caches->attribute_template_count ? caches->attribute_templates[attribute] : "";
  if (!pattern || !*pattern) return resolve_attribute_name(c, table, column, attribute, name);
  // Compares just the first 9 characters, ignoring case, so longer text that begins with GV_ROW_ID
  // matches too. It is copied whole, without putting the column in.
  if (attribute == kRowIdAttribute && strncasecmp(pattern, "GV_ROW_ID", 9) == 0) return std::strcpy(name, pattern), 0;
  return apply_template(pattern, column, name);
}

}  // namespace

extern "C" {

// Checks a description before it is created or altered and returns the first fault found. It asks
// for the connection's release and, on newer servers, the database kind, so it needs a working
// connection. It does not test the tag; send_layer does that first.
int GVS_verify_layer(GV_CONNECTION* connection, const GV_LAYERINFO* info) {
  if (!info) return GVB_INVALID_POINTER;
  if (!info->table_name[0]) return GVS_TABLE_NOT_FOUND;
  if (!info->spatial_column[0]) return GVS_COLUMN_NOT_FOUND;
  if (!info->coordref || !GmsCoordRefIsActive(info->coordref)) return GVS_INVALID_COORDREF;
  RELEASE release{};
  int rc = GV_connection_get_release(connection, &release);
  if (rc != 0) return rc;
  // Index kinds are looked at only above release 80999. The three parameters are fetched just
  // because the call returns them with the kind; on DB2 any kind but the grid is refused.
  if (release.protocol_release > kGridIndexRelease) {
    int32_t kind = 0;
    double p1 = 0, p2 = 0, p3 = 0;
    if ((rc = GVS_layerinfo_get_spatial_index(info, &kind, &p1, &p2, &p3, 0)) != 0) return rc;
    int dbms = 0;
    if ((rc = GVS_get_dbms_id(connection, &dbms)) != 0) return rc;
    if (dbms == kDb2 && kind != SPIDX_GRID) return GVS_INVALID_INDEX_TYPE;
  }
  if ((rc = GVS_verify_grid_sizes(info->coordref, info->grid_size1, info->grid_size2, info->grid_size3)) != 0)
    return rc;
  // Two rules in one: none of the never-sent bits may be set, and at least one of the five lowest
  // bits must be, so a layer_config of 0 is refused.
  if ((info->layer_config & kNeverSentFlags) || !(info->layer_config & kShapeKindRequired))
    return ADM_INVALID_SHAPE_TYPES;
  return 0;
}

// The two numbers travel after the description, features first.
int GV_layer_create(GV_CONNECTION* connection, const GV_LAYERINFO* info, int32_t initial_features,
                    int32_t average_points) {
  const int32_t counts[2] = {initial_features, average_points};
  return send_layer(connection, CH_CMD_LayerCreate, info, counts);
}

int GV_layer_alter(GV_CONNECTION* connection, const GV_LAYERINFO* info) {
  return send_layer(connection, CH_CMD_LayerAlter, info, nullptr);
}

// Sends the same request as GV_layer_truncate; the final 1 is what asks for the layer itself to
// go.
int GV_layer_delete(GV_CONNECTION* connection, const char* table, const char* column) {
  return spine_call(
      connection, [&] { return names_ok(table, column); }, CH_CMD_LayerDelete,
      [&] { return put(connection, table) && put(connection, column) && put_long(connection, 1); }, no_results);
}

// The final 0 sets this apart from a delete. Swapping the two values would make an emptying call
// remove the layer.
int GV_layer_truncate(GV_CONNECTION* connection, const char* table, const char* column) {
  return spine_call(
      connection, [&] { return names_ok(table, column); }, CH_CMD_LayerDelete,
      [&] { return put(connection, table) && put(connection, column) && put_long(connection, 0); }, no_results);
}

// info must be a tagged description. The id is tested first, so a bad one is refused before a
// reference is made for info.
int GV_layer_get_info_by_id(GV_CONNECTION* connection, int32_t layer_id, GV_LAYERINFO* info) {
  return spine_call(
      connection, [&] { return layer_id <= 0 ? ADM_INVALID_LAYER : prepare_to_fill(info); }, CH_CMD_GetFeatureType,
      [&] { return put_long(connection, layer_id); }, [&] { return read_layer(connection, info); });
}

int GV_layer_get_info(GV_CONNECTION* connection, const char* table, const char* column, GV_LAYERINFO* info) {
  return spine_call(
      connection,
      [&] {
        int rc = tag_ok(info);
        if (rc == 0 && (!table || !column)) rc = GVB_INVALID_POINTER;
        if (rc == 0 && !*table) rc = ADM_INVALID_LAYER;
        // Comes after the name tests, so that a refused call does not leave a newly made reference
        // in the description. Unlike names_ok, these tests let an empty column through.
        return rc != 0 ? rc : prepare_to_fill(info);
      },
      CH_CMD_GetFeatureTypeByName, [&] { return put(connection, table) && put(connection, column); },
      [&] { return read_layer(connection, info); });
}

// Does not use spine_call, because layer_list may send two requests, one for the stamp and one for
// the list. The caller frees the result with GV_layer_free_info_list and the count returned here.
int GV_layer_get_info_list(GV_CONNECTION* connection, GV_LAYERINFO*** list, int32_t* count) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  rc = !list || !count ? GVB_INVALID_POINTER : layer_list(connection, list, count);
  return GVS_connection_return(connection, rc);
}

// The count has to be the one that came with the list, since each entry's reference is freed by
// it. The descriptions are not freed singly: they go with the block that list points to.
void GV_layer_free_info_list(int32_t count, GV_LAYERINFO** list) {
  if (count <= 0 || !list) return;
  for (int32_t i = 0; i < count; ++i)
    if (list[i]->coordref) GmCoordRefFree(list[i]->coordref);
  std::free(list);
}

int GV_layer_lock(GV_CONNECTION* connection, const char* table, const char* column, int32_t mode) {
  return spine_call(
      connection,
      [&] {
        const int rc = names_ok(table, column);
        return rc != 0 ? rc : lock_mode_ok(mode);
      },
      CH_CMD_LockFeatureType,
      [&] { return put(connection, table) && put(connection, column) && put_long(connection, mode); }, no_results);
}

int GV_layer_lock_area(GV_CONNECTION* connection, const char* table, const char* column, int32_t mode,
                       const GV_ENVELOPE* envelope) {
  return area_lock(connection, CH_CMD_LockFeatureTypeArea, table, column, mode, envelope, true);
}

// The envelope may be null here; area_lock then sends its inverted one, so the request keeps the
// same shape.
int GV_layer_modify_lock(GV_CONNECTION* connection, const char* table, const char* column, int32_t mode,
                         const GV_ENVELOPE* envelope) {
  return area_lock(connection, CH_CMD_ModifyAreaLock, table, column, mode, envelope, false);
}

int GV_layer_free_lock(GV_CONNECTION* connection, const char* table, const char* column) {
  return layer_names_request(connection, CH_CMD_FreeLock, table, column);
}

int GV_connection_free_all_locks(GV_CONNECTION* connection) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  rc = send_request(connection, CH_CMD_FreeAllLocks);
  // The status is read only when the channel is not on the gvb30 protocol; otherwise the result of
  // the send is the result of the call.
  if (rc == 0 && !CH_check_gvb30_protocol(connection->channel)) rc = read_status(connection);
  return GVS_connection_return(connection, rc);
}

int GV_layer_grant_access(GV_CONNECTION* connection, const char* table, const char* column, int32_t privileges,
                          int32_t flag, const char* user) {
  return spine_call(
      connection,
      [&] { return grantee_ok(table, column, user); },
      CH_CMD_LayerGrantAccess,
      [&] {
        return put(connection, table) && put(connection, column) && put_long(connection, privileges) &&
               put_long(connection, flag) && put(connection, user);
      },
      no_results);
}

// The request differs from a grant: no flag stands between the privileges and the user.
int GV_layer_revoke_access(GV_CONNECTION* connection, const char* table, const char* column, int32_t privileges,
                           const char* user) {
  return spine_call(
      connection,
      [&] { return grantee_ok(table, column, user); },
      CH_CMD_LayerRevokeAccess,
      [&] {
        return put(connection, table) && put(connection, column) && put_long(connection, privileges) &&
               put(connection, user);
      },
      no_results);
}

int GV_layer_get_statistics(GV_CONNECTION* connection, const char* table, const char* column,
                            GV_LAYER_STATS* statistics) {
  return spine_call(
      connection, [&] { return !statistics ? GVB_INVALID_POINTER : names_ok(table, column); }, CH_CMD_LayerStatistics,
      [&] { return put(connection, table) && put(connection, column); },
      [&] { return CH_read_gv_layer_stats(connection->channel, statistics) == 0 ? 0 : GVB_NET_FAILURE; });
}

int GV_layer_get_si_statistics(GV_CONNECTION* connection, const char* table, const char* column,
                               GV_SI_STATS* statistics) {
  return spine_call(
      connection, [&] { return !statistics ? GVB_INVALID_POINTER : names_ok(table, column); },
      CH_CMD_LayerSiStatistics, [&] { return put(connection, table) && put(connection, column); },
      [&] { return CH_read_gv_si_stats(connection->channel, statistics) == 0 ? 0 : GVB_NET_FAILURE; });
}

int GV_layer_get_locks(GV_CONNECTION* connection, const char* table, const char* column, int32_t* count,
                       GV_LAYER_LOCKS** locks) {
  return spine_call(
      connection,
      [&] {
        // The outputs are cleared before the names are judged, so a refused name still leaves a
        // count of 0 and a null list.
        if (!count || !locks) return GVB_INVALID_POINTER;
        *count = 0;
        *locks = nullptr;
        return names_ok(table, column);
      },
      CH_CMD_GetLayerLocks, [&] { return put(connection, table) && put(connection, column); },
      [&] { return read_record_list(connection, CH_read_gv_layer_locks_list, count, locks); });
}

void GV_layer_free_locks(GV_LAYER_LOCKS* locks) { std::free(locks); }

// With store set, a construct may not carry a where clause. min_z and max_z are not tested here
// but handed on to read_extent.
int GV_layer_calculate_extent(GV_CONNECTION* connection, const char* table, const char* column, int32_t store,
                              GV_ENVELOPE* envelope, double* min_z, double* max_z, const GV_SQL_CONSTRUCT* construct) {
  return spine_call(
      connection,
      [&] {
        int rc = !envelope ? GVB_INVALID_POINTER : names_ok(table, column);
        return rc != 0 ? rc : construct_ok(construct, store);
      },
      CH_CMD_LayerGetEnvelope,
      [&] {
        return put(connection, table) && put(connection, column) && put_long(connection, store) &&
               CH_write_construct(connection->channel, construct) == 0;
      },
      [&] { return read_extent(connection, envelope, min_z, max_z); });
}

int GV_log_calculate_extent(GV_CONNECTION* connection, const char* log_file, GV_ENVELOPE* envelope, double* min_z,
                            double* max_z, const GV_SQL_CONSTRUCT* construct) {
  // Passes 0 for store to construct_ok, so a where clause is accepted here.
  return spine_call(
      connection,
      [&] { return !log_file || !envelope ? GVB_INVALID_POINTER : construct_ok(construct, 0); },
      CH_CMD_GetEnvelopeByLog,
      [&] { return put(connection, log_file) && CH_write_construct(connection->channel, construct) == 0; },
      [&] { return read_extent(connection, envelope, min_z, max_z); });
}

// attribute runs from 0 to 13. name carries no size, so the caller must provide room for the
// column, a dot and the attribute's text. The first call on a connection also loads the server's
// templates; after that a name can often be built without a request.
int GV_layer_shape_attribute_name(GV_CONNECTION* connection, const char* table, const char* column,
                                  int32_t attribute, char* name) {
  int rc = GVS_connection_ok(connection);
  if (rc != 0) return rc;
  GVS_clear_connection_error(connection);
  if (!name || !table || !column)
    rc = GVB_INVALID_POINTER;
  else if (!*table)
    rc = ADM_INVALID_LAYER;
  else if (attribute < 0 || attribute >= kAttributeCount)
    rc = GVB_INVALID_PARAM_VALUE;
  else
    rc = attribute_name(connection, table, column, attribute, name);
  return GVS_connection_return(connection, rc);
}

}  // extern "C"
