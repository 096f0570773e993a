# Helpers shared by every directory of the build.

# kelvor_test(NAME [TRAPS] SOURCES... LIBS ...): a GoogleTest binary registered with CTest.
# TRAPS marks a binary whose tests trap on purpose (the kernel layer's trap handling must see
# the signal): in a sanitizer build the sanitizers leave those signals alone.
function(kelvor_test name)
  if(NOT KELVOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "TRAPS" "" "SOURCES;LIBS" ${ARGN})
  set(env "")
  if(KELVOR_SANITIZE AND T_TRAPS)
    set(env ENVIRONMENT "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0")
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KELVOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin" KELVOR_LIB_DIR="${CMAKE_BINARY_DIR}/lib")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${env})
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
