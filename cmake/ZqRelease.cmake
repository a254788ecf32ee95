# The suite as a user gets it: version information in every binary, stripped
# binaries with separate debug files, the installed suite folder and its ZIP.
#
# zq_finish_suite() runs once every folder is added (deferred from the
# top-level CMakeLists.txt), so that it can see every target.
#
# Installed layout (cmake --install <build> --prefix <suite folder>):
#   ZqScan.exe, WyMemScan.dll            host and plug-in, side by side
#   zq\kernel\ZQDataScan.dll, zqdata.vlb scan engine and signature library
#   zq\kernel\ZqUpdate.exe               updater
#   zq\kernel\<companion>.exe            64-bit companion (32-bit suite only)
#   zq\Install\ZQolX.dll                 update component
#   tools\zqsig.exe                      signature tool
#   README.txt, CHANGELOG.md
# Installed binaries are stripped and point at their debug files
# (<binary>.debug, made in the build tree), which install only with
# --component debug, into debug\; they are not part of the ZIP.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/ZqVersion.cmake)

# Release date stamped into the shipped signature library; CMake's TIMESTAMP
# honours SOURCE_DATE_EPOCH, so a release can be rebuilt byte for byte.
string(TIMESTAMP zq_today "%Y%m%d" UTC)
set(ZQ_SIGNATURE_DATE "${zq_today}" CACHE STRING "Build date (YYYYMMDD) of the installed signature library")
option(ZQ_SPLIT_DEBUG "Install shipped binaries stripped, with <file>.debug and a debug link (Release, RelWithDebInfo)" ON)

# Each shipped binary: target, description, install folder.
set(ZQ_SHIPPED
    "ZqScan|Console host of the memory-scan plug-in|."
    "WyMemScan|Memory-scan plug-in|."
    "ZQDataScan|Scan engine|zq/kernel"
    "ZqUpdate|Updater|zq/kernel"
    "ZQolX|Update component|zq/Install"
    "zqsig|Signature tool|tools"
    "ZqCompanion64|64-bit companion of the memory-scan plug-in|zq/kernel")

# The debug information of a shipped binary, kept in <file>.debug beside it
# after every link. The build's own binary is only read here, never
# rewritten: other build steps run the programs (zqsig compiles the
# libraries) and must never see one half written. Installing strips the
# installed copy and links it to the debug file by name (.gnu_debuglink,
# with the file's checksum), see zq_install_stripped. A rule of this folder
# (add_custom_command(TARGET) only works in the target's own), collected by
# the target zq_debug_files.
function(zq_split_debug_info target)
  zq_binary_name(${target} file_name)
  # Every program and DLL of the build is linked into CMAKE_RUNTIME_OUTPUT_DIRECTORY.
  set(debug_file ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${file_name}.debug)
  add_custom_command(
    OUTPUT ${debug_file}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
    DEPENDS ${target} $<TARGET_FILE:${target}>
    COMMENT "Keeping the debug information of ${target}"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY ZQ_DEBUG_FILES ${debug_file})
endfunction()

# Installs a binary; with `split`, the installed copy is stripped and linked
# to its debug file, which installs apart (component "debug"). An optional
# fourth argument names the objcopy that understands the binary (the 64-bit
# companion needs the x86_64 one).
function(zq_install_binary file destination split)
  set(objcopy "${CMAKE_OBJCOPY}")
  if(ARGC GREATER 3)
    set(objcopy "${ARGV3}")
  endif()
  install(PROGRAMS ${file} DESTINATION ${destination} COMPONENT suite)
  if(NOT split)
    return()
  endif()
  get_filename_component(name ${file} NAME)
  install(FILES ${file}.debug DESTINATION debug COMPONENT debug EXCLUDE_FROM_ALL)
  install(CODE "
    set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")
    execute_process(COMMAND \"${objcopy}\" --strip-all \"--add-gnu-debuglink=${file}.debug\" \"\${installed}\"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"cannot strip \${installed}\")
    endif()" COMPONENT suite)
endfunction()

function(zq_finish_suite)
  set(split OFF)
  if(ZQ_SPLIT_DEBUG AND WIN32 AND CMAKE_OBJCOPY AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    set(split ON)
  endif()
  # A sub-build (a second configure of this tree for the other bitness, see
  # cmake/SubBuild.cmake) only versions and strips its binaries; the build
  # that drives it installs what it ships (the 32-bit build: the companion).
  set(sub_build OFF)
  if(ZQ_COMPANION_SUBBUILD OR ZQ_FIXTURES32_SUBBUILD)
    set(sub_build ON)
  endif()
  set(installed "")
  file(REMOVE ${PROJECT_BINARY_DIR}/release/companion.txt)
  foreach(entry IN LISTS ZQ_SHIPPED)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 target)
    list(GET fields 1 description)
    list(GET fields 2 destination)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      message(STATUS "${target} is not a binary of this build; not versioned or installed here")
      continue()
    endif()
    zq_version_info(${target} "${description}")
    if(NOT WIN32)
      continue()
    endif()
    if(split)
      zq_split_debug_info(${target})
    endif()
    # The 64-bit suite reads every process itself: its build makes the
    # companion only for the tests of the 32-bit plug-in's client.
    if(sub_build OR (target STREQUAL "ZqCompanion64" AND ZQ_WINDOWS_BITS EQUAL 64))
      continue()
    endif()
    zq_binary_name(${target} file_name)
    zq_install_binary(${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${file_name} ${destination} ${split})
    list(APPEND installed ${target})
  endforeach()
  if(split)
    get_property(debug_files GLOBAL PROPERTY ZQ_DEBUG_FILES)
    add_custom_target(zq_debug_files ALL DEPENDS ${debug_files})
  endif()
  if(NOT WIN32 OR sub_build)
    return()
  endif()
  # The companion comes from the 64-bit sub-build when there is one.
  if(DEFINED ZQ_COMPANION_EXE)
    # The sub-build keeps its debug file beside it; this build's objcopy
    # handles 32-bit images only, so the x86_64 one strips the installed copy.
    find_program(ZQ_OBJCOPY64 x86_64-w64-mingw32-objcopy)
    if(split AND ZQ_OBJCOPY64)
      zq_install_binary(${ZQ_COMPANION_EXE} zq/kernel ON ${ZQ_OBJCOPY64})
    else()
      install(PROGRAMS ${ZQ_COMPANION_EXE} DESTINATION zq/kernel COMPONENT suite)
    endif()
    get_filename_component(companion_name "${ZQ_COMPANION_EXE}" NAME)
    file(WRITE ${PROJECT_BINARY_DIR}/release/companion.txt "zq/kernel/${companion_name}\n")
  endif()

  include(${PROJECT_SOURCE_DIR}/cmake/ZqSignatures.cmake)
  set(library ${PROJECT_BINARY_DIR}/release/zqdata.vlb)
  zq_compile_signatures(TARGET zq_release_library OUTPUT ${library}
                        SOURCES ${PROJECT_SOURCE_DIR}/suite/signatures/demo.ndb DATE ${ZQ_SIGNATURE_DATE})
  install(FILES ${library} DESTINATION zq/kernel COMPONENT suite)
  if(ZQ_WINDOWS_BITS EQUAL 64)
    set(ZQ_RELEASE_WINDOWS "64-bit Windows 7 or later")
    set(ZQ_RELEASE_EDITION "This is the 64-bit suite (-win64.zip), for 64-bit Windows.")
  else()
    set(ZQ_RELEASE_WINDOWS "Windows 7 or later, 32 or 64 bit")
    set(ZQ_RELEASE_EDITION
        "This is the 32-bit suite (-win32.zip); on 64-bit Windows the 64-bit\n  suite (-win64.zip) is the better choice.")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/suite/release/README.txt.in ${PROJECT_BINARY_DIR}/release/README.txt @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/release/README.txt ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION .
          COMPONENT suite)

  set(CPACK_PACKAGE_NAME "${ZQ_PRODUCT_NAME}")
  set(CPACK_PACKAGE_VENDOR "${ZQ_PRODUCT_NAME} developers")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Memory-scanning plug-in with its console host, scan engine and updater")
  # ZqSuite-<version>-win32.zip or -win64.zip, after the build's bitness.
  set(CPACK_PACKAGE_FILE_NAME "${ZQ_PRODUCT_NAME}-${PROJECT_VERSION}-win${ZQ_WINDOWS_BITS}")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # The ZIP holds the suite folder only; debug files are a separate install.
  set(CPACK_COMPONENTS_ALL suite)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  include(CPack)
endfunction()
