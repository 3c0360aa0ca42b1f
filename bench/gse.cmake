# The spatial type and its index against the peer (PostGIS, a benchmark-only peer).
add_executable(bench_gse ${CMAKE_CURRENT_LIST_DIR}/bench_gse.cpp)
target_link_libraries(bench_gse PRIVATE gvbsystem gm81 PkgConfig::LIBPQ)
