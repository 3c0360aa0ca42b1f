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

# Seconds a heavy test (one that makes whole instances with their clusters, listeners and
# builds of programs) may run before ctest ends it: the test command's default (300 s) is too
# short for them on a machine loaded far beyond its cores, where they take ten times as long as
# on a quiet one (the quick start's 70 to 90 s at load 35, 470 to 810 s in the whole suite at
# load 50 on 8 cores). A heavy test ended so leaves no process behind
# (tests/scripts/instance_folder.h).
set(GVB_HEAVY_TEST_TIMEOUT 2400)

# gvb_test_folder(LABEL <label> LIBS ... [WHOLE_MACHINE <gtest filter>] [TIMEOUT <seconds>]): one
# GoogleTest program per test_*.cpp of the calling folder, each registered with ctest under the
# label. The tests the filter names (e.g. "Suite.*:Other.Name") need the whole machine, hundreds
# of peers or many processes at once: ctest runs each of them alone (RUN_SERIAL), so that the
# parallel run cannot starve them. TIMEOUT gives every test of the folder a time-out of its own
# in place of the test command's default.
function(gvb_test_folder)
  cmake_parse_arguments(ARG "" "LABEL;WHOLE_MACHINE;TIMEOUT" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(target ${ARG_LABEL}_${name})
    add_executable(${target} ${src})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    gvb_discover_tests(${target} ${ARG_LABEL} "${ARG_WHOLE_MACHINE}" "${ARG_TIMEOUT}")
  endforeach()
endfunction()

# gvb_discover_tests(<target> <label> [<gtest filter> [<timeout>]]): the target's tests
# registered with ctest under the label; those the filter names, when one is given, run alone
# (RUN_SERIAL); with a timeout, each test has it as its own.
function(gvb_discover_tests target label)
  set(whole_machine "")
  if(ARGC GREATER 2)
    set(whole_machine "${ARGV2}")
  endif()
  set(discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${GVB_DISCOVERY_TIMEOUT})
  set(properties LABELS ${label})
  if(ARGC GREATER 3 AND ARGV3)
    list(APPEND properties TIMEOUT ${ARGV3})
  endif()
  if(whole_machine)
    gtest_discover_tests(${target} ${discovery} TEST_FILTER "-${whole_machine}" PROPERTIES ${properties})
    gtest_discover_tests(${target} ${discovery} TEST_FILTER "${whole_machine}" PROPERTIES ${properties} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${target} ${discovery} PROPERTIES ${properties})
  endif()
endfunction()
