#include "win/KernelIdentity.h"

#include "win/PathRules.h"
#include "win/UniqueHandle.h"

#include <cstring>

namespace {

constexpr std::size_t kMaxNameChars = 32768;
// NtQueryVirtualMemory's information class for the name of a mapped file.
constexpr int kMemoryMappedFileName = 2;
// No image has more regions than this; a walk that finds more is cut off.
constexpr int kMaxRegions = 1 << 16;

bool StartsWithFolded(std::wstring_view text, std::wstring_view prefix) noexcept {
  return text.size() >= prefix.size() && EqualPathsAsciiNoCase(text.substr(0, prefix.size()), prefix);
}

bool Query(HANDLE process, const std::uint8_t* at, MEMORY_BASIC_INFORMATION& info) noexcept {
  return ::VirtualQueryEx(process, at, &info, sizeof(info)) == sizeof(info);
}

bool AllocatedFrom(HANDLE process, const std::uint8_t* at, void* base) noexcept {
  MEMORY_BASIC_INFORMATION info{};
  return Query(process, at, info) && info.AllocationBase == base;
}

// The size of the free region the kernel described in `after`, when it
// starts exactly at `end`, the end of a mapping; 0 for anything else.
std::uint64_t FreeGapAt(const std::uint8_t* end, const MEMORY_BASIC_INFORMATION& after) noexcept {
  if (after.State != MEM_FREE || after.BaseAddress != end) return 0;
  return after.RegionSize;
}

// The size the image's own header gives, rounded up to whole pages: where
// its mapping ends if the header is true. Only a hint: the process can
// rewrite its headers, so the kernel confirms it.
std::uint64_t HeaderExtent(HANDLE process, void* base) noexcept {
  const auto* image = static_cast<const std::uint8_t*>(base);
  std::int32_t headerOffset = 0;
  std::uint32_t sizeOfImage = 0;
  SIZE_T read = 0;
  // e_lfanew, then SizeOfImage: 56 bytes into the optional header in both
  // the 32- and the 64-bit layout, which follows the signature and the
  // 20-byte file header.
  if (!::ReadProcessMemory(process, image + 0x3C, &headerOffset, sizeof(headerOffset), &read) ||
      read != sizeof(headerOffset) || headerOffset <= 0 || headerOffset > 0x10000000) {
    return 0;
  }
  if (!::ReadProcessMemory(process, image + headerOffset + 4 + 20 + 56, &sizeOfImage, sizeof(sizeOfImage), &read) ||
      read != sizeof(sizeOfImage)) {
    return 0;
  }
  return RoundUpToPage(sizeOfImage);
}

// The kernel's name of the file mapped at `base`, asked of the kernel
// itself: the process-status library's GetMappedFileNameW answers through a
// buffer of 260 characters under Wine, and a longer name would be lost.
std::wstring MappedName(HANDLE process, void* base) {
  using NtQueryVirtualMemoryFn = LONG(NTAPI*)(HANDLE, void*, int, void*, SIZE_T, SIZE_T*);
  static const auto query = GetProc<NtQueryVirtualMemoryFn>(::GetModuleHandleW(L"ntdll.dll"), "NtQueryVirtualMemory");
  if (query == nullptr) return {};
  // UNICODE_STRING, then the name's characters; names are at most 32,767
  // characters long.
  struct SectionName {
    USHORT length;
    USHORT maximumLength;
    const wchar_t* buffer;
  };
  std::vector<std::uint8_t> reply(sizeof(SectionName) + kMaxNameChars * sizeof(wchar_t));
  if (query(process, base, kMemoryMappedFileName, reply.data(), reply.size(), nullptr) < 0) return {};
  SectionName name{};
  std::memcpy(&name, reply.data(), sizeof(name));
  const auto* first = reinterpret_cast<const std::uint8_t*>(name.buffer);
  // The characters must lie inside the reply: the kernel writes them there.
  if (first < reply.data() || first + name.length > reply.data() + reply.size()) return {};
  return std::wstring(reinterpret_cast<const wchar_t*>(first), name.length / sizeof(wchar_t));
}

}  // namespace

std::uint64_t RoundUpToPage(std::uint64_t size) noexcept {
  static const std::uint64_t page = [] {
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    return system.dwPageSize ? std::uint64_t{system.dwPageSize} : std::uint64_t{4096};
  }();
  return (size + page - 1) / page * page;
}

// Under Wine each query of another process's memory is a round trip through
// that process, so the header's size is tried first, with two queries at its
// ends; only a header that does not match the mapping costs a walk over
// every region. Either way the last query describes the region just after
// the mapping.
MappingMeasure MeasureMapping(HANDLE process, void* base) noexcept {
  auto* at = static_cast<std::uint8_t*>(base);
  const std::uint64_t hint = HeaderExtent(process, base);
  MEMORY_BASIC_INFORMATION info{};
  if (hint > 0 && AllocatedFrom(process, at + hint - 1, base)) {
    // No answer past the mapping: it ends the address space.
    const bool answered = Query(process, at + hint, info);
    if (!answered) return {hint, 0};
    if (info.AllocationBase != base) return {hint, FreeGapAt(at + hint, info)};
  }
  std::uint64_t extent = 0;
  for (int region = 0; region < kMaxRegions; ++region) {
    if (!Query(process, at, info)) return {extent, 0};
    if (info.AllocationBase != base) return {extent, extent ? FreeGapAt(at, info) : 0};
    if (info.RegionSize == 0) break;
    extent += info.RegionSize;
    at += info.RegionSize;
  }
  return {extent, 0};
}

std::uint64_t MappingExtent(HANDLE process, void* base) noexcept { return MeasureMapping(process, base).extent; }

DeviceMap DeviceMap::Current() {
  DeviceMap map;
  const DWORD drives = ::GetLogicalDrives();
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    if ((drives & (1u << (letter - L'A'))) == 0) continue;
    const wchar_t drive[] = {letter, L':', L'\0'};
    wchar_t device[MAX_PATH] = {};
    // The first of the names the drive stands for.
    if (::QueryDosDeviceW(drive, device, MAX_PATH) == 0) continue;
    map.Add(device, drive);
  }
  return map;
}

std::wstring DeviceMap::DrivePath(std::wstring_view mapped) const {
  // The object manager's own names: "\??\C:\x" and "\??\UNC\server\share\x".
  if (StartsWithFolded(mapped, L"\\??\\UNC\\")) return L"\\\\" + std::wstring(mapped.substr(8));
  if (StartsWithFolded(mapped, L"\\??\\")) return std::wstring(mapped.substr(4));
  if (StartsWithFolded(mapped, L"\\Device\\Mup\\")) return L"\\\\" + std::wstring(mapped.substr(12));
  for (const auto& [device, drive] : devices_) {
    if (!device.empty() && mapped.size() > device.size() && mapped[device.size()] == L'\\' &&
        StartsWithFolded(mapped, device)) {
      return drive + std::wstring(mapped.substr(device.size()));
    }
  }
  return {};
}

std::optional<KernelIdentity> QueryKernelIdentity(HANDLE process, void* base, const DeviceMap& devices) {
  if (base == nullptr) return std::nullopt;
  MEMORY_BASIC_INFORMATION info{};
  if (::VirtualQueryEx(process, base, &info, sizeof(info)) != sizeof(info) || info.Type != MEM_IMAGE ||
      info.AllocationBase != base) {
    return std::nullopt;
  }
  const std::wstring mapped = MappedName(process, base);
  std::wstring path = devices.DrivePath(mapped);
  if (path.empty()) return std::nullopt;
  const MappingMeasure mapping = MeasureMapping(process, base);
  return KernelIdentity{base, std::move(path), mapping.extent, mapping.freeAfter};
}

namespace {

bool EqualIgnoringCase(const std::wstring& a, const std::wstring& b) noexcept {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::wstring LongName(const std::wstring& path) {
  const std::wstring query = LongPathForm(path);
  const DWORD needed = ::GetLongPathNameW(query.c_str(), nullptr, 0);
  if (needed == 0) return path;
  std::wstring name(needed, L'\0');
  const DWORD length = ::GetLongPathNameW(query.c_str(), name.data(), needed);
  if (length == 0 || length >= needed) return path;
  name.resize(length);
  return WithoutLongPathPrefix(name);
}

}  // namespace

bool SameFilePath(const std::wstring& a, const std::wstring& b) {
  return EqualIgnoringCase(a, b) || EqualIgnoringCase(LongName(a), LongName(b));
}
