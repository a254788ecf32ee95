# Checks every tracked C/C++ source of the tree against .clang-format
# (clang-format --dry-run --Werror). Run by the CTest test clang_format:
#   cmake -DSOURCE_DIR=<tree> -P cmake/CheckFormat.cmake
# Skips, saying why, when clang-format or git is missing.
find_program(CLANG_FORMAT NAMES clang-format clang-format-16 clang-format-15 clang-format-14)
find_program(GIT NAMES git)
if(NOT CLANG_FORMAT OR NOT GIT)
  message("clang_format: skipped: clang-format or git is not installed")
  return()
endif()
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} ls-files -- *.c *.cpp *.h *.h.in
                OUTPUT_VARIABLE files RESULT_VARIABLE listed OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT listed EQUAL 0 OR files STREQUAL "")
  message("clang_format: skipped: ${SOURCE_DIR} is not a git checkout")
  return()
endif()
string(REPLACE "\n" ";" files "${files}")
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE formatted)
if(NOT formatted EQUAL 0)
  message(FATAL_ERROR "clang_format: files above differ from .clang-format; run clang-format -i on them")
endif()
message("clang_format: ${SOURCE_DIR} is formatted")
