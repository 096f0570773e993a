# Helpers shared by every directory of the build.

# kelvor_test(NAME SOURCES... LIBS ...): a GoogleTest binary registered with CTest.
function(kelvor_test name)
  if(NOT KELVOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KELVOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin" KELVOR_LIB_DIR="${CMAKE_BINARY_DIR}/lib")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# kelvor_program(NAME SOURCES... [LIBS ...]): a transaction program, build/lib/NAME.so, with the
# program frame linked in and _ORXCSTRT as its only export.
function(kelvor_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${P_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  target_link_libraries(${name} PRIVATE kelvor_frame ${P_LIBS})
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/frame/program.map -Wl,--no-undefined)
endfunction()
