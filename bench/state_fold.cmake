# The state tree's fold: rows folded a second by the administrator's compression of a user's
# table, against the same fold as plain SQL statements in one transaction.
add_executable(bench_state_fold ${CMAKE_CURRENT_LIST_DIR}/bench_state_fold.cpp)
target_include_directories(bench_state_fold PRIVATE ${CMAKE_SOURCE_DIR}/client)
target_link_libraries(bench_state_fold PRIVATE gvb81 gvbtendr gvbsvrcatalog gvbsvrlayer gvbsystem gm81 PkgConfig::LIBPQ)
target_compile_definitions(bench_state_fold PRIVATE GVB_SERVER_LIBRARY="$<TARGET_FILE:tendrdb281>")
add_dependencies(bench_state_fold tendrdb281)
