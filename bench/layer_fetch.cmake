# A whole-layer fetch through the stream's query road against libpq alone in single-row mode.
add_executable(bench_layer_fetch ${CMAKE_CURRENT_LIST_DIR}/bench_layer_fetch.cpp)
target_link_libraries(bench_layer_fetch PRIVATE gvbsvrlayer gvbsystem gm81 PkgConfig::LIBPQ)
