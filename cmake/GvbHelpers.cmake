# gvb_include_root(<var>): the include root of the calling folder, the first folder of its path
# under the source tree (base, server, platform, client, tools), so that includes name their
# folder: "system/strm_buf.h", "svrsys/db_core.h", "cli/sqlcli.h".
function(gvb_include_root var)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" top ${rel})
  set(${var} ${CMAKE_SOURCE_DIR}/${top} PARENT_SCOPE)
endfunction()

# gvb_static_library(<target> [LIBS ...]): a position-independent static library from
# every .c/.cpp file of the calling folder; its include root is its public include directory.
function(gvb_static_library target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    set(scope PUBLIC)
  else()  # headers only, so far
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  gvb_include_root(root)
  target_include_directories(${target} ${scope} ${root})
  if(ARG_LIBS)
    target_link_libraries(${target} ${scope} ${ARG_LIBS})
  endif()
endfunction()

# Seconds ctest gives a test program to list its tests before it runs them (every call of
# gtest_discover_tests passes it): CMake's 5 s fail the whole run when other work starves the
# machine, so this is a safety net only.
set(GVB_DISCOVERY_TIMEOUT 300)

# gvb_test_folder(LABEL <label> LIBS ... [WHOLE_MACHINE <gtest filter>]): one GoogleTest
# program per test_*.cpp of the calling folder, each registered with ctest under the label. The
# tests the filter names (e.g. "Suite.*:Other.Name") need the whole machine, hundreds of peers or
# many processes at once: ctest runs each of them alone (RUN_SERIAL), so that the parallel run
# cannot starve them.
function(gvb_test_folder)
  cmake_parse_arguments(ARG "" "LABEL;WHOLE_MACHINE" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(target ${ARG_LABEL}_${name})
    add_executable(${target} ${src})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    gvb_discover_tests(${target} ${ARG_LABEL} "${ARG_WHOLE_MACHINE}")
  endforeach()
endfunction()

# gvb_discover_tests(<target> <label> [<gtest filter>]): the target's tests registered with ctest
# under the label; those the filter names, when one is given, run alone (RUN_SERIAL).
function(gvb_discover_tests target label)
  set(whole_machine "${ARGV2}")
  set(discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${GVB_DISCOVERY_TIMEOUT})
  if(whole_machine)
    gtest_discover_tests(${target} ${discovery} TEST_FILTER "-${whole_machine}" PROPERTIES LABELS ${label})
    gtest_discover_tests(${target} ${discovery} TEST_FILTER "${whole_machine}" PROPERTIES LABELS ${label} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${target} ${discovery} PROPERTIES LABELS ${label})
  endif()
endfunction()
