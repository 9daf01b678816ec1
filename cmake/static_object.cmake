# Build step of libquorvel_static.a: links the library's objects into one
# relocatable object in which every symbol but the qv_* exports is local. A
# host that links the archive then shares nothing with the library beyond the
# C interface, as with the shared library: not the replacement operator new
# and delete (the library's calls to them bind to its own local copies), and
# not the instantiations of standard templates, which would otherwise merge
# with the host's copies and allocate with one side's new and free with the
# other's delete.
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
qv_header_exports(${HEADER} exports)
list(JOIN exports "\n" exports)
set(work ${OUT}.parts)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
file(WRITE ${work}/exports.txt "${exports}\n")

file(STRINGS ${OBJECTS} objects)
set(combined ${work}/combined.o)
if(FORMAT STREQUAL "elf")
  qv_run("linking the objects (ld -r)" ${LINKER} -r --force-group-allocation -o ${combined} ${objects})
  qv_run("listing the global definitions" ${NM} -g --defined-only ${combined})
  string(REPLACE "\n" ";" lines "${last_output}")
  set(unique "")
  foreach(line ${lines})
    if(line MATCHES "^[0-9a-fA-F]+ u (.+)$")
      string(APPEND unique "${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  if(NOT unique STREQUAL "")
    file(WRITE ${work}/unique.txt "${unique}")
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
    ${combined} ${OUT})
file(REMOVE_RECURSE ${work})
