// ZqDemoVictim.exe [DLL]: a stand-in for an infected program. Loads the DLL
// named on its command line (if any), writes "ready <pid>" to stdout, then
// waits until its stdin is closed or it is terminated. A DLL that cannot be
// loaded ends it at once with "error <path> <code>" and exit code 2.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: ZqDemoVictim [DLL]\n");
    return 2;
  }
  if (argc == 2 && ::LoadLibraryExW(argv[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) == nullptr) {
    std::printf("error %ls %lu\n", argv[1], ::GetLastError());
    std::fflush(stdout);
    return 2;
  }
  std::printf("ready %lu\n", ::GetCurrentProcessId());
  std::fflush(stdout);
  // Blocks until the writer closes the pipe (or stdin is a file at its end);
  // a terminal's line input is read and ignored.
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  char block[256];
  DWORD read = 0;
  while (::ReadFile(input, block, sizeof block, &read, nullptr) && read != 0) {
  }
  return 0;
}
