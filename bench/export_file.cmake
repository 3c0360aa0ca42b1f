# Export files: points written and read through streams bound to a file, against the standard-I/O
# XDR stream directly.
add_executable(bench_export_file ${CMAKE_CURRENT_LIST_DIR}/bench_export_file.cpp)
target_include_directories(bench_export_file PRIVATE ${CMAKE_SOURCE_DIR}/client)
target_link_libraries(bench_export_file PRIVATE gvb81 gvbtendr gvbsvrcatalog gvbsvrlayer gvbsystem gm81 PkgConfig::LIBPQ)
target_compile_definitions(bench_export_file PRIVATE GVB_SERVER_LIBRARY="$<TARGET_FILE:tendrdb281>")
add_dependencies(bench_export_file tendrdb281)
