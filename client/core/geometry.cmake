# The client's geometry: shapes, coordinate references, annotation, CAD data, point and shape
# tables (static, position independent; linked into the client library).
find_package(Threads REQUIRED)
add_library(gvbclientgeom STATIC
  ${CMAKE_CURRENT_LIST_DIR}/crf_coordref.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ann_anno.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cad_cad.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shp_shape.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shp_derive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tlock_table_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ptab_ptable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stab_stable.cpp)
set_target_properties(gvbclientgeom PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(gvbclientgeom PUBLIC ${CMAKE_SOURCE_DIR}/client ${CMAKE_SOURCE_DIR}/client/include)
target_link_libraries(gvbclientgeom PUBLIC gvbsystem gm81 crs81 Threads::Threads)
