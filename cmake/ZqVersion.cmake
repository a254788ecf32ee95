# One version number for every binary of the suite: PROJECT_VERSION of the
# top-level project(). zq_version_info() gives a target
#   - the compile definitions ZQ_VERSION ("1.2.3") and ZQ_PRODUCT, so that a
#     program's --version prints the number the build was made with;
#   - in the Windows build, a VERSIONINFO resource (product name and version,
#     file version, description, original file name), compiled by windres.
#
# zq_version_info(<target> "<file description>")
include_guard(GLOBAL)

set(ZQ_PRODUCT_NAME "ZqSuite" CACHE INTERNAL "product name in every binary")
set(ZQ_VERSION_RC_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/version.rc.in" CACHE INTERNAL "")

# The file name of an executable or DLL target: OUTPUT_NAME (or the target
# name) plus .exe or .dll.
function(zq_binary_name target out_var)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(${out_var} "${output_name}.exe" PARENT_SCOPE)
  else()
    set(${out_var} "${output_name}.dll" PARENT_SCOPE)
  endif()
endfunction()

function(zq_version_info target description)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "zq_version_info: no target ${target}")
  endif()
  target_compile_definitions(${target} PRIVATE ZQ_VERSION="${PROJECT_VERSION}" ZQ_PRODUCT="${ZQ_PRODUCT_NAME}")
  if(NOT WIN32)
    return()
  endif()
  zq_binary_name(${target} ZQ_FILE_NAME)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(ZQ_FILE_TYPE "0x1L")  # VFT_APP
  else()
    set(ZQ_FILE_TYPE "0x2L")  # VFT_DLL
  endif()
  set(ZQ_FILE_DESCRIPTION "${description}")
  set(ZQ_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(rc "${PROJECT_BINARY_DIR}/version/${target}.rc")
  configure_file("${ZQ_VERSION_RC_TEMPLATE}" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
endfunction()
