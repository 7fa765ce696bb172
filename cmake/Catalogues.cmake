# The two programs' message catalogues give classes of the same names other command codes
# and bodies. Each program links exactly one of them: the shared codec (src/protocol) and
# the families both speak are common, the rest is seednode's (src/protocol/node) or
# fleetprobe's (src/fleetprobe/protocol). The symbols differ by namespace, but a program
# that linked both would still carry two meanings of one class name, so configuration
# refuses it.

# The sources of one program's test-side catalogue (tests/catalog/catalog.h): the registry
# and the shared families in tests/catalog/, the program's own families in
# tests/catalog/<dir>/.
#
#   zel_catalog_sources(_src node)
function(zel_catalog_sources out dir)
  file(GLOB _shared CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/catalog/*.cpp)
  file(GLOB _own CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/catalog/${dir}/*.cpp)
  if(NOT _own)
    message(FATAL_ERROR "zel_catalog_sources: no catalogue families in tests/catalog/${dir}")
  endif()
  set(${out} ${_shared} ${_own} PARENT_SCOPE)
endfunction()

# Every library `target` links, directly or through the libraries it links, as a list;
# for each one the variable _zel_via_<name> in the caller's scope holds the chain of links
# that brings it in ("prog -> a -> b"). A target's own link line is LINK_LIBRARIES, a
# library's dependencies below it INTERFACE_LINK_LIBRARIES, where a static library's
# private dependency stands as $<LINK_ONLY:...> (it is linked all the same). Other
# generator expressions are not evaluated; names that are not targets end the walk there.
function(zel_link_closure target out)
  set(_seen "")
  set(_todo "")
  get_target_property(_direct ${target} LINK_LIBRARIES)
  if(NOT _direct)
    set(_direct "")
  endif()
  foreach(_item IN LISTS _direct)
    list(APPEND _todo "${_item}")
    string(MAKE_C_IDENTIFIER "${_item}" _key)
    set(_via_${_key} "${target}")
  endforeach()
  while(_todo)
    list(POP_FRONT _todo _item)
    string(MAKE_C_IDENTIFIER "${_item}" _key)
    set(_from "${_via_${_key}}")
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" _name "${_item}")
    # Directory markers of links made from another directory, and unevaluated expressions.
    if(_name MATCHES "^::@" OR _name MATCHES "^\\$<" OR _name STREQUAL "")
      continue()
    endif()
    if(TARGET ${_name})
      get_target_property(_aliased ${_name} ALIASED_TARGET)
      if(_aliased)
        set(_name ${_aliased})
      endif()
    endif()
    if(_name IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_name})
    set(_chain "${_from} -> ${_name}")
    set(_zel_via_${_name} "${_chain}" PARENT_SCOPE)
    if(TARGET ${_name})
      get_target_property(_deps ${_name} INTERFACE_LINK_LIBRARIES)
      if(NOT _deps)
        set(_deps "")
      endif()
      foreach(_dep IN LISTS _deps)
        string(MAKE_C_IDENTIFIER "${_dep}" _dkey)
        if(NOT DEFINED _via_${_dkey})
          set(_via_${_dkey} "${_chain}")
        endif()
        list(APPEND _todo "${_dep}")
      endforeach()
    endif()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# Every target of the directory `dir` and the directories below it.
function(zel_all_targets dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    zel_all_targets(${_sub} _below)
    list(APPEND _targets ${_below})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# Fails the configuration when one program (an executable or shared library of the
# project) links more than one of the given catalogue libraries, naming the chains that
# bring them in. Call it once every target is defined (the top CMakeLists.txt defers it
# to the end of configuration).
#
#   zel_check_one_catalogue(protocol_node fleetprobe_protocol)
function(zel_check_one_catalogue)
  set(_catalogues ${ARGN})
  zel_all_targets(${CMAKE_SOURCE_DIR} _targets)
  set(_faults "")
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    if(NOT _type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    zel_link_closure(${_target} _linked)
    set(_found "")
    foreach(_cat IN LISTS _catalogues)
      if(_cat IN_LIST _linked)
        list(APPEND _found "${_zel_via_${_cat}}")
      endif()
    endforeach()
    list(LENGTH _found _n)
    if(_n GREATER 1)
      list(JOIN _found "\n    " _chains)
      string(APPEND _faults
        "${_target} links more than one message catalogue:\n    ${_chains}\n")
    endif()
  endforeach()
  if(_faults)
    message(FATAL_ERROR "A program links one message catalogue only (cmake/Catalogues.cmake):\n"
                        "${_faults}")
  endif()
endfunction()
