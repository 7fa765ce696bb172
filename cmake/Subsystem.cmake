# One static library per subsystem directory. Sources are every *.cpp in the
# directory except *_test.cpp (unless a header of its name stands beside it);
# the tests beside them become one test program per subsystem, registered
# with ctest as one test (see zel_gtest_program).
#
#   zel_subsystem(NAME base DEPS Threads::Threads)
#   zel_subsystem(NAME net DEPS base)
function(zel_subsystem)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_src "")
  set(_tests "")
  foreach(f IN LISTS _all)
    # A *_test.cpp with a header of its own name beside it is a source (a class
    # whose name ends in "test"), not a unit test.
    string(REGEX REPLACE "\\.cpp$" ".h" _header "${f}")
    if(f MATCHES "_test\\.cpp$" AND NOT EXISTS "${_header}")
      list(APPEND _tests ${f})
    else()
      list(APPEND _src ${f})
    endif()
  endforeach()
  if(ZEL_STATIC_DEPS_ONLY)
    # Cross builds have no outside libraries: tests that use one stay out, and test
    # dependencies that are not targets of this build are dropped.
    set(_kept "")
    foreach(f IN LISTS _tests)
      file(STRINGS ${f} _outside REGEX "#include <(openssl|curl|json-c|zlib)")
      if(NOT _outside)
        list(APPEND _kept ${f})
      endif()
    endforeach()
    set(_tests ${_kept})
    set(_deps "")
    foreach(d IN LISTS ARG_TEST_DEPS)
      if(TARGET ${d})
        list(APPEND _deps ${d})
      endif()
    endforeach()
    set(ARG_TEST_DEPS ${_deps})
  endif()
  string(REPLACE "/" "_" ARG_NAME "${ARG_NAME}")
  if(_src)
    add_library(${ARG_NAME} STATIC ${_src})
    target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} ${ZEL_ATOMIC_LIB})
  else()
    # Headers only so far.
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS} ${ZEL_ATOMIC_LIB})
  endif()
  if(ZEL_BUILD_TESTS AND _tests)
    set(_tname "${ARG_NAME}_tests")
    add_executable(${_tname} ${_tests})
    target_link_libraries(${_tname} PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    zel_gtest_program(${_tname})
  endif()
endfunction()

# A unit-test program runs as one ctest: its cases take milliseconds, while a
# process of its own per case costs a sanitizer's start and leak check each
# (most of the run time). --output-on-failure names the failed cases; one case
# runs with --gtest_filter. The GoogleTest headers are precompiled once per
# program instead of parsed in every test file.
function(zel_gtest_program target)
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  add_test(NAME ${target} COMMAND ${target})
  # A plain build's time-out, stretched like the tests' own deadlines (top CMakeLists.txt).
  math(EXPR _timeout "600 * ${ZEL_TEST_TIME_SCALE}")
  set_tests_properties(${target} PROPERTIES TIMEOUT ${_timeout})
endfunction()
