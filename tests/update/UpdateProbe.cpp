// A stand-in host for the update-check tests: copied into a suite layout
// (so that its own folder is the host folder), it runs the update hooks as a
// scan run does and prints what they returned. Commands, in order:
//   state=<n>   sets ZQ_FIXTURE_STATE for the fixture components
//   check       prints "check <result of CheckForUpdate>"
//   run-hooks   CheckForUpdate, then LaunchUpdater when it returned 1;
//               prints "check <result>"
//   launch      LaunchUpdater alone; prints "launched"
#include "module/ModuleState.h"
#include "update/UpdateCheck.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  // The module-wide wrapper, as a run uses it.
  ZqExpert::CUpdateModule& component = updateModule;
  for (int i = 1; i < argc; ++i) {
    const char* command = argv[i];
    if (std::strncmp(command, "state=", 6) == 0) {
      ::SetEnvironmentVariableA("ZQ_FIXTURE_STATE", command + 6);
    } else if (std::strcmp(command, "check") == 0) {
      std::printf("check %d\n", static_cast<int>(CheckForUpdate(component)));
    } else if (std::strcmp(command, "run-hooks") == 0) {
      const std::int32_t due = CheckForUpdate(component);
      if (due) LaunchUpdater();
      std::printf("check %d\n", static_cast<int>(due));
    } else if (std::strcmp(command, "launch") == 0) {
      LaunchUpdater();
      std::printf("launched\n");
    } else {
      std::fprintf(stderr, "unknown command: %s\n", command);
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
