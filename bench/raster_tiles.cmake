# The tiles of a raster through the stream's tile query against libpq alone in single-row mode.
add_executable(bench_raster_tiles ${CMAKE_CURRENT_LIST_DIR}/bench_raster_tiles.cpp)
target_link_libraries(bench_raster_tiles PRIVATE gvbsvrlayer gvbsystem PkgConfig::LIBPQ)
