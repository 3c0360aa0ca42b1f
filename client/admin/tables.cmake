# Tables, layers and layer descriptions, registrations, qualified names and constraints, column
# and type names.
list(APPEND gvb81_admin_sources
     ${CMAKE_SOURCE_DIR}/client/admin/adm_tables_shared.cpp
     ${CMAKE_SOURCE_DIR}/client/admin/adm_tables.cpp
     ${CMAKE_SOURCE_DIR}/client/admin/adm_layerinfo.cpp
     ${CMAKE_SOURCE_DIR}/client/admin/adm_layer.cpp
     ${CMAKE_SOURCE_DIR}/client/admin/adm_reginfo.cpp
     ${CMAKE_SOURCE_DIR}/client/admin/adm_registration.cpp
     ${CMAKE_SOURCE_DIR}/client/admin/adm_names.cpp
     ${CMAKE_SOURCE_DIR}/client/admin/adm_coltypes.cpp)
# Readable listings, column utilities and attribute statistics; the table calls over locators,
# multiversion states, blobs and versions.
list(APPEND gvb81_admin_sources ${CMAKE_SOURCE_DIR}/client/admin/adm_listings.cpp
     ${CMAKE_SOURCE_DIR}/client/admin/adm_tables_extra.cpp)
