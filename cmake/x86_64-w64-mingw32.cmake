# Cross toolchain of the 64-bit sub-build (the plug-in's companion and the
# 64-bit test fixtures) through MinGW-w64's posix-thread compilers.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZQ_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MinGwToolchain.cmake)
