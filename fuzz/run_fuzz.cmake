# Configures a clang sub-build with the fuzz target, builds it and runs it for
# a bounded time from the committed seed corpus. Prints "QV_FUZZ_SKIPPED" and
# stops when clang or its libFuzzer is not available; any other failure
# (configure, build, or a finding of the fuzzer) fails the test.
#
# Arguments: SRC (source tree), BIN (sub-build directory), CXX (clang++ or
# empty), GENERATOR, SECONDS (run time), JOBS (build parallelism), TARGET (the
# fuzz target, default fuzz_qvp) and CORPUS (its seed corpus folder under
# fuzz/, default corpus).
if(NOT TARGET)
  set(TARGET fuzz_qvp)
endif()
if(NOT CORPUS)
  set(CORPUS corpus)
endif()

if(NOT CXX)
  message("QV_FUZZ_SKIPPED: clang++ was not found")
  return()
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SRC} -B ${BIN} -G ${GENERATOR}
          -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
          -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_BENCH=OFF -DQV_EXAMPLES=OFF
  RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the fuzz sub-build failed")
endif()

file(READ ${BIN}/fuzz/support.txt supported)
if(NOT supported)
  message("QV_FUZZ_SKIPPED: ${CXX} does not support -fsanitize=fuzzer")
  return()
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BIN} --target ${TARGET} -j ${JOBS}
                RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the fuzz target failed")
endif()

# New inputs go to the first (scratch) directory; the seed corpus stays as committed.
file(MAKE_DIRECTORY ${BIN}/${TARGET}-corpus)
execute_process(
  COMMAND ${BIN}/fuzz/${TARGET} ${BIN}/${TARGET}-corpus ${SRC}/fuzz/${CORPUS}
          -max_total_time=${SECONDS} -max_len=4096 -timeout=20
          -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1
  WORKING_DIRECTORY ${BIN}
  RESULT_VARIABLE ran)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "the fuzzer reported a failure (exit ${ran}); the input is in ${BIN}")
endif()
