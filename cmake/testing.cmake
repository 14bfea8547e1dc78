# GoogleTest, cross-built from the sources of Debian's googletest package, and
# the helpers that turn one test source into one test program under Wine.

set(GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

include(GoogleTest)

# Every test is bounded in time; a test that shows a window that nobody
# answers fails instead of hanging.
set(MORVATIL_TEST_TIMEOUT 120)

# morvatil_test(<name> SOURCES <files...> [LIBS <targets...>] [LOCK <resource>]
#               [TIMEOUT <seconds>] [PROPERTIES <ctest property> <value>...])
# Builds a console test program <name>.exe from the given sources with
# GoogleTest's main and the UI responder, and registers each of its test
# cases with ctest (discovered at test time, through Wine). PROPERTIES are
# set on every test case (for example FIXTURES_REQUIRED or ENVIRONMENT).
function(morvatil_test name)
  cmake_parse_arguments(T "" "LOCK;TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${MORVATIL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} testsupport gmock gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${MORVATIL_TEST_TIMEOUT})
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  list(APPEND props ${T_PROPERTIES})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
    PROPERTIES ${props})
endfunction()
