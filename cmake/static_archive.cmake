# Configure-time choices for the static archive's one object, which
# cmake/static_object.cmake makes at build time.

# Sets `out` to a linker that can make that object, or stops the configure
# step with what to install or set. ELF needs a partial link that dissolves
# COMDAT groups (`-r --force-group-allocation`, which GNU ld has and lld does
# not); PE needs a partial link that takes the duplicate copies of the
# objects' cleared COMDAT sections (`-r --allow-multiple-definition`).
# CMAKE_LINKER is tried first, then GNU ld under the toolchain's names: each
# candidate partially links a probe object that holds a COMDAT group, and the
# first that succeeds is taken.
function(qv_find_partial_linker format out)
  if(format STREQUAL "elf")
    set(options -r --force-group-allocation)
  else()
    set(options -r --allow-multiple-definition)
  endif()
  set(dir ${PROJECT_BINARY_DIR}/CMakeFiles/qv_partial_link_probe)
  file(MAKE_DIRECTORY ${dir})
  # Not optimised, the inline function is emitted out of line, in a group.
  file(WRITE ${dir}/probe.cpp
    "inline int qv_probe_inline(int x) { return x + 1; }\nint qv_probe(int x) { return qv_probe_inline(x); }\n")
  set(target "")
  if(CMAKE_CXX_COMPILER_TARGET AND CMAKE_CXX_COMPILE_OPTIONS_TARGET)
    set(target ${CMAKE_CXX_COMPILE_OPTIONS_TARGET}${CMAKE_CXX_COMPILER_TARGET})
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${target} -c probe.cpp -o probe.o
    WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compiling the partial-link probe failed:\n${err}")
  endif()

  set(candidates ${CMAKE_LINKER})
  foreach(name ld.bfd ld)
    find_program(QV_GNU_LD_${name} NAMES ${_CMAKE_TOOLCHAIN_PREFIX}${name} ${name} NO_CACHE)
    if(QV_GNU_LD_${name})
      list(APPEND candidates ${QV_GNU_LD_${name}})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES candidates)
  list(JOIN options " " shown)
  foreach(linker ${candidates})
    execute_process(COMMAND ${linker} ${options} -o probe-linked.o probe.o
      WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      if(NOT linker STREQUAL CMAKE_LINKER)
        message(STATUS "The static archive's partial link uses ${linker}: ${CMAKE_LINKER} has no `${shown}`")
      endif()
      set(${out} ${linker} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  list(JOIN candidates ", " tried)
  message(FATAL_ERROR "the static archive is made by a partial link `ld ${shown}`, which none of the "
    "linkers found can do (tried: ${tried}). Install GNU binutils' ld for this target, or set "
    "CMAKE_LINKER to a GNU ld.")
endfunction()

# Sets `out` to true when the configuration compiles the library's objects
# with link-time optimisation, so that they would carry the compiler's
# intermediate code: -flto (or -flto=...) in CMAKE_CXX_FLAGS, in the flags of
# a build type or in the directory's compile options (a parent project's
# add_compile_options), or CMAKE_INTERPROCEDURAL_OPTIMIZATION on for all or
# for a build type.
function(qv_objects_use_lto out)
  set(configs ${CMAKE_BUILD_TYPE} ${CMAKE_CONFIGURATION_TYPES})
  set(ipo ${CMAKE_INTERPROCEDURAL_OPTIMIZATION})
  set(flags "${CMAKE_CXX_FLAGS}")
  get_directory_property(options COMPILE_OPTIONS)
  string(APPEND flags " ${options}")
  foreach(config ${configs})
    string(TOUPPER ${config} config)
    list(APPEND ipo ${CMAKE_INTERPROCEDURAL_OPTIMIZATION_${config}})
    string(APPEND flags " ${CMAKE_CXX_FLAGS_${config}}")
  endforeach()
  set(lto FALSE)
  foreach(value ${ipo})
    if(value)
      set(lto TRUE)
    endif()
  endforeach()
  string(REPLACE ";" " " flags "${flags}")
  if(" ${flags} " MATCHES "[ \t]-flto[ \t=]")
    set(lto TRUE)
  endif()
  set(${out} ${lto} PARENT_SCOPE)
endfunction()
