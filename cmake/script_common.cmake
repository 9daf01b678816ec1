# Helpers shared by the cmake -P scripts of the build and of the tests.

# Runs a command and fails the script, naming `what` with the command's
# status and output, unless it succeeds. Its standard output is left in
# last_output, its standard error in last_error, in the caller's scope.
function(qv_run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
  set(last_error "${err}" PARENT_SCOPE)
endfunction()

# The names of the functions that the public header declares with QV_API,
# sorted, into `out`; fails the script when there are none.
function(qv_header_exports header out)
  file(STRINGS ${header} decls REGEX "^QV_API ")
  set(names "")
  foreach(d ${decls})
    if(d MATCHES "([A-Za-z_][A-Za-z0-9_]*)\\(")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "no QV_API declarations found in ${header}")
  endif()
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The global definitions of `file`, read with `nm -g --defined-only`: the
# names of the text (T) ones, sorted, into `text`, and every other one, as
# "name (type)", into `other`. Only global, weak and unique bindings are
# listed, never local ones. Further arguments go to nm before the file name
# (-D: a shared library's dynamic symbol table).
function(qv_global_definitions nm file text other)
  qv_run("listing the global definitions of ${file}" ${nm} -g --defined-only ${ARGN} ${file})
  string(REPLACE "\n" ";" lines "${last_output}")
  set(t "")
  set(o "")
  foreach(line ${lines})
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
      if(CMAKE_MATCH_1 STREQUAL "T")
        list(APPEND t ${CMAKE_MATCH_2})
      else()
        list(APPEND o "${CMAKE_MATCH_2} (${CMAKE_MATCH_1})")
      endif()
    endif()
  endforeach()
  list(SORT t)
  set(${text} "${t}" PARENT_SCOPE)
  set(${other} "${o}" PARENT_SCOPE)
endfunction()

# The functions a shared library or DLL exports, sorted, into `out`: the text
# symbols of an ELF library's dynamic table (`nm -D --defined-only`), or the
# names of a DLL's export table (`objdump -p`, the lines "[ n] name" after
# "[Ordinal/Name Pointer] Table"). `tool` is nm for the one, objdump for the
# other.
function(qv_library_exports tool library out)
  set(names "")
  if(library MATCHES "\\.[dD][lL][lL]$")
    qv_run("reading the export table of ${library}" ${tool} -p ${library})
    string(REPLACE "\n" ";" lines "${last_output}")
    set(in_names OFF)
    foreach(line ${lines})
      if(line MATCHES "\\[Ordinal/Name Pointer\\] Table")
        set(in_names ON)
      elseif(in_names AND line MATCHES "^[ \t]*\\[[ 0-9]+\\] ([^ \t]+)")
        list(APPEND names ${CMAKE_MATCH_1})
      elseif(in_names)
        set(in_names OFF)
      endif()
    endforeach()
  else()
    qv_run("reading the dynamic symbols of ${library}" ${tool} -D --defined-only ${library})
    string(REPLACE "\n" ";" lines "${last_output}")
    foreach(line ${lines})
      if(line MATCHES "^[0-9a-fA-F]+ T (.+)$")
        list(APPEND names ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endif()
  if(NOT names)
    message(FATAL_ERROR "${library} exports no function")
  endif()
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
