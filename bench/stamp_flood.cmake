# Another user's windows beside a flood of notifications (or of wakes of the stamp page's
# watcher), against the peer's prepared query beside the same flood.
add_executable(bench_stamp_flood ${CMAKE_CURRENT_LIST_DIR}/bench_stamp_flood.cpp)
target_include_directories(bench_stamp_flood PRIVATE ${CMAKE_SOURCE_DIR}/client ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_stamp_flood PRIVATE gvb81 gvbtendr gvbsvrcatalog gvbsvrlayer gvbsystem gm81 PkgConfig::LIBPQ
                      Threads::Threads)
target_compile_definitions(bench_stamp_flood PRIVATE GVB_TENDR_PROGRAM="$<TARGET_FILE:tendr>"
                           GVB_HUBCTL_PROGRAM="$<TARGET_FILE:hubctl>" GVB_SERVER_LIBRARY="$<TARGET_FILE:tendrdb281>")
add_dependencies(bench_stamp_flood tendr hubctl tendrdb281)
