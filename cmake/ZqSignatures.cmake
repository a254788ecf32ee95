# zq_compile_signatures(TARGET <target> OUTPUT <file.vlb> SOURCES <a.ndb>...
#                       [DATE <YYYYMMDD>] [ALLOW_EMPTY])
#
# Compiles .ndb signature sources into a signature library at build time with
# the suite's own `zqsig` tool as the build machine runs it: the zqsig target
# natively, the host tool (cmake/HostTools.cmake: ZQ_SIGNATURE_TOOL) when
# cross building, so that no Windows program runs while building. Creates the
# custom target <target>; add it as a
# dependency of whatever needs the file. Without DATE the library carries
# 20000101, so that builds are reproducible; pass a date to stamp a release.
# ALLOW_EMPTY lets sources without a signature compile (for tests of what
# refuses such a library).
#
# Needs the zqsig target natively: the top-level CMakeLists.txt adds
# suite/engine before every folder that calls this.
include_guard(GLOBAL)

# The tool and what a rule that runs it depends on.
function(zq_signature_tool tool_var depends_var)
  if(ZQ_SIGNATURE_TOOL)
    set(${tool_var} "${ZQ_SIGNATURE_TOOL}" PARENT_SCOPE)
    set(${depends_var} ${ZQ_SIGNATURE_TOOL_TARGET} "${ZQ_SIGNATURE_TOOL}" PARENT_SCOPE)
  else()
    set(${tool_var} "$<TARGET_FILE:zqsig>" PARENT_SCOPE)
    set(${depends_var} zqsig PARENT_SCOPE)
  endif()
endfunction()

function(zq_compile_signatures)
  cmake_parse_arguments(ZQ "ALLOW_EMPTY" "TARGET;OUTPUT;DATE" "SOURCES" ${ARGN})
  if(NOT ZQ_TARGET OR NOT ZQ_OUTPUT OR NOT ZQ_SOURCES)
    message(FATAL_ERROR "zq_compile_signatures: TARGET, OUTPUT and SOURCES are required")
  endif()
  if(NOT ZQ_DATE)
    set(ZQ_DATE 20000101)
  endif()
  set(allow_empty "")
  if(ZQ_ALLOW_EMPTY)
    set(allow_empty --allow-empty)
  endif()
  set(sources "")
  foreach(source IN LISTS ZQ_SOURCES)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources "${source}")
  endforeach()
  get_filename_component(output "${ZQ_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(output_dir "${output}" DIRECTORY)
  zq_signature_tool(tool tool_depends)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${output_dir}"
    COMMAND ${tool} compile ${sources} -o "${output}" --date ${ZQ_DATE} ${allow_empty}
    DEPENDS ${tool_depends} ${sources}
    WORKING_DIRECTORY "${output_dir}"
    COMMENT "Compiling signature library ${ZQ_OUTPUT}"
    VERBATIM)
  add_custom_target(${ZQ_TARGET} ALL DEPENDS "${output}")
endfunction()

# zq_check_signatures(TARGET <target> LIBRARY <file.vlb> DEPENDS <target> CLEAN <dir>...)
#
# Scans every file below the CLEAN folders with the library (`zqsig check
# --clean`) at build time and fails the build, naming each signature and
# file, when any signature fires on that known-clean corpus. Folders that do
# not exist on this machine are left out; with none left the check is skipped
# with a note.
function(zq_check_signatures)
  cmake_parse_arguments(ZQ "" "TARGET;LIBRARY;DEPENDS" "CLEAN" ${ARGN})
  set(clean "")
  foreach(dir IN LISTS ZQ_CLEAN)
    if(IS_DIRECTORY "${dir}")
      list(APPEND clean "${dir}")
    endif()
  endforeach()
  if(NOT clean)
    message(STATUS "${ZQ_TARGET}: no clean corpus on this machine, signature check skipped")
    return()
  endif()
  get_filename_component(library "${ZQ_LIBRARY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(stamp "${library}.clean-checked")
  zq_signature_tool(tool tool_depends)
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${tool} check "${library}" --clean ${clean}
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${tool_depends} ${ZQ_DEPENDS} "${library}"
    COMMENT "Checking ${ZQ_LIBRARY} against a clean corpus"
    VERBATIM)
  add_custom_target(${ZQ_TARGET} ALL DEPENDS "${stamp}")
endfunction()
