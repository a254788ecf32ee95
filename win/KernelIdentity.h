// What the kernel says a module is: the file its image section was mapped
// from and the extent of that mapping. A process can rewrite its own loader
// list (the names and sizes the process-status library reports), but not
// these: the scan pass reads and remediation acts on them only.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct KernelIdentity {
  void* base = nullptr;      // where the image is mapped in its process
  std::wstring path;         // drive path of the mapped file
  std::uint64_t extent = 0;  // bytes from the base to the end of the mapping
  // Bytes of free address space that begin where the mapping ends, as the
  // kernel answered when the extent was measured (0 when that space was not
  // free, or was not asked about). Measuring the extent asks about the
  // region after the mapping anyway; keeping the answer spares the memory
  // walk a round trip through the process. Only ever a free gap: committed
  // memory is always asked about afresh.
  std::uint64_t freeAfter = 0;
};

// The machine's drive letters with the device each names
// ("\Device\HarddiskVolume3" -> "C:"), read once per pass: the kernel names
// mapped files by device.
class DeviceMap {
 public:
  // Reads the current drives. May throw std::bad_alloc.
  static DeviceMap Current();
  void Add(std::wstring device, std::wstring drive) { devices_.emplace_back(std::move(device), std::move(drive)); }
  // `mapped` as a drive path: Windows answers "\Device\HarddiskVolume3\x.dll",
  // Wine "\??\C:\x.dll"; a name under no known device comes back empty.
  // May throw std::bad_alloc.
  std::wstring DrivePath(std::wstring_view mapped) const;

 private:
  std::vector<std::pair<std::wstring, std::wstring>> devices_;
};

// The identity of the image mapped at `base` in `process` (opened with query
// and read rights): nullopt when `base` is not the start of an image mapping,
// or the kernel names no file for it. May throw std::bad_alloc.
std::optional<KernelIdentity> QueryKernelIdentity(HANDLE process, void* base, const DeviceMap& devices);

// `size` rounded up to whole pages of this machine.
std::uint64_t RoundUpToPage(std::uint64_t size) noexcept;

// A mapping's extent and the free address space just after it.
struct MappingMeasure {
  std::uint64_t extent = 0;     // 0 when `base` starts no mapping
  std::uint64_t freeAfter = 0;  // see KernelIdentity::freeAfter
};

// The extent of the mapping that starts at `base` in `process`, as the kernel
// has it, with the free gap after it when the kernel said there is one.
MappingMeasure MeasureMapping(HANDLE process, void* base) noexcept;

// Bytes from `base` (the start of a mapping in `process`) to the end of that
// mapping, as the kernel has it; 0 when `base` starts no mapping.
std::uint64_t MappingExtent(HANDLE process, void* base) noexcept;

// True when two paths name the same file for the purpose of telling a
// rewritten loader entry: case (ASCII and otherwise, as the file system
// folds it) and 8.3 short names are not differences. May throw std::bad_alloc.
bool SameFilePath(const std::wstring& a, const std::wstring& b);
