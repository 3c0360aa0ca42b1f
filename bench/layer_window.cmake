# Window queries through a layer stream's spatial filter against the peer (PostGIS, a
# benchmark-only peer) on the same data.
add_executable(bench_layer_window ${CMAKE_CURRENT_LIST_DIR}/bench_layer_window.cpp)
target_link_libraries(bench_layer_window PRIVATE gvbsvrlayer gvbsystem gm81 PkgConfig::LIBPQ)
