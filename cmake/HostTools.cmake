# The build machine's own signature tool: the same zqsig sources built for
# the machine the build runs on, by a native configure of this tree driven
# from the Windows build (ZQ_HOST_TOOLS_ONLY builds nothing else). A Windows
# build compiles every signature library with it, so that building never
# starts a Windows program (some build machines cannot run 32-bit code at
# all). The library bytes do not depend on the tool's platform; the test
# zqsig_library_matches_host_tool compares them with what zqsig.exe writes.
#
# Sets ZQ_SIGNATURE_TOOL (the program) and ZQ_SIGNATURE_TOOL_TARGET (what to
# depend on), which cmake/ZqSignatures.cmake uses.
include_guard(GLOBAL)
include(ExternalProject)

set(ZQ_HOST_TOOLS_DIR "${CMAKE_BINARY_DIR}/host-tools")
ExternalProject_Add(host_tools
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${ZQ_HOST_TOOLS_DIR}"
  CMAKE_GENERATOR Ninja
  # No toolchain file: the machine's own compiler. The tool itself is not
  # shipped, so it is always optimised, whatever the Windows build type.
  CMAKE_ARGS "-DCMAKE_BUILD_TYPE=Release" "-DZQ_HOST_TOOLS_ONLY=ON"
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target zqsig
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS "${ZQ_HOST_TOOLS_DIR}/suite/engine/zqsig"
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
set(ZQ_SIGNATURE_TOOL "${ZQ_HOST_TOOLS_DIR}/suite/engine/zqsig")
set(ZQ_SIGNATURE_TOOL_TARGET host_tools)
