cmake_policy(SET CMP0057 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_common.cmake)
# Reads the DLL's export and import tables with objdump -p. Fails unless the
# exports are exactly the functions that the public header declares with
# QV_API, and every imported DLL is one that Windows itself ships.
if(NOT OBJDUMP OR NOT EXISTS "${OBJDUMP}")
  message("QV_DLL_TABLES_SKIPPED: x86_64-w64-mingw32-objdump not found")
  return()
endif()
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p failed on ${DLL}")
endif()

# Names in the header: every declaration that starts with QV_API.
qv_header_exports(${HEADER} declared)
qv_library_exports(${OBJDUMP} ${DLL} exported)

# Imports: the lines "DLL Name: name".
string(REPLACE "\n" ";" lines "${out}")
set(imports "")
foreach(line ${lines})
  if(line MATCHES "DLL Name: ([^ \t]+)")
    string(TOLOWER ${CMAKE_MATCH_1} dll)
    list(APPEND imports ${dll})
  endif()
endforeach()

list(LENGTH declared n_declared)
list(LENGTH exported n_exported)
set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
if(missing OR extra OR NOT n_exported EQUAL n_declared)
  message(FATAL_ERROR "exports differ from the header's ${n_declared} functions: "
                      "${n_exported} exported; missing: ${missing}; extra: ${extra}")
endif()
message("${n_exported} exports, the header's functions exactly")

# Imports: the kernel and the C runtime that Windows carries.
set(system_dlls kernel32.dll msvcrt.dll ntdll.dll advapi32.dll ucrtbase.dll)
set(bad "")
foreach(dll ${imports})
  if(NOT dll IN_LIST system_dlls AND NOT dll MATCHES "^api-ms-win-")
    list(APPEND bad ${dll})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "the DLL imports DLLs that Windows does not ship: ${bad}")
endif()
list(REMOVE_DUPLICATES imports)
message("imports: ${imports}")
