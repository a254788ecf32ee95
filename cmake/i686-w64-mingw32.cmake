# Cross toolchain: 32-bit Windows through MinGW-w64's posix-thread compilers,
# for the 32-bit suite (preset windows) and the 64-bit build's 32-bit
# sub-build (test fixtures).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZQ_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MinGwToolchain.cmake)
