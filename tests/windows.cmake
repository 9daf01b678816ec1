# Tests of the Windows build only (included from tests/CMakeLists.txt when
# cross-building for Windows). They run under CMAKE_CROSSCOMPILING_EMULATOR.

# The header as a C++ host of the DLL sees it: dllimport declarations, linked
# through the import library. The same source as the C check.
add_executable(cxx_header_check cxx_header_check.cpp)
target_link_libraries(cxx_header_check PRIVATE quorvel qv_flags)
add_test(NAME cxx_header_check COMMAND cxx_header_check)
set_tests_properties(cxx_header_check PROPERTIES LABELS unit)

# A host that loads the DLL at run time (LoadLibrary, GetProcAddress) and
# releases it again, as strict C99.
add_executable(dll_load_check dll_load_check.c)
target_include_directories(dll_load_check PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(dll_load_check PRIVATE qv_flags)
set_target_properties(dll_load_check PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(dll_load_check PRIVATE -pedantic)
add_dependencies(dll_load_check quorvel)
add_test(NAME dll_load_check COMMAND dll_load_check)
set_tests_properties(dll_load_check PROPERTIES LABELS unit)

# The MSVC-style spelling (__declspec) of the linkage, as C99 and as C++, for
# a host of the DLL and for one of the static library (QV_STATIC). Compiled
# with the cross compiler pretending to be MSVC; only the header is checked.
foreach(lang C CXX)
  foreach(form dll static)
    set(target header_msvc_${lang}_${form})
    if(lang STREQUAL C)
      add_library(${target} OBJECT c_header_check.c)
      target_compile_options(${target} PRIVATE -std=c99 -pedantic)
    else()
      add_library(${target} OBJECT cxx_header_check.cpp)
    endif()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_compile_definitions(${target} PRIVATE _MSC_VER=1930 $<$<STREQUAL:${form},static>:QV_STATIC>)
    target_compile_options(${target} PRIVATE -fms-extensions -Werror)
    # Built with the tests, as part of "all".
    add_dependencies(cxx_header_check ${target})
  endforeach()
endforeach()

# The DLL's tables: exactly the exports the header declares, and imports from
# DLLs that every Windows ships only.
find_program(QV_OBJDUMP NAMES x86_64-w64-mingw32-objdump)
add_test(NAME dll_tables
  COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:quorvel> -DOBJDUMP=${QV_OBJDUMP}
          -DHEADER=${PROJECT_SOURCE_DIR}/include/quorvel.h -P ${CMAKE_CURRENT_SOURCE_DIR}/check_dll_tables.cmake)
set_tests_properties(dll_tables PROPERTIES LABELS unit SKIP_REGULAR_EXPRESSION "QV_DLL_TABLES_SKIPPED")

# A C++ host with its own operator new and delete (an arena that ends the
# program on a pointer it did not hand out) against the static archive and
# against the DLL, and one with the standard ones against the static archive.
foreach(form static shared plain)
  set(target host_allocator_${form})
  add_executable(${target} install/allocator/host.cpp)
  target_compile_definitions(${target} PRIVATE CONSUMER_NAME="${target}"
    HOST_ARENA=$<IF:$<STREQUAL:${form},plain>,0,1>)
  if(form STREQUAL shared)
    target_link_libraries(${target} PRIVATE quorvel qv_flags)
  else()
    target_link_libraries(${target} PRIVATE quorvel_static qv_flags)
  endif()
  target_link_options(${target} PRIVATE -static)
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES LABELS unit)
endforeach()

# A C host linked with the mingw driver as a user links the static archive
# (-static, -L the build's folder, where libquorvel.dll.a lies beside
# libquorvel.a, -lquorvel and quorvel.pc's private libraries): it must not
# import quorvel.dll and must run with no quorvel.dll beside it.
add_test(NAME static_c_host
  COMMAND ${CMAKE_COMMAND} -DCC=${CMAKE_C_COMPILER} -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/install/pkgconfig/main.c
          -DINCLUDE=${PROJECT_SOURCE_DIR}/include -DARCHIVE=$<TARGET_FILE:quorvel_static>
          -DIMPORT_LIBRARY=$<TARGET_LINKER_FILE:quorvel> "-DLIBS=${QV_PC_LIBS_PRIVATE}"
          -DOBJDUMP=${CMAKE_OBJDUMP} "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
          -DBIN=${CMAKE_CURRENT_BINARY_DIR}/static_c_host
          -P ${CMAKE_CURRENT_SOURCE_DIR}/check_static_c_host.cmake)
set_tests_properties(static_c_host PROPERTIES LABELS unit)

# Every program that runs under wine waits for its prefix.
get_property(QV_WINE_TESTS DIRECTORY PROPERTY TESTS)
list(REMOVE_ITEM QV_WINE_TESTS wine_prefix dll_tables static_symbols module_layers)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set_tests_properties(${QV_WINE_TESTS} PROPERTIES FIXTURES_REQUIRED wine_prefix)
endif()
