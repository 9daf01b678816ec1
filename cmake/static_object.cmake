# Build step of the static archive libquorvel.a: links the library's objects
# into one relocatable object in which every symbol but the qv_* exports is
# local. A host that links the archive then shares nothing with the library
# beyond the C interface, as with the shared library: not the replacement
# operator new and delete (the library's calls to them bind to its own local
# copies), and not the instantiations of standard templates, which would
# otherwise merge with the host's copies and allocate with one side's new and
# free with the other's delete.
#
# The objects' COMDAT groups (vague linkage: templates, inline functions,
# their statics) are dissolved into plain sections, one copy each, first;
# localised symbols left in a group would still merge with the host's group of
# the same name at the host's link, and references to a discarded copy fail.
# - ELF: `ld -r --force-group-allocation` does that. GNU-unique symbols (nm
#   type u, statics of inline functions and classes) keep their global binding
#   through objcopy's localisation, so they are made weak first.
# - PE/COFF (mingw-w64): `ld -r` keeps references to discarded COMDAT copies
#   as unresolved symbols, so the COMDAT flag is cleared in each object before
#   the link, and the duplicate copies then bind to the first definition.
#   --allow-multiple-definition would as well let a real duplicate strong
#   definition (two objects defining one non-inline function) through,
#   silently keeping the first. The DLL catches that: it is linked from the
#   same objects without the flag, so such a duplicate fails its link.
#
# The objects must hold machine code. Compiled with link-time optimisation
# they carry the compiler's intermediate code (GCC's .gnu.lto_* sections, or
# LLVM bitcode), which the partial link and objcopy pass through without
# localising: the host's link would then generate global copies of
# everything. The build compiles the archive's objects with -fno-lto when the
# configuration asks for LTO; should such an object reach this step anyway,
# it stops here, naming it. Last, the result is read back: a global
# definition that is not an export stops the build, so a leaking archive is
# never made.
#
# Arguments: LINKER, OBJCOPY, NM, OBJDUMP (the toolchain's binutils), FORMAT
# (elf or pe), OBJECTS (a file naming the objects, one per line), HEADER (the
# public header, whose QV_API declarations name the exports), OUT.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/script_common.cmake)

foreach(arg LINKER OBJCOPY NM OBJDUMP FORMAT OBJECTS HEADER OUT)
  if(NOT ${arg})
    message(FATAL_ERROR "static_object.cmake: ${arg} is not set")
  endif()
endforeach()

# The exports: every declaration of the header that starts with QV_API.
qv_header_exports(${HEADER} exports_list)
list(JOIN exports_list "\n" exports)
set(work ${OUT}.parts)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
file(WRITE ${work}/exports.txt "${exports}\n")

file(STRINGS ${OBJECTS} objects)
set(lto_cause "")
foreach(obj ${objects})
  file(READ ${obj} magic LIMIT 4 HEX)
  if(magic STREQUAL "4243c0de" OR magic STREQUAL "dec0170b")
    set(lto_cause "${obj} is LLVM bitcode")
    break()
  endif()
endforeach()
if(NOT lto_cause)
  qv_run("listing the objects' sections" ${OBJDUMP} -h ${objects})
  # objdump prints "name:   file format ..." above each object's sections.
  string(REPLACE "\n" ";" lines "${last_output}")
  foreach(line ${lines})
    if(line MATCHES "^(.+):[ \t]+file format")
      set(current ${CMAKE_MATCH_1})
    elseif(line MATCHES "\\.gnu\\.lto_")
      set(lto_cause "${current} holds GCC's .gnu.lto_* sections")
      break()
    endif()
  endforeach()
endif()
if(lto_cause)
  message(FATAL_ERROR "the static archive's objects carry link-time-optimisation code (${lto_cause}), "
    "which would leave the library's symbols global in the archive. They are compiled with -fno-lto "
    "when -flto is in CMAKE_CXX_FLAGS or the directory's compile options, or when "
    "CMAKE_INTERPROCEDURAL_OPTIMIZATION is on; LTO switched on some other way (a target property or "
    "an option set after quorvel's CMakeLists.txt was read) is not seen there. Switch it on in one of "
    "those places, or off.")
endif()
set(combined ${work}/combined.o)
if(FORMAT STREQUAL "elf")
  qv_run("linking the objects (ld -r)" ${LINKER} -r --force-group-allocation -o ${combined} ${objects})
  qv_global_definitions(${NM} ${combined} text other)
  set(unique ${other})
  list(FILTER unique INCLUDE REGEX " \\(u\\)$")
  list(TRANSFORM unique REPLACE " \\(u\\)$" "")
  if(unique)
    list(JOIN unique "\n" unique)
    file(WRITE ${work}/unique.txt "${unique}\n")
    qv_run("weakening the GNU-unique symbols" ${OBJCOPY} --weaken-symbols=${work}/unique.txt
        ${combined} ${work}/weakened.o)
    set(combined ${work}/weakened.o)
  endif()
elseif(FORMAT STREQUAL "pe")
  # Clearing a section's COMDAT flag: --set-section-flags sets the flags
  # named, keeping only the section's contents and relocations, so each kind
  # of section gets its own flags back.
  set(plain
    --set-section-flags ".text$*=contents,alloc,load,readonly,code"
    --set-section-flags ".rdata$*=contents,alloc,load,readonly,data"
    --set-section-flags ".data$*=contents,alloc,load,data"
    --set-section-flags ".bss$*=alloc"
    --set-section-flags ".pdata$*=contents,alloc,load,readonly,data"
    --set-section-flags ".xdata$*=contents,alloc,load,readonly,data"
    --set-section-flags ".tls$*=contents,alloc,load,data")
  set(plain_objects "")
  set(i 0)
  foreach(obj ${objects})
    math(EXPR i "${i} + 1")
    qv_run("clearing the COMDAT flags of ${obj}" ${OBJCOPY} ${plain} ${obj} ${work}/${i}.obj)
    list(APPEND plain_objects ${work}/${i}.obj)
  endforeach()
  qv_run("linking the objects (ld -r)" ${LINKER} -r --allow-multiple-definition -o ${combined} ${plain_objects})
  qv_run("listing the sections" ${OBJDUMP} -h ${combined})
  if(last_output MATCHES "LINK_ONCE")
    message(FATAL_ERROR "a COMDAT section is left in ${combined}: a section kind that static_object.cmake does not clear")
  endif()
else()
  message(FATAL_ERROR "static_object.cmake: FORMAT must be elf or pe, not '${FORMAT}'")
endif()

qv_run("making every symbol but the exports local" ${OBJCOPY} --keep-global-symbols=${work}/exports.txt
    ${combined} ${work}/localised.o)
qv_global_definitions(${NM} ${work}/localised.o text other)
set(leaked ${text})
list(REMOVE_ITEM leaked ${exports_list})
if(other OR leaked)
  message(FATAL_ERROR "the static archive's object would define globals other than the exports: ${leaked} ${other}")
endif()
file(RENAME ${work}/localised.o ${OUT})
file(REMOVE_RECURSE ${work})
