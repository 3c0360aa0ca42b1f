/* A caller of the installed header that fills spatial filter records in their field order (the
   table, the column, the filter type, the one slot for the shape or the feature id, the id's
   table, the method, the truth) and by name, and counts the rows of GVB.CITIES that each
   answers. Prints "layout ok" when the fields follow each other with shape and id in one slot,
   then per filter "<what> <rows in field order> <rows by name>". Argument: the instance string. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <gvb81.h>

#include "client/core/cities_rows.h"

static int layout_ok(void) {
  return offsetof(GV_SEARCH_FILTER, table) == 0 &&
         offsetof(GV_SEARCH_FILTER, column) == 226 &&
         offsetof(GV_SEARCH_FILTER, filter_type) == 260 &&
         offsetof(GV_SEARCH_FILTER, shape) == offsetof(GV_SEARCH_FILTER, fid) &&
         offsetof(GV_SEARCH_FILTER, shape) >= 264 &&
         offsetof(GV_SEARCH_FILTER, id_table) == offsetof(GV_SEARCH_FILTER, shape) + sizeof(GV_SHAPE*) &&
         offsetof(GV_SEARCH_FILTER, method) > offsetof(GV_SEARCH_FILTER, id_table) &&
         offsetof(GV_SEARCH_FILTER, truth) == offsetof(GV_SEARCH_FILTER, method) + 4 &&
         offsetof(GV_SEARCH_FILTER, relation_text) > offsetof(GV_SEARCH_FILTER, truth) &&
         offsetof(GV_SEARCH_FILTER, compiled_relation) > offsetof(GV_SEARCH_FILTER, relation_text);
}

int main(int argc, char** argv) {
  GV_ERROR error;
  GV_CONNECTION* c = NULL;
  GV_COORDREF* reference = NULL;
  GV_SHAPE* windows[2] = {NULL, NULL};
  const GV_ENVELOPE boxes[2] = {{10.031, 50.021, 10.089, 50.069}, {10.1, 50.1, 10.3, 50.2}};
  const int methods[2] = {SM_ENVP, SM_AI};
  const int32_t feature = 35;
  int i, m;
  if (argc < 2) return 2;
  if (GV_connection_create(NULL, argv[1], NULL, NULL, NULL, &error, &c) != 0) {
    fprintf(stderr, "connect: %d %s\n", error.error_code, error.error_text);
    return 1;
  }
  if (layout_ok()) printf("layout ok\n");
  GV_coordref_create(&reference);
  GV_coordref_set_xy(reference, -180, -90, 1e6);
  GV_coordref_set_by_id(reference, 4326);
  for (i = 0; i < 2; ++i) {
    GV_shape_create(reference, &windows[i]);
    GV_shape_generate_rectangle(&boxes[i], windows[i]);
    for (m = 0; m < 2; ++m) {
      GV_SEARCH_FILTER in_order = {"GVB.CITIES", "SHAPE", GV_SHAPE_FILTER, {windows[i]}, "", methods[m], 1};
      GV_SEARCH_FILTER by_name;
      cities_filter_by_name(&by_name, GV_SHAPE_FILTER, methods[m]);
      by_name.shape = windows[i];
      printf("window %d method %d %ld %ld\n", i, methods[m], cities_rows(c, &in_order), cities_rows(c, &by_name));
    }
  }
  {
    /* The id goes into the one slot, where the shape of a shape filter goes. */
    GV_SEARCH_FILTER in_order = {"GVB.CITIES", "SHAPE", GV_ID_FILTER, {NULL}, "GVB.CITIES", SM_ENVP, 1};
    GV_SEARCH_FILTER by_name;
    memcpy((char*)&in_order + offsetof(GV_SEARCH_FILTER, shape), &feature, sizeof feature);
    cities_filter_by_name(&by_name, GV_ID_FILTER, SM_ENVP);
    strcpy(by_name.id_table, "GVB.CITIES");
    by_name.fid = feature;
    printf("feature %d %ld %ld\n", feature, cities_rows(c, &in_order), cities_rows(c, &by_name));
  }
  for (i = 0; i < 2; ++i) GV_shape_free(windows[i]);
  GV_coordref_free(reference);
  GV_connection_free(c);
  return 0;
}
