# Many clients at once through the listener (small inserts and 1-degree windows on one layer),
# against as many libpq connections on PostGIS (a benchmark-only peer).
add_executable(bench_many_clients ${CMAKE_CURRENT_LIST_DIR}/bench_many_clients.cpp)
target_include_directories(bench_many_clients PRIVATE ${CMAKE_SOURCE_DIR}/client ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_many_clients PRIVATE gvb81 gvbtendr gvbsvrcatalog gvbsvrlayer gvbsystem gm81 PkgConfig::LIBPQ
                      Threads::Threads)
target_compile_definitions(bench_many_clients PRIVATE GVB_TENDR_PROGRAM="$<TARGET_FILE:tendr>"
                           GVB_HUBCTL_PROGRAM="$<TARGET_FILE:hubctl>" GVB_SERVER_LIBRARY="$<TARGET_FILE:tendrdb281>")
add_dependencies(bench_many_clients tendr hubctl tendrdb281)
