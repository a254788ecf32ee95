#include "ScannerRegistry.h"

namespace zqdll {

std::uintptr_t ScannerRegistry::Add(std::shared_ptr<ScannerObject> object) {
  std::lock_guard lock(mutex_);
  std::uintptr_t handle = 0;
  do {
    handle = ++generation_;  // 0 and handles still open are skipped after a wrap
  } while (handle == 0 || live_.count(handle) != 0);
  live_.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<ScannerObject> ScannerRegistry::Find(std::uintptr_t handle) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(handle);
  if (it == live_.end() || it->second->magic != ScannerObject::kMagic) return nullptr;
  return it->second;
}

bool ScannerRegistry::Remove(std::uintptr_t handle) {
  std::shared_ptr<ScannerObject> doomed;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  auto it = live_.find(handle);
  if (it == live_.end()) return false;
  doomed = std::move(it->second);
  live_.erase(it);
  return true;
}

ScannerRegistry& Registry() {
  // Never destroyed: a scanner still open at process exit must not be torn
  // down under the loader lock.
  static ScannerRegistry* registry = new ScannerRegistry;
  return *registry;
}

}  // namespace zqdll
