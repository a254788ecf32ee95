// Whether a process whose handle is held has ended: the one test every
// program of the suite uses before it reports a failed read or listing.
#pragma once

#include <windows.h>

// True once `process` (opened with query rights) has ended. A process that
// exits with code 259 (STILL_ACTIVE) is taken as running.
inline bool HasEnded(HANDLE process) noexcept {
  DWORD exitCode = 0;
  return ::GetExitCodeProcess(process, &exitCode) && exitCode != STILL_ACTIVE;
}
