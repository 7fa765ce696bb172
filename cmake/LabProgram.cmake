# The end-to-end lab tests (tests/lab/e2e_*.py) start the program named by ZEL_SEEDNODE
# in their environment, the seednode of this build unless ZEL_LAB_SEEDNODE names another:
# a wrapper that runs a cross-built seednode under qemu-user, say. Such a tree is only
# configured, never built; scripts/test-bigendian.sh runs its lab tests this way
# (ctest -L lab-program: the tests that start seednode).
set(ZEL_LAB_SEEDNODE "" CACHE FILEPATH
    "Program the lab tests start as seednode instead of the one built here")

# Deferred to the end of tests/CMakeLists.txt, so that it sees every test registered there.
function(zel_lab_use_program)
  if(NOT ZEL_LAB_SEEDNODE)
    return()
  endif()
  get_property(_tests DIRECTORY PROPERTY TESTS)
  foreach(_test IN LISTS _tests)
    get_test_property(${_test} ENVIRONMENT _env)
    if(_env AND _env MATCHES "(^|;)ZEL_SEEDNODE=")
      list(TRANSFORM _env REPLACE "^ZEL_SEEDNODE=.*" "ZEL_SEEDNODE=${ZEL_LAB_SEEDNODE}")
      set_tests_properties(${_test} PROPERTIES ENVIRONMENT "${_env}")
      set_property(TEST ${_test} APPEND PROPERTY LABELS lab-program)
    endif()
  endforeach()
endfunction()
