// Routines several client calls share: the SQL construct, the check of a shape against a
// layer's shape types, the envelope check, and qualified table names split by the server's
// naming rules (fetched once per connection with request 180).
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/clnt_stream.h"

namespace {

// Gives client calls a few common checks and splits a qualified table name into database, owner
// and table. The split depends on the connection's separators, which naming_rules requests from
// the server and then keeps in the connection, so later names cost no request. The shape check
// turns an entity type into the layer flags it needs, then refuses a shape carrying Z, measures,
// annotation or CAD data the layer does not take. A SQL construct belongs to the caller until
// GV_sql_construct_free.
constexpr int32_t kTableSlot = 259;
// A coarse first bound. The part limits below are strict, so the longest name that can pass is 159
// + 31 + 31 characters plus two separators, 223.
constexpr size_t kLongestName = 226;
constexpr size_t kTableLimit = 160;
constexpr size_t kOwnerLimit = 32;
constexpr size_t kDatabaseLimit = 32;
constexpr int32_t kRulesKnown = 1;
constexpr int32_t kOwnerWithoutSeparator = 4;

constexpr int32_t kNil = 1, kPoint = 2, kLine = 4, kSimpleLine = 8, kArea = 16;
constexpr int32_t kMultiPart = 0x40000, kZ = 0x10000, kMeasures = 0x80000, kAnno = 0x200000, kCad = 0x400000;
constexpr int32_t kNormalized = 0x800000;

// The layer flags an entity type needs; 0 for an entity type outside the list.
int32_t required_mask(int entity, bool normalized) {
  switch (entity) {
    case 0: return kNil;
    case 1: return kPoint;
    case 2: return kLine;
    case 4: return normalized ? kLine : kSimpleLine;
    case 8: return kArea;
    // Multi-part types are the single-part number plus 256: 264 is 256 + 8. It needs 0x40010 on an
    // ordinary layer but just 0x10 on a normalized one, where the multi-part bit is not asked for.
    case 257: return normalized ? kPoint : kMultiPart | kPoint;
    case 258: return normalized ? kLine : kMultiPart | kLine;
    case 260: return normalized ? kLine : kMultiPart | kSimpleLine;
    case 264: return normalized ? kArea : kMultiPart | kArea;
    default: return 0;
  }
}

// All the bits must be present. It is also true for bits of 0, so a zero mask has to be rejected
// before this is called.
bool has(int32_t flags, int32_t bits) { return (flags & bits) == bits; }

// Fetches and keeps the connection's naming rules: 0, -10 or the server's status.
int naming_rules(GV_CONNECTION* c) {
  if (c->qualify_flags & kRulesKnown) return 0;
  int rc = gvb_client::send_request(c, CH_CMD_DbmsQualifyRules);
  int32_t status = 0, flags = 0;
  char separators[64] = {0};
  if (rc == 0 && (CH_read_long(c->channel, &status) != 0 || CH_read_long(c->channel, &flags) != 0 ||
                  CH_read_string(c->channel, separators, sizeof separators) != 0))
    rc = GVB_NET_FAILURE;
  if (rc != 0) return rc;
  if (status != 0) return status;
  // Stored after a complete, successful answer, so a failed fetch is tried again by the next call.
  // The known bit is added because the server's own flags may be 0.
  c->qualify_flags = flags | kRulesKnown;
  // A space stands for a missing separator: "" gives two spaces, "." sets the database separator
  // alone, and ".:" sets '.' for the database and ':' for the owner.
  c->database_separator = separators[0] ? separators[0] : ' ';
  c->owner_separator = separators[0] && separators[1] ? separators[1] : ' ';
  return 0;
}

// The limit counts the terminator, so with 32 a part of 31 characters still fits.
bool fits(std::string_view part, size_t limit, char forbidden) {
  return part.size() < limit && part.find(forbidden) == std::string_view::npos;
}

void put(char* out, std::string_view part) {
  part.copy(out, part.size());  // an empty part may have no data at all
  out[part.size()] = '\0';
}

}  // namespace

extern "C" {

int GV_sql_construct_alloc(int32_t count, GV_SQL_CONSTRUCT** construct) {
  if (const int rc = GVS_any_connections(); rc != 0) return rc;
  if (!construct) return GVB_INVALID_POINTER;
  auto* record = static_cast<GV_SQL_CONSTRUCT*>(std::calloc(1, sizeof(GV_SQL_CONSTRUCT)));
  if (!record) return GVB_CLIENT_NO_MEMORY;
  // A count of 0 or less is no error: tables stays null from calloc and the caller gets an empty
  // construct.
  if (count > 0 && GVS_allocate_string_array(&record->tables, count, kTableSlot) != 0) {
    std::free(record);
    return GVB_CLIENT_NO_MEMORY;
  }
  record->num_tables = count > 0 ? count : 0;
  *construct = record;
  return 0;
}

void GV_sql_construct_free(GV_SQL_CONSTRUCT* construct) {
  if (!construct) return;
  std::free(construct->tables);
  std::free(construct);
}

int GVS_verify_allowable_features(GV_CONNECTION*, const GV_SHAPE* shape, int32_t flags) {
  if (!shape) return GVB_INVALID_POINTER;
  const bool normalized = flags & kNormalized;
  const int32_t mask = required_mask(shape->entity, normalized);
  if (mask == 0) return GVS_INVALID_ENTITY_TYPE;
  bool accepted = has(flags, mask);
  if (!accepted && !normalized) {
    // The general line flag also admits simple lines: entity 4 asks for 8 but passes with 4, and
    // 260 passes with 0x40004.
    if (shape->entity == 4) accepted = has(flags, kLine);
    if (shape->entity == 260) accepted = has(flags, kLine | kMultiPart);
  }
  if ((GmShapeIs3D(shape) == 1 && !(flags & kZ)) || (GmShapeIsMeasured(shape) == 1 && !(flags & kMeasures)) ||
      (shape->anno && !(flags & kAnno)) || (shape->cad && shape->cad->length > 0 && !(flags & kCad)))
    accepted = false;
  return accepted ? 0 : GVS_ENTITY_NOT_ALLOWED;
}

int GVS_verify_envelope(const GV_ENVELOPE* envelope) {
  if (!envelope) return GVB_INVALID_POINTER;
  // Equal bounds pass, so an envelope may be a single point or a line.
  return envelope->minx > envelope->maxx || envelope->miny > envelope->maxy ? GVS_INVALID_ENVELOPE : 0;
}

// Owner parts are held to their 32-character field on every branch.
int GVS_parse_table_name(GV_CONNECTION* connection, const char* name, char* database, char* owner, char* table) {
  if (!connection || !name || !database || !owner || !table) return GVB_INVALID_POINTER;
  // Cleared before name is read, so a refused name leaves three empty strings, and name must not
  // share a buffer with an output. The outputs need room for 32, 32 and 160 bytes.
  database[0] = owner[0] = table[0] = '\0';
  const std::string_view whole(name);
  if (whole.size() > kLongestName) return GVB_INVALID_PARAM_VALUE;
  if (const int rc = naming_rules(connection); rc != 0) return rc;
  const char owner_separator = connection->owner_separator;
  const char database_separator = connection->database_separator;
  if (owner_separator == ' ' && !(connection->qualify_flags & kOwnerWithoutSeparator) && whole.size() >= kTableLimit)
    return GVB_INVALID_PARAM_VALUE;
  // Splitting runs from the right. With '.' for both separators, "db.own.t" is cut at 6 into
  // "db.own" and "t", then at 2 into "db" and "own".
  const size_t cut = whole.rfind(owner_separator);
  const std::string_view table_part = cut == std::string_view::npos ? whole : whole.substr(cut + 1);
  if (table_part.size() >= kTableLimit) return GVB_INVALID_PARAM_VALUE;
  std::string_view database_part, owner_part;
  if (cut != std::string_view::npos) {
    const std::string_view before = whole.substr(0, cut);
    const size_t at = database_separator == ' ' ? std::string_view::npos : before.rfind(database_separator);
    owner_part = at == std::string_view::npos ? before : before.substr(at + 1);
    if (at != std::string_view::npos) database_part = before.substr(0, at);
    // A separator left inside a part means too many parts: with '.' for both, "x.a.b.t" leaves
    // "x.a" as the database and is refused.
    if (!fits(owner_part, kOwnerLimit, owner_separator) ||
        (at != std::string_view::npos && !fits(database_part, kDatabaseLimit, database_separator)))
      return GVB_INVALID_PARAM_VALUE;
  }
  put(database, database_part);
  put(owner, owner_part);
  put(table, table_part);
  return 0;
}

}  // extern "C"
