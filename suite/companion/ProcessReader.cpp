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
