# Export files: the file format, file-info handles and streams bound to files.
list(APPEND gvb81_admin_sources
     ${CMAKE_SOURCE_DIR}/client/admin/adm_export_file.cpp
     ${CMAKE_SOURCE_DIR}/client/admin/adm_export.cpp)
