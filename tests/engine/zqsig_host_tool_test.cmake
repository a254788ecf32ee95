# The signature libraries a Windows build ships and tests with are compiled
# by the build machine's own zqsig; the same sources compiled by the shipped
# zqsig.exe (under Wine) must give the same bytes.
#   cmake -DHOST_ZQSIG=<native zqsig> -DWINE_RUN=<wine-run> -DZQSIG_EXE=<zqsig.exe>
#         -DWORK=<scratch> -DSOURCES=<a.ndb;b.ndb...> -P zqsig_host_tool_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(compile tool output source)
  execute_process(COMMAND ${tool} compile "${source}" -o "${output}" --date 20261215
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0 OR NOT EXISTS "${output}")
    message(FATAL_ERROR "${tool} compile ${source}: exit ${code}\n${out}${err}")
  endif()
endfunction()

set(compared 0)
foreach(source IN LISTS SOURCES)
  get_filename_component(name "${source}" NAME_WE)
  compile("${HOST_ZQSIG}" "${WORK}/${name}.host.vlb" "${source}")
  compile("${WINE_RUN};${ZQSIG_EXE}" "${WORK}/${name}.windows.vlb" "${source}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK}/${name}.host.vlb" "${WORK}/${name}.windows.vlb"
                  RESULT_VARIABLE differ)
  if(differ)
    file(SIZE "${WORK}/${name}.host.vlb" host_size)
    file(SIZE "${WORK}/${name}.windows.vlb" windows_size)
    message(FATAL_ERROR "${source}: the host tool's library (${host_size} bytes) differs from zqsig.exe's "
                        "(${windows_size} bytes)")
  endif()
  math(EXPR compared "${compared} + 1")
endforeach()
message("zqsig: ${compared} libraries byte for byte the same from the host tool and zqsig.exe")
file(REMOVE_RECURSE "${WORK}")
