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
