# CMake cannot mix two target compilers in one tree, so the programs of the
# other bitness that a Windows build needs come from a second configure of
# this source tree with the other toolchain, driven from here:
#   - the 32-bit build takes its 64-bit programs from the sub-build `win64`
#     (the plug-in's companion ZqCompanion64.exe, 64-bit demo and test
#     victims and DLLs), in bin/x64;
#   - the 64-bit build takes 32-bit test victims and DLLs from the sub-build
#     `win32_fixtures`, in bin/x86, to test the 64-bit plug-in on 32-bit
#     (WoW64) processes.
# Everything that needs one of these files depends on the sub-build's target.
# Building them runs nothing of what they make.
include_guard(GLOBAL)
include(ExternalProject)

# zq_sub_build(<target> <toolchain file> <output dir> <mode variable> <byproducts>...)
function(zq_sub_build target toolchain output_dir mode)
  ExternalProject_Add(${target}
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${CMAKE_BINARY_DIR}/${target}"
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS
      "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/${toolchain}"
      "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
      "-D${mode}=ON"
      "-DZQ_SUBBUILD_OUTPUT_DIR=${output_dir}"
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${ARGN}
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
endfunction()
