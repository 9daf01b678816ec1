cmake_policy(SET CMP0057 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_common.cmake)
# Reads the static archive's symbol table with nm. Fails unless its global
# definitions are exactly the functions that the public header declares with
# QV_API (none of another kind, GNU-unique ones included: the archive's
# sections are plain, so such a symbol would clash with a host's own copy),
# and no symbol the archive defines is also left as an undefined reference,
# which the host's link would then bind elsewhere (operator new to the host's,
# say) or not at all.
#
# Arguments: NM, ARCHIVE, HEADER.
execute_process(COMMAND ${NM} -g --defined-only ${ARCHIVE} OUTPUT_VARIABLE globals RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -g --defined-only failed on ${ARCHIVE}")
endif()
execute_process(COMMAND ${NM} ${ARCHIVE} OUTPUT_VARIABLE all RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${ARCHIVE}")
endif()

qv_header_exports(${HEADER} declared)
list(LENGTH declared n_declared)

# Global definitions: "address type name"; every one must be a text (T) symbol
# named in the header.
string(REPLACE "\n" ";" lines "${globals}")
set(defined "")
set(other "")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
    if(CMAKE_MATCH_1 STREQUAL "T")
      list(APPEND defined ${CMAKE_MATCH_2})
    else()
      list(APPEND other "${CMAKE_MATCH_2} (${CMAKE_MATCH_1})")
    endif()
  endif()
endforeach()
list(SORT defined)
list(LENGTH defined n_defined)
set(missing ${declared})
list(REMOVE_ITEM missing ${defined})
set(extra ${defined})
list(REMOVE_ITEM extra ${declared})
if(other OR missing OR extra OR NOT n_defined EQUAL n_declared)
  message(FATAL_ERROR "global definitions differ from the header's ${n_declared} functions: "
                      "${n_defined} defined as text; missing: ${missing}; extra: ${extra}; of another kind: ${other}")
endif()

# Undefined references against every name the archive defines, local or not.
string(REPLACE "\n" ";" lines "${all}")
set(undefined "")
set(names "")
set(n_local 0)
foreach(line ${lines})
  if(line MATCHES "^ +[Uw] (.+)$")
    list(APPEND undefined ${CMAKE_MATCH_1})
  elseif(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    list(APPEND names ${CMAKE_MATCH_1})
    math(EXPR n_local "${n_local} + 1")
  endif()
endforeach()
set(unbound "")
foreach(u ${undefined})
  if(u IN_LIST names)
    list(APPEND unbound ${u})
  endif()
endforeach()
if(unbound)
  list(REMOVE_DUPLICATES unbound)
  message(FATAL_ERROR "names defined in the archive are also left undefined: ${unbound}")
endif()
list(REMOVE_DUPLICATES undefined)
list(LENGTH undefined n_undefined)
message("${n_defined} global definitions, the header's functions exactly; "
        "${n_undefined} undefined references, none to a name the archive defines")
