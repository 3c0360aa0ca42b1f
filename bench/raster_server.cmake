# A raster's tiles through a server process, and a raster loaded through a stream insert, against
# libpq alone (binary single-row mode, binary COPY).
foreach(name bench_raster_server_tiles bench_raster_load)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE gvbtendr gvbsvrcatalog gvbsvrlayer gvbsystem gm81 PkgConfig::LIBPQ)
  target_compile_definitions(${name} PRIVATE GVB_TENDR_PROGRAM="$<TARGET_FILE:tendr>")
  add_dependencies(${name} tendr)
endforeach()
