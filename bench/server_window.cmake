# Small windows through a server process against the peer (PostGIS, a benchmark-only peer) on
# the same data, the server library's own windows beside.
add_executable(bench_server_window ${CMAKE_CURRENT_LIST_DIR}/bench_server_window.cpp)
target_link_libraries(bench_server_window PRIVATE gvbtendr gvbsvrcatalog gvbsvrlayer gvbsystem gm81 PkgConfig::LIBPQ)
target_compile_definitions(bench_server_window PRIVATE GVB_TENDR_PROGRAM="$<TARGET_FILE:tendr>")
add_dependencies(bench_server_window tendr)
