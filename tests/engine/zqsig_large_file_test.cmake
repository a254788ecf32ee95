# zqsig on a sparse file of 4 GiB + 1 KiB with a marker past the first 4 GiB:
# the file is mapped, not read into memory, and the match is found although
# it starts beyond every 32-bit offset. Skips (exit 77) where the file
# system cannot hold a sparse file.
#   cmake -DZQSIG=<tool> -DWORK=<scratch dir> -P zqsig_large_file_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(big "${WORK}/big.bin")

function(must)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    file(REMOVE_RECURSE "${WORK}")
    message("SKIP: cannot make a sparse file here (${ARGN}: ${err})")
    cmake_language(EXIT 77)
  endif()
endfunction()

# "ZQ-FAR-MARKER", 13 bytes, written at 4 GiB + 100.
file(WRITE "${WORK}/marker.bin" "ZQ-FAR-MARKER")
must(truncate -s 4295033856 "${big}")
must(dd if=${WORK}/marker.bin of=${big} bs=1 seek=4294967396 conv=notrunc status=none)
execute_process(COMMAND du -k "${big}" OUTPUT_VARIABLE usage)
string(REGEX MATCH "^[0-9]+" kib "${usage}")
if(kib GREATER 65536)
  file(REMOVE_RECURSE "${WORK}")
  message("SKIP: the file system does not keep the file sparse (${kib} KiB used)")
  cmake_language(EXIT 77)
endif()

file(WRITE "${WORK}/far.ndb" "Far.Marker:0:*:5a512d4641522d4d41524b4552\nFar.Gap:0:*:5a512d464152{0-16}4b4552\n")
execute_process(COMMAND "${ZQSIG}" compile "${WORK}/far.ndb" -o "${WORK}/far.vlb" RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "compile failed")
endif()
execute_process(COMMAND "${ZQSIG}" scan "${WORK}/far.vlb" "${big}" RESULT_VARIABLE code OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
file(REMOVE_RECURSE "${WORK}")
if(NOT code EQUAL 1 OR NOT out MATCHES "big.bin: Far.Marker FOUND" OR NOT out MATCHES "big.bin: Far.Gap FOUND")
  message(FATAL_ERROR "expected both markers past 4 GiB, got exit ${code}:\n${out}${err}")
endif()
