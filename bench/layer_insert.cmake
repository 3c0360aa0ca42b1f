# Rows written through the stream's insert road against prepared single-row INSERTs through libpq
# alone (and binary COPY).
add_executable(bench_layer_insert ${CMAKE_CURRENT_LIST_DIR}/bench_layer_insert.cpp)
target_link_libraries(bench_layer_insert PRIVATE gvbsvrlayer gvbsystem gm81 gvbcli_rewrite PkgConfig::LIBPQ)
