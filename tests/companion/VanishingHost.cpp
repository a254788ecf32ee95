// A stand-in for a plug-in host that dies mid-pass: starts the companion
// given on its command line, writes the companion's process id, and ends
// itself abruptly, without stopping the companion.
#include "companion/CompanionClient.h"

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  CompanionClient client;
  if (client.Start(argv[1]) != CompanionStart::Started) return 3;
  std::printf("%lu\n", ::GetProcessId(client.Process()));
  std::fflush(stdout);
  ::TerminateProcess(::GetCurrentProcess(), 9);
  return 0;
}
