cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_common.cmake)
# Fails when the shared library's dynamic symbol table holds a global
# definition that is not a qv_* export. Only global bindings count: a local
# entry (some linkers leave a few in .dynsym) never binds another object's
# reference. The linker's own markers of the image's layout are let through.
#
# Arguments: LIB (the shared library), NM (nm; plain `nm` when not set).
if(NOT LIB)
  message(FATAL_ERROR "check_exports.cmake: LIB is not set")
endif()
if(NOT NM)
  set(NM nm)
endif()
qv_global_definitions(${NM} ${LIB} text other -D)
set(markers _init _fini _edata _end __bss_start)
set(bad "")
foreach(sym ${text})
  if(NOT sym MATCHES "^qv_" AND NOT sym IN_LIST markers)
    list(APPEND bad ${sym})
  endif()
endforeach()
foreach(entry ${other})
  string(REGEX REPLACE " \\([A-Za-z]\\)$" "" sym "${entry}")
  if(NOT sym IN_LIST markers)
    list(APPEND bad "${entry}")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "symbols other than qv_* are exported: ${bad}")
endif()
list(FILTER text INCLUDE REGEX "^qv_")
list(LENGTH text n_exports)
message("${n_exports} qv_* functions and no other global definition in the dynamic symbol table of ${LIB}")
