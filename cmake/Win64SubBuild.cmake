# CMake cannot mix two target compilers in one tree, so the 64-bit programs
# (the plug-in's companion ZqCompanion64.exe, 64-bit test victims and DLLs)
# come from a second configure of this source tree with the x86_64 toolchain,
# driven from here. Its output lands in bin/x64 of this build; the target
# `win64` builds it, and everything that needs a 64-bit file depends on it.
include(ExternalProject)
set(ZQ_WIN64_OUTPUT_DIR "${CMAKE_BINARY_DIR}/bin/x64")
ExternalProject_Add(win64
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${CMAKE_BINARY_DIR}/win64"
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/x86_64-w64-mingw32.cmake"
    "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
    "-DZQ_WIN64_OUTPUT_DIR=${ZQ_WIN64_OUTPUT_DIR}"
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS "${ZQ_WIN64_OUTPUT_DIR}/ZqCompanion64.exe"
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
set(ZQ_COMPANION_EXE "${ZQ_WIN64_OUTPUT_DIR}/ZqCompanion64.exe")
