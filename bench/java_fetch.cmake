# A whole point layer fetched through the Java binding (streamFetch and the shape natives in a JVM)
# against the same query through the client API in C, both over the listener's loopback TCP.
if(NOT TARGET jgvb81)
  return()
endif()
find_package(Java 17 REQUIRED COMPONENTS Development)
include(UseJava)
set(CMAKE_JAVA_COMPILE_FLAGS --release 17 -encoding UTF-8 ${GVB_JAVAC_WARNINGS})
add_jar(bench_java_fetch_classes SOURCES ${CMAKE_CURRENT_LIST_DIR}/BenchJavaFetch.java INCLUDE_JARS gvbjava
        OUTPUT_NAME gvb81-bench)
get_target_property(bench_gvbjava_jar gvbjava JAR_FILE)
get_target_property(bench_java_fetch_jar bench_java_fetch_classes JAR_FILE)
add_executable(bench_java_fetch ${CMAKE_CURRENT_LIST_DIR}/bench_java_fetch.cpp)
target_include_directories(bench_java_fetch PRIVATE ${CMAKE_SOURCE_DIR}/client ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_java_fetch PRIVATE gvb81 gvbtendr gvbsvrcatalog gvbsvrlayer gvbsystem gm81 PkgConfig::LIBPQ)
target_compile_definitions(bench_java_fetch PRIVATE GVB_TENDR_PROGRAM="$<TARGET_FILE:tendr>"
                           GVB_HUBCTL_PROGRAM="$<TARGET_FILE:hubctl>" GVB_SERVER_LIBRARY="$<TARGET_FILE:tendrdb281>"
                           GVB_JAVA_PROGRAM="${Java_JAVA_EXECUTABLE}" GVB_JAVA_LIBRARY_DIR="$<TARGET_FILE_DIR:jgvb81>"
                           GVB_JAVA_CLASSPATH="${bench_gvbjava_jar}:${bench_java_fetch_jar}")
add_dependencies(bench_java_fetch tendr hubctl tendrdb281 jgvb81 gvbjava bench_java_fetch_classes)
