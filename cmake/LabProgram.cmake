# The end-to-end lab tests (tests/lab/e2e_*.py) start the program named by ZEL_SEEDNODE
# in their environment, the seednode of this build unless ZEL_LAB_SEEDNODE names another:
# a wrapper that runs a cross-built seednode under qemu-user, say. Such a tree is only
# configured, never built; scripts/test-bigendian.sh runs its lab tests this way
# (ctest -L lab-program: the tests that start seednode).
set(ZEL_LAB_SEEDNODE "" CACHE FILEPATH
    "Program the lab tests start as seednode instead of the one built here")

# A tree only configured has no host tools of its own: the lab tests that put a file into
# the cache take this cache_put instead when it is set (scripts/test-bigendian.sh builds
# the tree's own cache_put otherwise).
set(ZEL_LAB_CACHE_PUT "" CACHE FILEPATH
    "cache_put program for the lab tests of a tree that is only configured")

# How many times slower that program runs than this build's own (qemu-user: several): the
# lab tests' deadlines are stretched by it on top of this build's factor.
set(ZEL_LAB_PROGRAM_TIME_SCALE 4 CACHE STRING
    "How many times slower ZEL_LAB_SEEDNODE runs than a native seednode")

# Deferred to the end of tests/CMakeLists.txt, so that it sees every test registered there.
function(zel_lab_use_program)
  if(NOT ZEL_LAB_SEEDNODE)
    return()
  endif()
  get_property(_tests DIRECTORY PROPERTY TESTS)
  foreach(_test IN LISTS _tests)
    get_test_property(${_test} ENVIRONMENT _env)
    # fleetprobe's groups start fleetprobe, an x86 program of this build only.
    if(_env MATCHES "(^|;)ZEL_FLEETPROBE=")
      continue()
    endif()
    if(_env AND _env MATCHES "(^|;)ZEL_SEEDNODE=")
      list(TRANSFORM _env REPLACE "^ZEL_SEEDNODE=.*" "ZEL_SEEDNODE=${ZEL_LAB_SEEDNODE}")
      math(EXPR _scale "${ZEL_TEST_TIME_SCALE} * ${ZEL_LAB_PROGRAM_TIME_SCALE}")
      list(TRANSFORM _env REPLACE "^ZEL_BUILD_TIME_SCALE=.*" "ZEL_BUILD_TIME_SCALE=${_scale}")
      if(ZEL_LAB_CACHE_PUT)
        list(TRANSFORM _env REPLACE "^ZEL_CACHE_PUT=.*" "ZEL_CACHE_PUT=${ZEL_LAB_CACHE_PUT}")
      endif()
      set_tests_properties(${_test} PROPERTIES ENVIRONMENT "${_env}")
      set_property(TEST ${_test} APPEND PROPERTY LABELS lab-program)
      get_test_property(${_test} TIMEOUT _timeout)
      if(_timeout)
        math(EXPR _timeout "${_timeout} * ${ZEL_LAB_PROGRAM_TIME_SCALE}")
        set_tests_properties(${_test} PROPERTIES TIMEOUT ${_timeout})
      endif()
    endif()
  endforeach()
endfunction()
