cmake_policy(SET CMP0057 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_common.cmake)
# Reads the static archive's symbol table with nm and fails unless
# - its global definitions are exactly the functions that the shared library
#   (or the DLL) of the same build exports: none of another kind, GNU-unique
#   ones included, since the archive's sections are plain and such a symbol
#   would clash with a host's own copy. The shared library's exports are set
#   by its own link, so an export that the archive step's reading of the
#   header missed shows here;
# - no symbol the archive defines is also left as an undefined reference,
#   which the host's link would then bind elsewhere (operator new to the
#   host's, say) or not at all;
# - every C++ runtime function it references is on the reviewed list
#   RUNTIME. The library's local operator new and delete stay private only
#   while no block of memory crosses between the library and the C++ runtime
#   library: a runtime function that allocates with the program's global new
#   a block the library then frees (or the other way round) breaks a host
#   with its own allocator.
#
# Arguments: NM, ARCHIVE, LIBRARY (the shared library or DLL), LIBRARY_TOOL
# (nm for a shared library, objdump for a DLL), RUNTIME (the reviewed list),
# SANITIZED (ON for a sanitizer build).
foreach(arg NM ARCHIVE LIBRARY LIBRARY_TOOL RUNTIME)
  if(NOT ${arg})
    message(FATAL_ERROR "check_static_symbols.cmake: ${arg} is not set")
  endif()
endforeach()

qv_library_exports(${LIBRARY_TOOL} ${LIBRARY} exported)
list(LENGTH exported n_exported)
qv_global_definitions(${NM} ${ARCHIVE} defined other)
list(LENGTH defined n_defined)
set(missing ${exported})
list(REMOVE_ITEM missing ${defined})
set(extra ${defined})
list(REMOVE_ITEM extra ${exported})
if(other OR missing OR extra OR NOT n_defined EQUAL n_exported)
  message(FATAL_ERROR "global definitions differ from the ${n_exported} functions that ${LIBRARY} exports: "
                      "${n_defined} defined as text; missing: ${missing}; extra: ${extra}; of another kind: ${other}")
endif()

# Undefined references against every name the archive defines, local or not.
qv_run("listing the symbols of ${ARCHIVE}" ${NM} ${ARCHIVE})
string(REPLACE "\n" ";" lines "${last_output}")
set(undefined "")
set(names "")
foreach(line ${lines})
  if(line MATCHES "^ +[Uw] (.+)$")
    list(APPEND undefined ${CMAKE_MATCH_1})
  elseif(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES undefined)
set(unbound "")
foreach(u ${undefined})
  if(u IN_LIST names)
    list(APPEND unbound ${u})
  endif()
endforeach()
if(unbound)
  message(FATAL_ERROR "names defined in the archive are also left undefined: ${unbound}")
endif()

# C++ runtime references (every mangled name, and the ABI's __cxa_ and
# __gxx_ functions; the C library's are not C++): each must be on the list.
file(STRINGS ${RUNTIME} reviewed REGEX "^[^#]")
set(sanitizer_only ${reviewed})
list(FILTER reviewed EXCLUDE REGEX "^sanitizer: ")
list(FILTER sanitizer_only INCLUDE REGEX "^sanitizer: ")
list(TRANSFORM sanitizer_only REPLACE "^sanitizer: " "")
if(SANITIZED)
  list(APPEND reviewed ${sanitizer_only})
endif()
set(unreviewed "")
set(n_runtime 0)
foreach(u ${undefined})
  if(u MATCHES "^(_Z|__cxa_|__gxx_)")
    math(EXPR n_runtime "${n_runtime} + 1")
    if(NOT u IN_LIST reviewed)
      list(APPEND unreviewed ${u})
    endif()
  endif()
endforeach()
if(unreviewed)
  list(JOIN unreviewed "\n  " unreviewed)
  message(FATAL_ERROR "the archive references C++ runtime symbols that are not on the reviewed list "
    "${RUNTIME}:\n  ${unreviewed}\nBefore adding one there, check that no block of memory passes "
    "across the runtime boundary through it: allocated inside the C++ runtime library with the "
    "program's operator new and freed by the library's own delete, or the other way round "
    "(std::ostringstream::str() is one that does). A host with its own allocator would crash.")
endif()
list(LENGTH undefined n_undefined)
message("${n_defined} global definitions, the exports of ${LIBRARY} exactly; ${n_undefined} undefined "
        "references, none to a name the archive defines, ${n_runtime} of them C++ runtime ones, all reviewed")
