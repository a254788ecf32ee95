// The live scanners of the DLL, keyed by the handle value handed out.
//
// A handle is only ever looked up here, never dereferenced as given: a null,
// garbage or already deleted handle is simply not found. Handles are not
// addresses but numbers from a generation counter, so a closed handle stays
// refused even when a new scanner reuses its memory (until 2^32 more
// scanners have been opened). Lookups hand out a shared owner, so a
// DataScanDelete on another thread while a scan is running only drops the
// registry's reference; the scanner dies when the scan ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "win/ExclusiveLock.h"
#include "zqengine.h"

namespace zqdll {

struct ScannerObject {
  static constexpr std::uint32_t kMagic = 0x4E435351;  // "QSCN"
  std::uint32_t magic = kMagic;
  zq::Scanner scanner;
  // One scan at a time per scanner, from any thread, including a scan
  // started from inside the callback of a running one: a flag, not a mutex
  // that the scanning thread could try to take twice.
  std::atomic<bool> scanning{false};

  explicit ScannerObject(std::shared_ptr<const zq::Database> db) : scanner(std::move(db)) {}
  ~ScannerObject() { magic = 0; }
};

class ScannerRegistry {
 public:
  // Returns the new handle (never 0).
  std::uintptr_t Add(std::shared_ptr<ScannerObject> object);
  // Null when `handle` is not a live scanner.
  std::shared_ptr<ScannerObject> Find(std::uintptr_t handle);
  // False when `handle` is not a live scanner.
  bool Remove(std::uintptr_t handle);

 private:
  ExclusiveLock liveLock_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<ScannerObject>> live_;
  std::uint32_t generation_ = 0;  // the last handle handed out
};

// The DLL's one registry: created when the DLL is loaded, lives until it is
// unloaded.
ScannerRegistry& Registry();
// Frees the registry and every scanner still in it. Only for the unload by
// FreeLibrary, when no thread can be inside the DLL any more.
void FreeRegistry() noexcept;

}  // namespace zqdll
