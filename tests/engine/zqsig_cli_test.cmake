# zqsig end to end: compile the demo set, show it, scan clean and infected
# files, and each error exit. Run as
#   cmake -DZQSIG=<tool> -DDEMO=<demo.ndb> -DWORK=<scratch dir> -P zqsig_cli_test.cmake
# The infected sample is assembled here from the hex of the demo set, so the
# test file never exists in the source tree.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(run expected_exit)
  execute_process(COMMAND ${ZQSIG} ${ARGN} RESULT_VARIABLE exit_code
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT exit_code EQUAL expected_exit)
    message(FATAL_ERROR "zqsig ${ARGN}: exit ${exit_code}, expected ${expected_exit}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect text haystack)
  string(FIND "${haystack}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected '${text}' in:\n${haystack}")
  endif()
endfunction()

set(lib "${WORK}/demo.vlb")
run(0 compile "${DEMO}" -o "${lib}" --date 20240229)
run(0 info "${lib}")
expect("format version: 3" "${out}")
expect("build date: 20240229" "${out}")
expect("signatures: 5" "${out}")
expect("index: stored" "${out}")

# Without its index the library is smaller and still loads (building it).
set(bare "${WORK}/bare.vlb")
run(0 compile "${DEMO}" -o "${bare}" --date 20240229 --no-index)
run(0 info "${bare}")
expect("index: built on load" "${out}")
file(SIZE "${lib}" lib_size)
file(SIZE "${bare}" bare_size)
if(NOT bare_size LESS lib_size)
  message(FATAL_ERROR "--no-index gave ${bare_size} bytes, the indexed library ${lib_size}")
endif()

# The test file: the hex of the demo set's first signature, as text.
file(STRINGS "${DEMO}" eicar_line REGEX "^Eicar-Test-Signature:")
string(REGEX REPLACE "^[^:]*:[^:]*:[^:]*:" "" hex "${eicar_line}")
string(LENGTH "${hex}" hex_length)
set(text "")
math(EXPR last "${hex_length} - 2")
foreach(i RANGE 0 ${last} 2)
  string(SUBSTRING "${hex}" ${i} 2 byte)
  math(EXPR code "0x${byte}")
  string(ASCII ${code} char)
  string(APPEND text "${char}")
endforeach()
file(WRITE "${WORK}/infected.txt" "${text}\n")
file(WRITE "${WORK}/clean.txt" "nothing to see here\n")

run(0 scan "${lib}" "${WORK}/clean.txt")
run(1 scan "${lib}" "${WORK}/clean.txt" "${WORK}/infected.txt")
expect("${WORK}/infected.txt: Eicar-Test-Signature FOUND" "${out}")
run(1 scan "${bare}" "${WORK}/clean.txt" "${WORK}/infected.txt")
expect("${WORK}/infected.txt: Eicar-Test-Signature FOUND" "${out}")

# Errors: missing file (the other files are still scanned, and their detection
# sets the exit code), corrupt library,
# bad signature line, bad usage.
run(1 scan "${lib}" "${WORK}/missing.bin" "${WORK}/infected.txt")
expect("cannot read '${WORK}/missing.bin'" "${err}")
expect("infected.txt: Eicar-Test-Signature FOUND" "${out}")
file(WRITE "${WORK}/broken.vlb" "ZQVLB but not really a library")
run(2 info "${WORK}/broken.vlb")
expect("is not a usable signature library" "${err}")
run(2 scan "${WORK}/nolib.vlb" "${WORK}/clean.txt")
expect("cannot read library" "${err}")
file(WRITE "${WORK}/bad.ndb" "# fine\nGood:0:*:41424344\nBad:0:*:4142{3\n")
run(2 compile "${WORK}/bad.ndb" -o "${WORK}/bad.vlb")
expect("${WORK}/bad.ndb:3:13: expected '}'" "${err}")
if(EXISTS "${WORK}/bad.vlb")
  message(FATAL_ERROR "a failed compile left a library behind")
endif()
run(2 compile "${DEMO}")
run(2 frobnicate)

# A mixed database with lines this engine cannot take: without the option
# the first stops compilation; with it each is listed and the rest compiled.
file(WRITE "${WORK}/mixed.ndb" "Good:0:*:41424344\nOops:0:*:4d5a\nLater:0:*:45464748:999\nHtml:3:*:45464748\n")
file(WRITE "${WORK}/mixed.ldb" "Both;Target:0;0&1;41424344;EOF-4:45464748\nRegex;Target:0;0;0/x+/\n")
run(2 compile "${WORK}/mixed.ndb" "${WORK}/mixed.ldb" -o "${WORK}/mixed.vlb")
expect("mixed.ndb:2:10: signature too short" "${err}")
run(0 compile "${WORK}/mixed.ndb" "${WORK}/mixed.ldb" -o "${WORK}/mixed.vlb" --skip-unsupported)
expect("skipped ${WORK}/mixed.ndb:2:10: signature too short" "${err}")
expect("skipped ${WORK}/mixed.ldb:2:18: unsupported: PCRE subsignature" "${err}")
expect("2 signatures skipped" "${err}")
expect("1 signatures left out: their functionality level" "${err}")
expect("1 signatures compiled for target types this engine does not recognise" "${err}")
run(0 info "${WORK}/mixed.vlb" --list)
expect("signatures: 3" "${out}")
expect("Html\textended\ttarget 3 HTML (inactive)\t*" "${out}")
expect("Both\tlogical\ttarget 0 any\t2 subsignatures" "${out}")
file(WRITE "${WORK}/both.txt" "..ABCD..EFGH")
run(1 scan "${WORK}/mixed.vlb" "${WORK}/both.txt")
expect("both.txt: Both FOUND" "${out}")

# The clean-corpus check names each signature and file that fires.
file(MAKE_DIRECTORY "${WORK}/corpus/sub")
file(WRITE "${WORK}/corpus/a.txt" "nothing")
file(WRITE "${WORK}/corpus/sub/b.txt" "xxABCDxx")
run(1 check "${WORK}/mixed.vlb" --clean "${WORK}/corpus")
expect("Good fires on clean file ${WORK}/corpus/sub/b.txt" "${out}")
file(REMOVE "${WORK}/corpus/sub/b.txt")
run(0 check "${WORK}/mixed.vlb" --clean "${WORK}/corpus")
expect("1 clean files scanned, 0 detections" "${out}")
run(2 check "${WORK}/mixed.vlb" --clean "${WORK}/no-such-folder")
run(2 check "${WORK}/mixed.vlb" "${WORK}/corpus")

# Error texts that name what is wrong (a folder without -r: see below).
run(2 compile "${DEMO}" -o "${WORK}/dated.vlb" --date 20230230)
expect("--date expects a real calendar day" "${err}")
file(WRITE "${WORK}/empty.ndb" "# nothing but a comment\n")
run(2 compile "${WORK}/empty.ndb" -o "${WORK}/empty.vlb")
expect("no signatures in the source" "${err}")
run(0 compile "${WORK}/empty.ndb" -o "${WORK}/empty.vlb" --allow-empty)
run(0 info "${WORK}/empty.vlb")
expect("signatures: 0" "${out}")

# Conventions: --version and --help on stdout with exit 0.
run(0 --version)
expect("zqsig " "${out}")
run(0 --help)
expect("scan [-r] [--quiet]" "${out}")

# Folders need -r; with it every file below is scanned, in name order.
file(MAKE_DIRECTORY "${WORK}/tree/sub")
file(WRITE "${WORK}/tree/a.txt" "clean\n")
file(WRITE "${WORK}/tree/sub/b.txt" "${text}\n")
run(2 scan "${lib}" "${WORK}/tree")
expect("'${WORK}/tree' is a folder; use -r" "${err}")
run(1 scan -r "${lib}" "${WORK}/tree")
expect("${WORK}/tree/sub/b.txt: Eicar-Test-Signature FOUND" "${out}")
run(0 scan --recursive "${lib}" "${WORK}/tree/a.txt")

# "-" is standard input.
execute_process(COMMAND ${ZQSIG} scan "${lib}" - INPUT_FILE "${WORK}/infected.txt"
                RESULT_VARIABLE exit_code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT exit_code EQUAL 1 OR NOT out MATCHES "stdin: Eicar-Test-Signature FOUND")
  message(FATAL_ERROR "scan of stdin: exit ${exit_code}\n${out}${err}")
endif()
execute_process(COMMAND ${ZQSIG} scan "${lib}" - INPUT_FILE "${WORK}/clean.txt" RESULT_VARIABLE exit_code)
if(NOT exit_code EQUAL 0)
  message(FATAL_ERROR "scan of clean stdin: exit ${exit_code}")
endif()

# --quiet prints nothing but errors; a detection outweighs an error, as with
# clamscan.
run(1 scan --quiet "${lib}" "${WORK}/missing.bin" "${WORK}/infected.txt")
if(NOT out STREQUAL "")
  message(FATAL_ERROR "--quiet printed:\n${out}")
endif()
expect("cannot read '${WORK}/missing.bin'" "${err}")
run(2 scan "${lib}" "${WORK}/missing.bin" "${WORK}/clean.txt")
run(2 scan --frobnicate "${lib}" "${WORK}/clean.txt")
