# Requests and answers, large blocks and streamed integers over coordinated memory (kind 2) and
# shared memory (kind 3) against the native socket transport over loopback TCP, in one run.
if(TARGET gvbsystem)
  add_executable(bench_local_channels ${CMAKE_CURRENT_LIST_DIR}/bench_local_channels.cpp)
  target_link_libraries(bench_local_channels PRIVATE gvbsystem Threads::Threads)
endif()
