# Builds the library as a release build of its own, configured for one prefix
# and installed into another with --prefix (the configured one is never
# written), and builds and runs three consumers against that prefix only: a
# CMake project through find_package, a plain C compiler through pkg-config
# (shared, where the program must need libquorvel.so.N, and fully static with
# `cc -static` and the private libraries, where it must need no shared
# library), and a parent project that takes the source tree with
# add_subdirectory. A second install under DESTDIR
# is checked with the pkg-config consumer as well. Each of them also builds
# the C++ host of allocator/host.cpp, which brings its own operator new and
# delete, against the static archive (and the first against the shared
# library too).
#
# Arguments: SRC (source tree), BIN (scratch directory), GENERATOR, JOBS, CC, CXX.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/script_common.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/consumers.cmake)

file(REMOVE_RECURSE ${BIN})
set(configured ${BIN}/configured-prefix)
set(prefix ${BIN}/prefix)
set(consumers ${SRC}/tests/install)

qv_run("configuring the library" ${CMAKE_COMMAND} -S ${SRC} -B ${BIN}/lib -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF -DQV_EXAMPLES=OFF
    -DCMAKE_INSTALL_PREFIX=${configured})
qv_run("building the library" ${CMAKE_COMMAND} --build ${BIN}/lib -j ${JOBS})
qv_run("installing" ${CMAKE_COMMAND} --install ${BIN}/lib --prefix ${prefix})
if(EXISTS ${configured})
  message(FATAL_ERROR "installing with --prefix wrote into the configured prefix ${configured}")
endif()

# Only the public header is installed, and the shared library carries a versioned SONAME.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
if(NOT headers STREQUAL "quorvel.h")
  message(FATAL_ERROR "installed headers are '${headers}', expected only quorvel.h")
endif()
file(GLOB libdirs ${prefix}/lib*)
list(GET libdirs 0 libdir)
qv_run("reading the dynamic section" readelf -d ${libdir}/libquorvel.so)
if(NOT last_output MATCHES "SONAME\\)[^\n]*\\[libquorvel\\.so\\.[0-9]+\\]")
  message(FATAL_ERROR "libquorvel.so has no versioned SONAME:\n${last_output}")
endif()

# 1. find_package.
qv_package_consumers(${BIN}/package ${prefix})

# 2. pkg-config with a plain C compiler, against the tree installed under
# `libdir`; the programs are named with `tag`. Only PKG_CONFIG_PATH points at
# the tree: the include and library folders come from quorvel.pc.
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is needed for the install test")
endif()
# The NEEDED entries of `program`'s dynamic section (none for a static
# program, which has no such section), into `out`, and what readelf -d
# printed, into `text`.
function(needed_libraries program out text)
  qv_run("reading the dynamic section of ${program}" readelf -d ${program})
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" entries "${last_output}")
  list(TRANSFORM entries REPLACE "^.*\\[([^]]+)\\]$" "\\1")
  string(STRIP "${last_output}${last_error}" printed)
  set(${out} "${entries}" PARENT_SCOPE)
  set(${text} "${printed}" PARENT_SCOPE)
endfunction()
function(pkgconfig_consumers libdir tag)
  set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
  # Shared: -lquorvel takes libquorvel.so, which the program then needs by its SONAME.
  qv_run("pkg-config --cflags --libs (${tag})" ${PKG_CONFIG} --cflags --libs quorvel)
  separate_arguments(flags UNIX_COMMAND "${last_output}")
  set(app ${BIN}/pkgconfig_shared_${tag})
  qv_run("compiling the pkg-config consumer (${tag})" ${CC} ${consumers}/pkgconfig/main.c
      -DCONSUMER_NAME="pkgconfig_shared" -o ${app} ${flags} -Wl,-rpath,${libdir})
  needed_libraries(${app} needed dynamic)
  if(NOT needed MATCHES "(^|;)libquorvel\\.so\\.[0-9]+(;|$)")
    message(FATAL_ERROR "${app}, linked with -lquorvel, does not need libquorvel.so.N: NEEDED ${needed}")
  endif()
  message("pkgconfig_shared (${tag}) needs: ${needed}")
  qv_run("running the pkg-config consumer (${tag})" ${app})
  message("${last_output}")
  # Static, as a C program links it: under -static, -lquorvel takes
  # libquorvel.a, and Libs.private must name everything the archive needs
  # (the C++ runtime, threads, libm). The program needs no shared library.
  qv_run("pkg-config --static --cflags --libs (${tag})" ${PKG_CONFIG} --static --cflags --libs quorvel)
  separate_arguments(flags UNIX_COMMAND "${last_output}")
  set(app ${BIN}/pkgconfig_static_${tag})
  set(command ${CC} -static ${consumers}/pkgconfig/main.c -DCONSUMER_NAME="pkgconfig_static" -o ${app} ${flags})
  list(JOIN command " " shown)
  message("${shown}")
  qv_run("compiling the static pkg-config consumer (${tag})" ${command})
  needed_libraries(${app} needed dynamic)
  if(needed OR dynamic MATCHES "NEEDED")
    message(FATAL_ERROR "${app}, linked with -static, needs shared libraries:\n${dynamic}")
  endif()
  message("pkgconfig_static (${tag}): no NEEDED entry (readelf -d: ${dynamic})")
  qv_run("running the static pkg-config consumer (${tag})" ${app})
  message("${last_output}")
  # The C++ hosts, with their own allocator and with the standard one, against
  # the static archive named by its path, with the same private libraries.
  list(REMOVE_ITEM flags -lquorvel)
  foreach(arena 1 0)
    set(app pkgconfig_host_allocator${arena}_${tag})
    qv_run("compiling ${app}" ${CXX} -std=c++20 -O2 ${consumers}/allocator/host.cpp
        -DCONSUMER_NAME="${app}" -DHOST_ARENA=${arena} -o ${BIN}/${app}
        ${libdir}/libquorvel.a ${flags})
    qv_run("running ${app}" ${BIN}/${app})
    message("${last_output}")
  endforeach()
endfunction()
pkgconfig_consumers(${libdir} prefix)

# The same tree staged under DESTDIR for the configured prefix, as a package
# build does: the staged copy must work where it lies.
set(stage ${BIN}/stage)
qv_run("installing under DESTDIR" ${CMAKE_COMMAND} -E env DESTDIR=${stage}
    ${CMAKE_COMMAND} --install ${BIN}/lib)
file(RELATIVE_PATH libdir_in_prefix ${prefix} ${libdir})
pkgconfig_consumers(${stage}${configured}/${libdir_in_prefix} destdir)
if(EXISTS ${configured})
  message(FATAL_ERROR "installing under DESTDIR wrote into the configured prefix ${configured}")
endif()

# 3. add_subdirectory from a parent project.
qv_run("configuring the parent project" ${CMAKE_COMMAND} -S ${consumers}/subproject -B ${BIN}/subproject
    -G ${GENERATOR} -DQV_SOURCE=${SRC})
qv_run("building the parent project" ${CMAKE_COMMAND} --build ${BIN}/subproject -j ${JOBS})
foreach(app app_sub_shared app_sub_static app_sub_arena)
  qv_run("running ${app}" ${BIN}/subproject/${app})
  message("${last_output}")
endforeach()

# 4. The Python package: installed beside the C files, it loads the
# installed library from any folder; and pip installs the built package
# folder offline into a venv that sees the system's numpy.
if(PYTHON AND EXISTS "${PYTHON}")
  execute_process(COMMAND ${PYTHON} -c "import numpy" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
else()
  set(rc 1)
endif()
if(NOT rc EQUAL 0)
  message("Python package checks skipped: no python3 with numpy")
  return()
endif()
# (lines, not semicolons: a CMake list would split the program at those)
set(check "import pathlib\nimport quorvel as qv\np = qv.Ising([1.0, -1.0], {(0, 1): 2.0}).sim()\n\
p.spins = [1, 1]\nassert p.energy == -2.0, p.energy\n\
print(pathlib.Path(qv.__file__).parent, pathlib.Path(qv.capi.lib._name).resolve(), qv._native.HAVE_HOST)")
file(GLOB_RECURSE inits ${prefix}/__init__.py)
list(FILTER inits INCLUDE REGEX "/quorvel/__init__\\.py$")
list(LENGTH inits found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "the install holds ${found} Python packages quorvel: ${inits}")
endif()
get_filename_component(pkg ${inits} DIRECTORY)
get_filename_component(site ${pkg} DIRECTORY)
file(MAKE_DIRECTORY ${BIN}/elsewhere)
qv_run("importing the installed package" ${CMAKE_COMMAND} -E env PYTHONPATH=${site}
    ${PYTHON} -c "${check}" WORKING_DIRECTORY ${BIN}/elsewhere)
message("installed package: ${last_output}")
if(NOT last_output MATCHES "${pkg} ${libdir}/libquorvel\\.so[^ ]* True")
  message(FATAL_ERROR "the installed package did not load the installed library with its helper: ${last_output}")
endif()
execute_process(COMMAND ${PYTHON} -c "import ensurepip" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message("pip install check skipped: ${PYTHON} has no venv with pip (Debian: python3-venv)")
  return()
endif()
qv_run("making a venv" ${PYTHON} -m venv --system-site-packages ${BIN}/venv)
qv_run("pip install of the built package" ${BIN}/venv/bin/python -m pip install --no-index
    --no-build-isolation --disable-pip-version-check -q ${BIN}/lib/python)
qv_run("importing the pip-installed package" ${BIN}/venv/bin/python -c "${check}"
    WORKING_DIRECTORY ${BIN}/elsewhere)
message("pip-installed package: ${last_output}")
if(NOT last_output MATCHES "^${BIN}/venv/lib/[^ ]*/quorvel ${BIN}/venv/lib/[^ ]*/quorvel/libquorvel\\.so[^ ]* True")
  message(FATAL_ERROR "the pip-installed package is not the venv's own copy: ${last_output}")
endif()
