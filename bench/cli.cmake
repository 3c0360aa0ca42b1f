# The CLI layer against libpq alone: a large rowset fetch and single-row inserts.
foreach(name bench_cli_fetch bench_cli_insert)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE gvbcli)
endforeach()
