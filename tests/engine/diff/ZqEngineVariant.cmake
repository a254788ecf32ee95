# zq_engine_variant(<target> [COMPILE <options>...] [LINK <options>...])
#
# A private static copy of the scan engine core (target zqengine), built from
# the same sources with other options: sanitizers for the differential test,
# coverage instrumentation for the fuzzers, plain -O2 for the benchmark. The
# options are PUBLIC so the program linking the copy gets the same runtime.
include_guard(GLOBAL)

function(zq_engine_variant target)
  cmake_parse_arguments(ZQ "" "" "COMPILE;LINK" ${ARGN})
  get_target_property(sources zqengine SOURCES)
  get_target_property(source_dir zqengine SOURCE_DIR)
  get_target_property(includes zqengine INCLUDE_DIRECTORIES)
  set(absolute "")
  foreach(source IN LISTS sources)
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${source_dir}/${source}")
    endif()
    list(APPEND absolute "${source}")
  endforeach()
  add_library(${target} STATIC EXCLUDE_FROM_ALL ${absolute})
  target_include_directories(${target} PUBLIC ${includes})
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PUBLIC ${ZQ_COMPILE})
  target_link_options(${target} PUBLIC ${ZQ_LINK})
endfunction()
