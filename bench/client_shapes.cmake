# The client's shape calls: 100,000 relation tests and 10,000 unions against GEOS called directly
# on the same shapes.
if(TARGET gvbclientgeom)
  add_executable(bench_client_shapes ${CMAKE_CURRENT_LIST_DIR}/bench_client_shapes.cpp)
  target_link_libraries(bench_client_shapes PRIVATE gvbclientgeom)
endif()
