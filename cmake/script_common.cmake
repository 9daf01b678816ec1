# Helpers shared by the cmake -P scripts of the build and of the tests.

# Runs a command and fails the script, naming `what` with the command's
# status and output, unless it succeeds. Its standard output is left in
# last_output in the caller's scope.
function(qv_run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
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
