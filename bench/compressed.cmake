# Compressed features: encoding and decoding a million points of mixed shapes against copying
# the same point arrays with memcpy.
if(TARGET gvbsystem)
  add_executable(bench_compressed ${CMAKE_CURRENT_LIST_DIR}/bench_compressed.cpp)
  target_link_libraries(bench_compressed PRIVATE gvbsystem)
endif()
