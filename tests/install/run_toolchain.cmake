# Builds the library alone (no tests, benchmarks or examples) with the
# compilers and flags a user or packager brings, installs it, and checks the
# installed static archive: its global definitions are the installed shared
# library's exports and its runtime references are reviewed
# (check_static_symbols.cmake), and the find_package consumers, among them
# the C++ host with its own operator new and delete, link and run against it.
# CXXFLAGS and LDFLAGS reach the library's build through the environment, as
# in a package build, and the consumers' build too.
#
# Arguments: SRC (source tree), BIN (scratch directory), GENERATOR, JOBS, CC,
# CXX (the compilers; empty when not found, and the check is then skipped),
# CXXFLAGS, LDFLAGS (may be empty), NAME (what the check is called).
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/script_common.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/consumers.cmake)

if(NOT CC OR NOT CXX)
  message("QV_INSTALL_SKIPPED: no compiler for the ${NAME} build")
  return()
endif()
file(REMOVE_RECURSE ${BIN})
set(prefix ${BIN}/prefix)
set(ENV{CXXFLAGS} "${CXXFLAGS}")
set(ENV{LDFLAGS} "${LDFLAGS}")
set(compilers -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})

qv_run("configuring the library (${NAME})" ${CMAKE_COMMAND} -S ${SRC} -B ${BIN}/lib -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF -DQV_EXAMPLES=OFF ${compilers})
if(last_output MATCHES "(The static archive's partial link uses [^\n]*)")
  message("${CMAKE_MATCH_1}")
endif()
qv_run("building the library (${NAME})" ${CMAKE_COMMAND} --build ${BIN}/lib -j ${JOBS})
qv_run("installing (${NAME})" ${CMAKE_COMMAND} --install ${BIN}/lib --prefix ${prefix})

# The toolchain's nm, as the library's build found it.
file(STRINGS ${BIN}/lib/CMakeCache.txt nm REGEX "^CMAKE_NM:")
string(REGEX REPLACE "^[^=]*=" "" nm "${nm}")
file(GLOB libdirs ${prefix}/lib*)
list(GET libdirs 0 libdir)
qv_run("checking the installed static archive's symbols (${NAME})" ${CMAKE_COMMAND} -DNM=${nm}
    -DARCHIVE=${libdir}/libquorvel.a -DLIBRARY=${libdir}/libquorvel.so -DLIBRARY_TOOL=${nm}
    -DRUNTIME=${SRC}/tests/static_runtime_references.txt -P ${SRC}/tests/check_static_symbols.cmake)
message("${NAME}: ${last_error}")

qv_package_consumers(${BIN}/package ${prefix} ${compilers})
