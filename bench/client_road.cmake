# The road through the client API (listener over loopback TCP, and direct): a whole-layer fetch
# against libpq alone, envelope windows against PostGIS (a benchmark-only peer).
add_executable(bench_client_road ${CMAKE_CURRENT_LIST_DIR}/bench_client_road.cpp)
target_include_directories(bench_client_road PRIVATE ${CMAKE_SOURCE_DIR}/client ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_client_road PRIVATE gvb81 gvbtendr gvbsvrcatalog gvbsvrlayer gvbsystem gm81 PkgConfig::LIBPQ)
target_compile_definitions(bench_client_road PRIVATE GVB_TENDR_PROGRAM="$<TARGET_FILE:tendr>"
                           GVB_HUBCTL_PROGRAM="$<TARGET_FILE:hubctl>" GVB_SERVER_LIBRARY="$<TARGET_FILE:tendrdb281>")
add_dependencies(bench_client_road tendr hubctl tendrdb281)
