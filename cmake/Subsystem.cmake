# The GoogleTest headers are precompiled once for the whole tree and every test program
# reuses them (zel_test_pch): with a sanitizer one precompiled header is about 100 MB,
# and one per program took gigabytes of disk and of ccache, evicting the objects that
# the next build would have found there.
if(ZEL_BUILD_TESTS)
  set(_pch_src ${CMAKE_BINARY_DIR}/zel_gtest_pch.cpp)
  file(CONFIGURE OUTPUT ${_pch_src} CONTENT "// Compiled only to make the shared precompiled header.\n")
  add_library(zel_gtest_pch OBJECT ${_pch_src})
  target_link_libraries(zel_gtest_pch PRIVATE GTest::gmock Threads::Threads)
  target_precompile_headers(zel_gtest_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endif()

# A test program's sources start from the shared precompiled GoogleTest headers. Every
# test program also carries the hang report (tests/support/hang_report.cpp): its stacks
# name functions when the program exports its symbols.
function(zel_test_pch target)
  target_precompile_headers(${target} REUSE_FROM zel_gtest_pch)
  target_link_libraries(${target} PRIVATE test_hang_report)
  if(NOT CMAKE_CROSSCOMPILING)
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  endif()
endfunction()

# In var, the ENVIRONMENT entry that has a test program with the given time-out (s)
# report where it hangs a little before ctest would kill it.
function(zel_hang_report_env var timeout)
  math(EXPR _margin "${timeout} / 20")
  if(_margin LESS 15)
    set(_margin 15)
  endif()
  math(EXPR _at "${timeout} - ${_margin}")
  set(${var} "ZEL_HANG_REPORT_S=${_at}" PARENT_SCOPE)
endfunction()

# One static library per subsystem directory. Sources are every *.cpp in the
# directory, and in the subdirectories SUBDIRS names, except *_test.cpp; the tests
# beside them become one test program per subsystem, registered with ctest as one
# test (see zel_gtest_program), or as one per test suite with SPLIT_TESTS (and one
# per test of the suites EACH_TEST names).
#
#   zel_subsystem(NAME base DEPS Threads::Threads)
#   zel_subsystem(NAME net DEPS base)
#   zel_subsystem(NAME upload SUBDIRS upnp DEPS ... SPLIT_TESTS)
function(zel_subsystem)
  cmake_parse_arguments(ARG "SPLIT_TESTS" "NAME" "DEPS;TEST_DEPS;EACH_TEST;SUBDIRS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_sub IN LISTS ARG_SUBDIRS)
    file(GLOB _in_sub CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_sub}/*.cpp)
    list(APPEND _all ${_in_sub})
  endforeach()
  set(_src "")
  set(_tests "")
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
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
    if(ARG_SPLIT_TESTS OR ARG_EACH_TEST)
      zel_gtest_program(${_tname} SPLIT EACH ${ARG_EACH_TEST})
    else()
      zel_gtest_program(${_tname})
    endif()
  endif()
endfunction()

# A unit-test program runs as one ctest: its cases take milliseconds, while a
# process of its own per case costs a sanitizer's start and leak check each
# (most of the run time). --output-on-failure names the failed cases; one case
# runs with --gtest_filter. The GoogleTest headers come precompiled (zel_test_pch).
#
# A program whose cases take long (live transfers, real timers) is better SPLIT: one
# ctest per test suite, <target>.<Suite>, so that ctest runs its suites side by side;
# the suites EACH names give one ctest per test, <target>.<Suite>.<Test>. The suites
# and tests are read from the TEST and TEST_F lines of the program's sources; whatever
# they miss (parameterised or typed tests, a name the pattern does not see) runs in
# <target>.others, which excludes everything run elsewhere, so no case is ever left out.
#
#   zel_gtest_program(target [SPLIT [EACH suite...]])
function(zel_gtest_program target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "SPLIT" "" "EACH")
  zel_test_pch(${target})
  zel_test_costs_at_end()  # cmake/TestCosts.cmake
  # A plain build's time-out, stretched like the tests' own deadlines (top CMakeLists.txt).
  math(EXPR _timeout "600 * ${ZEL_TEST_TIME_SCALE}")
  zel_hang_report_env(_hang ${_timeout})
  if(NOT ARG_SPLIT)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT ${_timeout} ENVIRONMENT ${_hang})
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  set(_suites "")
  set(_cases "")
  foreach(_src IN LISTS _sources)
    if(NOT IS_ABSOLUTE "${_src}")
      set(_src "${_dir}/${_src}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_src}")
    file(READ "${_src}" _text)
    string(REGEX MATCHALL "(^|\n)TEST(_F)?\\([ \t\n]*[A-Za-z0-9_]+[ \t\n]*,[ \t\n]*[A-Za-z0-9_]+"
           _found "${_text}")
    foreach(_m IN LISTS _found)
      string(REGEX REPLACE "^\n?TEST(_F)?\\([ \t\n]*([A-Za-z0-9_]+)[ \t\n]*,[ \t\n]*([A-Za-z0-9_]+)$"
             "\\2.\\3" _case "${_m}")
      string(REGEX REPLACE "\\..*" "" _suite "${_case}")
      list(APPEND _suites ${_suite})
      list(APPEND _cases ${_case})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _suites)
  set(_elsewhere "")
  foreach(_suite IN LISTS _suites)
    if(_suite IN_LIST ARG_EACH)
      foreach(_case IN LISTS _cases)
        if(_case MATCHES "^${_suite}\\.")
          add_test(NAME ${target}.${_case} COMMAND ${target} --gtest_filter=${_case})
          set_tests_properties(${target}.${_case} PROPERTIES TIMEOUT ${_timeout} ENVIRONMENT ${_hang})
          list(APPEND _elsewhere ${_case})
        endif()
      endforeach()
    else()
      add_test(NAME ${target}.${_suite} COMMAND ${target} --gtest_filter=${_suite}.*)
      set_tests_properties(${target}.${_suite} PROPERTIES TIMEOUT ${_timeout} ENVIRONMENT ${_hang})
      list(APPEND _elsewhere ${_suite}.*)
    endif()
  endforeach()
  list(JOIN _elsewhere ":" _elsewhere)
  add_test(NAME ${target}.others COMMAND ${target} --gtest_filter=-${_elsewhere})
  set_tests_properties(${target}.others PROPERTIES TIMEOUT ${_timeout} ENVIRONMENT ${_hang})
endfunction()
