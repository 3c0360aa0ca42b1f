/* The client road end to end, built against the installed public header alone:
     road FEATURES DATABASE DIRECT_INSTANCE [SERVER LISTENER_INSTANCE]
   (user and password from GVBUSER and GVBPASSWORD). It connects directly first; on an instance
   without the layer ROAD_POINTS it then connects through the listener (or directly again when
   no listener is named), makes the layer (points with annotation), writes FEATURES features in
   buffered mode, queries them by envelope and by relation and checks every row against what it
   wrote, makes the table multiversioned, edits it in a child state (named by the version
   ROAD_EDIT) and reads both states, commits, and reads all again over a new direct connection
   and a new one through the listener. A later run finds the layer and checks what is there over
   the direct connection. Exit 0 when every check held. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gvb81.h>

#define TABLE "ROAD_POINTS"
#define VERSION_NAME "ROAD_EDIT"
#define COLUMNS_PER_ROW 1000
#define EDITED 500   /* features 1 .. EDITED get a new population in the child state */
#define DELETED 7    /* and every DELETED-th of them is deleted there */
#define EDITED_POP -1

static int feature_count;

static void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

/* The feature of id i (1 ..): a point on a grid of 1000 columns, its name, population and
   annotation text. Edited features of the child state are moved and have the population
   EDITED_POP. */
static GV_POINT point_of(int i) {
  GV_POINT p = {((i - 1) % COLUMNS_PER_ROW) * 0.01 + 0.005, ((i - 1) / COLUMNS_PER_ROW) * 0.01 + 0.005};
  return p;
}
static GV_POINT edited_point_of(int i) {
  GV_POINT p = point_of(i);
  p.y += 0.002;
  return p;
}
static void name_of(int i, char* name) { sprintf(name, "f%d", i); }
static void anno_text_of(int i, char* text) { sprintf(text, "label %d", i); }
static int edited(int i) { return i <= EDITED; }
static int deleted(int i) { return edited(i) && i % DELETED == 0; }

static int failures;
static void fail(const char* what, int status) {
  ++failures;
  fprintf(stderr, "road: %s: %d\n", what, status);
}
#define CHECK(call, what)            \
  do {                               \
    int rc_ = (call);                \
    if (rc_ != 0) {                  \
      fail(what, rc_);               \
      return rc_;                    \
    }                                \
  } while (0)

static GV_CONNECTION* connect_to(const char* server, const char* instance, const char* database) {
  GV_ERROR error;
  GV_CONNECTION* c = NULL;
  const char* user = getenv("GVBUSER");
  const char* password = getenv("GVBPASSWORD");
  /* A direct connection names its database in the instance string. */
  int rc = GV_connection_create(server, instance, server ? database : NULL, user, password, &error, &c);
  if (rc != 0) {
    fprintf(stderr, "road: connect to %s%s%s: %d %s %s\n", server ? server : "", server ? " " : "", instance, rc,
            error.error_text, error.dbms_text);
    ++failures;
    return NULL;
  }
  say("connected to %s%s%s\n", server ? server : "", server ? " " : "", instance);
  return c;
}

static GV_COORDREF* layer_reference(void) {
  GV_COORDREF* reference = NULL;
  if (GV_coordref_create(&reference) != 0 || GV_coordref_set_xy(reference, -100, -100, 1000) != 0 ||
      GV_coordref_set_by_description(reference, "LOCAL_CS[\"road\"]") != 0)
    return NULL;
  return reference;
}

/* The reference the layer keeps, as the server gives it back: shapes of the layer use it. */
static GV_COORDREF* stored_reference(GV_CONNECTION* c) {
  GV_LAYERINFO* layer = NULL;
  GV_COORDREF* reference = NULL;
  int rc = GV_layerinfo_create(NULL, &layer);
  if (rc == 0) rc = GV_layer_get_info(c, TABLE, "SHAPE", layer);
  if (rc == 0) rc = GV_coordref_create(&reference);
  if (rc == 0) rc = GV_layerinfo_get_coordref(layer, reference);
  GV_layerinfo_free(layer);
  if (rc != 0) {
    fail("the layer's reference", rc);
    GV_coordref_free(reference);
    return NULL;
  }
  return reference;
}

static GV_COLUMN_DEF column(const char* name, int32_t type, int32_t size) {
  GV_COLUMN_DEF d;
  memset(&d, 0, sizeof d);
  strncpy(d.name, name, sizeof d.name - 1);
  d.column_type = type;
  d.size = size;
  d.nullable = 1;
  d.rowid_type = 3;
  return d;
}

/* The table, its layer with annotation and its system-maintained row ids. */
static int make_layer(GV_CONNECTION* c) {
  GV_COLUMN_DEF columns[3];
  columns[0] = column("ID", GV_COLUMN_INTEGER, 0);
  columns[1] = column("NAME", GV_COLUMN_STRING, 32);
  columns[2] = column("POP", GV_COLUMN_INTEGER, 0);
  CHECK(GV_table_create(c, TABLE, 3, columns, NULL), "table create");
  GV_COORDREF* reference = layer_reference();
  GV_LAYERINFO* layer = NULL;
  CHECK(GV_layerinfo_create(reference, &layer), "layer description");
  GV_coordref_free(reference);
  GV_ENVELOPE extent = {0, 0, COLUMNS_PER_ROW * 0.01, (feature_count / COLUMNS_PER_ROW + 1) * 0.01};
  int rc = GV_layerinfo_set_spatial_column(layer, TABLE, "SHAPE");
  if (rc == 0) rc = GV_layerinfo_set_shape_types(layer, 0x1 | 0x2);
  if (rc == 0) rc = GV_layerinfo_set_grid_sizes(layer, 1, 0, 0);
  if (rc == 0) rc = GV_layerinfo_set_envelope(layer, &extent);
  if (rc == 0) rc = GV_layerinfo_set_anno(layer, 1);
  if (rc == 0) rc = GV_layerinfo_set_description(layer, "points of the road program");
  if (rc == 0) rc = GV_layer_create(c, layer, 0, 0);
  GV_layerinfo_free(layer);
  CHECK(rc, "layer create");
  GV_REGINFO* registration = NULL;
  CHECK(GV_reginfo_create(&registration), "registration description");
  rc = GV_registration_get_info(c, TABLE, registration);
  if (rc == 0) rc = GV_reginfo_set_rowid_column(registration, "GV_ROW_ID", 1);
  if (rc == 0) rc = GV_registration_alter(c, registration);
  GV_reginfo_free(registration);
  CHECK(rc, "system row ids");
  say("made layer %s.SHAPE with annotation, row ids kept by the system\n", TABLE);
  return 0;
}

static int layer_exists(GV_CONNECTION* c) {
  GV_LAYERINFO* layer = NULL;
  if (GV_layerinfo_create(NULL, &layer) != 0) return 0;
  const int rc = GV_layer_get_info(c, TABLE, "SHAPE", layer);
  GV_layerinfo_free(layer);
  return rc == 0;
}

/* Writes every feature through one buffered insert stream, its values bound once. */
static int write_features(GV_CONNECTION* c) {
  GV_STREAM* s = NULL;
  CHECK(GV_stream_create(c, &s), "stream create");
  const char* columns[] = {"ID", "NAME", "POP", "SHAPE"};
  int rc = GV_stream_insert_table(s, TABLE, 4, columns);
  if (rc == 0) rc = GV_stream_set_write_mode(s, GV_WRITE_BUFFERED);
  GV_COORDREF* reference = stored_reference(c);
  GV_SHAPE* shape = NULL;
  GV_ANNO* anno = NULL;
  if (rc == 0) rc = GV_shape_create(reference, &shape);
  if (rc == 0) rc = GV_anno_create(&anno);
  int32_t id = 0, pop = 0;
  char name[33];
  int16_t present = GV_INDICATOR_VALUE, id_ind = GV_INDICATOR_VALUE, name_ind = GV_INDICATOR_VALUE,
          pop_ind = GV_INDICATOR_VALUE;
  if (rc == 0) rc = GV_stream_bind_input_column(s, 1, &id, &id_ind);
  if (rc == 0) rc = GV_stream_bind_input_column(s, 2, name, &name_ind);
  if (rc == 0) rc = GV_stream_bind_input_column(s, 3, &pop, &pop_ind);
  if (rc == 0) rc = GV_stream_bind_input_column(s, 4, shape, &present);
  const int progress_step = feature_count >= 5 ? feature_count / 5 : 1;
  for (int i = 1; rc == 0 && i <= feature_count; ++i) {
    const GV_POINT p = point_of(i);
    char text[64];
    id = i;
    pop = 7 * i;
    name_of(i, name);
    anno_text_of(i, text);
    rc = GV_shape_generate_point(1, &p, NULL, NULL, shape);
    if (rc == 0) rc = GV_anno_set_text(anno, text);
    if (rc == 0) rc = GV_shape_set_anno(shape, anno);
    if (rc == 0) rc = GV_stream_execute(s);
    if (i % progress_step == 0 || i == feature_count) say("  written %d of %d features\n", i, feature_count);
  }
  if (rc == 0) rc = GV_stream_flush_buffered_writes(s);
  GV_anno_free(anno);
  GV_shape_free(shape);
  GV_coordref_free(reference);
  const int freed = GV_stream_free(s);
  CHECK(rc, "buffered insert");
  CHECK(freed, "stream free");
  return 0;
}

/* What one fetched row should be in a state where edits are visible (child) or not. */
static int row_matches(int32_t id, const char* name, int32_t pop, const GV_POINT* p, const char* text, int child) {
  char want_name[33], want_text[64];
  name_of(id, want_name);
  anno_text_of(id, want_text);
  const GV_POINT want = child && edited(id) ? edited_point_of(id) : point_of(id);
  const int32_t want_pop = child && edited(id) ? EDITED_POP : 7 * id;
  const double dx = p->x - want.x, dy = p->y - want.y;
  return strcmp(name, want_name) == 0 && pop == want_pop && dx * dx + dy * dy < 1e-12 && strcmp(text, want_text) == 0;
}

/* Runs a layer query (a spatial filter when one is given, a where clause when one is given, in
   a state when one is given) and checks each row: the count of rows, or a negative status. The
   rows a query should find are those with want(id) true. */
static int query_rows(GV_CONNECTION* c, const GV_SEARCH_FILTER* filter, const char* where, int32_t state, int child,
                      int (*want)(int, const void*), const void* arg) {
  GV_STREAM* s = NULL;
  CHECK(GV_stream_create(c, &s), "stream create");
  const char* columns[] = {"ID", "NAME", "POP", "SHAPE"};
  char table[] = TABLE;
  char* tables[] = {table};
  char where_text[256];
  snprintf(where_text, sizeof where_text, "%s", where ? where : "");
  GV_SQL_CONSTRUCT construct = {1, tables, where ? where_text : NULL};
  const char* step = "state";
  int rc = state >= 0 ? GV_stream_set_state(s, state, 0, 0) : 0;
  if (rc == 0) step = "query", rc = GV_stream_query(s, 4, columns, &construct);
  if (rc == 0 && filter) step = "filter", rc = GV_stream_set_spatial_constraints(s, 1, 0, 1, filter);
  if (rc == 0) step = "execute", rc = GV_stream_execute(s);
  GV_COORDREF* reference = stored_reference(c);
  GV_SHAPE* shape = NULL;
  GV_ANNO* anno = NULL;
  if (rc == 0) rc = GV_shape_create(reference, &shape);
  if (rc == 0) rc = GV_anno_create(&anno);
  int32_t last = feature_count;
  unsigned char* seen = calloc((size_t)last + 1, 1);
  int rows = 0, wrong = 0;
  if (rc == 0) step = "fetch";
  while (rc == 0 && (rc = GV_stream_fetch(s)) == 0) {
    int32_t id = 0, pop = 0;
    char name[33] = "", text[256] = "";
    GV_POINT p = {0, 0};
    rc = GV_stream_get_integer(s, 1, &id);
    if (rc == 0) rc = GV_stream_get_string(s, 2, name);
    if (rc == 0) rc = GV_stream_get_integer(s, 3, &pop);
    if (rc == 0) rc = GV_stream_get_shape(s, 4, shape);
    if (rc == 0) rc = GV_shape_get_all_points(shape, 0, NULL, NULL, &p, NULL, NULL);
    if (rc == 0) rc = GV_shape_get_anno(shape, anno);
    if (rc == 0) rc = GV_anno_get_text(anno, text);
    if (rc != 0) break;
    if (id < 1 || id > last || seen[id] || !want(id, arg) || !row_matches(id, name, pop, &p, text, child)) {
      if (wrong++ < 5) fprintf(stderr, "road: unexpected row %d %s %d (%g %g) '%s'\n", id, name, pop, p.x, p.y, text);
    } else {
      seen[id] = 1;
    }
    ++rows;
  }
  if (rc == -4) rc = 0;
  int missing = 0;
  for (int32_t id = 1; rc == 0 && id <= last; ++id)
    if (want(id, arg) && !seen[id] && missing++ < 5) fprintf(stderr, "road: row %d missing\n", id);
  free(seen);
  GV_anno_free(anno);
  GV_shape_free(shape);
  GV_coordref_free(reference);
  GV_stream_free(s);
  CHECK(rc, step);
  if (wrong || missing) {
    fail("rows differ from the written data (wrong, missing)", wrong * 100000 + missing);
    return -1;
  }
  return rows;
}

/* Which rows a query should find. */
static int inside_box(int id, const void* arg) {
  const GV_ENVELOPE* box = arg;
  const GV_POINT p = point_of(id);
  return p.x > box->minx && p.x < box->maxx && p.y > box->miny && p.y < box->maxy;
}
static int any_row(int id, const void* arg) {
  (void)id;
  (void)arg;
  return 1;
}
static int among_first(int id, const void* arg) { return id <= *(const int*)arg; }
static int among_first_kept(int id, const void* arg) { return id <= *(const int*)arg && !deleted(id); }

static GV_SEARCH_FILTER filter_of(GV_SHAPE* shape, int32_t method, char* relation) {
  GV_SEARCH_FILTER f;
  memset(&f, 0, sizeof f);
  strcpy(f.table, TABLE);
  strcpy(f.column, "SHAPE");
  f.filter_type = GV_SHAPE_FILTER;
  f.shape = shape;
  f.method = method;
  f.truth = 1;
  f.relation_text = relation;
  return f;
}

/* An envelope query and a relation query (interiors meet a polygon), each checked whole. */
static int spatial_queries(GV_CONNECTION* c) {
  const int rows = feature_count / COLUMNS_PER_ROW + 1;
  const GV_ENVELOPE box = {1.20, 0.00, 3.60, rows * 0.01 * 0.6};
  const GV_ENVELOPE area = {0.50, rows * 0.01 * 0.3, 2.50, rows * 0.01};
  GV_COORDREF* reference = stored_reference(c);
  GV_SHAPE *window = NULL, *polygon = NULL;
  int rc = GV_shape_create(reference, &window);
  if (rc == 0) rc = GV_shape_generate_rectangle(&box, window);
  if (rc == 0) rc = GV_shape_create(reference, &polygon);
  if (rc == 0) rc = GV_shape_generate_rectangle(&area, polygon);
  CHECK(rc, "filter shapes");
  GV_SEARCH_FILTER by_envelope = filter_of(window, SM_ENVP, NULL);
  char interiors_meet[] = "T********";
  GV_SEARCH_FILTER by_relation = filter_of(polygon, SM_CBM, interiors_meet);
  const int whole = query_rows(c, NULL, NULL, -1, 0, any_row, NULL);
  if (whole >= 0) say("whole layer: %d rows, each as written\n", whole);
  const int found = query_rows(c, &by_envelope, NULL, -1, 0, inside_box, &box);
  if (found >= 0) say("envelope query: %d rows, each as written\n", found);
  const int related = query_rows(c, &by_relation, NULL, -1, 0, inside_box, &area);
  if (related >= 0) say("relation query (interiors meet a polygon): %d rows, each as written\n", related);
  GV_shape_free(window);
  GV_shape_free(polygon);
  GV_coordref_free(reference);
  return whole != feature_count || found <= 0 || related <= 0 ? -1 : 0;
}

/* The table becomes multiversioned; a child state of the base state gets the edits, and a
   version names it. */
static int edit_in_child_state(GV_CONNECTION* c, int32_t* child) {
  GV_REGINFO* registration = NULL;
  CHECK(GV_reginfo_create(&registration), "registration description");
  int rc = GV_registration_get_info(c, TABLE, registration);
  if (rc == 0) rc = GV_reginfo_set_multiversion(registration, 1);
  if (rc == 0) rc = GV_registration_alter(c, registration);
  GV_reginfo_free(registration);
  CHECK(rc, "multiversioned table");
  GV_STATEINFO *wanted = NULL, *made = NULL;
  rc = GV_stateinfo_create(&wanted);
  if (rc == 0) rc = GV_stateinfo_create(&made);
  if (rc == 0) rc = GV_state_create(c, wanted, 0, made);
  if (rc == 0) rc = GV_stateinfo_get_id(made, child);
  GV_stateinfo_free(wanted);
  GV_stateinfo_free(made);
  CHECK(rc, "child state");
  GV_VERSIONINFO *version = NULL, *result = NULL;
  rc = GV_versioninfo_create(&version);
  if (rc == 0) rc = GV_versioninfo_create(&result);
  if (rc == 0) rc = GV_versioninfo_set_name(version, VERSION_NAME);
  if (rc == 0) rc = GV_versioninfo_set_state_id(version, *child);
  if (rc == 0) rc = GV_version_create(c, version, 0, result);
  GV_versioninfo_free(version);
  GV_versioninfo_free(result);
  CHECK(rc, "version of the child state");

  /* The edits, one transaction in the child state: each edited feature moved with its
     annotation and given a new population, then some of them deleted. */
  CHECK(GV_connection_start_transaction(c), "transaction");
  GV_STREAM* s = NULL;
  CHECK(GV_stream_create(c, &s), "stream create");
  const char* columns[] = {"POP", "SHAPE"};
  char where[64], deleted_rows[96];
  snprintf(deleted_rows, sizeof deleted_rows, "ID <= %d AND MOD(ID, %d) = 0", EDITED, DELETED);
  const int32_t edited_pop = EDITED_POP;
  GV_COORDREF* reference = stored_reference(c);
  GV_SHAPE* shape = NULL;
  GV_ANNO* anno = NULL;
  rc = GV_shape_create(reference, &shape);
  if (rc == 0) rc = GV_anno_create(&anno);
  if (rc == 0) rc = GV_stream_set_state(s, *child, 0, 0);
  for (int i = 1; rc == 0 && i <= EDITED; ++i) {
    const GV_POINT moved = edited_point_of(i);
    char text[64];
    anno_text_of(i, text);
    snprintf(where, sizeof where, "ID = %d", i);
    rc = GV_shape_generate_point(1, &moved, NULL, NULL, shape);
    if (rc == 0) rc = GV_anno_set_text(anno, text);
    if (rc == 0) rc = GV_shape_set_anno(shape, anno);
    if (rc == 0) rc = GV_stream_update_table(s, TABLE, 2, columns, where);
    if (rc == 0) rc = GV_stream_set_integer(s, 1, &edited_pop);
    if (rc == 0) rc = GV_stream_set_shape(s, 2, shape);
    if (rc == 0) rc = GV_stream_execute(s);
    if (rc == 0) rc = GV_stream_close(s, 0);
  }
  if (rc == 0) rc = GV_stream_delete_from_table(s, TABLE, deleted_rows);
  GV_anno_free(anno);
  GV_shape_free(shape);
  GV_coordref_free(reference);
  const int freed = GV_stream_free(s);
  CHECK(rc, "edits in the child state");
  CHECK(freed, "stream free");
  CHECK(GV_connection_commit_transaction(c), "commit");
  say("edited (moved) features 1 to %d in child state %d (version %s), deleted every %dth of them, committed\n", EDITED,
      *child, VERSION_NAME, DELETED);
  return 0;
}

/* Both states read: the base state as written, the child state with its edits. */
static int read_both_states(GV_CONNECTION* c, int32_t child) {
  const int first = 2 * EDITED;
  char where[32];
  snprintf(where, sizeof where, "ID <= %d", first);
  const int base_rows = query_rows(c, NULL, where, 0, 0, among_first, &first);
  const int child_rows = query_rows(c, NULL, where, child, 1, among_first_kept, &first);
  if (base_rows < 0 || child_rows < 0) return -1;
  say("base state: %d rows as written; child state %d: %d rows with its edits\n", base_rows, child, child_rows);
  return 0;
}

static int32_t version_state(GV_CONNECTION* c) {
  GV_VERSIONINFO* version = NULL;
  int32_t state = -1;
  if (GV_versioninfo_create(&version) != 0) return -1;
  if (GV_version_get_info(c, VERSION_NAME, version) != 0 || GV_versioninfo_get_state_id(version, &state) != 0)
    state = -1;
  GV_versioninfo_free(version);
  return state;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    fprintf(stderr, "usage: road FEATURES DATABASE DIRECT_INSTANCE [SERVER LISTENER_INSTANCE]\n");
    return 2;
  }
  feature_count = atoi(argv[1]);
  const char* database = argv[2];
  const char* direct = argv[3];
  const char* server = argc == 6 ? argv[4] : NULL;
  const char* listener = argc == 6 ? argv[5] : direct;
  if (feature_count < 2 * EDITED) {
    fprintf(stderr, "road: at least %d features\n", 2 * EDITED);
    return 2;
  }
  /* The direct road first: on an instance that has the layer, everything is checked there. */
  GV_CONNECTION* c = connect_to(NULL, direct, database);
  if (!c) return 1;
  if (layer_exists(c)) {
    say("layer %s.SHAPE is there: checking it\n", TABLE);
    const int32_t child = version_state(c);
    if (child <= 0) fail("version " VERSION_NAME, child);
    if (child > 0 && spatial_queries(c) == 0 && read_both_states(c, child) == 0) say("the instance checks out\n");
    GV_connection_free(c);
    return failures ? 1 : 0;
  }
  GV_connection_free(c);

  /* The layer takes its number from the instance the listener keeps. */
  c = connect_to(server, listener, database);
  if (!c) return 1;
  int32_t child = 0;
  const int done = make_layer(c) == 0 && write_features(c) == 0 && spatial_queries(c) == 0 &&
                   edit_in_child_state(c, &child) == 0 && read_both_states(c, child) == 0;
  GV_connection_free(c);
  if (!done) return 1;

  /* Both roads again on new connections. */
  for (int road = 0; road < 2 && !failures; ++road) {
    c = road == 0 ? connect_to(NULL, direct, database) : connect_to(server, listener, database);
    if (!c) return 1;
    say("reconnected\n");
    if (spatial_queries(c) == 0 && read_both_states(c, child) == 0 && road == 1) say("the road checks out\n");
    GV_connection_free(c);
  }
  return failures ? 1 : 0;
}
