# The installed suite folder and its ZIP, end to end:
#   cmake -DBUILD=<Windows build> -DWORK=<scratch> -DCPACK=<cpack> -DWINE_RUN=<wine-run>
#         -DOBJDUMP=<objdump> [-DOBJDUMP64=<x86_64 objdump>] -DVERSION=<x.y.z> -DBITS=32|64
#         -DSPLIT=ON|OFF -P InstallTest.cmake
# Installs into WORK, checks the file list, the stripped binaries and their
# debug files, packs the ZIP, checks its file list, unpacks it and runs the
# unpacked host: --version, and a scan of the running processes.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# The layout a suite folder must have (the companion only when it is built).
set(expected
    CHANGELOG.md README.txt WyMemScan.dll ZqScan.exe tools/zqsig.exe zq/Install/ZQolX.dll
    zq/kernel/ZQDataScan.dll zq/kernel/ZqUpdate.exe zq/kernel/zqdata.vlb)
if(EXISTS "${BUILD}/release/companion.txt")
  file(READ "${BUILD}/release/companion.txt" companion)
  string(STRIP "${companion}" companion)
  list(APPEND expected "${companion}")
endif()
list(SORT expected)

function(check_equal what actual wanted)
  if(NOT "${actual}" STREQUAL "${wanted}")
    string(REPLACE ";" "\n  " actual_lines "${actual}")
    string(REPLACE ";" "\n  " wanted_lines "${wanted}")
    message(FATAL_ERROR "${what}:\n  ${actual_lines}\nexpected:\n  ${wanted_lines}")
  endif()
endfunction()

function(run_ok)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${ARGN}: exit ${code}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# Installed tree.
set(suite "${WORK}/suite")
run_ok(${CMAKE_COMMAND} --install "${BUILD}" --prefix "${suite}")
file(GLOB_RECURSE installed RELATIVE "${suite}" "${suite}/*")
list(SORT installed)
check_equal("installed suite folder" "${installed}" "${expected}")

# Section headers of a binary, read by the objdump that knows its machine
# (the 32-bit one first; the companion is a 64-bit image).
function(section_headers file)
  execute_process(COMMAND ${OBJDUMP} -h "${file}" RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0 AND OBJDUMP64)
    execute_process(COMMAND ${OBJDUMP64} -h "${file}" RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  endif()
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "cannot read the sections of ${file}: ${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# Stripped binaries that point at their debug files, which install apart.
if(SPLIT)
  run_ok(${CMAKE_COMMAND} --install "${BUILD}" --prefix "${WORK}/symbols" --component debug)
  foreach(file IN LISTS installed)
    if(NOT file MATCHES "\\.(exe|dll)$")
      continue()
    endif()
    get_filename_component(name "${file}" NAME)
    section_headers("${suite}/${file}")
    if(NOT out MATCHES "\\.gnu_debuglink" OR out MATCHES "\\.debug_info")
      message(FATAL_ERROR "${file} is not stripped with a debug link:\n${out}")
    endif()
    if(NOT EXISTS "${WORK}/symbols/debug/${name}.debug")
      message(FATAL_ERROR "no debug file for ${file} in the debug component")
    endif()
    section_headers("${WORK}/symbols/debug/${name}.debug")
    if(NOT out MATCHES "\\.debug_info")
      message(FATAL_ERROR "${name}.debug holds no debug information")
    endif()
  endforeach()
endif()

# The ZIP holds exactly the suite folder, under one top folder.
set(package_name "ZqSuite-${VERSION}-win${BITS}")
run_ok(${CPACK} --config "${BUILD}/CPackConfig.cmake" -B "${WORK}/package")
set(zip "${WORK}/package/${package_name}.zip")
if(NOT EXISTS "${zip}")
  message(FATAL_ERROR "cpack made no ${zip}")
endif()
run_ok(${CMAKE_COMMAND} -E tar tf "${zip}")
string(REPLACE "\n" ";" entries "${out}")
set(zipped "")
foreach(entry IN LISTS entries)
  if(entry STREQUAL "" OR entry MATCHES "/$")
    continue()
  endif()
  string(REPLACE "${package_name}/" "" relative "${entry}")
  if(relative STREQUAL entry)
    message(FATAL_ERROR "ZIP entry outside ${package_name}/: ${entry}")
  endif()
  list(APPEND zipped "${relative}")
endforeach()
list(SORT zipped)
check_equal("ZIP file list" "${zipped}" "${expected}")

# Unpacked as a user would, it runs as it is.
file(MAKE_DIRECTORY "${WORK}/unpacked")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${zip}" WORKING_DIRECTORY "${WORK}/unpacked" RESULT_VARIABLE code)
set(host "${WORK}/unpacked/${package_name}/ZqScan.exe")
run_ok(${WINE_RUN} "${host}" --version)
if(NOT out MATCHES "^ZqScan ${VERSION} ")
  message(FATAL_ERROR "unpacked ZqScan --version: ${out}")
endif()
run_ok(${WINE_RUN} "${host}" --json)
if(NOT out MATCHES "\"status\":\"clean\"" OR NOT out MATCHES "\"signatures\":{\"count\":5,")
  message(FATAL_ERROR "unpacked ZqScan --json: ${out}")
endif()
run_ok(${WINE_RUN} "${WORK}/unpacked/${package_name}/tools/zqsig.exe" info
       "${WORK}/unpacked/${package_name}/zq/kernel/zqdata.vlb")
if(NOT out MATCHES "signatures: 5")
  message(FATAL_ERROR "zqsig info on the shipped library: ${out}")
endif()
file(REMOVE_RECURSE "${WORK}")
