# A whole-layer fetch through a server process (native socket and shared memory) against libpq
# alone in binary single-row mode.
add_executable(bench_server_fetch ${CMAKE_CURRENT_LIST_DIR}/bench_server_fetch.cpp)
target_link_libraries(bench_server_fetch PRIVATE gvbtendr gvbsvrcatalog gvbsvrlayer gvbsystem gm81 PkgConfig::LIBPQ)
target_compile_definitions(bench_server_fetch PRIVATE GVB_TENDR_PROGRAM="$<TARGET_FILE:tendr>")
add_dependencies(bench_server_fetch tendr)
