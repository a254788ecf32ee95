#include "ScannerRegistry.h"

#include "win/NeverDestroyed.h"

#include <memory>
#include <mutex>

namespace zqdll {

std::uintptr_t ScannerRegistry::Add(std::shared_ptr<ScannerObject> object) {
  std::lock_guard hold(liveLock_);
  std::uintptr_t handle = 0;
  do {
    handle = ++generation_;  // 0 and handles still open are skipped after a wrap
  } while (handle == 0 || live_.count(handle) != 0);
  live_.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<ScannerObject> ScannerRegistry::Find(std::uintptr_t handle) {
  std::lock_guard hold(liveLock_);
  auto it = live_.find(handle);
  if (it == live_.end() || it->second->magic != ScannerObject::kMagic) return nullptr;
  return it->second;
}

bool ScannerRegistry::Remove(std::uintptr_t handle) {
  std::shared_ptr<ScannerObject> doomed;  // destroyed after the lock is released
  std::lock_guard hold(liveLock_);
  auto it = live_.find(handle);
  if (it == live_.end()) return false;
  doomed = std::move(it->second);
  live_.erase(it);
  return true;
}

namespace {

// Constructed when the DLL is loaded. Not destroyed at process exit:
// scanners still open then are left to the end of the process rather than
// torn down under the loader lock. A function-local static is avoided on
// purpose: its guard's lock, in the static runtime, allocates memory that no
// unload frees.
NeverDestroyed<ScannerRegistry> registry;

}  // namespace

ScannerRegistry& Registry() { return registry.object; }

void FreeRegistry() noexcept { std::destroy_at(&registry.object); }

}  // namespace zqdll
