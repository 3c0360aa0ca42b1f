# Stream rows through the row buffer over a socket pair against raw sends of the same bytes.
if(TARGET gvbsystem)
  add_executable(bench_strmbuf ${CMAKE_CURRENT_LIST_DIR}/bench_strmbuf.cpp)
  target_link_libraries(bench_strmbuf PRIVATE gvbsystem Threads::Threads)
endif()
