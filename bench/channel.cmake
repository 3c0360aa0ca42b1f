# Typed values and compressed shapes over a loopback TCP channel against raw sends of the same bytes.
if(TARGET gvbsystem)
  add_executable(bench_channel ${CMAKE_CURRENT_LIST_DIR}/bench_channel.cpp)
  target_link_libraries(bench_channel PRIVATE gvbsystem Threads::Threads)
endif()
