# The definition calls: metadata, spatial references and locators (the adm_ files of that
# family); spatial-reference records use the geometry library's reference calls.
list(APPEND gvb81_admin_sources ${CMAKE_SOURCE_DIR}/client/admin/adm_meta.cpp
     ${CMAKE_SOURCE_DIR}/client/admin/adm_spatialref.cpp ${CMAKE_SOURCE_DIR}/client/admin/adm_locator.cpp)
list(APPEND gvb81_admin_links gm81)
