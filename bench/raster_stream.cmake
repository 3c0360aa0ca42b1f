# A raster's deflated tiles through the client API's stream calls (libtile81 over libgvb81)
# against the raster benchmarks' wire reader with zlib's inflate, on the same server process.
add_executable(bench_raster_stream ${CMAKE_CURRENT_LIST_DIR}/bench_raster_stream.cpp)
target_include_directories(bench_raster_stream PRIVATE ${CMAKE_SOURCE_DIR}/client)
target_link_libraries(bench_raster_stream PRIVATE tile81 gvb81 gvbtendr gvbsvrcatalog gvbsvrlayer gvbsystem gm81
                      PkgConfig::LIBPQ)
target_compile_definitions(bench_raster_stream PRIVATE GVB_TENDR_PROGRAM="$<TARGET_FILE:tendr>")
add_dependencies(bench_raster_stream tendr)
