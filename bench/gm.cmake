# Relation tests: a prepared filter polygon against 100,000 features through GmsSrchComp, against
# GEOS's prepared predicate called directly on the same geometries.
if(TARGET gm81)
  add_executable(bench_gm_relate ${CMAKE_CURRENT_LIST_DIR}/bench_gm_relate.cpp)
  target_link_libraries(bench_gm_relate PRIVATE gm81)
endif()
