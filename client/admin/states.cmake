# States, versions, row and object locks, log files and instance administration.
list(APPEND gvb81_admin_sources
     ${CMAKE_CURRENT_LIST_DIR}/adm_states_common.cpp
     ${CMAKE_CURRENT_LIST_DIR}/adm_states.cpp
     ${CMAKE_CURRENT_LIST_DIR}/adm_versions.cpp
     ${CMAKE_CURRENT_LIST_DIR}/adm_locks.cpp
     ${CMAKE_CURRENT_LIST_DIR}/adm_logfiles.cpp
     ${CMAKE_CURRENT_LIST_DIR}/adm_instance.cpp)
list(APPEND gvb81_admin_links ${CMAKE_DL_LIBS})
