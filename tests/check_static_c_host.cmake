cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_common.cmake)
# Links a C host as a mingw user links the static archive, with the compiler
# driver, -static and -lquorvel from the build's folder, where the import
# library libquorvel.dll.a lies beside libquorvel.a, and the private libraries
# of quorvel.pc. Under -static the linker must take libquorvel.a: the program
# may import no quorvel.dll (objdump -p), and it must run from a folder that
# holds only itself.
#
# Arguments: CC, SOURCE (the C host), INCLUDE (the public header's folder),
# ARCHIVE (libquorvel.a), IMPORT_LIBRARY (libquorvel.dll.a), LIBS (the private
# libraries, as quorvel.pc lists them), OBJDUMP, EMULATOR (the command that
# runs a Windows program here; empty on Windows itself), BIN (a scratch folder).
foreach(arg CC SOURCE INCLUDE ARCHIVE IMPORT_LIBRARY OBJDUMP BIN)
  if(NOT ${arg})
    message(FATAL_ERROR "check_static_c_host.cmake: ${arg} is not set")
  endif()
endforeach()
get_filename_component(libdir ${ARCHIVE} DIRECTORY)
get_filename_component(import_dir ${IMPORT_LIBRARY} DIRECTORY)
get_filename_component(archive_name ${ARCHIVE} NAME)
if(NOT archive_name STREQUAL "libquorvel.a" OR NOT import_dir STREQUAL libdir OR NOT EXISTS ${IMPORT_LIBRARY})
  message(FATAL_ERROR "expected libquorvel.a beside the import library: ${ARCHIVE}, ${IMPORT_LIBRARY}")
endif()

file(REMOVE_RECURSE ${BIN})
file(MAKE_DIRECTORY ${BIN})
set(exe ${BIN}/static_c_host.exe)
separate_arguments(libs UNIX_COMMAND "${LIBS}")
set(command ${CC} -static -DQV_STATIC -DCONSUMER_NAME="static_c_host" -I${INCLUDE} ${SOURCE}
    -o ${exe} -L${libdir} -lquorvel ${libs})
list(JOIN command " " shown)
message("${shown}")
qv_run("linking the static C host" ${command})

qv_run("reading the import table of ${exe}" ${OBJDUMP} -p ${exe})
string(REGEX MATCHALL "DLL Name: [^ \t\n]+" imports "${last_output}")
list(TRANSFORM imports REPLACE "^DLL Name: " "")
list(TRANSFORM imports TOLOWER)
if(NOT imports)
  message(FATAL_ERROR "no import table read from ${exe}:\n${last_output}")
endif()
if("quorvel.dll" IN_LIST imports)
  message(FATAL_ERROR "${exe}, linked with -static -lquorvel, imports quorvel.dll: the linker took "
    "the import library, not libquorvel.a")
endif()
list(JOIN imports " " shown)
message("imports: ${shown}")

file(GLOB beside RELATIVE ${BIN} ${BIN}/*)
if(NOT beside STREQUAL "static_c_host.exe")
  message(FATAL_ERROR "the host's folder holds more than the host: ${beside}")
endif()
qv_run("running the static C host" ${CMAKE_COMMAND} -E chdir ${BIN}
    ${CMAKE_COMMAND} -E env --unset=WINEPATH ${EMULATOR} ${exe})
string(REPLACE "\r" "" out "${last_output}")
if(NOT out MATCHES "static_c_host: energy 1\\.5 as expected; sweeps on 2 workers")
  message(FATAL_ERROR "the static C host printed:\n${out}")
endif()
message("${out}")
