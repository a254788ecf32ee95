#include "ProcessReader.h"

#include "win/ProcessEnded.h"

#include "win/KernelIdentity.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <new>
#include <string>

using zqcompanion::RemoteModule;
using zqcompanion::Status;

namespace {

constexpr DWORD kProcessQueryAndRead = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
constexpr DWORD kInitialPathChars = 1024;

// Lists the module handles, growing the array until the listing fits (a
// listing that fills the array exactly may have been cut).
bool ListModuleHandles(HANDLE process, std::vector<HMODULE>& handles) {
  for (std::size_t count = 256; count <= zqcompanion::kMaxModules * 2; count *= 2) {
    handles.assign(count, nullptr);
    DWORD bytesNeeded = 0;
    const DWORD bytes = static_cast<DWORD>(count * sizeof(HMODULE));
    if (!::EnumProcessModulesEx(process, handles.data(), bytes, &bytesNeeded, LIST_MODULES_ALL)) return false;
    if (bytesNeeded < bytes) {
      handles.resize(bytesNeeded / sizeof(HMODULE));
      return true;
    }
  }
  return false;
}

// The whole path, however long; empty when it cannot be read.
std::wstring ModulePath(HANDLE process, HMODULE module) {
  for (DWORD capacity = kInitialPathChars; capacity <= zqcompanion::kMaxPathUnits + 1; capacity *= 2) {
    std::wstring buffer(capacity, L'\0');
    const DWORD length = ::GetModuleFileNameExW(process, module, buffer.data(), capacity);
    if (length == 0) return {};
    if (length < capacity - 1) {
      buffer.resize(length);
      return buffer;
    }
  }
  return {};
}

using ModuleEntries = std::vector<RemoteModule>;

// One loader entry with what the kernel says of the image at its base: the
// plug-in reads and acts on the kernel's file and extent; the loader's path
// and size, which the process can rewrite, only show tampering. A loader
// entry whose base is no image mapping is still reported (with no file), so
// that the plug-in can say why it was not read.
void AddModule(HANDLE process, const DeviceMap& devices, std::uint64_t base, std::uint32_t loaderSize,
               std::wstring loaderPath, ModuleEntries& modules) {
  RemoteModule module{base, 0, {}, loaderSize, std::move(loaderPath)};
  const auto identity =
      QueryKernelIdentity(process, reinterpret_cast<void*>(static_cast<std::uintptr_t>(base)), devices);
  if (identity && identity->path.size() <= zqcompanion::kMaxPathUnits) {
    module.extent = identity->extent;
    module.file = identity->path;
  }
  if (module.loaderPath.size() > zqcompanion::kMaxPathUnits) module.loaderPath.clear();
  if (module.file.empty() && module.loaderPath.empty()) return;
  modules.push_back(std::move(module));
}

// The modules through one tool-help snapshot: base, size and path of every
// module in one pass over the process's loader list. Windows' process-status
// functions walk that list again for every module they are asked about,
// which under Wine made listing four times slower. A path that fills the
// snapshot's fixed field may have been cut, and a cut path can name another
// file: it is read again whole.
bool ListBySnapshot(HANDLE process, DWORD processId, const DeviceMap& devices, ModuleEntries& modules) {
  UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, processId));
  if (!snapshot) return false;
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Module32FirstW(snapshot.get(), &entry); more; more = ::Module32NextW(snapshot.get(), &entry)) {
    std::wstring path(entry.szExePath);
    if (path.size() >= MAX_PATH - 1) path = ModulePath(process, entry.hModule);
    AddModule(process, devices, reinterpret_cast<std::uintptr_t>(entry.modBaseAddr), entry.modBaseSize, std::move(path),
              modules);
    if (modules.size() > zqcompanion::kMaxModules) return true;
  }
  return !modules.empty();
}

// The same through the process-status functions, when no snapshot can be had.
bool ListByModuleHandles(HANDLE process, const DeviceMap& devices, ModuleEntries& modules) {
  std::vector<HMODULE> handles;
  if (!ListModuleHandles(process, handles)) return false;
  for (HMODULE handle : handles) {
    MODULEINFO info{};
    // The handle is the module's base; the loader's size is only compared.
    if (!::GetModuleInformation(process, handle, &info, sizeof(info))) info.SizeOfImage = 0;
    AddModule(process, devices, reinterpret_cast<std::uintptr_t>(handle), info.SizeOfImage, ModulePath(process, handle),
              modules);
    if (modules.size() > zqcompanion::kMaxModules) return true;
  }
  return true;
}

}  // namespace

Status ProcessReader::List(DWORD processId, std::vector<RemoteModule>& modules) {
  modules.clear();
  listed_.clear();
  regions_.clear();
  processId_ = processId;
  process_.reset(::OpenProcess(kProcessQueryAndRead, FALSE, processId));
  if (!process_) return Status::ProcessNotOpened;
  // The drives as they are now: the kernel names each mapped file by device.
  const DeviceMap devices = DeviceMap::Current();
  if (!ListBySnapshot(process_.get(), processId, devices, modules)) {
    modules.clear();
    if (!ListByModuleHandles(process_.get(), devices, modules)) {
      modules.clear();
      return HasEnded(process_.get()) ? Status::ProcessGone : Status::ProcessNotOpened;
    }
  }
  if (modules.size() > zqcompanion::kMaxModules) {
    modules.clear();
    return Status::TooLarge;
  }
  listed_ = modules;
  return Status::Ok;
}

bool ProcessReader::IsListed(const zqcompanion::ReadRequest& request) const noexcept {
  if (!process_ || request.processId != processId_) return false;
  for (const auto& module : listed_) {
    if (module.base == request.base && module.extent == request.size && module.extent != 0) return true;
  }
  return false;
}

Status ProcessReader::Read(const zqcompanion::ReadRequest& request, std::vector<std::uint8_t>& image) {
  image.clear();
  if (!IsListed(request)) return Status::NotListed;
  try {
    image.resize(request.size);
  } catch (const std::bad_alloc&) {
    return Status::TooLarge;
  }
  SIZE_T bytesRead = 0;
  const auto base = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(request.base));
  if (!::ReadProcessMemory(process_.get(), base, image.data(), image.size(), &bytesRead) || bytesRead != image.size()) {
    image.clear();
    return HasEnded(process_.get()) ? Status::ProcessGone : Status::Unreadable;
  }
  return Status::Ok;
}

namespace {

static_assert(kDefaultRegionCapBytes == zqcompanion::kMaxRegionBytes,
              "the plug-in's walk and the companion's keep one cap");

zqcompanion::RemoteExtent ToRemote(const MemoryExtent& extent) {
  const auto kind = extent.kind == RegionKind::HiddenImage ? zqcompanion::ExtentKind::HiddenImage
                                                           : zqcompanion::ExtentKind::ExecutableMemory;
  // A path the protocol cannot carry leaves the image without a file: it is
  // still scanned, and only its process can be acted on.
  std::wstring file = extent.mappedPath.size() <= zqcompanion::kMaxPathUnits ? extent.mappedPath : std::wstring();
  return {kind, extent.allocationBase, extent.base, extent.size, extent.protection, std::move(file)};
}

void CopyCounts(const MemoryMap& map, zqcompanion::RegionListing& listing) noexcept {
  listing.end = map.end == WalkEnd::QueryFailed      ? zqcompanion::WalkEnd::QueryFailed
                : map.end == WalkEnd::TooManyRegions ? zqcompanion::WalkEnd::TooManyRegions
                                                     : zqcompanion::WalkEnd::Completed;
  listing.queries = map.queries;
  for (std::size_t kind = 0; kind < zqcompanion::kRegionKinds; ++kind) {
    listing.regions[kind] = map.counts.regions[kind];
    listing.bytes[kind] = map.counts.bytes[kind];
  }
  listing.extentsOverCap = map.counts.extentsOverCap;
  listing.bytesOverCap = map.counts.bytesOverCap;
  listing.capHit = map.counts.capHit;
}

}  // namespace

Status ProcessReader::ListRegions(DWORD processId, zqcompanion::RegionListing& listing) {
  listing = {};
  regions_.clear();
  if (!process_ || processId != processId_) {
    std::vector<RemoteModule> modules;
    if (const Status listed = List(processId, modules); listed != Status::Ok) return listed;
  }
  std::vector<std::uint64_t> bases;
  std::vector<KnownImageExtent> known;
  for (const RemoteModule& module : listed_) {
    bases.push_back(module.base);
    // The kernel's extent, never the loader's size: the walk trusts it.
    if (module.extent != 0) known.push_back({module.base, module.extent});
  }
  MemoryMap map = WalkMemoryRegions(process_.get(), bases, DeviceMap::Current(), kDefaultRegionCapBytes, known);
  if (map.end == WalkEnd::ProcessEnded) return Status::ProcessGone;
  CopyCounts(map, listing);
  for (MemoryExtent& extent : map.extents) {
    if (extent.kind != RegionKind::HiddenImage && extent.kind != RegionKind::ExecutableMemory) continue;
    if (listing.extents.size() == zqcompanion::kMaxExtents) break;
    listing.extents.push_back(ToRemote(extent));
    regions_.push_back(std::move(extent));
  }
  return Status::Ok;
}

const MemoryExtent* ProcessReader::ListedExtent(const zqcompanion::ReadRequest& request) const noexcept {
  if (!process_ || request.processId != processId_) return nullptr;
  for (const MemoryExtent& extent : regions_) {
    if (extent.base == request.base && extent.size == request.size) return &extent;
  }
  return nullptr;
}

Status ProcessReader::ReadRegion(const zqcompanion::ReadRequest& request, ExtentRead& read) noexcept {
  read = {};
  const MemoryExtent* extent = ListedExtent(request);
  if (extent == nullptr) return Status::NotListed;
  switch (ReadExtent(process_.get(), *extent, read)) {
    case ExtentReadResult::Read:
      return Status::Ok;
    case ExtentReadResult::ProcessGone:
      return Status::ProcessGone;
    case ExtentReadResult::NoMemory:
    case ExtentReadResult::TooLarge:
      return Status::TooLarge;
    case ExtentReadResult::Unreadable:
      break;
  }
  return Status::Unreadable;
}
