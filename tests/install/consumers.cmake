# The find_package consumer of an installed tree, shared by the install
# checks: configures tests/install/package in `bin` against `prefix` (with
# the extra configure arguments that follow, a compiler say), builds it with
# GENERATOR and JOBS, and runs each program: C and C++ hosts of the shared
# library and of the static archive, and the C++ hosts with their own
# allocator (arena) and with the standard one (plain) on both.
function(qv_package_consumers bin prefix)
  qv_run("configuring the package consumer" ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/package
      -B ${bin} -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix} ${ARGN})
  string(REGEX MATCHALL "quorvel::quorvel_static \\([^\n]*" static_target "${last_output}")
  message("${static_target}")
  qv_run("building the package consumer" ${CMAKE_COMMAND} --build ${bin} -j ${JOBS})
  foreach(app app_c_shared app_cpp_shared app_c_static app_cpp_static
              app_arena_shared app_plain_shared app_arena_static app_plain_static)
    qv_run("running ${app}" ${bin}/${app})
    message("${last_output}")
  endforeach()
endfunction()
