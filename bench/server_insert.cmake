# Buffered stream inserts through a server process (native socket) against binary COPY into the
# peer's table and prepared single-row INSERTs through libpq.
add_executable(bench_server_insert ${CMAKE_CURRENT_LIST_DIR}/bench_server_insert.cpp)
target_link_libraries(bench_server_insert PRIVATE gvbtendr gvbsvrcatalog gvbsvrlayer gvbsystem gm81 PkgConfig::LIBPQ)
target_compile_definitions(bench_server_insert PRIVATE GVB_TENDR_PROGRAM="$<TARGET_FILE:tendr>")
add_dependencies(bench_server_insert tendr)
