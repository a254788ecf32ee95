// ExclusiveLock: a slim reader/writer lock taken exclusively, for
// std::lock_guard in the suite's DLLs.
//
// The standard mutex, built on the static runtime's threads library,
// allocates its state on first use and has no destructor that frees it, so a
// DLL that is loaded and unloaded again and again would keep one per load.
// This lock allocates nothing.
#pragma once

#include <windows.h>

class ExclusiveLock {
 public:
  ExclusiveLock() = default;
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  void lock() noexcept { ::AcquireSRWLockExclusive(&lock_); }
  void unlock() noexcept { ::ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};
