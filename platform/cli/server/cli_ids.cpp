// The ids of users' objects that the system hands out (the row ids of a registration whose row
// ids the system keeps, the feature ids of a layer, the raster and band ids of a raster column):
// drawn, given back and guarded by compiled routines, so that a draw is one call and no caller
// chooses anything but how many ids he wants. See README.md.
#include <algorithm>
#include <tuple>

#include "cli/server/cli_cursor_server.h"
#include "cli/server/cli_ids_bound.h"
#include "cli/server/cli_owner_run.h"

extern "C" {
#include "access/genam.h"
#include "access/parallel.h"
#include "access/relscan.h"
#include "access/stratnum.h"
#include "access/table.h"
#include "access/tableam.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_am_d.h"
#include "catalog/pg_class.h"
#include "catalog/pg_constraint.h"
#include "catalog/pg_index.h"
#include "catalog/pg_inherits.h"
#include "catalog/pg_type_d.h"
#include "catalog/pg_opfamily_d.h"
#include "commands/sequence.h"
#include "executor/tuptable.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "parser/parse_func.h"
#include "pgstat.h"
#include "storage/lmgr.h"
#include "storage/proc.h"
#include "tcop/utility.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/fmgroids.h"
#include "utils/fmgrprotos.h"
#include "utils/hsearch.h"
#include "utils/guc.h"
#include "utils/rel.h"
#include "utils/resowner.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"

PGDLLEXPORT Datum gvbcli_draw_ids(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum gvbcli_return_ids(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum gvbcli_ids_stored_ok(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum gvbcli_guard_ids(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum gvbcli_ids_unchanged(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gvbcli_draw_ids);
PG_FUNCTION_INFO_V1(gvbcli_return_ids);
PG_FUNCTION_INFO_V1(gvbcli_ids_stored_ok);
PG_FUNCTION_INFO_V1(gvbcli_guard_ids);
PG_FUNCTION_INFO_V1(gvbcli_ids_unchanged);
}  // extern "C"

namespace gvbclisrv {

namespace {

// Kinds of ids: 0 rows, 1 features, 2 rasters, 3 bands. A value of a kind's sequence is the last
// id of a block of the kind's unit of ids.
constexpr int kKinds = 4;
constexpr int kUnits[kKinds] = {4, 16, 1, 1};
constexpr const char* kSources[kKinds] = {"gvb_rowids_", "gvb_fids_", "gvb_rasterids_", "gvb_bandids_"};
constexpr const char* kIdsNamed[kKinds] = {"row ids", "feature ids", "raster ids", "band ids"};
constexpr int32 kMostWanted = 1024;
constexpr int64 kLargestId = PG_INT32_MAX;
// A multiversion table's adds table holds row ids at and above this for rows of its own.
constexpr int64 kAddsRowIdBound = 2136997887;
// The object lock that orders the draws and give-backs of one source (a sub-id of the sequence's
// own object, which no statement locks): a run of ids is drawn whole, and the source is set only
// while nothing else draws from it.
constexpr uint16 kSourceLock = 1;
// What a user who does not own an object may hold of its ids drawn and neither stored (by rows
// that committed) nor given back, each user his own count (cli_ids_bound.h): at most
// `others_held_most` (room for a loader's thousands of batches and a transaction of millions of
// rows), the count letting go of `others_held_a_day` ids a day, so that one who only draws uses
// the owner's ids up no faster than one who inserts rows one by one (a day for 2^31 ids), while
// one who stores what he draws is never held back. Settings of the superuser's (or of whom he
// lets set them), read at each draw.
int others_held_most = 1 << 24;
int others_held_a_day = PG_INT32_MAX;

// What the catalogue holds of an object whose ids the system hands out.
struct Object {
  Oid table = InvalidOid;  // who may insert into it may draw
  Oid owner = InvalidOid;
  int stores = 0;  // the tables that store its ids: its own table, a multiversion table's adds table
  Oid stored[2] = {InvalidOid, InvalidOid};
  char column[NAMEDATALEN] = {0};  // their id column
  int64 below[2] = {0, 0};         // the ids that count lie below this
  int64 minimum = 1;               // the first id the object hands out
  char name[2 * NAMEDATALEN + 8] = {0};  // its table, qualified
};

void lowered(char* text) {
  for (char* c = text; *c; ++c) *c = pg_ascii_tolower(static_cast<unsigned char>(*c));
}

// The named table of the schema, or InvalidOid.
Oid table_named(const char* schema, const char* table) {
  char space[NAMEDATALEN], name[NAMEDATALEN];
  strlcpy(space, schema, sizeof space);
  strlcpy(name, table, sizeof name);
  lowered(space);
  lowered(name);
  const Oid namespace_id = get_namespace_oid(space, true);
  return OidIsValid(namespace_id) ? get_relname_relid(name, namespace_id) : InvalidOid;
}

// The index of the relation whose first key is the column itself, built by btree over plain
// integers in ascending order, without a predicate, ready: InvalidOid when none.
Oid integer_index(Relation relation, AttrNumber column) {
  List* indexes = RelationGetIndexList(relation);
  Oid found = InvalidOid;
  ListCell* cell;
  foreach (cell, indexes) {
    Relation index = index_open(lfirst_oid(cell), AccessShareLock);
    const Form_pg_index form = index->rd_index;
    const bool fits = index->rd_rel->relam == BTREE_AM_OID && form->indnkeyatts >= 1 &&
                      form->indkey.values[0] == column && form->indisvalid && form->indisready && form->indislive &&
                      index->rd_opfamily[0] == INTEGER_BTREE_FAM_OID &&
                      (index->rd_indoption[0] & INDOPTION_DESC) == 0 &&
                      heap_attisnull(index->rd_indextuple, Anum_pg_index_indpred, nullptr);
    index_close(index, AccessShareLock);
    if (fits) {
      found = lfirst_oid(cell);
      break;
    }
  }
  list_free(indexes);
  return found;
}

int64 integer_of(Oid type, Datum value) {
  return type == INT8OID ? DatumGetInt64(value) : type == INT2OID ? DatumGetInt16(value) : DatumGetInt32(value);
}

// The largest value below `below` that the column of the plain table holds (0 when none): every
// row that a committed or running transaction wrote counts, read without the caller's view of
// them (neither his snapshot nor row security) and without running anybody's code (a btree
// index of the column over the built-in integer comparisons, else every row). Locked already.
int64 largest_in(Relation relation, AttrNumber column, int64 below) {
  if (column <= 0 || column > RelationGetDescr(relation)->natts) return 0;
  const Form_pg_attribute attribute = TupleDescAttr(RelationGetDescr(relation), column - 1);
  const Oid type = attribute->atttypid;
  if (attribute->attisdropped || (type != INT4OID && type != INT8OID && type != INT2OID)) return 0;
  SnapshotData dirty;
  InitDirtySnapshot(dirty);
  TupleTableSlot* slot = table_slot_create(relation, nullptr);
  int64 largest = 0;
  const Oid index_id = integer_index(relation, column);
  if (OidIsValid(index_id)) {
    // From the index's end down, the first row that any transaction but an aborted one holds.
    Relation index = index_open(index_id, AccessShareLock);
    ScanKeyData key;
    ScanKeyEntryInitialize(&key, 0, 1, BTLessStrategyNumber, INT8OID, InvalidOid,
                           type == INT8OID ? F_INT8LT : type == INT2OID ? F_INT28LT : F_INT48LT,
                           Int64GetDatum(below));
    IndexScanDesc scan = index_beginscan(relation, index, &dirty, 1, 0);
    index_rescan(scan, &key, 1, nullptr, 0);
    while (index_getnext_slot(scan, BackwardScanDirection, slot)) {
      bool null = true;
      const Datum value = slot_getattr(slot, column, &null);
      if (null) continue;
      largest = integer_of(type, value);
      break;
    }
    index_endscan(scan);
    index_close(index, AccessShareLock);
  } else {
    TableScanDesc scan = table_beginscan(relation, &dirty, 0, nullptr);
    while (table_scan_getnextslot(scan, ForwardScanDirection, slot)) {
      bool null = true;
      const Datum datum = slot_getattr(slot, column, &null);
      if (null) continue;
      const int64 value = integer_of(type, datum);
      if (value < below && value > largest) largest = value;
    }
    table_endscan(scan);
  }
  ExecDropSingleTupleTableSlot(slot);
  return largest < 0 ? 0 : largest;
}

// Whether a committed row of the plain table, or one of the caller's own transaction, holds the
// value in the column (a row another transaction is writing does not: it may yet be rolled back),
// read without the caller's snapshot or row security and without anybody's code, as largest_in
// reads.
bool row_holds(Relation relation, AttrNumber column, int64 value) {
  if (column <= 0 || column > RelationGetDescr(relation)->natts) return false;
  const Form_pg_attribute attribute = TupleDescAttr(RelationGetDescr(relation), column - 1);
  const Oid type = attribute->atttypid;
  if (attribute->attisdropped || (type != INT4OID && type != INT8OID && type != INT2OID)) return false;
  TupleTableSlot* slot = table_slot_create(relation, nullptr);
  bool held = false;
  const Oid index_id = integer_index(relation, column);
  if (OidIsValid(index_id)) {
    Relation index = index_open(index_id, AccessShareLock);
    ScanKeyData key;
    ScanKeyEntryInitialize(&key, 0, 1, BTEqualStrategyNumber, INT8OID, InvalidOid,
                           type == INT8OID ? F_INT8EQ : type == INT2OID ? F_INT28EQ : F_INT48EQ, Int64GetDatum(value));
    IndexScanDesc scan = index_beginscan(relation, index, SnapshotSelf, 1, 0);
    index_rescan(scan, &key, 1, nullptr, 0);
    held = index_getnext_slot(scan, ForwardScanDirection, slot);
    index_endscan(scan);
    index_close(index, AccessShareLock);
  } else {
    TableScanDesc scan = table_beginscan(relation, SnapshotSelf, 0, nullptr);
    while (!held && table_scan_getnextslot(scan, ForwardScanDirection, slot)) {
      bool null = true;
      const Datum datum = slot_getattr(slot, column, &null);
      held = !null && integer_of(type, datum) == value;
    }
    table_endscan(scan);
  }
  ExecDropSingleTupleTableSlot(slot);
  return held;
}

// The largest id below `below` that the table or a table inheriting from it stores in the named
// column (0 when none). Each is locked to be read (the wait bounded, named by the table).
int64 largest_stored(Oid table, const char* column, int64 below) {
  if (!OidIsValid(table)) return 0;
  await(table);
  List* tables = find_all_inheritors(table, AccessShareLock, nullptr);
  int64 largest = 0;
  ListCell* cell;
  foreach (cell, tables) {
    Relation relation = table_open(lfirst_oid(cell), NoLock);
    if (relation->rd_rel->relkind == RELKIND_RELATION) {
      const int64 here = largest_in(relation, get_attnum(RelationGetRelid(relation), column), below);
      if (here > largest) largest = here;
    }
    table_close(relation, NoLock);
  }
  list_free(tables);
  return largest;
}

// The output text of a value of the type.
char* text_of(Oid type, Datum value) {
  Oid output = InvalidOid;
  bool varlena = false;
  getTypeOutputInfo(type, &output, &varlena);
  return OidOutputFunctionCall(output, value);
}

// A column of a catalogue table and the value a row must hold there.
struct CatalogueKey {
  const char* column;
  RegProcedure equal;  // F_INT4EQ for an integer, F_TEXTEQ for a text
  Datum value;
};

// The row of the administrator's catalogue table (gvb.<table>) whose key columns hold the values,
// its named columns' values as texts (null for a null or a missing column): false when there is
// none. One integer key (an object's id) is read from its index.
bool catalogue_row(const char* table, const CatalogueKey* keys, int key_count, const char* const* columns, int count,
                   char** texts) {
  const Oid relation_id = table_named(kAdministrator, table);
  if (!OidIsValid(relation_id) || key_count < 1 || key_count > 3) return false;
  ScanKeyData scan_keys[3];
  for (int i = 0; i < key_count; ++i) {
    const AttrNumber column = get_attnum(relation_id, keys[i].column);
    if (column == InvalidAttrNumber) return false;
    ScanKeyInit(&scan_keys[i], column, BTEqualStrategyNumber, keys[i].equal, keys[i].value);
  }
  Relation relation = table_open(relation_id, AccessShareLock);
  const Oid index_id =
      key_count == 1 && keys[0].equal == F_INT4EQ ? integer_index(relation, scan_keys[0].sk_attno) : InvalidOid;
  Snapshot snapshot = RegisterSnapshot(GetLatestSnapshot());
  SysScanDesc scan = systable_beginscan(relation, index_id, OidIsValid(index_id), snapshot, key_count, scan_keys);
  const HeapTuple row = systable_getnext(scan);
  const bool found = HeapTupleIsValid(row);
  const TupleDesc description = RelationGetDescr(relation);
  for (int i = 0; found && i < count; ++i) {
    bool null = true;
    const AttrNumber column = get_attnum(relation_id, columns[i]);
    const Datum value = column == InvalidAttrNumber ? Datum(0) : heap_getattr(row, column, description, &null);
    texts[i] = null ? nullptr : text_of(TupleDescAttr(description, column - 1)->atttypid, value);
  }
  systable_endscan(scan);
  UnregisterSnapshot(snapshot);
  table_close(relation, AccessShareLock);
  return found;
}

bool catalogue_row(const char* table, const char* key, int32 id, const char* const* columns, int count, char** texts) {
  const CatalogueKey by_id = {key, F_INT4EQ, Int32GetDatum(id)};
  return catalogue_row(table, &by_id, 1, columns, count, texts);
}

// The adds table of the multiversioned registration of the layer's table (its database, owner and
// table as the catalogue names them), or InvalidOid: a state's edits of the layer's rows keep
// their feature ids there.
Oid adds_table_of_layer(const char* database, const char* owner, const char* table) {
  const CatalogueKey keys[] = {{"database_name", F_TEXTEQ, CStringGetTextDatum(database)},
                               {"owner", F_TEXTEQ, CStringGetTextDatum(owner)},
                               {"table_name", F_TEXTEQ, CStringGetTextDatum(table)}};
  const char* const columns[] = {"registration_id", "object_flags"};
  char* texts[2] = {nullptr, nullptr};
  if (!catalogue_row("table_registry", keys, 3, columns, 2, texts) || !texts[0] || !texts[1] ||
      (atoi(texts[1]) & 8) == 0)
    return InvalidOid;
  char adds[NAMEDATALEN];
  snprintf(adds, sizeof adds, "a%s", texts[0]);
  return table_named(owner, adds);
}

// What the catalogue holds of the object of that kind: false when it holds none (for rows, no
// registration whose row ids the system keeps).
bool resolve(int kind, int32 object, Object* o) {
  *o = Object{};  // filled anew: a second look-up into the same record appends nothing
  const char* const registration[] = {"owner", "table_name", "minimum_id", "rowid_column", "object_flags"};
  const char* const layer[] = {"owner", "table_name", "minimum_id", "database_name"};
  char* texts[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  const bool found = kind == 0   ? catalogue_row("table_registry", "registration_id", object, registration, 5, texts)
                     : kind == 1 ? catalogue_row("layers", "layer_id", object, layer, 4, texts)
                                 : catalogue_row("raster_columns", "rastercolumn_id", object, registration, 3, texts);
  if (!found || !texts[0] || !texts[1]) return false;
  const int flags = kind == 0 && texts[4] ? atoi(texts[4]) : 0;
  if (kind == 0 && (!texts[3] || (flags & 2) == 0)) return false;
  o->table = table_named(texts[0], texts[1]);
  if (!OidIsValid(o->table)) return false;
  o->owner = owner_of(o->table);
  char schema[NAMEDATALEN], name[NAMEDATALEN];
  strlcpy(schema, texts[0], sizeof schema);
  strlcpy(name, texts[1], sizeof name);
  lowered(schema);
  lowered(name);
  snprintf(o->name, sizeof o->name, "%s", quote_qualified_identifier(schema, name));
  const int64 minimum = kind == 3 || !texts[2] ? 1 : strtoll(texts[2], nullptr, 10);
  o->minimum = minimum < 1 ? 1 : minimum;
  char stored[NAMEDATALEN];
  switch (kind) {
    case 0:
      strlcpy(o->column, texts[3], sizeof o->column);
      o->stored[o->stores] = o->table;
      o->below[o->stores++] = kLargestId + 1;
      if (flags & 8) {  // multiversion: the adds table's rows count too
        snprintf(stored, sizeof stored, "a%d", object);
        o->stored[o->stores] = table_named(texts[0], stored);
        o->below[o->stores++] = kAddsRowIdBound;
      }
      break;
    case 1:
      strlcpy(o->column, "gv_row_id", sizeof o->column);
      o->stored[o->stores] = o->table;
      o->below[o->stores++] = kLargestId + 1;
      // A multiversioned table's adds table stores the layer's feature ids too: a state's copy of
      // a row keeps the row's, a row added in a state takes a fresh one.
      if (texts[3]) {
        const Oid adds = adds_table_of_layer(texts[3], texts[0], texts[1]);
        if (OidIsValid(adds)) {
          o->stored[o->stores] = adds;
          o->below[o->stores++] = kLargestId + 1;
        }
      }
      break;
    default:
      strlcpy(o->column, kind == 2 ? "raster_id" : "rasterband_id", sizeof o->column);
      snprintf(stored, sizeof stored, "%s%d", kind == 2 ? "gvb_ras_" : "gvb_bnd_", object);
      o->stored[o->stores] = table_named(texts[0], stored);
      o->below[o->stores++] = kLargestId + 1;
      break;
  }
  lowered(o->column);
  return true;
}

// The largest id the object's tables hold, or the one before its minimum id.
int64 floor_of(const Object& o) {
  int64 floor = o.minimum - 1;
  for (int i = 0; i < o.stores; ++i) {
    const int64 stored = largest_stored(o.stored[i], o.column, o.below[i]);
    if (stored > floor) floor = stored;
  }
  return floor;
}

// The sequence of the object's ids (made, with every other missing one, when `make` asks for it:
// an object made outside the system), or InvalidOid.
Oid source_of(int kind, int32 object, bool make) {
  char name[NAMEDATALEN];
  snprintf(name, sizeof name, "%s%d", kSources[kind], object);
  Oid sequence = table_named(kAdministrator, name);
  if (OidIsValid(sequence) || !make) return sequence;
  if (SPI_connect() != SPI_OK_CONNECT) ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("SPI_connect failed")));
  const int rc = SPI_execute("SELECT gvb.gvb_make_missing_ids()", false, 0);
  SPI_finish();
  if (rc < 0) ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("%s", SPI_result_code_string(rc))));
  CommandCounterIncrement();
  return table_named(kAdministrator, name);
}

Oid filenode_of(Oid relation) { return cached_oid(RELOID, relation, &FormData_pg_class::relfilenode); }

// Sets the source so that its next block follows `last`, as the sequence's owner (the
// administrator's; no user's code runs).
void set_source(Oid sequence, int64 last) {
  Oid caller = InvalidOid;
  int context = 0;
  GetUserIdAndSecContext(&caller, &context);
  SetUserIdAndSecContext(owner_of(sequence), context | SECURITY_LOCAL_USERID_CHANGE | SECURITY_RESTRICTED_OPERATION);
  DirectFunctionCall3(setval3_oid, ObjectIdGetDatum(sequence), Int64GetDatum(last), BoolGetDatum(true));
  SetUserIdAndSecContext(caller, context);  // an error ends the (sub)transaction, which restores it
}

// The last id the source handed out, -1 when it handed out none since it was made or set anew.
int64 source_top(Oid sequence) {
  Oid caller = InvalidOid;
  int context = 0;
  GetUserIdAndSecContext(&caller, &context);
  SetUserIdAndSecContext(owner_of(sequence), context | SECURITY_LOCAL_USERID_CHANGE | SECURITY_RESTRICTED_OPERATION);
  LOCAL_FCINFO(call, 1);
  InitFunctionCallInfoData(*call, nullptr, 1, InvalidOid, nullptr, nullptr);
  call->args[0].value = ObjectIdGetDatum(sequence);
  call->args[0].isnull = false;
  const Datum value = pg_sequence_last_value(call);
  SetUserIdAndSecContext(caller, context);
  return call->isnull ? -1 : DatumGetInt64(value);
}

// The calls of the shared bound on what users other than a table's owner hold drawn (null where
// the cluster did not preload gvbidsbound).
const IdsBoundCalls* bound_calls() {
  static const IdsBoundCalls* calls = nullptr;
  if (!calls) {
    const auto* published = static_cast<const IdsBoundCalls*>(*find_rendezvous_variable(kIdsBoundVariable));
    if (published && published->version == kIdsBoundVersion) calls = published;
  }
  return calls;
}

// A run of ids this session drew (one draw: kMostWanted ids at most), with how many of them rows
// that committed stored, and which (`bits`, once some but not all of them are).
struct Run {
  int64 first;
  int32 length;
  int32 stored;
  uint64* bits;
  bool counted;  // drawn by one who does not own the object: his count holds it
  uint64 used;   // when the session last drew or stored from it (runs_clock)
  int64 last() const { return first + length - 1; }
};
constexpr int kRunBitWords = (kMostWanted + 63) / 64;
// The runs a session keeps, of all the sources it drew from together: beyond them those it drew
// or stored from least recently go first, whichever source's (a writer stores from a few runs at a
// time, and comes back to an old one whose ids its connection kept for later, however many it
// drew meanwhile; one that keeps more has left the least used ones). So the record's memory is
// bounded for the session, however many sources it draws from.
constexpr int kRunsMost = 4096;
int runs_kept = 0;      // the session's runs, every source's
uint64 runs_clock = 0;  // counts the session's draws and stores of its runs, every source's

// What this session knows of a source: the runs of ids it drew and can still store (the record
// the guard judges a stored id by: ids handed out to this session, never judgements about
// tables), its last draw (which it alone may give back while nothing was drawn after it) and how
// far the owner's own ids stepped it. Kept in the backend's own memory, which no statement
// reaches.
struct Known {
  int32 kind = -1;  // the key, first
  int32 object = 0;
  Oid sequence = InvalidOid;
  Oid filenode = InvalidOid;
  int64 first = 0, last = -1;  // the last draw, while it may go back
  int64 top = -1;              // handed out up to here, as far as this session knows
  // The runs this session drew under the source's file `runs_filenode` and can still store (in
  // order): a source set anew voids them, as it voids what the client holds; a run goes once
  // committed rows stored all of its ids or they went back.
  Oid runs_filenode = InvalidOid;
  Run* runs = nullptr;
  int run_count = 0, run_room = 0;
  // The first and last ids of the runs the source's last setting anew voided (the highest of
  // them), kept until the session draws again in a later transaction: the guard refuses such an
  // id as void, the unit of work undone, not as one that was never handed to the session.
  int64* voided = nullptr;
  int voided_count = 0;
  LocalTransactionId voided_in = InvalidLocalTransactionId;
  // This transaction's stores of its ids: its latest entry in the log of stores (see note_stored),
  // and at its commit the ids stored anew that the bound of `drawer` (who drew them, not owning
  // the object) counts.
  LocalTransactionId log_lxid = InvalidLocalTransactionId;
  int log_at = 0;
  int64 stored_counted = 0;
  Oid drawer = InvalidOid;
  // What the object's tables held when this session read them last, under the source's file
  // then: nothing stored later lies above the source (the guard steps it past a stored id it
  // lets through), so the tables are read again only when the source was set anew.
  Oid floor_filenode = InvalidOid;
  int64 floor = 0;
  Oid owner = InvalidOid;      // of its table, and the tables that store its ids, in that column
  Oid table = InvalidOid;      // its table (see hold_table), as its last draw found it
  Oid stored[2] = {InvalidOid, InvalidOid};
  char column[NAMEDATALEN] = {0};
  // The (sub)transaction whose rows hold the source (see hold_for_rows).
  LocalTransactionId held_in = InvalidLocalTransactionId;
  SubTransactionId held_sub = InvalidSubTransactionId;
  // Rows of this transaction that carry its ids: the earliest (sub)transaction whose rows still
  // stand (see note_carried).
  LocalTransactionId carried_in = InvalidLocalTransactionId;
  SubTransactionId carried_sub = InvalidSubTransactionId;
  // The guard's judgement of the table it was last asked about (see judged), kept for the
  // (sub)transaction that judged it while that one holds the table for a write, never longer.
  Oid judged_table = InvalidOid;
  LocalTransactionId judged_in = InvalidLocalTransactionId;
  SubTransactionId judged_sub = InvalidSubTransactionId;
  int verdict = 0;
};

struct KnownKey {
  int32 kind;
  int32 object;
};
HTAB* known_sources = nullptr;
Known* last_known = nullptr;
// The session's record of what it drew and stored, all of it in this context.
MemoryContext record_memory = nullptr;

Known* known_of(int kind, int32 object, bool add) {
  if (last_known && last_known->kind == kind && last_known->object == object) return last_known;
  if (!known_sources) {
    record_memory = AllocSetContextCreate(TopMemoryContext, "gvbcli ids drawn", ALLOCSET_SMALL_SIZES);
    HASHCTL control = {};
    control.keysize = sizeof(KnownKey);
    control.entrysize = sizeof(Known);
    control.hcxt = record_memory;
    known_sources = hash_create("gvbcli sources drawn", 64, &control, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
  }
  const KnownKey key = {kind, object};
  bool found = false;
  Known* k = static_cast<Known*>(hash_search(known_sources, &key, add ? HASH_ENTER : HASH_FIND, &found));
  if (!k) return nullptr;
  if (!found) {
    *k = Known{};
    k->kind = kind;
    k->object = object;
  }
  last_known = k;
  return k;
}

// The index of the run that holds the id, or of the first run above it.
int run_from(const Known* k, int64 id) {
  int low = 0, high = k->run_count;
  while (low < high) {
    const int middle = (low + high) / 2;
    if (k->runs[middle].last() < id) low = middle + 1;
    else high = middle;
  }
  return low;
}

// Whether the id lies in a run of this session's that the source's last setting anew voided.
bool voided_here(const Known* k, int64 id) {
  for (int i = 0; i < k->voided_count; ++i)
    if (id >= k->voided[2 * i] && id <= k->voided[2 * i + 1]) return true;
  return false;
}

// Whether this session drew the id from the source and can store it (its last draw first: the
// common case is a few comparisons).
bool drawn_here(const Known* k, int64 id) {
  if (id >= k->first && id <= k->last) return true;
  const int at = run_from(k, id);
  return at < k->run_count && k->runs[at].first <= id;
}

void drop_runs(Known* k, int from, int to) {
  for (int i = from; i < to; ++i)
    if (k->runs[i].bits) pfree(k->runs[i].bits);
  memmove(&k->runs[from], &k->runs[to], sizeof(Run) * (k->run_count - to));
  k->run_count -= to - from;
  runs_kept -= to - from;
}

constexpr int kVoidedMost = 64;

void forget_voided(Known* k) {
  if (k->voided) pfree(k->voided);
  k->voided = nullptr;
  k->voided_count = 0;
}

// The source was set anew (its file is another): every id this session drew before is void.
void void_runs(Known* k, Oid filenode) {
  if (k->runs_filenode == filenode) return;
  k->runs_filenode = filenode;
  if (k->run_count > 0) {
    forget_voided(k);
    const int from = Max(k->run_count - kVoidedMost, 0);
    k->voided = static_cast<int64*>(MemoryContextAlloc(record_memory, sizeof(int64) * 2 * (k->run_count - from)));
    for (int i = from; i < k->run_count; ++i) {
      k->voided[2 * k->voided_count] = k->runs[i].first;
      k->voided[2 * k->voided_count++ + 1] = k->runs[i].last();
    }
    k->voided_in = MyProc->lxid;
  }
  drop_runs(k, 0, k->run_count);
  if (k->runs) pfree(k->runs);
  k->runs = nullptr;
  k->run_room = 0;
  k->first = 0;
  k->last = -1;
}

// The source's runs after some went: the room they take shrinks with them, so that what the
// session keeps of all its sources stays within kRunsMost runs' room and a little more.
void fit_room(Known* k) {
  if (k->run_count == 0 && k->runs) {
    pfree(k->runs);
    k->runs = nullptr;
    k->run_room = 0;
  } else if (k->run_room > 8 && k->run_count <= k->run_room / 4) {
    k->run_room = Max(k->run_count * 2, 4);
    k->runs = static_cast<Run*>(repalloc(k->runs, sizeof(Run) * k->run_room));
  }
}

// At kRunsMost runs of the session the quarter it drew or stored from least recently goes, at
// once, whichever sources they are of (a draw moves no more than a few runs on average).
void drop_least_used() {
  auto* used = static_cast<uint64*>(palloc(sizeof(uint64) * runs_kept));
  int n = 0;
  HASH_SEQ_STATUS each;
  hash_seq_init(&each, known_sources);
  while (const Known* k = static_cast<const Known*>(hash_seq_search(&each)))
    for (int i = 0; i < k->run_count && n < runs_kept; ++i) used[n++] = k->runs[i].used;
  std::nth_element(used, used + n / 4, used + n);
  const uint64 kept_from = used[n / 4];  // every run's own time: those before it are a quarter
  pfree(used);
  hash_seq_init(&each, known_sources);
  while (Known* k = static_cast<Known*>(hash_seq_search(&each))) {
    int kept = 0;
    for (int i = 0; i < k->run_count; ++i) {
      Run& run = k->runs[i];
      if (run.used >= kept_from) {
        k->runs[kept++] = run;
      } else if (run.bits) {
        pfree(run.bits);
      }
    }
    runs_kept -= k->run_count - kept;
    k->run_count = kept;
    fit_room(k);
  }
}

// Keeps the run among the session's draws of the source under that file (the runs of an earlier
// file are void).
void remember_run(Known* k, Oid filenode, int64 first, int64 last, bool counted) {
  void_runs(k, filenode);
  if (k->voided && k->voided_in != MyProc->lxid) forget_voided(k);  // its writer has drawn anew since
  if (runs_kept >= kRunsMost) drop_least_used();
  if (k->run_count == k->run_room) {
    k->run_room = k->run_room ? Min(2 * k->run_room, kRunsMost) : 4;
    k->runs = static_cast<Run*>(k->runs ? repalloc(k->runs, sizeof(Run) * k->run_room)
                                        : MemoryContextAlloc(record_memory, sizeof(Run) * k->run_room));
  }
  const int at = run_from(k, first);  // where it goes: a run most often follows every earlier one
  memmove(&k->runs[at + 1], &k->runs[at], sizeof(Run) * (k->run_count - at));
  k->runs[at] = {first, static_cast<int32>(last - first + 1), 0, nullptr, counted, ++runs_clock};
  ++k->run_count;
  ++runs_kept;
}

// The ids from `first` on of the session's last draw went back to the source: no longer its own.
void forget_ids(Known* k, int64 first) {
  const int at = run_from(k, first);
  if (at == k->run_count || k->runs[at].first > first) return;
  Run& run = k->runs[at];
  if (first == run.first) drop_runs(k, at, at + 1);
  else run.length = static_cast<int32>(first - run.first);  // nothing of what goes was stored
}

// The log of this transaction's stores of drawn ids, by source and subtransaction (ranges of
// ids, a writer's rows extending the last one): applied to the runs as the transaction commits
// (the runs stored whole go, and the bound of one who does not own the object takes back what
// they hold), dropped as it or the subtransaction that wrote them rolls back, so that a session
// stores again ids whose rows were rolled back (a refused statement retried with the same ids).
struct Stored {
  Known* known;
  Oid filenode;
  SubTransactionId sub;
  int64 first, last;
};
Stored* stored_log = nullptr;
int stored_count = 0, stored_room = 0;
bool stored_lost = false;  // the log ran full: this transaction's stores are not applied
constexpr int kStoredMost = 1 << 16;

void forget_stores() {
  stored_count = 0;
  stored_lost = false;
  if (stored_room > 1024) {  // a long transaction's log does not outlive it
    pfree(stored_log);
    stored_log = nullptr;
    stored_room = 0;
  }
}

// Ranges of one source and subtransaction joined: what a full log comes to. The order changes;
// a subtransaction's rollback drops its ranges wherever they lie.
void join_stores() {
  std::sort(stored_log, stored_log + stored_count, [](const Stored& a, const Stored& b) {
    const auto known_a = reinterpret_cast<uintptr_t>(a.known), known_b = reinterpret_cast<uintptr_t>(b.known);
    return std::tie(known_a, a.filenode, a.sub, a.first) < std::tie(known_b, b.filenode, b.sub, b.first);
  });
  int kept = 0;
  for (int i = 0; i < stored_count; ++i) {
    Stored& into = stored_log[kept > 0 ? kept - 1 : 0];
    const Stored& s = stored_log[i];
    if (kept > 0 && into.known == s.known && into.filenode == s.filenode && into.sub == s.sub && s.first <= into.last + 1)
      into.last = Max(into.last, s.last);
    else stored_log[kept++] = s;
  }
  stored_count = kept;
}

// Marks the ids from `first` to `last` stored in the session's runs: the ids stored anew that
// its bound counts.
int64 mark_stored(Known* k, int64 first, int64 last) {
  int64 counted = 0;
  for (int at = run_from(k, first); at < k->run_count && k->runs[at].first <= last; ++at) {
    Run& run = k->runs[at];
    if (run.stored == run.length) continue;  // stored whole already, by an earlier range
    const int64 from = Max(first, run.first), to = Min(last, run.last());
    int64 fresh = 0;
    if (run.stored == 0 && from == run.first && to == run.last()) {
      fresh = run.length;  // stored whole at once: no marks needed
    } else {
      if (!run.bits) {
        // After the commit: no error may come from here, and without marks nothing is applied.
        run.bits = static_cast<uint64*>(
            MemoryContextAllocExtended(record_memory, sizeof(uint64) * kRunBitWords, MCXT_ALLOC_NO_OOM | MCXT_ALLOC_ZERO));
        if (!run.bits) continue;
      }
      for (int64 id = from; id <= to; ++id) {
        const int64 bit = id - run.first;
        uint64& word = run.bits[bit / 64];
        const uint64 mask = uint64{1} << (bit % 64);
        if (word & mask) continue;
        word |= mask;
        ++fresh;
      }
    }
    run.stored += static_cast<int32>(fresh);
    if (fresh > 0) run.used = ++runs_clock;
    if (run.counted) counted += fresh;
  }
  return counted;
}

// The count of the drawer's (a user who does not own the object) ids of it.
IdsHolder holder_of(const Known* k) { return IdsHolder{MyDatabaseId, k->drawer, k->kind, k->object}; }

void apply_stores() {
  if (stored_lost) return;
  for (int i = 0; i < stored_count; ++i) {
    const Stored& s = stored_log[i];
    if (s.known->runs_filenode == s.filenode) s.known->stored_counted += mark_stored(s.known, s.first, s.last);
  }
  // Once a source: its bound takes back what its runs held, and the runs stored whole go.
  for (int i = 0; i < stored_count; ++i) {
    Known* k = stored_log[i].known;
    if (k->log_lxid == InvalidLocalTransactionId) continue;
    k->log_lxid = InvalidLocalTransactionId;
    const IdsBoundCalls* calls = bound_calls();
    if (k->stored_counted > 0 && calls && OidIsValid(k->drawer)) {
      const IdsHolder holder = holder_of(k);
      calls->settle(&holder, k->stored_counted, others_held_a_day);
    }
    k->stored_counted = 0;
    int kept = 0;
    for (int r = 0; r < k->run_count; ++r) {
      Run& run = k->runs[r];
      if (run.stored < run.length) {
        k->runs[kept++] = run;
        continue;
      }
      if (run.bits) pfree(run.bits);
      if (run.first == k->first) {  // the last draw, stored whole: nothing of it goes back
        k->first = 0;
        k->last = -1;
      }
    }
    runs_kept -= k->run_count - kept;
    k->run_count = kept;
  }
}

void stores_at_end(XactEvent event, void*) {
  if (stored_count == 0 && !stored_lost) return;
  if (event == XACT_EVENT_COMMIT) apply_stores();
  if (event == XACT_EVENT_COMMIT || event == XACT_EVENT_ABORT || event == XACT_EVENT_PARALLEL_ABORT ||
      event == XACT_EVENT_PREPARE)
    forget_stores();
}

void stores_at_sub_end(SubXactEvent event, SubTransactionId sub, SubTransactionId, void*) {
  if (event != SUBXACT_EVENT_ABORT_SUB || stored_count == 0) return;
  int kept = 0;  // what it and the subtransactions inside it wrote goes
  for (int i = 0; i < stored_count; ++i)
    if (stored_log[i].sub < sub) stored_log[kept++] = stored_log[i];
  stored_count = kept;
}

// A row of this transaction stores the drawn id (the guard passed it): logged, to be applied as
// the transaction commits. Once a statement for a writer's run of ids, a few comparisons a row.
void note_stored(Known* k, int64 id) {
  const SubTransactionId sub = GetCurrentSubTransactionId();
  if (k->log_lxid == MyProc->lxid && k->log_at < stored_count) {
    Stored& s = stored_log[k->log_at];
    if (s.known == k && s.sub == sub && s.filenode == k->runs_filenode) {
      if (id == s.last + 1) {
        s.last = id;
        return;
      }
      if (id >= s.first && id <= s.last) return;
    }
  }
  if (stored_lost) return;
  static bool followed = false;
  if (!followed) {
    RegisterXactCallback(stores_at_end, nullptr);
    RegisterSubXactCallback(stores_at_sub_end, nullptr);
    followed = true;
  }
  if (stored_count == stored_room) {
    if (stored_room == kStoredMost) {
      join_stores();
      if (stored_count > kStoredMost / 2) {
        stored_lost = true;  // ids scattered past all measure: this transaction's stores are left unapplied
        return;
      }
    } else {
      stored_room = stored_room ? 2 * stored_room : 64;
      stored_log = static_cast<Stored*>(stored_log ? repalloc(stored_log, sizeof(Stored) * stored_room)
                                                   : MemoryContextAlloc(record_memory, sizeof(Stored) * stored_room));
    }
  }
  stored_log[stored_count] = {k, k->runs_filenode, sub, id, id};
  k->log_at = stored_count++;
  k->log_lxid = MyProc->lxid;
}

// Whether a row stored one of the ids from `first` to `last` of the run at `at`: committed, or
// in this transaction.
bool stored_in_run(const Known* k, int at, int64 first, int64 last) {
  const Run& run = k->runs[at];
  if (run.stored == run.length) return true;
  for (int64 id = first; run.bits && id <= last; ++id) {
    const int64 bit = id - run.first;
    if (run.bits[bit / 64] & (uint64{1} << (bit % 64))) return true;
  }
  for (int i = 0; i < stored_count; ++i) {
    const Stored& s = stored_log[i];
    if (s.known == k && s.filenode == k->runs_filenode && s.first <= last && s.last >= first) return true;
  }
  return false;
}

void check_kind(int32 kind) {
  if (kind < 0 || kind >= kKinds)
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("no ids of kind %d", kind)));
}

[[noreturn]] void no_object(int kind, int32 object) {
  ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                  errmsg("no table holds %s of %s %d", kIdsNamed[kind],
                         kind == 0 ? "registration" : kind == 1 ? "layer" : "raster column", object)));
  pg_unreachable();
}

// The sources whose reads this session answered (ids_unchanged) are followed, and the tables of
// their ids: every change of one of them that the session learns of (a new file, a deletion, a
// rename, a guard taken away: an invalidation of its catalogue entry) or of anything (a reset of
// the caches) moves the session's ids epoch.
// The epoch is reported to the client (the setting gvbcli.ids_epoch, which no statement may set)
// at the end of each statement, so that a commit whose rows' sources were read under the epoch
// reported now needs no check: the rows hold their sources (hold_for_rows), so what sets one
// anew waits for them, and what committed before they took it moved the epoch.
constexpr const char* kEpochSetting = "gvbcli.ids_epoch";
constexpr int kFollowedMost = 64;
Oid followed[kFollowedMost];
int followed_count = 0;
uint64 ids_epoch = 1;
uint64 published_epoch = 0;  // none yet
char* epoch_value = nullptr;
ProcessUtility_hook_type next_process_utility = nullptr;

void source_invalidated(Datum, Oid relation) {
  if (!OidIsValid(relation)) {
    ++ids_epoch;
    return;
  }
  for (int i = 0; i < followed_count; ++i)
    if (followed[i] == relation) {
      ++ids_epoch;
      return;
    }
}

// Follows the relation (a source or a table of its ids) from here on (false when it was not
// followed yet); one that no longer fits makes every earlier read unsure.
bool follow_source(Oid relation) {
  for (int i = 0; i < followed_count; ++i)
    if (followed[i] == relation) return true;
  if (followed_count == kFollowedMost) {
    followed_count = 0;
    ++ids_epoch;
  }
  followed[followed_count++] = relation;
  return false;
}

// The epoch as the client sees it: the session (its process and start) and the count.
char* epoch_text(uint64 epoch) {
  return psprintf("%d.%lld.%llu", MyProcPid, static_cast<long long>(MyStartTimestamp),
                  static_cast<unsigned long long>(epoch));
}

// The sources this session changed itself, each with the file its change gave it (InvalidOid for
// a deletion): a commit refused for ids that a change of a source voided says whether this
// connection or another made it. Kept in the backend's own memory, one entry a source changed.
struct ChangedHere {
  Oid sequence;  // the key
  Oid filenode;
};
HTAB* changed_here = nullptr;

// The source of an object's ids that the name finds (a sequence of the administrator's named as
// the sources are), or InvalidOid.
Oid source_named(RangeVar* name) {
  const Oid relation = RangeVarGetRelid(name, NoLock, true);
  if (!OidIsValid(relation) || get_rel_relkind(relation) != RELKIND_SEQUENCE ||
      get_rel_namespace(relation) != get_namespace_oid(kAdministrator, true))
    return InvalidOid;
  const char* relation_name = get_rel_name(relation);
  for (const char* prefix : kSources)
    if (relation_name && strncmp(relation_name, prefix, strlen(prefix)) == 0) return relation;
  return InvalidOid;
}

void remember_change(Oid sequence, Oid filenode) {
  if (!changed_here) {
    HASHCTL control = {};
    control.keysize = sizeof(Oid);
    control.entrysize = sizeof(ChangedHere);
    changed_here = hash_create("gvbcli sources changed here", 16, &control, HASH_ELEM | HASH_BLOBS);
  }
  static_cast<ChangedHere*>(hash_search(changed_here, &sequence, HASH_ENTER, nullptr))->filenode = filenode;
}

// Whether the source as it stands now (oid and file, see source_now; 0 for none) is this
// session's doing, the one expected before it (0 unknown) having gone.
bool changed_by_this_session(int64 expected, int64 now) {
  const Oid sequence = static_cast<Oid>(static_cast<uint64>(now != 0 ? now : expected) >> 32);
  const auto* change =
      changed_here && OidIsValid(sequence) ? static_cast<ChangedHere*>(hash_search(changed_here, &sequence, HASH_FIND, nullptr))
                                           : nullptr;
  return change && change->filenode == (now != 0 ? static_cast<Oid>(now & 0xFFFFFFFF) : InvalidOid);
}

// The source of the object's ids as it stands now: its sequence's oid and file (a restart gives
// the sequence a new file, a deletion takes it away), 0 for none.
int64 source_now(int kind, int32 object) {
  char name[NAMEDATALEN];
  snprintf(name, sizeof name, "%s%d", kSources[kind], object);
  const Oid sequence = table_named(kAdministrator, name);
  if (!OidIsValid(sequence) || get_rel_relkind(sequence) != RELKIND_SEQUENCE) return 0;
  return static_cast<int64>((static_cast<uint64>(sequence) << 32) | filenode_of(sequence));
}

// The refusal of rows whose ids the object's source, set anew (by this session or another) after
// they were drawn, made void: the unit of work is rolled back whole (40001), the objects named in
// the hint ("kind:object,..."), so that the writer forgets what it holds of them.
[[noreturn]] void refuse_void_ids(const char* table, bool here, const char* objects) {
  ereport(ERROR, (errcode(ERRCODE_T_R_SERIALIZATION_FAILURE),
                  errmsg("The table %s was emptied or its first id changed by %s after the ids of these rows were "
                         "drawn; they are void: the unit of work was rolled back and nothing of it was written.",
                         table, here ? "this connection" : "another connection"),
                  errhint("%s", objects)));
  pg_unreachable();
}

void published_utility(PlannedStmt* statement, const char* text, bool read_only_tree, ProcessUtilityContext context,
                       ParamListInfo parameters, QueryEnvironment* environment, DestReceiver* destination,
                       QueryCompletion* completion) {
  // A source's restart or deletion (the system's routines run them in the session that asks for
  // them) is noted as this session's once it is done.
  Node* parsed = statement->utilityStmt;
  List* dropped = NIL;
  if (IsA(parsed, DropStmt) && castNode(DropStmt, parsed)->removeType == OBJECT_SEQUENCE) {
    ListCell* cell;
    foreach (cell, castNode(DropStmt, parsed)->objects) {
      const Oid source = source_named(makeRangeVarFromNameList(castNode(List, lfirst(cell))));
      if (OidIsValid(source)) dropped = lappend_oid(dropped, source);
    }
  }
  if (next_process_utility)
    next_process_utility(statement, text, read_only_tree, context, parameters, environment, destination, completion);
  else
    standard_ProcessUtility(statement, text, read_only_tree, context, parameters, environment, destination, completion);
  if (IsA(parsed, AlterSeqStmt)) {
    const Oid source = source_named(castNode(AlterSeqStmt, parsed)->sequence);
    if (OidIsValid(source)) remember_change(source, filenode_of(source));
  }
  ListCell* cell;
  foreach (cell, dropped) remember_change(lfirst_oid(cell), InvalidOid);
  list_free(dropped);
  publish_ids_epoch();
}

}  // namespace

void publish_ids_epoch() {
  if (published_epoch == ids_epoch || IsInParallelMode() || IsParallelWorker()) return;
  const uint64 epoch = ids_epoch;
  char* text = epoch_text(epoch);
  // Not undone by a rollback: the epoch only grows, and the client must see where it stands.
  set_config_option(kEpochSetting, text, PGC_INTERNAL, PGC_S_OVERRIDE, GUC_ACTION_SET, true, ERROR, false);
  pfree(text);
  published_epoch = epoch;
}

void follow_ids_sources() {
  DefineCustomStringVariable(kEpochSetting, "the session's ids epoch: it moves when a source of ids read may have changed",
                             nullptr, &epoch_value, "", PGC_INTERNAL,
                             GUC_REPORT | GUC_NOT_IN_SAMPLE | GUC_DISALLOW_IN_FILE | GUC_NO_RESET_ALL, nullptr,
                             nullptr, nullptr);
  CacheRegisterRelcacheCallback(source_invalidated, 0);
  next_process_utility = ProcessUtility_hook;
  ProcessUtility_hook = published_utility;
}

void bound_others_draws() {
  DefineCustomIntVariable("gvbcli.others_held_ids_most",
                          "How many ids of a source a user other than its table's owner may hold drawn and neither "
                          "stored nor given back.",
                          nullptr, &others_held_most, others_held_most, 1, PG_INT32_MAX, PGC_SUSET, 0, nullptr, nullptr,
                          nullptr);
  DefineCustomIntVariable("gvbcli.others_held_ids_a_day",
                          "How many of the ids a user other than a table's owner holds drawn the bound lets go a day.",
                          nullptr, &others_held_a_day, others_held_a_day, 0, PG_INT32_MAX, PGC_SUSET, 0, nullptr,
                          nullptr, nullptr);
}

namespace {

// The object's table in the mode of a write, taken before its source by whatever holds the
// source for the rest of its transaction (a draw, a give-back; the rows that carry the ids hold
// the table already): what sets the source anew (a truncation, a raised minimum id) takes the
// table first too, so that nobody holds the source while he waits for the table behind it (a
// circle the database would break by refusing one of them). Waited for within the session's
// bound; without `wait`, false when another session holds it.
bool hold_table(Oid table, bool wait) {
  if (!OidIsValid(table)) return true;
  if (!wait) return ConditionalLockRelationOid(table, RowExclusiveLock);
  await(table);
  LockRelationOid(table, RowExclusiveLock);
  return true;
}

// Holds the source for a draw or a setting: waits, bounded, for a setting anew to commit, then
// takes the object lock of the sequence that no statement takes; release_source lets it go.
void hold_source(Oid sequence) {
  await(sequence);
  LockRelationOid(sequence, RowExclusiveLock);
  LockDatabaseObject(RelationRelationId, sequence, kSourceLock, ExclusiveLock);
}
void release_source(Oid sequence) { UnlockDatabaseObject(RelationRelationId, sequence, kSourceLock, ExclusiveLock); }

struct Draw {
  int kind;
  int32 object;
  int32 wanted;
  int64 first;
};

void draw(void* argument) {
  Draw& d = *static_cast<Draw*>(argument);
  Object o;
  if (!resolve(d.kind, d.object, &o)) no_object(d.kind, d.object);
  if (pg_class_aclcheck(o.table, calling_role(), ACL_INSERT) != ACLCHECK_OK)
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("permission denied to draw %s of table %s: it needs the right to insert there",
                           kIdsNamed[d.kind], o.name)));
  // Above what the tables hold, read here (no caller names a floor): once a session for each
  // setting of the source, since what is stored after it lies below the source.
  const Oid sequence = source_of(d.kind, d.object, true);
  if (!OidIsValid(sequence)) no_object(d.kind, d.object);
  Known* k = known_of(d.kind, d.object, true);
  Oid read_under = filenode_of(sequence);
  const int unit = kUnits[d.kind];
  const int64 wanted = static_cast<int64>((d.wanted + unit - 1) / unit) * unit;
  const Oid drawer = calling_role();
  const bool owner_draws = has_privs_of_role(drawer, o.owner);
  const IdsBoundCalls* calls = owner_draws ? nullptr : bound_calls();
  if (!owner_draws && !calls)
    ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                    errmsg("the bound on the ids that users other than a table's owner draw is not loaded (the "
                           "cluster preloads gvbidsbound from its next start on): only the owner of table %s draws "
                           "its %s",
                           o.name, kIdsNamed[d.kind])));
  // One who does not own the object holds at most others_held_most of its ids drawn and neither
  // stored nor given back, his own count whatever he or anybody else does; a draw refused so
  // takes no lock and reads no table.
  const IdsHolder holder = {MyDatabaseId, drawer, d.kind, d.object};
  int64 held = 0;
  if (!owner_draws && !calls->take(&holder, wanted, others_held_most, others_held_a_day, &held))
    ereport(ERROR, (errcode(ERRCODE_CONFIGURATION_LIMIT_EXCEEDED),
                    errmsg("user %s holds %lld %s of table %s drawn and neither stored nor given back, and wants %lld "
                           "more: a user other than the table's owner holds at most %lld of them, his rows stored "
                           "as they commit giving him room again, and so does time (%lld ids a day)",
                           GetUserNameFromId(drawer, false), static_cast<long long>(held), kIdsNamed[d.kind], o.name,
                           static_cast<long long>(wanted), static_cast<long long>(others_held_most),
                           static_cast<long long>(others_held_a_day))));
  // What the draw does not hand out goes back to his count (a wait that ran out keeps it there).
  auto give_up = [&] {
    release_source(sequence);
    if (!owner_draws) calls->settle(&holder, wanted, others_held_a_day);
  };
  hold_table(o.table, true);
  const bool known_floor = OidIsValid(k->floor_filenode) && k->floor_filenode == read_under;
  int64 floor = known_floor ? k->floor : floor_of(o);
  hold_source(sequence);
  if (filenode_of(sequence) != read_under) {
    // Set anew while this draw waited for it (a truncation, a raised minimum id): the catalogue
    // and the tables are read again under the new source, which the draw holds now.
    read_under = filenode_of(sequence);
    if (!resolve(d.kind, d.object, &o)) {
      give_up();
      no_object(d.kind, d.object);
    }
    floor = floor_of(o);
  }
  const int64 end = nextval_internal(sequence, false);
  int64 first = end - unit + 1;
  if (first <= floor) first = floor + 1;  // stored rows lie ahead: the source steps past them
  const int64 last = first + wanted - 1;
  if (last > kLargestId) {
    give_up();
    ereport(ERROR, (errcode(ERRCODE_SEQUENCE_GENERATOR_LIMIT_EXCEEDED),
                    errmsg("the %s of table %s are used up: ids up to %lld are handed out or stored, and %d more "
                           "do not fit below %lld",
                           kIdsNamed[d.kind], o.name, static_cast<long long>(Min(first - 1, kLargestId)), d.wanted,
                           static_cast<long long>(kLargestId + 1))));
  }
  if (last != end) set_source(sequence, last);
  release_source(sequence);
  k = known_of(d.kind, d.object, true);
  k->sequence = sequence;
  k->filenode = filenode_of(sequence);
  // Kept only when the source was not set anew while the tables were read.
  k->floor_filenode = k->filenode == read_under ? read_under : InvalidOid;
  k->floor = floor;
  remember_run(k, k->filenode, first, last, !owner_draws);
  k->first = first;
  k->last = last;
  if (!owner_draws) k->drawer = drawer;
  if (last > k->top) k->top = last;
  k->owner = o.owner;
  k->table = o.table;
  k->stored[0] = o.stored[0];
  k->stored[1] = o.stored[1];
  strlcpy(k->column, o.column, sizeof k->column);
  d.first = first;
}

struct Giving {
  int kind;
  int32 object;
  int64 first;
  bool given;
};

void give_back(void* argument) {
  Giving& g = *static_cast<Giving*>(argument);
  Known* k = known_of(g.kind, g.object, false);
  if (!k || g.first < k->first || g.first > k->last) return;
  // Only ids of the last draw that no row stored (committed, or in this transaction): an id a row
  // holds never goes back to be handed out again.
  const int at = run_from(k, g.first);
  if (at == k->run_count || k->runs[at].first > g.first || k->runs[at].last() != k->last ||
      stored_in_run(k, at, g.first, k->last))
    return;
  const Oid sequence = source_of(g.kind, g.object, false);
  if (sequence != k->sequence || filenode_of(sequence) != k->filenode) return;  // gone, or set anew
  // No wait: while the table or the source is busy or being set anew, the ids stay drawn.
  if (!hold_table(k->table, false) || !ConditionalLockRelationOid(sequence, RowExclusiveLock)) return;
  if (!ConditionalLockDatabaseObject(RelationRelationId, sequence, kSourceLock, ExclusiveLock)) return;
  if (source_top(sequence) == k->last) {
    set_source(sequence, g.first - 1);
    const bool counted = k->runs[at].counted;
    forget_ids(k, g.first);  // another session's draw hands them out next
    const IdsBoundCalls* calls = bound_calls();
    if (counted && calls && OidIsValid(k->drawer)) {
      const IdsHolder holder = holder_of(k);
      calls->settle(&holder, k->last - g.first + 1, others_held_a_day);
    }
    k->last = g.first - 1;
    k->top = g.first - 1;
    g.given = true;
  }
  release_source(sequence);
}

// The session's record of another source whose ids go into the same column of the same table
// (a layer's feature ids in the column of its registration's row ids) that drew the id, or null.
Known* other_source_that_drew(const Known* k, Oid stored_in, int64 id) {
  HASH_SEQ_STATUS scan;
  hash_seq_init(&scan, known_sources);
  while (Known* other = static_cast<Known*>(hash_seq_search(&scan))) {
    if (other != k && (other->stored[0] == stored_in || other->stored[1] == stored_in) &&
        strcmp(other->column, k->column) == 0 && drawn_here(other, id)) {
      hash_seq_term(&scan);
      return other;
    }
  }
  return nullptr;
}

// Sets the source past `past` when it has not handed out `id` yet, so that no draw hands out again
// what is stored; the session learns how far the source handed out.
void step_source_past(int kind, int32 object, int64 id, int64 past) {
  const Oid sequence = source_of(kind, object, false);
  if (!OidIsValid(sequence)) return;
  hold_source(sequence);
  const int64 top = source_top(sequence);
  if (top < id) set_source(sequence, past);
  release_source(sequence);
  Known* k = known_of(kind, object, true);
  k->top = top < id ? past : top;
}

void hold_for_rows_waiting(void* argument) {
  const Oid sequence = *static_cast<Oid*>(argument);
  await(sequence);
  LockRelationOid(sequence, RowExclusiveLock);
}

// What the guard makes of a table that carries it: one of the object's tables (its rows judged as
// that table's), a table of another's (a check copied there, or left by an object that is gone:
// it stores none of the object's ids, and the guard lets everything pass), or a table of an
// inheritance hierarchy with one of the object's tables. The system keeps an object's ids in
// tables that neither inherit nor are inherited from, as the registration and the layer's
// creation refuse such tables: a table's unique index, the guard's reading of the rows that hold
// an id and the layer's reads, which take its children's rows as its own, all hold of one table.
// So a write into any table of such a hierarchy is refused, the owner's too, while it stands.
enum Verdict { kObjects = 1, kApart, kHierarchy };

// The qualified name of a relation ("?" for one gone).
const char* relation_named(Oid relation) {
  const char* schema = get_namespace_name(get_rel_namespace(relation));
  const char* name = get_rel_name(relation);
  return schema && name ? quote_qualified_identifier(schema, name) : "?";
}

// Whether the table's column comes from a parent (an inheriting child, a partition).
bool column_inherited(Oid table, const char* column) {
  const HeapTuple attribute = SearchSysCacheAttName(table, column);
  if (!HeapTupleIsValid(attribute)) return false;
  const bool inherited = reinterpret_cast<Form_pg_attribute>(GETSTRUCT(attribute))->attinhcount > 0;
  ReleaseSysCache(attribute);
  return inherited;
}

// Whether the table has children (relhassubclass, which stays set after the last one went until
// the table is vacuumed, is only a hint).
bool has_children(Oid table) {
  if (!has_subclass(table)) return false;
  List* children = find_inheritance_children(table, NoLock);
  const bool any = children != NIL;
  list_free(children);
  return any;
}

// The object's table that the table inherits from or is inherited by, or InvalidOid.
Oid related_object_table(Oid table, const Known* k) {
  const bool child = column_inherited(table, k->column);
  const bool parent = has_children(table);
  if (!child && !parent) return InvalidOid;
  for (const Oid stored : k->stored) {
    if (!OidIsValid(stored)) continue;
    List* below_stored = child ? find_all_inheritors(stored, NoLock, nullptr) : NIL;
    List* below_table = parent ? find_all_inheritors(table, NoLock, nullptr) : NIL;
    const bool related = list_member_oid(below_stored, table) || list_member_oid(below_table, stored);
    list_free(below_stored);
    list_free(below_table);
    if (related) return stored;
  }
  return InvalidOid;
}

// The guard's judgement of the table (see Verdict), made from the catalogue as it stands. The
// object's record of the session (its tables, owner and id column, read at a draw or here) is
// read again for a table that is not among its tables.
int judge(Known* k, int kind, int32 object, Oid table) {
  if (!OidIsValid(table)) return kApart;
  // A table the caller names by hand is read from the catalogue below: one that is not there is
  // refused as such, never met as a catalogue lookup's failure.
  if (!SearchSysCacheExists1(RELOID, ObjectIdGetDatum(table)))
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE), errmsg("relation with OID %u does not exist", table)));
  if (table != k->stored[0] && table != k->stored[1]) {
    Object o;
    if (!resolve(kind, object, &o)) return kApart;  // the object is gone
    k->owner = o.owner;
    k->stored[0] = o.stored[0];
    k->stored[1] = o.stored[1];
    strlcpy(k->column, o.column, sizeof k->column);
    if (table != k->stored[0] && table != k->stored[1])
      return OidIsValid(related_object_table(table, k)) ? kHierarchy : kApart;
  }
  return column_inherited(table, k->column) || has_children(table) ? kHierarchy : kObjects;
}

// The judgement of the table, kept while the (sub)transaction that made it holds the table for a
// write (no other session makes it a child meanwhile): a statement's rows are judged once, and a
// call by hand keeps nothing.
int judged(Known* k, int kind, int32 object, Oid table, SubTransactionId sub) {
  if (k->judged_table == table && k->judged_in == MyProc->lxid && k->judged_sub == sub) return k->verdict;
  const int verdict = judge(k, kind, object, table);
  const bool kept = CheckRelationOidLockedByMe(table, RowExclusiveLock, true);
  k->judged_table = kept ? table : InvalidOid;
  k->judged_in = MyProc->lxid;
  k->judged_sub = sub;
  k->verdict = verdict;
  return verdict;
}

[[noreturn]] void refuse_hierarchy(const Known* k, int kind, Oid table) {
  constexpr const char* kKept =
      "the system keeps them only in a table that neither inherits nor is inherited from, and writes nothing into "
      "such a hierarchy while it stands";
  const Oid object_table = table == k->stored[0] || table == k->stored[1] ? InvalidOid : related_object_table(table, k);
  if (OidIsValid(object_table))
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("table %s is in an inheritance hierarchy with table %s, whose %s the system hands out: %s",
                           relation_named(table), relation_named(object_table), kIdsNamed[kind], kKept)));
  ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                  errmsg("table %s, whose %s the system hands out, is in an inheritance hierarchy: %s",
                         relation_named(table), kIdsNamed[kind], kKept)));
  pg_unreachable();
}

// A rolled-back subtransaction takes with it what only its rows (and those of the
// subtransactions inside it, whose ids are higher) carried.
void carried_at_sub_end(SubXactEvent event, SubTransactionId sub, SubTransactionId, void*) {
  if (event != SUBXACT_EVENT_ABORT_SUB || !known_sources) return;
  HASH_SEQ_STATUS scan;
  hash_seq_init(&scan, known_sources);
  while (Known* k = static_cast<Known*>(hash_seq_search(&scan)))
    if (k->carried_in == MyProc->lxid && k->carried_sub >= sub) k->carried_in = InvalidLocalTransactionId;
}

// A row of this transaction, written in the (sub)transaction sub, carries one of the object's ids
// into one of its tables. The earliest (sub)transaction that did so is kept: the rows stand until
// it is rolled back.
void note_carried(Known* k, SubTransactionId sub) {
  if (k->carried_in == MyProc->lxid && k->carried_sub <= sub) return;
  static bool followed = false;
  if (!followed) {
    RegisterSubXactCallback(carried_at_sub_end, nullptr);
    followed = true;
  }
  k->carried_in = MyProc->lxid;
  k->carried_sub = sub;
}

// Whether a row of this transaction that still stands carries the object's ids.
bool carried_here(int kind, int32 object) {
  const Known* k = known_of(kind, object, false);
  return k && k->carried_in == MyProc->lxid;
}

// Rows that carry the source's ids hold it as its draws do until their transaction ends: what
// sets it anew (a restart, a deletion, which lock it against them) waits for them, and what did
// so before is learnt of as the lock is taken (the session's ids epoch moves, and the ids this
// session drew before are void), so that their commit checks them. Only rows of the object's own
// tables (the caller judged the table so) by who may write there hold it (a call of the guard by
// hand for another table holds nothing); once a subtransaction (one rolled back lets its locks
// go); a wait for a setting anew is bounded.
void hold_for_rows(Known* k, int kind, int32 object, Oid stored_in, SubTransactionId sub) {
  if (k->held_in == MyProc->lxid && k->held_sub == sub) return;
  const Oid caller = calling_role();
  if (!has_privs_of_role(caller, k->owner) &&
      pg_class_aclcheck(stored_in, caller, ACL_INSERT | ACL_UPDATE) != ACLCHECK_OK)
    return;
  Oid sequence = source_of(kind, object, false);
  if (OidIsValid(sequence) && !ConditionalLockRelationOid(sequence, RowExclusiveLock))
    run_bounded(hold_for_rows_waiting, &sequence);
  k->held_in = MyProc->lxid;
  k->held_sub = sub;
  if (OidIsValid(sequence) && OidIsValid(k->runs_filenode)) void_runs(k, filenode_of(sequence));
}

// Whether a committed row (or one of the caller's own transaction) of the table written holds the
// id: a row that an update keeps; in an adds table also a row of its business table, which a
// state's copy of the row keeps. A second row with the id is refused where it lives (the unique
// index of the id column, one row a state in an adds table); a row another transaction is writing
// is no row yet (it may be rolled back, and the unique index would only make the caller wait).
struct Holding {
  const Known* known;
  Oid table;
  int64 id;
  bool held;
};

void find_holding_row(void* argument) {
  Holding& h = *static_cast<Holding*>(argument);
  const Known* k = h.known;
  const Oid tables[2] = {h.table, h.table == k->stored[1] ? k->stored[0] : InvalidOid};
  h.held = false;
  for (const Oid table : tables) {
    if (!OidIsValid(table)) continue;
    await(table);
    Relation relation = table_open(table, AccessShareLock);
    const bool held = relation->rd_rel->relkind == RELKIND_RELATION &&
                      row_holds(relation, get_attnum(table, k->column), h.id);
    table_close(relation, AccessShareLock);
    if (held) {
      h.held = true;
      return;
    }
  }
}

bool held_by_a_row(const Known* k, Oid table, int64 id) {
  Holding h = {k, table, id, false};
  run_bounded(find_holding_row, &h);
  return h.held;
}

// Whether the caller's id may be stored: see gvbcli_ids_stored_ok.
bool stored_ok(int kind, int32 object, Oid stored_in, int64 id) {
  Known* k = known_of(kind, object, true);
  const SubTransactionId sub = GetCurrentSubTransactionId();
  switch (judged(k, kind, object, stored_in, sub)) {
    case kApart:
      return true;
    case kHierarchy:
      refuse_hierarchy(k, kind, stored_in);
    default:
      break;
  }
  note_carried(k, sub);
  hold_for_rows(k, kind, object, stored_in, sub);
  if (drawn_here(k, id)) {
    note_stored(k, id);
    return true;
  }
  const Oid caller = calling_role();
  if (has_privs_of_role(caller, k->owner)) {
    if (id <= k->top) return true;
    // The owner stores ids of his own: the source steps past them, so that no draw hands them
    // out again (draws read the tables once a setting of the source); past all that another
    // source of the same column handed out to this session, so that a writer's rows, which
    // carry the ids of several of its draws, step it once a draw, not once a row. An adds
    // table's rows of its own keep their ids above the source's range.
    const bool own_range = kind == 0 && stored_in == k->stored[1] && id >= kAddsRowIdBound;
    if (!own_range) {
      const Known* other = other_source_that_drew(k, stored_in, id);
      step_source_past(kind, object, id, other ? Max(id, other->top) : id);
    }
    return true;
  }
  // Only for who writes the table (what the answer tells of the table is his to know).
  if (pg_class_aclcheck(stored_in, caller, ACL_INSERT | ACL_UPDATE) != ACLCHECK_OK)
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("permission denied for table %u", stored_in)));
  // An id the other source of the column handed out to this session (his draw of a layer's
  // feature ids whose column keeps the registration's row ids too): this source steps past it.
  if (const Known* other = other_source_that_drew(k, stored_in, id)) {
    step_source_past(kind, object, id, other->top);
    return true;
  }
  Object o;
  // Drawn here before the source was set anew: void, whoever's row may hold the id since.
  if (voided_here(k, id) && resolve(kind, object, &o))
    refuse_void_ids(o.name, changed_by_this_session(0, source_now(kind, object)), psprintf("%d:%d", kind, object));
  if (held_by_a_row(k, stored_in, id)) return true;
  if (!resolve(kind, object, &o)) return true;
  ereport(ERROR, (errcode(ERRCODE_GENERATED_ALWAYS),
                  errmsg("%s are handed out by the system: %lld was not handed to this connection, and only the "
                         "owner of table %s stores ids of his own",
                         kIdsNamed[kind], static_cast<long long>(id), o.name)));
  return false;
}

// A row without an id: stored, but not into a table of an inheritance hierarchy with the object's.
bool stored_null_ok(int kind, int32 object, Oid stored_in) {
  Known* k = known_of(kind, object, true);
  if (judged(k, kind, object, stored_in, GetCurrentSubTransactionId()) == kHierarchy)
    refuse_hierarchy(k, kind, stored_in);
  return true;
}

struct Guarding {
  int kind;
  int32 object;
  bool wait;  // for a lock another session holds, within the session's bound (else it is left)
  bool guarded;
};

// The name of the guard of an object's ids on a table.
void guard_name(int kind, int32 object, char* name) { snprintf(name, NAMEDATALEN, "gvb_ids_%d_%d", kind, object); }

// Whether the table takes a guard of the column: a table (plain or partitioned) that has it.
bool guardable(Oid table, const char* column) {
  const char kind = get_rel_relkind(table);
  return (kind == RELKIND_RELATION || kind == RELKIND_PARTITIONED_TABLE) && get_attnum(table, column) != InvalidAttrNumber;
}

// Read from the catalogue without a lock of the table (any login's end check asks).
bool has_guard(Oid table, const char* name) { return OidIsValid(get_relation_constraint_oid(table, name, true)); }

// Whether every table of the object that takes the guard of its ids has it.
bool guarded(int kind, int32 object, const Object& o) {
  char name[NAMEDATALEN];
  guard_name(kind, object, name);
  for (int i = 0; i < o.stores; ++i)
    if (OidIsValid(o.stored[i]) && guardable(o.stored[i], o.column) && !has_guard(o.stored[i], name)) return false;
  return true;
}

// The table's lock in that mode: with `wait`, waited for within the session's bound (a refusal
// names the table, run_bounded), else only when no other session holds it (false then).
bool taken(Oid table, LOCKMODE mode, bool wait) {
  if (!wait) return ConditionalLockRelationOid(table, mode);
  await(table);
  LockRelationOid(table, mode);
  return true;
}

// A btree index whose one key is the column, plain (no expression, no predicate), ready.
bool plain_key_of(Relation index, AttrNumber column) {
  const Form_pg_index form = index->rd_index;
  return index->rd_rel->relam == BTREE_AM_OID && form->indnatts == 1 && form->indkey.values[0] == column &&
         form->indisvalid && form->indisready && form->indislive &&
         heap_attisnull(index->rd_indextuple, Anum_pg_index_indexprs, nullptr) &&
         heap_attisnull(index->rd_indextuple, Anum_pg_index_indpred, nullptr);
}

// Where the id is the row's identifier (a registration's row ids, a layer's feature ids, in the
// object's own table; an adds table keeps one row a state, a raster column's tables have their
// own unique keys), the index of the id column that is not unique (the plain one an older build
// made), which the unique one replaces: InvalidOid when the column has a unique one or none. The
// table is read only when no other session holds it against readers (*held otherwise, and
// InvalidOid) unless the caller waits: the upkeep never waits on a user's lock.
Oid index_to_make_unique(int kind, const Object& o, int store, bool wait, bool* held) {
  *held = false;
  if ((kind != 0 && kind != 1) || store != 0 || !OidIsValid(o.stored[0])) return InvalidOid;
  const AttrNumber column = get_attnum(o.stored[0], o.column);
  if (column == InvalidAttrNumber) return InvalidOid;
  if (!taken(o.stored[0], AccessShareLock, wait)) {
    *held = true;
    return InvalidOid;
  }
  Relation relation = table_open(o.stored[0], NoLock);
  List* indexes = RelationGetIndexList(relation);
  Oid plain = InvalidOid;
  bool unique = false;
  ListCell* cell;
  foreach (cell, indexes) {
    Relation index = index_open(lfirst_oid(cell), AccessShareLock);
    if (plain_key_of(index, column)) {
      if (index->rd_index->indisunique) unique = true;
      else if (!OidIsValid(plain)) plain = lfirst_oid(cell);
    }
    index_close(index, AccessShareLock);
  }
  list_free(indexes);
  table_close(relation, AccessShareLock);
  return unique ? InvalidOid : plain;
}

// The plain index of the table's id column replaced by a unique one of the same name, in a
// subtransaction: rows that already repeat an id keep the plain one, and the table is named in
// the log (a warning), not failed on.
void make_unique(Oid table, Oid plain, const char* column, int kind, int32 object) {
  const char* schema = get_namespace_name(get_rel_namespace(table));
  const char* relation = get_rel_name(table);
  const char* name = get_rel_name(plain);
  if (!schema || !relation || !name) return;
  char interim[NAMEDATALEN];
  snprintf(interim, sizeof interim, "gvb_ids_%d_%d_unique", kind, object);
  const char* texts[] = {
      psprintf("CREATE UNIQUE INDEX %s ON %s (%s)", quote_identifier(interim),
               quote_qualified_identifier(schema, relation), quote_identifier(column)),
      psprintf("DROP INDEX %s", quote_qualified_identifier(schema, name)),
      psprintf("ALTER INDEX %s RENAME TO %s", quote_qualified_identifier(schema, interim), quote_identifier(name))};
  const MemoryContext memory = CurrentMemoryContext;
  const ResourceOwner owner = CurrentResourceOwner;
  BeginInternalSubTransaction(nullptr);
  MemoryContextSwitchTo(memory);
  PG_TRY();
  {
    for (const char* text : texts) run_checked(text, nullptr, 0, InvalidOid, 0, nullptr, nullptr, nullptr, false);
    ReleaseCurrentSubTransaction();
    MemoryContextSwitchTo(memory);
    CurrentResourceOwner = owner;
  }
  PG_CATCH();
  {
    MemoryContextSwitchTo(memory);
    ErrorData* error = CopyErrorData();
    FlushErrorState();
    RollbackAndReleaseCurrentSubTransaction();
    MemoryContextSwitchTo(memory);
    CurrentResourceOwner = owner;
    if (error->sqlerrcode != ERRCODE_UNIQUE_VIOLATION) ReThrowError(error);
    ereport(WARNING, (errmsg("table %s holds one of its %s in more than one row: its id column keeps its index "
                             "that is not unique until the rows are mended",
                             quote_qualified_identifier(schema, relation), kIdsNamed[kind]),
                      errdetail("%s", error->message)));
  }
  PG_END_TRY();
}

// The checks of the table that call the guard routine for an object whose guard the table carries
// under its own name: copies of it under another name (an older build copied a business table's
// checks, the system's guards among them, onto its adds table unnamed). Their names.
List* guard_copies(Oid table) {
  const Oid integer_types[] = {INT4OID, INT4OID, OIDOID, INT4OID};
  const Oid routine = LookupFuncName(list_make2(makeString(pstrdup("gvbcli")), makeString(pstrdup("ids_stored_ok"))), 4,
                                     integer_types, true);
  if (!OidIsValid(routine)) return NIL;
  List* copies = NIL;
  Relation constraints = table_open(ConstraintRelationId, AccessShareLock);
  ScanKeyData key;
  ScanKeyInit(&key, Anum_pg_constraint_conrelid, BTEqualStrategyNumber, F_OIDEQ, ObjectIdGetDatum(table));
  SysScanDesc scan = systable_beginscan(constraints, ConstraintRelidTypidNameIndexId, true, nullptr, 1, &key);
  while (const HeapTuple row = systable_getnext(scan)) {
    const auto* form = reinterpret_cast<Form_pg_constraint>(GETSTRUCT(row));
    bool null = true;
    const Datum bin = heap_getattr(row, Anum_pg_constraint_conbin, RelationGetDescr(constraints), &null);
    if (form->contype != CONSTRAINT_CHECK || null) continue;
    const Node* expression = static_cast<Node*>(stringToNode(TextDatumGetCString(bin)));
    if (!IsA(expression, FuncExpr)) continue;
    const auto* call = reinterpret_cast<const FuncExpr*>(expression);
    if (call->funcid != routine || list_length(call->args) != 4) continue;
    const auto* kind = static_cast<const Const*>(linitial(call->args));
    const auto* object = static_cast<const Const*>(lsecond(call->args));
    if (!IsA(kind, Const) || !IsA(object, Const) || kind->constisnull || object->constisnull) continue;
    char name[NAMEDATALEN];
    guard_name(DatumGetInt32(kind->constvalue), DatumGetInt32(object->constvalue), name);
    if (strcmp(NameStr(form->conname), name) != 0 && has_guard(table, name))
      copies = lappend(copies, pstrdup(NameStr(form->conname)));
  }
  systable_endscan(scan);
  table_close(constraints, AccessShareLock);
  return copies;
}

// The table's copies of the system's guards go (see guard_copies): its own guards judge it.
void drop_guard_copies(Oid table, const char* schema, const char* relation) {
  List* copies = guard_copies(table);
  ListCell* cell;
  foreach (cell, copies) {
    char* text = psprintf("ALTER TABLE %s DROP CONSTRAINT %s", quote_qualified_identifier(schema, relation),
                          quote_identifier(static_cast<const char*>(lfirst(cell))));
    run_checked(text, nullptr, 0, InvalidOid, 0, nullptr, nullptr, nullptr, false);  // the module's own text
  }
  list_free_deep(copies);
}

struct Adding {
  const Object* object;
  int kind;
  int32 id;
  bool wait;
  bool all;
};

// Adds the missing guards of the object's id columns. The request that makes or changes the
// object waits for each table within its bound (a refusal ends it whole); the upkeep takes a
// table only when no other session holds it and leaves the rest for another time.
void add_guards(void* argument) {
  Adding& a = *static_cast<Adding*>(argument);
  char name[NAMEDATALEN];
  guard_name(a.kind, a.id, name);
  if (SPI_connect() != SPI_OK_CONNECT) ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("SPI_connect failed")));
  for (int i = 0; i < a.object->stores; ++i) {
    const Oid table = a.object->stored[i];
    if (!OidIsValid(table) || !guardable(table, a.object->column) || has_guard(table, name)) continue;
    if (!taken(table, AccessExclusiveLock, a.wait)) {
      a.all = false;
      continue;
    }
    const char* schema = get_namespace_name(get_rel_namespace(table));
    const char* relation = get_rel_name(table);
    if (!schema || !relation) continue;
    char* text = psprintf(
        "ALTER TABLE %s ADD CONSTRAINT %s CHECK (gvbcli.ids_stored_ok(%d, %d, tableoid, %s)) NOT VALID",
        quote_qualified_identifier(schema, relation), quote_identifier(name), a.kind, a.id,
        quote_identifier(a.object->column));
    run_checked(text, nullptr, 0, InvalidOid, 0, nullptr, nullptr, nullptr, false);  // the module's own text
    drop_guard_copies(table, schema, relation);
  }
  for (int i = 0; i < a.object->stores; ++i) {
    bool held = false;
    const Oid plain = index_to_make_unique(a.kind, *a.object, i, a.wait, &held);
    if (held) a.all = false;
    if (!OidIsValid(plain)) continue;
    if (!taken(a.object->stored[i], AccessExclusiveLock, a.wait)) {
      a.all = false;
      continue;
    }
    make_unique(a.object->stored[i], plain, a.object->column, a.kind, a.id);
  }
  SPI_finish();
}

void guard(void* argument) {
  Guarding& g = *static_cast<Guarding*>(argument);
  Object o;
  g.guarded = false;
  if (!resolve(g.kind, g.object, &o)) return;
  g.guarded = guarded(g.kind, g.object, o);
  // The owner adds them, or the administrator's own session as the owner; anybody else leaves
  // them (and takes no lock of the tables).
  const Oid caller = calling_role();
  const bool owner = has_privs_of_role(caller, o.owner) && has_privs_of_role(GetUserId(), o.owner);
  const bool administrator = !owner && caller == get_role_oid(kAdministrator, true) &&
                             !OidIsValid(switched_owner()) && GetUserId() == caller &&
                             !InSecurityRestrictedOperation();
  if (!owner && !administrator) return;
  bool indexed = true;
  for (int i = 0; i < o.stores; ++i) {
    bool held = false;
    indexed = indexed && !OidIsValid(index_to_make_unique(g.kind, o, i, false, &held)) && !held;
  }
  if (g.guarded && indexed) return;
  Adding adding = {&o, g.kind, g.object, g.wait, true};
  if (owner) {
    add_guards(&adding);
  } else {
    // The switch reads the session's cursors through SPI before it becomes the owner.
    if (SPI_connect() != SPI_OK_CONNECT)
      ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("SPI_connect failed")));
    as_owner(o.owner, o.stored[0], add_guards, &adding);
    SPI_finish();
  }
  g.guarded = adding.all;
}

int32 argument(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("arguments must not be null")));
  return PG_GETARG_INT32(n);
}

// The elements of a one-dimensional array argument of that element type (none for a null one).
int elements_of(FunctionCallInfo fcinfo, int n, Oid type, Datum** values, bool** nulls) {
  *values = nullptr;
  *nulls = nullptr;
  if (PG_ARGISNULL(n)) return 0;
  ArrayType* array = PG_GETARG_ARRAYTYPE_P(n);
  if (ARR_NDIM(array) > 1 || ARR_ELEMTYPE(array) != type)
    ereport(ERROR, (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR), errmsg("argument %d must be a list", n + 1)));
  int16 length = 0;
  bool by_value = false;
  char align = 0;
  get_typlenbyvalalign(type, &length, &by_value, &align);
  int count = 0;
  deconstruct_array(array, type, length, by_value, align, values, nulls, &count);
  return count;
}

// The check sent last before a commit whose rows carry drawn ids: each object's source read anew
// from the catalogue, compared with the one its ids came from. What sets a source anew waits for
// the transaction's rows, which hold it (hold_for_rows) until the commit; what committed before
// they took it is seen here (the catalogue's pending changes are read first).
// It runs at every such commit: no setting changes, nothing is planned or locked on the common
// path.
text* ids_unchanged(FunctionCallInfo fcinfo) {
  Datum *kinds, *objects, *expected;
  bool *kinds_null, *objects_null, *expected_null;
  const int count = elements_of(fcinfo, 0, INT4OID, &kinds, &kinds_null);
  if (elements_of(fcinfo, 1, INT4OID, &objects, &objects_null) != count ||
      elements_of(fcinfo, 2, INT8OID, &expected, &expected_null) != count)
    ereport(ERROR, (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR), errmsg("the three lists must be of one length")));
  AcceptInvalidationMessages();
  for (int i = 0; i < count; ++i) {
    if (kinds_null[i] || objects_null[i])
      ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("kinds and objects must not be null")));
    check_kind(DatumGetInt32(kinds[i]));
  }
  // The sources are followed before they are read, and the epoch taken between: a change learnt
  // of later moves it past the one answered. Their tables too, whose guards make the rows hold
  // the sources (hold_for_rows): a table without the guard answers an epoch no statement
  // reports, so that its rows' commits are checked every time.
  bool unguarded = false;
  // Objects whose tables all have the guard: each of their rows this transaction stored was
  // noted (note_carried).
  bool* noted = static_cast<bool*>(palloc0(sizeof(bool) * Max(count, 1)));
  for (int i = 0; i < count; ++i) {
    const int32 kind = DatumGetInt32(kinds[i]), object = DatumGetInt32(objects[i]);
    const int64 source = source_now(kind, object);
    if (source == 0) continue;
    follow_source(static_cast<Oid>(static_cast<uint64>(source) >> 32));
    Object o;
    if (!resolve(kind, object, &o)) continue;
    for (int t = 0; t < o.stores; ++t)
      if (OidIsValid(o.stored[t])) follow_source(o.stored[t]);
    noted[i] = guarded(kind, object, o);
    unguarded = unguarded || !noted[i];
  }
  const uint64 epoch = ids_epoch;
  StringInfoData answer, void_ids;
  initStringInfo(&answer);
  initStringInfo(&void_ids);
  const char* first_void = nullptr;
  bool gone = false;
  bool void_here = false, gone_here = false;  // the source named was changed by this session
  for (int i = 0; i < count; ++i) {
    const int32 kind = DatumGetInt32(kinds[i]), object = DatumGetInt32(objects[i]);
    const int64 now = source_now(kind, object);
    // Another sequence under the name since it was followed: the answered epoch is unsure.
    if (now != 0 && !follow_source(static_cast<Oid>(static_cast<uint64>(now) >> 32))) ++ids_epoch;
    if (i > 0) appendStringInfoChar(&answer, ',');
    if (now != 0) appendStringInfo(&answer, INT64_FORMAT, now);
    if (expected_null[i] || DatumGetInt64(expected[i]) == now) continue;
    // No row of this transaction carries its ids any more (a refused statement's rows went with
    // its savepoint): nothing the commit writes is void. The answer tells the source read.
    if (now != 0 && noted[i] && !carried_here(kind, object)) continue;
    appendStringInfo(&void_ids, "%s%d:%d", void_ids.len > 0 ? "," : "", kind, object);
    Object o;
    const int64 was = expected_null[i] ? 0 : DatumGetInt64(expected[i]);
    if (!resolve(kind, object, &o)) {
      if (!gone) gone_here = changed_by_this_session(was, now);
      gone = true;
    } else if (!first_void) {
      first_void = pstrdup(o.name);
      void_here = changed_by_this_session(was, now);
    }
  }
  if (first_void) refuse_void_ids(first_void, void_here, void_ids.data);
  if (gone)
    ereport(ERROR, (errcode(ERRCODE_T_R_SERIALIZATION_FAILURE),
                    errmsg("The layer or table whose ids these rows carry was deleted by %s after the ids were drawn; "
                           "they are void: the unit of work was rolled back and nothing of it was written.",
                           gone_here ? "this connection" : "another connection"),
                    errhint("%s", void_ids.data)));
  appendStringInfo(&answer, ";%s%s", epoch_text(epoch), unguarded ? "?" : "");
  return cstring_to_text(answer.data);
}

}  // namespace

bool keeps_ids_in(int kind, int32 object, Oid table, AttrNumber column, char* guard) {
  guard_name(kind, object, guard);
  Object o;
  if (kind < 0 || kind >= kKinds || !resolve(kind, object, &o)) return false;
  for (int i = 0; i < o.stores; ++i)
    if (OidIsValid(table) && o.stored[i] == table) return get_attnum(table, o.column) == column;
  return false;
}

}  // namespace gvbclisrv

extern "C" {

// draw_ids(kind, object, wanted): the first of a run of fresh ids of the object, as many as
// `wanted` (1 to 1024) rounded up to whole blocks of the kind (4 row ids, 16 feature ids, one
// raster or band id), for a caller who may insert into the object's table. Every id lies above
// what the object's tables hold (read here, every row counted) and at or above its minimum id;
// the source steps past stored rows however far they lie. The run is the session's to give back
// while nothing was drawn after it. Refused: null arguments (22004), another kind or count
// (22023), an object the catalogue does not hold (42704), a caller who may not insert (42501), a
// source used up (2200H), a source being set anew for longer than the bound (55006).
Datum gvbcli_draw_ids(PG_FUNCTION_ARGS) {
  gvbclisrv::check_routine_call("gvbcli.draw_ids");
  gvbclisrv::Draw d = {gvbclisrv::argument(fcinfo, 0), gvbclisrv::argument(fcinfo, 1), gvbclisrv::argument(fcinfo, 2), 0};
  gvbclisrv::check_kind(d.kind);
  if (d.wanted < 1 || d.wanted > gvbclisrv::kMostWanted)
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("%d ids wanted: a draw hands out 1 to %d", d.wanted, gvbclisrv::kMostWanted)));
  gvbclisrv::run_bounded(gvbclisrv::draw, &d);
  PG_RETURN_INT64(d.first);
}

// return_ids(kind, object, first): gives the ids from first on of this session's last draw of the
// object back to its source while nothing was drawn after it (and the source was not set anew);
// true when they went back. A busy source keeps them (false, no wait).
Datum gvbcli_return_ids(PG_FUNCTION_ARGS) {
  gvbclisrv::check_routine_call("gvbcli.return_ids");
  if (PG_ARGISNULL(0) || PG_ARGISNULL(1) || PG_ARGISNULL(2)) PG_RETURN_BOOL(false);
  gvbclisrv::Giving g = {PG_GETARG_INT32(0), PG_GETARG_INT32(1), PG_GETARG_INT64(2), false};
  gvbclisrv::check_kind(g.kind);
  gvbclisrv::run_bounded(gvbclisrv::give_back, &g);
  PG_RETURN_BOOL(g.given);
}

// ids_stored_ok(kind, object, table, id), the guard of a column whose ids the system hands out
// (a check of the table): true when the id was handed to this session by the system's routine
// (a run it drew and did not give back, under the source's setting now), when the caller is the
// table's owner (who may store ids of his own; the source steps past them), or when a committed
// row of the table written (or of its business table, for an adds table) holds it already (an
// update that keeps it, a state's copy of a row: a second row with it is refused where the rows
// live); else refused (428C9), whatever the id, so that one who may only insert stores no id that
// was not handed to him. A table of an inheritance hierarchy with the object's is written by
// nobody (0A000), a row without an id too; a guard on a table that stores none of the object's
// ids (the object gone, a copy on a table standing alone) lets everything pass. Null kind, object
// or table: null.
Datum gvbcli_ids_stored_ok(PG_FUNCTION_ARGS) {
  gvbclisrv::check_routine_call("gvbcli.ids_stored_ok", fcinfo);
  if (PG_ARGISNULL(0) || PG_ARGISNULL(1) || PG_ARGISNULL(2)) PG_RETURN_NULL();
  const int32 kind = PG_GETARG_INT32(0);
  gvbclisrv::check_kind(kind);
  if (PG_ARGISNULL(3)) PG_RETURN_BOOL(gvbclisrv::stored_null_ok(kind, PG_GETARG_INT32(1), PG_GETARG_OID(2)));
  PG_RETURN_BOOL(gvbclisrv::stored_ok(kind, PG_GETARG_INT32(1), PG_GETARG_OID(2), PG_GETARG_INT32(3)));
}

// guard_ids(kind, object[, wait]): adds the guard (ids_stored_ok) of every column that stores the
// object's ids where it is missing, for the table's owner or the administrator's own session
// (as the owner). A table another session holds is left for another time, or with wait true
// (the request that makes or changes the object) waited for within the session's bound and
// refused (55006, the table named) when the bound runs out. True when every such column is
// guarded; false when the catalogue holds no such object, when a guard is missing and the
// caller may not add it, or a table was busy.
Datum gvbcli_guard_ids(PG_FUNCTION_ARGS) {
  gvbclisrv::check_routine_call("gvbcli.guard_ids");
  const bool wait = PG_NARGS() > 2 && !PG_ARGISNULL(2) && PG_GETARG_BOOL(2);
  gvbclisrv::Guarding g = {gvbclisrv::argument(fcinfo, 0), gvbclisrv::argument(fcinfo, 1), wait, false};
  gvbclisrv::check_kind(g.kind);
  gvbclisrv::run_bounded(gvbclisrv::guard, &g);
  PG_RETURN_BOOL(g.guarded);
}


// ids_unchanged(kinds, objects, expected): for each object (a kind and its id), its source as it
// stands now (see source_now), in order, as a list ("" for one that has none), then ";" and the
// session's ids epoch under which they were read (see follow_ids_sources); refused (40001)
// when an expected source (not null) is not the one read while a row of the transaction carries
// the object's ids (or may: a table without the guard, an object gone), the objects whose ids are
// void named in the refusal's hint ("kind:object,..."). It reads what every login may read: every
// user may call it.
Datum gvbcli_ids_unchanged(PG_FUNCTION_ARGS) {
  PG_RETURN_TEXT_P(gvbclisrv::ids_unchanged(fcinfo));
}

}  // extern "C"
