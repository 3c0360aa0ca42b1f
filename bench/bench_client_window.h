// A window of the client benchmarks through the client API: one square over the points layer
// GVB.PTS of bench_layer_load.h, its shape and row id bound, run on a query stream.
#ifndef GVB_BENCH_CLIENT_WINDOW_H
#define GVB_BENCH_CLIENT_WINDOW_H

#include <cstdint>
#include <cstring>

// The system header first: the client header then takes its records from it.
#include "system/gvs_filter.h"
#include "include/gvb81.h"

namespace benchclient {

// The window [x, x + side] x [y, y + side] executed on query (box: the caller's shape for the
// square, shape and id: the bound outputs): 0 with the rows ready to fetch, or the failed status.
inline int open_point_window(GV_STREAM* query, GV_SHAPE* box, GV_SHAPE* shape, double x, double y, double side,
                             int32_t* id, int16_t* shape_ind, int16_t* id_ind) {
  GV_ENVELOPE e{x, y, x + side, y + side};
  if (const int rc = GV_shape_generate_rectangle(&e, box)) return rc;
  GV_SEARCH_FILTER f{};
  std::strcpy(f.table, "GVB.PTS");
  std::strcpy(f.column, "SHAPE");
  f.filter_type = GV_SHAPE_FILTER;
  f.shape = box;
  f.method = SM_ENVP;
  f.truth = 1;
  const char* columns[] = {"SHAPE", "GV_ROW_ID"};
  char table[] = "GVB.PTS";
  char* tables[] = {table};
  GV_SQL_CONSTRUCT construct{1, tables, nullptr};
  int rc = GV_stream_query(query, 2, columns, &construct);
  if (rc == 0) rc = GV_stream_set_spatial_constraints(query, 2, 0, 1, &f);
  if (rc == 0) rc = GV_stream_bind_output_column(query, 1, shape, shape_ind);
  if (rc == 0) rc = GV_stream_bind_output_column(query, 2, id, id_ind);
  if (rc == 0) rc = GV_stream_execute(query);
  return rc;
}

}  // namespace benchclient

#endif
