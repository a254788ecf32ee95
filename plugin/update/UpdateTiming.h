// Every pause and retry limit of update completion, in one place: they decide
// how long EndingUpdate may hold its caller's thread.
#pragma once

#include <windows.h>

namespace updatetiming {

// The updater calls EndingUpdate right after it has written the new files;
// the pause gives it (and anything scanning them) time to close them before
// the list is read and the files are moved into place.
inline constexpr DWORD kPauseBeforeListMs = 2000;
// A file still held open by another process is retried this often...
inline constexpr int kMaxRetries = 20;
// ...with this pause before each retry: about one second per entry at most.
inline constexpr DWORD kPauseBeforeRetryMs = 50;

}  // namespace updatetiming
