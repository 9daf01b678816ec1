# Runs the tests of ffi_limits that set a small address-space limit in a
# child process. A sanitizer build compiles them out (its shadow memory cannot
# live under such a limit), so they run here from a plain build: the given
# PROGRAM, or else ffi_limits alone (with the library objects it links) built
# in a release sub-build. The run fails unless the program succeeds and its
# report shows every named test run and passed: a filter that matches
# nothing, or a test compiled out or skipped, fails too.
#
# Arguments: TESTS (gtest names Suite.Name, a list) and either PROGRAM, or
# SRC (source tree), BIN (sub-build directory), GENERATOR, JOBS, CC and CXX.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/script_common.cmake)

if(NOT TESTS)
  message(FATAL_ERROR "no tests named")
endif()

if(NOT PROGRAM)
  qv_run("configuring the plain sub-build" ${CMAKE_COMMAND} -S ${SRC} -B ${BIN} -G ${GENERATOR}
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
      -DQV_WERROR=ON -DQV_SANITIZE=OFF -DQV_TESTS=ON -DQV_BENCH=OFF -DQV_EXAMPLES=OFF)
  qv_run("building ffi_limits" ${CMAKE_COMMAND} --build ${BIN} --target ffi_limits -j ${JOBS})
  set(PROGRAM ${BIN}/tests/ffi_limits)
endif()

string(REPLACE ";" ":" filter "${TESTS}")
get_filename_component(dir ${PROGRAM} DIRECTORY)
set(report ${dir}/address_space_report.json)
file(REMOVE ${report})
execute_process(COMMAND ${PROGRAM} --gtest_filter=${filter} --gtest_output=json:${report}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_filter=${filter} failed (${rc})")
endif()
if(NOT EXISTS ${report})
  message(FATAL_ERROR "${PROGRAM} wrote no report")
endif()

# Each named test must appear in the report, run to completion, without a failure.
file(READ ${report} json)
string(JSON ran GET "${json}" tests)
list(LENGTH TESTS wanted)
if(NOT ran EQUAL wanted)
  message(FATAL_ERROR "the filter ${filter} ran ${ran} tests, not ${wanted}")
endif()
foreach(test ${TESTS})
  set(state "absent")
  string(JSON suites LENGTH "${json}" testsuites)
  math(EXPR last_suite "${suites} - 1")
  foreach(s RANGE ${last_suite})
    string(JSON suite GET "${json}" testsuites ${s} name)
    string(JSON count LENGTH "${json}" testsuites ${s} testsuite)
    if(count EQUAL 0)
      continue()
    endif()
    math(EXPR last "${count} - 1")
    foreach(t RANGE ${last})
      string(JSON name GET "${json}" testsuites ${s} testsuite ${t} name)
      if(NOT "${suite}.${name}" STREQUAL test)
        continue()
      endif()
      string(JSON status GET "${json}" testsuites ${s} testsuite ${t} status)
      string(JSON result GET "${json}" testsuites ${s} testsuite ${t} result)
      string(JSON failures ERROR_VARIABLE none LENGTH "${json}" testsuites ${s} testsuite ${t} failures)
      if(none)
        set(failures 0)
      endif()
      set(state "${status} ${result}, ${failures} failures")
    endforeach()
  endforeach()
  if(NOT state STREQUAL "RUN COMPLETED, 0 failures")
    message(FATAL_ERROR "${test}: ${state}")
  endif()
  message("${test}: run and passed")
endforeach()
