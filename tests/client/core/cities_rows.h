/* Filters on GVB.CITIES and the rows a query through one answers: shared by the test programs
   built against the installed header. */
#ifndef GVB_TEST_CITIES_ROWS_H
#define GVB_TEST_CITIES_ROWS_H

#include <stddef.h>
#include <string.h>

#include <gvb81.h>

/* A filter on GVB.CITIES's shapes that rows must pass, filled field by field by name; the caller
   gives its shape or feature. */
static void cities_filter_by_name(GV_SEARCH_FILTER* f, int32_t type, int32_t method) {
  memset(f, 0, sizeof *f);
  strcpy(f->table, "GVB.CITIES");
  strcpy(f->column, "SHAPE");
  f->filter_type = type;
  f->method = method;
  f->truth = 1;
}

/* The rows a query through the filter (none: no filter) answers, or the failing status. */
static long cities_rows(GV_CONNECTION* c, GV_SEARCH_FILTER* filter) {
  GV_STREAM* s = NULL;
  char table[] = "GVB.CITIES";
  char* tables[] = {table};
  GV_SQL_CONSTRUCT construct = {1, tables, NULL};
  const char* columns[] = {"GV_ROW_ID"};
  long count = 0;
  int rc = GV_stream_create(c, &s);
  if (rc == 0) rc = GV_stream_query(s, 1, columns, &construct);
  if (rc == 0 && filter) rc = GV_stream_set_spatial_constraints(s, 1, 0, 1, filter);
  if (rc == 0) rc = GV_stream_execute(s);
  while (rc == 0 && (rc = GV_stream_fetch(s)) == 0) ++count;
  if (s) GV_stream_free(s);
  return rc == -4 ? count : rc;
}

#endif
