# Cross toolchain: 64-bit Windows through MinGW-w64's posix-thread compilers,
# for the 64-bit suite (preset windows64) and the 32-bit build's 64-bit
# sub-build (the plug-in's companion and the 64-bit test fixtures).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZQ_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MinGwToolchain.cmake)
